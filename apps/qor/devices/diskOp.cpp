/*
 * diskOp.cpp --
 *
 *    The disk-operation entry of the platform devices (diskOp.h): the
 *    device name is formed from the position and the disk layer's
 *    hot-plug entry for device kinds without the operation answers it.
 */
#include "qor/devices/diskOp.h"

#include <cstdio>

#include "log/log.h"
#include "qor/disk/diskHotPlug.h"

void
DiskOp_Request(const char *busName, int controller, int unit, uint32_t value1,
               uint32_t value2, DiskOpDoneFn done, void *data)
{
   char device[64];
   snprintf(device, sizeof device, "%s%d:%d", busName != nullptr ? busName : "", controller,
            unit);
   Log_Message("DISKOP: operation %u/%u on %s.\n", value1, value2, device);
   DiskLibError error = Disk_HotPlugUnsupported(device);
   if (done != nullptr) {
      done(data, error, true);
   }
}
