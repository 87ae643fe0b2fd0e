/*
 * strInt.h --
 *
 *    Declarations shared by the files of the string module only: the
 *    output sink and the character-type hooks of the formatted-output
 *    engine, the floating-point digit generator and the setting of the
 *    wide engine's UTF-8 decoder.
 *
 *    The engine itself (FormatEngineRun) is one template over the code
 *    unit type: bsd_vsnprintf.cpp holds it with the hooks for char,
 *    bsd_vsnwprintf.cpp the hooks for char16_t. A hook answers the
 *    questions on which the two engines differ (how a string or character
 *    argument becomes text, what the locale's separators look like).
 */
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

/* ---------------------------------------------------------------------
 * Output sink.
 *
 * Each piece of output is copied into the buffer as it comes. Fixed mode
 * copies only what fits before the last unit of the buffer (the rest is
 * counted, not written); allocating mode grows its buffer by a whole
 * multiple of the capacity. Once `error` is set nothing more is written
 * and the call ends with -1.
 * ------------------------------------------------------------------- */
template <class Ch>
struct FormatSink {
   bool allocating = false;
   bool error = false;
   Ch *buf = nullptr;
   size_t capacity = 0;   /* in units */
   size_t length = 0;     /* units produced (fixed mode: counted, maybe not written) */

   /* Units produced so far (what %n stores). */
   size_t Produced() const { return length; }

   /* Units fixed mode can still write before the terminator's place. */
   size_t Room() const { return capacity > length + 1 ? capacity - 1 - length : 0; }

   void Add(const Ch *text, size_t len)
   {
      size_t n;
      if (!Reserve(len, &n)) {
         return;
      }
      if (n <= 8) {
         /* Signs, points, exponents, short literals: no call for a few units. */
         for (size_t i = 0; i < n; i++) {
            buf[length + i] = text[i];
         }
      } else {
         memcpy(buf + length, text, n * sizeof(Ch));
      }
      length += len;
   }

   /*
    * Where to write a piece of len units that all fit (allocating mode:
    * always), counted as produced; nullptr, with nothing counted, when
    * fixed mode has less room, len is 0 or there is an error (Add then
    * does what is right).
    */
   Ch *Append(size_t len)
   {
      size_t n;
      if (!Reserve(len, &n) || n < len) {
         return nullptr;
      }
      Ch *at = buf + length;
      length += len;
      return at;
   }

   /* len copies of unit; fixed mode writes what fits and counts the rest. */
   void Fill(Ch unit, size_t len)
   {
      size_t n;
      if (!Reserve(len, &n)) {
         return;
      }
      for (size_t i = 0; i < n; i++) {
         buf[length + i] = unit;
      }
      length += len;
   }

   /*
    * Before a piece of len units: *n, how many of them to write (fixed
    * mode: what fits); false when there is nothing to do (no units, an
    * error before or now).
    */
   bool Reserve(size_t len, size_t *n)
   {
      if (len == 0 || error) {
         return false;
      }
      /* The result is an int: more output than INT_MAX is an error. */
      if (len > (size_t)INT_MAX - length) {
         error = true;
         return false;
      }
      if (!allocating) {
         size_t room = Room();
         *n = len < room ? len : room;
         return true;
      }
      *n = len;
      size_t needed = length + len + 1;
      if (needed <= capacity) {
         return true;
      }
      /* Allocating mode grows by a whole multiple of the capacity. */
      size_t newCap = capacity * ((needed + capacity - 1) / capacity);
      Ch *p = (Ch *)realloc(buf, newCap * sizeof(Ch));
      if (p == nullptr) {
         error = true;
         return false;
      }
      buf = p;
      capacity = newCap;
      return true;
   }
};

/* ---------------------------------------------------------------------
 * Character-type hooks.
 * ------------------------------------------------------------------- */

/*
 * The text of one string or character conversion, after its precision:
 * either in `small` or in a heap block `owned` that the engine frees once
 * the conversion has been flushed. Filled in place (text may point into
 * small), never copied.
 */
template <class Ch>
struct FormatText {
   const Ch *text;
   size_t len;
   void *owned;
   Ch small[16];
};

/* The locale's digit grouping and decimal point, in the engine's units. */
template <class Ch>
struct FormatLocale {
   Ch sep[4];
   size_t sepLen;        /* 0: no grouping */
   Ch point[4];
   size_t pointLen;
   char grouping[16];    /* NUL-terminated copy, possibly shortened */
};

/*
 * "%s" (wideArg false: UTF-8 string) and "%S" / "%ls" (wideArg true:
 * char16_t string); prec < 0 means no precision. False on failure (a
 * conversion that cannot be done, no memory): the call returns -1.
 */
bool FormatStringArg(const void *arg, bool wideArg, int prec, FormatText<char> *out);
bool FormatStringArg(const void *arg, bool wideArg, int prec, FormatText<char16_t> *out);

/* "%c" (wideArg false: a byte) and "%C" / "%lc" (a UTF-16 unit). */
bool FormatCharArg(int value, bool wideArg, FormatText<char> *out);
bool FormatCharArg(int value, bool wideArg, FormatText<char16_t> *out);

/*
 * The current locale's decimal point and, when grouping is asked for, its
 * thousands separator and grouping (else both ""), as localeconv gives
 * them (never NULL), read without filling an lconv.
 */
struct FormatLocaleText {
   const char *sep;
   const char *grouping;
   const char *point;
};
void FormatReadLocaleText(FormatLocaleText *text, bool grouping);

/*
 * Reads the current locale's decimal point and, when grouping is asked
 * for, its separator and grouping (else none: sepLen 0, grouping "").
 */
void FormatGetLocale(FormatLocale<char> *loc, bool grouping);
void FormatGetLocale(FormatLocale<char16_t> *loc, bool grouping);

/* The engine: bsd_vsnprintf and bsd_vsnwprintf are this for their units. */
template <class Ch>
int FormatEngineRun(Ch **outbuf, size_t bufSize, const Ch *fmt, va_list ap);
extern template int FormatEngineRun<char>(char **, size_t, const char *, va_list);
extern template int FormatEngineRun<char16_t>(char16_t **, size_t, const char16_t *,
                                              va_list);

/* ---------------------------------------------------------------------
 * Floating-point digits.
 * ------------------------------------------------------------------- */

/*
 * The decimal digits of one double, as the runtime's _ecvt / _fcvt give
 * them: `digits[0..count)` without trailing zeros, the decimal-point
 * position `decpt` (value = 0.d1d2d3... x 10^decpt), the sign. Zero in
 * significant-digit mode gives "0" with decpt 1. An infinite value gives
 * "Infinity", a NaN "NaN", both with decpt STR_DOUBLE_SPECIAL.
 */
enum { STR_DOUBLE_SPECIAL = 9999 };

struct StrDoubleDigits {
   const char *digits;
   int count;
   int decpt;
   bool negative;
   char *heap;            /* owned storage when inlineBuf was too small */
   char inlineBuf[64];
};

/*
 * fixedDigits false: ndigits (>= 1) significant digits (_ecvt);
 * fixedDigits true: ndigits (>= 0) digits after the decimal point (_fcvt).
 * Rounds correctly in the current rounding mode. False when memory for
 * the digits cannot be had. Str_FreeDoubleDigits releases them.
 */
bool Str_FormatDouble(double value, bool fixedDigits, int ndigits, StrDoubleDigits *out);
void Str_FreeDoubleDigits(StrDoubleDigits *d);

/* ---------------------------------------------------------------------
 * UTF-8 decoding of the wide engine's "%s" arguments.
 *
 * Set (the default): a string that ends in an incomplete or malformed
 * sequence prints what was decoded before it, and an encoded surrogate
 * code point prints as U+FFFD. Clear: such a string makes the whole call
 * return -1. Process-wide; the narrow engine has no decoding that can
 * fail, so it has no such setting.
 * ------------------------------------------------------------------- */
bool StrWideUtf8KeepsPartial(void);
void StrSetWideUtf8KeepsPartial(bool keep);
