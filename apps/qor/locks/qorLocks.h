/*
 * qorLocks.h --
 *
 *    The VM process's global lock: one recursive user mutex of rank 130
 *    that exists while the local user interface runs. While it is disabled
 *    every operation on it succeeds without locking. Lock order: the
 *    global lock, then the state lock, then a display object's lock (by
 *    try-lock only).
 *
 *    The machine lock is the recursive mutex of the machine's shared-state
 *    record; the state lock is the same mutex, taken by name where the
 *    user-interface thread's passes meet the main thread. The poll loop
 *    runs callbacks under it while a machine is powered on.
 *
 *    Also the record of the request queues: a kind, a function and its data.
 */
#pragma once

struct UserRecMutex;

enum { MAIN_GLOBAL_LOCK_RANK = 130 };

/* The user-interface start enables the lock (and makes it); its teardown disables it. */
void Main_EnableGlobalLock(bool enable);

/* Takes (true) or releases (false) the global lock; only logs while it is disabled. */
void Main_SetGlobalLock(bool take);
/* The same while the lock is enabled; nothing (and no log line) while it is disabled. */
void Main_SetGlobalLockIfEnabled(bool take);
/* Takes the lock when it is free or held by the caller; true while disabled. */
bool Main_TryGlobalLock(void);
/* Whether the caller holds the lock; true while disabled. */
bool Main_HoldsGlobalLock(void);
/* The lock for poll callbacks that run under it; NULL while disabled. */
UserRecMutex *Main_GetGlobalLock(void);

/*
 * The machine lock while a machine is powered on, NULL otherwise. The
 * power-on makes it live (creating the mutex the first time: the user-level
 * lock pool must be up), the power-off makes it NULL again.
 */
UserRecMutex *Main_GetMachineLock(void);
void Main_SetMachineLockLive(bool live);

/* Takes (true) or releases (false) the state lock. */
void Main_SetStateLock(bool take);

typedef void (*CallbackNodeFn)(void *data);

struct CallbackNode {
   int kind;
   CallbackNodeFn function;
   void *data;
};

/* A new record (free()); out of memory stops the process. */
CallbackNode *CallbackNode_New(int kind, CallbackNodeFn function, void *data);
