/*
 * syncMutex.h --
 *
 *    The ordinary lock of the code base: an atomic free flag over a wait
 *    queue. A named mutex uses a named wait queue, so processes that map
 *    the record from shared memory exclude each other and wait on the same
 *    events. The owner is not recorded: unlocking from another thread is
 *    not detected. Woken waiters compete again, so the lock is not handed
 *    over in order.
 */
#pragma once

#include "sync/atomic.h"
#include "sync/syncWaitQ.h"

struct SyncMutex {
   SyncWaitQ queue;
   Atomic_uint32 unlocked;   /* 1 free, 0 held */
};

/* Prepares an unlocked mutex (anonymous for a NULL name); false when its queue cannot be made. */
bool SyncMutex_Init(SyncMutex *mutex, const char *name);
bool SyncMutex_Destroy(SyncMutex *mutex);

/* True once the caller holds the mutex; false only when a waiter handle could not be released. */
bool SyncMutex_Lock(SyncMutex *mutex);

/* Frees the mutex and wakes its waiters; false when the wake-up failed. */
bool SyncMutex_Unlock(SyncMutex *mutex);

/*
 * The mutex kept in *slot, created (anonymous, unlocked) and installed
 * atomically on first use; every caller gets the same one. Allocation or
 * set-up failure stops the process.
 */
SyncMutex *SyncMutex_GetSingleton(SyncMutex **slot);
