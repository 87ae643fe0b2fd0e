// Fuzz target: a dynamic or differencing VHD image (footer copy, dynamic
// header, BAT, bitmaps, parent locators, closing footer) opened for
// information, read-only and for writing; an image that opens is probed,
// mapped, read, written (a new block and an allocated one) and asked for
// its parameters and allocation map.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/vhdExtent.h"
#include "log/log.h"
#include "fuzzTemp.h"

namespace {

// Runs one single-piece request over the whole buffer. The start is a sector number and the length
// is taken as size / 512, so the buffer must hold whole sectors: 32768 bytes become 64 sectors.
// The request is freed here once VhdExtent_DoIO returns.
void
Transfer(DiskExtent *e, bool isWrite, uint64_t start, std::vector<uint8_t> *buf)
{
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(piece, isWrite, start, buf->size() / 512, 512, buf->data());
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, piece->byteCount, nullptr, nullptr, false);
   VhdExtent_DoIO(e, nullptr, piece, &c);
   AioMgr_FreeRequest(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The initializer runs once per process, so the disk library is set up before the first open
   // and later inputs reuse the same path.
   static std::string path = [] {
      Log_SetQuiet(true);
      DiskLib_Init();
      return FuzzTemp_Dir("vhd-fuzz") + "/disk.vhd";
   }();
   std::string spec = "\"" + path + "\"";
   const uint32_t modes[] = {DISKLIB_OPEN_INFO_ONLY, DISKLIB_OPEN_READ_ONLY, 0};
   for (uint32_t mode : modes) {
      // Each mode starts from the input's own bytes again.
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr) {
         return 0;
      }
      fwrite(data, 1, size, f);
      fclose(f);
      DiskExtent *e = nullptr;
      if (VhdExtent_Open(mode, 0, spec.c_str(), "", 0, 0, 0, nullptr, &e) != DISKLIBERR_SUCCESS) {
         continue;
      }
      VhdExtent *v = reinterpret_cast<VhdExtent *>(e);
      DiskExtentParams params;
      if (VhdExtent_GetParams(e, &params) == DISKLIBERR_SUCCESS) {
         DiskExtentParams_Clear(&params);
      }
      if (mode != DISKLIB_OPEN_INFO_ONLY && v->capacity > 0) {
         // The capacity counts sectors. With 1000 sectors the reads cover 0 to 63 and 936 to 999;
         // with 10 sectors both cover the whole disk.
         uint64_t n = v->capacity < 64 ? v->capacity : 64;
         std::vector<uint8_t> buffer(n * 512);
         Transfer(e, false, 0, &buffer);
         Transfer(e, false, v->capacity - n, &buffer);
         if (mode == 0) {
            std::vector<uint8_t> one(512, 0x5A);
            Transfer(e, true, v->capacity - 1, &one);
            Transfer(e, true, 0, &one);
         }
         if (v->capacity < (1ull << 24)) {
            // One bit stands for 128 sectors. Both divisions round down and the 2 spare bytes make
            // up for it: 1000 sectors need 8 bits, and 1000 / 128 / 8 + 2 gives 2 bytes. The
            // capacity limit above keeps the map near 16 KB.
            std::vector<uint8_t> bits(v->capacity / 128 / 8 + 2, 0);
            uint64_t count = 0;
            VhdExtent_GetAllocationMap(e, 128, bits.data(), &count);
         }
      }
      VhdExtent_Close(e);
      AioMgrFile *file = nullptr;
      if (AioMgr_IsSuccess(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, nullptr))) {
         (void)VhdExtent_Probe(file);
         AioMgr_Close(file);
      }
   }
   unlink(path.c_str());
   return 0;
}
