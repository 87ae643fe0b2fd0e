/*
 * usbDev.cpp --
 *
 *    The six USB backend slots: each the backend the machine set, else a
 *    disabled one without functions (contracts in usbDev.h).
 */
#include "qor/usb/usbDev.h"

namespace {

constexpr const char *kNoNames[] = {nullptr};

/* An index no backend was set for. */
constexpr UsbBackendDesc kDisabled = UsbDev_NotBuilt(kNoNames);

const UsbBackendDesc *builtIn[USBDEV_BACKENDS];
const UsbBackendDesc *installed[USBDEV_BACKENDS];

}  // namespace

const UsbBackendDesc *
UsbDev_GetBackend(int index)
{
   if (index < 0 || index >= USBDEV_BACKENDS) {
      return nullptr;
   }
   if (installed[index] != nullptr) {
      return installed[index];
   }
   return builtIn[index] != nullptr ? builtIn[index] : &kDisabled;
}

void
UsbDev_SetBuiltIn(int index, const UsbBackendDesc *desc)
{
   if (index >= 0 && index < USBDEV_BACKENDS) {
      builtIn[index] = desc;
   }
}

const UsbBackendDesc *
UsbDev_InstallBackend(int index, const UsbBackendDesc *desc)
{
   const UsbBackendDesc *old = UsbDev_GetBackend(index);
   installed[index] = desc;
   return old;
}
