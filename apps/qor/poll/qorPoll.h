/*
 * qorPoll.h --
 *
 *    The VM process's poll implementation, installed in place of the
 *    default one at start-up (Poll_InitWithImpl (&qorPollImpl)). What it
 *    adds to the interface of pollDefault/poll.h:
 *
 *    - up to 128 classes: classes 0-4 exist from the start and are unbound
 *      (0-3 are polled by the main thread, 4 by the user-interface thread);
 *      Poll_AddThreadClass appends classes bound to one thread each;
 *    - a second time base, the time source of the monitor layer, for
 *      type-0 timers (class 0 only), and cookie timers on the real clock
 *      that two monitor hooks may note or defer onto the time source;
 *    - every callback runs under the machine lock (Main_GetMachineLock)
 *      unless it carries QORPOLL_FLAG_NO_MACHINE_LOCK, and under its own
 *      lock (a UserRecMutex) when it was given one; the machine lock is
 *      taken first;
 *    - a multithreaded mode: a recursive poll lock guards the classes and
 *      lists, and each class has a wake event that additions and removals
 *      set so that the class's waiter looks again.
 *
 *    Each class waits on at most 61 handles (sockets count with one event
 *    each); a 62nd distinct handle in one class stops the process.
 *
 *    Entries, queue nodes and socket records go to free lists and are only
 *    freed when the implementation is set up again or shut down. A removal
 *    marks the entry; its nodes are unlinked by the class's next compaction
 *    (at the start of a pass, never while the class is busy), so callbacks
 *    may add and remove any entry, themselves included, while they run.
 *
 *    Threading: in single-threaded mode every call runs on the thread that
 *    polls (the main thread). In multithreaded mode any thread may add and
 *    remove; the poll lock is never held while a callback runs.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"
#include "pollDefault/poll.h"

struct UserRecMutex;

/* The table installed at start-up. */
extern const PollImpl qorPollImpl;

/* Types beyond poll.h's: a time-source timer, and a real-time timer with a cookie. */
constexpr int QORPOLL_TYPE_SOURCE = 0;
constexpr int QORPOLL_TYPE_COOKIE = -1;

/* Flags beyond poll.h's. */
constexpr int QORPOLL_FLAG_NO_MACHINE_LOCK = 0x20;
constexpr int QORPOLL_FLAG_NO_WRITE_ARM = 0x40;   /* a write-registered socket is not re-armed */

constexpr int QORPOLL_FIXED_CLASSES = 5;
constexpr int QORPOLL_MAX_HANDLES = 61;

/* The classes of the main thread and the user-interface thread. */
constexpr int QORPOLL_CS_BUSY = 1;
constexpr int QORPOLL_CS_PUMP = 2;
constexpr int QORPOLL_CS_PHASE = 3;
constexpr int QORPOLL_CS_REALTIME = 4;

/* The monitor layer's hooks. Times are microseconds. */
typedef int64_t (*QorPollTimeSourceFn)(void);
typedef void (*QorPollNoteFn)(int64_t cookie, int64_t realNow, int64_t sourceNow);
/* A positive result defers the cookie timer by that many source microseconds. */
typedef int64_t (*QorPollDeferFn)(int64_t cookie, int64_t realNow);
/* Told the earliest type-0 deadline of class 0 (0: none). */
typedef void (*QorPollDeadlineFn)(int64_t deadline);
/* A handle that becomes signalled after timeoutUs, or 0 for none. */
typedef PlatHandle (*QorPollWaitTimerFn)(int64_t timeoutUs);

/* A one-shot time-source timer in class 0 (periodic must be false). */
int Poll_AddSourceTimer(PollerFunction f, void *data, int64_t delayUs, bool periodic,
                        UserRecMutex *lock);
bool Poll_RemoveSourceTimer(PollerFunction f, void *data, bool periodic);

/* A one-shot real-time timer in class 0 with a cookie for the two real-time hooks. */
int Poll_AddCookieTimer(PollerFunction f, void *data, int64_t delayUs, bool periodic,
                        UserRecMutex *lock, int64_t cookie);
bool Poll_RemoveCookieTimer(PollerFunction f, void *data, bool periodic);

/* False (nothing stored) when source is NULL or exactly one of note and deferral is. */
bool Poll_SetTimeSourceHooks(QorPollTimeSourceFn source, QorPollNoteFn note,
                             QorPollDeferFn deferral);
/* Stores the hook and tells it the current earliest deadline at once. */
void Poll_SetDeadlineHook(QorPollDeadlineFn hook);
void Poll_SetWaitTimerHook(QorPollWaitTimerFn hook);

/* Appends a class bound to the thread-table id; its index. */
int Poll_AddThreadClass(int threadId);
/* Drops every class from 5 upward. */
void Poll_DropThreadClasses(void);
/* When set, a wait that ends on window input does not peek at the queue. */
void Poll_SetNoPeek(int pollClass, bool value);

void Poll_StartMultithreaded(void);
void Poll_StopMultithreaded(void);
bool Poll_IsMultithreaded(void);

/* Wakes class 0's waiter (multithreaded mode, when it is bound or waited on). */
void Poll_WakeMain(void);

/* The machine starts running (set by the power-on). */
void Poll_MachineStarting(void);
bool Poll_IsMachineRunning(void);

/*
 * At every power-off: the machine no longer runs, the five monitor hooks
 * are dropped, and every entry flagged POLL_FLAG_REMOVE_AT_POWEROFF is
 * removed.
 */
void Poll_PowerOffSweep(void);

/*
 * A callback in the real-time class (class 4, polled by the user-interface
 * thread) with the given flags, type (POLL_REALTIME in every use), period
 * or delay and lock; the remove reports whether it was still registered.
 */
int Poll_AddRealTimeCallback(int flags, PollerFunction f, void *data, int type,
                             int64_t periodUs, UserRecMutex *lock);
bool Poll_RemoveRealTimeCallback(int flags, PollerFunction f, void *data, int type);

/*
 * The wait of a thread that polls a class while it waits for a variable
 * (the user-interface thread in class 4): passes of the class, each
 * running the class's due callbacks as the loop does (under the machine
 * lock and each callback's own lock) and then waiting at most until the
 * next deadline, until the size-byte variable (at most 64 bytes) differs
 * from what it held at the call or 1,000,000 microseconds have passed;
 * true when it changed. The writer stores the variable and then calls
 * QorPoll_NotifyChange with the class, which ends the wait at once.
 * Outside multithreaded mode (no other thread may add to the class then)
 * or for a class that does not exist it is Poll_WaitForChange, which runs
 * no callbacks.
 */
bool QorPoll_WaitForChange(int pollClass, const volatile void *variable, size_t size);
/* Poll_NotifyChange, and a wake of the class's waiter. */
void QorPoll_NotifyChange(int pollClass, const volatile void *variable);

/* Tests: the real clock (NULL: Hostinfo_SystemTimerUs). Only while no timer is registered. */
void QorPollSetClock(int64_t (*clock)(void));

/*
 * The statistics build's hooks around the poll loop's phases, in this slot
 * order (Stats_SetCurrent, Stats_Enter, Stats_Leave); empty slots are
 * skipped. Stats_SetPollHooks(NULL) puts the built-in empty table back.
 * The plain build never calls them.
 */
struct StatsCounterSet;
struct StatsSaveArea;
struct StatsPollHooks {
   void (*setCurrent)(StatsCounterSet *set);
   void (*enter)(StatsCounterSet *set, StatsSaveArea *save);
   void (*leave)(StatsCounterSet *set, StatsSaveArea *save);
};
void Stats_SetPollHooks(const StatsPollHooks *table);
const StatsPollHooks *Stats_GetPollHooks(void);
/* The real clock's time as the poll loop reads it (microseconds). */
int64_t QorPoll_Now(void);

/*
 * The classes the main thread polls while a machine runs (0 to 3: idle,
 * busy, pump, run phase) when this implementation is installed; under
 * another implementation, which has the main class only, that one.
 */
PollClassSet QorPoll_MainThreadClasses(void);
