/*
 * userlock.h --
 *
 *    User-level locks for code that takes and releases locks very often
 *    from a handful of threads: a UserMutex is one atomic word taken with a
 *    compare-and-swap and a bounded spin, and falls back to a kernel object
 *    only under contention. The kernel objects come from one process-wide
 *    pool (UserSync_Init): 160 shared semaphores, one lent to each mutex for
 *    its life, and 96 per-thread semaphores, one per thread id of the thread
 *    table, on which threads sleep while they wait on a UserCondVar.
 *
 *    A Semaphore is a count and a manual-reset event that wakes sleepers; a
 *    UserEvent is a Semaphore whose signalled flag turns repeated signals
 *    into one. Ranks are kept and handed to the waits, which do not use them.
 *
 *    UserSync_Init must run before any other call here and UserSync_Exit
 *    after the last; a thread must have its per-thread semaphore (given when
 *    the thread table starts or adopts it, or by UserSync_Init to the calling
 *    thread) before it waits on a UserCondVar.
 */
#pragma once

#include <cstdint>

#include "sync/atomic.h"

/* The pool's sizes. */
enum {
   USERSYNC_SHARED_SEMAPHORES = 160,
   USERSYNC_THREAD_SEMAPHORES = 96,
   USERSYNC_SPIN_COUNT = 3000,
   USERSYNC_NO_THREAD = 255,
};

/* The handle of a semaphore without an event. */
#define SEMAPHORE_NO_EVENT UINT64_MAX

struct Semaphore {
   uint64_t event;        /* PlatHandle of a manual-reset event, SEMAPHORE_NO_EVENT for none */
   Atomic_uint32 count;
   Atomic_uint32 sleepers;   /* threads inside a wait on the event */
};

struct UserMutex {
   Atomic_uint32 lockWord;   /* 0 free, 1 held, n > 1 held with n - 1 threads queued */
   uint32_t semaphore;       /* index of the shared semaphore lent to it */
   uint32_t rank;
};

struct UserRecMutex {
   UserMutex mutex;
   Atomic_uint32 owner;      /* thread id of the holder, (uint32_t)-1 for none */
   int32_t count;            /* re-entries; only the holder touches it */
};

/*
 * One 32-bit word: byte 0 the head (woken first), byte 1 the newest waiter
 * of the rest, byte 2 the wake-ups granted and not yet taken, byte 3 the
 * number of waiting threads. 255 is no thread.
 */
struct UserCondVar {
   Atomic_uint32 word;
};

struct UserEvent {
   Semaphore semaphore;
   uint32_t rank;
   Atomic_uint32 signalled;  /* 0 or 1 */
};

/*
 * Creates / destroys the pool (failure stops the process). A second
 * UserSync_Init while the pool exists changes nothing.
 */
void UserSync_Init(void);
void UserSync_Exit(void);

/*
 * Semaphores. Init and its event creation failing stop the process, as do a
 * failed signal or wait and a wait on a semaphore without an event.
 */
void Semaphore_Init(Semaphore *sem);
void Semaphore_Destroy(Semaphore *sem);
void Semaphore_MarkInvalid(Semaphore *sem);
void Semaphore_Signal(Semaphore *sem);
bool Semaphore_TryDown(Semaphore *sem);

/* Waits without limit for a count (in one-second slices); true. */
bool Semaphore_Wait(Semaphore *sem, uint32_t rank);

/*
 * Waits for a count. A negative timeout waits without limit; otherwise the
 * wait is one wait of timeoutUs / 1000 ms that gives up when it ends
 * without a count, also when window input for the calling thread ended it
 * early. True when a count was taken.
 */
bool Semaphore_TimedWait(Semaphore *sem, uint32_t rank, int64_t timeoutUs);

/* Mutexes. More than 160 live mutexes stop the process with an assertion. */
void UserMutex_Init(UserMutex *mutex, uint32_t rank);
void UserMutex_Destroy(UserMutex *mutex);
void UserMutex_Lock(UserMutex *mutex);
void UserMutex_Unlock(UserMutex *mutex);

void UserRecMutex_Init(UserRecMutex *mutex, uint32_t rank);
void UserRecMutex_Destroy(UserRecMutex *mutex);
void UserRecMutex_Lock(UserRecMutex *mutex);
void UserRecMutex_Unlock(UserRecMutex *mutex);

/* Whether the calling thread holds the mutex. */
bool UserRecMutex_IsLockedByCaller(const UserRecMutex *mutex);

/*
 * Takes the mutex without waiting: when it is free, or when the caller
 * holds it already (the count rises); false at once, and no lock event,
 * when another thread holds it.
 */
bool UserRecMutex_TryLock(UserRecMutex *mutex);

/*
 * Lock events of the user mutexes, reported to the lock-statistics hook
 * when one is installed, from the thread that takes or releases the
 * mutex: before it starts to acquire, once it holds the lock, and when it
 * has released it. Each carries the mutex's semaphore slot and its rank.
 */
enum {
   USERLOCK_EVENT_ACQUIRING = 64,
   USERLOCK_EVENT_ACQUIRED = 65,
   USERLOCK_EVENT_RELEASED = 66,
};
typedef void (*UserLockStatsFn)(int event, uint32_t semaphore, uint32_t rank);

/* Installs the hook (NULL removes it); returns the one it replaced. */
UserLockStatsFn UserSync_SetLockStatsHook(UserLockStatsFn hook);

/*
 * Condition variables: waiters are woken in the order they started to
 * wait, and one signal wakes exactly one of the threads that were waiting
 * when it was given (a signal with no waiter is lost). The waits release
 * the mutex, sleep, and return with it held again.
 */
void UserCondVar_Init(UserCondVar *cv);
void UserCondVar_Wait(UserCondVar *cv, UserMutex *mutex);
void UserCondVar_WaitRec(UserCondVar *cv, UserRecMutex *mutex);
void UserCondVar_Signal(UserCondVar *cv);

/*
 * The same word as a lock word: LockWord_Wait is UserCondVar_Wait (the
 * mutex's lock events are reported on its release and re-acquisition);
 * LockWord_AdvanceAll grants a wake-up to every thread waiting now, which
 * then leave in the order they came.
 */
void LockWord_Wait(UserCondVar *word, UserMutex *mutex);
void LockWord_AdvanceAll(UserCondVar *word);

/*
 * Events: name is not kept; the event starts not signalled. A wait clears
 * the signalled flag before it takes the semaphore's count, so a signal
 * given once a wait has taken the event counts for the next wait.
 */
void UserEvent_Init(const char *name, uint32_t rank, UserEvent *event);
void UserEvent_Destroy(UserEvent *event);
void UserEvent_SignalOnce(UserEvent *event);
void UserEvent_Wait(UserEvent *event);
bool UserEvent_TimedWait(UserEvent *event, int64_t timeoutUs);
/*
 * Takes a signal without waiting: resets the event's Windows event and
 * takes one count (setting the event again when counts remain); true, and
 * the event no longer signalled, when a count was taken.
 */
bool UserEvent_TryWait(UserEvent *event);
