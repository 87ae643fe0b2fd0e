/*
 * platDialog_test.cpp --
 *
 *    Dialogs and system controls of the window model driven by the input
 *    driver: a template's controls in pixels and order, the focus rule of
 *    WM_INITDIALOG, Enter and Escape in a modal run unless the focused
 *    control wants all keys, Tab order, the edit control's editing and
 *    notices, the owner-drawn list box's measuring, drawing, deleting and
 *    selection notices, the owner-drawn button's pressed state, focus
 *    notices carrying the other window, destruction order, and the draw
 *    log of lines, pattern blits and cut texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platDialog.h"
#include "platform/platListView.h"
#include "platform/platTreeView.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"
#include "testsupport/tempRoot.h"

namespace {

// Opens dialogs and controls, drives them with simulated keys and mouse input, and checks the
// messages they send, their state and what they draw. A dialog procedure is a plain function
// pointer with no context, so RecordingDlgProc appends what it gets to globals that the tests read
// afterwards. The fixture empties those logs before a test and destroys the dialog after it. Tests
// that count notices or drawings clear the log again just before the step they measure, because
// opening a dialog already fills it. Two further window procedures serve tests that need a window
// class of their own.
struct Seen {
   PlatHwnd hwnd;
   uint32_t message;
   uintptr_t wParam;
   intptr_t lParam;
};

std::vector<Seen> gSeen;
std::vector<PlatMeasureItem> gMeasured;
std::vector<PlatDeleteItem> gDeleted;
std::vector<PlatDrawItem> gDrawn;
// The answer RecordingDlgProc gives to WM_INITDIALOG; SetUp puts it back to true, so a test that
// clears it does not affect the next one.
bool gInitFocus = true;

intptr_t
RecordingDlgProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // Recorded before the switch, so messages the procedure leaves to the default handling are in
   // the log too.
   gSeen.push_back({hwnd, message, wParam, lParam});
   switch (message) {
   case WM_INITDIALOG:
      return gInitFocus ? 1 : 0;
   case WM_COMMAND:
      // The id is tested as well as the code, so notices of the other controls never end the
      // dialog. The id becomes the result: a modal run closed by OK gives 1, by Cancel 2.
      if (PlatHiWord(wParam) == BN_CLICKED &&
          (PlatLoWord(wParam) == IDOK || PlatLoWord(wParam) == IDCANCEL)) {
         PlatDlg_End(hwnd, PlatLoWord(wParam));
      }
      return 1;
   case WM_MEASUREITEM: {
      auto *m = reinterpret_cast<PlatMeasureItem *>(lParam);
      // Row heights differ by item data, so a row's place shows which rows were measured: data 5
      // gives 15 pixels. The record is copied after this, with the height filled in.
      m->itemHeight = 10 + static_cast<uint32_t>(m->itemData);
      gMeasured.push_back(*m);
      return 1;
   }
   case WM_DELETEITEM:
      // The structure is copied because lParam points to the sender's record, which need not
      // outlive the message.
      gDeleted.push_back(*reinterpret_cast<PlatDeleteItem *>(lParam));
      return 1;
   case WM_DRAWITEM:
      gDrawn.push_back(*reinterpret_cast<PlatDrawItem *>(lParam));
      return 1;
   default:
      return 0;
   }
}

// The dialog most tests open. The item order matters: it is both the sibling order and the Tab
// order, and the label has no WS_TABSTOP, which makes the edit box 101 the first tab stop.
PlatDlgTemplate
SampleTemplate()
{
   PlatDlgTemplate t;
   t.caption = "Sample";
   t.fontFace = u"Dialog";
   t.style = DS_MODALFRAME;
   t.cx = 200;
   t.cy = 100;
   t.items = {
      {100, "STATIC", 0, 4, 4, 40, 8, "Name:"},
      {101, "EDIT", WS_TABSTOP | ES_AUTOHSCROLL, 48, 4, 100, 12, ""},
      {102, "LISTBOX", WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWVARIABLE, 4, 20, 100, 60, ""},
      {103, "BUTTON", WS_TABSTOP | BS_OWNERDRAW, 110, 20, 15, 14, ""},
      {IDOK, "BUTTON", WS_TABSTOP | BS_DEFPUSHBUTTON, 100, 80, 40, 14, "OK"},
      {IDCANCEL, "BUTTON", WS_TABSTOP, 150, 80, 40, 14, "Cancel"},
   };
   return t;
}

// Collects the notification codes that the control with this id sent to the dialog, in order of
// arrival, so a test can compare a whole sequence at once and catch extra or missing notices.
std::vector<uint32_t>
CommandsOf(PlatHwnd dialog, uint32_t id)
{
   std::vector<uint32_t> codes;
   for (const Seen &s : gSeen) {
      if (s.hwnd == dialog && s.message == WM_COMMAND && PlatLoWord(s.wParam) == id) {
         codes.push_back(PlatHiWord(s.wParam));
      }
   }
   return codes;
}

class PlatDialogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gSeen.clear();
      gMeasured.clear();
      gDeleted.clear();
      gDrawn.clear();
      gInitFocus = true;
      // Taking the beeps also empties their list, so those left by an earlier test are not counted
      // in this one.
      PlatSys_TakeBeeps();
   }
   void TearDown() override
   {
      // The script goes first, since its context may point to a local of the test that has just
      // ended. The window is checked because a dialog may already be gone, and the final pump
      // serves leftover messages before the next test.
      PlatDlg_SetModalScript(nullptr, nullptr);
      if (dialog_ != 0 && PlatWnd_IsWindow(dialog_)) {
         PlatWnd_Destroy(dialog_);
      }
      PlatInput_Pump();
   }
   PlatHwnd Open()
   {
      PlatDlgTemplate t = SampleTemplate();
      // 77 is an arbitrary parameter that the first test looks for in the lParam of WM_INITDIALOG.
      // The handle is kept so that TearDown can destroy the dialog.
      dialog_ = PlatDlg_Create(&t, 0, RecordingDlgProc, 77);
      return dialog_;
   }
   // Window text is kept as UTF-8, while the expected values are UTF-16 literals.
   std::u16string EditText(PlatHwnd edit)
   {
      return PlatCom_Utf16FromUtf8(PlatWnd_GetText(edit).c_str());
   }

   TempRoot root_;
   PlatHwnd dialog_ = 0;
};

TEST_F(PlatDialogTest, TemplateGivesControlsInPixelsAndOrder)
{
   PlatHwnd dlg = Open();
   ASSERT_NE(dlg, 0u);
   PlatRect client = {};
   ASSERT_TRUE(PlatWnd_GetClientRect(dlg, &client));
   // 200 * 6 / 4 is 300, and 100 * 13 / 8 is 162.5, which integer division cuts to 162.
   EXPECT_EQ(client, (PlatRect{0, 0, 300, 162}));   /* 200 x 100 du */
   PlatHwnd edit = PlatWnd_GetDlgItem(dlg, 101);
   ASSERT_NE(edit, 0u);
   EXPECT_EQ(PlatWnd_GetDlgCtrlID(edit), 101);
   EXPECT_EQ(PlatWnd_GetParent(edit), dlg);
   PlatRect r = {};
   // Both rectangles share one origin, so their difference is the control's place in the dialog.
   // The height 12 * 13 / 8 is 19.5, cut to 19.
   PlatWnd_GetWindowRect(edit, &r);
   PlatRect d = {};
   PlatWnd_GetWindowRect(dlg, &d);
   EXPECT_EQ(r.left - d.left, 72);   /* 48 du */
   EXPECT_EQ(r.right - r.left, 150);
   EXPECT_EQ(r.bottom - r.top, 19);  /* 12 du */
   EXPECT_EQ(PlatWnd_GetWindow(dlg, GW_CHILD), PlatWnd_GetDlgItem(dlg, 100));
   EXPECT_EQ(PlatWnd_GetWindow(edit, GW_HWNDNEXT), PlatWnd_GetDlgItem(dlg, 102));
   EXPECT_EQ(PlatWnd_GetWindow(edit, GW_HWNDPREV), PlatWnd_GetDlgItem(dlg, 100));
   EXPECT_EQ(PlatWnd_GetDlgItem(dlg, 999), 0u);
   /* WM_INITDIALOG had the first tab stop and the parameter, and TRUE gave that the focus. */
   ASSERT_FALSE(gSeen.empty());
   // Searched for rather than taken from the front, as other messages may reach the procedure
   // earlier.
   auto init = std::find_if(gSeen.begin(), gSeen.end(),
                            [](const Seen &s) { return s.message == WM_INITDIALOG; });
   ASSERT_NE(init, gSeen.end());
   EXPECT_EQ(init->wParam, edit);
   EXPECT_EQ(init->lParam, 77);
   EXPECT_EQ(PlatWnd_GetFocus(), edit);
   EXPECT_NE(PlatWnd_Send(edit, WM_GETFONT, 0, 0), 0);
}

TEST_F(PlatDialogTest, InitDialogFalseLeavesTheFocus)
{
   // Clearing the focus first gives a known start: if the dialog set it in spite of the FALSE
   // answer, it would no longer be 0.
   PlatWnd_SetFocus(0);
   gInitFocus = false;
   Open();
   EXPECT_EQ(PlatWnd_GetFocus(), 0u);
}

// One modal run: which control has the focus, which key the script presses (0 for none) and how
// the run must end.
struct KeyCase {
   const char *name;
   uint32_t vk;
   bool focusList;     /* the focus on the list box rather than the edit box */
   intptr_t result;    /* of the modal run */
};

TEST_F(PlatDialogTest, ModalRunEndsByEnterOrEscapeAndScriptsNeverHang)
{
   const KeyCase cases[] = {
      {"enter", VK_RETURN, false, IDOK},
      {"escape", VK_ESCAPE, false, IDCANCEL},
      {"enter on list", VK_RETURN, true, IDOK},
      {"no key: the script leaves it open", 0, false, -1},
   };
   for (const KeyCase &c : cases) {
      SCOPED_TRACE(c.name);
      // The script is a captureless lambda, so all it needs travels through this record. It lives
      // in the loop body and so outlasts the RunModal call that uses it.
      struct Ctx {
         const KeyCase *c;
         bool disabledOwner;
         PlatHwnd owner;
      } ctx{&c, false, 0};
      PlatHwnd owner = PlatWnd_CreateChild("STATIC", "owner", 0, 0, 0, 10, 10, 0, 0, 0);
      ctx.owner = owner;
      PlatDlg_SetModalScript(
         [](void *p, PlatHwnd dlg) {
            Ctx *x = static_cast<Ctx *>(p);
            // Noted while the dialog is open, because the owner is enabled again by the time
            // RunModal returns.
            x->disabledOwner = !PlatWnd_IsEnabled(x->owner);
            if (x->c->focusList) {
               PlatWnd_SetFocus(PlatWnd_GetDlgItem(dlg, 102));
            }
            // Without a key the script returns with the dialog still open. Nothing is left to
            // serve then, and the run must end with -1 instead of waiting.
            if (x->c->vk != 0) {
               PlatInput_Key(x->c->vk);
            }
         },
         &ctx);
      PlatDlgTemplate t = SampleTemplate();
      // Neither the edit box nor the list box is a push button, so Enter falls to the default
      // button and gives IDOK in both cases.
      EXPECT_EQ(PlatDlg_RunModal(&t, owner, RecordingDlgProc, 0), c.result);
      EXPECT_TRUE(ctx.disabledOwner);
      EXPECT_TRUE(PlatWnd_IsEnabled(owner));
      EXPECT_EQ(PlatWnd_GetActiveWindow(), owner);
      PlatWnd_Destroy(owner);
   }
}

/* A control that asks for all keys gets Enter and Escape itself. */
intptr_t
WantAllProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_GETDLGCODE) {
      return DLGC_WANTALLKEYS;
   }
   // Key presses are logged under the control's own handle and go no further, which lets the test
   // tell them from messages of the dialog procedure in the same log.
   if (message == WM_KEYDOWN) {
      gSeen.push_back({hwnd, message, wParam, lParam});
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

TEST_F(PlatDialogTest, FocusedControlWantingAllKeysTakesEnterAndEscape)
{
   PlatWnd_RegisterClass("PlatDialogTestWantAll", WantAllProc);
   PlatHwnd dlg = Open();
   PlatHwnd want = PlatWnd_CreateChild("PlatDialogTestWantAll", "", WS_VISIBLE, 0, 0, 10, 10, dlg,
                                       200, 0);
   // The focus has to be on this control before the keys are sent, since the dialog asks the
   // focused control whether it wants them.
   PlatWnd_SetFocus(want);
   PlatInput_Key(VK_RETURN);
   PlatInput_Key(VK_ESCAPE);
   EXPECT_TRUE(CommandsOf(dlg, IDOK).empty());
   EXPECT_TRUE(CommandsOf(dlg, IDCANCEL).empty());
   int keys = 0;
   for (const Seen &s : gSeen) {
      // The comparison adds 1 for a match and 0 otherwise; one Enter and one Escape make 2.
      keys += s.hwnd == want && s.message == WM_KEYDOWN;
   }
   EXPECT_EQ(keys, 2);
   PlatWnd_UnregisterClass("PlatDialogTestWantAll");
}

TEST_F(PlatDialogTest, TabWalksTheTabStopsSkippingDisabledOnes)
{
   PlatHwnd dlg = Open();
   // The walk starts at 101, where WM_INITDIALOG put the focus. With 103 disabled, Tab goes from
   // 102 straight to OK, and after Cancel it wraps round to 101.
   PlatWnd_Enable(PlatWnd_GetDlgItem(dlg, 103), false);
   std::vector<int32_t> order;
   for (int i = 0; i < 5; i++) {
      PlatInput_Key(VK_TAB);
      order.push_back(PlatWnd_GetDlgCtrlID(PlatWnd_GetFocus()));
   }
   EXPECT_EQ(order, (std::vector<int32_t>{102, IDOK, IDCANCEL, 101, 102}));
   PlatInput_ShiftKey(VK_TAB);
   EXPECT_EQ(PlatWnd_GetDlgCtrlID(PlatWnd_GetFocus()), 101);
}

// One editing run on a fresh edit box: the starting text and selection, the input, and the text,
// caret and number of beeps expected afterwards.
struct EditStep {
   const char *name;
   uint32_t style;
   std::u16string start;
   int32_t selFrom, selTo;
   std::vector<uint32_t> keys;   /* a key, or a character when above 0xFFFF */
   std::u16string text;
   int32_t caret;
   size_t beeps;
};

// Marks a character with a bit above the 16-bit range, so one list can mix both kinds of input:
// Ch(8) is 0x10008 and goes out as a backspace character, while VK_DELETE stays below the mark and
// goes out as a key press.
uint32_t Ch(char16_t c) { return 0x10000u | c; }

TEST_F(PlatDialogTest, EditTypesOverTheSelectionAndMovesItsCaret)
{
   // In the fourth step the caret goes from 1 to 3, then 2; X makes abXc; Home and Right put it at
   // 1, and Y makes aYbXc with the caret at 2. A refused input beeps once: the letter in the
   // digits-only box, and both the character and Delete in the read-only one, where moving the
   // caret still works.
   const EditStep steps[] = {
      {"typed over a selection", 0, u"hello", 0, -1, {Ch('x'), Ch('y')}, u"xy", 2, 0},
      {"typed at the caret", 0, u"ac", 1, 1, {Ch('b')}, u"abc", 2, 0},
      {"backspace and delete", 0, u"abcd", 2, 2, {Ch(8), VK_DELETE}, u"ad", 1, 0},
      {"home, end, left, right", 0, u"abc", 1, 1, {VK_END, VK_LEFT, Ch('X'), VK_HOME, VK_RIGHT, Ch('Y')},
       u"aYbXc", 2, 0},
      {"digits only", ES_NUMBER, u"", 0, 0, {Ch('1'), Ch('a'), Ch('2')}, u"12", 2, 1},
      {"read-only", ES_READONLY, u"abc", 1, 1, {Ch('x'), VK_DELETE, VK_RIGHT}, u"abc", 2, 2},
      {"left of a selection collapses it", 0, u"abc", 0, -1, {VK_LEFT, Ch('z')}, u"zabc", 1, 0},
   };
   PlatHwnd dlg = Open();
   for (const EditStep &s : steps) {
      SCOPED_TRACE(s.name);
      // A new control for each step, so text, selection and style do not carry over to the next.
      PlatHwnd edit = PlatWnd_CreateChild("EDIT", PlatCom_BstrToUtf8(s.start.c_str()).c_str(),
                                          WS_VISIBLE | WS_TABSTOP | s.style, 0, 0, 50, 10, dlg,
                                          300, 0);
      PlatWnd_SetFocus(edit);
      // A selection of 0 to -1 means the whole text, which is why the first step replaces all of
      // it.
      PlatWnd_Send(edit, EM_SETSEL, static_cast<uintptr_t>(s.selFrom), s.selTo);
      for (uint32_t k : s.keys) {
         if (k > 0xFFFF) {
            PlatInput_Char(static_cast<char16_t>(k & 0xFFFF));
         } else {
            PlatInput_Key(k);
         }
      }
      EXPECT_EQ(EditText(edit), s.text);
      // The control writes both ends through the pointers. Equal ends mean that no selection is
      // left, only a caret.
      uint32_t from = 0, to = 0;
      PlatWnd_Send(edit, EM_GETSEL, reinterpret_cast<uintptr_t>(&from),
                   reinterpret_cast<intptr_t>(&to));
      EXPECT_EQ(from, static_cast<uint32_t>(s.caret));
      EXPECT_EQ(to, static_cast<uint32_t>(s.caret));
      // Must run in every step, since it also empties the list; otherwise the two beeps of the
      // read-only step would count against the next.
      EXPECT_EQ(PlatSys_TakeBeeps().size(), s.beeps);
      PlatWnd_Destroy(edit);
   }
}

TEST_F(PlatDialogTest, EditNoticesAndPasswordCharacter)
{
   PlatHwnd dlg = Open();
   PlatHwnd edit = PlatWnd_GetDlgItem(dlg, 101);
   // Opening the dialog gave the edit box the focus already. Moving it away and then clearing the
   // log makes the next EN_SETFOCUS the first notice recorded.
   PlatWnd_SetFocus(PlatWnd_GetDlgItem(dlg, IDOK));
   gSeen.clear();
   PlatWnd_SetFocus(edit);
   PlatInput_Char(u'q');
   PlatWnd_SetFocus(PlatWnd_GetDlgItem(dlg, IDOK));
   EXPECT_EQ(CommandsOf(dlg, 101),
             (std::vector<uint32_t>{EN_SETFOCUS, EN_UPDATE, EN_CHANGE, EN_KILLFOCUS}));
   EXPECT_EQ(PlatWnd_Send(edit, EM_GETPASSWORDCHAR, 0, 0), 0);
   PlatHwnd secret = PlatWnd_CreateChild("EDIT", "", WS_VISIBLE | ES_PASSWORD, 0, 0, 10, 10, dlg,
                                         301, 0);
   EXPECT_EQ(PlatWnd_Send(secret, EM_GETPASSWORDCHAR, 0, 0), 0x2A);
   // With a limit of two, the third typed character is refused and the text stays at ab.
   PlatWnd_Send(secret, EM_LIMITTEXT, 2, 0);
   PlatWnd_SetFocus(secret);
   PlatInput_Type(u"abc");
   EXPECT_EQ(EditText(secret), u"ab");
}

TEST_F(PlatDialogTest, OwnerDrawnListMeasuresDrawsDeletesAndNotifies)
{
   PlatHwnd dlg = Open();
   PlatHwnd list = PlatWnd_GetDlgItem(dlg, 102);
   // This list is owner-drawn without strings, so lParam is the item's data itself, not a pointer
   // to text. The data 1, 5 and 3 give heights of 11, 15 and 13.
   for (uintptr_t data : {1u, 5u, 3u}) {
      EXPECT_GE(PlatWnd_Send(list, LB_ADDSTRING, 0, static_cast<intptr_t>(data)), 0);
   }
   ASSERT_EQ(gMeasured.size(), 3u);
   EXPECT_EQ(gMeasured[1].itemData, 5u);
   EXPECT_EQ(gMeasured[1].CtlID, 102u);
   PlatRect row = {};
   ASSERT_EQ(PlatWnd_Send(list, LB_GETITEMRECT, 2, reinterpret_cast<intptr_t>(&row)), 1);
   EXPECT_EQ(row.top, 11 + 15);
   EXPECT_EQ(row.bottom, 11 + 15 + 13);
   // The search compares item data here, and 3 belongs to the row at index 2. A start of -1
   // searches from the first row.
   EXPECT_EQ(PlatWnd_Send(list, LB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1), 3), 2);

   /* A click on the second row selects it and tells the parent; Down moves on. */
   PlatInput_Click(list, 5, 15);
   EXPECT_EQ(PlatWnd_Send(list, LB_GETCURSEL, 0, 0), 1);
   PlatInput_Key(VK_DOWN);
   EXPECT_EQ(PlatWnd_Send(list, LB_GETCURSEL, 0, 0), 2);
   PlatWnd_Send(list, LB_SETCURSEL, 0, 0);   /* no notice */
   EXPECT_EQ(CommandsOf(dlg, 102), (std::vector<uint32_t>{LBN_SELCHANGE, LBN_SELCHANGE}));

   /* Painting draws every row through the parent, the selected one with its state. */
   gDrawn.clear();
   PlatInput_Pump();
   ASSERT_EQ(gDrawn.size(), 3u);
   EXPECT_EQ(gDrawn[0].itemState & ODS_SELECTED, ODS_SELECTED);
   EXPECT_EQ(gDrawn[1].itemState & ODS_SELECTED, 0u);
   EXPECT_EQ(gDrawn[2].rcItem, row);

   // Removing one row reports its data 5, and the reset then reports the two remaining rows, which
   // makes three in all.
   PlatWnd_Send(list, LB_DELETESTRING, 1, 0);
   ASSERT_EQ(gDeleted.size(), 1u);
   EXPECT_EQ(gDeleted[0].itemData, 5u);
   PlatWnd_Send(list, LB_RESETCONTENT, 0, 0);
   EXPECT_EQ(gDeleted.size(), 3u);
   EXPECT_EQ(PlatWnd_Send(list, LB_GETCOUNT, 0, 0), 0);
}

TEST_F(PlatDialogTest, StringListFindsExactlyWithoutCase)
{
   PlatHwnd dlg = Open();
   PlatHwnd list = PlatWnd_CreateChild("LISTBOX", "", WS_VISIBLE, 0, 0, 50, 50, dlg, 400, 0);
   // Without an owner-draw style lParam is a pointer to the text, and the search compares whole
   // strings: bETA finds Beta, but the prefix Bet finds nothing.
   PlatWnd_Send(list, LB_ADDSTRING, 0, reinterpret_cast<intptr_t>(u"Alpha"));
   PlatWnd_Send(list, LB_ADDSTRING, 0, reinterpret_cast<intptr_t>(u"Beta"));
   EXPECT_EQ(PlatWnd_Send(list, LB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                          reinterpret_cast<intptr_t>(u"bETA")),
             1);
   EXPECT_EQ(PlatWnd_Send(list, LB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                          reinterpret_cast<intptr_t>(u"Bet")),
             LB_ERR);
   char16_t text[16] = {};
   // The result is the number of characters copied, without the terminator.
   EXPECT_EQ(PlatWnd_Send(list, LB_GETTEXT, 0, reinterpret_cast<intptr_t>(text)), 5);
   EXPECT_EQ(std::u16string(text), u"Alpha");
}

TEST_F(PlatDialogTest, DropDownListSortsWithoutCaseAndTellsTheUsersChoice)
{
   PlatHwnd dlg = Open();
   PlatHwnd combo = PlatWnd_CreateChild("COMBOBOX", "",
                                        WS_CHILD | WS_VISIBLE | static_cast<uint32_t>(CBS_DROPDOWNLIST | CBS_SORT), 0, 0,
                                        50, 50, dlg, 401, 0);
   for (const char16_t *text : {u"beta", u"Alpha", u"gamma", u"ALPHA", u"_x"}) {
      PlatWnd_Send(combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(text));
   }
   /* Placed by the text with letters folded small: '_' before them, equal texts in turn. */
   std::vector<std::u16string> rows;
   for (intptr_t i = 0; i < PlatWnd_Send(combo, CB_GETCOUNT, 0, 0); i++) {
      char16_t text[16] = {};
      // The length announced must equal the length copied, since callers size their buffer by the
      // first.
      EXPECT_EQ(PlatWnd_Send(combo, CB_GETLBTEXTLEN, static_cast<uintptr_t>(i), 0),
                PlatWnd_Send(combo, CB_GETLBTEXT, static_cast<uintptr_t>(i),
                             reinterpret_cast<intptr_t>(text)));
      rows.push_back(text);
   }
   // Folding to small letters decides where the underscore goes: its code 0x5F lies before a
   // (0x61) but after A (0x41), so folding to capitals would put _x last.
   EXPECT_EQ(rows, (std::vector<std::u16string>{u"_x", u"Alpha", u"ALPHA", u"beta", u"gamma"}));
   EXPECT_EQ(PlatWnd_Send(combo, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                          reinterpret_cast<intptr_t>(u"GAMMA")),
             4);
   EXPECT_EQ(PlatWnd_Send(combo, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                          reinterpret_cast<intptr_t>(u"gam")),
             CB_ERR);
   // Inserting at an index ignores the sort order. All rows move down by one, so index 2 is now
   // Alpha and index 3 ALPHA, as the steps below expect.
   EXPECT_EQ(PlatWnd_Send(combo, CB_INSERTSTRING, 0, reinterpret_cast<intptr_t>(u"zz")), 0);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), CB_ERR);
   EXPECT_EQ(PlatWnd_Send(combo, CB_SETITEMDATA, 2, 42), 0);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETITEMDATA, 2, 0), 42);

   /* A program's choice tells nothing; the user's keys tell CBN_SELCHANGE. */
   EXPECT_EQ(PlatWnd_Send(combo, CB_SETCURSEL, 2, 0), 2);
   EXPECT_EQ(PlatWnd_GetText(combo), "Alpha");
   EXPECT_TRUE(CommandsOf(dlg, 401).empty());
   PlatWnd_SetFocus(combo);
   PlatInput_Key(VK_DOWN);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), 3);
   EXPECT_EQ(PlatWnd_GetText(combo), "ALPHA");
   EXPECT_EQ(CommandsOf(dlg, 401), (std::vector<uint32_t>{CBN_SELCHANGE}));
   // The result is the number of rows left, five of six. The deleted row was the chosen one, so
   // the choice and the shown text go with it.
   EXPECT_EQ(PlatWnd_Send(combo, CB_DELETESTRING, 3, 0), 5);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), CB_ERR);
   EXPECT_EQ(PlatWnd_GetText(combo), "");
   PlatWnd_Send(combo, CB_RESETCONTENT, 0, 0);
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCOUNT, 0, 0), 0);
   PlatInput_Key(VK_UP);   /* nothing to choose in an empty list */
   EXPECT_EQ(PlatWnd_Send(combo, CB_GETCURSEL, 0, 0), CB_ERR);
   EXPECT_EQ(PlatWnd_Send(combo, CB_SETCURSEL, 0, 0), CB_ERR);
}

TEST_F(PlatDialogTest, ListViewSizesColumnsToTheirTitlesAndRemovesThem)
{
   PlatHwnd dlg = Open();
   PlatHwnd list = PlatWnd_CreateChild("SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 200,
                                       100, dlg, 402, 0);
   // Arrays instead of literals, because the column and item records take pointers to writable
   // text.
   char16_t name[] = u"Name", id[] = u"ID", row[] = u"row", sub[] = u"sub";
   PlatLvColumn c0{LVCF_TEXT | LVCF_WIDTH, LVCFMT_LEFT, 150, name, 0, 0};
   // The mask leaves out LVCF_WIDTH, so the 0 in the width field does not count; the autosize
   // request below sets the width.
   PlatLvColumn c1{LVCF_TEXT, LVCFMT_LEFT, 0, id, 0, 1};
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<intptr_t>(&c0));
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<intptr_t>(&c1));
   EXPECT_EQ(PlatWnd_Send(list, LVM_SETCOLUMNWIDTH, 1, LVSCW_AUTOSIZE_USEHEADER), 1);
   EXPECT_EQ(PlatWnd_Send(list, LVM_GETCOLUMNWIDTH, 0, 0), 150);
   // Two characters of ID at 6 pixels each plus 12 of padding make 24.
   EXPECT_EQ(PlatWnd_Send(list, LVM_GETCOLUMNWIDTH, 1, 0), 2 * 6 + 12);
   PlatLvItem item{LVIF_TEXT, 0, 0, 0, 0, row, 0, 0, 0};
   PlatWnd_Send(list, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&item));
   PlatLvItem cell{LVIF_TEXT, 0, 1, 0, 0, sub, 0, 0, 0};
   PlatWnd_Send(list, LVM_SETITEMTEXTW, 0, reinterpret_cast<intptr_t>(&cell));
   // A mask of 0 replaces all extended styles, and the result is the previous value. The next call
   // names just LVS_EX_INFOTIP in its mask, so it clears that bit and leaves the full-row one.
   EXPECT_EQ(PlatWnd_Send(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP), 0);
   EXPECT_EQ(PlatWnd_Send(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, 0), LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
   EXPECT_EQ(PlatWnd_Send(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), LVS_EX_FULLROWSELECT);
   /* Column 1 goes with its texts; the label stays. */
   EXPECT_EQ(PlatWnd_Send(list, LVM_DELETECOLUMN, 1, 0), 1);
   char16_t out[8] = {};
   PlatLvItem get{LVIF_TEXT, 0, 0, 0, 0, out, 8, 0, 0};
   PlatWnd_Send(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<intptr_t>(&get));
   EXPECT_EQ(std::u16string(out), u"row");
   EXPECT_EQ(PlatWnd_Send(list, LVM_DELETECOLUMN, 0, 0), 1);
   // No column is left by now, so the deletion must fail.
   EXPECT_EQ(PlatWnd_Send(list, LVM_DELETECOLUMN, 0, 0), 0);
}

TEST_F(PlatDialogTest, OwnerDrawnButtonIsDrawnPressedAndClicksOnlyWhenReleasedOverIt)
{
   PlatHwnd dlg = Open();
   PlatHwnd button = PlatWnd_GetDlgItem(dlg, 103);
   // Serves the first painting before the log is cleared, so what is found afterwards comes from
   // the mouse input.
   PlatInput_Pump();
   gDrawn.clear();
   // The button is 15 by 14 units, or 22 by 22 pixels, so (3, 3) is inside it and (50, 50)
   // outside.
   PlatInput_ButtonDown(button, 3, 3);
   ASSERT_FALSE(gDrawn.empty());
   EXPECT_EQ(gDrawn.back().itemState & ODS_SELECTED, ODS_SELECTED);
   EXPECT_EQ(gDrawn.back().CtlType, ODT_BUTTON);
   PlatInput_ButtonUp(button, 50, 50);   /* outside */
   EXPECT_EQ(gDrawn.back().itemState & ODS_SELECTED, 0u);
   EXPECT_TRUE(CommandsOf(dlg, 103).empty());
   PlatInput_Click(button, 3, 3);
   EXPECT_EQ(CommandsOf(dlg, 103), (std::vector<uint32_t>{BN_CLICKED}));
   // BM_CLICK gives a second BN_CLICKED without mouse input.
   PlatWnd_Send(button, BM_CLICK, 0, 0);
   EXPECT_EQ(CommandsOf(dlg, 103).size(), 2u);
}

// Kept apart from gSeen and filled only by OrderProc. SetUp does not clear it, so the test has to.
std::vector<Seen> gOrder;

// Logs the focus, show and destroy messages of all windows of its class in one list, which gives
// their order across windows, and passes everything on so the default behaviour is unchanged.
intptr_t
OrderProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_SETFOCUS || message == WM_KILLFOCUS || message == WM_DESTROY ||
       message == WM_NCDESTROY || message == WM_SHOWWINDOW) {
      gOrder.push_back({hwnd, message, wParam, lParam});
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

TEST_F(PlatDialogTest, FocusNoticesCarryTheOtherWindowAndDestructionEndsWithNcDestroy)
{
   PlatWnd_RegisterClass("PlatDialogTestOrder", OrderProc);
   gOrder.clear();
   // Made without WS_VISIBLE, so that showing it later is a real change and sends WM_SHOWWINDOW.
   PlatHwnd top = PlatWnd_CreateChild("PlatDialogTestOrder", "", 0, 0, 0, 50, 50, 0, 0, 0);
   PlatHwnd a = PlatWnd_CreateChild("PlatDialogTestOrder", "", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5,
                                    top, 1, 0);
   PlatHwnd b = PlatWnd_CreateChild("PlatDialogTestOrder", "", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5,
                                    top, 2, 0);
   PlatWnd_SetFocus(a);
   PlatWnd_SetFocus(b);
   PlatWnd_Show(top, SW_SHOW);
   EXPECT_EQ(PlatWnd_GetActiveWindow(), top);
   PlatWnd_Destroy(top);
   EXPECT_FALSE(PlatWnd_IsWindow(a));
   EXPECT_EQ(PlatWnd_GetFocus(), 0u);
   std::vector<std::tuple<PlatHwnd, uint32_t, uintptr_t>> got;
   for (const Seen &s : gOrder) {
      got.emplace_back(s.hwnd, s.message, s.wParam);
   }
   using T = std::tuple<PlatHwnd, uint32_t, uintptr_t>;
   // The parent hears WM_DESTROY before its children but WM_NCDESTROY after them, and each child
   // is finished before the next begins. The focused child b gets no WM_KILLFOCUS when destroyed,
   // although the focus is 0 afterwards.
   std::vector<T> want = {
      T{a, WM_SETFOCUS, 0},     T{a, WM_KILLFOCUS, b},  T{b, WM_SETFOCUS, a},
      T{top, WM_SHOWWINDOW, 1}, T{top, WM_DESTROY, 0},  T{a, WM_DESTROY, 0},
      T{a, WM_NCDESTROY, 0},    T{b, WM_DESTROY, 0},    T{b, WM_NCDESTROY, 0},
      T{top, WM_NCDESTROY, 0},
   };
   EXPECT_EQ(got, want);
   PlatWnd_UnregisterClass("PlatDialogTestOrder");
}

TEST_F(PlatDialogTest, DrawLogKeepsLinesBlitsFramesAndCutTexts)
{
   PlatHwnd dlg = Open();
   PlatDc dc = PlatWnd_GetDC(dlg);
   ASSERT_NE(dc, 0u);
   PlatPen pen = PlatGdi_CreatePen(PS_SOLID, 1, 0x00112233);
   PlatGdi_SelectObject(dc, pen);
   // Moving just sets the start point and is not logged; the line's record holds its start and
   // end, not a normalised rectangle.
   PlatGdi_MoveTo(dc, 1, 2);
   PlatGdi_LineTo(dc, 1, 20);
   const uint16_t rows[8] = {0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA, 0x5555, 0xAAAA};
   PlatBitmap bits = PlatGdi_CreateBitmap(8, 8, rows);
   PlatBrush halftone = PlatGdi_CreatePatternBrush(bits);
   PlatGdi_SelectObject(dc, halftone);
   PlatGdi_PatBlt(dc, 10, 0, 2, 30, PATINVERT);
   PlatRect cell = {0, 0, 60, 16};   /* ten characters */
   PlatGdi_DrawText(dc, u"a rather long value", -1, &cell, DT_END_ELLIPSIS | DT_SINGLELINE);
   PlatGdi_DrawFrameControl(dc, &cell, DFC_SCROLL, DFCS_SCROLLDOWN | DFCS_PUSHED);
   PlatGdi_SetBkColor(dc, 0x00C8D0D4);
   // With ETO_OPAQUE and no text this just fills the rectangle with the background colour. It is
   // kept among the fills, so the drawing log has four entries, not five.
   PlatGdi_ExtTextOut(dc, 0, 0, ETO_OPAQUE, &cell, nullptr, 0);
   PlatTextMetric tm = {};
   ASSERT_TRUE(PlatGdi_GetTextMetrics(dc, &tm));
   EXPECT_EQ(tm.tmHeight, 13);
   EXPECT_EQ(tm.tmAveCharWidth, 6);
   PlatWnd_ReleaseDC(dlg, dc);

   std::vector<PlatGdiDrawing> log = PlatGdi_GetSurfaceDrawings(dlg);
   ASSERT_EQ(log.size(), 4u);
   EXPECT_EQ(log[0].kind, PlatGdiDrawing::LINE);
   EXPECT_EQ(log[0].rect, (PlatRect{1, 2, 1, 20}));
   EXPECT_EQ(log[0].color, 0x00112233u);
   EXPECT_EQ(log[1].kind, PlatGdiDrawing::PATBLT);
   EXPECT_EQ(log[1].flags, PATINVERT);
   EXPECT_EQ(PlatGdi_GetPatternRows(log[1].brush), std::vector<uint16_t>(rows, rows + 8));
   // 60 pixels at 6 each hold ten characters: seven of the text and three dots.
   EXPECT_EQ(log[2].shown, u"a rathe...");
   EXPECT_EQ(log[3].kind, PlatGdiDrawing::FRAME);
   // The control type is in the upper 16 bits and the state flags in the lower ones.
   EXPECT_EQ(log[3].flags, (DFC_SCROLL << 16) | DFCS_SCROLLDOWN | DFCS_PUSHED);
   ASSERT_FALSE(PlatGdi_GetSurfaceFills(dlg).empty());
   EXPECT_EQ(PlatGdi_GetSurfaceFills(dlg).back(), (PlatGdiFill{cell, 0x00C8D0D4}));
   // Deleted last, because the check of the pattern rows above still asks the brush for them.
   PlatGdi_DeleteObject(pen);
   PlatGdi_DeleteObject(halftone);
   PlatGdi_DeleteObject(bits);
}

}  // namespace
