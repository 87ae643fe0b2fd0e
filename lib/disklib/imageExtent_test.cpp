/*
 * imageExtent_test.cpp --
 *
 *    Tests of the foreign image extents: the detectors, block-table
 *    images (header and table checks, mapping, reads, the refused write),
 *    fixed images (the footer probe, the size check, transfers that stop
 *    at the footer), store-backed extents and reader images through a
 *    reader module of the test's own.
 */
#include "disklib/imageExtent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/testHelpers/imageBuilders.h"
#include "disklib/testHelpers/recordingLink.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

using namespace imageBuilders;

// Each test runs between its own DiskLib_Init and DiskLib_Exit and builds its images under root_.
// As a member, root_ outlives TearDown, so the files' directory is still in place while the
// library shuts down.
class ImageExtentTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   // Uses EXPECT, not ASSERT, because an ASSERT can only return from a void function; a failed
   // write is reported and the test goes on. Tests reuse one name for several images, so any file
   // open on it is closed before the next Put.
   std::string Put(const std::string &name, const std::string &bytes)
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, bytes));
      return path;
   }

   // The caller closes the file. A failed open is reported and the test continues with whatever
   // AioMgr_Open left in the pointer.
   AioMgrFile *OpenFile(const std::string &path)
   {
      AioMgrFile *file = nullptr;
      EXPECT_TRUE(AioMgr_IsSuccess(
         AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, nullptr)));
      return file;
   }

   // Only the DoIO entry of ops is used, and no length is passed: the size of buf sets how many
   // sectors move.
   DiskLibError Transfer(const DiskExtentOps *ops, DiskExtent *e, bool isWrite, uint64_t start,
                         std::vector<uint8_t> *buf)
   {
      return DiskLibTest_ExtentTransfer(ops->DoIO, e, isWrite, start, buf);
   }

   // Calls MapRequest directly and returns the runs that reach the fake link. The mapping's own
   // result is dropped, so tests judge it by the runs alone.
   std::vector<MapRun> Map(const DiskExtentOps *ops, DiskExtent *e, uint64_t start,
                           uint64_t count)
   {
      std::vector<MapRun> runs;
      // The object header comes first in FakeLink, which is what lets it be passed as a DiskLink
      // below. It records into runs through a pointer, so runs is declared before it.
      FakeLink link = {{DISKOBJECT_LINK, sizeof(FakeLink), &fakeLinkOps, nullptr}, &runs};
      std::vector<uint8_t> buf(count * SECTOR);
      AioMgrRequest *piece = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(piece, false, start, count, SECTOR, buf.data());
      DiskLibCompletion c;
      // The completion, the link and the buffer are all locals and the piece is freed right after
      // the call, so this helper suits only extents that finish mapping before MapRequest returns.
      DiskLibCompletion_Init(&c, piece->byteCount, nullptr, nullptr, false);
      ops->MapRequest(e, reinterpret_cast<DiskLink *>(&link), nullptr, piece, &c, nullptr, 0);
      AioMgr_FreeRequest(piece);
      return runs;
   }

   TempRoot root_;
};

TEST_F(ImageExtentTest, Detectors)
{
   // Every file is put to both detectors, so a match for one also shows that the other rejects it.
   // The table with three entries fails when its header says 2 x 2 = 4. The fixed cases cover a
   // full footer and one a byte short, which leaves the file 511 bytes past a whole sector.
   struct FileCase {
      const char *what;
      std::string bytes;
      bool blockTable;
      bool fixed;
   } files[] = {
      {"block table", BlockTableImage(64, {true, false, true}), true, false},
      {"cylinders x heads differ", BlockTableImage(64, {true, false, true}, 2, 2), false, false},
      {"no signature", std::string(4096, 'W'), false, false},
      {"fixed, 1 MB + 511", FixedImage(2048, 2, 0, true), false, true},
      {"fixed", FixedImage(16), false, true},
      {"dynamic footer", FixedImage(16, 3), false, false},
      {"tiny", std::string(511, '\0'), false, false},
   };
   for (const FileCase &c : files) {
      SCOPED_TRACE(c.what);
      std::string path = Put("probe.img", c.bytes);
      AioMgrFile *file = OpenFile(path);
      EXPECT_EQ(DiskLibIsBlockTableImage(file), c.blockTable);
      EXPECT_EQ(DiskLibIsFixedImage(file), c.fixed);
      AioMgr_Close(file);
   }
   {
      // The mismatch is logged with both numbers: 3 x 2 gives 6 against a table of one entry. The
      // capture lives only in this block, so the cases above cannot add to the count.
      LogCapture log;
      std::string path = Put("probe.img", BlockTableImage(64, {true}, 3, 2));
      AioMgrFile *file = OpenFile(path);
      EXPECT_FALSE(DiskLibIsBlockTableImage(file));
      EXPECT_EQ(log.Count("is 6, the table has 1 entries"), 1u);
      AioMgr_Close(file);
   }

   // One byte of content is enough, because these two checks go by names and existence and not by
   // what the file holds.
   Put("disk.hdd", "x");
   Put("bundle.hds", "x");
   EXPECT_TRUE(DiskLibHasBlockTableExtension(root_.path("disk.hdd").c_str()));
   EXPECT_FALSE(DiskLibHasBlockTableExtension(root_.path("missing.hdd").c_str()));
   EXPECT_FALSE(DiskLibHasBlockTableExtension(root_.path("bundle.hds").c_str()));
   // The order matters: the same path is refused before the descriptor file exists and accepted
   // once it does. The .hdd file stays refused afterwards, since the companion check also needs
   // its own extension.
   EXPECT_FALSE(DiskLibHasBlockTableCompanion(root_.path("bundle.hds").c_str()));
   Put(BLOCKTABLE_COMPANION_NAME, "<x/>");
   EXPECT_TRUE(DiskLibHasBlockTableCompanion(root_.path("bundle.hds").c_str()));
   EXPECT_FALSE(DiskLibHasBlockTableCompanion(root_.path("disk.hdd").c_str()));

   // A colon counts only after the "@": "a:b@c" has one too early, while "x:y@z:w" passes on its
   // second.
   struct StoreCase {
      const char *path;
      bool want;
   } stores[] = {{"user@host:disk", true}, {"a:b@c", false}, {"a@b", false},
                 {"x:y@z:w", true}, {"plain", false}};
   for (const StoreCase &c : stores) {
      EXPECT_EQ(DiskLibIsStorePath(c.path), c.want) << c.path;
   }
}

TEST_F(ImageExtentTest, BlockTableOpenChecksHeaderAndTable)
{
   // Ten entries of 64 sectors cover 640. A size of 640 divides evenly and reads 10 entries; 1001
   // leaves 41 over, so one more is read, 11 in all, and not the 16 that 1001 sectors would fill.
   // Cutting the last image to 64 bytes leaves the header with its table wholly outside the file.
   struct Case {
      const char *what;
      std::string bytes;
      uint64_t size;
      DiskLibError want;
      uint32_t entriesRead;
   } cases[] = {
      {"10 entries, size 1001", BlockTableImage(64, std::vector<bool>(10, false)), 1001,
       DISKLIBERR_SUCCESS, 11},
      {"10 entries, size 640", BlockTableImage(64, std::vector<bool>(10, false)), 640,
       DISKLIBERR_SUCCESS, 10},
      {"zero sectors per block", BlockTableImage(0, {false}), 64, DISKLIBERR_INVALID_VALUE, 0},
      {"no signature", std::string(4096, '\0'), 64, DISKLIBERR_INVALID_VALUE, 0},
      {"table past the end", BlockTableImage(64, {false}).substr(0, 64), 64,
       DISKLIBERR_INVALID_VALUE, 0},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      Put("bt.hdd", c.bytes);
      DiskExtent *e = nullptr;
      EXPECT_EQ(BlockTableExtent_Open(0, "bt.hdd", root_.path().c_str(), 0, 0, c.size, 0, &e),
                c.want);
      // A refused open leaves e null, so only a successful one is inspected and closed. The cast
      // works because DiskObject is the first member of BlockTableExtent.
      if (e != nullptr) {
         EXPECT_EQ(reinterpret_cast<BlockTableExtent *>(e)->entryCount, c.entriesRead);
         BlockTableExtent_Close(e);
      }
   }
   /* An entry pointing past the end of the file. */
   std::string bytes = BlockTableImage(64, {true, false});
   // Entries are 4 bytes each after the 64-byte header, so offset 64 + 4 is the entry of block 1.
   // It was 0, a block without data, and now names a sector far beyond this small file.
   uint32_t far = 1000000;
   memcpy(&bytes[64 + 4], &far, 4);
   Put("bt.hdd", bytes);
   DiskExtent *e = nullptr;
   LogCapture log;
   EXPECT_EQ(BlockTableExtent_Open(0, "bt.hdd", root_.path().c_str(), 0, 0, 128, 0, &e),
             DISKLIBERR_INVALID_VALUE);
   EXPECT_TRUE(log.Has("block 1 at sector 1000000 lies past the end"));
}

TEST_F(ImageExtentTest, BlockTableMapsReadsAndRefusesWrites)
{
   Put("bt.hdd", BlockTableImage(64, {true, false, true}));
   DiskExtent *e = nullptr;
   ASSERT_EQ(BlockTableExtent_Open(DISKLIB_OPEN_READ_ONLY, "bt.hdd", root_.path().c_str(), 0,
                                   0, 192, 0, &e),
             DISKLIBERR_SUCCESS);
   const DiskExtentOps *ops = &BlockTableExtent_Ops;
   // Sectors 60 to 139 cross two block borders and are split there: 4 sectors end block 0, all 64
   // of block 1 have no data, and 12 begin block 2, which adds up to the 80 asked for.
   EXPECT_EQ(Map(ops, e, 60, 80), (std::vector<MapRun>{{60, 4, DISKLIB_PIECE_ALLOCATED},
                                                       {64, 64, DISKLIB_PIECE_UNALLOCATED},
                                                       {128, 12, DISKLIB_PIECE_ALLOCATED}}));
   // The 0xEE fill proves that a block without data is actively zeroed, not just skipped. The
   // buffer starts at sector 60, so offset 4 is the first sector of block 1 and offset 68 the
   // first of block 2.
   std::vector<uint8_t> buf(80 * SECTOR, 0xEE);
   ASSERT_EQ(Transfer(ops, e, false, 60, &buf), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 1);
   EXPECT_EQ(buf[4 * SECTOR], 0);
   EXPECT_EQ(buf[68 * SECTOR], 3);
   std::vector<uint8_t> one(SECTOR, 7);
   EXPECT_EQ(Transfer(ops, e, true, 0, &one), DISKLIBERR_READ_ONLY);

   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(BlockTableExtent_GetInfo(e, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->sectors, 192u);
   // The byte count takes in only the two blocks with data, while the sector count above spans all
   // three.
   EXPECT_EQ(info->bytes, 2u * 64 * SECTOR);
   EXPECT_EQ(info->extentType, DISKEXTENT_BLOCK_TABLE);
   DiskExtentInfo_Free(info);
   DiskExtentParams p;
   ASSERT_EQ(BlockTableExtent_GetParams(e, &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.cylinders, 3u);
   EXPECT_EQ(p.heads, 1u);
   EXPECT_EQ(p.sectorsPerTrack, 63u);
   EXPECT_EQ(p.hasParent, 0);
   DiskExtentParams_Clear(&p);
   // With a grain of 16 each block of 64 takes 4 bits: block 0 sets bits 0 to 3, block 1 leaves 4
   // to 7 clear and block 2 sets 8 to 11, hence 0x0F twice. The count starts at 9 so that the 0
   // expected back must have been written by the call.
   std::vector<uint8_t> bits(2, 0);
   uint64_t count = 9;
   ASSERT_EQ(BlockTableExtent_GetAllocationMap(e, 16, bits.data(), &count), DISKLIBERR_SUCCESS);
   EXPECT_EQ(count, 0u);
   EXPECT_EQ(bits, (std::vector<uint8_t>{0x0F, 0x0F}));
   BlockTableExtent_Close(e);
}

TEST_F(ImageExtentTest, FixedImageOpensReadsAndWritesUpToItsFooter)
{
   // The last image holds 64 sectors of data but its footer claims 65, one more than the file less
   // its footer can hold.
   struct Case {
      const char *what;
      std::string bytes;
      DiskLibError want;
   } cases[] = {
      {"fixed", FixedImage(64), DISKLIBERR_SUCCESS},
      {"511-byte footer", FixedImage(64, 2, 0, true), DISKLIBERR_SUCCESS},
      {"dynamic", FixedImage(64, 3), DISKLIBERR_INVALID_VALUE},
      {"size past the file", FixedImage(64, 2, 65 * 512), DISKLIBERR_INVALID_VALUE},
   };
   for (Case &c : cases) {
      SCOPED_TRACE(c.what);
      Put("f.vhd", c.bytes);
      DiskExtent *e = nullptr;
      EXPECT_EQ(FixedImageExtent_Open(0, 0, "\"f.vhd\"", root_.path().c_str(), 0, 0, 0, nullptr,
                                      &e),
                c.want);
      if (e != nullptr) {
         FixedImageExtent_Close(e);
      }
   }
   // Writes a good image again, because the last case left the oversized one under this name.
   std::string path = Put("f.vhd", FixedImage(64));
   DiskExtent *e = nullptr;
   ASSERT_EQ(FixedImageExtent_Open(0, 0, "\"f.vhd\"", root_.path().c_str(), 0, 0, 0, nullptr,
                                   &e),
             DISKLIBERR_SUCCESS);
   const DiskExtentOps *ops = &FixedImageExtent_Ops;
   // Sector 9 begins with byte 9 and sector 10 with byte 10, so a transfer shifted by even one
   // sector would show.
   std::vector<uint8_t> two(2 * SECTOR, 0);
   ASSERT_EQ(Transfer(ops, e, false, 9, &two), DISKLIBERR_SUCCESS);
   EXPECT_EQ(two[0], 9);
   EXPECT_EQ(two[SECTOR], 10);
   // Sector 63 is the last of the data and sector 64 is where the footer lies. A write accepted
   // there would overwrite the footer and the file would no longer be recognised as a fixed image.
   std::vector<uint8_t> w(SECTOR, 0xAB);
   ASSERT_EQ(Transfer(ops, e, true, 63, &w), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Transfer(ops, e, true, 64, &w), DISKLIBERR_OUT_OF_RANGE);
   DiskExtentParams p;
   ASSERT_EQ(FixedImageExtent_GetParams(e, &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.capacity, 64u);
   EXPECT_EQ(p.adapterType, 2u);
   FixedImageExtent_Close(e);
   // Read back after the close, straight from the file: the new data must be in sector 63 and the
   // footer's signature still at sector 64.
   std::string after = TestSupport_ReadFile(path);
   EXPECT_EQ((uint8_t)after[63 * SECTOR], 0xAB);
   EXPECT_EQ(after.compare(64 * SECTOR, 8, "conectix"), 0);
}

TEST_F(ImageExtentTest, StoreBackedExtentsFailAtOpen)
{
   DiskExtent *e = nullptr;
   EXPECT_EQ(StoreExtent_Open(0, 0, "user@host:disk", "", 0, 0, 0, nullptr, &e),
             DiskLib_MakeError(DISKLIBERR_KEYSTORE, 18));
   // The nonzero size is refused as a plain failure before the store's status comes into play, and
   // neither call hands back an extent.
   EXPECT_EQ(StoreExtent_Open(0, 0, "user@host:disk", "", 0, 0, 8, nullptr, &e),
             DISKLIBERR_FAILED);
   EXPECT_EQ(e, nullptr);
}

/* A reader module of the test's own: the image is capacity 8, sector s reads as s + 1. */
std::vector<int> readerCalls;
// Copied inside the unlock call rather than kept as a pointer, since the open wipes the password
// before the test can look at it.
std::u16string readerPassword;
// The answer the verify entry gives. It is shared by all tests, so whoever sets it to false puts
// it back.
bool readerVerifies = true;

// The end sector is exclusive: sectors 6 and 7 arrive as 6 and 8. The buffer is filled before the
// range is judged, so it must hold the whole request even when the read is going to fail.
bool
TestReaderRead(void *, void *, uint64_t first, uint64_t end, void *buffer)
{
   for (uint64_t s = first; s < end; s++) {
      memset(static_cast<uint8_t *>(buffer) + (s - first) * SECTOR, (int)(s + 1), SECTOR);
   }
   return end <= 8;
}

void
TestReaderClose(void *, void *)
{
   // 100 lies outside the table's entry numbers, so the close function of the state cannot be
   // mistaken for an entry in the call list.
   readerCalls.push_back(100);
}

// The initialisers are positional, so their order must follow ReaderTable. Each function logs its
// own entry number in readerCalls, which lets a test compare the order of calls as a list.
const ReaderTable testReader = {
   [](void *) -> uint32_t {
      readerCalls.push_back(0);
      return 0;
   },
   nullptr,
   [](const char *path, const char *, ReaderImageState *state, uint32_t) {
      readerCalls.push_back(2);
      // Widening char by char is right for the ASCII paths used here. The limit leaves the last of
      // the 2048 units untouched.
      for (size_t i = 0; path[i] != '\0' && i < 2047; i++) {
         state->path[i] = (char16_t)path[i];
      }
      state->capacity = 8;
      // Read and close are handed over in the state, not in the table, so the library can reach
      // them only after this entry has run.
      state->read = TestReaderRead;
      state->close = TestReaderClose;
      return true;
   },
   [](void *, ReaderImageState *, const char16_t *password) -> void * {
      readerCalls.push_back(3);
      readerPassword = password != nullptr ? password : u"";
      // Any address serves as the handle, because this module's verify and describe ignore the one
      // they receive.
      return &readerCalls;
   },
   nullptr,
   [](void *, void *, void *) { readerCalls.push_back(5); },
   [](ReaderImageState *) { readerCalls.push_back(6); },
   [](void *, void *, ReaderImageState *, const char16_t *) {
      readerCalls.push_back(7);
      return readerVerifies;
   },
   nullptr,
};

TEST_F(ImageExtentTest, ReaderImages)
{
   DiskExtent *e = nullptr;
   // These run before any reader is installed, which separates the codes: .qqq has no reader at
   // all (1), while .bkpx has one that is not there (9). The first case would also lack its
   // reader, yet it answers 10, so write access is refused first.
   struct Case {
      const char *what;
      uint32_t flags;
      const char *spec;
      DiskLibError want;
   } refusals[] = {
      {"write access", 0, "\"disk.rim\"", DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 10)},
      {"no reader", DISKLIB_OPEN_READ_ONLY, "\"disk.qqq\"",
       DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 1)},
      {"no extension", DISKLIB_OPEN_READ_ONLY, "disk", DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 1)},
      {"reader not installed", DISKLIB_OPEN_READ_ONLY, "\"disk.bkpx\"",
       DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 9)},
   };
   for (const Case &c : refusals) {
      EXPECT_EQ(ReaderExtent_Open(c.flags, 0, c.spec, "", 0, 0, 0, nullptr, &e), c.want) << c.what;
      EXPECT_EQ(e, nullptr);
   }
   // Letter case in the extension does not matter, and the lookup works without an installed
   // reader.
   EXPECT_EQ(ReaderExtent_ReaderFor("a.SVx"), 2);

   ReaderExtent_SetReader(0, &testReader);
   readerCalls.clear();
   // Captures from before the first open with a password to the end of the test, so that the
   // checks below cover successful and failed opens alike.
   LogCapture log;
   // No such file is created: the test's reader accepts any path and makes up its data.
   ASSERT_EQ(ReaderExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, "\"/img/disk.rim\"\nsecret-pw", "", 0,
                               0, 0, nullptr, &e),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(readerCalls, (std::vector<int>{2, 0, 3, 7, 5}));
   EXPECT_EQ(readerPassword, u"secret-pw");
   std::vector<uint8_t> buf(2 * SECTOR);
   ASSERT_EQ(Transfer(&ReaderExtent_Ops, e, false, 6, &buf), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf[0], 7);
   EXPECT_EQ(buf[SECTOR], 8);
   // Two sectors from 7 end at 9, past the capacity of 8; the reader returns false and that
   // becomes code 12.
   EXPECT_EQ(Transfer(&ReaderExtent_Ops, e, false, 7, &buf),
             DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 12));
   DiskExtentInfo *info = nullptr;
   ASSERT_EQ(ReaderExtent_GetInfo(e, &info), DISKLIBERR_SUCCESS);
   // The name is reported without its quotes and without the password that followed it in the
   // spec.
   EXPECT_STREQ(info->fileName, "/img/disk.rim");
   EXPECT_EQ(info->bytes, 8u * SECTOR);
   DiskExtentInfo_Free(info);
   readerCalls.clear();
   ReaderExtent_Close(e);
   // The state's close function runs before the table's release, so the state is still whole when
   // close is called.
   EXPECT_EQ(readerCalls, (std::vector<int>{100, 6}));

   /* The secret as the descriptor joins it to a reader extent's name. */
   readerCalls.clear();
   ASSERT_EQ(ReaderExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, "\"disk.rim\"|joined-pw", "", 0, 0, 0,
                               nullptr, &e),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(readerPassword, u"joined-pw");
   ReaderExtent_Close(e);
   // The extension is taken from the quoted name, not from the joined secret, and this also puts a
   // password through an early refusal for the log checks.
   EXPECT_EQ(ReaderExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, "\"disk.qqq\"|other-pw", "", 0, 0, 0,
                               nullptr, &e),
             DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 1));

   // A reader is installed and accepts the image here, but the password is turned down: that
   // answers 12, the code of a failed read, and not 9.
   readerVerifies = false;
   EXPECT_EQ(ReaderExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, "\"disk.riz\"\npw2", "", 0, 0, 0,
                               nullptr, &e),
             DiskLib_MakeError(DISKLIBERR_READER_EXTENT, 12));
   readerVerifies = true;
   EXPECT_EQ(log.Count("secret-pw"), 0u) << "the password is never logged";
   EXPECT_EQ(log.Count("pw2"), 0u);
   // The shared tail catches fragments of the three hyphenated passwords; pw2 has no hyphen and
   // needs its own check.
   EXPECT_EQ(log.Count("-pw"), 0u);
   // The installed table is not part of the fixture, so it is removed here to keep it from
   // reaching later tests.
   ReaderExtent_SetReader(0, nullptr);
}

}  // namespace
