/*
 * kioskDesktop_test.cpp --
 *
 *    The kiosk desktop on the platform's desktop model: with
 *    "fullScreenSwitch.onSeparateDesktop" the player's own desktop and its
 *    two threads exist, a switch to a machine shows that desktop, the
 *    switch back restores a display mode a machine changed meanwhile, a
 *    failed switch back is retried at the next switch report, and a user
 *    who goes to "Default" makes the list show the host; without the
 *    preference nothing of it exists. The "desk" thread's background
 *    window covers the virtual screen in black, and paints again what is
 *    invalidated.
 */
#include "fullscreen-player/testHelpers/playerFixture.h"

#include <unistd.h>

#include <cstdio>

#include "fullscreen-player/desktop.h"
#include "platform/platDesktop.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "testsupport/logCapture.h"

namespace {

class KioskDesktopTest : public PlayerFixture {
protected:
   void TearDown() override
   {
      Desktop_Exit();
      PlatDisplayMode start = {220, 1024, 768, 32, 60};
      PlatDisplay_ChangeSettings(&start, 0);
      PlatDesktop_FailSwitches(0, 0);
      PlayerFixture::TearDown();
   }

   static std::string KioskName()
   {
      char name[50];
      snprintf(name, sizeof name, "PelqarKioskDesktop-0x%x", (unsigned)getpid());
      return name;
   }

   /* Waits for the catcher's report on this (the main) thread and handles it as the main loop does. */
   static void TakeReport()
   {
      PlatMsg msg;
      ASSERT_EQ(PlatMsg_Get(&msg, PLAT_MSG_THREAD_ONLY, KIOSK_MSG_DESK_SWITCHED,
                            KIOSK_MSG_DESK_SWITCHED), 1);
      Desktop_HostSwitched();
   }
};

TEST_F(KioskDesktopTest, WithoutTheSeparateDesktopNothingExistsAndSwitchesSucceed)
{
   LogCapture log;
   ASSERT_TRUE(Desktop_Init(false, PlatThread_GetCurrentId()));
   EXPECT_EQ(Desktop_GetKioskDesktop(), 0u);
   EXPECT_TRUE(Desktop_Switch(true));
   EXPECT_TRUE(Desktop_Switch(false));
   EXPECT_EQ(PlatDesktop_InputName(), "Default");
   Desktop_Exit();
   EXPECT_EQ(log.Text().find("DTMon"), std::string::npos);
   EXPECT_EQ(log.Text().find("desktop switch"), std::string::npos);
}

TEST_F(KioskDesktopTest, AMachineIsShownOnTheKioskDesktopAndTheHostGetsItsModeBack)
{
   LogCapture log;
   ASSERT_TRUE(Desktop_Init(true, PlatThread_GetCurrentId()));
   std::string name;
   ASSERT_TRUE(PlatDesktop_GetName(Desktop_GetKioskDesktop(), &name));
   EXPECT_EQ(name, KioskName());
   EXPECT_TRUE(InOrder(log.Text(), {"DTMon startup", "  (info) desktop monitor thread created with id ",
                                    "Desk-switch catcher startup",
                                    "  (info) switch-catcher monitor thread created with id "}))
      << log.Text();

   OKVmlistEntry *vm = Add("a");
   ASSERT_NE(vm, nullptr);
   Power(vm, true);
   ASSERT_TRUE(OKVmlist_SwitchTo(vm));
   Window(vm, "fullScreen");
   EXPECT_EQ(PlatDesktop_InputName(), KioskName());

   /* The machine changes the resolution while it is shown. */
   PlatDisplayMode vmMode = {220, 800, 600, 16, 75};
   ASSERT_EQ(PlatDisplay_ChangeSettings(&vmMode, 0), 0);
   ASSERT_TRUE(OKVmlist_SwitchTo(OKVMLIST_HOST));
   Window(vm, "windowed");
   EXPECT_EQ(PlatDesktop_InputName(), "Default");
   PlatDisplayMode now = {};
   ASSERT_TRUE(PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &now));
   EXPECT_EQ(now.dmPelsWidth, 1024u);
   EXPECT_EQ(now.dmPelsHeight, 768u);
   EXPECT_EQ(now.dmBitsPerPel, 32u);
   EXPECT_EQ(now.dmDisplayFrequency, 60u);
   EXPECT_TRUE(InOrder(log.Text(), {"  (info) request desktop switch (private)",
                                    "  (info) request desktop switch (public)",
                                    "  (info) display settings were: 1024x768x32@60Hz",
                                    "  (info) display settings now : 800x600x16@75Hz",
                                    "Display settings changed; restoring"}))
      << log.Text();

   Desktop_Exit();
   EXPECT_TRUE(InOrder(log.Text(), {"Requesting desktop thread exit.", "DTMon shutdown",
                                    "Desk-switch catcher shutdown", "Closed desktop."}))
      << log.Text();
   EXPECT_FALSE(PlatDesktop_GetName(Desktop_GetKioskDesktop(), &name));
}

/* Waits (a minute at most) until the window's surface holds count fills. */
bool
WaitForFills(PlatHwnd hwnd, size_t count)
{
   for (int i = 0; i < 6000; i++) {
      if (PlatGdi_GetSurfaceFills(hwnd).size() >= count) {
         return true;
      }
      PlatMsg_WaitForMultiple(0, nullptr, 10, 0, 0);
   }
   return false;
}

TEST_F(KioskDesktopTest, TheBackgroundWindowCoversTheVirtualScreenInBlack)
{
   PlatDisplayMode mode = {220, 1280, 800, 32, 60};
   ASSERT_EQ(PlatDisplay_ChangeSettings(&mode, 0), 0);
   ASSERT_TRUE(Desktop_Init(true, PlatThread_GetCurrentId()));
   /* The window is found from its creation on and visible once its creation ended. */
   PlatHwnd background = 0;
   for (int i = 0; i < 6000 && (background == 0 || !PlatWnd_IsVisible(background)); i++) {
      background = PlatWnd_Find("PelqarKioskPlayerDTMon", "Pelqar Fullscreen Ondex");
      PlatMsg_WaitForMultiple(0, nullptr, 10, 0, 0);
   }
   ASSERT_NE(background, 0u);
   EXPECT_EQ(PlatWnd_GetStyle(background), WS_POPUP | WS_VISIBLE);
   PlatRect rect;
   ASSERT_TRUE(PlatWnd_GetWindowRect(background, &rect));
   EXPECT_EQ(rect, (PlatRect{0, 0, 1280, 800}));
   ASSERT_TRUE(WaitForFills(background, 1));
   EXPECT_EQ(PlatGdi_GetSurfaceFills(background),
             (std::vector<PlatGdiFill>{{{0, 0, 1280, 800}, 0x000000}}));

   /* What is invalidated from another thread is painted again by the "desk" thread. */
   PlatRect part = {100, 100, 200, 150};
   ASSERT_TRUE(PlatWnd_InvalidateRect(background, &part, true));
   ASSERT_TRUE(WaitForFills(background, 2));
   EXPECT_EQ(PlatGdi_GetSurfaceFills(background).back(), (PlatGdiFill{part, 0x000000}));
   Desktop_Exit();
   EXPECT_FALSE(PlatWnd_IsWindow(background));
}

TEST_F(KioskDesktopTest, AFailedSwitchBackIsRetriedAtTheNextSwitchReport)
{
   LogCapture log;
   ASSERT_TRUE(Desktop_Init(true, PlatThread_GetCurrentId()));
   ASSERT_TRUE(Desktop_Switch(true));
   PlatDesktop_FailSwitches(1, 5);
   EXPECT_FALSE(Desktop_Switch(false));
   EXPECT_EQ(PlatDesktop_InputName(), KioskName());

   /* Some desktop switch the catcher reports (here to the kiosk desktop itself). */
   ASSERT_TRUE(PlatDesktop_UserSwitch(KioskName().c_str()));
   TakeReport();
   EXPECT_EQ(PlatDesktop_InputName(), "Default");
   EXPECT_TRUE(InOrder(log.Text(), {"Switch to host: failed now, retry later", "Host switched desktops",
                                    "  new desk name: " + KioskName(),
                                    "Retrying desk switch back to host"}))
      << log.Text();
   EXPECT_EQ(log.Text().find("failed again"), std::string::npos);
}

TEST_F(KioskDesktopTest, AUserWhoGoesToDefaultMakesTheListShowTheHost)
{
   LogCapture log;
   ASSERT_TRUE(Desktop_Init(true, PlatThread_GetCurrentId()));
   OKVmlistEntry *vm = Add("a");
   ASSERT_NE(vm, nullptr);
   Power(vm, true);
   ASSERT_TRUE(OKVmlist_SwitchTo(vm));
   Window(vm, "fullScreen");
   ASSERT_EQ(OKVmlist_GetActive(), vm);

   ASSERT_TRUE(PlatDesktop_UserSwitch("Default"));
   /*
    * Reports of the player's own switches may come first; the user's is
    * the last: a few at most.
    */
   for (int reports = 0;
        log.Text().find("Host spontaneously left VM desktop") == std::string::npos; reports++) {
      ASSERT_LT(reports, 8) << log.Text();
      TakeReport();
      if (HasFatalFailure()) {
         return;
      }
   }
   Window(vm, "windowed");
   EXPECT_NE(OKVmlist_GetActive(), vm) << log.Text();
   EXPECT_TRUE(InOrder(log.Text(), {"Host switched desktops", "  new desk name: Default",
                                    "Host spontaneously left VM desktop"}));
}

}  // namespace
