/*
 * toolsState.cpp --
 *
 *    The tools state word and what hangs on it (see tools.h): its one
 *    writer with the publications and the option resend timer, the
 *    heartbeat and the one-second check that ends it, the 600-second
 *    start check, the guest listeners coming and going, the ready state,
 *    the service's checkpoint items, and the four requests that set bits
 *    of the word (slots 10, 11, 18 and 63).
 */
#include "qor/tools/tools.h"

#include "qor/disk/diskPace.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestState.h"
#include "qor/guestrpc/guestVar.h"
#include "qor/listenerList/listenerList.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxServerNotify.h"
#include "qor/state/checkpoint.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsServices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"

#include <cstring>

namespace {

/* The listener state nodes, in the order the names are compared. */
struct ListenerNode {
   const char *name;
   const char *node;
};
const ListenerNode kListenerNodes[] = {
   {TOOLS_LISTENER_SYSTEM, TOOLS_LISTENER_STATE_BASE "daemon"},
   {TOOLS_LISTENER_UI, TOOLS_LISTENER_STATE_BASE "ui"},
   {TOOLS_LISTENER_SESSION, TOOLS_LISTENER_STATE_BASE "userProc"},
   {TOOLS_LISTENER_UPGRADER, TOOLS_LISTENER_STATE_BASE "upgrader"},
   {TOOLS_LISTENER_SSO, TOOLS_LISTENER_STATE_BASE "sso"},
   {TOOLS_LISTENER_SHARES, TOOLS_LISTENER_STATE_BASE "hgfs"},
};

bool
IsName(const char *name, const char *known)
{
   return name != nullptr && strcmp(name, known) == 0;
}

/* Queues a fixed text to a listener, without completion and without time-out. */
void
QueueFixed(const char *listener, const char *text)
{
   (void)GuestCmd_SendNoTimeout(listener, text, (uint32_t)strlen(text), nullptr, nullptr);
}

int32_t
RunStatusOf(uint32_t flags)
{
   return (flags & TOOLS_POWER_PENDING) ? 2 : (flags & TOOLS_RUNNING) ? 1 : 0;
}

/* Runs the option resend timer exactly while the tools run. */
void
ArmPeriodicOption(bool on)
{
   ToolsState *t = Tools_GetState();
   if (on && !t->periodicArmed) {
      int64_t seconds = Config_GetLong(30, "%s", TOOLS_SETTING_RESEND_PERIOD);
      if (seconds <= 0) {
         seconds = 30;
      }
      t->periodicArmed =
         Poll_AddEventCallback(Tools_SendPeriodicOption, nullptr, true, seconds * 1000000,
                               nullptr) == 0;
   } else if (!on && t->periodicArmed) {
      (void)Poll_RemoveEventCallback(Tools_SendPeriodicOption, nullptr, true);
      t->periodicArmed = false;
   }
}

}  // namespace

bool
Tools_PublishRunStatus(int32_t status)
{
   Tools_GetState()->runStatus = status;
   return VmVmdb_SetToolsRunState(status);
}

bool
Tools_PublishFullCap(bool value)
{
   Tools_GetState()->fullCap = value;
   return VmVmdb_SetToolsFullCap(value);
}

void
Tools_SetFlags(uint32_t flags)
{
   ToolsState *t = Tools_GetState();
   uint32_t old = t->flags;
   if (flags == old) {
      return;
   }
   if ((flags ^ old) & TOOLS_RUNNING) {
      if (flags & TOOLS_RUNNING) {
         ArmPeriodicOption(true);
      } else {
         ArmPeriodicOption(false);
         (void)GuestVar_Set(TOOLS_GUESTVAR_STATE, TOOLS_GUESTVAR_UNKNOWN);
      }
   }
   if (!(flags & TOOLS_RUNNING)) {
      flags &= ~TOOLS_POWER_PENDING;
   }
   if ((flags ^ old) & TOOLS_FULL_CAP) {
      bool hide = Config_GetBool(false, "%s", TOOLS_SETTING_HIDE_FULL_CAP);
      if (!(hide && (flags & TOOLS_FULL_CAP))) {
         (void)Tools_PublishFullCap((flags & TOOLS_FULL_CAP) != 0);
      }
   }
   if ((flags ^ old) & (TOOLS_RUNNING | TOOLS_POWER_PENDING)) {
      (void)Tools_PublishRunStatus(RunStatusOf(flags));
   }
   t->flags = flags;
   if (flags == 0) {
      ToolsResetGuestValues();
   }
}

bool
Tools_IsRunning(void)
{
   return (Tools_GetState()->flags & TOOLS_RUNNING) != 0;
}

bool
Tools_HasFullCap(void)
{
   return (Tools_GetState()->flags & TOOLS_FULL_CAP) != 0;
}

bool
Tools_WasSeen(void)
{
   return (Tools_GetState()->flags & TOOLS_SEEN) != 0;
}

void
Tools_MarkRunning(void)
{
   Tools_SetFlags(Tools_GetState()->flags | TOOLS_SEEN | TOOLS_RUNNING);
}

void
Tools_SetReadyState(int32_t state)
{
   ToolsState *t = Tools_GetState();
   if (t->readyState == state) {
      return;
   }
   t->readyState = state;
   if (state == TOOLS_READY) {
      RuxServer_CompletePowerOp(true);
   }
}

bool
Tools_OnHeartbeat(void)
{
   ToolsState *t = Tools_GetState();
   if (!t->active) {
      return true;
   }
   t->lastHeartbeat = GuestMsg_Now();
   if (t->heartbeatListeners != nullptr) {
      ListenerList_Notify(t->heartbeatListeners, 1, 0);
   }
   Tools_SetFlags(t->flags | TOOLS_RUNNING);
   return true;
}

void
Tools_OnTick(void *)
{
   ToolsState *t = Tools_GetState();
   uint64_t now = GuestMsg_Now();
   bool silent = t->lastHeartbeat == 0 ||
                 (now > t->lastHeartbeat &&
                  (now - t->lastHeartbeat) / 1000000 > TOOLS_HEARTBEAT_SECONDS);
   if (silent) {
      Tools_SetFlags(t->flags & ~TOOLS_RUNNING);
   }
}

void
Tools_OnStartTimeout(void *)
{
   ToolsState *t = Tools_GetState();
   if (!(t->flags & TOOLS_SEEN)) {
      t->toolsStatus = TOOLS_STATUS_NOT_INSTALLED;
      Tools_ReportVersion(true, 0);
   }
}

bool
Tools_OnListenerUp(const char *name)
{
   ToolsState *t = Tools_GetState();
   if (!t->active) {
      return true;
   }
   if (IsName(name, TOOLS_LISTENER_SYSTEM)) {
      Tools_SetFlags(t->flags | TOOLS_SEEN | TOOLS_RUNNING);
      /* The guest drives its disks itself from now on: no minimum service time. */
      Pace_DisableMinimum();
      VMMain *vm = Main_GetVMMain();
      int32_t guest = GuestOS_GetConfigured();
      if (guest >= 0 && GuestOS_InGroupL((uint32_t)guest) && t->shared != nullptr &&
          t->shared->syncPeriod != -1 && vm != nullptr && vm->mainMode == 1 &&
          Config_IsDefault("%s", TOOLS_KEY_SYNC_TIME)) {
         t->shared->syncPeriod = (int32_t)((uint64_t)vm->timerValue * 500 / 1000);
         Log_Message("TOOLS: time synchronisation period %d.\n", t->shared->syncPeriod);
      }
      Tools_SetReadyState(TOOLS_READY);
      Tools_SetFlags(t->flags & ~(TOOLS_BASIC_CAP | TOOLS_FULL_CAP | TOOLS_POWER_PENDING |
                                  TOOLS_REPORT_ALL));
      Platform_OnSystemAgentUp();
      if (vm != nullptr && vm->sendStartCommand) {
         Tools_SendConfiguredCommand();
      }
   } else if (IsName(name, TOOLS_LISTENER_SESSION)) {
      Tools_SendShareList();
   }
   if (name != nullptr && !Config_IsFileWritable()) {
      QueueFixed(name, TOOLS_TEXT_READ_ONLY);
   }
   return true;
}

void
Tools_OnListenerDown(const char *name)
{
   if (!IsName(name, TOOLS_LISTENER_SYSTEM)) {
      return;
   }
   (void)GuestState_SetBool(GUESTSTATE_DISPLAY_OFF_SEEN, false);
   (void)GuestState_SetInt(GUESTSTATE_DISPLAY_OFF, 0);
   (void)GuestState_SetInt(GUESTSTATE_SETUP_STATE, 0);
   RuxServer_CompletePowerOp(false);
   ToolsState *t = Tools_GetState();
   Tools_SetFlags(t->flags & ~(TOOLS_BASIC_CAP | TOOLS_FULL_CAP | TOOLS_REPORT_ALL));
}

bool
Tools_SetListenerState(const char *name, int state, int previous)
{
   ToolsState *t = Tools_GetState();
   if (!t->active) {
      return false;
   }
   if (state == 0) {
      Tools_OnListenerDown(name);
   } else if (state == 1 && previous == 0 && name != nullptr) {
      QueueFixed(name, TOOLS_TEXT_GREETING);
   }
   if (t->ctx == nullptr) {
      return false;
   }
   const char *node = nullptr;
   for (const ListenerNode &l : kListenerNodes) {
      if (IsName(name, l.name)) {
         node = l.node;
         break;
      }
   }
   if (node == nullptr) {
      Log_Message("TOOLS: unknown listener \"%s\".\n", name != nullptr ? name : "");
      return false;
   }
   VmdbError rc = Vmdb_SetInt(t->ctx, node, state);
   if (rc < 0) {
      Log_Message("TOOLS: listener %s state %d: %s (%d).\n", name, state, Vmdb_GetErrorText(rc),
                  rc);
      return false;
   }
   return true;
}

int
Tools_CheckpointCb(CheckpointCtx *ctx, void *)
{
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return 1;
   }
   ToolsState *t = Tools_GetState();
   bool saving = Checkpoint_IsSaving(ctx);

   uint32_t word = saving ? (t->flags & ~TOOLS_SEEN) : 0;
   if (Checkpoint_Item32(ctx, TOOLS_ITEM_STATE, -1, -1, &word) && !saving) {
      Tools_SetFlags((t->flags & TOOLS_SEEN) | word);
   }

   uint32_t ready = (uint32_t)t->readyState;
   if (Checkpoint_Item32(ctx, TOOLS_ITEM_READY, -1, -1, &ready) && !saving &&
       (int32_t)ready != t->readyState) {
      t->readyState = (int32_t)ready;
      if (t->readyState == TOOLS_READY) {
         RuxServer_CompletePowerOp(true);
      }
   }

   (void)Checkpoint_Item64(ctx, TOOLS_ITEM_COUNTER, -1, -1, &t->counter);
   return 1;
}

/* --- the requests that set bits of the word --- */

TOOLS_HANDLER(ToolsCmd_SetBasicCap)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   ToolsState *t = Tools_GetState();
   Tools_SetFlags((t->flags & ~TOOLS_FULL_CAP) | TOOLS_BASIC_CAP);
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_SetFullCap)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   ToolsState *t = Tools_GetState();
   Tools_SetFlags((t->flags & ~TOOLS_BASIC_CAP) | TOOLS_FULL_CAP);
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_SetReportAll)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   Tools_SetFlags(Tools_GetState()->flags | TOOLS_REPORT_ALL);
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_SetReady)
{
   (void)data, (void)channel;
   if (argLength != 1) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_BAD_ARGUMENT, false);
   }
   ToolsState *t = Tools_GetState();
   Tools_SetFlags(t->flags | TOOLS_BASIC_CAP);
   Tools_SetReadyState(arg[0] == '0' ? TOOLS_READY : TOOLS_GOING_DOWN);
   Tools_SetFlags(t->flags & ~TOOLS_POWER_PENDING);
   return Tools_SetReply(reply, replyLength, "", true);
}
