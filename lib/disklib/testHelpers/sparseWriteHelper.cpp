/*
 * sparseWriteHelper.cpp --
 *
 *    A second process for the sparse extent crash tests: opens the extent
 *    given on the command line for writing and runs the stream of writes
 *    that SparseCrash_Round describes, printing "done N" after write N
 *    returned, until the test kills it. Usage: sparseWriteHelper PATH SEED
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparseExtent.h"
#include "disklib/testHelpers/sparseCrash.h"

int
main(int argc, char **argv)
{
   if (argc != 3 || !DiskLib_Init()) {
      return 2;
   }
   std::string spec = std::string("\"") + argv[1] + "\"";
   uint32_t seed = (uint32_t)strtoul(argv[2], nullptr, 10);
   SparseExtent *e = nullptr;
   if (SparseExtent_Open(0, spec.c_str(), "", 0, &e) != DISKLIBERR_SUCCESS) {
      return 3;
   }
   printf("open\n");
   fflush(stdout);
   std::vector<uint8_t> buffer;
   for (uint32_t n = 1;; n++) {
      SparseCrashWrite w = SparseCrash_Round(seed, n);
      SparseCrash_Fill(w, &buffer);
      if (SparseExtent_Write(e, w.sector, w.count, buffer.data(), nullptr, nullptr) !=
          DISKLIBERR_SUCCESS) {
         return 4;
      }
      printf("done %u\n", n);
      fflush(stdout);
   }
}
