/*
 * scsiAdapter.h --
 *
 *    The machine's SCSI adapters: a table of 6 (indices 0-5), each with 16
 *    target slots (target 7 is the adapter's own and never holds a disk).
 *    Disks are hot added and removed on a running adapter, the guest told
 *    through the adapter's event queue; the power-on check asks the user
 *    about configurations the guest cannot use; each adapter has a stable
 *    64-bit world wide name derived from the machine's UUID; and the
 *    adapter's firmware gets its list of bootable devices written into its
 *    image in guest memory, in the order the boot-order setting gives.
 *
 *    An adapter emulation fills a ScsiAdapter record and registers it; the
 *    record's bus operations attach and detach target disks. A hot removal
 *    whose event reaches the guest waits until the adapter reports that
 *    the guest let the disk go (ScsiAdapter_DetachDisk), then completes.
 *
 *    Index and slot errors of the registry are assertions. Main thread,
 *    under the device lock.
 */
#pragma once

#include "qor/deviceCore/hotPlug.h"

#include <cstddef>
#include <cstdint>

struct DeviceDesc;
struct GuestMemMapping;
struct ScsiAdapter;

enum {
   SCSI_ADAPTERS = 6,
   SCSI_TARGETS = 16,
   SCSI_ADAPTER_OWN_TARGET = 7,
   SCSI_EVENT_TYPE = 100,
   SCSI_EVENT_ADDED = 1,
   SCSI_EVENT_REMOVING = 2,
   SCSI_EVENT_SIZE = 12,
   SCSI_KIND_BUSLOGIC = 2,
   SCSI_KIND_LSILOGIC = 3,
   SCSI_KIND_OTHER = 4,
   SCSI_KIND_UNKNOWN = 9999,
   SCSI_FIRMWARE_TABLE_WRITTEN = 0x120,
   SCSI_FIRMWARE_TABLE_EMPTY = 0x100,
   SCSI_FIRMWARE_MAX_DEVICES = 8,
   SCSI_WWN_TEXT_LENGTH = 23,
};

/* What the firmware table asks of a target's device. */
struct ScsiTargetGeometry {
   uint16_t cylinders;
   uint16_t heads;
   uint32_t sectors;
   uint64_t count;                /* blocks */
};
/*
 * A target slot as the machine-wide side sees it. Filled by the running
 * machine's disks (diskScsiAdapter.cpp), in the ScsiTarget record that the
 * adapter's bus makes when it attaches a disk (ScsiAdapter_AttachTarget).
 */
struct ScsiTargetOps {
   bool (*present)(void *device);
   void (*geometry)(void *device, ScsiTargetGeometry *out);
   uint8_t (*type)(void *device);
   const char *(*typeText)(void *device);
   uint32_t (*product)(void *device);
};

/* A target's device record. */
struct ScsiTarget {
   DeviceDesc *desc;              /* its connectable-device descriptor */
   uint8_t removalPending;
   HotPlugDoneFn removalDone;
   void *removalData;
   const ScsiTargetOps *ops;      /* may be NULL: not bootable */
   void *device;                  /* the ops' argument */
};

/*
 * The adapter's bus, as the emulation provides it. Filled by the SCSI bus
 * of devices/storage (scsiDisk.cpp, set by ScsiHostCtl_Init when an
 * adapter comes up) and, for adapters without a bus of their own, by the
 * disk layer (diskScsiAdapter.cpp, DiskScsi_PowerOn); ScsiAdapter_Register
 * takes the adapter with it.
 */
struct ScsiBusOps {
   /* Attaches the disk file to the target: its new record, or NULL. */
   ScsiTarget *(*attachTarget)(void *busContext, int target, const char *path);
   /* Enters a successful attach in the adapter's target bookkeeping. */
   void (*enterTarget)(void *busContext, int target, ScsiTarget *device);
   /* Detaches the target's disk (the record is the emulation's to free). */
   void (*detachTarget)(ScsiAdapter *adapter, int target);
};

typedef void (*ScsiDeviceFn)(void *data, DeviceDesc *desc);

struct ScsiAdapter {
   int index;
   ScsiTarget *targets[SCSI_TARGETS];
   uint16_t eventQueue;
   bool refusesGuestEvents;       /* kind-2 adapters that took no event driver */
   const uint32_t *registers;     /* its I/O registers; the first is reported to the firmware */
   GuestMemMapping *firmwareMapping;
   const ScsiBusOps *bus;
   void *busContext;
   void (*forEachDevice)(ScsiDeviceFn fn, void *data, ScsiAdapter *adapter);  /* set by Register */
};

int ScsiAdapter_Register(ScsiAdapter *adapter);
void ScsiAdapter_Unregister(ScsiAdapter *adapter);
ScsiAdapter *ScsiAdapter_Get(int index);
bool ScsiAdapter_Exists(int index);
void ScsiAdapter_ForEachDevice(ScsiDeviceFn fn, void *data, ScsiAdapter *adapter);
/* The adapter's emulation kind from its setting (SCSI_KIND_*). */
int ScsiAdapter_Kind(int index);

bool ScsiAdapter_PostEvent(int index, int target, int kind);
ScsiTarget *ScsiAdapter_AttachDisk(ScsiAdapter *adapter, int target);
bool ScsiAdapter_DetachDisk(ScsiAdapter *adapter, int target);
bool ScsiAdapter_HotAdd(int index, int target);
bool ScsiAdapter_HotRemove(int index, int target, HotPlugDoneFn done, void *data);
bool ScsiAdapter_CheckGuestSupport(void);
/*
 * The fatal messages about a disk's file. device (NULL: none) names the
 * file through its "<name>.fileName" setting; without it a fixed text
 * stands for the file. Kind 0 asks whether to go on without the disk: an
 * answer of 0 (continue) returns. In every other case (another answer,
 * kinds 1 and 2, which tell the user the file is lost or damaged) core
 * dumps are switched off (kind 0: their flags cleared too) and the
 * process stops with a panic: the user has been told already.
 */
/*
 * A disk error of target on adapter index, for the log: the disk's entry
 * in the machine's storage list named "scsi<index>:<target>"; when its
 * state gives an error text (its file is not open) a warning line with
 * that text, otherwise a log line naming the adapter (a bad index stops
 * the process). A target without an entry writes a log line.
 */
void ScsiAdapter_ReportDiskError(int index, int target);

enum { SCSI_DISK_MSG_QUESTION = 0, SCSI_DISK_MSG_LOST = 1, SCSI_DISK_MSG_DAMAGED = 2 };
void ScsiAdapter_FatalDiskMessage(const DeviceDesc *device, int kind);

/* One of the two texts naming the adapter's kind. */
const char *ScsiAdapter_TypeText(int index);

/* ---- world wide names ---- */
bool ScsiAdapter_GetWwn(int index, uint64_t *out);
/* Eight numbers of at most 255 in 23 characters ("xx:xx:..."). */
bool ScsiAdapter_ParseWwn(const char *text, uint8_t out[8]);
/* A new name for the adapter from the UUID: 23 characters into text (24 bytes); false on failure. */
bool ScsiAdapter_MakeWwn(int index, const uint8_t uuid[16], char text[SCSI_WWN_TEXT_LENGTH + 1]);
bool ScsiAdapter_WwnMatches(int index, const uint8_t wwn[8], const uint8_t uuid[16]);

/* ---- the firmware's device table ---- */

/* Maps the firmware at the code segment, writes the table: 0x120, 0x100 or -1. */
int ScsiAdapter_BuildFirmwareTable(ScsiAdapter *adapter);
/*
 * The walk over a mapped image of length bytes (exposed for the tests and
 * the fuzz target): every read and write lies inside it, else -1.
 */
int ScsiAdapter_WriteFirmwareTable(ScsiAdapter *adapter, uint8_t *image, size_t length);
/* The boot order of the adapter's 16 units (out 16 entries): the count. */
int ScsiAdapter_BootOrder(int index, int out[SCSI_TARGETS]);

/* Forgets every registered adapter (power-off; tests). */
void ScsiAdapter_Reset(void);
