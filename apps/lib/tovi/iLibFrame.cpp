/*
 * iLibFrame.cpp --
 *
 *    The frame of the interposition: start-up and shut-down, the guard
 *    and the pass-through rule, the active flag and the library's log.
 *
 *    The library's states:
 *
 *      (not loaded) --ILibFrame_ProcessAttach--> LOADED
 *          the guard's TLS slot exists, the table is trapped, the active
 *          flag is clear: every trapped function passes through.
 *      LOADED --ILibSetActive(true)--> ACTIVE
 *          replacements serve the calls that concern the debuggee.
 *      ACTIVE --ILibSetActive(false)--> LOADED
 *      LOADED or ACTIVE --ILibFrame_ProcessDetach--> UNLOADING
 *          the slots are given back their real functions, the guard's
 *          slot is freed; the library may then be unmapped.
 *
 *    A start-up that fails (no TLS slot) cannot fail the load on this
 *    host: it leaves the library not ready, and the control API refuses
 *    to open it.
 */

#include "lib/tovi/iLibFrame.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "platform/platDebug.h"
#include "platform/platThread.h"
#include "string/str.h"
#include "thread/vthread.h"

namespace {

constexpr size_t kLogSize = 4096;

std::atomic<bool> iLibActive{false};
std::atomic<uint32_t> iLibLogLevel{ILIB_LOG_INFO};
std::atomic<bool> iLibReady{false};
uint32_t iLibGuardSlot = PLAT_TLS_OUT_OF_INDEXES;

/* The thread-exit hook: the platform's TLS destructor on a key of our own. */
pthread_key_t iLibDetachKey;
bool iLibDetachKeyMade = false;

void
ThreadExitHook(void *)
{
   ILibFrame_ThreadDetach();
}

void
WatchThreadExit(void)
{
   if (iLibDetachKeyMade && pthread_getspecific(iLibDetachKey) == nullptr) {
      pthread_setspecific(iLibDetachKey, (void *)1);
   }
}

}  // namespace

bool
ILibIsActive(void)
{
   return iLibActive.load(std::memory_order_relaxed);
}

void
ILibSetActive(bool active)
{
   iLibActive.store(active, std::memory_order_relaxed);
}

uint32_t
ILibGetLogLevel(void)
{
   return iLibLogLevel.load(std::memory_order_relaxed);
}

void
ILibSetLogLevel(uint32_t level)
{
   iLibLogLevel.store(level, std::memory_order_relaxed);
}

void
ILibReadLogLevel(void)
{
   const char *value = getenv("PELQAR_ILIB_DEBUG_LEVEL");
   if (value == nullptr) {
      return;
   }
   /* As read into a 4-byte buffer: only 1 to 3 characters count. */
   size_t length = strnlen(value, 4);
   if (length < 1 || length > 3) {
      return;
   }
   uint32_t level = (uint32_t)atoi(value);
   ILibSetLogLevel(level > ILIB_LOG_CALLS ? ILIB_LOG_CALLS : level);
}

void
ILibLog(const char *file, int line, const char *function, uint32_t level, const char *format,
        ...)
{
   (void)file;
   if (level > ILibGetLogLevel()) {
      return;
   }
   char message[kLogSize];
   va_list args;
   va_start(args, format);
   Str_FormatTruncV(message, sizeof message, format, args);
   va_end(args);
   char text[kLogSize];
   Str_FormatTrunc(text, sizeof text, "%-25.25s %4u [%4u]%c%c%s", function, (unsigned)line,
                   (unsigned)VThread_GetCurrentId(), ILibIsActive() ? '*' : ' ',
                   level == ILIB_LOG_ERROR ? '!' : ' ', message);
   size_t length = strlen(text);
   if ((length == 0 || text[length - 1] != '\n') && length + 1 < sizeof text) {
      text[length] = '\n';
      text[length + 1] = '\0';
   }
   PlatDebug_Output(text);
   Log_WriteText(text);
}

bool
ILibFramePassThrough(void)
{
   if (iLibGuardSlot != PLAT_TLS_OUT_OF_INDEXES && PlatThread_TlsGet(iLibGuardSlot) != nullptr) {
      return true;
   }
   return strncmp(VThread_GetCurrentName(), "tovi", 4) == 0;
}

void
ILibFrameEnter(void)
{
   WatchThreadExit();
   if (iLibGuardSlot == PLAT_TLS_OUT_OF_INDEXES ||
       !PlatThread_TlsSet(iLibGuardSlot, (void *)(uintptr_t)1)) {
      NOT_IMPLEMENTED();
   }
}

void
ILibFrameLeave(void)
{
   if (iLibGuardSlot == PLAT_TLS_OUT_OF_INDEXES || !PlatThread_TlsSet(iLibGuardSlot, nullptr)) {
      NOT_IMPLEMENTED();
   }
}

bool
ILibFrame_IsReady(void)
{
   return iLibReady.load();
}

bool
ILibFrame_InitGuard(void)
{
   if (iLibGuardSlot == PLAT_TLS_OUT_OF_INDEXES) {
      iLibGuardSlot = PlatThread_TlsAlloc();
      if (iLibGuardSlot == PLAT_TLS_OUT_OF_INDEXES) {
         ILIB_LOG(ILIB_LOG_INFO, "ERROR: No free TLS slot available.");
         return false;
      }
   }
   if (!iLibDetachKeyMade) {
      iLibDetachKeyMade = pthread_key_create(&iLibDetachKey, ThreadExitHook) == 0;
   }
   return true;
}

bool
ILibFrame_ProcessAttach(void)
{
   if (!ILibFrame_InitGuard()) {
      return false;
   }
   ILibReadLogLevel();
   VThread_Init(3, "TOVI");
   ILibTrapTable_Init();
   if (!TrapAPI_Trap(iLibTrapTable)) {
      return false;
   }
   ILIB_LOG(ILIB_LOG_INFO, "INIT: APIs trapped");
   iLibReady.store(true);
   return true;
}

void
ILibFrame_ProcessDetach(void)
{
   iLibReady.store(false);
   TrapAPI_Untrap(iLibTrapTable);
   ILIB_LOG(ILIB_LOG_INFO, "INIT: APIs untrapped");
   if (iLibDetachKeyMade) {
      pthread_key_delete(iLibDetachKey);
      iLibDetachKeyMade = false;
   }
   if (iLibGuardSlot != PLAT_TLS_OUT_OF_INDEXES) {
      PlatThread_TlsFree(iLibGuardSlot);
      iLibGuardSlot = PLAT_TLS_OUT_OF_INDEXES;
   }
   unsigned active = 0;
   for (VThreadID id = 0; id < VTHREAD_MAX_THREADS; id++) {
      active += VThread_IsInUse(id) ? 1 : 0;
   }
   ILIB_LOG(ILIB_LOG_INFO, "At process-detach time, there are %u active threads.", active);
}

void
ILibFrame_ThreadDetach(void)
{
   if (iLibGuardSlot != PLAT_TLS_OUT_OF_INDEXES) {
      PlatThread_TlsSet(iLibGuardSlot, (void *)(uintptr_t)1);
   }
   const char *name = VThread_GetCurrentName();
   if (strncmp(name, "vthread-", 8) == 0) {
      ILIB_LOG(ILIB_LOG_INFO, "Destroying detached thread with name '%s'.", name);
      VThread_DestroyThread(VThread_GetCurrentId());
   }
}
