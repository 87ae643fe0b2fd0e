/*
 * toolsPower.cpp --
 *
 *    Guest power operations: the core hands a soft power-off, reset,
 *    suspend, power-on or resume to the service as a ToolsPowerRequest;
 *    the service checks that the tools can run the script, sends the
 *    script command to the system agent and learns the outcome from the
 *    guest's report (slot 17), after which it suspends the machine, warns
 *    the user, or (the same script failing twice in a row) carries out
 *    the operation without the guest.
 *
 *    Power-pending (bit 3 of the state word) is set from the send until
 *    the report, a failed or unanswered send, the system agent coming up
 *    again, slot 11, or the tools stopping. At most one request is held
 *    for the next announcement of the system agent; a newer one replaces
 *    it. Main thread only.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/powerReq.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsServices.h"

#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ToolsSoftOpEndFn softOpEnd = nullptr;

void
EndSoftOp(bool skipCheck)
{
   if (softOpEnd != nullptr) {
      softOpEnd(skipCheck);
   }
}

struct PowerCommand {
   int32_t kind;
   const char *text;
};

/* In kind order. */
const PowerCommand kPowerCommands[] = {
   {POWER_GUEST_HALT, TOOLS_POWER_CMD_HALT},
   {POWER_GUEST_REBOOT, TOOLS_POWER_CMD_REBOOT},
   {POWER_GUEST_POWER_ON, TOOLS_POWER_CMD_POWER_ON},
   {POWER_GUEST_RESUME, TOOLS_POWER_CMD_RESUME},
   {POWER_GUEST_SUSPEND, TOOLS_POWER_CMD_SUSPEND},
};

void
HoldRequest(ToolsPowerRequest *req)
{
   ToolsState *t = Tools_GetState();
   if (t->heldPower != nullptr && t->heldPower != req) {
      Log_Message("TOOLS: the held power request %d is replaced.\n", t->heldPower->kind);
      PowerReq_Free(t->heldPower);
   }
   t->heldPower = req;
}

void
PowerSendDone(void *data, uint16_t flags, int status, const char *, size_t)
{
   auto *req = static_cast<ToolsPowerRequest *>(data);
   bool answered = (flags & GUESTCMD_ANSWERED) != 0;
   if (!(flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN))) {
      if (!answered || status == GUESTCMD_STATUS_FAILED) {
         if (answered) {
            Log_Message("TOOLS: the guest refused power operation %d.\n", req->kind);
         } else {
            Log_Warning("TOOLS: power operation %d was not answered (flags %#x, status %d).\n",
                        req->kind, flags, status);
         }
         Tools_SetReadyState(TOOLS_READY);
         Tools_SetFlags(Tools_GetState()->flags & ~TOOLS_POWER_PENDING);
      }
   }
   if (req->done != nullptr) {
      req->done(answered && status == GUESTCMD_STATUS_OK, req->doneData);
   }
   PowerReq_Free(req);
}

/* The user's warning of a failed script. */
void
WarnScriptFailed(int32_t kind)
{
   const char *format = nullptr;
   const char *opName = nullptr;
   switch (kind) {
   case POWER_GUEST_HALT:
      format = TOOLS_MSG_POWER_FAILED_HALT;
      opName = TOOLS_MSG_OP_HALT;
      break;
   case POWER_GUEST_REBOOT:
      format = TOOLS_MSG_POWER_FAILED_REBOOT;
      opName = TOOLS_MSG_OP_REBOOT;
      break;
   case POWER_GUEST_SUSPEND:
      format = TOOLS_MSG_POWER_FAILED_SUSPEND;
      opName = TOOLS_MSG_OP_SUSPEND;
      break;
   case POWER_GUEST_POWER_ON:
      Msg_PostFmt(MSG_ERROR, TOOLS_MSG_POWER_FAILED_POWER_ON);
      return;
   default:
      Msg_PostFmt(MSG_ERROR, TOOLS_MSG_POWER_FAILED_RESUME);
      return;
   }
   char *name = Msg_GetStringCopy(opName);
   Msg_PostFmt(MSG_ERROR, format, name);
   free(name);
}

void
ScheduleSuspend(void)
{
   (void)Poll_AddEventCallback(Tools_DoSuspend, nullptr, false, 0, nullptr);
}

}  // namespace

bool
Tools_RequestPowerOp(ToolsPowerRequest *req)
{
   ToolsState *t = Tools_GetState();
   if (t->flags & TOOLS_POWER_PENDING) {
      Log_Message("TOOLS: power operation %d refused: another one is pending.\n", req->kind);
      return false;
   }
   if (req->kind == POWER_GUEST_POWER_ON || req->kind == POWER_GUEST_RESUME) {
      Log_Message("TOOLS: power operation %d held for the system agent (%p, %p).\n", req->kind,
                  reinterpret_cast<void *>(req->done), req->doneData);
      HoldRequest(req);
      return true;
   }
   if (Tools_GetVersion() == 0) {
      Log_Message("TOOLS: power operation %d refused: no tools.\n", req->kind);
      return false;
   }
   if (!(t->flags & TOOLS_RUNNING)) {
      Log_Message("TOOLS: power operation %d refused: the tools are not running.\n", req->kind);
      return false;
   }
   uint32_t need = req->kind == POWER_GUEST_HALT || req->kind == POWER_GUEST_REBOOT
                      ? (TOOLS_BASIC_CAP | TOOLS_FULL_CAP)
                      : TOOLS_FULL_CAP;
   if (!(t->flags & need)) {
      Log_Message("TOOLS: power operation %d refused: the tools lack the capability.\n",
                  req->kind);
      return false;
   }
   if (req->kind == POWER_GUEST_REBOOT) {
      Log_Message("TOOLS: the power-on script follows the reboot.\n");
      HoldRequest(PowerReq_New(POWER_GUEST_POWER_ON, nullptr, nullptr));
   }
   Tools_SendPowerRequest(req);
   return true;
}

void
Tools_SendPowerRequest(ToolsPowerRequest *req)
{
   const PowerCommand *command = nullptr;
   for (const PowerCommand &c : kPowerCommands) {
      if (c.kind == req->kind) {
         command = &c;
      }
   }
   if (command == nullptr) {
      NOT_REACHED();
   }
   Log_Message("TOOLS: sending \"%s\" (power operation %d, %p, %p).\n", command->text, req->kind,
               reinterpret_cast<void *>(req->done), req->doneData);
   Tools_SetFlags(Tools_GetState()->flags | TOOLS_POWER_PENDING);
   if (GuestCmd_Send(TOOLS_LISTENER_SYSTEM, command->text, (uint32_t)strlen(command->text),
                     PowerSendDone, req, TOOLS_POWER_TIMEOUT_US) == nullptr) {
      /* Sending is disabled: the command ends here, not answered. */
      PowerSendDone(req, GUESTCMD_NOT_SENT, GUESTCMD_STATUS_OK, nullptr, 0);
   }
}

ToolsSoftOpEndFn
Tools_SetSoftOpEndHook(ToolsSoftOpEndFn fn)
{
   ToolsSoftOpEndFn old = softOpEnd;
   softOpEnd = fn;
   return old;
}

void
Tools_DoSuspend(void *)
{
   bool accepted = Main_GetPowerOps()->requestPowerOp(false, false, false);
   EndSoftOp(accepted);
}

TOOLS_HANDLER(ToolsCmd_PowerOpDone)
{
   (void)data, (void)channel;
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   std::string text(arg, argLength);
   size_t position = 0;
   int64_t success = 0;
   int64_t kind = 0;
   if (!ToolsReadInt(TOOLS_CMD_POWER_DONE, text.c_str(), &position, false, &success)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
   }
   if (!ToolsReadInt(TOOLS_CMD_POWER_DONE, text.c_str(), &position, false, &kind)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_SECOND, false);
   }
   if (kind < POWER_GUEST_HALT || kind > POWER_GUEST_SUSPEND) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_POWER_BAD_KIND, false);
   }
   ToolsState *t = Tools_GetState();
   if (!(t->flags & TOOLS_POWER_PENDING)) {
      Log_Message("TOOLS: power operation %d reported (%d) with none pending.\n", (int)kind,
                  (int)success);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_POWER_NOTHING_PENDING, false);
   }
   Log_Message("TOOLS: the guest reports power operation %d: %s.\n", (int)kind,
               success != 0 ? "done" : "failed");
   Tools_SetFlags(t->flags | TOOLS_FULL_CAP);
   bool goingDown = success != 0 && (kind == POWER_GUEST_HALT || kind == POWER_GUEST_REBOOT);
   Tools_SetReadyState(goingDown ? TOOLS_GOING_DOWN : TOOLS_READY);
   Tools_SetFlags(t->flags & ~TOOLS_POWER_PENDING);

   if (success != 0) {
      if (kind == POWER_GUEST_SUSPEND) {
         ScheduleSuspend();
      }
      t->lastFailedKind = 0;
      return Tools_SetReply(reply, replyLength, "", true);
   }
   if (!(t->flags & TOOLS_REPORT_ALL) && kind == t->lastFailedKind) {
      /* The same script failed twice in a row: the operation goes on without the guest. */
      const MainPowerOps *ops = Main_GetPowerOps();
      if (kind == POWER_GUEST_HALT) {
         ops->requestStop();
         EndSoftOp(true);
      } else if (kind == POWER_GUEST_REBOOT) {
         ops->requestReset();
         EndSoftOp(true);
      } else if (kind == POWER_GUEST_SUSPEND) {
         ScheduleSuspend();
      }
      t->lastFailedKind = 0;
      return Tools_SetReply(reply, replyLength, "", true);
   }
   WarnScriptFailed((int32_t)kind);
   t->lastFailedKind = (int32_t)kind;
   EndSoftOp(false);
   return Tools_SetReply(reply, replyLength, "", true);
}
