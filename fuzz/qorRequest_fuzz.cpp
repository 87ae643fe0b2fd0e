// Fuzz target: the VM process's packed image list and the XDR decoders of
// its request structures. The first byte picks the parser; the rest is its
// input. A decoded structure is encoded again and must decode once more.
#include "qor/imageList.h"
#include "qor/xdr/qorXdr.h"

#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
void
FuzzDecode(bool_t (*proc)(XDR *, T *), const uint8_t *data, size_t size)
{
   T value;
   memset(&value, 0, sizeof value);
   QorXdrProc p = QorXdr_Proc(proc);
   if (!QorXdr_Decode(p, data, size, &value)) {
      return;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   if (QorXdr_Encode(p, &value, &bytes, &length)) {
      T again;
      memset(&again, 0, sizeof again);
      if (!QorXdr_Decode(p, bytes, length, &again)) {
         abort();
      }
      QorXdr_Free(p, &again);
      free(bytes);
   }
   QorXdr_Free(p, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const uint8_t *rest = data + 1;
   size_t n = size - 1;
   switch (data[0] % 8) {
   case 0: {
      ImageList *list = nullptr;
      if (ImageList_Parse(rest, n, &list)) {
         ImageList_Free(list);
      }
      break;
   }
   case 1: FuzzDecode(QorXdr_ItemListV, rest, n); break;
   case 2: FuzzDecode(QorXdr_LongTextV, rest, n); break;
   case 3: FuzzDecode(QorXdr_PathTextV, rest, n); break;
   case 4: FuzzDecode(QorXdr_NamedItemV, rest, n); break;
   case 5: FuzzDecode(QorXdr_NameTripleV, rest, n); break;
   case 6: FuzzDecode(QorXdr_Item, rest, n); break;
   default: FuzzDecode(QorXdr_TextPair, rest, n); break;
   }
   return 0;
}
