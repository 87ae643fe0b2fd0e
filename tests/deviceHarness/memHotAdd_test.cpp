/*
 * memHotAdd_test.cpp --
 *
 *    The guest memory range table: the layouts of the settings, a
 *    property test over random sizes, granularities and holes, the
 *    requests' answers, the growth that switches ranges on in order with
 *    one message each (the harness as the guest's driver and the hot-plug
 *    queue completing at the following power-on), the table through the
 *    window, and the checkpoint with the restore that refuses switched-on
 *    memory past the machine's.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/devices/pci/pciBus.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/devices/platform/memHotAdd.h"
#include "qor/devices/platform/platQueue.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"

namespace {

// Each test powers a machine on through PowerOn with its own settings, then reads the device's
// range table through InUse, which turns the packed entries into plain start, end and attribute
// values. Sizes enter by two roads: Request followed by CompleteRequests goes through the hot-plug
// queue, while GuestMem_SetSizeMB with MemHotAdd_Apply or MemHotAdd_BuildTable works on the table
// directly. The fixture keeps one pointer to the device state, which is valid only after PowerOn.
// The size, the settings and the queue are shared by the whole process, so PowerOn sets them and
// TearDown clears the size and the queue.
constexpr uint64_t MB = 1ull << 20;

struct Entry {
   uint64_t start, end;
   uint32_t attr;
   bool operator==(const Entry &o) const
   {
      return start == o.start && end == o.end && attr == o.attr;
   }
};

std::ostream &
operator<<(std::ostream &os, const Entry &e)
{
   return os << "[0x" << std::hex << e.start << ", 0x" << e.end << ") 0x" << e.attr << std::dec;
}

// The low 12 bits of a start word carry the attributes, so 0x1000A0 comes out as start 0x100000
// with attribute 0xA0. Free entries are skipped, so a position in the result equals the table
// index only while the entries in use lead the table.
std::vector<Entry>
InUse(const MemHotAddState *st)
{
   std::vector<Entry> out;
   for (uint32_t i = 0; i < MEMHOTADD_ENTRIES; i++) {
      const MemRange &r = st->table[i];
      if ((r.start & MEMHOTADD_ATTR_IN_USE) != 0) {
         out.push_back({r.start & ~0xFFFull, r.end, (uint32_t)(r.start & 0xFFF)});
      }
   }
   return out;
}

class MemHotAddTest : public DeviceHarness {
protected:
   void TearDown() override
   {
      // Failing a pending request rewrites memsize, as the request test shows, so the queue is
      // emptied before the harness takes its own state down.
      HotPlug_Reset();
      GuestMem_SetSizeMB(0);
      DeviceHarness::TearDown();
   }
   // The settings and the size must be in place before the bus is created, because the device
   // builds its table from them; the state pointer is fetched only afterwards.
   void PowerOn(int32_t mb, const std::string &settings)
   {
      LoadSettings("hotplug.capabilities = \"31\"\nmemsize = \"" + std::to_string(mb) + "\"\n" +
                   settings);
      GuestMem_SetSizeMB(mb);
      HotPlug_Reset();
      HotPlug_Init();
      ASSERT_TRUE(CreatePciBus());
      st_ = MemHotAdd_Get();
      ASSERT_NE(st_, nullptr);
      // The key holds the function number in its low three bits and the device number in the next
      // five, so a key of 0x78 gives device 15. Offset 0x14 is the second base address register,
      // which puts the window at kBar for the later reads.
      uint32_t device = (PciFunc_Key(PlatWin_Get()->function) >> 3) & 31;
      ConfigWrite(0, device, 0, 0x14, 4, (uint32_t)kBar);
   }
   static int Request(int32_t mb)
   {
      // The status stays 1 if the callback has not run by the time the request call returns.
      int status = 1;
      MemHotPlug_Request(mb, [](int s, void *d) { *static_cast<int *>(d) = s; }, &status);
      return status;
   }
   // Calls the queue device's power-on handler by hand, which stands for the next power-on; a
   // request must have been accepted first.
   void CompleteRequests()
   {
      DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
      ASSERT_NE(queue, nullptr);
      queue->powerOn(queue);
   }
   static constexpr uint64_t kBar = 0xE0000000;
   MemHotAddState *st_ = nullptr;
};

TEST_F(MemHotAddTest, TheLayoutsOfTheSettings)
{
   PowerOn(2048, "");
   // The space from 640 KB to 1 MB belongs to no range, as on any PC, so even plain memory takes
   // two entries.
   EXPECT_EQ(InUse(st_), (std::vector<Entry>{{0, 640 << 10, 0xA0}, {MB, 2048 * MB, 0xA0}}));
   EXPECT_EQ(st_->granularityMB, 0u);
   EXPECT_EQ(MemHotAdd_MaxMemoryMB(st_), 2048u);
   EXPECT_EQ(Request(2176), HOTPLUG_BAD_NAME) << "hot add off";
}

TEST_F(MemHotAddTest, HotAddReservesFactorTimesTheMemoryPastTheHole)
{
   PowerOn(1024, "mem.hotAdd = \"TRUE\"\n");
   // The hole runs from the low memory limit up to 4 GB. Memory that would lie in it moves above 4
   // GB, so the top address is the maximum size plus the hole.
   const uint64_t hole = 0x100000ull * 4096 - (uint64_t)MemLayout_LowMemLimitPages() * 4096;
   std::vector<Entry> e = InUse(st_);
   ASSERT_GE(e.size(), 3u);
   EXPECT_EQ(e[0], (Entry{0, 640 << 10, 0xA0}));
   EXPECT_EQ(e[1], (Entry{MB, 1024 * MB, 0xA0})) << "unchunked, the memory is the boot range";
   // With no maximum set, the reserve reaches 16 times the memory: 16 * 1024 MB = 16384 MB.
   EXPECT_EQ(e.back().end, 16384 * MB + hole);
   EXPECT_EQ(MemHotAdd_MaxMemoryMB(st_), 16384u);
   EXPECT_EQ(st_->granularityMB, 128u);
   /* The reserve in one range on each side of the hole, then one pad per step of it. */
   EXPECT_EQ(e[2], (Entry{1024 * MB, (uint64_t)MemLayout_LowMemLimitPages() * 4096, 0xC0}));
   EXPECT_EQ(e[3], (Entry{4ull << 30, 16384 * MB + hole, 0xC0}));
   // The step count covers the address span, hole included. With a hole of 1024 MB it would be
   // (16384 + 1024 - 1024) / 128 = 128 pads, 132 entries in all.
   EXPECT_EQ(e.size(), 4u + (16384 * MB + hole - 1024 * MB) / (128 * MB));
   for (size_t i = 4; i < e.size(); i++) {
      // A pad is empty, with its start equal to its end at the top of the reserve. Its attribute
      // 0x80 is the in-use mark alone, which is why InUse still returns it.
      EXPECT_EQ(e[i], (Entry{16384 * MB + hole, 16384 * MB + hole, 0x80})) << i;
   }
}

TEST_F(MemHotAddTest, RandomLayoutsAreSortedMissTheHolesAndFitTheTable)
{
   PowerOn(1024, "");
   // The fixed seed repeats the same rounds on each run of a build, so a failing layout can be
   // reproduced.
   std::mt19937 rng(117);

   const uint64_t low = (uint64_t)MemLayout_LowMemLimitPages() * 4096;
   for (int round = 0; round < 100; round++) {
      uint32_t mb = 4 + rng() % 20000;
      uint32_t gran = 1u << (rng() % 14);                 // 1 MB .. 8 GB
      // There are 256 pages of 4 KB in a megabyte, so the hole may start anywhere from page 0 to
      // the very end of memory. Half the rounds have no hole; the others have one shorter than
      // 0x40000 pages, or 1 GB.
      uint32_t holeStart = rng() % (mb * 256 + 1);
      uint32_t holeLength = rng() % 2 == 0 ? 0 : rng() % 0x40000;
      std::string settings = "hotplug.capabilities = \"31\"\nmem.hotAdd = \"" +
                             std::string(rng() % 4 != 0 ? "TRUE" : "FALSE") +
                             "\"\nmem.hotAddChunked = \"" + (rng() % 2 ? "TRUE" : "FALSE") +
                             "\"\nmem.hotAddGranularityMB = \"" + std::to_string(gran) +
                             "\"\nmem.hotAddFineSteps = \"" + (rng() % 2 ? "TRUE" : "FALSE") +
                             "\"\nmem.hotAddSplitMB = \"" + std::to_string(rng() % (mb + 1)) +
                             "\"\nmem.hotAddMaxMB = \"" + std::to_string(rng() % 300000) +
                             "\"\nmem.holeStartPages = \"" + std::to_string(holeStart) +
                             "\"\nmem.holeLengthPages = \"" + std::to_string(holeLength) + "\"\n";
      LoadSettings(settings);
      GuestMem_SetSizeMB((int32_t)mb);
      // Rebuilds the table in place from the new settings and size, without another power-on.
      MemHotAdd_BuildTable(st_);
      ASSERT_LE(st_->count, (uint32_t)MEMHOTADD_ENTRIES);
      std::vector<Entry> e = InUse(st_);
      EXPECT_EQ(e.size(), st_->count) << "the entries in use are the leading ones";
      uint64_t previous = 0;
      for (size_t i = 0; i < e.size(); i++) {
         SCOPED_TRACE(settings + " entry " + std::to_string(i));
         EXPECT_LE(e[i].start, e[i].end);
         // A start equal to the previous end is allowed, which adjoining ranges and a row of pads
         // at one address both need.
         EXPECT_GE(e[i].start, previous) << "sorted without overlap";
         previous = e[i].end;
         if (e[i].start == e[i].end) {
            continue;   // a pad entry
         }
         EXPECT_TRUE(e[i].end <= (640u << 10) || e[i].start >= MB) << e[i];
         EXPECT_TRUE(e[i].end <= low || e[i].start >= (4ull << 30)) << e[i];
      }
      // The expectations do not stop the test, so without this break one bad rule could be
      // reported again for each remaining round.
      if (HasFailure()) {
         break;
      }
   }

}

TEST_F(MemHotAddTest, RequestsAnswerAsTheRulesSay)
{
   PowerOn(1024, "mem.hotAdd = \"TRUE\"\n");
   struct Case {
      int32_t mb;
      // The present size, 1024, succeeds with nothing to do. 1030 and 1100 are not whole steps of
      // 128 MB, 896 would shrink the machine, and 16512 is a whole step but lies past the maximum
      // of 16384.
      int status;
   } cases[] = {{1024, HOTPLUG_OK},     {1030, HOTPLUG_BAD_NAME}, {1100, HOTPLUG_BAD_NAME},
                {896, HOTPLUG_BAD_NAME}, {0, HOTPLUG_BAD_NAME},   {-128, HOTPLUG_BAD_NAME},
                {16512, HOTPLUG_BAD_NAME}};
   for (const Case &c : cases) {
      EXPECT_EQ(Request(c.mb), c.status) << c.mb;
   }
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   StartRecording();
   // 1152 is 1024 + 128, a size accepted just below, so only the recording can be the cause of
   // this refusal.
   EXPECT_EQ(Request(1152), HOTPLUG_WRONG_STATE);
   StopRecordReplay();

   EXPECT_EQ(Request(1152), HOTPLUG_OK);
   // The setting changes when the request is accepted, before the queue completes it, so a failed
   // request has to put the old value back both in memory and in the file.
   EXPECT_EQ(Config_GetLong(0, "memsize"), 1152);
   EXPECT_EQ(Request(1280), MEMHOTADD_PENDING) << "a second request while one is pending";
   HotPlug_Reset();   /* the queue fails the request */
   EXPECT_EQ(Config_GetLong(0, "memsize"), 1024);
   EXPECT_NE(TestSupport_ReadFile(QorPath()).find("memsize = \"1024\""), std::string::npos);
}

TEST_F(MemHotAddTest, AnAcceptedGrowthSwitchesRangesOnInOrderWithAMessageEach)
{
   PowerOn(1024, "mem.hotAdd = \"TRUE\"\nmem.hotAddChunked = \"TRUE\"\n");
   // Settles the table for the starting 1024 MB, so the comparison below shows only what the
   // growth changed.
   MemHotAdd_Apply(st_);
   std::vector<Entry> before = InUse(st_);
   ASSERT_EQ(Request(1408), HOTPLUG_OK);
   CompleteRequests();
   EXPECT_EQ(GuestMem_GetSizeMB(), 1408);
   std::vector<Entry> after = InUse(st_);
   /* The chunks of 128 MB from 1024 MB: three switched on, the rest as they were. */
   ASSERT_EQ(after.size(), before.size());
   // Finds the first entry not yet switched on; growth must begin exactly there.
   size_t first = 0;
   while (first < before.size() && (before[first].attr & MEMHOTADD_ATTR_ENABLED) != 0) {
      first++;
   }
   for (size_t i = 0; i < after.size(); i++) {
      bool on = i >= first && i < first + 3;
      EXPECT_EQ(after[i].attr, on ? before[i].attr | 0x2F : before[i].attr) << i;
   }
   EXPECT_EQ(after[first + 2].end, 1408 * MB);
   /* The guest's driver takes the three messages in order. */
   for (uint32_t k = 0; k < 3; k++) {
      // The message carries the table index of the range, which first + k gives because the
      // entries in use lead the table.
      uint32_t index = (uint32_t)(first + k);
      EXPECT_EQ(MmioRead(kBar + 0x104, 4), (uint32_t)MEMHOTADD_LISTENER_KIND);
      EXPECT_EQ(MmioRead(kBar + 0x108, 4), 1u);
      EXPECT_EQ(MmioRead(kBar + 0x10C, 4), index);
      // Writing 0 here takes the current message off the queue and lets the next one be read.
      MmioWrite(kBar + 0x100, 4, 0);
   }
   EXPECT_EQ(PlatQueue_Count(DefaultQueue_Get()), 0u);
   /* A size that is no multiple of the granularity above the last: nothing more. */
   GuestMem_SetSizeMB(1500);
   MemHotAdd_Apply(st_);
   EXPECT_EQ(InUse(st_), after);
}

TEST_F(MemHotAddTest, TheWindowShowsTheTablesBytes)
{
   PowerOn(1024, "mem.hotAdd = \"TRUE\"\n");
   std::vector<uint8_t> bytes(MEMHOTADD_WINDOW_LENGTH);
   for (uint32_t i = 0; i < bytes.size(); i += 8) {
      uint64_t v = MmioRead(kBar + MEMHOTADD_WINDOW_START + i, 8);
      memcpy(&bytes[i], &v, 8);
   }
   EXPECT_EQ(memcmp(bytes.data(), st_->table, bytes.size()), 0);
   MmioWrite(kBar + MEMHOTADD_WINDOW_START, 8, 0);
   // The first range starts at address 0, so its start word is just the attributes. A write that
   // landed would leave 0 here.
   EXPECT_EQ(st_->table[0].start, 0xA0u) << "writes are ignored";
}

TEST_F(MemHotAddTest, TheCheckpointRoundTripsAndRefusesMemoryPastTheMachines)
{
   PowerOn(1024, "mem.hotAdd = \"TRUE\"\nmem.hotAddChunked = \"TRUE\"\n");
   ASSERT_EQ(Request(1280), HOTPLUG_OK);
   CompleteRequests();
   std::vector<Entry> saved = InUse(st_);
   uint32_t count = st_->count;
   DeviceDesc *desc = &st_->desc;
   // The same device function saves and restores, depending on the context it is given.
   auto run = [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   };
   std::string path = root_.path("mem.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "mem", run));
   // Clearing the table means a match afterwards can only come from the file.
   memset(st_->table, 0, sizeof st_->table);
   ASSERT_TRUE(RestoreCheckpoint(path, "mem", run));
   EXPECT_EQ(InUse(st_), saved);
   EXPECT_EQ(st_->count, count);

   /* The same file on a machine of 1024 MB: the switched-on 1280 MB are refused. */
   GuestMem_SetSizeMB(1024);
   EXPECT_FALSE(RestoreCheckpoint(path, "mem", run));
   EXPECT_NE(LogText().find("switch on 1280 MB of a 1024 MB machine"), std::string::npos);

   /* Entries out of order fail too. */
   std::string bad = root_.path("bad.chk");
   ASSERT_TRUE(SaveCheckpoint(bad, "mem", [](CheckpointCtx *c) {
      uint32_t g = 128, n = 2;
      // The second range starts at 1 MB, before the first ends at 2 MB. Neither is switched on,
      // and the size is set to 1280 MB below, so the order is what the restore has to object to.
      uint64_t s0 = 0, e0 = 2 * MB, s1 = MB, e1 = 3 * MB;
      uint8_t zero = 0;
      bool ok = Checkpoint_Item32(c, "granularityMB", -1, -1, &g);
      for (int32_t i = 0; i < 2; i++) {
         ok = ok && Checkpoint_Item64(c, "rangeStart", i, -1, i == 0 ? &s0 : &s1) &&
              Checkpoint_Item64(c, "rangeEnd", i, -1, i == 0 ? &e0 : &e1) &&
              Checkpoint_Item8(c, "rangeKind", i, -1, &zero) &&
              Checkpoint_Item8(c, "rangeChunk", i, -1, &zero) &&
              Checkpoint_Item8(c, "rangeEnabled", i, -1, &zero);
      }
      return ok && Checkpoint_Item32(c, "rangeCount", -1, -1, &n);
   }));
   GuestMem_SetSizeMB(1280);
   EXPECT_FALSE(RestoreCheckpoint(bad, "mem", run));
}

TEST_F(MemHotAddTest, AMachinePastTheLowLimitRestoresAndApplies)
{
   PowerOn(4096, "mem.hotAdd = \"TRUE\"\nmem.hotAddChunked = \"TRUE\"\n");
   MemHotAdd_Apply(st_);
   uint64_t enabledEnd = 0;
   for (const Entry &e : InUse(st_)) {
      if ((e.attr & MEMHOTADD_ATTR_ENABLED) == 0) {
         break;
      }
      enabledEnd = e.end;
   }
   // The enabled ranges end above 4 GB although the machine has exactly 4096 MB. The restore below
   // must therefore compare the amount of memory switched on, not its highest address.
   EXPECT_GT(enabledEnd, 4ull << 30) << "the memory past the limit lies above 4 GB";
   DeviceDesc *desc = &st_->desc;
   auto run = [desc](CheckpointCtx *c) {
      return desc->checkpoint.checkpoint(c, desc) == CHECKPOINT_DONE;
   };
   std::string path = root_.path("mem.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "mem", run));
   ASSERT_TRUE(RestoreCheckpoint(path, "mem", run));
   GuestMem_SetSizeMB(4608);
   MemHotAdd_Apply(st_);
   uint64_t end = 0;
   for (const Entry &e : InUse(st_)) {
      if ((e.attr & MEMHOTADD_ATTR_ENABLED) == 0) {
         break;
      }
      end = e.end;
   }
   // 4608 - 4096 is 512 MB, four steps of 128; above the hole, addresses grow by the same amount
   // as the size.
   EXPECT_EQ(end, enabledEnd + 512 * MB);
}

}  // namespace
