// Fuzz target: packed management-server session texts read back into
// sessions; a session that reads packs again and reads back the same.
#include "policy/jexaSc.h"
#include "fuzzInput.h"
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   JexaScSession *session = JexaSc_SessionDeserialize(text.c_str());
   if (session == nullptr) {
      return 0;
   }
   char *packed = JexaSc_SessionSerialize(session);
   JexaScSession *again = packed != nullptr ? JexaSc_SessionDeserialize(packed) : nullptr;
   char *repacked = again != nullptr ? JexaSc_SessionSerialize(again) : nullptr;
   if (packed != nullptr && (repacked == nullptr || strcmp(packed, repacked) != 0)) {
      abort();
   }
   free(repacked);
   free(packed);
   JexaSc_FreeSession(again);
   JexaSc_FreeSession(session);
   return 0;
}
