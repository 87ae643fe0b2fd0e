/*
 * platCodePage_test.cpp --
 *
 *    Tests of the code-page stand-in: the ANSI code page setting, and the
 *    Windows behaviours of MultiByteToWideChar / WideCharToMultiByte that
 *    callers rely on (size queries, error numbers, invalid input, no
 *    best-fit characters, the used-default-character report).
 */
#include "platform/platCodePage.h"
#include "platform/platError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks the code-page calls against exact bytes, counts and error numbers. The fixture clears
// both sources of the ANSI page around each test, so PLAT_CP_ACP means 1252 unless a test changes
// it. ToWide and ToMulti run a conversion in the two steps callers use, a size query and then the
// real call, and give back a marker text when the query fails.
class PlatCodePage : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The variable and the setting are both process-wide, and a setting left behind would
      // outrank the variable.
      unsetenv("PELQAR_ANSI_CODEPAGE");
      PlatCodePage_SetAnsi(0);
   }
   void TearDown() override
   {
      // Cleared again so that later tests in the same process do not inherit a page from here.
      unsetenv("PELQAR_ANSI_CODEPAGE");
      PlatCodePage_SetAnsi(0);
   }
};

// Asks for the size, then converts into a string of exactly that size and expects the same count
// again. err holds the last error after the size query, so a failure must already show there. An
// empty input also yields the marker, because a source length of 0 is refused.
std::u16string
ToWide(uint32_t cp, uint32_t flags, const std::string &in, uint32_t *err)
{
   // Clears the error left by an earlier call, so err can only come from the query that follows.
   PlatError_SetLast(0);
   int n = PlatCodePage_MultiByteToWideChar(cp, flags, in.data(), (int)in.size(), nullptr, 0);
   *err = PlatError_GetLast();
   if (n == 0) {
      return u"<fail>";
   }
   std::u16string out((size_t)n, u'\0');
   int m = PlatCodePage_MultiByteToWideChar(cp, flags, in.data(), (int)in.size(), out.data(), n);
   EXPECT_EQ(m, n);
   return out;
}

// The same two steps in the other direction, with the default character left at "?". On success
// used holds the report of the second call; it must be null for the UTF pages, which refuse it.
std::string
ToMulti(uint32_t cp, uint32_t flags, const std::u16string &in, bool *used, uint32_t *err)
{
   PlatError_SetLast(0);
   int n = PlatCodePage_WideCharToMultiByte(cp, flags, in.data(), (int)in.size(), nullptr, 0,
                                            nullptr, used);
   *err = PlatError_GetLast();
   if (n == 0) {
      return "<fail>";
   }
   std::string out((size_t)n, '\0');
   int m = PlatCodePage_WideCharToMultiByte(cp, flags, in.data(), (int)in.size(), out.data(), n,
                                            nullptr, used);
   EXPECT_EQ(m, n);
   return out;
}

} // namespace

TEST_F(PlatCodePage, AnsiCodePageSetting)
{
   EXPECT_EQ(PlatCodePage_GetAnsi(), 1252u);
   setenv("PELQAR_ANSI_CODEPAGE", "932", 1);
   EXPECT_EQ(PlatCodePage_GetAnsi(), 932u);
   setenv("PELQAR_ANSI_CODEPAGE", "nonsense", 1);
   EXPECT_EQ(PlatCodePage_GetAnsi(), 1252u);
   setenv("PELQAR_ANSI_CODEPAGE", "1", 1);  /* no such code page */
   EXPECT_EQ(PlatCodePage_GetAnsi(), 1252u);
   setenv("PELQAR_ANSI_CODEPAGE", "1251", 1);
   // The variable still says 1251 here. The setting wins while it is non-zero, and setting 0 below
   // brings 1251 back.
   PlatCodePage_SetAnsi(936);
   EXPECT_EQ(PlatCodePage_GetAnsi(), 936u);
   PlatCodePage_SetAnsi(0);
   EXPECT_EQ(PlatCodePage_GetAnsi(), 1251u);
   EXPECT_TRUE(PlatCodePage_IsValid(PLAT_CP_ACP));
   EXPECT_TRUE(PlatCodePage_IsValid(28591));
   // The UTF-16 page is refused although ICU has a converter for that encoding.
   EXPECT_FALSE(PlatCodePage_IsValid(1200));
}

TEST_F(PlatCodePage, MultiByteToWideChar)
{
   uint32_t err;
   EXPECT_EQ(ToWide(PLAT_CP_ACP, PLAT_MB_ERR_INVALID_CHARS, "caf\xE9", &err), u"caf\u00E9");
   // In page 932 the two bytes 82 A0 form one character, so the result is a single unit.
   EXPECT_EQ(ToWide(932, PLAT_MB_ERR_INVALID_CHARS, "\x82\xA0", &err), u"\u3042");
   EXPECT_EQ(ToWide(28591, 0, "\xFF", &err), u"\u00FF");
   // Four UTF-8 bytes become two UTF-16 units, a surrogate pair.
   EXPECT_EQ(ToWide(PLAT_CP_UTF8, PLAT_MB_ERR_INVALID_CHARS, "\xF0\x9F\x98\x80", &err),
             u"\U0001F600");
   /* Invalid input: error 1113 with MB_ERR_INVALID_CHARS, the replacement character without. */
   EXPECT_EQ(ToWide(PLAT_CP_UTF8, PLAT_MB_ERR_INVALID_CHARS, "a\xFF", &err), u"<fail>");
   EXPECT_EQ(err, ERROR_NO_UNICODE_TRANSLATION);
   EXPECT_EQ(ToWide(PLAT_CP_UTF8, 0, "a\xFF", &err), u"a\uFFFD");
   // A lead byte whose second byte is absent counts as invalid input.
   EXPECT_EQ(ToWide(932, PLAT_MB_ERR_INVALID_CHARS, "\x82", &err), u"<fail>");
   EXPECT_EQ(err, ERROR_NO_UNICODE_TRANSLATION);

   /* -1 converts through the terminator. */
   char16_t buf[8];
   // Two letters and the terminator make 3, and the copied terminator is what lets the next line
   // read buf as a string.
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, "ab", -1, buf, 8), 3);
   EXPECT_EQ(std::u16string(buf), u"ab");
   /* Too small: 122; bad arguments: 87; bad flags: 1004; unknown code page: 87. */
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, "abc", 3, buf, 2), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   // A source length of 0 is an error, not an empty result.
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, "abc", 0, buf, 8), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, nullptr, 3, buf, 8), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   // A null destination is accepted only with a size of 0.
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, 0, "abc", 3, nullptr, 8), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   // The precomposed flag belongs to the table-based pages; UTF-8 refuses it.
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(PLAT_CP_UTF8, PLAT_MB_PRECOMPOSED, "a", 1, buf, 8), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_FLAGS);
   EXPECT_EQ(PlatCodePage_MultiByteToWideChar(1200, 0, "ab", 2, buf, 8), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}

TEST_F(PlatCodePage, WideCharToMultiByte)
{
   uint32_t err;
   // Starts as true, so the first EXPECT_FALSE proves that the call writes false itself.
   bool used = true;
   EXPECT_EQ(ToMulti(PLAT_CP_ACP, PLAT_WC_NO_BEST_FIT_CHARS, u"caf\u00E9\u20AC", &used, &err),
             "caf\xE9\x80");
   EXPECT_FALSE(used);
   /* No best fit: U+FF01 (fullwidth '!') becomes the default character and is reported. */
   EXPECT_EQ(ToMulti(PLAT_CP_ACP, PLAT_WC_NO_BEST_FIT_CHARS, u"a\uFF01", &used, &err), "a?");
   EXPECT_TRUE(used);
   /* With best fit allowed it becomes '!'. */
   EXPECT_EQ(ToMulti(PLAT_CP_ACP, 0, u"a\uFF01", &used, &err), "a!");
   EXPECT_FALSE(used);
   /* A character the page lacks altogether, and an unpaired surrogate. */
   EXPECT_EQ(ToMulti(PLAT_CP_ACP, PLAT_WC_NO_BEST_FIT_CHARS, u"\u4E00", &used, &err), "?");
   EXPECT_TRUE(used);
   // The escape ends before x, which is no hex digit. The lone surrogate becomes one "?" and the x
   // after it survives.
   EXPECT_EQ(ToMulti(PLAT_CP_ACP, PLAT_WC_NO_BEST_FIT_CHARS, u"\xD800x", &used, &err), "?x");
   EXPECT_TRUE(used);
   /* A caller's default character. */
   char out[8];
   used = false;
   // Page 932 has no U+00E9, so the caller's "*" is written and counted as one byte.
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(932, PLAT_WC_NO_BEST_FIT_CHARS, u"\u00E9", 1, out,
                                              8, "*", &used),
             1);
   EXPECT_EQ(out[0], '*');
   EXPECT_TRUE(used);
   EXPECT_EQ(ToMulti(932, PLAT_WC_NO_BEST_FIT_CHARS, u"\u3042", &used, &err), "\x82\xA0");

   /* UTF-8: U+FFFD for an unpaired surrogate, or 1113 with WC_ERR_INVALID_CHARS. */
   EXPECT_EQ(ToMulti(PLAT_CP_UTF8, 0, u"a\xDC00", nullptr, &err), "a\xEF\xBF\xBD");
   EXPECT_EQ(ToMulti(PLAT_CP_UTF8, PLAT_WC_ERR_INVALID_CHARS, u"a\xDC00", nullptr, &err), "<fail>");
   EXPECT_EQ(err, ERROR_NO_UNICODE_TRANSLATION);
   /* UTF-8 takes no default character and no best-fit flag. */
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, u"a", 1, out, 8, nullptr, &used), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
   // Both pointers are null here because otherwise the argument error 87 would come before the
   // flag error.
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, PLAT_WC_NO_BEST_FIT_CHARS, u"a", 1, out,
                                              8, nullptr, nullptr),
             0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_FLAGS);
   /* -1 through the terminator; too small: 122. */
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, 0, u"ab", -1, out, 8, nullptr, nullptr), 3);
   EXPECT_STREQ(out, "ab");
   // Three bytes do not fit into two, and the call fails instead of writing a shortened text.
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INSUFFICIENT_BUFFER);
   EXPECT_EQ(PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, 0, u"abc", 0, out, 8, nullptr, nullptr), 0);
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_PARAMETER);
}
