/*
 * msgLink.cpp --
 *
 *    The guest's message channel of msgLink.h over the port calls of
 *    hvPort.h. A port access that cannot be made at all (no hypervisor, a
 *    lost bridge) fails the step like a host's refusal.
 */
#include "guestImgCustLib/msgLink.h"

#include <cstdlib>
#include <cstring>

#include "guestImgCustLib/hvPort.h"

namespace {

/* One step of command 30 on link (NULL for the open); the status word, 0 when the access failed. */
uint32_t
Step(const MsgLink *link, uint32_t sub, uint32_t ebx, HvPortRegs *out)
{
   HvPortRegs r{};
   r.ebx = ebx;
   r.ecx = sub << 16 | MSGLINK_CMD;
   if (link != nullptr) {
      r.edx = (uint32_t)link->id << 16;
      r.esi = link->cookieA;
      r.edi = link->cookieB;
   }
   if (!HvPort_Call(&r)) {
      r.ecx = 0;
   }
   if (out != nullptr) {
      *out = r;
   }
   return r.ecx >> 16;
}

/* The registers of a high-bandwidth transfer on link's channel. */
HvPortRegs
BulkRegs(const MsgLink *link, size_t length)
{
   HvPortRegs r{};
   r.ebx = 1u << 16;   // entry 0, status success
   r.ecx = (uint32_t)length;
   r.edx = (uint32_t)link->id << 16;
   return r;
}

enum SendOutcome { SEND_DONE, SEND_FAILED, SEND_RESTART };

SendOutcome
AfterStatus(uint32_t status)
{
   if (status & MSGLINK_STATUS_SUCCESS) {
      return SEND_DONE;
   }
   return (status & MSGLINK_STATUS_CPT) ? SEND_RESTART : SEND_FAILED;
}

SendOutcome
SendOnce(MsgLink *link, const uint8_t *bytes, size_t length)
{
   uint32_t status = Step(link, MSGLINK_SEND_SIZE, (uint32_t)length, nullptr);
   if ((status & MSGLINK_STATUS_SUCCESS) == 0) {
      return SEND_FAILED;
   }
   if (status & MSGLINK_STATUS_HB) {
      if (length == 0) {
         return SEND_DONE;
      }
      HvPortRegs r = BulkRegs(link, length);
      r.esi = (uint32_t)(uintptr_t)bytes;
      r.edi = link->cookieB;
      r.ebp = link->cookieA;
      if (!HvPort_HbOut(&r, bytes)) {
         return SEND_FAILED;
      }
      return AfterStatus(r.ebx >> 16);
   }
   for (size_t at = 0; at < length; at += 4) {
      uint32_t word = 0;
      size_t n = length - at < 4 ? length - at : 4;
      for (size_t i = 0; i < n; i++) {
         word |= (uint32_t)bytes[at + i] << (8 * i);
      }
      SendOutcome o = AfterStatus(Step(link, MSGLINK_SEND_PAYLOAD, word, nullptr));
      if (o != SEND_DONE) {
         return o;
      }
   }
   return SEND_DONE;
}

enum RecvOutcome { RECV_DONE, RECV_FAILED, RECV_RESTART, RECV_QUIT };

/* One receive attempt; *outstanding tells the error quit which step to answer. */
RecvOutcome
ReceiveOnce(MsgLink *link, const uint8_t **bytes, size_t *length, uint64_t *outstanding)
{
   HvPortRegs r;
   *outstanding = 0;
   uint32_t status = Step(link, MSGLINK_RECV_SIZE, 0, &r);
   if ((status & MSGLINK_STATUS_SUCCESS) == 0) {
      return RECV_FAILED;
   }
   if ((status & MSGLINK_STATUS_DORECV) == 0) {
      *length = 0;
      return RECV_DONE;
   }
   if ((r.edx >> 16) != MSGLINK_TYPE_SIZE) {
      return RECV_FAILED;
   }
   uint32_t size = r.ebx;
   /*
    * In 64 bits: a size of 0xFFFFFFFF must not wrap to an empty buffer.
    * A size past the bound is refused like a buffer that cannot be had.
    */
   uint64_t need = (uint64_t)size + 1;
   if (need > link->capacity) {
      if (size > MSGLINK_MAX_RECEIVE) {
         return RECV_QUIT;
      }
      uint8_t *grown = static_cast<uint8_t *>(malloc((size_t)need));
      if (grown == nullptr) {
         return RECV_QUIT;
      }
      free(link->buffer);
      link->buffer = grown;
      link->capacity = (uint32_t)need;
   }
   *bytes = link->buffer;
   *length = size;
   *outstanding = size;
   if (status & MSGLINK_STATUS_HB) {
      if (size > 0) {
         HvPortRegs b = BulkRegs(link, size);
         b.esi = link->cookieA;
         b.edi = (uint32_t)(uintptr_t)link->buffer;
         b.ebp = link->cookieB;
         if (!HvPort_HbIn(&b, link->buffer)) {
            return RECV_QUIT;
         }
         uint32_t st = b.ebx >> 16;
         if ((st & MSGLINK_STATUS_SUCCESS) == 0) {
            return (st & MSGLINK_STATUS_CPT) ? RECV_RESTART : RECV_QUIT;
         }
      }
   } else {
      uint8_t *p = link->buffer;
      while (*outstanding > 0) {
         uint32_t st = Step(link, MSGLINK_RECV_PAYLOAD, 1, &r);
         if ((st & MSGLINK_STATUS_SUCCESS) == 0) {
            return (st & MSGLINK_STATUS_CPT) ? RECV_RESTART : RECV_QUIT;
         }
         if ((r.edx >> 16) != MSGLINK_TYPE_PAYLOAD) {
            return RECV_QUIT;
         }
         uint64_t n = *outstanding < 4 ? *outstanding : 4;
         for (uint64_t i = 0; i < n; i++) {
            *p++ = (uint8_t)(r.ebx >> (8 * i));
         }
         *outstanding -= n;
      }
   }
   link->buffer[size] = '\0';
   uint32_t st = Step(link, MSGLINK_RECV_STATUS, 1, nullptr);
   if (st & MSGLINK_STATUS_SUCCESS) {
      return RECV_DONE;
   }
   return (st & MSGLINK_STATUS_CPT) ? RECV_RESTART : RECV_QUIT;
}

}  // namespace

MsgLink *
MsgLink_Open(uint32_t protocol)
{
   MsgLink *link = static_cast<MsgLink *>(calloc(1, sizeof *link));
   if (link == nullptr) {
      return nullptr;
   }
   HvPortRegs r;
   uint32_t status = Step(nullptr, MSGLINK_OPEN, protocol | MSGLINK_OPEN_COOKIES, &r);
   if ((status & MSGLINK_STATUS_SUCCESS) == 0) {
      status = Step(nullptr, MSGLINK_OPEN, protocol & ~MSGLINK_OPEN_COOKIES, &r);
      if ((status & MSGLINK_STATUS_SUCCESS) == 0) {
         free(link);
         return nullptr;
      }
   }
   link->id = (uint16_t)(r.edx >> 16);
   link->cookieA = r.esi;
   link->cookieB = r.edi;
   return link;
}

bool
MsgLink_Send(MsgLink *link, const void *bytes, size_t length)
{
   if (length > UINT32_MAX) {
      return false;
   }
   for (;;) {
      SendOutcome o = SendOnce(link, static_cast<const uint8_t *>(bytes), length);
      if (o != SEND_RESTART) {
         return o == SEND_DONE;
      }
   }
}

bool
MsgLink_Receive(MsgLink *link, const uint8_t **bytes, size_t *length)
{
   for (;;) {
      uint64_t outstanding = 0;
      RecvOutcome o = ReceiveOnce(link, bytes, length, &outstanding);
      if (o == RECV_RESTART) {
         continue;
      }
      if (o == RECV_QUIT) {
         /* Tell the host the transfer failed; the answer does not matter. */
         Step(link, outstanding > 0 ? MSGLINK_RECV_PAYLOAD : MSGLINK_RECV_STATUS, 0, nullptr);
      }
      return o == RECV_DONE;
   }
}

bool
MsgLink_Close(MsgLink *link)
{
   uint32_t status = Step(link, MSGLINK_CLOSE, 0, nullptr);
   free(link->buffer);
   free(link);
   return (status & MSGLINK_STATUS_SUCCESS) != 0;
}
