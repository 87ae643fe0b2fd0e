/*
 * guestMem.cpp --
 *
 *    The "memory" device (see guestMem.h): size checks at power-on, the
 *    layout and the hole, the memory channel's events, and the layout's
 *    checkpoint items around the core's memory transfer.
 */
#include "qor/state/guestMem.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestRam/vmMem.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "user/msg.h"

#include <cstring>

namespace {

// These names are the checkpoint's keys, used for both saving and restoring. Changing one makes
// the item unfindable in checkpoints written before.
#define GUESTMEM_ITEM_LAYOUT "layout"
#define GUESTMEM_ITEM_COUNT "rangeCount"
#define GUESTMEM_ITEM_IMAGE "rangeImagePage"
#define GUESTMEM_ITEM_GUEST "rangeGuestPage"
#define GUESTMEM_ITEM_PAGES "rangePages"

enum { GUESTMEM_LAYOUT_VALUE = 0xFFFF, GUESTMEM_REPLAY_MODE = 4, GUESTMEM_MAIN_MODE_4 = 4 };

struct GuestMemState {
   // 0 means not decided yet: GuestMem_Init then takes the configured size, while a size set
   // beforehand is kept.
   int32_t sizeMb = 0;
   // 0 means unknown; a restore then falls back to the checkpoint's size, and after that to
   // sizeMb.
   int32_t restoredMb = 0;
   bool created = false;
   uint32_t mapKind = 0;
   GuestMemLayout layout = {};
   // Set when a layout request is answered during replay, and cleared once a notification covers
   // all of the memory. In between, further layout requests are turned away.
   bool channelOnce = false;
};

GuestMemState st;
DeviceDesc memoryDesc;

bool
GuestMemHighMemory(void)
{
   return Config_GetBool(false, "%s", GUESTMEM_SETTING_HIGH);
}

uint32_t
GuestMemLowLimitPages(void)
{
   // 256 pages of 4 KiB make one MB, so a limit of 3072 MB is 786432 pages.
   return (uint32_t)Config_GetLong(GUESTMEM_DEFAULT_LOW_LIMIT_MB, "%s",
                                   GUESTMEM_SETTING_LOW_LIMIT) * 256u;
}

/* The execution state the memory channel tests. */
bool
GuestMemReplaying(void)
{
   return Monitor_Get()->modeWord() == GUESTMEM_REPLAY_MODE;
}

/* The VM's main mode 4: the memory comes from a saved state, its size from the checkpoint. */
bool
GuestMemMainMode4(void)
{
   const VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->mainMode == GUESTMEM_MAIN_MODE_4;
}

// Derives hole, last address and ranges from l->pages, which must be set before. For 4096 MB
// (1048576 pages) with a hole of 262144 pages at 786432, the first range is pages 0 to 786431, and
// the second takes the remaining 262144 image pages to guest page 1048576. The last address is
// then 1310720 * 4096 - 1 = 0x13FFFFFFF.
void
GuestMemSetHole(GuestMemLayout *l, int32_t start, uint32_t length)
{
   l->holeStart = start;
   l->holeLength = start == GUESTMEM_NO_HOLE ? 0 : length;
   // Widened before the multiplication, since the byte count passes 32 bits from 4 GB on.
   l->lastAddress = ((uint64_t)l->pages + l->holeLength) * VMMEM_PAGE_SIZE - 1;
   if (start == GUESTMEM_NO_HOLE) {
      // No ranges stands for guest pages equal to image pages, and is also what a checkpoint of
      // such a machine records.
      l->rangeCount = 0;
      return;
   }
   uint32_t s = (uint32_t)start;
   l->rangeCount = 2;
   l->ranges[0] = GuestMemRange{0, 0, s};
   l->ranges[1] = GuestMemRange{s, s + l->holeLength, l->pages - s};
}

/* Records the guest mappings of the layout over the image. */
void
GuestMemMapRanges(const GuestMemLayout *l)
{
   // Starting from nothing lets a restore call this again with another layout.
   VmMem_ClearMappings();
   if (l->holeStart == GUESTMEM_NO_HOLE) {
      VmMem_Map(0, l->pages, 0, VMMEM_KIND_RAM);
   } else {
      uint32_t s = (uint32_t)l->holeStart;
      VmMem_Map(0, s, 0, VMMEM_KIND_RAM);
      // The image has no gap: the guest pages above the hole continue at image page s, right after
      // the lower part.
      VmMem_Map(s + l->holeLength, l->pages - s, s, VMMEM_KIND_RAM);
   }
   uint32_t low = GuestMemLowLimitPages();
   if (low < GUESTMEM_4GB_PAGE) {
      // Marked up to 4 GB even when the layout has no hole of its own.
      VmMem_Map(low, GUESTMEM_4GB_PAGE - low, 0, VMMEM_KIND_HOLE);
   }
   // Pages 160 to 191 are addresses 0xA0000 to 0xBFFFF, the PC's legacy video area. They are
   // recorded after the RAM that spans them.
   VmMem_Map(160, 32, 0, VMMEM_KIND_LEGACY);
}

// The device's remove callback, which undoes GuestMem_Init. The restored size is kept; only
// GuestMem_Reset or its setter changes it.
void
GuestMemFree(DeviceDesc *desc)
{
   VmMem_Release();
   st.created = false;
   /* The next power-on takes the size afresh (configured, restored or admitted). */
   st.sizeMb = 0;
   st.layout = GuestMemLayout{};
   st.layout.holeStart = GUESTMEM_NO_HOLE;
   st.channelOnce = false;
   Log_Message("MEMORY: released.\n");
   Device_Cleanup(desc);
}

}  // namespace

void
GuestMem_ComputeLayout(uint32_t sizeMb, bool highMemory, uint32_t lowLimitPages,
                       GuestMemLayout *layout)
{
   *layout = GuestMemLayout{};
   layout->pages = sizeMb * 256u;
   // Memory that ends exactly at the limit needs no hole. With a limit of 3072 MB, 3072 MB stays
   // in one piece and 3076 MB is split.
   bool hole = highMemory && lowLimitPages < layout->pages;
   GuestMemSetHole(layout, hole ? (int32_t)lowLimitPages : GUESTMEM_NO_HOLE,
                   hole ? GUESTMEM_4GB_PAGE - lowLimitPages : 0);
}

// Accepts only what GuestMemSetHole could have produced for this size, apart from a single full
// range, which counts as no hole. The layout is overwritten even when the answer is false, so
// callers pass a scratch copy.
bool
GuestMem_CheckRestoredRanges(const GuestMemRange *ranges, uint32_t count, uint32_t restoredMb,
                             GuestMemLayout *layout)
{
   uint32_t pages = restoredMb * 256u;
   if (count == 0) {
      // No ranges recorded: the layout is computed from the present settings.
      GuestMem_ComputeLayout(restoredMb, GuestMemHighMemory(), GuestMemLowLimitPages(), layout);
      return true;
   }
   *layout = GuestMemLayout{};
   layout->pages = pages;
   if (count == 1) {
      if (ranges[0].imagePage != 0 || ranges[0].guestPage != 0 || ranges[0].pages != pages) {
         return false;
      }
      GuestMemSetHole(layout, GUESTMEM_NO_HOLE, 0);
      return true;
   }
   if (count != 2) {
      return false;
   }
   uint32_t s = ranges[0].pages;
   // The split must lie on a 4 MB boundary (1024 pages) below 4 GB, with the second range
   // continuing the image and starting at 4 GB in the guest. Testing s > pages before pages - s
   // keeps the unsigned subtraction from wrapping.
   if (ranges[0].imagePage != 0 || ranges[0].guestPage != 0 || s < 1024 || s > 0xFFFFF ||
       s % 1024 != 0 || s > pages || ranges[1].imagePage != s ||
       ranges[1].guestPage != GUESTMEM_4GB_PAGE || ranges[1].pages != pages - s) {
      return false;
   }
   GuestMemSetHole(layout, (int32_t)s, GUESTMEM_4GB_PAGE - s);
   return true;
}

// Checks the size, lays out and reserves the memory, and registers the device last. Every refusal
// returns before Device_Register, so a device exists only for a complete setup.
bool
GuestMem_Init(void)
{
   if (st.sizeMb == 0) {
      st.sizeMb = GuestMem_GetConfiguredMB();
   }
   int32_t mb = st.sizeMb;
   bool high = GuestMemHighMemory();
   // Either setting raises the limit, but only high memory can bring a hole.
   int32_t max = high || Config_GetBool(false, "%s", GUESTMEM_SETTING_LARGE)
                    ? GUESTMEM_MAX_LARGE_MB
                    : GUESTMEM_MAX_MB;
   if (mb < 1 || mb > max) {
      // Names the product only for sizes above the large limit that are still within the known
      // maximum; everything else gets the plain range message.
      if (mb > GUESTMEM_MAX_LARGE_MB && mb <= GUESTMEM_MAX_KNOWN_MB) {
         Msg_Append(GUESTMEM_MSG_RANGE_PRODUCT, mb, ProductState_GetName(), max);
      } else {
         Msg_Append(GUESTMEM_MSG_RANGE, mb, max);
      }
      return false;
   }
   if (mb % 4 != 0) {
      Msg_PostFmt(MSG_ERROR, GUESTMEM_MSG_MULTIPLE, mb);
      return false;
   }
   GuestMem_ComputeLayout((uint32_t)mb, high, GuestMemLowLimitPages(), &st.layout);
   st.channelOnce = false;
   (void)VmVmdb_PublishMemSize(mb);

   st.mapKind = VmMem_Setup(st.layout.pages, GUESTMEM_GRANULARITY, GUESTMEM_ADDRESS_LIMIT);
   // In main mode 4 nothing is reserved or mapped here, unless the core moves the memory itself.
   if (!GuestMemMainMode4() || VmMem_CoreMovesMemory()) {
      if (!VmMem_Reserve((uint64_t)st.layout.pages * VMMEM_PAGE_SIZE)) {
         Msg_Append(GUESTMEM_MSG_RESERVE, mb);
         return false;
      }
      GuestMemMapRanges(&st.layout);
   }
   memoryDesc = DeviceDesc{};
   memoryDesc.name = GUESTMEM_DEVICE_NAME;
   memoryDesc.remove = GuestMemFree;
   memoryDesc.checkpoint.checkpoint = GuestMem_Checkpoint;
   memoryDesc.checkpointSize = (uint64_t)st.layout.pages * VMMEM_PAGE_SIZE;
   Device_Register(&memoryDesc);
   st.created = true;
   VmMem_FinishSetup();
   Log_Message("MEMORY: %d MB, %u pages, hole %d+%u, last address 0x%llx.\n", mb,
               st.layout.pages, st.layout.holeStart, st.layout.holeLength,
               (unsigned long long)st.layout.lastAddress);
   return true;
}

void
GuestMem_Reset(void)
{
   // With 0 the next GuestMem_Init reads the configuration again. The current layout is not
   // touched.
   st.sizeMb = 0;
   st.restoredMb = 0;
}

int32_t
GuestMem_GetSizeMB(void)
{
   return st.sizeMb;
}

void
GuestMem_SetSizeMB(int32_t mb)
{
   st.sizeMb = mb;
}

int32_t
GuestMem_GetRestoredSizeMB(void)
{
   return st.restoredMb;
}

void
GuestMem_SetRestoredSizeMB(int32_t mb)
{
   st.restoredMb = mb;
}

int32_t
GuestMem_GetConfiguredMB(void)
{
   return Config_GetLong(GUESTMEM_DEFAULT_MB, "%s", GUESTMEM_SETTING_SIZE);
}

uint32_t
GuestMem_GetPages(void)
{
   return st.layout.pages;
}

uint64_t
GuestMem_GetBytes(void)
{
   return (uint64_t)st.layout.pages * VMMEM_PAGE_SIZE;
}

uint64_t
GuestMem_GetLastPage(void)
{
   // Counts the hole, unlike GuestMem_GetPages: 4096 MB split at 3072 MB has 1048576 pages, but
   // its last page is 1310719.
   return st.layout.lastAddress >> VMMEM_PAGE_SHIFT;
}

uint32_t
GuestMem_GetMapKind(void)
{
   return st.mapKind;
}

const GuestMemLayout *
GuestMem_GetLayout(void)
{
   return &st.layout;
}

bool
GuestMem_IsAddressValid(uint64_t address)
{
   // Compares with the upper end only; the hole is not told apart from memory.
   return address <= st.layout.lastAddress;
}

bool
GuestMem_IsRangeValid(uint64_t address, uint64_t length)
{
   if (length == 0) {
      return true;
   }
   // The first comparison catches a sum that wraps past 64 bits and would otherwise look like a
   // small, valid address.
   return address + length - 1 >= address && address + length - 1 <= st.layout.lastAddress;
}

uint32_t
GuestMem_GetMaxPage(void)
{
   // Works from the sizes rather than the layout, so it does not depend on GuestMem_Init having
   // run.
   int32_t mb = GuestMemMainMode4() ? st.restoredMb : GuestMem_GetConfiguredMB();
   uint32_t pages = (uint32_t)mb * 256u;
   uint32_t low = GuestMemLowLimitPages();
   if (!GuestMemHighMemory() || low >= pages) {
      return pages - 1;
   }
   // The pages above the limit are counted on from 4 GB: 1048576 - 786432 + 0xFFFFF = 1310719.
   return pages - low + 0xFFFFF;
}

uint64_t
GuestMem_CoreQuery(void)
{
   return VmMem_GetImageSize();
}

void
GuestMem_NotifyRange(uint32_t firstPage, uint32_t count)
{
   if (count == 0) {
      return;
   }
   uint32_t tag = st.mapKind == 1 ? 0x20000000u : st.mapKind << 22;
   // The event carries the first page and the page after the last, both marked with the map kind:
   // kind 1 has its own bit, others are shifted, so kind 2 gives 0x800000.
   uint32_t event[2] = {firstPage | tag, (firstPage + count) | tag};
   // Only a notice from page 0 over the whole memory completes a pending layout request.
   if (firstPage == 0 && count >= st.layout.pages) {
      st.channelOnce = false;
   }
   VmMem_ChannelSend(event, sizeof event);
}

bool
GuestMem_ChannelOnce(void)
{
   return st.channelOnce;
}

int
GuestMem_ChannelHandler(GuestMemChannelRequest *request)
{
   // Only the low 16 bits select the request. The handler returns 8 for all the kinds it knows,
   // also when it turns a second layout request away and leaves the answer fields as they were.
   switch (request->kind & 0xFFFF) {
   case 0:
      if (st.channelOnce) {
         Log_Warning("MEMORY: a second layout request while the first is pending.\n");
         break;
      }
      request->first = st.created;
      request->second = VmMem_GetImage() != nullptr;
      if (GuestMemReplaying()) {
         // A replay reports both as present whatever the real state, then blocks further requests
         // until the full range is announced.
         request->first = request->second = true;
         st.channelOnce = true;
      }
      break;
   case 1:
      Log_Message("MEMORY: channel request handed to the core.\n");
      break;
   case 2:
      Log_Message("MEMORY: channel range 0x%llx+0x%llx handed to the core.\n",
                  (unsigned long long)request->address, (unsigned long long)request->length);
      break;
   default:
      NOT_REACHED();
   }
   return 8;
}

// One routine for both directions: the item calls write when saving and fill the variables when
// restoring, so the order of items is the same. It returns 1 for success, 0 for a refusal, and
// passes negative results of the core's transfer on.
int
GuestMem_Checkpoint(CheckpointCtx *ctx, void *data)
{
   (void)data;
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t layoutValue = GUESTMEM_LAYOUT_VALUE;
   if (!Checkpoint_Item32(ctx, GUESTMEM_ITEM_LAYOUT, 0, 0, &layoutValue)) {
      Log_Warning("MEMORY: the checkpoint has no memory layout.\n");
      return 0;
   }
   // These snapshots carry the layout item alone, without ranges or memory.
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET ||
       ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
      return 1;
   }
   if (VmMem_CoreMovesMemory()) {
      Log_Message("MEMORY: the core %s the memory itself.\n", saving ? "saves" : "restores");
      // The core gets no ranges in this case, and the range items below are neither written nor
      // read.
      int moved = VmMem_Checkpoint(ctx, nullptr, 0);
      return moved == 1 ? 1 : moved < 0 ? moved : 0;
   }
   GuestMemRange ranges[GUESTMEM_MAX_RANGES] = {};
   uint32_t count = saving ? (uint32_t)st.layout.rangeCount : 0;
   if (saving) {
      memcpy(ranges, st.layout.ranges, sizeof ranges);
   }
   (void)Checkpoint_Item32(ctx, GUESTMEM_ITEM_COUNT, -1, -1, &count);
   // Must come before the loop, because the count from the file indexes arrays of fixed size.
   if (count > GUESTMEM_MAX_RANGES) {
      Log_Warning("MEMORY: the checkpoint holds %u memory ranges.\n", count);
      return 0;
   }
   for (uint32_t i = 0; i < count; i++) {
      if (!Checkpoint_Item32(ctx, GUESTMEM_ITEM_IMAGE, (int32_t)i, -1, &ranges[i].imagePage) ||
          !Checkpoint_Item32(ctx, GUESTMEM_ITEM_GUEST, (int32_t)i, -1, &ranges[i].guestPage) ||
          !Checkpoint_Item32(ctx, GUESTMEM_ITEM_PAGES, (int32_t)i, -1, &ranges[i].pages)) {
         Log_Warning("MEMORY: memory range %u is missing from the checkpoint.\n", i);
         return 0;
      }
   }
   if (!saving) {
      // An explicitly set size comes first, then the checkpoint's own, then the size the machine
      // was started with.
      int32_t restored = st.restoredMb != 0 ? st.restoredMb : Checkpoint_GetRestoredMemSizeMb();
      if (restored == 0) {
         restored = st.sizeMb;
      }
      GuestMemLayout layout;
      if (!GuestMem_CheckRestoredRanges(ranges, count, (uint32_t)restored, &layout)) {
         Log_Warning("MEMORY: the checkpoint's %u memory ranges do not fit %d MB.\n", count,
                     restored);
         return 0;
      }
      // The image was reserved beforehand and does not grow here, so a larger layout has to be
      // refused.
      if ((uint64_t)layout.pages * VMMEM_PAGE_SIZE > VmMem_GetImageSize()) {
         Log_Warning("MEMORY: the checkpoint's %d MB do not fit the %llu bytes reserved.\n",
                     restored, (unsigned long long)VmMem_GetImageSize());
         return 0;
      }
      // Reached only after all the checks, so a refused checkpoint leaves the running layout and
      // its mappings as they were.
      st.layout = layout;
      GuestMemMapRanges(&st.layout);
   }
   VmMemRange core[GUESTMEM_MAX_RANGES];
   for (uint32_t i = 0; i < count; i++) {
      core[i] = VmMemRange{ranges[i].imagePage, ranges[i].guestPage, ranges[i].pages};
   }
   // With a count of 0 the core gets no ranges, which is the case without a hole.
   int r = VmMem_Checkpoint(ctx, core, (int)count);
   return r == 1 ? 1 : r < 0 ? r : 0;
}
