/*
 * busLogic.h --
 *
 *    The bus-master SCSI host adapter: a PCI function with four byte
 *    registers (status/control, command/data-in, interrupt, geometry),
 *    the MultiMaster-style command set, 32-bit mailboxes and 40-byte CCBs
 *    in guest memory, one instance per SCSI controller (0-3) whose kind
 *    setting selects it. Its targets are the machine's disks on the
 *    controller, behind the SCSI layer (scsiBus.h).
 *
 *    Life: BusLogic_PreConfigure before power-on reserves the instances'
 *    shared slots; the "scsi" device class creates one adapter per
 *    configured controller (after the PCI bus) and attaches its disks
 *    (BusLogic_CreateClassInstance), and one added to the running
 *    machine the same way; the device
 *    registry calls its state-change, checkpoint and remove operations.
 */
#pragma once

#include <cstdint>

struct BusLogicAdapter;
struct DeviceDesc;

#define BUSLOGIC_SLOTS_BLOCK "busLogic.slots"
#define BUSLOGIC_OFFSET_BLOCK "busLogic.slotOffset"
#define BUSLOGIC_HANDLER_BLOCK "busLogic.monitorHandler"
#define BUSLOGIC_MONITOR_PART "busLogicMonitor"
#define BUSLOGIC_CHANNEL_FMT "busLogic%d"
#define BUSLOGIC_DEVICE_FMT "scsi%d"
#define BUSLOGIC_STREAM_FMT "busLogic%d.scan"
#define BUSLOGIC_OVERRIDE_FMT "%s.allowGuestOS"
#define BUSLOGIC_VENDOR_SETTING "busLogic.pciVendorId"
#define BUSLOGIC_DEVICE_SETTING "busLogic.pciDeviceId"

enum { BUSLOGIC_MAX_INSTANCES = 4 };
enum : uint32_t {
   BUSLOGIC_SLOT_SIZE = 56,
   BUSLOGIC_VENDOR_DEFAULT = 0x1D5A,   // the project's own identity
   BUSLOGIC_DEVICE_DEFAULT = 0x0400,
   BUSLOGIC_PCI_CLASS = 0x010000,      // SCSI storage controller
   BUSLOGIC_IO_BAR_SIZE = 16,
};

/* The monitor part that serves the kind, or NULL when no controller is of this kind. */
const char *BusLogic_PreConfigure(void);
/* Creates the adapter of controller index; false with an error message on failure. */
bool BusLogic_CreateInstance(const char *name, int index, BusLogicAdapter **out);
/* Attaches target id from its settings; *handle the target's descriptor part. */
bool BusLogic_AttachTarget(void *ignored, int target, BusLogicAdapter *adapter, void **handle);
/*
 * The "scsiN" device-class step: creates adapter index with its
 * configured disks (one not configured at power-on takes the next
 * shared slot); its descriptor in *out; false (with a message) on failure.
 */
bool BusLogic_CreateClassInstance(const char *name, int index, DeviceDesc **out);
/* The adapter of controller index (NULL), for tests and the controller table. */
BusLogicAdapter *BusLogic_Get(int index);
/* The slot number controller index got at pre-configuration (-1 for none). */
int BusLogic_SlotOf(int index);
