/*
 * suspend.cpp --
 *
 *    The suspend request and its completion, the in-process cycle, the
 *    repeated-checkpoint test and the checkpoint VMDB flags (see suspend.h).
 */
#include "qor/state/suspend.h"

#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/state/migrate.h"
#include "qor/state/restart.h"
#include "qor/state/startup.h"
#include "qor/state/stateFile.h"
#include "qor/state/stateInt.h"
#include "qor/stateSlots.h"
#include "qor/uiRequests.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A failed suspend is reported as MAIN_STATE_SUSPENDED (1874), while a finished one puts
// MAIN_STATE_SUSPENDED_FLAGGED (1875) in slot 1. The mode value 0x6 is a mask of two bits, and
// either of them is enough.
enum { SUSPEND_STATE_FAILED = MAIN_STATE_SUSPENDED, SUSPEND_MODE_RECORD_REPLAY = 0x6 };

/* One suspend request; owned by the operation, freed at its end. */
struct SuspendRequest {
   char *path;
   // Tells the two completions apart, since SuspendDone serves both the prepare and the write.
   // True until the prepare has succeeded.
   bool firstCall;
   bool saveRun;                /* the save-to-file step ran: files at path are ours */
   // The context's kind before Suspend_Begin changed it; SuspendFailTail puts it back when the
   // machine runs on.
   int previousKind;
};

// Kept apart from the request because the cycle flags and counts must outlive one suspend: they
// are read again after the restore in the same process.
struct SuspendState {
   int snapshotState = 0;
   std::string snapshotSource;          /* where state 5's restore reads from ("" none) */
   DumperOpenFunc snapshotOpen = nullptr;
   void *snapshotOpenData = nullptr;
   bool cycleTest = false;
   bool cycleOnce = false;
   // Starts at 1 for the suspend the user agreed to, then grows by one for each stop request the
   // tick gets accepted.
   int32_t cycleCount = 0;
   int32_t repeatCount = 0;
   // Negative until Checkpoint_RepeatTest has read the setting; a limit of zero or more is then
   // kept for the life of the process.
   int32_t repeatLimit = -1;
};

SuspendState st;

// Without a checkpoint context this does nothing, so the failure path may call it before one
// exists.
void
SuspendSetKind(int kind)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx != nullptr) {
      ctx->kind = kind;
   }
}

int
SuspendGetKind(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   return ctx != nullptr ? ctx->kind : CHECKPOINT_KIND_NONE;
}

/*
 * Answers the outstanding power request by the state the machine is in
 * after this failure: done when that is the state it asked for (or it
 * asked for a reset), else an error.
 */
void
SuspendCheckPowerRequest(void)
{
   VmVmdb_FinishSavedRequest();
}

// The request is plain C memory without C++ members, so free is enough. A member with a destructor
// would need another way to allocate and release it.
void
SuspendFree(SuspendRequest *req)
{
   free(req->path);
   free(req);
}

/* The end of a refused or failed suspend: the machine runs on. */
void
SuspendFailTail(SuspendRequest *req, int code)
{
   // A refusal before the request was made has changed no kind, so the present one is simply
   // written back.
   SuspendSetKind(req != nullptr ? req->previousKind : SuspendGetKind());
   SuspendCheckPowerRequest();
   RuxServer_ReportStateChange(1, SUSPEND_STATE_FAILED, false, code);
   if (req != nullptr) {
      SuspendFree(req);
   }
}

/* Records the state file in the configuration; false with *code on failure. */
bool
SuspendRecordState(const char *path, int *code)
{
   // A state file directly in the configuration's directory is recorded by its bare name. With
   // directory "/vms/a", "/vms/a/m.pqss" becomes "m.pqss", but "/vms/a/sub/m.pqss" keeps its full
   // path because a slash follows the prefix.
   char *dir = Config_GetDirCopy();
   std::string name = path;
   if (dir != nullptr) {
      std::string prefix = std::string(dir) + "/";
      if (name.compare(0, prefix.size(), prefix) == 0 &&
          name.find('/', prefix.size()) == std::string::npos) {
         name = name.substr(prefix.size());
      }
   }
   free(dir);
   StateFile_SetConfigState(name.c_str());
   if (Config_Write()) {
      return true;
   }
   char *cfg = Config_GetFileNameCopy();
   Msg_Reset(true);
   Msg_PostFmt(MSG_ERROR, SUSPEND_MSG_CONFIG_RECORD, cfg != nullptr ? cfg : "");
   free(cfg);
   // Takes back the value set before the write, so that a later write of the configuration does
   // not record a state file the caller is about to remove.
   StateFile_SetConfigState(nullptr);
   *code = 2;
   return false;
}

// A successful suspend passes here twice: after the prepare it starts the write with itself as
// completion, and after the write it records the state and stops or resets the machine. Any other
// result falls through to the failure part at the end. On both final paths the request is freed.
void
SuspendDone(void *data, int result)
{
   auto *req = static_cast<SuspendRequest *>(data);
   int code = 0;
   if (result == CHECKPOINT_DONE && req->firstCall) {
      // Both flags change before the save starts, because the next completion decides by them what
      // has been done.
      req->firstCall = false;
      req->saveRun = true;
      Checkpoint_BeginSaveToFile(req->path, nullptr, nullptr, 0, SuspendDone, req);
      return;
   }
   if (result == CHECKPOINT_DONE) {
      // The record comes before the checkpoint is finished, while the suspend can still be turned
      // into a failure. If it cannot be written, code is 2 and the failure part below removes the
      // new files.
      if (Config_IsVersionAtLeast() && !SuspendRecordState(req->path, &code)) {
         Checkpoint_AbortModules(Checkpoint_GetCtx());
         result = CHECKPOINT_FAILED;
      } else {
         Checkpoint_Finish(nullptr, nullptr);
         if (Config_IsVersionAtLeast()) {
            RuxServer_NotifySnapshot(5);
         }
         Log_Message("SUSPEND: the machine is suspended to \"%s\".\n", req->path);
         // A cycle resets instead of stopping. The flags stay up here and are lowered by
         // Suspend_OnPowerOnRestore at the power-on that follows.
         if (st.cycleTest || st.cycleOnce) {
            Main_RequestReset();
         } else {
            if (Restart_IsOldProcess()) {
               Restart_FinishOld();
            }
            Main_RequestStop();
            Main_SetStateSlot(1, MAIN_STATE_SUSPENDED_FLAGGED);
         }
         SuspendFree(req);
         return;
      }
   }
   Log_Warning("SUSPEND: the suspend to \"%s\" failed (%d, step %s).\n", req->path, result,
               req->saveRun ? "write" : "prepare");
   Msg_PostFmt(MSG_ERROR, SUSPEND_MSG_FAILED, req->path);
   // Before the save has run, a file at this path comes from an earlier suspend and must survive.
   if (req->saveRun) {
      (void)StateFile_RemoveFiles(req->path, false);
   }
   Checkpoint_Finish(nullptr, nullptr);
   SuspendFailTail(req, code);
}

bool
SuspendRunTimeBusy(void)
{
   /* The C run-time's floating-point status: any raised exception makes a stop wait. */
   return (fetestexcept(FE_ALL_EXCEPT) & 0x1FF) != 0;
}

void
RepeatPrepared(void *data, int result);

// The test has no way to recover, so a result other than done ends in a panic. A good one asks for
// the next turn.
void
RepeatFinished(void *data, int result)
{
   (void)data;
   if (result != CHECKPOINT_DONE) {
      Panic("CHECKPOINT: the repeated test's finish answered %d.\n", result);
   }
   Checkpoint_RepeatTest();
}

void
RepeatPrepared(void *data, int result)
{
   (void)data;
   if (result != CHECKPOINT_DONE) {
      Panic("CHECKPOINT: the repeated test's prepare answered %d.\n", result);
   }
   if (Main_IsConsolidating()) {
      Log_Message("CHECKPOINT: consolidation runs; the repeated test skips a turn.\n");
      Checkpoint_RepeatTest();
      return;
   }
   Checkpoint_Finish(RepeatFinished, nullptr);
}

}  // namespace

void
Suspend_SetSnapshotState(int state)
{
   st.snapshotState = state;
}

int
Suspend_GetSnapshotState(void)
{
   return st.snapshotState;
}

void
Suspend_SetSnapshotStateSource(const char *path, DumperOpenFunc open, void *data)
{
   st.snapshotSource = path != nullptr ? path : "";
   st.snapshotOpen = open;
   st.snapshotOpenData = data;
}

const char *
Suspend_GetSnapshotStateSource(DumperOpenFunc *open, void **data)
{
   *open = st.snapshotOpen;
   *data = st.snapshotOpenData;
   // The pointer leads into st.snapshotSource and holds only until the source is set again. A null
   // path and an empty one both read back as null.
   return st.snapshotSource.empty() ? nullptr : st.snapshotSource.c_str();
}

// True means the prepare was accepted, not that the machine is suspended; the outcome arrives
// later in SuspendDone, which then owns the request. On false, SuspendFailTail has already
// answered the power request, reported the state and freed the request if there was one.
bool
Suspend_Begin(bool quiet, VMMain *vm, bool keepCompanion)
{
   (void)vm;
   char *cfg = Config_GetFileNameCopy();
   bool haveConfig = cfg != nullptr && File_PathExists(cfg);
   if (!haveConfig) {
      Log_Warning("SUSPEND: the configuration file \"%s\" is missing.\n",
                  cfg != nullptr ? cfg : "");
      if (!quiet) {
         Msg_PostFmt(MSG_ERROR, SUSPEND_MSG_NO_CONFIG, ProductState_GetName());
      }
      free(cfg);
      SuspendFailTail(nullptr, 0);
      return false;
   }
   free(cfg);
   // The first matching reason wins: a snapshot operation during a migration is reported as the
   // snapshot. A missing context, tested next, overrides all three.
   const char *refusal = st.snapshotState != 0                  ? SUSPEND_MSG_SNAPSHOT_BUSY
                         : Migrate_IsActive()                   ? SUSPEND_MSG_MIGRATING
                         : Checkpoint_GetPhase(Main_GetVMMain()) ? SUSPEND_MSG_BUSY
                                                                : nullptr;
   if (Checkpoint_GetCtx() == nullptr) {
      refusal = SUSPEND_MSG_BUSY;
   }
   if (refusal != nullptr) {
      if (!quiet) {
         // The refusal text itself is the format string, which works because these messages take
         // no arguments.
         Msg_PostFmt(MSG_ERROR, refusal);
      }
      SuspendFailTail(nullptr, 0);
      return false;
   }
   if (keepCompanion) {
      Restart_SetMode(RESTART_MODE_OLD);
   } else if (Config_GetBool(false, "%s", SUSPEND_SETTING_CYCLE_TEST) && !st.cycleTest) {
      static const char *const answers[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                            nullptr};
      if (Msg_QuestionF(answers, 1, SUSPEND_MSG_CYCLE_QUESTION) == 0) {
         st.cycleTest = true;
         // The suspend now starting counts as the first round.
         st.cycleCount = 1;
      }
   }
   auto *req = static_cast<SuspendRequest *>(MEM_CALLOC_OR_DIE(1, sizeof(SuspendRequest)));
   // Must be read before SuspendSetKind below overwrites it, or a failure would restore the wrong
   // kind.
   req->previousKind = SuspendGetKind();
   // One of the two bits suffices: mode 0x4 gives the recording kind, mode 0x1 the plain one.
   // Main_CoreValueTest forces the plain kind in either case.
   bool recordReplay = (Monitor_Get()->modeWord() & SUSPEND_MODE_RECORD_REPLAY) != 0;
   SuspendSetKind(recordReplay && !Main_CoreValueTest() ? CHECKPOINT_KIND_RECORDING_SUSPEND
                                                         : CHECKPOINT_KIND_SUSPEND);
   req->path = StateFile_GetSuspendPath();
   req->firstCall = true;
   int code = 0;
   if (!StateFile_CheckSpace(req->path, quiet, &code)) {
      SuspendFailTail(req, code);
      return false;
   }
   // By now the kind is changed and the request exists, so this refusal passes req to have both
   // undone.
   if (Main_IsConsolidating()) {
      if (!quiet) {
         Msg_PostFmt(MSG_ERROR, SUSPEND_MSG_CONSOLIDATING);
      }
      SuspendFailTail(req, 0);
      return false;
   }
   Log_Message("SUSPEND: suspending to \"%s\".\n", req->path);
   if (Checkpoint_TryBeginSave(quiet, SuspendDone, req)) {
      return true;
   }
   SuspendFailTail(req, 0);
   return false;
}

bool
Suspend_Request(VMMain *vm, bool quiet)
{
   return Suspend_Begin(quiet, vm, false);
}

bool
Suspend_RequestForCompanion(VMMain *vm, bool quiet)
{
   return Suspend_Begin(quiet, vm, true);
}

// With a context the answer comes from how this machine was started; without one, the disk is
// searched for a suspend file. The path is freed even when nothing was found.
bool
Suspend_HasState(void)
{
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   if (ctx != nullptr) {
      return ctx->fromStateFile != 0;
   }
   char *path = nullptr;
   bool found = StateFile_FindSuspend(&path);
   free(path);
   return found;
}

bool
Suspend_IsCycleTest(void)
{
   return st.cycleTest;
}

bool
Suspend_IsCycling(void)
{
   return st.cycleTest || st.cycleOnce;
}

void
Suspend_RequestCycle(void)
{
   if (st.cycleTest || st.cycleOnce) {
      return;
   }
   // Raised before the stop is requested, so that SuspendDone sees it and resets the machine.
   st.cycleOnce = true;
   (void)UiRequest_Stop(1, true, 0);
}

// The tick that drives the further rounds is installed here, after a resume. The test flag is
// lowered now and raised again by the tick once its stop request is accepted.
void
Suspend_OnPowerOnRestore(void)
{
   if (st.cycleTest) {
      (void)Poll_AddEventCallback(Suspend_CycleTick, nullptr, true, 1000000, nullptr);
      st.cycleTest = false;
   }
   st.cycleOnce = false;
}

void
Suspend_CycleTick(void *data)
{
   (void)data;
   if (Checkpoint_GetPhase(Main_GetVMMain()) != CHECKPOINT_PHASE_IDLE || SuspendRunTimeBusy()) {
      return;
   }
   // The limit counts all rounds, the first included. With a limit of 3 the count goes from 1 to 2
   // and 3 on two accepted requests, and the next tick removes the callback.
   if (st.cycleCount >= Config_GetLong(SUSPEND_CYCLE_LIMIT_DEFAULT, "%s",
                                       SUSPEND_SETTING_CYCLE_LIMIT)) {
      (void)Poll_RemoveEventCallback(Suspend_CycleTick, nullptr, true);
      return;
   }
   // A refused request leaves the count alone, so the next tick tries again.
   if (UiRequest_Stop(1, true, 0)) {
      st.cycleCount++;
      st.cycleTest = true;
   }
}

int32_t
Suspend_GetCycleCount(void)
{
   return st.cycleCount;
}

// Both starts the test and continues it: each turn comes back here to schedule the next tick or to
// end. With a limit of 2 two ticks run; with 0 it ends at once.
void
Checkpoint_RepeatTest(void)
{
   int32_t interval = Config_GetLong(SUSPEND_REPEAT_INTERVAL_DEFAULT, "%s",
                                     SUSPEND_SETTING_REPEAT_INTERVAL);
   if (st.repeatLimit < 0) {
      st.repeatLimit = Config_GetLong(SUSPEND_CYCLE_LIMIT_DEFAULT, "%s",
                                      SUSPEND_SETTING_REPEAT_LIMIT);
   }
   if (st.repeatCount < st.repeatLimit) {
      Log_Message("CHECKPOINT: repeated test, iteration %d.\n", st.repeatCount + 1);
      // The interval is widened before the multiplication: 3000 * 1000000 is 3000000000, which
      // does not fit in 32 bits.
      if (Poll_AddEventCallback(Checkpoint_RepeatTick, nullptr, false,
                                (int64_t)interval * 1000000, nullptr) != 0) {
         Panic("CHECKPOINT: the repeated test could not be scheduled.\n");
      }
      return;
   }
   Log_Message("CHECKPOINT: repeated test done after %d iterations.\n", st.repeatCount);
   // Lets a later call start the test over, with the limit already read.
   st.repeatCount = 0;
}

void
Checkpoint_RepeatTick(void *data)
{
   (void)data;
   Log_Message("CHECKPOINT: repeated test tick.\n");
   // Counted before the consolidation check, so a skipped turn uses up an iteration too and the
   // test still ends.
   st.repeatCount++;
   if (Main_IsConsolidating()) {
      Log_Message("CHECKPOINT: consolidation runs; the repeated test skips a turn.\n");
      Checkpoint_RepeatTest();
      return;
   }
   if (!Checkpoint_TryBeginSave(true, RepeatPrepared, nullptr)) {
      Panic("CHECKPOINT: the repeated test's checkpoint was refused.\n");
   }
}

int32_t
Checkpoint_GetRepeatCount(void)
{
   return st.repeatCount;
}

void
Checkpoint_SetVmdbBusy(bool busy)
{
   if (!StateVmdbSet("The checkpoint flag", SUSPEND_VMDB_BUSY, nullptr, busy)) {
      NOT_IMPLEMENTED();
   }
}

void
Checkpoint_ClearVmdbRestore(void)
{
   (void)StateVmdbSet("The restore value", SUSPEND_VMDB_RESTORE, "", false);
}

bool
Main_RequestSuspend(bool variant, bool quiet, bool hardFallback)
{
   VMMain *vm = Main_GetVMMain();
   if (Main_StepPending("suspend", hardFallback ? MSG_WARNING : MSG_ERROR) || vm == nullptr ||
       vm->runState == MAIN_RUN_POWERING_ON) {
      return false;
   }
   // True here says that the request was taken care of; no state file is written on this path.
   if (hardFallback && Monitor_Get()->mustStopNow()) {
      Log_Message("QOR: the machine must stop at once; it is stopped instead of suspended.\n");
      Main_RequestStop();
      return true;
   }
   return variant ? Suspend_RequestForCompanion(vm, quiet) : Suspend_Request(vm, quiet);
}
