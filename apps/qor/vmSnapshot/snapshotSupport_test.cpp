/*
 * snapshotSupport_test.cpp --
 *
 *    The snapshot support of a power-on over the fixture machine: the
 *    "Snapshot" device registered (the configuration check skipped for a
 *    managed machine), the snapshot group of a take with memory read back
 *    by the Python checkpoint reader, the setting that keeps the suspend
 *    state applied at power-on and undone at power-off, and the test
 *    loop started by its setting.
 */
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"

#include "qor/deviceRegistry/device.h"
#include "qor/deviceRegistry/deviceServices.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "snapshot/snapshotInt.h"

#include <gtest/gtest.h>

#include <string>

using namespace vmSnapshotTest;

namespace {

bool
HavePython()
{
   return system("python3 -c 'import struct, zlib' >/dev/null 2>&1") == 0;
}

class SnapshotSupportTest : public SnapshotTakeTest {
public:
   void TearDown() override
   {
      Main_SetManagedVM(false);
      Snapshot_UnpinConfig();
      SnapshotTakeTest::TearDown();
   }
   bool Registered()
   {
      return Device_FindByName(VMSNAP_DEVICE_NAME) != nullptr &&
             DeviceName_Find(VMSNAP_DEVICE_NAME) != nullptr;
   }
};

}  // namespace

TEST_F(SnapshotSupportTest, PowerOnRegistersTheDeviceAndChecksTheConfigurationWhenAsked)
{
   /* By default the check is skipped. */
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_TRUE(Registered());
   EXPECT_EQ(SnapshotPinnedConfig(), nullptr);
   Device_UnlinkAll();
   EXPECT_FALSE(Registered()) << "the power-off hook frees the device";

   Config_SetBool(false, VMSNAP_SETTING_SKIP_CHECK);
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_NE(SnapshotPinnedConfig(), nullptr) << "checked and kept";
   Device_UnlinkAll();
   EXPECT_EQ(SnapshotPinnedConfig(), nullptr) << "released at power-off";

   /* A managed machine skips the check but still has the device. */
   Main_SetManagedVM(true);
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_TRUE(Registered());
   EXPECT_EQ(SnapshotPinnedConfig(), nullptr);
   Device_UnlinkAll();
   Main_SetManagedVM(false);

   /* A snapshot database that cannot be read refuses the power-on. */
   std::string db = Qor().substr(0, Qor().size() - 4) + ".pqsd";
   (void)File_DeletePath(db.c_str());
   ASSERT_TRUE(File_CreateDirHierarchy(db.c_str()));
   EXPECT_FALSE(SnapshotSupport_PowerOn());
   EXPECT_FALSE(Registered());
}

TEST_F(SnapshotSupportTest, ATakeWithMemoryCarriesTheSnapshotGroup)
{
   ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/machine.nvram", std::string("NVRAM\0bytes", 11)));
   ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/machine.qorf", "extra = \"1\"\n"));
   Config_SetString("machine.nvram", "nvram");
   Config_SetString("machine.qorf", "extendedConfigFile");
   ASSERT_TRUE(Config_Write());
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   Done d = Take(VMSNAP_TAKE_MEMORY);
   ASSERT_EQ(d.err, 0u) << Snapshot_ErrorText(d.err);
   EXPECT_TRUE(Registered()) << "the take leaves the device's participant alone";
   char *full = nullptr;
   ASSERT_TRUE(SnapshotGetStateFile(d.uid, nullptr, &full));
   std::string state = full;
   free(full);
   if (!HavePython()) {
      GTEST_SKIP() << "no python3";
   }
   std::string out = StateTest_RunCommand(
      std::string("python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); "
                  "import checkpointReader as r; v, g = r.read(sys.argv[2]); "
                  "b = {i.name: i.data for i in g['Snapshot']}; "
                  "print(sorted(b)); print(b['nvramFile'].hex()); "
                  "print(b['extendedConfigFile'].rstrip(bytes(1)).decode(), end=''); "
                  "print(len(b['cfgFile']) - len(b['cfgFile'].rstrip(bytes(1))))\" '") +
      CHECKPOINT_READER_DIR + "' '" + state + "'");
   EXPECT_EQ(out, "['cfgFile', 'extendedConfigFile', 'nvramFile']\n"
                  "4e5652414d006279746573\n"
                  "extra = \"1\"\n"
                  "8192\n");
}

TEST_F(SnapshotSupportTest, TheKeepSettingMarksTheSuspendStateUntilPowerOff)
{
   ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/machine.pqss", "state"));
   Config_SetString("machine.pqss", "checkpoint.vmState");
   /* Not set in any layer: nothing is marked. */
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_FALSE(Config_GetBool(false, "checkpoint.vmState.readOnly"));
   Device_UnlinkAll();

   Config_SetBool(true, VMSNAP_SETTING_KEEP_STATE);
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_TRUE(Config_GetBool(false, "checkpoint.vmState.readOnly"));
   Device_UnlinkAll();
   EXPECT_FALSE(Config_GetBool(true, "checkpoint.vmState.readOnly"));
   EXPECT_EQ(Setting("checkpoint.vmState"), "machine.pqss");
}

TEST_F(SnapshotSupportTest, TheTestLoopSettingStartsTheLoop)
{
   DelayedCall_Install();
   Config_SetLong(0, VMSNAP_SETTING_TEST_STEPS);
   SnapshotTest_Next(VMSNAP_TEST_TAKE);   /* the step counter starts again */
   Config_Unset(VMSNAP_SETTING_TEST_STEPS);
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   EXPECT_TRUE(delayedCalls.empty());
   Device_UnlinkAll();
   Config_SetBool(true, VMSNAP_SETTING_TEST_LOOP);
   ASSERT_TRUE(SnapshotSupport_PowerOn());
   ASSERT_EQ(delayedCalls.size(), 1u);
   EXPECT_EQ(delayedCalls[0].delayUs, 30 * 1000000) << "the default interval";
}
