/*
 * utilStrings_test.cpp --
 *
 *    Tests of combined strings: the escaped form byte for byte, the round
 *    trip, and texts that are not combined texts.
 */
#include "misc/utilStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

TEST(UtilStringsTest, CombinedTextsEscapeNulAndHashAndSplitBack)
{
   struct Case {
      std::vector<const char *> strings;
      const char *combined;
   } cases[] = {
      {{"abc"}, "abc#00"},
      {{"m-1", "creator"}, "m-1#00creator#00"},
      {{"a#b", "", "10"}, "a#23b#00#0010#00"},
   };
   for (const Case &c : cases) {
      char *text = Util_CombineStrings(c.strings.data(), c.strings.size());
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.combined);
      size_t count = 99;
      char **parts = Util_SplitStrings(text, &count);
      ASSERT_NE(parts, nullptr);
      ASSERT_EQ(count, c.strings.size());
      for (size_t i = 0; i < count; i++) {
         EXPECT_STREQ(parts[i], c.strings[i]);
      }
      EXPECT_EQ(parts[count], nullptr);
      Util_FreeStringList(parts, count);
      free(text);
   }
}

TEST(UtilStringsTest, TextsThatAreNotCombinedAreRefused)
{
   size_t count = 0;
   for (const char *bad : {"abc", "a#0", "a#zz#00", "x#00y"}) {
      EXPECT_EQ(Util_SplitStrings(bad, &count), nullptr) << bad;
   }
   /* Lower-case escapes are read too. */
   char **parts = Util_SplitStrings("a#2fb#00", &count);
   ASSERT_NE(parts, nullptr);
   EXPECT_STREQ(parts[0], "a/b");
   Util_FreeStringList(parts, count);
   const char *withNull[] = {"a", nullptr};
   EXPECT_EQ(Util_CombineStrings(withNull, 2), nullptr);
   EXPECT_EQ(Util_CombineStrings(nullptr, 0), nullptr);
}
