/*
 * propertyList_test.cpp --
 *
 *    The property-list control on a page of the window model, driven by
 *    the input driver: what a row draws (gutter, grid, header, colours,
 *    masks, cut values), the editors that clicks, keys and typing open,
 *    commits and cancels, the splitter drag, navigation, the items' value
 *    types and options, the drop-down and browse editors, and the vetoes
 *    of a page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "halden/haldenTestSupport.h"
#include "halden/propertyBrowse.h"
#include "halden/propertyEditors.h"
#include "halden/propertyList.h"
#include "platform/platDialog.h"
#include "platform/platWndLib.h"

namespace {

// The list's dialog id, which Open also uses as the control id unless a test passes another.
const int32_t kListId = 1022;

/* A page: reflects what the control needs and records the notices it gets. */
class TestPage : public PlatDialogImpl {
public:
   struct Command {
      uint32_t id, code;
      PlatHwnd control;
   };
   // Records notices and commands, and decides which messages go back to the control. The
   // reflection is essential: without it rows would be neither measured nor drawn, no editor would
   // open on a selection change, and deleted rows would not free their items.
   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t) override
   {
      if (message == WM_INITDIALOG) {
         result = 0;
         return true;
      }
      if (message == WM_NOTIFY) {
         auto *nm = reinterpret_cast<const NMPROPERTYLIST *>(lParam);
         // Only the code and the item are kept, since the record itself lives on the stack of the
         // control's Notify.
         notices.push_back({nm->hdr.code, nm->prop});
         // The veto applies to PLN_ITEMCHANGING alone; clicks and selection changes are answered
         // 0, so they always go ahead.
         result = nm->hdr.code == PLN_ITEMCHANGING ? vetoChanging : 0;
         return true;
      }
      if (message == WM_COMMAND) {
         uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
         commands.push_back({id, code, static_cast<PlatHwnd>(lParam)});
         // Commands of the list itself are reflected to it. Those of an item with a command id
         // stay here and get the page's answer, so a test that wants to refuse or watch a command
         // must first give the item an id other than 0.
         if (static_cast<PlatHwnd>(lParam) == list.m_hWnd || id == 0 || code == LBN_SELCHANGE) {
            return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
         }
         // A handler, once set, decides the answer and refuse is no longer looked at.
         if (onCommand) {
            result = onCommand(id, code, static_cast<PlatHwnd>(lParam));
         } else {
            result = refuse;
         }
         return true;
      }
      return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
   }
   std::vector<int32_t> Codes() const
   {
      std::vector<int32_t> out;
      for (const auto &n : notices) {
         out.push_back(n.first);
      }
      return out;
   }
   std::vector<uint32_t> CommandCodes(uint32_t id) const
   {
      std::vector<uint32_t> out;
      for (const Command &c : commands) {
         if (c.id == id) {
            out.push_back(c.code);
         }
      }
      return out;
   }

   CPropertyListCtrl list;
   std::vector<std::pair<int32_t, IProperty *>> notices;
   std::vector<Command> commands;
   // The answer to PLN_ITEMCHANGING; any value but 0 vetoes the change.
   intptr_t vetoChanging = 0;
   // The answer to an item's WM_COMMAND while no handler is set; non-zero refuses.
   intptr_t refuse = 0;
   std::function<intptr_t(uint32_t, uint32_t, PlatHwnd)> onCommand;
};

// A VT_I4 variant. It owns no memory, so the tests do not clear it.
VARIANT
Int(int32_t n)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_I4;
   v.lVal = n;
   return v;
}

std::u16string
TextOf(IProperty *prop)
{
   std::u16string text(prop->GetValueTextLength() + 1, u'\0');
   if (!prop->GetValueText(text.data(), text.size())) {
      return u"<none>";
   }
   text.resize(text.size() - 1);
   return text;
}

// Each test gets a fresh page. Open must be called before the list is used, since it is what
// attaches the control to a window.
class PropertyListTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      // Drops beeps left from earlier, so that a test reading them sees only its own.
      PlatSys_TakeBeeps();
   }
   void TearDown() override
   {
      if (page_.m_hWnd != 0) {
         // Destroying the page empties the list and posts closes to editors; the pump after it
         // delivers what is still queued before the base class tears down.
         PlatWnd_Destroy(page_.m_hWnd);
      }
      PlatInput_Pump();
      HaldenTest::TearDown();
   }
   /* A page of 300 x 162 pixels whose list box is its property list, the split at 100. */
   CPropertyListCtrl &Open(uint32_t style, uint32_t controlId = kListId)
   {
      PlatDlgTemplate t;
      t.cx = 200;
      t.cy = 120;
      t.style = WS_VISIBLE;
      t.items = {{kListId, "LISTBOX",
                  WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_OWNERDRAWVARIABLE |
                     LBS_NOINTEGRALHEIGHT,
                  0, 0, 200, 100, ""},
                 {IDOK, "BUTTON", WS_TABSTOP | BS_DEFPUSHBUTTON, 100, 104, 40, 14, "OK"}};
      page_.Create(&t, 0);
      CPropertyListCtrl &list = page_.list;
      // Attaching sizes the control and would halve the width, so the fixed split of 100 is set
      // afterwards.
      list.AttachControl(PlatWnd_GetDlgItem(page_.m_hWnd, kListId), controlId);
      list.m_style = style;
      list.m_split = 100;
      list.m_splitFixed = true;
      // Sent again because attaching already copied the style into the drawing data, before the
      // test's style was set.
      PlatWnd_Send(list.m_hWnd, WM_SETTINGCHANGE, 0, 0);
      return list;
   }
   PlatHwnd Ok() { return PlatWnd_GetDlgItem(page_.m_hWnd, IDOK); }
   /* The y of the middle of a list row. */
   int32_t RowY(int32_t listIndex) { return listIndex * 16 + 8; }
   // The text in the open editor, which may differ from the item's value until a commit.
   std::u16string EditorText() { return WindowText16(page_.list.EditorWindow()); }

   TestPage page_;
};

// Checks the gutter geometry against the surface log. With a split of 100 the cells start at x0 =
// 14, so the vertical line is expected at 114.
TEST_F(PropertyListTest, GutterRowDrawsItsFillsAndGridLines)
{
   CPropertyListCtrl &list = Open(PLS_GUTTER);
   IProperty *item = list.AppendProperty(CreateTextProperty(u"Name", u"value", 0));
   ASSERT_NE(item, nullptr);
   PlatRect row = {};
   PlatWnd_Send(list.m_hWnd, LB_GETITEMRECT, 0, reinterpret_cast<intptr_t>(&row));
   EXPECT_EQ(row.bottom - row.top, 16) << "tmHeight + 3";
   // Painting happens in the message loop, so the log is read only after a pump.
   PlatInput_Pump();
   std::vector<PlatGdiFill> fills = PlatGdi_GetSurfaceFills(list.m_hWnd);
   EXPECT_NE(std::find(fills.begin(), fills.end(), PlatGdiFill{{0, 0, 14, 16}, 0x00C8D0D4}),
             fills.end());
   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(list.m_hWnd);
   auto hasLine = [&](PlatRect r) {
      return std::any_of(log.begin(), log.end(), [&](const PlatGdiDrawing &d) {
         return d.kind == PlatGdiDrawing::LINE && d.rect == r;
      });
   };
   // The gutter's last column, 14 - 1, from the top to the full row height.
   EXPECT_TRUE(hasLine({13, 0, 13, 16})) << "the gutter's line";
   EXPECT_TRUE(hasLine({14, 15, row.right, 15})) << "the bottom line";
   // Ends at 15, where the bottom line begins.
   EXPECT_TRUE(hasLine({114, 0, 114, 15})) << "the grid line at x0 + split";
   auto label = std::find_if(log.begin(), log.end(), [](const PlatGdiDrawing &d) {
      return d.kind == PlatGdiDrawing::TEXT && d.text == u"Name";
   });
   ASSERT_NE(label, log.end());
   // The label cell starts at 14 and its text 2 pixels further in.
   EXPECT_EQ(label->rect.left, 16);
}

TEST_F(PropertyListTest, HeaderRowDrawsCaptionsAndOpensNoEditor)
{
   CPropertyListCtrl &list = Open(PLS_HEADER);
   ASSERT_TRUE(list.AddHeaderRow(u"Host", u"Guest"));
   list.AppendProperty(CreateTextProperty(u"a", u"b", 0));
   // Two rows in the list box, but the header is not counted.
   EXPECT_EQ(list.GetCount(), 1);
   PlatInput_Pump();
   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(list.m_hWnd);
   for (const char16_t *caption : {u"Host", u"Guest"}) {
      auto it = std::find_if(log.begin(), log.end(), [&](const PlatGdiDrawing &d) {
         return d.kind == PlatGdiDrawing::TEXT && d.text == caption;
      });
      ASSERT_NE(it, log.end());
      EXPECT_EQ(it->color, PlatGdi_GetSysColor(COLOR_WINDOWTEXT));
      // Without a gutter the label cell starts at 0 and the value cell at 101; each caption is
      // indented by 2.
      EXPECT_EQ(it->rect.left, caption[0] == u'H' ? 2 : 103);
   }
   std::vector<PlatGdiFill> fills = PlatGdi_GetSurfaceFills(list.m_hWnd);
   EXPECT_NE(std::find(fills.begin(), fills.end(),
                       PlatGdiFill{{0, 0, 100, 16}, PlatGdi_GetSysColor(COLOR_BTNFACE)}),
             fills.end());
   // Attaching the control has already sent a PLN_SELCHANGED, so the record is emptied before the
   // click that must send nothing.
   page_.notices.clear();
   PlatInput_Click(list.m_hWnd, 150, RowY(0));
   EXPECT_EQ(list.EditorWindow(), 0u);
   EXPECT_TRUE(page_.Codes() == std::vector<int32_t>{}) << "only the header row: no PLN_SELCHANGED";
   // Property index 0 is list row 1, while -1 passes through unshifted and clears the selection.
   list.SelectRow(0);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, LB_GETCURSEL, 0, 0), 1);
   list.SelectRow(-1);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, LB_GETCURSEL, 0, 0), -1);
}

TEST_F(PropertyListTest, RowsDrawSelectedDisabledMaskedAndLongValues)
{
   CPropertyListCtrl &list = Open(0);
   list.m_split = 60;
   IProperty *selected = list.AppendProperty(CreateTextProperty(u"Sel", u"x", 0));
   IProperty *disabled = list.AppendProperty(CreateTextProperty(u"Off", u"y", 0));
   VARIANT secret = MakeStringVariant(u"abcd");
   list.AppendProperty(CreatePasswordProperty(u"Pass", secret, 0));
   VariantClear(&secret);
   list.AppendProperty(CreateTextProperty(u"Long", u"a value much longer than its cell of the row", 0));
   // The result 1 says that the row was found and marked for redrawing.
   EXPECT_EQ(SetPropertyEnabled(&list, disabled, false), 1);
   EXPECT_FALSE(disabled->IsPropertyEnabled());
   // This item never joins a list, so no row deletes it and the test has to.
   IProperty *stray = CreateTextProperty(u"Stray", u"", 0);
   EXPECT_EQ(SetPropertyEnabled(&list, stray, true), -1) << "no row";
   EXPECT_EQ(SetPropertyEnabled(&list, nullptr, true), 0);
   delete stray;
   PlatWnd_Send(list.m_hWnd, LB_SETCURSEL, 0, 0);
   (void)selected;
   PlatInput_Pump();
   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(list.m_hWnd);
   // Searches from the end, because a row may have been painted more than once and only its latest
   // look counts.
   auto last = [&](const std::u16string &text) {
      auto it = std::find_if(log.rbegin(), log.rend(), [&](const PlatGdiDrawing &d) {
         return d.kind == PlatGdiDrawing::TEXT && d.text == text;
      });
      return it == log.rend() ? PlatGdiDrawing{} : *it;
   };
   EXPECT_EQ(last(u"Sel").color, PlatGdi_GetSysColor(COLOR_HIGHLIGHTTEXT));
   EXPECT_EQ(last(u"Off").color, PlatGdi_GetSysColor(COLOR_GRAYTEXT));
   EXPECT_EQ(last(u"y").color, PlatGdi_GetSysColor(COLOR_GRAYTEXT));
   EXPECT_EQ(last(u"****").kind, PlatGdiDrawing::TEXT) << "one mask character per character";
   // The log keeps the full text beside what was shown, so the entry is found by the full value
   // and the cut checked on the other.
   PlatGdiDrawing longValue = last(u"a value much longer than its cell of the row");
   EXPECT_NE(longValue.flags & DT_END_ELLIPSIS, 0u);
   EXPECT_EQ(longValue.shown.substr(longValue.shown.size() - 3), u"...");
}

// A paired row has one editor for each column. The test reaches both by the mouse and then crosses
// between them by keys, comparing the control's editor with the window each half reports.
TEST_F(PropertyListTest, ClicksOpenTheEditorOfTheColumnAndArrowsMoveBetweenThem)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *edit = CreateEditListPair(u"Host", {u"", u"one", u"two"}, u"Guest", u"g", 1, 0);
   list.AppendProperty(edit);
   // The left half. It has no row of its own and is reached only through the main item.
   IProperty *host = edit->GetPartner();
   PlatRect r = {};

   PlatInput_Click(list.m_hWnd, 40, RowY(0));   /* left of the boundary */
   ASSERT_NE(list.EditorWindow(), 0u);
   EXPECT_EQ(list.EditorWindow(), host->GetEditorWindow());
   PlatWnd_GetWindowRect(list.EditorWindow(), &r);
   int32_t x = r.left, y = r.top;
   PlatWnd_ScreenToClient(list.m_hWnd, &x, &y);
   EXPECT_EQ(x, 0);
   // From 0 to split - 1 is 99 pixels, which leaves the grid line at 100 uncovered. The top is 1
   // for the same reason.
   EXPECT_EQ(r.right - r.left, 99) << "the label cell [x0, x0 + split - 1]";
   EXPECT_EQ(y, 1);

   PlatInput_Click(list.m_hWnd, 160, RowY(0));   /* right of it */
   ASSERT_NE(list.EditorWindow(), 0u);
   EXPECT_EQ(list.EditorWindow(), edit->GetEditorWindow());
   PlatWnd_GetWindowRect(list.EditorWindow(), &r);
   x = r.left;
   y = r.top;
   PlatWnd_ScreenToClient(list.m_hWnd, &x, &y);
   EXPECT_EQ(x, 101) << "the value cell from x0 + split + 1";

   /* Left at the start of the value editor moves to the label editor, Right at the end back. */
   PlatWnd_Send(list.EditorWindow(), EM_SETSEL, 0, 0);
   PlatInput_Key(VK_LEFT);
   EXPECT_EQ(list.EditorWindow(), host->GetEditorWindow());
   auto *drop = static_cast<CPropertyListItem *>(host)->ListWindow();
   ASSERT_NE(drop, nullptr);
   // The list editor is made of several windows; the key has to go to its inner edit field.
   PlatWnd_SetFocus(drop->m_edit.m_hWnd);
   // Both non-empty options have three characters, so 3 is the end of the text and Right leaves
   // the field.
   PlatWnd_Send(drop->m_edit.m_hWnd, EM_SETSEL, 3, 3);
   PlatInput_Key(VK_RIGHT);
   EXPECT_EQ(list.EditorWindow(), edit->GetEditorWindow());
}

TEST_F(PropertyListTest, SplitterDragMovesTheSplitByTheClampedDistance)
{
   CPropertyListCtrl &list = Open(0);
   list.AppendProperty(CreateTextProperty(u"a", u"b", 0));
   PlatRect client = {};
   PlatWnd_GetClientRect(list.m_hWnd, &client);
   // With the boundary at 100 the splitter zone is 97 to 103. The grab at 102 is inside it and off
   // centre, which shows that the split moves by the distance and does not jump to the pointer.
   PlatInput_ButtonDown(list.m_hWnd, 102, RowY(0));   /* 2 pixels from the boundary */
   // The bar is drawn on the page, not on the list, so the page's log is counted.
   size_t before = PlatGdi_GetSurfaceDrawings(page_.m_hWnd).size();
   PlatInput_MouseMove(list.m_hWnd, 120, RowY(0));
   PlatInput_MouseMove(list.m_hWnd, 2000, RowY(0));   /* far outside */
   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(page_.m_hWnd);
   std::vector<PlatGdiDrawing> bars(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
   // The first move has nothing to erase and draws one bar. The second erases it at 120 and draws
   // at the clamp, ten pixels from the right edge.
   ASSERT_EQ(bars.size(), 3u) << "drawn at 120, then erased there and drawn at the clamp";
   for (const PlatGdiDrawing &bar : bars) {
      EXPECT_EQ(bar.kind, PlatGdiDrawing::PATBLT);
      EXPECT_EQ(bar.flags, PATINVERT);
      EXPECT_EQ(bar.rect.right - bar.rect.left, 2);
      EXPECT_LE(bar.rect.left, client.right - 10);
      EXPECT_EQ(PlatGdi_GetPatternRows(bar.brush)[0], 0x5555);
   }
   EXPECT_EQ(bars[2].rect.left, client.right - 10);
   PlatInput_ButtonUp(list.m_hWnd, 2000, RowY(0));
   // The release at 2000 is clamped in the same way, and the 2 pixels between boundary and grab
   // are kept: from 102 to the clamp, added to 100.
   EXPECT_EQ(list.m_split, 100 + (client.right - 10) - 102);

   /* Without the split-fixed flag a resize halves the width. */
   list.m_splitFixed = false;
   PlatWnd_SetPos(list.m_hWnd, 0, 0, 0, 240, 100, SWP_NOMOVE | SWP_NOZORDER);
   // Sent directly, so the resize handling runs at once; half of 240 is 120.
   PlatWnd_Send(list.m_hWnd, WM_SIZE, SIZE_RESTORED, 0);
   EXPECT_EQ(list.m_split, 120);
}

// The return value is the point here: 1 when the list cannot move and the editor may use the key,
// 0 when the list took it.
TEST_F(PropertyListTest, NavigationKeysAtTheEnds)
{
   CPropertyListCtrl &list = Open(0);
   list.AppendProperty(CreateTextProperty(u"first", u"1", 0));
   list.AppendProperty(CreateTextProperty(u"last", u"2", 0));
   list.SelectRow(0);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, PLM_NAVIGATE, VK_UP, 0), 1);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, PLM_NAVIGATE, VK_DOWN, 0), 0);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, LB_GETCURSEL, 0, 0), 1);
   // The list box itself raises nothing for a selection set by message, so the open editor proves
   // that the command went to the page and came back.
   EXPECT_NE(list.EditorWindow(), 0u) << "the parent reflected LBN_SELCHANGE";
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, PLM_NAVIGATE, VK_DOWN, 0), 1);
   /* The edit editor leaves the key to itself when the list did not use it. */
   PlatWnd_SetFocus(list.EditorWindow());
   PlatInput_Key(VK_DOWN);
   EXPECT_EQ(PlatWnd_Send(list.m_hWnd, LB_GETCURSEL, 0, 0), 1);
}

TEST_F(PropertyListTest, TypingSpaceAndF2StartEditing)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *item = list.AppendProperty(CreateTextProperty(u"name", u"old", 0));
   // Selecting by index opens no editor, so it is the typed letter that must open one.
   list.SelectRow(0);
   PlatWnd_SetFocus(list.m_hWnd);
   PlatInput_Char(u'n');
   ASSERT_NE(list.EditorWindow(), 0u);
   EXPECT_EQ(EditorText(), u"n") << "the letter in place of the selected text";
   EXPECT_EQ(PlatWnd_GetFocus(), list.EditorWindow());
   PlatInput_Key(VK_ESCAPE);
   // Cancelling opens the editor again on the same row, now with the item's unchanged value.
   EXPECT_EQ(EditorText(), u"old");
   for (uint32_t vk : {VK_SPACE, VK_F2}) {
      PlatWnd_SetFocus(list.m_hWnd);
      PlatInput_Key(vk);
      // The window is asked from the item after the key, since giving the list the focus creates
      // an open editor anew and an older handle would be stale.
      EXPECT_EQ(PlatWnd_GetFocus(), item->GetEditorWindow());
   }
}

// One way of leaving the editor, with the value expected afterwards. An empty typed text means
// that nothing is typed at all.
struct CommitCase {
   const char *name;
   std::u16string typed;
   bool enter;         /* Enter, else the focus leaves for the OK button */
   std::u16string value;
   bool committed;
};

// Enter takes the text as it stands, while losing the focus strips the blanks at both ends. If
// nothing was typed, losing the focus counts as a cancel and sends no PLN_ITEMCHANGED.
TEST_F(PropertyListTest, EditorsCommitWithOrWithoutBlanksAndCancelUntyped)
{
   const CommitCase cases[] = {
      {"enter keeps the blanks", u"  new  ", true, u"  new  ", true},
      {"leaving strips them", u"  new  ", false, u"new", true},
      {"leaving untyped cancels", u"", false, u"old", false},
   };
   for (const CommitCase &c : cases) {
      SCOPED_TRACE(c.name);
      CPropertyListCtrl &list = Open(0);
      IProperty *item = list.AppendProperty(CreateTextProperty(u"name", u"old", 0));
      PlatInput_Click(list.m_hWnd, 160, RowY(0));
      ASSERT_NE(list.EditorWindow(), 0u);
      PlatInput_Type(c.typed);
      // Cleared after the editor is open, so that only the notices of leaving it are counted.
      page_.notices.clear();
      if (c.enter) {
         PlatInput_Key(VK_RETURN);
      } else {
         PlatWnd_SetFocus(Ok());
         // The focus change is followed by a pump, so that anything the editor queued has arrived
         // before the value is read.
         PlatInput_Pump();
      }
      EXPECT_EQ(TextOf(item), c.value);
      std::vector<int32_t> codes = page_.Codes();
      EXPECT_EQ(std::count(codes.begin(), codes.end(), PLN_ITEMCHANGED), c.committed ? 1 : 0);
      // All cases share one page object, so its window must be gone before Open creates the next.
      PlatWnd_Destroy(page_.m_hWnd);
      PlatInput_Pump();
      page_.notices.clear();
   }
}

// A page can refuse in two places: by PLN_ITEMCHANGING, asked by the list, and by the item's own
// EN_UPDATE command. Both must leave the value alone.
TEST_F(PropertyListTest, VetoesKeepTheOldValue)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *item = list.AppendProperty(CreateTextProperty(u"name", u"old", 0));
   // An id other than 0 lets the page answer the editor's commands itself, where id 0 would be
   // reflected.
   item->SetCommandId(77);
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   PlatInput_Type(u"typed");
   page_.vetoChanging = 1;
   PlatHwnd editor = list.EditorWindow();
   PlatInput_Key(VK_RETURN);
   EXPECT_EQ(TextOf(item), u"old");
   // The same window, not a new one with the same text: the veto returns before the editor is
   // reopened.
   EXPECT_EQ(list.EditorWindow(), editor);
   EXPECT_EQ(EditorText(), u"typed") << "a vetoed change keeps the editor with its text";

   page_.vetoChanging = 0;
   page_.refuse = 1;   /* EN_UPDATE answered non-zero */
   PlatInput_Key(VK_RETURN);
   EXPECT_EQ(TextOf(item), u"old");
   std::vector<uint32_t> codes = page_.CommandCodes(77);
   EXPECT_NE(std::find(codes.begin(), codes.end(), EN_UPDATE), codes.end());
}

TEST_F(PropertyListTest, DeletingTheEditedRowClosesItsEditorFirst)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *item = list.AppendProperty(CreateTextProperty(u"name", u"old", 0));
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   PlatHwnd editor = list.EditorWindow();
   ASSERT_NE(editor, 0u);
   // Removing the row deletes the item, so item must not be used from here on; only the editor's
   // handle is still compared.
   EXPECT_TRUE(list.RemoveProperty(item));
   EXPECT_EQ(list.EditorWindow(), 0u);
   EXPECT_EQ(list.EditingRow(), -1);
   // The close was posted, so the editor's window outlives its item until this pump and has to
   // cope with that.
   PlatInput_Pump();
   EXPECT_FALSE(PlatWnd_IsWindow(editor)) << "closed by the posted WM_CLOSE, after its item went";
}

// An edit item turns the typed text back into the type its value had. Text that does not convert
// is refused with a beep and the old number stays.
TEST_F(PropertyListTest, EditItemsKeepTheirValuesType)
{
   CPropertyListCtrl &list = Open(0);
   VARIANT five = Int(5);
   IProperty *number = list.AppendProperty(CreateEditProperty(u"n", five, 0));
   EXPECT_EQ(TextOf(number), u"5");
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   PlatInput_Type(u"abc");
   PlatInput_Key(VK_RETURN);
   // Exactly one beep, and taking it empties the record.
   EXPECT_EQ(PlatSys_TakeBeeps(), std::vector<uint32_t>{static_cast<uint32_t>(-1)});
   EXPECT_EQ(TextOf(number), u"5");
   // The failed commit opened the editor again with "5", so everything is selected for the new
   // number to replace it.
   PlatWnd_Send(list.EditorWindow(), EM_SETSEL, 0, -1);
   PlatInput_Type(u"42");
   PlatInput_Key(VK_RETURN);
   VARIANT v;
   VariantInit(&v);
   ASSERT_TRUE(list.GetPropertyValue(number, &v));
   EXPECT_EQ(v.vt, VT_I4);
   EXPECT_EQ(v.lVal, 42);

   VARIANT port;
   VariantInit(&port);
   // An unsigned value gives the editor the digits-only style, so the x below is dropped and "80"
   // stays.
   port.vt = VT_UI2;
   port.uiVal = 80;
   IProperty *unsignedItem = list.AppendProperty(CreateEditProperty(u"p", port, 0));
   PlatInput_Click(list.m_hWnd, 160, RowY(1));
   ASSERT_EQ(list.EditorWindow(), unsignedItem->GetEditorWindow());
   EXPECT_NE(PlatWnd_GetStyle(list.EditorWindow()) & ES_NUMBER, 0u);
   PlatInput_Type(u"x");
   EXPECT_EQ(EditorText(), u"80") << "digits only";
}

// A number given to a list item is an index, not a value, and is looked up in its open editor. The
// test therefore assigns numbers both before and after an editor exists.
TEST_F(PropertyListTest, ListItemsChooseStepAndTakeIndexes)
{
   CPropertyListCtrl &list = Open(0);
   auto *pick = static_cast<CPropertyListItem *>(
      list.AppendProperty(CreateListProperty(u"mode", {u"a", u"b", u"c"}, 2, 0)));
   EXPECT_EQ(TextOf(pick), u"c");
   VARIANT one = Int(1);
   // The assignment reports success although nothing changes, so the return value alone does not
   // show that a choice was made.
   EXPECT_TRUE(pick->AssignValue(&one));
   EXPECT_EQ(TextOf(pick), u"c") << "no editor: the value stays";

   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   ASSERT_NE(pick->ListWindow(), nullptr);
   EXPECT_EQ(PlatWnd_Send(list.EditorWindow(), CB_GETCURSEL, 0, 0), 2);
   // A double-click steps to the next option: from index 2 of three it wraps to 0, and the next
   // one gives 1.
   PlatInput_DoubleClick(list.m_hWnd, 160, RowY(0));
   EXPECT_EQ(TextOf(pick), u"a") << "stepped past the last and wrapped";
   PlatInput_DoubleClick(list.m_hWnd, 160, RowY(0));
   EXPECT_EQ(TextOf(pick), u"b");
   EXPECT_TRUE(pick->AssignValue(&one));
   EXPECT_EQ(TextOf(pick), u"b");
   VARIANT zero = Int(0);
   list.SetPropertyValue(pick, &zero);
   EXPECT_EQ(TextOf(pick), u"a") << "the editor's entry of the index";

   /* Options: at the count appends, past it nothing; an added drop-down entry with wParam 1 is no option. */
   EXPECT_TRUE(pick->InsertOption(3, u"d"));
   EXPECT_FALSE(pick->InsertOption(5, u"e"));
   EXPECT_EQ(pick->GetOptionCount(), 4u);
   // The first parameter marks an entry that is shown in the drop-down but is not one of the
   // item's options, so the count stays at 4; with 0 it rises to 5.
   PlatWnd_Send(list.EditorWindow(), CB_ADDSTRING, 1, reinterpret_cast<intptr_t>(u"extra"));
   EXPECT_EQ(pick->GetOptionCount(), 4u);
   PlatWnd_Send(list.EditorWindow(), CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(u"more"));
   EXPECT_EQ(pick->GetOptionCount(), 5u);

   // Index -1 means no choice and gives an empty text. The item is never added to a list, so the
   // test deletes it.
   IProperty *empty = CreateListProperty(u"none", {u"x"}, -1, 0);
   EXPECT_EQ(TextOf(empty), u"");
   delete empty;
}

// The number of options and the height expected of the open drop-down.
struct DropCase {
   int entries;
   int32_t height;
};

// With entries 15 pixels high, three need 45 and two more pixels make 47. Ten would need 152, but
// the height stops at 100.
TEST_F(PropertyListTest, DropDownOpensAtTheHeightOfItsEntries)
{
   for (const DropCase &c : {DropCase{3, 47}, DropCase{10, 100}}) {
      SCOPED_TRACE(c.entries);
      CPropertyListCtrl &list = Open(0);
      std::vector<std::u16string> options;
      for (int i = 0; i < c.entries; i++) {
         options.push_back(u"o" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
      }
      auto *pick = static_cast<CPropertyListItem *>(
         list.AppendProperty(CreateListProperty(u"mode", options, 0, 0)));
      PlatInput_Click(list.m_hWnd, 160, RowY(0));
      CPropertyListWindow *drop = pick->ListWindow();
      ASSERT_NE(drop, nullptr);
      // A fixed entry height makes the expected numbers independent of the font.
      PlatWnd_Send(list.EditorWindow(), CB_SETITEMHEIGHT, 0, 15);
      PlatWnd_Send(drop->m_button.m_hWnd, BM_CLICK, 0, 0);
      PlatRect r = {};
      PlatWnd_GetWindowRect(drop->DropList(), &r);
      EXPECT_TRUE(PlatWnd_IsVisible(drop->DropList()));
      EXPECT_TRUE(PlatWnd_IsTopmost(drop->DropList()));
      EXPECT_EQ(r.bottom - r.top, c.height);
      PlatRect editor = {};
      PlatWnd_GetWindowRect(list.EditorWindow(), &editor);
      // The list hangs directly below the editor and lines up with its left edge.
      EXPECT_EQ(r.top, editor.bottom);
      EXPECT_EQ(r.left, editor.left);
      PlatWnd_Destroy(page_.m_hWnd);
      PlatInput_Pump();
   }
}

// For a list row the focus goes to the drop-down button instead of the text, so the character
// opens the editor but changes nothing.
TEST_F(PropertyListTest, ACharacterOnAListRowOpensItsEditorOnTheButton)
{
   CPropertyListCtrl &list = Open(0);
   auto *pick = static_cast<CPropertyListItem *>(
      list.AppendProperty(CreateListProperty(u"mode", {u"a", u"b"}, 0, 0)));
   list.SelectRow(0);
   PlatWnd_SetFocus(list.m_hWnd);
   PlatInput_Char(u'z');
   CPropertyListWindow *drop = pick->ListWindow();
   ASSERT_NE(drop, nullptr);
   EXPECT_EQ(PlatWnd_GetFocus(), drop->m_button.m_hWnd);
   EXPECT_EQ(WindowText16(drop->m_edit.m_hWnd), u"a") << "the character is not entered";
   /* Enter on the button acts as the dialog's OK. */
   page_.commands.clear();
   PlatInput_Key(VK_RETURN);
   EXPECT_EQ(page_.CommandCodes(IDOK), std::vector<uint32_t>{0});
}

TEST_F(PropertyListTest, BrowseButtonRunsThePageThenTheListTakesTheEditorsText)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *browse = list.AppendProperty(CreateBrowseProperty(u"file", u"old.qor", 0));
   browse->SetCommandId(91);
   EXPECT_EQ(browse->GetRole(), ROLE_BROWSE);
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   auto *editor = static_cast<CPropertyBrowseItem *>(browse)->ButtonWindow();
   ASSERT_NE(editor, nullptr);
   EXPECT_EQ(WindowText16(editor->m_edit.m_hWnd), u"old.qor");
   // Plays the page's part: on the button's command, code 0, it writes the chosen name into the
   // editor. The item then takes its value from there, so the page never sets the item itself.
   page_.onCommand = [&](uint32_t id, uint32_t code, PlatHwnd) -> intptr_t {
      if (id == 91 && code == 0) {
         SetWindowText16(browse->GetEditorWindow(), u"chosen.qor");   /* what a file dialog gave */
      }
      return 0;
   };
   for (uint32_t vk : {VK_SPACE, VK_F2, VK_F4}) {
      SCOPED_TRACE(vk);
      // Asked again in each round, because taking the text over can replace the editor and with it
      // the button.
      auto *open = static_cast<CPropertyBrowseItem *>(browse)->ButtonWindow();
      ASSERT_NE(open, nullptr);
      PlatWnd_SetFocus(open->m_button.m_hWnd);
      page_.commands.clear();
      PlatInput_Key(vk);
      // One command for each key press, not one for the press and another for the release.
      EXPECT_EQ(page_.CommandCodes(91), std::vector<uint32_t>{0});
      EXPECT_EQ(TextOf(browse), u"chosen.qor");
   }
   // A buffer shorter than the text is still a success: three characters and the terminator fit
   // into 4.
   char16_t small[4] = {};
   EXPECT_TRUE(browse->GetValueText(small, 4));
   EXPECT_EQ(std::u16string(small), u"cho");
}

// The item keeps a handle to its editor, which must drop to 0 when that window dies, or later
// calls would reach a dead window. The pump is needed because CloseEditor only posts the close.
TEST_F(PropertyListTest, EditorLinksAreClearedWhenTheEditorGoes)
{
   CPropertyListCtrl &list = Open(0);
   IProperty *item = list.AppendProperty(CreateTextProperty(u"name", u"v", 0));
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   PlatHwnd editor = item->GetEditorWindow();
   ASSERT_NE(editor, 0u);
   list.CloseEditor();
   PlatInput_Pump();
   EXPECT_FALSE(PlatWnd_IsWindow(editor));
   EXPECT_EQ(item->GetEditorWindow(), 0u);
   EXPECT_EQ(static_cast<CPropertyEditItem *>(item)->GetMaskChar(), u'*');
}

}  // namespace

namespace {

// Enter in a list editor first asks the page with CBN_EDITCHANGE. A refusal restores the previous
// text; otherwise the page may take the typed text into the item itself, which is what the second
// half does.
TEST_F(PropertyListTest, AListEditorsEnterAsksThePageAndARefusalPutsTheTextBack)
{
   CPropertyListCtrl &list = Open(0);
   auto *pick = static_cast<CPropertyListItem *>(
      list.AppendProperty(CreateListProperty(u"mode", {u"a", u"b"}, 0, 0)));
   pick->SetCommandId(55);
   PlatInput_Click(list.m_hWnd, 160, RowY(0));
   CPropertyListWindow *drop = pick->ListWindow();
   ASSERT_NE(drop, nullptr);
   // Selecting everything makes the typed word replace the old text instead of joining it.
   PlatWnd_Send(drop->m_edit.m_hWnd, EM_SETSEL, 0, -1);
   PlatInput_Type(u"typed");
   page_.refuse = 1;   /* CBN_EDITCHANGE answered non-zero */
   PlatInput_Key(VK_RETURN);
   EXPECT_EQ(TextOf(pick), u"a");
   EXPECT_EQ(WindowText16(drop->m_edit.m_hWnd), u"a") << "the previous text put back";
   std::vector<uint32_t> codes = page_.CommandCodes(55);
   EXPECT_NE(std::find(codes.begin(), codes.end(), CBN_EDITCHANGE), codes.end());

   /* A page that takes the typed text over lets Enter commit it. */
   page_.refuse = 0;
   page_.onCommand = [&](uint32_t id, uint32_t code, PlatHwnd) -> intptr_t {
      if (id == 55 && code == CBN_EDITCHANGE) {
         // MakeStringVariant allocates a string, so the variant is cleared once the item has been
         // given the value.
         VARIANT v = MakeStringVariant(WindowText16(pick->GetEditorWindow()));
         pick->AssignValue(&v);
         VariantClear(&v);
      }
      return 0;
   };
   // The same window is used as before: the refusal changed its text but did not replace it.
   PlatWnd_Send(drop->m_edit.m_hWnd, EM_SETSEL, 0, -1);
   PlatInput_Type(u"typed");
   PlatInput_Key(VK_RETURN);
   EXPECT_EQ(TextOf(pick), u"typed");
}

}  // namespace
