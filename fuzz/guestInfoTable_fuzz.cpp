// Fuzz target: the guest's binary information tables (interfaces and
// disks). The first byte picks the table; the rest is its payload. Every
// parsed text is read through once.
#include "qor/tools/toolsInt.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   size_t sum = 0;
   if (data[0] & 1) {
      std::vector<ToolsDiskEntry> disks;
      if (Tools_ParseDiskTable(data + 1, size - 1, &disks)) {
         for (const ToolsDiskEntry &d : disks) {
            sum += d.name.size() + (size_t)d.first + (size_t)d.second;
         }
      }
   } else {
      std::vector<ToolsNicEntry> nics;
      if (Tools_ParseNicTable(data + 1, size - 1, &nics)) {
         for (const ToolsNicEntry &n : nics) {
            sum += n.name.size();
            for (const std::string &item : n.items) {
               sum += item.size();
            }
         }
      }
   }
   volatile size_t sink = sum;
   (void)sink;
   return 0;
}
