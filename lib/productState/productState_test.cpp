/*
 * productState_test.cpp --
 *
 *    Tests of product state: defaults, set values, the built texts and the
 *    serialised form.
 */
#include "productState/productState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

}  // namespace

TEST(ProductState, DefaultsAndBuiltTexts)
{
   EXPECT_STREQ(ProductState_GetName(), "Pelqar Benchra");
   EXPECT_STREQ(ProductState_GetRegistryKey(), "SOFTWARE\\Pelqar, Inc.\\Pelqar Benchra");
   EXPECT_EQ(ProductState_GetRegistryKey(), ProductState_GetRegistryKey());
   EXPECT_EQ(Take(ProductState_GetRegistryKeyFor("Other")), "SOFTWARE\\Pelqar, Inc.\\Other");
   char want[32];
   snprintf(want, sizeof want, "build-%05u", ProductState_GetBuildNumber());
   EXPECT_STREQ(ProductState_GetBuildString(), want);
   EXPECT_EQ(std::string(ProductState_GetFullVersion()),
             std::string(ProductState_GetVersion()) + " " + want);
   EXPECT_EQ(std::string(ProductState_GetNameVersion()),
             std::string("Pelqar Benchra ") + ProductState_GetVersion());
   EXPECT_EQ(ProductState_GetNameVersion(), ProductState_GetNameVersion());
   EXPECT_TRUE(ProductState_IsCapable(1));
   EXPECT_FALSE(ProductState_IsCapable(2));
   EXPECT_EQ(ProductState_GetCapabilities(), 1);
}

TEST(ProductState, SetAndSerialize)
{
   const char *oldKey = ProductState_GetRegistryKey();
   ProductState_Set(7, "Pelqar #Test", "2.0;beta", 42, -2);
   EXPECT_STREQ(oldKey, "SOFTWARE\\Pelqar, Inc.\\Pelqar Benchra");   /* still readable */
   EXPECT_STREQ(ProductState_GetRegistryKey(), "SOFTWARE\\Pelqar, Inc.\\Pelqar #Test");
   EXPECT_STREQ(ProductState_GetBuildString(), "build-00042");
   EXPECT_STREQ(ProductState_GetFullVersion(), "2.0;beta build-00042");
   EXPECT_STREQ(ProductState_GetNameVersion(), "Pelqar #Test 2.0;beta");
   /* -2 widened with its sign has every high bit set. */
   EXPECT_TRUE(ProductState_IsCapable(1ULL << 63));
   EXPECT_FALSE(ProductState_IsCapable(1));
   EXPECT_EQ(ProductState_GetCapabilities(), -2);
   ProductState_Set(7, nullptr, nullptr, 42, 8);
   EXPECT_EQ(ProductState_GetCapabilities(), 8);
   EXPECT_STREQ(ProductState_GetName(), "Pelqar #Test");
   ProductState_Set(7, nullptr, nullptr, 42, -2);

   EXPECT_EQ(Take(ProductState_Serialize(5)), "product=7;version=2.0#3Bbeta;");
   EXPECT_EQ(Take(ProductState_Serialize(0x1F)),
             "product=7;name=Pelqar #23Test;version=2.0#3Bbeta;buildnumber=42;"
             "capabilities=18446744073709551614;");
   EXPECT_EQ(Take(ProductState_Serialize(0)), "");
   ProductState_Set(1, "Pelqar Benchra", "1.0.0", 1, 1);
}

TEST(ProductState, TheProductKindTestAsksForABitInCommonOrAnswersForAnUnsetProduct)
{
   const struct {
      uint32_t product;
      uint64_t mask;
      bool whenUnset;
      bool expected;
   } cases[] = {
      {1, 6, true, false},          /* the built-in product is of neither kind */
      {2, 6, false, true},
      {4, 6, false, true},
      {1, 0x69, false, true},
      {0x10, 0x69, false, false},
      {0x80000000u, 0x80000000u, false, true},
      {0, 0x69, false, false},      /* no product: the caller's answer */
      {0, 0x69, true, true},
   };
   for (const auto &c : cases) {
      ProductState_Set(c.product, nullptr, nullptr, 1, 1);
      EXPECT_EQ(ProductState_IsProduct(c.mask, c.whenUnset), c.expected)
         << c.product << " " << c.mask;
   }
   ProductState_Reset();
   EXPECT_FALSE(ProductState_IsProduct(6, true));
   ProductState_Set(1, "Pelqar Benchra", "1.0.0", 1, 1);
}

TEST(ProductState, DeserializeAppliesTheKeysFoundAndKeepsTheOthers)
{
   ProductState_Reset();
   EXPECT_FALSE(ProductState_IsBuildNumberSet());
   uint32_t product = ProductState_GetProduct();
   std::string version = ProductState_GetVersion();
   EXPECT_EQ(ProductState_Deserialize("name=A#3Bb;buildnumber=12;"), 10u);
   EXPECT_STREQ(ProductState_GetName(), "A;b");
   EXPECT_EQ(ProductState_GetBuildNumber(), 12u);
   EXPECT_TRUE(ProductState_IsBuildNumberSet());
   EXPECT_EQ(ProductState_GetProduct(), product);
   EXPECT_EQ(ProductState_GetVersion(), version);

   /* Values that do not read leave their field and bit alone. */
   struct Case {
      const char *text;
      uint32_t mask;
   } cases[] = {
      {"buildnumber=12x;", 0},
      {"buildnumber=;", 0},
      {"product=4294967296;", 0},
      {"capabilities=-1;", 0},
      {"unknown=1;product=3;", 1},
      {"name=unterminated", 0},
      {"", 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ProductState_Deserialize(c.text), c.mask) << c.text;
   }
   EXPECT_EQ(ProductState_GetBuildNumber(), 12u);
   EXPECT_EQ(ProductState_GetProduct(), 3u);

   /* The exact inverse of the serializer, 64-bit capabilities included. */
   ProductState_Set(0x80000007u, "Pelqar #Test;x", "2.0;beta#", 4294967295u, INT64_MIN + 5);
   std::string text = Take(ProductState_Serialize(0x1F));
   ProductState_Reset();
   EXPECT_EQ(ProductState_Deserialize(text.c_str()), 0x1Fu);
   EXPECT_EQ(Take(ProductState_Serialize(0x1F)), text);
   EXPECT_EQ(ProductState_GetCapabilities(), INT64_MIN + 5);
   ProductState_Reset();
   ProductState_Set(1, "Pelqar Benchra", "1.0.0", 1, 1);
}
