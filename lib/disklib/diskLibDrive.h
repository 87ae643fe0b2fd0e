/*
 * diskLibDrive.h --
 *
 *    Physical drives as disks: whether a path names a drive, its capacity
 *    in sectors, and the geometries to report (the drive's own and the
 *    firmware's), asked through the I/O manager's device controls (the
 *    ATA identity, the drive geometry and the length). Nothing is written
 *    to a drive.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"

/* The device controls asked. */
enum : uint32_t {
   DISKLIB_IOCTL_SMART_RCV_DRIVE_DATA = 0x7C088,
   DISKLIB_IOCTL_DRIVE_GEOMETRY = 0x70000,
   DISKLIB_IOCTL_LENGTH_INFO = 0x7405C,
};

/* The ATA identity query's input (33 bytes) and answer (16-byte status, 512 bytes of data). */
enum : uint32_t {
   DISKLIB_SMART_INPUT_SIZE = 33,
   DISKLIB_SMART_OUTPUT_SIZE = 529,
   DISKLIB_SMART_STATUS_SIZE = 16,
   DISKLIB_ATA_IDENTIFY = 0xEC,
};

struct DiskLibGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/* "\\.\PhysicalDrive" or "\\.\PelqarPhysicalDrive_" at the start, compared exactly. */
bool DiskLib_IsPhysicalDrivePath(const char *path);

/*
 * Capacity (sectors) and both geometries of the drive at path; isAta
 * tells which bus answered. Not a drive path: kind 20. The drive is
 * opened buffered and read-only (kind 7 when that fails) and always
 * closed. Any output may be NULL.
 */
DiskLibError DiskLib_GetDriveInfo(const char *path, uint64_t *capacity,
                                  DiskLibGeometry *physical, DiskLibGeometry *bios,
                                  bool *isAta);

/* The answers of an open drive (outputs zeroed first; failures are kind 7). */
DiskLibError DiskLibDriveGeometry(AioMgrFile *drive, DiskLibGeometry *physical,
                                  DiskLibGeometry *bios, uint64_t *capacity, bool *isAta);
DiskLibError DiskLibDriveCapacity(AioMgrFile *drive, uint64_t *capacity);
/* False when the ATA identity answers; else whether the geometry query does. */
bool DiskLibDriveIsNotAta(AioMgrFile *drive);
/* An owned copy of text (free()); allocation failure stops the process. */
char *DiskLibDriveStrdup(const char *text);
