/*
 * debuggerLaunch.cpp --
 *
 *    The last step of a live debugging start, on the user-interface
 *    thread: the remote debugging monitor started in the guest, the
 *    startup project's debug settings pointed at it, the environment's
 *    debugger started with Go, and the settings put back. The settings
 *    differ from the user's only inside LaunchDebugger.
 */
#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/guestJobs.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platClock.h"
#include "platform/platMessageBox.h"

namespace {

// Turns the end of the guest's preparatory commands into a running remote debugger. Control enters
// at OnPreCommandsDone with a heap-allocated job; it starts the monitor, stores the machine string
// in the target process and calls LaunchDebugger. That method checks project and program, saves
// the debug settings, overwrites them, calls Go until it succeeds or the user gives up, and writes
// the saved values back. The sign of its result tells the caller whether the user still has to be
// informed.
const char16_t LANGUAGE_CPP[] = u"{B5E9BD32-6D3E-4B5D-925E-8A43B79820B4}";
const char16_t LANGUAGE_MANAGED_CPP[] = u"{B5E9BD36-6D3E-4B5D-925E-8A43B79820B4}";
const char16_t OLD_GUEST_OS[] = u"Windows 98";

enum : int32_t {
   REMOTE_DEBUGGER_FLAVOR = 1,
   DBG_REMOTE = 1,
   DBG_REMOTE_TCPIP = 2,
   DBG_NATIVE_ONLY = 0,
   DBG_AUTO = 3,
   GO_TRIES = 5,
};

/* The milliseconds between two tries of Go (tests shorten them). */
uint32_t sGoRetryWaitMs = 1000;

/* The project's saved debug settings, as LaunchDebugger restores them. */
struct SavedCppSettings {
   // Filled by the getters before any setter runs. The non-C++ branch keeps its values in
   // managedSaved instead.
   OutBstr command, remoteMachine, remoteCommand;
   int32_t flavor = 0, remote = 0, type = 0;
};

}  // namespace

/* Test hook: the wait between two tries of Go. */
void
DebuggerLaunch_SetGoRetryWait(uint32_t milliseconds)
{
   sGoRetryWaitMs = milliseconds;
}

// Owns the job and deletes it on every path, so connect and result are copied out first. A
// negative result is reported even if the session has since changed; a stale session with a
// positive result is stopped without a message.
void
CConnect::OnPreCommandsDone(void *argument)
{
   auto *job = static_cast<CommandLineJob *>(argument);
   if (!HALDEN_CHECK_AS(job != nullptr && job->connect != nullptr, "pJob")) {
      delete job;
      return;
   }
   CConnect *connect = job->connect;
   int32_t result = job->result;
   bool stale = !Session_IsCurrent(job->generation);
   CTargetProcess *process = connect->m_targetProcess;
   if (result < 0) {
      Session_ErrorBox(connect, LoadResourceString(197));
      connect->StopTargetProcess(false);
   } else if (stale) {
      if (result > 0) {
         connect->StopTargetProcess(false);
      }
   } else if (process == nullptr) {
      /* nothing left to launch for */
   } else if (process->m_sessionKind == 1) {
      // Recording takes over from here, and this path returns without the UpdateCommands call at
      // the end.
      delete job;
      connect->StartRecordingInGuest();
      return;
   } else {
      std::u16string monitorName, monitorPath, osType, guestName;
      RuxHandle vm = process->m_vm->m_hVM;
      if (Session_ActiveValue(connect->m_cfgMgr.get(), PROP_MONITOR_NAME, &monitorName) &&
          Session_ActiveValue(connect->m_cfgMgr.get(), PROP_DEBUG_MONITOR, &monitorPath) &&
          HALDEN_CALL_AS(GetGuestOSType(vm, connect->m_hVSWindow, &osType), "GetGuestOSType") == S_OK &&
          HALDEN_CALL_AS(GetGuestName(vm, connect->m_hVSWindow, &guestName), "GetGuestName") == S_OK) {
         // With monitor "mon" and guest "BOX" this gives "mon@BOX", or "BOX:4015" on the old
         // system. It has to be set before LaunchDebugger, which prefers the process's own string
         // to its argument.
         process->m_remoteMachine = osType.find(OLD_GUEST_OS) != std::u16string::npos
                                       ? guestName + u":4015"
                                       : monitorName + u"@" + guestName;
         HRESULT hr = RunMonitor(vm, connect->m_hRuxHost, connect->m_hVSWindow, monitorPath, monitorName,
                                 guestName, &process->m_monitorShare, &process->m_monitorProcId);
         // Any code other than S_OK, S_FALSE included, ends the start here.
         if (hr != S_OK) {
            HALDEN_REPORT("RunMonitor(...)", hr, FAILED(hr));
            connect->StopTargetProcess(false);   /* nothing is left to wait for */
         } else {
            LogAndOutput(LoadResourceString(226));
            int32_t launched = connect->LaunchDebugger(process->m_remoteMachine);
            // Process and machine are registered after Go has succeeded, so a failed start leaves
            // no entry in either list.
            if (launched == 0) {
               process->m_vm->m_processes.push_back(process);
               connect->m_vmList.push_back(process->m_vm);
            } else {
               // A positive result means LaunchDebugger has already told the user, so the boxes
               // are kept for negative ones.
               if (launched < 0) {
                  Session_ErrorBox(connect, LoadResourceString(227));
                  Session_ErrorBox(connect, LoadResourceString(197));
               }
               connect->StopTargetProcess(false);
            }
         }
      }
   }
   delete job;
   connect->UpdateCommands(1);
}

// Returns 0 once the debugger runs, 1 when the user has been told or has declined another try, and
// a negative HRESULT for a failure not yet shown. The steps down to the language check leave the
// project's debug settings alone, so their early returns have nothing to put back.
int32_t
CConnect::LaunchDebugger(const std::u16string &qualifier)
{
   EnableDebugCommands(false);
   CTargetProcess *process = m_targetProcess;
   if (!HALDEN_CHECK_AS(process != nullptr && m_targetProject != nullptr, "m_targetProcess")) {
      return E_FAIL;
   }
   PlatComPtr<ConfigurationManager> pCfgMgr;
   PlatComPtr<Configuration> pActive;
   VARIANT_BOOL runnable = VARIANT_FALSE;
   // The chain stops at the first failure, so each pointer is known to be non-null before the next
   // call goes through it.
   if (!HALDEN_CALL_OBJ(m_targetProject->get_ConfigurationManager(&pCfgMgr), pCfgMgr) ||
       !HALDEN_CALL_OBJ(pCfgMgr->get_ActiveConfiguration(&pActive), pActive) ||
       FAILED(HALDEN_CALL(pActive->get_IsRunable(&runnable)))) {
      return E_FAIL;
   }
   if (runnable == VARIANT_FALSE) {
      Session_ErrorBox(this, LoadResourceString(186));
      return 1;
   }
   RuxHandle vm = process->m_vm->m_hVM;
   std::u16string guestCommand, guestProgram;
   if (!Session_ActiveValue(m_cfgMgr.get(), PROP_GUESTCOMMAND_REMOTE, &guestCommand)) {
      return E_FAIL;
   }
   // For the shared setting the path is put together from root, share and command name: root "R",
   // share "S" and "app.exe" give "R\S\app.exe". Any other value is taken as a path in the guest
   // and must exist there.
   if (HaldenEqualNoCase(guestCommand, STR_GUESTCMD_SHARED)) {
      guestProgram = GetSharedFoldersRoot(vm) + u"\\" + process->m_commandShare + u"\\" + m_projectCommandName;
   } else {
      int32_t exists = 0;
      RuxHandle job = RuxVM_FileExistsInGuest(vm, PlatCom_BstrToUtf8(guestCommand.c_str()).c_str(),
                                              nullptr, nullptr);
      RuxError error = RuxJob_Wait(job, HALDEN_PROPERTY_GUEST_OBJECT_EXISTS, &exists, RUX_PROPERTY_NONE);
      // Released before the outcome is examined, so both the error return and the normal path free
      // the handle.
      Rux_ReleaseHandle(job);
      if (error != 0 || exists == 0) {
         Session_ErrorBox(this, LoadResourceString(310));
         return 1;
      }
      guestProgram = guestCommand;
   }
   std::u16string started = FormatResourceString(205, {guestProgram});
   // The order of preference is the process's stored string, then the argument, then a name built
   // from the active configuration and the guest.
   std::u16string remoteMachine = !process->m_remoteMachine.empty() ? process->m_remoteMachine : qualifier;
   if (remoteMachine.empty()) {
      std::u16string monitorName, guestName;
      if (!Session_ActiveValue(m_cfgMgr.get(), PROP_MONITOR_NAME, &monitorName) ||
          HALDEN_CALL_AS(GetGuestName(vm, m_hVSWindow, &guestName), "GetGuestName") != S_OK) {
         return E_FAIL;
      }
      remoteMachine = monitorName + u"@" + guestName;
   }
   PlatComPtr<_DTE> pDTE = HeldDTE();
   PlatComPtr<Debugger> pDebugger;
   if (!HALDEN_CHECK_AS(pDTE != nullptr, "pDTE") ||
       !HALDEN_CALL_OBJ(pDTE->get_Debugger(&pDebugger), pDebugger)) {
      return E_FAIL;
   }
   std::u16string language;
   if (GetProjectLanguage(m_targetProject, &language) != S_OK) {
      Session_ErrorBox(this, LoadResourceString(118));
      return 1;
   }
   if (!HALDEN_CHECK_AS(!language.empty(), "!language.IsEmpty()")) {
      return E_FAIL;
   }
   bool cpp = language == LANGUAGE_CPP || language == LANGUAGE_MANAGED_CPP;

   PlatComPtr<VCDebugSettings> pSettings;
   SavedCppSettings saved;
   PlatComPtr<Properties> pProps;
   // The order is fixed: the writes further down address these properties by index, 0 to 3, and
   // managed and managedSaved run parallel to this array.
   static const char16_t *const managedNames[] = {u"RemoteDebugEnabled", u"StartAction",
                                                  u"RemoteDebugMachine", u"StartProgram"};
   PlatComPtr<Property> managed[4];
   VARIANT managedSaved[4];
   // All four must be valid empty variants before the first failure can occur, because the error
   // path clears every one, including those not yet read.
   for (VARIANT &v : managedSaved) {
      VariantInit(&v);
   }
   HRESULT hr = S_OK;
   if (cpp) {
      PlatComPtr<VCConfiguration> pVCCfg;
      PlatComPtr<VCProject> pVCProj;
      std::u16string osType;
      if (GetVCInterfaces(m_targetProject, &pSettings, &pVCCfg, &pVCProj) != S_OK ||
          GetGuestOSType(vm, m_hVSWindow, &osType) != S_OK) {
         return E_FAIL;
      }
      bool old = osType.find(OLD_GUEST_OS) != std::u16string::npos;
      OwnedBstr machine(remoteMachine), command(guestProgram);
      // Evaluation runs left to right and stops at the first failure. All six getters come before
      // the first setter; a setter moved above its getter would make the saved value the altered
      // one.
      if (FAILED(hr = HALDEN_CALL(pSettings->get_Command(&saved.command))) ||
          FAILED(hr = HALDEN_CALL(pSettings->get_DebuggerFlavor(&saved.flavor))) ||
          FAILED(hr = HALDEN_CALL(pSettings->get_Remote(&saved.remote))) ||
          FAILED(hr = HALDEN_CALL(pSettings->get_DebuggerType(&saved.type))) ||
          FAILED(hr = HALDEN_CALL(pSettings->get_RemoteMachine(&saved.remoteMachine))) ||
          FAILED(hr = HALDEN_CALL(pSettings->get_RemoteCommand(&saved.remoteCommand))) ||
          FAILED(hr = HALDEN_CALL(pSettings->put_DebuggerFlavor(REMOTE_DEBUGGER_FLAVOR))) ||
          FAILED(hr = HALDEN_CALL(pSettings->put_Remote(old ? DBG_REMOTE_TCPIP : DBG_REMOTE))) ||
          FAILED(hr = HALDEN_CALL(pSettings->put_DebuggerType(old ? DBG_NATIVE_ONLY : DBG_AUTO))) ||
          FAILED(hr = HALDEN_CALL(pSettings->put_RemoteMachine(BSTR(machine)))) ||
          FAILED(hr = HALDEN_CALL(pSettings->put_RemoteCommand(BSTR(command))))) {
         return hr;
      }
   } else {
      if (!HALDEN_CALL_OBJ(pActive->get_Properties(&pProps), pProps)) {
         return E_FAIL;
      }
      // Every property is found and its value saved before any is written, so a failure on the
      // third, say, leaves the project as it was.
      for (int i = 0; i < 4; i++) {
         OwnedBstr name(managedNames[i]);
         if (!HALDEN_CALL_OBJ(pProps->Item(TextVariant(BSTR(name)), &managed[i]), managed[i]) ||
             FAILED(HALDEN_CALL(managed[i]->get_Value(&managedSaved[i])))) {
            for (VARIANT &v : managedSaved) {
               VariantClear(&v);
            }
            return E_FAIL;
         }
      }
      VARIANT enabled;
      VariantInit(&enabled);
      enabled.vt = VT_I2;
      // COM's true has all bits set, hence -1, carried here in a 16-bit integer.
      enabled.iVal = -1;
      OwnedBstr action(u"1"), machine(remoteMachine), program(guestProgram);
      HALDEN_CALL(managed[0]->put_Value(enabled));
      HALDEN_CALL(managed[1]->put_Value(TextVariant(BSTR(action))));
      HALDEN_CALL(managed[2]->put_Value(TextVariant(BSTR(machine))));
      HALDEN_CALL(managed[3]->put_Value(TextVariant(BSTR(program))));
   }

   int32_t result = 0;
   // One round is five calls with four waits between them, about 4 seconds at the default of 1000
   // ms. The fifth failure asks the user; Yes sets the count back to 0 for another full round.
   for (int tries = 0;;) {
      // VARIANT_FALSE makes Go return without waiting for a break or the end of debugging. Waiting
      // would hold back the restoring below for that long.
      hr = pDebugger->Go(VARIANT_FALSE);
      if (SUCCEEDED(hr)) {
         break;
      }
      char line[64];
      snprintf(line, sizeof line, "Debugger->Go failed with error 0x%x.\n", static_cast<unsigned>(hr));
      LogMessage(TextFromUtf8(line));
      if (++tries < GO_TRIES) {
         PlatClock_SleepMs(sGoRetryWaitMs);
         continue;
      }
      if (ShowMessageAndLog(LoadResourceString(289), LoadResourceString(IDS_CAPTION), m_hVSWindow,
                            PLAT_MB_YESNO | PLAT_MB_ICONERROR) != PLAT_IDYES) {
         LogAndOutput(LoadResourceString(197));
         // Leaves the loop instead of the function, because the settings must still be restored
         // after the user declines.
         result = 1;
         break;
      }
      tries = 0;
   }
   if (result == 0) {
      LogAndOutput(started + u"\n");
   }

   // Runs whether Go succeeded or was given up, using the same cpp flag that chose how the
   // settings were saved.
   if (cpp) {
      OwnedBstr machine(saved.remoteMachine.Text()), command(saved.remoteCommand.Text()),
         debugCommand(saved.command.Text());
      HALDEN_CALL(pSettings->put_Remote(saved.remote));
      HALDEN_CALL(pSettings->put_DebuggerType(saved.type));
      HALDEN_CALL(pSettings->put_RemoteMachine(BSTR(machine)));
      HALDEN_CALL(pSettings->put_RemoteCommand(BSTR(command)));
      HALDEN_CALL(pSettings->put_DebuggerFlavor(saved.flavor));
      HALDEN_CALL(pSettings->put_Command(BSTR(debugCommand)));
   } else {
      for (int i = 0; i < 4; i++) {
         HALDEN_CALL(managed[i]->put_Value(managedSaved[i]));
         // Frees whatever the variant holds, so it must follow the write that uses it.
         VariantClear(&managedSaved[i]);
      }
   }
   return result;
}
