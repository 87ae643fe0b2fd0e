/*
 * platThread.h --
 *
 *    Native threads: creation that returns once the new thread runs,
 *    handles that a wait can test for the thread's end, thread-local
 *    storage slots, priorities and native thread ids.
 *
 *    A thread's handle is a platform handle (platform/platEvent.h) of a
 *    manual-reset event that becomes signalled when the thread has ended,
 *    so PlatWait_One (handle, 0) is the liveness test (WAIT_TIMEOUT: still
 *    running; WAIT_OBJECT_0: ended) and a thread handle may stand beside
 *    events in PlatWait_Any. Close it with PlatHandle_Close. A thread "ends"
 *    when it returns from its function, calls PlatThread_Exit, or (for a
 *    thread this layer did not create) when its thread-local storage is torn
 *    down by the C library.
 *
 *    Failures return 0 / false / PLAT_TLS_OUT_OF_INDEXES and leave the
 *    Windows error as the thread's last error (6 bad handle, 87 bad
 *    argument, 8 out of resources).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"

/* A thread's function; its result (the exit code) is not kept. */
typedef uint32_t (*PlatThreadFn)(void *arg);

/* Windows thread priorities. */
enum {
   PLAT_THREAD_PRIORITY_IDLE = -15,
   PLAT_THREAD_PRIORITY_LOWEST = -2,
   PLAT_THREAD_PRIORITY_BELOW_NORMAL = -1,
   PLAT_THREAD_PRIORITY_NORMAL = 0,
   PLAT_THREAD_PRIORITY_ABOVE_NORMAL = 1,
   PLAT_THREAD_PRIORITY_HIGHEST = 2,
   PLAT_THREAD_PRIORITY_TIME_CRITICAL = 15,
   /* GetThreadPriority's failure value. */
   PLAT_THREAD_PRIORITY_ERROR_RETURN = 0x7fffffff,
};

/* TlsAlloc's failure value. */
enum : uint32_t { PLAT_TLS_OUT_OF_INDEXES = 0xFFFFFFFFu };

/*
 * Starts fn (arg) on a new thread (CreateThread; stackSize 0 = default)
 * and returns its handle once the thread runs, storing its native id in
 * *nativeId when nativeId is not NULL. 0 on failure.
 */
PlatHandle PlatThread_Create(PlatThreadFn fn, void *arg, size_t stackSize,
                             uint32_t *nativeId);

/*
 * A new handle to the calling thread (DuplicateHandle of GetCurrentThread).
 * Works for every thread, also those this layer did not create.
 */
PlatHandle PlatThread_OpenCurrent(void);

/*
 * Ends the calling thread with the exit code (ExitThread); never returns.
 * A thread of this layer may end so also while a library's unload (whose
 * destructor waits for that thread) holds the loader's lock.
 */
[[noreturn]] void PlatThread_Exit(uint32_t exitCode);

/*
 * TerminateThread of another thread. The thread ends at its next
 * cancellation point of this host (a wait, poll(), a read, a sleep), its
 * stack unwinding as an exception would; a thread that computes without
 * reaching one is not stopped. Its handle becomes signalled when it has
 * ended. True once the end is asked for; false with 6 for a handle of
 * a thread that has ended or of no thread.
 * Like TerminateThread this is for threads that hold nothing another
 * thread needs: what the thread was doing is not finished.
 */
bool PlatThread_Terminate(PlatHandle thread);

/* The calling thread's native id (GetCurrentThreadId). */
uint32_t PlatThread_GetCurrentId(void);

/* The native id of a running thread's handle (GetThreadId); 0 on failure. */
uint32_t PlatThread_GetId(PlatHandle thread);

/*
 * Sets a thread's priority (SetThreadPriority): one of the values above.
 * The value is kept for PlatThread_GetPriority and applied as a nice level
 * while the thread runs; where this host refuses a higher scheduling
 * priority to an unprivileged process, the kept value still changes.
 */
bool PlatThread_SetPriority(PlatHandle thread, int priority);

/* The priority last set (NORMAL at start), or PLAT_THREAD_PRIORITY_ERROR_RETURN. */
int PlatThread_GetPriority(PlatHandle thread);

/*
 * Thread-local storage (TlsAlloc, TlsGetValue, TlsSetValue, TlsFree): a
 * process-wide slot with one pointer per thread, NULL in every thread at
 * first. PlatThread_TlsGet sets the last error to 0 on success, so that
 * a NULL value can be told from a bad slot (error 87).
 */
uint32_t PlatThread_TlsAlloc(void);
void *PlatThread_TlsGet(uint32_t slot);
bool PlatThread_TlsSet(uint32_t slot, void *value);
bool PlatThread_TlsFree(uint32_t slot);
