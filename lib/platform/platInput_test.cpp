/*
 * platInput_test.cpp --
 *
 *    Injected input: two low-level mouse hooks on two threads, called
 *    newest first on their own threads while the injection waits, passing
 *    on or swallowing; what is not swallowed reaches the capture window,
 *    else the focus window, in client coordinates with the buttons held;
 *    keys carry their scan code and flags; a thread timer's WM_TIMER is
 *    dispatched to its routine; the mouse settings fail when told to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"

namespace {

// Two cases drive the injected devices from the test thread and check what comes out at the far
// end. Hook routines run on the HookThread loops and leave their thread ids and call counts in
// these atomics, which the test reads once an injection has returned. Posted input sits in the
// test thread's queue until the test pumps it, and then Recorder appends it to got. Device state
// such as held buttons, capture and metrics outlives a single call, so each case puts back what it
// changed.
std::atomic<uint32_t> olderThread{0}, newerThread{0};
std::atomic<int> olderCalls{0}, newerCalls{0};
std::atomic<bool> swallow{false};
PlatInputHookHandle newerHook;
std::vector<PlatMsg> got;

intptr_t
OlderHook(int code, uintptr_t message, const PlatMouseHookInfo *info)
{
   (void)code;
   (void)message;
   (void)info;
   olderThread = PlatThread_GetCurrentId();
   olderCalls++;
   return 0;
}

intptr_t
NewerHook(int code, uintptr_t message, const PlatMouseHookInfo *info)
{
   newerThread = PlatThread_GetCurrentId();
   newerCalls++;
   // A nonzero answer here ends the chain, so OlderHook runs only when this routine passes the
   // event on.
   return swallow ? 1 : PlatInput_CallNextHook(newerHook, code, message, info);
}

intptr_t
Recorder(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // The range from WM_MOUSEMOVE to WM_XBUTTONUP takes in the wheel too. Other messages a window
   // receives are left out, so the count of got is input alone.
   bool input = message == WM_KEYDOWN || message == WM_KEYUP ||
                (message >= WM_MOUSEMOVE && message <= WM_XBUTTONUP);
   if (input) {
      got.push_back(PlatMsg{hwnd, message, wParam, lParam, 0, 0, 0});
   }
   return 0;
}

/* A thread that installs a hook and runs its message loop until WM_QUIT. */
struct HookThread {
   std::thread thread;
   std::atomic<uint32_t> id{0};
   std::atomic<PlatInputHookHandle> hook{nullptr};
   explicit HookThread(PlatLowLevelMouseProc proc)
   {
      thread = std::thread([this, proc] {
         // Installed before id is set: the constructor waits for id, so when it returns the hook
         // is in place and hook holds its handle. This also fixes the installation order of two
         // objects built one after the other.
         hook = PlatInput_SetMouseHook(proc);
         id = PlatThread_GetCurrentId();
         PlatMsg msg;
         // The body is empty because the hook routine is called from inside PlatMsg_Get; WM_QUIT
         // makes it return 0 and ends the loop.
         while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
         }
         PlatInput_Unhook(hook);
      });
      while (id == 0) {
         std::this_thread::yield();
      }
   }
   ~HookThread()
   {
      // Repeated until the post succeeds, since without WM_QUIT the loop would not end and join
      // would hang.
      while (!PlatMsg_PostThreadMessage(id, WM_QUIT, 0, 0)) {
         std::this_thread::yield();
      }
      thread.join();
   }
};

std::atomic<int> ticks{0};

void
Tick(PlatHwnd, uint32_t message, uintptr_t, uint32_t)
{
   if (message == WM_TIMER) {
      ticks++;
   }
}

TEST(PlatInputTest, HooksRunNewestFirstOnTheirThreadsAndWhatPassesReachesTheWindow)
{
   PlatWndClass c = {"InputTest", Recorder, 0, 0};
   ASSERT_TRUE(PlatWnd_RegisterClassEx(&c));
   PlatHwnd focus = PlatWnd_CreateEx("InputTest", "", 0, 100, 50, 40, 30, 0);
   PlatHwnd capture = PlatWnd_CreateEx("InputTest", "", 0, 10, 10, 40, 30, 0);
   PlatWnd_SetFocus(focus);
   {
      HookThread older(OlderHook);
      HookThread newer(NewerHook);
      // Set before the first injection, so NewerHook finds a valid handle when it passes the event
      // on.
      newerHook = newer.hook;
      EXPECT_FALSE(PlatInput_InjectMouse(WM_LBUTTONDOWN, 105, 52, 0));
      EXPECT_EQ(newerThread.load(), newer.id.load());
      EXPECT_EQ(olderThread.load(), older.id.load());
      swallow = true;
      EXPECT_TRUE(PlatInput_InjectMouse(WM_MOUSEMOVE, 120, 60, 0));
      EXPECT_EQ(newerCalls.load(), 2);
      EXPECT_EQ(olderCalls.load(), 1);
      int32_t x, y;
      PlatInput_GetCursorPos(&x, &y);
      EXPECT_EQ(x, 105);   /* the swallowed move did not move it */
      EXPECT_EQ(y, 52);
      swallow = false;
   }
   /* The hooks are gone with their threads: the wheel goes straight to the capture. */
   PlatInput_SetCapture(capture);
   EXPECT_FALSE(PlatInput_InjectMouse(WM_MOUSEWHEEL, 12, 13, 120u << 16));
   PlatInput_ReleaseCapture();
   PlatInput_InjectKey(0x25, 0x4B, true, true);
   PlatMsg msg;
   while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
      PlatWnd_Dispatch(&msg);
   }
   ASSERT_EQ(got.size(), 3u);
   EXPECT_EQ(got[0].hwnd, focus);
   EXPECT_EQ(got[0].message, WM_LBUTTONDOWN);
   EXPECT_EQ(got[0].wParam, MK_LBUTTON);
   // Screen point (105, 52) less the focus window's origin (100, 50) gives (5, 2).
   EXPECT_EQ(got[0].lParam, PlatMakeLong(5, 2));
   EXPECT_EQ(got[1].hwnd, capture);
   // The left button was pressed earlier and not yet released, so its flag accompanies the wheel
   // delta of 120.
   EXPECT_EQ(got[1].wParam, (uintptr_t)(120u << 16 | MK_LBUTTON));
   EXPECT_EQ(got[1].lParam, PlatMakeLong(2, 3));
   EXPECT_EQ(got[2].message, WM_KEYUP);
   EXPECT_EQ((uint32_t)got[2].lParam, 1u | 0x4Bu << 16 | 1u << 24 | 1u << 30 | 1u << 31);
   // Releases the button still held from the first injection; the loop below discards the message
   // without dispatching it.
   PlatInput_InjectMouse(WM_LBUTTONUP, 12, 13, 0);
   while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
   }
   PlatWnd_Destroy(focus);
   PlatWnd_Destroy(capture);
   PlatWnd_UnregisterClass("InputTest");
}

TEST(PlatInputTest, ThreadTimersReachTheirRoutineAndSettingsFailWhenTold)
{
   uintptr_t id = PlatInput_SetTimer(10, Tick);
   ASSERT_NE(id, 0u);
   PlatMsg msg;
   while (ticks < 2 && PlatMsg_Get(&msg, 0, 0, 0) > 0) {
      EXPECT_EQ(msg.message, WM_TIMER);
      PlatWnd_Dispatch(&msg);
   }
   EXPECT_TRUE(PlatInput_KillTimer(id));
   EXPECT_FALSE(PlatInput_KillTimer(id));
   // Discards a tick that was posted before the timer was killed.
   while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
   }

   int32_t a[3];
   EXPECT_TRUE(PlatSys_ParametersInfo(SPI_GETMOUSE, 0, a, 0));
   PlatSys_FailParameter(SPI_GETMOUSE, true);
   EXPECT_FALSE(PlatSys_ParametersInfo(SPI_GETMOUSE, 0, a, 0));
   EXPECT_EQ(PlatError_GetLast(), 5u);
   PlatSys_FailParameter(SPI_GETMOUSE, false);
   // The speed travels as the pointer value itself; 21 lies just above the Windows range of 1 to
   // 20.
   EXPECT_FALSE(PlatSys_ParametersInfo(SPI_SETMOUSESPEED, 0, (void *)(intptr_t)21, 0));
   EXPECT_FALSE(PlatSys_ParametersInfo(0x1234, 0, a, 0));
   PlatSys_SetSwapButtons(true);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_SWAPBUTTON), 1);
   PlatSys_SetSwapButtons(false);
   PlatRect screen = {-10, 0, 90, 50};
   PlatSys_SetVirtualScreen(&screen);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_XVIRTUALSCREEN), -10);
   // Width is right minus left: 90 - (-10) = 100.
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN), 100);
   PlatSys_SetVirtualScreen(nullptr);
}

}  // namespace
