/*
 * propertyEditors.cpp --
 *
 *    The in-place editors (halden/propertyEditors.h). Each reports to the
 *    control, its parent, with PLM_COMMIT and PLM_CANCEL (wParam the item,
 *    lParam the editor's own window) and PLM_NAVIGATE; the commits of
 *    typed text ask the item first (ACTION_COMMIT_CHECK). An editor whose
 *    item has gone reports nothing.
 */
#include "halden/propertyEditors.h"

#include "halden/propertyList.h"

namespace {

/* Whether the edit box has no selection and its caret is at 0 (atStart) or at its end. */
bool
AtEdge(PlatHwnd edit, bool atStart)
{
   uint32_t from = 0, to = 0;
   PlatWnd_Send(edit, EM_GETSEL, reinterpret_cast<uintptr_t>(&from), reinterpret_cast<intptr_t>(&to));
   // Equal ends mean a bare caret. In "abc" the caret at 0 is the start edge and at 3 the end
   // edge; in an empty box it is at both.
   if (from != to) {
      return false;
   }
   return atStart ? from == 0 : from == WindowText16(edit).size();
}

// Gives the item's value as text, whatever its variant type. A null item, a failed copy or a
// failed conversion all give an empty string, so callers cannot tell these from an empty value.
std::u16string
ValueText(IProperty *item)
{
   VARIANT v;
   VariantInit(&v);
   std::u16string text;
   if (item != nullptr && item->CopyValueTo(&v)) {
      VARIANT s;
      // VariantChangeType clears its destination before writing to it, so the destination has to
      // be a valid variant first.
      VariantInit(&s);
      if (VariantChangeType(&s, &v, 0, VT_BSTR) == S_OK && s.bstrVal != nullptr) {
         text.assign(s.bstrVal, SysStringLen(s.bstrVal));
      }
      VariantClear(&s);
   }
   VariantClear(&v);
   return text;
}

}  // namespace

/* ---- CPropertyEditWindow -------------------------------------------- */

PlatHwnd
CPropertyEditWindow::Create(PlatHwnd list, const PlatRect &rect, const char16_t *text,
                            uint32_t style)
{
   return PlatWindowImpl::Create("PQ_InplacePropertyEdit", "EDIT", list, rect,
                                 PlatCom_BstrToUtf8(text).c_str(), style, 0);
}

bool
CPropertyEditWindow::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                          intptr_t lParam, intptr_t &result, uint32_t)
{
   switch (message) {
   case WM_CREATE: {
      // The edit control sets itself up in its own WM_CREATE, so that has to run before it can
      // take a font or margins. Returning true afterwards keeps the message from being handled a
      // second time.
      result = DefWindowProc(message, wParam, lParam);
      intptr_t font = PlatWnd_Send(PlatWnd_GetParent(hwnd), WM_GETFONT, 0, 0);
      PlatWnd_Send(hwnd, WM_SETFONT, static_cast<uintptr_t>(font), 1);
      // The low word is the left margin and the high word the right one: 2 pixels and 0.
      PlatWnd_Send(hwnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, PlatMakeLong(2, 0));
      return true;
   }
   case WM_SETFOCUS:
      // Each gain of focus starts a new round of editing: leaving without typing then ends in
      // PLM_CANCEL, not in a commit.
      m_unchanged = true;
      return false;
   case WM_CHAR:
      if (wParam == 13 || wParam == 27) {
         result = 0;
         return true;
      }
      m_unchanged = false;
      return false;
   case WM_GETDLGCODE:
      // Asks for all keys, since a dialog's keyboard handling would otherwise take Tab, Return,
      // Escape and the arrows before OnKeyDown sees them.
      result = DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
      return true;
   case WM_KEYDOWN:
      return OnKeyDown(wParam, result);
   case WM_KILLFOCUS:
      CommitOnLeaving();
      return false;
   default:
      return false;
   }
}

// Returns true when the key is used up and false to let the edit control act on it too. Up, Down
// and Tab depend on the list's answer, Left and Right on the caret's position.
bool
CPropertyEditWindow::OnKeyDown(uintptr_t vk, intptr_t &result)
{
   PlatHwnd list = PlatWnd_GetParent(m_hWnd);
   auto item = reinterpret_cast<uintptr_t>(static_cast<IProperty *>(m_pItem));
   result = 0;
   switch (vk) {
   case VK_TAB:
   case VK_UP:
   case VK_DOWN:
      return PlatWnd_Send(list, PLM_NAVIGATE, vk, 0) == 0;
   case VK_RETURN:
      if (m_pItem != nullptr) {
         // This window is itself the edit box, so there is no second copy of the text to update. A
         // refusal is reported as PLM_CANCEL, where the drop editors put the old text back.
         bool go = m_pItem->HandleAction(ACTION_COMMIT_CHECK, 0, 0);
         PlatWnd_Send(list, go ? PLM_COMMIT : PLM_CANCEL, item, static_cast<intptr_t>(m_hWnd));
      }
      return true;
   case VK_ESCAPE:
      // Set before PLM_CANCEL goes out: if the list's handling of it takes the focus away,
      // CommitOnLeaving sees untouched text and cancels as well.
      m_unchanged = true;
      if (m_pItem != nullptr) {
         PlatWnd_Send(list, PLM_CANCEL, item, static_cast<intptr_t>(m_hWnd));
      }
      return false;
   case VK_LEFT:
   case VK_RIGHT:
      if (AtEdge(m_hWnd, vk == VK_LEFT)) {
         // Posted, not sent, so that the list moves to another row only after this key has been
         // handled. Away from the edge the arrow just moves the caret.
         PlatWnd_Post(list, PLM_NAVIGATE, vk, 0);
         return true;
      }
      return false;
   case VK_DELETE:
      // Delete produces no WM_CHAR, so the change has to be noted here; Backspace does produce one
      // and is noted there.
      m_unchanged = false;
      return false;
   default:
      return false;
   }
}

void
CPropertyEditWindow::CommitOnLeaving()
{
   std::u16string text = StripWhiteSpace(WindowText16(m_hWnd));
   SetWindowText16(m_hWnd, text);
   if (m_pItem == nullptr) {
      return;
   }
   // The item is asked only if something was typed, because the test stops at m_unchanged.
   // Untouched text and refused text both end in PLM_CANCEL.
   bool cancel = m_unchanged || !m_pItem->HandleAction(ACTION_COMMIT_CHECK, 0, 0);
   PlatWnd_Send(PlatWnd_GetParent(m_hWnd), cancel ? PLM_CANCEL : PLM_COMMIT,
                reinterpret_cast<uintptr_t>(static_cast<IProperty *>(m_pItem)),
                static_cast<intptr_t>(m_hWnd));
}

void
CPropertyEditWindow::OnFinalMessage(PlatHwnd)
{
   // The item is told while this object still exists, so it can compare and drop its pointer
   // before the delete.
   if (m_pItem != nullptr) {
      m_pItem->EditorGone(this);
   }
   delete this;
}

/* ---- CPropertyDropWindowImpl ---------------------------------------- */

CPropertyDropWindowImpl::CPropertyDropWindowImpl()
   : m_edit(this, DROP_MAP_EDIT), m_button(this, DROP_MAP_BUTTON)
{
}

PlatHwnd
CPropertyDropWindowImpl::CreateDrop(const char *className, PlatHwnd list, const PlatRect &rect,
                                    const char16_t *text)
{
   // The text becomes the host window's own caption, and the WM_CREATE handler reads it back from
   // there to fill the edit box. No base control class is passed, as the host is only a frame for
   // its children.
   return PlatWindowImpl::Create(className, nullptr, list, rect, PlatCom_BstrToUtf8(text).c_str(),
                                 WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0);
}

intptr_t
CPropertyDropWindowImpl::SendList(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // Runs the list's handler to the end before returning and hands back its answer, which
   // navigation relies on. PostList returns at once and has no answer to give.
   return PlatWnd_Send(List(), message, wParam, lParam);
}

void
CPropertyDropWindowImpl::PostList(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   PlatWnd_Post(List(), message, wParam, lParam);
}

void
CPropertyDropWindowImpl::PutBack(const std::u16string &text)
{
   // Host and edit box each hold a copy of the text, and both must be restored or the refused one
   // could be offered again. The caret goes to the end: "abc" selects 3 to 3, which is an empty
   // selection.
   SetWindowText16(m_hWnd, text);
   SetWindowText16(m_edit.m_hWnd, text);
   PlatWnd_Send(m_edit.m_hWnd, EM_SETSEL, text.size(), static_cast<intptr_t>(text.size()));
}

bool
CPropertyDropWindowImpl::EdgeKey(uintptr_t vk)
{
   // Returns true only if the key was turned into navigation; with a selection, or the caret
   // inside the text, the edit box keeps the arrow.
   if ((vk == VK_LEFT || vk == VK_RIGHT) && AtEdge(m_edit.m_hWnd, vk == VK_LEFT)) {
      PostList(PLM_NAVIGATE, vk, 0);
      return true;
   }
   return false;
}

bool
CPropertyDropWindowImpl::ButtonKey(uintptr_t vk, intptr_t &result)
{
   result = 0;
   switch (vk) {
   case VK_TAB:
   case VK_LEFT:
   case VK_UP:
   case VK_RIGHT:
   case VK_DOWN:
      // The button has no caret, so every arrow navigates, without the edge test that the edit box
      // needs.
      return SendList(PLM_NAVIGATE, vk, 0) == 0;
   case VK_RETURN:
      // With the focus on the button, Return and Escape go to the list as the OK and Cancel
      // commands, not as a commit or cancel of this editor.
      SendList(WM_COMMAND, IDOK, static_cast<intptr_t>(m_hWnd));
      return true;
   case VK_ESCAPE:
      SendList(WM_COMMAND, IDCANCEL, static_cast<intptr_t>(m_hWnd));
      return true;
   case VK_SPACE:
   case VK_F2:
   case VK_F4:
      // BM_CLICK makes the button send WM_COMMAND to this window, so the keys take the same path
      // as the mouse.
      PlatWnd_Send(m_button.m_hWnd, BM_CLICK, 0, 0);
      return true;
   default:
      return false;
   }
}

// The default keys of the edit box, where Space, F2 and F4 press the button. CPropertyButtonWindow
// and CPropertyListWindow handle the edit box's messages themselves, so Space can be typed in
// theirs.
bool
CPropertyDropWindowImpl::EditKey(uintptr_t vk, intptr_t &result)
{
   result = 0;
   switch (vk) {
   case VK_TAB:
      PlatWnd_SetFocus(m_button.m_hWnd);
      return true;
   case VK_ESCAPE:
      PlatWnd_SetFocus(List());
      return false;
   case VK_SPACE:
   case VK_F2:
   case VK_F4:
      PlatWnd_Send(m_button.m_hWnd, BM_CLICK, 0, 0);
      return true;
   case VK_UP:
   case VK_DOWN:
      return SendList(PLM_NAVIGATE, vk, 0) == 0;
   default:
      return EdgeKey(vk);
   }
}

bool
CPropertyDropWindowImpl::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                              intptr_t lParam, intptr_t &result, uint32_t mapId)
{
   // The map id tells which window the message belongs to: the button, the edit box, or 0 for the
   // host itself.
   if (mapId == DROP_MAP_BUTTON) {
      if (message == WM_KEYDOWN) {
         return ButtonKey(wParam, result);
      }
      if (message == WM_GETDLGCODE) {
         result = m_button.DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
         return true;
      }
      return false;
   }
   if (mapId == DROP_MAP_EDIT) {
      if (message == WM_KEYDOWN) {
         return EditKey(wParam, result);
      }
      if (message == WM_CHAR && wParam == u' ') {
         result = 0;   /* Space clicks the button: it is never typed here */
         return true;
      }
      if (message == WM_GETDLGCODE) {
         result = m_edit.DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
         return true;
      }
      return false;
   }
   if (mapId != 0) {
      return false;
   }
   switch (message) {
   case WM_CREATE: {
      PlatRect client = {};
      PlatWnd_GetClientRect(hwnd, &client);
      std::string text = PlatWnd_GetText(hwnd);
      intptr_t font = PlatWnd_Send(List(), WM_GETFONT, 0, 0);
      // The edit box takes the width that the button leaves: a client area 100 wide gives it 0 to
      // 100 - kDropButtonWidth, and the button starts exactly there.
      PlatRect editRect = {client.left, client.top, client.right - kDropButtonWidth, client.bottom};
      if (m_edit.Create("EDIT", hwnd, editRect, text.c_str(),
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | ES_AUTOHSCROLL) == 0) {
         // A result of -1 from WM_CREATE makes the creation of the host window fail, so no editor
         // is left with a child missing.
         result = -1;
         return true;
      }
      PlatWnd_Send(m_edit.m_hWnd, WM_SETFONT, static_cast<uintptr_t>(font), 0);
      PlatWnd_Send(m_edit.m_hWnd, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                   PlatMakeLong(2, PlatSys_GetSystemMetrics(SM_CXVSCROLL)));
      PlatRect buttonRect = {client.right - kDropButtonWidth, client.top - 1, client.right,
                             client.bottom};
      if (m_button.Create("BUTTON", hwnd, buttonRect, "",
                          WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | BS_OWNERDRAW) == 0) {
         result = -1;
         return true;
      }
      PlatWnd_Send(m_button.m_hWnd, WM_SETFONT, static_cast<uintptr_t>(font), 0);
      // The focus starts on the button; an item that wants it in the edit box moves it there
      // later, as the browse item does on ACTION_EDITOR_SHOWN.
      PlatWnd_SetFocus(m_button.m_hWnd);
      result = 0;
      return true;
   }
   case WM_GETDLGCODE:
      result = DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
      return true;
   default:
      return false;
   }
}

/* ---- CPropertyListWindow -------------------------------------------- */

PlatHwnd
CPropertyListWindow::Create(PlatHwnd list, const PlatRect &rect, const char16_t *text)
{
   return CreateDrop("PQ_InplacePropertyList", list, rect, text);
}

void
CPropertyListWindow::CommitItemValue()
{
   // What is committed is the text of the item's value, not what the edit box holds, so the item
   // must have taken the choice first. Callers reach this only after HandleAction has returned
   // true.
   SetWindowText16(m_hWnd, ValueText(m_pItem));
   SendList(PLM_COMMIT, reinterpret_cast<uintptr_t>(static_cast<IProperty *>(m_pItem)),
            static_cast<intptr_t>(m_hWnd));
}

void
CPropertyListWindow::DropDown()
{
   // A height of 0 means not measured yet. Four entries of 16 pixels with 1 pixel borders give 4 *
   // 16 + 2 * 1 = 66, cut to kDropListMaxHeight if that is less. An empty list still gets its two
   // borders.
   if (m_dropHeight == 0) {
      intptr_t count = PlatWnd_Send(m_list.m_hWnd, LB_GETCOUNT, 0, 0);
      intptr_t entry = PlatWnd_Send(m_list.m_hWnd, LB_GETITEMHEIGHT, 0, 0);
      intptr_t height = count * entry + 2 * PlatSys_GetSystemMetrics(SM_CYBORDER);
      m_dropHeight = static_cast<int32_t>(std::min<intptr_t>(height, kDropListMaxHeight));
   }
   PlatRect r = {};
   // The list box is a popup, so it is placed in screen coordinates: directly below the host and
   // equally wide.
   PlatWnd_GetWindowRect(m_hWnd, &r);
   PlatWnd_SetPos(m_list.m_hWnd, HWND_TOPMOST, r.left, r.bottom, r.right - r.left, m_dropHeight,
                  SWP_SHOWWINDOW);
}

// Lets callers treat the host as a combo box. Messages about the text go to the edit box and those
// about entries to the list box; the item hears of added, removed and inserted entries so that its
// options can follow.
bool
CPropertyListWindow::ComboMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                  intptr_t &result)
{
   PlatHwnd list = m_list.m_hWnd;
   PlatHwnd edit = m_edit.m_hWnd;
   switch (message) {
   case CB_GETEDITSEL:
      result = PlatWnd_Send(edit, EM_GETSEL, wParam, lParam);
      return true;
   case CB_LIMITTEXT:
      PlatWnd_Send(edit, EM_LIMITTEXT, wParam, 0);
      result = 0;
      return true;
   case CB_SETEDITSEL:
      // The combo message packs both ends into lParam while the edit box wants them apart:
      // 0x00050002 selects from 2 to 5.
      PlatWnd_Send(edit, EM_SETSEL, PlatLoWord(static_cast<uintptr_t>(lParam)),
                   PlatHiWord(static_cast<uintptr_t>(lParam)));
      PlatWnd_Send(edit, EM_SCROLLCARET, 0, 0);
      result = 0;
      return true;
   case CB_ADDSTRING:
      // One more entry changes the height, so the next DropDown has to measure again.
      m_dropHeight = 0;
      result = PlatWnd_Send(list, LB_ADDSTRING, 0, lParam);
      // A negative result is a list box error, and the item is not told of it. A nonzero wParam
      // adds the entry without telling the item; CB_DELETESTRING uses lParam in the same way.
      if (result >= 0 && wParam == 0 && m_pItem != nullptr) {
         m_pItem->HandleAction(ACTION_OPTION_ADDED, static_cast<uintptr_t>(lParam), 0);
      }
      return true;
   case CB_DELETESTRING:
      result = PlatWnd_Send(list, LB_DELETESTRING, wParam, 0);
      if (result >= 0 && lParam == 0 && m_pItem != nullptr) {
         m_pItem->HandleAction(ACTION_OPTION_REMOVED, wParam, 0);
      }
      return true;
   case CB_INSERTSTRING:
      result = PlatWnd_Send(list, LB_INSERTSTRING, wParam, lParam);
      // Both parameters are taken by the index and the text, so an insertion has no silent form.
      if (result >= 0 && m_pItem != nullptr) {
         m_pItem->HandleAction(ACTION_OPTION_INSERTED, wParam, lParam);
      }
      return true;
   case CB_RESETCONTENT:
      PlatWnd_Send(list, LB_RESETCONTENT, 0, 0);
      result = 0;
      return true;
   case CB_SETITEMHEIGHT:
      result = PlatWnd_Send(list, LB_SETITEMHEIGHT, wParam, PlatLoWord(static_cast<uintptr_t>(lParam)));
      return true;
   default:
      break;
   }
   // These messages take the same wParam and lParam in both controls, so only the number has to be
   // exchanged.
   static const struct {
      uint32_t combo, list;
   } same[] = {
      {CB_DIR, LB_DIR},
      {CB_GETCOUNT, LB_GETCOUNT},
      {CB_GETCURSEL, LB_GETCURSEL},
      {CB_GETLBTEXT, LB_GETTEXT},
      {CB_GETLBTEXTLEN, LB_GETTEXTLEN},
      {CB_FINDSTRING, LB_FINDSTRING},
      {CB_SELECTSTRING, LB_SELECTSTRING},
      {CB_SETCURSEL, LB_SETCURSEL},
      {CB_GETITEMDATA, LB_GETITEMDATA},
      {CB_SETITEMDATA, LB_SETITEMDATA},
      {CB_GETITEMHEIGHT, LB_GETITEMHEIGHT},
      {CB_FINDSTRINGEXACT, LB_FINDSTRINGEXACT},
      {CB_SETLOCALE, LB_SETLOCALE},
      {CB_GETLOCALE, LB_GETLOCALE},
      {CB_GETTOPINDEX, LB_GETTOPINDEX},
      {CB_SETTOPINDEX, LB_SETTOPINDEX},
   };
   for (const auto &pair : same) {
      if (pair.combo == message) {
         result = PlatWnd_Send(list, pair.list, wParam, lParam);
         return true;
      }
   }
   // Any other combo message is answered with 0 and counts as handled, so it does not reach the
   // base class.
   result = 0;
   return true;
}

bool
CPropertyListWindow::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                          intptr_t lParam, intptr_t &result, uint32_t mapId)
{
   // Cast to IProperty * before becoming an integer, since the number carries no type and the
   // address of a base class can differ from that of the whole object.
   auto item = reinterpret_cast<uintptr_t>(static_cast<IProperty *>(m_pItem));
   if (mapId == DROP_MAP_EDIT) {
      if (message == WM_KEYDOWN) {
         result = 0;
         switch (wParam) {
         case VK_TAB:
            PlatWnd_SetFocus(m_button.m_hWnd);
            return true;
         case VK_RETURN: {
            if (m_pItem == nullptr) {
               return true;
            }
            std::u16string previous = WindowText16(m_hWnd);
            SetWindowText16(m_hWnd, WindowText16(m_edit.m_hWnd));
            if (m_pItem->HandleAction(ACTION_COMMIT_CHECK, 0, 0)) {
               // The item may write the value differently from what was typed, so its own text is
               // fetched again for the commit.
               CommitItemValue();
            } else {
               PutBack(previous);
            }
            return true;
         }
         case VK_ESCAPE:
            if (m_pItem != nullptr) {
               SendList(PLM_CANCEL, item, static_cast<intptr_t>(m_hWnd));
            }
            return false;
         case VK_UP:
         case VK_DOWN:
            return SendList(PLM_NAVIGATE, wParam, 0) == 0;
         default:
            return EdgeKey(wParam);
         }
      }
      // There is no changed flag here: each loss of focus offers the text to the item, typed in or
      // not. The stripped text goes to both copies first, and PutBack restores both on refusal.
      if (message == WM_KILLFOCUS && m_pItem != nullptr) {
         std::u16string previous = WindowText16(m_hWnd);
         std::u16string text = StripWhiteSpace(WindowText16(m_edit.m_hWnd));
         SetWindowText16(m_hWnd, text);
         SetWindowText16(m_edit.m_hWnd, text);
         if (m_pItem->HandleAction(ACTION_FOCUS_LOST, 0, 0)) {
            SendList(PLM_COMMIT, item, static_cast<intptr_t>(m_hWnd));
         } else {
            PutBack(previous);
         }
         return false;
      }
      if (message == WM_GETDLGCODE) {
         result = m_edit.DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
         return true;
      }
      return false;
   }
   if (mapId == DROP_MAP_LIST) {
      switch (message) {
      case WM_KEYDOWN:
         if (wParam == VK_RETURN && m_pItem != nullptr &&
             m_pItem->HandleAction(ACTION_LIST_CHOICE, 0, 0)) {
            CommitItemValue();
         } else if (wParam == VK_ESCAPE) {
            if (m_pItem != nullptr) {
               SendList(PLM_CANCEL, item, static_cast<intptr_t>(m_hWnd));
            }
            // Taking the focus from the popup also hides it, through its WM_KILLFOCUS below.
            PlatWnd_SetFocus(List());
         }
         return false;
      case WM_LBUTTONUP:
         // The list box has to finish the click first, so that its selection is settled when the
         // item is asked about the choice.
         result = m_list.DefWindowProc(message, wParam, lParam);
         if (m_pItem != nullptr && m_pItem->HandleAction(ACTION_LIST_CHOICE, 0, 0)) {
            CommitItemValue();
         }
         return true;
      case WM_KILLFOCUS:
         result = m_list.DefWindowProc(message, wParam, lParam);
         PlatWnd_Show(m_list.m_hWnd, SW_HIDE);
         return true;
      default:
         return false;
      }
   }
   if (mapId == 0) {
      switch (message) {
      case WM_CREATE: {
         CPropertyDropWindowImpl::ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0);
         // The base class reports failure only through result, so it is tested before the popup is
         // built on top.
         if (result == -1) {
            return true;
         }
         // Created empty and without WS_VISIBLE; DropDown gives it its size and place and shows
         // it. As a popup it can reach beyond the host's narrow row.
         PlatHwnd popup = m_list.Create("LISTBOX", hwnd, PlatRect{0, 0, 0, 0}, "",
                                        WS_POPUP | WS_BORDER | WS_VSCROLL);
         if (popup == 0) {
            result = -1;
            return true;
         }
         PlatWnd_Send(popup, WM_SETFONT, static_cast<uintptr_t>(PlatWnd_Send(List(), WM_GETFONT, 0, 0)), 0);
         m_dropHeight = 0;
         return true;
      }
      case WM_DESTROY:
         // The popup is not a child window, so it is destroyed here along with the host. The
         // handle is 0 if creation stopped before it was made.
         if (m_list.m_hWnd != 0) {
            PlatWnd_Destroy(m_list.m_hWnd);
         }
         return false;
      case WM_DRAWITEM: {
         const auto *draw = reinterpret_cast<const PlatDrawItem *>(lParam);
         if (draw == nullptr || draw->hwndItem != m_button.m_hWnd) {
            return false;
         }
         PlatGdi_DrawFrameControl(draw->hDC, &draw->rcItem, DFC_SCROLL,
                                  DFCS_SCROLLDOWN |
                                     ((draw->itemState & ODS_SELECTED) != 0 ? DFCS_PUSHED : 0));
         PlatGdi_SetBkMode(draw->hDC, PLATGDI_TRANSPARENT);
         result = 1;
         return true;
      }
      case WM_COMMAND:
         if (PlatHiWord(wParam) == 0 && static_cast<PlatHwnd>(lParam) == m_button.m_hWnd) {
            DropDown();
            result = 0;
            return true;
         }
         return false;
      default:
         // Only the host's own messages get here, so a combo message sent to one of the children
         // is not translated.
         if (message >= CB_GETEDITSEL && message <= CB_MSGMAX) {
            return ComboMessage(message, wParam, lParam, result);
         }
         break;
      }
   }
   return CPropertyDropWindowImpl::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void
CPropertyListWindow::OnFinalMessage(PlatHwnd)
{
   // As with the other editors, the item lets go of its pointer first; the delete has to be the
   // last step.
   if (m_pItem != nullptr) {
      m_pItem->EditorGone(this);
   }
   delete this;
}
