/*
 * escape.cpp --
 *
 *    Escaping bytes as a prefix and two hex digits, and undoing it. Both
 *    directions size their result first and allocate once, so that a huge
 *    input fails cleanly (NULL) instead of growing a buffer step by step.
 */
#include "misc/escape.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char escapeHexDigits[] = "0123456789ABCDEF";

/* The value of a hex digit, or -1. */
static int
EscapeHexValue(unsigned char c)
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

char *
Escape_Encode(const char *prefix, const int escapeTable[256], const void *buffer,
              size_t length, size_t *outLength)
{
   const unsigned char *in = (const unsigned char *)buffer;
   size_t prefixLen = strlen(prefix);
   size_t escaped = 0;
   for (size_t i = 0; i < length; i++) {
      if (escapeTable[in[i]] != 0) {
         escaped++;
      }
   }

   /* Each escaped byte grows by the prefix and one more digit. */
   size_t growth = prefixLen + 1;
   if (escaped != 0 && growth > (SIZE_MAX - length - 1) / escaped) {
      return nullptr;
   }
   size_t total = length + escaped * growth;
   char *out = (char *)malloc(total + 1);
   if (out == nullptr) {
      return nullptr;
   }

   char *p = out;
   for (size_t i = 0; i < length; i++) {
      unsigned char c = in[i];
      if (escapeTable[c] != 0) {
         memcpy(p, prefix, prefixLen);
         p += prefixLen;
         *p++ = escapeHexDigits[c >> 4];
         *p++ = escapeHexDigits[c & 0xF];
      } else {
         *p++ = (char)c;
      }
   }
   *p = '\0';
   if (outLength != nullptr) {
      *outLength = total;
   }
   return out;
}

char *
Escape_EncodeChar(char escapeChar, const int escapeTable[256], const void *buffer,
                  size_t length, size_t *outLength)
{
   const char prefix[2] = {escapeChar, '\0'};
   return Escape_Encode(prefix, escapeTable, buffer, length, outLength);
}

char *
Escape_Decode(char escapeChar, const void *buffer, size_t length, size_t *outLength)
{
   const unsigned char *in = (const unsigned char *)buffer;
   /* Decoding never makes the text longer. */
   if (length == SIZE_MAX) {
      return nullptr;
   }
   char *out = (char *)malloc(length + 1);
   if (out == nullptr) {
      return nullptr;
   }

   size_t n = 0;
   for (size_t i = 0; i < length; i++) {
      if (in[i] == (unsigned char)escapeChar && length - i >= 3) {
         int hi = EscapeHexValue(in[i + 1]);
         int lo = EscapeHexValue(in[i + 2]);
         if (hi >= 0 && lo >= 0) {
            out[n++] = (char)(hi << 4 | lo);
            i += 2;
            continue;
         }
      }
      out[n++] = (char)in[i];
   }
   out[n] = '\0';
   if (outLength != nullptr) {
      *outLength = n;
   }
   return out;
}
