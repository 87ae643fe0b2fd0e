/*
 * platDevNode.h --
 *
 *    The host's storage and port devices as Windows names them: the
 *    device map read from sysfs (the physical drives, CD-ROMs, tapes,
 *    scanners, changers, serial and parallel ports and SCSI ports), and
 *    the device controls of handles opened on them ("\\.\CdRom0",
 *    "\\.\PhysicalDrive1", "\\.\Scsi2:"), carried out with the Linux
 *    calls that do the same (SG_IO, HDIO_GETGEO, BLKGETSIZE64,
 *    SCSI_IOCTL_GET_IDLUN).
 *
 *    sysfs, /dev and /proc are read under the roots PELQAR_SYSFS,
 *    PELQAR_DEVFS and PELQAR_PROCFS ("/sys", "/dev" and "/proc" when
 *    unset), so that a test builds a fake tree in a temporary directory. Every ioctl goes through one
 *    table that a test replaces with a scripted device.
 *
 *    The registry's "HARDWARE\DEVICEMAP", QueryDosDeviceW, CreateFileW
 *    and DeviceIoControl (platRegistry.h, platVolume.h, platFile.h) are
 *    built on this.
 */
#pragma once

#include <cstdint>

/*
 * The host path under the sysfs (PELQAR_SYSFS), devfs (PELQAR_DEVFS) or
 * procfs (PELQAR_PROCFS) root of a relative path ("" gives the root).
 * Freed with free().
 */
char *PlatDevNode_SysfsPath(const char *relative);
char *PlatDevNode_DevfsPath(const char *relative);
char *PlatDevNode_ProcfsPath(const char *relative);

/*
 * The device names of the host, each ended by NUL and the list by one
 * more NUL (as QueryDosDeviceW(NULL) gives them, without the drive
 * letters): "PhysicalDriveN", "CdRomN", "TapeN", "ScannerN", "ChangerN",
 * "COMN", "LPTN" and the SCSI ports "ScsiN:". The number of bytes
 * stored, or 0 with 122 when size is too small (with the size needed in
 * *needed when needed is not NULL).
 */
uint32_t PlatDevNode_ListNames(char *buffer, uint32_t size, uint32_t *needed);

/*
 * The host path of the device node that a device name (any case, no
 * "\\.\" prefix) opens, freed with free(); NULL with 2 when the host has
 * no such device, and "" for a SCSI port (which has no node of its own).
 */
char *PlatDevNode_NodeOf(const char *name);

/*
 * What GetDriveTypeW says of a host path that may be a device node:
 * PLAT_DRIVE_CDROM for an optical drive, PLAT_DRIVE_REMOVABLE for a
 * floppy or a removable disk, PLAT_DRIVE_FIXED for other disks, and
 * PLAT_DRIVE_UNKNOWN when the path is no device node (a node is a block
 * or character special file, or any file under the devfs root).
 */
uint32_t PlatDevNode_DriveTypeOf(const char *hostPath);

/*
 * The ioctls of device nodes. node is the host path of the node the
 * descriptor was opened on; the result and errno are ioctl(2)'s. Every
 * member is required.
 *
 * Filled by this module with the host's device calls (platDevNodeIo.cpp);
 * PlatDevNode_SetOps puts another in only for tests.
 */
struct PlatDevNodeOps {
   int (*ioctl)(int fd, const char *node, unsigned long request, void *arg);
};

/* Replaces the table (NULL: the host's ioctl again). The table must outlive its use. */
void PlatDevNode_SetOps(const PlatDevNodeOps *ops);

/*
 * The device controls of a device-node handle (platFile.h's
 * PlatFile_DeviceIoControl passes them on):
 *   IOCTL_STORAGE_CHECK_VERIFY   succeeds when a medium is present
 *                                (CDROM_DRIVE_STATUS for a CD-ROM, else a
 *                                BLKGETSIZE64 above 0), else 21;
 *   SMART_RCV_DRIVE_DATA         command 0xEC only: ATA IDENTIFY DEVICE
 *                                through SG_IO's ATA PASS-THROUGH (16),
 *                                the 512 bytes after a 16-byte header;
 *   IOCTL_DISK_GET_DRIVE_GEOMETRY HDIO_GETGEO's heads and sectors with
 *                                the cylinders BLKGETSIZE64 gives;
 *   IOCTL_DISK_GET_LENGTH_INFO   BLKGETSIZE64;
 *   IOCTL_SCSI_PASS_THROUGH      SG_IO with the request's CDB, direction,
 *                                lengths and time-out (on a port handle
 *                                to the path, target and LUN it names);
 *   IOCTL_SCSI_GET_ADDRESS       SCSI_IOCTL_GET_IDLUN.
 */
constexpr uint32_t PLAT_IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800;
constexpr uint32_t PLAT_IOCTL_SCSI_PASS_THROUGH = 0x4D004;
constexpr uint32_t PLAT_IOCTL_SCSI_GET_ADDRESS = 0x41018;
