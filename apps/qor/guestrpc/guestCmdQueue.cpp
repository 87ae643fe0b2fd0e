/*
 * guestCmdQueue.cpp --
 *
 *    The host-to-guest command queue: listeners and their queues, the
 *    per-channel dialogue with the agents, completions, time-outs and the
 *    keep-alive.
 */
#include "qor/guestrpc/guestCmdQueue.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/monitor/monitor.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

/* The link keeps a display capability flag per channel under these names. */
static_assert(std::string_view(GUESTRPC_LISTENER_SYSTEM) == VMVMDB_LISTENER_SYSTEM &&
                 std::string_view(GUESTRPC_LISTENER_SESSION) == VMVMDB_LISTENER_SESSION,
              "the link's channel names are the command queue's");

namespace {

struct ChannelRec {
   int32_t state;
   GuestCmdListener *listener;
   GuestCmdMsg *posted;  // the command the channel layer holds in state 4
};

std::vector<GuestCmdListener *> gListeners;
ChannelRec gChannels[GUESTMSG_NUM_CHANNELS];
bool gSendingEnabled;
uint64_t gNextKeepAlive;
bool gKeepAliveTimer;  // the periodic keep-alive is on the poll loop
const GuestCmdListenerOps *gListenerOps;  // the guest tools service's, once it started

const size_t kAnnounceLength = strlen(GUESTRPC_TCLO_ANNOUNCE);
const size_t kSuccessLength = strlen(GUESTRPC_TCLO_SUCCESS);
const size_t kFailureLength = strlen(GUESTRPC_TCLO_FAILURE);

void SetListenerState(GuestCmdListener *l, int32_t state);
void CloseChannel(int c, uint16_t flags);
bool SendNext(int c);
void KeepAlive();

/* The poll loop's timers: one-shot per command in the main class, under the VM's poll lock. */
void CommandTimerFired(void *data);

void
ArmTimer(GuestCmdMsg *cmd, uint64_t timeoutUs)
{
   cmd->timerArmed = true;
   cmd->deadline = GuestMsg_Now() + timeoutUs;
   if (Poll_IsInitialized()) {
      cmd->pollTimer = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, CommandTimerFired,
                                        cmd, POLL_REALTIME, static_cast<intptr_t>(timeoutUs),
                                        Main_GetPollLock()) == POLL_STATUS_OK;
   }
}

/* Removes cmd's timer when it is armed and has not fired. */
void
Disarm(GuestCmdMsg *cmd)
{
   if (cmd->pollTimer) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, CommandTimerFired, cmd,
                          POLL_REALTIME);
      cmd->pollTimer = false;
   }
   cmd->timerArmed = false;
}

/* cmd's time-out: logged, then abandoned (its completion sees status 2). */
void
TimeOut(GuestCmdMsg *cmd)
{
   Disarm(cmd);
   cmd->timedOut = true;
   Log_Message("GuestCmd: a command to %s timed out\n", cmd->listener->name);
   GuestCmd_Abandon(cmd);
}

void
CommandTimerFired(void *data)
{
   auto *cmd = static_cast<GuestCmdMsg *>(data);
   cmd->pollTimer = false;  // a one-shot timer is gone once it fired
   if (cmd->timerArmed) {
      TimeOut(cmd);
   }
}

/* The periodic keep-alive of the poll loop. */
void
KeepAliveFired(void *)
{
   gNextKeepAlive = GuestMsg_Now() + GUESTCMD_KEEPALIVE_PERIOD_US;
   KeepAlive();
}

/* Runs cmd's completion once with flags and status (see the completion rules). */
void
Complete(GuestCmdMsg *cmd, uint16_t flags, int status, const char *answer, size_t length)
{
   Disarm(cmd);
   if (cmd->done == nullptr) {
      return;
   }
   GuestCmdDoneFn done = cmd->done;
   cmd->done = nullptr;
   if (!cmd->sent) {
      flags |= GUESTCMD_NOT_SENT;
   }
   if (status == GUESTCMD_STATUS_OK && cmd->timedOut) {
      status = GUESTCMD_STATUS_TIMEOUT;
   }
   done(cmd->doneData, flags, status, answer, length);
}

void
Unlink(GuestCmdMsg *cmd)
{
   auto &q = cmd->listener->queue;
   q.erase(std::remove(q.begin(), q.end(), cmd), q.end());
}

/* Ends every queued command with flags, reports state 0 and frees the listener. */
void
TellStateChanged(const char *name, int32_t state, int32_t old)
{
   if (gListenerOps != nullptr) {
      gListenerOps->stateChanged(name, state, old);
   }
}

void
FreeListener(GuestCmdListener *l, uint16_t flags)
{
   gListeners.erase(std::remove(gListeners.begin(), gListeners.end(), l), gListeners.end());
   while (!l->queue.empty()) {
      GuestCmdMsg *cmd = l->queue.front();
      l->queue.pop_front();
      Complete(cmd, flags, GUESTCMD_STATUS_OK, nullptr, 0);
      free(cmd);
   }
   TellStateChanged(l->name, 0, l->state);
   free(l->name);
   delete l;
}

void
SetListenerState(GuestCmdListener *l, int32_t state)
{
   int32_t old = l->state;
   l->state = state;
   TellStateChanged(l->name, state, old);
}

/* Unbinds channel c's listener (freed with flags) and leaves c in state 0. */
void
UnbindChannel(int c, uint16_t flags)
{
   ChannelRec *ch = &gChannels[c];
   if (ch->listener != nullptr) {
      GuestCmdListener *l = ch->listener;
      Log_Message("GuestCmd: channel %d of listener %s ends\n", c, l->name);
      ch->listener = nullptr;
      l->channel = -1;
      if (flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN)) {
         GuestMsg_EndReply(c, flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN));
      } else {
         GuestMsg_CancelReply(c);
      }
      FreeListener(l, flags);
   }
}

void
CloseChannel(int c, uint16_t flags)
{
   UnbindChannel(c, flags);
   // Cancelling above may already have closed the channel through a delivery completion.
   if (!(flags & GUESTCMD_RESET)) {
      GuestMsg_CancelReply(c);
      gChannels[c].state = 0;
      GuestMsg_CloseFromHost(c);
   }
   gChannels[c].state = 0;
   GuestMsg_SetBusyFlag(1, c);
}

/* The channel layer's word on a posted command. */
void
DeliveryDone(void *data, int c, uint32_t flags)
{
   auto *cmd = static_cast<GuestCmdMsg *>(data);
   cmd->sent = true;
   gChannels[c].posted = nullptr;
   if (flags & GUESTMSG_REPLY_SHUTDOWN) {
      Unlink(cmd);
      Complete(cmd, GUESTCMD_SHUTDOWN, GUESTCMD_STATUS_OK, nullptr, 0);
      free(cmd);
      return;
   }
   GuestCmdListener *l = cmd->listener;
   l->alive = true;
   if (flags & (GUESTMSG_REPLY_RESET | GUESTMSG_REPLY_DROPPED)) {
      Unlink(cmd);
      Complete(cmd, static_cast<uint16_t>(flags), GUESTCMD_STATUS_OK, nullptr, 0);
      free(cmd);
      if (!(flags & GUESTMSG_REPLY_RESET) && gChannels[c].listener == l) {
         SendNext(c);
      }
      return;
   }
   l->queue.push_front(cmd);
   if (flags & GUESTMSG_REPLY_TAKEN) {
      gChannels[c].state = 5;
      return;
   }
   Log_Message("GuestCmd: command on channel %d ended with 0x%x\n", c, flags);
   CloseChannel(c, static_cast<uint16_t>(flags));
}

bool
SendNext(int c)
{
   GuestCmdListener *l = gChannels[c].listener;
   if (strcmp(l->name, GUESTRPC_LISTENER_SYSTEM) == 0) {
      if (gListenerOps != nullptr) {
         gListenerOps->heartbeat();
      }
   }
   if (l->queue.empty()) {
      gChannels[c].state = 3;
      return false;
   }
   GuestCmdMsg *cmd = l->queue.front();
   l->queue.pop_front();
   gChannels[c].state = 4;
   gChannels[c].posted = cmd;
   if (!GuestMsg_PostReply(c, cmd->text, cmd->length, DeliveryDone, cmd)) {
      gChannels[c].posted = nullptr;
      l->queue.push_front(cmd);
      gChannels[c].state = 3;
      return false;
   }
   return true;
}

void
ResetDone(void *, int c, uint32_t flags)
{
   if (flags & GUESTMSG_REPLY_SHUTDOWN) {
      return;
   }
   if (flags & GUESTMSG_REPLY_TAKEN) {
      gChannels[c].state = 2;
      return;
   }
   Log_Message("GuestCmd: reset on channel %d ended with 0x%x\n", c, flags);
   CloseChannel(c, static_cast<uint16_t>(flags));
}

bool
Announce(int c, const char *text, size_t length)
{
   if (length < kAnnounceLength || memcmp(text, GUESTRPC_TCLO_ANNOUNCE, kAnnounceLength) != 0) {
      Log_Message("GuestCmd: channel %d did not announce a listener\n", c);
      CloseChannel(c, 0);
      return false;
   }
   std::string name(text + kAnnounceLength, length - kAnnounceLength);
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      GuestCmdListener *old = gChannels[i].listener;
      if (i == c || old == nullptr || name != old->name) {
         continue;
      }
      if (old->state != 0) {
         int64_t seconds = Config_GetLong(60, "%s", GUESTRPC_TAKEOVER_SETTING);
         uint64_t now = GuestMsg_Now();
         uint64_t window = static_cast<uint64_t>(seconds < 0 ? 0 : seconds) * 1000000u;
         uint64_t since = now > window ? now - window : 0;
         if (GuestMsg_GetActivityTime(i) >= since) {
            Log_Message("GuestCmd: channel %d announced %s, still active on channel %d\n", c,
                        name.c_str(), i);
            CloseChannel(c, 0);
            return false;
         }
      }
      Log_Message("GuestCmd: channel %d takes %s over from channel %d\n", c, name.c_str(), i);
      CloseChannel(i, GUESTCMD_TAKEN_OVER | GUESTCMD_CLOSED);
   }
   GuestCmdListener *l = GuestCmd_FindListener(name.c_str());
   if (l == nullptr) {
      l = GuestCmd_NewListener(name.c_str());
   } else if (l->channel >= 0) {
      Log_Warning("GuestCmd: listener %s moves from channel %d to %d\n", l->name, l->channel, c);
   }
   l->channel = c;
   gChannels[c].listener = l;
   GuestMsg_SetBusyFlag(1, c);
   Log_Message("GuestCmd: listener %s on channel %d\n", l->name, c);
   if (gListenerOps != nullptr) {
      gListenerOps->up(l->name);
   }
   SetListenerState(l, 1);
   SendNext(c);
   return true;
}

bool
Answer(int c, const char *text, size_t length)
{
   GuestCmdListener *l = gChannels[c].listener;
   GuestCmdMsg *cmd = l->queue.empty() ? nullptr : l->queue.front();
   int status;
   size_t skip;
   if (length >= kFailureLength && memcmp(text, GUESTRPC_TCLO_FAILURE, kFailureLength) == 0) {
      status = GUESTCMD_STATUS_FAILED;
      skip = kFailureLength;
   } else if (length == strlen(GUESTRPC_TCLO_UNKNOWN) &&
              memcmp(text, GUESTRPC_TCLO_UNKNOWN, length) == 0) {
      status = GUESTCMD_STATUS_FAILED;
      skip = 3;
   } else if (length >= kSuccessLength &&
              memcmp(text, GUESTRPC_TCLO_SUCCESS, kSuccessLength) == 0) {
      status = GUESTCMD_STATUS_OK;
      skip = kSuccessLength;
   } else {
      Log_Message("GuestCmd: channel %d (%s) gave an unknown answer\n", c, l->name);
      CloseChannel(c, 0);
      return false;
   }
   if (cmd != nullptr) {
      l->queue.pop_front();
      Complete(cmd, GUESTCMD_ANSWERED, status, text + skip, length - skip);
      free(cmd);
   }
   if (gChannels[c].listener == l) {
      SendNext(c);
      if (l->state != 1) {
         SetListenerState(l, 1);
      }
   }
   return true;
}

void
KeepAliveDone(void *data, uint16_t, int status, const char *, size_t)
{
   auto *l = static_cast<GuestCmdListener *>(data);
   if (std::find(gListeners.begin(), gListeners.end(), l) == gListeners.end()) {
      return;  // the listener went (its commands end with it)
   }
   if (status != GUESTCMD_STATUS_TIMEOUT) {
      l->alive = true;
      return;
   }
   if (!l->alive && l->state == 2) {
      Log_Message("GuestCmd: listener %s does not respond\n", l->name);
      SetListenerState(l, 0);
   } else if (l->state == 1) {
      SetListenerState(l, 2);
   }
   l->alive = l->queue.empty() ? true : l->queue.front()->sent;
}

void
KeepAlive()
{
   if (Monitor_Get()->modeWord() & 4) {
      return;  // replaying
   }
   std::vector<GuestCmdListener *> bound;
   for (GuestCmdListener *l : gListeners) {
      if (l->state != 0 && l->channel >= 0) {
         bound.push_back(l);
      }
   }
   for (GuestCmdListener *l : bound) {
      GuestCmd_Send(l->name, GUESTRPC_TCLO_KEEPALIVE, 5, KeepAliveDone, l,
                    GUESTCMD_KEEPALIVE_TIMEOUT_US);
   }
}

/* The first armed command whose deadline has passed. */
GuestCmdMsg *
DueCommand(uint64_t now)
{
   for (GuestCmdListener *l : gListeners) {
      for (GuestCmdMsg *cmd : l->queue) {
         if (cmd->timerArmed && cmd->deadline <= now) {
            return cmd;
         }
      }
   }
   for (const ChannelRec &ch : gChannels) {
      if (ch.posted != nullptr && ch.posted->timerArmed && ch.posted->deadline <= now) {
         return ch.posted;
      }
   }
   return nullptr;
}

}  // namespace

void
GuestCmd_SetListenerOps(const GuestCmdListenerOps *ops)
{
   gListenerOps = ops;
}

GuestCmdListener *
GuestCmd_FindListener(const char *name)
{
   for (GuestCmdListener *l : gListeners) {
      if (strcmp(l->name, name) == 0) {
         return l;
      }
   }
   return nullptr;
}

GuestCmdListener *
GuestCmd_NewListener(const char *name)
{
   auto *l = new GuestCmdListener;
   l->name = MEM_STRDUP_OR_DIE(name);
   l->channel = -1;
   l->state = 0;
   l->alive = true;
   gListeners.push_back(l);
   return l;
}

GuestCmdMsg *
GuestCmd_Send(const char *name, const char *text, uint32_t length, GuestCmdDoneFn done,
              void *data, uint64_t timeoutUs)
{
   if (!gSendingEnabled) {
      Log_Warning("GuestCmd: cannot send '%.*s' to %s now\n", static_cast<int>(length), text,
                  name);
      return nullptr;
   }
   GuestCmdListener *l = GuestCmd_FindListener(name);
   if (l == nullptr) {
      l = GuestCmd_NewListener(name);
   }
   if (l->channel >= 0) {
      GuestMsg_SetBusyFlag(1, l->channel);
   }
   auto *cmd = static_cast<GuestCmdMsg *>(MEM_CALLOC_OR_DIE(1, sizeof(GuestCmdMsg)));
   cmd->text = text;
   cmd->length = length;
   cmd->done = done;
   cmd->doneData = data;
   cmd->listener = l;
   if (timeoutUs != 0) {
      ArmTimer(cmd, timeoutUs);
   }
   l->queue.push_back(cmd);
   // An idle bound channel takes it at the guest's next poll.
   return cmd;
}

GuestCmdMsg *
GuestCmd_SendNoTimeout(const char *name, const char *text, uint32_t length, GuestCmdDoneFn done,
                       void *data)
{
   return GuestCmd_Send(name, text, length, done, data, 0);
}

bool
GuestCmd_Abandon(GuestCmdMsg *cmd)
{
   Disarm(cmd);
   if (cmd->done != nullptr) {
      GuestCmdDoneFn done = cmd->done;
      cmd->done = nullptr;
      done(cmd->doneData, cmd->sent ? 0 : GUESTCMD_NOT_SENT,
           cmd->timedOut ? GUESTCMD_STATUS_TIMEOUT : GUESTCMD_STATUS_OK, nullptr, 0);
   }
   if (cmd->sent) {
      return false;
   }
   GuestCmdListener *l = cmd->listener;
   int c = l->channel;
   if (c >= 0 && gChannels[c].posted == cmd) {
      // Posted and not yet taken: dropping it ends it through the delivery completion.
      GuestMsg_CancelReply(c);
      return true;
   }
   Unlink(cmd);
   free(cmd);
   return true;
}

void
GuestCmd_ResetChannels(int count)
{
   for (int c = 0; c < count && c < GUESTMSG_NUM_CHANNELS; c++) {
      if (gChannels[c].state != 0) {
         UnbindChannel(c, GUESTCMD_RESET);
         gChannels[c].state = 0;
         GuestMsg_SetBusyFlag(1, c);
      }
   }
   while (!gListeners.empty()) {
      FreeListener(gListeners.front(), GUESTCMD_RESET);
   }
}

bool
GuestCmd_Receive(void *, int c, const char *text, size_t length)
{
   if (c < 0 || c >= GUESTMSG_NUM_CHANNELS) {
      return false;
   }
   switch (gChannels[c].state) {
   case 0:
      gChannels[c].state = 1;
      if (!GuestMsg_PostReply(c, GUESTRPC_TCLO_RESET, strlen(GUESTRPC_TCLO_RESET), ResetDone,
                              nullptr)) {
         gChannels[c].state = 0;
         return false;
      }
      return true;
   case 1:
   case 4:
      Log_Message("GuestCmd: channel %d sent while a reply is posted\n", c);
      GuestMsg_CancelReply(c);  // its completion closes the channel or sends the next command
      return false;
   case 2:
      return Announce(c, text, length);
   case 3:
      if (length != 0) {
         Log_Message("GuestCmd: channel %d (%s) polled with a message\n", c,
                     gChannels[c].listener->name);
         CloseChannel(c, 0);
         return false;
      }
      if (!SendNext(c)) {
         GuestMsg_SetBusyFlag(0, c);
      }
      return true;
   case 5:
      return Answer(c, text, length);
   default:
      NOT_REACHED();
   }
   return false;
}

bool
GuestCmd_ChannelClosed(void *, int c)
{
   if (c >= 0 && c < GUESTMSG_NUM_CHANNELS && gChannels[c].state != 0) {
      UnbindChannel(c, GUESTCMD_CLOSED);
      gChannels[c].state = 0;
      GuestMsg_SetBusyFlag(1, c);
   }
   return true;
}

int
GuestCmd_GetChannelState(int channel)
{
   return channel >= 0 && channel < GUESTMSG_NUM_CHANNELS ? gChannels[channel].state : 0;
}

void
GuestCmd_PollTimers(void)
{
   uint64_t now = GuestMsg_Now();
   while (GuestCmdMsg *cmd = DueCommand(now)) {
      TimeOut(cmd);
   }
   if (gSendingEnabled && now >= gNextKeepAlive) {
      gNextKeepAlive = now + GUESTCMD_KEEPALIVE_PERIOD_US;
      KeepAlive();
   }
}

bool
GuestCmd_QueueInit(void)
{
   while (!gListeners.empty()) {
      FreeListener(gListeners.front(), GUESTCMD_SHUTDOWN);
   }
   for (ChannelRec &ch : gChannels) {
      ch = ChannelRec{0, nullptr, nullptr};
   }
   gSendingEnabled = true;
   gNextKeepAlive = GuestMsg_Now() + GUESTCMD_KEEPALIVE_PERIOD_US;
   if (!GuestMsg_RegisterProtocol(1, GUESTRPC_PROTO_TCLO, GuestCmd_Receive, nullptr,
                                  GuestCmd_ChannelClosed, nullptr)) {
      return false;
   }
   if (Poll_IsInitialized()) {
      gKeepAliveTimer = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                                         KeepAliveFired, nullptr, POLL_REALTIME,
                                         static_cast<intptr_t>(GUESTCMD_KEEPALIVE_PERIOD_US),
                                         Main_GetPollLock()) == POLL_STATUS_OK;
   }
   return true;
}

void
GuestCmd_QueueExit(void)
{
   GuestMsg_UnregisterProtocol(1);
   gSendingEnabled = false;
   if (gKeepAliveTimer) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, KeepAliveFired,
                          nullptr, POLL_REALTIME);
      gKeepAliveTimer = false;
   }
   for (int c = 0; c < GUESTMSG_NUM_CHANNELS; c++) {
      UnbindChannel(c, GUESTCMD_SHUTDOWN);
      gChannels[c].state = 0;
   }
   while (!gListeners.empty()) {
      GuestCmdListener *l = gListeners.front();
      l->channel = -1;
      FreeListener(l, GUESTCMD_SHUTDOWN);
   }
}
