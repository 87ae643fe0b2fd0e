/*
 * mouseHook_test.cpp --
 *
 *    The grab's back end through the platform's low-level mouse hook:
 *    events injected as a mouse would make them reach the hook thread,
 *    which queues, merges, drops, confines and swallows them; the grab
 *    switches the mouse settings off and the release restores what was
 *    saved; a hook thread that cannot start and a console that exits
 *    while grabbed leave the user's settings as they were.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/platThread.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/input/mouseHook.h"
#include "remote-console/input/polledInput.h"
#include "remote-console/rcStartup.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace {

const int32_t kSeedAcceleration[3] = {6, 10, 1};
const int32_t kSeedSpeed = 7;

intptr_t
HookTestProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

/* Waits (at most 10 s) until cond holds. */
template <typename F>
bool
WaitFor(F cond)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!cond() && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
   }
   return cond();
}

void
SettingsNow(std::vector<int32_t> *out)
{
   int32_t a[3], speed;
   PlatSys_ReadMouse(a, &speed);
   *out = {a[0], a[1], a[2], speed};
}

class MouseHookTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      (void)VThread_GetCurrentId();   /* the test's thread is registered, as the main thread is */
      PlatRect screen = {0, 0, 400, 300};
      PlatSys_SetVirtualScreen(&screen);
      PlatSys_SeedMouse(kSeedAcceleration, kSeedSpeed);
      PlatWndClass c = {"HookTest", HookTestProc, 0, 0};
      ASSERT_TRUE(PlatWnd_RegisterClassEx(&c));
      /* The window's client area is the screen's (50, 40) - (150, 120). */
      hwnd = PlatWnd_CreateEx("HookTest", "", 0, 50, 40, 100, 80, 0);
      PlatInput_SetCursorPos(60, 50);
      b = MouseHookBackEnd_Create();
      b->window = hwnd;
      b->absolute = false;
      b->ops.setConfinement(b, 0, 0, 100, 80, true);
   }
   void TearDown() override
   {
      b->ops.release(b);
      b->ops.destroy(b);
      PlatSys_SetSwapButtons(false);
      PlatSys_SetVirtualScreen(nullptr);
      for (uint32_t a : {SPI_GETMOUSE, SPI_SETMOUSE, SPI_GETMOUSESPEED, SPI_SETMOUSESPEED}) {
         PlatSys_FailParameter(a, false);
      }
      PlatWnd_Destroy(hwnd);
      PlatWnd_UnregisterClass("HookTest");
   }
   void Grab()
   {
      ASSERT_TRUE(b->ops.grab(b));
      ASSERT_TRUE(WaitFor([this] {
         std::lock_guard<std::mutex> guard(*b->lock);
         return b->hook != nullptr;
      }));
   }
   /* Injects at a point of the window's client area. */
   bool At(uint32_t message, int32_t x, int32_t y, uint32_t data = 0)
   {
      return PlatInput_InjectMouse(message, 50 + x, 40 + y, data);
   }
   std::vector<PointerEvent> Drain()
   {
      std::vector<PointerEvent> out;
      PointerEvent e;
      while (b->ops.nextEvent(b, &e)) {
         out.push_back(e);
      }
      return out;
   }
   uint32_t Queued()
   {
      std::lock_guard<std::mutex> guard(*b->lock);
      return b->count;
   }

   TempRoot root;
   PlatHwnd hwnd = 0;
   MouseHookBackEnd *b = nullptr;
};

TEST_F(MouseHookTest, PressAndReleaseStayTwoEntriesAndHeldMovesMerge)
{
   Grab();
   EXPECT_FALSE(At(WM_LBUTTONDOWN, 10, 10));
   EXPECT_FALSE(At(WM_LBUTTONUP, 10, 10));
   std::vector<PointerEvent> e = Drain();
   ASSERT_EQ(e.size(), 2u);
   EXPECT_EQ(e[0].left, 1);
   EXPECT_EQ(e[1].left, 0);
   At(WM_LBUTTONDOWN, 10, 10);
   ASSERT_EQ(Drain().size(), 1u);
   At(WM_MOUSEMOVE, 13, 12);
   At(WM_MOUSEMOVE, 15, 15);
   e = Drain();
   ASSERT_EQ(e.size(), 1u);
   EXPECT_EQ(e[0].dx, 5);
   EXPECT_EQ(e[0].dy, 5);
   EXPECT_EQ(e[0].x, 15);
   EXPECT_EQ(e[0].y, 15);
   EXPECT_EQ(e[0].left, 1);
}

TEST_F(MouseHookTest, AFullQueueDropsAndEveryTwentiethOverflowWritesItsLine)
{
   Grab();
   while (Queued() < MOUSEHOOK_QUEUE_SIZE) {
      At(WM_LBUTTONDOWN, 5, 5);
      At(WM_LBUTTONUP, 5, 5);
   }
   uint32_t before = MouseHook_OverflowCount();
   LogCapture log;
   for (int i = 0; i < 20; i++) {
      At(WM_LBUTTONDOWN, 5, 5);   /* merges into the newest entry */
      At(WM_LBUTTONUP, 5, 5);     /* cannot merge: dropped */
   }
   EXPECT_EQ(Queued(), MOUSEHOOK_QUEUE_SIZE);
   EXPECT_EQ(MouseHook_OverflowCount() - before, 20u);
   EXPECT_EQ(log.Count("the event queue is full"), 20u);
   EXPECT_EQ(log.Count("events dropped so far"), 1u);
}

TEST_F(MouseHookTest, ConfinedPointsAtTheEdgeAreWarpedAndSwallowed)
{
   b->ops.setConfinement(b, 0, 0, 100, 80, false);
   Grab();
   EXPECT_TRUE(At(WM_MOUSEMOVE, 99, 30));
   int32_t x, y;
   PlatInput_GetCursorPos(&x, &y);
   EXPECT_EQ(x, 50 + 99);
   EXPECT_EQ(y, 40 + 30);
   EXPECT_TRUE(At(WM_MOUSEMOVE, 120, -5));
   PlatInput_GetCursorPos(&x, &y);
   EXPECT_EQ(x, 50 + 99);
   EXPECT_EQ(y, 40 + 0);
   EXPECT_FALSE(At(WM_MOUSEMOVE, 40, 30));
   std::vector<PointerEvent> e = Drain();
   ASSERT_EQ(e.size(), 1u);   /* three moves, one entry */
   EXPECT_EQ(e[0].x, 40);
}

TEST_F(MouseHookTest, SwappedButtonsTheWheelAndTheExtraButtons)
{
   PlatSys_SetSwapButtons(true);
   Grab();
   At(WM_LBUTTONDOWN, 1, 1);
   std::vector<PointerEvent> e = Drain();
   ASSERT_EQ(e.size(), 1u);
   EXPECT_EQ(e[0].right, 1);
   EXPECT_EQ(e[0].left, 0);
   At(WM_LBUTTONUP, 1, 1);
   At(WM_MOUSEWHEEL, 1, 1, 120u << 16);
   At(WM_XBUTTONDOWN, 1, 1, XBUTTON2 << 16);
   e = Drain();
   ASSERT_FALSE(e.empty());
   EXPECT_EQ(e.back().wheel, -120);
   EXPECT_EQ(e.back().extra2, 1);
   EXPECT_EQ(e.back().fourth, 0);
}

TEST_F(MouseHookTest, TheHookThreadIsTimeCriticalAndEndsOnQuit)
{
   Grab();
   VThreadID id = b->hookThread;
   ASSERT_NE(id, -1);
   EXPECT_EQ(PlatThread_GetPriority(VThread_GetNativeHandle(id)), 15);
   b->ops.release(b);
   EXPECT_EQ(b->hookThread, -1);
   EXPECT_FALSE(VThread_IsInUse(id));
   EXPECT_FALSE(At(WM_MOUSEMOVE, 3, 3));
   EXPECT_EQ(Queued(), 0u);
}

TEST_F(MouseHookTest, ReleaseRestoresOnlyWhatTheGrabSaved)
{
   struct Case {
      uint32_t failing;
      std::vector<int32_t> during;
      std::vector<int32_t> after;
   } cases[] = {
      {0, {0, 0, 0, 10}, {6, 10, 1, 7}},
      /* Acceleration unread: it is left alone, even when it changes meanwhile. */
      {SPI_GETMOUSE, {6, 10, 1, 10}, {1, 2, 3, 7}},
      {SPI_GETMOUSESPEED, {0, 0, 0, 7}, {6, 10, 1, 7}},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.failing);
      PlatSys_SeedMouse(kSeedAcceleration, kSeedSpeed);
      if (k.failing != 0) {
         PlatSys_FailParameter(k.failing, true);
      }
      Grab();
      std::vector<int32_t> now;
      SettingsNow(&now);
      EXPECT_EQ(now, k.during);
      if (k.failing == SPI_GETMOUSE) {
         const int32_t changed[3] = {1, 2, 3};
         PlatSys_SeedMouse(changed, 10);
      }
      b->ops.release(b);
      SettingsNow(&now);
      EXPECT_EQ(now, k.after);
      if (k.failing != 0) {
         PlatSys_FailParameter(k.failing, false);
      }
   }
}

TEST_F(MouseHookTest, AHookThreadThatCannotStartLeavesTheSettingsAsTheyWere)
{
   std::vector<VThreadID> taken;
   for (VThreadID id; (id = VThread_AllocId()) != -1;) {
      taken.push_back(id);
   }
   EXPECT_FALSE(b->ops.grab(b));
   for (VThreadID id : taken) {
      VThread_FreeId(id);
   }
   std::vector<int32_t> now;
   SettingsNow(&now);
   EXPECT_EQ(now, (std::vector<int32_t>{6, 10, 1, 7}));
   EXPECT_FALSE(b->active);
   /* And the grab works once a thread can start. */
   Grab();
   SettingsNow(&now);
   EXPECT_EQ(now, (std::vector<int32_t>{0, 0, 0, 10}));
}

void
PrintSettingsAtExit(void)
{
   int32_t a[3], speed;
   PlatSys_ReadMouse(a, &speed);
   fprintf(stderr, "settings at exit %d,%d,%d %d\n", a[0], a[1], a[2], speed);
}

/* The child: a grab with the acceleration off, then the console's exit. */
[[noreturn]] void
ExitWhileGrabbed(void)
{
   (void)VThread_GetCurrentId();
   Config_InstallLayers(nullptr);
   Config_ParseSetting("remoteConsole.input.absolutePointer=FALSE", true);
   PlatSys_SeedMouse(kSeedAcceleration, kSeedSpeed);
   PlatWndClass c = {"HookExit", HookTestProc, 0, 0};
   PlatWnd_RegisterClassEx(&c);
   PlatHwnd w = PlatWnd_CreateEx("HookExit", "", 0, 0, 0, 64, 48, 0);
   if (!PolledInput_Init() || !Input_Register() || !Input_SetGrab(true, w)) {
      _exit(3);
   }
   int32_t a[3], speed;
   PlatSys_ReadMouse(a, &speed);
   if (a[0] != 0 || speed != 10) {
      _exit(4);
   }
   atexit(PrintSettingsAtExit);
   RemoteConsole_Exit(0);
}

TEST(MouseHookExitDeathTest, TheConsoleExitingWhileGrabbedRestoresTheSettingsAndEnds)
{
   TempRoot root;
   EXPECT_EXIT(ExitWhileGrabbed(), ::testing::ExitedWithCode(0), "settings at exit 6,10,1 7");
}

}  // namespace
