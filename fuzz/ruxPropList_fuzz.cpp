// Fuzz target: the reader of serialized property lists (replies of the VM
// process). A list that reads is written again and must read back equal.
#include <cstdlib>
#include <cstring>

#include "tamblor/ruxPropList.h"

namespace {

// The type is matched before any value is read, because it selects which member of the value both
// entries are compared by.
bool
SameEntry(const RuxPropEntry *a, const RuxPropEntry *b)
{
   if (a->id != b->id || a->type != b->type) {
      return false;
   }
   switch (a->type) {
   case RUX_PROPERTYTYPE_STRING: return strcmp(a->value.strValue, b->value.strValue) == 0;
   case RUX_PROPERTYTYPE_BOOL: return a->value.boolValue == b->value.boolValue;
   case RUX_PROPERTYTYPE_INTEGER: return a->value.intValue == b->value.intValue;
   case RUX_PROPERTYTYPE_INT64: return a->value.int64Value == b->value.int64Value;
   case RUX_PROPERTYTYPE_POINTER: return a->value.ptrValue == b->value.ptrValue;
   case RUX_PROPERTYTYPE_BLOB:
      // Sizes are compared first, so memcmp runs only when one length holds for both blobs.
      return a->value.blob.size == b->value.blob.size &&
             memcmp(a->value.blob.data, b->value.blob.data, (size_t)a->value.blob.size) == 0;
   // An entry of any other type never equals anything, even itself, so a list that holds one ends
   // in the caller's abort.
   default: return false;
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   // The first byte is not consumed: it picks the mode and is still parsed as data, so 0x03 reads
   // with replace and 0x02 without.
   bool replace = size > 0 && (data[0] & 1) != 0;
   if (RuxPropList_Deserialize(&list, data, size, replace) != RUX_OK) {
      if (list.head != nullptr) {
         abort();   /* a failed read leaves the list empty */
      }
      return 0;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   if (RuxPropList_Serialize(&list, &bytes, &length) != RUX_OK) {
      abort();
   }
   RuxPropList again;
   RuxPropList_Init(&again);
   // With null bytes the second list stays empty, which passes below only if the first is empty
   // too.
   if (bytes != nullptr && RuxPropList_Deserialize(&again, bytes, length, false) != RUX_OK) {
      abort();
   }
   const RuxPropEntry *a = list.head;
   const RuxPropEntry *b = again.head;
   for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
      if (!SameEntry(a, b)) {
         abort();
      }
   }
   // The walk stops at the shorter list, so an entry left on either side means one was lost or
   // added.
   if (a != nullptr || b != nullptr) {
      abort();
   }
   free(bytes);
   RuxPropList_Free(&again);
   RuxPropList_Free(&list);
   return 0;
}
