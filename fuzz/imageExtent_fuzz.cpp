// Fuzz target: the headers of block-table images (signature, geometry,
// block size, table) and of fixed VHD images (the footer at the end), as
// the detectors and the openers see them; an image that opens is read
// across its first and last blocks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/imageExtent.h"
#include "log/log.h"

namespace {

void
Read(const DiskExtentOps *ops, DiskExtent *e, uint64_t start, uint64_t sectors)
{
   std::vector<uint8_t> buf(sectors * 512);
   AioMgrRequest *piece = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(piece, false, start, sectors, 512, buf.data());
   DiskLibCompletion c;
   DiskLibCompletion_Init(&c, piece->byteCount, nullptr, nullptr, false);
   ops->DoIO(e, nullptr, piece, &c);
   AioMgr_FreeRequest(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static std::string dir = [] {
      Log_SetQuiet(true);
      DiskLib_Init();
      const char *tmp = getenv("TMPDIR");
      return std::string(tmp != nullptr ? tmp : "/tmp");
   }();
   std::string name = "image-fuzz-" + std::to_string(getpid()) + ".hdd";
   std::string path = dir + "/" + name;
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   AioMgrFile *file = nullptr;
   if (AioMgr_IsSuccess(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, nullptr))) {
      (void)DiskLibIsBlockTableImage(file);
      (void)DiskLibIsFixedImage(file);
      AioMgr_Close(file);
   }
   /* The image's own size, and one that is not a whole number of blocks. */
   for (uint64_t extra : {0ull, 1ull}) {
      DiskExtent *e = nullptr;
      uint64_t total = size >= 40 ? (uint64_t)(data[36] | data[37] << 8 | data[38] << 16) : 64;
      if (BlockTableExtent_Open(DISKLIB_OPEN_READ_ONLY, name.c_str(), dir.c_str(), 0, 0,
                                total + extra, 0, &e) == DISKLIBERR_SUCCESS) {
         uint64_t n = total < 64 ? total : 64;
         if (n > 0) {
            Read(&BlockTableExtent_Ops, e, 0, n);
            Read(&BlockTableExtent_Ops, e, total - n, n);
         }
         std::vector<uint8_t> bits(total / 8 / 8 + 16, 0);
         uint64_t count = 0;
         if (total < (1u << 20)) {
            BlockTableExtent_GetAllocationMap(e, 8, bits.data(), &count);
         }
         BlockTableExtent_Close(e);
      }
   }
   std::string spec = "\"" + path + "\"";
   DiskExtent *e = nullptr;
   if (FixedImageExtent_Open(DISKLIB_OPEN_READ_ONLY, 0, spec.c_str(), "", 0, 0, 0, nullptr, &e) ==
       DISKLIBERR_SUCCESS) {
      uint64_t capacity = reinterpret_cast<FixedImageExtent *>(e)->capacity;
      if (capacity > 0) {
         Read(&FixedImageExtent_Ops, e, capacity - 1, 1);
      }
      FixedImageExtent_Close(e);
   }
   unlink(path.c_str());
   return 0;
}
