/*
 * snapshotPost.cpp --
 *
 *    The hand-over of a completion from a worker thread to the main loop.
 *    The default poll loop has no lock, so nothing but the main thread may
 *    add or remove its callbacks: the main thread registers a one-shot
 *    callback on an event beforehand, and the worker only sets the event.
 */
#include "qor/vmSnapshot/vmSnapshotInt.h"

#include "log/log.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"

#include <cstdlib>

struct SnapshotMainPost {
   PlatHandle event;
   void (*fn)(void *data);
   void *data;
};

namespace {

void
SnapshotPostRun(void *clientData)
{
   auto *post = static_cast<SnapshotMainPost *>(clientData);
   void (*fn)(void *) = post->fn;
   void *data = post->data;
   PlatHandle_Close(post->event);
   delete post;
   fn(data);
}

}  // namespace

SnapshotMainPost *
SnapshotPostArm(void (*fn)(void *data), void *data)
{
   PlatHandle event = PlatEvent_Create(false, false, nullptr);
   if (event == 0) {
      Log_Warning("SNAPSHOT: no event for a completion of another thread.\n");
      return nullptr;
   }
   auto *post = new SnapshotMainPost{event, fn, data};
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, SnapshotPostRun, post,
                        POLL_DEVICE, (intptr_t)event, nullptr) != POLL_STATUS_OK) {
      Log_Warning("SNAPSHOT: no main-loop callback for a completion of another thread.\n");
      PlatHandle_Close(event);
      delete post;
      return nullptr;
   }
   return post;
}

void
SnapshotPostSignal(SnapshotMainPost *post)
{
   PlatEvent_Set(post->event);
}

void
SnapshotPostDisarm(SnapshotMainPost *post)
{
   if (post == nullptr) {
      return;
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, SnapshotPostRun, post,
                       POLL_DEVICE);
   PlatHandle_Close(post->event);
   delete post;
}
