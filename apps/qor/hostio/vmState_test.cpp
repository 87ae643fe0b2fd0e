/*
 * vmState_test.cpp --
 *
 *    The VM state values as a VMDB peer in a second process reads them
 *    (the toolsPeer helper mounts the machine's tree over its pipe), and
 *    the accessors' edge cases: the always-true name, the device text's
 *    length limit, the tools version not yet known, and the device
 *    elements found whatever the case of their names.
 */
#include "qor/hostio/vmState.h"

#include <gtest/gtest.h>

#include <string>

#include "qor/guestrpc/guestrpcConst.h"
#include "qor/hostio/hostioConsts.h"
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

}  // namespace
