/*
 * scsiBus.cpp --
 *
 *    The SCSI layer: the bus's target slots and request queues, the ends
 *    of requests (done, failed, aborted, cancelled, released), the host
 *    transfers and their hand-off to the device thread, quiesce and the
 *    checkpoint of outstanding requests (contract in scsiBus.h).
 */
#include "qor/devices/storage/scsiBus.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/storage/scsiBusInt.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

// The ways a request can end; Finish turns each into one of the adapter's operations.
enum { HOW_DONE, HOW_ABORTED, HOW_RELEASED, HOW_FAILED };
// A request is idle while the bus does not hold it, queued until its target's start operation is
// called, and running from then until it ends.
enum { STATE_IDLE = 0, STATE_QUEUED = 1, STATE_RUNNING = 2 };
// Bounds the work a damaged count in a checkpoint can cause: a count of 4 billion restores at most
// 1024 requests for the target.
enum : uint32_t { MAX_RESTORED_PER_TARGET = 1024 };
/* How long a cancel waits for the host I/O behind the requests it ended. */
const auto kSettleBound = std::chrono::seconds(10);

}  // namespace

// Two locks divide this record. The adapter's lock covers the targets, queues and requests; ioLock
// covers the host transfers, which may complete on a thread that does not hold the adapter's lock.
// Code here takes ioLock for short steps and drops it before calling a target or adapter.
struct ScsiBus {
   VMMain *vm;
   void *adapter;
   const ScsiHostOps *ops;
   UserRecMutex *lock;
   int index;
   ScsiTargetDev *targets[SCSI_BUS_TARGETS];
   /* Requests for absent targets submitted while quiesced (rebuilt at restore). */
   std::vector<ScsiRequest *> absent;
   bool quiesced;
   // Goes up by one for each submission and is copied into the request, so a record that was ended
   // and submitted again can be told from its earlier use.
   uint64_t serial;
   uint16_t stream;
   ReplayEvent *event;
   /* The host transfers: under ioLock. */
   std::mutex ioLock;
   std::condition_variable settled;
   // inFlight counts transfers from ScsiBusIO_New until they are freed, orphans included. orphans
   // counts those whose request has ended, so it does not exceed inFlight.
   uint32_t inFlight;
   uint32_t orphans;
   // The finished transfers that still wait for DrainDone, oldest first.
   ScsiIO *doneHead;
   ScsiIO *doneTail;
   std::vector<ScsiIO *> spareIOs;   // finished transfers kept for reuse
   bool zombie;                  // destroyed; the last transfer frees the record
};

namespace {

// Takes the request out of its target's queue by walking from the head, and moves tail back when
// it was the last. Removing B from A, B leaves A as both head and tail. A request for an absent
// target is not in such a queue, so its callers handle that list.
void
Unlink(ScsiRequest *r)
{
   ScsiTargetDev *t = r->target;
   if (t == nullptr) {
      return;
   }
   ScsiRequest **pp = &t->head;
   ScsiRequest *prev = nullptr;
   while (*pp != nullptr && *pp != r) {
      prev = *pp;
      pp = &(*pp)->link.next;
   }
   if (*pp == r) {
      *pp = r->link.next;
      if (t->tail == r) {
         t->tail = prev;
      }
   }
   r->link.next = nullptr;
}

/* Makes the request's transfer an orphan: its completion is dropped. */
void
Orphan(ScsiBus *bus, ScsiRequest *r)
{
   if (r->link.io == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> g(bus->ioLock);
   // Both directions of the link are cut: the transfer no longer reaches a record the adapter may
   // reuse, and the request no longer names a transfer that will free itself.
   r->link.io->request = nullptr;
   r->link.io = nullptr;
   bus->orphans++;
}

/* Ends an outstanding request through the operation how names. */
void
Finish(ScsiBus *bus, ScsiRequest *r, int how)
{
   // The record must be fully detached before the operation runs, because the adapter may free it
   // or submit it again from inside. Nothing here touches r after the switch.
   Orphan(bus, r);
   Unlink(r);
   r->link.state = STATE_IDLE;
   const ScsiHostOps *ops = bus->ops;
   switch (how) {
   case HOW_DONE:
      ops->done(bus->adapter, r);
      break;
   case HOW_FAILED:
      ops->failed(bus->adapter, r);
      break;
   case HOW_ABORTED:
      ops->aborted(bus->adapter, r);
      break;
   default:
      // HOW_RELEASED ends here: the adapter takes its record back without a result.
      ops->released(bus->adapter, r);
      break;
   }
}

/* The outstanding requests of one target (all when target is NULL), with their serials. */
std::vector<std::pair<ScsiRequest *, uint64_t>>
Snapshot(ScsiBus *bus, ScsiTargetDev *only)
{
   // The callers work from a copy because ending a request changes the queues, and the adapter's
   // operation may submit new ones while the walk is going on.
   std::vector<std::pair<ScsiRequest *, uint64_t>> list;
   for (ScsiTargetDev *t : bus->targets) {
      if (t == nullptr || (only != nullptr && t != only)) {
         continue;
      }
      for (ScsiRequest *r = t->head; r != nullptr; r = r->link.next) {
         list.push_back({r, r->link.serial});
      }
   }
   if (only == nullptr) {
      for (ScsiRequest *r : bus->absent) {
         list.push_back({r, r->link.serial});
      }
   }
   return list;
}

/*
 * Ends every request of the snapshot that is still the one it was (a
 * record the adapter reused meanwhile has another serial).
 */
void
FinishAll(ScsiBus *bus, ScsiTargetDev *only, int how)
{
   auto list = Snapshot(bus, only);
   // Unlink does not reach the absent list, so it is emptied here. This happens before the first
   // operation runs, so that a request submitted from one is not thrown away with the old entries.
   if (only == nullptr) {
      bus->absent.clear();
   }
   for (auto &[r, serial] : list) {
      if (r->link.state != STATE_IDLE && r->link.serial == serial) {
         Finish(bus, r, how);
      }
   }
}

/* Starts the target's queued requests in order, unless quiesced. */
void
RunQueue(ScsiBus *bus, ScsiTargetDev *t)
{
   if (bus->quiesced) {
      return;
   }
   for (;;) {
      // The search starts again from the head each time, since start may have removed r or changed
      // the queue. Running requests stay in the queue and are passed over, so it always finds the
      // oldest queued one.
      ScsiRequest *r = t->head;
      while (r != nullptr && r->link.state != STATE_QUEUED) {
         r = r->link.next;
      }
      if (r == nullptr || bus->quiesced) {
         return;
      }
      // Set before start is called: the target may end the request inside the call, and a nested
      // RunQueue must not start it a second time.
      r->link.state = STATE_RUNNING;
      t->ops->start(t, r);   // may end r, submit more or run this queue again
   }
}

// Finished transfer records a bus keeps for reuse; beyond this number they are deleted.
enum { SPARE_IOS = 64 };

void
FreeBus(ScsiBus *bus)
{
   for (ScsiIO *io : bus->spareIOs) {
      delete io;
   }
   delete bus;
}

/* Frees a finished transfer; true when the bus must go too. Under ioLock. */
bool
FreeLocked(ScsiBus *bus, ScsiIO *io)
{
   // A null request marks an orphan. Otherwise the request's pointer is cleared only if it still
   // names this transfer, as the request may have started another one since.
   bool orphan = io->request == nullptr;
   if (orphan) {
      bus->orphans--;
   } else if (io->request->link.io == io) {
      io->request->link.io = nullptr;
   }
   ScsiDataList_Free(io->list);
   // A destroyed bus keeps no spares, because it goes as soon as its last transfer has ended.
   if (bus->spareIOs.size() < SPARE_IOS && !bus->zombie) {
      bus->spareIOs.push_back(io);
   } else {
      delete io;
   }
   bus->inFlight--;
   if (orphan && bus->orphans == 0) {
      bus->settled.notify_all();   // a cancel waits for the orphans only
   }
   // The caller deletes the bus after it has released ioLock, since the mutex is part of the
   // record.
   return bus->zombie && bus->inFlight == 0;
}

/* Hands the finished transfers to their targets (device thread, the bus lock held). */
void
DrainDone(ScsiBus *bus)
{
   for (;;) {
      ScsiIO *io;
      {
         // ioLock covers taking one transfer off the list and no more. ioDone may create, complete
         // or free transfers, which takes this mutex again, and it is not recursive.
         std::lock_guard<std::mutex> g(bus->ioLock);
         io = bus->doneHead;
         if (io == nullptr) {
            return;
         }
         bus->doneHead = io->nextDone;
         if (bus->doneHead == nullptr) {
            bus->doneTail = nullptr;
         }
      }
      ScsiRequest *r = io->request;   // only code under the bus lock orphans
      // The request ended while its transfer waited in the list, so no target is told and the
      // transfer is just freed.
      if (r == nullptr) {
         ScsiBusIO_Free(io);
         continue;
      }
      r->target->ops->ioDone(r->target, io);
   }
}

// Runs for transfers completed by a thread without the bus lock. One run drains the whole list, so
// a later event may find it empty, which does no harm.
void
CompletionEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   ScsiBus *bus = static_cast<ScsiBus *>(context);
   ReplayEvent_Log(token, 0, 0, 1);
   UserRecMutex_Lock(bus->lock);
   DrainDone(bus);
   UserRecMutex_Unlock(bus->lock);
}

// These names identify the items in the checkpoint. Changing one makes the value in existing files
// unreachable.
const char *const kItemCount = "scsiBus.requests";
const char *const kItemTarget = "scsiReq.target";
const char *const kItemLun = "scsiReq.lun";
const char *const kItemCdbLength = "scsiReq.cdbLength";
const char *const kItemContext = "scsiReq.context";
const char *const kItemDirection = "scsiReq.direction";
const char *const kItemTag = "scsiReq.tag";
const char *const kItemExpected = "scsiReq.expected";

}  // namespace

/* ---- the bus ---- */

ScsiBus *
ScsiBus_Create(VMMain *vm, void *adapter, const ScsiHostOps *ops, UserRecMutex *lock, int index,
               int)
{
   // These five operations are called without a test, so a bus cannot exist without them.
   // checkpointRequest, unmap and resume may be NULL and are tested where they are used.
   if (adapter == nullptr || ops == nullptr || ops->done == nullptr || ops->failed == nullptr ||
       ops->aborted == nullptr || ops->released == nullptr || ops->dataList == nullptr) {
      return nullptr;
   }
   // The parentheses zero the plain members: no targets, not quiesced, empty lists and counts of
   // 0.
   ScsiBus *bus = new ScsiBus();
   bus->vm = vm;
   bus->adapter = adapter;
   bus->ops = ops;
   bus->lock = lock;
   bus->index = index;
   char name[32];
   snprintf(name, sizeof name, "scsiBus%d", index);
   bus->stream = ReplayLog_OpenStream(name);
   snprintf(name, sizeof name, "scsiBus%d.done", index);
   bus->event = ReplayEvent_Create(name);
   if (bus->event != nullptr) {
      ReplayEvent_SetHandler(bus->event, CompletionEvent, bus);
   }
   return bus;
}

// Ends the requests as released, destroys the targets and then deals with the host transfers. If
// some are still in flight, the bus record outlives this call and the last of them frees it in
// ScsiBusIO_Complete or ScsiBusIO_Free. The caller must not use the pointer afterwards in either
// case.
void
ScsiBus_Destroy(ScsiBus *bus)
{
   if (bus == nullptr) {
      return;
   }
   FinishAll(bus, nullptr, HOW_RELEASED);
   for (ScsiTargetDev *&t : bus->targets) {
      if (t != nullptr) {
         t->ops->destroy(t);
         t = nullptr;
      }
   }
   if (bus->stream != REPLAYLOG_NO_STREAM) {
      ReplayLog_CloseStream(bus->stream);
   }
   bool freeNow;
   std::vector<ScsiIO *> waiting;
   {
      std::lock_guard<std::mutex> g(bus->ioLock);
      // Done under ioLock because ScsiBusIO_Complete posts this event while holding it, so a post
      // cannot meet the destroy.
      ReplayEvent_Destroy(bus->event);
      bus->event = nullptr;
      // The list is copied first, since FreeLocked may delete a transfer and its nextDone with it.
      for (ScsiIO *io = bus->doneHead; io != nullptr; io = io->nextDone) {
         waiting.push_back(io);
      }
      bus->doneHead = bus->doneTail = nullptr;
      bool last = false;
      for (ScsiIO *io : waiting) {
         last = FreeLocked(bus, io);
      }
      (void)last;
      // Set after the waiting transfers are freed. From here on FreeLocked reports the last one,
      // and freeNow covers the case where none is left to do so.
      bus->zombie = true;
      freeNow = bus->inFlight == 0;
   }
   if (freeNow) {
      FreeBus(bus);
   }
}

// Prepare stops new starts but does not wait for running requests. The bus resumes by itself in
// the resuming or finishing phase unless the adapter has a resume operation, in which case the bus
// stays quiesced here.
int
ScsiBus_StateChange(ScsiBus *bus, CheckpointCtx *ctx)
{
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      bus->quiesced = true;
      /* No guest mapping may be held across the checkpoint. */
      if (bus->ops->unmap != nullptr) {
         bus->ops->unmap(bus->adapter);
      }
   } else if ((ctx->phase == CHECKPOINT_PHASE_RESUMING ||
               ctx->phase == CHECKPOINT_PHASE_FINISHING) &&
              bus->quiesced && bus->ops->resume == nullptr) {
      ScsiBus_Resume(bus);
   }
   return 1;
}

bool
ScsiBus_IsQuiesced(const ScsiBus *bus)
{
   return bus->quiesced;
}

void
ScsiBus_Resume(ScsiBus *bus)
{
   bus->quiesced = false;
   std::vector<ScsiRequest *> absent;
   // The list is moved out before the operations run. quiesced is already false, so a request
   // submitted again from failed gets its answer at once and does not join the list being walked.
   absent.swap(bus->absent);
   for (ScsiRequest *r : absent) {
      // No target took these requests, so they fail with the same selection timeout ScsiBus_Submit
      // gives on a running bus.
      r->link.state = STATE_IDLE;
      r->hostStatus = SCSI_HOST_SELECTION_TIMEOUT;
      r->targetStatus = SCSI_STATUS_GOOD;
      bus->ops->failed(bus->adapter, r);
   }
   for (ScsiTargetDev *t : bus->targets) {
      if (t != nullptr) {
         RunQueue(bus, t);
      }
   }
}

// Writes the code as a 4-byte entry behind the log header. It does nothing unless a recording is
// being made and the bus has a stream.
void
ScsiBus_RecordQuiesce(ScsiBus *bus, int, int, uint32_t code)
{
   if (!ReplayLog_IsRecording() || bus->stream == REPLAYLOG_NO_STREAM) {
      return;
   }
   ReplayLog_Begin();
   uint8_t *entry = ReplayLog_Entry(bus->stream, REPLAYLOG_HEADER + 4, 0);
   if (entry != nullptr) {
      memcpy(entry + REPLAYLOG_HEADER, &code, 4);
      ReplayLog_EndEntry(entry, 0);
   }
}

// Saves each target's queue in order, or reads the requests back and submits them in that order.
// Running and queued requests are saved alike. An adapter without checkpointRequest has nothing to
// save and succeeds.
bool
ScsiBus_Checkpoint(ScsiBus *bus, CheckpointCtx *ctx)
{
   bool saving = Checkpoint_IsSaving(ctx);
   if (bus->ops->checkpointRequest == nullptr) {
      return true;
   }
   for (int32_t t = 0; t < SCSI_BUS_TARGETS; t++) {
      std::vector<ScsiRequest *> list;
      if (saving && bus->targets[t] != nullptr) {
         for (ScsiRequest *r = bus->targets[t]->head; r != nullptr; r = r->link.next) {
            list.push_back(r);
         }
      }
      uint32_t n = (uint32_t)list.size();
      // A failed write ends the save. On restore the result is ignored: an item that is not in the
      // file leaves n at 0, so the target gets no requests.
      if (!Checkpoint_Item32(ctx, kItemCount, t, -1, &n) && saving) {
         return false;
      }
      if (!saving) {
         n = n > MAX_RESTORED_PER_TARGET ? MAX_RESTORED_PER_TARGET : n;
      }
      for (uint32_t k = 0; k < n; k++) {
         ScsiRequest *r = saving ? list[k] : nullptr;
         if (!bus->ops->checkpointRequest(ctx, bus->adapter, t, (int32_t)k, &r) || r == nullptr) {
            Log_Message("SCSI: bus %d: request %u of target %d could not be %s.\n", bus->index,
                        k, t, saving ? "saved" : "restored");
            return false;
         }
         if (!saving) {
            if (r->lock == nullptr) {
               r->lock = bus->lock;
            }
            // Links from the saved run mean nothing here, so they are cleared. ScsiBus_Submit
            // clears them again but carries the restored mark over.
            r->link = ScsiRequestLink{};
            r->link.restored = 1;
            bus->quiesced = true;   // run again from the start once the bus resumes
            ScsiBus_Submit(bus, r, (uint32_t)t);
         }
      }
   }
   return true;
}

/* ---- requests ---- */

void
ScsiBus_Submit(ScsiBus *bus, ScsiRequest *r, uint32_t targetId)
{
   ScsiTargetDev *t = targetId < SCSI_BUS_TARGETS ? bus->targets[targetId] : nullptr;
   uint8_t restored = r->link.restored;
   r->link = ScsiRequestLink{};
   r->link.restored = restored;
   r->link.targetId = (int32_t)targetId;
   // Counting before the copy makes the first serial 1, so a cleared record with serial 0 does not
   // look like a submitted one.
   r->link.serial = ++bus->serial;
   r->target = t;
   r->residual = 0;
   if (t == nullptr) {
      // While quiesced, a request for an absent target is held for ScsiBus_Resume, because failing
      // it now would call the adapter in the middle of a state change.
      if (bus->quiesced) {
         r->link.state = STATE_QUEUED;
         bus->absent.push_back(r);
         return;
      }
      r->hostStatus = SCSI_HOST_SELECTION_TIMEOUT;
      r->targetStatus = SCSI_STATUS_GOOD;
      bus->ops->failed(bus->adapter, r);
      return;
   }
   r->link.state = STATE_QUEUED;
   if (t->tail != nullptr) {
      t->tail->link.next = r;
   } else {
      t->head = r;
   }
   t->tail = r;
   RunQueue(bus, t);
}

// Ends the first outstanding request with this context and reports whether there was one. The
// halves are joined first: high 1 and low 0x20 give 0x100000020.
bool
ScsiBus_Abort(ScsiBus *bus, uint32_t contextLow, uint32_t contextHigh)
{
   uint64_t context = (uint64_t)contextHigh << 32 | contextLow;
   for (auto &[r, serial] : Snapshot(bus, nullptr)) {
      if (r->context == context && r->link.state != STATE_IDLE) {
         // Unlink does not see the absent list, so the entry is removed here. Otherwise
         // ScsiBus_Resume would fail a request that has already ended.
         for (auto it = bus->absent.begin(); it != bus->absent.end(); ++it) {
            if (*it == r) {
               bus->absent.erase(it);
               break;
            }
         }
         Finish(bus, r, HOW_ABORTED);
         return true;
      }
   }
   return false;
}

// Ends the outstanding requests through the done operation. With wait set it then blocks until the
// orphaned transfers are freed or the bound of 10 seconds has passed.
void
ScsiBus_CancelAll(ScsiBus *bus, int wait)
{
   FinishAll(bus, nullptr, HOW_DONE);
   if (!wait) {
      return;
   }
   // Waiting gives up ioLock but not the adapter's lock. ScsiBusIO_Complete frees an orphan under
   // ioLock alone, so a transfer that completes now can still settle.
   std::unique_lock<std::mutex> g(bus->ioLock);
   if (!bus->settled.wait_for(g, kSettleBound, [bus] { return bus->orphans == 0; })) {
      Log_Message("SCSI: bus %d: %u host transfers did not settle; their results are dropped.\n",
                  bus->index, bus->orphans);
   }
}

// Requests are aborted before the targets are reset, so that a target's reset does not find them
// in its queue.
void
ScsiBus_Reset(ScsiBus *bus)
{
   FinishAll(bus, nullptr, HOW_ABORTED);
   for (ScsiTargetDev *t : bus->targets) {
      if (t != nullptr && t->ops->reset != nullptr) {
         t->ops->reset(t);
      }
   }
}

void
ScsiBus_ResetTarget(ScsiBus *bus, uint32_t targetId, int)
{
   ScsiTargetDev *t = ScsiBus_GetTarget(bus, targetId);
   if (t == nullptr) {
      return;
   }
   // Naming the target leaves other queues and the absent list untouched.
   FinishAll(bus, t, HOW_ABORTED);
   if (t->ops->reset != nullptr) {
      t->ops->reset(t);
   }
}

void
ScsiBus_RunTarget(ScsiBus *bus, uint32_t targetId)
{
   ScsiTargetDev *t = ScsiBus_GetTarget(bus, targetId);
   if (t != nullptr) {
      RunQueue(bus, t);
   }
}

void
ScsiBus_GetGeometry(ScsiBus *bus, uint32_t targetId, uint32_t *cylinders, uint32_t *sectors,
                    uint32_t *heads, uint64_t *blocks)
{
   // The values stay 0 for an absent target or one without a geometry operation, and an output
   // pointer may be NULL.
   uint32_t c = 0, s = 0, h = 0;
   uint64_t b = 0;
   ScsiTargetDev *t = ScsiBus_GetTarget(bus, targetId);
   if (t != nullptr && t->ops->geometry != nullptr) {
      t->ops->geometry(t, &c, &s, &h, &b);
   }
   if (cylinders != nullptr) {
      *cylinders = c;
   }
   if (sectors != nullptr) {
      *sectors = s;
   }
   if (heads != nullptr) {
      *heads = h;
   }
   if (blocks != nullptr) {
      *blocks = b;
   }
}

ScsiTargetDev *
ScsiBus_GetTarget(ScsiBus *bus, uint32_t targetId)
{
   return bus != nullptr && targetId < SCSI_BUS_TARGETS ? bus->targets[targetId] : nullptr;
}

// Takes over the target on success: from then on ScsiBus_DetachTarget or ScsiBus_Destroy destroys
// it. An occupied slot is refused, and on false the target is unchanged and still the caller's.
bool
ScsiBus_AttachTarget(ScsiBus *bus, uint32_t targetId, ScsiTargetDev *target)
{
   if (targetId >= SCSI_BUS_TARGETS || bus->targets[targetId] != nullptr || target == nullptr) {
      return false;
   }
   target->bus = bus;
   target->id = targetId;
   bus->targets[targetId] = target;
   return true;
}

bool
ScsiBus_DetachTarget(ScsiBus *bus, uint32_t targetId)
{
   ScsiTargetDev *t = ScsiBus_GetTarget(bus, targetId);
   if (t == nullptr) {
      return false;
   }
   // The requests must end while the target still exists, because Unlink works on its queue. The
   // slot is emptied before the destroy, so a lookup cannot return a target that is going away.
   FinishAll(bus, t, HOW_ABORTED);
   bus->targets[targetId] = nullptr;
   t->ops->destroy(t);
   return true;
}

uint32_t
ScsiBus_Outstanding(const ScsiBus *bus)
{
   // Requests held for absent targets count as outstanding too.
   uint32_t n = (uint32_t)bus->absent.size();
   for (ScsiTargetDev *t : bus->targets) {
      for (ScsiRequest *r = t != nullptr ? t->head : nullptr; r != nullptr; r = r->link.next) {
         n++;
      }
   }
   return n;
}

uint32_t
ScsiBus_HostIOInFlight(const ScsiBus *bus)
{
   std::lock_guard<std::mutex> g(const_cast<ScsiBus *>(bus)->ioLock);
   return bus->inFlight;
}

uint32_t
ScsiBus_SettlingIO(const ScsiBus *bus)
{
   std::lock_guard<std::mutex> g(const_cast<ScsiBus *>(bus)->ioLock);
   return bus->orphans;
}

uint8_t
ScsiTarget_Direction(ScsiTargetDev *target, uint8_t opcode)
{
   return target != nullptr ? target->ops->direction(target, opcode) : (uint8_t)SCSI_DIR_NONE;
}

// Keeps a copy of the sense data in the target, cut to SCSI_SENSE_SIZE. A length of 0 leaves no
// kept sense.
void
ScsiTarget_KeepSense(ScsiTargetDev *target, const uint8_t *sense, uint32_t length)
{
   if (target == nullptr) {
      return;
   }
   length = length > SCSI_SENSE_SIZE ? (uint32_t)SCSI_SENSE_SIZE : length;
   memcpy(target->keptSense, sense, length);
   target->keptSenseLength = length;
}

DeviceDesc *
ScsiTarget_Desc(ScsiTargetDev *target)
{
   return target != nullptr ? target->desc : nullptr;
}

// Clears the record except the bytes from sense up to senseLength. The old sense bytes stay, but
// senseLength is 0, which tells readers that none are valid.
void
ScsiReq_Clear(ScsiRequest *r)
{
   static_assert(std::is_trivially_copyable_v<ScsiRequest>, "a record is cleared with memset");
   uint8_t *p = reinterpret_cast<uint8_t *>(r);
   memset(p, 0, offsetof(ScsiRequest, sense));
   memset(p + offsetof(ScsiRequest, senseLength), 0,
          sizeof *r - offsetof(ScsiRequest, senseLength));
}

// Writes the sense data to guest memory and returns the bytes written, 0 on failure. A length of 0
// means no limit: with 18 bytes held, length 8 writes 8, and lengths 0 and 32 write 18.
uint32_t
ScsiReq_CopySense(ScsiRequest *r, uint64_t address, int, uint32_t length)
{
   uint32_t n = r->senseLength;
   if (length != 0 && length < n) {
      n = length;
   }
   if (n == 0) {
      return 0;
   }
   if (!GuestMem_Write(n, (uint32_t)address, (uint32_t)(address >> 32), r->sense)) {
      Log_Message("SCSI: the sense area at 0x%llx is not in guest memory.\n",
                  (unsigned long long)address);
      return 0;
   }
   return n;
}

bool
ScsiReq_Checkpoint(CheckpointCtx *ctx, int32_t index2, void *, ScsiRequest *r, int32_t index1,
                   const uint8_t *cdb)
{
   bool ok = true;
   // The target is written for the file's sake. On restore the value read is dropped, as the bus
   // submits the request to the target it is restoring.
   uint32_t target = (uint32_t)r->link.targetId;
   ok &= Checkpoint_Item32(ctx, kItemTarget, index1, index2, &target);
   ok &= Checkpoint_Item32(ctx, kItemLun, index1, index2, &r->lun);
   ok &= Checkpoint_Item32(ctx, kItemCdbLength, index1, index2, &r->cdbLength);
   ok &= Checkpoint_Item64(ctx, kItemContext, index1, index2, &r->context);
   ok &= Checkpoint_Item8(ctx, kItemDirection, index1, index2, &r->direction);
   ok &= Checkpoint_Item8(ctx, kItemTag, index1, index2, &r->tag);
   ok &= Checkpoint_Item64(ctx, kItemExpected, index1, index2, &r->expectedLength);
   if (!Checkpoint_IsSaving(ctx)) {
      // The pointer from the saved run is replaced by the caller's buffer, and the length is cut
      // to the largest command so that a damaged file cannot make it run past that.
      r->cdb = cdb;
      r->cdbLength = r->cdbLength > SCSI_MAX_CDB ? (uint32_t)SCSI_MAX_CDB : r->cdbLength;
      // Results of the earlier run are dropped, because the request is executed again from its
      // beginning.
      r->hostStatus = r->targetStatus = 0;
      r->senseLength = 0;
      r->residual = 0;
      return true;   // an item missing from an older file leaves the value set before
   }
   return ok;
}

// Frees the separate entry array, if any, and goes back to the inline one. The list can then be
// filled again, and a second call does nothing.
void
ScsiDataList_Free(ScsiDataList *list)
{
   free(list->allocated);
   list->allocated = nullptr;
   list->entries = list->inlineEntries;
   list->count = 0;
}

void
ScsiAdapter_InitShared(void *)
{
   /* The layer keeps nothing in the adapter's shared block. */
}

const char *
Scsi_CommandName(ScsiBus *, uint32_t, uint8_t opcode)
{
   switch (opcode) {
   case 0x00: return "TEST UNIT READY";
   case 0x03: return "REQUEST SENSE";
   case 0x08: return "READ(6)";
   case 0x0A: return "WRITE(6)";
   case 0x12: return "INQUIRY";
   case 0x1A: return "MODE SENSE(6)";
   case 0x1B: return "START STOP UNIT";
   case 0x1E: return "PREVENT ALLOW MEDIUM REMOVAL";
   case 0x25: return "READ CAPACITY(10)";
   case 0x28: return "READ(10)";
   case 0x2A: return "WRITE(10)";
   case 0x2F: return "VERIFY(10)";
   case 0x35: return "SYNCHRONIZE CACHE(10)";
   case 0x5A: return "MODE SENSE(10)";
   case 0x88: return "READ(16)";
   case 0x8A: return "WRITE(16)";
   case 0x91: return "SYNCHRONIZE CACHE(16)";
   case 0x9E: return "READ CAPACITY(16)";
   case 0xA0: return "REPORT LUNS";
   default: return "unknown command";
   }
}

/* ---- for the targets ---- */

bool
ScsiBusReq_GetData(ScsiRequest *r, ScsiDataList *list)
{
   // The list is made empty and valid before the adapter fills it, so ScsiDataList_Free works even
   // if the operation fails halfway.
   list->entries = list->inlineEntries;
   list->allocated = nullptr;
   list->count = 0;
   list->extra = 0;
   ScsiBus *bus = r->target->bus;
   if (!bus->ops->dataList(bus->adapter, r, list)) {
      ScsiDataList_Free(list);
      return false;
   }
   return true;
}

uint64_t
ScsiDataList_Total(const ScsiDataList *list)
{
   uint64_t total = 0;
   for (uint32_t i = 0; i < list->count; i++) {
      uint64_t len = list->entries[i].length;
      // A sum that wraps is held at UINT64_MAX, so oversized guest entries cannot add up to a
      // small total.
      total = total + len < total ? UINT64_MAX : total + len;
   }
   return total;
}

// Copies between a buffer and the guest pieces, starting offset bytes into the list. With entries
// of 4096 and 8192 bytes, offset 5000 and length 4096, the first entry is skipped and the copy
// starts 904 bytes into the second. On false, some bytes may already have been copied.
bool
ScsiDataList_Copy(const ScsiDataList *list, uint64_t offset, void *buffer, uint64_t length,
                  bool toGuest)
{
   uint8_t *p = static_cast<uint8_t *>(buffer);
   for (uint32_t i = 0; i < list->count && length > 0; i++) {
      const ScsiDataEntry &e = list->entries[i];
      if (offset >= e.length) {
         offset -= e.length;
         continue;
      }
      uint64_t piece = e.length - offset;
      piece = piece < length ? piece : length;
      while (piece > 0) {
         // The guest memory calls take a 32-bit length, so a piece goes in steps of at most 1 MB.
         uint32_t now = piece > 0x100000 ? 0x100000 : (uint32_t)piece;
         uint64_t address = e.address + offset;
         // A sum below the start means the address wrapped past 64 bits.
         if (address < e.address) {
            return false;
         }
         uint32_t low = (uint32_t)address, high = (uint32_t)(address >> 32);
         bool copied =
            toGuest ? GuestMem_Write(now, low, high, p) : GuestMem_ReadPhys(now, low, high, p);
         if (!copied) {
            return false;
         }
         p += now;
         offset += now;
         piece -= now;
         length -= now;
      }
      // The offset applies to the first entry used; later ones are copied from their start.
      offset = 0;
   }
   // A list shorter than offset + length leaves a remainder and gives false. A length of 0 gives
   // true.
   return length == 0;
}

// Builds fixed-format sense data of 18 bytes. Byte 7 counts the bytes that follow it, so it is 18
// - 8 = 10.
void
ScsiBusReq_SetSense(ScsiRequest *r, uint8_t key, uint8_t asc, uint8_t ascq)
{
   memset(r->sense, 0, 18);
   r->sense[0] = 0x70;
   r->sense[2] = key;
   r->sense[7] = 10;
   r->sense[12] = asc;
   r->sense[13] = ascq;
   r->senseLength = 18;
}

void
ScsiBusReq_Check(ScsiRequest *r, uint8_t key, uint8_t asc, uint8_t ascq)
{
   ScsiBusReq_SetSense(r, key, asc, ascq);
   // No data counts as moved, so the whole expected length is left over.
   r->residual = r->expectedLength;
   ScsiBusReq_End(r, SCSI_HOST_OK, SCSI_STATUS_CHECK);
}

// Records the two results and ends the request: done when both are good, failed otherwise. The
// adapter may reuse the record inside the call, so a target must not touch r afterwards.
void
ScsiBusReq_End(ScsiRequest *r, uint32_t hostStatus, uint32_t targetStatus)
{
   ScsiBus *bus = r->target->bus;
   r->hostStatus = hostStatus;
   r->targetStatus = targetStatus;
   if (hostStatus == SCSI_HOST_OK && targetStatus == SCSI_STATUS_GOOD) {
      // Sense from an earlier step must not go out with a good result.
      r->senseLength = 0;
   }
   Finish(bus, r, hostStatus == SCSI_HOST_OK && targetStatus == SCSI_STATUS_GOOD ? HOW_DONE
                                                                                 : HOW_FAILED);
}

// Gives the request a transfer record and counts it as in flight. The request has room for one
// transfer pointer, so the previous one should be freed first. Each transfer must reach
// ScsiBusIO_Free or be completed as an orphan, or the count does not fall.
ScsiIO *
ScsiBusIO_New(ScsiRequest *r)
{
   ScsiBus *bus = r->target->bus;
   std::lock_guard<std::mutex> g(bus->ioLock);
   ScsiIO *io;
   // A spare still holds the values of its last use, which is why the fields are set again below
   // for new and reused records alike.
   if (!bus->spareIOs.empty()) {
      io = bus->spareIOs.back();
      bus->spareIOs.pop_back();
   } else {
      io = new ScsiIO();
   }
   io->bus = bus;
   io->request = r;
   io->lock = r->lock;
   io->nextDone = nullptr;
   io->code = 0;
   io->isWrite = false;
   io->lba = io->blocksLeft = io->blocksNow = io->dataOffset = 0;
   io->list = &io->listStorage;
   io->list->entries = io->list->inlineEntries;
   io->list->allocated = nullptr;
   io->list->count = 0;
   bus->inFlight++;
   r->link.io = io;
   return io;
}

// Called when the host I/O ends, on whichever thread that is. An orphan is freed at once;
// otherwise the target's ioDone runs here if the caller holds the request's lock, or later through
// CompletionEvent.
void
ScsiBusIO_Complete(ScsiIO *io, int code)
{
   ScsiBus *bus = io->bus;
   std::unique_lock<std::mutex> g(bus->ioLock);
   io->code = code;
   if (io->request == nullptr) {
      // With the bus already destroyed, this may be its last transfer. ioLock is released before
      // FreeBus deletes the mutex.
      bool last = FreeLocked(bus, io);
      g.unlock();
      if (last) {
         FreeBus(bus);
      }
      return;
   }
   // A transfer without a lock counts as being on the right thread. If others already wait, this
   // one joins the end of the list so that the targets see completions in order.
   bool here = io->lock == nullptr || UserRecMutex_IsLockedByCaller(io->lock);
   if (here && bus->doneHead == nullptr) {
      /* Nothing finished before it waits: handed over at once, as DrainDone would. */
      g.unlock();
      ScsiRequest *r = io->request;   // only code under the bus lock orphans
      r->target->ops->ioDone(r->target, io);
      return;
   }
   io->nextDone = nullptr;
   if (bus->doneTail != nullptr) {
      bus->doneTail->nextDone = io;
   } else {
      bus->doneHead = io;
   }
   bus->doneTail = io;
   if (!here) {
      // Posted while ioLock is held, which keeps ScsiBus_Destroy from destroying the event
      // meanwhile.
      ReplayEvent_Post(bus->event, 0, 0);
      return;
   }
   g.unlock();
   // The caller holds the lock, so it hands over the waiting transfers itself, its own included,
   // without waiting for the event.
   DrainDone(bus);
}

// A target calls this when it has finished with a transfer. The bus pointer is read first because
// the record may be deleted inside.
void
ScsiBusIO_Free(ScsiIO *io)
{
   ScsiBus *bus = io->bus;
   bool last;
   {
      std::lock_guard<std::mutex> g(bus->ioLock);
      last = FreeLocked(bus, io);
   }
   if (last) {
      FreeBus(bus);
   }
}
