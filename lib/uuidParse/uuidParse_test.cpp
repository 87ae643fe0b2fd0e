/*
 * uuidParse_test.cpp --
 *
 *    Tests of UUID_Parse: the layout it accepts, the texts it refuses, and
 *    the bytes it leaves stored when it refuses a value part-way.
 */
#include "uuidParse/uuidParse.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t EXPECTED[16] = {0x56, 0x4d, 0x12, 0x34, 0xab, 0xcd, 0xef, 0x01,
                              0x23, 0x45, 0x67, 0x89, 0x9a, 0xbc, 0xde, 0xf0};

TEST(UuidParse, SixteenHexPairsGiveTheirBytes)
{
   const char *accepted[] = {
      "56 4d 12 34 ab cd ef 01-23 45 67 89 9a bc de f0",
      "56 4D 12 34 AB CD EF 01-23 45 67 89 9A BC DE F0",
      "56 4d 12 34 ab cd ef 01- 23 45 67 89 9a bc de f0",
      "  56\t4d 12   34 ab cd ef 1-23 45 67 89 9a bc de f0 trailing text",
      "0x56 4d 12 34 ab cd ef 01-23 45 67 89 9a bc de 0f0",
   };
   for (const char *text : accepted) {
      uint8_t out[16] = {};
      ASSERT_TRUE(UUID_Parse(out, text)) << text;
      EXPECT_EQ(memcmp(out, EXPECTED, 16), 0) << text;
   }
}

TEST(UuidParse, RefusesOtherLayouts)
{
   const char *refused[] = {
      "",
      "56 4d 12 34 ab cd ef 01-23 45 67 89 9a bc de",        /* fifteen values */
      "56 4d 12 34 ab cd ef 01 23 45 67 89 9a bc de f0",     /* no hyphen */
      "56 4d 12 34 ab cd ef 01 -23 45 67 89 9a bc de f0",    /* blank before it */
      "56 4d 12 34 ab cd ef-01 23 45 67 89 9a bc de f0",     /* hyphen too early */
      "564d1234-abcd-ef01-2345-67899abcdef0",                /* canonical form */
      "56 4d 12 34 ab cd ef 01-23 45 67 89 9a bc de zz",
   };
   for (const char *text : refused) {
      uint8_t out[16];
      EXPECT_FALSE(UUID_Parse(out, text)) << text;
   }
   uint8_t out[16];
   EXPECT_FALSE(UUID_Parse(out, nullptr));
}

TEST(UuidParse, LargeValueStopsAfterTheBytesBeforeIt)
{
   uint8_t out[16];
   memset(out, 0xEE, sizeof out);
   EXPECT_FALSE(UUID_Parse(out, "01 02 03 04 100 06 07 08-09 0a 0b 0c 0d 0e 0f 10"));
   const uint8_t stored[5] = {0x01, 0x02, 0x03, 0x04, 0xEE};
   EXPECT_EQ(memcmp(out, stored, 5), 0);

   /* Values too large for 32 bits are refused, never wrapped into a byte. */
   const char *huge[] = {
      "100000000 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10",
      "1000000000000000000000000000000000001 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10",
      "-1 02 03 04 05 06 07 08-09 0a 0b 0c 0d 0e 0f 10",
   };
   for (const char *text : huge) {
      EXPECT_FALSE(UUID_Parse(out, text)) << text;
   }
}

}  // namespace
