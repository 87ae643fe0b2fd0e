// deps: pq_platform
/*
 * gdiBlit_bench.cpp --
 *
 *    The drawing surfaces' raster-operation engine over a 1920 x 1080
 *    frame of 32-bit pixels, from one DIB section into another: a plain
 *    copy (SRCCOPY) against memcpy of the same rows (target: at most 1.2x
 *    its time), and a general ternary code that reads pattern, source and
 *    destination (0xB8074A) against the same memcpy (target: at most 3x).
 *
 *    pair: blit/srccopy blit/memcpy
 *    pair: blit/ternary blit/memcpy
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/platGdiRaster.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

/* A memory context with a top-down 32-bit DIB of the frame's size selected. */
struct Frame {
   PlatDc dc;
   PlatBitmap bitmap;
   void *bits;
   Frame(uint8_t fill)
   {
      PlatBitmapV4Header h{};
      h.base.biSize = sizeof h;
      h.base.biWidth = kWidth;
      h.base.biHeight = -kHeight;
      h.base.biPlanes = 1;
      h.base.biBitCount = 32;
      h.base.biCompression = BI_BITFIELDS;
      h.bV4RedMask = 0x00FF0000;
      h.bV4GreenMask = 0x0000FF00;
      h.bV4BlueMask = 0x000000FF;
      dc = PlatGdi_CreateCompatibleDC(0);
      bitmap = PlatGdi_CreateDIBSection(dc, &h, DIB_RGB_COLORS, &bits, nullptr);
      PlatGdi_SelectObject(dc, bitmap);
      memset(bits, fill, (size_t)kWidth * kHeight * 4);
   }
   ~Frame()
   {
      PlatGdi_DeleteDC(dc);
      PlatGdi_DeleteObject(bitmap);
   }
};

void
Blit(benchmark::State &state, uint32_t rop)
{
   Frame src(0x5A), dst(0xA5);
   PlatBrush brush = PlatGdi_CreateSolidBrush(0x00336699);
   PlatGdi_SelectObject(dst.dc, brush);
   for (auto _ : state) {
      PlatGdi_BitBlt(dst.dc, 0, 0, kWidth, kHeight, src.dc, 0, 0, rop);
      benchmark::DoNotOptimize(dst.bits);
      benchmark::ClobberMemory();
   }
   PlatGdi_DeleteObject(brush);
}

void BM_SrcCopy(benchmark::State &state) { Blit(state, SRCCOPY); }
void BM_Ternary(benchmark::State &state) { Blit(state, 0x00B8074A); }
BENCHMARK(BM_SrcCopy)->Name("blit/srccopy")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ternary)->Name("blit/ternary")->Unit(benchmark::kMillisecond);

void
BM_Memcpy(benchmark::State &state)
{
   std::vector<uint32_t> src((size_t)kWidth * kHeight, 0x5A5A5A5A);
   std::vector<uint32_t> dst((size_t)kWidth * kHeight, 0xA5A5A5A5);
   for (auto _ : state) {
      for (int y = 0; y < kHeight; y++) {
         memcpy(dst.data() + (size_t)y * kWidth, src.data() + (size_t)y * kWidth, kWidth * 4);
      }
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Memcpy)->Name("blit/memcpy")->Unit(benchmark::kMillisecond);

}  // namespace
