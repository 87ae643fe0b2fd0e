/*
 * suspend.h --
 *
 *    Suspending the running machine into its state file, the in-process
 *    suspend-and-resume cycle (a test setting or one hot-plug request),
 *    the repeated prepare-and-finish test of the checkpoint machinery, and
 *    the machine's checkpoint-running flag in VMDB.
 *
 *    A suspend request:
 *
 *       Suspend_Begin --checks pass, Checkpoint_TryBeginSave--> preparing
 *       preparing --completion(1)--> writing (Checkpoint_BeginSaveToFile)
 *       writing --completion(1), state recorded--> stopped (slot 1 = 1875)
 *                                                  or reset (a cycle)
 *       any refusal or other result --> the machine runs on; state 1874
 *           reported with the code (0, 1 short, 2 no directory or no
 *           configuration record, 3 too large)
 *
 *    A failure removes only files this request wrote: those at its own
 *    path, and only once its save-to-file step has run.
 */
#pragma once

#include "checkpointdumper/dumper.h"

#include <cstdint>

struct VMMain;

enum { SUSPEND_CYCLE_LIMIT_DEFAULT = 1000000, SUSPEND_REPEAT_INTERVAL_DEFAULT = 2 };

/* Settings. */
#define SUSPEND_SETTING_CYCLE_TEST "suspend.cycleTest"
#define SUSPEND_SETTING_CYCLE_LIMIT "suspend.cycleLimit"
#define SUSPEND_SETTING_REPEAT_INTERVAL "checkpoint.repeatInterval"
#define SUSPEND_SETTING_REPEAT_LIMIT "checkpoint.repeatLimit"
#define SUSPEND_VMDB_BUSY "qor/runtimeState/checkpointRunning"
#define SUSPEND_VMDB_RESTORE "qor/runtimeState/restoreFrom"

/* Messages. */
#define SUSPEND_MSG_NO_CONFIG \
   "@&!*@*@(suspend.noConfig)%s cannot suspend the virtual machine: its configuration file " \
   "is missing."
#define SUSPEND_MSG_SNAPSHOT_BUSY \
   "@&!*@*@(suspend.snapshotBusy)The virtual machine cannot be suspended while a snapshot " \
   "operation runs."
#define SUSPEND_MSG_MIGRATING \
   "@&!*@*@(suspend.migrating)The virtual machine cannot be suspended while it migrates."
#define SUSPEND_MSG_BUSY \
   "@&!*@*@(suspend.busy)The virtual machine cannot be suspended while a checkpoint runs."
#define SUSPEND_MSG_CONSOLIDATING \
   "@&!*@*@(suspend.consolidating)The virtual machine cannot be suspended while its disks " \
   "are consolidated."
#define SUSPEND_MSG_CYCLE_QUESTION \
   "@&!*@*@(suspend.cycleQuestion)Suspend and resume this virtual machine repeatedly?"
#define SUSPEND_MSG_FAILED \
   "@&!*@*@(suspend.failed)The virtual machine could not be suspended to \"%s\"."
#define SUSPEND_MSG_CONFIG_RECORD \
   "@&!*@*@(suspend.configRecord)The suspended state could not be recorded in \"%s\"."

/* The snapshot code's busy state (0 idle): a suspend is refused while it is set. */
void Suspend_SetSnapshotState(int state);
int Suspend_GetSnapshotState(void);
/*
 * The state value with which the snapshot code leaves a state of its own
 * for the next power-on to restore (restore kind 12), and where that state
 * is read from: the path and the dumper's open function (NULL: the
 * default) with its data. The path is copied; the source stays until it
 * is set again.
 */
enum { SUSPEND_SNAPSHOT_STATE_RESTORE = 5 };
void Suspend_SetSnapshotStateSource(const char *path, DumperOpenFunc open, void *data);
/* The source set last: the path (NULL when none) and the open function with its data. */
const char *Suspend_GetSnapshotStateSource(DumperOpenFunc *open, void **data);

bool Suspend_Begin(bool quiet, VMMain *vm, bool keepCompanion);
/*
 * A suspend (checkpoint, then stop); with hardFallback and a machine that
 * must stop at once, a plain stop (true). False when a step is pending, the
 * machine is off or still powering on.
 */
bool Main_RequestSuspend(bool variant, bool quiet, bool hardFallback);
bool Suspend_Request(VMMain *vm, bool quiet);
bool Suspend_RequestForCompanion(VMMain *vm, bool quiet);
bool Suspend_HasState(void);
bool Suspend_IsCycleTest(void);
bool Suspend_IsCycling(void);
void Suspend_RequestCycle(void);
/* At the restore decision of a power-on in the same process. */
void Suspend_OnPowerOnRestore(void);
void Suspend_CycleTick(void *data);
int32_t Suspend_GetCycleCount(void);

void Checkpoint_RepeatTest(void);
void Checkpoint_RepeatTick(void *data);
int32_t Checkpoint_GetRepeatCount(void);

void Checkpoint_SetVmdbBusy(bool busy);
void Checkpoint_ClearVmdbRestore(void);
