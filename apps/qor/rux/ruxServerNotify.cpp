/*
 * ruxServerNotify.cpp --
 *
 *    Main-thread notifications of the automation server (see
 *    ruxServerNotify.h) and the checkpoint events of the VM core
 *    (RuxServer_NotifySnapshot, qor/ruxNotices/ruxNotices.h, hands them to
 *    RuxServer_OnSnapshotEvent).
 */
#include "qor/rux/ruxServerNotify.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxSnapshotReq.h"
#include "sync/userlock.h"

namespace {

void
HandleLater(void *data)
{
   RuxServerNotification *record = static_cast<RuxServerNotification *>(data);
   RuxServer_HandleNotification(record);
   free(record);
}

}  // namespace

void
RuxServer_InstallNotices(void)
{
   static const RuxServerNotices notices = {RuxServer_OnStateChange, RuxServer_OnSnapshotEvent};
   RuxServer_SetNotices(&notices);
}

void
RuxServer_OnSnapshotEvent(int event)
{
   if (event == 1) {
      return;   /* progress comes with its key and value from the progress hooks */
   }
   RuxServerNotification *record =
      static_cast<RuxServerNotification *>(calloc(1, sizeof *record));
   if (record == nullptr) {
      Log_Warning("RuxServer: no memory for checkpoint event %d\n", event);
      return;
   }
   record->kind = event;
   RuxServer_PostNotification(record);
}

void
RuxServer_PostNotification(RuxServerNotification *record)
{
   VMMain *vm = Main_GetVMMain();
   if (vm == nullptr || vm->runState == MAIN_RUN_POWERED_OFF) {
      free(record);
      return;
   }
   UserRecMutex *lock = Main_GetMachineLock();
   if (lock == nullptr || UserRecMutex_TryLock(lock)) {
      RuxServer_HandleNotification(record);
      if (lock != nullptr) {
         UserRecMutex_Unlock(lock);
      }
      free(record);
      return;
   }
   /* Another thread holds the machine: the main loop handles it under the lock. */
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, HandleLater, record,
                        POLL_REALTIME, 0, nullptr) != POLL_STATUS_OK) {
      Log_Warning("RuxServer: notification %d could not be queued\n", record->kind);
      free(record);
   }
}

void
RuxServer_HandleNotification(const RuxServerNotification *record)
{
   switch (record->kind) {
   case 0:
   case 4:
   case 5:
      RuxServer_SendSnapshotEvent(nullptr);
      break;
   case 1:
      RuxServer_SendRequestProgress(record->key, record->value);
      break;
   case 2:
   case 3:
      /* A take that waits for its memory state is answered now. */
      RuxServer_AnswerDeferredTake(record->kind == 2);
      break;
   default:
      NOT_REACHED();
   }
}
