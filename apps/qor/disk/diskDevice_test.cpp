/*
 * diskDevice_test.cpp --
 *
 *    The disk devices of the running machine over real disks: all present
 *    slots defined at power-on (absent SCSI controllers skipped), status
 *    entries and checkpoint participants, an unknown device type that
 *    stops the power-on, disks that share a UUID, the content check
 *    across a checkpoint, and the teardown that handles the redo logs.
 */
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskPace.h"

#include <string>
#include <vector>

#include "disklib/diskLibInfo.h"
#include "file/file.h"
#include "qor/disk/diskRedo.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"
#include "sync/userlock.h"

namespace {

class DiskDeviceTest : public DiskDevicesTest {
protected:
   /* A sparse disk for slot in the machine's directory; its uuid when given. */
   void AddDisk(const char *slot, const char *file, const char *mode = "persistent",
                const char *uuid = nullptr)
   {
      std::string path = root_.path(std::string("vm/") + file);
      CreateDisk(path, DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
      if (uuid != nullptr) {
         DiskLibHandle *h = nullptr;
         ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
         ASSERT_EQ(DiskLib_SetMetadata(h, DISK_META_UUID, uuid), 0u);
         DiskLib_Close(h);
      }
      Config_SetBool(true, "%s.present", slot);
      Config_SetString(file, "%s.fileName", slot);
      Config_SetString(mode, "%s.mode", slot);
   }
   static std::vector<std::string> Listed()
   {
      std::vector<std::string> names;
      for (DiskDevice *d = Disk_StorageList(); d != nullptr; d = d->next) {
         names.push_back(d->name);
      }
      return names;
   }
};

TEST_F(DiskDeviceTest, EveryPresentSlotBecomesADeviceAndPowerOffHandlesItsRedoLog)
{
   AddDisk("ide0:0", "a.pqdk");
   Config_SetBool(true, "ide1:0.present");
   Config_SetString("atapi-cdrom", "ide1:0.deviceType");
   Config_SetBool(true, "scsi0.present");
   Config_SetString("lsilogic", "scsi0.virtualDev");
   AddDisk("scsi0:1", "b.pqdk", "nonpersistent");
   Config_SetBool(false, "scsi2.present");
   AddDisk("scsi2:0", "c.pqdk");

   ASSERT_TRUE(Disk_DefineAll());
   EXPECT_EQ(Listed(), (std::vector<std::string>{"scsi0:1", "ide1:0", "ide0:0"}));
   DiskDevice *scsi = Disk_FindDevice("scsi0:1");
   ASSERT_NE(scsi, nullptr);
   EXPECT_EQ(scsi->adapterKind, DISK_ADAPTER_LSILOGIC);
   EXPECT_TRUE(scsi->removableOnError.load());
   EXPECT_TRUE(scsi->isOpen);
   EXPECT_FALSE(Disk_FindDevice("ide0:0")->removableOnError.load());
   EXPECT_TRUE(Disk_IsCdromByName("ide1:0"));
   EXPECT_EQ(Cdrom_Connect(&Disk_FindDevice("ide1:0")->desc, true), DEVICE_CONNECT_REFUSED);
   std::vector<int> kinds;
   for (DevStatusEntry *e : DevStatus_List()) {
      kinds.push_back(e->kind);
   }
   EXPECT_EQ(kinds, (std::vector<int>{DISK_STATUS_DISK, DISK_STATUS_CDROM, DISK_STATUS_DISK}));
   EXPECT_EQ(Disk_CountScsiAdapters(DISK_ADAPTER_LSILOGIC), 1);

   ASSERT_TRUE(Disk_RunChecks());
   EXPECT_NE(DeviceName_Find("scsi0:1"), nullptr);
   EXPECT_NE(DeviceName_Find("ide0:0"), nullptr);
   EXPECT_EQ(DeviceName_Find("ide0:0")->funcs.phase, Disk_CheckpointPhase);

   char *redo = Config_GetString(nullptr, "scsi0:1.redo");
   ASSERT_NE(redo, nullptr);
   std::string redoPath = redo;
   free(redo);
   EXPECT_TRUE(File_PathExists(redoPath.c_str()));
   Disk_FreeAll();
   EXPECT_FALSE(File_PathExists(redoPath.c_str()));
   EXPECT_TRUE(DevStatus_List().empty());
   EXPECT_EQ(Disk_StorageList(), nullptr);
   EXPECT_EQ(DeviceName_Find("scsi0:1"), nullptr);
}

TEST_F(DiskDeviceTest, AnUnknownDeviceTypeOrAdapterStopsThePowerOn)
{
   AddDisk("ide0:0", "a.pqdk");
   Config_SetBool(true, "ide0:1.present");
   Config_SetString("tapeDrive", "ide0:1.deviceType");
   EXPECT_FALSE(Disk_DefineAll());
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.unknownType"});
   Disk_FreeAll();
   Config_SetString("disk", "ide0:1.deviceType");
   Config_SetBool(false, "ide0:1.present");
   Config_SetBool(true, "scsi1.present");
   Config_SetString("oldController", "scsi1.virtualDev");
   Config_SetBool(true, "scsi1:0.present");
   posted.clear();
   EXPECT_FALSE(Disk_DefineAll());
   EXPECT_EQ(PostedIds(), std::vector<std::string>{"disk.unknownAdapter"});
   EXPECT_EQ(Disk_GetScsiAdapterKind(1), DISK_ADAPTER_UNKNOWN);
}

TEST_F(DiskDeviceTest, DisksThatShareAUuidAreQuestionedOncePerPair)
{
   const char *uuid = "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc";
   AddDisk("ide0:0", "a.pqdk", "persistent", uuid);
   AddDisk("ide0:1", "b.pqdk", "persistent", uuid);
   AddDisk("ide1:0", "c.pqdk", "persistent", uuid);
   AddDisk("ide1:1", "d.pqdk", "persistent", "60 00 c2 90 00 00 00 00-00 00 00 00 00 00 00 01");
   Answer({0, 0, 0});
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(PostedIds())
                                 << ::testing::PrintToString(TakePending());
   std::vector<DiskAsked> asked = Asked();
   ASSERT_EQ(asked.size(), 3u);
   for (const DiskAsked &a : asked) {
      EXPECT_EQ(a.id, "disk.sameUuid");
      EXPECT_EQ(a.defaultAnswer, 1);
   }
   Disk_FreeAll();
   ClearAsked();
   Answer({0, 1});
   EXPECT_FALSE(Disk_DefineAll());
   EXPECT_EQ(Asked().size(), 2u);
}

TEST_F(DiskDeviceTest, AScsiIdentifierComesFromTheDisksUuid)
{
   Config_SetBool(true, "scsi0.present");
   AddDisk("scsi0:2", "a.pqdk", "persistent", "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc");
   ASSERT_TRUE(Disk_DefineAll());
   uint32_t high = 0, low = 0;
   ASSERT_TRUE(Disk_GetScsiId(0, 2, &high, &low));
   EXPECT_EQ(high, 0x5000c29au);
   EXPECT_EQ(low, 0x11223344u);
   EXPECT_FALSE(Disk_GetScsiId(0, 3, &high, &low));
}

TEST_F(DiskDeviceTest, ADiskChangedDuringACheckpointFailsTheFinish)
{
   AddDisk("ide0:0", "a.pqdk");
   ASSERT_TRUE(Disk_DefineAll());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   CheckpointCtx ctx = {};
   ctx.phase = 1;
   EXPECT_EQ(Disk_CheckpointPhase(&ctx, d), 1);
   EXPECT_FALSE(d->isOpen);
   ctx.phase = 6;
   EXPECT_EQ(Disk_CheckpointPhase(&ctx, d), 1);
   EXPECT_TRUE(d->isOpen);

   ctx.phase = 1;
   EXPECT_EQ(Disk_CheckpointPhase(&ctx, d), 1);
   /* Someone writes the disk while the machine is stopped. */
   std::string path = root_.path("vm/a.pqdk");
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   std::vector<uint8_t> data(512, 0x5A);
   ASSERT_EQ(DiskLib_WriteSectors(h, 7, 1, data.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
   ctx.phase = 6;
   EXPECT_EQ(Disk_CheckpointPhase(&ctx, d), -1);
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.changed"});
   ctx.phase = 3;
   EXPECT_EQ(Disk_CheckpointPhase(&ctx, d), 1);
}

}  // namespace
