/*
 * configMgr.cpp --
 *
 *    A project's configurations and their file (see configMgr.h).
 */
#include "halden/configMgr.h"

#include <algorithm>

#include "halden/haldenResource.h"
#include "halden/utils.h"
#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

/* Whether nothing exists at path (the project has no configuration file yet). */
bool
ConfigFileMissing(const std::u16string &path)
{
   std::string utf8 = PlatCom_BstrToUtf8(path.c_str());
   if (PlatFile_GetAttributes(utf8.c_str()) != PLAT_INVALID_FILE_ATTRIBUTES) {
      return false;
   }
   // Only these two errors mean that nothing is there. Any other, such as denied access, gives
   // false, so LoadConfigs treats the file as existing and does not replace it. The error is read
   // straight after the failed call, before another call can change it.
   uint32_t error = PlatError_GetLast();
   return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// The all-configurations entry is kept outside m_configurations, so Reset does not delete it and
// names are never looked up in it; the destructor frees it.
CConfigMgr::CConfigMgr() : m_allConfig(new CConfiguration(LoadResourceString(IDS_ALL_CONFIGURATIONS)))
{
}

CConfigMgr::~CConfigMgr()
{
   Reset();
   delete m_allConfig;
}

HRESULT
CConfigMgr::LoadConfigs(const std::u16string &path)
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   // Reset deletes the configurations of the previous load, so pointers that callers kept from it
   // are invalid from here on, even if the load then fails.
   if (HALDEN_CALL(Reset()) != S_OK) {
      return E_FAIL;
   }
   // This is determined before the load, whose failure alone does not tell an absent file from an
   // unreadable one.
   bool missing = ConfigFileMissing(path);
   if (m_cfgFileHandler.LoadConfigFile(path) != S_OK) {
      if (!missing) {
         /* A file that cannot be read is left whole: no document to save over it. */
         HALDEN_REPORT("m_cfgFileHandler.LoadConfigFile(path)", E_FAIL, true);
         m_cfgFileHandler.ReleaseDocument();
         return E_FAIL;
      }
      // CreateConfigBase makes only the root and its active name; AddConfig then appends the
      // configuration's element and saves the file.
      HRESULT hr = HALDEN_CALL_AS(m_cfgFileHandler.CreateConfigBase(LoadResourceString(IDS_DEFAULT)),
                                  "m_cfgFileHandler.CreateConfigBase(LoadResourceString(IDS_DEFAULT))");
      if (hr != S_OK) {
         return hr;
      }
      AddConfig(LoadResourceString(IDS_DEFAULT), nullptr, true);
      return S_OK;
   }
   // The list is filled in place, so a failure part way leaves the configurations already read in
   // it, with no active one set.
   HRESULT hr = HALDEN_CALL(m_cfgFileHandler.GetConfigs(&m_configurations));
   if (hr != S_OK) {
      return hr;
   }
   std::u16string activeConfig;
   hr = HALDEN_CALL(m_cfgFileHandler.GetActiveConfig(activeConfig));
   if (hr != S_OK) {
      return hr;
   }
   if (!HALDEN_CHECK_AS(!activeConfig.empty(), "!activeConfig.IsEmpty()")) {
      return E_FAIL;
   }
   // A name that matches no configuration leaves the active one NULL and the load still succeeds;
   // only an empty name is an error.
   m_activeConfig = GetConfig(activeConfig);
   return S_OK;
}

HRESULT
CConfigMgr::SaveConfigs()
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   // All configurations go into the document first and the file is written once at the end, so a
   // failure in this loop returns with the file untouched.
   for (auto itr = m_configurations.begin(); itr != m_configurations.end(); ++itr) {
      HRESULT hr = HALDEN_CALL(m_cfgFileHandler.SetConfig(*itr));
      if (hr != S_OK) {
         return hr;
      }
   }
   return HALDEN_CALL(m_cfgFileHandler.SaveConfigFile());
}

HRESULT
CConfigMgr::SaveConfig(CConfiguration *pConfig)
{
   // The order matters: the NULL check guards SetConfig, and the file is saved only once the
   // document holds the new values.
   if (!HALDEN_CHECK(pConfig) || HALDEN_CALL(m_cfgFileHandler.SetConfig(pConfig)) != S_OK ||
       HALDEN_CALL(m_cfgFileHandler.SaveConfigFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigMgr::SetActiveConfig(CConfiguration *pConfig)
{
   if (!HALDEN_CHECK(pConfig)) {
      return E_FAIL;
   }
   // The pointer itself is kept and is not looked up in the list, so the caller must pass a
   // configuration this manager holds.
   m_activeConfig = pConfig;
   if (HALDEN_CALL(m_cfgFileHandler.SetActiveConfig(m_activeConfig->GetName())) != S_OK ||
       HALDEN_CALL(m_cfgFileHandler.SaveConfigFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

CConfiguration *
CConfigMgr::AddConfig(const std::u16string &name, CConfiguration *source, bool makeActive)
{
   CConfiguration *pNewConfig =
      source != nullptr ? new CConfiguration(name, *source) : new CConfiguration(name);
   // The first configuration becomes active even when makeActive is false, so adding to an empty
   // list also sets an active one.
   if (makeActive || m_configurations.empty()) {
      CConfiguration *previous = m_activeConfig;
      m_activeConfig = pNewConfig;
      if (HALDEN_CALL(m_cfgFileHandler.SetActiveConfig(name)) != S_OK) {
         /* The active configuration stays one of the list. */
         m_activeConfig = previous;
         delete pNewConfig;
         return nullptr;
      }
   }
   {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      m_configurations.push_back(pNewConfig);
   }
   // The list owns the configuration by now, so a failure here returns NULL without deleting it; a
   // delete would leave a dangling pointer in the list.
   if (HALDEN_CALL(m_cfgFileHandler.AddConfigNode(pNewConfig)) != S_OK ||
       HALDEN_CALL(m_cfgFileHandler.SaveConfigFile()) != S_OK) {
      return nullptr;
   }
   return pNewConfig;
}

HRESULT
CConfigMgr::RenameConfig(CConfiguration *pConfig, const std::u16string &newName)
{
   if (!HALDEN_CHECK(pConfig)) {
      return E_FAIL;
   }
   // The old name is copied before SetName replaces it, because SetConfigName needs it to find the
   // element.
   std::u16string oldName = pConfig->GetName();
   if (HALDEN_CALL(pConfig->SetName(newName)) != S_OK ||
       HALDEN_CALL(m_cfgFileHandler.SetConfigName(oldName, newName)) != S_OK ||
       (pConfig == m_activeConfig &&
        HALDEN_CALL(m_cfgFileHandler.SetActiveConfig(newName)) != S_OK) ||
       HALDEN_CALL(m_cfgFileHandler.SaveConfigFile()) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConfigMgr::RemoveConfig(const std::u16string &name)
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   // This is tested before the name is looked up: with a single configuration even an unknown name
   // gives E_FAIL, while with two or more it gives S_OK and changes nothing.
   if (!HALDEN_CHECK(m_configurations.size() > 1)) {
      return E_FAIL;
   }
   auto it = std::find_if(m_configurations.begin(), m_configurations.end(),
                          [&](CConfiguration *c) { return c->GetName() == name; });
   if (it == m_configurations.end()) {
      return S_OK;
   }
   if (*it == m_activeConfig) {
      // The successor is the next in the list, wrapping to the front. With A, B, C, removing an
      // active B activates C, and removing an active C activates A. The size check above ensures
      // that it differs from the one removed.
      auto next = it + 1 != m_configurations.end() ? it + 1 : m_configurations.begin();
      m_activeConfig = *next;
      HRESULT hr = HALDEN_CALL_AS(m_cfgFileHandler.SetActiveConfig(m_activeConfig->GetName()),
                                  "m_cfgFileHandler.SetActiveConfig( m_activeConfig->GetName())");
      if (hr != S_OK) {
         return hr;
      }
   }
   // This comes after the active name is updated, so a failure there returns with the list whole.
   // name is read again below and must not refer to text owned by the deleted configuration.
   delete *it;
   m_configurations.erase(it);
   HRESULT hr = HALDEN_CALL(m_cfgFileHandler.RemoveConfigNode(name));
   if (hr != S_OK) {
      return hr;
   }
   hr = HALDEN_CALL(m_cfgFileHandler.SaveConfigFile());
   if (hr != S_OK) {
      return hr;
   }
   return S_OK;
}

HRESULT
CConfigMgr::ChangeActiveConfig(const std::u16string &vmName, const std::u16string &recording)
{
   if (HALDEN_CALL(m_cfgFileHandler.ChangeConfig(m_activeConfig, vmName, recording)) != S_OK ||
       HALDEN_CALL(SaveConfig(m_activeConfig)) != S_OK) {
      return E_FAIL;
   }
   return S_OK;
}

CConfiguration *
CConfigMgr::GetConfig(const std::u16string &name)
{
   // LoadConfigs calls this while holding m_lock, which works only because the mutex is recursive.
   // The result points into the list and is valid until that configuration is removed or the list
   // is reset.
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   for (CConfiguration *config : m_configurations) {
      if (config->GetName() == name) {
         return config;
      }
   }
   return nullptr;
}

std::vector<std::u16string>
CConfigMgr::GetConfigNames()
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   std::vector<std::u16string> names;
   for (CConfiguration *config : m_configurations) {
      names.push_back(config->GetName());
   }
   return names;
}

CConfiguration *
CConfigMgr::GetCommonConfig()
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   // With no configurations the entry is returned as it stands, with whatever values it last held.
   if (m_configurations.empty()) {
      return m_allConfig;
   }
   for (CConfigProperty *all : m_allConfig->GetProperties()) {
      uint32_t id = all->GetId();
      std::u16string value;
      for (size_t i = 0; i < m_configurations.size(); i++) {
         // The property id serves as an index here, so GetProperties must return the properties in
         // id order. An id beyond the end gives NULL and fails the check.
         std::vector<CConfigProperty *> props = m_configurations[i]->GetProperties();
         CConfigProperty *prop = id < props.size() ? props[id] : nullptr;
         if (!HALDEN_CHECK(prop)) {
            return nullptr;
         }
         // The first configuration sets the value and the others must match it: "a", "a", "b" ends
         // as empty at the third. An empty result can therefore mean differing values or a shared
         // empty one.
         if (i == 0) {
            value = prop->GetValue();
         } else if (prop->GetValue() != value) {
            value.clear();
            break;
         }
      }
      // Each call overwrites the same object, so a pointer returned earlier shows the new values
      // too.
      all->SetValue(value);
   }
   return m_allConfig;
}

HRESULT
CConfigMgr::Reset()
{
   std::lock_guard<std::recursive_mutex> guard(m_lock);
   for (CConfiguration *config : m_configurations) {
      delete config;
   }
   m_configurations.clear();
   // The active pointer referred to one of the configurations just deleted, so it is cleared with
   // the list. The handler's document is not touched here.
   m_activeConfig = nullptr;
   return S_OK;
}
