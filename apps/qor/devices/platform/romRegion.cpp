/*
 * romRegion.cpp --
 *
 *    PCI expansion ROM regions (contract in romRegion.h).
 */
#include "qor/devices/platform/romRegion.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/romLoad.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"

namespace {

RomRegion *regionHead = nullptr;
RomRegion *regionTail = nullptr;

uint32_t
Word(const RomPciState *state, uint32_t offset)
{
   uint32_t v;
   memcpy(&v, state->config + offset, 4);
   return v;
}

uint32_t
VcpuSet(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr ? vm->vcpuMask : 1;
}

void
Unmap(RomRegion *region)
{
   if (region->guestAddr != ROMREGION_NOT_MAPPED) {
      Mmio_Unmap(region->mapping);
      region->mapping = MMIO_NO_MAPPING;
      region->guestAddr = ROMREGION_NOT_MAPPED;
   }
}

}  // namespace

uint32_t
RomPciState_Command(const RomPciState *state)
{
   return Word(state, ROMPCI_COMMAND) & 0xFFFF;
}

uint32_t
RomPciState_RomBase(const RomPciState *state)
{
   return Word(state, ROMPCI_ROM_BASE);
}

void
RomPciState_SetRomBase(RomPciState *state, uint32_t value)
{
   memcpy(state->config + ROMPCI_ROM_BASE, &value, 4);
}

uint32_t
RomRegion_RoundSize(const char *name, uint32_t size)
{
   if (size == 0) {
      return 0;
   }
   uint32_t rounded = size;
   if ((size & (size - 1)) != 0) {
      rounded = size > 0x80000000u ? 0 : 1u << (32 - __builtin_clz(size));
      Log_Warning("ROM %s: size 0x%x is not a power of two; 0x%x is used.\n", name, size,
                  rounded);
   }
   if (rounded != 0 && rounded < ROMREGION_MIN_SIZE) {
      Log_Warning("ROM %s: the size is raised to the smallest ROM size.\n", name);
      rounded = ROMREGION_MIN_SIZE;
   }
   return rounded;
}

RomRegion *
RomRegion_Create(uint32_t size, const char *name, const char *romImage, uint16_t romResource)
{
   RomRegion *r = static_cast<RomRegion *>(calloc(1, sizeof(RomRegion)));
   if (r == nullptr) {
      return nullptr;
   }
   r->size = RomRegion_RoundSize(name, size);
   r->slot = MEMREGION_NONE;
   r->mapping = MMIO_NO_MAPPING;
   r->guestAddr = ROMREGION_NOT_MAPPED;
   r->name = strdup(name);
   r->romImage = romImage != nullptr ? strdup(romImage) : nullptr;
   r->romResource = romResource;
   r->prev = regionTail;
   if (regionTail != nullptr) {
      regionTail->next = r;
   } else {
      regionHead = r;
   }
   regionTail = r;
   return r;
}

void
RomRegion_Destroy(RomRegion *region)
{
   if (region == nullptr) {
      return;
   }
   Unmap(region);
   if (region->slot != MEMREGION_NONE) {
      MemRegion_Free(region->slot);
   }
   (region->prev != nullptr ? region->prev->next : regionHead) = region->next;
   (region->next != nullptr ? region->next->prev : regionTail) = region->prev;
   free(region->name);
   free(region->romImage);
   free(region);
}

void
RomRegion_Allocate(RomRegion *region)
{
   if (region == nullptr || region->size == 0) {
      return;
   }
   uint32_t pages = region->size / MMIO_PAGE_SIZE;
   region->slot = MemRegion_Alloc(pages, 0, region->name);
   if (region->slot != MEMREGION_NONE) {
      MemRegion_Place(region->slot == 1 ? 0x20000000ull : (uint64_t)region->slot * 0x400000,
                      pages, 1);
   }
}

bool
RomRegion_Fill(RomRegion *region)
{
   GuestMemMapping *h = nullptr;
   void *p = MemRegion_Map(region->slot, 0, 0, region->size, 0, GUESTMEM_ACCESS_WRITE, &h);
   if (p == nullptr) {
      return false;
   }
   size_t loaded = Rom_Load(Main_GetVMMain(), region->romImage, region->romResource, p,
                            region->size);
   GuestMem_Unmap(&h);
   return loaded != 0;
}

uint32_t
RomRegion_MapAt(uint64_t address, RomRegion *region)
{
   if (region->size == 0 || region->guestAddr == address) {
      return region->mapping;
   }
   Unmap(region);
   region->guestAddr = address;
   region->mapping =
      Mmio_Map(MMIO_REGION_HANDLE(region->slot), (uint32_t)(address / MMIO_PAGE_SIZE), VcpuSet(),
               GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE | 4);
   if (region->mapping == MMIO_NO_MAPPING) {
      Log_Warning("ROM %s: cannot be mapped at 0x%llx.\n", region->name,
                  (unsigned long long)address);
   }
   return region->mapping;
}

void
RomRegion_Apply(RomRegion *region, const RomPciState *state)
{
   if (region == nullptr || region->size == 0) {
      return;
   }
   uint32_t base = RomPciState_RomBase(state);
   bool sizing = (base | (region->size - 1)) == 0xFFFFFFFFu;
   if ((RomPciState_Command(state) & ROMPCI_COMMAND_MEMORY) != 0 && (base & 1) != 0 && !sizing) {
      RomRegion_MapAt(base & (uint32_t)-region->size, region);
   } else {
      Unmap(region);
   }
}

int
RomRegion_Checkpoint(CheckpointCtx *ctx, RomRegion *region, int32_t index, RomPciState *state,
                     const char *itemName)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t base = RomPciState_RomBase(state);
   if (Checkpoint_Item32(ctx, itemName, index, -1, &base)) {
      RomPciState_SetRomBase(state, base);
   }
   uint64_t size = region->size;
   if (!Checkpoint_Item64(ctx, ROMREGION_ITEM_SIZE, index, -1, &size)) {
      return saving ? 0 : 1;
   }
   if ((size >> 32) != 0 || size != RomRegion_RoundSize(region->name, (uint32_t)size)) {
      Log_Message("ROM %s: the saved size 0x%llx is not a ROM size.\n", region->name,
                  (unsigned long long)size);
      return 0;
   }
   region->size = (uint32_t)size;
   if (region->size != 0) {
      if (!saving && region->slot == MEMREGION_NONE) {
         RomRegion_Allocate(region);
         if (region->slot == MEMREGION_NONE) {
            return 0;
         }
      }
      GuestMemMapping *h = nullptr;
      void *p = MemRegion_Map(region->slot, 0, 0, region->size, 0,
                              saving ? GUESTMEM_ACCESS_READ : GUESTMEM_ACCESS_WRITE, &h);
      bool ok = p != nullptr &&
                Checkpoint_Block(ctx, ROMREGION_ITEM_DATA, index, -1, p, region->size, -1);
      GuestMem_Unmap(&h);
      if (!ok) {
         Log_Message("ROM %s: the contents could not be %s.\n", region->name,
                     saving ? "saved" : "restored");
         return 0;
      }
   }
   if (!saving) {
      RomRegion_Apply(region, state);
   }
   return 1;
}

bool
RomRegion_AllocateAll(void)
{
   for (RomRegion *r = regionHead; r != nullptr; r = r->next) {
      if (r->slot != MEMREGION_NONE || r->size == 0) {
         continue;
      }
      RomRegion_Allocate(r);
      if (r->slot == MEMREGION_NONE) {
         return false;
      }
      if (r->romImage != nullptr && !RomRegion_Fill(r)) {
         Log_Message("ROM %s: the image %s could not be loaded.\n", r->name, r->romImage);
         return false;
      }
   }
   return true;
}

RomRegion *
RomRegion_First(void)
{
   return regionHead;
}

void *
RomImage_Map(RomRegion *region, uint32_t addressLow, uint32_t addressHigh, uint32_t *size,
             GuestMemMapping **handle)
{
   if (region == nullptr || region->size == 0) {
      return nullptr;
   }
   GuestMemMapping *h = nullptr;
   uint8_t *header = static_cast<uint8_t *>(
      GuestMem_Map(addressLow, addressHigh, 28, 0, GUESTMEM_ACCESS_READ, &h));
   if (GuestMem_MapFailed(header)) {
      return nullptr;   // no header to read: no image
   }
   bool signed_ = header[0] == 0x55 && header[1] == 0xAA;
   uint32_t imageSize = (uint32_t)header[2] * 512;
   GuestMem_Unmap(&h);
   if (!signed_ || imageSize > region->size) {
      return nullptr;
   }
   void *image = GuestMem_Map(addressLow, addressHigh, imageSize, 0, GUESTMEM_ACCESS_WRITE, &h);
   if (GuestMem_MapFailed(image)) {
      return nullptr;
   }
   *size = imageSize;
   *handle = h;
   return image;
}

void
RomImage_Checksum(const uint8_t *data, size_t length, uint8_t *out)
{
   uint8_t sum = 0;
   for (size_t i = 0; i < length; i++) {
      sum = (uint8_t)(sum + data[i]);
   }
   *out = (uint8_t)(0x100 - sum);
}
