/*
 * slotEject.cpp --
 *
 *    The slot eject device and the reserved block with their message
 *    queues (contract in slotEject.h).
 */
#include "qor/devices/platform/slotEject.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"

namespace {

uint32_t
Word(const uint8_t *src)
{
   uint32_t v;
   memcpy(&v, src, 4);
   return v;
}

uint32_t
SlotRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   const SlotEjectDevice *dev = static_cast<const SlotEjectDevice *>(context);
   for (uint32_t i = 0; i < length; i++) {
      uint32_t at = offset + i;
      dst[i] = at < 4 ? (uint8_t)(dev->slots >> (8 * at)) : 0;
   }
   return length;
}

uint32_t
SlotWrite(void *context, uint32_t offset, uint32_t length, const uint8_t *src)
{
   SlotEjectDevice *dev = static_cast<SlotEjectDevice *>(context);
   if (length == 4 && offset == 0) {
      SlotEject_WriteSlots(dev, Word(src));
   } else if (length == 4 && offset == 4) {
      SlotEject_Request(Word(src));
   }
   return length;
}

void
SlotEjectRemove(DeviceDesc *desc)
{
   SlotEjectDevice *dev = static_cast<SlotEjectDevice *>(desc->moduleData);
   PlatQueue_RemoveListener(dev->kind1);
   PlatQueue_RemoveListener(dev->kind2);
   PlatQueue_Destroy(dev->queue);
   PlatWin_RemoveRange(dev->range);
   Device_Cleanup(desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr && devices->slotEject == dev) {
      devices->slotEject = nullptr;
   }
   free(dev);
}

int
SlotEjectCheckpoint(CheckpointCtx *ctx, void *data)
{
   SlotEjectDevice *dev = static_cast<SlotEjectDevice *>(static_cast<DeviceDesc *>(data)->moduleData);
   Checkpoint_Item32(ctx, "slotRegister", -1, -1, &dev->slots);
   return PlatQueue_Checkpoint(ctx, dev->queue, 1) ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

void
ReservedRemove(DeviceDesc *desc)
{
   ReservedQueueDevice *dev = static_cast<ReservedQueueDevice *>(desc->moduleData);
   PlatQueue_Destroy(dev->queue);
   PlatWin_RemoveRange(dev->range);
   Device_Cleanup(desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr && devices->reservedQueue == dev) {
      devices->reservedQueue = nullptr;
   }
   free(dev);
}

int
ReservedCheckpoint(CheckpointCtx *ctx, void *data)
{
   ReservedQueueDevice *dev =
      static_cast<ReservedQueueDevice *>(static_cast<DeviceDesc *>(data)->moduleData);
   return PlatQueue_Checkpoint(ctx, dev->queue, 1) ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

}  // namespace

bool
SlotEject_Create(void)
{
   if (!PlatWin_IsAvailable()) {
      return true;
   }
   SlotEjectDevice *dev = static_cast<SlotEjectDevice *>(calloc(1, sizeof *dev));
   dev->slots = SLOTEJECT_INITIAL;
   dev->range = PlatWin_AddRange(SLOTEJECT_DEVICE_NAME, SLOTEJECT_WINDOW_START,
                                 SLOTEJECT_WINDOW_LENGTH, SlotRead, SlotWrite, dev);
   dev->queue = dev->range != nullptr
                   ? PlatQueue_Create("slotEjectQueue", SLOTEJECT_QUEUE_BIT, SLOTEJECT_QUEUE_START,
                                      SLOTEJECT_QUEUE_LENGTH)
                   : nullptr;
   if (dev->queue == nullptr) {
      PlatWin_RemoveRange(dev->range);
      free(dev);
      Log_Warning("Slot eject: the window range or queue 1 could not be made.\n");
      return false;
   }
   dev->kind1 = PlatQueue_AddListener(dev->queue, 1, nullptr, nullptr);
   dev->kind2 = PlatQueue_AddListener(dev->queue, 2, nullptr, nullptr);
   dev->desc.name = SLOTEJECT_DEVICE_NAME;
   dev->desc.lock = Main_GetPollLock();
   dev->desc.remove = SlotEjectRemove;
   dev->desc.checkpoint.checkpoint = SlotEjectCheckpoint;
   dev->desc.moduleData = dev;
   Device_Register(&dev->desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      devices->slotEject = dev;
   }
   return true;
}

SlotEjectDevice *
SlotEject_Get(void)
{
   VMDevices *devices = Main_GetVMDevices();
   return devices != nullptr ? static_cast<SlotEjectDevice *>(devices->slotEject) : nullptr;
}

void
SlotEject_WriteSlots(SlotEjectDevice *dev, uint32_t value)
{
   uint32_t changed = (dev->slots ^ value) & ~3u;
   /* A write that sets a presence bit is dropped whole, before anything is ejected. */
   for (uint32_t k = 0; k < 4; k++) {
      uint32_t b = 4u << k;
      if ((changed & b) != 0 && (value & b) != 0) {
         Log_Message("Slot eject: the guest cannot make device %u present.\n", 17 + k);
         return;
      }
   }
   uint32_t refused = 0;
   for (uint32_t k = 0; k < 4; k++) {
      uint32_t b = 4u << k;
      if ((changed & b) != 0 && !PciDev_Unplug(SLOTEJECT_FIRST_KEY + 8 * k)) {
         Log_Message("Slot eject: device %u cannot be unplugged.\n", 17 + k);
         refused |= b;
      }
   }
   dev->slots = value | refused;
}

void
SlotEject_Request(uint32_t value)
{
   PciBusNode *node = PciBus_BridgeBusBySlot(value >> 16);
   if (node == nullptr) {
      Log_Message("Slot eject: no hot-plug bridge for the eject request 0x%x.\n", value);
      return;
   }
   PciEject_Slot(node, value & 0xFFFF);
}

void
SlotEject_Notify(uint32_t a, uint32_t b, bool kindOne)
{
   SlotEjectDevice *dev = SlotEject_Get();
   if (dev == nullptr) {
      return;
   }
   uint32_t payload = a << 16 | (b & 0xFFFF);
   PlatQueue_Post(kindOne ? dev->kind1 : dev->kind2, 0, 0, &payload, sizeof payload);
}

bool
SlotEject_IsEnabled(bool query, uint32_t slot)
{
   SlotEjectDevice *dev = SlotEject_Get();
   if (dev == nullptr) {
      return true;
   }
   if (query) {
      return (dev->slots & 2) != 0;
   }
   uint32_t k = slot <= 3 ? slot : (slot - SLOTEJECT_FIRST_KEY) / 8;
   bool known = slot <= 3 || (slot >= SLOTEJECT_FIRST_KEY && slot <= SLOTEJECT_FIRST_KEY + 24 &&
                              (slot - SLOTEJECT_FIRST_KEY) % 8 == 0);
   return (dev->slots & 1) != 0 || (known && (dev->slots & (4u << k)) != 0);
}

bool
ReservedQueue_Create(void)
{
   if (!PlatWin_IsAvailable()) {
      return true;
   }
   ReservedQueueDevice *dev = static_cast<ReservedQueueDevice *>(calloc(1, sizeof *dev));
   dev->range = PlatWin_AddRange(RESERVED_DEVICE_NAME, RESERVED_WINDOW_START,
                                 RESERVED_WINDOW_LENGTH, PlatWin_ReadZero, PlatWin_IgnoreWrite,
                                 dev);
   dev->queue = dev->range != nullptr
                   ? PlatQueue_Create("reservedQueue", RESERVED_QUEUE_BIT, RESERVED_QUEUE_START,
                                      RESERVED_QUEUE_LENGTH)
                   : nullptr;
   if (dev->queue == nullptr) {
      PlatWin_RemoveRange(dev->range);
      free(dev);
      Log_Warning("Platform: the reserved block or queue 3 could not be made.\n");
      return false;
   }
   dev->desc.name = RESERVED_DEVICE_NAME;
   dev->desc.lock = Main_GetPollLock();
   dev->desc.remove = ReservedRemove;
   dev->desc.checkpoint.checkpoint = ReservedCheckpoint;
   dev->desc.moduleData = dev;
   Device_Register(&dev->desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      devices->reservedQueue = dev;
   }
   return true;
}

ReservedQueueDevice *
ReservedQueue_Get(void)
{
   VMDevices *devices = Main_GetVMDevices();
   return devices != nullptr ? static_cast<ReservedQueueDevice *>(devices->reservedQueue)
                             : nullptr;
}
