/*
 * prefFileHandler.cpp --
 *
 *    The user's preferences file (see prefFileHandler.h).
 */
#include "halden/prefFileHandler.h"

#include <cstdio>
#include <cstdlib>

#include "halden/configuration.h"
#include "halden/haldenResource.h"
#include "halden/utils.h"

const char16_t PREF_ROOT_NODE_TAG[] = u"Preferences";
const char16_t VMHISTORY_NODE_TAG[] = u"VMHistory";
const char16_t VMHISTORY_REPLAY_NODE_TAG[] = u"VMHistory_Replay";
const char16_t MONITOR_NODE_TAG[] = u"Monitor";
const char16_t VERSION_NODE_TAG[] = u"Version";
const char16_t PREF_GUESTOS_TAG[] = u"DisableGuestOSCheck";
const char16_t SHORTCUTS_NODE_TAG[] = u"Shortcuts";
const char16_t TOOLBAR_NODE_TAG[] = u"Toolbar";
const char16_t USR_PWD_PARENT_NODE_TAG[] = u"UserCredentials";
const char16_t ENABLE_GUESTOS_CHECK[] = u"no";

static const char16_t SHORTCUT_NODE_TAG[] = u"Shortcut";
static const char16_t USR_PWD_VM_NODE_TAG[] = u"UserData";
static const char16_t PREF_ATT_VAL[] = u"val";
static const char16_t ATT_ID[] = u"id";
static const char16_t ATT_KEYS[] = u"keys";
static const char16_t ATT_POS[] = u"pos";
static const char16_t ATT_ROWINDEX[] = u"rowIndex";
static const char16_t ATT_LEFT[] = u"left";
static const char16_t ATT_TOP[] = u"top";
static const char16_t ATT_WIDTH[] = u"width";
static const char16_t ATT_HEIGHT[] = u"height";
static const char16_t ATT_VISIBLE[] = u"visible";
static const char16_t ATT_VMID[] = u"uuid";
static const char16_t ATT_USERDATA[] = u"encrypted_usr_pwd";

namespace {

std::u16string
Decimal(const char *format, int32_t value)
{
   char text[16];
   if (format[1] == 'u') {
      snprintf(text, sizeof text, format, static_cast<uint32_t>(value));
   } else {
      snprintf(text, sizeof text, format, value);
   }
   return TextFromUtf8(text);
}

/* A plain decimal conversion: 0 for text that is no number. */
int32_t
FromDecimal(const std::u16string &text)
{
   std::string narrow = PlatCom_BstrToUtf8(text.c_str());
   return static_cast<int32_t>(strtol(narrow.c_str(), nullptr, 10));
}

}  // namespace

HRESULT
CPrefFileHandler::LoadPrefFile(const std::u16string &path)
{
   return LoadFrom(path);
}

HRESULT
CPrefFileHandler::CreatePrefBase()
{
   if (HALDEN_CALL(CreateDocument()) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (HALDEN_CALL(CreateRootNode(PREF_ROOT_NODE_TAG, &pRootElement)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::SavePrefFile(const std::u16string &path)
{
   return SaveTo(path);
}

HRESULT
CPrefFileHandler::FindPrefNode(const std::u16string &tag, XmlNode **ppNode)
{
   if (!HALDEN_CHECK(ppNode) || !HALDEN_CHECK(!*ppNode)) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   return FindChildNode(pRootElement, tag, ppNode);
}

HRESULT
CPrefFileHandler::AddPrefNode(const std::u16string &tag, const std::u16string &value)
{
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pElement = nullptr;
   if (HALDEN_CALL(AddNode(pRootElement, tag, u"", &pElement)) != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pElement, PREF_ATT_VAL, value, &pAtt)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::GetPrefNode(const std::u16string &tag, std::u16string &value)
{
   XmlNode *pNode = nullptr;
   if (FindPrefNode(tag, &pNode) != S_OK) {
      return E_FAIL;
   }
   return GetAttributeValue(pNode, PREF_ATT_VAL, value) == S_OK ? S_OK : E_FAIL;
}

HRESULT
CPrefFileHandler::SetPrefNode(const std::u16string &tag, const std::u16string &value)
{
   XmlNode *pNode = nullptr;
   HRESULT hr = FindPrefNode(tag, &pNode);
   if (hr != S_OK) {
      return hr == S_FALSE ? S_FALSE : E_FAIL;
   }
   if (HALDEN_CALL(SetAttributeValue(pNode, PREF_ATT_VAL, value)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::GetPrefs(PrefMap *pPrefs)
{
   if (!HALDEN_CHECK(pPrefs) || !HALDEN_CHECK(pPrefs->empty())) {
      return E_FAIL;
   }
   const struct {
      uint32_t key;
      const char16_t *tag;
      const char16_t *value;
   } simple[] = {
      {PREF_VMHISTORY, VMHISTORY_NODE_TAG, u""},
      {PREF_VMHISTORY_REPLAY, VMHISTORY_REPLAY_NODE_TAG, u""},
      {PREF_MONITOR, MONITOR_NODE_TAG, u""},
      {PREF_MONITORNAME, MONITORNAME_NODE_TAG, DEFAULT_MONITOR_NAME},
   };
   for (const auto &pref : simple) {
      std::u16string value;
      if (GetPrefNode(pref.tag, value) != S_OK) {
         value = pref.value;
         AddPrefNode(pref.tag, value);
      }
      (*pPrefs)[pref.key] = value;
   }

   std::u16string version = LoadResourceString(IDS_VERSION);
   std::u16string stored;
   if (GetPrefNode(VERSION_NODE_TAG, stored) != S_OK) {
      AddPrefNode(VERSION_NODE_TAG, version);
   } else {
      if (stored != version) {
         LogMessage(LoadResourceString(IDS_LOG_HEADER) + u"\n");
      }
      SetPrefNode(VERSION_NODE_TAG, version);
   }
   (*pPrefs)[PREF_VERSION] = version;

   std::u16string toolbar;
   if (GetPrefNode(TOOLBAR_NODE_TAG, toolbar) != S_OK) {
      AddPrefNode(TOOLBAR_NODE_TAG, u"");
   }

   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pShortcuts = nullptr;
   if (FindChildNode(pRootElement, SHORTCUTS_NODE_TAG, &pShortcuts) != S_OK) {
      if (HALDEN_CALL(AddNode(pRootElement, SHORTCUTS_NODE_TAG, u"", &pShortcuts)) != S_OK) {
         return E_FAIL;
      }
   }

   std::u16string check;
   if (GetPrefNode(PREF_GUESTOS_TAG, check) != S_OK) {
      check = ENABLE_GUESTOS_CHECK;
      AddPrefNode(PREF_GUESTOS_TAG, check);
   }
   (*pPrefs)[PREF_GUESTOS_CHECK] = check;
   return S_OK;
}

HRESULT
CPrefFileHandler::FindShortcuts(XmlNode **ppShortcuts)
{
   HRESULT hr = FindPrefNode(SHORTCUTS_NODE_TAG, ppShortcuts);
   if (hr != S_OK) {
      HALDEN_REPORT("FindPrefNode(SHORTCUTS_NODE_TAG, &pShortcuts)", hr, FAILED(hr));
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::RemoveAllShortcuts()
{
   XmlNode *pShortcuts = nullptr;
   if (FindShortcuts(&pShortcuts) != S_OK) {
      return E_FAIL;
   }
   while (pShortcuts->children != nullptr) {
      if (HALDEN_CALL(DeleteChildNode(pShortcuts, pShortcuts->children)) != S_OK) {
         return E_FAIL;
      }
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::AddEntry(XmlNode *pParent, const char16_t *tag, const char16_t *firstName,
                           const std::u16string &firstValue, const char16_t *secondName,
                           const std::u16string &secondValue)
{
   XmlNode *pEntry = nullptr;
   XmlAttribute *pFirst = nullptr;
   XmlAttribute *pSecond = nullptr;
   if (HALDEN_CALL(AddNode(pParent, tag, u"", &pEntry)) != S_OK ||
       HALDEN_CALL(AddAttribute(pEntry, firstName, firstValue, &pFirst)) != S_OK ||
       HALDEN_CALL(AddAttribute(pEntry, secondName, secondValue, &pSecond)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::AddShortcut(const std::u16string &id, const std::u16string &keys)
{
   XmlNode *pShortcuts = nullptr;
   if (FindShortcuts(&pShortcuts) != S_OK) {
      return E_FAIL;
   }
   return AddEntry(pShortcuts, SHORTCUT_NODE_TAG, ATT_ID, id, ATT_KEYS, keys);
}

void
CPrefFileHandler::GetShortcuts(ShortcutMap &shortcuts)
{
   shortcuts.clear();
   XmlNode *pShortcuts = nullptr;
   if (FindShortcuts(&pShortcuts) != S_OK) {
      return;
   }
   for (XmlNode *pChild = pShortcuts->children; pChild != nullptr; pChild = pChild->next) {
      std::u16string id;
      std::u16string keys;
      if (GetAttributeValue(pChild, ATT_ID, id) != S_OK ||
          GetAttributeValue(pChild, ATT_KEYS, keys) != S_OK) {
         shortcuts.clear();   /* one malformed entry discards every binding */
         return;
      }
      shortcuts[id].push_back(keys);
   }
}

HRESULT
CPrefFileHandler::FindToolbar(XmlNode **ppToolbar)
{
   HRESULT hr = FindPrefNode(TOOLBAR_NODE_TAG, ppToolbar);
   if (hr != S_OK) {
      HALDEN_REPORT("FindPrefNode(TOOLBAR_NODE_TAG, &pToolbar)", FAILED(hr) ? hr : E_FAIL, true);
      return E_FAIL;
   }
   if (!HALDEN_CHECK_AS((*ppToolbar)->type == XML_ELEMENT_NODE, "pToolbarElement")) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::SetToolbar(int32_t position, int32_t rowIndex, int32_t left, int32_t top,
                             int32_t width, int32_t height)
{
   XmlNode *pToolbar = nullptr;
   if (FindToolbar(&pToolbar) != S_OK) {
      return E_FAIL;
   }
   const struct {
      const char16_t *name;
      std::u16string value;
   } attributes[] = {
      {ATT_POS, Decimal("%u", position)}, {ATT_ROWINDEX, Decimal("%d", rowIndex)},
      {ATT_LEFT, Decimal("%d", left)},    {ATT_TOP, Decimal("%d", top)},
      {ATT_WIDTH, Decimal("%d", width)},  {ATT_HEIGHT, Decimal("%d", height)},
   };
   for (const auto &attribute : attributes) {
      XmlAttribute *pAtt = nullptr;
      if (HALDEN_CALL(AddAttribute(pToolbar, attribute.name, attribute.value, &pAtt)) != S_OK) {
         return E_FAIL;
      }
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::SetToolbarVisible(int16_t visible)
{
   XmlNode *pToolbar = nullptr;
   if (FindToolbar(&pToolbar) != S_OK) {
      return E_FAIL;
   }
   XmlAttribute *pAtt = nullptr;
   if (HALDEN_CALL(AddAttribute(pToolbar, ATT_VISIBLE, visible != 0 ? u"true" : u"false", &pAtt)) !=
       S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::GetToolbar(int16_t *visible, int32_t *position, int32_t *rowIndex,
                             int32_t *left, int32_t *top, int32_t *width, int32_t *height)
{
   XmlNode *pToolbar = nullptr;
   if (FindToolbar(&pToolbar) != S_OK) {
      return E_FAIL;
   }
   const char16_t *names[] = {ATT_VISIBLE, ATT_POS, ATT_ROWINDEX, ATT_LEFT,
                              ATT_TOP,     ATT_WIDTH, ATT_HEIGHT};
   std::u16string values[7];
   for (int i = 0; i < 7; i++) {
      if (GetAttributeValue(pToolbar, names[i], values[i]) != S_OK) {
         return E_FAIL;   /* no stored place: every out value stays */
      }
   }
   *visible = values[0] == u"true" ? 1 : 0;
   int32_t *numbers[] = {position, rowIndex, left, top, width, height};
   for (int i = 0; i < 6; i++) {
      *numbers[i] = FromDecimal(values[i + 1]);
   }
   return S_OK;
}

HRESULT
CPrefFileHandler::SetEncryptedUserData(bool save, const std::u16string &vmId,
                                       const std::u16string &encryptedData)
{
   if (vmId.empty()) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pCredentials = nullptr;
   if (FindChildNode(pRootElement, USR_PWD_PARENT_NODE_TAG, &pCredentials) != S_OK &&
       HALDEN_CALL(AddNode(pRootElement, USR_PWD_PARENT_NODE_TAG, u"", &pCredentials)) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pUserData = nullptr;
   HRESULT hr = FindChildNodeByAttribute(pCredentials, ATT_VMID, vmId, &pUserData);
   if (FAILED(hr)) {
      HALDEN_REPORT("FindChildNodeByAttribute(pCredentials, ATT_VMID, vmID, &pUserData)", hr, true);
      return E_FAIL;
   }
   if (pUserData != nullptr) {
      if (save) {
         return HALDEN_CALL(SetAttributeValue(pUserData, ATT_USERDATA, encryptedData)) == S_OK
                   ? S_OK
                   : E_FAIL;
      }
      return HALDEN_CALL(DeleteChildNode(pCredentials, pUserData)) == S_OK ? S_OK : E_FAIL;
   }
   if (!save) {
      return S_OK;
   }
   return AddEntry(pCredentials, USR_PWD_VM_NODE_TAG, ATT_VMID, vmId, ATT_USERDATA, encryptedData);
}

HRESULT
CPrefFileHandler::GetEncryptedUserData(const std::u16string &vmId, std::u16string &encryptedData)
{
   if (vmId.empty()) {
      return E_FAIL;
   }
   XmlNode *pRootElement = nullptr;
   if (GetDocumentElement(&pRootElement) != S_OK) {
      return E_FAIL;
   }
   XmlNode *pCredentials = nullptr;
   XmlNode *pUserData = nullptr;
   if (FindChildNode(pRootElement, USR_PWD_PARENT_NODE_TAG, &pCredentials) != S_OK ||
       FindChildNodeByAttribute(pCredentials, ATT_VMID, vmId, &pUserData) != S_OK) {
      return E_FAIL;
   }
   if (HALDEN_CALL(GetAttributeValue(pUserData, ATT_USERDATA, encryptedData)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}
