/*
 * connect.h --
 *
 *    The add-in object (CConnect): the module's one creatable COM object.
 *    Each living object holds one lock of the module from its construction
 *    to its destruction, so the library is not unloaded under it. It is
 *    made by the module's class factory and deleted by its last Release.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halden/commands.h"
#include "halden/configMgr.h"
#include "halden/ghostWin.h"
#include "halden/haldenStrings.h"
#include "halden/ideModel.h"
#include "halden/prefMgr.h"
#include "halden/reverseDlg.h"
#include "platform/platComObj.h"
#include "platform/platDynLib.h"
#include "platform/platWindow.h"
#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

class CConnectSink;
class CPrefMgr;

struct CTargetProcess;
struct CTargetVM;
struct GuestProgramContext;

class CConnect;

/* The reverse execution window's Stop Debugging button (reverseExec.cpp). */
class CConnectReverseStopper final : public CReverseDlgOwner {
public:
   HRESULT StopDebugging() override;
   CConnect *connect = nullptr;
};

/* The environment's command handler interface that the add-in object serves. */
class IDTCommandTarget : public IDispatch {
public:
   virtual HRESULT QueryStatus(BSTR cmdName, int32_t neededText, int32_t *statusOption,
                               VARIANT *commandText) = 0;
   virtual HRESULT Exec(BSTR cmdName, int32_t executeOption, VARIANT *variantIn,
                        VARIANT *variantOut, VARIANT_BOOL *handled) = 0;

protected:
   ~IDTCommandTarget() = default;
};

class CConnect;

/* The add-in object's connection interface: a part of the object that forwards to it. */
class CConnectExtensibility final : public _IDTExtensibility2 {
public:
   explicit CConnectExtensibility(CConnect *owner) : owner_(owner) {}
   HRESULT QueryInterface(REFIID iid, void **object) override;
   uint32_t AddRef() override;
   uint32_t Release() override;
   HRESULT GetTypeInfoCount(uint32_t *count) override;
   HRESULT Invoke(DISPID dispId, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                  VARIANT *result, uint32_t *argError) override;
   HRESULT OnConnection(IDispatch *application, int32_t connectMode, IDispatch *addInInst,
                        SAFEARRAY **custom) override;
   HRESULT OnDisconnection(int32_t removeMode, SAFEARRAY **custom) override;
   HRESULT OnAddInsUpdate(SAFEARRAY **) override { return S_OK; }
   HRESULT OnStartupComplete(SAFEARRAY **) override { return S_OK; }
   HRESULT OnBeginShutdown(SAFEARRAY **) override { return S_OK; }

private:
   CConnect *owner_;
};

class CConnect final : public IDTCommandTarget, public CGhostWinTarget {
public:
   /* ---- Connection and disconnection (connect.cpp) ---- */
   /*
    * Connect modes 0 and 1 wire the add-in into the environment (the
    * relay window, log, locale, captions, buttons, managers, menus,
    * toolbar, panes, sinks, worker); other modes do nothing. Message 192
    * or 193 goes to the add-in's pane after a run.
    */
   HRESULT OnConnection(IDispatch *application, int32_t connectMode, IDispatch *addInInst);
   /* Remove modes 0 and 1 take the add-in out again; 194 or 195 after a run. */
   HRESULT OnDisconnection(int32_t removeMode);

   /* The class factory's creator: no aggregation; a new object asked for iid. */
   static HRESULT CreateInstance(IUnknown *outer, REFIID iid, void **object);

   HRESULT QueryInterface(REFIID iid, void **object) override;
   uint32_t AddRef() override;
   uint32_t Release() override;

   HRESULT GetTypeInfoCount(uint32_t *count) override;
   HRESULT Invoke(DISPID dispId, REFIID iid, LCID lcid, uint16_t flags, DISPPARAMS *params,
                  VARIANT *result, uint32_t *argError) override;

   /* ---- Commands, buttons and dispatch (commands.cpp) ---- */
   HRESULT QueryStatus(BSTR cmdName, int32_t neededText, int32_t *statusOption,
                       VARIANT *commandText) override;
   HRESULT Exec(BSTR cmdName, int32_t executeOption, VARIANT *variantIn, VARIANT *variantOut,
                VARIANT_BOOL *handled) override;
   void InitButtons();
   void LoadButtonPictures(BtnData *btn, uint32_t bitmap32, uint32_t bitmap, uint32_t mask);
   HRESULT Click(IDispatch *ctrl, VARIANT_BOOL *handled, VARIANT_BOOL *cancelDefault);
   HRESULT UpdateCommands(int minProjects = 1, bool disableAll = false);
   HRESULT UpdateCommand(const VARIANT &varName, VARIANT_BOOL bEnable);
   int CountLoadedProjects();
   HRESULT DoHelp();
   HRESULT DoAbout();
   HRESULT OnSolutionOpened();
   HRESULT OnProjectAdded();
   /* The popup menu's control of a named command; S_OK with none for another name. */
   HRESULT FindMenuControl(BSTR cmdName, CommandBarControl **pMenuCtrl);

   /* The session commands' handlers (the session modules). */
   HRESULT DoStart();
   HRESULT DoStartNoDebug();
   HRESULT DoAttach();
   HRESULT DoRestart();
   HRESULT DoCancel();
   HRESULT DoRecord();
   HRESULT DoReplay();
   HRESULT DoReplayAttach();
   HRESULT DoReverseContinue();
   HRESULT DoReverseRunToCursor();
   HRESULT DoTakeSnapshot();
   HRESULT EndReplaySession();

   /* ---- The end of a session (sessionEnd.cpp) ---- */
   HRESULT StopAllProcesses();
   HRESULT CleanupProcess(CTargetProcess *process, bool runPostDebugOps);
   HRESULT CleanupVM(CTargetVM *vm, bool runPostDebugOps = false, bool setPowerState = false);
   void RunPostRecordOperations();
   void SetReplayTarget(const std::u16string &name, const std::u16string &vmPath);
   /* 0 done (or nothing to run), 1 a program failed, E_FAIL the configuration is missing. */
   HRESULT RunCommandLine(RuxHandle vm, uint32_t propId);
   HRESULT StopVMProcesses(size_t index);
   HRESULT StopDebugger(RuxHandle vmHandle);
   HRESULT StopDebugging();
   /* The library's signals 0 (the replayed process reached its end) and 6 (the guest went live). */
   void OnProcessEndReached();
   void OnGuestWentLive();

   /* ---- Session start (sessionStart.cpp) ---- */
   int32_t PrepareRemoteStart();
   static void OnGuestLoggedIn(void *context);
   static void OnCancelStep(void *context);
   HRESULT StopTargetProcess(bool detach);
   /* Destroys the start's records (under m_targetLock) and releases the target project. */
   void DestroyStartRecords();
   /* Destroys every record of m_vmList with its processes and machine handle. */
   void DestroyVMList();
   /* The worker thread of the long steps; started on first use, ended with the object. */
   bool EnsureWorker();
   void StopWorker();
   /*
    * The disconnection's stop: WM_QUIT, then up to ms for the worker to
    * leave; a worker still running is logged and left, and the object
    * keeps one reference of its own for the rest of the process. Whether
    * it ended.
    */
   bool StopWorkerWithin(uint32_t ms);

   /* ---- Start without debugging (noDebugStart.cpp) ---- */
   /* S_OK posted to the worker; 1 stopped after telling the user; E_FAIL otherwise. */
   HRESULT PrepareNoDebugStart();
   /* After the guest login: the command folder shared when asked for, then the program run. */
   HRESULT RunCommandNoDebug();
   HRESULT RunCommand();
   /* A guest program run's completion (automation thread) and its end on the UI thread. */
   static void OnGuestProgramJobDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnGuestProgramEnded(void *context);

   /* ---- Replay debugging session (replaySession.cpp) ---- */
   HRESULT BeginReplaySession(bool attach);
   /* The replay-attach dialog's choice; false when the user left it. */
   bool ChooseReplayAttachTarget();
   /* The worker's start of the replay with the snapshot handle of its request. */
   void StartReplay(RuxHandle snapshot);
   HRESULT GoReplay();
   /* m_pDebugger fetched from the environment when not yet held; failures reported. */
   HRESULT FetchDebugger();
   void OnReplayEnded();
   /* Signals 3 (message 511) and 7 (message 512). */
   void OnReplayProgramMissing(uint32_t message);
   /* m_cancelled set, the session's library state ended, the records gone. */
   void CancelReplaySession();

   /* ---- Reverse execution, snapshots and notices (reverseExec.cpp) ---- */
   HRESULT BeginReverseExecution();
   HRESULT RunBackwards(bool toCursor);
   void CloseReverseWindow();
   void OnReverseReachedStart();
   void OnImageNotFound(char *imageName);
   void OnImageFound(void *record);

   /* ---- Recording (recording.cpp) ---- */
   void StartRecordingInGuest();
   void MakeRecordingName();
   void BeginRecording();
   void CancelRecording();
   static void OnSnapshotJobDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnSnapshotLazySave(RuxHandle handle, int type, RuxHandle info, void *clientData);
   static void RunRecordedProgram(void *connect);
   /* A failed start of the recorded program: retried or given up (frees ctx). */
   static void OnRecordedProgramFailed(GuestProgramContext *ctx, RuxError error);
   static void OnRecordingStopped(RuxHandle handle, int type, RuxHandle info, void *clientData);

   /* ---- Machine bring-up and guest login (vmBringUp.cpp) ---- */
   /* The start's generation is the one its command handler saw (a start cancelled before it runs stays stale). */
   void BringUpVM(int32_t startMode, uint32_t generation);
   bool EndActiveRecordReplay(const std::u16string &vmxPath, RuxHandle vm, bool ask);
   static void OnToolsJobDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static void OnLoginJobDone(RuxHandle job, int type, RuxHandle info, void *clientData);
   static HRESULT OnToolsReady(void *context);

   /* ---- Shared folders and the guest command folder (sharedFolders.cpp) ---- */
   HRESULT ShareCommandFolder(CTargetProcess *process, uint32_t propId);
   HRESULT UnshareCommandFolder(CTargetProcess *process);
   HRESULT ShareUserFolders(CTargetProcess *process, uint32_t propId);
   HRESULT UnshareUserFolders(CTargetProcess *process);
   HRESULT ShareForDebugging();
   void CopyFilesToGuest(RuxHandle vm, uint32_t propId);
   HRESULT StartPreCommandLines(uint32_t propId);

   /* ---- Monitor and the environment's debugger (debuggerLaunch.cpp) ---- */
   static void OnPreCommandsDone(void *job);
   int32_t LaunchDebugger(const std::u16string &qualifier);

   /* ---- Menus and toolbar (commandBars.cpp) ---- */
   /* Fills the 23 captions and the two switched-item lists for the locale. */
   void SetCaptions(uint32_t localeId);
   HRESULT RemoveLeftoverBars();
   HRESULT AddButton(CommandBarControls *controls, BtnData *btn, int32_t style, void *shortcuts);
   /* The first count buttons, each with AddButton; a failure is reported under the names given. */
   HRESULT AddButtons(CommandBarControls *controls, const char *controlsName, int count,
                      int32_t style, const char *styleName, void *shortcuts);
   HRESULT AdviseClickAndCommand(CommandBarControl *pCtrl, BtnData *pBtnData, bool *haveCommand);
   HRESULT AddMenu(void *shortcuts);
   HRESULT AddToolbar(void *shortcuts);
   HRESULT AddToContextMenu(BtnData *btn);
   HRESULT EnableMenuOption(bool enable, const std::u16string &menuName,
                            const std::u16string &item);
   HRESULT EnableCtxMenuOption(bool enable, const std::u16string &barName,
                               const std::u16string &itemName);
   HRESULT EnableToolbarOption(bool enable, const std::u16string &caption);
   void EnableDebugCommands(bool enable);
   HRESULT RegisterForKeyboardEvents(bool enable, const std::u16string &menuName,
                                     const std::u16string &item);
   /* ---- Key bindings (shortcuts.cpp) ---- */
   /* The stored bindings of the button's named command (shortcuts: a ShortcutMap or NULL), else its default. */
   HRESULT ApplyKeyBinding(BtnData *btn, void *shortcuts, _CommandBarButton *pBtn);
   /* The bindings that differ from the defaults, into the preferences (written with the toolbar state). */
   void SaveKeyBindings();
   void RemoveCommandBars();

   /* ---- Event sinks (sinks.cpp) ---- */
   HRESULT OnEnterRunMode(int32_t reason);
   HRESULT OnEnterDesignMode(int32_t reason);
   HRESULT OnEnterBreakMode(int32_t reason, int32_t *executionAction);
   /* The environment's own debugging items a replay switches off while its debugger runs. */
   void EnableReplayDebugItems(bool enable);
   HRESULT AfterClosing();
   HRESULT ProjectRemoved(Project *project);
   HRESULT BeforeExecute(BSTR guid, int32_t id, VARIANT *customIn, VARIANT *customOut,
                         VARIANT_BOOL *cancelDefault);
   static void OnPowerStateChanged(RuxHandle handle, int type, RuxHandle info,
                                   void *clientData);
   /* Called on the UI thread for a power-off of the session's machine. */
   static void StopDebuggerCallback(void *context);
   /* The event dispatch of one sink interface. */
   HRESULT InvokeEvent(REFIID iid, DISPID dispId, DISPPARAMS *params);
   /* Advises the debugger and solution sinks on the environment's events objects. */
   HRESULT AdviseEnvironmentSinks();
   void UnadviseEnvironmentSinks();

   /* ---- Debugger control library (libBinding.cpp) ---- */
   bool LoadDebugControlLibrary();
   /* Forgets which library this process opened (for tests that close it themselves). */
   static void ForgetOpenedLibrary();
   std::u16string GetProductInstallPath();
   bool SetLibraryActive(int32_t flag);
   void AddHostSearchPath(const char *imageName);
   void ReportBreakpointNotSet();
   /* Adds folder to the active configuration's host search path unless it is there already. */
   void AddToHostSearchPath(const std::u16string &folder);
   void SetLibraryLogPath(const std::u16string &path) override;
   /* The relay window's library messages (signals 8 and 11 answered here). */
   void DispatchLibrarySignal(uint32_t code, void *argument) override;
   void OnReplayProcessStarted(void *process) override;
   void OnProcessExited(uint32_t threadId, uint32_t exitCode) override;
   void UpdateReverseStatus(int32_t first, int32_t second) override;

   /* ---- Project and configuration queries (projectConfig.cpp) ---- */
   HRESULT GetConfigPath(Project *pProject, BSTR *configPath);
   HRESULT LoadConfigs(Project *pProject);
   HRESULT OnProjectRenamed(Project *project, BSTR oldName);
   HRESULT DoConfig();
   HRESULT GetReplayTarget(bool wantRecording, bool remote, std::u16string *vmxPath,
                           std::u16string *recording);
   bool IsVCProject(Project *pProject);
   HRESULT GetCommandArgs(std::u16string *args);
   HRESULT SetDebuggerFlavor(int32_t debuggerFlavor);
   HRESULT RestoreDebuggerFlavor();
   HRESULT InitializeTamblor();
   static void ReportJobError(RuxHandle job, int type, RuxHandle info,
                              void *clientData);
   HRESULT SetTermPowerState(CTargetVM *vm, int propId = 9);

   /* ---- State these modules share ---- */
   std::vector<BtnData> m_Btns;
   PlatComPtr<IDispatch> m_pAddInInstance;
   OwnedBstr m_strAppName;   /* string 101, the toolbar's name and the popup's key */
   PlatComPtr<CommandBar> m_commandBar;
   PlatComPtr<CommandBarControls> m_toolbar;
   PlatComPtr<CommandBarControls> m_menubar;
   PlatComPtr<CommandBarControl> m_pDebugMenu;
   PlatComPtr<CommandBarControl> m_pToolsMenu;
   PlatComPtr<_CommandBarButton> m_pContextMenuBtn;
   std::u16string m_captions[CAPTION_COUNT];
   std::vector<std::u16string> m_sessionDisabledItems;
   std::vector<std::u16string> m_replayDisabledItems;
   /* Keyed by the command name folded to lower case. */
   std::map<std::u16string, EventData> m_cmdEventHooks;
   std::unique_ptr<CConnectSink> m_sinks[4];
   EventData m_debuggerEvents, m_solutionEvents;

   CTargetProcess *m_targetProcess = nullptr;
   PlatComPtr<Project> m_targetProject;
   PlatComPtr<Project> m_startupProject;
   bool m_cancelled = false;
   bool m_restartPending = false;
   bool m_reverseRunning = false;
   bool m_replayMenusPending = false;
   bool m_recordingStopped = false;
   /* The user chose to stop at the end of the replayed process: a second end asks no more. */
   bool m_stopRequested = false;
   std::u16string m_exitLabel;
   uintptr_t m_reverseDlg = 0;
   void *m_hVSWindow = nullptr;

   PlatModule m_hDebugControlLibrary = nullptr;
   int32_t m_libraryActive = 0;
   bool m_noHostSearchPrompt = false;
   bool m_breakpointWarningShown = false;
   std::u16string m_libraryLogPath;
   std::u16string m_projectCommandName;
   /* The relay window of the UI thread: the library's window and the automation threads' way in. */
   static PlatHwnd sGhostWin;
   /* Sets the relay window, made on the calling (UI) thread; 0 forgets it. */
   static void SetGhostWin(PlatHwnd hwnd);

   std::unique_ptr<CConfigMgr> m_cfgMgr;
   PlatComPtr<VCDebugSettings> m_pVCDbgSettings;
   int32_t m_currentDebuggerFlavor = 0;
   RuxHandle m_hRuxHost = 0;
   int32_t m_lastConfigPage = 0;

   /* The session start's state (sessionStart.cpp, vmBringUp.cpp). */
   std::vector<CTargetVM *> m_vmList;
   std::u16string m_vmPath;
   std::u16string m_projectCommand;
   RuxHandle m_noDebugVM = 0;
   std::u16string m_noDebugCommandShare;
   std::u16string m_recordingName;
   std::u16string m_recordingDescription;
   /* The failed starts of the recorded program in this start (automation threads count them). */
   std::atomic<int32_t> m_programStartRetries{0};
   int32_t m_recordingUid = 0;
   std::atomic<int32_t> m_loginRetries{0};
   /* The login under way uses credentials the user typed and asked to keep. */
   std::atomic<bool> m_rememberLogin{false};
   /* Guards m_targetProcess and the writes into its machine record across threads. */
   std::mutex m_targetLock;
   uint32_t m_workerThreadId = 0;
   void *m_workerThread = nullptr;
   /* Set by the worker as it leaves its loop (m_workerEndLock). */
   std::mutex m_workerEndLock;
   std::condition_variable m_workerEnd;
   bool m_workerEnded = false;

   /* The replay session's state (replaySession.cpp, reverseExec.cpp). */
   std::u16string m_recording;
   /* A replay session's records were made and EndReplaySession has not run for it yet. */
   bool m_replaySessionOpen = false;
   bool m_remoteReplay = false;
   bool m_remoteConnected = false;
   bool m_replayAttach = false;
   RuxHandle m_replaySnapshot = 0;
   bool m_projectDebugChanged = false;
   std::u16string m_savedCommand;
   std::u16string m_savedCommandArgs;
   bool m_replayEndNotified = false;
   int32_t m_instanceCount = 1;
   PlatComPtr<Debugger> m_pDebugger;
   /* The environment's own Debug pane; NULL when it was not found. */
   PlatComPtr<OutputWindowPane> m_pDebugPane;
   /* The reverse execution window (its handle mirrored in m_reverseDlg). */
   std::unique_ptr<CReverseDlg> m_reverseStatus;
   CConnectReverseStopper m_reverseStopper;

   /* Guards the generation counter that stale relay steps are checked against. */
   static std::mutex sGenerationLock;
   static uint32_t sGeneration;

   /* The environment's locale: read by the connection, stored by SetCaptions (-1 before). */
   int32_t m_localeID = -1;
   bool m_hasCommandBars = true;   /* false once the connection found no command bars */
   std::unique_ptr<CPrefMgr> m_prefMgr;

private:
   CConnect();
   ~CConnect();
   HRESULT Connect(IDispatch *application, IDispatch *addInInst);
   HRESULT Disconnect();
   HRESULT FindOrAddPane(_DTE *dte, OutputWindowPane **pane);
   void LoadSatellite();

   CConnectExtensibility m_extensibility{this};
   /* The relay window this object made (when none was set), destroyed with it. */
   CGhostWin m_ghostWin;
   PlatModule m_satellite = nullptr;
   PlatModule m_hOrigResInstance = nullptr;

   std::atomic<uint32_t> refs_{0};
};

/*
 * The records of a session. A virtual machine in use owns its guest
 * processes; during a start both belong to the start (sessionStart.cpp)
 * and join m_vmList only once the environment's debugger runs.
 */
struct CTargetVM {
   RuxHandle m_hVM = 0;
   std::u16string m_vmxPath;
   std::vector<CTargetProcess *> m_processes;
};

struct CTargetProcess {
   CTargetVM *m_vm = nullptr;
   int32_t m_pid = -1;
   std::u16string m_commandShare;
   std::u16string m_monitorShare;
   std::u16string m_remoteMachine;
   std::vector<std::u16string> m_userShares;
   int32_t m_monitorProcId = -1;
   bool m_runPostCommandLine = false;
   bool m_setPowerState = false;
   int m_sessionKind = 0;   /* 0 live debugging, 1 recording, 2 replaying */
   std::u16string m_program;
   std::u16string m_recording;
};
