/*
 * ruxDeviceAdd.h --
 *
 *    Devices added to and removed from the running machine by automation
 *    device type (ruxDeviceAdd.cpp): the position helpers over the
 *    machine's device list in VMDB, and the words the adds write into a
 *    device's configuration entries where the machine's device sections
 *    have no constant of their own.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"

struct RuxPropList;
struct RuxServerRequest;

enum : uint32_t {
   RUX_E_DEVICE_NO_CTLR_PRESENT = 12000,
   RUX_E_DEVICE_TOO_MANY = 12002,
};

/* The machine's device list below the server's VMDB root, and the nodes of an element. */
#define RUX_DEVADD_DEVICES "qor/cfgState/val/dev/#"
#define RUX_DEVADD_PRESENT "present"
#define RUX_DEVADD_CLASS "class"
/* Below "class/<class>/": the index, and a SCSI device's controller. */
#define RUX_DEVADD_INDEX "ix"
#define RUX_DEVADD_CONTROLLER "ctlrIx"
/* The USB controller's element says whether the second (EHCI) controller is present. */
#define RUX_DEVADD_USB_EHCI "class/usbCtlr/ehci"

/* Device classes of the list. */
#define RUX_DEVCLASS_SCSI_DEVICE "scsiDev"
#define RUX_DEVCLASS_SCSI_CONTROLLER "scsiCtlr"
#define RUX_DEVCLASS_NIC "nic"
#define RUX_DEVCLASS_SOUND "audio"
#define RUX_DEVCLASS_USB "usbCtlr"
#define RUX_DEVCLASS_PASSTHRU "pciPassthru"
#define RUX_DEVCLASS_DORP "dorp"

/* Device names. */
#define RUX_DEVNAME_SCSI_DEVICE "scsi%d:%d"
#define RUX_DEVNAME_SCSI_CONTROLLER "scsi%d"
#define RUX_DEVNAME_NIC "ethernet%d"
#define RUX_DEVNAME_PASSTHRU "pciPassthru%d"
#define RUX_DEVNAME_SOUND "sound"
#define RUX_DEVNAME_USB "usb"
#define RUX_DEVNAME_EHCI "ehci"
#define RUX_DEVNAME_DORP "dorp0"

/* Entries of a device (the device name fills %s). */
#define RUX_DEVENTRY_ALLOW_GUEST_CONTROL "%s.allowGuestConnectionControl"
#define RUX_DEVENTRY_SCHED_SHARES "sched.%s.shares"
#define RUX_DEVENTRY_CDROM_EXCLUSIVE "%s.exclusive"
#define RUX_DEVENTRY_CDROM_IS_DRIVE "%s.clientDevice"
#define RUX_DEVENTRY_VIRTUAL_DEV "%s.virtualDev"
#define RUX_DEVENTRY_NIC_FEATURES "%s.features"
#define RUX_DEVENTRY_NIC_WAKE_ON_LAN "%s.wakeOnPcktRcv"
#define RUX_DEVENTRY_NIC_ADDRESS_TYPE "%s.addressType"
#define RUX_DEVENTRY_NIC_ADDRESS "%s.address"
#define RUX_DEVENTRY_NIC_GENERATED "%s.generatedAddress"
#define RUX_DEVENTRY_NIC_CONNECTION "%s.connectionType"
#define RUX_DEVENTRY_NIC_LEGACY_NAME "%s.vnet"
#define RUX_DEVENTRY_NIC_NETWORK "%s.networkName"
#define RUX_DEVENTRY_DVS_SWITCH "%s.dvs.switchId"
#define RUX_DEVENTRY_DVS_PORT "%s.dvs.portId"
#define RUX_DEVENTRY_DVS_CONNECTION "%s.dvs.connectionId"
#define RUX_DEVENTRY_DVS_PORTGROUP "%s.dvs.portgroupId"
#define RUX_DEVENTRY_AUTODETECT "%s.autodetect"
#define RUX_DEVENTRY_PASSTHRU_SYSTEM "%s.systemId"
#define RUX_DEVENTRY_PASSTHRU_DEVICE "%s.deviceId"
#define RUX_DEVENTRY_PASSTHRU_VENDOR "%s.vendorId"
#define RUX_DEVENTRY_PASSTHRU_ID "%s.id"
#define RUX_DEVENTRY_DORP_UNRESTRICTED "%s.unrestricted"

/* Device-type texts, the fixed disk type of a host-device backing, the sound device. */
#define RUX_DEVTYPE_SCSI_DISK "scsi-hardDisk"
#define RUX_DEVTYPE_SCSI_PASSTHRU "scsi-passthru"
#define RUX_DEVTYPE_FIXED_DISK "rawDisk"
#define RUX_DEVADD_SOUND_VIRTUAL_DEV "es1371"

/*
 * Position helpers over the device list (the server's VMDB context): 0, or
 * RUX_E_VMDB when a read fails. Only present elements count; classes
 * compare without regard to case.
 */
/* The lowest index of class in 0..limit-1 that no element uses, or -1. */
RuxError RuxServer_FindFreeIndex(int limit, const char *cls, int32_t *index);
/*
 * A free (controller, unit): in the given controller (0..controllers-1)
 * its lowest free unit or -1; for any other controller the lowest
 * controller with a free unit and that unit, or -1 for both.
 */
RuxError RuxServer_FindFreeSlot(const char *cls, int units, int controllers, int32_t *controller,
                                int32_t *unit);
RuxError RuxServer_HasDeviceClass(const char *cls, bool *present);
RuxError RuxServer_HasEhciController(bool *present);

/* The type switch of an add (opcode 138); 0: the hot-plug request was made. */
RuxError RuxServer_AddDevice(RuxServerRequest *request, RuxPropList *devices,
                             RuxPropList *backing, uint32_t deviceType, uint32_t backingType);
/* The removal of a device of the type named by the list; 0: requested. */
RuxError RuxServer_RemoveDevice(RuxPropList *devices, uint32_t deviceType, uint32_t id);

/* The second steps of the USB pair: the first hot plug's status. */
void RuxServer_OnUsbAdded(uint32_t id, int status);
void RuxServer_OnUsbRemoved(uint32_t id, int status);
