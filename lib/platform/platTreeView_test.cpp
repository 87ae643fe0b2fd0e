/*
 * platTreeView_test.cpp --
 *
 *    The tree view and combo-box models: items in insertion order under
 *    their parents, their texts, images, data and states, the selection
 *    and expansion notices with the old and new items, clicks and keys;
 *    the combo box's entries, selection, exact lookup and key choices;
 *    and a child placed after a sibling in its parent's order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platDialog.h"
#include "platform/platTreeView.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

// One WM_NOTIFY flattened while ParentProc handles it, so a test can check it after the sender's
// structure is gone.
struct Notice {
   int32_t code;
   uint32_t action;
   PlatTreeItem oldItem, newItem;
   intptr_t newParam;
};

// ParentProc is a plain function with no way to the fixture, so what it receives collects here and
// in gCommands until a test looks.
std::vector<Notice> gNotices;
std::vector<uintptr_t> gCommands;

intptr_t
ParentProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_NOTIFY) {
      // Each WM_NOTIFY is read as a tree view notice without a look at hdr.code first, so a
      // control that sends another structure needs a check here before it is put under this
      // parent.
      auto *nm = reinterpret_cast<const PlatNmTreeView *>(lParam);
      gNotices.push_back({nm->hdr.code, nm->action, nm->itemOld.hItem, nm->itemNew.hItem, nm->itemNew.lParam});
      return 0;
   }
   if (message == WM_COMMAND) {
      gCommands.push_back(wParam);
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

class PlatTreeViewTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The static registers the class once per process, in the first SetUp; later tests only
      // assert the kept result.
      static bool registered = PlatWnd_RegisterClass("PlatTreeViewTestParent", ParentProc);
      ASSERT_TRUE(registered);
      // The lists outlive the fixture, and an earlier test's entries would add to the counts
      // checked here.
      gNotices.clear();
      gCommands.clear();
      parent_ = PlatWnd_Create("PlatTreeViewTestParent", "", 0);
      ASSERT_NE(parent_, 0u);
   }
   // Runs after a failed ASSERT too, even one in SetUp, when parent_ may still be 0.
   void TearDown() override { PlatWnd_Destroy(parent_); }

   PlatTreeItem Insert(PlatHwnd tree, PlatTreeItem parent, PlatTreeItem after, const char16_t *text,
                       intptr_t param)
   {
      // The item takes a mutable pointer, hence the copy of the literal. It ends with this call,
      // so a test that reads the text back later relies on the tree having kept it.
      std::u16string t = text;
      PlatTvInsert tvi = {parent, after, {}};
      tvi.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
      tvi.item.pszText = t.data();
      tvi.item.lParam = param;
      // The normal image starts at -1 and the selected one at 2, so a later write of iImage alone
      // shows as a change from -1.
      tvi.item.iImage = -1;
      tvi.item.iSelectedImage = 2;
      return static_cast<PlatTreeItem>(PlatWnd_Send(tree, TVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&tvi)));
   }
   static std::u16string TextOf(PlatHwnd tree, PlatTreeItem item)
   {
      // Zero-filled, so a message that writes nothing reads as an empty text.
      char16_t buffer[64] = {};
      PlatTvItem tvi;
      tvi.mask = TVIF_TEXT;
      tvi.hItem = item;
      tvi.pszText = buffer;
      tvi.cchTextMax = 64;
      PlatWnd_Send(tree, TVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&tvi));
      return buffer;
   }
   static PlatTreeItem Next(PlatHwnd tree, uint32_t flag, PlatTreeItem item)
   {
      return static_cast<PlatTreeItem>(PlatWnd_Send(tree, TVM_GETNEXTITEM, flag, static_cast<intptr_t>(item)));
   }

   TempRoot root_;
   PlatHwnd parent_ = 0;
};

TEST_F(PlatTreeViewTest, ItemsNoticesClicksAndKeys)
{
   PlatHwnd tree = PlatWnd_CreateChild("SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 200, parent_, 1014, 0);
   ASSERT_NE(tree, 0u);
   PlatTreeItem root = Insert(tree, TVI_ROOT, TVI_LAST, u"root", 10);
   // The calls are out of display order on purpose: b alone, then a before it, then c behind a,
   // which gives a, c, b.
   PlatTreeItem b = Insert(tree, root, TVI_LAST, u"b", 12);
   PlatTreeItem a = Insert(tree, root, TVI_FIRST, u"a", 11);
   PlatTreeItem c = Insert(tree, root, a, u"c", 13);   /* after a */
   // The count takes in the three children although the root is still collapsed.
   EXPECT_EQ(PlatWnd_Send(tree, TVM_GETCOUNT, 0, 0), 4);
   EXPECT_EQ(Next(tree, TVGN_ROOT, 0), root);
   EXPECT_EQ(Next(tree, TVGN_CHILD, root), a);
   EXPECT_EQ(Next(tree, TVGN_NEXT, a), c);
   EXPECT_EQ(Next(tree, TVGN_NEXT, c), b);
   // The last sibling answers 0; the walk does not climb to the parent's level.
   EXPECT_EQ(Next(tree, TVGN_NEXT, b), 0u);
   EXPECT_EQ(Next(tree, TVGN_PARENT, b), root);
   EXPECT_EQ(TextOf(tree, c), u"c");

   /* Images and data, read and written. */
   PlatTvItem set;
   // Only TVIF_IMAGE is in the mask, so the selected image and the data read back below must be
   // the ones Insert gave.
   set.mask = TVIF_IMAGE;
   set.hItem = a;
   set.iImage = 2;
   EXPECT_EQ(PlatWnd_Send(tree, TVM_SETITEMW, 0, reinterpret_cast<intptr_t>(&set)), 1);
   PlatTvItem got;
   got.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM | TVIF_STATE;
   got.hItem = a;
   EXPECT_EQ(PlatWnd_Send(tree, TVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&got)), 1);
   EXPECT_EQ(got.iImage, 2);
   EXPECT_EQ(got.iSelectedImage, 2);
   EXPECT_EQ(got.lParam, 11);
   EXPECT_EQ(got.state & TVIS_EXPANDED, 0u);

   /* Expanding tells the parent once; an item that is expanded already, not again. */
   EXPECT_EQ(PlatWnd_Send(tree, TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(root)), 1);
   // The result is 1 for the repeated call as well: it reports success, not a change. Only the
   // count of notices tells the two calls apart.
   EXPECT_EQ(PlatWnd_Send(tree, TVM_EXPAND, TVE_EXPAND, static_cast<intptr_t>(root)), 1);
   ASSERT_EQ(gNotices.size(), 1u);
   EXPECT_EQ(gNotices[0].code, TVN_ITEMEXPANDEDW);
   EXPECT_EQ(gNotices[0].action, static_cast<uint32_t>(TVE_EXPAND));
   EXPECT_EQ(gNotices[0].newItem, root);

   /* Selecting: the old and the new item; the same item again is no change. */
   gNotices.clear();
   EXPECT_EQ(PlatWnd_Send(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<intptr_t>(c)), 1);
   EXPECT_EQ(PlatWnd_Send(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<intptr_t>(c)), 1);
   ASSERT_EQ(gNotices.size(), 1u);
   EXPECT_EQ(gNotices[0].code, TVN_SELCHANGEDW);
   EXPECT_EQ(gNotices[0].oldItem, 0u);
   EXPECT_EQ(gNotices[0].newItem, c);
   EXPECT_EQ(gNotices[0].newParam, 13);
   EXPECT_EQ(Next(tree, TVGN_CARET, 0), c);

   /* A click on b's row (root, a, c, b: the fourth), then Up to c and Left on the root. */
   gNotices.clear();
   PlatRect r = {};
   ASSERT_TRUE(PlatTree_GetItemRect(tree, b, &r));
   EXPECT_EQ(r.top, 3 * kTreeItemHeight);
   // b's row starts at 3 * 16 = 48, so the click lands at y = 50, inside the fourth row. This
   // needs the root expanded above; collapsed, it would hide b.
   PlatInput_Click(tree, 5, r.top + 2);
   ASSERT_EQ(gNotices.size(), 1u);
   EXPECT_EQ(gNotices[0].action, static_cast<uint32_t>(TVC_BYMOUSE));
   EXPECT_EQ(gNotices[0].oldItem, c);
   EXPECT_EQ(gNotices[0].newItem, b);
   // The click has to bring the focus, because nothing else here sets it before the key input that
   // follows.
   EXPECT_EQ(PlatWnd_GetFocus(), tree);
   PlatInput_Key(VK_UP);
   EXPECT_EQ(Next(tree, TVGN_CARET, 0), c);
   // Selecting by message sends a notice too, so the list is cleared after it and holds only what
   // the Left key causes.
   PlatWnd_Send(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<intptr_t>(root));
   gNotices.clear();
   PlatInput_Key(VK_LEFT);
   ASSERT_EQ(gNotices.size(), 1u);
   EXPECT_EQ(gNotices[0].code, TVN_ITEMEXPANDEDW);
   EXPECT_EQ(gNotices[0].action, static_cast<uint32_t>(TVE_COLLAPSE));
   EXPECT_FALSE(PlatTree_GetItemRect(tree, b, &r)) << "hidden under the collapsed root";
   EXPECT_EQ(PlatWnd_Send(tree, TVM_SELECTITEM, TVGN_CARET, 12345), 0) << "no such item";
}

TEST_F(PlatTreeViewTest, DropDownListEntriesSelectionAndKeys)
{
   PlatHwnd combo = PlatWnd_CreateChild("COMBOBOX", "", static_cast<uint32_t>(CBS_DROPDOWNLIST) | WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, parent_,
                                        1011, 0);
   ASSERT_NE(combo, 0u);
   for (const char16_t *text : {u"b", u"a"}) {
      PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text));
   }
   // Without CBS_SORT the entries stay as added, b then a; Z goes in at place 0, giving Z, b, a,
   // the order the indexes below count on.
   EXPECT_EQ(PlatWnd_Send(combo, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(u"Z")), 0);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCOUNT, 0, 0), 3);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), CB_ERR);
   // A start of -1 searches from the first entry; "A" meets "a" at index 2.
   EXPECT_EQ(PlatWnd_Send(combo, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1), reinterpret_cast<intptr_t>(u"A")), 2)
      << "without regard to case";
   EXPECT_EQ(PlatWnd_Send(combo, CB_SETCURSEL, 1, 0), 1);
   EXPECT_EQ(PlatWnd_GetText(combo), "b");
   char16_t text[8] = {};
   // The result is the length without the terminator, 1 for "a".
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETLBTEXT, 2, reinterpret_cast<intptr_t>(text)), 1);
   EXPECT_EQ(std::u16string(text), u"a");
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETLBTEXTLEN, 3, 0), CB_ERR);

   /* Keys choose and tell the parent; at the end nothing moves and nothing is told. */
   PlatWnd_SetFocus(combo);
   // The selection goes from 1 to 2, the last entry, so the second Down has nowhere to go.
   PlatInput_Key(VK_DOWN);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), 2);
   PlatInput_Key(VK_DOWN);
   // gCommands has not been cleared since SetUp, so a count of one also shows that CB_SETCURSEL
   // sent no CBN_SELCHANGE.
   ASSERT_EQ(gCommands.size(), 1u);
   EXPECT_EQ(gCommands[0], PlatCtl_CommandParam(1011, CBN_SELCHANGE));
   /* Deleting the selected entry leaves none selected; inserting before the selection moves it. */
   EXPECT_EQ(PlatWnd_Send(combo, CB_DELETESTRING, 2, 0), 2);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), CB_ERR);
   EXPECT_EQ(PlatWnd_GetText(combo), "");
   PlatWnd_Send(combo, CB_SETCURSEL, 1, 0);
   PlatWnd_Send(combo, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(u"first"));
   // With Z, b left and b selected at 1, the new first entry pushes b to 2; the selection follows
   // the entry, not the index.
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), 2);
   PlatWnd_Send(combo, CB_RESETCONTENT, 0, 0);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCOUNT, 0, 0), 0);
}

TEST_F(PlatTreeViewTest, AChildPlacedAfterASibling)
{
   PlatHwnd first = PlatWnd_CreateChild("STATIC", "", WS_CHILD, 0, 0, 10, 10, parent_, 1, 0);
   PlatHwnd second = PlatWnd_CreateChild("STATIC", "", WS_CHILD, 0, 0, 10, 10, parent_, 2, 0);
   PlatHwnd third = PlatWnd_CreateChild("STATIC", "", WS_CHILD, 0, 0, 10, 10, parent_, 3, 0);
   // One call both moves the window behind first in the order and gives it a new place and size.
   EXPECT_TRUE(PlatWnd_SetPos(third, first, 5, 6, 20, 30, SWP_NOACTIVATE));
   EXPECT_EQ(PlatWnd_GetChildren(parent_), (std::vector<PlatHwnd>{first, third, second}));
   PlatRect r = {};
   PlatWnd_GetClientRect(third, &r);
   // Client coordinates start at 0, so the right edge is the width 20, not 5 + 20.
   EXPECT_EQ(r.right, 20);
   // The flags switch off order, place and size alike, so the zeros passed for them must change
   // nothing.
   EXPECT_TRUE(PlatWnd_SetPos(first, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER));
   EXPECT_EQ(PlatWnd_GetChildren(parent_), (std::vector<PlatHwnd>{first, third, second}));
   // SWP_NOZORDER is left out here, so the order does change: first leaves the front and goes in
   // behind second.
   PlatWnd_SetPos(first, second, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
   EXPECT_EQ(PlatWnd_GetChildren(parent_), (std::vector<PlatHwnd>{third, second, first}));
}

}  // namespace
