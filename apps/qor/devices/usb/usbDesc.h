/*
 * usbDesc.h --
 *
 *    The descriptor store of a virtual USB device, kept in the device's
 *    descriptor list (UsbDevice::descriptors): each virtual device stores
 *    its descriptors when it is created, and its GET_DESCRIPTOR requests
 *    are answered from them. Strings are stored as string descriptors in
 *    language 1033 (US English).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/usb/usbDev.h"

enum {
   USBDESC_DEVICE = 1,
   USBDESC_CONFIG = 2,
   USBDESC_STRING = 3,
   USBDESC_HID = 0x21,
   USBDESC_REPORT = 0x22,
   USBDESC_LANG_US = 1033,
};

/* Stores (or replaces) the descriptor of type and index in language. */
void UsbDesc_Set(UsbDevice *device, uint8_t type, uint8_t index, uint16_t language,
                 const uint8_t *bytes, size_t length);
/* Stores text (UTF-8, ASCII here) as string descriptor index in language. */
void UsbDesc_SetString(UsbDevice *device, uint8_t index, uint16_t language, const char *text);
/*
 * Copies at most room bytes of the descriptor into out: the length
 * written, or -1 when the device has no such descriptor. String 0 is the
 * language list when it was not stored.
 */
int UsbDesc_Get(const UsbDevice *device, uint8_t type, uint8_t index, uint16_t language,
                size_t room, uint8_t *out);
/* Records the value of a SET_CONFIGURATION. */
void UsbDev_SetConfiguration(UsbDevice *device, uint32_t value);
