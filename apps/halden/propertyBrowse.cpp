/*
 * propertyBrowse.cpp --
 *
 *    The browse item and its editor (halden/propertyBrowse.h).
 */
#include "halden/propertyBrowse.h"

#include "halden/propertyList.h"

// Keeps a browse item and its in-place editor linked while either may go first: each holds a plain
// pointer to the other, and whichever ends earlier clears the other's pointer. Typed text passes
// from the edit box to the host window's own text, is put to the page through HandleAction, and
// reaches the list as PLM_COMMIT, or is put back if refused. A click on the button goes to the
// page first and posts the commit afterwards.
CPropertyBrowseItem::CPropertyBrowseItem(const char16_t *label, uint32_t tag)
   : CPropertyItem(label, tag)
{
   m_role = ROLE_BROWSE;
}

CPropertyBrowseItem::~CPropertyBrowseItem()
{
   // The editor window can outlive the item. With its m_pItem cleared it still works as a window
   // but no longer commits or calls back.
   if (m_pButtonWindow != nullptr) {
      m_pButtonWindow->ItemGone();
   }
   VariantClear(&m_value);
}

void
CPropertyBrowseItem::EditorGone(CPropertyButtonWindow *editor)
{
   // CreateEditor may already have installed a newer editor when an older one finishes, so only
   // the current editor may clear the link and the window handle.
   if (m_pButtonWindow == editor) {
      m_pButtonWindow = nullptr;
      m_editorWindow = 0;
   }
}

bool
CPropertyBrowseItem::GetValueText(char16_t *buffer, size_t capacity)
{
   // The length comes from SysStringLen, so an embedded NUL does not end the text early. A value
   // that is not a BSTR, or is a null one, gives empty text and still counts as success.
   CopyBounded(m_value.vt == VT_BSTR && m_value.bstrVal != nullptr
                  ? std::u16string(m_value.bstrVal, SysStringLen(m_value.bstrVal))
                  : std::u16string(),
               buffer, capacity);
   return true;
}

size_t
CPropertyBrowseItem::GetValueTextLength()
{
   // Counts UTF-16 units without the terminator, so callers need one more for the buffer: "abc"
   // gives 3 and takes a buffer of 4. SysStringLen answers 0 for a null BSTR.
   return m_value.vt == VT_BSTR ? SysStringLen(m_value.bstrVal) : 0;
}

PlatHwnd
CPropertyBrowseItem::CreateEditor(PlatHwnd list, const PlatRect &rect)
{
   size_t n = GetValueTextLength();
   std::u16string text(n + 1, u'\0');
   GetValueText(text.data(), n + 1);
   text.resize(n);
   if (m_pButtonWindow != nullptr) {
      m_pButtonWindow->ItemGone();   /* closing already: the control forgot it */
   }
   auto *editor = new CPropertyButtonWindow(this);
   // The link is set before Create because creation already runs message handlers, and
   // HandleAction finds the edit box and button through this pointer.
   m_pButtonWindow = editor;
   PlatHwnd hwnd = editor->Create(list, rect, text.c_str());
   if (hwnd == 0) {
      m_pButtonWindow = nullptr;
      delete editor;
   }
   SetEditorWindow(hwnd);
   return GetEditorWindow();
}

bool
CPropertyBrowseItem::HandleAction(uint32_t code, uintptr_t, intptr_t)
{
   // Without an editor both handles are 0, and the actions below are still carried out with them.
   CPropertyButtonWindow *editor = m_pButtonWindow;
   PlatHwnd edit = editor != nullptr ? editor->m_edit.m_hWnd : 0;
   PlatHwnd button = editor != nullptr ? editor->m_button.m_hWnd : 0;
   switch (code) {
   case ACTION_EDITOR_SHOWN:
      FocusAndSelectAll(edit, false);
      return true;
   case ACTION_DOUBLE_CLICK:
      FocusAndSelectAll(edit, true);
      return true;
   case ACTION_BROWSE:
      NotifyPage(0, button);
      return true;
   case ACTION_COMMIT_CHECK:
   case ACTION_FOCUS_LOST:
      // The page answers 0 to accept the text. That becomes true here, which the editor takes as
      // leave to send PLM_COMMIT; any other answer makes it restore the previous text.
      return NotifyPage(BROWSE_TEXT_COMMIT, edit) == 0;
   default:
      return true;
   }
}

IProperty *
CreateBrowseProperty(const char16_t *label, const char16_t *text, uint32_t tag)
{
   auto *item = new CPropertyBrowseItem(label, tag);
   VARIANT v = MakeStringVariant(text != nullptr ? text : u"");
   item->AssignValue(&v);
   VariantClear(&v);
   return item;
}

/* ---- CPropertyButtonWindow ------------------------------------------ */

PlatHwnd
CPropertyButtonWindow::Create(PlatHwnd list, const PlatRect &rect, const char16_t *text)
{
   return CreateDrop("PQ_InplacePropertyButton", list, rect, text);
}

bool
CPropertyButtonWindow::EditMessage(uint32_t message, uintptr_t wParam, intptr_t lParam,
                                   intptr_t &result)
{
   auto item = reinterpret_cast<uintptr_t>(static_cast<IProperty *>(m_pItem));
   PlatHwnd edit = m_edit.m_hWnd;
   switch (message) {
   case WM_KEYDOWN:
      result = 0;
      switch (wParam) {
      case VK_TAB:
         PlatWnd_SetFocus(m_button.m_hWnd);
         return true;
      case VK_RETURN: {
         if (m_pItem == nullptr) {
            return true;
         }
         // The host window's text is what the list is pointed to, so it takes the typed text
         // before the item is asked. The old text is kept for PutBack in case of refusal.
         std::u16string previous = WindowText16(m_hWnd);
         SetWindowText16(m_hWnd, WindowText16(edit));
         if (m_pItem->HandleAction(ACTION_COMMIT_CHECK, 0, 0)) {
            SendList(PLM_COMMIT, item, static_cast<intptr_t>(m_hWnd));
         } else {
            PutBack(previous);
         }
         return true;
      }
      case VK_ESCAPE:
         SetWindowText16(edit, WindowText16(m_hWnd));
         // Marks the text as untouched so that a focus loss following the cancel does not commit
         // it.
         m_unchanged = true;
         if (m_pItem != nullptr) {
            SendList(PLM_CANCEL, item, static_cast<intptr_t>(m_hWnd));
         }
         return false;
      case VK_LEFT:
      case VK_RIGHT:
         return EdgeKey(wParam);
      case VK_UP:
      case VK_DOWN:
         // An answer of 0 from the list means the key is used up; otherwise the edit box gets it.
         return SendList(PLM_NAVIGATE, wParam, 0) == 0;
      case VK_DELETE:
         m_unchanged = false;
         return false;
      default:
         return false;
      }
   case WM_CHAR:
      // Return and Escape were dealt with as WM_KEYDOWN. Their characters are swallowed so that
      // they neither reach the edit box nor mark the text as changed.
      if (wParam == 13 || wParam == 27) {
         result = 0;
         return true;
      }
      m_unchanged = false;
      return false;
   case WM_KILLFOCUS: {
      if (m_unchanged || m_pItem == nullptr) {
         return false;
      }
      std::u16string previous = WindowText16(m_hWnd);
      // Only the host's copy is stripped: " abc " in the edit box is offered as "abc".
      SetWindowText16(m_hWnd, StripWhiteSpace(WindowText16(edit)));
      if (m_pItem->HandleAction(ACTION_FOCUS_LOST, 0, 0)) {
         SendList(PLM_COMMIT, item, static_cast<intptr_t>(m_hWnd));
      } else {
         PutBack(previous);
      }
      return false;
   }
   case WM_GETDLGCODE:
      result = m_edit.DefWindowProc(message, wParam, lParam) | DLGC_WANTALLKEYS;
      return true;
   default:
      return false;
   }
}

bool
CPropertyButtonWindow::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                            intptr_t lParam, intptr_t &result, uint32_t mapId)
{
   if (mapId == DROP_MAP_EDIT) {
      return EditMessage(message, wParam, lParam, result);
   }
   if (mapId == 0) {
      switch (message) {
      case WM_CREATE:
         CPropertyDropWindowImpl::ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0);
         // Set after the base class has built the children, so that filling the edit box does not
         // count as typing. A result of -1 from the base is left as it is.
         m_unchanged = true;
         return true;
      case WM_COMMAND:
         // A high word of 0 is BN_CLICKED; the button is known by its handle, not by its control
         // id.
         if (PlatHiWord(wParam) == 0 && static_cast<PlatHwnd>(lParam) == m_button.m_hWnd) {
            CPropertyBrowseItem *item = m_pItem;
            if (item != nullptr) {
               item->HandleAction(ACTION_BROWSE, 0, 0);
               // Posted, so the list handles the commit only after this click handler has
               // returned.
               PostList(PLM_COMMIT, reinterpret_cast<uintptr_t>(static_cast<IProperty *>(item)),
                        static_cast<intptr_t>(item->GetEditorWindow()));
            }
            result = 0;
            return true;
         }
         return false;
      case WM_DRAWITEM: {
         const auto *draw = reinterpret_cast<const PlatDrawItem *>(lParam);
         if (draw == nullptr || draw->hwndItem != m_button.m_hWnd) {
            return false;
         }
         PlatGdi_DrawFrameControl(draw->hDC, &draw->rcItem, DFC_BUTTON,
                                  DFCS_BUTTONPUSH |
                                     ((draw->itemState & ODS_SELECTED) != 0 ? DFCS_PUSHED : 0));
         PlatGdi_SetBkMode(draw->hDC, PLATGDI_TRANSPARENT);
         PlatGdi_DrawText(draw->hDC, u"...", -1, &draw->rcItem,
                          DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_EDITCONTROL);
         result = 0;
         return true;
      }
      default:
         break;
      }
   }
   return CPropertyDropWindowImpl::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void
CPropertyButtonWindow::OnFinalMessage(PlatHwnd)
{
   // The item must drop its pointer before the object frees itself; nothing may touch a member
   // after the delete.
   if (m_pItem != nullptr) {
      m_pItem->EditorGone(this);
   }
   delete this;
}
