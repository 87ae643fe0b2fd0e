/*
 * sparseWriteHelper.cpp --
 *
 *    A second process for the sparse extent crash tests: opens the extent
 *    given on the command line for writing and runs the stream of writes
 *    that SparseCrash_Round describes, printing "done N" after write N
 *    returned, until the test kills it. Usage: sparseWriteHelper PATH SEED
 *
 *    With "disk" the same stream goes to a whole disk opened through
 *    DiskLib_Open, and the process kills itself (SIGKILL) when the
 *    library passes the grain-allocation step STEP for the HIT-th time
 *    (diskLibJournal.h names the steps); after ROUNDS writes without the
 *    kill it closes the disk and exits 0 with "finished".
 *    Usage: sparseWriteHelper disk PATH SEED STEP HIT ROUNDS
 */
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibJournal.h"
#include "disklib/diskLibOpen.h"
#include "disklib/sparseExtent.h"
#include "disklib/testHelpers/sparseCrash.h"

namespace {

const char *killStep = nullptr;
std::atomic<long> hitsLeft{0};

void
KillAtStep(const char *step)
{
   if (strcmp(step, killStep) == 0 && hitsLeft.fetch_sub(1) == 1) {
      raise(SIGKILL);
   }
}

/* Writes round after round (at most rounds) through write, printing "done N" after each. */
template <typename WriteFn>
int
WriteRounds(uint32_t seed, uint32_t rounds, WriteFn write)
{
   printf("open\n");
   fflush(stdout);
   std::vector<uint8_t> buffer;
   for (uint32_t n = 1; n <= rounds; n++) {
      SparseCrashWrite w = SparseCrash_Round(seed, n);
      SparseCrash_Fill(w, &buffer);
      if (write(w, buffer.data()) != DISKLIBERR_SUCCESS) {
         return 4;
      }
      printf("done %u\n", n);
      fflush(stdout);
   }
   return 0;
}

int
WriteDisk(const char *path, uint32_t seed, uint32_t rounds)
{
   DiskLibHandle *handle = nullptr;
   if (DiskLib_Open(path, 0, nullptr, &handle) != DISKLIBERR_SUCCESS) {
      return 3;
   }
   DiskLib_SetStepHook(KillAtStep);
   int rc = WriteRounds(seed, rounds, [handle](const SparseCrashWrite &w, const uint8_t *data) {
      return DiskLib_WriteSectors(handle, w.sector, w.count, data, nullptr, nullptr);
   });
   DiskLib_SetStepHook(nullptr);
   if (rc != 0) {
      return rc;
   }
   printf("finished\n");
   return DiskLib_Close(handle) == DISKLIBERR_SUCCESS ? 0 : 5;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc == 7 && strcmp(argv[1], "disk") == 0) {
      killStep = argv[4];
      hitsLeft.store(strtol(argv[5], nullptr, 10));
      if (!DiskLib_Init()) {
         return 2;
      }
      return WriteDisk(argv[2], (uint32_t)strtoul(argv[3], nullptr, 10),
                       (uint32_t)strtoul(argv[6], nullptr, 10));
   }
   if (argc != 3 || !DiskLib_Init()) {
      return 2;
   }
   std::string spec = std::string("\"") + argv[1] + "\"";
   uint32_t seed = (uint32_t)strtoul(argv[2], nullptr, 10);
   SparseExtent *e = nullptr;
   if (SparseExtent_Open(0, spec.c_str(), "", 0, &e) != DISKLIBERR_SUCCESS) {
      return 3;
   }
   return WriteRounds(seed, UINT32_MAX, [e](const SparseCrashWrite &w, const uint8_t *data) {
      return SparseExtent_Write(e, w.sector, w.count, data, nullptr, nullptr);
   });
}
