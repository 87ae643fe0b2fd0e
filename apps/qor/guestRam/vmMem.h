/*
 * vmMem.h --
 *
 *    The VM core's guest RAM in its least form: one anonymous reserved
 *    mapping of pages x 4096 bytes (the memory image), the guest-physical
 *    mappings laid over it with their kinds, the save and restore of the
 *    memory through checkpoint ranges, and the memory channel, an
 *    in-process event hook.
 *
 *    The memory device (state/guestMem.h) drives it: set-up, reserve,
 *    mappings, checkpoint, release. Everything runs on the main thread;
 *    the image may be read by any thread while it exists.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CheckpointCtx;

enum {
   VMMEM_PAGE_SHIFT = 12,
   VMMEM_PAGE_SIZE = 4096,
   VMMEM_KIND_RAM = 2,       /* guest RAM backed by the image */
   VMMEM_KIND_LEGACY = 3,    /* the legacy video window (pages 160-191) */
   VMMEM_KIND_HOLE = 4,      /* the hole below 4 GB */
   VMMEM_MAX_MAPPINGS = 8,
};

/* One checkpoint range: pages of the image and where they sit in the guest. */
struct VmMemRange {
   uint32_t imagePage;
   uint32_t guestPage;
   uint32_t pages;
};

/* One guest-physical mapping; imagePage is meaningful for RAM only. */
struct VmMemMapping {
   uint32_t guestPage;
   uint32_t pages;
   uint32_t imagePage;
   int32_t kind;
};

/*
 * Sets the memory up for pages pages with the given granularity (in
 * pages) below the address limit; the mapping kind (0 plain, 1 needs the
 * core's extra preparation). Mappings recorded before are dropped.
 */
uint32_t VmMem_Setup(uint32_t pages, uint32_t granularity, uint64_t addressLimit);
/* The kind later set-ups return (the host decides it; tests choose). */
void VmMem_SetSetupKind(uint32_t kind);
/* Reserves the image of bytes bytes (zero-filled); false when the host refuses it. */
bool VmMem_Reserve(uint64_t bytes);
/* Records a guest mapping of pages pages at guestPage (RAM: from imagePage of the image). */
void VmMem_Map(uint32_t guestPage, uint32_t pages, uint32_t imagePage, int32_t kind);
/* Drops every recorded mapping (the image stays). */
void VmMem_ClearMappings(void);
int VmMem_MappingCount(void);
const VmMemMapping *VmMem_MappingAt(int index);
/* The end of the set-up (logged). */
void VmMem_FinishSetup(void);
/* The image and its size (NULL and 0 when none is reserved). */
uint8_t *VmMem_GetImage(void);
uint64_t VmMem_GetImageSize(void);
/*
 * The image bytes behind guest-physical [address, address + length) when
 * they lie in one RAM mapping, else NULL.
 */
uint8_t *VmMem_GuestToHost(uint64_t address, uint64_t length);
/*
 * Moves the memory through the checkpoint: each range as one block item
 * (index its number), moved in 1 MiB pieces; no ranges moves the whole
 * image as range 0. 1 done, 0 failed (a range outside the image fails
 * too), -3 cancelled.
 */
int VmMem_Checkpoint(CheckpointCtx *ctx, const VmMemRange *ranges, int count);
/*
 * The two core states that decide who moves the memory of a checkpoint:
 * with the second set and the first 2 or 5 the core moves the whole
 * image itself (and reserves it even in main mode 4). Both 0 at start.
 */
void VmMem_SetCoreStates(int32_t first, bool second);
bool VmMem_CoreMovesMemory(void);
/* Releases the image and the mappings. */
void VmMem_Release(void);

/* The memory channel: an event of length bytes handed to the installed hook. */
typedef void (*VmMemChannelHook)(const void *event, size_t length, void *data);
/* Installs hook (NULL: none) and returns the one it replaced. */
VmMemChannelHook VmMem_SetChannelHook(VmMemChannelHook hook, void *data);
void VmMem_ChannelSend(const void *event, size_t length);
