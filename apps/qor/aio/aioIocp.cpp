/*
 * aioIocp.cpp --
 *
 *    The completion-port I/O back end (see aioBackends.h): files opened
 *    unbuffered and overlapped, their transfers completed through one
 *    completion port that a completion thread drains; finished requests
 *    wait in the completed list until the poll loop's thread delivers
 *    them (the poll event). Synchronous requests carry their own event
 *    (with the no-packet bit) and are finished by their caller.
 *
 *    Request states (the ST_* values below):
 *
 *       NewRequest --> ST_NEW (asynchronous); Start(sync) --> ST_SYNC
 *       ST_NEW --Submit, a slot free--> ST_IN_FLIGHT
 *       ST_NEW --Submit, the in-flight limit reached--> ST_QUEUED
 *       ST_QUEUED --CompleteAsync of another request frees its slot--> ST_IN_FLIGHT
 *       ST_IN_FLIGHT --AioIocp_CompletionThread: CompleteAsync--> ST_COMPLETED
 *       ST_COMPLETED --AioIocp_DeliverCompleted (the poll event) or
 *          WaitFile (AioIocp_Wait): Deliver--> freed
 *       ST_SYNC --Submit--> ST_SYNC_IN_FLIGHT --WaitSync--> ST_SYNC_DONE
 *          --Deliver--> freed
 *       ST_NEW, ST_SYNC --FailEarly (no event, a failed start)--> ST_COMPLETED,
 *          freed at once
 *
 *    A write that must wait for a read-modify-write of the same sectors
 *    (aioBackendInt.h) stays in state 0 or 0x10 outside the lists, counted
 *    in its file's held count, until the completion that releases it
 *    submits it. The read phase of a read-modify-write (stage 3) turns
 *    into its write phase (stage 2) where it completes, without leaving
 *    the in-flight list.
 *
 *    Locks: the state's lock (rank 0xfffe, a leaf) guards the four lists,
 *    the in-flight count and each file's waiter event; issuing, callbacks
 *    and frees happen outside it. The request pool has a mutex of its own.
 */
#include <atomic>
#include "qor/locks/lockName.h"
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platIocp.h"
#include "pollDefault/poll.h"
#include "qor/aio/aioBackendInt.h"
#include "qor/aio/aioBackends.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

// Submit is the one place that branches on this value; elsewhere it is just stored as a request
// moves on. Waiting and delivery go by the list a request sits in, not by its state.
enum : uint32_t {
   ST_NEW = 0,
   ST_SYNC = 0x10,
   ST_COMPLETED = 0x20,
   ST_SYNC_DONE = 0x30,
   ST_IN_FLIGHT = 0x40,
   ST_SYNC_IN_FLIGHT = 0x50,
   ST_QUEUED = 0x80,
};

// KIND_IOCTL makes Issue pass the control arguments instead of null and makes Deliver count the
// bytes as a control's. KIND_SHUTDOWN is set on the shutdown marker alone.
enum : uint32_t { KIND_IOCTL = 1, KIND_SHUTDOWN = 2 };


struct AioIocpState;
struct AioIocpFile;

// One transfer or control, from its Queue or Ioctl call until FreeRequest. A single pair of links
// serves all four lists, so a request must leave one list before it joins another.
struct AioIocpRequest {
   PlatOverlapped overlapped;   /* first: packets name the request by it */
   AioIocpFile *file;
   // Nonzero marks the request as synchronous, which is what IsSync tests. FreeRequest hands it
   // back to the event cache.
   PlatHandle ownEvent;
   AioMgrCompletionFn callback;
   void *clientData1;
   uint32_t kindFlags;
   uint32_t state;
   void *clientData2;
   AioXfer x;
   AioIoctlArgs ioctl;
   AioMgrError result;
   uint64_t bytes;
   // Set for controls to the caller's variable and written in Deliver, so that variable must live
   // until the control is delivered.
   uint32_t *bytesOut;
   uint32_t issueError;         /* the Windows error of an issue that failed at once */
   AioIocpRequest *prev;
   AioIocpRequest *next;
};

using ReqList = AioReqList<AioIocpRequest>;

struct AioIocpFile {
   AioIocpState *state;
   FileIODescriptor fd;
   // Once measured this is the sector size less one, for example 0x1FF for 512-byte sectors. It is
   // atomic because several threads may send their first requests together.
   std::atomic<uint32_t> sectorMask;   /* AIOIOCP_SECTOR_UNMEASURED until the first request */
   uint32_t flags;
   char *path;
   std::atomic<int> syncMode;
   // The event of the thread inside WaitFile, or 0. It is stored, cleared and signalled under the
   // state's lock, and a file can have one waiter at a time.
   PlatHandle waiterEvent;
   std::atomic<int> held;
   AioOrder order;
   AioIocpFile *prev;
   AioIocpFile *next;
};

struct AioIocpState : AioOverlappedState {
   ReqList queued;
   ReqList inFlight;
   ReqList completed;
   // Counts the slots held by asynchronous requests. Synchronous ones go to the sync list and take
   // no slot, so inFlightLimit does not bound them.
   uint32_t inFlightCount;
   uint32_t inFlightPeak;
   uint32_t inFlightLimit;
   ReqList sync;
   PlatIocp *port;
   PlatHandle pollEvent;
   AioIocpFile *files;
   VThreadID completionThread;
   uint64_t completions;
};

// Lets AioIocp_GetStats find the state without a manager. It is set when Init has fully succeeded
// and cleared by Exit.
AioIocpState *iocpState;
// Stays -1 until AioIocp_SetNoScatterGather stores 0 or 1. It is read afresh for each transfer, so
// a change applies from the next request on.
std::atomic<int> noScatterGatherOverride{-1};
// Poll_RemoveCallback gets the same classes, flags, function and data as the registration, so both
// sides share these constants.
const PollClassSet kPollClasses = {{3, 0, 0, 0}};
constexpr int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
/* The request posted to end the completion thread. */
AioIocpRequest shutdownMarker;

constexpr auto FileOf = AioFileOps<AioIocpFile>::Of;
constexpr auto AioIocp_GetSizes = AioBackend_GetSizes<AioIocpState, AioIocpFile>;
const char *const kTag = "AIOIOCP";

/* ---- Requests ---- */

void
FreeRequest(AioIocpState *s, AioIocpRequest *r)
{
   // The bounce buffer and the event go back to their caches before the record is freed, since
   // both are reached through it.
   AioXfer_Release(&r->x, &s->bounceCache);
   if (r->ownEvent != 0) {
      AioEvent_Give(&s->eventCache, r->ownEvent);
   }
   AioOverlapped_FreeRecord(s, r);
}

bool
IsSync(const AioIocpRequest *r)
{
   // Start stores the event before the request can be submitted, so the answer does not change
   // while the request is in a list.
   return r->ownEvent != 0;
}

void Submit(AioIocpState *s, AioIocpRequest *r);

/* Issues the request's transfer; false when the call failed at once (issueError). */
bool
Issue(AioIocpRequest *r)
{
   // A null ioctl pointer is what tells AioBackend_Issue to start a read or write rather than a
   // control.
   const AioIoctlArgs *ioctl = (r->kindFlags & KIND_IOCTL) != 0 ? &r->ioctl : nullptr;
   return AioBackend_Issue(&r->file->fd, &r->x, ioctl, &r->overlapped, kTag, r->file->path,
                           &r->issueError);
}

/* The write phase of a read-modify-write; false when it failed at once (result set). */
bool
ContinueReadModifyWrite(AioIocpRequest *r, uint64_t got)
{
   // The stage changes here, so the next completion of this request no longer looks like a read
   // phase and finishes it. The request keeps its list place and, if asynchronous, its slot.
   AioXfer_ContinueWrite(&r->x, got);
   if (Issue(r)) {
      return true;
   }
   r->result = AioMgr_MakeErrorFromSystem(r->issueError);
   r->bytes = 0;
   return false;
}

/* A finished write lets the writes it held back go. */
void
ReleaseOrdered(AioIocpState *s, AioIocpRequest *r)
{
   // Submit takes the state's lock, so this must be called without it. A released write can be
   // synchronous, in which case its own caller is still waiting on its event.
   AioOverlapped_ReleaseOrdered(r, [s](AioIocpRequest *q) { Submit(s, q); });
}

void CompleteAsync(AioIocpState *s, AioIocpRequest *r, uint64_t bytes, AioMgrError result);

/* Issues a request that has joined a list; an immediate failure completes it. */
void
IssueListed(AioIocpState *s, AioIocpRequest *r)
{
   // After a successful issue the request may already have completed and been freed on another
   // thread, so nothing here touches it again.
   if (Issue(r)) {
      return;
   }
   if (IsSync(r)) {
      /* The waiting caller finds the stored error. */
      PlatEvent_Set(r->ownEvent);
   } else {
      // The error takes the normal completion path, so the slot is passed on and the callback
      // still runs on the delivering thread rather than inside the caller's queue call.
      CompleteAsync(s, r, 0, AioMgr_MakeErrorFromSystem(r->issueError));
   }
}

// Puts a request into its list and issues it, or parks it when the slots are used up. With a limit
// of 2 and A and B in flight, C is queued; when A completes, C inherits its slot and the count
// stays 2; when B completes with nothing queued, the count drops to 1.
void
Submit(AioIocpState *s, AioIocpRequest *r)
{
   bool issue = true;
   UserMutex_Lock(&s->lock);
   if (r->state == ST_SYNC) {
      s->sync.Append(r);
      r->state = ST_SYNC_IN_FLIGHT;
   } else if (s->inFlightCount < s->inFlightLimit) {
      // The request joins its list before it is issued, because its completion can arrive before
      // the issuing call returns and CompleteAsync removes it from that list.
      s->inFlight.Append(r);
      r->state = ST_IN_FLIGHT;
      s->inFlightCount++;
      // Checking the peak here is enough: a promotion in CompleteAsync reuses a slot and does not
      // raise the count.
      if (s->inFlightCount > s->inFlightPeak) {
         s->inFlightPeak = s->inFlightCount;
      }
   } else {
      s->queued.Append(r);
      r->state = ST_QUEUED;
      issue = false;
   }
   UserMutex_Unlock(&s->lock);
   if (issue) {
      IssueListed(s, r);
   }
}

/* The completion path of an asynchronous request (any thread). */
void
CompleteAsync(AioIocpState *s, AioIocpRequest *r, uint64_t bytes, AioMgrError result)
{
   // Both values must be in place before the request reaches the completed list, where another
   // thread can deliver and free it as soon as the lock is dropped.
   r->bytes = bytes;
   r->result = result;
   // The issueError test keeps a read that never started from being continued as a write, whatever
   // ReadPhaseOk makes of its error.
   if (r->x.stage == AIOXFER_RMW_READ && AioBackend_ReadPhaseOk(result) &&
       r->issueError == 0) {
      r->result = AIOMGR_SUCCESS;
      if (ContinueReadModifyWrite(r, bytes)) {
         // The write phase is now in flight with the same record and slot, and its own packet
         // brings the request back here.
         return;
      }
   }
   // This comes before the move to the completed list, since the request may be freed right after
   // that. Its slot still counts as taken here, so at the limit a released asynchronous write is
   // queued and may be promoted just below.
   ReleaseOrdered(s, r);
   AioIocpRequest *promoted = nullptr;
   UserMutex_Lock(&s->lock);
   s->inFlight.Remove(r);
   r->state = ST_COMPLETED;
   s->completed.Append(r);
   // The slot passes straight to the queued request, so the count changes only when nothing is
   // queued. A new request therefore cannot slip in between and take the slot.
   if (s->queued.head != nullptr) {
      promoted = s->queued.head;
      s->queued.Remove(promoted);
      promoted->state = ST_IN_FLIGHT;
      s->inFlight.Append(promoted);
   } else {
      s->inFlightCount--;
   }
   // The event is signalled under the lock so that WaitFile cannot clear it and return it to the
   // cache between the read and the signal. Past the unlock r must not be used.
   PlatHandle waiter = r->file->waiterEvent;
   if (waiter != 0) {
      PlatEvent_Set(waiter);
   }
   UserMutex_Unlock(&s->lock);
   if (promoted != nullptr) {
      // If the promoted request fails at once, this re-enters CompleteAsync, which hands the slot
      // to the next queued request.
      IssueListed(s, promoted);
   }
   // Signalled after the request is in the list, so the poll callback that this wakes will find
   // it.
   PlatEvent_Set(s->pollEvent);
}

/* Copies back, stores the control's bytes and runs the callback. */
void
Deliver(AioIocpRequest *r)
{
   bool ioctl = (r->kindFlags & KIND_IOCTL) != 0;
   // The copy back to the caller's buffers comes before the callback, which may read them. The
   // callback gets the count returned here, while bytesOut gets the raw one.
   uint64_t n = AioXfer_Deliver(&r->x, r->bytes, ioctl);
   if (r->bytesOut != nullptr) {
      *r->bytesOut = (uint32_t)r->bytes;
   }
   if (r->callback != nullptr) {
      r->callback(r->clientData1, r->clientData2, n, r->result);
   }
}

/* The poll callback: delivers every completed request on the poll loop's thread. */
void
AioIocp_DeliverCompleted(void *data)
{
   AioIocpState *s = static_cast<AioIocpState *>(data);
   // The reset comes before the list is drained. A completion that arrives after the last look
   // sets the event again; resetting at the end could wipe out that signal and leave its request
   // undelivered.
   PlatEvent_Reset(s->pollEvent);
   for (;;) {
      // The lock is taken anew for each request so that callbacks run without it and may queue
      // more work. Removal under the lock also ensures that this loop and WaitFile never deliver
      // the same request.
      UserMutex_Lock(&s->lock);
      AioIocpRequest *r = s->completed.head;
      if (r != nullptr) {
         s->completed.Remove(r);
      }
      UserMutex_Unlock(&s->lock);
      if (r == nullptr) {
         return;
      }
      Deliver(r);
      FreeRequest(s, r);
   }
}

void
AioIocp_CompletionThread(void *data)
{
   AioIocpState *s = static_cast<AioIocpState *>(data);
   uint64_t handled = 0;
   for (;;) {
      uint32_t bytes = 0;
      uintptr_t key = 0;
      PlatOverlapped *ov = nullptr;
      // The one-second limit lets an idle thread keep checking the watched threads.
      bool ok = PlatIocp_GetQueuedCompletionStatus(s->port, &bytes, &key, &ov, 1000);
      // Without an overlapped pointer no packet was taken from the port, so there is no request to
      // complete: this is a timeout or a failure of the port itself.
      if (ov == nullptr) {
         uint32_t err = PlatError_GetLast();
         if (err == WAIT_TIMEOUT) {
            VThread_CheckWatchedThreads();
         } else {
            Log_Message("AIOIOCP: the completion port failed: %s\n",
                        AioMgr_ErrorTextNoMsgId(AioMgr_MakeErrorFromSystem(err)));
         }
         continue;
      }
      AioIocpRequest *r = reinterpret_cast<AioIocpRequest *>(ov);
      AioMgrError result = AIOMGR_SUCCESS;
      // A failed call with an overlapped pointer is the packet of a transfer that failed, and the
      // last error is that transfer's error.
      if (!ok) {
         result = AioBackend_ResultOfError(PlatError_GetLast());
         bytes = 0;
      } else if ((r->kindFlags & KIND_SHUTDOWN) != 0) {
         Log_Message("AIOIOCP: the completion thread handled %llu completions\n",
                     (unsigned long long)handled);
         s->completions = handled;
         return;
      }
      // Counts packets, not requests: a read-modify-write that goes through both phases adds two.
      handled++;
      CompleteAsync(s, r, bytes, result);
   }
}

/* Waits for a synchronous request on the caller's thread and finishes it. */
AioMgrError
WaitSync(AioIocpState *s, AioIocpRequest *r)
{
   for (;;) {
      // A write held back for ordering also waits here. Its event stays clear until another
      // request's end submits it and it finishes or fails to start.
      uint32_t w = PlatWait_One(r->ownEvent, 1000);
      if (w == WAIT_TIMEOUT) {
         VThread_CheckWatchedThreads();
         continue;
      }
      if (w != WAIT_OBJECT_0) {
         Panic("AIOIOCP: the wait for a request of \"%s\" failed (%u)\n", r->file->path,
               PlatError_GetLast());
      }
      uint32_t got = 0;
      // Tested first because a request that failed to start has no overlapped result to ask for.
      if (r->issueError != 0) {
         r->result = AioMgr_MakeErrorFromSystem(r->issueError);
      } else if (!PlatIocp_GetOverlappedResult(r->file->fd.win32, &r->overlapped, &got, false)) {
         uint32_t err = PlatError_GetLast();
         if (err == ERROR_IO_INCOMPLETE) {
            continue;
         }
         r->result = AioBackend_ResultOfError(err);
      } else {
         r->result = AIOMGR_SUCCESS;
      }
      r->bytes = r->result == AIOMGR_SUCCESS ? got : 0;
      if (r->x.stage == AIOXFER_RMW_READ && AioBackend_ReadPhaseOk(r->result) &&
          r->issueError == 0) {
         r->result = AIOMGR_SUCCESS;
         // Cleared before the write is issued, so that the read's signal cannot be taken for the
         // end of the write.
         PlatEvent_Reset(r->ownEvent);
         if (ContinueReadModifyWrite(r, got)) {
            continue;
         }
      }
      break;
   }
   // Held writes are let go before the callback runs, so they do not wait for the caller's code.
   ReleaseOrdered(s, r);
   UserMutex_Lock(&s->lock);
   s->sync.Remove(r);
   r->state = ST_SYNC_DONE;
   UserMutex_Unlock(&s->lock);
   Deliver(r);
   // With a callback the outcome has already been reported through it, even a failure, so the
   // caller just learns that the request was accepted. Without one the result itself is returned.
   // It must be read before the record is freed.
   AioMgrError ret = r->callback != nullptr ? AIOMGR_ACCEPTED : r->result;
   FreeRequest(s, r);
   return ret;
}

/* A request that failed before it was issued. */
AioMgrError
FailEarly(AioIocpState *s, AioIocpRequest *r, AioMgrError err)
{
   // Each caller gets here before AioXfer_Admit, so there is no list, slot or ordering entry to
   // undo.
   r->state = ST_COMPLETED;
   return AioOverlapped_FailEarly(r, err, kTag, [s](AioIocpRequest *q) { FreeRequest(s, q); });
}

/* Common tail of a queued transfer or control: events, ordering, submit, wait. */
AioMgrError
Start(AioIocpState *s, AioIocpRequest *r, bool sync)
{
   if (sync) {
      r->ownEvent = AioEvent_Take(&s->eventCache);
      if (r->ownEvent == 0) {
         uint32_t err = PlatError_GetLast();
         Log_Message("AIOIOCP: no event for a request: %s\n",
                     AioMgr_ErrorTextNoMsgId(AioMgr_MakeErrorFromSystem(err)));
         // A last error of 0 would turn into success, so a general failure stands in for it.
         return FailEarly(s, r, AioMgr_MakeErrorFromSystem(err != 0 ? err : ERROR_GEN_FAILURE));
      }
      // The marked event word keeps this transfer's packet off the port. Otherwise the completion
      // thread would also finish it and try to take it out of the in-flight list.
      r->overlapped.event = PlatOverlapped_EventWord(r->ownEvent, true);
      r->state = ST_SYNC;
   }
   // When admission is refused the request is already registered with the file's ordering, and the
   // release by another write submits it. An asynchronous request must not be touched after this
   // point.
   if (AioXfer_Admit(&r->x, &r->file->order, &r->file->held, r)) {
      Submit(s, r);
   }
   if (!sync) {
      return AIOMGR_ACCEPTED;
   }
   AioMgrError res = WaitSync(s, r);
   if (res != AIOMGR_SUCCESS && res != AIOMGR_ACCEPTED) {
      Log_Message("AIOIOCP: a synchronous request failed: %s\n", AioMgr_ErrorTextNoMsgId(res));
   }
   return res;
}

AioMgrError
AioIocp_Queue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
              uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
              void *clientData)
{
   AioIocpFile *f = FileOf(file);
   AioIocpState *s = f->state;
   bool sync = AioBackend_RunsSync(completion, f->syncMode);
   AioIocpRequest *r =
      AioOverlapped_NewRequest<AioIocpRequest>(f, completion, clientData, passThrough, sync);
   // Done before the first check that can fail, because FreeRequest releases this transfer on the
   // failure path too.
   AioXfer_Init(&r->x, entries, count, isWrite, offset, length);
   // The system calls take a 32-bit byte count: 0xFFFFFFFF passes, while 0x100000000 is refused
   // instead of being cut to 0.
   if (length > 0xFFFFFFFFull) {
      return FailEarly(s, r, AioMgr_MakeErrorFromSystem(ERROR_INVALID_PARAMETER));
   }
   /* Measured on the first request; requests may come from several threads at once. */
   uint32_t sectorMask = f->sectorMask.load(std::memory_order_acquire);
   if (sectorMask == AIOIOCP_SECTOR_UNMEASURED) {
      uint32_t size = 0;
      AioMgrError err = AioMgr_GetSectorSize(f->path, f->flags, &size);
      if (!AioMgr_IsSuccess(err)) {
         return FailEarly(s, r, err);
      }
      // A 512-byte sector gives the mask 0x1FF, and adding 1 below restores 512. Threads that race
      // here each measure and store.
      sectorMask = size - 1;
      f->sectorMask.store(sectorMask, std::memory_order_release);
      s->sectorMeasures++;
   }
   AioMgrError err = AioOverlapped_Ready(s, &r->x, sectorMask + 1,
                                         noScatterGatherOverride.load(), &r->overlapped);
   if (!AioMgr_IsSuccess(err)) {
      return FailEarly(s, r, err);
   }
   return Start(s, r, sync);
}

AioMgrError
AioIocp_Ioctl(AioMgrFile *file, uint32_t code, const void *input, uint32_t inputLength,
              void *output, uint32_t outputLength, uint32_t *returned, uintptr_t passThrough,
              uintptr_t completion, uintptr_t clientData)
{
   AioIocpFile *f = FileOf(file);
   AioIocpState *s = f->state;
   AioMgrCompletionFn cb = reinterpret_cast<AioMgrCompletionFn>(completion);
   bool sync = AioBackend_RunsSync(cb, f->syncMode);
   AioIocpRequest *r = AioOverlapped_NewRequest<AioIocpRequest>(
      f, cb, reinterpret_cast<void *>(clientData), reinterpret_cast<void *>(passThrough), sync);
   r->kindFlags = KIND_IOCTL;
   r->ioctl = {code, input, inputLength, output, outputLength};
   r->bytesOut = returned;
   // An empty transfer lets controls share the admission, delivery and release code of reads and
   // writes.
   AioXfer_Init(&r->x, nullptr, 0, false, 0, 0);
   return Start(s, r, sync);
}

/* Whether any request of the file is outstanding; lock held. */
bool
Outstanding(AioIocpState *s, AioIocpFile *f)
{
   // Completed requests count until they are taken for delivery. Held writes are in no list, hence
   // the separate count at the end.
   for (ReqList *l : {&s->queued, &s->inFlight, &s->completed, &s->sync}) {
      for (AioIocpRequest *r = l->head; r != nullptr; r = r->next) {
         if (r->file == f) {
            return true;
         }
      }
   }
   return f->held.load() > 0;
}

// Delivers the file's completed requests on the calling thread until none is outstanding, so it
// works even if the poll loop is not running. Callbacks may therefore run on the waiting thread.
void
WaitFile(AioIocpFile *f)
{
   AioIocpState *s = f->state;
   UserMutex_Lock(&s->lock);
   bool any = Outstanding(s, f);
   UserMutex_Unlock(&s->lock);
   if (!any) {
      return;
   }
   PlatHandle event = AioEvent_Take(&s->eventCache);
   if (event == 0) {
      Panic("AIOIOCP: no event to wait for \"%s\"\n", f->path);
   }
   UserMutex_Lock(&s->lock);
   if (f->waiterEvent != 0) {
      Panic("AIOIOCP: a second waiter on \"%s\"\n", f->path);
   }
   f->waiterEvent = event;
   UserMutex_Unlock(&s->lock);
   for (;;) {
      // Reset before the scan, so a completion that comes in after it leaves the event set and the
      // wait below returns at once.
      PlatEvent_Reset(event);
      for (;;) {
         UserMutex_Lock(&s->lock);
         AioIocpRequest *r = s->completed.head;
         while (r != nullptr && r->file != f) {
            r = r->next;
         }
         if (r != nullptr) {
            s->completed.Remove(r);
         }
         UserMutex_Unlock(&s->lock);
         if (r == nullptr) {
            break;
         }
         Deliver(r);
         FreeRequest(s, r);
      }
      UserMutex_Lock(&s->lock);
      any = Outstanding(s, f);
      UserMutex_Unlock(&s->lock);
      if (!any) {
         break;
      }
      // The timeout also makes the loop look again after events that do not signal the waiter,
      // such as the end of another thread's synchronous request.
      if (PlatWait_One(event, 1000) == WAIT_TIMEOUT) {
         VThread_CheckWatchedThreads();
      }
   }
   UserMutex_Lock(&s->lock);
   // Cleared under the lock before the event returns to the cache, so that no completion can
   // signal it once it serves someone else.
   f->waiterEvent = 0;
   UserMutex_Unlock(&s->lock);
   AioEvent_Give(&s->eventCache, event);
}

AioMgrError
AioIocp_Wait(AioMgrFile *file, bool, uint32_t *progress)
{
   WaitFile(FileOf(file));
   return AioBackend_Waited(progress);
}

/* ---- Set-up and files ---- */

bool
AioIocp_Init(AioMgr *manager)
{
   AioIocpState *s = static_cast<AioIocpState *>(manager->priv);
   // The flag is read before the state is constructed, so the manager's memory must be zero at the
   // first call. Exit zeroes it again for a later one.
   if (s->initialised) {
      return true;
   }
   if (!Poll_IsInitialized()) {
      Log_Message("AIOIOCP: no poll loop to deliver completions on\n");
      return false;
   }
   new (s) AioIocpState();
   int32_t limit = Config_GetLong(0, AIOIOCP_CFG_MAX_IN_FLIGHT);
   // Zero, a negative value or a missing setting gives the default of 64.
   s->inFlightLimit = limit > 0 ? (uint32_t)limit : AIOIOCP_DEFAULT_IN_FLIGHT;
   AioOverlapped_SetUp(s, "aioIocp", sizeof(AioIocpRequest), true);
   s->pollEvent = PlatEvent_Create(true, false, nullptr);
   if (s->pollEvent == 0) {
      Log_Message("AIOIOCP: no poll event (%u)\n", PlatError_GetLast());
      UserMutex_Destroy(&s->lock);
      s->~AioIocpState();
      return false;
   }
   s->port = PlatIocp_Create(0);
   int status = Poll_AddCallback(kPollClasses, kPollFlags, AioIocp_DeliverCompleted, s,
                                 POLL_DEVICE, (intptr_t)s->pollEvent, nullptr);
   if (status != 0) {
      Log_Message("AIOIOCP: the poll event could not be watched (%d)\n", status);
      PlatIocp_Close(s->port);
      PlatHandle_Close(s->pollEvent);
      UserMutex_Destroy(&s->lock);
      s->~AioIocpState();
      return false;
   }
   // Started last, when the port, the poll event and its callback exist, because the thread uses
   // them. Each failure above and below undoes just the steps already done.
   s->completionThread = VThread_CreateThread(AioIocp_CompletionThread, s, VTHREAD_INVALID_ID,
                                              AIOIOCP_THREAD_NAME);
   if (s->completionThread == VTHREAD_INVALID_ID) {
      Log_Message("AIOIOCP: the completion thread did not start\n");
      Poll_RemoveCallback(kPollClasses, kPollFlags, AioIocp_DeliverCompleted, s, POLL_DEVICE);
      PlatIocp_Close(s->port);
      PlatHandle_Close(s->pollEvent);
      UserMutex_Destroy(&s->lock);
      s->~AioIocpState();
      return false;
   }
   VThread_SetStateByte(s->completionThread, 1);
   s->initialised = true;
   iocpState = s;
   return true;
}

void
AioIocp_Exit(AioMgr *manager)
{
   AioIocpState *s = static_cast<AioIocpState *>(manager->priv);
   if (!s->initialised) {
      return;
   }
   s->initialised = false;
   size_t cached = AioOverlapped_Retire(s);
   Log_Message("AIOIOCP: %llu asynchronous, %llu synchronous requests; %zu KB of bounce "
               "buffers cached; %llu bounced, %llu scatter/gather (%s)\n",
               (unsigned long long)s->asyncCount.load(), (unsigned long long)s->syncCount.load(),
               cached / 1024, (unsigned long long)s->bounceCount.load(),
               (unsigned long long)s->scatterGatherCount.load(),
               s->noScatterGather ? "disabled" : "enabled");
   AioEvent_Flush(&s->eventCache);
   // The completion thread leaves its loop for this packet alone, so it is posted before the
   // thread is destroyed and the port is closed.
   shutdownMarker.kindFlags = KIND_SHUTDOWN;
   if (!PlatIocp_PostQueuedCompletionStatus(s->port, 0, 0, &shutdownMarker.overlapped)) {
      Log_Message("AIOIOCP: the shutdown could not be posted (%u)\n", PlatError_GetLast());
   }
   VThread_DestroyThread(s->completionThread);
   if (Poll_IsInitialized()) {
      // The callback goes before the event handle it watches is closed. The poll loop may already
      // have been shut down, hence the test.
      Poll_RemoveCallback(kPollClasses, kPollFlags, AioIocp_DeliverCompleted, s, POLL_DEVICE);
   }
   PlatIocp_Close(s->port);
   PlatHandle_Close(s->pollEvent);
   UserMutex_Destroy(&s->lock);
   if (iocpState == s) {
      iocpState = nullptr;
   }
   s->~AioIocpState();
   memset((void *)s, 0, sizeof *s);
}

AioMgrError
AioIocp_Open(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t mode)
{
   AioIocpState *s = static_cast<AioIocpState *>(manager->priv);
   AioIocpFile *f = new (file->priv) AioIocpFile();
   f->state = s;
   f->sectorMask = AIOIOCP_SECTOR_UNMEASURED;
   AioMgrError err = AioOverlapped_OpenFile(f, path, flags, mode, kTag);
   if (!AioMgr_IsSuccess(err)) {
      return err;
   }
   // Completions of overlapped transfers reach the completion thread only after the handle has
   // joined the port, so this precedes any request. The thread finds the file through the request,
   // not through this key.
   if (!PlatIocp_Associate(s->port, f->fd.win32, (uintptr_t)f)) {
      err = AioMgr_MakeErrorFromSystem(PlatError_GetLast());
      Log_Message("AIOIOCP: \"%s\" could not join the completion port: %s\n", path,
                  AioMgr_ErrorTextNoMsgId(err));
      AioFile_Destroy(f);
      return err;
   }
   AioFile_Join(&s->lock, &s->files, f);
   file->stats = AioBackend_StatsRecordOf(&f->fd);
   return AIOMGR_SUCCESS;
}

void
AioIocp_Close(AioMgrFile *file)
{
   AioIocpFile *f = FileOf(file);
   AioIocpState *s = f->state;
   if (f->waiterEvent != 0) {
      Panic("AIOIOCP: \"%s\" is closed while a thread waits for it\n", f->path);
   }
   // Requests point to the file record, so none may remain when it leaves the list and goes away.
   WaitFile(f);
   AioFile_Leave(&s->lock, &s->files, f);
}

constexpr auto AioIocp_GetSize = AioFileOps<AioIocpFile>::GetSize;
constexpr auto AioIocp_SetSize = AioFileOps<AioIocpFile>::SetSize;
constexpr auto AioIocp_Flush = AioFileOps<AioIocpFile>::Flush;
constexpr auto AioIocp_CheckSize = AioFileOps<AioIocpFile>::CheckSize;

bool
AioIocp_QueryState(AioMgrFile *file)
{
   AioIocpFile *f = FileOf(file);
   UserMutex_Lock(&f->state->lock);
   bool any = Outstanding(f->state, f);
   UserMutex_Unlock(&f->state->lock);
   return any;
}

void
AioIocp_SetSyncMode(AioMgrFile *file, bool on)
{
   AioIocpFile *f = FileOf(file);
   // When the step calls for it, requests queued under the previous mode are finished before the
   // call returns.
   if (AioBackend_StepSyncMode(&f->syncMode, on)) {
      WaitFile(f);
   }
}

void
AioIocp_ReportStats(AioMgr *)
{
   AioBackend_ReportStats(AIOIOCP_NAME, AioIocp_GetStats);
}

}  // namespace

// The entries are positional, so their order must match the members of AioMgrOps.
const AioMgrOps aioIocpOps = {
   AIOIOCP_NAME,
   AioIocp_GetSizes,
   AioIocp_Init,
   AioIocp_Exit,
   AioIocp_Open,
   AioIocp_Close,
   AioIocp_Queue,
   AioIocp_Ioctl,
   AioBackend_Unsupported,
   AioIocp_Wait,
   AioIocp_GetSize,
   AioIocp_SetSize,
   AioIocp_Flush,
   AioIocp_QueryState,
   AioIocp_SetSyncMode,
   AioIocp_ReportStats,
   AioIocp_CheckSize,
   nullptr,
   nullptr,
};

void
AioIocp_GetStats(AioBackendStats *stats)
{
   *stats = {};
   // Before Init and after Exit there is no state, and the caller gets all zeros.
   AioIocpState *s = iocpState;
   if (s == nullptr) {
      return;
   }
   AioOverlapped_GetStats(s, stats);
   UserMutex_Lock(&s->lock);
   stats->inFlight = s->inFlightCount;
   stats->inFlightPeak = s->inFlightPeak;
   UserMutex_Unlock(&s->lock);
}

void
AioIocp_SetNoScatterGather(bool on)
{
   noScatterGatherOverride = on ? 1 : 0;
}
