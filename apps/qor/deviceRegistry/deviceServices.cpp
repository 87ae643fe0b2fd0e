/*
 * deviceServices.cpp --
 *
 *    The least form of the storage services the device registry calls
 *    (contract in deviceServices.h). Everything runs on the main thread.
 */
#include "qor/deviceRegistry/deviceServices.h"

#include "qor/qorState.h"

#include "log/log.h"
#include "misc/panic.h"

#include <map>
#include <string>
#include <vector>

namespace {

bool managedVM = false;

}  // namespace

bool
Main_IsManagedVM(void)
{
   return managedVM;
}

void
Main_SetManagedVM(bool managed)
{
   managedVM = managed;
}

/* ---- Storage devices (main thread only) ---- */

static StorageDevice *storageDevices;

void
StorageDevice_Add(StorageDevice *dev)
{
   StorageDevice **tail = &storageDevices;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   dev->next = nullptr;
   *tail = dev;
}

void
StorageDevice_Remove(StorageDevice *dev)
{
   for (StorageDevice **p = &storageDevices; *p != nullptr; p = &(*p)->next) {
      if (*p == dev) {
         *p = dev->next;
         dev->next = nullptr;
         return;
      }
   }
}

void
StorageDevice_ForEach(StorageDeviceFn fn, void *data)
{
   for (StorageDevice *dev = storageDevices; dev != nullptr;) {
      StorageDevice *next = dev->next;  // fn may remove dev
      if (!fn(dev, data)) {
         return;
      }
      dev = next;
   }
}

bool
StorageDevice_IsBusy(const StorageDevice *dev)
{
   return dev->busy;
}
