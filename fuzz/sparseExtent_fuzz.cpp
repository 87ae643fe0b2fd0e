// Fuzz target: a sparse extent file (its header, footer, grain directory
// and grain tables) opened for information, read-only and for writing; a
// file that opens is read and written and must open again after the close.
// The information open checks the file and repairs what the check found;
// the writing open also runs the statistics and the in-place shrink.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparseCheck.h"
#include "disklib/sparseExtent.h"
#include "log/log.h"
#include "fuzzTemp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static std::string path = [] {
      Log_SetQuiet(true);
      DiskLib_Init();
      return FuzzTemp_Dir("sparse-fuzz") + "/disk.pqdk";
   }();
   std::string spec = "\"" + path + "\"";
   const uint32_t modes[] = {DISKLIB_OPEN_INFO_ONLY, DISKLIB_OPEN_READ_ONLY, 0};
   for (uint32_t mode : modes) {
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr) {
         return 0;
      }
      fwrite(data, 1, size, f);
      fclose(f);
      SparseExtent *e = nullptr;
      if (SparseExtent_Open(mode, spec.c_str(), "", 0, &e) != DISKLIBERR_SUCCESS) {
         continue;
      }
      if (mode == DISKLIB_OPEN_INFO_ONLY) {
         SparseCheckReport *report = nullptr;
         if (SparseExtentCheck(e, &report) == DISKLIBERR_SUCCESS && report != nullptr) {
            (void)SparseExtentRepair(e, report);
         }
         SparseFreeReport(report);
      } else {
         uint64_t capacity = SparseExtent_Capacity(e);
         uint64_t n = capacity < 256 ? capacity : 256;
         std::vector<uint8_t> buffer(n * 512 + 512);
         (void)SparseExtent_Read(e, 0, n, buffer.data(), nullptr, nullptr);
         if (mode == 0 && n > 0) {
            (void)SparseExtent_Write(e, capacity - 1, 1, buffer.data(), nullptr, nullptr);
            (void)SparseExtent_Write(e, 0, 1, buffer.data(), nullptr, nullptr);
            uint64_t a = 0, b = 0;
            (void)SparseExtent_GetFragmentation(e, &a, &b);
            (void)SparseExtent_GetUsedSpace(e, &a);
            (void)SparseExtent_Shrink(e, nullptr, false, SPARSE_SHRINK_IN_PLACE);
         }
      }
      bool writable = mode == 0;
      if (SparseExtent_Close(e) == DISKLIBERR_SUCCESS && writable) {
         if (SparseExtent_Open(DISKLIB_OPEN_READ_ONLY, spec.c_str(), "", 0, &e) ==
             DISKLIBERR_SUCCESS) {
            SparseExtent_Close(e);
         }
      }
   }
   unlink(path.c_str());
   return 0;
}
