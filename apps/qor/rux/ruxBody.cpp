/*
 * ruxBody.cpp --
 *
 *    Bounds-checked reads of a request body (see ruxBody.h).
 */
#include "qor/rux/ruxBody.h"

#include <cstring>

#include "qor/rux/ruxServerMsg.h"

namespace {

const uint32_t kHeaderSize = 51;

bool
Fits(const RuxBody &body, uint64_t offset, uint64_t length)
{
   return offset <= body.length && length <= body.length - offset;
}

}  // namespace

RuxBody
RuxBody_Of(const uint8_t *message)
{
   if (message == nullptr) {
      return RuxBody{nullptr, 0};
   }
   return RuxBody{message + kHeaderSize, RuxServerMsg_GetU32(message, 14)};
}

RuxError
RuxBody_GetSlice(const RuxBody &body, uint64_t offset, uint64_t length, const uint8_t **out)
{
   if (!Fits(body, offset, length)) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   *out = body.data + offset;
   return RUX_OK;
}

RuxError
RuxBody_GetU32(const RuxBody &body, uint64_t offset, uint32_t *out)
{
   const uint8_t *p = nullptr;
   RuxError err = RuxBody_GetSlice(body, offset, 4, &p);
   if (err == RUX_OK) {
      *out = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
   }
   return err;
}

RuxError
RuxBody_GetU8(const RuxBody &body, uint64_t offset, uint8_t *out)
{
   const uint8_t *p = nullptr;
   RuxError err = RuxBody_GetSlice(body, offset, 1, &p);
   if (err == RUX_OK) {
      *out = *p;
   }
   return err;
}

RuxError
RuxBody_GetCountedText(const RuxBody &body, uint64_t offset, uint64_t length, const char **out)
{
   if (length == 0) {
      *out = "";
      return Fits(body, offset, 0) ? RUX_OK : RUX_E_INVALID_MESSAGE_BODY;
   }
   const uint8_t *p = nullptr;
   RuxError err = RuxBody_GetSlice(body, offset, length, &p);
   if (err != RUX_OK) {
      return err;
   }
   if (p[length - 1] != '\0') {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   *out = reinterpret_cast<const char *>(p);
   return RUX_OK;
}

RuxError
RuxBody_GetText(const RuxBody &body, uint64_t offset, const char **out, uint64_t *next)
{
   if (!Fits(body, offset, 1)) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   const void *nul = memchr(body.data + offset, '\0', (size_t)(body.length - offset));
   if (nul == nullptr) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   *out = reinterpret_cast<const char *>(body.data + offset);
   if (next != nullptr) {
      *next = (uint64_t)(static_cast<const uint8_t *>(nul) - body.data) + 1;
   }
   return RUX_OK;
}
