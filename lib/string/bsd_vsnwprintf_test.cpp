/*
 * bsd_vsnwprintf_test.cpp --
 *
 *    Tests of the UTF-16 formatted-output engine: where its output is
 *    ASCII it must be the narrow engine's, unit for unit; then what is its
 *    own: UTF-8 arguments decoded (4-byte characters, precision in units,
 *    malformed input under both settings of the decoder), UTF-16 arguments
 *    as they are, lower-case "%p", characters through the locale, fixed
 *    and allocating mode in units.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "string/strInt.h"
#include "string/stringTestUtil.h"

namespace {

/* Runs the same conversion through both engines. */
#define EXPECT_BOTH(fmt, ...) \
   EXPECT_EQ(TestWiden(TestBsd(fmt, __VA_ARGS__)), TestWide(u"" fmt, __VA_ARGS__)) << fmt

TEST(BsdVsnwprintf, AsciiOutputIsTheNarrowEnginesOutput)
{
   EXPECT_BOTH("[%5.3d|%-8x|%#o|%+i|% d]", 42, 255, 8, 7, 3);
   EXPECT_BOTH("[%lld|%I64u|%zu|%hhd|%ld]", LLONG_MIN, (int64_t)-1, SIZE_MAX, 300, LONG_MAX);
   EXPECT_BOTH("[%d|%u|%x|%X|%ld|%llu|%zx|%lX|%d]", INT_MIN, UINT_MAX, 0xbeef, 0xBEEF, LONG_MIN,
               (unsigned long long)UINT64_MAX, (size_t)0, LONG_MAX, 0);
   EXPECT_BOTH("[%e|%E|%.3f|%g|%G|%#g|%012.4f]", 1.5, 2.5e-5, -3.14159, 0.00001, 1e100, 1.0,
               -2.5);
   EXPECT_BOTH("[%f|%F|%5f|%-6e]", INFINITY, NAN, -INFINITY, NAN);
   EXPECT_BOTH("[%.70f]", 0.1);
   EXPECT_BOTH("[%.300e]", M_PI);
   EXPECT_BOTH("[%*d|%-*d|%.*d]", 6, 1, 6, 2, 4, 3);
   EXPECT_BOTH("[%3$s %1$s %2$d]", "a", 2, "c");
   EXPECT_BOTH("[%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d]", 1, 2, 3, 4, 5, 6, 7, 8, 9);
   EXPECT_BOTH("[%y|%%|%5%]", 0);
   EXPECT_BOTH("[%c%c]", 'o', 'k');
}

TEST(BsdVsnwprintf, Utf8ArgumentsAreDecoded)
{
   EXPECT_EQ(u"\xD83D\xDE00", TestWide(u"%s", "\xf0\x9f\x98\x80"));
   EXPECT_EQ(u"", TestWide(u"%.1s", "\xf0\x9f\x98\x80"));
   EXPECT_EQ(u"\xD83D\xDE00", TestWide(u"%.2s", "\xf0\x9f\x98\x80"));
   const char *mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";   /* a é € 😀 z */
   EXPECT_EQ(u"a\u00e9\u20ac\xD83D\xDE00z", TestWide(u"%s", mixed));
   EXPECT_EQ(u"a\u00e9\u20ac", TestWide(u"%.3s", mixed));
   EXPECT_EQ(u"a\u00e9\u20ac", TestWide(u"%.4s", mixed));
   EXPECT_EQ(u"a\u00e9\u20ac\xD83D\xDE00", TestWide(u"%.5s", mixed));
   /* Width and precision count units. */
   EXPECT_EQ(u"[   a\u00e9]", TestWide(u"[%5.2s]", mixed));
   EXPECT_EQ(u"\xFFFF\xFFFF", TestWide(u"%s", "\xef\xbf\xbf\xef\xbf\xbf"));
   EXPECT_EQ(u"\xDBFF\xDFFF", TestWide(u"%s", "\xf4\x8f\xbf\xbf"));   /* U+10FFFF */
   EXPECT_EQ(u"(null)", TestWide(u"%s", (char *)nullptr));
   EXPECT_EQ(u"(n", TestWide(u"%.2s", (char *)nullptr));
   /* Long enough to need more than one conversion buffer. */
   std::string longText;
   for (int i = 0; i < 2000; i++) {
      longText += "\xe2\x82\xac";
   }
   EXPECT_EQ(std::u16string(2000, u'\u20ac'), TestWide(u"%s", longText.c_str()));
}

/* Sets the decoder's setting for one test and restores the default. */
class Utf8Setting {
public:
   explicit Utf8Setting(bool keep) { StrSetWideUtf8KeepsPartial(keep); }
   ~Utf8Setting() { StrSetWideUtf8KeepsPartial(true); }
};

struct MalformedCase {
   const char *bytes;
   const char16_t *kept;   /* what prints while the setting keeps it */
};

const MalformedCase kMalformed[] = {
   {"ab\xc3", u"ab"},                     /* runs past the end */
   {"ab\xe2\x82", u"ab"},                 /* runs past the end */
   {"ab\xc3(", u"ab"},                    /* not a continuation byte */
   {"ab\x80" "cd", u"ab"},                /* a lone continuation byte */
   {"a\xc0\xaf", u"a"},                   /* C0 and C1 never lead */
   {"a\xe0\x80\x80", u"a"},               /* overlong three bytes */
   {"a\xf0\x80\x80\x80", u"a"},           /* overlong four bytes */
   {"a\xf4\x90\x80\x80", u"a"},           /* beyond U+10FFFF */
   {"a\xf5\x80\x80\x80", u"a"},           /* lead byte beyond F4 */
   {"a\xf8\x88\x80\x80\x80", u"a"},       /* five bytes */
   {"a\xfc\x84\x80\x80\x80\x80", u"a"},   /* six bytes */
   {"a\xed\xa0\x80" "b", u"a\xFFFD" "b"}, /* an encoded surrogate */
};

TEST(BsdVsnwprintf, MalformedUtf8KeepsWhatCameBeforeByDefault)
{
   EXPECT_TRUE(StrWideUtf8KeepsPartial());
   for (const MalformedCase &c : kMalformed) {
      EXPECT_EQ(c.kept, TestWide(u"%s", c.bytes)) << c.bytes;
   }
   /* A cut by the precision comes before the bad sequence is seen. */
   EXPECT_EQ(u"ab", TestWide(u"%.2s", "ab\xc3"));
}

TEST(BsdVsnwprintf, MalformedUtf8FailsTheCallWhenSetTo)
{
   Utf8Setting fail(false);
   for (const MalformedCase &c : kMalformed) {
      EXPECT_EQ(u"<error>", TestWide(u"%s", c.bytes)) << c.bytes;
   }
   EXPECT_EQ(u"a\u00e9", TestWide(u"%s", "a\xc3\xa9"));
   EXPECT_EQ(u"ab", TestWide(u"%.2s", "ab\xc3"));
   char16_t buf[8];
   char16_t *p = buf;
   auto fixed = [&](const char16_t *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int r = bsd_vsnwprintf(&p, 8, fmt, ap);
      va_end(ap);
      return r;
   };
   EXPECT_EQ(-1, fixed(u"xy%s", "\xc3"));
   EXPECT_EQ(u"xy", std::u16string(buf));
}

TEST(BsdVsnwprintf, Utf16ArgumentsPrintAsTheyAre)
{
   EXPECT_EQ(u"a\xD83D\xDE00z", TestWide(u"%S", u"a\xD83D\xDE00z"));
   EXPECT_EQ(u"a\xD83D\xDE00z", TestWide(u"%ls", u"a\xD83D\xDE00z"));
   /* The precision counts units and may split a pair. */
   EXPECT_EQ(u"\xD83D", TestWide(u"%.1S", u"\xD83D\xDE00"));
   EXPECT_EQ(u"\xDC00", TestWide(u"%S", u"\xDC00"));
   EXPECT_EQ(u"[  ab]", TestWide(u"[%4S]", u"ab"));
   EXPECT_EQ(u"(null)", TestWide(u"%S", (char16_t *)nullptr));
   /* The precision bounds what is read. */
   char16_t unterminated[2] = {u'h', u'i'};
   EXPECT_EQ(u"hi", TestWide(u"%.2S", unterminated));
}

TEST(BsdVsnwprintf, PointersAreLowerCase)
{
   EXPECT_EQ(u"12ff7c", TestWide(u"%p", (void *)0x12FF7C));
   EXPECT_EQ(u"deadbeefcafe", TestWide(u"%p", (void *)0xDEADBEEFCAFEULL));
   EXPECT_EQ("12FF7C", TestBsd("%p", (void *)0x12FF7C));
}

TEST(BsdVsnwprintf, Characters)
{
   /* "%C" and "%lc" take a unit as it is, whatever the locale. */
   EXPECT_EQ(u"\xD83D|\u20ac", TestWide(u"%C|%lc", 0xD83D, 0x20AC));
   {
      TestLocale c("C");
      EXPECT_EQ(u"A", TestWide(u"%c", 'A'));
      EXPECT_EQ(std::u16string(1, u'\0'), TestWide(u"%c", 0));
   }
   TestLocale utf8("C.UTF-8");
   if (!utf8.ok()) {
      GTEST_SKIP() << "C.UTF-8 is not installed";
   }
   EXPECT_EQ(u"A", TestWide(u"%c", 'A'));
   /* One byte of a multibyte character does not convert. */
   EXPECT_EQ(u"\xFFFF", TestWide(u"%c", 0xC3));
}

TEST(BsdVsnwprintf, FixedAndAllocatingModesCountUnits)
{
   char16_t buf[16];
   char16_t *p = buf;
   auto fixed = [&](size_t size, const char16_t *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int r = bsd_vsnwprintf(&p, size, fmt, ap);
      va_end(ap);
      return r;
   };
   std::fill(std::begin(buf), std::end(buf), u'x');
   EXPECT_EQ(10, fixed(5, u"%s", "0123456789"));
   EXPECT_EQ(u"0123", std::u16string(buf));
   EXPECT_EQ(u'x', buf[5]);
   std::fill(std::begin(buf), std::end(buf), u'x');
   EXPECT_EQ(3, fixed(0, u"abc"));
   EXPECT_EQ(u'x', buf[0]);

   EXPECT_EQ(u"", TestWide(u""));
   std::u16string fmt;
   std::u16string want;
   for (int i = 0; i < 200; i++) {
      fmt += u"<%1$s>";
      want += u"<\u00e9\u00e9\u00e9>";
   }
   EXPECT_EQ(want, TestWide(fmt.c_str(), "\xc3\xa9\xc3\xa9\xc3\xa9"));
   EXPECT_EQ(std::u16string(3000, u' ') + u"7", TestWide(u"%3001d", 7));
}

TEST(BsdVsnwprintf, LocaleSeparatorsAreOneUnitEach)
{
   TestLocale de("de_DE.UTF-8");
   if (!de.ok()) {
      GTEST_SKIP() << "de_DE.UTF-8 is not installed";
   }
   EXPECT_EQ(u"1.234.567 1.234.567,50", TestWide(u"%'d %'.2f", 1234567, 1234567.5));
   EXPECT_EQ("1.234.567 1.234.567,50", TestBsd("%'d %'.2f", 1234567, 1234567.5));
   EXPECT_EQ(u"1,500000e+000 0,0001", TestWide(u"%e %g", 1.5, 0.0001));
   EXPECT_EQ("1,500000e+000 0,0001", TestBsd("%e %g", 1.5, 0.0001));
}

}  // namespace
