/*
 * pngImage.cpp --
 *
 *    PNG encoding (see pngImage.h): rows of filter byte 0 and RGB triples,
 *    deflated in one go, framed by the IHDR, IDAT and IEND chunks with
 *    their CRCs.
 */
#include "lib/mks/pngImage.h"

#include <zlib.h>

#include <cstring>

#include "log/log.h"

namespace {

// Builds the whole file in memory: pixels become filtered RGB rows, the rows one deflated block,
// and the block a chunk between header and end mark. Integers go out most significant byte first,
// as PNG requires.
void
Put32(std::vector<uint8_t> *out, uint32_t v)
{
   uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
   out->insert(out->end(), b, b + 4);
}

// The length counts the data alone, while the CRC covers type and data. The type's position is
// kept as an index because the inserts may move the vector's storage.
void
PutChunk(std::vector<uint8_t> *out, const char type[4], const uint8_t *data, size_t length)
{
   Put32(out, (uint32_t)length);
   size_t at = out->size();
   out->insert(out->end(), type, type + 4);
   out->insert(out->end(), data, data + length);
   uLong crc = crc32(0L, out->data() + at, (uInt)(length + 4));
   Put32(out, (uint32_t)crc);
}

/* The channel's value moved down to 8 bits (the mask's top 8 bits). */
inline uint8_t
Channel(uint32_t p, uint32_t mask)
{
   // __builtin_clz is undefined for 0, so a channel without a mask reads as black.
   if (mask == 0) {
      return 0;
   }
   int top = 31 - __builtin_clz(mask);
   uint32_t v = p & mask;
   // Mask 0xF800 has its top at bit 15 and shifts right by 8; mask 0x1F has it at bit 4 and shifts
   // left by 3, so 0x1F gives 0xF8.
   return (uint8_t)(top >= 7 ? v >> (top - 7) : v << (7 - top));
}

}  // namespace

bool
PngImage_Encode(const PngImageSource *image, std::vector<uint8_t> *png)
{
   png->clear();
   if (image == nullptr || image->pixels == nullptr || image->width == 0 || image->height == 0) {
      return false;
   }
   // One filter byte plus three per pixel: a width of 2 takes 7 bytes.
   size_t row = 1 + (size_t)image->width * 3;
   std::vector<uint8_t> raw(row * image->height);
   for (uint32_t y = 0; y < image->height; y++) {
      uint8_t *out = raw.data() + y * row;
      const uint8_t *in = image->pixels + (uint64_t)y * image->pitch;
      *out++ = 0;
      for (uint32_t x = 0; x < image->width; x++) {
         uint32_t p;
         // memcpy lets rows start at any address.
         memcpy(&p, in + (size_t)x * 4, 4);
         *out++ = Channel(p, image->redMask);
         *out++ = Channel(p, image->greenMask);
         *out++ = Channel(p, image->blueMask);
      }
   }
   uLongf packedLength = compressBound((uLong)raw.size());
   std::vector<uint8_t> packed(packedLength);
   // packedLength goes in as the room available and comes back as the bytes written, so IDAT uses
   // it and not packed.size().
   if (compress2(packed.data(), &packedLength, raw.data(), (uLong)raw.size(),
                 Z_DEFAULT_COMPRESSION) != Z_OK) {
      Log_Message("PNG: the image of %ux%u did not deflate\n", image->width, image->height);
      return false;
   }
   static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
   png->assign(signature, signature + 8);
   std::vector<uint8_t> header;
   Put32(&header, image->width);
   Put32(&header, image->height);
   const uint8_t rest[5] = {8, 2, 0, 0, 0};   /* 8 bits, RGB, deflate, filter 0, no interlace */
   header.insert(header.end(), rest, rest + 5);
   PutChunk(png, "IHDR", header.data(), header.size());
   PutChunk(png, "IDAT", packed.data(), packedLength);
   PutChunk(png, "IEND", nullptr, 0);
   return true;
}
