// Fuzz target: device locator texts parsed; a text that parses is written
// again, and the written text must parse back to the same record, but for
// the info word, of which the writer keeps the low 29 bits.
#include "ruxLocator/ruxLocator.h"
#include "fuzzInput.h"
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   RuxDeviceLocator locator;
   if (!RuxClient_ParseLocator(text.data(), &locator)) {
      return 0;
   }
   char *again = RuxClient_FormatLocator(&locator);
   if (again == nullptr) {
      abort();
   }
   locator.id &= ~((uint64_t)0xE0000000u << 32);
   RuxDeviceLocator back;
   if (!RuxClient_ParseLocatorConst(again, &back) || memcmp(&back, &locator, sizeof back) != 0) {
      abort();
   }
   free(again);
   char *place = RuxClient_FormatLocatorPlace(&locator);
   free(place);
   return 0;
}
