/*
 * ioPort.cpp --
 *
 *    Ports, windows and memory regions of the device layer (contract in
 *    ioPort.h). The tables belong to the device thread.
 */
#include "qor/deviceCore/ioPort.h"

#include <sys/mman.h>

#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/sharedArea.h"
#include "sync/userlock.h"

namespace {

struct PortEntry {
   IOPortHandler handler;
   void *context;
   const char *name;
   UserRecMutex *lock;
   IOPortKind kind;
   SharedCell *cell;
   uint32_t monitorHandler;
   void *sharedBlock;
};

PortEntry ioPorts[IOPORT_COUNT];

struct PciDevEntry {
   bool used;
   const char *name;
   MmioHandler handler;
   UserRecMutex *lock;
   void *context;
};
PciDevEntry pciDevs[MMIO_MAX_HANDLES];

struct MonWindow {
   bool used;
   const char *name;
   uint32_t pages;
};
MonWindow monWindows[MMIO_MAX_HANDLES];

struct Region {
   bool used;
   bool owned;                  // allocated here (unmapped at free)
   const char *name;
   uint8_t *memory;
   uint32_t pages;
};
Region regions[MEMREGION_MAX_SLOTS];

/* What a guest page leads to. */
struct PageTarget {
   int kind;                    // 1 device, 2 monitor window, 3 region
   uint32_t handle;             // device, window or region slot
   uint32_t firstPage;          // the mapping's first page
   uint32_t accessFlags;
   uint32_t mapping;
};
std::unordered_map<uint32_t, PageTarget> pageMap;
/* Mapping handle -> its pages. */
std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> mappings;
uint32_t nextMapping = 1;
std::set<std::pair<uint16_t, uint32_t>> widthLogged;

void
SetPort(uint16_t port, const PortEntry &entry)
{
   if (ioPorts[port].kind != IOPORT_KIND_NONE) {
      Log_Message("IOPort: port 0x%x (%s) taken over by %s.\n", port,
                  ioPorts[port].name != nullptr ? ioPorts[port].name : "", entry.name);
   }
   ioPorts[port] = entry;
}

void
FillOnes(void *value, uint32_t size, uint32_t count)
{
   memset(value, 0xFF, (size_t)size * count);
}

uint32_t
AddMapping(uint32_t first, uint32_t pages, const PageTarget &target)
{
   for (uint32_t p = first; p < first + pages; p++) {
      if (pageMap.count(p) != 0) {
         Log_Warning("Mmio: page 0x%x is mapped already.\n", p);
         return MMIO_NO_MAPPING;
      }
   }
   uint32_t id = nextMapping++;
   for (uint32_t p = first; p < first + pages; p++) {
      PageTarget t = target;
      t.firstPage = first;
      t.mapping = id;
      pageMap[p] = t;
   }
   mappings[id] = {first, pages};
   return id;
}

/* Drops every mapping of one device, window or region. */
void
RemoveMappingsOf(int kind, uint32_t handle)
{
   for (auto it = mappings.begin(); it != mappings.end();) {
      auto page = pageMap.find(it->second.first);
      if (page != pageMap.end() && page->second.kind == kind && page->second.handle == handle) {
         for (uint32_t p = it->second.first; p < it->second.first + it->second.second; p++) {
            pageMap.erase(p);
         }
         it = mappings.erase(it);
      } else {
         ++it;
      }
   }
}

}  // namespace

void
IOPort_Register(uint16_t port, IOPortHandler handler, void *context, const char *name, int,
                void *, UserRecMutex *ownerLock)
{
   SetPort(port, {handler, context, name, ownerLock, IOPORT_KIND_PLAIN, nullptr, 0, nullptr});
}

void
IOPort_RegisterString(uint16_t port, IOPortHandler handler, void *context, const char *name,
                      int, int)
{
   /* String ports carry no lock of their own: they run under the VM-wide device lock. */
   SetPort(port, {handler, context, name, nullptr, IOPORT_KIND_STRING, nullptr, 0, nullptr});
}

void
IOPort_RegisterShared(SharedCell *cell, uint16_t port, IOPortHandler handler, void *context,
                      const char *name, int, UserRecMutex *ownerLock)
{
   SetPort(port, {handler, context, name, ownerLock, IOPORT_KIND_SHARED, cell, 0, nullptr});
}

void
IOPort_RegisterMonitor(uint16_t port, uint32_t monitorHandler, void *sharedBlock,
                       const char *name, int, void *, UserRecMutex *ownerLock)
{
   SetPort(port, {nullptr, nullptr, name, ownerLock, IOPORT_KIND_MONITOR, nullptr,
                  monitorHandler, sharedBlock});
}

void
IOPort_Unregister(uint16_t first, uint32_t count)
{
   for (uint32_t i = 0; i < count && first + i < IOPORT_COUNT; i++) {
      ioPorts[first + i] = PortEntry{};
   }
}

void
IOPort_UnregisterShared(uint16_t port, SharedCell *cell)
{
   if (ioPorts[port].kind == IOPORT_KIND_SHARED && ioPorts[port].cell == cell) {
      ioPorts[port] = PortEntry{};
   }
}

IOPortInfo
IOPort_Describe(uint16_t port)
{
   const PortEntry &e = ioPorts[port];
   return {e.kind, e.name, e.cell, e.monitorHandler, e.sharedBlock};
}

uint32_t
IOPort_AllOnes(uint32_t size)
{
   return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

bool
IOPort_Access(uint16_t port, uint32_t size, uint32_t direction, uint32_t count, void *value)
{
   const PortEntry &e = ioPorts[port];
   IOPortHandler handler = e.handler;
   if (handler == nullptr || e.kind == IOPORT_KIND_MONITOR) {
      if ((direction & IOPORT_DIR_READ) != 0) {
         FillOnes(value, size, count != 0 ? count : 1);
      }
      return false;
   }
   /* The handler may unregister its own port (a BAR that moves): keep what is used after it. */
   void *context = e.context;
   UserRecMutex *lock = e.lock;
   bool string = e.kind == IOPORT_KIND_STRING;
   if (lock != nullptr) {
      UserRecMutex_Lock(lock);
   }
   int handled = 0;
   if (count <= 1 || string) {
      handled = handler(context, port, count != 0 ? count : 1, size, direction, value);
   } else {
      /* A string access to a port without string support: one access per element. */
      uint8_t *at = static_cast<uint8_t *>(value);
      for (uint32_t i = 0; i < count; i++) {
         uint32_t word = 0;
         memcpy(&word, at + (size_t)i * size, size);
         handled |= handler(context, port, 1, size, direction, &word);
         memcpy(at + (size_t)i * size, &word, size);
      }
   }
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
   return handled != 0;
}

bool
IOPort_CheckByteAccess(const char *name, uint16_t port, uint32_t size, uint32_t direction,
                       uint32_t *value)
{
   if (size == 1) {
      return true;
   }
   if (widthLogged.insert({port, size}).second) {
      Log_Message("%s: %u-byte %s of byte register 0x%x.\n", name != nullptr ? name : "IOPort",
                  size, (direction & IOPORT_DIR_READ) != 0 ? "read" : "write", port);
   }
   if ((direction & IOPORT_DIR_READ) != 0) {
      *value = IOPort_AllOnes(size);
   }
   return false;
}

/* ---- windows ---- */

uint32_t
Mmio_RegisterMonitor(uint32_t accessKind, uint32_t pageCount, const char *name, uint32_t,
                     uint32_t, uint32_t)
{
   if (accessKind != 1 && accessKind != 2 && accessKind != 4 && accessKind != 8) {
      Log_Warning("Mmio: %s asks for access kind %u.\n", name, accessKind);
      return MMIO_MAX_HANDLES;
   }
   for (uint32_t h = 0; h < MMIO_MAX_HANDLES; h++) {
      if (!monWindows[h].used) {
         monWindows[h] = {true, name, pageCount};
         return h;
      }
   }
   Log_Warning("Mmio: no monitor window left for %s.\n", name);
   return MMIO_MAX_HANDLES;
}

uint32_t
Mmio_MapMonitor(uint32_t handle, uint32_t guestPage, uint32_t, uint32_t, uint32_t accessFlags,
                uint32_t)
{
   if (handle >= MMIO_MAX_HANDLES || !monWindows[handle].used) {
      return MMIO_NO_MAPPING;
   }
   return AddMapping(guestPage, 1, {2, handle, guestPage, accessFlags, 0});
}

uint32_t
PciDev_Register(uint32_t, uint32_t, const char *name, MmioHandler handler,
                UserRecMutex *ownerLock, void *context)
{
   for (uint32_t h = 0; h < MMIO_MAX_HANDLES; h++) {
      if (!pciDevs[h].used) {
         pciDevs[h] = {true, name, handler, ownerLock, context};
         return h;
      }
   }
   Log_Warning("Mmio: no PCI device handle left for %s.\n", name);
   return MMIO_MAX_HANDLES;
}

void
PciDev_Unregister(uint32_t handle)
{
   if (handle >= MMIO_MAX_HANDLES) {
      return;
   }
   RemoveMappingsOf(1, handle);
   pciDevs[handle] = PciDevEntry{};
}

uint32_t
Mmio_Map(uint32_t handle, uint32_t firstPage, uint32_t, uint32_t flags)
{
   if (handle >= MMIO_REGION_HANDLE_BASE) {
      uint32_t slot = handle - MMIO_REGION_HANDLE_BASE;
      if (slot >= MEMREGION_MAX_SLOTS || !regions[slot].used) {
         return MMIO_NO_MAPPING;
      }
      return AddMapping(firstPage, regions[slot].pages, {3, slot, firstPage, flags, 0});
   }
   return Mmio_MapPages(handle, firstPage, 1, 0, flags);
}

uint32_t
Mmio_MapPages(uint32_t handle, uint32_t firstPage, uint32_t pageCount, uint32_t, uint32_t flags)
{
   if (handle >= MMIO_MAX_HANDLES || !pciDevs[handle].used || pageCount == 0) {
      return MMIO_NO_MAPPING;
   }
   return AddMapping(firstPage, pageCount, {1, handle, firstPage, flags, 0});
}

void
Mmio_Unmap(uint32_t mapping)
{
   auto it = mappings.find(mapping);
   if (it == mappings.end()) {
      return;
   }
   for (uint32_t p = it->second.first; p < it->second.first + it->second.second; p++) {
      pageMap.erase(p);
   }
   mappings.erase(it);
}

int
Mmio_DescribePage(uint32_t guestPage)
{
   auto it = pageMap.find(guestPage);
   return it == pageMap.end() ? 0 : it->second.kind;
}

bool
Mmio_Access(uint64_t address, uint32_t size, uint32_t direction, void *value)
{
   auto it = pageMap.find((uint32_t)(address / MMIO_PAGE_SIZE));
   bool read = (direction & IOPORT_DIR_READ) != 0;
   if (it != pageMap.end() && it->second.kind == 1) {
      const PciDevEntry d = pciDevs[it->second.handle];
      if (d.lock != nullptr) {
         UserRecMutex_Lock(d.lock);
      }
      int handled = d.handler(d.context, address, size, direction, value);
      if (d.lock != nullptr) {
         UserRecMutex_Unlock(d.lock);
      }
      return handled != 0;
   }
   if (it != pageMap.end() && it->second.kind == 3) {
      const Region &r = regions[it->second.handle];
      uint64_t offset = address - (uint64_t)it->second.firstPage * MMIO_PAGE_SIZE;
      if (offset + size <= (uint64_t)r.pages * MMIO_PAGE_SIZE) {
         if (read) {
            memcpy(value, r.memory + offset, size);
            return true;
         }
         if ((it->second.accessFlags & GUESTMEM_ACCESS_WRITE) != 0) {
            memcpy(r.memory + offset, value, size);
            return true;
         }
         return false;
      }
   }
   if (read) {
      memset(value, 0xFF, size);
   }
   return false;
}

/* ---- regions ---- */

uint32_t
MemRegion_Alloc(uint32_t pageCount, uint32_t, const char *name)
{
   if (pageCount == 0) {
      return MEMREGION_NONE;
   }
   for (uint32_t s = 0; s < MEMREGION_MAX_SLOTS; s++) {
      if (!regions[s].used) {
         void *m = mmap(nullptr, (size_t)pageCount * MMIO_PAGE_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (m == MAP_FAILED) {
            Log_Warning("MemRegion: %u pages for %s refused by the host.\n", pageCount, name);
            return MEMREGION_NONE;
         }
         regions[s] = {true, true, name, static_cast<uint8_t *>(m), pageCount};
         return s;
      }
   }
   Log_Warning("MemRegion: no slot left for %s.\n", name);
   return MEMREGION_NONE;
}

uint32_t
MemRegion_Wrap(uint32_t pageCount, uint32_t, const char *name, void *memory)
{
   if (memory == nullptr || pageCount == 0) {
      return MEMREGION_MAX_SLOTS;
   }
   for (uint32_t s = 0; s < MEMREGION_MAX_SLOTS; s++) {
      if (!regions[s].used) {
         regions[s] = {true, false, name, static_cast<uint8_t *>(memory), pageCount};
         return s;
      }
   }
   Log_Warning("MemRegion: no slot left for %s.\n", name);
   return MEMREGION_MAX_SLOTS;
}

void
MemRegion_Place(uint64_t windowBase, uint32_t pageCount, uint32_t)
{
   Log_Message("MemRegion: %u pages placed in the monitor's window at 0x%llx.\n", pageCount,
               (unsigned long long)windowBase);
}

void *
MemRegion_Map(uint32_t slot, uint32_t, uint32_t, uint32_t length, uint32_t,
              uint32_t accessFlags, GuestMemMapping **handle)
{
   if (slot >= MEMREGION_MAX_SLOTS || !regions[slot].used ||
       length > (uint64_t)regions[slot].pages * MMIO_PAGE_SIZE) {
      if (handle != nullptr) {
         *handle = nullptr;
      }
      return nullptr;
   }
   GuestMemMapping *h = GuestMemTrack(regions[slot].memory, length, accessFlags);
   if (handle != nullptr) {
      *handle = h;
   }
   return regions[slot].memory;
}

void
MemRegion_Free(uint32_t slot)
{
   if (slot >= MEMREGION_MAX_SLOTS || !regions[slot].used) {
      return;
   }
   RemoveMappingsOf(3, slot);
   if (regions[slot].owned) {
      munmap(regions[slot].memory, (size_t)regions[slot].pages * MMIO_PAGE_SIZE);
   }
   regions[slot] = Region{};
}

uint32_t
MemRegion_Pages(uint32_t slot)
{
   return slot < MEMREGION_MAX_SLOTS && regions[slot].used ? regions[slot].pages : 0;
}

void
IOPort_ResetAll(void)
{
   for (auto &p : ioPorts) {
      p = PortEntry{};
   }
   for (auto &d : pciDevs) {
      d = PciDevEntry{};
   }
   for (auto &w : monWindows) {
      w = MonWindow{};
   }
   for (uint32_t s = 0; s < MEMREGION_MAX_SLOTS; s++) {
      MemRegion_Free(s);
   }
   pageMap.clear();
   mappings.clear();
   widthLogged.clear();
}
