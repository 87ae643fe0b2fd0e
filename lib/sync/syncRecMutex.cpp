/*
 * syncRecMutex.cpp --
 *
 *    The recursive sync mutex. The owner word is read by threads that do
 *    not hold the mutex (to learn that they are not the owner), so it is
 *    atomic; the count is touched only by the holder.
 */
#include "sync/syncRecMutex.h"

#include "platform/platThread.h"

static const uint32_t SYNC_REC_NO_OWNER = (uint32_t)-1;

static uint32_t
SyncRecCurrentThread(void)
{
   return PlatThread_GetCurrentId();
}

bool
SyncRecMutex_Init(SyncRecMutex *mutex, const char *name)
{
   if (!SyncMutex_Init(&mutex->mutex, name)) {
      return false;
   }
   mutex->count = 0;
   Atomic_Write32(&mutex->owner, SYNC_REC_NO_OWNER);
   return true;
}

bool
SyncRecMutex_Destroy(SyncRecMutex *mutex)
{
   return SyncMutex_Destroy(&mutex->mutex);
}

bool
SyncRecMutex_Lock(SyncRecMutex *mutex)
{
   uint32_t self = SyncRecCurrentThread();
   if (Atomic_Read32(&mutex->owner) != self) {
      if (!SyncMutex_Lock(&mutex->mutex)) {
         return false;
      }
      Atomic_Write32(&mutex->owner, self);
   }
   mutex->count++;
   return true;
}

bool
SyncRecMutex_IsHeldByCaller(const SyncRecMutex *mutex)
{
   return Atomic_Read32(&mutex->owner) == SyncRecCurrentThread();
}

bool
SyncRecMutex_Unlock(SyncRecMutex *mutex)
{
   if (Atomic_Read32(&mutex->owner) != SyncRecCurrentThread() || mutex->count <= 0) {
      return false;
   }
   if (--mutex->count == 0) {
      Atomic_Write32(&mutex->owner, SYNC_REC_NO_OWNER);
      return SyncMutex_Unlock(&mutex->mutex);
   }
   return true;
}
