/*
 * byteOrder.h --
 *
 *    Little-endian words in byte buffers, whatever the host's order: the
 *    on-disk headers, the guest's records and the wire formats that fix
 *    their words as little-endian read and write them through these.
 */
#pragma once

#include <cstdint>

inline uint16_t
ByteOrder_GetLE16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}

inline uint32_t
ByteOrder_GetLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t
ByteOrder_GetLE64(const uint8_t *p)
{
   return ByteOrder_GetLE32(p) | (uint64_t)ByteOrder_GetLE32(p + 4) << 32;
}

inline void
ByteOrder_PutLE16(uint8_t *p, uint16_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}

inline void
ByteOrder_PutLE32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

inline void
ByteOrder_PutLE64(uint8_t *p, uint64_t v)
{
   ByteOrder_PutLE32(p, (uint32_t)v);
   ByteOrder_PutLE32(p + 4, (uint32_t)(v >> 32));
}
