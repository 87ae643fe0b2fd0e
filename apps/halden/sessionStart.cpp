/*
 * sessionStart.cpp --
 *
 *    The start of a session in a virtual machine: the command handlers
 *    of a live debugging start (DoStart) and of a record start (DoRecord),
 *    the records of the machine and of the guest process they create, the
 *    worker thread that runs the long steps, and the hand-over of one start
 *    from step to step across threads.
 *
 *    A start is a chain of steps, each on its own kind of thread:
 *
 *      1  DoStart / DoRecord: checks, the records        UI thread
 *      2  BringUpVM: open, revert, power on, tools wait  worker thread
 *      3  OnToolsJobDone, OnToolsReady, OnLoginJobDone   automation threads
 *      4  OnGuestLoggedIn: shared folders, OS check,     UI thread
 *         folder sharing, start of the file copies
 *      5  file copies, then the pre-debug command lines  automation threads
 *         (OnFilesCopied on the UI thread between them)
 *      6  OnPreCommandsDone: monitor, the environment's  UI thread
 *         debugger (a record start leaves the chain here)
 *
 *    Generation rule: every StartContext and job record copies
 *    CConnect::sGeneration when it is made; DoCancel advances it (after
 *    2147483647 comes 1). A step whose copy is not the current value is
 *    stale: it frees what it was handed and does nothing else. The UI
 *    thread never waits for the worker or for a job; m_targetLock guards
 *    m_targetProcess against the other threads, and it is never held
 *    together with sGenerationLock.
 */
#include "halden/sessionStart.h"

#include <chrono>
#include <thread>

#include "halden/configMgr.h"
#include "halden/connectInt.h"
#include "halden/haldenResource.h"
#include "halden/haldenStrings.h"
#include "halden/prefFileHandler.h"
#include "halden/prefMgr.h"
#include "halden/replaySession.h"
#include "halden/sinks.h"
#include "halden/vmUtils.h"
#include "halden/utils.h"
#include "platform/platFile.h"
#include "platform/platMessageBox.h"
#include "platform/platMsgQueue.h"
#include "platform/platResource.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

// StopWorker and StopWorkerWithin post the quit message to make WorkerLoop leave its message loop.
// The attribute bit is what Session_IsHostFile tests to tell a folder from a file.
enum : uint32_t { WM_QUIT_MESSAGE = 0x0012, FILE_ATTRIBUTE_DIRECTORY_BIT = 0x10 };

/* A pane line relayed to the UI thread. */
void
RelayedLine(void *text)
{
   // The string was allocated by Session_Line on another thread. Once the post has succeeded, this
   // function owns it and must free it.
   std::u16string *line = static_cast<std::u16string *>(text);
   OutputToPane(*line);
   delete line;
}

/* The value of a property of the active configuration; false (reported) when missing. */
bool
ReadProperty(CConfigMgr *cfgMgr, uint32_t id, std::u16string *value)
{
   // An empty value still counts as read and gives true, so a caller that needs a text must test
   // for empty itself, as PrepareRemoteStart does with the machine's path.
   return Session_ActiveValue(cfgMgr, id, value);
}

/* The texts of the session start's messages. */
const HaldenStringRow kSessionStrings[] = {
   {189, "The project's program does not exist or is a folder."},
   {190, "No remote debugging monitor is set in the project's debug configuration."},
   {191, "The remote debugging monitor set in the debug configuration does not exist or is a folder."},
   {196, "Starting a live debugging session."},
   {197, "The debugging session could not be started."},
   {205, "The debugger was started for %1."},
   {206, "Opening the virtual machine."},
   {208, "Waiting for the guest tools to run."},
   {209, "The guest tools are running."},
   {210, "Waiting for the guest tools failed."},
   {211, "Logging into the guest."},
   {212, "Logged into the guest."},
   {213, "Logging into the guest failed"},
   {214, "Sharing the project's output folder with the guest."},
   {218, "Sharing the configured folders with the guest."},
   {219, "Copying files to the guest."},
   {220, "Copying %1 to %2 in the guest."},
   {221, "Copying a file to the guest failed"},
   {223, "A pre-debug command line failed in the guest"},
   {226, "The remote debugging monitor runs in the guest."},
   {227, "The development environment's debugger could not be started."},
   {236, "Removing the configured shared folders:"},
   {238, "Removing the shared folder"},
   {249, "Powering on the virtual machine failed"},
   {259, "Watching the virtual machine's power state failed"},
   {261, "No monitor name is set in the project's debug configuration."},
   {271, "The guest folder %1 could not be created."},
   {272, "Whether the guest folder %1 exists could not be found out:"},
   {281, "The guest's operating system is not one the debugger supports."},
   {283, "The program could not be run in the guest."},
   {289, "The development environment's debugger did not start. Try again?"},
   {295, "Waiting for a user to log into the guest."},
   {310, "The program set in the debug configuration does not exist in the guest."},
   {311, "The host file %1 does not exist."},
   {354, "The stored guest credentials were removed; enter them again."},
   {362, "The virtual machine's current snapshot could not be read"},
   {363, "Recording in Progress"},
   {379, "The virtual machine's recording state could not be read"},
   {394, "Ending the recording failed"},
   {397, "The virtual machine is still recording (%1). End the recording?"},
   {401, "The recording was ended."},
   {427, "Please log into the guest of %1."},
   {429, "The virtual machine's debugging switch could not be read: %1"},
   {430, "The virtual machine is still replaying a recording. End the replay?"},
   {431, "The replay was ended."},
   {432, "Ending the replay failed."},
   {433, "Replay in Progress"},
   {460, "Recording needs a native C++ project."},
   {465, "The recording's snapshot was not removed: %1"},
   {466, "The recording's snapshot was removed."},
   {493, "The project's program could not be found out."},
   {510, "The snapshot %1 could not be found: %2"},
   {522, "The recording %1 stopped."},
   {524, "The recording's notice could not be cancelled"},
   {526, "Reverting the virtual machine to the snapshot %1."},
   {540, "No guest credentials were given."},
   {547, "debugging is switched off in this virtual machine"},
   {548, "%1: %2."},
   {557, "The recording could not be prepared."},
   {586, "The configuration replays on another host. Switch it to replay here, to record?"},
};

}  // namespace

bool
Session_IsHostFile(const std::u16string &path)
{
   uint32_t attributes = PlatFile_GetAttributes(PlatCom_BstrToUtf8(path.c_str()).c_str());
   // A path whose attributes cannot be read counts as no file, just like a folder. Attributes of
   // 0x20 give true; 0x30 contains the bit 0x10 and gives false.
   return attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY_BIT) == 0;
}

// For "a;;b c;" the pieces start at 0, 2 and 3. The one at 2 has no length and is skipped, so the
// result is "a" and "b c", with the blank inside the second piece kept.
std::vector<std::u16string>
Session_SplitCommandLines(const std::u16string &value)
{
   std::vector<std::u16string> lines;
   for (size_t at = 0; at < value.size();) {
      size_t end = value.find(u';', at);
      if (end == std::u16string::npos) {
         // The last piece needs no ';' after it. With the end set to the size, the next start is
         // size + 1, which ends the loop.
         end = value.size();
      }
      if (end > at) {
         lines.push_back(value.substr(at, end - at));
      }
      at = end + 1;
   }
   return lines;
}

void
SessionStart_AddResources(void)
{
   HaldenStrings_AddTable(kSessionStrings);
}

/* ---- Generation and hand-over ---- */

uint32_t
Session_CurrentGeneration(void)
{
   std::lock_guard<std::mutex> guard(CConnect::sGenerationLock);
   return CConnect::sGeneration;
}

// The answer holds for the moment of the test only, because the lock is released before the caller
// acts on it. A step therefore tests right before it touches the session's records, and a later
// step has to test again.
bool
Session_IsCurrent(uint32_t generation)
{
   return Session_CurrentGeneration() == generation;
}

void
Session_AdvanceGeneration(void)
{
   std::lock_guard<std::mutex> guard(CConnect::sGenerationLock);
   // The wrap leaves out 0 and keeps the value within the positive range of a signed 32-bit
   // integer: 2147483646 becomes 2147483647, and that becomes 1.
   CConnect::sGeneration = CConnect::sGeneration >= 2147483647u ? 1 : CConnect::sGeneration + 1;
}

// The generation is copied here, not when the step runs. A context made before a cancel thus stays
// recognizable as stale for as long as it travels. The caller owns the new context until it hands
// it on.
StartContext *
Session_NewContext(CConnect *connect, int32_t mode)
{
   StartContext *ctx = new StartContext();
   ctx->connect = connect;
   ctx->mode = mode;
   ctx->generation = Session_CurrentGeneration();
   return ctx;
}

bool
Session_Relay(uint32_t message, void (*fn)(void *), void *argument)
{
   // The handle is copied once so that the test and the post below use the same window, even if
   // the shared value changes in between.
   PlatHwnd ghost = CConnect::sGhostWin;
   if (ghost == 0 || !PlatWnd_IsWindow(ghost)) {
      HALDEN_REPORT("CConnect::sGhostWin is invalid.", E_FAIL, false);
      return false;
   }
   // The function travels as the first message parameter and its argument as the second. After
   // true the argument belongs to the posted call; a failed post also gives false, and the caller
   // must then free the argument.
   return PlatWnd_Post(ghost, message, reinterpret_cast<uintptr_t>(fn),
                       reinterpret_cast<intptr_t>(argument));
}

void
Session_PostCancel(StartContext *ctx)
{
   // After this call the caller must not touch ctx, whatever the outcome: it has either gone to
   // OnCancelStep or been deleted.
   if (!Session_Relay(CGhostWin::WM_RELAY_CANCEL_STEP, &CConnect::OnCancelStep, ctx)) {
      delete ctx;
   }
}

void
Session_Line(const std::u16string &text)
{
   // The log is written directly on the calling thread, so the line gets there even when no relay
   // window exists to carry it to the pane.
   LogMessage(text);
   // The text is copied to the heap because the post returns before the UI thread prints the line,
   // and the caller's string may be gone by then.
   auto *line = new std::u16string(text);
   PlatHwnd ghost = CConnect::sGhostWin;
   if (ghost == 0 || !PlatWnd_Post(ghost, HALDEN_WM_RELAY_CALL,
                                   reinterpret_cast<uintptr_t>(&RelayedLine),
                                   reinterpret_cast<intptr_t>(line))) {
      delete line;
   }
}

std::u16string
Session_AutomationText(uint32_t what, RuxError error)
{
   return FormatResourceString(IDS_AUTOMATION_FAILED,
                               {LoadResourceString(what), TextFromUtf8(Rux_GetErrorText(error, nullptr))});
}

void
Session_ErrorBox(CConnect *connect, const std::u16string &text)
{
   ErrorBox(text, LoadResourceString(IDS_CAPTION), connect->m_hVSWindow);
}

CConfigProperty *
Session_ActiveItem(CConfigMgr *cfgMgr, uint32_t id)
{
   CConfiguration *pCfg = cfgMgr->GetActiveConfig();
   // The configuration must be tested before it is asked for the item. The check on the item below
   // only reports, so a null item is still returned and callers have to test for it.
   if (!HALDEN_CHECK_AS(pCfg != nullptr, "pCfg")) {
      return nullptr;
   }
   CConfigProperty *pItem = pCfg->GetPropById(id);
   HALDEN_CHECK_AS(pItem != nullptr, "pItem");
   return pItem;
}

bool
Session_ActiveValue(CConfigMgr *cfgMgr, uint32_t id, std::u16string *value)
{
   // On false, value keeps what it held before the call.
   CConfigProperty *pItem = Session_ActiveItem(cfgMgr, id);
   if (pItem == nullptr) {
      return false;
   }
   *value = pItem->GetValue();
   return true;
}

bool
Session_StartupProject(CConnect *connect, PlatComPtr<Project> *project)
{
   if (GetStartupProject(&*project) != S_OK || *project == nullptr) {
      Session_ErrorBox(connect, LoadResourceString(184));
      return false;
   }
   bool supported = false;
   // The language flag counts only when the call returned S_OK. That is why a failed query and an
   // unsupported language have separate messages.
   if (IsSupportedProjectLanguage(*project, &supported) != S_OK) {
      Session_ErrorBox(connect, LoadResourceString(118));
      return false;
   }
   if (!supported) {
      Session_ErrorBox(connect, LoadResourceString(185));
      return false;
   }
   return true;
}

bool
Session_NativeProject(CConnect *connect, PlatComPtr<Project> *project)
{
   if (GetStartupProject(&*project) != S_OK || *project == nullptr) {
      Session_ErrorBox(connect, LoadResourceString(184));
      return false;
   }
   // This test takes the place of the language check in Session_StartupProject and is narrower: a
   // project that may be debugged live can still be refused for a recording.
   if (!connect->IsVCProject(*project)) {
      Session_ErrorBox(connect, LoadResourceString(460));
      return false;
   }
   return true;
}

RuxHandle
Session_TargetVM(CConnect *connect)
{
   // The lock covers the whole walk from process to machine to handle, because DestroyStartRecords
   // detaches the process under the same lock. The handle is returned as stored, with no reference
   // added, so the caller must not release it.
   std::lock_guard<std::mutex> guard(connect->m_targetLock);
   return connect->m_targetProcess != nullptr && connect->m_targetProcess->m_vm != nullptr
             ? connect->m_targetProcess->m_vm->m_hVM
             : 0;
}

RuxHandle
Session_StartVM(const StartContext *ctx)
{
   // A start without debugging keeps its machine in m_noDebugVM and not in a target record, so
   // looking at the target would find the wrong machine or none.
   return ctx->mode == START_MODE_NODEBUG ? ctx->connect->m_noDebugVM
                                          : Session_TargetVM(ctx->connect);
}

/* ---- Records ---- */

void
CConnect::DestroyVMList()
{
   for (CTargetVM *vm : m_vmList) {
      for (CTargetProcess *process : vm->m_processes) {
         // The target is often one of the listed processes. Its pointer is cleared before the
         // process is deleted, so that it does not go on pointing to freed memory. A target that
         // is in no listed machine is left alone.
         if (process == m_targetProcess) {
            m_targetProcess = nullptr;
         }
         delete process;
      }
      // A handle of 0 means the machine was never opened, so there is nothing to release.
      if (vm->m_hVM != 0) {
         Rux_ReleaseHandle(vm->m_hVM);
      }
      delete vm;
   }
   m_vmList.clear();
}

void
CConnect::DestroyStartRecords()
{
   CTargetProcess *process;
   {
      // The target is detached under the lock and destroyed after it. Other threads that ask for
      // it then find null, and the lock is not held while handles are released.
      std::lock_guard<std::mutex> guard(m_targetLock);
      process = m_targetProcess;
      m_targetProcess = nullptr;
   }
   if (process != nullptr) {
      CTargetVM *vm = process->m_vm;
      bool listed = false;
      for (CTargetVM *known : m_vmList) {
         // A machine in m_vmList belongs to that list and must outlive this call. One that is not
         // listed yet, as after a start that failed early, is owned by the target alone and is
         // freed here with its handle.
         listed = listed || known == vm;
      }
      if (vm != nullptr && !listed) {
         if (vm->m_hVM != 0) {
            Rux_ReleaseHandle(vm->m_hVM);
         }
         delete vm;
      } else if (vm != nullptr) {
         // The process leaves the machine's list before it is deleted; otherwise DestroyVMList
         // would later delete it a second time.
         std::erase(vm->m_processes, process);
      }
      delete process;
   }
   m_targetProject.Release();
}

/* ---- Worker thread ---- */

namespace {

void
WorkerLoop(CConnect *connect, std::atomic<uint32_t> *id)
{
   // The queue has to exist before the thread id is published, because EnsureWorker's caller posts
   // as soon as it has the id, and a thread without a queue cannot receive a posted message.
   PlatMsg_EnsureQueue();
   id->store(PlatThread_GetCurrentId());
   id->notify_all();
   PlatMsg msg;
   // Both the quit message (0) and an error (negative) end the loop. Requests run one after
   // another on this thread, so a quit posted during a long step takes effect only after that step
   // has returned.
   while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
      if (msg.message == HALDEN_WM_WORKER_BRINGUP) {
         connect->BringUpVM(static_cast<int32_t>(msg.wParam), static_cast<uint32_t>(msg.lParam));
      } else if (msg.message == HALDEN_WM_WORKER_LOAD_LIBRARY) {
         connect->LoadDebugControlLibrary();
      } else if (msg.message == HALDEN_WM_WORKER_START_REPLAY) {
         connect->StartReplay(connect->m_replaySnapshot);
         // The snapshot handle is owned by the member and used for one replay. It is released and
         // set to 0 once StartReplay has returned, so a later request does not use it again.
         if (connect->m_replaySnapshot != 0) {
            Rux_ReleaseHandle(connect->m_replaySnapshot);
         }
         connect->m_replaySnapshot = 0;
      } else if (msg.message == HALDEN_WM_WORKER_BEGIN_RECORDING) {
         connect->BeginRecording();
      } else if (msg.message == HALDEN_WM_WORKER_CANCEL_RECORDING) {
         connect->CancelRecording();
      }
   }
   // The flag is set under the lock, so StopWorkerWithin cannot test it, find it false and then
   // miss the notification.
   std::lock_guard<std::mutex> guard(connect->m_workerEndLock);
   connect->m_workerEnded = true;
   connect->m_workerEnd.notify_all();
}

}  // namespace

bool
CConnect::EnsureWorker()
{
   // One worker serves all starts. A nonzero id means it is running, and both stop functions set
   // the id back to 0 so that the next start creates a new one.
   if (m_workerThreadId != 0) {
      return true;
   }
   std::atomic<uint32_t> id{0};
   {
      std::lock_guard<std::mutex> guard(m_workerEndLock);
      // An earlier worker leaves the flag true. Without this reset StopWorkerWithin would take the
      // new worker as ended at once, and its join could then block past the time limit.
      m_workerEnded = false;
   }
   auto *thread = new std::thread(WorkerLoop, this, &id);
   // Blocks until the worker has made its queue and stored a nonzero id, so the caller can post to
   // it straight away.
   id.wait(0);
   m_workerThreadId = id.load();
   m_workerThread = thread;
   return true;
}

void
CConnect::StopWorker()
{
   // This variant has no time limit: the join below lasts as long as the step the worker is in.
   // StopWorkerWithin is the one that gives up after a time.
   if (m_workerThread == nullptr) {
      return;
   }
   auto *thread = static_cast<std::thread *>(m_workerThread);
   PlatMsg_PostThreadMessage(m_workerThreadId, WM_QUIT_MESSAGE, 0, 0);
   thread->join();
   delete thread;
   m_workerThread = nullptr;
   m_workerThreadId = 0;
}

bool
CConnect::StopWorkerWithin(uint32_t ms)
{
   if (m_workerThread == nullptr) {
      return true;
   }
   PlatMsg_PostThreadMessage(m_workerThreadId, WM_QUIT_MESSAGE, 0, 0);
   bool ended;
   {
      std::unique_lock<std::mutex> guard(m_workerEndLock);
      // The condition is tested before the first wait as well, so a worker that ended earlier is
      // noticed at once, and a spurious wake-up does not count as the end.
      ended = m_workerEnd.wait_for(guard, std::chrono::milliseconds(ms),
                                   [this] { return m_workerEnded; });
   }
   auto *thread = static_cast<std::thread *>(m_workerThread);
   if (ended) {
      // The worker has already left its loop here, so the join waits only for the thread's last
      // few instructions.
      thread->join();
   } else {
      /*
       * No thread is ended from outside on this host: the worker is left
       * to finish its step, and this object (whose locks and records it
       * uses) is kept for the rest of the process.
       */
      LogMessage(u"The worker thread did not end within 5000 ms; it is left running.\n");
      // Deleting a std::thread that is still joinable would terminate the process, so the thread
      // is detached before the object is deleted below.
      thread->detach();
      AddRef();
   }
   delete thread;
   m_workerThread = nullptr;
   m_workerThreadId = 0;
   return ended;
}

/* ---- Step 1: the command handlers ---- */

HRESULT
CConnect::DoStart()
{
   LogMessage(LoadResourceString(196));
   ActivateOutputPane();
   PlatComPtr<Project> pProject;
   if (!Session_StartupProject(this, std::addressof(pProject))) {
      return S_OK;
   }
   // The configurations are loaded before the old records are dropped, so a failed load leaves the
   // records as they were.
   HRESULT hr = LoadConfigs(pProject);
   if (FAILED(hr)) {
      HALDEN_REPORT("LoadConfigs(pProject)", hr, true);
      return S_OK;
   }
   // The target goes first because DestroyStartRecords looks its machine up in m_vmList to decide
   // who owns it. With the list emptied beforehand, a listed machine could look like an unowned
   // one.
   DestroyStartRecords();
   DestroyVMList();
   m_targetProject = pProject;

   // The process gets its machine before it is published under the lock, so another thread does
   // not see a target without a machine record.
   auto *process = new CTargetProcess();
   process->m_vm = new CTargetVM();
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      m_targetProcess = process;
   }
   // 0 means the worker has taken over. 1 means a box has already told the user why not, as with
   // an empty machine path. A negative value, such as E_FAIL for a missing item, adds the general
   // failure line to the pane.
   int32_t result = PrepareRemoteStart();
   if (result != 0) {
      DestroyStartRecords();
      if (result < 0) {
         LogAndOutput(LoadResourceString(197));
      }
      hr = UpdateCommands(1);
      if (hr != S_OK) {
         HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
      }
   }
   return S_OK;
}

int32_t
CConnect::PrepareRemoteStart()
{
   std::u16string monitorName, guestCommand, monitorPath;
   if (!ReadProperty(m_cfgMgr.get(), PROP_REMOTE_VM, &m_vmPath)) {
      return E_FAIL;
   }
   if (m_vmPath.empty()) {
      Session_ErrorBox(this, LoadResourceString(187));
      return 1;
   }
   if (!ReadProperty(m_cfgMgr.get(), PROP_MONITOR_NAME, &monitorName)) {
      return E_FAIL;
   }
   if (monitorName.empty()) {
      Session_ErrorBox(this, LoadResourceString(261));
      return 1;
   }
   if (!ReadProperty(m_cfgMgr.get(), PROP_GUESTCOMMAND_REMOTE, &guestCommand) ||
       !ReadProperty(m_cfgMgr.get(), PROP_DEBUG_MONITOR, &monitorPath)) {
      return E_FAIL;
   }
   // From here on a failure is kept in result instead of returned, so that every path reaches
   // RestoreDebuggerFlavor at the end.
   SetDebuggerFlavor(0);
   int32_t result = 0;
   // The project's own output matters only when the guest runs it through the share. With another
   // guest command the host file is not looked up, and the project need not have been built.
   if (HaldenEqualNoCase(guestCommand, STR_GUESTCMD_SHARED)) {
      if (GetPrimaryOutput(m_targetProject, &m_projectCommand, &m_projectCommandName) != S_OK ||
          m_projectCommand.empty()) {
         Session_ErrorBox(this, LoadResourceString(493));
         result = 1;
      } else if (!Session_IsHostFile(m_projectCommand)) {
         Session_ErrorBox(this, LoadResourceString(189));
         result = 1;
      }
   }
   // The tests of result keep it to one box per attempt: when the program is already missing, the
   // monitor is not complained about as well.
   if (result == 0 && monitorPath.empty()) {
      Session_ErrorBox(this, LoadResourceString(190));
      result = 1;
   } else if (result == 0 && !Session_IsHostFile(monitorPath)) {
      Session_ErrorBox(this, LoadResourceString(191));
      result = 1;
   }
   if (result == 0) {
      HRESULT hr = InitializeTamblor();
      if (FAILED(hr)) {
         HALDEN_REPORT("InitializeTamblor()", hr, true);
         result = hr;
      }
   }
   // EnsureWorker has to come first, since it sets the thread id the post uses. The generation
   // travels with the request, so a cancel before the worker gets to it makes the request stale.
   if (result == 0 && (!EnsureWorker() ||
                       !PlatMsg_PostThreadMessage(m_workerThreadId, HALDEN_WM_WORKER_BRINGUP,
                                                  START_MODE_DEBUG, Session_CurrentGeneration()))) {
      result = E_FAIL;
   }
   if (result == 0) {
      UpdateCommands(1);
      EnableDebugCommands(false);
   }
   RestoreDebuggerFlavor();
   return result;
}

HRESULT
CConnect::DoRecord()
{
   ActivateOutputPane();
   // These members still hold the outcome of an earlier recording and are reset before the first
   // check that can end the command.
   m_recordingName.clear();
   m_recordingStopped = false;
   m_cancelled = false;
   PlatComPtr<Project> pProject;
   if (!Session_NativeProject(this, std::addressof(pProject))) {
      return S_OK;
   }
   m_targetProject = pProject;
   HRESULT hr = LoadConfigs(pProject);
   if (FAILED(hr)) {
      HALDEN_REPORT("LoadConfigs(pProject)", hr, true);
      return S_OK;
   }
   std::u16string replayFlag, guestCommand;
   if (!ReadProperty(m_cfgMgr.get(), PROP_REPLAY_VM, &m_vmPath)) {
      return S_OK;
   }
   if (m_vmPath.empty()) {
      Session_ErrorBox(this, LoadResourceString(187));
      return S_OK;
   }
   if (!ReadProperty(m_cfgMgr.get(), PROP_REMOTEREPLAY_FLAG, &replayFlag) ||
       !ReadProperty(m_cfgMgr.get(), PROP_GUESTCOMMAND_REPLAY, &guestCommand)) {
      return S_OK;
   }
   // A recording is made on this host, so a configuration set to replay remotely is switched only
   // after the user agrees. Any answer but yes ends the command with the setting unchanged.
   if (replayFlag == STR_REPLAY_REMOTE) {
      if (ShowMessageAndLog(LoadResourceString(586), LoadResourceString(IDS_CAPTION), m_hVSWindow,
                            PLAT_MB_YESNO | PLAT_MB_ICONERROR | PLAT_MB_TASKMODAL) != PLAT_IDYES) {
         return S_OK;
      }
      CConfiguration *pCfg = m_cfgMgr->GetActiveConfig();
      // The item needs no null test here, because ReadProperty has just read the same item of the
      // active configuration. If saving fails, that is reported and the start goes on with the
      // changed value in memory.
      CConfigProperty *pItem = pCfg->GetPropById(PROP_REMOTEREPLAY_FLAG);
      pItem->SetValue(STR_REPLAY_LOCAL);
      pItem->SetModified(true);
      hr = m_cfgMgr->SaveConfig(pCfg);
      if (FAILED(hr)) {
         HALDEN_REPORT("m_cfgMgr->SaveConfig(pCfg)", hr, true);
      }
   }
   if (HaldenEqualNoCase(guestCommand, STR_GUESTCMD_SHARED)) {
      SetDebuggerFlavor(0);
      // The failure is noted in a flag and not returned at once, so that the debugger flavor is
      // restored before the command ends.
      bool ok = true;
      if (GetPrimaryOutput(m_targetProject, &m_projectCommand, &m_projectCommandName) != S_OK ||
          m_projectCommand.empty()) {
         Session_ErrorBox(this, LoadResourceString(493));
         ok = false;
      } else if (!Session_IsHostFile(m_projectCommand)) {
         Session_ErrorBox(this, LoadResourceString(189));
         ok = false;
      }
      RestoreDebuggerFlavor();
      if (!ok) {
         return S_OK;
      }
   }
   hr = InitializeTamblor();
   if (FAILED(hr)) {
      HALDEN_REPORT("InitializeTamblor()", hr, true);
      return S_OK;
   }
   DestroyVMList();
   auto *process = new CTargetProcess();
   process->m_vm = new CTargetVM();
   // The session kind marks the target as a record start and is set before the target is published
   // below, so other threads do not see it with the default kind.
   process->m_sessionKind = 1;
   {
      std::lock_guard<std::mutex> guard(m_targetLock);
      delete m_targetProcess;
      m_targetProcess = process;
   }
   if (!EnsureWorker() || !PlatMsg_PostThreadMessage(m_workerThreadId, HALDEN_WM_WORKER_BRINGUP,
                                                     START_MODE_RECORD, Session_CurrentGeneration())) {
      // A start that cannot be handed to the worker is undone through the normal cancel, with
      // m_cancelled already set when DoCancel runs. DoCancel also advances the generation, so a
      // leftover step of this start is dropped.
      m_cancelled = true;
      DoCancel();
   }
   EnableDebugCommands(false);
   hr = UpdateCommands(1);
   if (hr != S_OK) {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
   return S_OK;
}

/* ---- Step 4: back on the UI thread after the login ---- */

void
CConnect::OnGuestLoggedIn(void *context)
{
   StartContext *ctx = static_cast<StartContext *>(context);
   CConnect *connect = ctx != nullptr ? ctx->connect : nullptr;
   if (!HALDEN_CHECK_AS(connect != nullptr, "pConnect")) {
      delete ctx;
      return;
   }
   // The stale test comes before any use of the target, which after a cancel may be gone or belong
   // to a newer start.
   if (!Session_IsCurrent(ctx->generation)) {
      delete ctx;   /* a cancelled start's late step */
      return;
   }
   // 0 means the target or its machine has been removed meanwhile. There is nothing left to work
   // on, so only the context is freed.
   RuxHandle vm = Session_StartVM(ctx);
   if (vm == 0) {
      delete ctx;
         return;
   }
   AttachVMUI(vm);
   std::u16string guestCommand;
   // The result is not tested: if the item is missing, guestCommand stays empty, which does not
   // match the shared command, so a debugging start then skips the sharing.
   ReadProperty(connect->m_cfgMgr.get(),
                ctx->mode == START_MODE_RECORD ? PROP_GUESTCOMMAND_REPLAY : PROP_GUESTCOMMAND_REMOTE,
                &guestCommand);
   bool go = true;
   // A record start needs shared folders whatever its command is; the other modes need them only
   // when the program is run through the share.
   if (ctx->mode == START_MODE_RECORD || HaldenEqualNoCase(guestCommand, STR_GUESTCMD_SHARED)) {
      RuxHandle job = RuxVM_EnableSharedFolders(vm, true, 0, nullptr, nullptr);
      RuxError error = RuxJob_Wait(job, RUX_PROPERTY_NONE);
      Rux_ReleaseHandle(job);
      if (error != 0) {
         Session_ErrorBox(connect, Session_AutomationText(306, error));
         // The way back depends on the mode: a run without debugging has no target process to
         // stop, so only its command share is undone.
         if (ctx->mode == START_MODE_NODEBUG) {
            connect->UnshareCommandFolder(nullptr);
         } else {
            connect->StopTargetProcess(false);
         }
         go = false;
      } else {
         LogAndOutput(LoadResourceString(307));
      }
   }
   if (go && ctx->mode == START_MODE_DEBUG) {
      CPrefMgr *prefs = GetPrefMgr();
      // The preference turns the check off only when it is "yes" in any letter case. Without a
      // preference manager the guest is checked.
      bool skipCheck = prefs != nullptr && HaldenEqualNoCase(prefs->GetPref(PREF_GUESTOS_CHECK), u"yes");
      bool supported = false;
      if (skipCheck) {
         LogMessage(u"Guest OS compatibility check has been disabled.\n");
         supported = true;
      } else if (IsGuestOSSupported(vm, connect->m_hVSWindow, true, &supported) != S_OK) {
         // A check that fails counts as an unsupported guest, even if the call had already written
         // the flag.
         supported = false;
      }
      if (!supported) {
         Session_ErrorBox(connect, LoadResourceString(281));
         connect->StopTargetProcess(false);
      } else {
         HRESULT hr = connect->ShareForDebugging();
         // Any result but S_OK stops the target, yet only an error code adds the failure line:
         // S_FALSE (1) stops without it, E_FAIL writes it first.
         if (hr != S_OK) {
            if (FAILED(hr)) {
               LogAndOutput(LoadResourceString(197));
            }
            connect->StopTargetProcess(false);
         }
      }
   } else if (go && ctx->mode == START_MODE_NODEBUG) {
      HRESULT hr = connect->RunCommandNoDebug();
      if (hr != S_OK) {
         if (FAILED(hr)) {
            LogAndOutput(LoadResourceString(283));
         }
         connect->UnshareCommandFolder(nullptr);
      }
   } else if (go && ctx->mode == START_MODE_RECORD) {
      bool supported = false;
      // The guest check of a record start does not consult the preference that can skip it for
      // debugging.
      if (IsGuestOSSupported(vm, connect->m_hVSWindow, false, &supported) != S_OK || !supported) {
         Session_ErrorBox(connect, LoadResourceString(281));
         // An unsupported guest ends a record start through the cancel, not through
         // StopTargetProcess as in a debugging start.
         connect->m_cancelled = true;
         connect->DoCancel();
      } else {
         if (connect->ShareUserFolders(connect->m_targetProcess, PROP_SHARED_FOLDERS_RECORD) != S_OK) {
            LogAndOutput(LoadResourceString(557));
            connect->m_targetProcess->m_sessionKind = 0;
            connect->StopTargetProcess(false);
         }
         connect->CopyFilesToGuest(vm, PROP_COPY_FILES_RECORD);
      }
   }
   // The context ends here for all modes, whether the step succeeded or not. The connection was
   // copied to a local variable at the top, so the command update below does not need the context.
   delete ctx;
   HRESULT hr = connect->UpdateCommands(1);
   if (hr != S_OK) {
      HALDEN_REPORT("UpdateCommands()", hr, FAILED(hr));
   }
}
