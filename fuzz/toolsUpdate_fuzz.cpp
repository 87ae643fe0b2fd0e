// Fuzz target: the parser of the guest's update batches. The input is the
// batch as the guest sends it; every parsed record is read through once.
#include "qor/tools/toolsUpdate.h"

#include "qor/valueRegion/valueRegion.h"

#include <cstring>

namespace {

void
Touch(void *data, const ToolsUpdateRecord *r)
{
   size_t *sum = static_cast<size_t *>(data);
   *sum += r->kind + r->item + r->firstLength + r->secondLength + r->numberCount;
   for (size_t i = 0; i < r->firstLength; i++) {
      *sum += (unsigned char)r->first[i];
   }
   for (size_t i = 0; i < r->secondLength; i++) {
      *sum += (unsigned char)r->second[i];
   }
   for (uint32_t i = 0; i < r->numberCount; i++) {
      *sum += r->numbers[i];
   }
   if (r->region != nullptr) {
      *sum += ValueRegion_Area(r->region, nullptr);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   size_t sum = 0;
   Tools_ParseUpdates(reinterpret_cast<const char *>(data), size, Touch, &sum);
   return 0;
}
