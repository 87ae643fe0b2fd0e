/*
 * CSplash_test.cpp --
 *
 *    The progress window: no thread when silent, its minimum display
 *    time, what its paint draws on the window's surface, and a window
 *    that cannot be made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CSplash.h"
#include "platform/platGdi.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

/* Waits (bounded) until the window has painted at least once. */
bool
WaitForPaint(CSplash &splash)
{
   auto until = Clock::now() + std::chrono::seconds(30);
   while (splash.GetPaintCount() == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return splash.GetPaintCount() > 0;
}

TEST(CSplashTest, ASilentWindowMakesNoThread)
{
   TempRoot root;
   CSplash splash(true, nullptr, nullptr);
   auto start = Clock::now();
   splash.Start();
   splash.SetText(u"silent");
   EXPECT_FALSE(splash.IsRunning());
   EXPECT_EQ(splash.GetWindow(), 0u);
   splash.Stop();
   EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(CSplashTest, PaintsTheBitmapAndTheTextAndStaysThreeSeconds)
{
   TempRoot root;
   CSplash splash(false, nullptr, nullptr);
   splash.SetText(u"set before the start");
   auto start = Clock::now();
   splash.Start();
   ASSERT_TRUE(splash.IsRunning());
   uintptr_t window = splash.GetWindow();
   ASSERT_NE(window, 0u);
   ASSERT_TRUE(WaitForPaint(splash));
   EXPECT_TRUE(PlatWnd_IsVisible(window));
   EXPECT_TRUE(PlatWnd_IsTopmost(window));
   PlatRect place{};
   ASSERT_TRUE(PlatWnd_GetWindowRect(window, &place));
   int32_t cx = PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN) / 2;
   int32_t cy = PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN) / 2;
   EXPECT_EQ(place, (PlatRect{cx, cy, cx + 1, cy + 1}));   /* the 1 x 1 bitmap, centred */
   std::vector<PlatGdiDrawing> drawings = PlatGdi_GetSurfaceDrawings(window);
   ASSERT_GE(drawings.size(), 2u);
   EXPECT_EQ(drawings[0].kind, PlatGdiDrawing::BITMAP);
   EXPECT_EQ(drawings[0].rect, (PlatRect{0, 0, 1, 1}));
   EXPECT_EQ(drawings[1].kind, PlatGdiDrawing::TEXT);
   EXPECT_EQ(drawings[1].text, u"set before the start");
   EXPECT_EQ(drawings[1].face, u"Tahoma");
   EXPECT_EQ(drawings[1].tenths, 50);
   EXPECT_EQ(drawings[1].color, 0x00646464u);
   EXPECT_EQ(drawings[1].bkMode, PLATGDI_TRANSPARENT);
   EXPECT_EQ(drawings[1].rect, (PlatRect{8, -32, -7, -2}));
   EXPECT_EQ(drawings[1].flags, DT_NOPREFIX | DT_WORDBREAK | DT_VCENTER);

   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   splash.Stop();
   EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
   EXPECT_FALSE(splash.IsRunning());
}

TEST(CSplashTest, AWindowClassThatCannotBeRegisteredIsFatalErrorOne)
{
   TempRoot root;
   ASSERT_TRUE(PlatWnd_RegisterClass("CSplash", PlatWnd_DefProc));
   CSplash splash(false, nullptr, nullptr);
   int32_t id = 0;
   try {
      splash.Start();
   } catch (const CFatalException &e) {
      id = e.GetErrorId();
   }
   EXPECT_EQ(id, 1);
   EXPECT_FALSE(splash.IsRunning());
   PlatWnd_UnregisterClass("CSplash");
}

}  // namespace
