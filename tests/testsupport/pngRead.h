/*
 * pngRead.h --
 *
 *    Test support: a reader of the PNG files the display code writes
 *    (8-bit RGB, no interlace, any number of IDAT chunks, the five row
 *    filters), giving each pixel as 0x00RRGGBB, and the check of every
 *    chunk's CRC. Header-only; its users link zlib.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct PngPixels {
   uint32_t width = 0;
   uint32_t height = 0;
   std::vector<uint32_t> pixels;   /* width x height, 0x00RRGGBB */
};

namespace pngread {

inline uint32_t
Be32(const std::string &d, size_t at)
{
   return (uint32_t)(uint8_t)d[at] << 24 | (uint32_t)(uint8_t)d[at + 1] << 16 |
          (uint32_t)(uint8_t)d[at + 2] << 8 | (uint8_t)d[at + 3];
}

inline int
Paeth(int a, int b, int c)
{
   int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
   return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace pngread

/* False for anything but a well-formed 8-bit RGB file (a bad CRC included). */
inline bool
PngPixels_Parse(const std::string &d, PngPixels *out)
{
   static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
   if (d.size() < 8 || d.compare(0, 8, std::string(kSignature, 8)) != 0) {
      return false;
   }
   std::string idat;
   bool header = false, end = false;
   for (size_t at = 8; at + 12 <= d.size() && !end;) {
      uint32_t length = pngread::Be32(d, at);
      if (at + 12 + (size_t)length > d.size()) {
         return false;
      }
      std::string type = d.substr(at + 4, 4);
      uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(d.data() + at + 4), length + 4);
      if (crc != pngread::Be32(d, at + 8 + length)) {
         return false;
      }
      if (type == "IHDR") {
         out->width = pngread::Be32(d, at + 8);
         out->height = pngread::Be32(d, at + 12);
         if (d[at + 16] != 8 || d[at + 17] != 2 || d[at + 20] != 0) {
            return false;
         }
         header = true;
      } else if (type == "IDAT") {
         idat += d.substr(at + 8, length);
      } else if (type == "IEND") {
         end = true;
      }
      at += 12 + (size_t)length;
   }
   if (!header || !end) {
      return false;
   }
   size_t row = 1 + (size_t)out->width * 3;
   std::vector<uint8_t> raw(row * out->height);
   uLongf rawLength = (uLongf)raw.size();
   if (uncompress(raw.data(), &rawLength, reinterpret_cast<const Bytef *>(idat.data()),
                  (uLong)idat.size()) != Z_OK ||
       rawLength != raw.size()) {
      return false;
   }
   out->pixels.assign((size_t)out->width * out->height, 0);
   std::vector<uint8_t> prev(row - 1, 0), cur(row - 1);
   for (uint32_t y = 0; y < out->height; y++) {
      const uint8_t *in = raw.data() + y * row;
      for (size_t i = 0; i < row - 1; i++) {
         int a = i >= 3 ? cur[i - 3] : 0, b = prev[i], c = i >= 3 ? prev[i - 3] : 0;
         int x = in[1 + i];
         switch (in[0]) {
         case 0: break;
         case 1: x += a; break;
         case 2: x += b; break;
         case 3: x += (a + b) / 2; break;
         case 4: x += pngread::Paeth(a, b, c); break;
         default: return false;
         }
         cur[i] = (uint8_t)x;
      }
      for (uint32_t xp = 0; xp < out->width; xp++) {
         out->pixels[(size_t)y * out->width + xp] =
            (uint32_t)cur[xp * 3] << 16 | (uint32_t)cur[xp * 3 + 1] << 8 | cur[xp * 3 + 2];
      }
      prev = cur;
   }
   return true;
}
