/*
 * usbHidFamily.cpp --
 *
 *    The backend of the virtual human-interface devices (see
 *    usbHidFamily.h).
 */
#include "qor/input/usbHidFamily.h"

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/devices/usb/usbFamilies.h"
#include "qor/input/usbKeyboard.h"
#include "qor/input/usbPointer.h"
#include "qor/usb/usb.h"

namespace {

const char *const kNames[] = {"hid", nullptr};

bool
Start(UsbBackend *instance, UserRecMutex *, int, int)
{
   (void)UsbKeyboard_Describe(instance, USBFAMILY_HID);
   (void)UsbPointer_Init(instance, USBFAMILY_HID);
   Usb_ClearPending(instance);
   return true;
}

void
Resume(UsbBackend *)
{
   UsbKeyboard_AutoConnect();
   UsbPointer_AutoConnect();
}

int
List(UsbBackend *, RuxDeviceLocator *out, int max)
{
   if (out == nullptr) {
      return UsbKeyboard_GetLocator(nullptr, 0) + UsbPointer_Describe(nullptr, 0);
   }
   int n = UsbKeyboard_GetLocator(out, max);
   n += UsbPointer_Describe(out + n, max - n);
   return n;
}

int
Connect(UsbBackend *instance, const UsbConnectBackendRequest *request)
{
   RuxDeviceLocator mine;
   if (UsbKeyboard_GetLocator(&mine, 1) == 1 && mine.id == request->locator->id) {
      return UsbKeyboard_Attach(instance, &mine, request->updateList, nullptr);
   }
   if (UsbPointer_Describe(&mine, 1) == 1 && mine.id == request->locator->id) {
      return UsbPointer_Attach(instance, &mine, request->updateList, nullptr);
   }
   Log_Message("USB: no virtual human-interface device %016llx.\n",
               (unsigned long long)request->locator->id);
   return USB_NOT_FOUND;
}

}  // namespace

const UsbBackendDesc *
UsbHidFamily_Backend(void)
{
   static const UsbBackendDesc desc = [] {
      UsbBackendDesc d = UsbFamily_BackendDesc(kNames, Start, nullptr, Connect, List);
      d.resume = Resume;
      return d;
   }();
   return &desc;
}
