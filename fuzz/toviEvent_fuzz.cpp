// Fuzz target: a debug stub's event packet (header, then the hex digits of
// an rdebugComm message) parsed, converted into an event and narrowed into
// the native debug event; and the same bytes read as a raw message. Every
// input lies in a heap block of exactly its size, so a read past the
// message is seen by AddressSanitizer.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/tovi/toviInt.h"
#include "rdebugComm/rdebugComm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 1 << 20) {
      return 0;
   }
   std::unique_ptr<uint8_t[]> raw(new uint8_t[size > 0 ? size : 1]);
   memcpy(raw.get(), data, size);
   RDebugCommEvent *event = nullptr;
   if (RDebugComm_UnmarshalDebugEvent(raw.get(), size, &event)) {
      DEBUG_EVENT native;
      RDebugComm_VM64ToNativeEvent(event, &native);
      RDebugComm_FreeEvent(event);
   }

   char *packet = static_cast<char *>(malloc(size + 1));
   memcpy(packet, data, size);
   packet[size] = '\0';
   TOVIEventCacheEntry entry{0, {}, {packet, static_cast<uint32_t>(size + 1)}};
   if (TOVIRemoteParseEventHeader(&entry) == 0) {
      event = nullptr;
      if (TOVIWinConvertRawEvent(entry.event.text, entry.event.length - 1, &event) == 0) {
         DEBUG_EVENT native;
         RDebugComm_VM64ToNativeEvent(event, &native);
         RDebugComm_FreeEvent(event);
      }
   }
   TOVIFreeEventText(entry.event.text, entry.event.length);
   return 0;
}
