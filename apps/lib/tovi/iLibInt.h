/*
 * iLibInt.h --
 *
 *    What the interposition's modules share: the debug session and the
 *    library-wide state of the control API (iLibControl.cpp), the long
 *    operations a cancel waits for, the notifications to the add-in's
 *    window, and the serving halves of the replacements: for each trapped
 *    function, ILibServe_<Function> answers a call it serves and gives
 *    nothing for a call that goes on to the real function (iLibTrapped.cpp
 *    holds the frame around them).
 */

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibHandle.h"
#include "platform/platDebugApi.h"
#include "platform/platWindow.h"
#include "sync/userlock.h"

/* The library's window messages (WM_APP is 0x8000). */
constexpr uint32_t ILIB_WM_ATTACH = 0x8000 + 10;
constexpr uint32_t ILIB_WM_SIGNAL = 0x8000 + 11;
constexpr uint32_t ILIB_WM_LOG_PATH = 0x8000 + 12;
constexpr uint32_t ILIB_WM_MAIN_THREAD_EXIT = 0x8000 + 19;
constexpr uint32_t ILIB_WM_STATUS = 0x8000 + 20;
constexpr uint32_t ILIB_WM_STATUS_MORE = 0x8000 + 21;

/* Signal codes of ILIB_WM_SIGNAL. */
enum : uint32_t {
   ILIB_SIGNAL_END_OF_PROCESS = 0,
   ILIB_SIGNAL_BEGINNING_OF_PROCESS = 1,
   ILIB_SIGNAL_LIVE_BEFORE_BEGINNING = 3,
   ILIB_SIGNAL_LOST_CONNECTION = 5,
   ILIB_SIGNAL_LIVE_BEFORE_END = 6,
   ILIB_SIGNAL_DRIVER_INCOMPATIBLE = 7,
   ILIB_SIGNAL_HOST_IMAGE_QUESTION = 8,
   ILIB_SIGNAL_MODULE_NOT_FOUND = 9,
   ILIB_SIGNAL_MODULE_FOUND = 10,
   ILIB_SIGNAL_BREAKPOINT_FAILED = 11,
};

/* Log lines under the name of the function the debugger called. */
#define ILIB_LOGAS(name, level, ...) ILibLog(__FILE__, __LINE__, (name), (level), __VA_ARGS__)

struct ILibDebugSession {
   char *configPath;
   char *programName;        /* the last component of programPath */
   char *programPath;
   PlatHwnd callbackWindow;
   uint32_t processId;
   uint32_t mainThreadId;
   uint32_t suspendCount;    /* all threads' suspensions */
   int32_t liveThreads;
   char *hostSearchPath;     /* ";"-separated host directories */
   int attach;               /* 1 when the library attached instead of starting */
};

/*
 * The library-wide state. The session lock serialises prepare, start,
 * attach, enumeration, snapshots, ignore and the cancel's teardown; the
 * synchronisation lock guards the cancel flag and the long-operation
 * count only. The debug thread's fields (pending events, stopped flag,
 * counters) are touched by that thread and, after the long operations
 * ended, by the cancel.
 */
struct ILibState {
   UserRecMutex sessionLock{};
   UserRecMutex syncLock{};
   bool cancel = false;
   int32_t longOperations = 0;
   ILibDebugSession *session = nullptr;
   bool prepareRunning = false;
   std::atomic<bool> cancelled{false};
   ILibProcess *current = nullptr;
   bool currentPut = false;               /* its creator's reference went with its exit */
   std::vector<ILibProcess *> retired;    /* replaced by a second debuggee; freed by the cancel */
   DEBUG_EVENT *pendingEvent = nullptr;
   DEBUG_EVENT *pendingExit = nullptr;
   bool stopped = false;
   uint32_t lastThread = 0;
   int32_t dllLoads = 0;
   uint64_t highestUserAddress = 0;
   bool wow64 = false;
   char *pendingAnswer = nullptr;         /* under the session lock */
   std::atomic<bool> answerArrived{false};
   PlatHwnd openWindow = 0;
   PlatHandle cancelThread = 0;
};

/* The state; the first call makes its locks (and the lock pool when no one made it yet). */
ILibState &ILibGet(void);

/*
 * The native id of the thread through which the core is connecting to
 * the host, 0 when none. Outside ILibState: every call of the snapshot
 * replacement reads it, also before the library is opened.
 */
extern std::atomic<uint32_t> iLibConnectingThread;

/* Long operations: FALSE while a cancel is going on. */
bool ILibSyncBegin(void);
void ILibSyncEnd(void);
/* Sets the cancel flag and waits until no long operation runs; FALSE for a second canceller. */
bool ILibSyncCancel(void);
void ILibSyncReset(void);
void ILibSyncDeinit(void);
/*
 * Whether processId is a debuggee's, looked up in a long operation; FALSE
 * (logged for function) while a cancel is going on.
 */
bool ILibIsDebuggeeId(const char *function, uint32_t processId);

/* Posts message to the session's window; FALSE (with its warning) without one. */
bool ILibSignalPlugin(uintptr_t wParam, uint32_t message, intptr_t lParam);
/* Signals code unless the session was cancelled. */
void ILibRequestSessionTermination(uint32_t code, uint32_t message);

/* The debug events' part (iLibDebugEvent.cpp). */
bool ILibLikelyToBreak(const DEBUG_EVENT *event);
bool ILibGenerateFakeSingleStep(uint32_t threadId);
bool ILibGenerateLoaderBreakpoint(void);
void ILib_LogDebugEvent(const DEBUG_EVENT *event);
/* The pending events gone (the cancel). */
void ILibDebugEventReset(void);

/* The tests' view of a pending process-exit event. */
bool ILibHasPendingExit(void);

/* The Win32 view's memory read for the stack refresh: the bytes read, or -1. */
int32_t ILibReadGuestMemory(uint32_t address, void *buffer, uint32_t length);

/* The serving halves: a value when the call was served. */
#define ILIB_SERVE_DECLARE(function, module, result, params, args) \
   std::optional<result> ILibServe_##function params;
PLAT_DEBUG_API_ROWS(ILIB_SERVE_DECLARE)
#undef ILIB_SERVE_DECLARE
