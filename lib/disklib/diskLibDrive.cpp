/*
 * diskLibDrive.cpp --
 *
 *    Capacity and geometry of physical drives (disklib/diskLibDrive.h).
 */
#include "disklib/diskLibDrive.h"

#include <cstdlib>
#include <cstring>

#include "disklib/diskLibInt.h"
#include "log/log.h"
#include "misc/panic.h"

namespace {

/* The drive geometry answer (24 bytes). */
struct DriveGeometryAnswer {
   uint64_t cylinders;
   uint32_t mediaType;
   uint32_t tracksPerCylinder;
   uint32_t sectorsPerTrack;
   uint32_t bytesPerSector;
};
static_assert(sizeof(DriveGeometryAnswer) == 24, "the geometry answer is 24 bytes");

/* The ATA IDENTIFY data of the drive; the I/O-manager result, or class 13 for an empty answer. */
AioMgrError
DriveIdentify(AioMgrFile *drive, uint16_t words[256])
{
   uint8_t input[DISKLIB_SMART_INPUT_SIZE] = {};
   uint32_t bufferSize = 1;
   memcpy(input, &bufferSize, 4);
   input[4 + 6] = DISKLIB_ATA_IDENTIFY;   /* command register of the IDE registers */
   input[4 + 8] = 0;                      /* drive number */
   uint8_t output[DISKLIB_SMART_OUTPUT_SIZE] = {};
   uint32_t returned = 0;
   AioMgrError err = AioMgr_Ioctl(drive, DISKLIB_IOCTL_SMART_RCV_DRIVE_DATA, input,
                                  sizeof input, output, sizeof output, &returned);
   if (AioMgr_IsSuccess(err) && returned == 0) {
      err = AioMgr_MakeError(AIOMGR_OTHER, AIOMGR_OTHER_NO_OPERATION);
   }
   if (AioMgr_IsSuccess(err)) {
      memcpy(words, output + DISKLIB_SMART_STATUS_SIZE, 512);
   }
   return err;
}

AioMgrError
DriveGeometryQuery(AioMgrFile *drive, DriveGeometryAnswer *answer, uint32_t *returned)
{
   *returned = 0;
   memset(answer, 0, sizeof *answer);
   return AioMgr_Ioctl(drive, DISKLIB_IOCTL_DRIVE_GEOMETRY, nullptr, 0, answer, sizeof *answer,
                       returned);
}

/* The length over bytes per sector, when the length query answers 8 bytes. */
bool
DriveLengthSectors(AioMgrFile *drive, uint32_t bytesPerSector, uint64_t *sectors)
{
   uint64_t length = 0;
   uint32_t returned = 0;
   AioMgrError err = AioMgr_Ioctl(drive, DISKLIB_IOCTL_LENGTH_INFO, nullptr, 0, &length,
                                  sizeof length, &returned);
   if (!AioMgr_IsSuccess(err) || returned != 8 || bytesPerSector == 0) {
      return false;
   }
   *sectors = length / bytesPerSector;
   return true;
}

DiskLibError
DriveGeometryFailed(AioMgrError err, uint32_t returned)
{
   Log_Message("DISKLIB-DRIVE: drive geometry query failed (%u bytes): %s\n", returned,
               AioMgr_ErrorTextNoMsgId(err));
   return DiskLib_MakeErrorFromAioMgr(AioMgr_IsSuccess(err)
                                         ? AioMgr_MakeError(AIOMGR_OTHER,
                                                            AIOMGR_OTHER_NO_OPERATION)
                                         : err);
}

DiskLibError
DriveAta(AioMgrFile *drive, DiskLibGeometry *physical, DiskLibGeometry *bios,
         uint64_t *capacity)
{
   uint16_t id[256];
   AioMgrError err = DriveIdentify(drive, id);
   if (!AioMgr_IsSuccess(err)) {
      Log_Message("DISKLIB-DRIVE: ATA identify failed: %s\n", AioMgr_ErrorTextNoMsgId(err));
      return DiskLib_MakeErrorFromAioMgr(err);
   }
   physical->cylinders = id[1];
   physical->heads = id[3];
   physical->sectors = id[6];

   DriveGeometryAnswer g;
   uint32_t returned;
   err = DriveGeometryQuery(drive, &g, &returned);
   if (!AioMgr_IsSuccess(err) || returned != sizeof g) {
      return DriveGeometryFailed(err, returned);
   }
   uint32_t low = (uint32_t)g.cylinders;
   bios->cylinders = low < 1024 ? low : 1024;
   bios->heads = g.tracksPerCylinder;
   bios->sectors = g.sectorsPerTrack;

   if (DriveLengthSectors(drive, g.bytesPerSector, capacity)) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t fromIdentity = (id[49] & 0x200) != 0
                              ? ((uint64_t)id[61] << 16 | id[60])
                              : (uint64_t)id[1] * id[3] * id[6];
   uint64_t fromGeometry = g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack;
   *capacity = fromGeometry <= fromIdentity && fromGeometry < (1ull << 32) ? fromIdentity
                                                                           : fromGeometry;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DriveByGeometry(AioMgrFile *drive, DiskLibGeometry *physical, DiskLibGeometry *bios,
                uint64_t *capacity)
{
   DriveGeometryAnswer g;
   uint32_t returned;
   AioMgrError err = DriveGeometryQuery(drive, &g, &returned);
   if (!AioMgr_IsSuccess(err) || returned != sizeof g) {
      return DriveGeometryFailed(err, returned);
   }
   if (!DriveLengthSectors(drive, g.bytesPerSector, capacity)) {
      *capacity = g.cylinders * g.tracksPerCylinder * g.sectorsPerTrack;
   }
   physical->cylinders = (uint32_t)g.cylinders;
   physical->heads = g.tracksPerCylinder;
   physical->sectors = g.sectorsPerTrack;
   *bios = *physical;
   return DISKLIBERR_SUCCESS;
}

} // namespace

bool
DiskLib_IsPhysicalDrivePath(const char *path)
{
   static const char first[] = "\\\\.\\PhysicalDrive";
   static const char second[] = "\\\\.\\PelqarPhysicalDrive_";
   static_assert(sizeof first - 1 == 17 && sizeof second - 1 == 24, "drive prefixes");
   return path != nullptr && (strncmp(path, first, sizeof first - 1) == 0 ||
                              strncmp(path, second, sizeof second - 1) == 0);
}

bool
DiskLibDriveIsNotAta(AioMgrFile *drive)
{
   uint16_t id[256];
   if (AioMgr_IsSuccess(DriveIdentify(drive, id))) {
      return false;
   }
   DriveGeometryAnswer g;
   uint32_t returned;
   return AioMgr_IsSuccess(DriveGeometryQuery(drive, &g, &returned)) && returned != 0;
}

DiskLibError
DiskLibDriveGeometry(AioMgrFile *drive, DiskLibGeometry *physical, DiskLibGeometry *bios,
                     uint64_t *capacity, bool *isAta)
{
   *physical = {};
   *bios = {};
   *capacity = 0;
   *isAta = false;
   bool notAta = DiskLibDriveIsNotAta(drive);
   DiskLibError err = notAta ? DriveByGeometry(drive, physical, bios, capacity)
                             : DriveAta(drive, physical, bios, capacity);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   Log_Message("DISKLIB-DRIVE: %s drive: %llu sectors, physical %u/%u/%u, BIOS %u/%u/%u\n",
               notAta ? "non-ATA" : "ATA", (unsigned long long)*capacity, physical->cylinders,
               physical->heads, physical->sectors, bios->cylinders, bios->heads, bios->sectors);
   *isAta = !notAta;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLibDriveCapacity(AioMgrFile *drive, uint64_t *capacity)
{
   DiskLibGeometry physical, bios;
   bool isAta;
   return DiskLibDriveGeometry(drive, &physical, &bios, capacity, &isAta);
}

DiskLibError
DiskLib_GetDriveInfo(const char *path, uint64_t *capacity, DiskLibGeometry *physical,
                     DiskLibGeometry *bios, bool *isAta)
{
   if (!DiskLib_IsPhysicalDrivePath(path)) {
      Log_Message("DISKLIB-DRIVE: \"%s\" is not a physical drive\n",
                  path != nullptr ? path : "(null)");
      return DiskLib_MakeError(DISKLIBERR_PARTITION_TABLE, 0);
   }
   const char *manager = DiskLib_Options()->bufferedAioMgrName;
   AioMgrFile *drive = nullptr;
   /* Read access only: the library never writes to a drive it asks. */
   AioMgrError aerr = AioMgr_Open(&drive, path, FILEIO_OPEN_ACCESS_READ, 0, manager != nullptr ? manager : "Simple");
   if (!AioMgr_IsSuccess(aerr)) {
      Log_Message("DISKLIB-DRIVE: cannot open \"%s\": %s\n", path,
                  AioMgr_ErrorTextNoMsgId(aerr));
      return DiskLib_MakeErrorFromAioMgr(aerr);
   }
   DiskLibGeometry p, b;
   uint64_t c;
   bool ata;
   DiskLibError err = DiskLibDriveGeometry(drive, &p, &b, &c, &ata);
   AioMgr_Close(drive);
   if (capacity != nullptr) {
      *capacity = c;
   }
   if (physical != nullptr) {
      *physical = p;
   }
   if (bios != nullptr) {
      *bios = b;
   }
   if (isAta != nullptr) {
      *isAta = ata;
   }
   return err;
}

char *
DiskLibDriveStrdup(const char *text)
{
   char *copy = strdup(text != nullptr ? text : "");
   if (copy == nullptr) {
      MEM_ALLOC_PANIC();
   }
   return copy;
}
