/*
 * displayStats_test.cpp --
 *
 *    The display objects' counters of the statistics build: an object's
 *    size over its six groups of records, the event table's count and
 *    size counters of its type (the last pair shared by every higher
 *    type), the 64-bit pair of the low types, and the display layer's
 *    objects and surfaces counted as they are made and freed.
 */
#include "qor/stats/displayStats.h"

#include "qor/display/displayLayerInt.h"
#include "qor/display/gfx3d.h"
#include "qor/stats/statsModules.h"
#include "qor/stats/testHelpers/lineCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class DisplayStatsTest : public ::testing::Test {
protected:
   void SetUp() override { StatsTable_Start(StatsModules_EventTable()); }
   void TearDown() override { StatsTable_Stop(StatsModules_EventTable()); }
   static int32_t Counter(uint32_t i) { return (int32_t)StatsModules_EventTable()->counters[i]; }
};

TEST_F(DisplayStatsTest, CreationAndDestructionMoveTheTypesCounters)
{
   const uint32_t face0[] = {4, 4, 1, 2, 2, 1};   /* two levels: 16 + 4 */
   const uint32_t face5[] = {3, 5, 7};             /* 105 */
   struct Case {
      uint32_t type;
      bool withGroups;
      uint32_t countSlot, sizeSlot;
      uint64_t size;
      bool pair;
   } cases[] = {
      {0, true, 111, 150, 125, true},
      {5, false, 116, 155, 0, true},
      {38, true, 149, 188, 125, true},
      {43, true, 149, 188, 125, true},    /* shares the last pair with 38 */
      {44, true, 149, 188, 125, false},
      {900, false, 149, 188, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      DisplayStatsObject o = {};
      o.type = c.type;
      if (c.withGroups) {
         o.groups[0] = {2, face0};
         o.groups[5] = {1, face5};
      }
      EXPECT_EQ(c.size, DisplayStats_Size(&o));
      int32_t count = Counter(c.countSlot), size = Counter(c.sizeSlot);
      int64_t pairCount = 0, pairSize = 0;
      EXPECT_EQ(c.pair, DisplayStats_TypePair(c.type, &pairCount, &pairSize));
      DisplayStats_Account(&o, true);
      DisplayStats_Account(&o, true);
      EXPECT_EQ(count + 2, Counter(c.countSlot));
      EXPECT_EQ(size + 2 * (int32_t)c.size, Counter(c.sizeSlot));
      int64_t afterCount = 0, afterSize = 0;
      if (c.pair) {
         ASSERT_TRUE(DisplayStats_TypePair(c.type, &afterCount, &afterSize));
         EXPECT_EQ(pairCount + 2, afterCount);
         EXPECT_EQ(pairSize + 2 * (int64_t)c.size, afterSize);
      }
      DisplayStats_Account(&o, false);
      EXPECT_EQ(count + 1, Counter(c.countSlot));
      EXPECT_EQ(size + (int32_t)c.size, Counter(c.sizeSlot));
   }
   /* A sample writes the live objects' counters. */
   StatsTest_Lines().clear();
   StatsTable_Write(StatsModules_EventTable(), 6, StatsTest_SampleLine);
   std::vector<std::string> &lines = StatsTest_Lines();
   EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "STATCOUNTER 6 event111 1\n"));
   EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "STATCOUNTER 6 event150 125\n"));
}

TEST_F(DisplayStatsTest, DisplayObjectsAndSurfacesCountWhileTheyLive)
{
   int32_t hosted = Counter((uint32_t)DISPLAYSTATS_COUNT_BASE + DISPLAY_OBJ_HOSTED);
   DisplayObject *o = DisplayObject_MakeHosted(nullptr);
   ASSERT_NE(nullptr, o);
   EXPECT_EQ(hosted + 1, Counter((uint32_t)DISPLAYSTATS_COUNT_BASE + DISPLAY_OBJ_HOSTED));
   DisplayObject_Free(o);
   EXPECT_EQ(hosted, Counter((uint32_t)DISPLAYSTATS_COUNT_BASE + DISPLAY_OBJ_HOSTED));

   /* A surface with two faces of levels, as a restore makes it. */
   Gfx3DSurface s = {};
   s.desc.words[0] = 3;
   s.desc.faceLevels[0] = 2;
   s.desc.faceLevels[1] = 1;
   s.mipSizes = static_cast<Gfx3DMipSize *>(calloc(3, sizeof(Gfx3DMipSize)));
   ASSERT_NE(nullptr, s.mipSizes);
   s.mipSizes[0] = {8, 8, 1};
   s.mipSizes[1] = {4, 4, 1};
   s.mipSizes[2] = {2, 2, 2};
   int32_t count = Counter(DISPLAYSTATS_COUNT_BASE + 3), size = Counter(DISPLAYSTATS_SIZE_BASE + 3);
   Gfx3D_AccountSurface(&s, true);
   EXPECT_EQ(count + 1, Counter(DISPLAYSTATS_COUNT_BASE + 3));
   EXPECT_EQ(size + 64 + 16 + 8, Counter(DISPLAYSTATS_SIZE_BASE + 3));
   Gfx3D_AccountSurface(&s, false);
   EXPECT_EQ(count, Counter(DISPLAYSTATS_COUNT_BASE + 3));
   EXPECT_EQ(size, Counter(DISPLAYSTATS_SIZE_BASE + 3));
   free(s.mipSizes);
}

}  // namespace
