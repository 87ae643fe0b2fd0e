/*
 * attachReplayDlg.h --
 *
 *    The dialog "Attach to Process in Recording" (template 1090): the user
 *    picks a recording and a point in it, on this host (the machine
 *    history, its recordings and their replay snapshots) or on a remote
 *    host through the replay proxy (host, passcode, machine path,
 *    recording, snapshot name); the replay library prepares the replay on
 *    a worker thread, lists the guest's processes, and attaches its
 *    debugger to the chosen one. IDOK: the library holds the debugging
 *    session; IDCANCEL: Cancel, the close box or a refused attach.
 *
 *    States (the dialog's own):
 *
 *       choosing --StartPrepare (worker started, prepared set)--> preparing
 *       preparing --WM_APP+4 (FillProcessList)--> processes listed
 *       preparing --WM_APP+23 (OnPrepareFailed: ResetReplay)--> choosing
 *       preparing, listed --ResetReplay (a new recording or snapshot)--> choosing
 *       listed --"&Attach" accepted--> closed (IDOK)
 *       any --Cancel, or an attach refused--> closed (IDCANCEL)
 *
 *    Threads: everything runs on the UI thread but PrepareWorker, which
 *    takes copies of its inputs and references of the machine and
 *    snapshot handles, calls ILib_SetActive and ILib_PrepareToDebug, posts
 *    its outcome to the dialog's window and releases its references. The
 *    dialog waits for a worker still running when it goes (a cancelled
 *    preparation ends at once), so the library module is never left to a
 *    thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halden/smallDlgs.h"
#include "halden/snapshotUtils.h"
#include "platform/platDynLib.h"
#include "platform/platEvent.h"
#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

class CConfigMgr;
class CPrefMgr;

/* The dialog's state that the add-in core keeps between two runs. */
struct ReplayAttachSettings {
   bool useConfig = true;
   bool remote = false;
   std::u16string remoteMachine;
   std::u16string passcode;   /* in memory only */
   std::u16string remoteVmPath;
   std::u16string remoteRecording;
   std::u16string remoteSnapshot;
   std::u16string vm;
   std::u16string recording;
   std::u16string snapshot;
};

enum : uint32_t {
   IDD_ATTACH_REPLAY = 1090,
   IDC_REPLAY_VM_COMBO = 1085,
   IDC_REPLAY_RECORDING_COMBO = 1086,
   IDC_REPLAY_SNAPSHOT_COMBO = 1087,
   IDC_REPLAY_GET_PROCESSES = 1088,
   IDC_REPLAY_PROCESS_LIST = 1089,
   IDC_REPLAY_BROWSE = 1091,
   IDC_REPLAY_MODE = 1099,
   IDC_REPLAY_REMOTE_MACHINE = 1100,
   IDC_REPLAY_PASSCODE = 1101,
   IDC_REPLAY_REMOTE_VM = 1102,
   IDC_REPLAY_REMOTE_RECORDING = 1103,
   IDC_REPLAY_REMOTE_SNAPSHOT = 1104,

   WM_REPLAY_PREPARED = 0x8000 + 4,
   WM_REPLAY_PREPARE_FAILED = 0x8000 + 23,

   IDS_EXE_FILTER = 149,
   IDS_QOR_FILTER = 150,
   IDS_COLUMN_PROCESS = 178,
   IDS_COLUMN_PID = 179,
   IDS_PREPARE_FAILED = 383,
   IDS_RECORDING_START = 554,
   IDS_PROCESS_MISMATCH = 560,
   IDS_CHOOSE_EXECUTABLE = 561,
   IDS_EXECUTABLE_MISMATCH = 562,
   IDS_REPLAY_ATTACH_FAILED = 563,
   IDS_NO_MATCHING_PROCESS = 564,
   IDS_PROCESS_PLACEHOLDER = 565,
   IDS_REPLAY_LOCAL = 573,
   IDS_REPLAY_REMOTE = 574,
   IDS_PROXY_CONNECT_FAILED = 585,
};

/* Adds the dialog's template to the process's resources. */
void AttachReplayDlg_AddResources(void);

/*
 * Whether a shown process name (possibly cut short and marked "...")
 * names the file: equal without regard to case, or, for a shown name of
 * at least 4 characters ending in "...", the file name begins with the
 * rest.
 */
bool MatchProcessName(const std::u16string &shownName, const std::u16string &fileName);
/* The name shown for a process name as the library delivers it. */
std::u16string ShownProcessName(const std::u16string &name);
/*
 * The remote host text split into host and port: false for a port that
 * is not a decimal number within 0-65535 (the port then is not tried).
 */
bool ParseReplayHost(const std::u16string &text, std::u16string *host, int32_t *port);
/*
 * The combo entries of a recording's replay snapshots after the start
 * entry: (list index, label) in elapsed-time order, a snapshot at 0 us
 * left out; "name (hh:mm:ss)", the second and third equal labels taking
 * "(1)" and "(2)".
 */
std::vector<std::pair<size_t, std::u16string>> LabelReplaySnapshots(const SnapshotList &list);

class CAttachReplayDlg : public CSmallDlg {
public:
   CAttachReplayDlg(CConfigMgr *cfgMgr, CPrefMgr *prefMgr, PlatHwnd notifyWindow, PlatModule library,
                    const std::u16string &exeName, const std::u16string &exePath,
                    const std::u16string &hostSearchPath, ReplayAttachSettings *settings);
   ~CAttachReplayDlg() override;

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

   /* For tests. */
   const std::u16string &ExePath() const { return m_exePath; }
   const std::u16string &ExeName() const { return m_exeName; }

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override;
   void OnCancel() override;

private:
   typedef int32_t (*SetActiveFn)(int32_t);
   typedef int32_t (*ConnectFn)(const char *, int32_t, int32_t, const char *);
   typedef int32_t (*DisconnectFn)(void);
   typedef int32_t (*PrepareFn)(uint32_t, uint32_t, uint32_t, const char *, const char *,
                                const char *, uintptr_t, const char *, uint32_t *);
   typedef uint32_t (*GetProcInfoFn)(int32_t, uint32_t *, char *, uint32_t);
   typedef int32_t (*AttachFn)(const char *, uint32_t);
   typedef int32_t (*CancelFn)(void);
   struct WorkerInput;

   void LoadVMHistory(bool useConfig);
   void LoadRecordingList(const std::u16string &path, bool useConfig);
   void LoadSnapshotList(const std::u16string &recording, bool useFirst);
   void OnVMChanged(const std::u16string &path);
   void OnBrowse();
   void OnModeChanged();
   void ShowMode(bool remote);
   void TakeRemoteTexts();
   RuxHandle FindSnapshotHandle();
   void StartPrepare();
   static uint32_t PrepareWorker(void *arg);
   void FillProcessList();
   void OnPrepareFailed(uint32_t error);
   void OnRowSelected(int32_t row);
   void ResetProcessList();
   void ResetReplay();
   void SaveSettings();
   void EnablePrepare(bool enable);
   std::u16string ComboText(int32_t id);
   /* Selects the combo entry equal to text without regard to case; its index, -1 when none. */
   intptr_t SelectNoCase(int32_t id, const std::u16string &text);
   void WaitForWorker();

   CConfigMgr *m_cfgMgr;
   CPrefMgr *m_prefMgr;
   PlatHwnd m_notifyWindow;
   PlatModule m_library;
   std::u16string m_exeName;
   std::u16string m_exePath;
   std::u16string m_hostSearchPath;
   ReplayAttachSettings *m_settings;

   SetActiveFn m_setActive = nullptr;
   ConnectFn m_connect = nullptr;
   DisconnectFn m_disconnect = nullptr;
   PrepareFn m_prepare = nullptr;
   GetProcInfoFn m_getProcInfo = nullptr;
   AttachFn m_attach = nullptr;
   CancelFn m_cancel = nullptr;

   std::unique_ptr<SnapshotList> m_recordings;
   std::unique_ptr<SnapshotList> m_snapshots;
   std::vector<std::pair<size_t, std::u16string>> m_snapshotLabels;   /* of m_snapshots */
   RuxHandle m_vm = 0;
   std::u16string m_vmPath;
   std::u16string m_recording;
   std::u16string m_snapshot;
   RuxHandle m_snapshotHandle = 0;
   std::u16string m_remoteMachine;
   std::u16string m_selectedProcess;
   uint32_t m_selectedPid = 0;
   bool m_remote = false;
   bool m_prepared = false;
   bool m_autoAttach = false;
   PlatHandle m_worker = 0;
   uintptr_t m_generation = 0;   /* of the preparation whose outcome is awaited */
};
