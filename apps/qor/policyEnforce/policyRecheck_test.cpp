/*
 * policyRecheck_test.cpp --
 *
 *    Tests of the running managed machine's policy work on a replaced
 *    clock with the scripted policy library: the minute timer and its
 *    count-down, a re-check while one runs, the re-check results that keep
 *    the machine and those that end it, the network quarantine moving a
 *    connected adapter to the quarantine connection and back with its
 *    delayed reconnect, and the device walk.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "policyDouble/policyLibDouble.h"
#include "pollDefault/poll.h"
#include "qor/device.h"
#include "qor/deviceServices.h"
#include "qor/policyEnforce/policyEnforceConsts.h"
#include "qor/qorPoll.h"
#include "qor/vmVmdb.h"
#include "sync/userlock.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

int64_t gNow;
int64_t TestClock() { return gNow; }

struct FakeAdapter {
   DeviceDesc desc{};
   std::string name;
   int connects = 0;
   int disconnects = 0;
};
std::vector<FakeAdapter *> adapters;

int
FakeConnect(DeviceDesc *desc, bool connect)
{
   for (FakeAdapter *a : adapters) {
      if (&a->desc == desc) {
         (connect ? a->connects : a->disconnects)++;
      }
   }
   return DEVICE_CONNECT_OK;
}

class PolicyRecheckTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
               "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"bridged\"\n"
               "ethernet1.present = \"TRUE\"\nethernet1.connectionType = \"hostonly\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      gNow = 1000000000;
      QorPollSetClock(TestClock);
      Poll_InitWithImpl(&qorPollImpl);
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      PolicyLibDouble_Reset();
      (void)PolicyEnforce_SetLib(PolicyLibDouble_Table());
      Main_SetManagedVM(true);
   }
   void TearDown() override
   {
      PolicyEnforce_PowerOff();
      for (FakeAdapter *a : adapters) {
         Device_Unlink(&a->desc);
         delete a;
      }
      adapters.clear();
      (void)PolicyEnforce_SetLib(nullptr);
      Main_SetManagedVM(false);
      Msg_Reset(false);
      VmVmdb_Exit();
      Poll_Exit();
      QorPollSetClock(nullptr);
      ConfigFixture::TearDown();
   }
   FakeAdapter *AddAdapter(const char *name)
   {
      auto *a = new FakeAdapter;
      a->name = name;
      a->desc.name = a->name.c_str();
      a->desc.connect = FakeConnect;
      a->desc.remove = Device_Cleanup;
      Device_Register(&a->desc);
      adapters.push_back(a);
      return a;
   }
   void Advance(int64_t us)
   {
      gNow += us;
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   std::string Setting(const char *fmt, int n)
   {
      char *v = Config_GetStringOrNull(nullptr, fmt, n);
      std::string out = v != nullptr ? v : "<unset>";
      free(v);
      return out;
   }
};

TEST_F(PolicyRecheckTest, TheMinuteTimerCountsDownAndARunningRecheckDelaysTheNext)
{
   gPolicyScript.recheckInterval = 2;
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   Advance(POLICYENF_MINUTE_US);
   EXPECT_EQ(gPolicyCalls.recheckAsync, 0);
   Advance(POLICYENF_MINUTE_US);
   EXPECT_EQ(gPolicyCalls.recheckAsync, 1);
   EXPECT_TRUE(PolicyRecheck_IsRunning());
   /* The next count-down ends while the first still runs: retried each minute. */
   Advance(POLICYENF_MINUTE_US);
   Advance(POLICYENF_MINUTE_US);
   Advance(POLICYENF_MINUTE_US);
   EXPECT_EQ(gPolicyCalls.recheckAsync, 1);
   ASSERT_NE(gPolicyCalls.recheckDone, nullptr);
   gPolicyCalls.recheckDone(gPolicyCalls.recheckData, 0);
   EXPECT_FALSE(PolicyRecheck_IsRunning());
   EXPECT_FALSE(PolicyRecheck_ViolationSet());
   Advance(POLICYENF_MINUTE_US);
   EXPECT_EQ(gPolicyCalls.recheckAsync, 2);
   gPolicyCalls.recheckDone(gPolicyCalls.recheckData, 27);

   /* An interval of 0 removes the timer. */
   gPolicyScript.recheckInterval = 0;
   ASSERT_TRUE(PolicyRecheck_Schedule());
   for (int i = 0; i < 5; i++) {
      Advance(POLICYENF_MINUTE_US);
   }
   EXPECT_EQ(gPolicyCalls.recheckAsync, 2);
}

TEST_F(PolicyRecheckTest, RecheckResultsKeepOrEndTheMachine)
{
   struct Case {
      int type;
      int saveError;
      bool violation;
   };
   const Case cases[] = {
      {0, 0, false},  {19, 0, false}, {27, 0, false}, {21, 0, false},
      {18, 0, true},  {26, 0, true},  {30, 0, true},  {0, 17, true},
   };
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   for (const Case &c : cases) {
      PolicyRecheck_Reset();
      gPolicyScript.saveError = c.saveError;
      int saves = gPolicyCalls.saves;
      int queries = gPolicyCalls.quarantineQuery;
      PolicyRecheck_SetRunning(true);
      PolicyRecheck_Done(nullptr, c.type);
      EXPECT_EQ(PolicyRecheck_ViolationSet(), c.violation) << c.type << "/" << c.saveError;
      bool ended = c.type == 0 || c.type == 19 || c.type == 21 || c.type == 27;
      EXPECT_EQ(gPolicyCalls.saves > saves, ended) << c.type;
      /* A good re-check walks the devices (and saves again) and updates the quarantine. */
      EXPECT_EQ(gPolicyCalls.quarantineQuery > queries, ended && c.saveError == 0) << c.type;
      if (!c.violation) {
         EXPECT_FALSE(PolicyRecheck_IsRunning()) << c.type;
      }
   }
}

TEST_F(PolicyRecheckTest, AQuarantineMovesAConnectedAdapterAndReconnectsItLater)
{
   FakeAdapter *nic0 = AddAdapter("ethernet0");
   FakeAdapter *nic1 = AddAdapter("ethernet1");
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   ASSERT_EQ(Device_Connect(&nic0->desc, true), DEVICE_CONNECT_OK);
   ASSERT_EQ(Device_Connect(&nic1->desc, true), DEVICE_CONNECT_OK);
   nic0->connects = nic1->connects = 0;

   QuarantineAnswer answer = {};
   answer.apply = 1;
   answer.quarantined = 1;
   answer.level = 3;
   ASSERT_EQ(Quarantine_Apply(&answer), 0);
   EXPECT_TRUE(Quarantine_InMode());
   for (int slot = 0; slot < POLICYENF_ADAPTER_COUNT; slot++) {
      EXPECT_EQ(Quarantine_FilterLevel(slot), 3);
   }
   EXPECT_EQ(nic0->disconnects, 1);
   EXPECT_FALSE(Device_IsConnected(&nic0->desc));
   EXPECT_EQ(Setting(POLICYENF_ADAPTER_CONNECTION_FMT, 0), POLICYENF_CONNECTION_QUARANTINE);
   EXPECT_TRUE(Config_GetBool(false, POLICYENF_ADAPTER_MARKER_FMT, 0));
   Advance(14 * 1000000LL);
   EXPECT_EQ(nic0->connects, 0);
   Advance(1000000LL);
   EXPECT_EQ(nic0->connects, 1);
   EXPECT_TRUE(Device_IsConnected(&nic0->desc));

   /* The release with a delay of 0 reconnects at once. */
   gPolicyScript.reconnectDelay = 0;
   answer.quarantined = 0;
   answer.level = 0;
   ASSERT_EQ(Quarantine_Apply(&answer), 0);
   EXPECT_FALSE(Quarantine_InMode());
   EXPECT_EQ(nic0->disconnects, 2);
   EXPECT_EQ(nic0->connects, 2);
   EXPECT_EQ(Setting(POLICYENF_ADAPTER_CONNECTION_FMT, 0), POLICYENF_CONNECTION_NORMAL);
   EXPECT_FALSE(Config_GetBool(true, POLICYENF_ADAPTER_MARKER_FMT, 0));

   /* The adapter on another connection was never touched. */
   EXPECT_EQ(nic1->disconnects, 0);
   EXPECT_EQ(nic1->connects, 0);
   EXPECT_EQ(Setting(POLICYENF_ADAPTER_CONNECTION_FMT, 1), "hostonly");
   EXPECT_TRUE(Config_IsDefault(POLICYENF_ADAPTER_MARKER_FMT, 1));
}

TEST_F(PolicyRecheckTest, AFailedQuarantineAnswerEndsTheMachine)
{
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   PolicyRecheck_SetRunning(true);
   Quarantine_QueryDone(nullptr, 0);
   EXPECT_TRUE(PolicyRecheck_ViolationSet());
   EXPECT_EQ(Quarantine_Apply(nullptr), POLICYENF_NO_RECORD);
}

TEST_F(PolicyRecheckTest, TheDeviceWalkDisconnectsRefusedDevicesAndReconnectsThoseThePolicyHad)
{
   FakeAdapter *nic0 = AddAdapter("ethernet0");
   FakeAdapter *nic1 = AddAdapter("ethernet1");
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   ASSERT_EQ(VmVmdb_AddDevice("ethernet0"), 0);
   ASSERT_EQ(VmVmdb_AddDevice("ethernet1"), 0);
   ASSERT_EQ(Device_Connect(&nic0->desc, true), DEVICE_CONNECT_OK);
   nic0->connects = 0;

   gPolicyScript.deviceRefused["ethernet0"] = true;
   gPolicyScript.byPolicy["ethernet1"] = true;  // the policy had disconnected it
   ASSERT_TRUE(PolicyDevices_Update());
   EXPECT_EQ(nic0->disconnects, 1);
   EXPECT_EQ(nic1->connects, 1);
   EXPECT_TRUE(gPolicyScript.byPolicy["ethernet0"]);
   EXPECT_FALSE(gPolicyScript.byPolicy["ethernet1"]);

   /* Allowed again: the policy's own disconnect is undone by the next walk. */
   gPolicyScript.deviceRefused["ethernet0"] = false;
   ASSERT_TRUE(PolicyDevices_Update());
   EXPECT_EQ(nic0->connects, 1);
}

}  // namespace
