/*
 * configMgr.h --
 *
 *    The debug configurations of the project the add-in works on: the
 *    list of configurations in file order, the active one, an extra
 *    configuration standing for all of them together, and the handler of
 *    the project's ".idc" file. Every change made through the manager is
 *    written into the document and saved at once, except property values,
 *    which callers save with SaveConfig or SaveConfigs.
 *
 *    States: empty --LoadConfigs--> loaded --Reset--> empty. A project
 *    without a file gets one with a single active configuration named by
 *    string 294. An existing file that cannot be read fails LoadConfigs
 *    and is left as it was: the manager then holds no document, so
 *    nothing can be written over it.
 *
 *    Invariants: the active configuration is one of the list or NULL;
 *    RemoveConfig never leaves the list below one configuration; names
 *    are compared exactly.
 *
 *    m_lock (re-entrant) guards the list; it is taken by LoadConfigs,
 *    SaveConfigs, RemoveConfig, Reset, GetConfig, GetConfigNames,
 *    GetCommonConfig and AddConfig around its append. Callers that
 *    combine calls or walk GetConfigurations' copy hold Lock/Unlock.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "halden/configFileHandler.h"
#include "halden/configuration.h"

class CConfigMgr {
public:
   CConfigMgr();
   ~CConfigMgr();
   CConfigMgr(const CConfigMgr &) = delete;
   CConfigMgr &operator=(const CConfigMgr &) = delete;

   HRESULT LoadConfigs(const std::u16string &path);
   HRESULT SaveConfigs();
   HRESULT SaveConfig(CConfiguration *pConfig);
   HRESULT SetActiveConfig(CConfiguration *pConfig);
   CConfiguration *GetActiveConfig() const { return m_activeConfig; }
   /* The new configuration (a copy of source when given), or NULL on failure. */
   CConfiguration *AddConfig(const std::u16string &name, CConfiguration *source, bool makeActive);
   HRESULT RenameConfig(CConfiguration *pConfig, const std::u16string &newName);
   HRESULT RemoveConfig(const std::u16string &name);
   /* Stores the replay machine and recording in the active configuration and the file. */
   HRESULT ChangeActiveConfig(const std::u16string &vmName, const std::u16string &recording);
   CConfiguration *GetConfig(const std::u16string &name);
   std::vector<std::u16string> GetConfigNames();
   /* A copy of the list, taken without the lock. */
   ConfigList GetConfigurations() const { return m_configurations; }
   /* The all-configurations entry with the values the configurations share. */
   CConfiguration *GetCommonConfig();
   HRESULT Reset();
   void Lock() { m_lock.lock(); }
   void Unlock() { m_lock.unlock(); }

private:
   CConfiguration *m_activeConfig = nullptr;
   CConfiguration *m_allConfig;
   ConfigList m_configurations;
   CConfigFileHandler m_cfgFileHandler;
   std::recursive_mutex m_lock;
};
