// deps: pq_mks PkgConfig::PQ_BENCH_PIXMAN
/*
 * pixelConvert_bench.cpp --
 *
 *    Rectangle conversion of a 1920 x 1080 screen, 16 to 32 and 32 to 16
 *    bits, against pixman's composite between the same two formats (target:
 *    within 1.5x of it) and against a plain per-pixel loop through
 *    Pixel_Convert (target: at least 2x faster than it).
 *
 *    pair: convert16to32/pq convert16to32/pixman
 *    pair: convert32to16/pq convert32to16/pixman
 *    pair: convert16to32/pq convert16to32/perPixel
 *    pair: convert32to16/pq convert32to16/perPixel
 */
#include <benchmark/benchmark.h>

#include <pixman.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/mks/pixelConvert.h"

namespace {

// Times six conversions of one full screen, three in each direction, over one shared pair of
// random source buffers. Bufs builds those buffers on first use and the benchmarks only read them,
// so the sides of a pair convert identical pixels. Each benchmark allocates its own destination
// before its loop, which keeps allocation and zero-filling out of the measured time. Strides are
// passed in bytes: 1920 pixels make 3840 bytes a row at 16 bits and 7680 at 32.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Buffers {
   std::vector<uint32_t> px32;
   std::vector<uint16_t> px16;
   Buffers() : px32(kWidth * kHeight), px16(kWidth * kHeight)
   {
      // The fixed seed gives the same pixels in every run, so results from separate runs stay
      // comparable.
      std::mt19937 rng(5);
      for (uint32_t &p : px32) {
         // Clears the top byte, which the x8r8g8b8 format used on the pixman side leaves unused.
         p = rng() & 0xFFFFFF;
      }
      for (uint16_t &p : px16) {
         p = static_cast<uint16_t>(rng());
      }
   }
};

Buffers &
Bufs(void)
{
   // Built by the first benchmark that runs, before its timed loop starts, and kept until the
   // process exits.
   static Buffers b;
   return b;
}

void
BM_Pq16To32(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint32_t> out(kWidth * kHeight);
   for (auto _ : state) {
      Pixel_ConvertRect(out.data(), kWidth * 4, 32, b.px16.data(), kWidth * 2, 16, false,
                        nullptr, 0, 0, 0, 0, kWidth, kHeight);
      // Together these two calls make the compiler treat the output as read after each pass, so it
      // can't drop the stores as dead.
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Pq16To32)->Name("convert16to32/pq")->Unit(benchmark::kMillisecond);

void
BM_Pq32To16(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint16_t> out(kWidth * kHeight);
   for (auto _ : state) {
      Pixel_ConvertRect(out.data(), kWidth * 2, 16, b.px32.data(), kWidth * 4, 32, false,
                        nullptr, 0, 0, 0, 0, kWidth, kHeight);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Pq32To16)->Name("convert32to16/pq")->Unit(benchmark::kMillisecond);

// Wraps caller memory in two pixman images and times only the composite between them. The pointers
// are void so that 16-bit and 32-bit buffers both fit pixman's uint32_t parameter. Strides must be
// multiples of 4 bytes, which 3840 and 7680 are.
void
PixmanConvert(benchmark::State &state, pixman_format_code_t srcFormat, void *src, int srcStride,
              pixman_format_code_t dstFormat, void *dst, int dstStride)
{
   pixman_image_t *s = pixman_image_create_bits(srcFormat, kWidth, kHeight,
                                                static_cast<uint32_t *>(src), srcStride);
   pixman_image_t *d = pixman_image_create_bits(dstFormat, kWidth, kHeight,
                                                static_cast<uint32_t *>(dst), dstStride);
   for (auto _ : state) {
      pixman_image_composite(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
   }
   // Releases only the image objects; the pixels stay with the caller's vectors, which must
   // outlive this call.
   pixman_image_unref(s);
   pixman_image_unref(d);
}

void
BM_Pixman16To32(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint32_t> out(kWidth * kHeight);
   PixmanConvert(state, PIXMAN_r5g6b5, b.px16.data(), kWidth * 2, PIXMAN_x8r8g8b8, out.data(),
                 kWidth * 4);
}
BENCHMARK(BM_Pixman16To32)->Name("convert16to32/pixman")->Unit(benchmark::kMillisecond);

void
BM_Pixman32To16(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint16_t> out(kWidth * kHeight);
   PixmanConvert(state, PIXMAN_x8r8g8b8, b.px32.data(), kWidth * 4, PIXMAN_r5g6b5, out.data(),
                 kWidth * 2);
}
BENCHMARK(BM_Pixman32To16)->Name("convert32to16/pixman")->Unit(benchmark::kMillisecond);

void
BM_PerPixel16To32(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint32_t> out(kWidth * kHeight);
   for (auto _ : state) {
      // One call for each of the 2,073,600 pixels, so the depth arguments are passed again every
      // time; the rectangle call takes them once.
      for (size_t i = 0; i < out.size(); i++) {
         out[i] = Pixel_Convert(b.px16[i], 16, 32, false, nullptr);
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_PerPixel16To32)->Name("convert16to32/perPixel")->Unit(benchmark::kMillisecond);

void
BM_PerPixel32To16(benchmark::State &state)
{
   Buffers &b = Bufs();
   std::vector<uint16_t> out(kWidth * kHeight);
   for (auto _ : state) {
      for (size_t i = 0; i < out.size(); i++) {
         // The result is narrowed to the 16-bit destination element.
         out[i] = static_cast<uint16_t>(Pixel_Convert(b.px32[i], 32, 16, false, nullptr));
      }
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_PerPixel32To16)->Name("convert32to16/perPixel")->Unit(benchmark::kMillisecond);

} // namespace
