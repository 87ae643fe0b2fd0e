/*
 * platByteOrder.h --
 *
 *    Little-endian words in byte buffers, whatever the host's order. The
 *    platform layer's own records (the socket hand-off, the data
 *    protection blobs) use these directly; everything above reads and
 *    writes through misc/byteOrder.h, which is built on them.
 */
#pragma once

#include <cstdint>

inline uint16_t
PlatByteOrder_GetLE16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

inline uint32_t
PlatByteOrder_GetLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t
PlatByteOrder_GetLE64(const uint8_t *p)
{
   return PlatByteOrder_GetLE32(p) | (uint64_t)PlatByteOrder_GetLE32(p + 4) << 32;
}

inline void
PlatByteOrder_PutLE16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}

inline void
PlatByteOrder_PutLE32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

inline void
PlatByteOrder_PutLE64(uint8_t *p, uint64_t v)
{
   PlatByteOrder_PutLE32(p, (uint32_t)v);
   PlatByteOrder_PutLE32(p + 4, (uint32_t)(v >> 32));
}
