/*
 * configHwVersion_test.cpp --
 *
 *    Tests of the hardware version of product-version texts.
 */
#include "config/configHwVersion.h"

#include <gtest/gtest.h>

TEST(VmCfgVersion, ThresholdsOfProductVersions)
{
   static const struct {
      const char *product;
      int32_t hw;
   } cases[] = {
      {"9.0", 7}, {"8", 7}, {"8.0.1", 7}, {"7.9", 3}, {"7", 3},
      {"6.5", 2}, {"5", 2}, {"4.9.9", 1}, {"1", 1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(VmCfgHwCheck_HwVersionForConfigVersion(c.product), c.hw) << c.product;
   }
}

TEST(VmCfgVersion, HardwareVersionCodesOfRecordedVersions)
{
   static const struct {
      const char *recorded;
      int32_t code;
   } cases[] = {
      {"9.1", 7}, {"8", 7},   {"7.9.9", 3}, {"7", 3},      {"6.5", 2},
      {"1", 2},   {"", 2},    {"x", 2},     {"0.9", 1},    {"0", 1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(HwVersion_FromText(c.recorded), c.code) << '"' << c.recorded << '"';
   }
   EXPECT_EQ(HwVersion_FromText(nullptr), 2);
}
