/*
 * sparseTables_test.cpp --
 *
 *    Tests of the sparse extent index: its arithmetic, a directory and
 *    tables on a file (read, walked in runs into the cache, one entry
 *    updated in both copies), unaligned block I/O, and the grain-table
 *    cache (released all-zero tables, private blocks, waiters).
 */
#include "disklib/sparseTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/tempRoot.h"

namespace {

// Checks the index code with worked numbers, with a small extent in a real file, and with a cache
// on its own. The fixture stores values that encode table and entry, so a read from the wrong
// place shows as a wrong number. Writes are checked by reading the file back without the code
// under test, which also shows whether neighbouring data and the redundant copies stayed as
// expected. The file tests depend on the directory that SetUp loads; the cache is created only
// where a test needs it.
TEST(SparseTablesIndex, Arithmetic)
{
   SparseTables t = {};
   t.gtesPerGT = 512;
   t.grainSize = 128;
   t.capacity = 8388608;
   t.dataBase = 1000;
   t.gdOffset = 21;
   t.rgdOffset = 1;
   EXPECT_EQ(SparseTables_GTCount(t.capacity, t.grainSize, t.gtesPerGT), 128u);
   // One sector beyond 128 full tables of 65536 sectors each needs a table of its own.
   EXPECT_EQ(SparseTables_GTCount(8388609, 128, 512), 129u);
   EXPECT_EQ(SparseTables_GTSectors(512), 4u);
   EXPECT_EQ(SparseTables_GTSectors(100), 1u);
   EXPECT_EQ(SparseTables_GDSectors(128), 1u);
   EXPECT_EQ(SparseTables_GDSectors(129), 2u);
   EXPECT_EQ(SparseTables_TableIndex(&t, 70000), 1u);
   EXPECT_EQ(SparseTables_EntryIndex(&t, 70000), 34u);
   EXPECT_EQ(SparseTables_GrainFileSector(&t, 1, 34), (512u + 34) * 128 + 1000);
   // One directory sector after 21, then three tables of four sectors: table 3 starts at 34.
   EXPECT_EQ(SparseTables_TableAfterGD(&t, 21, 3), 21u + 1 + 12);
   // Here the redundant directory comes before the main one, so the shift is 1 - 21 = -20 and
   // passes through unsigned wraparound.
   EXPECT_EQ(SparseTables_RedundantOf(&t, 100), 80u);
   EXPECT_EQ(SparseTables_HeaderVersion(SPARSE_FLAG_COMPRESSED | SPARSE_FLAG_ZEROED_GTE), 3u);
   EXPECT_EQ(SparseTables_HeaderVersion(SPARSE_FLAG_ZEROED_GTE | SPARSE_FLAG_REDUNDANT), 2u);
   EXPECT_EQ(SparseTables_HeaderVersion(SPARSE_FLAG_REDUNDANT), 1u);
   EXPECT_EQ(SparseTables_GTBytes(&t), 2048u);
   // gtesPerGT stays 512, which shows that the form alone decides the size.
   t.form = SPARSE_FORM_OLD_LARGE;
   EXPECT_EQ(SparseTables_GTBytes(&t), 16384u);
}

class SparseTablesFile : public ::testing::Test {
protected:
   /*
    * Four tables of 512 entries (grain 8): the directory at sector 1,
    * tables 0-2 at sectors 2, 6 and 10, table 3 absent; the redundant
    * directory at sector 21 with its tables 20 sectors further on.
    */
   void SetUp() override
   {
      ASSERT_TRUE(AioMgr_Init());
      path_ = root_.path("tables-sparse.pqdk");
      // 64 sectors leave room past the last redundant table, which ends before sector 34.
      std::string file(64 * 512, '\0');
      uint32_t gd[4] = {2, 6, 10, 0};
      uint32_t rgd[4] = {22, 26, 30, 0};
      memcpy(&file[512], gd, sizeof gd);
      memcpy(&file[21 * 512], rgd, sizeof rgd);
      for (uint32_t t = 0; t < 3; t++) {
         for (uint32_t e = 0; e < 512; e++) {
            // Entry numbers stay below 100000, so each value is unique to its table and entry:
            // 300511 is table 2, entry 511. Both copies hold the same values.
            uint32_t v = 100000 * (t + 1) + e;
            memcpy(&file[(gd[t] * 512) + e * 4], &v, 4);
            memcpy(&file[(rgd[t] * 512) + e * 4], &v, 4);
         }
      }
      ASSERT_TRUE(TestSupport_WriteFile(path_, file));
      ASSERT_EQ(AioMgr_Open(&tables_.file, path_.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0, "Simple"),
                AIOMGR_SUCCESS);
      tables_.fileName = path_.c_str();
      tables_.gtesPerGT = 512;
      tables_.grainSize = 8;
      // Each table maps 512 * 8 = 4096 sectors, so this capacity needs exactly four tables and the
      // absent one is still counted.
      tables_.capacity = 4 * 512 * 8;
      tables_.gdOffset = 1;
      tables_.rgdOffset = 21;
      tables_.flags = SPARSE_FLAG_REDUNDANT;
      ASSERT_EQ(SparseGD_Load(&tables_, false), DISKLIBERR_SUCCESS);
   }
   void TearDown() override
   {
      SparseGD_Free(&tables_.gd);
      // Accepts the null cache of tests that never create one.
      GTCache_Destroy(tables_.cache);
      AioMgr_Close(tables_.file);
      AioMgr_Exit();
   }
   // Reads the file afresh each time, so it sees what was written and not what the cache or t->gd
   // holds.
   uint32_t EntryOnDisk(uint64_t sector, uint32_t entry)
   {
      std::string file = TestSupport_ReadFile(path_);
      uint32_t v;
      memcpy(&v, &file[sector * 512 + entry * 4], 4);
      return v;
   }

   TempRoot root_;
   std::string path_;
   // Must start zeroed: SparseGD_Load first frees gd.entries, and the form is left at the current
   // one.
   SparseTables tables_ = {};
};

// One entry per table is enough to tell which table's data a visit received.
struct Visits {
   std::vector<uint64_t> order;
   std::vector<uint32_t> entry7;
};

void
RecordVisit(SparseTables *, uint64_t gdIndex, const uint32_t *entries, void *data)
{
   Visits *v = static_cast<Visits *>(data);
   v->order.push_back(gdIndex);
   v->entry7.push_back(entries[7]);
}

TEST_F(SparseTablesFile, WalkVisitsEveryTableAndFillsTheCache)
{
   ASSERT_EQ(tables_.gd.count, 4u);
   EXPECT_EQ(tables_.gd.entries[2], 10u);
   // The block size matches a table of 512 four-byte entries, as the walk copies whole tables into
   // the blocks.
   tables_.cache = GTCache_Create(4, 2048);
   Visits v;
   ASSERT_EQ(SparseGT_ForEach(&tables_, true, RecordVisit, &v), DISKLIBERR_SUCCESS);
   EXPECT_EQ(v.order, (std::vector<uint64_t>{0, 1, 2, 3}));
   EXPECT_EQ(v.entry7, (std::vector<uint32_t>{100007, 200007, 300007, 0}));
   EXPECT_TRUE(GTCache_IsLoaded(tables_.cache, 1));
   // Table 3 was visited as zeros but has no sector, so nothing was loaded for it.
   EXPECT_FALSE(GTCache_IsLoaded(tables_.cache, 3));
   EXPECT_EQ(GTCache_GetEntry(tables_.cache, 2, 511), 300511u);

   /* A cached table is used as it is, not read again. */
   GTCache_SetEntry(tables_.cache, 1, 7, 42);
   Visits again;
   ASSERT_EQ(SparseGT_ForEach(&tables_, false, RecordVisit, &again), DISKLIBERR_SUCCESS);
   // The 42 exists only in memory; reading table 1 from the file again would give 200007.
   EXPECT_EQ(again.entry7, (std::vector<uint32_t>{100007, 42, 300007, 0}));

   std::vector<uint32_t> two(1024);
   ASSERT_EQ(SparseGT_Read(&tables_, 2, 2, two.data()), DISKLIBERR_SUCCESS);
   // Tables 0 and 1 are adjacent at sectors 2 and 6, so the second begins 512 entries into the
   // buffer.
   EXPECT_EQ(two[512 + 3], 200003u);
}

TEST_F(SparseTablesFile, OneEntryUpdateRewritesBothCopies)
{
   ASSERT_EQ(SparseGT_SetEntry(&tables_, 1, 9, 0xABCDEF), DISKLIBERR_SUCCESS);
   // Table 1 is at sector 6 and its copy at 6 + (21 - 1) = 26.
   EXPECT_EQ(EntryOnDisk(6, 9), 0xABCDEFu);
   EXPECT_EQ(EntryOnDisk(26, 9), 0xABCDEFu);
   EXPECT_EQ(EntryOnDisk(6, 8), 200008u);
   EXPECT_EQ(EntryOnDisk(26, 10), 200010u);
   /* Without the redundant flag only the table itself changes. */
   tables_.flags = 0;
   ASSERT_EQ(SparseGT_SetEntry(&tables_, 0, 1, 5), DISKLIBERR_SUCCESS);
   EXPECT_EQ(EntryOnDisk(2, 1), 5u);
   // The copy keeps its first value, 100000 + 1.
   EXPECT_EQ(EntryOnDisk(22, 1), 100001u);
   /* A table the directory marks absent has no place to write to. */
   EXPECT_EQ(SparseGT_SetEntry(&tables_, 3, 0, 1), DISKLIBERR_FAILED);

   /* The directory written back and read from its redundant copy. */
   tables_.gd.entries[3] = 40;
   ASSERT_EQ(SparseGD_Write(&tables_, false), DISKLIBERR_SUCCESS);
   ASSERT_EQ(SparseGD_Load(&tables_, true), DISKLIBERR_SUCCESS);
   // 22 instead of 2 proves that the load used the redundant directory.
   EXPECT_EQ(tables_.gd.entries[0], 22u);
   // The write went to the main directory only, so the copy still marks table 3 absent.
   EXPECT_EQ(tables_.gd.entries[3], 0u);
   ASSERT_EQ(SparseGD_Load(&tables_, false), DISKLIBERR_SUCCESS);
   EXPECT_EQ(tables_.gd.entries[3], 40u);
}

TEST_F(SparseTablesFile, UnalignedBlockIOKeepsItsNeighbours)
{
   std::string before = TestSupport_ReadFile(path_);
   char three[3] = {'x', 'y', 'z'};
   // Bytes 1001 to 1003 lie inside sector 1, so the write must read that sector first to keep the
   // rest of it.
   ASSERT_EQ(SparseTables_BlockIO(tables_.file, true, three, 3, 1001), DISKLIBERR_SUCCESS);
   std::string after = TestSupport_ReadFile(path_);
   before.replace(1001, 3, "xyz");
   EXPECT_EQ(after, before);
   char back[5];
   // Starts one byte early and ends one byte late, so the result includes a neighbour on each
   // side.
   ASSERT_EQ(SparseTables_BlockIO(tables_.file, false, back, 5, 1000), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::string(back, 5), before.substr(1000, 5));
}

// Each slot holds the position at which its waiter ran, counted from 1.
int waiterCalls[3];
int waiterOrder;

void
Waiter(void *data)
{
   // The data pointer carries a slot number and is never dereferenced.
   waiterCalls[reinterpret_cast<uintptr_t>(data)] = ++waiterOrder;
}

TEST(GTCache, ReleasedTablesPrivateBlocksAndWaiters)
{
   GTCache *c = GTCache_Create(8, 2048);
   EXPECT_EQ(GTCache_Get(c, 0), nullptr);
   EXPECT_EQ(GTCache_GetEntry(c, 0, 5), 0u);
   GTCache_SetEntry(c, 2, 5, 77);
   EXPECT_EQ(GTCache_GetEntry(c, 2, 5), 77u);
   // The 77 keeps the block; once it is set back to 0 the same call succeeds.
   EXPECT_FALSE(GTCache_ReleaseIfZero(c, 2));
   GTCache_SetEntry(c, 2, 5, 0);
   EXPECT_TRUE(GTCache_ReleaseIfZero(c, 2));
   EXPECT_TRUE(GTCache_IsReleased(c, 2));
   const uint32_t *zero = GTCache_Get(c, 2);
   ASSERT_NE(zero, nullptr);
   EXPECT_EQ(zero[511], 0u);
   EXPECT_EQ(GTCache_Get(c, 2), zero) << "one shared zero block";
   uint32_t *priv = GTCache_GetForWrite(c, 2);
   // A private block must be distinct, or writing to it would change what other released tables
   // read.
   EXPECT_NE(priv, zero);
   EXPECT_FALSE(GTCache_IsReleased(c, 2));

   uint32_t *filled = GTCache_Install(
      c, 4, [](void *, uint32_t *block) { block[0] = 9; }, nullptr);
   EXPECT_EQ(filled[0], 9u);
   GTCache_Ref(c, 4);
   GTCache_Ref(c, 4);
   GTCache_Unref(c, 4);
   EXPECT_EQ(GTCache_RefCount(c, 4), 1u);

   // The counter is shared by the whole file, so it is reset before positions are compared.
   waiterOrder = 0;
   GTCache_AddWaiter(c, 4, Waiter, reinterpret_cast<void *>(0));
   GTCache_AddWaiter(c, 5, Waiter, reinterpret_cast<void *>(1));
   GTCache_AddWaiter(c, 4, Waiter, reinterpret_cast<void *>(2));
   EXPECT_TRUE(GTCache_HasWaiters(c, 4));
   GTCache_RunWaiters(c, 4);
   // Slots 0 and 2 wait on table 4 and run in the order they were added, although the list keeps
   // the newest first.
   EXPECT_EQ(waiterCalls[0], 1);
   EXPECT_EQ(waiterCalls[2], 2);
   EXPECT_FALSE(GTCache_HasWaiters(c, 4));
   // Table 5's waiter stays queued, and destroying the cache drops it uncalled.
   EXPECT_TRUE(GTCache_HasWaiters(c, 5));
   GTCache_Destroy(c);
}

}  // namespace
