/*
 * lockName.h --
 *
 *    Names for the VM process's user mutexes. Right after a module
 *    initialises one of its mutexes it names it here; while a namer is
 *    installed (the statistics build installs one with its log, so that
 *    per-slot lock statistics can be read by name) the name and the
 *    mutex's semaphore slot go to it, otherwise nothing happens.
 */
#pragma once

#include "sync/userlock.h"

typedef void (*QorLockNamer)(const char *name, const UserMutex *mutex);

/* Installs the namer (NULL removes it). */
void QorLock_SetNamer(QorLockNamer namer);

void QorLock_Name(const char *name, const UserMutex *mutex);
static inline void
QorLock_NameRec(const char *name, const UserRecMutex *mutex)
{
   QorLock_Name(name, &mutex->mutex);
}
