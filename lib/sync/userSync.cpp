/*
 * userSync.cpp --
 *
 *    The pool of the user-level locks: 160 shared semaphores lent to
 *    mutexes and 96 per-thread semaphores indexed by thread id, which the
 *    thread table's callback creates when a thread starts and closes when
 *    its entry is released.
 */
#include "sync/userlockInt.h"

#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/hostinfo.h"
#include "thread/vthread.h"

#include <cstdlib>

UserSyncPool *userSyncPool = nullptr;

uint32_t
UserSyncCurrentThread(void)
{
   return (uint32_t)VThread_GetCurrentId();
}

/* The thread callback: a thread started (its semaphore) or was released. */
static void
UserSyncThreadEvent(VThreadID id, bool started)
{
   UserSyncPool *pool = userSyncPool;
   if (pool == nullptr || id < 0 || id >= USERSYNC_THREAD_SEMAPHORES) {
      return;
   }
   UserSyncThreadSlot *slot = &pool->perThread[id];
   if (started) {
      if (slot->created) {
         return;   /* told twice (adopted while being given its semaphore) */
      }
      __atomic_store_n(&slot->nextWaiter, (uint8_t)USERSYNC_NO_THREAD, __ATOMIC_RELAXED);
      Semaphore_Init(&slot->semaphore);
      slot->created = 1;
   } else if (slot->created) {
      Semaphore_Destroy(&slot->semaphore);
      slot->created = 0;
   }
}

void
UserSync_Init(void)
{
   if (userSyncPool != nullptr) {
      return;   /* made already: the locks that use it stay valid */
   }
   UserSyncPool *pool = (UserSyncPool *)MEM_CALLOC_OR_DIE(1, sizeof *pool);
   pool->spinCount = Hostinfo_NumCpus() >= 2 ? USERSYNC_SPIN_COUNT : 0;
   for (UserSyncThreadSlot &slot : pool->perThread) {
      Semaphore_MarkInvalid(&slot.semaphore);
      slot.nextWaiter = USERSYNC_NO_THREAD;
   }
   for (UserSyncSharedSlot &slot : pool->shared) {
      Semaphore_MarkInvalid(&slot.semaphore);
   }
   /* Registering the caller first keeps its adoption from calling us too. */
   VThreadID self = (VThreadID)UserSyncCurrentThread();
   userSyncPool = pool;
   VThread_SetThreadCallback(UserSyncThreadEvent);
   UserSyncThreadEvent(self, true);
}

void
UserSync_Exit(void)
{
   UserSyncPool *pool = userSyncPool;
   if (pool == nullptr) {
      return;
   }
   VThread_SetThreadCallback(nullptr);
   for (UserSyncSharedSlot &slot : pool->shared) {
      if (Atomic_Read32(&slot.inUse) != 0) {
         Semaphore_Destroy(&slot.semaphore);
      }
   }
   for (UserSyncThreadSlot &slot : pool->perThread) {
      if (slot.created) {
         Semaphore_Destroy(&slot.semaphore);
      }
   }
   userSyncPool = nullptr;
   free(pool);
}
