/*
 * machineTables.cpp --
 *
 *    The machine's device tables handed to the device framework (contract
 *    in machineTables.h).
 */
#include "qor/machine/machineTables.h"

#include "qor/devices/usb/usbCcid.h"
#include "qor/devices/usb/usbHidFamily.h"
#include "qor/devices/usb/usbMsd.h"
#include "qor/devices/usbDev.h"
#include "qor/devices/devClass.h"
#include "qor/input/usbPassthru.h"
#include "qor/machine/devClassRows.h"

namespace {

bool registered = false;

constexpr const char *kRemoteNames[] = {"remote", nullptr};
constexpr const char *kCdromNames[] = {"cdrom", nullptr};

/* The backends that are not built: present, disabled, without functions. */
constexpr UsbBackendDesc kRemote = UsbDev_NotBuilt(kRemoteNames);
constexpr UsbBackendDesc kCdrom = UsbDev_NotBuilt(kCdromNames);

}  // namespace

bool
MachineTables_Register(void)
{
   if (registered) {
      return true;
   }
   registered = true;
   DevClass_AddRows(DevClassRows_Machine());
   const UsbBackendDesc *const backends[USBDEV_BACKENDS] = {
      UsbPassthru_Backend(), &kRemote, Ccid_Backend(), Msd_Backend(), &kCdrom,
      UsbHidFamily_Backend(),
   };
   for (int i = 0; i < USBDEV_BACKENDS; i++) {
      UsbDev_SetBuiltIn(i, backends[i]);
   }
   return true;
}
