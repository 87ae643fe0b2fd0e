/*
 * paraNetPci.cpp --
 *
 *    The paravirtual network adapter's PCI function: its configuration
 *    header (identity, three memory BARs of 4, 4 and 8 KB, one I/O BAR of
 *    two 4-port ranges), the core told where the guest placed them, and
 *    the front's region operations: the memory regions are served by the
 *    adapter's register handler (the first window, the second window's
 *    registers, and an interrupt-table page that reads as zeros), the
 *    port ranges read all ones and ignore writes.
 *
 *    Everything runs under the instance's lock: the bus and the memory
 *    and port dispatch take it before calling in.
 */
#include "qor/devices/network/paraNet.h"

#include <cstring>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/state/checkpoint.h"

namespace {

enum {
   kCmdIo = 0x1,
   kCmdMemory = 0x2,
   kCommandMask = 0x0507,   // I/O, memory, bus master, SERR, interrupt disable
   kBar0 = 0x10,
   kIoBar = 0x10 + 4 * PARANET_MEM_REGIONS,
   kSecondWindow = 0x1000,  // the second window's register offsets start here
};

uint32_t
Word(const ParaNetAdapter *a, uint32_t reg)
{
   return ByteOrder_GetLE32(a->pciConfig + reg);
}

uint32_t
WritableMask(uint32_t reg)
{
   if (reg == 0x04) {
      return kCommandMask;
   }
   if (reg == 0x0C) {
      return 0x0000FFFF;
   }
   if (reg >= kBar0 && reg < kIoBar) {
      return ~(PARANET_MEM_SIZES[(reg - kBar0) / 4] - 1) & ~0xFu;
   }
   if (reg == kIoBar) {
      return ~(uint32_t)(PARANET_IO_BAR_SIZE - 1) & ~3u;
   }
   if (reg == 0x3C) {
      return 0x000000FF;
   }
   return 0;
}

/* Tells the core where the BARs now decode (0 where decoding is off). */
void
Placed(ParaNetAdapter *a)
{
   uint32_t command = Word(a, 0x04);
   uint64_t bases[PARANET_MEM_REGIONS];
   for (uint32_t i = 0; i < PARANET_MEM_REGIONS; i++) {
      bases[i] = (command & kCmdMemory) != 0 ? Word(a, kBar0 + 4 * i) & ~0xFu : 0;
   }
   ParaNet_MemoryBarsPlaced(a, bases);
   ParaNet_IoBarAssigned(a, (command & kCmdIo) != 0 ? Word(a, kIoBar) & ~3u : 0);
}

void
ConfigAccess(uint32_t reg, uint32_t flags, uint32_t *value, void *data)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(data);
   if (reg + 4 > PARANET_PCI_CONFIG_SIZE) {
      if ((flags & PCI_FLAG_WRITE) == 0) {
         *value = 0;
      }
      return;
   }
   if ((flags & PCI_FLAG_WRITE) == 0) {
      *value = Word(a, reg);
      return;
   }
   uint32_t mask = PciConfig_ByteMask(flags) & WritableMask(reg);
   ByteOrder_PutLE32(a->pciConfig + reg, (Word(a, reg) & ~mask) | (*value & mask));
   if (reg == 0x04 || (reg >= kBar0 && reg <= kIoBar)) {
      Placed(a);
   }
}

void
FillIdentity(ParaNetAdapter *a)
{
   uint8_t *c = a->pciConfig;
   memset(c, 0, PARANET_PCI_CONFIG_SIZE);
   uint32_t device = a->extRegs ? PARANET_DEVICE_ID_EXT : PARANET_DEVICE_ID;
   ByteOrder_PutLE32(c + 0x00, (uint32_t)PARANET_PCI_VENDOR | device << 16);
   ByteOrder_PutLE32(c + 0x08, (uint32_t)PARANET_PCI_CLASS << 8 | 1);   // revision 1
   ByteOrder_PutLE32(c + kIoBar, 1);                                  // an I/O BAR
   ByteOrder_PutLE32(c + 0x2C, (uint32_t)PARANET_PCI_VENDOR | device << 16);
   c[0x3D] = 1;   // interrupt pin A
}

/* The memory regions: which one holds address, and the offset in it; false for none. */
bool
FindRegion(const ParaNetAdapter *a, uint64_t address, uint32_t *index, uint32_t *offset)
{
   for (uint32_t i = 0; i < PARANET_MEM_REGIONS; i++) {
      if (a->memBase[i] != 0 && address >= a->memBase[i] &&
          address - a->memBase[i] < PARANET_MEM_SIZES[i]) {
         *index = i;
         *offset = (uint32_t)(address - a->memBase[i]);
         return true;
      }
   }
   return false;
}

int
MemAccess(void *context, uint64_t address, uint32_t size, uint32_t direction, void *value)
{
   ParaNetAdapter *a = static_cast<ParaNetAdapter *>(context);
   bool read = (direction & IOPORT_DIR_READ) != 0;
   uint32_t index = 0, offset = 0, word = 0;
   if (!read) {
      memcpy(&word, value, size < 4 ? size : 4);
   }
   if (!FindRegion(a, address, &index, &offset) || size > 4) {
      if (read) {
         memset(value, 0xFF, size);
      }
      return 1;
   }
   uint32_t flags = read ? 1u : 0u;   // the register handlers' direction: bit 0 read
   if (index == 0) {
      ParaNet_FirstWindowAccess(a, offset, flags, size, &word);
   } else if (index == 1) {
      ParaNet_RegisterAccess(flags, kSecondWindow + offset, a, size, &word);
   } else if (read) {
      word = 0;   // the interrupt table: no vector is masked here
   }
   if (read) {
      memcpy(value, &word, size);
   }
   return 1;
}

int
AllOnesPort(void *, uint16_t, uint32_t count, uint32_t size, uint32_t direction, void *value)
{
   if ((direction & IOPORT_DIR_READ) != 0) {
      memset(value, 0xFF, (size_t)size * (count > 0 ? count : 1));
   }
   return 1;
}

}  // namespace

bool
ParaNet_AttachPci(ParaNetAdapter *a)
{
   a->pci = nullptr;
   a->pciHandle = MMIO_MAX_HANDLES;
   for (uint32_t &m : a->memMapping) {
      m = MMIO_NO_MAPPING;
   }
   if (PciBus_Get() == nullptr) {
      return true;   // no bus: the monitor's windows only
   }
   a->pciHandle = PciDev_Register(4, 0, a->name, MemAccess, &a->blockB->lock, a);
   if (a->pciHandle >= MMIO_MAX_HANDLES) {
      Log_Warning("%s: no memory-access handle is left for the PCI function.\n", a->name);
      return false;
   }
   FillIdentity(a);
   PciSlot *slot = PciBus_AllocSlot(a->name, false);
   a->pci = slot != nullptr ? PciBus_AddFunction(slot, 0, ConfigAccess, a, &a->desc) : nullptr;
   if (a->pci == nullptr) {
      Log_Warning("%s: the PCI bus does not take the adapter.\n", a->name);
      PciDev_Unregister(a->pciHandle);
      a->pciHandle = MMIO_MAX_HANDLES;
      return false;
   }
   a->irq.function = a->pci;
   return true;
}

void
ParaNet_DetachPci(ParaNetAdapter *a)
{
   if (a->pci != nullptr) {
      PciBus_DetachDevice(&a->desc);
      a->pci = nullptr;
      a->irq.function = nullptr;
   }
   if (a->pciHandle < MMIO_MAX_HANDLES) {
      PciDev_Unregister(a->pciHandle);
      a->pciHandle = MMIO_MAX_HANDLES;
   }
}

bool
ParaNet_CheckpointPci(CheckpointCtx *ctx, ParaNetAdapter *a)
{
   bool ok = PciConfig_CheckpointHeader(ctx, a->pciConfig);
   if (!Checkpoint_IsSaving(ctx)) {
      Placed(a);
   }
   return ok;
}

/* ---- the front's region operations ---- */

void
ParaNet_FrontPlaceMemory(ParaNetAdapter *a, uint32_t index, uint64_t base, uint32_t size)
{
   uint32_t mapping = a->pciHandle < MMIO_MAX_HANDLES
                         ? Mmio_MapPages(a->pciHandle, (uint32_t)(base / MMIO_PAGE_SIZE),
                                         size / MMIO_PAGE_SIZE, ~0u, 6)
                         : MMIO_NO_MAPPING;
   if (mapping == MMIO_NO_MAPPING) {
      Log_Message("%s: memory region %u at 0x%llx could not be mapped.\n", a->name, index,
                  (unsigned long long)base);
   }
   a->memMapping[index] = mapping;
}

void
ParaNet_FrontReleaseMemory(ParaNetAdapter *a, uint32_t index, uint64_t)
{
   if (a->memMapping[index] != MMIO_NO_MAPPING) {
      Mmio_Unmap(a->memMapping[index]);
      a->memMapping[index] = MMIO_NO_MAPPING;
   }
}

void
ParaNet_FrontPlacePorts(ParaNetAdapter *a, uint32_t base)
{
   for (uint32_t p = 0; p < PARANET_IO_BAR_SIZE; p++) {
      IOPort_Register((uint16_t)(base + p), AllOnesPort, a, a->name, 0, nullptr,
                      &a->blockB->lock);
   }
}

void
ParaNet_FrontReleasePorts(ParaNetAdapter *, uint32_t base)
{
   IOPort_Unregister((uint16_t)base, PARANET_PORT_RANGE);
   IOPort_Unregister((uint16_t)(base + PARANET_PORT_RANGE), PARANET_PORT_RANGE);
}
