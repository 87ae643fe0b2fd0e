/*
 * escape_test.cpp --
 *
 *    Escaping bytes as a prefix and two hex digits: the exact encoded
 *    text, decoding of every form (upper and lower case, broken escapes),
 *    and round trips of arbitrary bytes.
 */
#include "misc/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Table {
   int flags[256] = {};
   Table(std::initializer_list<unsigned char> bytes)
   {
      for (unsigned char b : bytes) {
         flags[b] = 1;
      }
   }
};

std::string
Encode(const char *prefix, const Table &t, const std::string &in)
{
   size_t len = 12345;
   char *out = Escape_Encode(prefix, t.flags, in.data(), in.size(), &len);
   EXPECT_NE(out, nullptr);
   std::string s(out, len);
   EXPECT_EQ(out[len], '\0');
   free(out);
   return s;
}

std::string
Decode(char esc, const std::string &in)
{
   size_t len = 12345;
   char *out = Escape_Decode(esc, in.data(), in.size(), &len);
   EXPECT_NE(out, nullptr);
   std::string s(out, len);
   EXPECT_EQ(out[len], '\0');
   free(out);
   return s;
}

} // namespace

TEST(EscapeTest, QuoteAndBarWithBarPrefix)
{
   Table t{'"', '|'};
   EXPECT_EQ(Encode("|", t, "a\"b|c"), "a|22b|7Cc");
   EXPECT_EQ(Decode('|', "a|22b|7Cc"), "a\"b|c");
}

TEST(EscapeTest, UpperCaseDigitsAndMultiBytePrefix)
{
   Table t{0x00, 0xAB, '\n', '\r'};
   EXPECT_EQ(Encode("%%", t, std::string("x\0y\xAB\r\n", 6)), "x%%00y%%AB%%0D%%0A");
}

TEST(EscapeTest, PrefixIsNotEscapedUnlessMarked)
{
   Table none{};
   EXPECT_EQ(Encode("|", none, "a|b"), "a|b");
   Table bar{'|'};
   size_t len = 0;
   char *out = Escape_EncodeChar('|', bar.flags, "a|b", 3, &len);
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(std::string(out, len), "a|7Cb");
   free(out);
}

TEST(EscapeTest, DecodeForms)
{
   struct Case {
      const char *in;
      std::string out;
   } cases[] = {
      {"C:|5CTemp", "C:\\Temp"},
      {"a|zz", "a|zz"},
      {"|7c|7C", "||"},
      {"end|", "end|"},
      {"end|4", "end|4"},
      {"|4|41", "|4A"},
      {"||41", "|A"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Decode('|', c.in), c.out) << c.in;
   }
   EXPECT_EQ(Decode('|', std::string("a|00b", 5)), std::string("a\0b", 3));
}

TEST(EscapeTest, EveryByteRoundTrips)
{
   Table all{};
   for (int &f : all.flags) {
      f = 1;
   }
   std::string bytes;
   for (int i = 0; i < 256; i++) {
      bytes += (char)i;
   }
   std::string encoded = Encode("#", all, bytes);
   EXPECT_EQ(encoded.size(), 3u * 256);
   EXPECT_EQ(encoded.substr(0, 9), "#00#01#02");
   EXPECT_EQ(Decode('#', encoded), bytes);

   /* Only some bytes escaped: still the same bytes back. */
   Table some{'#', 0, 0xFF, ' '};
   EXPECT_EQ(Decode('#', Encode("#", some, bytes)), bytes);
}
