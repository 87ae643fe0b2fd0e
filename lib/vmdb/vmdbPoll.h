/*
 * vmdbPoll.h --
 *
 *    The poll object through which VMDB code puts callbacks into a
 *    process's poll loop. It is reference-counted and always called through
 *    its operation table (slot 0 takes a reference, slot 1 drops one).
 *    The poll object over the process's poll loop is made by
 *    VmdbPoll_Alloc (vmdbpoll/onPoll.h); the database code only calls
 *    through the table.
 *
 *    Slots: addCallback registers fn(data) to run whenever the Win32 event
 *    handle is signalled (kind 1 read side, 2 write side), answering a
 *    VMDB status; removeCallback undoes it; the timer slots may be NULL.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbPoll;

typedef void (*VmdbPollCallbackFn)(void *data);

/*
 * Filled by each poll: the default one (lib/vmdbpoll/onPoll.cpp,
 * VmdbPoll_Alloc) and the automation client's adapter
 * (lib/tamblor/ruxPollAdapter.cpp, RuxPollAdapter_Alloc).
 */
struct VmdbPollOps {
   VmdbPoll *(*addRef)(VmdbPoll *poll);
   void (*release)(VmdbPoll *poll);
   VmdbError (*addCallback)(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data,
                            uintptr_t eventHandle);
   void (*removeCallback)(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data);
   VmdbError (*addTimer)(VmdbPoll *poll, VmdbPollCallbackFn fn, void *data, int64_t periodUs);
   void (*removeTimer)(VmdbPoll *poll, VmdbPollCallbackFn fn, void *data);
};

struct VmdbPoll {
   const VmdbPollOps *ops;
   uint32_t classSet[4];
   int32_t refCount;
};
