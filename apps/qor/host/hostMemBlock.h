/*
 * hostMemBlock.h --
 *
 *    Named blocks of host memory for device use, and large named regions
 *    reached through mapped 16 MB windows. Ordinary blocks come from the
 *    core's memory manager (qor/host/memMgr.h: a shared mapping of a memory
 *    file named after the block, which other processes of the machine can
 *    map); blocks with flag 0x10 or 0x20 are whole host pages from the
 *    kernel driver (0x20: below 4 GB). Every block is a node of one list,
 *    newest first, so that teardown can release them; the module is a
 *    device whose remove operation does that.
 *
 *    Windows: a region has one table entry per 16 MB of its length; at
 *    most 32 windows are mapped at a time in the whole process (a cache
 *    of slots with a cursor). Mapping one more takes over a slot of the
 *    same length, so a pointer from HostMem_RegionAddr is valid only
 *    until the next HostMem_RegionAddr call that maps a window: callers
 *    translate again.
 *
 *    Main thread, under the global device lock; no lock of its own.
 */
#pragma once

#include "qor/deviceRegistry/device.h"
#include "qor/host/memMgr.h"

#include <cstdint>

enum : uint32_t {
   HOSTMEM_FLAG_DRIVER = 0x02,      /* set by the module: the pages are the driver's */
   HOSTMEM_FLAG_PERSISTENT = 0x04,  /* kept by HostMem_ReleaseAll */
   HOSTMEM_FLAG_LARGE_PAGE = 0x10,  /* dropped for blocks of at most 4096 bytes */
   HOSTMEM_FLAG_BELOW_4GB = 0x20,
   HOSTMEM_FLAG_DRIVER_PAGES = 0x30,
   HOSTMEM_FLAG_WINDOW = 0x40,
   HOSTMEM_PAGE_SIZE = 4096,
   HOSTMEM_WINDOW_SHIFT = 24,
   HOSTMEM_WINDOW_SLOTS = 32,
   HOSTMEM_WINDOW_KIND = 10,
   HOSTMEM_LIMIT_BELOW_4GB = 0xFFFFF,
   HOSTMEM_LIMIT_ANY = 0x7FFFFFFF,
};
constexpr uint64_t HOSTMEM_WINDOW_SIZE = 1ull << HOSTMEM_WINDOW_SHIFT;

struct HostMemNode {
   char *name;                  /* owned; may be NULL */
   void *address;
   uint64_t length;
   uint32_t flags;
   MemMgrBlock block;           /* what the core's memory manager keeps of it */
   HostMemNode *next;
};

/* The module's record, at the same time its device. */
struct HostMemRecord {
   DeviceDesc desc;
   uint8_t active;
   HostMemNode *head;
   MemMgrState memMgr;
};

struct HostMemRegion {
   uint8_t lockPages;
   uint64_t length;
   MemMgrBacking *backing;
   char *name;                  /* owned */
   uint32_t windowCount;
   void **windows;              /* windowCount entries, NULL when not mapped */
   uint32_t *pages;             /* one page number per 4 KB page when locked */
};

struct HostMemArea {
   const char *name;
   void *base;
   uint64_t length;
};

bool HostMem_Init(void);
/* The block's address, or NULL (the node is taken back). A length of 0 stops the process. */
void *HostMem_Alloc(const char *name, uint32_t lengthLow, uint32_t lengthHigh, void *initial,
                    uint32_t flags);
void *HostMem_AllocWith(const char *name, uint64_t length, void *initial, uint32_t flags,
                        uint32_t a, uint32_t b, uint32_t c);
/* A 4096-byte block and its host page number. */
void *HostMem_AllocPage(const char *name, uint32_t *pageNumber, uint32_t flags);
/* An address no node has is logged and ignored. */
void HostMem_Free(void *address);
uint64_t HostMem_GetLength(const HostMemNode *node);
/* The node of an address (tests, the display), NULL when none. */
HostMemNode *HostMem_FindNode(const void *address);
void HostMem_ReleaseAll(HostMemRecord *record);
void HostMem_Remove(DeviceDesc *desc);
HostMemRecord *HostMem_GetRecord(void);

HostMemRegion *HostMem_CreateRegion(const char *name, uint32_t lengthLow, uint32_t lengthHigh,
                                    bool lockPages, void (*perPage)(void *address));
/* HostMem_RegionAddr for an offset whose window is not mapped (or is out of range: NULL). */
void *HostMem_MapRegionWindow(HostMemRegion *region, uint64_t offset);
/* The address of a region's offset, its window mapped first if it is not (NULL: out of range). */
inline void *
HostMem_RegionAddr(HostMemRegion *region, uint64_t offset)
{
   uint64_t w = offset >> HOSTMEM_WINDOW_SHIFT;
   if (offset < region->length && w < region->windowCount && region->windows[w] != nullptr) {
      return static_cast<uint8_t *>(region->windows[w]) + (offset & (HOSTMEM_WINDOW_SIZE - 1));
   }
   return HostMem_MapRegionWindow(region, offset);
}
bool HostMem_LockRegionPages(void *unused, const HostMemArea *area);
void HostMem_FreeRegion(HostMemRegion *region);

/* The order a driver block of pages is asked with: the bit length of (pages - 1). */
uint32_t HostMem_DriverOrder(uint32_t pages);
/* Empties the window cache (tests; the regions' entries stay as they are). */
void HostMem_ResetWindows(void);

/*
 * The driver operations under the module (tests put a double over them).
 *
 * Filled by this module's default table (hostMemBlock.cpp);
 * HostMem_SetDriverOps is the tests' way in.
 */
struct HostMemDriverOps {
   uint64_t (*allocPages)(uint32_t count, uint32_t order, uint32_t limit);
   int32_t (*pageNumber)(void *address);           /* the host page number of a block */
   int32_t (*lockPage)(void *address, uint32_t mode);
};
const HostMemDriverOps *HostMem_SetDriverOps(const HostMemDriverOps *ops);
