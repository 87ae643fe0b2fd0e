/*
 * guestDouble.h --
 *
 *    Test support: the guest's half of a guest message channel. It opens a
 *    channel for a protocol number, sends messages, fetches
 *    the reply the host posted and closes the channel, through the guest
 *    channel's ports as guest software does (qor/testHelpers/
 *    guestMsgHarness.h). Header-only.
 */
#pragma once

#include "qor/testHelpers/guestMsgHarness.h"

#include <cstdint>
#include <string>

class GuestDouble {
public:
   /*
    * bulk: replies are fetched in one bulk transfer, as the guest's tools
    * do when the host offers high bandwidth, not four bytes a step.
    */
   explicit GuestDouble(uint32_t protocol, bool bulk = false) : bulk_(bulk)
   {
      (void)GuestMsgHarness_Open(guest_, protocol);
   }
   ~GuestDouble() { Close(); }
   GuestDouble(const GuestDouble &) = delete;
   GuestDouble &operator=(const GuestDouble &) = delete;

   int channel() const { return guest_.channel; }
   bool IsOpen() const { return guest_.channel >= 0 && GuestMsg_GetProtocol(guest_.channel) != 0; }

   /* Sends text; whether every step succeeded (the host's receive result for the last). */
   bool Send(const std::string &text) { return GuestMsgHarness_Send(guest_, text.data(), text.size()); }

   /* Fetches and acknowledges the posted reply; false when none is posted. */
   bool Take(std::string *reply) { return GuestMsgHarness_Receive(guest_, reply, bulk_); }

   /* Send, then take: the reply, or "(none)" when nothing was posted. */
   std::string Ask(const std::string &text)
   {
      Send(text);
      std::string reply;
      return Take(&reply) ? reply : std::string("(none)");
   }

   void Close()
   {
      if (guest_.channel >= 0) {
         if (IsOpen()) {
            (void)GuestMsgHarness_Close(guest_);
         }
         guest_.channel = -1;
      }
   }

private:
   GuestMsgGuest guest_;
   bool bulk_;
};
