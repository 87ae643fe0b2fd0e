/*
 * timeSource_test.cpp --
 *
 *    The driver's time source: the multiplier and shift for a table of
 *    rates, the time-stamp counter check from scripted readings, and the
 *    set-up and activation exchange with the test driver.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/config.h"
#include "qor/driver/driver.h"
#include "qorDriver/fakeDriver.h"

namespace {

struct RateCase {
   uint64_t from;
   uint64_t to;
   bool ok;
   uint32_t multiplier;
   uint32_t shift;
};

TEST(DriverRateScale, MultiplierAndShiftForATableOfRates)
{
   const RateCase cases[] = {
      {1000, 1000, true, 0x80000000u, 31},        /* 1 = 0.5 x 2^1 */
      {1000, 500, true, 0x80000000u, 32},         /* 0.5 x 2^0 */
      {1000, 3000, true, 0xC0000000u, 30},        /* 3 = 0.75 x 2^2 */
      {3, 1, true, 0xAAAAAAAAu, 33},              /* 1/3 = 0.666.. x 2^-1, truncated */
      {1, 1ull << 31, true, 0x80000000u, 0},      /* e = 32, the largest */
      {1ull << 32, 1, true, 0x80000000u, 63},     /* e = -31, the smallest */
      {1, 1ull << 32, false, 0, 0},               /* e = 33 */
      {1, 1ull << 33, false, 0, 0},               /* 2^33 times the driver's rate */
      {1ull << 33, 1, false, 0, 0},               /* e = -32 */
   };
   for (const RateCase &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
      uint32_t m = 0;
      uint32_t s = 0;
      EXPECT_EQ(Driver_ComputeRateScale(c.from, c.to, &m, &s), c.ok);
      if (c.ok) {
         EXPECT_EQ(m, c.multiplier);
         EXPECT_EQ(s, c.shift);
      }
   }
   uint32_t m = 0;
   uint32_t s = 0;
   EXPECT_FALSE(Driver_ComputeRateScale(1000, 1000ull << 33, &m, &s));
   EXPECT_FALSE(Driver_ComputeRateScale(0, 1000, &m, &s));
}

class TimeSourceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Config_InstallLayers(nullptr);
      Config_SetBool(true, "host.skipWorkingSetProbe");
   }
   void TearDown() override { Config_Exit(); }

   /* One counter record: readings for the processors of mask. */
   static std::vector<uint8_t> Readings(std::vector<uint64_t> values)
   {
      std::vector<uint8_t> r(520, 0);
      uint64_t mask = 0;
      for (size_t i = 0; i < values.size(); i++) {
         memcpy(&r[i * 8], &values[i], 8);
         mask |= 1ull << i;
      }
      memcpy(&r[512], &mask, 8);
      return r;
   }

   FakeDriver driver_;
};

TEST_F(TimeSourceTest, CounterCheckKeepsTheSmallestSpreadAfterTheWarmUp)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.Answer(0x81014014, Readings({100, 1}));          /* warm-up: ignored */
   driver_.Answer(0x81014014, Readings({5000, 1000, 3000}));
   driver_.Answer(0x81014014, Readings({700, 1000}));
   driver_.Answer(0x81014014, Readings({10, 2000, 20}));
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   uint64_t smallest = 0;
   EXPECT_TRUE(Driver_CheckCounters(&smallest));
   EXPECT_EQ(smallest, 300u);
}

TEST_F(TimeSourceTest, CountersDisagreeBeyondTheAllowedSpreadOr32Bits)
{
   struct Case {
      uint64_t spread;
      int32_t allowed;
      bool agree;
   } cases[] = {
      {100000, 100000, true},
      {100001, 100000, false},
      {5, 4, false},
      {1ull << 32, 0x7FFFFFFF, false},
   };
   for (const Case &c : cases) {
      FakeDriver fake;
      Config_SetLong(c.allowed, "host.tscAllowedSpread");
      fake.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
      fake.Answer(0x81014014, Readings({0, c.spread}));
      ASSERT_TRUE(fake.Start());
      ASSERT_TRUE(Driver_Init());
      uint64_t smallest = 0;
      EXPECT_EQ(Driver_CheckCounters(&smallest), c.agree) << c.spread;
      EXPECT_EQ(smallest, c.spread);
   }
}

TEST_F(TimeSourceTest, SetUpAndActivationMakeTheDriverSourceActive)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.Answer(0x81014014, Readings({0, 1}));
   uint64_t rate = 3000000000ull;
   std::vector<uint8_t> rateBytes(8);
   memcpy(rateBytes.data(), &rate, 8);
   driver_.Answer(0x81014004, rateBytes);
   std::vector<uint8_t> on(24, 0);
   on[16] = 1;
   driver_.Answer(0x8101400C, on);
   uint64_t counter = 123456789;
   std::vector<uint8_t> counterBytes(8);
   memcpy(counterBytes.data(), &counter, 8);
   driver_.Answer(0x81014013, counterBytes);
   Config_SetBool(true, "host.useDriverTimeSource");
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   ASSERT_TRUE(Driver_InitTimeSource(1000000));
   EXPECT_TRUE(Driver_IsTimeSourceActive());
   EXPECT_EQ(Timer_GetCycles(), counter);
   bool sawSetup = false;
   for (const DriverRequest &r : driver_.Requests()) {
      if (r.code == 0x81014008) {
         sawSetup = true;
         EXPECT_EQ(r.inLength, 32u);
         uint32_t m = 0;
         uint32_t s = 0;
         ASSERT_TRUE(Driver_ComputeRateScale(rate, 1000000, &m, &s));
         char expect[17];
         snprintf(expect, sizeof expect, "%02x%02x%02x%02x%02x%02x%02x%02x", m & 0xFF,
                  m >> 8 & 0xFF, m >> 16 & 0xFF, m >> 24, s & 0xFF, s >> 8 & 0xFF, 0, 0);
         EXPECT_EQ(r.inputHex.substr(0, 16), expect);
         EXPECT_EQ(r.inputHex.substr(48, 2), "01");   /* the driver's source was chosen */
      }
   }
   EXPECT_TRUE(sawSetup);
}

TEST_F(TimeSourceTest, AZeroRateFails)
{
   driver_.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver_.Answer(0x81014004, std::vector<uint8_t>(8, 0));
   ASSERT_TRUE(driver_.Start());
   ASSERT_TRUE(Driver_Init());
   EXPECT_FALSE(Driver_InitTimeSource(1000000));
}

}  // namespace
