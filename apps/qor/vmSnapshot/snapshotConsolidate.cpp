/*
 * snapshotConsolidate.cpp --
 *
 *    Consolidation of the running machine's disks after snapshots were
 *    deleted, and the cancel requests that a take and the power requests
 *    make first.
 *
 *    The online machine asks the snapshot library for one combine plan at
 *    a time, stops the machine only to plan and to finish a step, and has
 *    the disk library combine the links while the machine runs. A plan
 *    that ends in the running disk itself (first link 0) first gets a
 *    hidden interim snapshot, so that the running disk moves on in a new
 *    child; the interim snapshot is deleted at the end. State slot 3 holds
 *    1880 from the first stop until the consolidation settles (1881).
 *    SnapshotConsolidateOp.step, each transition made by
 *    SnapshotConsolidateStep (the checkpoint layer's completion):
 *
 *       Snapshot_BeginConsolidate --> 0
 *       0 --running: slot 3 = 1880, Checkpoint_BeginSave--> 1
 *       0 --not running, or a checkpoint runs: kind 1--> end
 *       1 --no more work: SnapshotDeleteInterim (a further pass: new
 *           interim, 1 again; else the library's consolidation of the
 *           rest)--> resume (6)
 *       1 --plan in use, first link 0: SnapshotTakeInterim--> 1 again
 *       1 --plan (the device opens through it while resuming):
 *           Checkpoint_Finish--> 2
 *       1 --cancelled or failed--> resume: Checkpoint_Finish--> 6
 *       2 --resumed: (step 3 at once) DiskLib_CombineEx on the combine
 *           thread--> combining
 *       2 --not resumed or the device's open failed--> 6 or end
 *       combining --SnapshotCombineDone (the combine thread, or a
 *           disk-library thread) posts SnapshotCombineEnded to the main
 *           loop, which joins the combine thread-->
 *           cancelled: 5; else Checkpoint_BeginSave--> 4
 *       4 --stopped: plan finished, another pass decided--> 1
 *       5 --interim deleted--> 6
 *       6 --slot 3 = 1881 (a failed resume: stop request)--> end
 *       end: completion(result), need-consolidate cleared on success,
 *           op freed, snapshot notification 5
 *
 *    The plain machine (the online setting false) keeps the machine
 *    stopped for one library consolidation and leaves slot 3 alone;
 *    SnapshotConsolidateOp.step, made by SnapshotConsolidateStopped:
 *
 *       Snapshot_BeginConsolidate --> 0 --Checkpoint_BeginSave--> 1
 *       1 --stopped: Snapshot_Consolidate, Checkpoint_Finish--> 2
 *       1 --not stopped: result 13--> end
 *       2 --resumed, or not (a stop request, result 13)--> end
 *
 *    Threads: everything above runs on the main thread but the combine,
 *    which runs on a thread of its own (SnapshotConsolidateOp.combine),
 *    so that the machine goes on answering its VMDB clients and running
 *    its poll loop while the links are combined. The disk library calls
 *    the combine's progress and completion on the thread that completes
 *    the combine's I/O: with its built-in I/O managers that is the
 *    combine thread, which queued it; another manager may use its own
 *    threads. Either way the completion only stores the result and
 *    signals a post armed before the combine started (once), the
 *    progress stores the percent, signals a progress post (one
 *    outstanding at a time) and answers the main thread's last "go on"
 *    (all atomics), so no checkpoint, VMDB or poll-loop call runs inside
 *    the combine, and the caller's progress function, run on the main
 *    loop, stops the combine at its next report by answering false. The
 *    cancel flag is an atomic; a cancel waits for the combine thread to
 *    end, so that the take or power request that cancelled finds the
 *    links at rest. The device's combine record is set and cleared on
 *    the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/monitor/monitor.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmSnapshot/vmSnapshotInt.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

enum { DISKLIB_CANCELLED_CODE = VMSNAP_DISKLIB_CANCELLED, SNAPSHOT_BUSY_TOLERATED = 6 };
enum : uint32_t { RATE_WORD_START = 2147483647u };
/* The flags of a chain opened for its combine (lock, buffered) and of the pass measurement. */
enum : uint32_t { COMBINE_OPEN_FLAGS = 0x18, MEASURE_OPEN_FLAGS = 0x10 };

/* The disk layer's entries (VmSnapshot_SetDiskOps). */
VmSnapshotDiskOps diskOps{};

void
SetCombinePlan(DiskDevice *device, SnapshotConsolidatePlan *plan)
{
   if (diskOps.setCombinePlan != nullptr) {
      diskOps.setCombinePlan(device, plan);
   }
}

struct SnapshotConsolidateOp {
   int32_t step;
   SnapshotError result;
   SnapshotConsolidateDoneFn done;
   void *doneData;
   SnapshotProgressFunc progress;
   void *progressData;
   SnapshotConsolidatePlan *plan;   /* NULL between steps */
   DiskDevice *device;              /* the device of a plan in use; NULL otherwise */
   uint32_t interimUid;
   int32_t passes;
   uint32_t rateWord;
   bool anotherPass;
   int32_t target;
   DiskLibHandle *handle;           /* the chain this op opened for its combine */
   int32_t plannedCount;
   int32_t combinesStarted;
   std::atomic<bool> cancelRequested{false};
   uint32_t id;

   /* The running combine and what its disk-library threads hand over. */
   DiskChain *combineChain;         /* set while a combine runs (main thread) */
   SnapshotMainPost *donePost;
   SnapshotMainPost *progressPost;
   std::atomic<DiskLibError> combineResult{DISKLIBERR_SUCCESS};
   std::atomic<int> percent{0};
   std::atomic<bool> goOn{true};
   std::atomic<bool> progressPosted{false};
   std::atomic<bool> progressClosed{false};
   std::atomic<int> progressCallers{0};
   std::atomic<bool> doneSignalled{false};
   std::thread combine;             /* the running combine; joined on the main thread */
};

SnapshotConsolidateOp *consolidateInProgress;
uint32_t lastOpId;
std::atomic<SnapshotCombineHook> combineHook{nullptr};

void SnapshotConsolidateStep(void *data, int status);

char *
ConfigPath(void)
{
   return Config_GetFileNameCopy();
}

/* A post's data: the op's id, and for the progress also the number of its combine. */
void *
PostData(const SnapshotConsolidateOp *op)
{
   return (void *)(uintptr_t)((uint64_t)op->id << 32 | (uint32_t)op->combinesStarted);
}

SnapshotConsolidateOp *
OpOfId(uintptr_t data)
{
   SnapshotConsolidateOp *op = consolidateInProgress;
   return op != nullptr && op->id == (uint32_t)((uint64_t)data >> 32) ? op : nullptr;
}

void
FreePlan(SnapshotConsolidateOp *op)
{
   if (op->device != nullptr) {
      SetCombinePlan(op->device, nullptr);
      op->device = nullptr;
   }
   Snapshot_OnlineConsolidateFree(op->plan);
   op->plan = nullptr;
}

/* The end path of the online machine. */
void
SnapshotConsolidateEnd(SnapshotConsolidateOp *op)
{
   op->done(op->doneData, op->result);
   if (op->result == 0) {
      char *cfg = ConfigPath();
      SnapshotError err = Snapshot_ClearNeedConsolidate(cfg, nullptr, nullptr);
      free(cfg);
      if (err != 0) {
         Log_Warning("SNAPSHOT: the consolidation could not be marked done: %s\n",
                     Snapshot_ErrorText(err));
      }
   }
   FreePlan(op);
   if (consolidateInProgress == op) {
      consolidateInProgress = nullptr;
   }
   delete op;
   Log_Message("SNAPSHOT: the online consolidation ended.\n");
   RuxServer_NotifySnapshot(5);
}

/* The settle path: slot 3 to 1881, a stop request after a failed resume, the end. */
void
SnapshotConsolidateSettle(SnapshotConsolidateOp *op, int status)
{
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATED);
   if (status != CHECKPOINT_DONE) {
      Main_RequestStop();
   }
   SnapshotConsolidateEnd(op);
}

/* The resume path: the machine runs again, then the settle path (step 6). */
void
SnapshotConsolidateResume(SnapshotConsolidateOp *op)
{
   op->step = 6;
   Checkpoint_Finish(SnapshotConsolidateStep, op);
}

void
PublishRecordingChange(bool withEvent)
{
   if (Main_CoreValueTest() && Monitor_IsRecording()) {
      Log_Message("SNAPSHOT: the recording's snapshot list is refreshed.\n");
      if (withEvent) {
         Monitor_PostRecorderEvent(6);
      }
   }
}

bool
SnapshotTakeInterim(SnapshotConsolidateOp *op)
{
   char name[128];
   snprintf(name, sizeof name, VMSNAP_INTERIM_NAME_FORMAT, VMSNAP_INTERIM_WORD, op->passes);
   char *cfg = ConfigPath();
   SnapshotError err = Snapshot_Create(cfg, nullptr, nullptr, name, VMSNAP_INTERIM_DESCRIPTION,
                                       VMSNAP_INTERIM_CLIENT_FLAGS, false, &op->interimUid);
   free(cfg);
   if (err != 0) {
      Log_Warning("SNAPSHOT: the interim snapshot \"%s\" could not be taken: %s\n", name,
                  Snapshot_ErrorText(err));
      op->result = err;
      op->interimUid = 0;
      return false;
   }
   Log_Message("SNAPSHOT: interim snapshot %u \"%s\" taken.\n", op->interimUid, name);
   RuxServer_NotifySnapshot(5);
   VmVmdb_PublishConfig();
   PublishRecordingChange(true);
   return true;
}

/* True unless the machine was run again from here (a further pass began). */
bool
SnapshotDeleteInterim(SnapshotConsolidateOp *op, bool goOn)
{
   uint32_t uid = op->interimUid;
   char *cfg = ConfigPath();
   SnapshotError err = Snapshot_Delete(cfg, nullptr, nullptr, &uid, 1, false, false);
   free(cfg);
   op->interimUid = 0;
   if (err != 0) {
      Log_Warning("SNAPSHOT: the interim snapshot %u could not be deleted: %s\n", uid,
                  Snapshot_ErrorText(err));
      return true;
   }
   if (!goOn) {
      RuxServer_NotifySnapshot(5);
      SnapshotPublishChange(true);
      return true;
   }
   if (op->anotherPass) {
      op->passes++;
      op->rateWord = RATE_WORD_START;
      op->anotherPass = false;
      if (!SnapshotTakeInterim(op)) {
         return true;
      }
      op->step = 1;
      SnapshotConsolidateStep(op, CHECKPOINT_DONE);
      return false;
   }
   char *path = ConfigPath();
   op->result = Snapshot_Consolidate(path, nullptr, nullptr, op->progress, op->progressData);
   free(path);
   RuxServer_NotifySnapshot(5);
   SnapshotPublishChange(true);
   return true;
}

/* Whether the disk the machine writes grew enough since the pass began for one more. */
bool
SnapshotNeedsAnotherPass(SnapshotConsolidateOp *op)
{
   if (op->plan == nullptr || op->plan->numLinks == 0) {
      return false;   /* no disk to measure */
   }
   DiskLibHandle *h = nullptr;
   DiskLibError err = DiskLib_Open(op->plan->links[0], MEASURE_OPEN_FLAGS, nullptr, &h);
   if (!DiskLib_IsSuccess(err)) {
      op->result = SnapshotMakeError(SNAPSHOT_DISKLIB, (uint32_t)err);
      return false;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_GetInfo(h, &info);
   if (!DiskLib_IsSuccess(err)) {
      op->result = SnapshotMakeError(SNAPSHOT_DISKLIB, (uint32_t)err);
      DiskLib_Close(h);
      return false;
   }
   uint64_t size = info->allocatedBytes;
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   if (op->anotherPass) {
      return true;
   }
   int32_t maxPasses = Config_GetLong(VMSNAP_CONSOLIDATE_MAX_PASSES, "%s",
                                      VMSNAP_SETTING_CONSOLIDATE_MAX_PASSES);
   if (op->target == (int32_t)RATE_WORD_START || op->passes >= maxPasses) {
      return false;
   }
   uint32_t divisor = (uint32_t)(op->rateWord << 20);
   return divisor != 0 && size / divisor > 2 * (uint64_t)(uint32_t)op->target;
}

/* ---- the combine on the disk library's threads ---- */

/* The main thread's side of the progress: the caller's function asked, its answer kept. */
void
SnapshotCombineProgressMain(void *data)
{
   SnapshotConsolidateOp *op = OpOfId((uintptr_t)data);
   if (op == nullptr || op->progressClosed.load() ||
       (uint32_t)(uintptr_t)data != (uint32_t)op->combinesStarted) {
      return;   /* a post of a combine that has ended */
   }
   op->progressPost = SnapshotPostArm(SnapshotCombineProgressMain, PostData(op));
   op->progressPosted.store(false, std::memory_order_release);
   if (op->progress != nullptr) {
      op->goOn.store(op->progress(op->progressData, op->percent.load()));
   }
}

bool
SnapshotCombineProgress(void *data, uint64_t done, uint64_t total)
{
   auto *op = static_cast<SnapshotConsolidateOp *>(data);
   op->progressCallers.fetch_add(1);
   if (!op->progressClosed.load()) {
      int64_t current = total == 0 ? 100 : (int64_t)(done * 100 / total);
      int64_t percent = op->plannedCount > 0
                           ? ((int64_t)op->combinesStarted * 100 - 100 + current) /
                                op->plannedCount
                           : current;
      op->percent.store((int)percent);
      if (!op->progressPosted.exchange(true, std::memory_order_acq_rel) &&
          op->progressPost != nullptr) {
         SnapshotPostSignal(op->progressPost);
      }
   }
   if (SnapshotCombineHook hook = combineHook.load()) {
      hook();
   }
   bool answer = op->goOn.load() && !op->cancelRequested.load();
   op->progressCallers.fetch_sub(1);
   return answer;
}

/* The combine's completion (a disk-library thread, or this one): handed to the main loop. */
void
SnapshotCombineDone(void *data, DiskLibError err)
{
   auto *op = static_cast<SnapshotConsolidateOp *>(data);
   if (op->doneSignalled.exchange(true)) {
      return;   /* a combine that failed to start and reported it twice */
   }
   op->combineResult.store(err);
   SnapshotPostSignal(op->donePost);
}

/* Main thread: the combine thread has ended (at once when none runs). */
void
JoinCombine(SnapshotConsolidateOp *op)
{
   if (op->combine.joinable()) {
      op->combine.join();
   }
}

/* The chain's step continuation: the next run of the combine. */
void
SnapshotCombineNextRun(void *data, DiskLibError)
{
   (void)DiskChain_CombineStep(static_cast<DiskChain *>(data));
}

/* The progress hand-over closed: no disk-library thread is inside it afterwards. */
void
CloseProgress(SnapshotConsolidateOp *op)
{
   op->progressClosed.store(true);
   while (op->progressCallers.load() != 0) {
      std::this_thread::yield();
   }
   if (!op->progressPosted.load()) {
      SnapshotPostDisarm(op->progressPost);
   }
   op->progressPost = nullptr;
   op->progressPosted.store(false);
}

/* The combine's completion on the main loop. */
void
SnapshotCombineEnded(void *data)
{
   SnapshotConsolidateOp *op = OpOfId((uintptr_t)data);
   if (op == nullptr) {
      return;
   }
   JoinCombine(op);
   op->donePost = nullptr;
   op->combineChain = nullptr;
   CloseProgress(op);
   DiskLibError err = op->combineResult.load();
   Log_Message("SNAPSHOT: the combine of links %d..%d ended: %s\n", op->plan->first,
               op->plan->first + op->plan->combineCount - 1, DiskLib_ErrorText(err));
   if (op->device != nullptr) {
      SetCombinePlan(op->device, nullptr);
   }
   if (op->handle != nullptr) {
      DiskLib_Close(op->handle);
      op->handle = nullptr;
   }
   op->result = DiskLib_IsSuccess(err) ? 0 : SnapshotMakeError(SNAPSHOT_DISKLIB, (uint32_t)err);
   if ((err & 0xFF) == DISKLIB_CANCELLED_CODE || op->cancelRequested.load()) {
      op->result = SnapshotMakeError(SNAPSHOT_DISKLIB, DISKLIB_CANCELLED_CODE);
      /*
       * Cancelled (a combine the library had already finished as well:
       * its links still hold their data, and a take or power request now
       * owns the next checkpoint).
       */
      Log_Message("SNAPSHOT: the combine was cancelled.\n");
      op->step = 5;
      SnapshotConsolidateStep(op, CHECKPOINT_DONE);
      return;
   }
   Checkpoint_BeginSave(false, SnapshotConsolidateStep, op);
}

/* Step 3: the combine started on the chain of the plan. */
void
SnapshotStartCombine(SnapshotConsolidateOp *op)
{
   SnapshotConsolidatePlan *plan = op->plan;
   DiskLibHandle *h = nullptr;
   op->combinesStarted++;
   op->donePost = SnapshotPostArm(SnapshotCombineEnded, PostData(op));
   if (op->donePost == nullptr) {
      Panic("SNAPSHOT: the combine's completion cannot reach the main loop.\n");
   }
   op->progressClosed.store(false);
   op->progressPosted.store(false);
   op->doneSignalled.store(false);
   op->progressPost = SnapshotPostArm(SnapshotCombineProgressMain, PostData(op));
   if (op->device == nullptr) {
      DiskLibError err = Snapshot_OnlineConsolidateOpenChain(plan, COMBINE_OPEN_FLAGS, &h);
      if (!DiskLib_IsSuccess(err)) {
         Main_SetGlobalLock(true);
         SnapshotCombineDone(op, err);
         Main_SetGlobalLock(false);
         return;
      }
      op->handle = h;
   }
   const char *openedFile = VMSNAP_CHAIN_NOT_IN_USE;
   const char *deviceName = "";
   if (op->device != nullptr) {
      diskOps.describe(op->device, &h, &openedFile, &deviceName);
   }
   Log_Message("SNAPSHOT: combining links %d..%d of \"%s\" (device \"%s\").\n", plan->first,
               plan->first + plan->combineCount - 1, openedFile, deviceName);
   op->combineChain = DiskLib_ChainOf(h);
   uint32_t first = (uint32_t)plan->first;
   uint32_t count = (uint32_t)plan->combineCount;
   DiskChain *chain = op->combineChain;
   op->combine = std::thread([op, h, first, count, chain] {
      DiskLibError err = DiskLib_CombineEx(h, first, count, SnapshotCombineProgress, op,
                                           SnapshotCombineDone, op, SnapshotCombineNextRun,
                                           chain);
      if (!DiskLib_IsSuccess(err) && DiskLib_ErrorKind(err) != DISKLIBERR_PENDING) {
         SnapshotCombineDone(op, err);   /* it did not start: no completion comes */
      }
   });
}

/* ---- the online machine ---- */

void
SnapshotConsolidateStep0(SnapshotConsolidateOp *op)
{
   op->anotherPass = false;
   op->rateWord = RATE_WORD_START;
   op->target = Config_GetLong(VMSNAP_CONSOLIDATE_TARGET, "%s", VMSNAP_SETTING_CONSOLIDATE_TARGET);
   VMMain *vm = Main_GetVMMain();
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   bool running = vm == nullptr || vm->runState == MAIN_RUN_RUNNING;
   bool idle = ctx == nullptr || ctx->phase == CHECKPOINT_PHASE_IDLE;
   if (!running || !idle) {
      op->result = SnapshotMakeError(SNAPSHOT_INVAL);
      SnapshotConsolidateEnd(op);
      return;
   }
   if (Main_IsConsolidating()) {
      Msg_PostFmt(MSG_ERROR, VMSNAP_MSG_CONSOLIDATE_RUNNING);
      op->result = SnapshotMakeError(SNAPSHOT_DISKLIB, DISKLIB_CANCELLED_CODE);
      SnapshotConsolidateEnd(op);
      return;
   }
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATING);
   Checkpoint_BeginSave(false, SnapshotConsolidateStep, op);
}

/* Step 1, the machine stopped: the next plan. */
void
SnapshotConsolidateStep1(SnapshotConsolidateOp *op, int status)
{
   if (status != CHECKPOINT_DONE) {
      op->result = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      SnapshotConsolidateResume(op);
      return;
   }
   if (op->cancelRequested.load()) {
      SnapshotConsolidateResume(op);
      return;
   }
   char *cfg = ConfigPath();
   SnapshotError err = Snapshot_OnlineConsolidatePrepare(cfg, nullptr, nullptr, &op->plan);
   free(cfg);
   if (err != 0) {
      op->result = err;
      SnapshotConsolidateResume(op);
      return;
   }
   SnapshotConsolidatePlan *plan = op->plan;
   if (plan->numLinks == 0) {
      FreePlan(op);
      if (op->interimUid != 0 && !SnapshotDeleteInterim(op, true)) {
         return;
      }
      SnapshotConsolidateResume(op);
      return;
   }
   if (plan->found && plan->first == 0) {
      FreePlan(op);
      Log_Message("SNAPSHOT: the chain ends in the running disk: an interim snapshot first.\n");
      if (SnapshotTakeInterim(op)) {
         op->step = 1;
         SnapshotConsolidateStep(op, CHECKPOINT_DONE);
      } else {
         SnapshotConsolidateResume(op);
      }
      return;
   }
   if (plan->found) {
      DiskDevice *device =
         diskOps.findDevice != nullptr ? diskOps.findDevice(plan->deviceName) : nullptr;
      if (device != nullptr) {
         /* The device opens its disk through the plan while the machine resumes. */
         op->device = device;
         SetCombinePlan(device, plan);
      } else {
         Log_Message("SNAPSHOT: no device \"%s\" holds the chain open: it is opened here.\n",
                     plan->deviceName);
      }
   }
   Checkpoint_Finish(SnapshotConsolidateStep, op);
}

/* Step 2, the machine resumed. */
void
SnapshotConsolidateStep2(SnapshotConsolidateOp *op, int status)
{
   if (status != CHECKPOINT_DONE) {
      op->result = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      if (!op->cancelRequested.load()) {
         SnapshotConsolidateSettle(op, status);
         return;
      }
      if (op->interimUid != 0 && !SnapshotDeleteInterim(op, false)) {
         Panic("SNAPSHOT: the consolidation restarted while it ended.\n");
      }
      SnapshotConsolidateEnd(op);
      return;
   }
   if (op->device != nullptr && !DiskLib_IsSuccess(op->plan->lastOpen)) {
      op->result = SnapshotMakeError(SNAPSHOT_DISKLIB, (uint32_t)op->plan->lastOpen);
      SetCombinePlan(op->device, nullptr);
      op->device = nullptr;
      SnapshotConsolidateSettle(op, status);
      return;
   }
   SnapshotConsolidateStep(op, CHECKPOINT_DONE);
}

/* Step 4, the machine stopped again after the combine. */
void
SnapshotConsolidateStep4(SnapshotConsolidateOp *op, int status)
{
   if (status != CHECKPOINT_DONE) {
      /*
       * The machine could not be stopped to finish the step: the links
       * hold their data as before, so the consolidation ends here.
       */
      op->result = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      FreePlan(op);
      SnapshotConsolidateSettle(op, CHECKPOINT_DONE);
      return;
   }
   if (op->result == 0) {
      op->result = Snapshot_OnlineConsolidateFinish(op->plan);
   }
   if (op->interimUid == 0) {
      op->anotherPass = false;
   } else {
      op->anotherPass = SnapshotNeedsAnotherPass(op);
      Log_Message("SNAPSHOT: %s pass after pass %d.\n",
                  op->anotherPass ? "another" : "no further", op->passes);
   }
   SnapshotPublishChange(false);
   FreePlan(op);
   if (op->result != 0) {
      SnapshotConsolidateResume(op);
      return;
   }
   op->step = 1;
   SnapshotConsolidateStep(op, CHECKPOINT_DONE);
}

/* Step 5, after a cancelled combine (the machine runs). */
void
SnapshotConsolidateStep5(SnapshotConsolidateOp *op, int status)
{
   if (op->interimUid != 0 && !SnapshotDeleteInterim(op, false)) {
      Panic("SNAPSHOT: the consolidation restarted while it was cancelled.\n");
   }
   VmVmdb_PublishConfig();
   PublishRecordingChange(false);
   FreePlan(op);
   SnapshotConsolidateSettle(op, status);
}

void
SnapshotConsolidateStep(void *data, int status)
{
   auto *op = static_cast<SnapshotConsolidateOp *>(data);
   int step = op->step++;
   Log_Message("SNAPSHOT: online consolidation step %d (%d), interim snapshot %u.\n", step,
               status, op->interimUid);
   switch (step) {
   case 0:
      SnapshotConsolidateStep0(op);
      return;
   case 1:
      SnapshotConsolidateStep1(op, status);
      return;
   case 2:
      SnapshotConsolidateStep2(op, status);
      return;
   case 3:
      SnapshotStartCombine(op);
      return;
   case 4:
      SnapshotConsolidateStep4(op, status);
      return;
   case 5:
      SnapshotConsolidateStep5(op, status);
      return;
   case 6:
      SnapshotConsolidateSettle(op, status);
      return;
   default:
      Panic("SNAPSHOT: online consolidation step %d is not implemented.\n", step);
   }
}

/* ---- the plain machine ---- */

void
SnapshotConsolidateStoppedEnd(SnapshotConsolidateOp *op)
{
   if (SnapshotErrorKind(op->result) == SNAPSHOT_CHECKPOINT) {
      Msg_Append(VMSNAP_MSG_CONSOLIDATE_FAILED, Snapshot_ErrorText(op->result));
   }
   op->done(op->doneData, op->result);
   if (consolidateInProgress == op) {
      consolidateInProgress = nullptr;
   }
   delete op;
   RuxServer_NotifySnapshot(5);
}

void
SnapshotConsolidateStopped(void *data, int status)
{
   auto *op = static_cast<SnapshotConsolidateOp *>(data);
   int step = op->step++;
   Log_Message("SNAPSHOT: consolidation step %d (%d).\n", step, status);
   switch (step) {
   case 0:
      Checkpoint_BeginSave(false, SnapshotConsolidateStopped, op);
      return;
   case 1:
      if (status != CHECKPOINT_DONE) {
         op->result = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
         SnapshotConsolidateStoppedEnd(op);
         return;
      }
      {
         char *cfg = ConfigPath();
         op->result = Snapshot_Consolidate(cfg, nullptr, nullptr, op->progress, op->progressData);
         free(cfg);
      }
      VmVmdb_PublishConfig();
      Checkpoint_Finish(SnapshotConsolidateStopped, op);
      return;
   case 2:
      if (status != CHECKPOINT_DONE) {
         Main_RequestStop();
         op->result = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
      }
      SnapshotConsolidateStoppedEnd(op);
      return;
   default:
      Panic("SNAPSHOT: consolidation step %d is not implemented.\n", step);
   }
}

}  // namespace

void
VmSnapshot_SetDiskOps(const VmSnapshotDiskOps *ops)
{
   diskOps = ops != nullptr ? *ops : VmSnapshotDiskOps{};
}

void
Snapshot_BeginConsolidate(SnapshotProgressFunc progress, void *progressData,
                          SnapshotConsolidateDoneFn done, void *data)
{
   int busy = Suspend_GetSnapshotState();
   if (Main_IsConsolidating() || consolidateInProgress != nullptr ||
       (busy != 0 && busy != SNAPSHOT_BUSY_TOLERATED)) {
      done(data, SnapshotMakeError(SNAPSHOT_DISKLIB, DISKLIB_CANCELLED_CODE));
      return;
   }
   auto *op = new SnapshotConsolidateOp{};
   op->done = done;
   op->doneData = data;
   op->progress = progress;
   op->progressData = progressData;
   op->id = ++lastOpId;
   char *cfg = ConfigPath();
   op->plannedCount = Snapshot_CountConsolidatePairs(cfg, nullptr, nullptr);
   free(cfg);
   consolidateInProgress = op;
   if (!Config_GetBool(true, "%s", VMSNAP_SETTING_ONLINE_CONSOLIDATE)) {
      Log_Message("SNAPSHOT: the consolidation runs with the machine stopped.\n");
      SnapshotConsolidateStopped(op, CHECKPOINT_DONE);
      return;
   }
   SnapshotConsolidateStep(op, CHECKPOINT_DONE);
}

bool
Snapshot_CancelConsolidate(void)
{
   if (!Main_IsConsolidating()) {
      return false;
   }
   SnapshotConsolidateOp *op = consolidateInProgress;
   Log_Message("SNAPSHOT: cancelling the consolidation (step %d).\n",
               op != nullptr ? op->step : -1);
   if (op != nullptr && op->combineChain != nullptr) {
      op->cancelRequested.store(true);
      DiskLibError err = DiskChain_Ops.CancelCombine(op->combineChain);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("SNAPSHOT: the disk library did not cancel the combine: %s\n",
                     DiskLib_ErrorText(err));
      }
      /* The combine stops at its next report; its end is posted to the main loop. */
      JoinCombine(op);
      return true;
   }
   if (op != nullptr) {
      op->cancelRequested.store(true);
   }
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATED);
   return true;
}

SnapshotCombineHook
SnapshotConsolidate_SetCombineHook(SnapshotCombineHook hook)
{
   return combineHook.exchange(hook);
}

bool
Snapshot_CancelConsolidateIfRunning(void)
{
   if (Main_IsConsolidating()) {
      (void)Snapshot_CancelConsolidate();
   }
   return true;
}

bool
Snapshot_IsConsolidateRunning(void)
{
   return consolidateInProgress != nullptr;
}

bool
Snapshot_CancelRunningCombine(void)
{
   SnapshotConsolidateOp *op = consolidateInProgress;
   if (op == nullptr || op->combineChain == nullptr) {
      return false;
   }
   return Snapshot_CancelConsolidate();
}
