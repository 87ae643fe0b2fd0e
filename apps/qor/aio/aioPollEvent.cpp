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
#include "qor/locks/lockName.h"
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
#include "qor/aio/aioBackendInt.h"
#include "qor/aio/aioBackends.h"
#include "sync/userlock.h"

namespace {

// F_SHARED and F_SYNC tell where the event came from and who finishes the request. The rest follow
// its progress, and the lists are changed together with F_IN_FLIGHT and F_EVENT_WAIT in most
// steps.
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

// One transfer or control with the event that signals its end. A single pair of links serves both
// lists, so a request is in at most one of them.
struct AioPollEventRequest {
   PlatOverlapped overlapped;
   AioPollEventFile *file;
   AioMgrCompletionFn callback;
   void *clientData1;
   void *clientData2;
   // Issue sets F_ISSUE_FAILED without the lock while the collector reads the word under it, so
   // those two accesses are atomic.
   uint32_t flags;
   AioXfer x;
   AioIoctlArgs ioctl;
   AioMgrError result;
   uint64_t bytes;
   uint32_t *bytesOut;
   // Written before F_ISSUE_FAILED is set with release order, so a reader that sees the flag with
   // acquire order also sees this error.
   uint32_t storedError;
   PlatHandle event;
   AioPollEventRequest *prev;
   AioPollEventRequest *next;
};

using ReqList = AioReqList<AioPollEventRequest>;

struct AioPollEventFile {
   AioPollEventState *state;
   FileIODescriptor fd;
   // Zero until the first transfer measures it.
   uint32_t sectorSize;
   uint32_t flags;
   char *path;
   std::atomic<int> syncMode;
   std::atomic<int> held;
   AioOrder order;
   AioPollEventFile *prev;
   AioPollEventFile *next;
};

struct AioPollEventState : AioOverlappedState {
   ReqList inFlight;
   ReqList eventWait;
   std::atomic<uint64_t> eventWaits;
   // The size of both arrays. shared keeps every handle for closing, and freeShared is a stack of
   // those not in use. With 10 events and 3 held, freeCount is 7 and the next one taken is
   // freeShared[6].
   uint32_t sharedCount;
   PlatHandle *shared;
   PlatHandle *freeShared;
   uint32_t freeCount;
   AioPollEventFile *files;
};

// Lets AioPollEvent_GetStats find the state without a manager. It is set at the end of a
// successful set-up and cleared at tear-down.
AioPollEventState *pollEventState;
bool registered;
// Stays -1 until AioPollEvent_SetNoScatterGather stores 0 or 1, and is read for each transfer.
std::atomic<int> noScatterGatherOverride{-1};
const PollClassSet kPollClasses = {{3, 0, 0, 0}};
constexpr int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF | POLL_FLAG_READ;
const char *const kTag = "AIOPOLLEVENT";

constexpr auto FileOf = AioFileOps<AioPollEventFile>::Of;
constexpr auto AioPollEvent_GetSizes = AioBackend_GetSizes<AioPollEventState, AioPollEventFile>;

/* Issues a request that is in the in-flight list; a failure is stored and its event set. */
void
Issue(AioPollEventRequest *r)
{
   // On success the request may be finished and freed by another thread at any moment, so it is
   // left alone.
   uint32_t err = 0;
   if (AioBackend_Issue(&r->file->fd, &r->x, (r->flags & F_IOCTL) != 0 ? &r->ioctl : nullptr,
                        &r->overlapped, kTag, r->file->path, &err)) {
      return;
   }
   r->storedError = err;
   __atomic_or_fetch(&r->flags, F_ISSUE_FAILED, __ATOMIC_RELEASE);
   // No transfer was started that could signal the event. Setting it by hand wakes the poll loop
   // or the waiting caller, which then finds the flag.
   PlatEvent_Set(r->event);
}

void
UseEvent(AioPollEventRequest *r, PlatHandle event, bool isShared)
{
   // The plain handle is kept for waits and resets, while the overlapped structure gets the word
   // the system signals. There is no completion port here, so no packet has to be suppressed.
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
   // A synchronous request arrives with its own event and goes straight in flight. An asynchronous
   // one pops a shared event or waits until Free passes one on.
   UserMutex_Lock(&s->lock);
   if ((r->flags & F_SYNC) == 0) {
      if (s->freeCount == 0) {
         r->flags |= F_EVENT_WAIT;
         s->eventWait.Append(r);
         s->eventWaits++;
         UserMutex_Unlock(&s->lock);
         return;
      }
      UseEvent(r, s->freeShared[--s->freeCount], true);
   }
   // Flag and list are set before the issue, since the transfer may finish before the issuing call
   // returns and its finisher looks for it in the list.
   r->flags |= F_IN_FLIGHT;
   s->inFlight.Append(r);
   UserMutex_Unlock(&s->lock);
   Issue(r);
}

/* The outcome of a request whose event fired (or that a wait took). */
void
TakeOutcome(AioPollEventRequest *r)
{
   uint32_t got = 0;
   // Checked first because a transfer that never started has no overlapped result. The last call
   // passes false since the caller already knows that the transfer has ended.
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

void
ReleaseOrdered(AioPollEventState *s, AioPollEventRequest *r)
{
   // Launch takes the state's lock, so this must be called without it.
   AioOverlapped_ReleaseOrdered(r, [s](AioPollEventRequest *q) { Launch(s, q); });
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
   // A shared event is manual-reset. Left set, it would keep the poll loop calling the collector
   // and would look finished to the next request that gets it.
   if (!sync && (r->flags & F_SHARED) != 0) {
      PlatEvent_Reset(r->event);
   }
   // The read phase of a read-modify-write goes round once more as a write. F_ISSUE_FAILED rules
   // out a read that never started.
   if (r->x.stage == AIOXFER_RMW_READ && AioBackend_ReadPhaseOk(r->result) &&
       (r->flags & F_ISSUE_FAILED) == 0) {
      r->flags &= ~(F_FINISHED | F_ISSUE_FAILED);
      if (sync) {
         // Clears any leftover signal of the read, so that the caller's next wait ends with the
         // write.
         PlatEvent_Reset(r->event);
      }
      AioXfer_ContinueWrite(&r->x, r->bytes);
      UserMutex_Lock(&s->lock);
      r->flags |= F_IN_FLIGHT;
      // Back in the list before the write is issued, for the same reason as in Launch: it may
      // finish at once.
      s->inFlight.Append(r);
      UserMutex_Unlock(&s->lock);
      uint32_t err = 0;
      // Calls the back-end function directly rather than Issue, because a failure is handled right
      // here and needs neither the stored error nor a signal.
      if (AioBackend_Issue(&r->file->fd, &r->x, nullptr, &r->overlapped, kTag, r->file->path,
                           &err)) {
         return false;
      }
      // The write did not start, so the request is taken back out of the list and delivered with
      // the error below.
      UserMutex_Lock(&s->lock);
      s->inFlight.Remove(r);
      r->flags = (r->flags & ~F_IN_FLIGHT) | F_FINISHED;
      UserMutex_Unlock(&s->lock);
      r->result = AioMgr_MakeErrorFromSystem(err);
      r->bytes = 0;
   }
   // Writes held back by this one are launched before the callback, so they do not wait for the
   // caller's code.
   ReleaseOrdered(s, r);
   uint64_t n = AioXfer_Deliver(&r->x, r->bytes, (r->flags & F_IOCTL) != 0);
   if (r->bytesOut != nullptr) {
      *r->bytesOut = (uint32_t)r->bytes;
   }
   if (r->callback != nullptr) {
      r->callback(r->clientData1, r->clientData2, n, r->result);
   }
   // A synchronous request is left to WaitSync, which still reads its result and then frees it.
   if (!sync) {
      Free(s, r);
   }
   return true;
}

// Gives back what the request holds. A shared event goes directly to the first request waiting for
// one, so it never passes through the free stack while others wait and a newcomer cannot take it
// first.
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
         // Finish has already reset this event, so the new holder starts with it clear.
         UseEvent(next, r->event, true);
         s->inFlight.Append(next);
      } else if (s->freeCount < s->sharedCount) {
         s->freeShared[s->freeCount++] = r->event;
      }
      UserMutex_Unlock(&s->lock);
      if (next != nullptr) {
         // Issued outside the lock. Should it fail, Issue sets the shared event and the collector
         // finishes the request like any other.
         Issue(next);
      }
   } else if (r->event != 0) {
      // Private events come from the cache and return to it. A zero event means that the request
      // failed before it was given one.
      AioEvent_Give(&s->eventCache, r->event);
   }
   AioOverlapped_FreeRecord(s, r);
}

/* The poll callback on every shared event: finishes what has finished. */
void
AioPollEvent_Collect(void *data)
{
   AioPollEventState *s = static_cast<AioPollEventState *>(data);
   // One request is taken per pass and the scan restarts at the head, because the lock is dropped
   // for the callback and the list may have changed by then.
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
               // The result can be readable just before the system sets the event. Such a request
               // is left for a later call: finishing it now would reset the event too early, and
               // the late signal would then hit its next holder.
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
         // Removal under the lock decides who finishes the request, so the collector and WaitFile
         // cannot both take it.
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
   for (;;) {
      // There is no time limit: a request that is held back, or in its write phase, simply keeps
      // its caller here.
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
      // The caller takes its own request off the list. The collector and WaitFile both leave
      // synchronous requests in place.
      s->inFlight.Remove(r);
      r->flags = (r->flags & ~F_IN_FLIGHT) | F_FINISHED;
      UserMutex_Unlock(&s->lock);
      TakeOutcome(r);
      // False means that the write phase is in flight again on the same event, so the loop waits a
      // second time.
      if (Finish(s, r)) {
         break;
      }
   }
   // A callback has already received the outcome, so its caller is told just that the request was
   // accepted. The value is taken before the record is freed.
   AioMgrError ret = r->callback != nullptr ? AIOMGR_ACCEPTED : r->result;
   Free(s, r);
   return ret;
}

AioMgrError
FailEarly(AioPollEventState *s, AioPollEventRequest *r, AioMgrError err)
{
   // No shared event is assigned before Launch. With the flag clear, Free takes the private-event
   // branch and leaves the shared set alone.
   r->flags &= ~F_SHARED;
   return AioOverlapped_FailEarly(r, err, kTag, [s](AioPollEventRequest *q) { Free(s, q); });
}

AioMgrError
Start(AioPollEventState *s, AioPollEventRequest *r, bool sync)
{
   if (sync) {
      r->flags |= F_SYNC;
      // Taken before admission, because a write that is held back may later be launched by another
      // thread and must have its event by then.
      PlatHandle e = AioEvent_Take(&s->eventCache);
      if (e == 0) {
         uint32_t err = PlatError_GetLast();
         return FailEarly(s, r, AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE));
      }
      UseEvent(r, e, false);
   }
   // If admission is refused, the end of the write that holds this one back launches it. An
   // asynchronous request may be gone once Launch returns.
   if (AioXfer_Admit(&r->x, &r->file->order, &r->file->held, r)) {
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
   bool sync = AioBackend_RunsSync(completion, f->syncMode);
   AioPollEventRequest *r =
      AioOverlapped_NewRequest<AioPollEventRequest>(f, completion, clientData, passThrough, sync);
   // Comes before the checks because Free releases this transfer on their failure paths as well.
   AioXfer_Init(&r->x, entries, count, isWrite, offset, length);
   // The byte count of a system transfer has 32 bits, so a length of 4 GB or more is refused
   // rather than truncated.
   if (length > 0xFFFFFFFFull) {
      return FailEarly(s, r, AioMgr_MakeErrorFromSystem(ERROR_INVALID_PARAMETER));
   }
   /* Measured on the first request; requests may come from several threads at once. */
   uint32_t sectorSize = __atomic_load_n(&f->sectorSize, __ATOMIC_ACQUIRE);
   if (sectorSize == 0) {
      AioMgrError err = AioMgr_GetSectorSize(f->path, f->flags, &sectorSize);
      if (!AioMgr_IsSuccess(err)) {
         return FailEarly(s, r, err);
      }
      // The size is published once it is known. Two threads that both found zero each measure and
      // store it, and sectorMeasures counts both.
      __atomic_store_n(&f->sectorSize, sectorSize, __ATOMIC_RELEASE);
      s->sectorMeasures++;
   }
   AioMgrError err = AioOverlapped_Ready(s, &r->x, sectorSize, noScatterGatherOverride.load(),
                                         &r->overlapped);
   if (!AioMgr_IsSuccess(err)) {
      return FailEarly(s, r, err);
   }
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
   bool sync = AioBackend_RunsSync(cb, f->syncMode);
   AioPollEventRequest *r = AioOverlapped_NewRequest<AioPollEventRequest>(
      f, cb, reinterpret_cast<void *>(clientData), reinterpret_cast<void *>(passThrough), sync);
   // A plain assignment, so it must precede Start, which adds F_SYNC to the same word.
   r->flags = F_IOCTL;
   r->ioctl = {code, input, inputLength, output, outputLength};
   // Written when the control is finished, so for an asynchronous control the caller's variable
   // must live until then.
   r->bytesOut = returned;
   // An empty transfer lets a control pass through the same admission, delivery and release steps
   // as a read or write.
   AioXfer_Init(&r->x, nullptr, 0, false, 0, 0);
   return Start(s, r, sync);
}

/* Finishes every request of the file without the poll loop. */
void
WaitFile(AioPollEventFile *f)
{
   AioPollEventState *s = f->state;
   // Repeats because finishing a request can start more work. For one read-modify-write, the first
   // pass finishes the read and puts the write in flight, the second finishes the write, and the
   // third finds nothing and returns.
   for (;;) {
      std::vector<AioPollEventRequest *> toIssue, collected;
      UserMutex_Lock(&s->lock);
      for (AioPollEventRequest *r = s->eventWait.head; r != nullptr;) {
         AioPollEventRequest *next = r->next;
         if (r->file == f) {
            // Requests that wait for a shared event are pulled out and given private ones, so this
            // file does not depend on other files' requests giving theirs up.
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
         // F_SHARED stays clear, so the collector skips the request and Free returns the event to
         // the cache.
         UseEvent(r, e, false);
         UserMutex_Lock(&s->lock);
         s->inFlight.Append(r);
         UserMutex_Unlock(&s->lock);
         Issue(r);
      }
      UserMutex_Lock(&s->lock);
      for (AioPollEventRequest *r = s->inFlight.head; r != nullptr;) {
         AioPollEventRequest *next = r->next;
         if (r->file == f && (r->flags & F_SYNC) == 0) {
            // Taken off the list under the lock, which keeps the collector from finishing the same
            // request. The next link was saved first, as removal changes it.
            s->inFlight.Remove(r);
            r->flags &= ~F_IN_FLIGHT;
            collected.push_back(r);
         }
         r = next;
      }
      UserMutex_Unlock(&s->lock);
      if (toIssue.empty() && collected.empty()) {
         // Nothing could be collected, but a held write still waits for one that another thread is
         // finishing. The loop yields until that write is launched or gone.
         if (f->held.load() == 0) {
            return;
         }
         std::this_thread::yield();
         continue;
      }
      for (AioPollEventRequest *r : collected) {
         if ((r->flags & F_ISSUE_FAILED) == 0) {
            uint32_t got = 0;
            // The last argument makes this call block until the transfer ends. Its outcome is
            // ignored because TakeOutcome asks again. A transfer that failed to start is not
            // waited for.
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
   return AioBackend_Waited(progress);
}

/* ---- Set-up and files ---- */

void
RemoveSharedEvents(AioPollEventState *s, uint32_t n)
{
   // The collector is registered once per event with the same function and data, so it is removed
   // once per event, each time before a handle is closed. The argument n counts the events that
   // were fully set up.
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
   // Init, Open and Enable all lead here, so a repeated call must do nothing. The flag is read
   // before construction, which requires memory that is zero at first; TearDownState zeroes it
   // again.
   if (s->initialised) {
      return true;
   }
   if (!Poll_IsInitialized()) {
      Log_Message("%s: no poll loop to collect completions on\n", kTag);
      return false;
   }
   new (s) AioPollEventState();
   AioOverlapped_SetUp(s, "aioPollEvent", sizeof(AioPollEventRequest), false);
   int32_t n = Config_GetLong((int32_t)AIOPOLLEVENT_DEFAULT_EVENTS, AIOPOLLEVENT_CFG_EVENTS);
   // Zero or a negative setting falls back to 10 events. The number bounds how many asynchronous
   // requests can hold a shared event at once.
   s->sharedCount = n > 0 ? (uint32_t)n : AIOPOLLEVENT_DEFAULT_EVENTS;
   s->shared = static_cast<PlatHandle *>(MEM_CALLOC_OR_DIE(s->sharedCount, sizeof(PlatHandle)));
   s->freeShared =
      static_cast<PlatHandle *>(MEM_CALLOC_OR_DIE(s->sharedCount, sizeof(PlatHandle)));
   for (uint32_t i = 0; i < s->sharedCount; i++) {
      PlatHandle e = PlatEvent_Create(true, false, nullptr);
      if (e == 0) {
         Log_Message("%s: no shared event: %s\n", kTag,
                     AioMgr_ErrorTextNoMsgId(AioMgr_MakeErrorFromSystem(PlatError_GetLast())));
         // Event i does not exist yet, so just those before it are undone: a failure at i = 3
         // removes events 0, 1 and 2.
         RemoveSharedEvents(s, i);
         UserMutex_Destroy(&s->lock);
         s->~AioPollEventState();
         return false;
      }
      s->shared[i] = e;
      if (Poll_AddCallback(kPollClasses, kPollFlags, AioPollEvent_Collect, s, POLL_DEVICE,
                           (intptr_t)e, nullptr) != 0) {
         Log_Message("%s: a shared event could not be watched\n", kTag);
         // This event has a handle but no registration, so it is closed here and left out of the
         // count given to RemoveSharedEvents.
         PlatHandle_Close(e);
         RemoveSharedEvents(s, i);
         UserMutex_Destroy(&s->lock);
         s->~AioPollEventState();
         return false;
      }
      // Offered for use only once the poll loop watches it, since otherwise its signal would go
      // unnoticed.
      s->freeShared[s->freeCount++] = e;
   }
   s->initialised = true;
   pollEventState = s;
   return true;
}

void
TearDownState(AioPollEventState *s)
{
   // Exit and Disable both lead here, and whichever comes second finds the flag clear and returns.
   if (!s->initialised) {
      return;
   }
   s->initialised = false;
   size_t cached = AioOverlapped_Retire(s);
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
   // Leaves the flag at zero, so a later SetUpState can build the state again in the same memory.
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
   // Sets the state up on demand if that has not happened yet, for example because no poll loop
   // existed earlier. The cause of a failure is in the log; the caller gets a general error.
   if (!SetUpState(s)) {
      return AioMgr_MakeErrorFromSystem(ERROR_GEN_FAILURE);
   }
   AioPollEventFile *f = new (file->priv) AioPollEventFile();
   f->state = s;
   AioMgrError err = AioOverlapped_OpenFile(f, path, flags, mode, kTag);
   if (!AioMgr_IsSuccess(err)) {
      return err;
   }
   AioFile_Join(&s->lock, &s->files, f);
   file->stats = AioBackend_StatsRecordOf(&f->fd);
   return AIOMGR_SUCCESS;
}

void
AioPollEvent_Close(AioMgrFile *file)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   // Requests point to the file record, so all must be finished before it leaves the list.
   WaitFile(f);
   AioFile_Leave(&s->lock, &s->files, f);
}

constexpr auto AioPollEvent_GetSize = AioFileOps<AioPollEventFile>::GetSize;
constexpr auto AioPollEvent_SetSize = AioFileOps<AioPollEventFile>::SetSize;
constexpr auto AioPollEvent_Flush = AioFileOps<AioPollEventFile>::Flush;
constexpr auto AioPollEvent_CheckSize = AioFileOps<AioPollEventFile>::CheckSize;

bool
AioPollEvent_QueryState(AioMgrFile *file)
{
   AioPollEventFile *f = FileOf(file);
   AioPollEventState *s = f->state;
   // Held writes are in neither list and are counted separately. Synchronous requests are found
   // through the in-flight list.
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
   // When the mode step asks for it, requests already under way are finished before the call
   // returns.
   if (AioBackend_StepSyncMode(&f->syncMode, on)) {
      WaitFile(f);
   }
}

void
AioPollEvent_ReportStats(AioMgr *)
{
   AioBackend_ReportStats(AIOPOLLEVENT_NAME, AioPollEvent_GetStats);
}

}  // namespace

// The entries are positional and must follow the member order of AioMgrOps.
const AioMgrOps aioPollEventOps = {
   AIOPOLLEVENT_NAME,
   AioPollEvent_GetSizes,
   AioPollEvent_Init,
   AioPollEvent_Exit,
   AioPollEvent_Open,
   AioPollEvent_Close,
   AioPollEvent_Queue,
   AioPollEvent_Ioctl,
   AioBackend_Unsupported,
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
   // Hands over SetUpState, the same routine that Init and Open use, so enabling early and opening
   // later share one set-up.
   return AioBackend_Enable(&aioPollEventOps, &registered, SetUpState);
}

void
AioPollEvent_Disable(void)
{
   AioBackend_Disable(&aioPollEventOps, TearDownState);
}

void
AioPollEvent_GetStats(AioBackendStats *stats)
{
   *stats = {};
   AioPollEventState *s = pollEventState;
   // Before set-up and after tear-down there is no state, and the figures stay zero.
   if (s == nullptr) {
      return;
   }
   AioOverlapped_GetStats(s, stats);
   stats->eventWaits = s->eventWaits.load();
   UserMutex_Lock(&s->lock);
   uint32_t n = 0;
   // No running count is kept, so the list is walked under the lock. Synchronous requests are
   // included.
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
   // Once this has been called the override stays 0 or 1; there is no way back to -1.
   noScatterGatherOverride = on ? 1 : 0;
}
