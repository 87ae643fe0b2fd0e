/*
 * platControls.cpp --
 *
 *    The system controls (platform/platControls.h). Each control's state
 *    is a record in one table by window, made at WM_CREATE and dropped at
 *    WM_NCDESTROY; it is only touched on the window's own thread, the
 *    table lock guards the table itself. Notices to the parent are sent
 *    outside the lock.
 */
#include "platform/platControls.h"
#include "platform/platControlsInt.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platComObj.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"
#include "platform/platWindow.h"

namespace {

struct Row {
   std::u16string text;
   uintptr_t data = 0;
   uint32_t height = 16;
};

struct Control {
   /* EDIT */
   int32_t selStart = 0, selEnd = 0;   /* selEnd is the caret */
   char16_t passwordChar = 0;
   uint32_t limit = 0x7FFFFFFE;
   uint32_t leftMargin = 0, rightMargin = 0;
   /* BUTTON */
   uint32_t check = BST_UNCHECKED;
   bool pressed = false;
   bool captured = false;
   /* LISTBOX */
   std::vector<Row> rows;
   int32_t cursel = -1;
   int32_t top = 0;
   uint32_t itemHeight = 16;
   /* STATIC */
   uintptr_t icon = 0;
   uintptr_t brush = 0;
   /* all */
   PlatFont font = 0;
};

PlatCtlTable<Control> &
Controls()
{
   static auto *table = new PlatCtlTable<Control>;   /* lives to the end of the process */
   return *table;
}

Control *
Find(PlatHwnd hwnd)
{
   return Controls().Find(hwnd);
}

Control *
Make(PlatHwnd hwnd)
{
   return Controls().Make(hwnd);
}

void
Drop(PlatHwnd hwnd)
{
   Controls().Drop(hwnd);
}

void
Notify(PlatHwnd hwnd, uint32_t code)
{
   PlatCtlNotify(hwnd, code);
}

/* Answers the messages every control shares; true when it did. */
bool
Common(PlatHwnd hwnd, Control *c, uint32_t message, uintptr_t wParam, intptr_t lParam,
       intptr_t *result)
{
   switch (message) {
   case WM_SETFONT:
      c->font = static_cast<PlatFont>(wParam);
      if (lParam != 0) {
         PlatWnd_InvalidateRect(hwnd, nullptr, true);
      }
      *result = 0;
      return true;
   case WM_GETFONT:
      *result = static_cast<intptr_t>(c->font);
      return true;
   case WM_NCDESTROY:
      Drop(hwnd);
      *result = 0;
      return true;
   default:
      return false;
   }
}

std::u16string
TextOf(PlatHwnd hwnd)
{
   return PlatCom_Utf16FromUtf8(PlatWnd_GetText(hwnd).c_str());
}

void
SetTextOf(PlatHwnd hwnd, const std::u16string &text)
{
   PlatWnd_SetText(hwnd, PlatCom_BstrToUtf8(text.c_str()).c_str());
}

/* ---- STATIC --------------------------------------------------------- */

intptr_t
StaticProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   Control *c = message == WM_CREATE ? Make(hwnd) : Find(hwnd);
   intptr_t result = 0;
   if (c != nullptr && Common(hwnd, c, message, wParam, lParam, &result)) {
      return result;
   }
   if (message == WM_GETDLGCODE) {
      return DLGC_STATIC;
   }
   if (c != nullptr && message == STM_SETICON) {
      uintptr_t previous = c->icon;
      c->icon = wParam;
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
      return static_cast<intptr_t>(previous);
   }
   if (c != nullptr && message == STM_GETICON) {
      return static_cast<intptr_t>(c->icon);
   }
   if (c != nullptr && message == WM_PAINT) {
      PlatPaint paint;
      PlatDc dc = PlatWnd_BeginPaint(hwnd, &paint);
      if (dc != 0) {
         c->brush = PlatCtlNotifyColor(hwnd, dc);
         PlatWnd_EndPaint(hwnd, &paint);
      }
      return 0;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

/* ---- BUTTON --------------------------------------------------------- */

void
Click(PlatHwnd hwnd, Control *c)
{
   uint32_t type = PlatWnd_GetStyle(hwnd) & BS_TYPEMASK;
   if (type == BS_AUTOCHECKBOX) {
      c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
   }
   Notify(hwnd, BN_CLICKED);
}

void
PaintButton(PlatHwnd hwnd, Control *c)
{
   PlatPaint paint;
   PlatDc dc = PlatWnd_BeginPaint(hwnd, &paint);
   if (dc == 0) {
      return;
   }
   uint32_t style = PlatWnd_GetStyle(hwnd);
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   if ((style & BS_TYPEMASK) == BS_OWNERDRAW && parent != 0) {
      PlatDrawItem item{};
      item.CtlType = ODT_BUTTON;
      item.CtlID = static_cast<uint32_t>(PlatWnd_GetDlgCtrlID(hwnd));
      item.itemAction = ODA_DRAWENTIRE;
      item.itemState = (c->pressed ? ODS_SELECTED : 0) |
                       (PlatWnd_GetFocus() == hwnd ? ODS_FOCUS : 0) |
                       ((style & WS_DISABLED) != 0 ? ODS_DISABLED : 0);
      item.hwndItem = hwnd;
      item.hDC = dc;
      PlatWnd_GetClientRect(hwnd, &item.rcItem);
      PlatWnd_Send(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<intptr_t>(&item));
   }
   PlatWnd_EndPaint(hwnd, &paint);
}

void
SetPressed(PlatHwnd hwnd, Control *c, bool pressed)
{
   if (c->pressed != pressed) {
      c->pressed = pressed;
      PlatWnd_InvalidateRect(hwnd, nullptr, false);
   }
}

intptr_t
ButtonProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   Control *c = message == WM_CREATE ? Make(hwnd) : Find(hwnd);
   intptr_t result = 0;
   if (c == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   if (Common(hwnd, c, message, wParam, lParam, &result)) {
      return result;
   }
   uint32_t type = PlatWnd_GetStyle(hwnd) & BS_TYPEMASK;
   switch (message) {
   case WM_GETDLGCODE:
      if (type == BS_DEFPUSHBUTTON) {
         return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      }
      return DLGC_BUTTON | (type == BS_PUSHBUTTON || type == BS_OWNERDRAW ? DLGC_UNDEFPUSHBUTTON : 0);
   case BM_GETCHECK:
      return c->check;
   case BM_SETCHECK:
      c->check = static_cast<uint32_t>(wParam);
      return 0;
   case BM_GETSTATE:
      return c->check | (c->pressed ? BST_PUSHED : 0);
   case BM_SETSTATE:
      SetPressed(hwnd, c, wParam != 0);
      return 0;
   case BM_SETSTYLE:
      PlatWnd_SetStyle(hwnd, (PlatWnd_GetStyle(hwnd) & ~BS_TYPEMASK) | (wParam & BS_TYPEMASK));
      return 0;
   case BM_CLICK:
      SetPressed(hwnd, c, true);
      SetPressed(hwnd, c, false);
      Click(hwnd, c);
      return 0;
   case WM_LBUTTONDOWN:
   case WM_LBUTTONDBLCLK:
      PlatWnd_SetFocus(hwnd);
      c->captured = true;
      SetPressed(hwnd, c, true);
      return 0;
   case WM_LBUTTONUP: {
      if (!c->captured) {
         return 0;
      }
      c->captured = false;
      PlatRect client = {};
      PlatWnd_GetClientRect(hwnd, &client);
      int32_t x = PlatLoSigned(lParam), y = PlatHiSigned(lParam);
      bool over = x >= client.left && x < client.right && y >= client.top && y < client.bottom;
      SetPressed(hwnd, c, false);
      if (over) {
         Click(hwnd, c);
      }
      return 0;
   }
   case WM_KEYDOWN:
      if (wParam == VK_SPACE) {
         SetPressed(hwnd, c, true);
      }
      return 0;
   case WM_KEYUP:
      if (wParam == VK_SPACE && c->pressed) {
         SetPressed(hwnd, c, false);
         Click(hwnd, c);
      }
      return 0;
   case WM_SETFOCUS:
   case WM_KILLFOCUS:
      PlatWnd_InvalidateRect(hwnd, nullptr, false);
      return 0;
   case WM_PAINT:
      PaintButton(hwnd, c);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

/* ---- EDIT ----------------------------------------------------------- */

void
EditReplace(PlatHwnd hwnd, Control *c, const std::u16string &insert)
{
   if ((PlatWnd_GetStyle(hwnd) & ES_READONLY) != 0) {
      PlatSys_MessageBeep(0);   /* the user's keys change nothing; the program's SetWindowText still does */
      return;
   }
   std::u16string text = TextOf(hwnd);
   int32_t n = static_cast<int32_t>(text.size());
   int32_t from = std::clamp(std::min(c->selStart, c->selEnd), 0, n);
   int32_t to = std::clamp(std::max(c->selStart, c->selEnd), 0, n);
   std::u16string piece = insert;
   size_t room = c->limit > text.size() - (to - from) ? c->limit - (text.size() - (to - from)) : 0;
   if (piece.size() > room) {
      piece.resize(room);
      PlatSys_MessageBeep(0);
   }
   if (piece.empty() && from == to) {
      return;
   }
   text.replace(from, to - from, piece);
   SetTextOf(hwnd, text);
   c->selStart = c->selEnd = from + static_cast<int32_t>(piece.size());
   Notify(hwnd, EN_UPDATE);
   Notify(hwnd, EN_CHANGE);
}

intptr_t
EditKey(PlatHwnd hwnd, Control *c, uintptr_t vk)
{
   int32_t n = static_cast<int32_t>(TextOf(hwnd).size());
   int32_t lo = std::min(c->selStart, c->selEnd), hi = std::max(c->selStart, c->selEnd);
   switch (vk) {
   case VK_LEFT:
      c->selStart = c->selEnd = lo != hi ? lo : std::max(0, c->selEnd - 1);
      break;
   case VK_RIGHT:
      c->selStart = c->selEnd = lo != hi ? hi : std::min(n, c->selEnd + 1);
      break;
   case VK_HOME:
      c->selStart = c->selEnd = 0;
      break;
   case VK_END:
      c->selStart = c->selEnd = n;
      break;
   case VK_DELETE:
      if (lo == hi && hi < n) {
         c->selStart = lo;
         c->selEnd = hi + 1;
      }
      EditReplace(hwnd, c, u"");
      break;
   default:
      break;
   }
   return 0;
}

intptr_t
EditChar(PlatHwnd hwnd, Control *c, uintptr_t ch)
{
   uint32_t style = PlatWnd_GetStyle(hwnd);
   if (ch == VK_BACK) {
      int32_t lo = std::min(c->selStart, c->selEnd), hi = std::max(c->selStart, c->selEnd);
      if (lo == hi && lo > 0) {
         c->selStart = lo - 1;
         c->selEnd = hi;
      }
      EditReplace(hwnd, c, u"");
      return 0;
   }
   if (ch == '\r' && (style & ES_MULTILINE) != 0) {
      EditReplace(hwnd, c, u"\r\n");
      return 0;
   }
   if (ch < 0x20) {
      return 0;
   }
   if ((style & ES_NUMBER) != 0 && (ch < '0' || ch > '9')) {
      PlatSys_MessageBeep(0);
      return 0;
   }
   EditReplace(hwnd, c, std::u16string(1, static_cast<char16_t>(ch)));
   return 0;
}

intptr_t
EditProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   Control *c = message == WM_CREATE ? Make(hwnd) : Find(hwnd);
   intptr_t result = 0;
   if (c == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   if (Common(hwnd, c, message, wParam, lParam, &result)) {
      return result;
   }
   int32_t n = static_cast<int32_t>(TextOf(hwnd).size());
   switch (message) {
   case WM_CREATE:
      if ((PlatWnd_GetStyle(hwnd) & ES_PASSWORD) != 0) {
         c->passwordChar = u'*';
      }
      return 0;
   case WM_GETDLGCODE:
      return DLGC_HASSETSEL | DLGC_WANTCHARS | DLGC_WANTARROWS |
             ((PlatWnd_GetStyle(hwnd) & ES_MULTILINE) != 0 ? DLGC_WANTALLKEYS : 0);
   case EM_GETSEL: {
      int32_t lo = std::min(c->selStart, c->selEnd), hi = std::max(c->selStart, c->selEnd);
      if (wParam != 0) {
         *reinterpret_cast<uint32_t *>(wParam) = static_cast<uint32_t>(lo);
      }
      if (lParam != 0) {
         *reinterpret_cast<uint32_t *>(lParam) = static_cast<uint32_t>(hi);
      }
      return PlatMakeLong(lo, hi);
   }
   case EM_SETSEL: {
      int32_t from = static_cast<int32_t>(static_cast<intptr_t>(wParam));
      int32_t to = static_cast<int32_t>(lParam);
      if (from < 0) {
         c->selStart = c->selEnd = std::clamp(c->selEnd, 0, n);   /* -1: no selection */
         return 0;
      }
      c->selStart = std::min(from, n);
      c->selEnd = to < 0 ? n : std::min(to, n);
      return 0;
   }
   case EM_SCROLLCARET:
      return 1;
   case EM_LIMITTEXT:
      c->limit = wParam == 0 ? 0x7FFFFFFE : static_cast<uint32_t>(wParam);
      return 0;
   case EM_SETPASSWORDCHAR:
      c->passwordChar = static_cast<char16_t>(wParam);
      return 0;
   case EM_GETPASSWORDCHAR:
      return c->passwordChar;
   case EM_SETMARGINS:
      if ((wParam & EC_LEFTMARGIN) != 0) {
         c->leftMargin = PlatLoWord(static_cast<uintptr_t>(lParam));
      }
      if ((wParam & EC_RIGHTMARGIN) != 0) {
         c->rightMargin = PlatHiWord(static_cast<uintptr_t>(lParam));
      }
      return 0;
   case EM_GETMARGINS:
      return PlatMakeLong(static_cast<int32_t>(c->leftMargin), static_cast<int32_t>(c->rightMargin));
   case WM_CHAR:
      return EditChar(hwnd, c, wParam);
   case WM_KEYDOWN:
      return EditKey(hwnd, c, wParam);
   case WM_KEYUP:
      return 0;
   case WM_SETFOCUS:
      Notify(hwnd, EN_SETFOCUS);
      return 0;
   case WM_KILLFOCUS:
      Notify(hwnd, EN_KILLFOCUS);
      return 0;
   case WM_LBUTTONDOWN:
      PlatWnd_SetFocus(hwnd);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

/* ---- LISTBOX -------------------------------------------------------- */

bool
HasStrings(uint32_t style)
{
   return (style & LBS_HASSTRINGS) != 0 ||
          (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) == 0;
}

bool
OwnerDrawn(uint32_t style)
{
   return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0;
}

PlatRect
RowRect(PlatHwnd hwnd, const Control *c, int32_t index)
{
   PlatRect client = {};
   PlatWnd_GetClientRect(hwnd, &client);
   int32_t y = 0;
   for (int32_t i = c->top; i < index && i < static_cast<int32_t>(c->rows.size()); i++) {
      y += static_cast<int32_t>(c->rows[i].height);
   }
   return PlatRect{0, y, client.right, y + static_cast<int32_t>(c->rows[index].height)};
}

int32_t
RowAt(PlatHwnd hwnd, const Control *c, int32_t x, int32_t y)
{
   PlatRect client = {};
   PlatWnd_GetClientRect(hwnd, &client);
   if (x < 0 || x >= client.right || y < 0) {
      return -1;
   }
   int32_t at = 0;
   for (int32_t i = c->top; i < static_cast<int32_t>(c->rows.size()); i++) {
      at += static_cast<int32_t>(c->rows[i].height);
      if (y < at) {
         return i;
      }
   }
   return -1;
}

void
DeleteNotice(PlatHwnd hwnd, const Row &row, int32_t index)
{
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   if (parent == 0 || !OwnerDrawn(PlatWnd_GetStyle(hwnd))) {
      return;
   }
   PlatDeleteItem item{ODT_LISTBOX, static_cast<uint32_t>(PlatWnd_GetDlgCtrlID(hwnd)),
                       static_cast<uint32_t>(index), hwnd, row.data};
   PlatWnd_Send(parent, WM_DELETEITEM, item.CtlID, reinterpret_cast<intptr_t>(&item));
}

intptr_t
Insert(PlatHwnd hwnd, Control *c, int32_t index, intptr_t lParam)
{
   uint32_t style = PlatWnd_GetStyle(hwnd);
   Row row;
   if (HasStrings(style)) {
      if (lParam == 0) {
         return LB_ERR;
      }
      row.text = reinterpret_cast<const char16_t *>(lParam);
   } else {
      row.data = static_cast<uintptr_t>(lParam);
   }
   int32_t count = static_cast<int32_t>(c->rows.size());
   if (index < 0 || index > count) {
      index = count;
   }
   if ((style & LBS_SORT) != 0 && HasStrings(style)) {
      index = 0;
      while (index < count && c->rows[index].text <= row.text) {
         index++;
      }
   }
   row.height = c->itemHeight;
   if ((style & LBS_OWNERDRAWVARIABLE) != 0) {
      PlatHwnd parent = PlatWnd_GetParent(hwnd);
      PlatMeasureItem measure{ODT_LISTBOX, static_cast<uint32_t>(PlatWnd_GetDlgCtrlID(hwnd)),
                              static_cast<uint32_t>(index), 0, c->itemHeight, row.data};
      if (parent != 0) {
         PlatWnd_Send(parent, WM_MEASUREITEM, measure.CtlID, reinterpret_cast<intptr_t>(&measure));
      }
      row.height = measure.itemHeight;
   }
   c->rows.insert(c->rows.begin() + index, row);
   if (c->cursel >= index) {
      c->cursel++;
   }
   PlatWnd_InvalidateRect(hwnd, nullptr, true);
   return index;
}

void
PaintList(PlatHwnd hwnd, Control *c)
{
   PlatPaint paint;
   PlatDc dc = PlatWnd_BeginPaint(hwnd, &paint);
   if (dc == 0) {
      return;
   }
   uint32_t style = PlatWnd_GetStyle(hwnd);
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   if (OwnerDrawn(style) && parent != 0) {
      for (int32_t i = c->top; i < static_cast<int32_t>(c->rows.size()); i++) {
         PlatDrawItem item{};
         item.CtlType = ODT_LISTBOX;
         item.CtlID = static_cast<uint32_t>(PlatWnd_GetDlgCtrlID(hwnd));
         item.itemID = static_cast<uint32_t>(i);
         item.itemAction = ODA_DRAWENTIRE;
         item.itemState = (i == c->cursel ? ODS_SELECTED : 0) |
                          (i == c->cursel && PlatWnd_GetFocus() == hwnd ? ODS_FOCUS : 0) |
                          ((style & WS_DISABLED) != 0 ? ODS_DISABLED : 0);
         item.hwndItem = hwnd;
         item.hDC = dc;
         item.rcItem = RowRect(hwnd, c, i);
         item.itemData = c->rows[i].data;
         PlatWnd_Send(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<intptr_t>(&item));
      }
   }
   PlatWnd_EndPaint(hwnd, &paint);
}

void
Select(PlatHwnd hwnd, Control *c, int32_t index, bool notify)
{
   if (index == c->cursel) {
      return;
   }
   c->cursel = index;
   PlatWnd_InvalidateRect(hwnd, nullptr, false);
   if (notify && (PlatWnd_GetStyle(hwnd) & LBS_NOTIFY) != 0) {
      Notify(hwnd, LBN_SELCHANGE);
   }
}

/* Copies a row's text with its NUL to the caller's buffer; its length. */
intptr_t
CopyRowText(const Row &row, intptr_t buffer)
{
   char16_t *out = reinterpret_cast<char16_t *>(buffer);
   std::copy(row.text.begin(), row.text.end(), out);
   out[row.text.size()] = 0;
   return static_cast<intptr_t>(row.text.size());
}

/* The row that Up, Down, Home or End moves the selection of a list to (-1: none). */
int32_t
KeyedRow(const Control *c, uintptr_t vk)
{
   int32_t n = static_cast<int32_t>(c->rows.size());
   switch (vk) {
   case VK_UP:
      return std::max(0, c->cursel - 1);
   case VK_DOWN:
      return std::min(n - 1, c->cursel + 1);
   case VK_HOME:
      return n > 0 ? 0 : -1;
   case VK_END:
      return n - 1;
   default:
      return c->cursel;
   }
}

/* The text with ASCII capitals made small: the lists' comparisons without regard to case. */
std::u16string
Fold(std::u16string s)
{
   for (char16_t &ch : s) {
      if (ch >= u'A' && ch <= u'Z') {
         ch = static_cast<char16_t>(ch - u'A' + u'a');
      }
   }
   return s;
}

intptr_t
Find16(const Control *c, bool strings, int32_t after, intptr_t lParam, bool exact)
{
   int32_t n = static_cast<int32_t>(c->rows.size());
   if (n == 0) {
      return LB_ERR;
   }
   auto fold = Fold;
   std::u16string wanted;
   if (strings) {
      if (lParam == 0) {
         return LB_ERR;
      }
      wanted = fold(reinterpret_cast<const char16_t *>(lParam));
   }
   int32_t start = after < 0 || after >= n ? 0 : after + 1;
   for (int32_t k = 0; k < n; k++) {
      int32_t i = (start + k) % n;
      if (!strings) {
         if (c->rows[i].data == static_cast<uintptr_t>(lParam)) {
            return i;
         }
         continue;
      }
      std::u16string have = fold(c->rows[i].text);
      if (exact ? have == wanted : have.compare(0, wanted.size(), wanted) == 0) {
         return i;
      }
   }
   return LB_ERR;
}

intptr_t
ListProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   Control *c = message == WM_CREATE ? Make(hwnd) : Find(hwnd);
   intptr_t result = 0;
   if (c == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   if (message == WM_DESTROY) {
      while (!c->rows.empty()) {
         Row row = c->rows.back();
         c->rows.pop_back();
         DeleteNotice(hwnd, row, static_cast<int32_t>(c->rows.size()));
      }
      return 0;
   }
   if (Common(hwnd, c, message, wParam, lParam, &result)) {
      return result;
   }
   uint32_t style = PlatWnd_GetStyle(hwnd);
   int32_t n = static_cast<int32_t>(c->rows.size());
   int32_t index = static_cast<int32_t>(static_cast<intptr_t>(wParam));
   bool valid = index >= 0 && index < n;
   switch (message) {
   case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
   case LB_ADDSTRING:
      return Insert(hwnd, c, -1, lParam);
   case LB_INSERTSTRING:
      return Insert(hwnd, c, index, lParam);
   case LB_DELETESTRING: {
      if (!valid) {
         return LB_ERR;
      }
      Row row = c->rows[index];
      c->rows.erase(c->rows.begin() + index);
      if (c->cursel == index) {
         c->cursel = -1;
      } else if (c->cursel > index) {
         c->cursel--;
      }
      DeleteNotice(hwnd, row, index);
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
      return static_cast<intptr_t>(c->rows.size());
   }
   case LB_RESETCONTENT: {
      std::vector<Row> rows;
      rows.swap(c->rows);
      c->cursel = -1;
      c->top = 0;
      for (size_t i = 0; i < rows.size(); i++) {
         DeleteNotice(hwnd, rows[i], static_cast<int32_t>(i));
      }
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
      return 0;
   }
   case LB_SETCURSEL:
      if (index < -1 || index >= n) {
         Select(hwnd, c, -1, false);
         return LB_ERR;
      }
      Select(hwnd, c, index, false);
      return index < 0 ? LB_ERR : index;
   case LB_GETCURSEL:
      return c->cursel;
   case LB_GETCOUNT:
      return n;
   case LB_GETTEXTLEN:
      return valid ? static_cast<intptr_t>(c->rows[index].text.size()) : LB_ERR;
   case LB_GETTEXT:
      if (!valid || lParam == 0) {
         return LB_ERR;
      }
      if (!HasStrings(style)) {
         *reinterpret_cast<uintptr_t *>(lParam) = c->rows[index].data;
         return sizeof(uintptr_t);
      }
      return CopyRowText(c->rows[index], lParam);
   case LB_GETITEMDATA:
      return valid ? static_cast<intptr_t>(c->rows[index].data) : LB_ERR;
   case LB_SETITEMDATA:
      if (!valid) {
         return LB_ERR;
      }
      c->rows[index].data = static_cast<uintptr_t>(lParam);
      return 0;
   case LB_GETITEMRECT:
      if (!valid || lParam == 0) {
         return LB_ERR;
      }
      *reinterpret_cast<PlatRect *>(lParam) = RowRect(hwnd, c, index);
      return 1;
   case LB_GETITEMHEIGHT:
      if ((style & LBS_OWNERDRAWVARIABLE) != 0) {
         return valid ? c->rows[index].height : LB_ERR;
      }
      return c->itemHeight;
   case LB_SETITEMHEIGHT: {
      uint32_t height = PlatLoWord(static_cast<uintptr_t>(lParam));
      if ((style & LBS_OWNERDRAWVARIABLE) != 0) {
         if (!valid) {
            return LB_ERR;
         }
         c->rows[index].height = height;
      } else {
         c->itemHeight = height;
         for (Row &row : c->rows) {
            row.height = height;
         }
      }
      return 0;
   }
   case LB_FINDSTRING:
      return Find16(c, HasStrings(style), index, lParam, false);
   case LB_FINDSTRINGEXACT:
      return Find16(c, HasStrings(style), index, lParam, true);
   case LB_SELECTSTRING: {
      intptr_t found = Find16(c, HasStrings(style), index, lParam, false);
      if (found != LB_ERR) {
         Select(hwnd, c, static_cast<int32_t>(found), false);
      }
      return found;
   }
   case LB_GETTOPINDEX:
      return c->top;
   case LB_SETTOPINDEX:
      if (!valid) {
         return LB_ERR;
      }
      c->top = index;
      return 0;
   case LB_SETLOCALE:
   case LB_GETLOCALE:
      return 0x0409;
   case LB_DIR:
      return LB_ERR;
   case LB_ITEMFROMPOINT: {
      int32_t row = RowAt(hwnd, c, PlatLoSigned(lParam), PlatHiSigned(lParam));
      return row < 0 ? PlatMakeLong(n, 1) : row;
   }
   case WM_LBUTTONDOWN: {
      PlatWnd_SetFocus(hwnd);
      int32_t row = RowAt(hwnd, c, PlatLoSigned(lParam), PlatHiSigned(lParam));
      if (row >= 0) {
         Select(hwnd, c, row, false);
         /* A click tells the parent even when the row was selected already. */
         if ((style & LBS_NOTIFY) != 0) {
            Notify(hwnd, LBN_SELCHANGE);
         }
      }
      return 0;
   }
   case WM_LBUTTONDBLCLK:
      if ((style & LBS_NOTIFY) != 0) {
         Notify(hwnd, LBN_DBLCLK);
      }
      return 0;
   case WM_KEYDOWN: {
      int32_t to = KeyedRow(c, wParam);
      if (to != c->cursel && to >= 0) {
         Select(hwnd, c, to, true);
      }
      return 0;
   }
   case WM_SETFOCUS:
   case WM_KILLFOCUS:
      PlatWnd_InvalidateRect(hwnd, nullptr, false);
      return 0;
   case WM_PAINT:
      PaintList(hwnd, c);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

}  // namespace

void
PlatCtlNotify(PlatHwnd hwnd, uint32_t code)
{
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   if (parent != 0) {
      PlatWnd_Send(parent, WM_COMMAND,
                   PlatCtl_CommandParam(static_cast<uint32_t>(PlatWnd_GetDlgCtrlID(hwnd)), code),
                   static_cast<intptr_t>(hwnd));
   }
}

uintptr_t
PlatCtlNotifyColor(PlatHwnd hwnd, PlatDc dc)
{
   PlatHwnd parent = PlatWnd_GetParent(hwnd);
   if (parent == 0) {
      return 0;
   }
   return static_cast<uintptr_t>(PlatWnd_Send(parent, WM_CTLCOLORSTATIC, static_cast<uintptr_t>(dc),
                                              static_cast<intptr_t>(hwnd)));
}

uintptr_t
PlatCtl_GetStaticBrush(PlatHwnd hwnd)
{
   Control *c = Find(hwnd);
   return c != nullptr ? c->brush : 0;
}

void
PlatCtlRegisterSystemClasses(void)
{
   static std::once_flag once;
   std::call_once(once, [] {
      PlatWndClass classes[] = {
         {"STATIC", StaticProc, 0, 0},
         {"BUTTON", ButtonProc, 0, 0},
         {"EDIT", EditProc, 0, COLOR_WINDOW + 1},
         {"LISTBOX", ListProc, 0, COLOR_WINDOW + 1},
         {"SysAnimate32", PlatAnimateProc, 0, 0},
         {"SysListView32", PlatListViewProc, 0, COLOR_WINDOW + 1},
         {"msctls_statusbar32", PlatStatusBarProc, 0, 0},
      };
      for (const PlatWndClass &cls : classes) {
         PlatWnd_RegisterClassEx(&cls);
      }
      PlatDlgRegisterClass();
      PlatTreeRegisterClasses();
   });
}
