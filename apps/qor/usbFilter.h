/*
 * usbFilter.h --
 *
 *    The USB device filter match of the VM process: whether a filter entry
 *    (an autoconnect entry, a connect request's locator) selects a device.
 *    Every field the entry sets must agree with the device; empty and zero
 *    fields match any device.
 */
#pragma once

#include <cstddef>
#include <cstdint>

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
