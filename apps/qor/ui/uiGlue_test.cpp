// Tests of the user-interface glue over a headless fake back end: the grab
// words, the full-screen walk, the inhibited enter carried out later, the
// guest clipboard four bytes at a time, the timing records and the mode
// record; host windows coming and going, and the periodic tick's actions.
#include "qor/ui/uiGlue.h"
#include "qor/ui/kbdController.h"
#include "qor/poll/qorPoll.h"

#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "user/msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The table's lambdas capture nothing, so they record what the glue asked for in this one global
// and take their answers from it. SetUp replaces it whole before each test, so a list holds the
// calls of one test, counted from its start unless the test clears it.
struct Fake {
   std::vector<std::string> grabWords;
   std::vector<int> states;
   std::vector<int> gates;
   std::string hostClipboard;
   std::string published;
   bool allowFullScreen = true;
   bool reenter = false;  // a second enter request during the switch
   int switches = 0;
} fake;

// The entries are positional and must keep the member order of UiBackendOps; a member added in the
// middle shifts every entry after it. A null entry is an operation this fake does not offer.
const UiBackendOps fakeOps = {
   /* onUiThread */ [] { return true; },
   /* grabAllowed */ nullptr,
   /* captureInput */ nullptr,
   /* grabPointer */ nullptr,
   /* releaseCapture */ nullptr,
   /* applyPointerShape */ nullptr,
   /* publishGrabState */ [](const char *w) { fake.grabWords.push_back(w); },
   /* getHostClipboard */
   [](char **text, size_t *length) {
      *text = strdup(fake.hostClipboard.c_str());
      *length = fake.hostClipboard.size();
      // The length leaves out the terminating zero that strdup adds, so "hello, guest" is handed
      // over as 12 bytes.
      return true;
   },
   /* setHostClipboard */ [](const char *t, size_t n) { fake.hostClipboard.assign(t, n); },
   /* publishClipboard */ [](const char *t, size_t n) { fake.published.assign(t, n); },
   /* mapToGuest */ nullptr,
   /* hidPointer */ nullptr,
   /* moveCursor */ nullptr,
   /* releasePosition */ nullptr,
   /* suspendInput */ nullptr,
   /* fullScreenAllowed */ [] { return fake.allowFullScreen; },
   /* switchMode */
   [](const UiModeRecord *) {
      // Counted before the nested request below, so a nested switch that got through would show up
      // as an extra count.
      fake.switches++;
      // The outer switch has not returned yet here. The flag stays set, so a glue that let the
      // nested request switch again would recurse without end.
      if (fake.reenter) {
         UiGlue_RequestFullScreen(true, false);
      }
      return true;
   },
   /* restoreWindow */ nullptr,
   /* displayState */ [](int s) { fake.states.push_back(s); },
   /* inputGate */ [](int e) { fake.gates.push_back(e); },
   /* validateMode */ nullptr,
   /* objectAt ... moveToSurface: set by the pointer tests */
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr, nullptr,
   /* displayAvailable ... asyncDisplayOp: set by the window tests */
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// One registration as the poll double received it. The function and its data together identify it
// on removal; the rest is kept for the tests to check.
struct PollAdd {
   PollerFunction f;
   void *data;
   int flags;
   intptr_t info;
   bool realTime;  // in the user-interface thread's class
};
// The registrations still in force: the double adds and removes here, and the tests run the
// one-shots themselves.
std::vector<PollAdd> adds;
// Nothing fires on its own, since the loop entry is empty; a callback runs only when a test calls
// it, which keeps the tests free of timing.
const PollImpl pollDouble = {
   [] {},
   [] {},
   [](bool, bool *, int, int64_t) {},
   [](PollClassSet cs, int flags, PollerFunction f, void *d, int, intptr_t info, void *) {
      // The class set must equal the real-time singleton exactly; a set that holds further classes
      // is recorded as not real-time.
      adds.push_back({f, d, flags, info,
                      PollClassSet_Equals(cs, PollClassSet_Singleton(QORPOLL_CS_REALTIME))});
      return 0;
   },
   [](PollClassSet, int, PollerFunction f, void *d, int) {
      // Removes the first entry with the same function and data, whatever its flags or class, and
      // returns at once because erase invalidates the iterator.
      for (auto it = adds.begin(); it != adds.end(); ++it) {
         if (it->f == f && it->data == d) {
            adds.erase(it);
            return true;
         }
      }
      return false;
   },
};

class UiGlueTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
      fake = Fake();
      adds.clear();
      // The poll double has to be in place before a test calls UiGlue_Start, which may register
      // the periodic callback.
      Poll_InitWithImpl(&pollDouble);
      UiGlue_SetBackend(&fakeOps);
   }
   void TearDown() override
   {
      // The glue stops while the back end and the poll double are still installed, because
      // stopping takes its callback out of the poll. Some tests have already stopped it, so a
      // second stop has to be harmless.
      UiGlue_Stop();
      // Detached here because a derived fixture's table is a member that dies with the fixture.
      UiGlue_SetBackend(nullptr);
      Poll_Exit();
      ConfigFixture::TearDown();
   }
   /* Fires and forgets every one-shot callback queued so far (all in the real-time class). */
   void RunOneShots()
   {
      // The one-shots are moved out first and run afterwards: a callback may register another one,
      // and growing the vector during the walk would invalidate the iterator.
      std::vector<PollAdd> now;
      for (auto it = adds.begin(); it != adds.end();) {
         if ((it->flags & POLL_FLAG_PERIODIC) == 0) {
            EXPECT_TRUE(it->realTime);  // run by the user-interface thread
            now.push_back(*it);
            // The erase already yields the next entry, so only the other branch advances.
            it = adds.erase(it);
         } else {
            ++it;
         }
      }
      // Whatever these callbacks queue stays in the list for the next call.
      for (const PollAdd &a : now) {
         a.f(a.data);
      }
   }
};

TEST_F(UiGlueTest, GrabWordsAndTheFullScreenWalk)
{
   ASSERT_TRUE(UiGlue_Start(true));
   UiGlue_Grab(1, 1);
   UiGlue_ReleaseGrab(false);
   UiGlue_Grab(1, 1);
   UiGlue_ReleaseGrab(true);
   // The argument of the release picks the word: false gives the soft one, true the hard one. The
   // pointer tests show what differs, as a click grabs again only after a soft release.
   EXPECT_EQ(fake.grabWords, (std::vector<std::string>{"grabbed", "ungrabbedSoft", "grabbed",
                                                       "ungrabbedHard"}));
   fake.states.clear();
   UiGlue_RequestFullScreen(true, false);
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_FULL_SCREEN);
   // Entering full screen also takes the grab, which the release above had given up.
   EXPECT_TRUE(UiGlue_IsGrabbed());
   UiGlue_RequestFullScreen(false, false);
   // Entering reports 8 and then 1, leaving reports 7 and then 9.
   EXPECT_EQ(fake.states, (std::vector<int>{8, 1, 7, 9}));
   // This list was not cleared, so it also shows that the start and the plain grabs above left the
   // gate alone.
   EXPECT_EQ(fake.gates, (std::vector<int>{UI_GATE_ENABLE, UI_GATE_DISABLE}));

   // A refused switch leaves through 7 to 10; an enter then only logs.
   fake.states.clear();
   UiGlue_RequestFullScreen(true, false);
   // True marks the leave as a refusal, which ends in UI_STATE_REFUSED instead of the windowed
   // state.
   UiGlue_LeaveFullScreen(true);
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_REFUSED);
   UiGlue_RequestFullScreen(true, false);
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_REFUSED);
   // With the second argument true the same request is fatal. The death test runs it in a child
   // process, so this process keeps its state.
   EXPECT_DEATH(UiGlue_RequestFullScreen(true, true), "must succeed");
}

TEST_F(UiGlueTest, InhibitedEnterIsCarriedOutLaterAndASecondEnterOnlyLogs)
{
   ASSERT_TRUE(UiGlue_Start(true));
   // Inhibits are counted, so two of them need two releases: the count goes 2, 1, 0.
   UiGlue_InhibitGrab(true, false);
   UiGlue_InhibitGrab(true, false);
   // The request is not dropped; it is remembered until the count reaches 0.
   UiGlue_RequestFullScreen(true, false);
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_WINDOWED);
   UiGlue_InhibitGrab(false, false);
   RunOneShots();
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_WINDOWED);  // the count is still 1
   UiGlue_InhibitGrab(false, false);
   EXPECT_EQ(UiGlue_GetInhibitCount(), 0);
   // The last release only queues the resume, so the state changes when the one-shot runs and not
   // inside UiGlue_InhibitGrab.
   RunOneShots();  // the resume
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_FULL_SCREEN);
   // Back to a window, so that the request below makes a switch of its own.
   UiGlue_LeaveFullScreen(false);

   fake.reenter = true;
   fake.states.clear();
   UiGlue_RequestFullScreen(true, false);
   // One switch came from the resume and one from this request; a nested one would make it 3.
   EXPECT_EQ(fake.switches, 2);  // the nested request did not switch again
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_FULL_SCREEN);
   EXPECT_EQ(fake.states, (std::vector<int>{8, 1}));
}

TEST_F(UiGlueTest, ClipboardFourBytesAtATime)
{
   ASSERT_TRUE(UiGlue_Start(true));
   // Guest to host: 70,000 bytes arrive as 65,436.
   std::string text(70000, 'g');
   // The pattern repeats every 26 bytes, which is no multiple of 4, so a lost or swapped piece
   // changes the text.
   for (size_t i = 0; i < text.size(); i++) {
      text[i] = static_cast<char>('a' + i % 26);
   }
   ASSERT_TRUE(GuestClip_BeginReceive(static_cast<uint32_t>(text.size())));
   // 70,000 is a multiple of 4, so the copy never reads past the end. The first 16,359 pieces fill
   // the 65,436 bytes kept, and the remaining 1,141 must be accepted without effect.
   for (size_t i = 0; i < text.size(); i += 4) {
      uint32_t piece;
      memcpy(&piece, text.data() + i, 4);
      GuestClip_ReceivePiece(piece);
   }
   EXPECT_EQ(fake.hostClipboard.size(), 65436u);
   EXPECT_EQ(fake.hostClipboard, text.substr(0, 65436));
   EXPECT_EQ(fake.published, fake.hostClipboard);

   // Host to guest: the grab fetches the host text; a length query during
   // the offer starts again; a piece after the last answers 0.
   fake.hostClipboard = "hello, guest";
   // The grab is the moment the host text is read, so the clipboard has to be set before it.
   UiGlue_Grab(0, 0);
   EXPECT_EQ(GuestClip_GetState(), 2);
   EXPECT_FALSE(GuestClip_BeginReceive(4));  // refused while offering
   ASSERT_EQ(GuestClip_GetLength(), 12);
   (void)GuestClip_GetPiece();
   // One piece, "hell", is already gone. Without the restart the loop below would begin at "o, g"
   // and the text would not match.
   ASSERT_EQ(GuestClip_GetLength(), 12);
   std::string got;
   for (int i = 0; i < 3; i++) {
      uint32_t piece = GuestClip_GetPiece();
      // The bytes are taken in memory order, the same way the memcpy above packs them, so the
      // check does not depend on the byte order of the host.
      got.append(reinterpret_cast<char *>(&piece), 4);
   }
   EXPECT_EQ(got, "hello, guest");
   EXPECT_EQ(GuestClip_GetPiece(), 0u);
   // With the 12 bytes read in three pieces the offer is over, and -1 tells that from an empty
   // text.
   EXPECT_EQ(GuestClip_GetLength(), -1);

   // A guest text of 0 bytes empties the host clipboard at once.
   ASSERT_TRUE(GuestClip_BeginReceive(0));
   // The earlier "hello, guest" is replaced although no piece follows, since with a length of 0
   // there is none to wait for.
   EXPECT_EQ(fake.hostClipboard, "");
   EXPECT_EQ(GuestClip_GetState(), 0);
}

TEST_F(UiGlueTest, TimingRecords)
{
   struct Case {
      const char *text;
      bool ok;
      uint32_t period, d1, d2, d3;
   };
   // The period is 10,000,000 divided by the first number, rounded down: 30 gives 333,333. Each
   // divisor is the first number over its own, so "30 10 1" gives 1, 3 and 30. 3 over 2 gives 2,
   // so divisors are not cut off, and a 0 yields divisor 0.
   const Case cases[] = {
      {"10 5 0", true, 1000000, 1, 2, 0},
      {"0 0 0", true, 0, 0, 0, 0},
      {"30 10 1", true, 333333, 1, 3, 30},
      {"3 2 1", true, 3333333, 1, 2, 3},
      {"10 5", false, 0, 0, 0, 0},
      {"10 5 -1", false, 0, 0, 0, 0},
      {"10 5 0 1", false, 0, 0, 0, 0},
      {"a b c", false, 0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      UiTiming t;
      ASSERT_EQ(UiTiming_Parse(c.text, &t), c.ok) << c.text;
      // The record starts uninitialised, so it is read only after a successful parse.
      if (c.ok) {
         EXPECT_EQ(t.periodUs, c.period) << c.text;
         EXPECT_EQ(t.divisor[0], c.d1) << c.text;
         EXPECT_EQ(t.divisor[1], c.d2) << c.text;
         EXPECT_EQ(t.divisor[2], c.d3) << c.text;
      }
   }
   // The start registers the periodic callback with its period; "0 0 0" none.
   Config_SetString("10 5 0", "%s", UI_TIMING_SETTING);
   ASSERT_TRUE(UiGlue_Start(true));
   ASSERT_EQ(adds.size(), 1u);
   EXPECT_EQ(adds[0].info, 1000000);
   EXPECT_EQ(adds[0].flags, 3);
   UiGlue_Stop();
   // Stopping has to take the periodic callback out again, or the poll would go on calling into a
   // stopped glue.
   EXPECT_TRUE(adds.empty());
   Config_SetString("0 0 0", "%s", UI_TIMING_SETTING);
   ASSERT_TRUE(UiGlue_Start(true));
   EXPECT_TRUE(adds.empty());
   UiGlue_Stop();
   Config_SetString("1 2", "%s", UI_TIMING_SETTING);
   // A malformed setting ends the process at the start instead of falling back to a default.
   EXPECT_DEATH(UiGlue_Start(true), "not three numbers");
}

TEST_F(UiGlueTest, CompleteModeRecord)
{
   ASSERT_TRUE(UiGlue_Start(true));  // current mode: depth 16, 16 bits per pixel
   struct Case {
      const char *what;
      uint32_t flags, width, depth, bpp, stride;
      bool ok;
      uint32_t wantDepth, wantBpp, wantStride, wantKind, wantRed;
   };
   // Flag 4 says the depth is given, 8 the bits per pixel and 0x10 the stride. A stride not given
   // is the row rounded up to a multiple of 32 bytes: 100 pixels of 32 bits take 400, so 416. A
   // given stride is kept as it is, 400 here, and refused below the row's bytes, as 399 is.
   const Case cases[] = {
      {"depth 24 given", 4, 100, 24, 0, 0, true, 24, 32, 416, 2, 0xFF0000},
      {"depth 15 given", 4, 100, 15, 0, 0, true, 15, 16, 224, 2, 0x7C00},
      {"bpp 8 given", 8, 100, 0, 8, 0, true, 8, 8, 128, 1, 255},
      {"bpp 32 given", 8, 640, 0, 32, 0, true, 24, 32, 2560, 2, 0xFF0000},
      {"neither: the current mode", 0, 10, 0, 0, 0, true, 16, 16, 32, 2, 0xF800},
      {"stride given, a full row", 4 | 0x10, 100, 24, 0, 400, true, 24, 32, 400, 2, 0xFF0000},
      {"stride below a row", 4 | 0x10, 100, 24, 0, 399, false, 0, 0, 0, 0, 0},
      {"unknown depth", 4, 100, 12, 0, 0, false, 0, 0, 0, 0, 0},
      {"unknown bpp", 8, 100, 0, 12, 0, false, 0, 0, 0, 0, 0},
   };
   for (const Case &c : cases) {
      // Zeroed, so the kind and the red mask checked below can only come from the call.
      UiModeRecord m = {};
      m.width = c.width;
      m.height = 10;
      m.depth = c.depth;
      m.bpp = c.bpp;
      m.stride = c.stride;
      ASSERT_EQ(Ui_CompleteModeRecord(&m, c.flags), c.ok) << c.what;
      if (c.ok) {
         EXPECT_EQ(m.depth, c.wantDepth) << c.what;
         EXPECT_EQ(m.bpp, c.wantBpp) << c.what;
         EXPECT_EQ(m.stride, c.wantStride) << c.what;
         EXPECT_EQ(m.kind, c.wantKind) << c.what;
         EXPECT_EQ(m.red, c.wantRed) << c.what;
      }
   }
   EXPECT_EQ(Ui_BppToDepth(32), 24);
   EXPECT_EQ(Ui_DepthToBpp(24), 32);
   // The two conversions do not mirror each other: 32 is a number of bits per pixel, stored for
   // depth 24, and not a depth.
   EXPECT_EQ(Ui_DepthToBpp(32), -1);
}

}  // namespace

namespace {

/* The fake with a display object, a host display and a pointer. */
struct PointerFake {
   bool inside = true;
   bool backendGrabs = false;
   bool lostInput = false;
   bool hostReadable = true;
   UiModeRecord host{};
   // One list for all the operations, so a test can check their order across operations and not
   // just their number.
   std::vector<std::string> calls;
   // A copy of the last record handed to switchMode, so that a test can look at it after the call.
   UiModeRecord switched{};
} pfake;

// Starts from a copy of fakeOps, so the clipboard, grab-word and state entries still record in
// fake, while the entries set here record in pfake.
UiBackendOps
PointerOps(void)
{
   UiBackendOps ops = fakeOps;
   ops.objectAt = [](int, int, bool *inside) {
      *inside = pfake.inside;
      return true;
   };
   ops.grabOnEvent = [](int, int) { return pfake.backendGrabs; };
   ops.windowLostInput = [] { return pfake.lostInput; };
   ops.guestPointer = [](int *x, int *y) {
      *x = 7;
      *y = 9;
      return true;
   };
   ops.moveCursor = [](int x, int y) {
      pfake.calls.push_back("cursor " + std::to_string(x) + "," + std::to_string(y));
   };
   ops.pointerVisible = [](bool v) { pfake.calls.push_back(v ? "visible" : "hidden"); };
   // The record is filled even when the answer is false, so a caller has to go by the return
   // value.
   ops.hostDisplayMode = [](UiModeRecord *m) {
      *m = pfake.host;
      return pfake.hostReadable;
   };
   ops.startHostLayer = [] {
      pfake.calls.push_back("start layer");
      return true;
   };
   ops.stopHostLayer = [] { pfake.calls.push_back("stop layer"); };
   ops.createSurface = [](uint32_t w, uint32_t h) {
      pfake.calls.push_back("surface " + std::to_string(w) + "x" + std::to_string(h));
      return true;
   };
   // This replaces the base entry, so in the pointer and window tests fake.switches and
   // fake.reenter have no effect.
   ops.switchMode = [](const UiModeRecord *m) {
      pfake.switched = *m;
      return true;
   };
   return ops;
}

class UiGluePointerTest : public UiGlueTest {
protected:
   void SetUp() override
   {
      UiGlueTest::SetUp();
      pfake = PointerFake();
      // The stride is 1920 pixels of 4 bytes, 7680. The values are positional, like those of the
      // table.
      pfake.host = UiModeRecord{1920, 1200, 24, 32, 7680, 2, 0xFF0000, 0xFF00, 0xFF, {}, 0};
      ops = PointerOps();
      // Replaces the plain table the base SetUp installed.
      UiGlue_SetBackend(&ops);
   }
   // Tests change entries here after the table is installed and expect the glue to see it, so the
   // table must stay at this address for the whole test.
   UiBackendOps ops;
};

TEST_F(UiGluePointerTest, ClicksGrabUnlessTheLastUngrabWasHardAndOtherEventsAskTheBackEnd)
{
   ASSERT_TRUE(UiGlue_Start(true));
   // The steps build on each other: the third leaves the grab held, and the fourth begins by
   // releasing it hard.
   struct Step {
      const char *what;
      bool click;
      bool inside;
      bool backendGrabs;
      bool grabs;
   } steps[] = {
      {"outside the object", true, false, false, false},
      {"a motion the back end ignores", false, true, false, false},
      {"a motion the back end takes", false, true, true, true},
      {"a click after a hard release", true, true, false, false},
   };
   for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      if (std::string(s.what) == "a click after a hard release") {
         UiGlue_ReleaseGrab(true);
      }
      pfake.inside = s.inside;
      pfake.backendGrabs = s.backendGrabs;
      UiGlue_PointerEvent(s.click, 10, 10);
      EXPECT_EQ(s.grabs, UiGlue_IsGrabbed());
   }
   // A soft release: the next click grabs; with grab-on-click off it does not.
   UiGlue_Grab(0, 0);
   UiGlue_ReleaseGrab(false);
   UiGlue_PointerEvent(true, 10, 10);
   EXPECT_TRUE(UiGlue_IsGrabbed());
   UiGlue_ReleaseGrab(false);
   // Changed while the glue runs, so the setting has to be looked up at the event and not only at
   // the start.
   Config_ParseSetting(UI_GRAB_ON_CLICK_SETTING "=FALSE", true);
   UiGlue_PointerEvent(true, 10, 10);
   EXPECT_FALSE(UiGlue_IsGrabbed());
   // Inhibited: nothing happens.
   Config_ParseSetting(UI_GRAB_ON_CLICK_SETTING "=TRUE", true);
   UiGlue_InhibitGrab(true, false);
   UiGlue_PointerEvent(true, 10, 10);
   EXPECT_FALSE(UiGlue_IsGrabbed());
}

TEST_F(UiGluePointerTest, LostInputReleasesHardPerSettingAndTickCallbacksRunOnce)
{
   ASSERT_TRUE(UiGlue_Start(true));
   int runs = 0;
   // The callback is handed the address of a local, which is fine only because it runs and is
   // dropped within this test.
   UiGlue_AddTickCallback([](void *d) { ++*static_cast<int *>(d); }, &runs);
   UiGlue_Grab(0, 0);
   pfake.lostInput = true;
   Config_ParseSetting(UI_UNGRAB_LOST_WINDOW_SETTING "=FALSE", true);
   UiGlue_CheckGrab();
   // The input is already lost, but with the setting off the check leaves the grab alone.
   EXPECT_TRUE(UiGlue_IsGrabbed());
   Config_ParseSetting(UI_UNGRAB_LOST_WINDOW_SETTING "=TRUE", true);
   UiGlue_CheckGrab();
   EXPECT_FALSE(UiGlue_IsGrabbed());
   // The release is the hard kind, so a later click alone does not take the grab back.
   EXPECT_EQ("ungrabbedHard", fake.grabWords.back());
   // The grab was checked twice, but the first check used the callback up.
   EXPECT_EQ(1, runs);
}

TEST_F(UiGluePointerTest, PointerVisibilityChangesOnlyOnAChange)
{
   ASSERT_TRUE(UiGlue_Start(true));
   UiGlue_Grab(0, 0);
   UiGlue_SetPointerVisible(true);
   UiGlue_SetPointerVisible(true);
   UiGlue_SetPointerVisible(false);
   // The cursor is put at the guest's position, 7,9, before it is shown, so it does not appear in
   // a stale place. The second call with true adds nothing.
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"cursor 7,9", "visible", "hidden"}));
}

TEST_F(UiGluePointerTest, ModeRecordScreenSizeHostMaximumAndGuiOptions)
{
   // With the window and a readable host display, its mode.
   ASSERT_TRUE(UiGlue_Start(true));
   EXPECT_EQ(1920u, Ui_CurrentMode()->width);
   // The width is in the upper 16 bits and the height in the lower: 1920 and 1200 give 0x078004B0.
   EXPECT_EQ(int32_t(1920 << 16 | 1200), Ui_GetScreenSize());
   uint32_t w = 0, h = 0;
   Ui_GetHostMaximum(&w, &h);
   EXPECT_EQ(1920u, w);
   EXPECT_EQ(1200u, h);
   EXPECT_EQ(0xA01u, Ui_GetGuiOptions());
   UiGlue_Stop();

   // Without a window: the configured size, depth 8 paletted; no screen size.
   Config_ParseSetting(UI_WIDTH_SETTING "=800", true);
   Config_ParseSetting(UI_HEIGHT_SETTING "=600", true);
   Config_ParseSetting(UI_DEPTH_SETTING "=8", true);
   Config_ParseSetting(UI_GRAB_ON_MOTION_SETTING "=TRUE", true);
   ASSERT_TRUE(UiGlue_Start(false));
   const UiModeRecord *m = Ui_CurrentMode();
   EXPECT_EQ(800u, m->width);
   EXPECT_EQ(600u, m->height);
   EXPECT_EQ(8u, m->bpp);
   EXPECT_EQ(1u, m->kind);
   // One byte per pixel makes a row of 800 bytes, already a multiple of 32, so nothing is added.
   EXPECT_EQ(800u, m->stride);
   EXPECT_EQ(-1, Ui_GetScreenSize());
   // With grab-on-motion turned on, the value differs from the 0xA01 above by the bit of value 2.
   EXPECT_EQ(0xA03u, Ui_GetGuiOptions());
   // The host maximum starts the host-window layer once.
   Ui_GetHostMaximum(&w, &h);
   Ui_GetHostMaximum(&w, &h);
   EXPECT_EQ(1920u, w);
   // The calls were not cleared in this test, so the list covers all of it: one start and one
   // stop, however often the maximum was asked for.
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"start layer", "stop layer"}));
   UiGlue_Stop();

   // The default-mode flag: 2560 x 1600 at 16 bits.
   ASSERT_TRUE(UiGlue_Start(false));
   UiGlue_SetDefaultMode(true);
   // The flag takes effect when the record is built again; the configured 800 x 600 is then passed
   // over.
   Ui_InitModeRecord();
   EXPECT_EQ(2560u, Ui_CurrentMode()->width);
   EXPECT_EQ(16u, Ui_CurrentMode()->bpp);
}

TEST_F(UiGluePointerTest, FullScreenTakesTheHostSizeWhenPreferredAndLargeEnough)
{
   Config_ParseSetting(UI_WIDTH_SETTING "=1024", true);
   Config_ParseSetting(UI_HEIGHT_SETTING "=768", true);
   pfake.hostReadable = false;  // the window's mode comes from the settings
   ASSERT_TRUE(UiGlue_Start(true));
   pfake.hostReadable = true;
   // A copy, since the width is changed further down and the glue's own record must stay as it is.
   UiModeRecord mode = *Ui_CurrentMode();
   ASSERT_TRUE(Ui_SwitchMode(&mode));
   // The host size is readable here, but without the setting the requested mode goes through
   // unchanged.
   EXPECT_EQ(1024u, pfake.switched.width);
   Config_ParseSetting(UI_HOST_SIZE_SETTING "=TRUE", true);
   ASSERT_TRUE(Ui_SwitchMode(&mode));
   // The requested 1024 x 768 fits into 1920 x 1200, so the host's size takes its place.
   EXPECT_EQ(1920u, pfake.switched.width);
   EXPECT_EQ(1200u, pfake.switched.height);
   EXPECT_EQ(24u, pfake.switched.depth);
   mode.width = 4096;  // larger than the host: its own size
   ASSERT_TRUE(Ui_SwitchMode(&mode));
   // The setting is still on, but 4096 exceeds the host's 1920.
   EXPECT_EQ(4096u, pfake.switched.width);
}

TEST_F(UiGluePointerTest, MessagesFromOtherThreadsArePostedByTheOneShot)
{
   ASSERT_TRUE(UiGlue_Start(true));
   std::vector<std::string> posted;
   // The handler captures nothing and cannot see the local vector, so it goes through this static
   // pointer. The pointer outlives the vector, which is why the old handlers are put back before
   // the test ends.
   static std::vector<std::string> *sink;
   sink = &posted;
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   // Only the post handler is replaced; the others stay as they were.
   MsgCallback cb = saved;
   cb.post = [](int severity, const char *id, const char *text) {
      sink->push_back(std::to_string(severity) + " " + id + " " + text);
   };
   Msg_SetHandlers(&cb);
   Ui_PostMsgOnUiThread(MSG_WARNING, "@&!*@*@(qor.ui.test)Disk %s is %d%% full.\n", "a.pqdk", 90);
   // The call itself posts nothing; the message waits for the one-shot.
   EXPECT_TRUE(posted.empty());
   RunOneShots();
   Msg_SetHandlers(&saved);
   ASSERT_EQ(1u, posted.size());
   // The id comes from the parentheses of the prefix, which is cut from the text. The arguments
   // are filled in, and the doubled percent sign has become one.
   EXPECT_EQ("2 qor.ui.test Disk a.pqdk is 90% full.\n", posted[0]);
}

} // namespace

namespace {

std::vector<std::string> keys;

TEST_F(UiGluePointerTest, KeysGoToTheHidKeyboardElseTheControllerAndNotWhileSuspended)
{
   keys.clear();
   // The keyboard double takes scan codes below 0x80 and refuses the rest, which sends those on to
   // the controller.
   ops.hidKeyboard = [](uint32_t scan, uint32_t) {
      keys.push_back("hid " + std::to_string(scan));
      return scan < 0x80;
   };
   // Returns the handler it replaces, which is put back before the results are checked.
   KbdControllerKeyFn old = KbdController_SetHandler(
      [](uint32_t scan, uint32_t flags) {
         keys.push_back("kbd " + std::to_string(scan) + "/" + std::to_string(flags));
      });
   ASSERT_TRUE(UiGlue_Start(true));
   UiGlue_KeyEvent(0x1E, 0);
   UiGlue_KeyEvent(0xE0, 2);
   UiGlue_InhibitGrab(true, false);
   UiGlue_KeyEvent(0x1F, 0);
   UiGlue_InhibitGrab(false, false);
   // The release of the inhibit queues the resume, so it has to run before the next key is sent.
   RunOneShots();
   UiGlue_KeyEvent(0x20, 1);
   KbdController_SetHandler(old);
   // 0xE0, which is 224, is offered to the first keyboard, refused, and passed on with its flags.
   // 0x1F, sent while suspended, appears nowhere and is not delivered late.
   EXPECT_EQ(keys, (std::vector<std::string>{"hid 30", "hid 224", "kbd 224/2", "hid 32"}));
}

} // namespace

namespace {

/* The window, display and tick parts of the fake, recorded in pfake.calls. */
struct WindowFake {
   bool partsStart = true;
   bool objectMade = true;
   bool displayActive = false;
   bool updateReleases = false;
   int tickCallbacks = 0;
} wfake;

class UiGlueWindowTest : public UiGluePointerTest {
protected:
   // The base SetUp has already installed the address of ops, so the entries set here need no
   // second installation.
   void SetUp() override
   {
      UiGluePointerTest::SetUp();
      wfake = WindowFake();
      ops.startWindowParts = [](void *w) {
         pfake.calls.push_back("start parts " + Name(w));
         return wfake.partsStart;
      };
      ops.stopWindowParts = [] { pfake.calls.push_back("stop parts"); };
      ops.displayText = [](char *text, size_t size) {
         snprintf(text, size, "%s", "display text");
         return true;
      };
      ops.windowText = [](const char *t) { pfake.calls.push_back(std::string("text ") + t); };
      ops.createDisplayObject = [](void *w) {
         pfake.calls.push_back("object " + Name(w));
         return wfake.objectMade;
      };
      ops.removeDisplayObject = [] {
         pfake.calls.push_back("remove object");
         return true;
      };
      ops.attachWindow = [](void *w) { pfake.calls.push_back("attach " + Name(w)); };
      ops.checkFocus = [] { pfake.calls.push_back("focus"); };
      ops.displayActive = [] { return wfake.displayActive; };
      ops.refreshPointer = [] { pfake.calls.push_back("pointer"); };
      ops.updateHostCursor = [] { pfake.calls.push_back("host cursor"); };
      ops.updateDisplay = [] {
         pfake.calls.push_back("update");
         return wfake.updateReleases;
      };
      ops.displayRate = [](int which) { pfake.calls.push_back("rate " + std::to_string(which)); };
   }
   static std::string Name(void *w)
   {
      // The glue passes a window on as an untyped pointer. In these tests it points to a short
      // name, so the log can tell one window from another.
      return w == nullptr ? "none" : static_cast<const char *>(w);
   }
   /* The period of the one periodic callback registered, 0 without one. */
   static intptr_t Period()
   {
      intptr_t period = 0;
      int n = 0;
      for (const PollAdd &a : adds) {
         if ((a.flags & POLL_FLAG_PERIODIC) != 0) {
            EXPECT_TRUE(a.realTime);
            period = a.info;
            n++;
         }
      }
      // A change of timing record has to replace the old registration; a leftover one would make
      // two here and tick at both rates.
      EXPECT_LE(n, 1);
      return period;
   }
   char w1_[3] = "w1";
   char w2_[3] = "w2";
};

TEST_F(UiGlueWindowTest, WindowsComeAndGoWithTheirBackEndObjectAndTimingRecord)
{
   Config_SetString("10 5 0", "%s", UI_TIMING_SETTING);
   Config_SetString("1 1 1", "%s", UI_TIMING_HEADLESS_SETTING);
   ASSERT_TRUE(UiGlue_Start(false));
   // Without a window the headless record counts: 10,000,000 divided by 1.
   EXPECT_EQ(Period(), 10000000);
   pfake.calls.clear();

   UiGlue_SetWindow(w1_, false);
   EXPECT_TRUE(UiGlue_IsWindowPresent());
   // The order matters: the layer and its parts come up before the object is made, and the window
   // is attached only once the object exists.
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"start layer", "start parts w1", "hidden",
                                                    "text display text", "object w1", "attach w1",
                                                    "focus"}));
   // The arrival of the window also swaps the timing: "10 5 0" gives 10,000,000 over 10.
   EXPECT_EQ(Period(), 1000000);
   pfake.calls.clear();
   UiGlue_SetWindow(w1_, false);  // unchanged: nothing
   EXPECT_TRUE(pfake.calls.empty());

   UiGlue_SetWindow(w2_, false);
   // The old window is taken down completely, in the reverse order of its start, before the new
   // one is begun.
   EXPECT_EQ(pfake.calls,
             (std::vector<std::string>{"remove object", "stop parts", "stop layer", "start layer",
                                       "start parts w2", "hidden", "text display text",
                                       "object w2", "attach w2", "focus"}));
   pfake.calls.clear();
   UiGlue_SetWindow(w2_, true);  // forced: made again
   EXPECT_EQ(pfake.calls.front(), "remove object");
   EXPECT_EQ(pfake.calls.back(), "focus");
   pfake.calls.clear();

   UiGlue_SetWindow(nullptr, false);
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"remove object", "stop parts", "stop layer",
                                                    "attach none"}));
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   EXPECT_EQ(Period(), 10000000);
}

TEST_F(UiGlueWindowTest, AWindowThatDoesNotStartOrGetsNoObjectLeavesTheBackEndStopped)
{
   std::vector<std::string> posted;
   static std::vector<std::string> *sink;
   sink = &posted;
   MsgCallback saved;
   Msg_GetHandlers(&saved);
   MsgCallback cb = saved;
   cb.post = [](int, const char *id, const char *) { sink->push_back(id); };
   Msg_SetHandlers(&cb);
   ASSERT_TRUE(UiGlue_Start(false));
   pfake.calls.clear();

   wfake.partsStart = false;
   UiGlue_SetWindow(w1_, false);
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   // Only the layer had started, so only the layer is stopped; the parts that failed get no stop
   // call.
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"start layer", "start parts w1",
                                                    "stop layer"}));
   EXPECT_EQ(posted, (std::vector<std::string>{"qor.ui.noWindow"}));

   pfake.calls.clear();
   wfake.partsStart = true;
   wfake.objectMade = false;
   UiGlue_SetWindow(w2_, false);
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   // Here the parts did start and are stopped before the layer. No object was made, so none is
   // removed, and the glue ends up attached to no window.
   EXPECT_EQ(pfake.calls, (std::vector<std::string>{"start layer", "start parts w2", "hidden",
                                                    "text display text", "object w2",
                                                    "stop parts", "stop layer", "attach none"}));
   Msg_SetHandlers(&saved);
}

TEST_F(UiGlueWindowTest, StoppingTheWindowLeavesFullScreenAndReleasesTheGrabHard)
{
   ASSERT_TRUE(UiGlue_Start(false));
   UiGlue_SetWindow(w1_, false);
   ASSERT_TRUE(UiGlue_EnterFullScreen(false));
   ASSERT_EQ(UiGlue_GetDisplayState(), UI_STATE_FULL_SCREEN);
   fake.grabWords.clear();
   UiGlue_StopWindow();
   EXPECT_EQ(UiGlue_GetDisplayState(), UI_STATE_WINDOWED);
   EXPECT_FALSE(UiGlue_IsGrabbed());
   EXPECT_FALSE(UiGlue_IsWindowPresent());
   // Cleared after the entry, so the list holds just the release made by the stop.
   EXPECT_EQ(fake.grabWords, (std::vector<std::string>{"ungrabbedHard"}));
   EXPECT_EQ(fake.gates.back(), UI_GATE_DISABLE);

   // A stop while a switch to full screen is under way stops the process.
   UiGlue_SetWindow(w2_, false);
   // The stop is called from inside the switch, when the glue is between its windowed and
   // full-screen states.
   ops.switchMode = [](const UiModeRecord *) {
      UiGlue_StopWindow();
      return true;
   };
   EXPECT_DEATH(UiGlue_EnterFullScreen(false), "switch to full screen");
}

TEST_F(UiGlueWindowTest, EachTickRunsTheActionsWhoseDivisorCameRound)
{
   Config_SetString("4 2 1", "%s", UI_TIMING_SETTING);
   ASSERT_TRUE(UiGlue_Start(true));
   ASSERT_EQ(Period(), 2500000);
   wfake.updateReleases = true;  // the rest of the tick still runs
   pfake.calls.clear();
   for (int i = 0; i < 4; i++) {
      // One callback is added before each tick, while the grab check has divisor 2: ticks 2 and 4
      // find two callbacks each, 4 runs in all.
      UiGlue_AddTickCallback([](void *) { wfake.tickCallbacks++; }, nullptr);
      UiGlue_Tick();
   }
   std::vector<std::string> one = {"pointer", "host cursor", "update"};
   std::vector<std::string> want;
   for (int i = 0; i < 4; i++) {
      want.insert(want.end(), one.begin(), one.end());
      // The third divisor is 4 over 1, so both rates are asked for on the fourth tick only.
      if (i == 3) {
         want.push_back("rate 0");
         want.push_back("rate 1");
      }
   }
   EXPECT_EQ(pfake.calls, want);
   // The grab check ran on ticks 2 and 4, each running the callbacks flagged so far once.
   EXPECT_EQ(wfake.tickCallbacks, 4);

   // Headless, the display query picks the record at the next tick.
   UiGlue_Stop();
   Config_SetString("1 1 1", "%s", UI_TIMING_HEADLESS_SETTING);
   ASSERT_TRUE(UiGlue_Start(false));
   EXPECT_EQ(Period(), 10000000);
   wfake.displayActive = true;
   UiGlue_Tick();
   // The active display makes the tick register again with the windowed record, 10,000,000 over 4,
   // although no window was set.
   EXPECT_EQ(Period(), 2500000);
}

TEST_F(UiGlueWindowTest, AnAsynchronousDisplayOperationGetsTheInvertedFlagOnce)
{
   // These keep what the glue handed to the back end, so the test can finish the operation later,
   // as an asynchronous back end would.
   static void (*pendingDone)(void *, bool);
   static void *pendingData;
   ops.asyncDisplayOp = [](int op, void (*done)(void *, bool), void *data) {
      pendingDone = done;
      pendingData = data;
      return op != 0;
   };
   ASSERT_TRUE(UiGlue_Start(true));
   static std::vector<std::string> results;
   results.clear();
   auto done = [](void *data, bool failed) {
      results.push_back(std::string(static_cast<const char *>(data)) + (failed ? " failed" : " ok"));
   };
   EXPECT_FALSE(UiGlue_AsyncDisplayOp(0, done, w1_));  // not started: nothing to free later
   ASSERT_TRUE(UiGlue_AsyncDisplayOp(1, done, w1_));
   // The back end reports success with true while the caller's callback takes a failed flag, so
   // true must arrive as "ok".
   pendingDone(pendingData, true);
   ASSERT_TRUE(UiGlue_AsyncDisplayOp(2, done, w2_));
   pendingDone(pendingData, false);
   // The refused operation 0 left no entry, so its callback was never called.
   EXPECT_EQ(results, (std::vector<std::string>{"w1 ok", "w2 failed"}));
}

} // namespace
