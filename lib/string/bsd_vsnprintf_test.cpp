/*
 * bsd_vsnprintf_test.cpp --
 *
 *    Tests of the narrow formatted-output engine: table-driven comparisons
 *    with glibc's snprintf wherever the two must agree (integers under all
 *    flag, width and precision combinations, strings, characters, fixed
 *    floating point, positional arguments), and the engine's own outputs
 *    where it deliberately differs (three-digit exponents, "%p", "I64" and
 *    the other sizes, UTF-8 safe precision, "%S", unknown conversions).
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "string/stringTestUtil.h"

namespace {

/* Every subset of the flags "-+ #0", each in a fixed order. */
std::vector<std::string>
AllFlagSets(const char *flags)
{
   std::vector<std::string> sets;
   size_t n = strlen(flags);
   for (unsigned mask = 0; mask < (1u << n); mask++) {
      std::string s;
      for (size_t i = 0; i < n; i++) {
         if (mask & (1u << i)) {
            s += flags[i];
         }
      }
      sets.push_back(s);
   }
   return sets;
}

/*
 * Runs fn(format) for every combination of flags, width, precision and
 * conversion, "[%<flags><width><precision><size><conv>]"; the format given
 * to glibc uses libcSize in place of size.
 */
void
ForEachFormat(const char *flags, std::vector<std::string> widths,
              std::vector<std::string> precs, const char *size, const char *libcSize,
              const char *convs,
              const std::function<void(const std::string &, const std::string &)> &fn)
{
   for (const std::string &f : AllFlagSets(flags)) {
      for (const std::string &w : widths) {
         for (const std::string &p : precs) {
            for (const char *c = convs; *c != 0; c++) {
               std::string head = "[%" + f + w + p;
               std::string tail = std::string(1, *c) + "]";
               fn(head + size + tail, head + libcSize + tail);
            }
         }
      }
   }
}

/* Collects mismatches and reports the first few at once. */
struct Mismatches {
   std::vector<std::string> list;
   void Check(const std::string &what, const std::string &want, const std::string &got)
   {
      if (want != got) {
         list.push_back(what + ": want \"" + want + "\" got \"" + got + "\"");
      }
   }
   std::string Report() const
   {
      std::string r = std::to_string(list.size()) + " mismatches\n";
      for (size_t i = 0; i < list.size() && i < 20; i++) {
         r += list[i] + "\n";
      }
      return r;
   }
};

const std::vector<std::string> kIntWidths = {"", "1", "6", "25"};
const std::vector<std::string> kIntPrecs = {"", ".", ".0", ".1", ".5", ".22"};

template <class T>
void
CompareIntegers(const char *size, const char *libcSize, const char *convs,
                std::initializer_list<T> values, Mismatches *m)
{
   ForEachFormat("-+ #0", kIntWidths, kIntPrecs, size, libcSize, convs,
                 [&](const std::string &ours, const std::string &theirs) {
                    for (T v : values) {
                       m->Check(ours + " of " + std::to_string(v),
                                TestLibc(theirs.c_str(), v), TestBsd(ours.c_str(), v));
                    }
                 });
}

TEST(BsdVsnprintf, IntegersMatchLibcUnderEveryFlagWidthAndPrecision)
{
   Mismatches m;
   std::initializer_list<int> ints = {0, 1, -1, 7, 42, 255, 1000, -12345, INT_MAX, INT_MIN};
   CompareIntegers<int>("", "", "diouxX", ints, &m);
   CompareIntegers<int>("hh", "hh", "diouxX", ints, &m);
   CompareIntegers<int>("h", "h", "diouxX", {0, 1, -1, 70000, -32768, 65535}, &m);
   CompareIntegers<int>("I32", "", "diouxX", ints, &m);
   CompareIntegers<long>("l", "l", "diouxX", {0L, -1L, LONG_MAX, LONG_MIN, 1234567890123L}, &m);
   std::initializer_list<long long> lls = {0LL, 1LL, -1LL, LLONG_MAX, LLONG_MIN, 0x123456789LL};
   CompareIntegers<long long>("ll", "ll", "diouxX", lls, &m);
   CompareIntegers<long long>("I64", "ll", "diouxX", lls, &m);
   CompareIntegers<long long>("q", "ll", "diouxX", lls, &m);
   CompareIntegers<long long>("L", "ll", "diouxX", lls, &m);
   CompareIntegers<intmax_t>("j", "j", "diouxX", {(intmax_t)0, (intmax_t)-5, INTMAX_MIN}, &m);
   CompareIntegers<ptrdiff_t>("t", "t", "di", {(ptrdiff_t)0, (ptrdiff_t)-3, PTRDIFF_MAX}, &m);
   std::initializer_list<size_t> sizes = {(size_t)0, (size_t)0xFFFFFFFF, SIZE_MAX, (size_t)77};
   CompareIntegers<size_t>("z", "z", "ouxX", sizes, &m);
   CompareIntegers<size_t>("I", "z", "ouxX", sizes, &m);
   CompareIntegers<size_t>("Z", "z", "ouxX", sizes, &m);
   /* d and i of a size_t agree with glibc while the top bit is clear. */
   CompareIntegers<size_t>("z", "z", "di", {(size_t)0, (size_t)0xFFFFFFFF, (size_t)SIZE_MAX / 2}, &m);
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

TEST(BsdVsnprintf, StarsAndCharactersMatchLibc)
{
   Mismatches m;
   for (const char *fmt : {"[%*d]", "[%-*d]", "[%0*d]", "[%*x]"}) {
      for (int w : {0, 3, 12, -7}) {
         m.Check(std::string(fmt) + " " + std::to_string(w), TestLibc(fmt, w, 42),
                 TestBsd(fmt, w, 42));
      }
   }
   for (int p : {0, 2, 9, -1}) {
      m.Check("%.*d " + std::to_string(p), TestLibc("[%.*d]", p, 42), TestBsd("[%.*d]", p, 42));
      m.Check("%8.*s " + std::to_string(p), TestLibc("[%8.*s]", p, "hello"),
              TestBsd("[%8.*s]", p, "hello"));
   }
   m.Check("%*.*f", TestLibc("[%*.*f]", 12, 3, 3.14159), TestBsd("[%*.*f]", 12, 3, 3.14159));
   ForEachFormat("-", {"", "1", "4"}, {""}, "", "", "c", [&](auto &ours, auto &theirs) {
      for (int c : {'A', 'z', ' '}) {
         m.Check(ours, TestLibc(theirs.c_str(), c), TestBsd(ours.c_str(), c));
      }
   });
   m.Check("%%", TestLibc("100%% [%d%%]", 5), TestBsd("100%% [%d%%]", 5));
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

TEST(BsdVsnprintf, AsciiStringsMatchLibc)
{
   Mismatches m;
   ForEachFormat("-", {"", "1", "3", "10"}, {"", ".", ".0", ".2", ".5", ".20"}, "", "", "s",
                 [&](auto &ours, auto &theirs) {
                    for (const char *s : {"", "a", "hello", "hello world"}) {
                       m.Check(ours + " of " + s, TestLibc(theirs.c_str(), s),
                               TestBsd(ours.c_str(), s));
                    }
                 });
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

TEST(BsdVsnprintf, FixedFloatingPointMatchesLibc)
{
   Mismatches m;
   std::initializer_list<double> values = {
      0.0, -0.0, 1.0, -1.5, 0.5, 2.5, 0.1, 123.456, 1e-5, 0.0001, 1e10,
      123456789.0, 1e100, 9.9999999, 0.00012345, -2.5e-300, DBL_MAX, DBL_MIN,
      5e-324, 999999.5, 0.000999999, INFINITY, -INFINITY};
   ForEachFormat("-+ #0", {"", "1", "12", "30"}, {"", ".", ".0", ".1", ".3", ".10", ".17"},
                 "", "", "fF", [&](auto &ours, auto &theirs) {
                    for (double v : values) {
                       m.Check(ours + " of " + std::to_string(v), TestLibc(theirs.c_str(), v),
                               TestBsd(ours.c_str(), v));
                    }
                 });
   /* "L" still takes a double here. */
   m.Check("%Lf", TestLibc("%f", 1.25), TestBsd("%Lf", 1.25));
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

/* glibc's text with each exponent widened to at least three digits. */
std::string
ThreeDigitExponent(std::string s)
{
   for (size_t i = 0; i + 1 < s.size(); i++) {
      if ((s[i] == 'e' || s[i] == 'E') && (s[i + 1] == '+' || s[i + 1] == '-')) {
         size_t d = i + 2;
         size_t n = 0;
         while (d + n < s.size() && isdigit((unsigned char)s[d + n])) {
            n++;
         }
         if (n < 3) {
            s.insert(d, 3 - n, '0');
         }
      }
   }
   return s;
}

TEST(BsdVsnprintf, ExponentAndGeneralFormsMatchLibcUpToTheExponentWidth)
{
   Mismatches m;
   std::initializer_list<double> values = {
      0.0, -0.0, 1.0, -1.5, 0.5, 2.5, 0.1, 123.456, 1e-5, 0.0001, 1e10, 123456789.0,
      1e100, 9.9999999, 0.00012345, -2.5e-300, DBL_MAX, DBL_MIN, 5e-324, 999999.4,
      100000.0, 1000000.0, 0.000999999, INFINITY, -INFINITY};
   /* No width: the widths would differ by the exponent's extra digit. */
   ForEachFormat("+ #", {""}, {"", ".", ".0", ".1", ".3", ".10", ".17"}, "", "", "eEgG",
                 [&](auto &ours, auto &theirs) {
                    for (double v : values) {
                       m.Check(ours + " of " + std::to_string(v),
                               ThreeDigitExponent(TestLibc(theirs.c_str(), v)),
                               TestBsd(ours.c_str(), v));
                    }
                 });
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

/*
 * Whether glibc's "%#g" text shows fewer significant digits than prec: it
 * does so for some values that round up to a new power of ten, where the
 * engine keeps them all (see OwnFloatingPointOutputs).
 */
bool
LibcDroppedAltDigits(const std::string &text, int prec)
{
   size_t digits = 0;
   bool leading = true;
   for (char ch : text) {
      if (ch == 'e' || ch == 'E') {
         break;
      }
      if (isdigit((unsigned char)ch)) {
         leading = leading && ch == '0';
         digits += leading ? 0 : 1;
      }
   }
   return digits != 0 && digits < (size_t)prec;
}

/*
 * Every floating-point conversion under every flag, width and precision
 * against glibc, over ties, huge, tiny and special values. glibc writes
 * two exponent digits where the engine writes three, so its text is
 * widened and its width taken one less for each digit the engine adds;
 * a NaN is compared with glibc's text of a NaN without sign flags (the
 * engine's NaN has no sign).
 */
TEST(BsdVsnprintf, FloatConversionsMatchLibcAcrossFlagsWidthsAndValues)
{
   Mismatches m;
   std::initializer_list<double> values = {
      0.0, -0.0, 0.5, -0.5, 1.5, 2.5, 3.5, -2.5, 0.125, 0.375, -0.625, 2.675, 1.005,
      0.05, 0.15, 0.25, 0.35, 9.5, 99.5, 999.5, 9999995.0, 0.0000125, 1e-7, 123.456,
      1e15, 1e16, 1e22, 1e23, 4.35e17, 1.7976931348623157e308, 1e300, -1e-300,
      2.2250738585072014e-308, 1e-310, 4.9406564584124654e-324, 0.1 + 0.2, 1.0 / 3,
      INFINITY, -INFINITY, NAN, -NAN};
   const std::vector<std::string> widths = {"", "1", "8", "16", "40"};
   const std::vector<std::string> precs = {"", ".", ".0", ".1", ".2", ".6", ".15", ".20"};
   for (const std::string &flags : AllFlagSets("-+ #0")) {
      for (const std::string &w : widths) {
         for (const std::string &p : precs) {
            for (const char *c = "fFeEgG"; *c != 0; c++) {
               std::string ours = "[%" + flags + w + p + *c + "]";
               for (double v : values) {
                  std::string libcFlags = flags;
                  if (std::isnan(v)) {
                     std::erase_if(libcFlags, [](char f) { return f == '+' || f == ' '; });
                  }
                  double libcValue = std::isnan(v) ? std::fabs(v) : v;
                  std::string natural =
                     TestLibc(("[%" + libcFlags + p + *c + "]").c_str(), libcValue);
                  int prec = p.empty() ? 6 : p.size() == 1 ? 0 : std::stoi(p.substr(1));
                  if ((*c | 0x20) == 'g' && flags.find('#') != std::string::npos &&
                      LibcDroppedAltDigits(natural, prec == 0 ? 1 : prec)) {
                     continue;
                  }
                  size_t extra = ThreeDigitExponent(natural).size() - natural.size();
                  int width = w.empty() ? 0 : std::stoi(w) - (int)extra;
                  std::string theirs = "[%" + libcFlags + (width > 0 ? std::to_string(width) : "") +
                                       p + *c + "]";
                  char shown[64];
                  snprintf(shown, sizeof shown, "%a", v);
                  m.Check(ours + " of " + shown,
                          ThreeDigitExponent(TestLibc(theirs.c_str(), libcValue)),
                          TestBsd(ours.c_str(), v));
               }
            }
         }
      }
   }
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

TEST(BsdVsnprintf, OwnFloatingPointOutputs)
{
   EXPECT_EQ("1.500000e+000", TestBsd("%e", 1.5));
   EXPECT_EQ("0.0001", TestBsd("%g", 0.0001));
   EXPECT_EQ("1e-005", TestBsd("%g", 0.00001));
   EXPECT_EQ("2.5e-005", TestBsd("%g", 2.5e-5));
   EXPECT_EQ("1e+100", TestBsd("%g", 1e100));
   EXPECT_EQ("2.500000E-005", TestBsd("%E", 2.5e-5));
   EXPECT_EQ("1.0e+001", TestBsd("%.1e", 9.96));
   EXPECT_EQ("[  1.234e+003]", TestBsd("[%12.3e]", 1234.5));
   EXPECT_EQ("[-1.234e+003   ]", TestBsd("[%-14.3e]", -1234.5));
   EXPECT_EQ("[-0001.234e+003]", TestBsd("[%014.3e]", -1234.5));
   /* Rounding up to a new power of ten keeps "#"'s digits (glibc drops them). */
   EXPECT_EQ("1.00000e+006", TestBsd("%#g", 999999.5));
   EXPECT_EQ("4.940656e-324", TestBsd("%e", 5e-324));
   EXPECT_EQ("1.797693e+308", TestBsd("%e", DBL_MAX));
   /* NaN carries no sign and is never zero-padded; infinity keeps its sign. */
   EXPECT_EQ("nan", TestBsd("%f", NAN));
   EXPECT_EQ("nan", TestBsd("%+f", -NAN));
   EXPECT_EQ("NAN", TestBsd("%G", NAN));
   EXPECT_EQ("[  nan]", TestBsd("[%05f]", NAN));
   EXPECT_EQ("[  inf]", TestBsd("[%05f]", INFINITY));
   EXPECT_EQ("[-INF ]", TestBsd("[%-5E]", -INFINITY));
   /* A long digit string (more than any inline buffer). */
   EXPECT_EQ(TestLibc("%.300f", 1.0 / 3), TestBsd("%.300f", 1.0 / 3));
   EXPECT_EQ(ThreeDigitExponent(TestLibc("%.200e", M_PI)), TestBsd("%.200e", M_PI));
}

TEST(BsdVsnprintf, SizesAreFetchedByTheirRealType)
{
   EXPECT_EQ("-1", TestBsd("%I64d", (int64_t)-1));
   EXPECT_EQ("18446744073709551615", TestBsd("%I64u", (int64_t)-1));
   EXPECT_EQ("-1 5", TestBsd("%I64d %d", (int64_t)-1, 5));
   EXPECT_EQ("4294967295", TestBsd("%zd", (size_t)0xFFFFFFFF));
   EXPECT_EQ("4294967295", TestBsd("%Id", (size_t)0xFFFFFFFF));
   /* d and i of a size_t are taken unsigned. */
   EXPECT_EQ("18446744073709551615", TestBsd("%zd", SIZE_MAX));
   EXPECT_EQ("18446744073709551615", TestBsd("%Zi", SIZE_MAX));
   EXPECT_EQ("-1", TestBsd("%I32d", -1));
   EXPECT_EQ("4294967295", TestBsd("%I32u", -1));
   EXPECT_EQ("-9223372036854775808", TestBsd("%ld", LONG_MIN));
   EXPECT_EQ("-9223372036854775808", TestBsd("%D", LONG_MIN));
   EXPECT_EQ("18446744073709551615", TestBsd("%U", ULONG_MAX));
   EXPECT_EQ("1777777777777777777777", TestBsd("%O", ULONG_MAX));
   EXPECT_EQ("-3 7", TestBsd("%td %d", (ptrdiff_t)-3, 7));
   EXPECT_EQ("44 4464 255", TestBsd("%hhd %hd %hhu", 300, 70000, -1));
   EXPECT_EQ("x -5 y", TestBsd("x %Ld y", -5LL));
}

TEST(BsdVsnprintf, PointersAreUpperCaseHexWithoutPrefixOrPadding)
{
   EXPECT_EQ("12FF7C", TestBsd("%p", (void *)0x12FF7C));
   EXPECT_EQ("DEADBEEFCAFE", TestBsd("%p", (void *)0xDEADBEEFCAFEULL));
   EXPECT_EQ("0", TestBsd("%p", (void *)nullptr));
   EXPECT_EQ("[    12FF7C]", TestBsd("[%10p]", (void *)0x12FF7C));
   EXPECT_EQ("[12FF7C    ]", TestBsd("[%-10p]", (void *)0x12FF7C));
   EXPECT_EQ("12FF7C", TestBsd("%#p", (void *)0x12FF7C));
   EXPECT_EQ("0xff 0 0XFF", TestBsd("%#x %#x %#X", 255, 0, 255));
}

TEST(BsdVsnprintf, PositionalArguments)
{
   EXPECT_EQ("b a", TestBsd("%2$s %1$s", "a", "b"));
   /* More than 7 arguments: the table moves to the heap. */
   const char *nine = "%9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d";
   EXPECT_EQ(TestLibc(nine, 1, 2, 3, 4, 5, 6, 7, 8, 9), TestBsd(nine, 1, 2, 3, 4, 5, 6, 7, 8, 9));
   EXPECT_EQ("9 8 7 6 5 4 3 2 1", TestBsd(nine, 1, 2, 3, 4, 5, 6, 7, 8, 9));
   const char *mixed = "%10$s|%9$.2f|%8$lld|%7$c|%6$zu|%5$x|%4$s|%3$hd|%2$e|%1$ld";
   EXPECT_EQ(ThreeDigitExponent(TestLibc(mixed, -7L, 2.5, (short)3, "four", 0x5a, (size_t)6, 'G',
                                         8LL << 40, 9.125, "ten")),
             TestBsd(mixed, -7L, 2.5, (short)3, "four", 0x5a, (size_t)6, 'G', 8LL << 40, 9.125,
                     "ten"));
   /* Many sequential arguments of mixed sizes (heap table, many pieces). */
   const char *many = "%d %lld %s %f %zu %c %ld %x %d %s %g %u";
   EXPECT_EQ(TestLibc(many, 1, 2LL, "three", 4.0, (size_t)5, '6', 7L, 8, 9, "ten", 11.5, 12u),
             TestBsd(many, 1, 2LL, "three", 4.0, (size_t)5, '6', 7L, 8, 9, "ten", 11.5, 12u));
   /* Stars with positions. */
   EXPECT_EQ(TestLibc("[%1$*2$.*3$d]", 42, 8, 4), TestBsd("[%1$*2$.*3$d]", 42, 8, 4));
   EXPECT_EQ("[    0042]", TestBsd("[%1$*2$.*3$d]", 42, 8, 4));
   /* A conversion without a position takes the one after the last. */
   EXPECT_EQ("2 3 1", TestBsd("%2$d %d %1$d", 1, 2, 3));
   /* A position no conversion names is fetched as an int. */
   EXPECT_EQ("30 10", TestBsd("%3$d %1$d", 10, 20, 30));
   /* Unknown conversions take no argument here either; "a" takes its double. */
   EXPECT_EQ("2 y 3", TestBsd("%2$d %y %d", 1, 2, 3));
   EXPECT_EQ("a|7", TestBsd("%1$a|%2$d", 1.0, 7));
   /* Absurd positions are refused. */
   EXPECT_EQ("<error>", TestBsd("%5000$d", 1));
}

TEST(BsdVsnprintf, PrecisionNeverCutsAUtf8Character)
{
   EXPECT_EQ("     ", TestBsd("%5.1s", "\xc3\xa9"));
   EXPECT_EQ("\xc3\xa9", TestBsd("%.2s", "\xc3\xa9"));
   EXPECT_EQ("a", TestBsd("%.3s", "a\xe2\x82\xac"));
   EXPECT_EQ("a\xe2\x82\xac", TestBsd("%.4s", "a\xe2\x82\xac"));
   EXPECT_EQ("[a   ]", TestBsd("[%-4.3s]", "a\xe2\x82\xac"));
   /* The precision bounds what is read: this text has no terminator. */
   char unterminated[3] = {'a', 'b', 'c'};
   EXPECT_EQ("abc", TestBsd("%.3s", unterminated));
   EXPECT_EQ("(null)", TestBsd("%s", (char *)nullptr));
   EXPECT_EQ("(nu", TestBsd("%.3s", (char *)nullptr));
}

TEST(BsdVsnprintf, Utf16StringsAreConvertedToUtf8)
{
   EXPECT_EQ("\xf0\x9f\x98\x80", TestBsd("%ls", u"\xD83D\xDE00"));
   EXPECT_EQ("\xed\xb0\x80", TestBsd("%ls", u"\xDC00"));
   EXPECT_EQ("ab", TestBsd("%S", u"ab\xD800"));
   EXPECT_EQ("\xed\xa0\x80" "a", TestBsd("%S", u"\xD800" u"a"));
   EXPECT_EQ("a\xc3\xa9\xe2\x82\xac", TestBsd("%S", u"a\u00e9\u20ac"));
   EXPECT_EQ("a", TestBsd("%.3S", u"a\u20ac"));
   EXPECT_EQ("a\xe2\x82\xac", TestBsd("%.4S", u"a\u20ac"));
   EXPECT_EQ("", TestBsd("%.3S", u"\xD83D\xDE00"));
   EXPECT_EQ("[   \xc3\xa9]", TestBsd("[%5S]", u"\u00e9"));
   EXPECT_EQ("(null)", TestBsd("%S", (char16_t *)nullptr));
   /* Long enough to need more than one conversion buffer. */
   std::u16string longText(1000, u'\u00e9');
   std::string want;
   for (int i = 0; i < 1000; i++) {
      want += "\xc3\xa9";
   }
   EXPECT_EQ(want, TestBsd("%S", longText.c_str()));
}

TEST(BsdVsnprintf, WideCharactersGoThroughTheLocale)
{
   {
      TestLocale utf8("C.UTF-8");
      if (utf8.ok()) {
         EXPECT_EQ("\xe2\x82\xac", TestBsd("%lc", 0x20AC));
         EXPECT_EQ("[  \xe2\x82\xac]", TestBsd("[%5C]", 0x20AC));
      }
   }
   TestLocale c("C");
   ASSERT_TRUE(c.ok());
   EXPECT_EQ("A", TestBsd("%lc", 'A'));
   /* Not representable in the C locale: the whole call fails. */
   EXPECT_EQ("<error>", TestBsd("ab%lc", 0x20AC));
   /* A truncating helper keeps what was written before the failure. */
   char buf[8];
   memset(buf, 'x', sizeof buf);
   EXPECT_EQ(-1, Str_FormatTrunc(buf, sizeof buf, "ab%lccd", 0x20AC));
   EXPECT_STREQ("ab", buf);
}

TEST(BsdVsnprintf, OddConversions)
{
   EXPECT_EQ("y5", TestBsd("%y%d", 5));
   EXPECT_EQ("[    y]", TestBsd("[%5y]", 5));
   EXPECT_EQ("%", TestBsd("%%"));
   EXPECT_EQ("abc", TestBsd("abc%"));
   EXPECT_EQ("ab", TestBsd("ab%-5"));
   /* "a" prints itself but consumes the double it was given. */
   EXPECT_EQ("a|7", TestBsd("%a|%d", 1.0, 7));
   /* Zero padding applies to every conversion but inf and nan. */
   EXPECT_EQ("000ab", TestBsd("%05s", "ab"));
   /* A NUL byte from %c is part of the output. */
   std::string nul = TestBsd("a%cb", 0);
   EXPECT_EQ(std::string("a\0b", 3), nul);
   /* Grouping without a grouping locale changes nothing. */
   TestLocale c("C");
   EXPECT_EQ(TestLibc("%'d %'10.2f", 1234567, 1234567.5), TestBsd("%'d %'10.2f", 1234567, 1234567.5));
}

TEST(BsdVsnprintf, CountStoresByTheSizeModifier)
{
   signed char hh = 0;
   short h = 0;
   int n = 0;
   long l = -1;
   long long ll = -1;
   size_t z = 7;
   intmax_t j = 0;
   ptrdiff_t t = 0;
   EXPECT_EQ("abcdefghij", TestBsd("a%hhnb%hnc%nd%lne%llnf%zng%jnh%tnij", &hh, &h, &n, &l, &ll,
                                   &z, &j, &t));
   EXPECT_EQ(1, hh);
   EXPECT_EQ(2, h);
   EXPECT_EQ(3, n);
   EXPECT_EQ(4L, l);
   EXPECT_EQ(5LL, ll);
   EXPECT_EQ(6u, z);
   EXPECT_EQ(7, j);
   EXPECT_EQ(8, t);
   /* Counted output includes what a fixed buffer could not hold. */
   char buf[4];
   char *p = buf;
   int count = 0;
   auto fixed = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int r = bsd_vsnprintf(&p, sizeof buf, fmt, ap);
      va_end(ap);
      return r;
   };
   EXPECT_EQ(10, fixed("%s%n", "0123456789", &count));
   EXPECT_EQ(10, count);
}

int
Fixed(char *buf, size_t size, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *p = buf;
   int r = bsd_vsnprintf(&p, size, fmt, ap);
   va_end(ap);
   return r;
}

TEST(BsdVsnprintf, FixedModeWritesWhatFitsAndCountsTheRest)
{
   char buf[16];
   memset(buf, 'x', sizeof buf);
   EXPECT_EQ(10, Fixed(buf, 5, "%s", "0123456789"));
   EXPECT_STREQ("0123", buf);
   EXPECT_EQ('x', buf[5]);

   memset(buf, 'x', sizeof buf);
   EXPECT_EQ(10, Fixed(buf, 0, "%s", "0123456789"));
   EXPECT_EQ('x', buf[0]);

   EXPECT_EQ(10, Fixed(buf, 1, "%s", "0123456789"));
   EXPECT_STREQ("", buf);

   EXPECT_EQ(10, Fixed(buf, 11, "%s", "0123456789"));
   EXPECT_STREQ("0123456789", buf);

   /* Many pieces, most of them dropped. */
   EXPECT_EQ(40, Fixed(buf, 8, "%d%d%d%d%d%d%d%d%d%d", 1000, 1001, 1002, 1003, 1004, 1005, 1006,
                       1007, 1008, 1009));
   EXPECT_STREQ("1000100", buf);

   /* Huge widths: what fits is written, the rest only counted. */
   EXPECT_EQ(100000, Fixed(buf, sizeof buf, "%*d", 100000, 5));
   EXPECT_STREQ("               ", buf);
   EXPECT_EQ(100000, Fixed(buf, sizeof buf, "%-*d", 100000, 5));
   EXPECT_STREQ("5              ", buf);

   /* A total beyond the largest int is an error; up to it is not. */
   EXPECT_EQ(INT_MAX, Fixed(buf, sizeof buf, "%*d", INT_MAX, 1));
   EXPECT_EQ(-1, Fixed(buf, sizeof buf, "%*d%d", INT_MAX, 1, 2));
}

TEST(BsdVsnprintf, AllocatingModeGrowsAsNeeded)
{
   char *out = nullptr;
   auto alloc = [&](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      out = nullptr;
      int r = bsd_vsnprintf(&out, 0, fmt, ap);
      va_end(ap);
      return r;
   };
   EXPECT_EQ(0, alloc(""));
   ASSERT_NE(nullptr, out);
   EXPECT_STREQ("", out);
   free(out);

   std::string big(10000, 'q');
   EXPECT_EQ(10002, alloc("<%s>", big.c_str()));
   EXPECT_EQ("<" + big + ">", std::string(out));
   free(out);

   EXPECT_EQ(5000, alloc("%5000d", 7));
   EXPECT_EQ(TestLibc("%5000d", 7), std::string(out));
   free(out);

   /* Growth in many small steps across many flushes. */
   std::string fmt;
   for (int i = 0; i < 300; i++) {
      fmt += "piece %1$d, ";
   }
   EXPECT_EQ(TestLibc(fmt.c_str(), 12345), TestBsd(fmt.c_str(), 12345));

   /* A failing conversion stores nothing. */
   TestLocale c("C");
   EXPECT_EQ(-1, alloc("%lc", 0x20AC));
   EXPECT_EQ(nullptr, out);
}

/* The values on both sides of every power of ten and of two, and their negatives. */
std::vector<uint64_t>
DigitCountEdges()
{
   std::vector<uint64_t> v = {0, UINT64_MAX};
   for (uint64_t p = 1;; p *= 10) {
      v.insert(v.end(), {p - 1, p, p + 1});
      if (p > UINT64_MAX / 10) {
         break;
      }
   }
   for (int k = 1; k < 64; k++) {
      v.insert(v.end(), {((uint64_t)1 << k) - 1, (uint64_t)1 << k});
   }
   for (size_t i = 0, n = v.size(); i < n; i++) {
      v.push_back(0 - v[i]);   /* INT_MIN and INT64_MIN among them */
   }
   return v;
}

template <class T>
void
CompareDigitCountEdges(const char *size, const char *convs, Mismatches *m)
{
   static const std::vector<uint64_t> edges = DigitCountEdges();
   for (const char *spec : {"", "+", " ", "#", "-24", "024", "#30", ".0", ".21", "+.3", "-#8.4"}) {
      for (const char *c = convs; *c != 0; c++) {
         std::string fmt = std::string("<%") + spec + size + *c + ">";
         for (uint64_t e : edges) {
            T v = (T)e;
            m->Check(fmt + " of " + std::to_string(v), TestLibc(fmt.c_str(), v),
                     TestBsd(fmt.c_str(), v));
         }
      }
   }
}

TEST(BsdVsnprintf, IntegersMatchLibcAtEveryDigitCount)
{
   Mismatches m;
   CompareDigitCountEdges<int>("", "diouxX", &m);
   CompareDigitCountEdges<long>("l", "diouxX", &m);
   CompareDigitCountEdges<long long>("ll", "diouxX", &m);
   CompareDigitCountEdges<size_t>("z", "ouxX", &m);
   CompareDigitCountEdges<short>("h", "diouxX", &m);
   EXPECT_TRUE(m.list.empty()) << m.Report();
}

TEST(BsdVsnprintf, FixedBuffersCutIntegersWhereLibcDoes)
{
   /*
    * At every buffer size each conversion is written whole, cut inside,
    * or not at all; bytes past the terminator stay as they were.
    */
#define PLAIN_INTS "a%d|%u|%lx|%llX|%zu|%lld|%i|%5d|%-3x.%d", INT_MIN, UINT_MAX, \
      LONG_MAX, (long long)UINT64_MAX, SIZE_MAX, LLONG_MIN, -7, 42, 10, 0
   std::string all = TestLibc(PLAIN_INTS);
   for (size_t size = 0; size <= all.size() + 2; size++) {
      char ours[160];
      char theirs[160];
      ASSERT_LT(all.size() + 2, sizeof ours);
      memset(ours, 'x', sizeof ours);
      memset(theirs, 'x', sizeof theirs);
      EXPECT_EQ((int)all.size(), Fixed(ours, size, PLAIN_INTS)) << size;
      EXPECT_EQ((int)all.size(), snprintf(theirs, size, PLAIN_INTS)) << size;
      EXPECT_EQ(0, memcmp(ours, theirs, sizeof ours)) << "buffer of " << size << ": \""
                                                       << std::string(ours, sizeof ours) << "\"";
   }
#undef PLAIN_INTS

   /* Allocating mode grows under many integers of a short format. */
#define MANY_INTS "%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld%lld", \
      LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, \
      LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN
   EXPECT_EQ(TestLibc(MANY_INTS), TestBsd(MANY_INTS));
#undef MANY_INTS
}

TEST(BsdVsnprintf, DigitGroupingFollowsTheLocale)
{
   TestLocale en("en_US.UTF-8");
   if (!en.ok()) {
      GTEST_SKIP() << "en_US.UTF-8 is not installed";
   }
   Mismatches m;
   for (const char *fmt : {"%'d", "%'u", "%'15d", "%'-15d|", "%'015d", "%'+d", "%'.2f",
                           "%'f", "%'20.3f", "%'.0f", "%'g", "%'d"}) {
      for (int v : {0, 12, 123, 1234, -12345, 1234567, INT_MIN}) {
         if (strchr(fmt, 'f') || strchr(fmt, 'g')) {
            m.Check(fmt, ThreeDigitExponent(TestLibc(fmt, v * 1.5)), TestBsd(fmt, v * 1.5));
         } else {
            m.Check(fmt, TestLibc(fmt, v), TestBsd(fmt, v));
         }
      }
   }
   m.Check("%'ld", TestLibc("%'ld", LONG_MIN), TestBsd("%'ld", LONG_MIN));
   m.Check("%'f", TestLibc("%'f", 1e300), TestBsd("%'f", 1e300));
   /* A conversion without grouping before and after one with it. */
   m.Check("%.1f %'d %e", ThreeDigitExponent(TestLibc("%.1f %'d %e", 1.5, 1234567, 2.5)),
           TestBsd("%.1f %'d %e", 1.5, 1234567, 2.5));
   EXPECT_TRUE(m.list.empty()) << m.Report();
   EXPECT_EQ("1,234,567", TestBsd("%'d", 1234567));
   /* Hex and octal are never grouped. */
   EXPECT_EQ("12d687", TestBsd("%'x", 1234567));
}

TEST(BsdVsnprintf, UnevenDigitGroupingFollowsTheLocale)
{
   /* Groups of three, then of two: 12,34,567. */
   TestLocale in("en_IN.UTF-8");
   if (!in.ok()) {
      GTEST_SKIP() << "en_IN.UTF-8 is not installed";
   }
   Mismatches m;
   for (long long v : {0LL, 123LL, 1234LL, 123456LL, 1234567LL, -9876543210LL, LLONG_MAX}) {
      m.Check("%'lld", TestLibc("%'lld", v), TestBsd("%'lld", v));
      m.Check("%'.1f", TestLibc("%'.1f", (double)v), TestBsd("%'.1f", (double)v));
   }
   EXPECT_TRUE(m.list.empty()) << m.Report();
   EXPECT_EQ("12,34,567", TestBsd("%'d", 1234567));
}

}  // namespace
