/*
 * newConfigDlg.cpp --
 *
 *    The new configuration dialog (halden/smallDlgs.h): a name and the
 *    configuration whose settings the new one copies. Row 0 of the sorted
 *    list is the default-settings entry, whose text sorts before every
 *    configuration name.
 */
#include "halden/configMgr.h"
#include "halden/haldenResource.h"
#include "halden/propertyItems.h"
#include "halden/smallDlgs.h"
#include "halden/utils.h"
#include "platform/platMessageBox.h"

intptr_t
CNewConfigDlg::OnInitDialog()
{
   PlatHwnd list = Item(IDC_NEW_CONFIG_COPY);
   std::u16string defaults = LoadResourceString(IDS_DEFAULT_SETTINGS);
   PlatWnd_Send(list, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(defaults.c_str()));
   if (m_cfgMgr != nullptr) {
      for (const std::u16string &name : m_cfgMgr->GetConfigNames()) {
         PlatWnd_Send(list, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(name.c_str()));
      }
   }
   PlatWnd_Send(list, CB_SETCURSEL, 0, 0);
   PlatWnd_SetFocus(Item(IDC_NEW_CONFIG_NAME));
   return 0;
}

void
CNewConfigDlg::OnOK()
{
   std::u16string name = StripWhiteSpace(WindowText16(Item(IDC_NEW_CONFIG_NAME)));
   if (name.empty()) {
      ShowMessageAndLog(LoadResourceString(IDS_NEW_CONFIG_EMPTY), LoadResourceString(IDS_CAPTION),
                        reinterpret_cast<void *>(m_hWnd), PLAT_MB_ICONERROR);
      return;
   }
   if (!HALDEN_CHECK_AS(m_cfgMgr != nullptr, "m_pCfgMgr")) {
      return;
   }
   if (m_cfgMgr->GetConfig(name) != nullptr) {
      ShowMessageAndLog(LoadResourceString(IDS_NEW_CONFIG_EXISTS), LoadResourceString(IDS_CAPTION),
                        reinterpret_cast<void *>(m_hWnd), PLAT_MB_ICONWARNING);
      return;
   }
   PlatHwnd list = Item(IDC_NEW_CONFIG_COPY);
   intptr_t sel = PlatWnd_Send(list, CB_GETCURSEL, 0, 0);
   CConfiguration *copyConfig = nullptr;
   if (sel > 0) {
      intptr_t length = PlatWnd_Send(list, CB_GETLBTEXTLEN, static_cast<uintptr_t>(sel), 0);
      std::u16string text(length > 0 ? static_cast<size_t>(length) : 0, u'\0');
      if (length > 0) {
         PlatWnd_Send(list, CB_GETLBTEXT, static_cast<uintptr_t>(sel),
                      reinterpret_cast<intptr_t>(text.data()));
      }
      copyConfig = m_cfgMgr->GetConfig(text);
      if (!HALDEN_CHECK(copyConfig)) {
         return;
      }
   }
   CConfiguration *pNewConfig = m_cfgMgr->AddConfig(name, copyConfig, true);
   if (!HALDEN_CHECK(pNewConfig)) {
      return;
   }
   EndDialog(IDOK);
}
