/*
 * guestChan.cpp --
 *
 *    The guest I/O-port channel's command table (contract in guestChan.h).
 *    The table is only changed from the main thread at power-on and
 *    power-off; a command runs under the lock it was installed with. The
 *    channel handlers are installed and removed on the main thread too.
 */
#include "qor/hostio/guestChan.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "sync/userlock.h"

namespace {

struct GuestChanCmd {
   GuestChanCmdFn handler;
   void *context;
   UserRecMutex *lock;
   uint32_t flags;
};

GuestChanCmd guestChanTable[GUESTCHAN_NUM_COMMANDS];

struct GuestChanHandler {
   GuestChanHandlerFn handler;  // NULL: none installed
   void *data;
};

GuestChanHandler guestChanHandlers[GUESTCHAN_NUM_HANDLER_CHANNELS];
GuestChanCallerCheckFn guestChanCallerCheck = nullptr;

void
GuestChanRunHandler(void *clientData)
{
   const GuestChanHandler *h = static_cast<const GuestChanHandler *>(clientData);
   if (h->handler != nullptr) {
      h->handler(h->data);
   }
}

}  // namespace

bool
GuestChan_RegisterCmd(int cmd, const char *settingName, GuestChanCmdFn handler, void *context,
                      UserRecMutex *lock, uint32_t flags)
{
   if (cmd < 0 || cmd >= GUESTCHAN_NUM_COMMANDS || handler == nullptr) {
      Log_Warning("GuestChan: command %d cannot be installed.\n", cmd);
      return false;
   }
   if (settingName != nullptr && !Config_GetBool(true, "%s", settingName)) {
      Log_Message("GuestChan: command %d disabled by %s.\n", cmd, settingName);
      return false;
   }
   guestChanTable[cmd] = {handler, context, lock, flags};
   return true;
}

void
GuestChan_UnregisterCmd(int cmd)
{
   if (cmd >= 0 && cmd < GUESTCHAN_NUM_COMMANDS) {
      guestChanTable[cmd] = {};
   }
}

bool
GuestChan_IsRegistered(int cmd)
{
   return cmd >= 0 && cmd < GUESTCHAN_NUM_COMMANDS && guestChanTable[cmd].handler != nullptr;
}

bool
GuestChan_Call(int cmd, uint32_t *reg)
{
   if (!GuestChan_IsRegistered(cmd)) {
      return false;
   }
   GuestChanCmd c = guestChanTable[cmd];
   if (c.lock != nullptr) {
      UserRecMutex_Lock(c.lock);
   }
   bool ok = c.handler(c.context, reg);
   if (c.lock != nullptr) {
      UserRecMutex_Unlock(c.lock);
   }
   return ok;
}

bool
GuestChan_IsDisabled(const char *settingName)
{
   return settingName != nullptr && Config_GetBool(false, "%s", settingName);
}

bool
GuestChan_RegisterHandler(int channel, GuestChanHandlerFn handler, void *data, int64_t periodUs)
{
   if (channel < 0 || channel >= GUESTCHAN_NUM_HANDLER_CHANNELS || handler == nullptr ||
       periodUs < 1) {
      Log_Warning("GuestChan: no handler can be installed for channel %d.\n", channel);
      return false;
   }
   GuestChan_UnregisterHandler(channel);
   GuestChanHandler *h = &guestChanHandlers[channel];
   *h = {handler, data};
   int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                             GuestChanRunHandler, h, POLL_REALTIME, (intptr_t)periodUs, nullptr);
   if (rc != POLL_STATUS_OK) {
      Log_Warning("GuestChan: the handler of channel %d was not installed (%d).\n", channel, rc);
      *h = {};
      return false;
   }
   return true;
}

void
GuestChan_UnregisterHandler(int channel)
{
   if (channel < 0 || channel >= GUESTCHAN_NUM_HANDLER_CHANNELS ||
       guestChanHandlers[channel].handler == nullptr) {
      return;
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                       GuestChanRunHandler, &guestChanHandlers[channel], POLL_REALTIME);
   guestChanHandlers[channel] = {};
}

bool
GuestChan_CallerAllowed(void)
{
   if (guestChanCallerCheck == nullptr || guestChanCallerCheck()) {
      return true;
   }
   Log_Message("GuestChan: the calling guest code may not use this command.\n");
   return false;
}

GuestChanCallerCheckFn
GuestChan_SetCallerCheck(GuestChanCallerCheckFn check)
{
   GuestChanCallerCheckFn old = guestChanCallerCheck;
   guestChanCallerCheck = check;
   return old;
}
