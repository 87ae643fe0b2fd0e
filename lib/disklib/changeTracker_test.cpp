/*
 * changeTracker_test.cpp --
 *
 *    Tests of the change-tracking file: the block-size rule, the header
 *    and table byte for byte, epochs and their labels across flushes, the
 *    clean check and the checks of the header's geometry, read-only opens,
 *    a resize whose later changes still reach the table, and tracking
 *    through an open disk.
 */
#include "disklib/changeTracker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibOpen.h"
#include "testsupport/tempRoot.h"

namespace {

// The bytes go through memcpy because a std::string gives no promise of alignment for a uint32_t.
// The value comes out in host byte order, so it matches the little-endian file on a little-endian
// host. Nothing here checks the length: offset + 4 must lie within bytes, which is why several
// tests assert the file's size before reading its table.
uint32_t
Word(const std::string &bytes, size_t offset)
{
   uint32_t v = 0;
   memcpy(&v, bytes.data() + offset, 4);
   return v;
}

// Reads the whole file, patches four bytes and writes it all back, so call it while no tracker has
// the file open. The ASSERT needs a void function and returns from this helper alone; a failed
// write marks the test failed, but the caller runs on.
void
PutWord(const std::string &path, size_t offset, uint32_t value)
{
   std::string bytes = TestSupport_ReadFile(path);
   memcpy(&bytes[offset], &value, 4);
   ASSERT_TRUE(TestSupport_WriteFile(path, bytes));
}

// googletest builds a new fixture for each test, so the tests share no files through root_.
// TearDown runs before the fixture is destroyed, so the directory object outlives DiskLib_Exit.
class ChangeTrackerTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }
   TempRoot root_;
};

}  // namespace

TEST_F(ChangeTrackerTest, BlockSizesFollowTheCapacity)
{
   // Block counts round up: 1000 sectors in blocks of 128 give 8. The second and third capacities
   // would both need 2097160 blocks of 128 sectors, yet the third moves to 256, so the rounded-up
   // count does not decide the size; the switch comes as the capacity gains one more whole 1024
   // sectors. The last row asks for 128 explicitly and would need 8388608 blocks: a requested size
   // that is too small is refused, not raised to one that fits.
   struct Case {
      uint64_t capacity, requested;
      uint32_t code;
      uint64_t blockSize;
      uint32_t blocks;
   } cases[] = {
      {2097152, 0, CTK_OK, 128, 16384},                  /* 1 GiB */
      {(1ull << 28) + 1023, 0, CTK_OK, 128, 2097160},
      {(1ull << 28) + 1024, 0, CTK_OK, 256, 1048580},
      {1000, 16, CTK_OK, 128, 8},                         /* raised to 128 */
      {1ull << 30, 128, CTK_TOO_MANY_BLOCKS, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      ChangeTracker *t = nullptr;
      EXPECT_EQ(ChangeTracker_Create(nullptr, nullptr, c.capacity, c.requested, &t), c.code);
      // The refused row must leave t null, otherwise the block below would read and close a
      // tracker that was not made.
      if (t != nullptr) {
         EXPECT_EQ(ChangeTracker_BlockSize(t), c.blockSize);
         EXPECT_EQ(ChangeTracker_BlockCount(t), c.blocks);
         EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
      }
   }
   // The suffix goes before the extension and the directory is kept. The name is malloc'd, hence
   // the free below.
   char *name = ChangeTracker_FileName("/vm/disk.pqdk");
   EXPECT_STREQ(name, "/vm/disk-ctk.pqdk");
   free(name);
}

TEST_F(ChangeTrackerTest, FileLayoutEpochsAndLabels)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   ChangeTracker *t = nullptr;
   ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), 1000, 0, &t), CTK_OK);
   // Copied into a std::string so that it can still be compared after this tracker is closed and
   // the file opened again.
   std::string id = ChangeTracker_Identifier(t);
   // Sixteen bytes as two hex digits each, with 15 separators, make 47 characters. Index 23 is the
   // separator after the eighth byte, since eight groups of three characters fill 0 to 23.
   ASSERT_EQ(id.size(), 47u);
   EXPECT_EQ(id.substr(0, 3), "52 ");
   EXPECT_EQ(id[23], '-');
   std::string bytes = TestSupport_ReadFile(path);
   // 1000 sectors need 8 blocks of 128, and the table holds one 4-byte entry per block, so the
   // file is 544 bytes from the moment it is created.
   ASSERT_EQ(bytes.size(), 512u + 4 * 8);
   EXPECT_EQ(Word(bytes, 0), CTK_MAGIC);
   EXPECT_EQ(Word(bytes, 4), 1u);
   EXPECT_EQ(Word(bytes, 12), 512u);
   EXPECT_EQ(Word(bytes, 16), 1000u);
   EXPECT_EQ(Word(bytes, 20), 0u);
   EXPECT_EQ(Word(bytes, 24), 1u);    /* nextEpoch after the first epoch */
   EXPECT_EQ(Word(bytes, 32), 0u);    /* open: not clean */
   EXPECT_EQ(Word(bytes, 36), 128u);
   EXPECT_EQ(Word(bytes, 40), 8u);
   // The identifier's first byte, the same 52 its text starts with. It ends before byte 60, from
   // where the rest of the header (452 bytes) and the 32-byte table must still be zero.
   EXPECT_EQ((uint8_t)bytes[44], 0x52);
   EXPECT_EQ(bytes.substr(60), std::string(452 + 32, '\0'));

   // 999 / 128 is 7, and the range ends with that sector, so no block past the table may be
   // touched. The next range covers sectors 100 to 159 and crosses the boundary at 128, so both of
   // its blocks count.
   ChangeTracker_MarkRange(t, 999, 1);   /* the last sector: the last block only */
   ChangeTracker_MarkRange(t, 100, 60);  /* blocks 0 and 1 */
   EXPECT_EQ(ChangeTracker_Sync(t, true), CTK_OK);
   bytes = TestSupport_ReadFile(path);
   // Entries carry the label of the epoch that was flushed, here 1, the next epoch read from the
   // header above. Block 2 stays 0, which means not written since the file was made.
   EXPECT_EQ(Word(bytes, 512 + 0), 1u);
   EXPECT_EQ(Word(bytes, 512 + 4), 1u);
   EXPECT_EQ(Word(bytes, 512 + 8), 0u);
   EXPECT_EQ(Word(bytes, 512 + 28), 1u);
   EXPECT_EQ(ChangeTracker_LastChangeEpoch(t), 1u);
   EXPECT_EQ(ChangeTracker_NextEpoch(t), 2u);

   /* Flushes without writes change nothing and begin no epoch. */
   EXPECT_EQ(ChangeTracker_Sync(t, true), CTK_OK);
   EXPECT_EQ(ChangeTracker_Sync(t, true), CTK_OK);
   EXPECT_EQ(ChangeTracker_LastChangeEpoch(t), 1u);
   // An empty epoch uses up no label. If it did, the write to sector 300 below would be stored as
   // 3 or more instead of 2.
   EXPECT_EQ(ChangeTracker_NextEpoch(t), 2u);
   /* ... and a write after them is still recorded. */
   ChangeTracker_MarkRange(t, 300, 1);
   // No Sync comes before this, so the entry for block 2 (300 / 128) shows that Close flushes the
   // pending epoch itself.
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   bytes = TestSupport_ReadFile(path);
   EXPECT_EQ(Word(bytes, 512 + 8), 2u);
   EXPECT_EQ(Word(bytes, 32) & 1, 1u);   /* closed cleanly */

   /* Reopened: the identifier and epochs come back; a new epoch begins. */
   ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_OK);
   EXPECT_EQ(ChangeTracker_Identifier(t), id);
   EXPECT_EQ(ChangeTracker_NextEpoch(t), 3u);
   // Opening for writing clears the clean bit on disk at once, so a file left behind without a
   // Close is recognised at the next open.
   EXPECT_EQ(Word(TestSupport_ReadFile(path), 32) & 1, 0u);
   ChangeTracker_MarkRange(t, 0, 1);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   // Block 0 held 1 from the first flush. The entry keeps just the latest epoch, so it is now 3.
   EXPECT_EQ(Word(TestSupport_ReadFile(path), 512), 3u);
}

TEST_F(ChangeTrackerTest, DamagedOrForeignHeadersAreRecreated)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   // Each row breaks one word of an otherwise valid, cleanly closed header, so one check at a time
   // has to catch it. A count of 9 needs a 36-byte table where the file has 32 bytes. A block size
   // of 256 would give 1000 sectors 4 blocks, not the 8 recorded. The last row disagrees with the
   // capacity passed to Open.
   struct Case {
      const char *what;
      size_t offset;
      uint32_t value;
   } cases[] = {
      {"flags 0 (not closed cleanly)", 32, 0},
      {"flags with the untrusted bit", 32, 3},
      {"block size 0", 36, 0},
      {"block count past the file", 40, 9},
      {"block count for another size", 36, 256},
      {"another capacity", 16, 2000},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ChangeTracker *t = nullptr;
      ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), 1000, 0, &t), CTK_OK);
      std::string id = ChangeTracker_Identifier(t);
      ASSERT_EQ(ChangeTracker_Close(t), CTK_OK);
      // Patched after Close, which would otherwise write its own header over the change. The
      // read-only open has to be tried first, as the read-write one replaces the damaged file.
      PutWord(path, c.offset, c.value);
      std::string damaged = TestSupport_ReadFile(path);

      /* Read only: kept as it is, marked for a reset, never rewritten. */
      ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), true, 1000, &t), CTK_OK);
      EXPECT_TRUE(ChangeTracker_NeedsReset(t));
      // Closing a read-only tracker must not even set the clean bit; the comparison below covers
      // the whole file.
      EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
      EXPECT_EQ(TestSupport_ReadFile(path), damaged);

      /* Read-write: a fresh file. */
      ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_OK);
      // A new identifier is the sign that the history was begun anew: epochs noted against the old
      // one do not apply to this file.
      EXPECT_NE(ChangeTracker_Identifier(t), id);
      EXPECT_EQ(ChangeTracker_BlockCount(t), 8u);
      EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
      EXPECT_EQ(TestSupport_ReadFile(path).size(), 512u + 32);
      unlink(path.c_str());
   }
   // A file too short to hold a header is an I/O error even when opened for writing; it is not
   // recreated as a bad header is. No tracker comes back, so there is nothing to close.
   ASSERT_TRUE(TestSupport_WriteFile(path, std::string(4, '\0')));   /* shorter than a header */
   ChangeTracker *t = nullptr;
   EXPECT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_IO);
}

TEST_F(ChangeTrackerTest, ChangesAfterAResizeReachTheTable)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   // This is 2^28 sectors, or 2097152 blocks of 128. Doubling the capacity doubles the block size
   // too, so the block count and the file size stay the same while the meaning of each entry
   // changes.
   uint64_t cap = 128ull * 8 * 262144;   /* the largest capacity of 128-sector blocks */
   ChangeTracker *t = nullptr;
   ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), cap, 0, &t), CTK_OK);
   ASSERT_EQ(ChangeTracker_BlockSize(t), 128u);
   // Left unflushed on purpose: the entry checked after the resize can be there only if Resize
   // carries pending changes into the table. Old blocks 4 and 5 fold into new block 2, as sector
   // 640 / 256 is 2.
   ChangeTracker_MarkRange(t, 128 * 5, 1);   /* block 5 */
   ASSERT_EQ(ChangeTracker_Resize(t, cap * 2), CTK_OK);
   EXPECT_EQ(ChangeTracker_BlockSize(t), 256u);
   EXPECT_EQ(ChangeTracker_BlockCount(t), 2097152u);
   std::string bytes = TestSupport_ReadFile(path);
   EXPECT_EQ(bytes.size(), 512u + 4 * 2097152);
   EXPECT_NE(Word(bytes, 512 + 4 * 2), 0u);   /* old block 5 is new block 2 */
   // The last sector, 2^29 - 1, falls in block 2097151, the final entry. A bit set still sized or
   // scaled for the old geometry would lose this change or put it elsewhere.
   ChangeTracker_MarkRange(t, cap * 2 - 1, 1);   /* in the grown part */
   ChangeTracker_MarkRange(t, 0, 1);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   bytes = TestSupport_ReadFile(path);
   EXPECT_NE(Word(bytes, 512), 0u);
   EXPECT_NE(Word(bytes, 512 + 4 * (2097152 - 1)), 0u);
   // New block 1 covers old blocks 2 and 3, which were not written, so a resize that marks too
   // much shows up here.
   EXPECT_EQ(Word(bytes, 512 + 4), 0u);
}

TEST_F(ChangeTrackerTest, AnOpenDiskMarksItsWrites)
{
   std::string data = root_.path("disk-flat.pqdk");
   // 1024 sectors of 512 bytes, matching the extent in the descriptor below and giving exactly 8
   // blocks of 128.
   ASSERT_TRUE(TestSupport_WriteFile(data, std::string(1024 * 512, '\0')));
   std::string path = root_.path("disk.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(path, "version=1\ncontentId=00000001\n"
                                           "parentContentId=ffffffff\ncreateType=\"monolithicFlat\"\n"
                                           "RW 1024 FLAT \"disk-flat.pqdk\" 0\n"));
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_EnableTracking(h, 0, true), DISKLIBERR_SUCCESS);
   // A disk that is already tracked refuses a second tracker. The library's result wraps the
   // tracker's code, so the kind is taken out before comparing.
   EXPECT_EQ(DiskLib_ErrorKind(DiskLib_EnableTracking(h, 0, true)), DISKLIBERR_TRACKER);
   std::vector<uint8_t> buf(512, 1);
   EXPECT_EQ(DiskLib_WriteSectors(h, 300, 1, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Sector 1024 is one past the end. The refused write must leave no mark; together with the
   // write to sector 300, only block 2 may be non-zero in the table read below.
   EXPECT_EQ(DiskLib_WriteSectors(h, 1024, 1, buf.data(), nullptr, nullptr),
             DISKLIBERR_OUT_OF_RANGE);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // The descriptor stores the bare file name, not the full path of the temporary directory.
   EXPECT_NE(TestSupport_ReadFile(path).find("changeTrackPath=\"disk-ctk.pqdk\""),
             std::string::npos);
   std::string ctk = root_.path("disk-ctk.pqdk");
   std::string bytes = TestSupport_ReadFile(ctk);
   ASSERT_EQ(bytes.size(), 512u + 4 * 8);
   EXPECT_EQ(Word(bytes, 512 + 4 * 2), 1u);
   for (int b : {0, 1, 3, 4, 5, 6, 7}) {
      EXPECT_EQ(Word(bytes, 512 + 4 * b), 0u) << b;
   }

   /* Reopened, the disk opens its tracker; read only, writes are refused and not marked. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), DISKLIBERR_SUCCESS);
   // Tracking was not enabled on this handle: the tracker comes from the name stored in the
   // descriptor.
   ASSERT_NE(DiskLib_TrackerOf(h), nullptr);
   EXPECT_EQ(DiskLib_WriteSectors(h, 600, 1, buf.data(), nullptr, nullptr), DISKLIBERR_READ_ONLY);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   // Equal in every byte, the flags word included, so a read-only disk neither clears nor rewrites
   // the clean mark of its tracking file.
   EXPECT_EQ(TestSupport_ReadFile(ctk), bytes);

   /* Stopping with delete removes the file and the descriptor's name. */
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLibStopTracking(h, 2), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(access(ctk.c_str(), F_OK), -1);
   EXPECT_EQ(TestSupport_ReadFile(path).find("changeTrackPath"), std::string::npos);
}

/*
 * A tracker renamed while its file is open: the file itself moves (the
 * same inode, nothing left under the old name), the tracker writes and
 * closes it under the new name, and that file opens again cleanly with
 * the changes of before and after the rename.
 */
TEST_F(ChangeTrackerTest, ARenameWhileOpenMovesTheFileAndKeepsItsChanges)
{
   std::string disk = root_.path("disk.pqdk"), moved = root_.path("moved.pqdk");
   std::string path = root_.path("disk-ctk.pqdk"), newPath = root_.path("moved-ctk.pqdk");
   ChangeTracker *t = nullptr;
   ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), 1000, 0, &t), CTK_OK);
   std::string id = ChangeTracker_Identifier(t);
   ChangeTracker_MarkRange(t, 300, 1);
   ASSERT_EQ(ChangeTracker_Sync(t, true), CTK_OK);
   ChangeTracker_MarkRange(t, 500, 1);   /* not flushed before the rename */
   struct stat before, after;
   ASSERT_EQ(stat(path.c_str(), &before), 0);

   /* A taken name is refused and the file stays where it is. */
   ASSERT_TRUE(TestSupport_WriteFile(newPath, "taken"));
   // After a refusal the tracker must still be usable under its old name, since the same tracker
   // is renamed again below.
   EXPECT_EQ(ChangeTracker_Rename(t, moved.c_str(), false), CTK_EXISTS);
   EXPECT_EQ(std::string(ChangeTracker_Path(t)), path);
   ASSERT_EQ(unlink(newPath.c_str()), 0);

   ASSERT_EQ(ChangeTracker_Rename(t, moved.c_str(), false), CTK_OK);
   EXPECT_EQ(std::string(ChangeTracker_Path(t)), newPath);
   EXPECT_EQ(access(path.c_str(), F_OK), -1);
   ASSERT_EQ(stat(newPath.c_str(), &after), 0);
   // The same inode means a real rename. A copy followed by a delete would give the right contents
   // but a different file.
   EXPECT_EQ(before.st_ino, after.st_ino);
   ChangeTracker_MarkRange(t, 999, 1);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   // Checked a second time because a tracker that kept the old name could create the file again
   // while closing.
   EXPECT_EQ(access(path.c_str(), F_OK), -1);

   std::string bytes = TestSupport_ReadFile(newPath);
   ASSERT_EQ(bytes.size(), 512u + 4 * 8);
   EXPECT_EQ(Word(bytes, 32) & 1, 1u) << "not closed cleanly";
   // The entries are only compared with 0: whether the changes to sectors 500 and 999 share an
   // epoch depends on whether the rename flushes, which this test leaves open.
   for (int block : {2, 3, 7}) {   /* sectors 300, 500 and 999 in blocks of 128 */
      EXPECT_NE(Word(bytes, 512 + 4 * block), 0u) << block;
   }
   EXPECT_EQ(Word(bytes, 512), 0u);
   ASSERT_EQ(ChangeTracker_Open(newPath.c_str(), moved.c_str(), false, 1000, &t), CTK_OK);
   EXPECT_EQ(ChangeTracker_Identifier(t), id) << "the change history was begun anew";
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
}

TEST_F(ChangeTrackerTest, CloneCopiesTheFileWithItsPendingChanges)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   std::string child = root_.path("child.pqdk");
   std::string childCtk = root_.path("child-ctk.pqdk");
   ChangeTracker *t = nullptr;
   ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), 1000, 0, &t), CTK_OK);
   ChangeTracker_MarkRange(t, 300, 1);   /* not flushed yet */
   ChangeTracker *clone = nullptr;
   ASSERT_EQ(ChangeTracker_CloneTo(t, child.c_str(), &clone), CTK_OK);
   ASSERT_NE(clone, nullptr);
   EXPECT_EQ(std::string(ChangeTracker_Path(clone)), childCtk);
   // Both sides are char pointers here, so the text has to be compared; EXPECT_EQ would compare
   // the addresses of two separate trackers.
   EXPECT_STREQ(ChangeTracker_Identifier(clone), ChangeTracker_Identifier(t));
   EXPECT_EQ(ChangeTracker_BlockSize(clone), 128u);
   EXPECT_EQ(ChangeTracker_NextEpoch(clone), ChangeTracker_NextEpoch(t));
   // Block 2 is already labelled in the copy although the caller did not flush: CloneTo flushes
   // the source first, otherwise the change would be missing from the clone.
   EXPECT_EQ(Word(TestSupport_ReadFile(childCtk), 512 + 8), 1u);

   /* The two go their own ways from here. */
   ChangeTracker_MarkRange(clone, 0, 1);
   ChangeTracker_MarkRange(t, 999, 1);
   EXPECT_EQ(ChangeTracker_Close(clone), CTK_OK);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   std::string c = TestSupport_ReadFile(childCtk), p = TestSupport_ReadFile(path);
   EXPECT_NE(Word(c, 512), 0u);
   EXPECT_EQ(Word(c, 512 + 28), 0u);
   EXPECT_EQ(Word(p, 512), 0u);
   EXPECT_NE(Word(p, 512 + 28), 0u);
   EXPECT_EQ(Word(c, 32) & 1, 1u);

   /* An existing target is refused and left alone; a failed copy leaves nothing. */
   ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_OK);
   EXPECT_EQ(ChangeTracker_CloneTo(t, child.c_str(), &clone), CTK_EXISTS);
   // clone still held the pointer closed above, so this shows that a failure overwrites it with
   // NULL rather than leaving a stale pointer.
   EXPECT_EQ(clone, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(childCtk), c);
   std::string nowhere = root_.path("missing/child.pqdk");
   EXPECT_EQ(ChangeTracker_CloneTo(t, nowhere.c_str(), &clone), CTK_FILE);
   EXPECT_EQ(clone, nullptr);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);

   /* A tracker kept in memory gives the clone a fresh file of its block size. */
   ASSERT_EQ(ChangeTracker_Create(nullptr, nullptr, 1ull << 22, 512, &t), CTK_OK);
   std::string other = root_.path("other.pqdk");
   ASSERT_EQ(ChangeTracker_CloneTo(t, other.c_str(), &clone), CTK_OK);
   // At this capacity the default would be 128, so 512 shows that the size was taken over from the
   // tracker in memory. 2^22 / 512 gives the 8192 entries counted in the file size below.
   EXPECT_EQ(ChangeTracker_BlockSize(clone), 512u);
   EXPECT_STRNE(ChangeTracker_Identifier(clone), ChangeTracker_Identifier(t));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("other-ctk.pqdk")).size(), 512u + 4 * 8192);
   EXPECT_EQ(ChangeTracker_Close(clone), CTK_OK);
   EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
}

TEST_F(ChangeTrackerTest, TrackerForANewDiskByCreateAndReuse)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   std::string next = root_.path("next.pqdk");
   std::string nextCtk = root_.path("next-ctk.pqdk");
   // The rows cover both sides of having a file. With one, reuse comes before create and a missing
   // target is made afresh; without one, create has no effect and reuse removes the target.
   struct Case {
      bool withFile, create, reuse, targetExists;
      bool tracker;       /* one handed back */
      bool targetAfter;   /* the target file exists afterwards */
   } cases[] = {
      {true, false, false, false, false, false},
      {true, true, false, false, true, true},
      {true, true, true, true, true, true},      /* reuse wins */
      {true, false, true, false, true, true},    /* missing: made afresh */
      {false, true, false, true, false, true},
      {false, false, true, true, false, false},  /* deleted */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.withFile << c.create << c.reuse << c.targetExists);
      unlink(nextCtk.c_str());
      std::string old;
      if (c.targetExists) {
         ChangeTracker *prior = nullptr;
         // Made with the default size, 128 at this capacity, while t below asks for 256. The block
         // size then tells a reopened target from a fresh one.
         ASSERT_EQ(ChangeTracker_Create(nextCtk.c_str(), next.c_str(), 4096, 0, &prior), CTK_OK);
         old = ChangeTracker_Identifier(prior);
         ASSERT_EQ(ChangeTracker_Close(prior), CTK_OK);
      }
      ChangeTracker *t = nullptr;
      // The target is unlinked before each row but this path is not, so Create must also succeed
      // over the file an earlier row left there.
      ASSERT_EQ(ChangeTracker_Create(c.withFile ? path.c_str() : nullptr, disk.c_str(), 4096,
                                     256, &t),
                CTK_OK);
      ChangeTracker *out = nullptr;
      EXPECT_EQ(ChangeTracker_ForNewDisk(t, next.c_str(), c.create, c.reuse, &out), CTK_OK);
      EXPECT_EQ(out != nullptr, c.tracker);
      EXPECT_EQ(access(nextCtk.c_str(), F_OK) == 0, c.targetAfter);
      if (out != nullptr) {
         EXPECT_EQ(std::string(ChangeTracker_Path(out)), nextCtk);
         if (c.reuse && c.targetExists) {
            EXPECT_EQ(ChangeTracker_Identifier(out), old);   /* reopened, not remade */
            EXPECT_EQ(ChangeTracker_BlockSize(out), 128u);
         } else if (!c.reuse) {
            EXPECT_EQ(ChangeTracker_BlockSize(out), 256u);
         }
         EXPECT_EQ(ChangeTracker_Close(out), CTK_OK);
      }
      EXPECT_EQ(ChangeTracker_Close(t), CTK_OK);
   }
}

TEST_F(ChangeTrackerTest, ReplaceTakesACleanCopyOfTheOther)
{
   std::string disk = root_.path("disk.pqdk");
   std::string path = root_.path("disk-ctk.pqdk");
   std::string child = root_.path("child.pqdk");
   std::string childCtk = root_.path("child-ctk.pqdk");
   ChangeTracker *t = nullptr, *other = nullptr;
   ASSERT_EQ(ChangeTracker_Create(path.c_str(), disk.c_str(), 1000, 0, &t), CTK_OK);
   ASSERT_EQ(ChangeTracker_Create(childCtk.c_str(), child.c_str(), 1000, 0, &other), CTK_OK);
   std::string otherId = ChangeTracker_Identifier(other);
   // Kept unflushed so that block 4 in the replaced file proves Replace flushes the other tracker
   // before copying.
   ChangeTracker_MarkRange(other, 600, 1);   /* block 4, in memory only */

   /* Without the flag the file stays as it was. */
   std::string before = TestSupport_ReadFile(path);
   ASSERT_EQ(ChangeTracker_Replace(t, other, false), CTK_OK);
   EXPECT_EQ(TestSupport_ReadFile(path), before);

   ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_OK);
   ASSERT_EQ(ChangeTracker_Replace(t, other, true), CTK_OK);
   std::string now = TestSupport_ReadFile(path);
   std::string theirs = TestSupport_ReadFile(childCtk);
   EXPECT_EQ(Word(now, 512 + 16), 1u);
   EXPECT_EQ(Word(now, 32) & 1, 1u);   /* clean: opens with the check */
   // Compared from byte 36 on, as the flags word at 32 must differ: the copy is marked clean while
   // the other tracker is still open on its own file.
   EXPECT_EQ(now.substr(36), theirs.substr(36));
   // The name used for the copy while it is being made must not be left behind, whether the
   // replacement works or, as below, fails.
   EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
   ASSERT_EQ(ChangeTracker_Open(path.c_str(), disk.c_str(), false, 1000, &t), CTK_OK);
   EXPECT_EQ(ChangeTracker_Identifier(t), otherId);

   /* A copy that fails keeps the old file. */
   ChangeTracker_MarkRange(other, 0, 1);
   ASSERT_EQ(ChangeTracker_Delete(other), CTK_OK);
   ASSERT_EQ(ChangeTracker_Create(childCtk.c_str(), child.c_str(), 1000, 0, &other), CTK_OK);
   // On POSIX the open descriptor goes on working after the unlink, so the other tracker is intact
   // and the failure comes from opening its file by name.
   ASSERT_EQ(unlink(childCtk.c_str()), 0);   /* still open, but nothing to copy by name */
   before = TestSupport_ReadFile(path);
   // t is freed even on this failure, so it must not be closed afterwards. The other tracker still
   // belongs to the caller, who closes it below.
   EXPECT_EQ(ChangeTracker_Replace(t, other, true), CTK_FILE);
   EXPECT_EQ(TestSupport_ReadFile(path), before);
   EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
   EXPECT_EQ(ChangeTracker_Close(other), CTK_OK);
}
