/*
 * vmdbFakePoll.h --
 *
 *    A poll object for VMDB tests that records its registrations instead
 *    of reaching a poll loop; the test runs a "turn" by calling every
 *    registered function whose handle is signalled.
 */
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "platform/platEvent.h"
#include "vmdb/vmdbPoll.h"

/* Everything inline, so that each test file may include it. */

/* A poll object that records its registrations. */
struct FakePoll {
   VmdbPoll poll;
   struct Registration {
      int32_t kind;
      VmdbPollCallbackFn fn;
      void *data;
      PlatHandle handle;
   };
   std::vector<Registration> registrations;
   int adds = 0;

   FakePoll();
   /* One turn: calls every registration whose handle is signalled. */
   int Turn()
   {
      std::vector<Registration> now = registrations;
      int fired = 0;
      for (const Registration &r : now) {
         if (PlatWait_One(r.handle, 0) == WAIT_OBJECT_0) {
            r.fn(r.data);
            fired++;
         }
      }
      return fired;
   }
};

inline FakePoll *
Fake(VmdbPoll *poll)
{
   return reinterpret_cast<FakePoll *>(poll);
}

inline VmdbPoll *
FakeAddRef(VmdbPoll *poll)
{
   poll->refCount++;
   return poll;
}

inline void
FakeRelease(VmdbPoll *poll)
{
   poll->refCount--;
}

inline VmdbError
FakeAddCallback(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data,
                uintptr_t handle)
{
   Fake(poll)->registrations.push_back({kind, fn, data, (PlatHandle)handle});
   Fake(poll)->adds++;
   return VMDB_S_OK;
}

inline void
FakeRemoveCallback(VmdbPoll *poll, int32_t kind, VmdbPollCallbackFn fn, void *data)
{
   auto &r = Fake(poll)->registrations;
   for (auto it = r.begin(); it != r.end(); ++it) {
      if (it->kind == kind && it->fn == fn && it->data == data) {
         r.erase(it);
         return;
      }
   }
   ADD_FAILURE() << "removing a callback that is not registered";
}

inline const VmdbPollOps fakeOps = {FakeAddRef, FakeRelease, FakeAddCallback, FakeRemoveCallback,
                             nullptr, nullptr};

inline FakePoll::FakePoll()
{
   poll.ops = &fakeOps;
   poll.refCount = 1;
}

