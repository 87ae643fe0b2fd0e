/*
 * memHotAdd.cpp --
 *
 *    The guest memory range table and the memory hot-add (contract in
 *    memHotAdd.h).
 */
#include "qor/devices/platform/memHotAdd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/guestos/guestOS.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/vmdbLink/vmVmdb.h"

namespace {

// The units differ by name: PAGE, MB and SIZE_END_ROUND are bytes, FOUR_GB_PAGES counts 4 KB pages
// (0x100000 * 4096 = 4 GB) and MAX_MB counts megabytes (262144 MB = 256 GB).
enum : uint64_t {
   PAGE = 4096,
   MB = 1u << 20,
   SIZE_END_ROUND = 128u << 10,
   FOUR_GB_PAGES = 0x100000,
   MAX_MB = 262144,
};

// The one hot-add device: set at the end of MemHotAdd_Create, cleared in MemHotAdd_Teardown and
// null whenever there is no device, so users test it first.
MemHotAddState *memState = nullptr;

// A range's start is page aligned, which leaves its low 12 bits free for the attributes. Use Addr
// and Attr to take the two apart; end is a plain byte address, not part of the range.
uint64_t Addr(const MemRange &e) { return e.start & ~0xFFFull; }
uint32_t Attr(const MemRange &e) { return (uint32_t)(e.start & 0xFFF); }
bool InUse(const MemRange &e) { return (Attr(e) & MEMHOTADD_ATTR_IN_USE) != 0; }
bool Enabled(const MemRange &e) { return (Attr(e) & MEMHOTADD_ATTR_ENABLED) != 0; }
uint64_t SizeOf(const MemRange &e)
{
   // The start is rounded down to 1 MB and the end down to 128 KB, so the result can differ from
   // end minus start: [0x180000, 0x390000) counts as [0x100000, 0x380000). A range whose rounded
   // end is not above its rounded start has size 0.
   uint64_t s = e.start & ~(MB - 1), t = e.end & ~(SIZE_END_ROUND - 1);
   return t > s ? t - s : 0;
}

/* Memory pages to address pages: past the low limit memory lies from 4 GB on. */
uint64_t
MemToAddressPages(const MemHotAddState *st, uint64_t pages)
{
   uint64_t low = st->lowLimitPages;
   // With a low limit of 0xC0000 pages (3 GB), 5 GB of memory (0x140000 pages) ends at address
   // page 0x180000 (6 GB). A count equal to the limit is not moved, so memory of exactly 3 GB ends
   // below the hole.
   return pages > low ? pages + (FOUR_GB_PAGES - low) : pages;
}

/* An address (bytes) to memory MB: the hole below 4 GB is not memory. */
uint64_t
AddressToMemMB(const MemHotAddState *st, uint64_t address)
{
   uint64_t pages = address / PAGE, low = st->lowLimitPages;
   if (pages > low) {
      // The reverse of MemToAddressPages: with a 3 GB limit, page 0x180000 gives (0x180000 +
      // 0xC0000 - 0x100000) / 256 = 5120 MB. An address inside the hole counts as the low limit,
      // here 3072 MB.
      return pages > FOUR_GB_PAGES ? (pages + low - FOUR_GB_PAGES) / 256 : low / 256;
   }
   return pages / 256;
}

void
Insert(MemHotAddState *st, uint32_t at, const MemRange &e)
{
   if (st->count == MEMHOTADD_ENTRIES) {
      Log_Warning("MemHotAdd: the table is full; the range [0x%llx, 0x%llx) is lost.\n",
                  (unsigned long long)Addr(st->table[st->count - 1]),
                  (unsigned long long)st->table[st->count - 1].end);
      st->count--;
   }
   // The entries from at on move up by one, so their indexes change while those below at keep
   // theirs.
   memmove(&st->table[at + 1], &st->table[at], (st->count - at) * sizeof(MemRange));
   st->table[at] = e;
   st->count++;
}

void
Remove(MemHotAddState *st, uint32_t at)
{
   memmove(&st->table[at], &st->table[at + 1], (st->count - at - 1) * sizeof(MemRange));
   st->count--;
   // The guest reads the table's bytes directly, so the vacated slot is cleared to keep a stale
   // copy of the last range from showing.
   st->table[st->count] = MemRange{};
}

// Removes the ranges that are not enabled and are smaller than min bytes; enabled ones stay
// whatever their size. With min 0, as when hot-add is off, nothing is removed.
void
MemHotAdd_DropSmall(MemHotAddState *st, uint64_t min)
{
   for (uint32_t i = 0; i < st->count;) {
      if (!Enabled(st->table[i]) && SizeOf(st->table[i]) < min) {
         // The next entry has moved into slot i, so i stays where it is.
         Remove(st, i);
      } else {
         i++;
      }
   }
}

// Cuts each range with the chunk attribute into pieces of g bytes that keep its attributes, and
// copies the others as they are. A 300 MB range with g at 128 MB becomes pieces of 128, 128 and 44
// MB. The result is built aside, since the table being read is the one to be replaced.
void
MemHotAdd_Chunk(MemHotAddState *st, uint64_t g)
{
   std::vector<MemRange> out;
   bool full = false;
   for (uint32_t i = 0; i < st->count && !full; i++) {
      const MemRange &e = st->table[i];
      if ((Attr(e) & MEMHOTADD_ATTR_CHUNK) == 0) {
         out.push_back(e);
         continue;
      }
      for (uint64_t p = Addr(e) & ~(MB - 1); p < e.end; p += g) {
         if (out.size() == MEMHOTADD_ENTRIES) {
            Log_Warning("MemHotAdd: the table is full; the chunks from 0x%llx are dropped.\n",
                        (unsigned long long)p);
            full = true;
            break;
         }
         /* The last chunk ends with its range: past it lie a hole or the next range. */
         out.push_back({p | Attr(e), std::min(p + g, e.end)});
      }
   }
   // Clearing the whole table first leaves the slots past the new count not in use.
   memset(st->table, 0, sizeof st->table);
   std::copy(out.begin(), out.end(), st->table);
   st->count = (uint32_t)out.size();
}

// Appends up to n entries that are in use but empty, their start equal to their end. They repeat
// the last range's end, so MemHotAdd_MaxMemoryMB gives the same answer with or without them.
void
MemHotAdd_Pad(MemHotAddState *st, uint64_t n)
{
   uint64_t end = st->count > 0 ? st->table[st->count - 1].end : 0;
   for (uint64_t i = 0; i < n && st->count < MEMHOTADD_ENTRIES; i++) {
      st->table[st->count++] = {end | MEMHOTADD_ATTR_IN_USE, end};
   }
}

/*
 * Every entry in use; a run of entries of one size and attributes, each
 * starting where the one before ends (chunks, empty pads), is one line.
 */
void
LogTable(const MemHotAddState *st)
{
   for (uint32_t i = 0; i < st->count; i++) {
      const MemRange &e = st->table[i];
      if (!InUse(e)) {
         continue;
      }
      uint32_t last = i;
      while (last + 1 < st->count) {
         const MemRange &a = st->table[last], &b = st->table[last + 1];
         if (Attr(b) != Attr(e) || Addr(b) != a.end || b.end - Addr(b) != e.end - Addr(e)) {
            break;
         }
         last++;
      }
      if (last > i) {
         Log_Message("MemHotAdd: %u-%u [0x%llx, 0x%llx) in steps of 0x%llx attributes 0x%x.\n", i,
                     last, (unsigned long long)Addr(e), (unsigned long long)st->table[last].end,
                     (unsigned long long)(e.end - Addr(e)), Attr(e));
         i = last;
         continue;
      }
      Log_Message("MemHotAdd: %u [0x%llx, 0x%llx) attributes 0x%x.\n", i,
                  (unsigned long long)Addr(e), (unsigned long long)e.end, Attr(e));
   }
}

/* The number of leading entries that are in use and enabled, and their end in memory MB. */
uint32_t
EnabledRun(const MemHotAddState *st, uint64_t *endMb)
{
   uint32_t i = 0;
   uint64_t end = 0;
   while (i < st->count && InUse(st->table[i]) && Enabled(st->table[i])) {
      end = st->table[i].end;
      i++;
   }
   *endMb = AddressToMemMB(st, end);
   // The count is also the index of the first entry not yet switched on, which is where
   // MemHotAdd_Apply goes on.
   return i;
}

void
SaveSize(int32_t mb)
{
   Config_SetLong(mb, "%s", GUESTMEM_SETTING_SIZE);
   (void)Config_Save();
   VmVmdb_PublishConfig();
}

// Runs when the queued request completes. The request carries no size: MemHotAdd_Queue left it in
// the configuration, so success reads it back from there, and failure writes the present size over
// it.
void
MemHotAdd_Done(int status, void *)
{
   if (status < 0) {
      Log_Message("MemHotAdd: the request failed (%d); %d MB stay.\n", status,
                  GuestMem_GetSizeMB());
      SaveSize(GuestMem_GetSizeMB());
      return;
   }
   // The machine's size must change before MemHotAdd_Apply, which takes its target from it.
   GuestMem_SetSizeMB(Config_GetLong(GuestMem_GetSizeMB(), "%s", GUESTMEM_SETTING_SIZE));
   if (memState != nullptr) {
      MemHotAdd_Apply(memState);
   }
}

int
MemHotAdd_Queue(int32_t mb)
{
   // Tested before the setting is written: a second size would overwrite the one that the pending
   // request's completion reads back.
   if (HotPlug_HasPending(MEMHOTADD_REQUEST_NAME)) {
      return MEMHOTADD_PENDING;
   }
   SaveSize(mb);
   return HotPlug_QueueRequest(MEMHOTADD_REQUEST_NAME, true, MemHotAdd_Done, nullptr);
}

// Accepts only growth, in whole granularity steps and up to the table's end. At 4096 MB with a
// granularity of 128 MB, 5120 passes, while 5000 is a multiple of 4 but not of 128 and is refused.
// Asking for the present size succeeds without queueing anything.
int
MemHotAdd_Validate(int32_t mb)
{
   int32_t cur = GuestMem_GetSizeMB();
   Log_Message("MemHotAdd: %d MB asked with %d MB now.\n", mb, cur);
   if (mb == cur) {
      return HOTPLUG_OK;
   }
   if (mb <= 0 || mb % 4 != 0) {
      return HOTPLUG_BAD_NAME;
   }
   MemHotAddState *st = memState;
   // The zero test must come before the remainder, as a granularity of 0 (hot-add off) would
   // divide by zero.
   if (st != nullptr && mb > cur && st->granularityMB != 0 &&
       (uint32_t)mb % st->granularityMB == 0 && (uint32_t)mb <= MemHotAdd_MaxMemoryMB(st)) {
      return MemHotAdd_Queue(mb);
   }
   return HOTPLUG_BAD_NAME;
}

// The guest's answers are only logged; no range changes state on them.
void
LogMessage(void *, uint32_t value, uint32_t argument, uint32_t reply)
{
   Log_Message("MemHotAdd: the guest answers 0x%x to message %u (%u).\n", reply, value,
               argument);
}

// Hands out the table as it lies in memory, so the layout of MemRange and its attribute bits is
// what the reader sees. Offset and length must stay within the table.
uint32_t
TableRead(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   const MemHotAddState *st = static_cast<const MemHotAddState *>(context);
   memcpy(dst, reinterpret_cast<const uint8_t *>(st->table) + offset, length);
   return length;
}

// At power-on, switches on whatever the machine's size has beyond the ranges already enabled; when
// the two agree, MemHotAdd_Apply returns at once.
void
StartOp(DeviceDesc *desc)
{
   MemHotAdd_Apply(static_cast<MemHotAddState *>(desc->moduleData));
}

}  // namespace

// Takes start and end in pages and stores bytes: start 0x100 with attributes 0xA0 is stored as
// 0x1000A0. An empty range is ignored, so callers need not test for one. Ranges must be added in
// rising order, since entries are appended and the table's users rely on that order.
void
MemHotAdd_AddRange(MemHotAddState *st, uint64_t start, uint32_t attributes, uint64_t end)
{
   if (start >= end) {
      return;
   }
   if (st->count >= MEMHOTADD_ENTRIES) {
      Log_Warning("MemHotAdd: the table is full; pages [0x%llx, 0x%llx) are lost.\n",
                  (unsigned long long)start, (unsigned long long)end);
      return;
   }
   st->table[st->count++] = {start * PAGE | attributes, end * PAGE};
}

// Cuts the pages [a, b) out of the table: a range inside the hole goes, one that overlaps an edge
// is trimmed, and one that spans it is split in two. Punching 0xA0 to 0x100 out of [0, 1 GB)
// leaves [0, 0xA0000) and [0x100000, 1 GB).
void
MemHotAdd_Punch(MemHotAddState *st, uint64_t a, uint64_t b)
{
   a *= PAGE;
   b *= PAGE;
   if (a >= b) {
      return;
   }
   for (uint32_t i = 0; i < st->count;) {
      MemRange &e = st->table[i];
      uint64_t s = Addr(e), t = e.end;
      if (t <= a) {
         i++;
         continue;
      }
      if (s >= b) {
         // The ranges are in rising order, so no later one can reach the hole either.
         break;
      }
      if (s >= a && t <= b) {
         Remove(st, i);
         continue;
      }
      if (s >= a) {
         e.start = b | Attr(e);
      } else if (t <= b) {
         e.end = a;
      } else {
         // The upper part keeps the attributes, so a split does not change whether memory is
         // enabled.
         MemRange upper = {b | Attr(e), t};
         e.end = a;
         Insert(st, i + 1, upper);
      }
      i++;
   }
}

// Lays out the address space as three stretches, up to the split, up to the present memory and up
// to the maximum, then takes the holes out. Sizes are worked out in MB of memory first and turned
// into address pages only afterwards, because the hole below 4 GB makes the two differ.
void
MemHotAdd_BuildTable(MemHotAddState *st)
{
   memset(st->table, 0, sizeof st->table);
   st->count = 0;
   const VMMain *vm = Main_GetVMMain();
   uint64_t mem = (uint64_t)std::max(0, GuestMem_GetSizeMB());
   st->lowLimitPages = MemLayout_LowMemLimitPages();
   uint64_t lowMb = st->lowLimitPages / 256;
   bool hotAdd = Config_GetBool(false, "%s", MEMHOTADD_SETTING_ON);
   bool chunked = Config_GetBool(false, "%s", MEMHOTADD_SETTING_CHUNKED);
   int32_t gSetting = Config_GetLongGuestDefault(vm, MEMHOTADD_SETTING_GRANULARITY, 128);
   uint64_t gMb = gSetting > 0 ? (uint64_t)gSetting : 0;
   // A granularity under 4 MB turns hot-add off. One that is not a power of two, or is above 4096,
   // becomes 1024: 96 gives 1024, 256 stays.
   if (gMb < 4) {
      hotAdd = false;
   } else if ((gMb & (gMb - 1)) != 0 || gMb > 4096) {
      gMb = 1024;
   }
   int32_t splitSetting = Config_GetLong(0, "%s", MEMHOTADD_SETTING_SPLIT);
   uint64_t split = splitSetting > 0 ? (uint64_t)splitSetting : 0;
   uint64_t max;
   uint32_t chunk = 0;
   if (hotAdd) {
      int32_t maxSetting = Config_GetLong(0, "%s", MEMHOTADD_SETTING_MAX);
      max = maxSetting < 4 || maxSetting > (int32_t)MAX_MB ? MAX_MB : (uint64_t)maxSetting;
      int32_t factor = std::clamp(Config_GetLong(16, "%s", MEMHOTADD_SETTING_FACTOR), 1, 1000);
      // The limit is a multiple of the present memory, 16 times by default, so 4096 MB allows up
      // to 65536 MB. The outer max comes last so that the limit never falls below the memory
      // already there.
      max = std::max(std::min(max, (uint64_t)factor * mem), mem);
      if (chunked) {
         // The granularity doubles until at most 509 chunks cover the maximum. For 262144 MB, 128
         // MB goes to 256, 512 (still 512 chunks) and then 1024, which needs 256.
         while ((max + gMb - 1) / gMb > 509) {
            gMb *= 2;
         }
      }
      chunk = MEMHOTADD_ATTR_CHUNK;
      if (mem < gMb) {
         chunked = false;
      } else {
         split -= split % gMb;
         mem -= mem % gMb;
         max -= max % gMb;
         /*
          * The split lies at the low limit or above, but never above the
          * memory: a split past it would mark memory that is not there as
          * switched on.
          */
         split = std::min(std::max(split, lowMb), mem);
      }
      if (!chunked) {
         split = mem;
      }
   } else {
      // A granularity of 0 is how MemHotAdd_Apply and MemHotAdd_Validate recognize that hot-add is
      // off. With max equal to mem, the stretch above the memory is empty and AddRange skips it.
      gMb = 0;
      max = mem;
      split = chunked ? std::min(split, mem) : mem;
   }
   st->granularityMB = (uint32_t)gMb;
   Log_Message("MemHotAdd: memory %llu MB, split at %llu MB, up to %llu MB.\n",
               (unsigned long long)mem, (unsigned long long)split, (unsigned long long)max);
   // From here on the units are 4 KB pages, 256 to the megabyte.
   uint64_t g = gMb * 256;
   uint64_t splitP = MemToAddressPages(st, split * 256);
   uint64_t memP = MemToAddressPages(st, mem * 256);
   uint64_t maxP = MemToAddressPages(st, max * 256);
   MemHotAdd_AddRange(st, 0, 0xA0, splitP);
   MemHotAdd_AddRange(st, splitP, chunk | 0xAF, memP);
   if (hotAdd && memP < st->lowLimitPages && Config_GetBoolGuestDefault(vm, MEMHOTADD_SETTING_FINE, false)) {
      uint64_t t = std::min<uint64_t>(maxP, ((memP + 0x10000) & ~0xFFFFull) + 0x4000);
      while (memP < t) {
         // The first multiple of g that lies at least g above memP, so no step is shorter than g.
         // With memP 0x40000 and g 0x8000, t is 0x54000 at most, and the steps end at 0x48000,
         // 0x50000 and 0x58000; the rest up to maxP is one range.
         uint64_t u = (memP + 2 * g - 1) / g * g;
         if (u > maxP) {
            break;
         }
         MemHotAdd_AddRange(st, memP, chunk | 0x80, u);
         memP = u;
      }
   }
   MemHotAdd_AddRange(st, memP, chunk | 0x80, maxP);
   MemHotAdd_Punch(st, 0xA0, 0x100);
   // The stretches were laid across the hole as if it were memory. MemToAddressPages already moved
   // their ends past 4 GB, so cutting the hole out loses no memory.
   MemHotAdd_Punch(st, st->lowLimitPages, FOUR_GB_PAGES);
   uint64_t holeStart = (uint32_t)Config_GetLong(0, "%s", MEMHOTADD_SETTING_HOLE_START);
   uint64_t holeLength = (uint32_t)Config_GetLong(0, "%s", MEMHOTADD_SETTING_HOLE_LENGTH);
   MemHotAdd_Punch(st, holeStart, holeStart + holeLength);
   // Must follow the punches, which can leave small remainders, and precede the chunking, whose
   // last pieces may rightly be shorter than g.
   MemHotAdd_DropSmall(st, g * PAGE);
   if (chunked && g != 0) {
      MemHotAdd_Chunk(st, g * PAGE);
   } else if (hotAdd && splitP < maxP) {
      MemHotAdd_Pad(st, (maxP - splitP + g - 1) / g);
   }
   LogTable(st);
}

// The end of the last leading entry in use, as memory; this relies on the rising order of the
// table. An empty table gives 0.
uint32_t
MemHotAdd_MaxMemoryMB(const MemHotAddState *st)
{
   uint64_t end = 0;
   for (uint32_t i = 0; i < st->count && InUse(st->table[i]); i++) {
      end = st->table[i].end;
   }
   return (uint32_t)AddressToMemMB(st, end);
}

// Switches on ranges, in order from the first one not enabled, until the enabled memory reaches
// the machine's size rounded down to the granularity. It never switches memory off, and a second
// call for the same size finds nothing more to do.
void
MemHotAdd_Apply(MemHotAddState *st)
{
   int32_t targetMb = GuestMem_GetSizeMB();
   uint64_t target = targetMb > 0 ? (uint64_t)targetMb : 0;
   uint64_t current = 0;
   uint32_t i = EnabledRun(st, &current);
   uint64_t gran = st->granularityMB;
   if (gran == 0 || current == target) {
      return;
   }
   if (target < current) {
      Log_Warning("MemHotAdd: the memory size %llu MB is below the %llu MB switched on; "
                  "nothing changes.\n",
                  (unsigned long long)target, (unsigned long long)current);
      return;
   }
   uint64_t c = target - target % gran;
   // At least one whole step is needed. With 4096 MB on and a granularity of 128, a target of 4200
   // rounds down to 4096, so nothing happens and the log names 4224 as the next size.
   if (c < current + gran) {
      Log_Message("MemHotAdd: %llu MB cannot be switched on; the next size is %llu MB.\n",
                  (unsigned long long)target,
                  (unsigned long long)(gran * ((current + gran + gran - 1) / gran)));
      return;
   }
   uint64_t cAddr = MemToAddressPages(st, c * 256) * PAGE;
   for (; i < st->count && InUse(st->table[i]) && Addr(st->table[i]) < cAddr && current < c; i++) {
      MemRange &e = st->table[i];
      if (e.end > cAddr) {
         // A chunk is switched on whole or not at all.
         if ((Attr(e) & MEMHOTADD_ATTR_CHUNK) != 0) {
            break;
         }
         uint64_t g = gran * MB;
         if (cAddr - Addr(e) < g || e.end - cAddr < g) {
            break;
         }
         // Copied before the enabled bit is set below, so the part above the target stays off.
         // Both parts are at least one granularity step long.
         MemRange upper = {cAddr | Attr(e), e.end};
         e.end = cAddr;
         Insert(st, i + 1, upper);
      }
      // The entry is marked before its message is posted, so the guest finds it enabled when it
      // looks. The message names the entry by index, which stays right because a later split moves
      // only higher entries.
      st->table[i].start |= MEMHOTADD_ATTR_ENABLED | MEMHOTADD_ATTR_KIND;
      const uint32_t payload[2] = {1, i};
      PlatQueue_Post(st->listener, i, 0, payload, sizeof payload);
      current = AddressToMemMB(st, st->table[i].end);
   }
   if (current < c) {
      Log_Warning("MemHotAdd: %llu MB switched on of %llu MB.\n", (unsigned long long)current,
                  (unsigned long long)c);
   }
   LogTable(st);
   (void)VmVmdb_PublishMemHotAdd((int32_t)st->granularityMB, (int32_t)MemHotAdd_MaxMemoryMB(st));
}

// Calls done once, before returning, with the verdict on the request. When the request was queued,
// this says nothing yet of the memory itself, which MemHotAdd_Done handles later.
void
MemHotAdd_Request(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   if (Monitor_IsRecording() || Monitor_IsReplaying()) {
      done(HOTPLUG_WRONG_STATE, data);
      return;
   }
   done(MemHotAdd_Validate(sizeMb), data);
}

// False means that there is no hot-add device and done was not called, so the request is still the
// caller's to answer.
bool
MemHotAdd_TakeRequest(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   if (MemHotAdd_Get() == nullptr) {
      return false;
   }
   MemHotAdd_Request(sizeMb, done, data);
   return true;
}

int
MemHotAdd_Checkpoint(CheckpointCtx *ctx, void *data)
{
   MemHotAddState *st = static_cast<MemHotAddState *>(static_cast<DeviceDesc *>(data)->moduleData);
   Checkpoint_Item32(ctx, "granularityMB", -1, -1, &st->granularityMB);
   if (Checkpoint_IsSaving(ctx)) {
      uint32_t count = 0;
      for (uint32_t i = 0; i < st->count; i++) {
         const MemRange &e = st->table[i];
         if (!InUse(e)) {
            continue;
         }
         uint64_t start = Addr(e) & ~(MB - 1), end = e.end & ~(SIZE_END_ROUND - 1);
         uint8_t kind = (uint8_t)(Attr(e) & MEMHOTADD_ATTR_KIND);
         uint8_t chunk = (Attr(e) & MEMHOTADD_ATTR_CHUNK) != 0;
         uint8_t enabled = Enabled(e);
         Checkpoint_Item64(ctx, "rangeStart", (int32_t)i, -1, &start);
         Checkpoint_Item64(ctx, "rangeEnd", (int32_t)i, -1, &end);
         Checkpoint_Item8(ctx, "rangeKind", (int32_t)i, -1, &kind);
         Checkpoint_Item8(ctx, "rangeChunk", (int32_t)i, -1, &chunk);
         Checkpoint_Item8(ctx, "rangeEnabled", (int32_t)i, -1, &enabled);
         count = i + 1;
      }
      Checkpoint_Item32(ctx, "rangeCount", -1, -1, &count);
      return CHECKPOINT_DONE;
   }
   uint32_t count = 0;
   Checkpoint_Item32(ctx, "rangeCount", -1, -1, &count);
   // With no saved ranges, the table from MemHotAdd_BuildTable stays.
   if (count == 0) {
      return CHECKPOINT_DONE;
   }
   // Tested before the loop, which writes one table entry for each range counted.
   if (count > MEMHOTADD_ENTRIES) {
      Log_Warning("MemHotAdd: the checkpoint holds %u ranges.\n", count);
      return CHECKPOINT_FAILED;
   }
   memset(st->table, 0, sizeof st->table);
   st->count = count;
   uint64_t previousEnd = 0;
   bool disabledSeen = false;
   for (uint32_t i = 0; i < count; i++) {
      uint64_t start = 0, end = 0;
      uint8_t kind = 0, chunk = 0, enabled = 0;
      Checkpoint_Item64(ctx, "rangeStart", (int32_t)i, -1, &start);
      Checkpoint_Item64(ctx, "rangeEnd", (int32_t)i, -1, &end);
      Checkpoint_Item8(ctx, "rangeKind", (int32_t)i, -1, &kind);
      Checkpoint_Item8(ctx, "rangeChunk", (int32_t)i, -1, &chunk);
      Checkpoint_Item8(ctx, "rangeEnabled", (int32_t)i, -1, &enabled);
      // Enabled ranges must come first, because EnabledRun stops at the first one that is off and
      // would miss any after it. The low 12 bits of start must be clear, as the attributes are put
      // there. Empty ranges (end equal to start) pass, since padding makes them.
      if (start < previousEnd || end < start || (enabled && disabledSeen) || (start & 0xFFF) != 0) {
         Log_Warning("MemHotAdd: restored range %u [0x%llx, 0x%llx) is out of order.\n", i,
                     (unsigned long long)start, (unsigned long long)end);
         return CHECKPOINT_FAILED;
      }
      disabledSeen = disabledSeen || !enabled;
      previousEnd = end;
      st->table[i] = {start | MEMHOTADD_ATTR_IN_USE | (kind & MEMHOTADD_ATTR_KIND) |
                         (chunk ? (uint32_t)MEMHOTADD_ATTR_CHUNK : 0u) |
                         (enabled ? (uint32_t)MEMHOTADD_ATTR_ENABLED : 0u),
                      end};
   }
   /* The switched-on memory cannot pass the machine's memory. */
   uint64_t enabledMb = 0;
   (void)EnabledRun(st, &enabledMb);
   int32_t memMb = GuestMem_GetSizeMB();
   if (enabledMb > (uint64_t)std::max(0, memMb)) {
      Log_Warning("MemHotAdd: the restored ranges switch on %llu MB of a %d MB machine.\n",
                  (unsigned long long)enabledMb, memMb);
      return CHECKPOINT_FAILED;
   }
   return CHECKPOINT_DONE;
}

bool
MemHotAdd_Create(void)
{
   // Without the capability this succeeds but creates no device, so memState stays null and
   // MemHotAdd_TakeRequest declines requests.
   if ((HotPlug_GetCapabilities() & HOTPLUG_CAP_MEMORY) == 0) {
      return true;
   }
   MemHotAddState *st = static_cast<MemHotAddState *>(calloc(1, sizeof *st));
   st->listener = PlatQueue_AddListener(nullptr, MEMHOTADD_LISTENER_KIND, LogMessage, st);
   st->range = st->listener != nullptr
                  ? PlatWin_AddRange(MEMHOTADD_DEVICE_NAME, MEMHOTADD_WINDOW_START,
                                     MEMHOTADD_WINDOW_LENGTH, TableRead, PlatWin_IgnoreWrite, st)
                  : nullptr;
   // A missing listener also leaves range null, so this one test catches both failures.
   if (st->range == nullptr) {
      PlatQueue_RemoveListener(st->listener);
      free(st);
      Log_Warning("MemHotAdd: the queue or the window range is missing.\n");
      return false;
   }
   // The table must be ready before the device is registered, since the power-on and checkpoint
   // operations work on it.
   MemHotAdd_BuildTable(st);
   st->desc.name = MEMHOTADD_DEVICE_NAME;
   st->desc.lock = Main_GetPollLock();
   st->desc.powerOn = StartOp;
   st->desc.remove = MemHotAdd_Teardown;
   st->desc.checkpoint.checkpoint = MemHotAdd_Checkpoint;
   st->desc.moduleData = st;
   memState = st;
   Device_Register(&st->desc);
   return true;
}

MemHotAddState *
MemHotAdd_Get(void)
{
   return memState;
}

void
MemHotAdd_Teardown(DeviceDesc *desc)
{
   MemHotAddState *st = static_cast<MemHotAddState *>(desc->moduleData);
   // Cleared first, so that a request or a completion arriving later finds no device instead of
   // freed memory.
   if (memState == st) {
      memState = nullptr;
   }
   // The window range and the listener both hold st as their context, and desc lies inside it, so
   // all three are let go before the free.
   PlatWin_RemoveRange(st->range);
   PlatQueue_RemoveListener(st->listener);
   Device_Cleanup(desc);
   free(st);
}
