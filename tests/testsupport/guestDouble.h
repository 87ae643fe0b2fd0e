/*
 * guestDouble.h --
 *
 *    Test support: the guest's half of a guest message channel. It opens a
 *    channel with a protocol number, sends messages, takes the reply the
 *    host attached and closes the channel, through the same calls that the
 *    channel device makes for a real guest. Header-only.
 */
#pragma once

#include "qor/hostio/guestMsg.h"

#include <cstdint>
#include <string>

class GuestDouble {
public:
   explicit GuestDouble(uint32_t protocol) : channel_(GuestMsg_GuestOpen(protocol)) {}
   ~GuestDouble() { Close(); }
   GuestDouble(const GuestDouble &) = delete;
   GuestDouble &operator=(const GuestDouble &) = delete;

   int channel() const { return channel_; }
   bool IsOpen() const { return channel_ >= 0 && GuestMsg_GetProtocol(channel_) != 0; }

   /* Sends text; the host's receive result. */
   bool Send(const std::string &text) { return GuestMsg_GuestSend(channel_, text.data(), text.size()); }

   /* Takes the attached reply; false when none is attached. */
   bool Take(std::string *reply) { return GuestMsg_GuestTakeReply(channel_, reply); }

   /* Send, then take: the reply, or "(none)" when nothing was attached. */
   std::string Ask(const std::string &text)
   {
      Send(text);
      std::string reply;
      return Take(&reply) ? reply : std::string("(none)");
   }

   void Close()
   {
      if (channel_ >= 0) {
         GuestMsg_GuestClose(channel_);
         channel_ = -1;
      }
   }

private:
   int channel_;
};
