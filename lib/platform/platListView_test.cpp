/*
 * platListView_test.cpp --
 *
 *    The list-view model under a parent that records its notices: single
 *    selection with one change notice per item whose state moved, items'
 *    texts and data, and label editing (a refusal, the parent's answer
 *    deciding whether the label changes, Escape, the focus loss, an item
 *    deleted while its label is edited), sorting by item data, the
 *    header's, the info tip's and the double click's notices, and the
 *    status bar's part texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platDialog.h"
#include "platform/platListView.h"
#include "platform/platMsgQueue.h"
#include "platform/platStatusBar.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

// Drives the list-view control through window messages and simulated input, under a parent window
// that logs the notices it receives. ParentProc flattens every WM_NOTIFY into a Notice in gNotices
// and answers the label-edit notices from gBeginAnswer and gEndAnswer, so a test sets the answers
// first, acts, and then compares the log and the list's replies. The fixture resets these globals
// and builds a fresh parent with a three-item list before each test. The status bar test uses only
// the parent.
struct Notice {
   int32_t code;
   int32_t item;
   uint32_t oldState, newState;
   bool hasText;
   std::u16string text;
};

std::vector<Notice> gNotices;
// A nonzero begin answer refuses an edit; a nonzero end answer lets the edited text become the
// label.
intptr_t gBeginAnswer = 0, gEndAnswer = 0;

intptr_t
ParentProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message != WM_NOTIFY) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   // Each notice struct starts with a PlatNmHdr, so the code can be read first and then decides
   // which struct lParam is cast to.
   auto *hdr = reinterpret_cast<PlatNmHdr *>(lParam);
   Notice n{hdr->code, -1, 0, 0, false, u""};
   if (hdr->code == LVN_GETINFOTIPW) {
      auto *tip = reinterpret_cast<PlatNmLvGetInfoTip *>(lParam);
      // The item index becomes a single digit, which works for 0 to 9: item 1 gives "tip of 1",
      // eight characters and a NUL, well inside PLAT_INFOTIPSIZE.
      std::u16string text = u"tip of " + std::u16string(1, static_cast<char16_t>(u'0' + tip->iItem));
      std::copy(text.begin(), text.end(), tip->pszText);
      tip->pszText[text.size()] = 0;
      n.item = tip->iItem;
      // Keeps the item data as a digit rather than the tip, so a test can check that lParam was
      // filled in; data 3 is logged as "3".
      n.text = std::u16string(1, static_cast<char16_t>(u'0' + tip->lParam));
   } else if (hdr->code == LVN_COLUMNCLICK) {
      n.item = reinterpret_cast<PlatNmListView *>(lParam)->iSubItem;
   } else if (hdr->code == NM_DBLCLK) {
      n.item = reinterpret_cast<PlatNmItemActivate *>(lParam)->iItem;
   } else if (hdr->code == LVN_ITEMCHANGED || hdr->code == LVN_DELETEITEM) {
      auto *nm = reinterpret_cast<PlatNmListView *>(lParam);
      n.item = nm->iItem, n.oldState = nm->uOldState, n.newState = nm->uNewState;
   } else {
      // Takes any remaining code as a label-edit notice, so a notice with another struct needs its
      // own branch above.
      auto *info = reinterpret_cast<PlatNmLvDispInfo *>(lParam);
      n.item = info->item.iItem;
      // The flag tells a cancel (NULL text) from an edit that ended with an empty text; both leave
      // n.text empty.
      n.hasText = info->item.pszText != nullptr;
      n.text = n.hasText ? info->item.pszText : u"";
   }
   gNotices.push_back(n);
   return hdr->code == LVN_BEGINLABELEDITW ? gBeginAnswer : hdr->code == LVN_ENDLABELEDITW ? gEndAnswer : 0;
}

class PlatListViewTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The globals outlive a test, so they are reset before the windows exist and can send
      // anything.
      gNotices.clear();
      gBeginAnswer = gEndAnswer = 0;
      PlatWnd_RegisterClass("PlatListViewTestParent", ParentProc);
      parent_ = PlatWnd_CreateEx("PlatListViewTestParent", "", 0, 0, 0, 300, 200, 0);
      ASSERT_NE(parent_, 0u);
      list_ = PlatWnd_CreateChild("SysListView32", "", LVS_LIST | LVS_SINGLESEL | LVS_EDITLABELS, 0, 0,
                                  200, 160, parent_, 7, 0);
      ASSERT_NE(list_, 0u);
      for (const char16_t *name : {u"one", u"two", u"three"}) {
         // pszText is not const, so the literal is copied into a local string. That string dies
         // with the iteration, so the list has to hold its own copy once the message returns.
         std::u16string text = name;
         PlatLvItem item;
         item.mask = LVIF_TEXT | LVIF_PARAM;
         item.iItem = 100;   /* past the end: appended */
         item.pszText = text.data();
         // The data is the text's length: 3, 3 and 5. The two equal values are what the sorting
         // test needs to show stability.
         item.lParam = static_cast<intptr_t>(text.size());
         PlatWnd_Send(list_, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&item));
      }
   }
   void TearDown() override
   {
      PlatWnd_Destroy(parent_);
      PlatInput_Pump();
   }
   std::u16string Label(intptr_t index)
   {
      char16_t text[32] = {};
      // iSubItem keeps its default 0, so the label is read and not another column's text.
      PlatLvItem item;
      item.pszText = text;
      item.cchTextMax = 32;
      PlatWnd_Send(list_, LVM_GETITEMTEXTW, static_cast<uintptr_t>(index), reinterpret_cast<intptr_t>(&item));
      return text;
   }
   PlatHwnd Edit(intptr_t index)
   {
      return static_cast<PlatHwnd>(PlatWnd_Send(list_, LVM_EDITLABELW, static_cast<uintptr_t>(index), 0));
   }

   // Constructed before SetUp and destroyed after TearDown, so it outlasts the windows.
   TempRoot root_;
   PlatHwnd parent_ = 0, list_ = 0;
};

TEST_F(PlatListViewTest, OneSelectedItemAndANoticePerChangedItem)
{
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETITEMCOUNT, 0, 0), 3);
   PlatLvItem data;
   data.mask = LVIF_PARAM;
   data.iItem = 2;
   ASSERT_EQ(PlatWnd_Send(list_, LVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&data)), 1);
   EXPECT_EQ(data.lParam, 5);
   // Rows are 16 pixels high, so y = 19 falls in row 1 (16 to 31) and y = 35 below in row 2 (32 to
   // 47).
   PlatInput_Click(list_, 5, 1 * 16 + 3);   /* "two" */
   PlatInput_Click(list_, 5, 2 * 16 + 3);   /* "three" */
   // The search begins after the given index: -1 covers the whole list, while starting at 2 skips
   // the selected item itself and finds nothing.
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_SELECTED), 2);
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETNEXTITEM, 2, LVNI_SELECTED), -1);
   const uint32_t both = LVIS_SELECTED | LVIS_FOCUSED;
   std::vector<std::tuple<int32_t, uint32_t, uint32_t>> changes;
   for (const Notice &n : gNotices) {
      ASSERT_EQ(n.code, LVN_ITEMCHANGED);
      changes.emplace_back(n.item, n.oldState, n.newState);
   }
   // The old item loses its states before the new one gains them, and focus and selection change
   // together in one notice.
   EXPECT_EQ(changes, (std::vector<std::tuple<int32_t, uint32_t, uint32_t>>{
                         {1, 0, both}, {1, both, 0}, {2, 0, both}}));
   EXPECT_EQ(gNotices.size(), 3u) << "no notice for an item that did not change";
   PlatWnd_Send(list_, LVM_DELETEITEM, 0, 0);
   EXPECT_EQ(Label(0), u"two");
   // The selection belongs to the item, not the index: "three" moved from 2 to 1 when item 0 went.
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_SELECTED), 1);
   std::u16string name = u"Name";
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<intptr_t>(name.c_str())), 24);
}

TEST_F(PlatListViewTest, TheParentDecidesWhatALabelEditDoes)
{
   gBeginAnswer = 1;
   EXPECT_EQ(Edit(0), 0u) << "refused";
   gBeginAnswer = 0;
   // The cases run in order on item 0, so the label "uno" set by the first is what the later ones
   // start from.
   struct Case {
      const char *name;
      intptr_t answer;
      bool escape;
      bool hasText;
      std::u16string label;
   };
   const Case cases[] = {
      {"kept", 1, false, true, u"uno"},
      {"left to the parent", 0, false, true, u"uno"},
      {"cancelled", 1, true, false, u"uno"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      gEndAnswer = c.answer;
      gNotices.clear();
      PlatHwnd edit = Edit(0);
      ASSERT_NE(edit, 0u);
      EXPECT_EQ(PlatWnd_GetFocus(), edit);
      EXPECT_EQ(PlatWnd_Send(list_, LVM_GETEDITCONTROL, 0, 0), static_cast<intptr_t>(edit));
      // With everything selected, the typing replaces the old label instead of adding to it.
      PlatWnd_Send(edit, EM_SETSEL, 0, -1);
      PlatInput_Type(c.escape ? u"zzz" : u"uno");
      PlatInput_Key(c.escape ? VK_ESCAPE : VK_RETURN);
      EXPECT_FALSE(PlatWnd_IsWindow(edit));
      EXPECT_EQ(PlatWnd_GetFocus(), list_);
      // Exactly two: the editor also loses the focus while it closes, and that must not send a
      // second end notice.
      ASSERT_EQ(gNotices.size(), 2u);
      EXPECT_EQ(gNotices[0].code, LVN_BEGINLABELEDITW);
      EXPECT_EQ(gNotices[1].code, LVN_ENDLABELEDITW);
      EXPECT_EQ(gNotices[1].hasText, c.hasText);
      EXPECT_EQ(Label(0), c.label);
   }
   /* The focus leaving the editor ends the edit with its text. */
   gEndAnswer = 1;
   PlatHwnd edit = Edit(1);
   PlatWnd_SetText(edit, "dos");
   PlatWnd_SetFocus(parent_);
   EXPECT_FALSE(PlatWnd_IsWindow(edit));
   EXPECT_EQ(Label(1), u"dos");
   /* Deleting the item under edit cancels the edit. */
   gNotices.clear();
   edit = Edit(2);
   PlatWnd_Send(list_, LVM_DELETEITEM, 2, 0);
   EXPECT_FALSE(PlatWnd_IsWindow(edit));
   // At least two, since the deletion may add notices of its own after the edit's begin and end.
   ASSERT_GE(gNotices.size(), 2u);
   EXPECT_EQ(gNotices[1].code, LVN_ENDLABELEDITW);
   EXPECT_FALSE(gNotices[1].hasText);
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETITEMCOUNT, 0, 0), 2);
}



/* Orders by item data, descending when the sort value says so; equal data keep their order. */
int
ByLength(intptr_t a, intptr_t b, intptr_t descending)
{
   int result = a < b ? -1 : a > b ? 1 : 0;
   // Negating leaves 0 as 0, so ties stay ties in both directions.
   return descending != 0 ? -result : result;
}

TEST_F(PlatListViewTest, SortingAndThePointersNotices)
{
   std::u16string four = u"four";
   PlatLvItem item;
   item.mask = LVIF_TEXT | LVIF_PARAM;
   item.iItem = 100;
   item.pszText = four.data();
   item.lParam = 3;   /* as long as "one" and "two" for the sort */
   PlatWnd_Send(list_, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&item));
   // wParam reaches the compare function as its third argument, so 1 asks for descending order:
   // data 3, 3, 5, 3 become 5, 3, 3, 3, with the equal ones in insertion order.
   ASSERT_EQ(PlatWnd_Send(list_, LVM_SORTITEMS, 1, reinterpret_cast<intptr_t>(&ByLength)), 1);
   EXPECT_EQ(Label(0), u"three");
   EXPECT_EQ(Label(1), u"one");
   EXPECT_EQ(Label(2), u"two");
   EXPECT_EQ(Label(3), u"four");
   EXPECT_EQ(PlatWnd_Send(list_, LVM_SORTITEMS, 0, 0), 0) << "no compare function";

   gNotices.clear();
   PlatListView_ClickColumn(list_, 2);
   EXPECT_EQ(PlatListView_GetInfoTip(list_, 1), u"tip of 1");
   EXPECT_EQ(PlatListView_GetInfoTip(list_, 9), u"") << "no item: no notice";
   // The position is packed with y in the high 16 bits and x in the low ones: y = 35 and x = 5 hit
   // row 2.
   PlatWnd_Send(list_, WM_LBUTTONDBLCLK, 0, static_cast<intptr_t>((2 * 16 + 3) << 16 | 5));
   std::vector<std::pair<int32_t, int32_t>> notices;
   for (const Notice &n : gNotices) {
      notices.emplace_back(n.code, n.item);
   }
   const uint32_t both = LVIS_SELECTED | LVIS_FOCUSED;
   // Row 2 was not selected before, so its state change comes ahead of the double click. The
   // request for item 9 leaves no entry.
   EXPECT_EQ(notices, (std::vector<std::pair<int32_t, int32_t>>{
                         {LVN_COLUMNCLICK, 2}, {LVN_GETINFOTIPW, 1}, {LVN_ITEMCHANGED, 2}, {NM_DBLCLK, 2}}));
   EXPECT_EQ(gNotices[1].text, u"3") << "the tip's notice carries the item data";
   EXPECT_EQ(PlatWnd_Send(list_, LVM_GETITEMSTATE, 2, both), static_cast<intptr_t>(both));
}

TEST_F(PlatListViewTest, StatusBarKeepsItsPartsTexts)
{
   PlatHwnd bar = PlatWnd_CreateChild(PLAT_STATUSCLASSNAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent_, 9, 0);
   ASSERT_NE(bar, 0u);
   EXPECT_EQ(PlatWnd_Send(bar, SB_GETTEXTLENGTHW, 0, 0), 0);
   std::u16string text = u"Searching.";
   EXPECT_EQ(PlatWnd_Send(bar, SB_SETTEXTW, 0, reinterpret_cast<intptr_t>(text.c_str())), 1);
   // wParam is the part's index; the lengths below show that each part keeps its own text.
   PlatWnd_Send(bar, SB_SETTEXTW, 1, reinterpret_cast<intptr_t>(u"part one"));
   EXPECT_EQ(PlatWnd_Send(bar, SB_GETTEXTLENGTHW, 0, 0), 10);
   char16_t out[32] = {};
   EXPECT_EQ(PlatWnd_Send(bar, SB_GETTEXTW, 0, reinterpret_cast<intptr_t>(out)), 10);
   EXPECT_EQ(std::u16string(out), text);
   // A NULL text empties part 0 and leaves the eight characters of part 1 alone.
   PlatWnd_Send(bar, SB_SETTEXTW, 0, 0);
   EXPECT_EQ(PlatWnd_Send(bar, SB_GETTEXTLENGTHW, 0, 0), 0);
   EXPECT_EQ(PlatWnd_Send(bar, SB_GETTEXTLENGTHW, 1, 0), 8);
}

}  // namespace
