/*
 * replaySession.cpp --
 *
 *    A replay debugging session: the environment's own native debugger
 *    debugs the recorded program while the debugger control library
 *    ("tovi.dll", loaded into the environment's process) serves its
 *    debugging calls from the recording, locally through the automation
 *    API or through a remote proxy. This file starts the session, decides
 *    about each instance of the program the library reports, starts the
 *    environment's debugger, handles the library's notices that end a
 *    replay and ends the session's library state.
 *
 *    States of one session (m_targetProcess with m_sessionKind 2):
 *
 *      idle --DoReplay / DoReplayAttach (records made, commands off)-->
 *      starting --StartReplay (worker: power off, activate, prepare,
 *                 start debugging)-->
 *      waiting --OnReplayProcessStarted (instance chosen, GoReplay)-->
 *      debugging --design mode, a notice (3, 5, 7), a cancel or a
 *                 failed Go: EndReplaySession-->  idle
 *
 *    A failure on the way sets m_cancelled and ends the session on the
 *    user-interface thread (CancelReplaySession). m_replaySessionOpen
 *    marks a session whose library state EndReplaySession has still to
 *    undo, whichever of the ends comes first. The worker's step
 *    reads the session's strings under m_targetLock; everything else
 *    runs on the user-interface thread.
 */
#include "halden/replaySession.h"

#include <cwctype>

#include "halden/attachReplayDlg.h"
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/credentials.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/instanceDlg.h"
#include "halden/sessionStart.h"
#include "halden/sinks.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "lib/tovi/iLib.h"
#include "platform/platError.h"
#include "platform/platFileOps.h"
#include "platform/platMessageBox.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

namespace {

const HaldenStringRow kReplayStrings[] = {
   /* Start without debugging. */
   {282, "Starting the project's program in the virtual machine, without debugging."},
   {284, "The program %1 was started in the guest."},
   {285, "Running the program in the guest failed"},
   {468, "The program ended in the guest."},
   /* The replay session. */
   {399, "Replaying the recording \"%1\"."},
   {400, "The replay debugging session was not started."},
   {423, "The development environment's debugger could not be started for the replay."},
   {426, "Replay Debugging"},
   {428, "The request could not be handed to the add-in's worker thread (error %1)."},
   {450, "Stop debugging to end the session."},
   {472, "The replay machine %1 could not be powered off: %2"},
   {473, "Powering off the replay machine, which is running."},
   {474, "The program was started in the replay."},
   {476, "Debugging %1 in the replay."},
   {497, "The recording \"%1\" was not found in the replay machine."},
   {499, "The replay of \"%1\" reached the end of the recording. %2"},
   {500, "The debugging session ends."},
   {511, "The guest went live before the program %1 began in the recording \"%2\": the program was "
         "not found in the recording."},
   {512, "The debug driver in the guest does not match this debugger: the program %1 of the "
         "recording \"%2\" was lost."},
   {559, "Attaching to %1 in the replay."},
   {587, "The host copy of the recorded program %1 could not be checked against the recording. "
         "Debug it anyway?"},
   {588, "The host file %1 is not the recorded program %2. Debug it anyway?"},
   {589, "No host copy of the recorded program %1 was found. Debug it anyway?"},
   /* Reverse execution, snapshots and the library's notices. */
   {380, "The development environment's debugger refused to run backwards to the cursor."},
   {381, "Reverse Run To Cursor"},
   {386, "Reverse Continue"},
   {425, "The debug control library refused to run backwards."},
   {449, "The reverse execution reached the beginning of the process."},
   {478, "The thread"},
   {479, "%1 0x%2!x! has exited with code %3 (0x%4!x!).\n"},
   {492, "Running backwards...\n"},
   {527, "The development environment's debugger refused to continue backwards."},
   {580, "%1: the image %2 was matched with the host file %3.\n"},
   {581, "%1: the image %2 was taken from the host file %3 without checking that it matches.\n"},
   {595, "The snapshot \"%1\" could not be taken."},
   {596, "%1: the image %2 was not found on the host.\n"},
};

/* A library entry point of the loaded library; NULL when it is not loaded or lacks the name. */
template <class Fn>
Fn
LibraryEntry(PlatModule library, const char *name)
{
   return reinterpret_cast<Fn>(library != nullptr ? PlatDynLib_GetProc(library, name) : nullptr);
}

/* Whether text begins with prefix, letter case aside. */
bool
StartsNoCase(const std::u16string &text, const std::u16string &prefix)
{
   return text.size() >= prefix.size() && HaldenEqualNoCase(text.substr(0, prefix.size()), prefix);
}

/* _wtoi: blanks, a sign, then decimal digits; 0 when there are none. */
int32_t
DecimalValue(const std::u16string &text)
{
   size_t at = 0;
   while (at < text.size() && iswspace(text[at])) {
      at++;
   }
   bool negative = at < text.size() && text[at] == u'-';
   if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
      at++;
   }
   int64_t value = 0;
   for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; at++) {
      value = value * 10 + (text[at] - u'0');
      if (value > 2147483648LL) {
         value = 2147483648LL;
      }
   }
   value = negative ? -value : value;
   return static_cast<int32_t>(value > 2147483647LL ? 2147483647LL : value);
}

/* The part of a program path after its last backslash. */
std::u16string
ProgramName(const std::u16string &path)
{
   size_t cut = path.find_last_of(u"\\/");
   return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

/* The stored remote passcode in plain text (empty when none or unreadable). */
std::u16string
UnprotectPasscode(const std::u16string &stored)
{
   std::u16string user, plain;
   if (!stored.empty() && !DecryptUserData(stored, &user, &plain)) {
      plain.clear();
   }
   return plain;
}

void
Wipe(std::string *text)
{
   volatile char *p = text->data();
   for (size_t i = 0; i < text->size(); i++) {
      p[i] = 0;
   }
   text->clear();
}

void
Wipe(std::u16string *text)
{
   volatile char16_t *p = text->data();
   for (size_t i = 0; i < text->size(); i++) {
      p[i] = 0;
   }
   text->clear();
}

/* Frees a record of WM_APP+10 that is not handed back to the library. */
void
FreeAttachRecord(ILibAttachRecord *record)
{
   if (record != nullptr) {
      free(record->event);
      free(record->programPath);
      free(record->programName);
      free(record);
   }
}

/* The worker's cancel of a replay start, run on the user-interface thread. */
void
OnReplayStartCancelled(void *context)
{
   StartContext *ctx = static_cast<StartContext *>(context);
   if (ctx != nullptr && ctx->connect != nullptr && Session_IsCurrent(ctx->generation)) {
      ctx->connect->CancelReplaySession();
   }
   delete ctx;
}

}  // namespace

void
ReplaySession_AddResources(void)
{
   HaldenStrings_AddTable(kReplayStrings);
}

/* ---- The commands ---- */

HRESULT
CConnect::DoReplay()
{
   return BeginReplaySession(false);
}

HRESULT
CConnect::DoReplayAttach()
{
   return BeginReplaySession(true);
}

HRESULT
CConnect::BeginReplaySession(bool attach)
{
   m_replaySnapshot = 0;
   m_replayAttach = attach;
   m_instanceCount = 1;
   std::u16string replayCaption = LoadResourceString(426);
   if (!attach && (!EnsureWorker() || !PlatMsg_PostThreadMessage(m_workerThreadId,
                                                                 HALDEN_WM_WORKER_LOAD_LIBRARY, 0, 0))) {
      ReportFailure(FormatResourceString(428, {PlatError_GetLast()}), HaldenSourceName(__FILE__), __LINE__,
                    E_FAIL, false);
      ErrorBox(LoadResourceString(199), replayCaption, m_hVSWindow);
      return S_OK;
   }
   ActivateOutputPane();
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
      return S_OK;
   }
   PlatComPtr<Project> pProject;
   if (!Session_NativeProject(this, std::addressof(pProject))) {
      return S_OK;
   }
   m_targetProject = pProject;
   HRESULT hr = LoadConfigs(pProject);
   if (hr != S_OK) {
      HALDEN_REPORT("LoadConfigs(pProject)", hr, FAILED(hr));
      return S_OK;
   }
   std::u16string flag;
   if (!Session_ActiveValue(m_cfgMgr.get(), PROP_REMOTEREPLAY_FLAG, &flag)) {
      return S_OK;
   }
   m_remoteReplay = flag == STR_REPLAY_REMOTE;
   if (GetReplayTarget(true, m_remoteReplay, &m_vmPath, &m_recording) != S_OK) {
      LogAndOutput(LoadResourceString(400) + u"\n");
      return S_OK;
   }

   /* The local flavour stays until the session ends; every failure below restores it. */
   SetDebuggerFlavor(0);
   bool started = false;
   RuxHandle vm = 0;
   auto fail = [&]() {
      if (vm != 0) {
         Rux_ReleaseHandle(vm);
      }
      RestoreDebuggerFlavor();
      return S_OK;
   };
   uint32_t binaryType = 0;
   if (GetStartupExecutable(&m_projectCommand, &m_projectCommandName) != S_OK ||
       m_projectCommandName.empty() ||
       !PlatFileOps_GetBinaryType(PlatCom_BstrToUtf8(m_projectCommand.c_str()).c_str(),
                                  &binaryType)) {
      Session_ErrorBox(this, LoadResourceString(493));
      return fail();
   }
   hr = InitializeTamblor();
   if (hr != S_OK) {
      HALDEN_REPORT("InitializeTamblor()", hr, FAILED(hr));
      return fail();
   }
   if (attach && !LoadDebugControlLibrary()) {
      ErrorBox(LoadResourceString(382), replayCaption, m_hVSWindow);
      return fail();
   }
   if (attach && !ChooseReplayAttachTarget()) {
      return fail();
   }
   if (!m_remoteReplay) {
      RuxError error = OpenVM(m_vmPath, &vm);
      if (error != 0 || vm == 0) {
         Session_ErrorBox(this, Session_AutomationText(IDS_OPEN_VM_FAILED, error));
         vm = 0;
         return fail();
      }
      if (EndActiveRecordReplay(m_vmPath, vm, true)) {
         LogAndOutput(LoadResourceString(400));
         return fail();
      }
      error = Rux_SetProperties(vm, RUX_PROPERTY_VM_USE_SNAPSHOT_CACHE,
                                RUX_VM_SNAPSHOT_CACHING_UPDATE_NOW, RUX_PROPERTY_NONE);
      if (error != 0) {
         ReportFailure(FormatResourceString(477, {TextFromUtf8(Rux_GetErrorText(error, nullptr))}),
                       HaldenSourceName(__FILE__), __LINE__, E_FAIL, false);
      }
      RuxHandle snapshot = 0;
      error = RuxVM_GetNamedSnapshot(vm, PlatCom_BstrToUtf8(m_recording.c_str()).c_str(), &snapshot);
      if (error == RUX_E_SNAPSHOT_NOTFOUND) {
         Session_ErrorBox(this, FormatResourceString(497, {m_recording}));
         return fail();
      }
      if (error != 0) {
         Session_ErrorBox(this, FormatResourceString(383, {m_recording,
                                                           TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
         return fail();
      }
      Rux_ReleaseHandle(snapshot);
   }

   DestroyStartRecords();
   m_targetProject = pProject;
   auto *process = new CTargetProcess();
   process->m_vm = new CTargetVM();
   process->m_vm->m_vmxPath = m_vmPath;
   process->m_vm->m_hVM = vm;
   process->m_program = m_projectCommand;
   process->m_recording = m_recording;
   process->m_sessionKind = 2;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      m_targetProcess = process;
   }
   m_replaySessionOpen = true;
   m_cancelled = false;
   m_replayEndNotified = false;
   m_stopRequested = false;
   EnableDebugCommands(false);
   started = EnsureWorker() && PlatMsg_PostThreadMessage(m_workerThreadId,
                                                         HALDEN_WM_WORKER_START_REPLAY, 0, 0);
   if (!started) {
      ReportFailure(FormatResourceString(428, {PlatError_GetLast()}), HaldenSourceName(__FILE__), __LINE__,
                    E_FAIL, false);
      /* Message 429 of this module is the live start's; the failure's own text is 199. */
      LogAndOutput(LoadResourceString(199));
      EnableDebugCommands(true);
      RestoreDebuggerFlavor();
      DestroyStartRecords();
      m_replaySessionOpen = false;
   }
   hr = UpdateCommands(1);
   if (hr != S_OK) {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
   return S_OK;
}

bool
CConnect::ChooseReplayAttachTarget()
{
   std::u16string hostSearchPath;
   if (!Session_ActiveValue(m_cfgMgr.get(), PROP_HOST_SEARCH_PATH, &hostSearchPath)) {
      return false;
   }
   ReplayAttachSettings settings;
   CAttachReplayDlg dlg(m_cfgMgr.get(), GetPrefMgr(), sGhostWin, m_hDebugControlLibrary,
                        m_projectCommandName, m_projectCommand, hostSearchPath, &settings);
   if (dlg.DoModal(reinterpret_cast<PlatHwnd>(m_hVSWindow)) != PLAT_IDOK) {
      return false;
   }
   m_remoteReplay = settings.remote;
   m_remoteConnected = settings.remote;   /* the dialog connected to the proxy to list its processes */
   m_vmPath = settings.remote ? settings.remoteVmPath : settings.vm;
   m_recording = settings.remote ? settings.remoteRecording : settings.recording;
   Wipe(&settings.passcode);
   if (!HaldenEqualNoCase(dlg.ExePath(), m_projectCommand)) {
      GetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"Command", &m_savedCommand);
      GetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"CommandArguments",
                           &m_savedCommandArgs);
      SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"Command", dlg.ExePath());
      if (!SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"CommandArguments",
                                u"")) {
         SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"StartArguments", u"");
      }
      m_projectDebugChanged = true;
      m_projectCommand = dlg.ExePath();
      m_projectCommandName = dlg.ExeName();
   }
   return true;
}

/* ---- The worker's start ---- */

void
CConnect::StartReplay(RuxHandle snapshot)
{
   if (m_cancelled) {
      return;
   }
   std::u16string recording, vmPath, program;
   RuxHandle vm = 0;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      if (m_targetProcess == nullptr || m_targetProcess->m_vm == nullptr) {
         return;
      }
      recording = m_targetProcess->m_recording;
      vmPath = m_targetProcess->m_vm->m_vmxPath;
      program = m_targetProcess->m_program;
      vm = m_targetProcess->m_vm->m_hVM;
   }
   uint32_t generation = Session_CurrentGeneration();
   Session_Line(FormatResourceString(399, {recording}));
   if (m_replayAttach) {
      return;   /* the replay-attach dialog prepared the library and attached it already */
   }
   std::u16string caption = LoadResourceString(426);
   auto cancel = [&]() {
      m_cancelled = true;
      StartContext *ctx = Session_NewContext(this, START_MODE_DEBUG);
      ctx->generation = generation;
      if (!Session_Relay(HALDEN_WM_RELAY_CALL, &OnReplayStartCancelled, ctx)) {
         delete ctx;
      }
   };
   /* A library or automation call that failed: 383 with the error's text, or 199 without one. */
   auto failed = [&](RuxError error) {
      if (error != 0) {
         ErrorBox(FormatResourceString(383, {recording, TextFromUtf8(Rux_GetErrorText(error, nullptr))}),
                  caption, m_hVSWindow);
      } else {
         ErrorBox(LoadResourceString(199), caption, m_hVSWindow);
      }
      cancel();
   };

   std::u16string machine, passcode, hostSearchPath, instance;
   if (m_remoteReplay && (!Session_ActiveValue(m_cfgMgr.get(), PROP_REMOTEREPLAY_MACHINE, &machine) ||
                          !Session_ActiveValue(m_cfgMgr.get(), PROP_REMOTEREPLAY_CREDENTIALS, &passcode))) {
      return cancel();
   }
   passcode = UnprotectPasscode(passcode);
   if (!Session_ActiveValue(m_cfgMgr.get(), PROP_HOST_SEARCH_PATH, &hostSearchPath) ||
       !Session_ActiveValue(m_cfgMgr.get(), PROP_INSTANCE_TO_DEBUG, &instance)) {
      Wipe(&passcode);
      return cancel();
   }
   uint32_t processId = 0;
   if (StartsNoCase(instance, u"pid = ")) {
      processId = static_cast<uint32_t>(DecimalValue(instance.substr(6)));
   }
   /* The remote machine is read before any call: a bad port fails the start with none made. */
   std::u16string host;
   int32_t port = 0;
   if (m_remoteReplay && !ParseReplayHost(machine, &host, &port)) {
      Wipe(&passcode);
      return failed(0);
   }

   if (!m_remoteReplay) {
      int32_t power = 0;
      RuxError error = Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &power, RUX_PROPERTY_NONE);
      if (error != 0) {
         Session_ErrorBox(this, Session_AutomationText(278, error));
         return cancel();
      }
      if ((power & (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) != 0 && !m_cancelled) {
         Session_Line(LoadResourceString(473));
         RuxHandle job = RuxVM_PowerOff(vm, 0, nullptr, nullptr);
         error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
         Rux_ReleaseHandle(job);
         if (error != 0) {
            Session_ErrorBox(this, FormatResourceString(472, {vmPath, TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
            return cancel();
         }
      }
   }
   if (m_cancelled) {
      Wipe(&passcode);
      return;
   }
   if (!SetLibraryActive(1)) {
      Wipe(&passcode);
      Session_ErrorBox(this, LoadResourceString(419));
      return cancel();
   }
   if (m_remoteReplay) {
      auto connectFn = LibraryEntry<ILibBool (*)(const char *, int32_t, int32_t, const char *)>(
         m_hDebugControlLibrary, "ILib_Connect");
      std::string code = PlatCom_BstrToUtf8(passcode.c_str());
      Wipe(&passcode);
      bool connected = connectFn != nullptr &&
                       connectFn(PlatCom_BstrToUtf8(host.c_str()).c_str(), port, 0, code.c_str()) != 0;
      Wipe(&code);
      if (!connected) {
         return failed(0);
      }
      m_remoteConnected = true;
      LogMessage(FormatMessageText(u"Connected to the replay host %1, port %2.\n", {host, port}));
   }
   Wipe(&passcode);
   auto prepare = LibraryEntry<ILibBool (*)(uint32_t, uint32_t, uint32_t, const char *, const char *,
                                            const char *, PlatHwnd, const char *, uint32_t *)>(
      m_hDebugControlLibrary, "ILib_PrepareToDebug");
   uint32_t error[2] = {0, 0};
   if (prepare == nullptr ||
       prepare(0, vm, snapshot, PlatCom_BstrToUtf8(vmPath.c_str()).c_str(),
               PlatCom_BstrToUtf8(recording.c_str()).c_str(), nullptr, sGhostWin,
               PlatCom_BstrToUtf8(hostSearchPath.c_str()).c_str(), error) == 0) {
      return failed(static_cast<RuxError>(error[0]) | static_cast<RuxError>(error[1]) << 32);
   }
   auto start = LibraryEntry<ILibBool (*)(const char *, uint32_t)>(m_hDebugControlLibrary,
                                                                    "ILib_StartDebugging");
   if (start == nullptr || start(PlatCom_BstrToUtf8(program.c_str()).c_str(), processId) == 0) {
      return failed(0);
   }
   if (!m_cancelled) {
      Session_Line(LoadResourceString(474));
   }
}

/* ---- Back on the user-interface thread ---- */

void
CConnect::OnReplayProcessStarted(void *process)
{
   ILibAttachRecord *record = static_cast<ILibAttachRecord *>(process);
   if (m_targetProcess == nullptr || m_targetProcess->m_sessionKind != 2 || m_cancelled) {
      FreeAttachRecord(record);   /* a late report of a session that has ended */
      return;
   }
   auto ignore = [&]() {
      FreeAttachRecord(record);
      auto ignoreFn = LibraryEntry<ILibBool (*)(void)>(m_hDebugControlLibrary, "ILib_IgnoreProcess");
      if (ignoreFn == nullptr || ignoreFn() == 0) {
         HALDEN_REPORT("Failed to continue replay recording", E_FAIL, true);
      }
   };
   if (!m_replayAttach) {
      CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
      CConfigProperty *pItem = pCfg != nullptr ? pCfg->GetPropById(PROP_INSTANCE_TO_DEBUG) : nullptr;
      std::u16string instance = pItem != nullptr ? pItem->GetValue() : u"";
      if (HaldenEqualNoCase(instance, STR_INSTANCE_ASK)) {
         CAskInstanceToDebugDlg dlg(m_instanceCount, ProgramName(m_targetProcess->m_program),
                                    m_targetProcess->m_recording);
         intptr_t answer = dlg.DoModal(reinterpret_cast<PlatHwnd>(m_hVSWindow));
         if (answer == ASK_INSTANCE_DEBUG_REMEMBER) {
            pItem->SetValue(FormatMessageText(u"n = %1", {m_instanceCount}));
            pItem->SetModified(true);
            HRESULT hr = m_cfgMgr->SaveConfig(pCfg);
            if (hr != S_OK) {
               HALDEN_REPORT("m_cfgMgr->SaveConfig(pCfg)", hr, FAILED(hr));
            }
         } else if (answer == ASK_INSTANCE_SKIP) {
            m_instanceCount++;
            return ignore();
         } else if (answer != ASK_INSTANCE_DEBUG_THIS) {
            FreeAttachRecord(record);
            CancelReplaySession();
            return;
         }
      } else if (instance.size() >= 5 && StartsNoCase(instance, u"n = ")) {
         if (m_instanceCount < DecimalValue(instance.substr(4))) {
            m_instanceCount++;
            return ignore();
         }
      }
   }

   /* The host copy of the program against the recorded one. */
   auto check = LibraryEntry<ILibBool (*)(ILibAttachRecord *, ILibExeVersionResult *)>(
      m_hDebugControlLibrary, "ILib_ExeVersionCheck");
   ILibExeVersionResult result = {nullptr, nullptr, 0};
   if (check == nullptr) {
      FreeAttachRecord(record);
   } else {
      check(record, &result);
   }
   std::u16string recorded = TextFromUtf8(result.programPath != nullptr ? result.programPath : "");
   bool found = result.hostPath != nullptr;
   std::u16string hostCopy = TextFromUtf8(found ? result.hostPath : "");
   bool unverified = result.unverified != 0;
   free(result.programPath);
   free(result.hostPath);
   if (check != nullptr && (unverified || !found || !HaldenEqualNoCase(recorded, hostCopy))) {
      std::u16string question = unverified ? FormatResourceString(587, {recorded})
                                : found    ? FormatResourceString(588, {hostCopy, recorded})
                                           : FormatResourceString(589, {recorded});
      int answer = ShowMessageAndLog(question, LoadResourceString(IDS_CAPTION), m_hVSWindow,
                                     PLAT_MB_YESNO | PLAT_MB_ICONWARNING | PLAT_MB_DEFBUTTON2 |
                                        PLAT_MB_TASKMODAL);
      if (answer != PLAT_IDYES) {
         if (!m_cancelled) {
            CancelReplaySession();
         }
         return;
      }
   }
   LogAndOutput(FormatResourceString(m_replayAttach ? 559 : 476, {m_projectCommandName}));
   GoReplay();
}

HRESULT
CConnect::GoReplay()
{
   m_replayMenusPending = true;
   HRESULT hr = FetchDebugger();
   if (hr == S_OK) {
      hr = m_pDebugger->Go(VARIANT_FALSE);
   }
   if (hr != S_OK) {
      LogMessage(FormatMessageText(u"Debugger->Go failed with error 0x%1!x!.\n", {static_cast<uint32_t>(hr)}));
      Session_ErrorBox(this, LoadResourceString(423));
      LogAndOutput(LoadResourceString(400));
      EndReplaySession();
   }
   return hr;
}

HRESULT
CConnect::FetchDebugger()
{
   if (m_pDebugger != nullptr) {
      return S_OK;
   }
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
      return E_FAIL;
   }
   HRESULT hr = pDTE->get_Debugger(&m_pDebugger);
   if (FAILED(hr)) {
      HALDEN_REPORT("pDTE->get_Debugger(&m_pDebugger)", hr, true);
      return hr;
   }
   if (!HALDEN_CHECK_AS(m_pDebugger != nullptr, "m_pDebugger")) {
      return E_FAIL;
   }
   return S_OK;
}

void
CConnect::OnReplayEnded()
{
   if (m_targetProcess == nullptr || m_targetProcess->m_sessionKind != 2 || m_replayEndNotified) {
      return;
   }
   m_replayEndNotified = true;
   std::u16string vmName = m_targetProcess->m_vm != nullptr && m_targetProcess->m_vm->m_hVM != 0
                              ? GetVMName(m_targetProcess->m_vm->m_hVM)
                              : u"";
   uint32_t tail = 500;
   int32_t mode = 0;
   bool inBreak = FetchDebugger() == S_OK && m_pDebugger->get_CurrentMode(&mode) == S_OK &&
                  mode == dbgBreakMode;
   if (!inBreak) {
      CancelReplaySession();
   } else if (m_pDebugger->Stop(VARIANT_FALSE) != S_OK) {
      tail = 450;
   }
   std::u16string text = FormatResourceString(499, {vmName, LoadResourceString(tail)});
   if (vmName.empty()) {
      std::erase(text, u'"');
   }
   ErrorBox(text, LoadResourceString(IDS_CAPTION), m_hVSWindow);
}

void
CConnect::OnReplayProgramMissing(uint32_t message)
{
   if (m_targetProcess == nullptr || m_targetProcess->m_sessionKind != 2) {
      return;
   }
   std::u16string program = m_targetProcess->m_program;
   std::u16string recording = m_targetProcess->m_recording;
   CancelReplaySession();
   ErrorBox(FormatResourceString(message, {program, recording}), LoadResourceString(426), m_hVSWindow);
}

void
CConnect::CancelReplaySession()
{
   m_cancelled = true;
   /* The flavour is the project's: kept for EndReplaySession when the cancel lets the project go. */
   PlatComPtr<Project> project = m_targetProject;
   DoCancel();
   bool released = m_targetProject == nullptr;
   if (released) {
      m_targetProject = project;
   }
   EndReplaySession();   /* nothing left to do when the cancel ended the session itself */
   if (released) {
      m_targetProject.Release();
   }
   UpdateCommands(1);
}

/* ---- The end of the session ---- */

HRESULT
CConnect::EndReplaySession()
{
   if (!m_replaySessionOpen) {
      return S_OK;   /* ended already */
   }
   m_replaySessionOpen = false;
   Session_AdvanceGeneration();   /* the session's steps still queued (a worker's cancel) are stale */
   if (m_replayAttach && m_projectDebugChanged && m_targetProject != nullptr) {
      SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"Command", m_savedCommand);
      if (!SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"CommandArguments",
                                m_savedCommandArgs)) {
         SetActiveCfgProperty(PlatComPtr<Project>(m_targetProject).Detach(), u"StartArguments",
                              m_savedCommandArgs);
      }
      m_projectDebugChanged = false;
   }
   CloseReverseWindow();
   if (m_hDebugControlLibrary != nullptr) {
      auto setActive = LibraryEntry<ILibBool (*)(ILibBool)>(m_hDebugControlLibrary, "ILib_SetActive");
      if (setActive == nullptr || setActive(0) == 0) {
         LogMessage(LoadResourceString(419));
      }
      m_libraryActive = 0;
      if (!m_remoteReplay || m_remoteConnected) {
         auto cancel = LibraryEntry<ILibBool (*)(void)>(m_hDebugControlLibrary, "ILib_CancelReplay");
         if (cancel != nullptr) {
            cancel();
         }
      }
      if (m_remoteConnected) {
         auto disconnect = LibraryEntry<ILibBool (*)(void)>(m_hDebugControlLibrary, "ILib_Disconnect");
         if (disconnect != nullptr) {
            disconnect();
         }
         m_remoteConnected = false;
      }
   }
   RestoreDebuggerFlavor();
   PlatComPtr<Project> project = m_targetProject;
   DestroyStartRecords();
   m_targetProject = project;
   if (m_cancelled) {
      EnableDebugCommands(true);
   } else {
      EnableReplayDebugItems(true);
   }
   HRESULT hr = UpdateCommands(1);
   if (hr != S_OK) {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
   return S_OK;
}
