/*
 * hostDeviceInfo.h --
 *
 *    The host's physical devices as lists of HostDeviceRecord (chained
 *    through their next links, in the order they were found): CD-ROM and
 *    floppy drives by drive letter, sound outputs, serial and parallel
 *    ports from the registry's device maps, physical disks and the other
 *    SCSI devices, each of the latter confirmed with a SCSI INQUIRY.
 *
 *    The drive types, sound outputs, DOS device names, device handles and
 *    controls and named objects are reached through one access table
 *    (HostDeviceInfoAccess) whose default calls the platform; tests put a
 *    scripted device in its place. The registry is the platform's.
 *
 *    Every enumerator takes an integer it ignores (callers pass 0) and an
 *    output list (NULL when nothing was found); failures inside only skip
 *    the device or source concerned, with a log line.
 */
#pragma once

#include <cstdint>

struct HostDeviceRecord {
   HostDeviceRecord *next;   /* the next record of the list, NULL at the end */
   uint8_t isScsi;           /* the device is reached over SCSI */
   char *name;               /* the name shown to users */
   char *path;               /* the name or path that opens the device */
   char *longName;           /* vendor, product and revision, or NULL */
};

/* The record's is-SCSI byte, unchanged. */
uint8_t HostDeviceRecord_IsScsi(const HostDeviceRecord *record);
/* The next record of the list, or NULL after the last. */
HostDeviceRecord *HostDeviceRecord_Next(const HostDeviceRecord *record);

/* Always true. Drives C: to Z: of type CD-ROM, named "X:". */
bool HostDeviceInfo_FindHostCDROMs(int unused, HostDeviceRecord **list);
/* Always true. Drives A: and B: of type removable, named "X:". */
bool HostDeviceInfo_FindHostFloppies(int unused, HostDeviceRecord **list);
/* Always true. The wave-output devices by product name. */
bool HostDeviceInfo_FindHostSoundDevices(int unused, HostDeviceRecord **list);
/* False only when neither the serial device map nor an adapter key opens. */
bool HostDeviceInfo_FindHostSerialPorts(int unused, HostDeviceRecord **list);
/* False when the parallel-port device map cannot be opened. */
bool HostDeviceInfo_FindHostParallelPorts(int unused, HostDeviceRecord **list);
/* Always true. PhysicalDrive0 to 63 that hold a medium, IDE or SCSI. */
bool HostDeviceInfo_FindHostDisks(int unused, HostDeviceRecord **list);
/* Always true. Tapes, scanners, changers, CD-ROMs and disks behind SCSI ports. */
bool HostDeviceInfo_FindHostSCSIDevices(int unused, HostDeviceRecord **list);

/* Frees every record of the list and its strings. NULL is allowed. */
void HostDeviceInfo_FreeList(HostDeviceRecord *list);

/* The process-wide device-change handler table (nothing here reads it). */
void HostDeviceInfo_SetNotifyTable(void *table);
void HostDeviceInfo_ClearNotifyTable(void);
void *HostDeviceInfo_GetNotifyTable(void);

/* Whether raw device access is supported: the system's major version above 4. */
bool HostDeviceInfo_RawDeviceSupported(void);

/* The device controls the enumeration sends. */
enum : uint32_t {
   HOSTDEV_IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800,
   HOSTDEV_SMART_RCV_DRIVE_DATA = 0x7C088,
   HOSTDEV_IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000,
   HOSTDEV_IOCTL_SCSI_PASS_THROUGH = 0x4D004,
   HOSTDEV_IOCTL_SCSI_GET_ADDRESS = 0x41018,
};

/* Offsets of the SCSI pass-through request (328 bytes in all). */
enum : uint32_t {
   HOSTDEV_SPT_SIZE = 328,
   HOSTDEV_SPT_HEADER = 44,
   HOSTDEV_SPT_SENSE_OFFSET = 48,
   HOSTDEV_SPT_DATA_OFFSET = 72,
};

/* The host facilities the enumeration uses; every member is required. */
struct HostDeviceInfoAccess {
   /* GetDriveType of a root "X:\". */
   uint32_t (*driveType)(const char *root);
   /* The number of wave-output devices (platform/platWaveOut.h). */
   uint32_t (*waveOutCount)(void);
   /* The product name (UTF-8, at most 31 bytes) of one; false when it cannot be asked. */
   bool (*waveOutName)(uint32_t index, char name[32]);
   /* QueryDosDevice(NULL): the names, each ended by NUL, then one more NUL; 0 on failure. */
   uint32_t (*queryDosDevices)(char *buffer, uint32_t size);
   /* CreateFile of an existing "\\.\NAME"; NULL with the Windows error in *error. */
   void *(*open)(const char *path, uint32_t access, uint32_t shareMode, uint32_t *error);
   /* DeviceIoControl; false with the Windows error in *error. */
   bool (*control)(void *handle, uint32_t code, const void *input, uint32_t inputLength,
                   void *output, uint32_t outputLength, uint32_t *returned, uint32_t *error);
   void (*close)(void *handle);
   /* Whether the named object (a semaphore of a VM process) exists. */
   bool (*namedObjectExists)(const char *name);
};

/* Replaces the access table (NULL: the platform's again). The table must outlive its use. */
void HostDeviceInfo_SetAccess(const HostDeviceInfoAccess *access);
/*
 * The platform's own table (the one in use by default), so that a test
 * can replace some members and pass the others on to it.
 */
const HostDeviceInfoAccess *HostDeviceInfo_PlatformAccess(void);
