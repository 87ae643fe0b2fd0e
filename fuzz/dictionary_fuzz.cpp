// Fuzz target: dictionary file text loaded into a fresh dictionary.
#include "dict/dictionary.h"
#include "fuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   Dictionary *dict = Dictionary_Create();
   if (dict != nullptr) {
      (void)Dictionary_LoadFromBuffer(dict, text.c_str(), 0, false);
      Dictionary_Destroy(dict);
   }
   return 0;
}
