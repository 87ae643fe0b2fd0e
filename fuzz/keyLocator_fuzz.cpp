// Fuzz target: key-locator text imported, exported again when it parses.
#include "keyLocator/keyLocator.h"
#include "fuzzInput.h"
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   KeyLocator *locator = nullptr;
   if (KeyLocator_Import(text.c_str(), &locator) == KEYLOCATOR_SUCCESS && locator != nullptr) {
      char *again = nullptr;
      if (KeyLocator_Export(locator, &again) == KEYLOCATOR_SUCCESS) {
         free(again);
      }
      KeyLocator_Destroy(locator);
   }
   return 0;
}
