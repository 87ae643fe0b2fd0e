// deps: pq_remoteConsole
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
 *    The server's side, the update encoder: "encode_zrle" against zlib's
 *    deflate of the raw frame at the same level, "encode_raw" against a
 *    memcpy of the frame into a new buffer; the frame is a gradient with
 *    a noisy band, as a desktop with a picture might be.
 *
 *    scaling: decode_raw
 *    scaling: decode_zrle
 *    scaling: encode_raw
 *    scaling: encode_zrle
 */
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "remote-console/display/pixelOps.h"
#include "remote-console/rfb/rfbEncoder.h"
#include "remote-console/rfb/rfbEngine.h"
#include "remote-console/rfb/rfbVendor.h"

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

void
Put16(std::vector<uint8_t> &v, uint32_t x)
{
   v.push_back((uint8_t)(x >> 8));
   v.push_back((uint8_t)x);
}

void
Put32(std::vector<uint8_t> &v, uint32_t x)
{
   Put16(v, x >> 16);
   Put16(v, x & 0xFFFF);
}

/* A FramebufferUpdate of one rectangle covering the screen, header only. */
std::vector<uint8_t>
UpdateHeader(uint32_t w, uint32_t h, int32_t encoding)
{
   std::vector<uint8_t> u = {0, 0};
   Put16(u, 1);
   Put16(u, 0);
   Put16(u, 0);
   Put16(u, w);
   Put16(u, h);
   Put32(u, (uint32_t)encoding);
   return u;
}

/* The handshake of a server with a w x h screen of 32-bit pixels. */
std::vector<uint8_t>
Handshake(uint32_t w, uint32_t h)
{
   std::vector<uint8_t> s = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',
                             1, 1, 0, 0, 0, 0};
   Put16(s, w);
   Put16(s, h);
   const uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
   s.insert(s.end(), format, format + 16);
   Put32(s, 1);
   s.push_back('b');
   return s;
}

/* The tiles of a ZRLE update: solid, two colours packed a bit a pixel, raw, in turn. */
std::vector<uint8_t>
ZrleTiles(uint32_t w, uint32_t h)
{
   std::vector<uint8_t> t;
   std::mt19937 rng(11);
   int index = 0;
   for (uint32_t ty = 0; ty < h; ty += 64) {
      for (uint32_t tx = 0; tx < w; tx += 64, index++) {
         uint32_t tw = std::min(64u, w - tx), th = std::min(64u, h - ty);
         switch (index % 3) {
         case 0:
            t.push_back(1);
            t.insert(t.end(), {(uint8_t)index, 0x40, 0x80});
            break;
         case 1: {
            t.push_back(2);
            t.insert(t.end(), {0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30});
            uint32_t rowBytes = (tw + 7) / 8;
            for (uint32_t i = 0; i < rowBytes * th; i++) {
               t.push_back((uint8_t)rng());
            }
            break;
         }
         default:
            t.push_back(0);
            for (uint32_t i = 0; i < tw * th; i++) {
               uint32_t v = rng();
               t.insert(t.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16)});
            }
            break;
         }
      }
   }
   return t;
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

   explicit Screen(uint32_t w) : width(w), height(HeightOf(w)), handshake(Handshake(w, height))
   {
      std::mt19937 rng(7);
      rawUpdate = UpdateHeader(width, height, RFB_ENCODING_RAW);
      size_t head = rawUpdate.size();
      rawUpdate.resize(head + (size_t)width * height * 4);
      for (size_t i = head; i < rawUpdate.size(); i++) {
         rawUpdate[i] = (uint8_t)rng();
      }

      std::vector<uint8_t> tiles = ZrleTiles(width, height);
      tilesSize = tiles.size();
      zrleStream.resize(compressBound((uLong)tiles.size()) + 64);
      z_stream zs = {};
      deflateInit(&zs, 6);
      zs.next_in = tiles.data();
      zs.avail_in = (uInt)tiles.size();
      zs.next_out = zrleStream.data();
      zs.avail_out = (uInt)zrleStream.size();
      deflate(&zs, Z_SYNC_FLUSH);
      zrleStream.resize(zrleStream.size() - zs.avail_out);
      deflateEnd(&zs);
      zrleUpdate = UpdateHeader(width, height, RFB_ENCODING_ZRLE);
      Put32(zrleUpdate, (uint32_t)zrleStream.size());
      zrleUpdate.insert(zrleUpdate.end(), zrleStream.begin(), zrleStream.end());

      PixelOps_CompleteMode(&mode, width, height, 24, false);
      frame.resize((size_t)mode.bytesPerLine * height);
      for (uint32_t y = 0; y < height; y++) {
         uint32_t *row = reinterpret_cast<uint32_t *>(&frame[(size_t)y * mode.bytesPerLine]);
         for (uint32_t x = 0; x < width; x++) {
            uint32_t v = (x * 255 / width) << 16 | (y * 255 / height) << 8 | 0x40;
            if (y >= height * 37 / 100 && y < height * 55 / 100) {
               v = rng() & 0xFFFFFF;
            }
            row[x] = v;
         }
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

struct Feeder {
   RfbEngine *engine = nullptr;
   uint8_t *buffer = nullptr;
   uint32_t size = 0;
   std::vector<uint8_t> frameBuffer;
   int completed = 0;
};

void
FeedReceive(void *ctx, uint8_t *buffer, uint32_t size)
{
   Feeder *f = static_cast<Feeder *>(ctx);
   f->buffer = buffer;
   f->size = size;
}

void
FeedError(void *, int)
{
}

void
FeedFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format,
                uint32_t)
{
   Feeder *f = static_cast<Feeder *>(ctx);
   f->frameBuffer.assign((size_t)width * height * 4, 0);
   RfbEngine_SetFrameBuffer(f->engine, format, f->frameBuffer.data(), width * 4u, width, height);
}

void
FeedRegion(void *, int32_t, int32_t, int32_t, int32_t)
{
}

void
FeedComplete(void *ctx)
{
   static_cast<Feeder *>(ctx)->completed++;
}

void
FeedDrop(void *, const uint8_t *, size_t)
{
}

/* Hands the engine bytes as its receive calls ask for them. */
void
Feed(Feeder *f, const std::vector<uint8_t> &bytes)
{
   size_t pos = 0;
   while (f->buffer != nullptr && bytes.size() - pos >= f->size) {
      uint8_t *target = f->buffer;
      uint32_t n = f->size;
      f->buffer = nullptr;
      memcpy(target, bytes.data() + pos, n);
      pos += n;
      RfbEngine_Process(f->engine);
   }
}

void
Decode(benchmark::State &state, bool zrle)
{
   const Screen &s = ScreenOf(state.range(0));
   Feeder f;
   f.engine = RfbEngine_Create(FeedDrop, nullptr);
   RfbEngineCallbacks cb = {};
   cb.receive = FeedReceive;
   cb.error = FeedError;
   cb.newFrameBuffer = FeedFrameBuffer;
   cb.updateRegion = FeedRegion;
   cb.updateComplete = FeedComplete;
   RfbEngine_SetCallbacks(f.engine, &cb, &f);
   RfbEngine_Start(f.engine);
   Feed(&f, s.handshake);
   int updates = 0;
   for (auto _ : state) {
      if (zrle) {
         /* Each ZRLE update starts a new zlib stream: a new connection's handshake first. */
         state.PauseTiming();
         RfbEngine_Start(f.engine);
         Feed(&f, s.handshake);
         state.ResumeTiming();
      }
      Feed(&f, zrle ? s.zrleUpdate : s.rawUpdate);
      updates++;
      benchmark::DoNotOptimize(f.frameBuffer.data());
   }
   if (f.completed != updates) {
      state.SkipWithError("an update was not decoded whole");
   }
   state.SetItemsProcessed(state.iterations() * s.Pixels());
   RfbEngine_Destroy(f.engine);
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
BM_EncodeDeflate(benchmark::State &state)
{
   const Screen &s = ScreenOf(state.range(0));
   z_stream z = {};
   deflateInit(&z, 6);
   std::vector<uint8_t> out(deflateBound(&z, s.frame.size()) + 64);
   for (auto _ : state) {
      z.next_in = const_cast<uint8_t *>(s.frame.data());
      z.avail_in = (uInt)s.frame.size();
      z.next_out = out.data();
      z.avail_out = (uInt)out.size();
      deflate(&z, Z_SYNC_FLUSH);
      benchmark::DoNotOptimize(out.data());
   }
   deflateEnd(&z);
   state.SetItemsProcessed(state.iterations() * s.Pixels());
}
BENCHMARK(BM_EncodeDeflate)->Name("encode_zrle/ref")->Apply(Screens);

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
