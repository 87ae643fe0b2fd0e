/*
 * vthread.h --
 *
 *    The process's thread table: every thread that runs code of the code
 *    base has a small id (0 to 95) and an entry in one table of 96 entries.
 *    The id names the thread in log lines, selects per-thread resources and
 *    lets the process notice when a thread it depends on has died.
 *
 *    Ids: 3 is the main thread (unless VThread_Init is given another);
 *    36 to 95 are the pool that VThread_AllocId hands out; the other ids
 *    are fixed ids that a program reserves for its own threads.
 *    VTHREAD_INVALID_ID (-1) and ids of 96 and above mean "no id".
 *
 *    A thread started with the operating system's own functions is adopted
 *    the first time it asks for its id: it gets a pool id and the default
 *    name "vthread-<id>". The last thread that ends through this layer
 *    (VThread_ExitThread, or returning from a VThread_CreateThread function)
 *    while no other registered thread lives ends the process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"

typedef int VThreadID;

enum {
   VTHREAD_INVALID_ID = -1,
   VTHREAD_MAX_THREADS = 96,
   VTHREAD_MAIN_ID_DEFAULT = 3,
   VTHREAD_POOL_FIRST = 36,
   VTHREAD_POOL_LAST = 95,
   VTHREAD_NAME_SIZE = 32,   /* NUL included */
};

/* A thread's function, run by VThread_CreateThread. */
typedef void (*VThreadFunc)(void *arg);

/* Called with (id, true) on a thread that starts, (id, false) when its entry is released. */
typedef void (*VThreadCallback)(VThreadID id, bool started);

/*
 * Registers the calling thread as the main thread under id (-1 = 3) with
 * the name (NULL = "vthread-<id>"). Only the first call in a process has
 * an effect.
 */
void VThread_Init(VThreadID id, const char *name);

/*
 * Registers the calling thread under id (-1 = from the pool) unless it is
 * registered already, then names it: an entry that has a name is only
 * renamed (NULL gives the default name); otherwise it is named, marked
 * adopted, and the thread callback is told it started. Returns the
 * thread's id, -1 when none could be given.
 */
VThreadID VThread_ReinitializeThread(VThreadID id, const char *name);

/* The calling thread's id; a thread that has none is adopted first. */
VThreadID VThread_GetCurrentId(void);

/*
 * The thread-local slot that holds each registered thread's id plus one:
 * VThread_InitTls makes it (once; no slot left stops the process), and
 * VThread_GetTlsId reads the calling thread's id from it, -1 for a thread
 * that is not registered. Neither registers the thread nor changes the
 * last error.
 */
void VThread_InitTls(void);
VThreadID VThread_GetTlsId(void);

/*
 * The calling thread's name (borrowed; valid while its entry is), or
 * "unknown" when it has no entry in use. Never registers the thread and
 * never logs: the log calls it for every line.
 */
const char *VThread_GetCurrentName(void);

/*
 * Starts fn (arg) on a new thread under id (-1 = from the pool; a fixed id
 * must be reserved, state in use, by the caller) named name (NULL = the
 * default). Returns once the thread runs: its id, or -1 when no id was
 * free or the thread could not be started (then a message is on the
 * pending message list and a pool id is returned to the pool).
 */
VThreadID VThread_CreateThread(VThreadFunc fn, void *arg, VThreadID id, const char *name);

/*
 * Releases the entry of a thread that has ended or is ending: waits for
 * another thread's end (unless it was adopted), tells the thread callback,
 * closes the native handle and gives a pool id back.
 */
void VThread_DestroyThread(VThreadID id);

/* Ends the calling thread, or the process when no other registered thread lives. */
[[noreturn]] void VThread_ExitThread(void);

/*
 * Ends the calling thread with code, or the process with code when no
 * other registered thread lives. The thread stays marked watched, so the
 * watcher notices that it died.
 */
[[noreturn]] void VThread_ExitWithCode(int code);

/*
 * On the main thread: ends it (exit code 1) when a watched thread has
 * died, and releases the entries of adopted threads that have died. On
 * another thread: ends it when the main thread is watched and has died.
 */
void VThread_CheckWatchedThreads(void);

/* VThread_CheckWatchedThreads as a poll callback (the data is ignored). */
void VThread_WatchTick(void *data);

/* A free pool id (now in use), or -1. */
VThreadID VThread_AllocId(void);

/* Releases an entry that is in use (anything else stops the process). */
void VThread_FreeId(VThreadID id);

/* Whether the entry of id is in use. */
bool VThread_IsInUse(VThreadID id);

/* Installs (a second one stops the process) or, with NULL, clears the thread callback. */
void VThread_SetThreadCallback(VThreadCallback callback);

/* The entry's native thread handle (platform/platThread.h) and native id; 0 when none. */
PlatHandle VThread_GetNativeHandle(VThreadID id);
uint32_t VThread_GetNativeId(VThreadID id);

/* ---------------------------------------------------------------------
 * The VM process's additions.
 * ------------------------------------------------------------------- */

/* A thread's exit function, called with the exit code when it ends. */
typedef void (*VThreadExitFn)(int code);

/* Takes a free entry (state in use); an entry that is not free stops the process. */
void VThread_Claim(VThreadID id);

/* Sets or clears the entry's watched flag (its death ends the watcher). */
void VThread_SetStateByte(VThreadID id, uint8_t value);

/*
 * The calling thread's exit function (the thread is registered first
 * when it has no id); setting one while one is set stops the process;
 * NULL clears it.
 */
void VThread_SetExitFunction(VThreadExitFn fn);

/*
 * On thread 0 only (else the process stops): releases the ids an earlier
 * call reserved and claims ids 4 to n + 3.
 */
void VThread_ReserveIds(int n);

/*
 * Adds the deltas to the thread's counts of busy, high and time-critical
 * requests and applies the priority they ask for when it changed: normal
 * without busy requests, else time-critical with a critical request,
 * else highest with a high request, else above normal.
 */
void VThread_AddTimes(VThreadID id, int32_t busy, int32_t high, int32_t critical);

/*
 * Applies a Windows priority (platform/platThread.h) to the thread,
 * clamped into the range when one is set, and keeps it; a failure is
 * logged with the Windows error left as the last error.
 */
void VThread_SetPriority(VThreadID id, int priority);
int VThread_GetPriority(VThreadID id);

/* Sets (or with set false removes) the range every applied priority is clamped into. */
void VThread_SetPriorityRange(bool set, int minimum, int maximum);

/* The stack of a thread kind: 2 MB for kinds 0, 1 and 3, 1 MB for others (logged). */
size_t VThread_StackSizeForKind(int kind);

/* What VThread_StartNativeThread starts: fn (arg) under id (reserved) named name. */
struct VThreadStartInfo {
   VThreadID id;
   int kind;
   VThreadFunc fn;
   void *arg;
   const char *name;
};

/*
 * Starts the thread with the stack of its kind, tells the authorization
 * service about it when the process uses the service, and returns once
 * the thread runs; false (a message pending) when it cannot be started.
 */
bool VThread_StartNativeThread(const VThreadStartInfo *start);
