/*
 * machineTables.cpp --
 *
 *    The machine's device tables handed to the device framework (contract
 *    in machineTables.h).
 */
#include "qor/machine/machineTables.h"

#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/devices/platform/memHotAdd.h"
#include "qor/devices/storage/usbMsd.h"
#include "qor/devices/usb/usbCcid.h"
#include "qor/disk/diskHotPlug.h"
#include "qor/input/usbHidFamily.h"
#include "qor/input/usbPassthru.h"
#include "qor/machine/devClassRows.h"
#include "qor/usb/usbDev.h"

namespace {

bool registered = false;

constexpr const char *kRemoteNames[] = {"remote", nullptr};
constexpr const char *kCdromNames[] = {"cdrom", nullptr};

/*
 * The remote and CD/DVD backends, which this process has no device side
 * for: present, disabled, without functions.
 */
constexpr UsbBackendDesc kRemote = UsbDev_NotBuilt(kRemoteNames);
constexpr UsbBackendDesc kCdrom = UsbDev_NotBuilt(kCdromNames);

/* Processors and memory are hot plugged by the platform's devices. */
const HotPlugPlatformOps kHotPlugPlatform = {CpuHotPlug_TakeRequest, MemHotAdd_TakeRequest};

}  // namespace

bool
MachineTables_Register(void)
{
   if (registered) {
      return true;
   }
   registered = true;
   DevClass_AddRows(DevClassRows_Machine());
   DevClass_SetSlotNotify(PciBus_NotifySlot);
   HotPlug_SetPlatformOps(&kHotPlugPlatform);
   HotPlug_SetDiskOps(Disk_HotPlugOps());
   const UsbBackendDesc *const backends[USBDEV_BACKENDS] = {
      UsbPassthru_Backend(), &kRemote, Ccid_Backend(), Msd_Backend(), &kCdrom,
      UsbHidFamily_Backend(),
   };
   for (int i = 0; i < USBDEV_BACKENDS; i++) {
      UsbDev_SetBuiltIn(i, backends[i]);
   }
   return true;
}
