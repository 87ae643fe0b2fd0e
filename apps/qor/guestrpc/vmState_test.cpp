/*
 * vmState_test.cpp --
 *
 *    The VM state values as a VMDB peer in a second process reads them
 *    (the toolsPeer helper mounts the machine's tree over its pipe), and
 *    the accessors' edge cases: the always-true name, the device text's
 *    length limit, the tools version not yet known, the device elements
 *    found whatever the case of their names, and the device commands of
 *    the guest channel that list and switch only the devices whose
 *    guest-control boolean is on; the request handlers' single values and
 *    the platform device's text.
 */
#include "qor/guestrpc/vmState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/deviceGuest.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "qor/tools/toolsPeerFixture.h"

namespace {

class VmStatePeerTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
};

TEST_F(VmStatePeerTest, ThePeerReadsWhatTheAccessorsWroteAtTheSchemasPaths)
{
   ASSERT_EQ(Line(), "ready");
   ASSERT_TRUE(VmState_SetNamedBool(GUESTRPC_LISTENER_SESSION, true));
   ASSERT_TRUE(VmState_SetInstallState(12));
   ASSERT_TRUE(VmState_SetInstallFlag(true));
   ASSERT_TRUE(VmState_SetToolsVersion(8290));
   ASSERT_TRUE(VmState_SetDeviceRecord(3, 4, "abc"));
   EXPECT_EQ(PeerWaits("/vm/#1/guest/caps/hgfsServerUser", "1"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_INSTALL_STATE, VMSTATE_INSTALL_TEXT_INITIATED), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_INSTALL_FLAG, "1"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_TOOLS_VERSION, "8290"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_DEVICE_RECORD "state", "3"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_DEVICE_RECORD "errorCode", "4"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_DEVICE_RECORD "errorMsgSize", "3"), "ok");
   EXPECT_EQ(PeerWaits("/vm/#1/" VMSTATE_DEVICE_RECORD "errorMsg", "abc"), "ok");
   EXPECT_TRUE(VmState_GetNamedBool(GUESTRPC_LISTENER_SESSION));
   EXPECT_TRUE(VmState_GetInstallFlag());
   /* Kind 5 writes nothing. */
   ASSERT_TRUE(VmState_SetInstallState(5));
   EXPECT_EQ(PeerGets("/vm/#1/" VMSTATE_INSTALL_STATE), VMSTATE_INSTALL_TEXT_INITIATED);
}

TEST_F(VmStatePeerTest, EdgeCasesOfTheAccessors)
{
   /* The third name answers true without VMDB; a name that differs in case is refused. */
   EXPECT_TRUE(VmState_GetNamedBool("tools-upgrader"));
   EXPECT_FALSE(VmState_GetNamedBool("Tools-upgrader"));
   EXPECT_FALSE(VmState_SetNamedBool("toolbox", true));

   /* 254 characters are written, 255 are not; none writes the empty text. */
   ASSERT_TRUE(VmState_SetDeviceRecord(1, 2, std::string(254, 'x').c_str()));
   EXPECT_EQ(Get(VMSTATE_DEVICE_RECORD "errorMsgSize"), "254");
   EXPECT_FALSE(VmState_SetDeviceRecord(5, 6, std::string(255, 'y').c_str()));
   EXPECT_EQ(Get(VMSTATE_DEVICE_RECORD "state"), "1");
   EXPECT_EQ(Get(VMSTATE_DEVICE_RECORD "errorMsg"), std::string(254, 'x'));
   ASSERT_TRUE(VmState_SetDeviceRecord(7, 8, nullptr));
   EXPECT_EQ(Get(VMSTATE_DEVICE_RECORD "errorMsgSize"), "0");
   EXPECT_EQ(Get(VMSTATE_DEVICE_RECORD "errorMsg"), "");

   /* A tools version of -1 is not known yet: the out value stays. */
   int32_t version = 77;
   ASSERT_TRUE(VmState_SetToolsVersion(-1));
   EXPECT_FALSE(VmState_ReadToolsVersion(&version));
   EXPECT_EQ(version, 77);
   ASSERT_TRUE(VmState_SetToolsVersion(12));
   EXPECT_TRUE(VmState_ReadToolsVersion(&version));
   EXPECT_EQ(version, 12);

   /* Device elements: found whatever the case; their boolean decides; none: false. */
   ASSERT_GE(Vmdb_Set(client_, "qor/cfgState/val/dev/#_floppy0/name", "Floppy0"), 0);
   ASSERT_GE(Vmdb_Set(client_, "qor/cfgState/val/dev/#_ethernet0/name", "ethernet0"), 0);
   for (const char *dev : {"#_floppy0", "#_ethernet0"}) {
      ASSERT_GE(Vmdb_Set(client_, (std::string("qor/cfgState/val/dev/") + dev + "/media").c_str(),
                         "removable"),
                0);
   }
   ASSERT_GE(Vmdb_SetBool(client_,
                          "qor/cfgState/val/dev/#_ethernet0/" VMSTATE_DEVICE_GUEST_CONTROL, false),
             0);
   ASSERT_GE(Vmdb_SetBool(client_,
                          "qor/cfgState/val/dev/#_floppy0/" VMSTATE_DEVICE_GUEST_CONTROL, true),
             0);
   char path[512];
   ASSERT_TRUE(VmState_FindDeviceEntry("FLOPPY0", path, sizeof path));
   EXPECT_NE(std::string(path).find("#_floppy0"), std::string::npos) << path;
   EXPECT_TRUE(VmState_DeviceGuestControl("floppy0"));
   EXPECT_FALSE(VmState_DeviceGuestControl("Ethernet0"));
   EXPECT_FALSE(VmState_DeviceGuestControl("serial0"));
}

/* Commands 11 and 12 list and switch only the devices whose guest-control boolean is on. */
TEST_F(VmStatePeerTest, TheDeviceCommandsHideAndRefuseADeviceTheGuestMayNotControl)
{
   for (const char *dev : {"#_floppy0", "#_ethernet0"}) {
      std::string base = std::string("qor/cfgState/val/dev/") + dev + "/";
      ASSERT_GE(Vmdb_Set(client_, (base + "name").c_str(), dev + 2), 0);
      ASSERT_GE(Vmdb_Set(client_, (base + "media").c_str(), "removable"), 0);
      ASSERT_GE(Vmdb_SetBool(client_, (base + VMSTATE_DEVICE_GUEST_CONTROL).c_str(),
                             strcmp(dev, "#_floppy0") == 0),
                0);
   }
   static DeviceDesc devices[2];
   const char *names[2] = {"ethernet0", "floppy0"};
   for (int i = 0; i < 2; i++) {
      devices[i] = DeviceDesc{};
      devices[i].name = names[i];
      devices[i].connect = [](DeviceDesc *, bool) { return (int)DEVICE_CONNECT_OK; };
      Device_Register(&devices[i]);
   }
   Device_RegisterGuestCommands();
   /* The table has the floppy alone: its name at offset 0 of entry 0, nothing at entry 1. */
   GuestRegFile regs{};
   regs.r[GUESTREG_EBX] = 0 << 16 | 0;
   uint32_t word = GuestChanHarness_Command(DEVICE_GUEST_CMD_QUERY, regs);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(&word), 4), "flop");
   regs = GuestRegFile{};
   regs.r[GUESTREG_EBX] = 1 << 16 | 4;
   EXPECT_EQ(GuestChanHarness_Command(DEVICE_GUEST_CMD_QUERY, regs), GUESTCHAN_NO_ANSWER);
   /* Once the floppy's boolean goes off, a switch of entry 0 is refused. */
   ASSERT_GE(Vmdb_SetBool(client_, "qor/cfgState/val/dev/#_floppy0/" VMSTATE_DEVICE_GUEST_CONTROL,
                          false),
             0);
   regs = GuestRegFile{};
   regs.r[GUESTREG_EBX] = 0x80000000u | 0;
   EXPECT_EQ(GuestChanHarness_Command(DEVICE_GUEST_CMD_CONNECT, regs), GUESTCHAN_NO_ANSWER);
   for (DeviceDesc &d : devices) {
      Device_Cleanup(&d);
   }
   GuestChan_UnregisterCmd(DEVICE_GUEST_CMD_QUERY);
   GuestChan_UnregisterCmd(DEVICE_GUEST_CMD_CONNECT);
}

TEST_F(VmStatePeerTest, TheRequestValuesReadBackWhatTheirSettersWrote)
{
   struct IntValue {
      const char *node;
      bool (*set)(int32_t);
      int32_t (*get)(void);
   };
   const IntValue ints[] = {
      {VMSTATE_LEVEL_A, VmState_SetLevelA, VmState_GetLevelA},
      {VMSTATE_LEVEL_B, VmState_SetLevelB, VmState_GetLevelB},
      {VMSTATE_INT_C, VmState_SetIntC, VmState_GetIntC},
      {VMSTATE_INT_I, VmState_SetIntI, VmState_GetIntI},
   };
   int32_t n = 3;
   for (const IntValue &v : ints) {
      SCOPED_TRACE(v.node);
      ASSERT_TRUE(v.set(n));
      EXPECT_EQ(Get(v.node), std::to_string(n));
      EXPECT_EQ(v.get(), n);
      n += 10;
   }
   /* Each integer is a value of its own. */
   EXPECT_EQ(VmState_GetLevelA(), 3);
   EXPECT_EQ(VmState_GetIntI(), 33);

   ASSERT_TRUE(VmState_SetBoolD(true));
   EXPECT_EQ(Get(VMSTATE_BOOL_D), "1");

   struct TextValue {
      const char *node;
      bool (*set)(const char *);   // NULL: written by a VMDB client
      bool (*get)(char *, size_t);
   };
   const TextValue texts[] = {
      {VMSTATE_STRING_G, nullptr, VmState_GetStringG},
      {VMSTATE_STRING_H, VmState_SetStringH, VmState_GetStringH},
      {VMSTATE_STRING_L, VmState_SetStringL, VmState_GetStringL},
      {VMSTATE_DEVICE_TEXT, nullptr, VmState_GetDeviceText},
   };
   for (const TextValue &v : texts) {
      SCOPED_TRACE(v.node);
      std::string text = std::string("text of ") + v.node;
      if (v.set != nullptr) {
         ASSERT_TRUE(v.set(text.c_str()));
      } else {
         ASSERT_GE(Vmdb_Set(client_, v.node, text.c_str()), 0);
      }
      EXPECT_EQ(Get(v.node), text);
      char buffer[128] = "";
      ASSERT_TRUE(v.get(buffer, sizeof buffer));
      EXPECT_EQ(std::string(buffer), text);
      EXPECT_FALSE(v.get(buffer, 0));
   }
   /* The device text once removed reads as the empty text. */
   ASSERT_TRUE(VmState_UnsetDeviceText());
   char buffer[8] = "stale";
   EXPECT_TRUE(VmState_GetDeviceText(buffer, sizeof buffer));
   EXPECT_STREQ(buffer, "");
   /* A text that does not fit is a failure that leaves the buffer empty. */
   ASSERT_GE(Vmdb_Set(client_, VMSTATE_DEVICE_TEXT, "a text longer than the buffer"), 0);
   memcpy(buffer, "stale", 6);
   EXPECT_FALSE(VmState_GetDeviceText(buffer, sizeof buffer));
   EXPECT_STREQ(buffer, "");
}

}  // namespace

