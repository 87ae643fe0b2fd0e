/*
 * prefMgr.h --
 *
 *    The user's add-in preferences in memory, kept in step with the
 *    preferences file "halden-prefs.xml" in "Pelqar" under the user's
 *    application-data folder: the six simple preferences by key, and the
 *    key bindings, toolbar place and protected credentials passed through
 *    to the file's handler. The add-in core makes one manager when it
 *    connects. A re-entrant lock of the manager is held by every
 *    operation on the table or the document, so that the guest login's
 *    callback thread storing credentials and the UI thread saving the
 *    preferences never interleave their changes of the file.
 *
 *    The first run writes the file with its defaults at once. A file that
 *    exists but cannot be read is kept as "halden-prefs.xml.bak" (an older
 *    copy of that name replaced) and the load goes on as a first run, so
 *    nothing stored in it is written over.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "halden/prefFileHandler.h"

class CPrefMgr {
public:
   CPrefMgr() = default;
   CPrefMgr(const CPrefMgr &) = delete;
   CPrefMgr &operator=(const CPrefMgr &) = delete;

   HRESULT LoadPrefs();
   /* Writes the six values into the document and saves the file. */
   HRESULT SavePrefs();
   /* The value; empty (and the table unchanged) for a key never set. */
   std::u16string GetPref(uint32_t key) const;
   /* In the table only: the file changes at the next SavePrefs. */
   HRESULT SetPref(uint32_t key, const std::u16string &value);
   void GetShortcuts(ShortcutMap &shortcuts) { Guard g(m_lock); m_prefFileHandler.GetShortcuts(shortcuts); }
   HRESULT RemoveAllShortcuts() { Guard g(m_lock); return m_prefFileHandler.RemoveAllShortcuts(); }
   HRESULT AddShortcut(const std::u16string &id, const std::u16string &keys)
   {
      Guard g(m_lock);
      return m_prefFileHandler.AddShortcut(id, keys);
   }
   HRESULT SetToolbar(int32_t position, int32_t rowIndex, int32_t left, int32_t top,
                      int32_t width, int32_t height)
   {
      Guard g(m_lock);
      return m_prefFileHandler.SetToolbar(position, rowIndex, left, top, width, height);
   }
   HRESULT SetToolbarVisible(int16_t visible) {
      Guard g(m_lock);
      return m_prefFileHandler.SetToolbarVisible(visible);
   }
   HRESULT GetToolbar(int16_t *visible, int32_t *position, int32_t *rowIndex, int32_t *left,
                      int32_t *top, int32_t *width, int32_t *height)
   {
      Guard g(m_lock);
      return m_prefFileHandler.GetToolbar(visible, position, rowIndex, left, top, width, height);
   }
   /* Stores (save set) or removes a machine's protected credentials and saves the file. */
   HRESULT SaveUserData(bool bSave, const std::u16string &vmID, const std::u16string &encryptedData);
   HRESULT GetUserData(const std::u16string &vmID, std::u16string &encryptedData)
   {
      Guard g(m_lock);
      return m_prefFileHandler.GetEncryptedUserData(vmID, encryptedData);
   }

   /* The file's handler, for tests that change the document under the manager. */
   CPrefFileHandler &FileHandlerForTest() { return m_prefFileHandler; }

private:
   using Guard = std::lock_guard<std::recursive_mutex>;
   HRESULT CreateDefaultPrefs();

   mutable std::recursive_mutex m_lock;

   PrefMap m_preferences;
   CPrefFileHandler m_prefFileHandler;
};
