/*
 * msgfmt_test.cpp --
 *
 *    Message formats: how the parser splits a format, which kind every
 *    printf conversion collects (and by which C type it takes the value),
 *    the collector's errors, the caller-buffer mode, and formatting
 *    against collected arguments with its kind checks.
 */
#include "misc/msgfmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err/err.h"

namespace {

/* Collected arguments and the error text of one MsgFmt_GetArgs call. */
struct Collected {
   bool ok = false;
   std::vector<MsgFmtArg> args;
   MsgFmtArg *raw = nullptr;
   int count = -1;
   std::string error;

   ~Collected() { MsgFmt_FreeArgs(raw, count); }
};

void
CollectV(Collected *c, const char *fmt, va_list ap)
{
   char *error = (char *)"unset";
   c->ok = MsgFmt_GetArgsSimple(fmt, ap, &c->raw, &c->count, &error);
   if (c->ok) {
      EXPECT_EQ(error, nullptr);
      c->args.assign(c->raw, c->raw + c->count);
   } else {
      ASSERT_NE(error, nullptr);
      c->error = error;
      free(error);
      c->raw = nullptr;
      c->count = 0;
   }
}

void
Collect(Collected *c, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   CollectV(c, fmt, ap);
   va_end(ap);
}

/* The formatted text, or "<NULL>". */
std::string
Format(const char *fmt, const Collected &c)
{
   size_t len = 0;
   char *text = MsgFmt_FormatWithArgs(&len, fmt, c.raw, c.count);
   if (text == nullptr) {
      return "<NULL>";
   }
   std::string s(text);
   EXPECT_EQ(len, s.size());
   free(text);
   return s;
}

/* What the parser reports, as one text: [text] and {pos|conversion}. */
struct ParseLog {
   std::string out;
};

int
LogText(void *data, const char *text, size_t len)
{
   ((ParseLog *)data)->out += "[" + std::string(text, len) + "]";
   return 0;
}

int
LogConversion(void *data, const char *pos, size_t posLen, const char *conv, size_t convLen)
{
   ((ParseLog *)data)->out +=
      "{" + std::string(pos, posLen) + "|" + std::string(conv, convLen) + "}";
   return 0;
}

std::string
Parse(const char *fmt, int *rc = nullptr)
{
   ParseLog log;
   int r = MsgFmt_Parse(fmt, LogText, LogConversion, &log);
   if (rc != nullptr) {
      *rc = r;
   }
   return r == 0 ? log.out : "rc=" + std::to_string(r);
}

} // namespace

TEST(MsgFmtParseTest, SplitsTextAndConversions)
{
   EXPECT_EQ(Parse("a%sb%-10.3ldc"), "[a]{1|s}[b]{2|-10.3ld}[c]");
   EXPECT_EQ(Parse("%2$s is %1$I64d"), "{2|s}[ is ]{1|I64d}");
   EXPECT_EQ(Parse("100%%"), "[100][%]");
   EXPECT_EQ(Parse("%%%d%%"), "[%]{1|d}[%]");
   EXPECT_EQ(Parse("%10d"), "{1|10d}");
   EXPECT_EQ(Parse("%'+#x %S"), "{1|'+#x}[ ]{2|S}");
   EXPECT_EQ(Parse(""), "");
}

TEST(MsgFmtParseTest, MalformedFormats)
{
   for (const char *fmt : {"%1$s %s", "%s %1$s", "%*d", "%.*s", "%y", "abc%", "%5", "%l",
                           "%1$", "%$d"}) {
      int rc = 0;
      Parse(fmt, &rc);
      EXPECT_EQ(rc, -2) << fmt;
   }
}

TEST(MsgFmtParseTest, NegativeCallbackResultEndsTheParse)
{
   int calls = 0;
   auto stop = [](void *data, const char *, size_t, const char *, size_t) -> int {
      ++*(int *)data;
      return -7;
   };
   EXPECT_EQ(MsgFmt_Parse("%d %d", nullptr, stop, &calls), -7);
   EXPECT_EQ(calls, 1);
}

TEST(MsgFmtGetArgsTest, EveryIntegerSize)
{
   Collected c;
   Collect(&c, "%d %i %hd %hhu %ld %lu %zu %Iu %Zd %td %I32d %lld %llu %qd %Ld %jd %I64x %o %X %c %C",
           -5, 6, (int)(short)-7, 255, (long)1 << 40, (unsigned long)3, (size_t)SIZE_MAX,
           (size_t)9, (size_t)10, (ptrdiff_t)-11, 12, (long long)INT64_MIN,
           (unsigned long long)UINT64_MAX, (long long)13, (long long)14, (intmax_t)15,
           (long long)0x123456789LL, 8, 0xAB, 'q', 0x263A);
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.count, 21);
   const struct {
      int type;
      int64_t value;
   } expected[] = {
      {MSGFMT_ARG_INT32, -5}, {MSGFMT_ARG_INT32, 6}, {MSGFMT_ARG_INT32, -7},
      {MSGFMT_ARG_INT32, 255}, {MSGFMT_ARG_INT32, (int64_t)1 << 40}, {MSGFMT_ARG_INT32, 3},
      {MSGFMT_ARG_INT32, -1}, {MSGFMT_ARG_INT32, 9}, {MSGFMT_ARG_INT32, 10},
      {MSGFMT_ARG_INT32, -11}, {MSGFMT_ARG_INT32, 12}, {MSGFMT_ARG_INT64, INT64_MIN},
      {MSGFMT_ARG_INT64, -1}, {MSGFMT_ARG_INT64, 13}, {MSGFMT_ARG_INT64, 14},
      {MSGFMT_ARG_INT64, 15}, {MSGFMT_ARG_INT64, 0x123456789LL}, {MSGFMT_ARG_INT32, 8},
      {MSGFMT_ARG_INT32, 0xAB}, {MSGFMT_ARG_INT32, 'q'}, {MSGFMT_ARG_INT32, 0x263A},
   };
   for (int i = 0; i < c.count; i++) {
      EXPECT_EQ(c.args[i].type, expected[i].type) << "position " << i + 1;
      EXPECT_EQ(c.args[i].v.signed64, expected[i].value) << "position " << i + 1;
   }
   /* Formatting back with the same format gives what printf would. */
   EXPECT_EQ(Format("%d %i %hd %hhu %ld %lu %zu %Iu %Zd %td %I32d %lld %llu %qd %Ld %jd %I64x "
                    "%o %X %c",
                    c),
             "-5 6 -7 255 1099511627776 3 18446744073709551615 9 10 -11 12 "
             "-9223372036854775808 18446744073709551615 13 14 15 123456789 10 AB q");
}

TEST(MsgFmtGetArgsTest, FloatsPointersAndStrings)
{
   int target = 0;
   Collected c;
   Collect(&c, "%f %e %g %a %lf %E %G %A %F %p %s %.3s %S %ls %hs %zs", 1.5, 2.5, 3.5, 4.5, 5.5,
           6.5, 7.5, 8.5, 9.5, (void *)&target, "text", "abcdef", u"wide", u"\u00e9t\u00e9",
           "h", "z");
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.count, 16);
   for (int i = 0; i < 9; i++) {
      EXPECT_EQ(c.args[i].type, MSGFMT_ARG_FLOAT64);
      EXPECT_EQ(c.args[i].v.float64, 1.5 + i);
   }
   EXPECT_EQ(c.args[9].type, MSGFMT_ARG_PTR);
   EXPECT_EQ(c.args[9].v.ptr, (void *)&target);
   EXPECT_EQ(c.args[10].type, MSGFMT_ARG_STRING8);
   EXPECT_STREQ(c.args[10].v.string8, "text");
   EXPECT_STREQ(c.args[11].v.string8, "abc");   /* the precision, at collection time */
   EXPECT_EQ(c.args[12].type, MSGFMT_ARG_STRING16);
   EXPECT_EQ(std::u16string(c.args[12].v.string16), u"wide");
   EXPECT_EQ(c.args[13].type, MSGFMT_ARG_STRING16);
   EXPECT_EQ(c.args[14].type, MSGFMT_ARG_STRING8);
   EXPECT_EQ(c.args[15].type, MSGFMT_ARG_STRING8);
   for (const MsgFmtArg &a : c.args) {
      EXPECT_EQ(a.p.text, nullptr);   /* no replacement after collecting */
   }
   /* Plain conversions number from 1: "%s" cannot take the double there. */
   EXPECT_EQ(Format("%s", c), "<NULL>");
   EXPECT_EQ(Format("%11$s|%12$s|%13$S|%14$ls|%1$5.1f|%2$.2e", c),
             "text|abc|wide|\u00e9t\u00e9|  1.5|2.50e+000");
}

TEST(MsgFmtGetArgsTest, PrecisionDoesNotCutACharacterAndWideStringsCount16BitUnits)
{
   Collected c;
   Collect(&c, "%.2s %.3S", "\u00e9x", u"abcdef");
   ASSERT_TRUE(c.ok) << c.error;
   EXPECT_STREQ(c.args[0].v.string8, "\u00e9");
   EXPECT_EQ(std::u16string(c.args[1].v.string16), u"abc");

   Collected d;
   Collect(&d, "%.1s", "\u00e9");
   ASSERT_TRUE(d.ok);
   EXPECT_STREQ(d.args[0].v.string8, "");

   /* Another use of the same string without precision keeps it whole. */
   Collected e;
   Collect(&e, "%1$.2s %1$s", "abcdef");
   ASSERT_TRUE(e.ok);
   EXPECT_STREQ(e.args[0].v.string8, "abcdef");
}

TEST(MsgFmtGetArgsTest, PositionsInAnyOrder)
{
   Collected c;
   Collect(&c, "%2$s is %1$d", 42, "answer");
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.count, 2);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_INT32);
   EXPECT_EQ(c.args[0].v.signed64, 42);
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8);
   EXPECT_STREQ(c.args[1].v.string8, "answer");
   EXPECT_EQ(Format("%2$s is %1$d", c), "answer is 42");
   EXPECT_EQ(Format("%1$d: %2$s", c), "42: answer");
   EXPECT_EQ(Format("%d: %s", c), "42: answer");
}

TEST(MsgFmtGetArgsTest, Errors)
{
   struct Case {
      const char *fmt;
      std::string error;
   } cases[] = {
      {"%1$s %s", "MsgFmt_GetArgs: error in format string"},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%3$d", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%1$d %3$d", "MsgFmt_GetArgs: gap in arguments at position 2"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
       "pos \"1\", type \"s\""},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%je", "MsgFmtGetArg1: %je not supported, pos \"1\", type \"je\""},
      {"%hhhd", "MsgFmtGetArg1: bad specifier, status -1, pos \"1\", type \"hhhd\""},
      {"%5.2.1d", "MsgFmtGetArg1: bad specifier, status -1, pos \"1\", type \"5.2.1d\""},
      {"%99999999999$d",
       "MsgFmtGetArg1: bad specifier, status -4, pos \"99999999999\", type \"d\""},
   };
   for (const Case &k : cases) {
      Collected c;
      Collect(&c, k.fmt, 1, 2, 3);
      EXPECT_FALSE(c.ok) << k.fmt;
      EXPECT_EQ(c.error, k.error) << k.fmt;
   }
}

TEST(MsgFmtGetArgsTest, NothingToCollect)
{
   Collected c;
   Collect(&c, "100%%");
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(c.count, 0);
   EXPECT_EQ(Format("100%%", c), "100%");
}

TEST(MsgFmtGetArgsTest, NoArrayWantedOnlyChecks)
{
   auto check = [](const char *fmt, ...) {
      va_list ap;
      va_start(ap, fmt);
      int count = -1;
      char *error = nullptr;
      bool ok = MsgFmt_GetArgs(fmt, ap, nullptr, &count, &error, nullptr, nullptr);
      va_end(ap);
      free(error);
      return ok ? count : -1;
   };
   EXPECT_EQ(check("%s %d", "x", 1), 2);
   EXPECT_EQ(check("%2$d", 1, 2), -1);
}

TEST(MsgFmtGetArgsTest, SystemErrorTextsAreRecognised)
{
   const char *text = Err_CodeToText(5);
   std::string sameBytes = text;
   Collected c;
   Collect(&c, "%s %s", text, sameBytes.c_str());
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(c.args[0].e.kind, MSGFMT_ERROR_WINDOWS);
   EXPECT_EQ(c.args[0].e.code, 5);
   EXPECT_STREQ(c.args[0].v.string8, text);
   EXPECT_NE(c.args[0].v.string8, text);        /* a copy */
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8); /* same text, not the error layer's */
   EXPECT_EQ(Format("%s", c), sameBytes);
}

TEST(MsgFmtGetArgsTest, CallerBufferHoldsArrayAndStrings)
{
   alignas(8) char buffer[512];
   auto run = [&](size_t size, MsgFmtArg **args, int *count, size_t *used, ...) {
      va_list ap;
      va_start(ap, used);
      *used = size;
      char *error = nullptr;
      bool ok = MsgFmt_GetArgs("%s %d %S", ap, args, count, &error, buffer + 1, used);
      va_end(ap);
      free(error);
      return ok;
   };
   MsgFmtArg *args = nullptr;
   int count = 0;
   size_t used = 0;
   ASSERT_TRUE(run(sizeof buffer - 1, &args, &count, &used, "hello", 7, u"wide"));
   ASSERT_EQ(count, 3);
   EXPECT_EQ((uintptr_t)args % 8, 0u);
   EXPECT_GE((char *)args, buffer + 1);
   EXPECT_LE((char *)args + used, buffer + sizeof buffer);
   size_t minimum = 3 * sizeof(MsgFmtArg) + 6 + 10;
   EXPECT_GE(used, minimum);
   EXPECT_LE(used, minimum + 8);
   EXPECT_STREQ(args[0].v.string8, "hello");
   EXPECT_GE(args[0].v.string8, buffer);
   EXPECT_LT(args[0].v.string8, buffer + sizeof buffer);
   EXPECT_EQ(args[1].v.signed64, 7);
   EXPECT_EQ(std::u16string(args[2].v.string16), u"wide");

   /* Too small: a failure, not an overrun. */
   EXPECT_FALSE(run(3 * sizeof(MsgFmtArg) + 4, &args, &count, &used, "hello", 7, u"wide"));
}

TEST(MsgFmtFormatTest, KindsMustFitTheConversion)
{
   Collected c;
   Collect(&c, "%d %lld %s %f %p %S", 1, (long long)2, "three", 4.0, (void *)0xBEEF, u"six");
   ASSERT_TRUE(c.ok);
   struct Case {
      const char *fmt;
      const char *out;
   } cases[] = {
      {"%1$d", "1"},
      {"%1$ld", "1"},            /* l, t, z take kind 1 or 2 */
      {"%2$ld", "2"},
      {"%2$zu", "2"},
      {"%2$td", "2"},
      {"%1$lld", "<NULL>"},      /* 64-bit sizes need kind 2 */
      {"%2$I64d", "2"},
      {"%2$d", "<NULL>"},        /* no size: kind 1 only */
      {"%1$c", "\x01"},
      {"%3$d", "<NULL>"},        /* "%d" against a string */
      {"%3$s", "three"},
      {"%6$s", "<NULL>"},
      {"%3$S", "<NULL>"},
      {"%6$S", "six"},
      {"%6$ls", "six"},
      {"%4$.1f", "4.0"},
      {"%4$Lf", "<NULL>"},
      {"%4$d", "<NULL>"},
      {"%1$f", "<NULL>"},
      {"%5$p", "BEEF"},
      {"%1$p", "<NULL>"},
      {"%7$d", "<NULL>"},        /* beyond the count */
      {"%1$n", "<NULL>"},
      {"%1$s %d", "<NULL>"},     /* malformed */
   };
   for (const Case &k : cases) {
      EXPECT_EQ(Format(k.fmt, c), k.out) << k.fmt;
   }
}

TEST(MsgFmtFormatTest, StringsReplacementsPrefixesAndNull)
{
   Collected c;
   Collect(&c, "%s %s %S %s", "@&!*@*@(msg.x)inner", (const char *)nullptr,
           (const char16_t *)nullptr, "plain");
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(c.args[1].v.string8, nullptr);
   EXPECT_EQ(Format("[%s] [%s] [%S] [%-7s]", c), "[inner] [(null)] [(null)] [plain  ]");
   c.raw[3].p.text = "instead";
   EXPECT_EQ(Format("%4$s", c), "instead");
}

TEST(MsgFmtFormatTest, GroupingAndWidthsComeFromTheEngine)
{
   Collected c;
   Collect(&c, "%d %u", 1234567, 42u);
   ASSERT_TRUE(c.ok);
   EXPECT_EQ(Format("%1$08d|%2$-4u|%2$+d|%2$#x", c), "01234567|42  |+42|0x2a");
}

TEST(MsgFmtTest, StripMsgId)
{
   EXPECT_STREQ(MsgFmt_StripMsgId("@&!*@*@(msg.a)Text"), "Text");
   EXPECT_STREQ(MsgFmt_StripMsgId("@&!*@*@(msg.a)"), "");
   const char *noClose = "@&!*@*@(msg.a Text";
   EXPECT_EQ(MsgFmt_StripMsgId(noClose), noClose);
   const char *noParen = "@&!*@*@msg.a)Text";
   EXPECT_EQ(MsgFmt_StripMsgId(noParen), noParen);
   const char *plain = "plain (text)";
   EXPECT_EQ(MsgFmt_StripMsgId(plain), plain);
}

namespace {

/* A copy owns its strings: it formats the same after the original is freed; NULL stays NULL. */
TEST(MsgFmtCopyArgs, CopyOwnsItsStringsAndKeepsNull)
{
   MsgFmtArg *copy = nullptr;
   int count = 0;
   std::string expected;
   {
      Collected c;
      std::string text = "disk.pqdk";
      Collect(&c, "%s %d %s %lld", text.c_str(), 42, (const char *)nullptr, 7LL);
      ASSERT_TRUE(c.ok);
      count = c.count;
      copy = MsgFmt_CopyArgs(c.raw, c.count);
      ASSERT_NE(nullptr, copy);
      EXPECT_NE(c.raw[0].v.string8, copy[0].v.string8);
      EXPECT_EQ(nullptr, copy[2].v.string8);
      expected = Format("%s %d %s %lld", c);
   }
   char *text = MsgFmt_FormatWithArgs(nullptr, "%s %d %s %lld", copy, count);
   ASSERT_NE(nullptr, text);
   EXPECT_EQ(expected, text);
   EXPECT_EQ(0u, expected.find("disk.pqdk 42 "));
   free(text);
   MsgFmt_FreeArgs(copy, count);

   MsgFmtArg *empty = MsgFmt_CopyArgs(nullptr, 0);
   EXPECT_NE(nullptr, empty);
   MsgFmt_FreeArgs(empty, 0);
}

TEST(MsgFmtCopyArgsDeathTest, WideStringsAreNotCopied)
{
   MsgFmtArg wide = {};
   wide.type = MSGFMT_ARG_STRING16;
   EXPECT_DEATH(MsgFmt_CopyArgs(&wide, 1), "NOT_IMPLEMENTED");
}

} // namespace
