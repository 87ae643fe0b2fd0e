// Fuzz target: disk descriptor text (and the encrypted container's framing)
// parsed into a fresh descriptor; a text that parses is written and parsed
// again, and must write the same way the second time.
#include <cstdlib>
#include <string>

#include "disklib/diskDescriptor.h"
#include "disklib/diskLib.h"
#include "fuzzInput.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      Log_SetQuiet(true);
      return true;
   }();
   (void)quiet;
   DiskDescriptorContainer container;
   (void)DiskDescriptor_ParseContainer(data, size, &container);

   DiskDescriptor *desc = DiskDescriptor_New("/fuzz/disk.pqdk");
   DiskLibError err = DiskDescriptor_ParseBytes(data, size, desc, DISKDESC_OPEN_KEYLESS, nullptr,
                                                nullptr, nullptr);
   std::string once;
   if (DiskLib_IsSuccess(err) && DiskLib_IsSuccess(DiskDescriptor_FormatText(desc, &once))) {
      DiskDescriptor *again = DiskDescriptor_New("/fuzz/disk.pqdk");
      std::string twice;
      std::string thrice;
      if (DiskLib_IsSuccess(DiskDescriptor_ParseBytes(once.data(), once.size(), again,
                                                      DISKDESC_OPEN_KEYLESS, nullptr, nullptr,
                                                      nullptr)) &&
          DiskLib_IsSuccess(DiskDescriptor_FormatText(again, &twice))) {
         DiskDescriptor *third = DiskDescriptor_New("/fuzz/disk.pqdk");
         if (DiskLib_IsSuccess(DiskDescriptor_ParseBytes(twice.data(), twice.size(), third,
                                                         DISKDESC_OPEN_KEYLESS, nullptr,
                                                         nullptr, nullptr)) &&
             DiskLib_IsSuccess(DiskDescriptor_FormatText(third, &thrice)) && thrice != once) {
            /* Two writes of the same values differ: the writer lost something. */
            abort();
         }
         DiskDescriptor_Free(third);
      }
      DiskDescriptor_Free(again);
   }
   DiskDescriptor_Free(desc);
   return 0;
}
