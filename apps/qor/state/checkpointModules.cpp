/*
 * checkpointModules.cpp --
 *
 *    The step machine that runs a checkpoint operation on the main loop (state/checkpoint.h draws the
 *    phases). Steps are requested from the core and delivered by a
 *    one-shot main-class poll callback, so that every step runs from the
 *    poll loop on the main thread, never inside the call that asked.
 *
 *    Each participant function runs with that participant's device lock
 *    held, never two locks together.
 */
#include "qor/state/checkpoint.h"

#include "qor/deviceRegistry/device.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/migrate.h"
#include "qor/state/stateInt.h"
#include "qor/stateNames.h"
#include "qor/state/suspend.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"

#include "config/config.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>

namespace {

/* Timing records: prepare, the wait after it, save to file, finish, the whole operation. */
CheckpointTimer prepareTimer = {"prepare", 0, 0, false};
CheckpointTimer waitTimer = {"wait", 0, 0, false};
CheckpointTimer saveTimer = {"save", 0, 0, false};
CheckpointTimer finishTimer = {"finish", 0, 0, false};
CheckpointTimer totalTimer = {"total", 0, 0, false};
uint64_t beginTime;

// Zero means no step is asked for and no callback is queued. Main_RequestCheckpointStep relies on
// this to decide whether it must add a callback.
int pendingStep;
CheckpointResumeNoticeFn resumeNotice = nullptr;
/* Calls fn on entry e with e's lock held. */
template <typename Fn>
int
CheckpointCallLocked(DeviceNameEntry *e, Fn fn)
{
   // An entry may have no lock, and its function is then called bare. fn must not throw or take
   // the same lock on the assumption that it is free.
   if (e->lock != nullptr) {
      Device_Lock(e->lock);
   }
   int r = fn();
   if (e->lock != nullptr) {
      Device_Unlock(e->lock);
   }
   return r;
}

/* The main record's busy section, while a machine is powered on. */
void
CheckpointSetBusy(bool enter)
{
   if (Main_GetVMMain() != nullptr) {
      Main_SetBusy(enter);
   }
}

// The pointer stays in ctx after the call, so begin, save to file and finish each install their
// own completion before they request their step.
void
CheckpointComplete(CheckpointCtx *ctx, int result)
{
   if (ctx->completion != nullptr) {
      ctx->completion(ctx->completionData, result);
   }
}

/*
 * The machine's checkpoint-running flag, the node Checkpoint_SetVmdbBusy
 * writes too; here a failure is only logged.
 */
void
CheckpointSetVmdbFlag(bool value)
{
   (void)StateVmdbSet("Checkpoint: the checkpoint flag", SUSPEND_VMDB_BUSY, nullptr, value);
}

void
CheckpointNotifyAll(CheckpointCtx *ctx, int code)
{
   // With no deferred save outstanding there is nobody to tell, so the call does nothing. Unlike
   // the phase calls, notify is called here without taking the entry's lock.
   if (ctx->deferredCount == 0) {
      return;
   }
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.notify != nullptr && e->funcs.notify(ctx, e->data, code) != 1) {
         NOT_IMPLEMENTED();
      }
   }
}

/* Phase functions of every entry (prepared only, with onlyPrepared); 1 or the last other result. */
int
CheckpointPhaseAll(CheckpointCtx *ctx, bool onlyPrepared)
{
   // An answer other than 1 does not end the loop, so later participants still get their call.
   // Answers of 1, 0, 1, -3 in table order give -3; all ones give 1.
   int result = 1;
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.phase == nullptr || (onlyPrepared && !e->prepared)) {
         continue;
      }
      uint64_t start = Hostinfo_SystemTimerUs();
      int r = CheckpointCallLocked(e, [&] { return e->funcs.phase(ctx, e->data); });
      if (onlyPrepared) {
         // Cleared before the answer is looked at, so a participant that fails to finish is not
         // called again by a second finish.
         e->prepared = 0;
         if (finishTimer.enabled) {
            Log_Message("Checkpoint: %s finished in %llu us.\n", e->name,
                        (unsigned long long)(Hostinfo_SystemTimerUs() - start));
         }
      }
      if (r != 1) {
         Log_Message("Checkpoint: %s answered %d in phase %d.\n", e->name, r, ctx->phase);
         result = r;
      }
   }
   return result;
}

/* Step 1: prepare every participant. */
void
CheckpointStepPrepare(CheckpointCtx *ctx)
{
   // Goes out before the phase calls, so participants of a save that is still deferred hear of the
   // new operation before they are asked to prepare for it.
   CheckpointNotifyAll(ctx, 0);
   if (ctx->kind == CHECKPOINT_KIND_SUSPEND || ctx->kind == CHECKPOINT_KIND_RECORDING_SUSPEND ||
       ctx->kind == CHECKPOINT_KIND_CORE_DUMP) {
      ctx->fromStateFile = 0;
   }
   int result = 1;
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.phase == nullptr) {
         continue;
      }
      int r = CheckpointCallLocked(e, [&] { return e->funcs.phase(ctx, e->data); });
      // Remembers who has something to undo: step 6 calls just the entries marked here. An entry
      // that answered 0 or 2 is left out.
      e->prepared = r == 1;
      if (r != 1) {
         Log_Message("Checkpoint: %s was not prepared (%d).\n", e->name, r);
         result = r;
      }
   }
   CheckpointSetVmdbFlag(true);
   CheckpointTimer_Stop(&prepareTimer);
   // The phase stays at PREPARE on this path, with the busy section open and the flag set.
   // Checkpoint_Finish accepts that phase, and its step 6 releases the participants that did
   // prepare.
   if (result < 1) {
      CheckpointComplete(ctx, result);
      return;
   }
   ctx->phase = CHECKPOINT_PHASE_PREPARED;
   ctx->stepPending = 1;
   CheckpointTimer_Start(&waitTimer);
   /* The main loop's next turn asks for step 2. */
   Main_RequestCheckpointStep(2);
}

/* Step 6: finish the prepared participants and return to idle. */
void
CheckpointStepFinish(CheckpointCtx *ctx)
{
   // Participants have one phase function for prepare, finish and resume and tell the cases apart
   // by ctx->phase, so it must be set before the pass.
   ctx->phase = CHECKPOINT_PHASE_FINISHING;
   int result = CheckpointPhaseAll(ctx, true);
   Log_Message("Checkpoint: the operation finished with %d.\n", result);
   if (Config_GetBool(true, "%s", CHECKPOINT_SETTING_GUEST_RESUME)) {
      CheckpointSendResumeNotice();
   }
   // Drops a step that was asked for while the participants finished, so that it cannot run once
   // the phase is idle.
   Main_ClearCheckpointStep();
   CheckpointSetBusy(false);
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   RuxServer_NotifySnapshot(0);
   CheckpointSetVmdbFlag(false);
   ctx->kind = CHECKPOINT_KIND_NONE;
   CheckpointTimer_Stop(&finishTimer);
   CheckpointTimer_Report(&totalTimer);
   if (result != 1) {
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_FINISH_FAILED);
      Main_RequestStop();
   }
   // Called last, with the phase idle and the busy section closed, so the completion can begin
   // another operation without being turned away as already running.
   CheckpointComplete(ctx, result);
}

void
CheckpointStepFire(void *data)
{
   (void)data;
   int step = pendingStep;
   // The slot is emptied before the step runs. The callback that just fired is gone, so when step
   // 1 asks for step 2 the request must find 0 here and queue a new callback; otherwise step 2
   // would never fire.
   pendingStep = 0;
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (step == 2 && ctx != nullptr && ctx->stepPending) {
      ctx->stepPending = 0;
   }
   if (step != 0) {
      Checkpoint_Step(step);
   }
}

// On refusal (no handle, a migration under way, or a phase other than idle) it returns false,
// stores nothing in ctx and does not call completion. The caller decides how to report that.
bool
CheckpointBegin(bool quiet, CheckpointCompletionFn completion, void *data)
{
   beginTime = Hostinfo_SystemTimerUs();
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   /* The handle exists from the machine's set-up (Checkpoint_Init) to its teardown. */
   if (ctx == nullptr) {
      Log_Message("Checkpoint: no machine to save.\n");
      return false;
   }
   if (Migrate_IsActive()) {
      if (!quiet) {
         Msg_PostFmt(MSG_WARNING, CHECKPOINT_MSG_MIGRATING);
      }
      return false;
   }
   if (ctx->phase != CHECKPOINT_PHASE_IDLE) {
      Log_Message("Checkpoint: an operation is already running (phase %d).\n", ctx->phase);
      return false;
   }
   CheckpointTimer_Start(&totalTimer);
   CheckpointTimer_Start(&prepareTimer);
   VmdbReq_RetryAllDeviceConnections();
   // Set at the request, not when step 1 runs, so a second begin in between is already refused.
   ctx->phase = CHECKPOINT_PHASE_PREPARE;
   ctx->completion = completion;
   ctx->completionData = data;
   Main_RequestCheckpointStep(1);
   CheckpointSetBusy(true);
   return true;
}

}  // namespace

/* ---- step requests of the core ---- */


/*
 * A step runs in whichever class the main thread polls: 0 while the
 * machine runs, 1 in the busy section the operation itself opened, 3 in
 * a run phase.
 */
void
Main_RequestCheckpointStep(int step)
{
   // There is one slot and the latest request wins. If step 3 is waiting and Checkpoint_Finish
   // asks for 6, the queued callback runs 6 and step 3 never runs.
   if (pendingStep != 0) {
      Log_Message("Checkpoint: step %d replaces step %d not yet run.\n", step, pendingStep);
   } else if (Poll_AddCallback(QorPoll_MainThreadClasses(), POLL_FLAG_REMOVE_AT_POWEROFF,
                               CheckpointStepFire, nullptr, POLL_REALTIME, 0, nullptr) != 0) {
      Panic("Checkpoint: step %d could not be scheduled.\n", step);
   }
   pendingStep = step;
}

void
Main_ClearCheckpointStep(void)
{
   if (pendingStep != 0) {
      (void)Poll_RemoveCallback(QorPoll_MainThreadClasses(), POLL_FLAG_REMOVE_AT_POWEROFF,
                                CheckpointStepFire, nullptr, POLL_REALTIME);
      pendingStep = 0;
   }
}

int
Main_GetPendingCheckpointStep(void)
{
   return pendingStep;
}

// Returns the previous function so that the caller can put it back; nullptr turns the notice off.
CheckpointResumeNoticeFn
Checkpoint_SetResumeNotice(CheckpointResumeNoticeFn fn)
{
   CheckpointResumeNoticeFn old = resumeNotice;
   resumeNotice = fn;
   return old;
}

void
CheckpointSendResumeNotice(void)
{
   if (resumeNotice != nullptr) {
      resumeNotice(Config_GetBool(false, "%s", CHECKPOINT_SETTING_GUEST_RESUME_ARG));
   }
}

/* ---- operations ---- */

void
Checkpoint_BeginSave(bool quiet, CheckpointCompletionFn completion, void *data)
{
   // A refusal reaches completion with 0 inside this call. Otherwise completion runs later from
   // the poll loop, with 1 from step 2 or with the failing result from step 1.
   if (!CheckpointBegin(quiet, completion, data) && completion != nullptr) {
      completion(data, 0);
   }
}

// Here a refusal shows in the return value alone; completion is not called for it.
bool
Checkpoint_TryBeginSave(bool quiet, CheckpointCompletionFn completion, void *data)
{
   return CheckpointBegin(quiet, completion, data);
}

void
Checkpoint_BeginSaveToFile(const char *path, const char *description, DumperOpenFunc open,
                           uint8_t quiet, CheckpointCompletionFn completion, void *data)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ASSERT(ctx != nullptr);
   CheckpointTimer_Start(&saveTimer);
   // ctx owns its own copies of both strings. The old ones are freed first, so path and
   // description must not point at the strings ctx already holds.
   free(ctx->savePath);
   ctx->savePath = path != nullptr ? MEM_STRDUP_OR_DIE(path) : nullptr;
   free(ctx->description);
   ctx->description = description != nullptr ? MEM_STRDUP_OR_DIE(description) : nullptr;
   ctx->completion = completion;
   ctx->completionData = data;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   ctx->quiet = quiet;
   ctx->openFunction = open;
   Main_RequestCheckpointStep(3);
}

void
Checkpoint_Finish(CheckpointCompletionFn completion, void *data)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   // The range test depends on the order of the phase constants, from PREPARE up to SAVING. Idle
   // or finishing falls outside it, and the caller gets 0 at once instead of a step.
   if (ctx == nullptr || ctx->phase < CHECKPOINT_PHASE_PREPARE ||
       ctx->phase > CHECKPOINT_PHASE_SAVING) {
      if (completion != nullptr) {
         completion(data, 0);
      }
      return;
   }
   ctx->completion = completion;
   ctx->completionData = data;
   CheckpointTimer_Start(&finishTimer);
   Main_RequestCheckpointStep(6);
   if (Config_GetBool(false, "%s", CHECKPOINT_SETTING_LOG_FINISH)) {
      Log_Message("Checkpoint: finishing %llu us after the begin.\n",
                  (unsigned long long)(Hostinfo_SystemTimerUs() - beginTime));
   }
}

void
Checkpoint_NotifyModules(void *unused, int code)
{
   (void)unused;
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx != nullptr) {
      CheckpointNotifyAll(ctx, code);
   }
}

void
Checkpoint_DeferredDone(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ASSERT(ctx != nullptr && ctx->deferredCount > 0);
   // Each outstanding participant reports once, and the last report closes the file. With a count
   // of 3, two calls merely lower it to 2 and 1; the third goes on.
   if (--ctx->deferredCount > 0) {
      return;
   }
   ctx->deferredFlag = 0;
   DumperState *d = ctx->dumper;
   ctx->dumper = nullptr;
   bool ok = d != nullptr && Dumper_EndSave(d, 0);
   if (ok) {
      Log_Message("Checkpoint: the deferred save of %s completed.\n",
                  ctx->savePath != nullptr ? ctx->savePath : "");
      RuxServer_NotifySnapshot(2);
   } else {
      const char *why = d != nullptr ? Dumper_GetErrorText(d) : nullptr;
      Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_DEFERRED_FAILED,
                  ctx->description != nullptr ? ctx->description : CHECKPOINT_DEFAULT_DESCRIPTION,
                  why != nullptr ? why : "");
      RuxServer_NotifySnapshot(3);
   }
   // The handle is kept until here because the error text is asked of it above. It may be null,
   // which free accepts.
   free(d);
}

void
Checkpoint_DeferredFailed(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ASSERT(ctx != nullptr && ctx->deferredCount > 0);
   if (--ctx->deferredCount > 0) {
      return;
   }
   ctx->deferredFlag = 0;
   RuxServer_NotifySnapshot(4);
   if (ctx->dumper != nullptr) {
      /* The file stays in its incomplete form; only the handle is released. */
      (void)Dumper_Abandon(ctx->dumper);
      free(ctx->dumper);
      ctx->dumper = nullptr;
   }
}

// Goes to each entry with an abort function, whether or not it was prepared. An answer other than
// 1 is not tolerated.
void
Checkpoint_AbortModules(CheckpointCtx *ctx)
{
   for (int i = 0; i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.abort != nullptr &&
          CheckpointCallLocked(e, [&] { return e->funcs.abort(ctx, e->data); }) != 1) {
         NOT_IMPLEMENTED();
      }
   }
}

void
Checkpoint_Step(int step)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ASSERT(ctx != nullptr);
   switch (step) {
   case 1:
      CheckpointStepPrepare(ctx);
      break;
   case 2:
      CheckpointTimer_Stop(&waitTimer);
      CheckpointComplete(ctx, 1);
      break;
   case 3: {
      // The opener serves one save: it is taken out of ctx before the save starts, so a later step
      // 3 cannot reuse it.
      DumperOpenFunc open = ctx->openFunction;
      ctx->openFunction = nullptr;
      int result = Checkpoint_SaveAll(ctx, open, ctx->quiet != 0);
      CheckpointTimer_Stop(&saveTimer);
      CheckpointComplete(ctx, result);
      break;
   }
   case 4: {
      ctx->phase = CHECKPOINT_PHASE_RESUMING;
      // Resume reaches all entries with a phase function, not just prepared ones, and leaves their
      // prepared marks alone. On success the phase stays RESUMING until step 5 makes it idle.
      int result = CheckpointPhaseAll(ctx, false);
      if (result != 1) {
         Msg_PostFmt(MSG_ERROR, CHECKPOINT_MSG_RESUME_FAILED,
                     ctx->restorePath != nullptr ? ctx->restorePath : "");
         /* A pending power request ends: done when its state is reached, else an error. */
         VmVmdb_FinishSavedRequest();
         RuxServer_ReportStateChange(1, 1874, false, 0);
         ctx->phase = CHECKPOINT_PHASE_IDLE;
      }
      break;
   }
   case 5:
      ctx->phase = CHECKPOINT_PHASE_IDLE;
      RuxServer_NotifySnapshot(0);
      CheckpointSetBusy(false);
      break;
   case 6:
      CheckpointStepFinish(ctx);
      break;
   default:
      Log_Message("Checkpoint: unknown step %d.\n", step);
      NOT_REACHED();
   }
}

/* ---- timing ---- */

void
CheckpointTimer_Start(CheckpointTimer *t)
{
   // The settings are read at each start, either one for this timer's name or the general one. The
   // times are taken even when logging is off.
   t->enabled = Config_GetBool(false, CHECKPOINT_SETTING_TIMING_FMT, t->name) ||
                Config_GetBool(false, "%s", CHECKPOINT_SETTING_TIMING);
   // Zero marks a timer as not stopped yet, which is how CheckpointTimer_Report chooses its
   // message.
   t->end = 0;
   t->start = Hostinfo_SystemTimerUs();
}

void
CheckpointTimer_Stop(CheckpointTimer *t)
{
   t->end = Hostinfo_SystemTimerUs();
   if (t->enabled) {
      Log_Message("Checkpoint: %s took %llu us.\n", t->name,
                  (unsigned long long)(t->end - t->start));
   }
}

void
CheckpointTimer_Report(CheckpointTimer *t)
{
   uint64_t now = Hostinfo_SystemTimerUs();
   if (!t->enabled) {
      return;
   }
   // A timer started at 100, stopped at 400 and reported at 450 gives 50 us since its stop and 350
   // us in all.
   if (t->end != 0) {
      Log_Message("Checkpoint: %s: %llu us since its stop, %llu us in all.\n", t->name,
                  (unsigned long long)(now - t->end), (unsigned long long)(now - t->start));
   } else {
      Log_Message("Checkpoint: %s: %llu us in all.\n", t->name,
                  (unsigned long long)(now - t->start));
   }
}

/* ---- passes through one group ---- */

namespace {

/* Every participant's checkpoint function over dumper in phase, with kind; true when all did. */
bool
CheckpointPass(int kind, int phase, DumperState *dumper)
{
   CheckpointCtx own = {};
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   // Without a machine's handle the pass uses a zeroed context on the stack, so a participant must
   // not keep the ctx pointer after it returns.
   if (ctx == nullptr) {
      ctx = &own;
      own.dataVersion = CHECKPOINT_KNOWN_VERSION;
      own.knownVersion = CHECKPOINT_KNOWN_VERSION;
   }
   int savedKind = ctx->kind;
   DumperState *savedDumper = ctx->dumper;
   ctx->kind = kind;
   ctx->phase = phase;
   ctx->dumper = dumper;
   bool ok = true;
   // The pass ends at the first participant that answers 0 or less. Any positive answer counts as
   // success here, whereas phase functions must answer exactly 1.
   for (int i = 0; ok && i < DeviceName_Count(); i++) {
      DeviceNameEntry *e = DeviceName_At(i);
      if (e->funcs.checkpoint != nullptr) {
         ok = CheckpointCallLocked(e, [&] { return e->funcs.checkpoint(ctx, e->data); }) > 0;
      }
   }
   // Kind and dumper are put back because ctx may still hold the dumper of a deferred save. The
   // phase goes straight to idle, as both callers refuse to start unless it was idle.
   ctx->dumper = savedDumper;
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   ctx->kind = savedKind;
   return ok;
}

// No handle counts as not busy, so saves and restores through a group also work without a machine.
bool
CheckpointBusy(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   return ctx != nullptr && ctx->phase != CHECKPOINT_PHASE_IDLE;
}

}  // namespace

// The whole save runs inside this call, and done is called before it returns. False means refused
// as busy, with neither open nor done called; a save that fails still returns true and gives done
// false.
bool
Checkpoint_BeginSaveInto(int kind, CheckpointOpenFn open, CheckpointDoneFn done, void *data)
{
   if (CheckpointBusy()) {
      return false;
   }
   DumperState *d = open(data);
   bool ok = d != nullptr && Dumper_BeginGroup(d, CHECKPOINT_DEVICE_GROUP);
   if (ok) {
      ok = CheckpointPass(kind, CHECKPOINT_PHASE_SAVING, d);
      // The end call stands first in the expression so that the group is closed even when the pass
      // failed. The same order below makes sure the save is ended.
      ok = Dumper_EndGroup(d) && ok;
   }
   if (d != nullptr) {
      ok = Dumper_EndSave(d, 1) && ok;
      free(d);
   }
   if (done != nullptr) {
      done(ok, data);
   }
   return true;
}

// Also runs to its end inside the call. The dumper remains the caller's and is not freed here,
// unlike the one that Checkpoint_BeginSaveInto gets from open.
bool
Checkpoint_BeginRestoreFrom(int kind, DumperState *dumper, const char *path)
{
   if (CheckpointBusy() || Dumper_BeginRestore(dumper, path, false) != DUMPER_SUCCESS) {
      return false;
   }
   bool ok = Dumper_BeginRestoreGroup(dumper, CHECKPOINT_DEVICE_GROUP);
   if (ok) {
      ok = CheckpointPass(kind, CHECKPOINT_PHASE_RESTORING, dumper);
      Dumper_EndRestoreGroup(dumper, CHECKPOINT_DEVICE_GROUP);
   }
   // Once the restore has begun it is ended on each path, including a missing group or a failed
   // pass, so the end call comes before the test of ok.
   return Dumper_EndRestore(dumper, false) && ok;
}
