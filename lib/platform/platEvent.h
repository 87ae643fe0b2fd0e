/*
 * platEvent.h --
 *
 *    Windows events and counting semaphores as waitable handles, and the
 *    waits on one or any of up to 64 of them.
 *
 *    A handle is a small non-zero number in a process-wide table (0 is no
 *    handle, as NULL is on Windows). Several handles may refer to one object
 *    (PlatHandle_Duplicate); the object goes when its last handle is closed.
 *
 *    Every object has a file descriptor that is readable exactly while the
 *    object is signalled (an eventfd for anonymous objects, a FIFO under
 *    $PELQAR_ROOT/events for named events), so a poll loop can put it into
 *    poll() beside its sockets. Readiness of that descriptor never takes the
 *    object: to take an automatic-reset event or a semaphore count after
 *    poll() reported it, call PlatWait_One(handle, 0); WAIT_OBJECT_0 means it
 *    was taken, WAIT_TIMEOUT that another waiter was faster.
 *
 *    Named events: every process that creates or opens the same name (under
 *    the same PELQAR_ROOT) refers to the same event; it lives while any
 *    process holds a handle to it and is forgotten, signalled state
 *    included, when the last one is closed.
 *
 *    Failures return 0 / false / WAIT_FAILED and leave the Windows error as
 *    the thread's last error (platform/platError.h): 6 for a bad handle, 87
 *    for a bad argument, 2 when a named event to open does not exist, 298
 *    when a semaphore would exceed its maximum.
 */
#pragma once

#include <cstdint>

#include "platform/platError.h"

typedef uint32_t PlatHandle;

enum : uint32_t {
   WAIT_OBJECT_0 = 0,
   WAIT_ABANDONED_0 = 0x80,
   WAIT_IO_COMPLETION = 0xC0,
   /* WAIT_TIMEOUT (258) is in platform/platError.h. */
   WAIT_FAILED = 0xFFFFFFFFu,
   INFINITE = 0xFFFFFFFFu,
   MAXIMUM_WAIT_OBJECTS = 64,
   ERROR_TOO_MANY_POSTS = 298,
};

/*
 * Creates an event (CreateEvent). A manual-reset event stays signalled
 * until PlatEvent_Reset; an automatic-reset one is taken (reset) by the one
 * wait that it ends. With a name, an existing event of that name is opened
 * instead: the handle is returned, manualReset and initialState are
 * ignored and the last error is 183 (ERROR_ALREADY_EXISTS); otherwise the
 * last error is 0. An empty name is refused (123). Returns 0 on failure.
 */
PlatHandle PlatEvent_Create(bool manualReset, bool initialState, const char *name);

/*
 * CreateWaitableTimer without a name: a timer (a timerfd) that becomes
 * signalled when its due time passes; a manual-reset timer stays
 * signalled until it is set again, another is taken by the wait it ends.
 */
PlatHandle PlatTimer_Create(bool manualReset);

/*
 * SetWaitableTimer without a completion routine: dueTime negative is
 * relative in 100-nanosecond units, else an absolute FILETIME; periodMs 0
 * fires once. Setting it again unsignals it.
 */
bool PlatTimer_Set(PlatHandle timer, int64_t dueTime, uint32_t periodMs);

/* Opens an existing named event (OpenEvent); 0 with error 2 when none. */
PlatHandle PlatEvent_Open(const char *name);

/* Signals the event (SetEvent). Setting a signalled event changes nothing. */
bool PlatEvent_Set(PlatHandle event);

/* Makes the event non-signalled (ResetEvent). */
bool PlatEvent_Reset(PlatHandle event);

/*
 * Ties a socket's readiness to an event (the base of the WSAEventSelect
 * stand-in): while tied, a wait on the event also ends, with the event's
 * index, when fd is ready for pollEvents (POLLIN, POLLOUT, ...; poll()'s
 * POLLHUP and POLLERR always count). That readiness does not change the
 * event's own state. fd -1 unties. Anonymous events only (error 87
 * otherwise).
 */
bool PlatEvent_TieFd(PlatHandle event, int fd, short pollEvents);

/*
 * What the calling thread's last wait found on fd when that wait ended
 * because fd, tied to event, was ready: true with the poll() events the
 * wait asked for (*asked) and those it got (*got). The record is the
 * thread's own, taken by this call and dropped by the thread's next wait;
 * false when there is none for this event and fd. This lets the reader
 * of a socket's events use the readiness that woke it instead of asking
 * the system again.
 */
bool PlatEvent_TakeTiedReadiness(PlatHandle event, int fd, short *asked, short *got);

/*
 * Creates an anonymous counting semaphore (CreateSemaphore) with an
 * initial count and a maximum (0 <= initial <= maximum, maximum >= 1).
 * A wait takes one count. Returns 0 on failure.
 */
PlatHandle PlatSemaphore_Create(int32_t initialCount, int32_t maximumCount);

/*
 * Adds count (>= 1) to the semaphore (ReleaseSemaphore); stores the count
 * before the release in *previous when previous is not NULL. Fails with
 * 298 and changes nothing when the maximum would be exceeded.
 */
bool PlatSemaphore_Release(PlatHandle semaphore, int32_t count, int32_t *previous);

/* A new handle to the same object (DuplicateHandle in this process). */
PlatHandle PlatHandle_Duplicate(PlatHandle handle);

/* Closes a handle (CloseHandle); error 6 for a handle that is not open. */
bool PlatHandle_Close(PlatHandle handle);

/* Whether the handle is open. */
bool PlatHandle_IsValid(PlatHandle handle);

/*
 * The object's descriptor, readable exactly while it is signalled (see the
 * head of this file; an anonymous object mirrors its state there from this
 * call on); -1 with error 6 for a bad handle. It stays owned by
 * the object: do not read, write or close it, and do not use it after the
 * object's last handle is closed.
 */
int PlatHandle_GetFd(PlatHandle handle);

/*
 * A number that names the handle's object for the life of the process:
 * never given to another object, shared by the object's duplicates (where
 * a descriptor number comes back for a new object once the old one is
 * gone); 0 with error 6 for a bad handle.
 */
uint64_t PlatHandle_GetObjectId(PlatHandle handle);

/*
 * Waits until the object is signalled or ms milliseconds have passed
 * (WaitForSingleObject; INFINITE = no limit, 0 = test only). Returns
 * WAIT_OBJECT_0, WAIT_TIMEOUT (258) or WAIT_FAILED.
 */
uint32_t PlatWait_One(PlatHandle handle, uint32_t ms);

/*
 * Waits until any of count (1..64) objects is signalled
 * (WaitForMultipleObjects, any one). Returns WAIT_OBJECT_0 + i for the
 * lowest index i that is signalled (an automatic-reset event or a
 * semaphore at i is taken, no other object is), WAIT_TIMEOUT or
 * WAIT_FAILED. The same handle may appear more than once.
 */
uint32_t PlatWait_Any(uint32_t count, const PlatHandle *handles, uint32_t ms);

/*
 * As PlatWait_Any, and also ends when one of fdCount further descriptors is
 * ready for its events (each fds[j].events as for poll(); POLLHUP and
 * POLLERR always count): then it returns WAIT_OBJECT_0 + count + j and
 * stores the ready events in fds[j].revents. Handles come before
 * descriptors when both are ready. count may be 0 here; count + fdCount
 * must be at most 64 + 1 (a window-message queue beside 64 handles).
 */
struct PlatWaitFd {
   int fd;
   short events;
   short revents;
};
uint32_t PlatWait_AnyOrFds(uint32_t count, const PlatHandle *handles,
                           uint32_t fdCount, PlatWaitFd *fds, uint32_t ms);
