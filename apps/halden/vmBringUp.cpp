/*
 * vmBringUp.cpp --
 *
 *    Bringing the start's virtual machine up on the add-in's worker
 *    thread (open, end a recording or replay it is still in, revert,
 *    power on, the debugging switch, the wait for the guest tools) and
 *    the guest login on the automation library's threads, which hands the
 *    start back to the user-interface thread (OnGuestLoggedIn).
 *
 *    Every callback here tests its context's generation first: a context
 *    of a cancelled start is freed with its job and nothing else happens,
 *    so a late callback never acts on a newer start's machine.
 */
#include <chrono>
#include <thread>

#include "halden/configMgr.h"
#include "halden/credentials.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/sessionStart.h"
#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platMessageBox.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"

namespace {

/* Whether ctx belongs to a start that is still going on; frees it when not. */
bool
StillCurrent(StartContext *ctx)
{
   if (ctx != nullptr && ctx->connect != nullptr && Session_IsCurrent(ctx->generation)) {
      CConnect *connect = ctx->connect;
      if (ctx->mode == START_MODE_NODEBUG) {
         return true;
      }
      std::lock_guard<std::mutex> guard(connect->m_targetLock);
      if (connect->m_targetProcess != nullptr) {
         return true;
      }
   }
   delete ctx;
   return false;
}

/* The guest credentials of a login; the password is wiped when it goes. */
struct GuestCredentials {
   std::u16string userName;
   std::u16string password;
   bool remember = false;
   ~GuestCredentials() { std::fill(password.begin(), password.end(), u'\0'); }
};

/* Waits for job and releases it; its error. */
RuxError
WaitJob(RuxHandle job)
{
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   return error;
}

void OnUserLoggedIn(RuxHandle job, int type, RuxHandle info, void *clientData);

}  // namespace

/* ---- Step 2: the worker thread ---- */

bool
CConnect::EndActiveRecordReplay(const std::u16string &, RuxHandle vm, bool ask)
{
   if (vm == 0) {
      return false;
   }
   int32_t state = 0;
   RuxError error = Rux_GetProperties(vm, RUX_PROPERTY_VM_RECORD_REPLAY_STATE, &state,
                                      RUX_PROPERTY_NONE);
   if (error != 0) {
      LogAndOutput(Session_AutomationText(379, error));
      return true;
   }
   if (state == 1) {
      RuxHandle snapshot = 0;
      error = RuxVM_GetCurrentSnapshot(vm, &snapshot);
      if (error != 0) {
         LogAndOutput(Session_AutomationText(362, error));
         return true;
      }
      char *name = nullptr;
      char *description = nullptr;
      int32_t uid = 0;
      error = Rux_GetProperties(snapshot, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, &name,
                                RUX_PROPERTY_SNAPSHOT_UID, &uid, RUX_PROPERTY_SNAPSHOT_DESCRIPTION,
                                &description, RUX_PROPERTY_NONE);
      CRuxHandleGuard snapshotGuard(snapshot);
      std::u16string snapshotName = TextFromUtf8(name != nullptr ? name : "");
      Rux_FreeBuffer(name);
      Rux_FreeBuffer(description);
      if (error != 0) {
         LogAndOutput(Session_AutomationText(379, error));
         return true;
      }
      if (ask &&
          ShowMessageAndLog(FormatResourceString(397, {snapshotName}), LoadResourceString(363),
                            m_hVSWindow, PLAT_MB_YESNO | 0x30) != PLAT_IDYES) {
         return true;
      }
      error = WaitJob(RuxVM_EndRecording(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
      if (error != 0) {
         Session_ErrorBox(this, Session_AutomationText(394, error));
         return true;
      }
      if (!ask) {
         /* A recording ended without asking is discarded with its snapshot. */
         error = WaitJob(RuxVM_RemoveSnapshot(vm, snapshot, 0, nullptr, nullptr));
         if (error == 0) {
            LogAndOutput(LoadResourceString(466));
            return true;
         }
         LogAndOutput(FormatResourceString(465, {TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
         HALDEN_REPORT("RuxVM_RemoveSnapshot(vmHandle, hSnapshot, 0, NULL, NULL)", E_FAIL, false);
      }
      m_recordingName = snapshotName;
      m_recordingUid = uid;
      LogAndOutput(LoadResourceString(401));
      return true;
   }
   if (state == 2) {
      if (ask && ShowMessageAndLog(LoadResourceString(430), LoadResourceString(433), m_hVSWindow,
                                   PLAT_MB_YESNO | 0x30) != PLAT_IDYES) {
         return true;
      }
      if (WaitJob(RuxVM_EndReplay(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr)) != 0) {
         Session_ErrorBox(this, LoadResourceString(432));
         return true;
      }
      LogAndOutput(LoadResourceString(431));
      return true;
   }
   return state != 0;
}

void
CConnect::BringUpVM(int32_t startMode, uint32_t generation)
{
   if (!Session_IsCurrent(generation)) {
      return;   /* cancelled before the worker came to it */
   }
   StartContext *ctx = Session_NewContext(this, startMode);
   ctx->generation = generation;
   Session_Line(LoadResourceString(206));
   auto abort = [&]() {
      {
         std::lock_guard<std::mutex> guard(m_targetLock);
         if (m_targetProcess != nullptr) {
            m_targetProcess->m_sessionKind = 0;
         }
      }
      Session_PostCancel(ctx);
   };

   RuxHandle job = RuxVM_OpenEx(m_hRuxHost, PlatCom_BstrToUtf8(m_vmPath.c_str()).c_str(), 1,
                                RUX_INVALID_HANDLE, nullptr, nullptr);
   RuxHandle vm = 0;
   RuxError error = RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &vm, RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(job);
   if (error != 0 || vm == 0) {
      Session_ErrorBox(this, Session_AutomationText(IDS_OPEN_VM_FAILED, error));
      return abort();
   }
   bool stored = false;
   if (startMode == START_MODE_NODEBUG) {
      m_noDebugVM = vm;
      stored = true;
   } else {
      bool current = Session_IsCurrent(generation);
      std::lock_guard<std::mutex> guard(m_targetLock);
      if (current && m_targetProcess != nullptr && m_targetProcess->m_vm != nullptr) {
         m_targetProcess->m_vm->m_hVM = vm;
         m_targetProcess->m_vm->m_vmxPath = m_vmPath;
         stored = true;
      }
   }
   if (!stored) {
      Rux_ReleaseHandle(vm);   /* the start was cancelled meanwhile */
      return abort();
   }
   if (EndActiveRecordReplay(m_vmPath, vm, true)) {
      return abort();
   }

   std::u16string value;
   CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
   CConfigProperty *pItem = nullptr;
   if (startMode == START_MODE_DEBUG && pCfg != nullptr &&
       (pItem = pCfg->GetPropById(PROP_START_MODE)) != nullptr &&
       HaldenEqualNoCase(pItem->GetValue(), STR_YES)) {
      Session_Line(LoadResourceString(207));
      RuxHandle snapshot = GetNonReplayableSnapshot(vm);
      if (snapshot == 0) {
         Session_ErrorBox(this, LoadResourceString(253));
         return abort();
      }
      error = WaitJob(RuxVM_RevertToSnapshot(vm, snapshot,
                                             HALDEN_VMPOWEROP_LAUNCH_GUI | HALDEN_VMPOWEROP_GUI_PERSISTENT,
                                             RUX_INVALID_HANDLE, nullptr, nullptr));
      Rux_ReleaseHandle(snapshot);
      if (error != 0) {
         Session_ErrorBox(this, Session_AutomationText(246, error));
         return abort();
      }
   }
   if (startMode == START_MODE_RECORD && pCfg != nullptr &&
       (pItem = pCfg->GetPropById(PROP_BASE_SNAPSHOT_FOR_RECORDING)) != nullptr &&
       !HaldenEqualNoCase(pItem->GetValue(), LoadResourceString(503))) {
      std::u16string name = pItem->GetValue();
      Session_Line(FormatResourceString(526, {name}));
      RuxHandle snapshot = 0;
      error = RuxVM_GetNamedSnapshot(vm, PlatCom_BstrToUtf8(name.c_str()).c_str(), &snapshot);
      if (error != 0 || snapshot == 0) {
         Session_ErrorBox(this, FormatResourceString(510, {name, TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
         return abort();
      }
      error = WaitJob(RuxVM_RevertToSnapshot(vm, snapshot,
                                             HALDEN_VMPOWEROP_LAUNCH_GUI | HALDEN_VMPOWEROP_GUI_PERSISTENT,
                                             RUX_INVALID_HANDLE, nullptr, nullptr));
      Rux_ReleaseHandle(snapshot);
      if (error != 0) {
         Session_ErrorBox(this, Session_AutomationText(246, error));
         return abort();
      }
   }

   int32_t power = 0;
   error = Rux_GetProperties(vm, RUX_PROPERTY_VM_POWER_STATE, &power, RUX_PROPERTY_NONE);
   if (error != 0) {
      Session_ErrorBox(this, Session_AutomationText(278, error));
      return abort();
   }
   if ((power & (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) == 0) {
      error = WaitJob(RuxVM_PowerOn(vm,
                                    HALDEN_VMPOWEROP_START_VM_PAUSED | HALDEN_VMPOWEROP_LAUNCH_GUI |
                                       HALDEN_VMPOWEROP_GUI_PERSISTENT,
                                    RUX_INVALID_HANDLE, nullptr, nullptr));
      if (error == 0) {
         WaitJob(RuxVM_EndReplay(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
         error = WaitJob(RuxVM_Unpause(vm, 0, RUX_INVALID_HANDLE, nullptr, nullptr));
      }
      if (error != 0) {
         Session_ErrorBox(this, Session_AutomationText(249, error));
         return abort();
      }
   }
   if (startMode == START_MODE_RECORD) {
      char *flag = nullptr;
      job = RuxVM_ReadVariable(vm, HALDEN_VM_RUNTIME_CONFIG_VARIABLE, "isolation.tools.dervask.disable", 0,
                               nullptr, nullptr);
      error = RuxJob_Wait(job, HALDEN_PROPERTY_VM_VARIABLE_STRING, &flag, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error != 0) {
         Session_ErrorBox(this, FormatResourceString(429, {TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
         Rux_FreeBuffer(flag);
         return abort();
      }
      bool off = flag != nullptr && HaldenEqualNoCase(TextFromUtf8(flag), u"true");
      Rux_FreeBuffer(flag);
      if (off) {
         Session_ErrorBox(this, FormatResourceString(548, {GetVMName(vm), LoadResourceString(547)}));
         return abort();
      }
   }
   Session_Line(LoadResourceString(208));
   m_loginRetries = 0;
   (void)RuxVM_WaitForToolsInGuest(vm, HALDEN_TOOLS_WAIT_SECONDS, &CConnect::OnToolsJobDone, ctx);
}

/* ---- Step 3: the automation threads ---- */

void
CConnect::OnToolsJobDone(RuxHandle job, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{job};   /* the callback releases its job */
   StartContext *ctx = static_cast<StartContext *>(clientData);
   if (!StillCurrent(ctx)) {
      return;
   }
   CConnect *connect = ctx->connect;
   if (ctx->mode == START_MODE_RECORD && connect->m_cancelled) {
      delete ctx;
      return;
   }
   RuxError error = RuxJob_GetError(job);
   if (error != 0) {
      if (error != RUX_E_VM_NOT_RUNNING) {
         Session_ErrorBox(connect, LoadResourceString(210));
      }
      connect->m_cancelled = true;
      Session_PostCancel(ctx);
      return;
   }
   Session_Line(LoadResourceString(209));
   HRESULT hr = OnToolsReady(ctx);
   if (FAILED(hr)) {
      HALDEN_REPORT("OnToolsReady(ctx)", hr, true);
      connect->m_cancelled = true;
      Session_PostCancel(ctx);
   }
}

HRESULT
CConnect::OnToolsReady(void *context)
{
   StartContext *ctx = static_cast<StartContext *>(context);
   if (!StillCurrent(ctx)) {
      return S_OK;
   }
   CConnect *connect = ctx->connect;
   RuxHandle vm = Session_StartVM(ctx);
   if (ctx->mode != START_MODE_NODEBUG) {
      RuxError error = Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_POWER_STATE_CHANGED,
                                             &CConnect::OnPowerStateChanged, connect);
      if (error != 0) {
         Session_Line(Session_AutomationText(259, error));
      }
   }
   GuestCredentials login;
   std::u16string uuid = GetVMUuid(vm);
   if (!GetGuestCredentials(uuid, GetVMName(vm), false,
                            static_cast<PlatHwnd>(reinterpret_cast<uintptr_t>(connect->m_hVSWindow)),
                            &login.userName, &login.password, &login.remember) ||
       login.userName.empty()) {
      Session_ErrorBox(connect, LoadResourceString(540));
      Session_PostCancel(ctx);
      return S_OK;
   }
   connect->m_rememberLogin = login.remember;
   std::string password = PlatCom_BstrToUtf8(login.password.c_str());
   /* The job goes with its callback, which releases it. */
   (void)RuxVM_LoginInGuest(vm, PlatCom_BstrToUtf8(login.userName.c_str()).c_str(), password.c_str(),
                            HALDEN_LOGIN_REQUIRE_INTERACTIVE, &CConnect::OnLoginJobDone, ctx);
   std::fill(password.begin(), password.end(), '\0');
   Session_Line(LoadResourceString(211));
   return S_OK;
}

void
CConnect::OnLoginJobDone(RuxHandle job, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{job};   /* the callback releases its job */
   StartContext *ctx = static_cast<StartContext *>(clientData);
   if (!StillCurrent(ctx)) {
      return;
   }
   CConnect *connect = ctx->connect;
   RuxHandle vm = Session_StartVM(ctx);
   RuxError error = RuxJob_GetError(job);
   if (error == 0) {
      if (connect->m_rememberLogin.exchange(false)) {
         RememberGuestCredentials(GetVMUuid(vm));   /* typed for this login */
      }
      Session_Line(LoadResourceString(212));
      if (!Session_Relay(CGhostWin::WM_RELAY_GUEST_LOGGED_IN, &CConnect::OnGuestLoggedIn, ctx)) {
         delete ctx;
      }
      return;
   }
   if (error == RUX_E_INTERACTIVE_SESSION_NOT_PRESENT) {
      if (connect->m_loginRetries++ < 5) {
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         OnToolsReady(ctx);
         return;
      }
      std::u16string name = GetVMName(vm);
      if (!name.empty()) {
         ShowMessageAndLog(FormatResourceString(427, {name}), LoadResourceString(IDS_PRODUCT_NAME),
                           connect->m_hVSWindow, 0x40);
         Session_Line(LoadResourceString(295));
         (void)RuxVM_WaitForUserActionInGuest(vm, HALDEN_USERACTION_LOGIN, -1, RUX_INVALID_HANDLE,
                                              &OnUserLoggedIn, ctx);
      } else {
         Session_ErrorBox(connect, FormatMessageText(u"%1 %2", {LoadResourceString(IDS_READ_VM_NAME),
                                                                LoadResourceString(213)}));
         Session_PostCancel(ctx);
      }
      return;
   }
   LogMessage(Session_AutomationText(213, error));
   bool removedFromPrefs = false;
   if (RemoveGuestCredentials(GetVMUuid(vm), &removedFromPrefs)) {
      Session_ErrorBox(connect, FormatResourceString(IDS_AUTOMATION_FAILED,
                                                     {LoadResourceString(213), LoadResourceString(354)}));
      OnToolsReady(ctx);
   } else {
      Session_ErrorBox(connect, Session_AutomationText(213, error));
      Session_PostCancel(ctx);
   }
}

namespace {

/* The user logged into the guest after the box asked for it: the login again. */
void
OnUserLoggedIn(RuxHandle job, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{job};   /* the callback releases its job */
   StartContext *ctx = static_cast<StartContext *>(clientData);
   RuxError error = RuxJob_GetError(job);
   if (error != 0 && ctx != nullptr && ctx->connect != nullptr) {
      Session_ErrorBox(ctx->connect, Session_AutomationText(213, error));
   }
   if (!StillCurrent(ctx)) {
      return;
   }
   if (error != 0) {
      Session_PostCancel(ctx);   /* no login will come: the start ends instead of asking forever */
      return;
   }
   CConnect::OnToolsReady(ctx);
}

}  // namespace
