/*
 * diskLibPartition_test.cpp --
 *
 *    Tests of partitioned-device disks: a drive image (standing in for
 *    "\\.\PhysicalDrive1") with a boot-record table, a disk that exposes
 *    one of its partitions through a flat extent, the partitions it marks
 *    exposed, and the check, at open, that the drive's table still
 *    matches the one the disk presents.
 */
#include "disklib/diskLibPartition.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskLibTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

class PartitionedDiskTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   void WriteDrive(const std::string &mbr)
   {
      std::string image = root_.path("devices/PhysicalDrive1");
      std::string bytes(8192 * 512, '\0');
      bytes.replace(0, 512, mbr);
      ASSERT_TRUE(TestSupport_WriteFile(image, bytes));
   }

   /* Opens the disk fully, which checks its partitions against the drive's. */
   DiskLibError Check(const std::string &path)
   {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h);
      EXPECT_EQ(h != nullptr, DiskLib_IsSuccess(err));
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return err;
   }

   TempRoot root_;
};

}  // namespace

TEST_F(PartitionedDiskTest, ExposedPartitionsAndTheCheckAgainstTheDrive)
{
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0700), 0);
   std::string mbr = DiskLibTest_BootRecord({{0x83, 2048, 2048}, {0x07, 4096, 2048}});
   WriteDrive(mbr);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("disk-pt.pqdk"), mbr + std::string(62 * 512, '\0')));
   std::string path = root_.path("disk.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(
      path, "version=1\ncontentId=00000001\nparentContentId=ffffffff\n"
            "createType=\"partitionedDevice\"\n"
            "RW 63 FLAT \"disk-pt.pqdk\" 0\nRW 1985 ZERO\n"
            "RW 2048 FLAT \"\\\\.\\PhysicalDrive1\" 2048\nRW 4096 ZERO\n"));
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   PartitionList *list = nullptr;
   ASSERT_EQ(PartitionedDisk_ReadPartitions(DiskLib_ChainOf(h)->head->link, &list),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(list->count, 2u);
   EXPECT_TRUE(list->entries[0].exposed);
   EXPECT_FALSE(list->entries[1].exposed);
   EXPECT_STREQ(list->devicePath, "\\\\.\\PhysicalDrive1");
   EXPECT_STREQ(list->entries[1].typeName, "HPFS/NTFS/exFAT");
   PartitionList_Free(list);
   /* The information record carries the same list and names the drive. */
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->kind, (uint32_t)DISKLIB_KIND_PARTITIONED_DEVICE);
   ASSERT_NE(info->partitions, nullptr);
   ASSERT_EQ(info->partitions->count, 2u);
   EXPECT_TRUE(info->partitions->entries[0].exposed);
   EXPECT_FALSE(info->partitions->entries[1].exposed);
   EXPECT_EQ(info->partitions->entries[1].start, 4096u);
   EXPECT_STREQ(info->deviceName, "\\\\.\\PhysicalDrive1");
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Check(path), DISKLIBERR_SUCCESS);

   struct Case {
      const char *what;
      std::string mbr;
   } changed[] = {
      {"a partition more", DiskLibTest_BootRecord({{0x83, 2048, 2048}, {0x07, 4096, 2048}, {0x83, 6144, 1024}})},
      {"a partition moved", DiskLibTest_BootRecord({{0x83, 2048, 2048}, {0x07, 4160, 1984}})},
      {"a type changed", DiskLibTest_BootRecord({{0x83, 2048, 2048}, {0x0C, 4096, 2048}})},
   };
   for (const Case &c : changed) {
      SCOPED_TRACE(c.what);
      WriteDrive(c.mbr);
      EXPECT_EQ(DiskLib_ErrorKind(Check(path)), DISKLIBERR_PARTITION_MISMATCH);
   }

   /* A drive partition that does not start at an extent of the disk. */
   WriteDrive(DiskLibTest_BootRecord({{0x83, 2000, 2048}}));
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_READ_ONLY, nullptr,
                          &h),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_ErrorKind(PartitionedDisk_ReadPartitions(DiskLib_ChainOf(h)->head->link,
                                                              &list)),
             DISKLIBERR_PARTITION_MISMATCH);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   /* A partition past the drive's end by one sector. */
   WriteDrive(DiskLibTest_BootRecord({{0x83, 2048, 8192 - 2048 + 1}}));
   EXPECT_EQ(DiskLib_ErrorKind(PartitionList_FromDrive("\\\\.\\PhysicalDrive1", &list)),
             DISKLIBERR_PARTITION_PAST_END);
}
