/*
 * replayAdvancedProps.cpp --
 *
 *    The replay advanced page (halden/replayAdvancedProps.h): its one row
 *    holds the instance to debug, stored in the fixed English words or as
 *    "n = " or "pid = " and a number.
 */
#include "halden/replayAdvancedProps.h"

#include "halden/configMgr.h"
#include "halden/utils.h"

namespace {

enum : uint32_t {
   IDS_INSTANCE_ASK = 533,
   IDS_INSTANCE_COUNT = 534,
   IDS_INSTANCE_PID = 535,
};

const char16_t kFirstInstance[] = u"n = 1";

}  // namespace

CReplayAdvancedProps::CReplayAdvancedProps(CConfigMgr *configMgr)
   : CConfigPage(configMgr, "replayAdvancedProps", IDC_REPLAY_ADVANCED_LIST)
{
}

void
CReplayAdvancedProps::OnInitPage()
{
   CConfiguration *activeConfig = m_configMgr->GetActiveConfig();
   if (activeConfig == nullptr) {
      PAGE_REPORT("activeConfig");
      return;
   }
   CConfigProperty *prop = activeConfig->GetPropById(PROP_INSTANCE_TO_DEBUG);
   if (prop == nullptr) {
      PAGE_REPORT("instToDebugItem");
      return;
   }
   m_propInstanceToDebug = CreateListProperty(
      prop->GetName().c_str(),
      {LoadResourceString(IDS_INSTANCE_ASK), LoadResourceString(IDS_INSTANCE_COUNT),
       LoadResourceString(IDS_INSTANCE_PID)},
      0, 0);
   if (m_propInstanceToDebug == nullptr) {
      PAGE_REPORT("m_propInstanceToDebug");
      return;
   }
   std::u16string value = prop->GetValue();
   if (value.empty()) {
      value = kFirstInstance;
   }
   VARIANT v = MakeStringVariant(GetDisplayValue(PROP_INSTANCE_TO_DEBUG, value));
   m_propInstanceToDebug->AssignValue(&v);
   VariantClear(&v);
   m_propInstanceToDebug->SetRole(ROLE_PICK_LIST);
   m_propInstanceToDebug->SetBinding(prop);
   m_propInstanceToDebug->SetCommandId(IDC_INSTANCE_TO_DEBUG);
   m_grid.AppendProperty(m_propInstanceToDebug);
}

void
CReplayAdvancedProps::OnInstanceChoice()
{
   PlatHwnd editor = m_propInstanceToDebug != nullptr ? m_propInstanceToDebug->GetEditorWindow() : 0;
   intptr_t option = editor != 0 ? PlatWnd_Send(editor, CB_GETCURSEL, 0, 0) : -1;
   if (option < 0) {
      return;
   }
   CConfigProperty *pItem = Binding(m_propInstanceToDebug);
   if (pItem == nullptr) {
      PAGE_REPORT("pItem");
      return;
   }
   std::u16string value = pItem->GetValue();
   if (option == 0) {
      value = GetComboItemText(editor, 0);
   } else if (option == 1 || option == 2) {
      std::u16string digits;
      if (ConfigPages_Services().askInstance(m_hWnd, option == 2, &digits) == IDOK) {
         value = (option == 1 ? u"n = " : u"pid = ") + digits;
      }
   }
   SetRowValue(m_propInstanceToDebug, value);
   pItem->SetValue(value);
   pItem->SetModified(true);
   NotifyChanged();   /* also after a cancel: the choice was made */
}

bool
CReplayAdvancedProps::OnRowCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_INSTANCE_TO_DEBUG && code == CBN_SELCHANGE) {
      OnInstanceChoice();
      return true;
   }
   return id == IDC_INSTANCE_TO_DEBUG;
}

HRESULT
CReplayAdvancedProps::LoadProperties(CConfiguration *pConfig)
{
   if (pConfig == nullptr) {
      PAGE_REPORT("pConfig");
      return E_FAIL;
   }
   CConfigProperty *prop = pConfig->GetPropById(PROP_INSTANCE_TO_DEBUG);
   if (prop == nullptr) {
      PAGE_REPORT("instToDebugItem");
      return E_FAIL;
   }
   if (m_propInstanceToDebug == nullptr) {
      PAGE_REPORT("m_propInstanceToDebug");
      return E_FAIL;
   }
   SetRowValue(m_propInstanceToDebug, GetDisplayValue(PROP_INSTANCE_TO_DEBUG, prop->GetValue()));
   m_propInstanceToDebug->SetBinding(prop);
   return S_OK;
}

HRESULT
CReplayAdvancedProps::SaveProperties(CConfiguration *pConfig)
{
   return SaveRow(m_propInstanceToDebug, "m_propInstanceToDebug", pConfig,
                  GetStoredValue(PROP_INSTANCE_TO_DEBUG, DisplayOf(m_propInstanceToDebug)), __LINE__);
}
