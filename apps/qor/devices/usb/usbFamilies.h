/*
 * usbFamilies.h --
 *
 *    What the families of virtual USB devices share beside the backend
 *    operations of qor/usb/usbDev.h: the 64-bit device identifier
 *    (low word vendor << 16 | product; high word family << 29 | index,
 *    index 0 meaning no device), the unbound test of a locator and the
 *    request allocator of a pipe, and the backend descriptor, list and
 *    lookup that the device backends build alike.
 *
 *    A request made here starts with one reference; the last
 *    UsbRequest_Release frees it. Everything runs under the USB lock.
 */
#pragma once

#include <algorithm>
#include <cstdint>

#include "qor/usb/usbDev.h"
#include "ruxLocator/ruxLocator.h"

enum : uint32_t {
   USBFAMILY_SHIFT = 29,
   USBFAMILY_INDEX_MASK = 0x1FFFFFFFu,
};

/* The identifier's two words. */
constexpr uint32_t
UsbFamily_Key1(uint16_t vendor, uint16_t product)
{
   return ((uint32_t)vendor << 16) | product;
}
constexpr uint32_t
UsbFamily_Key2(uint32_t family, uint32_t index)
{
   return (family << USBFAMILY_SHIFT) | (index & USBFAMILY_INDEX_MASK);
}

/*
 * True when the locator designates no concrete device: for a virtual
 * locator (kind 4) when its index field is 0, for the others when the path
 * word is 0.
 */
bool UsbLocator_IsUnbound(const RuxDeviceLocator *locator);

/*
 * A new request of pipe: one reference, packetCount cleared packet
 * entries, a buffer of packetSize bytes, the pipe's transfer type in its
 * flags word, state new.
 */
UsbTransfer *UsbPipe_NewRequest(UsbPipe *pipe, uint32_t packetCount, uint32_t packetSize);
void UsbRequest_AddRef(UsbTransfer *request);
/* Drops a reference; true when that was the last and the request is freed. */
bool UsbRequest_Release(UsbTransfer *request);

/* The families: the backend index of qor/usb/usbDev.cpp that serves each. */
enum : uint32_t {
   USBFAMILY_SMARTCARD = 2,
   USBFAMILY_DISK = 3,
   USBFAMILY_HID = 5,
};

/* The virtual devices' identity: settings with the project's defaults. */
#define USBFAMILY_SETTING_VENDOR "usb.virtual.vendorId"
#define USBFAMILY_SETTING_PRODUCT_FMT "usb.virtual.%s.productId"
enum : uint16_t {
   USBFAMILY_DEFAULT_VENDOR = 0x2F8C,
   USBFAMILY_PRODUCT_KEYBOARD = 0x0101,
   USBFAMILY_PRODUCT_POINTER = 0x0102,
   USBFAMILY_PRODUCT_DISK = 0x0103,
   USBFAMILY_PRODUCT_SMARTCARD = 0x0104,
};
/* The maker's name in every virtual device's string 1. */
#define USBFAMILY_MAKER "Pelqar"

/* The vendor id, and the product id of kind ("keyboard", "pointer", "disk", "smartcard"). */
uint16_t UsbFamily_VendorId(void);
uint16_t UsbFamily_ProductId(const char *kind, uint16_t defaultValue);

/*
 * Clears and fills the locator of a virtual device of kind: its name, the
 * identifier (vendor, the kind's product id; family slot, index 1), the
 * speed word 2, the family word 0x60 (a human-interface device) and kind 4.
 */
void UsbFamily_FillLocator(RuxDeviceLocator *locator, const char *name, const char *kind,
                           uint16_t defaultProduct, uint32_t slot);
/*
 * The 18-byte device descriptor of a full-speed virtual device of kind
 * (class by interface, 8-byte control packets, strings 1 and 2, one
 * configuration) with its vendor and product ids.
 */
void UsbFamily_DeviceDescriptor(const char *kind, uint16_t defaultProduct, uint8_t *out);

/*
 * The device record of an attached virtual device (qor/deviceRegistry/device.h): made and
 * registered through Usb_RegisterDevice, unmarked, under name (copied);
 * its checkpoint, when given, is the layer's device checkpoint (reset set
 * or not). Taking the record off the device list removes the USB device;
 * a device removed otherwise takes its record along (UsbFamily_ReleaseRecord,
 * from its class's detach).
 */
void UsbFamily_RegisterRecord(UsbDevice *device, const char *name, bool checkpoint, bool reset);
void UsbFamily_ReleaseRecord(UsbDevice *device);

/*
 * The descriptor of an enabled device backend with these operations (stop
 * and connectFromSetting may be NULL); the other operations are NULL.
 */
UsbBackendDesc UsbFamily_BackendDesc(const char *const *names,
                                     bool (*start)(UsbBackend *, UserRecMutex *, int, int),
                                     void (*stop)(UsbBackend *),
                                     int (*connect)(UsbBackend *, const UsbConnectBackendRequest *),
                                     int (*list)(UsbBackend *, RuxDeviceLocator *, int),
                                     int (*connectFromSetting)(UsbBackend *,
                                                               const UsbSettingRequest *,
                                                               UsbDevice **) = nullptr);

/*
 * A backend's list operation over its entries (each with a locator):
 * out NULL counts them, else copies at most max locators and returns how many.
 */
template <class Entries>
int
UsbFamily_ListLocators(const Entries &entries, RuxDeviceLocator *out, int max)
{
   int total = (int)entries.size();
   if (out == nullptr) {
      return total;
   }
   int n = std::min(total, max);
   for (int i = 0; i < n; i++) {
      out[i] = entries[(size_t)i].locator;
   }
   return n;
}

/* The entry of entries (each with a locator) whose identifier is id; NULL when none. */
template <class Entries>
typename Entries::value_type *
UsbFamily_FindEntry(Entries &entries, uint64_t id)
{
   for (auto &e : entries) {
      if (e.locator.id == id) {
         return &e;
      }
   }
   return nullptr;
}

/* Ends a transfer of a virtual device with status and length bytes moved. */
void UsbFamily_Complete(UsbTransfer *transfer, uint32_t status, uint32_t length);
/*
 * Ends a control transfer whose answer took n bytes (done), or that the
 * device refused (n negative: failStatus, nothing moved).
 */
void UsbFamily_CompleteControl(UsbTransfer *transfer, int n, uint32_t failStatus);
