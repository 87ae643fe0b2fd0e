// Fuzz target: the RFB session's reader of a viewer's messages, fed in the
// pieces it asks for until it finds a message that ends the session or
// the input runs out; every update request is also encoded against a
// small screen, clipped the way the session clips it.
#include "qor/remoteDisplay/rfbSession.h"

#include <cstdint>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const uint16_t kWidth = 16, kHeight = 8;
   static std::vector<uint32_t> screen(kWidth * kHeight, 0x00123456);
   RfbReader r;
   RfbReader_Init(&r);
   RfbPixelFormat format;
   RfbSession_ServerFormat(&format);
   size_t at = 0;
   while (at + (size_t)r.need <= size) {
      size_t need = (size_t)r.need;
      RfbMessageKind kind = RfbReader_Input(&r, data + at, (int)need);
      at += need;
      if (kind == RFB_MSG_BAD) {
         break;
      }
      if (kind == RFB_MSG_PIXEL_FORMAT && r.format.bitsPerPixel == 32 && r.format.trueColour) {
         format = r.format;
      }
      if (kind == RFB_MSG_UPDATE_REQUEST) {
         uint16_t x = r.x < kWidth ? r.x : kWidth;
         uint16_t y = r.y < kHeight ? r.y : kHeight;
         uint16_t w = r.width < kWidth - x ? r.width : (uint16_t)(kWidth - x);
         uint16_t h = r.height < kHeight - y ? r.height : (uint16_t)(kHeight - y);
         std::vector<uint8_t> out(RfbSession_RawSize(w, h));
         RfbSession_EncodeRaw(screen.data(), kWidth, x, y, w, h, &format, out.data());
      }
      if (r.need < 1 || r.need > RFB_READER_CHUNK) {
         __builtin_trap();
      }
   }
   return 0;
}
