/*
 * ioPort.h --
 *
 *    The device layer's I/O ports and memory-mapped windows: how a device
 *    hands the guest's port and memory accesses to its handlers, and the
 *    memory regions that back expansion ROMs and frame buffers.
 *
 *    Ports are one flat table of 65,536 entries, so that dispatch is one
 *    index. Each entry holds its handler, context, name, owner lock and
 *    kind: plain, string (the handler also takes count > 1), shared cell
 *    (the monitor answers reads from the cell, writes reach the handler)
 *    or monitor (served by the monitor from the device's shared block;
 *    in this process nothing serves it, so an access reads all ones).
 *    IOPort_Access is the dispatch entry: it takes the owner lock, calls
 *    the handler and releases it; an empty port reads all ones and drops
 *    writes.
 *
 *    Windows are a page map from guest page number to what serves it: a
 *    PCI device's memory-access handler (PciDev_Register, Mmio_Map), a
 *    monitor-served window (Mmio_RegisterMonitor, Mmio_MapMonitor) or a
 *    memory region's bytes (MemRegion_*, mapped with Mmio_Map of
 *    MMIO_REGION_HANDLE). PCI device handles, monitor window handles and
 *    region slots come from fixed tables of 64, so the failure values
 *    (64 or more, 127 for a region) are real.
 *
 *    Registration runs on the device thread at creation or while the
 *    guest programs a BAR; accesses run on the device thread.
 */
#pragma once

#include <cstdint>

struct UserRecMutex;
struct SharedCell;
struct GuestMemMapping;

enum {
   IOPORT_DIR_WRITE = 1,       // the guest writes: the value is read through the pointer
   IOPORT_DIR_READ = 2,        // the guest reads: the handler stores the value
   IOPORT_COUNT = 65536,
};

/* What serves a port. */
enum IOPortKind {
   IOPORT_KIND_NONE = 0,
   IOPORT_KIND_PLAIN = 1,
   IOPORT_KIND_STRING = 2,
   IOPORT_KIND_SHARED = 3,
   IOPORT_KIND_MONITOR = 4,
};

/*
 * A port handler: (context, port, count, size 1/2/4, direction bits,
 * value) -> nonzero when handled. For a string access value points to
 * count * size bytes, else to one 32-bit word of which size bytes count.
 */
typedef int (*IOPortHandler)(void *context, uint16_t port, uint32_t count, uint32_t size,
                             uint32_t direction, void *value);

void IOPort_Register(uint16_t port, IOPortHandler handler, void *context, const char *name,
                     int zero, void *unused, UserRecMutex *ownerLock);
void IOPort_RegisterString(uint16_t port, IOPortHandler handler, void *context,
                           const char *name, int zero, int zero2);
void IOPort_RegisterShared(SharedCell *cell, uint16_t port, IOPortHandler handler,
                           void *context, const char *name, int zero, UserRecMutex *ownerLock);
void IOPort_RegisterMonitor(uint16_t port, uint32_t monitorHandler, void *sharedBlock,
                            const char *name, int zero, void *unused, UserRecMutex *ownerLock);
/* Removes count consecutive ports from first. */
void IOPort_Unregister(uint16_t first, uint32_t count);
void IOPort_UnregisterShared(uint16_t port, SharedCell *cell);

/* A copy of one port's entry, for the monitor side. */
struct IOPortInfo {
   IOPortKind kind;
   const char *name;            // borrowed; NULL for an empty port
   SharedCell *cell;            // shared-cell ports
   uint32_t monitorHandler;     // monitor ports
   void *sharedBlock;           // monitor ports
};
IOPortInfo IOPort_Describe(uint16_t port);

/*
 * The dispatch entry. A plain access has count 1 and value one 32-bit
 * word; a read stores into it (only size bytes are meaningful). Empty
 * and monitor ports read all ones of the size and drop writes. A string
 * access (count > 1) reaches a string port once with count; any other
 * kind gets count single accesses. True when a handler took the access.
 */
bool IOPort_Access(uint16_t port, uint32_t size, uint32_t direction, uint32_t count,
                   void *value);

/* All ones of a size: 0xFF, 0xFFFF, 0xFFFFFFFF. */
uint32_t IOPort_AllOnes(uint32_t size);

/*
 * For a device whose registers are one byte wide: logs an access of
 * another size (once per port and size) and, on a read, fills *value with
 * all ones of the size first. The handler then answers as a byte access
 * (it stores the low byte). True when the size was 1.
 */
bool IOPort_CheckByteAccess(const char *name, uint16_t port, uint32_t size, uint32_t direction,
                            uint32_t *value);

/* ---- memory-mapped windows ---- */

enum {
   MMIO_MAX_HANDLES = 64,       // PCI device and monitor window handles below this
   MEMREGION_MAX_SLOTS = 64,
   MEMREGION_NONE = 127,
   MMIO_REGION_HANDLE_BASE = 0x100,
   MMIO_NO_MAPPING = 0xFFFFFFFF,
   MMIO_PAGE_SIZE = 4096,
};
#define MMIO_REGION_HANDLE(slot) (MMIO_REGION_HANDLE_BASE + (uint32_t)(slot))

/*
 * A memory-access handler: (context, guest-physical address, size 1/2/4/8,
 * direction bits, value) -> nonzero when handled.
 */
typedef int (*MmioHandler)(void *context, uint64_t address, uint32_t size, uint32_t direction,
                           void *value);

/* A monitor-served window; the handle, 64 or more on failure. */
uint32_t Mmio_RegisterMonitor(uint32_t accessKind, uint32_t pageCount, const char *name,
                              uint32_t monitorHandler, uint32_t blockOffset,
                              uint32_t areaOffset);
/* Maps one guest page onto a monitor window; the mapping handle (MMIO_NO_MAPPING on failure). */
uint32_t Mmio_MapMonitor(uint32_t handle, uint32_t guestPage, uint32_t vcpuSet,
                         uint32_t windowIndex, uint32_t accessFlags, uint32_t six);

/* A PCI device's memory-access handler; the handle, 64 or more on failure. */
uint32_t PciDev_Register(uint32_t kind, uint32_t zero, const char *name, MmioHandler handler,
                         UserRecMutex *ownerLock, void *context);
void PciDev_Unregister(uint32_t handle);

/*
 * Routes guest pages to a handle: one page for a PCI device handle, the
 * whole region for MMIO_REGION_HANDLE (slot). The mapping handle, or
 * MMIO_NO_MAPPING when the handle is unknown or a page is taken.
 */
uint32_t Mmio_Map(uint32_t handle, uint32_t firstPage, uint32_t vcpuSet, uint32_t flags);
/* The same for pageCount consecutive pages of a PCI device handle (one mapping handle). */
uint32_t Mmio_MapPages(uint32_t handle, uint32_t firstPage, uint32_t pageCount, uint32_t vcpuSet,
                       uint32_t flags);
void Mmio_Unmap(uint32_t mapping);

/*
 * The dispatch entry of guest memory accesses outside RAM: the handler of
 * the page under its owner lock, a region's bytes (writes only where the
 * mapping allows them), or all ones and a dropped write. True when served.
 */
bool Mmio_Access(uint64_t address, uint32_t size, uint32_t direction, void *value);

/* What serves a page, for the monitor side: 0 none, 1 device, 2 monitor window, 3 region. */
int Mmio_DescribePage(uint32_t guestPage);

/* ---- memory regions ---- */

/* A new zero-filled region of pageCount pages; the slot, MEMREGION_NONE when none is left. */
uint32_t MemRegion_Alloc(uint32_t pageCount, uint32_t zero, const char *name);
/* A region over host memory the caller keeps; the slot, 64 or more on failure. */
uint32_t MemRegion_Wrap(uint32_t pageCount, uint32_t zero, const char *name, void *memory);
/* Notes where the monitor's window shows a region's pages (bookkeeping only here). */
void MemRegion_Place(uint64_t windowBase, uint32_t pageCount, uint32_t one);
/*
 * A host pointer to length bytes of the region from its start; *handle
 * is released with GuestMem_Unmap. NULL for an unknown slot or a length
 * beyond the region.
 */
void *MemRegion_Map(uint32_t slot, uint32_t zero, uint32_t zero2, uint32_t length,
                    uint32_t zero3, uint32_t accessFlags, GuestMemMapping **handle);
void MemRegion_Free(uint32_t slot);
uint32_t MemRegion_Pages(uint32_t slot);

/* Forgets every port, window and region (power-off; tests). */
void IOPort_ResetAll(void);
