/*
 * usbKeyboard.h --
 *
 *    The virtual USB keyboard: a boot-protocol HID keyboard with one
 *    interrupt-IN endpoint (0x81) on the virtual USB controller, served by
 *    the HID family of the USB devices (qor/input/usbHidFamily.h).
 *    Host keys reach it from the keyboard consumer before the keyboard
 *    controller; while the guest has configured it, it takes them.
 *
 *    Lifecycle: listed (present in the configuration) --attach--> attached
 *    --guest SET_CONFIGURATION--> reports flow --detach--> listed. One
 *    keyboard at most. Everything runs under the process-wide lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

#define USBKBD_SETTING_PRESENT "usb.virtual.keyboard.present"
#define USBKBD_SETTING_AUTOCONNECT "usb.virtual.keyboard.autoConnect"
#define USBKBD_NAME "Pelqar USB Keyboard"
/* Its record on the device list while attached. */
#define USBKBD_DEVICE_NAME "usbKeyboard"

enum {
   USBKBD_REPORT_LENGTH = 8,
   USBKBD_ENDPOINT = 0x81,
   USBKBD_LOCATOR_SIZE = 548,
   USBKBD_STATE_SIZE = 848,
   USBKBD_DEVICE_DESC_LENGTH = 18,
   USBKBD_CONFIG_DESC_LENGTH = 34,
   USBKBD_REPORT_DESC_LENGTH = 63,
};

/* The usage of a scan code (0x100 + code after 0xE0), 0 when it has none. */
uint8_t UsbKeyboard_ScanToUsage(uint16_t scanCode);

void UsbKeyboard_GetSizes(size_t *locatorSize, size_t *stateSize);
/* Fills the keyboard's locator for the family's backend (slot: its family number). */
bool UsbKeyboard_Describe(UsbBackend *family, uint32_t slot);
/* 0 when the keyboard is not present; else 1 and, with capacity, the locator copied. */
int UsbKeyboard_GetLocator(RuxDeviceLocator *out, int capacity);
/* Connects the keyboard when its autoconnect setting says so. */
void UsbKeyboard_AutoConnect(void);
/* Attaches the keyboard: 0, 14 when one is attached, or the layer's code. */
int UsbKeyboard_Attach(UsbBackend *family, const RuxDeviceLocator *locator, bool addToList,
                       UsbDevice **out);
void UsbKeyboard_Detach(UsbDevice *device);
void UsbKeyboard_Reset(UsbDevice *device);
void UsbKeyboard_Transfer(UsbTransfer *transfer);
void UsbKeyboard_CancelEndpoint(UsbDevice *device, uint8_t endpoint);
/* A host key: false when no keyboard is attached or the guest has not configured it. */
bool UsbKeyboard_KeyEvent(uint16_t scanCode, bool pressed);
/* The current 8-byte report (tests); NULL when none is attached. */
const uint8_t *UsbKeyboard_Report(void);
