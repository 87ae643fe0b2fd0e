/*
 * editConfigDlg.cpp --
 *
 *    The edit configuration dialog (halden/editConfigDlg.h) and its
 *    template. A label edit never applies itself: the end-of-edit handler
 *    answers 0 and sets the label to the name the configuration has
 *    afterwards.
 */
#include "halden/editConfigDlg.h"

#include "halden/configMgr.h"
#include "halden/dialogTemplate.h"
#include "halden/haldenResource.h"
#include "halden/utils.h"
#include "platform/platListView.h"
#include "platform/platMessageBox.h"

namespace {

// Builds and runs the modal list in which configurations are removed and renamed.
// EditConfigDlg_AddResources has to come before EditConfigDlg_Run, because DoModal looks the
// template up by its id and answers -1 without it. ProcessWindowMessage receives the messages and
// hands them to the handlers, which go from the selected row to its CConfiguration through the
// row's item data. The class keeps nothing but the manager pointer; the selection, the count and
// the button states are read from the controls anew whenever they are needed.
PlatDlgTemplate
EditConfigTemplate()
{
   // LVS_EDITLABELS is what lets OnRename open an editor on a row, and LVS_SINGLESEL lets
   // SelectedItem stop at the first selected row. LVS_SHOWSELALWAYS keeps the selection visible
   // while a button has the focus.
   const uint32_t listStyle = LVS_LIST | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOLABELWRAP |
                              LVS_EDITLABELS | LVS_ALIGNLEFT | LVS_NOCOLUMNHEADER |
                              LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP;
   return HaldenDialogTemplate(
      "Edit Configuration", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 225,
      150,
      {
         {-1, "STATIC", 0, 7, 5, 176, 8, "Configuration Name:"},
         {IDC_CONFIG_LIST, "SysListView32", listStyle, 7, 16, 156, 107, ""},
         {IDC_CONFIG_REMOVE, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 168, 16, 50, 14, "&Remove"},
         {IDC_CONFIG_RENAME, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 168, 35, 50, 14, "Re&name"},
         {IDOK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 168, 129, 50, 14, "&Close"},
      });
}

// Six ASCII blanks count; a no-break space, for instance, is kept as part of a name.
bool
IsBlank(char16_t c)
{
   return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// Works on the half-open range [first, last). For "  Nightly build\t", 16 characters long, first
// stops at 2 and last at 15, so the 13 characters between are returned. With blanks alone first
// runs up to last, the second loop does not start and the result is empty. Null counts as empty
// text.
std::u16string
Trimmed(const char16_t *text)
{
   std::u16string s = text != nullptr ? text : u"";
   size_t first = 0, last = s.size();
   while (first < last && IsBlank(s[first])) {
      first++;
   }
   while (last > first && IsBlank(s[last - 1])) {
      last--;
   }
   return s.substr(first, last - first);
}

}  // namespace

void
EditConfigDlg_AddResources(void)
{
   PlatDlg_AddTemplate(IDD_EDIT_CONFIG, EditConfigTemplate());
}

// The dialog object lives on the stack for the length of the modal run; the manager has to outlive
// that run.
intptr_t
EditConfigDlg_Run(PlatHwnd owner, CConfigMgr *manager)
{
   CEditConfigDlg dialog(manager);
   return dialog.DoModal(owner);
}

intptr_t
CEditConfigDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, IDD_EDIT_CONFIG, owner);
}

PlatHwnd
CEditConfigDlg::List() const
{
   return PlatWnd_GetDlgItem(m_hWnd, IDC_CONFIG_LIST);
}

// Index -1 starts the search before the first row, so row 0 is examined too. The answer is -1 when
// nothing is selected.
int32_t
CEditConfigDlg::SelectedItem() const
{
   return static_cast<int32_t>(PlatWnd_Send(List(), LVM_GETNEXTITEM, static_cast<uintptr_t>(-1), LVNI_SELECTED));
}

// Null stands both for a row that could not be read and for a row without data, so callers test
// the pointer before using it.
void *
CEditConfigDlg::ItemData(int32_t index) const
{
   PlatLvItem item;
   item.mask = LVIF_PARAM;
   item.iItem = index;
   if (PlatWnd_Send(List(), LVM_GETITEMW, 0, reinterpret_cast<intptr_t>(&item)) == 0) {
      return nullptr;
   }
   return reinterpret_cast<void *>(item.lParam);
}

int32_t
CEditConfigDlg::CheckedSelection() const
{
   int32_t sel = SelectedItem();
   if (sel >= 0 && !HALDEN_CHECK_AS(sel < PlatWnd_Send(List(), LVM_GETITEMCOUNT, 0, 0),
                                    "sel < configList.GetItemCount()")) {
      return -1;
   }
   return sel;
}

bool
CEditConfigDlg::Ask(const std::u16string &question) const
{
   std::string text = PlatCom_BstrToUtf8(question.c_str());
   std::string caption = PlatCom_BstrToUtf8(LoadResourceString(IDS_CONFIRM_CAPTION).c_str());
   return PlatMessageBox_Show(reinterpret_cast<void *>(m_hWnd), text.c_str(), caption.c_str(),
                              PLAT_MB_YESNO | PLAT_MB_ICONQUESTION) == PLAT_IDYES;
}

// The message takes the row in its wParam, and the structure supplies the column and the text.
// pszText is not const, hence the local copy, which lives until the send returns.
void
CEditConfigDlg::SetItemText(int32_t index, const std::u16string &text)
{
   std::u16string copy = text;
   PlatLvItem item;
   item.iSubItem = 0;
   item.pszText = copy.data();
   PlatWnd_Send(List(), LVM_SETITEMTEXTW, static_cast<uintptr_t>(index), reinterpret_cast<intptr_t>(&item));
}

// state holds the new bits and stateMask says which bits may change, so both get the same value.
// The change comes back as LVN_ITEMCHANGED and refreshes the buttons. A row that does not exist,
// as in an empty list, fails the first message and nothing is scrolled.
void
CEditConfigDlg::SelectAndShow(int32_t index)
{
   PlatLvItem state;
   state.state = state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
   if (PlatWnd_Send(List(), LVM_SETITEMSTATE, static_cast<uintptr_t>(index),
                    reinterpret_cast<intptr_t>(&state)) != 0) {
      PlatWnd_Send(List(), LVM_ENSUREVISIBLE, static_cast<uintptr_t>(index), 0);
   }
}

intptr_t
CEditConfigDlg::OnInitDialog()
{
   PlatHwnd list = List();
   std::u16string title = u"Name";
   PlatLvColumn column;
   column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
   column.fmt = LVCFMT_LEFT;
   column.pszText = title.data();
   column.cx = static_cast<int32_t>(PlatWnd_Send(list, LVM_GETSTRINGWIDTHW, 0,
                                                 reinterpret_cast<intptr_t>(title.c_str()))) + 15;
   PlatWnd_Send(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<intptr_t>(&column));

   // The lock covers the whole walk, since names and pointers are read from the manager's own
   // configurations.
   m_configMgr->Lock();
   ConfigList configs = m_configMgr->GetConfigurations();
   for (CConfiguration *config : configs) {
      /* Each goes to the top: the list shows the manager's order reversed. */
      std::u16string name = config->GetName();
      // The row is inserted with its text first; the pointer follows in a second message, at the
      // index the insertion answered.
      PlatLvItem item;
      item.mask = LVIF_TEXT;
      item.iItem = 0;
      item.pszText = name.data();
      intptr_t at = PlatWnd_Send(list, LVM_INSERTITEMW, 0, reinterpret_cast<intptr_t>(&item));
      PlatLvItem data;
      data.mask = LVIF_PARAM;
      data.iItem = static_cast<int32_t>(at);
      data.lParam = reinterpret_cast<intptr_t>(config);
      PlatWnd_Send(list, LVM_SETITEMW, 0, reinterpret_cast<intptr_t>(&data));
   }
   m_configMgr->Unlock();
   if (configs.size() == 1) {
      PlatWnd_Enable(PlatWnd_GetDlgItem(m_hWnd, IDC_CONFIG_REMOVE), false);
   }
   PlatWnd_SetFocus(list);
   SelectAndShow(0);
   return 1;
}

// Both buttons are worked out from the list's present state and not from the notice, so repeated
// notices for one click do no harm. Rename needs a selection; Remove needs a second row as well,
// which keeps the last configuration from being removed here.
void
CEditConfigDlg::OnItemChanged()
{
   PlatHwnd remove = PlatWnd_GetDlgItem(m_hWnd, IDC_CONFIG_REMOVE);
   PlatHwnd rename = PlatWnd_GetDlgItem(m_hWnd, IDC_CONFIG_RENAME);
   if (SelectedItem() < 0) {
      PlatWnd_Enable(remove, false);
      PlatWnd_Enable(rename, false);
      return;
   }
   PlatWnd_Enable(rename, true);
   PlatWnd_Enable(remove, PlatWnd_Send(List(), LVM_GETITEMCOUNT, 0, 0) > 1);
}

// The manager removes first and the row goes only after S_OK, so a failed removal leaves the list
// as it was. Success codes other than S_OK are reported too and also keep the row.
void
CEditConfigDlg::OnRemove()
{
   int32_t sel = CheckedSelection();
   if (sel < 0) {
      return;
   }
   auto *config = static_cast<CConfiguration *>(ItemData(sel));
   if (!HALDEN_CHECK(config)) {
      return;
   }
   std::u16string name = config->GetName();   /* the configuration goes with its removal */
   if (!Ask(FormatResourceString(IDS_REMOVE_CONFIG_QUESTION, {name}))) {
      return;
   }
   HRESULT hr = m_configMgr->RemoveConfig(name);
   if (hr != S_OK) {
      HALDEN_REPORT("m_configMgr->RemoveConfig(config->GetName())", hr, hr < 0);
      return;
   }
   // Until this row is deleted its item data points to a configuration that is gone, so nothing
   // may read it in between. With three rows, deleting row 2 leaves a count of 2, equal to sel,
   // and row 0 is selected; deleting row 0 selects the new row 0.
   PlatWnd_Send(List(), LVM_DELETEITEM, static_cast<uintptr_t>(sel), 0);
   /* The bottom item gone: the top one; else the one that moved into its place. */
   SelectAndShow(sel == PlatWnd_Send(List(), LVM_GETITEMCOUNT, 0, 0) ? 0 : sel);
   PlatWnd_SetFocus(List());
}

// Opens the label editor and returns; the typed name is dealt with later, in OnEndLabelEdit.
void
CEditConfigDlg::OnRename()
{
   int32_t sel = CheckedSelection();
   if (sel < 0) {
      return;
   }
   // The list has to hold the focus before it accepts LVM_EDITLABELW, and a click on Rename has
   // moved the focus to the button.
   PlatWnd_SetFocus(List());
   auto edit = static_cast<PlatHwnd>(PlatWnd_Send(List(), LVM_EDITLABELW, static_cast<uintptr_t>(sel), 0));
   if (edit != 0) {
      PlatWnd_Show(edit, SW_SHOW);
   }
}

void
CEditConfigDlg::OnEndLabelEdit(const PlatNmLvDispInfo *info)
{
   int32_t index = info->item.iItem;
   auto *config = static_cast<CConfiguration *>(ItemData(index));
   if (!HALDEN_CHECK(config)) {
      return;
   }
   std::u16string text = Trimmed(info->item.pszText);   /* empty for a cancelled edit */
   std::u16string name = config->GetName();
   if (text.empty() || text == name) {
      SetItemText(index, name);
      return;
   }
   // Names are compared exactly and the row's own configuration is skipped: "release" is allowed
   // beside "Release", and "Default" may become "DEFAULT".
   int32_t count = static_cast<int32_t>(PlatWnd_Send(List(), LVM_GETITEMCOUNT, 0, 0));
   for (int32_t i = 0; i < count; i++) {
      auto *other = static_cast<CConfiguration *>(ItemData(i));
      if (other != nullptr && other != config && other->GetName() == text) {
         ErrorBox(FormatResourceString(IDS_CONFIG_NAME_TAKEN, {text}), LoadResourceString(IDS_CAPTION),
                  reinterpret_cast<void *>(m_hWnd));
         return;   /* the label keeps the old name */
      }
   }
   if (!Ask(FormatResourceString(IDS_RENAME_CONFIG_QUESTION, {name, text}))) {
      SetItemText(index, name);
      return;
   }
   SetItemText(index, text);
   // The question ran a modal box, so the pointer is fetched from the row again and tested before
   // the manager gets it.
   config = static_cast<CConfiguration *>(ItemData(index));
   if (!HALDEN_CHECK(config)) {
      return;
   }
   m_configMgr->RenameConfig(config, text);   /* its own failures are reported inside */
}

bool
CEditConfigDlg::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam, intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      result = OnInitDialog();
      return true;
   }
   // A zero high word means a button click, or Escape and the close box, which arrive as IDCANCEL.
   // The command id becomes the result of DoModal.
   if (message == WM_COMMAND && PlatHiWord(wParam) == 0) {
      switch (PlatLoWord(wParam)) {
      case IDOK:
      case IDCANCEL:
         EndDialog(PlatLoWord(wParam));
         break;
      case IDC_CONFIG_REMOVE:
         OnRemove();
         break;
      case IDC_CONFIG_RENAME:
         OnRename();
         break;
      default:
         return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
      }
      result = 0;
      return true;
   }
   if (message == WM_NOTIFY && lParam != 0) {
      auto *hdr = reinterpret_cast<const PlatNmHdr *>(lParam);
      if (hdr->code == LVN_ENDLABELEDITW) {
         OnEndLabelEdit(reinterpret_cast<const PlatNmLvDispInfo *>(lParam));
         result = 0;   /* the list never applies the edited label itself */
         return true;
      }
      if (hdr->code == LVN_ITEMCHANGED) {
         OnItemChanged();
         result = 0;
         return true;
      }
   }
   return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
}
