/*
 * platMutex.h --
 *
 *    Named mutexes as far as this system uses them: a name whose existence
 *    marks a running program. The mutex is a lock file under
 *    "$PELQAR_ROOT/mutexes/" held with an exclusive lock by the handle
 *    that created it, so it exists while that handle is open and goes
 *    with its process, however that ends. Other handles to an existing
 *    name hold nothing of that lock.
 *
 *    Ownership (WaitForSingleObject / ReleaseMutex) is a second lock
 *    file, "<name>.own" beside it, whose open-file-description write lock
 *    the owning handle holds: every process under the same root that opens
 *    the name waits on the same lock. The owner writes a mark into that
 *    file and clears it on release, so a waiter that finds the mark set
 *    took over from an owner whose process ended holding it
 *    (WAIT_ABANDONED_0). The owning thread may wait again (recursion);
 *    it releases as often as it waited.
 *
 *    The name's files go with its last handle (closed, or still open when
 *    its process exits through exit()).
 *
 *    Failures return NULL and leave the Windows error as the thread's
 *    last error.
 */
#pragma once

#include <cstdint>

typedef struct PlatMutex PlatMutex;

/*
 * CreateMutex with a name: a handle in every case; the last error is 183
 * (ERROR_ALREADY_EXISTS) when the mutex existed (this process's own
 * creating handle counts), else 0 and this handle holds it. initialOwner
 * changes nothing here. NULL for an empty or NULL name (123) or when the
 * lock file cannot be made.
 */
PlatMutex *PlatMutex_Create(const char *name, bool initialOwner);

/* OpenMutex: a handle when the mutex exists; NULL with 2 when none does. */
PlatMutex *PlatMutex_Open(const char *name);

/*
 * WaitForSingleObject on the mutex: INFINITE, 0 (try only) or a time-out
 * in milliseconds. WAIT_OBJECT_0 (0), WAIT_ABANDONED_0 (0x80; the caller
 * owns it then too), WAIT_TIMEOUT (258) or WAIT_FAILED (0xFFFFFFFF with the
 * last error set). Several threads may wait on one handle.
 */
uint32_t PlatMutex_Wait(PlatMutex *mutex, uint32_t timeoutMs);

/* ReleaseMutex: false with 288 (ERROR_NOT_OWNER) unless the calling
 * thread owns it. */
bool PlatMutex_Release(PlatMutex *mutex);

/* CloseHandle; the mutex goes when its creating handle is closed. NULL is accepted. */
void PlatMutex_Close(PlatMutex *mutex);
