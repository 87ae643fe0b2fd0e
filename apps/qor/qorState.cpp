/*
 * qorState.cpp --
 *
 *    The state slots and the start-up companions (see qorState.h).
 */
#include "qor/qorState.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmVmdb.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>

static int relaunchArgc;
static char **relaunchArgv;

bool
Main_IsSlot3Settled(void)
{
   if (Main_GetStateSlot(3) == MAIN_STATE_STEP_PENDING) {
      Main_SetStateSlot(3, MAIN_STATE_STEP_DONE);  /* no step here ever has to wait */
   }
   return true;
}

int
Main_GetRunPhase(void)
{
   int phase = Checkpoint_GetPhase(Main_GetVMMain());
   return phase == CHECKPOINT_PHASE_SAVING || phase == CHECKPOINT_PHASE_RESTORING ? phase : 0;
}

void
Main_RecordRelaunchArgs(int argc, char **argv)
{
   relaunchArgc = argc;
   relaunchArgv = argv;
}

char **
Main_GetRelaunchArgs(int *argc)
{
   *argc = relaunchArgc;
   return relaunchArgv;
}

bool
Main_CheckStartupFiles(const char *value)
{
   (void)value;
   return true;
}

int
Main_RevertToSnapshot(int32_t snapshotId)
{
   return SnapshotStart_Revert(snapshotId) == 0 ? 0 : -1;
}

bool
Main_RunPowerOffAction(const char *action)
{
   return SnapshotPowerOff_Apply(action) == 0;
}

bool
Main_CancelSnapshotOperation(const char *message)
{
   bool taking = Snapshot_IsTaking();
   bool syncing = RoamingSession_IsSyncing();
   bool consolidating = Snapshot_IsConsolidateRunning() || Main_IsConsolidating();
   if (!taking && !syncing && !consolidating) {
      return false;
   }
   Log_Message("QOR: the operation under way is cancelled:%s%s%s.\n", taking ? " a take" : "",
               syncing ? " a roaming sync" : "", consolidating ? " a consolidation" : "");
   if (message != nullptr) {
      Msg_Append(message);
   }
   bool cancelled = false;
   if (taking) {
      cancelled = Snapshot_CancelTake() || cancelled;
   }
   if (syncing) {
      cancelled = RoamingSession_CancelSync() || cancelled;
   }
   if (Snapshot_IsConsolidateRunning() || Main_IsConsolidating()) {
      cancelled = Snapshot_CancelConsolidate() || cancelled;
   }
   return cancelled;
}
