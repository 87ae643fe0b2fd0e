/*
 * vhdExtent_test.cpp --
 *
 *    Tests of the VHD extent back end: the header checks at open, mapping
 *    through the BAT and the bitmaps, block allocation at the end of the
 *    file, new sectors in an allocated block, the parent name of a
 *    differencing image, the allocation map and the probe. Images come
 *    from a small builder below; testTools/vhdFormat.py exchanges images
 *    with a writer and reader of the format of its own.
 */
#include "disklib/vhdExtent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/testHelpers/imageBuilders.h"
#include "disklib/testHelpers/recordingLink.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

using namespace imageBuilders;

// Each test builds an image in memory, writes it under root_, opens it as an extent with no chain
// above it, and checks the result three ways: the runs handed to a fake link, the sectors moved by
// VhdExtent_DoIO, and the raw bytes of the file read back. An extent is closed before its file is
// read back or written anew under the same name. Two tests differ: one puts the extent under a
// real chain with a flat parent, and one exchanges files with a script.
class VhdExtentTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   // Uses EXPECT, since ASSERT returns without a value and cannot stand in a function that returns
   // one. A second call with the same name replaces the file, so the extent on it has to be closed
   // first.
   std::string Write(const VhdImage &image, const char *name = "disk.vhd")
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, image.Build()));
      return path;
   }

   // The path goes between quotes because VhdExtent_Open takes the name from there. The directory
   // is empty and the extent starts at disk sector 0; a test that needs another start calls
   // VhdExtent_Open itself.
   DiskLibError Open(const std::string &path, DiskExtent **e, uint32_t flags = 0)
   {
      std::string spec = "\"" + path + "\"";
      return VhdExtent_Open(flags, 0, spec.c_str(), "", 0, 0, 0, nullptr, e);
   }

   // Goes straight to VhdExtent_DoIO, so no parent is consulted: a sector the image does not store
   // reads as zeros even in a differencing image.
   DiskLibError Transfer(DiskExtent *e, bool isWrite, uint64_t start, std::vector<uint8_t> *buf)
   {
      return DiskLibTest_ExtentTransfer(VhdExtent_DoIO, e, isWrite, start, buf);
   }

   // Returns the runs in the order the link receives them. The piece, the completion and the link
   // live on this call's stack or are freed at its end, so the whole mapping has to finish inside
   // VhdExtent_MapRequest; done.calls of 1 checks that it did, and that it completed only once.
   std::vector<MapRun> Map(DiskExtent *e, uint64_t start, uint64_t count)
   {
      std::vector<MapRun> runs;
      FakeLink link = {{DISKOBJECT_LINK, sizeof(FakeLink), &fakeLinkOps, nullptr}, &runs};
      std::vector<uint8_t> buf(count * SECTOR);
      AioMgrRequest *piece = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(piece, false, start, count, SECTOR, buf.data());
      DiskLibTestDone done;
      DiskLibCompletion c;
      DiskLibCompletion_Init(&c, piece->byteCount, DiskLibTest_RecordDone, &done, false);
      VhdExtent_MapRequest(e, reinterpret_cast<DiskLink *>(&link), nullptr, piece, &c, nullptr, 0);
      AioMgr_FreeRequest(piece);
      EXPECT_EQ(done.calls, 1);
      return runs;
   }

   TempRoot root_;
};

TEST_F(VhdExtentTest, OpenRefusesWhatItCannotServe)
{
   // image changes the builder's fields before the bytes are made, and bytes patches the finished
   // file, for damage the fields do not express. The lambdas capture nothing, which lets them
   // convert to plain function pointers. The short case is one byte under the 1536 that the footer
   // copy (512) and the dynamic header (1024) take together.
   struct Case {
      const char *what;
      void (*image)(VhdImage *);
      void (*bytes)(std::string *);
      DiskLibError kind;
      const char *logged;
   } cases[] = {
      {"valid", [](VhdImage *) {}, [](std::string *) {}, DISKLIBERR_SUCCESS, nullptr},
      {"short", [](VhdImage *) {}, [](std::string *b) { b->resize(1535); }, DISKLIBERR_FAILED,
       nullptr},
      {"footer cookie", [](VhdImage *) {}, [](std::string *b) { (*b)[0] = 'x'; },
       DISKLIBERR_INVALID_VALUE, "no footer cookie"},
      {"fixed", [](VhdImage *i) { i->diskType = 2; }, [](std::string *) {},
       DISKLIBERR_INVALID_VALUE, "not a dynamic"},
      {"header cookie", [](VhdImage *) {}, [](std::string *b) { (*b)[512] = 'x'; },
       DISKLIBERR_INVALID_VALUE, "no dynamic header cookie"},
      {"1 MiB blocks", [](VhdImage *i) { i->blockSize = 0x100000; }, [](std::string *) {},
       DISKLIBERR_INVALID_VALUE, "block size 1048576"},
      {"BAT short of the capacity", [](VhdImage *i) { i->batEntries = 1; },
       [](std::string *) {}, DISKLIBERR_INVALID_VALUE, "fewer entries"},
      {"BAT past the end", [](VhdImage *) {},
       [](std::string *b) { Put64(b, 512 + 16, 1ull << 32); }, DISKLIBERR_INVALID_VALUE,
       "outside the file"},
      {"BAT across the end", [](VhdImage *i) { i->batEntries = 1u << 20; },
       [](std::string *) {}, DISKLIBERR_INVALID_VALUE, "outside the file"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      VhdImage image;
      c.image(&image);
      std::string bytes = image.Build();
      // 1048576 entries of 4 bytes need 4 MiB. With only 4096 bytes left after offset 1536, the
      // BAT starts inside the file and ends outside it, unlike the case before, where its start is
      // already past the end.
      if (image.batEntries == 1u << 20) {
         bytes.resize(1536 + 4096);
      }
      c.bytes(&bytes);
      std::string path = root_.path("case.vhd");
      ASSERT_TRUE(TestSupport_WriteFile(path, bytes));
      // Made anew for each case, so the count of 1 covers this open alone.
      LogCapture log;
      // Starts as null so that the close below is skipped when the open hands back no extent.
      DiskExtent *e = nullptr;
      EXPECT_EQ(Open(path, &e), c.kind);
      if (c.logged != nullptr) {
         EXPECT_EQ(log.Count(c.logged), 1u) << c.logged;
      }
      if (e != nullptr) {
         VhdExtent_Close(e);
      }
   }
}

TEST_F(VhdExtentTest, MapsThroughTheBatAndTheBitmaps)
{
   /* Block 0 holds sectors 2 and 3, block 2 sector 8196; blocks 1 and 3 are not allocated. */
   for (uint32_t type : {3u, 4u}) {
      SCOPED_TRACE(type);
      VhdImage image;
      image.capacity = 16384;
      image.diskType = type;
      image.sectors = {{2, 0x11}, {3, 0x12}, {8196, 0x13}};
      DiskExtent *e = nullptr;
      ASSERT_EQ(Open(Write(image), &e), DISKLIBERR_SUCCESS);
      // Type 3 is a dynamic image, whose missing sectors are zeros; type 4 is a differencing one,
      // whose missing sectors belong to the parent. Only sectors in an allocated block differ this
      // way: blocks 1 and 3 are reported as unallocated for both types.
      uint32_t notStored = type == 3 ? DISKLIB_PIECE_ZERO : DISKLIB_PIECE_UNALLOCATED;
      // Blocks are 4096 sectors, so the request touches blocks 0, 1 and 2, and the run lengths add
      // up to 8200. A run ends at a block's edge even when the state goes on: for type 4 the runs
      // at 4 and at 4096 have the same state and are still handed over separately.
      EXPECT_EQ(Map(e, 0, 8200), (std::vector<MapRun>{{0, 2, notStored},
                                                   {2, 2, DISKLIB_PIECE_ALLOCATED},
                                                   {4, 4092, notStored},
                                                   {4096, 4096, DISKLIB_PIECE_UNALLOCATED},
                                                   {8192, 4, notStored},
                                                   {8196, 1, DISKLIB_PIECE_ALLOCATED},
                                                   {8197, 3, notStored}}));
      EXPECT_EQ(Map(e, 12288 + 10, 5), (std::vector<MapRun>{{12298, 5, DISKLIB_PIECE_UNALLOCATED}}));
      // The 0xEE fill shows that sector 1, which is not stored, is really set to zeros and not
      // just left alone.
      std::vector<uint8_t> buf(3 * SECTOR, 0xEE);
      ASSERT_EQ(Transfer(e, false, 1, &buf), DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf[0], 0);
      EXPECT_EQ(buf[SECTOR], 0x11);
      EXPECT_EQ(buf[2 * SECTOR + 511], 0x12);
      // Sector 16383 is the last of 16384, so a two-sector read starts inside the capacity and
      // ends one sector past it.
      std::vector<uint8_t> past(2 * SECTOR);
      EXPECT_EQ(Transfer(e, false, 16383, &past), DISKLIBERR_OUT_OF_RANGE);
      VhdExtent_Close(e);
   }
}

TEST_F(VhdExtentTest, WriteIntoANewBlockAppendsItThenUpdatesTheBat)
{
   for (uint32_t blockSize : {0x200000u, 0x80000u}) {
      SCOPED_TRACE(blockSize);
      VhdImage image;
      image.blockSize = blockSize;
      std::string path = Write(image);
      std::string before = TestSupport_ReadFile(path);
      DiskExtent *e = nullptr;
      ASSERT_EQ(Open(path, &e), DISKLIBERR_SUCCESS);
      uint32_t spb = blockSize / SECTOR;
      std::vector<uint8_t> one(SECTOR, 0x5A);
      // Sector 5 of block 1, so BAT entry 1 changes and entry 0 has to stay unallocated.
      ASSERT_EQ(Transfer(e, true, spb + 5, &one), DISKLIBERR_SUCCESS);
      VhdExtent_Close(e);
      std::string after = TestSupport_ReadFile(path);
      // The growth is one bitmap sector plus the data. A 512 KiB block has 1024 sectors and needs
      // only 128 bytes of bits, yet its bitmap still fills a whole sector.
      ASSERT_EQ(after.size(), before.size() + 512 + blockSize);
      // The new block begins where the closing footer stood, 512 bytes before the old end. The BAT
      // holds that place in sectors, hence the division below.
      uint64_t block = before.size() - 512;
      EXPECT_EQ(Get32(after, 1536 + 4), block / SECTOR);
      EXPECT_EQ(Get32(after, 1536), 0xFFFFFFFFu);
      std::string bitmap(512, '\0');
      // The image's bitmap counts from the top bit of each byte: sector 5 is 0x80 >> 5 = 0x04.
      bitmap[0] = 0x04;
      EXPECT_TRUE(after.compare(block, 512, bitmap) == 0);
      EXPECT_EQ((uint8_t)after[block + 512 + 5 * SECTOR], 0x5A);
      // The neighbour was never written; the new block's other sectors go to the file as zeros.
      EXPECT_EQ((uint8_t)after[block + 512 + 4 * SECTOR], 0);
      EXPECT_TRUE(after.compare(after.size() - 512, 512, before, 0, 512) == 0)
         << "the footer closes the file again";
   }
}

TEST_F(VhdExtentTest, NewSectorsOfAnAllocatedBlockSetTheirBitsAfterTheData)
{
   VhdImage image;
   image.sectors = {{0, 0x21}};
   std::string path = Write(image);
   // Block 0 is the only one stored, so it follows the BAT directly: 1536 bytes of headers, then
   // one sector of BAT.
   size_t block = 1536 + 512;

   /* Read-only: the data write fails, and the bit must not stay set. */
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(path, &e, DISKLIB_OPEN_READ_ONLY), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> two(2 * SECTOR, 0x33);
   EXPECT_NE(Transfer(e, true, 7, &two), DISKLIBERR_SUCCESS);
   // Has to run on the extent whose write failed: a new open would load the bitmap from the file
   // and could not show a bit left set in memory.
   EXPECT_EQ(Map(e, 7, 2), (std::vector<MapRun>{{7, 2, DISKLIB_PIECE_ZERO}}));
   VhdExtent_Close(e);

   ASSERT_EQ(Open(path, &e), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Transfer(e, true, 7, &two), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Map(e, 6, 4), (std::vector<MapRun>{{6, 1, DISKLIB_PIECE_ZERO},
                                            {7, 2, DISKLIB_PIECE_ALLOCATED},
                                            {9, 1, DISKLIB_PIECE_ZERO}}));
   VhdExtent_Close(e);
   std::string after = TestSupport_ReadFile(path);
   // Sectors 7 and 8 lie on both sides of a byte edge. Byte 0 becomes 0x80 for sector 0, stored
   // from the start, plus 0x01 for sector 7; sector 8 is the top bit of byte 1.
   EXPECT_EQ((uint8_t)after[block], 0x81);
   EXPECT_EQ((uint8_t)after[block + 1], 0x80);
   EXPECT_EQ((uint8_t)after[block + 512 + 8 * SECTOR], 0x33);
   EXPECT_EQ(after.size(), image.Build().size()) << "no new block";
}

TEST_F(VhdExtentTest, ParentNameOfADifferencingImage)
{
   // A locator is a platform code, a name and, when the third value is true, an entry that cannot
   // be read. The relative name wins in either order, but an unreadable entry ends the search, so
   // the readable "rel.vhd" after it is not used and the stored name is returned.
   struct Case {
      const char *what;
      std::vector<VhdImage::Locator> locators;
      const char *want;   /* "" for none; a leading "/" is replaced by the image's directory */
   } cases[] = {
      {"stored name only", {}, "stored.vhd"},
      {"absolute", {{"W2ku", "C:\\abs\\p.vhd"}}, "C:\\abs\\p.vhd"},
      {"relative after absolute", {{"W2ku", "C:\\abs\\p.vhd"}, {"W2ru", "rel.vhd"}}, "/rel.vhd"},
      {"relative before absolute", {{"W2ru", "rel.vhd"}, {"W2ku", "C:\\abs\\p.vhd"}}, "/rel.vhd"},
      {"unreadable absolute stops the scan",
       {{"W2ku", "x", true}, {"W2ru", "rel.vhd"}}, "stored.vhd"},
      {"other platforms are skipped", {{"Mac ", "mac"}, {"W2ku", "C:\\a.vhd"}}, "C:\\a.vhd"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      VhdImage image;
      image.diskType = 4;
      image.parentName = "stored.vhd";
      image.locators = c.locators;
      DiskExtent *e = nullptr;
      ASSERT_EQ(Open(Write(image), &e), DISKLIBERR_SUCCESS);
      DiskExtentParams p;
      ASSERT_EQ(VhdExtent_GetParams(e, &p), DISKLIBERR_SUCCESS);
      EXPECT_EQ(p.hasParent, 1);
      std::string want = c.want;
      // Open passes an empty directory, so the directory joined to "rel.vhd" has to come from the
      // image's own path. No such parent file is created here; only the name is checked.
      if (want[0] == '/') {
         want = root_.path() + want;
      }
      // Stops the test on null, since building a std::string from a null pointer is undefined.
      ASSERT_NE(p.parentFileName, nullptr);
      EXPECT_EQ(std::string(p.parentFileName), want);
      DiskExtentParams_Clear(&p);
      VhdExtent_Close(e);
   }

   VhdImage root;
   root.capacity = 4194304;
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(Write(root), &e), DISKLIBERR_SUCCESS);
   DiskExtentParams p;
   ASSERT_EQ(VhdExtent_GetParams(e, &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.hasParent, 0);
   EXPECT_EQ(p.capacity, 4194304u);
   EXPECT_EQ(p.hwVersion, 7u);
   // 4194304 / (16 * 63) rounds down to 4161. That geometry covers 4194288 sectors, 16 fewer than
   // the capacity, so the capacity cannot be worked out from it.
   EXPECT_EQ(p.cylinders, 4161u);
   EXPECT_EQ(p.heads, 16u);
   EXPECT_EQ(p.sectorsPerTrack, 63u);
   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(VhdExtent_GetInfo(e, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->extentType, DISKEXTENT_VHD);
   // The grain reported is 128 sectors, not the block's 4096.
   EXPECT_EQ(info->grainSize, 128u);
   EXPECT_EQ(info->sectors, 4194304u);
   DiskExtentInfo_Free(info);
   VhdExtent_Close(e);
}

TEST_F(VhdExtentTest, AllocationMapAndProbe)
{
   VhdImage image;
   image.sectors = {{1, 1}, {4096 + 300, 2}};
   std::string path = Write(image);
   std::string spec = "\"" + path + "\"";
   DiskExtent *e = nullptr;
   // Calls VhdExtent_Open directly to set an extent start of 128, which shifts each sector's group
   // in the map.
   ASSERT_EQ(VhdExtent_Open(0, 0, spec.c_str(), "", 0, 128, 0, nullptr, &e), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> bits(16, 0);
   // Any value but 0 will do: it shows that the call sets the count.
   uint64_t count = 7;
   ASSERT_EQ(VhdExtent_GetAllocationMap(e, 128, bits.data(), &count), DISKLIBERR_SUCCESS);
   EXPECT_EQ(count, 0u);
   /* extent start 128: sector 1 is disk sector 129 (group 1), 4396 is 4524 (group 35) */
   std::vector<uint8_t> want(16, 0);
   // Group 1 is bit 1 of byte 0 (0x02), and group 35 is bit 3 of byte 4 (0x08). This map counts
   // from the low bit, the opposite of the bitmaps in the image.
   want[0] = 0x02;
   want[4] = 0x08;
   EXPECT_EQ(bits, want);
   VhdExtent_Close(e);

   struct Case {
      const char *what;
      size_t trim;        /* bytes cut from the end */
      bool fixed;
      bool want;
   } cases[] = {{"dynamic", 0, false, true},
                {"511-byte footer", 1, false, true},
                {"fixed", 0, true, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string bytes = image.Build();
      if (c.fixed) {
         // Changes the disk type in the footer copy at offset 0 only. The footer at the end still
         // says dynamic, so the refusal shows that the probe goes by the copy at the start, as
         // does its acceptance of a file whose last footer is a byte short.
         Put32(&bytes, 60, 2);
      }
      bytes.resize(bytes.size() - c.trim);
      ASSERT_TRUE(TestSupport_WriteFile(path, bytes));
      AioMgrFile *file = nullptr;
      ASSERT_TRUE(AioMgr_IsSuccess(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0,
                                               nullptr)));
      EXPECT_EQ(VhdExtent_Probe(file), c.want);
      AioMgr_Close(file);
   }
}

/* A differencing image as the child of a flat disk, through the link and chain above it. */
TEST_F(VhdExtentTest, DifferencingChildOverAFlatParent)
{
   // Both back ends are installed before the chain opens, since the two descriptors below name a
   // FLAT and a VHD extent.
   FlatExtent_Install();
   VhdExtent_Install();
   const uint64_t cap = 8192;
   std::string parentData(cap * SECTOR, '\0');
   for (uint64_t s = 0; s < cap; s++) {
      // Values run from 1 to 251, so parent data is never mistaken for zeros. As 251 does not
      // divide the block size, the same place in the two blocks differs: sector 0 holds 1 and
      // sector 4096 holds 81.
      memset(&parentData[s * SECTOR], (int)(s % 251 + 1), SECTOR);
   }
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("base-flat.pqdk"), parentData));
   // The child's parentContentId (0x10) equals the base's contentId, which ties the two together;
   // the base has 0xFFFFFFFF there and no hint, as it has no parent.
   auto descriptor = [](uint32_t cid, uint32_t parentCid, const char *type,
                        const std::string &extent, const char *hint) {
      std::string text = "# Disk descriptor\nversion=1\nencoding=\"UTF-8\"\n";
      char ids[64];
      snprintf(ids, sizeof ids, "contentId=%08x\nparentContentId=%08x\n", cid, parentCid);
      text += ids;
      text += std::string("createType=\"") + type + "\"\n";
      if (hint != nullptr) {
         text += std::string("parentFileNameHint=\"") + hint + "\"\n";
      }
      return text + "\n# Extents\n" + extent + "\n\n# Disk database entries\n#\n\n" +
             "ddb.adapterType = \"ide\"\n";
   };
   ASSERT_TRUE(TestSupport_WriteFile(
      root_.path("base.pqdk"),
      descriptor(0x10, 0xFFFFFFFF, "monolithicFlat", "RW 8192 FLAT \"base-flat.pqdk\" 0",
                 nullptr)));
   VhdImage image;
   image.diskType = 4;
   image.sectors = {{2, 0xA2}, {3, 0xA3}};
   Write(image, "child.vhd");
   ASSERT_TRUE(TestSupport_WriteFile(
      root_.path("child.pqdk"),
      descriptor(0x20, 0x10, "custom", "RW 8192 VHD \"child.vhd\"", "base.pqdk")));

   DiskChain *chain = nullptr;
   LogCapture openLog;
   ASSERT_EQ(DiskChain_Ops.Open(root_.path("child.pqdk").c_str(), DISKCHAIN_OPEN_FOLLOW_PARENTS,
                                0, nullptr, &chain),
             DISKLIBERR_SUCCESS) << openLog.Text();
   auto io = [&](bool isWrite, uint64_t start, std::vector<uint8_t> *buf) {
      return DiskLibTest_ChainTransfer(chain, isWrite, start, buf);
   };
   std::vector<uint8_t> buf(6 * SECTOR);
   ASSERT_EQ(io(false, 0, &buf), DISKLIBERR_SUCCESS);
   // Sectors 2 and 3 come from the child, the others from the parent, where sector s holds s + 1
   // this early in the disk.
   const uint8_t want[] = {1, 2, 0xA2, 0xA3, 5, 6};
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(buf[i * SECTOR + 7], want[i]) << i;
   }
   /* A write into block 1, which the child does not hold: a new block; the parent keeps its data. */
   std::vector<uint8_t> w(SECTOR, 0x5C);
   ASSERT_EQ(io(true, 5000, &w), DISKLIBERR_SUCCESS);
   // Sectors 4999 and 5001 now lie in a block the child has allocated, where their bytes are
   // zeros. Only the bit of sector 5000 is set, so both must still come from the parent: 4999 %
   // 251 + 1 = 231 and 5001 % 251 + 1 = 233.
   std::vector<uint8_t> r(3 * SECTOR);
   ASSERT_EQ(io(false, 4999, &r), DISKLIBERR_SUCCESS);
   EXPECT_EQ(r[0], 4999 % 251 + 1);
   EXPECT_EQ(r[SECTOR], 0x5C);
   EXPECT_EQ(r[2 * SECTOR], 5001 % 251 + 1);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(TestSupport_ReadFile(root_.path("base-flat.pqdk")) == parentData);
}

/*
 * The exchange with testTools/vhdFormat.py, which runs this test with
 * PQ_VHD_EXCHANGE naming a directory holding "foreign.vhd" (sector s of
 * the pieces below filled with (3 s + 7) & 0xFF): the test checks every
 * sector of it, then writes the same pieces into "written.vhd" (an empty
 * image of the same size) for the script's reader.
 */
TEST_F(VhdExtentTest, ExchangeWithTheFormatWriter)
{
   const char *dir = getenv("PQ_VHD_EXCHANGE");
   if (dir == nullptr) {
      GTEST_SKIP() << "run by vhdFormat.py";
   }
   // The piece at 4090 crosses sector 4096, a block edge for either supported block size, with 6
   // sectors before it and 14 after. The one at 12000 crosses 12288 in the same way, with 288 and
   // 12.
   const std::pair<uint64_t, uint64_t> pieces[] = {{0, 1}, {5, 3}, {4090, 20}, {12000, 300}};
   auto fill = [](uint64_t s) { return (uint8_t)((3 * s + 7) & 0xFF); };
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(std::string(dir) + "/foreign.vhd", &e, DISKLIB_OPEN_READ_ONLY),
             DISKLIBERR_SUCCESS);
   const uint64_t capacity = 16384;
   // One read covers the whole disk, gaps included; the 0xEE fill exposes any sector that the read
   // leaves untouched.
   std::vector<uint8_t> all(capacity * SECTOR, 0xEE);
   ASSERT_EQ(Transfer(e, false, 0, &all), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> want(capacity * SECTOR, 0);
   for (auto &p : pieces) {
      for (uint64_t s = p.first; s < p.first + p.second; s++) {
         memset(&want[s * SECTOR], fill(s), SECTOR);
      }
   }
   EXPECT_TRUE(all == want);
   VhdExtent_Close(e);

   ASSERT_EQ(Open(std::string(dir) + "/written.vhd", &e), DISKLIBERR_SUCCESS);
   for (auto &p : pieces) {
      // Cut from the expected contents of the first half, so both directions of the exchange use
      // the same data.
      std::vector<uint8_t> buf(want.begin() + p.first * SECTOR,
                               want.begin() + (p.first + p.second) * SECTOR);
      ASSERT_EQ(Transfer(e, true, p.first, &buf), DISKLIBERR_SUCCESS);
   }
   VhdExtent_Close(e);
}

}  // namespace
