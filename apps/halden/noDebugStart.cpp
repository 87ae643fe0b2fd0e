/*
 * noDebugStart.cpp --
 *
 *    Start Without Debugging: the startup project's program runs in the
 *    virtual machine of the live debugging configuration, without the
 *    environment's debugger. The command checks the project and its
 *    program on the user-interface thread, the worker brings the machine
 *    up and logs into the guest (vmBringUp.cpp, start mode 5), and the
 *    step after the login (OnGuestLoggedIn) ends here: the command folder
 *    is shared when the configuration asks for it and the program is
 *    started in the guest. When the program ends its run's completion
 *    comes back to the user-interface thread, which removes the share by
 *    the name the run carried.
 *
 *      DoStartNoDebug -> PrepareNoDebugStart     UI thread
 *        -> BringUpVM(5), tools, login           worker, automation threads
 *        -> OnGuestLoggedIn -> RunCommandNoDebug UI thread
 *        -> OnGuestProgramJobDone                automation thread
 *        -> OnGuestProgramEnded                  UI thread
 *
 *    The run's context (GuestProgramContext with its NoDebugProcess) is
 *    made by RunCommand and freed by whichever step ends the run.
 */
#include <memory>

#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platFile.h"
#include "platform/platMsgQueue.h"
#include "tamblor/ruxVM.h"

HRESULT
CConnect::DoStartNoDebug()
{
   LogAndOutput(LoadResourceString(282));
   ActivateOutputPane();
   PlatComPtr<Project> pProject;
   if (!Session_StartupProject(this, std::addressof(pProject))) {
      return S_OK;
   }
   HRESULT hr = LoadConfigs(pProject);
   if (hr != S_OK) {
      HALDEN_REPORT("LoadConfigs(pProject)", hr, FAILED(hr));
      return S_OK;
   }
   m_targetProject = pProject;
   hr = PrepareNoDebugStart();
   if (FAILED(hr)) {
      LogAndOutput(LoadResourceString(283));
   }
   return S_OK;
}

HRESULT
CConnect::PrepareNoDebugStart()
{
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), PROP_REMOTE_VM);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   m_vmPath = pItem->GetValue();
   if (m_vmPath.empty()) {
      Session_ErrorBox(this, LoadResourceString(187));
      return 1;
   }
   if ((pItem = Session_ActiveItem(m_cfgMgr.get(), PROP_GUESTCOMMAND_REMOTE)) == nullptr) {
      return E_FAIL;
   }
   if (HaldenEqualNoCase(pItem->GetValue(), STR_GUESTCMD_SHARED)) {
      SetDebuggerFlavor(0);
      HRESULT hr = GetStartupExecutable(&m_projectCommand, &m_projectCommandName);
      RestoreDebuggerFlavor();
      if (hr != S_OK || m_projectCommand.empty()) {
         Session_ErrorBox(this, LoadResourceString(493));
         return 1;
      }
      uint32_t attributes =
         PlatFile_GetAttributes(PlatCom_BstrToUtf8(m_projectCommand.c_str()).c_str());
      if (attributes == PLAT_INVALID_FILE_ATTRIBUTES ||
          (attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0) {
         Session_ErrorBox(this, LoadResourceString(189));
         return 1;
      }
   }
   HRESULT hr = InitializeTamblor();
   if (hr != S_OK) {
      HALDEN_REPORT("InitializeTamblor()", hr, FAILED(hr));
      return 1;
   }
   if (!EnsureWorker() ||
       !PlatMsg_PostThreadMessage(m_workerThreadId, HALDEN_WM_WORKER_BRINGUP, START_MODE_NODEBUG,
                                  Session_CurrentGeneration())) {
      return E_FAIL;
   }
   return S_OK;
}

HRESULT
CConnect::RunCommandNoDebug()
{
   HRESULT hr = ShareCommandFolder(nullptr, PROP_GUESTCOMMAND_REMOTE);
   if (hr != S_OK) {
      HALDEN_REPORT("ShareCommandFolder(NULL)", hr, FAILED(hr));
      return hr;
   }
   hr = RunCommand();
   if (hr != S_OK) {
      HALDEN_REPORT("RunCommand()", hr, FAILED(hr));
   }
   return hr;
}

HRESULT
CConnect::RunCommand()
{
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), PROP_GUESTCOMMAND_REMOTE);
   if (pItem == nullptr) {
      return E_FAIL;
   }
   std::u16string program = pItem->GetValue();
   if (HaldenEqualNoCase(program, STR_GUESTCMD_SHARED)) {
      program = GetSharedFoldersRoot(m_noDebugVM) + u"\\" + m_noDebugCommandShare + u"\\" +
                m_projectCommandName;
   }
   std::u16string cmdArgs;
   HRESULT hr = GetCommandArgs(&cmdArgs);
   if (hr != S_OK) {
      HALDEN_REPORT("GetCommandArgs(&cmdArgs)", hr, FAILED(hr));
      return hr;
   }
   auto *context = new GuestProgramContext();
   context->connect = this;
   context->process = new NoDebugProcess{m_noDebugVM, m_noDebugCommandShare};
   context->generation = Session_CurrentGeneration();
   /* The job is the callback's: it releases it when the run has ended. */
   (void)RuxVM_RunProgramInGuest(m_noDebugVM, PlatCom_BstrToUtf8(program.c_str()).c_str(),
                                 PlatCom_BstrToUtf8(cmdArgs.c_str()).c_str(),
                                 HALDEN_RUNPROGRAM_ACTIVATE_WINDOW, RUX_INVALID_HANDLE,
                                 &CConnect::OnGuestProgramJobDone, context);
   LogAndOutput(FormatResourceString(284, {program}));
   return S_OK;
}

/* ---- The end of a program run in the guest ---- */

void
CConnect::OnGuestProgramJobDone(RuxHandle job, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{job};
   auto *context = static_cast<GuestProgramContext *>(clientData);
   CConnect *connect = context != nullptr ? context->connect : nullptr;
   if (!HALDEN_CHECK_AS(connect != nullptr, "pConnect")) {
      GuestProgram_Free(context);
      return;
   }
   RuxError error = RuxJob_GetError(job);
   if (error == 0) {
      Session_Line(LoadResourceString(468));
      if (!Session_Relay(CGhostWin::WM_RELAY_PROGRAM_ENDED, &CConnect::OnGuestProgramEnded,
                         context)) {
         GuestProgram_Free(context);
      }
      return;
   }
   int kind = -1;
   {
      std::lock_guard<std::mutex> guard(connect->m_targetLock);
      if (connect->m_targetProcess != nullptr) {
         kind = connect->m_targetProcess->m_sessionKind;
      }
   }
   if (kind == 1) {
      OnRecordedProgramFailed(context, error);   /* retried, or the recording cancelled */
      return;
   }
   if (error == RUX_E_VM_NOT_RUNNING) {
      uint32_t generation = context->generation;
      GuestProgram_Free(context);
      if (kind != 2) {
         /* The cancel step of the run's own start: a newer start is left alone. */
         StartContext *ctx = Session_NewContext(connect, START_MODE_NODEBUG);
         ctx->generation = generation;
         Session_PostCancel(ctx);
      }
      return;
   }
   Session_ErrorBox(connect, Session_AutomationText(285, error));
   GuestProgram_Free(context);
}

void
CConnect::OnGuestProgramEnded(void *argument)
{
   auto *context = static_cast<GuestProgramContext *>(argument);
   if (context == nullptr) {
      return;
   }
   NoDebugProcess *process = context->process;
   CConnect *connect = context->connect;
   if (!HALDEN_CHECK_AS(process != nullptr, "ndProcess") || connect == nullptr) {
      GuestProgram_Free(context);
      return;
   }
   if (!process->commandShare.empty() && process->vm != 0) {
      LogAndOutput(FormatResourceString(IDS_AUTOMATION_FAILED,
                                        {LoadResourceString(238), process->commandShare}));
      RuxHandle job = RuxVM_RemoveSharedFolder(
         process->vm, PlatCom_BstrToUtf8(process->commandShare.c_str()).c_str(), 0, nullptr, nullptr);
      RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error != 0 && error != RUX_E_FILE_NOT_FOUND) {
         LogAndOutput(FormatResourceString(
            IDS_SHARE_REMOVE_FAILED,
            {process->commandShare, TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
      } else {
         LogAndOutput(LoadResourceString(297));
      }
      /* The share is gone: a later unshare of the start must not remove it again. */
      if (process->commandShare == connect->m_noDebugCommandShare) {
         connect->m_noDebugCommandShare.clear();
      }
      if (connect->m_targetProcess != nullptr && process->commandShare == connect->m_targetProcess->m_commandShare) {
         connect->m_targetProcess->m_commandShare.clear();
      }
   }
   if (connect->m_targetProcess != nullptr) {
      HRESULT hr = connect->UnshareUserFolders(connect->m_targetProcess);
      if (hr != S_OK) {
         HALDEN_REPORT("pConnect->UnshareUserFolders(pConnect->m_targetProcess)", hr, FAILED(hr));
      }
      if (connect->m_targetProcess->m_sessionKind == 1 && process->vm != 0 && !connect->m_cancelled) {
         int32_t state = 0;
         if (Rux_GetProperties(process->vm, RUX_PROPERTY_VM_RECORD_REPLAY_STATE, &state,
                               RUX_PROPERTY_NONE) == 0 &&
             state == 1) {
            Rux_ReleaseHandle(RuxVM_EndRecording(process->vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
         }
      }
   }
   GuestProgram_Free(context);
}

void
GuestProgram_Free(GuestProgramContext *context)
{
   if (context != nullptr) {
      delete context->process;
      delete context;
   }
}
