/*
 * ruxMsg.cpp --
 *
 *    Allocation of automation requests and the checks of received message
 *    headers (tamblor/ruxMsg.h).
 */
#include "tamblor/ruxMsg.h"

#include <cstring>

#include "misc/mem.h"

bool
RuxMsg_CredentialTypeHasText(uint32_t credentialType)
{
   return credentialType == 1 || credentialType == 6 || credentialType == 7;
}

RuxRequestHeader *
RuxMsg_AllocRequest(size_t size, uint32_t opcode, uint32_t cookieLow, uint32_t cookieHigh,
                    uint32_t credentialType, const char *credential)
{
   size_t credentialLength = 0;
   if (RuxMsg_CredentialTypeHasText(credentialType)) {
      credentialLength = credential != nullptr ? strlen(credential) + 1 : 1;
   }
   if (size < RUX_MSG_REQUEST_HEADER_SIZE || size > RUX_MSG_MAX_REQUEST ||
       credentialLength > RUX_MSG_MAX_REQUEST - size) {
      return nullptr;
   }
   size_t total = size + credentialLength;
   uint8_t *bytes = (uint8_t *)MEM_CALLOC_OR_DIE(1, total);
   RuxRequestHeader header;
   memset(&header, 0, sizeof header);
   header.common.magic = RUX_MSG_MAGIC;
   header.common.messageVersion = RUX_MSG_VERSION;
   header.common.totalMessageLength = (uint32_t)total;
   header.common.headerLength = RUX_MSG_REQUEST_HEADER_SIZE;
   header.common.bodyLength = (uint32_t)(size - RUX_MSG_REQUEST_HEADER_SIZE);
   header.common.credentialLength = (uint32_t)credentialLength;
   header.common.commonFlags = RUX_MSGFLAG_REQUEST;
   header.opCode = opcode;
   header.requestFlags = 0;
   header.timeOut = 0xFFFFFFFF;
   header.cookie = (uint64_t)cookieHigh << 32 | cookieLow;
   header.clientHandleId = 0;
   header.userCredentialType = credentialType;
   memcpy(bytes, &header, sizeof header);
   if (credentialLength > 0) {
      /* The calloc already wrote the zero byte of an absent text. */
      if (credential != nullptr) {
         memcpy(bytes + size, credential, credentialLength);
      }
   }
   return (RuxRequestHeader *)bytes;
}

RuxError
RuxMsg_ValidateCommonHeader(const void *message, size_t length)
{
   if (message == nullptr || length < RUX_MSG_COMMON_HEADER_SIZE) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   RuxCommonHeader header;
   memcpy(&header, message, sizeof header);
   uint64_t lengths = (uint64_t)header.headerLength + header.bodyLength + header.credentialLength;
   if (header.magic != RUX_MSG_MAGIC || header.headerLength < RUX_MSG_COMMON_HEADER_SIZE ||
       lengths > header.totalMessageLength || header.totalMessageLength > RUX_MSG_MAX_MESSAGE ||
       header.messageVersion != RUX_MSG_VERSION) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   return RUX_OK;
}

RuxError
RuxMsg_ValidateReplyHeader(const void *message, size_t length)
{
   if (message == nullptr || length < RUX_MSG_REQUEST_HEADER_SIZE) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   RuxError error = RuxMsg_ValidateCommonHeader(message, length);
   if (error != RUX_OK) {
      return error;
   }
   RuxCommonHeader header;
   memcpy(&header, message, sizeof header);
   if (header.headerLength < RUX_MSG_REQUEST_HEADER_SIZE ||
       (header.commonFlags & RUX_MSGFLAG_REQUEST) != 0) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   return RUX_OK;
}
