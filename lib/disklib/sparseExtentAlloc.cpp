/*
 * sparseExtentAlloc.cpp --
 *
 *    Asynchronous writes into grains of a sparse extent that are not stored
 *    yet (unallocated, or zero grains). Each such write registers its whole
 *    grains as a pending allocation; a later write that touches one of
 *    those grains waits on it and is done again when it ends, so two
 *    writers never allocate the same grain.
 *
 *    One allocation:
 *
 *       registered --parent reads queued (copy-on-write)--> reading
 *       registered/reading --all data at hand--> writing (appended at the
 *                                                allocation point)
 *       writing --data on the file--> entries set, table changed --> ended
 *       writing --write failed--> nothing points at it --> ended
 *       ended: waiters redone oldest first, then the piece completes
 *
 *    The table entries change only after the grain's data is on the file,
 *    so an entry never points at unwritten space. Allocation points are
 *    taken when the data write is queued; a failed write gives back its
 *    space when nothing was appended after it.
 *
 *    While a write is mapped (SparseExtentBeginBatch to its end) the data
 *    writes wait: at the end the grains that follow each other on the
 *    file and in the disk go out in one transfer, and only when it is done
 *    are their entries set and each table they touch marked changed once,
 *    so a stretch of new grains costs one data write and one write of each
 *    table (and its redundant copy) rather than one of each per run.
 *
 *    No locks: calls on one open disk, completions included, come one at a
 *    time (the chain's rule), which is what keeps the list consistent.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLink.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"

/* A writer waiting for an allocation to end: the piece is done again then. */
struct SparseAllocWaiter {
   DiskChain *chain;
   AioMgrRequest *piece;   /* owned */
   DiskLibCompletion *completion;
};

struct SparseAllocation {
   uint64_t start;     /* sectors, whole grains */
   uint64_t sectors;
   std::vector<SparseAllocWaiter> waiters;   /* oldest first */
   SparseAllocation *next;
};

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint32_t GTE_ZERO = 1;
/* The most one gathered transfer of new grains takes. */
constexpr uint64_t MAX_BATCH_SECTORS = 16384;   /* 8 MiB */
constexpr size_t MAX_BATCH_JOBS = 64;

struct AllocJob {
   SparseExtent *e;
   DiskChain *chain;
   AioMgrRequest *piece;          /* owned copy; its buffers are the caller's */
   DiskLibCompletion *completion;
   SparseAllocation *allocation;
   uint64_t grainStart;           /* sectors, relative to the extent */
   uint64_t sectors;              /* whole grains */
   uint8_t *data;                 /* the grains as they will be stored */
   bool ownsData;                 /* false: data is the piece's own buffer */
   uint64_t at;                   /* file sector of the first grain */
   std::atomic<int> readsLeft;
   std::atomic<DiskLibError> readResult;
};

void
Unlink(SparseExtent *e, SparseAllocation *a)
{
   for (SparseAllocation **p = &e->pendingAllocations; *p != nullptr; p = &(*p)->next) {
      if (*p == a) {
         *p = a->next;
         return;
      }
   }
}

/*
 * Ends the job: the allocation leaves the list, its waiters are done again
 * (oldest first), then the piece completes with err. The piece's
 * completion may close the extent: nothing touches it afterwards.
 */
void
Finish(AllocJob *job, DiskLibError err)
{
   SparseExtent *e = job->e;
   SparseAllocation *a = job->allocation;
   Unlink(e, a);
   std::vector<SparseAllocWaiter> waiters = std::move(a->waiters);
   delete a;
   DiskLibCompletion *completion = job->completion;
   uint64_t bytes = job->piece->byteCount;
   AioMgr_FreeRequest(job->piece);
   if (job->ownsData) {
      free(job->data);
   }
   delete job;
   DiskExtent *extent = reinterpret_cast<DiskExtent *>(e);
   for (SparseAllocWaiter &w : waiters) {
      DiskLibError again = SparseExtent_Ops.DoIO(extent, w.chain, w.piece, w.completion);
      if (again != DISKLIBERR_PENDING) {
         DiskLibIO_CompletePart(w.completion, w.piece->byteCount,
                                DiskLib_IsSuccess(again) ? DISKLIBERR_FAILED : again);
      }
      AioMgr_FreeRequest(w.piece);
   }
   DiskLibIO_CompletePart(completion, bytes, err);
}

/* Sets the entries of the job's grains to value (stored grains: consecutive places); its table. */
uint64_t
SetEntries(AllocJob *job, uint32_t value, bool consecutive)
{
   SparseTables *t = job->e->tables;
   uint64_t d = SparseTables_TableIndex(t, job->grainStart);
   uint64_t first = SparseTables_EntryIndex(t, job->grainStart);
   uint64_t grains = job->sectors / t->grainSize;
   for (uint64_t i = 0; i < grains; i++) {
      uint32_t v = consecutive ? value + (uint32_t)(i * t->grainSize) : value;
      GTCache_SetEntry(t->cache, (uint32_t)d, (uint32_t)(first + i), v);
   }
   return d;
}

DiskLibError
MarkChanged(SparseExtent *e, uint64_t d)
{
   DiskLibError err = SparseExtentTableChanged(e, d);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": writing grain table %llu failed: %s\n", e->path,
                  (unsigned long long)d, DiskLib_ErrorText(err));
   }
   return err;
}

/* The grains of allocations that lie one after another, on the file and in the disk. */
struct GrainWrite {
   SparseExtent *e;
   std::vector<AllocJob *> jobs;
   uint64_t at;        /* file sector of the first grain */
   uint64_t sectors;
};

/*
 * The grains are on the file: every entry is set, then each table they
 * touch is marked changed once (its write, when the policy asks for one,
 * goes after all the grains it points at), then the jobs end.
 */
void
GrainsWritten(void *data, void *, uint64_t bytes, AioMgrError result)
{
   GrainWrite *w = static_cast<GrainWrite *>(data);
   SparseExtent *e = w->e;
   std::vector<AllocJob *> jobs = std::move(w->jobs);
   uint64_t at = w->at, sectors = w->sectors;
   delete w;
   DiskLibError err = DiskLib_MakeErrorFromAioMgr(result);
   if (DiskLib_IsSuccess(err) && bytes != sectors * SECTOR) {
      err = DiskLib_MakeErrorFromAioMgr(AioMgr_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_NOSPC));
   }
   std::vector<DiskLibError> results(jobs.size(), err);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": writing %llu sectors of new grains at sector %llu "
                  "failed: %s\n", e->path, (unsigned long long)sectors, (unsigned long long)at,
                  DiskLib_ErrorText(err));
      AioMgr_Sync(e->file);
      if (at + sectors == e->allocationEnd) {
         e->allocationEnd = at;   /* nothing was appended after them */
      }
   } else {
      DiskLibStep("grain-data-written");
      std::vector<uint64_t> tables(jobs.size());
      for (size_t i = 0; i < jobs.size(); i++) {
         tables[i] = SetEntries(jobs[i], (uint32_t)jobs[i]->at, true);
      }
      for (size_t i = 0; i < jobs.size(); i++) {
         if (i == 0 || tables[i] != tables[i - 1]) {
            DiskLibError changed = MarkChanged(e, tables[i]);
            for (size_t k = i; k < jobs.size() && tables[k] == tables[i]; k++) {
               results[k] = changed;
            }
         }
      }
   }
   for (size_t i = 0; i < jobs.size(); i++) {
      Finish(jobs[i], results[i]);
   }
}

/* Writes the grains of jobs that follow each other (file and disk) in one transfer. */
void
WriteGrains(SparseExtent *e, std::vector<AllocJob *> jobs)
{
   GrainWrite *w = new GrainWrite{e, std::move(jobs), 0, 0};
   std::vector<AioMgrIovec> v;
   v.reserve(w->jobs.size());
   for (AllocJob *job : w->jobs) {
      uint64_t bytes = job->sectors * SECTOR;
      /* Grains borrowed from one buffer of the caller's stay one entry. */
      if (!v.empty() && static_cast<uint8_t *>(v.back().base) + v.back().length == job->data &&
          v.back().length + bytes <= UINT32_MAX) {
         v.back().length += (uint32_t)bytes;
      } else {
         v.push_back({job->data, (uint32_t)bytes});
      }
      w->sectors += job->sectors;
   }
   AllocJob *first = w->jobs.front();
   w->at = first->at;
   AioMgrError aerr = DiskLibCrypt_Queue(e->key, e->file, v.data(), (int)v.size(), true,
                                         w->at * SECTOR, w->sectors * SECTOR, GrainsWritten, w,
                                         first->grainStart + e->extentStart);
   if (aerr != AIOMGR_ACCEPTED) {
      GrainsWritten(w, nullptr, 0, aerr);
   }
}

}  // namespace

/* Allocations whose data write waits for the end of the batch, in the order they were stored. */
struct SparseAllocBatch {
   bool active;
   std::vector<AllocJob *> jobs;
};

namespace {

/* All data of the grains is at hand: store them (or mark them zero grains). */
void
Store(AllocJob *job)
{
   SparseExtent *e = job->e;
   DiskLibError readErr = job->readResult.load();
   if (!DiskLib_IsSuccess(readErr)) {
      Log_Message("DISKLIB-SPARSE: \"%s\": reading the parent for a new grain failed: %s\n",
                  e->path, DiskLib_ErrorText(readErr));
      Finish(job, readErr);
      return;
   }
   if (job->ownsData) {
      uint64_t offset = (job->piece->startSector - job->grainStart) * SECTOR;
      IOV_CopyToBuffer(job->piece->entries, (int)job->piece->entryCount, job->data + offset,
                       job->piece->byteCount);
   }
   if (e->header != nullptr && (e->header->flags & SPARSE_FLAG_ZEROED_GTE) != 0 &&
       SparseExtentIsAllZero(job->data, job->sectors * SECTOR)) {
      Finish(job, MarkChanged(e, SetEntries(job, GTE_ZERO, false)));
      return;
   }
   job->at = e->allocationEnd;
   e->allocationEnd += job->sectors;
   DiskLibStep("grain-allocated");
   if (e->allocBatch != nullptr && e->allocBatch->active) {
      e->allocBatch->jobs.push_back(job);
      return;
   }
   WriteGrains(e, {job});
}

void
ParentRead(void *data, DiskLibError result)
{
   AllocJob *job = static_cast<AllocJob *>(data);
   if (!DiskLib_IsSuccess(result)) {
      job->readResult.store(result);
   }
   if (job->readsLeft.fetch_sub(1) == 1) {
      Store(job);
   }
}

/*
 * The job's grain buffer: zeros, but for the piece's own bytes when its
 * buffers hold all of them (Store copies them in over whatever is there).
 * A piece of whole grains in one page-aligned buffer, where no parent read
 * lands (borrow), is written from that buffer as it is: the write only
 * reads it and ends before the piece completes.
 */
void
AllocGrains(AllocJob *job, bool borrow)
{
   const AioMgrRequest *piece = job->piece;
   size_t bytes = (size_t)(job->sectors * SECTOR);
   size_t offset = (size_t)((piece->startSector - job->grainStart) * SECTOR);
   if (borrow && offset == 0 && piece->byteCount == bytes && piece->entryCount == 1 &&
       piece->entries[0].length == bytes && bytes % 4096 == 0 &&
       reinterpret_cast<uintptr_t>(piece->entries[0].base) % 4096 == 0) {
      job->data = static_cast<uint8_t *>(piece->entries[0].base);
      job->ownsData = false;
      return;
   }
   job->ownsData = true;
   uint64_t held = 0;
   for (uint32_t i = 0; i < piece->entryCount; i++) {
      held += piece->entries[i].length;
   }
   if (held < piece->byteCount || offset + piece->byteCount > bytes) {
      job->data = static_cast<uint8_t *>(SparseTables_AlignedZeroed(bytes));
      return;
   }
   size_t rounded = (bytes + 4095) / 4096 * 4096;
   auto *data = static_cast<uint8_t *>(aligned_alloc(4096, rounded));
   if (data == nullptr) {
      Panic("DISKLIB-SPARSE: out of memory for %zu bytes\n", bytes);
   }
   size_t pieceEnd = offset + (size_t)piece->byteCount;
   memset(data, 0, offset);
   memset(data + pieceEnd, 0, rounded - pieceEnd);
   job->data = data;
}

/* Reads sectors [from, to) of the extent through the chain into the job's buffer. */
void
QueueParentRead(AllocJob *job, uint64_t linkStart, uint64_t from, uint64_t to)
{
   job->readsLeft.fetch_add(1);
   uint64_t count = to - from;
   AioMgrRequest *req = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(req, false, linkStart + from, count, SECTOR,
                            job->data + (from - job->grainStart) * SECTOR);
   DiskLibCompletion *c = DiskLibCompletion_New(count * SECTOR, ParentRead, job, true);
   const DiskChainOps *ops =
      static_cast<const DiskChainOps *>(reinterpret_cast<DiskObject *>(job->chain)->ops);
   DiskLibError err = ops->QueueIO(job->chain, req, c, DISKLINK_IO_NO_COPY_ON_READ);
   AioMgr_FreeRequest(req);
   if (err != DISKLIBERR_PENDING) {
      DiskLibIO_CompletePart(c, count * SECTOR, DiskLib_IsSuccess(err) ? DISKLIBERR_FAILED : err);
   }
}

}  // namespace

bool
SparseExtentPendingOverlap(SparseExtent *e, uint64_t sector, uint64_t count,
                           SparseAllocation **allocation)
{
   uint64_t g = e->tables->grainSize;
   uint64_t start = sector / g * g;
   uint64_t end = (sector + count + g - 1) / g * g;
   for (SparseAllocation *a = e->pendingAllocations; a != nullptr; a = a->next) {
      if (start < a->start + a->sectors && a->start < end) {
         *allocation = a;
         return true;
      }
   }
   return false;
}

void
SparseExtentWaitForAllocation(SparseAllocation *allocation, DiskChain *chain,
                              AioMgrRequest *piece, DiskLibCompletion *completion)
{
   allocation->waiters.push_back({chain, piece, completion});
}

void
SparseExtentAllocate(SparseExtent *e, DiskChain *chain, const SparseParentPlace *parent,
                     AioMgrRequest *piece, DiskLibCompletion *completion, bool zeroGrain)
{
   SparseTables *t = e->tables;
   uint64_t g = t->grainSize;
   uint64_t s = piece->startSector;
   uint64_t end = s + piece->sectorCount;
   AllocJob *job = new AllocJob();
   job->e = e;
   job->chain = chain;
   job->piece = piece;
   job->completion = completion;
   job->grainStart = s / g * g;
   job->sectors = (end + g - 1) / g * g - job->grainStart;
   job->readsLeft.store(1);   /* held until every read is queued */
   job->readResult.store(DISKLIBERR_SUCCESS);
   SparseAllocation *a = new SparseAllocation();
   a->start = job->grainStart;
   a->sectors = job->sectors;
   a->next = e->pendingAllocations;
   e->pendingAllocations = a;
   job->allocation = a;

   /* Copy-on-write: the rest of the grains from the parent, zeros past its end. */
   bool fromParent = !zeroGrain && parent != nullptr;
   uint64_t grainEnd = job->grainStart + job->sectors;
   uint64_t limit = fromParent && parent->capacity > parent->linkStart
                       ? std::min(grainEnd, parent->capacity - parent->linkStart)
                       : 0;
   bool readsPiece = false;   /* one parent read covers the piece's own sectors too */
   if (limit > job->grainStart) {
      uint32_t threshold = DiskLib_Options()->sparseRFPWriteSizeThreshold;
      bool inside = s % g != 0 && end % g != 0;
      readsPiece = limit % g != 0 || (piece->sectorCount < threshold && inside);
   }
   AllocGrains(job, !readsPiece);
   if (limit > job->grainStart) {
      if (readsPiece) {
         QueueParentRead(job, parent->linkStart, job->grainStart, limit);
      } else {
         if (s > job->grainStart) {
            QueueParentRead(job, parent->linkStart, job->grainStart, std::min(s, limit));
         }
         if (end < limit) {
            QueueParentRead(job, parent->linkStart, end, limit);
         }
      }
   }
   ParentRead(job, DISKLIBERR_SUCCESS);
}

bool
SparseExtentBeginBatch(SparseExtent *e)
{
   if (e->allocBatch == nullptr) {
      e->allocBatch = new SparseAllocBatch{false, {}};
   }
   if (e->allocBatch->active) {
      return false;
   }
   e->allocBatch->active = true;
   return true;
}

void
SparseExtentEndBatch(SparseExtent *e, bool outermost)
{
   if (!outermost) {
      return;
   }
   SparseAllocBatch *batch = e->allocBatch;
   batch->active = false;   /* what the writes' completions allocate goes out at once */
   if (batch->jobs.empty()) {
      return;
   }
   std::vector<AllocJob *> jobs;
   jobs.swap(batch->jobs);
   /*
    * One transfer per stretch that follows on both the file and the disk,
    * of bounded size; the last job's completion may close the extent, so
    * the groups are all made before the first is queued.
    */
   std::vector<std::vector<AllocJob *>> groups;
   uint64_t groupSectors = 0;
   for (AllocJob *job : jobs) {
      AllocJob *last = groups.empty() ? nullptr : groups.back().back();
      bool follows = last != nullptr && job->at == last->at + last->sectors &&
                     job->grainStart == last->grainStart + last->sectors;
      if (!follows || groupSectors + job->sectors > MAX_BATCH_SECTORS ||
          groups.back().size() >= MAX_BATCH_JOBS) {
         groups.emplace_back();
         groupSectors = 0;
      }
      groups.back().push_back(job);
      groupSectors += job->sectors;
   }
   for (std::vector<AllocJob *> &group : groups) {
      WriteGrains(e, std::move(group));
   }
}

void
SparseExtentFreeBatch(SparseExtent *e)
{
   delete e->allocBatch;
   e->allocBatch = nullptr;
}
