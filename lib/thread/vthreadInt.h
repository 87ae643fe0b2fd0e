/*
 * vthreadInt.h --
 *
 *    The thread table itself, shared by the files of the thread module
 *    (and its tests, and the VM process's own thread extensions that live
 *    in this module: the watched flag, the exit hook, fixed-id reservation
 *    and the scheduling words). Nothing outside lib/thread includes it.
 *
 *    Entry states: 0 free -> 1 in use (VThread_Init, VThread_AllocId, a
 *    program's reservation) -> 2 being released (VThread_FreeId) -> 0.
 *    State changes are compare-and-swaps and release stores. The other
 *    fields are written by the thread that owns the entry, by its creator
 *    before the thread starts, or by the thread that releases it; those
 *    that other threads read while the owner runs are atomics.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "thread/vthread.h"

enum {
   VTHREAD_STATE_FREE = 0,
   VTHREAD_STATE_IN_USE = 1,
   VTHREAD_STATE_RELEASING = 2,
};

typedef VThreadExitFn VThreadExitHook;

/*
 * Every member has an initialiser so that the table is constant-initialised:
 * a shared library's constructor may register its thread before the
 * library's dynamic initialisers run, and one of those would wipe it.
 */
struct VThreadEntry {
   std::atomic<uint32_t> state{0};
   char name[VTHREAD_NAME_SIZE]{};        /* empty when unnamed */
   std::atomic<uint8_t> watched{0};       /* its death ends the observer */
   std::atomic<uint8_t> adopted{0};       /* registered, not created here */
   std::atomic<uint8_t> fromPool{0};      /* id goes back to the pool */
   std::atomic<uint32_t> exitCalls{0};
   std::atomic<VThreadExitHook> exitHook{nullptr};
   std::atomic<uint8_t> exiting{0};
   std::atomic<uint32_t> sched[4]{};      /* three counters and a priority word */
   std::atomic<PlatHandle> nativeHandle{0};  /* the thread's own handle */
   std::atomic<uint32_t> nativeId{0};
};

/* Index of the priority word among the scheduling words. */
enum { VTHREAD_SCHED_PRIORITY = 3 };

/*
 * VThread_CreateThread with a stack size (0: the default) and a function
 * told the new thread's native id after it was created and before the
 * creator waits for it to start.
 */
typedef void (*VThreadCreatedFn)(uint32_t nativeId);
VThreadID VThreadCreate(VThreadFunc fn, void *arg, VThreadID id, const char *name,
                        size_t stackSize, VThreadCreatedFn created);

/* The entry of an id (0..95); NULL for any other id. */
VThreadEntry *VThreadGetEntry(VThreadID id);
