/*
 * configuration.cpp --
 *
 *    The property table and the configuration objects (see
 *    configuration.h).
 */
#include "halden/configuration.h"

#include <mutex>

#include "halden/haldenModule.h"
#include "halden/haldenStrings.h"
#include "halden/utils.h"

const char16_t GUESTCMD_REMOTE_NODE_TAG[] = u"GuestCommandRemote";
const char16_t DEBUGMONITOR_NODE_TAG[] = u"RemoteDebugMonitor";
const char16_t MONITORNAME_NODE_TAG[] = u"MonitorName";
const char16_t REMOTEVM_NODE_TAG[] = u"RemoteVM";
const char16_t SHAREFOLDERS_REMOTE_NODE_TAG[] = u"ShareFoldersRemote";
const char16_t COPYFILES_REMOTE_NODE_TAG[] = u"CopyFilesRemote";
const char16_t PREREMOTE_COMMANDLINE_NODE_TAG[] = u"PreRemoteCommandLine";
const char16_t STARTMODE_NODE_TAG[] = u"StartMode";
const char16_t POSTREMOTE_COMMANDLINE_NODE_TAG[] = u"PostRemoteCommandLine";
const char16_t TERMMODE_REMOTE_NODE_TAG[] = u"TerminationModeRemote";
const char16_t REPLAYVM_NODE_TAG[] = u"ReplayVM";
const char16_t RECORDINGTOREPLAY_NODE_TAG[] = u"RecordingToReplay";
const char16_t GUESTCMD_REPLAY_NODE_TAG[] = u"GuestCommandReplay";
const char16_t SHAREFOLDERSRECORD_NODE_TAG[] = u"ShareFoldersRecord";
const char16_t PRERECORD_REVERTTOSNAPSHOT_TAG[] = u"BaseSnapshotForRecording";
const char16_t COPYFILES_RECORD_NODE_TAG[] = u"CopyFilesRecord";
const char16_t PRERECORD_COMMANDLINE_NODE_TAG[] = u"PreRecordCommandLine";
const char16_t POSTRECORD_COMMANDLINE_NODE_TAG[] = u"PostRecordCommandLine";
const char16_t TERMMODE_RECORD_NODE_TAG[] = u"TerminationModeRecord";
const char16_t INSTANCETODEBUG_TAG[] = u"InstanceToDebug";
const char16_t REMOTEREPLAYFLAG_NODE_TAG[] = u"RemoteReplayFlag";
const char16_t REMOTEMACHINE_NODE_TAG[] = u"RemoteMachine";
const char16_t REMOTEREPLAY_PASSCODE_TAG[] = u"RemoteReplayPasscode";
const char16_t REMOTEREPLAYVM_NODE_TAG[] = u"RemoteReplayVM";
const char16_t REMOTERECORDINGTOREPLAY_NODE_TAG[] = u"RemoteRecordingToReplay";
const char16_t HOSTSEARCHPATH_NODE_TAG[] = u"HostSearchPath";

const char16_t DEFAULT_MONITOR_NAME[] = u"Dervask";

const ConfigPropInfo CONFIG_PROP_TABLE[PROP_COUNT] = {
   {PROP_GUESTCOMMAND_REMOTE, GUESTCMD_REMOTE_NODE_TAG, 110, 235, STR_GUESTCMD_SHARED},
   {PROP_DEBUG_MONITOR, DEBUGMONITOR_NODE_TAG, 114, 115, nullptr},
   {PROP_MONITOR_NAME, MONITORNAME_NODE_TAG, 276, 277, DEFAULT_MONITOR_NAME},
   {PROP_REMOTE_VM, REMOTEVM_NODE_TAG, 116, 117, u""},
   {PROP_SHARED_FOLDERS_REMOTE, SHAREFOLDERS_REMOTE_NODE_TAG, 112, 113, u""},
   {PROP_COPY_FILES_REMOTE, COPYFILES_REMOTE_NODE_TAG, 122, 123, u""},
   {PROP_PREREMOTE_COMMAND_LINE, PREREMOTE_COMMANDLINE_NODE_TAG, 124, 125, u""},
   {PROP_START_MODE, STARTMODE_NODE_TAG, 147, 119, STR_NO},
   {PROP_POSTREMOTE_COMMAND_LINE, POSTREMOTE_COMMANDLINE_NODE_TAG, 230, 231, u""},
   {PROP_TERM_MODE_REMOTE, TERMMODE_REMOTE_NODE_TAG, 120, 121, STR_TERM_NOOP},
   {PROP_REPLAY_VM, REPLAYVM_NODE_TAG, 116, 117, u""},
   {PROP_RECORDINGTOREPLAY, RECORDINGTOREPLAY_NODE_TAG, 360, 361, u""},
   {PROP_GUESTCOMMAND_REPLAY, GUESTCMD_REPLAY_NODE_TAG, 110, 235, STR_GUESTCMD_SHARED},
   {PROP_SHARED_FOLDERS_RECORD, SHAREFOLDERSRECORD_NODE_TAG, 112, 113, u""},
   {PROP_BASE_SNAPSHOT_FOR_RECORDING, PRERECORD_REVERTTOSNAPSHOT_TAG, 508, 509, u""},
   {PROP_COPY_FILES_RECORD, COPYFILES_RECORD_NODE_TAG, 122, 544, u""},
   {PROP_PRERECORD_COMMAND_LINE, PRERECORD_COMMANDLINE_NODE_TAG, 124, 543, u""},
   {PROP_POSTRECORD_COMMAND_LINE, POSTRECORD_COMMANDLINE_NODE_TAG, 230, 545, u""},
   {PROP_TERM_MODE_RECORD, TERMMODE_RECORD_NODE_TAG, 120, 546, STR_TERM_NOOP},
   {PROP_INSTANCE_TO_DEBUG, INSTANCETODEBUG_TAG, 531, 532, u""},
   {PROP_GUEST_CREDENTIALS, nullptr, 536, 537, u""},
   {PROP_REMOTEREPLAY_FLAG, REMOTEREPLAYFLAG_NODE_TAG, 567, 568, u""},
   {PROP_REMOTEREPLAY_MACHINE, REMOTEMACHINE_NODE_TAG, 569, 570, u""},
   {PROP_REMOTEREPLAY_CREDENTIALS, REMOTEREPLAY_PASSCODE_TAG, 571, 572, u""},
   {PROP_REMOTEREPLAY_VM, REMOTEREPLAYVM_NODE_TAG, 116, 117, u""},
   {PROP_REMOTERECORDINGTOREPLAY, REMOTERECORDINGTOREPLAY_NODE_TAG, 360, 361, u""},
   {PROP_HOST_SEARCH_PATH, HOSTSEARCHPATH_NODE_TAG, 576, 577, u""},
};

namespace {

/*
 * The properties' names and descriptions, loaded once for each resource
 * module the core makes current (a file of many configurations makes a
 * configuration per element).
 */
struct PropTexts {
   std::mutex lock;
   PlatModule module = nullptr;
   bool loaded = false;
   std::u16string names[PROP_COUNT];
   std::u16string descriptions[PROP_COUNT];
};

PropTexts &
CurrentPropTexts(std::unique_lock<std::mutex> *guard)
{
   static PropTexts *texts = new PropTexts();
   *guard = std::unique_lock<std::mutex>(texts->lock);
   CAddInModule *module = HaldenModule_Get();
   PlatModule current = module != nullptr ? module->GetResourceInstance() : nullptr;
   if (!texts->loaded || texts->module != current) {
      for (const ConfigPropInfo &info : CONFIG_PROP_TABLE) {
         texts->names[info.id] = LoadResourceString(info.nameId);
         texts->descriptions[info.id] = LoadResourceString(info.descriptionId);
      }
      texts->module = current;
      texts->loaded = true;
   }
   return *texts;
}

}  // namespace

CConfiguration::CConfiguration(const std::u16string &name) : m_name(name)
{
   std::u16string monitor = GetDefaultMonitorPath();
   std::unique_lock<std::mutex> guard;
   PropTexts &texts = CurrentPropTexts(&guard);
   m_properties.reserve(PROP_COUNT);
   for (const ConfigPropInfo &info : CONFIG_PROP_TABLE) {
      m_properties.push_back(new CConfigProperty(info.id, texts.names[info.id],
                                                 texts.descriptions[info.id],
                                                 info.value != nullptr ? std::u16string(info.value) : monitor));
   }
}

CConfiguration::CConfiguration(const std::u16string &name, const CConfiguration &source)
   : m_name(name)
{
   m_properties.reserve(source.m_properties.size());
   for (const CConfigProperty *property : source.m_properties) {
      m_properties.push_back(new CConfigProperty(*property));
   }
}

CConfiguration::~CConfiguration()
{
   for (CConfigProperty *property : m_properties) {
      delete property;
   }
}

HRESULT
CConfiguration::SetName(const std::u16string &name)
{
   if (!HALDEN_CHECK_AS(!name.empty(), "!name.IsEmpty()")) {
      return E_FAIL;
   }
   m_name = name;
   return S_OK;
}

CConfigProperty *
CConfiguration::GetPropById(uint32_t id) const
{
   if (!HALDEN_CHECK(id < m_properties.size())) {
      return nullptr;
   }
   return m_properties[id];
}
