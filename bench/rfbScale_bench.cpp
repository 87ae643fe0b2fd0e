// deps: pq_remoteConsole PkgConfig::PQ_BENCH_VNCSERVER
/*
 * rfbScale_bench.cpp --
 *
 *    How a full-screen update of 32-bit pixels scales with the screen:
 *    1024 x 768, 1920 x 1080 and 3840 x 2160 (cases named by the width,
 *    "<case>/pq/<width>"); an item is a pixel.
 *
 *    The viewer's side, the RFB engine fed the server's bytes in memory as
 *    its receive calls ask for them (one copy, as a socket's recv makes):
 *    "decode_raw" a Raw update into the engine's framebuffer against one
 *    memcpy of its bytes; "decode_zrle" a ZRLE update (a new stream each
 *    time: solid, two-colour and raw tiles in turn) against zlib's
 *    inflate of the same stream alone.
 *
 *    The server's side, the update encoder: "encode_zrle" against
 *    libvncserver's ZRLE encoder of the same frame (benchVncZrle.h),
 *    "encode_raw" against a memcpy of the frame into a new buffer; the
 *    frame is of 64 x 64 blocks of one colour, of text-like two colours,
 *    of a gradient and of noise, as a desktop with windows and a picture
 *    might be, in the same mix at every size.
 *
 *    scaling: decode_raw
 *    scaling: decode_zrle
 *    scaling: encode_raw
 *    scaling: encode_zrle
 */
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "benchRfbStream.h"
#include "benchVncZrle.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbEncoder.h"

namespace {

uint32_t
HeightOf(uint32_t width)
{
   return width == 1024 ? 768 : width == 1920 ? 1080 : 2160;
}

void
Screens(benchmark::internal::Benchmark *b)
{
   b->Arg(1024)->Arg(1920)->Arg(3840)->UseRealTime()->Unit(benchmark::kMillisecond);
}

/* What a screen's cases use: its update streams and its frame. */
struct Screen {
   uint32_t width, height;
   std::vector<uint8_t> handshake;
   std::vector<uint8_t> rawUpdate;
   size_t tilesSize = 0;
   std::vector<uint8_t> zrleStream;    /* the compressed tiles alone */
   std::vector<uint8_t> zrleUpdate;
   DisplayMode mode;
   std::vector<uint8_t> frame;         /* the encoder's */

   explicit Screen(uint32_t w)
      : width(w), height(HeightOf(w)), handshake(BenchRfb_Handshake(w, height))
   {
      std::mt19937 rng(7);
      rawUpdate = BenchRfb_UpdateHeader(width, height, RFB_ENCODING_RAW);
      size_t head = rawUpdate.size();
      rawUpdate.resize(head + (size_t)width * height * 4);
      for (size_t i = head; i < rawUpdate.size(); i++) {
         rawUpdate[i] = (uint8_t)rng();
      }

      std::vector<uint8_t> tiles = BenchRfb_ZrleTiles(width, height);
      tilesSize = tiles.size();
      zrleStream = BenchRfb_ZrleStream(tiles);
      zrleUpdate = BenchRfb_UpdateHeader(width, height, RFB_ENCODING_ZRLE);
      BenchRfb_Put32(zrleUpdate, (uint32_t)zrleStream.size());
      zrleUpdate.insert(zrleUpdate.end(), zrleStream.begin(), zrleStream.end());

      PixelOps_CompleteMode(&mode, width, height, 24, false);
      frame.resize((size_t)mode.bytesPerLine * height);
      for (uint32_t y = 0; y < height; y++) {
         uint32_t *row = reinterpret_cast<uint32_t *>(&frame[(size_t)y * mode.bytesPerLine]);
         for (uint32_t x = 0; x < width; x++) {
            row[x] = FramePixel(x, y, rng);
         }
      }
   }

   /*
    * The frame's pixel at x, y: 64 x 64 blocks, each of one of four kinds
    * in turn by a hash of its place (one colour, two colours in a pattern
    * as text is, a gradient, noise), in colours of that hash. What a
    * pixel is depends on its block's place and its place in the block
    * only, so every screen size holds the same mix of blocks and compresses
    * alike per pixel.
    */
   static uint32_t FramePixel(uint32_t x, uint32_t y, std::mt19937 &rng)
   {
      uint32_t h = (x / 64) * 0x9E3779B1u ^ (y / 64) * 0x85EBCA77u;
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 13;
      uint32_t colour = h & 0xFFFFFF;
      uint32_t bx = x % 64, by = y % 64;
      switch ((h >> 24) % 4) {
      case 0:
         return colour;
      case 1:
         return (bx * 7 + by * 3) % 11 < 3 ? colour : ~colour & 0xFFFFFF;
      case 2:
         return (colour & 0x0000FF) | (bx * 4) << 16 | (by * 4) << 8;
      default:
         return rng() & 0xFFFFFF;
      }
   }
   int64_t Pixels() const { return (int64_t)width * height; }
};

const Screen &
ScreenOf(int64_t width)
{
   static std::map<int64_t, std::unique_ptr<Screen>> screens;
   std::unique_ptr<Screen> &s = screens[width];
   if (!s) {
      s = std::make_unique<Screen>((uint32_t)width);
   }
   return *s;
}

/*
 *----------------------------------------------------------------------
 * The viewer's engine
 *----------------------------------------------------------------------
 */

void
Decode(benchmark::State &state, bool zrle)
{
   const Screen &s = ScreenOf(state.range(0));
   BenchRfbFeeder f;
   RfbEngine_Start(f.engine);
   f.Feed(s.handshake);
   int updates = 0;
   for (auto _ : state) {
      if (zrle) {
         /* Each ZRLE update starts a new zlib stream: a new connection's handshake first. */
         state.PauseTiming();
         RfbEngine_Start(f.engine);
         f.Feed(s.handshake);
         state.ResumeTiming();
      }
      f.Feed(zrle ? s.zrleUpdate : s.rawUpdate);
      updates++;
      benchmark::DoNotOptimize(f.frameBuffer.data());
   }
   if (f.completed != updates) {
      state.SkipWithError("an update was not decoded whole");
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}

void
BM_DecodeRaw(benchmark::State &state)
{
   Decode(state, false);
}
BENCHMARK(BM_DecodeRaw)->Name("decode_raw/pq")->Apply(Screens);

void
BM_DecodeRawMemcpy(benchmark::State &state)
{
   const Screen &s = ScreenOf(state.range(0));
   std::vector<uint8_t> frameBuffer(s.rawUpdate.size());
   for (auto _ : state) {
      memcpy(frameBuffer.data(), s.rawUpdate.data(), s.rawUpdate.size());
      benchmark::DoNotOptimize(frameBuffer.data());
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}
BENCHMARK(BM_DecodeRawMemcpy)->Name("decode_raw/ref")->Apply(Screens);

void
BM_DecodeZrle(benchmark::State &state)
{
   Decode(state, true);
}
BENCHMARK(BM_DecodeZrle)->Name("decode_zrle/pq")->Apply(Screens);

void
BM_DecodeZrleInflate(benchmark::State &state)
{
   const Screen &s = ScreenOf(state.range(0));
   std::vector<uint8_t> out(s.tilesSize + 64);
   for (auto _ : state) {
      z_stream zs = {};
      inflateInit(&zs);
      zs.next_in = const_cast<uint8_t *>(s.zrleStream.data());
      zs.avail_in = (uInt)s.zrleStream.size();
      zs.next_out = out.data();
      zs.avail_out = (uInt)out.size();
      inflate(&zs, Z_SYNC_FLUSH);
      inflateEnd(&zs);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}
BENCHMARK(BM_DecodeZrleInflate)->Name("decode_zrle/ref")->Apply(Screens);

/*
 *----------------------------------------------------------------------
 * The server's encoder
 *----------------------------------------------------------------------
 */

void
Sink(void *, uint8_t *buffer, size_t)
{
   free(buffer);
}

void
Encode(benchmark::State &state, int32_t encoding)
{
   const Screen &s = ScreenOf(state.range(0));
   RfbEncoder *enc = nullptr;
   RfbEncoder_Create(Sink, nullptr, &enc);
   const int32_t list[] = {encoding};
   RfbEncoder_SetEncodings(enc, list, 1);
   RfbEncoder_SetMode(enc, &s.mode, false);
   SurfaceRef surface = {const_cast<uint8_t *>(s.frame.data()), (uint32_t)s.frame.size(),
                         nullptr, nullptr};
   RfbEncoder_SetSurface(enc, &surface);
   RfbEncoder_Start(enc);
   for (auto _ : state) {
      bool sent = false;
      RfbEncoder_SendUpdate(enc, 0, RfbEncoder_Pack((uint16_t)s.width, (uint16_t)s.height),
                            RFBENC_FULL, &sent, 0);
      if (!sent) {
         state.SkipWithError("no update sent");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
   RfbEncoder_Destroy(enc);
}

void
BM_EncodeZrle(benchmark::State &state)
{
   Encode(state, RFB_ENCODING_ZRLE);
}
BENCHMARK(BM_EncodeZrle)->Name("encode_zrle/pq")->Apply(Screens);

void
BM_EncodeVncZrle(benchmark::State &state)
{
   const Screen &s = ScreenOf(state.range(0));
   if (s.mode.bytesPerLine != s.width * 4) {
      state.SkipWithError("the frame's rows are not packed");
      return;
   }
   BenchVncZrle_Rounds(state, s.width, s.height, s.frame.data());
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}
BENCHMARK(BM_EncodeVncZrle)->Name("encode_zrle/ref")->Apply(Screens);

void
BM_EncodeRaw(benchmark::State &state)
{
   Encode(state, RFB_ENCODING_RAW);
}
BENCHMARK(BM_EncodeRaw)->Name("encode_raw/pq")->Apply(Screens);

void
BM_EncodeRawMemcpy(benchmark::State &state)
{
   const Screen &s = ScreenOf(state.range(0));
   for (auto _ : state) {
      uint8_t *copy = static_cast<uint8_t *>(malloc(s.frame.size()));
      memcpy(copy, s.frame.data(), s.frame.size());
      benchmark::DoNotOptimize(copy);
      free(copy);
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}
BENCHMARK(BM_EncodeRawMemcpy)->Name("encode_raw/ref")->Apply(Screens);

}  // namespace
