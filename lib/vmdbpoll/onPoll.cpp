/*
 * onPoll.cpp --
 *
 *    The VMDB poll object over the poll loop, and the process's database
 *    and poll object (see onPoll.h).
 */
#include "vmdbpoll/onPoll.h"

#include <cstdlib>

#include "misc/panic.h"
#include "pollDefault/poll.h"

namespace {

/* Periodic and read: stays registered and fires whenever the handle is signalled. */
const int VMDB_POLL_FLAGS = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

// Add and remove both build the set here from the same four words, so a removal names the set that
// the registration used.
PollClassSet
OnPollClassSet(const VmdbPoll *poll)
{
   PollClassSet set;
   for (int i = 0; i < 4; i++) {
      set.bits[i] = poll->classSet[i];
   }
   return set;
}

VmdbPoll *
OnPollAddRef(VmdbPoll *poll)
{
   poll->refCount++;
   return poll;
}

void
OnPollRelease(VmdbPoll *poll)
{
   if (--poll->refCount == 0) {
      free(poll);
   }
}

/* Kinds 1 (read side) and 2 (write side) register alike. */
VmdbError
OnPollAddCallback(VmdbPoll *poll, int32_t, VmdbPollCallbackFn fn, void *data,
                  uintptr_t eventHandle)
{
   // The event handle travels as the info argument of a device callback. ERROR and FULL both
   // become VMDB_E_FAIL, so a caller cannot tell them apart, and an unlisted status panics.
   int status = Poll_AddCallback(OnPollClassSet(poll), VMDB_POLL_FLAGS, fn, data, POLL_DEVICE,
                                 (intptr_t)eventHandle, nullptr);
   switch (status) {
   case POLL_STATUS_OK:
      return VMDB_S_OK;
   case POLL_STATUS_ERROR:
   case POLL_STATUS_FULL:
      return VMDB_E_FAIL;
   case POLL_STATUS_NOMEM:
      return VMDB_E_NO_MEMORY;
   case POLL_STATUS_BADARG:
      return VMDB_E_INVALID_ARG;
   default:
      NOT_REACHED();
   }
}

void
OnPollRemoveCallback(VmdbPoll *poll, int32_t, VmdbPollCallbackFn fn, void *data)
{
   // The handle is not passed, so the entry is identified by class set, flags, function, data and
   // type. These must equal the values given when adding.
   Poll_RemoveCallback(OnPollClassSet(poll), VMDB_POLL_FLAGS, fn, data, POLL_DEVICE);
}

const VmdbPollOps onPollOps = {
   OnPollAddRef,
   OnPollRelease,
   OnPollAddCallback,
   OnPollRemoveCallback,
   nullptr,
   nullptr,
};

// Each pointer holds one reference while set and is NULL otherwise.
VmdbDb *processDb;
VmdbPoll *processPoll;

} // namespace

VmdbPoll *
VmdbPoll_Alloc(const uint32_t classSet[4])
{
   auto *poll = static_cast<VmdbPoll *>(calloc(1, sizeof(VmdbPoll)));
   if (poll == nullptr) {
      return nullptr;
   }
   poll->ops = &onPollOps;
   for (int i = 0; i < 4; i++) {
      poll->classSet[i] = classSet[i];
   }
   poll->refCount = 1;
   return poll;
}

bool
Vmdb_SetProcessDb(VmdbDb *db, VmdbPoll *poll)
{
   // The earlier pair is released before the new references are taken, so the caller has to hold
   // its own references across this call.
   Vmdb_ClearProcessDb();
   Vmdb_AddDbRef(db);
   processDb = db;
   if (poll != nullptr) {
      processPoll = poll->ops->addRef(poll);
   }
   return true;
}

bool
Vmdb_ClearProcessDb(void)
{
   if (processPoll != nullptr) {
      processPoll->ops->release(processPoll);
      // Cleared after the release, so a repeated call does nothing.
      processPoll = nullptr;
   }
   if (processDb != nullptr) {
      Vmdb_ReleaseDb(processDb);
      processDb = nullptr;
   }
   return true;
}
