// Tests of the user-interface glue's thin adapters: the display back end's
// operations through a registered double, pointer input as one HID report,
// the product query, the handle check on the virtual CPUs' classes and the
// user-interface thread's stop signal releasing the threads that wait for it.
#include "qor/ui/uiForward.h"
#include "qor/ui/uiThread.h"

#include "qor/ui/checkHandle.h"
#include "qor/qorRunState.h"
#include "qor/testHelpers/pollRecorder.h"

#include "config/testHelpers/configFixture.h"
#include "err/err.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "sync/userlock.h"
#include "testsupport/logCapture.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

/* What the display double and the HID pointer were told, one text per call. */
std::vector<std::string> calls;
// The answer the doubles return through Note; a test changes it to see that the glue hands it back
// unaltered.
bool answer = true;

std::string
RectText(const ScreenRect *r)
{
   return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) +
          "x" + std::to_string(r->height);
}

// Records the call before answering, so a call that is told false still shows up in calls.
bool
Note(const std::string &call)
{
   calls.push_back(call);
   return answer;
}

// The entries are positional and must stay in the order of UiDisplayOps. The lambdas capture
// nothing, which lets them convert to plain function pointers; that is why they report through the
// globals.
const UiDisplayOps displayDouble = {
   /* updateRect */ [](const ScreenRect *r) { return Note("update " + RectText(r)); },
   /* fillRect */
   [](const ScreenRect *r, uint32_t c) { return Note("fill " + RectText(r) + " " +
                                                     std::to_string(c)); },
   /* copyRect */
   [](const ScreenRect *r, int32_t x, int32_t y) {
      return Note("copy " + RectText(r) + " to " + std::to_string(x) + "," + std::to_string(y));
   },
   /* defineCursor */
   [](const UiCursorImage *c) {
      return Note("cursor " + std::to_string(c->width) + "x" + std::to_string(c->height) +
                  " hot " + std::to_string(c->hotX) + "," + std::to_string(c->hotY) + " " +
                  std::to_string(c->pixels[0]));
   },
   /* setCursorPosition */
   [](int32_t x, int32_t y, bool v) {
      return Note("cursor at " + std::to_string(x) + "," + std::to_string(y) +
                  (v ? " shown" : " hidden"));
   },
   /* setPalette */
   [](uint32_t first, uint32_t count, const uint32_t *c) {
      // Printing the last colour shows that the array and its count arrived together. It needs a
      // count of at least 1.
      return Note("palette " + std::to_string(first) + "+" + std::to_string(count) + " " +
                  std::to_string(c[count - 1]));
   },
   /* defineSurface */
   [](uint32_t id, const UiModeRecord *m) {
      return Note("surface " + std::to_string(id) + " " + std::to_string(m->width) + "x" +
                  std::to_string(m->height) + "x" + std::to_string(m->bpp));
   },
   /* destroySurface */ [](uint32_t id) { return Note("destroy " + std::to_string(id)); },
   /* pointerEvent */
   [](const UiPointerState *p) {
      Note("display pointer " + std::to_string(p->x) + "," + std::to_string(p->y) + " wheel " +
           std::to_string(p->wheel) + " buttons " + std::to_string(p->buttons));
   },
};

/* The glue's back end: only the HID pointer. */
UiBackendOps
HidOnly(void)
{
   // The other operations stay null, which the glue takes as success or as nothing to do, so calls
   // holds only HID and display entries.
   UiBackendOps ops = {};
   ops.hidPointer = [](int page, int usage, int value) {
      Note("hid " + std::to_string(page) + ":" + std::to_string(usage) + "=" +
           std::to_string(value));
   };
   return ops;
}

// Gives each test an empty call list, a back end that answers true and a poll loop that only
// records registrations. A test that wants a callback to run calls the recorded function itself.
class UiForwardTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
      calls.clear();
      answer = true;
      gPollAdds.clear();
      gPollStatus = POLL_STATUS_OK;
      Poll_InitWithImpl(&kPollRecorder);
   }
   void TearDown() override
   {
      // The glue keeps bare pointers to the registered tables, and some tests register local ones,
      // so both are cleared before the next test starts.
      UiGlue_SetDisplayOps(nullptr);
      UiGlue_SetBackend(nullptr);
      HostIo_SetCheckHandle(0);
      Poll_Exit();
      ConfigFixture::TearDown();
   }
   std::string LogPath() const { return root_.path("config-test.log"); }
};

}  // namespace

TEST_F(UiForwardTest, DisplayOperationsReachTheRegisteredBackEndAndAnswerFalseWithoutOne)
{
   // The double prints the pixel in decimal: 0xFF102030 is 4279246896, the number expected below.
   const uint32_t pixel = 0xFF102030u;
   const UiCursorImage cursor = {3, 4, 16, 32, &pixel};
   const uint32_t palette[2] = {0x000000u, 0xFFFFFFu};
   UiModeRecord format = {};
   format.width = 800;
   format.height = 600;
   format.bpp = 32;
   const ScreenRect rect = ScreenRect_Make(-8, 16, 640, 480);
   // Pairs a call with the text the double should record. The same list serves the run without a
   // table and the runs with one.
   struct Case {
      std::function<bool()> call;
      const char *seen;
   };
   const Case cases[] = {
      {[&] { return UiGlue_UpdateRect(&rect); }, "update -8,16 640x480"},
      {[&] { return UiGlue_FillRect(&rect, 0xABCDEF); }, "fill -8,16 640x480 11259375"},
      {[&] { return UiGlue_CopyRect(&rect, 100, -2); }, "copy -8,16 640x480 to 100,-2"},
      {[&] { return UiGlue_DefineCursor(&cursor); }, "cursor 16x32 hot 3,4 4279246896"},
      {[&] { return UiGlue_SetCursorPosition(7, 9, false); }, "cursor at 7,9 hidden"},
      {[&] { return UiGlue_SetPalette(254, 2, palette); }, "palette 254+2 16777215"},
      {[&] { return UiGlue_DefineSurface(3, &format); }, "surface 3 800x600x32"},
      {[&] { return UiGlue_DestroySurface(3); }, "destroy 3"},
   };

   /* No back end: nothing drawn, every call false. */
   for (const Case &c : cases) {
      EXPECT_FALSE(c.call()) << c.seen;
   }
   EXPECT_TRUE(calls.empty());

   EXPECT_EQ(UiGlue_SetDisplayOps(&displayDouble), nullptr);
   // Both answers are tried, since a glue that returned a fixed true after a successful forward
   // would pass with true alone.
   for (bool result : {true, false}) {
      answer = result;
      for (const Case &c : cases) {
         calls.clear();
         EXPECT_EQ(c.call(), result) << c.seen;
         EXPECT_EQ(calls, std::vector<std::string>{c.seen});
      }
   }

   /* A back end without an operation: that one answers false, the others still reach it. */
   UiDisplayOps partial = displayDouble;
   // The table is a copy with one entry removed, which leaves displayDouble whole and shows that
   // null is handled per operation and not per table.
   partial.fillRect = nullptr;
   EXPECT_EQ(UiGlue_SetDisplayOps(&partial), &displayDouble);
   answer = true;
   calls.clear();
   EXPECT_FALSE(UiGlue_FillRect(&rect, 1));
   EXPECT_TRUE(UiGlue_UpdateRect(&rect));
   EXPECT_EQ(calls, std::vector<std::string>{"update -8,16 640x480"});
}

TEST_F(UiForwardTest, PointerInputIsOneHidReportThenTheDisplayBackEndsEvent)
{
   UiBackendOps ops = HidOnly();
   UiGlue_SetBackend(&ops);
   UiGlue_SetDisplayOps(&displayDouble);

   struct Case {
      UiPointerState state;
      std::vector<std::string> seen;
   };
   // Usages appear in decimal: 48 and 49 are X and Y, 56 is the wheel. Buttons 5 is binary 101, so
   // buttons 1 and 3 are down; 0xFA ends in 010, so only button 2 is. A wheel of 0 leaves usage 56
   // out.
   const Case cases[] = {
      {{10, 20, 0, 0},
       {"hid 1:48=10", "hid 1:49=20", "hid 9:1=0", "hid 9:2=0", "hid 9:3=0", "hid 0:0=0",
        "display pointer 10,20 wheel 0 buttons 0"}},
      {{0, 767, -2, 5},  // left and middle pressed, the wheel two notches back
       {"hid 1:48=0", "hid 1:49=767", "hid 1:56=-2", "hid 9:1=1", "hid 9:2=0", "hid 9:3=1",
        "hid 0:0=0", "display pointer 0,767 wheel -2 buttons 5"}},
      {{5, 6, 1, 0xFA},  // bits above the three buttons are not reported
       {"hid 1:48=5", "hid 1:49=6", "hid 1:56=1", "hid 9:1=0", "hid 9:2=1", "hid 9:3=0",
        "hid 0:0=0", "display pointer 5,6 wheel 1 buttons 250"}},
   };
   for (const Case &c : cases) {
      // Cleared for each case, so the whole list can be compared and an extra or misplaced entry
      // fails too.
      calls.clear();
      UiGlue_PointerInput(&c.state);
      EXPECT_EQ(calls, c.seen);
   }

   /* Without a display back end the HID report still goes out. */
   UiGlue_SetDisplayOps(nullptr);
   calls.clear();
   UiPointerState at = {1, 2, 0, 2};
   UiGlue_PointerInput(&at);
   EXPECT_EQ(calls, (std::vector<std::string>{"hid 1:48=1", "hid 1:49=2", "hid 9:1=0",
                                              "hid 9:2=1", "hid 9:3=0", "hid 0:0=0"}));
}

TEST_F(UiForwardTest, ProductQuery)
{
   ProductState_Set(7, nullptr, nullptr, 1, 1);
   EXPECT_EQ(UiGlue_GetProduct(), 7u);
   ProductState_Reset();
   // Compared with the query itself, so the test doesn't depend on which product a reset state
   // reports.
   EXPECT_EQ(UiGlue_GetProduct(), ProductState_GetProduct());
}

TEST_F(UiForwardTest, HandleCheckRunsOnceOnTheVirtualCpuClassesAndClassZero)
{
   VMMain vm{};
   vm.firstClasses[0] = (1u << 5) | (1u << 7);
   vm.secondClasses[0] = (1u << 6) | (1u << 8);
   // Bit 1 of the second word, which checks that the words after the first are merged as well.
   vm.secondClasses[1] = 1u << 1;  // class 33
   VMMain *saved = Main_ReplaceVMMain(&vm);
   ASSERT_TRUE(UiGlue_RegisterHandleCheck());
   // The machine can be taken away again at once because the registration has already copied its
   // classes into the poll set.
   Main_ReplaceVMMain(saved);
   ASSERT_EQ(gPollAdds.size(), 1u);
   PollClassSet want = {};
   // The leading 1u is class 0, which neither of the machine's sets contains.
   want.bits[0] = 1u | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8);
   want.bits[1] = 1u << 1;
   EXPECT_TRUE(PollClassSet_Equals(gPollAdds[0].classes, want));
   EXPECT_EQ(gPollAdds[0].flags, 0);  // one-shot
   EXPECT_EQ(gPollAdds[0].type, POLL_REALTIME);
   EXPECT_EQ(gPollAdds[0].info, 0);

   /* Without a machine: class 0 alone. */
   gPollAdds.clear();
   ASSERT_TRUE(UiGlue_RegisterHandleCheck());
   ASSERT_EQ(gPollAdds.size(), 1u);
   EXPECT_TRUE(PollClassSet_Equals(gPollAdds[0].classes, PollClassSet_Singleton(POLL_CS_MAIN)));

   /* The callback checks: none yet, an open event, then the same handle closed. */
   {
      LogCapture log(LogPath());
      // Clears the thread's last error, so the code read afterwards must come from the check.
      PlatError_SetLast(0);
      // Runs the recorded callback by hand, as the poll loop would. No handle has been set yet, so
      // it reports handle 0.
      gPollAdds[0].f(gPollAdds[0].data);
      EXPECT_EQ(PlatError_GetLast(), uint32_t{ERROR_INVALID_HANDLE});
      EXPECT_TRUE(log.Has("UI: handle check: handle 0 failed: ")) << log.Text();
      EXPECT_TRUE(log.Has(std::string(Err_CodeToText(ERROR_INVALID_HANDLE)) + " (6)"));
   }
   PlatHandle event = PlatEvent_Create(false, true, nullptr);
   ASSERT_NE(event, 0u);
   HostIo_SetCheckHandle(event);
   {
      LogCapture log(LogPath());
      EXPECT_TRUE(UiGlue_CheckHandle());
      EXPECT_TRUE(log.Has("UI: handle check: handle " + std::to_string(event) + " is open."));
   }
   /* The check took no signal of the automatic-reset event. */
   EXPECT_EQ(PlatWait_One(event, 0), uint32_t{WAIT_OBJECT_0});
   // The host I/O services still hold the number after the close, so the next check sees a handle
   // that is not zero but no longer open.
   ASSERT_TRUE(PlatHandle_Close(event));
   {
      LogCapture log(LogPath());
      EXPECT_FALSE(UiGlue_CheckHandle());
      EXPECT_TRUE(log.Has("handle " + std::to_string(event) + " failed: "));
   }

   // Makes the recorder refuse the next registration, which is the path that returns false.
   gPollStatus = POLL_STATUS_FULL;
   EXPECT_FALSE(UiGlue_RegisterHandleCheck());
}

namespace {

// Works on the real thread state without a poll loop. The state outlives a test, so SetUp returns
// it to idle; a stop left behind would end the next test's waits at once.
class UiThreadTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      VThread_Init(-1, nullptr);
      UserSync_Init();
   }
   void SetUp() override { UiThread_SetState(UI_THREAD_IDLE); }
   void TearDown() override { VThread_CheckWatchedThreads(); }
};

}  // namespace

TEST_F(UiThreadTest, StopSignalReleasesEveryWaitingThread)
{
   // Repeated because the threads interleave differently each time: some may already sleep when
   // the state changes, others may not have begun to wait.
   for (int round = 0; round < 20; round++) {
      UiThread_SetState(UI_THREAD_IDLE);
      std::atomic<int> started{0};
      std::atomic<int> released{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; t++) {
         threads.emplace_back([&] {
            started++;
            UiThread_WaitForState(UI_THREAD_STOP);
            released++;
         });
      }
      // A counted thread may still be just short of its wait. That does no harm, since a wait that
      // begins after the stop returns at once.
      while (started.load() < 3) {
         std::this_thread::yield();
      }
      /* Another state change wakes them, but they keep waiting for the stop. */
      UiThread_SetState(1);
      // Holds whatever the timing, because no stop has been signalled and state 1 must not end the
      // wait.
      EXPECT_EQ(released.load(), 0);
      UiThread_SignalStop();
      // Joining ends the use of the counters the lambdas capture by reference and makes the final
      // count of 3 exact.
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ(released.load(), 3);
      EXPECT_EQ(UiThread_GetState(), UI_THREAD_STOP);
   }
}

TEST_F(UiThreadTest, AWaitAfterTheStopReturnsAtOnce)
{
   UiThread_SignalStop();
   UiThread_WaitForState(UI_THREAD_STOP);
   // Checks the literal number, so a renumbered UI_THREAD_STOP is noticed here.
   EXPECT_EQ(UiThread_GetState(), 5);
}
