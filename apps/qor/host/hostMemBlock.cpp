/*
 * hostMemBlock.cpp --
 *
 *    Host memory blocks and regions (contract in hostMemBlock.h).
 */
#include "qor/host/hostMemBlock.h"

#include "log/log.h"
#include "misc/mem.h"
#include "qor/driver/driver.h"
#include "qor/host/overhead.h"
#include "misc/panic.h"
#include "user/msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Hands out host memory as nodes on one list, and reaches larger regions through windows that are
// nodes of the same list. An allocation links its node first, asks either the driver table or the
// memory manager for pages, and takes the node back on failure; freeing finds the node by its
// exact address. Regions keep a table of window addresses, and a shared cache of slots points back
// into those tables, so taking a slot over can clear the entry of the window that loses it. The
// record, the slots and the driver table are process-wide.
#define HOSTMEM_DEVICE_NAME "hostMem"
#define HOSTMEM_WINDOW_NAME_FMT "hostMemWindow%u"
#define HOSTMEM_MSG_NO_MEMMGR \
   "@&!*@*@(msg.hostMem.noManager)The memory manager of the virtual machine cannot start."

namespace {

HostMemRecord record;

/* The window cache: which region's table entry each slot maps, and its length. */
struct WindowSlot {
   // Points into the owning region's windows table, not at the mapping, so that table must keep
   // its address while a slot refers to it. NULL marks an empty slot.
   void **entry;
   uint64_t length;
};
WindowSlot windowSlots[HOSTMEM_WINDOW_SLOTS];
uint32_t windowCursor;
// Numbers the names of new window nodes. HostMem_ResetWindows leaves it running, so a reset does
// not restart the names.
uint32_t windowNumber;

/*
 * The overhead category each block counts into, by the block's name
 * (names are also the memory files' names, which other processes map).
 * A block of a name not listed here is reported under its own name, which
 * the overhead model warns about.
 */
struct BlockCategory {
   const char *block;
   const char *category;
};
const BlockCategory kBlockCategories[] = {
   {"svgaFramebuffer", "qorDisplayFb"},
   {"svgaFifo", "qorDisplayCmd"},
   {"vgaMemory", "qorVga"},
};

/* Records length bytes of a new block or region as used in its overhead category. */
void
CountUsed(const char *name, uint64_t length)
{
   const char *category = name;
   for (const BlockCategory &c : kBlockCategories) {
      // Matching the prefix is enough: a block called svgaFifo2 would count as qorDisplayCmd. The
      // first matching row wins.
      if (name != nullptr && strncmp(name, c.block, strlen(c.block)) == 0) {
         category = c.category;
         break;
      }
   }
   uint64_t pages = (length + HOSTMEM_PAGE_SIZE - 1) / HOSTMEM_PAGE_SIZE;
   // The counter takes 32 bits, so a larger page count is capped instead of wrapping round to a
   // small one.
   Overhead_AddUsed(category, pages > UINT32_MAX ? UINT32_MAX : (uint32_t)pages);
}

uint64_t
DefaultAllocPages(uint32_t count, uint32_t order, uint32_t limit)
{
   return Driver_AllocPages(0, count, order, limit);
}

int32_t
DefaultPageNumber(void *address)
{
   return Driver_CheckedCall((uint32_t)((uintptr_t)address / HOSTMEM_PAGE_SIZE));
}

/* Nothing is locked in host memory here: the page number of the mapping answers. */
int32_t
DefaultLockPage(void *address, uint32_t)
{
   // Clearing the top bit keeps the result non-negative, because the callers take a negative
   // number as a failed lock.
   return (int32_t)(((uintptr_t)address / HOSTMEM_PAGE_SIZE) & 0x7FFFFFFF);
}

const HostMemDriverOps kDriverOps = {DefaultAllocPages, DefaultPageNumber, DefaultLockPage};
const HostMemDriverOps *driverOps = &kDriverOps;

void
FreeNode(HostMemNode *node)
{
   free(node->name);
   free(node);
}

/* Releases what a node holds: a driver block only forgets its address. */
void
ReleaseNode(HostMemNode *node)
{
   if ((node->flags & HOSTMEM_FLAG_DRIVER) == 0 && node->address != nullptr) {
      if ((node->flags & HOSTMEM_FLAG_WINDOW) != 0) {
         MemMgr_Unmap(&node->block);
      } else {
         MemMgr_Release(&record.memMgr, &node->block);
      }
   }
   node->address = nullptr;
}

void
Unlink(HostMemNode *node)
{
   // Walking the links rather than the nodes lets the head be removed like any other node. A node
   // that is not on the list changes nothing.
   for (HostMemNode **p = &record.head; *p != nullptr; p = &(*p)->next) {
      if (*p == node) {
         *p = node->next;
         return;
      }
   }
}

HostMemNode *
NewNode(const char *name, uint64_t length, void *initial, uint32_t flags)
{
   auto *node = static_cast<HostMemNode *>(MEM_CALLOC_OR_DIE(1, sizeof(HostMemNode)));
   node->name = name != nullptr ? MEM_STRDUP_OR_DIE(name) : nullptr;
   node->address = initial;
   node->length = length;
   node->flags = flags;
   // The zero left by the calloc would be a valid file descriptor, so -1 stands for none.
   node->block.fd = -1;
   // The node is on the list before it has memory, so a caller whose allocation or mapping then
   // fails must unlink it before freeing it.
   node->next = record.head;
   record.head = node;
   return node;
}

void *
Allocate(const char *name, uint64_t length, void *initial, uint32_t flags, bool ex, uint32_t a,
         uint32_t b, uint32_t c)
{
   if (length == 0) {
      Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
   }
   // Only this function may decide the flag: ReleaseNode would not give a memory manager block
   // back if a caller had set it.
   flags &= ~HOSTMEM_FLAG_DRIVER;
   // For at most 4096 bytes flag 0x10 no longer selects the driver, so the block comes from the
   // memory manager unless 0x20 is set too.
   if (length <= HOSTMEM_PAGE_SIZE) {
      flags &= ~HOSTMEM_FLAG_LARGE_PAGE;
   }
   HostMemNode *node = NewNode(name, length, initial, flags);
   bool ok;
   // Either bit of the mask selects the driver, but a call with ex set goes to the memory manager
   // whatever its flags say.
   if (!ex && (flags & HOSTMEM_FLAG_DRIVER_PAGES) != 0) {
      node->flags |= HOSTMEM_FLAG_DRIVER;
      /* Whole pages: a block of 4097 bytes needs two. */
      uint64_t pages = (length + HOSTMEM_PAGE_SIZE - 1) / HOSTMEM_PAGE_SIZE;
      // Taken as a page number, 0xFFFFF is the last page below 4 GB: 0xFFFFF x 4096 = 0xFFFFF000.
      uint32_t limit = (flags & HOSTMEM_FLAG_BELOW_4GB) != 0 ? HOSTMEM_LIMIT_BELOW_4GB
                                                              : HOSTMEM_LIMIT_ANY;
      // The cast would cut a count beyond 32 bits down to a smaller block, so such a length counts
      // as a failed allocation (address 0).
      uint64_t address = pages > UINT32_MAX ? 0
                            : driverOps->allocPages((uint32_t)pages,
                                                    HostMem_DriverOrder((uint32_t)pages), limit);
      node->address = (void *)(uintptr_t)address;
      ok = address != 0;
   } else {
      // The block borrows the node's string, so a block must be released before FreeNode frees the
      // name.
      node->block.name = node->name;
      node->block.length = length;
      ok = ex ? MemMgr_AllocEx(&record.memMgr, &node->block, a, b, c)
              : MemMgr_Alloc(&record.memMgr, &node->block);
      node->address = ok ? node->block.address : nullptr;
   }
   if (!ok) {
      Unlink(node);
      FreeNode(node);
      return nullptr;
   }
   CountUsed(name, length);
   return node->address;
}

}  // namespace

const HostMemDriverOps *
HostMem_SetDriverOps(const HostMemDriverOps *ops)
{
   const HostMemDriverOps *old = driverOps;
   // NULL puts the default table back. The previous table is returned so that a caller can restore
   // it afterwards.
   driverOps = ops != nullptr ? ops : &kDriverOps;
   return old;
}

uint32_t
HostMem_DriverOrder(uint32_t pages)
{
   /* The bit length of pages - 1: 1 page 0, 3 and 4 pages 2, 5 pages 3. */
   uint32_t rest = pages > 0 ? pages - 1 : 0;
   uint32_t bits = 0;
   // The bound on bits comes first because shifting a 32-bit value by 32 is undefined; a rest with
   // its top bit set ends at 32.
   while (bits < 32 && (rest >> bits) != 0) {
      bits++;
   }
   return bits;
}

HostMemRecord *
HostMem_GetRecord(void)
{
   return &record;
}

bool
HostMem_Init(void)
{
   if (!MemMgr_Init(&record.memMgr)) {
      Msg_PostFmt(MSG_ERROR, HOSTMEM_MSG_NO_MEMMGR);
      return false;
   }
   record.desc.name = HOSTMEM_DEVICE_NAME;
   record.desc.remove = HostMem_Remove;
   record.active = 1;
   Device_Register(&record.desc);
   HostMem_ResetWindows();
   return true;
}

void *
HostMem_Alloc(const char *name, uint32_t lengthLow, uint32_t lengthHigh, void *initial,
              uint32_t flags)
{
   // The high half is widened before the shift, which would otherwise lose it: high 1 and low
   // 0x1000 give 0x100001000.
   return Allocate(name, (uint64_t)lengthHigh << 32 | lengthLow, initial, flags, false, 0, 0, 0);
}

void *
HostMem_AllocWith(const char *name, uint64_t length, void *initial, uint32_t flags, uint32_t a,
                  uint32_t b, uint32_t c)
{
   return Allocate(name, length, initial, flags, true, a, b, c);
}

void *
HostMem_AllocPage(const char *name, uint32_t *pageNumber, uint32_t flags)
{
   void *address = HostMem_Alloc(name, HOSTMEM_PAGE_SIZE, 0, nullptr, flags);
   // On failure the caller's page number is left untouched, so the returned address has to be
   // checked first.
   if (address != nullptr && pageNumber != nullptr) {
      *pageNumber = (uint32_t)driverOps->pageNumber(address);
   }
   return address;
}

HostMemNode *
HostMem_FindNode(const void *address)
{
   for (HostMemNode *n = record.head; n != nullptr; n = n->next) {
      // Only the start address of a block matches, not one inside it. NULL is excluded because a
      // node still waiting for its memory can hold a NULL address.
      if (n->address == address && address != nullptr) {
         return n;
      }
   }
   return nullptr;
}

void
HostMem_Free(void *address)
{
   HostMemNode *node = HostMem_FindNode(address);
   if (node == nullptr) {
      Log_Message("HOSTMEM: %p is no block of this module; nothing is freed.\n", address);
      return;
   }
   ReleaseNode(node);
   Unlink(node);
   FreeNode(node);
}

uint64_t
HostMem_GetLength(const HostMemNode *node)
{
   return node->length;
}

void
HostMem_ReleaseAll(HostMemRecord *rec)
{
   // The loop has no step of its own: removing a node already brings the next one under p, and
   // only a kept node moves p forward.
   for (HostMemNode **p = &rec->head; *p != nullptr;) {
      HostMemNode *node = *p;
      if ((node->flags & HOSTMEM_FLAG_PERSISTENT) != 0) {
         p = &node->next;
         continue;
      }
      ReleaseNode(node);
      *p = node->next;
      FreeNode(node);
   }
}

void
HostMem_Remove(DeviceDesc *desc)
{
   // The cast works only while desc is the first member of HostMemRecord.
   HostMemRecord *rec = reinterpret_cast<HostMemRecord *>(desc);
   MemMgr_Exit(&rec->memMgr);
   HostMem_ReleaseAll(rec);
   Device_Cleanup(desc);
   /* Persistent blocks stay in the list; the rest of the record is cleared. */
   HostMemNode *kept = rec->head;
   memset(rec, 0, sizeof *rec);
   rec->head = kept;
}

HostMemRegion *
HostMem_CreateRegion(const char *name, uint32_t lengthLow, uint32_t lengthHigh, bool lockPages,
                     void (*perPage)(void *address))
{
   uint64_t length = (uint64_t)lengthHigh << 32 | lengthLow;
   auto *region = static_cast<HostMemRegion *>(MEM_CALLOC_OR_DIE(1, sizeof(HostMemRegion)));
   region->backing = MemMgr_CreateRegion(name, length);
   if (region->backing == nullptr) {
      free(region);
      return nullptr;
   }
   CountUsed(name, length);
   region->name = name != nullptr ? MEM_STRDUP_OR_DIE(name) : nullptr;
   region->lockPages = lockPages ? 1 : 0;
   region->length = length;
   // Rounds up so that a shorter last window gets an entry: a 20 MB region has two, the second
   // covering 4 MB.
   region->windowCount = (uint32_t)((length + HOSTMEM_WINDOW_SIZE - 1) >> HOSTMEM_WINDOW_SHIFT);
   region->windows =
      static_cast<void **>(MEM_CALLOC_OR_DIE(region->windowCount + 1, sizeof(void *)));
   uint64_t pages = length / HOSTMEM_PAGE_SIZE;
   if (lockPages) {
      region->pages = static_cast<uint32_t *>(MEM_CALLOC_OR_DIE(pages + 1, sizeof(uint32_t)));
   }
   // Going through the pages maps the windows one after another, so in a region of more than 32
   // windows the early ones have lost their slots by the end. An address given to perPage should
   // therefore not be kept.
   for (uint64_t i = 0; i * HOSTMEM_PAGE_SIZE < length && i < pages; i++) {
      void *address = HostMem_RegionAddr(region, i * HOSTMEM_PAGE_SIZE);
      if (lockPages) {
         int32_t page = driverOps->lockPage(address, 1);
         if (page < 0) {
            Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
         }
         region->pages[i] = (uint32_t)page;
      }
      if (perPage != nullptr) {
         perPage(address);
      }
   }
   return region;
}

namespace {

/* The slot for a window of length n: after the cursor, empty or of that length; else random. */
uint32_t
HostMem_WindowSlot(uint64_t n)
{
   // Starting one past the cursor makes the slots take turns, so the window mapped last is the
   // last candidate to be replaced. An equal length matters because that mapping can be reused in
   // place.
   for (uint32_t k = 1; k <= HOSTMEM_WINDOW_SLOTS; k++) {
      uint32_t s = (windowCursor + k) % HOSTMEM_WINDOW_SLOTS;
      if (windowSlots[s].entry == nullptr || windowSlots[s].length == n) {
         windowCursor = s;
         return s;
      }
   }
   // Reached only when all 32 slots are taken by windows of other lengths, for example 32 full
   // windows when a 4 MB tail is wanted.
   windowCursor = (uint32_t)rand() % HOSTMEM_WINDOW_SLOTS;
   return windowCursor;
}

/*
 * Maps n bytes of the region's backing from start into a window node of
 * the kind: reuse (a window node taken over from another entry) is mapped
 * again at the new place, else a new node is made. The node, or NULL when
 * the mapping failed (the node is then unlinked and freed).
 */
HostMemNode *
HostMem_MapWindow(HostMemRegion *region, uint64_t start, uint64_t n, uint32_t kind,
                  HostMemNode *reuse)
{
   HostMemNode *node = reuse;
   if (node == nullptr) {
      char name[32];
      snprintf(name, sizeof name, HOSTMEM_WINDOW_NAME_FMT, windowNumber++);
      node = NewNode(name, n, nullptr, kind | HOSTMEM_FLAG_WINDOW);
   }
   node->block.name = node->name;
   // The memory manager is given the old address along with the reuse argument; a new node passes
   // NULL here.
   node->block.address = node->address;
   if (!MemMgr_Map(region->backing, start, n, &node->block, reuse != nullptr)) {
      if (reuse != nullptr) {
         MemMgr_Unmap(&node->block);
      }
      Unlink(node);
      FreeNode(node);
      return nullptr;
   }
   node->address = node->block.address;
   return node;
}

}  // namespace

void *
HostMem_MapRegionWindow(HostMemRegion *region, uint64_t offset)
{
   uint64_t w = offset >> HOSTMEM_WINDOW_SHIFT;
   uint64_t within = offset & (HOSTMEM_WINDOW_SIZE - 1);
   if (offset >= region->length || w >= region->windowCount) {
      return nullptr;
   }
   if (region->windows[w] != nullptr) {
      return static_cast<uint8_t *>(region->windows[w]) + within;
   }
   uint64_t start = w << HOSTMEM_WINDOW_SHIFT;
   // For offset 0x1000010 in a 20 MB region, w is 1, within 0x10, start 0x1000000, and n the
   // remaining 0x400000 bytes instead of a full window.
   uint64_t n = region->length - start < HOSTMEM_WINDOW_SIZE ? region->length - start
                                                               : HOSTMEM_WINDOW_SIZE;
   WindowSlot &slot = windowSlots[HostMem_WindowSlot(n)];
   HostMemNode *reuse = nullptr;
   if (slot.entry != nullptr) {
      /* Another window's mapping is taken over; its entry is mapped anew on its next use. */
      reuse = HostMem_FindNode(*slot.entry);
      *slot.entry = nullptr;
      if (reuse != nullptr && reuse->length != n) {
         /* A randomly taken slot of another length: that window goes. */
         HostMem_Free(reuse->address);
         reuse = nullptr;
      }
   }
   // The slot is claimed before the mapping is tried, so a failure has to empty it again;
   // otherwise it would look occupied by a window that does not exist.
   slot.entry = &region->windows[w];
   slot.length = n;
   HostMemNode *node = HostMem_MapWindow(region, start, n, HOSTMEM_WINDOW_KIND, reuse);
   if (node == nullptr) {
      slot.entry = nullptr;
      return nullptr;
   }
   region->windows[w] = node->address;
   return static_cast<uint8_t *>(node->address) + within;
}

bool
HostMem_LockRegionPages(void *, const HostMemArea *area)
{
   // A partial last page counts as well: 5000 bytes lock the pages at offsets 0 and 4096. An empty
   // area succeeds without a call.
   for (uint64_t off = 0; off < area->length; off += HOSTMEM_PAGE_SIZE) {
      void *page = static_cast<uint8_t *>(area->base) + off;
      if (driverOps->lockPage(page, 0) < 0) {
         Log_Message("HOSTMEM: \"%s\" (%llu bytes): the page at %llu-%llu cannot be locked.\n",
                     area->name != nullptr ? area->name : "", (unsigned long long)area->length,
                     (unsigned long long)off, (unsigned long long)(off + HOSTMEM_PAGE_SIZE - 1));
         return false;
      }
   }
   return true;
}

void
HostMem_FreeRegion(HostMemRegion *region)
{
   if (region == nullptr) {
      return;
   }
   for (uint32_t w = 0; w < region->windowCount; w++) {
      if (region->windows[w] == nullptr) {
         continue;
      }
      // A slot left pointing here would make a later takeover read and write the freed windows
      // table, so it is emptied before the table goes.
      for (WindowSlot &slot : windowSlots) {
         if (slot.entry == &region->windows[w]) {
            slot.entry = nullptr;
            slot.length = 0;
         }
      }
      HostMem_Free(region->windows[w]);
   }
   free(region->windows);
   free(region->pages);
   MemMgr_ReleaseRegion(region->backing);
   free(region->name);
   free(region);
}

void
HostMem_ResetWindows(void)
{
   memset(windowSlots, 0, sizeof windowSlots);
   windowCursor = 0;
}
