/*
 * rpcOut.cpp --
 *
 *    RpcOut_Request of rpcOut.h over the message channel of msgLink.h.
 */
#include "guestImgCustLib/rpcOut.h"

#include <cstdlib>
#include <cstring>

#include "guestImgCustLib/msgLink.h"

namespace {

/* The request object: it lives for one request and holds its channel. */
struct RpcOut {
   MsgLink *link;
};

}  // namespace

bool
RpcOut_Request(const void *request, size_t length, char **reply, size_t *replyLength)
{
   const char *text = nullptr;
   size_t textLength = 0;
   bool ok = false;

   RpcOut *out = static_cast<RpcOut *>(calloc(1, sizeof *out));
   if (out == nullptr) {
      text = "RpcOut: Unable to create the RpcOut object";
   } else if ((out->link = MsgLink_Open(RPCOUT_PROTOCOL)) == nullptr) {
      text = "RpcOut: Unable to open the communication channel";
   } else if (!MsgLink_Send(out->link, request, length)) {
      text = "RpcOut: Unable to send the RPCI command";
   } else {
      const uint8_t *bytes = nullptr;
      size_t got = 0;
      if (!MsgLink_Receive(out->link, &bytes, &got)) {
         text = "RpcOut: Unable to receive the result of the RPCI command";
      } else if (got < 2 || (bytes[0] != '1' && bytes[0] != '0') || bytes[1] != ' ') {
         text = "RpcOut: Invalid format for the result of the RPCI command";
      } else {
         ok = bytes[0] == '1';
         text = reinterpret_cast<const char *>(bytes) + 2;
         textLength = got - 2;
      }
   }
   if (text != nullptr && textLength == 0) {
      textLength = strlen(text);
   }

   /* Copied before the close: the host's text lives in the channel's buffer. */
   char *copy = nullptr;
   if (reply != nullptr) {
      copy = static_cast<char *>(malloc(textLength + 1));
      if (copy != nullptr) {
         memcpy(copy, text, textLength);
         copy[textLength] = '\0';
         if (replyLength != nullptr) {
            *replyLength = textLength;
         }
      }
      *reply = copy;
   }
   if (out != nullptr && out->link != nullptr && !MsgLink_Close(out->link)) {
      if (reply != nullptr) {
         free(copy);
         *reply = nullptr;
      }
      ok = false;
   }
   free(out);
   return ok;
}
