/*
 * userMutex.cpp --
 *
 *    The user-level mutex: one compare-and-swap when free, a bounded spin
 *    when held, then a place in the queue counted in the lock word and a
 *    sleep on the mutex's shared semaphore. The unlocker of a queued mutex
 *    does not free it but hands it to one sleeper by signalling.
 */
#include "sync/userlockInt.h"

#include "misc/panic.h"

#include <atomic>

/* The longest wait of one spin round, in processor pauses. */
enum { USERMUTEX_MAX_PAUSES = 256 };

/*
 * Read by every lock and unlock of every mutex, so it has a cache line of
 * its own, and the line beside it too (processors fetch lines in aligned
 * pairs): a lock (or the data it guards) that the linker put near it would
 * make each of those reads a miss on a line other threads write.
 */
static struct alignas(128) {
   std::atomic<UserLockStatsFn> fn{nullptr};
} userLockStatsHook;

UserLockStatsFn
UserSync_SetLockStatsHook(UserLockStatsFn hook)
{
   return userLockStatsHook.fn.exchange(hook);
}

static inline void
UserMutexReport(const UserMutex *mutex, int event)
{
   UserLockStatsFn hook = userLockStatsHook.fn.load(std::memory_order_relaxed);
   if (hook != nullptr) {
      hook(event, mutex->semaphore, mutex->rank);
   }
}

/* Lends the first free shared semaphore; more than 160 is an assertion. */
static uint32_t
UserMutexAllocPoolSlot(void)
{
   UserSyncPool *pool = userSyncPool;
   ASSERT(pool != nullptr);
   uint32_t lent = Atomic_FetchAdd32(&pool->slotsInUse, 1);
   ASSERT(lent < USERSYNC_SHARED_SEMAPHORES);
   for (uint32_t i = 0; i < USERSYNC_SHARED_SEMAPHORES; i++) {
      if (Atomic_Exchange32(&pool->shared[i].inUse, 1) == 0) {
         return i;
      }
   }
   NOT_REACHED();
}

static Semaphore *
UserMutexSemaphore(UserMutex *mutex)
{
   return &userSyncPool->shared[mutex->semaphore].semaphore;
}

void
UserMutex_Init(UserMutex *mutex, uint32_t rank)
{
   Atomic_Write32(&mutex->lockWord, 0);
   mutex->rank = rank;
   mutex->semaphore = UserMutexAllocPoolSlot();
   Semaphore_Init(UserMutexSemaphore(mutex));
}

void
UserMutex_Destroy(UserMutex *mutex)
{
   UserSyncPool *pool = userSyncPool;
   UserSyncSharedSlot *slot = &pool->shared[mutex->semaphore];
   /* Close before freeing the slot: a new owner would set its own event. */
   Semaphore_Destroy(&slot->semaphore);
   Atomic_Write32(&slot->inUse, 0);
   Atomic_FetchAdd32(&pool->slotsInUse, (uint32_t)-1);
}

/* Takes the mutex; the caller reports the events around it. */
static void
UserMutexAcquire(UserMutex *mutex)
{
   if (Atomic_ReadIfEqualWrite32(&mutex->lockWord, 0, 1) == 0) {
      return;
   }
   /*
    * The spin count is a budget of pauses. Each round that finds the mutex
    * taken waits twice as long as the one before (up to a limit), so that
    * spinners do not all pull the lock word over at every release.
    */
   uint32_t pauses = 1;
   for (uint32_t budget = userSyncPool->spinCount; budget > 0;) {
      uint32_t word = Atomic_Read32(&mutex->lockWord);
      if (word == 0) {
         if (Atomic_ReadIfEqualWrite32(&mutex->lockWord, 0, 1) == 0) {
            return;
         }
      } else if (word > 1) {
         break;   /* others queue already: do not compete with them */
      }
      uint32_t round = pauses < budget ? pauses : budget;
      for (uint32_t i = 0; i < round; i++) {
         Atomic_Pause();
      }
      budget -= round;
      pauses = pauses < USERMUTEX_MAX_PAUSES ? 2 * pauses : pauses;
   }
   if (Atomic_FetchAdd32(&mutex->lockWord, 1) == 0) {
      return;
   }
   /*
    * The unlocker hands the mutex over with its signal. Locks are held
    * briefly, so the signal is looked for a while before sleeping: a count
    * taken so costs no system call, and the event stays set for the next
    * signal, which then needs none either.
    */
   Semaphore *sem = UserMutexSemaphore(mutex);
   for (uint32_t spin = userSyncPool->spinCount; spin > 0; spin--) {
      if (Semaphore_TryDown(sem)) {
         return;
      }
      Atomic_Pause();
   }
   Semaphore_Wait(sem, mutex->rank);
}

void
UserMutex_Lock(UserMutex *mutex)
{
   UserMutexReport(mutex, USERLOCK_EVENT_ACQUIRING);
   UserMutexAcquire(mutex);
   UserMutexReport(mutex, USERLOCK_EVENT_ACQUIRED);
}

void
UserMutex_Unlock(UserMutex *mutex)
{
   /*
    * Reported while still held: once the word drops, a waiter may report
    * its acquisition, and the hook must never see that before this release.
    */
   UserMutexReport(mutex, USERLOCK_EVENT_RELEASED);
   if (Atomic_FetchAdd32(&mutex->lockWord, (uint32_t)-1) > 1) {
      SemaphoreSignalSleepers(UserMutexSemaphore(mutex));
   }
}

void
UserRecMutex_Init(UserRecMutex *mutex, uint32_t rank)
{
   UserMutex_Init(&mutex->mutex, rank);
   Atomic_Write32(&mutex->owner, (uint32_t)-1);
   mutex->count = 0;
}

void
UserRecMutex_Destroy(UserRecMutex *mutex)
{
   UserMutex_Destroy(&mutex->mutex);
}

void
UserRecMutex_Lock(UserRecMutex *mutex)
{
   uint32_t self = UserSyncCurrentThread();
   if (Atomic_Read32(&mutex->owner) != self) {
      UserMutex_Lock(&mutex->mutex);
      Atomic_Write32(&mutex->owner, self);
   }
   mutex->count++;
}

bool
UserRecMutex_IsLockedByCaller(const UserRecMutex *mutex)
{
   return Atomic_Read32(&mutex->owner) == UserSyncCurrentThread();
}

bool
UserRecMutex_TryLock(UserRecMutex *mutex)
{
   uint32_t self = UserSyncCurrentThread();
   if (Atomic_ReadIfEqualWrite32(&mutex->mutex.lockWord, 0, 1) == 0) {
      UserMutexReport(&mutex->mutex, USERLOCK_EVENT_ACQUIRED);
      Atomic_Write32(&mutex->owner, self);
   } else if (Atomic_Read32(&mutex->owner) != self) {
      return false;
   }
   mutex->count++;
   return true;
}

void
UserRecMutex_Unlock(UserRecMutex *mutex)
{
   if (--mutex->count == 0) {
      Atomic_Write32(&mutex->owner, (uint32_t)-1);
      UserMutex_Unlock(&mutex->mutex);
   }
}
