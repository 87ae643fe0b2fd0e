/*
 * postDebugProps.cpp --
 *
 *    The post-debug and post-record pages (halden/postDebugProps.h), and
 *    the row handlers they share with the pre-debug pages.
 */
#include "halden/postDebugProps.h"

#include "halden/configMgr.h"
#include "halden/replayAdvancedProps.h"
#include "halden/utils.h"

namespace {

/* The captions of the termination modes, in list order. */
const uint32_t kTermModeCaptions[] = {146, 145, 147, 148};

}  // namespace

bool
CPageRows::PickListText(IProperty *item, uint32_t code, std::u16string *taken)
{
   auto *list = dynamic_cast<CPropertyListItem *>(item);
   PlatHwnd editor = item != nullptr ? item->GetEditorWindow() : 0;
   if (list == nullptr || editor == 0) {
      return false;
   }
   intptr_t selected = PlatWnd_Send(editor, CB_GETCURSEL, 0, 0);
   if (code == CBN_SELCHANGE) {
      if (selected < 0) {
         return false;
      }
      *taken = GetComboItemText(editor, selected);
      return true;
   }
   /* Typed text: it must be one of the options, compared exactly. */
   std::u16string text = WindowText16(editor);
   for (size_t i = 0; i < list->GetOptionCount(); i++) {
      size_t n = list->GetOptionLength(i);
      std::u16string option(n + 1, u'\0');
      list->GetOption(i, option.data(), n + 1);
      option.resize(n);
      if (option == text) {
         if (static_cast<intptr_t>(i) == selected) {
            return false;
         }
         PlatWnd_Send(editor, CB_SETCURSEL, i, 0);
         *taken = text;
         return true;
      }
   }
   VARIANT v;
   VariantInit(&v);
   std::u16string value;
   if (item->CopyValueTo(&v) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
      value.assign(v.bstrVal, SysStringLen(v.bstrVal));
   }
   VariantClear(&v);
   SetWindowText16(editor, value);
   return false;
}

bool
CPageRows::CommandLineText(IProperty *item, const std::u16string &text, std::u16string *taken)
{
   VARIANT v;
   VariantInit(&v);
   std::u16string value;
   if (item != nullptr && item->CopyValueTo(&v) && v.vt == VT_BSTR && v.bstrVal != nullptr) {
      value.assign(v.bstrVal, SysStringLen(v.bstrVal));
   }
   VariantClear(&v);
   if (item == nullptr || HaldenEqualNoCase(text, value)) {
      return false;
   }
   *taken = text;
   return true;
}

CPostDebugProps::CPostDebugProps(CConfigMgr *configMgr, uint32_t cmdLineId, uint32_t termModeId)
   : CConfigPage(configMgr, "postDebugProps", IDC_POST_DEBUG_LIST), m_cmdLineId(cmdLineId),
     m_termModeId(termModeId)
{
}

void
CPostDebugProps::OnInitPage()
{
   CConfiguration *activeConfig = m_configMgr->GetActiveConfig();
   if (activeConfig == nullptr) {
      PAGE_REPORT("activeConfig");
      return;
   }
   CConfigProperty *cmdLineItem = activeConfig->GetPropById(m_cmdLineId);
   if (cmdLineItem == nullptr) {
      PAGE_REPORT("cmdLineItem");
      return;
   }
   m_propCmdLine = CreateBrowseProperty(cmdLineItem->GetName().c_str(), cmdLineItem->GetValue().c_str(), 0);
   if (m_propCmdLine == nullptr) {
      PAGE_REPORT("m_propCmdLine");
      return;
   }
   m_propCmdLine->SetBinding(cmdLineItem);
   m_propCmdLine->SetCommandId(IDC_POST_COMMAND_LINE);
   m_grid.AppendProperty(m_propCmdLine);

   CConfigProperty *termItem = activeConfig->GetPropById(m_termModeId);
   if (termItem == nullptr) {
      PAGE_REPORT("termItem");
      return;
   }
   std::vector<std::u16string> captions;
   for (uint32_t id : kTermModeCaptions) {
      captions.push_back(LoadResourceString(id));
   }
   m_propTermMode = CreateListProperty(termItem->GetName().c_str(), captions, 0, 0);
   if (m_propTermMode == nullptr) {
      PAGE_REPORT("m_propTermMode");
      return;
   }
   VARIANT v = MakeStringVariant(GetDisplayValue(m_termModeId, termItem->GetValue()));
   m_propTermMode->AssignValue(&v);
   VariantClear(&v);
   m_propTermMode->SetRole(ROLE_PICK_LIST);
   m_propTermMode->SetBinding(termItem);
   m_propTermMode->SetCommandId(IDC_POST_TERM_MODE);
   m_grid.AppendProperty(m_propTermMode);
}

bool
CPostDebugProps::OnRowCommand(uint32_t id, uint32_t code)
{
   std::u16string taken;
   if (id == IDC_POST_TERM_MODE && (code == CBN_SELCHANGE || code == CBN_KILLFOCUS ||
                                    code == CBN_EDITCHANGE || code == 6)) {
      if (CPageRows::PickListText(m_propTermMode, code, &taken)) {
         Accept(m_propTermMode, taken);
      }
   } else if (id == IDC_POST_COMMAND_LINE && (code == EN_UPDATE || code == EN_KILLFOCUS)) {
      if (CPageRows::CommandLineText(m_propCmdLine, EditorText(m_propCmdLine), &taken)) {
         Accept(m_propCmdLine, taken);
      }
   } else if (id == IDC_POST_COMMAND_LINE && code == 0) {
      std::u16string edited = ValueOf(m_propCmdLine);
      ConfigPages_Services().editCommandLine(m_hWnd, &edited);
      if (CPageRows::CommandLineText(m_propCmdLine, edited, &taken)) {
         SetEditorText(m_propCmdLine, taken);
         Accept(m_propCmdLine, taken);
      }
   } else {
      return false;
   }
   return true;
}

HRESULT
CPostDebugProps::LoadProperties(CConfiguration *pConfig)
{
   if (pConfig == nullptr) {
      PAGE_REPORT("pConfig");
      return E_FAIL;
   }
   CConfigProperty *cmdLineItem = pConfig->GetPropById(m_cmdLineId);
   if (cmdLineItem == nullptr) {
      PAGE_REPORT("cmdLineItem");
      return E_FAIL;
   }
   if (m_propCmdLine == nullptr) {
      PAGE_REPORT("m_propCmdLine");
      return E_FAIL;
   }
   SetRowValue(m_propCmdLine, cmdLineItem->GetValue());
   m_propCmdLine->SetBinding(cmdLineItem);
   CConfigProperty *termItem = pConfig->GetPropById(m_termModeId);
   if (termItem == nullptr) {
      PAGE_REPORT("termItem");
      return E_FAIL;
   }
   if (m_propTermMode == nullptr) {
      PAGE_REPORT("m_propTermMode");
      return E_FAIL;
   }
   SetRowValue(m_propTermMode, GetDisplayValue(m_termModeId, termItem->GetValue()));
   m_propTermMode->SetBinding(termItem);
   return S_OK;
}

HRESULT
CPostDebugProps::SaveProperties(CConfiguration *pConfig)
{
   if (FAILED(SaveRow(m_propCmdLine, "m_propCmdLine", pConfig, ValueOf(m_propCmdLine), __LINE__)) ||
       FAILED(SaveRow(m_propTermMode, "m_propTermMode", pConfig,
                      GetStoredValue(m_termModeId, DisplayOf(m_propTermMode)), __LINE__))) {
      return E_FAIL;
   }
   return S_OK;
}
