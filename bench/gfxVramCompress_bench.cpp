// deps: pq_qor
/*
 * gfxVramCompress_bench.cpp --
 *
 *    The graphics adapter's VRAM saved as a compressed checkpoint block
 *    (Checkpoint_BlockCompressed: 1 MiB deflate pieces in one block item
 *    of a checkpoint file) against zlib's compress2 of the same 16 MiB at
 *    the same level into a buffer that is thrown away (target: within
 *    1.2x). The image is a screen of text rows and colour gradients.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "benchTmpDir.h"
#include "checkpointdumper/dumper.h"
#include "qor/state/checkpoint.h"

namespace {

const size_t kVram = (size_t)16 << 20;

/* 2048 x 2048 x 32: gradients, with rows of glyph-like runs over them. */
std::vector<uint8_t> &
Vram()
{
   static std::vector<uint8_t> v = [] {
      std::vector<uint8_t> out(kVram);
      uint32_t *px = reinterpret_cast<uint32_t *>(out.data());
      uint32_t seed = 1;
      for (uint32_t y = 0; y < 2048; y++) {
         for (uint32_t x = 0; x < 2048; x++) {
            uint32_t p = (x / 8) << 16 | (y / 8) << 8 | ((x + y) / 16 & 0xFF);
            if (y % 16 < 12 && (y / 16) % 3 == 0) {
               seed = seed * 1103515245 + 12345;
               p = (seed >> 16) % 5 == 0 ? 0x00000000 : 0x00FFFFFF;   // text
            }
            px[y * 2048 + x] = p;
         }
      }
      return out;
   }();
   return v;
}

void
BM_Pq(benchmark::State &state)
{
   std::vector<uint8_t> &vram = Vram();
   std::string dir = BenchTmpDir() + "/gfxvram-bench-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("no scratch directory");
      return;
   }
   std::string path = dir + "/vram.pqsn";
   for (auto _ : state) {
      CheckpointCtx ctx{};
      ctx.dumper = Dumper_Create(nullptr, nullptr);
      ctx.phase = CHECKPOINT_PHASE_SAVING;
      bool ok = Dumper_BeginSave(ctx.dumper, 1, path.c_str(), false, 6) &&
                Dumper_BeginGroup(ctx.dumper, "svga");
      void *buffer = vram.data();
      uint64_t length = vram.size();
      ok = ok && Checkpoint_BlockCompressed(&ctx, "vram", -1, -1, &buffer, &length, 0, 0) > 0;
      ok = Dumper_EndGroup(ctx.dumper) && Dumper_EndSave(ctx.dumper, 1) && ok;
      free(ctx.dumper);
      if (!ok) {
         state.SkipWithError("save failed");
         break;
      }
   }
   unlink(path.c_str());
   rmdir(dir.c_str());
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kVram);
}
BENCHMARK(BM_Pq)->Name("vramCompress/pq")->Unit(benchmark::kMillisecond);

void
BM_Ref(benchmark::State &state)
{
   std::vector<uint8_t> &vram = Vram();
   std::vector<uint8_t> out(compressBound(kVram));
   for (auto _ : state) {
      uLongf n = (uLongf)out.size();
      if (compress2(out.data(), &n, vram.data(), kVram, Z_DEFAULT_COMPRESSION) != Z_OK) {
         state.SkipWithError("compress2 failed");
         break;
      }
      benchmark::DoNotOptimize(n);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kVram);
}
BENCHMARK(BM_Ref)->Name("vramCompress/ref")->Unit(benchmark::kMillisecond);

}  // namespace
