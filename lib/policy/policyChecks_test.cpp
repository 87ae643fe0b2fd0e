/*
 * policyChecks_test.cpp --
 *
 *    Tests of the time and version checks on a replaced clock: a clock set
 *    back, days and minutes left at their edges, duration texts, the
 *    expiry message with the administrator's text, the package window,
 *    the cached policy of a server-managed instance, the version check of
 *    a development build and the hot-fix decision.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "productState/productState.h"

namespace {

// These tests drive the policy checks from a fixed second in gNowSec, so each boundary can be hit
// exactly and none depends on the real time. The fixture installs TestClock in place of the policy
// clock before a test and takes it out afterwards. Tests write policy values as text by path, call
// one check and compare its results. Many run a table of cases against one policy instance, so a
// value set by an earlier case stays until it is overwritten. Results are often preset to a wrong
// value, to show that the check itself wrote them.
const int64_t kNow = 1800000000;
int64_t gNowSec = kNow;

// Gives the replaced time in microseconds, while gNowSec and the stored policy times are in
// seconds. At kNow that is 1,800,000,000,000,000, which fits easily in 64 bits.
int64_t
TestClock(void)
{
   return gNowSec * 1000000;
}

class PolicyChecksTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      // gNowSec is a global that tests move, so it is put back here. Otherwise a test that left it
      // at kNow + 5 would shift the boundaries of the next one.
      gNowSec = kNow;
      PolicySetClockFn(TestClock);
   }
   void TearDown() override
   {
      // The clock hook and the product state both outlive the fixture object, so they are undone
      // here before the base class tears down. The version test replaces the product version and
      // relies on this reset.
      PolicySetClockFn(nullptr);
      ProductState_Reset();
      PolicyTest::TearDown();
   }
   // Set takes its value as text, so numbers are written in decimal, as the policy would hold
   // them.
   void SetNumber(const std::string &path, int64_t value) { Set(path, std::to_string(value).c_str()); }
};

TEST_F(PolicyChecksTest, TheClockNeverGoesBackBehindTheStoredTime)
{
   SetNumber("metadata/expiration/currentTime", kNow);
   gNowSec = kNow - 1;
   LogCapture log;
   // A clock one second behind the stored time is already refused. The stored time stays at kNow,
   // so a failed update can't lower the mark that later calls are compared with. The time result
   // may be null.
   EXPECT_FALSE(PolicyUpdateCurrentTime(policy_, nullptr));
   EXPECT_TRUE(log.Has("Policy: Attempted to rewind the current time."));
   EXPECT_EQ(Get("metadata/expiration/currentTime"), std::to_string(kNow));

   /* Every time-based check fails while the clock is behind. */
   SetNumber("policySet/expiration/validTill", kNow + 1000);
   int32_t days = 0;
   char *warning = nullptr;
   char *message = nullptr;
   EXPECT_FALSE(Policy_CheckExpiration(policy_, &days, &warning, &message, nullptr));
   free(message);

   // Once the clock is past the stored time the update works again, returns the new time and
   // stores it as the new lower limit.
   gNowSec = kNow + 5;
   int64_t t = 0;
   EXPECT_TRUE(PolicyUpdateCurrentTime(policy_, &t));
   EXPECT_EQ(t, kNow + 5);
   EXPECT_EQ(Get("metadata/expiration/currentTime"), std::to_string(kNow + 5));
}

TEST_F(PolicyChecksTest, DaysLeftAreRoundedUpAndTheWarningComesInItsWindow)
{
   Set("metadata/needsActivation", "0");
   Set("policySet/expiration/warningText", "renew soon");
   struct {
      int64_t left;
      int32_t warnDays;
      int32_t days;
      // The first two rows fix the rounding: 86400 seconds are exactly one day, and one second
      // more counts as two. With 0 seconds left the instance is still valid, because validTill
      // itself belongs to the window. The last two rows fix the warning: 3 days left lie within a
      // warning time of 5, 6 days do not.
      bool warned;
   } cases[] = {
      {86400, 0, 1, false},
      {86401, 0, 2, false},
      {0, 0, 0, false},
      {86400 * 3, 5, 3, true},
      {86400 * 6, 5, 6, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.left);
      SetNumber("policySet/expiration/validFrom", kNow - 10);
      SetNumber("policySet/expiration/validTill", kNow + c.left);
      SetNumber("policySet/expiration/warningTime", c.warnDays);
      // The value -7 can't come from any row, and hotfix starts as true, so the expectations below
      // fail if the check leaves either result unwritten.
      int32_t days = -7;
      char *warning = nullptr;
      char *message = nullptr;
      bool hotfix = true;
      ASSERT_TRUE(Policy_CheckExpiration(policy_, &days, &warning, &message, &hotfix));
      EXPECT_EQ(days, c.days);
      EXPECT_EQ(message, nullptr);
      EXPECT_FALSE(hotfix);
      if (c.warned) {
         EXPECT_STREQ(warning, "renew soon");
      } else {
         EXPECT_EQ(warning, nullptr);
      }
      free(warning);
   }

   /* No end: -1 days. */
   SetNumber("policySet/expiration/validTill", -1);
   // The preset 0 differs from the expected -1, so a result left untouched would be noticed.
   int32_t days = 0;
   char *warning = nullptr;
   char *message = nullptr;
   ASSERT_TRUE(Policy_CheckExpiration(policy_, &days, &warning, &message, nullptr));
   EXPECT_EQ(days, -1);
}

TEST_F(PolicyChecksTest, AnExpiredOrNotYetValidInstanceGetsItsMessage)
{
   Set("metadata/needsActivation", "0");
   struct {
      const char *what;
      int64_t from;
      int64_t till;
      const char *adminText;
      // One second past validTill is enough to expire. In the last row the administrator's text
      // opens with its own sentence about expiry. That sentence is dropped and the rest keeps its
      // leading space, which is why two spaces stand before "Call 555." in the expected message.
      const char *message;
   } cases[] = {
      {"expired", kNow - 100, kNow - 1, "", "This Jexa has expired."},
      {"not yet", kNow + 100, kNow + 200, "", "This Jexa is not yet available for use."},
      {"admin text", kNow - 100, kNow - 1, "Ask the help desk.",
       "This Jexa has expired. Ask the help desk."},
      {"admin text repeating the sentence", kNow - 100, kNow - 1,
       "This virtual machine has expired. Call 555.", "This Jexa has expired.  Call 555."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      SetNumber("policySet/expiration/validFrom", c.from);
      SetNumber("policySet/expiration/validTill", c.till);
      Set("policySet/expiration/expireText", c.adminText);
      int32_t days = 5;
      char *warning = nullptr;
      char *message = nullptr;
      // The check returns true even for an expired instance. True means that the check could be
      // carried out, and the expiry shows in the message and in 0 days.
      ASSERT_TRUE(Policy_CheckExpiration(policy_, &days, &warning, &message, nullptr));
      EXPECT_EQ(days, 0);
      EXPECT_STREQ(message, c.message);
      free(message);
   }

   /* A relative window: the days before activation, then counted from it. */
   Set("metadata/needsActivation", "1");
   Set("policySet/expiration/expireText", "");
   SetNumber("policySet/expiration/relativeDays", 10);
   SetNumber("policySet/expiration/warningTime", 10);
   Set("policySet/expiration/warningText", "ten days only");
   int32_t days = 0;
   char *warning = nullptr;
   char *message = nullptr;
   // The bounds of the last table row are still set and already past, yet ten days are reported,
   // since activation is still pending and relativeDays counts. Ten days left with a warning time
   // of 10 also shows that the warning limit is inclusive.
   ASSERT_TRUE(Policy_CheckExpiration(policy_, &days, &warning, &message, nullptr));
   EXPECT_EQ(days, 10);
   EXPECT_STREQ(warning, "ten days only");
   free(warning);
   Set("metadata/needsActivation", "0");
   // Activation is placed ten days and one second ago, so the relative window of ten days closed
   // one second before kNow. The warning result is passed as null here, which the check accepts.
   SetNumber("metadata/expiration/activationTime", kNow - 86400 * 10 - 1);
   ASSERT_TRUE(Policy_CheckExpiration(policy_, &days, nullptr, &message, nullptr));
   EXPECT_STREQ(message, "This Jexa has expired.");
   free(message);
}

TEST_F(PolicyChecksTest, DurationsUseTheirLargestWholeUnit)
{
   struct {
      int64_t value;
      bool seconds;
      // Seconds are rounded up to minutes, so 90 gives 2, while minutes are rounded down to hours
      // or days: 1439 gives 23 hours and 1500 gives 1 day. Zero gives no text at all in both
      // forms.
      const char *text;
   } cases[] = {
      {90, true, "2 minute(s)"},       {59, true, "59 second(s)"},
      {0, true, nullptr},              {1500, false, "1 day(s)"},
      {1439, false, "23 hour(s)"},     {59, false, "59 minute(s)"},
      {0, false, nullptr},             {2880 + 120, false, "2 day(s)"},
   };
   for (const auto &c : cases) {
      char *text = c.seconds ? Policy_FormatDurationSeconds(c.value)
                             : Policy_FormatDuration((int32_t)c.value);
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr) << c.value;
      } else {
         EXPECT_STREQ(text, c.text) << c.value;
      }
      free(text);
   }
}

TEST_F(PolicyChecksTest, ThePackageWindowBindsOnlyAStandaloneInstanceBeforeActivation)
{
   struct {
      const char *what;
      int64_t from;
      int64_t till;
      const char *needsActivation;
      // A bound of 0 means no limit on that side, so the "future" row has only a start, and it
      // fails because that start is one second ahead. The last row has the same past window as
      // "past" but is not bound by it, because activation is done.
      bool expired;
   } cases[] = {
      {"no bounds", 0, 0, "1", false},
      {"inside", kNow - 1, kNow + 1, "1", false},
      {"past", kNow - 10, kNow - 1, "1", true},
      {"future", kNow + 1, 0, "1", true},
      {"already activated", kNow - 10, kNow - 1, "0", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      SetNumber("pkgSettings/pkgExpire/validFrom", c.from);
      SetNumber("pkgSettings/pkgExpire/validTill", c.till);
      Set("metadata/needsActivation", c.needsActivation);
      // Starting from the opposite of the expected value proves that the check writes its result
      // in each row.
      bool expired = !c.expired;
      char *message = nullptr;
      ASSERT_EQ(Policy_CheckPackageLifetime(policy_, nullptr, &expired, &message), 0);
      EXPECT_EQ(expired, c.expired);
      EXPECT_STREQ(message, c.expired ? "Package is expired." : nullptr);
      free(message);

      /* The same from a package's dictionary. */
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetInt64F(dict, c.from, "pkgSettings.pkgExpire.validFrom");
      Dictionary_SetInt64F(dict, c.till, "pkgSettings.pkgExpire.validTill");
      Dictionary_SetBoolF(dict, c.needsActivation[0] == '1', "metadata.needsActivation");
      message = nullptr;
      ASSERT_EQ(Policy_CheckPackageLifetime(nullptr, dict, &expired, &message), 0);
      EXPECT_EQ(expired, c.expired);
      free(message);
      // The same dictionary marked as server-managed is no longer bound by the window, even in the
      // rows that were expired just before.
      Dictionary_SetBoolF(dict, true, "header.policyServer.useServer");
      ASSERT_EQ(Policy_CheckPackageLifetime(nullptr, dict, &expired, &message), 0);
      EXPECT_FALSE(expired);
      Dictionary_Destroy(dict);
   }
   bool expired;
   char *message = nullptr;
   // With neither a policy nor a dictionary there is nothing to read the window from, and the call
   // returns the error 15.
   EXPECT_EQ(Policy_CheckPackageLifetime(nullptr, nullptr, &expired, &message), 15);
}

TEST_F(PolicyChecksTest, TheCachedPolicyOfAServerManagedInstanceRunsOut)
{
   policy_->usesServer = true;
   Set("metadata/serverConnected", "0");
   SetNumber("policySet/policyCache/lifetime", 600);
   SetNumber("policySet/policyCache/warningPeriod", 5);
   Set("policySet/policyCache/warningText", "reconnect");
   Set("policySet/policyCache/expireText", "cache gone");
   struct {
      int64_t left;
      bool usable;
      int32_t minutes;
      // The time left is in seconds but is reported in minutes rounded up, so 90 gives 2, inside
      // the warning period of 5, and 600 gives 10, outside it. At 0 seconds left the cache is
      // already unusable, unlike validTill, whose last second still counts.
      bool warned;
   } cases[] = {
      {90, true, 2, true},
      {600, true, 10, false},
      {0, false, 0, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.left);
      SetNumber("metadata/cache/expireTime", kNow + c.left);
      char *expiry = nullptr, *warning = nullptr;
      int32_t lifetime = 0, minutes = -1;
      int64_t expireTime = 0;
      EXPECT_EQ(Policy_CheckCacheExpiration(policy_, &expiry, &warning, &lifetime, &minutes,
                                            &expireTime),
                c.usable);
      EXPECT_EQ(lifetime, 600);
      EXPECT_EQ(minutes, c.minutes);
      EXPECT_EQ(expireTime, kNow + c.left);
      EXPECT_STREQ(warning, c.warned ? "reconnect" : nullptr);
      EXPECT_STREQ(expiry, c.usable ? nullptr : "cache gone");
      free(expiry);
      free(warning);
   }
   /* Connected, or an unlimited lifetime: not checked. */
   Set("metadata/serverConnected", "1");
   int32_t lifetime = 0;
   EXPECT_TRUE(Policy_CheckCacheExpiration(policy_, nullptr, nullptr, &lifetime, nullptr, nullptr));
   // While the server is connected the lifetime is reported as -1, not as the configured 600.
   EXPECT_EQ(lifetime, -1);
   Set("metadata/serverConnected", "0");
   SetNumber("policySet/policyCache/lifetime", -1);
   EXPECT_TRUE(Policy_CheckCacheExpiration(policy_, nullptr, nullptr, nullptr, nullptr, nullptr));

   ASSERT_EQ(PolicyResetCacheExpireTime(policy_), 0);
   EXPECT_EQ(Get("metadata/cache/expireTime"), std::to_string(kNow));   /* unchanged */
   // The lifetime is in minutes and the stored expiry in seconds, so 30 becomes kNow + 1800.
   SetNumber("policySet/policyCache/lifetime", 30);
   ASSERT_EQ(PolicyResetCacheExpireTime(policy_), 0);
   EXPECT_EQ(Get("metadata/cache/expireTime"), std::to_string(kNow + 1800));
   ASSERT_EQ(PolicyRecordActivationTime(policy_), 0);
   EXPECT_EQ(Get("metadata/expiration/activationTime"), std::to_string(kNow));
}

TEST_F(PolicyChecksTest, ADevelopmentBuildComparesAsItsReleaseText)
{
   char *required = nullptr;
   EXPECT_FALSE(Policy_CheckClientVersion(nullptr, &required));
   EXPECT_TRUE(Policy_CheckClientVersion(policy_, &required));   /* no requirement */
   struct {
      const char *version;
      const char *required;
      // The development version, in either letter case, passes a requirement of 7.0 but fails
      // 7.0.1, so it ranks at 7.0 and not above every release. The required version is handed back
      // only when the check fails.
      bool passes;
   } cases[] = {
      {"e.x.p", "7.0", true},
      {"E.X.P", "6.5.1", true},
      {"e.x.p", "7.0.1", false},
      {"8.1.0", "7.0.1", true},
      {"6.0.0", "7.0", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.version);
      ProductState_Set(ProductState_GetProduct(), nullptr, c.version, 4321, 1);
      Set("policySet/clientVersion/ondex", c.required);
      required = nullptr;
      EXPECT_EQ(Policy_CheckClientVersion(policy_, &required), c.passes);
      EXPECT_STREQ(required, c.passes ? nullptr : c.required);
      free(required);
   }
}

TEST_F(PolicyChecksTest, AHotFixFollowsTheFailedPasswordAndTheCryptoLevel)
{
   // Preset to true, so the first refusal below must have been written by the call.
   bool allowed = true;
   EXPECT_EQ(Policy_AllowHotfixRequest(nullptr, 1, &allowed), 15);
   ASSERT_EQ(Policy_AllowHotfixRequest(policy_, POLICY_HOTFIX_EXPIRATION, &allowed), 0);
   EXPECT_FALSE(allowed);   /* switched off */
   Set("policySet/hotFix/enabled", "1");
   Set("metadata/needsActivation", "0");
   Set("pkgSettings/runtimeCrypto", "encrypted");
   ASSERT_EQ(Policy_AllowHotfixRequest(policy_, POLICY_HOTFIX_EXPIRATION, &allowed), 0);
   EXPECT_TRUE(allowed);
   /* A password hot fix needs a failed password (outside this tree here) and a way back in. */
   ASSERT_EQ(Policy_AllowHotfixRequest(policy_, POLICY_HOTFIX_PASSWORD, &allowed), 0);
   EXPECT_FALSE(allowed);
   // A request kind that is not known is an error of its own, 16, and not a plain refusal.
   EXPECT_EQ(Policy_AllowHotfixRequest(policy_, 3, &allowed), 16);
   // Everything that allowed the expiration request above is still set, so only the switch to a
   // server-managed instance explains the refusal.
   policy_->usesServer = true;
   ASSERT_EQ(Policy_AllowHotfixRequest(policy_, POLICY_HOTFIX_EXPIRATION, &allowed), 0);
   EXPECT_FALSE(allowed);
}

}  // namespace
