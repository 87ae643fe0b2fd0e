/*
 * vmdbReqDev.cpp --
 *
 *    The device state's publication (see vmdbReqDev.h).
 */
#include "qor/vmdbReq/vmdbReqDev.h"

#include "qor/device.h"
#include "qor/vmVmdb.h"

VmdbError
VmdbReq_PublishDevState(void)
{
   VmdbError first = VMDB_S_OK;
   for (DeviceDesc *d = Device_First(); d != nullptr; d = d->rt->next) {
      if (d->connect == nullptr || d->rt->removalState == DEVICE_REMOVED) {
         continue;
      }
      VmdbError rc = VmVmdb_SyncDevice(d->name, Device_IsConnected(d));
      if (rc < 0 && first >= 0) {
         first = rc;
      }
   }
   return first;
}
