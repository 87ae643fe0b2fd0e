/*
 * generalProps.h --
 *
 *    CGeneralProps: the general settings of a debug configuration on
 *    template 115 (list box 1022), in one of two modes fixed at
 *    construction. Live debugging: the machine (from the user's history
 *    or a file dialog), the remote debugging monitor's program and name,
 *    the guest command, the shared folders and the guest login. Replay:
 *    local or remote replay, the remote machine and its passcode, the
 *    machine and its recording (lists for local replay, plain texts for a
 *    remote one), the guest command, shared folders, guest login and the
 *    host search path.
 *
 *    The rows are built once from the manager's active configuration;
 *    LoadProperties re-targets them, and the machine, recording, guest
 *    command and guest login rows are built again when the machine or the
 *    local/remote choice changes. The remote passcode is held in plain
 *    only in m_remotePasscode; its property keeps the protected form.
 */
#pragma once

#include <string>
#include <vector>

#include "halden/configPage.h"
#include "platform/platCommonDialogs.h"

class CPrefMgr;
class SnapshotList;

enum : uint32_t {
   IDD_GENERAL_PROPS = 115,
   IDC_GENERAL_LIST = 1022,
   IDC_GEN_SHARED_FOLDERS = 1002,
   IDC_GEN_DEBUG_MONITOR = 1003,
   IDC_GEN_VM = 1006,
   IDC_GEN_RUN_MODE = 1042,
   IDC_GEN_MONITOR_NAME = 1043,
   IDC_GEN_RECORDING = 1053,
   IDC_GEN_CREDENTIALS = 1082,
   IDC_GEN_REMOTE_FLAG = 1092,
   IDC_GEN_REMOTE_MACHINE = 1093,
   IDC_GEN_REMOTE_PASSCODE = 1094,
   IDC_GEN_HOST_SEARCH_PATH = 1095,
};

class CGeneralProps : public CConfigPage {
public:
   CGeneralProps(CConfigMgr *configMgr, CPrefMgr *prefMgr, bool replayMode);
   ~CGeneralProps() override;

   HRESULT LoadProperties(CConfiguration *pConfig) override;
   HRESULT SaveProperties(CConfiguration *pConfig = nullptr) override;
   std::u16string GetVMPath() const { return m_vmPath; }
   /* Opens the file dialog for a machine and takes the file chosen. */
   HRESULT BrowseForVM();

   /* The display names of the machine's snapshots that are not replayable (the pre-record page reads them). */
   std::vector<std::u16string> m_snapshots;

   /* Rows, for tests. */
   IProperty *VMItem() const { return m_propVMList; }
   IProperty *RunModeItem() const { return m_propRunMode; }
   IProperty *DebugMonitorItem() const { return m_propDebugMonitor; }
   IProperty *MonitorNameItem() const { return m_propMonitorName; }
   IProperty *SharedFoldersItem() const { return m_propSharedFolders; }
   IProperty *CredentialsItem() const { return m_propUserNamePwd; }
   IProperty *RecordingItem() const { return m_propRecordingsList; }
   IProperty *RemoteFlagItem() const { return m_propRemoteFlag; }
   IProperty *RemoteMachineItem() const { return m_propRemoteMachine; }
   IProperty *RemotePasscodeItem() const { return m_propRemoteCred; }
   IProperty *HostSearchPathItem() const { return m_propHostSearchPath; }
   bool IsRemoteReplay() const { return m_remoteReplay; }
   const std::u16string &RemotePasscode() const { return m_remotePasscode; }

protected:
   void OnInitPage() override;
   bool OnRowCommand(uint32_t id, uint32_t code) override;
   void OnShowPage() override;

private:
   /* The configuration the rows show: the last one loaded, the active one before. */
   CConfiguration *Source() const;
   HRESULT CreateVMList();
   HRESULT CreateRunModeItem(bool keep);
   HRESULT CreateRecordingsList();
   HRESULT CreateCredentialsItem();
   bool LoadRecordings();
   void ApplyRemoteFlag(const std::u16string &text);
   void RefreshDependentItems();
   /* Puts path at the front of the machine history and saves the preferences. */
   void PrependHistory(const std::u16string &path);
   /* An edit row of a property of the active configuration, appended. */
   IProperty *CreateEditRow(uint32_t propId, uint32_t commandId, const char *propText,
                            const char *member, bool enabled);

   void OnRunModePicked();
   void OnRunModeTyped();
   void OnMonitorBrowse();
   void OnMonitorTyped();
   void OnMonitorNameTyped();
   void OnVMPicked();
   void OnVMTyped();
   void OnSharedFoldersDialog();
   void OnSharedFoldersTyped();
   void OnLoginPrompt();
   void OnRecordingPicked();
   void OnRecordingTyped();
   void OnRemoteFlagPicked();
   void OnRemoteMachineTyped();
   void OnPasscodeTyped();
   void OnHostSearchPathTyped();

   CPrefMgr *m_prefMgr;
   CConfiguration *m_shownConfig = nullptr;
   IProperty *m_propRunMode = nullptr;
   IProperty *m_propDebugMonitor = nullptr;
   IProperty *m_propMonitorName = nullptr;
   IProperty *m_propVMList = nullptr;
   IProperty *m_propSharedFolders = nullptr;
   IProperty *m_propUserNamePwd = nullptr;
   IProperty *m_propRecordingsList = nullptr;
   IProperty *m_propRemoteFlag = nullptr;
   IProperty *m_propRemoteMachine = nullptr;
   IProperty *m_propRemoteCred = nullptr;
   IProperty *m_propHostSearchPath = nullptr;
   std::u16string m_vmPath;
   uint32_t m_vmPropId = 0, m_guestCmdPropId = 0, m_sharedFoldersPropId = 0, m_recordingsPropId = 0;
   uint32_t m_vmHistoryKey = 0;
   std::u16string m_userName;
   bool m_replayMode;
   bool m_remoteReplay = false;
   std::u16string m_lastRemoteMachine;
   std::u16string m_remotePasscode;
   std::u16string m_lastHostSearchPath;
};

/*
 * Cuts one vanished entry out of a ";"-separated history: the first
 * occurrence of entry that is a whole piece of it (at the start or after
 * a ";", and at the end or before a ";"), then one separator: the one now
 * at its place, else the one before it. False when no piece equals entry.
 */
bool RemoveHistoryEntry(std::u16string *history, const std::u16string &entry);

/* The snapshot list the two general pages share; its handles are released when it is emptied. */
SnapshotList &GeneralProps_SnapshotList(void);
