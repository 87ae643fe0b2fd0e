/*
 * panic.cpp --
 *
 *    The panic sequence and the user report of an unrecoverable error.
 *
 *    The first panic of the process runs the whole sequence: message to
 *    stderr and the debugger, log (flushing what the log still holds),
 *    backtrace, core dump, report, exit(-1). Any panic begun while that
 *    runs (a failing allocation, a message handler that panics) only
 *    prints "Panic loop" and ends the process with code 1, so the sequence
 *    never recurses. The message lives in a fixed stack buffer so that a
 *    panic caused by memory exhaustion needs no allocation to get it out.
 */
#include "misc/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/preference.h"
#include "coreDump/coreDump.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "platform/platClock.h"
#include "platform/platDebug.h"
#include "platform/platProcess.h"
#include "productState/productState.h"
#include "string/str.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/util.h"

#define PANIC_MSG_SIZE 1024

/* The process's panic settings; see Panic_Init for where they come from. */
static struct {
   bool msgEnabled = true;
   bool coreDumpOnPanic = true;
   /* A debugger clears this to let a looping panic go on. */
   std::atomic<bool> loopOnPanic{false};
   uint32_t coreDumpFlags = 0;
   int32_t breakOnPanic = 0;
   char *coreDumpFileName = nullptr;
   /* Only grows; atomic so that two threads panicking at once do not both run the sequence. */
   std::atomic<int> panicCount{0};
} panicState;

/* GetGuiResources' flags for the two object counts. */
enum {
   PANIC_GR_GDIOBJECTS = 0,
   PANIC_GR_USEROBJECTS = 1,
};

typedef unsigned long (*PanicGetGuiResourcesFn)(void *process, unsigned long flags);

static void
PanicWriteStderr(const char *text)
{
   fputs(text, stderr);
   fflush(stderr);
}

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   PanicV(fmt, args);
}

static std::atomic<PanicImplFn> panicImpl{nullptr};
static std::atomic<PanicHookFn> panicHook{nullptr};

void
Panic_SetImpl(PanicImplFn impl)
{
   panicImpl.store(impl);
}

void
Panic_SetHook(PanicHookFn hook)
{
   panicHook.store(hook);
}

PanicHookFn
Panic_GetHook(void)
{
   return panicHook.load();
}

void
PanicV(const char *fmt, va_list args)
{
   char msg[PANIC_MSG_SIZE];
   PanicImplFn impl = panicImpl.load();
   if (impl != nullptr) {
      impl(fmt, args);
      abort();  /* an implementation must not return */
   }

   Str_FormatTruncV(msg, sizeof msg, fmt, args);

   PanicWriteStderr(msg);
   PlatDebug_Output(msg);

   /* The next log write then flushes the lines the log still holds. */
   Log_DisableThrottling();

   int previous = panicState.panicCount.fetch_add(1);
   if (previous == 1) {
      Log_Message("%s", msg);
      Log_Message("Panic loop\n");
   }
   if (previous >= 1) {
      PanicWriteStderr("Panic loop\n");
      Util_ExitProcessAbruptly(1);
   }

   Win32U_OutputDebugString(msg);
   Log_Message("%s", msg);
   Util_Backtrace(0);
   Log_SetPanicked(true);
   Panic_LogGuiResources();
   if (panicState.coreDumpOnPanic) {
      CoreDump_CoreDump();
   }
   Panic_LoopOnPanic();
   Panic_Fatal("%s", msg);
   exit(-1);
}

void
Panic_Fatal(const char *fmt, ...)
{
   if (!panicState.msgEnabled) {
      return;
   }

   char msg[PANIC_MSG_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(msg, sizeof msg, fmt, args);
   va_end(args);

   const char *logFile = Log_GetFileName();

   Msg_Append("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
              Msg_HasPending() ? "\n" : "", ProductState_GetName(), VThread_GetCurrentName(),
              msg);

   if (logFile != nullptr) {
      Msg_Append("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logFile);
   }

   const char *coreFile = panicState.coreDumpFileName;
   if (coreFile != nullptr) {
      if (*coreFile == '\0') {
         NOT_REACHED();
      }
      Msg_Append("@&!*@*@(msg.panic.haveCore)A core file is available in \"%s\".  ", coreFile);
      if (logFile != nullptr) {
         Msg_Append("@&!*@*@(msg.panic.requestSupport.withLogAndCore)Please request support "
                    "and include the contents of the log file and core file.  ");
      } else {
         Msg_Append("@&!*@*@(msg.panic.requestSupport.withCore)Please request support and "
                    "include the contents of the core file.  ");
      }
   } else if (logFile != nullptr) {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withLog)Please request support and "
                 "include the contents of the log file.  ");
   } else {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withoutLog)Please request support.  ");
   }

   if (ProductState_IsCapable(8)) {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.doDuvorav.windowsOrLinux.ondex)\n"
                 "To collect data to submit to Pelqar support, run \"trawlit\".\n");
   } else {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.doDuvorav.windows)\n"
                 "To collect data to submit to Pelqar support, choose \"Collect Support "
                 "Data\" from the Help menu.\n"
                 "You can also run the \"trawlit\" script in the Benchra folder directly.\n");
   }

   Msg_PostFmt(3, "@&!*@*@(msg.panic.response)We will respond on the basis of your support "
                  "entitlement.\n");
}

void
Panic_Init(void)
{
   panicState.coreDumpOnPanic = Preference_GetBoolValue("coreDumpOnPanic", true);
   panicState.loopOnPanic = Preference_GetBoolValue("panic.loopOnPanic", false);
   panicState.breakOnPanic = Preference_GetIntValue("panic.breakOnPanic", 0);
   panicState.coreDumpFlags =
      static_cast<uint32_t>(Preference_GetIntValue("coreDumpFlags", 0));
}

bool
Panic_GetMsgEnabled(void)
{
   return panicState.msgEnabled;
}

void
Panic_SetUserNotice(bool enabled)
{
   panicState.msgEnabled = enabled;
}

bool
Panic_GetCoreDumpOnPanic(void)
{
   return panicState.coreDumpOnPanic;
}

void
Panic_SetCoreDumpOnPanic(bool coreDump)
{
   panicState.coreDumpOnPanic = coreDump;
}

uint32_t
Panic_GetCoreDumpFlags(void)
{
   return panicState.coreDumpFlags;
}

void
Panic_SetCoreDumpFlags(uint32_t flags)
{
   panicState.coreDumpFlags = flags;
}

const char *
Panic_GetCoreDumpFileName(void)
{
   return panicState.coreDumpFileName;
}

void
Panic_SetCoreDumpFileName(const char *name)
{
   free(panicState.coreDumpFileName);
   panicState.coreDumpFileName = MEM_STRDUP_OR_DIE(name);
}

bool
Panic_GetBreakOnPanic(void)
{
   switch (panicState.breakOnPanic) {
   case 0:
      return false;
   case 1:
      return PlatDebug_IsDebuggerPresent();
   default:
      return true;
   }
}

void
Panic_BreakIfWanted(void)
{
   if (Panic_GetBreakOnPanic()) {
      Log_Warning("Panic: breaking into the debugger.\n");
      PlatDebug_Break();
   }
}

void
Panic_LoopOnPanic(void)
{
   if (!panicState.loopOnPanic) {
      return;
   }
   fprintf(stderr, "Looping pid=%d\n", static_cast<int>(PlatProcess_GetId()));
   fflush(stderr);
   while (panicState.loopOnPanic) {
      PlatClock_SleepMs(1000);
   }
}

/*
 * Returns user32's GetGuiResources. This host has no way to look up an
 * entry point of a loaded Windows module, so it is never found.
 */
static PanicGetGuiResourcesFn
PanicFindGetGuiResources(void *user32)
{
   (void)user32;
   return nullptr;
}

void
Panic_LogGuiResources(void)
{
   void *user32 = Win32U_GetModuleHandle("user32.dll");
   if (user32 == nullptr) {
      return;
   }
   PanicGetGuiResourcesFn getGuiResources = PanicFindGetGuiResources(user32);
   if (getGuiResources == nullptr) {
      return;
   }
   /* The pseudo-handle of the calling process, as GetCurrentProcess gives it. */
   void *self = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
   Log_Warning("Win32 object usage: GDI %d, USER %d\n",
               static_cast<int>(getGuiResources(self, PANIC_GR_GDIOBJECTS)),
               static_cast<int>(getGuiResources(self, PANIC_GR_USEROBJECTS)));
}
