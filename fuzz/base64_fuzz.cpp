// Fuzz target: Base64 text decoded into a fixed buffer and an allocated one.
#include "misc/base64.h"
#include "fuzzInput.h"
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   size_t length = 0;
   std::vector<uint8_t> dst(Base64_DecodedLength(text.c_str(), text.size()));
   (void)Base64_Decode(text.c_str(), dst.data(), dst.size(), &length);
   uint8_t small[4];
   (void)Base64_Decode(text.c_str(), small, sizeof small, &length);
   uint8_t *out = nullptr;
   if (Base64_DecodeAlloc(text.c_str(), &out, &length)) {
      free(out);
   }
   return 0;
}
