// deps: pq_qor
/*
 * gfxDirtyScan_bench.cpp --
 *
 *    The graphics adapter's dirty scan of a fully dirty 16 MB framebuffer
 *    (2048 x 2048 x 32) against a word-at-a-time scan of the same bitmap
 *    into the same damage rectangle: runs of set bits found a 32-bit word
 *    at a time (zero and all-ones words skipped whole), each run turned
 *    into the rows it covers.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "qor/display/gfxHost.h"
#include "sync/userlock.h"

namespace {

void
FullyDirty(GfxRegisters *r)
{
   r->reg[GFX_REG_WIDTH] = 2048;
   r->reg[GFX_REG_HEIGHT] = 2048;
   r->reg[GFX_REG_BITS_PER_PIXEL] = 32;
   r->reg[GFX_REG_BYTES_PER_LINE] = 8192;
   r->reg[GFX_REG_FB_OFFSET] = 0;
   r->reg[GFX_REG_FB_SIZE] = 16u << 20;
   memset(r->dirty, 0xFF, sizeof(uint32_t) * 128);
   r->dirty[128] = 0x2;   // the end marker: bit 4096 clear, 4097 set
}

/* The lock pool, made once whichever case runs first (cases are interleaved). */
GfxAdapter *
Adapter(void)
{
   static bool ready = (UserSync_Init(), true);
   (void)ready;
   return Gfx_GetAdapter();
}

void
BM_Pq(benchmark::State &state)
{
   GfxAdapter *ad = Adapter();
   FullyDirty(&ad->regs);
   for (auto _ : state) {
      ad->regs.dirtyPending = 1;
      ad->damage = Rect{};
      benchmark::DoNotOptimize(Gfx_ScanDirty(&ad->regs));
      benchmark::DoNotOptimize(ad->damage);
   }
}
BENCHMARK(BM_Pq)->Name("scanDirty/pq");

/* The first page from p on whose dirty bit is set (or clear), a word at a time. */
uint32_t
NextRunEdge(const uint32_t *bits, uint32_t p, uint32_t limit, bool set)
{
   while (p < limit) {
      uint32_t word = set ? bits[p / 32] : ~bits[p / 32];
      word &= ~0u << (p % 32);
      if (word != 0) {
         return std::min(p / 32 * 32 + (uint32_t)__builtin_ctz(word), limit);
      }
      p = p / 32 * 32 + 32;
   }
   return limit;
}

void
BM_WordAtATime(benchmark::State &state)
{
   GfxRegisters *r = &Adapter()->regs;
   FullyDirty(r);
   for (auto _ : state) {
      Rect d = {};
      bool have = false;
      for (uint32_t p = 0;;) {
         p = NextRunEdge(r->dirty, p, GFX_DIRTY_PAGES, true);
         if (p >= GFX_DIRTY_PAGES) {
            break;
         }
         uint32_t q = NextRunEdge(r->dirty, p, GFX_DIRTY_PAGES, false);
         int32_t top = (int32_t)((uint64_t)p * 4096 / 8192);
         int32_t bottom = std::min<int32_t>((int32_t)(((uint64_t)q * 4096 - 1) / 8192 + 1), 2048);
         Rect run = {0, top, 2048, bottom};
         if (!have) {
            d = run;
            have = true;
         } else {
            Rect_Union(&d, &run);
         }
         p = q;
      }
      benchmark::DoNotOptimize(d);
   }
}
BENCHMARK(BM_WordAtATime)->Name("scanDirty/ref");

}  // namespace
