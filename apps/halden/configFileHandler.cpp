/*
 * configFileHandler.cpp --
 *
 *    The project's configuration file (see configFileHandler.h).
 */
#include "halden/configFileHandler.h"

#include "halden/utils.h"

const char16_t ROOT_NODE_TAG[] = u"Configurations";
const char16_t ROOT_NODE_ATT_ACTIVE[] = u"active";
const char16_t CONFIG_NODE_TAG[] = u"Configuration";
const char16_t CONFIG_NODE_ATT_NAME[] = u"name";
const char16_t ATT_VAL[] = u"val";

/*
 * The stored properties in the order AddConfigNode writes them (and
 * GetConfigs reads them), and in the order SetConfig writes them: the
 * same but for the replay and recording steps in the middle.
 */
#define CONFIG_ORDER_LIVE(X)                                            \
   X(PROP_GUESTCOMMAND_REMOTE, GUESTCMD_REMOTE_NODE_TAG)                \
   X(PROP_SHARED_FOLDERS_REMOTE, SHAREFOLDERS_REMOTE_NODE_TAG)          \
   X(PROP_DEBUG_MONITOR, DEBUGMONITOR_NODE_TAG)                         \
   X(PROP_MONITOR_NAME, MONITORNAME_NODE_TAG)                           \
   X(PROP_REMOTE_VM, REMOTEVM_NODE_TAG)                                 \
   X(PROP_START_MODE, STARTMODE_NODE_TAG)                               \
   X(PROP_TERM_MODE_REMOTE, TERMMODE_REMOTE_NODE_TAG)                   \
   X(PROP_COPY_FILES_REMOTE, COPYFILES_REMOTE_NODE_TAG)                 \
   X(PROP_PREREMOTE_COMMAND_LINE, PREREMOTE_COMMANDLINE_NODE_TAG)       \
   X(PROP_POSTREMOTE_COMMAND_LINE, POSTREMOTE_COMMANDLINE_NODE_TAG)

#define CONFIG_ORDER_RECORD_STEPS(X)                                    \
   X(PROP_COPY_FILES_RECORD, COPYFILES_RECORD_NODE_TAG)                 \
   X(PROP_PRERECORD_COMMAND_LINE, PRERECORD_COMMANDLINE_NODE_TAG)       \
   X(PROP_POSTRECORD_COMMAND_LINE, POSTRECORD_COMMANDLINE_NODE_TAG)

#define CONFIG_ORDER_REPLAY(X)                                          \
   X(PROP_INSTANCE_TO_DEBUG, INSTANCETODEBUG_TAG)                       \
   X(PROP_GUESTCOMMAND_REPLAY, GUESTCMD_REPLAY_NODE_TAG)                \
   X(PROP_SHARED_FOLDERS_RECORD, SHAREFOLDERSRECORD_NODE_TAG)           \
   X(PROP_REMOTEREPLAY_FLAG, REMOTEREPLAYFLAG_NODE_TAG)                 \
   X(PROP_REMOTEREPLAY_MACHINE, REMOTEMACHINE_NODE_TAG)                 \
   X(PROP_REMOTEREPLAY_VM, REMOTEREPLAYVM_NODE_TAG)                     \
   X(PROP_REMOTERECORDINGTOREPLAY, REMOTERECORDINGTOREPLAY_NODE_TAG)    \
   X(PROP_REMOTEREPLAY_CREDENTIALS, REMOTEREPLAY_PASSCODE_TAG)          \
   X(PROP_HOST_SEARCH_PATH, HOSTSEARCHPATH_NODE_TAG)

#define CONFIG_FILE_ORDER(X)                                            \
   CONFIG_ORDER_LIVE(X)                                                 \
   X(PROP_RECORDINGTOREPLAY, RECORDINGTOREPLAY_NODE_TAG)                \
   X(PROP_REPLAY_VM, REPLAYVM_NODE_TAG)                                 \
   X(PROP_BASE_SNAPSHOT_FOR_RECORDING, PRERECORD_REVERTTOSNAPSHOT_TAG)  \
   CONFIG_ORDER_RECORD_STEPS(X)                                         \
   X(PROP_TERM_MODE_RECORD, TERMMODE_RECORD_NODE_TAG)                   \
   CONFIG_ORDER_REPLAY(X)

#define CONFIG_SET_ORDER(X)                                             \
   CONFIG_ORDER_LIVE(X)                                                 \
   X(PROP_REPLAY_VM, REPLAYVM_NODE_TAG)                                 \
   X(PROP_RECORDINGTOREPLAY, RECORDINGTOREPLAY_NODE_TAG)                \
   X(PROP_BASE_SNAPSHOT_FOR_RECORDING, PRERECORD_REVERTTOSNAPSHOT_TAG)  \
   X(PROP_TERM_MODE_RECORD, TERMMODE_RECORD_NODE_TAG)                   \
   CONFIG_ORDER_RECORD_STEPS(X)                                         \
   CONFIG_ORDER_REPLAY(X)

/* One property step of a walk, reported with its own text on failure. */
#define CONFIG_PROP_STEP(call, text)                  \
   do {                                              \
      HRESULT stepResult = HALDEN_CALL_AS(call, text); \
      if (stepResult != S_OK) {                      \
         return onFailure(stepResult);               \
      }                                              \
   } while (0)

HRESULT
CConfigFileHandler::LoadConfigFile(const std::u16string &path)
{
   return LoadFrom(path);
}

HRESULT
CConfigFileHandler::SaveConfigFile(const std::u16string &path)
{
   return SaveTo(path);
}

HRESULT
CConfigFileHandler::CreateConfigBase(const std::u16string &activeConfig)
{
   if (HALDEN_CALL(CreateDocument()) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (HALDEN_CALL(CreateRootNode(ROOT_NODE_TAG, &pRootElement)) != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pRootElement, ROOT_NODE_ATT_ACTIVE, activeConfig, &pAtt)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::WalkConfigs(
   const std::function<bool(XmlNode *, const std::u16string &)> &visit)
{
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   for (XmlNode *pChild = pRootElement->children; pChild != nullptr; pChild = pChild->next) {
      std::u16string configName;
      if (HALDEN_CALL(GetAttributeValue(pChild, CONFIG_NODE_ATT_NAME, configName)) != S_OK ||
          !HALDEN_CHECK_AS(!configName.empty(), "!configName.IsEmpty()")) {
         return E_FAIL;
      }
      if (!visit(pChild, configName)) {
         break;
      }
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::GetConfigs(ConfigList *pConfigs)
{
   if (!HALDEN_CHECK(pConfigs) || !HALDEN_CHECK(pConfigs->empty())) {
      return E_FAIL;
   }
   /* The properties' tags in UTF-8, in the file's order, and each configuration's nodes of them. */
   static const std::vector<std::string> tagTexts = [] {
      std::vector<std::string> texts;
#define X(id, tag) texts.push_back(PlatCom_BstrToUtf8(tag));
      CONFIG_FILE_ORDER(X)
#undef X
      return texts;
   }();
   std::vector<const char *> tags;
   for (const std::string &text : tagTexts) {
      tags.push_back(text.c_str());
   }
   std::vector<XmlNode *> propNodes(tags.size());
   HRESULT propResult = S_OK;
   HRESULT hr = WalkConfigs([&](XmlNode *pChild, const std::u16string &configName) {
      CConfiguration *newConfig = new CConfiguration(configName);
      pConfigs->push_back(newConfig);
      auto onFailure = [&](HRESULT stepResult) {
         propResult = stepResult;
         return false;
      };
      auto readAll = [&]() -> bool {
         CONFIG_PROP_STEP(FindChildNodes(pChild, tags.data(), tags.size(), propNodes.data()),
                          "FindChildNodes(pChild, tags, count, nodes)");
         size_t next = 0;
#define X(id, tag)                                                                          \
   CONFIG_PROP_STEP(GetPropNode(propNodes[next++], newConfig->GetPropById(id)),             \
                    "GetPropNode(pChild, newConfig->GetPropById(" #id "), " #tag ")");
         CONFIG_FILE_ORDER(X)
#undef X
         return true;
      };
      return readAll();
   });
   if (propResult != S_OK) {
      /* A property that cannot be read spoils the whole file. */
      for (CConfiguration *config : *pConfigs) {
         delete config;
      }
      pConfigs->clear();
      return propResult;
   }
   return hr;
}

HRESULT
CConfigFileHandler::AddConfigNode(CConfiguration *pConfig)
{
   if (!HALDEN_CHECK(pConfig)) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pConfigElement = nullptr;
   AddNode(pRootElement, CONFIG_NODE_TAG, u"", &pConfigElement);   /* a failure shows next */
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pConfigElement, CONFIG_NODE_ATT_NAME, pConfig->GetName(), &pAtt)) !=
       S_OK) {
      return E_FAIL;
   }
   auto onFailure = [](HRESULT) { return E_FAIL; };
#define X(id, tag)                                                                     \
   CONFIG_PROP_STEP(AddPropNode(pConfigElement, pConfig->GetPropById(id), tag),       \
                    "AddPropNode(pConfigElement, pConfig->GetPropById(" #id "), " #tag ")");
   CONFIG_FILE_ORDER(X)
#undef X
   return S_OK;
}

HRESULT
CConfigFileHandler::SetConfig(CConfiguration *pConfig)
{
   if (!HALDEN_CHECK(pConfig)) {
      return E_FAIL;
   }
   XmlNode *pChild = nullptr;
   if (FindConfigNode(pConfig->GetName(), &pChild) != S_OK) {
      return E_FAIL;
   }
   if (pChild == nullptr) {
      return S_OK;   /* the document does not hold it */
   }
   auto onFailure = [](HRESULT) { return E_FAIL; };
#define X(id, tag)                                                                \
   CONFIG_PROP_STEP(SetPropNode(pChild, pConfig->GetPropById(id), tag),          \
                    "SetPropNode(pChild, pConfig->GetPropById(" #id "), " #tag ")");
   CONFIG_SET_ORDER(X)
#undef X
   return S_OK;
}

HRESULT
CConfigFileHandler::ChangeConfig(CConfiguration *pConfig, const std::u16string &vmName,
                                 const std::u16string &recording)
{
   if (!HALDEN_CHECK(pConfig)) {
      return E_FAIL;
   }
   XmlNode *pChild = nullptr;
   if (FindConfigNode(pConfig->GetName(), &pChild) != S_OK) {
      return E_FAIL;
   }
   if (pChild == nullptr) {
      return S_OK;
   }
   pConfig->GetPropById(PROP_REPLAY_VM)->SetValue(vmName);
   if (HALDEN_CALL(SetPropNode(pChild, pConfig->GetPropById(PROP_REPLAY_VM), REPLAYVM_NODE_TAG)) !=
       S_OK) {
      return E_FAIL;
   }
   CConfigProperty *item = pConfig->GetPropById(PROP_RECORDINGTOREPLAY);
   item->SetValue(recording);
   XmlNode *pNode = nullptr;
   if (FindChildNode(pChild, RECORDINGTOREPLAY_NODE_TAG, &pNode) == S_OK) {
      if (HALDEN_CALL(SetPropNode(pChild, item, RECORDINGTOREPLAY_NODE_TAG)) != S_OK) {
         return E_FAIL;
      }
      return S_OK;
   }
   XmlNode *pElement = nullptr;
   if (HALDEN_CALL_AS(AddNode(pChild, RECORDINGTOREPLAY_NODE_TAG, u"", &pElement),
                      "AddNode(pChild, RECORDINGTOREPLAY_NODE_TAG, \"\", &pElement)") != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAttribute = nullptr;
   if (HALDEN_CALL(AddAttribute(pElement, ATT_VAL, recording, &pAttribute)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::SetConfigName(const std::u16string &oldName, const std::u16string &newName)
{
   XmlNode *pNode = nullptr;
   HRESULT hr = FindConfigNode(oldName, &pNode);
   if (hr != S_OK || pNode == nullptr) {
      HALDEN_REPORT("FindConfigNode(oldName, &pNode)", hr, true);
      return E_FAIL;
   }
   if (HALDEN_CALL(SetAttributeValue(pNode, CONFIG_NODE_ATT_NAME, newName)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::RemoveConfigNode(const std::u16string &configName)
{
   XmlNode *pNode = nullptr;
   HRESULT hr = FindConfigNode(configName, &pNode);
   if (hr != S_OK || pNode == nullptr) {
      HALDEN_REPORT("FindConfigNode(configName, &pNode)", hr, true);
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   if (HALDEN_CALL(DeleteChildNode(pRootElement, pNode)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::SetActiveConfig(const std::u16string &configName)
{
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pRootElement, ROOT_NODE_ATT_ACTIVE, configName, &pAtt)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::GetActiveConfig(std::u16string &configName)
{
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   if (HALDEN_CALL(GetAttributeValue(pRootElement, ROOT_NODE_ATT_ACTIVE, configName)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::FindConfigNode(const std::u16string &name, XmlNode **ppNode)
{
   if (!HALDEN_CHECK(ppNode) || !HALDEN_CHECK(!*ppNode)) {
      return E_FAIL;
   }
   return WalkConfigs([&](XmlNode *pChild, const std::u16string &configName) {
      if (configName == name) {
         *ppNode = pChild;
         return false;
      }
      return true;
   });
}

HRESULT
CConfigFileHandler::AppendPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag,
                                   const std::u16string &text, const char *addText)
{
   XmlNode *pElement = nullptr;
   if (HALDEN_CALL_AS(AddNode(pParent, tag, text, &pElement), addText) != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pElement, ATT_VAL, pItem->GetValue(), &pAtt)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigFileHandler::AddPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag)
{
   if (!HALDEN_CHECK(pItem) || !HALDEN_CHECK(pParent)) {
      return E_FAIL;
   }
   return AppendPropNode(pParent, pItem, tag, u"",
                         "AddNode((IXMLDOMNode*)pParent, tag, _T(\"\"), &pElement)");
}

HRESULT
CConfigFileHandler::SetPropNode(XmlNode *pParent, CConfigProperty *pItem, const char16_t *tag)
{
   if (!HALDEN_CHECK(pItem) || !HALDEN_CHECK(pParent)) {
      return E_FAIL;
   }
   XmlNode *pNode = nullptr;
   if (FindChildNode(pParent, tag, &pNode) == S_OK) {
      if (HALDEN_CALL(SetAttributeValue(pNode, ATT_VAL, pItem->GetValue())) != S_OK) {
         return E_FAIL;
      }
      return S_OK;
   }
   /* A missing element: appended, with the value as its text as well. */
   return AppendPropNode(pParent, pItem, tag, pItem->GetValue(),
                         "AddNode(pParent, tag, pItem->GetValue(), &pElement)");
}

HRESULT
CConfigFileHandler::GetPropNode(XmlNode *pNode, CConfigProperty *pItem)
{
   if (!HALDEN_CHECK(pItem)) {
      return E_FAIL;
   }
   if (pNode == nullptr) {
      pItem->SetValue(u"");
      return S_OK;
   }
   static const std::string valName = PlatCom_BstrToUtf8(ATT_VAL);
   std::u16string val;
   if (HALDEN_CALL_AS(GetAttributeValue(pNode, valName.c_str(), val),
                      "GetAttributeValue(pNode, ATT_VAL, val)") != S_OK) {
      return E_FAIL;
   }
   pItem->SetValue(val);
   return S_OK;
}
