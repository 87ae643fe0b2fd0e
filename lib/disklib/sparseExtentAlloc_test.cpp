/*
 * sparseExtentAlloc_test.cpp --
 *
 *    Tests of allocating writes that stay in flight: an I/O manager that
 *    holds every request with a completion until the test lets it go (or
 *    fails it) shows writers of one new grain kept apart, the table entry
 *    set only once the grain's data is on the file, and a failed grain
 *    write leaving nothing that points at it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseTables.h"
#include "testsupport/tempRoot.h"

namespace {

// Sixteen sectors of 512 bytes make a grain of 8 KiB. With the 32 entries per table that SetUp
// asks for, one table maps 512 sectors, so grain 40 lies in table 1 at entry 8.
constexpr uint64_t GRAIN = 16;
constexpr auto Pattern = DiskLibTest_SectorPattern;

/* ---- An I/O manager whose completions wait for the test ---- */

struct HeldRequest {
   AioMgrFile *inner;
   // A copy of the caller's vector, because the caller's array need not outlast the queue call.
   // The memory the entries point at is not copied and has to stay valid until LetGo.
   std::vector<AioMgrIovec> entries;
   bool isWrite;
   uint64_t offset;
   uint64_t length;
   // Handed back untouched to the completion together with clientData, whether the request is
   // passed on or failed.
   void *passThrough;
   AioMgrCompletionFn completion;
   void *clientData;
};

// Oldest request first, so front() is the one LetGo handles next. The manager's functions and the
// tests share these three globals, and SetUp resets them before each test.
std::deque<HeldRequest> held;
int failNext = 0;   /* held requests still to fail when let go */
// Byte offsets, not sectors. Only writes without a completion are recorded, which is how the tests
// count table writes apart from grain data.
std::vector<uint64_t> passedWrites;   /* offsets of the writes that went through at once */

// The private block of a held file holds nothing but a pointer to the inner file, stored there by
// HeldOpen, so this may be used only after a successful open.
AioMgrFile *
Inner(AioMgrFile *file)
{
   return *static_cast<AioMgrFile **>(file->priv);
}

// The manager itself keeps no private data, since its state is in the globals above. Each file
// needs room for the one pointer that Inner reads.
void
HeldSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = 0;
   *filePrivate = sizeof(AioMgrFile *);
}

bool
HeldInit(AioMgr *)
{
   return true;
}

void
HeldExit(AioMgr *)
{
}

// The inner open writes its result straight into the private block, so no separate step is needed
// to tie the two files together.
AioMgrError
HeldOpen(AioMgr *, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   return AioMgr_Open(static_cast<AioMgrFile **>(file->priv), path, flags, extra, "Simple");
}

void
HeldClose(AioMgrFile *file)
{
   AioMgr_Close(Inner(file));
}

/* Requests without a completion are synchronous calls: they go through at once. */
AioMgrError
HeldQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite, uint64_t offset,
          uint64_t length, void *passThrough, AioMgrCompletionFn completion, void *clientData)
{
   if (completion == nullptr) {
      if (isWrite) {
         passedWrites.push_back(offset);
      }
      return AioMgr_Queue(Inner(file), entries, count, isWrite, offset, length, passThrough,
                          nullptr, clientData);
   }
   // Nothing reaches the inner file here. The copy keeps all that LetGo needs to issue the same
   // request later or to fail it.
   held.push_back({Inner(file), std::vector<AioMgrIovec>(entries, entries + count), isWrite,
                   offset, length, passThrough, completion, clientData});
   // Accepted means that the result comes through the completion, so the code under test has to
   // treat the request as in flight.
   return AIOMGR_ACCEPTED;
}

// Waits on the inner file, which knows nothing of the requests still in the queue. Waiting does
// not release them; only LetGo does.
AioMgrError
HeldWait(AioMgrFile *file, bool waitFlag, uint32_t *progress)
{
   return AioMgr_Wait(Inner(file), waitFlag, progress);
}

AioMgrError
HeldGetSize(AioMgrFile *file, uint64_t *size)
{
   return AioMgr_GetSize(Inner(file), size);
}

AioMgrError
HeldSetSize(AioMgrFile *file, uint64_t size)
{
   return AioMgr_SetSize(Inner(file), size);
}

AioMgrError
HeldSync(AioMgrFile *file)
{
   return AioMgr_Sync(Inner(file));
}

bool
HeldQueryState(AioMgrFile *)
{
   return false;
}

void
HeldSetHint(AioMgrFile *file, bool flag)
{
   AioMgr_SetHint(Inner(file), flag);
}

bool
HeldSupportsSize(AioMgrFile *file, uint64_t size)
{
   return AioMgr_SupportsSize(Inner(file), size);
}

// Filled field by field from a zeroed struct, so that an operation not named here is null rather
// than undefined.
const AioMgrOps heldOps = [] {
   AioMgrOps ops = {};
   ops.name = "Held";
   ops.getSizes = HeldSizes;
   ops.initManager = HeldInit;
   ops.exitManager = HeldExit;
   ops.open = HeldOpen;
   ops.close = HeldClose;
   ops.queue = HeldQueue;
   ops.wait = HeldWait;
   ops.getSize = HeldGetSize;
   ops.setSize = HeldSetSize;
   ops.sync = HeldSync;
   ops.queryState = HeldQueryState;
   ops.setHint = HeldSetHint;
   ops.supportsSize = HeldSupportsSize;
   return ops;
}();

/* Lets every held request go, oldest first, with those that arrive meanwhile. */
void
LetGo()
{
   // The queue is looked at again on each round because a completion may start further writes. A
   // writer that waited for a grain queues its own request from there, and it is let go in the
   // same call.
   while (!held.empty()) {
      // Copied and removed before its completion can run, because that completion may add to the
      // queue. The copy also keeps the entries alive during the call below.
      HeldRequest r = held.front();
      held.pop_front();
      // A failed request never gets to the inner file, so none of its bytes are stored. The count
      // falls by one per request: with failNext at 1 and two requests held, the older fails and
      // the younger goes through.
      if (failNext > 0) {
         failNext--;
         r.completion(r.clientData, r.passThrough, 0,
                      AioMgr_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_NOSPC));
         continue;
      }
      // The original completion goes along, so the writer gets the inner manager's own result and
      // byte count.
      AioMgrError err = AioMgr_Queue(r.inner, r.entries.data(), (int)r.entries.size(), r.isWrite,
                                     r.offset, r.length, r.passThrough, r.completion,
                                     r.clientData);
      // On a mismatch this returns from LetGo only; the calling test goes on.
      ASSERT_EQ(err, AIOMGR_ACCEPTED);
   }
}

/* A transfer in flight: its buffer, request record and completion. */
struct Transfer {
   // The request in flight points into this vector, so a Transfer has to outlive the LetGo that
   // finishes it and its data must not be resized before then.
   std::vector<uint8_t> data;
   DiskLibCompletion completion;
   DiskLibTestDone done;
};

class SparseAllocTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The order matters: the library is started before its options are touched, the options are
      // saved before they are changed, and the manager is registered before an extent is created
      // or opened under its name.
      ASSERT_TRUE(DiskLib_Init());
      saved_ = *DiskLib_Options();
      ASSERT_TRUE(AioMgr_Register(&heldOps));
      DiskLib_Options()->defaultGTEsPerGT = 32;
      DiskLib_Options()->unbufferedAioMgrName = "Held";
      DiskLib_Options()->bufferedAioMgrName = "Held";
      held.clear();
      failNext = 0;
      passedWrites.clear();
      path_ = root_.path("held-sparse.pqdk");
      // 2048 sectors are 128 grains, mapped by four tables of 32 entries.
      SparseCreateParams p = {};
      p.path = path_.c_str();
      p.capacity = 2048;
      p.grainSize = GRAIN;
      p.form = SPARSE_CREATE_CURRENT;
      ASSERT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      // The sector where the first new grain is expected to land. The tests state file positions
      // relative to it.
      overhead_ = SparseExtent_Overhead(&p);
      std::string spec = "\"" + path_ + "\"";
      ASSERT_EQ(SparseExtent_Open(0, spec.c_str(), "", 0, &e_), DISKLIBERR_SUCCESS);
   }
   void TearDown() override
   {
      // Requests still held refer to the extent and its file, so they are finished before either
      // is closed.
      LetGo();
      if (e_ != nullptr) {
         SparseExtent_Close(e_);
      }
      // Done after the extent is closed, since closing it still calls HeldClose through these
      // operations.
      AioMgr_Unregister(&heldOps);
      *DiskLib_Options() = saved_;
      DiskLib_Exit();
   }

   /* Hands a write (or read) to the extent's DoIO; it may stay in flight. */
   void Start(Transfer *t, bool isWrite, uint64_t sector, uint64_t count, uint8_t tag)
   {
      // A read buffer starts out as 0xEE bytes, so zeros found in it afterwards were put there by
      // the read and are not left over.
      t->data = isWrite ? Pattern(sector, count, tag) : std::vector<uint8_t>(count * 512, 0xEE);
      AioMgrRequest *piece = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(piece, isWrite, sector, count, 512, t->data.data());
      // The completion expects the whole transfer in bytes and reports to t->done, where the tests
      // read the number of calls and the result.
      DiskLibCompletion_Init(&t->completion, count * 512, DiskLibTest_RecordDone, &t->done,
                             false);
      DiskExtent *x = reinterpret_cast<DiskExtent *>(e_);
      // Pending is expected even when the transfer ends within the call, as a read of an
      // unallocated grain does. Whether it has ended is told by done.calls.
      EXPECT_EQ(SparseExtent_Ops.DoIO(x, nullptr, piece, &t->completion), DISKLIBERR_PENDING);
      // The request record is released while the write may still be in flight. Only the data and
      // the completion in t have to last longer.
      AioMgr_FreeRequest(piece);
   }

   // Looks at the table in the cache, not at the file. The divisor has to match the entries per
   // table set in SetUp.
   uint32_t Entry(uint64_t grain)
   {
      return GTCache_GetEntry(e_->tables->cache, (uint32_t)(grain / 32), (uint32_t)(grain % 32));
   }

   TempRoot root_;
   std::string path_;
   DiskLibOptions saved_;
   // Stays null when SetUp stops before the open, which tells TearDown that there is nothing to
   // close.
   SparseExtent *e_ = nullptr;
   uint64_t overhead_ = 0;
};

// Sector 5 and sectors 9 and 10 all lie in grain 0, so both writers need the same new grain. Two
// allocations would leave the second grain without the first writer's sector, or the other way
// round.
TEST_F(SparseAllocTest, SecondWriterOfANewGrainWaitsThenWritesInPlace)
{
   Transfer first, second, read;
   Start(&first, true, 5, 1, 1);
   EXPECT_EQ(first.done.calls, 0) << "the grain's data write is in flight";
   EXPECT_EQ(Entry(0), 0u) << "no entry before the data is on the file";
   Start(&second, true, 9, 2, 2);
   EXPECT_EQ(second.done.calls, 0) << "waits for the allocation of its grain";
   EXPECT_EQ(held.size(), 1u) << "the waiting writer queued nothing";
   // The entry is still 0 and this extent has no parent, so the read gives zeros and needs no held
   // request.
   Start(&read, false, 0, GRAIN, 0);
   EXPECT_EQ(read.done.calls, 1);
   EXPECT_EQ(read.data, std::vector<uint8_t>(GRAIN * 512, 0)) << "a reader sees the old data";

   LetGo();
   EXPECT_EQ(first.done.calls, 1);
   EXPECT_EQ(first.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(second.done.calls, 1);
   EXPECT_EQ(second.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(Entry(0), overhead_) << "one grain, at the old end of the file";
   // One grain of 16 sectors was added for two writes. A second allocation would have moved the
   // end by 32.
   EXPECT_EQ(e_->allocationEnd, overhead_ + GRAIN) << "the second write went in place";
   EXPECT_EQ(e_->pendingAllocations, nullptr);

   std::vector<uint8_t> back(GRAIN * 512);
   ASSERT_EQ(SparseExtent_Read(e_, 0, GRAIN, back.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // The expected grain is zero except for the two written stretches, so this also shows that the
   // rest of the new grain was filled with zeros.
   std::vector<uint8_t> want(GRAIN * 512, 0);
   std::vector<uint8_t> a = Pattern(5, 1, 1), b = Pattern(9, 2, 2);
   memcpy(&want[5 * 512], a.data(), a.size());
   memcpy(&want[9 * 512], b.data(), b.size());
   EXPECT_EQ(back, want);
}

// Grain 3 belongs to table 0 and grain 40 to table 1, and neither is being allocated by another
// writer, so nothing holds either write back.
TEST_F(SparseAllocTest, WritesToOtherGrainsAllocateSideBySide)
{
   Transfer a, b;
   Start(&a, true, 3 * GRAIN, GRAIN, 1);
   Start(&b, true, 40 * GRAIN + 2, 3, 2);
   EXPECT_EQ(held.size(), 2u) << "neither waits for the other";
   LetGo();
   EXPECT_EQ(a.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(b.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(Entry(3), overhead_);
   // The first write took 16 sectors at the old end and the second took the next 16, before either
   // had completed.
   EXPECT_EQ(Entry(40), overhead_ + GRAIN) << "places were taken when the writes were queued";
}

// With coalescing on, three new grains could go out as one transfer. The pending grain in the
// middle splits them, so its neighbours are sent on their own.
TEST_F(SparseAllocTest, CoalescedWriteOverAPendingGrainGoesGrainByGrain)
{
   DiskLib_Options()->grainCoalescing = true;
   DiskLib_Options()->maxNumGrainsCoalesced = 8;
   Transfer first, wide;
   Start(&first, true, GRAIN + 1, 1, 1);
   Start(&wide, true, 0, 3 * GRAIN, 2);   /* grains 0-2; grain 1 is being allocated */
   // One request is the first writer's and two are for grains 0 and 2. The part for grain 1 joins
   // them only once the first writer's allocation is done.
   EXPECT_EQ(held.size(), 3u) << "grains 0 and 2 go on; grain 1 waits";
   LetGo();
   EXPECT_EQ(first.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(wide.done.calls, 1);
   EXPECT_EQ(wide.done.result, DISKLIBERR_SUCCESS);
   std::vector<uint8_t> back(3 * GRAIN * 512);
   ASSERT_EQ(SparseExtent_Read(e_, 0, 3 * GRAIN, back.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   // Sector 17 was written by both. The wide write came second and waited, so its data must lie on
   // top.
   EXPECT_EQ(back, Pattern(0, 3 * GRAIN, 2)) << "the later write wins in every grain";
   // Three grains were added, not four: the wide write reused the grain that the first writer
   // allocated.
   EXPECT_EQ(e_->allocationEnd, overhead_ + 3 * GRAIN);
}

TEST_F(SparseAllocTest, FailedGrainWriteLeavesNoEntryAndGivesItsPlaceBack)
{
   Transfer failing, waiting;
   Start(&failing, true, 5, 1, 1);
   Start(&waiting, true, 7, 1, 2);
   // Fails only the oldest request, the first writer's. The waiter's request is queued while LetGo
   // runs, when the count is back at 0, and goes through.
   failNext = 1;
   LetGo();
   EXPECT_EQ(failing.done.calls, 1);
   EXPECT_NE(failing.done.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(waiting.done.calls, 1);
   EXPECT_EQ(waiting.done.result, DISKLIBERR_SUCCESS) << "the waiter allocates the grain itself";
   EXPECT_EQ(Entry(0), overhead_) << "the failed write's place was taken again";
   // Sectors 5 and 6 must be zero: the waiter builds the grain anew and must not take over the
   // bytes of the write that failed.
   std::vector<uint8_t> back(2 * 512, 0xEE);
   ASSERT_EQ(SparseExtent_Read(e_, 5, 2, back.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, std::vector<uint8_t>(2 * 512, 0)) << "the failed write's sector was not stored";
   std::vector<uint8_t> b = Pattern(7, 1, 2);
   std::vector<uint8_t> seven(512);
   ASSERT_EQ(SparseExtent_Read(e_, 7, 1, seven.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(seven, b);
}

/*
 * A write into a stretch of new grains longer than the coalescing limit,
 * within one table or across two, goes to the file as one transfer of all
 * its grains; no table is written while that transfer is in flight, and
 * afterwards each table it touched is written once per copy, pointing at
 * its grains. When the transfer fails, no entry of either table points at
 * the grains and their place is given back.
 */
TEST_F(SparseAllocTest, AStretchOfNewGrainsIsOneWriteThenEachTableOnce)
{
   DiskLib_Options()->grainCoalescing = true;
   // The stretches below are 20 and 40 grains long, well past this limit, so a single transfer
   // shows that the limit does not cut a run of new grains.
   DiskLib_Options()->maxNumGrainsCoalesced = 8;
   // Without a delay a changed table is written as part of the allocation, so its writes show up
   // in passedWrites by the time LetGo returns.
   e_->writeBack->gtPolicy = DISKLIB_POLICY_NO_DELAY;
   e_->writeBack->rgtPolicy = DISKLIB_POLICY_NO_DELAY;
   // A directory offset other than 0 for the redundant tables means that each table is stored
   // twice.
   const uint64_t copies = e_->tables->rgdOffset != 0 ? 2 : 1;
   // Grains 2 to 21 stay in table 0, 24 to 43 cross from table 0 into table 1 at grain 32, and 56
   // to 95 cross from table 1 into table 2 at grain 64. The last case repeats the failed one to
   // show that its grains can still be allocated.
   struct Case {
      uint64_t sector;
      uint64_t count;
      bool fails;
      uint64_t tables;   /* touched */
   } cases[] = {
      {2 * GRAIN, 20 * GRAIN, false, 1},
      {24 * GRAIN + 3, 20 * GRAIN - 5, false, 2},   /* grains 24-43, partly written at both ends */
      {56 * GRAIN, 40 * GRAIN, true, 2},
      {56 * GRAIN, 40 * GRAIN, false, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("sector " + std::to_string(c.sector) + ", " + std::to_string(c.count) +
                   " sectors" + (c.fails ? ", failing" : ""));
      uint64_t firstGrain = c.sector / GRAIN;
      // Rounds the end up to a whole grain. In the second case the write covers sectors 387 to
      // 701, so the end is (702 + 15) / 16 = 44, and 44 - 24 gives 20 grains.
      uint64_t grains = (c.sector + c.count + GRAIN - 1) / GRAIN - firstGrain;
      // Taken anew in each case, because the extent keeps the grains that earlier cases added.
      uint64_t end = e_->allocationEnd;
      passedWrites.clear();
      Transfer t;
      Start(&t, true, c.sector, c.count, 4);
      ASSERT_EQ(held.size(), 1u) << "one transfer for the whole stretch";
      EXPECT_EQ(held.front().offset, end * 512);
      EXPECT_EQ(held.front().length, grains * GRAIN * 512);
      EXPECT_TRUE(passedWrites.empty()) << "a table was written before the grains";
      // A single transfer is held, so a count of 1 fails the whole stretch.
      failNext = c.fails ? 1 : 0;
      LetGo();
      EXPECT_EQ(t.done.calls, 1);
      EXPECT_EQ(t.done.result == DISKLIBERR_SUCCESS, !c.fails);
      if (c.fails) {
         EXPECT_TRUE(passedWrites.empty());
         EXPECT_EQ(e_->allocationEnd, end) << "the grains' place is given back";
         for (uint64_t g = firstGrain; g < firstGrain + grains; g++) {
            EXPECT_EQ(Entry(g), 0u) << "grain " << g;
         }
         continue;
      }
      // Two tables with two copies each give four writes, however many entries changed in them.
      EXPECT_EQ(passedWrites.size(), c.tables * copies) << "each table once per copy";
      // The count alone would also fit one table written twice and another missed. After sorting,
      // equal offsets would be neighbours and std::unique would stop short of the end.
      std::vector<uint64_t> distinct(passedWrites);
      std::sort(distinct.begin(), distinct.end());
      EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
      EXPECT_EQ(e_->allocationEnd, end + grains * GRAIN);
      for (uint64_t g = firstGrain; g < firstGrain + grains; g++) {
         // The grains follow one another in the file in the same order as on the disk, 16 sectors
         // apart.
         EXPECT_EQ(Entry(g), end + (g - firstGrain) * GRAIN) << "grain " << g;
      }
      std::vector<uint8_t> back(c.count * 512);
      ASSERT_EQ(SparseExtent_Read(e_, c.sector, c.count, back.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(back, Pattern(c.sector, c.count, 4));
   }
   /* Whole grains from one page-aligned buffer go out from it, as one piece of memory. */
   {
      // Grains 100 to 119 are all in table 3, which no case above has touched.
      const uint64_t sector = 100 * GRAIN, count = 20 * GRAIN;
      // aligned_alloc wants a size that is a multiple of the alignment; 320 sectors are 163840
      // bytes, or 40 pages.
      std::unique_ptr<uint8_t, decltype(&free)> page(
         static_cast<uint8_t *>(aligned_alloc(4096, count * 512)), free);
      ASSERT_NE(page, nullptr);
      std::vector<uint8_t> want = Pattern(sector, count, 5);
      memcpy(page.get(), want.data(), want.size());
      AioMgrRequest *piece = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(piece, true, sector, count, 512, page.get());
      DiskLibTestDone done;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, count * 512, DiskLibTest_RecordDone, &done, false);
      EXPECT_EQ(SparseExtent_Ops.DoIO(reinterpret_cast<DiskExtent *>(e_), nullptr, piece,
                                      &completion),
                DISKLIBERR_PENDING);
      AioMgr_FreeRequest(piece);
      ASSERT_EQ(held.size(), 1u);
      ASSERT_EQ(held.front().entries.size(), 1u);
      // The same address as the caller's buffer shows that the data was not copied on its way out.
      EXPECT_EQ(held.front().entries[0].base, page.get());
      EXPECT_EQ(held.front().entries[0].length, count * 512);
      LetGo();
      EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
      std::vector<uint8_t> back(count * 512);
      ASSERT_EQ(SparseExtent_Read(e_, sector, count, back.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(back, want);
   }
   /* What reached the file: the extent opened again maps the same grains. */
   SparseExtent_Close(e_);
   // Cleared at once, so that TearDown does not close the extent a second time if opening it again
   // fails.
   e_ = nullptr;
   std::string spec = "\"" + path_ + "\"";
   ASSERT_EQ(SparseExtent_Open(0, spec.c_str(), "", 0, &e_), DISKLIBERR_SUCCESS);
   // The failed case can be checked like the others, since the case after it wrote the same
   // sectors with the same pattern.
   for (const Case &c : cases) {
      std::vector<uint8_t> back(c.count * 512);
      ASSERT_EQ(SparseExtent_Read(e_, c.sector, c.count, back.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(back, Pattern(c.sector, c.count, 4)) << "sector " << c.sector;
   }
}

}  // namespace

/*
 * A write of whole new grains from one page-aligned buffer goes to the file
 * from that buffer; any other write into new grains goes through a buffer
 * of the grains' own. Either way the caller's bytes stay as they were and
 * read back from the grains.
 */
TEST_F(SparseAllocTest, WholeGrainsFromAPageAlignedBufferAreWrittenFromIt)
{
   // Each case writes into grains that no other case uses, so each has to allocate. The last three
   // break one condition each: a buffer that is aligned to a sector but not to a page, a write
   // that starts inside a grain, and one that ends inside it.
   struct Case {
      uint64_t sector;
      uint64_t count;
      size_t shift;   /* bytes past a page boundary where the caller's data starts */
      bool fromCallersBuffer;
   } cases[] = {
      {2 * GRAIN, GRAIN, 0, true},
      {4 * GRAIN, 3 * GRAIN, 0, true},
      {8 * GRAIN, GRAIN, 512, false},
      {12 * GRAIN + 1, GRAIN - 1, 0, false},
      {16 * GRAIN, GRAIN - 1, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE("sector " + std::to_string(c.sector) + ", " + std::to_string(c.count) +
                   " sectors, shift " + std::to_string(c.shift));
      size_t bytes = (size_t)c.count * 512;
      // Rounds up to whole pages with the shift included: 8192 + 512 bytes become 12288, three
      // pages.
      std::unique_ptr<uint8_t, decltype(&free)> page(
         static_cast<uint8_t *>(aligned_alloc(4096, (bytes + c.shift + 4095) / 4096 * 4096)),
         free);
      ASSERT_NE(page, nullptr);
      uint8_t *buffer = page.get() + c.shift;
      std::vector<uint8_t> want = Pattern(c.sector, c.count, 3);
      memcpy(buffer, want.data(), bytes);

      AioMgrRequest *piece = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(piece, true, c.sector, c.count, 512, buffer);
      DiskLibTestDone done;
      DiskLibCompletion completion;
      DiskLibCompletion_Init(&completion, bytes, DiskLibTest_RecordDone, &done, false);
      EXPECT_EQ(SparseExtent_Ops.DoIO(reinterpret_cast<DiskExtent *>(e_), nullptr, piece,
                                      &completion),
                DISKLIBERR_PENDING);
      AioMgr_FreeRequest(piece);
      ASSERT_FALSE(held.empty());
      ASSERT_EQ(held.front().entries.size(), 1u);
      // Compared in both directions, so a needless copy fails the test just as a missing one does.
      EXPECT_EQ(held.front().entries[0].base == buffer, c.fromCallersBuffer);
      LetGo();
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
      EXPECT_EQ(memcmp(buffer, want.data(), bytes), 0) << "the caller's bytes changed";
      std::vector<uint8_t> back(bytes);
      ASSERT_EQ(SparseExtent_Read(e_, c.sector, c.count, back.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(back, want);
   }
}
