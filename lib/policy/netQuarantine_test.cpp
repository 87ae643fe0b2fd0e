/*
 * netQuarantine_test.cpp --
 *
 *    Tests of network quarantine and the power-on probes: the level
 *    table and the filter's switches per level, the zones kept while the
 *    configuration is unchanged and rebuilt when it changed, the error
 *    zone forms, the settings, the quarantine callback on its own thread;
 *    the remaining lifetime, USB devices, the exit behaviour, device
 *    values, the host policy flag and the server helpers.
 */
#include "policy/netQuarantine.h"
#include "policy/policyProbe.h"

#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "thread/vthread.h"

namespace {

// Runs the quarantine functions against a real policy tree and checks the record in force, the
// stored properties and the log. Each test starts with quarantine enabled, a default zone "office"
// and one array zone "lab", and changes the tree with Set to reach its case. The record is
// process-wide, so TearDown stops quarantine before the base fixture is torn down; that also
// releases a callback thread that was given policy_. The log level is not reset between tests. The
// ProbeTest cases further down use the plain policy fixture and cover the power-on probes and
// server helpers.
class QuarantineTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      // The static initializer runs VThread_Init once for this fixture, however many tests call
      // SetUp.
      static bool threads = (VThread_Init(-1, nullptr), true);
      (void)threads;
      Set("policySet/guestQuarantine/enabled", "1");
      Set("policySet/guestQuarantine/normal/defaultZone/filterRuleSet/name", "office");
      Set("policySet/guestQuarantine/normal/zone/#1/filterRuleSet/name", "lab");
   }
   void TearDown() override
   {
      NetQuarantineState s;
      // Must precede the base TearDown, since Stop still reads and writes policy_. It also keeps
      // one test's zones from being seen by the next.
      NetQuarantine_Stop(policy_, &s);
      PolicyTest::TearDown();
   }
};

// Checks both directions of the level table. They are not exact inverses: level 4 has the name
// "verbose", but that text parses to 3.
TEST_F(QuarantineTest, LevelsHaveNamesAndUnknownTextsAreNormal)
{
   const char *names[] = {"mute", "terse", "normal", "verbose", "verbose"};
   for (int level = 0; level < 5; level++) {
      EXPECT_STREQ(NetQuarantine_LevelName(level), names[level]);
   }
   EXPECT_EQ(NetQuarantine_LevelName(5), nullptr);
   // Null and empty text give level 2 silently, as an unset property would; only a text that is
   // present but unknown is logged.
   const struct {
      const char *text;
      int level;
      bool logged;
   } cases[] = {{nullptr, 2, false}, {"", 2, false},       {"mute", 0, false},
                {"terse", 1, false}, {"verbose", 3, false}, {"loud", 2, true}};
   for (const auto &c : cases) {
      LogCapture log;
      EXPECT_EQ(NetQuarantine_ParseLevel(c.text), c.level);
      EXPECT_EQ(log.Has("unknown log level"), c.logged);
   }
}

// Goes through all five levels on one record, so each step also shows that switches left on by the
// level before are cleared or kept as the table says.
TEST_F(QuarantineTest, EachLevelSetsItsFourSwitchesAndIsStored)
{
   bool rebuilt = false;
   // A record must be in force first, since NetQuarantine_GetZones returns false without one.
   ASSERT_EQ(NetQuarantine_Update(policy_, &rebuilt), 0);
   ASSERT_TRUE(rebuilt);
   const bool expected[5][4] = {
      {false, false, false, false}, {false, true, true, false}, {true, true, true, false},
      {true, true, true, true},     {true, true, true, true},
   };
   for (int level = 0; level < 5; level++) {
      SCOPED_TRACE(level);
      LogCapture log;
      ASSERT_EQ(NetQuarantine_SetLogLevel(policy_, level), 0);
      NetQuarantineZones zones;
      ASSERT_TRUE(NetQuarantine_GetZones(&zones));
      for (int i = 0; i < 4; i++) {
         EXPECT_EQ(zones.filter.logSwitches[i], expected[level][i]) << i;
      }
      // Each level logs four lines, one for each switch, ending in TRUE or FALSE; level 1 gives
      // two of each. The newline in the pattern ties the match to the end of the line.
      EXPECT_EQ(log.Count("TRUE\n") + log.Count("FALSE\n"), 4u);
      std::string name;
      ASSERT_TRUE(PolicyGetString(policy_, POLICY_PROP_QUARANTINE_LOG_LEVEL, &name));
      EXPECT_EQ(name, NetQuarantine_LevelName(level));
   }
   // Setting the level also saves the policy, so the file must be there by now.
   EXPECT_TRUE(PolicyTest_Exists(policyFile_));
}

// Three updates: the first builds the record, the second finds the same digest and keeps it, the
// third follows a changed rule set name and builds anew.
TEST_F(QuarantineTest, ZonesAreRebuiltOnlyWhenTheConfigurationChanged)
{
   bool rebuilt = false;
   ASSERT_EQ(NetQuarantine_Update(policy_, &rebuilt), 0);
   EXPECT_TRUE(rebuilt);
   NetQuarantineZones first;
   ASSERT_TRUE(NetQuarantine_GetZones(&first));
   // A SHA-1 digest is 20 bytes, so 40 hex digits; an empty digest would make each update rebuild.
   EXPECT_EQ(first.digest.size(), 40u);
   // The default zone and the one array element "#1".
   EXPECT_EQ(first.zoneCount, 2);
   EXPECT_EQ(first.currentRules, "office");
   EXPECT_EQ(first.errorRules, "office");   /* "current", the schema's default form */
   // Stores a property in the policy between the updates. The level is outside the digested
   // subtree, so the next update must still find nothing changed.
   ASSERT_EQ(NetQuarantine_SetLogLevel(policy_, 3), 0);

   ASSERT_EQ(NetQuarantine_Update(policy_, &rebuilt), 0);
   EXPECT_FALSE(rebuilt);
   NetQuarantineZones same;
   ASSERT_TRUE(NetQuarantine_GetZones(&same));
   EXPECT_EQ(same.digest, first.digest);
   EXPECT_TRUE(same.filter.logSwitches[3]);   /* the record in force was kept */

   // The renamed zone is neither the current nor the error zone: a change anywhere in the subtree
   // must alter the digest.
   Set("policySet/guestQuarantine/normal/zone/#1/filterRuleSet/name", "lab2");
   ASSERT_EQ(NetQuarantine_Update(policy_, &rebuilt), 0);
   EXPECT_TRUE(rebuilt);
   NetQuarantineZones changed;
   ASSERT_TRUE(NetQuarantine_GetZones(&changed));
   EXPECT_NE(changed.digest, first.digest);
}

// Loads records directly, without putting them in force, so each case sees only the settings of
// its own form.
TEST_F(QuarantineTest, TheErrorZoneFollowsItsForm)
{
   // A second array element, so that an index can be told from an element name: index 0 is "#1"
   // (lab) and index 1 is "#2" (guests).
   Set("policySet/guestQuarantine/normal/zone/#2/filterRuleSet/name", "guests");
   const struct {
      const char *form;
      const char *custom;
      int status;
      // The custom index is valid from 0 up to the number of array zones less one: here -1 and 2
      // both fail with 16.
      const char *errorRules;
   } cases[] = {
      {"current", "-1", 0, "office"},
      {"default", "-1", 0, "office"},
      {"custom", "1", 0, "guests"},
      {"custom", "0", 0, "lab"},
      {"custom", "-1", 16, ""},
      {"custom", "2", 16, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.form) + " " + c.custom);
      Set("policySet/guestQuarantine/zonePolicyOnError", c.form);
      Set("policySet/guestQuarantine/customErrorZone", c.custom);
      NetQuarantineZones *zones = nullptr;
      EXPECT_EQ(NetQuarantine_LoadZones(false, Policy_GetVmdbCtx(policy_), &zones), c.status);
      // A record is handed out exactly when the load succeeds; a failed load leaves the pointer
      // null.
      ASSERT_EQ(zones != nullptr, c.status == 0);
      if (zones != nullptr) {
         EXPECT_EQ(zones->errorRules, c.errorRules);
         EXPECT_EQ(zones->filter.zone, -1);
      }
      // The caller owns a loaded record. Failed cases pass null, which is accepted.
      NetQuarantine_FreeZones(zones);
   }
   // The last case left an invalid custom index behind. Success with a null record shows that the
   // enabled flag is looked at before the error zone.
   Set("policySet/guestQuarantine/enabled", "0");
   NetQuarantineZones *zones = nullptr;
   EXPECT_EQ(NetQuarantine_LoadZones(false, Policy_GetVmdbCtx(policy_), &zones), 0);
   EXPECT_EQ(zones, nullptr);
}

// gRanLock guards gRanWith, which the callback's thread writes and the test's thread waits for.
std::mutex gRanLock;
std::condition_variable gRanCv;
PolicyState *gRanWith = nullptr;

void
QuarantineCallback(PolicyState *policy)
{
   std::lock_guard<std::mutex> hold(gRanLock);
   gRanWith = policy;
   gRanCv.notify_all();
}

// Follows one policy through the life of quarantine: property missing, property clear, a zone in
// force, the callback on its thread, and the stop.
TEST_F(QuarantineTest, TheStateIsComputedAtOnceOrTheCallbackRunsOnItsThread)
{
   NetQuarantineState s;
   EXPECT_EQ(NetQuarantine_Start(policy_, QuarantineCallback, &s), 15);   /* no property */
   // With the property clear the callback is not run and the state is filled in at once. No update
   // has happened yet, so there is no record and the machine is not in quarantine.
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_QUARANTINE_ENABLED, 0, POLICY_PROP_END), 0);
   ASSERT_EQ(NetQuarantine_Start(policy_, QuarantineCallback, &s), 0);
   EXPECT_FALSE(s.inQuarantine);
   EXPECT_FALSE(s.message.empty());

   bool rebuilt;
   ASSERT_EQ(NetQuarantine_Update(policy_, &rebuilt), 0);
   // A null callback asks for the state at once, whatever the property holds. The record now names
   // "office" while no zone had been stored, so this call reports a change.
   ASSERT_EQ(NetQuarantine_Start(policy_, nullptr, &s), 0);
   EXPECT_TRUE(s.inQuarantine);
   EXPECT_TRUE(s.zoneInForce);
   EXPECT_TRUE(s.changed);
   EXPECT_EQ(s.zone, "office");
   std::string current;
   ASSERT_TRUE(PolicyGetString(policy_, POLICY_PROP_QUARANTINE_CURRENT, &current));
   EXPECT_EQ(current, "office");
   // The call before stored "office", so the same zone is no change now.
   ASSERT_EQ(NetQuarantine_ComputeState(policy_, &s), 0);
   EXPECT_FALSE(s.changed);

   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_QUARANTINE_ENABLED, 1, POLICY_PROP_END), 0);
   ASSERT_EQ(NetQuarantine_Start(policy_, QuarantineCallback, &s), 0);
   {
      std::unique_lock<std::mutex> hold(gRanLock);
      // The callback may finish before the wait begins; the predicate is tested first, so an early
      // notification is not lost.
      gRanCv.wait(hold, [] { return gRanWith != nullptr; });
      EXPECT_EQ(gRanWith, policy_);
   }

   ASSERT_EQ(NetQuarantine_Stop(policy_, &s), 0);
   NetQuarantineZones zones;
   // Stop computes the state and then drops the record, so no copy can be had afterwards.
   EXPECT_FALSE(NetQuarantine_GetZones(&zones));
}

// The level, default zone, error zone and timeout must all be readable, while the zone itself is
// optional and falls back on the default zone.
TEST_F(QuarantineTest, SettingsFallBackOnTheDefaultZone)
{
   NetQuarantineSettings s;
   // None of the quarantine properties is set yet, so the required ones cannot be read.
   EXPECT_EQ(NetQuarantine_GetSettings(policy_, &s), 15);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_QUARANTINE_LOG_LEVEL, "",
                                  POLICY_PROP_QUARANTINE_DEFAULT_ZONE, "office",
                                  POLICY_PROP_QUARANTINE_ERROR_ZONE, "lab",
                                  POLICY_PROP_QUARANTINE_TIMEOUT, 15, POLICY_PROP_END),
             0);
   ASSERT_EQ(NetQuarantine_GetSettings(policy_, &s), 0);
   // The stored level is empty, which parses to 2 and is returned by its name.
   EXPECT_EQ(s.logLevel, "normal");
   EXPECT_EQ(s.zone, "office");
   EXPECT_EQ(s.errorZone, "lab");
   EXPECT_EQ(s.timeout, 15);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_QUARANTINE_ZONE, "home", POLICY_PROP_END),
             0);
   ASSERT_EQ(NetQuarantine_GetSettings(policy_, &s), 0);
   EXPECT_EQ(s.zone, "home");
}

class ProbeTest : public PolicyTest {};

// Each case sets all the limits, and the smallest one that applies must win. A limit of -1 does
// not count, and -1 as the result means no limit at all.
TEST_F(ProbeTest, TheRemainingLifetimeIsTheSmallestLimit)
{
   const int64_t now = Policy_GetTime();
   const int64_t day = 86400;
   const struct {
      const char *what;
      int64_t expire, warnDays, cache;
      bool vdi, serverManaged, exempt;
      int64_t deadline, warnMinutes;
      // The results that depend on the clock are marked with -2 and -3 and compared with a
      // tolerance below; the others are exact.
      int64_t expected;   /* -2: about expire - warnDays, -3: about the deadline - warning */
   } cases[] = {
      {"no limit", -1, 0, -1, false, false, false, -1, 0, -1},
      {"the cache lifetime", now + 10 * day, 2, 3600, false, false, false, -1, 0, 3600},
      {"the expiry less its warning days", now + 10 * day, 2, 30 * day, false, false, false, -1,
       0, -2},
      {"an expiry already past", now - day, 0, -1, false, false, false, -1, 0, 0},
      {"the server deadline of a managed-VDI machine", -1, 0, -1, true, false, false,
       now + 7200, 30, -3},
      {"a server-managed machine", -1, 0, 9000, false, true, false, now + 7200, 30, -3},
      {"an exempt server-managed machine", -1, 0, 9000, false, true, true, now + 7200, 30, 9000},
      {"a deadline of -1", -1, 0, 9000, true, false, false, -1, 30, 9000},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // The times go in as int64_t, the day and minute counts and the flags as int. A variable
      // argument list does not convert to the property's type, so keep these widths.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_EXPIRE_TIME, c.expire,
                                     POLICY_PROP_EXPIRE_WARNING_DAYS, (int)c.warnDays,
                                     POLICY_PROP_CACHE_LIFETIME, c.cache,
                                     POLICY_PROP_MANAGED_VDI, (int)c.vdi,
                                     POLICY_PROP_SERVER_MANAGED, (int)c.serverManaged,
                                     POLICY_PROP_DEADLINE_EXEMPT, (int)c.exempt,
                                     POLICY_PROP_SERVER_DEADLINE, c.deadline,
                                     POLICY_PROP_SERVER_WARNING_MINUTES, (int)c.warnMinutes,
                                     POLICY_PROP_END),
                0);
      int64_t seconds = 0;
      ASSERT_EQ(Policy_GetRemainingLifetime(policy_, &seconds), 0);
      if (c.expected == -2) {
         // The expiry is 10 days ahead with 2 days of warning, so 8 days are left. The clock moves
         // on after now was taken, hence the 5 seconds of tolerance.
         EXPECT_NEAR(seconds, 8 * day, 5);
      } else if (c.expected == -3) {
         // The deadline is 7200 seconds ahead and the warning 30 minutes, or 1800 seconds, so 5400
         // are left.
         EXPECT_NEAR(seconds, 7200 - 1800, 5);
      } else {
         EXPECT_EQ(seconds, c.expected);
      }
   }
   // Unlike a value of -1, which means no limit, a missing cache lifetime makes the call fail with
   // 15.
   policy_->properties.erase(POLICY_PROP_CACHE_LIFETIME);
   int64_t seconds;
   EXPECT_EQ(Policy_GetRemainingLifetime(policy_, &seconds), 15);
}

// An entry for the exact vendor and product decides first, then an entry for one of the device's
// families, then the list's default, which is the entry with family -1.
TEST_F(ProbeTest, UsbDevicesAreDecidedByTheListOrTheDefault)
{
   /* vendor, product, family, allow */
   Set("policySet/usbDevices/#1/vendorID", "1111");
   Set("policySet/usbDevices/#1/productID", "2222");
   Set("policySet/usbDevices/#1/family", "4");
   Set("policySet/usbDevices/#1/allow", "0");
   Set("policySet/usbDevices/#2/family", "-1");
   Set("policySet/usbDevices/#2/allow", "0");
   Set("policySet/usbDevices/#3/family", "8");
   Set("policySet/usbDevices/#3/allow", "1");
   const struct {
      const char *what;
      int32_t vendor, product, families;
      bool allowed;
   } cases[] = {
      {"exact match", 1111, 2222, 8, false},
      {"matching family", 5, 6, 8 | 16, true},
      {"no decision: the list's default", 5, 6, 16, false},
      {"same vendor, other product, its family", 1111, 3, 4, false},
   };
   for (const auto &c : cases) {
      // Starts as the opposite of the expected answer, so a call that leaves the result unwritten
      // fails the check.
      bool allowed = !c.allowed;
      ASSERT_EQ(Policy_IsUsbDeviceAllowed(policy_, c.vendor, c.product, c.families, &allowed),
                0);
      EXPECT_EQ(allowed, c.allowed) << c.what;
   }
   /* Without the list's default: the default-allowed property. */
   Set("policySet/usbDevices/#2/family", "0");
   bool allowed = false;
   ASSERT_EQ(Policy_IsUsbDeviceAllowed(policy_, 5, 6, 16, &allowed), 0);
   // The default-allowed property has not been set at this point, and the device is allowed.
   EXPECT_TRUE(allowed);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_USB_DEFAULT_ALLOWED, 0, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_IsUsbDeviceAllowed(policy_, 5, 6, 16, &allowed), 0);
   EXPECT_FALSE(allowed);
}

// The list is read in order and an entry matches by key or by name, ignoring case. The first match
// decides even when a later one says otherwise.
TEST_F(ProbeTest, DevicesAreDecidedByTheFirstEntryNamingThem)
{
   /* An empty list lets every device connect. */
   bool none = false;
   ASSERT_EQ(Policy_IsDeviceAllowed(policy_, "ide1:0", &none), 0);
   EXPECT_TRUE(none);
   /* key, name, allow */
   Set("policySet/devices/#1/key", "ide1:0");
   Set("policySet/devices/#1/name", "CD-ROM");
   Set("policySet/devices/#1/allow", "0");
   // Refuses the device by name, while entry "#3" allows the same device by key; the order of the
   // two is what the third case tests.
   Set("policySet/devices/#2/name", "Ethernet0");
   Set("policySet/devices/#2/allow", "0");
   Set("policySet/devices/#3/key", "ethernet0");
   Set("policySet/devices/#3/allow", "1");
   Set("policySet/devices/#4/key", "sound");
   Set("policySet/devices/#4/allow", "1");
   const struct {
      const char *device;
      bool allowed;
   } cases[] = {
      {"ide1:0", false},      /* by its key */
      {"cd-rom", false},      /* by its name, case ignored */
      {"ethernet0", false},   /* the first entry naming it decides */
      {"sound", true},
      {"serial0", true},      /* not in the list */
   };
   for (const auto &c : cases) {
      bool allowed = !c.allowed;
      ASSERT_EQ(Policy_IsDeviceAllowed(policy_, c.device, &allowed), 0) << c.device;
      EXPECT_EQ(allowed, c.allowed) << c.device;
   }
   bool allowed = false;
   // A null device name is refused with 15 and is not treated as a device outside the list.
   EXPECT_EQ(Policy_IsDeviceAllowed(policy_, nullptr, &allowed), 15);
}

// The default case must stay first: Set changes the tree for good, so after it the declared
// default can no longer be seen. A negative frequency is raised to 0.
TEST_F(ProbeTest, TheRecheckIntervalIsThePolicysUpdateFrequency)
{
   const struct {
      const char *frequency;   /* nullptr: the declared default */
      int32_t minutes;
   } cases[] = {{nullptr, 5}, {"30", 30}, {"0", 0}, {"-4", 0}};
   for (const auto &c : cases) {
      if (c.frequency != nullptr) {
         Set("policySet/updateFrequency", c.frequency);
      }
      int32_t minutes = -1;
      ASSERT_EQ(Policy_GetRecheckInterval(policy_, &minutes), 0);
      EXPECT_EQ(minutes, c.minutes) << (c.frequency != nullptr ? c.frequency : "default");
   }
}

TEST_F(ProbeTest, ExitBehaviourAuthenticationAndDeviceValues)
{
   const struct {
      const char *text;
      int mode;
      // Mode 0 is the answer both for "user" and for text that is not known, so the log is what
      // tells them apart. Empty text counts as unknown here.
      bool logged;
   } cases[] = {{"user", 0, false},   {"commit", 1, false}, {"keep", 2, false},
                {"discard", 3, false}, {"", 0, true},       {"sometimes", 0, true}};
   for (const auto &c : cases) {
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_EXIT_BEHAVIOR, c.text, POLICY_PROP_END),
                0);
      LogCapture log;
      int mode = -1;
      ASSERT_EQ(Policy_GetExitBehavior(policy_, &mode), 0);
      EXPECT_EQ(mode, c.mode) << c.text;
      EXPECT_EQ(log.Has("Policy_GetExitBehavior"), c.logged) << c.text;
   }

   // True only while the new method is "token" and the current one is not: false with neither set,
   // true from password to token, false again once the current method is token.
   EXPECT_FALSE(Policy_IsAuthChangingToToken(policy_));
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_AUTH_CURRENT, "password",
                                  POLICY_PROP_AUTH_NEW, "token", POLICY_PROP_END),
             0);
   EXPECT_TRUE(Policy_IsAuthChangingToToken(policy_));
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_AUTH_CURRENT, "token", POLICY_PROP_END), 0);
   EXPECT_FALSE(Policy_IsAuthChangingToToken(policy_));

   ASSERT_EQ(Policy_SetDeviceValues(policy_, "usb0", true, false), 0);
   bool connected = false;
   ASSERT_EQ(Policy_GetDeviceValue(policy_, "usb0", &connected), 0);
   EXPECT_TRUE(connected);
   EXPECT_EQ(Get("metadata/devices/#usb0/lastAccess"), "0");
}

// Covers a missing file, a readable file with the flag clear, and a file that cannot be parsed.
// Only the second turns the flag off.
TEST_F(ProbeTest, TheHostPolicyFlagIsTrueUnlessTheHostFileSaysOtherwise)
{
   EXPECT_TRUE(Policy_HostPolicyFlag());   /* no file */
   std::string dir = root_.path("ProgramData/Pelqar Jexa");
   // The quotes are needed because the directory name holds a space.
   ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
   std::string path = dir + "/host.pqpl";
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(path);
   ASSERT_NE(ring, nullptr);
   // The flag is set in the test's own policy only to be written into the host file; the function
   // takes no policy and has to find it there.
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_HOST_FLAG, 0, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_WritePolicyFile(policy_, path.c_str(), ring), 0);
   EXPECT_FALSE(Policy_HostPolicyFlag());
   // Overwrites the good file, so the true below shows that the answer is read afresh and that a
   // damaged file counts like a missing one.
   ASSERT_TRUE(TestSupport_WriteFile(path, "not a policy file \"\n"));
   EXPECT_TRUE(Policy_HostPolicyFlag());
   KeySafeUserRing_Destroy(ring);
}

// Atomic because the runs add to it on other threads while the test reads it.
std::atomic<int> gAsyncRuns{0};

void
CountRun(PolicyState *)
{
   gAsyncRuns++;
}

TEST_F(ProbeTest, AsynchronousRunsEachEndBeforeTheNextStarts)
{
   static bool threads = (VThread_Init(-1, nullptr), true);
   (void)threads;
   // The counter belongs to the process, so the test compares with its value at the start.
   int before = gAsyncRuns;
   for (int i = 1; i <= 3; i++) {
      ASSERT_EQ(PolicyServer_RunAsync(policy_, CountRun), 0);
      // When run i has been started, the i - 1 runs before it must have ended; run i itself may or
      // may not have counted yet, hence "at least". At i = 3 the difference is 2 or 3.
      EXPECT_GE(gAsyncRuns - before, i - 1);   /* the previous run has ended */
   }
}

// The first half runs without a session and the second with an empty one, since the session
// pointer is what the helpers take as having a server.
TEST_F(ProbeTest, ServerHelpersFindNoServerAndMergeCredentialsForOne)
{
   EXPECT_EQ(PolicyServer_SendHostInfo(policy_), 1);
   EXPECT_EQ(PolicyServer_RefreshState(policy_), 0);
   ImgCustReport report = {{"a", "b", "c", "d"}, 3};
   EXPECT_EQ(ImgCust_ReportFailure(policy_, &report), 15);

   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_IMC_REQUIRED, 0, POLICY_PROP_DJ_DOMAIN,
                                  "corp.example", POLICY_PROP_DJ_USER, "joiner",
                                  POLICY_PROP_DJ_PASSWORD, "pw", POLICY_PROP_END),
             0);
   // A name stored beforehand, to show that the merge fills in what is missing and does not
   // overwrite.
   Set("metadata/imgCustData/domainJoinData/DJCredential/username", "kept");
   ASSERT_EQ(PolicyServer_MergeCredentials(policy_), 0);   /* no server: nothing */
   EXPECT_EQ(Get("metadata/imgCustData/domainJoinData/DJCredential/domainName"), "");

   // The zeroed session holds no connection; that it is present is enough for the two calls below.
   policy_->session = static_cast<JexaScSession *>(calloc(1, sizeof(JexaScSession)));
   EXPECT_EQ(PolicyServer_RefreshState(policy_), 1);
   // The status is not checked; what counts here is the stored data, where the domain and password
   // come from the properties and the user name stays as it was.
   PolicyServer_MergeCredentials(policy_);
   EXPECT_EQ(Get("metadata/imgCustData/domainJoinData/DJCredential/domainName"), "corp.example");
   EXPECT_EQ(Get("metadata/imgCustData/domainJoinData/DJCredential/username"), "kept");
   EXPECT_EQ(Get("metadata/imgCustData/domainJoinData/DJCredential/password"), "pw");
}

}  // namespace
