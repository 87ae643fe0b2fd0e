/*
 * diskRedo.h --
 *
 *    Opening a disk device's disk by its mode at power-on: the persistent
 *    modes (1, 4) write into the disk, the others into a redo log that is
 *    created in the redo-log directory or reused, named in "%s.redo".
 *    What happens to a redo log left over from an earlier run, to redo
 *    logs at power-off, and how a redo log is committed into its parent;
 *    the geometries and identity read at open, the shrink and the reopen.
 *
 *    A redo log of a device:
 *
 *       (none) --Disk_CreateRedoLog--> open child of the base
 *       left over --Disk_HandleLeftoverRedo--> deleted | committed | kept
 *       open --Disk_PowerOffRedo (modes 2, 5)--> deleted, "%s.redo" cleared
 *       open --Disk_PowerOffRedo (mode 3, version < 7)--> per the answer
 *       any --Disk_CommitRedo--> merged into its parent and deleted
 */
#pragma once

#include <cstdint>

#include "disklib/diskObject.h"
#include "qor/disk/disk.h"

bool Disk_OpenAtPowerOn(DiskDevice *device, bool *goOn);
DiskLibError Disk_OpenForDevice(DiskDevice *device, uint32_t flags);
/*
 * Sets (or, with NULL, clears) the consolidation plan the device's next
 * open goes through; the plan stays its owner's. Main thread only.
 */
void Disk_SetCombinePlan(DiskDevice *device, struct SnapshotConsolidatePlan *plan);
DiskLibError Disk_CreateRedoLog(DiskDevice *device, uint32_t flags, char **name,
                                DiskLibHandle **handle);
/* A fresh "<dir>/<base>.REDO_<n>" in the redo-log directory, or NULL (with a message). */
char *Disk_MakeRedoLogName(const char *diskPath);
bool Disk_HandleLeftoverRedo(int mode, const char *diskFile, const char *redoFile);
void Disk_PowerOffRedo(int mode, DiskDevice *device, const char *redoFile, const char *diskFile);
bool Disk_CommitRedo(const char *parentPath, const char *redoPath, DiskLibProgressFunc progress,
                     void *progressData);
DiskLibError Disk_Shrink(DiskDevice *device);
bool Disk_Reopen(DiskDevice *device);
/* The localized text of mode 1..6 (borrowed); another mode stops the process. */
const char *Disk_ModeText(int mode);
void Disk_SyncOptionalFeature(DiskDevice *device);

/* The power-off handling of redo logs is on (the core's choice; on by default). */
void Disk_SetPowerOffRedoEnabled(bool on);
/* The VM's main mode (the core sets it; 0 by default). */
void Disk_SetVmMainMode(int mode);
int Disk_GetVmMainMode(void);

/* ---- Geometry ---- */

/* The geometry for a capacity by the SCSI rule of the disk library. */
void Disk_DefaultGeometry(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                          uint32_t *sectors);
/* The BIOS geometry from the guest's partition table in sector 0; false (0, 0, 0) when none. */
bool Disk_BiosGeometryFromMbr(const uint8_t *sector0, uint64_t capacity, uint32_t *cylinders,
                              uint32_t *heads, uint32_t *sectors);

/* ---- Disk-type properties ---- */

/* 0 allowed on a network location without a hint; 1 and 2 the disk-type flag (one link, more). */
bool Disk_TypeProperty(uint32_t kind, int which);

/* ---- Renaming the redo logs ---- */

/*
 * Renames the redo logs of the machine at configPath (loaded into the
 * configuration layers): each disk's redo log takes the name a new one
 * would get (the redo-log directory, the disk's base name, its own
 * ".REDO" suffix) and "%s.redo" follows; the configuration is saved when
 * it changed. The path (malloc) or NULL when any rename or the load or
 * save failed, said in a posted message.
 */
char *Main_RenameRedoLogs(const char *configPath);
