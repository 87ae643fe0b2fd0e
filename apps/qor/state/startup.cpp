/*
 * startup.cpp --
 *
 *    The VM process's start-up checks (see startup.h): the service check
 *    with its waiting dialog, the working-set raise, the start-up question
 *    and log lines, the logging set-up, the panic lock and the reset of a
 *    configuration layer.
 *
 *    The waiting dialog is headless: a record on the poll loop with its
 *    1000 ms timer, its progress bar (0..180, step 1) and its cancel
 *    command. StartWait_Run runs the loop until the dialog closes.
 */
#include "qor/state/startup.h"

#include "qor/state/stateInt.h"
#include "qor/stateNames.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platMemory.h"
#include "platform/platMessageBox.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "win32auth/win32auth.h"
#if QOR_STATS_BUILD
#include "qor/stats/statsConsts.h"
#include "qor/stats/statsLog.h"
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

bool skipServiceCheck;
int serviceArgc;
// Borrowed from the caller of Start_CheckService, not copied: each tick of the waiting dialog
// starts the process with it again, so it must outlive the wait.
char *const *serviceArgv;
StartWaitDialog waitDialog;
std::recursive_mutex *panicLock;

/* The host's uptime in milliseconds. */
uint64_t
StartUptimeMs(void)
{
   struct timespec ts;
   if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
      // An unreadable clock counts as a very long uptime, so Start_CheckService does not start
      // waiting on its account.
      return UINT64_MAX;
   }
   // 12 s and 500000000 ns give 12500.
   return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// One attempt to start the process through the service, used for the first try and for each tick.
// A failure leaves its text in waitDialog.error, where StartReportFailure later gets it from.
int
StartExecThroughService(void)
{
   char error[START_ERROR_SIZE];
   int r = Win32Auth_ExecVMProcess(serviceArgc, const_cast<const char *const *>(serviceArgv), false,
                                   error, sizeof error);
   if (r != WIN32AUTH_EXEC_STARTED) {
      snprintf(waitDialog.error, sizeof waitDialog.error, "%s", error);
   }
   return r;
}

void
StartWaitTimer(void *data)
{
   (void)data;
   StartWait_Tick();
}

// Stores the result before the dialog counts as closed; StartWait_Run then leaves its loop and
// returns that result.
void
StartWaitClose(int result)
{
   waitDialog.result = result;
   waitDialog.open = false;
   (void)Poll_RemoveEventCallback(StartWaitTimer, nullptr, true);
}

/* A message text formatted with its localized format; a new string. */
char *
StartFormat(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   char *text = Msg_VFormat(idFmt, args);
   va_end(args);
   return text;
}

/* Logs a failed step of the working-set raise with the last error and its text. */
void
StartLogStepFailure(const char *step)
{
   // Read first, because later calls could replace the last error.
   uint32_t e = PlatError_GetLast();
   char *text = Err_Win32ErrorText((Err_Number)e);
   Log_Warning("Start: %s failed: %u (%s).\n", step, e, text != nullptr ? text : "");
   free(text);
}

/* Shows the message of a failed start: logged, and in a message box unless skipped. */
void
StartReportFailure(int result, const char *error)
{
   char *text;
   switch (result) {
   case WIN32AUTH_EXEC_UNREACHABLE:
      text = StartFormat(START_MSG_UNREACHABLE);
      break;
   case WIN32AUTH_EXEC_BUSY:
      text = StartFormat(START_MSG_BUSY);
      break;
   case WIN32AUTH_EXEC_ACCESS_DENIED:
      text = StartFormat(START_MSG_ACCESS_DENIED);
      break;
   // Only this message includes the service's own error text; the cases above have fixed wording.
   default:
      text = StartFormat(START_MSG_FAILED, ProductState_GetName(), error);
      break;
   }
   Log_Warning("%s\n", text);
   if (!skipServiceCheck) {
      (void)PlatMessageBox_Show(nullptr, text, ProductState_GetName(), PLAT_MB_OK);
   }
   free(text);
}

void
StartPanicHook(bool before)
{
   // Without a lock the hook does nothing.
   if (panicLock == nullptr) {
      return;
   }
   // The two calls form a pair around a panic. The mutex is recursive, so a panic raised by the
   // same thread while it holds the lock does not block on itself.
   if (before) {
      panicLock->lock();
   } else {
      panicLock->unlock();
   }
}

}  // namespace

void
Start_SetSkipServiceCheck(void)
{
   skipServiceCheck = true;
}

// True means that this process goes on as the virtual machine. False means that it must not:
// either another one was started through the service, or the start failed and has been reported.
bool
Start_CheckService(int argc, char *const *argv)
{
   /* The service is in use when this process was given its pipe. */
   if (skipServiceCheck ||
       (!Win32Auth_UseAuthService() &&
        (!Config_GetBool(false, "%s", START_SETTING_WORKING_SET) || Start_RaiseWorkingSet()))) {
      return true;
   }
   serviceArgc = argc;
   serviceArgv = argv;
   // The dialog record also carries the error text of the first attempt, so an old text is cleared
   // even if no dialog is ever opened.
   waitDialog.error[0] = '\0';
   int r = StartExecThroughService();
   if (r == WIN32AUTH_EXEC_STARTED) {
      Log_Message("Start: the virtual machine was started again through the service.\n");
      return false;
   }
   // Waiting is worth it only shortly after the host came up, when the service may still be
   // starting. Any other failure, or a longer uptime, is reported at once.
   if (r == WIN32AUTH_EXEC_UNREACHABLE && StartUptimeMs() <= START_UPTIME_WAIT_MS) {
      r = StartWait_Run();
      if (r == WIN32AUTH_EXEC_STARTED) {
         Log_Message("Start: the virtual machine was started through the service after "
                     "waiting.\n");
         return false;
      }
   }
   StartReportFailure(r, waitDialog.error);
   return false;
}

// Blocks the caller but keeps the main poll loop running, which is what lets the timer and a
// cancel command close the dialog.
int
StartWait_Run(void)
{
   // This also wipes the error text of the attempt before; later failed ticks fill it again.
   memset(&waitDialog, 0, sizeof waitDialog);
   waitDialog.open = true;
   snprintf(waitDialog.title, sizeof waitDialog.title, "%s", ProductState_GetName());
   waitDialog.rangeMin = 0;
   waitDialog.rangeMax = START_WAIT_TICKS;
   waitDialog.step = 1;
   waitDialog.position = 0;
   // The result that stands until StartWaitClose stores another.
   waitDialog.result = WIN32AUTH_EXEC_UNREACHABLE;
   // Without its timer the dialog would never advance or close, so the wait is given up before the
   // loop.
   if (Poll_AddEventCallback(StartWaitTimer, nullptr, true, START_WAIT_PERIOD_US, nullptr) != 0) {
      Log_Warning("Start: the waiting dialog's timer could not start.\n");
      waitDialog.open = false;
      return WIN32AUTH_EXEC_UNREACHABLE;
   }
   while (waitDialog.open) {
      Poll_LoopOnce(POLL_CS_MAIN, START_WAIT_PERIOD_US, nullptr);
   }
   return waitDialog.result;
}

// Tries the service once per timer period. Any answer other than unreachable ends the wait,
// whether it is a started process or a different failure.
void
StartWait_Tick(void)
{
   // A tick that comes after the dialog was closed must not start another process.
   if (!waitDialog.open) {
      return;
   }
   waitDialog.ticks++;
   int r = StartExecThroughService();
   if (r != WIN32AUTH_EXEC_UNREACHABLE) {
      StartWaitClose(r);
      return;
   }
   waitDialog.position += waitDialog.step;
   // The position grows by 1 per unreachable answer, so with a range of 180 and a period of 1000
   // ms the wait gives up after about three minutes.
   if (waitDialog.position >= waitDialog.rangeMax) {
      StartWaitClose(WIN32AUTH_EXEC_UNREACHABLE);
   }
}

// Commands other than cancel, and any command while the dialog is closed, are ignored.
void
StartWait_Command(int command)
{
   if (waitDialog.open && command == START_WAIT_CANCEL) {
      StartWaitClose(0);
   }
}

const StartWaitDialog *
StartWait_Get(void)
{
   return &waitDialog;
}

// Each step runs only if the one before it succeeded, and the first that fails is logged by name.
// Start_CheckService takes false as a reason to go through the service.
bool
Start_RaiseWorkingSet(void)
{
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY, &token)) {
      StartLogStepFailure("OpenProcessToken");
      return false;
   }
   bool ok = false;
   uint64_t luid = 0;
   uint64_t total = 0, avail = 0;
   size_t minimum = 0, maximum = 0;
   if (!PlatAccess_LookupPrivilegeValue(START_WORKING_SET_PRIVILEGE, &luid)) {
      StartLogStepFailure("LookupPrivilegeValue");
   } else if (!PlatAccess_EnablePrivilege(token, luid)) {
      StartLogStepFailure("AdjustTokenPrivileges");
   } else if (!PlatHostFacts_GetMemory(&total, &avail)) {
      StartLogStepFailure("GlobalMemoryStatusEx");
   } else if (!PlatMemory_GetWorkingSet(&minimum, &maximum)) {
      StartLogStepFailure("GetProcessWorkingSetSize");
   } else if (!PlatMemory_SetWorkingSet(START_WORKING_SET_MIN, (size_t)total)) {
      StartLogStepFailure("SetProcessWorkingSetSize");
   } else {
      Log_Message("Start: working set %zu-%zu raised to %u-%llu bytes.\n", minimum, maximum,
                  (unsigned)START_WORKING_SET_MIN, (unsigned long long)total);
      ok = true;
   }
   // Reached on every path once the token is open, whether the steps succeeded or not.
   PlatAccess_CloseToken(token);
   return ok;
}

bool
Start_AskAndLog(bool coreFlag)
{
   // With coreFlag set the question is not asked at all. Otherwise only the answer 1 stops the
   // start.
   if (!coreFlag &&
       Msg_Hint(1, MSG_HINT_OKCANCEL, START_MSG_HINT, ProductState_GetName()) == 1) {
      Log_Message("Start: the user refused the start.\n");
      return false;
   }
   char full[256] = "", name[128] = "";
   if (Hostinfo_GetOSName(sizeof full, sizeof name, full, name)) {
      Log_Message("Start: host %s.\n", full);
   }
   Config_LogLayers();
   return true;
}

void
Start_InitLogging(void)
{
   bool enabled = Config_GetBool(true, "logging");
   bool append = Config_GetBool(false, "log.append");
   int32_t keepOld = Config_GetLong(3, "log.keepold");
   int32_t rotateSize = Config_GetLong(0, "log.rotateSize");
   bool renumber = Config_GetBool(false, "log.backupRenumber");
   // Set before Log_Open, so the file is opened with these options. The rotate size goes through
   // uint32_t first: -1 becomes 4294967295 and not a 64-bit value with all bits set.
   Log_SetParams(enabled, append, keepOld, (uint64_t)(uint32_t)rotateSize, renumber);
   /*
    * The configured name, else the default one in the directory the log
    * state records (the machine's): the file of the start-up moves there
    * and the logs of earlier runs are kept beside it ("log.keepold").
    */
   char *fileName = Config_GetString(nullptr, "log.fileName");
   // An empty name counts the same as no name.
   bool named = fileName != nullptr && fileName[0] != '\0';
   if (!Log_Open(Log_ProcessLogState(), named ? fileName : nullptr, nullptr, true)) {
      Msg_PostFmt(MSG_WARNING, START_MSG_LOG_FAILED, named ? fileName : "pelqar.log");
      // Freed only after the warning, which may still print it.
      free(fileName);
      return;
   }
   free(fileName);
#if QOR_STATS_BUILD
   /* The statistics log follows the process log: same directory, same options. */
   if (StatsLog_IsEnabled()) {
      const char *current = Log_GetFileName();
      if (current != nullptr) {
         std::string dir(current);
         size_t slash = dir.rfind('/');
         // Cuts the file name off: "/vm/a/run.log" gives "/vm/a". A name without a slash leaves
         // nothing, and "." is used.
         dir.resize(slash == std::string::npos ? 0 : slash);
         StatsLog_SetDirectory(dir.empty() ? "." : dir.c_str());
      }
      StatsLog_ApplyParams(enabled, append, keepOld, (uint64_t)(uint32_t)rotateSize, renumber);
      // The directory and the options must be in place before this call. A failure is reported,
      // but the start goes on with the process log alone.
      if (!StatsLog_Open(nullptr, STATS_SETTING_LOG_FILE, true)) {
         Msg_PostFmt(MSG_ERROR, STATS_MSG_LOG_OPEN);
      }
   }
#endif
   const char *path = Log_GetFileName();
   // A null path has nothing to publish, so the function ends before the VMDB is written.
   if (path == nullptr) {
      Log_Message("Start: the log has no file to publish.\n");
      return;
   }
   (void)StateVmdbSet("Start: the log file name", START_VMDB_LOG_PATH, path, false);
}

void
PanicLock_Install(void)
{
   // A second call keeps the existing mutex, which another thread may be holding.
   if (panicLock == nullptr) {
      panicLock = new std::recursive_mutex;
   }
   // Set last, so the hook finds its lock from the first panic on.
   Panic_SetHook(StartPanicHook);
}

void
PanicLock_Remove(void)
{
   // Taken out before the mutex is deleted, so that a later panic does not reach the hook with a
   // freed lock.
   Panic_SetHook(nullptr);
   delete panicLock;
   panicLock = nullptr;
}

void
Config_ResetLayerDict(Dictionary **place)
{
   // The new dictionary is stored before the old one is destroyed, so the caller's pointer does
   // not refer to a destroyed dictionary in between. An empty place simply gets its first one.
   Dictionary *old = *place;
   *place = Dictionary_Create();
   if (old != nullptr) {
      Dictionary_Destroy(old);
   }
}
