/*
 * romRegion.h --
 *
 *    PCI expansion ROMs: one memory region per ROM, on a VM-wide list in
 *    creation order, loaded once from a ROM image and mapped into
 *    guest-physical space where the guest's expansion ROM base register
 *    points, while the guest has enabled it (memory space on in the
 *    command word, bit 0 of the ROM base register, and not the sizing
 *    pattern). Saved and restored with the device's checkpoint.
 *
 *    Life of a region: created by its device at power-on (slot 127, not
 *    mapped: guestAddr 1), allocated and loaded before the VM starts
 *    (RomRegion_AllocateAll) or at a restore, mapped and unmapped as the
 *    guest programs the registers (RomRegion_Apply), destroyed with its
 *    device. Everything runs on the device thread.
 *
 *    Also two helpers for patching a ROM image in guest memory.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CheckpointCtx;
struct GuestMemMapping;

enum {
   ROMREGION_NOT_MAPPED = 1,
   ROMREGION_MIN_SIZE = 4096,
   ROMPCI_COMMAND = 0x04,
   ROMPCI_ROM_BASE = 0x30,
   ROMPCI_COMMAND_MEMORY = 0x2,
};
#define ROMREGION_ITEM_SIZE "romSize"
#define ROMREGION_ITEM_DATA "romData"

/* The configuration-space image of a ROM-carrying PCI device (little-endian words). */
struct RomPciState {
   uint8_t config[64];
};
uint32_t RomPciState_Command(const RomPciState *state);
uint32_t RomPciState_RomBase(const RomPciState *state);
void RomPciState_SetRomBase(RomPciState *state, uint32_t value);

struct RomRegion {
   RomRegion *prev;
   RomRegion *next;
   uint32_t slot;               // memory region slot, 127 = not allocated
   uint32_t mapping;            // the mapping handle while mapped
   uint32_t size;               // a power of two, at least 4096; 0 = no ROM
   uint64_t guestAddr;          // 1 = not mapped
   char *name;                  // owned
   char *romImage;              // owned; NULL = nothing to load
   uint16_t romResource;
};

uint32_t RomRegion_RoundSize(const char *name, uint32_t size);
RomRegion *RomRegion_Create(uint32_t size, const char *name, const char *romImage,
                            uint16_t romResource);
void RomRegion_Destroy(RomRegion *region);
void RomRegion_Allocate(RomRegion *region);
bool RomRegion_Fill(RomRegion *region);
uint32_t RomRegion_MapAt(uint64_t address, RomRegion *region);
void RomRegion_Apply(RomRegion *region, const RomPciState *state);
int RomRegion_Checkpoint(CheckpointCtx *ctx, RomRegion *region, int32_t index,
                         RomPciState *state, const char *itemName);
bool RomRegion_AllocateAll(void);
/* The list's first region (NULL when empty). */
RomRegion *RomRegion_First(void);

/*
 * The ROM image at a guest address, mapped for writing with its size
 * (byte 2 x 512) and handle; NULL when there is no region, no header
 * (0x55 0xAA) or an image larger than the region.
 */
void *RomImage_Map(RomRegion *region, uint32_t addressLow, uint32_t addressHigh,
                   uint32_t *size, GuestMemMapping **handle);
/* The byte that makes the data sum to 0 modulo 256. */
void RomImage_Checksum(const uint8_t *data, size_t length, uint8_t *out);
