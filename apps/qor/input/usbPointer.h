/*
 * usbPointer.h --
 *
 *    The virtual USB pointing device: two HID interfaces on the virtual
 *    USB controller, an absolute pointer (6-byte reports on endpoint 0x81:
 *    buttons, X, Y in 0..logicalMax, wheel) and a relative pointer
 *    (4-byte reports on 0x82: buttons, wheel, dx, dy). The core's pointer
 *    class handler gives it each committed pointer report before the
 *    legacy sink; it takes the events it reports. Reports the guest has
 *    not fetched are coalesced when no event is lost.
 *
 *    Lifecycle: initialised with the HID family --attach--> attached
 *    --guest configures--> reports flow --detach--> initialised. One
 *    device per VM; everything runs under the process-wide lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceCore/devContainers.h"
#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

#define USBPTR_NAME "Pelqar USB Pointing Device"
/* Its record on the device list (and checkpoint participant) while attached. */
#define USBPTR_DEVICE_NAME "usbPointer"
#define USBPTR_SETTING_PRESENT "usb.virtual.pointer.present"
#define USBPTR_SETTING_AUTOCONNECT "usb.virtual.pointer.autoConnect"
#define USBPTR_SETTING_ABSOLUTE "usb.virtual.pointer.absolute"           /* TRUE */
#define USBPTR_SETTING_LOGICAL_MAX "usb.virtual.pointer.logicalMax"      /* 0x7FFF */
#define USBPTR_SETTING_SCALE "usb.virtual.pointer.scale"                 /* 0x8000 */
#define USBPTR_SETTING_SCALE_OFFSET "usb.virtual.pointer.scaleOffset"    /* 0 */
#define USBPTR_SETTING_RELATIVE_ONLY "usb.virtual.pointer.relativeOnly"  /* FALSE */

enum {
   USBPTR_ABS_ENDPOINT = 0x81,
   USBPTR_REL_ENDPOINT = 0x82,
   USBPTR_ABS_LENGTH = 6,
   USBPTR_REL_LENGTH = 4,
   USBPTR_DEVICE_DESC_LENGTH = 18,
   USBPTR_CONFIG_DESC_LENGTH = 59,
   USBPTR_ABS_REPORT_DESC_LENGTH = 65,
   USBPTR_REL_REPORT_DESC_LENGTH = 52,
   USBPTR_LOGICAL_MAX_OFFSET = 41,
   /* The larger magnitude of a scaled movement. */
   USBPTR_MOTION_LIMIT = 127,
};

struct UsbPointerMotion {
   int32_t dx;
   int32_t dy;
};

/* Fills the locator, reads the settings (slot: the family number). */
bool UsbPointer_Init(UsbBackend *family, uint32_t slot);
/* 0 when not present; else 1 and, with room, the locator copied. */
int UsbPointer_Describe(RuxDeviceLocator *out, int room);
void UsbPointer_AutoConnect(void);
/* 0, 14 when attached already, or the layer's code. */
int UsbPointer_Attach(UsbBackend *family, const RuxDeviceLocator *locator, bool addToList,
                      UsbDevice **out);
void UsbPointer_Detach(UsbDevice *device);
int UsbPointer_Reset(UsbDevice *device);
void UsbPointer_Transfer(UsbTransfer *transfer);
void UsbPointer_EndpointOp(UsbDevice *device, uint8_t endpoint);

/* Takes what it reports out of a committed pointer report (events of HidEvent). */
void UsbPointer_HandleEvents(PoolList *events);
bool UsbPointer_IsAbsoluteActive(void);

/* The pieces, for tests. */
UsbPointerMotion UsbPointer_ScaleMotion(int32_t dx, int32_t dy);
bool UsbPointer_MergeAbsolute(const uint8_t *previous, uint8_t *queued, const uint8_t *report);
bool UsbPointer_MergeRelative(const uint8_t *previous, uint8_t *queued, const uint8_t *report);
/* Scales a normalized coordinate (0..0xFFFF) with the settings read at init. */
uint32_t UsbPointer_ScaleAxis(uint32_t normalized, bool vertical);
void UsbPointer_BuildReports(int32_t wheel, UsbPointerMotion motion, const uint32_t *position,
                             uint8_t buttons);
