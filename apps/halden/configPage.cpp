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
#include "halden/editConfigDlg.h"
#include "halden/shareFolderDlg.h"
#include "halden/utils.h"
#include "platform/platDataProtect.h"
#include "platform/platDialog.h"
#include "platform/platMsgQueue.h"

namespace {

intptr_t
NoTextDialog(PlatHwnd, std::u16string *)
{
   return IDCANCEL;
}

intptr_t
NoInstanceDialog(PlatHwnd, bool, std::u16string *)
{
   return IDCANCEL;
}

intptr_t
NoManagerDialog(PlatHwnd, CConfigMgr *)
{
   return IDCANCEL;
}

bool
NoLoginPrompt(PlatHwnd, const std::u16string &, const std::u16string &, std::u16string *)
{
   return false;
}

/*
 * The protected form: the user name, a NUL and the password as UTF-16,
 * sealed under this host's protection key (the only scope the platform
 * has) and written as Base64 text. The plain
 * buffer is wiped before it goes.
 */
std::u16string
ProtectUserData(const std::u16string &user, const std::u16string &password)
{
   std::u16string plain = user + u'\0' + password;
   PlatDataBlob in = {static_cast<uint32_t>(plain.size() * sizeof(char16_t)),
                      reinterpret_cast<uint8_t *>(plain.data())};
   PlatDataBlob out = {0, nullptr};
   bool sealed = PlatDataProtect_Protect(&in, nullptr, nullptr, nullptr, nullptr,
                                         PLAT_CRYPTPROTECT_LOCAL_MACHINE | PLAT_CRYPTPROTECT_UI_FORBIDDEN, &out);
   std::memset(plain.data(), 0, plain.size() * sizeof(char16_t));
   if (!sealed) {
      return u"";
   }
   std::string text = HaldenBase64_Encode(out.pbData, out.cbData);
   free(out.pbData);
   return std::u16string(text.begin(), text.end());
}

bool
UnprotectUserData(const std::u16string &data, std::u16string *user, std::u16string *password)
{
   std::vector<uint8_t> sealed = HaldenBase64_Decode(std::string(data.begin(), data.end()));
   PlatDataBlob in = {static_cast<uint32_t>(sealed.size()), sealed.data()};
   PlatDataBlob out = {0, nullptr};
   if (sealed.empty() || !PlatDataProtect_Unprotect(&in, nullptr, nullptr, nullptr, nullptr,
                                                    PLAT_CRYPTPROTECT_LOCAL_MACHINE | PLAT_CRYPTPROTECT_UI_FORBIDDEN,
                                                    &out)) {
      return false;
   }
   std::u16string plain(reinterpret_cast<const char16_t *>(out.pbData), out.cbData / sizeof(char16_t));
   std::memset(out.pbData, 0, out.cbData);
   free(out.pbData);
   size_t nul = plain.find(u'\0');
   *user = plain.substr(0, nul);
   *password = nul == std::u16string::npos ? u"" : plain.substr(nul + 1);
   std::memset(plain.data(), 0, plain.size() * sizeof(char16_t));
   return true;
}

const ConfigPageServices kDefaultServices = {
   NoTextDialog,    NoTextDialog,    NoInstanceDialog, ShareFolderDlg_Run, NoManagerDialog,
   EditConfigDlg_Run, NoLoginPrompt, ProtectUserData,  UnprotectUserData,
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
