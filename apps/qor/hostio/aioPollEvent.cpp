/*
 * aioPollEvent.cpp --
 *
 *    The poll-event I/O back end (see aioBackends.h): unbuffered
 *    overlapped transfers without a completion port and without a thread.
 *    Each asynchronous request holds one of a fixed set of shared
 *    manual-reset events that the poll loop watches; the poll callback
 *    (the collector) finds finished requests with GetOverlappedResult and
 *    delivers them on the poll loop's thread. When every shared event is
 *    held, further asynchronous requests wait in the event-wait list for
 *    one. Synchronous requests carry a private automatic-reset event and
 *    are finished by their caller; the collector never looks at them (it
 *    would consume their event's signal).
 *
 *    A request's life (flag word):
 *
 *        queued --(a shared event)--> in flight (0x20) --collector or
 *        |                               ^     wait--> finished (0x08)
 *        +--(none free) event-wait (0x40)-+            --> delivered, freed
 *
 *    the read phase of a read-modify-write passes the in-flight list
 *    twice; a write held back for the ordering of read-modify-writes
 *    (aioBackendInt.h) is in no list until the write that holds it ends.
 *
 *    Locks: one UserMutex (rank 0xfffe, a leaf) guards the in-flight and
 *    event-wait lists and the free shared events; issuing, callbacks and
 *    frees happen outside it.
 */
#include <atomic>
#include "qor/lockName.h"
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platIocp.h"
#include "pollDefault/poll.h"
#include "qor/hostio/aioBackendInt.h"
#include "qor/hostio/aioBackends.h"
#include "sync/userlock.h"

namespace {

// The bits combine: an asynchronous request in flight on a shared event reads 0x24, a synchronous
// ioctl in flight 0x23. F_SYNC and F_SHARED decide who may finish a request, so they stay set
// through both phases of a read-modify-write.
enum : uint32_t {
   F_IOCTL = 0x01,
   F_SYNC = 0x02,
   F_SHARED = 0x04,
   F_FINISHED = 0x08,
   F_ISSUE_FAILED = 0x10,
   F_IN_FLIGHT = 0x20,
   F_EVENT_WAIT = 0x40,
};

struct AioPollEventState;
struct AioPollEventFile;

struct AioPollEventRequest {
   // The system writes to this structure while a transfer is pending, so a request must not be
   // freed or reused before its outcome is known.
   PlatOverlapped overlapped;
   AioPollEventFile *file;
   AioMgrCompletionFn callback;
   void *clientData1;
   void *clientData2;
   uint32_t flags;
   AioXfer x;
   AioIoctlArgs ioctl;
   AioMgrError result;
   uint64_t bytes;
   uint32_t *bytesOut;
   // Written before F_ISSUE_FAILED is set with release order; a reader that loads the flag with
   // acquire order therefore sees the matching error code.
   uint32_t storedError;
   PlatHandle event;
   // One pair of links serves both lists, so a request can be in the in-flight list or the
   // event-wait list, never in both.
   AioPollEventRequest *prev;
   AioPollEventRequest *next;
};

// Intrusive first-in, first-out list. It takes no lock itself: its callers hold the state's lock
// around Append and Remove.
struct ReqList {
   AioPollEventRequest *head = nullptr;
   AioPollEventRequest *tail = nullptr;

   void Append(AioPollEventRequest *r)
   {
      r->next = nullptr;
      r->prev = tail;
      (tail != nullptr ? tail->next : head) = r;
      tail = r;
   }
   // The request must be in this very list: a request without neighbours rewrites head and tail,
   // which would empty a list it does not belong to.
   void Remove(AioPollEventRequest *r)
   {
      (r->prev != nullptr ? r->prev->next : head) = r->next;
      (r->next != nullptr ? r->next->prev : tail) = r->prev;
      r->prev = r->next = nullptr;
   }
};

struct AioPollEventFile {
   AioPollEventState *state;
   FileIODescriptor fd;
   // Zero until the first request has measured it; accessed with atomic loads and stores since
   // requests may race here.
   uint32_t sectorSize;
   uint32_t flags;
   char *path;
   // A count, not a switch: requests run synchronously while it is above zero, so nested on and
   // off calls must balance.
   std::atomic<int> syncMode;
   // Writes that are being admitted or are held back by the ordering. Such writes are in neither
   // list, so WaitFile and QueryState need this count to know of them.
   std::atomic<int> held;
   AioOrder order;
   AioPollEventFile *prev;
   AioPollEventFile *next;
};

struct AioPollEventState {
   bool initialised;
   bool noScatterGather;
   ReqList inFlight;
   ReqList eventWait;
   std::atomic<uint64_t> eventWaits, bounceCount, scatterGatherCount, syncCount, asyncCount,
      sectorMeasures;
   AioBounceCache bounceCache;
   AioEventCache eventCache;
   uint32_t sharedCount;
   // All shared events, kept for teardown. The free ones are also in freeShared, a stack whose
   // valid entries are 0 to freeCount - 1.
   PlatHandle *shared;
   PlatHandle *freeShared;
   uint32_t freeCount;
   // Guards requestPool only; the lists and the shared events have their own lock.
   std::mutex poolLock;
   ObjPool requestPool;
   AioPollEventFile *files;
   UserMutex lock;
};

// Set once set-up has fully succeeded and cleared at teardown; the statistics read the state
// through it and report zeros while it is null.
AioPollEventState *pollEventState;
bool registered;
// -1 means no override, so the state's own setting applies; 0 or 1 replaces that setting for every
// request queued afterwards.
std::atomic<int> noScatterGatherOverride{-1};
const PollClassSet kPollClasses = {{3, 0, 0, 0}};
constexpr int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF | POLL_FLAG_READ;
const char *const kTag = "AIOPOLLEVENT";

AioPollEventFile *
FileOf(AioMgrFile *file)
{
   return static_cast<AioPollEventFile *>(file->priv);
}

void
AioPollEvent_GetSizes(size_t *managerPrivate, size_t *filePrivate)
{
   *managerPrivate = sizeof(AioPollEventState);
   *filePrivate = sizeof(AioPollEventFile);
}

AioPollEventRequest *
NewRequest(AioPollEventState *s)
{
   std::lock_guard<std::mutex> hold(s->poolLock);
   return static_cast<AioPollEventRequest *>(ObjPool_Alloc(&s->requestPool));
}

/* Issues a request that is in the in-flight list; a failure is stored and its event set. */
void
Issue(AioPollEventRequest *r)
{
   uint32_t err = 0;
   if (AioBackend_Issue(&r->file->fd, &r->x, (r->flags & F_IOCTL) != 0 ? &r->ioctl : nullptr,
                        &r->overlapped, kTag, r->file->path, &err)) {
      return;
   }
   r->storedError = err;
   // The flag goes up before the event is signalled, so whoever wakes on the event already finds
   // the failure and does not ask the system about a transfer that never started.
   __atomic_or_fetch(&r->flags, F_ISSUE_FAILED, __ATOMIC_RELEASE);
   PlatEvent_Set(r->event);
}

// Only ever sets F_SHARED, never clears it, so a private event may be given only to a request that
// does not have the flag.
void
UseEvent(AioPollEventRequest *r, PlatHandle event, bool isShared)
{
   r->event = event;
   r->overlapped.event = PlatOverlapped_EventWord(event, false);
   if (isShared) {
      r->flags |= F_SHARED;
   }
}

void Free(AioPollEventState *s, AioPollEventRequest *r);

/*
 * Puts a request (with its private event, or an asynchronous one that
 * needs a shared event) in flight, or in the event-wait list.
 */
void
Launch(AioPollEventState *s, AioPollEventRequest *r)
{
   // A synchronous request must already have its private event here, because this may run on
   // another thread, when ReleaseOrdered lets a held write go.
   UserMutex_Lock(&s->lock);
   if ((r->flags & F_SYNC) == 0) {
      // With two shared events, a third asynchronous request ends up here. It is not issued now:
      // Free passes it an event later, or WaitFile gives it a private one.
      if (s->freeCount == 0) {
         r->flags |= F_EVENT_WAIT;
         s->eventWait.Append(r);
         s->eventWaits++;
         UserMutex_Unlock(&s->lock);
         return;
      }
      UseEvent(r, s->freeShared[--s->freeCount], true);
   }
   // Listed before it is issued, so that a transfer which completes at once is already findable
   // when its event fires.
   r->flags |= F_IN_FLIGHT;
   s->inFlight.Append(r);
   UserMutex_Unlock(&s->lock);
   // Issued outside the lock. An asynchronous request may be finished and freed by another thread
   // from here on, so callers must not touch it after Launch.
   Issue(r);
}

/* The outcome of a request whose event fired (or that a wait took). */
void
TakeOutcome(AioPollEventRequest *r)
{
   // A 32-bit count is enough because AioPollEvent_Queue refuses longer transfers.
   uint32_t got = 0;
   if ((r->flags & F_ISSUE_FAILED) != 0) {
      r->result = AioMgr_MakeErrorFromSystem(r->storedError);
      r->bytes = 0;
   } else if (!PlatIocp_GetOverlappedResult(r->file->fd.win32, &r->overlapped, &got, false)) {
      r->result = AioBackend_ResultOfError(PlatError_GetLast());
      r->bytes = 0;
   } else {
      r->result = AIOMGR_SUCCESS;
      r->bytes = got;
   }
}

// Ends this write's hold on the ordering and launches the writes that were waiting for it, on the
// current thread. Clearing the ordered mark first makes a second call do nothing.
void
ReleaseOrdered(AioPollEventState *s, AioPollEventRequest *r)
{
   if (!r->x.ordered) {
      return;
   }
   r->x.ordered = false;
   std::vector<void *> released;
   AioOrder_Done(&r->file->order, &r->x.order, &released);
   for (void *p : released) {
      AioPollEventRequest *q = static_cast<AioPollEventRequest *>(p);
      q->file->held--;
      Launch(s, q);
   }
}

/*
 * Finishes a request that has left the in-flight list with its outcome:
 * false when it went on to the write phase of a read-modify-write (and
 * is in flight again); true when it was delivered (an asynchronous one
 * is then freed).
 */
bool
Finish(AioPollEventState *s, AioPollEventRequest *r)
{
   bool sync = (r->flags & F_SYNC) != 0;
   // A manual-reset event stays signalled until reset. Left set, it would keep waking the poll
   // loop and would make the next transfer that uses it look complete.
   if (!sync && (r->flags & F_SHARED) != 0) {
      PlatEvent_Reset(r->event);
   }
   // Only a good read phase continues to the write. A failed one falls through and is delivered
   // with its error, so nothing is written from a buffer that was not filled properly.
   if (r->x.stage == AIOXFER_RMW_READ && AioBackend_ReadPhaseOk(r->result) &&
       (r->flags & F_ISSUE_FAILED) == 0) {
      r->flags &= ~(F_FINISHED | F_ISSUE_FAILED);
      if (sync) {
         PlatEvent_Reset(r->event);
      }
      // The byte count of the read phase is passed on here, because the result and bytes fields
      // will be overwritten by the outcome of the write.
      AioXfer_ContinueWrite(&r->x, r->bytes);
      UserMutex_Lock(&s->lock);
      r->flags |= F_IN_FLIGHT;
      s->inFlight.Append(r);
      UserMutex_Unlock(&s->lock);
      uint32_t err = 0;
      if (AioBackend_Issue(&r->file->fd, &r->x, nullptr, &r->overlapped, kTag, r->file->path,
                           &err)) {
         // Once the write is issued the request belongs to whoever takes it off the in-flight
         // list, so it is not touched again here.
         return false;
      }
      // The write could not be started and no event will fire for it, so it is taken back off the
      // list and delivered at once with the system error.
      UserMutex_Lock(&s->lock);
      s->inFlight.Remove(r);
      r->flags = (r->flags & ~F_IN_FLIGHT) | F_FINISHED;
      UserMutex_Unlock(&s->lock);
      r->result = AioMgr_MakeErrorFromSystem(err);
      r->bytes = 0;
   }
   // Done before the callback, so writes waiting on this one are launched without waiting for the
   // client's code to return.
   ReleaseOrdered(s, r);
   uint64_t n = AioXfer_Deliver(&r->x, r->bytes, (r->flags & F_IOCTL) != 0);
   if (r->bytesOut != nullptr) {
      *r->bytesOut = (uint32_t)r->bytes;
   }
   if (r->callback != nullptr) {
      r->callback(r->clientData1, r->clientData2, n, r->result);
   }
   // A synchronous request is left alive because WaitSync still reads its result and then frees
   // it.
   if (!sync) {
      Free(s, r);
   }
   return true;
}

// Returns the buffers, the event and the request itself. The request must be in no list. A shared
// event goes straight to the oldest waiter; freeCount stays 0 meanwhile, so a newly queued request
// cannot overtake those already waiting.
void
Free(AioPollEventState *s, AioPollEventRequest *r)
{
   AioXfer_Release(&r->x, &s->bounceCache);
   if ((r->flags & F_SHARED) != 0) {
      AioPollEventRequest *next = nullptr;
      UserMutex_Lock(&s->lock);
      if (s->eventWait.head != nullptr) {
         next = s->eventWait.head;
         s->eventWait.Remove(next);
         next->flags = (next->flags & ~F_EVENT_WAIT) | F_IN_FLIGHT;
         UseEvent(next, r->event, true);
         s->inFlight.Append(next);
      } else if (s->freeCount < s->sharedCount) {
         s->freeShared[s->freeCount++] = r->event;
      }
      UserMutex_Unlock(&s->lock);
      // The waiter is issued after the lock is dropped, since Issue calls into the system and must
      // not run under this leaf lock.
      if (next != nullptr) {
         Issue(next);
      }
   } else if (r->event != 0) {
      AioEvent_Give(&s->eventCache, r->event);
   }
   std::lock_guard<std::mutex> hold(s->poolLock);
   ObjPool_Free(r);
}

/* The poll callback on every shared event: finishes what has finished. */
void
AioPollEvent_Collect(void *data)
{
   AioPollEventState *s = static_cast<AioPollEventState *>(data);
   // Takes one request per pass and starts again from the head, because the lock is released while
   // a request is finished and the list may change meanwhile. One call can therefore deliver many
   // requests; it ends when a pass finds none.
   for (;;) {
      AioPollEventRequest *found = nullptr;
      UserMutex_Lock(&s->lock);
      for (AioPollEventRequest *r = s->inFlight.head; r != nullptr; r = r->next) {
         uint32_t flags = __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE);
         if ((flags & F_SYNC) != 0 || (flags & F_SHARED) == 0) {
            continue;   /* its caller, or a wait, finishes it */
         }
         if ((flags & F_ISSUE_FAILED) != 0) {
            found = r;
         } else {
            uint32_t got = 0;
            if (PlatIocp_GetOverlappedResult(r->file->fd.win32, &r->overlapped, &got, false)) {
               // A request is listed before it is issued, and in the write phase of a
               // read-modify-write its overlapped structure can still show the finished read. The
               // signalled event is the proof that the current transfer is done. The zero timeout
               // only tests it, and a manual-reset event is not consumed.
               if (PlatWait_One(r->event, 0) == WAIT_OBJECT_0) {
                  found = r;
               }
            } else if (PlatError_GetLast() != ERROR_IO_INCOMPLETE) {
               found = r;
            }
         }
         if (found != nullptr) {
            break;
         }
      }
      if (found != nullptr) {
         // Removal under the lock gives this thread sole ownership, so WaitFile on another thread
         // cannot finish the same request as well.
         s->inFlight.Remove(found);
         found->flags = (found->flags & ~F_IN_FLIGHT) | F_FINISHED;
      }
      UserMutex_Unlock(&s->lock);
      if (found == nullptr) {
         return;
      }
      TakeOutcome(found);
      Finish(s, found);
   }
}

/* Waits for a synchronous request on its caller's thread; its result. */
AioMgrError
WaitSync(AioPollEventState *s, AioPollEventRequest *r)
{
   // An ordinary request passes once. A read-modify-write passes twice: Finish returns false after
   // the read, and the loop then waits on the same event for the write.
   for (;;) {
      if (PlatWait_One(r->event, INFINITE) != WAIT_OBJECT_0) {
         Panic("%s: the wait for a request of \"%s\" failed (%u)\n", kTag, r->file->path,
               PlatError_GetLast());
      }
      UserMutex_Lock(&s->lock);
      if ((r->flags & F_IN_FLIGHT) == 0) {
         /* Still held back for ordering: not issued yet. */
         UserMutex_Unlock(&s->lock);
         continue;
      }
      s->inFlight.Remove(r);
      r->flags = (r->flags & ~F_IN_FLIGHT) | F_FINISHED;
      UserMutex_Unlock(&s->lock);
      TakeOutcome(r);
      if (Finish(s, r)) {
         break;
      }
   }
   // With a callback the result has already been handed over there, on this thread and before the
   // queueing call returns, so the caller only learns that the request was accepted. Without one,
   // the result itself is returned.
   AioMgrError ret = r->callback != nullptr ? AIOMGR_ACCEPTED : r->result;
   Free(s, r);
   return ret;
}

// Ends a request that was never launched. The callback and its data are copied out first, since
// Free gives the request back to the pool before the callback runs.
AioMgrError
FailEarly(AioPollEventState *s, AioPollEventRequest *r, AioMgrError err)
{
   Log_Message("%s: a request on \"%s\" failed: %s\n", kTag, r->file->path,
               AioMgr_ErrorTextNoMsgId(err));
   AioMgrCompletionFn cb = r->callback;
   void *d1 = r->clientData1, *d2 = r->clientData2;
   r->flags &= ~F_SHARED;
   Free(s, r);
   if (cb != nullptr) {
      cb(d1, d2, 0, err);
      return AIOMGR_ACCEPTED;
   }
   return err;
}

AioMgrError
Start(AioPollEventState *s, AioPollEventRequest *r, bool sync)
{
   if (sync) {
      r->flags |= F_SYNC;
      // The event is taken before the ordering is asked: a held write is launched by another
      // thread, and its caller waits on this event all the while.
      PlatHandle e = AioEvent_Take(&s->eventCache);
      if (e == 0) {
         uint32_t err = PlatError_GetLast();
         return FailEarly(s, r, AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE));
      }
      UseEvent(r, e, false);
   }
   bool go = true;
   if ((r->flags & F_IOCTL) == 0 && r->x.clientWrite) {
      AioXfer_InitOrder(&r->x, r);
      // Counted before admission is asked. Counted afterwards, another thread could release the
      // write first and bring the count to -1. When the write is held back, the decrement is left
      // to ReleaseOrdered.
      r->file->held++;
      go = AioOrder_Admit(&r->file->order, &r->x.order);
      if (go) {
         r->file->held--;
      }
   }
   // A write that was not admitted is owned by the ordering from here on; for an asynchronous one
   // the code below reads only its own locals.
   if (go) {
      Launch(s, r);
   }
   if (!sync) {
      return AIOMGR_ACCEPTED;
   }
   return WaitSync(s, r);
}

AioMgrError
AioPollEvent_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
                   uint64_t offset, uint64_t length, void *passThrough,
                   AioMgrCompletionFn completion, void *clientData)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   // Without a completion function there is no way to report later, so the request has to run
   // synchronously.
   bool sync = completion == nullptr || f->syncMode.load() > 0;
   (sync ? s->syncCount : s->asyncCount)++;
   AioPollEventRequest *r = NewRequest(s);
   r->file = f;
   r->callback = completion;
   r->clientData1 = clientData;
   r->clientData2 = passThrough;
   AioXfer_Init(&r->x, entries, count, isWrite, offset, length);
   // Transfers are counted in 32 bits: 0xFFFFFFFF bytes pass this test, 0x100000000 are refused.
   if (length > 0xFFFFFFFFull) {
      return FailEarly(s, r, AioMgr_MakeErrorFromSystem(ERROR_INVALID_PARAMETER));
   }
   /* Measured on the first request; requests may come from several threads at once. */
   uint32_t sectorSize = __atomic_load_n(&f->sectorSize, __ATOMIC_ACQUIRE);
   // Threads that race on the first request may each measure and store the size; sectorMeasures
   // then counts more than one.
   if (sectorSize == 0) {
      AioMgrError err = AioMgr_GetSectorSize(f->path, f->flags, &sectorSize);
      if (!AioMgr_IsSuccess(err)) {
         return FailEarly(s, r, err);
      }
      __atomic_store_n(&f->sectorSize, sectorSize, __ATOMIC_RELEASE);
      s->sectorMeasures++;
   }
   bool noSg = noScatterGatherOverride.load() >= 0 ? noScatterGatherOverride.load() != 0
                                                   : s->noScatterGather;
   AioMgrError err = AioXfer_Ready(&r->x, sectorSize, noSg, &s->bounceCache, &s->scatterGatherCount,
                                   &s->bounceCount);
   if (!AioMgr_IsSuccess(err)) {
      return FailEarly(s, r, err);
   }
   // The aligned offset is split into two 32-bit halves: 0x100001000 gives offset 0x1000 and
   // offsetHigh 1.
   r->overlapped.offset = (uint32_t)r->x.alignedOffset;
   r->overlapped.offsetHigh = (uint32_t)(r->x.alignedOffset >> 32);
   return Start(s, r, sync);
}

AioMgrError
AioPollEvent_Ioctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
                   void *output, uint32_t outputLength, uint32_t *returned, uintptr_t passThrough,
                   uintptr_t completion, uintptr_t clientData)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   AioMgrCompletionFn cb = reinterpret_cast<AioMgrCompletionFn>(completion);
   bool sync = cb == nullptr || f->syncMode.load() > 0;
   (sync ? s->syncCount : s->asyncCount)++;
   AioPollEventRequest *r = NewRequest(s);
   r->file = f;
   r->callback = cb;
   r->clientData1 = reinterpret_cast<void *>(clientData);
   r->clientData2 = reinterpret_cast<void *>(passThrough);
   r->flags = F_IOCTL;
   r->ioctl = {code, input, inputLength, output, outputLength};
   // Written when the request is finished, so for an asynchronous ioctl the caller's variable must
   // live until the callback. A request that fails early leaves it untouched.
   r->bytesOut = returned;
   // An empty transfer, so the common finishing and freeing code can handle an ioctl too; Start
   // keeps ioctls out of the write ordering.
   AioXfer_Init(&r->x, nullptr, 0, false, 0, 0);
   return Start(s, r, sync);
}

/* Finishes every request of the file without the poll loop. */
void
WaitFile(AioPollEventFile *f)
{
   AioPollEventState *s = f->state;
   // Repeats until a pass finds nothing to issue or collect and no write is held. One pass is not
   // enough: finishing a read phase puts its write in flight, and finishing a write may launch
   // others.
   for (;;) {
      std::vector<AioPollEventRequest *> toIssue, collected;
      UserMutex_Lock(&s->lock);
      // Requests waiting for a shared event could depend on the poll loop, which may be the very
      // thread blocked here. They are taken off the list and given private events instead.
      for (AioPollEventRequest *r = s->eventWait.head; r != nullptr;) {
         AioPollEventRequest *next = r->next;
         if (r->file == f) {
            s->eventWait.Remove(r);
            r->flags = (r->flags & ~F_EVENT_WAIT) | F_IN_FLIGHT;
            toIssue.push_back(r);
         }
         r = next;
      }
      UserMutex_Unlock(&s->lock);
      for (AioPollEventRequest *r : toIssue) {
         PlatHandle e = AioEvent_Take(&s->eventCache);
         if (e == 0) {
            Panic("%s: no event to finish a request of \"%s\"\n", kTag, f->path);
         }
         // Without F_SHARED the collector skips the request, and without F_SYNC the scan below
         // picks it up.
         UseEvent(r, e, false);
         UserMutex_Lock(&s->lock);
         s->inFlight.Append(r);
         UserMutex_Unlock(&s->lock);
         Issue(r);
      }
      UserMutex_Lock(&s->lock);
      for (AioPollEventRequest *r = s->inFlight.head; r != nullptr;) {
         AioPollEventRequest *next = r->next;
         // Synchronous requests are left to the threads that wait for them.
         if (r->file == f && (r->flags & F_SYNC) == 0) {
            s->inFlight.Remove(r);
            r->flags &= ~F_IN_FLIGHT;
            collected.push_back(r);
         }
         r = next;
      }
      UserMutex_Unlock(&s->lock);
      if (toIssue.empty() && collected.empty()) {
         // A held write is launched by whichever thread finishes the one before it, so this thread
         // yields and looks again.
         if (f->held.load() == 0) {
            return;
         }
         std::this_thread::yield();
         continue;
      }
      for (AioPollEventRequest *r : collected) {
         if ((r->flags & F_ISSUE_FAILED) == 0) {
            uint32_t got = 0;
            // Blocks until the transfer is complete. The return value is not needed, as
            // TakeOutcome asks again without waiting and records the success or error.
            PlatIocp_GetOverlappedResult(f->fd.win32, &r->overlapped, &got, true);
         }
         r->flags |= F_FINISHED;
         TakeOutcome(r);
         Finish(s, r);
      }
   }
}

AioMgrError
AioPollEvent_Wait(AioMgrFile *file, bool, uint32_t *progress)
{
   WaitFile(FileOf(file));
   if (progress != nullptr) {
      *progress = 0;
   }
   return AIOMGR_SUCCESS;
}

/* ---- Set-up and files ---- */

void
RemoveSharedEvents(AioPollEventState *s, uint32_t n)
{
   // The count is a parameter so that a failed set-up can undo just the events that were
   // completely set up. Callback removal is skipped once the poll loop is gone.
   for (uint32_t i = 0; i < n; i++) {
      if (Poll_IsInitialized()) {
         Poll_RemoveCallback(kPollClasses, kPollFlags, AioPollEvent_Collect, s, POLL_DEVICE);
      }
      PlatHandle_Close(s->shared[i]);
   }
   free(s->shared);
   free(s->freeShared);
   s->shared = s->freeShared = nullptr;
}

bool
SetUpState(AioPollEventState *s)
{
   // Both Init and Open come through here, so a state that is already set up is left alone.
   if (s->initialised) {
      return true;
   }
   if (!Poll_IsInitialized()) {
      Log_Message("%s: no poll loop to collect completions on\n", kTag);
      return false;
   }
   new (s) AioPollEventState();
   UserSync_Init();
   UserMutex_Init(&s->lock, WORKERPOOL_LOCK_RANK);
   QorLock_Name("aioPollEvent", &s->lock);
   ObjPool_Init(&s->requestPool, sizeof(AioPollEventRequest));
   // Private events reset themselves when a wait succeeds, so one completion releases one wait.
   s->eventCache.manualReset = false;
   s->noScatterGather = AioBackend_IsOsWithoutScatterGather();
   int32_t n = Config_GetLong((int32_t)AIOPOLLEVENT_DEFAULT_EVENTS, AIOPOLLEVENT_CFG_EVENTS);
   // A zero or negative setting falls back to the default, so there is at least the default number
   // of events to work with.
   s->sharedCount = n > 0 ? (uint32_t)n : AIOPOLLEVENT_DEFAULT_EVENTS;
   s->shared = static_cast<PlatHandle *>(MEM_CALLOC_OR_DIE(s->sharedCount, sizeof(PlatHandle)));
   s->freeShared =
      static_cast<PlatHandle *>(MEM_CALLOC_OR_DIE(s->sharedCount, sizeof(PlatHandle)));
   for (uint32_t i = 0; i < s->sharedCount; i++) {
      PlatHandle e = PlatEvent_Create(true, false, nullptr);
      if (e == 0) {
         Log_Message("%s: no shared event: %s\n", kTag,
                     AioMgr_ErrorTextNoMsgId(AioMgr_MakeErrorFromSystem(PlatError_GetLast())));
         RemoveSharedEvents(s, i);
         UserMutex_Destroy(&s->lock);
         s->~AioPollEventState();
         return false;
      }
      s->shared[i] = e;
      if (Poll_AddCallback(kPollClasses, kPollFlags, AioPollEvent_Collect, s, POLL_DEVICE,
                           (intptr_t)e, nullptr) != 0) {
         Log_Message("%s: a shared event could not be watched\n", kTag);
         // This event has no callback, so it is closed here; RemoveSharedEvents then undoes only
         // the i events before it.
         PlatHandle_Close(e);
         RemoveSharedEvents(s, i);
         UserMutex_Destroy(&s->lock);
         s->~AioPollEventState();
         return false;
      }
      s->freeShared[s->freeCount++] = e;
   }
   s->initialised = true;
   pollEventState = s;
   return true;
}

void
TearDownState(AioPollEventState *s)
{
   if (!s->initialised) {
      return;
   }
   s->initialised = false;
   size_t cached = AioBounce_Flush(&s->bounceCache);
   {
      std::lock_guard<std::mutex> hold(s->poolLock);
      ObjPool_Destroy(&s->requestPool);
   }
   // The counters have to be logged before the state is destroyed and cleared below.
   Log_Message("%s: %llu asynchronous, %llu synchronous requests; %zu KB of bounce buffers "
               "cached; %llu waited for an event; %llu bounced, %llu scatter/gather (%s)\n",
               kTag, (unsigned long long)s->asyncCount.load(),
               (unsigned long long)s->syncCount.load(), cached / 1024,
               (unsigned long long)s->eventWaits.load(), (unsigned long long)s->bounceCount.load(),
               (unsigned long long)s->scatterGatherCount.load(),
               s->noScatterGather ? "disabled" : "enabled");
   AioEvent_Flush(&s->eventCache);
   RemoveSharedEvents(s, s->sharedCount);
   UserMutex_Destroy(&s->lock);
   if (pollEventState == s) {
      pollEventState = nullptr;
   }
   s->~AioPollEventState();
   // Zeroing leaves initialised false, so the same memory can be set up again by a later
   // SetUpState.
   memset((void *)s, 0, sizeof *s);
}

bool
AioPollEvent_Init(AioMgr *manager)
{
   return SetUpState(static_cast<AioPollEventState *>(manager->priv));
}

void
AioPollEvent_Exit(AioMgr *manager)
{
   TearDownState(static_cast<AioPollEventState *>(manager->priv));
}

AioMgrError
AioPollEvent_Open(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags,
                  uint32_t mode)
{
   AioPollEventState *s = static_cast<AioPollEventState *>(manager->priv);
   if (!SetUpState(s)) {
      return AioMgr_MakeErrorFromSystem(ERROR_GEN_FAILURE);
   }
   // The manager supplies the memory, so the object is built in place; on failure it is destroyed
   // by an explicit destructor call, not by delete.
   AioPollEventFile *f = new (file->priv) AioPollEventFile();
   f->state = s;
   /* As for the completion-port back end: every open here is unbuffered. */
   f->flags = flags | FILEIO_OPEN_UNBUFFERED | FILEIO_ASYNCHRONOUS;
   f->path = strdup(path);
   AioMgrError err =
      AioBackend_OpenFile(&f->fd, path, f->flags, mode,
                          PLAT_FILE_FLAG_OVERLAPPED | PLAT_FILE_FLAG_NO_BUFFERING | 0x80, kTag);
   if (!AioMgr_IsSuccess(err)) {
      free(f->path);
      f->~AioPollEventFile();
      return err;
   }
   UserMutex_Lock(&s->lock);
   AioFileRing_Insert(&s->files, f);
   UserMutex_Unlock(&s->lock);
   return AIOMGR_SUCCESS;
}

void
AioPollEvent_Close(AioMgrFile *file)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   // Waiting comes first, because pending requests point to this file and use its handle and path.
   WaitFile(f);
   UserMutex_Lock(&s->lock);
   AioFileRing_Remove(&s->files, f);
   UserMutex_Unlock(&s->lock);
   AioFile_Destroy(f);
}

void
AioPollEvent_Unsupported(AioMgrFile *)
{
   NOT_IMPLEMENTED();
}

AioMgrError
AioPollEvent_GetSize(AioMgrFile *file, uint64_t *size)
{
   return AioBackend_GetSize(&FileOf(file)->fd, size);
}

AioMgrError
AioPollEvent_SetSize(AioMgrFile *file, uint64_t size)
{
   return AioBackend_SetSize(&FileOf(file)->fd, size);
}

AioMgrError
AioPollEvent_Flush(AioMgrFile *file)
{
   return AioBackend_Flush(&FileOf(file)->fd);
}

bool
AioPollEvent_QueryState(AioMgrFile *file)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   // Held writes are in neither list, so they are checked apart from the two scans.
   bool any = f->held.load() > 0;
   UserMutex_Lock(&s->lock);
   for (ReqList *l : {&s->inFlight, &s->eventWait}) {
      for (AioPollEventRequest *r = l->head; r != nullptr && !any; r = r->next) {
         any = r->file == f;
      }
   }
   UserMutex_Unlock(&s->lock);
   return any;
}

void
AioPollEvent_SetSyncMode(AioMgrFile *file, bool on)
{
   AioPollEventFile *f = FileOf(file);
   if (on) {
      // Raised before the wait, so requests queued from now on are synchronous while the earlier
      // asynchronous ones are finished here.
      f->syncMode++;
      WaitFile(f);
   } else {
      f->syncMode--;
   }
}

bool
AioPollEvent_CheckSize(AioMgrFile *file, uint64_t size)
{
   return FileIO_SupportsFileSize(&FileOf(file)->fd, size);
}

void
AioPollEvent_ReportStats(AioMgr *)
{
   AioBackendStats stats;
   AioPollEvent_GetStats(&stats);
   AioStats_Report(AIOPOLLEVENT_NAME, &stats);
}

}  // namespace

// The entries are matched by position, so their order has to follow the declaration of AioMgrOps.
const AioMgrOps aioPollEventOps = {
   AIOPOLLEVENT_NAME,
   AioPollEvent_GetSizes,
   AioPollEvent_Init,
   AioPollEvent_Exit,
   AioPollEvent_Open,
   AioPollEvent_Close,
   AioPollEvent_Queue,
   AioPollEvent_Ioctl,
   AioPollEvent_Unsupported,
   AioPollEvent_Wait,
   AioPollEvent_GetSize,
   AioPollEvent_SetSize,
   AioPollEvent_Flush,
   AioPollEvent_QueryState,
   AioPollEvent_SetSyncMode,
   AioPollEvent_ReportStats,
   AioPollEvent_CheckSize,
   nullptr,
   nullptr,
};

bool
AioPollEvent_Enable(void)
{
   if (!registered) {
      if (!AioMgr_Register(&aioPollEventOps)) {
         return false;
      }
      registered = true;
   }
   AioMgr *m = AioMgr_SetBackendParam(true, &aioPollEventOps);
   // A null manager is taken to mean that the registration no longer holds, so the back end
   // registers again and retries.
   if (m == nullptr) {
      registered = false;
      return AioPollEvent_Enable();
   }
   return SetUpState(static_cast<AioPollEventState *>(m->priv));
}

void
AioPollEvent_Disable(void)
{
   AioMgr *m = AioMgr_SetBackendParam(false, &aioPollEventOps);
   if (m != nullptr) {
      TearDownState(static_cast<AioPollEventState *>(m->priv));
   }
}

void
AioPollEvent_GetStats(AioBackendStats *stats)
{
   *stats = {};
   AioPollEventState *s = pollEventState;
   if (s == nullptr) {
      return;
   }
   stats->asyncCount = s->asyncCount.load();
   stats->syncCount = s->syncCount.load();
   stats->bounceCount = s->bounceCount.load();
   stats->scatterGatherCount = s->scatterGatherCount.load();
   stats->sectorMeasures = s->sectorMeasures.load();
   stats->eventWaits = s->eventWaits.load();
   UserMutex_Lock(&s->lock);
   uint32_t n = 0;
   // The length is counted by walking the list under the lock, and it includes synchronous
   // requests, which hold no shared event.
   for (AioPollEventRequest *r = s->inFlight.head; r != nullptr; r = r->next) {
      n++;
   }
   stats->inFlight = n;
   stats->inFlightPeak = s->sharedCount - s->freeCount;
   UserMutex_Unlock(&s->lock);
}

void
AioPollEvent_SetNoScatterGather(bool on)
{
   // Applies to all files, from the next queued request on. Either value replaces the detected
   // setting; nothing here restores the initial -1.
   noScatterGatherOverride = on ? 1 : 0;
}
