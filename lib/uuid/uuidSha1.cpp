/*
 * uuidSha1.cpp --
 *
 *    SHA-1 (FIPS 180-4) for the random identifiers, kept private to this
 *    module: the digest only mixes the host UUID, the time and random
 *    bytes into 20 bytes, so nothing here is used for security. It is to
 *    give way to the crypto layer's "SHA-1" once that exists.
 */
#include "uuid/uuidInt.h"

#include <cstring>

namespace {

uint32_t
Sha1Rotl(uint32_t x, int n)
{
   return (x << n) | (x >> (32 - n));
}

void
Sha1Block(uint32_t h[5], const uint8_t block[64])
{
   uint32_t w[80];
   for (int t = 0; t < 16; t++) {
      w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
             (uint32_t{block[4 * t + 2]} << 8) | block[4 * t + 3];
   }
   for (int t = 16; t < 80; t++) {
      w[t] = Sha1Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
   }
   uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
   for (int t = 0; t < 80; t++) {
      uint32_t f, k;
      if (t < 20) {
         f = (b & c) | (~b & d);
         k = 0x5A827999;
      } else if (t < 40) {
         f = b ^ c ^ d;
         k = 0x6ED9EBA1;
      } else if (t < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8F1BBCDC;
      } else {
         f = b ^ c ^ d;
         k = 0xCA62C1D6;
      }
      uint32_t temp = Sha1Rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = Sha1Rotl(b, 30);
      b = a;
      a = temp;
   }
   h[0] += a;
   h[1] += b;
   h[2] += c;
   h[3] += d;
   h[4] += e;
}

}  // namespace

void
UuidSha1(const void *data, size_t length, uint8_t digest[20])
{
   uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
   const uint8_t *p = static_cast<const uint8_t *>(data);
   size_t left = length;

   for (; left >= 64; left -= 64, p += 64) {
      Sha1Block(h, p);
   }
   /* The tail, the 0x80 marker and the bit length fill one or two blocks. */
   uint8_t tail[128] = {};
   if (left != 0) {
      memcpy(tail, p, left);
   }
   tail[left] = 0x80;
   size_t tailLength = left + 9 <= 64 ? 64 : 128;
   uint64_t bits = static_cast<uint64_t>(length) * 8;
   for (int k = 0; k < 8; k++) {
      tail[tailLength - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
   }
   Sha1Block(h, tail);
   if (tailLength == 128) {
      Sha1Block(h, tail + 64);
   }
   for (int k = 0; k < 5; k++) {
      digest[4 * k] = static_cast<uint8_t>(h[k] >> 24);
      digest[4 * k + 1] = static_cast<uint8_t>(h[k] >> 16);
      digest[4 * k + 2] = static_cast<uint8_t>(h[k] >> 8);
      digest[4 * k + 3] = static_cast<uint8_t>(h[k]);
   }
}
