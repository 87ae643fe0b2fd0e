/*
 * policyRecheck_test.cpp --
 *
 *    Tests of the running managed machine's policy work on a replaced
 *    clock with the scripted policy library: the minute timer and its
 *    count-down, a re-check while one runs, the re-check results that keep
 *    the machine and those that end it, the network quarantine moving a
 *    connected adapter to the quarantine connection and back with its
 *    delayed reconnect, and the device walk over the device list and, with
 *    the scripted USB backend, over the USB device list; and the free-space
 *    watch of a roaming machine's cache, on a scripted volume, that stops
 *    the machine when the space is about to run out.
 */
#include "qor/policyEnforce/policyEnforce.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "policyDouble/policyLibDouble.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/machine/machineTables.h"
#include "qor/policyEnforce/policyEnforceConsts.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/testHelpers/qorClockFixture.h"
#include "qor/usb/usb.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingSpace.h"
#include "snapshot/snapshotVM.h"
#include "sync/userlock.h"
#include "testsupport/usbDouble.h"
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

class PolicyRecheckTest : public QorClockFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      gNow = 1000000000;
      ASSERT_NO_FATAL_FAILURE(LoadOnClock(ConfigText(), TestClock));
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      PolicyLibDouble_Manage();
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
      VmVmdb_Shutdown();
      StopClock();
      ConfigFixture::TearDown();
   }
   virtual std::string ConfigText()
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
             "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"bridged\"\n"
             "ethernet1.present = \"TRUE\"\nethernet1.connectionType = \"hostonly\"\n";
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

/* The same machine with a USB controller double and the scripted USB backend. */
class PolicyUsbWalkTest : public PolicyRecheckTest {
protected:
   std::string ConfigText() override
   {
      return PolicyRecheckTest::ConfigText() + "usb.present = \"TRUE\"\n";
   }
   void SetUp() override
   {
      PolicyRecheckTest::SetUp();
      gUsbScript = UsbScript{};
      (void)UsbDev_InstallBackend(UsbScript::kIndex, UsbScriptDesc());
      (void)MachineTables_Register();
      ASSERT_TRUE(Usb_Init());
      Usb_AddController(controller_.get());
   }
   void TearDown() override
   {
      while (controller_.get()->devices != nullptr) {
         Usb_RemoveDevice(controller_.get()->devices);
      }
      Usb_RemoveController(controller_.get());
      Usb_Shutdown();
      (void)UsbDev_InstallBackend(UsbScript::kIndex, nullptr);
      PolicyRecheckTest::TearDown();
   }
   /* Element #index of the machine's USB device list for the device l. */
   void Publish(int index, const RuxDeviceLocator &l, bool connected)
   {
      VmdbCtx *ctx = nullptr;
      ASSERT_GE(VmVmdb_AllocCtx(nullptr, nullptr, &ctx), 0);
      std::string e = std::string(VmVmdb_GetVmRoot()) + "qor/usbDev/#" + std::to_string(index) +
                      "/";
      ASSERT_GE(Vmdb_SetInt64(ctx, (e + "id").c_str(), (int64_t)l.id), 0);
      ASSERT_GE(Vmdb_SetInt(ctx, (e + "family").c_str(), (int32_t)l.families), 0);
      ASSERT_GE(Vmdb_Set(ctx, (e + "connectState/val").c_str(), connected ? "connected" : ""), 0);
      Vmdb_FreeCtx(ctx);
   }
   static std::string Asked(const RuxDeviceLocator &l)
   {
      char text[40];
      snprintf(text, sizeof text, "%x %x %x", UsbLocator_Key1(&l), UsbLocator_Key2(&l),
               l.families);
      return text;
   }
   UsbControllerDouble controller_{{2, 2, 2}};
};

TEST_F(PolicyUsbWalkTest, TheWalkDisconnectsTheConnectedUsbDevicesThePolicyRefuses)
{
   const RuxDeviceLocator kept = UsbScriptDevice("Keyboard", 0x1, 0x2, 7, 2, 0x11, 0x21);
   const RuxDeviceLocator refused = UsbScriptDevice("Stick", 0x3, 0x4, 8, 2, 0x12, 0x08);
   const RuxDeviceLocator idle = UsbScriptDevice("Camera", 0x5, 0x6, 9, 2, 0x13, 0x0e);
   gUsbScript.listed = {kept, refused, idle};
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   for (const RuxDeviceLocator *l : {&kept, &refused}) {
      ASSERT_EQ(Usb_ConnectByKeys(true, UsbLocator_Key1(l), UsbLocator_Key2(l)), USB_OK);
   }
   Publish(1, kept, true);
   Publish(2, refused, true);
   Publish(3, idle, false);
   gPolicyScript.usbRefused[UsbLocator_Key1(&refused)] = true;
   gPolicyScript.usbRefused[UsbLocator_Key1(&idle)] = true;
   gPolicyCalls.usbAsked.clear();
   int saves = gPolicyCalls.saves;

   ASSERT_TRUE(PolicyDevices_Update());
   /* Each device asked with the two keys of its id and its families. */
   EXPECT_EQ(gPolicyCalls.usbAsked,
             (std::vector<std::string>{Asked(kept), Asked(refused), Asked(idle)}));
   EXPECT_NE(Usb_FindDevice(UsbLocator_Key1(&kept), UsbLocator_Key2(&kept)), nullptr);
   EXPECT_EQ(Usb_FindDevice(UsbLocator_Key1(&refused), UsbLocator_Key2(&refused)), nullptr);
   EXPECT_EQ(Usb_FindDevice(UsbLocator_Key1(&idle), UsbLocator_Key2(&idle)), nullptr);
   EXPECT_EQ(gPolicyCalls.saves, saves + 1);
}

/* The roaming cache's volume: each read takes the next figure; the last one stays. */
std::deque<uint64_t> gVolume;
int gVolumeReads;
uint64_t
ScriptedFreeSpace(const char *)
{
   gVolumeReads++;
   uint64_t value = gVolume.empty() ? 0 : gVolume.front();
   if (gVolume.size() > 1) {
      gVolume.pop_front();
   }
   return value;
}
std::vector<std::string> gQuestions;
int
AnswerStop(const char *const *, int, const char *msgId, const char *)
{
   gQuestions.push_back(msgId != nullptr ? msgId : "");
   return 0;
}

/*
 * A managed roaming machine: the host copied the master's configuration
 * into the cache, and the process runs the cache copy, whose history says
 * a session uses 3000 bytes a second (a predicted 1000: the stop level is
 * 60,000 bytes above the fixed reserve).
 */
class PolicySpaceWatchTest : public PolicyRecheckTest {
protected:
   void SetUp() override
   {
      PolicyRecheckTest::SetUp();
      ASSERT_TRUE(Snapshot_Init(true));
      gVolume = {kPlenty};
      gVolumeReads = 0;
      gQuestions.clear();
      RoamingVMSpaceGuard_SetFreeSpaceFunc(ScriptedFreeSpace);
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.question = AnswerStop;
      Msg_SetHandlers(&cb);
      std::string master = root_.path("share/vm.qor");
      File_CreateDirHierarchy(root_.path("share").c_str());
      ASSERT_TRUE(TestSupport_WriteFile(master, "config.version = \"8\"\n"
                                                "roamingVM.enabled = \"TRUE\"\n"
                                                "roamingVM.cacheId = \"cache\"\n"));
      RoamingVMInfo *host = nullptr;
      ASSERT_EQ(Snapshot_InitRoamingVMCache(master.c_str(), false, &host), 0u);
      ASSERT_EQ(Snapshot_SessionShadow(host, 1, nullptr, nullptr), 0u);
      char *cache = Snapshot_GetRoamingVMCachePath(host);
      std::string cachePath = cache;
      free(cache);
      Snapshot_FreeRoamingVMInfo(host);
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(d, cachePath.c_str(), 0));
      Dictionary_SetPlainInt64(d, 3000, ROAMINGVM_SPACE_HISTORY_RATE, 0);
      ASSERT_TRUE(Dictionary_Write(d, cachePath.c_str()));
      Dictionary_Destroy(d);
      ASSERT_TRUE(Config_Load(cachePath.c_str()));
      vm_.runState = MAIN_RUN_RUNNING;
      savedVm_ = Main_ReplaceVMMain(&vm_);
   }
   void TearDown() override
   {
      PolicyEnforce_PowerOff();
      (void)Main_ReplaceVMMain(savedVm_);
      RoamingVMSpaceGuard_Free();
      RoamingVMSpaceGuard_SetFreeSpaceFunc(nullptr);
      PolicyRecheckTest::TearDown();
      Snapshot_Exit();
   }
   static constexpr uint64_t kStopLevel = 60000 + ROAMINGVM_SPACE_FIXED_RESERVE;
   static constexpr uint64_t kPlenty = 100 * kStopLevel;
   VMMain vm_{};
   VMMain *savedVm_ = nullptr;
};

TEST_F(PolicySpaceWatchTest, TheWatchMeasuresAfterFiveMinutesChecksEveryHalfMinuteAndStops)
{
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   int reads = gVolumeReads;
   ASSERT_GT(reads, 0);   // the power-on's own check of the volume
   Advance(POLICYENF_SPACE_FIRST_US - 1000000);
   EXPECT_EQ(gVolumeReads, reads);
   Advance(1000000);      // the first measurement
   EXPECT_EQ(gVolumeReads, reads + 1);
   for (int i = 1; i <= 3; i++) {
      Advance(POLICYENF_SPACE_CHECK_US - 1);
      EXPECT_EQ(gVolumeReads, reads + i);
      Advance(1);         // a check with room to spare
      EXPECT_EQ(gVolumeReads, reads + i + 1);
   }
   EXPECT_EQ(vm_.runState, MAIN_RUN_RUNNING);
   EXPECT_TRUE(gQuestions.empty());

   /* Less than a minute left: the user is asked, answers stop, and the machine stops. */
   gVolume = {kStopLevel - 1};
   Advance(POLICYENF_SPACE_CHECK_US);
   EXPECT_EQ(gQuestions.size(), 1u);
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   /* The watch ended with its stop. */
   reads = gVolumeReads;
   Advance(10 * POLICYENF_SPACE_CHECK_US);
   EXPECT_EQ(gVolumeReads, reads);
}

}  // namespace
