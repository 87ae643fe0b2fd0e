/*
 * windowSink_test.cpp --
 *
 *    The display layer's presenter for a console window: the window
 *    presenter while accelerated presentation is off; the OpenGL presenter
 *    while it is on and OpenGL serves (else the window presenter, with
 *    accelerated presentation switched off); each attached with a full
 *    refresh, so the window shows the frame at once.
 */
#include <gtest/gtest.h>

#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/presenterTestWindow.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/rcStartup.h"
#include "remote-console/render/glInfo.h"
#include "thread/vthread.h"

namespace {

TEST(WindowSinkTest, TheOpenGlPresenterWhileAcceleratedElseTheWindowPresenter)
{
   VThread_Init(1, "main");   /* OpenGL runs on the main thread only */
   TempRoot root;
   rig::SetConfig("remoteConsole.window.alwaysClip=FALSE");
   ASSERT_TRUE(RemoteConsole_DisplayStart());
   PresenterTestWindow window("SinkTest", 8, 8);
   PlatHwnd hwnd = window.hwnd;
   const PresenterWindowSource &source = window.source;
   bool saved = Display_Accelerated();

   Display_SetAccelerated(false);
   DisplaySink *sink = nullptr;
   ASSERT_TRUE(Display_CreateWindowSink(&source, &sink));
   EXPECT_TRUE(WindowPresenter_Is(sink));
   DisplayMode mode;
   Display_GetMode(&mode);
   PlatRect client;
   ASSERT_TRUE(PlatWnd_GetClientRect(hwnd, &client));
   EXPECT_EQ(client.right, (int32_t)mode.width);   /* sized to the mode by the refresh's mode */
   PlatColor colour;
   EXPECT_TRUE(PlatGdi_GetSurfacePixel(hwnd, 0, 0, &colour));   /* the full refresh drew */
   ASSERT_TRUE(Display_RemoveObject(sink));
   Display_Pump();

   EXPECT_EQ(window.lent, 0u);   /* the window presenter gave the window back */
   window.lent = hwnd;
   bool gl = GLInfo_Init();
   Display_SetAccelerated(true);
   ASSERT_TRUE(Display_CreateWindowSink(&source, &sink));
   EXPECT_EQ(WindowPresenter_Is(sink), !gl);
   EXPECT_EQ(Display_Accelerated(), gl);
   ASSERT_TRUE(Display_RemoveObject(sink));
   Display_Pump();

   Display_SetAccelerated(saved);
}

}  // namespace
