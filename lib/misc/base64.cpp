/*
 * base64.cpp --
 *
 *    Base64 encoding and decoding with the standard alphabet and "="
 *    padding. Decoding classifies every input byte through one table, so
 *    that blanks are skipped, "=" and NUL end the text and anything else
 *    outside the alphabet is refused without a second pass.
 */
#include "misc/base64.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char BASE64_ALPHABET[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Classes of input bytes beside the 64 digit values 0-63. */
enum : int8_t {
   B64_INVALID = -1,
   B64_SKIP = -2,   /* tab, LF, VT, FF, CR, space */
   B64_END = -3,    /* NUL and "=" */
};

constexpr std::array<int8_t, 256>
Base64MakeTable()
{
   std::array<int8_t, 256> table{};
   for (auto &entry : table) {
      entry = B64_INVALID;
   }
   for (int i = 0; i < 64; i++) {
      table[static_cast<uint8_t>(BASE64_ALPHABET[i])] = static_cast<int8_t>(i);
   }
   for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
      table[static_cast<uint8_t>(c)] = B64_SKIP;
   }
   table[0] = B64_END;
   table[static_cast<uint8_t>('=')] = B64_END;
   return table;
}

constexpr std::array<int8_t, 256> BASE64_CLASS = Base64MakeTable();

}  // namespace

size_t
Base64_EncodedLength(size_t srcLength)
{
   return (srcLength + 2) / 3 * 4 + 1;
}

bool
Base64_Encode(const uint8_t *src, size_t srcLength, char *dst, size_t dstSize,
              size_t *outLength)
{
   /* Lengths whose text size would not fit a size_t cannot be encoded. */
   if (srcLength > (SIZE_MAX - 1) / 4 * 3 || dstSize < Base64_EncodedLength(srcLength)) {
      if (outLength != nullptr) {
         *outLength = 0;
      }
      return false;
   }

   char *out = dst;
   size_t i = 0;
   for (; i + 3 <= srcLength; i += 3) {
      uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      *out++ = BASE64_ALPHABET[(group >> 18) & 0x3F];
      *out++ = BASE64_ALPHABET[(group >> 12) & 0x3F];
      *out++ = BASE64_ALPHABET[(group >> 6) & 0x3F];
      *out++ = BASE64_ALPHABET[group & 0x3F];
   }
   size_t rest = srcLength - i;
   if (rest == 1) {
      uint32_t group = uint32_t{src[i]} << 16;
      *out++ = BASE64_ALPHABET[(group >> 18) & 0x3F];
      *out++ = BASE64_ALPHABET[(group >> 12) & 0x3F];
      *out++ = '=';
      *out++ = '=';
   } else if (rest == 2) {
      uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
      *out++ = BASE64_ALPHABET[(group >> 18) & 0x3F];
      *out++ = BASE64_ALPHABET[(group >> 12) & 0x3F];
      *out++ = BASE64_ALPHABET[(group >> 6) & 0x3F];
      *out++ = '=';
   }
   *out = '\0';
   if (outLength != nullptr) {
      *outLength = static_cast<size_t>(out - dst);
   }
   return true;
}

bool
Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **out)
{
   *out = nullptr;
   if (srcLength > (SIZE_MAX - 1) / 4 * 3) {
      return false;
   }
   size_t size = Base64_EncodedLength(srcLength);
   char *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      return false;
   }
   if (!Base64_Encode(src, srcLength, text, size, nullptr)) {
      free(text);
      return false;
   }
   *out = text;
   return true;
}

bool
Base64_Decode(const char *text, uint8_t *dst, size_t dstSize, size_t *outLength)
{
   uint32_t bits = 0;
   int bitCount = 0;
   size_t written = 0;

   *outLength = 0;
   for (const char *p = text;; p++) {
      int8_t value = BASE64_CLASS[static_cast<uint8_t>(*p)];
      if (value == B64_END) {
         break;
      }
      if (value == B64_SKIP) {
         continue;
      }
      if (value == B64_INVALID) {
         return false;
      }
      bits = (bits << 6) | static_cast<uint32_t>(value);
      bitCount += 6;
      if (bitCount >= 8) {
         bitCount -= 8;
         if (written >= dstSize) {
            return false;
         }
         dst[written++] = static_cast<uint8_t>(bits >> bitCount);
         bits &= (1u << bitCount) - 1;
      }
   }
   *outLength = written;
   return true;
}

size_t
Base64_DecodedLength(const char *text, size_t length)
{
   size_t size = length / 4 * 3;
   if (length >= 4) {
      if (text[length - 1] == '=') {
         size--;
      }
      if (text[length - 2] == '=') {
         size--;
      }
   }
   return size;
}

bool
Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *outLength)
{
   *out = nullptr;
   *outLength = 0;

   size_t size = Base64_DecodedLength(text, strlen(text));
   /* One byte at least, so that empty text gives a real (empty) buffer. */
   uint8_t *buffer = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
   if (buffer == nullptr) {
      return false;
   }
   size_t length;
   if (!Base64_Decode(text, buffer, size, &length)) {
      free(buffer);
      return false;
   }
   *out = buffer;
   *outLength = length;
   return true;
}

bool
Base64_IsValid(const char *text, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      uint8_t c = static_cast<uint8_t>(text[i]);
      if (c != '=' && BASE64_CLASS[c] < 0) {
         return false;
      }
   }
   return true;
}
