/*
 * diskLibCluster_test.cpp --
 *
 *    Tests of the disk kinds that live on the cluster file system, on the
 *    platform's stand-in volume (a marked directory): flat and sparse
 *    kinds split into numbered extents, the device-backed kinds over a
 *    drive image (through a raw device mapping or the device itself);
 *    each written, read back, renamed, grown, cloned and deleted, and the
 *    device left as the disk wrote it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibClone.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "file/file.h"
#include "platform/platClusterFs.h"
#include "testsupport/tempRoot.h"

namespace {

constexpr uint64_t SECTOR = 512;

// Every test starts from a marked volume and tends to follow one cycle: build Params, create,
// Write a Pattern, close, then compare what ReadAll or the raw image gives back. Files() is
// expected to be empty after a delete even while the volume marker and the devices directory
// remain, so it must keep leaving both out.
class DiskLibClusterTest : public DiskOpTest {
protected:
   void SetUp() override
   {
      // A failed ASSERT here makes GoogleTest skip the test body, so no test runs on a volume
      // without its marker.
      DiskOpTest::SetUp();
      ASSERT_TRUE(PlatClusterFs_MarkVolume(root_.path().c_str()));
   }

   /* A pattern no two sectors share, different per seed. */
   static std::vector<uint8_t> Pattern(uint64_t sectors, uint8_t seed)
   {
      std::vector<uint8_t> data(sectors * SECTOR);
      for (size_t i = 0; i < data.size(); i++) {
         // Byte i is seed + 7 * (sector number) + i % 13, cut to 8 bits. With seed 3, sector 1
         // starts at i = 512 with 3 + 7 + 5 = 15, as 512 % 13 is 5. The two terms together repeat
         // only after 256 * 13 = 3328 sectors, so longer data would break the promise above.
         data[i] = (uint8_t)(seed + i / SECTOR * 7 + i % 13);
      }
      return data;
   }

   void Write(const std::string &path, const std::vector<uint8_t> &data)
   {
      DiskLibHandle *h = Open(path, 0);
      // This ASSERT returns from Write alone; the calling test runs on and its read-back
      // comparison then reports the mismatch.
      ASSERT_NE(h, nullptr);
      // The length must be a whole number of sectors, since the division drops any remainder.
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, data.size() / SECTOR, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   /* A drive image of sectors sectors, each byte seed. */
   std::string Drive(uint32_t n, uint64_t sectors, char seed)
   {
      // The result is ignored on purpose of reuse: from the second drive on, the directory already
      // exists.
      mkdir(root_.path("devices").c_str(), 0755);
      std::string image = root_.path("devices/PhysicalDrive" + std::to_string(n));
      EXPECT_TRUE(TestSupport_WriteFile(image, std::string(sectors * SECTOR, seed)));
      return image;
   }

   // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
   static std::string Base(const std::string &path) { return path.substr(path.rfind('/') + 1); }
};

TEST_F(DiskLibClusterTest, ClusterKindsAreMadeOnlyOnAVolume)
{
   ASSERT_EQ(unlink(root_.path(PLAT_CLUSTERFS_MARKER).c_str()), 0);
   for (uint32_t kind : {11u, 12u, 16u, 17u, 18u, 19u}) {
      DiskLibCreateParams p = Params("x.pqdk", kind);
      // A device is named for all six kinds so that the device-backed ones cannot be refused
      // merely for lacking one; the log check below pins the refusal to the volume.
      p.device = "/dev/null";
      LogCapture log;
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_FAILED) << kind;
      EXPECT_NE(log.Text().find("not on a cluster file system"), std::string::npos);
      EXPECT_EQ(Files(), std::vector<std::string>()) << kind;
   }
}

TEST_F(DiskLibClusterTest, FlatAndSparseKindsSplitReadBackRenameAndDelete)
{
   // The 2048 sectors cut at 768 make extents of 768, 768 and 512, hence three files; an
   // extentSize of 0 leaves a single extent.
   struct Case {
      uint32_t kind;
      uint64_t extentSize;
      const char *word;      /* the extents' type in the descriptor */
      size_t files;          /* extent files */
   } cases[] = {
      {11, 768, "CLUSTERFLAT", 3},
      {12, 768, "CLUSTERSPARSE", 3},
      {18, 0, "CLUSTERRAW", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      DiskLibCreateParams p = Params("k" + std::to_string(c.kind) + ".pqdk", c.kind);
      p.extentSize = c.extentSize;
      {
         LogCapture log;
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
      }
      std::string text = TestSupport_ReadFile(p.path);
      size_t lines = 0;
      // The leading space and the trailing quote match the type only as a whole word followed by a
      // file name. Searching again from at + 1 steps past the hit just counted.
      for (size_t at = text.find(std::string(" ") + c.word + " \""); at != std::string::npos;
           at = text.find(std::string(" ") + c.word + " \"", at + 1)) {
         lines++;
      }
      EXPECT_EQ(lines, c.files) << text;
      // The one extra file is the descriptor.
      EXPECT_EQ(Files().size(), c.files + 1);
      std::vector<uint8_t> data = Pattern(2048, (uint8_t)c.kind);
      Write(p.path, data);
      EXPECT_TRUE(ReadAll(p.path) == data);

      std::string moved = root_.path("moved.pqdk");
      {
         LogCapture log;
         ASSERT_EQ(DiskLib_Rename(p.path, moved.c_str(), nullptr), DISKLIBERR_SUCCESS)
            << log.Text();
      }
      std::vector<std::string> files = Files();
      EXPECT_EQ(files.size(), c.files + 1);
      for (const std::string &f : files) {
         EXPECT_EQ(f.compare(0, 5, "moved"), 0) << f;   /* every file followed the new name */
      }
      EXPECT_TRUE(ReadAll(moved) == data);
      // Only the descriptor's new name is passed, so the extents must be found through the renamed
      // descriptor.
      ASSERT_EQ(DiskLib_Unlink(moved.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Files(), std::vector<std::string>());
   }
   /* Its one data file carries no number: a kind-18 disk is one extent. */
   DiskLibCreateParams big = Params("big.pqdk", 18);
   // A split at 768 would need three extents, so the create must fail and leave no partial files.
   big.extentSize = 768;
   EXPECT_EQ(DiskLib_Create(&big, nullptr, nullptr), DISKLIBERR_FAILED);
   EXPECT_EQ(Files(), std::vector<std::string>());
}

TEST_F(DiskLibClusterTest, FlatAndSparseKindsGrowByNewExtents)
{
   for (uint32_t kind : {11u, 12u}) {
      SCOPED_TRACE(kind);
      // No extentSize is set, so the disk begins with one extent and the file count after growing
      // shows exactly one added.
      DiskLibCreateParams p = Params("g" + std::to_string(kind) + ".pqdk", kind);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> data = Pattern(2048, 3);
      Write(p.path, data);
      {
         LogCapture log;
         ASSERT_EQ(DiskLib_Grow(p.path, nullptr, 3072, false, nullptr, nullptr),
                   DISKLIBERR_SUCCESS) << log.Text();
      }
      EXPECT_EQ(Files().size(), 3u);   /* descriptor, first and new extent */
      DiskLibHandle *h = Open(p.path, DISKLIB_FLAG_READ_ONLY);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DiskLib_ChainOf(h)->capacity, 3072u);
      DiskLib_Close(h);
      std::vector<uint8_t> want = data;
      // The old 2048 sectors must be unchanged and the 1024 added ones must read as zeros.
      want.resize(3072 * SECTOR, 0);
      EXPECT_TRUE(ReadAll(p.path, 3072) == want);
      ASSERT_EQ(DiskLib_Unlink(p.path, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Files(), std::vector<std::string>());
   }
}

TEST_F(DiskLibClusterTest, ClonesIntoAndOutOfAClusterKindReadTheSame)
{
   DiskLibCreateParams src = Params("src.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_Create(&src, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data = Pattern(2048, 9);
   Write(src.path, data);
   DiskLibHandle *h = Open(src.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParams flat = Params("flat.pqdk", 11);
   // Extents of 1000, 1000 and 48 sectors make the copy and the later read cross uneven
   // boundaries.
   flat.extentSize = 1000;
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Clone(h, &flat, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   DiskLib_Close(h);
   EXPECT_TRUE(ReadAll(flat.path) == data);
   // The second clone reads from the split disk, and its result is held against the original
   // pattern, so an error in either copy shows.
   h = Open(flat.path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParams back = Params("back.pqdk", 12);
   ASSERT_EQ(DiskLib_Clone(h, &back, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);
   EXPECT_TRUE(ReadAll(back.path) == data);
}

TEST_F(DiskLibClusterTest, DeviceBackedKindsReachTheDeviceAndNeverDeleteIt)
{
   const uint64_t sectors = 4096;
   struct Case {
      uint32_t kind;
      const char *suffix;   /* the mapping file's; none for kind 19 */
      const char *mode;
   } cases[] = {
      {16, "device", "virtual"},
      {17, "rawdevice", "physical"},
      {19, nullptr, nullptr},
   };
   uint32_t n = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      std::string image = Drive(n, sectors, '\x5a');
      // Drive ran with the same n, so image and device path share a number; the increment then
      // gives the next kind a fresh drive. The string must outlive p, which keeps only its c_str
      // pointer.
      std::string device = "\\\\.\\PhysicalDrive" + std::to_string(n++);
      DiskLibCreateParams p = Params("dev" + std::to_string(c.kind) + ".pqdk", c.kind, 0);
      p.device = device.c_str();
      {
         LogCapture log;
         ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
      }
      std::string mapping = c.suffix != nullptr ? DiskLibDerivedName(p.path, -1, c.suffix) : "";
      // Kind 19 has no mapping file, so each check of one depends on suffix.
      if (c.suffix != nullptr) {
         // The whole text is compared, so any change to the mapping's layout, even an added line,
         // must be made here too.
         EXPECT_EQ(TestSupport_ReadFile(mapping), std::string("# raw device mapping\nmode = ") +
                                                     c.mode + "\ndevice = " + device + "\n");
         EXPECT_NE(TestSupport_ReadFile(p.path).find(" CLUSTERDEVICE \"" + Base(mapping) + "\""),
                   std::string::npos) << TestSupport_ReadFile(p.path);
      }
      DiskLibHandle *h = Open(p.path, 0);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DiskLib_ChainOf(h)->capacity, sectors);   /* the device's size */
      std::vector<uint8_t> data = Pattern(16, (uint8_t)c.kind);
      ASSERT_EQ(DiskLib_WriteSectors(h, 100, 16, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      std::string expect(sectors * SECTOR, '\x5a');
      // Sectors 100 to 115 are bytes 51200 to 59391 of the image. Comparing the full image proves
      // that the disk adds no offset and leaves the bytes around the write at 0x5a.
      memcpy(&expect[100 * SECTOR], data.data(), data.size());
      EXPECT_TRUE(TestSupport_ReadFile(image) == expect);

      /* A rename moves the mapping and the descriptor; the device stays where it is. */
      std::string moved = root_.path("moved.pqdk");
      ASSERT_EQ(DiskLib_Rename(p.path, moved.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_FALSE(File_PathExists(p.path));
      if (c.suffix != nullptr) {
         EXPECT_FALSE(File_PathExists(mapping.c_str()));
         EXPECT_TRUE(File_PathExists(DiskLibDerivedName(moved, -1, c.suffix).c_str()));
      }
      std::vector<uint8_t> got = ReadAll(moved, sectors);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 100 * SECTOR));
      /* Deleting the disk deletes its own files, never the device. */
      ASSERT_EQ(DiskLib_Unlink(moved.c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(Files(), std::vector<std::string>());
      EXPECT_TRUE(TestSupport_ReadFile(image) == expect);
   }
   /* A physical mapping of a device without a size covers 8192 sectors. */
   std::string empty = root_.path("devices/empty.img");
   ASSERT_TRUE(TestSupport_WriteFile(empty, ""));
   DiskLibCreateParams raw = Params("raw.pqdk", 17, 0);
   raw.device = empty.c_str();
   ASSERT_EQ(DiskLib_Create(&raw, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLibHandle *h = Open(raw.path, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_ChainOf(h)->capacity, 8192u);
   DiskLib_Close(h);
   /* No device named, or none there: nothing is written. */
   DiskLibCreateParams none = Params("none.pqdk", 16, 0);
   EXPECT_EQ(DiskLib_Create(&none, nullptr, nullptr), DISKLIBERR_FAILED);
   // The loop made drives 1 to 3 only, so number 9 has no image behind it.
   none.device = "\\\\.\\PhysicalDrive9";
   EXPECT_NE(DiskLib_Create(&none, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Files() cannot be expected empty here, because raw.pqdk and its mapping still exist and are
   // needed below.
   EXPECT_FALSE(File_PathExists(none.path));
   /* A damaged mapping fails the open. */
   std::string map = DiskLibDerivedName(raw.path, -1, "rawdevice");
   // The descriptor stays intact, so the failure can come only from reading the mapping.
   ASSERT_TRUE(TestSupport_WriteFile(map, "not a mapping\n"));
   DiskLibHandle *bad = nullptr;
   LogCapture log;
   EXPECT_EQ(DiskLib_Open(raw.path, 0, nullptr, &bad), DISKLIBERR_INVALID_VALUE);
   EXPECT_EQ(bad, nullptr);
}

}  // namespace
