/*
 * legacyDisk_test.cpp --
 *
 *    Tests of disks named by an image file of another format: the
 *    descriptor each kind is given, and a differencing VHD opened by path
 *    as a chain over its dynamic parent.
 */
#include "disklib/legacyDisk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/diskPlugin.h"
#include "disklib/flatExtent.h"
#include "disklib/diskLibInfo.h"
#include "disklib/sparseExtent.h"
#include "disklib/testHelpers/imageBuilders.h"
#include "disklib/vhdExtent.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

using namespace imageBuilders;

// Opens disks of foreign and legacy formats by path and checks what the library makes of them.
// Each test writes its own images under the fixture's root_, opens them through
// DiskDescriptor_Open or DiskChain_Ops, and compares descriptor fields, disk database keys or
// sector contents. Two tests also change a database value, write the descriptor back and read the
// files again as plain bytes. The library is global state set up and torn down around each test,
// so whatever a test opens is closed before its body ends.
std::string
Get(const DiskDescriptor *desc, const char *key)
{
   char *v = DiskDB_Get(desc->diskDb, key);
   // A missing key becomes the text "(none)", so a test can compare for absence as it does for a
   // value, and no std::string is built from a null pointer.
   std::string out = v != nullptr ? v : "(none)";
   free(v);
   return out;
}

class LegacyDiskTest : public ::testing::Test {
protected:
   // The library is initialised before the extent types are installed. A failed ASSERT here makes
   // gtest skip the test body, but TearDown still runs.
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      FlatExtent_Install();
      VhdExtent_Install();
      ImageExtent_Install();
   }
   void TearDown() override { DiskLib_Exit(); }

   // gtest builds a new fixture object for each test, so each test constructs its own root.
   TempRoot root_;
};

TEST_F(LegacyDiskTest, EachKindGetsTheDescriptorOfItsImage)
{
   VhdImage dynamic;
   dynamic.capacity = 4194304;
   VhdImage differencing;
   differencing.diskType = 4;
   differencing.parentName = "parent.vhd";
   // One row per image kind: the bytes to write, then the values expected in the descriptor. The
   // cylinder counts follow from the capacity: 4194304 sectors / (16 heads * 63 sectors) gives
   // 4161, and 2048 / (4 * 17) gives 30. The block table image has 3 blocks of 64 sectors, so 192
   // sectors, with the block marked false counted too. The raw kind records 0 sectors although its
   // file holds 4096 bytes.
   struct Case {
      const char *name;
      std::string bytes;
      uint32_t kind;
      uint32_t createType;
      uint32_t extentKind;
      uint32_t access;
      uint64_t sectors;
      const char *parent;     /* NULL: a root with geometry */
      const char *cylinders;
      const char *hw;
   } cases[] = {
      {"dynamic.vhd", dynamic.Build(), DISKDESC_VHD, 21, DISKEXTENT_VHD,
       DISKDESC_ACCESS_READ_WRITE, 4194304, nullptr, "4161", "7"},
      {"child.vhd", differencing.Build(), DISKDESC_VHD, 21, DISKEXTENT_VHD,
       DISKDESC_ACCESS_READ_WRITE, 8192, "parent.vhd", nullptr, "7"},
      {"fixed.vhd", FixedImage(2048), DISKDESC_FIXED_VHD, 20, DISKEXTENT_FIXED_IMAGE,
       DISKDESC_ACCESS_READ_WRITE, 2048, nullptr, "30", "7"},
      {"blocks.img", BlockTableImage(64, {true, false, true}), DISKDESC_BLOCK_TABLE, 23,
       DISKEXTENT_BLOCK_TABLE, DISKDESC_ACCESS_READ, 192, nullptr, "3", "7"},
      {"raw.hdd", std::string(4096, '\x01'), DISKDESC_BLOCK_TABLE_RAW, 23, DISKEXTENT_FLAT,
       DISKDESC_ACCESS_READ_WRITE, 0, nullptr, "(none)", "1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = root_.path(c.name);
      ASSERT_TRUE(TestSupport_WriteFile(path, c.bytes));
      DiskDescriptor *desc = nullptr;
      DiskExtent *first = nullptr;
      LogCapture log;
      ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &desc, DISKLIB_OPEN_READ_ONLY, nullptr,
                                    nullptr, &first, nullptr),
                DISKLIBERR_SUCCESS)
         << log.Text();
      EXPECT_EQ(desc->kind, c.kind);
      EXPECT_EQ(desc->createType, c.createType);
      EXPECT_EQ(desc->contentId, 0u);
      // Fatal on a mismatch, because extents[0] is indexed right below.
      ASSERT_EQ(desc->extentCount, 1u);
      EXPECT_EQ(desc->extents[0].kind, c.extentKind);
      // The access is the one the descriptor records for the extent, not the mode of this open:
      // the open is read-only, yet most rows expect read-write.
      EXPECT_EQ(desc->extents[0].access, c.access);
      EXPECT_EQ(desc->extents[0].sectors, c.sectors);
      EXPECT_NE(first, nullptr);
      EXPECT_EQ(Get(desc, DISKDB_KEY_ADAPTER), "buslogic");
      EXPECT_EQ(Get(desc, DISKDB_KEY_HW_VERSION), c.hw);
      // Rows with a parent leave cylinders null, so that field must not be compared in this
      // branch; a differencing disk is expected to have no geometry keys of its own, checked by
      // the cylinders.
      if (c.parent != nullptr) {
         ASSERT_NE(desc->parentFileName, nullptr);
         EXPECT_STREQ(desc->parentFileName, c.parent);
         // The parent's content id is 0, the same value checked above as the contentId of every
         // image in the table, so child and parent agree. A root has 0xFFFFFFFF here instead.
         EXPECT_EQ(desc->parentContentId, 0u);
         EXPECT_EQ(Get(desc, DISKDB_KEY_CYLINDERS), "(none)");
      } else {
         EXPECT_EQ(desc->parentContentId, 0xFFFFFFFFu);
         EXPECT_EQ(Get(desc, DISKDB_KEY_CYLINDERS), c.cylinders);
      }
      // The extents are handed out through first and closed separately, before the descriptor is
      // freed.
      DiskDescriptor_CloseExtents(first);
      DiskDescriptor_Free(desc);
   }
}

TEST_F(LegacyDiskTest, DifferencingVhdOpensByPathOverItsParent)
{
   VhdImage parent;
   parent.capacity = 8192;
   parent.sectors = {{0, 0x10}, {1, 0x11}, {4096, 0x12}};
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("parent.vhd"), parent.Build()));
   VhdImage child;
   child.capacity = 8192;
   child.diskType = 4;
   // No file of this name is written. The open can succeed only if the parent is found through the
   // locator below, which names parent.vhd.
   child.parentName = "unused.vhd";
   child.locators = {{"W2ru", "parent.vhd"}};
   // Sector 1 is held by both disks with different fill bytes (0x11 and 0x21), so the read shows
   // which of them wins. Sector 0 is only in the parent and sector 2 in neither.
   child.sectors = {{1, 0x21}};
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("child.vhd"), child.Build()));

   DiskChain *chain = nullptr;
   LogCapture log;
   ASSERT_EQ(DiskChain_Ops.Open(root_.path("child.vhd").c_str(), DISKCHAIN_OPEN_FOLLOW_PARENTS, 0,
                                nullptr, &chain),
             DISKLIBERR_SUCCESS)
      << log.Text();
   EXPECT_EQ(DiskChain_LinkCount(chain), 2u);
   // Filled with 0xEE so that the zero expected for sector 2 has to be written by the read and
   // cannot be left over from the buffer.
   std::vector<uint8_t> buf(3 * SECTOR, 0xEE);
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, false, 0, 3, SECTOR, buf.data());
   DiskLibTestDone done;
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, req->byteCount, DiskLibTest_RecordDone, &done, false);
   // The call reports PENDING even on success; the real result arrives through the completion
   // callback, which records it in done.
   EXPECT_EQ(DiskChain_Ops.QueueIO(chain, req, &c, 0), DISKLIBERR_PENDING);
   // The request is freed as soon as it is queued, while buf, c and done stay in scope for the
   // completion. The next check expects exactly one callback, without any wait.
   AioMgr_FreeRequest(req);
   ASSERT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 0x10) << "from the parent";
   EXPECT_EQ(buf[SECTOR], 0x21) << "from the child";
   EXPECT_EQ(buf[2 * SECTOR], 0) << "held by neither";
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

}  // namespace

namespace {

/* ---- Legacy sparse disks named by their first file ---- */

/* Closes a descriptor's opened extents, first to last. */
void
CloseExtents(DiskExtent *x)
{
   while (x != nullptr) {
      DiskObject *obj = reinterpret_cast<DiskObject *>(x);
      DiskExtentNode *node = static_cast<DiskExtentNode *>(obj->node);
      // The successor is taken before Close, because x and its node may be gone afterwards. The
      // links join nodes, not extents, so the next extent is reached through next->extent, and a
      // null next ends the loop.
      DiskExtent *next = node->next != nullptr ? node->next->extent : nullptr;
      static_cast<const DiskExtentOps *>(obj->ops)->Close(x);
      x = next;
   }
}

/* A legacy sparse base of 2048 sectors split into files of at most maxSectors. */
void
MakeLegacySplit(const std::string &path, uint32_t maxSectors)
{
   // Rounds up, so that a short last piece gets a file: 1024 gives 2 files, and 1536 gives (2048 +
   // 1535) / 1536 = 2.
   uint32_t files = (2048 + maxSectors - 1) / maxSectors;
   for (uint32_t i = 0; i < files; i++) {
      SparseLegacyParams lp = {};
      lp.isRoot = true;
      lp.adapterHint = "scsi";
      lp.hwVersion = 4;
      lp.toolsVersion = 9;
      lp.generation = 11;
      // 2 * 16 * 64 = 2048, so the geometry gives exactly the capacity of the whole disk.
      lp.cylinders = 2;
      lp.heads = 16;
      lp.sectorsPerTrack = 64;
      lp.extentIndex = i;
      lp.extentCount = files;
      // Each header carries the capacity of the whole disk, while p.capacity below is that of this
      // file alone.
      lp.capacity = 2048;
      lp.maxExtentSectors = maxSectors;
      // Index 0 gives the path itself and index 1 adds "-2" before the extension, as the names
      // old.pqdk and old-2.pqdk in the test below show. The name is allocated and freed at the end
      // of the pass.
      char *name = DiskLib_MakeNumberedFileName(path.c_str(), i);
      SparseCreateParams p = {};
      p.path = name;
      // The last file takes what is left. With maxSectors 1536, file 0 gets 1536 sectors and file
      // 1 gets 2048 - 1536 = 512. Since i is below files, the subtraction cannot wrap.
      p.capacity = std::min<uint64_t>(maxSectors, 2048 - (uint64_t)i * maxSectors);
      p.grainSize = 16;
      p.form = SPARSE_CREATE_LEGACY;
      p.legacy = &lp;
      EXPECT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS) << name;
      free(name);
   }
}

TEST_F(LegacyDiskTest, LegacySparseDiskOpensFromItsHeaders)
{
   std::string path = root_.path("old.pqdk");
   MakeLegacySplit(path, 1024);
   DiskDescriptor *d = nullptr;
   DiskExtent *x = nullptr;
   ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->kind, (uint32_t)DISKDESC_LEGACY_SPARSE);
   EXPECT_EQ(d->createType, (uint32_t)DISKLIB_KIND_LEGACY_SPLIT_SPARSE);
   // The content id of such a disk comes from the generation in its header, set to 11 by
   // MakeLegacySplit.
   EXPECT_EQ(d->contentId, 11u);
   EXPECT_EQ(d->parentContentId, 0xFFFFFFFFu);
   ASSERT_EQ(d->extentCount, 2u);
   // The stored file name keeps its quotes and carries no directory.
   EXPECT_STREQ(d->extents[0].fileName, "\"old.pqdk\"");
   EXPECT_STREQ(d->extents[1].fileName, "\"old-2.pqdk\"");
   EXPECT_EQ(d->extents[0].sectors, 1024u);
   EXPECT_EQ(d->extents[1].sectors, 1024u);
   EXPECT_EQ(Get(d, DISKDB_KEY_HW_VERSION), "4");
   EXPECT_EQ(Get(d, DISKDB_KEY_TOOLS_VERSION), "9");
   EXPECT_EQ(Get(d, DISKDB_KEY_ADAPTER), std::string(DiskLib_AdapterName(2)));
   EXPECT_EQ(Get(d, DISKDB_KEY_CYLINDERS), "2");
   EXPECT_EQ(Get(d, DISKDB_KEY_SECTORS), "64");
   ASSERT_NE(x, nullptr);
   EXPECT_EQ(d->firstExtent, x);

   /* Changed values go back into every file's header. */
   d->contentId = 12;
   DiskDB_Set(d->diskDb, DISKDB_KEY_HW_VERSION, "7");
   // contentId was assigned directly in the struct, so the test marks the descriptor dirty itself
   // before writing it.
   d->dirty = true;
   EXPECT_EQ(DiskDescriptor_Write(d), DISKLIBERR_SUCCESS);
   CloseExtents(x);
   DiskDescriptor_Free(d);
   // Both files are read as raw bytes after the close, which shows that the new values reached the
   // header of each file and not only that of the first.
   for (const char *name : {"old.pqdk", "old-2.pqdk"}) {
      std::string f = TestSupport_ReadFile(root_.path(name));
      // Fatal on a short file, as the copies below read header fields straight out of this string.
      ASSERT_GE(f.size(), 2048u);
      uint32_t generation = 0, hw = 0;
      memcpy(&generation, f.data() + offsetof(LegacySparseHeader, generation), 4);
      memcpy(&hw, f.data() + offsetof(LegacySparseHeader, hwVersion), 4);
      EXPECT_EQ(generation, 12u) << name;
      EXPECT_EQ(hw, 7u) << name;
   }
   // Opens the rewritten disk once more to show that its headers are still accepted. No extent
   // pointer is requested, so there is only the descriptor to free.
   ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &d, DISKDESC_OPEN_PROBE_ONLY, nullptr, nullptr,
                                 nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   DiskDescriptor_Free(d);

   /* Named by a later file, the disk is refused. */
   std::string second = root_.path("old-2.pqdk");
   EXPECT_EQ(DiskDescriptor_Open(second.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
             DISKLIBERR_INVALID_VALUE);
}

TEST_F(LegacyDiskTest, LegacySparseDiskReadsAndWritesThroughAChain)
{
   std::string path = root_.path("chain-old.pqdk");
   // Gives a file of 1536 sectors and one of 512, so the boundary lies at sector 1536.
   MakeLegacySplit(path, 1536);
   DiskChain *chain = nullptr;
   ASSERT_EQ(DiskChain_Ops.Open(path.c_str(), DISKCHAIN_OPEN_KEEP_CONTENT_ID, 0, nullptr, &chain),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(chain->capacity, 2048u);
   auto io = [&](bool isWrite, uint64_t start, std::vector<uint8_t> *buf) {
      return DiskLibTest_ChainTransfer(chain, isWrite, start, buf);
   };
   // Sectors 1530 to 1541: the first 6 end the first file and the other 6 begin the second, so one
   // transfer has to be split between them.
   std::vector<uint8_t> data = DiskLibTest_SectorPattern(1530, 12, 3);   /* across both files */
   ASSERT_EQ(io(true, 1530, &data), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> back(12 * 512);
   ASSERT_EQ(io(false, 1530, &back), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, data);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   EXPECT_GT(TestSupport_ReadFile(root_.path("chain-old-2.pqdk")).size(), 2048u)
      << "the second file took its part";
}

}  // namespace

namespace {

/* ---- Legacy line-based descriptions ---- */

TEST_F(LegacyDiskTest, PlainDescriptionNamesItsFilesInOrder)
{
   // The sizes match the description below: 100 + 60 sectors make the SIZE of 160, which is also
   // 10 * 1 * 16 from the geometry lines.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("part1.dat"), std::string(100 * 512, '\0')));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("part 2.dat"), std::string(60 * 512, '\0')));
   std::string path = root_.path("old.dsk");
   const std::string text = "# an old disk\n"
                            "DRIVETYPE scsi\n"
                            "CYLINDERS 10\n"
                            "HEADS 1\n"
                            "SECTORS 16\n"
                            "SIZE 160\n"
                            "HWVERSION 3\n"
                            "TOOLSVERSION 2\n"
                            "\n"
                            "RDWR part1.dat 0 100\n"
                            "RDONLY \"part 2.dat\" 100 60\n";
   ASSERT_TRUE(TestSupport_WriteFile(path, text));
   DiskDescriptor *d = nullptr;
   DiskExtent *x = nullptr;
   ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->kind, (uint32_t)DISKDESC_LEGACY_TEXT);
   EXPECT_EQ(d->createType, 5u);
   ASSERT_EQ(d->extentCount, 2u);
   EXPECT_EQ(d->extents[0].kind, (uint32_t)DISKDESC_EXTENT_FLAT);
   EXPECT_EQ(d->extents[0].access, (uint32_t)DISKDESC_ACCESS_READ_WRITE);
   EXPECT_EQ(d->extents[0].sectors, 100u);
   // The description gives a start on the disk and a sector count; the descriptor holds a quoted
   // name and an offset inside the file. The second file therefore also ends in 0, although it
   // starts at disk sector 100.
   EXPECT_STREQ(d->extents[0].fileName, "\"part1.dat\" 0");
   EXPECT_EQ(d->extents[1].access, (uint32_t)DISKDESC_ACCESS_READ);
   EXPECT_STREQ(d->extents[1].fileName, "\"part 2.dat\" 0");
   EXPECT_EQ(Get(d, DISKDB_KEY_ADAPTER), "buslogic");
   EXPECT_EQ(Get(d, DISKDB_KEY_CYLINDERS), "10");
   EXPECT_EQ(Get(d, DISKDB_KEY_HW_VERSION), "3");
   EXPECT_EQ(Get(d, DISKDB_KEY_TOOLS_VERSION), "2");

   /* New versions replace the version lines; every other line stays. */
   DiskDB_Set(d->diskDb, DISKDB_KEY_HW_VERSION, "4");
   d->dirty = true;
   EXPECT_EQ(DiskDescriptor_Write(d), DISKLIBERR_SUCCESS);
   CloseExtents(x);
   DiskDescriptor_Free(d);
   // Both version lines leave their old place and are added at the end, including TOOLSVERSION,
   // whose value did not change. The comment, the empty line and the quoted name come back byte
   // for byte.
   EXPECT_EQ(TestSupport_ReadFile(path),
             "# an old disk\nDRIVETYPE scsi\nCYLINDERS 10\nHEADS 1\nSECTORS 16\nSIZE 160\n\n"
             "RDWR part1.dat 0 100\nRDONLY \"part 2.dat\" 100 60\nHWVERSION 4\nTOOLSVERSION 2\n");
}

TEST_F(LegacyDiskTest, BadDescriptionsAreRefused)
{
   // The file exists and holds the 10 sectors that most rows name, so a missing file is not what
   // gets those rows refused.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("a.dat"), std::string(10 * 512, '\0')));
   const std::string head = "DRIVETYPE ide\nCYLINDERS 1\nHEADS 1\nSECTORS 10\nSIZE 20\n";
   struct Case {
      const char *name;
      std::string text;
   } cases[] = {
      {"a gap between files", head + "RDWR a.dat 0 10\nRDWR a.dat 12 10\n"},
      {"a file of no sectors", head + "RDWR a.dat 0 0\n"},
      {"no file", head},
      {"a size of 0", "DRIVETYPE ide\nSIZE 0\nRDWR a.dat 0 10\n"},
      {"an unknown access word", head + "WRITE a.dat 0 10\n"},
      {"an unclosed quote", head + "RDWR \"a.dat 0 10\n"},
      {"a device name of 65 characters", "DEVICE " + std::string(65, 'd') + "\nRDWR 0 9\n"},
      {"a range before the device", "RDONLY 0 9\nDEVICE PhysicalDrive2\n"},
   };
   for (const Case &c : cases) {
      std::string path = root_.path("bad.dsk");
      ASSERT_TRUE(TestSupport_WriteFile(path, c.text));
      DiskDescriptor *d = nullptr;
      DiskExtent *x = nullptr;
      // Not fatal, so the remaining rows still run; c.name tells which one failed.
      EXPECT_EQ(DiskDescriptor_Open(path.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
                DISKLIBERR_INVALID_VALUE)
         << c.name;
   }
}

TEST_F(LegacyDiskTest, DeviceDescriptionCoversTheDriveWithNoAccessGaps)
{
   ASSERT_EQ(mkdir(root_.path("devices").c_str(), 0755), 0);
   // The description names just PhysicalDrive2; this 1000-sector image plays that drive.
   std::string image = root_.path("devices/PhysicalDrive2");
   std::string bytes(1000 * 512, '\0');
   for (size_t s = 0; s < 1000; s++) {
      bytes[s * 512] = (char)(s & 0x7F);
   }
   ASSERT_TRUE(TestSupport_WriteFile(image, bytes));
   std::string path = root_.path("raw.dsk");
   // Device ranges give first and last sector, both included, so 100 199 means 100 sectors. File
   // lines give a start and a count instead.
   ASSERT_TRUE(TestSupport_WriteFile(path, "DEVICE PhysicalDrive2\n"
                                           "HWVERSION 3\n"
                                           "RDONLY 100 199\n"
                                           "NO_ACCESS_PARTITION 200 299\n"
                                           "RDWR 500 599\n"));
   DiskDescriptor *d = nullptr;
   DiskExtent *x = nullptr;
   ASSERT_EQ(DiskDescriptor_Open(path.c_str(), &d, 0, nullptr, nullptr, &x, nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->createType, 6u);
   // The extents must cover all 1000 sectors in order, with unnamed stretches filled by no-access
   // extents: 100 + 100 + 100 + 200 + 100 + 400. The NO_ACCESS_PARTITION range 200 to 299 is not
   // merged with the unnamed gap 300 to 499 after it. The number in the argument is the start on
   // the drive.
   struct Want {
      uint32_t access;
      uint64_t sectors;
      const char *argument;
   } want[] = {
      {DISKDESC_ACCESS_NONE, 100, "\"\\\\.\\PhysicalDrive2\" 0"},
      {DISKDESC_ACCESS_READ, 100, "\"\\\\.\\PhysicalDrive2\" 100"},
      {DISKDESC_ACCESS_NONE, 100, "\"\\\\.\\PhysicalDrive2\" 200"},
      {DISKDESC_ACCESS_NONE, 200, "\"\\\\.\\PhysicalDrive2\" 300"},
      {DISKDESC_ACCESS_READ_WRITE, 100, "\"\\\\.\\PhysicalDrive2\" 500"},
      {DISKDESC_ACCESS_NONE, 400, "\"\\\\.\\PhysicalDrive2\" 600"},
   };
   // Fatal on a mismatch, because the loop indexes want by the descriptor's count.
   ASSERT_EQ(d->extentCount, sizeof want / sizeof want[0]);
   for (uint32_t i = 0; i < d->extentCount; i++) {
      EXPECT_EQ(d->extents[i].access, want[i].access) << i;
      EXPECT_EQ(d->extents[i].sectors, want[i].sectors) << i;
      EXPECT_STREQ(d->extents[i].fileName, want[i].argument) << i;
   }
   EXPECT_EQ(Get(d, DISKDB_KEY_ADAPTER), std::string(DiskLib_AdapterName(2)));
   // The description has no geometry lines, yet a BIOS head count is still expected in the
   // database.
   EXPECT_NE(Get(d, DISKDB_KEY_BIOS_HEADS), "(none)");
   CloseExtents(x);
   DiskDescriptor_Free(d);
}

}  // namespace
