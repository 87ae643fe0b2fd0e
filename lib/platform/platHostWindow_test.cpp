/*
 * platHostWindow_test.cpp --
 *
 *    What a program's host window needs of the model beyond the basics: a
 *    window timer's WM_TIMER in the window's queue (restarted, stopped, a
 *    posted one left), the window at a screen point (topmost first, then
 *    the deepest child), cursors made from bitmaps and read back, named
 *    semaphores shared by name under one root with their counts, and the
 *    metrics and display-mode calls (a call without a mode restores the
 *    display's own mode).
 */
#include <gtest/gtest.h>

#include "platform/platCursor.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platSemaphore.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

PlatHwnd
Window(const char *title, uint32_t style, int32_t x, int32_t y, int32_t w, int32_t h)
{
   static bool registered = PlatWnd_RegisterClass("PlatHostWindowTest", PlatWnd_DefProc);
   (void)registered;
   return PlatWnd_CreateEx("PlatHostWindowTest", title, style, x, y, w, h, 0);
}

TEST(PlatHostWindow, AWindowTimerPostsToTheWindowUntilKilled)
{
   PlatHwnd w = Window("timer", 0, 0, 0, 10, 10);
   ASSERT_NE(w, 0u);
   EXPECT_FALSE(PlatWnd_SetTimer(0x12345, 1, 10));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_WINDOW_HANDLE);
   ASSERT_TRUE(PlatWnd_SetTimer(w, 7, 10));
   ASSERT_TRUE(PlatWnd_SetTimer(w, 7, 20));   // the same id again: restarted, still one timer
   PlatMsg msg;
   ASSERT_EQ(PlatMsg_Get(&msg, 0, WM_TIMER, WM_TIMER), 1);
   EXPECT_EQ(msg.hwnd, w);
   EXPECT_EQ(msg.wParam, 7u);
   EXPECT_EQ(msg.lParam, 0);
   EXPECT_EQ(PlatWnd_Dispatch(&msg), 0);   // no routine: the procedure answers
   EXPECT_TRUE(PlatWnd_KillTimer(w, 7));
   EXPECT_FALSE(PlatWnd_KillTimer(w, 7));
   EXPECT_FALSE(PlatWnd_KillTimer(w, 8));
   while (PlatMsg_Peek(&msg, 0, WM_TIMER, WM_TIMER, PM_REMOVE)) {
   }
   EXPECT_TRUE(PlatWnd_Destroy(w));
   EXPECT_FALSE(PlatWnd_SetTimer(w, 9, 10));
}

TEST(PlatHostWindow, TheWindowAtAPointIsTheTopmostThenTheDeepest)
{
   PlatHwnd low = Window("low", WS_VISIBLE, 0, 0, 100, 100);
   PlatHwnd high = Window("high", WS_VISIBLE, 50, 50, 100, 100);
   PlatHwnd hidden = Window("hidden", 0, 0, 0, 500, 500);
   ASSERT_TRUE(PlatWnd_SetPos(low, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
   PlatHwnd child = PlatWnd_CreateChild("PlatHostWindowTest", "", WS_CHILD | WS_VISIBLE, 10, 10,
                                        20, 20, high, 1, 0);
   const struct {
      int32_t x, y;
      PlatHwnd expected;
   } cases[] = {
      {5, 5, low},       // only the low one
      {60, 60, low},     // both: the topmost wins
      {120, 120, high},  // only the high one
      {65, 65, low},     // the high one's child lies under the topmost one
      {160, 160, 0},     // nothing (the hidden one does not count)
   };
   for (const auto &c : cases) {
      EXPECT_EQ(PlatWnd_FromPoint(c.x, c.y), c.expected) << c.x << "," << c.y;
   }
   ASSERT_TRUE(PlatWnd_SetPos(low, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
   ASSERT_TRUE(PlatWnd_SetPos(high, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
   EXPECT_EQ(PlatWnd_FromPoint(65, 65), child);   // the deepest window there
   EXPECT_EQ(PlatWnd_FromPoint(55, 55), high);
   for (PlatHwnd w : {low, high, hidden}) {
      PlatWnd_Destroy(w);
   }
}

TEST(PlatHostWindow, CursorsKeepTheirBitmaps)
{
   PlatCursorImage image;
   image.width = 2;
   image.height = 1;
   image.pitch = 2;
   image.hotX = 1;
   image.colour = {0xFF112233, 0x80000000};
   image.mask = {0, 1};
   uintptr_t cursor = PlatCursor_Create(&image);
   ASSERT_NE(cursor, 0u);
   PlatCursorImage back;
   ASSERT_TRUE(PlatCursor_GetImage(cursor, &back));
   EXPECT_EQ(back.colour, image.colour);
   EXPECT_EQ(back.mask, image.mask);
   EXPECT_EQ(back.hotX, 1);
   uintptr_t old = PlatSys_SetCursor(cursor);
   EXPECT_EQ(PlatSys_GetCursor(), cursor);
   PlatSys_SetCursor(old);
   EXPECT_TRUE(PlatCursor_Destroy(cursor));
   EXPECT_FALSE(PlatCursor_GetImage(cursor, &back));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_CURSOR_HANDLE);
   EXPECT_FALSE(PlatCursor_Destroy(PlatSys_LoadCursor(IDC_ARROW)));   // not a made one

   PlatCursorImage bad = image;
   bad.mask.pop_back();
   EXPECT_EQ(PlatCursor_Create(&bad), 0u);
   bad = image;
   bad.depth = 16;   // no 16-bit planes
   EXPECT_EQ(PlatCursor_Create(&bad), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
}

TEST(PlatHostWindow, NamedSemaphoresAreSharedByNameUnderOneRoot)
{
   TempRoot root;
   EXPECT_EQ(PlatSemaphore_OpenNamed("hs"), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(PlatSemaphore_CreateNamed(nullptr, 2, 1, "hs"), 0u);
   EXPECT_EQ(PlatSemaphore_CreateNamed(nullptr, 1, 1, ""), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_NAME);
   PlatHandle a = PlatSemaphore_CreateNamed(nullptr, 1, 1, "hs");
   ASSERT_NE(a, 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SUCCESS);
   PlatHandle b = PlatSemaphore_CreateNamed(nullptr, 0, 5, "hs");   // opens: counts ignored
   ASSERT_NE(b, 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   EXPECT_EQ(PlatWait_One(b, 0), WAIT_OBJECT_0);   // the one count
   EXPECT_EQ(PlatWait_One(a, 0), (uint32_t)WAIT_TIMEOUT);
   EXPECT_TRUE(PlatSemaphore_Release(a, 1, nullptr));
   EXPECT_FALSE(PlatSemaphore_Release(b, 1, nullptr));   // maximum 1
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_TOO_MANY_POSTS);
   PlatHandle_Close(a);
   PlatHandle_Close(b);
   PlatHandle c = PlatSemaphore_OpenNamed("hs");   // the table keeps it
   ASSERT_NE(c, 0u);
   EXPECT_EQ(PlatWait_One(c, 0), WAIT_OBJECT_0);
   PlatHandle_Close(c);
   {
      TempRoot other;   // another machine root: another name space
      EXPECT_EQ(PlatSemaphore_OpenNamed("hs"), 0u);
   }
}

TEST(PlatHostWindow, MetricsAndTheDisplayModeWithoutAMode)
{
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CMONITORS), 1);
   PlatDisplayMode mode = {220, 800, 600, 16, 60};
   ASSERT_EQ(PlatDisplay_ChangeSettings(&mode, 0), (int32_t)DISP_CHANGE_SUCCESSFUL);
   EXPECT_EQ(PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN), 800);
   ASSERT_EQ(PlatDisplay_ChangeSettings(nullptr, 0), (int32_t)DISP_CHANGE_SUCCESSFUL);
   PlatDisplayMode now = {};
   ASSERT_TRUE(PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &now));
   EXPECT_EQ(now.dmPelsWidth, 1024u);
   EXPECT_EQ(now.dmPelsHeight, 768u);
   EXPECT_EQ(now.dmBitsPerPel, 32u);
}

}  // namespace
