// deps: pq_remoteConsole PkgConfig::PQ_BENCH_PIXMAN
/*
 * imageCopy_bench.cpp --
 *
 *    The rendering back ends' box copy over a 4096 x 4096 A8R8G8B8 image:
 *    between equal formats against memcpy of the same rows (target: at
 *    most 1.1x its time), and converting to R5G6B5 against pixman's
 *    composite of the same image (target: at most 1.5x).
 *
 *    pair: copy/boxes copy/memcpy
 *    pair: convert565/boxes convert565/pixman
 */
#include <benchmark/benchmark.h>

#include <pixman.h>

#include <cstring>
#include <vector>

#include "remote-console/render/imageCopy.h"

namespace {

// Times four ways of filling a destination from one shared source image, two keeping 32-bit pixels
// and two narrowing them to 16 bits. Each case allocates its destination before the timed loop,
// where the vector's zero fill already touches the memory, so first-use page faults stay out of
// the timing. The source lives for the whole process, so no case may write to it.
constexpr uint32_t kSide = 4096;
const FormatDescriptor kArgb = {0xF, 1, 1, 1, 4, 0, {8, 8, 8, 8}, {16, 8, 0, 24}};
// Red sits in bits 11 to 15, green in 5 to 10 and blue in 0 to 4, the layout of PIXMAN_r5g6b5, so
// both conversions produce the same kind of pixel.
const FormatDescriptor kRgb565 = {0x7, 1, 1, 1, 2, 0, {5, 6, 5, 0}, {11, 5, 0, 0}};

std::vector<uint32_t> &
Source()
{
   static std::vector<uint32_t> pixels = [] {
      std::vector<uint32_t> p((size_t)kSide * kSide);
      for (size_t i = 0; i < p.size(); i++) {
         // The product is cut to its low 32 bits: index 1 gives 0x9E3779B1, index 2 gives
         // 0x3C6EF362. An odd multiplier keeps all 16,777,216 pixels distinct.
         p[i] = (uint32_t)(i * 2654435761u);
      }
      return p;
   }();
   return pixels;
}

void
CopyBoxes(benchmark::State &state)
{
   std::vector<uint32_t> dst((size_t)kSide * kSide);
   MemoryImage s = {&kArgb, {kSide, kSide, 1}, kSide * 4, (uint8_t *)Source().data()};
   MemoryImage d = {&kArgb, {kSide, kSide, 1}, kSide * 4, (uint8_t *)dst.data()};
   CopyBox box = {0, 0, 0, kSide, kSide, 1, 0, 0, 0};
   CopyBoxList list = {1, &box};
   for (auto _ : state) {
      Image_CopyBoxes(&s, &d, &list);
      benchmark::DoNotOptimize(dst.data());
   }
}
BENCHMARK(CopyBoxes)->Name("copy/boxes")->Unit(benchmark::kMillisecond);

void
CopyMemcpy(benchmark::State &state)
{
   std::vector<uint32_t> dst((size_t)kSide * kSide);
   for (auto _ : state) {
      for (uint32_t y = 0; y < kSide; y++) {
         // Offsets count pixels, the length bytes: row 1 starts at element 4096 and 16384 bytes
         // are copied.
         memcpy(dst.data() + (size_t)y * kSide, Source().data() + (size_t)y * kSide, kSide * 4);
      }
      benchmark::DoNotOptimize(dst.data());
   }
}
BENCHMARK(CopyMemcpy)->Name("copy/memcpy")->Unit(benchmark::kMillisecond);

void
Convert565Boxes(benchmark::State &state)
{
   std::vector<uint16_t> dst((size_t)kSide * kSide);
   MemoryImage s = {&kArgb, {kSide, kSide, 1}, kSide * 4, (uint8_t *)Source().data()};
   MemoryImage d = {&kRgb565, {kSide, kSide, 1}, kSide * 2, (uint8_t *)dst.data()};
   CopyBox box = {0, 0, 0, kSide, kSide, 1, 0, 0, 0};
   CopyBoxList list = {1, &box};
   for (auto _ : state) {
      Image_CopyBoxes(&s, &d, &list);
      benchmark::DoNotOptimize(dst.data());
   }
}
BENCHMARK(Convert565Boxes)->Name("convert565/boxes")->Unit(benchmark::kMillisecond);

void
Convert565Pixman(benchmark::State &state)
{
   std::vector<uint16_t> dst((size_t)kSide * kSide);
   // Pixman borrows this memory instead of copying it, so both vectors must outlive the images.
   // Strides are in bytes and must be multiples of 4; 16384 and 8192 are.
   pixman_image_t *s = pixman_image_create_bits(PIXMAN_a8r8g8b8, kSide, kSide, Source().data(),
                                                kSide * 4);
   pixman_image_t *d = pixman_image_create_bits(PIXMAN_r5g6b5, kSide, kSide,
                                                (uint32_t *)dst.data(), kSide * 2);
   for (auto _ : state) {
      // PIXMAN_OP_SRC with no mask replaces the destination, so source alpha causes no blending.
      pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kSide, kSide);
      benchmark::DoNotOptimize(dst.data());
   }
   // Drops only the image objects; the pixels still belong to the vectors.
   pixman_image_unref(s);
   pixman_image_unref(d);
}
BENCHMARK(Convert565Pixman)->Name("convert565/pixman")->Unit(benchmark::kMillisecond);

}  // namespace
