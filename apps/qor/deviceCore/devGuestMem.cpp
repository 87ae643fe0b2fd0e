/*
 * devGuestMem.cpp --
 *
 *    Guest-memory mappings and the guest-channel register file of the
 *    device layer (contract in devGuestMem.h).
 */
#include "qor/deviceCore/devGuestMem.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/guestRam/vmMem.h"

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

/*
 * Released mapping records the releasing thread keeps for its next
 * mappings (a few; the rest go back to the heap): a device maps guest
 * memory for every request it takes.
 */
class SpareRecords {
public:
   SpareRecords() = default;
   SpareRecords(const SpareRecords &) = delete;
   SpareRecords &operator=(const SpareRecords &) = delete;
   /* The thread ends: the kept records go, and later releases (static destructors) free theirs. */
   ~SpareRecords()
   {
      for (int i = 0; i < count_; i++) {
         delete records_[i];
      }
      count_ = 0;
      closed_ = true;
   }
   GuestMemMapping *Take() { return count_ > 0 ? records_[--count_] : nullptr; }
   /* False when the thread keeps enough already. */
   bool Keep(GuestMemMapping *h)
   {
      if (closed_ || count_ == kKept) {
         return false;
      }
      records_[count_++] = h;
      return true;
   }

private:
   static constexpr int kKept = 8;
   GuestMemMapping *records_[kKept] = {};
   int count_ = 0;
   bool closed_ = false;
};

thread_local SpareRecords spareRecords;

/* The RAM mapping of the recorded guest mappings that holds page, or NULL. */
const VmMemMapping *
RamMappingOf(uint64_t page)
{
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
   if (length == 0) {
      return GUESTMEM_MAP_EMPTY;
   }
   const VmMemMapping *first = RamMappingOf(address >> VMMEM_PAGE_SHIFT);
   if (first == nullptr) {
      return GUESTMEM_MAP_OUTSIDE;
   }
   const VmMemMapping *last = RamMappingOf((address + length - 1) >> VMMEM_PAGE_SHIFT);
   return last != nullptr && last != first ? GUESTMEM_MAP_ACROSS : GUESTMEM_MAP_BEYOND;
}

/* The host bytes of [address, address + length), or NULL (none, or an empty range). */
uint8_t *
BriefBytes(uint32_t addressLow, uint32_t addressHigh, uint32_t length)
{
   uint64_t address = (uint64_t)addressHigh << 32 | addressLow;
   return length != 0 ? VmMem_GuestToHost(address, length) : nullptr;
}

}  // namespace

bool
GuestMem_ContainsRange(uint64_t address, uint64_t length)
{
   if (length == 0 || address + length < address) {
      return false;
   }
   uint64_t last = (address + length - 1) >> VMMEM_PAGE_SHIFT;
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
   GuestMemMapping *h = spareRecords.Take();
   if (h != nullptr) {
      *h = GuestMemMapping{host, length, accessFlags};
   } else {
      h = new GuestMemMapping{host, length, accessFlags};
   }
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
   uint8_t *host = BriefBytes(addressLow, addressHigh, length);
   if (host == nullptr) {
      return reinterpret_cast<void *>(MapFailure(address, length));
   }
   /* Without a handle nobody can release it: the caller only wanted to know the bytes exist. */
   if (handle != nullptr) {
      *handle = GuestMemTrack(host, length, accessFlags);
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
      if (liveSet.erase(*handle) == 0) {
         Panic("GuestMem: a mapping released twice.\n");
      }
   }
#endif
   liveMappings--;
   if (!spareRecords.Keep(*handle)) {
      delete *handle;
   }
   *handle = nullptr;
}

/*
 * The copies hold no mapping: the bytes are not kept past the call, so no
 * checkpoint step can find them held.
 */
bool
GuestMem_Write(uint32_t length, uint32_t addressLow, uint32_t addressHigh, const void *source)
{
   uint8_t *p = BriefBytes(addressLow, addressHigh, length);
   if (p == nullptr) {
      return false;
   }
   memcpy(p, source, length);
   return true;
}

bool
GuestMem_ReadPhys(uint32_t length, uint32_t addressLow, uint32_t addressHigh, void *destination)
{
   const uint8_t *p = BriefBytes(addressLow, addressHigh, length);
   if (p == nullptr) {
      return false;
   }
   memcpy(destination, p, length);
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
   out.swap(invalidated);
   return out;
}
