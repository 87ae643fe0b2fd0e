/*
 * guestOpChan.cpp --
 *
 *    The data exchange's guest-operation channel (contract in
 *    guestOpChan.h).
 */
#include "qor/tools/guestOpChan.h"

#include "log/log.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"

namespace {

bool channelOpen;

/* The listener states of guestCmdQueue.h. */
const int32_t kListenerConnected = 1;
const int32_t kListenerSilent = 2;

}  // namespace

uint8_t
GuestOpChan_Status(void)
{
   const GuestCmdListener *l = GuestCmd_FindListener(GUESTRPC_LISTENER_SESSION);
   if (l == nullptr) {
      return 0;
   }
   uint8_t s = 0;
   if (l->channel >= 0 && (l->state == kListenerConnected || l->state == kListenerSilent)) {
      s |= GUESTOPCHAN_BOUND;
   }
   if (l->state == kListenerSilent) {
      s |= GUESTOPCHAN_SILENT;
   }
   if (!l->queue.empty()) {
      s |= GUESTOPCHAN_WAITING;
   }
   return s;
}

int32_t
GuestOpChan_Identity(void)
{
   const GuestCmdListener *l = GuestCmd_FindListener(GUESTRPC_LISTENER_SESSION);
   return l != nullptr && l->channel >= 0 && l->state != 0 ? l->channel : -1;
}

void
GuestOpChan_Open(void)
{
   if (!channelOpen) {
      channelOpen = true;
      Log_Message("GuestOpChan: open (status 0x%02x).\n", GuestOpChan_Status());
   }
}

void
GuestOpChan_Close(void)
{
   if (channelOpen) {
      channelOpen = false;
      Log_Message("GuestOpChan: closed.\n");
   }
}

bool
GuestOpChan_IsOpen(void)
{
   return channelOpen;
}

bool
GuestOpChan_SendText(const char *word, const char *text, size_t length, ToolsSendFn reply,
                     void *data)
{
   if (!channelOpen) {
      Log_Message("GuestOpChan: %s refused: the channel is closed.\n", word);
      return false;
   }
   return ToolsSend_RawSession(word, text, length, reply, data) != nullptr;
}
