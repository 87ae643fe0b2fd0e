/*
 * bsd_vsnprintf.cpp --
 *
 *    The formatted-output engine of the code base and its narrow (UTF-8)
 *    entry point bsd_vsnprintf. The engine is written once over the code
 *    unit type (FormatEngineRun<Ch>); this file also holds the char hooks
 *    (string and character arguments, locale separators) and instantiates
 *    the engine for char16_t, whose hooks live in bsd_vsnwprintf.cpp.
 *
 *    One call runs two passes over the format with the same directive
 *    parser, so that both agree on which argument each conversion takes:
 *      1. FormatFindArguments records the type of every argument position
 *         that a conversion, a width star or a precision star names; then
 *         all arguments are fetched from the va_list in position order by
 *         their real type (64-bit host: long, size_t, ptrdiff_t and
 *         pointers are 64 bits). A position no conversion names is fetched
 *         as an int.
 *      2. The output pass lays out each conversion into the sink
 *         (strInt.h), reading its arguments from that table by position.
 *    A format that names no position at all takes its arguments in order,
 *    which is the order the output pass needs them in; it skips pass 1 and
 *    fetches each argument when its directive comes (same result, one
 *    parse instead of two). In such a format the commonest directives,
 *    a bare "%d", "%u", "%x" or "%X" with at most an "l", "ll" or "z",
 *    are laid out at once without the parser (FormatQuickInteger).
 *    Allocation happens only for more than 7 arguments, for converted
 *    UTF-16 arguments, for long floating-point digit strings and in
 *    allocating mode.
 */
#include "string/str.h"
#include "string/strInt.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cwchar>
#include <type_traits>

namespace {

enum {
   FL_LEFT = 0x01,   /* "-" */
   FL_PLUS = 0x02,   /* "+" */
   FL_SPACE = 0x04,  /* " " */
   FL_ALT = 0x08,    /* "#" */
   FL_ZERO = 0x10,   /* "0" */
   FL_GROUP = 0x20,  /* "'" */
};

enum FormatSize : uint8_t {
   SZ_NONE,     /* also "I32" */
   SZ_HH,
   SZ_H,
   SZ_L,        /* long */
   SZ_LL,       /* "ll", "q", "L", "I64" */
   SZ_SIZE,     /* "I", "z", "Z" */
   SZ_PTRDIFF,  /* "t" */
   SZ_INTMAX,   /* "j" */
};

/* How an argument position is fetched from the va_list. */
enum FormatArgType : uint8_t {
   AT_INT,      /* also positions that no conversion names */
   AT_LONG,
   AT_LLONG,
   AT_SIZE,
   AT_PTRDIFF,
   AT_INTMAX,
   AT_DOUBLE,
   AT_PTR,
};

/* Highest argument position a format may name ("%4096$d"). */
constexpr int kMaxArgPosition = 4096;

union FormatArg {
   int64_t i;
   double d;
   const void *p;
};

struct FormatDirective {
   int flags;
   int width;
   int widthArg;   /* > 0: width comes from this argument position */
   int prec;       /* -1: none */
   int precArg;    /* > 0: precision comes from this argument position */
   FormatSize size;
   unsigned conv;
   int argPos;     /* 0: the conversion takes no argument */
};

enum FormatParseResult { PARSE_OK, PARSE_END, PARSE_ERROR };

template <class Ch>
unsigned
FormatUnit(Ch c)
{
   return (unsigned)(std::make_unsigned_t<Ch>)c;
}

template <class Ch>
bool
FormatIsDigit(Ch c)
{
   return c >= '0' && c <= '9';
}

/* The next '%' or the terminator at or after p. */
template <class Ch>
const Ch *
FormatFindPercent(const Ch *p)
{
   if constexpr (std::is_same_v<Ch, char>) {
      /* The text between directives is mostly a few characters: look there inline first. */
      for (int i = 0; i < 8; i++, p++) {
         if (*p == '%' || *p == 0) {
            return p;
         }
      }
      return strchrnul(p, '%');
   } else {
      while (*p != 0 && *p != '%') {
         p++;
      }
      return p;
   }
}

/* Reads a decimal number at p; false when it does not fit an int. */
template <class Ch>
bool
FormatReadNumber(const Ch *&p, int *value)
{
   int64_t v = 0;
   while (FormatIsDigit(*p)) {
      v = v * 10 + (*p - '0');
      if (v > INT_MAX) {
         return false;
      }
      p++;
   }
   *value = (int)v;
   return true;
}

/* An argument position "n$" at p: 1 read (p advanced), 0 none, -1 bad. */
template <class Ch>
int
FormatReadPosition(const Ch *&p, int *pos)
{
   const Ch *q = p;
   int n;

   if (*q < '1' || *q > '9') {
      return 0;
   }
   if (!FormatReadNumber(q, &n)) {
      return -1;
   }
   if (*q != '$') {
      return 0;
   }
   if (n > kMaxArgPosition) {
      return -1;
   }
   p = q + 1;
   *pos = n;
   return 1;
}

/* A width or precision star ("*" or "*n$") at p, which points past '*'. */
template <class Ch>
bool
FormatReadStar(const Ch *&p, int &nextArg, int *argPos)
{
   int pos;
   int r = FormatReadPosition(p, &pos);
   if (r < 0) {
      return false;
   }
   *argPos = r ? pos : nextArg++;
   return true;
}

/*
 * A width or a precision at p: a star (its argument position goes to
 * *argPos) or a number, maybe none at all (*value, 0 then).
 */
template <class Ch>
bool
FormatReadAmount(const Ch *&p, int &nextArg, int *argPos, int *value)
{
   if (*p == '*') {
      p++;
      return FormatReadStar(p, nextArg, argPos);
   }
   return FormatReadNumber(p, value);
}

template <class Ch>
bool
FormatTakesArgument(Ch c)
{
   switch (c) {
   case 'd': case 'i': case 'D': case 'o': case 'O': case 'u': case 'U':
   case 'x': case 'X': case 'e': case 'E': case 'f': case 'F': case 'g':
   case 'G': case 'a': case 'A': case 'c': case 'C': case 's': case 'S':
   case 'p': case 'n':
      return true;
   default:
      return false;
   }
}

/*
 * The end of a directive: its size modifier and conversion character; p
 * points at the size or the conversion and is left past the conversion.
 */
template <class Ch>
FormatParseResult
FormatParseConversion(const Ch *&p, int &nextArg, FormatDirective *d)
{
   switch (*p) {
   case 'h':
      p++;
      if (*p == 'h') {
         p++;
         d->size = SZ_HH;
      } else {
         d->size = SZ_H;
      }
      break;
   case 'l':
      p++;
      if (*p == 'l') {
         p++;
         d->size = SZ_LL;
      } else {
         d->size = SZ_L;
      }
      break;
   case 'q':
   case 'L':
      p++;
      d->size = SZ_LL;
      break;
   case 'I':
      p++;
      if (p[0] == '6' && p[1] == '4') {
         p += 2;
         d->size = SZ_LL;
      } else if (p[0] == '3' && p[1] == '2') {
         p += 2;
         d->size = SZ_NONE;
      } else {
         d->size = SZ_SIZE;
      }
      break;
   case 'z':
   case 'Z':
      p++;
      d->size = SZ_SIZE;
      break;
   case 't':
      p++;
      d->size = SZ_PTRDIFF;
      break;
   case 'j':
      p++;
      d->size = SZ_INTMAX;
      break;
   default:
      break;
   }

   if (*p == 0) {
      return PARSE_END;
   }
   d->conv = FormatUnit(*p);
   p++;
   if (d->conv == 'D' || d->conv == 'O' || d->conv == 'U') {
      d->size = SZ_L;
   }
   if (FormatTakesArgument((Ch)d->conv)) {
      d->argPos = nextArg++;
   }
   if (d->argPos > kMaxArgPosition || d->widthArg > kMaxArgPosition ||
       d->precArg > kMaxArgPosition) {
      return PARSE_ERROR;
   }
   return PARSE_OK;
}

/*
 * Parses one directive; p points past its '%' and is left past the
 * conversion character. nextArg is the position the next argument without
 * an explicit one takes ("%n$" sets it to n).
 */
template <class Ch>
FormatParseResult
FormatParseDirective(const Ch *&p, int &nextArg, FormatDirective *d)
{
   int pos;
   int r;

   *d = FormatDirective{};
   d->prec = -1;

   /*
    * Positions, flags, widths and precisions all start below 'A'; most
    * directives are a size and a conversion letter at once ("%d", "%lu").
    */
   if (FormatUnit(*p) >= 'A') {
      return FormatParseConversion(p, nextArg, d);
   }

   r = FormatReadPosition(p, &pos);
   if (r < 0) {
      return PARSE_ERROR;
   }
   if (r > 0) {
      nextArg = pos;
   }

   for (;; p++) {
      switch (*p) {
      case '-': d->flags |= FL_LEFT; continue;
      case '+': d->flags |= FL_PLUS; continue;
      case ' ': d->flags |= FL_SPACE; continue;
      case '#': d->flags |= FL_ALT; continue;
      case '0': d->flags |= FL_ZERO; continue;
      case '\'': d->flags |= FL_GROUP; continue;
      default: break;
      }
      break;
   }

   if (!FormatReadAmount(p, nextArg, &d->widthArg, &d->width)) {
      return PARSE_ERROR;
   }
   if (*p == '.') {
      p++;
      if (!FormatReadAmount(p, nextArg, &d->precArg, &d->prec)) {
         return PARSE_ERROR;
      }
   }

   return FormatParseConversion(p, nextArg, d);
}

FormatArgType
FormatArgTypeOf(const FormatDirective &d)
{
   switch (d.conv) {
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return AT_DOUBLE;
   case 'c': case 'C':
      return AT_INT;
   case 's': case 'S': case 'p': case 'n':
      return AT_PTR;
   default:
      break;
   }
   switch (d.size) {
   case SZ_L: return AT_LONG;
   case SZ_LL: return AT_LLONG;
   case SZ_SIZE: return AT_SIZE;
   case SZ_PTRDIFF: return AT_PTRDIFF;
   case SZ_INTMAX: return AT_INTMAX;
   default: return AT_INT;
   }
}

/*
 * The argument table: the type of every position (8 inline entries, then
 * a heap list grown to the larger of twice its size and the position + 1)
 * and the fetched values (inline for at most 7 arguments, else a heap
 * array of count + 1 slots). Slot 0 is unused: positions start at 1.
 */
struct FormatArgTable {
   uint8_t typesInline[8] = {};
   uint8_t *types = typesInline;
   size_t typesCap = 8;
   int count = 0;
   FormatArg slotsInline[8];   /* written before read: 1..count by the fetch */
   FormatArg *slots = slotsInline;

   FormatArgTable() = default;
   FormatArgTable(const FormatArgTable &) = delete;
   FormatArgTable &operator=(const FormatArgTable &) = delete;
   ~FormatArgTable()
   {
      if (types != typesInline) {
         free(types);
      }
      if (slots != slotsInline) {
         free(slots);
      }
   }

   bool SetType(int pos, FormatArgType type)
   {
      if ((size_t)pos >= typesCap) {
         size_t newCap = 2 * typesCap > (size_t)pos + 1 ? 2 * typesCap : (size_t)pos + 1;
         uint8_t *p = (uint8_t *)calloc(newCap, 1);
         if (p == nullptr) {
            return false;
         }
         memcpy(p, types, typesCap);
         if (types != typesInline) {
            free(types);
         }
         types = p;
         typesCap = newCap;
      }
      types[pos] = type;
      if (pos > count) {
         count = pos;
      }
      return true;
   }
};

/* Pass 1: the type of every argument position; false on a bad format. */
template <class Ch>
bool
FormatFindArguments(const Ch *fmt, FormatArgTable *args)
{
   const Ch *p = fmt;
   int nextArg = 1;

   for (;;) {
      p = FormatFindPercent(p);
      if (*p == 0) {
         return true;
      }
      p++;
      FormatDirective d;
      FormatParseResult r = FormatParseDirective(p, nextArg, &d);
      if (r == PARSE_END) {
         return true;
      }
      if (r == PARSE_ERROR) {
         return false;
      }
      if ((d.widthArg > 0 && !args->SetType(d.widthArg, AT_INT)) ||
          (d.precArg > 0 && !args->SetType(d.precArg, AT_INT)) ||
          (d.argPos > 0 && !args->SetType(d.argPos, FormatArgTypeOf(d)))) {
         return false;
      }
   }
}

/* Fetches the next argument of the va_list by its real type. */
void
FormatFetchOne(va_list *ap, FormatArgType type, FormatArg *a)
{
   switch (type) {
   case AT_INT: a->i = va_arg(*ap, int); break;
   case AT_LONG: a->i = va_arg(*ap, long); break;
   case AT_LLONG: a->i = va_arg(*ap, long long); break;
   case AT_SIZE: a->i = (int64_t)va_arg(*ap, size_t); break;
   case AT_PTRDIFF: a->i = va_arg(*ap, ptrdiff_t); break;
   case AT_INTMAX: a->i = va_arg(*ap, intmax_t); break;
   case AT_DOUBLE: a->d = va_arg(*ap, double); break;
   case AT_PTR: a->p = va_arg(*ap, const void *); break;
   }
}

/* Fetches positions 1..count in order; false when no memory. */
bool
FormatFetchArguments(FormatArgTable *args, va_list *ap)
{
   if (args->count > 7) {
      args->slots = (FormatArg *)calloc((size_t)args->count + 1, sizeof(FormatArg));
      if (args->slots == nullptr) {
         args->slots = args->slotsInline;
         return false;
      }
   }
   for (int pos = 1; pos <= args->count; pos++) {
      FormatFetchOne(ap, (FormatArgType)args->types[pos], &args->slots[pos]);
   }
   return true;
}

int64_t
FormatSignedValue(const FormatArg &a, FormatSize size)
{
   switch (size) {
   case SZ_NONE: return (int)a.i;
   case SZ_HH: return (signed char)a.i;
   case SZ_H: return (short)a.i;
   case SZ_L: return (long)a.i;
   default: return a.i;
   }
}

uint64_t
FormatUnsignedValue(const FormatArg &a, FormatSize size)
{
   switch (size) {
   case SZ_NONE: return (unsigned)a.i;
   case SZ_HH: return (unsigned char)a.i;
   case SZ_H: return (unsigned short)a.i;
   case SZ_L: return (unsigned long)a.i;
   default: return (uint64_t)a.i;
   }
}

/*
 * The magnitude of the argument of d i D and whether it is below zero;
 * a size_t ("%zd") is taken unsigned.
 */
uint64_t
FormatSignedMagnitude(const FormatArg &a, FormatSize size, bool *negative)
{
   if (size == SZ_SIZE) {
      *negative = false;
      return (uint64_t)a.i;
   }
   int64_t s = FormatSignedValue(a, size);
   *negative = s < 0;
   return s < 0 ? 0 - (uint64_t)s : (uint64_t)s;
}

/* The number of digits of v in base 8, 10 or 16 (1 for 0). */
unsigned
FormatDigitCount(uint64_t v, unsigned base)
{
   unsigned bits = 64 - (unsigned)__builtin_clzll(v | 1);
   if (base == 16) {
      return (bits + 3) / 4;
   }
   if (base == 8) {
      return (bits + 2) / 3;
   }
   static const uint64_t powers[20] = {
      1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
      100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
      10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
      100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL,
   };
   /* 1233 / 4096 is just below log10(2): v has t or t + 1 digits. */
   unsigned t = bits * 1233 >> 12;
   return t + 1 - ((v | 1) < powers[t]);
}

/* Writes v backwards ending at end in base 8, 10 or 16; returns the start. */
template <class Ch>
Ch *
FormatUjtoa(uint64_t v, unsigned base, bool upper, Ch *end)
{
   const char *xdigs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
   Ch *cp = end;

   if (base == 10) {
      /*
       * Digits from a table of pairs, four per division of the number
       * (two independent ones within the four), by constant divisors,
       * which the compiler turns into multiplications.
       */
      static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                  "25262728293031323334353637383940414243444546474849"
                                  "50515253545556575859606162636465666768697071727374"
                                  "75767778798081828384858687888990919293949596979899";
      auto put2 = [&cp](unsigned r) {
         cp -= 2;
         cp[0] = (Ch)pairs[2 * r];
         cp[1] = (Ch)pairs[2 * r + 1];
      };
      while (v > UINT32_MAX) {
         unsigned r = (unsigned)(v % 10000);
         v /= 10000;
         put2(r % 100);
         put2(r / 100);
      }
      uint32_t w = (uint32_t)v;
      while (w >= 10000) {
         unsigned r = w % 10000;
         w /= 10000;
         put2(r % 100);
         put2(r / 100);
      }
      if (w >= 100) {
         put2(w % 100);
         w /= 100;
      }
      if (w >= 10) {
         put2(w);
      } else {
         *--cp = (Ch)('0' + w);
      }
      return cp;
   }
   unsigned shift = base == 16 ? 4 : 3;
   do {
      *--cp = (Ch)xdigs[v & (base - 1)];
      v >>= shift;
   } while (v != 0);
   return cp;
}

/*
 * Room for the grouped integer part of any double in "%f" (309 digits)
 * with separators of up to 4 units.
 */
constexpr size_t kGroupMaxDigits = 320;
constexpr size_t kGroupBufUnits = kGroupMaxDigits * 5;

/*
 * Writes the intLen integer digits (digits[0..ndig), then zeros) with the
 * locale's separators backwards ending at end; returns the start. After
 * each group of the current grouping size, when more digits remain, a
 * separator goes in and the next grouping character (if any) becomes
 * current; CHAR_MAX or a non-positive size ends grouping.
 */
template <class Ch>
Ch *
FormatGroupDigits(const FormatLocale<Ch> &loc, const Ch *digits, size_t ndig,
                  size_t intLen, Ch *end)
{
   const char *g = loc.grouping;
   bool grouping = *g > 0 && *g != CHAR_MAX;
   size_t inGroup = 0;
   Ch *cp = end;

   if (intLen > kGroupMaxDigits) {
      abort();   /* no double or integer has that many digits */
   }
   for (size_t i = intLen; i-- > 0;) {
      if (grouping && inGroup == (size_t)*g) {
         cp -= loc.sepLen;
         memcpy(cp, loc.sep, loc.sepLen * sizeof(Ch));
         inGroup = 0;
         if (g[1] != 0) {
            g++;
         }
         grouping = *g > 0 && *g != CHAR_MAX;
      }
      *--cp = i < ndig ? digits[i] : (Ch)'0';
      inGroup++;
   }
   return cp;
}

/*
 * Output pass state of one call. A format without any "n$" position takes
 * its arguments strictly in order, so the table would hold them in the
 * very order the output pass asks for them: such a call skips the
 * argument pass and fetches each argument as its directive comes (the
 * few a directive names live in `recent`).
 */
template <class Ch>
struct FormatContext {
   FormatSink<Ch> sink;
   FormatArgTable args;
   bool sequential = false;
   va_list *ap = nullptr;
   FormatArg recent[4];
   FormatLocale<Ch> loc;
   int localeRead = 0;   /* 1: the point, 2: also the grouping */

   const FormatArg &Arg(int pos) const
   {
      return sequential ? recent[pos & 3] : args.slots[pos];
   }
   void FetchFor(const FormatDirective &d)
   {
      if (!sequential) {
         return;
      }
      if (d.widthArg > 0) {
         FormatFetchOne(ap, AT_INT, &recent[d.widthArg & 3]);
      }
      if (d.precArg > 0) {
         FormatFetchOne(ap, AT_INT, &recent[d.precArg & 3]);
      }
      if (d.argPos > 0) {
         FormatFetchOne(ap, FormatArgTypeOf(d), &recent[d.argPos & 3]);
      }
   }

   /* The locale's point, and its grouping only when asked for. */
   const FormatLocale<Ch> &Locale(bool grouping)
   {
      int want = grouping ? 2 : 1;
      if (localeRead < want) {
         FormatGetLocale(&loc, grouping);
         localeRead = want;
      }
      return loc;
   }
   bool Grouping(int flags)
   {
      if (!(flags & FL_GROUP)) {
         return false;
      }
      const FormatLocale<Ch> &l = Locale(true);
      return l.sepLen > 0 && l.grouping[0] > 0 && l.grouping[0] != CHAR_MAX;
   }
};

/*
 * The standard layout around a conversion of realsz units whose first
 * prefixLen units are its sign or "0x": spaces on the left unless "-" or
 * "0", the prefix, zeros up to the width with "0"; FormatLayoutEnd adds
 * the spaces on the right for "-".
 */
template <class Ch>
void
FormatLayoutBegin(FormatSink<Ch> &sink, int flags, size_t width, size_t realsz,
                  const Ch *prefix, size_t prefixLen)
{
   size_t pad = width > realsz ? width - realsz : 0;
   if (!(flags & (FL_LEFT | FL_ZERO))) {
      sink.Fill(' ', pad);
   }
   sink.Add(prefix, prefixLen);
   if ((flags & (FL_LEFT | FL_ZERO)) == FL_ZERO) {
      sink.Fill('0', pad);
   }
}

template <class Ch>
void
FormatLayoutEnd(FormatSink<Ch> &sink, int flags, size_t width, size_t realsz)
{
   if ((flags & FL_LEFT) && width > realsz) {
      sink.Fill(' ', width - realsz);
   }
}

/* A text conversion (strings, characters, "%%", inf and nan). */
template <class Ch>
void
FormatPlainText(FormatSink<Ch> &sink, int flags, size_t width, const Ch *text,
                size_t len, const Ch *prefix = nullptr, size_t prefixLen = 0)
{
   size_t realsz = prefixLen + len;
   FormatLayoutBegin(sink, flags, width, realsz, prefix, prefixLen);
   sink.Add(text, len);
   FormatLayoutEnd(sink, flags, width, realsz);
}

/*
 * An integer conversion without flags, width or precision: the sign (0:
 * none) and the digits of v, written in place when they fit. Inlined
 * into its callers, where the base is mostly a constant.
 */
template <class Ch>
[[gnu::always_inline]] inline void
FormatPlainInteger(FormatSink<Ch> &sink, uint64_t v, unsigned base, bool upper, Ch sign)
{
   size_t size = FormatDigitCount(v, base) + (sign != 0 ? 1 : 0);
   Ch *at = sink.Append(size);
   Ch buf[24];
   Ch *cp = FormatUjtoa(v, base, upper, (at != nullptr ? at : buf) + size);
   if (sign != 0) {
      cp[-1] = sign;
   }
   if (at == nullptr) {
      sink.Add(buf, size);
   }
}

/*
 * The commonest directives of a format that takes its arguments in order:
 * "%d", "%u", "%x" and "%X", with no size or with "l", "ll" or "z", laid
 * out without the directive parser. p points past the '%'; true when the
 * directive was one of those (p is then past it and its argument
 * fetched), false with nothing read or written.
 */
template <class Ch>
bool
FormatQuickInteger(FormatContext<Ch> &c, const Ch *&p, int &nextArg)
{
   const Ch *q = p;
   FormatSize size = SZ_NONE;
   FormatArgType type = AT_INT;

   if (*q == 'l') {
      q++;
      size = SZ_L;
      type = AT_LONG;
      if (*q == 'l') {
         q++;
         size = SZ_LL;
         type = AT_LLONG;
      }
   } else if (*q == 'z') {
      q++;
      size = SZ_SIZE;
      type = AT_SIZE;
   }
   unsigned conv = FormatUnit(*q);
   if ((conv != 'd' && conv != 'u' && conv != 'x' && conv != 'X') ||
       nextArg > kMaxArgPosition) {   /* the parser refuses that many */
      return false;
   }
   p = q + 1;
   nextArg++;

   FormatArg a;
   FormatFetchOne(c.ap, type, &a);
   if (conv == 'd') {
      bool negative;
      uint64_t v = FormatSignedMagnitude(a, size, &negative);
      FormatPlainInteger(c.sink, v, 10, false, (Ch)(negative ? '-' : 0));
   } else {
      FormatPlainInteger(c.sink, FormatUnsignedValue(a, size), conv == 'u' ? 10 : 16,
                         conv == 'X', (Ch)0);
   }
   return true;
}

/* d i o u x X D O U p. */
template <class Ch>
void
FormatInteger(FormatContext<Ch> &c, const FormatDirective &d, int flags, size_t width,
              int prec)
{
   const FormatArg &a = c.Arg(d.argPos);
   unsigned base = 10;
   bool upper = false;
   uint64_t v;
   Ch sign = 0;
   Ch prefix[2];
   size_t prefixLen = 0;

   switch (d.conv) {
   case 'd': case 'i': case 'D': {
      bool negative;
      v = FormatSignedMagnitude(a, d.size, &negative);
      sign = negative ? '-' : (flags & FL_PLUS) ? '+' : (flags & FL_SPACE) ? ' ' : 0;
      break;
   }
   case 'o': case 'O':
      base = 8;
      v = FormatUnsignedValue(a, d.size);
      break;
   case 'u': case 'U':
      v = FormatUnsignedValue(a, d.size);
      break;
   case 'p':
      /* Upper case in the narrow engine, lower case in the wide one. */
      upper = std::is_same_v<Ch, char>;
      base = 16;
      v = (uint64_t)(uintptr_t)a.p;
      flags &= ~FL_ALT;
      break;
   default:   /* x X */
      upper = d.conv == 'X';
      base = 16;
      v = FormatUnsignedValue(a, d.size);
      break;
   }

   if (flags == 0 && width == 0 && prec < 0) {
      FormatPlainInteger(c.sink, v, base, upper, sign);
      return;
   }
   Ch digitBuf[100];
   Ch *end = digitBuf + 100;
   Ch *cp = end;
   if (prec >= 0) {
      flags &= ~FL_ZERO;
   }
   if (v != 0 || prec != 0) {
      cp = FormatUjtoa(v, base, upper, end);
   }
   if (base == 8 && (flags & FL_ALT) && (cp == end || *cp != '0')) {
      *--cp = '0';
   }

   Ch groupBuf[kGroupBufUnits];
   size_t size = (size_t)(end - cp);
   if (base == 10 && size > 0 && c.Grouping(flags)) {
      Ch *gend = groupBuf + kGroupBufUnits;
      cp = FormatGroupDigits(c.loc, cp, size, size, gend);
      size = (size_t)(gend - cp);
   }

   if (sign != 0) {
      prefix[prefixLen++] = sign;
   } else if (base == 16 && (flags & FL_ALT) && v != 0) {
      prefix[prefixLen++] = '0';
      prefix[prefixLen++] = upper ? 'X' : 'x';
   }
   size_t dprec = prec > 0 ? (size_t)prec : 0;
   size_t zeros = dprec > size ? dprec - size : 0;
   size_t realsz = prefixLen + zeros + size;

   FormatLayoutBegin(c.sink, flags, width, realsz, prefix, prefixLen);
   c.sink.Fill('0', zeros);
   c.sink.Add(cp, size);
   FormatLayoutEnd(c.sink, flags, width, realsz);
}

/* The digits of a double in the engine's units (widened for char16_t). */
template <class Ch>
struct FormatDigitsView {
   const Ch *units = nullptr;
   Ch inlineUnits[64];
   Ch *heap = nullptr;

   FormatDigitsView() = default;
   FormatDigitsView(const FormatDigitsView &) = delete;
   FormatDigitsView &operator=(const FormatDigitsView &) = delete;
   ~FormatDigitsView() { free(heap); }

   bool Init(const char *digits, size_t count)
   {
      if constexpr (std::is_same_v<Ch, char>) {
         units = digits;
      } else {
         Ch *p = inlineUnits;
         if (count > sizeof inlineUnits / sizeof(Ch)) {
            p = heap = (Ch *)malloc(count * sizeof(Ch));
            if (p == nullptr) {
               return false;
            }
         }
         for (size_t i = 0; i < count; i++) {
            p[i] = (Ch)(unsigned char)digits[i];
         }
         units = p;
      }
      return true;
   }
};

template <class Ch>
void
FormatAscii(const char *text, Ch *out, size_t *len)
{
   size_t n = 0;
   while (text[n] != 0) {
      out[n] = (Ch)text[n];
      n++;
   }
   *len = n;
}

/* An exponent x as the engine writes it: "e" or "E", its sign, at least 3 digits. */
template <class Ch>
size_t
FormatExponent(int x, bool upper, Ch *out)
{
   size_t len = 0;
   unsigned ax = x < 0 ? (unsigned)-(int64_t)x : (unsigned)x;
   out[len++] = upper ? 'E' : 'e';
   out[len++] = x < 0 ? '-' : '+';
   Ch xdigits[12];
   Ch *xend = xdigits + 12;
   Ch *xp = FormatUjtoa(ax, 10, false, xend);
   for (size_t n = (size_t)(xend - xp); n < 3; n++) {
      out[len++] = '0';
   }
   while (xp < xend) {
      out[len++] = *xp++;
   }
   return len;
}

/* The precision up to which the narrow engine lays out std::to_chars's text itself. */
constexpr int kFloatTextMaxPrec = 64;

/*
 * A finite e E f F g G conversion of the narrow engine laid out from the
 * text of std::to_chars, which is printf's in the C locale except for its
 * exponent of at least two digits and its point; false, with nothing
 * written, when the conversion takes the digit path of FormatFloat
 * (grouping, "#" with g G, a precision above kFloatTextMaxPrec, inf and
 * nan). prec is the conversion's own (g G: at least 1).
 */
template <class Ch>
bool
FormatFloatText(FormatContext<Ch> &c, unsigned lc, bool upper, int flags, size_t width,
                int prec, double value)
{
   if constexpr (!std::is_same_v<Ch, char>) {
      return false;
   } else {
      if (prec > kFloatTextMaxPrec || (flags & FL_GROUP) || (lc == 'g' && (flags & FL_ALT)) ||
          !std::isfinite(value)) {
         return false;
      }
      /* The 309 integer digits of the largest double, the point, the precision. */
      char text[320 + kFloatTextMaxPrec];
      std::to_chars_result r =
         std::to_chars(text, text + sizeof text, std::fabs(value),
                       lc == 'f'   ? std::chars_format::fixed
                       : lc == 'e' ? std::chars_format::scientific
                                   : std::chars_format::general,
                       prec);
      if (r.ec != std::errc()) {
         return false;
      }
      /* The text is short but for huge values in f: a scan beats a call. */
      const char *end = r.ptr;
      const char *dot = nullptr;
      const char *body = end;   /* where the exponent starts */
      for (const char *p = text; p < end; p++) {
         if (*p == '.') {
            dot = p;
         } else if (*p == 'e') {
            body = p;
            break;
         }
      }
      const char *intEnd = dot != nullptr ? dot : body;
      const char *frac = dot != nullptr ? dot + 1 : body;

      char expBuf[16];
      size_t expLen = 0;
      if (body < end) {
         int x = 0;
         for (const char *p = body + 2; p < end; p++) {
            x = x * 10 + (*p - '0');
         }
         expLen = FormatExponent(body[1] == '-' ? -x : x, upper, expBuf);
      }
      char sign[1];
      size_t signLen = 0;
      if (std::signbit(value)) {
         sign[signLen++] = '-';
      } else if (flags & FL_PLUS) {
         sign[signLen++] = '+';
      } else if (flags & FL_SPACE) {
         sign[signLen++] = ' ';
      }
      const FormatLocale<Ch> &loc = c.Locale(false);
      size_t pointLen = dot != nullptr || (flags & FL_ALT) ? loc.pointLen : 0;
      size_t intLen = (size_t)(intEnd - text);
      size_t fracLen = (size_t)(body - frac);
      size_t realsz = signLen + intLen + pointLen + fracLen + expLen;

      FormatSink<Ch> &sink = c.sink;
      FormatLayoutBegin(sink, flags, width, realsz, sign, signLen);
      sink.Add(text, intLen);
      sink.Add(loc.point, pointLen);
      sink.Add(frac, fracLen);
      sink.Add(expBuf, expLen);
      FormatLayoutEnd(sink, flags, width, realsz);
      return true;
   }
}

/* e E f F g G. */
template <class Ch>
void
FormatFloat(FormatContext<Ch> &c, const FormatDirective &d, int flags, size_t width,
            int prec)
{
   FormatSink<Ch> &sink = c.sink;
   double value = c.Arg(d.argPos).d;
   bool upper = d.conv == 'E' || d.conv == 'F' || d.conv == 'G';
   unsigned lc = d.conv | 0x20;
   StrDoubleDigits dd;
   Ch sign[1];
   size_t signLen = 0;

   if (prec < 0) {
      prec = 6;
   }
   if (lc == 'g' && prec == 0) {
      prec = 1;
   }
   if (prec >= INT_MAX - 1) {   /* could never fit in an int result */
      sink.error = true;
      return;
   }
   if (FormatFloatText(c, lc, upper, flags, width, prec, value)) {
      return;
   }
   if (!Str_FormatDouble(value, lc == 'f', lc == 'e' ? prec + 1 : prec, &dd)) {
      sink.error = true;
      return;
   }
   bool isNan = dd.decpt == STR_DOUBLE_SPECIAL && dd.digits[0] == 'N';
   if (dd.negative && !isNan) {
      sign[signLen++] = '-';
   } else if (!isNan && (flags & FL_PLUS)) {
      sign[signLen++] = '+';
   } else if (!isNan && (flags & FL_SPACE)) {
      sign[signLen++] = ' ';
   }

   if (dd.decpt == STR_DOUBLE_SPECIAL) {
      Ch text[4];
      size_t len;
      FormatAscii(isNan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), text, &len);
      FormatPlainText(sink, flags & ~FL_ZERO, width, text, len, sign, signLen);
      Str_FreeDoubleDigits(&dd);
      return;
   }

   FormatDigitsView<Ch> view;
   if (!view.Init(dd.digits, (size_t)dd.count)) {
      Str_FreeDoubleDigits(&dd);
      sink.error = true;
      return;
   }
   const Ch *digits = view.units;
   size_t count = (size_t)dd.count;
   int decpt = dd.decpt;
   bool fStyle;
   size_t fracDigits;   /* digits after the point */

   if (lc == 'f') {
      if (count == 0 && decpt < -prec) {
         decpt = -prec;
      }
      fStyle = true;
      fracDigits = (size_t)prec;
   } else if (lc == 'g' && decpt >= -3 && prec >= decpt) {
      fStyle = true;
      if (flags & FL_ALT) {
         fracDigits = (size_t)(prec - decpt);
      } else {
         fracDigits = (int64_t)count > decpt ? (size_t)((int64_t)count - decpt) : 0;
      }
   } else {
      fStyle = false;
      if (lc == 'e') {
         fracDigits = (size_t)prec;
      } else {
         fracDigits = (flags & FL_ALT) ? (size_t)prec - 1 : count - 1;
      }
   }

   const FormatLocale<Ch> &loc = c.Locale(false);
   bool point = fracDigits > 0 || (flags & FL_ALT);
   size_t pointLen = point ? loc.pointLen : 0;
   Ch groupBuf[kGroupBufUnits];
   Ch expBuf[16];

   if (fStyle) {
      size_t intLen = decpt > 0 ? (size_t)decpt : 1;
      size_t fromDigits = decpt > 0 ? (count < intLen ? count : intLen) : 0;
      const Ch *grouped = nullptr;
      size_t groupedLen = intLen;
      if (decpt > 0 && c.Grouping(flags)) {
         Ch *gend = groupBuf + kGroupBufUnits;
         grouped = FormatGroupDigits(loc, digits, fromDigits, intLen, gend);
         groupedLen = (size_t)(gend - grouped);
      }
      size_t lead = 0;
      if (decpt < 0) {
         lead = (size_t)-(int64_t)decpt < fracDigits ? (size_t)-(int64_t)decpt : fracDigits;
      }
      size_t after = count > fromDigits ? count - fromDigits : 0;
      size_t take = after < fracDigits - lead ? after : fracDigits - lead;
      size_t realsz = signLen + groupedLen + pointLen + fracDigits;

      FormatLayoutBegin(sink, flags, width, realsz, sign, signLen);
      if (grouped != nullptr) {
         sink.Add(grouped, groupedLen);
      } else if (decpt > 0) {
         sink.Add(digits, fromDigits);
         sink.Fill('0', intLen - fromDigits);
      } else {
         sink.Fill('0', 1);
      }
      sink.Add(loc.point, pointLen);
      sink.Fill('0', lead);
      sink.Add(digits + fromDigits, take);
      sink.Fill('0', fracDigits - lead - take);
      FormatLayoutEnd(sink, flags, width, realsz);
   } else {
      size_t expLen = FormatExponent(decpt - 1, upper, expBuf);
      size_t take = count - 1 < fracDigits ? count - 1 : fracDigits;
      size_t realsz = signLen + 1 + pointLen + fracDigits + expLen;

      FormatLayoutBegin(sink, flags, width, realsz, sign, signLen);
      sink.Add(digits, 1);
      sink.Add(loc.point, pointLen);
      sink.Add(digits + 1, take);
      sink.Fill('0', fracDigits - take);
      sink.Add(expBuf, expLen);
      FormatLayoutEnd(sink, flags, width, realsz);
   }
   Str_FreeDoubleDigits(&dd);
}

/* "%n": the units produced so far, stored by the size modifier's type. */
template <class Ch>
void
FormatStoreCount(FormatContext<Ch> &c, const FormatDirective &d)
{
   void *target = const_cast<void *>(c.Arg(d.argPos).p);
   size_t n = c.sink.Produced();

   if (target == nullptr) {
      return;
   }
   switch (d.size) {
   case SZ_HH: *(signed char *)target = (signed char)n; break;
   case SZ_H: *(short *)target = (short)n; break;
   case SZ_NONE: *(int *)target = (int)n; break;
   case SZ_L: *(long *)target = (long)n; break;
   case SZ_LL: *(long long *)target = (long long)n; break;
   case SZ_SIZE: *(size_t *)target = n; break;
   case SZ_PTRDIFF: *(ptrdiff_t *)target = (ptrdiff_t)n; break;
   case SZ_INTMAX: *(intmax_t *)target = (intmax_t)n; break;
   }
}

/* One directive of the output pass. */
template <class Ch>
void
FormatConversion(FormatContext<Ch> &c, const FormatDirective &d)
{
   int flags = d.flags;
   int64_t width = d.width;
   int prec = d.prec;

   c.FetchFor(d);

   if (d.widthArg > 0) {
      width = (int)c.Arg(d.widthArg).i;
      if (width < 0) {
         flags |= FL_LEFT;
         width = -width;
      }
   }
   if (d.precArg > 0) {
      prec = (int)c.Arg(d.precArg).i;
      if (prec < 0) {
         prec = -1;
      }
   }

   switch (d.conv) {
   case 'd': case 'i': case 'D': case 'o': case 'O': case 'u': case 'U':
   case 'x': case 'X': case 'p':
      FormatInteger(c, d, flags, (size_t)width, prec);
      return;
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      FormatFloat(c, d, flags, (size_t)width, prec);
      return;
   case 'n':
      FormatStoreCount(c, d);
      return;
   case 'c': case 'C':
   case 's': case 'S': {
      FormatText<Ch> text;
      bool wideArg = d.conv == 'C' || d.conv == 'S' || d.size == SZ_L;
      bool ok = (d.conv == 'c' || d.conv == 'C')
                   ? FormatCharArg((int)c.Arg(d.argPos).i, wideArg, &text)
                   : FormatStringArg(c.Arg(d.argPos).p, wideArg, prec, &text);
      if (!ok) {
         c.sink.error = true;
         return;
      }
      FormatPlainText(c.sink, flags, (size_t)width, text.text, text.len);
      if (text.owned != nullptr) {
         free(text.owned);
      }
      return;
   }
   default: {
      /*
       * Any other character prints itself. "a" and "A" also consume the
       * double the argument pass counted for them, so that the arguments
       * of later conversions stay where their callers put them.
       */
      Ch unit = (Ch)d.conv;
      FormatPlainText(c.sink, flags, (size_t)width, &unit, 1);
      return;
   }
   }
}

/* Whether the format may name argument positions ("%2$s", "*3$"). */
template <class Ch>
bool
FormatHasPositions(const Ch *fmt)
{
   if constexpr (std::is_same_v<Ch, char>) {
      return strchr(fmt, '$') != nullptr;
   } else {
      for (; *fmt != 0; fmt++) {
         if (*fmt == '$') {
            return true;
         }
      }
      return false;
   }
}

/* A copy of the caller's argument list that can be passed by pointer. */
struct FormatVaList {
   va_list ap;
   explicit FormatVaList(va_list from) { va_copy(ap, from); }
   ~FormatVaList() { va_end(ap); }
   FormatVaList(const FormatVaList &) = delete;
   FormatVaList &operator=(const FormatVaList &) = delete;
};

}  // namespace

template <class Ch>
int
FormatEngineRun(Ch **outbuf, size_t bufSize, const Ch *fmt, va_list ap)
{
   FormatContext<Ch> c;
   FormatSink<Ch> &sink = c.sink;
   FormatVaList args(ap);

   if (*outbuf == nullptr) {
      size_t len = 0;
      while (fmt[len] != 0) {
         len++;
      }
      sink.allocating = true;
      sink.capacity = len == 0 ? 1 : (len + 64) & ~(size_t)63;
      sink.buf = (Ch *)malloc(sink.capacity * sizeof(Ch));
      if (sink.buf == nullptr) {
         return -1;
      }
   } else {
      sink.buf = *outbuf;
      sink.capacity = bufSize;
   }

   /* A failure here still leaves a fixed buffer terminated (below). */
   c.ap = &args.ap;
   c.sequential = !FormatHasPositions(fmt);
   if (!c.sequential &&
       (!FormatFindArguments(fmt, &c.args) || !FormatFetchArguments(&c.args, c.ap))) {
      sink.error = true;
   }

   const Ch *p = fmt;
   int nextArg = 1;
   while (!sink.error) {
      const Ch *lit = p;
      p = FormatFindPercent(p);
      sink.Add(lit, (size_t)(p - lit));
      if (*p == 0) {
         break;
      }
      p++;
      if (c.sequential && FormatQuickInteger(c, p, nextArg)) {
         continue;
      }
      FormatDirective d;
      FormatParseResult r = FormatParseDirective(p, nextArg, &d);
      if (r == PARSE_ERROR) {
         sink.error = true;   /* only a sequential format gets here */
      }
      if (r != PARSE_OK) {
         break;   /* a format ending inside a directive ends the output */
      }
      FormatConversion(c, d);
   }

   if (!sink.allocating) {
      /* Terminated even on error, after what was written. */
      if (sink.capacity > 0) {
         size_t at = sink.length < sink.capacity - 1 ? sink.length : sink.capacity - 1;
         sink.buf[at] = 0;
      }
      return sink.error ? -1 : (int)sink.length;
   }
   if (sink.error) {
      free(sink.buf);
      return -1;
   }
   sink.buf[sink.length] = 0;
   *outbuf = sink.buf;
   return (int)sink.length;
}

template int FormatEngineRun<char>(char **, size_t, const char *, va_list);
template int FormatEngineRun<char16_t>(char16_t **, size_t, const char16_t *, va_list);

/* ---------------------------------------------------------------------
 * Narrow hooks.
 * ------------------------------------------------------------------- */

/*
 * Encodes the UTF-16 string s as UTF-8 into out (NULL: only measure),
 * writing only whole characters that fit in limit bytes; returns the byte
 * count. A surrogate pair is one 4-byte character; an unpaired surrogate
 * is encoded by itself (3 bytes), except a high surrogate that is the
 * last unit, which is dropped.
 */
static size_t
FormatUtf16ToUtf8(const char16_t *s, size_t limit, char *out)
{
   size_t n = 0;

   for (size_t i = 0; s[i] != 0;) {
      uint32_t cp = s[i];
      size_t adv = 1;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
         uint32_t next = s[i + 1];
         if (next == 0) {
            break;
         }
         if (next >= 0xDC00 && next <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            adv = 2;
         }
      }
      size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (len > limit - n) {
         break;
      }
      if (out != nullptr) {
         char *o = out + n;
         switch (len) {
         case 1:
            o[0] = (char)cp;
            break;
         case 2:
            o[0] = (char)(0xC0 | (cp >> 6));
            o[1] = (char)(0x80 | (cp & 0x3F));
            break;
         case 3:
            o[0] = (char)(0xE0 | (cp >> 12));
            o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
            o[2] = (char)(0x80 | (cp & 0x3F));
            break;
         default:
            o[0] = (char)(0xF0 | (cp >> 18));
            o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
            o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
            o[3] = (char)(0x80 | (cp & 0x3F));
            break;
         }
      }
      n += len;
      i += adv;
   }
   return n;
}

bool
FormatStringArg(const void *arg, bool wideArg, int prec, FormatText<char> *out)
{
   out->owned = nullptr;
   if (arg == nullptr) {
      out->text = "(null)";
      out->len = prec >= 0 && prec < 6 ? (size_t)prec : 6;
      return true;
   }
   if (!wideArg) {
      const char *s = (const char *)arg;
      if (prec >= 0) {
         /* Never reads past the precision: the text need not end there. */
         out->len = Str_TrimToUtf8Boundary(strnlen(s, (size_t)prec), s);
      } else {
         out->len = strlen(s);
      }
      out->text = s;
      return true;
   }

   const char16_t *s = (const char16_t *)arg;
   size_t limit = prec >= 0 ? (size_t)prec : SIZE_MAX;
   size_t n = FormatUtf16ToUtf8(s, limit, nullptr);
   char *buf = (char *)malloc(n + 4);
   if (buf == nullptr) {
      return false;
   }
   FormatUtf16ToUtf8(s, limit, buf);
   memset(buf + n, 0, 4);
   out->text = buf;
   out->len = n;
   out->owned = buf;
   return true;
}

bool
FormatCharArg(int value, bool wideArg, FormatText<char> *out)
{
   out->owned = nullptr;
   out->text = out->small;
   if (!wideArg) {
      out->small[0] = (char)value;
      out->len = 1;
      return true;
   }
   static_assert(sizeof out->small >= MB_LEN_MAX);
   mbstate_t state{};
   size_t r = wcrtomb(out->small, (wchar_t)(char16_t)value, &state);
   if (r == (size_t)-1) {
      return false;
   }
   out->len = r;
   return true;
}

void
FormatReadLocaleText(FormatLocaleText *text, bool grouping)
{
   /*
    * The items localeconv copies from the current (thread's) locale; its
    * grouping of "\177" or "\377" is "", which the engine's grouping
    * rules already treat as none.
    */
   const char *point = nl_langinfo(RADIXCHAR);
   text->point = point != nullptr ? point : "";
   text->sep = "";
   text->grouping = "";
   if (grouping) {
      const char *sep = nl_langinfo(THOUSEP);
      const char *groups = nl_langinfo(GROUPING);
      text->sep = sep != nullptr ? sep : "";
      text->grouping = groups != nullptr ? groups : "";
   }
}

void
FormatGetLocale(FormatLocale<char> *loc, bool withGrouping)
{
   FormatLocaleText text;
   FormatReadLocaleText(&text, withGrouping);
   const char *sep = text.sep;
   const char *grouping = text.grouping;
   const char *dp = text.point;

   loc->sepLen = 0;
   loc->grouping[0] = 0;
   if (withGrouping) {
      size_t n = strlen(sep);
      if (n > sizeof loc->sep) {
         n = Str_TrimToUtf8Boundary(sizeof loc->sep, sep);
      }
      memcpy(loc->sep, sep, n);
      loc->sepLen = n;

      n = strnlen(grouping, sizeof loc->grouping - 1);
      memcpy(loc->grouping, grouping, n);
      loc->grouping[n] = 0;
   }

   /* The first character of the decimal point string. */
   size_t n = dp[0] == 0 ? 0 : dp[1] == 0 ? 1 : strlen(dp);
   if (n <= 1) {
      loc->point[0] = n == 0 ? '.' : dp[0];
      loc->pointLen = 1;
   } else {
      mbstate_t state{};
      size_t len = mbrlen(dp, n, &state);
      if (len == 0 || len > n || len > sizeof loc->point) {
         len = 1;
      }
      memcpy(loc->point, dp, len);
      loc->pointLen = len;
   }
}

int
bsd_vsnprintf(char **outbuf, size_t bufSize, const char *fmt, va_list ap)
{
   return FormatEngineRun<char>(outbuf, bufSize, fmt, ap);
}
