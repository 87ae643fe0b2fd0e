// Fuzz target: the host PE image reader on an arbitrary file. The first
// ten bytes choose the load base (4), the read's offset from it (4) and
// its length (2, at most 8 KiB); the rest is the file, opened and read
// relocated, code only and not, and its CodeView record looked for.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzTemp.h"
#include "lib/tovi/toviPEImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 10 || size > 1 << 20) {
      return 0;
   }
   uint32_t base, offset;
   uint16_t length;
   memcpy(&base, data, 4);
   memcpy(&offset, data + 4, 4);
   memcpy(&length, data + 8, 2);
   length %= 8192;

   std::string path = FuzzTemp_Dir("tovipe") + "/image.dll";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data + 10, 1, size - 10, f);
   fclose(f);

   TOVIPEImage *image = TOVIPEImage_OpenUtf8(path.c_str(), base);
   if (image == nullptr) {
      return 0;
   }
   std::vector<uint8_t> buf(length + 1);
   uint32_t addr = image->actualBase + offset;
   (void)TOVIPEImage_ReadRelocated(image, buf.data(), addr, length, true);
   (void)TOVIPEImage_ReadRelocated(image, buf.data(), addr, length, false);
   uint32_t dir, dirSize, rec, recSize;
   if (TOVIPEImage_GetDebugDirectory(image, &dir, &dirSize) && dirSize <= 1 << 16) {
      (void)TOVIPEImage_FindCodeView(image, dir, dirSize, true, &rec, &recSize);
   }
   TOVIPEImage_Close(image);
   return 0;
}
