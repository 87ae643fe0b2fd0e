/*
 * vmdbReqUsb_test.cpp --
 *
 *    Tests of the host USB device list and the USB command node with a
 *    VMDB peer in a second process over the real pipe: the peer reads
 *    the published "qor/usbDev" entries and writes USB command elements;
 *    the scripted backend lists the host's devices and answers connects.
 */
#include "qor/machine/machineTables.h"
#include "qor/vmdbReq/vmdbReqUsb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/policyEnforce/policyEnforce.h"
#include "qor/rux/ruxUsbPatterns.h"
#include "qor/tools/toolsPeerFixture.h"
#include "qor/usb/usbConsts.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "testsupport/usbDouble.h"
#include "vmdb/vmdb.h"

namespace {

bool
RefuseSerial9(uint32_t, uint32_t key2, uint32_t)
{
   return (key2 & 0x1FFFFFFF) != 9;
}

class VmdbReqUsbTest : public ToolsPeerFixture {
protected:
   void SetUp() override
   {
      gUsbScript = UsbScript{};
      (void)UsbDev_InstallBackend(UsbScript::kIndex, UsbScriptDesc());
      ToolsPeerFixture::SetUp();
      ASSERT_EQ(Line(), "ready");
      ASSERT_TRUE(VmdbReq_RegisterRequestCallbacks());
      /* Posted messages are captured here, not handed to a user through VMDB. */
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.post = ConfigCapturePost;
      cb.postHook = nullptr;
      Msg_SetHandlers(&cb);
      (void)MachineTables_Register();
      ASSERT_TRUE(Usb_Init());
      controller_ = new UsbControllerDouble({2, 2, 2, 2});
      Usb_AddController(controller_->get());
   }
   void TearDown() override
   {
      while (controller_->get()->devices != nullptr) {
         Usb_RemoveDevice(controller_->get()->devices);
      }
      Usb_RemoveController(controller_->get());
      delete controller_;
      Usb_Shutdown();
      VmdbReq_UnregisterRequestCallbacks();
      (void)UsbDev_InstallBackend(UsbScript::kIndex, nullptr);
      (void)PolicyEnforce_SetUsbDecision(nullptr);
      ToolsPeerFixture::TearDown();
   }
   std::string ConfigText() override
   {
      return ToolsPeerFixture::ConfigText() + "usb.present = \"TRUE\"\n";
   }
   static std::string Entry(const RuxDeviceLocator &l)
   {
      char index[32];
      (void)Vmdb_FormatIndex(index, sizeof index, l.id);
      return std::string("qor/usbDev/#") + index + "/";
   }
   /* Whether the peer sees value at path below the mounted machine (it waits for it). */
   bool PeerSees(const std::string &path, const std::string &value)
   {
      std::string line = Say("wait /vm/#1/" + path + " " + value);
      EXPECT_EQ(line, "ok") << path;
      return line == "ok";
   }
   /* A command element written by the peer; its path below the peer's mount. */
   std::string Command(const std::string &op, const std::string &inputs)
   {
      std::string nodes;
      for (size_t at = 0; at < inputs.size();) {
         size_t end = inputs.find(' ', at);
         end = end == std::string::npos ? inputs.size() : end;
         nodes += " op/" + op + "/in/" + inputs.substr(at, end - at);
         at = end + 1;
      }
      std::string line = Say("cmd /vm/#1/qor/usbCmd/## " + op + nodes);
      EXPECT_EQ(line.rfind("cmd ", 0), 0u) << line;
      return line.size() > 4 ? line.substr(4) : "";
   }
   bool Posted(const char *id, int severity)
   {
      for (const ConfigPosted &p : posted) {
         if (p.severity == severity && p.id.find(id) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   UsbControllerDouble *controller_ = nullptr;
};

TEST_F(VmdbReqUsbTest, ThePolicyFiltersAndVanishedDevicesGoUnlessMarked)
{
   EXPECT_EQ(Get(USB_VMDB_READY), "1") << "the backend finished its enumeration at start";
   RuxDeviceLocator stick = UsbScriptDevice("Stick", 0x0e0f, 0x3, 1, 2, 0x21);
   RuxDeviceLocator kept = UsbScriptDevice("Reader", 0x0e0f, 0x4, 2, 2, 0x31);
   RuxDeviceLocator refused = UsbScriptDevice("Modem", 0x0e0f, 0x5, 9, 2, 0x41);
   gUsbScript.listed = {stick, kept, refused};
   (void)PolicyEnforce_SetUsbDecision(RefuseSerial9);
   ASSERT_EQ(VmdbReq_PublishUsbDevices(), 0);

   EXPECT_TRUE(PeerSees("qor/usbDevInit", "1"));
   EXPECT_TRUE(PeerSees(Entry(stick) + "name", "Stick"));
   EXPECT_TRUE(PeerSees(Entry(stick) + "present", "1"));
   /* The entry came in one transaction: its description is there with its name. */
   EXPECT_EQ(Say("get /vm/#1/" + Entry(stick) + "description"),
             "val name:Stick vid:e0f pid:3 path:2 speed:full");
   EXPECT_TRUE(PeerSees(Entry(stick) + "physPath", "path:2"));
   EXPECT_TRUE(PeerSees(Entry(stick) + "vid", std::to_string(0x0e0f)));
   EXPECT_TRUE(PeerSees(Entry(stick) + "id", std::to_string((long long)stick.id)));
   EXPECT_TRUE(PeerSees(Entry(stick) + "objectKind", "none"));
   EXPECT_EQ(Vmdb_Exists(client_, Entry(refused).c_str()), 1) << "refused: no entry";
   EXPECT_EQ(Vmdb_Exists(client_, Entry(kept).c_str()), 0);

   /* The reader's entry carries the marker; then both devices vanish. */
   VmdbCtx *ctx = client_;
   ASSERT_EQ(Vmdb_Set(ctx, (Entry(kept) + "connectState/val").c_str(), "connected"), 0);
   gUsbScript.listed = {refused};
   ASSERT_EQ(VmdbReq_PublishUsbDevices(), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, Entry(stick).c_str()), 1);
   EXPECT_EQ(Get(Entry(kept) + "present"), "0");
   EXPECT_TRUE(PeerSees(Entry(kept) + "present", "0"));
   EXPECT_EQ(Get(Entry(kept) + "name"), "Reader");
}

TEST_F(VmdbReqUsbTest, RepublishingAnUnchangedListRewritesOnlyTheNames)
{
   RuxDeviceLocator stick = UsbScriptDevice("Stick", 0x0e0f, 0x3, 1, 2, 0x21);
   gUsbScript.listed = {stick};
   ASSERT_EQ(VmdbReq_PublishUsbDevices(), 0);
   ASSERT_EQ(Vmdb_SetInt(client_, (Entry(stick) + "flags").c_str(), 99), 0);
   ASSERT_EQ(Vmdb_Set(client_, (Entry(stick) + "name").c_str(), "renamed"), 0);
   {
      LogCapture log = Capture();
      /* The refresh flag's change republishes. */
      ASSERT_EQ(Vmdb_SetBool(client_, VMDBREQ_PATH_USB_REFRESH, true), 0);
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      EXPECT_FALSE(log.Has("host devices.")) << "nothing changed: nothing logged";
   }
   EXPECT_EQ(Get(Entry(stick) + "name"), "Stick");
   EXPECT_EQ(Get(Entry(stick) + "flags"), "99");
   /* A changed description rewrites the entry. */
   gUsbScript.listed[0].families = 4;
   ASSERT_EQ(VmdbReq_PublishUsbDevices(), 0);
   EXPECT_EQ(Get(Entry(stick) + "flags"), "0");
   EXPECT_EQ(Get(Entry(stick) + "family"), "4");
}

TEST_F(VmdbReqUsbTest, ConnectCommandsAnswerThroughTheirElement)
{
   RuxDeviceLocator stick = UsbScriptDevice("Stick", 0x0e0f, 0x3, 1, 2, 0x21);
   gUsbScript.listed = {stick};
   ASSERT_EQ(VmdbReq_PublishUsbDevices(), 0);

   /* An empty locator: "error" with -6, nothing connected. */
   std::string e = Command(VMDBREQ_USB_OP_CONNECT, "pattern=");
   EXPECT_EQ(Say("wait " + e + "status error"), "ok");
   EXPECT_EQ(Say("get " + e + "status/error/errCode"), "val -6");
   EXPECT_EQ(gUsbScript.connects, 0);

   /* Refused with 1: the message, "out/status" 1, and "done". */
   gUsbScript.connectResult = USB_NO_FREE_PORT;
   posted.clear();
   e = Command(VMDBREQ_USB_OP_CONNECT, "pattern=name:stick");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_EQ(Say("get " + e + "op/connectByPattern/out/status"), "val 1");
   EXPECT_EQ(Say("get " + e + "op/connectByPattern/out/name"), "val Stick");
   EXPECT_TRUE(Posted("usb.noFreePort", 3));
   EXPECT_EQ(gUsbScript.connects, 1);

   /* Connected: 0, the device is attached. */
   gUsbScript.connectResult = -1;
   e = Command(VMDBREQ_USB_OP_CONNECT, "pattern=vid:e0f sticky=0");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_EQ(Say("get " + e + "op/connectByPattern/out/status"), "val 0");
   EXPECT_NE(Usb_FindDevice(UsbLocator_Key1(&stick), UsbLocator_Key2(&stick)), nullptr);
   /* Disconnected again. */
   e = Command(VMDBREQ_USB_OP_DISCONNECT, "pattern=name:Stick");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_EQ(Say("get " + e + "op/disconnectByPattern/out/status"), "val 0");
   EXPECT_EQ(Usb_FindDevice(UsbLocator_Key1(&stick), UsbLocator_Key2(&stick)), nullptr);

   /* Result 5: its message, and the list is published again. */
   gUsbScript.connectResult = USB_NOT_FOUND;
   RuxDeviceLocator late = UsbScriptDevice("Late", 0x0e0f, 0x6, 3, 2, 0x51);
   gUsbScript.listed.push_back(late);
   posted.clear();
   e = Command(VMDBREQ_USB_OP_CONNECT, "pattern=name:Stick");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_TRUE(Posted("usb.notFound", 3));
   EXPECT_TRUE(PeerSees(Entry(late) + "name", "Late"));

   /* A match for nothing: 13 with the generic message. */
   posted.clear();
   e = Command(VMDBREQ_USB_OP_CONNECT, "pattern=name:Nothing");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_EQ(Say("get " + e + "op/connectByPattern/out/status"), "val 13");
   EXPECT_TRUE(Posted("usb.failed", 3));
}

TEST_F(VmdbReqUsbTest, TheOtherOperationsAnswerAtOnce)
{
   RuxDeviceLocator entry;
   ASSERT_TRUE(RuxClient_ParseLocatorConst("name:Keyboard vid:46d", &entry));
   ASSERT_TRUE(Usb_AutoconnectAdd(&entry));
   std::string e = Command(VMDBREQ_USB_OP_LIST, "");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_EQ(Say("get " + e + "op/getPersistentPatterns/out/patterns"),
             "val name:Keyboard vid:46d");
   EXPECT_EQ(Line(), "") << "the text ends with its newline";

   /* No disk backend runs: 8, the generic message with the file's name. */
   posted.clear();
   e = Command(VMDBREQ_USB_OP_FILE, "fileName=/tmp/none.pqdk deviceType=cdrom");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_TRUE(Posted("usb.failed", 3));

   /* A virtual device the process does not have: 11. */
   posted.clear();
   e = Command(VMDBREQ_USB_OP_VIRTUAL, "id=12345 name=Card insert=1");
   EXPECT_EQ(Say("wait " + e + "status done"), "ok");
   EXPECT_TRUE(Posted("usb.failed", 3));

   /* The cached pattern text follows the list. */
   RuxServer_RefreshUsbPatterns();
   char *patterns = RuxServer_GetUsbPatterns();
   EXPECT_STREQ(patterns, "name:Keyboard vid:46d\n");
   free(patterns);
}

}  // namespace
