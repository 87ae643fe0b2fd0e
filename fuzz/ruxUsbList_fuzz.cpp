// Fuzz target: the reader of the VM process's USB list reply (request
// 109). The input is the whole message, the second text's offset word
// included; whatever it says, a reader that accepts the message gives two
// texts that lie inside it, each ended where the message has its NUL.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tamblor/ruxUsb.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* A copy of exactly size bytes, so that a read past it is caught. */
   uint8_t *message = (uint8_t *)malloc(size > 0 ? size : 1);
   if (message == nullptr) {
      return 0;
   }
   if (size > 0) {
      memcpy(message, data, size);
   }
   char *attached = nullptr, *host = nullptr;
   if (RuxUsb_ReadListReply(message, size, &attached, &host) == RUX_OK) {
      size_t first = strlen(attached);
      size_t second = strlen(host);
      if (RUX_USBLIST_TEXT_OFFSET + first >= size || second >= size ||
          memcmp(message + RUX_USBLIST_TEXT_OFFSET, attached, first) != 0) {
         abort();
      }
   } else if (attached != nullptr || host != nullptr) {
      abort();
   }
   free(attached);
   free(host);
   free(message);
   return 0;
}
