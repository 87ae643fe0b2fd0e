/*
 * xwdImage.h --
 *
 *    Test support: the reader of the window dumps xwd writes (ZPixmap,
 *    true colour, 16 or 32 bits a pixel, any byte order), giving each
 *    pixel as 0x00RRGGBB. Narrow channels are widened the way the display
 *    library widens them (5 bits: c << 3 | c >> 2; 6 bits: c << 2 | c >> 4).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct XwdImage {
   int width = 0;
   int height = 0;
   std::vector<uint32_t> pixels;   /* width x height, 0x00RRGGBB */
};

namespace xwd {

inline uint32_t
Be32(const std::string &d, size_t at)
{
   return (uint32_t)(uint8_t)d[at] << 24 | (uint32_t)(uint8_t)d[at + 1] << 16 |
          (uint32_t)(uint8_t)d[at + 2] << 8 | (uint8_t)d[at + 3];
}

/* The channel of value under mask as 8 bits. */
inline uint32_t
Channel(uint32_t value, uint32_t mask)
{
   if (mask == 0) {
      return 0;
   }
   int shift = __builtin_ctz(mask);
   int bits = __builtin_popcount(mask);
   uint32_t c = (value & mask) >> shift;
   if (bits >= 8) {
      return c >> (bits - 8);
   }
   if (bits == 5) {
      return c << 3 | c >> 2;
   }
   if (bits == 6) {
      return c << 2 | c >> 4;
   }
   return c << (8 - bits);
}

}  // namespace xwd

/* False when the dump is not one this reader takes. */
inline bool
XwdImage_Parse(const std::string &d, XwdImage *out)
{
   if (d.size() < 100) {
      return false;
   }
   uint32_t headerSize = xwd::Be32(d, 0);
   uint32_t format = xwd::Be32(d, 8);
   out->width = (int)xwd::Be32(d, 16);
   out->height = (int)xwd::Be32(d, 20);
   uint32_t byteOrder = xwd::Be32(d, 28);
   uint32_t bpp = xwd::Be32(d, 44);
   uint32_t bytesPerLine = xwd::Be32(d, 48);
   uint32_t masks[3] = {xwd::Be32(d, 56), xwd::Be32(d, 60), xwd::Be32(d, 64)};
   uint32_t ncolors = xwd::Be32(d, 76);
   size_t data = headerSize + (size_t)ncolors * 12;
   if (format != 2 || (bpp != 16 && bpp != 32) ||
       d.size() < data + (size_t)bytesPerLine * out->height) {
      return false;
   }
   out->pixels.resize((size_t)out->width * out->height);
   int bytes = (int)bpp / 8;
   for (int y = 0; y < out->height; y++) {
      for (int x = 0; x < out->width; x++) {
         const uint8_t *p =
            reinterpret_cast<const uint8_t *>(d.data()) + data + (size_t)y * bytesPerLine + x * bytes;
         uint32_t v = 0;
         for (int b = 0; b < bytes; b++) {
            v |= (uint32_t)p[byteOrder == 0 ? b : bytes - 1 - b] << (8 * b);
         }
         out->pixels[(size_t)y * out->width + x] = xwd::Channel(v, masks[0]) << 16 |
                                                   xwd::Channel(v, masks[1]) << 8 |
                                                   xwd::Channel(v, masks[2]);
      }
   }
   return true;
}
