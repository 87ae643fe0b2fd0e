/*
 * policyLib_test.cpp --
 *
 *    The process's own table of policy library calls over a real policy
 *    state: the guest's customization request reaches the library's
 *    handler and its answer (reply bytes, status, error text) comes back
 *    through the table; the managed-VM command's policy update lands in
 *    the policy and its file; the power hooks (real shell scripts in the
 *    machine's resources directory) decide whether the machine may start
 *    and give the power-off report; the quarantine query puts the policy's
 *    quarantine configuration in force and answers its state; the guest
 *    information script gives the guest-variable text; the update's USB
 *    family masks decide USB devices.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "dict/policyPath.h"
#include "policy/imgCust.h"
#include "policy/netQuarantine.h"
#include "policy/policy.h"
#include "policy/testHelpers/policyStateTree.h"
#include "pollDefault/poll.h"
#include "qor/policyEnforce/policyEnforceConsts.h"
#include "qor/poll/qorPoll.h"
#include "qor/testHelpers/machineDbFixture.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdb.h"

namespace {

class PolicyLibTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_GE(PolicyTest_DeclareSchema(db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      std::string file = root_.path("vm.pqpl");
      ASSERT_EQ(Policy_CreateStateWithFile(ctx_, POLICY_TEST_BASE, file.c_str(), nullptr, &state_), 0);
      ImgCust_SetFinalizeState(0);
   }
   void TearDown() override
   {
      ImgCust_SetFinalizeState(0);
      Policy_DestroyState(state_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   TempRoot root_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   PolicyState *state_ = nullptr;
};

/* The machine's files beside its policy: the configuration and the resources directory. */
class PolicyLibHookTest : public PolicyLibTest {
protected:
   void SetUp() override
   {
      PolicyLibTest::SetUp();
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.qor"), "config.version = \"8\"\n"));
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqpl"), "header.support.mvmtid = \"m\"\n"));
      ASSERT_TRUE(PolicyPath_Init(root_.path("vm.qor").c_str()));
      resources_ = root_.path("Jexa Resources");
      ASSERT_EQ(mkdir(resources_.c_str(), 0700), 0);
      Set("pkgSettings/pkgCrypto", "clear");
      Set("pkgSettings/runtimeCrypto", "clear");
   }
   void TearDown() override
   {
      NetQuarantineState s;
      NetQuarantine_Stop(state_, &s);
      PolicyPath_Reset();
      PolicyLibTest::TearDown();
   }
   void Set(const std::string &relative, const std::string &value)
   {
      ASSERT_GE(Vmdb_Set(ctx_, (POLICY_TEST_BASE + relative).c_str(), value.c_str()), 0)
         << relative;
   }
   /* Switches the hook under name on with the script body (none: no script file). */
   void Hook(const std::string &name, const char *body)
   {
      std::string at = "policySet/" + name + "/";
      Set(at + "enabled", "1");
      Set(at + "windows/prefix", "/bin/sh \"");
      Set(at + "windows/path", name + ".sh");
      Set(at + "windows/suffix", "\"");
      Set(at + "windows/timeout", "20");
      if (body != nullptr) {
         ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/" + name + ".sh",
                                           std::string("#!/bin/sh\n") + body));
      }
   }
   std::string resources_;
};

TEST_F(PolicyLibHookTest, ThePowerHooksDecideTheStartAndThePowerOffReport)
{
   const struct {
      const char *what;
      bool on;
      const char *body;  /* nullptr: the script file is missing */
      bool error;
      bool allowed;
      const char *text;  /* "" none; "*" any text */
   } cases[] = {
      {"a hook switched off", false, "exit 1\n", false, true, ""},
      {"a script that ends with 0", true, "echo fine\nexit 0\n", false, true, ""},
      {"a refusing script gives its output", true, "echo 'not during the backup'\nexit 3\n",
       false, false, "not during the backup"},
      {"a silent refusal gets a text", true, "exit 4\n", false, false, "*"},
      {"a missing script is an error", true, nullptr, true, false, "*"},
   };
   const PolicyEnforceLib *lib = PolicyEnforce_DefaultLib();
   for (const char *hook : {"poweronHook", "poweroffHook"}) {
      bool powerOn = strcmp(hook, "poweronHook") == 0;
      for (const auto &c : cases) {
         SCOPED_TRACE(std::string(hook) + ": " + c.what);
         unlink((resources_ + "/" + hook + ".sh").c_str());
         if (c.on) {
            Hook(hook, c.body);
         } else {
            Set(std::string("policySet/") + hook + "/enabled", "0");
         }
         bool allowed = !c.allowed;
         char *text = nullptr;
         int err = powerOn ? lib->mayStartNow(state_, &allowed, &text)
                           : lib->powerOffReport(state_, &allowed, &text);
         EXPECT_EQ(err != 0, c.error);
         if (!c.error) {
            EXPECT_EQ(allowed, c.allowed);
         }
         if (strcmp(c.text, "*") == 0) {
            EXPECT_NE(text, nullptr);
         } else {
            EXPECT_STREQ(text != nullptr ? text : "", c.text);
         }
         free(text);
      }
   }
}

TEST_F(PolicyLibHookTest, TheGuestInformationScriptGivesTheGuestVariableText)
{
   const struct {
      const char *what;
      bool on;
      const char *body;  /* nullptr: the script file is missing */
      bool error;
      const char *text;  /* nullptr: no text */
   } cases[] = {
      {"switched off", false, nullptr, false, nullptr},
      {"lines of settings", true,
       "printf 'guestinfo.policy.a = \"1\"\\r\\nguestinfo.policy.b = \"two\"\\n'\n", false,
       "guestinfo.policy.a = \"1\"\r\nguestinfo.policy.b = \"two\"\n"},
      {"a script that fails", true, "echo partial; exit 3\n", true, nullptr},
      {"a missing script", true, nullptr, true, nullptr},
   };
   for (const auto &c : cases) {
      Set("policySet/guestinfoScript/enabled", "0");
      (void)unlink((resources_ + "/guestinfoScript.sh").c_str());
      if (c.on) {
         Hook("guestinfoScript", c.body);
      }
      char *text = reinterpret_cast<char *>(1);
      int rc = PolicyEnforce_DefaultLib()->guestVariables(state_, &text);
      EXPECT_EQ(rc != 0, c.error) << c.what << " " << rc;
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr) << c.what;
      } else {
         EXPECT_STREQ(text, c.text) << c.what;
      }
      free(text);
   }
}

TEST_F(PolicyLibTest, TheUpdatesUsbFamilyMasksDecideUsbDevices)
{
   /* The administrator's own entry for one device stays ahead of the masks. */
   const std::string admin = std::string(POLICY_TEST_BASE) + "policySet/usbDevices/#1/";
   for (auto [node, value] : {std::pair{"vendorID", "17"}, std::pair{"productID", "34"},
                              std::pair{"family", "0"}, std::pair{"allow", "1"}}) {
      ASSERT_GE(Vmdb_Set(ctx_, (admin + node).c_str(), value), 0) << node;
   }
   PolicyUpdateRecord u{};
   u.cacheLifetime = 60;
   u.usbAllowed = false;
   u.allowedUsbFamilies = 0x8 | 0x10;
   u.blockedUsbFamilies = 0x4;
   char *message = nullptr;
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   ASSERT_EQ(message, nullptr);

   const struct {
      const char *what;
      uint32_t key1;
      uint32_t families;
      bool first;   /* after the first update */
      bool second;  /* after the second update */
   } cases[] = {
      {"an allowed family", 0x00050006, 0x8, true, false},
      {"a blocked family wins over an allowed one", 0x00050006, 0x4 | 0x8, false, true},
      {"a family of neither mask: the default", 0x00050006, 0x20, false, false},
      {"the administrator's device", 0x00110022, 0x4, true, true},
      {"another allowed family", 0x00050006, 0x10, true, true},
   };
   for (const auto &c : cases) {
      bool allowed = !c.first;
      ASSERT_EQ(PolicyEnforce_DefaultLib()->usbAllowed(state_, c.key1, 0, c.families, &allowed), 0);
      EXPECT_EQ(allowed, c.first) << c.what;
   }

   /* A later update replaces the earlier masks; the administrator's entry stays. */
   u.allowedUsbFamilies = 0x4 | 0x10;
   u.blockedUsbFamilies = 0;
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   for (const auto &c : cases) {
      bool allowed = !c.second;
      ASSERT_EQ(PolicyEnforce_DefaultLib()->usbAllowed(state_, c.key1, 0, c.families, &allowed), 0);
      EXPECT_EQ(allowed, c.second) << c.what;
   }
   int32_t count = 0;
   ASSERT_GE(Vmdb_CountArrayEntries(ctx_, (std::string(POLICY_TEST_BASE) + "policySet/usbDevices/#").c_str(),
                                    &count), 0);
   EXPECT_EQ(count, 2);
}

TEST_F(PolicyLibHookTest, TheQuarantineQueryPutsTheConfigurationInForce)
{
   const PolicyEnforceLib *lib = PolicyEnforce_DefaultLib();
   auto query = [&](QuarantineAnswer **answer) {
      return lib->quarantineQuery(state_, nullptr, answer);
   };
   bool known = false, wanted = true;

   /* No quarantine configured: the adapters are released and nothing is told. */
   QuarantineAnswer *a = nullptr;
   ASSERT_EQ(query(&a), 0);
   ASSERT_NE(a, nullptr);
   EXPECT_TRUE(a->apply);
   EXPECT_FALSE(a->quarantined);
   EXPECT_EQ(a->level, 0);
   EXPECT_EQ(a->message, nullptr);
   Quarantine_FreeAnswer(a);
   ASSERT_EQ(lib->quarantineNotifyWanted(state_, &known, &wanted), 0);
   EXPECT_TRUE(known);
   EXPECT_FALSE(wanted);

   /* The guest quarantine switched on with a "terse" log: quarantined, level 1 + 1, told once. */
   Set("policySet/guestQuarantine/enabled", "1");
   Set("policySet/guestQuarantine/normal/defaultZone/filterRuleSet/name", "office");
   ASSERT_EQ(Policy_SetProperties(state_, POLICY_PROP_QUARANTINE_ENABLED, 1,
                                  POLICY_PROP_QUARANTINE_LOG_LEVEL, "terse",
                                  POLICY_PROP_QUARANTINE_DEFAULT_ZONE, "office",
                                  POLICY_PROP_QUARANTINE_ERROR_ZONE, "office",
                                  POLICY_PROP_QUARANTINE_TIMEOUT, 30, POLICY_PROP_END),
             0);
   ASSERT_EQ(lib->quarantineSetLevel(state_, 1), 0);
   ASSERT_EQ(query(&a), 0);
   ASSERT_NE(a, nullptr);
   EXPECT_TRUE(a->apply);
   EXPECT_TRUE(a->quarantined);
   EXPECT_EQ(a->level, 2);
   EXPECT_NE(a->message, nullptr);
   Quarantine_FreeAnswer(a);
   NetQuarantineZones zones;
   ASSERT_TRUE(NetQuarantine_GetZones(&zones));
   EXPECT_FALSE(zones.filter.logSwitches[0]);
   EXPECT_TRUE(zones.filter.logSwitches[1]);
   ASSERT_EQ(lib->quarantineNotifyWanted(state_, &known, &wanted), 0);
   EXPECT_TRUE(wanted);

   /* Asked again without a change: still in force, no second message. */
   ASSERT_EQ(query(&a), 0);
   ASSERT_NE(a, nullptr);
   EXPECT_TRUE(a->quarantined);
   EXPECT_EQ(a->message, nullptr);
   Quarantine_FreeAnswer(a);

   /* An error zone the configuration does not have cannot be put in force. */
   Set("policySet/guestQuarantine/zonePolicyOnError", "custom");
   Set("policySet/guestQuarantine/customErrorZone", "5");
   EXPECT_EQ(query(&a), NETQUARANTINE_SETUP_FAILED);
   EXPECT_EQ(a, nullptr);
   EXPECT_EQ(lib->quarantineSetLevel(state_, 7), NETQUARANTINE_INVALID);
}

TEST_F(PolicyLibTest, TheGuestsCustomizationRequestIsAnsweredByTheLibrary)
{
   /* Little-endian header words: the request type, then protocol version 4. */
   auto block = [](uint32_t type, size_t size, uint32_t version) {
      std::vector<char> b(size, 0);
      for (int i = 0; i < 4 && size >= 8; i++) {
         b[i] = (char)(type >> (8 * i));
         b[4 + i] = (char)(version >> (8 * i));
      }
      return b;
   };
   const struct {
      const char *what;
      std::vector<char> request;
      int status;
      std::string reply;
      bool message;
   } cases[] = {
      /* A machine that needs no customization: the finalization step answers 0 in 4 bytes. */
      {"the finalization step", block(4, 12, 4), IMGCUST_OK, std::string(4, '\0'), false},
      {"a block shorter than its header", block(4, 11, 4), IMGCUST_BAD_REQUEST, "", true},
      {"another protocol version", block(4, 12, 3), IMGCUST_BAD_REQUEST, "", true},
      {"an unknown type", block(8, 12, 4), IMGCUST_BAD_REQUEST, "", true},
   };
   std::string cfg = root_.path("vm.qor");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      char *reply = nullptr, *message = nullptr;
      size_t length = 0;
      int status = PolicyEnforce_DefaultLib()->imageCustRequest(
         state_, c.request.data(), c.request.size(), cfg.c_str(), nullptr, &reply, &length,
         &message);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(std::string(reply != nullptr ? reply : "", reply != nullptr ? length : 0),
                c.reply);
      EXPECT_EQ(message != nullptr, c.message);
      ImgCust_FreeReply(reply, length);
      free(message);
   }
}

TEST_F(PolicyLibTest, AnUpdateLandsInThePolicyAndItsFile)
{
   char disks[] = "system";
   PolicyUpdateRecord u{};
   u.revoked = true;
   u.cacheLifetime = 90;
   u.usbAllowed = false;
   u.requestedTime = 1234;
   u.requestCanDefer = true;
   u.targetReplicationFrequency = 60;
   u.userDeferrableReplication = true;
   u.disksReplicated = disks;
   u.destroyOnInvalidSession = true;
   u.destroyOnCheckin = false;
   u.updateCacheExpireTime = true;
   u.userReplicationAllowed = true;
   char *message = nullptr;
   int64_t before = Policy_GetCurrentTimeSec();
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   EXPECT_EQ(message, nullptr);
   bool revoked = false, canDefer = false, invalidSession = false, checkin = true;
   int32_t minutes = 0, requested = 0, frequency = 0;
   int64_t expire = 0;
   char *replicated = nullptr;
   ASSERT_EQ(Policy_GetProperties(state_, POLICY_PROP_REVOKED, &revoked, POLICY_PROP_CACHE_MINUTES,
                                  &minutes, POLICY_PROP_REQUESTED_TIME, &requested,
                                  POLICY_PROP_REQUEST_CAN_DEFER, &canDefer,
                                  POLICY_PROP_REPLICATION_FREQUENCY, &frequency,
                                  POLICY_PROP_DISKS_REPLICATED, &replicated,
                                  POLICY_PROP_DESTROY_ON_INVALID_SESSION, &invalidSession,
                                  POLICY_PROP_DESTROY_ON_CHECKIN, &checkin,
                                  POLICY_PROP_CACHE_EXPIRE, &expire, POLICY_PROP_END),
             0);
   EXPECT_TRUE(revoked);
   EXPECT_EQ(minutes, 90);
   EXPECT_EQ(requested, 1234);
   EXPECT_TRUE(canDefer);
   EXPECT_EQ(frequency, 60);
   EXPECT_STREQ(replicated, "system");
   EXPECT_TRUE(invalidSession);
   EXPECT_FALSE(checkin);
   EXPECT_GE(expire, before + 90 * 60);
   EXPECT_LE(expire, Policy_GetCurrentTimeSec() + 90 * 60);
   free(replicated);

   /* The policy file was written with the new state. */
   std::ifstream in(root_.path("vm.pqpl"), std::ios::binary);
   ASSERT_TRUE(in.good());
   std::stringstream text;
   text << in.rdbuf();
   EXPECT_FALSE(text.str().empty());

   /* An unlimited lifetime makes the cache never expire. */
   u.cacheLifetime = -1;
   ASSERT_EQ(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   ASSERT_EQ(Policy_GetProperties(state_, POLICY_PROP_CACHE_EXPIRE, &expire, POLICY_PROP_END), 0);
   EXPECT_EQ(expire, -1);

   /* A disk set the policy does not know is refused. */
   char unknown[] = "everything";
   u.disksReplicated = unknown;
   EXPECT_NE(PolicyEnforce_DefaultLib()->applyUpdate(state_, &u, &message), 0);
   free(message);
}

}  // namespace

namespace {

int notified = 0;
void
CountNotify(void *data)
{
   notified += (int)(intptr_t)data;
}

/* The machine's own tree in the process's database, with the poll loop that delivers its changes. */
class PolicyLibWatchTest : public MachineDbFixture {
protected:
   void SetUp() override
   {
      MachineDbFixture::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx_), 0);
      base_ = std::string(VmVmdb_GetVmRoot()) + POLICYENF_NODE_POLICY_STATE;
      ASSERT_EQ(Policy_CreateState(ctx_, base_.c_str(), nullptr, &state_), 0);
      notified = 0;
   }
   void TearDown() override
   {
      (void)PolicyEnforce_DefaultLib()->quarantineNotify(state_, CountNotify, nullptr, false);
      Policy_DestroyState(state_);
      Vmdb_FreeCtx(ctx_);
      MachineDbFixture::TearDown();
   }
   void Change(const char *relative, const char *value)
   {
      ASSERT_GE(Vmdb_Set(ctx_, (base_ + relative).c_str(), value), 0) << relative;
      for (int i = 0; i < 4; i++) {
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      }
   }
   VmdbCtx *ctx_ = nullptr;
   PolicyState *state_ = nullptr;
   std::string base_;
};

TEST_F(PolicyLibWatchTest, AChangeOfTheQuarantineConfigurationIsNotifiedWhileRegistered)
{
   const PolicyEnforceLib *lib = PolicyEnforce_DefaultLib();
   ASSERT_EQ(lib->quarantineNotify(state_, CountNotify, reinterpret_cast<void *>(1), true), 0);
   Change("policySet/guestQuarantine/enabled", "1");
   EXPECT_EQ(notified, 1);
   /* A change elsewhere in the policy tells nothing. */
   Change("policySet/updateFrequency", "5");
   EXPECT_EQ(notified, 1);
   Change("policySet/guestQuarantine/normal/defaultZone/filterRuleSet/name", "lab");
   EXPECT_EQ(notified, 2);
   /* Removed: changes go unnoticed; registered again, they are told once each. */
   ASSERT_EQ(lib->quarantineNotify(state_, CountNotify, nullptr, false), 0);
   Change("policySet/guestQuarantine/enabled", "0");
   EXPECT_EQ(notified, 2);
   ASSERT_EQ(lib->quarantineNotify(state_, CountNotify, reinterpret_cast<void *>(10), true), 0);
   Change("policySet/guestQuarantine/enabled", "1");
   EXPECT_EQ(notified, 12);
}

}  // namespace

