/*
 * platWndLib_test.cpp --
 *
 *    The window library: a superclass of "EDIT" answers before the edit
 *    control and sees its final message, a contained button reaches its
 *    owner's handler under its map id, a dialog object reflects the
 *    owner-draw messages of a list to the list, and the bitmap button
 *    draws the image of its state from an image list cut from a bitmap
 *    resource, the normal image for a state without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platImageList.h"
#include "platform/platResource.h"
#include "platform/platWndLib.h"
#include "testsupport/tempRoot.h"

namespace {

class NoXEdit : public PlatWindowImpl {
public:
   bool ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t,
                             intptr_t &result, uint32_t) override
   {
      if (message == WM_CHAR && wParam == 'x') {
         result = 0;
         return true;
      }
      return false;
   }
   void OnFinalMessage(PlatHwnd hwnd) override { finalFor = hwnd; }
   PlatHwnd finalFor = 0;
};

class Holder : public PlatMessageMap {
public:
   bool ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t, intptr_t, intptr_t &result,
                             uint32_t mapId) override
   {
      if (message == BM_CLICK) {
         seenMaps.push_back(mapId);
         result = 0;
         return true;
      }
      return false;
   }
   std::vector<uint32_t> seenMaps;
};

TEST(PlatWndLibTest, SuperclassAndContainedWindowsAnswerFirst)
{
   TempRoot root;
   PlatHwnd parent = PlatWnd_CreateChild("STATIC", "", 0, 0, 0, 100, 100, 0, 0, 0);
   NoXEdit edit;
   PlatHwnd hwnd = edit.Create("PlatWndLibTestEdit", "EDIT", parent, PlatRect{0, 0, 50, 10}, "",
                               WS_CHILD | WS_VISIBLE);
   ASSERT_NE(hwnd, 0u);
   EXPECT_EQ(edit.m_hWnd, hwnd);
   for (char16_t ch : std::u16string(u"axb")) {
      PlatWnd_Send(hwnd, WM_CHAR, ch, 1);
   }
   EXPECT_EQ(PlatWnd_GetText(hwnd), "ab");

   Holder holder;
   PlatContainedWindow button(&holder, 1);
   ASSERT_NE(button.Create("BUTTON", parent, PlatRect{0, 20, 10, 30}, "b", WS_CHILD | WS_VISIBLE),
             0u);
   PlatWnd_Send(button.m_hWnd, BM_CLICK, 0, 0);
   EXPECT_EQ(holder.seenMaps, std::vector<uint32_t>{1});

   PlatWnd_Destroy(parent);
   EXPECT_EQ(edit.finalFor, hwnd);
   EXPECT_EQ(edit.m_hWnd, 0u);
   EXPECT_EQ(button.m_hWnd, 0u);
}

class ReflectingDialog : public PlatDialogImpl {
public:
   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t) override
   {
      if (message == WM_INITDIALOG) {
         result = 1;
         return true;
      }
      return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
   }
};

class MeasuredList : public PlatWindowImpl {
public:
   bool ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t, intptr_t lParam,
                             intptr_t &result, uint32_t) override
   {
      if (message == OCM__BASE + WM_MEASUREITEM) {
         reinterpret_cast<PlatMeasureItem *>(lParam)->itemHeight = 21;
         result = 1;
         return true;
      }
      return false;
   }
};

/* A BITMAPINFOHEADER of a 100 x 20 strip (no pixels are read). */
std::vector<uint8_t>
Strip()
{
   std::vector<uint8_t> bytes(40, 0);
   auto put = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
   put(0, 40);
   put(4, 100);
   put(8, 20);
   return bytes;
}

TEST(PlatWndLibTest, DialogReflectsAndBitmapButtonFallsBackToItsNormalImage)
{
   TempRoot root;
   std::vector<uint8_t> strip = Strip();
   PlatResource_Add(PlatResource_Id(2), PlatResource_Id(4242), strip.data(), strip.size());
   PlatImageList images = PlatImageList_Load(PlatResource_Id(4242), 20, 0, 0x00DBDBDB);
   ASSERT_NE(images, 0u);
   EXPECT_EQ(PlatImageList_GetCount(images), 5);
   EXPECT_EQ(PlatImageList_Load(PlatResource_Id(4243), 20, 0, 0), 0u);

   PlatDlgTemplate t;
   t.cx = 100;
   t.cy = 100;
   t.items = {{10, "LISTBOX", LBS_OWNERDRAWVARIABLE, 0, 0, 50, 50, ""},
              {11, "BUTTON", WS_TABSTOP, 60, 0, 15, 14, ""}};
   ReflectingDialog dialog;
   PlatHwnd dlg = dialog.Create(&t, 0);
   ASSERT_NE(dlg, 0u);
   MeasuredList list;
   ASSERT_TRUE(list.SubclassWindow(PlatWnd_GetDlgItem(dlg, 10)));
   PlatWnd_Send(list.m_hWnd, LB_ADDSTRING, 0, 1);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, LB_GETITEMHEIGHT, 0, 0), 21);

   PlatBitmapButton button(BMPBTN_AUTO3D_SINGLE | BMPBTN_SHAREIMAGELISTS);
   ASSERT_TRUE(button.SubclassWindow(PlatWnd_GetDlgItem(dlg, 11)));
   button.SetImageList(images);
   button.SetImages(2);
   button.SetToolTipText(u"Remove");
   EXPECT_EQ(button.ImageOf(PlatBitmapButton::kPushed), 2);
   PlatInput_Pump();
   PlatInput_ButtonDown(button.m_hWnd, 2, 2);
   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(button.m_hWnd);
   ASSERT_GE(log.size(), 2u);
   auto image = std::find_if(log.rbegin(), log.rend(), [](const PlatGdiDrawing &d) {
      return d.kind == PlatGdiDrawing::IMAGE;
   });
   ASSERT_NE(image, log.rend());
   EXPECT_EQ(image->index, 2);
   EXPECT_EQ(image->brush, images);
   auto frame = std::find_if(log.rbegin(), log.rend(), [](const PlatGdiDrawing &d) {
      return d.kind == PlatGdiDrawing::FRAME && (d.flags >> 16) == DFC_BUTTON;
   });
   ASSERT_NE(frame, log.rend());
   EXPECT_EQ(frame->flags & DFCS_PUSHED, DFCS_PUSHED);
   EXPECT_EQ(button.GetToolTipText(), u"Remove");
   PlatInput_ButtonUp(button.m_hWnd, 2, 2);
   PlatWnd_Destroy(dlg);
   PlatImageList_Destroy(images);
   PlatResource_Remove(PlatResource_Id(2), PlatResource_Id(4242));
}

}  // namespace
