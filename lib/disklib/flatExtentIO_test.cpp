/*
 * flatExtentIO_test.cpp --
 *
 *    Tests of open flat and zero extents: the extent text and the size
 *    rule, transfers at the file offset (plain and encrypted), zero
 *    extents, sizing an empty file, drives that an image stands in for,
 *    and the space a new extent asks for.
 */
#include "disklib/flatExtent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibTestUtil.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {


class FlatExtentIOTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   std::string MakeFile(const char *name, uint64_t bytes)
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, ""));
      EXPECT_EQ(truncate(path.c_str(), (off_t)bytes), 0);
      return path;
   }

   /* One piece through an extent's DoIO; the completion's result. */
   DiskLibError Transfer(const DiskExtentOps *ops, DiskExtent *extent, bool isWrite,
                         uint64_t start, std::vector<uint8_t> *buffer)
   {
      return DiskLibTest_ExtentTransfer(ops->DoIO, extent, isWrite, start, buffer);
   }

   TempRoot root_;
};

TEST_F(FlatExtentIOTest, ExtentTextAndSizeRule)
{
   const uint64_t size = 64;
   MakeFile("exact.pqdk", (2048 + size) * 512);
   MakeFile("short.pqdk", (2048 + size) * 512 - 1);
   MakeFile("empty.pqdk", 0);
   MakeFile("x y.pqdk", size * 512);
   struct Case {
      const char *spec;
      uint32_t flags;
      DiskLibError result;
   } cases[] = {
      {"\"exact.pqdk\" 2048", 0, DISKLIBERR_SUCCESS},
      {"exact.pqdk 2048", 0, DISKLIBERR_SUCCESS},
      {"\"exact.pqdk\" 2048 encryptionKey 7", 0, DISKLIBERR_SUCCESS},
      {"\"short.pqdk\" 2048", 0, DISKLIBERR_INVALID_VALUE},
      {"\"short.pqdk\" 2048", DISKLIB_OPEN_SKIP_MISSING, DISKLIBERR_SUCCESS},
      {"\"empty.pqdk\" 2048", 0, DISKLIBERR_SUCCESS},
      {"\"x y.pqdk\" 0", 0, DISKLIBERR_SUCCESS},
      {"\"x y.pqdk\" 1", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\" 18446744073709551615", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk 2048", 0, DISKLIBERR_INVALID_VALUE},
      {"\"\" 0", 0, DISKLIBERR_INVALID_VALUE},
      {"", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\"", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\" 12x", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\" -1", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\" 99999999999999999999", 0, DISKLIBERR_INVALID_VALUE},
      {"\"exact.pqdk\" 2048 encryptionKey", 0, DISKLIBERR_INVALID_VALUE},
   };
   for (const Case &c : cases) {
      DiskExtent *extent = reinterpret_cast<DiskExtent *>(1);
      LogCapture log;
      DiskLibError err = FlatExtent_Open(c.flags | DISKLIB_OPEN_READ_ONLY, 0, c.spec,
                                         root_.path().c_str(), sizeof(DiskExtentNode), 0, size,
                                         nullptr, &extent);
      EXPECT_EQ(err, c.result) << c.spec;
      if (DiskLib_IsSuccess(err)) {
         ASSERT_NE(extent, nullptr);
         EXPECT_EQ(FlatExtent_Close(extent), DISKLIBERR_SUCCESS);
      } else {
         EXPECT_EQ(extent, nullptr) << c.spec;
         EXPECT_GT(log.Count("DISKLIB-FLAT"), 0u) << c.spec;
      }
   }
   DiskExtent *extent = nullptr;
   EXPECT_EQ(FlatExtent_Open(0, 0, "\"missing.pqdk\" 0", root_.path().c_str(), 0, 0, size,
                             nullptr, &extent),
             DISKLIBERR_NOT_FOUND);
   EXPECT_EQ(extent, nullptr);
}

TEST_F(FlatExtentIOTest, TransfersLandAtTheFileOffsetPlainAndEncrypted)
{
   for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted ? "encrypted" : "plain");
      std::string name = encrypted ? "crypt.pqdk" : "plain.pqdk";
      std::string path = MakeFile(name.c_str(), (16 + 32) * 512);
      DiskLibKey *key = encrypted ? DiskLibTest_NewDataKey() : nullptr;
      DiskExtent *extent = nullptr;
      ASSERT_EQ(FlatExtent_Open(0, 0, ("\"" + name + "\" 16").c_str(), root_.path().c_str(),
                                sizeof(DiskExtentNode), 100, 32, key, &extent),
                DISKLIBERR_SUCCESS);
      if (key != nullptr) {
         DiskLibKey_Release(key);   /* the extent keeps its own reference */
      }
      std::vector<uint8_t> data(3 * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(i * 7 + 1);
      }
      std::vector<uint8_t> copy = data;
      EXPECT_EQ(Transfer(&FlatExtent_Ops, extent, true, 5, &copy), DISKLIBERR_SUCCESS);
      EXPECT_EQ(FlatExtent_Sync(extent), DISKLIBERR_SUCCESS);
      EXPECT_EQ(FlatExtent_Quiesce(extent), DISKLIBERR_SUCCESS);

      std::string file = TestSupport_ReadFile(path);
      ASSERT_EQ(file.size(), (16u + 32) * 512);
      std::string at(file.data() + (16 + 5) * 512, data.size());
      EXPECT_EQ(at == std::string(data.begin(), data.end()), !encrypted);
      /* Nothing outside the written sectors changed (a ciphertext may itself begin with 0). */
      size_t start = (16 + 5) * 512, end = start + data.size();
      EXPECT_EQ(file.substr(0, start), std::string(start, '\0'));
      EXPECT_EQ(file.substr(end), std::string(file.size() - end, '\0'));
      EXPECT_NE(at, std::string(data.size(), '\0'));

      std::vector<uint8_t> back(data.size());
      EXPECT_EQ(Transfer(&FlatExtent_Ops, extent, false, 5, &back), DISKLIBERR_SUCCESS);
      EXPECT_EQ(back, data);
      EXPECT_EQ(FlatExtent_Close(extent), DISKLIBERR_SUCCESS);
   }
}

TEST_F(FlatExtentIOTest, ReadsPastTheFileFailThroughTheCompletion)
{
   MakeFile("grow.pqdk", 0);
   DiskExtent *extent = nullptr;
   ASSERT_EQ(FlatExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, "\"grow.pqdk\" 0",
                             root_.path().c_str(), 0, 0, 8, nullptr, &extent),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> buffer(512);
   EXPECT_FALSE(DiskLib_IsSuccess(Transfer(&FlatExtent_Ops, extent, false, 0, &buffer)));
   FlatExtent_Close(extent);
}

TEST_F(FlatExtentIOTest, IoctlFiveSizesAnEmptyFileOnly)
{
   std::string empty = MakeFile("empty.pqdk", 0);
   std::string full = MakeFile("full.pqdk", 100 * 512);
   for (const std::string &path : {empty, full}) {
      DiskExtent *extent = nullptr;
      ASSERT_EQ(FlatExtent_Open(0, 0, ("\"" + path + "\" 0").c_str(), "", 0, 0, 40, nullptr,
                                &extent),
                DISKLIBERR_SUCCESS)
         << path;
      EXPECT_EQ(FlatExtent_Ioctl(extent, 3), DISKLIBERR_SUCCESS);
      EXPECT_EQ(FlatExtent_Ioctl(extent, 5), DISKLIBERR_SUCCESS);
      EXPECT_EQ(FlatExtent_Ioctl(extent, 9), DISKLIBERR_SUCCESS);
      FlatExtent_Close(extent);
   }
   struct stat st;
   ASSERT_EQ(stat(empty.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 40 * 512);
   ASSERT_EQ(stat(full.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 100 * 512);
}

TEST_F(FlatExtentIOTest, ZeroExtentReadsZerosAndDropsWrites)
{
   FlatExtent_Install();
   const DiskExtentOps *ops = DiskLib_GetDiskTypeDesc(DISKEXTENT_ZERO);
   ASSERT_EQ(ops, &ZeroExtent_Ops);
   EXPECT_EQ(DiskLib_GetDiskTypeDesc(DISKEXTENT_FLAT), &FlatExtent_Ops);
   DiskExtent *extent = nullptr;
   ASSERT_EQ(ops->Open(0, 0, "", "", sizeof(DiskExtentNode), 0, 100, nullptr, &extent),
             DISKLIBERR_SUCCESS);
   std::vector<uint8_t> buffer(4 * 512, 0xAB);
   EXPECT_EQ(Transfer(ops, extent, false, 10, &buffer), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buffer, std::vector<uint8_t>(4 * 512, 0));
   std::vector<uint8_t> data(2 * 512, 0x5C);
   LogCapture log;
   EXPECT_EQ(Transfer(ops, extent, true, 0, &data), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(log.Has("dropping a write"));
   EXPECT_EQ(data, std::vector<uint8_t>(2 * 512, 0x5C));
   EXPECT_EQ(Transfer(ops, extent, false, 0, &data), DISKLIBERR_SUCCESS);
   EXPECT_EQ(data, std::vector<uint8_t>(2 * 512, 0));
   EXPECT_EQ(ZeroExtent_GetCreateDescriptorLine(), "");
   EXPECT_EQ(ops->Close(extent), DISKLIBERR_SUCCESS);
}

TEST_F(FlatExtentIOTest, FlatExtentOnADriveTakesTheDrivesSize)
{
   const uint64_t sectors = 255ull * 63 + 8;
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0755), 0);
   std::string image = root_.path("devices/PhysicalDrive0");
   ASSERT_TRUE(TestSupport_WriteFile(image, ""));
   ASSERT_EQ(truncate(image.c_str(), (off_t)(sectors * 512)), 0);
   for (uint64_t size : {sectors, sectors + 1}) {
      DiskExtent *extent = nullptr;
      DiskLibError err = FlatExtent_Open(0, 0, "\"\\\\.\\PhysicalDrive0\" 0", root_.path().c_str(),
                                         0, 0, size, nullptr, &extent);
      EXPECT_EQ(err, size == sectors ? DISKLIBERR_SUCCESS : DISKLIBERR_INVALID_VALUE);
      if (extent == nullptr) {
         continue;
      }
      std::vector<uint8_t> data(512, 0x42);
      EXPECT_EQ(Transfer(&FlatExtent_Ops, extent, true, sectors - 1, &data),
                DISKLIBERR_SUCCESS);
      char *line = FlatExtent_GetDescriptorLine(extent);
      EXPECT_STREQ(line, "\"\\\\.\\PhysicalDrive0\" 0");
      free(line);
      FlatExtent_Close(extent);
   }
   std::string file = TestSupport_ReadFile(image);
   ASSERT_EQ(file.size(), sectors * 512);
   EXPECT_EQ(file.substr((sectors - 1) * 512), std::string(512, 0x42));

   /* Creation asks no space and no file-system check for a drive. */
   FlatExtentCreateRecord drive = {"\\\\.\\PhysicalDrive0", false, nullptr, sectors,
                                   FLATEXTENT_ALLOC_SPARSE, true, 1, 0};
   DiskLibSpaceList list;
   bool ok = false;
   EXPECT_EQ(FlatExtent_ListCreateFiles(&drive, &list, &ok), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(ok);
   EXPECT_TRUE(list.empty());
}

TEST_F(FlatExtentIOTest, SpaceAndChecksOfNewExtents)
{
   std::string existing = MakeFile("half.pqdk", 30 * 512);
   std::string fresh = root_.path("new.pqdk");
   struct Case {
      const char *path;
      bool createFile;
      uint32_t mode;
      DiskLibError check;
      uint64_t space;
   } cases[] = {
      {fresh.c_str(), true, FLATEXTENT_ALLOC_ZERO, DISKLIBERR_SUCCESS, 100},
      {fresh.c_str(), true, FLATEXTENT_ALLOC_SPARSE, DISKLIBERR_SUCCESS, 1},
      {existing.c_str(), false, FLATEXTENT_ALLOC_ZERO, DISKLIBERR_FAILED, 70},
      {existing.c_str(), false, FLATEXTENT_ALLOC_SPARSE, DISKLIBERR_SUCCESS, 1},
   };
   for (const Case &c : cases) {
      FlatExtentCreateRecord r = {c.path, c.createFile, nullptr, 100, c.mode, false, 1, 0};
      EXPECT_EQ(FlatExtent_CheckCreateRecord(&r), c.check) << c.path << " " << c.mode;
      DiskLibSpaceList list;
      bool ok = false;
      EXPECT_EQ(FlatExtent_ListCreateFiles(&r, &list, &ok), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(ok);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].sectors, c.space) << c.path << " " << c.mode;
   }
}

} // namespace
