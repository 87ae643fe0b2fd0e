/*
 * provider_test.cpp --
 *
 *    Provider selection as a table of registrations, the display-target
 *    claims and the space helpers of screens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/input/provider.h"
#include "qor/input/screenView.h"
#include "testsupport/logCapture.h"

namespace {

// Activations and deactivations in the order they happen, so the tests can check that a new
// provider is activated before the old one is deactivated.
std::vector<std::string> events;

/* A provider whose priority and activation a test sets. */
struct Fake {
   const char *name;
   int priority;
   bool activates;
   void *first;
   void *second;
   ProviderOps ops;
};

// Global because the callbacks are plain function pointers and cannot capture anything. They find
// their fake through the key, so each fake has to be registered with its index as the key.
Fake fakes[3];

int
FakeIndex(uint32_t key)
{
   return (int)key;
}

// The table holds the addresses of the words inside fakes[i], and a copy of its name, so fakes[i]
// has to be filled in before this is called.
ProviderOps
OpsOf(int i, bool withSecond)
{
   return ProviderOps{
      fakes[i].name,
      [](uint32_t key, uint32_t conditions) {
         /* The first provider is better while the user-interface thread runs. */
         return fakes[FakeIndex(key)].priority +
                (key == 0 && (conditions & PROVIDER_COND_UI_THREAD) != 0 ? 1 : 0);
      },
      [](uint32_t key) {
         events.push_back(std::string("activate ") + fakes[FakeIndex(key)].name);
         return fakes[FakeIndex(key)].activates;
      },
      [](uint32_t key) { events.push_back(std::string("deactivate ") + fakes[FakeIndex(key)].name); },
      &fakes[i].first,
      withSecond ? &fakes[i].second : nullptr,
   };
}

class ProviderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Six integers used only for their addresses: fake i publishes words 2i and 2i + 1, so a
      // mix-up between providers shows. They are static because the fakes keep pointers to them
      // after SetUp returns.
      static int words[6];
      const char *names[] = {"a", "b", "c"};
      for (int i = 0; i < 3; i++) {
         fakes[i] = Fake{names[i], 5, true, &words[2 * i], &words[2 * i + 1], {}};
         // Fake c gets no second word, to exercise the default in its place.
         fakes[i].ops = OpsOf(i, i != 2);
      }
      events.clear();
      Provider_InitList();
   }
   void TearDown() override { Provider_ShutdownList(); }
   void Register(int i) { Provider_Register(&fakes[i].ops, (uint32_t)i); }
};

TEST_F(ProviderTest, SelectionTable)
{
   // With an empty list the selection ends at once and leaves both defaults published.
   Provider_Select();
   EXPECT_EQ(Provider_Current(), nullptr);
   EXPECT_EQ(Provider_Published(0), Provider_Default(0));
   EXPECT_EQ(Provider_Published(1), Provider_Default(1));

   Register(0);
   Register(1);
   Provider_Select();
   EXPECT_EQ(Provider_Current(), &fakes[0].ops);   // 5 and 5: the first registered
   EXPECT_EQ(Provider_Published(0), fakes[0].first);
   EXPECT_EQ(Provider_Published(1), fakes[0].second);
   EXPECT_EQ(events, (std::vector<std::string>{"activate a"}));

   events.clear();
   Provider_Select();   // already current: nothing happens
   EXPECT_TRUE(events.empty());

   /* A better provider that refuses: skipped for good, the next best taken at once. */
   LogCapture log;
   Register(2);
   // The priorities are now 5, 7 and 9. The first round picks c, which refuses and is marked as
   // failed; the second picks b, and only after b has agreed is a deactivated.
   fakes[2].priority = 9;
   fakes[2].activates = false;
   fakes[1].priority = 7;
   Provider_Select();
   EXPECT_EQ(events, (std::vector<std::string>{"activate c", "activate b", "deactivate a"}));
   EXPECT_EQ(Provider_Current(), &fakes[1].ops);
   EXPECT_TRUE(log.Has("\"c\" (key 2) could not be activated"));
   // c would agree now, but its entry is still marked as failed and counts as 0, so b at 7 remains
   // the best and no callback runs.
   fakes[2].activates = true;
   events.clear();
   Provider_Select();
   EXPECT_TRUE(events.empty());

   /* A condition raises a priority. */
   events.clear();
   Provider_SetCondition(PROVIDER_COND_UI_THREAD, true);
   // With the condition on, a counts as 7 + 1 = 8 and beats b at 7.
   fakes[0].priority = 7;
   Provider_Select();
   EXPECT_EQ(events, (std::vector<std::string>{"activate a", "deactivate b"}));
   EXPECT_EQ(Provider_Current(), &fakes[0].ops);
   // Clearing the flag selects nothing by itself, so a is still the bound provider for the next
   // step.
   Provider_SetCondition(PROVIDER_COND_UI_THREAD, false);

   /* Unregistering the current one selects the next before its entry goes. */
   events.clear();
   // a is bound, so its removal selects first: c is still marked as failed, which leaves b.
   EXPECT_TRUE(Provider_Unregister(&fakes[0].ops, 0));
   EXPECT_EQ(events, (std::vector<std::string>{"activate b", "deactivate a"}));
   EXPECT_EQ(Provider_Current(), &fakes[1].ops);
   EXPECT_FALSE(Provider_Unregister(&fakes[0].ops, 0));
   // The table alone is not enough: b is registered under key 1, so key 9 finds nothing.
   EXPECT_FALSE(Provider_Unregister(&fakes[1].ops, 9));

   /* A provider again registered is tried again; one without a second word publishes the default. */
   EXPECT_TRUE(Provider_Unregister(&fakes[2].ops, 2));
   // The new entry starts without the failed mark, and c still has priority 9 and now agrees, so
   // it beats b at 7.
   Register(2);
   events.clear();
   Provider_Select();
   EXPECT_EQ(Provider_Current(), &fakes[2].ops);
   EXPECT_EQ(Provider_Published(0), fakes[2].first);
   EXPECT_EQ(Provider_Published(1), Provider_Default(1));
   EXPECT_NE(Provider_Published(0), Provider_Default(0));

   /* All at 0: none, both defaults. */
   fakes[1].priority = fakes[2].priority = 0;
   Provider_Select();
   EXPECT_EQ(Provider_Current(), nullptr);
   EXPECT_EQ(Provider_Published(0), Provider_Default(0));
}

TEST_F(ProviderTest, BuiltInProviderIsAlwaysThere)
{
   const ProviderOps *ops = Provider_RegisterBuiltIn();
   Provider_Select();
   EXPECT_EQ(Provider_Current(), ops);
   EXPECT_NE(Provider_Published(0), Provider_Default(0));
   EXPECT_NE(Provider_Published(1), Provider_Default(1));
   // Registered later but better, so the order of registration does not decide here.
   Register(0);   // priority 5 beats 1
   Provider_Select();
   EXPECT_EQ(Provider_Current(), &fakes[0].ops);
   // The built-in provider is not the bound one at this point, so its entry is removed without a
   // new selection.
   Provider_UnregisterBuiltIn();
}

TEST(DisplayClaimTest, TargetsSwitchOnOnceAndOffAfterTheLastRelease)
{
   Topology_Init();
   int ownerA = 0, ownerB = 0;
   // The first claim covers targets 0 and 1, the second targets 1 and, through bit 1 of the high
   // mask, 33. Target 1 is shared, which is what the counts below depend on.
   DisplayClaim *a = DisplayClaim_Acquire(&ownerA, 0x3, 0);
   DisplayClaim *b = DisplayClaim_Acquire(&ownerB, 0x2, 0x2);
   ASSERT_NE(a, nullptr);
   ASSERT_NE(b, nullptr);
   EXPECT_TRUE(DisplayClaim_ServiceOn());
   EXPECT_TRUE(DisplayTarget_Get(0)->on);
   EXPECT_TRUE(DisplayTarget_Get(1)->on);
   EXPECT_EQ(DisplayTarget_Get(1)->claims, 2u);
   EXPECT_EQ(DisplayTarget_Get(1)->firstOwner, &ownerA);
   EXPECT_TRUE(DisplayTarget_Get(33)->on);
   EXPECT_FALSE(DisplayTarget_Get(2)->on);
   // Target 0 loses its only claim and goes off; target 1 drops from 2 claims to 1 and stays on,
   // as does the service.
   DisplayClaim_Release(a);
   EXPECT_FALSE(DisplayTarget_Get(0)->on);
   EXPECT_TRUE(DisplayTarget_Get(1)->on);
   EXPECT_TRUE(DisplayClaim_ServiceOn());
   DisplayClaim_Release(b);
   EXPECT_FALSE(DisplayTarget_Get(1)->on);
   EXPECT_FALSE(DisplayTarget_Get(33)->on);
   EXPECT_FALSE(DisplayClaim_ServiceOn());
   // A number out of range yields a target with number 0, not a null pointer.
   EXPECT_EQ(DisplayTarget_Get(99)->number, 0);
   Topology_Exit();
}

TEST(ScreenSpaceTest, RectsAndPointsInTheirSpace)
{
   const int32_t MAX = INT32_MAX, MIN = INT32_MIN;
   GuestScreen desktop = {3, SCREEN_IN_DESKTOP, 100, 100, 10, -20};
   // Lies 5 units from both limits, so adding the point (10, -10) would overflow in x and in y.
   GuestScreen far = {4, SCREEN_IN_DESKTOP, 100, 100, MAX - 5, MIN + 5};
   // Without the desktop flag the position (10, 10) is not added: points stay local and the space
   // returned is the screen's own id, 5.
   GuestScreen off = {5, 0, 100, 100, 10, 10};
   struct SpaceCase {
      const char *what;
      const GuestScreen *screen;
      Point p;
      int32_t space;
      Point want;
      Rect wantRect;
   };
   const Rect r = {0, 0, 10, 10};
   // A space of -1 is the desktop, and a null screen counts as the desktop too. For the first row,
   // (1, 2) moved by (10, -20) gives (11, -18). In the saturating row the bottom edge, MIN + 5 +
   // 10, still fits while the right edge stops at MAX.
   const SpaceCase cases[] = {
      {"a desktop screen", &desktop, {1, 2}, -1, {11, -18}, {10, -20, 20, -10}},
      {"saturating at the limits", &far, {10, -10}, -1, {MAX, MIN}, {MAX - 5, MIN + 5, MAX, MIN + 15}},
      {"a screen outside the desktop", &off, {1, 2}, 5, {1, 2}, r},
      {"no screen", nullptr, {1, 2}, -1, {1, 2}, r},
   };
   for (const SpaceCase &c : cases) {
      SCOPED_TRACE(c.what);
      Point out;
      EXPECT_EQ(Screen_PointToSpace(c.p, c.screen, &out), c.space);
      EXPECT_EQ(out.x, c.want.x);
      EXPECT_EQ(out.y, c.want.y);
      Rect ro;
      EXPECT_EQ(Screen_RectToSpace(&r, c.screen, &ro), c.space);
      EXPECT_TRUE(Rect_Equal(&ro, &c.wantRect) && ro.left == c.wantRect.left);
   }
}

}  // namespace
