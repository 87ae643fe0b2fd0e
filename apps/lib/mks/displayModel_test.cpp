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

TEST(DisplayModelSetUp, RuleViolationsStopTheProcessWithTheSourceLine)
{
   EXPECT_DEATH(
      {
         DisplayModel_Init();
         DisplayModel_Init();
      },
      "displayModel.cpp:[0-9]+");
   EXPECT_DEATH(
      {
         gDisplayModel.selfTestRunning = 1;
         DisplayModel_Init();
      },
      "displayModel.cpp:[0-9]+");
   EXPECT_DEATH(
      {
         DisplayModel_Init();
         std::thread other([] {
            Screen s = {1, 1, 10, 10, 0, 0};
            Screen_Define(&s);
         });
         other.join();
      },
      "displayModel.cpp:[0-9]+");
}

Screen
Scr(int32_t id, uint32_t flags, int32_t w, int32_t h, int32_t x, int32_t y)
{
   return Screen{id, flags, w, h, x, y};
}

TEST_F(DisplayModelTest, ScreenDefinitionsReportTheirChangesAndMoveTheRootBounds)
{
   const struct {
      Screen def;
      uint32_t flags;   // 0: nothing reported
      Rect root;
   } cases[] = {
      {Scr(0, 1, 32, 20, 2, -10), 0x81, {2, -10, 34, 10}},
      {Scr(0, 1, 32, 20, 2, -10), 0, {2, -10, 34, 10}},
      {Scr(0, 1, 32, 20, 4, -10), 0x90, {4, -10, 36, 10}},
      {Scr(1, 1, 10, 10, 100, 100), 0x81, {4, -10, 110, 110}},
      {Scr(1, 0, 10, 10, 100, 100), 0xA0, {4, -10, 36, 10}},
      {Scr(1, 0, 10, 10, 5, 5), 0, {4, -10, 36, 10}},   // not positioned: no move
      {Scr(1, 2, 10, 10, 5, 5), 0x40, {4, -10, 36, 10}},
      {Scr(1, 4, 11, 10, 5, 5), 0x148, {4, -10, 36, 10}},
      {Scr(0, 0, 30, 25, 0, 0), 0xA8, {0, 0, 0, 0}},
   };
   for (const auto &c : cases) {
      rec.screens.clear();
      Screen *s = Screen_Define(&c.def);
      ASSERT_NE(s, nullptr);
      if (c.flags != 0) {
         EXPECT_EQ(memcmp(s, &c.def, sizeof *s), 0);
      }
      if (c.flags == 0) {
         EXPECT_TRUE(rec.screens.empty());
      } else {
         ASSERT_EQ(rec.screens.size(), 1u);
         EXPECT_EQ(rec.screens[0].second, c.flags) << c.def.id;
      }
      Rect root;
      RootBounds(&root);
      EXPECT_TRUE(Rect_Equal(&root, &c.root)) << root.left << "," << root.top << ","
                                             << root.right << "," << root.bottom;
   }
   for (int32_t bad : {4096, -1}) {
      Screen def = Scr(bad, 1, 1, 1, 0, 0);
      EXPECT_EQ(Screen_Define(&def), nullptr);
   }
   Screen *s0 = Screen_Get(0);
   rec.screens.clear();
   Screen_Destroy(s0);
   ASSERT_EQ(rec.screens.size(), 1u);
   EXPECT_EQ(rec.screens[0].second, 0x2u);
   const uint32_t *words = (const uint32_t *)s0;
   for (size_t i = 0; i < sizeof(Screen) / 4; i++) {
      EXPECT_EQ(words[i], 0x42424242u);
   }
   EXPECT_EQ(Screen_Get(0), nullptr);
}

DisplayObject
Obj(int32_t id, uint32_t flags, int32_t group, int32_t screen, Rect rect)
{
   DisplayObject o = {};
   o.id = id;
   o.flags = flags;
   o.groupId = group;
   o.screenId = screen;
   o.rect = rect;
   o.source = rect;
   return o;
}

TEST_F(DisplayModelTest, ObjectDefinitionsReportTheirChanges)
{
   Screen s = Scr(3, 1, 100, 100, 0, 0);
   Screen_Define(&s);
   DisplayObject def = Obj(5, 1, -1, -1, {0, 0, 10, 10});
   const struct {
      void (*change)(DisplayObject *);
      uint32_t flags;
   } cases[] = {
      {[](DisplayObject *) {}, 0x1},
      {[](DisplayObject *) {}, 0},
      {[](DisplayObject *o) {
          o->screenId = 3;
          o->rect = {1, 1, 20, 20};
          o->source = {0, 0, 5, 5};
          o->opaque[11] = 1;
       },
       0x78},
      {[](DisplayObject *o) { o->flags = 0; }, 0x80},
      {[](DisplayObject *o) { o->groupId = 9; }, 0x100},
   };
   for (const auto &c : cases) {
      rec.objects.clear();
      c.change(&def);
      ASSERT_NE(DisplayObject_Define(&def), nullptr);
      if (c.flags == 0) {
         EXPECT_TRUE(rec.objects.empty());
      } else {
         ASSERT_EQ(rec.objects.size(), 1u);
         EXPECT_EQ(rec.objects[0].second, c.flags);
      }
   }
   def.id = 4096;
   EXPECT_EQ(DisplayObject_Define(&def), nullptr);
   def.id = 5;
   def.groupId = 4096;
   EXPECT_EQ(DisplayObject_Define(&def), nullptr);
}

TEST_F(DisplayModelTest, ListenersGetTheTablesReplayedWhenTheyComeAndGo)
{
   for (int32_t id : {2, 0, 1}) {
      Screen s = Scr(id, 0, 4, 4, 0, 0);
      Screen_Define(&s);
   }
   for (int32_t id : {9, 3}) {
      DisplayObject def = Obj(id, 0, -1, -1, {0, 0, 1, 1});
      DisplayObject_Define(&def);
   }
   Recorded late;
   ASSERT_NE(DisplayListener_Add(&recOps, &late), nullptr);
   using Events = std::vector<std::pair<int32_t, uint32_t>>;
   EXPECT_EQ(late.screens, (Events{{0, 5}, {1, 5}, {2, 5}}));
   EXPECT_EQ(late.objects, (Events{{3, 5}, {9, 5}}));
   late = Recorded{};
   EXPECT_TRUE(DisplayListener_Remove(&recOps, &late));
   EXPECT_FALSE(DisplayListener_Remove(&recOps, &late));
   EXPECT_EQ(late.objects, (Events{{3, 6}, {9, 6}}));
   EXPECT_EQ(late.screens, (Events{{0, 6}, {1, 6}, {2, 6}}));
}

TEST_F(DisplayModelTest, TheLastMemberLeavingAGroupRemovesItsEntry)
{
   for (int32_t id : {1, 2, 3}) {
      DisplayObject def = Obj(id, 0, 7, -1, {0, 0, 1, 1});
      ASSERT_NE(DisplayObject_Define(&def), nullptr);
   }
   // The ring: 1 -> 3 -> 2 -> 1 (each joins after the group's member).
   EXPECT_EQ(DisplayObject_Next(DisplayObject_Get(1))->id, 3);
   EXPECT_EQ(DisplayObject_Next(DisplayObject_Get(3))->id, 2);
   DisplayObject_Destroy(DisplayObject_Get(1));
   ASSERT_NE(IdTable_Get(gDisplayModel.groups, 7), nullptr);
   EXPECT_EQ(((ObjectGroup *)IdTable_Get(gDisplayModel.groups, 7))->member, 3);
   DisplayObject def = Obj(3, 0, -1, -1, {0, 0, 1, 1});
   DisplayObject_Define(&def);
   EXPECT_EQ(DisplayObject_Next(DisplayObject_Get(2))->id, 2);
   DisplayObject_Destroy(DisplayObject_Get(2));
   EXPECT_EQ(IdTable_Get(gDisplayModel.groups, 7), nullptr);
}

TEST_F(DisplayModelTest, LayerMasksFollowTheCursorMode)
{
   DisplayObject a = Obj(1, OBJECT_SHOWS_CURSOR, -1, -1, {0, 0, 10, 10});
   DisplayObject b = Obj(2, 0, -1, -1, {0, 0, 10, 10});
   DisplayObject c = Obj(3, OBJECT_SHOWS_CURSOR, -1, -1, {0, 0, 10, 10});
   for (DisplayObject *d : {&a, &b, &c}) {
      ASSERT_NE(DisplayObject_Define(d), nullptr);
   }
   const uint64_t NO = 0x1FFFFFFFFull, ALL = 0x3FFFFFFFFull;
   const struct {
      int32_t mode, selected;
      uint64_t masks[3];
   } cases[] = {
      {0, -1, {NO, NO, NO}},
      {1, -1, {ALL, NO, ALL}},
      {2, 3, {NO, NO, ALL}},
      {2, 2, {NO, NO, NO}},   // selected without the flag
      {0, -1, {NO, NO, NO}},
   };
   for (const auto &k : cases) {
      CursorMode_Set(k.mode, k.selected);
      for (int i = 0; i < 3; i++) {
         const DisplayObject *o = DisplayObject_Get(i + 1);
         EXPECT_EQ(LayerMask_For(o), k.masks[i]) << k.mode << " " << i;
         EXPECT_EQ((uint64_t)o->maskHigh << 32 | o->maskLow, k.masks[i]);
      }
   }
}

TEST_F(DisplayModelTest, LookupsFromASecondThreadUnderTheLock)
{
   Screen s = Scr(0, 1, 640, 480, 0, 0);
   Screen_Define(&s);
   std::atomic<bool> stop{false};
   std::atomic<int> seen{0};
   std::thread reader([&] {
      while (!stop.load()) {
         DisplayModel_Lock();
         for (int32_t id = 0; id < 64; id++) {
            const DisplayObject *o = DisplayObject_Get(id);
            if (o != nullptr && o->id == id && o->rect.right == o->rect.left + 8) {
               seen++;
            }
         }
         Screen copy;
         Point off;
         Screen_AtPoint({1, 1}, &off);
         DisplayModel_Unlock();
         Screen_AtPointLocked({2, 2}, &off, &copy);
      }
   });
   for (int round = 0; round < 200; round++) {
      for (int32_t id = 0; id < 64; id++) {
         DisplayObject def = Obj(id, 0, id % 4, 0, {id, 0, id + 8, 8});
         ASSERT_NE(DisplayObject_Define(&def), nullptr);
      }
      DisplayObject_DestroyAll();
   }
   stop = true;
   reader.join();
   SUCCEED() << seen.load();
}

}  // namespace
