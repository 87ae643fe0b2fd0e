/*
 * recording.cpp --
 *
 *    A record session after its machine is prepared: the program's guest
 *    path, the recording's name and description, the recording begun on
 *    the worker thread from a snapshot of the machine, the program run in
 *    the guest (a failed start retried), the end of the run, the machine's
 *    notice that the recording stopped, and a cancel of the recording.
 *
 *    The states of a record session and the functions that move it:
 *
 *      preparing ---------- OnPreCommandsDone (m_sessionKind 1) --------> naming
 *      naming   ----------- StartRecordingInGuest posts WM_APP+14 ------> beginning
 *      beginning ---------- BeginRecording: snapshot job done or its
 *                           lazy save (WM_APP+8 posted) --------------> program starting
 *               \---------- BeginRecording fails: cancel step ---------> (ended, no post-record work)
 *      program starting --- RunRecordedProgram; OnGuestProgramJobDone:
 *                           a failed start retried after the pause ---> program starting
 *                           the 17th failure: cancel step ------------> (ended, no post-record work)
 *                           the program's end (WM_APP+5) ------------> program running ended
 *      program ended ------ OnGuestProgramEnded ends the recording ---> stopped
 *      stopped ------------ OnRecordingStopped sets m_recordingStopped,
 *                           posts the cancel step; DoCancel's CleanupVM
 *                           runs the post-record operations -----------> (ended, recording stored)
 *      any named state ---- DoCancel with m_cancelled: WM_APP+17 -------> cancelling
 *      cancelling --------- CancelRecording: program killed, recording
 *                           ended and its snapshot removed, cancel step;
 *                           DoCancel cleans up as a live session ------> (ended, nothing stored)
 *
 *    m_cancelled stays set from the first failure or cancel until the next
 *    start. The UI thread runs StartRecordingInGuest, MakeRecordingName,
 *    RunRecordedProgram and OnGuestProgramEnded; the worker BeginRecording
 *    and CancelRecording; the automation threads the job and event
 *    callbacks. sEventLock guards the two events BeginRecording waits on:
 *    they exist only during its wait, and a late callback finds them NULL.
 */
#include "halden/recording.h"

#include <mutex>

#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/sessionStart.h"
#include "halden/snapshotUtils.h"
#include "halden/utils.h"
#include "halden/vmUtils.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platFileOps.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

namespace {

enum : int32_t {
   EVENTTYPE_SNAPSHOT_START_LAZY_SAVE = 32,
   RECORDING_SNAPSHOT_OPTIONS = 4,
   RECORDING_CLIENT_FLAGS = 4,
   PROGRAM_START_RETRIES = 16,
};

uint32_t sRetryPauseMs = 3000;

/* Guards the two events below; both are NULL but while BeginRecording waits. */
std::mutex sEventLock;
PlatHandle sSnapshotDoneEvent = 0;
PlatHandle sLazySaveEvent = 0;

const HaldenStringRow kRecordingStrings[] = {
   {285, "Running a program in the guest"},
   {356, "Beginning the recording"},
   {395, "Recording %1."},
   {428, "The request could not be handed to the worker thread (error %1)."},
   {463, "The recording's properties could not be made: %1"},
   {464, "Preparing the recording in the virtual machine %1."},
   {467, "Starting %1 in the guest."},
   {468, "The recorded program ended."},
   {471, "Recording of %1"},
   {514, "Starting the program to record"},
   {523, "The notice of the recording's end could not be asked for: %1"},
   {525, "the virtual machine could not save its state for the recording"},
   {528, "Recording of %1"},
   {529, "Recording of %1 started by %2"},
};

bool
EndsWithExe(const std::u16string &name)
{
   return name.size() >= 4 && HaldenEqualNoCase(name.substr(name.size() - 4), u".exe");
}

}  // namespace

void
Recording_AddResources(void)
{
   HaldenStrings_AddTable(kRecordingStrings);
}

void
Recording_SetRetryPause(uint32_t milliseconds)
{
   sRetryPauseMs = milliseconds;
}

/* ---- Naming (UI thread) ---- */

void
CConnect::StartRecordingInGuest()
{
   auto cancel = [this]() {
      m_cancelled = true;
      DoCancel();
   };
   CConfigProperty *pItem = Session_ActiveItem(m_cfgMgr.get(), PROP_GUESTCOMMAND_REPLAY);
   if (pItem == nullptr) {
      return cancel();
   }
   CTargetProcess *process = m_targetProcess;
   if (!HALDEN_CHECK_AS(process != nullptr && process->m_vm != nullptr, "m_targetProcess")) {
      return cancel();
   }
   RuxHandle vm = process->m_vm->m_hVM;
   std::u16string command = pItem->GetValue();
   if (HaldenEqualNoCase(command, STR_GUESTCMD_SHARED)) {
      HRESULT hr = ShareCommandFolder(process, PROP_GUESTCOMMAND_REPLAY);
      if (hr != S_OK) {
         HALDEN_REPORT("ShareCommandFolder(m_targetProcess, PROP_GUESTCOMMAND_REPLAY)", hr, true);
         return cancel();
      }
      process->m_program =
         GetSharedFoldersRoot(vm) + u"\\" + process->m_commandShare + u"\\" + m_projectCommandName;
   } else {
      /* The configured guest path is the program itself. */
      m_projectCommand = command;
      int32_t exists = 0;
      RuxHandle job = RuxVM_FileExistsInGuest(vm, PlatCom_BstrToUtf8(command.c_str()).c_str(), nullptr,
                                              nullptr);
      RuxError error = RuxJob_Wait(job, HALDEN_PROPERTY_GUEST_OBJECT_EXISTS, &exists, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error != 0 || exists == 0) {
         Session_ErrorBox(this, LoadResourceString(310));
         return cancel();
      }
      process->m_program = command;
   }
   MakeRecordingName();
   m_programStartRetries = 0;
   LogAndOutput(FormatResourceString(464, {process->m_vm->m_vmxPath}) + u"\n");
   if (!EnsureWorker() ||
       !PlatMsg_PostThreadMessage(m_workerThreadId, HALDEN_WM_WORKER_BEGIN_RECORDING, 0, 0)) {
      ReportFailure(FormatResourceString(428, {static_cast<int32_t>(PlatError_GetLast())}),
                    HaldenSourceName(__FILE__), __LINE__, E_FAIL, false);
      LogAndOutput(FormatResourceString(429, {LoadResourceString(IDS_FAILURE_NOTICE)}) + u"\n");
      return cancel();
   }
   UpdateCommands(1);
}

void
CConnect::MakeRecordingName()
{
   RuxHandle vm = m_targetProcess != nullptr && m_targetProcess->m_vm != nullptr
                     ? m_targetProcess->m_vm->m_hVM
                     : 0;
   auto fallback = [this]() { m_recordingName = FormatResourceString(471, {u"1"}); };
   SnapshotList snapshots;
   if (!EnumerateSnapshots(vm, false, false, &snapshots)) {
      return fallback();
   }
   OutBstr projectName;
   HRESULT hr = m_targetProject != nullptr ? m_targetProject->get_Name(&projectName) : E_FAIL;
   if (FAILED(hr)) {
      HALDEN_REPORT("m_targetProject->get_Name(&bstrProjName)", hr, true);
      return fallback();
   }
   std::u16string base = FormatResourceString(471, {projectName.Text()});

   SetDebuggerFlavor(0);
   std::u16string programPath, programName;
   hr = GetStartupExecutable(&programPath, &programName);
   RestoreDebuggerFlavor();
   uint32_t binaryType = 0;
   if (hr != S_OK || programName.empty() ||
       !PlatFileOps_GetBinaryType(PlatCom_BstrToUtf8(programPath.c_str()).c_str(), &binaryType)) {
      return fallback();
   }
   std::u16string outputPath, outputName;
   if (GetPrimaryOutput(m_targetProject, &outputPath, &outputName) == S_OK) {
      m_recordingDescription = EndsWithExe(outputName)
                                  ? FormatResourceString(528, {programName})
                                  : FormatResourceString(529, {outputName, programName});
   }

   std::u16string candidate = base;
   int32_t counter = 1;
   for (size_t i = 0; i < snapshots.Size();) {
      if (HaldenEqualNoCase(snapshots[i].displayName, candidate)) {
         candidate = base + FormatMessageText(u" (%1)", {counter});
         counter++;
         i = 0;
      } else {
         i++;
      }
   }
   m_recordingName = candidate;
}

/* ---- Beginning (worker thread) ---- */

void
CConnect::OnSnapshotJobDone(RuxHandle, int type, RuxHandle, void *)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   std::lock_guard<std::mutex> guard(sEventLock);
   if (sSnapshotDoneEvent != 0) {
      PlatEvent_Set(sSnapshotDoneEvent);
   }
}

void
CConnect::OnSnapshotLazySave(RuxHandle, int, RuxHandle, void *)
{
   std::lock_guard<std::mutex> guard(sEventLock);
   if (sLazySaveEvent != 0) {
      PlatEvent_Set(sLazySaveEvent);
   }
}

void
CConnect::BeginRecording()
{
   RuxHandle vm = Session_TargetVM(this);
   if (vm == 0) {
      return;
   }
   std::u16string message;
   RuxError error = Rux_SubscribeToEvents(vm, RUX_EVENTTYPE_VM_STOP_RECORDING, &CConnect::OnRecordingStopped,
                                          this);
   RuxHandle list = RUX_INVALID_HANDLE;
   if (error != 0) {
      message = FormatResourceString(523, {TextFromUtf8(Rux_GetErrorText(error, nullptr))});
   } else if ((error = RuxPropertyList_AllocPropertyList(m_hRuxHost, &list, RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS,
                                                         static_cast<int32_t>(RECORDING_CLIENT_FLAGS),
                                                         RUX_PROPERTY_NONE)) != 0) {
      message = FormatResourceString(463, {TextFromUtf8(Rux_GetErrorText(error, nullptr))});
   } else {
      PlatHandle events[2];
      {
         std::lock_guard<std::mutex> guard(sEventLock);
         sSnapshotDoneEvent = events[0] = PlatEvent_Create(true, false, nullptr);
         sLazySaveEvent = events[1] = PlatEvent_Create(true, false, nullptr);
      }
      RuxHandle job = RuxVM_CreateSnapshot(vm, PlatCom_BstrToUtf8(m_recordingName.c_str()).c_str(),
                                           PlatCom_BstrToUtf8(m_recordingDescription.c_str()).c_str(),
                                           RECORDING_SNAPSHOT_OPTIONS, list, &CConnect::OnSnapshotJobDone,
                                           nullptr);
      Rux_SubscribeToEvents(job, EVENTTYPE_SNAPSHOT_START_LAZY_SAVE, &CConnect::OnSnapshotLazySave, nullptr);
      uint32_t woke = PlatWait_Any(2, events, INFINITE);
      {
         std::lock_guard<std::mutex> guard(sEventLock);
         PlatHandle_Close(sSnapshotDoneEvent);
         PlatHandle_Close(sLazySaveEvent);
         sSnapshotDoneEvent = 0;
         sLazySaveEvent = 0;
      }
      error = RuxJob_GetError(job);
      if (woke == WAIT_OBJECT_0 + 1 && error == RUX_E_UNFINISHED_JOB) {
         error = 0;   /* the machine records although the snapshot is still being saved */
      }
      Rux_CancelEventSubscription(job, EVENTTYPE_SNAPSHOT_START_LAZY_SAVE, &CConnect::OnSnapshotLazySave,
                                  nullptr);
      Rux_ReleaseHandle(job);
      Rux_ReleaseHandle(list);
      if (error == 0) {
         if (!m_cancelled) {
            Session_Line(FormatResourceString(395, {m_recordingName}) + u"\n");
            Session_Relay(CGhostWin::WM_RELAY_RECORD_START, &CConnect::RunRecordedProgram, this);
         }
         return;
      }
      message = FormatResourceString(IDS_AUTOMATION_FAILED,
                                     {LoadResourceString(356),
                                      error == RUX_E_SNAPSHOT_CHECKPOINT
                                         ? LoadResourceString(525)
                                         : TextFromUtf8(Rux_GetErrorText(error, nullptr))});
   }
   if (m_cancelled) {
      return;
   }
   m_cancelled = true;
   StartContext *ctx = Session_NewContext(this, START_MODE_RECORD);
   Session_ErrorBox(this, message);
   Session_PostCancel(ctx);
}

/* ---- The program (UI thread, automation threads) ---- */

void
CConnect::RunRecordedProgram(void *argument)
{
   CConnect *connect = static_cast<CConnect *>(argument);
   CTargetProcess *process = connect != nullptr ? connect->m_targetProcess : nullptr;
   if (process == nullptr || process->m_sessionKind != 1 || connect->m_cancelled) {
      return;
   }
   std::u16string args;
   HRESULT hr = connect->GetCommandArgs(&args);
   if (hr != S_OK) {
      HALDEN_REPORT("pConnect->GetCommandArgs(&cmdArgs)", hr, FAILED(hr));
      return;   /* the session waits for the user's cancel */
   }
   RuxHandle vm = process->m_vm->m_hVM;
   auto *ctx = new GuestProgramContext();
   ctx->connect = connect;
   ctx->process = new NoDebugProcess{vm, process->m_commandShare};
   ctx->generation = Session_CurrentGeneration();
   if (connect->m_programStartRetries % 2 == 0) {
      LogAndOutput(FormatResourceString(467, {process->m_program}) + u"\n");
   }
   /* The job is the callback's: it releases it when the run has ended. */
   (void)RuxVM_RunProgramInGuest(vm, PlatCom_BstrToUtf8(process->m_program.c_str()).c_str(),
                                 PlatCom_BstrToUtf8(args.c_str()).c_str(), HALDEN_RUNPROGRAM_ACTIVATE_WINDOW,
                                 RUX_INVALID_HANDLE, &CConnect::OnGuestProgramJobDone, ctx);
}

/*
 * A failed start of the recorded program (automation thread): retried
 * after the pause up to 16 times, then the session is cancelled with one
 * error box. The run's context is freed here.
 */
void
CConnect::OnRecordedProgramFailed(GuestProgramContext *ctx, RuxError error)
{
   CConnect *connect = ctx->connect;
   LogMessage(FormatMessageText(u"Unable to start the application in record mode. %1.\n",
                                {TextFromUtf8(Rux_GetErrorText(error, nullptr))}));
   int32_t n = connect->m_programStartRetries++;
   if (n < PROGRAM_START_RETRIES) {
      GuestProgram_Free(ctx);
      PlatClock_SleepMs(sRetryPauseMs);
      Session_Relay(CGhostWin::WM_RELAY_RECORD_START, &CConnect::RunRecordedProgram, connect);
      return;
   }
   connect->m_cancelled = true;
   auto *cancel = new StartContext();
   cancel->connect = connect;
   cancel->mode = START_MODE_RECORD;
   cancel->generation = ctx->generation;
   GuestProgram_Free(ctx);
   Session_PostCancel(cancel);
   Session_ErrorBox(connect, Session_AutomationText(514, error));
}

/* ---- The machine's notice and the cancel ---- */

void
CConnect::OnRecordingStopped(RuxHandle, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_VM_STOP_RECORDING) {
      return;
   }
   CConnect *connect = static_cast<CConnect *>(clientData);
   if (!HALDEN_CHECK_AS(connect != nullptr, "pConnect")) {
      return;
   }
   RuxHandle vm = Session_TargetVM(connect);
   if (vm == 0) {
      HALDEN_REPORT("m_targetProcess", E_FAIL, false);
      return;
   }
   RuxError error = Rux_CancelEventSubscription(vm, RUX_EVENTTYPE_VM_STOP_RECORDING, &CConnect::OnRecordingStopped,
                                                connect);
   if (error != 0) {
      Session_Line(Session_AutomationText(524, error) + u"\n");
   }
   if (connect->m_cancelled) {
      return;
   }
   Session_Line(FormatResourceString(522, {connect->m_recordingName}) + u"\n");
   connect->m_recordingStopped = true;
   StartContext *ctx = Session_NewContext(connect, START_MODE_RECORD);
   if (!Session_Relay(CGhostWin::WM_RELAY_RECORDING_STOPPED, &CConnect::OnCancelStep, ctx)) {
      delete ctx;
   }
}

void
CConnect::CancelRecording()
{
   RuxHandle vm = 0;
   std::u16string vmPath, programName;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      if (m_targetProcess != nullptr && m_targetProcess->m_vm != nullptr) {
         vm = m_targetProcess->m_vm->m_hVM;
         vmPath = m_targetProcess->m_vm->m_vmxPath;
         programName = m_projectCommandName;
         if (programName.empty()) {
            const std::u16string &program = m_targetProcess->m_program;
            size_t cut = program.find_last_of(u'\\');
            programName = cut == std::u16string::npos ? program : program.substr(cut + 1);
         }
      }
   }
   RuxError error = Rux_CancelEventSubscription(vm, RUX_EVENTTYPE_VM_STOP_RECORDING, &CConnect::OnRecordingStopped,
                                                this);
   if (error != 0 && error != RUX_E_INVALID_ARG) {
      LogMessage(Session_AutomationText(524, error));
   }
   if (!programName.empty()) {
      KillGuestProcessByName(vm, programName);
   }
   if (!EndActiveRecordReplay(vmPath, vm, false) && !m_recordingName.empty()) {
      Session_Line(FormatResourceString(401, {m_recordingName}) + u"\n");
   }
   HRESULT hr = UnshareUserFolders(m_targetProcess);
   if (hr != S_OK) {
      HALDEN_REPORT("UnshareUserFolders(m_targetProcess)", hr, FAILED(hr));
   }
   hr = UnshareCommandFolder(m_targetProcess);
   if (hr != S_OK) {
      HALDEN_REPORT("UnshareCommandFolder(m_targetProcess)", hr, FAILED(hr));
   }
   bool have;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      have = m_targetProcess != nullptr;
      if (have) {
         m_targetProcess->m_sessionKind = 0;
      }
   }
   if (have) {
      Session_PostCancel(Session_NewContext(this, START_MODE_RECORD));
   }
}
