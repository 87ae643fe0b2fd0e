/*
 * sharedArea_test.cpp --
 *
 *    Tests of the shared area: cells fill the arena when nothing gives
 *    them back; a cell given back is the next one taken, zero-filled, so
 *    that devices made and removed without end stay within it; named
 *    blocks keep their place across the cells' coming and going.
 */
#include "qor/deviceCore/sharedArea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

class SharedAreaTest : public ::testing::Test {
protected:
   void SetUp() override { SharedArea_Exit(); }
   void TearDown() override { SharedArea_Exit(); }
};

/* The cells the arena holds after its header, at one 64-byte piece each. */
const size_t kCells = (SHAREDAREA_SIZE - SHAREDAREA_HEADER) / SHAREDAREA_ALIGN;

TEST_F(SharedAreaTest, CellsKeptFillTheArenaAndCellsGivenBackAreTakenAgain)
{
   std::vector<SharedCell *> kept;
   for (SharedCell *c; (c = SharedArea_Alloc(1, 0xFF, 0)) != nullptr;) {
      kept.push_back(c);
      ASSERT_LE(kept.size(), kCells);
   }
   EXPECT_EQ(kept.size(), kCells);

   /* A full arena: what is given back is all there is to take, and taken zero-filled. */
   SharedCell *back = kept[kCells / 2];
   back->value = 0x1234;
   back->flags = 7;
   SharedArea_FreeCell(back);
   SharedCell *again = SharedArea_Alloc(9, 0xFFFF, 0);
   ASSERT_EQ(again, back);
   EXPECT_EQ(again->value, 0u);
   EXPECT_EQ(again->flags, 0u);
   EXPECT_EQ(again->tag, 9u);
   EXPECT_EQ(again->mask, 0xFFFFu);
   EXPECT_EQ(SharedArea_Alloc(1, 0xFF, 0), nullptr);
   SharedArea_FreeCell(nullptr);   /* nothing to give back */
   EXPECT_EQ(SharedArea_Alloc(1, 0xFF, 0), nullptr);
}

TEST_F(SharedAreaTest, DevicesMadeAndRemovedWithoutEndStayWithinTheArena)
{
   /* Each round stands for a device: a named block found again, and two cells given back. */
   void *block = SharedArea_AllocNamed("device.block", 256);
   ASSERT_NE(block, nullptr);
   std::set<SharedCell *> seen;
   for (size_t round = 0; round < 4 * kCells; round++) {
      SharedCell *a = SharedArea_Alloc(1, 0xFF, 0);
      SharedCell *b = SharedArea_Alloc(2, 0xFF, 0);
      ASSERT_NE(a, nullptr) << round;
      ASSERT_NE(b, nullptr) << round;
      ASSERT_EQ(SharedArea_AllocNamed("device.block", 256), block) << round;
      seen.insert(a);
      seen.insert(b);
      SharedArea_FreeCell(b);
      SharedArea_FreeCell(a);
   }
   EXPECT_EQ(seen.size(), 2u);
   EXPECT_EQ(SharedArea_FindOffset("device.block"), SharedArea_Offset(block));
}

}  // namespace
