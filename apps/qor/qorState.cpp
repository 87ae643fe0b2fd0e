/*
 * qorState.cpp --
 *
 *    The state slots and the start-up companions (see qorState.h).
 */
#include "qor/qorState.h"

#include "log/log.h"
#include "misc/panic.h"
#include "qor/disk/diskUpgrade.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateFile.h"
#include "qor/state/stateSlots.h"
#include "qor/state/suspend.h"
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
Main_RenameLegacyFiles(const char *configPath, bool ask)
{
   return Disk_RenameConfigFile(configPath, !ask);
}

bool
Main_CheckStartupFiles(const char *value)
{
   (void)value;
   return true;
}

bool
Main_ProbeSuspendedState(bool *flagged)
{
   char *path = nullptr;
   bool suspend = false, snapshot = false;
   bool found = StateFile_Find(&path, &suspend, &snapshot);
   free(path);
   *flagged = suspend;
   return found;
}

char *
Main_RenameRedoLogs(const char *configPath)
{
   return configPath != nullptr ? strdup(configPath) : nullptr;
}

bool
Main_Suspend(bool quiet, bool variant)
{
   return variant ? Suspend_RequestForCompanion(Main_GetVMMain(), quiet)
                  : Suspend_Request(Main_GetVMMain(), quiet);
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
   if (!Snapshot_IsConsolidateRunning() && !Main_IsConsolidating()) {
      return false;
   }
   Log_Message("QOR: the consolidation under way is cancelled.\n");
   if (message != nullptr) {
      Msg_Append(message);
   }
   return Snapshot_CancelConsolidate();
}
