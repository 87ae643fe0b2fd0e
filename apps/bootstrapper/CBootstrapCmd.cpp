/*
 * CBootstrapCmd.cpp --
 *
 *    The bootstrap command's run: the packages and the extraction
 *    directory, the script, the settings dump, operations on the worker
 *    thread and the rollback (CBootstrapCmd.h).
 */
#include "bootstrapper/CBootstrapCmd.h"

#include <lua.hpp>

#include <ctime>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/operationModule.h"
#include "bootstrapper/rebootResume.h"
#include "bootstrapper/settingsStore.h"
#include "bootstrapper/stopSignals.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platSecurity.h"
#include "platform/platThread.h"
#include "platform/platVolume.h"
#include "platform/platWindow.h"

namespace {

const char kCommandKey[] = "CBootstrapCmd";
const uint32_t kWaitTimeout = 258;

const CCommandLine &
Line()
{
   return *GetAppContext()->commandLine;
}

/* The first item of an option's value list, trimmed and unquoted. */
CString
FirstValue(const OptionPair &option)
{
   CDelimString list(Line().GetValue(option));
   CString item;
   list.First(item);
   return list.AtEnd() ? CString() : CDelimString::Clean(item);
}

/*
 * A new directory under parent named base, or base_1, base_2, ... when
 * the name is taken; its last component is made for the running user
 * only. Another process making a name first only moves on to the next.
 */
CString
MakeExtractionDirectory(const CString &parent, const CString &base)
{
   CString first = CPath::Append(parent, base);
   for (int n = 0;; n++) {
      CString candidate = n == 0 ? first : CStr::Format(u"%s_%d", first.c_str(), n);
      if (CPath::Exists(candidate)) {
         continue;
      }
      if (PlatSecurity_CreatePrivateDirectory(CStr::ToUtf8(candidate).c_str())) {
         return candidate;
      }
      if (PlatError_GetLast() != 183) {
         throw CFatalException(16, candidate, PlatError_GetLast());
      }
   }
}

/* The call trace, and a stop signal's cancel at the script's next call
 * (no C++ object lives here: the cancel leaves by lua_error). */
void
ScriptHook(lua_State *state, lua_Debug *record)
{
   CallStackHook(state, record);
   if (record->event == LUA_HOOKCALL) {
      RaiseStopInScript(state);
   }
}

}  // namespace

CBootstrapCmd::CBootstrapCmd() = default;

CBootstrapCmd::~CBootstrapCmd()
{
   for (Operation_t *record : operations_) {
      delete record;
   }
}

CBootstrapCmd *
CBootstrapCmd::FromState(lua_State *state)
{
   CLuaEnvironment env(state);
   CLuaValue handle = env.GetRegistryField(CStr::FromUtf8(kCommandKey));
   void *command = handle.Type() == LUA_TLIGHTUSERDATA ? handle.ToUserdata() : nullptr;
   lua_pop(state, 1);
   if (command == nullptr) {
      throw CFatalException(49, CString(u"Invalid Value"), PlatError_GetLast());
   }
   return static_cast<CBootstrapCmd *>(command);
}

void
CBootstrapCmd::Do()
{
   CAppContext *context = GetAppContext();
   InitializePackageManager();
   RunScript();
   factory_.UnloadAll();
   DestroyUI();
   LogSettingsDB();
   context->packageManager->Cleanup();
   context->uiWindow = nullptr;
}

void
CBootstrapCmd::InitializePackageManager()
{
   CAppContext *context = GetAppContext();
   CPackageManager *manager = context->packageManager;
   CLog *log = GetLog();
   manager->AddPackage(packagePath_);
   CString dir = GetTempDirectory();
   tempDirectory_ = dir;
   bool made = false;
   if (!Line().HasOption(Options::Temp)) {
      /* A fresh directory of our own: a predictable name in a shared
       * temporary directory must not hand us someone else's files. */
      int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
      tempDirectory_ = MakeExtractionDirectory(dir, CStr::Format(u"%s_%d", u"pelqar", seconds));
      made = true;
   }
   manager->SetOutputDirectory(tempDirectory_);
   if (made) {
      manager->AdoptOutputDirectory();
   }
   CDelimString paths(Line().GetValue(Options::SearchPaths));
   if (!Line().HasOption(Options::DisableCWD)) {
      paths.Append(CPath::GetKnownPath(CPath::KNOWN_CURRENT), u',');
   }
   log->LogInfo(u"CBootstrapCmd::InitializePackageManager: SearchPaths [%s]",
                paths.GetText().c_str());
   CString item;
   for (paths.First(item, true, u','); !paths.AtEnd(); paths.Next(item)) {
      item = CDelimString::Clean(item);
      manager->AddPackage(item);
   }
}

CString
CBootstrapCmd::GetTempDirectory()
{
   CPackageManager *manager = GetAppContext()->packageManager;
   CLog *log = GetLog();
   CDelimString names = manager->GetAllFilenames();
   uint64_t total = 0;
   CString name;
   for (names.First(name); !names.AtEnd(); names.Next(name)) {
      name = CDelimString::Clean(name);
      total += manager->GetFileSize(name);
   }
   uint64_t required = 2 * total;
   if (Line().HasOption(Options::Temp)) {
      if (CPath::GetFreeSpace(tempDirectory_) >= required) {
         return tempDirectory_;
      }
      log->LogError(u"CBootstrapCmd::GetTempDirectory: Not enough space on the extraction drive "
                    u"'%s' to extract the required files",
                    CPath::GetRoot(manager->GetOutputDirectory()).c_str());
      throw CFatalException(56, PlatError_GetLast());
   }
   CString candidate = CPath::GetKnownPath(CPath::KNOWN_TEMP);
   if (CPath::GetFreeSpace(candidate) > required && CPath::IsWritable(candidate)) {
      return candidate;
   }
   for (char16_t letter = u'A'; letter <= u'Z'; letter++) {
      candidate = CStr::Format(u"%c:\\", letter);
      if (CPath::GetFreeSpace(candidate) > required && CPath::IsWritable(candidate) &&
          PlatVolume_GetDriveType(CStr::ToUtf8(candidate).c_str()) == PLAT_DRIVE_FIXED) {
         return candidate;
      }
   }
   log->LogError(u"CBootstrapCmd::GetTempDirectory: Not enough space on any drive to extract the "
                 u"required files");
   throw CFatalException(56, CString(u" "), CString(u" "), PlatError_GetLast());
}

void
CBootstrapCmd::RunScript()
{
   CLog *log = GetLog();
   log->LogText(0, CString(80, u'='));
   log->Log(0, u"CBootstrapCmd::RunScript: Preparing to bootstrap the lua script");
   log->LogText(0, CString(80, u'-'));
   /* Created once per run; it lives to the end of the process. */
   if (GetAppContext()->htmlUI == nullptr) {
      GetAppContext()->htmlUI = new CHtmlUI;
   }
   lua_State *state = lua_.GetState();
   if (state == nullptr) {
      throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
   }
   RegisterLuaFunctions(lua_);
   lua_pushlightuserdata(state, this);
   lua_.SetRegistryField(CStr::FromUtf8(kCommandKey));
   lua_sethook(state, ScriptHook, LUA_MASKCALL | LUA_MASKRET, 0);
   CString script = Line().HasOption(Options::cfgfile) ? FirstValue(Options::cfgfile) : CString();
   if (script.empty()) {
      script = u"bootstrap.lua";
   }
   CString path = GetAppContext()->packageManager->GetFile(script, nullptr, nullptr);
   lua_.ExecuteFile(path);
   if (GetAppContext()->htmlUI != nullptr) {
      GetAppContext()->htmlUI->Hide();
   }
   log->LogText(0, CString(80, u'-'));
   log->LogInfo(u"CBootstrapCmd::RunScript: Script complete, starting clean-up");
   log->LogText(0, CString(80, u'='));
}

void
CBootstrapCmd::DestroyUI()
{
   if (GetAppContext()->htmlUI != nullptr) {
      GetAppContext()->htmlUI->Destroy();
   }
}

void
CBootstrapCmd::LogSettingsDB()
{
   ::LogSettingsDB();
}

uint32_t
OperationThreadProc(void *argument)
{
   auto *record = static_cast<CBootstrapCmd::Operation_t *>(argument);
   record->result = OperationResult(OPERATION_STATUS_RUNNING, 0);
   record->error = CFatalException(0, CString(u" "), CString(u" "), PlatError_GetLast());
   try {
      lua_State *state = GetAppContext()->luaState;
      if (state == nullptr) {
         throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
      }
      record->result = record->operation->Execute(OperationState{state});
   } catch (const CFatalException &e) {
      record->error = e;
      record->result = OperationResult(OPERATION_STATUS_FAILED, 0);
   } catch (...) {
      record->error = CFatalException(1, PlatError_GetLast());
      record->result = OperationResult(OPERATION_STATUS_FAILED, 0);
   }
   return record->result;
}

uint32_t
CBootstrapCmd::RunOperation(const CString &name)
{
   CAppContext *context = GetAppContext();
   CLog *log = GetLog();
   auto *record = new Operation_t;
   try {
      record->operation = factory_.CreateOperationByName(name);
   } catch (...) {
      delete record;
      throw;
   }
   operations_.push_front(record);
   /* The queue exists before the worker starts, so a module's post to
    * the main thread finds it. */
   PlatMsg_EnsureQueue();
   uint32_t workerId = 0;
   bool quitUi = false;
   uintptr_t quitWParam = 0;
   PlatHandle worker = PlatThread_Create(OperationThreadProc, record, 0, &workerId);
   if (worker == 0) {
      log->LogError(u"CBootstrapCmd::RunOperation: Failed to create operation thread for "
                    u"operation %s",
                    name.c_str());
      throw CFatalException(42, PlatError_GetLast());
   }
   while (PlatWait_One(worker, 0) == kWaitTimeout) {
      PlatMsg msg;
      if (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         if (msg.message == WM_QUIT) {
            if (!PlatMsg_PostThreadMessage(workerId, WM_QUIT, msg.wParam, msg.lParam)) {
               log->LogWarning(u"CBootstrapCmd::RunOperation: WM_QUIT not passed to the "
                               u"operation thread (%u)",
                               PlatError_GetLast());
            }
            /* An operation run from a page runs on the UI thread: its
             * quit waits there until the operation is over. */
            uint32_t ui = context->htmlUI != nullptr ? context->htmlUI->GetThreadId() : 0;
            if (ui == PlatThread_GetCurrentId()) {
               quitUi = true;
               quitWParam = msg.wParam;
            } else if (ui != 0) {
               PlatMsg_PostThreadMessage(ui, WM_QUIT, msg.wParam, msg.lParam);
            }
         } else if (msg.message == OPERATION_MSG_RELEASE_INSTANCE &&
                    context->instanceMutex != nullptr) {
            context->instanceMutex->Release();
         } else if (msg.message == OPERATION_MSG_TAKE_INSTANCE &&
                    context->instanceMutex != nullptr) {
            context->instanceMutex->Wait(0xFFFFFFFFu);
         }
         PlatWnd_Dispatch(&msg);
      }
      PlatClock_SleepMs(10);
   }
   PlatHandle_Close(worker);
   if (quitUi) {
      PlatMsg_PostThreadMessage(PlatThread_GetCurrentId(), WM_QUIT, quitWParam, 0);
   }
   uint32_t status = record->result >> 16;
   if (status == OPERATION_STATUS_REBOOT || status == OPERATION_STATUS_REBOOT_ALSO) {
      SetRebootFlag();
   } else if (status == OPERATION_STATUS_FAILED) {
      log->LogError(u"CBootstrapCmd::RunOperation: Operation '%s' failed!", name.c_str());
      if (record->error.GetErrorId() == 0) {
         record->error = CFatalException(37, CString(u"Operation Failed"), PlatError_GetLast());
      }
      throw CFatalException(record->error);
   }
   log->LogInfo(u"CBootstrapCmd::RunOperation: Operation '%s' completed successfully with return "
                u"code %d",
                name.c_str(), static_cast<int32_t>(record->result));
   return record->result;
}

void
CBootstrapCmd::Undo()
{
   CLog *log = GetLog();
   log->LogText(1, CString(80, u'='));
   log->LogError(u"  Rolling Back - ops:%d", static_cast<int>(operations_.size()));
   log->LogText(1, CString(80, u'-'));
   LogSettingsDB();
   while (!operations_.empty()) {
      Operation_t *record = operations_.front();
      operations_.pop_front();
      IOperation *operation = record->operation;
      delete record;
      if (operation == nullptr) {
         continue;
      }
      lua_State *state = lua_.GetState();
      if (state == nullptr) {
         throw CFatalException(49, CString(u"Invalid Environment"), PlatError_GetLast());
      }
      operation->Rollback(state);
   }
   log->LogText(1, CString(80, u'-'));
   log->LogText(1, u"  Completed Rollback");
   log->LogText(1, CString(80, u'='));
   factory_.UnloadAll();
   DestroyUI();
   LogSettingsDB();
   if (GetAppContext()->packageManager != nullptr) {
      GetAppContext()->packageManager->Cleanup();
   }
}
