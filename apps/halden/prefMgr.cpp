/*
 * prefMgr.cpp --
 *
 *    The user's preferences (see prefMgr.h).
 */
#include "halden/prefMgr.h"

#include <cstdlib>

#include "file/file.h"
#include "halden/haldenResource.h"
#include "halden/utils.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "platform/platPath.h"
#include "platform/platShellFolder.h"

namespace {

// Keeps two copies of the preferences in step: a table by key that the add-in reads and changes,
// and the XML document behind m_prefFileHandler, which is what reaches the disk. LoadPrefs has to
// run first, because it gives the handler its path and fills both copies. SetPref touches the
// table alone; SavePrefs copies the table into the document and writes it. SaveUserData bypasses
// the table and saves at once.
const char PREFS_FOLDER[] = "Pelqar";
const char PREFS_FILE[] = "halden-prefs.xml";

// The joined path comes back as an allocated buffer, so it is copied into a string and freed here.
// A null result becomes an empty string.
std::string
JoinPath(const std::string &dir, const char *name)
{
   char *joined = File_PathJoinSep(dir.c_str(), name);
   std::string out = joined != nullptr ? joined : "";
   free(joined);
   return out;
}

}  // namespace

// S_OK covers both a file that was read and a first run that fell back to the defaults.
HRESULT
CPrefMgr::LoadPrefs()
{
   Guard guard(m_lock);
   // GetPrefs expects an empty table, so a second load must not start with the values of the
   // first.
   m_preferences.clear();
   char *appData = nullptr;
   HRESULT hr = static_cast<HRESULT>(PlatShellFolder_GetPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &appData));
   if (HALDEN_CALL_AS(hr, "PlatShellFolder_GetPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &appData)") !=
       S_OK) {
      free(appData);
      return E_FAIL;
   }
   std::string folder = JoinPath(appData, PREFS_FOLDER);
   free(appData);
   if (PlatFile_GetAttributes(folder.c_str()) == PLAT_INVALID_FILE_ATTRIBUTES &&
       !PlatPath_CreateDirectory(folder.c_str())) {
      return E_FAIL;
   }
   std::string path = JoinPath(folder, PREFS_FILE);
   // Taken before the load: once the load has failed, this alone tells a first run from a file
   // that is there but unreadable.
   bool exists = PlatFile_GetAttributes(path.c_str()) != PLAT_INVALID_FILE_ATTRIBUTES;
   std::u16string widePath = TextFromUtf8(path.c_str());

   if (m_prefFileHandler.LoadPrefFile(widePath) != S_OK) {
      if (exists) {
         /* Kept aside whole: its bindings, toolbar place and credentials are not written over. */
         std::string backup = path + ".bak";
         bool kept = PlatFileOps_MoveReplace(path.c_str(), backup.c_str());
         LogMessage(FormatMessageText(kept ? u"The preferences file %1 could not be read; it is kept as %2.\n"
                                           : u"The preferences file %1 could not be read nor kept as %2.\n",
                                      {widePath, TextFromUtf8(backup.c_str())}));
         // Going on would let CreateDefaultPrefs save over the file that could not be moved away.
         if (!kept) {
            return E_FAIL;
         }
      }
      if (HALDEN_CALL(m_prefFileHandler.CreatePrefBase()) != S_OK) {
         return E_FAIL;
      }
      CreateDefaultPrefs();
      return S_OK;
   }
   if (HALDEN_CALL(m_prefFileHandler.GetPrefs(&m_preferences)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

// Runs under the lock LoadPrefs holds and needs the bare root that CreatePrefBase made, since it
// adds elements without looking for existing ones. The array's order, not the key's number, sets
// the order of the elements.
HRESULT
CPrefMgr::CreateDefaultPrefs()
{
   m_preferences.clear();
   const struct {
      uint32_t key;
      const char16_t *tag;
      std::u16string value;
   } defaults[] = {
      {PREF_VMHISTORY, VMHISTORY_NODE_TAG, u""},
      {PREF_VMHISTORY_REPLAY, VMHISTORY_REPLAY_NODE_TAG, u""},
      {PREF_MONITOR, MONITOR_NODE_TAG, GetDefaultMonitorPath()},
      {PREF_MONITORNAME, MONITORNAME_NODE_TAG, DEFAULT_MONITOR_NAME},
      {PREF_VERSION, VERSION_NODE_TAG, LoadResourceString(IDS_VERSION)},
      {PREF_GUESTOS_CHECK, PREF_GUESTOS_TAG, ENABLE_GUESTOS_CHECK},
   };
   for (const auto &pref : defaults) {
      m_preferences[pref.key] = pref.value;
      if (HALDEN_CALL_AS(m_prefFileHandler.AddPrefNode(pref.tag, pref.value),
                         "m_prefFileHandler.AddPrefNode(tag, value)") != S_OK) {
         return E_FAIL;
      }
   }
   // Both containers are made now, empty, because the handler's shortcut and toolbar operations
   // look for an existing element and fail without it.
   for (const char16_t *tag : {SHORTCUTS_NODE_TAG, TOOLBAR_NODE_TAG}) {
      if (HALDEN_CALL_AS(m_prefFileHandler.AddPrefNode(tag, u""),
                         "m_prefFileHandler.AddPrefNode(tag, \"\")") != S_OK) {
         return E_FAIL;
      }
   }
   if (HALDEN_CALL(m_prefFileHandler.SavePrefFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

// Stops at the first element the document lacks, since SetPrefNode then gives S_FALSE. Values
// copied before that stay changed in the document, but the file is not written.
HRESULT
CPrefMgr::SavePrefs()
{
   Guard guard(m_lock);
   const struct {
      uint32_t key;
      const char16_t *tag;
   } order[] = {
      {PREF_VMHISTORY, VMHISTORY_NODE_TAG},   {PREF_VMHISTORY_REPLAY, VMHISTORY_REPLAY_NODE_TAG},
      {PREF_MONITOR, MONITOR_NODE_TAG},       {PREF_MONITORNAME, MONITORNAME_NODE_TAG},
      {PREF_VERSION, VERSION_NODE_TAG},       {PREF_GUESTOS_CHECK, PREF_GUESTOS_TAG},
   };
   for (const auto &pref : order) {
      if (HALDEN_CALL_AS(m_prefFileHandler.SetPrefNode(pref.tag, m_preferences[pref.key]),
                         "m_prefFileHandler.SetPrefNode(tag, m_preferences[key])") != S_OK) {
         return E_FAIL;
      }
   }
   if (HALDEN_CALL(m_prefFileHandler.SavePrefFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

std::u16string
CPrefMgr::GetPref(uint32_t key) const
{
   Guard guard(m_lock);
   auto it = m_preferences.find(key);
   return it != m_preferences.end() ? it->second : std::u16string();
}

HRESULT
CPrefMgr::SetPref(uint32_t key, const std::u16string &value)
{
   Guard guard(m_lock);
   m_preferences[key] = value;
   return S_OK;
}

// Saves the whole document, so bindings and toolbar changes made earlier go to disk too. Values
// set with SetPref do not, as they are still only in the table.
HRESULT
CPrefMgr::SaveUserData(bool bSave, const std::u16string &vmID, const std::u16string &encryptedData)
{
   Guard guard(m_lock);
   if (HALDEN_CALL(m_prefFileHandler.SetEncryptedUserData(bSave, vmID, encryptedData)) != S_OK ||
       HALDEN_CALL(m_prefFileHandler.SavePrefFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}
