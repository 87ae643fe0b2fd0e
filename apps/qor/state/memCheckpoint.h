/*
 * memCheckpoint.h --
 *
 *    The memory checkpoint: the running machine's state saved into a
 *    buffer of the VM process's own memory instead of a file, the disks
 *    branched so that the machine runs on, and later the machine brought
 *    back to that point (powered off, its branched disks dropped, powered
 *    on again from the buffer).
 *
 *       0 idle --MemCheckpoint_Begin--> 1 started
 *       1 --step: memory dumper open--> 2 state being saved
 *       2 --step: disks branched, configuration published--> 3 held
 *                                       (4 held with a guest-memory copy)
 *       3/4 --MemCheckpoint_Restore--> 5 being brought back
 *       5 --power-off hook: branched disks deleted; power on from the
 *           buffer; MemCheckpoint_CopyGuestMemory--> 0 idle
 *       any failure --> 0 idle, the saved setting and marker restored
 *
 *    Reason codes to the caller's completion: 0 done, 1 switched off, 2
 *    bad arguments, 3 busy, 4 out of space or memory copy failed, 5 wrong
 *    machine state or checkpoint failure.
 *
 *    Settings: "memCheckpoint.enable" (TRUE) switches the feature;
 *    "snapshot.disabled" is forced on while a checkpoint is held;
 *    "memCheckpoint.inMemory" (FALSE) keeps a guest-memory copy beside
 *    the buffer; "memCheckpoint.copyPages" (256) is the copy's block size.
 *
 *    Everything runs on the main thread; the buffer size is computed and
 *    guest memory copied under the global lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DumperState;

enum {
   MEMCKPT_IDLE = 0,
   MEMCKPT_STARTED = 1,
   MEMCKPT_SAVING = 2,
   MEMCKPT_HELD = 3,
   MEMCKPT_HELD_WITH_MEMORY = 4,
   MEMCKPT_RESTORING = 5,
};

enum {
   MEMCKPT_OK = 0,
   MEMCKPT_SWITCHED_OFF = 1,
   MEMCKPT_BAD_ARGS = 2,
   MEMCKPT_BUSY = 3,
   MEMCKPT_NO_SPACE = 4,
   MEMCKPT_BAD_STATE = 5,
};

/* The buffer's fixed room beside guest memory, in MB. */
enum { MEMCKPT_BASE_MB = 20 };

typedef void (*MemCheckpointDoneFn)(int reason, void *userData);

/*
 * Starts a checkpoint of a machine with sizeMB MB of guest memory.
 * completion gets the reason once (at once when the checkpoint cannot
 * start); notify gets failures of the guest-memory copy later.
 */
void MemCheckpoint_Begin(uint64_t sizeMB, MemCheckpointDoneFn completion,
                         MemCheckpointDoneFn notify, void *userData);
/* Brings the machine back to the held checkpoint: completion(0) and a reset, or completion(5). */
void MemCheckpoint_Restore(MemCheckpointDoneFn completion, void *userData);
/* At phase 5 with a guest-memory copy: writes it back into guest memory; then releases all. */
void MemCheckpoint_CopyGuestMemory(void);
/* Keeps a range of guest memory in the copy (kind 0 only; others stop the process). */
void MemCheckpoint_SaveRange(int kind, uint64_t start, uint64_t length);
/* Frees the buffer and the copy and clears the state. */
void MemCheckpoint_Release(void);
/* While a checkpoint is held: the saved setting and marker back, the configuration saved. */
void MemCheckpoint_Keep(void);
/*
 * The power-off hook: a device "memCheckpoint" is registered while a
 * checkpoint is held, and the registry's unlinking of every device at
 * power-off runs this.
 */
void MemCheckpoint_PowerOff(void);
/* A dumper whose file is the held buffer (read back at power-on); freed by the caller. */
DumperState *MemCheckpoint_CreateDumper(void);

int MemCheckpoint_GetPhase(void);
bool MemCheckpoint_IsInMemory(void);
int32_t MemCheckpoint_GetSize(void);
/* The held-checkpoint marker the checkpoint layer reads. */
bool MemCheckpoint_IsHeld(void);
/* The kind word of the checkpoint progress record: 12 or 13 while one runs, else 0. */
int MemCheckpoint_GetProgressKind(void);

/* ---- the memory file (exposed for tests and the benchmark) ---- */

/* Opens the buffer of size bytes as the dumper's file; a second open for writing replaces it. */
void *MemCheckpoint_OpenFile(DumperState *dumper, const char *path, bool create, int access,
                             void *userData);
/* Close: the file is no longer open. */
bool MemCheckpoint_FileClose(DumperState *dumper);
/* Copies from the position, never past the high-water mark (a short read); -1 in error. */
int64_t MemCheckpoint_FileRead(DumperState *dumper, void *buffer, size_t count);
/* Copies while position + count stays below the size; else error 4 and -1. */
int64_t MemCheckpoint_FileWrite(DumperState *dumper, const void *buffer, size_t count);
void MemCheckpoint_FileSeek(DumperState *dumper, uint64_t offset);
/* false at or past the size; past the mark the gap is zero-filled and becomes the mark. */
bool MemCheckpoint_FileSetLength(DumperState *dumper, uint64_t length);
const char *MemCheckpoint_FileErrorText(int code);
/* The buffer, its size and its high-water mark (NULL when none). */
const uint8_t *MemCheckpoint_GetBuffer(uint64_t *size, uint64_t *highWater);
/* Sets the size of the next buffer (tests; MemCheckpoint_Begin computes it). */
void MemCheckpoint_SetBufferSize(uint64_t bytes);
