/*
 * snapshotRoamingSpace.h --
 *
 *    The free-space guard of a roaming session: the volume that holds the
 *    roaming cache root must keep room for the session's write caches and
 *    its closing state files. At power-on the start check estimates what a
 *    session needs from the last five sessions (a ring kept in the shadow
 *    configuration) and either makes the guard or, when the space is
 *    short, offers to commit or discard the session at once; while the
 *    machine runs the periodic check predicts the rate the space is used
 *    at, warns about ten minutes ahead and asks to stop about one minute
 *    ahead; at the end the session's own figures go into the ring.
 *
 *    States (at most one guard per process):
 *
 *       none --RoamingVMSpaceGuard_Start (room, or a suspended session)--> guarded
 *       guarded --RoamingVMSpaceGuard_Reset / _Check--> guarded
 *       guarded --RoamingVMSpaceGuard_Finish / _Free--> none
 *
 *    Byte counts and times are unsigned 64-bit; times are whole seconds
 *    since 1970. Used from the VM process's main thread only.
 */
#pragma once

#include <cstdint>

#include "snapshot/snapshot.h"

struct RoamingVMInfo;

/* The fixed reserve every estimate carries: 50 MiB. */
enum : uint64_t { ROAMINGVM_SPACE_FIXED_RESERVE = 52428800 };

/*
 * The start check of a power-on; exitBehavior is the session's (0 user,
 * 1 commit, 2 keep, 3 discard). Kinds: 0 (with or without a guard),
 * 25 MASTERCORRUPT, 24 SHADOWCORRUPT, 2 when the space is short.
 */
SnapshotError RoamingVMSpaceGuard_Start(RoamingVMInfo *info, int exitBehavior);

/* Restarts the measurements from the current free space (the creation figure stays). */
void RoamingVMSpaceGuard_Reset(void);

/*
 * The periodic check. TRUE asks the caller to stop the machine: with
 * *powerOff set by shutting it down, clear by suspending it. FALSE (flag
 * clear) without a guard.
 */
bool RoamingVMSpaceGuard_Check(bool *powerOff);

/*
 * Records the session in the shadow configuration's history and frees
 * the guard. Kinds: 0 (also without a guard, or for a master that is no
 * longer roaming: nothing recorded), 24 SHADOWCORRUPT, 28 SHADOWWRITE.
 */
SnapshotError RoamingVMSpaceGuard_Finish(void);

/* Frees the guard; nothing when there is none. */
void RoamingVMSpaceGuard_Free(void);

/* The commit's progress callback: the percentage, clamped into 0-100, as a progress message. */
bool RoamingVMCommitProgress(void *data, int percent);

/*
 * The free bytes of the volume that holds a path (File_GetFreeSpace when
 * NULL is installed); tests put their own volume here.
 */
typedef uint64_t (*RoamingVMFreeSpaceFunc)(const char *path);
void RoamingVMSpaceGuard_SetFreeSpaceFunc(RoamingVMFreeSpaceFunc fn);

/*
 * The names of the history in the shadow configuration: printf patterns
 * of the four values of entry i (start-up consumption, running rate,
 * power-off end, suspend end) and the next entry's index.
 */
#define ROAMINGVM_SPACE_HISTORY_STARTUP "roamingVM.diskSpace.session%d.startup"
#define ROAMINGVM_SPACE_HISTORY_RATE "roamingVM.diskSpace.session%d.rate"
#define ROAMINGVM_SPACE_HISTORY_POWEROFF "roamingVM.diskSpace.session%d.powerOffEnd"
#define ROAMINGVM_SPACE_HISTORY_SUSPEND "roamingVM.diskSpace.session%d.suspendEnd"
#define ROAMINGVM_SPACE_HISTORY_NEXT "roamingVM.diskSpace.nextSession"
enum { ROAMINGVM_SPACE_HISTORY_ENTRIES = 5 };
