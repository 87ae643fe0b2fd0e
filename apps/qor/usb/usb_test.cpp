/*
 * usb_test.cpp --
 *
 *    Tests of the USB connection layer with the scripted backend and the
 *    controller double: the port search's masks and attaches (fallbacks,
 *    hints, refusals), the autoconnect list on a fixture configuration
 *    (load, add, remove, maintenance entries, the start-up prune, the
 *    written file against a golden file), the poll timer on a replaced
 *    clock, the interval adapter, the standard requests that open
 *    endpoints and move the address slot, and the prepare of a checkpoint
 *    that takes every device off.
 */
#include "qor/usb/usb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/hostKind.h"
#include "qor/machine/machineTables.h"
#include "qor/monitor/monitor.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "qor/testHelpers/qorClockFixture.h"
#include "qor/usb/usbConsts.h"
#include "qor/usb/usbInt.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "testsupport/usbDouble.h"

namespace {

// The time in microseconds that the layer sees. Only SetUp and Advance change it, so the timer
// tests run without waiting.
int64_t gUsbNow;
int64_t UsbTestClock() { return gUsbNow; }

// The ids of the hints shown since the last clear, in order; a null id is kept as an empty string.
std::vector<std::string> gHints;
int
CaptureHint(int, const char *msgId, const char *)
{
   gHints.push_back(msgId != nullptr ? msgId : "");
   return 0;
}

// What the replaced monitor reports as its mode; 0 lets connects through, and a test sets the
// recording mode for a few calls.
uint32_t gRecordMode;
uint32_t RecordMode() { return gRecordMode; }

// Starts the layer on a fixture configuration with the replaced clock, the scripted backend,
// captured hints and a replaced monitor. Derived fixtures change the start through ConfigText and
// BeforeInit, which both run before Usb_Init.
class UsbTest : public QorClockFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      gUsbNow = 1000000000;
      ASSERT_NO_FATAL_FAILURE(LoadOnClock(ConfigText(), UsbTestClock));
      MsgCallback cb;
      // The current handlers are read first so that only the hint handler is replaced.
      Msg_GetHandlers(&cb);
      cb.hint = CaptureHint;
      Msg_SetHandlers(&cb);
      gHints.clear();
      // The script is global, so what an earlier test left in it must go before the layer starts.
      gUsbScript = UsbScript{};
      BeforeInit();
      (void)UsbDev_InstallBackend(UsbScript::kIndex, UsbScriptDesc());
      // A copy of the current operations with one function replaced. It is a member because the
      // installed table has to outlive SetUp; TearDown uninstalls it.
      monitor_ = *Monitor_Get();
      monitor_.modeWord = RecordMode;
      gRecordMode = 0;
      (void)Monitor_Install(&monitor_);
      (void)MachineTables_Register();
      ASSERT_TRUE(Usb_Init());
   }
   void TearDown() override
   {
      // Devices go before their controller, and the controller leaves the layer before the double
      // that holds it is deleted.
      for (UsbControllerDouble *c : controllers_) {
         while (c->get()->devices != nullptr) {
            Usb_RemoveDevice(c->get()->devices);
         }
         Usb_RemoveController(c->get());
         delete c;
      }
      // The layer stops while the backend is still installed; only then is the backend taken out.
      Usb_Shutdown();
      (void)UsbDev_InstallBackend(UsbScript::kIndex, nullptr);
      (void)PolicyEnforce_SetUsbDecision(nullptr);
      (void)Monitor_Install(nullptr);
      // The host kind outlives the fixture, so it is set back for the tests that follow.
      Main_SetHostKind(MAIN_HOST_KIND_OTHER);
      StopClock();
      ConfigFixture::TearDown();
   }
   virtual std::string ConfigText()
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nusb.present = \"TRUE\"\n";
   }
   virtual void BeforeInit() {}

   // The fixture owns the double and deletes it in TearDown. A test that deletes one itself must
   // also take it out of controllers_.
   UsbControllerDouble *AddController(std::vector<uint32_t> classes)
   {
      auto *c = new UsbControllerDouble(std::move(classes));
      controllers_.push_back(c);
      Usb_AddController(c->get());
      return c;
   }
   static void Advance(int64_t us)
   {
      // The clock moves first; the single poll pass, which does not wait, then finds the timers
      // due at the new time.
      gUsbNow += us;
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }

   std::vector<UsbControllerDouble *> controllers_;
   MonitorOps monitor_;
};

TEST(UsbPortSearch, TheMasksTriedForSpeedClasses)
{
   // A mask is halved until nothing is left, and then 7 is tried: 6 gives 6, 3, 1, 7. A mask of 0
   // gives no tries at all, not even the 7.
   struct Case {
      uint32_t speeds;
      std::vector<uint32_t> masks;
   } cases[] = {
      {6, {6, 3, 1, 7}},
      {4, {4, 2, 1, 7}},
      {1, {1, 7}},
      {0, {}},
      {USB_SPEED_ANY, {7}},
      {0x80000006u, {6, 3, 1, 7}},   /* negative: its low 31 bits */
      {0x80000000u | 0x8u, {8, 4, 2, 1, 7}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.speeds);
      // Room enough: 31 bits halve to zero in at most 31 steps, and the closing 7 makes 32.
      uint32_t masks[40];
      int n = Usb_PortSearchMasks(c.speeds, masks, 40);
      EXPECT_EQ(std::vector<uint32_t>(masks, masks + n), c.masks);
   }
}

TEST_F(UsbTest, AttachesFallBackToSlowerPortsWithTheRightHint)
{
   // A port fits when its class shares a bit with the mask being tried. Speeds 6 on ports {8, 1}:
   // mask 6 fits neither, mask 3 fits class 1. On ports {8, 8} the masks 6, 3, 1 and 7 all miss,
   // so there is no free port.
   struct Case {
      const char *label;
      std::vector<uint32_t> ports;
      uint32_t speeds;
      const char *setting;      /* set before the attach, or NULL */
      int code;
      uint32_t portClass;       /* of the port taken */
      const char *hint;         /* expected hint id prefix, "" none */
   } cases[] = {
      {"exact", {1, 2}, 2, nullptr, USB_OK, 2, ""},
      {"4 on class-2 ports without the fast controller", {2, 2}, 4, nullptr, USB_OK, 2,
       "usb.noFastController"},
      {"4 with the fast controller", {2, 2}, 4, USB_DEVICE_FAST_CONTROLLER, USB_OK, 2,
       "usb.slowerPort"},
      {"4 with the second hint suppressed", {2}, 4, USB_SETTING_NO_SPEED_HINT, USB_OK, 2,
       "usb.slowerPort"},
      {"6 ends on any class", {8, 8}, 6, nullptr, USB_NO_FREE_PORT, 0, ""},
      {"6 takes class 1 after 3", {8, 1}, 6, nullptr, USB_OK, 1, "usb.slowerPort"},
      {"0 finds no port", {1, 2, 4}, 0, nullptr, USB_NO_FREE_PORT, 0, ""},
      {"any class", {4}, USB_SPEED_ANY, nullptr, USB_OK, 4, ""},
      {"a negative mask", {2}, 0x80000002u, nullptr, USB_OK, 2, ""},
   };
   // Each case gets its own serial number, so that no device has the locator of an earlier case.
   uint16_t serial = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      UsbControllerDouble *ctl = AddController(c.ports);
      if (c.setting != nullptr) {
         Config_SetBool(true, "%s", c.setting);
      }
      gHints.clear();
      RuxDeviceLocator l = UsbScriptDevice("Stick", 0x1234, 0x5678, serial++, c.speeds);
      /* A quiet search finds the port the attach takes, without a hint. */
      UsbController *owner = nullptr;
      // Searched before the attach, because afterwards the port is taken and the search would
      // answer differently.
      UsbPort *quiet = Usb_FindPort(&l, true, &owner);
      EXPECT_TRUE(gHints.empty());
      UsbDevice *d = nullptr;
      UsbAttachRequest r{&l, 0, 0};
      ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, true, nullptr, &d), c.code);
      if (c.code == USB_OK) {
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->port, quiet);
         EXPECT_EQ(d->port->speedClass, c.portClass);
         EXPECT_EQ(d->port->device, d);
         // The status text after an attach is the locator's id in decimal.
         EXPECT_STREQ(d->statusText, std::to_string((long long)l.id).c_str());
      } else {
         EXPECT_EQ(quiet, nullptr);
      }
      // Exactly one hint, or none: a fallback that passes through several masks must not show one
      // for each.
      ASSERT_EQ(gHints.size(), c.hint[0] != '\0' ? 1u : 0u);
      if (c.hint[0] != '\0') {
         EXPECT_NE(gHints[0].find(c.hint), std::string::npos) << gHints[0];
      }
      if (c.setting != nullptr) {
         // Unset again, or the setting would decide the hint of the next case.
         Config_Unset("%s", c.setting);
      }
      // Taken apart here instead of in TearDown, since the ports left behind would be found by the
      // next case's search.
      while (ctl->get()->devices != nullptr) {
         Usb_RemoveDevice(ctl->get()->devices);
      }
      Usb_RemoveController(ctl->get());
      // Dropped from the list before the delete, or TearDown would delete the double a second
      // time.
      controllers_.pop_back();
      delete ctl;
   }
}

TEST_F(UsbTest, RefusalsGiveTheirCodes)
{
   UsbControllerDouble *ctl = AddController({2, 2});
   RuxDeviceLocator l = UsbScriptDevice("Pad", 0x1, 0x2, 7, 2, 0x21);
   // What the scripted backend offers. The connects by address and by keys further down need the
   // device listed; the direct attach is given its locator.
   gUsbScript.listed = {l};

   /* Attached twice: 14. By port: a port that does not exist is 11. */
   UsbAttachRequest r{&l, 0, 0};
   ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr), USB_OK);
   EXPECT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr),
             USB_ALREADY_ATTACHED);
   // Without a locator the request goes by its port number, and 5 lies beyond the two ports of
   // this controller.
   UsbAttachRequest byPort{nullptr, 0, 5};
   EXPECT_EQ(Usb_AttachDevice(gUsbScript.instance, &byPort, false, nullptr, nullptr),
             USB_NO_SUCH_PORT);
   EXPECT_EQ(Usb_Disconnect(UsbLocator_Key1(&l), UsbLocator_Key2(&l)), USB_OK);
   EXPECT_EQ(Usb_Disconnect(UsbLocator_Key1(&l), UsbLocator_Key2(&l)), USB_NOT_CONNECTED);
   // Only the first disconnect closed the port; the second found no device and did not reach the
   // controller.
   EXPECT_EQ(ctl->closed, 1);

   /* No backend at index 4 (the CD/DVD one is not built): 5. */
   RuxDeviceLocator other = l;
   // The top three bits of the id select the backend: the mask clears them and 4 << 61 puts index
   // 4 there. The rest of the id stays that of a listed device, so the refusal comes from the
   // index alone.
   other.id = (other.id & 0x1FFFFFFFFFFFFFFFull) | (4ull << 61);
   EXPECT_EQ(Usb_ConnectByAddress(&other, false), USB_NOT_FOUND);

   /* The policy refuses: 2. */
   (void)PolicyEnforce_SetUsbDecision([](uint32_t, uint32_t, uint32_t) { return false; });
   // The device is listed and a port is free, so nothing but the policy decides here.
   EXPECT_EQ(Usb_ConnectByAddress(&l, false), USB_POLICY_REFUSED);
   (void)PolicyEnforce_SetUsbDecision(nullptr);

   /* Recording: 19. */
   gRecordMode = MONITOR_MODE_RECORDING;
   // Both ways of connecting are tried, since each must refuse by itself.
   EXPECT_EQ(Usb_ConnectByAddress(&l, false), USB_RECORD_REPLAY);
   EXPECT_EQ(Usb_ConnectByKeys(true, UsbLocator_Key1(&l), UsbLocator_Key2(&l)), USB_RECORD_REPLAY);
   gRecordMode = 0;

   /* While a checkpoint holds the layer: 16. */
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   ctx.kind = CHECKPOINT_KIND_SUSPEND;
   // The prepare phase holds the layer until the finishing phase further down. Without that second
   // call the connects after it would still be refused.
   ASSERT_EQ(Usb_CheckpointPhase(&ctx, ctl->get()), CHECKPOINT_DONE);
   EXPECT_EQ(Usb_ConnectByAddress(&l, false), USB_CHECKPOINT_BUSY);
   EXPECT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr),
             USB_CHECKPOINT_BUSY);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   ASSERT_EQ(Usb_CheckpointPhase(&ctx, ctl->get()), CHECKPOINT_DONE);

   /* Connected by keys through the backend; a device nobody lists: 5. */
   EXPECT_EQ(Usb_ConnectByKeys(true, UsbLocator_Key1(&l), UsbLocator_Key2(&l)), USB_OK);
   EXPECT_NE(Usb_FindDevice(UsbLocator_Key1(&l), UsbLocator_Key2(&l)), nullptr);
   // Keys that no listed device has.
   EXPECT_EQ(Usb_ConnectByKeys(true, 9, 9), USB_NOT_FOUND);
   // With false as its first argument the same call disconnects.
   EXPECT_EQ(Usb_ConnectByKeys(false, UsbLocator_Key1(&l), UsbLocator_Key2(&l)), USB_OK);
   EXPECT_EQ(Usb_FindDevice(UsbLocator_Key1(&l), UsbLocator_Key2(&l)), nullptr);

   /* A connect request that matches nothing completes with 13. */
   UsbConnectRequest req{};
   strcpy(req.locator.name, "nothing like it");
   UsbConnectResult got{};
   // A value that no result uses here, so the check below also shows that the callback ran, and
   // ran before the call returned.
   got.code = -1;
   Usb_ConnectRequest(&req, [](const UsbConnectResult *res, void *data) {
      *static_cast<UsbConnectResult *>(data) = *res;
   }, &got);
   EXPECT_EQ(got.code, USB_NO_MATCH);
}

// Of the ports 1 and 2 only one is of class 2, so the device takes the single port of its class
// and the controller is told once.
TEST_F(UsbTest, TheOnlyPortOfItsClassGetsTheSinglePortSetUp)
{
   UsbControllerDouble *ctl = AddController({1, 2});
   RuxDeviceLocator l = UsbScriptDevice("Cam", 0x3, 0x4, 1, 2);
   UsbAttachRequest r{&l, 0, 0};
   ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr), USB_OK);
   EXPECT_EQ(ctl->singlePort, 1);
   EXPECT_EQ(Usb_GetAttachedCount(), 1);
   /* A hub chained behind the root: its ports are searched after the root's. */
   UsbControllerDouble *two = AddController({4});
   // The root of the second controller has one class 4 port, and the hub behind it has ports of
   // class 8 and 2.
   two->Chain(two->root(), 0, {8, 2});
   // Speeds 8 tries mask 8 first, which only the chained port fits. Mask 4 would fit the root
   // port, so the result shows that the chained hub is searched before the next mask is tried.
   RuxDeviceLocator fast = UsbScriptDevice("Disk", 0x3, 0x5, 2, 8);
   UsbDevice *d = nullptr;
   UsbAttachRequest r2{&fast, 0, 0};
   ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r2, false, nullptr, &d), USB_OK);
   EXPECT_EQ(d->controller, two->get());
   EXPECT_EQ(d->port, &two->root()->ports[0].hub->ports[0]);
}

/* ---- the autoconnect list ---- */

class UsbAutoconnectTest : public UsbTest {
protected:
   std::string ConfigText() override
   {
      // Leaves gaps on purpose: usable entries at 0, 5 and 63, one at 2 that does not parse, and
      // one at 64, just beyond the last index read.
      std::string text = UsbTest::ConfigText();
      text += "usb.autoConnect.device0 = \"name:Keyboard vid:46d\"\n";
      text += "usb.autoConnect.device2 = \"colour:red\"\n";
      text += "usb.autoConnect.device5 = \"path:1/3 autoclean:1\"\n";
      text += "usb.autoConnect.device63 = \"vid:abc pid:1\"\n";
      text += "usb.autoConnect.device64 = \"vid:abc pid:2\"\n";
      return text;
   }
};

TEST_F(UsbAutoconnectTest, TheListLoadsAddsRemovesAndIsWrittenBack)
{
   int used = 0;
   const RuxDeviceLocator *list = Usb_GetAutoconnectList(&used);
   /* Entry 63 is the last read; the unparsable entry 2 is free. */
   EXPECT_EQ(used, 64);
   EXPECT_STREQ(list[0].name, "Keyboard");
   EXPECT_NE(list[2].flags & USB_LOC_FREE, 0u);
   EXPECT_EQ(list[5].flags & USB_LOC_MAINTENANCE, USB_LOC_MAINTENANCE);
   // A locator with vid and pid has the id vid << 16 | pid, here 0x0abc0001.
   EXPECT_EQ(list[63].id, (0xabcull << 16) | 1);

   RuxDeviceLocator mouse;
   ASSERT_TRUE(RuxClient_ParseLocatorConst("name:Mouse vid:1 pid:2", &mouse));
   // A new entry goes into the first free index, which is 1.
   EXPECT_TRUE(Usb_AutoconnectAdd(&mouse));
   EXPECT_FALSE(Usb_AutoconnectAdd(&mouse)) << "added twice: one entry";
   list = Usb_GetAutoconnectList(&used);
   EXPECT_STREQ(list[1].name, "Mouse");

   /* Fill every free entry; the 65th locator is refused. */
   int added = 0;
   for (int i = 0; i < 64; i++) {
      RuxDeviceLocator l;
      memset(&l, 0, sizeof l);
      // Ids 0x10000 to 0x1003f, all different, so none is refused as a duplicate.
      l.id = 0x10000u + (uint32_t)i;
      if (Usb_AutoconnectAdd(&l)) {
         added++;
      }
   }
   // Of 64 entries four were taken, namely 0, 1, 5 and 63, which leaves 60.
   EXPECT_EQ(added, 60);
   RuxDeviceLocator extra;
   memset(&extra, 0, sizeof extra);
   extra.id = 0x99999;
   EXPECT_FALSE(Usb_AutoconnectAdd(&extra));

   /* Removing the last used entry shrinks the count past the free ones before it. */
   for (int i = 63; i >= 40; i--) {
      // A copy, because list points at the layer's own entries and the removal changes the one
      // being matched.
      RuxDeviceLocator l = list[i];
      ASSERT_TRUE(Usb_AutoconnectRemove(&l)) << i;
      list = Usb_GetAutoconnectList(&used);
      // Removing index i from the end leaves i - 1 as the last used one, so the count is i.
      EXPECT_EQ(used, i);
   }
   // Frees 30 to 38 while 39 is still in use, so the count stays at 40.
   for (int i = 30; i < 39; i++) {
      RuxDeviceLocator l = list[i];
      ASSERT_TRUE(Usb_AutoconnectRemove(&l));
   }
   list = Usb_GetAutoconnectList(&used);
   EXPECT_EQ(used, 40);
   RuxDeviceLocator last = list[39];
   ASSERT_TRUE(Usb_AutoconnectRemove(&last));
   list = Usb_GetAutoconnectList(&used);
   // With 39 gone the last used index is 29, so the count drops from 40 to 30 in one step.
   EXPECT_EQ(used, 30);
   EXPECT_FALSE(Usb_AutoconnectRemove(&last));

   char *text = Usb_AutoconnectText();
   // The first 45 characters are the first two lines, 22 and 23 characters with their line ends.
   EXPECT_EQ(std::string(text).substr(0, 45), "name:Keyboard vid:46d\nname:Mouse vid:1 pid:2\n");
   // The text belongs to the caller.
   free(text);

   /* The written configuration, byte for byte. */
   std::string golden = TestSupport_ReadFile(std::string(USB_TEST_DATA) + "/autoconnect.qor");
   // Compared after all the changes above, so the golden file depends on their order and on every
   // locator used in this test.
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), golden);
}

TEST_F(UsbAutoconnectTest, AMaintenanceEntryMatchesWhateverIsPluggedIntoItsPort)
{
   AddController({2, 2, 2});
   /* Connected with maintenance on: an entry holding only the port path. */
   RuxDeviceLocator first = UsbScriptDevice("Phone", 0x22, 0x1, 3, 2, 0x42 /* 4 */ | 0x1);
   // The port number sits above the low four bits: (2 << 4) | 1 is 0x21.
   first.path = (2u << 4) | 1;   /* port 2 */
   gUsbScript.listed = {first};
   EXPECT_EQ(Usb_ConnectByAddress(&first, true), USB_OK);
   int used = 0;
   const RuxDeviceLocator *list = Usb_GetAutoconnectList(&used);
   EXPECT_EQ(list[1].path, first.path);
   // Index 1 is the first free one. The entry keeps the path but neither id nor name, which lets
   // it match a different device later.
   EXPECT_EQ(list[1].flags, USB_LOC_MAINTENANCE);
   EXPECT_EQ(list[1].id, 0u);
   EXPECT_STREQ(list[1].name, "");

   /* Any later device on that port matches it and is connected at start. */
   EXPECT_EQ(Usb_Disconnect(UsbLocator_Key1(&first), UsbLocator_Key2(&first)), USB_OK);
   // Shares nothing but the path with the first device, so a match can only come from the port.
   RuxDeviceLocator other = UsbScriptDevice("Camera", 0x77, 0x9, 4, 2);
   other.path = first.path;
   gUsbScript.listed = {other};
   EXPECT_TRUE(Usb_IsInAutoconnectList(&other));
   // Connecting through the list also marks entry 1 as used, which saves it from the prune below.
   EXPECT_TRUE(Usb_AutoconnectStart(&other));
   EXPECT_NE(Usb_FindDevice(UsbLocator_Key1(&other), UsbLocator_Key2(&other)), nullptr);

   /* The prune after start: the loaded maintenance entry 5 connected nothing and goes, one hint. */
   gHints.clear();
   Usb_PruneAutoconnect();
   list = Usb_GetAutoconnectList(&used);
   EXPECT_NE(list[5].flags & USB_LOC_FREE, 0u);
   EXPECT_EQ(list[1].flags & USB_LOC_FREE, 0u) << "it connected a device at start";
   ASSERT_EQ(gHints.size(), 1u);
   EXPECT_NE(gHints[0].find("usb.autoconnectPruned"), std::string::npos);
   /* Later republications prune nothing. */
   RuxDeviceLocator port;
   memset(&port, 0, sizeof port);
   port.path = (3u << 4) | 1;
   port.flags = USB_LOC_MAINTENANCE;
   ASSERT_TRUE(Usb_AutoconnectAdd(&port));
   // The new entry for port 3 has connected nothing either and still stays, because the prune acts
   // only once after a start.
   Usb_PruneAutoconnect();
   EXPECT_TRUE(Usb_IsInAutoconnectList(&port));
   /* A special port path is never remembered. */
   RuxDeviceLocator special = other;
   // The update asks for maintenance, which would normally store the path; this path is turned
   // down.
   special.path = USB_PATH_SPECIAL;
   Usb_AutoconnectUpdate(&special, true);
   EXPECT_FALSE(Usb_IsInAutoconnectList(&special));
}

/* ---- the poll timer ---- */

class UsbTimerTest : public UsbTest {
protected:
   // Must come before Usb_Init, because the layer settles its longest poll interval when it
   // starts.
   void BeforeInit() override { Main_SetHostKind(MAIN_HOST_KIND_1); }
};

TEST_F(UsbTimerTest, TheFirstHostKindWaitsAtMost100msAndDoublesWhenIdle)
{
   EXPECT_EQ(Usb_GetMaxPollInterval(), 100000);
   UsbControllerDouble *ctl = AddController({2});
   // The double reports work, so the timer stays armed through the idle time.
   ctl->work = true;
   RuxDeviceLocator l = UsbScriptDevice("Pad", 0x1, 0x2, 7, 2);
   UsbAttachRequest r{&l, 0, 0};
   ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr), USB_OK);
   Usb_SetPolling(ctl->get(), true);
   EXPECT_TRUE(Usb_IsTimerArmed());
   EXPECT_EQ(Usb_GetPollInterval(), USB_DEFAULT_POLL_INTERVAL);
   /* Within the idle threshold the interval stays; after it, it doubles up to the maximum. */
   std::vector<int64_t> seen;
   int64_t elapsed = 0;
   while (elapsed < 4000000) {
      // Each step is exactly the current interval, so every pass finds the timer due.
      int64_t step = Usb_GetPollInterval();
      ASSERT_LE(step, 100000);
      Advance(step);
      elapsed += step;
      // Records changes only. The last one would be 128000, double of 64000, but is cut to the
      // maximum of 100000.
      if (seen.empty() || seen.back() != Usb_GetPollInterval()) {
         seen.push_back(Usb_GetPollInterval());
      }
   }
   EXPECT_EQ(seen, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 100000}));
   // The later, longer intervals add only a few dozen polls, so a count above 2000 means that the
   // interval stayed at 1000 us for about two seconds.
   EXPECT_GT(ctl->polls, 2000);
   /* Activity (a standard request) restarts the timing at the backend's interval. */
   UsbTransfer t{};
   t.pipe = Usb_FindDevice(UsbLocator_Key1(&l), UsbLocator_Key2(&l))->controlPipe;
   // Reads the 18 bytes of the device descriptor; any standard request would count as activity.
   t.setup = UsbSetup{0x80, 6, 0x100, 0, 18};
   Usb_HandleStdRequest(&t);
   EXPECT_EQ(t.state, (uint32_t)USBDEV_XFER_DONE);
   // The interval is worked out again when the timer fires, so one more step at the old length is
   // needed.
   Advance(Usb_GetPollInterval());
   EXPECT_EQ(Usb_GetPollInterval(), USB_DEFAULT_POLL_INTERVAL);
   /* No work: the timer stops until polling is set again. */
   ctl->work = false;
   // This poll finds no work and does not arm the timer again.
   Advance(Usb_GetPollInterval());
   EXPECT_FALSE(Usb_IsTimerArmed());
}

TEST_F(UsbTest, AConfiguredMaximumAboveTheHostsIsUsedWithAWarning)
{
   {
      // Each value gets its own capture, so the second check cannot see the warning of the first.
      LogCapture log(root_.path("config-test.log"));
      EXPECT_EQ(UsbMaxIntervalFor(MAIN_HOST_KIND_1, 200000), 200000);
      EXPECT_TRUE(log.Has("above the host's 100000 us"));
   }
   {
      LogCapture log(root_.path("config-test.log"));
      EXPECT_EQ(UsbMaxIntervalFor(MAIN_HOST_KIND_1, 50000), 50000);
      EXPECT_FALSE(log.Has("above the host's"));
   }
   // Zero means nothing is configured, and each host kind then gives its own maximum.
   EXPECT_EQ(UsbMaxIntervalFor(MAIN_HOST_KIND_1, 0), 100000);
   EXPECT_EQ(UsbMaxIntervalFor(MAIN_HOST_KIND_2, 0), 500000);
   EXPECT_EQ(UsbMaxIntervalFor(MAIN_HOST_KIND_OTHER, 0), 1000000);
   /* The layer reads the configured maximum at start. */
   Usb_Shutdown();
   Main_SetHostKind(MAIN_HOST_KIND_1);
   Config_SetLong(200000, "%s", USB_SETTING_MAX_POLL_INTERVAL);
   ASSERT_TRUE(Usb_Init());
   // The configured 200000 wins over the 100000 of the host kind.
   EXPECT_EQ(Usb_GetMaxPollInterval(), 200000);
}

TEST(UsbIntervalAdapter, TheTrendFollowsTheBatches)
{
   UsbIntervalAdapter a;
   Usb_AdapterInit(&a);
   auto batch = [&](int shorts, int longs) {
      for (int i = 0; i < shorts + longs; i++) {
         // A sample of 3 counts as short and one of 40 as long. Each is taken at once, so twenty
         // samples make one batch.
         Usb_AdapterSample(&a, i < shorts ? 3 : 40);
         Usb_AdapterTake(&a);
      }
   };
   std::vector<int32_t> trend;
   for (int i = 0; i < 18; i++) {
      batch(5, 15);
      trend.push_back(a.trend);
   }
   // With more long samples than short ones each batch adds one: 3, 4 and so on up to 19. The 18th
   // reaches 20, which sets the trend back to 15 and lets the interval grow by USB_ADAPT_GROW.
   EXPECT_EQ(trend.front(), 3);
   EXPECT_EQ(trend[1], 4);
   EXPECT_EQ(trend[16], 19);
   EXPECT_EQ(trend[17], 15) << "the 18th batch reaches 20";
   EXPECT_DOUBLE_EQ(a.interval, USB_ADAPT_INITIAL_US * USB_ADAPT_GROW);
   batch(15, 5);
   // More short samples than long ones lower the trend by 3, from 15 to 12, so it falls faster
   // than it rises.
   EXPECT_EQ(a.trend, 12);
   batch(10, 10);
   EXPECT_EQ(a.trend, 12) << "a tie leaves it";
   /* No pending sample: nothing is counted. */
   Usb_AdapterTake(&a);
   EXPECT_EQ(a.samples, 0);
}

/* ---- standard requests ---- */

/* A configuration: interface 0 (alternates 0 and 1) and interface 1. */
std::vector<uint8_t>
TestConfiguration()
{
   // Raw descriptors one after another, each starting with its length and type. Sizes have the low
   // byte first: the 0, 2 of endpoint 0x02 is 512. Tests below rely on the endpoint addresses, so
   // a change here moves the slots they check.
   return {
      9, 2, 46, 0, 2, 1, 0, 0x80, 50,      /* configuration 1, 2 interfaces */
      9, 4, 0, 0, 1, 3, 0, 0, 0,           /* interface 0 alt 0 */
      7, 5, 0x81, 3, 8, 0, 10,             /* IN 1 interrupt */
      9, 4, 0, 1, 1, 3, 0, 0, 0,           /* interface 0 alt 1 */
      7, 5, 0x83, 3, 16, 0, 4,             /* IN 3 */
      9, 4, 1, 0, 1, 8, 6, 0x50, 0,        /* interface 1 alt 0 */
      7, 5, 0x02, 2, 0, 2, 0,              /* OUT 2 bulk */
   };
}

TEST_F(UsbTest, StandardRequestsOpenEndpointsAndMoveTheAddressSlot)
{
   // The slot is the endpoint number, plus 16 for the IN direction: 0x81 gives 17, 0x83 gives 19
   // and 0x02 gives 2.
   EXPECT_EQ(UsbDev_EndpointSlot(0x81), 17);
   EXPECT_EQ(UsbDev_EndpointSlot(0x02), 2);
   UsbControllerDouble *ctl = AddController({2});
   RuxDeviceLocator l = UsbScriptDevice("Pad", 0x1, 0x2, 7, 2);
   UsbDevice *d = nullptr;
   UsbAttachRequest r{&l, 0, 0};
   ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, &d), USB_OK);
   // Put into the device's stored descriptors beforehand, because SET_CONFIGURATION opens the
   // endpoints from them.
   d->descriptors.push_back(UsbDescriptor{0x200, 2, 0, 0, TestConfiguration()});
   int completed = 0;
   auto request = [&](uint8_t code, uint16_t value, uint16_t index, bool local) {
      // The transfer lives on the stack, so the request has to complete before this function
      // returns; the state check at the end holds it to that.
      UsbTransfer t{};
      t.pipe = d->controlPipe;
      t.setup = UsbSetup{0, code, value, index, 0};
      t.completion = [](UsbTransfer *x, int c) {
         EXPECT_EQ(c, 128);
         (*static_cast<int *>(x->clientData))++;
      };
      t.clientData = &completed;
      // Chooses between the guest's form of the request and the layer's own form.
      if (local) {
         Usb_HandleStdRequestLocal(&t);
      } else {
         Usb_HandleStdRequest(&t);
      }
      EXPECT_EQ(t.state, (uint32_t)USBDEV_XFER_DONE);
   };
   request(9, 1, 0, false);   /* SET_CONFIGURATION 1 */
   EXPECT_EQ(gUsbScript.completions, 1);
   ASSERT_NE(d->endpoints[17], nullptr);
   EXPECT_EQ(d->endpoints[17]->endpointAddress, 0x81);
   EXPECT_EQ(d->endpoints[17]->attributes, 3);
   EXPECT_EQ(d->endpoints[17]->maxPacketSize, 8);
   EXPECT_EQ(d->endpoints[17]->extra.size(), 16u);
   ASSERT_NE(d->endpoints[2], nullptr);
   EXPECT_EQ(d->endpoints[2]->maxPacketSize, 512);
   // Endpoint 0x83 belongs to alternate 1, and a new configuration opens only alternate 0 of each
   // interface.
   EXPECT_EQ(d->endpoints[19], nullptr);
   // Pairs of interface number and current alternate.
   EXPECT_EQ(d->interfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 0}}));

   request(11, 1, 0, true);   /* SET_INTERFACE 0 alt 1 (the layer's own form closes alt 0) */
   EXPECT_EQ(d->endpoints[17], nullptr);
   ASSERT_NE(d->endpoints[19], nullptr);
   // The alternate comes from the request's value and the interface from its index.
   EXPECT_EQ(d->interfaces[0].second, 1);
   {
      LogCapture log(root_.path("config-test.log"));
      // Still completes like the others, and leaves only a log line.
      request(11, 0, 7, false);   /* an interface the configuration lacks */
      EXPECT_TRUE(log.Has("interface 7"));
   }
   request(5, 9, 0, true);    /* SET_ADDRESS 9 */
   EXPECT_EQ(d->address, 9);
   EXPECT_EQ(ctl->get()->addressSlots[9], d);
   request(5, 12, 0, true);
   // The device is found under one address at a time: the old slot is emptied when the new one is
   // filled.
   EXPECT_EQ(ctl->get()->addressSlots[9], nullptr);
   EXPECT_EQ(ctl->get()->addressSlots[12], d);
   // Five requests so far, the one for the missing interface included: one SET_CONFIGURATION, two
   // SET_INTERFACE and two SET_ADDRESS.
   EXPECT_EQ(completed, 5);
   /* A stalled control pipe is reset by a guest's request. */
   d->controlStalled = true;
   // Sent in the guest's form, since that is the one that resets the pipe.
   request(0, 0, 0, false);
   EXPECT_EQ(ctl->resets, 1);
   EXPECT_FALSE(d->controlStalled);
}

TEST_F(UsbTest, ACheckpointOfKind7TakesEveryDeviceOffWithOneWarning)
{
   UsbControllerDouble *ctl = AddController({2, 2, 2});
   std::vector<RuxDeviceLocator> devices;
   for (uint32_t i = 1; i <= 2; i++) {
      devices.push_back(UsbScriptDevice("Dev", 0x1, (uint16_t)i, i, 2));
      // The request points into the vector only until the attach returns; the next push_back may
      // move the elements.
      UsbAttachRequest r{&devices.back(), 0, 0};
      ASSERT_EQ(Usb_AttachDevice(gUsbScript.instance, &r, false, nullptr, nullptr), USB_OK);
   }
   // Drops what was posted during set-up and the attaches, so that only messages of the prepare
   // phase are counted.
   posted.clear();
   CheckpointCtx ctx{};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   ctx.kind = 7;
   ASSERT_EQ(Usb_CheckpointPhase(&ctx, ctl->get()), CHECKPOINT_DONE);
   EXPECT_EQ(ctl->get()->devices, nullptr);
   EXPECT_TRUE(ctl->get()->suspended);
   int warnings = 0;
   for (const ConfigPosted &p : posted) {
      // Adds 1 for each matching message. Two devices are taken off, so one message per device
      // would give 2.
      warnings += p.severity == 2 && p.id.find("usb.checkpointDisconnect") != std::string::npos;
   }
   EXPECT_EQ(warnings, 1);
   /* A suspended controller is not polled. */
   ctl->work = true;
   // The double has work and polling is on, so the suspension is the only thing that keeps the
   // count at zero.
   Usb_SetPolling(ctl->get(), true);
   Advance(Usb_GetPollInterval());
   EXPECT_EQ(ctl->polls, 0);
   ctx.phase = CHECKPOINT_PHASE_FINISHING;
   // Compared as a difference, because the backend may have been resumed before.
   int resumes = gUsbScript.resumes;
   ASSERT_EQ(Usb_CheckpointPhase(&ctx, ctl->get()), CHECKPOINT_DONE);
   EXPECT_FALSE(ctl->get()->suspended);
   EXPECT_EQ(gUsbScript.resumes, resumes + 1);
   // The double still reports work, so polling is switched off before TearDown takes the
   // controller away.
   Usb_SetPolling(ctl->get(), false);
}

}  // namespace
