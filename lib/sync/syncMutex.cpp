/*
 * syncMutex.cpp --
 *
 *    The sync mutex: compare-and-swap on the free flag, and on contention a
 *    loop over the wait queue with waits of at most 5000 ms, so a lost
 *    wake-up costs at most five seconds.
 *
 *    This code must not log: the log's own lock is built on it.
 */
#include "sync/syncMutex.h"

#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platClock.h"

#include <cstdlib>

enum { SYNC_MUTEX_WAIT_MS = 5000 };

static bool
SyncMutexTryLock(SyncMutex *mutex)
{
   return Atomic_ReadIfEqualWrite32(&mutex->unlocked, 1, 0) == 1;
}

bool
SyncMutex_Init(SyncMutex *mutex, const char *name)
{
   if (!SyncWaitQ_Init(&mutex->queue, name)) {
      return false;
   }
   Atomic_Write32(&mutex->unlocked, 1);
   return true;
}

bool
SyncMutex_Destroy(SyncMutex *mutex)
{
   SyncWaitQ_Destroy(&mutex->queue);
   return true;
}

bool
SyncMutex_Lock(SyncMutex *mutex)
{
   if (SyncMutexTryLock(mutex)) {
      return true;
   }
   PlatHandle handle = SyncWaitQAddWaiter(&mutex->queue);
   while (!SyncMutexTryLock(mutex)) {
      if (handle == SYNC_WAITQ_NO_HANDLE) {
         /* No event could be made: poll instead of waiting on nothing. */
         PlatClock_SleepMs(1);
      } else {
         PlatWait_One(handle, SYNC_MUTEX_WAIT_MS);
      }
      if (!SyncWaitQ_RemoveWaiter(&mutex->queue, handle)) {
         return false;
      }
      handle = SyncWaitQAddWaiter(&mutex->queue);
   }
   return SyncWaitQ_RemoveWaiter(&mutex->queue, handle);
}

bool
SyncMutex_Unlock(SyncMutex *mutex)
{
   Atomic_Write32(&mutex->unlocked, 1);
   return SyncWaitQ_WakeUp(&mutex->queue);
}

SyncMutex *
SyncMutex_GetSingleton(SyncMutex **slot)
{
   SyncMutex *existing = (SyncMutex *)Atomic_ReadPtr((void *const *)slot);
   if (existing != nullptr) {
      return existing;
   }
   SyncMutex *mine = (SyncMutex *)MEM_ALLOC_OR_DIE(sizeof *mine);
   if (!SyncMutex_Init(mine, nullptr)) {
      NOT_IMPLEMENTED();
   }
   existing = (SyncMutex *)Atomic_ReadIfEqualWritePtr((void **)slot, nullptr, mine);
   if (existing != nullptr) {
      SyncMutex_Destroy(mine);
      free(mine);
      return existing;
   }
   return mine;
}
