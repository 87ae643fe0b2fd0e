/*
 * ruxServerProgress.cpp --
 *
 *    The automation server's progress hooks (ruxServerProgress.h).
 */
#include "qor/rux/ruxServerProgress.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerNotify.h"

namespace {

/* The handlers the hooks found in their slots. */
MsgCallback saved;

/* The first waiting take keeps key when the progress is a take's. */
void
NoteStart(const char *msgId, int key)
{
   if (key == 0) {
      Log_Message("RuxServer: the progress \"%s\" has no key\n", msgId != nullptr ? msgId : "");
      return;
   }
   if (msgId == nullptr || strncmp(msgId, RUX_SNAPSHOT_PROGRESS_MSGID,
                                   sizeof RUX_SNAPSHOT_PROGRESS_MSGID) != 0) {
      return;
   }
   RuxServer_Lock();
   RuxServerRequest *take = RuxServer_FirstPending(39);
   if (take != nullptr) {
      take->state.progressKey = key;
      Log_Message("RuxServer: request %u follows the snapshot progress %d\n", take->id, key);
   }
   RuxServer_Unlock();
}

}  // namespace

bool
RuxServer_ProgressHooksInstalled(void)
{
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   return cb.progressExtended == RuxServer_HookProgressUpdate;
}

void
RuxServer_InstallProgressHooks(void)
{
   if (RuxServer_ProgressHooksInstalled()) {
      return;
   }
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   bool start = cb.progressValueHook != nullptr || cb.progressValue != nullptr;
   if (!start || cb.progressExtended == nullptr || cb.progressCall == nullptr) {
      Log_Message("RuxServer: the message layer has no progress handlers to follow\n");
      return;
   }
   saved = cb;
   if (cb.progressValueHook != nullptr) {
      cb.progressValueHook = RuxServer_HookProgressStartList;
   } else {
      cb.progressValue = RuxServer_HookProgressStart;
   }
   cb.progressExtended = RuxServer_HookProgressUpdate;
   cb.progressCall = RuxServer_HookProgressEnd;
   Msg_SetHandlers(&cb);
   Log_Message("RuxServer: the progress hooks are installed\n");
}

int
RuxServer_HookProgressStart(const char *msgId, const char *text, int value)
{
   int key = saved.progressValue != nullptr ? saved.progressValue(msgId, text, value) : 0;
   NoteStart(msgId, key);
   return key;
}

int
RuxServer_HookProgressStartList(const MsgList *messages)
{
   int key = saved.progressValueHook != nullptr ? saved.progressValueHook(messages) : 0;
   NoteStart(messages != nullptr ? messages->id : nullptr, key);
   return key;
}

bool
RuxServer_HookProgressUpdate(int key, const char *msgId, const char *text, int a, int value)
{
   if (key != 0) {
      auto *record = static_cast<RuxServerNotification *>(calloc(1, sizeof(RuxServerNotification)));
      if (record != nullptr) {
         record->kind = 1;
         record->key = key;
         record->value = value;
         RuxServer_PostNotification(record);
      }
   }
   return saved.progressExtended != nullptr && saved.progressExtended(key, msgId, text, a, value);
}

int
RuxServer_HookProgressEnd(int key)
{
   RuxServer_Lock();
   RuxServer_ForEachPending([key](RuxServerRequest *r) {
      if (r->state.progressKey == key) {
         r->state.progressKey = 0;
      }
   });
   RuxServer_Unlock();
   return saved.progressCall != nullptr ? saved.progressCall(key) : 0;
}
