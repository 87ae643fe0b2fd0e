/*
 * diskLibDrive_test.cpp --
 *
 *    Tests of physical drives: the path rule, capacity and geometries from
 *    scripted drive answers (ATA and not, with and without LBA or the
 *    length query), and a drive that an image file stands in for, end to
 *    end through the platform layer.
 */
#include "disklib/diskLibDrive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "disklib/diskLibInt.h"
#include "testsupport/tempRoot.h"

namespace {

/* What the scripted drive answers; a missing answer fails with "invalid function". */
struct DriveScript {
   bool identify = false;
   uint16_t words[256] = {};
   bool geometry = false;
   uint64_t cylinders = 0;
   uint32_t heads = 0;
   uint32_t sectors = 0;
   uint32_t bytesPerSector = 512;
   bool length = false;
   uint64_t lengthBytes = 0;
};
DriveScript script;

void ScriptSizes(size_t *m, size_t *f) { *m = 8; *f = 8; }
bool ScriptInit(AioMgr *) { return true; }
void ScriptExit(AioMgr *) {}
AioMgrError ScriptOpen(AioMgr *, AioMgrFile *, const char *, uint32_t, uint32_t)
{
   return AIOMGR_SUCCESS;
}
void ScriptClose(AioMgrFile *) {}

AioMgrError
ScriptIoctl(AioMgrFile *, uint32_t code, const void *input, uint32_t inputLength, void *output,
            uint32_t outputLength, uint32_t *returned, uintptr_t, uintptr_t, uintptr_t)
{
   *returned = 0;
   const AioMgrError invalid = AioMgr_MakeErrorFromSystem(1);
   if (code == DISKLIB_IOCTL_SMART_RCV_DRIVE_DATA) {
      EXPECT_EQ(inputLength, 33u);
      EXPECT_EQ(static_cast<const uint8_t *>(input)[10], 0xEC) << "IDENTIFY DEVICE";
      if (!script.identify || outputLength != 529) {
         return invalid;
      }
      memcpy(static_cast<uint8_t *>(output) + 16, script.words, 512);
      *returned = 529;
   } else if (code == DISKLIB_IOCTL_DRIVE_GEOMETRY) {
      if (!script.geometry || outputLength < 24) {
         return invalid;
      }
      uint32_t words[4] = {12, script.heads, script.sectors, script.bytesPerSector};
      memcpy(output, &script.cylinders, 8);
      memcpy(static_cast<uint8_t *>(output) + 8, words, 16);
      *returned = 24;
   } else if (code == DISKLIB_IOCTL_LENGTH_INFO) {
      if (!script.length || outputLength < 8) {
         return invalid;
      }
      memcpy(output, &script.lengthBytes, 8);
      *returned = 8;
   } else {
      return invalid;
   }
   return AIOMGR_SUCCESS;
}

const AioMgrOps scriptOps = {
   "DriveScript", ScriptSizes, ScriptInit, ScriptExit, ScriptOpen, ScriptClose, nullptr,
   ScriptIoctl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr, nullptr, nullptr,
};

class DiskLibDriveTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_TRUE(AioMgr_Register(&scriptOps));
      script = DriveScript();
   }
   void TearDown() override
   {
      AioMgr_Unregister(&scriptOps);
      DiskLib_Exit();
   }
   TempRoot root_;
};

TEST_F(DiskLibDriveTest, PhysicalDrivePaths)
{
   struct Case {
      const char *path;
      bool drive;
   } cases[] = {
      {"\\\\.\\PhysicalDrive3", true},
      {"\\\\.\\PhysicalDrive", true},
      {"\\\\.\\PelqarPhysicalDrive_1", true},
      {"\\\\.\\physicaldrive3", false},
      {"\\\\.\\PHYSICALDRIVE3", false},
      {"\\\\?\\PhysicalDrive3", false},
      {"C:\\PhysicalDrive3", false},
      {"", false},
      {nullptr, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DiskLib_IsPhysicalDrivePath(c.path), c.drive) << (c.path ? c.path : "(null)");
   }
}

TEST_F(DiskLibDriveTest, CapacityAndGeometryFromTheDriveAnswers)
{
   /* A query the drive does not answer fails as the system reports it. */
   const DiskLibError INVALID_FUNCTION =
      DiskLib_MakeErrorFromAioMgr(AioMgr_MakeErrorFromSystem(1));
   struct Case {
      const char *name;
      bool identify;
      bool lba;
      uint32_t lbaSectors;
      uint16_t idCyl, idHeads, idSectors;
      bool geometry;
      uint64_t cylinders;
      uint32_t heads, sectors, bytesPerSector;
      bool length;
      uint64_t lengthBytes;
      DiskLibError result;
      bool isAta;
      uint64_t capacity;
      DiskLibGeometry physical;
      DiskLibGeometry bios;
   } cases[] = {
      {"ATA, BIOS cylinders capped at 1024", true, true, 16514064, 16383, 16, 63, true, 16383,
       16, 63, 512, true, 16514064ull * 512, DISKLIBERR_SUCCESS, true, 16514064,
       {16383, 16, 63}, {1024, 16, 63}},
      {"ATA with LBA, no length query", true, true, 20000000, 16383, 16, 63, true, 1244, 255,
       63, 512, false, 0, DISKLIBERR_SUCCESS, true, 20000000, {16383, 16, 63}, {1024, 255, 63}},
      {"ATA with LBA: a larger geometry wins", true, true, 20000000, 16383, 16, 63, true, 1245,
       255, 63, 512, false, 0, DISKLIBERR_SUCCESS, true, 1245ull * 255 * 63, {16383, 16, 63},
       {1024, 255, 63}},
      {"ATA without LBA: identify's CHS", true, false, 0, 1000, 16, 63, true, 900, 16, 63, 512,
       false, 0, DISKLIBERR_SUCCESS, true, 1000ull * 16 * 63, {1000, 16, 63}, {900, 16, 63}},
      {"ATA without LBA: a larger geometry wins", true, false, 0, 1000, 16, 63, true, 2000, 16,
       63, 512, false, 0, DISKLIBERR_SUCCESS, true, 2000ull * 16 * 63, {1000, 16, 63},
       {1024, 16, 63}},
      {"ATA: bytes per sector 0 ignores the length", true, false, 0, 10, 2, 3, true, 10, 2, 3,
       0, true, 1 << 20, DISKLIBERR_SUCCESS, true, 60, {10, 2, 3}, {10, 2, 3}},
      {"not ATA, length query", false, false, 0, 0, 0, 0, true, 1305, 255, 63, 4096, true,
       10737418240ull, DISKLIBERR_SUCCESS, false, 2621440, {1305, 255, 63}, {1305, 255, 63}},
      {"not ATA, no length query", false, false, 0, 0, 0, 0, true, 5000000000ull, 255, 63, 512,
       false, 0, DISKLIBERR_SUCCESS, false, 5000000000ull * 255 * 63,
       {(uint32_t)5000000000ull, 255, 63}, {(uint32_t)5000000000ull, 255, 63}},
      {"ATA without the geometry query", true, true, 100, 1, 1, 1, false, 0, 0, 0, 0, true,
       51200, INVALID_FUNCTION, false, 0, {}, {}},
      {"neither answers", false, false, 0, 0, 0, 0, false, 0, 0, 0, 0, true, 51200,
       INVALID_FUNCTION, false, 0, {}, {}},
   };
   for (const Case &c : cases) {
      script = DriveScript();
      script.identify = c.identify;
      script.words[1] = c.idCyl;
      script.words[3] = c.idHeads;
      script.words[6] = c.idSectors;
      script.words[49] = c.lba ? 0x200 : 0;
      script.words[60] = (uint16_t)c.lbaSectors;
      script.words[61] = (uint16_t)(c.lbaSectors >> 16);
      script.geometry = c.geometry;
      script.cylinders = c.cylinders;
      script.heads = c.heads;
      script.sectors = c.sectors;
      script.bytesPerSector = c.bytesPerSector;
      script.length = c.length;
      script.lengthBytes = c.lengthBytes;

      AioMgrFile *drive = nullptr;
      ASSERT_EQ(AioMgr_Open(&drive, "drive", 0, 0, "DriveScript"), AIOMGR_SUCCESS);
      EXPECT_EQ(DiskLibDriveIsNotAta(drive), !c.identify && c.geometry) << c.name;
      DiskLibGeometry physical = {7, 7, 7}, bios = {7, 7, 7};
      uint64_t capacity = 7;
      bool isAta = true;
      DiskLibError err = DiskLibDriveGeometry(drive, &physical, &bios, &capacity, &isAta);
      EXPECT_EQ(err, c.result) << c.name;
      EXPECT_EQ(isAta, c.isAta) << c.name;
      if (c.result == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(capacity, c.capacity) << c.name;
         EXPECT_EQ(physical.cylinders, c.physical.cylinders) << c.name;
         EXPECT_EQ(physical.heads, c.physical.heads) << c.name;
         EXPECT_EQ(physical.sectors, c.physical.sectors) << c.name;
         EXPECT_EQ(bios.cylinders, c.bios.cylinders) << c.name;
         EXPECT_EQ(bios.heads, c.bios.heads) << c.name;
         EXPECT_EQ(bios.sectors, c.bios.sectors) << c.name;
         uint64_t only = 0;
         EXPECT_EQ(DiskLibDriveCapacity(drive, &only), DISKLIBERR_SUCCESS) << c.name;
         EXPECT_EQ(only, c.capacity) << c.name;
      }
      AioMgr_Close(drive);
   }
}

TEST_F(DiskLibDriveTest, AnImageStandsInForADrive)
{
   /* 3 cylinders of 255 heads * 63 sectors, and 100 sectors more. */
   const uint64_t sectors = 3ull * 255 * 63 + 100;
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0755), 0);
   std::string image = root_.path("devices/PhysicalDrive2");
   ASSERT_TRUE(TestSupport_WriteFile(image, ""));
   ASSERT_EQ(truncate(image.c_str(), (off_t)(sectors * 512)), 0);

   uint64_t capacity = 0;
   DiskLibGeometry physical, bios;
   bool isAta = true;
   ASSERT_EQ(DiskLib_GetDriveInfo("\\\\.\\PhysicalDrive2", &capacity, &physical, &bios, &isAta),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(capacity, sectors);
   EXPECT_FALSE(isAta);
   EXPECT_EQ(physical.cylinders, 3u);
   EXPECT_EQ(physical.heads, 255u);
   EXPECT_EQ(physical.sectors, 63u);
   EXPECT_EQ(bios.cylinders, 3u);

   /* No image for drive 5; a path that is no drive. */
   EXPECT_EQ(DiskLib_GetDriveInfo("\\\\.\\PhysicalDrive5", &capacity, nullptr, nullptr,
                                  nullptr),
             DISKLIBERR_NOT_FOUND);
   EXPECT_EQ(DiskLib_GetDriveInfo(image.c_str(), &capacity, nullptr, nullptr, nullptr),
             DISKLIBERR_PARTITION_TABLE);
}

} // namespace
