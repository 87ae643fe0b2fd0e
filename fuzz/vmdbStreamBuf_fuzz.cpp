// Fuzz target: bytes received on a VMDB stream, then every string of the
// complete messages read back out of the buffer.
#include "vmdb/vmdbStreamBuf.h"
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VmdbStreamBuf *buf = VmdbStreamBuf_Alloc(VMDB_STREAMBUF_READ, false);
   if (buf == nullptr) {
      return 0;
   }
   VmdbError rc = VmdbStreamBuf_AppendReceived(buf, data, size);
   // Only a buffer holding a complete message may be read from.
   while (rc == 0) {
      char fixed[16];
      rc = VmdbStreamBuf_ReadString(buf, fixed, sizeof fixed);
      if (rc == -23) {
         char *copy = nullptr;
         rc = VmdbStreamBuf_ReadStringAlloc(buf, nullptr, &copy);
         free(copy);
      }
   }
   VmdbStreamBuf_Free(buf);
   return 0;
}
