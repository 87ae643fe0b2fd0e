/*
 * displayRoute_test.cpp --
 *
 *    Routing of display messages against a reference router written here
 *    from the routing rules (random screens, objects and rectangles),
 *    posting to objects, listeners without an object handler, the filter
 *    chain, a handler that asks for a filter nobody registered, and a
 *    filter chain cut at its depth limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/testHelpers/displayRouteRef.h"
#include "log/log.h"

namespace {

struct Delivery {
   uint32_t type;
   int32_t screenId;
   int32_t objectId;
   Rect rect;
   uint32_t code;
   uint32_t pass;
   bool operator==(const Delivery &o) const
   {
      return type == o.type && screenId == o.screenId && objectId == o.objectId &&
             memcmp(&rect, &o.rect, sizeof rect) == 0 && code == o.code && pass == o.pass;
   }
};

std::string
Str(const Delivery &d)
{
   return "{" + std::to_string(d.type) + " s" + std::to_string(d.screenId) + " o" +
          std::to_string(d.objectId) + " " + std::to_string(d.rect.left) + "," +
          std::to_string(d.rect.top) + "," + std::to_string(d.rect.right) + "," +
          std::to_string(d.rect.bottom) + " c" + std::to_string(d.code) + " p" +
          std::to_string(d.pass) + "}";
}

struct Recorder {
   std::vector<Delivery> got;
   uint32_t filterCode = 0;   // the screen handler asks for filtering of this code
   uint32_t objectFilterCode = 0;
};

void
Record(Recorder *r, uint32_t type, const DisplayMessage *m, int32_t objectId)
{
   r->got.push_back({type, type == ROUTE_BEGIN || type == ROUTE_END ? -9 : m->screenId, objectId,
                     m->rect, m->code, m->filterPass != nullptr ? m->filterPass->kind : 0});
}

int
OnScreen(void *ctx, DisplayMessage *m, const DisplayRoute *)
{
   Recorder *r = (Recorder *)ctx;
   Record(r, ROUTE_SCREEN, m, -1);
   return r->filterCode != 0 && m->code == r->filterCode ? 1 : 0;
}

int
OnObject(void *ctx, DisplayMessage *m, const DisplayRoute *, DisplayObject *o)
{
   Recorder *r = (Recorder *)ctx;
   Record(r, ROUTE_OBJECT, m, o->id);
   return r->objectFilterCode != 0 && m->code == r->objectFilterCode ? 1 : 0;
}

int
OnBegin(void *ctx, DisplayMessage *m, const DisplayRoute *)
{
   Record((Recorder *)ctx, ROUTE_BEGIN, m, -1);
   return 0;
}

int
OnEnd(void *ctx, DisplayMessage *m, const DisplayRoute *)
{
   Record((Recorder *)ctx, ROUTE_END, m, -1);
   return 0;
}

const DisplayListenerOps recordOps = {nullptr, nullptr, OnScreen, OnObject, OnBegin, OnEnd};
const DisplayListenerOps noObjectOps = {nullptr, nullptr, OnScreen, nullptr, OnBegin, OnEnd};

std::vector<Delivery>
FromRef(const std::vector<RefRoute> &routes, uint32_t code)
{
   std::vector<Delivery> out;
   for (const RefRoute &r : routes) {
      out.push_back({r.type, r.type == ROUTE_BEGIN || r.type == ROUTE_END ? -9 : r.screenId,
                     r.objectId, r.rect, code, 0});
   }
   return out;
}

class DisplayRouteTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      DisplayModel_Init();
      ASSERT_NE(DisplayListener_Add(&recordOps, &rec), nullptr);
   }
   void TearDown() override
   {
      DisplayObject_DestroyAll();
      Screen_DestroyAll();
      DisplayListener_Remove(&recordOps, &rec);
      DisplayModel_Exit();
   }
   void Define(const RefWorld &w)
   {
      for (const Screen &s : w.screens) {
         ASSERT_NE(Screen_Define(&s), nullptr);
      }
      for (const RefObject &o : w.objects) {
         DisplayObject def = {};
         def.id = o.id;
         def.groupId = -1;
         def.screenId = o.screenId;
         def.rect = o.rect;
         def.source = o.rect;
         ASSERT_NE(DisplayObject_Define(&def), nullptr);
      }
      rec.got.clear();
   }
   Recorder rec;
};

TEST_F(DisplayRouteTest, PostedRoutesEqualTheReferenceRouter)
{
   std::mt19937 rng(146);
   for (int world = 0; world < 40; world++) {
      RefWorld w = RefWorld_Random(rng);
      Define(w);
      for (int i = 0; i < 40; i++) {
         DisplayMessage m = {};
         m.code = DISPLAYMSG_UPDATE_RECT;
         RefMessage_Random(rng, w, &m.rect, &m.screenId);
         std::vector<Delivery> want = FromRef(RefRoutes(w, m.rect, m.screenId), m.code);
         rec.got.clear();
         Display_Post(&m);
         std::string seen, wanted, setup;
         for (const Delivery &d : rec.got) seen += Str(d);
         for (const Delivery &d : want) wanted += Str(d);
         for (const Screen &s : w.screens)
            setup += " S" + std::to_string(s.id) + "/" + std::to_string(s.flags) + " " +
                     std::to_string(s.x) + "," + std::to_string(s.y) + " " +
                     std::to_string(s.width) + "x" + std::to_string(s.height);
         for (const RefObject &o : w.objects)
            setup += " O" + std::to_string(o.id) + "@" + std::to_string(o.screenId) + " " +
                     std::to_string(o.rect.left) + "," + std::to_string(o.rect.top) + "," +
                     std::to_string(o.rect.right) + "," + std::to_string(o.rect.bottom);
         ASSERT_EQ(rec.got.size(), want.size()) << "world " << world << " message " << i << "\n"
                                                << seen << "\n" << wanted << "\n" << setup
                                                << " msg screen " << m.screenId;
         for (size_t k = 0; k < want.size(); k++) {
            ASSERT_TRUE(rec.got[k] == want[k]) << Str(rec.got[k]) << " != " << Str(want[k]);
         }
         // Posting to one object delivers its object routes between begin and end.
         for (const RefObject &o : w.objects) {
            std::vector<Delivery> only;
            for (const Delivery &d : want) {
               if (d.type == ROUTE_BEGIN || d.type == ROUTE_END || d.objectId == o.id) {
                  only.push_back(d);
               }
            }
            bool some = only.size() > 2;
            rec.got.clear();
            ASSERT_EQ(Display_PostToObject(&m, o.id), some);
            if (!some) {
               only.clear();
            }
            ASSERT_EQ(rec.got.size(), only.size());
            for (size_t k = 0; k < only.size(); k++) {
               ASSERT_TRUE(rec.got[k] == only[k]);
            }
         }
      }
      DisplayObject_DestroyAll();
      Screen_DestroyAll();
   }
}

TEST_F(DisplayRouteTest, PostingToEveryObjectAndAListenerWithoutObjectHandler)
{
   Screen s = {0, SCREEN_POSITIONED, 100, 100, 0, 0};
   Screen_Define(&s);
   DisplayObject def = {};
   def.groupId = -1;
   def.rect = {10, 10, 20, 20};
   def.source = def.rect;
   DisplayObject_Define(&def);
   Recorder plain;
   ASSERT_NE(DisplayListener_Add(&noObjectOps, &plain), nullptr);
   rec.got.clear();
   DisplayMessage m = {};
   m.code = DISPLAYMSG_UPDATE_RECT;
   m.rect = {0, 0, 50, 50};
   m.screenId = -1;
   EXPECT_TRUE(Display_PostToObject(&m, -1));
   ASSERT_EQ(rec.got.size(), 3u);   // begin, the object, end: no screen route
   EXPECT_EQ(rec.got[1].type, (uint32_t)ROUTE_OBJECT);
   EXPECT_EQ(rec.got[1].rect.left, -10);
   EXPECT_EQ(plain.got.size(), 2u);   // begin and end only
   plain.got.clear();
   Display_Post(&m);
   EXPECT_EQ(plain.got.size(), 3u);   // begin, screen, end
   for (const Delivery &d : plain.got) {
      EXPECT_NE(d.type, (uint32_t)ROUTE_OBJECT);
   }
   DisplayListener_Remove(&noObjectOps, &plain);
}

int filterCalls;

void
Halve(void *ctx, DisplayMessage *m, DisplayDispatchFn dispatch, DisplayDispatch *state)
{
   EXPECT_EQ(ctx, &filterCalls);
   filterCalls++;
   DisplayMessage out = *m;
   out.filterPass = nullptr;
   out.code = 2;
   out.rect.right = out.rect.left + Rect_Width(&m->rect) / 2;
   dispatch(state, &out);
}

void
Repost(void *, DisplayMessage *m, DisplayDispatchFn dispatch, DisplayDispatch *state)
{
   filterCalls++;
   DisplayMessage out = *m;
   out.filterPass = nullptr;
   dispatch(state, &out);
}

std::vector<std::string> warnings;

void
CatchWarning(const char *fmt, va_list args)
{
   char buf[256];
   vsnprintf(buf, sizeof buf, fmt, args);
   warnings.push_back(buf);
}

class DisplayFilterTest : public DisplayRouteTest {
protected:
   void SetUp() override
   {
      DisplayRouteTest::SetUp();
      Screen a = {0, SCREEN_POSITIONED, 10, 10, 0, 0};
      Screen b = {1, SCREEN_POSITIONED, 10, 10, 10, 0};
      Screen_Define(&a);
      Screen_Define(&b);
      DisplayObject def = {};
      def.groupId = -1;
      def.rect = {0, 0, 20, 10};
      def.source = def.rect;
      DisplayObject_Define(&def);
      filterCalls = 0;
      warnings.clear();
      Log_ProcessLogState()->warningHook = CatchWarning;
      rec.got.clear();
   }
   void TearDown() override
   {
      Log_ProcessLogState()->warningHook = nullptr;
      DisplayRouteTest::TearDown();
   }
};

TEST_F(DisplayFilterTest, AFilteredMessageCarriesThePassAndThePostedOneContinues)
{
   const DisplayFilter halve[] = {{1, 1, Halve, nullptr}};
   DisplayFilter_Register(halve, 1, &filterCalls);
   rec.filterCode = 1;
   DisplayMessage m = {};
   m.code = 1;
   m.rect = {0, 0, 20, 10};
   m.screenId = -1;
   DisplayMessage before = m;
   Display_Post(&m);
   EXPECT_EQ(memcmp(&before, &m, sizeof m), 0);
   EXPECT_EQ(filterCalls, 2);   // once per screen route
   const Delivery want[] = {
      {ROUTE_BEGIN, -9, -1, {0, 0, 20, 10}, 1, 0},
      {ROUTE_SCREEN, 0, -1, {0, 0, 20, 10}, 1, 0},
      {ROUTE_SCREEN, 0, -1, {0, 0, 10, 10}, 2, 1},
      {ROUTE_OBJECT, 0, 0, {0, 0, 10, 10}, 2, 1},
      {ROUTE_SCREEN, 1, -1, {-10, 0, 10, 10}, 1, 0},
      {ROUTE_SCREEN, 1, -1, {-10, 0, 0, 10}, 2, 1},
      {ROUTE_OBJECT, 1, 0, {0, 0, 10, 10}, 2, 1},
      {ROUTE_END, -9, -1, {0, 0, 20, 10}, 1, 0},
   };
   ASSERT_EQ(rec.got.size(), std::size(want));
   for (size_t i = 0; i < std::size(want); i++) {
      EXPECT_TRUE(rec.got[i] == want[i]) << i << " " << Str(rec.got[i]);
   }
   DisplayFilter_Unregister(halve, 1, &filterCalls);
}

TEST_F(DisplayFilterTest, AskingForAFilterNobodyRegisteredDeliversTheRest)
{
   rec.filterCode = DISPLAYMSG_UPDATE_RECT;
   DisplayMessage m = {};
   m.code = DISPLAYMSG_UPDATE_RECT;
   m.rect = {0, 0, 20, 10};
   m.screenId = -1;
   Display_Post(&m);
   // Each screen route asks; its objects are skipped, the next screen and the end still come.
   ASSERT_EQ(rec.got.size(), 4u);
   EXPECT_EQ(rec.got[0].type, (uint32_t)ROUTE_BEGIN);
   EXPECT_EQ(rec.got[1].screenId, 0);
   EXPECT_EQ(rec.got[2].screenId, 1);
   EXPECT_EQ(rec.got[3].type, (uint32_t)ROUTE_END);
   for (const Delivery &d : rec.got) {
      EXPECT_EQ(d.pass, 0u);
   }
   EXPECT_FALSE(warnings.empty());
}

TEST_F(DisplayFilterTest, AFilterThatRepostsItsInputStopsAtTheDepthLimit)
{
   const DisplayFilter again[] = {{1, 7, Repost, nullptr}};
   DisplayFilter_Register(again, 1, nullptr);
   rec.objectFilterCode = 7;
   DisplayMessage m = {};
   m.code = 7;
   m.rect = {0, 0, 5, 5};
   m.screenId = 0;
   DisplayMessage before = m;
   Display_Post(&m);
   EXPECT_EQ(memcmp(&before, &m, sizeof m), 0);
   EXPECT_EQ(filterCalls, DISPLAY_FILTER_MAX_DEPTH);
   size_t objectRoutes = std::count_if(rec.got.begin(), rec.got.end(), [](const Delivery &d) {
      return d.type == ROUTE_OBJECT;
   });
   EXPECT_EQ(objectRoutes, (size_t)DISPLAY_FILTER_MAX_DEPTH + 1);
   bool cut = std::any_of(warnings.begin(), warnings.end(), [](const std::string &w) {
      return w.find("depth 64") != std::string::npos;
   });
   EXPECT_TRUE(cut);
   EXPECT_EQ(rec.got.back().type, (uint32_t)ROUTE_END);
   DisplayFilter_Unregister(again, 1, nullptr);
}

}  // namespace
