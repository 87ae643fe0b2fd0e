/*
 * preDebugProps.cpp --
 *
 *    The pre-debug and pre-record pages (halden/preDebugProps.h).
 */
#include "halden/preDebugProps.h"

#include "halden/configMgr.h"
#include "halden/copyFileDlg.h"
#include "halden/generalProps.h"
#include "halden/postDebugProps.h"
#include "halden/utils.h"

namespace {

enum : uint32_t {
   IDS_START_NO = 143,
   IDS_START_YES = 144,
   IDS_NO_BASE_SNAPSHOT = 503,
};

}  // namespace

CPreDebugProps::CPreDebugProps(CConfigMgr *configMgr, uint32_t startId, uint32_t copyFilesId,
                               uint32_t cmdLineId)
   : CConfigPage(configMgr, "preDebugProps", IDC_PRE_DEBUG_LIST), m_startId(startId),
     m_copyFilesId(copyFilesId), m_cmdLineId(cmdLineId)
{
}

std::u16string
CPreDebugProps::StartStoredValue(const std::u16string &shown) const
{
   return Recording() ? shown : GetStoredValue(m_startId, shown);
}

HRESULT
CPreDebugProps::CreateStartModeRemote()
{
   CConfiguration *activeConfig = m_configMgr->GetActiveConfig();
   CConfigProperty *startItem = activeConfig != nullptr ? activeConfig->GetPropById(m_startId) : nullptr;
   if (startItem == nullptr) {
      PAGE_REPORT("startItem");
      return E_FAIL;
   }
   m_propStartMode = CreateListProperty(startItem->GetName().c_str(),
                                        {LoadResourceString(IDS_START_NO), LoadResourceString(IDS_START_YES)},
                                        0, 0);
   if (m_propStartMode == nullptr) {
      PAGE_REPORT("m_propStartMode");
      return E_FAIL;
   }
   VARIANT v = MakeStringVariant(GetDisplayValue(m_startId, startItem->GetValue()));
   m_propStartMode->AssignValue(&v);
   VariantClear(&v);
   m_propStartMode->SetRole(ROLE_PICK_LIST);
   m_propStartMode->SetBinding(startItem);
   m_propStartMode->SetCommandId(IDC_PRE_START);
   m_grid.AppendProperty(m_propStartMode);
   return S_OK;
}

HRESULT
CPreDebugProps::CreateAndUpdateSnapshot()
{
   CConfiguration *activeConfig =
      m_shownConfig != nullptr ? m_shownConfig : m_configMgr->GetActiveConfig();
   if (activeConfig == nullptr) {
      PAGE_REPORT("activeConfig");
      return E_FAIL;
   }
   CConfigProperty *item = activeConfig->GetPropById(m_startId);
   if (item == nullptr) {
      PAGE_REPORT("item");
      return E_FAIL;
   }
   std::vector<std::u16string> options;
   if (m_replayGeneralProps != nullptr) {
      options = m_replayGeneralProps->m_snapshots;
      m_vmPath = m_replayGeneralProps->GetVMPath();
   }
   std::u16string none = LoadResourceString(IDS_NO_BASE_SNAPSHOT);
   options.insert(options.begin(), none);
   std::u16string value = item->GetValue();
   bool listed = false;
   for (const std::u16string &option : options) {
      listed = listed || HaldenEqualNoCase(option, value);
   }
   if (value.empty() || m_vmPath.empty() || !listed) {
      item->SetValue(none);   /* no changed mark: the caption stands for no snapshot */
   }
   m_propStartMode = CreateListProperty(item->GetName().c_str(), options, -1, 0);
   if (m_propStartMode == nullptr) {
      PAGE_REPORT("m_propStartMode");
      return E_FAIL;
   }
   VARIANT v = MakeStringVariant(item->GetValue());
   m_propStartMode->AssignValue(&v);
   VariantClear(&v);
   m_propStartMode->SetBinding(item);
   m_propStartMode->SetRole(ROLE_PICK_LIST);
   m_propStartMode->SetCommandId(IDC_PRE_START);
   m_grid.InsertProperty(0, m_propStartMode);
   return S_OK;
}

IProperty *
CPreDebugProps::CreateBrowseRow(uint32_t propId, uint32_t commandId, const char *propText,
                                const char *member)
{
   CConfiguration *activeConfig = m_configMgr->GetActiveConfig();
   CConfigProperty *prop = activeConfig != nullptr ? activeConfig->GetPropById(propId) : nullptr;
   if (prop == nullptr) {
      PAGE_REPORT(propText);
      return nullptr;
   }
   IProperty *item = CreateBrowseProperty(prop->GetName().c_str(), prop->GetValue().c_str(), 0);
   if (item == nullptr) {
      PAGE_REPORT(member);
      return nullptr;
   }
   item->SetBinding(prop);
   item->SetCommandId(commandId);
   m_grid.AppendProperty(item);
   return item;
}

void
CPreDebugProps::OnInitPage()
{
   if (m_configMgr->GetActiveConfig() == nullptr) {
      PAGE_REPORT("activeConfig");
      return;
   }
   if (Recording()) {
      if (FAILED(CreateAndUpdateSnapshot())) {
         PAGE_REPORT("CreateAndUpdateSnapshot()");
         return;
      }
   } else if (FAILED(CreateStartModeRemote())) {
      PAGE_REPORT("CreateStartModeRemote()");
      return;
   }
   m_propCopyFiles = CreateBrowseRow(m_copyFilesId, IDC_PRE_COPY_FILES, "copyItem", "m_propCopyFiles");
   if (m_propCopyFiles == nullptr) {
      return;
   }
   m_propCmdLine = CreateBrowseRow(m_cmdLineId, IDC_PRE_COMMAND_LINE, "cmdLineItem", "m_propCmdLine");
}

void
CPreDebugProps::OnShowPage()
{
   ShowSelectedDescription(true);
   if (Recording() && m_replayGeneralProps != nullptr &&
       m_replayGeneralProps->GetVMPath() != m_vmPath) {
      DeleteRow(m_propStartMode);
      CreateAndUpdateSnapshot();
   }
}

void
CPreDebugProps::OnStartChoice(uint32_t code)
{
   std::u16string taken;
   if (CPageRows::PickListText(m_propStartMode, code, &taken)) {
      Accept(m_propStartMode, taken);
   }
}

void
CPreDebugProps::OnCopyFilesText()
{
   std::u16string text = EditorText(m_propCopyFiles), value = ValueOf(m_propCopyFiles);
   if (HaldenEqualNoCase(text, value)) {
      return;
   }
   if (!text.empty()) {
      std::u16string offending;
      if (ValidateSharedFolderList(text, &offending) != SHARED_FOLDERS_VALID) {
         SetEditorText(m_propCopyFiles, value);   /* refused: the stored text comes back */
         return;
      }
   }
   Accept(m_propCopyFiles, text);
}

void
CPreDebugProps::OnCmdLineText()
{
   std::u16string taken;
   if (CPageRows::CommandLineText(m_propCmdLine, EditorText(m_propCmdLine), &taken)) {
      Accept(m_propCmdLine, taken);
   }
}

void
CPreDebugProps::OnBrowse(IProperty *item, bool copyFiles)
{
   std::u16string value = ValueOf(item), edited = value;
   if (copyFiles) {
      CCopyFileDlg dlg(edited);
      dlg.DoModal(m_hWnd);
   } else {
      ConfigPages_Services().editCommandLine(m_hWnd, &edited);
   }
   if (!HaldenEqualNoCase(edited, value)) {
      SetEditorText(item, edited);
      Accept(item, edited);
   }
}

bool
CPreDebugProps::OnRowCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_PRE_START && (code == CBN_SELCHANGE || code == CBN_KILLFOCUS ||
                               code == CBN_EDITCHANGE || code == 6)) {
      OnStartChoice(code);
   } else if (id == IDC_PRE_COPY_FILES && (code == EN_UPDATE || code == EN_KILLFOCUS)) {
      OnCopyFilesText();
   } else if (id == IDC_PRE_COPY_FILES && code == 0) {
      OnBrowse(m_propCopyFiles, true);
   } else if (id == IDC_PRE_COMMAND_LINE && (code == EN_UPDATE || code == EN_KILLFOCUS)) {
      OnCmdLineText();
   } else if (id == IDC_PRE_COMMAND_LINE && code == 0) {
      OnBrowse(m_propCmdLine, false);
   } else {
      return false;
   }
   return true;
}

HRESULT
CPreDebugProps::LoadProperties(CConfiguration *pConfig)
{
   if (pConfig == nullptr) {
      PAGE_REPORT("pConfig");
      return E_FAIL;
   }
   m_shownConfig = pConfig;
   struct Row {
      IProperty *item;
      uint32_t id;
      const char *propText, *member;
   } rows[] = {
      {m_propCopyFiles, m_copyFilesId, "copyItem", "m_propCopyFiles"},
      {m_propCmdLine, m_cmdLineId, "cmdLineItem", "m_propCmdLine"},
      {m_propStartMode, m_startId, "startItem", "m_propStartMode"},
   };
   for (const Row &row : rows) {
      CConfigProperty *prop = pConfig->GetPropById(row.id);
      if (prop == nullptr) {
         PAGE_REPORT(row.propText);
         return E_FAIL;
      }
      if (row.item == nullptr) {
         PAGE_REPORT(row.member);
         return E_FAIL;
      }
      std::u16string value = prop->GetValue();
      if (row.id == m_startId) {
         if (!Recording()) {
            value = GetDisplayValue(m_startId, value);
         } else if (value.empty()) {
            value = LoadResourceString(IDS_NO_BASE_SNAPSHOT);
            prop->SetValue(value);
         }
      }
      SetRowValue(row.item, value);
      row.item->SetBinding(prop);
   }
   return S_OK;
}

HRESULT
CPreDebugProps::SaveProperties(CConfiguration *pConfig)
{
   if (FAILED(SaveRow(m_propCopyFiles, "m_propCopyFiles", pConfig, ValueOf(m_propCopyFiles), __LINE__)) ||
       FAILED(SaveRow(m_propCmdLine, "m_propCmdLine", pConfig, ValueOf(m_propCmdLine), __LINE__)) ||
       FAILED(SaveRow(m_propStartMode, "m_propStartMode", pConfig,
                      StartStoredValue(DisplayOf(m_propStartMode)), __LINE__))) {
      return E_FAIL;
   }
   return S_OK;
}
