/*
 * platWindowPaint_test.cpp --
 *
 *    Painting in the headless window model: a visible window needs
 *    painting from its creation, WM_PAINT comes after the posted messages
 *    and stays until the window is validated, the default procedure erases
 *    the update rectangle with the class's brush, an invalidation from
 *    another thread wakes the owner's wait, a hidden window is never
 *    painted, and the default procedure's WM_CLOSE destroys the window.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

std::vector<uint32_t> gSeen;
bool gValidate = true;   /* whether PaintProc's WM_PAINT paints */

/* Records what arrives; WM_PAINT through the default procedure unless told not to. */
intptr_t
PaintProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   gSeen.push_back(message);
   if (message == WM_PAINT && !gValidate) {
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

class PlatWindowPaintTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gSeen.clear();
      gValidate = true;
      PlatWndClass black = {"PaintBlack", PaintProc, 0, PlatGdi_GetStockBrush(BLACK_BRUSH)};
      PlatWndClass white = {"PaintWindow", PaintProc, 0, COLOR_WINDOW + 1};
      PlatWndClass bare = {"PaintBare", PaintProc, 0, 0};
      ASSERT_TRUE(PlatWnd_RegisterClassEx(&black));
      ASSERT_TRUE(PlatWnd_RegisterClassEx(&white));
      ASSERT_TRUE(PlatWnd_RegisterClassEx(&bare));
   }
   void TearDown() override
   {
      for (PlatHwnd w : windows) {
         if (PlatWnd_IsWindow(w)) {
            PlatWnd_Destroy(w);
         }
      }
      PlatWnd_UnregisterClass("PaintBlack");
      PlatWnd_UnregisterClass("PaintWindow");
      PlatWnd_UnregisterClass("PaintBare");
   }

   PlatHwnd Make(const char *cls, uint32_t style, int32_t w, int32_t h)
   {
      PlatHwnd hwnd = PlatWnd_CreateEx(cls, "", style, 5, 7, w, h, 0);
      windows.push_back(hwnd);
      return hwnd;
   }

   /* Dispatches what the thread's queue answers now; the messages seen. */
   static std::vector<uint32_t> Pump()
   {
      gSeen.clear();
      PlatMsg msg;
      for (int i = 0; i < 8 && PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE); i++) {
         PlatWnd_Dispatch(&msg);
      }
      return gSeen;
   }

   std::vector<PlatHwnd> windows;
};

TEST_F(PlatWindowPaintTest, AVisibleWindowIsPaintedWithItsClassBrushAfterThePostedMessages)
{
   PlatHwnd hwnd = Make("PaintBlack", WS_POPUP | WS_VISIBLE, 64, 48);
   ASSERT_NE(hwnd, 0u);
   PlatRect rect;
   ASSERT_TRUE(PlatWnd_GetWindowRect(hwnd, &rect));
   EXPECT_EQ(rect, (PlatRect{5, 7, 69, 55}));
   ASSERT_TRUE(PlatWnd_GetUpdateRect(hwnd, &rect));
   EXPECT_EQ(rect, (PlatRect{0, 0, 64, 48}));
   EXPECT_EQ(PlatWnd_GetStyle(hwnd), WS_POPUP | WS_VISIBLE);

   ASSERT_TRUE(PlatWnd_Post(hwnd, WM_USER, 0, 0));
   EXPECT_EQ(Pump(), (std::vector<uint32_t>{WM_USER, WM_PAINT, WM_ERASEBKGND}));
   EXPECT_EQ(PlatGdi_GetSurfaceFills(hwnd), (std::vector<PlatGdiFill>{{{0, 0, 64, 48}, 0x000000}}));
   EXPECT_FALSE(PlatWnd_GetUpdateRect(hwnd, nullptr));
   EXPECT_EQ(Pump(), std::vector<uint32_t>{});   /* validated: no more WM_PAINT */

   /* A part, clipped to the client area, is erased again; the rest stays as it was. */
   PlatRect part = {60, 40, 90, 90};
   ASSERT_TRUE(PlatWnd_InvalidateRect(hwnd, &part, true));
   EXPECT_EQ(Pump(), (std::vector<uint32_t>{WM_PAINT, WM_ERASEBKGND}));
   EXPECT_EQ(PlatGdi_GetSurfaceFills(hwnd).back(), (PlatGdiFill{{60, 40, 64, 48}, 0x000000}));
   PlatColor color = 1;
   EXPECT_TRUE(PlatGdi_GetSurfacePixel(hwnd, 63, 47, &color));
   EXPECT_EQ(color, 0x000000u);
   EXPECT_FALSE(PlatGdi_GetSurfacePixel(hwnd, 64, 0, &color));
}

TEST_F(PlatWindowPaintTest, TheEraseAndTheBrushDecideWhatIsDrawn)
{
   struct Case {
      const char *cls;
      bool erase;
      std::vector<uint32_t> seen;
      std::vector<PlatGdiFill> fills;
   };
   const Case cases[] = {
      {"PaintWindow", true, {WM_PAINT, WM_ERASEBKGND}, {{{0, 0, 10, 10}, 0xFFFFFF}}},
      {"PaintWindow", false, {WM_PAINT}, {}},
      {"PaintBare", true, {WM_PAINT, WM_ERASEBKGND}, {}},
   };
   for (const Case &c : cases) {
      PlatHwnd hwnd = Make(c.cls, WS_POPUP, 10, 10);   /* hidden: never painted */
      ASSERT_NE(hwnd, 0u);
      ASSERT_TRUE(PlatWnd_InvalidateRect(hwnd, nullptr, c.erase));
      EXPECT_FALSE(PlatWnd_GetUpdateRect(hwnd, nullptr));
      EXPECT_EQ(Pump(), std::vector<uint32_t>{});
      PlatWnd_Destroy(hwnd);

      hwnd = Make(c.cls, WS_VISIBLE, 10, 10);
      ASSERT_NE(hwnd, 0u);
      ASSERT_TRUE(PlatWnd_ValidateRect(hwnd, nullptr));
      ASSERT_TRUE(PlatWnd_InvalidateRect(hwnd, nullptr, c.erase));
      EXPECT_EQ(Pump(), c.seen) << c.cls << " erase " << c.erase;
      EXPECT_EQ(PlatGdi_GetSurfaceFills(hwnd), c.fills) << c.cls << " erase " << c.erase;
   }
}

TEST_F(PlatWindowPaintTest, WMPaintStaysUntilTheWindowIsValidated)
{
   gValidate = false;
   PlatHwnd hwnd = Make("PaintBlack", WS_VISIBLE, 20, 20);
   ASSERT_NE(hwnd, 0u);
   PlatMsg msg;
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
      EXPECT_EQ(msg.message, static_cast<uint32_t>(WM_PAINT));
      EXPECT_EQ(msg.hwnd, hwnd);
   }
   /* Filters: a thread-only peek or a range without WM_PAINT does not see it. */
   EXPECT_FALSE(PlatMsg_Peek(&msg, PLAT_MSG_THREAD_ONLY, 0, 0, PM_NOREMOVE));
   EXPECT_FALSE(PlatMsg_Peek(&msg, 0, WM_USER, WM_USER, PM_NOREMOVE));
   /* A rectangle that does not cover the update rectangle leaves it; one that does empties it. */
   PlatRect part = {0, 0, 5, 5};
   ASSERT_TRUE(PlatWnd_ValidateRect(hwnd, &part));
   EXPECT_TRUE(PlatWnd_GetUpdateRect(hwnd, nullptr));
   PlatRect all = {-1, -1, 30, 30};
   ASSERT_TRUE(PlatWnd_ValidateRect(hwnd, &all));
   EXPECT_FALSE(PlatMsg_Peek(&msg, 0, 0, 0, PM_NOREMOVE));
   EXPECT_TRUE(PlatGdi_GetSurfaceFills(hwnd).empty());
}

TEST_F(PlatWindowPaintTest, AnInvalidationFromAnotherThreadWakesTheOwnersWait)
{
   PlatHwnd hwnd = 0;
   std::vector<uint32_t> seen;
   PlatHandle painted = PlatEvent_Create(true, false, nullptr);
   PlatHandle ready = PlatEvent_Create(true, false, nullptr);
   ASSERT_NE(painted, 0u);
   std::thread owner([&] {
      hwnd = PlatWnd_CreateEx("PaintBlack", "", WS_VISIBLE, 0, 0, 8, 8, 0);
      PlatWnd_ValidateRect(hwnd, nullptr);
      PlatEvent_Set(ready);
      /* Nothing is posted: only the invalidation can end this wait. */
      if (PlatMsg_WaitForMultiple(0, nullptr, INFINITE, QS_PAINT, 0) == WAIT_OBJECT_0) {
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
            PlatWnd_Dispatch(&msg);
         }
      }
      PlatEvent_Set(painted);
      PlatMsg msg;
      while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
         PlatWnd_Dispatch(&msg);
      }
   });
   ASSERT_EQ(PlatWait_One(ready, 60000), WAIT_OBJECT_0);
   PlatRect part = {2, 2, 4, 4};
   ASSERT_TRUE(PlatWnd_InvalidateRect(hwnd, &part, true));
   EXPECT_EQ(PlatWait_One(painted, 60000), WAIT_OBJECT_0);
   EXPECT_EQ(PlatGdi_GetSurfaceFills(hwnd), (std::vector<PlatGdiFill>{{{2, 2, 4, 4}, 0x000000}}));

   /* The default procedure's WM_CLOSE destroys the window on its thread. */
   uint32_t ownerThread = PlatWnd_GetThreadId(hwnd);
   PlatWnd_Send(hwnd, WM_CLOSE, 0, 0);
   EXPECT_FALSE(PlatWnd_IsWindow(hwnd));
   PlatMsg_PostToThread(ownerThread, 0, WM_QUIT, 0, 0);
   owner.join();
   PlatHandle_Close(painted);
   PlatHandle_Close(ready);
}

}  // namespace

namespace {

TEST_F(PlatWindowPaintTest, SetWindowPosPlacesShowsAndRaisesAHiddenWindow)
{
   PlatHwnd hwnd = Make("PaintBlack", WS_POPUP, 1, 1);
   ASSERT_NE(hwnd, 0u);
   EXPECT_FALSE(PlatWnd_IsVisible(hwnd));
   EXPECT_EQ(Pump(), std::vector<uint32_t>{});   /* hidden: nothing to paint */
   ASSERT_TRUE(PlatWnd_SetPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
   EXPECT_TRUE(PlatWnd_IsTopmost(hwnd));
   ASSERT_TRUE(PlatWnd_SetPos(hwnd, 0, 100, 50, 30, 20, SWP_NOZORDER | SWP_SHOWWINDOW));
   EXPECT_TRUE(PlatWnd_IsTopmost(hwnd));
   EXPECT_TRUE(PlatWnd_IsVisible(hwnd));
   PlatRect rect;
   ASSERT_TRUE(PlatWnd_GetWindowRect(hwnd, &rect));
   EXPECT_EQ(rect, (PlatRect{100, 50, 130, 70}));
   EXPECT_EQ(Pump(), (std::vector<uint32_t>{WM_PAINT, WM_ERASEBKGND}));
   EXPECT_EQ(PlatGdi_GetSurfaceFills(hwnd).back(), (PlatGdiFill{{0, 0, 30, 20}, 0x000000}));
   EXPECT_TRUE(PlatWnd_Show(hwnd, SW_HIDE));
   EXPECT_FALSE(PlatWnd_IsVisible(hwnd));
   EXPECT_FALSE(PlatWnd_SetPos(0x7777, 0, 0, 0, 0, 0, 0));
}

TEST_F(PlatWindowPaintTest, BitmapsAndTextAreRecordedWithTheContextsState)
{
   PlatHwnd hwnd = Make("PaintBare", WS_POPUP | WS_VISIBLE, 40, 30);
   const uint8_t dib[44] = {40, 0, 0, 0, 3, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0};
   PlatResource_Add(PlatResource_Id(2), "paintTestBitmap", dib, sizeof dib);
   PlatBitmap bitmap = PlatGdi_LoadBitmap("paintTestBitmap");
   ASSERT_NE(bitmap, 0u);
   int32_t w = 0, h = 0;
   ASSERT_TRUE(PlatGdi_GetBitmapSize(bitmap, &w, &h));
   EXPECT_EQ(w, 3);
   EXPECT_EQ(h, 2);   /* a top-down bitmap's height is its absolute value */
   EXPECT_EQ(PlatGdi_LoadBitmap("noSuchBitmap"), 0u);

   PlatPaint paint;
   PlatDc dc = PlatWnd_BeginPaint(hwnd, &paint);
   ASSERT_NE(dc, 0u);
   EXPECT_EQ(PlatGdi_SetBkMode(dc, PLATGDI_TRANSPARENT), PLATGDI_OPAQUE);
   EXPECT_TRUE(PlatGdi_DrawStateBitmap(dc, bitmap, 4, 5));
   PlatFont font = PlatGdi_CreatePointFont(u"Tahoma", 50);
   EXPECT_EQ(PlatGdi_SelectFont(dc, font), 0u);
   PlatGdi_SetTextColor(dc, 0x00646464);
   PlatRect rect{1, 2, 30, 20};
   EXPECT_GT(PlatGdi_DrawText(dc, u"two words", -1, &rect, DT_WORDBREAK), 0);
   PlatWnd_EndPaint(hwnd, &paint);
   EXPECT_EQ(PlatGdi_DrawText(dc, u"closed", -1, &rect, 0), 0);

   std::vector<PlatGdiDrawing> drawings = PlatGdi_GetSurfaceDrawings(hwnd);
   ASSERT_EQ(drawings.size(), 2u);
   EXPECT_EQ(drawings[0].kind, PlatGdiDrawing::BITMAP);
   EXPECT_EQ(drawings[0].rect, (PlatRect{4, 5, 7, 7}));
   EXPECT_EQ(drawings[1].text, u"two words");
   EXPECT_EQ(drawings[1].face, u"Tahoma");
   EXPECT_EQ(drawings[1].tenths, 50);
   EXPECT_EQ(drawings[1].color, 0x00646464u);
   EXPECT_EQ(drawings[1].bkMode, PLATGDI_TRANSPARENT);
   EXPECT_TRUE(PlatGdi_DeleteObject(font));
   EXPECT_TRUE(PlatGdi_DeleteObject(bitmap));
   EXPECT_FALSE(PlatGdi_DeleteObject(bitmap));
   PlatResource_Remove(PlatResource_Id(2), "paintTestBitmap");
}

}  // namespace

namespace {

/* What a dialog's owner sees of the calls other code makes on its window:
 * texts, raises, a redraw painted at once on the owner's thread, and the
 * dialog's own messages taken by IsDialogMessage. */
TEST_F(PlatWindowPaintTest, TextsRaisesRedrawsAndDialogMessagesReachTheDialog)
{
   PlatHwnd hwnd = Make("PaintBare", WS_POPUP | WS_VISIBLE, 20, 10);
   ASSERT_NE(hwnd, 0u);
   Pump();
   EXPECT_EQ(PlatWnd_GetText(hwnd), "");
   ASSERT_TRUE(PlatWnd_SetText(hwnd, "Setup"));
   std::thread([hwnd] { PlatWnd_SetText(hwnd, "Other thread"); }).join();
   EXPECT_EQ(PlatWnd_GetText(hwnd), "Other thread");
   EXPECT_EQ(PlatWnd_GetRaiseCount(hwnd), 0u);
   ASSERT_TRUE(PlatWnd_BringToTop(hwnd));
   ASSERT_TRUE(PlatWnd_BringToTop(hwnd));
   EXPECT_EQ(PlatWnd_GetRaiseCount(hwnd), 2u);

   gSeen.clear();
   ASSERT_TRUE(PlatWnd_Redraw(hwnd, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW));
   EXPECT_EQ(gSeen, (std::vector<uint32_t>{WM_PAINT, WM_ERASEBKGND})) << "painted before it returns";
   EXPECT_FALSE(PlatWnd_GetUpdateRect(hwnd, nullptr));
   /* From another thread the owner paints at its next peek. */
   std::thread([hwnd] { PlatWnd_Redraw(hwnd, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }).join();
   EXPECT_TRUE(PlatWnd_GetUpdateRect(hwnd, nullptr));
   EXPECT_EQ(Pump(), (std::vector<uint32_t>{WM_PAINT}));

   ASSERT_TRUE(PlatWnd_Post(hwnd, WM_USER + 1, 0, 0));
   ASSERT_TRUE(PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), WM_USER + 2, 0, 0));
   gSeen.clear();
   PlatMsg msg;
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
   EXPECT_TRUE(PlatWnd_IsDialogMessage(hwnd, &msg));
   ASSERT_TRUE(PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE));
   EXPECT_FALSE(PlatWnd_IsDialogMessage(hwnd, &msg)) << "a thread message stays the caller's";
   EXPECT_EQ(gSeen, (std::vector<uint32_t>{WM_USER + 1}));

   EXPECT_FALSE(PlatWnd_SetText(0x7777, "x"));
   EXPECT_EQ(PlatError_GetLast(), ERROR_INVALID_WINDOW_HANDLE);
   EXPECT_FALSE(PlatWnd_BringToTop(0x7777));
   EXPECT_FALSE(PlatWnd_Redraw(0x7777, nullptr, RDW_INVALIDATE));
}

}  // namespace
