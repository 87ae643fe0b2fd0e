/*
 * bsd_vsnwprintf.cpp --
 *
 *    The UTF-16 twin of bsd_vsnprintf: the same engine (bsd_vsnprintf.cpp)
 *    run over char16_t, with the hooks that differ for it:
 *      "%s"          a UTF-8 argument decoded to UTF-16; the precision
 *                    counts units and never splits a surrogate pair;
 *      "%S", "%ls"   a UTF-16 argument printed as it is (the precision
 *                    counts units, pairs may be split);
 *      "%c"          one byte through the locale's mbrtowc (0xFFFF when it
 *                    does not convert); "%C", "%lc" a unit as it is;
 *      separators    the locale's, widened to one unit each.
 */
#include "string/str.h"
#include "string/strInt.h"

#include <clocale>
#include <cwchar>

static const char16_t kWideNull[] = u"(null)";

/*
 * Decodes the UTF-8 string s into out (NULL: only count), at most limit
 * units; returns the unit count, or -1 when the string stops on an
 * incomplete or malformed sequence and the setting says to fail (it keeps
 * what came before otherwise). Both passes over one string take the same
 * path, so measuring and writing agree.
 */
static int64_t
FormatUtf8ToUtf16(const unsigned char *s, size_t limit, char16_t *out)
{
   bool keep = StrWideUtf8KeepsPartial();
   size_t n = 0;
   size_t i = 0;

   while (s[i] != 0 && n < limit) {
      unsigned b0 = s[i];
      uint32_t cp;
      size_t trail;

      if (b0 < 0x80) {
         cp = b0;
         trail = 0;
      } else {
         trail = b0 >= 0xFC ? 5 : b0 >= 0xF8 ? 4 : b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2
                 : b0 >= 0xC0 ? 1 : 0;
         bool wellFormed = b0 >= 0xC2 && b0 <= 0xF4;
         cp = b0 & (0x3F >> trail);
         for (size_t k = 1; k <= trail; k++) {
            unsigned b = s[i + k];
            if (b == 0) {   /* runs past the end of the string */
               return keep ? (int64_t)n : -1;
            }
            if ((b & 0xC0) != 0x80) {
               wellFormed = false;
               break;
            }
            cp = (cp << 6) | (b & 0x3F);
         }
         if (wellFormed) {
            unsigned b1 = s[i + 1];
            wellFormed = !((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xF0 && b1 < 0x90) ||
                           (b0 == 0xF4 && b1 > 0x8F));
         }
         bool surrogate = wellFormed && b0 == 0xED && s[i + 1] >= 0xA0;
         if (!wellFormed || (surrogate && !keep)) {
            return keep ? (int64_t)n : -1;
         }
         if (surrogate) {
            cp = 0xFFFD;
         }
      }

      size_t units = cp >= 0x10000 ? 2 : 1;
      if (units > limit - n) {
         break;   /* a pair is written only whole */
      }
      if (out != nullptr) {
         if (units == 2) {
            out[n] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            out[n + 1] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
         } else {
            out[n] = (char16_t)cp;
         }
      }
      n += units;
      i += trail + 1;
   }
   return (int64_t)n;
}

bool
FormatStringArg(const void *arg, bool wideArg, int prec, FormatText<char16_t> *out)
{
   size_t limit = prec >= 0 ? (size_t)prec : SIZE_MAX;

   out->owned = nullptr;
   if (arg == nullptr) {
      out->text = kWideNull;
      out->len = limit < 6 ? limit : 6;
      return true;
   }
   if (wideArg) {
      const char16_t *s = (const char16_t *)arg;
      size_t len = 0;
      while (len < limit && s[len] != 0) {
         len++;
      }
      out->text = s;
      out->len = len;
      return true;
   }

   const unsigned char *s = (const unsigned char *)arg;
   int64_t n = FormatUtf8ToUtf16(s, limit, nullptr);
   if (n < 0) {
      return false;
   }
   char16_t *buf = (char16_t *)malloc(((size_t)n + 1) * sizeof(char16_t));
   if (buf == nullptr) {
      return false;
   }
   FormatUtf8ToUtf16(s, limit, buf);
   buf[n] = 0;
   out->text = buf;
   out->len = (size_t)n;
   out->owned = buf;
   return true;
}

bool
FormatCharArg(int value, bool wideArg, FormatText<char16_t> *out)
{
   out->owned = nullptr;
   out->text = out->small;
   out->len = 1;
   if (wideArg) {
      out->small[0] = (char16_t)value;
      return true;
   }
   char byte = (char)value;
   wchar_t wc = 0;
   mbstate_t state{};
   size_t r = mbrtowc(&wc, &byte, 1, &state);
   if (r == (size_t)-1 || r == (size_t)-2 || (uint32_t)wc > 0xFFFF) {
      out->small[0] = 0xFFFF;
   } else {
      out->small[0] = (char16_t)wc;
   }
   return true;
}

/* The first character of s as one unit; its first byte when that fails. */
static size_t
FormatWidenOne(const char *s, char16_t *unit)
{
   size_t n = strlen(s);
   if (n == 0) {
      return 0;
   }
   wchar_t wc = 0;
   mbstate_t state{};
   size_t r = mbrtowc(&wc, s, n, &state);
   if (r == (size_t)-1 || r == (size_t)-2 || (uint32_t)wc > 0xFFFF) {
      wc = (unsigned char)s[0];
   }
   *unit = (char16_t)wc;
   return 1;
}

void
FormatGetLocale(FormatLocale<char16_t> *loc, bool grouping)
{
   FormatLocaleText text;
   FormatReadLocaleText(&text, grouping);

   loc->sepLen = FormatWidenOne(text.sep, loc->sep);
   size_t n = strnlen(text.grouping, sizeof loc->grouping - 1);
   memcpy(loc->grouping, text.grouping, n);
   loc->grouping[n] = 0;
   loc->pointLen = FormatWidenOne(text.point, loc->point);
   if (loc->pointLen == 0) {
      loc->point[0] = u'.';
      loc->pointLen = 1;
   }
}

int
bsd_vsnwprintf(char16_t **outbuf, size_t bufSize, const char16_t *fmt, va_list ap)
{
   return FormatEngineRun<char16_t>(outbuf, bufSize, fmt, ap);
}
