/*
 * msgfmt.cpp --
 *
 *    Message formats: the one-pass parser, the argument collector built on
 *    it, and formatting against collected arguments.
 *
 *    Collection runs in two passes over the format's conversions: the
 *    parse records, per position, the kind of argument and the C type in
 *    which the caller passed it; then the values are taken from the
 *    va_list in position order, each by its real type (int, long, size_t,
 *    long long, double, pointer), as this 64-bit build passes them.
 *
 *    Formatting hands each conversion, with its own flags, width,
 *    precision and size but without its position, to the formatted-output
 *    engine together with one value of the C type the conversion expects.
 *    The kind check before that is what makes a format that came from a
 *    message catalogue safe to use: a conversion never reads a value of
 *    another type than the one collected.
 */
#include "misc/msgfmt.h"
#include "misc/panic.h"

#include "err/err.h"
#include "string/str.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

static const char msgFmtMarker[] = "@&!*@*@";

static_assert(sizeof(MsgFmtArg) == 32, "a collected argument is 32 bytes");

/* Size characters of a conversion. */
enum MsgFmtLength {
   MSGFMT_LEN_NONE,
   MSGFMT_LEN_HH,
   MSGFMT_LEN_H,
   MSGFMT_LEN_L,      /* l: long */
   MSGFMT_LEN_T,      /* t: ptrdiff_t */
   MSGFMT_LEN_SIZE,   /* z, Z, lone I: size_t */
   MSGFMT_LEN_LL,     /* ll, q, I64: long long */
   MSGFMT_LEN_CAPL,   /* L: 64-bit integer, or long double (refused) */
   MSGFMT_LEN_J,      /* j: intmax_t */
};

/* One conversion text taken apart. */
struct MsgFmtSpec {
   int precision;     /* -1: none */
   MsgFmtLength length;
   char conv;
   char lengthChar;   /* the last size character, for messages */
};

/* The C type in which a caller passed an argument. */
enum MsgFmtFetch {
   MSGFMT_FETCH_INT,
   MSGFMT_FETCH_LONG,
   MSGFMT_FETCH_PTRDIFF,
   MSGFMT_FETCH_SIZE,
   MSGFMT_FETCH_LLONG,
   MSGFMT_FETCH_INTMAX,
   MSGFMT_FETCH_DOUBLE,
   MSGFMT_FETCH_PTR,
   MSGFMT_FETCH_STRING8,
   MSGFMT_FETCH_STRING16,
};

static bool
MsgFmtIsConversionChar(char c)
{
   return c != '\0' && strchr("ACEFGSXacdefginopsux", c) != nullptr;
}

static bool
MsgFmtIsFlagOrSizeChar(char c)
{
   return c != '\0' && (strchr(" #'+-.ILZhjlqtz", c) != nullptr || (c >= '0' && c <= '9'));
}

/* ---------------------------------------------------------------------
 * The parser.
 * ------------------------------------------------------------------- */

int
MsgFmt_Parse(const char *format, MsgFmtTextFn textFn, MsgFmtConversionFn conversionFn,
             void *clientData)
{
   enum { UNKNOWN, POSITIONED, PLAIN } style = UNKNOWN;
   int nextPosition = 1;
   const char *run = format;
   const char *p = format;

   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      /* The plain text before the '%'. */
      if (p > run && textFn != nullptr) {
         int r = textFn(clientData, run, (size_t)(p - run));
         if (r < 0) {
            return r;
         }
      }
      p++;
      if (*p == '%') {
         /* "%%": the second '%' starts the next run. */
         run = p;
         p++;
         continue;
      }

      const char *pos = nullptr;
      size_t posLength = 0;
      const char *conversion = p;
      if (*p >= '1' && *p <= '9') {
         const char *q = p;
         while (*q >= '0' && *q <= '9') {
            q++;
         }
         if (*q == '$') {
            pos = p;
            posLength = (size_t)(q - p);
            conversion = q + 1;
         }
      }

      const char *q = conversion;
      while (MsgFmtIsFlagOrSizeChar(*q)) {
         q++;
      }
      if (!MsgFmtIsConversionChar(*q)) {
         return -2;
      }

      char generated[16];
      if (pos != nullptr) {
         if (style == PLAIN) {
            return -2;
         }
         style = POSITIONED;
      } else {
         if (style == POSITIONED) {
            return -2;
         }
         style = PLAIN;
         int n = Str_FormatTrunc(generated, sizeof generated, "%d", nextPosition++);
         pos = generated;
         posLength = n > 0 ? (size_t)n : 0;
      }

      int r = conversionFn(clientData, pos, posLength, conversion,
                           (size_t)(q + 1 - conversion));
      if (r < 0) {
         return r;
      }
      p = q + 1;
      run = p;
   }

   if (p > run && textFn != nullptr) {
      int r = textFn(clientData, run, (size_t)(p - run));
      if (r < 0) {
         return r;
      }
   }
   return 0;
}

/* A position text: decimal, above 0, at most INT_MAX. */
static bool
MsgFmtParsePosition(const char *pos, size_t length, int *value)
{
   if (length == 0) {
      return false;
   }
   int64_t n = 0;
   for (size_t i = 0; i < length; i++) {
      if (pos[i] < '0' || pos[i] > '9') {
         return false;
      }
      n = n * 10 + (pos[i] - '0');
      if (n > INT_MAX) {
         return false;
      }
   }
   if (n == 0) {
      return false;
   }
   *value = (int)n;
   return true;
}

/*
 * Takes a conversion text apart: flags, width, precision, size, exactly
 * one conversion character. 0, or a negative status naming the part that
 * did not parse (-1 size, -2 conversion character, -3 trailing text).
 */
static int
MsgFmtParseSpec(const char *text, size_t length, MsgFmtSpec *spec)
{
   const char *p = text;
   const char *end = text + length;

   spec->precision = -1;
   spec->length = MSGFMT_LEN_NONE;
   spec->lengthChar = '\0';
   spec->conv = '\0';

   while (p < end && strchr(" #'+-0", *p) != nullptr) {
      p++;
   }
   while (p < end && *p >= '0' && *p <= '9') {
      p++;
   }
   if (p < end && *p == '.') {
      p++;
      int64_t prec = 0;
      while (p < end && *p >= '0' && *p <= '9') {
         prec = prec * 10 + (*p - '0');
         if (prec > INT_MAX) {
            return -1;
         }
         p++;
      }
      spec->precision = (int)prec;
   }

   size_t left = (size_t)(end - p);
   if (left >= 3 && strncmp(p, "I64", 3) == 0) {
      spec->length = MSGFMT_LEN_LL;
      spec->lengthChar = '4';
      p += 3;
   } else if (left >= 3 && strncmp(p, "I32", 3) == 0) {
      spec->lengthChar = '2';
      p += 3;
   } else if (left >= 2 && strncmp(p, "ll", 2) == 0) {
      spec->length = MSGFMT_LEN_LL;
      spec->lengthChar = 'l';
      p += 2;
   } else if (left >= 2 && strncmp(p, "hh", 2) == 0) {
      spec->length = MSGFMT_LEN_HH;
      spec->lengthChar = 'h';
      p += 2;
   } else if (left >= 1) {
      MsgFmtLength l = MSGFMT_LEN_NONE;
      switch (*p) {
      case 'h': l = MSGFMT_LEN_H; break;
      case 'l': l = MSGFMT_LEN_L; break;
      case 't': l = MSGFMT_LEN_T; break;
      case 'z': case 'Z': case 'I': l = MSGFMT_LEN_SIZE; break;
      case 'q': l = MSGFMT_LEN_LL; break;
      case 'L': l = MSGFMT_LEN_CAPL; break;
      case 'j': l = MSGFMT_LEN_J; break;
      default: break;
      }
      if (l != MSGFMT_LEN_NONE) {
         spec->length = l;
         spec->lengthChar = *p;
         p++;
      }
   }

   if (p >= end || !MsgFmtIsConversionChar(*p)) {
      return p >= end ? -2 : -1;
   }
   spec->conv = *p++;
   return p == end ? 0 : -3;
}

static bool
MsgFmtIsIntegerConv(char c)
{
   return strchr("diouxX", c) != nullptr;
}

static bool
MsgFmtIsFloatConv(char c)
{
   return strchr("aAeEfFgG", c) != nullptr;
}

/* Sizes that mean 64 bits on every build. */
static bool
MsgFmtIs64BitLength(MsgFmtLength l)
{
   return l == MSGFMT_LEN_LL || l == MSGFMT_LEN_CAPL || l == MSGFMT_LEN_J;
}

/* ---------------------------------------------------------------------
 * Collecting.
 * ------------------------------------------------------------------- */

namespace {

struct MsgFmtSlot {
   int type = MSGFMT_ARG_INVALID;
   MsgFmtFetch fetch = MSGFMT_FETCH_INT;
   int precision = -1;      /* strings: the longest precision asked, -1 none */
};

struct MsgFmtCollector {
   std::vector<MsgFmtSlot> slots;
   char *error = nullptr;
};

} // namespace

/* Replaces the collector's error text (the first one stands). */
static void
MsgFmtSetError(MsgFmtCollector *c, const char *fmt, ...)
{
   if (c->error != nullptr) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   c->error = Str_FormatAllocV(nullptr, fmt, args);
   va_end(args);
}

/*
 * The kind and fetch type of one conversion; false with *status set for a
 * conversion that message formats do not support (-1: %n, -2: long
 * double, -3: a size that does not go with the conversion).
 */
static bool
MsgFmtKindOf(const MsgFmtSpec &spec, int *type, MsgFmtFetch *fetch, int *status)
{
   char c = spec.conv;
   MsgFmtLength l = spec.length;

   if (MsgFmtIsIntegerConv(c)) {
      switch (l) {
      case MSGFMT_LEN_L: *fetch = MSGFMT_FETCH_LONG; break;
      case MSGFMT_LEN_T: *fetch = MSGFMT_FETCH_PTRDIFF; break;
      case MSGFMT_LEN_SIZE: *fetch = MSGFMT_FETCH_SIZE; break;
      case MSGFMT_LEN_LL: case MSGFMT_LEN_CAPL: *fetch = MSGFMT_FETCH_LLONG; break;
      case MSGFMT_LEN_J: *fetch = MSGFMT_FETCH_INTMAX; break;
      default: *fetch = MSGFMT_FETCH_INT; break;
      }
      *type = MsgFmtIs64BitLength(l) ? MSGFMT_ARG_INT64 : MSGFMT_ARG_INT32;
      return true;
   }
   if (c == 'c' || c == 'C') {
      *type = MSGFMT_ARG_INT32;
      *fetch = MSGFMT_FETCH_INT;
      return true;
   }
   if (MsgFmtIsFloatConv(c)) {
      if (MsgFmtIs64BitLength(l)) {
         *status = -2;
         return false;
      }
      *type = MSGFMT_ARG_FLOAT64;
      *fetch = MSGFMT_FETCH_DOUBLE;
      return true;
   }
   if (c == 'p') {
      *type = MSGFMT_ARG_PTR;
      *fetch = MSGFMT_FETCH_PTR;
      return true;
   }
   if (c == 's') {
      if (l == MSGFMT_LEN_LL) {
         *status = -3;
         return false;
      }
      bool wide = l == MSGFMT_LEN_L || l == MSGFMT_LEN_CAPL || l == MSGFMT_LEN_J;
      *type = wide ? MSGFMT_ARG_STRING16 : MSGFMT_ARG_STRING8;
      *fetch = wide ? MSGFMT_FETCH_STRING16 : MSGFMT_FETCH_STRING8;
      return true;
   }
   if (c == 'S') {
      *type = MSGFMT_ARG_STRING16;
      *fetch = MSGFMT_FETCH_STRING16;
      return true;
   }
   *status = -1;  /* 'n' */
   return false;
}

/* The conversion callback of the collector. */
static int
MsgFmtGetArg1(void *clientData, const char *pos, size_t posLength, const char *type,
              size_t typeLength)
{
   MsgFmtCollector *c = (MsgFmtCollector *)clientData;
   int posLen = (int)posLength;
   int typeLen = (int)typeLength;

   int position;
   MsgFmtSpec spec;
   int status = MsgFmtParsePosition(pos, posLength, &position) ? 0 : -4;
   if (status == 0) {
      status = MsgFmtParseSpec(type, typeLength, &spec);
   }
   if (status != 0) {
      MsgFmtSetError(c, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
                     status, posLen, pos, typeLen, type);
      return -2;
   }

   int kind;
   MsgFmtFetch fetch;
   if (!MsgFmtKindOf(spec, &kind, &fetch, &status)) {
      if (status == -1) {
         MsgFmtSetError(c, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
                        posLen, pos, typeLen, type);
      } else if (status == -2) {
         MsgFmtSetError(c, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                        spec.lengthChar, spec.conv, posLen, pos, typeLen, type);
      } else {
         MsgFmtSetError(c, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", "
                        "type \"%.*s\"", status, posLen, pos, typeLen, type);
      }
      return -2;
   }

   if ((size_t)position > c->slots.size()) {
      try {
         size_t want = (size_t)position;
         if (want < c->slots.size() + 4) {
            want = c->slots.size() + 4;
         }
         c->slots.reserve(want);
         c->slots.resize((size_t)position);
      } catch (const std::bad_alloc &) {
         MsgFmtSetError(c, "MsgFmtGetArg1: out of memory at arg %d", position);
         return -1;
      }
   }

   MsgFmtSlot &slot = c->slots[(size_t)position - 1];
   bool isString = kind == MSGFMT_ARG_STRING8 || kind == MSGFMT_ARG_STRING16;
   if (slot.type == MSGFMT_ARG_INVALID) {
      slot.type = kind;
      slot.fetch = fetch;
      slot.precision = isString ? spec.precision : -1;
   } else if (slot.type != kind) {
      MsgFmtSetError(c, "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, "
                     "new type %d, pos \"%.*s\", type \"%.*s\"",
                     position, slot.type, kind, posLen, pos, typeLen, type);
      return -2;
   } else if (isString) {
      /* Keep whatever the widest use of the string needs. */
      if (slot.precision >= 0 && (spec.precision < 0 || spec.precision > slot.precision)) {
         slot.precision = spec.precision;
      }
   }
   return 0;
}

/* One value as the caller passed it, before strings are copied. */
namespace {
struct MsgFmtRaw {
   int64_t i;
   double d;
   const void *p;
};
} // namespace

static void
MsgFmtFetchOne(va_list *ap, MsgFmtFetch fetch, MsgFmtRaw *raw)
{
   switch (fetch) {
   case MSGFMT_FETCH_INT: raw->i = va_arg(*ap, int); break;
   case MSGFMT_FETCH_LONG: raw->i = va_arg(*ap, long); break;
   case MSGFMT_FETCH_PTRDIFF: raw->i = va_arg(*ap, ptrdiff_t); break;
   case MSGFMT_FETCH_SIZE: raw->i = (int64_t)va_arg(*ap, size_t); break;
   case MSGFMT_FETCH_LLONG: raw->i = va_arg(*ap, long long); break;
   case MSGFMT_FETCH_INTMAX: raw->i = va_arg(*ap, intmax_t); break;
   case MSGFMT_FETCH_DOUBLE: raw->d = va_arg(*ap, double); break;
   case MSGFMT_FETCH_PTR:
   case MSGFMT_FETCH_STRING8:
   case MSGFMT_FETCH_STRING16: raw->p = va_arg(*ap, const void *); break;
   }
}

/* Bytes of a string copy without its terminator, within the precision. */
static size_t
MsgFmtString8Length(const char *s, int precision)
{
   if (precision < 0) {
      return strlen(s);
   }
   size_t n = Str_FindNulInBuffer(s, (size_t)precision);
   /* Never keep half a UTF-8 character. */
   return Str_TrimToUtf8Boundary(n, s);
}

/* Units of a UTF-16 copy without its terminator, within the precision. */
static size_t
MsgFmtString16Length(const char16_t *s, int precision)
{
   size_t n = 0;
   while ((precision < 0 || n < (size_t)precision) && s[n] != 0) {
      n++;
   }
   return n;
}

/*
 * Hands out storage for the result: from the heap, or carved out of the
 * caller's buffer (8-byte aligned for the array, 2 for wide strings).
 */
namespace {
struct MsgFmtStore {
   char *base = nullptr;     /* caller's buffer, NULL in heap mode */
   size_t size = 0;
   size_t used = 0;

   void *Take(size_t bytes, size_t align)
   {
      if (base == nullptr) {
         return malloc(bytes != 0 ? bytes : 1);
      }
      uintptr_t start = (uintptr_t)base + used;
      size_t pad = (size_t)((align - start % align) % align);
      if (pad > size - used || bytes > size - used - pad) {
         return nullptr;
      }
      void *p = base + used + pad;
      used += pad + bytes;
      return p;
   }
};
} // namespace

bool
MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **argsOut, int *countOut,
               char **error, void *buffer, size_t *bufferSize)
{
   MsgFmtCollector c;
   if (error != nullptr) {
      *error = nullptr;
   }

   int r = MsgFmt_Parse(format, nullptr, MsgFmtGetArg1, &c);
   if (r < 0) {
      if (r == -2) {
         MsgFmtSetError(&c, "MsgFmt_GetArgs: error in format string");
      } else if (r == -1) {
         MsgFmtSetError(&c, "MsgFmt_GetArgs: out of memory");
      } else {
         MsgFmtSetError(&c, "MsgFmt_GetArgs: error %d", r);
      }
      goto fail;
   }

   for (size_t i = 0; i < c.slots.size(); i++) {
      if (c.slots[i].type == MSGFMT_ARG_INVALID) {
         MsgFmtSetError(&c, "MsgFmt_GetArgs: gap in arguments at position %d", (int)i + 1);
         goto fail;
      }
   }

   {
      int count = (int)c.slots.size();
      MsgFmtStore store;
      if (buffer != nullptr) {
         store.base = (char *)buffer;
         store.size = bufferSize != nullptr ? *bufferSize : 0;
      }

      MsgFmtArg *out = (MsgFmtArg *)store.Take((size_t)count * sizeof(MsgFmtArg), 8);
      if (out == nullptr) {
         MsgFmtSetError(&c, "MsgFmt_GetArgs: out of memory");
         goto fail;
      }
      memset(out, 0, (size_t)count * sizeof(MsgFmtArg));

      va_list ap;
      va_copy(ap, args);
      bool ok = true;
      for (int i = 0; i < count; i++) {
         const MsgFmtSlot &slot = c.slots[(size_t)i];
         MsgFmtRaw raw = {0, 0.0, nullptr};
         MsgFmtFetchOne(&ap, slot.fetch, &raw);
         MsgFmtArg *a = &out[i];
         a->type = slot.type;

         switch (slot.type) {
         case MSGFMT_ARG_INT32:
         case MSGFMT_ARG_INT64:
            a->v.signed64 = raw.i;
            break;
         case MSGFMT_ARG_FLOAT64:
            a->v.float64 = raw.d;
            break;
         case MSGFMT_ARG_PTR:
            a->v.ptr = (void *)raw.p;
            break;
         case MSGFMT_ARG_STRING8:
            if (raw.p != nullptr && ok) {
               const char *s = (const char *)raw.p;
               size_t n = MsgFmtString8Length(s, slot.precision);
               char *copy = (char *)store.Take(n + 1, 1);
               if (copy == nullptr) {
                  ok = false;
                  break;
               }
               memcpy(copy, s, n);
               copy[n] = '\0';
               a->v.string8 = copy;
               Err_Number code = Err_TextToCode(s);
               if (code != -1) {
                  a->type = MSGFMT_ARG_ERRNO;
                  a->e.kind = MSGFMT_ERROR_WINDOWS;
                  a->e.code = code;
               }
            }
            break;
         case MSGFMT_ARG_STRING16:
            if (raw.p != nullptr && ok) {
               const char16_t *s = (const char16_t *)raw.p;
               size_t n = MsgFmtString16Length(s, slot.precision);
               char16_t *copy = (char16_t *)store.Take((n + 1) * sizeof(char16_t), 2);
               if (copy == nullptr) {
                  ok = false;
                  break;
               }
               memcpy(copy, s, n * sizeof(char16_t));
               copy[n] = 0;
               a->v.string16 = copy;
            }
            break;
         default:
            break;
         }
         /* The precision has served; the word now holds no replacement. */
         a->p.text = nullptr;
      }
      va_end(ap);

      if (!ok) {
         if (buffer == nullptr) {
            MsgFmt_FreeArgs(out, count);
         }
         MsgFmtSetError(&c, "MsgFmt_GetArgs: out of memory");
         goto fail;
      }

      if (bufferSize != nullptr && buffer != nullptr) {
         *bufferSize = store.used;
      }
      if (argsOut != nullptr) {
         *argsOut = out;
      } else if (buffer == nullptr) {
         MsgFmt_FreeArgs(out, count);
      }
      if (countOut != nullptr) {
         *countOut = count;
      }
      return true;
   }

fail:
   if (error != nullptr) {
      *error = c.error;
   } else {
      free(c.error);
   }
   return false;
}

bool
MsgFmt_GetArgsSimple(const char *format, va_list args, MsgFmtArg **argsOut, int *countOut,
                     char **error)
{
   return MsgFmt_GetArgs(format, args, argsOut, countOut, error, nullptr, nullptr);
}

void
MsgFmt_FreeArgs(MsgFmtArg *args, int count)
{
   if (args == nullptr) {
      return;
   }
   for (int i = 0; i < count; i++) {
      switch (args[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         free(args[i].v.string8);
         break;
      case MSGFMT_ARG_STRING16:
         free(args[i].v.string16);
         break;
      default:
         break;
      }
   }
   free(args);
}

MsgFmtArg *
MsgFmt_CopyArgs(const MsgFmtArg *args, int count)
{
   MsgFmtArg *copy = static_cast<MsgFmtArg *>(malloc(sizeof(MsgFmtArg) * (size_t)count + 1));
   if (copy == nullptr) {
      return nullptr;
   }
   if (count > 0) {
      memcpy(copy, args, sizeof(MsgFmtArg) * (size_t)count);
   }
   for (int i = 0; i < count; i++) {
      switch (copy[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         if (copy[i].v.string8 != nullptr) {
            copy[i].v.string8 = strdup(args[i].v.string8);
            if (copy[i].v.string8 == nullptr) {
               MsgFmt_FreeArgs(copy, i);
               return nullptr;
            }
         }
         break;
      case MSGFMT_ARG_STRING16:
      case 8:
         NOT_IMPLEMENTED();
         break;
      default:
         break;
      }
   }
   return copy;
}

/* ---------------------------------------------------------------------
 * Formatting.
 * ------------------------------------------------------------------- */

namespace {
struct MsgFmtFormatter {
   const MsgFmtArg *args;
   int count;
   std::string out;
};
} // namespace

static int
MsgFmtFormatText(void *clientData, const char *text, size_t length)
{
   MsgFmtFormatter *f = (MsgFmtFormatter *)clientData;
   try {
      f->out.append(text, length);
   } catch (const std::bad_alloc &) {
      return -1;
   }
   return 0;
}

/*
 * The text of one conversion against its argument, as a new string, or
 * NULL when the argument's kind does not fit the conversion.
 *
 *    integer, 64-bit size (ll L q j I64)   kind 2
 *    integer, size l, t, z (Z, I)          kind 1 or 2
 *    integer (no size, hh, h, I32), c, C   kind 1
 *    floating point (not L or j)           kind 5
 *    p                                     kind 3
 *    s                                     kinds 6 and 9
 *    ls, Ls, js, S                         kind 7
 */
static char *
MsgFmtFormatOne(const char *directive, const MsgFmtSpec &spec, const MsgFmtArg *a)
{
   char c = spec.conv;
   MsgFmtLength l = spec.length;

   if (MsgFmtIsIntegerConv(c)) {
      int64_t v = a->v.signed64;
      if (MsgFmtIs64BitLength(l)) {
         if (a->type != MSGFMT_ARG_INT64) {
            return nullptr;
         }
         return l == MSGFMT_LEN_J ? Str_FormatAlloc(nullptr, directive, (intmax_t)v)
                                  : Str_FormatAlloc(nullptr, directive, (long long)v);
      }
      if (l == MSGFMT_LEN_L || l == MSGFMT_LEN_T || l == MSGFMT_LEN_SIZE) {
         if (a->type != MSGFMT_ARG_INT32 && a->type != MSGFMT_ARG_INT64) {
            return nullptr;
         }
         if (l == MSGFMT_LEN_L) {
            return Str_FormatAlloc(nullptr, directive, (long)v);
         }
         if (l == MSGFMT_LEN_T) {
            return Str_FormatAlloc(nullptr, directive, (ptrdiff_t)v);
         }
         return Str_FormatAlloc(nullptr, directive, (size_t)v);
      }
      if (a->type != MSGFMT_ARG_INT32) {
         return nullptr;
      }
      return Str_FormatAlloc(nullptr, directive, (int)v);
   }
   if (c == 'c' || c == 'C') {
      if (a->type != MSGFMT_ARG_INT32) {
         return nullptr;
      }
      return Str_FormatAlloc(nullptr, directive, (int)a->v.signed64);
   }
   if (MsgFmtIsFloatConv(c)) {
      if (a->type != MSGFMT_ARG_FLOAT64 || MsgFmtIs64BitLength(l)) {
         return nullptr;
      }
      return Str_FormatAlloc(nullptr, directive, a->v.float64);
   }
   if (c == 'p') {
      if (a->type != MSGFMT_ARG_PTR) {
         return nullptr;
      }
      return Str_FormatAlloc(nullptr, directive, a->v.ptr);
   }
   bool wide = c == 'S' || l == MSGFMT_LEN_L || l == MSGFMT_LEN_CAPL || l == MSGFMT_LEN_J;
   if (c == 's' && l == MSGFMT_LEN_LL) {
      return nullptr;
   }
   if (wide) {
      if (a->type != MSGFMT_ARG_STRING16) {
         return nullptr;
      }
      const char16_t *s = a->v.string16 != nullptr ? a->v.string16 : u"(null)";
      return Str_FormatAlloc(nullptr, directive, s);
   }
   if (a->type != MSGFMT_ARG_STRING8 && a->type != MSGFMT_ARG_ERRNO) {
      return nullptr;
   }
   const char *s;
   if (a->p.text != nullptr) {
      s = a->p.text;
   } else if (a->v.string8 != nullptr) {
      s = MsgFmt_StripMsgId(a->v.string8);
   } else {
      s = "(null)";
   }
   return Str_FormatAlloc(nullptr, directive, s);
}

static int
MsgFmtFormatConversion(void *clientData, const char *pos, size_t posLength,
                       const char *conversion, size_t conversionLength)
{
   MsgFmtFormatter *f = (MsgFmtFormatter *)clientData;
   int position;
   MsgFmtSpec spec;
   if (!MsgFmtParsePosition(pos, posLength, &position) || position > f->count ||
       MsgFmtParseSpec(conversion, conversionLength, &spec) != 0 || spec.conv == 'n') {
      return -2;
   }

   /* The conversion as it stands, without its position. */
   char directive[64];
   if (conversionLength + 2 > sizeof directive) {
      return -2;
   }
   directive[0] = '%';
   memcpy(directive + 1, conversion, conversionLength);
   directive[conversionLength + 1] = '\0';

   size_t length = 0;
   char *text = MsgFmtFormatOne(directive, spec, &f->args[position - 1]);
   if (text == nullptr) {
      return -2;
   }
   length = strlen(text);
   int r = MsgFmtFormatText(f, text, length);
   free(text);
   return r;
}

char *
MsgFmt_FormatWithArgs(size_t *outLength, const char *format, const MsgFmtArg *args, int count)
{
   MsgFmtFormatter f;
   f.args = args;
   f.count = args != nullptr ? count : 0;
   if (MsgFmt_Parse(format, MsgFmtFormatText, MsgFmtFormatConversion, &f) < 0) {
      return nullptr;
   }
   char *result = (char *)malloc(f.out.size() + 1);
   if (result == nullptr) {
      return nullptr;
   }
   memcpy(result, f.out.data(), f.out.size());
   result[f.out.size()] = '\0';
   if (outLength != nullptr) {
      *outLength = f.out.size();
   }
   return result;
}

const char *
MsgFmt_StripMsgId(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   size_t markerLen = sizeof msgFmtMarker - 1;
   if (strncmp(text, msgFmtMarker, markerLen) == 0 && text[markerLen] == '(') {
      const char *close = strchr(text + markerLen + 1, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}
