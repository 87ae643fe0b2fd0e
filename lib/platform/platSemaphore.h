/*
 * platSemaphore.h --
 *
 *    Named counting semaphores (CreateSemaphoreW with a name and security
 *    attributes, OpenSemaphoreW) over the anonymous semaphores of
 *    platform/platEvent.h: a process-wide table by machine root
 *    (PELQAR_ROOT) and name. The first creation makes the semaphore with
 *    its initial and maximum counts; later creations and opens of the
 *    same name under the same root give new handles to it (the creation
 *    then leaves 183, as Windows does, and its counts are ignored). The
 *    handles are the event layer's: PlatWait_One waits on one with a time
 *    limit, PlatSemaphore_Release releases it, PlatHandle_Close closes it.
 *
 *    The table keeps every named semaphore until the process ends (the
 *    system's named semaphores are made once per process and live as long
 *    as it does); a name is not shared with other processes.
 *
 *    The security descriptor is accepted (NULL: the default security of
 *    the process's user); on this host every process under one root is
 *    the user's, so it grants what the default does.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

struct PlatSecurityDescriptor;

/*
 * CreateSemaphoreW with a name: 0 with 87 for bad counts, 123 for an
 * empty or NULL name; the last error is 0 for a new semaphore, 183 for an
 * existing one.
 */
PlatHandle PlatSemaphore_CreateNamed(const PlatSecurityDescriptor *security, int32_t initialCount,
                                     int32_t maximumCount, const char *name);
/* OpenSemaphoreW: a new handle to the named semaphore; 0 with 2 when there is none. */
PlatHandle PlatSemaphore_OpenNamed(const char *name);
