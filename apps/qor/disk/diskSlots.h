/*
 * diskSlots.h --
 *
 *    The disk slots the configuration declares: walks over the IDE and
 *    SCSI slots by kind, a slot's file, mode and redo log, the search for
 *    files and redo logs, the version metadata of all disks (probe,
 *    upgrade, tools version), and the lookups on the open disk devices.
 *
 *    Buses: 0 IDE, 2 controllers of 2 units ("ide%d:%d"); 1 SCSI, 4
 *    controllers of 16 units ("scsi%d:%d"), present by "scsi%d.present".
 *    Slot numbers: 0-3 IDE (controller n >> 1, unit n & 1), 4 and above
 *    SCSI (controller (n >> 4) & 3, unit n & 15).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/disk/disk.h"

struct DiskSlotCursor {
   char name[16];             /* the slot just returned */
   int bus;                   /* the next slot to look at */
   int controller;
   int unit;
   uint32_t mask;             /* wanted kinds and buses (DISK_SLOT_*) */
   uint32_t kind;             /* the returned slot's kind | its bus bit */
   bool controllerPresent;
};

/* A new walk over the slots of mask. */
void Disk_StartWalk(DiskSlotCursor *cursor, uint32_t mask);
/* The next slot whose kind is wanted, or NULL after the last SCSI slot. */
DiskSlotCursor *Disk_NextConfigured(DiskSlotCursor *cursor);
typedef bool (*DiskSlotFn)(const char *slot, void *data);
/* fn for every hard-disk slot (SCSI only when asked); false when any call was. */
bool Disk_ForEachConfigured(void *data, DiskSlotFn fn, bool keepGoing, bool scsiOnly);
/* 2 hard disk, 4 CD/DVD, 8 a type not handled here, 128 unknown. */
uint32_t Disk_ClassifyDeviceType(const char *type);
/* The slot name of a slot number (false for a number past the last SCSI slot). */
bool Disk_SlotName(int number, char *name, size_t size);

/* File (full path when found; owned), mode (DISK_MODE_*), redo (owned or NULL). */
bool Disk_GetConfig(const char *slot, char **file, int *mode, char **redo);
/* A mode's number from its text (without case), 0 for none. */
int Disk_ParseMode(const char *text);
bool Disk_FindFile(const char *name, char **fullPath);
char *Disk_GetRedoLogDir(void);
bool Disk_FindRedoLog(const char *slot, char **path);

/* which 1 "toolsVersion", otherwise "virtualHWVersion". */
bool Disk_ReadVersion(const char *slot, int which, int32_t *value);
/* True on failure. */
bool Disk_WriteVersion(const char *slot, int which, int32_t value);
/* 0 one version (in *version), 1 out of range, 2 they differ, 3 none usable, 4 not probed. */
int Disk_ProbeAll(int32_t *version);
bool Disk_UpgradeHWVersionAll(int32_t *version);
bool Disk_SetHWVersion7All(void);
int32_t Disk_GetMaxToolsVersion(void);
void Disk_SetToolsVersionAll(int32_t version);
/*
 * One line per disk whose version can be read, whole lines while they fit,
 * always terminated; a default text when no disk's version can be read.
 * The length written.
 */
size_t Disk_DescribeAll(char *buffer, size_t size);
/* Any hard disk in modes 2 to 5. */
bool Disk_HasNonPersistent(void);
/* Forgets the probe's cache (every version write does). */
void Disk_ClearProbeCache(void);

/* ---- The open devices ---- */

/* The storage device list, newest first. */
DiskDevice *Disk_StorageList(void);
void Disk_AddToStorageList(DiskDevice *device);
void Disk_RemoveFromStorageList(DiskDevice *device);
DiskDevice *Disk_FindDevice(const char *slot);
DiskDevice *Disk_FindDeviceBySlot(int number, DiskDevice *list);
bool Disk_IsCdrom(const DiskDevice *device);
bool Disk_IsHardDisk(const DiskDevice *device);
bool Disk_IsScsi(const DiskDevice *device);
bool Disk_IsCdromByName(const char *slot);
bool Disk_IsIdeByName(const char *slot);
bool Disk_IsScsiByName(const char *slot);
void Disk_GetCapacity(DiskDevice *device, uint64_t *sectors, uint32_t *sectorSize);
uint32_t Disk_GetGeometry(DiskDevice *device, uint32_t *heads, uint32_t *sectors);
bool Disk_GetInfo(DiskDevice *device, uint64_t *bytes, uint64_t *size, uint32_t *type,
                  char **text);
