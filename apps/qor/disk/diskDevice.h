/*
 * diskDevice.h --
 *
 *    The disk devices of the running machine: one DiskDevice per present
 *    IDE or SCSI slot, defined at power-on (all or nothing), checked once
 *    all exist, closed before a checkpoint and reopened after it with a
 *    content check, and freed by the device registry at power-off.
 *
 *    A device:
 *
 *       (none) --Disk_Define--> open (a disk) or defined (a CD/DVD drive)
 *       open --Disk_CheckpointPhase(1)--> closed (content id kept)
 *       closed --Disk_CheckpointPhase(6)--> open (-1 when the content changed)
 *       open/closed --Disk_Free--> (none): flushed, closed, redo log handled
 *
 *    All of it runs on the main thread under the poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/disk/disk.h"

bool Disk_DefineAll(void);
bool Disk_Define(const char *busWord, int controller, int unit);
bool Disk_RegisterDevice(DiskDevice *device);
bool Disk_RunChecks(void);
typedef bool (*DiskDeviceFn)(DiskDevice *device, void *data);
bool Device_ForEachStorage(DiskDeviceFn fn, void *data);
uint32_t Disk_GetScsiAdapterKind(int controller);
int Disk_CountScsiAdapters(uint32_t kind);
bool Disk_GetScsiId(int controller, int unit, uint32_t *high, uint32_t *low);
bool Disk_Flush(DiskDevice *device);
void Disk_Close(DiskDevice *device);
void Disk_Free(DeviceDesc *desc);
DiskDevice *Disk_SetDeviceValue(const char *name, int32_t value);
void Disk_GetIdentityTexts(DiskDevice *device, char **first, char **second);
void Disk_FlushIfFlagged(DiskDevice *device);
int Disk_Disconnect(DiskDevice *device);
/* The checkpoint phase function of a disk (ctx->phase 1, 6; others answer 1), then its pacing's. */
int Disk_CheckpointPhase(CheckpointCtx *ctx, void *data);
/* The fragmented-disks text (comma-joined device names; borrowed). */
const char *Disk_FragmentedText(void);
/* Frees every device and the module's groups (power-off; tests). */
void Disk_FreeAll(void);

/*
 * Registers the VM process's three I/O back ends with the disk library's
 * I/O manager (once) and makes the one the setting names (the
 * completion-port back end by default) the disks' unbuffered manager;
 * a back end that cannot start (no poll loop) leaves the library's own.
 * Disk_DefineAll calls it; Disk_FreeAll undoes it once no disk is open.
 */
void Disk_StartIoBackends(void);
void Disk_StopIoBackends(void);

