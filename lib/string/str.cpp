/*
 * str.cpp --
 *
 *    The Str_ helpers: bounded copies and appends that stop the process
 *    when the destination is too small, formatting into a caller's buffer
 *    or a new heap string on top of bsd_vsnprintf, and the floating-point
 *    digit generator the engines lay out.
 *
 *    "Stopping the process" is always the same Panic, naming this file's
 *    line of the check and the address the failing call would have
 *    returned to (so the report points at the caller's call site). That
 *    address has to be taken in the public function itself, which is why
 *    each one reads __builtin_return_address(0) before doing anything else.
 */
#include "string/str.h"
#include "string/strInt.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "misc/panic.h"

#define STR_BUFFER_TOO_SMALL(addr) \
   Panic("%s:%d Buffer too small 0x%x\n", __FILE__, __LINE__, (unsigned)(uintptr_t)(addr))

size_t
Str_FindNulInBuffer(const char *buf, size_t maxLen)
{
   const void *nul = memchr(buf, 0, maxLen);
   return nul == nullptr ? maxLen : (size_t)((const char *)nul - buf);
}

const char *
Str_FindBytes(const char *buf, const char *needle, size_t size)
{
   size_t needleLen = strlen(needle);
   if (needleLen == 0) {
      return buf;
   }
   size_t range = Str_FindNulInBuffer(buf, size);
   for (size_t at = 0; at + needleLen <= range; at++) {
      if (memcmp(buf + at, needle, needleLen) == 0) {
         return buf + at;
      }
   }
   return nullptr;
}

size_t
Str_TrimToUtf8Boundary(size_t n, const char *text)
{
   const unsigned char *t = (const unsigned char *)text;
   size_t i;

   if (n == 0) {
      return 0;
   }
   for (i = n - 1; i > 0 && (t[i] & 0xC0) == 0x80; i--) {
   }
   if (t[i] < 0x80) {
      return n;
   }
   /* k bytes of the character are present: complete when the lead byte
    * is k ones followed by a zero. */
   size_t k = n - i;
   if (k >= 8) {
      return i;
   }
   unsigned mask = (0xFF00u >> (k + 1)) & 0xFF;
   unsigned want = (0xFF00u >> k) & 0xFF;
   return (t[i] & mask) == want ? n : i;
}

char *
Str_CopyBounded(char *dst, const char *src, size_t size)
{
   void *caller = __builtin_return_address(0);
   size_t len = strlen(src);

   if (len >= size) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   memcpy(dst, src, len + 1);
   return dst;
}

char *
Str_AppendBounded(char *dst, const char *src, size_t size)
{
   void *caller = __builtin_return_address(0);
   size_t dstLen = strlen(dst);
   size_t srcLen = strlen(src);

   if (dstLen + srcLen < srcLen || dstLen + srcLen >= size) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   memcpy(dst + dstLen, src, srcLen + 1);
   return dst;
}

char *
Str_Strncat(char *dst, size_t size, const char *src, size_t count)
{
   void *caller = __builtin_return_address(0);
   size_t dstLen = strlen(dst);
   /* Either bound suffices: strncat copies min(count, strlen(src)) bytes.
    * strnlen keeps an unterminated source of count bytes readable. */
   size_t srcLen = strnlen(src, count);
   bool byCount = dstLen + count >= dstLen && dstLen + count < size;
   bool byLength = dstLen + srcLen < size;

   if (!byCount && !byLength) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   return strncat(dst, src, count);
}

char16_t *
Str_WideCopyBounded(char16_t *dst, const char16_t *src, size_t size)
{
   void *caller = __builtin_return_address(0);
   size_t len = 0;

   while (src[len] != 0) {
      len++;
   }
   if (len >= size) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   memcpy(dst, src, (len + 1) * sizeof(char16_t));
   return dst;
}

/*
 * The shared body of Str_FormatTruncV and Str_FormatToBuffer: formats,
 * and when the text did not fit (or formatting failed) leaves the longest
 * prefix that ends on a complete UTF-8 character. Returns the engine's
 * result; *fits says whether the whole text is in the buffer.
 */
static int
StrFormatTruncate(char *buf, size_t size, const char *fmt, va_list args, bool *fits)
{
   /* A NULL buffer would select the engine's allocating mode. */
   char dummy = 0;
   char *out = buf != nullptr ? buf : &dummy;
   size_t outSize = buf != nullptr ? size : 0;
   int r = bsd_vsnprintf(&out, outSize, fmt, args);

   *fits = r >= 0 && (size_t)r < outSize;
   if (!*fits && outSize > 0) {
      /* On error the engine terminates after what it wrote. */
      size_t have = r >= 0 ? outSize - 1 : Str_FindNulInBuffer(buf, outSize - 1);
      buf[Str_TrimToUtf8Boundary(have, buf)] = 0;
   }
   return r;
}

int
Str_FormatTruncV(char *buf, size_t size, const char *fmt, va_list args)
{
   bool fits;
   int r = StrFormatTruncate(buf, size, fmt, args, &fits);
   return fits ? r : -1;
}

int
Str_FormatTrunc(char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int r = Str_FormatTruncV(buf, size, fmt, args);
   va_end(args);
   return r;
}

int
Str_FormatToBuffer(char *buf, size_t size, const char *fmt, ...)
{
   void *caller = __builtin_return_address(0);
   va_list args;
   bool fits;

   va_start(args, fmt);
   int r = StrFormatTruncate(buf, size, fmt, args, &fits);
   va_end(args);
   if (!fits) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   return r;
}

char *
Str_FormatAllocV(size_t *outLength, const char *fmt, va_list args)
{
   char *buf = nullptr;
   int r = bsd_vsnprintf(&buf, 0, fmt, args);

   if (r < 0) {
      return nullptr;
   }
   if (outLength != nullptr) {
      *outLength = (size_t)r;
   }
   return buf;
}

char *
Str_FormatAlloc(size_t *outLength, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *s = Str_FormatAllocV(outLength, fmt, args);
   va_end(args);
   return s;
}

char *
Str_FormatAllocOrDieV(size_t *outLength, const char *fmt, va_list args)
{
   char *s = Str_FormatAllocV(outLength, fmt, args);
   if (s == nullptr) {
      NOT_IMPLEMENTED();
   }
   return s;
}

char *
Str_FormatAllocOrDie(size_t *outLength, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *s = Str_FormatAllocOrDieV(outLength, fmt, args);
   va_end(args);
   return s;
}

int
Str_WideFormatToBuffer(char16_t *buf, size_t size, const char16_t *fmt, ...)
{
   void *caller = __builtin_return_address(0);
   va_list args;
   char16_t dummy = 0;
   char16_t *out = buf != nullptr ? buf : &dummy;
   size_t outSize = buf != nullptr ? size : 0;

   va_start(args, fmt);
   int r = bsd_vsnwprintf(&out, outSize, fmt, args);
   va_end(args);
   if (r < 0 || (size_t)r >= outSize) {
      STR_BUFFER_TOO_SMALL(caller);
   }
   return r;
}

int
Str_Vsnwprintf(char16_t *buf, size_t size, const char16_t *fmt, va_list args)
{
   char16_t dummy = 0;
   char16_t *out = buf != nullptr ? buf : &dummy;
   size_t outSize = buf != nullptr ? size : 0;
   int r = bsd_vsnwprintf(&out, outSize, fmt, args);
   return r >= 0 && (size_t)r < outSize ? r : -1;
}

/* The smallest buffer Str_Vaswprintf starts with, in units. */
static const size_t STR_WIDE_FIRST_UNITS = 64;

char16_t *
Str_Vaswprintf(size_t *outLength, const char16_t *fmt, va_list args, bool stopOnFailure)
{
   size_t fmtUnits = 0;
   while (fmt[fmtUnits] != 0) {
      fmtUnits++;
   }
   size_t units = fmtUnits > STR_WIDE_FIRST_UNITS / 2 ? fmtUnits * 2 : STR_WIDE_FIRST_UNITS;
   char16_t *buf = nullptr;

   for (;;) {
      char16_t *grown = units <= SIZE_MAX / 2 / sizeof(char16_t)
                           ? (char16_t *)realloc(buf, units * sizeof(char16_t))
                           : nullptr;
      if (grown == nullptr) {
         break;
      }
      buf = grown;
      char16_t *out = buf;
      va_list copy;
      va_copy(copy, args);
      int r = bsd_vsnwprintf(&out, units, fmt, copy);
      va_end(copy);
      if (r < 0) {
         /* The engine refused the format: a larger buffer would not help. */
         break;
      }
      if ((size_t)r < units) {
         if (outLength != nullptr) {
            *outLength = (size_t)r;
         }
         return buf;
      }
      units *= 2;
   }
   free(buf);
   if (stopOnFailure) {
      NOT_IMPLEMENTED();
   }
   return nullptr;
}

char16_t *
Str_Aswprintf(size_t *outLength, const char16_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char16_t *r = Str_Vaswprintf(outLength, fmt, args, false);
   va_end(args);
   return r;
}

/* ---------------------------------------------------------------------
 * Floating-point digits.
 *
 * The C++ library's exact conversions do the rounding: std::to_chars in
 * scientific form gives the significant digits and the exponent, in
 * fixed form the digits up to a fixed place, each as printf's "%.*e" and
 * "%.*f" in the C locale would; the digits are then taken out of that
 * text.
 * ------------------------------------------------------------------- */

void
Str_FreeDoubleDigits(StrDoubleDigits *d)
{
   free(d->heap);
   d->heap = nullptr;
}

bool
Str_FormatDouble(double value, bool fixedDigits, int ndigits, StrDoubleDigits *out)
{
   out->heap = nullptr;
   out->negative = std::signbit(value);
   if (std::isnan(value) || std::isinf(value)) {
      out->digits = std::isnan(value) ? "NaN" : "Infinity";
      out->count = (int)strlen(out->digits);
      out->decpt = STR_DOUBLE_SPECIAL;
      return true;
   }
   if (ndigits < (fixedDigits ? 0 : 1)) {
      ndigits = fixedDigits ? 0 : 1;
   }

   /*
    * Room for the text: below 1e17 a value has at most 17 integer digits,
    * the largest double 309; an exponent has at most 3 digits; the slack
    * holds a decimal point of several bytes and the terminator.
    */
   double a = std::fabs(value);
   size_t intDigits = a < 1e17 ? 17 : 309;
   size_t need = (fixedDigits ? intDigits : 8) + 16 + (size_t)ndigits;
   char *buf = out->inlineBuf;
   if (need > sizeof out->inlineBuf) {
      buf = out->heap = (char *)malloc(need);
      if (buf == nullptr) {
         return false;
      }
   }
   std::to_chars_result r =
      std::to_chars(buf, buf + need - 1, a,
                    fixedDigits ? std::chars_format::fixed : std::chars_format::scientific,
                    fixedDigits ? ndigits : ndigits - 1);
   if (r.ec != std::errc()) {
      Str_FreeDoubleDigits(out);
      return false;
   }
   *r.ptr = '\0';   /* the exponent is read up to it */
   int len = (int)(r.ptr - buf);

   /*
    * Keep only the digits, contiguous: what is not a digit before the
    * exponent's 'e' is the point.
    */
   char *w = buf;
   size_t intLen = SIZE_MAX;
   int exp = 0;
   for (const char *r = buf; r < buf + len; r++) {
      if (*r >= '0' && *r <= '9') {
         *w++ = *r;
      } else if (!fixedDigits && *r == 'e') {
         exp = atoi(r + 1);
         break;
      } else if (intLen == SIZE_MAX) {
         intLen = (size_t)(w - buf);
      }
   }
   size_t ndig = (size_t)(w - buf);
   if (intLen == SIZE_MAX) {
      intLen = ndig;
   }

   if (fixedDigits) {
      size_t lead = 0;
      while (lead < ndig && buf[lead] == '0') {
         lead++;
      }
      out->digits = buf + lead;
      out->decpt = (int)intLen - (int)lead;
      ndig -= lead;
   } else {
      out->digits = buf;
      out->decpt = exp + 1;
   }
   while (ndig > 0 && out->digits[ndig - 1] == '0') {
      ndig--;
   }
   if (ndig == 0 && !fixedDigits) {
      out->digits = "0";
      ndig = 1;
      out->decpt = 1;
   }
   out->count = (int)ndig;
   return true;
}

/* ---------------------------------------------------------------------
 * The wide engine's UTF-8 decoding setting (see strInt.h).
 * ------------------------------------------------------------------- */

static std::atomic<bool> strWideUtf8KeepsPartial{true};

bool
StrWideUtf8KeepsPartial(void)
{
   return strWideUtf8KeepsPartial.load(std::memory_order_relaxed);
}

void
StrSetWideUtf8KeepsPartial(bool keep)
{
   strWideUtf8KeepsPartial.store(keep, std::memory_order_relaxed);
}

bool
Str_HexBytes(char *buf, size_t size, const uint8_t *bytes, size_t count)
{
   static const char digits[] = "0123456789ABCDEF";
   if (size == 0) {
      return false;
   }
   size_t fit = size / 3;
   size_t n = count < fit ? count : fit;
   for (size_t i = 0; i < n; i++) {
      buf[3 * i] = digits[bytes[i] >> 4];
      buf[3 * i + 1] = digits[bytes[i] & 0xF];
      buf[3 * i + 2] = ' ';
   }
   /* The NUL takes the place of the last space. */
   buf[n == 0 ? 0 : 3 * n - 1] = '\0';
   return n == count;
}
