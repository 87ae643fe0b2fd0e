/*
 * propertyItems.cpp --
 *
 *    Property items (halden/propertyItems.h): the base item's label, flags
 *    and painting, the VARIANT value with its text, the edit item that
 *    keeps its value's type, the list item with its options, and the
 *    creators.
 */
#include "halden/propertyItems.h"

#include <cstring>

#include <algorithm>
#include <cwctype>

#include "platform/platError.h"

#include "halden/propertyEditors.h"
#include "halden/propertyList.h"
#include "halden/utils.h"

VARIANT
MakeStringVariant(const std::u16string &text)
{
   VARIANT v;
   VariantInit(&v);
   v.vt = VT_BSTR;
   v.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
   if (v.bstrVal == nullptr) {
      throw PlatComError(E_OUTOFMEMORY);
   }
   return v;
}

void
CopyBounded(const std::u16string &text, char16_t *buffer, size_t capacity)
{
   if (buffer == nullptr || capacity == 0) {
      return;
   }
   size_t n = std::min(text.size(), capacity - 1);
   std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
   buffer[n] = 0;
}

std::u16string
WindowText16(PlatHwnd hwnd)
{
   return GetWindowTextString(hwnd);   /* the window model wipes its copies: it may be a password */
}

void
SetWindowText16(PlatHwnd hwnd, const std::u16string &text)
{
   std::string utf8 = PlatCom_BstrToUtf8(text.c_str());
   PlatWnd_SetText(hwnd, utf8.c_str());
   explicit_bzero(utf8.data(), utf8.size());
}

std::u16string
StripWhiteSpace(const std::u16string &text)
{
   size_t from = 0, to = text.size();
   while (from < to && std::iswspace(static_cast<wint_t>(text[from]))) {
      from++;
   }
   while (to > from && std::iswspace(static_cast<wint_t>(text[to - 1]))) {
      to--;
   }
   return text.substr(from, to - from);
}

void
FocusAndSelectAll(PlatHwnd edit, bool always)
{
   if (edit == 0 || !PlatWnd_IsWindow(edit)) {
      return;
   }
   PlatWnd_SetFocus(edit);
   bool empty = WindowText16(edit).empty();
   PlatWnd_Send(edit, EM_SETSEL, 0, always || !empty ? -1 : 0);
}

/* ---- CProperty ------------------------------------------------------ */

CProperty::CProperty(const char16_t *label, uint32_t tag) : m_tag(tag)
{
   if (label != nullptr) {
      m_label = new std::u16string(label);
   }
}

CProperty::~CProperty()
{
   delete m_label;
   delete m_partner;
}

void
CProperty::AttachOwner(PlatHwnd owner, intptr_t)
{
   m_owner = owner;
}

const char16_t *
CProperty::GetLabel() const
{
   return m_label != nullptr ? m_label->c_str() : nullptr;
}

bool
CProperty::EnableProperty(int flag)
{
   m_enabled = flag == 1;
   return m_enabled;
}

void
CProperty::SetPartner(IProperty *partner)
{
   if (partner != m_partner) {
      delete m_partner;
   }
   m_partner = partner;
}

void
CProperty::PaintLabel(const PropertyDrawInfo &info)
{
   bool disabled = (info.state & PROPERTY_STATE_DISABLED) != 0;
   bool selected = (info.state & PROPERTY_STATE_SELECTED) != 0;
   PlatColor text = disabled ? info.disabledTextColor : info.textColor;
   PlatColor back = info.backColor;
   if (selected && !disabled) {
      text = info.selTextColor;
      back = info.selBackColor;
   }
   PlatRect rect = info.rcItem;
   PlatGdi_SetBkColor(info.hDC, back);
   PlatGdi_ExtTextOut(info.hDC, rect.left, rect.top, ETO_OPAQUE, &rect, nullptr, 0);
   rect.left += 2;
   PlatGdi_SetBkMode(info.hDC, PLATGDI_TRANSPARENT);
   PlatGdi_SetTextColor(info.hDC, text);
   PlatGdi_DrawText(info.hDC, GetLabel() != nullptr ? GetLabel() : u"", -1, &rect,
                    DT_EDITCONTROL | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER);
}

intptr_t
CProperty::NotifyPage(uint32_t code, PlatHwnd control)
{
   PlatHwnd page = PlatWnd_GetParent(m_owner);
   if (page == 0) {
      return 0;
   }
   return PlatWnd_Send(page, WM_COMMAND, PlatCtl_CommandParam(m_commandId & 0xFFFF, code),
                       static_cast<intptr_t>(control));
}

/* ---- CPropertyItem -------------------------------------------------- */

CPropertyItem::CPropertyItem(const char16_t *label, uint32_t tag) : CProperty(label, tag)
{
   VariantInit(&m_value);
}

CPropertyItem::~CPropertyItem()
{
   VariantClear(&m_value);
}

bool
CPropertyItem::ValueAsText(std::u16string *text)
{
   VARIANT copy;
   VariantInit(&copy);
   if (VariantChangeType(&copy, &m_value, 0, VT_BSTR) != S_OK) {
      return false;
   }
   *text = copy.bstrVal != nullptr ? std::u16string(copy.bstrVal, SysStringLen(copy.bstrVal))
                                   : std::u16string();
   VariantClear(&copy);
   return true;
}

bool
CPropertyItem::GetValueText(char16_t *buffer, size_t capacity)
{
   std::u16string text;
   if (!ValueAsText(&text)) {
      return false;
   }
   CopyBounded(text, buffer, capacity);
   return true;
}

size_t
CPropertyItem::GetValueTextLength()
{
   std::u16string text;
   return ValueAsText(&text) ? text.size() : 0;
}

void
CPropertyItem::PaintValue(const PropertyDrawInfo &info)
{
   size_t n = GetValueTextLength();
   std::u16string text(n + 1, u'\0');
   if (!GetValueText(text.data(), n + 1)) {
      return;
   }
   text.resize(n);
   if (IsMasked()) {
      text.assign(text.size(), GetMaskChar());
   }
   bool disabled = (info.state & PROPERTY_STATE_DISABLED) != 0;
   PlatRect rect = info.rcItem;
   rect.left += 2;
   PlatGdi_SetBkMode(info.hDC, PLATGDI_TRANSPARENT);
   PlatGdi_SetTextColor(info.hDC, disabled ? info.disabledTextColor : info.textColor);
   PlatGdi_SetBkColor(info.hDC, info.backColor);
   PlatGdi_DrawText(info.hDC, text.c_str(), -1, &rect,
                    DT_END_ELLIPSIS | DT_EDITCONTROL | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER);
}

bool
CPropertyItem::CopyValueTo(VARIANT *target)
{
   if (target == nullptr) {
      return false;
   }
   VariantClear(target);
   HRESULT hr = VariantCopy(target, &m_value);
   if (hr != S_OK) {
      throw PlatComError(hr);
   }
   return true;
}

bool
CPropertyItem::AssignFromWindow(PlatHwnd window)
{
   PlatError_SetLast(0);
   std::string text = PlatWnd_GetText(window);
   if (text.empty() && PlatError_GetLast() != 0) {
      return false;
   }
   VARIANT v = MakeStringVariant(PlatCom_Utf16FromUtf8(text.c_str()));
   bool ok = AssignValue(&v);
   VariantClear(&v);
   return ok;
}

bool
CPropertyItem::AssignValue(const VARIANT *source)
{
   if (source == &m_value) {
      return true;
   }
   if (source == nullptr) {
      return false;
   }
   VARIANT copy;
   VariantInit(&copy);
   HRESULT hr = VariantCopy(&copy, source);
   if (hr != S_OK) {
      VariantClear(&m_value);
      m_value.vt = VT_ERROR;
      m_value.scode = hr;
      throw PlatComError(hr);
   }
   VariantClear(&m_value);
   m_value = copy;
   return true;
}

/* ---- CPropertyEditItem ---------------------------------------------- */

CPropertyEditItem::CPropertyEditItem(const char16_t *label, uint32_t tag, uint32_t editStyle)
   : CPropertyItem(label, tag), m_editStyle(editStyle)
{
   m_role = ROLE_EDIT;
}

CPropertyEditItem::~CPropertyEditItem()
{
   if (m_editWindow != nullptr) {
      m_editWindow->ItemGone();
   }
}

void
CPropertyEditItem::EditorGone(CPropertyEditWindow *editor)
{
   if (m_editWindow == editor) {
      m_editWindow = nullptr;
      m_editorWindow = 0;
   }
}

PlatHwnd
CPropertyEditItem::CreateEditor(PlatHwnd list, const PlatRect &rect)
{
   std::u16string text;
   ValueAsText(&text);
   uint32_t style = WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL | m_editStyle;
   if (m_value.vt == VT_UI1 || m_value.vt == VT_UI2 || m_value.vt == VT_UI4) {
      style |= ES_NUMBER;
   }
   if (m_editWindow != nullptr) {
      m_editWindow->ItemGone();   /* closing already: the control forgot it */
   }
   auto *editor = new CPropertyEditWindow(this);
   m_editWindow = editor;
   PlatHwnd hwnd = editor->Create(list, rect, text.c_str(), style);
   if (hwnd == 0) {
      m_editWindow = nullptr;
      delete editor;
   }
   SetEditorWindow(hwnd);
   return hwnd;
}

bool
CPropertyEditItem::HandleAction(uint32_t code, uintptr_t, intptr_t)
{
   PlatHwnd editor = m_editWindow != nullptr ? m_editorWindow : 0;
   switch (code) {
   case ACTION_EDITOR_SHOWN:
   case ACTION_CLICK:
   case ACTION_TAB:
   case ACTION_START_EDIT:
      FocusAndSelectAll(editor, false);
      return true;
   case ACTION_DOUBLE_CLICK:
      FocusAndSelectAll(editor, true);
      return true;
   case ACTION_COMMIT_CHECK:
      return NotifyPage(EN_UPDATE, editor) == 0;
   default:
      return true;
   }
}

bool
CPropertyEditItem::AssignValue(const VARIANT *source)
{
   if (m_value.vt == VT_EMPTY && source != nullptr && source != &m_value) {
      VARIANT copy;
      VariantInit(&copy);
      HRESULT hr = VariantCopy(&copy, source);
      if (hr != S_OK) {
         throw PlatComError(hr);
      }
      m_value = copy;
   }
   const VARIANT *from = source != nullptr ? source : &m_value;
   return VariantChangeType(&m_value, from, 0, m_value.vt) == S_OK;
}

bool
CPropertyEditItem::IsMasked()
{
   return (m_editStyle & ES_PASSWORD) != 0;
}

char16_t
CPropertyEditItem::GetMaskChar()
{
   if (m_maskChar == 0) {
      intptr_t ch = m_editWindow != nullptr && m_editorWindow != 0
                       ? PlatWnd_Send(m_editorWindow, EM_GETPASSWORDCHAR, 0, 0)
                       : 0;
      m_maskChar = ch != 0 ? static_cast<char16_t>(ch) : u'*';
   }
   return m_maskChar;
}

/* ---- CPropertyListItem ---------------------------------------------- */

CPropertyListItem::CPropertyListItem(const char16_t *label, uint32_t tag)
   : CPropertyItem(label, tag)
{
   m_role = ROLE_PICK_LIST;
}

CPropertyListItem::~CPropertyListItem()
{
   if (m_listWindow != nullptr) {
      m_listWindow->ItemGone();
   }
}

void
CPropertyListItem::EditorGone(CPropertyListWindow *editor)
{
   if (m_listWindow == editor) {
      m_listWindow = nullptr;
      m_editorWindow = 0;
   }
}

bool
CPropertyListItem::GetValueText(char16_t *buffer, size_t capacity)
{
   std::u16string text;
   if (m_value.vt == VT_BSTR && m_value.bstrVal != nullptr) {
      text.assign(m_value.bstrVal, SysStringLen(m_value.bstrVal));
   }
   CopyBounded(text, buffer, capacity);
   return true;
}

size_t
CPropertyListItem::GetValueTextLength()
{
   return m_value.vt == VT_BSTR ? SysStringLen(m_value.bstrVal) : 0;
}

bool
CPropertyListItem::AssignValue(const VARIANT *source)
{
   if (source == nullptr || source == &m_value) {
      return true;
   }
   if (source->vt == VT_BSTR) {
      return CPropertyItem::AssignValue(source);
   }
   VARIANT index;
   VariantInit(&index);
   if (VariantChangeType(&index, source, 0, VT_I4) != S_OK || m_listWindow == nullptr ||
       m_editorWindow == 0) {
      return true;
   }
   intptr_t length = PlatWnd_Send(m_editorWindow, CB_GETLBTEXTLEN, static_cast<uintptr_t>(index.lVal), 0);
   if (length < 0) {
      return true;
   }
   std::u16string text(static_cast<size_t>(length) + 1, u'\0');
   PlatWnd_Send(m_editorWindow, CB_GETLBTEXT, static_cast<uintptr_t>(index.lVal),
                reinterpret_cast<intptr_t>(text.data()));
   text.resize(static_cast<size_t>(length));
   VARIANT v = MakeStringVariant(text);
   CPropertyItem::AssignValue(&v);
   VariantClear(&v);
   return true;
}

void
CPropertyListItem::AddOption(const char16_t *text)
{
   m_options.emplace_back(text != nullptr ? text : u"");
}

bool
CPropertyListItem::InsertOption(size_t index, const char16_t *text)
{
   if (index > m_options.size()) {
      return false;
   }
   m_options.insert(m_options.begin() + static_cast<std::ptrdiff_t>(index),
                    std::u16string(text != nullptr ? text : u""));
   return true;
}

void
CPropertyListItem::SetOptions(const std::vector<std::u16string> &texts)
{
   m_options = texts;
}

bool
CPropertyListItem::RemoveOption(size_t index)
{
   if (index >= m_options.size()) {
      return false;
   }
   m_options.erase(m_options.begin() + static_cast<std::ptrdiff_t>(index));
   return true;
}

size_t
CPropertyListItem::GetOptionLength(size_t index) const
{
   return index < m_options.size() ? m_options[index].size() : 0;
}

void
CPropertyListItem::GetOption(size_t index, char16_t *buffer, size_t capacity) const
{
   CopyBounded(index < m_options.size() ? m_options[index] : std::u16string(), buffer, capacity);
}

PlatHwnd
CPropertyListItem::CreateEditor(PlatHwnd list, const PlatRect &rect)
{
   std::u16string text(GetValueTextLength() + 1, u'\0');
   GetValueText(text.data(), text.size());
   text.resize(text.size() - 1);
   if (m_listWindow != nullptr) {
      m_listWindow->ItemGone();   /* closing already: the control forgot it */
   }
   auto *editor = new CPropertyListWindow(this);
   m_listWindow = editor;
   PlatHwnd hwnd = editor->Create(list, rect, text.c_str());
   if (hwnd == 0) {
      m_listWindow = nullptr;
      delete editor;
      SetEditorWindow(0);
      return 0;
   }
   SetEditorWindow(hwnd);
   for (const std::u16string &option : m_options) {
      PlatWnd_Send(hwnd, CB_ADDSTRING, 1, reinterpret_cast<intptr_t>(option.c_str()));
   }
   if (m_value.vt == VT_BSTR) {
      intptr_t at = PlatWnd_Send(hwnd, CB_FINDSTRINGEXACT, static_cast<uintptr_t>(-1),
                                 reinterpret_cast<intptr_t>(text.c_str()));
      PlatWnd_Send(hwnd, CB_SETCURSEL, static_cast<uintptr_t>(at), 0);
   }
   return hwnd;
}

bool
CPropertyListItem::HandleAction(uint32_t code, uintptr_t wParam, intptr_t lParam)
{
   CPropertyListWindow *editor = m_listWindow;
   PlatHwnd edit = editor != nullptr ? editor->m_edit.m_hWnd : 0;
   PlatHwnd drop = editor != nullptr ? editor->DropList() : 0;
   switch (code) {
   case ACTION_EDITOR_SHOWN:
      FocusAndSelectAll(edit, false);
      return true;
   case ACTION_CLICK: {
      PlatHwnd page = PlatWnd_GetParent(m_owner);
      if (page != 0) {
         NMPROPERTYLIST nm = {{m_owner, static_cast<uintptr_t>(PlatWnd_GetDlgCtrlID(m_owner)),
                               PLN_LISTCLICK},
                              this};
         PlatWnd_Send(page, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<intptr_t>(&nm));
      }
      return true;
   }
   case ACTION_DOUBLE_CLICK: {
      if (!m_enabled) {
         return true;
      }
      if (m_role != ROLE_PICK_LIST || m_value.vt == VT_EMPTY) {
         FocusAndSelectAll(edit, true);
         return true;
      }
      if (editor == nullptr) {
         return true;
      }
      intptr_t at = PlatWnd_Send(m_editorWindow, CB_GETCURSEL, 0, 0);
      if (at < 0) {
         return true;
      }
      intptr_t next = at + 1;
      if (PlatWnd_Send(m_editorWindow, CB_GETLBTEXTLEN, static_cast<uintptr_t>(next), 0) <= 0) {
         next = 0;
         if (PlatWnd_Send(m_editorWindow, CB_GETLBTEXTLEN, 0, 0) <= 0) {
            return true;
         }
      }
      intptr_t length = PlatWnd_Send(m_editorWindow, CB_GETLBTEXTLEN, static_cast<uintptr_t>(next), 0);
      std::u16string text(static_cast<size_t>(length) + 1, u'\0');
      PlatWnd_Send(m_editorWindow, CB_GETLBTEXT, static_cast<uintptr_t>(next),
                   reinterpret_cast<intptr_t>(text.data()));
      text.resize(static_cast<size_t>(length));
      NotifyPage(CBN_SELCHANGE, drop);
      VARIANT v = MakeStringVariant(text);
      PlatWnd_Send(m_owner, PLM_SETVALUE, reinterpret_cast<uintptr_t>(&v),
                   reinterpret_cast<intptr_t>(static_cast<IProperty *>(this)));
      VariantClear(&v);
      return true;
   }
   case ACTION_LIST_CHOICE:
      return NotifyPage(CBN_SELCHANGE, drop) == 0;
   case ACTION_OPTION_ADDED:
      AddOption(reinterpret_cast<const char16_t *>(wParam));
      return true;
   case ACTION_OPTION_REMOVED:
      RemoveOption(wParam);
      return true;
   case ACTION_OPTION_INSERTED:
      InsertOption(wParam, reinterpret_cast<const char16_t *>(lParam));
      return true;
   case ACTION_COMMIT_CHECK:
      return NotifyPage(CBN_EDITCHANGE, edit) == 0;
   case ACTION_FOCUS_LOST:
      return NotifyPage(CBN_KILLFOCUS, edit) == 0;
   default:
      return true;
   }
}

/* ---- Creators ------------------------------------------------------- */

IProperty *
CreateEditProperty(const char16_t *label, const VARIANT &value, uint32_t tag)
{
   auto *item = new CPropertyEditItem(label, tag, 0);
   item->AssignValue(&value);
   return item;
}

IProperty *
CreateTextProperty(const char16_t *label, const char16_t *text, uint32_t tag)
{
   VARIANT v = MakeStringVariant(text != nullptr ? text : u"");
   IProperty *item = CreateEditProperty(label, v, tag);
   VariantClear(&v);
   return item;
}

IProperty *
CreateEditListPair(const char16_t *listLabel, const std::vector<std::u16string> &options,
                   const char16_t *editLabel, const char16_t *editText, size_t selected,
                   uint32_t listTag)
{
   IProperty *edit = CreateTextProperty(editLabel, editText, 0);
   edit->SetRole(ROLE_PAIR_RIGHT_WITH_LIST);
   auto *list = new CPropertyListItem(listLabel, listTag);
   list->SetRole(ROLE_PAIR_LEFT_LIST);
   edit->SetPartner(list);
   list->SetOptions(options);
   if (selected < options.size()) {
      VARIANT v = MakeStringVariant(options[selected]);
      list->AssignValue(&v);
      VariantClear(&v);
   }
   return edit;
}
