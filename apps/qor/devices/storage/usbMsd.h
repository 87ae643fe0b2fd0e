/*
 * usbMsd.h --
 *
 *    The USB mass-storage family: virtual USB disks over disk images with
 *    the bulk-only transport (a 31-byte CBW "USBC" on bulk OUT 0x02, an
 *    optional data stage, a 13-byte CSW "USBS" on bulk IN 0x81), one
 *    logical unit each, up to 127 devices. The family is the "disk"
 *    backend of the connection layer; a device's SCSI commands are
 *    answered by a small command set of its own and move sectors through
 *    the disk library.
 *
 *    Per device: idle (no CBW) --CBW--> data stage (phase 1 in, 2 out, 3
 *    none; I/O possibly outstanding) --CSW--> idle. A reset (the class
 *    request, a non-zero SET_CONFIGURATION) returns to idle, deferred
 *    while I/O is outstanding. Everything runs under the USB lock; disk
 *    completions take it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

#define MSD_SETTING_REMOVABLE "usb.virtual.disk.removable"          /* TRUE */
#define MSD_SETTING_SLOT_FILE "usb.virtual.disk%d.fileName"
#define MSD_SETTING_SLOT_TYPE "usb.virtual.disk%d.deviceType"
#define MSD_SETTING_SLOT_READONLY "usb.virtual.disk%d.writeProtect"  /* TRUE */
#define MSD_DEFAULT_TYPE "disk"
#define MSD_NAME "Pelqar USB Disk"
/* The record on the device list of an attached disk (its entry index). */
#define MSD_DEVICE_NAME_FMT "usbDisk%u"

enum : uint32_t {
   MSD_MAX_DEVICES = 127,
   MSD_IN_ENDPOINT = 0x81,
   MSD_OUT_ENDPOINT = 0x02,
   MSD_CBW_LENGTH = 31,
   MSD_CSW_LENGTH = 13,
   MSD_CBW_SIGNATURE = 0x43425355,
   MSD_CSW_SIGNATURE = 0x53425355,
   MSD_BLOCK = 512,
   MSD_PASS_BLOCK = 2048,   /* the block of a pass-through device (an optical drive) */
   MSD_SENSE_LENGTH = 64,
   /* The largest data stage a CBW may ask for (the larger of the two lengths). */
   MSD_BUFFER_MAX = 16u << 20,
   /* Attach results beside the layer's codes. */
   MSD_NO_ENTRY = 11,
   MSD_NO_FAMILY = 8,
   MSD_NO_INDEX = 1,
   /* The CSW status values. */
   MSD_CSW_PASSED = 0,
   MSD_CSW_FAILED = 1,
   MSD_CSW_PHASE_ERROR = 2,
};

/* The descriptor installed as the "disk" backend. */
const UsbBackendDesc *Msd_Backend(void);
/* Attaches an image as a new USB disk: 0, MSD_NO_FAMILY, MSD_NO_INDEX, or the connect code. */
int Msd_AttachByName(const char *name, const char *type, bool writeProtect);

/* What a test reads of an attached device. */
struct MsdView {
   uint8_t phase;
   uint8_t cswStatus;
   uint32_t residue;
   bool inHalted;
   bool outHalted;
   uint8_t outstanding;
   const uint8_t *sense;
};
bool Msd_Inspect(const UsbDevice *device, MsdView *out);
