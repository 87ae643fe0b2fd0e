/*
 * toviUtil.cpp --
 *
 *    Hex helpers of the command channel: the debug stub writes numbers and
 *    data as pairs of hex digits, registers least significant byte first.
 */

#include <cstring>

#include "lib/tovi/toviInt.h"

namespace {

/* The value of a hex digit of either case, -1 for anything else (NUL included). */
inline int
HexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

} // namespace

uint64_t
TOVIUtilHexToInt(const char *digits, const char **end, uint32_t n, bool bigEndian)
{
   uint64_t value = 0;
   const char *p = digits;
   for (uint32_t i = 0; i < n; i++) {
      int hi = HexDigit(p[0]);
      if (hi < 0) {
         break;
      }
      int lo = HexDigit(p[1]);
      if (lo < 0) {
         /* A lone digit is shifted in by a nibble and ends the parse. */
         value = (value << 4) | static_cast<uint64_t>(hi);
         p++;
         break;
      }
      uint64_t byte = static_cast<uint64_t>((hi << 4) | lo);
      if (bigEndian) {
         value = (value << 8) | byte;
      } else if (i < 8) {
         value |= byte << (8 * i);
      }
      p += 2;
   }
   if (end != nullptr) {
      *end = p;
   }
   return value;
}

int
TOVIUtil_HexArrayToString(const char *digits, uint32_t n, uint8_t *out)
{
   /* Past a NUL in the digits nothing more is read; the rest decode as 0. */
   bool ended = false;
   for (uint32_t i = 0; i < n; i++) {
      if (ended) {
         out[i] = 0;
         continue;
      }
      const char *pair = digits + 2 * static_cast<size_t>(i);
      out[i] = static_cast<uint8_t>(TOVIUtilHexToInt(pair, nullptr, 1, true));
      /* A NUL in either place of the pair ends the digits, whatever the pair held. */
      ended = pair[0] == '\0' || pair[1] == '\0';
   }
   return TOVI_SUCCESS;
}

void
TOVIUtilStringToHex(const char *text, char *digits)
{
   static const char kDigits[] = "0123456789abcdef";
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
      *digits++ = kDigits[*p >> 4];
      *digits++ = kDigits[*p & 15];
   }
   *digits = '\0';
}

void
TOVIUtilIntToHexLE(uint64_t value, uint32_t n, char *out, char **end)
{
   static const char kDigits[] = "0123456789abcdef";
   for (uint32_t i = 0; i < n; i++) {
      unsigned byte = static_cast<unsigned>((i < 8 ? value >> (8 * i) : 0) & 0xFF);
      *out++ = kDigits[byte >> 4];
      *out++ = kDigits[byte & 15];
   }
   *out = '\0';
   if (end != nullptr) {
      *end = out;
   }
}
