/*
 * diskScsiAdapter.cpp --
 *
 *    The disk layer's SCSI adapters: registration at power-on, the bus
 *    that attaches disks, the target operations the firmware table asks
 *    and the guest that lets removed disks go (see diskScsiAdapter.h).
 */
#include "qor/disk/diskScsiAdapter.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/eventQueue.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/scsiAdapter.h"
#include "user/msg.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace {

enum : uint16_t { EVENT_QUEUE_BASE = 0x5C50 };

struct DiskAdapter {
   ScsiAdapter adapter;
   bool registered;
};
DiskAdapter diskAdapters[SCSI_ADAPTERS];

/* Removals the guest lets go on the next poll turn: index << 8 | target. */
std::set<uintptr_t> lettingGo;

bool
DiskPresent(void *device)
{
   DiskDevice *d = static_cast<DiskDevice *>(device);
   return d->isOpen && !d->isCdrom;
}

void
DiskGeometry(void *device, ScsiTargetGeometry *out)
{
   DiskDevice *d = static_cast<DiskDevice *>(device);
   out->cylinders = (uint16_t)(d->cylinders > 0xFFFF ? 0xFFFF : d->cylinders);
   out->heads = (uint16_t)d->heads;
   out->sectors = d->sectors;
   out->count = (uint64_t)d->cylinders * d->heads * d->sectors;
}

uint8_t
DiskType(void *device)
{
   return static_cast<DiskDevice *>(device)->isCdrom ? 5 : 0;
}

const char *
DiskTypeText(void *device)
{
   return static_cast<DiskDevice *>(device)->isCdrom ? "CD-ROM" : "Disk";
}

uint32_t
DiskProduct(void *device)
{
   return (uint32_t)static_cast<DiskDevice *>(device)->unit;
}

const ScsiTargetOps kDiskTargetOps = {DiskPresent, DiskGeometry, DiskType, DiskTypeText,
                                      DiskProduct};

ScsiTarget *
NewTarget(DiskDevice *d)
{
   return new ScsiTarget{&d->desc, 0, nullptr, nullptr, &kDiskTargetOps, d};
}

void
UnlinkNamed(const char *name)
{
   DeviceDesc *desc = Device_FindByName(name);
   if (desc != nullptr) {
      Device_Unlink(desc);
   }
}

/* Defines, opens and registers the disk of a hot-added target; NULL on failure. */
DiskDevice *
DefineNew(int index, int target)
{
   char name[24];
   snprintf(name, sizeof name, "scsi%d:%d", index, target);
   if (!Disk_Define("scsi", index, target)) {
      Msg_Append(DISK_MSG_HOTADD_DEFINE, name);
      UnlinkNamed(name);
      return nullptr;
   }
   DiskDevice *d = Disk_FindDevice(name);
   if (d == nullptr || !Disk_RegisterDevice(d)) {
      Log_Message("DISK: %s: the new disk could not be registered.\n", name);
      UnlinkNamed(name);
      return nullptr;
   }
   return d;
}

ScsiTarget *
ScsiAdapter_AttachTarget(void *busContext, int target, const char *)
{
   DiskDevice *d = DefineNew(static_cast<DiskAdapter *>(busContext)->adapter.index, target);
   return d != nullptr ? NewTarget(d) : nullptr;
}

void
ScsiAdapter_DetachTarget(ScsiAdapter *adapter, int target)
{
   lettingGo.erase((uintptr_t)adapter->index << 8 | (uintptr_t)target);
   /* The caller unlinks the disk's descriptor; the record is ours. */
   delete adapter->targets[target];
   adapter->targets[target] = nullptr;
}

const ScsiBusOps kDiskBus = {ScsiAdapter_AttachTarget, nullptr, ScsiAdapter_DetachTarget};

void
LetGo(void *data)
{
   uintptr_t key = (uintptr_t)data;
   if (lettingGo.erase(key) == 0) {
      return;
   }
   int index = (int)(key >> 8), target = (int)(key & 0xFF);
   if (!diskAdapters[index].registered) {
      return;
   }
   (void)ScsiAdapter_DetachDisk(&diskAdapters[index].adapter, target);
}

/* The adapter's guest: a disk to be removed is let go on the next poll turn. */
void
GuestEvent(void *data, const EventQueueEvent &event)
{
   DiskAdapter *da = static_cast<DiskAdapter *>(data);
   if (event.type != SCSI_EVENT_TYPE || event.bytes.size() < SCSI_EVENT_SIZE ||
       event.bytes[8] != SCSI_EVENT_REMOVING) {
      return;
   }
   uintptr_t key = (uintptr_t)da->adapter.index << 8 | event.bytes[0];
   lettingGo.insert(key);
   if (!Poll_IsInitialized() || Poll_AddEventCallback(LetGo, (void *)key, false, 0, nullptr) != 0) {
      LetGo((void *)key);
   }
}

}  // namespace

DiskDevice *
DiskScsi_DefineTarget(int index, int target)
{
   char name[24];
   snprintf(name, sizeof name, "scsi%d:%d", index, target);
   DiskDevice *existing = Disk_FindDevice(name);
   return existing != nullptr ? existing : DefineNew(index, target);
}

ScsiTarget *
DiskScsi_NewTarget(DiskDevice *disk)
{
   return NewTarget(disk);
}

void
DiskScsi_Release(int index)
{
   if (index < 0 || index >= SCSI_ADAPTERS || !diskAdapters[index].registered) {
      return;
   }
   DiskAdapter &da = diskAdapters[index];
   EventQueue_SetListener(da.adapter.eventQueue, nullptr, nullptr);
   ScsiAdapter_Unregister(&da.adapter);
   for (ScsiTarget *&t : da.adapter.targets) {
      delete t;
      t = nullptr;
   }
   da.registered = false;
}

bool
DiskScsi_PowerOn(void)
{
   for (int c = 0; c < SCSI_ADAPTERS; c++) {
      DiskAdapter &da = diskAdapters[c];
      if (da.registered || !Config_GetBool(false, DISK_SCSI_PRESENT_FMT, c)) {
         continue;
      }
      da.adapter = ScsiAdapter{};
      da.adapter.index = c;
      da.adapter.eventQueue = (uint16_t)(EVENT_QUEUE_BASE + c);
      da.adapter.bus = &kDiskBus;
      da.adapter.busContext = &da;
      for (int t = 0; t < SCSI_TARGETS; t++) {
         char name[24];
         snprintf(name, sizeof name, "scsi%d:%d", c, t);
         DiskDevice *d = Disk_FindDevice(name);
         if (d != nullptr) {
            da.adapter.targets[t] = NewTarget(d);
         }
      }
      EventQueue_SetListener(da.adapter.eventQueue, GuestEvent, &da);
      (void)ScsiAdapter_Register(&da.adapter);
      da.registered = true;
   }
   return ScsiAdapter_CheckGuestSupport();
}

void
DiskScsi_PowerOff(void)
{
   for (DiskAdapter &da : diskAdapters) {
      if (!da.registered) {
         continue;
      }
      EventQueue_SetListener(da.adapter.eventQueue, nullptr, nullptr);
      ScsiAdapter_Unregister(&da.adapter);
      for (ScsiTarget *&t : da.adapter.targets) {
         delete t;
         t = nullptr;
      }
      da.registered = false;
   }
   for (uintptr_t key : lettingGo) {
      if (Poll_IsInitialized()) {
         (void)Poll_RemoveEventCallback(LetGo, (void *)key, false);
      }
   }
   lettingGo.clear();
}
