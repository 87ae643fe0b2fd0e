/*
 * streamReadLine_test.cpp --
 *
 *    Tests of Stream_ReadLine over real streams: the three line ends, a
 *    last line without one, lines longer than any first buffer, the
 *    maximum length, NUL bytes inside a line, and a read error.
 */
#include "misc/streamReadLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crt.h"

namespace {

/* A stream that reads text (a temporary file, so it is a real FILE). */
FILE *
StreamOf(const std::string &text)
{
   FILE *f = tmpfile();
   EXPECT_NE(f, nullptr);
   fwrite(text.data(), 1, text.size(), f);
   rewind(f);
   return f;
}

/* Every line of the stream, then checks that it ends with EOF. */
std::vector<std::string>
AllLines(const std::string &text, size_t maxLength = 0)
{
   FILE *f = StreamOf(text);
   std::vector<std::string> lines;
   for (;;) {
      char *line = reinterpret_cast<char *>(1);
      size_t length = 99;
      int result = Stream_ReadLine(f, &line, maxLength, &length);
      if (result == STREAM_READLINE_EOF) {
         EXPECT_EQ(line, nullptr);
         break;
      }
      EXPECT_EQ(result, STREAM_READLINE_LINE);
      if (result != STREAM_READLINE_LINE) {
         break;
      }
      EXPECT_EQ(line[length], '\0');
      lines.emplace_back(line, length);
      free(line);
   }
   fclose(f);
   return lines;
}

using Lines = std::vector<std::string>;

TEST(StreamReadLine, LineEnds)
{
   EXPECT_EQ(AllLines("a\r\nb"), (Lines{"a", "", "b"}));
   EXPECT_EQ(AllLines("one\ntwo\n"), (Lines{"one", "two"}));
   EXPECT_EQ(AllLines("one\rtwo\r"), (Lines{"one", "two"}));
   EXPECT_EQ(AllLines("last without end"), (Lines{"last without end"}));
   EXPECT_EQ(AllLines("\n\n"), (Lines{"", ""}));
   EXPECT_EQ(AllLines(""), Lines{});
}

TEST(StreamReadLine, LongLinesAndNulBytes)
{
   std::string longLine(300000, 'x');
   longLine[150000] = 'y';
   EXPECT_EQ(AllLines(longLine + "\n" + "tail"), (Lines{longLine, "tail"}));
   EXPECT_EQ(AllLines(longLine), Lines{longLine});
   std::string withNul("a\0b", 3);
   EXPECT_EQ(AllLines(withNul + "\n"), Lines{withNul});
}

TEST(StreamReadLine, LengthIsOptional)
{
   FILE *f = StreamOf("abc\n");
   char *line = nullptr;
   ASSERT_EQ(Stream_ReadLine(f, &line, 0, nullptr), STREAM_READLINE_LINE);
   EXPECT_STREQ(line, "abc");
   free(line);
   fclose(f);
}

TEST(StreamReadLine, MaximumLength)
{
   EXPECT_EQ(AllLines("abcd\nab\n", 4), (Lines{"abcd", "ab"}));

   std::string big(5000, 'z');
   FILE *f = StreamOf("abcde\n" + big + "\nok\n");
   char *line = reinterpret_cast<char *>(1);
   PlatCrt_SetErrno(0);
   EXPECT_EQ(Stream_ReadLine(f, &line, 4, nullptr), STREAM_READLINE_ERROR);
   EXPECT_EQ(line, nullptr);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_E2BIG);
   fclose(f);

   f = StreamOf(big + "\nok\n");
   PlatCrt_SetErrno(0);
   EXPECT_EQ(Stream_ReadLine(f, &line, 1000, nullptr), STREAM_READLINE_ERROR);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_E2BIG);
   fclose(f);
}

TEST(StreamReadLine, ReadErrorFails)
{
   /* A stream open for writing only fails its first read. */
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   FILE *writeOnly = fdopen(dup(fileno(f)), "w");
   ASSERT_NE(writeOnly, nullptr);
   char *line = reinterpret_cast<char *>(1);
   PlatCrt_SetErrno(0);
   EXPECT_EQ(Stream_ReadLine(writeOnly, &line, 0, nullptr), STREAM_READLINE_ERROR);
   EXPECT_EQ(line, nullptr);
   EXPECT_EQ(PlatCrt_GetErrno(), CRT_EBADF);
   fclose(writeOnly);
   fclose(f);
}

}  // namespace
