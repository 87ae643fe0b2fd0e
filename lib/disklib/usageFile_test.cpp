/*
 * usageFile_test.cpp --
 *
 *    Tests of usage files: the format byte for byte (header, identifiers,
 *    counters past the end), the primitives, and disks and children that
 *    keep one: the counters their writes raise, the identifiers a new
 *    disk and a child get, the checks a child with a usage file passes,
 *    and deletion.
 */
#include "disklib/usageFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "file/file.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// The expected header is built here by hand rather than with the code under test. Each word goes
// in lowest byte first through shifts, so the result is the same on a host of any byte order.
std::string
Header(uint32_t idA, uint32_t idB)
{
   std::string h(512, '\0');
   memcpy(&h[0], "PQUSAGE1", 8);
   uint32_t words[3] = {128, idA, idB};
   for (int w = 0; w < 3; w++) {
      for (int i = 0; i < 4; i++) {
         // Word w starts at byte 8 + 4 * w, so idA (w = 1) begins at 12, where 0x11223344 becomes
         // the bytes 44 33 22 11.
         h[8 + 4 * w + i] = (char)(words[w] >> (8 * i));
      }
   }
   return h;
}

// Compares the raw bytes on disk, not just what the primitives read back, so a change that breaks
// existing files fails here even when reading and writing still agree with each other.
TEST(UsageFileTest, TheFormatByteForByte)
{
   TempRoot root;
   std::string path = root.path("d.usage");
   ASSERT_EQ(UsageFile_Create(path.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path), Header(0, 0xFFFFFFFF));
   EXPECT_EQ(UsageFile_Create(path.c_str(), nullptr), DISKLIBERR_EXISTS);

   UsageFile *u = nullptr;
   ASSERT_EQ(UsageFile_Open(path.c_str(), false, &u), DISKLIBERR_SUCCESS);
   ASSERT_EQ(UsageFile_SetIds(u, 0x11223344, 7), DISKLIBERR_SUCCESS);
   // Block 3 comes before block 0 on purpose: a list need not be sorted. Its identifiers are 0 and
   // 0, and the comparison below shows that writing counters leaves the header's identifiers as
   // SetIds stored them.
   DiskLibUsageList w = {0, 0, 128, {{3, 0x0102}, {0, 5}}};
   ASSERT_EQ(UsageFile_Access(u, false, &w), DISKLIBERR_SUCCESS);
   // Block 3 is the highest one written and its counter ends at 512 + 2 * 4 = 520, so the file
   // grows by 8 bytes. Blocks 1 and 2 lie in between and become zeros.
   std::string want = Header(0x11223344, 7) + std::string(8, '\0');
   want[512] = 5;
   want[518] = 2;
   want[519] = 1;
   EXPECT_EQ(TestSupport_ReadFile(path), want);

   /* Counters past the end read as 0. */
   DiskLibUsageList r = {0, 0, 128, {{3, 9}, {1, 9}, {100, 9}}};
   // The entries start at 9 so that a counter the read fails to overwrite shows up. Block 1 is a
   // zero inside the file, while block 100 would be at offset 712, past the end at 520.
   ASSERT_EQ(UsageFile_Access(u, true, &r), DISKLIBERR_SUCCESS);
   EXPECT_EQ(r.entries[0].counter, 0x0102);
   EXPECT_EQ(r.entries[1].counter, 0);
   EXPECT_EQ(r.entries[2].counter, 0);
   DiskLibUsageList *all = nullptr;
   ASSERT_EQ(UsageFile_ReadList(u, &all), DISKLIBERR_SUCCESS);
   // Blocks 1 and 2 are in the file but hold 0, so they are left out, and the result is in block
   // order although it was written as 3, 0.
   ASSERT_EQ(all->entries.size(), 2u);
   EXPECT_EQ(all->entries[0].block, 0u);
   EXPECT_EQ(all->entries[1].block, 3u);
   EXPECT_EQ(all->idA, 0x11223344u);
   delete all;
   UsageFile_Close(u);

   /* Reopened, the identifiers are the file's. */
   ASSERT_EQ(UsageFile_Open(path.c_str(), true, &u), DISKLIBERR_SUCCESS);
   uint32_t a = 0, b = 0;
   UsageFile_GetIds(u, &a, &b);
   EXPECT_EQ(a, 0x11223344u);
   EXPECT_EQ(b, 7u);
   UsageFile_Close(u);

   /* A file that is no usage file. */
   std::string other = root.path("x");
   ASSERT_TRUE(TestSupport_WriteFile(other, std::string(512, 'x')));
   EXPECT_EQ(UsageFile_Open(other.c_str(), true, &u), DISKLIBERR_INVALID_VALUE);
   // The magic alone is not enough: a file of 8 bytes ends before the rest of the header.
   ASSERT_TRUE(TestSupport_WriteFile(other, "PQUSAGE1"));
   EXPECT_EQ(UsageFile_Open(other.c_str(), true, &u), DISKLIBERR_INVALID_VALUE);
}

TEST(UsageFileTest, CompareListsTheBlocksThatDiffer)
{
   TempRoot root;
   std::string p1 = root.path("a.usage"), p2 = root.path("b.usage");
   ASSERT_EQ(UsageFile_Create(p1.c_str(), nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(UsageFile_Create(p2.c_str(), nullptr), DISKLIBERR_SUCCESS);
   UsageFile *a = nullptr, *b = nullptr;
   ASSERT_EQ(UsageFile_Open(p1.c_str(), false, &a), DISKLIBERR_SUCCESS);
   ASSERT_EQ(UsageFile_Open(p2.c_str(), false, &b), DISKLIBERR_SUCCESS);
   DiskLibUsageList w1 = {0, 0, 128, {{0, 1}, {2, 4}}};
   DiskLibUsageList w2 = {0, 0, 128, {{0, 1}, {5, 3}}};
   ASSERT_EQ(UsageFile_Access(a, false, &w1), DISKLIBERR_SUCCESS);
   ASSERT_EQ(UsageFile_Access(b, false, &w2), DISKLIBERR_SUCCESS);
   bool differ = false;
   uint64_t block = 0;
   DiskLibUsageList *list = nullptr;
   // Block 0 holds 1 on both sides and is left out. The file of a ends after block 2, so its
   // counter for block 5 is taken as 0 and differs from b's 3.
   ASSERT_EQ(UsageFile_Compare(a, b, &differ, &block, &list), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(differ);
   EXPECT_EQ(block, 128u);
   ASSERT_EQ(list->entries.size(), 2u);
   EXPECT_EQ(list->entries[0].block, 2u);   /* b's counters: 0 at block 2, 3 at block 5 */
   EXPECT_EQ(list->entries[0].counter, 0);
   EXPECT_EQ(list->entries[1].block, 5u);
   EXPECT_EQ(list->entries[1].counter, 3);
   delete list;
   // The list may be declined with a null pointer, and the same open file may stand on both sides.
   ASSERT_EQ(UsageFile_Compare(a, a, &differ, &block, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(differ);
   UsageFile_Close(a);
   UsageFile_Close(b);

   /* The blocks of a range, the last one capped at the capacity's. */
   DiskLibUsageList blocks = UsageFile_BlocksOf(100, 300, 2048);
   // Sectors 100 to 399 touch blocks 0 (100 / 128) to 3 (399 / 128).
   ASSERT_EQ(blocks.entries.size(), 4u);
   EXPECT_EQ(blocks.entries[0].block, 0u);
   EXPECT_EQ(blocks.entries[3].block, 3u);
   // Sectors 2000 to 2499 would reach block 19, but the capacity ends at sector 2047, which is in
   // block 15 just like sector 2000.
   EXPECT_EQ(UsageFile_BlocksOf(2000, 500, 2048).entries.size(), 1u);
   // An empty range has no last sector, so start + count - 1 must not be evaluated as if it had
   // one.
   EXPECT_TRUE(UsageFile_BlocksOf(0, 0, 2048).entries.empty());
}

// Adds helpers that look at a usage file through its own handle, apart from the disk that keeps
// it. The tests close the disk before they read its counters.
class UsageDiskTest : public DiskOpTest {
protected:
   /* The counters of blocks 0..n-1 of the usage file at path. */
   std::vector<uint16_t> Counters(const std::string &path, uint64_t n)
   {
      UsageFile *u = nullptr;
      std::vector<uint16_t> out;
      EXPECT_EQ(UsageFile_Open(path.c_str(), true, &u), DISKLIBERR_SUCCESS);
      // The EXPECT above does not end the function, and ASSERT cannot be used where a value is
      // returned. The empty vector then makes the caller's comparison fail instead of a null
      // handle being used.
      if (u == nullptr) {
         return out;
      }
      DiskLibUsageList list = UsageFile_BlocksOf(0, n * 128, n * 128);
      EXPECT_EQ(UsageFile_Access(u, true, &list), DISKLIBERR_SUCCESS);
      for (const DiskLibUsageEntry &e : list.entries) {
         out.push_back(e.counter);
      }
      UsageFile_Close(u);
      return out;
   }
   void Ids(const std::string &path, uint32_t *a, uint32_t *b)
   {
      UsageFile *u = nullptr;
      // A failed ASSERT leaves just this helper: the caller goes on with the values it had put
      // into a and b.
      ASSERT_EQ(UsageFile_Open(path.c_str(), true, &u), DISKLIBERR_SUCCESS);
      UsageFile_GetIds(u, a, b);
      UsageFile_Close(u);
   }
   void Write(DiskLibHandle *h, uint64_t start, uint64_t count)
   {
      // The data is the same for each write, so a counter that rises on a second write shows that
      // writes are counted, not changes of content.
      std::vector<uint8_t> data(count * 512, 0x6b);
      EXPECT_EQ(DiskLib_WriteSectors(h, start, count, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
   }
};

TEST_F(UsageDiskTest, WritesRaiseTheCountersOfTheirBlocks)
{
   DiskLibCreateParams p = Params("base.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   p.usageFile = true;
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   std::string usage = DiskLibDerivedName(p.path, -1, "usage");
   // The descriptor holds the bare file name without a directory, hence the cut after the last
   // slash.
   EXPECT_NE(TestSupport_ReadFile(p.path).find("usageFile=\"" +
                                               usage.substr(usage.rfind('/') + 1) + "\""),
             std::string::npos);
   uint32_t a = 0, b = 0;
   Ids(usage, &a, &b);
   // The first identifier must avoid these two values. The second stays 0xFFFFFFFF, as
   // UsageFile_Create sets it, because this disk has no parent.
   EXPECT_NE(a, 0xFFFFFFFFu);
   EXPECT_NE(a, 0xFFFFFFFEu);
   EXPECT_EQ(b, 0xFFFFFFFFu);

   DiskLibHandle *h = Open(p.path, 0);
   ASSERT_NE(h, nullptr);
   Write(h, 0, 256);     /* blocks 0 and 1 */
   Write(h, 300, 1);     /* block 2 */
   Write(h, 10, 1);      /* block 0 again */
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->links[0]->usageIdA, a);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);
   // Block 0 was touched by the first and third writes, block 1 by the first and block 2 by the
   // second (300 / 128 = 2). A write raises a block by one however many of its sectors it covers.
   EXPECT_EQ(Counters(usage, 4), (std::vector<uint16_t>{2, 1, 1, 0}));

   /* Deleting the disk deletes its usage file. */
   ASSERT_EQ(DiskLib_Unlink(p.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), std::vector<std::string>());
   EXPECT_FALSE(File_PathExists(usage.c_str()));
}

/* A renamed disk takes its usage file along, named after the new descriptor, and back. */
TEST_F(UsageDiskTest, ARenameMovesTheUsageFileBesideTheDescriptor)
{
   DiskLibCreateParams p = Params("old.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   p.usageFile = true;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLibHandle *h = Open(p.path, 0);
   ASSERT_NE(h, nullptr);
   Write(h, 300, 1);   /* block 2 */
   DiskLib_Close(h);
   std::string oldUsage = DiskLibDerivedName(p.path, -1, "usage");
   std::string moved = root_.path("new.pqdk");
   std::string newUsage = DiskLibDerivedName(moved, -1, "usage");
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_Rename(p.path, moved.c_str(), nullptr), DISKLIBERR_SUCCESS) << log.Text();
   }
   // The listing is compared as a whole, so a file left behind under the old name would fail the
   // test too.
   EXPECT_EQ(Files(), (std::vector<std::string>{"new-usage.pqdk", "new.pqdk"}));
   EXPECT_NE(TestSupport_ReadFile(moved).find("usageFile=\"new-usage.pqdk\""), std::string::npos)
      << TestSupport_ReadFile(moved);
   h = Open(moved, 0);
   ASSERT_NE(h, nullptr);
   Write(h, 300, 1);
   DiskLib_Close(h);
   // The count of 2 joins one write before the rename and one after. A usage file created afresh
   // would show 1.
   EXPECT_EQ(Counters(newUsage, 3), (std::vector<uint16_t>{0, 0, 2}));

   ASSERT_EQ(DiskLib_Rename(moved.c_str(), p.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), (std::vector<std::string>{"old-usage.pqdk", "old.pqdk"}));
   EXPECT_EQ(Counters(oldUsage, 3), (std::vector<uint16_t>{0, 0, 2}));
}

TEST_F(UsageDiskTest, AChildCountsAheadOfItsParent)
{
   DiskLibCreateParams p = Params("parent.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   p.usageFile = true;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string parentUsage = DiskLibDerivedName(p.path, -1, "usage");
   DiskLibHandle *h = Open(p.path, 0);
   ASSERT_NE(h, nullptr);
   // Gives the parent a 1 at block 0, so that the child's first count there can be told from a
   // count that starts at 0.
   Write(h, 0, 1);
   DiskLib_Close(h);

   /* A child of a parent without a usage file, or of an incomplete chain, gets none. */
   DiskLibCreateParams plain = Params("plain.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_Create(&plain, nullptr, nullptr), DISKLIBERR_SUCCESS);
   h = Open(plain.path, DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParams none = Params("none.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   none.usageFile = true;
   // A usage file for a child needs one link in the parent chain that keeps one; here there are
   // none.
   EXPECT_EQ(DiskLib_CreateChild(h, &none), DISKLIBERR_USAGE_NOT_ONE);
   DiskLib_Close(h);

   h = Open(p.path, DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParams c = Params("child.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   c.usageFile = true;
   {
      LogCapture log;
      ASSERT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS) << log.Text();
   }
   DiskLib_Close(h);
   std::string childUsage = DiskLibDerivedName(c.path, -1, "usage");
   uint32_t pa = 0, pb = 0, ca = 0, cb = 0;
   Ids(parentUsage, &pa, &pb);
   Ids(childUsage, &ca, &cb);
   EXPECT_EQ(cb, pa);   /* the child names its parent's usage file */
   EXPECT_NE(ca, pa);

   /* Written through the child, a block counts one more than the parent's counter. */
   h = Open(c.path, DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(h, nullptr);
   Write(h, 0, 1);
   Write(h, 200, 1);
   DiskLib_Close(h);
   // Block 0 becomes the parent's 1 plus 1. Sector 200 is in block 1, where the parent has 0, so
   // the child gets 1.
   EXPECT_EQ(Counters(childUsage, 3), (std::vector<uint16_t>{2, 1, 0}));
   // Writes through the child leave the parent's own counters as they were.
   EXPECT_EQ(Counters(parentUsage, 3), (std::vector<uint16_t>{1, 0, 0}));

   /* A grandchild with a usage file: two links of its parent chain keep one. */
   h = Open(c.path, DISKLIB_FLAG_FOLLOW_PARENTS);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParams g = Params("grand.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   g.usageFile = true;
   // The same error as with no usage file at all: the parent chain must have exactly one, and here
   // both the child and its parent have theirs.
   EXPECT_EQ(DiskLib_CreateChild(h, &g), DISKLIBERR_USAGE_NOT_ONE);
   DiskLib_Close(h);
   /* Opened alone, the child's chain is not complete. */
   h = Open(c.path, 0);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(DiskLib_CreateChild(h, &g), DISKLIBERR_USAGE_INCOMPLETE);
   DiskLib_Close(h);
   // Both refusals must come without a disk file left behind.
   EXPECT_FALSE(File_PathExists(g.path));

   ASSERT_EQ(DiskLib_Unlink(c.path, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(childUsage.c_str()));
}

TEST_F(UsageDiskTest, ADamagedUsageFileFailsTheOpen)
{
   DiskLibCreateParams p = Params("d.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   p.usageFile = true;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string usage = DiskLibDerivedName(p.path, -1, "usage");
   ASSERT_TRUE(TestSupport_WriteFile(usage, "damaged"));
   DiskLibHandle *h = nullptr;
   LogCapture log;
   // The open of the disk fails as a whole; it does not go on without counting.
   EXPECT_EQ(DiskLib_Open(p.path, 0, nullptr, &h), DISKLIBERR_INVALID_VALUE);
   EXPECT_EQ(h, nullptr);
}

}  // namespace
