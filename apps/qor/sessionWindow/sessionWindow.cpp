/*
 * sessionWindow.cpp --
 *
 *    The hidden session window of the VM process (sessionWindow.h).
 */
#include "qor/sessionWindow/sessionWindow.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "platform/platSession.h"
#include "pollDefault/poll.h"
#include "qor/sessionWindow/sessionConsts.h"
#include "qor/namedHandler.h"
#include "qor/sessionWindow/sessionNotices.h"
#include "qor/locks/qorLocks.h"
#include "qor/qorRunState.h"
#include "string/str.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

namespace {

typedef bool (*ReasonCreateFn)(PlatHwnd hwnd, const char *reason);
typedef bool (*ReasonDestroyFn)(PlatHwnd hwnd);

std::atomic<VThreadID> threadId{-1};
/* Set by the window thread once its window, timer and queue are up or have failed. */
std::mutex readyLock;
std::condition_variable readyCond;
bool ready = false;
std::atomic<PlatHwnd> window{0};
bool classRegistered = false;
/* The shutdown event, shared by the waiting window thread and the stopping thread. */
std::mutex eventLock;
PlatHandle shutdownEvent = 0;

/* The stop request on the main thread, where the run-state requests are made. */
void
RunStop(void *data)
{
   int kind = static_cast<int>(reinterpret_cast<intptr_t>(data));
   if (!Main_RequestStopEx(kind, false, 0)) {
      Log_Message("SessionWindow: the machine refused the stop (%d).\n", kind);
   }
}

/* Queues the stop on the main poll loop; false when it could not be queued. */
bool
CoreStop(int kind)
{
   return Poll_AddEventCallback(RunStop, reinterpret_cast<void *>(static_cast<intptr_t>(kind)),
                                false, 0, nullptr) == 0;
}

std::atomic<bool (*)(int)> stopOp{CoreStop};
std::atomic<void (*)(void)> periodicOp{VThread_CheckWatchedThreads};

void
LogSystemError(const char *what)
{
   Log_Warning("SessionWindow: %s failed: error %u.\n", what, PlatError_GetLast());
}

void
ShutdownWait(PlatHwnd hwnd)
{
   PlatHandle event = PlatEvent_Create(false, false, nullptr);
   if (event == 0) {
      LogSystemError("the shutdown event");
      return;
   }
   {
      std::lock_guard<std::mutex> hold(eventLock);
      shutdownEvent = event;
   }

   ReasonCreateFn create = nullptr;
   ReasonDestroyFn destroy = nullptr;
   PlatModule library = PlatDynLib_Load(SESSIONWIN_WINDOW_LIBRARY);
   if (library != nullptr) {
      create = reinterpret_cast<ReasonCreateFn>(PlatDynLib_GetProc(library, SESSIONWIN_REASON_CREATE));
      destroy = reinterpret_cast<ReasonDestroyFn>(
         PlatDynLib_GetProc(library, SESSIONWIN_REASON_DESTROY));
   }
   bool reasons = create != nullptr && destroy != nullptr;
   if (reasons) {
      char *name = Config_GetStringOrNull(nullptr, "%s", SESSIONWIN_SETTING_NAME);
      char *reason = Str_FormatAlloc(nullptr, SESSIONWIN_REASON_FORMAT, name != nullptr ? name : "");
      free(name);
      if (reason != nullptr) {
         (void)create(hwnd, reason);
         free(reason);
      }
   }

   Log_Message("SessionWindow: %s", SESSIONWIN_STOP_MESSAGE);
   if (!stopOp.load()(1)) {
      Log_Message("SessionWindow: the stop request was refused.\n");
   }
   uint32_t waited = PlatWait_One(event, SESSIONWIN_SHUTDOWN_WAIT_MS);
   Log_Message("SessionWindow: the shutdown wait ended (%u).\n", waited);

   if (reasons) {
      (void)destroy(hwnd);
   }
   if (library != nullptr) {
      (void)PlatDynLib_Free(library);
   }
   {
      std::lock_guard<std::mutex> hold(eventLock);
      shutdownEvent = 0;
   }
   (void)PlatHandle_Close(event);
}

void
Resume(void)
{
   Log_Message("SessionWindow: the host resumed.\n");
   UserRecMutex *lock = Main_GetMachineLock();
   if (lock != nullptr) {
      UserRecMutex_Lock(lock);
   }
   VMMain *vm = Main_GetVMMain();
   if (vm != nullptr && vm->runState == MAIN_RUN_RUNNING) {
      (void)NamedHandler_RegisterByNumber(NAMEDHANDLER_RESUME);
   } else {
      Log_Message("SessionWindow: the machine is not running; nothing to resume.\n");
   }
   if (lock != nullptr) {
      UserRecMutex_Unlock(lock);
   }
}

}  // namespace

intptr_t
SessionWindow_Proc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   switch (message) {
   case WM_CLOSE:
      PlatMsg_PostQuit(0);
      return 1;
   case WM_QUERYENDSESSION:
      return 1;
   case WM_ENDSESSION:
      if (lParam == 0 && Config_GetBool(false, "%s", SESSIONWIN_SETTING_SHUTDOWN_WAIT)) {
         ShutdownWait(hwnd);
      }
      return 1;
   case WM_TIMER:
      periodicOp.load()();
      return 1;
   case WM_POWERBROADCAST:
      if (wParam == PBT_APMSUSPEND) {
         Log_Message("SessionWindow: the host is about to sleep.\n");
      } else if (wParam == PBT_APMRESUMEAUTOMATIC) {
         Resume();
         return 1;
      }
      break;
   default:
      break;
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

void
SessionWindow_Thread(void *)
{
   Log_Message("SessionWindow: the window thread starts.\n");
   (void)PlatMsg_EnsureQueue();
   PlatHwnd hwnd = 0;
   bool timer = false;
   if (!PlatWnd_RegisterClass(SESSIONWIN_CLASS_NAME, SessionWindow_Proc)) {
      LogSystemError("the window class");
   } else {
      classRegistered = true;
      hwnd = PlatWnd_CreateEx(SESSIONWIN_CLASS_NAME, SESSIONWIN_TITLE, WS_POPUP, 0, 0, 0, 0, 0);
      if (hwnd == 0) {
         LogSystemError("the window");
      } else if (!PlatWnd_SetTimer(hwnd, SESSIONWIN_TIMER_ID, SESSIONWIN_TIMER_MS)) {
         LogSystemError("the timer");
      } else {
         timer = true;
      }
   }
   window = timer ? hwnd : 0;
   bool notices = timer && SessionNotices_Start(hwnd);
   {
      std::lock_guard<std::mutex> hold(readyLock);
      ready = true;
   }
   readyCond.notify_all();
   if (timer) {
      for (;;) {
         PlatMsg msg;
         int got = PlatMsg_Get(&msg, 0, 0, 0);
         if (got == -1) {
            LogSystemError("getting a message");
            break;
         }
         if (got == 0) {
            break;
         }
         (void)PlatWnd_Dispatch(&msg);
      }
      (void)PlatWnd_KillTimer(hwnd, SESSIONWIN_TIMER_ID);
   }
   if (notices) {
      SessionNotices_Stop();
   }
   window = 0;
   if (hwnd != 0) {
      (void)PlatWnd_Destroy(hwnd);
   }
   if (classRegistered) {
      (void)PlatWnd_UnregisterClass(SESSIONWIN_CLASS_NAME);
      classRegistered = false;
   }
   Log_Message("SessionWindow: the window thread ends.\n");
}

bool
SessionWindow_Start(void)
{
   if (threadId != -1) {
      return true;
   }
   {
      std::lock_guard<std::mutex> hold(readyLock);
      ready = false;
   }
   VThreadID id = VThread_CreateThread(SessionWindow_Thread, nullptr, -1, SESSIONWIN_THREAD_NAME);
   if (id == -1) {
      Log_Warning("SessionWindow: the window thread could not be started.\n");
      return false;
   }
   {
      std::unique_lock<std::mutex> hold(readyLock);
      readyCond.wait(hold, [] { return ready; });
   }
   VThread_SetStateByte(id, 1);
   threadId = id;
   return true;
}

void
SessionWindow_Stop(void)
{
   VThreadID id = threadId;
   if (id == -1) {
      return;
   }
   {
      std::lock_guard<std::mutex> hold(eventLock);
      if (shutdownEvent != 0) {
         (void)PlatEvent_Set(shutdownEvent);
      }
   }
   /* Without a window the thread has ended already (its failure was logged). */
   VThread_SetStateByte(id, 0);
   PlatHwnd hwnd = window;
   if (hwnd != 0 && !PlatWnd_Post(hwnd, WM_CLOSE, 0, 0)) {
      LogSystemError("closing the window");
   }
   VThread_DestroyThread(id);
   threadId = -1;
}

bool
SessionWindow_PowerOn(void)
{
   (void)SessionWindow_Start();
   return true;
}

PlatHwnd
SessionWindow_GetWindow(void)
{
   return window;
}

bool
SessionWindow_IsWaiting(void)
{
   std::lock_guard<std::mutex> hold(eventLock);
   return shutdownEvent != 0;
}

void
SessionWindow_SetOps(const SessionWindowOps *ops)
{
   stopOp = ops != nullptr && ops->stop != nullptr ? ops->stop : CoreStop;
   periodicOp = ops != nullptr && ops->periodic != nullptr ? ops->periodic
                                                           : VThread_CheckWatchedThreads;
}
