/*
 * diskChainIO.cpp --
 *
 *    Chain I/O (disklib/diskChain.h): routing the pieces of a request
 *    between the links of a chain, copy-on-read into the copy target, and
 *    the two whole-disk walks built on the routing, CopyTo and Combine.
 *    Both walks drive a null read of the disk through the chain with an
 *    override record that takes every piece, so they move only what the
 *    links hold.
 *
 *    Copy-on-read: a piece read from a parent of the copy target is read
 *    as a whole 128-sector span, handed to the caller, and the span is
 *    then written into the copy target through an override that writes
 *    only the sectors the copy target does not hold (state 1 pieces): a
 *    sector the child already has is never overwritten with older parent
 *    data. Spans are registered under the chain's mutex from the moment
 *    the parent is read: a guest write that arrives while a span is being
 *    written waits until that write ends, and a span that a guest write
 *    overlapped (in flight or since the span was read) is dropped instead
 *    of written, so a copy-on-read never lands after, or over, a guest
 *    write to the same sectors.
 *
 *    Combine: at most one per chain; its state is read and changed only
 *    under the chain's mutex, since run completions (I/O threads), the
 *    caller's steps and CancelCombine meet on it. The completion function
 *    and the continuation are called without the mutex held. The state is
 *    freed once the combine has ended and no run is still in flight.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "disklib/diskChain.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibStats.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

namespace {

constexpr uint32_t SECTOR = 512;
// Counted in sectors: 128 sectors of 512 bytes make a 64 KiB span, aligned to a multiple of 128.
constexpr uint64_t COR_SPAN = 128;

const DiskLinkOps *
Ops(DiskLink *link)
{
   return DiskLink_OpsOf(link);
}

// Nodes are linked from the top of the chain to its base: next leads to the parent and is null at
// the base, previous leads back toward the top.
DiskChainNode *
ParentOf(DiskLink *link)
{
   return DiskChain_NodeOf(link)->next;
}

/* Whether node is link's node or lies below it (one of its parents). */
bool
IsAtOrBelow(const DiskChainNode *node, DiskLink *link)
{
   for (DiskChainNode *n = DiskChain_NodeOf(link); n != nullptr; n = n->next) {
      if (n == node) {
         return true;
      }
   }
   return false;
}

// The size is rounded up to whole 4096-byte pages, so 5000 bytes give 8192, and a request for 0
// bytes still gets one page. The contents are not initialised, and the owner releases the buffer
// with free(). Failure panics, so callers do not test for null.
void *
AlignedBuffer(uint64_t bytes)
{
   void *p = nullptr;
   size_t size = (size_t)((bytes + 4095) & ~4095ull);
   if (posix_memalign(&p, 4096, size != 0 ? size : 4096) != 0) {
      Panic("DISKLIB-CHAIN: no memory for a %llu-byte buffer\n", (unsigned long long)bytes);
   }
   return p;
}

// Reports the result through the completion and returns PENDING even though the work is over, so a
// caller has one place to look for the outcome. The completion may have run to its end by the time
// this returns; whatever it frees must not be touched afterwards.
DiskLibError
CompleteNow(DiskLibCompletion *completion, uint64_t bytes, DiskLibError err)
{
   DiskLibIO_CompletePart(completion, bytes, err);
   return DISKLIBERR_PENDING;
}

/* A write of zeros over the piece's sectors from the library's zero region. */
DiskLibError
WriteZeros(DiskChain *chain, DiskLink *link, DiskExtent *extent, const AioMgrRequest *piece,
           DiskLibCompletion *completion, uint32_t flags)
{
   uint64_t bytes = piece->byteCount;
   // Rounded up, so a remainder gets an entry of its own: a piece of two and a half zero buffers
   // needs three entries.
   uint32_t n = (uint32_t)((bytes + DISKLIB_ZERO_BUFFER_SIZE - 1) / DISKLIB_ZERO_BUFFER_SIZE);
   AioMgrRequest *zeros = AioMgr_AllocRequest(n != 0 ? n : 1);
   zeros->isWrite = 1;
   zeros->startSector = piece->startSector;
   zeros->sectorCount = piece->sectorCount;
   zeros->byteCount = bytes;
   zeros->entryCount = n;
   zeros->entries = zeros->inlineEntries;
   for (uint32_t i = 0; i < n; i++) {
      uint64_t left = bytes - (uint64_t)i * DISKLIB_ZERO_BUFFER_SIZE;
      // Each entry points at the same shared buffer. The cast only satisfies the entry's type: the
      // request is a write, which reads from this memory.
      zeros->inlineEntries[i].base = const_cast<uint8_t *>(DiskLibZeroBuffer());
      // The last entry carries what is left, so the entry lengths add up to byteCount exactly.
      zeros->inlineEntries[i].length =
         (uint32_t)(left < DISKLIB_ZERO_BUFFER_SIZE ? left : DISKLIB_ZERO_BUFFER_SIZE);
   }
   // The request is freed right after this call, even when the I/O is still pending, so the link's
   // DoExtentIO must be finished with the request structure when it returns. The reads issued
   // elsewhere in this code rely on the same rule.
   DiskLibError err = Ops(link)->DoExtentIO(link, chain, extent, zeros, completion, flags);
   AioMgr_FreeRequest(zeros);
   return err;
}

/*
 * The routing of a piece without an override of its own; override is
 * handed on to the parent when the piece goes there (walks route their
 * pieces through this too).
 */
DiskLibError RouteNormally(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                           AioMgrRequest *piece, DiskLibCompletion *completion, uint32_t state,
                           DiskLibPieceOverride override, uint32_t flags);

/* ---- Copy-on-read ---- */

struct CorSpan {
   // The range is half-open: start is included and end is not, in sectors of the disk.
   uint64_t start;
   uint64_t end;
   bool spoiled;        /* a guest write overlapped it: never written */
   // Set under the chain's mutex by CorReadDone once it has decided to write. From then on an
   // overlapping guest write is parked in waiters; before that it marks the span spoiled and goes
   // ahead.
   bool writing;
   struct Waiter {
      // A copy owned by the waiter and freed by ReleaseSpan, because the writer's own request may
      // be gone by then.
      AioMgrRequest *request;
      DiskLibCompletion *completion;
      uint32_t flags;
   };
   std::vector<Waiter> waiters;   /* guest writes held until the span's write ends */
};

// A guest write in flight, as a half-open sector range. It stays listed from QueueGuestWrite until
// GuestWriteEnded.
struct GuestWrite {
   uint64_t start;
   uint64_t end;
};

}  // namespace

// Both lists are guarded by the chain's mutex. They are std::list because GuestWriteDone keeps an
// iterator to its entry, which has to stay valid while other entries come and go.
struct DiskChainCopyOnRead {
   std::list<CorSpan *> spans;
   std::list<GuestWrite> writes;
};

namespace {

bool
Overlaps(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2)
{
   // With half-open ranges, neighbours do not overlap: 0..128 and 128..256 give 128 < 128, which
   // is false.
   return s1 < e2 && s2 < e1;
}

// State of one copy-on-read, from the parent's read to the end of the write into the copy target.
// CorReadDone frees it when nothing is to be written, CorWriteDone otherwise.
struct CorRead {
   DiskLibOverride override;   /* first: the write's override */
   DiskChain *chain;
   DiskLink *link;
   DiskExtent *extent;
   AioMgrRequest *caller;      /* a copy of the caller's piece */
   DiskLibCompletion *callerCompletion;
   AioMgrRequest *span;
   void *bounce;
   CorSpan *registered;
   uint32_t flags;
};

// Carries what GuestWriteEnded needs to unlist the write and then pass the result on to the
// writer's own completion.
struct GuestWriteDone {
   DiskChain *chain;
   std::list<GuestWrite>::iterator entry;
   DiskLibCompletion *completion;
   uint64_t bytes;
};

DiskLibError QueueGuestWrite(DiskChain *chain, AioMgrRequest *request,
                             DiskLibCompletion *completion, uint32_t flags);

// Ends a span's life, whether or not it was written. The span is unlisted before its waiters are
// queued again, otherwise they would find it still writing and park on it once more.
void
ReleaseSpan(DiskChain *chain, CorSpan *span)
{
   std::vector<CorSpan::Waiter> waiters;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      chain->cor->spans.remove(span);
      // The waiters are taken out under the mutex but issued without it, because QueueGuestWrite
      // locks the same non-recursive mutex and would deadlock.
      waiters.swap(span->waiters);
   }
   delete span;
   for (CorSpan::Waiter &w : waiters) {
      // A waiter goes through the full check again, so it can spoil or wait for another span that
      // overlaps it. If it parks again, QueueGuestWrite makes a new copy, which is why this one
      // can be freed next.
      QueueGuestWrite(chain, w.request, w.completion, w.flags);
      AioMgr_FreeRequest(w.request);
   }
}

// Leaves the registered span alone. Callers save the chain and the span first, free the record,
// and then call ReleaseSpan.
void
FreeCorRead(CorRead *r)
{
   AioMgr_FreeRequest(r->caller);
   AioMgr_FreeRequest(r->span);
   free(r->bounce);
   delete r;
}

// The write is unlisted before its owner hears of the result, so by the time the owner reacts,
// this write no longer blocks copy-on-read of the same sectors.
void
GuestWriteEnded(void *data, DiskLibError result)
{
   GuestWriteDone *g = static_cast<GuestWriteDone *>(data);
   {
      std::lock_guard<std::mutex> hold(*g->chain->lock);
      g->chain->cor->writes.erase(g->entry);
   }
   DiskLibCompletion *c = g->completion;
   uint64_t bytes = g->bytes;
   delete g;
   DiskLibIO_CompletePart(c, bytes, result);
}

// Entry for guest writes on a chain with a copy target. The write is checked against every
// registered span and then either parked or listed and issued. For example, a write of sectors
// 100..107 that meets span 0..128 while the parent is still being read spoils the span and
// proceeds at once.
DiskLibError
QueueGuestWrite(DiskChain *chain, AioMgrRequest *request, DiskLibCompletion *completion,
                uint32_t flags)
{
   uint64_t s = request->startSector;
   uint64_t e = s + request->sectorCount;
   GuestWriteDone *g = nullptr;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      for (CorSpan *span : chain->cor->spans) {
         if (!Overlaps(s, e, span->start, span->end)) {
            continue;
         }
         if (span->writing) {
            // Parking ends the check: the write is not listed as in flight yet. Spans already
            // marked spoiled by this loop stay so, which only means that they are not copied.
            span->waiters.push_back({AioMgr_CopyRequest(request), completion, flags});
            return DISKLIBERR_PENDING;
         }
         // The span's data was or is being read from the parent and may be older than this write,
         // so CorReadDone must not store it.
         span->spoiled = true;
      }
      // Listed in the same hold of the mutex as the span check. CorReadDone decides under that
      // mutex too, so one of the two sees the other: either the write finds writing set, or the
      // read finds the write listed or its span spoiled.
      g = new GuestWriteDone{chain, chain->cor->writes.insert(chain->cor->writes.end(), {s, e}),
                             completion, request->byteCount};
   }
   // The wrapper stands in front of the caller's completion so that GuestWriteEnded can unlist the
   // write first.
   DiskLibCompletion *wrapper =
      DiskLibCompletion_New(request->byteCount, GuestWriteEnded, g, true);
   DiskLink *top = chain->head->link;
   return Ops(top)->QueueIO(top, chain, request, wrapper, nullptr, flags);
}

/* Writes into the copy target only what it does not hold. */
DiskLibError
CorWriteOverride(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
                 DiskLibCompletion *completion, uint32_t state, DiskLibOverride *)
{
   // Allocated pieces hold newer data and zero pieces mask the parent, so both are reported as
   // done without touching the link. Their bytes must still be reported, or the span's completion
   // would not add up.
   if (state != DISKLIB_PIECE_UNALLOCATED) {
      return CompleteNow(completion, piece->byteCount, DISKLIBERR_SUCCESS);
   }
   return Ops(link)->DoExtentIO(link, chain, extent, piece, completion,
                                DISKLINK_IO_INTERNAL_WRITE);
}

// A failure is only logged: the reader got its data from CorReadDone and the parent still holds
// the sectors. The span is released in either case, because guest writes may be waiting on it.
void
CorWriteDone(void *data, DiskLibError result)
{
   CorRead *r = static_cast<CorRead *>(data);
   if (!DiskLib_IsSuccess(result)) {
      Log_Message("DISKLIB-CHAIN: copy-on-read of sectors %llu..%llu not written: %s\n",
                  (unsigned long long)r->span->startSector,
                  (unsigned long long)(r->span->startSector + r->span->sectorCount - 1),
                  DiskLib_ErrorText(result));
   }
   DiskChain *chain = r->chain;
   CorSpan *span = r->registered;
   FreeCorRead(r);
   ReleaseSpan(chain, span);
}

// Serves the caller first and then decides whether the span is written. The caller's buffers are
// filled before its completion runs, and after that only the bounce buffer is used, because the
// caller may reuse its own memory.
void
CorReadDone(void *data, DiskLibError result)
{
   CorRead *r = static_cast<CorRead *>(data);
   DiskChain *chain = r->chain;
   if (!DiskLib_IsSuccess(result)) {
      // Nothing is written after a failed read, but the span still has to be unlisted and freed.
      DiskLibIO_CompletePart(r->callerCompletion, r->caller->byteCount, result);
      CorSpan *span = r->registered;
      FreeCorRead(r);
      ReleaseSpan(chain, span);
      return;
   }
   // Position of the caller's piece inside the bounce buffer. A piece of 4 sectors at 130 with a
   // span from 128 gives (130 - 128) * 512 = 1024, and 2048 bytes are copied from there.
   uint64_t offset = (r->caller->startSector - r->span->startSector) * SECTOR;
   IOV_CopyFromBuffer(static_cast<uint8_t *>(r->bounce) + offset, r->caller->byteCount,
                      r->caller->entries, (int)r->caller->entryCount);
   DiskLibIO_CompletePart(r->callerCompletion, r->caller->byteCount, DISKLIBERR_SUCCESS);

   bool write;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      CorSpan *span = r->registered;
      write = !span->spoiled;
      // Catches guest writes that were listed before this span was registered: they had no span to
      // mark as spoiled.
      for (const GuestWrite &g : chain->cor->writes) {
         if (Overlaps(g.start, g.end, span->start, span->end)) {
            write = false;
         }
      }
      // Set in the same hold of the mutex as the decision, so no guest write can slip in between
      // the check and the start of the write.
      span->writing = write;
   }
   if (!write) {
      CorSpan *span = r->registered;
      FreeCorRead(r);
      ReleaseSpan(chain, span);
      return;
   }
   // The request that described the read now describes the write: same sectors, same bounce
   // buffer.
   r->span->isWrite = 1;
   DiskLink *target = chain->copyTarget->link;
   DiskLibCompletion *c = DiskLibCompletion_New(r->span->byteCount, CorWriteDone, r, true);
   r->override.function = CorWriteOverride;
   // Queued at the copy target and not at the top of the chain, so links above it are not
   // involved. CorWriteOverride then filters the pieces by their state in that link.
   Ops(target)->QueueIO(target, chain, r->span, c, &r->override,
                        DISKLINK_IO_INTERNAL_WRITE | DISKLINK_IO_NO_COPY_ON_READ);
}

// Widens a piece to its span, registers the span and reads it from the parent's extent into a
// bounce buffer. CorReadDone takes over from there, possibly before this function returns.
DiskLibError
CopyOnRead(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
           DiskLibCompletion *completion, uint32_t flags)
{
   const DiskExtentNode *node =
      static_cast<const DiskExtentNode *>(reinterpret_cast<DiskObject *>(extent)->node);
   // Rounds the start down and the end up to span borders. A piece of 130 sectors at 130 ends at
   // 260, so the span runs from 128 to (260 + 127) / 128 * 128 = 384.
   uint64_t start = piece->startSector / COR_SPAN * COR_SPAN;
   uint64_t end = (piece->startSector + piece->sectorCount + COR_SPAN - 1) / COR_SPAN * COR_SPAN;
   /* The span is read from this one extent. */
   start = std::max(start, node->start);
   // With an extent that ends at sector 300, a span of 128..384 is cut to 128..300.
   end = std::min(end, node->start + node->length);

   CorRead *r = new CorRead{};
   r->chain = chain;
   r->link = link;
   r->extent = extent;
   // Copied because the read may finish after the routing code has freed the piece it passed in.
   r->caller = AioMgr_CopyRequest(piece);
   r->callerCompletion = completion;
   r->flags = flags;
   r->bounce = AlignedBuffer((end - start) * SECTOR);
   r->span = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(r->span, false, start, end - start, SECTOR, r->bounce);
   r->registered = new CorSpan{start, end, false, false, {}};
   {
      // Registration has to come before the read is issued: a guest write that arrives in between
      // must find a span to spoil, or stale data could reach the copy target.
      std::lock_guard<std::mutex> hold(*chain->lock);
      chain->cor->spans.push_back(r->registered);
   }
   DiskLibCompletion *c = DiskLibCompletion_New(r->span->byteCount, CorReadDone, r, true);
   // The read uses a copy because CorReadDone may run inside DoExtentIO, and it turns r->span into
   // a write or frees it together with r. After the call r must not be touched.
   AioMgrRequest *read = AioMgr_CopyRequest(r->span);
   Ops(link)->DoExtentIO(link, chain, extent, read, c, flags);
   AioMgr_FreeRequest(read);
   return DISKLIBERR_PENDING;
}

// Decides by the piece's state in this link. Allocated pieces are served here; reads of
// unallocated ones go to the parent, or give zeros when there is none; writes stay in this link,
// and zero writes are stored only where the parent's data would otherwise show through.
DiskLibError
RouteNormally(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
              DiskLibCompletion *completion, uint32_t state, DiskLibPieceOverride override,
              uint32_t flags)
{
   DiskChainNode *parent = ParentOf(link);
   DiskChainNode *self = DiskChain_NodeOf(link);
   if (piece->isWrite != 0 && (self == chain->usageLink1 || self == chain->usageLink2)) {
      flags |= DISKLINK_IO_USAGE;   /* the link counts the blocks written into it */
   }
   if (state == DISKLIB_PIECE_ALLOCATED) {
      // Only plain reads start a copy-on-read; those of a walk carry an override and do not. The
      // link must lie strictly below the copy target. In a chain A, B, C from the top with copy
      // target B, data found in A or B is read directly, while data found in C is also copied into
      // B.
      if (piece->isWrite == 0 && override == nullptr && chain->copyTarget != nullptr &&
          (flags & DISKLINK_IO_NO_COPY_ON_READ) == 0 &&
          DiskChain_NodeOf(link) != chain->copyTarget &&
          IsAtOrBelow(DiskChain_NodeOf(link), chain->copyTarget->link)) {
         /* The sectors come from a parent of the copy target. */
         return CopyOnRead(chain, link, extent, piece, completion, flags);
      }
      DiskLibStats_Account(chain, link, extent, piece);
      return Ops(link)->DoExtentIO(link, chain, extent, piece, completion, flags);
   }
   // A zero piece does not go to the parent: its state says that this link hides whatever the
   // parent holds there.
   if (piece->isWrite == 0) {
      if (parent != nullptr && state == DISKLIB_PIECE_UNALLOCATED) {
         // The parent's QueueIO gets the same completion, so the bytes it reports count directly
         // toward the original request.
         return Ops(parent->link)->QueueIO(parent->link, chain, piece, completion, override,
                                           flags | DISKLINK_IO_REFRESH_ID);
      }
      // A null request has no data to fill, only a range, so it is completed as it is.
      if (!DiskLib_IsNullRequest(piece)) {
         AioMgr_ZeroRequest(piece);
      }
      return CompleteNow(completion, piece->byteCount, DISKLIBERR_SUCCESS);
   }
   // Real data is written into this link even where it holds nothing yet, so parents are not
   // changed by writes to a child.
   if (!DiskLib_IsNullRequest(piece) && !AioMgr_IsZeroRequest(piece)) {
      DiskLibStats_Account(chain, link, extent, piece);
      return Ops(link)->DoExtentIO(link, chain, extent, piece, completion, flags);
   }
   if (parent != nullptr && state == DISKLIB_PIECE_UNALLOCATED) {
      /* The child masks the parent's data with zeros. */
      return WriteZeros(chain, link, extent, piece, completion, flags);
   }
   // The sectors already read as zeros here, either because of the zero state or because no parent
   // lies below, so the write is completed without I/O and takes no space.
   return CompleteNow(completion, piece->byteCount, DISKLIBERR_SUCCESS);
}

/* ---- Sequential steps of a walk ---- */

/*
 * A run of sectors that a walk moves in steps, one after another: a step
 * that completes while it is being issued lets the loop go on; one that
 * goes asynchronous resumes the loop from its completion.
 */
struct StepRun {
   // First sector not yet issued. It moves forward before a step starts, so end - next is what no
   // step has taken.
   uint64_t next;
   uint64_t end;
   uint64_t chunk;
   std::atomic<int> issue{0};   /* 1 issuing, 2 completed while issuing, 0 neither */
   void (*issueStep)(StepRun *run, uint64_t start, uint64_t sectors);
   bool (*stop)(StepRun *run);  /* true: complete the rest with the walk's failure */
   // Called once, when the range is used up or stop returned true. It may free the run, so neither
   // RunSteps nor StepEnded touches the run after it.
   void (*finish)(StepRun *run);
};

// Steps that complete while being issued are handled by this loop and not by nested calls, so a
// long run of them does not deepen the stack.
void
RunSteps(StepRun *run)
{
   while (run->next < run->end) {
      if (run->stop(run)) {
         run->finish(run);
         return;
      }
      uint64_t n = std::min(run->chunk, run->end - run->next);
      uint64_t start = run->next;
      run->next += n;
      // Must be set before the step is issued, since StepEnded may run inside issueStep or on
      // another thread at any moment from then on.
      run->issue.store(1);
      run->issueStep(run, start, n);
      // A value of 2 means that the step has ended and the loop still owns the run. Otherwise the
      // exchange hands the run to the step's completion, which may already be running on another
      // thread, so the run must not be touched again here.
      if (run->issue.exchange(0) != 2) {
         return;   /* pending: the step's end resumes the loop */
      }
   }
   run->finish(run);
}

/* Called once when a step has ended. */
void
StepEnded(StepRun *run)
{
   // For an asynchronous step the loop has already changed 1 to 0, so this exchange returns 0 and
   // the loop resumes on the completing thread. The 2 left behind is overwritten by the next
   // step's store.
   if (run->issue.exchange(2) == 1) {
      return;      /* ended while being issued: the loop goes on */
   }
   RunSteps(run);
}

/* ---- CopyTo ---- */

struct CopyWalk {
   // CopyOverride casts the override pointer back to CopyWalk, which works only while this is the
   // first member. One record serves the whole walk, on the source and on the destination.
   DiskLibOverride override;   /* first */
   DiskChain *source;
   DiskChain *destination;
   DiskLibProgress *progress;
   bool writeZeros;
   bool topLinkOnly;   /* the destination shares the source's parents */
   bool skipZeros;
   // Any failure stored here stops the remaining runs and makes later pieces complete with it. It
   // is atomic because steps end on different threads.
   std::atomic<DiskLibError> failed{DISKLIBERR_SUCCESS};
   DiskLibDoneFunc done;
   void *doneData;
};

// Runs when each byte of the walk has been reported, so no run needs the record any more. The
// progress record comes from calloc and may be null, which free() accepts.
void
CopyWalkEnded(void *data, DiskLibError result)
{
   CopyWalk *w = static_cast<CopyWalk *>(data);
   if (w->done != nullptr) {
      w->done(w->doneData, result);
   }
   free(w->progress);
   delete w;
}

// Counts the bytes whether or not they succeeded, then turns a success into CANCELLED if the
// progress record asks for it. A real error is kept. With a null progress there is no cancellation
// to see.
DiskLibError
FinishPiece(DiskLibProgress *progress, uint64_t bytes, DiskLibError result)
{
   DiskLibProgressAdd(progress, bytes);
   if (DiskLib_IsSuccess(result) && progress != nullptr && progress->cancelled) {
      return DISKLIBERR_CANCELLED;
   }
   return result;
}

// The step functions cast the StepRun pointer back to CopyRun, so run has to stay the first
// member.
struct CopyRun {
   StepRun run;
   CopyWalk *walk;
   DiskLink *link;
   DiskExtent *extent;
   DiskLibCompletion *completion;   /* the walk's piece */
   bool zeros;                      /* write zeros (a null write), not a copy */
   // False for runs on the destination: their bytes belong to a source piece that ZeroPieceDone
   // counts, and counting both would advance the progress twice.
   bool counted;                    /* the steps advance the walk's progress */
   DiskChain *chain;
};

struct CopyStep {
   CopyRun *run;
   AioMgrRequest *request;
   void *buffer;
   // False when buffer is the library's shared zero buffer, which must not be freed.
   bool ownBuffer;
};

// The order matters. A failure is stored before StepEnded, so that the next step is not started.
// The step's bytes are reported after it, because the walk can end and free its record once all
// bytes are in, while the resumed loop still reads that record.
void
CopyStepEnd(CopyStep *s, DiskLibError result)
{
   CopyRun *r = s->run;
   uint64_t bytes = s->request->byteCount;
   result = FinishPiece(r->counted ? r->walk->progress : nullptr, bytes, result);
   if (!DiskLib_IsSuccess(result)) {
      r->walk->failed.store(result);
   }
   if (s->ownBuffer) {
      free(s->buffer);
   }
   AioMgr_FreeRequest(s->request);
   delete s;
   DiskLibCompletion *c = r->completion;
   StepEnded(&r->run);   /* may free r once its last step has ended */
   DiskLibIO_CompletePart(c, bytes, result);
}

void
CopyWriteDone(void *data, DiskLibError result)
{
   CopyStepEnd(static_cast<CopyStep *>(data), result);
}

void
CopyReadDone(void *data, DiskLibError result)
{
   CopyStep *s = static_cast<CopyStep *>(data);
   if (!DiskLib_IsSuccess(result)) {
      CopyStepEnd(s, result);
      return;
   }
   const uint8_t *bytes = static_cast<const uint8_t *>(s->buffer);
   size_t n = (size_t)s->request->byteCount;
   // If the first byte is 0 and each byte equals the one after it, the whole buffer is zero. The n
   // == 0 test keeps n - 1 from wrapping around.
   if (s->run->walk->skipZeros && (n == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, n - 1) == 0))) {
      CopyStepEnd(s, DISKLIBERR_SUCCESS);   /* the destination already reads zeros there */
      return;
   }
   s->request->isWrite = 1;
   DiskLibCompletion *c = DiskLibCompletion_New(s->request->byteCount, CopyWriteDone, s, true);
   DiskChain *dest = s->run->walk->destination;
   // Goes through the destination's normal entry, so its own copy-on-read bookkeeping applies to
   // this write as to a guest's.
   DiskChainQueueIO(dest, s->request, c, 0);
}

void
CopyIssueStep(StepRun *run, uint64_t start, uint64_t sectors)
{
   CopyRun *r = reinterpret_cast<CopyRun *>(run);
   CopyStep *s = new CopyStep{r, AioMgr_AllocRequest(1), nullptr, false};
   uint64_t bytes = sectors * SECTOR;
   // A zero step that fits uses the shared zero buffer and saves an allocation; a larger one gets
   // a cleared buffer of its own.
   if (r->zeros && bytes <= DISKLIB_ZERO_BUFFER_SIZE) {
      s->buffer = const_cast<uint8_t *>(DiskLibZeroBuffer());
   } else {
      s->buffer = AlignedBuffer(bytes);
      s->ownBuffer = true;
      if (r->zeros) {
         memset(s->buffer, 0, bytes);
      }
   }
   AioMgr_InitSingleRequest(s->request, r->zeros, start, sectors, SECTOR, s->buffer);
   if (r->zeros) {
      DiskLibCompletion *c = DiskLibCompletion_New(bytes, CopyWriteDone, s, true);
      // The piece is already allocated in this extent, so the zeros are written straight into it
      // without being routed again.
      Ops(r->link)->DoExtentIO(r->link, r->chain, r->extent, s->request, c, 0);
   } else {
      DiskLibCompletion *c = DiskLibCompletion_New(bytes, CopyReadDone, s, true);
      // A copy is read because CopyReadDone may run inside the call and reuse or free s->request.
      AioMgrRequest *read = AioMgr_CopyRequest(s->request);
      Ops(r->link)->DoExtentIO(r->link, r->chain, r->extent, read, c, 0);
      AioMgr_FreeRequest(read);
   }
}

bool
CopyStop(StepRun *run)
{
   return !DiskLib_IsSuccess(reinterpret_cast<CopyRun *>(run)->walk->failed.load());
}

void
CopyFinish(StepRun *run)
{
   CopyRun *r = reinterpret_cast<CopyRun *>(run);
   /* With nothing left the walk may already have ended: w is touched only before that. */
   uint64_t rest = (r->run.end - r->run.next) * SECTOR;
   DiskLibCompletion *c = r->completion;
   // Only a stopped run has sectors left. A run of 0..8192 in steps of 2048 that stops after two
   // steps has next at 4096, so 4096 * 512 = 2097152 bytes are completed with the failure. Without
   // this the walk's completion would wait for them forever.
   if (rest != 0) {
      DiskLibError failed = r->walk->failed.load();
      delete r;
      DiskLibIO_CompletePart(c, rest, failed);
      return;
   }
   delete r;
}

// Splits one allocated piece into sequential steps. The run frees itself through CopyFinish,
// possibly before this returns.
void
StartCopyRun(CopyWalk *w, DiskChain *chain, DiskLink *link, DiskExtent *extent,
             const AioMgrRequest *piece, DiskLibCompletion *completion, bool zeros)
{
   CopyRun *r = new CopyRun{};
   r->counted = chain != w->destination;
   r->walk = w;
   r->chain = chain;
   r->link = link;
   r->extent = extent;
   r->completion = completion;
   r->zeros = zeros;
   r->run.next = piece->startSector;
   r->run.end = piece->startSector + piece->sectorCount;
   uint32_t chunk = DiskLib_Options()->cloneChunkSectors;
   // An option of 0 falls back to 2048 sectors, which is 1 MiB. A piece of 5000 sectors then moves
   // as 2048, 2048 and 904.
   r->run.chunk = chunk != 0 ? chunk : 2048;
   r->run.issueStep = CopyIssueStep;
   r->run.stop = CopyStop;
   r->run.finish = CopyFinish;
   RunSteps(&r->run);
}

struct ZeroPiece {
   DiskLibProgress *progress;
   DiskLibCompletion *completion;
   uint64_t bytes;
};

// Runs once the destination has dealt with the whole null write, however many pieces it was split
// into, and only then counts the source piece.
void
ZeroPieceDone(void *data, DiskLibError result)
{
   ZeroPiece *z = static_cast<ZeroPiece *>(data);
   DiskLibError r = FinishPiece(z->progress, z->bytes, result);
   DiskLibCompletion *c = z->completion;
   uint64_t bytes = z->bytes;
   delete z;
   DiskLibIO_CompletePart(c, bytes, r);
}

// Called for the source's pieces and, with the write-zeros option, for null writes arriving at the
// destination. The chain argument tells the two apart.
DiskLibError
CopyOverride(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
             DiskLibCompletion *completion, uint32_t state, DiskLibOverride *self)
{
   CopyWalk *w = reinterpret_cast<CopyWalk *>(self);
   // After a failure the rest of the disk is completed without I/O, so the walk ends quickly but
   // with all its bytes reported.
   DiskLibError failed = w->failed.load();
   if (!DiskLib_IsSuccess(failed)) {
      return CompleteNow(completion, piece->byteCount, failed);
   }
   if (chain == w->destination) {
      /* A null write of the write-zeros option, arriving at the destination. */
      if (state == DISKLIB_PIECE_ALLOCATED) {
         StartCopyRun(w, chain, link, extent, piece, completion, true);
         return DISKLIBERR_PENDING;
      }
      // Routed without an override: zeros are written where a parent would show through, and
      // nothing is done where the destination already reads zeros.
      return RouteNormally(chain, link, extent, piece, completion, state, nullptr, 0);
   }
   DiskChainNode *parent = ParentOf(link);
   if (state == DISKLIB_PIECE_ALLOCATED) {
      StartCopyRun(w, chain, link, extent, piece, completion, piece->isWrite != 0);
      return DISKLIBERR_PENDING;
   }
   if (w->topLinkOnly && state == DISKLIB_PIECE_UNALLOCATED && parent != nullptr) {
      /* What the parents hold the destination reads through the parents it shares. */
      return CompleteNow(completion, piece->byteCount,
                         FinishPiece(w->progress, piece->byteCount, DISKLIBERR_SUCCESS));
   }
   if (state == DISKLIB_PIECE_ZERO || parent == nullptr) {
      // Without the option the destination is left as it is for ranges that read as zeros in the
      // source.
      if (!w->writeZeros) {
         return CompleteNow(completion, piece->byteCount,
                            FinishPiece(w->progress, piece->byteCount, DISKLIBERR_SUCCESS));
      }
      AioMgrRequest *zeros = DiskLib_NewNullRequest(true, piece->startSector, piece->sectorCount);
      ZeroPiece *z = new ZeroPiece{w->progress, completion, piece->byteCount};
      DiskLibCompletion *c = DiskLibCompletion_New(piece->byteCount, ZeroPieceDone, z, true);
      DiskLink *destTop = w->destination->head->link;
      // Passing the walk's override brings the pieces back to CopyOverride with the destination as
      // chain, so allocated ranges are cleared in steps.
      Ops(destTop)->QueueIO(destTop, w->destination, zeros, c, &w->override,
                            DISKLINK_IO_REFRESH_ID);
      AioMgr_FreeRequest(zeros);
      return DISKLIBERR_PENDING;
   }
   // Unallocated with a parent below: the piece moves down, and passing self on brings the
   // parent's pieces back to this function.
   return RouteNormally(chain, link, extent, piece, completion, state, self, 0);
}

DiskLibProgress *
NewProgress(DiskLibProgressFunc fn, void *data, uint64_t capacity)
{
   // Without a callback there is no record, and so no cancelling through it either.
   if (fn == nullptr) {
      return nullptr;
   }
   DiskLibProgress *p = static_cast<DiskLibProgress *>(MEM_CALLOC_OR_DIE(1, sizeof *p));
   // Neither total nor step can be 0: a capacity of 500 gives 500 / 1000 = 0, which becomes a step
   // of 1.
   p->total = capacity != 0 ? capacity : 1;
   p->step = p->total / 1000 != 0 ? p->total / 1000 : 1;
   p->fn = fn;
   p->data = data;
   return p;
}

/* ---- Combine ---- */

struct CombineOverride {
   DiskLibOverride override;   /* first */
   DiskChain *chain;
   DiskChainCombine *state;
   // The link that receives the data: the first of the range with intoFirst, else the last.
   DiskChainNode *target;
   DiskChainNode *last;
   bool alsoTop;
   bool topExistingOnly;
   bool intoFirst;
};

// Used for the extra write into the copy target, which follows other rules than the combine's walk
// and so needs its own function.
struct TopOverride {
   DiskLibOverride override;
   bool topExistingOnly;
};

}  // namespace

struct DiskChainCombine {
   DiskChainNode *first;
   // First sector not yet given to a run. It advances when a run is issued, not when it completes.
   uint64_t position;
   DiskLibProgress *progress;
   DiskLibDoneFunc done;
   void *doneData;
   DiskChainContinueFn continuation;
   void *continuationData;
   // Content id of the first link before the data moves. The target takes it over when a combine
   // into the last link succeeds; it stays 0 and unused with intoFirst.
   uint32_t savedContentId;
   CombineOverride override;
   TopOverride top;
   uint64_t stepLimit;
   // Steps asked for while the chain was polling, carried out later by DiskChainRunDeferredSteps.
   uint32_t deferred;
   // True while DiskChain_CombineStep is issuing a run. Whichever of the step and the run's
   // completion clears it first leaves it to the other to continue, so just one of them starts the
   // next run.
   bool inFlight;
   bool intoFirst;
   bool cancelled;
   bool ended;
   // Runs issued and not completed, plus one while DiskChainEndCombine is working. Whoever brings
   // it to 0 after the end frees the record.
   uint32_t runsOutstanding;
   // Atomic because CombineOverrideFn and the piece completions use it without the mutex.
   std::atomic<DiskLibError> failed{DISKLIBERR_SUCCESS};
};

namespace {

void
FreeCombine(DiskChainCombine *st)
{
   free(st->progress);
   delete st;
}

DiskLibError
TopOverrideFn(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
              DiskLibCompletion *completion, uint32_t state, DiskLibOverride *self)
{
   TopOverride *t = reinterpret_cast<TopOverride *>(self);
   // With topExistingOnly the copy target is only refreshed where it already holds something;
   // elsewhere the piece counts as done so that the shared completion still adds up.
   if (state == DISKLIB_PIECE_UNALLOCATED && t->topExistingOnly) {
      return CompleteNow(completion, piece->byteCount, DISKLIBERR_SUCCESS);
   }
   return Ops(link)->DoExtentIO(link, chain, extent, piece, completion,
                                DISKLINK_IO_INTERNAL_WRITE);
}

struct CombinePiece {
   DiskChainCombine *state;
   DiskLibCompletion *completion;
   AioMgrRequest *request;
   void *buffer;
   DiskLink *link;
};

// Frees the piece and reports its size once, even when the data was written to two links.
void
CombineWriteDone(void *data, DiskLibError result)
{
   CombinePiece *p = static_cast<CombinePiece *>(data);
   uint64_t bytes = p->request->byteCount;
   result = FinishPiece(p->state->progress, bytes, result);
   if (!DiskLib_IsSuccess(result)) {
      p->state->failed.store(result);
   }
   DiskLibCompletion *c = p->completion;
   free(p->buffer);
   AioMgr_FreeRequest(p->request);
   delete p;
   DiskLibIO_CompletePart(c, bytes, result);
}

void
CombineWrite(CombinePiece *p)
{
   DiskChainCombine *st = p->state;
   DiskChain *chain = st->override.chain;
   p->request->isWrite = 1;
   uint64_t bytes = p->request->byteCount;
   // The extra write is made only for data found in the copy target or above it. In a chain A, B,
   // C from the top with copy target B, data from A is also written into B, while data from C is
   // not.
   bool alsoTop = !st->intoFirst && st->override.alsoTop && chain->copyTarget != nullptr &&
                  IsAtOrBelow(chain->copyTarget, p->link);
   // Both writes report to this one completion, so it expects twice the size: 4096 bytes written
   // to two links need 8192 before CombineWriteDone runs and frees the buffer they share.
   DiskLibCompletion *c =
      DiskLibCompletion_New(alsoTop ? 2 * bytes : bytes, CombineWriteDone, p, true);
   // The writes use a copy because CombineWriteDone may run inside the last QueueIO and free p
   // with its request.
   AioMgrRequest *copy = AioMgr_CopyRequest(p->request);
   if (alsoTop) {
      DiskLink *top = chain->copyTarget->link;
      Ops(top)->QueueIO(top, chain, copy, c, &st->top.override, DISKLINK_IO_INTERNAL_WRITE);
   }
   DiskLink *target = st->override.target->link;
   Ops(target)->QueueIO(target, chain, copy, c, nullptr, DISKLINK_IO_INTERNAL_WRITE);
   AioMgr_FreeRequest(copy);
}

void
CombineReadDone(void *data, DiskLibError result)
{
   CombinePiece *p = static_cast<CombinePiece *>(data);
   if (!DiskLib_IsSuccess(result)) {
      p->state->failed.store(result);
      DiskLibCompletion *c = p->completion;
      uint64_t bytes = p->request->byteCount;
      free(p->buffer);
      AioMgr_FreeRequest(p->request);
      delete p;
      DiskLibIO_CompletePart(c, bytes, result);
      return;
   }
   CombineWrite(p);
}

// Called for each piece while it travels down from the first link. Data is copied from the topmost
// link that holds it, pieces that need no move are only counted, and unallocated ones go on to the
// next link.
DiskLibError
CombineOverrideFn(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
                  DiskLibCompletion *completion, uint32_t state, DiskLibOverride *self)
{
   CombineOverride *ov = reinterpret_cast<CombineOverride *>(self);
   DiskChainCombine *st = ov->state;
   DiskLibError failed = st->failed.load();
   if (!DiskLib_IsSuccess(failed)) {
      return CompleteNow(completion, piece->byteCount, failed);
   }
   DiskChainNode *node = DiskChain_NodeOf(link);
   bool skip;
   if (state == DISKLIB_PIECE_UNALLOCATED) {
      // Into the last link, the search ends at its child: with links 0..2, a piece unallocated in
      // 0 and 1 is already right in 2. Into the first link, it ends at the last one: what that
      // does not heither stays visible from below the range.
      skip = (ov->intoFirst && node == ov->last) || (!ov->intoFirst && node->next == ov->target);
      if (!skip) {
         return RouteNormally(chain, link, extent, piece, completion, state, self,
                              DISKLINK_IO_REFRESH_ID);
      }
   } else {
      // The first link already holds this piece, and its data is newer than anything below.
      skip = ov->intoFirst && node == ov->target;
   }
   if (skip) {
      return CompleteNow(completion, piece->byteCount,
                         FinishPiece(st->progress, piece->byteCount, DISKLIBERR_SUCCESS));
   }
   CombinePiece *p = new CombinePiece{st, completion, AioMgr_AllocRequest(1),
                                      AlignedBuffer(piece->byteCount), link};
   AioMgr_InitSingleRequest(p->request, false, piece->startSector, piece->sectorCount, SECTOR,
                            p->buffer);
   // A zero piece cannot be skipped, since the target may hold older data that it hides, so it is
   // written as a buffer of zeros.
   if (state == DISKLIB_PIECE_ZERO) {
      memset(p->buffer, 0, piece->byteCount);
      CombineWrite(p);
      return DISKLIBERR_PENDING;
   }
   DiskLibCompletion *c = DiskLibCompletion_New(piece->byteCount, CombineReadDone, p, true);
   // CombineReadDone may run inside DoExtentIO and free p, so the call is given a copy.
   AioMgrRequest *read = AioMgr_CopyRequest(p->request);
   Ops(link)->DoExtentIO(link, chain, extent, read, c, 0);
   AioMgr_FreeRequest(read);
   return DISKLIBERR_PENDING;
}

/* Sets one field of a link's information and writes it back. */
DiskLibError
SetLinkId(DiskLink *link, bool parentId, uint32_t value)
{
   DiskLinkInfo *info = nullptr;
   DiskLibError err = Ops(link)->GetLinkInfo(link, &info);
   if (DiskLib_IsSuccess(err)) {
      (parentId ? info->parentContentId : info->contentId) = value;
      err = Ops(link)->SetLinkInfo(link, info);
      Ops(link)->FreeLinkInfo(info);
   }
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-CHAIN: \"%s\": content id not updated after combine: %s\n",
                  link->descriptor->displayPath, DiskLib_ErrorText(err));
   }
   return err;
}

/* Copies the keys of links from..to (walking toward the top) into target. */
DiskLibError
CopyMetadata(DiskChainNode *from, DiskChainNode *to, DiskLink *target, bool keepOwn)
{
   for (DiskChainNode *n = from; n != nullptr; n = n->previous) {
      char **keys = Ops(n->link)->ListMetadataKeys(n->link);
      DiskLibError err = DISKLIBERR_SUCCESS;
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         // After a failure the loop goes on only to free the remaining key strings.
         if (DiskLib_IsSuccess(err)) {
            char *value = nullptr;
            char *own = nullptr;
            if (keepOwn) {
               // The result is not checked: own staying null is what marks a key that the target
               // lacks.
               Ops(target)->GetMetadata(target, *k, &own);
            }
            err = Ops(n->link)->GetMetadata(n->link, *k, &value);
            if (DiskLib_IsSuccess(err) && value != nullptr && own == nullptr) {
               err = Ops(target)->SetMetadata(target, *k, value);
            }
            if (!DiskLib_IsSuccess(err)) {
               Log_Message("DISKLIB-CHAIN: combine: key \"%s\" not copied into \"%s\": %s\n",
                           *k, target->descriptor->displayPath, DiskLib_ErrorText(err));
            }
            free(value);
            free(own);
         }
         free(*k);
      }
      free(keys);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      // The link to is included, since the test comes after its keys have been copied.
      if (n == to) {
         break;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Completion of one run. Under the mutex it chooses between ending the combine, leaving the next
// run to the step that is still issuing, and resuming; it acts on that choice after unlocking,
// because the functions it calls lock the mutex themselves.
void
CombineRunDone(void *data, DiskLibError result)
{
   DiskChain *chain = static_cast<DiskChain *>(data);
   DiskChainCombine *st;
   bool resume = false;
   bool end = false;
   DiskChainContinueFn continuation = nullptr;
   void *continuationData = nullptr;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      st = chain->combine;
      if (st == nullptr) {
         return;
      }
      /* Read here: an end on another thread (a cancel) may free the record once unlocked. */
      continuation = st->continuation;
      continuationData = st->continuationData;
      st->runsOutstanding--;
      if (st->ended) {
         /* The combine ended while this run was in flight: the last run frees it. */
         if (st->runsOutstanding == 0) {
            chain->combine = nullptr;
            FreeCombine(st);
         }
         return;
      }
      // With position at the capacity no further run is to come, so this completion finishes the
      // combine.
      if (!DiskLib_IsSuccess(result) || st->position >= chain->capacity) {
         end = true;
      } else if (st->cancelled) {
         // DiskChainCancelCombine sets this flag and ends the combine itself, so no further step
         // is started here.
         return;
      } else if (st->inFlight) {
         st->inFlight = false;   /* completed while the step issued it */
      } else {
         resume = true;
      }
   }
   if (end) {
      if (!DiskLib_IsSuccess(result)) {
         Log_Message("DISKLIB-CHAIN: combine failed: %s\n", DiskLib_ErrorText(result));
      }
      DiskChainEndCombine(chain, result);
   } else if (resume) {
      // With a continuation the next step is left to its owner, who calls DiskChain_CombineStep. A
      // run that completes while it is being issued does not come this way: the step's loop
      // carries on by itself.
      if (continuation != nullptr) {
         continuation(continuationData, DISKLIBERR_SUCCESS);
      } else {
         DiskChain_CombineStep(chain);
      }
   }
}

}  // namespace

/* ---- The chain's routing entries ---- */

DiskLibError
DiskChainQueueIO(DiskChain *chain, AioMgrRequest *request, DiskLibCompletion *completion,
                 uint32_t flags)
{
   if ((chain->openFlags & DISKCHAIN_OPEN_KEEP_CONTENT_ID) == 0) {
      flags |= DISKLINK_IO_REFRESH_ID;
   }
   // Only writes on a chain with a copy target need tracking, so chain->cor has to exist whenever
   // copyTarget is set.
   if (chain->copyTarget != nullptr && request->isWrite != 0) {
      return QueueGuestWrite(chain, request, completion, flags);
   }
   DiskLink *top = chain->head->link;
   return Ops(top)->QueueIO(top, chain, request, completion, nullptr, flags);
}

DiskLibError
DiskChainRoutePiece(DiskChain *chain, DiskLink *link, DiskExtent *extent, AioMgrRequest *piece,
                    DiskLibCompletion *completion, uint32_t state,
                    DiskLibPieceOverride override, uint32_t flags)
{
   if (override != nullptr) {
      // The override replaces the routing altogether. It does not receive flags and chooses its
      // own for the I/O it starts.
      return override->function(chain, link, extent, piece, completion, state, override);
   }
   return RouteNormally(chain, link, extent, piece, completion, state, nullptr, flags);
}

// Deletes the lists but not the spans they point to, so no copy-on-read may still be under way.
void
DiskChainFreeCopyOnRead(DiskChain *chain)
{
   delete chain->cor;
   chain->cor = nullptr;
}

DiskChainCopyOnRead *
DiskChainNewCopyOnRead(void)
{
   return new DiskChainCopyOnRead;
}

/* ---- CopyTo ---- */

DiskLibError
DiskChainCopyTo(DiskChain *chain, DiskChain *destination, DiskLibProgressFunc progress,
                void *progressData, DiskLibDoneFunc done, void *doneData, uint32_t options)
{
   if (destination == nullptr || destination == chain) {
      return DISKLIBERR_FAILED;
   }
   // A larger destination is accepted; the walk covers the source's capacity and leaves the
   // sectors beyond it alone.
   if (destination->capacity < chain->capacity) {
      Log_Message("DISKLIB-CHAIN: copy: the destination (%llu sectors) is smaller than the "
                  "source (%llu sectors)\n",
                  (unsigned long long)destination->capacity, (unsigned long long)chain->capacity);
      return DISKLIBERR_DEST_TOO_SMALL;
   }
   CopyWalk *w = new CopyWalk{};
   w->override.function = CopyOverride;
   w->source = chain;
   w->destination = destination;
   w->progress = NewProgress(progress, progressData, chain->capacity);
   w->writeZeros = (options & DISKCHAIN_COPY_WRITE_ZEROS) != 0;
   w->topLinkOnly = (options & DISKCHAIN_COPY_TOP_LINK) != 0;
   w->skipZeros = (options & DISKCHAIN_COPY_SKIP_ZEROS) != 0;
   w->done = done;
   w->doneData = doneData;
   // Sized for the whole disk, so done is called only after each piece, skipped or copied, has
   // reported its bytes.
   DiskLibCompletion *c =
      DiskLibCompletion_New(chain->capacity * SECTOR, CopyWalkEnded, w, true);
   AioMgrRequest *walk = DiskLib_NewNullRequest(false, 0, chain->capacity);
   DiskLink *top = chain->head->link;
   Ops(top)->QueueIO(top, chain, walk, c, &w->override, 0);
   AioMgr_FreeRequest(walk);
   // Failures from here on reach the caller only through done, which may already have been called.
   return DISKLIBERR_PENDING;
}

/* ---- Combine ---- */

DiskLibError
DiskChain_Combine(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                  DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc done,
                  void *doneData, DiskChainContinueFn continuation, void *continuationData,
                  uint32_t options)
{
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      if (chain->combine != nullptr) {
         Log_Message("DISKLIB-CHAIN: a combine is already running\n");
         return DISKLIBERR_FAILED;
      }
   }
   uint32_t links = DiskChain_LinkCount(chain);
   // The order of the tests keeps links - firstLink from wrapping. In a chain of 4, firstLink 2
   // with linkCount 3 is refused because 3 > 2.
   if (linkCount < 2 || firstLink >= links || linkCount > links - firstLink) {
      Log_Message("DISKLIB-CHAIN: combine of links %u..%u of a chain of %u refused\n", firstLink,
                  firstLink + linkCount - 1, links);
      return DISKLIBERR_FAILED;
   }
   bool intoFirst = (options & DISKCHAIN_COMBINE_INTO_FIRST) != 0;
   DiskChainNode *first = DiskChain_NodeAt(chain, firstLink);
   DiskChainNode *last = DiskChain_NodeAt(chain, firstLink + linkCount - 1);
   uint32_t saved = 0;
   if (!intoFirst) {
      DiskLinkInfo *info = nullptr;
      DiskLibError err = Ops(first->link)->GetLinkInfo(first->link, &info);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-CHAIN: combine: no information of \"%s\": %s\n",
                     first->link->descriptor->displayPath, DiskLib_ErrorText(err));
         return err;
      }
      saved = info->contentId;
      Ops(first->link)->FreeLinkInfo(info);
   }
   /*
    * Metadata: into the last link, the keys from its child up to the first
    * (the topmost value wins); into the first link, its parents' keys that
    * it does not hold itself (its own values stay the newest).
    */
   DiskLibError err = intoFirst ? CopyMetadata(last, first->next, first->link, true)
                                : CopyMetadata(last->previous, first, last->link, false);
   // Errors up to this point are returned directly and done is not called. Keys already copied
   // stay in the target.
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }

   DiskChainCombine *st = new DiskChainCombine{};
   st->first = first;
   st->progress = NewProgress(progress, progressData, chain->capacity);
   st->done = done;
   st->doneData = doneData;
   st->continuation = continuation;
   st->continuationData = continuationData;
   st->savedContentId = saved;
   st->intoFirst = intoFirst;
   st->override.override.function = CombineOverrideFn;
   st->override.chain = chain;
   st->override.state = st;
   st->override.target = intoFirst ? first : last;
   st->override.last = last;
   st->override.alsoTop = (options & DISKCHAIN_COMBINE_ALSO_TOP) != 0;
   st->override.topExistingOnly = (options & DISKCHAIN_COMBINE_TOP_EXISTING_ONLY) != 0;
   st->override.intoFirst = intoFirst;
   st->top.override.function = TopOverrideFn;
   st->top.topExistingOnly = st->override.topExistingOnly;
   uint32_t size = DiskLib_Options()->combineSize;
   // Without the stepped option, or with a combine size of 0, one run covers the whole disk.
   st->stepLimit = (options & DISKCHAIN_COMBINE_STEPPED) != 0 && size != 0 ? size : chain->capacity;
   {
      // The record has to be in place before the first step, because the step and the run
      // completions find it through the chain.
      std::lock_guard<std::mutex> hold(*chain->lock);
      chain->combine = st;
   }
   DiskChain_CombineStep(chain);
   return DISKLIBERR_PENDING;
}

DiskLibError
DiskChainCombineSlot(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                     DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc done,
                     void *doneData, uint32_t options)
{
   return DiskChain_Combine(chain, firstLink, linkCount, progress, progressData, done, doneData,
                            nullptr, nullptr, options);
}

// Issues runs until one stays pending, the disk is covered or the combine ends. With a capacity of
// 10000 and a limit of 4096 the runs are 4096, 4096 and 1808 sectors long.
DiskLibError
DiskChain_CombineStep(DiskChain *chain)
{
   for (;;) {
      DiskChainCombine *st;
      uint64_t start, n;
      {
         std::lock_guard<std::mutex> hold(*chain->lock);
         st = chain->combine;
         if (st == nullptr || st->ended) {
            Log_Message("DISKLIB-CHAIN: a combine step without a combine\n");
            return DISKLIBERR_FAILED;
         }
         if (chain->polling) {
            st->deferred++;
            return DISKLIBERR_PENDING;
         }
         if (st->position >= chain->capacity) {
            Log_Message("DISKLIB-CHAIN: a combine step past the end\n");
            return DISKLIBERR_SUCCESS;
         }
         start = st->position;
         n = std::min(chain->capacity - st->position, st->stepLimit);
         st->position += n;
         st->inFlight = true;
         // Counted before the run is issued, which keeps st alive while it is used below without
         // the mutex.
         st->runsOutstanding++;
      }
      AioMgrRequest *run = DiskLib_NewNullRequest(false, start, n);
      DiskLibCompletion *c = DiskLibCompletion_New(n * SECTOR, CombineRunDone, chain, true);
      DiskLink *first = st->first->link;
      Ops(first)->QueueIO(first, chain, run, c, &st->override.override, DISKLINK_IO_REFRESH_ID);
      AioMgr_FreeRequest(run);
      {
         std::lock_guard<std::mutex> hold(*chain->lock);
         // The pointer is compared first: the run may have ended the combine and freed st, which
         // must not be read then.
         if (chain->combine != st || st->ended || st->position >= chain->capacity ||
             st->cancelled) {
            return DISKLIBERR_PENDING;
         }
         // Still set means that the run has not completed. Clearing it tells CombineRunDone to
         // resume. If the completion cleared it first, the loop issues the next run.
         if (st->inFlight) {
            st->inFlight = false;   /* asynchronous: its completion continues */
            return DISKLIBERR_PENDING;
         }
      }
   }
}

void
DiskChainEndCombine(DiskChain *chain, DiskLibError result)
{
   DiskChainCombine *st;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      st = chain->combine;
      // The first caller ends the combine and later ones return here, so done is called once.
      if (st == nullptr || st->ended) {
         return;
      }
      st->ended = true;
      // Stored even after a success, so that a piece routed from now on completes at once and
      // moves no data.
      st->failed.store(DiskLib_IsSuccess(result) ? DISKLIBERR_CANCELLED : result);
      /* Held while this end runs: a run that completes meanwhile on another thread leaves it. */
      st->runsOutstanding++;
   }
   // The last link now shows what the first one showed, so it takes over that link's content id.
   // Its child must name the same value as its parent id, or the two would no longer match.
   if (DiskLib_IsSuccess(result) && !st->intoFirst) {
      DiskChainNode *target = st->override.target;
      DiskLibError err = SetLinkId(target->link, false, st->savedContentId);
      if (DiskLib_IsSuccess(err) && target->previous != nullptr) {
         err = SetLinkId(target->previous->link, true, st->savedContentId);
      }
      if (DiskLib_IsSuccess(err) && st->override.alsoTop && chain->copyTarget != nullptr) {
         err = SetLinkId(chain->copyTarget->link, false, st->savedContentId);
      }
      // If the ids cannot be written, the combine is reported as failed although the data has been
      // moved.
      result = err;
   }
   // Copied because the record may be freed before done is called.
   DiskLibDoneFunc done = st->done;
   void *doneData = st->doneData;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      // If runs are still in flight, the record stays attached and CombineRunDone frees it later.
      // Until then a new combine is refused.
      if (--st->runsOutstanding == 0) {
         chain->combine = nullptr;
         FreeCombine(st);
      }
   }
   if (done != nullptr) {
      done(doneData, result);
   }
}

DiskLibError
DiskChainCancelCombine(DiskChain *chain)
{
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      if (chain->combine == nullptr || chain->combine->ended) {
         Log_Message("DISKLIB-CHAIN: no combine to cancel\n");
         return DISKLIBERR_FAILED;
      }
      // Set before the poll, so that a run completing during it does not start another step.
      chain->combine->cancelled = true;
   }
   DiskChain_Ops.Poll(chain);
   // Does nothing if the combine has meanwhile ended by itself; the cancel still returns success.
   DiskChainEndCombine(chain, DISKLIBERR_CANCELLED);
   return DISKLIBERR_SUCCESS;
}

void
DiskChainRunDeferredSteps(DiskChain *chain)
{
   uint32_t n = 0;
   {
      std::lock_guard<std::mutex> hold(*chain->lock);
      if (chain->combine != nullptr && !chain->combine->ended) {
         // Taken and cleared in one hold of the mutex, so a step deferred meanwhile is kept for
         // the next call. The steps run after unlocking because DiskChain_CombineStep takes the
         // mutex itself.
         n = chain->combine->deferred;
         chain->combine->deferred = 0;
      }
   }
   for (uint32_t i = 0; i < n; i++) {
      DiskChain_CombineStep(chain);
   }
}
