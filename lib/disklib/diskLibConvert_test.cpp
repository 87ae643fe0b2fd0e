/*
 * diskLibConvert_test.cpp --
 *
 *    Tests of the conversion of older disk kinds on real disk files: an
 *    older flat disk gets a current descriptor over the same extent files
 *    with the same data, and keeps its old descriptor when an extent lies
 *    on a host drive or the final rename fails; an older split sparse
 *    disk is migrated; kinds that cannot or need not be converted are
 *    refused or left byte for byte as they were.
 */
#include "disklib/diskLibConvert.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "disklib/testHelpers/diskOpFixture.h"
#include "file/file.h"
#include "testsupport/tempRoot.h"

namespace {

class DiskLibConvertTest : public DiskOpTest {
protected:
   void TearDown() override
   {
      DiskLibConvert_SetRenameFn(nullptr);
      DiskOpTest::TearDown();
   }

   /* A data file of sectors whose bytes say the file and the sector. */
   std::string DataFile(const std::string &name, uint64_t sectors, char tag)
   {
      std::string bytes;
      for (uint64_t s = 0; s < sectors; s++) {
         bytes += std::string(512, (char)(tag + s % 7));
      }
      EXPECT_TRUE(TestSupport_WriteFile(root_.path(name), bytes));
      return bytes;
   }

   /* Every file of the test's directory with its bytes. */
   std::map<std::string, std::string> Snapshot()
   {
      std::map<std::string, std::string> files;
      char **list = nullptr;
      int n = File_ListDir(root_.path().c_str(), &list);
      for (int i = 0; i < n; i++) {
         files[list[i]] = TestSupport_ReadFile(root_.path(list[i]));
         free(list[i]);
      }
      free(list);
      return files;
   }

   uint32_t KindOf(const std::string &path)
   {
      DiskLibHandle *h = Open(path, DISKLIB_FLAG_READ_ONLY);
      uint32_t kind = 0;
      if (h != nullptr) {
         DiskLibInfo *info = nullptr;
         EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
         kind = info->kind;
         DiskLib_FreeInfo(info);
         DiskLib_Close(h);
      }
      return kind;
   }

   std::string ReadBytes(const std::string &path, uint64_t sectors)
   {
      std::vector<uint8_t> got = ReadAll(path, sectors);
      return std::string(got.begin(), got.end());
   }

   /* An older flat disk (line-based description) over two files: its data. */
   std::string TwoExtentDisk(const std::string &desc)
   {
      std::string data = DataFile("a.dat", 100, 'a') + DataFile("b.dat", 60, 'k');
      EXPECT_TRUE(TestSupport_WriteFile(root_.path(desc),
                                        "DRIVETYPE scsi\nCYLINDERS 10\nHEADS 1\nSECTORS 16\n"
                                        "SIZE 160\nHWVERSION 4\n\nRDWR a.dat 0 100\n"
                                        "RDWR b.dat 100 60\n"));
      return data;
   }
};

int
FailingRename(const char *, const char *)
{
   errno = EACCES;
   return -1;
}

}  // namespace

TEST_F(DiskLibConvertTest, OlderFlatDisksGetADescriptorOverTheSameExtents)
{
   std::string path = root_.path("old.dsk");
   std::string data = TwoExtentDisk("old.dsk");
   ASSERT_EQ(KindOf(path), 5u);
   ASSERT_EQ(DiskLib_ConvertIfNeeded(path.c_str(), false, nullptr, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(KindOf(path), (uint32_t)DISKLIB_KIND_SPLIT_FLAT);
   EXPECT_EQ(ReadBytes(path, 160), data);
   /* The extent files are reused untouched; nothing else is left beside them. */
   std::map<std::string, std::string> files = Snapshot();
   ASSERT_EQ(files.size(), 3u);
   EXPECT_EQ(files["a.dat"], data.substr(0, 100 * 512));
   EXPECT_EQ(files["b.dat"], data.substr(100 * 512));
   const std::string &text = files["old.dsk"];
   EXPECT_NE(text.find("createType=\"splitFlat\""), std::string::npos) << text;
   EXPECT_NE(text.find("RW 100 FLAT \"a.dat\" 0"), std::string::npos) << text;
   EXPECT_NE(text.find("RW 60 FLAT \"b.dat\" 0"), std::string::npos) << text;
   /* The old metadata came along. */
   DiskLibHandle *h = Open(path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Metadata(h, "adapterType"), "buslogic");
   EXPECT_EQ(Metadata(h, "virtualHWVersion"), "4");
   DiskLib_Close(h);

   /* One extent gives the monolithic flat kind. */
   std::string one = DataFile("c.dat", 40, 'q');
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("one.dsk"),
                                     "DRIVETYPE ide\nCYLINDERS 1\nHEADS 4\nSECTORS 10\n"
                                     "SIZE 40\nRDWR c.dat 0 40\n"));
   ASSERT_EQ(DiskLib_ConvertIfNeeded(root_.path("one.dsk").c_str(), true, nullptr, nullptr,
                                     nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(KindOf(root_.path("one.dsk")), (uint32_t)DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(ReadBytes(root_.path("one.dsk"), 40), one);
}

TEST_F(DiskLibConvertTest, ARefusedOrFailedRewriteKeepsTheOldDescriptor)
{
   std::string path = root_.path("old.dsk");
   std::string data = TwoExtentDisk("old.dsk");
   std::map<std::string, std::string> before = Snapshot();

   /* The last rename fails: the old descriptor is back in place and opens. */
   DiskLibConvert_SetRenameFn(FailingRename);
   EXPECT_EQ(DiskLib_ErrorKind(
                DiskLib_ConvertIfNeeded(path.c_str(), false, nullptr, nullptr, nullptr)),
             DISKLIBERR_SYSTEM);
   EXPECT_EQ(Snapshot(), before);
   EXPECT_EQ(KindOf(path), 5u);
   EXPECT_EQ(ReadBytes(path, 160), data);
   DiskLibConvert_SetRenameFn(nullptr);

   /* A leftover new descriptor of a cut-off rewrite goes; the extents it names stay. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("old-convert.dsk"),
                                     "version=1\ncreateType=\"splitFlat\"\n"
                                     "RW 100 FLAT \"a.dat\" 0\nRW 60 FLAT \"b.dat\" 0\n"));
   ASSERT_EQ(DiskLib_ConvertIfNeeded(path.c_str(), false, nullptr, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(ReadBytes(path, 160), data);
   EXPECT_EQ(Snapshot().size(), 3u);

   /* An extent on a host drive: refused with kind 1, nothing touched. */
   std::string drive = root_.path("drive.dsk");
   std::string text = "DRIVETYPE ide\nCYLINDERS 1\nHEADS 4\nSECTORS 10\nSIZE 40\n"
                      "RDWR \"\\\\.\\PhysicalDrive1\" 0 40\n";
   ASSERT_TRUE(TestSupport_WriteFile(drive, text));
   before = Snapshot();
   DiskLibInfo info = {};
   info.kind = 5;
   info.capacity = 40;
   EXPECT_EQ(DiskLib_RewriteType5(drive.c_str(), nullptr, nullptr, &info), DISKLIBERR_FAILED);
   EXPECT_EQ(Snapshot(), before);
}

TEST_F(DiskLibConvertTest, KindsDecideWhatHappens)
{
   UseSmallExtents();
   DataFile("x.dat", 64, 'x');
   struct Case {
      const char *createType;
      DiskLibError expected;
   } cases[] = {
      {"legacyDevice", DISKLIBERR_FAILED},
      {"clusterLegacySparse", DISKLIBERR_NOT_SUPPORTED},
      {"monolithicPreallocated", DISKLIBERR_FAILED},
      {"monolithicFlat", DISKLIBERR_SUCCESS},
      {"splitFlat", DISKLIBERR_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.createType);
      std::string path = root_.path("k.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path, std::string("version=1\ncontentId=00000007\n"
                                                          "parentContentId=ffffffff\n"
                                                          "createType=\"") +
                                                  c.createType + "\"\nRW 64 FLAT \"x.dat\" 0\n"));
      std::map<std::string, std::string> before = Snapshot();
      DiskLibError err = DiskLib_ConvertIfNeeded(path.c_str(), false, nullptr, nullptr, nullptr);
      EXPECT_EQ(DiskLib_ErrorKind(err), c.expected) << DiskLib_ErrorText(err);
      EXPECT_EQ(Snapshot(), before);
   }

   /* A current sparse disk needs nothing: every file stays as it was. */
   std::vector<uint8_t> pattern(2048 * 512, 0x3C);
   DiskLibCreateParams p = Params("sparse.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::map<std::string, std::string> before = Snapshot();
   EXPECT_EQ(DiskLib_ConvertIfNeeded(p.path, false, nullptr, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(Snapshot(), before);

   EXPECT_EQ(DiskLib_ConvertIfNeeded(nullptr, false, nullptr, nullptr, nullptr),
             DISKLIBERR_FAILED);
}

TEST_F(DiskLibConvertTest, OlderSplitSparseDisksAreMigrated)
{
   UseSmallExtents();
   struct Case {
      bool firstVariant;
      uint32_t kind;
   } cases[] = {{true, DISKLIB_KIND_MONOLITHIC_SPARSE}, {false, DISKLIB_KIND_SPLIT_SPARSE}};
   int n = 0;
   for (const Case &c : cases) {
      std::string name = "legacy" + std::to_string(n++) + ".pqdk";
      SCOPED_TRACE(name);
      DiskLibCreateParams p = Params(name, DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 2016);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibHandle *h = Open(p.path, 0);
      ASSERT_NE(h, nullptr);
      std::vector<uint8_t> data(2016 * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(i / 512 * 13 + 1);
      }
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, 2016, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      ASSERT_EQ(DiskLib_ConvertIfNeeded(p.path, c.firstVariant, nullptr, nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(KindOf(p.path), c.kind);
      EXPECT_TRUE(ReadAll(p.path, 2016) == data);
   }
}

TEST(DiskLibConvertStopped, AStoppedLibraryIsRefused)
{
   EXPECT_EQ(DiskLib_ConvertIfNeeded("x.pqdk", false, nullptr, nullptr, nullptr),
             DISKLIBERR_NOINIT);
}
