/*
 * mainCall.cpp --
 *
 *    The main-thread call (contract and states in mainCall.h).
 */
#include "qor/poll/mainCall.h"
#include "qor/locks/lockName.h"

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "thread/vthread.h"

void
MainCall_Init(MainCall *call, uint32_t rank)
{
   call->function = nullptr;
   call->data = nullptr;
   UserMutex_Init(&call->outer, rank - 1);
   UserRecMutex_Init(&call->inner, rank);
   call->waiting = false;
   call->failAfterDone = false;
   QorLock_Name("mainCallOuter", &call->outer);
   QorLock_NameRec("mainCallInner", &call->inner);
   UserCondVar_Init(&call->done);
   call->requester = -1;
   call->state = MAINCALL_IDLE;
   call->initialized = true;
}

void
MainCall_Destroy(MainCall *call)
{
   if (!call->initialized) {
      return;
   }
   UserMutex_Destroy(&call->outer);
   UserRecMutex_Destroy(&call->inner);
   call->initialized = false;
}

bool
MainCall_Run(MainCall *call, MainCallFn function, void *data, int pollFlags)
{
   /* A record never set up has no locks to take. */
   if (!call->initialized) {
      return false;
   }
   UserMutex_Lock(&call->outer);
   UserRecMutex_Lock(&call->inner);
   if (call->state == MAINCALL_IDLE) {
      call->function = function;
      call->data = data;
      call->state = MAINCALL_QUEUED;
      call->requester = VThread_GetCurrentId();
      /*
       * The callback is registered with the inner lock free: the poll
       * thread it wakes then finds the lock open instead of spinning on it
       * until this thread waits. The outer lock keeps other callers out
       * meanwhile, and the state is tested under the inner lock before
       * every wait, so a call that ran before this thread waits is seen.
       * A one-shot callback: the periodic bit is the only one that would
       * keep it.
       */
      UserRecMutex_Unlock(&call->inner);
      bool refused = Poll_AddRealTimeCallback(pollFlags & ~POLL_FLAG_PERIODIC, MainCall_Execute,
                                              call, POLL_REALTIME, 0, nullptr) != 0;
      UserRecMutex_Lock(&call->inner);
      if (refused) {
         Log_Warning("MainCall: the poll loop refused the call.\n");
         call->state = MAINCALL_FAILED;
      }
      while (call->state != MAINCALL_DONE && call->state != MAINCALL_FAILED) {
         call->waiting = true;
         UserCondVar_WaitRec(&call->done, &call->inner);
         call->waiting = false;
      }
      call->requester = -1;
   }
   bool ran = false;
   if (call->state == MAINCALL_DONE) {
      call->state = call->failAfterDone ? MAINCALL_FAILED : MAINCALL_IDLE;
      ran = true;
   }
   UserRecMutex_Unlock(&call->inner);
   UserMutex_Unlock(&call->outer);
   return ran;
}

void
MainCall_SetFailed(MainCall *call)
{
   UserRecMutex_Lock(&call->inner);
   if (call->state == MAINCALL_DONE) {
      /* The call ran: its caller returns true, and the record fails after it. */
      call->failAfterDone = true;
   } else {
      call->state = MAINCALL_FAILED;
   }
   UserCondVar_Signal(&call->done);
   UserRecMutex_Unlock(&call->inner);
}

void
MainCall_Execute(void *clientData)
{
   MainCall *call = static_cast<MainCall *>(clientData);
   /*
    * Under the inner lock, which the caller gave up to register this
    * callback; whether it sleeps on the condition yet is in waiting. A
    * record that failed meanwhile runs nothing.
    */
   UserRecMutex_Lock(&call->inner);
   if (call->state != MAINCALL_QUEUED) {
      UserRecMutex_Unlock(&call->inner);
      return;
   }
   Main_SetGlobalLock(true);
   call->state = MAINCALL_RUNNING;
   call->function(call->data);
   call->state = MAINCALL_DONE;
   Main_SetGlobalLock(false);
   bool wake = call->waiting;
   UserRecMutex_Unlock(&call->inner);
   /*
    * The caller wakes with the lock free. A caller that sleeps stays queued
    * until this signal, and the signal's last touch of the record comes
    * before the caller's wake-up, so the caller may let the record go at
    * once. A caller that did not sleep yet sees the state when it takes
    * the lock, and is not signalled: it may be gone with its record.
    */
   if (wake) {
      UserCondVar_Signal(&call->done);
   }
}
