/*
 * guestMem_test.cpp --
 *
 *    The memory device: the layout and its hole, the sizes it refuses,
 *    the restored range lists it accepts, address checks, the memory
 *    channel's range events, and the memory itself carried through a real
 *    checkpoint file with a hole in the layout.
 */
#include "qor/state/guestMem.h"

#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"
#include "qor/stateNames.h"
#include "qor/guestRam/vmMem.h"

#include "qor/qorRunState.h"
#include "qor/state/testHelpers/stateFixture.h"
#include "testsupport/logCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Exercises the memory device on a 64 MB machine that SetUp builds anew for each test. The layout
// and restored-range functions get their inputs as arguments, while the power-on tests change
// settings or core states first and then call GuestMem_Init. A test that powers on more than once
// unlinks the devices and clears the checkpoint modules in between, because each power-on
// registers the device again. The two checkpoint tests stamp each page of the image, save, zero
// the image, restore and compare the stamps.
class GuestMemTest : public StateFixture {
protected:
   void SetUp() override
   {
      SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nmemsize = \"64\"\n");
      // Both sizes go back to 0, so a size left behind by an earlier test cannot stand in for the
      // configured 64 MB.
      GuestMem_Reset();
   }
   void TearDown() override
   {
      StateFixture::TearDown();
      GuestMem_Reset();
   }
};

TEST_F(GuestMemTest, LayoutAndHole)
{
   // Sizes are in MB at 256 pages each. For 4096 MB with a limit of 3584 MB, the hole starts at
   // 3584 * 256 = 917504 and is 1048576 - 917504 = 131072 pages long. The last address then moves
   // up by the hole: (1048576 + 131072) * 4096 - 1.
   struct Case {
      uint32_t mb;
      bool high;
      uint32_t lowMb;
      int32_t holeStart;
      uint32_t holeLength;
      uint64_t lastAddress;
      int ranges;
   } cases[] = {
      {4096, true, 3584, 917504, 131072, (1048576ull + 131072) * 4096 - 1, 2},
      {4096, false, 3584, -1, 0, 1048576ull * 4096 - 1, 0},
      {2048, true, 3584, -1, 0, 524288ull * 4096 - 1, 0},     /* below the limit */
      {3584, true, 3584, -1, 0, 917504ull * 4096 - 1, 0},     /* exactly at it */
      {8192, true, 3072, 786432, 262144, (2097152ull + 262144) * 4096 - 1, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mb);
      GuestMemLayout l;
      // The table gives the low limit in MB but the function takes pages, hence the factor 256.
      GuestMem_ComputeLayout(c.mb, c.high, c.lowMb * 256, &l);
      EXPECT_EQ(l.pages, c.mb * 256);
      EXPECT_EQ(l.holeStart, c.holeStart);
      EXPECT_EQ(l.holeLength, c.holeLength);
      EXPECT_EQ(l.lastAddress, c.lastAddress);
      ASSERT_EQ(l.rangeCount, c.ranges);
      if (c.ranges == 2) {
         uint32_t s = (uint32_t)c.holeStart;
         EXPECT_EQ(l.ranges[0].imagePage, 0u);
         EXPECT_EQ(l.ranges[0].pages, s);
         EXPECT_EQ(l.ranges[1].imagePage, s);
         // The image has no gap, so its second part starts at s, while its guest pages start past
         // the hole: 917504 + 131072 = 0x100000.
         EXPECT_EQ(l.ranges[1].guestPage, s + c.holeLength);
         EXPECT_EQ(l.ranges[1].pages, l.pages - s);
      }
   }
}

TEST_F(GuestMemTest, RefusedSizes)
{
   // 30 is no multiple of 4. 8196 and 3604 are multiples, so they reach the upper limits of 8192
   // and 3600 MB, and 3600 itself is accepted. 8196 is above both limits yet must be reported as
   // too large, not as out of range. 40000 lies above even GUESTMEM_MAX_KNOWN_MB.
   struct Case {
      int32_t mb;
      bool high;
      bool ok;
      const char *id;     /* the message, "" none */
   } cases[] = {
      {30, false, false, "memory.notMultiple"},
      {8196, false, false, "memory.tooLarge"},
      {3604, false, false, "memory.badSize"},
      {0, false, false, "memory.badSize"},
      {40000, true, false, "memory.badSize"},
      {3600, false, true, ""},
      {64, false, true, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mb);
      Config_SetLong(c.mb, "%s", GUESTMEM_SETTING_SIZE);
      Config_SetBool(c.high, "%s", GUESTMEM_SETTING_HIGH);
      GuestMem_Reset();
      posted.clear();
      Msg_Reset(false);
      EXPECT_EQ(GuestMem_Init(), c.ok);
      std::string id;
      // A refusal may arrive as a posted message or wait on the pending list, and either counts.
      // The list taken from the message layer belongs to the test, which frees it.
      if (!posted.empty()) {
         id = posted.back().id;
      } else if (Msg_HasPending()) {
         MsgList *list = Msg_GetAndResetList();
         id = Msg_LastNodeText(list) != nullptr ? Msg_LastNodeText(list) : "";
         Msg_FreeList(list);
      }
      EXPECT_NE(id.find(c.id), std::string::npos) << id;
      if (!c.ok) {
         EXPECT_FALSE(id.empty());
      }
      // Leaves no device or checkpoint module registered before the next row powers on again.
      Device_UnlinkAll();
      Checkpoint_ClearModules();
   }
}

TEST_F(GuestMemTest, RestoredRangeLists)
{
   const uint32_t d = 4096;   /* MB */
   // With a hole, the first range starts at page 0 of both sides and its length is a nonzero
   // multiple of 1024 pages (917504 = 896 * 1024). The second must start at guest page 0x100000
   // and fill up the size, here 1048576 - 917504 = 131072 pages. A single range must cover the
   // whole size. Count 3 comes with an array of two, so it has to be refused before a third entry
   // is read.
   struct Case {
      uint32_t count;
      GuestMemRange r[2];
      bool ok;
      int32_t holeStart;
   } cases[] = {
      {2, {{0, 0, 917504}, {917504, 0x100000, d * 256 - 917504}}, true, 917504},
      {2, {{1, 0, 917504}, {917504, 0x100000, d * 256 - 917504}}, false, 0},  /* not page 0 */
      {2, {{0, 0, 917505}, {917505, 0x100000, d * 256 - 917505}}, false, 0},  /* not 1024s */
      {2, {{0, 0, 1024}, {1024, 0x100000, d * 256 - 1024}}, true, 1024},
      {2, {{0, 0, 0}, {0, 0x100000, d * 256}}, false, 0},
      {2, {{0, 0, 917504}, {917504, 0x100001, d * 256 - 917504}}, false, 0},
      {2, {{0, 0, 917504}, {917504, 0x100000, 5}}, false, 0},
      {1, {{0, 0, d * 256}, {}}, true, -1},
      {1, {{0, 0, d * 256 - 1}, {}}, false, 0},
      {0, {}, true, -1},   /* from the settings: the high-memory setting is off */
      {3, {}, false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.count);
      GuestMemLayout l;
      ASSERT_EQ(GuestMem_CheckRestoredRanges(c.r, c.count, d, &l), c.ok);
      // After a refusal the layout is not looked at, so the 0 given as hole start in those rows
      // means nothing.
      if (c.ok) {
         EXPECT_EQ(l.holeStart, c.holeStart);
         if (c.holeStart > 0) {
            EXPECT_EQ(l.holeLength, 0x100000u - (uint32_t)c.holeStart);
         }
      }
   }
}

TEST_F(GuestMemTest, AddressesAndChannelEvents)
{
   ASSERT_TRUE(GuestMem_Init());
   EXPECT_EQ(GuestMem_GetPages(), 64u * 256);
   EXPECT_EQ(GuestMem_GetBytes(), 64ull << 20);
   EXPECT_EQ(GuestMem_GetLastPage(), 64u * 256 - 1);
   EXPECT_EQ(GuestMem_GetMaxPage(), 64u * 256 - 1);
   EXPECT_TRUE(GuestMem_IsAddressValid((64ull << 20) - 1));
   EXPECT_FALSE(GuestMem_IsAddressValid(64ull << 20));
   // The last 16 bytes end exactly at the end of memory and are valid; a 17th byte would lie past
   // it.
   EXPECT_TRUE(GuestMem_IsRangeValid((64ull << 20) - 16, 16));
   EXPECT_FALSE(GuestMem_IsRangeValid((64ull << 20) - 16, 17));
   EXPECT_TRUE(GuestMem_IsRangeValid(1ull << 40, 0));
   // The sum UINT64_MAX + 2 overflows to 1, which a plain comparison of the end with the memory
   // size would accept.
   EXPECT_FALSE(GuestMem_IsRangeValid(UINT64_MAX, 2));   /* wraps around */
   EXPECT_EQ(GuestMem_CoreQuery(), 64ull << 20);

   // Static because the hook is a lambda without captures and can reach only static storage; the
   // clear drops events kept from an earlier run.
   static std::vector<std::vector<uint32_t>> events;
   events.clear();
   VmMem_SetChannelHook(
      [](const void *e, size_t n, void *) {
         const uint32_t *w = static_cast<const uint32_t *>(e);
         events.push_back(std::vector<uint32_t>(w, w + n / 4));
      },
      nullptr);
   GuestMem_NotifyRange(16, 0);
   EXPECT_TRUE(events.empty());
   GuestMem_NotifyRange(16, 4);
   ASSERT_EQ(events.size(), 1u);
   // An event holds the first page and the page after the last one: 16 and 16 + 4 = 20.
   EXPECT_EQ(events[0], (std::vector<uint32_t>{16, 20}));
   Device_UnlinkAll();
   Checkpoint_ClearModules();
   for (uint32_t kind : {1u, 3u}) {
      VmMem_SetSetupKind(kind);
      GuestMem_Reset();
      ASSERT_TRUE(GuestMem_Init());
      // The setup kind puts a tag into both words. For kind 3 it is 3 << 22 = 0xC00000, so pages 0
      // to 5 are sent as 0xC00000 and 0xC00005.
      uint32_t tag = kind == 1 ? 0x20000000u : kind << 22;
      events.clear();
      GuestMem_NotifyRange(0, 5);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], (std::vector<uint32_t>{tag, 5 | tag}));
      Device_UnlinkAll();
      Checkpoint_ClearModules();
   }
   // The setup kind and the hook outlive this test's device, so both are put back for the tests
   // that follow.
   VmMem_SetSetupKind(0);
   VmMem_SetChannelHook(nullptr, nullptr);
   EXPECT_EQ(VmMem_GetImage(), nullptr);   /* released with the device */
}

/* The memory carried through a checkpoint file; with a hole the ranges are recorded. */
TEST_F(GuestMemTest, MemoryTravelsThroughACheckpointWithTheHole)
{
   /* A small hole: 64 MB with the low limit at 32 MB. */
   Config_SetBool(true, "%s", GUESTMEM_SETTING_HIGH);
   Config_SetLong(32, "%s", GUESTMEM_SETTING_LOW_LIMIT);
   ASSERT_TRUE(Checkpoint_Init());
   ASSERT_TRUE(GuestMem_Init());
   EXPECT_EQ(GuestMem_GetLayout()->holeStart, 8192);
   // The hole spans 0x100000 - 8192 = 1040384 pages, so the last page is 16384 + 1040384 - 1 =
   // 1056767 although the image has only 16384 pages.
   EXPECT_EQ(GuestMem_GetLastPage(), (16384u + 0x100000 - 8192) - 1);
   /* Guest page 0x100000 is image page 8192. */
   uint8_t *high = VmMem_GuestToHost(0x100000ull << 12, 4096);
   ASSERT_EQ(high, VmMem_GetImage() + (8192ull << 12));
   EXPECT_EQ(VmMem_GuestToHost(8192ull << 12, 1), nullptr);   /* in the hole */
   // Each image page gets the low byte of its own number as a stamp; page 300 gets 44.
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i += 4096) {
      VmMem_GetImage()[i] = (uint8_t)(i >> 12);
   }
   static const CheckpointFuncs cpu = {
      [](CheckpointCtx *, void *) { return 1; }, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
   std::string path = root_.path("vm/machine.pqss");
   ASSERT_EQ(CheckpointRun_Save(path, nullptr), 1);
   auto store = [](void *d, int r) { *static_cast<int *>(d) = r; };
   memset(VmMem_GetImage(), 0, VmMem_GetImageSize());
   // Starts at a value that is not success, so the check below also fails if the callback has not
   // run by the time the restore returns.
   int result = -1;
   ASSERT_TRUE(Checkpoint_BeginRestore(nullptr, path.c_str(), nullptr, 0, store, &result));
   EXPECT_EQ(result, 1);
   // One flag gathers the comparisons, so a broken restore gives one failure and not one for each
   // of the 16384 pages.
   bool same = true;
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i += 4096) {
      same = same && VmMem_GetImage()[i] == (uint8_t)(i >> 12);
   }
   EXPECT_TRUE(same);
   EXPECT_EQ(GuestMem_GetLayout()->holeStart, 8192);
}

/* Main mode 4: the size comes from the checkpoint and the memory is left to the core. */
TEST_F(GuestMemTest, MainMode4LeavesTheMemoryToTheCore)
{
   LogCapture log(root_.path("config-test.log"));
   VMMain vm = {};
   vm.mainMode = 4;
   // The replacement lives on this test's stack, so the old pointer has to be put back before the
   // test returns.
   VMMain *old = Main_ReplaceVMMain(&vm);
   GuestMem_SetRestoredSizeMB(32);
   // 32 MB are 8192 pages, so the last one is 8191; the configured size would give 16383.
   EXPECT_EQ(GuestMem_GetMaxPage(), 32u * 256 - 1);   /* not the configured 64 MB */
   ASSERT_TRUE(GuestMem_Init());
   EXPECT_EQ(VmMem_GetImage(), nullptr);
   Device_UnlinkAll();
   Checkpoint_ClearModules();

   /* The core states that make the core move the memory: it is reserved, and saved whole. */
   VmMem_SetCoreStates(5, true);
   ASSERT_TRUE(Checkpoint_Init());
   ASSERT_TRUE(GuestMem_Init());
   ASSERT_NE(VmMem_GetImage(), nullptr);
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i += 4096) {
      VmMem_GetImage()[i] = (uint8_t)((i >> 12) * 3);
   }
   static const CheckpointFuncs cpu = {
      [](CheckpointCtx *, void *) { return 1; }, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
   std::string path = root_.path("vm/machine.pqss");
   ASSERT_EQ(CheckpointRun_Save(path, nullptr), 1);
   // The contents alone would not tell who moved the memory; the log line shows that the save took
   // the core's path.
   EXPECT_EQ(log.Count("the core saves the memory itself"), 1u);
   memset(VmMem_GetImage(), 0, VmMem_GetImageSize());
   int result = -1;
   ASSERT_TRUE(Checkpoint_BeginRestore(nullptr, path.c_str(), nullptr, 0,
                                       [](void *d, int r) { *static_cast<int *>(d) = r; },
                                       &result));
   EXPECT_EQ(result, 1);
   EXPECT_EQ(log.Count("the core restores the memory itself"), 1u);
   bool same = true;
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i += 4096) {
      same = same && VmMem_GetImage()[i] == (uint8_t)((i >> 12) * 3);
   }
   EXPECT_TRUE(same);
   // The core states are not part of the fixture's machine settings, so they are cleared here by
   // hand.
   VmMem_SetCoreStates(0, false);
   EXPECT_FALSE(VmMem_CoreMovesMemory());
   Main_ReplaceVMMain(old);
}

}  // namespace
