/*
 * vmMem.cpp --
 *
 *    The VM core's guest RAM (see vmMem.h): an anonymous mapping that the
 *    host commits on first touch, a short list of mappings, and the
 *    checkpoint block items of its ranges.
 */
#include "qor/guestRam/vmMem.h"

#include "qor/checkpointItems.h"

#include "log/log.h"

#include <sys/mman.h>

#include <cerrno>

#include <cstring>

namespace {

// While an image exists, image and size describe one live mapping; without one they are null and
// 0. Only the first count entries of mappings are valid.
struct VmMemState {
   uint8_t *image = nullptr;
   uint64_t size = 0;
   uint32_t setupKind = 0;
   int count = 0;
   VmMemMapping mappings[VMMEM_MAX_MAPPINGS];
   VmMemChannelHook hook = nullptr;
   void *hookData = nullptr;
};

VmMemState st;

/* Kept apart from the image's state: they outlive its release. */
struct VmMemCoreStates {
   int32_t first = 0;
   bool second = false;
};
VmMemCoreStates coreStates;

#define VMMEM_ITEM "mainMem"

}  // namespace

// Touches no memory: it empties the mapping table and reports the kind chosen beforehand through
// VmMem_SetSetupKind. The image comes from VmMem_Reserve.
uint32_t
VmMem_Setup(uint32_t pages, uint32_t granularity, uint64_t addressLimit)
{
   Log_Message("VMMEM: set-up of %u pages (granularity %u, limit 0x%llx), kind %u.\n", pages,
               granularity, (unsigned long long)addressLimit, st.setupKind);
   st.count = 0;
   return st.setupKind;
}

void
VmMem_SetSetupKind(uint32_t kind)
{
   st.setupKind = kind;
}

bool
VmMem_Reserve(uint64_t bytes)
{
   // The old image goes first, so a failed reservation leaves no image at all, and pointers into
   // the old one become invalid. Recorded mappings stay.
   if (st.image != nullptr) {
      munmap(st.image, st.size);
      st.image = nullptr;
      st.size = 0;
   }
   // mmap refuses a zero length, and the second test keeps the size_t cast below from truncating
   // on a 32-bit host.
   if (bytes == 0 || bytes > (uint64_t)SIZE_MAX) {
      return false;
   }
   // MAP_NORESERVE asks for address space without setting swap aside, so success here does not
   // promise that the host can back every page later.
   void *p = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   if (p == MAP_FAILED) {
      Log_Warning("VMMEM: %llu bytes of guest memory could not be reserved: %s\n",
                  (unsigned long long)bytes, strerror(errno));
      return false;
   }
   st.image = static_cast<uint8_t *>(p);
   st.size = bytes;
   return true;
}

void
VmMem_Map(uint32_t guestPage, uint32_t pages, uint32_t imagePage, int32_t kind)
{
   if (pages == 0) {
      return;
   }
   if (st.count == VMMEM_MAX_MAPPINGS) {
      Log_Warning("VMMEM: mapping table full; 0x%x+0x%x not recorded.\n", guestPage, pages);
      return;
   }
   // The order of recording matters: VmMem_GuestToHost takes the first RAM entry that fits.
   st.mappings[st.count++] = VmMemMapping{guestPage, pages, imagePage, kind};
}

void
VmMem_ClearMappings(void)
{
   st.count = 0;
}

int
VmMem_MappingCount(void)
{
   return st.count;
}

const VmMemMapping *
VmMem_MappingAt(int index)
{
   // The pointer leads into the table itself, so the entry can be overwritten once the mappings
   // are cleared and recorded anew.
   return index >= 0 && index < st.count ? &st.mappings[index] : nullptr;
}

void
VmMem_FinishSetup(void)
{
   Log_Message("VMMEM: %d mappings over %llu bytes.\n", st.count, (unsigned long long)st.size);
}

uint8_t *
VmMem_GetImage(void)
{
   return st.image;
}

uint64_t
VmMem_GetImageSize(void)
{
   return st.size;
}

uint8_t *
VmMem_GuestToHost(uint64_t address, uint64_t length)
{
   if (st.image == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < st.count; i++) {
      const VmMemMapping &m = st.mappings[i];
      // Widened before the shift: guest page 0x100000 is address 0x100000000, which 32 bits would
      // cut to 0.
      uint64_t first = (uint64_t)m.guestPage << VMMEM_PAGE_SHIFT;
      uint64_t end = first + ((uint64_t)m.pages << VMMEM_PAGE_SHIFT);
      // Comparing length with the remainder avoids overflow in address + length; address < end is
      // already established. A span crossing into a neighbouring mapping fails here, even if the
      // image is contiguous.
      if (m.kind != VMMEM_KIND_RAM || address < first || address >= end ||
          length > end - address) {
         continue;
      }
      // With guestPage 0x100000 and imagePage 0xC0000, address 0x100002000 lies 0x2000 into the
      // mapping and gives image offset 0xC0002000.
      uint64_t offset = ((uint64_t)m.imagePage << VMMEM_PAGE_SHIFT) + (address - first);
      return offset + length <= st.size ? st.image + offset : nullptr;
   }
   return nullptr;
}

int
VmMem_Checkpoint(CheckpointCtx *ctx, const VmMemRange *ranges, int count)
{
   VmMemRange whole = {0, 0, (uint32_t)(st.size >> VMMEM_PAGE_SHIFT)};
   if (count == 0) {
      ranges = &whole;
      count = 1;
   }
   for (int i = 0; i < count; i++) {
      uint64_t offset = (uint64_t)ranges[i].imagePage << VMMEM_PAGE_SHIFT;
      uint64_t bytes = (uint64_t)ranges[i].pages << VMMEM_PAGE_SHIFT;
      // The offset is tested before the subtraction, which would otherwise wrap.
      if (st.image == nullptr || offset > st.size || bytes > st.size - offset) {
         Log_Warning("VMMEM: range %d (image page 0x%x, 0x%x pages) is outside the memory.\n",
                     i, ranges[i].imagePage, ranges[i].pages);
         return 0;
      }
      int r = Checkpoint_BlockWithProgress(ctx, VMMEM_ITEM, i, -1, st.image + offset, bytes,
                                           VMMEM_PAGE_SIZE - 1);
      // The result is passed on unchanged so that the caller can tell cancellation from failure.
      // Ranges already moved are not undone.
      if (r != 1) {
         Log_Warning("VMMEM: range %d could not be %s.\n", i,
                     Checkpoint_IsSaving(ctx) ? "saved" : "restored");
         return r;
      }
   }
   return 1;
}

void
VmMem_SetCoreStates(int32_t first, bool second)
{
   coreStates.first = first;
   coreStates.second = second;
}

bool
VmMem_CoreMovesMemory(void)
{
   return coreStates.second && (coreStates.first == 2 || coreStates.first == 5);
}

void
VmMem_Release(void)
{
   if (st.image != nullptr) {
      munmap(st.image, st.size);
   }
   // Cleared so that a second release does nothing and lookups return null. The set-up kind and
   // the channel hook survive.
   st.image = nullptr;
   st.size = 0;
   st.count = 0;
}

// Only the old hook is returned, not its data, so a caller that wants to reinstall it must supply
// that pointer itself.
VmMemChannelHook
VmMem_SetChannelHook(VmMemChannelHook hook, void *data)
{
   VmMemChannelHook old = st.hook;
   st.hook = hook;
   st.hookData = data;
   return old;
}

void
VmMem_ChannelSend(const void *event, size_t length)
{
   // The hook runs synchronously in the caller; without one the event is dropped.
   if (st.hook != nullptr) {
      st.hook(event, length, st.hookData);
   }
}
