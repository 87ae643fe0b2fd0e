// deps: pq_remoteConsole PkgConfig::PQ_BENCH_VNCSERVER
/*
 * rfbEncoder_bench.cpp --
 *
 *    The viewers' update encoder over a full 1920 x 1080 update of 32-bit
 *    pixels (a gradient with a noisy band, as a desktop with a picture
 *    might be): ZRLE against libvncserver's ZRLE encoder of the same frame
 *    (the reference a server would pick, benchVncZrle.h), and beside it
 *    zlib's deflate of the raw frame alone at the same level; Raw against
 *    memcpy of the frame; Hextile reported beside them.
 *
 *    pair: update/zrle update/vncZrle
 *    pair: update/zrle update/deflate
 *    pair: update/raw update/memcpy
 */
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "benchVncZrle.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbEncoder.h"
#include "remote-console/rfb/rfbVendor.h"

namespace {

const uint32_t kWidth = 1920;
const uint32_t kHeight = 1080;

struct Frame {
   DisplayMode mode;
   std::vector<uint8_t> pixels;
   Frame()
   {
      PixelOps_CompleteMode(&mode, kWidth, kHeight, 24, false);
      pixels.resize((size_t)mode.bytesPerLine * kHeight);
      std::mt19937 rng(7);
      for (uint32_t y = 0; y < kHeight; y++) {
         uint32_t *row = reinterpret_cast<uint32_t *>(&pixels[(size_t)y * mode.bytesPerLine]);
         for (uint32_t x = 0; x < kWidth; x++) {
            uint32_t v = (x * 255 / kWidth) << 16 | (y * 255 / kHeight) << 8 | 0x40;
            if (y >= 400 && y < 600) {
               v = rng() & 0xFFFFFF;
            }
            row[x] = v;
         }
      }
   }
};

const Frame &
TheFrame()
{
   static Frame frame;
   return frame;
}

size_t sentBytes;

void
Sink(void *, uint8_t *buffer, size_t length)
{
   sentBytes += length;
   free(buffer);
}

void
Encode(benchmark::State &state, int32_t encoding)
{
   const Frame &f = TheFrame();
   RfbEncoder *enc = nullptr;
   RfbEncoder_Create(Sink, nullptr, &enc);
   const int32_t list[] = {encoding};
   RfbEncoder_SetEncodings(enc, list, 1);
   RfbEncoder_SetMode(enc, &f.mode, false);
   SurfaceRef surface = {const_cast<uint8_t *>(f.pixels.data()), (uint32_t)f.pixels.size(),
                         nullptr, nullptr};
   RfbEncoder_SetSurface(enc, &surface);
   RfbEncoder_Start(enc);
   for (auto _ : state) {
      bool sent = false;
      RfbEncoder_SendUpdate(enc, 0, RfbEncoder_Pack(kWidth, kHeight), RFBENC_FULL, &sent, 0);
      benchmark::DoNotOptimize(sent);
   }
   RfbEncoder_Destroy(enc);
}

void
BM_Zrle(benchmark::State &state)
{
   Encode(state, RFB_ENCODING_ZRLE);
}
BENCHMARK(BM_Zrle)->Name("update/zrle")->Unit(benchmark::kMillisecond);

void
BM_Deflate(benchmark::State &state)
{
   const Frame &f = TheFrame();
   z_stream z = {};
   deflateInit(&z, 6);
   std::vector<uint8_t> out(deflateBound(&z, f.pixels.size()) + 64);
   for (auto _ : state) {
      z.next_in = const_cast<uint8_t *>(f.pixels.data());
      z.avail_in = (uInt)f.pixels.size();
      z.next_out = out.data();
      z.avail_out = (uInt)out.size();
      deflate(&z, Z_SYNC_FLUSH);
      benchmark::DoNotOptimize(out.data());
   }
   deflateEnd(&z);
}
BENCHMARK(BM_Deflate)->Name("update/deflate")->Unit(benchmark::kMillisecond);

void
BM_VncZrle(benchmark::State &state)
{
   const Frame &f = TheFrame();
   BenchVncZrle_Rounds(state, kWidth, kHeight, f.pixels.data());
}
BENCHMARK(BM_VncZrle)->Name("update/vncZrle")->Unit(benchmark::kMillisecond);

void
BM_Raw(benchmark::State &state)
{
   Encode(state, RFB_ENCODING_RAW);
}
BENCHMARK(BM_Raw)->Name("update/raw")->Unit(benchmark::kMillisecond);

void
BM_Memcpy(benchmark::State &state)
{
   const Frame &f = TheFrame();
   for (auto _ : state) {
      uint8_t *copy = static_cast<uint8_t *>(malloc(f.pixels.size()));
      memcpy(copy, f.pixels.data(), f.pixels.size());
      benchmark::DoNotOptimize(copy);
      free(copy);
   }
}
BENCHMARK(BM_Memcpy)->Name("update/memcpy")->Unit(benchmark::kMillisecond);

void
BM_Hextile(benchmark::State &state)
{
   Encode(state, RFB_ENCODING_HEXTILE);
}
BENCHMARK(BM_Hextile)->Name("update/hextile")->Unit(benchmark::kMillisecond);

}  // namespace
