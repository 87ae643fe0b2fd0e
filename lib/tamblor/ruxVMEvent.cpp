/*
 * ruxVMEvent.cpp --
 *
 *    What the VM process sends on its own: events of an operation in
 *    progress (progress, or a post on the operation's job) and events
 *    about the machine (properties, tools state, recording and replay,
 *    questions, debugger stub data, pause, snapshots, time markers, the
 *    debugger), posted to the handle's subscribers; the machine's side of
 *    every reply to an operation; the readiness request and its reply.
 */
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMMsg.h"

#include <cstring>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMPower.h"

uint32_t
RuxMsg_ReadU32(const uint8_t *message, uint32_t offset)
{
   uint32_t value;
   memcpy(&value, message + offset, sizeof value);
   return value;
}

uint64_t
RuxMsg_ReadU64(const uint8_t *message, uint32_t offset)
{
   uint64_t value;
   memcpy(&value, message + offset, sizeof value);
   return value;
}

bool
RuxMsg_GetCountedData(const uint8_t *message, uint32_t length, uint32_t offset,
                      const uint8_t **data, uint32_t *size)
{
   if (message == nullptr || length < offset || length - offset < 4) {
      return false;
   }
   uint32_t n = RuxMsg_ReadU32(message, offset);
   if (n > length - offset - 4) {
      return false;
   }
   *data = message + offset + 4;
   *size = n;
   return true;
}

namespace {

/* Body plus credential length of a message's header. */
uint64_t
RuxVMEventPayload(const uint8_t *message)
{
   return (uint64_t)RuxMsg_ReadU32(message, 14) + RuxMsg_ReadU32(message, 18);
}

/* An event of an operation in progress. */
void
RuxVMEventOfOperation(const uint8_t *message, uint32_t length, uint64_t cookie, int type)
{
   RuxOp *op = RuxOp_FindByCookie((uint32_t)cookie, (uint32_t)(cookie >> 32));
   if (op == nullptr) {
      Log_Message("Rux: event %d of a finished operation (cookie %llu) is dropped\n", type,
                  (unsigned long long)cookie);
      return;
   }
   if (type == RUX_EVENTTYPE_JOB_PROGRESS) {
      RuxOp_ApplyProgressMessage(message, length, op);
      return;
   }
   RuxHandleRecord *job = RuxHandle_Lookup(op->job, RUX_HANDLETYPE_JOB, nullptr);
   if (job == nullptr) {
      Log_Message("Rux: event %d for a job that is gone\n", type);
      return;
   }
   RuxHandle_PostEvent(job, type, 0);
}

}  // namespace

RuxError
RuxVMOnPropertyChangedEvent(const uint8_t *message, uint32_t length, RuxVMInfo *info)
{
   const uint8_t *list = nullptr;
   uint32_t size = 0;
   if (length <= 62 || !RuxMsg_GetCountedData(message, length, 59, &list, &size)) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   return RuxPropList_DeserializeMerge(&info->record->properties, list, size);
}

RuxError
RuxVMOnPauseEvent(RuxVMInfo *info, const uint8_t *message, uint32_t length)
{
   if (RuxVMEventPayload(message) < 56 || length < 56) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   uint32_t before = info->live->powerState;
   if (message[55] != 0) {
      info->live->powerState |= RUX_POWERSTATE_PAUSED;
   } else {
      info->live->powerState &= ~RUX_POWERSTATE_PAUSED;
   }
   (void)before;
   return RUX_OK;
}

RuxError
RuxVMOnTimeMarkerEvent(RuxVMInfo *info, const uint8_t *message, uint32_t length, RuxHandle list)
{
   (void)info;
   uint64_t payload = RuxVMEventPayload(message);
   if (payload < 59 || length < 59) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   uint32_t dataLength = RuxMsg_ReadU32(message, 55);
   if (payload - 59 < dataLength || (uint64_t)length - 59 < dataLength) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   RuxPropList *target = nullptr;
   if (RuxHandle_Lookup(list, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&target) == nullptr ||
       target == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   return RuxPropList_DeserializeMerge(target, message + 59, dataLength);
}

namespace {

/* A blob of the list as a new text with its terminating zero, or NULL. */
char *
RuxVMBlobText(RuxPropList *list, int32_t id, RuxError *err)
{
   int32_t size = 0;
   uint8_t *bytes = nullptr;
   *err = RuxPropList_GetBlob(list, id, 0, &size, &bytes);
   if (*err != RUX_OK) {
      return nullptr;
   }
   char *text = (char *)malloc((size_t)size + 1);
   if (text != nullptr) {
      memcpy(text, bytes, (size_t)size);
      text[size] = '\0';
   } else {
      *err = RUX_E_OUT_OF_MEMORY;
   }
   free(bytes);
   return text;
}

}  // namespace

RuxError
RuxVM_TakeStateTexts(RuxVMInfo *info, RuxPropList *list, bool *found)
{
   free(info->configText);
   free(info->snapshotDbText);
   info->configText = nullptr;
   info->snapshotDbText = nullptr;
   *found = false;
   RuxError err = RUX_OK;
   char *config = RuxVMBlobText(list, RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT, &err);
   char *db = config != nullptr ? RuxVMBlobText(list, RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT, &err)
                                : nullptr;
   if (config == nullptr || db == nullptr) {
      free(config);
      return err;
   }
   info->configText = config;
   info->snapshotDbText = db;
   *found = true;
   return RuxVM_RefreshSnapshotTree(info->record, true);
}

RuxError
RuxVMOnSnapshotChangedEvent(RuxVMInfo *info, const uint8_t *list, uint32_t length)
{
   RuxPropList temp{nullptr};
   RuxError err = RuxPropList_Deserialize(&temp, list, length, false);
   if (err != RUX_OK) {
      return err;
   }
   bool found = false;
   err = RuxVM_TakeStateTexts(info, &temp, &found);
   RuxPropList_Free(&temp);
   return err;
}

void
RuxVMHandleEvent(RuxVMInfo *info)
{
   RuxVMLive *live = info->live;
   const uint8_t *message = live->message;
   uint32_t length = live->messageLength;
   if (message == nullptr) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return;
   }
   if (length < RUX_EVENT_MIN_LENGTH) {
      return;
   }
   uint64_t cookie = RuxMsg_ReadU64(message, RUX_EVENT_COOKIE_OFFSET);
   int type = (int)RuxMsg_ReadU32(message, RUX_EVENT_TYPE_OFFSET);
   if (cookie != 0) {
      RuxVMEventOfOperation(message, length, cookie, type);
      return;
   }
   RuxHandle infoHandle = 0;
   RuxError err = RUX_OK;
   const uint8_t *data = nullptr;
   uint32_t size = 0;
   switch (type) {
   case RUX_EVENTTYPE_PROPERTY_CHANGED:
      err = RuxVMOnPropertyChangedEvent(message, length, info);
      if (err != RUX_OK) {
         Log_Message("Rux: a property event that does not read is dropped: %s\n",
                     Rux_GetErrorKind(err));
         return;
      }
      break;
   case RUX_EVENTTYPE_TOOLS_STATE_CHANGED: {
      RuxVMConn_QueryToolsState(info);
      int32_t state = 0;
      if (RuxPropList_GetInt(&info->record->properties, RUX_PROPERTY_VM_TOOLS_STATE, 0,
                             &state) == RUX_OK &&
          state != RUX_TOOLSSTATE_UNKNOWN) {
         RuxVMResetGuestInfo(info);
      }
      return;
   }
   case RUX_EVENTTYPE_VM_START_RECORDING:
   case RUX_EVENTTYPE_VM_STOP_RECORDING:
   case RUX_EVENTTYPE_VM_START_PLAYBACK:
   case RUX_EVENTTYPE_VM_STOP_PLAYBACK:
      live->recordReplayState = type == RUX_EVENTTYPE_VM_START_RECORDING   ? 1
                                : type == RUX_EVENTTYPE_VM_START_PLAYBACK ? 2
                                                                          : 0;
      break;
   case RUX_EVENTTYPE_DEBUGSTUB_EVENT:
      if (!RuxMsg_GetCountedData(message, length, 55, &data, &size)) {
         Log_Message("Rux: debugger stub data passes the event; dropped\n");
         return;
      }
      if (RuxPropertyList_Create(&infoHandle) == RUX_OK) {
         RuxPropList *list = nullptr;
         if (RuxHandle_Lookup(infoHandle, RUX_HANDLETYPE_PROPERTY_LIST, (void **)&list) !=
                nullptr &&
             list != nullptr) {
            RuxPropList_SetBlob(list, RUX_PROPERTY_DEBUGSTUB_EVENT_BLOB, (int32_t)size, data);
         }
      }
      break;
   case RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED:
      err = RuxVMOnPauseEvent(info, message, length);
      if (err != RUX_OK) {
         Log_Message("Rux: a pause event without its byte is dropped\n");
         return;
      }
      break;
   case RUX_EVENTTYPE_SNAPSHOT_CHANGED:
      if (!RuxMsg_GetCountedData(message, length, 59, &data, &size)) {
         Log_Message("Rux: a snapshot event's list passes the event; dropped\n");
         return;
      }
      err = RuxVMOnSnapshotChangedEvent(info, data, size);
      if (err != RUX_OK) {
         return;
      }
      break;
   case RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED:
      if (RuxPropertyList_Create(&infoHandle) != RUX_OK) {
         Log_Message("Rux: no list for a time marker\n");
         infoHandle = 0;
      } else {
         err = RuxVMOnTimeMarkerEvent(info, message, length, infoHandle);
         if (err != RUX_OK) {
            Log_Message("Rux: a time marker that does not read: %s\n", Rux_GetErrorKind(err));
         }
      }
      break;
   case RUX_EVENTTYPE_OPEN_MSG_POST:
   case RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST:
   case RUX_EVENTTYPE_CLOSE_MSG_POST: {
      bool close = type == RUX_EVENTTYPE_CLOSE_MSG_POST;
      if (length < (close ? (uint32_t)RUX_WINDOW_CLOSE_MIN_LENGTH
                          : (uint32_t)RUX_WINDOW_OPEN_FIXED_LENGTH)) {
         Log_Message("Rux: a window event of %u bytes is too short; dropped\n", length);
         return;
      }
      if (RuxPropertyList_Create(&infoHandle) != RUX_OK) {
         infoHandle = 0;
      }
      if (close) {
         RuxVMMsg_OnWindowClose(info, message, length, infoHandle);
      } else {
         RuxVMMsg_OnWindowOpen(info, message, length,
                               type == RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST, infoHandle);
      }
      break;
   }
   case RUX_EVENTTYPE_DEBUGGER_ATTACHED:
      live->debuggerAttached = 1;
      break;
   case RUX_EVENTTYPE_DEBUGGER_DETACHED:
      live->debuggerAttached = 0;
      break;
   default:
      break;
   }
   RuxHandle_PostEvent(info->record, type, infoHandle);
   Rux_ReleaseHandle(infoHandle);
}

void
RuxVMOnPowerReply(RuxVMInfo *info, RuxOp *op, const uint8_t *reply, uint32_t length,
                  bool *closeConnection)
{
   *closeConnection = false;
   if (length < RUX_REPLY_ERROR_OFFSET + 4 || RuxMsg_ReadU32(reply, RUX_REPLY_ERROR_OFFSET) != 0) {
      return;
   }
   RuxVMLive *live = info->live;
   uint32_t before = live->powerState;
   if (op->opcode == 2) {
      live->powerState &= ~RUX_POWERSTATE_RESETTING;
      if (live->recordReplayState != 0) {
         Log_Message("Rux: the reset ends record/replay state %u\n", live->recordReplayState);
      }
      live->recordReplayState = 0;
   }
   if ((live->powerState & RUX_POWERSTATE_POWERED_ON) == 0) {
      live->powerState &= ~RUX_POWERSTATE_TOOLS_RUNNING;
      RuxVMResetGuestInfo(info);
   }
   if ((op->opcode == RUX_OPCODE_POWER_OFF || op->opcode == RUX_OPCODE_SUSPEND) &&
       (op->argWord & (RUX_POWEROP_ARG_FROM_GUEST | RUX_POWEROP_ARG_KEEP_PROCESS)) == 0 &&
       (RuxMsg_ReadU32(reply, RUX_REPLY_FLAGS_OFFSET) & 0x1) == 0) {
      *closeConnection = true;
   }
   RuxVMPower_PostIfChanged(info, before);
}

void
RuxVMOnReadyChanged(RuxVMInfo *info, VmdbChange *)
{
   if (!RuxVM_IsConnected(info)) {
      Log_Message("Rux: the machine is ready, but not connected\n");
      return;
   }
   RuxOp *op = RuxVMConn_NewChainOp(info, 151, RuxVMOnReadyReply);
   if (op == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   RuxOp_Submit(op);
}

void
RuxVMOnReadyReply(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr) {
      return;
   }
   uint32_t length = 0;
   const uint8_t *reply = RuxVMConn_ReplyOf(info, op, &length);
   if (error != RUX_OK || reply == nullptr) {
      Log_Message("Rux: the ready request ends: %s\n", Rux_GetErrorKind(error));
      return;
   }
   const uint8_t *data = nullptr;
   uint32_t size = 0;
   RuxError err = RuxMsg_GetCountedData(reply, length, RUX_REPLY_DATA_OFFSET, &data, &size)
                     ? RuxVMPower_ImportState(info, data, size)
                     : RUX_E_INVALID_MESSAGE_BODY;
   if (err != RUX_OK) {
      Log_Message("Rux: the ready state does not import: %s\n", Rux_GetErrorKind(err));
   }
   RuxVMResetGuestInfo(info);
   RuxVMPublishGuestInfo(info);
   RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_QOR_FINISHED_INIT, 0);
}
