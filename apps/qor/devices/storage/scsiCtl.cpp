/*
 * scsiCtl.cpp --
 *
 *    The SCSI controller table of the adapter emulations (contract in
 *    scsiCtl.h).
 */
#include "qor/devices/storage/scsiCtl.h"

#include <cstdlib>
#include <strings.h>

#include "config/config.h"
#include "misc/panic.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskScsiAdapter.h"
#include "qor/disk/scsiAdapter.h"

int
ScsiCtl_GetKind(int index)
{
   char *text = Config_GetString(DISK_SCSI_ADAPTER_DEFAULT, DISK_SCSI_ADAPTER_FMT, index);
   int kind = SCSI_KIND_UNKNOWN;
   if (text != nullptr) {
      if (strcasecmp(text, "buslogic") == 0 || strcasecmp(text, "buslogic-legacy") == 0) {
         kind = SCSI_KIND_BUSLOGIC;
      } else if (strcasecmp(text, "lsilogic") == 0) {
         kind = SCSI_KIND_LSILOGIC;
      } else if (strcasecmp(text, "pvscsi") == 0) {
         kind = SCSI_KIND_OTHER;
      }
   }
   free(text);
   return kind;
}

void
ScsiCtl_Register(ScsiAdapter *adapter)
{
   DiskScsi_Release(adapter->index);
   if (ScsiAdapter_Exists(adapter->index)) {
      Panic("SCSI: controller %d is registered twice.\n", adapter->index);
   }
   (void)ScsiAdapter_Register(adapter);
}

void
ScsiCtl_Unregister(ScsiAdapter *adapter)
{
   ScsiAdapter_Unregister(adapter);
}

ScsiTarget *
ScsiCtl_AttachTarget(ScsiAdapter *adapter, int target)
{
   return ScsiAdapter_AttachDisk(adapter, target);
}

bool
ScsiCtl_DetachTarget(ScsiAdapter *adapter, int target)
{
   return ScsiAdapter_DetachDisk(adapter, target);
}

bool
ScsiCtl_GetSasAddress(int index, uint64_t *out)
{
   return ScsiAdapter_GetWwn(index, out);
}
