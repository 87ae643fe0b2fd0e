// deps: pq_remoteConsole PkgConfig::PQ_BENCH_PIXMAN
/*
 * consoleDisplay_bench.cpp --
 *
 *    The remote console's display pipeline over a 1920 x 1080 frame of
 *    32-bit pixels: the converter's conversion of the whole frame to 16
 *    bits for a consumer behind it, against pixman's composite of the same
 *    rectangle (target: at most 1.2x its time); the software primary's
 *    fillRect and copyRect of the whole frame, against memset and memmove
 *    of the same rows (target: at most 1.1x); and the fan-out cost of one
 *    fill with 1 and with 4 recording consumers, reported beside them.
 *
 *    pair: convert32to16/converter convert32to16/pixman
 *    pair: fill/primary fill/memset
 *    pair: copy/primary copy/memmove
 *    pair: fanout/4 fanout/1
 */
#include <benchmark/benchmark.h>

#include <pixman.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchTmpDir.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/display/softwarePrimary.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

/* A consumer that takes every call and does nothing with it. */
struct QuietSink {
   DisplaySink sink;
   SurfaceRef surface;
   uint64_t updates;
};

void QuietSetMode(DisplaySink *, const DisplayMode *) {}
void QuietSetSurface(DisplaySink *s, const SurfaceRef *r)
{
   reinterpret_cast<QuietSink *>(s)->surface = *r;
}
void QuietUpdate(DisplaySink *s, int32_t, int32_t, int32_t, int32_t)
{
   reinterpret_cast<QuietSink *>(s)->updates++;
}

QuietSink *
NewQuiet(uint32_t depth, uint32_t bpp)
{
   QuietSink *q = static_cast<QuietSink *>(calloc(1, sizeof *q));
   q->sink.setMode = QuietSetMode;
   q->sink.setSurface = QuietSetSurface;
   q->sink.updateRect = QuietUpdate;
   if (depth == 0) {
      q->sink.caps.flags = SINKCAP_ANY_FORMAT | SINKCAP_PALETTE_OK;
   } else {
      q->sink.caps.flags = SINKCAP_PALETTE_OK;
      q->sink.caps.depth = depth;
      q->sink.caps.bitsPerPixel = bpp;
   }
   return q;
}

/* A hub with a software primary on a 1920 x 1080 frame, in a machine root of its own. */
class Pipeline {
public:
   Pipeline()
   {
      std::string pattern = BenchTmpDir() + "/consoleDisplay-XXXXXX";
      dir_.assign(pattern.begin(), pattern.end());
      dir_.push_back('\0');
      if (mkdtemp(dir_.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir_.data(), 1);
      memset(&hub_, 0, sizeof hub_);
      primary_ = SoftwarePrimary_Create();
      DisplayHub_Init(&hub_, &primary_->source.ops.sink);
      PixelOps_CompleteMode(&mode_, kWidth, kHeight, 24, false);
      SurfaceRef surface;
      if (!DisplaySurface_Alloc(mode_.bytesPerLine * kHeight, &surface)) {
         abort();
      }
      std::mt19937 rng(5);
      for (uint32_t i = 0; i < surface.size / 4; i++) {
         uint32_t v = rng() & 0xFFFFFF;
         memcpy(surface.memory + 4 * i, &v, 4);
      }
      primary_->source.ops.setSurface(&primary_->source, &surface);
      DisplayHub_SetMode(&hub_, &mode_);
      Sink()->setMode(Sink(), &mode_);
   }
   ~Pipeline()
   {
      DisplayHub_Destroy(&hub_);
      std::string command = "rm -rf '" + std::string(dir_.data()) + "'";
      if (system(command.c_str()) != 0) {
         fprintf(stderr, "consoleDisplay_bench: %s left behind\n", dir_.data());
      }
   }
   Pipeline(const Pipeline &) = delete;
   Pipeline &operator=(const Pipeline &) = delete;

   DisplaySink *Sink() { return &primary_->source.ops.sink; }
   uint8_t *Frame() { return primary_->source.surface.memory; }
   uint32_t Pitch() const { return mode_.bytesPerLine; }
   QuietSink *Attach(uint32_t depth = 0, uint32_t bpp = 0)
   {
      QuietSink *q = NewQuiet(depth, bpp);
      DisplayHub_Attach(&hub_, HUB_KIND_VIEWER, &q->sink);
      return q;
   }

private:
   std::vector<char> dir_;
   DisplayHub hub_;
   SoftwarePrimary *primary_;
   DisplayMode mode_;
};

void
BM_Converter32To16(benchmark::State &state)
{
   Pipeline p;
   p.Attach(16, 16);
   for (auto _ : state) {
      p.Sink()->updateRect(p.Sink(), 0, 0, kWidth, kHeight);
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Converter32To16)->Name("convert32to16/converter")->Unit(benchmark::kMillisecond);

void
BM_Pixman32To16(benchmark::State &state)
{
   Pipeline p;
   std::vector<uint16_t> out(kWidth * kHeight);
   pixman_image_t *s = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWidth, kHeight,
                                                reinterpret_cast<uint32_t *>(p.Frame()),
                                                (int)p.Pitch());
   pixman_image_t *d = pixman_image_create_bits(PIXMAN_r5g6b5, kWidth, kHeight,
                                                reinterpret_cast<uint32_t *>(out.data()),
                                                (((kWidth * 2) + 31) & ~31));
   for (auto _ : state) {
      pixman_image_composite(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
   }
   pixman_image_unref(s);
   pixman_image_unref(d);
}
BENCHMARK(BM_Pixman32To16)->Name("convert32to16/pixman")->Unit(benchmark::kMillisecond);

void
BM_PrimaryFill(benchmark::State &state)
{
   Pipeline p;
   uint32_t colour = 0;
   for (auto _ : state) {
      p.Sink()->fillRect(p.Sink(), 0, p.Pitch(), colour++ & 0xFFFFFF, PIXELOPS_ROP_COPY, 0, 0,
                         kWidth, kHeight);
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_PrimaryFill)->Name("fill/primary")->Unit(benchmark::kMillisecond);

void
BM_Memset(benchmark::State &state)
{
   Pipeline p;
   int value = 0;
   for (auto _ : state) {
      for (int y = 0; y < kHeight; y++) {
         memset(p.Frame() + (size_t)y * p.Pitch(), value, (size_t)kWidth * 4);
      }
      value++;
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Memset)->Name("fill/memset")->Unit(benchmark::kMillisecond);

void
BM_PrimaryCopy(benchmark::State &state)
{
   Pipeline p;
   for (auto _ : state) {
      p.Sink()->copyRect(p.Sink(), 0, p.Pitch(), 0, 1, PIXELOPS_ROP_COPY, 0, p.Pitch(), 0, 0,
                         kWidth, kHeight - 1);
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_PrimaryCopy)->Name("copy/primary")->Unit(benchmark::kMillisecond);

void
BM_Memmove(benchmark::State &state)
{
   Pipeline p;
   for (auto _ : state) {
      for (int y = 0; y < kHeight - 1; y++) {
         memmove(p.Frame() + (size_t)y * p.Pitch(), p.Frame() + (size_t)(y + 1) * p.Pitch(),
                 (size_t)kWidth * 4);
      }
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_Memmove)->Name("copy/memmove")->Unit(benchmark::kMillisecond);

/* One small fill fanned out to n consumers that fall back to updateRect. */
void
FanOut(benchmark::State &state, int consumers)
{
   Pipeline p;
   for (int i = 0; i < consumers; i++) {
      p.Attach();
   }
   for (auto _ : state) {
      p.Sink()->fillRect(p.Sink(), 0, p.Pitch(), 0x123456, PIXELOPS_ROP_COPY, 8, 8, 16, 16);
      benchmark::ClobberMemory();
   }
   state.counters["consumers"] = consumers;
}

void BM_FanOut1(benchmark::State &state) { FanOut(state, 1); }
void BM_FanOut4(benchmark::State &state) { FanOut(state, 4); }
BENCHMARK(BM_FanOut1)->Name("fanout/1");
BENCHMARK(BM_FanOut4)->Name("fanout/4");

}  // namespace
