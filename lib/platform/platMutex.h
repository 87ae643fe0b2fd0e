/*
 * platMutex.h --
 *
 *    Named mutexes as far as this system uses them: a name whose existence
 *    marks a running program. The mutex is a lock file under
 *    "$PELQAR_ROOT/mutexes/" held with an exclusive flock by the handle
 *    that created it, so it exists while that handle is open and goes
 *    with its process, however that ends. Other handles to an existing
 *    name hold nothing. There is no waiting on or releasing of ownership.
 *
 *    Failures return NULL and leave the Windows error as the thread's
 *    last error.
 */
#pragma once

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

/* CloseHandle; the mutex goes when its creating handle is closed. NULL is accepted. */
void PlatMutex_Close(PlatMutex *mutex);
