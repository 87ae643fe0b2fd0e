/*
 * pciBus.h --
 *
 *    The VM's PCI topology (buses, device slots, functions), the placement
 *    of devices in slots, the routing of the guest's configuration-space
 *    accesses to the function that owns them, interrupt routing, slot
 *    notifications and the eject of a device behind a hot-plug bridge.
 *
 *    Configuration accesses arrive in two steps: the configuration-address
 *    register (port 0xCF8) lives in a shared cell and is emulated here;
 *    the data ports 0xCFC-0xCFF are the monitor's, which completes the
 *    accesses to functions of its fast-path table itself and sends every
 *    other one to the bus as a 16-byte message on the bus's channel
 *    (code 0: address in 0xCF8 form; code 1: extended form).
 *
 *    Locks: the bus lock is the VM's poll lock (Main_GetPollLock). Changes
 *    of the bus table and of the fast-path table are made under it; a
 *    configuration message is served under the target function's lock
 *    (none for a function marked for the virtual-CPU layer); guest command
 *    28 drops the bus lock while the owner's query runs.
 *
 *    One bus per VM: PciBus_Create makes it, its descriptor's remove
 *    operation (PciBus_Destroy) frees every node, slot and function.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct UserRecMutex;
struct SharedCell;
struct PciBusNode;
struct PciSlot;
struct PciFunction;
struct CheckpointCtx;

enum {
   PCI_CONFIG_ADDRESS_PORT = 0xCF8,
   PCI_CONFIG_DATA_PORT = 0xCFC,
   PCI_MSG_SIZE = 16,
   PCI_FAST_MAX = 16,
   PCI_FAST_RECORD_SIZE = 148,
   PCI_GUEST_CMD_QUERY = 28,
   PCI_ANY_SLOT = 8192,
   PCI_NO_IRQ = 255,
   PCI_FLAG_WRITE = 1,
   PCI_FLAG_READ = 2,
   PCI_FLAG_ALL_BYTES = 0xF0,
};

#define PCIBUS_DEVICE_NAME "pciBus"
#define PCIBUS_CHANNEL_NAME "pciConfig"
#define PCIBUS_FAST_BLOCK "pciFastPath"
#define PCIBUS_DATA_HANDLER_BLOCK "pciConfigDataHandler"   // the monitor's 4-byte handler id
#define PCIBUS_HOT_REMOVE_SETTING "pciBridge.hotRemoveSetsAbsent"
#define PCIBUS_ITEM_ADDRESS "configAddress"

/*
 * A configuration handler: (register offset, dword-aligned 0-4095; flags:
 * bit 0 write, bit 1 read, bits 4-7 the dword's byte enables; the value;
 * data).
 */
typedef void (*PciConfigHandler)(uint32_t reg, uint32_t flags, uint32_t *value, void *data);
/* A function's guest query (command 28): (handler data) -> the guest's EAX. */
typedef uint32_t (*PciQueryFn)(void *data);
/* A bus node's slot callback: (data, device, present, notify) -> result. */
typedef bool (*PciSlotCallback)(void *data, uint32_t device, bool present, bool notify);
/* The bus's interrupt callback: (data, routing index, level). */
typedef void (*PciIrqCallback)(void *data, uint32_t index, uint32_t level);

struct PciFunction {
   PciConfigHandler handler;
   void *data;
   DeviceDesc *owner;
   UserRecMutex *lock;          // the owner's lock, or the VM's poll lock
   bool lockForVcpu;            // the lock is usable by the virtual-CPU layer (fast path)
   PciQueryFn query;
   PciSlot *slot;
   uint32_t function;
};

struct PciSlot {
   PciFunction *functions[8];
   PciBusNode *node;
   uint32_t device;
};

struct PciBusNode {
   PciSlot *slots[32];
   PciFunction *bridge;         // NULL for the root bus
   uint32_t number;
   uint32_t id;                 // slot numbers are id * 32 + device
   bool entered;                // registered in the bus table under number
   PciBusNode *next;
   uint32_t ordinaryMask;
   uint32_t hotPlugMask;
   PciSlotCallback slotCallback;
   void *slotData;
};

/* The shared fast-path record (offsets into the shared area). */
struct PciFastEntry {
   uint32_t key;
   uint32_t lockOffset;
};
struct PciFastRecord {
   uint32_t pollLockOffset;
   uint32_t configAddressOffset;
   uint16_t channel;
   uint16_t pad;
   uint32_t count;
   PciFastEntry entries[PCI_FAST_MAX];
   uint32_t attachWord;
};
static_assert(sizeof(PciFastRecord) == PCI_FAST_RECORD_SIZE, "the fast-path record's layout");

/* A configuration message's body. */
struct PciConfigMsg {
   uint32_t address;
   uint32_t size;
   uint32_t flags;
   uint32_t data;
};

struct PciBus {
   DeviceDesc desc;
   PciFunction absent;
   SharedCell *configAddress;
   PciBusNode *buses[256];
   PciFastRecord *fast;
   PciIrqCallback irqCallback;
   void *irqData;
   PciBusNode *nodes;           // all nodes in creation order
   uint16_t channel;
};

bool PciBus_Create(void);
void PciBus_Destroy(DeviceDesc *desc);
/* The VM's bus, NULL before PciBus_Create. */
PciBus *PciBus_Get(void);

PciBusNode *PciBus_AddBus(PciFunction *bridge, uint32_t busId);
void PciBus_SetSlotMasks(PciBusNode *node, uint32_t mask, int which);
void PciBus_SetBusNumber(PciBusNode *node, uint32_t number);
PciSlot *PciBus_AllocSlot(const char *deviceName, bool hotPluggable);
PciSlot *PciBus_CreateSlot(PciBusNode *node, uint32_t device);
PciFunction *PciBus_AddFunction(PciSlot *slot, uint32_t function, PciConfigHandler handler,
                                void *data, DeviceDesc *owner);
PciFunction *PciBus_AttachDevice(PciConfigHandler handler, void *data, DeviceDesc *owner,
                                 uint32_t *routing);
void PciBus_DetachDevice(DeviceDesc *owner);

uint32_t PciFunc_IrqRoute(PciFunction *function);
void PciBus_SetIrqCallback(PciIrqCallback callback, void *data);
void PciBus_SetIrqRoute(uint32_t index, uint32_t level);
void PciFunc_SetIrq(PciConfigHandler handler, void *data, uint32_t level);
/* The same for a known function (the interrupt outputs use it). */
void PciFunc_SetIrqLevel(PciFunction *function, uint32_t level);
void PciFunc_SetQuery(PciFunction *function, PciQueryFn query);

int32_t PciBus_FindByName(const char *deviceName);
/*
 * Tells the slot of owner's function of a plug (present) or an unplug
 * through its bus's hot-plug controller. A bus without one ejects the
 * slot at once on an unplug (PciEject_Slot) and refuses a plug. False
 * for an owner without a function, and while recording or replaying.
 */
bool PciBus_NotifySlot(bool present, DeviceDesc *owner);
void PciBusNode_SetSlotCallback(PciBusNode *node, PciSlotCallback callback, void *data);
int32_t PciBusNode_SlotNumber(const PciBusNode *node);
PciBusNode *PciBus_RootBus(void);
/* The function at a key (bus number << 8 | device << 3 | function), NULL when none. */
PciFunction *PciBus_FindFunction(uint32_t key);
uint32_t PciFunc_Key(const PciFunction *function);

uint32_t PciConfig_ByteMask(uint32_t flags);
/* Saves or restores the 64-byte header's fields; false for an invalid capabilities pointer. */
bool PciConfig_CheckpointHeader(CheckpointCtx *ctx, uint8_t *header);

/* The channel's handler (the monitor's configuration messages). */
uint32_t PciBus_ConfigMessage(void *context, uint16_t code, void *body);
/* The 0xCF8 port's handler. */
int PciBus_ConfigAddressAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                               uint32_t direction, void *value);
/* The bus's checkpoint: the configuration-address register. */
int PciBus_Checkpoint(CheckpointCtx *ctx, void *data);

/* Fast-path table entries (under the bus lock). */
void PciFast_Add(uint32_t key, UserRecMutex *lock);
void PciFast_Remove(uint32_t key);

/* The eject of the device in slot device of node (behind a hot-plug bridge). */
void PciEject_Slot(PciBusNode *node, uint32_t device);
void PciEject_Done(int status, void *data);

/* The bus node behind the bridge function that owner owns, NULL when none. */
PciBusNode *PciBridge_SecondaryBus(const DeviceDesc *owner);
/*
 * The bus behind a hot-plug bridge named by target: 0-14 the bridge at
 * device 17 + target of the root bus, 16-255 a key on bus 0 (device
 * target >> 3, function target & 7); NULL for other values or no bridge.
 */
PciBusNode *PciBus_BridgeBusBySlot(uint32_t target);
/*
 * Unplugs the device at key (bus 0 only) through the slot eject; false
 * when no device is there or the eject cannot run (record, replay).
 */
bool PciDev_Unplug(uint32_t key);
