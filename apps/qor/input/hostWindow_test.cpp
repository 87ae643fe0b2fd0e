/*
 * hostWindow_test.cpp --
 *
 *    The host window on the window model: the VM window made without a
 *    parent when its parent is the desktop window, paint messages becoming
 *    display updates in guest coordinates with the host scale (inside and
 *    outside the input pump), focus to a window of the owner's process
 *    keeping input and to a third process releasing it (two window peers,
 *    started once), the cursor following the grab, view-0 cursor moves,
 *    the handshake's time-out, the popup's timer raising the named window
 *    topmost once, the display-mode change and its failure states, the
 *    host queries and the desktop hand-over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platCursor.h"
#include "platform/platError.h"
#include "platform/platThread.h"
#include "platform/platDesktop.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platSemaphore.h"
#include "platform/platWindow.h"
#include "qor/display/displayLayer.h"
#include "qor/display/testHelpers/displayRecorder.h"
#include "qor/input/hidInput.h"
#include "qor/input/hostUi.h"
#include "qor/input/pointerSync.h"
#include "qor/input/screenView.h"
#include "qor/input/mksInput.h"
#include "qor/locks/qorLocks.h"
#include "qor/ui/uiGlue.h"
#include "net/childProcess.h"
#include "testsupport/tempRoot.h"

namespace {


/* Main-thread work of the display layer: kept, never run (the tests need none of it). */
const DisplayScheduler kKeep = {[](DisplayDeferredFn, void *, int64_t) { return true; },
                                [](DisplayDeferredFn, void *) { return true; }};

/* The two other processes: the user interface that owns the VM, and a third one. */
struct Peers {
   TempRoot root;
   std::unique_ptr<ChildProcess> owner;
   std::unique_ptr<ChildProcess> third;
};
Peers *peers = nullptr;

class HostWindowTest : public ::testing::Test {
protected:
   /* The machine root of every test here; the peers publish their windows under it. */
   static void SetUpTestSuite() { peers = new Peers; }
   /* The peers, started at their first use, once for the program. */
   static Peers *ThePeers()
   {
      if (peers->owner == nullptr) {
         peers->owner = std::make_unique<ChildProcess>(
            std::vector<std::string>{HOST_WINDOW_PEER, "PeerWindow", "owner"});
         peers->third = std::make_unique<ChildProcess>(
            std::vector<std::string>{HOST_WINDOW_PEER, "PeerWindow", "third"});
      }
      return peers;
   }
   static void TearDownTestSuite()
   {
      if (peers != nullptr && peers->owner != nullptr) {
         peers->owner->Finish();
         peers->third->Finish();
      }
      delete peers;
      peers = nullptr;
   }
   void SetUp() override
   {
      ASSERT_TRUE(HostUI_Init());
      Mks_SetUiKind(MKS_UI_WINDOWED);
      Mks_SetScale(1.0, 1.0);
      HidInput_SetView0Offset(0, 0);
   }
   void TearDown() override
   {
      HostUI_Exit();
      Display_Exit();
      Display_SetBackEndMakers(nullptr, nullptr);
      if (oldScheduler_ != nullptr) {
         Display_SetScheduler(oldScheduler_);
      }
            Mks_SetUiKind(MKS_UI_NONE);
      Mks_SetScale(1.0, 1.0);
      Mks_SetRaiseWindow(nullptr);
      Mks_SetView0Placement(0, 0, 0, 0);
      HidInput_SetView0Offset(0, 0);
      (void)PlatDisplay_ChangeSettings(nullptr, 0);
   }
   /* The display layer up over a recorder, its main-thread work kept and never run. */
   void StartDisplay()
   {
      oldScheduler_ = Display_SetScheduler(&kKeep);
      Display_SetBackEndMakers(nullptr, DisplayRecorder_MakeDefault);
      ASSERT_TRUE(Display_Init());
   }
   const DisplayScheduler *oldScheduler_ = nullptr;
   /* A top-level window of this process (a user interface's frame). */
   static PlatHwnd Frame(const char *title)
   {
      static bool registered = PlatWnd_RegisterClass("HostWindowTestFrame", PlatWnd_DefProc);
      (void)registered;
      return PlatWnd_CreateEx("HostWindowTestFrame", title, WS_VISIBLE, 100, 50, 400, 300, 0);
   }
   /* The update rectangles the display back end got. */
   static std::vector<std::vector<int64_t>> Updates()
   {
      std::vector<std::vector<int64_t>> out;
      for (const DisplayRecordedCall &c : DisplayRecorder_Calls(DisplayRecorder_Made(), 4)) {
         out.push_back(c.args);
      }
      return out;
   }
};

TEST_F(HostWindowTest, TheVMWindowHasNoParentWhenItsParentIsTheDesktop)
{
   PlatHwnd frame = Frame("frame");
   ASSERT_TRUE(PlatWnd_RegisterClass(HOSTUI_NO_PARENT_CLASS, PlatWnd_DefProc) ||
               PlatError_GetLast() == ERROR_CLASS_ALREADY_EXISTS);
   PlatHwnd hidden = PlatWnd_Create(HOSTUI_NO_PARENT_CLASS, "", 0);
   const struct {
      const char *name;
      PlatHwnd parent;
      PlatHwnd expected;
   } cases[] = {
      {"desktop window", PlatWnd_GetDesktopWindow(), 0},
      {"no parent", 0, 0},
      {"the fixed class", hidden, 0},
      {"a frame", frame, frame},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      PlatHwnd w = HostUI_CreateVMWindow(c.parent);
      ASSERT_NE(w, 0u);
      EXPECT_EQ(PlatWnd_GetParent(w), c.expected);
      EXPECT_EQ((PlatWnd_GetStyle(w) & WS_CHILD) != 0, c.expected != 0);
      PlatRect r;
      ASSERT_TRUE(PlatWnd_GetClientRect(w, &r));
      EXPECT_EQ(r.right, 64);
      EXPECT_EQ(r.bottom, 64);
      EXPECT_TRUE(PlatWnd_Destroy(w));
   }
   PlatWnd_Destroy(hidden);
   PlatWnd_Destroy(frame);
}

TEST_F(HostWindowTest, ShowPicksTheSlotOfTheKindAndMakesTheParentlessWindowOnce)
{
   PlatHwnd frame = Frame("frame");
   PlatHwnd windowed = HostUI_ShowVMWindow(frame);
   ASSERT_NE(windowed, 0u);
   EXPECT_EQ(HostUI_GetVMWindow(), windowed);
   EXPECT_TRUE(PlatWnd_IsVisible(windowed));
   EXPECT_EQ(PlatWnd_GetParent(windowed), frame);
   EXPECT_EQ(HostUI_ShowVMWindow(frame), windowed);   // the slot is kept
   Mks_SetUiKind(MKS_UI_FULL_SCREEN);
   PlatHwnd full = HostUI_ShowVMWindow(0);
   ASSERT_NE(full, 0u);
   EXPECT_NE(full, windowed);
   EXPECT_EQ(HostUI_GetVMWindow(), full);
   size_t vmWindows = 0;
   for (PlatHwnd h = 1; h < 0x100000; h++) {
      vmWindows += PlatWnd_IsWindow(h) && PlatWnd_GetClassName(h) == HOSTUI_VM_CLASS ? 1 : 0;
   }
   EXPECT_EQ(vmWindows, 3u);   // windowed, full screen and the parentless one
   HostUI_Exit();              // destroys all three
   EXPECT_FALSE(PlatWnd_IsWindow(windowed));
   EXPECT_FALSE(PlatWnd_IsWindow(full));
   ASSERT_TRUE(HostUI_Init());
   PlatWnd_Destroy(frame);
}

TEST_F(HostWindowTest, AVMWindowThatWentWithItsParentIsMadeAgain)
{
   PlatHwnd first = Frame("first");
   PlatHwnd gone = HostUI_ShowVMWindow(first);
   ASSERT_NE(gone, 0u);
   ASSERT_TRUE(PlatWnd_Destroy(first));   // its child with it
   ASSERT_FALSE(PlatWnd_IsWindow(gone));
   PlatHwnd second = Frame("second");
   PlatHwnd made = HostUI_ShowVMWindow(second);
   ASSERT_NE(made, 0u);
   EXPECT_TRUE(PlatWnd_IsWindow(made));
   EXPECT_EQ(PlatWnd_GetParent(made), second);
   EXPECT_TRUE(PlatWnd_IsVisible(made));
   PlatWnd_Destroy(second);
}

TEST_F(HostWindowTest, PaintBecomesDisplayUpdatesInGuestCoordinates)
{
   ASSERT_NO_FATAL_FAILURE(StartDisplay());
   ASSERT_NE(DisplayRecorder_Made(), nullptr);
   PlatHwnd vm = HostUI_ShowVMWindow(0);
   ASSERT_NE(vm, 0u);
   ASSERT_TRUE(PlatWnd_SetPos(vm, 0, 0, 0, 400, 300, SWP_NOZORDER));
   HostUI_PumpInput();   // the first paint of the shown window
   DisplayRecorder_Clear(DisplayRecorder_Made());

   Mks_SetScale(2.0, 2.0);   // the host shows the guest twice as large
   PlatRect dirty = {10, 20, 31, 41};
   ASSERT_TRUE(PlatWnd_InvalidateRect(vm, &dirty, false));
   HostUI_PumpInput();
   EXPECT_EQ(Updates(), (std::vector<std::vector<int64_t>>{{5, 10, 16, 21}}));
   EXPECT_FALSE(PlatWnd_GetUpdateRect(vm, nullptr));

   /* Outside the pump the window repaints through the back end directly. */
   DisplayRecorder_Clear(DisplayRecorder_Made());
   Mks_SetScale(1.0, 1.0);
   dirty = {0, 0, 8, 4};
   ASSERT_TRUE(PlatWnd_InvalidateRect(vm, &dirty, false));
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
   EXPECT_EQ(msg.message, (uint32_t)WM_PAINT);
   PlatWnd_Dispatch(&msg);
   EXPECT_EQ(Updates(), (std::vector<std::vector<int64_t>>{{0, 0, 8, 4}}));
   EXPECT_EQ(DisplayRecorder_Calls(DisplayRecorder_Made(), 5).size(), 1u);   // and flushes
}

TEST_F(HostWindowTest, TheGuestCursorsPlaceIsDisplayTarget33)
{
   ASSERT_NO_FATAL_FAILURE(StartDisplay());
   const uint32_t pixels[4 * 4] = {};
   DisplayCursor cursor = {1, 2, 4, 4, pixels};
   Display_DefineCursor(&cursor);
   Display_MoveCursor(30, 40);
   int32_t space = 0;
   Point origin = {};
   ASSERT_TRUE(DisplayTarget_GetOrigin(POINTERSYNC_CURSOR_TARGET, &space, &origin));
   EXPECT_EQ(origin.x, 30);   // the image's corner plus the hot spot: the cursor position
   EXPECT_EQ(origin.y, 40);
   const DisplayTarget *t = DisplayTarget_Get(POINTERSYNC_CURSOR_TARGET);
   EXPECT_EQ(t->rect.left, 29);
   EXPECT_EQ(t->rect.bottom, 42);
   Display_DefineCursor(nullptr);
}

TEST_F(HostWindowTest, FocusInTheOwnersProcessKeepsInputAndAThirdProcessReleasesIt)
{
   ASSERT_EQ(ThePeers()->owner->WaitForLine("ready"), "ready");
   ASSERT_EQ(ThePeers()->third->WaitForLine("ready"), "ready");
   PlatHwnd owner = PlatWnd_Find("PeerWindow", "owner");
   PlatHwnd third = PlatWnd_Find("PeerWindow", "third");
   ASSERT_NE(owner, 0u);
   ASSERT_NE(third, 0u);
   HostUI_SetWindow(reinterpret_cast<void *>(owner));
   HostUI_CheckFocus();
   EXPECT_EQ(HostUI_LastGateEvent(), 0);   // no VM window yet: nothing
   ASSERT_NE(HostUI_ShowVMWindow(0), 0u);
   PlatHwnd own = Frame("ours");
   const struct {
      const char *name;
      PlatHwnd foreground;
      int gate;
   } steps[] = {
      {"the owner's process", owner, UI_GATE_ENABLE},
      {"a third process", third, UI_GATE_DISABLE},
      {"still elsewhere: nothing more", third, UI_GATE_DISABLE},
      {"this process", own, UI_GATE_ENABLE},
      {"the VM window itself", HostUI_GetVMWindow(), UI_GATE_ENABLE},
      {"back to the third", third, UI_GATE_DISABLE},
   };
   int resyncs = Mks_AdapterCount("resync");
   for (const auto &s : steps) {
      SCOPED_TRACE(s.name);
      PlatWnd_SetForeground(s.foreground);
      HostUI_CheckFocus();
      EXPECT_EQ(HostUI_LastGateEvent(), s.gate);
   }
   EXPECT_EQ(Mks_AdapterCount("resync"), resyncs + 2);   // once per release

   /* While suppressed, focus coming back does not enable input. */
   Mks_AdjustSuppress(true);
   PlatWnd_SetForeground(owner);
   HostUI_CheckFocus();
   EXPECT_EQ(HostUI_LastGateEvent(), UI_GATE_DISABLE);
   Mks_AdjustSuppress(false);
   HostUI_SetWindow(nullptr);
   PlatWnd_Destroy(own);
}

TEST_F(HostWindowTest, TheCursorMovesOnlyForViewZero)
{
   PlatHwnd frame = Frame("frame");
   PlatHwnd vm = HostUI_ShowVMWindow(frame);
   ASSERT_TRUE(PlatWnd_SetPos(vm, 0, 10, 20, 300, 200, SWP_NOZORDER));
   Mks_SetView0Placement(5, 6, 290, 190);
   ASSERT_TRUE(PlatInput_SetCursorPos(1, 1));
   HostUI_MoveCursor(1, 50, 60);
   int32_t x = 0, y = 0;
   ASSERT_TRUE(PlatInput_GetCursorPos(&x, &y));
   EXPECT_EQ(x, 1);   // view 1: nothing
   EXPECT_EQ(y, 1);
   HostUI_MoveCursor(0, 50, 60);
   ASSERT_TRUE(PlatInput_GetCursorPos(&x, &y));
   EXPECT_EQ(x, 100 + 10 + 5 + 50);   // frame, VM window, view offset, point
   EXPECT_EQ(y, 50 + 20 + 6 + 60);
   ASSERT_TRUE(HostUI_GetCursorInView(&x, &y));
   EXPECT_EQ(x, 50);
   EXPECT_EQ(y, 60);
   EXPECT_FALSE(HostUI_PointOverForeignWindow(50, 60, 0));   // our own windows only
   EXPECT_FALSE(HostUI_PointOverForeignWindow(50, 60, 1));
   PlatWnd_Destroy(frame);
}

TEST_F(HostWindowTest, TheMadeCursorIsShownOnlyWhileInputIsTaken)
{
   const HostCursor *image = HostUI_GetCustomCursor();
   ASSERT_NE(image, nullptr);
   uintptr_t before = PlatSys_GetCursor();
   HostUI_UpdateCursor();   // not grabbed: the current cursor stays
   EXPECT_EQ(PlatSys_GetCursor(), before);
   const uint32_t pixel = 0xFF102030;
   HostCursorMsg m = {HOSTUI_CURSOR_ALPHA, HOSTUI_CURSOR_MSG_FLAG, 0, 0, 1, 1, 4, &pixel, nullptr};
   ASSERT_TRUE(HostUI_SetCursorImage(&m));
   EXPECT_EQ(PlatSys_GetCursor(), before);
   EXPECT_NE(HostUI_GetArrowCursor(), 0u);
}

/* A virtual clock for the handshake: a count not there within the limit is a time-out at once. */
uint32_t waitedMs = 0;
uint32_t
VirtualWait(PlatHandle semaphore, uint32_t ms)
{
   waitedMs = ms;
   return PlatWait_One(semaphore, 0);
}

TEST_F(HostWindowTest, TheHandshakeTimesOutIntoStateOne)
{
   HostUI_SetHandshakeWait(VirtualWait);
   EXPECT_EQ(HostUI_GetState(), 0);
   EXPECT_FALSE(HostUI_ReportState());
   EXPECT_TRUE(HostUI_WaitHandshake());   // initial count 1
   EXPECT_EQ(waitedMs, 10000u);
   /* The user interface's handle of the same name sees the count the VM process releases. */
   PlatHandle other = PlatSemaphore_OpenNamed(HOSTUI_HANDSHAKE_NAME);
   ASSERT_NE(other, 0u);
   HostUI_Signal();
   EXPECT_EQ(PlatWait_One(other, 0), WAIT_OBJECT_0);
   EXPECT_EQ(HostUI_GetState(), 0);
   EXPECT_FALSE(HostUI_WaitHandshake());   // no count within the limit
   EXPECT_EQ(HostUI_GetState(), 1);
   EXPECT_TRUE(HostUI_ReportState());
   HostUI_Signal();
   EXPECT_FALSE(PlatSemaphore_Release(other, 1, nullptr));   // the maximum is 1
   PlatHandle_Close(other);
   HostUI_SetHandshakeWait(nullptr);
}

TEST_F(HostWindowTest, ThePopupsTimerRaisesTheNamedWindowTopmostOnce)
{
   PlatHwnd target = Frame("raise me");
   ASSERT_FALSE(PlatWnd_IsTopmost(target));
   PlatHwnd child = HostUI_CreatePopup(0, 0);
   ASSERT_NE(child, 0u);
   PlatHwnd popup = HostUI_GetPopup();
   EXPECT_EQ(PlatWnd_GetParent(child), popup);
   EXPECT_FALSE(PlatWnd_IsVisible(popup));
   Mks_SetRaiseWindow("raise me");
   PlatMsg msg;
   ASSERT_EQ(PlatMsg_Get(&msg, 0, WM_TIMER, WM_TIMER), 1);
   EXPECT_EQ(msg.hwnd, popup);
   PlatWnd_Dispatch(&msg);
   EXPECT_TRUE(PlatWnd_IsTopmost(target));
   EXPECT_TRUE(PlatWnd_IsVisible(target));
   /* The timer is stopped: lowered again, the window stays where it is. */
   ASSERT_TRUE(PlatWnd_SetPos(target, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
   while (PlatMsg_Peek(&msg, 0, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      PlatWnd_Dispatch(&msg);   // one that was posted before the stop
   }
   EXPECT_FALSE(PlatWnd_IsTopmost(target));
   EXPECT_FALSE(PlatWnd_KillTimer(popup, 1));

   HostUI_LayoutPopup(child, 640, 480, 1024, 768);
   PlatRect r;
   ASSERT_TRUE(PlatWnd_GetWindowRect(popup, &r));
   EXPECT_EQ(r.right - r.left, 1024);
   EXPECT_TRUE(PlatWnd_IsTopmost(popup));
   ASSERT_TRUE(PlatWnd_GetClientRect(child, &r));
   EXPECT_EQ(r.right, 640);
   int32_t x = 0, y = 0;
   ASSERT_TRUE(PlatWnd_ClientToScreen(child, &x, &y));
   EXPECT_EQ(x, 192);
   EXPECT_EQ(y, 144);
   HostUI_HidePopup(child);
   EXPECT_FALSE(PlatWnd_IsVisible(popup));
   PlatWnd_Destroy(target);
}

TEST_F(HostWindowTest, DisplayModeChangesAndTheirFailureStates)
{
   PlatDisplayMode mode = {220, 800, 600, 32, 60};
   EXPECT_TRUE(HostUI_SetDisplayMode(&mode));
   PlatDisplayMode now = {};
   ASSERT_TRUE(HostUI_QueryDisplayMode(&now));
   EXPECT_EQ(now.dmPelsWidth, 800u);
   int32_t w = 0, h = 0, monitors = 0;
   HostUI_GetVirtualScreen(&w, &h, &monitors);
   EXPECT_EQ(w, 800);
   EXPECT_EQ(h, 600);
   EXPECT_EQ(monitors, 1);
   HostUI_GetVirtualScreen(nullptr, nullptr, nullptr);   // each output optional
   PlatDisplayMode bad = {220, 0, 600, 32, 60};
   EXPECT_FALSE(HostUI_SetDisplayMode(&bad));
   EXPECT_EQ(HostUI_GetState(), 2);
   ASSERT_TRUE(HostUI_QueryDisplayMode(&now));
   EXPECT_EQ(now.dmPelsWidth, 1024u);   // restored
   EXPECT_TRUE(HostUI_ReportState());
   EXPECT_TRUE(HostUI_DisplayModeChanged());
   EXPECT_TRUE(HostUI_NotRemoteSession());
   PlatSys_SetRemoteSession(1);
   EXPECT_FALSE(HostUI_NotRemoteSession());
   PlatSys_SetRemoteSession(0);
}

TEST_F(HostWindowTest, OnlyADesktopTheModelKnowsIsAdopted)
{
   HostUI_SetDesktop(0x7777);   // not a desktop of this model
   EXPECT_EQ(HostUI_GetDesktop(), 0u);
   PlatDesktop granted = PlatDesktop_Create("consoleDesk", 0);
   ASSERT_NE(granted, 0u);
   HostUI_SetDesktop(granted);
   EXPECT_EQ(HostUI_GetDesktop(), granted);
   EXPECT_EQ(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), granted);
   HostUI_SetDesktop(granted);   // the same again: nothing
   EXPECT_EQ(HostUI_GetDesktop(), granted);
   HostUI_SetDesktop(0x7777);    // refused: the adopted one stays
   EXPECT_EQ(HostUI_GetDesktop(), granted);
   HostUI_SetDesktop(0);         // the adopted handle is closed
   EXPECT_EQ(HostUI_GetDesktop(), 0u);
   std::string name;
   EXPECT_FALSE(PlatDesktop_GetName(granted, &name));   // its last handle went
   EXPECT_NE(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), granted);
}

}  // namespace
