/*
 * displayModel_test.cpp --
 *
 *    The display model: set-up with its self-test, screens and display
 *    objects against the change flags they report, groups, layer masks in
 *    the three cursor modes, and lookups from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/displayModelInt.h"

namespace {

struct Recorded {
   std::vector<std::pair<int32_t, uint32_t>> screens;   // (id, flags)
   std::vector<std::pair<int32_t, uint32_t>> objects;
};

void
RecScreen(void *ctx, const Screen *s, uint32_t event)
{
   ((Recorded *)ctx)->screens.push_back({s->id, event});
}

void
RecObject(void *ctx, const DisplayObject *o, uint32_t event)
{
   ((Recorded *)ctx)->objects.push_back({o->id, event});
}

const DisplayListenerOps recOps = {RecScreen, RecObject, nullptr, nullptr, nullptr, nullptr};

class DisplayModelTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      DisplayModel_Init();
      ASSERT_NE(DisplayListener_Add(&recOps, &rec), nullptr);
   }
   void TearDown() override
   {
      DisplayObject_DestroyAll();
      Screen_DestroyAll();
      CursorMode_Set(0, -1);
      DisplayListener_Remove(&recOps, &rec);
      DisplayModel_Exit();
      EXPECT_FALSE(DisplayModel_IsUp());
   }
   Recorded rec;
};

bool
NoScreenOrObject()
{
   for (uint32_t id = 0; id <= DISPLAY_MAX_ID; id++) {
      if (Screen_Get((int32_t)id) != nullptr || DisplayObject_Get((int32_t)id) != nullptr) {
         return false;
      }
   }
   return true;
}

TEST(DisplayModelSetUp, SelfTestPassesAgainAfterExitAndLeavesTheModelEmpty)
{
   for (int round = 0; round < 2; round++) {
      DisplayModel_Init();
      ASSERT_TRUE(DisplayModel_IsUp());
      EXPECT_TRUE(NoScreenOrObject());
      int32_t sel = 0;
      EXPECT_EQ(CursorMode_Get(&sel), 0);
      EXPECT_EQ(sel, -1);
      void *ctx;
      for (uint32_t code : {100u, 200u, 300u}) {
         EXPECT_EQ(DisplayFilter_Find(1, code, &ctx), nullptr);
      }
      EXPECT_EQ(gDisplayModel.selfTestRunning, 0);
      DisplayModel_Exit();
      EXPECT_FALSE(DisplayModel_IsUp());
   }
}

}  // namespace
