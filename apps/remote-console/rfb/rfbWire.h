/*
 * rfbWire.h --
 *
 *    The RFB wire's big-endian fields read from a message's bytes: the
 *    viewer's engine and the server's connections parse the same fields.
 */
#pragma once

#include <cstdint>

inline uint16_t
RfbWire_Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t
RfbWire_Get32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
