/*
 * storageDev.cpp --
 *
 *    The storage devices' pending changes and common flag (contract in
 *    storageDev.h), over the disk devices of diskDevice.h.
 */
#include "qor/disk/storageDev.h"

#include "qor/disk/diskDevice.h"

namespace {

uint32_t storageFlag = 1;

bool
ApplyOne(DiskDevice *device, void *)
{
   Disk_FlushIfFlagged(device);
   return true;
}

}  // namespace

void
StorageDev_ApplyPending(void)
{
   (void)Device_ForEachStorage(ApplyOne, nullptr);
}

void
StorageDev_SetFlag(uint32_t value)
{
   storageFlag = value;
}

uint32_t
StorageDev_GetFlag(void)
{
   return storageFlag;
}
