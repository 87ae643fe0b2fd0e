/*
 * rfbTestBytes.h --
 *
 *    Test support of the RFB tests: byte strings of the wire's big-endian
 *    fields, joined into the messages a peer would send.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

typedef std::vector<uint8_t> Bytes;

inline Bytes
Be16(uint32_t v)
{
   return {(uint8_t)(v >> 8), (uint8_t)v};
}

inline Bytes
Be32(uint32_t v)
{
   return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

/* The parts one after another, as one message. */
inline Bytes
Cat(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}
