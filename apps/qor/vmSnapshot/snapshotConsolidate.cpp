/*
 * snapshotConsolidate.cpp --
 *
 *    Consolidation of the running machine's disks after snapshots were
 *    deleted: the plain machine, which keeps the machine stopped for one
 *    library consolidation, and the cancel requests that the take and the
 *    power requests make first. The combine beside the running machine
 *    (state slot 3 at 1880 while it holds it) is not built here: every
 *    consolidation is a plain one.
 *
 *    SnapshotConsolidateOp.step of the plain machine, each transition made
 *    by SnapshotConsolidateStopped (the checkpoint layer's completion):
 *
 *       Snapshot_BeginConsolidate --> 0 --Checkpoint_BeginSave--> 1
 *       1 --stopped: Snapshot_Consolidate, Checkpoint_Finish--> 2
 *       1 --not stopped: result 13--> end
 *       2 --resumed, or not (a stop request, result 13)--> end
 *       end: completion(result), op freed, snapshot notification 5
 *
 *    All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/ruxServer.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateSlots.h"
#include "qor/state/suspend.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"
#include "qor/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "snapshot/snapshotVM.h"
#include "user/msg.h"

#include <cstdlib>

namespace {

enum { DISKLIB_CANCELLED_CODE = 33, SNAPSHOT_BUSY_TOLERATED = 6 };

struct SnapshotConsolidateOp {
   int32_t step;
   SnapshotError result;
   SnapshotConsolidateDoneFn done;
   void *doneData;
   SnapshotProgressFunc progress;
   void *progressData;
   int32_t plannedCount;
   bool cancelRequested;
};

SnapshotConsolidateOp *consolidateInProgress;

void
SnapshotConsolidateEnd(SnapshotConsolidateOp *op)
{
   if (SnapshotErrorKind(op->result) == SNAPSHOT_CHECKPOINT) {
      Msg_Append(VMSNAP_MSG_CONSOLIDATE_FAILED, Snapshot_ErrorText(op->result));
   }
   op->done(op->doneData, op->result);
   if (consolidateInProgress == op) {
      consolidateInProgress = nullptr;
   }
   free(op);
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
         SnapshotConsolidateEnd(op);
         return;
      }
      {
         char *cfg = Config_GetFileNameCopy();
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
      SnapshotConsolidateEnd(op);
      return;
   default:
      Panic("SNAPSHOT: consolidation step %d is not implemented.\n", step);
   }
}

}  // namespace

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
   auto *op = static_cast<SnapshotConsolidateOp *>(
      MEM_CALLOC_OR_DIE(1, sizeof(SnapshotConsolidateOp)));
   op->done = done;
   op->doneData = data;
   op->progress = progress;
   op->progressData = progressData;
   char *cfg = Config_GetFileNameCopy();
   op->plannedCount = Snapshot_CountConsolidatePairs(cfg, nullptr, nullptr);
   free(cfg);
   consolidateInProgress = op;
   if (Config_GetBool(true, "%s", VMSNAP_SETTING_ONLINE_CONSOLIDATE)) {
      Log_Message("SNAPSHOT: the consolidation runs with the machine stopped.\n");
   }
   SnapshotConsolidateStopped(op, CHECKPOINT_DONE);
}

bool
Snapshot_CancelConsolidate(void)
{
   if (!Main_IsConsolidating()) {
      return false;
   }
   Log_Message("SNAPSHOT: cancelling the consolidation.\n");
   if (consolidateInProgress != nullptr) {
      consolidateInProgress->cancelRequested = true;
   }
   Main_SetStateSlot(3, MAIN_STATE_CONSOLIDATED);
   return true;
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
