/*
 * diskStream_test.cpp --
 *
 *    Streamed disks of the local form over real disk-library files: the
 *    chain is write cache, read cache, base; reads of untouched blocks
 *    give the base's data (and fill the read cache), guest writes land in
 *    the write cache only, each file compared with what it must hold; a
 *    cache that does not open leaves nothing open; power-off commits the
 *    write cache and the disk opens plainly after. The cached-byte count
 *    of a presence bitmap.
 */
#include "qor/disk/diskStream.h"

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLibInfo.h"
#include "file/file.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"

namespace {

// Exercises a disk whose base lies under a read cache and a write cache. SetUp builds the three
// files in a fresh root and points the settings of slot ide0:0 at them by name. Two tests go
// through Disk_DefineAll and then read or write sectors on the device's handle; one calls
// Stream_OpenLocal directly with a broken setting, and one needs no disk at all. After closing,
// the files are opened again one by one, so each check sees what reached the file and not what the
// device reports. OpenDiskCount shows whether handles were left behind.
class DiskStreamTest : public DiskDevicesTest {
protected:
   void SetUp() override
   {
      // The base fixture has to run first: it makes the root, loads the configuration and starts
      // the disk library that the calls below use.
      DiskDevicesTest::SetUp();
      base_ = root_.path("vm/base.pqdk");
      CreateDisk(base_, DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
      // Both sectors are written before a cache exists, so their bytes lie in the base alone.
      Write(base_, 5, 0xB5, true);
      Write(base_, 9, 0xB9, true);
      CreateChildDisk(base_, root_.path("vm/base.cache.pqdk"));
      CreateChildDisk(root_.path("vm/base.cache.pqdk"), root_.path("vm/base.change.pqdk"));
      Config_SetBool(true, "ide0:0.present");
      Config_SetString("base.pqdk", "ide0:0.fileName");
      Config_SetString("persistent", "ide0:0.mode");
      Config_SetString("base.cache.pqdk", "ide0:0.rcFileName");
      Config_SetString("base.change.pqdk", "ide0:0.wcFileName");
   }
   // With chain false the file is opened without its parents. The ASSERT macros return from this
   // helper only; the calling test runs on with the failure recorded.
   static void Write(const std::string &path, uint64_t sector, uint8_t byte, bool chain)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), chain ? (uint32_t)DISKLIB_FLAG_FOLLOW_PARENTS : 0u, nullptr,
                             &h),
                0u);
      std::vector<uint8_t> data(512, byte);
      ASSERT_EQ(DiskLib_WriteSectors(h, sector, 1, data.data(), nullptr, nullptr), 0u);
      DiskLib_Close(h);
   }
   /* The first byte of sector in the chain whose top is path. */
   static int ReadChain(const std::string &path, uint64_t sector)
   {
      DiskLibHandle *h = nullptr;
      // Failures come back as negative numbers, -1 for the open and -2 for the read, which no byte
      // value can equal.
      if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                       nullptr, &h) != 0u) {
         return -1;
      }
      // The 0xEE filler differs from every byte the tests expect, so a read that reports success
      // without filling the buffer still fails the comparison.
      std::vector<uint8_t> data(512, 0xEE);
      DiskLibError err = DiskLib_ReadSectors(h, sector, 1, data.data(), nullptr, nullptr);
      DiskLib_Close(h);
      return err == 0u ? data[0] : -2;
   }
   static int Read(DiskLibHandle *h, uint64_t sector)
   {
      std::vector<uint8_t> data(512, 0xEE);
      return DiskLib_ReadSectors(h, sector, 1, data.data(), nullptr, nullptr) == 0u ? data[0]
                                                                                   : -2;
   }
   std::string base_;
};

TEST_F(DiskStreamTest, TheLocalFormReadsTheBaseAndWritesIntoTheWriteCacheOnly)
{
   std::string baseBefore = TestSupport_ReadFile(base_);
   std::string cacheBefore = TestSupport_ReadFile(root_.path("vm/base.cache.pqdk"));
   ASSERT_TRUE(Disk_DefineAll()) << ::testing::PrintToString(TakePending());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   ASSERT_TRUE(d->isOpen);
   EXPECT_TRUE(Stream_HasLocalCaches(d));
   EXPECT_FALSE(Stream_HasRemoteBase(d));
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(d->handle, &info), 0u);
   // Three links: write cache, read cache and base.
   EXPECT_EQ(info->linkCount, 3u);
   DiskLib_FreeInfo(info);

   EXPECT_EQ(Read(d->handle, 5), 0xB5);
   // Sector 100 was written in no file, so it reads as zero.
   EXPECT_EQ(Read(d->handle, 100), 0);
   std::vector<uint8_t> data(512, 0xC9);
   ASSERT_EQ(DiskLib_WriteSectors(d->handle, 9, 1, data.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(Read(d->handle, 9), 0xC9);
   Disk_Close(d);   /* closed without the power-off commit */
   EXPECT_EQ(OpenDiskCount(), 0);

   // Comparing inside EXPECT_TRUE keeps a failure from printing two whole disk files.
   EXPECT_TRUE(TestSupport_ReadFile(base_) == baseBefore);
   /* The write is in the write cache's chain only; the read filled the read cache. */
   EXPECT_EQ(ReadChain(root_.path("vm/base.change.pqdk"), 9), 0xC9);
   EXPECT_EQ(ReadChain(root_.path("vm/base.cache.pqdk"), 9), 0xB9);
   EXPECT_EQ(ReadChain(root_.path("vm/base.cache.pqdk"), 5), 0xB5);
   EXPECT_EQ(ReadChain(base_, 9), 0xB9);
   // ReadChain follows parents and would give 0xB5 even over an empty cache, so the changed file
   // bytes are what show that the cache was written to.
   EXPECT_FALSE(TestSupport_ReadFile(root_.path("vm/base.cache.pqdk")) == cacheBefore);
}

TEST_F(DiskStreamTest, PowerOffCommitsTheWriteCacheAndTheDiskOpensPlainlyAfter)
{
   ASSERT_TRUE(Disk_DefineAll());
   DiskDevice *d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   std::vector<uint8_t> data(512, 0xC9);
   ASSERT_EQ(DiskLib_WriteSectors(d->handle, 9, 1, data.data(), nullptr, nullptr), 0u);
   // Sector 2047 is the last of the 2048, which checks that the commit reaches the end of the
   // disk.
   ASSERT_EQ(DiskLib_WriteSectors(d->handle, 2047, 1, data.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(Read(d->handle, 5), 0xB5);
   // Freeing the devices is the power-off here; the commit must post no message.
   Disk_FreeAll();
   EXPECT_TRUE(PostedIds().empty());

   /* The base alone now holds the machine's disk, byte for byte. */
   std::vector<uint8_t> reference(2048 * 512, 0);
   std::fill_n(reference.begin() + 5 * 512, 512, 0xB5);
   std::fill_n(reference.begin() + 9 * 512, 512, 0xC9);
   std::fill_n(reference.begin() + 2047 * 512, 512, 0xC9);
   DiskLibHandle *h = nullptr;
   // Opened without its parents flag, so the data can come from no file but the base.
   ASSERT_EQ(DiskLib_Open(base_.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), 0u);
   std::vector<uint8_t> all(reference.size(), 0xEE);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 2048, all.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
   EXPECT_TRUE(all == reference);
   EXPECT_FALSE(File_PathExists(root_.path("vm/base.change.pqdk").c_str()));
   EXPECT_FALSE(File_PathExists(root_.path("vm/base.cache.pqdk").c_str()));
   EXPECT_TRUE(Config_IsDefault("ide0:0.rcFileName"));
   EXPECT_TRUE(Config_IsDefault("ide0:0.wcFileName"));

   // A second definition from the changed settings must find a plain disk with the committed data.
   ASSERT_TRUE(Disk_DefineAll());
   d = Disk_FindDevice("ide0:0");
   ASSERT_NE(d, nullptr);
   EXPECT_FALSE(Stream_HasLocalCaches(d));
   EXPECT_EQ(Read(d->handle, 9), 0xC9);
}

TEST_F(DiskStreamTest, ACacheThatDoesNotOpenLeavesNothingOpen)
{
   // The first pass breaks the read cache and the second the write cache. Each pass restores its
   // setting at the end, so the second one fails with a good read cache configured.
   for (const char *fmt : {"ide0:0.rcFileName", "ide0:0.wcFileName"}) {
      Config_SetString("missing.pqdk", "%s", fmt);
      DiskDevice d = {};
      snprintf(d.name, sizeof d.name, "ide0:0");
      DiskLibHandle *h = nullptr;
      char *name = nullptr;
      DiskLibError err = Stream_OpenLocal(&d, base_.c_str(), DISK_OPEN_ALWAYS, &h, &name);
      EXPECT_NE(DiskLib_ErrorKind(err), 0u) << fmt;
      // On failure both outputs stay null, so the caller has nothing to close or free.
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(OpenDiskCount(), 0) << fmt;
      (void)TakePending();
      Config_SetString(std::string(fmt).find("rc") != std::string::npos ? "base.cache.pqdk"
                                                                        : "base.change.pqdk",
                       "%s", fmt);
   }
}

TEST_F(DiskStreamTest, CachedBytesCountThePresentBlocks)
{
   // The set bits are 1 + 8 + 1 + 0 = 10, and 10 blocks of 128 sectors of 512 bytes make 655360
   // bytes. A length of zero counts nothing.
   const uint8_t bitmap[] = {0x01, 0xFF, 0x80, 0x00};
   EXPECT_EQ(Stream_CachedBytes(bitmap, sizeof bitmap, 128), 10u * 128 * 512);
   EXPECT_EQ(Stream_CachedBytes(bitmap, 0, 128), 0u);
}

}  // namespace
