/*
 * monChannel.cpp --
 *
 *    Monitor channels and the monitor's side of the device layer (contract
 *    in monChannel.h). The channel table belongs to the device thread.
 */
#include "qor/deviceCore/monChannel.h"

#include <string>

#include "log/log.h"
#include "sync/userlock.h"

namespace {

// Keeps a fixed table in which a channel's id is its index, and passes messages both ways between
// devices and the monitor side. A device opens a channel by name, then sets its handler; until
// then deliveries return 0. Sends leave through the table monitorOps points to, as do the fast
// path and synchronisation hooks, while deliveries call the handler stored in the channel's slot.
struct Channel {
   bool open;
   std::string name;
   uint32_t bodySize;
   MonChannelHandler handler;
   void *context;
   UserRecMutex *lock;
};
Channel channels[MONCHANNEL_MAX];

void
DefaultSend(uint16_t, uint16_t, const void *, uint32_t)
{
}

bool
DefaultAttach(uint32_t)
{
   return true;
}

void
DefaultNothing(void)
{
}

const DevMonitorOps defaultOps = {DefaultSend, DefaultAttach, DefaultNothing, DefaultNothing};
// Never NULL, since DevMonitor_Install turns NULL into the default table; callers use it without a
// check.
const DevMonitorOps *monitorOps = &defaultOps;

}  // namespace

uint16_t
MonChannel_Open(const char *name, uint32_t bodySize)
{
   // Names stay unique among open channels because MonChannel_Find returns only the first match.
   if (MonChannel_Find(name) != MONCHANNEL_NONE) {
      Log_Warning("MonChannel: channel %s is open already.\n", name);
      return MONCHANNEL_NONE;
   }
   // The lowest free slot wins, so ids are reused: with 0 and 1 open, closing 0 makes the next
   // open return 0.
   for (uint16_t id = 0; id < MONCHANNEL_MAX; id++) {
      if (!channels[id].open) {
         channels[id] = {true, name, bodySize, nullptr, nullptr, nullptr};
         return id;
      }
   }
   Log_Warning("MonChannel: no channel left for %s.\n", name);
   return MONCHANNEL_NONE;
}

void
MonChannel_SetHandler(uint16_t id, MonChannelHandler handler, void *context,
                      UserRecMutex *ownerLock)
{
   if (id < MONCHANNEL_MAX && channels[id].open) {
      channels[id].handler = handler;
      channels[id].context = context;
      channels[id].lock = ownerLock;
   }
}

void
MonChannel_Close(uint16_t id)
{
   if (id < MONCHANNEL_MAX) {
      // Clears the handler, context and lock along with the open flag; the lock itself is not
      // released or freed here.
      channels[id] = Channel{};
   }
}

void
MonChannel_Send(uint16_t id, uint16_t code, const void *body, uint32_t length, uint32_t)
{
   if (id < MONCHANNEL_MAX && channels[id].open) {
      monitorOps->channelSend(id, code, body, length);
   }
}

uint16_t
MonChannel_Find(const char *name)
{
   for (uint16_t id = 0; id < MONCHANNEL_MAX; id++) {
      if (channels[id].open && channels[id].name == name) {
         return id;
      }
   }
   return MONCHANNEL_NONE;
}

uint32_t
MonChannel_BodySize(uint16_t id)
{
   return id < MONCHANNEL_MAX && channels[id].open ? channels[id].bodySize : 0;
}

uint32_t
MonChannel_Deliver(uint16_t id, uint16_t code, void *body)
{
   if (id >= MONCHANNEL_MAX || !channels[id].open || channels[id].handler == nullptr) {
      return 0;
   }
   const Channel &c = channels[id];
   if (c.lock != nullptr) {
      UserRecMutex_Lock(c.lock);
   }
   uint32_t consumed = c.handler(c.context, code, body);
   if (c.lock != nullptr) {
      UserRecMutex_Unlock(c.lock);
   }
   return consumed;
}

const DevMonitorOps *
DevMonitor_Install(const DevMonitorOps *ops)
{
   const DevMonitorOps *old = monitorOps;
   monitorOps = ops != nullptr ? ops : &defaultOps;
   // The default is reported as NULL, so a caller can restore the earlier table by passing the
   // result back in.
   return old == &defaultOps ? nullptr : old;
}

bool
PciFast_Attach(uint32_t word)
{
   return monitorOps->pciFastAttach(word);
}

void
PciFast_Detach(void)
{
   monitorOps->pciFastDetach();
}

void
Device_Synchronize(void)
{
   monitorOps->synchronize();
}

void
MonChannel_ResetAll(void)
{
   // Only the channels are cleared; an installed monitor table stays in place.
   for (auto &c : channels) {
      c = Channel{};
   }
}
