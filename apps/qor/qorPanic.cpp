/*
 * qorPanic.cpp --
 *
 *    The VM process's own panic, installed in place of the base library's
 *    sequence first thing in main, so every assertion of every module ends
 *    here. The first panic reports and ends its thread (the process ends
 *    with 1 when no other registered thread lives); a panic raised while
 *    one runs logs once more and ends the process at once with 1.
 */
#include "qor/qorPanic.h"

#include "coreDump/coreDump.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platDebug.h"
#include "qor/monitor/monitor.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "string/str.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/util.h"

#include <atomic>
#include <cstdio>

enum { QOR_PANIC_MSG_SIZE = 1024 };

static std::atomic<int> qorPanicCount{0};
static std::atomic<bool> qorPanicking{false};

static void
QorPanicStderr(const char *text)
{
   fputs(text, stderr);
   fflush(stderr);
}

[[noreturn]] static void
QorPanicLoop(const char *msg, bool logIt)
{
   if (logIt) {
      Log_Message("%s", msg);
      Log_Message("Panic loop\n");
      Util_Backtrace(0);
   }
   QorPanicStderr("Panic loop\n");
   Util_ExitProcessAbruptly(1);
}

[[noreturn]] static void
QorPanicV(const char *fmt, va_list args)
{
   char msg[QOR_PANIC_MSG_SIZE];
   qorPanicking.store(true);
   Str_FormatTruncV(msg, sizeof msg, fmt, args);
   QorPanicStderr(msg);
   PlatDebug_Output(msg);
   Panic_BreakIfWanted();
   Log_DisableThrottling();

   int entry = qorPanicCount.fetch_add(1) + 1;
   if (entry == 3) {
      Panic_SetHook(nullptr);
   }
   if (entry >= 2) {
      QorPanicLoop(msg, entry <= 3);
   }

   Win32U_OutputDebugString(msg);
   if (Main_HoldsGlobalLock()) {
      UserRecMutex *lock = Main_GetGlobalLock();
      Log_Message("Panic: the panicking thread %s the global lock.\n",
                  lock != nullptr ? "releases" : "would hold");
      if (lock != nullptr) {
         UserRecMutex_Unlock(lock);
      }
   }
   Log_Message("%s", msg);
   Log_SetPanicked(true);
   VMMain *vm = Main_GetVMMain();
   UserRecMutex *machineLock = Main_GetMachineLock();
   if (vm != nullptr && vm->runState == MAIN_RUN_RUNNING && machineLock != nullptr &&
       !UserRecMutex_TryLock(machineLock)) {
      Log_Message("Panic: the machine lock is held by another thread.\n");
   }
   Panic_LogGuiResources();
   Monitor_Get()->panicStep();
   if (Panic_GetCoreDumpOnPanic()) {
      CoreDump_CoreDump();
   }
   Util_Backtrace(0);
   Panic_LoopOnPanic();
   if (Panic_GetMsgEnabled()) {
      PanicHookFn hook = Panic_GetHook();
      if (hook != nullptr) {
         hook(true);
      }
      Panic_Fatal("%s", msg);
      if (hook != nullptr) {
         hook(false);
      }
   }
   VThread_ExitWithCode(1);
}

void
Main_InstallPanic(void)
{
   Panic_SetImpl(QorPanicV);
}

bool
Main_IsPanicking(void)
{
   return qorPanicking.load();
}
