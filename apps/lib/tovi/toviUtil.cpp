/*
 * toviUtil.cpp --
 *
 *    Hex helpers of the command channel: the debug stub writes numbers and
 *    data as pairs of hex digits, registers least significant byte first.
 */

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/tovi/toviInt.h"

namespace {

/* Digit values by character: -1 for anything that is not a hex digit (NUL included). */
struct HexTable {
   int8_t value[256];
   constexpr HexTable() : value()
   {
      for (int c = 0; c < 256; c++) {
         value[c] = c >= '0' && c <= '9'   ? (int8_t)(c - '0')
                    : c >= 'a' && c <= 'f' ? (int8_t)(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? (int8_t)(c - 'A' + 10)
                                           : (int8_t)-1;
      }
   }
};
constexpr HexTable kHex;

/* The value of a hex digit of either case, -1 for anything else (NUL included). */
inline int
HexDigit(char c)
{
   return kHex.value[static_cast<unsigned char>(c)];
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
      /* As one byte of TOVIUtilHexToInt: a lone digit gives its own value. */
      int hi = HexDigit(pair[0]);
      int lo = hi < 0 ? -1 : HexDigit(pair[1]);
      out[i] = static_cast<uint8_t>(hi < 0 ? 0 : lo < 0 ? hi : (hi << 4) | lo);
      /* A NUL in either place of the pair ends the digits, whatever the pair held. */
      ended = pair[0] == '\0' || pair[1] == '\0';
   }
   return TOVI_SUCCESS;
}

/*
 * Decodes 8 hex digits (4 pairs, loaded least significant byte first as
 * this host stores them) into 4 bytes at out; false, writing nothing,
 * when any of them is not a hex digit.
 */
static bool
HexDecode4(uint64_t x, uint8_t *out)
{
   const uint64_t ones = 0x0101010101010101ull;
   const uint64_t high = 0x8080808080808080ull;
   if ((x & high) != 0) {
      return false;
   }
   /* Per byte (all below 0x80, so no carries cross bytes): digit or letter. */
   uint64_t digit = (x + ones * (0x80 - '0')) & ~(x + ones * (0x80 - '9' - 1)) & high;
   uint64_t lower = x | ones * 0x20;
   uint64_t letter = (lower + ones * (0x80 - 'a')) & ~(lower + ones * (0x80 - 'f' - 1)) & high;
   if ((digit | letter) != high) {
      return false;
   }
   uint64_t nibbles = (x & ones * 0x0F) + (letter >> 7) * 9;
   /* Each 16-bit lane: its first digit high, its second low. */
   uint64_t lanes = ((nibbles & 0x000F000F000F000Full) << 4) | ((nibbles >> 8) & 0x000F000F000F000Full);
   lanes = (lanes | (lanes >> 8)) & 0x0000FFFF0000FFFFull;
   lanes = (lanes | (lanes >> 16)) & 0xFFFFFFFFull;
   uint32_t bytes = static_cast<uint32_t>(lanes);
   memcpy(out, &bytes, sizeof bytes);
   return true;
}

#if defined(__SSE2__)
/*
 * The nibble values of 16 hex digits of either case; false when any of
 * them is not a hex digit.
 */
static inline bool
HexNibbles16(__m128i x, __m128i *nibbles)
{
   /* x - '0' below 10 (unsigned) is a digit; (x | 0x20) - 'a' below 6 a letter. */
   __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
   __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
   __m128i l = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
   __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
   if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) {
      return false;
   }
   *nibbles = _mm_or_si128(_mm_and_si128(isDigit, d),
                           _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
   return true;
}

/* Each 16-bit lane of nibbles (first digit low, second high) as one byte value. */
static inline __m128i
HexPairs8(__m128i nibbles)
{
   __m128i high = _mm_and_si128(_mm_slli_epi16(nibbles, 4), _mm_set1_epi16(0x00F0));
   return _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
}

/* Decodes 32 hex digits into 16 bytes at out; false, writing nothing, on a foreign character. */
static bool
HexDecode16(const char *digits, uint8_t *out)
{
   __m128i a;
   __m128i b;
   if (!HexNibbles16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(digits)), &a) ||
       !HexNibbles16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(digits + 16)), &b)) {
      return false;
   }
   _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(HexPairs8(a), HexPairs8(b)));
   return true;
}
#endif

void
TOVIUtilHexToBytes(const char *digits, uint32_t n, uint8_t *out)
{
   static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "digits are loaded little-endian");
   uint32_t i = 0;
#if defined(__SSE2__)
   for (; i + 16 <= n; i += 16) {
      if (!HexDecode16(digits + 2 * static_cast<size_t>(i), out + i)) {
         break;
      }
   }
#endif
   for (; i + 4 <= n; i += 4) {
      uint64_t x;
      memcpy(&x, digits + 2 * static_cast<size_t>(i), sizeof x);
      if (!HexDecode4(x, out + i)) {
         /* A character that is not a digit: the exact rules from here on. */
         break;
      }
   }
   TOVIUtil_HexArrayToString(digits + 2 * static_cast<size_t>(i), n - i, out + i);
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

char *
TOVIUtilFormatHex(uint64_t value, char *out)
{
   static const char kDigits[] = "0123456789abcdef";
   int shift = 60;
   while (shift > 0 && (value >> shift) == 0) {
      shift -= 4;
   }
   for (; shift >= 0; shift -= 4) {
      *out++ = kDigits[(value >> shift) & 15];
   }
   *out = '\0';
   return out;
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
