/*
 * userlockInt.h --
 *
 *    The user-level locks' process-wide pool, shared by the files of the
 *    user-level lock family only.
 */
#pragma once

#include "sync/userlock.h"

struct UserSyncSharedSlot {
   Semaphore semaphore;
   Atomic_uint32 inUse;
};

struct UserSyncThreadSlot {
   Semaphore semaphore;
   uint8_t nextWaiter;   /* a thread id, USERSYNC_NO_THREAD for none; atomic byte */
   uint8_t created;
};

struct UserSyncPool {
   Atomic_uint32 slotsInUse;
   uint32_t spinCount;
   UserSyncSharedSlot shared[USERSYNC_SHARED_SEMAPHORES];
   UserSyncThreadSlot perThread[USERSYNC_THREAD_SEMAPHORES];
};

/* The pool; NULL before UserSync_Init and after UserSync_Exit. */
extern UserSyncPool *userSyncPool;

/* The calling thread's id in the thread table (0..95). */
uint32_t UserSyncCurrentThread(void);

/*
 * Semaphore_Signal for a semaphore whose event only its own waits
 * (Semaphore_Wait and the like) look at, such as a mutex's: the event is
 * set only when a thread is inside such a wait, so a count that a spinning
 * taker picks up costs no event call.
 */
void SemaphoreSignalSleepers(Semaphore *sem);

/*
 * The wait of Semaphore_TimedWait with its taking step given: take(arg) is
 * tried whenever the semaphore's event may have changed and the wait ends
 * when it returns true (or at the time-out, false).
 */
bool SemaphoreWaitToTake(Semaphore *sem, uint32_t rank, int64_t timeoutUs,
                         bool (*take)(void *), void *arg);

/*
 * Called (when set) by a UserEvent wait that has taken the signal, just
 * before it returns: lets tests signal at that point.
 */
extern void (*userEventTakenHook)(UserEvent *event);
