/*
 * loginThrottle_test.cpp --
 *
 *    The decisions of the login throttle and of the one-line log of a run,
 *    on a clock the test moves.
 */
#include "misc/loginThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const LoginThrottleLimits kLimits = {
   1000,    /* first delay */
   8000,    /* longest delay */
   5,       /* refused after 5 failures */
   60000,   /* for a minute */
   300000,  /* failures forgotten after 5 minutes */
   3,       /* attempts a second */
};

TEST(LoginThrottle, DelaysDoubleUpToTheLongestAndTheAddressIsRefusedAfterAFew)
{
   LoginThrottle t(kLimits);
   uint64_t now = 1000000;
   const uint32_t delays[] = {1000, 2000, 4000, 8000, 8000, 8000};
   for (size_t i = 0; i < sizeof delays / sizeof delays[0]; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(t.Failed("10.0.0.1", now), delays[i]);
      /* The address waits its delay out; another pays nothing for its guesses. */
      EXPECT_EQ(t.Wait("10.0.0.1", now + 400), delays[i] - 400);
      EXPECT_EQ(t.Admit("10.0.0.1", now + 400),
                i + 1 >= 5 ? LOGIN_ADDRESS_REFUSED : LOGIN_ADDRESS_WAITS);
      EXPECT_EQ(t.Admit("10.0.0.2", now + 400), LOGIN_ADMITTED);
      now += delays[i];
      EXPECT_EQ(t.Wait("10.0.0.1", now), 0u);
      EXPECT_EQ(t.Admit("10.0.0.1", now), i + 1 >= 5 ? LOGIN_ADDRESS_REFUSED : LOGIN_ADMITTED);
   }
   /* The refusal runs out; the failures still count until they are forgotten. */
   EXPECT_EQ(t.Admit("10.0.0.1", now + 60000), LOGIN_ADMITTED);
   EXPECT_EQ(t.Failures("10.0.0.1", now + 60000), 6u);
   EXPECT_EQ(t.Failures("10.0.0.1", now + 300000), 0u);
   EXPECT_EQ(t.Failed("10.0.0.1", now + 300000), 1000u);
   /* A right answer forgets them at once. */
   t.Failed("10.0.0.3", now);
   t.Failed("10.0.0.3", now);
   t.Succeeded("10.0.0.3");
   EXPECT_EQ(t.Failed("10.0.0.3", now), 1000u);
}

TEST(LoginThrottle, AttemptsOfAllAddressesAreBoundedPerSecond)
{
   LoginThrottle t(kLimits);
   const struct {
      const char *address;
      uint64_t at;
      LoginVerdict verdict;
   } steps[] = {
      {"a", 5000, LOGIN_ADMITTED},  {"b", 5100, LOGIN_ADMITTED}, {"c", 5900, LOGIN_ADMITTED},
      {"d", 5999, LOGIN_TOO_MANY},  {"a", 6000, LOGIN_ADMITTED}, {"e", 6001, LOGIN_ADMITTED},
      {"f", 6002, LOGIN_ADMITTED},  {"g", 6003, LOGIN_TOO_MANY},
   };
   for (const auto &s : steps) {
      SCOPED_TRACE(std::string(s.address) + " at " + std::to_string(s.at));
      EXPECT_EQ(t.Admit(s.address, s.at), s.verdict);
   }
}

TEST(LoginThrottle, AFloodOfAddressesKeepsTheTableBounded)
{
   LoginThrottle t(kLimits);
   for (size_t i = 0; i < 3 * LoginThrottle::kMaxAddresses; i++) {
      t.Failed("addr" + std::to_string(i), 1000 + i);
   }
   /* The newest failures are the ones kept. */
   EXPECT_EQ(t.Failures("addr" + std::to_string(3 * LoginThrottle::kMaxAddresses - 1), 20000), 1u);
   EXPECT_EQ(t.Failures("addr0", 20000), 0u);
}

TEST(LogLineRun, ARunIsOneLineAndItsSum)
{
   LogLineRun run(10000);
   /* An event every 10 ms for a minute: one line and one sum per 10 s. */
   uint64_t written = 0;
   uint64_t sums = 0;
   uint64_t summed = 0;
   uint64_t events = 0;
   for (uint64_t now = 0; now < 60000; now += 10, events++) {
      LogLineRun::Step s = run.Event(now);
      written += s.write ? 1 : 0;
      sums += s.more != 0 ? 1 : 0;
      summed += s.more;
   }
   EXPECT_EQ(run.Ended(59995), 0u);   /* the last run still goes on */
   uint32_t last = run.Ended(70000);
   sums += last != 0 ? 1 : 0;
   summed += last;
   EXPECT_LE(written + sums, 12u);
   /* Every event is written or summed up. */
   EXPECT_EQ(written + summed, events);
   /* With a burst, a few events of a run are written before the counting starts. */
   LogLineRun burst(10000, 3);
   const bool writes[] = {true, true, true, false, false};
   for (size_t i = 0; i < sizeof writes / sizeof writes[0]; i++) {
      EXPECT_EQ(burst.Event(100 * i).write, writes[i]) << i;
   }
   EXPECT_EQ(burst.Ended(20000), 2u);
   EXPECT_TRUE(burst.Event(30000).write);
   /* A lone event is its line only. */
   LogLineRun lone(10000);
   EXPECT_TRUE(lone.Event(5).write);
   EXPECT_EQ(lone.Ended(20000), 0u);
   LogLineRun::Step again = lone.Event(30000);
   EXPECT_TRUE(again.write);
   EXPECT_EQ(again.more, 0u);
}

}  // namespace
