/*
 * diskHotPlug.h --
 *
 *    Disks added to and removed from the running machine. Host-side
 *    requests name a slot by bus word, controller and unit and go through
 *    the hot-plug queue (qor/deviceCore/hotPlug.h), which calls Disk_HotAdd
 *    and Disk_HotRemove back for disk names. Only SCSI disks are hot
 *    plugged: an IDE add fails with -1, an IDE removal with -3.
 *
 *    A SCSI add goes through the slot's adapter (qor/disk/scsiAdapter.h),
 *    which defines, opens, registers and attaches the disk and tells the
 *    guest; a removal is the adapter's too, and completes once the guest
 *    let the disk go. A controller without an adapter takes no disk.
 *    Whatever fails leaves "<slot>.present" false in the saved
 *    configuration.
 *
 *    Statuses are those of the hot-plug queue (HOTPLUG_*). Main thread.
 */
#pragma once

#include "disklib/diskLib.h"
#include "disklib/diskObject.h"
#include "qor/deviceCore/hotPlug.h"

struct Dictionary;
struct DiskOpOperation;

/* "scsi" or "ide" (without case), else done(-6); the given settings go into the request. */
void Disk_RequestHotAdd(const char *busWord, int controller, int unit, const char *fileName,
                        const char *mode, const char *deviceType, HotPlugDoneFn done,
                        void *data);
void Disk_RequestHotRemove(const char *busWord, int controller, int unit, HotPlugDoneFn done,
                           void *data);

/*
 * The queue's entries for disk names; consumes settings (may be NULL); the
 * status done got (0 without done).
 */
int Disk_HotAdd(bool ide, int controller, int unit, Dictionary *settings, HotPlugDoneFn done,
                void *data);
/* True when the controller took the removal (done follows from it); else done got the status. */
bool Disk_HotRemove(bool ide, int controller, int unit, HotPlugDoneFn done, void *data);
/* The hot-plug queue's entries for disk names (HotPlug_SetDiskOps): the two above. */
const HotPlugDiskOps *Disk_HotPlugOps(void);

/* The hot-plug entry of device kinds that cannot be hot plugged: kind 57, logged. */
DiskLibError Disk_HotPlugUnsupported(const char *device);

/*
 * The preparation of a disk operation on the disk at (bus, controller,
 * unit): 0 when the disk may be worked on. No device kind of this machine
 * carries the operation: the answer is kind 57, logged.
 */
typedef DiskLibError (*DiskPrepareOperationFn)(const char *busWord, int controller, int unit,
                                               DiskOpOperation *operation,
                                               DiskLibProgressFunc progress);
DiskLibError Disk_PrepareOperation(const char *busWord, int controller, int unit,
                                   DiskOpOperation *operation, DiskLibProgressFunc progress);
/* Tests: answers the preparation in place of the disk layer (NULL restores it). */
void Disk_SetPrepareOperationHook(DiskPrepareOperationFn hook);
