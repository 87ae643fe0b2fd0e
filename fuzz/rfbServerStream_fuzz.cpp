// The console's RFB engine reading a server's messages: after a scripted
// handshake (version 3.8, security None, a 96 x 32 frame buffer of 32-bit
// pixels) the input is the server's stream, fed to the engine exactly as
// it asks for bytes, through every encoding and the vendor messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "remote-console/rfb/rfbEngine.h"

namespace {

struct Harness {
   RfbEngine *engine = nullptr;
   uint8_t *buffer = nullptr;
   uint32_t size = 0;
   bool failed = false;
   std::vector<uint8_t> frameBuffer;
};

void
Drop(void *, const uint8_t *, size_t)
{
}

void
Receive(void *ctx, uint8_t *buffer, uint32_t size)
{
   Harness *h = static_cast<Harness *>(ctx);
   h->buffer = buffer;
   h->size = size;
}

void
Error(void *ctx, int)
{
   static_cast<Harness *>(ctx)->failed = true;
}

void
NewFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format, uint32_t)
{
   Harness *h = static_cast<Harness *>(ctx);
   int32_t depth, bits, mapped;
   /* A session refuses what the display cannot show; this one keeps to a megapixel. */
   if (!RfbEngine_FormatInfo(format, &depth, &bits, &mapped) ||
       (uint32_t)width * height > (1u << 20)) {
      h->failed = true;
      return;
   }
   uint32_t stride = ((uint32_t)width * (uint32_t)bits / 8 + 31) & ~31u;
   h->frameBuffer.assign((size_t)stride * height + 1, 0);
   if (RfbEngine_SetFrameBuffer(h->engine, format, h->frameBuffer.data(), stride, width, height) !=
       RFB_STATUS_OK) {
      h->failed = true;
   }
}

void
Region(void *, int32_t, int32_t, int32_t, int32_t)
{
}

void
Complete(void *)
{
}

/* Feeds bytes to the engine's requests; false once they run out or the engine failed. */
bool
Feed(Harness *h, const uint8_t *data, size_t size, size_t *pos)
{
   while (!h->failed && h->buffer != nullptr) {
      if (size - *pos < h->size) {
         return false;
      }
      uint8_t *target = h->buffer;
      uint32_t n = h->size;
      h->buffer = nullptr;
      memcpy(target, data + *pos, n);
      *pos += n;
      RfbEngine_Process(h->engine);
   }
   return !h->failed;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const uint8_t kHandshake[] = {
      'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n',
      1, 1,
      0, 0, 0, 0,
      0, 96, 0, 32, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
      0, 0, 0, 1, 'f',
   };
   Harness h;
   h.engine = RfbEngine_Create(Drop, nullptr);
   RfbEngineCallbacks cb = {};
   cb.receive = Receive;
   cb.error = Error;
   cb.newFrameBuffer = NewFrameBuffer;
   cb.resized = NewFrameBuffer;
   cb.updateRegion = Region;
   cb.updateRegion2 = Region;
   cb.updateRegion3 = Region;
   cb.updateComplete = Complete;
   RfbEngine_SetCallbacks(h.engine, &cb, &h);
   RfbEngine_Start(h.engine);
   size_t pos = 0;
   if (Feed(&h, kHandshake, sizeof kHandshake, &pos) || pos == sizeof kHandshake) {
      pos = 0;
      Feed(&h, data, size, &pos);
   }
   RfbEngine_Destroy(h.engine);
   return 0;
}
