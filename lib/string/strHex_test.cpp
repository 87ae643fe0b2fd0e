/*
 * strHex_test.cpp --
 *
 *    Str_HexBytes: as many bytes as a third of the buffer holds, spaces
 *    between them and the NUL in place of the last one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "string/str.h"

namespace {

struct HexCase {
   size_t size;
   size_t count;
   const char *text;
   bool allFitted;
};

TEST(StrHexBytes, WritesWhatFitsAndSaysWhetherAllDid)
{
   const uint8_t bytes[] = {0x0A, 0xFF, 0x3c, 0x00};
   const HexCase cases[] = {
      {8, 3, "0A FF", false},        /* 8 / 3 = 2 bytes fit */
      {9, 3, "0A FF 3C", true},
      {3, 1, "0A", true},
      {2, 1, "", false},
      {64, 4, "0A FF 3C 00", true},
      {64, 0, "", true},
   };
   for (const HexCase &c : cases) {
      char buf[65];
      memset(buf, 'z', sizeof buf);
      EXPECT_EQ(Str_HexBytes(buf, c.size, bytes, c.count), c.allFitted) << c.size;
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(buf[c.size], 'z') << "nothing past the buffer";
   }
   char untouched = 'z';
   EXPECT_FALSE(Str_HexBytes(&untouched, 0, bytes, 1));
   EXPECT_EQ(untouched, 'z');
}

}  // namespace
