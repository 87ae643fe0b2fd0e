/*
 * str_test.cpp --
 *
 *    Tests of the Str_ helpers: the bounded copies and appends, UTF-8 safe
 *    truncation, the formatting forms and their "Buffer too small" stops
 *    (death tests, run in a fresh machine root so the panic's core dump
 *    and log land in a temporary directory).
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "string/strInt.h"
#include "string/stringTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

// Death tests search the child's stderr for this pattern; the hex part accepts any number, so the
// tests do not depend on where in the library the stop occurs.
const char *const kTooSmall = "Buffer too small 0x[0-9a-f]+";

class StrDeathTest : public ::testing::Test {
protected:
   // The "threadsafe" style starts the test binary again for each death test and runs the test
   // from its beginning, so set-up and the lines before EXPECT_DEATH run in the child too.
   void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
   TempRoot root_;
};

TEST(Str, CopyBoundedCopiesWhenTheTextFits)
{
   char buf[10];
   memset(buf, 'x', sizeof buf);
   // Nine characters and the terminator fill the 10 bytes exactly, the largest text that fits. The
   // return value is the destination itself.
   EXPECT_EQ(buf, Str_CopyBounded(buf, "123456789", sizeof buf));
   EXPECT_STREQ("123456789", buf);
   // Size 1 is enough for the empty text, whose terminator is all that gets written.
   EXPECT_EQ(buf, Str_CopyBounded(buf, "", 1));
   EXPECT_STREQ("", buf);
}

TEST_F(StrDeathTest, CopyBoundedStopsWhenTheTerminatorDoesNotFit)
{
   // One byte short: nine characters need 10.
   char buf[9];
   EXPECT_DEATH(Str_CopyBounded(buf, "123456789", sizeof buf), kTooSmall);
   // With size 0 even the terminator of an empty text has no place.
   EXPECT_DEATH(Str_CopyBounded(buf, "", 0), kTooSmall);
}

TEST(Str, AppendBoundedAndStrncat)
{
   char buf[8] = "abc";
   // 3 + 4 characters plus the terminator use all 8 bytes.
   Str_AppendBounded(buf, "defg", sizeof buf);
   EXPECT_STREQ("abcdefg", buf);

   char cat[6] = "abc";
   /* The count bounds it: 3 + 2 < 6 although the source is longer. */
   Str_Strncat(cat, sizeof cat, "defgh", 2);
   EXPECT_STREQ("abcde", cat);
   /* The source's length bounds it: 3 + 2 < 6 although the count is not. */
   char cat2[6] = "abc";
   Str_Strncat(cat2, sizeof cat2, "de", 100);
   EXPECT_STREQ("abcde", cat2);
   /* A source without a terminator within the count is read only that far. */
   char cat3[6] = "ab";
   // No terminator here, so a read beyond the count of 3 would leave the array. The result, 2 + 3
   // characters and a terminator, fills cat3 exactly.
   char raw[3] = {'x', 'y', 'z'};
   Str_Strncat(cat3, sizeof cat3, raw, 3);
   EXPECT_STREQ("abxyz", cat3);
}

TEST_F(StrDeathTest, AppendsStopWhenTheJoinedTextDoesNotFit)
{
   char buf[8] = "abc";
   // 3 + 5 characters make 8, which leaves no byte for the terminator. The call runs in the child,
   // so the parent's buffers stay as they were and cat can serve two checks below.
   EXPECT_DEATH(Str_AppendBounded(buf, "defgh", sizeof buf), kTooSmall);
   char cat[6] = "abc";
   EXPECT_DEATH(Str_Strncat(cat, sizeof cat, "defgh", 10), kTooSmall);
   // A bound computed as 3 + SIZE_MAX would wrap to 2 and seem to fit in 6; the stop must come
   // from the source's real length, 3 + 5.
   EXPECT_DEATH(Str_Strncat(cat, sizeof cat, "defgh", SIZE_MAX), kTooSmall);
}

TEST(Str, FindNulInBuffer)
{
   EXPECT_EQ(2u, Str_FindNulInBuffer("ab\0cd", 5));
   // With no NUL inside the given size, the answer is the size itself, so the result can be used
   // as a length in either case.
   EXPECT_EQ(3u, Str_FindNulInBuffer("abcde", 3));
   EXPECT_EQ(0u, Str_FindNulInBuffer("abc", 0));
}

TEST(Str, TrimToUtf8Boundary)
{
   // The first character covers bytes 0-1 and the second bytes 2-4. A cut at 1 therefore falls
   // back to 0, and cuts at 3 or 4 fall back to 2.
   const char *text = "\xc3\xa9\xe2\x82\xac";   /* é € */
   EXPECT_EQ(0u, Str_TrimToUtf8Boundary(0, text));
   EXPECT_EQ(0u, Str_TrimToUtf8Boundary(1, text));
   EXPECT_EQ(2u, Str_TrimToUtf8Boundary(2, text));
   EXPECT_EQ(2u, Str_TrimToUtf8Boundary(3, text));
   EXPECT_EQ(2u, Str_TrimToUtf8Boundary(4, text));
   EXPECT_EQ(5u, Str_TrimToUtf8Boundary(5, text));
   EXPECT_EQ(3u, Str_TrimToUtf8Boundary(3, "abc"));
   // The four-byte character takes bytes 1-4, so a cut at 4 lacks its last byte and keeps just the
   // "a".
   const char *emoji = "a\xf0\x9f\x98\x80";
   EXPECT_EQ(1u, Str_TrimToUtf8Boundary(4, emoji));
   EXPECT_EQ(5u, Str_TrimToUtf8Boundary(5, emoji));
}

TEST(Str, FormatTruncKeepsWholeCharacters)
{
   char buf[8];
   const char *text = "a\xc3\xa9\xe2\x82\xac";   /* a é €: 1 + 2 + 3 bytes */
   memset(buf, 'x', sizeof buf);
   // Size 4 leaves 3 bytes for text, exactly the first two characters. The result -1 reports the
   // cut although the buffer holds usable text.
   EXPECT_EQ(-1, Str_FormatTrunc(buf, 4, "%s", text));
   EXPECT_STREQ("a\xc3\xa9", buf);
   EXPECT_EQ(6, Str_FormatTrunc(buf, 7, "%s", text));
   EXPECT_STREQ(text, buf);
   // Five text bytes would end inside the last character, so the text goes back to 3 bytes instead
   // of keeping two stray ones.
   EXPECT_EQ(-1, Str_FormatTrunc(buf, 6, "%s", text));
   EXPECT_STREQ("a\xc3\xa9", buf);
}

TEST(Str, FormatTruncWithNoRoomWritesNothing)
{
   char buf[4];
   memset(buf, 'x', sizeof buf);
   EXPECT_EQ(-1, Str_FormatTrunc(buf, 0, "%d", 5));
   // Even an empty result needs a byte for its terminator, so size 0 gives -1 here, while size 1
   // below gives 0.
   EXPECT_EQ(-1, Str_FormatTrunc(buf, 0, ""));
   EXPECT_EQ('x', buf[0]);
   /* A bad format leaves an empty, terminated buffer. */
   memset(buf, 'x', sizeof buf);
   EXPECT_EQ(-1, Str_FormatTrunc(buf, sizeof buf, "%5000$d", 1));
   EXPECT_STREQ("", buf);
   /* No buffer at all is a buffer of size 0. */
   EXPECT_EQ(-1, Str_FormatTrunc(nullptr, 0, "abc"));
   EXPECT_EQ(0, Str_FormatTrunc(buf, 1, ""));
   EXPECT_STREQ("", buf);
}

TEST(Str, FormatToBufferReturnsTheLength)
{
   char buf[16];
   // 4 + 1 + 5 characters; the terminator is not counted.
   EXPECT_EQ(10, Str_FormatToBuffer(buf, sizeof buf, "%s-%05d", "abcd", 42));
   EXPECT_STREQ("abcd-00042", buf);
}

TEST_F(StrDeathTest, FormatToBufferStopsWhenTheTextDoesNotFit)
{
   char buf[4];
   EXPECT_DEATH(Str_FormatToBuffer(buf, sizeof buf, "%s", "abcd"), kTooSmall);
   /* A formatting failure stops the process as well. */
   EXPECT_DEATH(
      {
         TestLocale c("C");
         Str_FormatToBuffer(buf, sizeof buf, "%lc", 0x20AC);
      },
      kTooSmall);
}

TEST(Str, FormatAllocGivesTheLength)
{
   size_t len = 99;
   char *s = Str_FormatAlloc(&len, "%s=%d", "\xc3\xa9t\xc3\xa9", 7);
   ASSERT_NE(nullptr, s);
   EXPECT_STREQ("\xc3\xa9t\xc3\xa9=7", s);
   // The length counts bytes, not characters: 5 for the accented word and 2 for "=7" make 7.
   EXPECT_EQ(strlen(s), len);
   free(s);

   // The length pointer may be null, and an empty text still yields a buffer that the caller must
   // free.
   s = Str_FormatAlloc(nullptr, "%s", "");
   ASSERT_NE(nullptr, s);
   EXPECT_STREQ("", s);
   free(s);

   // The "C" locale has no multibyte form for 0x20AC, which makes %lc fail. The guard lasts to the
   // end of the test, so the later formatting runs in that locale too.
   TestLocale c("C");
   len = 99;
   EXPECT_EQ(nullptr, Str_FormatAlloc(&len, "%lc", 0x20AC));
   // A failed call leaves the caller's length untouched.
   EXPECT_EQ(99u, len);

   s = Str_FormatAllocOrDie(&len, "%d%s", 12, "ab");
   EXPECT_STREQ("12ab", s);
   EXPECT_EQ(4u, len);
   free(s);
}

TEST_F(StrDeathTest, FormatAllocOrDieStopsOnFailure)
{
   // This stop carries a different message from the bounded forms; the pattern also requires
   // str.cpp and a line number on that same line of output.
   EXPECT_DEATH(
      {
         TestLocale c("C");
         Str_FormatAllocOrDie(nullptr, "%lc", 0x20AC);
      },
      "NOT_IMPLEMENTED [^\n]*str\\.cpp:[0-9]+");
}

TEST(Str, WideCopyAndFormat)
{
   char16_t buf[4];
   // The size counts char16_t units, not bytes: three letters and the terminator make 4.
   EXPECT_EQ(buf, Str_WideCopyBounded(buf, u"abc", 4));
   EXPECT_EQ(u"abc", std::u16string(buf));

   char16_t out[8];
   // The %s argument of a wide format is narrow UTF-8. Its 5 bytes become 3 units, and "-42"
   // brings the total to 6.
   EXPECT_EQ(6, Str_WideFormatToBuffer(out, 8, u"%s-%d", "\xc3\xa9t\xc3\xa9", 42));
   EXPECT_EQ(u"\u00e9t\u00e9-42", std::u16string(out));
}

TEST_F(StrDeathTest, WideFormsStopWhenTheTextDoesNotFit)
{
   char16_t buf[4];
   EXPECT_DEATH(Str_WideCopyBounded(buf, u"abcd", 4), kTooSmall);
   /* Exactly the size is too small: the terminator must fit too. */
   EXPECT_DEATH(Str_WideFormatToBuffer(buf, 4, u"%d", 1234), kTooSmall);
   EXPECT_DEATH(Str_WideFormatToBuffer(buf, 0, u""), kTooSmall);
}

TEST(StrFindBytes, SearchesOnlyUpToTheFirstNul)
{
   // The NUL at index 5 splits the array, and nothing terminates its end, so a search has to
   // respect the size. "cab" lies at 2-4: size 5 just includes it, size 4 does not.
   static const char buf[] = {'a', 'b', 'c', 'a', 'b', '\0', 'x', 'y', 'z', 'c'};
   struct Case {
      const char *needle;
      size_t size;
      int expected; /* offset, -1 for none */
   } const cases[] = {
      {"", 10, 0},
      {"ab", 10, 0},
      {"ca", 10, 2},
      {"cab", 5, 2},
      {"cab", 4, -1},    /* cut by size */
      {"xyz", 10, -1},   /* after the NUL */
      {"bx", 10, -1},    /* across the NUL */
      {"abd", 10, -1},
      {"a", 0, -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.needle) + " in " + std::to_string(c.size));
      const char *found = Str_FindBytes(buf, c.needle, c.size);
      // A null result becomes -1, so hits and misses compare against one int.
      EXPECT_EQ(c.expected, found == nullptr ? -1 : (int)(found - buf));
   }
}

}  // namespace

namespace {

// Packs its arguments into the va_list that Str_Vaswprintf takes. The caller frees the result;
// stopOnFailure false lets a test see null instead of a stopped process.
char16_t *
VaswprintfOf(size_t *length, bool stopOnFailure, const char16_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char16_t *r = Str_Vaswprintf(length, fmt, args, stopOnFailure);
   va_end(args);
   return r;
}

int
VsnwprintfOf(char16_t *buf, size_t size, const char16_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int r = Str_Vsnwprintf(buf, size, fmt, args);
   va_end(args);
   return r;
}

}  // namespace

TEST(StrWide, AllocFormatsEmptyShortAndGrowingTexts)
{
   /* The empty format once doubled a zero-size buffer forever. */
   const std::string longText(1000, 'x'), y63(63, 'y'), z64(64, 'z');
   // arg points into the strings declared above, so they must outlive the table. With the
   // terminator, the 63- and 64-character texts need 64 and 65 units.
   struct Case { const char16_t *fmt; const char *arg; std::u16string want; };
   const Case cases[] = {
      {u"", "", u""},
      {u"%s", "", u""},
      {u"a%sb", "\xc3\xa9", u"a\u00e9b"},
      {u"%s", y63.c_str(), std::u16string(63, u'y')},
      {u"%s", z64.c_str(), std::u16string(64, u'z')},
      {u"[%s]", longText.c_str(), u"[" + std::u16string(1000, u'x') + u"]"},
   };
   for (const Case &c : cases) {
      // A value that no case expects, so a length left unwritten fails the check below.
      size_t length = 12345;
      char16_t *out = VaswprintfOf(&length, true, c.fmt, c.arg);
      ASSERT_NE(nullptr, out) << std::string(c.arg);
      EXPECT_EQ(c.want, std::u16string(out));
      EXPECT_EQ(c.want.size(), length);
      free(out);
   }
   char16_t *out = Str_Aswprintf(nullptr, u"%d-%d", 4, 2);
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(u"4-2", std::u16string(out));
   free(out);
}

TEST(StrWide, AllocGivesNullForARefusedFormat)
{
   /* A cut UTF-8 argument set to fail the call: NULL, not endless growth. */
   StrSetWideUtf8KeepsPartial(false);
   size_t length = 7;
   // "\xc3" opens a two-byte character whose second byte is absent.
   EXPECT_EQ(nullptr, VaswprintfOf(&length, false, u"xy%s", "\xc3"));
   EXPECT_EQ(7u, length);
   // The switch belongs to no object and would carry over into later tests. The checks above are
   // EXPECT, not ASSERT, so a failure there still reaches this line.
   StrSetWideUtf8KeepsPartial(true);
}

TEST(StrWide, BoundedFormatAnswersMinusOneWhenItDoesNotFit)
{
   char16_t buf[4];
   EXPECT_EQ(3, VsnwprintfOf(buf, 4, u"%d", 123));
   EXPECT_EQ(u"123", std::u16string(buf));
   // Four digits and the terminator need 5 units. Unlike Str_WideFormatToBuffer, this form reports
   // the misfit to its caller and does not stop the process.
   EXPECT_EQ(-1, VsnwprintfOf(buf, 4, u"%d", 1234));
   EXPECT_EQ(-1, VsnwprintfOf(buf, 0, u"%d", 1));
   // A null buffer is refused even when the stated size is not 0.
   EXPECT_EQ(-1, VsnwprintfOf(nullptr, 8, u"%d", 1));
}
