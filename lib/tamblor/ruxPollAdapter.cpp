/*
 * ruxPollAdapter.cpp --
 *
 *    The client's own poll object (tamblor/ruxVMConn.h): every VMDB
 *    context of the client, the VMDB pipe connection's included, puts its
 *    callbacks into the process's poll loop through it, in poll classes 0
 *    and 1. Like every poll object it is used on the thread that runs the
 *    loop; its count is a plain counter.
 */
#include "tamblor/ruxVMConn.h"

#include <cstdlib>
#include <cstring>

#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdbPoll.h"

namespace {

PollClassSet
RuxPollAdapterClasses(void)
{
   PollClassSet set = PollClassSet_Singleton(POLL_CS_MAIN);
   set.bits[0] |= PollClassSet_Singleton(1).bits[0];
   return set;
}

/* The poll flags of a registration: periodic, reading when either side bit is given. */
int
RuxPollAdapterFlags(int32_t kind)
{
   int flags = POLL_FLAG_PERIODIC;
   if ((kind & 0x1) != 0 || (kind & 0x2) != 0) {
      flags |= POLL_FLAG_READ;
   }
   return flags;
}

VmdbPoll *
RuxPollAdapterAddRefOp(VmdbPoll *poll)
{
   RuxPollAdapter_AddRef(poll);
   return poll;
}

VmdbError
RuxPollAdapterAddCallbackOp(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data,
                            uintptr_t eventHandle)
{
   return RuxPollAdapter_AddCallback(poll, kind, fn, data, eventHandle);
}

const VmdbPollOps ruxPollAdapterOps = {
   RuxPollAdapterAddRefOp,
   RuxPollAdapter_Release,
   RuxPollAdapterAddCallbackOp,
   RuxPollAdapter_RemoveCallback,
   nullptr,
   nullptr,
};

}  // namespace

VmdbPoll *
RuxPollAdapter_Alloc(void)
{
   VmdbPoll *poll = static_cast<VmdbPoll *>(calloc(1, sizeof *poll));
   if (poll == nullptr) {
      return nullptr;
   }
   poll->ops = &ruxPollAdapterOps;
   PollClassSet set = RuxPollAdapterClasses();
   memcpy(poll->classSet, set.bits, sizeof poll->classSet);
   poll->refCount = 1;
   return poll;
}

void
RuxPollAdapter_AddRef(VmdbPoll *poll)
{
   poll->refCount++;
}

void
RuxPollAdapter_Release(VmdbPoll *poll)
{
   if (--poll->refCount == 0) {
      memset(poll, 0, sizeof *poll);
      free(poll);
   }
}

VmdbError
RuxPollAdapter_AddCallback(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data,
                           uintptr_t eventHandle)
{
   (void)poll;
   int status = Poll_AddCallback(RuxPollAdapterClasses(), RuxPollAdapterFlags(kind), fn, data,
                                 POLL_DEVICE, (intptr_t)eventHandle, nullptr);
   switch (status) {
   case POLL_STATUS_OK:
      return VMDB_S_OK;
   case POLL_STATUS_NOMEM:
      return VMDB_E_NO_MEMORY;
   case POLL_STATUS_BADARG:
      return VMDB_E_INVALID_ARG;
   default:
      return VMDB_E_FAIL;
   }
}

void
RuxPollAdapter_RemoveCallback(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data)
{
   (void)poll;
   Poll_RemoveCallback(RuxPollAdapterClasses(), RuxPollAdapterFlags(kind), fn, data,
                       POLL_DEVICE);
}
