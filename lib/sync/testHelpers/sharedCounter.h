/*
 * sharedCounter.h --
 *
 *    The record that the sync tests and their second process share through
 *    a mapped file: a named mutex and a counter it guards. The increment is
 *    deliberately slow (read, pause, write) so that a mutex that does not
 *    exclude loses updates.
 */
#pragma once

#include <sched.h>

#include "sync/syncMutex.h"

struct SharedCounter {
   SyncMutex mutex;
   volatile long counter;
};

static inline void
SharedCounter_SlowIncrement(SharedCounter *shared)
{
   long value = shared->counter;
   sched_yield();
   shared->counter = value + 1;
}
