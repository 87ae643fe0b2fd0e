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
 * On the main thread: ends it (exit code 1) when a watched thread has
 * died, and releases the entries of adopted threads that have died. On
 * another thread: ends it when the main thread is watched and has died.
 */
void VThread_CheckWatchedThreads(void);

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
uint32_t VThread_GetNativeThreadId(VThreadID id);
