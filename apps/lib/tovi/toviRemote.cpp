/*
 * toviRemote.cpp --
 *
 *    Event packets of the debug stub: the text header that carries a
 *    packet's replay position ("VEvent;<branch count>;<xip hex>:" before
 *    the hex digits of an rdebugComm message, or "VSAEvent;" for a stop at
 *    a requested position), and the conversion of a body into an event.
 */

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "lib/tovi/toviInt.h"

namespace {

constexpr char kStopPrefix[] = "VSAEvent;";
constexpr size_t kStopPrefixLen = sizeof kStopPrefix - 1;

} // namespace

int
TOVIRemoteParseEventHeader(TOVIEventCacheEntry *entry)
{
   char *text = entry->event.text;
   uint32_t length = entry->event.length;
   /* The text must end within its length; a packet always carries its NUL. */
   if (text == nullptr || length == 0 || memchr(text, '\0', length) == nullptr) {
      Log_Warning("Problem parsing TOVI header in event packet.\n");
      return TOVI_FAILURE;
   }
   size_t textLen = strlen(text);
   size_t offset;
   if (textLen >= kStopPrefixLen && memcmp(text, kStopPrefix, kStopPrefixLen) == 0) {
      entry->kind = TOVI_EVENT_KIND_STOP;
      entry->position = {0, 0};
      offset = kStopPrefixLen;
   } else {
      entry->kind = TOVI_EVENT_KIND_EVENT;
      uint64_t branchCount = 0;
      uint64_t xip = 0;
      if (sscanf(text, "VEvent;%" SCNu64 ";%" SCNx64 ":", &branchCount, &xip) < 2) {
         Log_Warning("Problem parsing TOVI header in event packet.\n");
         return TOVI_FAILURE;
      }
      const char *colon = static_cast<const char *>(memchr(text, ':', textLen));
      if (colon == nullptr) {
         Log_Warning("End of TOVI header not found.\n");
         return TOVI_FAILURE;
      }
      entry->position = {branchCount, xip};
      offset = static_cast<size_t>(colon - text) + 1;
   }
   uint32_t bodyLen = length - static_cast<uint32_t>(offset);
   auto *body = static_cast<char *>(malloc(bodyLen));
   if (body == nullptr) {
      return TOVI_FAILURE;
   }
   memcpy(body, text + offset, bodyLen);
   TOVIFreeEventText(text, length);
   entry->event.text = body;
   entry->event.length = bodyLen;
   return TOVI_SUCCESS;
}

int
TOVIWinConvertRawEvent(const char *body, uint32_t length, RDebugCommEvent **event)
{
   uint32_t n = length / 2;
   auto *scratch = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
   if (scratch == nullptr) {
      return TOVI_FAILURE;
   }
   TOVIUtil_HexArrayToString(body, n, scratch);
   int result = TOVI_FAILURE;
   uint8_t type = 0;
   if (!RDebugComm_PeekMessageType(scratch, n, &type)) {
      Log_Message("Problem retrieving message type.\n");
   } else if (type != RDEBUGCOMM_MSG_DEBUG_EVENT) {
      Log_Warning("Unexepected event received.\n");
   } else if (!RDebugComm_UnmarshalDebugEvent(scratch, n, event)) {
      Log_Warning("Problem unmarshalling event.\n");
   } else {
      result = TOVI_SUCCESS;
   }
   TOVIFreeEventText(reinterpret_cast<char *>(scratch), n > 0 ? n : 1);
   return result;
}
