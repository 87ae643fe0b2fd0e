/*
 * flatExtent.cpp --
 *
 *    Flat extent files, synchronous extent transfers and the VHD helpers
 *    (disklib/flatExtent.h).
 */
#include "disklib/flatExtent.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibKey.h"
#include "file/fileVolume.h"
#include "log/log.h"
#include "platform/platFile.h"

namespace {

constexpr uint64_t SECTOR = 512;

bool
IsDevice(const char *path)
{
   return strncasecmp(path, "\\\\.\\PhysicalDrive", 17) == 0;
}

/* Writes length bytes of zeros at offset (sector number firstSector), through the key. */
DiskLibError
WriteZeros(AioMgrFile *file, DiskLibKey *key, uint64_t offset, uint64_t length,
           uint64_t firstSector)
{
   const uint8_t *zeros = DiskLibZeroBuffer();
   uint8_t *own = nullptr;
   if (zeros == nullptr || length > DISKLIB_ZERO_BUFFER_SIZE) {
      own = static_cast<uint8_t *>(calloc(1, length));
      if (own == nullptr) {
         return DiskLib_MakeErrorFromSystem(8);
      }
      zeros = own;
   }
   AioMgrIovec e = {const_cast<uint8_t *>(zeros), (uint32_t)length};
   AioMgrError aerr =
      DiskLibCrypt_Queue(key, file, &e, 1, true, offset, length, nullptr, nullptr, firstSector);
   free(own);
   return AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS
                                 : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
}

DiskLibError
Allocate(const FlatExtentCreateRecord *r, AioMgrFile *file, bool created, DiskLibKey *key,
         uint64_t startSector, DiskLibProgress *progress)
{
   uint64_t target = r->sectors * SECTOR;
   if (r->allocMode == FLATEXTENT_ALLOC_SPARSE) {
      uint32_t returned;
      AioMgrError aerr = AioMgr_Ioctl(file, AIOMGR_IOCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                                      &returned);
      if (!AioMgr_IsSuccess(aerr)) {
         Log_Message("DISKLIB-FLAT: cannot mark \"%s\" sparse: %s\n", r->path,
                     AioMgr_ErrorTextNoMsgId(aerr));
      }
      if (r->preallocated || r->sectors == 0) {
         return DISKLIBERR_SUCCESS;
      }
      return WriteZeros(file, key, target - SECTOR, SECTOR, startSector + r->sectors - 1);
   }
   uint64_t from = 0;
   if (!created) {
      uint64_t size = 0;
      AioMgrError aerr = AioMgr_GetSize(file, &size);
      if (!AioMgr_IsSuccess(aerr)) {
         return (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
      }
      from = std::min(size / SECTOR * SECTOR, target);
   }
   uint64_t chunk = (uint64_t)std::max<int64_t>(DiskLib_Options()->flatAllocWriteSize, 1) * SECTOR;
   for (uint64_t at = from; at < target;) {
      uint64_t n = std::min(chunk, target - at);
      DiskLibError err = WriteZeros(file, key, at, n, startSector + at / SECTOR);
      if (!DiskLib_IsSuccess(err)) {
         Log_Message("DISKLIB-FLAT: writing \"%s\" at %llu failed: %s\n", r->path,
                     (unsigned long long)at, DiskLib_ErrorText(err));
         return err;
      }
      at += n;
      DiskLibProgressAdd(progress, n);
      if (progress != nullptr && progress->cancelled) {
         return DISKLIBERR_CANCELLED;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

DiskLibError
FlatExtent_Create(const FlatExtentCreateRecord *r, DiskLibKey *dataKey, uint64_t startSector,
                  DiskLibProgress *progress)
{
   if (IsDevice(r->path)) {
      return DISKLIBERR_SUCCESS;
   }
   bool created = false;
   if (r->createFile) {
      DiskLibError err = DiskLib_CreateFile(r->path, r->templatePath, true);
      if (!DiskLib_IsSuccess(err)) {
         return err;
      }
      created = true;
   }
   uint32_t sectorSize = 0;
   bool unbuffered = File_GetSectorSize(r->path, &sectorSize) && sectorSize <= SECTOR;
   AioMgrFile *file = nullptr;
   AioMgrError aerr = DiskLibOpenExtentFile(&file, r->path, unbuffered ? 0u : (uint32_t)DISKLIB_OPEN_BUFFERED,
                                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE);
   DiskLibError err = AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS
                                             : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
   if (DiskLib_IsSuccess(err)) {
      err = Allocate(r, file, created, dataKey, startSector, progress);
   }
   if (DiskLib_IsSuccess(err) && r->extentType == FLATEXTENT_TYPE_DEVICE) {
      uint64_t size = 0;
      uint64_t target = r->sectors * SECTOR;
      AioMgr_GetSize(file, &size);
      if (size == target + SECTOR) {
         aerr = AioMgr_SetSize(file, target);
         if (!AioMgr_IsSuccess(aerr)) {
            err = (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
         }
      } else if (size != target) {
         Log_Message("DISKLIB-FLAT: \"%s\" holds %llu bytes, not %llu\n", r->path,
                     (unsigned long long)size, (unsigned long long)target);
         err = AIOMGR_UNSUITABLE << 8 | DISKLIBERR_AIOMGR;
      }
   }
   AioMgr_Close(file);
   if (!DiskLib_IsSuccess(err) && created) {
      PlatFile_Delete(r->path);
   }
   return err;
}

std::string
FlatExtent_FormatLine(const FlatExtentCreateRecord *r, const char *descriptorDir)
{
   std::string path = r->path;
   std::string dir = descriptorDir != nullptr ? descriptorDir : "";
   size_t slash = path.rfind('/');
   std::string name = path;
   if (slash != std::string::npos && path.substr(0, slash) == dir) {
      name = path.substr(slash + 1);
   } else if (slash == std::string::npos) {
      name = path;
   }
   std::string line = "\"" + name + "\"";
   if (r->extentType != FLATEXTENT_TYPE_DEVICE) {
      line += " " + std::to_string(r->fileOffset);
   }
   return line;
}

DiskLibError
Extent_IOSync(AioMgrFile *file, uint64_t length, bool isWrite, void *buffer, uint64_t offset)
{
   AioMgrIovec e = {buffer, (uint32_t)length};
   AioMgrError aerr = AioMgr_Queue(file, &e, 1, isWrite, offset, length, nullptr, nullptr,
                                   nullptr);
   return AioMgr_IsSuccess(aerr) ? DISKLIBERR_SUCCESS : (aerr & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
}

/* ---- VHD ---- */

void
VHD_ComputeCHS(uint64_t totalSectors, uint32_t *cylinders, uint32_t *heads,
               uint32_t *sectorsPerTrack)
{
   uint64_t t = std::min<uint64_t>(totalSectors, 65535ull * 16 * 255);
   uint64_t spt;
   uint64_t h;
   uint64_t cylTimesHeads;
   if (t >= 65535ull * 16 * 63) {
      spt = 255;
      h = 16;
      cylTimesHeads = t / spt;
   } else {
      spt = 17;
      cylTimesHeads = t / spt;
      h = std::max<uint64_t>((cylTimesHeads + 1023) / 1024, 4);
      if (cylTimesHeads >= h * 1024 || h > 16) {
         spt = 31;
         h = 16;
         cylTimesHeads = t / spt;
      }
      if (cylTimesHeads >= h * 1024) {
         spt = 63;
         h = 16;
         cylTimesHeads = t / spt;
      }
   }
   *cylinders = (uint32_t)(cylTimesHeads / h);
   *heads = (uint32_t)h;
   *sectorsPerTrack = (uint32_t)spt;
}

uint32_t
VHD_Swap32(uint32_t value)
{
   return __builtin_bswap32(value);
}

uint64_t
VHD_Load64(const uint32_t words[2])
{
   const uint8_t *b = reinterpret_cast<const uint8_t *>(words);
   uint64_t v = 0;
   for (int i = 0; i < 8; i++) {
      v = v << 8 | b[i];
   }
   return v;
}

static void
VHDSwap64InPlace(uint32_t words[2])
{
   uint64_t v = VHD_Load64(words);
   memcpy(words, &v, 8);
}

void
VHD_DynHeaderToHost(VhdDynHeader *h)
{
   VHDSwap64InPlace(h->dataOffset);
   VHDSwap64InPlace(h->tableOffset);
   h->headerVersion = VHD_Swap32(h->headerVersion);
   h->maxTableEntries = VHD_Swap32(h->maxTableEntries);
   h->blockSize = VHD_Swap32(h->blockSize);
   for (VhdParentLocator &l : h->locators) {
      l.platformCode = VHD_Swap32(l.platformCode);
      l.dataSpace = VHD_Swap32(l.dataSpace);
      l.dataLength = VHD_Swap32(l.dataLength);
      VHDSwap64InPlace(l.dataOffset);
   }
}
