/*
 * checkpoint.h --
 *
 *    The VM process's checkpoint operations: the step machine that runs
 *    a checkpoint operation on the main loop, and the save and restore
 *    drivers that walk the participants through a file. The handle, its
 *    item calls and the table of participants are in qor/checkpointItems.h.
 *
 *    Phases of the handle (CheckpointPhase) and the calls that move them,
 *    all on the main thread; steps are requested with
 *    Main_RequestCheckpointStep and run by Checkpoint_Step from a
 *    main-loop callback (CheckpointStepFire):
 *
 *       Checkpoint_Init: CheckpointDecideRestore --> CHECKPOINT_PHASE_IDLE,
 *          or CHECKPOINT_PHASE_RESTORING (a suspend, snapshot, special or
 *          incoming state; CheckpointChooseSnapshotState)
 *       RESTORING --Checkpoint_PowerOnRestore (either way; a failure
 *          through Checkpoint_RestoreFailed)--> IDLE
 *       IDLE --Checkpoint_BeginRestore: Checkpoint_RestoreGroup or
 *          Checkpoint_RestoreAll, completion(result)--> RESTORING --> IDLE
 *       IDLE --Checkpoint_BeginSave / Checkpoint_TryBeginSave
 *          (CheckpointBegin)--> CHECKPOINT_PHASE_PREPARE, step 1 requested
 *       PREPARE --step 1 (CheckpointStepPrepare): every phase function 1-->
 *          CHECKPOINT_PHASE_PREPARED; step 2 then calls the completion with 1
 *       PREPARE --step 1: a phase function failed--> PREPARE, completion(failure)
 *       any --Checkpoint_BeginSaveToFile--> CHECKPOINT_PHASE_SAVING, step 3
 *          (Checkpoint_SaveAll, completion(result)) --> SAVING
 *       PREPARE, PREPARED, SAVING --Checkpoint_Finish: step 6
 *          (CheckpointStepFinish)--> CHECKPOINT_PHASE_FINISHING --> IDLE
 *       any --Checkpoint_Step(4)--> CHECKPOINT_PHASE_RESUMING (IDLE when a
 *          phase function failed); Checkpoint_Step(5) --> IDLE
 *       any --Checkpoint_DumpCpuAndMemory--> SAVING --> IDLE (in one call)
 *       any --CheckpointCoreRemove (teardown)--> IDLE, the handle freed
 *
 *    Nothing in the process requests steps 4 and 5; a caller of
 *    Checkpoint_BeginSaveToFile has begun the operation (PREPARE or
 *    PREPARED) first.
 *
 *    The handle is created at power-on (Checkpoint_Init) and hangs off
 *    the VM main record; it owns its paths, its description and its
 *    dumper. Nothing here is locked: the handle belongs to the main thread.
 */
#pragma once

#include "qor/checkpointItems.h"

#include "checkpointdumper/dumper.h"

#include <cstddef>
#include <cstdint>

struct VMMain;

/* ---- operations and steps ---- */

/* Starts a save (prepare step); a refusal calls completion(data, 0) at once. */
void Checkpoint_BeginSave(bool quiet, CheckpointCompletionFn completion, void *data);
/* The same; a refusal answers false and does not call the completion. */
bool Checkpoint_TryBeginSave(bool quiet, CheckpointCompletionFn completion, void *data);
/* Requests the save-to-file step of a prepared operation. */
void Checkpoint_BeginSaveToFile(const char *path, const char *description, DumperOpenFunc open,
                                uint8_t quiet, CheckpointCompletionFn completion, void *data);
/* Requests the finish step; outside phases 1-3 completion(data, 0) at once. */
void Checkpoint_Finish(CheckpointCompletionFn completion, void *data);
void Checkpoint_NotifyModules(void *unused, int code);
void Checkpoint_DeferredDone(void);
void Checkpoint_DeferredFailed(void);
/* The step handler (steps 1 to 6), on the main thread. */
void Checkpoint_Step(int step);
/* Runs every abort function (after a failed save or restore). */
void Checkpoint_AbortModules(CheckpointCtx *ctx);

/*
 * The core's step request: the step is delivered to Checkpoint_Step by a
 * one-shot main-class poll callback. Main_ClearCheckpointStep drops a
 * request not delivered yet.
 */
void Main_RequestCheckpointStep(int step);
void Main_ClearCheckpointStep(void);
int Main_GetPendingCheckpointStep(void);

/*
 * The guest's resume notice: sent when an operation finishes
 * ("checkpoint.sendGuestResume", TRUE) and after the power-on restore
 * ("checkpoint.sendGuestResumeAfterStateFile" or "...AfterSnapshot",
 * TRUE), with "checkpoint.guestResumeArg" (FALSE: 0, TRUE: 1) as its
 * argument. The guest tools service installs the sender when it starts
 * (Tools_Init, on the power-on table before the restore); none installed,
 * nothing is sent. Returns the one it replaced.
 */
typedef void (*CheckpointResumeNoticeFn)(int32_t argument);
CheckpointResumeNoticeFn Checkpoint_SetResumeNotice(CheckpointResumeNoticeFn fn);

/* The timing records. */
struct CheckpointTimer {
   const char *name;
   uint64_t start;
   uint64_t end;
   bool enabled;
};
void CheckpointTimer_Start(CheckpointTimer *timer);
void CheckpointTimer_Stop(CheckpointTimer *timer);
void CheckpointTimer_Report(CheckpointTimer *timer);

/* ---- drivers ---- */

/* Power-on set-up: empties the table, creates the handle and chooses the restore. */
bool Checkpoint_Init(void);
/* Runs the restore chosen by Checkpoint_Init. */
bool Checkpoint_PowerOnRestore(void);
/* 1, 0, -2 (the dumper failed between groups) or a participant's failure. */
int Checkpoint_SaveAll(CheckpointCtx *ctx, DumperOpenFunc open, bool quiet);
int Checkpoint_RestoreAll(CheckpointCtx *ctx);
int Checkpoint_RestoreGroup(CheckpointCtx *ctx, const char *name);
bool Checkpoint_RestoreCoreGroup(void);
bool Checkpoint_DumpCpuAndMemory(VMMain *vm);
int Checkpoint_SelectVersion(CheckpointCtx *ctx);
bool Checkpoint_CheckVersion(CheckpointCtx *ctx);
int Checkpoint_RestoreFailed(int result, CheckpointCtx *ctx);
void Checkpoint_RestoreSucceeded(CheckpointCtx *ctx);
void Checkpoint_ForgetState(void);

/*
 * Passes of every participant's checkpoint function through one group of
 * a checkpoint file, run at once (the memory checkpoint's state). The
 * group that holds the participants' items:
 */
#define CHECKPOINT_DEVICE_GROUP "Devices"
/* Opens the pass's checkpoint (Dumper_BeginSave done) and gives its dumper, or NULL. */
typedef DumperState *(*CheckpointOpenFn)(void *data);
typedef void (*CheckpointDoneFn)(bool success, void *data);
/*
 * A save pass of kind: open(data), every participant's items into the
 * device group, the save ended (the dumper freed), then done(success,
 * data). False (nothing called) while an operation runs.
 */
bool Checkpoint_BeginSaveInto(int kind, CheckpointOpenFn open, CheckpointDoneFn done, void *data);
/* A restore pass of kind from the device group of the checkpoint at path, read through dumper. */
bool Checkpoint_BeginRestoreFrom(int kind, DumperState *dumper, const char *path);

/* Flags of Checkpoint_BeginRestore. */
enum { CHECKPOINT_RESTORE_FROM_STATE_FILE = 0x1 };

/*
 * The core's restore of a checkpoint file: path opened through open (NULL:
 * the VM's own files) and restored, the one group name when name is not
 * NULL, else every participant. False (completion not called) when no
 * handle exists or an operation runs; else completion(data, the driver's
 * result) before it returns true. The handle is idle again afterwards.
 */
bool Checkpoint_BeginRestore(const char *name, const char *path, DumperOpenFunc open,
                             uint32_t flags, CheckpointCompletionFn completion, void *data);

/* The memory size (MB) recorded in the restored file, and its display memory size. */
int32_t Checkpoint_GetRestoredMemSizeMb(void);
int32_t Checkpoint_GetSavedDisplayMemSize(void);

/* A dumper with open and data; open NULL: the VM's own files under its data key. */
DumperState *Checkpoint_CreateDumper(DumperOpenFunc open, void *data);
