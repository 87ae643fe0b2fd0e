/*
 * hostMemBlock_test.cpp --
 *
 *    Host memory blocks and regions: the large-page flag of small blocks,
 *    driver blocks (the pages and order asked, the limit below 4 GB, whole
 *    pages for a length that is not a multiple of 4096) through a driver
 *    double and through the platform's stand-in, windows of a region and
 *    the window cache taking over the slot after its cursor, release of
 *    everything but persistent blocks, the module as a device, and the
 *    overhead category each block counts into.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/driver/driver.h"
#include "qor/host/hostMemBlock.h"
#include "qor/host/overhead.h"

namespace {

struct DriverCall {
   uint32_t count, order, limit;
};
std::vector<DriverCall> driverCalls;
std::vector<std::vector<uint8_t>> driverPages;

uint64_t
DoubleAllocPages(uint32_t count, uint32_t order, uint32_t limit)
{
   driverCalls.push_back({count, order, limit});
   driverPages.emplace_back((size_t)count * 4096);
   return (uint64_t)(uintptr_t)driverPages.back().data();
}

int32_t
DoublePageNumber(void *)
{
   return 0x1234;
}

int32_t
DoubleLockPage(void *address, uint32_t mode)
{
   return mode == 0 && ((uintptr_t)address & 0xFFF) == 0 ? 7 : -1;
}

const HostMemDriverOps kDouble = {DoubleAllocPages, DoublePageNumber, DoubleLockPage};

class HostMemBlockTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      driverCalls.clear();
      driverPages.clear();
      driverPages.reserve(64);
      HostMem_ResetWindows();
   }
   void TearDown() override
   {
      for (HostMemRegion *r : regions_) {
         HostMem_FreeRegion(r);
      }
      HostMem_SetDriverOps(nullptr);
      HostMem_ReleaseAll(HostMem_GetRecord());
      while (HostMem_GetRecord()->head != nullptr) {
         HostMem_Free(HostMem_GetRecord()->head->address);
      }
      HostMem_ResetWindows();
      DeviceHarness::TearDown();
   }
   std::vector<HostMemRegion *> regions_;
};

TEST_F(HostMemBlockTest, SmallBlocksLoseTheLargePageFlag)
{
   HostMem_SetDriverOps(&kDouble);
   struct Case {
      uint32_t length;
      uint32_t flags;
   } cases[] = {{1, 0x10}, {4096, 0x10}, {4097, 0x10}, {4096, 0x04}};
   for (const Case &c : cases) {
      void *p = HostMem_Alloc("block", c.length, 0, nullptr, c.flags);
      ASSERT_NE(p, nullptr);
      HostMemNode *node = HostMem_FindNode(p);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->flags & 0x10, c.length > 4096 ? c.flags & 0x10 : 0u) << c.length;
      EXPECT_EQ(HostMem_GetLength(node), c.length);
      memset(p, 0xAB, c.length);
      HostMem_Free(p);
      EXPECT_EQ(HostMem_FindNode(p), nullptr);
   }
   /* An address no node has: logged, nothing happens. */
   int local = 0;
   HostMem_Free(&local);
   EXPECT_NE(LogText().find("is no block of this module"), std::string::npos);
}

TEST_F(HostMemBlockTest, DriverBlocksAskForWholePages)
{
   HostMem_SetDriverOps(&kDouble);
   struct Case {
      uint32_t length;
      uint32_t flags;
      uint32_t pages, order, limit;
   } cases[] = {
      {4096, 0x20, 1, 0, 0xFFFFF},      {3 * 4096, 0x20, 3, 2, 0xFFFFF},
      {4 * 4096, 0x10, 4, 2, 0x7FFFFFFF}, {5 * 4096, 0x30, 5, 3, 0xFFFFF},
      {4097, 0x10, 2, 1, 0x7FFFFFFF},    {1, 0x20, 1, 0, 0xFFFFF},
   };
   for (const Case &c : cases) {
      driverCalls.clear();
      void *p = HostMem_Alloc("drv", c.length, 0, nullptr, c.flags);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(driverCalls.size(), 1u);
      EXPECT_EQ(driverCalls[0].count, c.pages) << c.length;
      EXPECT_EQ(driverCalls[0].order, c.order) << c.length;
      EXPECT_EQ(driverCalls[0].limit, c.limit) << c.length;
      EXPECT_TRUE(HostMem_FindNode(p)->flags & HOSTMEM_FLAG_DRIVER);
      /* The whole length is the caller's. */
      memset(p, 0x5A, c.length);
   }
   EXPECT_EQ(HostMem_DriverOrder(0), 0u);
   EXPECT_EQ(HostMem_DriverOrder(8), 3u);
   /* A page and its number. */
   uint32_t page = 0;
   void *p = HostMem_AllocPage("page", &page, 0x10);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(page, 0x1234u);
   EXPECT_EQ(HostMem_FindNode(p)->flags & 0x10, 0u);
   /* A driver that refuses: the node is taken back. */
   static const HostMemDriverOps refusing = {[](uint32_t, uint32_t, uint32_t) -> uint64_t { return 0; },
                                             DoublePageNumber, DoubleLockPage};
   HostMem_SetDriverOps(&refusing);
   HostMemNode *head = HostMem_GetRecord()->head;
   EXPECT_EQ(HostMem_Alloc("none", 8192, 0, nullptr, 0x20), nullptr);
   EXPECT_EQ(HostMem_GetRecord()->head, head);
}

TEST_F(HostMemBlockTest, TheStandInGivesPagesBelowFourGigabytes)
{
   bool opened = !Driver_IsMainOpen();
   ASSERT_TRUE(Driver_Init());
   uint32_t before = Driver_GetPageCount();
   void *p = HostMem_Alloc("low", 3 * 4096, 0, nullptr, 0x20);
   ASSERT_NE(p, nullptr);
   EXPECT_LT((uintptr_t)p, 1ull << 32);
   memset(p, 0x11, 3 * 4096);
   void *q = HostMem_Alloc("any", 4097, 0, nullptr, 0x10);
   ASSERT_NE(q, nullptr);
   memset(q, 0x22, 8192);
   EXPECT_EQ(Driver_GetPageCount() - before, 5u);
   if (opened) {
      Driver_CloseMain();
   }
}

TEST_F(HostMemBlockTest, ARegionIsReachedThroughItsWindows)
{
   const uint64_t mb = 1 << 20;
   HostMemRegion *r = HostMem_CreateRegion("region", (uint32_t)(40 * mb), 0, false, nullptr);
   ASSERT_NE(r, nullptr);
   regions_.push_back(r);
   ASSERT_EQ(r->windowCount, 3u);
   uint8_t *b = static_cast<uint8_t *>(HostMem_RegionAddr(r, 32 * mb + 5));
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b, static_cast<uint8_t *>(r->windows[2]) + 5);
   std::vector<uint64_t> lengths;
   for (uint32_t w = 0; w < 3; w++) {
      ASSERT_NE(HostMem_RegionAddr(r, w * 16 * mb), nullptr);
      lengths.push_back(HostMem_FindNode(r->windows[w])->length);
   }
   EXPECT_EQ(lengths, (std::vector<uint64_t>{16 * mb, 16 * mb, 8 * mb}));
   *b = 0x77;
   EXPECT_EQ(*static_cast<uint8_t *>(HostMem_RegionAddr(r, 32 * mb + 5)), 0x77);
   EXPECT_EQ(HostMem_RegionAddr(r, 40 * mb), nullptr);

   /* Every page passes the per-page function, locked pages get their numbers. */
   HostMem_SetDriverOps(&kDouble);
   static int pagesSeen;
   pagesSeen = 0;
   HostMemRegion *small = HostMem_CreateRegion("small", 3 * 4096 + 100, 0, false,
                                               [](void *) { pagesSeen++; });
   ASSERT_NE(small, nullptr);
   regions_.push_back(small);
   EXPECT_EQ(pagesSeen, 3);
   HostMemArea area{"small", HostMem_RegionAddr(small, 0), 3 * 4096};
   EXPECT_TRUE(HostMem_LockRegionPages(nullptr, &area));
   area.base = static_cast<uint8_t *>(area.base) + 1;
   EXPECT_FALSE(HostMem_LockRegionPages(nullptr, &area));
   EXPECT_NE(LogText().find("cannot be locked"), std::string::npos);
}

TEST_F(HostMemBlockTest, TheThirtyThirdWindowTakesOverTheSlotAfterTheCursor)
{
   const uint32_t window = 16u << 20;
   for (int i = 0; i < 33; i++) {
      HostMemRegion *r = HostMem_CreateRegion("r", window, 0, false, nullptr);
      ASSERT_NE(r, nullptr) << i;
      regions_.push_back(r);
      *static_cast<uint8_t *>(HostMem_RegionAddr(r, 100)) = (uint8_t)(i + 1);
   }
   /* The first region's window went to the newest; the others are still mapped. */
   EXPECT_EQ(regions_[0]->windows[0], nullptr);
   for (int i = 1; i < 33; i++) {
      EXPECT_NE(regions_[i]->windows[0], nullptr) << i;
   }
   EXPECT_EQ(regions_[32]->windows[0] != nullptr, true);
   /* A later access maps it anew, with the same bytes; the next slot's window goes. */
   uint8_t *again = static_cast<uint8_t *>(HostMem_RegionAddr(regions_[0], 100));
   ASSERT_NE(again, nullptr);
   EXPECT_EQ(*again, 1);
   EXPECT_EQ(regions_[1]->windows[0], nullptr);
   EXPECT_EQ(*static_cast<uint8_t *>(HostMem_RegionAddr(regions_[1], 100)), 2);
}

TEST_F(HostMemBlockTest, ReleaseKeepsPersistentBlocksAndTheDeviceReleasesTheRest)
{
   ASSERT_TRUE(HostMem_Init());
   void *kept = HostMem_Alloc("kept", 100, 0, nullptr, HOSTMEM_FLAG_PERSISTENT);
   void *gone = HostMem_Alloc("gone", 100, 0, nullptr, 0);
   ASSERT_NE(kept, nullptr);
   ASSERT_NE(gone, nullptr);
   EXPECT_NE(Device_FindByName("hostMem"), nullptr);
   HostMem_ReleaseAll(HostMem_GetRecord());
   EXPECT_NE(HostMem_FindNode(kept), nullptr);
   EXPECT_EQ(HostMem_FindNode(gone), nullptr);
   gone = HostMem_Alloc("gone", 100, 0, nullptr, 0);
   Device_Unlink(&HostMem_GetRecord()->desc);
   EXPECT_EQ(Device_FindByName("hostMem"), nullptr);
   EXPECT_EQ(HostMem_FindNode(gone), nullptr);
   ASSERT_NE(HostMem_FindNode(kept), nullptr);
   memset(kept, 1, 100);
   HostMem_Free(kept);
   EXPECT_EQ(HostMem_GetRecord()->head, nullptr);
}

}  // namespace

namespace {

/* The used pages of the overhead category of that name, -1 when there is none. */
long
UsedOf(const char *category)
{
   for (int i = 0; i < OVERHEAD_ENTRIES; i++) {
      if (strcmp(Overhead_Entry(i)->name, category) == 0) {
         return Overhead_Entry(i)->used;
      }
   }
   return -1;
}

TEST_F(HostMemBlockTest, EveryBlockCountsIntoItsOverheadCategory)
{
   Overhead_Clear();
   Overhead_SetParams(256, 0);
   Overhead_Compute(true);
   struct Case {
      const char *block;
      uint32_t length;
      const char *category;   /* NULL: none, which is warned about */
      long pages;
   } cases[] = {
      {"svgaFramebuffer", 3 * 4096, "qorDisplayFb", 3},
      {"svgaFifo", 4097, "qorDisplayCmd", 2},
      {"vgaMemory", 1, "qorVga", 1},
      {"someBlock", 4096, nullptr, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.block);
      long before = c.category != nullptr ? UsedOf(c.category) : 0;
      void *p = HostMem_Alloc(c.block, c.length, 0, nullptr, 0);
      ASSERT_NE(p, nullptr);
      if (c.category != nullptr) {
         EXPECT_EQ(UsedOf(c.category) - before, c.pages);
      } else {
         EXPECT_NE(LogText().find("no category \"someBlock\""), std::string::npos);
      }
      HostMem_Free(p);
   }
   /* Freed blocks stay counted: the figures are what the machine took. */
   EXPECT_EQ(UsedOf("qorDisplayFb"), 3);
   Overhead_Clear();
}

}  // namespace
