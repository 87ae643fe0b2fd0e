/*
 * ruxServerMsg.cpp --
 *
 *    Headers of the server's messages and the serialized property list
 *    (both laid out in qor/rux/ruxServerMsg.h).
 */
#include "qor/rux/ruxServerMsg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"

uint32_t
RuxServerMsg_GetU32(const uint8_t *message, size_t offset)
{
   const uint8_t *p = message + offset;
   return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

void
RuxServerMsg_PutU32(uint8_t *message, size_t offset, uint32_t value)
{
   uint8_t *p = message + offset;
   p[0] = (uint8_t)value;
   p[1] = (uint8_t)(value >> 8);
   p[2] = (uint8_t)(value >> 16);
   p[3] = (uint8_t)(value >> 24);
}

void
RuxServerMsg_FillHeader(uint8_t *message, uint32_t total, const uint8_t *request, uint64_t error,
                        uint32_t extra, uint32_t replyFlags, uint8_t commonFlags)
{
   RuxServerMsg_PutU32(message, 0, RUX_MSG_MAGIC);
   message[4] = (uint8_t)RUX_MSG_VERSION;
   message[5] = 0;
   RuxServerMsg_PutU32(message, 6, total);
   RuxServerMsg_PutU32(message, 10, RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(message, 14, total - RUX_HEADER_LENGTH);
   RuxServerMsg_PutU32(message, 18, 0);
   message[22] = commonFlags;
   RuxServerMsg_PutU32(message, 23, request != nullptr ? RuxServerMsg_GetU32(request, 35) : 0);
   RuxServerMsg_PutU32(message, 27, request != nullptr ? RuxServerMsg_GetU32(request, 39) : 0);
   RuxServerMsg_PutU32(message, 31, replyFlags);
   RuxServerMsg_PutU32(message, 35, 0xFFFFFFFFu);
   RuxServerMsg_PutU32(message, 39, (uint32_t)error);   /* the high word is not sent */
   RuxServerMsg_PutU32(message, 43, extra);
   RuxServerMsg_PutU32(message, 47, 0);
}

uint8_t *
RuxServerMsg_Build(const uint8_t *request, uint32_t bodyLength, const void *body, uint64_t error,
                   uint32_t extra, uint32_t replyFlags, uint8_t commonFlags)
{
   if (bodyLength > RUX_MESSAGE_MAX - RUX_HEADER_LENGTH) {
      Log_Warning("RuxServer: a message of %u body bytes is over the %u-byte limit\n",
                  bodyLength, RUX_MESSAGE_MAX);
      return nullptr;
   }
   uint32_t total = RUX_HEADER_LENGTH + bodyLength;
   uint8_t *message = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
   RuxServerMsg_FillHeader(message, total, request, error, extra, replyFlags, commonFlags);
   if (bodyLength > 0) {
      if (body != nullptr) {
         memcpy(message + RUX_HEADER_LENGTH, body, bodyLength);
      } else {
         memset(message + RUX_HEADER_LENGTH, 0, bodyLength);
      }
   }
   return message;
}

RuxError
RuxPropList_Serialize(const RuxPropList *list, bool changedOnly, uint32_t *length,
                      uint8_t **buffer)
{
   if (length != nullptr) {
      *length = 0;
   }
   if (buffer != nullptr) {
      *buffer = nullptr;
   }
   if (list == nullptr || length == nullptr || buffer == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   /*
    * A list of shallow copies of the entries to write goes through the
    * client's writer: one layout for both sides. A pointer travels as
    * zeros (no address of this process leaves it).
    */
   std::vector<RuxPropEntry> copies;
   for (const RuxPropEntry *e = list->head; e != nullptr; e = e->next) {
      if (changedOnly && !e->dirty) {
         continue;
      }
      switch (e->type) {
      case RUX_PROPERTYTYPE_INTEGER:
      case RUX_PROPERTYTYPE_BOOL:
      case RUX_PROPERTYTYPE_INT64:
         break;
      case RUX_PROPERTYTYPE_STRING:
         if (e->value.strValue == nullptr) {
            return RUX_E_INVALID_ARG;
         }
         break;
      case RUX_PROPERTYTYPE_BLOB:
         if (e->value.blob.data == nullptr) {
            return RUX_E_INVALID_ARG;
         }
         break;
      case RUX_PROPERTYTYPE_POINTER:
         if (e->value.ptrValue == nullptr) {
            return RUX_E_INVALID_ARG;
         }
         break;
      default:
         return RUX_E_UNRECOGNIZED_PROPERTY;
      }
      copies.push_back(*e);
      if (e->type == RUX_PROPERTYTYPE_POINTER) {
         copies.back().value.ptrValue = nullptr;
      }
   }
   if (copies.empty()) {
      return 0;
   }
   for (size_t i = 0; i < copies.size(); i++) {
      copies[i].next = i + 1 < copies.size() ? &copies[i + 1] : nullptr;
   }
   RuxPropList selected = {copies.data()};
   size_t size = 0;
   RuxError err = RuxPropList_Serialize(&selected, buffer, &size);
   if (err != 0) {
      return err;
   }
   if (size > RUX_MESSAGE_MAX) {
      free(*buffer);
      *buffer = nullptr;
      return RUX_E_INVALID_ARG;
   }
   *length = (uint32_t)size;
   return 0;
}

bool
RuxPropList_Has(const RuxPropList *list, int32_t id, int32_t type)
{
   if (list == nullptr) {
      return false;
   }
   for (const RuxPropEntry *e = list->head; e != nullptr; e = e->next) {
      if (e->id == id) {
         return type == RUX_PROPERTYTYPE_ANY || e->type == type;
      }
   }
   return false;
}

RuxError
RuxPropList_ReadAll(RuxPropList *list, const uint8_t *bytes, uint32_t length)
{
   if (list == nullptr || (bytes == nullptr && length > 0)) {
      return RUX_E_INVALID_ARG;
   }
   return length == 0 ? 0 : RuxPropList_DeserializeMerge(list, bytes, length);
}
