/*
 * prefFileHandler.h --
 *
 *    The user's preferences file "halden-prefs.xml": root "Preferences"
 *    with six simple preferences (an element each, its value in "val"),
 *    the key bindings of the add-in's commands ("Shortcuts" of "Shortcut"
 *    with "id" and "keys"), the toolbar's place ("Toolbar" with "pos",
 *    "rowIndex", "left", "top", "width", "height", "visible") and the
 *    protected guest credentials per machine ("UserCredentials" of
 *    "UserData" with "uuid" and "encrypted_usr_pwd", never in the clear).
 *    Changes are made in the document; the file is written only by
 *    SavePrefFile. The preference manager (prefMgr.h) owns the handler.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "halden/configuration.h"   /* MONITORNAME_NODE_TAG, shared with the configuration file */
#include "halden/xmlHandler.h"

/* Keys of the simple preferences. */
enum PrefKey : uint32_t {
   PREF_VMHISTORY = 0,
   PREF_MONITOR = 1,
   PREF_MONITORNAME = 2,
   PREF_VERSION = 3,
   PREF_VMHISTORY_REPLAY = 4,
   PREF_GUESTOS_CHECK = 5,
};
typedef std::map<uint32_t, std::u16string> PrefMap;
/* Command name to its bindings, in file order. */
typedef std::map<std::u16string, std::vector<std::u16string>> ShortcutMap;

extern const char16_t PREF_ROOT_NODE_TAG[];
extern const char16_t VMHISTORY_NODE_TAG[];
extern const char16_t VMHISTORY_REPLAY_NODE_TAG[];
extern const char16_t MONITOR_NODE_TAG[];
extern const char16_t VERSION_NODE_TAG[];
extern const char16_t PREF_GUESTOS_TAG[];
extern const char16_t SHORTCUTS_NODE_TAG[];
extern const char16_t TOOLBAR_NODE_TAG[];
extern const char16_t USR_PWD_PARENT_NODE_TAG[];
extern const char16_t ENABLE_GUESTOS_CHECK[];   /* "no" */

class CPrefFileHandler : public CXMLHandler {
public:
   /* Sets the path and loads it; E_FAIL without a report when it cannot be read. */
   HRESULT LoadPrefFile(const std::u16string &path);
   HRESULT CreatePrefBase();
   HRESULT SavePrefFile(const std::u16string &path = u"");
   /* The root's child of tag: S_OK, or S_FALSE and no node. */
   HRESULT FindPrefNode(const std::u16string &tag, XmlNode **ppNode);
   HRESULT AddPrefNode(const std::u16string &tag, const std::u16string &value);
   /* "val" of the element; E_FAIL without a report when either is absent. */
   HRESULT GetPrefNode(const std::u16string &tag, std::u16string &value);
   /* Replaces "val"; S_FALSE and nothing changed when the element is absent. */
   HRESULT SetPrefNode(const std::u16string &tag, const std::u16string &value);
   /* Fills an empty table and adds the elements the file lacks. */
   HRESULT GetPrefs(PrefMap *pPrefs);
   HRESULT RemoveAllShortcuts();
   HRESULT AddShortcut(const std::u16string &id, const std::u16string &keys);
   /* The table; empty when an entry is malformed. */
   void GetShortcuts(ShortcutMap &shortcuts);
   HRESULT SetToolbar(int32_t position, int32_t rowIndex, int32_t left, int32_t top,
                      int32_t width, int32_t height);
   HRESULT SetToolbarVisible(int16_t visible);
   /* The seven values; E_FAIL with every out value untouched when one is missing. */
   HRESULT GetToolbar(int16_t *visible, int32_t *position, int32_t *rowIndex, int32_t *left,
                      int32_t *top, int32_t *width, int32_t *height);
   /* Stores (save set) or removes the protected credentials of one machine. */
   HRESULT SetEncryptedUserData(bool save, const std::u16string &vmId,
                                const std::u16string &encryptedData);
   HRESULT GetEncryptedUserData(const std::u16string &vmId, std::u16string &encryptedData);

private:
   /* A new last child of pParent with two attributes (a binding, a machine's credentials). */
   HRESULT AddEntry(XmlNode *pParent, const char16_t *tag, const char16_t *firstName,
                    const std::u16string &firstValue, const char16_t *secondName,
                    const std::u16string &secondValue);
   /* "Toolbar" as an element; E_FAIL (reported) when absent. */
   HRESULT FindToolbar(XmlNode **ppToolbar);
   /* "Shortcuts"; any result but S_OK reported and E_FAIL. */
   HRESULT FindShortcuts(XmlNode **ppShortcuts);
};
