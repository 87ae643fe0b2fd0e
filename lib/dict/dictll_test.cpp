/*
 * dictll_test.cpp --
 *
 *    Tests of the line layer: what one line parses to, reading lines of
 *    a stream, and that every value the writer renders reads back
 *    unchanged.
 */
#include "dict/dictll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ParsedLine {
   bool entry;
   std::string name;
   std::string value;
};

ParsedLine
Parse(const std::string &line)
{
   char *name;
   char *value;
   ParsedLine out;
   out.entry = DictLL_ReadLine(line.data(), line.size(), &name, &value);
   if (out.entry) {
      out.name = name;
      out.value = value;
   } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(value, nullptr);
   }
   free(name);
   free(value);
   return out;
}

struct EntryCase {
   const char *line;
   const char *name;
   const char *value;
};

class DictLLEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DictLLEntryTest, ParsesNameAndValue)
{
   ParsedLine p = Parse(GetParam().line);
   ASSERT_TRUE(p.entry) << GetParam().line;
   EXPECT_EQ(p.name, GetParam().name);
   EXPECT_EQ(p.value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
   Lines, DictLLEntryTest,
   ::testing::Values(EntryCase{"a = 1", "a", "1"}, EntryCase{"a=\"1\"", "a", "1"},
                     EntryCase{"  a = \"1\"   # note", "a", "1"},
                     EntryCase{"\ta\t=\t\"1\"\t\t# note", "a", "1"},
                     EntryCase{"a = 1#c", "a", "1"}, EntryCase{"a =", "a", ""},
                     EntryCase{"a = \"\"", "a", ""},
                     EntryCase{"a = \"x # y = z\"", "a", "x # y = z"},
                     EntryCase{"path = \"C:|5CTemp\"", "path", "C:\\Temp"},
                     EntryCase{"v = a|zz", "v", "a|zz"}, EntryCase{"v = |7c|7C", "v", "||"},
                     EntryCase{"v = \"|22q|22\"", "v", "\"q\""},
                     EntryCase{"ide0:0.file\x80name = x", "ide0:0.file\x80name", "x"},
                     EntryCase{"a\r = 1", "a\r", "1"}));

class DictLLNonEntryTest : public ::testing::TestWithParam<const char *> {};

TEST_P(DictLLNonEntryTest, IsNoEntry)
{
   EXPECT_FALSE(Parse(GetParam()).entry) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Lines, DictLLNonEntryTest,
                         ::testing::Values("a = 1 2", "a = \"1\" x", "a \"1\"", "= 1", "",
                                           "   ", "# comment", "  #a = 1", "a = \"open",
                                           "a", "a b = 1"));

TEST(DictLLWrite, EntryAndRawLines)
{
   ByteBuf out;
   ByteBuf_Init(&out);
   const char *value = "va|ue \"q\"\r\n\x1A#";
   DictLL_WriteLine(&out, "name", value, strlen(value));
   DictLL_WriteLine(&out, nullptr, "# kept as it is |", 17);
   std::string text(out.storage, out.size);
   EXPECT_EQ(text, "name = \"va|7Cue |22q|22|0D|0A|1A#\"\n# kept as it is |\n");
   ByteBuf_Destroy(&out);
}

TEST(DictLLWrite, EveryByteReadsBack)
{
   std::string value;
   for (int c = 1; c < 256; c++) {
      value += (char)c;
   }
   ByteBuf out;
   ByteBuf_Init(&out);
   DictLL_WriteLine(&out, "all", value.data(), value.size());
   ASSERT_GT(out.size, 1u);
   /* One line: the only LF is the line end. */
   std::string line(out.storage, out.size - 1);
   EXPECT_EQ(line.find('\n'), std::string::npos);
   EXPECT_EQ(line.find('\r'), std::string::npos);
   ParsedLine p = Parse(line);
   ASSERT_TRUE(p.entry);
   EXPECT_EQ(p.name, "all");
   EXPECT_EQ(p.value, value);
   ByteBuf_Destroy(&out);
}

TEST(DictLLReadFromFile, EntriesOtherLinesAndTheEnd)
{
   /* A value longer than any fixed buffer, and a last line without its LF. */
   std::string longValue(100000, 'v');
   std::string text = "a = 1\n# no entry\n\nlong = " + longValue + "\r\nb=\"x|41\"";
   FILE *stream = fmemopen(text.data(), text.size(), "r");
   ASSERT_NE(stream, nullptr);
   struct Want {
      const char *name;  /* NULL: a line that is no entry */
      std::string value;
   };
   /* The CR ends a line of its own, so an empty line follows "long". */
   const std::vector<Want> wants = {
      {"a", "1"}, {nullptr, ""}, {nullptr, ""}, {"long", longValue}, {nullptr, ""}, {"b", "xA"},
   };
   for (const Want &want : wants) {
      char *name = (char *)1;
      char *value = (char *)1;
      ASSERT_EQ(DictLL_ReadLineFromFile(stream, &name, &value), STREAM_READLINE_LINE);
      if (want.name == nullptr) {
         EXPECT_EQ(name, nullptr);
         EXPECT_EQ(value, nullptr);
      } else {
         ASSERT_NE(name, nullptr);
         EXPECT_STREQ(name, want.name);
         EXPECT_EQ(std::string(value), want.value);
      }
      free(name);
      free(value);
   }
   char *name = (char *)1;
   char *value = (char *)1;
   EXPECT_EQ(DictLL_ReadLineFromFile(stream, &name, &value), STREAM_READLINE_EOF);
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(value, nullptr);
   fclose(stream);
}

}  // namespace
