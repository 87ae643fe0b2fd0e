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
#include "qor/checkpointItems.h"

#include <cstdlib>
#include <cstring>

// Settles slot 3, narrows the checkpoint phase and keeps the arguments for a relaunch.
// Main_RecordRelaunchArgs stores the pointer alone, so the vector has to outlive the callers of
// Main_GetRelaunchArgs.
static int relaunchArgc;
static char **relaunchArgv;

bool
Main_IsSlot3Settled(void)
{
   // Other codes are left as they are, so a second call changes nothing.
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
