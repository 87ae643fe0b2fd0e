/*
 * poll.h --
 *
 *    The poll loop: how a program waits for work. Callbacks are registered
 *    for timers (real time), for waitable handles and sockets (devices) and
 *    for every turn of the loop (main loop), each in a set of poll classes;
 *    a thread then runs the loop for one class. The loop is reached through
 *    a table of five operations, PollImpl, that a program installs once
 *    (Poll_InitWithImpl); Poll_InitDefault installs the default one
 *    (pollDefault.h).
 *
 *    Threading: the default implementation has no lock. Every operation,
 *    the loop included, runs on the thread that runs the loop; callbacks
 *    may add and remove callbacks, themselves included, while they run.
 *    Other threads reach the loop by signalling a handle it waits on.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*PollerFunction)(void *clientData);

/* A set of poll classes: bit n of the 128 bits is class n. */
struct PollClassSet {
   uint32_t bits[4];
};

/* The set holding one class only. */
static inline PollClassSet
PollClassSet_Singleton(int pollClass)
{
   PollClassSet set = {};
   set.bits[pollClass / 32] = 1u << (pollClass % 32);
   return set;
}

static inline bool
PollClassSet_IsMember(const PollClassSet &set, int pollClass)
{
   return (set.bits[pollClass / 32] & (1u << (pollClass % 32))) != 0;
}

static inline bool
PollClassSet_Equals(const PollClassSet &a, const PollClassSet &b)
{
   return a.bits[0] == b.bits[0] && a.bits[1] == b.bits[1] && a.bits[2] == b.bits[2] &&
          a.bits[3] == b.bits[3];
}

/* Poll classes. Devices are waited on in classes 0 to 4 only. */
enum {
   POLL_CS_MAIN = 0,
   POLL_MAX_CLASSES = 128,
   POLL_DEVICE_CLASSES = 5,
};

/* Callback types: the type is also the index of its queue. */
enum {
   POLL_VIRTUALREALTIME = -1,   /* not supported */
   POLL_TYPE_NONE = 0,          /* not supported */
   POLL_REALTIME = 1,           /* a timer; info = delay in microseconds */
   POLL_DEVICE = 2,             /* info = a handle, or a socket with POLL_FLAG_SOCKET */
   POLL_MAIN_LOOP = 3,          /* every turn; info ignored */
   POLL_NUM_QUEUES = 4,
};

/* Callback flags. */
enum {
   POLL_FLAG_PERIODIC = 0x01,             /* stays registered after it fired */
   POLL_FLAG_REMOVE_AT_POWEROFF = 0x02,   /* a mark the default loop does not act on */
   POLL_FLAG_READ = 0x04,                 /* devices; the default when neither is given */
   POLL_FLAG_WRITE = 0x08,
   POLL_FLAG_SOCKET = 0x10,               /* the info is a socket */
};

/* Results of adding a callback. */
enum {
   POLL_STATUS_OK = 0,
   POLL_STATUS_ERROR = 1,    /* a slave thread's events could not be created */
   POLL_STATUS_NOMEM = 2,
   POLL_STATUS_FULL = 3,     /* a class's wait array is full, or a slave could not start */
   POLL_STATUS_BADARG = 4,   /* the handle already has a callback of that kind in a class */
};

/* The operations of a poll implementation, in this order. */
struct PollImpl {
   void (*init)(void);
   void (*exit)(void);
   /*
    * Runs the loop for one class: loop false runs one turn; exit, when
    * not NULL, ends the loop once set (by a callback: the loop reads it
    * on its own thread between steps); timeoutUs bounds each turn's wait
    * (0 = do not wait, negative = no bound).
    */
   void (*loopTimeout)(bool loop, bool *exit, int pollClass, int64_t timeoutUs);
   int (*callbackAdd)(PollClassSet classSet, int flags, PollerFunction f, void *clientData,
                      int type, intptr_t info, void *lock);
   bool (*callbackRemove)(PollClassSet classSet, int flags, PollerFunction f,
                          void *clientData, int type);
};

/* Installs the implementation and calls its set-up operation. */
void Poll_InitWithImpl(const PollImpl *impl);

/* Poll_InitWithImpl with the default implementation. */
void Poll_InitDefault(void);

/* Calls the implementation's shut-down operation and forgets the implementation. */
void Poll_Exit(void);

/* Whether an implementation is installed (between Poll_InitWithImpl and Poll_Exit). */
bool Poll_IsInitialized(void);

/*
 * Registers a callback (see the types and flags above): 0 on success,
 * else a POLL_STATUS_* code. The lock is handed on; the default
 * implementation does not use it.
 */
int Poll_AddCallback(PollClassSet classSet, int flags, PollerFunction f, void *clientData,
                     int type, intptr_t info, void *lock);

/*
 * Removes the first callback of the type's queue with the same function,
 * client data, class set and flags (a device callback without READ or
 * WRITE means READ); true when one was removed.
 */
bool Poll_RemoveCallback(PollClassSet classSet, int flags, PollerFunction f,
                         void *clientData, int type);

/*
 * Poll_AddCallback and Poll_RemoveCallback with the main poll class only:
 * the timer service of programs that run everything on their main loop.
 */
int PollMain_Add(int flags, PollerFunction f, void *clientData, int type, intptr_t info,
                 void *lock);
bool PollMain_Remove(int flags, PollerFunction f, void *clientData, int type);

/* Runs the loop for a class, each turn waiting at most 1,000,000 microseconds. */
void Poll_Loop(bool loop, bool *exit, int pollClass);
void Poll_LoopTimeout(bool loop, bool *exit, int pollClass);

/*
 * Runs one turn of the loop for a class, waiting at most timeoutUs (0: not
 * at all); exit, when not NULL, ends the turn early once a callback sets it.
 */
void Poll_LoopOnce(int pollClass, int64_t timeoutUs, bool *exit);

/*
 * Waits until the size-byte variable's value differs from what it held
 * at the call, or 1,000,000 microseconds have passed; true when it
 * changed. A 4-byte aligned variable is waited for without polling and
 * read with one atomic load: its writer stores it atomically and wakes
 * the waiters with Poll_NotifyChange after the store;
 * other variables are looked at again every millisecond, each byte read
 * with an atomic load (their writer stores them atomically too, a byte or
 * an aligned word at a time). pollClass names
 * the waiter's class (the wait runs no callbacks).
 */
bool Poll_WaitForChange(int pollClass, const volatile void *variable, size_t size);
void Poll_NotifyChange(const volatile void *variable);

/*
 * A timer in the main class: fires once after delayUs microseconds, or
 * every delayUs microseconds when periodic.
 */
int Poll_AddEventCallback(PollerFunction f, void *clientData, bool periodic, int64_t delayUs,
                          void *lock);
bool Poll_RemoveEventCallback(PollerFunction f, void *clientData, bool periodic);
