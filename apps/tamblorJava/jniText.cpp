/*
 * jniText.cpp --
 *
 *    The binding's own transcoding between the virtual machine's modified
 *    UTF-8 and the API's UTF-8, for the one place they differ: characters
 *    outside the Basic Multilingual Plane, a surrogate pair of two
 *    three-byte sequences on the Java side and one four-byte sequence on
 *    the API's. Every other byte passes unchanged (U+0000 as C0 80, an
 *    unpaired surrogate, text that is not UTF-8 at all); nothing here
 *    stops or refuses a text it cannot convert.
 */
#include "jniText.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

/* A surrogate encoded as three bytes: ED, then A0-AF (high) or B0-BF (low), then 80-BF. */
bool
RuxJNIIsSurrogate(const unsigned char *p, bool high)
{
   unsigned char lo = high ? 0xA0 : 0xB0;
   return p[0] == 0xED && p[1] >= lo && p[1] <= lo + 0x0F && (p[2] & 0xC0) == 0x80;
}

unsigned
RuxJNISurrogateValue(const unsigned char *p)
{
   return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

/* Whether p starts a well-formed four-byte UTF-8 sequence (U+10000 to U+10FFFF). */
bool
RuxJNIIsFourByte(const unsigned char *p)
{
   unsigned char b0 = p[0], b1 = p[1];
   if (b0 < 0xF0 || b0 > 0xF4 || (b1 & 0xC0) != 0x80) {
      return false;
   }
   if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
      return false;
   }
   return (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80;
}

}  // namespace

char *
RuxJNI_ModifiedToUtf8(const char *text)
{
   const unsigned char *in = (const unsigned char *)text;
   size_t length = strlen(text);
   const unsigned char *first = nullptr;
   for (size_t i = 0; i + 6 <= length; i++) {
      if (RuxJNIIsSurrogate(in + i, true) && RuxJNIIsSurrogate(in + i + 3, false)) {
         first = in + i;
         break;
      }
   }
   if (first == nullptr) {
      return nullptr;
   }
   char *copy = (char *)malloc(length + 1);
   if (copy == nullptr) {
      return nullptr;   /* the Part's bytes then stand */
   }
   unsigned char *out = (unsigned char *)copy;
   const unsigned char *p = in;
   const unsigned char *end = in + length;
   while (p < end) {
      if (end - p >= 6 && RuxJNIIsSurrogate(p, true) && RuxJNIIsSurrogate(p + 3, false)) {
         unsigned high = RuxJNISurrogateValue(p);
         unsigned low = RuxJNISurrogateValue(p + 3);
         unsigned cp = 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u);
         *out++ = (unsigned char)(0xF0 | (cp >> 18));
         *out++ = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
         *out++ = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
         *out++ = (unsigned char)(0x80 | (cp & 0x3F));
         p += 6;
      } else {
         *out++ = *p++;
      }
   }
   *out = '\0';
   return copy;
}

char *
RuxJNI_Utf8ToModified(const char *text)
{
   const unsigned char *in = (const unsigned char *)text;
   size_t length = strlen(text);
   bool found = false;
   for (size_t i = 0; i + 4 <= length && !found; i++) {
      found = RuxJNIIsFourByte(in + i);
   }
   if (!found) {
      return nullptr;
   }
   /* Each four bytes become six. */
   char *copy = (char *)malloc(length + length / 2 + 1);
   if (copy == nullptr) {
      return nullptr;
   }
   unsigned char *out = (unsigned char *)copy;
   const unsigned char *p = in;
   const unsigned char *end = in + length;
   while (p < end) {
      if (end - p >= 4 && RuxJNIIsFourByte(p)) {
         unsigned cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                       (p[3] & 0x3Fu);
         cp -= 0x10000u;
         for (unsigned unit : {0xD800u | (cp >> 10), 0xDC00u | (cp & 0x3FFu)}) {
            *out++ = 0xED;
            *out++ = (unsigned char)(0x80 | ((unit >> 6) & 0x3F));
            *out++ = (unsigned char)(0x80 | (unit & 0x3F));
         }
         p += 4;
      } else {
         *out++ = *p++;
      }
   }
   *out = '\0';
   return copy;
}

