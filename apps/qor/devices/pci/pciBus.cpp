/*
 * pciBus.cpp --
 *
 *    The PCI bus (contract in pciBus.h): topology, slot placement,
 *    configuration messages and port 0xCF8, interrupt routing, guest
 *    command 28, the fast-path table, the bus checkpoint and the slot
 *    eject.
 */
#include "qor/devices/pci/pciBus.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "qor/checkpointItems.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/irq.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestCmds.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"
#include "qor/state/deviceUnplug.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"

namespace {

PciBus *pciBus = nullptr;

void
AbsentHandler(uint32_t, uint32_t flags, uint32_t *value, void *)
{
   if ((flags & PCI_FLAG_READ) != 0) {
      *value = 0xFFFFFFFF;
   }
}

uint32_t
DefaultQuery(void *)
{
   return 0;
}

uint32_t
KeyOf(uint32_t bus, uint32_t device, uint32_t function)
{
   return bus << 8 | device << 3 | function;
}

/* Calls a function's handler under its lock (none for the virtual-CPU layer's locks). */
void
CallHandler(PciFunction *f, uint32_t reg, uint32_t flags, uint32_t *value)
{
   bool lock = f->lock != nullptr && !f->lockForVcpu;
   if (lock) {
      UserRecMutex_Lock(f->lock);
   }
   f->handler(reg, flags, value, f->data);
   if (lock) {
      UserRecMutex_Unlock(f->lock);
   }
}

void
BusLock(bool take)
{
   UserRecMutex *lock = Main_GetPollLock();
   if (take) {
      UserRecMutex_Lock(lock);
   } else {
      UserRecMutex_Unlock(lock);
   }
}

/* Under the bus lock: every fast-path entry of one bus number goes, the rest keep their order. */
void
FastRemoveBus(uint32_t number)
{
   PciFastRecord *fast = pciBus->fast;
   uint32_t kept = 0;
   for (uint32_t i = 0; i < fast->count; i++) {
      if ((fast->entries[i].key >> 8) != number) {
         fast->entries[kept++] = fast->entries[i];
      }
   }
   for (uint32_t i = kept; i < fast->count; i++) {
      fast->entries[i] = PciFastEntry{};
   }
   fast->count = kept;
}

template <typename Fn>
void
ForEachFunction(Fn fn)
{
   for (PciBusNode *n = pciBus != nullptr ? pciBus->nodes : nullptr; n != nullptr; n = n->next) {
      for (PciSlot *s : n->slots) {
         if (s == nullptr) {
            continue;
         }
         for (PciFunction *f : s->functions) {
            if (f != nullptr && fn(f)) {
               return;
            }
         }
      }
   }
}

PciFunction *
FunctionOfOwner(DeviceDesc *owner)
{
   PciFunction *found = nullptr;
   ForEachFunction([&](PciFunction *f) {
      if (f->owner == owner) {
         found = f;
         return true;
      }
      return false;
   });
   return found;
}

uint32_t
PciBus_GuestQuery(void *context)
{
   PciBus *bus = static_cast<PciBus *>(context);
   if (!GuestChan_CheckCaller()) {
      return GUESTCHAN_NO_ANSWER;
   }
   uint32_t key = GuestReg_Get(GUESTREG_EBX) & 0xFFFF;
   PciFunction *f = PciBus_FindFunction(key);
   if (f == nullptr) {
      f = &bus->absent;
   }
   /* The owner's query runs under the owner's lock, not the bus lock. */
   UserRecMutex *busLock = Main_GetPollLock();
   bool heldBus = UserRecMutex_IsLockedByCaller(busLock);
   if (heldBus) {
      UserRecMutex_Unlock(busLock);
   }
   if (f->owner != nullptr) {
      Device_Lock(f->owner);
   }
   uint32_t result = f->query(f->data);
   if (f->owner != nullptr) {
      Device_Unlock(f->owner);
   }
   if (heldBus) {
      UserRecMutex_Lock(busLock);
   }
   return result;
}

void
FreeSlot(PciSlot *slot)
{
   for (PciFunction *&f : slot->functions) {
      delete f;
      f = nullptr;
   }
   delete slot;
}

void
UndoCreate(PciBus *bus, bool portsRegistered)
{
   if (portsRegistered) {
      IOPort_UnregisterShared(PCI_CONFIG_ADDRESS_PORT, bus->configAddress);
      IOPort_Unregister(PCI_CONFIG_DATA_PORT, 4);
      GuestChan_UnregisterCmd(PCI_GUEST_CMD_QUERY);
   }
   if (bus->channel != MONCHANNEL_NONE) {
      MonChannel_Close(bus->channel);
   }
   SharedArea_FreeCell(bus->configAddress);
   delete bus;
}

/* What an eject took down, for its completion. */
struct EjectRecord {
   std::vector<std::string> owners;
   uint32_t key;
};

void
SaveAndPublish(void)
{
   if (!Config_Save()) {
      Log_Message("PCI: the configuration could not be saved after a slot eject.\n");
   }
   VmVmdb_PublishConfig();
}

}  // namespace

PciBus *
PciBus_Get(void)
{
   return pciBus;
}

bool
PciBus_Create(void)
{
   /* The firmware's boot lists name devices by their bus addresses. */
   GuestCmds_SetDeviceAddressLookup(PciBus_FindByName);
   if (pciBus != nullptr) {
      Log_Warning("PCI: the bus exists already.\n");
      return false;
   }
   PciBus *bus = new PciBus{};
   bus->channel = MONCHANNEL_NONE;
   bus->configAddress = SharedArea_Alloc(PCI_CONFIG_ADDRESS_PORT, 0xFFFFFFFF, 0);
   bus->fast = static_cast<PciFastRecord *>(
      SharedArea_AllocNamed(PCIBUS_FAST_BLOCK, sizeof(PciFastRecord)));
   uint32_t *dataHandler =
      static_cast<uint32_t *>(SharedArea_AllocNamed(PCIBUS_DATA_HANDLER_BLOCK, 4));
   if (bus->configAddress == nullptr || bus->fast == nullptr || dataHandler == nullptr) {
      Log_Warning("PCI: no shared memory for the bus.\n");
      UndoCreate(bus, false);
      return false;
   }
   UserRecMutex *pollLock = Main_GetPollLock();
   bus->fast->pollLockOffset = SharedArea_Offset(pollLock);
   bus->fast->configAddressOffset = SharedArea_Offset(bus->configAddress);
   bus->channel = MonChannel_Open(PCIBUS_CHANNEL_NAME, PCI_MSG_SIZE);
   if (bus->channel == MONCHANNEL_NONE) {
      Log_Message("PCI: the configuration channel cannot be opened.\n");
      UndoCreate(bus, false);
      return false;
   }
   bus->fast->channel = bus->channel;
   MonChannel_SetHandler(bus->channel, PciBus_ConfigMessage, bus, nullptr);

   IOPort_RegisterShared(bus->configAddress, PCI_CONFIG_ADDRESS_PORT, PciBus_ConfigAddressAccess,
                         bus, PCIBUS_DEVICE_NAME, 0, pollLock);
   for (uint16_t port = PCI_CONFIG_DATA_PORT; port < PCI_CONFIG_DATA_PORT + 4; port++) {
      IOPort_RegisterMonitor(port, *dataHandler, bus->fast, PCIBUS_DEVICE_NAME, 0, nullptr,
                             pollLock);
   }
   bus->absent = PciFunction{AbsentHandler, nullptr, nullptr, pollLock, false, DefaultQuery,
                             nullptr, 0};
   GuestChan_RegisterCmd(PCI_GUEST_CMD_QUERY, nullptr, PciBus_GuestQuery, bus, pollLock, 1);

   if (!PciFast_Attach(bus->fast->attachWord)) {
      Log_Message("PCI: the virtual-CPU layer refused the fast path.\n");
      UndoCreate(bus, true);
      return false;
   }
   bus->desc.name = PCIBUS_DEVICE_NAME;
   bus->desc.remove = PciBus_Destroy;
   bus->desc.checkpoint.checkpoint = PciBus_Checkpoint;
   bus->desc.moduleData = bus;
   pciBus = bus;
   /* The interrupt outputs of the bus's functions arrive here. */
   Irq_SetPciLevelHandler(PciFunc_SetIrqLevel);
   Device_Register(&bus->desc);
   return true;
}

void
PciBus_Destroy(DeviceDesc *desc)
{
   PciBus *bus = static_cast<PciBus *>(desc->moduleData);
   if (bus == nullptr) {
      return;
   }
   PciBusNode *n = bus->nodes;
   while (n != nullptr) {
      PciBusNode *next = n->next;
      for (PciSlot *s : n->slots) {
         if (s != nullptr) {
            FreeSlot(s);
         }
      }
      delete n;
      n = next;
   }
   bus->nodes = nullptr;
   Device_Cleanup(desc);
   PciFast_Detach();
   if (pciBus == bus) {
      pciBus = nullptr;
   }
   UndoCreate(bus, true);
}

PciBusNode *
PciBus_AddBus(PciFunction *bridge, uint32_t busId)
{
   PciBusNode *node = new PciBusNode{};
   node->bridge = bridge;
   node->id = busId;
   PciBusNode **at = &pciBus->nodes;
   while (*at != nullptr) {
      at = &(*at)->next;
   }
   *at = node;
   return node;
}

void
PciBus_SetSlotMasks(PciBusNode *node, uint32_t mask, int which)
{
   (which == 0 ? node->ordinaryMask : node->hotPlugMask) = mask;
}

void
PciBus_SetBusNumber(PciBusNode *node, uint32_t number)
{
   BusLock(true);
   if (node->entered) {
      pciBus->buses[node->number & 0xFF] = nullptr;
      FastRemoveBus(node->number);
      node->entered = false;
   }
   node->number = number & 0xFF;
   if (pciBus->buses[node->number] == nullptr) {
      pciBus->buses[node->number] = node;
      node->entered = true;
      for (PciSlot *s : node->slots) {
         for (uint32_t i = 0; s != nullptr && i < 8; i++) {
            PciFunction *f = s->functions[i];
            if (f != nullptr && f->lockForVcpu) {
               PciFast_Add(PciFunc_Key(f), f->lock);
            }
         }
      }
   }
   BusLock(false);
}

PciSlot *
PciBus_AllocSlot(const char *deviceName, bool hotPluggable)
{
   int32_t setting = Config_GetLong(-1, DEVSLOT_SETTING_FMT, deviceName);
   uint32_t wanted = setting < 0 ? (uint32_t)PCI_ANY_SLOT : (uint32_t)setting;
   if (pciBus == nullptr) {
      /* A device created before the bus (or after it failed) has nowhere to go. */
      Log_Message("PCI: no bus for %s.\n", deviceName);
      return nullptr;
   }
   for (PciBusNode *n = pciBus->nodes; n != nullptr; n = n->next) {
      uint32_t mask = hotPluggable ? n->hotPlugMask : n->ordinaryMask;
      uint32_t first = 0;
      uint32_t last = 31;
      if (wanted < PCI_ANY_SLOT) {
         if (n->id != wanted / 32) {
            continue;
         }
         first = last = wanted % 32;
      }
      for (uint32_t d = first; d <= last; d++) {
         if ((mask & (1u << d)) != 0 && n->slots[d] == nullptr) {
            return PciBus_CreateSlot(n, d);
         }
      }
   }
   Log_Message("PCI: no slot for %s (slot setting %d).\n", deviceName, setting);
   return nullptr;
}

PciSlot *
PciBus_CreateSlot(PciBusNode *node, uint32_t device)
{
   if (device >= 32 || node->slots[device] != nullptr) {
      return nullptr;
   }
   PciSlot *slot = new PciSlot{};
   slot->node = node;
   slot->device = device;
   node->slots[device] = slot;
   if (node->slotCallback != nullptr) {
      node->slotCallback(node->slotData, device, true, false);
   }
   return slot;
}

PciFunction *
PciBus_AddFunction(PciSlot *slot, uint32_t function, PciConfigHandler handler, void *data,
                   DeviceDesc *owner)
{
   if (function >= 8 || slot->functions[function] != nullptr) {
      Log_Warning("PCI: function %u of slot %u is taken.\n", function, slot->device);
      return nullptr;
   }
   PciFunction *f = new PciFunction{};
   f->handler = handler;
   f->data = data;
   f->owner = owner;
   f->lock = owner != nullptr && owner->lock != nullptr ? owner->lock : Main_GetPollLock();
   /* A lock in the shared area is one the virtual-CPU layer can take. */
   f->lockForVcpu = SharedArea_Offset(f->lock) != 0;
   f->query = DefaultQuery;
   f->slot = slot;
   f->function = function;
   slot->functions[function] = f;
   if (f->lockForVcpu && slot->node->entered) {
      BusLock(true);
      PciFast_Add(PciFunc_Key(f), f->lock);
      BusLock(false);
   }
   return f;
}

PciFunction *
PciBus_AttachDevice(PciConfigHandler handler, void *data, DeviceDesc *owner, uint32_t *routing)
{
   PciSlot *slot = PciBus_AllocSlot(owner->name, false);
   if (slot == nullptr) {
      return nullptr;
   }
   PciFunction *f = PciBus_AddFunction(slot, 0, handler, data, owner);
   if (f != nullptr && routing != nullptr) {
      *routing = PciFunc_IrqRoute(f);
   }
   return f;
}

void
PciBus_DetachDevice(DeviceDesc *owner)
{
   PciFunction *f = FunctionOfOwner(owner);
   if (f == nullptr) {
      return;
   }
   PciSlot *slot = f->slot;
   PciBusNode *node = slot->node;
   if (f->lockForVcpu && node->entered) {
      BusLock(true);
      PciFast_Remove(PciFunc_Key(f));
      BusLock(false);
   }
   slot->functions[f->function] = nullptr;
   delete f;
   node->slots[slot->device] = nullptr;
   if (node->slotCallback != nullptr) {
      node->slotCallback(node->slotData, slot->device, false, false);
   }
   FreeSlot(slot);
}

uint32_t
PciFunc_IrqRoute(PciFunction *function)
{
   uint32_t reg = 0;
   CallHandler(function, 0x3C, PCI_FLAG_READ | PCI_FLAG_ALL_BYTES, &reg);
   uint32_t pin = (reg >> 8) & 0xFF;
   if (pin == 0) {
      return PCI_NO_IRQ;
   }
   uint32_t p = pin - 1;
   PciSlot *slot = function->slot;
   while (slot->node->bridge != nullptr) {
      p = (p + slot->device) % 4;
      slot = slot->node->bridge->slot;
   }
   return 0x10 + (p + slot->device + 1) % 4;
}

void
PciBus_SetIrqCallback(PciIrqCallback callback, void *data)
{
   pciBus->irqCallback = callback;
   pciBus->irqData = data;
}

void
PciBus_SetIrqRoute(uint32_t index, uint32_t level)
{
   if (pciBus != nullptr && pciBus->irqCallback != nullptr) {
      pciBus->irqCallback(pciBus->irqData, index, level);
   }
}

void
PciFunc_SetIrqLevel(PciFunction *function, uint32_t level)
{
   if (pciBus == nullptr || pciBus->irqCallback == nullptr) {
      return;
   }
   uint32_t index = PciFunc_IrqRoute(function);
   if (index != PCI_NO_IRQ) {
      pciBus->irqCallback(pciBus->irqData, index, level);
   }
}

void
PciFunc_SetIrq(PciConfigHandler handler, void *data, uint32_t level)
{
   PciFunction *found = nullptr;
   ForEachFunction([&](PciFunction *f) {
      if (f->handler == handler && f->data == data) {
         found = f;
         return true;
      }
      return false;
   });
   if (found == nullptr) {
      Panic("PCI: an interrupt of a function the bus does not know.\n");
   }
   PciFunc_SetIrqLevel(found, level);
}

void
PciFunc_SetQuery(PciFunction *function, PciQueryFn query)
{
   function->query = query != nullptr ? query : DefaultQuery;
}

int32_t
PciBus_FindByName(const char *deviceName)
{
   int32_t key = -1;
   ForEachFunction([&](PciFunction *f) {
      if (f->owner != nullptr && f->owner->name != nullptr &&
          strcasecmp(f->owner->name, deviceName) == 0) {
         key = (int32_t)PciFunc_Key(f);
         return true;
      }
      return false;
   });
   return key;
}

bool
PciBus_NotifySlot(bool present, DeviceDesc *owner)
{
   PciFunction *f = FunctionOfOwner(owner);
   if (f == nullptr) {
      return false;
   }
   PciBusNode *node = f->slot->node;
   if (node->slotCallback == nullptr) {
      /* A slot without a hot-plug controller: an unplug ejects it at once, a plug has no one to tell. */
      if (present || Monitor_IsRecording() || Monitor_IsReplaying()) {
         return false;
      }
      PciEject_Slot(node, f->slot->device);
      return true;
   }
   return node->slotCallback(node->slotData, f->slot->device, present, true);
}

void
PciBusNode_SetSlotCallback(PciBusNode *node, PciSlotCallback callback, void *data)
{
   node->slotCallback = callback;
   node->slotData = data;
}

int32_t
PciBusNode_SlotNumber(const PciBusNode *node)
{
   if (node->bridge == nullptr) {
      return -1;
   }
   const PciFunction *bridge = node->bridge;
   const PciSlot *slot = bridge->slot;
   if (slot->node->id == 0 && slot->device > 16 && bridge->function == 0) {
      return (int32_t)slot->device - 17;
   }
   return (int32_t)(slot->node->id << 8 | slot->device << 3 | bridge->function);
}

PciBusNode *
PciBus_RootBus(void)
{
   for (PciBusNode *n = pciBus != nullptr ? pciBus->nodes : nullptr; n != nullptr; n = n->next) {
      if (n->bridge == nullptr) {
         return n;
      }
   }
   return nullptr;
}

PciFunction *
PciBus_FindFunction(uint32_t key)
{
   if (pciBus == nullptr) {
      return nullptr;
   }
   PciBusNode *node = pciBus->buses[(key >> 8) & 0xFF];
   PciSlot *slot = node != nullptr ? node->slots[(key >> 3) & 31] : nullptr;
   return slot != nullptr ? slot->functions[key & 7] : nullptr;
}

uint32_t
PciFunc_Key(const PciFunction *function)
{
   return KeyOf(function->slot->node->number, function->slot->device, function->function);
}

uint32_t
PciConfig_ByteMask(uint32_t flags)
{
   uint32_t mask = 0;
   for (int b = 0; b < 4; b++) {
      if ((flags & (0x10u << b)) != 0) {
         mask |= 0xFFu << (8 * b);
      }
   }
   return mask;
}

uint32_t
PciBus_ConfigMessage(void *context, uint16_t code, void *body)
{
   PciBus *bus = static_cast<PciBus *>(context);
   PciConfigMsg *msg = static_cast<PciConfigMsg *>(body);
   uint32_t address;
   if (code == 0) {
      address = ((msg->address & 0xFFFFFF00u) << 4) | (msg->address & 0xFF);
   } else if (code == 1) {
      address = msg->address;
   } else {
      Panic("PCI: configuration message of code %u.\n", code);
   }
   PciFunction *f = &bus->absent;
   if (address < 0x10000000) {
      PciBusNode *node = bus->buses[address >> 20];
      PciSlot *slot = node != nullptr ? node->slots[(address >> 15) & 31] : nullptr;
      if (slot != nullptr && slot->functions[(address >> 12) & 7] != nullptr) {
         f = slot->functions[(address >> 12) & 7];
      }
   }
   uint32_t reg = address & 0xFFF;
   uint32_t size = msg->size;
   uint32_t flags = msg->flags & (PCI_FLAG_READ | PCI_FLAG_WRITE);
   if (size == 4 && (reg & 3) == 0) {
      CallHandler(f, reg, flags | PCI_FLAG_ALL_BYTES, &msg->data);
      return PCI_MSG_SIZE;
   }
   /* PciBus_PartialAccess: the bytes of the access within their dword. */
   uint32_t lane = reg & 3;
   uint32_t shift = lane * 8;
   uint64_t sizeMask = size >= 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
   uint32_t mask = (uint32_t)(sizeMask << shift);
   uint32_t enables = (uint32_t)((((1u << size) - 1) << lane) << 4) & PCI_FLAG_ALL_BYTES;
   uint32_t dwordReg = reg & ~3u;
   if ((flags & PCI_FLAG_WRITE) != 0) {
      uint32_t old = 0;
      CallHandler(f, dwordReg, PCI_FLAG_READ | PCI_FLAG_ALL_BYTES, &old);
      uint32_t merged = (old & ~mask) | ((uint32_t)((uint64_t)msg->data << shift) & mask);
      CallHandler(f, dwordReg, flags | enables, &merged);
   } else {
      uint32_t value = 0;
      CallHandler(f, dwordReg, flags | enables, &value);
      msg->data = (uint32_t)((value & mask) >> shift);
   }
   return PCI_MSG_SIZE;
}

int
PciBus_ConfigAddressAccess(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                           void *value)
{
   PciBus *bus = static_cast<PciBus *>(context);
   uint32_t *word = static_cast<uint32_t *>(value);
   if (size != 4) {
      if ((direction & IOPORT_DIR_READ) != 0) {
         *word = IOPort_AllOnes(size);
      }
      return 1;
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      *word = bus->configAddress->value;
      return 1;
   }
   if ((*word & 0x80000000u) == 0) {
      /* The virtual-CPU state (code segment, instruction pointer) is not known here. */
      Log_Warning("PCI: configuration address 0x%08x written with the enable bit clear.\n",
                  *word);
   }
   bus->configAddress->value = *word;
   return 1;
}

int
PciBus_Checkpoint(CheckpointCtx *ctx, void *data)
{
   PciBus *bus = static_cast<PciBus *>(static_cast<DeviceDesc *>(data)->moduleData);
   bool ok = Checkpoint_Item32(ctx, PCIBUS_ITEM_ADDRESS, -1, -1, &bus->configAddress->value);
   return ok || !Checkpoint_IsSaving(ctx) ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

bool
PciConfig_CheckpointHeader(CheckpointCtx *ctx, uint8_t *header)
{
   struct Field {
      const char *name;
      uint32_t offset;
      uint32_t size;
      int32_t index;
   };
   static const Field fields[] = {
      {"pciCommand", 0x04, 2, -1},   {"pciStatus", 0x06, 2, -1},    {"pciCacheLine", 0x0C, 1, -1},
      {"pciLatency", 0x0D, 1, -1},   {"pciBist", 0x0F, 1, -1},      {"pciBar", 0x10, 4, 0},
      {"pciBar", 0x14, 4, 1},        {"pciBar", 0x18, 4, 2},        {"pciBar", 0x1C, 4, 3},
      {"pciBar", 0x20, 4, 4},        {"pciBar", 0x24, 4, 5},        {"pciSubVendor", 0x2C, 2, -1},
      {"pciSubId", 0x2E, 2, -1},     {"pciCapPtr", 0x34, 1, -1},    {"pciIntLine", 0x3C, 1, -1},
      {"pciIntPin", 0x3D, 1, -1},
   };
   for (const Field &f : fields) {
      uint8_t *at = header + f.offset;
      if (f.size == 1) {
         Checkpoint_Item8(ctx, f.name, f.index, -1, at);
      } else if (f.size == 2) {
         uint16_t v;
         memcpy(&v, at, 2);
         Checkpoint_Item16(ctx, f.name, f.index, -1, &v);
         memcpy(at, &v, 2);
      } else {
         uint32_t v;
         memcpy(&v, at, 4);
         Checkpoint_Item32(ctx, f.name, f.index, -1, &v);
         memcpy(at, &v, 4);
      }
   }
   uint8_t cap = header[0x34];
   bool capList = (header[0x06] & 0x10) != 0;
   return !(cap != 0 && !capList) && !(capList && cap < 0x40);
}

void
PciFast_Add(uint32_t key, UserRecMutex *lock)
{
   PciFastRecord *fast = pciBus->fast;
   if (fast->count >= PCI_FAST_MAX) {
      Panic("PCI: the fast-path table is full (key 0x%x).\n", key);
   }
   fast->entries[fast->count++] = {key, SharedArea_Offset(lock)};
}

void
PciFast_Remove(uint32_t key)
{
   PciFastRecord *fast = pciBus->fast;
   for (uint32_t i = 0; i < fast->count; i++) {
      if (fast->entries[i].key == key) {
         fast->entries[i] = fast->entries[fast->count - 1];
         fast->entries[--fast->count] = PciFastEntry{};
         return;
      }
   }
   Panic("PCI: fast-path key 0x%x is not in the table.\n", key);
}

void
PciEject_Slot(PciBusNode *node, uint32_t device)
{
   if (Monitor_IsRecording() || Monitor_IsReplaying()) {
      Log_Message("PCI: slot eject ignored while recording or replaying.\n");
      return;
   }
   PciSlot *slot = device < 32 ? node->slots[device] : nullptr;
   if (slot == nullptr) {
      return;
   }
   uint32_t key = node->id << 5 | device;
   bool hotRemove = Config_GetBool(false, "%s", PCIBUS_HOT_REMOVE_SETTING);
   EjectRecord *record = new EjectRecord{{}, key};
   for (PciFunction *f : slot->functions) {
      if (f == nullptr || f->owner == nullptr) {
         continue;
      }
      DeviceDesc *owner = f->owner;
      DevSlot_Release(owner->name, key);
      if (hotRemove) {
         Config_SetBool(false, DEVICE_PRESENT_FMT, owner->name);
         record->owners.push_back(owner->name);
      } else {
         Device_BeginUnplug(owner);
      }
   }
   if (!hotRemove || record->owners.empty()) {
      delete record;
      return;
   }
   SaveAndPublish();
   /* A refused request has been answered through PciEject_Done already. */
   (void)HotPlug_QueueRequest(record->owners[0].c_str(), false, PciEject_Done, record);
}

void
PciEject_Done(int status, void *data)
{
   EjectRecord *record = static_cast<EjectRecord *>(data);
   if (status < 0) {
      for (const std::string &name : record->owners) {
         Config_SetBool(true, DEVICE_PRESENT_FMT, name.c_str());
         DevSlot_Take(name.c_str(), record->key);
         Log_Message("PCI: the eject of %s failed (%d); the device stays.\n", name.c_str(),
                     status);
      }
   }
   SaveAndPublish();
   delete record;
}

PciBusNode *
PciBridge_SecondaryBus(const DeviceDesc *owner)
{
   if (pciBus == nullptr || owner == nullptr) {
      return nullptr;
   }
   for (PciBusNode *n = pciBus->nodes; n != nullptr; n = n->next) {
      if (n->bridge != nullptr && n->bridge->owner == owner) {
         return n;
      }
   }
   return nullptr;
}

PciBusNode *
PciBus_BridgeBusBySlot(uint32_t target)
{
   uint32_t key;
   if (target <= 14) {
      key = (17 + target) << 3;
   } else if (target >= 16 && target <= 255) {
      key = target;
   } else {
      return nullptr;
   }
   PciFunction *f = PciBus_FindFunction(key);
   return f != nullptr ? PciBridge_SecondaryBus(f->owner) : nullptr;
}

bool
PciDev_Unplug(uint32_t key)
{
   PciBusNode *root = PciBus_RootBus();
   uint32_t device = (key >> 3) & 31;
   if (root == nullptr || (key >> 8) != 0 || root->slots[device] == nullptr ||
       Monitor_IsRecording() || Monitor_IsReplaying()) {
      return false;
   }
   PciEject_Slot(root, device);
   return true;
}
