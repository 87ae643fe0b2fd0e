/*
 * uuidParse.cpp --
 *
 *    UUID_Parse. The scan follows the runtime's "%x" rules (leading white
 *    space, an optional sign and "0x" prefix, then hexadecimal digits) but
 *    is done here rather than with sscanf: sscanf wraps a number too large
 *    for its type silently ("100000000" would read as 0 and pass as a
 *    byte), where this scan saturates, so every oversized value is refused.
 */
#include "uuidParse/uuidParse.h"

#include <cctype>

namespace {

int
UuidParseHexDigit(char c)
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

void
UuidParseSkipSpace(const char **p)
{
   while (isspace(static_cast<unsigned char>(**p))) {
      (*p)++;
   }
}

/*
 * One "%x" conversion at *p. false when no digit is there. The value
 * saturates at UINT32_MAX; a negative number other than zero counts as
 * too large, as its unsigned wrap-around would.
 */
bool
UuidParseHex(const char **p, uint32_t *value)
{
   const char *s = *p;
   bool negative = false;

   UuidParseSkipSpace(&s);
   if (*s == '+' || *s == '-') {
      negative = *s == '-';
      s++;
   }
   if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && UuidParseHexDigit(s[2]) >= 0) {
      s += 2;
   }
   if (UuidParseHexDigit(*s) < 0) {
      return false;
   }
   uint64_t v = 0;
   for (int d; (d = UuidParseHexDigit(*s)) >= 0; s++) {
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > UINT32_MAX) {
         v = UINT32_MAX + uint64_t{1};   /* stays above the limit */
      }
   }
   if (v > UINT32_MAX || (negative && v != 0)) {
      v = UINT32_MAX;
   }
   *value = static_cast<uint32_t>(v);
   *p = s;
   return true;
}

}  // namespace

bool
UUID_Parse(uint8_t out[16], const char *text)
{
   uint32_t values[16];

   if (text == nullptr) {
      return false;
   }
   const char *p = text;
   for (int k = 0; k < 16; k++) {
      if (k > 0) {
         if (k == 8) {
            if (*p != '-') {
               return false;
            }
            p++;
         } else {
            UuidParseSkipSpace(&p);
         }
      }
      if (!UuidParseHex(&p, &values[k])) {
         return false;
      }
   }
   for (int k = 0; k < 16; k++) {
      if (values[k] > 0xFF) {
         return false;
      }
      out[k] = static_cast<uint8_t>(values[k]);
   }
   return true;
}
