/*
 * memHotAdd.h --
 *
 *    The guest's physical memory as a table of up to 512 address ranges
 *    for the firmware, read through window offsets 0x1000-0x2FFF, and the
 *    growth of the memory size while the guest runs. The table reserves
 *    address space for memory to come in steps of a granularity; when the
 *    memory size grows, ranges are switched on in order and the guest is
 *    told of each through a message on the default platform queue (value
 *    and argument the entry's index, payload {1, index}).
 *
 *    A range entry (16 bytes, little-endian): the start address with the
 *    attributes in its low 12 bits, then the end address (exclusive).
 *    Attributes: 0x80 in use, 0x40 hot-add chunk, 0x20 enabled (backed by
 *    guest memory), bits 0-3 the kind (0 the boot range, 15 memory above
 *    the split point once enabled). Sizes are compared with the start
 *    rounded down to 1 MB and the end to 128 KB.
 *
 *    Addresses in memory terms (MB of guest memory) and address terms
 *    differ above the low-memory limit: the hole below 4 GB is not
 *    memory, so memory past the limit lies from 4 GB on.
 *
 *    The device exists only when the capability mask has the memory bit.
 *    Requests run on the main thread, the guest's reads on the device
 *    thread, both under the VM's poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/hotPlug.h"

struct CheckpointCtx;
struct PlatWinRange;
struct PlatQueueListener;

enum {
   MEMHOTADD_ENTRIES = 512,
   MEMHOTADD_WINDOW_START = 4096,
   MEMHOTADD_WINDOW_LENGTH = MEMHOTADD_ENTRIES * 16,
   MEMHOTADD_LISTENER_KIND = 1,
   MEMHOTADD_PENDING = -50,
   MEMHOTADD_ATTR_IN_USE = 0x80,
   MEMHOTADD_ATTR_CHUNK = 0x40,
   MEMHOTADD_ATTR_ENABLED = 0x20,
   MEMHOTADD_ATTR_KIND = 0x0F,
};

#define MEMHOTADD_DEVICE_NAME "memHotAdd"
#define MEMHOTADD_REQUEST_NAME "memory"
#define MEMHOTADD_SETTING_ON "mem.hotAdd"
#define MEMHOTADD_SETTING_MAX "mem.hotAddMaxMB"
#define MEMHOTADD_SETTING_FACTOR "mem.hotAddFactor"
#define MEMHOTADD_SETTING_SPLIT "mem.hotAddSplitMB"
#define MEMHOTADD_SETTING_CHUNKED "mem.hotAddChunked"
#define MEMHOTADD_SETTING_GRANULARITY "mem.hotAddGranularityMB"   /* per guest OS */
#define MEMHOTADD_SETTING_FINE "mem.hotAddFineSteps"              /* per guest OS */
#define MEMHOTADD_SETTING_HOLE_START "mem.holeStartPages"
#define MEMHOTADD_SETTING_HOLE_LENGTH "mem.holeLengthPages"

struct MemRange {
   uint64_t start;              // address | attributes
   uint64_t end;
};
static_assert(sizeof(MemRange) == 16, "the guest's 16-byte entry");

struct MemHotAddState {
   PlatQueueListener *listener;
   PlatWinRange *range;
   DeviceDesc desc;
   MemRange table[MEMHOTADD_ENTRIES];
   uint32_t granularityMB;
   uint32_t count;
   uint32_t lowLimitPages;      // the top of memory below 4 GB, read when the table is built
};

bool MemHotAdd_Create(void);
MemHotAddState *MemHotAdd_Get(void);
/* Builds the table from the settings (creation; tests). */
void MemHotAdd_BuildTable(MemHotAddState *st);
/* The MB of memory the table reaches. */
uint32_t MemHotAdd_MaxMemoryMB(const MemHotAddState *st);
/* Switches on ranges up to the VM's memory size (start operation; carried-out requests). */
void MemHotAdd_Apply(MemHotAddState *st);
/* The request of a new size in MB: 0, -6, -43, -50 or the hot-plug queue's code. */
void MemHotAdd_Request(int32_t sizeMb, HotPlugDoneFn done, void *data);
/* The hot-plug routing's entry (HotPlugPlatformOps): false without the device, else as above. */
bool MemHotAdd_TakeRequest(int32_t sizeMb, HotPlugDoneFn done, void *data);
int MemHotAdd_Checkpoint(CheckpointCtx *ctx, void *data);
void MemHotAdd_Teardown(DeviceDesc *desc);

/* Table operations (addresses in 4 KB pages). */
void MemHotAdd_AddRange(MemHotAddState *st, uint64_t start, uint32_t attributes, uint64_t end);
void MemHotAdd_Punch(MemHotAddState *st, uint64_t a, uint64_t b);
