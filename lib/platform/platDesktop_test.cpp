/*
 * platDesktop_test.cpp --
 *
 *    The desktop and display model: named desktops and each thread's
 *    desktop, the input desktop that switches move and the switch event
 *    they set, the switch failures tests arrange, and the display mode
 *    with the virtual screen that follows it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

TEST(PlatDesktopTest, SwitchesMoveTheInputDesktopAndSetTheSwitchEvent)
{
   TempRoot root;
   PlatDesktop host = PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId());
   PlatDesktop kiosk = PlatDesktop_Create("Kiosk", 0x18A);
   ASSERT_NE(kiosk, 0u);
   EXPECT_NE(kiosk, host);
   PlatHandle event = PlatEvent_Open(PLAT_DESKTOP_SWITCH_EVENT);
   ASSERT_NE(event, 0u);

   std::string name;
   ASSERT_TRUE(PlatDesktop_GetName(host, &name));
   EXPECT_EQ(name, "Default");
   EXPECT_EQ(PlatDesktop_InputName(), "Default");

   std::thread([kiosk] {
      ASSERT_TRUE(PlatDesktop_SetThreadDesktop(kiosk));
      EXPECT_EQ(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), kiosk);
   }).join();
   EXPECT_EQ(PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId()), host);

   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_TIMEOUT));
   ASSERT_TRUE(PlatDesktop_Switch(kiosk));
   EXPECT_EQ(PlatDesktop_InputName(), "Kiosk");
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_OBJECT_0));
   PlatDesktop input = PlatDesktop_OpenInput(0, false, 1);
   ASSERT_TRUE(PlatDesktop_GetName(input, &name));
   EXPECT_EQ(name, "Kiosk");
   EXPECT_TRUE(PlatDesktop_Close(input));

   PlatDesktop_FailSwitches(1, ERROR_ACCESS_DENIED);
   EXPECT_FALSE(PlatDesktop_Switch(host));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_TIMEOUT)) << "a failed switch sets nothing";
   EXPECT_TRUE(PlatDesktop_UserSwitch("Default"));
   EXPECT_EQ(PlatDesktop_InputName(), "Default");
   EXPECT_EQ(PlatWait_One(event, 0), static_cast<uint32_t>(WAIT_OBJECT_0));
   EXPECT_FALSE(PlatDesktop_UserSwitch("Nowhere"));

   EXPECT_TRUE(PlatDesktop_Close(kiosk));
   EXPECT_FALSE(PlatDesktop_Close(kiosk));
   EXPECT_EQ(PlatError_GetLast(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
   EXPECT_FALSE(PlatDesktop_Switch(kiosk));
   PlatHandle_Close(event);
}

TEST(PlatDesktopTest, TheDisplayModeIsReadWrittenAndSizesTheVirtualScreen)
{
   PlatDisplayMode mode = {};
   ASSERT_TRUE(PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode));
   EXPECT_EQ(mode.dmSize, 220u);
   EXPECT_EQ(mode.dmPelsWidth, 1024u);
   EXPECT_FALSE(PlatDisplay_EnumSettings(nullptr, 0, &mode));
   PlatDisplayMode vm = {220, 800, 600, 16, 75};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&vm, 0), 0);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN), 800);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN), 600);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
   PlatDisplayMode bad = {220, 0, 0, 0, 0};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&bad, 0), static_cast<int32_t>(DISP_CHANGE_BADMODE));
   PlatDisplayMode start = {220, 1024, 768, 32, 60};
   EXPECT_EQ(PlatDisplay_ChangeSettings(&start, 0), 0);
}

}  // namespace
