/*
 * configPage.cpp --
 *
 *    The property pages' shared behaviour (halden/configPage.h) and the
 *    table of the dialogs and services they call.
 */
#include "halden/configPage.h"

#include <cstdlib>
#include <cstring>

#include "halden/configMgr.h"
#include "halden/credentials.h"
#include "halden/smallDlgs.h"
#include "halden/editConfigDlg.h"
#include "halden/shareFolderDlg.h"
#include "halden/utils.h"
#include "platform/platDialog.h"
#include "platform/platMsgQueue.h"

namespace {

/* The add-in's dialogs as the pages call them: each edits the caller's text on OK. */
intptr_t
CommandLineDialog(PlatHwnd owner, std::u16string *text)
{
   CCmdLineDlg dialog(*text);
   return dialog.DoModal(owner);
}

intptr_t
GuestCommandDialog(PlatHwnd owner, std::u16string *path)
{
   CGuestCmdLineDlg dialog(*path);
   return dialog.DoModal(owner);
}

intptr_t
InstanceDialog(PlatHwnd owner, bool processId, std::u16string *digits)
{
   CInstanceToDebugDlg dialog(!processId);
   intptr_t result = dialog.DoModal(owner);
   if (result == IDOK) {
      *digits = dialog.GetText();
   }
   return result;
}

intptr_t
NewConfigDialog(PlatHwnd owner, CConfigMgr *manager)
{
   CNewConfigDlg dialog(manager);
   return dialog.DoModal(owner);
}

/* The guest login prompt in its message variant; the login is stored by the credentials' own code. */
bool
GuestLoginPrompt(PlatHwnd owner, const std::u16string &vmUuid, const std::u16string &vmName,
                 std::u16string *userName)
{
   return SetGuestCredentials(owner, vmUuid, vmName, true, userName);
}

std::u16string
ProtectedText(const std::u16string &user, const std::u16string &password)
{
   std::u16string text;
   return EncryptUserData(user, password, &text) ? text : u"";
}

const ConfigPageServices kDefaultServices = {
   CommandLineDialog, GuestCommandDialog, InstanceDialog, ShareFolderDlg_Run, NewConfigDialog,
   EditConfigDlg_Run, GuestLoginPrompt,   ProtectedText,  DecryptUserData,
};

ConfigPageServices gServices = kDefaultServices;

}  // namespace

ConfigPageServices &
ConfigPages_Services(void)
{
   return gServices;
}

void
ConfigPages_ResetServices(void)
{
   gServices = kDefaultServices;
}

CConfigPage::CConfigPage(CConfigMgr *configMgr, const char *source, int32_t listId)
   : m_configMgr(configMgr), m_source(TextFromUtf8(source)), m_listId(listId)
{
}

CConfigPage::~CConfigPage()
{
   if (m_hWnd != 0) {
      PlatWnd_Destroy(m_hWnd);
   }
}

PlatHwnd
CConfigPage::CreatePage(uint32_t templateId, PlatHwnd parent)
{
   const PlatDlgTemplate *pageTemplate = PlatDlg_FindTemplate(templateId);
   return pageTemplate != nullptr ? Create(pageTemplate, parent) : 0;
}

void
CConfigPage::Report(const char *text, int line) const
{
   ReportFailure(TextFromUtf8(text), m_source, line, E_FAIL, true);
}

void
CConfigPage::OnShowPage()
{
   ShowSelectedDescription(true);
}

void
CConfigPage::ShowSelectedDescription(bool firstWhenNone)
{
   intptr_t sel = PlatWnd_Send(m_grid.m_hWnd, LB_GETCURSEL, 0, 0);
   if ((m_grid.m_style & PLS_HEADER) != 0 && sel > 0) {
      sel--;
   }
   if (sel < 0) {
      if (!firstWhenNone) {
         return;
      }
      sel = 0;
   }
   if (sel >= m_grid.GetCount()) {
      PAGE_REPORT("sel < m_grid.GetCount()");
      return;
   }
   ShowDescription(m_grid.GetPropertyAt(static_cast<int32_t>(sel)));
}

HRESULT
CConfigPage::ShowDescription(IProperty *prop)
{
   if (prop == nullptr) {
      PAGE_REPORT("prop");
      return E_FAIL;
   }
   CConfigProperty *pItem = Binding(prop);
   if (pItem == nullptr) {
      PAGE_REPORT("pItem");
      return E_FAIL;
   }
   PlatHwnd parent = PlatWnd_GetParent(m_hWnd);
   SetWindowText16(PlatWnd_GetDlgItem(parent, IDC_DESC_TITLE), pItem->GetName());
   SetWindowText16(PlatWnd_GetDlgItem(parent, IDC_DESC_TEXT), pItem->GetDescription());
   return S_OK;
}

void
CConfigPage::NotifyChanged()
{
   PlatWnd_Send(PlatWnd_GetParent(m_hWnd), WM_CONFIG_CHANGED, 1, 0);
}

void
CConfigPage::SetRowValue(IProperty *item, const std::u16string &text)
{
   VARIANT v = MakeStringVariant(text);
   m_grid.SetPropertyValue(item, &v);
   VariantClear(&v);
}

void
CConfigPage::Accept(IProperty *item, const std::u16string &text)
{
   SetRowValue(item, text);
   if (CConfigProperty *prop = Binding(item)) {
      prop->SetModified(true);
   }
   NotifyChanged();
}

void
CConfigPage::DeleteRow(IProperty *&item)
{
   if (item == nullptr) {
      return;
   }
   if (m_grid.FindProperty(item) >= 0) {
      m_grid.RemoveProperty(item);   /* the list deletes the item with its row */
   } else {
      delete item;
   }
   item = nullptr;
}

HRESULT
CConfigPage::SaveRow(IProperty *item, const char *member, CConfiguration *pConfig,
                     const std::u16string &value, int line)
{
   if (item == nullptr) {
      Report(member, line);
      return E_FAIL;
   }
   CConfigProperty *pItem = Binding(item);
   if (pItem == nullptr) {
      Report("pItem", line);
      return E_FAIL;
   }
   if (!pItem->IsModified()) {
      return S_OK;
   }
   CConfigProperty *target = pConfig != nullptr ? pConfig->GetPropById(pItem->GetId()) : pItem;
   if (target == nullptr) {
      Report("pItem", line);
      return E_FAIL;
   }
   target->SetValue(value);
   target->SetModified(false);
   return S_OK;
}

std::u16string
CConfigPage::ValueOf(IProperty *item)
{
   VARIANT v;
   VariantInit(&v);
   std::u16string text;
   if (item != nullptr && item->CopyValueTo(&v) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
      text.assign(v.bstrVal, SysStringLen(v.bstrVal));
   }
   VariantClear(&v);
   return text;
}

std::u16string
CConfigPage::DisplayOf(IProperty *item)
{
   if (item == nullptr) {
      return u"";
   }
   std::u16string text(item->GetValueTextLength() + 1, u'\0');
   item->GetValueText(text.data(), text.size());
   text.resize(std::char_traits<char16_t>::length(text.c_str()));
   return text;
}

std::u16string
CConfigPage::EditorText(IProperty *item)
{
   if (item == nullptr) {
      return u"";
   }
   PlatHwnd editor = item->GetEditorWindow();
   return editor != 0 ? WindowText16(editor) : ValueOf(item);
}

void
CConfigPage::SetEditorText(IProperty *item, const std::u16string &text)
{
   PlatHwnd editor = item != nullptr ? item->GetEditorWindow() : 0;
   if (editor != 0) {
      SetWindowText16(editor, text);
   }
}

bool
CConfigPage::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam, intptr_t &result, uint32_t)
{
   switch (message) {
   case WM_INITDIALOG: {
      PlatHwnd list = PlatWnd_GetDlgItem(hwnd, m_listId);
      m_grid.AttachControl(list, static_cast<uint32_t>(m_listId));
      m_grid.m_style |= PLS_GUTTER;
      PlatWnd_Send(m_grid.m_hWnd, WM_SETTINGCHANGE, 0, 0);
      m_grid.m_split = 150;
      m_grid.m_splitFixed = true;
      PlatWnd_InvalidateRect(m_grid.m_hWnd, nullptr, true);
      OnInitPage();
      result = 0;   /* the dialog manager leaves the focus alone */
      return true;
   }
   case WM_SHOWWINDOW:
      if (wParam != 0) {
         OnShowPage();
      }
      result = 0;
      return true;
   case WM_SETFOCUS: {
      PlatHwnd from = static_cast<PlatHwnd>(wParam);
      if (from != 0 && (from == m_treeWnd || from == PlatWnd_GetWindow(hwnd, GW_HWNDNEXT))) {
         PlatWnd_SetFocus(m_grid.m_hWnd);
         ShowSelectedDescription(false);
      }
      result = 0;
      return true;
   }
   case WM_COMMAND: {
      uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
      if (static_cast<int32_t>(id) == m_listId && code == LBN_SELCHANGE) {
         ShowSelectedDescription(false);
         break;
      }
      if ((id == IDOK || id == IDCANCEL) && code == BN_CLICKED) {
         result = PlatWnd_Send(PlatWnd_GetParent(hwnd), WM_COMMAND, PlatCtl_CommandParam(id, 0),
                               static_cast<intptr_t>(hwnd));
         return true;
      }
      if (OnRowCommand(id, code)) {
         result = 0;   /* the editors commit on 0 */
         return true;
      }
      break;
   }
   default:
      break;
   }
   return PlatWndLib_ReflectNotifications(hwnd, message, wParam, lParam, result);
}
