/*
 * screenView_test.cpp --
 *
 *    Screens and views: the change flags of a table of screen definitions
 *    and the observer calls they cause, group rings through define,
 *    regroup and remove, locating a host point between views, mapping
 *    view points to screens, and the normalized range against a 64-bit
 *    reference on narrow and very wide desktops.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "qor/input/screenView.h"

namespace {

std::vector<std::pair<int32_t, uint32_t>> screenCalls;
std::vector<std::pair<int32_t, uint32_t>> viewCalls;

const TopologyObserverOps kRecorder = {
   [](void *, const GuestScreen *s, uint32_t c) { screenCalls.emplace_back(s->id, c); },
   [](void *, const GuestView *v, uint32_t c) { viewCalls.emplace_back(v->id, c); },
};

class ScreenViewTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Topology_Init();
      ASSERT_TRUE(Topology_AddObserver(&kRecorder, nullptr));
      screenCalls.clear();
      viewCalls.clear();
   }
   void TearDown() override
   {
      Screen_RemoveAll();
      View_RemoveAll();
      EXPECT_TRUE(Topology_RemoveObserver(&kRecorder, nullptr));
      Topology_Exit();
   }
   static GuestView MakeView(int32_t id, int32_t group, Rect guest, int32_t screen, Rect view)
   {
      GuestView v = {};
      v.id = id;
      v.group = group;
      v.guestRect = guest;
      v.screenId = screen;
      v.viewRect = view;
      return v;
   }
   static std::vector<int32_t> Ring(int32_t id)
   {
      int32_t ids[16];
      int n = View_RingOf(id, ids, 16);
      return std::vector<int32_t>(ids, ids + n);
   }
};

struct ScreenStep {
   const char *what;
   GuestScreen screen;
   bool stored;
   std::vector<std::pair<int32_t, uint32_t>> calls;
};

TEST_F(ScreenViewTest, ScreenDefinitionsAndTheirChangeFlags)
{
   const std::vector<ScreenStep> steps = {
      {"id 4096", {4096, 1, 10, 10, 0, 0}, false, {}},
      {"id -1", {-1, 1, 10, 10, 0, 0}, false, {}},
      {"a desktop screen", {0, 1, 100, 50, 0, 0}, true, {{0, 0x1 | 0x80}}},
      {"the same record again", {0, 1, 100, 50, 0, 0}, true, {}},
      {"outside the desktop", {1, 0, 10, 10, 500, 500}, true, {{1, 0x1}}},
      {"moved outside the desktop", {1, 0, 10, 10, 600, 600}, true, {}},
      {"moved with an attribute", {1, 2, 10, 10, 650, 600}, true, {{1, 0x40}}},
      {"into the desktop", {1, 3, 10, 10, 650, 600}, true, {{1, 0x20 | 0x80}}},
      {"resized inside the box", {0, 1, 200, 50, 0, 0}, true, {{0, 0x8}}},
      {"moved in the desktop", {0, 1, 200, 50, -10, 0}, true, {{0, 0x10 | 0x80}}},
      {"the second attribute", {0, 5, 200, 50, -10, 0}, true, {{0, 0x100}}},
      {"a far-away new screen", {4095, 1, 1, 1, 0x7FFFFFFE, 0}, true, {{4095, 0x1 | 0x80}}},
   };
   for (const ScreenStep &s : steps) {
      SCOPED_TRACE(s.what);
      screenCalls.clear();
      GuestScreen *stored = Screen_Define(&s.screen);
      EXPECT_EQ(stored != nullptr, s.stored);
      EXPECT_EQ(screenCalls, s.calls);
   }
   Rect box;
   Topology_GetDesktopBox(&box);
   EXPECT_EQ(box.left, -10);
   EXPECT_EQ(box.right, 0x7FFFFFFF);
   EXPECT_EQ(box.bottom, 610);
   screenCalls.clear();
   Screen_RemoveAllBut(0);
   EXPECT_EQ(screenCalls, (std::vector<std::pair<int32_t, uint32_t>>{{1, 0x2 | 0x80},
                                                                    {4095, 0x2 | 0x80}}));
   EXPECT_EQ(Screen_GetPresence().bitCount, 1u);
   ASSERT_NE(Screen_Get(0), nullptr);
   EXPECT_EQ(Screen_Get(0)->flags, 5u);
}

TEST_F(ScreenViewTest, NoDesktopMapsEverythingToTheOrigin)
{
   GuestScreen off = {0, 0, 640, 480, 100, 100};
   ASSERT_NE(Screen_Define(&off), nullptr);
   Rect box;
   Topology_GetDesktopBox(&box);
   EXPECT_TRUE(Rect_IsEmpty(&box));
   Point out;
   ASSERT_TRUE(Normalized_ToDesktop({0xFFFF, 0x8000}, false, &out));
   EXPECT_EQ(out.x, 0);
   EXPECT_EQ(out.y, 0);
   EXPECT_FALSE(Normalized_ToDesktop({0x10000, 0}, false, &out));
   EXPECT_FALSE(Normalized_ToDesktop({0, -1}, false, &out));
}

TEST_F(ScreenViewTest, GroupRings)
{
   Rect r = {0, 0, 10, 10};
   for (int32_t id : {1, 2, 3}) {
      GuestView v = MakeView(id, 5, r, -1, r);
      ASSERT_NE(View_Define(&v), nullptr);
   }
   EXPECT_EQ(viewCalls, (std::vector<std::pair<int32_t, uint32_t>>{{1, 1}, {2, 1}, {3, 1}}));
   EXPECT_EQ(Ring(1), (std::vector<int32_t>{1, 3, 2}));
   EXPECT_EQ(Ring(2), (std::vector<int32_t>{2, 1, 3}));

   viewCalls.clear();
   GuestView alone = MakeView(2, -1, r, -1, r);
   ASSERT_NE(View_Define(&alone), nullptr);
   EXPECT_EQ(viewCalls, (std::vector<std::pair<int32_t, uint32_t>>{{2, 0x100}}));
   EXPECT_EQ(Ring(2), (std::vector<int32_t>{2}));
   EXPECT_EQ(Ring(1), (std::vector<int32_t>{1, 3}));

   GuestView moved = MakeView(2, 7, r, -1, r);
   ASSERT_NE(View_Define(&moved), nullptr);
   EXPECT_EQ(Ring(2), (std::vector<int32_t>{2}));

   viewCalls.clear();
   View_Remove(View_Get(1));
   EXPECT_EQ(viewCalls, (std::vector<std::pair<int32_t, uint32_t>>{{1, 2}}));
   EXPECT_EQ(View_Get(1), nullptr);
   EXPECT_EQ(Ring(3), (std::vector<int32_t>{3}));
   /* The group lives on with its remaining view: a new member joins that one. */
   GuestView again = MakeView(1, 5, r, -1, r);
   ASSERT_NE(View_Define(&again), nullptr);
   EXPECT_EQ(Ring(3), (std::vector<int32_t>{3, 1}));

   GuestView bad = MakeView(4096, -1, r, -1, r);
   EXPECT_EQ(View_Define(&bad), nullptr);
   bad = MakeView(4, 4096, r, -1, r);
   EXPECT_EQ(View_Define(&bad), nullptr);
}

TEST_F(ScreenViewTest, ViewChangesAndTheGeometryMessage)
{
   ViewGeometryMsg msgs[8];
   (void)View_TakeRecordedMessages(msgs, 8);
   GuestView v = MakeView(9, -1, {0, 0, 100, 100}, -1, {0, 0, 50, 50});
   ASSERT_NE(View_Define(&v), nullptr);
   v.flags = 1;
   ASSERT_NE(View_Define(&v), nullptr);   // only bit 0: no geometry message
   v.guestRect = {5, 6, 7, 8};
   v.extra[3] = 1;
   ASSERT_NE(View_Define(&v), nullptr);
   EXPECT_EQ(viewCalls, (std::vector<std::pair<int32_t, uint32_t>>{
                           {9, 0x1}, {9, 0x80}, {9, 0x10 | 0x40}}));
   ASSERT_EQ(View_TakeRecordedMessages(msgs, 8), 2);
   EXPECT_EQ(msgs[1].type, VIEW_GEOMETRY_MSG);
   EXPECT_EQ(msgs[1].guestRect.left, 5);
   EXPECT_EQ(msgs[1].guestRect.bottom, 8);
   EXPECT_EQ(msgs[1].screenId, -1);
}

bool
OriginFromData(void *data, const GuestView *, Point *out)
{
   *out = *static_cast<Point *>(data);
   return true;
}

struct LocateCase {
   const char *what;
   Point host;
   int32_t view;
   Point local;
   uint32_t flags;
};

TEST_F(ScreenViewTest, LocateBetweenTwoViews)
{
   Rect r = {0, 0, 100, 100};
   Point originA = {0, 0};
   Point originB = {201, 0};
   GuestView a = MakeView(1, 3, r, -1, r);
   GuestView b = MakeView(2, 3, r, -1, r);
   ASSERT_NE(View_Define(&a), nullptr);
   ASSERT_NE(View_Define(&b), nullptr);
   ASSERT_TRUE(View_SetOriginProvider(1, OriginFromData, &originA));
   ASSERT_TRUE(View_SetOriginProvider(2, OriginFromData, &originB));
   const std::vector<LocateCase> cases = {
      {"inside the first", {50, 50}, 1, {50, 50}, 0x1 | 0x2 | 0x4},
      {"inside the second", {250, 50}, 2, {49, 50}, 0x1 | 0x4},
      {"nearer the first", {130, 50}, 1, {130, 50}, 0x1},
      {"nearer the second", {180, 50}, 2, {-21, 50}, 0x1},
      {"a tie goes to the first visited", {150, 50}, 1, {150, 50}, 0x1},
      {"below both: a tie again", {160, 300}, 1, {160, 300}, 0x1},
      {"the larger overshoot counts", {190, 150}, 2, {-11, 150}, 0x1},
      {"on the first's last column", {99, 50}, 1, {99, 50}, 0x1 | 0x2 | 0x4 | 0x8 | 0x10},
      {"one off the edge", {100, 50}, 1, {100, 50}, 0x1},
   };
   for (const LocateCase &c : cases) {
      SCOPED_TRACE(c.what);
      int32_t id = 1;
      Point local = {};
      uint32_t flags = 0;
      ASSERT_TRUE(View_Locate(c.host, &id, &local, &flags));
      EXPECT_EQ(id, c.view);
      EXPECT_EQ(local.x, c.local.x);
      EXPECT_EQ(local.y, c.local.y);
      EXPECT_EQ(flags, c.flags);
   }
   int32_t id = 77;
   Point local = {5, 5};
   uint32_t flags = 9;
   EXPECT_FALSE(View_Locate({0, 0}, &id, &local, &flags));
   EXPECT_EQ(id, 77);
   EXPECT_EQ(local.x, 5);
   EXPECT_EQ(flags, 9u);
}

TEST_F(ScreenViewTest, MapViewPointsToScreens)
{
   GuestScreen left = {0, 1, 100, 100, 0, 0};
   GuestScreen right = {1, 1, 100, 100, 100, 0};
   GuestScreen off = {2, 0, 50, 50, 0, 0};
   ASSERT_NE(Screen_Define(&left), nullptr);
   ASSERT_NE(Screen_Define(&right), nullptr);
   ASSERT_NE(Screen_Define(&off), nullptr);
   /* 100 view pixels show 200 guest pixels. */
   GuestView desktop = MakeView(1, -1, {0, 0, 200, 100}, -1, {0, 0, 100, 50});
   GuestView onRight = MakeView(2, -1, {0, 0, 100, 100}, 1, {0, 0, 100, 100});
   GuestView onOff = MakeView(3, -1, {0, 0, 100, 100}, 2, {0, 0, 100, 100});
   GuestView empty = MakeView(4, -1, {0, 0, 0, 100}, -1, {0, 0, 10, 10});
   for (GuestView *v : {&desktop, &onRight, &onOff, &empty}) {
      ASSERT_NE(View_Define(v), nullptr);
   }
   struct MapCase {
      const char *what;
      int32_t view;
      Point local;
      bool ok;
      int32_t screen;
      Point out;
   };
   const std::vector<MapCase> cases = {
      {"last view column is the last guest column", 1, {99, 0}, true, 1, {99, 0}},
      {"the middle", 1, {50, 0}, true, 1, {0, 0}},
      {"the first half", 1, {49, 10}, true, 0, {98, 20}},
      {"a desktop screen given", 2, {10, 20}, true, 1, {10, 20}},
      {"a screen outside the desktop", 3, {10, 20}, true, 2, {10, 20}},
      {"beyond that screen", 3, {60, 20}, false, 0, {}},
      {"an empty guest rect", 4, {1, 1}, false, 0, {}},
      {"no such view", 5, {1, 1}, false, 0, {}},
   };
   for (const MapCase &c : cases) {
      SCOPED_TRACE(c.what);
      GuestScreen s = {};
      Point out = {};
      ASSERT_EQ(View_MapToScreen(c.view, c.local, &s, &out), c.ok);
      if (c.ok) {
         EXPECT_EQ(s.id, c.screen);
         EXPECT_EQ(out.x, c.out.x);
         EXPECT_EQ(out.y, c.out.y);
      }
   }
   EXPECT_TRUE(View_MapToScreen(1, {0, 0}, nullptr, nullptr));
   GuestView found;
   Point local;
   ASSERT_TRUE(View_FindForGuestPoint(1, {20, 10}, 2, &found, &local));
   EXPECT_EQ(found.id, 2);
   EXPECT_EQ(local.x, 20);
   EXPECT_EQ(found.attachment, nullptr);
}

/* The conversions' reference: the same formulas in 64 bits. */
Point
RefNormalized(Point p, const Rect &r)
{
   int64_t w = (int64_t)r.right - r.left, h = (int64_t)r.bottom - r.top;
   return Point{(int32_t)((((int64_t)p.x - r.left) * 0xFFFF + 0x7FFF) / w),
                (int32_t)((((int64_t)p.y - r.top) * 0xFFFF + 0x7FFF) / h)};
}

TEST_F(ScreenViewTest, NormalizedRangeOnNarrowAndWideDesktops)
{
   for (int32_t width : {1024, 40000}) {
      SCOPED_TRACE(width);
      GuestScreen s = {0, 1, width, width / 2, -7, 3};
      ASSERT_NE(Screen_Define(&s), nullptr);
      Rect box;
      Topology_GetDesktopBox(&box);
      ASSERT_EQ(box.right - box.left, width);
      for (int32_t x : {-7, 0, 1, width / 3, width - 9, width - 8}) {
         Point p = {x, 3 + width / 4};
         Point n;
         ASSERT_TRUE(Point_ToNormalized(p, &box, false, &n));
         Point want = RefNormalized(p, box);
         EXPECT_EQ(n.x, want.x) << x;
         EXPECT_EQ(n.y, want.y);
         EXPECT_GE(n.x, 0);
         EXPECT_LE(n.x, 0xFFFF);
         Point back;
         ASSERT_TRUE(Normalized_ToDesktop(n, false, &back));
         EXPECT_EQ(back.x, (int32_t)(box.left + (int64_t)n.x * width / 0xFFFF));
         EXPECT_EQ(back.y, (int32_t)(box.top + (int64_t)n.y * (width / 2) / 0xFFFF));
      }
      Point n;
      /* The left edge rounds to 0x7FFF / width: 0 only on desktops wider than 32,767. */
      ASSERT_TRUE(Point_ToNormalized({box.left, box.top}, &box, false, &n));
      EXPECT_EQ(n.x, 0x7FFF / width);
      ASSERT_TRUE(Point_ToNormalized({box.right - 1, box.top}, &box, false, &n));
      EXPECT_EQ(n.x, (int32_t)(((int64_t)(width - 1) * 0xFFFF + 0x7FFF) / width));
      EXPECT_FALSE(Point_ToNormalized({box.right, box.top}, &box, false, &n));
      ASSERT_TRUE(Point_ToNormalized({box.right + 100, box.top - 5}, &box, true, &n));
      EXPECT_EQ(n.x, (int32_t)(((int64_t)(width - 1) * 0xFFFF + 0x7FFF) / width));
      EXPECT_EQ(n.y, 0x7FFF / (width / 2));
      ASSERT_TRUE(Normalized_ToDesktop({0x7FFFFFFF, -3}, true, &n));
      EXPECT_EQ(n.x, box.right);
      EXPECT_EQ(n.y, box.top);
   }
}

}  // namespace
