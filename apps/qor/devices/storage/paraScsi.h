/*
 * paraScsi.h --
 *
 *    The paravirtual SCSI host adapter: a PCI function whose guest driver
 *    shares a ring-state page and up to 32 pages each of request and
 *    completion rings with the device, writes 128-byte request
 *    descriptors, kicks the device through the register window (served by
 *    the monitor, which hands each command to the adapter as a message on
 *    its channel) and reads 32-byte completions. One instance per SCSI
 *    controller (0-3) whose kind setting selects it; its targets are the
 *    machine's disks on the controller, behind the SCSI layer (scsiBus.h).
 *
 *    Life: ParaScsi_PreConfigure reserves the instances' shared blocks;
 *    the "scsi" device class creates one adapter per configured controller
 *    (after the PCI bus) and attaches its disks (ParaScsi_CreateClassInstance); the PCI function's command
 *    register enables and disables it; the device registry calls its
 *    state-change, checkpoint and remove operations.
 */
#pragma once

#include <cstdint>

struct DeviceDesc;
struct ParaScsiAdapter;

#define PARASCSI_COUNT_BLOCK "paraScsi.count"
#define PARASCSI_OFFSET_BLOCK "paraScsi.slotOffset"
#define PARASCSI_SLOTS_BLOCK "paraScsi.slots"
#define PARASCSI_PORT_HANDLER_BLOCK "paraScsi.portHandler"
#define PARASCSI_WINDOW_HANDLER_BLOCK "paraScsi.windowHandler"
#define PARASCSI_PAGES_BLOCK "paraScsi.pages"
#define PARASCSI_MONITOR_PART "paraScsiMonitor"
#define PARASCSI_CHANNEL_FMT "paraScsi%d"
#define PARASCSI_REGS_FMT "paraScsi%d.regs"
#define PARASCSI_RING_FMT "paraScsi%d.ring"
#define PARASCSI_DEVICE_FMT "scsi%d"
#define PARASCSI_CFG_FMT "%s.paraScsi.cfg%d"
#define PARASCSI_VENDOR_SETTING "paraScsi.pciVendorId"
#define PARASCSI_DEVICE_SETTING "paraScsi.pciDeviceId"
#define PARASCSI_HW_VERSION_SETTING "virtualHW.version"
#define PARASCSI_VERSION_TEXT "1.0.0.0"
#define PARASCSI_MANUFACTURER "Pelqar"

enum { PARASCSI_MAX_INSTANCES = 4 };
enum : uint32_t {
   PARASCSI_SHARED_SIZE = 1520,
   PARASCSI_PAGE = 4096,
   PARASCSI_VENDOR_DEFAULT = 0x1D5A,   // the project's own identity
   PARASCSI_DEVICE_DEFAULT = 0x0401,
   PARASCSI_PCI_CLASS = 0x010000,
   PARASCSI_MEM_BAR_SIZE = 32 * 1024,
   PARASCSI_IO_BAR_SIZE = 8,
   PARASCSI_MSG_BODY = 16,
   PARASCSI_MSG_INTERRUPT = 0x20,      // to the monitor: the interrupt status changed
};

/* The monitor's messages on the adapter's channel. */
enum : uint16_t {
   PARASCSI_CMD_RESET = 0,
   PARASCSI_CMD_ISSUE = 1,
   PARASCSI_CMD_SETUP_RINGS = 2,
   PARASCSI_CMD_KICK = 3,
   PARASCSI_CMD_RESET_BUS = 4,
   PARASCSI_CMD_RESET_DEVICE = 5,
   PARASCSI_CMD_ABORT = 6,
   PARASCSI_CMD_CONFIG_PAGE = 7,
   PARASCSI_CMD_REGISTER = 8,
   PARASCSI_CMD_UNPLUG = 9,
};

/* The monitor part that serves the kind, or NULL when no controller is of this kind. */
const char *ParaScsi_PreConfigure(void);
/* Creates the adapter of controller index; false with an error message on failure. */
bool ParaScsi_CreateInstance(const char *name, int index, ParaScsiAdapter **out);
/* Attaches target id from its settings; *handle the target's descriptor part. */
bool ParaScsi_AttachTarget(void *ignored, int target, ParaScsiAdapter *adapter, void **handle);
/*
 * The "scsiN" device-class step at power-on: creates the configured
 * adapter index with its disks; its descriptor in *out; false (with a
 * message) on failure or for an adapter ParaScsi_PreConfigure did not count.
 */
bool ParaScsi_CreateClassInstance(const char *name, int index, DeviceDesc **out);
ParaScsiAdapter *ParaScsi_Get(int index);
int ParaScsi_SlotOf(int index);
