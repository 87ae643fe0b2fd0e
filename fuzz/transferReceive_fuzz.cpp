// Fuzz target: the receiving side of the VM state transfer channel, its
// header and payload handling. The input is a sequence of messages, each a
// 72-byte header then as many payload bytes as the header says (cut to
// 64 KiB and to what is left); each goes through the version check and
// the message table as a received one would, until one ends the
// connection or the input runs out.
#include "qor/vmSnapshot/transfer.h"

#include <cstdint>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Transfer_PrepareReceive();
   size_t at = 0;
   while (at + TRANSFER_HEADER_SIZE <= size) {
      TransferHeader h;
      Transfer_DecodeHeader(data + at, &h);
      at += TRANSFER_HEADER_SIZE;
      if (!Transfer_VersionAccepted(h.version)) {
         break;
      }
      /* Keep the checkpoint buffer's growth within what a fuzz run may allocate. */
      if (h.type == TRANSFER_MSG_CHECKPOINT && h.offset > (64u << 20)) {
         break;
      }
      if (h.type == TRANSFER_MSG_PAGE_COUNT && h.length >= 4 && at + 4 <= size &&
          (data[at] | data[at + 1] << 8 | data[at + 2] << 16 | (uint32_t)data[at + 3] << 24) >
             4096) {
         break;
      }
      size_t length = h.length;
      if (length > 65536 || length > size - at) {
         break;
      }
      std::vector<uint8_t> payload(data + at, data + at + length);
      at += length;
      bool reply = false;
      if (!Transfer_Dispatch(&h, payload.data(), &reply)) {
         break;
      }
   }
   Transfer_Close();
   return 0;
}
