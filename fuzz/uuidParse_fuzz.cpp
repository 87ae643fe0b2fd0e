// Fuzz target: identifier text parsed back to its 16 bytes.
#include "uuidParse/uuidParse.h"
#include "fuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   uint8_t out[16];
   (void)UUID_Parse(out, text.c_str());
   return 0;
}
