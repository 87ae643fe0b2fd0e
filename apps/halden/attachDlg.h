/*
 * attachDlg.h --
 *
 *    The dialog "Attach to Process" (template 125): it finds the machines
 *    running on the local host, lists the processes of the one chosen
 *    (after its guest tools run and a guest login), starts the remote
 *    debugging monitor in that guest and attaches the environment's
 *    debugger to the selected processes over the monitor's transport.
 *    It ends with 1038 after an attach (the result record then holds the
 *    machine, now the caller's, and what was attached) or IDCANCEL.
 *
 *    Threads: the automation library calls the dialog's callbacks on a
 *    thread of its own. A callback only posts its event to the dialog's
 *    relay window, a window of the UI thread that outlives every dialog;
 *    the work runs there, so the records, the combo box, the process
 *    list, the current machine and the pending-job count are the UI
 *    thread's alone. Each posted work names its dialog by a serial number
 *    looked up among the living dialogs: a power event that arrives after
 *    its dialog was deleted only releases its handle.
 *
 *    Lifetime: every job the dialog starts is counted until its
 *    completion's work has run. The caller deletes the dialog after the
 *    run only when GetPendingJobs() is 0; otherwise the work of the last
 *    completion deletes it, once the window is gone.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halden/ideModel.h"
#include "halden/smallDlgs.h"
#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

class CPrefMgr;

enum : uint32_t {
   IDD_ATTACH = 125,
   IDC_ATTACH_VM_COMBO = 1006,
   IDC_ATTACH_VM_PATH = 1034,
   IDC_ATTACH_PROCESS_LIST = 1035,
   IDC_ATTACH_PROCESS_REFRESH = 1037,
   IDC_ATTACH_ATTACH = 1038,
   IDC_ATTACH_MONITOR = 1039,
   IDC_ATTACH_MONITOR_BROWSE = 1040,
   IDC_ATTACH_MONITOR_NAME = 1043,
   IDC_ATTACH_VM_REFRESH = 1046,
   IDC_ATTACH_STATUS = 1047,

   IDS_ATTACH_COLUMN_OWNER = 182,
   IDS_ATTACH_COLUMN_DEBUGGED = 183,
   IDS_ATTACH_NO_MONITOR_FILE = 191,
   IDS_ATTACH_WAIT_TOOLS = 208,
   IDS_ATTACH_TOOLS_RUNNING = 209,
   IDS_ATTACH_TOOLS_FAILED = 210,
   IDS_ATTACH_LOGGING_IN = 211,
   IDS_ATTACH_LOGGED_IN = 212,
   IDS_ATTACH_LOGIN_FAILED = 213,
   IDS_ATTACH_SEARCH_FAILED = 258,
   IDS_ATTACH_SUBSCRIBE_FAILED = 259,
   IDS_ATTACH_UNSUBSCRIBE_FAILED = 260,
   IDS_ATTACH_READ_LOCATION = 262,
   IDS_ATTACH_PROCESS_FAILED = 263,
   IDS_ATTACH_FOUND_VM = 266,
   IDS_ATTACH_PROCESS_DONE = 267,
   IDS_ATTACH_FAILED = 268,
   IDS_ATTACH_DONE = 269,
   IDS_ATTACH_NEED_MONITOR = 270,
   IDS_ATTACH_NEED_MONITOR_NAME = 275,
   IDS_ATTACH_READ_POWER = 278,
   IDS_ATTACH_PLACEHOLDER = 280,
   IDS_ATTACH_GUEST_UNSUPPORTED = 281,
   IDS_ATTACH_MONITOR_SILENT = 288,
   IDS_ATTACH_ATTACHING = 298,
   IDS_ATTACH_SEARCHING = 301,
   IDS_ATTACH_LISTING = 308,
   IDS_ATTACH_NO_VM = 324,
   IDS_ATTACH_CREDENTIALS_REMOVED = 354,
   IDS_ATTACH_NO_CREDENTIALS = 540,
};

/* The transports' identifiers: the default one and the one without authentication. */
extern const char16_t ATTACH_DEFAULT_TRANSPORT[];
extern const char16_t ATTACH_NOAUTH_TRANSPORT[];

/* One running machine; the result record of a run too. */
struct AttachData {
   RuxHandle m_handle = 0;   /* owned by the record until released or handed to the caller */
   std::u16string m_guestName;
   std::u16string m_vmName;
   std::u16string m_vmPath;
   std::u16string m_monitorShare;
   int32_t m_monitorProcId = -1;
   std::vector<int32_t> m_attachedPids;
};

/* One guest process as the guest tools report it. */
struct ProcessData {
   std::u16string m_procName;
   std::u16string m_procCommand;
   int32_t m_pid = 0;
   std::u16string m_procOwner;   /* without its domain */
   bool m_beingDebugged = false;
};

/* Adds the dialog's template and texts to the process's resources. */
void AttachDlg_AddResources(void);
/* The wait between two asks for the monitor's processes (1000 ms; tests shorten it). */
void AttachDlg_SetRetryWait(uint32_t milliseconds);

class CAttachDlg : public CSmallDlg {
public:
   CAttachDlg(RuxHandle hRuxHost, CPrefMgr *prefMgr, AttachData *result);
   ~CAttachDlg() override;

   intptr_t DoModal(PlatHwnd owner);
   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

   /* Jobs started whose completion has not been handled yet. */
   int32_t GetPendingJobs() const { return m_pendingJobs.load(); }

   int AddRunningVM(RuxHandle vm);
   int OpenRunningVM(RuxHandle item);
   HRESULT LoadProcesses();
   HRESULT ReloadProcesses();
   HRESULT SavePrefs();

   /* The automation library's callbacks (any thread): each posts its event. */
   static void OnFindEvent(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnOpenDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnToolsDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnLoginDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnListDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnPowerEvent(RuxHandle vm, int type, RuxHandle info, void *clientData);

   /* The posted work of one event, run on the UI thread (attachDlg.cpp). */
   struct Work;
   static void RunWork(Work *work);

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override {}
   void OnCancel() override;

private:
   void RefreshRunningVMs();
   void ReleaseRunningVMs(bool deleteRecords);
   void CancelSubscription(AttachData *record);
   void LoginToGuest();
   void OnAttach();
   int32_t AttachToSelected(AttachData *record);
   bool GetMonitorProcesses(Transport *transport, const std::u16string &qualifier,
                            PlatComPtr<Processes> *processes);
   void OnBrowse();
   bool OnNotify(const PlatNmHdr *hdr, intptr_t *result);
   void SortProcesses(int32_t column);
   void SetStatus(uint32_t id);
   void ClearStatus();
   /* Decreases the count and deletes the dialog when its window is gone and no job is left; true then. */
   bool EndJob();
   /* Whether a tools, login or listing completion of job still concerns what is shown. */
   bool StillLoading(RuxHandle job);
   /* A loading job's work begins: the job ended, and what it loaded is still wanted. */
   bool BeginLoadingWork(RuxHandle job);
   /* An error box of text with the add-in's caption over the dialog. */
   void Box(const std::u16string &text);
   /* The owner of the dialog's boxes. */
   void *Owner() const { return reinterpret_cast<void *>(m_hWnd); }
   /* Notes the machine a tools, login or listing job was started for. */
   void StartedFor(RuxHandle job);
   void OnToolsWork(RuxHandle job);
   void OnLoginWork(RuxHandle job);
   void OnListWork(RuxHandle job);
   void OnPowerWork(RuxHandle vm);
   void OnOpenWork(RuxHandle job);
   void OnFoundWork(RuxHandle job, RuxHandle item);
   void OnFindDoneWork(RuxHandle job);
   /* Posts a callback's event to the relay window; false when there is none. */
   static bool Post(int kind, RuxHandle job, RuxHandle info, void *clientData);
   std::u16string FieldText(int32_t id);

   PlatComPtr<Debugger2> m_pDebugger2;
   PlatComPtr<Transport> m_pDefaultTransport;
   PlatComPtr<Transport> m_pNoAuthTransport;
   RuxHandle m_hRuxHost;
   CPrefMgr *m_prefMgr;
   AttachData *m_result;
   std::vector<std::unique_ptr<AttachData>> m_attachData;
   std::vector<std::unique_ptr<ProcessData>> m_processes;
   bool m_sortDescending[4] = {false, false, false, false};
   std::atomic<int32_t> m_pendingJobs{0};
   RuxHandle m_currentVM = 0;
   std::map<RuxHandle, RuxHandle> m_jobMachines;   /* a loading job -> the machine it was for */
   bool m_remember = false;
   PlatHwnd m_combo = 0;
   PlatHwnd m_list = 0;
   PlatHwnd m_status = 0;
   uint64_t m_serial;   /* the name posted work finds the dialog by */
};
