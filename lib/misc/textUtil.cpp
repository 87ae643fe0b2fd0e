/*
 * textUtil.cpp --
 *
 *    Tokens, number parsing and simple text tests. Numbers are parsed
 *    here rather than with strtol so that the result does not depend on
 *    the locale, on errno or on the width of long.
 */
#include "misc/textUtil.h"

#include <cerrno>
#include <cstdlib>

#include "misc/mem.h"

#include <cstring>

char *
TextUtil_GetNextToken(size_t *position, const char *text, const char *delimiters)
{
   size_t p = *position;
   while (text[p] != '\0' && strchr(delimiters, text[p]) != nullptr) {
      p++;
   }
   if (text[p] == '\0') {
      *position = p;
      return nullptr;
   }
   size_t length = strcspn(text + p, delimiters);
   *position = p + length;
   return MEM_STRNDUP_OR_DIE(text + p, length);
}

bool
TextUtil_StrToLong(int32_t *value, const char **cursor)
{
   const char *p = *cursor;
   uint64_t n = 0;
   if (*p < '0' || *p > '9') {
      return false;
   }
   for (; *p >= '0' && *p <= '9'; p++) {
      n = n * 10 + static_cast<uint64_t>(*p - '0');
      if (n > INT32_MAX) {
         return false;
      }
   }
   *value = static_cast<int32_t>(n);
   *cursor = p;
   return true;
}

static int
TextUtilDigitValue(char c)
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
   return 99;
}

/*
 * Parses the whole text with the C base-prefix rules into a magnitude
 * not above limit and a sign. False when there is no digit, something is
 * left over, or the magnitude passes limit.
 */
static bool
TextUtilParseWhole(const char *text, uint64_t limit, bool *negative, uint64_t *magnitude)
{
   const char *p = text;
   *negative = false;
   if (*p == '+' || *p == '-') {
      *negative = *p == '-';
      p++;
   }
   int base = 10;
   if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && TextUtilDigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
   } else if (p[0] == '0') {
      base = 8;
   }
   if (TextUtilDigitValue(*p) >= base) {
      return false;
   }
   uint64_t n = 0;
   for (; *p != '\0'; p++) {
      int digit = TextUtilDigitValue(*p);
      if (digit >= base) {
         return false;
      }
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      if (n > limit) {
         return false;
      }
   }
   *magnitude = n;
   return true;
}

bool
TextUtil_StrToInt(int32_t *value, const char *text)
{
   bool negative;
   uint64_t n;
   if (!TextUtilParseWhole(text, uint64_t{INT32_MAX} + 1, &negative, &n) ||
       (!negative && n > INT32_MAX)) {
      return false;
   }
   *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(n)) : static_cast<int32_t>(n);
   return true;
}

bool
TextUtil_StrToUint(uint32_t *value, const char *text)
{
   bool negative;
   uint64_t n;
   if (!TextUtilParseWhole(text, UINT32_MAX, &negative, &n) || negative) {
      return false;
   }
   *value = static_cast<uint32_t>(n);
   return true;
}

/* The next token, parsed whole by parse and freed. */
template <typename T>
static bool
TextUtilParseToken(T *value, bool (*parse)(T *, const char *), size_t *position,
                   const char *text, const char *delimiters)
{
   char *token = TextUtil_GetNextToken(position, text, delimiters);
   if (token == nullptr) {
      return false;
   }
   bool ok = parse(value, token);
   free(token);
   return ok;
}

bool
TextUtil_GetSignedIntToken(int32_t *value, size_t *position, const char *text,
                           const char *delimiters)
{
   return TextUtilParseToken(value, TextUtil_StrToInt, position, text, delimiters);
}

bool
TextUtil_GetIntToken(uint32_t *value, size_t *position, const char *text, const char *delimiters)
{
   return TextUtilParseToken(value, TextUtil_StrToUint, position, text, delimiters);
}

bool
TextUtil_StrToInt64(int64_t *value, const char *text)
{
   char *end;
   errno = 0;
   *value = strtoll(text, &end, 0);
   return *end == '\0' && errno != ERANGE;
}

size_t
TextUtil_MaxLineLength(const char *buffer, size_t length)
{
   size_t longest = 0;
   size_t start = 0;
   for (size_t i = 0; i < length; i++) {
      if (buffer[i] == '\n') {
         if (i + 1 - start > longest) {
            longest = i + 1 - start;
         }
         start = i + 1;
      }
   }
   if (length - start > longest) {
      longest = length - start;
   }
   return longest;
}

static char
TextUtilLower(char c)
{
   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Whether the first n bytes of a and b are equal ignoring ASCII case. */
static bool
TextUtilEqualNoCaseN(const char *a, const char *b, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (TextUtilLower(a[i]) != TextUtilLower(b[i])) {
         return false;
      }
   }
   return true;
}

bool
TextUtil_StartsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool
TextUtil_StartsWithNoCase(const char *text, const char *prefix)
{
   size_t n = strlen(prefix);
   return strlen(text) >= n && TextUtilEqualNoCaseN(text, prefix, n);
}

bool
TextUtil_EndsWith(const char *text, const char *suffix)
{
   size_t t = strlen(text);
   size_t s = strlen(suffix);
   return t >= s && memcmp(text + t - s, suffix, s) == 0;
}

bool
TextUtil_EqualNoCase(const char *a, const char *b)
{
   size_t n = strlen(a);
   return n == strlen(b) && TextUtilEqualNoCaseN(a, b, n);
}
