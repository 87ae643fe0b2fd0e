/*
 * guestMsgHarness.h --
 *
 *    The guest tools' side of the guest message channels for tests: opens
 *    a channel, sends a message and fetches the reply through command 30
 *    (four bytes per step) or through bulk transfers on port 0x6B2F,
 *    exactly as guest software does, over the port harness of
 *    guestChanHarness.h. Header-only.
 */
#pragma once

#include <cstdint>
#include <string>

#include "qor/guestrpc/guestMsg.h"
#include "qor/testHelpers/guestChanHarness.h"

/* One open channel as the guest sees it. */
struct GuestMsgGuest {
   int channel = -1;
   bool cookiesOn = false;
   uint32_t cookie1 = 0;
   uint32_t cookie2 = 0;
   uint32_t lastStatus = 0;   // the last step's status word
};

/*
 * Subcommand sub of command 30 on g's channel with EBX = ebx; the step's
 * status. regs (when given) receives the registers after the step.
 */
inline uint32_t
GuestMsgHarness_Step(GuestMsgGuest &g, int sub, uint32_t ebx, GuestRegFile *regsOut = nullptr)
{
   GuestRegFile regs{};
   regs.r[GUESTREG_ECX] = (uint32_t)sub << 16;
   regs.r[GUESTREG_EBX] = ebx;
   regs.r[GUESTREG_EDX] = (uint32_t)(g.channel < 0 ? 0 : g.channel) << 16;
   if (g.cookiesOn) {
      regs.r[GUESTREG_ESI] = g.cookie1;
      regs.r[GUESTREG_EDI] = g.cookie2;
   }
   GuestChanHarness_Command(GUESTMSG_CMD, regs);
   if (regsOut != nullptr) {
      *regsOut = regs;
   }
   g.lastStatus = regs.r[GUESTREG_ECX] >> 16;
   return g.lastStatus;
}

/* Opens a channel for protocol (with cookies when asked); false when the host refuses. */
inline bool
GuestMsgHarness_Open(GuestMsgGuest &g, uint32_t protocol, bool cookies = false)
{
   GuestRegFile regs{};
   g = GuestMsgGuest{};
   uint32_t status = GuestMsgHarness_Step(
      g, GUESTMSG_OPEN, protocol | (cookies ? (uint32_t)GUESTMSG_OPEN_COOKIES : 0u), &regs);
   if ((status & GUESTMSG_STATUS_SUCCESS) == 0) {
      return false;
   }
   g.channel = (int)(regs.r[GUESTREG_EDX] >> 16);
   g.cookiesOn = cookies;
   g.cookie1 = regs.r[GUESTREG_ESI];
   g.cookie2 = regs.r[GUESTREG_EDI];
   return true;
}

/* Sends length bytes four at a time; true when every step succeeded. */
inline bool
GuestMsgHarness_Send(GuestMsgGuest &g, const void *bytes, size_t length)
{
   if ((GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, (uint32_t)length) &
        GUESTMSG_STATUS_SUCCESS) == 0) {
      return false;
   }
   const uint8_t *p = static_cast<const uint8_t *>(bytes);
   for (size_t at = 0; at < length; at += 4) {
      uint32_t word = 0;
      for (size_t i = 0; i < 4 && at + i < length; i++) {
         word |= (uint32_t)p[at + i] << (8 * i);
      }
      if (GuestMsgHarness_Step(g, GUESTMSG_SEND_PAYLOAD, word) != GUESTMSG_STATUS_SUCCESS) {
         return false;
      }
   }
   return true;
}

/* One bulk transfer of count bytes on g's channel (read: into buffer); EBX after it. */
inline uint32_t
GuestMsgHarness_BulkStep(GuestMsgGuest &g, bool read, void *buffer, uint32_t count,
                         uint32_t ebx = GUESTMSG_BULK_REQUEST | (uint32_t)GUESTMSG_BULK_ENTRY)
{
   GuestRegFile regs{};
   regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
   regs.r[GUESTREG_EBX] = ebx;
   regs.r[GUESTREG_EDX] = (uint32_t)(g.channel < 0 ? 0 : g.channel) << 16 | (uint32_t)GUESTCHAN_HB_PORT;
   regs.r[GUESTREG_ECX] = count;
   if (read) {
      regs.r[GUESTREG_ESI] = g.cookie1;
      regs.r[GUESTREG_EBP] = g.cookie2;
   } else {
      regs.r[GUESTREG_EBP] = g.cookie1;
      regs.r[GUESTREG_EDI] = g.cookie2;
   }
   GuestChanHarness_Bulk(regs, count, read, buffer);
   g.lastStatus = regs.r[GUESTREG_EBX] >> 16;
   return regs.r[GUESTREG_EBX];
}

/* Sends length bytes: the size step, then one bulk write. True when both succeeded. */
inline bool
GuestMsgHarness_SendBulk(GuestMsgGuest &g, const void *bytes, size_t length)
{
   uint32_t status = GuestMsgHarness_Step(g, GUESTMSG_SEND_SIZE, (uint32_t)length);
   if ((status & GUESTMSG_STATUS_SUCCESS) == 0) {
      return false;
   }
   if (length == 0) {
      return true;
   }
   // A bulk write only reads the buffer: the guest's bytes go as they are.
   return (GuestMsgHarness_BulkStep(g, false, const_cast<void *>(bytes), (uint32_t)length) >>
           16) == GUESTMSG_STATUS_SUCCESS;
}

/*
 * Fetches the posted reply into *reply (four bytes per step, or by one
 * bulk read) and acknowledges it with ack; false when none was posted or
 * a step failed.
 */
inline bool
GuestMsgHarness_Receive(GuestMsgGuest &g, std::string *reply, bool bulk = false, bool ack = true)
{
   GuestRegFile regs{};
   uint32_t status = GuestMsgHarness_Step(g, GUESTMSG_RECV_SIZE, 0, &regs);
   if ((status & GUESTMSG_STATUS_REPLY) == 0) {
      return false;
   }
   uint32_t length = regs.r[GUESTREG_EBX];
   reply->assign(length, '\0');
   if (bulk && length > 0) {
      if ((GuestMsgHarness_BulkStep(g, true, reply->data(), length) >> 16) !=
          GUESTMSG_STATUS_SUCCESS) {
         return false;
      }
   } else {
      for (uint32_t at = 0; at < length; at += 4) {
         if (GuestMsgHarness_Step(g, GUESTMSG_RECV_PAYLOAD, 1, &regs) != GUESTMSG_STATUS_SUCCESS) {
            return false;
         }
         for (uint32_t i = 0; i < 4 && at + i < length; i++) {
            (*reply)[at + i] = (char)(regs.r[GUESTREG_EBX] >> (8 * i));
         }
      }
   }
   return GuestMsgHarness_Step(g, GUESTMSG_RECV_STATUS, ack ? 1 : 0) == GUESTMSG_STATUS_SUCCESS;
}

/* Closes g's channel; true when the host agreed. */
inline bool
GuestMsgHarness_Close(GuestMsgGuest &g)
{
   if (g.channel < 0) {
      return false;
   }
   bool ok = GuestMsgHarness_Step(g, GUESTMSG_CLOSE, 0) == GUESTMSG_STATUS_SUCCESS;
   g.channel = -1;
   return ok;
}
