/*
 * bitset_test.cpp --
 *
 *    Tests of bit sets, the text helpers and the XOR checksum.
 */
#include "misc/bitset.h"
#include "misc/textUtil.h"
#include "misc/xorChecksum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the bit sets, the token, number and line helpers for text, and the XOR checksum, mostly
// by running tables of inputs and expected results through one loop. Output variables are often
// preloaded with a marker value, so a test can tell whether a failing call wrote to them. Sets
// made by the helper are released by a smart pointer, while the resize and clone tests use raw
// pointers and free them by hand, because a resize may move the block.
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using BitSetPtr = std::unique_ptr<BitSet, FreeDeleter>;

// Sets bits straight in the words, so the searches and the union are tested on input that does not
// depend on them. Each listed bit must lie below n rounded up to 32, as nothing checks the index.
BitSetPtr
MakeSet(uint32_t n, std::initializer_list<uint32_t> bits = {})
{
   BitSetPtr set(BitSet_Alloc(n));
   for (uint32_t b : bits) {
      set->words[b / 32] |= 1u << (b % 32);
   }
   return set;
}

TEST(BitSet, AllocRoundsToWords)
{
   const struct {
      // The counts sit on both sides of a word boundary: 32 still fits one word and 33 needs a
      // second. A count of 0 gives a valid set with no words, not NULL.
      uint32_t n, words;
   } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {1000, 32}};
   for (const auto &c : cases) {
      BitSetPtr set(BitSet_Alloc(c.n));
      ASSERT_NE(nullptr, set) << c.n;
      EXPECT_EQ(c.words, set->numWords) << c.n;
      EXPECT_EQ(c.words * 32, set->numBits) << c.n;
      for (uint32_t i = 0; i < set->numWords; i++) {
         EXPECT_EQ(0u, set->words[i]);
      }
   }
   // Rounding this up would give 2^32 bits, which numBits cannot hold, so the call fails before it
   // allocates anything.
   EXPECT_EQ(nullptr, BitSet_Alloc(UINT32_MAX));
}

TEST(BitSet, FindNextInEmptySet)
{
   BitSetPtr set = MakeSet(33);
   // 77 is a marker: the failed search below must leave index alone.
   uint32_t index = 77;
   EXPECT_FALSE(BitSet_FindNext(set.get(), 0, true, &index));
   EXPECT_EQ(77u, index);
   EXPECT_TRUE(BitSet_FindNext(set.get(), 0, false, &index));
   EXPECT_EQ(0u, index);
   // The 33 bits asked for became 64, so bit 63 exists and is clear, while 64 is the first start
   // past the end.
   EXPECT_TRUE(BitSet_FindNext(set.get(), 63, false, &index));
   EXPECT_EQ(63u, index);
   EXPECT_FALSE(BitSet_FindNext(set.get(), 64, false, &index));
   EXPECT_FALSE(BitSet_FindNext(set.get(), 1000, false, &index));
}

TEST(BitSet, FindNextAcrossWords)
{
   // The set bits lie on word edges: 31 and 32 touch across a boundary, 95 and 127 each end a
   // word, and word 1 has just its lowest bit set. The search from 33 for a set bit therefore
   // finds nothing in the rest of word 1 and goes on to 95.
   BitSetPtr set = MakeSet(128, {3, 31, 32, 95, 127});
   const struct {
      uint32_t start;
      bool value;
      bool found;
      // The index is compared only when found is true, so the 0 in the last row is a filler. That
      // row starts at 127, the last bit, which is set, so no clear bit follows.
      uint32_t index;
   } cases[] = {
      {0, true, true, 3},     {3, true, true, 3},     {4, true, true, 31},
      {32, true, true, 32},   {33, true, true, 95},   {96, true, true, 127},
      {0, false, true, 0},    {3, false, true, 4},    {31, false, true, 33},
      {95, false, true, 96},  {127, false, false, 0},
   };
   for (const auto &c : cases) {
      uint32_t index = 0;
      EXPECT_EQ(c.found, BitSet_FindNext(set.get(), c.start, c.value, &index))
         << c.start << " " << c.value;
      if (c.found) {
         EXPECT_EQ(c.index, index) << c.start << " " << c.value;
      }
   }
}

TEST(BitSet, FindRun)
{
   uint32_t first = 0, length = 0;
   BitSetPtr empty = MakeSet(33);
   EXPECT_TRUE(BitSet_FindRun(empty.get(), 0, false, &first, &length));
   EXPECT_EQ(0u, first);
   // With no set bit to end it, the clear run reaches the rounded count of 64, not the 33 asked
   // for.
   EXPECT_EQ(64u, length);
   EXPECT_FALSE(BitSet_FindRun(empty.get(), 0, true, &first, &length));

   BitSetPtr set = MakeSet(96, {5, 6, 7, 30, 31, 32, 33, 95});
   const struct {
      uint32_t start;
      bool value;
      // A start inside a run gives the rest of that run: from 6, bits 6 and 7 remain, so the
      // length is 2. The run 30 to 33 crosses a word boundary and is still reported as one of
      // length 4. Bit 95 is the last of the set, so its run is closed by the bit count.
      uint32_t first, length;
   } cases[] = {
      {0, true, 5, 3},  {6, true, 6, 2},   {8, true, 30, 4}, {34, true, 95, 1},
      {0, false, 0, 5}, {5, false, 8, 22}, {34, false, 34, 61},
   };
   for (const auto &c : cases) {
      EXPECT_TRUE(BitSet_FindRun(set.get(), c.start, c.value, &first, &length))
         << c.start << " " << c.value;
      EXPECT_EQ(c.first, first) << c.start << " " << c.value;
      EXPECT_EQ(c.length, length) << c.start << " " << c.value;
   }
   EXPECT_FALSE(BitSet_FindRun(set.get(), 96, false, &first, &length));
}

TEST(BitSet, UnionCountsNewBits)
{
   BitSetPtr source = MakeSet(8, {1, 5});
   BitSetPtr target = MakeSet(8, {5});
   EXPECT_EQ(1u, BitSet_Union(source.get(), target.get()));
   EXPECT_EQ((1u << 1) | (1u << 5), target->words[0]);
   // A second union adds nothing, because the target already has both bits.
   EXPECT_EQ(0u, BitSet_Union(source.get(), target.get()));

   /* Only the words both sets have take part. */
   BitSetPtr wide = MakeSet(96, {0, 40, 90});
   // 40 bits take two words, so bits 0 to 63 are shared with the three-word set.
   BitSetPtr narrow = MakeSet(40, {1});
   EXPECT_EQ(2u, BitSet_Union(wide.get(), narrow.get()));   /* 0 and 40; 90 is beyond */
   EXPECT_EQ(3u, narrow->words[0]);
   // Bit 40 is bit 8 of word 1.
   EXPECT_EQ(1u << 8, narrow->words[1]);
   // In the other direction bit 1 is the one bit that the wide set lacks.
   EXPECT_EQ(1u, BitSet_Union(narrow.get(), wide.get()));
   EXPECT_EQ(3u, wide->words[0]);
}

TEST(TextUtil, GetNextToken)
{
   size_t pos = 0;
   const char *text = ",,a,b";
   std::vector<std::string> tokens;
   // Each token is a separate heap string that the caller frees. Leading and repeated delimiters
   // give no empty tokens, so \",,a,b\" yields two, and the position ends at 5, the length of the
   // text.
   for (char *t; (t = TextUtil_GetNextToken(&pos, text, ",")) != nullptr;) {
      tokens.push_back(t);
      free(t);
   }
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), tokens);
   EXPECT_EQ(5u, pos);

   pos = 0;
   char *t = TextUtil_GetNextToken(&pos, "  key = value ;", " =;");
   EXPECT_STREQ("key", t);
   free(t);
   // The position stops on the character right after the token: key fills 2 to 4, so it is 5. The
   // next call skips the space, the equals sign and the next space before it reads value.
   EXPECT_EQ(5u, pos);
   t = TextUtil_GetNextToken(&pos, "  key = value ;", " =;");
   EXPECT_STREQ("value", t);
   free(t);
   // Just a space and a semicolon are left, both delimiters, so there is no further token.
   EXPECT_EQ(nullptr, TextUtil_GetNextToken(&pos, "  key = value ;", " =;"));

   pos = 0;
   EXPECT_EQ(nullptr, TextUtil_GetNextToken(&pos, "", ","));
   EXPECT_EQ(nullptr, TextUtil_GetNextToken(&pos, ",,,", ","));
}

TEST(TextUtil, StrToLong)
{
   const char *text = "12ab";
   const char *cursor = text;
   int32_t value = -1;
   // This parser reads a decimal prefix and moves the cursor past it, so trailing text is not an
   // error. The caller looks at the cursor to see what stopped the number.
   EXPECT_TRUE(TextUtil_StrToLong(&value, &cursor));
   EXPECT_EQ(12, value);
   EXPECT_EQ('a', *cursor);

   // No sign is accepted, not even a plus, and 2147483648 is one above the largest int32_t. On
   // failure neither the cursor nor the value may change.
   const char *bad[] = {"ab", "", "-5", "+5", "2147483648", "99999999999999999999"};
   for (const char *b : bad) {
      cursor = b;
      value = -1;
      EXPECT_FALSE(TextUtil_StrToLong(&value, &cursor)) << b;
      EXPECT_EQ(b, cursor) << b;
      EXPECT_EQ(-1, value) << b;
   }
   cursor = "2147483647 ";
   EXPECT_TRUE(TextUtil_StrToLong(&value, &cursor));
   EXPECT_EQ(2147483647, value);
   EXPECT_STREQ(" ", cursor);
}

TEST(TextUtil, StrToIntAndUint)
{
   // Here the whole text must be a number, unlike the prefix parser above. A leading 0x means
   // hexadecimal and a leading 0 octal, so 010 is 8 and 08 fails because 8 is no octal digit.
   const struct {
      const char *text;
      bool ok;
      int32_t value;
   } ints[] = {
      {"0x10", true, 16},   {"10x", false, 0},    {"10", true, 10},
      {"010", true, 8},     {"0", true, 0},       {"-0x10", true, -16},
      {"+7", true, 7},      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},           {"2147483648", false, 0},
      {"", false, 0},       {"-", false, 0},      {"0x", false, 0},
      {"08", false, 0},     {"0xg", false, 0},    {"1 ", false, 0},
   };
   for (const auto &c : ints) {
      int32_t value = 12345;
      EXPECT_EQ(c.ok, TextUtil_StrToInt(&value, c.text)) << c.text;
      // On failure the marker 12345 must still be there, which shows that the output is written on
      // success alone.
      EXPECT_EQ(c.ok ? c.value : 12345, value) << c.text;
   }

   const struct {
      const char *text;
      bool ok;
      uint32_t value;
   } uints[] = {
      {"4294967295", true, 4294967295u}, {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"4294967296", false, 0},          {"-1", false, 0},
      {"017", true, 15},                 {"12abc", false, 0},
   };
   for (const auto &c : uints) {
      uint32_t value = 12345;
      EXPECT_EQ(c.ok, TextUtil_StrToUint(&value, c.text)) << c.text;
      EXPECT_EQ(c.ok ? c.value : 12345u, value) << c.text;
   }
}

TEST(TextUtil, MaxLineLength)
{
   const struct {
      std::string text;
      size_t expected;
   } cases[] = {
      {"", 0}, {"abc", 3}, {"abc\n", 4}, {"a\nbbbb\ncc", 5}, {"a\nbb\nccccccc", 7}, {"\n\n", 1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expected, TextUtil_MaxLineLength(c.text.data(), c.text.size())) << c.text;
   }
}

TEST(TextUtil, PrefixSuffixAndEquality)
{
   EXPECT_TRUE(TextUtil_StartsWith("abcdef", "abc"));
   EXPECT_TRUE(TextUtil_StartsWith("abc", ""));
   EXPECT_FALSE(TextUtil_StartsWith("abcdef", "ABC"));
   EXPECT_FALSE(TextUtil_StartsWith("ab", "abc"));
   EXPECT_TRUE(TextUtil_StartsWithNoCase("abcdef", "ABC"));
   EXPECT_FALSE(TextUtil_StartsWithNoCase("ab", "AbC"));
   EXPECT_TRUE(TextUtil_EndsWith("file.cfg", ".cfg"));
   EXPECT_FALSE(TextUtil_EndsWith("file.cfg", ".CFG"));
   EXPECT_FALSE(TextUtil_EndsWith("g", ".cfg"));
   EXPECT_TRUE(TextUtil_EqualNoCase("Pelqar", "pELQAR"));
   EXPECT_FALSE(TextUtil_EqualNoCase("Pelqar", "Pelqa"));
   // The characters [ and { differ only in bit 0x20, as the two cases of a letter do. Folding case
   // by that bit alone would wrongly call these strings equal.
   EXPECT_FALSE(TextUtil_EqualNoCase("a[", "A{"));
}

TEST(XorChecksum, WordsAndTail)
{
   const uint8_t five[] = {0x01, 0x00, 0x00, 0x00, 0x02};
   // The first four bytes form the word 1 and the leftover byte counts as the word 2, so the
   // result is 1 ^ 2 = 3.
   EXPECT_EQ(3u, Util_XorChecksum32(five, sizeof five));
   EXPECT_EQ(0u, Util_XorChecksum32(five, 0));

   const uint8_t seven[] = {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC};
   // Bytes are taken with the lowest first, and the three tail bytes are filled up with a zero at
   // the top: AA BB CC becomes 0x00CCBBAA.
   EXPECT_EQ(0x44332211u ^ 0x00CCBBAAu, Util_XorChecksum32(seven, sizeof seven));

   /* Unaligned buffers give the same sum. */
   uint8_t buffer[13] = {0};
   memcpy(buffer + 1, seven, sizeof seven);
   EXPECT_EQ(Util_XorChecksum32(seven, sizeof seven), Util_XorChecksum32(buffer + 1, sizeof seven));

   const uint8_t twice[] = {1, 2, 3, 4, 1, 2, 3, 4};
   // Two equal words cancel out under XOR.
   EXPECT_EQ(0u, Util_XorChecksum32(twice, sizeof twice));
}

}  // namespace

TEST(BitSet, ResizeRoundsGrowsWithZerosAndShrinks)
{
   struct Case { uint32_t from, to, wantBits, wantWords; };
   // 64 to 40 changes nothing, since 40 rounds back up to 64. 32 to 0 leaves a header without
   // words, and 0 to 65 starts from such a set.
   const Case cases[] = {
      {32, 33, 64, 2}, {64, 40, 64, 2}, {64, 64, 64, 2}, {96, 32, 32, 1},
      {32, 0, 0, 0},   {0, 65, 96, 3},  {32, 1000, 1024, 32},
   };
   for (const Case &c : cases) {
      BitSet *set = BitSet_Alloc(c.from);
      ASSERT_NE(nullptr, set);
      for (uint32_t i = 0; i < set->numWords; i++) {
         // Each word gets its own value, so a word that is lost, moved or not cleared shows up
         // below.
         set->words[i] = 0xa5a5a5a5u + i;
      }
      uint32_t oldWords = set->numWords;
      ASSERT_TRUE(BitSet_Resize(&set, c.to)) << c.from << "->" << c.to;
      EXPECT_EQ(c.wantBits, set->numBits) << c.from << "->" << c.to;
      EXPECT_EQ(c.wantWords, set->numWords) << c.from << "->" << c.to;
      for (uint32_t i = 0; i < set->numWords; i++) {
         EXPECT_EQ(i < oldWords ? 0xa5a5a5a5u + i : 0u, set->words[i]) << c.from << "->" << c.to;
      }
      free(set);
   }
   BitSet *set = BitSet_Alloc(32);
   ASSERT_NE(nullptr, set);
   BitSet *before = set;
   // The size is refused before any reallocation, so both the pointer and the count must be as
   // they were.
   EXPECT_FALSE(BitSet_Resize(&set, UINT32_MAX));
   EXPECT_EQ(before, set);
   EXPECT_EQ(32u, set->numBits);
   free(set);
}

TEST(TextUtil, StrToInt64AgreesWithStrtoll)
{
   const char *texts[] = {
      "", "0", "16", "-16", "+7", "0x10", "0X1f", "010", "08", "12a", " 42", "42 ",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551616", "99999999999999999999", "-", "0x", "abc",
   };
   // strtoll with base 0 supplies the expected results, so the table holds only texts. Unlike the
   // 32-bit parsers, this one also stores a value when it fails: the digits read so far, or the
   // limit on overflow.
   for (const char *text : texts) {
      char *end;
      errno = 0;
      long long want = strtoll(text, &end, 0);
      // An empty text passes, because the end pointer already stands on the terminating zero;
      // \"-\" fails, because nothing is consumed and the end pointer stays on the minus.
      bool wantOk = *end == '\0' && errno != ERANGE;
      int64_t value = 12345;
      EXPECT_EQ(wantOk, TextUtil_StrToInt64(&value, text)) << '"' << text << '"';
      EXPECT_EQ(want, value) << '"' << text << '"';
   }
   int64_t value;
   EXPECT_TRUE(TextUtil_StrToInt64(&value, "0x10"));
   EXPECT_EQ(16, value);
   EXPECT_FALSE(TextUtil_StrToInt64(&value, "12a"));
   EXPECT_EQ(12, value);
   EXPECT_TRUE(TextUtil_StrToInt64(&value, ""));
   EXPECT_EQ(0, value);
}

TEST(BitSet, CloneCopiesCountsAndWords)
{
   // 0 tests a clone of the header alone, and 100 rounds up to four words.
   for (uint32_t bits : {0u, 32u, 100u}) {
      BitSet *set = BitSet_Alloc(bits);
      ASSERT_NE(nullptr, set);
      for (uint32_t i = 0; i < set->numWords; i++) {
         set->words[i] = 0x01020304u * (i + 1);
      }
      BitSet *copy = BitSet_Clone(set);
      ASSERT_NE(nullptr, copy);
      EXPECT_NE(set, copy);
      EXPECT_EQ(set->numBits, copy->numBits);
      EXPECT_EQ(set->numWords, copy->numWords);
      EXPECT_EQ(0, memcmp(set->words, copy->words, set->numWords * sizeof(uint32_t)));
      free(copy);
      free(set);
   }
}

TEST(TextUtil, IntTokensParseEachTokenWhole)
{
   /* Four tokens read from each text, by the signed and the unsigned form. */
   struct Case {
      const char *text;
      bool signedOk[4];
      int32_t signedValue[4];
      bool ok[4];
      uint32_t value[4];
   };
   const Case cases[] = {
      {"12, -3,x", {true, true, false, false}, {12, -3}, {true, false, false, false}, {12}},
      {" 4294967295 2147483648", {}, {}, {true, true, false, false}, {4294967295u, 2147483648u}},
      {"", {}, {}, {}, {}},
   };
   for (const Case &c : cases) {
      // The signed and unsigned readers keep separate positions, so a token that one refuses
      // cannot shift the other. Both values in the second text are too large for int32_t, yet fit
      // uint32_t.
      size_t sp = 0, up = 0;
      for (int i = 0; i < 4; i++) {
         int32_t sv = -99;
         uint32_t uv = 99;
         EXPECT_EQ(c.signedOk[i], TextUtil_GetSignedIntToken(&sv, &sp, c.text, ", "))
            << c.text << i;
         if (c.signedOk[i]) {
            EXPECT_EQ(c.signedValue[i], sv) << c.text << i;
         }
         EXPECT_EQ(c.ok[i], TextUtil_GetIntToken(&uv, &up, c.text, ", ")) << c.text << i;
         if (c.ok[i]) {
            EXPECT_EQ(c.value[i], uv) << c.text << i;
         }
      }
   }
}
