/*
 * devGuestMem.cpp --
 *
 *    Guest-memory mappings and the guest-channel register file of the
 *    device layer (contract in devGuestMem.h).
 */
#include "qor/devices/devGuestMem.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/vmMem.h"

// Turns guest address ranges into host pointers, counts the mappings handed out, and keeps a
// register file for each thread and a list of invalidated ranges. GuestMem_Map makes a handle for
// a range it could map, and the caller gives it back through GuestMem_Unmap; GuestMem_Read and
// GuestMem_Write do both around one copy. The count kept between the two calls is what
// GuestMem_CheckNoMappings tests at a checkpoint step. Invalidated ranges pile up until
// GuestMem_TakeInvalidated empties the list.
struct GuestMemMapping {
   void *host;
   uint64_t length;
   uint32_t accessFlags;
};

namespace {

std::atomic<int> liveMappings{0};
#ifndef NDEBUG
std::mutex liveLock;
std::unordered_set<GuestMemMapping *> liveSet;
#endif

thread_local GuestRegFile *currentRegs = nullptr;

/* The RAM mapping of the recorded guest mappings that holds page, or NULL. */
const VmMemMapping *
RamMappingOf(uint64_t page)
{
   // page is a page number, not an address, and a mapping ends just before guestPage + pages. The
   // cast makes that sum 64-bit, so it cannot wrap in 32 bits.
   for (int i = 0; i < VmMem_MappingCount(); i++) {
      const VmMemMapping *m = VmMem_MappingAt(i);
      if (m->kind == VMMEM_KIND_RAM && page >= m->guestPage && page < (uint64_t)m->guestPage + m->pages) {
         return m;
      }
   }
   return nullptr;
}

/* Why [address, address + length) has no host bytes (a failure value). */
intptr_t
MapFailure(uint64_t address, uint64_t length)
{
   // This test has to come first: with length 0, address + length - 1 below would name the byte
   // before the range.
   if (length == 0) {
      return GUESTMEM_MAP_EMPTY;
   }
   const VmMemMapping *first = RamMappingOf(address >> VMMEM_PAGE_SHIFT);
   if (first == nullptr) {
      return GUESTMEM_MAP_OUTSIDE;
   }
   const VmMemMapping *last = RamMappingOf((address + length - 1) >> VMMEM_PAGE_SHIFT);
   // ACROSS means that both ends lie in RAM but in two different mappings. A last page without
   // RAM, or one in the first mapping itself, gives BEYOND.
   return last != nullptr && last != first ? GUESTMEM_MAP_ACROSS : GUESTMEM_MAP_BEYOND;
}

}  // namespace

bool
GuestMem_ContainsRange(uint64_t address, uint64_t length)
{
   // Without the wrap test, last could fall below the first page, and the loop would return true
   // without looking at a page.
   if (length == 0 || address + length < address) {
      return false;
   }
   uint64_t last = (address + length - 1) >> VMMEM_PAGE_SHIFT;
   // Going page by page lets a range pass that runs over two adjoining RAM mappings, the case
   // MapFailure calls ACROSS.
   for (uint64_t page = address >> VMMEM_PAGE_SHIFT; page <= last; page++) {
      if (RamMappingOf(page) == nullptr) {
         return false;
      }
   }
   return true;
}

GuestMemMapping *
GuestMemTrack(void *host, uint64_t length, uint32_t accessFlags)
{
   GuestMemMapping *h = new GuestMemMapping{host, length, accessFlags};
   liveMappings++;
#ifndef NDEBUG
   std::lock_guard<std::mutex> g(liveLock);
   liveSet.insert(h);
#endif
   return h;
}

void *
GuestMem_Map(uint32_t addressLow, uint32_t addressHigh, uint32_t length, uint32_t,
             uint32_t accessFlags, GuestMemMapping **handle)
{
   uint64_t address = (uint64_t)addressHigh << 32 | addressLow;
   if (handle != nullptr) {
      *handle = nullptr;
   }
   uint8_t *host = length != 0 ? VmMem_GuestToHost(address, length) : nullptr;
   if (host == nullptr) {
      // The reason for the failure travels in the pointer, so callers test the result with
      // GuestMem_MapFailed and not against null.
      return reinterpret_cast<void *>(MapFailure(address, length));
   }
   GuestMemMapping *h = GuestMemTrack(host, length, accessFlags);
   if (handle != nullptr) {
      *handle = h;
   } else {
      /* Nobody can release it: the caller only wanted to know the bytes exist. */
      GuestMem_Unmap(&h);
   }
   return host;
}

void
GuestMem_Unmap(GuestMemMapping **handle)
{
   if (handle == nullptr || *handle == nullptr) {
      return;
   }
#ifndef NDEBUG
   {
      std::lock_guard<std::mutex> g(liveLock);
      // Catches a second release through a copy of the handle; a repeat through the same variable
      // finds null and returns above.
      if (liveSet.erase(*handle) == 0) {
         Panic("GuestMem: a mapping released twice.\n");
      }
   }
#endif
   liveMappings--;
   delete *handle;
   *handle = nullptr;
}

bool
GuestMem_Write(uint32_t length, uint32_t addressLow, uint32_t addressHigh, const void *source)
{
   GuestMemMapping *h = nullptr;
   void *p = GuestMem_Map(addressLow, addressHigh, length, 0, GUESTMEM_ACCESS_WRITE, &h);
   if (GuestMem_MapFailed(p)) {
      return false;
   }
   memcpy(p, source, length);
   GuestMem_Unmap(&h);
   return true;
}

bool
GuestMem_Read(uint32_t length, uint32_t addressLow, uint32_t addressHigh, void *destination)
{
   GuestMemMapping *h = nullptr;
   void *p = GuestMem_Map(addressLow, addressHigh, length, 0, GUESTMEM_ACCESS_READ, &h);
   if (GuestMem_MapFailed(p)) {
      return false;
   }
   memcpy(destination, p, length);
   GuestMem_Unmap(&h);
   return true;
}

int
GuestMem_LiveMappings(void)
{
   return liveMappings.load();
}

void
GuestMem_CheckNoMappings(const char *step)
{
#ifndef NDEBUG
   // Only debug builds stop here; with NDEBUG a mapping still held goes unnoticed.
   int live = liveMappings.load();
   if (live != 0) {
      Panic("GuestMem: %d guest memory mapping(s) still held at checkpoint step %s.\n", live,
            step);
   }
#else
   (void)step;
#endif
}

GuestRegFile *
GuestReg_SetFile(GuestRegFile *file)
{
   // The previous file is returned so that a caller can put it back afterwards. The setting holds
   // for the calling thread alone.
   GuestRegFile *old = currentRegs;
   currentRegs = file;
   return old;
}

GuestRegFile *
GuestReg_GetFile(void)
{
   return currentRegs;
}

uint32_t
GuestReg_Get(int index)
{
   // A missing file or a bad index reads as 0, which a caller cannot tell from a register that
   // holds 0.
   if (currentRegs == nullptr || index < 0 || index >= GUESTREG_COUNT) {
      return 0;
   }
   return currentRegs->r[index];
}

void
GuestReg_Set(int index, uint32_t value)
{
   if (currentRegs != nullptr && index >= 0 && index < GUESTREG_COUNT) {
      currentRegs->r[index] = value;
   }
}

namespace {

std::vector<GuestMemInvalidRange> invalidated;

}  // namespace

void
GuestMem_Invalidate(uint32_t zero1, uint32_t first, uint32_t zero2, uint32_t lengthMinus1)
{
   invalidated.push_back({(uint64_t)zero1 << 32 | first, (uint64_t)zero2 << 32 | lengthMinus1});
}

std::vector<GuestMemInvalidRange>
GuestMem_TakeInvalidated(void)
{
   std::vector<GuestMemInvalidRange> out;
   // The swap leaves the list empty, so a range is handed out once.
   out.swap(invalidated);
   return out;
}
