// Fuzz target: query command text parsed into a fresh query.
#include "vmdb/vmdbQuery.h"
#include "fuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   VmdbQuery *query = VmdbQuery_Alloc();
   if (query != nullptr) {
      int32_t code = 0;
      int32_t offset = 0;
      (void)VmdbQuery_Parse(query, text.c_str(), &code, &offset);
      VmdbQuery_Free(query);
   }
   return 0;
}
