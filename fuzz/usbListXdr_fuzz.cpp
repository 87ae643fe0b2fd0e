// Fuzz target: the decoders of the USB device families' versioned lists.
// The first byte picks the list; the rest is its input. A decoded list is
// encoded again, must decode once more to the same bytes, and is freed.
#include "qor/xdr/qorXdr.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
void
FuzzDecode(bool_t (*proc)(XDR *, T *), const uint8_t *data, size_t size)
{
   QorXdrProc p = QorXdr_Proc(proc);
   T value;
   memset(&value, 0, sizeof value);
   if (!QorXdr_Decode(p, data, size, &value)) {
      return;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   if (!QorXdr_Encode(p, &value, &bytes, &length)) {
      abort();
   }
   T again;
   memset(&again, 0, sizeof again);
   if (!QorXdr_Decode(p, bytes, length, &again)) {
      abort();
   }
   uint8_t *bytes2 = nullptr;
   size_t length2 = 0;
   if (!QorXdr_Encode(p, &again, &bytes2, &length2) || length2 != length ||
       memcmp(bytes, bytes2, length) != 0) {
      abort();
   }
   free(bytes);
   free(bytes2);
   QorXdr_Free(p, &again);
   QorXdr_Free(p, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   switch (data[0] % 3) {
   case 0: FuzzDecode(QorXdr_IntList, data + 1, size - 1); break;
   case 1: FuzzDecode(QorXdr_StringPairList, data + 1, size - 1); break;
   default: FuzzDecode(QorXdr_IntStringList, data + 1, size - 1); break;
   }
   return 0;
}
