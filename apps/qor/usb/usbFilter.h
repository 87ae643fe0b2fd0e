/*
 * usbFilter.h --
 *
 *    The USB device filter match of the VM process: whether a filter entry
 *    (an autoconnect entry, a connect request's locator) selects a device.
 *    Every field the entry sets must agree with the device; empty and zero
 *    fields match any device. Also the device locator text of a device and
 *    the parse of a locator text followed by options (the text form is the
 *    device locator's, ruxLocator/ruxLocator.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruxLocator/ruxLocator.h"

enum { USBFILTER_FLAG_DISABLED = 1u << 1 };

/*
 * The identifier packs three parts, each compared only when the entry's
 * part is not 0: bits 16-31, bits 0-15 and bits 32-60.
 */
struct UsbFilterEntry {
   uint32_t flags;           // USBFILTER_FLAG_DISABLED: the entry matches nothing
   const char *namePattern;  // NULL or "": any name
   uint64_t id;
   uint32_t classValue;      // 0: any class
   const char16_t *serial;   // NULL or empty: any serial
   uint32_t mask1;           // each set bit must be set in the device's
   uint32_t mask2;
};

struct UsbFilterDevice {
   const char *name;
   uint64_t id;
   uint32_t classValue;
   const char16_t *serial;
   uint32_t mask1;
   uint32_t mask2;
};

/* Whether filter selects device; the name pattern is found without regard to case. */
bool UsbFilter_Match(const UsbFilterEntry *filter, const UsbFilterDevice *device);

/* The same match under the name the USB module uses. */
inline bool
UsbLocator_Matches(const UsbFilterEntry *filter, const UsbFilterDevice *device)
{
   return UsbFilter_Match(filter, device);
}

/* The position of the first occurrence of pattern in text, or -1 (compared with case). */
ptrdiff_t UsbFilter_FindText(const char *text, const char *pattern);

/* The work buffer the locator text of a device is made in: longer texts fail. */
constexpr size_t USBFILTER_LOCATOR_TEXT = 512;

/*
 * The locator text of a device (name, identifier, mask1 as its speed
 * classes and mask2 as its families), new (free()); NULL when the text
 * does not fit USBFILTER_LOCATOR_TEXT bytes with its NUL.
 */
char *UsbFilter_FormatLocator(const UsbFilterDevice *device);

/* A locator with the options that followed it. */
enum { DEVICELOCATOR_OPTION_PARSED = 1u << 0 };
struct DeviceLocatorFields {
   RuxDeviceLocator locator;
   char *options;          /* the text after the first space, new (free()); NULL: none */
   uint32_t optionBits;    /* DEVICELOCATOR_OPTION_PARSED once parsed */
};

/*
 * Splits text at its first space: the first part is parsed as a locator
 * (which therefore is one word: the short form or one key:value pair) and
 * the rest, without its leading blanks, is kept as its options; sets
 * option bit 0. False when the locator part does not parse (the fields
 * keep what was parsed; options are then NULL).
 */
bool DeviceLocator_Parse(const char *text, DeviceLocatorFields *out);
