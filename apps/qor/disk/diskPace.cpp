/*
 * diskPace.cpp --
 *
 *    Completion pacing of the disk devices (see diskPace.h): the request
 *    begin and end, the completion-delay timer and its stall notices, the
 *    decision to deliver a completion at once or at its deadline, the
 *    record-replay entries that make that decision and the replay-event
 *    deliveries reproducible, the checkpoint phases and items.
 */
#include "qor/disk/diskPace.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "qor/disk/diskSlots.h"
#include "qor/monitor/monitor.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

/* ---- The machine's own core facilities ---- */

uint64_t
MachineNow(void)
{
   // A monotonic clock, so a change of the wall clock does not move the deadlines computed from
   // it.
   return (uint64_t)PlatClock_MonotonicUs();
}

// Called once per request; only the sign of delta matters here.
void
MachineStalled(int delta)
{
   Log_Message("DISK: %s.\n", delta > 0 ? "a request is stalled" : "a stalled request ended");
}

int
MachineRunState(void)
{
   return 0;
}

void
MachineArm(void (*fn)(void *), void *data, uint64_t delayUs)
{
   if (!Poll_IsInitialized() ||
       Poll_AddEventCallback(fn, data, false, (int64_t)delayUs, nullptr) != 0) {
      Log_Message("DISK: no poll loop for a completion timer.\n");
   }
}

void
MachineCancel(void (*fn)(void *), void *data)
{
   if (Poll_IsInitialized()) {
      (void)Poll_RemoveEventCallback(fn, data, false);
   }
}

void
ReplayEventOnPoll(void *)
{
   Pace_ReplayEvent();
}

// Runs Pace_ReplayEvent later from the poll loop. CompletionTimer signals while it holds one
// device's lock, and Pace_ReplayEvent takes the lock of each storage device in turn.
void
MachineSignal(void)
{
   MachineArm(ReplayEventOnPoll, nullptr, 0);
}

const PaceCoreOps kMachineOps = {MachineNow,    MachineStalled, MachineRunState,
                                 MachineArm,    MachineCancel,  MachineSignal};
// Never null: Pace_SetCoreOps puts the machine's own table back when it is given null.
const PaceCoreOps *core = &kMachineOps;

/* ---- Process-wide state ---- */

struct {
   // Never negative, and without effect while minimumEnabled is false.
   int64_t minimumUs = 0;
   bool minimumEnabled = false;
   // Copied to a device's asyncFlag with its deadline. A nonzero flag rules out the immediate
   // delivery of a request that ends in the microsecond it began.
   uint8_t asyncDefault = 0;
   void *recorder = nullptr;
   bool recorderOpen = false;
} pace;

// A device described without a lock is used unlocked; Unlock makes the same test, so the two stay
// paired.
void
Lock(DiskDevice *d)
{
   if (d->desc.lock != nullptr) {
      UserRecMutex_Lock(d->desc.lock);
   }
}

void
Unlock(DiskDevice *d)
{
   if (d->desc.lock != nullptr) {
      UserRecMutex_Unlock(d->desc.lock);
   }
}

// Registers the module on first use. A failed registration leaves recorderOpen false, so the next
// entry tries again.
void *
Recorder(void)
{
   if (!pace.recorderOpen) {
      int32_t number = 0;
      pace.recorderOpen = Monitor_GetRecorderOps()->registerModule(
         DISK_PACE_RECORDER_NAME, nullptr, nullptr, &pace.recorder, &number);
   }
   return pace.recorder;
}

void
ReplayEnded(void *, bool ok)
{
   Log_Message("DISK: the replay ended (%s).\n", ok ? "done" : "failed");
}

void
Mismatch(const char *what)
{
   Pace_RecordingMismatch(DISK_PACE_RECORDER_NAME, what);
}

// An entry is zeroed, then holds the magic at byte 32, the value at 36 and the name from 40. At
// most 15 characters of the name are copied, so its 16 bytes end in a zero. GetEntry reads the
// same offsets, and both must change together.
void
PutEntry(uint32_t magic, uint32_t value, const char *name)
{
   uint8_t entry[DISK_PACE_ENTRY_SIZE] = {};
   memcpy(entry + 32, &magic, 4);
   memcpy(entry + 36, &value, 4);
   if (name != nullptr) {
      strncpy(reinterpret_cast<char *>(entry + 40), name, 15);
   }
   (void)Monitor_GetRecorderOps()->writeEntry(Recorder(), DISK_RECORD_KIND_PACE, entry,
                                              sizeof entry);
}

/* The next entry: its magic, value and (terminated) name; false when none is there. */
bool
GetEntry(uint32_t *magic, uint32_t *value, char (&name)[17])
{
   size_t size = 0;
   const uint8_t *entry =
      Monitor_GetRecorderOps()->readEntry(Recorder(), DISK_RECORD_KIND_PACE, &size);
   // An entry that is too short counts as missing; the callers treat both as a recording that does
   // not match.
   if (entry == nullptr || size < DISK_PACE_ENTRY_SIZE) {
      return false;
   }
   memcpy(magic, entry + 32, 4);
   memcpy(value, entry + 36, 4);
   memcpy(name, entry + 40, 16);
   name[16] = '\0';
   return true;
}

// Thread 4 gives 0 and thread 5 gives 1. Threads below 4 or beyond the limit also give 0, so 0
// does not identify a single thread.
uint32_t
WorkerIndex(void)
{
   int id = VThread_GetCurrentId();
   return id > 3 && id < VTHREAD_MAX_THREADS ? (uint32_t)(id - 4) : 0;
}

// Copies the pending index and value and clears the slot before the call, so a completion function
// that completes another request on this device does not have its new pending state wiped. An
// index outside the table, or an empty place in it, is logged and the completion is dropped.
void
Deliver(DiskDevice *d)
{
   DiskPace &p = d->pace;
   int32_t index = p.pendingIndex;
   int32_t value = p.pendingValue;
   p.pendingValue = 0;
   p.pendingState = DISK_PACE_NONE;
   if (index < 0 || index >= p.tableSize || p.table == nullptr || p.table[index] == nullptr) {
      Log_Message("DISK: %s: no completion function %d.\n", d->name, index);
      return;
   }
   p.table[index](d, value);
}

void CompletionTimer(void *data);

void
ArmCompletion(DiskDevice *d)
{
   uint64_t now = core->nowUs();
   // The comparison keeps the unsigned subtraction from wrapping: a deadline of 5000 at time 3000
   // leaves 2000, and at time 6000 it leaves 0, which fires as soon as possible.
   uint64_t rest = d->pace.minDeadlineUs > now ? d->pace.minDeadlineUs - now : 0;
   d->pace.completionArmed = true;
   core->armTimer(CompletionTimer, d, rest);
}

void
CancelCompletion(DiskDevice *d)
{
   if (d->pace.completionArmed) {
      core->cancelTimer(CompletionTimer, d);
      d->pace.completionArmed = false;
   }
}

void
CompletionTimer(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   Lock(d);
   DiskPace &p = d->pace;
   p.completionArmed = false;
   // Pace_Cancel may have emptied the slot in the meantime; then there is nothing to deliver.
   if (p.pendingState == DISK_PACE_WAITING) {
      // Pace_Begin keeps the old deadline for a request without a minimum, so moving it to the
      // present lets such a request find it already passed.
      p.minDeadlineUs = core->nowUs();
      // While recording, the completion is only marked here. Pace_ReplayEvent delivers it after
      // writing an entry, which gives the replay a fixed point for the same delivery.
      if (Monitor_IsRecording()) {
         p.pendingState = DISK_PACE_REPLAY;
         core->signalReplayEvent();
      } else {
         Deliver(d);
      }
   }
   Unlock(d);
}

// One timer serves the device's requests together, as Pace_Begin moves the deadline without arming
// again. With a delay of 10 ms, a request at 0 arms for 10000 us and one at 6000 moves the
// deadline to 16000. The timer at 10000 then arms for another 6000, and if both still run at 16000
// it sends two stall notices.
void
DelayTimer(void *data)
{
   DiskDevice *d = static_cast<DiskDevice *>(data);
   Lock(d);
   DiskPace &p = d->pace;
   p.delayArmed = false;
   if (p.inFlight <= 0) {
      p.inFlight = 0;
   } else {
      uint64_t now = core->nowUs();
      // A rest of up to one millisecond counts as reached, which avoids arming for a tiny
      // remainder.
      if (p.delayDeadlineUs > now + 1000) {
         p.delayArmed = true;
         core->armTimer(DelayTimer, d, p.delayDeadlineUs - now);
      } else {
         for (int32_t i = 0; i < p.inFlight; i++) {
            core->stalled(1);
         }
         p.stalled = true;
      }
   }
   Unlock(d);
}

/* Whether Pace_Begin counted the request (and Pace_End must). */
bool
Counts(const DiskDevice *d)
{
   return !d->flushFlag && !Monitor_IsReplaying();
}

}  // namespace

// Ends the replay as well as reporting the mismatch, so callers return afterwards without
// delivering anything.
void
Pace_RecordingMismatch(const char *module, const char *what)
{
   Log_Message("DISK: the recording does not match this machine (%s): %s.\n", module, what);
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (rec->failure != nullptr) {
      rec->failure(module, what);
   }
   Monitor_EndReplay(ReplayEnded, nullptr);
}

// Returns the table used until now, so that a caller can put it back.
const PaceCoreOps *
Pace_SetCoreOps(const PaceCoreOps *ops)
{
   const PaceCoreOps *old = core;
   core = ops != nullptr ? ops : &kMachineOps;
   return old;
}

const PaceCoreOps *
Pace_CoreOps(void)
{
   return core;
}

int
Pace_GetRunState(void)
{
   return core->runState();
}

void
Pace_Setup(void)
{
   int32_t us = Config_GetLong(0, DISK_SETTING_MIN_SERVICE_US);
   pace.minimumUs = us > 0 ? us : 0;
   // The configured minimum is only loaded here; it takes effect once Pace_SetMinimum enables one.
   pace.minimumEnabled = false;
   pace.asyncDefault = Config_GetBool(false, DISK_SETTING_ASYNC_COMPLETION) ? 1 : 0;
}

void
Pace_SetMinimum(int64_t us, bool enabled)
{
   pace.minimumUs = us > 0 ? us : 0;
   pace.minimumEnabled = enabled;
}

void
Pace_DisableMinimum(void)
{
   pace.minimumEnabled = false;
}

bool
Pace_IsMinimumEnabled(void)
{
   return pace.minimumEnabled;
}

// Keeps the pointer and copies nothing, so the table must outlive its use by the device.
// Completions name their function by index, which unlike an address can be stored in a checkpoint.
void
Pace_SetTable(DiskDevice *d, const DiskPaceCompleteFn *table, int32_t size)
{
   d->pace.table = table;
   d->pace.tableSize = size;
}

// Has to come before Pace_Complete for the same request, which reads the start time and deadline
// set here. The value returned is the stall deadline; for a request that is not counted it is the
// one left by an earlier request.
uint64_t
Pace_Begin(DiskDevice *d)
{
   DiskPace &p = d->pace;
   p.startUs = core->nowUs();
   p.workerIndex = WorkerIndex();
   if (Counts(d)) {
      p.inFlight++;
      uint64_t delayUs = (uint64_t)(d->completionDelayMs > 0 ? d->completionDelayMs : 0) * 1000;
      p.delayDeadlineUs = p.startUs + delayUs;
      if (!p.delayArmed) {
         p.delayArmed = true;
         core->armTimer(DelayTimer, d, delayUs);
      }
   }
   // The larger of the two minimums wins: 200 for the device and an enabled 500 for the process
   // give 500, and with the latter disabled 200. If neither is above 0, deadline and flag keep
   // their old values.
   int64_t minimum = d->ideDelay > 0 ? d->ideDelay : 0;
   if (pace.minimumEnabled && pace.minimumUs > minimum) {
      minimum = pace.minimumUs;
   }
   if (minimum > 0) {
      p.minDeadlineUs = p.startUs + (uint64_t)minimum;
      p.asyncFlag = pace.asyncDefault;
   }
   // A request that joins a stalled device is reported too, because Pace_End sends a -1 for each
   // counted request that ends during the stall.
   if (p.stalled) {
      core->stalled(1);
   }
   p.started++;
   if (d->status != nullptr) {
      d->status->busy = true;
   }
   return p.delayDeadlineUs;
}

void
Pace_End(DiskDevice *d)
{
   DiskPace &p = d->pace;
   /* A request Pace_Begin did not count (flush flag, replay) leaves the count alone. */
   if (!Counts(d)) {
      return;
   }
   // An end without a counted begin is a broken call order; going on would make the count
   // negative.
   if (p.inFlight <= 0) {
      NOT_IMPLEMENTED();
   }
   p.inFlight--;
   if (p.stalled) {
      core->stalled(-1);
      // The stall lasts until the last counted request ends: with two in flight, the first end
      // leaves it set and the second clears it.
      p.stalled = p.inFlight > 0;
   }
   if (p.inFlight == 0 && d->status != nullptr) {
      d->status->busy = false;
   }
}

// Ends the request, then delivers now or leaves the completion pending. A device has a single
// pending slot, so a second completion before the first is delivered overwrites it. The device
// lock is not taken here.
void
Pace_Complete(DiskDevice *d, int32_t index, int32_t value)
{
   Pace_End(d);
   DiskPace &p = d->pace;
   p.pendingIndex = index;
   p.pendingValue = value;
   uint64_t now = core->nowUs();
   // With a start of 1000 and a deadline of 1500, a request that ends at 1000 is delivered at once
   // if asyncFlag is 0 and waits 500 us if it is set. One that ends at 1600 is delivered at once
   // either way.
   bool atOnce = (now == p.startUs && p.asyncFlag == 0) || now >= p.minDeadlineUs;
   bool waits = !atOnce;
   // Timing differs between runs, so a replay takes the recorded decision in place of the one
   // computed from the clock.
   if (Monitor_IsReplaying()) {
      uint32_t magic = 0, decision = 0;
      char name[17];
      if (!GetEntry(&magic, &decision, name) || magic != DISK_PACE_MAGIC_DECISION) {
         Mismatch("no pacing decision where one was recorded");
         return;
      }
      waits = decision != 0;
   } else if (Monitor_IsRecording()) {
      PutEntry(DISK_PACE_MAGIC_DECISION, waits ? 1 : 0, d->name);
   }
   if (waits) {
      p.pendingState = DISK_PACE_WAITING;
      if (Monitor_IsReplaying()) {
         return;   /* the replay event delivers it */
      }
      // In run state 2 the completion stays waiting without a timer; Pace_CheckpointPhase can arm
      // it once the state has changed.
      if (core->runState() != 2) {
         ArmCompletion(d);
      }
      return;
   }
   Deliver(d);
}

// Can lengthen the wait but not shorten it. With a start of 1000 and a deadline of 1500, 300 us
// changes nothing and 800 us moves the deadline to 1800. Call it after Pace_Begin, which may set
// both fields anew.
void
Pace_ExtendMinimum(DiskDevice *d, uint8_t flag, uint64_t us)
{
   DiskPace &p = d->pace;
   p.asyncFlag |= flag;
   if (p.startUs + us > p.minDeadlineUs) {
      p.minDeadlineUs = p.startUs + us;
   }
}

// Drops the pending completion without calling its function. The stall timer is left alone, since
// it belongs to the requests still in flight.
void
Pace_Cancel(DiskDevice *d)
{
   if (!Monitor_IsReplaying()) {
      CancelCompletion(d);
   }
   d->pace.pendingState = DISK_PACE_NONE;
   d->pace.pendingValue = 0;
}

// Both timers carry the device pointer as their data, so this has to run before the device is
// freed.
void
Pace_Forget(DiskDevice *d)
{
   CancelCompletion(d);
   if (d->pace.delayArmed) {
      core->cancelTimer(DelayTimer, d);
      d->pace.delayArmed = false;
   }
}

int
Pace_CheckpointPhase(DiskDevice *d, int phase)
{
   if (Monitor_IsReplaying()) {
      return 1;
   }
   // Stops the timer but leaves the state waiting, so Pace_Checkpoint still saves the completion.
   // A later phase arms the timer again for what is left until the deadline.
   if (phase == CHECKPOINT_PHASE_PREPARE) {
      CancelCompletion(d);
   } else if (d->pace.pendingState == DISK_PACE_WAITING && !d->pace.completionArmed &&
              core->runState() != 2) {
      ArmCompletion(d);
   }
   return 1;
}

void
Pace_ReplayEvent(void)
{
   if (Monitor_IsRecording()) {
      bool wrote = false;
      for (DiskDevice *d = Disk_StorageList(); d != nullptr; d = d->next) {
         Lock(d);
         if (d->pace.pendingState == DISK_PACE_REPLAY) {
            // Written before Deliver, since the completion function may record entries of its own
            // and these must follow this one in the replay.
            PutEntry(DISK_PACE_MAGIC_DELIVERED, (uint32_t)d->pace.pendingIndex, d->name);
            wrote = true;
            Deliver(d);
         }
         Unlock(d);
      }
      // The marker closes a group of deliveries, and the replay loop below reads up to it. An
      // event that delivered nothing writes no marker.
      if (wrote) {
         PutEntry(DISK_PACE_MAGIC_END, 0, nullptr);
      }
      return;
   }
   if (!Monitor_IsReplaying()) {
      return;
   }
   for (;;) {
      uint32_t magic = 0, value = 0;
      char name[17];
      if (!GetEntry(&magic, &value, name)) {
         Mismatch("the completions of a replay event end without their marker");
         return;
      }
      if (magic == DISK_PACE_MAGIC_END) {
         return;
      }
      if (magic != DISK_PACE_MAGIC_DELIVERED) {
         Mismatch("an entry of unknown magic");
         return;
      }
      // The entry tells which device is due; the function and value come from the device's own
      // pending slot, filled by Pace_Complete.
      DiskDevice *d = Disk_FindDevice(name);
      if (d == nullptr) {
         Mismatch("a completion of a device this machine does not have");
         return;
      }
      Lock(d);
      Deliver(d);
      Unlock(d);
   }
}

// The same sequence of items serves saving and restoring, so their names, order and conditions
// must agree for both directions. Kinds 4 and 5 succeed without touching an item.
int
Pace_Checkpoint(CheckpointCtx *ctx, DiskDevice *d)
{
   if (ctx->kind == 4 || ctx->kind == 5) {
      return 1;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   DiskPace &p = d->pace;
   bool ok = true;
   if (!d->isCdrom) {
      // A missing identifier is logged and becomes 0 but does not fail the checkpoint, unlike the
      // items that follow.
      if (!Checkpoint_Item32(ctx, "contentId", -1, -1, &d->contentId)) {
         Log_Message("DISK: %s: no content identifier in the checkpoint.\n", d->name);
         d->contentId = 0;
      } else if (!saving) {
         d->contentIdStored = true;
      }
   }
   uint32_t inFlight = saving ? (uint32_t)p.inFlight : 0;
   // The item call stands before "&& ok", so the later items are still processed after one has
   // failed.
   ok = Checkpoint_Item32(ctx, "inFlight", -1, -1, &inFlight) && ok;
   p.inFlight = (int32_t)inFlight;
   if (inFlight != 0) {
      ok = Checkpoint_Item64(ctx, "startTime", -1, -1, &p.startUs) && ok;
      ok = Checkpoint_Item32(ctx, "workerIndex", -1, -1, &p.workerIndex) && ok;
   }
   // A completion marked for a replay event is saved as waiting too, and comes back as
   // DISK_PACE_WAITING. No timer is armed here; that is left to Pace_CheckpointPhase.
   uint8_t waiting = p.pendingState != DISK_PACE_NONE ? 1 : 0;
   ok = Checkpoint_Item8(ctx, "completionWaiting", -1, -1, &waiting) && ok;
   if (!saving) {
      p.pendingState = waiting != 0 ? DISK_PACE_WAITING : DISK_PACE_NONE;
   }
   if (waiting != 0 || inFlight != 0) {
      if (!saving) {
         // Starting values for a restore, set before the items are read; a deadline of now means
         // the completion is due at once.
         p.minDeadlineUs = core->nowUs();
         p.asyncFlag = pace.asyncDefault;
      }
      ok = Checkpoint_Item64(ctx, "minDeadline", -1, -1, &p.minDeadlineUs) && ok;
      ok = Checkpoint_Item8(ctx, "asyncCompletion", -1, -1, &p.asyncFlag) && ok;
   }
   if (waiting != 0) {
      uint32_t index = (uint32_t)p.pendingIndex, value = (uint32_t)p.pendingValue;
      ok = Checkpoint_Item32(ctx, "completionIndex", -1, -1, &index) && ok;
      ok = Checkpoint_Item32(ctx, "completionValue", -1, -1, &value) && ok;
      p.pendingIndex = (int32_t)index;
      p.pendingValue = (int32_t)value;
   }
   if (d->isCdrom) {
      DiskCdrom &c = d->cdrom;
      static const char *const fields[3] = {"driveField0", "driveField1", "driveField2"};
      for (int i = 0; i < 3; i++) {
         ok = Checkpoint_Item8(ctx, fields[i], -1, -1, &c.driveFields[i]) && ok;
      }
      ok = Checkpoint_Item16(ctx, "driveWord", -1, -1, &c.driveWord) && ok;
      ok = Checkpoint_Item8(ctx, "driveByte", -1, -1, &c.driveByte) && ok;
      ok = Checkpoint_Item32(ctx, "driveState", -1, -1, &c.driveState) && ok;
      ok = Checkpoint_Item8(ctx, "driveFlag", -1, -1, &c.driveFlag) && ok;
      // The backing name is only written; a restore does not read it here.
      if (saving) {
         ok = Checkpoint_Block(ctx, "backingName", -1, -1, c.backingName, sizeof c.backingName,
                                 0) &&
              ok;
      }
   }
   return ok ? 1 : 0;
}
