/*
 * unicodeSimpleOperations.cpp --
 *
 *    Byte-range operations on Unicode strings: normalisation of ranges,
 *    substring, replace, join, search, comparison in code-point order and
 *    case folding, prefix and suffix tests, plus the plain facts (length, copies) of UTF-8 and
 *    UTF-16 strings.
 */
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Treats strings as zero-terminated UTF-8 and addresses them by byte offset. The range operations
// first clamp their ranges with Unicode_NormalizeRange, so a negative or too large value becomes a
// valid one before any byte is read. Comparison and case folding convert to UTF-16 first, because
// the folding table is indexed by 16-bit units. New strings belong to the caller, who releases
// them with free.
Unicode
Unicode_Duplicate(ConstUnicode str)
{
   return MEM_STRDUP_OR_DIE(str);
}

// Hands back the same pointer, not a copy: it lives as long as str and must not be freed
// separately.
const char *
Unicode_GetUtf8(ConstUnicode str)
{
   return str;
}

UnicodeIndex
Unicode_ByteLength(ConstUnicode str)
{
   return (UnicodeIndex)strlen(str);
}

// Counts 16-bit units, not characters: "a" followed by U+1F600 gives 3, because the surrogate pair
// counts twice.
UnicodeIndex
Unicode_Utf16Length(const char16_t *utf16)
{
   UnicodeIndex n = 0;
   while (utf16[n] != 0) {
      n++;
   }
   return n;
}

char16_t *
Unicode_Utf16Duplicate(const char16_t *utf16)
{
   if (utf16 == nullptr) {
      return nullptr;
   }
   // The extra unit makes memcpy carry the terminator along.
   size_t bytes = ((size_t)Unicode_Utf16Length(utf16) + 1) * sizeof(char16_t);
   char16_t *copy = static_cast<char16_t *>(MEM_ALLOC_OR_DIE(bytes));
   memcpy(copy, utf16, bytes);
   return copy;
}

// A start outside the string moves to its end, and a negative or too long length means "up to the
// end". For "abcdef", (2, -1) becomes (2, 4) and (7, 2) becomes (6, 0).
void
Unicode_NormalizeRange(ConstUnicode str, UnicodeIndex *start, UnicodeIndex *length)
{
   UnicodeIndex len = (UnicodeIndex)strlen(str);
   if (*start < 0 || *start > len) {
      *start = len;
   }
   // Needs the start clamped above: len - *start is then never negative, and subtracting avoids
   // the overflow that start + length could cause.
   if (*length < 0 || *length > len - *start) {
      *length = len - *start;
   }
}

// Offsets are not moved to character boundaries, so a range can cut a multi-byte character.
Unicode
Unicode_Substring(ConstUnicode str, UnicodeIndex start, UnicodeIndex length)
{
   Unicode_NormalizeRange(str, &start, &length);
   return MEM_STRNDUP_OR_DIE(str + start, (size_t)length);
}

Unicode
Unicode_ReplaceRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length, ConstUnicode t,
                     UnicodeIndex tStart, UnicodeIndex tLength)
{
   Unicode_NormalizeRange(str, &start, &length);
   Unicode_NormalizeRange(t, &tStart, &tLength);
   size_t len = strlen(str);
   // For "abcdef" with range (1, 2) replaced by "XYZ", the tail is 6 - 3 = 3 bytes and the total 1
   // + 3 + 3 = 7: "aXYZdef".
   size_t tail = len - (size_t)(start + length);
   size_t total = (size_t)start + (size_t)tLength + tail;
   char *out = static_cast<char *>(MEM_ALLOC_OR_DIE(total + 1));
   memcpy(out, str, (size_t)start);
   memcpy(out + start, t + tStart, (size_t)tLength);
   memcpy(out + start + tLength, str + start + length, tail);
   out[total] = '\0';
   return out;
}

// The argument list must end with a null pointer, the loop's one way out.
Unicode
Unicode_Join(ConstUnicode first, ...)
{
   if (first == nullptr) {
      return nullptr;
   }
   Unicode result = Unicode_Duplicate(first);
   va_list args;
   va_start(args, first);
   for (;;) {
      ConstUnicode next = va_arg(args, ConstUnicode);
      if (next == nullptr) {
         break;
      }
      // Start -1 clamps to the end of result, so this appends; the last -1 takes the whole of
      // next. The old result is read here and can be freed only afterwards.
      Unicode joined = Unicode_ReplaceRange(result, -1, 0, next, 0, -1);
      free(result);
      result = joined;
   }
   va_end(args);
   return result;
}

/*
 * Normalises both ranges of a search and gives the answer when it needs no
 * scan (*answer: -1 for a needle longer than the range, the range's start
 * for an empty needle). True when a scan must follow.
 */
static bool
UnicodeFindPrepare(ConstUnicode str, UnicodeIndex *start, UnicodeIndex *length,
                   ConstUnicode needle, UnicodeIndex *nStart, UnicodeIndex *nLength,
                   UnicodeIndex *answer)
{
   Unicode_NormalizeRange(str, start, length);
   Unicode_NormalizeRange(needle, nStart, nLength);
   if (*nLength > *length) {
      *answer = -1;
      return false;
   }
   if (*nLength == 0) {
      *answer = *start;
      return false;
   }
   return true;
}

UnicodeIndex
Unicode_FindRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length, ConstUnicode needle,
                  UnicodeIndex nStart, UnicodeIndex nLength)
{
   UnicodeIndex answer;
   if (!UnicodeFindPrepare(str, &start, &length, needle, &nStart, &nLength, &answer)) {
      return answer;
   }
   // The last start tried still leaves room for the whole needle. In "abcabcab", range (1, 4)
   // tries 1 to 3 and finds "ab" at 3; range (1, 3) stops at 2 and finds nothing.
   for (UnicodeIndex i = start; i <= start + length - nLength; i++) {
      if (memcmp(str + i, needle + nStart, (size_t)nLength) == 0) {
         return i;
      }
   }
   return -1;
}

UnicodeIndex
Unicode_FindLastRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length,
                      ConstUnicode needle, UnicodeIndex nStart, UnicodeIndex nLength)
{
   UnicodeIndex answer;
   if (!UnicodeFindPrepare(str, &start, &length, needle, &nStart, &nLength, &answer)) {
      return answer;
   }
   // With start 0 the loop ends when i reaches -1, so the index has to be signed.
   for (UnicodeIndex i = start + length - nLength; i >= start; i--) {
      if (memcmp(str + i, needle + nStart, (size_t)nLength) == 0) {
         return i;
      }
   }
   return -1;
}

/*
 * The value that orders one side at a difference: the code point of a
 * surrogate pair starting at i, else the unit itself.
 */
static uint32_t
UnicodeOrderValue(const char16_t *units, size_t count, size_t i, char16_t unit)
{
   if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
       units[i + 1] <= 0xDFFF) {
      // U+1F600 is D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
      return ((uint32_t)(unit - 0xD800) << 10) + (uint32_t)(units[i + 1] - 0xDC00) + 0x10000;
   }
   return unit;
}

/* Whether the byte at p continues a UTF-8 sequence (and so starts no character). */
static bool
UnicodeIsContinuationByte(const char *p)
{
   return ((unsigned char)*p & 0xC0) == 0x80;
}

bool
Unicode_StartsWith(ConstUnicode text, ConstUnicode prefix)
{
   size_t n = strlen(prefix);
   if (strncmp(text, prefix, n) != 0) {
      return false;
   }
   // After a match, text + n is at most the terminator, which is no continuation byte.
   return !UnicodeIsContinuationByte(text + n);
}

// Takes the suffix first, the reverse of Unicode_StartsWith.
bool
Unicode_EndsWith(ConstUnicode suffix, ConstUnicode text)
{
   size_t textLen = strlen(text);
   size_t suffixLen = strlen(suffix);
   if (suffixLen > textLen) {
      return false;
   }
   const char *start = text + textLen - suffixLen;
   if (suffixLen < textLen && UnicodeIsContinuationByte(start)) {
      return false;
   }
   return memcmp(start, suffix, suffixLen) == 0;
}

int
Unicode_CompareRange(ConstUnicode str, UnicodeIndex start, UnicodeIndex length, ConstUnicode t,
                     UnicodeIndex tStart, UnicodeIndex tLength, bool ignoreCase)
{
   Unicode a = Unicode_Substring(str, start, length);
   Unicode b = Unicode_Substring(t, tStart, tLength);
   char16_t *a16 = Unicode_ToUtf16(a);
   char16_t *b16 = Unicode_ToUtf16(b);
   free(a);
   free(b);
   size_t aCount = (size_t)Unicode_Utf16Length(a16);
   size_t bCount = (size_t)Unicode_Utf16Length(b16);

   int result = 0;
   // Needs no bound: at the end of the shorter string its zero differs from the other's unit, so
   // "ab" sorts before "abc".
   for (size_t i = 0;; i++) {
      char16_t ua = a16[i];
      char16_t ub = b16[i];
      if (ignoreCase) {
         ua = UnicodeFoldUnit(ua);
         ub = UnicodeFoldUnit(ub);
      }
      if (ua != ub) {
         uint32_t va = UnicodeOrderValue(a16, aCount, i, ua);
         uint32_t vb = UnicodeOrderValue(b16, bCount, i, ub);
         result = va < vb ? -1 : 1;
         break;
      }
      if (ua == 0) {
         break;
      }
   }
   free(a16);
   free(b16);
   return result;
}

Unicode
Unicode_FoldCase(ConstUnicode str)
{
   if (str == nullptr) {
      return nullptr;
   }
   char16_t *units = Unicode_ToUtf16(str);
   // Folds in place, unit for unit, but the UTF-8 length may change: the three-byte Kelvin sign
   // becomes "k".
   for (char16_t *p = units; *p != 0; p++) {
      *p = UnicodeFoldUnit(*p);
   }
   Unicode folded = Unicode_AllocWithLength(units, -1, STRING_ENCODING_UTF16_LE);
   free(units);
   /* Folding maps characters to characters: valid UTF-16 stays valid. */
   ASSERT(folded != nullptr);
   return folded;
}

Unicode
Unicode_Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *out = Str_FormatAllocV(nullptr, fmt, args);
   va_end(args);
   return out;
}
