// Fuzz target: a checkpoint file read from memory through the dumper's
// I/O table: the header and group table, then in every group a scalar
// lookup, a block read to its end, and the scan of the rest.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "checkpointdumper/testHelpers/memCheckpointFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MemCheckpointFile mem;
   mem.bytes.assign(reinterpret_cast<const char *>(data), size);
   mem.writeBudget = 0;
   DumperState *d = Dumper_Create(MemCheckpointFile_Open, &mem);
   if (Dumper_BeginRestoreEx(d, "fuzz", false, true) == DUMPER_SUCCESS) {
      /* Group names as the seeds spell them. */
      for (const char *group : {"alpha", "beta", "g"}) {
         if (!Dumper_BeginRestoreGroup(d, group)) {
            continue;
         }
         uint64_t value = 0;
         (void)Dumper_ReadItem(d, "u32", 3, -1, &value, 4);
         uint64_t blockSize = ~(uint64_t)0;
         if (Dumper_BeginReadBlock(d, "big", -1, -1, &blockSize)) {
            std::vector<uint8_t> buffer(65536);
            while (blockSize > 0) {
               size_t n = (size_t)(blockSize < buffer.size() ? blockSize : buffer.size());
               if (Dumper_ReadBlockData(d, buffer.data(), n) != n) {
                  break;
               }
               blockSize -= n;
            }
            Dumper_EndReadBlock(d);
         }
         (void)Dumper_ReadItem(d, "s64", 1, 2, &value, 8);
         Dumper_EndRestoreGroup(d, group);
      }
      Dumper_EndRestore(d, false);
   }
   free(d);
   return 0;
}
