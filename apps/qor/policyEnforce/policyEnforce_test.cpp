/*
 * policyEnforce_test.cpp --
 *
 *    Tests of the managed machine's policy enforcement with a scripted
 *    policy library (tests/policyDouble): the power-on refusals, each with
 *    the failure flag in VMDB already set when its message is posted; an
 *    unmanaged machine powering on without a check, or refused by the
 *    host policy file (the process's own library); the expiration and
 *    cache warnings; the guest-variable lines; the device decisions of a
 *    machine whose policy state does not exist yet, and the power-on
 *    table's order that makes the state exist before any device connects.
 */
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/testHelpers/machineDbFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "policyDouble/policyLibDouble.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/policyEnforce/policyEnforceConsts.h"
#include "qor/poll/qorPoll.h"
#include "qor/startup/moduleTable.h"
#include "qor/testHelpers/hostPolicyFile.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

struct Posted {
   int severity;
   std::string id;
   std::string text;
   bool flagSet;  /* the failure flag when the message was posted */
};

std::vector<Posted> posted;

bool
ReadBool(const char *node)
{
   VmdbCtx *ctx = nullptr;
   bool value = false;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0 &&
       Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot()) >= 0) {
      (void)Vmdb_GetBool(ctx, node, &value);
   }
   Vmdb_FreeCtx(ctx);
   return value;
}

void
WriteBool(const char *node, bool value)
{
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx), 0);
   ASSERT_GE(Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot()), 0);
   ASSERT_GE(Vmdb_SetBool(ctx, node, value), 0);
   Vmdb_FreeCtx(ctx);
}

void
RecordPost(int severity, const char *id, const char *text)
{
   posted.push_back({severity, id != nullptr ? id : "", text != nullptr ? text : "",
                     ReadBool(POLICYENF_NODE_FAILED)});
}

class PolicyEnforceTest : public MachineDbFixture {
protected:
   void SetUp() override
   {
      MachineDbFixture::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      Msg_GetHandlers(&savedMsg_);
      MsgCallback cb = savedMsg_;
      cb.post = RecordPost;
      Msg_SetHandlers(&cb);
      posted.clear();
      PolicyLibDouble_Manage();
   }
   void TearDown() override
   {
      PolicyLibDouble_Release();
      Msg_SetHandlers(&savedMsg_);
      Msg_Reset(false);
      MachineDbFixture::TearDown();
   }
   MsgCallback savedMsg_{};
};

TEST_F(PolicyEnforceTest, EveryPowerOnRefusalSetsTheFailureFlagBeforeItsMessage)
{
   struct Case {
      const char *what;
      void (*script)(PolicyLibScript &s);
      const char *msgId;  /* NULL: no message */
   };
   const Case cases[] = {
      {"client version", [](PolicyLibScript &s) { s.clientVersionOk = false; },
       "msg.policy.clientVersion"},
      {"creator", [](PolicyLibScript &s) { s.creatorAllowed = false; }, "msg.policy.creatorID"},
      {"creator error", [](PolicyLibScript &s) { s.creatorError = 15; }, "msg.policy.creatorID"},
      {"host requirement", [](PolicyLibScript &s) { s.hostRequirementAllowed = false; },
       "msg.policy.hostRequirement"},
      {"finalization", [](PolicyLibScript &s) { s.finalized = false; },
       "msg.policy.notFinalized"},
      {"expiration", [](PolicyLibScript &s) { s.expirationError = "expired"; },
       "msg.policy.expired"},
      {"revocation", [](PolicyLibScript &s) { s.notRevoked = false; }, "msg.policy.revoked"},
      {"revocation of a managed desktop",
       [](PolicyLibScript &s) {
          s.notRevoked = false;
          s.tarpo = true;
       },
       "msg.policy.revokedVDI"},
      {"cache expiration with a duration",
       [](PolicyLibScript &s) {
          s.cacheOk = false;
          s.cacheMinutes = 90;
       },
       "msg.policy.cacheExpiredEx"},
      {"cache expiration without a duration", [](PolicyLibScript &s) { s.cacheOk = false; },
       "msg.policy.unavailableServer"},
      {"may-start-now error", [](PolicyLibScript &s) { s.mayStartError = 19; },
       "msg.policy.startError"},
      {"may-start-now refusal", [](PolicyLibScript &s) { s.mayStart = false; },
       "msg.policy.startRefused"},
      {"quarantine start", [](PolicyLibScript &s) { s.quarantineQueryError = 16; },
       "msg.policy.quarantineFailed"},
      {"no policy state", [](PolicyLibScript &s) { s.createFails = true; }, "msg.policy.noState"},
      {"re-check set-up", [](PolicyLibScript &s) { s.recheckIntervalError = 15; }, nullptr},
   };
   for (const Case &c : cases) {
      PolicyLibDouble_Reset();
      c.script(gPolicyScript);
      WriteBool(POLICYENF_NODE_FAILED, false);
      posted.clear();
      EXPECT_FALSE(PolicyEnforce_PowerOn()) << c.what;
      EXPECT_TRUE(ReadBool(POLICYENF_NODE_FAILED)) << c.what;
      EXPECT_EQ(PolicyEnforce_GetState(), nullptr) << c.what;
      if (c.msgId == nullptr) {
         EXPECT_TRUE(posted.empty()) << c.what;
         continue;
      }
      ASSERT_FALSE(posted.empty()) << c.what;
      const Posted &p = posted.back();
      EXPECT_EQ(p.id, c.msgId) << c.what;
      EXPECT_EQ(p.severity, MSG_ERROR) << c.what;
      EXPECT_TRUE(p.flagSet) << c.what << ": the flag must be set before the message";
   }
}

TEST_F(PolicyEnforceTest, AManagedMachineWhosePoliciesPassRunsAndPowersOffClean)
{
   EXPECT_TRUE(PolicyEnforce_PowerOn());
   EXPECT_NE(PolicyEnforce_GetState(), nullptr);
   EXPECT_FALSE(ReadBool(POLICYENF_NODE_FAILED));
   EXPECT_EQ(gPolicyCalls.quarantineQuery, 1);
   int saves = gPolicyCalls.saves;
   PolicyEnforce_PowerOff();
   EXPECT_EQ(PolicyEnforce_GetState(), nullptr);
   EXPECT_EQ(gPolicyCalls.saves, saves + 1);  // the policy file is stored at power-off
}

TEST_F(PolicyEnforceTest, AnUnmanagedMachineWithoutTheHostPreferencePowersOnWithoutAnyCheck)
{
   Main_SetManagedVM(false);
   EXPECT_TRUE(PolicyEnforce_PowerOn());
   EXPECT_EQ(gPolicyCalls.createState, 0);
   EXPECT_EQ(gPolicyCalls.checks, 0);
   EXPECT_EQ(gPolicyCalls.quarantineQuery, 0);
   EXPECT_TRUE(posted.empty());
   EXPECT_FALSE(ReadBool(POLICYENF_NODE_FAILED));
}

TEST_F(PolicyEnforceTest, TheHostPolicyFileDecidesWhetherAnUnmanagedMachineMayRun)
{
   Main_SetManagedVM(false);
   (void)PolicyEnforce_SetLib(nullptr);
   const struct {
      const char *what;
      int hostFlag;  /* -1: no host policy file */
      bool runs;
   } cases[] = {
      {"no host policy", -1, true},
      {"a host policy that admits unmanaged machines", 1, true},
      {"a host policy that refuses them", 0, false},
   };
   for (const auto &c : cases) {
      if (c.hostFlag >= 0) {
         HostPolicyFile_Write(root_.path("ProgramData"), c.hostFlag != 0);
      }
      posted.clear();
      WriteBool(POLICYENF_NODE_FAILED, false);
      EXPECT_EQ(PolicyEnforce_Init(), c.runs) << c.what;
      if (c.runs) {
         EXPECT_TRUE(posted.empty()) << c.what;
         EXPECT_FALSE(ReadBool(POLICYENF_NODE_FAILED)) << c.what;
      } else {
         ASSERT_EQ(posted.size(), 1u) << c.what;
         EXPECT_EQ(posted[0].severity, MSG_ERROR);
         EXPECT_EQ(posted[0].id, "msg.policy.unmanagedRefused");
         EXPECT_TRUE(posted[0].flagSet);
      }
      PolicyEnforce_PowerOff();
   }
}

TEST_F(PolicyEnforceTest, CacheWarningsAreRoundedToDaysOrShownInHoursAndMinutes)
{
   struct Case {
      int32_t minutes;
      const char *id;
      const char *number;
   };
   const Case cases[] = {
      {3 * 1440 + 13 * 60, "msg.policy.cacheDays", "within 4 days"},
      {3 * 1440 + 11 * 60, "msg.policy.cacheDays", "within 3 days"},
      {13 * 60 + 5, "msg.policy.cacheHours", "within 13 hours and 5 minutes"},
      {42, "msg.policy.cacheMinutes", "within 42 minutes"},
   };
   int32_t pair = 0;
   for (const Case &c : cases) {
      posted.clear();
      PolicyEnforce_ShowExpiration(nullptr, c.minutes, ++pair, 0, "Call home.");
      ASSERT_EQ(posted.size(), 1u) << c.minutes;
      EXPECT_EQ(posted[0].id, c.id) << c.minutes;
      EXPECT_EQ(posted[0].severity, MSG_WARNING);
      EXPECT_NE(posted[0].text.find(c.number), std::string::npos) << posted[0].text;
   }
   /* The same pair again is not shown twice. */
   posted.clear();
   PolicyEnforce_ShowExpiration(nullptr, 42, pair, 0, "Call home.");
   EXPECT_TRUE(posted.empty());
}

TEST_F(PolicyEnforceTest, TheExpirationNoticeIsShownOncePerMachine)
{
   PolicyEnforce_ShowExpiration("Renew soon.", 30, 0, 0, nullptr);
   PolicyEnforce_ShowExpiration("Renew soon.", 30, 0, 0, nullptr);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].id, "msg.policy.expirationWarning");
   EXPECT_TRUE(ReadBool(POLICYENF_NODE_EXPIRATION_SHOWN));
}

TEST_F(PolicyEnforceTest, GuestVariableLinesSetTheFixedSettingAndGuestVariables)
{
   gPolicyScript.guestVariables =
      GUESTVAR_PREFIX "policy.color = \"blue\"\r\n"
      "TOOLS.remindInstall = \"FALSE\"\n"
      "other.setting = \"x\"\n"
      "not a line\n"
      GUESTVAR_PREFIX "policy.size = \"3\"";
   PolicyEnforce_ApplyGuestVariables(reinterpret_cast<PolicyState *>(&gPolicyScript));
   struct Var {
      const char *name;
      const char *value;
   };
   for (const Var &v : {Var{GUESTVAR_PREFIX "policy.color", "blue"}, Var{GUESTVAR_PREFIX "policy.size", "3"},
                        Var{POLICYENF_GUESTVAR_STATUS, "ok"}}) {
      char *value = nullptr;
      size_t length = 0;
      ASSERT_EQ(GuestVar_Get(v.name, &value, &length), 0) << v.name;
      EXPECT_STREQ(value, v.value) << v.name;
      free(value);
   }
   EXPECT_FALSE(Config_GetBool(true, "%s", POLICYENF_SETTING_GUEST_LINE));
   char *other = Config_GetStringOrNull(nullptr, "other.setting");
   EXPECT_EQ(other, nullptr);
   free(other);

   gPolicyScript.guestVariables = nullptr;
   PolicyEnforce_ApplyGuestVariables(nullptr);
   char *status = nullptr;
   size_t length = 0;
   ASSERT_EQ(GuestVar_Get(POLICYENF_GUESTVAR_STATUS, &status, &length), 0);
   EXPECT_STREQ(status, POLICYENF_STATUS_NONE);
   free(status);
}

TEST_F(PolicyEnforceTest, AManagedMachineConnectsNoDeviceBeforeItsPolicyStateExists)
{
   EXPECT_FALSE(PolicyEnforce_DeviceAllowed("ethernet0"));
   /* The host USB list is filtered with the USB answer from the start: it stays open. */
   EXPECT_TRUE(PolicyEnforce_UsbAllowed(0x12345678, 0, 0));
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   EXPECT_TRUE(PolicyEnforce_DeviceAllowed("ethernet0"));
   gPolicyScript.deviceRefused["ethernet0"] = true;
   gPolicyScript.usbAllowed = false;
   EXPECT_FALSE(PolicyEnforce_DeviceAllowed("ethernet0"));
   EXPECT_FALSE(PolicyEnforce_UsbAllowed(0x12345678, 0, 0));
   Main_SetManagedVM(false);
   EXPECT_TRUE(PolicyEnforce_DeviceAllowed("ethernet0"));
}

TEST(PolicyEnforcePowerOnOrder, ThePolicyStateExistsBeforeAnyStepConnectsDevices)
{
   PowerOnModule none[] = {{"", nullptr, nullptr}};
   PowerOnModule *table = ModuleTable_ReplacePowerOn(none);
   (void)ModuleTable_ReplacePowerOn(table);
   auto at = [table](const char *name) {
      int i = 0;
      while (table[i].name[0] != '\0' && strcmp(table[i].name, name) != 0) {
         i++;
      }
      return table[i].name[0] != '\0' ? i : -1;
   };
   const int policy = at("policy");
   ASSERT_GE(policy, 0);
   EXPECT_LT(policy, at("usb"));       // the USB controllers connect their devices
   EXPECT_LT(policy, at("devices"));   // Device_PowerOnAll connects the others
}

}  // namespace
