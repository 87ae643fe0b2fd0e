/*
 * ruxServerDispatch.cpp --
 *
 *    The request dispatcher, the pending-request list and the deferred
 *    queue of the automation server (qor/rux/ruxServerDispatch.h draws a
 *    request's states; the opcode cases are in ruxServerOpTable.cpp).
 */
#include "qor/rux/ruxServerDispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/mem.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/qorRunState.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerNotify.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/state/checkpoint.h"
#include "tamblor/ruxMsg.h"
#include "vmdb/vmdb.h"

namespace {

/* The setting that opens a class-2 command to connections that are not trusted. */
const char RUX_PERMISSION_PATTERN[] = "rux.permission.%s";
const size_t RUX_PERMISSION_NAME_MAX = 64;

struct DispatchState {
   RuxServerRequest *pending;     /* newest first */
   uint32_t lastId;
   RuxDeferredEntry *deferredHead;
   RuxDeferredEntry *deferredTail;
   uint32_t busyCount;
   uint32_t dialogCount;
   bool notReady;
   bool starting;
   bool waitInsteadOfFailing;
   bool listenerPresent;
   bool guestPath;
   bool systemAgent;
   bool sessionAgent;
   int logLevel;
};

DispatchState ds;

struct Locked {
   Locked() { RuxServer_Lock(); }
   ~Locked() { RuxServer_Unlock(); }
};

uint32_t
U32(const uint8_t *message, size_t offset)
{
   return RuxServerMsg_GetU32(message, offset);
}

/* Body word index (0 first, at 51) when the body holds it. */
bool
BodyWord(const uint8_t *message, uint32_t index, uint32_t *value)
{
   uint32_t need = 4 * (index + 1);
   if (U32(message, 14) < need || U32(message, 6) < RUX_HEADER_LENGTH + need) {
      return false;
   }
   *value = U32(message, RUX_HEADER_LENGTH + 4 * index);
   return true;
}

void
ReplyError(RuxServerConnection *conn, const uint8_t *message, RuxError error)
{
   RuxServer_SendReply(conn, message, 0, nullptr, (uint32_t)error, (uint32_t)(error >> 32), 0, 0);
}

/*
 * Queues the message for a later dispatch: the connection's current
 * message leaves its slot; one from the queue is moved; any other that
 * the transport keeps is copied.
 */
void
DeferMessage(RuxServerConnection *conn, uint8_t *message, bool fromTransport,
             PlatSocket passedHandle)
{
   uint8_t *owned = message;
   if (message == conn->message) {
      conn->message = nullptr;
   } else if (fromTransport) {
      uint32_t total = U32(message, 6);
      owned = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
      memcpy(owned, message, total);
   }
   RuxDeferredEntry *entry = static_cast<RuxDeferredEntry *>(MEM_CALLOC_OR_DIE(1, sizeof *entry));
   entry->connection = conn;
   entry->message = owned;
   entry->passedHandle = passedHandle;
   RuxServer_AppendDeferred(entry);
}

void
FreeDeferredEntry(RuxDeferredEntry *entry)
{
   if (entry->passedHandle != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(entry->passedHandle);
   }
   free(entry->message);
   free(entry);
}

/* The request record: the message taken from the slot (or copied when the transport keeps it). */
RuxServerRequest *
NewRequest(RuxServerConnection *conn, uint8_t *message, bool fromTransport,
           PlatSocket passedHandle)
{
   RuxServerRequest *request =
      static_cast<RuxServerRequest *>(MEM_CALLOC_OR_DIE(1, sizeof *request));
   request->connection = conn;
   request->passedHandle = passedHandle;
   request->state.snapshotSlot = -1;
   RuxServer_InstallNotices();
   if (message == conn->message) {
      conn->message = nullptr;
      request->message = message;
   } else if (fromTransport) {
      uint32_t total = U32(message, 6);
      request->message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
      memcpy(request->message, message, total);
   } else {
      request->message = message;
   }
   Locked guard;
   do {
      ds.lastId++;
   } while (ds.lastId == 0);
   request->id = ds.lastId;
   request->next = ds.pending;
   ds.pending = request;
   return request;
}

/* Runs the opcode's case; *own when the handler answers itself, *done when answered at once. */
RuxError
RunOpcode(RuxServerConnection *conn, RuxServerRequest *request, bool *own, bool *done)
{
   const uint8_t *message = request->message;
   uint32_t opcode = U32(message, 23);
   const RuxServerOpCase *c = RuxServer_FindOpCase(opcode);
   *own = false;
   *done = false;
   if (c == nullptr) {
      if ((message[22] & RUX_MSGFLAG_FORWARD_TO_GUEST) == 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_COMMAND, "opcode %u has no handler", opcode);
      }
      RuxError err = RuxServer_ForwardToGuest(conn, request);
      if (err != 0) {
         return err;
      }
      if (opcode == 46) {
         uint32_t word;
         if (!BodyWord(request->message, 0, &word)) {
            return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
         }
         request->state.firstBodyWord = word;
         request->state.forwardResult = 0;
      }
      return RuxServer_SendToGuestDefault(request, request->message);
   }
   RuxError err = 0;
   if ((c->flags & RUX_OP_HOST_ACCESS) != 0) {
      err = RuxServer_CheckHostAccess();
   }
   if (err == 0 && (c->flags & RUX_OP_FORWARD) != 0) {
      err = RuxServer_ForwardToGuest(conn, request);
   }
   if (err != 0) {
      return err;
   }
   /* Forwarding may have rebuilt the message. */
   message = request->message;
   *own = (c->flags & RUX_OP_OWN_REPLY) != 0;
   *done = (c->flags & RUX_OP_DONE) != 0;
   uint32_t word = 0;
   switch (c->flags & RUX_OP_SPECIAL ? opcode : 0) {
   case 4:
      if (RuxServer_IsGuestPathReady(request)) {
         if (!BodyWord(message, 0, &word)) {
            return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
         }
         request->state.firstBodyWord = word;
         return RuxServer_SendToGuestDefault(request, message);
      }
      return RuxServer_GuestRunProgram(request, message);
   case 8:
      if (!BodyWord(message, 1, &word)) {
         return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      }
      request->state.firstBodyWord = word;
      return RuxServer_SendToGuestDefault(request, message);
   case 51:
      err = RuxServer_CheckVmProperties(request, message);
      if (err == 0 && request->state.forwardResult != 0) {
         err = RuxServer_ForwardToGuest(conn, request);
         return err != 0 ? err : RuxServer_SendToGuestDefault(request, request->message);
      }
      *done = true;
      return err;
   case 58:
      if (Config_GetBool(false, "rux.hostAccess")) {
         *own = true;
         return RuxServer_CaptureScreen(request, message);
      }
      err = RuxServer_ForwardToGuest(conn, request);
      if (err != 0) {
         return err;
      }
      return RuxServer_IsGuestPathReady(request)
                ? RuxServer_SendToGuestDefault(request, request->message)
                : RuxServer_GuestCredCommand(request, request->message);
   case 88:
   case 89:
      if (!BodyWord(message, 0, &word)) {
         return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      }
      switch (word) {
      case 1:
         return opcode == 88 ? RuxServer_ReadGuestVariable(request, message)
                             : RuxServer_WriteGuestVariable(request, message);
      case 2:
         return opcode == 88 ? RuxServer_ReadConfigVariable(request, message)
                             : RuxServer_WriteConfigVariable(request, message);
      case 3:
      case 4:
         err = RuxServer_ForwardToGuest(conn, request);
         return err != 0 ? err : RuxServer_SendToGuestDefault(request, request->message);
      default:
         return RUX_LOG_ERROR_MSG(RUX_E_OP_NOT_SUPPORTED_ON_GUEST, "variable kind %u", word);
      }
   case 122:
   case 123:
      return RuxServer_PauseOp(request, message, opcode == 122);
   case 127:
      return RuxServer_SubscribeMessages(request, message, conn);
   case 174:
      return RuxServer_GetSessionNonce(request, message, conn);
   default:
      break;
   }
   if ((c->flags & RUX_OP_AGENT) != 0 && RuxServer_IsGuestPathReady(request)) {
      return RuxServer_SendToGuestDefault(request, message);
   }
   return c->handler(request, message);
}

/* Step 13: a message that made no request record. */
void
NotRecorded(uint8_t *message, bool fromTransport, PlatSocket passedHandle)
{
   if (!fromTransport) {
      free(message);
   }
   if (passedHandle != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(passedHandle);
   }
}

}  // namespace

void
RuxServer_SetNotReady(bool value)
{
   Locked guard;
   ds.notReady = value;
}

void
RuxServer_SetStarting(bool value)
{
   if (value) {
      RuxServer_InstallNotices();
   }
   Locked guard;
   ds.starting = value;
}

void
RuxServer_SetWaitInsteadOfFailing(bool value)
{
   Locked guard;
   ds.waitInsteadOfFailing = value;
}

bool
RuxServer_IsWaitInsteadOfFailing(void)
{
   Locked guard;
   return ds.waitInsteadOfFailing;
}

void
RuxServer_SetListenerPresent(bool value)
{
   Locked guard;
   ds.listenerPresent = value;
}

void
RuxServer_SetGuestPath(bool value)
{
   Locked guard;
   ds.guestPath = value;
}

void
RuxServer_SetAgentRunning(bool session, bool running)
{
   Locked guard;
   (session ? ds.sessionAgent : ds.systemAgent) = running;
}

bool
RuxServer_IsAgentRunning(bool session)
{
   Locked guard;
   return session ? ds.sessionAgent : ds.systemAgent;
}

bool
RuxServer_IsListenerPresent(void)
{
   Locked guard;
   return ds.listenerPresent;
}

void
RuxServer_ForEachPending(const std::function<void(RuxServerRequest *)> &fn)
{
   Locked guard;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      fn(r);
   }
}

bool
RuxServer_IsStarting(void)
{
   Locked guard;
   return ds.starting;
}

bool
RuxServer_IsNotReady(void)
{
   Locked guard;
   return ds.notReady;
}

int
RuxServer_GetLogLevel(void)
{
   return ds.logLevel;
}

void
RuxServer_SetLogLevel(int level)
{
   ds.logLevel = level;
}

bool
RuxServer_CheckPermission(RuxServerConnection *conn, const uint8_t *message)
{
   if (conn->trusted) {
      return true;
   }
   int32_t opcode = (int32_t)U32(message, 23);
   uint32_t permission = RuxMsg_GetOpcodePermission(opcode);
   const char *name = RuxMsg_GetOpcodeName(opcode);
   switch (permission) {
   case 0:
      Log_Message("RuxServer: opcode %d has no permission entry\n", opcode);
      return true;
   case 1:
      return true;
   case 2: {
      char setting[RUX_PERMISSION_NAME_MAX];
      snprintf(setting, sizeof setting, RUX_PERMISSION_PATTERN, name);
      if (Config_GetBool(false, "%s", setting)) {
         return true;
      }
      Log_Warning("RuxServer: %s is not allowed on connection %u\n", name, conn->id);
      return false;
   }
   default:
      return false;
   }
}

bool
RuxServer_IsVMReady(void)
{
   VMMain *vm = Main_GetVMMain();
   Locked guard;
   return !ds.notReady && vm != nullptr && vm->runState == MAIN_RUN_RUNNING &&
          vm->checkpoint != nullptr && Checkpoint_GetPhase(vm) == 0 && !ds.starting;
}

bool
RuxServer_VMNotRunning(void)
{
   VMMain *vm = Main_GetVMMain();
   Locked guard;
   if (RuxServer_IsUp() && !ds.notReady && ds.listenerPresent && vm != nullptr &&
       (vm->runState == MAIN_RUN_POWERING_ON || vm->runState == MAIN_RUN_RUNNING)) {
      return false;
   }
   return !ds.starting;
}

bool
RuxServer_IsGuestPathReady(const RuxServerRequest *)
{
   Locked guard;
   return ds.guestPath;
}

void
RuxServer_DeferRequest(RuxServerConnection *conn, PlatSocket passedHandle)
{
   uint8_t *message = conn->message;
   if (message == nullptr) {
      Log_Warning("RuxServer: connection %u has no message to defer\n", conn->id);
      return;
   }
   DeferMessage(conn, message, true, passedHandle);
}

void
RuxServer_AppendDeferred(RuxDeferredEntry *entry)
{
   Locked guard;
   entry->next = nullptr;
   if (ds.deferredTail != nullptr) {
      ds.deferredTail->next = entry;
   } else {
      ds.deferredHead = entry;
   }
   ds.deferredTail = entry;
}

RuxDeferredEntry *
RuxServer_TakeDeferred(RuxServerConnection *conn)
{
   Locked guard;
   RuxDeferredEntry *last = nullptr;
   for (RuxDeferredEntry **link = &ds.deferredHead; *link != nullptr; link = &(*link)->next) {
      RuxDeferredEntry *e = *link;
      if (e->connection == conn) {
         *link = e->next;
         if (ds.deferredTail == e) {
            ds.deferredTail = last;
         }
         e->next = nullptr;
         return e;
      }
      last = e;
   }
   return nullptr;
}

int
RuxServer_CountDeferred(void)
{
   Locked guard;
   int count = 0;
   for (RuxDeferredEntry *e = ds.deferredHead; e != nullptr; e = e->next) {
      count++;
   }
   return count;
}

void
RuxServer_DrainDeferred(void)
{
   for (;;) {
      RuxDeferredEntry *entry = nullptr;
      if (!RuxServer_IsVMReady()) {
         return;
      }
      {
         Locked guard;
         if (ds.busyCount != 0 || ds.deferredHead == nullptr) {
            return;
         }
         entry = ds.deferredHead;
         ds.deferredHead = entry->next;
         if (ds.deferredHead == nullptr) {
            ds.deferredTail = nullptr;
         }
      }
      RuxServer_Dispatch(entry->connection, entry->message, false, entry->passedHandle);
      free(entry);
   }
}

void
RuxServer_DrainDeferredPoll(void *)
{
   RuxServer_DrainDeferred();
}

void
RuxServer_EnterBusy(bool isMessageDialog)
{
   Locked guard;
   ds.busyCount++;
   if (isMessageDialog) {
      ds.dialogCount++;
   }
   Log_Message("RuxServer: busy %u, message dialogs %u\n", ds.busyCount, ds.dialogCount);
}

void
RuxServer_LeaveBusy(bool isMessageDialog)
{
   Locked guard;
   if (ds.busyCount > 0) {
      ds.busyCount--;
   }
   if (isMessageDialog && ds.dialogCount > 0) {
      ds.dialogCount--;
   }
   Log_Message("RuxServer: busy %u, message dialogs %u\n", ds.busyCount, ds.dialogCount);
}

uint32_t
RuxServer_GetBusyCount(void)
{
   Locked guard;
   return ds.busyCount;
}

bool
RuxServer_FindRequest(uint32_t id, RuxServerRequest **request)
{
   Locked guard;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      if (r->id == id) {
         if (request != nullptr) {
            *request = r;
         }
         return true;
      }
   }
   return false;
}

RuxServerRequest *
RuxServer_FindRequestByToken(const char *token)
{
   Locked guard;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      if (strncmp(r->guestToken, token, sizeof r->guestToken) == 0 &&
          strlen(token) < sizeof r->guestToken) {
         return r;
      }
   }
   return nullptr;
}

RuxServerRequest *
RuxServer_FirstPending(uint32_t opcode)
{
   Locked guard;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      if (U32(r->message, 23) == opcode) {
         return r;
      }
   }
   return nullptr;
}

int
RuxServer_CountPending(void)
{
   Locked guard;
   int count = 0;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      count++;
   }
   return count;
}

void
RuxServer_SetNextRequestId(uint32_t last)
{
   Locked guard;
   ds.lastId = last;
}

void
RuxServer_FreeRequest(RuxServerRequest *request)
{
   if (request == nullptr || request->connection == nullptr) {
      return;
   }
   Log_Message("RuxServer: request %u (opcode %u) done\n", request->id, U32(request->message, 23));
   {
      Locked guard;
      RuxServerRequest **link = &ds.pending;
      while (*link != nullptr && *link != request) {
         link = &(*link)->next;
      }
      if (*link == nullptr) {
         Log_Message("RuxServer: request %u is not pending\n", request->id);
         return;
      }
      *link = request->next;
   }
   /* Unlinked first: a completion the abandon runs no longer finds it. */
   if (request->guestCommand != nullptr) {
      GuestCmd_Abandon(request->guestCommand);
   }
   if (request->vmdbCtx != nullptr) {
      Vmdb_FreeCtx(request->vmdbCtx);
   }
   if (request->passedHandle != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(request->passedHandle);
   }
   free(request->handlerBuffer);
   free(request->handlerBuffer2);
   free(request->replyBody);
   Util_ZeroFreeString(request->credentialText);
   free(request->message);
   free(request);
}

void
RuxServer_ForgetGuestCommands(void)
{
   Locked guard;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      r->guestCommand = nullptr;
   }
}

void
RuxServer_FinishRequest(RuxServerRequest *request, RuxError error)
{
   if (error != 0 && ds.logLevel != 0) {
      Log_Message("RuxServer: request %u fails with %llu\n", request->id,
          (unsigned long long)error);
   }
   RuxServer_SendReply(request->connection, request->message, request->replyBodyLength,
                       request->replyBody, (uint32_t)error, (uint32_t)(error >> 32), 0, 0);
   RuxServer_FreeRequest(request);
}

RuxError
RuxServerNotBuilt(RuxServerRequest *request, const char *name, bool ownReply)
{
   Log_Message("RuxServer: %s is not supported\n", name);
   if (ownReply) {
      RuxServer_FinishRequest(request, RUX_E_NOT_SUPPORTED);
   }
   return RUX_E_NOT_SUPPORTED;
}

void
RuxServer_CancelRequests(RuxServerConnection *conn, int reason)
{
   Locked guard;
   std::vector<uint32_t> selected;
   for (RuxServerRequest *r = ds.pending; r != nullptr; r = r->next) {
      if (conn != nullptr && r->connection != conn) {
         continue;
      }
      uint32_t opcode = U32(r->message, 23);
      bool programRun = (opcode == 4 || opcode == 46) && r->state.started;
      bool needsSession = (U32(r->message, 27) & RUX_REQFLAG_INTERACTIVE) != 0 &&
                          !r->state.sessionAgent;
      bool take = false;
      switch (reason) {
      case 0:
      case 1:
      case 3:
         take = true;
         break;
      case 2:
         take = r->guestCommand != nullptr &&
                !(r->credentialState == RUX_CREDSTATE_INTERACTIVE ? ds.sessionAgent
                                                                   : ds.systemAgent);
         break;
      case 4:
         take = programRun && !needsSession;
         break;
      case 5:
         take = programRun && needsSession;
         break;
      default:
         break;
      }
      if (take) {
         selected.push_back(r->id);
      }
   }
   for (uint32_t id : selected) {
      RuxServerRequest *r = nullptr;
      if (!RuxServer_FindRequest(id, &r)) {
         continue;
      }
      uint32_t opcode = U32(r->message, 23);
      if (reason != 1 && r->connection != nullptr) {
         RuxError error;
         if (opcode == 1 || opcode == 3) {
            error = 0;
         } else if (opcode == 159) {
            error = reason == 3 ? 0 : RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
         } else if (reason == 2 || reason == 4 || reason == 5) {
            error = RUX_E_TOOLS_NOT_RUNNING;
         } else {
            error = RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
         }
         ReplyError(r->connection, r->message, error);
      }
      RuxServer_OnToolsRunning(r);
      RuxServer_FreeRequest(r);
   }
}

void
RuxServer_DropDeferred(RuxServerConnection *conn, int reason)
{
   if (reason == 3) {
      return;
   }
   Locked guard;
   RuxDeferredEntry **link = &ds.deferredHead;
   RuxDeferredEntry *last = nullptr;
   while (*link != nullptr) {
      RuxDeferredEntry *e = *link;
      if (e->connection != conn) {
         last = e;
         link = &e->next;
         continue;
      }
      *link = e->next;
      if (reason != 1) {
         ReplyError(conn, e->message, 0);
      }
      FreeDeferredEntry(e);
   }
   ds.deferredTail = last;
}

void
RuxServer_Dispatch(RuxServerConnection *conn, uint8_t *message, bool fromTransport,
                   PlatSocket passedHandle)
{
   uint32_t opcode = U32(message, 23);
   uint32_t requestFlags = U32(message, 27);

   if (!RuxServer_CheckPermission(conn, message)) {
      ReplyError(conn, message, RUX_E_HOST_USER_PERMISSIONS);
      NotRecorded(message, fromTransport, passedHandle);
      return;
   }
   if (fromTransport) {
      RuxServer_DrainDeferred();
   }
   bool exempt = RuxServer_IsExemptOpcode(opcode) || (requestFlags & RUX_REQFLAG_FORCE) != 0;
   if (ds.logLevel != 0) {
      Log_Message("RuxServer: opcode %u (%s) on connection %u%s\n", opcode,
          RuxMsg_GetOpcodeName((int32_t)opcode), conn->id, fromTransport ? "" : " (deferred)");
   }
   if (!exempt && !RuxServer_IsVMReady()) {
      if (RuxServer_VMNotRunning() && !ds.waitInsteadOfFailing) {
         Log_Message("RuxServer: opcode %u: the machine is not running\n", opcode);
         ReplyError(conn, message, RUX_E_VM_NOT_RUNNING);
         NotRecorded(message, fromTransport, passedHandle);
      } else {
         Log_Message("RuxServer: opcode %u waits for the machine\n", opcode);
         DeferMessage(conn, message, fromTransport, passedHandle);
      }
      return;
   }
   if (!exempt) {
      RuxServer_Lock();
      if (ds.dialogCount > 0 && !Main_HasAttachedUI()) {
         RuxServer_Unlock();
         Log_Message("RuxServer: opcode %u: a message waits and no interface is attached\n",
             opcode);
         ReplyError(conn, message, RUX_E_QOR_MSG_DIALOG_AND_NO_UI);
         NotRecorded(message, fromTransport, passedHandle);
         return;
      }
      if (ds.busyCount > 0) {
         RuxServer_Unlock();
         Log_Message("RuxServer: opcode %u waits for a busy section\n", opcode);
         DeferMessage(conn, message, fromTransport, passedHandle);
         return;
      }
      RuxServer_Unlock();
   }

   RuxServerRequest *request = NewRequest(conn, message, fromTransport, passedHandle);
   uint32_t id = request->id;
   RuxError err = 0;
   bool own = false;
   bool done = false;
   CryptoKey *vmKey = Config_GetCryptoKey();
   if (vmKey != nullptr) {
      if ((requestFlags & RUX_REQFLAG_SIGNED) == 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_HEADER, "opcode %u is not authenticated",
                                 opcode);
      } else {
         err = RuxServer_CheckAuthentication(vmKey, request->message, conn->sessionId[0],
                                             conn->sessionId[1]);
         if (err != 0) {
            RUX_LOG_ERROR(err);
         } else {
            Locked guard;
            conn->authenticated = 1;
         }
      }
   }
   if (err == 0) {
      err = RunOpcode(conn, request, &own, &done);
   }
   if (own) {
      return;
   }
   if (err != 0 || done) {
      RuxServerRequest *still = nullptr;
      if (RuxServer_FindRequest(id, &still)) {
         RuxServer_FinishRequest(still, err);
      }
   }
}

void
RuxServer_ResetBusyCount(void)
{
   /* No record/replay mode exists in this VM process, so no busy section is kept across runs. */
   Locked guard;
   ds.busyCount = 0;
   Log_Message("RuxServer: busy count reset\n");
}
