/*
 * byteOrder.h --
 *
 *    Little-endian words in byte buffers, whatever the host's order: the
 *    on-disk headers, the guest's records and the wire formats that fix
 *    their words as little-endian read and write them through these (the
 *    platform layer's words, platform/platByteOrder.h, under the names
 *    the modules above it use).
 */
#pragma once

#include <cstdint>

#include "platform/platByteOrder.h"

inline uint16_t
ByteOrder_GetLE16(const uint8_t *p)
{
   return PlatByteOrder_GetLE16(p);
}

inline uint32_t
ByteOrder_GetLE32(const uint8_t *p)
{
   return PlatByteOrder_GetLE32(p);
}

inline uint64_t
ByteOrder_GetLE64(const uint8_t *p)
{
   return PlatByteOrder_GetLE64(p);
}

inline void
ByteOrder_PutLE16(uint8_t *p, uint16_t v)
{
   PlatByteOrder_PutLE16(p, v);
}

inline void
ByteOrder_PutLE32(uint8_t *p, uint32_t v)
{
   PlatByteOrder_PutLE32(p, v);
}

inline void
ByteOrder_PutLE64(uint8_t *p, uint64_t v)
{
   PlatByteOrder_PutLE64(p, v);
}
