/*
 * pointerSync_test.cpp --
 *
 *    Pointer synchronisation over one screen and one view on a virtual
 *    clock: the guest channel's two commands, which position is current,
 *    the phase cycle with the clients told, the hold-off that drops user
 *    interface reports, the rewrite of absolute reports into view-local
 *    coordinates and the warp job run once on the main loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInput.h"
#include "qor/input/inputSettings.h"
#include "qor/input/mksInput.h"
#include "qor/input/pointerSync.h"
#include "qor/input/screenView.h"
#include "qor/poll/qorPoll.h"
#include "qor/remoteDisplayBase/remoteClients.h"
#include "qor/testHelpers/qorClockFixture.h"
#include "sync/userlock.h"

namespace {

// Virtual time in microseconds. SetUp gives FakeClock both to LoadOnClock and to
// PointerSync_SetClock, so one change of fakeNow moves the two together. Nothing advances it by
// itself: a test that needs time to pass adds to it.
int64_t fakeNow;
int64_t FakeClock() { return fakeNow; }

// One entry for each call of the listener with a pointer device, also when the report arrives
// stripped of its events. That lets a test tell a dropped report (an entry with events 0) from one
// that was never delivered (no entry).
struct Seen {
   int events;        // events other than the end of the report
   int32_t xScreen;
   int32_t xValue;
   int32_t yValue;
};
std::vector<Seen> seen;

void
Listen(void *, const HidInputDevice *device, PoolList *events)
{
   if (device->deviceClass != HID_CLASS_POINTER) {
      return;
   }
   // The -2 remains when the report has no X event, so such a report cannot pass for one naming
   // view 0.
   Seen s = {0, -2, 0, 0};
   for (PoolNode *n = events->head; n != nullptr; n = n->next) {
      const HidEvent *e = static_cast<const HidEvent *>(PoolList_Payload(n));
      // The end marker must not count, or a stripped report that still carries it would show 1
      // where the tests expect 0.
      if (e->kind == HID_EVENT_END) {
         continue;
      }
      s.events++;
      if (e->usage == HID_USAGE_X) {
         s.xScreen = e->screenId;
         s.xValue = e->value;
      } else if (e->usage == HID_USAGE_Y) {
         s.yValue = e->value;
      }
   }
   seen.push_back(s);
}

// Puts the view's corner at host point (20, 30). Absolute reports are in host coordinates, so a
// report at (25, 37) means view point (5, 7).
bool
Origin(void *, const GuestView *, Point *out)
{
   *out = {20, 30};
   return true;
}

std::vector<std::string> hookCalls;
bool foreignAnswer = true;
// The hooks with an effect log a string holding their arguments, so one comparison checks the
// calls, their order and their coordinates.
const PointerSyncHooks kHooks = {
   [](Point, int32_t) { return foreignAnswer; },
   [](int32_t view, Point p) {
      hookCalls.push_back("warp " + std::to_string(view) + " " + std::to_string(p.x) + " " +
                          std::to_string(p.y));
   },
   [](Point p) { hookCalls.push_back("drag " + std::to_string(p.x) + " " + std::to_string(p.y)); },
   []() { hookCalls.push_back("dragEnded"); },
};

// Packs a point as the guest channel carries it, x in the upper half and y in the lower. The mask
// keeps the sign bits of a negative y out of x: (-100, -100) becomes 0xFF9CFF9C, which is
// POINTERSYNC_UNKNOWN.
uint32_t
Pack(int32_t x, int32_t y)
{
   return (uint32_t)x << 16 | ((uint32_t)y & 0xFFFF);
}

// Sets up one 100 x 100 screen at the desktop origin and view 0 showing all of it unscaled, so
// view points and guest points have the same numbers. Reports go in through device_ and come out
// in seen; the hooks' work comes out in hookCalls.
class PointerSyncTest : public QorClockFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      fakeNow = 1000000000;
      // Must precede PointerSync_Init, which reads the time settings. The hold-off becomes 500000
      // us, while the staleness limit is not set and keeps its default of 200000 us; the tests'
      // time steps are chosen around these two values.
      ASSERT_NO_FATAL_FAILURE(LoadOnClock(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                          "mks.pointerSyncHoldOffUs = \"500000\"\n",
                                          FakeClock));
      PointerSync_SetClock(FakeClock);
      Topology_Init();
      ASSERT_TRUE(HidInput_Init());
      GuestScreen screen = {0, SCREEN_IN_DESKTOP, 100, 100, 0, 0};
      ASSERT_NE(Screen_Define(&screen), nullptr);
      GuestView view = {};
      view.id = 0;
      view.group = -1;
      view.guestRect = {0, 0, 100, 100};
      view.screenId = 0;
      view.viewRect = {0, 0, 100, 100};
      ASSERT_NE(View_Define(&view), nullptr);
      ASSERT_TRUE(View_SetOriginProvider(0, Origin, nullptr));
      InputSettings_Reset();
      Mks_SetUiKind(MKS_UI_WINDOWED);
      ASSERT_TRUE(PointerSync_Init());
      // Added after PointerSync_Init has registered its own listener; the expectations below are
      // for reports as that one leaves them.
      ASSERT_TRUE(HidInput_AddListener(Listen, nullptr));
      PointerSync_SetHooks(&kHooks);
      device_ = HidInput_CreateDevice(HID_CLASS_POINTER);
      ASSERT_NE(device_, nullptr);
      // Discards what the setup itself may have logged, so each test counts from empty logs.
      seen.clear();
      hookCalls.clear();
      foreignAnswer = true;
      (void)RemoteClients_TakeCalls();
   }
   // Takes things down before what they rest on: the device before the input layer, the views
   // before the screens. The client count and the user interface kind are put back because they
   // would otherwise carry over into the next test.
   void TearDown() override
   {
      HidInput_DestroyDevice(device_);
      PointerSync_Exit();
      PointerSync_SetHooks(nullptr);
      HidInput_Exit();
      View_RemoveAll();
      Screen_RemoveAll();
      Topology_Exit();
      StopClock();
      PointerSync_SetClock(nullptr);
      RemoteClients_SetCountForTest(0);
      Mks_SetUiKind(MKS_UI_NONE);
      ConfigFixture::TearDown();
   }
   // Sends one absolute report in host coordinates. A failing ASSERT in here ends only this
   // helper, not the test that called it.
   void Absolute(int32_t x, int32_t y, bool left, uint32_t flags = HID_FLAG_UI)
   {
      PointerState s = {};
      s.x = x;
      s.y = y;
      s.left = left;
      s.absolute = 1;
      ASSERT_TRUE(HidInput_PointerReport(device_, &s, flags));
   }
   void Relative(int32_t dx, int32_t dy, uint32_t flags)
   {
      PointerState s = {};
      s.dx = dx;
      s.dy = dy;
      ASSERT_TRUE(HidInput_PointerReport(device_, &s, flags));
   }
   // Runs the main loop for one turn without waiting. A warp that was scheduled reaches its hook
   // in here, not during the report.
   static void Pass() { Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr); }
   HidInputDevice *device_ = nullptr;
};

TEST_F(PointerSyncTest, GuestCommandsWithoutAViewAndAfterAReport)
{
   EXPECT_EQ(PointerSync_ChannelGet(), POINTERSYNC_UNKNOWN);
   EXPECT_EQ(Mks_GuestPointerHookCount(false), 1);   // the first request's hook, once
   // No target was set, so no view holds the pointer and the answer can only come from this report
   // of the guest.
   PointerSync_ChannelSet(Pack(10, 20));
   fakeNow += 100000;
   EXPECT_EQ(PointerSync_ChannelGet(), Pack(10, 20));
   EXPECT_EQ(PointerSync_State(), 4);
   EXPECT_EQ(Mks_GuestPointerHookCount(false), 1);
}

TEST_F(PointerSyncTest, AStaleTargetLosesToTheGuestsReport)
{
   // Each row is the time from the target to the guest's report, set against the 200000 us limit:
   // at 100000 the target still counts, at 300000 it is too old.
   const struct {
      int64_t guestAfterUs;
      int state;
      uint32_t answer;
   } kCases[] = {
      {100000, 2, Pack(5, 5)},     // the target's guest point (view point 5, 5)
      {300000, 4, Pack(70, 80)},   // the guest's report wins
   };
   for (const auto &c : kCases) {
      ASSERT_TRUE(PointerSync_SetTarget(0, {5, 5}, false));
      int64_t t = fakeNow;
      fakeNow = t + c.guestAfterUs;
      // The report differs from the target on purpose, so the answer shows which of the two was
      // used.
      PointerSync_GuestSetPosition(Pack(70, 80));
      EXPECT_EQ(PointerSync_State(), c.state) << c.guestAfterUs;
      EXPECT_EQ(PointerSync_GuestGetPosition(), c.answer) << c.guestAfterUs;
      // Forgets the target and the report, so that the second row does not start from the first
      // row's state.
      PointerSync_Reset();
      fakeNow += 1000000;
   }
}

TEST_F(PointerSyncTest, ThePhaseCyclesThroughTheLostPositionAndTheResynchronisation)
{
   RemoteClients_SetCountForTest(1);
   // The count may already hold calls from earlier tests, so only its growth is checked.
   int lost = Mks_GuestPointerHookCount(true);
   PointerSync_GuestLost();
   EXPECT_EQ(PointerSync_Phase(), 1);
   // Asking is what moves phase 1 on to 2: the guest has now been told that its position is
   // unknown. The report below completes the cycle only after this step.
   EXPECT_EQ(PointerSync_GuestGetPosition(), POINTERSYNC_UNKNOWN);
   EXPECT_EQ(PointerSync_Phase(), 2);
   EXPECT_EQ(Mks_GuestPointerHookCount(true), lost + 1);
   PointerSync_GuestSetPosition(Pack(3, 4));
   EXPECT_EQ(PointerSync_Phase(), 0);
   EXPECT_EQ(RemoteClients_TakeCalls(), (std::vector<std::string>{"pointer 3 4", "resync 3 4"}));
   // A report in phase 0 reaches the client as a plain position, without a second
   // resynchronisation.
   PointerSync_GuestSetPosition(Pack(6, 7));
   EXPECT_EQ(RemoteClients_TakeCalls(), (std::vector<std::string>{"pointer 6 7"}));
}

TEST_F(PointerSyncTest, AnAbsoluteReportIsRewrittenToTheViewAndTheWarpRunsOnce)
{
   InputSettings_Get()->option[2] = true;
   InputSettings_Get()->option[3] = true;
   // Makes view 0 hold the pointer first, so that the report that follows is taken as one for this
   // view.
   ASSERT_TRUE(PointerSync_SetTarget(0, {1, 1}, false));
   Absolute(25, 37, false);
   ASSERT_EQ(seen.size(), 1u);
   EXPECT_EQ(seen[0].xScreen, 0);   // the view id
   EXPECT_EQ(seen[0].xValue, 5);    // 25 - 20
   EXPECT_EQ(seen[0].yValue, 7);    // 37 - 30
   EXPECT_TRUE(PointerSync_WarpScheduled());
   // Comes before the loop has run, so it joins the job already scheduled. The single warp then
   // uses the newest point: (26 - 20, 38 - 30) is (6, 8).
   Absolute(26, 38, false);
   EXPECT_TRUE(hookCalls.empty());   // queued, not run
   Pass();
   EXPECT_EQ(hookCalls, (std::vector<std::string>{"warp 0 6 8"}));
   EXPECT_FALSE(PointerSync_WarpScheduled());
   /* A point outside the view is clamped into it. */
   Absolute(500, 31, false);
   EXPECT_EQ(seen.back().xValue, 99);
   EXPECT_EQ(seen.back().yValue, 1);
}

TEST_F(PointerSyncTest, DuringAHoldOffUserInterfaceReportsAreDroppedAndAutomationKept)
{
   InputSettings_Get()->option[2] = true;
   InputSettings_Get()->option[3] = true;
   ASSERT_TRUE(PointerSync_SetTarget(0, {1, 1}, false));
   // The button is down inside the view at (25 - 20, 35 - 30), so the drag hook gets (5, 5) and no
   // warp is scheduled.
   Absolute(25, 35, true);   // a drag in the view starts the hold-off
   EXPECT_EQ(hookCalls, (std::vector<std::string>{"drag 5 5"}));
   EXPECT_FALSE(PointerSync_WarpScheduled());
   seen.clear();
   Relative(3, 0, HID_FLAG_UI);
   Relative(3, 0, HID_FLAG_AUTOMATION);
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0].events, 0);   // dropped
   EXPECT_GT(seen[1].events, 0);   // kept
   // Exactly the configured length: the hold-off is already over when the full 500000 us have
   // passed.
   fakeNow += 500000;              // the hold-off period ends
   Relative(3, 0, HID_FLAG_UI);
   EXPECT_GT(seen.back().events, 0);
}

TEST_F(PointerSyncTest, UserInterfaceEventsWithoutAViewAreRemovedUnlessAClientWatches)
{
   // The fixture defines a view, but without a target it does not hold the pointer.
   Relative(4, 0, HID_FLAG_UI);
   EXPECT_EQ(seen.back().events, 0);
   RemoteClients_SetCountForTest(1);
   Relative(4, 0, HID_FLAG_UI);
   EXPECT_GT(seen.back().events, 0);
}

}  // namespace
