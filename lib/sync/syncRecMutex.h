/*
 * syncRecMutex.h --
 *
 *    The recursive sync mutex: a sync mutex with an owner (the native
 *    thread id, -1 for none) and a re-entry count, so the owning thread may
 *    lock again; it must unlock as often as it locked. Every operation
 *    returns true on success.
 */
#pragma once

#include "sync/atomic.h"
#include "sync/syncMutex.h"

struct SyncRecMutex {
   SyncMutex mutex;
   Atomic_uint32 owner;   /* native thread id of the holder, (uint32_t)-1 for none */
   int32_t count;         /* re-entries of the holder; only the holder touches it */
};

bool SyncRecMutex_Init(SyncRecMutex *mutex, const char *name);
bool SyncRecMutex_Destroy(SyncRecMutex *mutex);
bool SyncRecMutex_Lock(SyncRecMutex *mutex);

/* False, changing nothing, when the caller does not hold the mutex. */
bool SyncRecMutex_Unlock(SyncRecMutex *mutex);

/* Whether the calling thread holds the mutex (no system call). */
bool SyncRecMutex_IsHeldByCaller(const SyncRecMutex *mutex);
