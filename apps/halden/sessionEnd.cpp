/*
 * sessionEnd.cpp --
 *
 *    The end of every session and what the debug configuration asks for
 *    after it: the remote debugging monitor stopped, the post-debug or
 *    post-record command lines run in the guest, the shares removed, the
 *    termination power action applied and, after a recording that
 *    stopped by itself, the recording stored as the one to replay.
 *
 *    The ways in:
 *      DoCancel            the cancel command, a failed start, the cancel
 *                          step (OnCancelStep), solution events
 *      StopAllProcesses    the environment left debugging a live session
 *      StopDebugger        a session machine stopped (StopDebuggerCallback)
 *                          or the restart command (DoRestart)
 *      StopTargetProcess   a start failed after the guest was prepared
 *      StopDebugging       the replayed process ended (OnProcessEndReached),
 *                          the guest went live (OnGuestWentLive), the
 *                          reverse window's button, a lost connection
 *
 *    A session's records are destroyed exactly once, by DoCancel,
 *    StopTargetProcess, StopAllProcesses or StopVMProcesses; each clears
 *    m_targetProcess and releases m_targetProject when it removes the
 *    current session. Everything here runs on the UI thread; m_targetLock
 *    guards the destruction against the worker and the automation
 *    threads, and it is never held with sGenerationLock.
 */
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/replayPrompts.h"
#include "halden/sessionEnd.h"
#include "halden/sessionStart.h"
#include "halden/sinks.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platClock.h"
#include "platform/platMessageBox.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

namespace {

enum : int32_t {
   MB_ICONINFORMATION = 0x40,
   RUNPROGRAM_RETURN_IMMEDIATELY = 1,
   RUNPROGRAM_ACTIVATE_WINDOW = 2,
};

/* The pause before the post-record command lines (tests shorten it). */
uint32_t sPostRecordPauseMs = 1000;

const HaldenStringRow kSessionEndStrings[] = {
   {222, "Running the command lines in the guest:"},
   {260, "Cancelling the notice of the virtual machine's power state"},
   {286, "Restarting the debugging session."},
   {299, "Stopping every process of the debugging session."},
   {300, "Stopping the processes of the virtual machine %1."},
   {377, "The recording was not stored as the recording to replay."},
   {396, "Cancelling the recording %1."},
   {398, "The recording %1 is now the debug configuration's recording to replay."},
   {426, "Replay Ended"},
   {450, "The development environment's debugger could not be stopped."},
   {475, "Cancelling the replay."},
   {513, "The replayed machine went live before %1 ended; the debugging session was stopped."},
};

/* Destroys a machine record with its processes and its handle. */
void
DestroyVM(CTargetVM *vm)
{
   for (CTargetProcess *process : vm->m_processes) {
      delete process;
   }
   if (vm->m_hVM != 0) {
      Rux_ReleaseHandle(vm->m_hVM);
   }
   delete vm;
}

/* Reports a non-zero result with its expression; gives the result. */
HRESULT
Checked(HRESULT hr, const char *expression)
{
   if (hr != S_OK) {
      HALDEN_REPORT(expression, hr, FAILED(hr));
   }
   return hr;
}

}  // namespace

void
SessionEnd_AddResources(void)
{
   HaldenStrings_AddTable(kSessionEndStrings);
}

void
SessionEnd_SetPostRecordPause(uint32_t milliseconds)
{
   sPostRecordPauseMs = milliseconds;
}

/* ---- Cancel ---- */

HRESULT
CConnect::DoCancel()
{
   ActivateOutputPane();
   CTargetProcess *process = m_targetProcess;
   if (process != nullptr && process->m_vm != nullptr) {
      switch (process->m_sessionKind) {
      case 0:
         LogAndOutput(LoadResourceString(IDS_USER_CANCELLED) + u"\n");
         break;
      case 1:
         if (m_cancelled && !m_recordingName.empty()) {
            /* The worker ends the recording; its cancel step comes back here as a live session. */
            LogAndOutput(FormatResourceString(396, {m_recordingName}) + u"\n");
            if (EnsureWorker() &&
                PlatMsg_PostThreadMessage(m_workerThreadId, HALDEN_WM_WORKER_CANCEL_RECORDING, 0, 0)) {
               UpdateCommands(1, true);
               return S_OK;
            }
            /* Without the worker the session is cleaned up here, so that it does not stay forever. */
            HALDEN_REPORT("PostThreadMessage(m_workerThreadId, WM_APP+17)", E_FAIL, true);
         }
         break;
      case 2:
         if (m_cancelled) {
            LogAndOutput(LoadResourceString(475) + u"\n");
         }
         EndReplaySession();
         if (m_targetProcess == nullptr) {
            return S_OK;
         }
         /* The replay's own end had run already and left the records: they go here. */
         break;
      default:
         break;
      }
      Checked(CleanupVM(process->m_vm), "CleanupVM(m_targetProcess->m_vm)");
      CTargetVM *vm = process->m_vm;
      {
         std::lock_guard<std::mutex> guard(m_targetLock);
         process->m_sessionKind = 0;
         std::erase(m_vmList, vm);
         std::erase(vm->m_processes, process);
         DestroyVM(vm);
         delete process;
         m_targetProcess = nullptr;
      }
      m_targetProject.Release();
      Session_AdvanceGeneration();   /* the steps still under way for this session drop themselves */
   }
   HRESULT hr = UpdateCommands(1);
   if (hr == S_OK) {
      EnableDebugCommands(true);
   } else {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
   return S_OK;
}

void
CConnect::OnCancelStep(void *context)
{
   StartContext *ctx = static_cast<StartContext *>(context);
   CConnect *connect = ctx != nullptr ? ctx->connect : nullptr;
   if (HALDEN_CHECK_AS(connect != nullptr, "pConnect") && Session_IsCurrent(ctx->generation)) {
      Checked(connect->DoCancel(), "pConnect->DoCancel()");
   }
   delete ctx;
}

/* ---- Cleanup of one process and one machine ---- */

HRESULT
CConnect::CleanupProcess(CTargetProcess *process, bool runPostDebugOps)
{
   if (!HALDEN_CHECK_AS(process != nullptr, "process != 0")) {
      return E_FAIL;
   }
   RuxHandle vmHandle = process->m_vm != nullptr ? process->m_vm->m_hVM : 0;
   StopMonitor(vmHandle, &process->m_monitorProcId);   /* its failures are its own lines */
   if (runPostDebugOps && process->m_runPostCommandLine) {
      if (!HALDEN_CHECK_AS(vmHandle != RUX_INVALID_HANDLE, "vmHandle != RUX_INVALID_HANDLE")) {
         return E_FAIL;
      }
      Checked(RunCommandLine(vmHandle, PROP_POSTREMOTE_COMMAND_LINE),
              "RunCommandLine(vmHandle, PROP_POSTREMOTE_COMMAND_LINE)");
   }
   Checked(UnshareUserFolders(process), "UnshareUserFolders(process)");
   Checked(UnshareCommandFolder(process), "UnshareCommandFolder(process)");
   HRESULT hr = UnshareMonitorFolder(vmHandle, &process->m_monitorShare);   /* S_FALSE: none */
   if (FAILED(hr)) {
      HALDEN_REPORT("UnshareMonitorFolder(process->m_vm->m_handle, process->m_monitorShare)", hr, true);
      return hr;
   }
   return S_OK;
}

HRESULT
CConnect::CleanupVM(CTargetVM *vm, bool runPostDebugOps, bool setPowerState)
{
   if (!HALDEN_CHECK_AS(vm != nullptr, "vm != 0")) {
      return E_FAIL;
   }
   if (runPostDebugOps && setPowerState) {
      Checked(SetTermPowerState(vm, PROP_TERM_MODE_REMOTE), "SetTermPowerState(vm)");
   }
   RuxError error = Rux_CancelEventSubscription(vm->m_hVM, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                                &CConnect::OnPowerStateChanged, this);
   if (error != 0 && error != RUX_E_INVALID_ARG && error != RUX_E_INVALID_HANDLE) {
      LogAndOutput(Session_AutomationText(260, error) + u"\n");
   }
   if (m_targetProcess != nullptr && m_targetProcess->m_sessionKind == 1 && !m_cancelled) {
      RunPostRecordOperations();
   }
   std::lock_guard<std::mutex> guard(m_targetLock);
   if (vm->m_hVM != 0) {
      Rux_ReleaseHandle(vm->m_hVM);
   }
   vm->m_hVM = 0;
   return S_OK;
}

/* ---- After a recording ---- */

void
CConnect::RunPostRecordOperations()
{
   CTargetProcess *process = m_targetProcess;
   process->m_sessionKind = 0;
   PlatClock_SleepMs(sPostRecordPauseMs);
   Checked(RunCommandLine(process->m_vm->m_hVM, PROP_POSTRECORD_COMMAND_LINE),
           "RunCommandLine(m_targetProcess->m_vm->m_handle, PROP_POSTRECORD_COMMAND_LINE)");
   Checked(SetTermPowerState(process->m_vm, PROP_TERM_MODE_RECORD),
           "SetTermPowerState(m_targetProcess->m_vm, PROP_TERM_MODE_RECORD)");
   UpdateCommands(1);
   SetReplayTarget(std::u16string(m_recordingName), std::u16string(process->m_vm->m_vmxPath));
}

void
CConnect::SetReplayTarget(const std::u16string &name, const std::u16string &vmPath)
{
   std::u16string caption = LoadResourceString(IDS_CAPTION);
   auto refuse = [&](uint32_t id) {
      ErrorBox(LoadResourceString(id), caption, m_hVSWindow);
      ErrorBox(LoadResourceString(377), caption, m_hVSWindow);
   };
   if (name.empty() || vmPath.empty()) {
      return refuse(418);
   }
   if (IsDebugMode()) {
      return;   /* the environment still debugs: the configuration is left as it is */
   }
   PlatComPtr<Project> project = m_startupProject;
   if (project == nullptr && (GetStartupProject(&project) != S_OK || project == nullptr)) {
      return refuse(184);
   }
   bool supported = false;
   if (IsSupportedProjectLanguage(project, &supported) != S_OK || !supported) {
      return refuse(118);
   }
   if (Checked(LoadConfigs(project), "LoadConfigs(pProject)") != S_OK) {
      return;
   }
   if (m_recordingStopped) {
      Checked(m_cfgMgr->ChangeActiveConfig(vmPath, name), "m_cfgMgr->ChangeActiveConfig(vmPath, name)");
      LogAndOutput(FormatResourceString(398, {name}) + u"\n");
   }
}

/* ---- Command lines in the guest ---- */

HRESULT
CConnect::RunCommandLine(RuxHandle vm, uint32_t propId)
{
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), propId);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   std::vector<std::u16string> programs = Session_SplitCommandLines(pItem->GetValue());
   if (programs.empty()) {
      return 0;
   }
   LogAndOutput(LoadResourceString(222) + u"\n");
   for (const std::u16string &program : programs) {
      LogAndOutput(u"  " + program + u"\n");
      RuxHandle job = RuxVM_RunProgramInGuest(vm, PlatCom_BstrToUtf8(program.c_str()).c_str(), "",
                                              RUNPROGRAM_RETURN_IMMEDIATELY | RUNPROGRAM_ACTIVATE_WINDOW,
                                              RUX_INVALID_HANDLE, nullptr, nullptr);
      RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error != 0 && error != RUX_E_VM_NOT_RUNNING) {
         ErrorBox(Session_AutomationText(223, error), LoadResourceString(IDS_CAPTION), m_hVSWindow);
         return 1;
      }
   }
   return 0;
}

/* ---- A failed start after the guest was prepared ---- */

HRESULT
CConnect::StopTargetProcess(bool runPostDebugOps)
{
   CTargetProcess *process = m_targetProcess;
   if (process == nullptr) {
      HALDEN_REPORT("m_targetProcess == NULL", 1, false);
      return 1;
   }
   CTargetVM *vm = process->m_vm;
   Checked(CleanupProcess(process, runPostDebugOps), "CleanupProcess(m_targetProcess, runPostDebugOps)");
   Checked(CleanupVM(vm, runPostDebugOps, process->m_setPowerState),
           "CleanupVM(vm, runPostDebugOps, m_targetProcess->m_setPowerState)");
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      if (vm != nullptr) {
         std::erase(vm->m_processes, process);
         std::erase(m_vmList, vm);
         DestroyVM(vm);
      }
      delete process;
      m_targetProcess = nullptr;
   }
   m_targetProject.Release();
   return S_OK;
}

/* ---- The environment left debugging ---- */

HRESULT
CConnect::StopAllProcesses()
{
   LogAndOutput(u"\n" + LoadResourceString(299) + u"\n");
   for (CTargetVM *vm : m_vmList) {
      for (CTargetProcess *process : vm->m_processes) {
         Checked(CleanupProcess(process, true), "CleanupProcess(*procItr)");
      }
      if (m_targetProcess != nullptr) {
         Checked(CleanupVM(vm, true, m_targetProcess->m_setPowerState),
                 "CleanupVM(*vmItr, true, m_targetProcess->m_setPowerState)");
      } else {
         Checked(CleanupVM(vm), "CleanupVM(*vmItr)");
      }
   }
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      CTargetProcess *current = m_targetProcess;
      bool processGone = false, vmGone = false;
      for (CTargetVM *vm : m_vmList) {
         for (CTargetProcess *process : vm->m_processes) {
            processGone = processGone || process == current;
         }
         vmGone = vmGone || (current != nullptr && current->m_vm == vm);
         DestroyVM(vm);
      }
      m_vmList.clear();
      if (current != nullptr && !processGone) {
         /* A start's own records, in no list. */
         if (!vmGone && current->m_vm != nullptr) {
            std::erase(current->m_vm->m_processes, current);
            DestroyVM(current->m_vm);
         }
         delete current;
      }
      m_targetProcess = nullptr;
   }
   m_targetProject.Release();
   return Checked(UpdateCommands(1), "UpdateCommands()"), S_OK;
}

/* ---- A session machine stopped ---- */

HRESULT
CConnect::StopVMProcesses(size_t index)
{
   CTargetVM *vm = index < m_vmList.size() ? m_vmList[index] : nullptr;
   if (!HALDEN_CHECK_AS(vm != nullptr, "vm != 0")) {
      return E_FAIL;
   }
   int32_t state = 0;
   RuxError error = Rux_GetProperties(vm->m_hVM, RUX_PROPERTY_VM_POWER_STATE, &state, RUX_PROPERTY_NONE);
   if (error != 0) {
      ErrorBox(Session_AutomationText(278, error), LoadResourceString(IDS_CAPTION), m_hVSWindow);
   }
   if ((state & RUX_POWERSTATE_POWERED_ON) != 0) {
      for (CTargetProcess *process : vm->m_processes) {
         Checked(CleanupProcess(process, true), "CleanupProcess(*procItr)");
      }
   }
   Checked(CleanupVM(vm), "CleanupVM(*vmItr)");
   bool current = m_targetProcess != nullptr && m_targetProcess->m_vm == vm;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      if (current) {
         std::erase(vm->m_processes, m_targetProcess);
         delete m_targetProcess;
         m_targetProcess = nullptr;
      }
      m_vmList.erase(m_vmList.begin() + static_cast<std::ptrdiff_t>(index));
      DestroyVM(vm);
   }
   if (current) {
      m_targetProject.Release();
   }
   return S_OK;
}

HRESULT
CConnect::StopDebugger(RuxHandle vmHandle)
{
   size_t index = 0;
   while (index < m_vmList.size() && m_vmList[index]->m_hVM != vmHandle) {
      index++;
   }
   if (index == m_vmList.size()) {
      ErrorBox(LoadResourceString(IDS_READ_VM_NAME), LoadResourceString(IDS_CAPTION), m_hVSWindow);
      Rux_ReleaseHandle(vmHandle);
      return E_FAIL;
   }
   std::u16string name = GetVMName(vmHandle);
   if (!name.empty()) {
      LogAndOutput(FormatResourceString(300, {name}) + u"\n");
   }
   HRESULT hr = StopVMProcesses(index);
   if (hr != S_OK) {
      HALDEN_REPORT("StopVMProcesses(itr)", hr, FAILED(hr));
      return hr;
   }
   if (m_vmList.empty() && IsDebugMode()) {
      PlatComPtr<_DTE> pDTE = HeldDTE();
      PlatComPtr<Debugger> pDebugger;
      if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE") ||
          !HALDEN_CALL_OBJ_AS(pDTE->get_Debugger(&pDebugger), pDebugger, "pDTE->get_Debugger(&pDebugger)")) {
         return E_FAIL;
      }
      HALDEN_CALL(pDebugger->TerminateAll());
      HALDEN_CALL(pDebugger->Stop(VARIANT_TRUE));
   }
   return S_OK;
}

/*
 * A power-off of a session machine reported by the automation library,
 * on the UI thread. The generation is not compared: the machine's records
 * are found by its handle.
 */
void
CConnect::StopDebuggerCallback(void *context)
{
   VMEventContext *event = static_cast<VMEventContext *>(context);
   CConnect *connect = event != nullptr ? event->connect : nullptr;
   if (HALDEN_CHECK_AS(connect != nullptr, "pConnect")) {
      Checked(connect->StopDebugger(event->handle), "pConnect->StopDebugger(vmHandle)");
   }
   delete event;
}

HRESULT
CConnect::DoRestart()
{
   if (m_targetProcess == nullptr || m_targetProcess->m_vm == nullptr) {
      return S_OK;
   }
   LogAndOutput(u"\n" + LoadResourceString(286) + u"\n");
   HRESULT hr = StopDebugger(m_targetProcess->m_vm->m_hVM);
   if (hr != S_OK) {
      HALDEN_REPORT("StopDebugger(m_targetProcess->m_vm->m_handle)", hr, FAILED(hr));
      return hr;
   }
   m_restartPending = true;   /* the next design-mode event starts the session again */
   return S_OK;
}

/* ---- The end of a replay ---- */

HRESULT
CConnect::StopDebugging()
{
   PlatComPtr<_DTE> pDTE = HeldDTE();
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE")) {
      return E_FAIL;
   }
   PlatComPtr<Debugger> pDebugger;
   HRESULT hr = HALDEN_CALL(pDTE->get_Debugger(&pDebugger));
   if (hr != S_OK) {
      return hr;
   }
   if (!HALDEN_CHECK_AS(pDebugger != nullptr, "pDebugger")) {
      return E_FAIL;
   }
   return HALDEN_CALL(pDebugger->Stop(VARIANT_FALSE));
}

void
CConnect::OnProcessEndReached()
{
   if (m_stopRequested) {
      return;
   }
   CReplayExitProcessDlg dlg;
   dlg.DoModal(static_cast<PlatHwnd>(reinterpret_cast<uintptr_t>(m_hVSWindow)));
   if (!dlg.GetStopFlag()) {
      return;   /* "Break": the environment stays at the end of the recording */
   }
   m_stopRequested = true;
   HRESULT hr = StopDebugging();
   if (hr != S_OK) {
      HALDEN_REPORT("StopDebugging()", hr, FAILED(hr));
      ErrorBox(LoadResourceString(450), LoadResourceString(IDS_CAPTION), m_hVSWindow);
   }
}

void
CConnect::OnGuestWentLive()
{
   StopDebugging();
   std::u16string text = FormatResourceString(513, {m_projectCommand});
   ShowMessageAndLog(text, LoadResourceString(426), m_hVSWindow, MB_ICONINFORMATION);
   LogAndOutput(text + u"\n");
   if (m_pDebugPane != nullptr) {
      OwnedBstr line(text + u"\n");
      m_pDebugPane->OutputString(line);
   }
}
