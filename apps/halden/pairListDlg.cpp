/*
 * pairListDlg.cpp --
 *
 *    The pair-list text and the dialog base of the copy files and shared
 *    folders dialogs (halden/pairListDlg.h).
 */
#include "halden/pairListDlg.h"

#include "halden/copyFileDlg.h"
#include "halden/dialogTemplate.h"
#include "halden/utils.h"
#include "platform/platResource.h"

std::vector<std::pair<std::u16string, std::u16string>>
PairList_Read(const std::u16string &text)
{
   std::vector<std::pair<std::u16string, std::u16string>> pairs;
   size_t at = 0;
   /* Each token skips its leading delimiters and ends at the next one, which it consumes. */
   auto token = [&](char16_t delimiter, std::u16string *out) {
      while (at < text.size() && text[at] == delimiter) {
         at++;
      }
      if (at >= text.size()) {
         return false;
      }
      size_t end = text.find(delimiter, at);
      if (end == std::u16string::npos) {
         end = text.size();
      }
      *out = text.substr(at, end - at);
      at = end < text.size() ? end + 1 : end;
      return true;
   };
   for (;;) {
      std::u16string first, second;
      if (!token(u'=', &first) || !token(u';', &second)) {
         break;
      }
      pairs.emplace_back(first, second);
   }
   return pairs;
}

std::u16string
PairList_Write(const std::vector<std::pair<std::u16string, std::u16string>> &pairs)
{
   std::u16string text;
   for (const auto &[first, second] : pairs) {
      if (first.empty() || second.empty()) {
         continue;
      }
      if (!text.empty()) {
         text += u";";
      }
      text += first + u"=" + second;
   }
   return text;
}

PlatDlgTemplate
PairListDlg_Template(const char *caption, int32_t addId, int32_t removeId, int32_t listId)
{
   return HaldenDialogTemplate(
      caption, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 263, 132,
      {
         {IDOK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 152, 112, 50, 14, "OK"},
         {IDCANCEL, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 206, 112, 50, 14, "Cancel"},
         {addId, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 224, 5, 15, 14, ""},
         {removeId, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 241, 5, 15, 14, ""},
         {listId, "LISTBOX",
          LBS_OWNERDRAWVARIABLE | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
             WS_TABSTOP,
          7, 22, 249, 86, ""},
      });
}

std::u16string
JoinPairList(const std::vector<PairRow> &rows)
{
   std::vector<std::pair<std::u16string, std::u16string>> pairs;
   for (const PairRow &row : rows) {
      pairs.emplace_back(CPairListDlg::ValueOf(row.m_propLeft), CPairListDlg::ValueOf(row.m_propRight));
   }
   return PairList_Write(pairs);
}

/* ---- CPairListDlg --------------------------------------------------- */

CPairListDlg::~CPairListDlg()
{
   if (m_btnImgList != 0) {
      PlatImageList_Destroy(m_btnImgList);
   }
}

void
CPairListDlg::Report(const char *expression, HRESULT hr, bool alert, int line)
{
   ReportFailure(TextFromUtf8(expression), m_source, line, hr, alert);
}

std::u16string
CPairListDlg::ValueOf(IProperty *prop)
{
   VARIANT v;
   VariantInit(&v);
   std::u16string text;
   if (prop != nullptr && prop->CopyValueTo(&v) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
      text.assign(v.bstrVal, SysStringLen(v.bstrVal));
   }
   VariantClear(&v);
   return text;
}

void
CPairListDlg::SetValue(IProperty *prop, const std::u16string &text)
{
   VARIANT v = MakeStringVariant(text);
   m_list.SetPropertyValue(prop, &v);
   VariantClear(&v);
}

bool
CPairListDlg::InitControls(int32_t addId, int32_t removeId, int32_t listId, int32_t split,
                           uint32_t leftCaption, uint32_t rightCaption)
{
   m_btnImgList = PlatImageList_Load(PlatResource_Id(IDB_LIST_BUTTONS), 20, 0, 0x00DBDBDB);
   if (m_btnImgList == 0) {
      PAIRLIST_REPORT("m_btnImgList.Create(((LPWSTR)((ULONG_PTR)((WORD)(132)))), 20, 0, "
                      "((COLORREF)(((BYTE)(219)|((WORD)((BYTE)(219))<<8))|(((DWORD)(BYTE)(219))<<16))))",
                      E_FAIL, true);
      return false;
   }
   struct {
      PlatBitmapButton *button;
      int32_t id;
      uint32_t tip;
      int32_t image;
   } buttons[] = {{&m_add, addId, IDS_COPY_ADD_TIP, 0}, {&m_remove, removeId, IDS_COPY_REMOVE_TIP, 2}};
   for (const auto &b : buttons) {
      b.button->SubclassWindow(PlatWnd_GetDlgItem(m_hWnd, b.id));
      b.button->SetToolTipText(LoadResourceString(b.tip));
      b.button->SetImageList(m_btnImgList);
      b.button->SetImages(b.image, b.image, b.image);
   }
   m_list.AttachControl(PlatWnd_GetDlgItem(m_hWnd, listId), 0);
   m_list.m_style |= PLS_HEADER;
   PlatWnd_Send(m_list.m_hWnd, WM_SETTINGCHANGE, 0, 0);
   m_list.m_split = split;
   m_list.m_splitFixed = true;
   PlatWnd_InvalidateRect(m_list.m_hWnd, nullptr, true);
   m_list.AddHeaderRow(LoadResourceString(leftCaption).c_str(), LoadResourceString(rightCaption).c_str());
   return true;
}

bool
CPairListDlg::IsDialogCommand(uint32_t message, uintptr_t wParam, intptr_t lParam) const
{
   uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
   bool fromList = static_cast<PlatHwnd>(lParam) == m_list.m_hWnd &&
                   !(code == 0 && (id == IDOK || id == IDCANCEL));   /* the editors' Enter and Escape */
   return message == WM_COMMAND && !fromList;
}

void
CPairListDlg::AppendRow(const PairRow &row)
{
   m_rows.push_back(row);
   m_list.AppendProperty(row.m_propRight);
   m_list.SelectRow(static_cast<int32_t>(m_rows.size()) - 1);
   m_list.OnSelChange();
}

bool
CPairListDlg::AddEmptyRow()
{
   PairRow pNewItem;
   HRESULT hr = AddItem(&pNewItem);
   if (hr != S_OK) {
      PAIRLIST_REPORT("AddItem(&pNewItem)", hr, hr < 0);
      return false;
   }
   AppendRow(pNewItem);
   return true;
}

void
CPairListDlg::CommitRowsAndClose(intptr_t id)
{
   std::vector<PairRow> rows = m_rows;
   m_text = JoinPairList(rows);
   EndDialog(id);
}

const PairRow *
CPairListDlg::SelectedRecord(int32_t *index)
{
   intptr_t row = PlatWnd_Send(m_list.m_hWnd, LB_GETCURSEL, 0, 0);
   if (row <= 0) {
      return nullptr;   /* no selection, or the header row */
   }
   int32_t sel = static_cast<int32_t>(row - 1);
   if (!PAIRLIST_CHECK(static_cast<size_t>(sel) < m_rows.size())) {
      return nullptr;
   }
   const PairRow &item = m_rows[static_cast<size_t>(sel)];
   if (!PAIRLIST_CHECK(item.m_propRight) || !PAIRLIST_CHECK(item.m_propLeft)) {
      return nullptr;
   }
   if (index != nullptr) {
      *index = sel;
   }
   return &item;
}

void
CPairListDlg::RemoveSelectedRow()
{
   int32_t sel = -1;
   const PairRow *item = SelectedRecord(&sel);
   if (item == nullptr) {
      return;
   }
   m_list.RemoveProperty(item->m_propRight);
   if (sel >= m_list.GetCount()) {
      m_list.SelectRow(sel - 1);
   }
   m_rows.erase(m_rows.begin() + sel);
}

void
CPairListDlg::TakeEditorText(IProperty *prop)
{
   std::u16string text = WindowText16(prop->GetEditorWindow());
   if (!text.empty() && HaldenEqualNoCase(text, ValueOf(prop))) {
      return;
   }
   SetValue(prop, text);
}
