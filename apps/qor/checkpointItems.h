/*
 * checkpointItems.h --
 *
 *    The VM process's checkpoint handle (CheckpointCtx), through which
 *    every module saves its state into a checkpoint file and reads it
 *    back, its item calls, and the table of participants.
 *
 *    A participant registers once (DeviceName_Add) with a checkpoint
 *    function; the driver opens the group named after it, calls the
 *    function, and closes the group. Inside the function the same code
 *    saves and restores: every item call writes when the phase is 3
 *    (saving) and reads in every other phase.
 *
 *    Checkpoint functions answer 1 done, 2 done with work left after the
 *    file is closed (deferred), 0 or less failed (-3 cancelled by the user).
 *
 *    The operations that move the handle's phase and the drivers that
 *    walk the participants through a file are in state/checkpoint.h.
 *    The handle is created at power-on and hangs off the VM main record;
 *    nothing here is locked: the handle and the table belong to the main
 *    thread.
 */
#pragma once

#include "checkpointdumper/dumper.h"

#include <cstddef>
#include <cstdint>

struct VMMain;
struct DeviceDesc;
struct CheckpointCtx;
struct DeviceNameEntry;

enum CheckpointPhase {
   CHECKPOINT_PHASE_IDLE = 0,
   CHECKPOINT_PHASE_PREPARE = 1,
   CHECKPOINT_PHASE_PREPARED = 2,
   CHECKPOINT_PHASE_SAVING = 3,
   CHECKPOINT_PHASE_RESTORING = 4,
   CHECKPOINT_PHASE_RESUMING = 5,
   CHECKPOINT_PHASE_FINISHING = 6,
};

/* Results of checkpoint functions and drivers. */
enum {
   CHECKPOINT_FAILED = 0,
   CHECKPOINT_DONE = 1,
   CHECKPOINT_DEFERRED = 2,
   CHECKPOINT_DUMPER_FAILED = -2,
   CHECKPOINT_CANCELLED = -3,
};

/* What an operation is for (the handle's kind). */
enum {
   CHECKPOINT_KIND_NONE = 0,
   CHECKPOINT_KIND_SUSPEND = 1,
   CHECKPOINT_KIND_SNAPSHOT_RESTORE = 2,
   CHECKPOINT_KIND_MIGRATE_IN = 3,
   CHECKPOINT_KIND_SNAPSHOT_QUIET = 4,
   CHECKPOINT_KIND_SNAPSHOT_QUIET2 = 5,
   CHECKPOINT_KIND_LAZY_RESTORE = 6,
   CHECKPOINT_KIND_MIGRATE_IN3 = 7,
   CHECKPOINT_KIND_RECORDING_SNAPSHOT = 8,
   CHECKPOINT_KIND_RECORDING_SUSPEND = 9,
   CHECKPOINT_KIND_MIGRATE = 10,
   CHECKPOINT_KIND_CORE_DUMP = 11,
   CHECKPOINT_KIND_SPECIAL_RESTORE = 12,
   CHECKPOINT_KIND_SPECIAL_RESTORE2 = 13,
};

enum {
   CHECKPOINT_KNOWN_VERSION = 9,
   CHECKPOINT_MAX_PARTICIPANTS = 192,
   CHECKPOINT_PIECE_SIZE = 0x100000,   /* blocks move in pieces of at most 1 MiB */
   CHECKPOINT_NO_INDEX = -1,
   CHECKPOINT_TEXT_SIZE = 256,
};

/* Called once when a requested step ends: (completion data, result). */
typedef void (*CheckpointCompletionFn)(void *data, int result);
typedef int (*CheckpointFn)(CheckpointCtx *ctx, void *data);
typedef int (*CheckpointNotifyFn)(CheckpointCtx *ctx, void *data, int code);

/* A participant's functions; every one may be NULL. */
struct CheckpointFuncs {
   CheckpointFn checkpoint;    /* writes or reads the participant's group */
   CheckpointFn phase;         /* prepare (phase 1), resume (5), finish (6); 1 ready */
   CheckpointNotifyFn notify;  /* while deferred work is pending; must answer 1 */
   CheckpointFn abort;         /* after a failed save or restore; must answer 1 */
   uint32_t flags;             /* a nonzero low byte counts the entry as flagged */
};

struct CheckpointCtx {
   VMMain *vm;
   int32_t knownVersion;
   int32_t dataVersion;
   int32_t deferredCount;
   int32_t deferredFlag;
   int32_t kind;
   char *savePath;             /* owned */
   char *restorePath;          /* owned */
   int32_t phase;
   uint8_t stepPending;        /* prepare finished; the main loop requests step 2 */
   uint8_t fromStateFile;
   uint8_t quiet;
   CheckpointCompletionFn completion;
   void *completionData;
   char *description;          /* owned; may be NULL */
   DeviceNameEntry *currentModule;
   DumperState *dumper;        /* owned; NULL when none is open */
   DumperOpenFunc openFunction;   /* for the next save-to-file step; NULL: the default */
   void *openData;             /* its data (the default's: the VM's data key) */
   uint8_t progressEnabled;
   uint64_t bytesTotal;
   uint64_t bytesDone;
   int32_t lastPercent;
   char writerProduct[CHECKPOINT_TEXT_SIZE];
   char writerVersion[CHECKPOINT_TEXT_SIZE];
   char writerBuild[CHECKPOINT_TEXT_SIZE];
   int32_t writerProductKind;
};

/* ---- items (the module's side) ---- */

/*
 * Scalars of 1, 2, 4 and 8 bytes: written when saving (true; write errors
 * are sticky in the dumper), read when restoring (false, the value
 * unchanged, when the group has no such item or the stored value cannot
 * be converted). Index -1 means no index.
 */
bool Checkpoint_Item8(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint8_t *v);
bool Checkpoint_Item16(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint16_t *v);
bool Checkpoint_Item32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t *v);
bool Checkpoint_Item64(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint64_t *v);
/* The value zero-extended and moved as a 4-byte item; its low bits stored back. */
bool Checkpoint_Item8As32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                          uint8_t *v);
bool Checkpoint_Item16As32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                           uint16_t *v);
/* Whether the current group of the file being read holds the item. */
bool Checkpoint_ItemExists(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2);

/*
 * A byte block as one block item, moved in pieces of at most 1 MiB.
 * alignMask -1: no alignment; else the data starts on a multiple of
 * alignMask + 1. A restore reads at most length bytes (fewer when fewer
 * were stored; the rest of the buffer is untouched).
 */
bool Checkpoint_Block(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, void *buffer,
                      uint64_t length, int32_t alignMask);
/* The same with a progress step after each piece: 1, 0, or the step's result (<= 0). */
int Checkpoint_BlockWithProgress(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                                 void *buffer, uint64_t length, int32_t alignMask);

/*
 * A block stored compressed: the uncompressed length (8 bytes), then for
 * each piece of at most 1 MiB of the data its deflate stream's length (4
 * bytes) and the stream (zlib format, the default level), all in one
 * block item. Saving compresses *length bytes of *buffer. Restoring with
 * *buffer NULL allocates the stored length (the caller frees it) and sets
 * *length; with a buffer, fills at most *length bytes of it and sets
 * *length to the bytes filled. The two reserved words are 0.
 * Returns 1, or 0 when the item is missing or cannot be moved,
 * CHECKPOINT_BLOCK_CORRUPT for data that does not inflate to the stored
 * length, CHECKPOINT_BLOCK_NO_MEMORY when a buffer cannot be had.
 */
int Checkpoint_BlockCompressed(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2,
                               void **buffer, uint64_t *length, int32_t reserved1,
                               int32_t reserved2);
enum { CHECKPOINT_BLOCK_CORRUPT = -10, CHECKPOINT_BLOCK_NO_MEMORY = -11 };
/* Checkpoint_ItemExists under the name the devices use. */
#define Checkpoint_HasItem Checkpoint_ItemExists

/* Reports a failed write to the checkpoint file to the user. */
void Checkpoint_Error(CheckpointCtx *ctx);
/* The memory-image file name of the current state file, a new string (NULL without one). */
char *Checkpoint_GetMemFileName(CheckpointCtx *ctx);
bool Checkpoint_IsRestoringLazy(CheckpointCtx *ctx);
bool Checkpoint_IsFromStateFile(CheckpointCtx *ctx);
bool Checkpoint_IsVersionAbove8(CheckpointCtx *ctx);
/* Whether an item call of this handle writes (the phase is 3). */
bool Checkpoint_IsSaving(const CheckpointCtx *ctx);

/* Progress of a save or restore (no-ops for kinds 4, 5, 11 and when disabled). */
void Checkpoint_ProgressStart(CheckpointCtx *ctx);
/* 1, or -3 when the user cancelled. */
int Checkpoint_ProgressStep(CheckpointCtx *ctx, uint64_t bytes);
void Checkpoint_ProgressEnd(CheckpointCtx *ctx);

/* ---- participants ---- */

struct DeviceNameEntry {
   char *name;                 /* owned; the participant's group name */
   CheckpointFuncs funcs;
   void *data;
   DeviceDesc *lock;           /* Device_Lock around every call; its size feeds progress */
   uint8_t prepared;
   uint8_t core;               /* the name is "cpu" or "memory" */
};

/*
 * Appends a participant. A duplicate name or a 193rd entry stops the
 * process. lock may be NULL.
 */
void DeviceName_Add(const char *name, const CheckpointFuncs *funcs, void *data, DeviceDesc *lock);
/* Removes by name; the last entry moves into the freed slot. Unknown names are ignored. */
void DeviceName_Remove(const char *name);
DeviceNameEntry *DeviceName_Find(const char *name);
/* The table in order, and its counts. */
int DeviceName_Count(void);
DeviceNameEntry *DeviceName_At(int index);
int DeviceName_CountWithCheckpoint(void);
int DeviceName_CountFlagged(void);
int DeviceName_CountCore(void);
/* Gives an entry another name (group-name aliases of old files); false for an unknown one. */
bool DeviceName_Rename(const char *name, const char *newName);
void Checkpoint_ClearModules(void);

/* ---- the handle ---- */

/* The process's handle, NULL before Checkpoint_Init and after the teardown. */
CheckpointCtx *Checkpoint_GetCtx(void);
/* Sets the process's handle (the drivers, at power-on and at the teardown). */
void Checkpoint_SetCtx(CheckpointCtx *ctx);
/* The phase of the main record's handle (0 without either). */
int Checkpoint_GetPhase(VMMain *vm);
