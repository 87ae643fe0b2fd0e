/*
 * xorChecksum.cpp --
 *
 *    The 32-bit XOR checksum. Words are assembled byte by byte so that the
 *    result is the same on any host and for unaligned buffers.
 */
#include "misc/xorChecksum.h"

uint32_t
Util_XorChecksum32(const void *buffer, size_t length)
{
   const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
   size_t whole = length - length % 4;
   uint32_t sum = 0;
   for (size_t i = 0; i < whole; i += 4) {
      sum ^= uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 | uint32_t{bytes[i + 2]} << 16 |
             uint32_t{bytes[i + 3]} << 24;
   }
   uint32_t tail = 0;
   for (size_t i = whole; i < length; i++) {
      tail |= uint32_t{bytes[i]} << (8 * (i - whole));
   }
   return sum ^ tail;
}
