/*
 * usbPointer.cpp --
 *
 *    The virtual USB pointing device (see usbPointer.h): descriptors,
 *    locator, attach and detach, transfers, the conversion of pointer
 *    events into its two reports and their coalescing.
 */
#include "qor/input/usbPointer.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/devices/usb/usbDesc.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/devices/usb/usbHid.h"
#include "qor/guestos/guestOS.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidInputInt.h"
#include "qor/input/screenView.h"
#include "qor/usb/usb.h"

namespace {

constexpr uint8_t kConfigDesc[USBPTR_CONFIG_DESC_LENGTH] = {
   9, 2, USBPTR_CONFIG_DESC_LENGTH, 0, 2, 1, 0, 0xA0, 50,
   /* interface 0: the absolute pointer */
   9, 4, 0, 0, 1, 3, 0, 0, 0,
   9, 0x21, 0x11, 0x01, 0, 1, 0x22, USBPTR_ABS_REPORT_DESC_LENGTH, 0,
   7, 5, USBPTR_ABS_ENDPOINT, 3, USBPTR_ABS_LENGTH, 0, 10,
   /* interface 1: the relative pointer (boot mouse) */
   9, 4, 1, 0, 1, 3, 1, 2, 0,
   9, 0x21, 0x11, 0x01, 0, 1, 0x22, USBPTR_REL_REPORT_DESC_LENGTH, 0,
   7, 5, USBPTR_REL_ENDPOINT, 3, USBPTR_REL_LENGTH, 0, 10,
};

constexpr uint8_t kAbsReportDesc[USBPTR_ABS_REPORT_DESC_LENGTH] = {
   0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,   /* desktop, mouse, pointer */
   0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01,   /* buttons 1-5 */
   0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
   0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00,   /* X, Y */
   0x27, 0xFF, 0x7F, 0x00, 0x00,                                 /* logical maximum (41-44) */
   0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x09, 0x38, 0x15, 0x81,   /* wheel */
   0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0,
};

constexpr uint8_t kRelReportDesc[USBPTR_REL_REPORT_DESC_LENGTH] = {
   0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
   0x05, 0x09, 0x19, 0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01,
   0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
   0x81, 0x01, 0x05, 0x01, 0x09, 0x38, 0x09, 0x30, 0x09, 0x31,   /* wheel, X, Y */
   0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06,
   0xC0, 0xC0,
};

struct Pointer {
   bool present;
   UsbBackend *family;
   RuxDeviceLocator locator;
   bool attached;
   bool absoluteEnabled;
   uint32_t logicalMax;
   uint32_t scaleX;
   uint32_t scaleY;
   uint32_t scaleOffset;
   bool relativeOnly;
   uint8_t lastAbsolute[USBPTR_ABS_LENGTH];
   uint8_t lastRelative[USBPTR_REL_LENGTH];
   bool lastWasAbsolute;
   UsbDevice *device;
   UsbHidState absolute;
   UsbHidState relative;
};
Pointer ptr;

void ClassDetach(UsbDevice *device) { UsbPointer_Detach(device); }
void ClassReset(UsbDevice *device) { (void)UsbPointer_Reset(device); }

const UsbDeviceClass kClass = {
   "pointer", UsbPointer_Transfer, UsbPointer_EndpointOp, ClassReset, ClassDetach,
};

int8_t
Limit8(int32_t v)
{
   return (int8_t)(v < -128 ? -128 : v > 127 ? 127 : v);
}

/* Refused: wheels of opposite signs, or a button that changed and changes again. */
bool
Refused(int8_t queuedWheel, int8_t newWheel, uint8_t previous, uint8_t queued, uint8_t next)
{
   if ((queuedWheel < 0 && newWheel > 0) || (queuedWheel > 0 && newWheel < 0)) {
      return true;
   }
   return ((previous ^ queued) & (queued ^ next)) != 0;
}

void
UsbPointer_SetDescriptors(UsbDevice *d)
{
   uint8_t device[USBPTR_DEVICE_DESC_LENGTH];
   UsbFamily_DeviceDescriptor("pointer", USBFAMILY_PRODUCT_POINTER, device);
   uint8_t absolute[sizeof kAbsReportDesc];
   memcpy(absolute, kAbsReportDesc, sizeof absolute);
   for (int i = 0; i < 4; i++) {
      absolute[USBPTR_LOGICAL_MAX_OFFSET + i] = (uint8_t)(ptr.logicalMax >> (8 * i));
   }
   UsbDesc_Set(d, USBDESC_DEVICE, 0, 0, device, sizeof device);
   UsbDesc_Set(d, USBDESC_CONFIG, 0, 0, kConfigDesc, sizeof kConfigDesc);
   UsbDesc_Set(d, USBDESC_REPORT, 0, 0, absolute, sizeof absolute);
   UsbDesc_Set(d, USBDESC_REPORT, 1, 0, kRelReportDesc, sizeof kRelReportDesc);
   UsbDesc_Set(d, USBDESC_HID, 0, 0, kConfigDesc + 18, 9);
   UsbDesc_Set(d, USBDESC_HID, 1, 0, kConfigDesc + 43, 9);
   UsbDesc_SetString(d, 1, USBDESC_LANG_US, USBFAMILY_MAKER);
   UsbDesc_SetString(d, 2, USBDESC_LANG_US, USBPTR_NAME);
}

/* The absolute position of an event list in 0..0xFFFF, false when none can be placed. */
bool
NormalizedPosition(bool desktop, int32_t screenId, Point p, Point *out)
{
   Point onDesktop;
   if (desktop) {
      if (screenId == -1) {
         Point relative;
         GuestScreen copy;
         if (!Screen_FindAtLocked(p, &relative, &copy)) {
            return false;
         }
         onDesktop = p;
      } else {
         GuestScreen *s = Screen_Get(screenId);
         if (s == nullptr || !Screen_ToDesktop(s, p, &onDesktop)) {
            return false;
         }
      }
   } else {
      GuestScreen screen;
      Point onScreen;
      if (!View_MapToScreen(screenId, p, &screen, &onScreen) ||
          !Screen_ToDesktop(&screen, onScreen, &onDesktop)) {
         return false;
      }
   }
   Rect box;
   Topology_GetDesktopBox(&box);
   return Point_ToNormalized(onDesktop, &box, true, out);
}

}  // namespace

bool
UsbPointer_Init(UsbBackend *family, uint32_t slot)
{
   bool attached = ptr.attached;
   UsbDevice *device = ptr.device;
   if (!attached) {
      ptr = Pointer{};
   }
   ptr.family = family;
   UsbFamily_FillLocator(&ptr.locator, USBPTR_NAME, "pointer", USBFAMILY_PRODUCT_POINTER, slot);
   ptr.present = Config_GetBool(false, "%s", USBPTR_SETTING_PRESENT);
   ptr.absoluteEnabled = Config_GetBool(true, "%s", USBPTR_SETTING_ABSOLUTE);
   ptr.logicalMax = (uint32_t)Config_GetLongGuestDefault(nullptr, USBPTR_SETTING_LOGICAL_MAX, 0x7FFF);
   ptr.scaleX = ptr.scaleY =
      (uint32_t)Config_GetLongGuestDefault(nullptr, USBPTR_SETTING_SCALE, 0x8000);
   ptr.scaleOffset =
      (uint32_t)Config_GetLongGuestDefault(nullptr, USBPTR_SETTING_SCALE_OFFSET, 0);
   ptr.relativeOnly = Config_GetBoolGuestDefault(nullptr, USBPTR_SETTING_RELATIVE_ONLY, false);
   ptr.attached = attached;
   ptr.device = device;
   return true;
}

int
UsbPointer_Describe(RuxDeviceLocator *out, int room)
{
   if (!ptr.present) {
      return 0;
   }
   if (out != nullptr && room >= 1) {
      *out = ptr.locator;
      out->attachment = ptr.attached ? Usb_GetUniqueId(ptr.device) : 0;
   }
   return 1;
}

void
UsbPointer_AutoConnect(void)
{
   if (!ptr.present || ptr.attached ||
       !Config_GetBoolGuestDefault(nullptr, USBPTR_SETTING_AUTOCONNECT, false)) {
      return;
   }
   int rc = Usb_ConnectByAddress(&ptr.locator, false);
   if (rc != 0) {
      Log_Warning("USB pointing device: the automatic connect failed (%d).\n", rc);
   }
}

int
UsbPointer_Attach(UsbBackend *family, const RuxDeviceLocator *locator, bool addToList,
                  UsbDevice **out)
{
   if (ptr.attached) {
      return USB_ALREADY_ATTACHED;
   }
   UsbHid_Init(&ptr.absolute, "absolute pointer", USBPTR_ABS_LENGTH, UsbPointer_MergeAbsolute);
   UsbHid_Init(&ptr.relative, "relative pointer", USBPTR_REL_LENGTH, UsbPointer_MergeRelative);
   UsbAttachRequest request{locator, 0, 0};
   UsbDevice *d = nullptr;
   int rc = Usb_AttachDevice(family, &request, true, nullptr, &d);
   if (rc != 0) {
      UsbHid_Exit(&ptr.absolute);
      UsbHid_Exit(&ptr.relative);
      return rc;
   }
   UsbPointer_SetDescriptors(d);
   d->deviceClass = &kClass;
   d->classState = &ptr;
   ptr.device = d;
   ptr.attached = true;
   memset(ptr.lastAbsolute, 0, sizeof ptr.lastAbsolute);
   memset(ptr.lastRelative, 0, sizeof ptr.lastRelative);
   ptr.lastWasAbsolute = false;
   Usb_Kick(locator, addToList);
   /* Its checkpoint: the device's state with the interfaces reset; the report queues are not kept. */
   UsbFamily_RegisterRecord(d, USBPTR_DEVICE_NAME, true, true);
   if (out != nullptr) {
      *out = d;
   }
   return 0;
}

void
UsbPointer_Detach(UsbDevice *device)
{
   if (device->classState != &ptr) {
      return;
   }
   UsbHid_Exit(&ptr.absolute);
   UsbHid_Exit(&ptr.relative);
   device->classState = nullptr;
   UsbFamily_ReleaseRecord(device);
   ptr.attached = false;
   ptr.device = nullptr;
}

int
UsbPointer_Reset(UsbDevice *device)
{
   if (device->classState != &ptr) {
      return 0;
   }
   UsbHid_Reset(&ptr.relative);
   if (ptr.absoluteEnabled) {
      UsbHid_Reset(&ptr.absolute);
   }
   return 0;
}

void
UsbPointer_Transfer(UsbTransfer *t)
{
   if (t->pipe->device->classState != &ptr) {
      UsbHid_Complete(t, USBDEV_STATUS_FAILED, 0);
      return;
   }
   UsbHidState *ifaces[] = {&ptr.absolute, &ptr.relative};
   const uint8_t endpoints[] = {USBPTR_ABS_ENDPOINT, USBPTR_REL_ENDPOINT};
   UsbHid_Transfer(t, ifaces, endpoints, 2);
}

void
UsbPointer_EndpointOp(UsbDevice *device, uint8_t endpoint)
{
   if (device->classState != &ptr) {
      return;
   }
   if (endpoint == USBPTR_ABS_ENDPOINT) {
      UsbHid_CancelInterrupt(&ptr.absolute);
   } else if (endpoint == USBPTR_REL_ENDPOINT) {
      UsbHid_CancelInterrupt(&ptr.relative);
   }
}

UsbPointerMotion
UsbPointer_ScaleMotion(int32_t dx, int32_t dy)
{
   int32_t ax = abs(dx), ay = abs(dy);
   if (ax < 128 && ay < 128) {
      return UsbPointerMotion{dx, dy};
   }
   float factor = (float)USBPTR_MOTION_LIMIT / (float)(ax > ay ? ax : ay);
   return UsbPointerMotion{(int32_t)((float)dx * factor), (int32_t)((float)dy * factor)};
}

bool
UsbPointer_MergeAbsolute(const uint8_t *previous, uint8_t *queued, const uint8_t *report)
{
   if (Refused((int8_t)queued[5], (int8_t)report[5], previous[0], queued[0], report[0])) {
      return false;
   }
   int32_t wheel = (int8_t)queued[5] + (int8_t)report[5];
   memcpy(queued, report, 5);
   queued[5] = (uint8_t)Limit8(wheel);
   return true;
}

bool
UsbPointer_MergeRelative(const uint8_t *previous, uint8_t *queued, const uint8_t *report)
{
   if (Refused((int8_t)queued[1], (int8_t)report[1], previous[0], queued[0], report[0])) {
      return false;
   }
   int32_t wheel = (int8_t)queued[1] + (int8_t)report[1];
   UsbPointerMotion m = UsbPointer_ScaleMotion((int8_t)queued[2] + (int8_t)report[2],
                                               (int8_t)queued[3] + (int8_t)report[3]);
   queued[0] = report[0];
   queued[1] = (uint8_t)Limit8(wheel);
   queued[2] = (uint8_t)(int8_t)m.dx;
   queued[3] = (uint8_t)(int8_t)m.dy;
   return true;
}

uint32_t
UsbPointer_ScaleAxis(uint32_t normalized, bool vertical)
{
   uint32_t v = (normalized * (vertical ? ptr.scaleY : ptr.scaleX) + ptr.scaleOffset) >> 16;
   if (v > ptr.logicalMax) {
      v = ptr.logicalMax;
   }
   return v & 0xFFFF;
}

void
UsbPointer_BuildReports(int32_t wheel, UsbPointerMotion motion, const uint32_t *position,
                        uint8_t buttons)
{
   uint8_t a[USBPTR_ABS_LENGTH] = {};
   uint8_t b[USBPTR_REL_LENGTH] = {};
   bool sendA = false, sendB = false;
   bool moved = motion.dx != 0 || motion.dy != 0;
   auto setPosition = [&](uint32_t x, uint32_t y) {
      a[1] = (uint8_t)x;
      a[2] = (uint8_t)(x >> 8);
      a[3] = (uint8_t)y;
      a[4] = (uint8_t)(y >> 8);
   };
   if (position != nullptr) {
      setPosition(position[0], position[1]);
      sendA = true;
   } else if (!moved && wheel == 0 &&
              buttons == (uint8_t)(ptr.lastAbsolute[0] | ptr.lastRelative[0])) {
      return;
   }
   UsbPointerMotion m = UsbPointer_ScaleMotion(motion.dx, motion.dy);
   b[2] = (uint8_t)(int8_t)m.dx;
   b[3] = (uint8_t)(int8_t)m.dy;
   if (m.dx != 0 || m.dy != 0) {
      sendB = true;
   }
   if (ptr.relativeOnly) {
      b[0] = buttons;
      b[1] = (uint8_t)Limit8(wheel);
      sendB = true;
   } else {
      if (!sendA && !sendB) {
         if (ptr.lastWasAbsolute) {
            sendA = true;
            memcpy(a + 1, ptr.lastAbsolute + 1, 4);
         } else {
            sendB = true;
         }
      }
      if (sendA) {
         uint8_t kept = ptr.lastRelative[0] & buttons;
         if ((ptr.lastRelative[0]) != 0) {
            b[0] = kept;
            b[2] = 1;
            sendB = true;
         }
         a[0] = (uint8_t)(buttons & ~ptr.lastRelative[0]);
         a[5] = (uint8_t)Limit8(wheel);
      } else {
         if (ptr.lastAbsolute[0] != 0) {
            memcpy(a + 1, ptr.lastAbsolute + 1, 4);
            sendA = true;
         }
         b[0] = buttons;
         b[1] = (uint8_t)Limit8(wheel);
      }
   }
   if (sendB && (b[1] != 0 || b[2] != 0 || b[3] != 0 || b[0] != ptr.lastRelative[0])) {
      UsbHid_SendReport(&ptr.relative, b);
      memcpy(ptr.lastRelative, b, sizeof b);
   }
   if (sendA) {
      UsbHid_SendReport(&ptr.absolute, a);
      memcpy(ptr.lastAbsolute, a, sizeof a);
   }
   if (moved) {
      ptr.lastWasAbsolute = false;
   }
   if (position != nullptr) {
      ptr.lastWasAbsolute = true;
   }
}

void
UsbPointer_HandleEvents(PoolList *events)
{
   if (!ptr.attached) {
      return;
   }
   bool absoluteActive = ptr.absoluteEnabled && UsbHid_IsReady(&ptr.absolute);
   bool relativeActive = UsbHid_IsReady(&ptr.relative);
   if (!absoluteActive && !relativeActive) {
      return;
   }
   uint8_t buttons = 0;
   int32_t wheel = 0;
   UsbPointerMotion motion{0, 0};
   bool sawAbsolute = false, desktop = false;
   int32_t screenId = -1;
   Point p{};
   HidEvents_Filter(events, [&](HidEvent *e) {
      switch (e->kind) {
      case HID_EVENT_PRESSED:
      case HID_EVENT_HELD:
         if ((e->usage & 0xFFFF) == 0x0009 && (e->usage >> 16) >= 1 && (e->usage >> 16) <= 5) {
            buttons |= (uint8_t)(1u << ((e->usage >> 16) - 1));
            return true;
         }
         return false;
      case HID_EVENT_WHEEL:
         if (e->usage == HID_USAGE_WHEEL) {
            wheel = e->value;
            return true;
         }
         return false;
      case HID_EVENT_RELATIVE:
         if (relativeActive && (e->usage == HID_USAGE_X || e->usage == HID_USAGE_Y)) {
            (e->usage == HID_USAGE_X ? motion.dx : motion.dy) = e->value;
            return true;
         }
         return false;
      case HID_EVENT_ABSOLUTE:
         if (absoluteActive && (e->usage == HID_USAGE_X || e->usage == HID_USAGE_Y)) {
            sawAbsolute = true;
            desktop = (e->flags & HID_FLAG_DESKTOP) != 0;
            screenId = e->screenId;
            (e->usage == HID_USAGE_X ? p.x : p.y) = e->value;
         }
         return false;
      default:
         return false;
      }
   });
   uint32_t position[2];
   bool havePosition = false;
   if (absoluteActive && sawAbsolute) {
      Point n;
      if (NormalizedPosition(desktop, screenId, p, &n)) {
         position[0] = UsbPointer_ScaleAxis((uint32_t)n.x, false);
         position[1] = UsbPointer_ScaleAxis((uint32_t)n.y, true);
         havePosition = true;
      }
      HidEvents_Filter(events, [](HidEvent *e) {
         return e->kind == HID_EVENT_ABSOLUTE &&
                (e->usage == HID_USAGE_X || e->usage == HID_USAGE_Y);
      });
   }
   UsbPointer_BuildReports(wheel, motion, havePosition ? position : nullptr, buttons);
}

bool
UsbPointer_IsAbsoluteActive(void)
{
   return ptr.attached && ptr.absoluteEnabled && UsbHid_IsReady(&ptr.absolute);
}
