/*
 * platVolume.h --
 *
 *    Volumes: the stand-ins for GetVolumePathNameW, GetDriveTypeW,
 *    GetVolumeInformationW, GetDiskFreeSpaceExW and GetDiskFreeSpaceW,
 *    and the drive table behind GetLogicalDriveStringsW and
 *    QueryDosDeviceW.
 *
 *    A drive-letter path "X:\..." lies on the volume "X:\" and a UNC path
 *    "\\server\share\..." on "\\server\share\" (both mapped under the
 *    machine root as platform/platPath.h says); a host path lies on the
 *    mount point that holds it, given with a final '/'. The facts of a
 *    volume come from statfs and statvfs of the host directory it maps
 *    to; the host's file-system type decides the name and flags Windows
 *    would report (docs/platform.md, "Volumes"): the common Linux file
 *    systems report "NTFS", vfat "FAT32".
 *
 *    Failures return false / NULL and leave the Windows error as the
 *    thread's last error (2 or 3 for a missing path, 123 for a device
 *    path, 87 for bad arguments).
 */
#pragma once

#include <cstdint>

/* GetDriveTypeW results. */
enum : uint32_t {
   PLAT_DRIVE_UNKNOWN = 0,
   PLAT_DRIVE_NO_ROOT_DIR = 1,
   PLAT_DRIVE_REMOVABLE = 2,
   PLAT_DRIVE_FIXED = 3,
   PLAT_DRIVE_REMOTE = 4,
   PLAT_DRIVE_CDROM = 5,
   PLAT_DRIVE_RAMDISK = 6,
};

/* File-system flags of GetVolumeInformationW. */
enum : uint32_t {
   PLAT_FILE_CASE_SENSITIVE_SEARCH = 0x1,
   PLAT_FILE_CASE_PRESERVED_NAMES = 0x2,
   PLAT_FILE_UNICODE_ON_DISK = 0x4,
   PLAT_FILE_PERSISTENT_ACLS = 0x8,
   PLAT_FILE_FILE_COMPRESSION = 0x10,
   PLAT_FILE_READ_ONLY_VOLUME = 0x80000,
};

struct PlatVolumeInfo {
   uint32_t serialNumber;
   uint32_t maxComponentLength;
   uint32_t fileSystemFlags;
   char fileSystemName[16];
};

/*
 * GetVolumePathNameW: the root of the volume that holds path, as a new
 * string ending with a separator. The path need not exist; its nearest
 * existing ancestor decides. NULL with the last error on failure.
 */
char *PlatVolume_GetPathName(const char *path);

/*
 * GetDriveTypeW of a volume root (or any directory): PLAT_DRIVE_REMOTE for
 * a UNC root and network file systems, PLAT_DRIVE_CDROM for CD and DVD
 * file systems, PLAT_DRIVE_RAMDISK for memory file systems,
 * PLAT_DRIVE_FIXED for the others, PLAT_DRIVE_NO_ROOT_DIR when it does not
 * exist or is no directory.
 */
uint32_t PlatVolume_GetDriveType(const char *root);

/* GetVolumeInformationW of a volume root (or any directory). */
bool PlatVolume_GetInformation(const char *root, PlatVolumeInfo *info);

/*
 * GetDiskFreeSpaceExW of any existing directory (or file): bytes available
 * to the caller, total bytes and free bytes; each out may be NULL.
 */
bool PlatVolume_GetFreeSpaceEx(const char *path, uint64_t *availableToCaller,
                               uint64_t *totalBytes, uint64_t *freeBytes);

/*
 * GetDiskFreeSpaceW of a volume root: the device's logical sector size,
 * the sectors per allocation unit, and the free and total allocation
 * units (capped at 0xFFFFFFFF as the 32-bit call does); each out may be
 * NULL.
 */
bool PlatVolume_GetFreeSpace(const char *root, uint32_t *sectorsPerCluster,
                             uint32_t *bytesPerSector, uint32_t *freeClusters,
                             uint32_t *totalClusters);

/*
 * The Windows name, flags and drive type this layer reports for a host
 * file-system type (statfs f_type). Exposed for tests, which cannot mount
 * every file system.
 */
const char *PlatVolume_FileSystemOfType(int64_t hostType, uint32_t *flags, uint32_t *driveType);

/*
 * The drive table. A drive letter X is a drive of this machine while
 * "$PELQAR_ROOT/drives/x" is a directory (made on the first use of a
 * "X:\" path); C: always is one, as on every Windows machine, and its
 * directory is made when the table is read. Each drive stands for its
 * host directory, as a drive made with subst does.
 */

/*
 * GetLogicalDriveStringsW: the roots "C:\", "D:\", ... in letter order,
 * each with its terminator, then one more terminator. Returns the length
 * without the last terminator; when size (in bytes) is too small, the size
 * needed instead (with it), copying nothing. 0 on failure.
 */
uint32_t PlatVolume_GetLogicalDriveStrings(uint32_t size, char *buffer);

/*
 * QueryDosDeviceW. For a drive name "X:" (any case) its target, "\??\"
 * followed by the host directory; for NULL every drive name. The buffer
 * gets the names, each with its terminator, then one more terminator.
 * Returns the bytes stored, both terminators included; 0 on failure:
 * 2 for a name that is no drive of the table, 122 when it does not fit.
 */
uint32_t PlatVolume_QueryDosDevice(const char *name, char *buffer, uint32_t size);
