/*
 * usbKeyboard.cpp --
 *
 *    The virtual USB keyboard (see usbKeyboard.h): its descriptors, scan
 *    code table, locator, attach and detach, transfers and key reports.
 */
#include "qor/input/usbKeyboard.h"

#include <array>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/devices/usb/usbHid.h"
#include "qor/guestos/guestOS.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/usb/usb.h"

namespace {

constexpr uint8_t kConfigDesc[USBKBD_CONFIG_DESC_LENGTH] = {
   /* configuration 1, one interface, bus powered, 100 mA */
   9, 2, USBKBD_CONFIG_DESC_LENGTH, 0, 1, 1, 0, 0xA0, 50,
   /* interface 0: HID, boot subclass, keyboard protocol */
   9, 4, 0, 0, 1, 3, 1, 1, 0,
   /* HID 1.11, one report descriptor */
   9, 0x21, 0x11, 0x01, 0, 1, 0x22, USBKBD_REPORT_DESC_LENGTH, 0,
   /* endpoint 0x81, interrupt, 8 bytes, 10 ms */
   7, 5, USBKBD_ENDPOINT, 3, 8, 0, 10,
};

/* The report descriptor of a HID boot-protocol keyboard. */
constexpr uint8_t kReportDesc[USBKBD_REPORT_DESC_LENGTH] = {
   0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
   0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
   0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
   0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

constexpr size_t kBaseCodes = 136;

/* Codes 0..135: the keyboard usages of the key rows. */
constexpr std::array<uint8_t, kBaseCodes>
BuildBaseTable()
{
   std::array<uint8_t, kBaseCodes> t{};
   for (const KeyRow &row : kKeyRows) {
      if (row.keyCode < kBaseCodes && (row.usage & 0xFFFF) == 0x07 && t[row.keyCode] == 0) {
         t[row.keyCode] = (uint8_t)(row.usage >> 16);
      }
   }
   return t;
}
constexpr std::array<uint8_t, kBaseCodes> kBaseTable = BuildBaseTable();

struct Extended {
   uint16_t scanCode;
   uint8_t usage;
};
constexpr Extended kExtended[] = {
   {0x100, 0x48}, {0x11C, 0x58}, {0x11D, 0xE4}, {0x135, 0x54}, {0x137, 0x46},
   {0x138, 0xE6}, {0x147, 0x4A}, {0x148, 0x52}, {0x149, 0x4B}, {0x14B, 0x50},
   {0x14D, 0x4F}, {0x14F, 0x4D}, {0x150, 0x51}, {0x151, 0x4E}, {0x152, 0x49},
   {0x153, 0x4C}, {0x15B, 0xE3}, {0x15C, 0xE7}, {0x15D, 0x65}, {0x15E, 0x66},
};

struct Keyboard {
   UsbDevice *device;
   UsbHidState hid;
   uint8_t report[USBKBD_REPORT_LENGTH];
};

struct Entry {
   bool present;
   UsbBackend *family;
   RuxDeviceLocator locator;
};

Entry entry;
Keyboard *attached;

void ClassDetach(UsbDevice *device) { UsbKeyboard_Detach(device); }
void ClassReset(UsbDevice *device) { UsbKeyboard_Reset(device); }

const UsbDeviceClass kClass = {
   "keyboard", UsbKeyboard_Transfer, UsbKeyboard_CancelEndpoint, ClassReset, ClassDetach,
};

void
SetDescriptors(UsbDevice *d)
{
   uint8_t device[USBKBD_DEVICE_DESC_LENGTH];
   UsbFamily_DeviceDescriptor("keyboard", USBFAMILY_PRODUCT_KEYBOARD, device);
   UsbDesc_Set(d, USBDESC_DEVICE, 0, 0, device, sizeof device);
   UsbDesc_Set(d, USBDESC_CONFIG, 0, 0, kConfigDesc, sizeof kConfigDesc);
   UsbDesc_Set(d, USBDESC_REPORT, 0, 0, kReportDesc, sizeof kReportDesc);
   /* The HID descriptor is the one inside the configuration set. */
   UsbDesc_Set(d, USBDESC_HID, 0, 0, kConfigDesc + 18, 9);
   UsbDesc_SetString(d, 1, USBDESC_LANG_US, USBFAMILY_MAKER);
   UsbDesc_SetString(d, 2, USBDESC_LANG_US, USBKBD_NAME);
}

}  // namespace

uint8_t
UsbKeyboard_ScanToUsage(uint16_t scanCode)
{
   if (scanCode < kBaseCodes) {
      return kBaseTable[scanCode];
   }
   for (const Extended &e : kExtended) {
      if (e.scanCode == scanCode) {
         return e.usage;
      }
   }
   return 0;
}

void
UsbKeyboard_GetSizes(size_t *locatorSize, size_t *stateSize)
{
   *locatorSize = USBKBD_LOCATOR_SIZE;
   *stateSize = USBKBD_STATE_SIZE;
}

bool
UsbKeyboard_Describe(UsbBackend *family, uint32_t slot)
{
   entry.family = family;
   UsbFamily_FillLocator(&entry.locator, USBKBD_NAME, "keyboard", USBFAMILY_PRODUCT_KEYBOARD,
                         slot);
   entry.present = Config_GetBool(false, "%s", USBKBD_SETTING_PRESENT);
   return true;
}

int
UsbKeyboard_GetLocator(RuxDeviceLocator *out, int capacity)
{
   if (!entry.present) {
      return 0;
   }
   if (out != nullptr && capacity >= 1) {
      *out = entry.locator;
      out->attachment = attached != nullptr ? Usb_GetUniqueId(attached->device) : 0;
   }
   return 1;
}

void
UsbKeyboard_AutoConnect(void)
{
   if (!entry.present || attached != nullptr ||
       !Config_GetBoolGuestDefault(nullptr, USBKBD_SETTING_AUTOCONNECT, false)) {
      return;
   }
   int rc = Usb_ConnectByAddress(&entry.locator, false);
   if (rc != 0) {
      Log_Message("USB keyboard: the automatic connect failed (%d).\n", rc);
   }
}

int
UsbKeyboard_Attach(UsbBackend *family, const RuxDeviceLocator *locator, bool addToList,
                   UsbDevice **out)
{
   if (attached != nullptr) {
      return USB_ALREADY_ATTACHED;
   }
   UsbAttachRequest request{locator, 0, 0};
   UsbDevice *d = nullptr;
   int rc = Usb_AttachDevice(family, &request, true, nullptr, &d);
   if (rc != 0) {
      Log_Message("USB keyboard: the attach failed (%d).\n", rc);
      return rc;
   }
   auto *k = new Keyboard();
   k->device = d;
   UsbHid_Init(&k->hid, USBKBD_NAME, USBKBD_REPORT_LENGTH, nullptr);
   SetDescriptors(d);
   d->deviceClass = &kClass;
   d->classState = k;
   attached = k;
   Usb_Kick(locator, addToList);
   UsbFamily_RegisterRecord(d, USBKBD_DEVICE_NAME, false, false);
   if (out != nullptr) {
      *out = d;
   }
   return 0;
}

void
UsbKeyboard_Detach(UsbDevice *device)
{
   auto *k = static_cast<Keyboard *>(device->classState);
   if (k == nullptr) {
      return;
   }
   UsbHid_Exit(&k->hid);
   device->classState = nullptr;
   UsbFamily_ReleaseRecord(device);
   if (attached == k) {
      attached = nullptr;
   }
   delete k;
}

void
UsbKeyboard_Reset(UsbDevice *device)
{
   auto *k = static_cast<Keyboard *>(device->classState);
   if (k != nullptr) {
      UsbHid_Reset(&k->hid);
      memset(k->report, 0, sizeof k->report);
   }
}

void
UsbKeyboard_Transfer(UsbTransfer *t)
{
   auto *k = static_cast<Keyboard *>(t->pipe->device->classState);
   if (k == nullptr) {
      UsbHid_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   UsbHidState *ifaces[] = {&k->hid};
   const uint8_t endpoints[] = {USBKBD_ENDPOINT};
   UsbHid_Transfer(t, ifaces, endpoints, 1);
}

void
UsbKeyboard_CancelEndpoint(UsbDevice *device, uint8_t endpoint)
{
   auto *k = static_cast<Keyboard *>(device->classState);
   if (k != nullptr && endpoint == USBKBD_ENDPOINT) {
      UsbHid_CancelInterrupt(&k->hid);
   }
}

bool
UsbKeyboard_KeyEvent(uint16_t scanCode, bool pressed)
{
   Keyboard *k = attached;
   if (k == nullptr || !UsbHid_IsReady(&k->hid)) {
      return false;
   }
   uint8_t usage = UsbKeyboard_ScanToUsage(scanCode);
   if (usage == 0) {
      return true;
   }
   uint8_t *r = k->report;
   if (usage >= 0xE0 && usage <= 0xE7) {
      uint8_t bit = (uint8_t)(1u << (usage & 7));
      r[0] = pressed ? (uint8_t)(r[0] | bit) : (uint8_t)(r[0] & ~bit);
      UsbHid_SendReport(&k->hid, r);
      return true;
   }
   int found = -1, empty = -1;
   for (int i = 2; i < USBKBD_REPORT_LENGTH; i++) {
      if (r[i] == usage && found < 0) {
         found = i;
      }
      if (r[i] == 0 && empty < 0) {
         empty = i;
      }
   }
   if (pressed) {
      if (found >= 0 || empty < 0) {
         return true;
      }
      r[empty] = usage;
   } else {
      if (found < 0) {
         return true;
      }
      memmove(r + found, r + found + 1, (size_t)(USBKBD_REPORT_LENGTH - 1 - found));
      r[USBKBD_REPORT_LENGTH - 1] = 0;
   }
   UsbHid_SendReport(&k->hid, r);
   return true;
}

const uint8_t *
UsbKeyboard_Report(void)
{
   return attached != nullptr ? attached->report : nullptr;
}
