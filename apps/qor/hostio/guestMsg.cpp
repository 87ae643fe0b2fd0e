/*
 * guestMsg.cpp --
 *
 *    The guest message channel records and the two protocol slots.
 */
#include "qor/hostio/guestMsg.h"

#include <ctime>

namespace {

struct Protocol {
   bool inUse;
   uint32_t number;
   GuestMsgReceiveFn receive;
   GuestMsgCloseFn close;
   void *context;
};

struct Channel {
   uint32_t protocol;  // 0: closed
   int slot;
   const void *reply;
   size_t replyLength;
   GuestMsgReplyDoneFn done;
   void *doneData;
   uint32_t busyFlag;
   uint64_t lastActivity;
};

Protocol gProtocols[GUESTMSG_NUM_PROTOCOL_SLOTS];
Channel gChannels[GUESTMSG_NUM_CHANNELS];
GuestMsgClockFn gClock;

bool
ValidChannel(int channel)
{
   return channel >= 0 && channel < GUESTMSG_NUM_CHANNELS;
}

void
Touch(Channel *c)
{
   c->lastActivity = GuestMsg_Now();
}

/* Ends the attached reply with flags; the completion may post a new one. */
void
EndReply(int channel, uint32_t flags)
{
   Channel *c = &gChannels[channel];
   if (c->done == nullptr && c->reply == nullptr) {
      return;
   }
   GuestMsgReplyDoneFn done = c->done;
   void *data = c->doneData;
   c->reply = nullptr;
   c->replyLength = 0;
   c->done = nullptr;
   c->doneData = nullptr;
   if (done != nullptr) {
      done(data, channel, flags);
   }
}

void
Close(int channel, bool callClose)
{
   Channel *c = &gChannels[channel];
   if (c->protocol == 0) {
      return;
   }
   int slot = c->slot;
   EndReply(channel, GUESTMSG_REPLY_CLOSED);
   c->protocol = 0;
   c->busyFlag = 0;
   Touch(c);
   Protocol *p = &gProtocols[slot];
   if (callClose && p->inUse && p->close != nullptr) {
      p->close(p->context, channel);
   }
}

}  // namespace

uint64_t
GuestMsg_Now(void)
{
   if (gClock != nullptr) {
      return gClock();
   }
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void
GuestMsg_SetClock(GuestMsgClockFn clock)
{
   gClock = clock;
}

bool
GuestMsg_RegisterProtocol(int slot, uint32_t protocol, GuestMsgReceiveFn receive, void *context,
                          GuestMsgCloseFn close, void *)
{
   if (slot < 0 || slot >= GUESTMSG_NUM_PROTOCOL_SLOTS || gProtocols[slot].inUse) {
      return false;
   }
   gProtocols[slot] = Protocol{true, protocol, receive, close, context};
   return true;
}

void
GuestMsg_UnregisterProtocol(int slot)
{
   if (slot >= 0 && slot < GUESTMSG_NUM_PROTOCOL_SLOTS) {
      gProtocols[slot] = Protocol{};
   }
}

bool
GuestMsg_PostReply(int channel, const void *buffer, size_t length, GuestMsgReplyDoneFn done,
                   void *data)
{
   if (!ValidChannel(channel)) {
      return false;
   }
   Channel *c = &gChannels[channel];
   if (c->protocol == 0 || c->reply != nullptr || c->done != nullptr) {
      return false;
   }
   c->reply = buffer;
   c->replyLength = length;
   c->done = done;
   c->doneData = data;
   Touch(c);
   return true;
}

void
GuestMsg_CancelReply(int channel)
{
   if (ValidChannel(channel)) {
      EndReply(channel, GUESTMSG_REPLY_DROPPED);
   }
}

void
GuestMsg_EndReply(int channel, uint32_t flags)
{
   if (ValidChannel(channel)) {
      EndReply(channel, flags);
   }
}

void
GuestMsg_CloseFromHost(int channel)
{
   if (ValidChannel(channel)) {
      Close(channel, true);
   }
}

void
GuestMsg_SetBusyFlag(uint32_t value, int channel)
{
   if (ValidChannel(channel)) {
      gChannels[channel].busyFlag = value;
   }
}

uint32_t
GuestMsg_GetBusyFlag(int channel)
{
   return ValidChannel(channel) ? gChannels[channel].busyFlag : 0;
}

uint64_t
GuestMsg_GetLastActivity(int channel)
{
   return ValidChannel(channel) ? gChannels[channel].lastActivity : 0;
}

uint32_t
GuestMsg_GetProtocol(int channel)
{
   return ValidChannel(channel) ? gChannels[channel].protocol : 0;
}

void
GuestMsg_Shutdown(void)
{
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      EndReply(i, GUESTMSG_REPLY_SHUTDOWN);
      gChannels[i] = Channel{};
   }
}

int
GuestMsg_GuestOpen(uint32_t protocol)
{
   int slot = -1;
   for (int s = 0; s < GUESTMSG_NUM_PROTOCOL_SLOTS; s++) {
      if (gProtocols[s].inUse && gProtocols[s].number == protocol) {
         slot = s;
      }
   }
   if (slot < 0 || protocol == 0) {
      return -1;
   }
   for (int i = 0; i < GUESTMSG_NUM_CHANNELS; i++) {
      if (gChannels[i].protocol == 0) {
         gChannels[i] = Channel{};
         gChannels[i].protocol = protocol;
         gChannels[i].slot = slot;
         Touch(&gChannels[i]);
         return i;
      }
   }
   return -1;
}

bool
GuestMsg_GuestSend(int channel, const void *bytes, size_t length)
{
   if (!ValidChannel(channel) || gChannels[channel].protocol == 0) {
      return false;
   }
   Channel *c = &gChannels[channel];
   Touch(c);
   Protocol *p = &gProtocols[c->slot];
   if (!p->inUse || p->receive == nullptr) {
      return false;
   }
   return p->receive(p->context, channel, static_cast<const char *>(bytes), length);
}

bool
GuestMsg_GuestTakeReply(int channel, std::string *reply)
{
   if (!ValidChannel(channel) || gChannels[channel].reply == nullptr) {
      return false;
   }
   Channel *c = &gChannels[channel];
   reply->assign(static_cast<const char *>(c->reply), c->replyLength);
   Touch(c);
   EndReply(channel, GUESTMSG_REPLY_TAKEN);
   return true;
}

void
GuestMsg_GuestClose(int channel)
{
   if (ValidChannel(channel)) {
      Close(channel, true);
   }
}
