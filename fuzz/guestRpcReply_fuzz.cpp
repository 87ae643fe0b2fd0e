// Fuzz target: the guest's channel against a host whose every answer comes
// from the input (status words, message types, sizes, bytes): the open,
// a send, a receive and the close of a message channel, then one RPCI
// request whose reply is decoded as the answers to requests 4 and 6.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "guestImgCustLib/hvPort.h"
#include "guestImgCustLib/imgCustRequest.h"
#include "guestImgCustLib/msgLink.h"
#include "guestImgCustLib/rpcOut.h"

namespace {

struct Script {
   const uint8_t *p;
   size_t n;
};

bool
Take(Script *s, void *out, size_t k)
{
   if (s->n < k) {
      return false;   // the host is gone: the access fails
   }
   memcpy(out, s->p, k);
   s->p += k;
   s->n -= k;
   return true;
}

/* Each low-bandwidth answer: the status word, the message type, EBX, ESI and EDI. */
bool
Call(void *ctx, HvPortRegs *r)
{
   uint16_t status, type;
   uint32_t ebx;
   uint8_t cookies;
   Script *s = static_cast<Script *>(ctx);
   if (!Take(s, &status, 2) || !Take(s, &type, 2) || !Take(s, &ebx, 4) || !Take(s, &cookies, 1)) {
      return false;
   }
   r->ecx = (uint32_t)status << 16 | (r->ecx & 0xFFFF);
   r->edx = (uint32_t)type << 16 | (r->edx & 0xFFFF);
   r->ebx = ebx;
   if (cookies & 1) {
      r->esi = 0x1234;
      r->edi = 0x5678;
   }
   return true;
}

bool
HbOut(void *ctx, HvPortRegs *r, const uint8_t *bytes)
{
   uint16_t status;
   volatile uint8_t sink = 0;
   for (uint32_t i = 0; i < r->ecx; i++) {
      sink = sink ^ bytes[i];   // every byte the guest offers must be readable
   }
   if (!Take(static_cast<Script *>(ctx), &status, 2)) {
      return false;
   }
   r->ebx = (uint32_t)status << 16;
   return true;
}

bool
HbIn(void *ctx, HvPortRegs *r, uint8_t *bytes)
{
   Script *s = static_cast<Script *>(ctx);
   uint16_t status;
   if (!Take(s, &status, 2)) {
      return false;
   }
   size_t k = r->ecx < s->n ? r->ecx : s->n;
   memset(bytes, 0, r->ecx);   // every byte the guest lends must be writable
   Take(s, bytes, k);
   r->ebx = (uint32_t)status << 16;
   return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Script script{data, size};
   HvPortBackend backend = {Call, HbOut, HbIn, &script};
   HvPort_SetBackend(&backend);

   MsgLink *link = MsgLink_Open(RPCOUT_PROTOCOL);
   if (link != nullptr) {
      MsgLink_Send(link, "imgCustRequest x", 16);
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      if (MsgLink_Receive(link, &bytes, &length) && length > 0) {
         volatile uint8_t last = bytes[length - 1];
         (void)last;
      }
      MsgLink_Close(link);
   }

   char *reply = nullptr;
   size_t length = 0;
   uint8_t header[IMGCUST_HEADER_BYTES] = {};
   ImgCustRequest_Send(header, sizeof header, IMGCUST_REQ_GET_DOMAIN_JOIN, &reply, &length);
   if (reply != nullptr) {
      if (length == 4) {
         volatile uint32_t action;
         memcpy((void *)&action, reply, 4);
      }
      DomainJoinDetails details;
      if (DomainJoinDetails_Decode(reinterpret_cast<const uint8_t *>(reply), length, &details)) {
         DomainJoinDetails_Wipe(&details);
      }
      free(reply);
   }
   HvPort_SetBackend(nullptr);
   return 0;
}
