/*
 * mainCall.cpp --
 *
 *    The main-thread call (contract and states in mainCall.h).
 */
#include "qor/devices/platform/mainCall.h"
#include "qor/lockName.h"

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/qorLocks.h"
#include "qor/qorPoll.h"
#include "thread/vthread.h"

void
MainCall_Init(MainCall *call, uint32_t rank)
{
   call->function = nullptr;
   call->data = nullptr;
   UserMutex_Init(&call->outer, rank - 1);
   UserRecMutex_Init(&call->inner, rank);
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
       * A one-shot callback: the periodic bit is the only one that would
       * keep it. It takes the inner lock itself (see MainCall_Execute).
       */
      if (Poll_AddRealTimeCallback(pollFlags & ~POLL_FLAG_PERIODIC, MainCall_Execute, call,
                                   POLL_REALTIME, 0, nullptr) != 0) {
         Log_Warning("MainCall: the poll loop refused the call.\n");
         call->state = MAINCALL_FAILED;
      }
      while (call->state != MAINCALL_DONE && call->state != MAINCALL_FAILED) {
         UserCondVar_WaitRec(&call->done, &call->inner);
      }
      call->requester = -1;
   }
   bool ran = false;
   if (call->state == MAINCALL_DONE) {
      call->state = MAINCALL_IDLE;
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
   call->state = MAINCALL_FAILED;
   UserCondVar_Signal(&call->done);
   UserRecMutex_Unlock(&call->inner);
}

void
MainCall_Execute(void *clientData)
{
   MainCall *call = static_cast<MainCall *>(clientData);
   /*
    * Under the inner lock, which the caller gave up in its wait (it was
    * queued on the condition before that). A record that failed meanwhile
    * runs nothing.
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
   UserRecMutex_Unlock(&call->inner);
   /*
    * The caller wakes with the lock free. It stays queued until this
    * signal, and the signal's last touch of the record comes before the
    * caller's wake-up, so the caller may let the record go at once.
    */
   UserCondVar_Signal(&call->done);
}
