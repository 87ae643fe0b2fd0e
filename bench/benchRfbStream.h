/*
 * benchRfbStream.h --
 *
 *    Benchmark support for the remote console's RFB engine: the server's
 *    bytes of a screen of 32-bit pixels (the handshake, a full-screen
 *    update's header, the tiles of a ZRLE update and their zlib stream),
 *    and a feeder that hands the engine bytes in memory as its receive
 *    calls ask for them (one copy, as a socket's recv makes).
 */
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "remote-console/rfb/rfbEngine.h"
#include "remote-console/rfb/rfbVendor.h"

inline void
BenchRfb_Put16(std::vector<uint8_t> &v, uint32_t x)
{
   v.push_back((uint8_t)(x >> 8));
   v.push_back((uint8_t)x);
}

inline void
BenchRfb_Put32(std::vector<uint8_t> &v, uint32_t x)
{
   BenchRfb_Put16(v, x >> 16);
   BenchRfb_Put16(v, x & 0xFFFF);
}

/* A FramebufferUpdate of one rectangle covering a w x h screen, header only. */
inline std::vector<uint8_t>
BenchRfb_UpdateHeader(uint32_t w, uint32_t h, int32_t encoding)
{
   std::vector<uint8_t> u = {0, 0};
   BenchRfb_Put16(u, 1);
   BenchRfb_Put16(u, 0);
   BenchRfb_Put16(u, 0);
   BenchRfb_Put16(u, w);
   BenchRfb_Put16(u, h);
   BenchRfb_Put32(u, (uint32_t)encoding);
   return u;
}

/* The handshake of a server with a w x h screen of 32-bit pixels. */
inline std::vector<uint8_t>
BenchRfb_Handshake(uint32_t w, uint32_t h)
{
   std::vector<uint8_t> s = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',
                             1, 1, 0, 0, 0, 0};
   BenchRfb_Put16(s, w);
   BenchRfb_Put16(s, h);
   const uint8_t format[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
   s.insert(s.end(), format, format + 16);
   BenchRfb_Put32(s, 1);
   s.push_back('b');
   return s;
}

/*
 * The tiles of a ZRLE update of a w x h screen, as a recorded screen might
 * have them: solid tiles, two-colour text-like tiles (a bit a pixel) and
 * raw photo tiles, in turn.
 */
inline std::vector<uint8_t>
BenchRfb_ZrleTiles(uint32_t w, uint32_t h)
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

/* The tiles as the start of a ZRLE connection's zlib stream (level 6, flushed). */
inline std::vector<uint8_t>
BenchRfb_ZrleStream(const std::vector<uint8_t> &tiles)
{
   std::vector<uint8_t> out(compressBound((uLong)tiles.size()) + 64);
   z_stream zs = {};
   deflateInit(&zs, 6);
   zs.next_in = const_cast<uint8_t *>(tiles.data());
   zs.avail_in = (uInt)tiles.size();
   zs.next_out = out.data();
   zs.avail_out = (uInt)out.size();
   deflate(&zs, Z_SYNC_FLUSH);
   out.resize(out.size() - zs.avail_out);
   deflateEnd(&zs);
   return out;
}

/* An engine with callbacks that take its receive requests and count its updates. */
struct BenchRfbFeeder {
   RfbEngine *engine = nullptr;
   uint8_t *buffer = nullptr;
   uint32_t size = 0;
   std::vector<uint8_t> frameBuffer;
   int completed = 0;

   static void Receive(void *ctx, uint8_t *buffer, uint32_t size)
   {
      BenchRfbFeeder *f = static_cast<BenchRfbFeeder *>(ctx);
      f->buffer = buffer;
      f->size = size;
   }
   static void Error(void *, int) {}
   static void FrameBuffer(void *ctx, uint16_t width, uint16_t height,
                           const RfbPixelFormat *format, uint32_t)
   {
      BenchRfbFeeder *f = static_cast<BenchRfbFeeder *>(ctx);
      f->frameBuffer.assign((size_t)width * height * 4, 0);
      RfbEngine_SetFrameBuffer(f->engine, format, f->frameBuffer.data(), width * 4u, width,
                               height);
   }
   static void Region(void *, int32_t, int32_t, int32_t, int32_t) {}
   static void Complete(void *ctx) { static_cast<BenchRfbFeeder *>(ctx)->completed++; }
   static void Drop(void *, const uint8_t *, size_t) {}

   BenchRfbFeeder()
   {
      engine = RfbEngine_Create(Drop, nullptr);
      RfbEngineCallbacks cb = {};
      cb.receive = Receive;
      cb.error = Error;
      cb.newFrameBuffer = FrameBuffer;
      cb.updateRegion = Region;
      cb.updateComplete = Complete;
      RfbEngine_SetCallbacks(engine, &cb, this);
   }
   ~BenchRfbFeeder() { RfbEngine_Destroy(engine); }
   BenchRfbFeeder(const BenchRfbFeeder &) = delete;
   BenchRfbFeeder &operator=(const BenchRfbFeeder &) = delete;

   /* Hands the engine bytes as its receive calls ask for them. */
   void Feed(const std::vector<uint8_t> &bytes)
   {
      size_t pos = 0;
      while (buffer != nullptr && bytes.size() - pos >= size) {
         uint8_t *target = buffer;
         uint32_t n = size;
         buffer = nullptr;
         memcpy(target, bytes.data() + pos, n);
         pos += n;
         RfbEngine_Process(engine);
      }
   }
};
