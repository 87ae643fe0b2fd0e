/*
 * platMsgQueue.h --
 *
 *    Window messages: each thread's message queue (post, peek, get), the
 *    get-message hook, registered message numbers, and the wait on handles
 *    together with the queue (the stand-in for MsgWaitForMultipleObjectsEx).
 *
 *    A thread gets its queue on its first call of a queue function (peek,
 *    get, the wait, installing a hook on itself, PlatMsg_EnsureQueue), as a
 *    Windows thread does on its first USER call; the queue goes when the
 *    thread ends, with the messages still in it. Posting to a thread that
 *    has no queue fails with ERROR_INVALID_THREAD_ID (1444).
 *
 *    Posted messages and sent messages exist here, and WM_PAINT for a
 *    window of the thread that needs painting (platform/platWindow.h),
 *    answered only when no posted message passes the filters and never
 *    removed by the peek (no input or timers). A message sent from another
 *    thread waits in the target's queue until that thread peeks or gets
 *    (each peek first serves every sent message, oldest first); the
 *    sender blocks meanwhile and serves
 *    what is sent to itself. A sent message's arrival is new input for the
 *    wait (QS_SENDMESSAGE as well as the posted-message bits). As on
 *    Windows, the wait ends for input that is new since the thread last
 *    looked at its queue (any peek or get); MWMO_INPUTAVAILABLE makes it
 *    end for any message still in the queue.
 *
 *    Thread ids are native ids (platform/platThread.h). Failures leave the
 *    Windows error as the thread's last error.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

enum : uint32_t {
   ERROR_INVALID_HOOK_HANDLE = 1404,
   ERROR_INVALID_THREAD_ID = 1444,
};

/* One message (MSG). hwnd 0 is a thread message. */
struct PlatMsg {
   uintptr_t hwnd;
   uint32_t message;
   uintptr_t wParam;
   intptr_t lParam;
   uint32_t time;      /* milliseconds of the monotonic clock when posted */
   int32_t ptX, ptY;   /* always 0: there is no pointer */
};

enum : uint32_t {
   WM_NULL = 0x0000,
   WM_PAINT = 0x000F,
   WM_QUIT = 0x0012,
   WM_USER = 0x0400,
   WM_APP = 0x8000,
   /* Registered message numbers lie in 0xC000..0xFFFF. */
   PLAT_MSG_REGISTERED_FIRST = 0xC000,
   PLAT_MSG_REGISTERED_LAST = 0xFFFF,
};

/* Peek flags. */
enum : uint32_t {
   PM_NOREMOVE = 0x0000,
   PM_REMOVE = 0x0001,
   PM_NOYIELD = 0x0002,
};

/* Wake masks (QS_*) and wait flags (MWMO_*). */
enum : uint32_t {
   QS_KEY = 0x0001,
   QS_MOUSEMOVE = 0x0002,
   QS_MOUSEBUTTON = 0x0004,
   QS_POSTMESSAGE = 0x0008,
   QS_TIMER = 0x0010,
   QS_PAINT = 0x0020,
   QS_SENDMESSAGE = 0x0040,
   QS_HOTKEY = 0x0080,
   QS_ALLPOSTMESSAGE = 0x0100,
   QS_RAWINPUT = 0x0400,
   QS_ALLINPUT = 0x04FF,
   MWMO_WAITALL = 0x0001,
   MWMO_ALERTABLE = 0x0002,
   MWMO_INPUTAVAILABLE = 0x0004,
};

/* The hwnd filter that selects thread messages only (hwnd 0). */
#define PLAT_MSG_THREAD_ONLY ((uintptr_t)-1)

/*
 * Creates the calling thread's queue if it has none (what a Windows thread
 * gets from its first USER call). False only when out of memory.
 */
bool PlatMsg_EnsureQueue(void);

/*
 * Posts a message to a thread's queue (PostThreadMessage; hwnd 0). The
 * general form carries a window too: it is what posting to a window
 * (PostMessage) puts into the queue of the window's thread.
 */
bool PlatMsg_PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam,
                               intptr_t lParam);
bool PlatMsg_PostToThread(uint32_t threadId, uintptr_t hwnd, uint32_t message,
                          uintptr_t wParam, intptr_t lParam);

/*
 * A sent message's work, run on the target thread: its result is what the
 * sender gets back.
 */
typedef intptr_t (*PlatMsgSendFn)(void *ctx);

/*
 * Runs fn(ctx) on thread threadId at its next peek or get and returns
 * fn's result (the carrier of SendMessage to another thread's window).
 * The calling thread blocks until then, serving messages sent to itself
 * meanwhile; on its own thread fn runs at once. When the target has no
 * queue (1444), or ends before serving, the result is 0 and *served
 * (optional) false.
 */
intptr_t PlatMsg_SendToThread(uint32_t threadId, PlatMsgSendFn fn, void *ctx, bool *served);

/*
 * Serves the messages sent to the calling thread, then looks for the
 * first posted message of its queue that passes the filters (PeekMessage): hwnd 0 any message, PLAT_MSG_THREAD_ONLY
 * thread messages, else that window's; min and max both 0 any number, else
 * min <= message <= max. With PM_REMOVE the message leaves the queue. The
 * get-message hooks see it before it is returned (and may change the
 * copy returned). False when there is none.
 */
bool PlatMsg_Peek(PlatMsg *msg, uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax,
                  uint32_t removeFlags);

/*
 * Waits for a message that passes the filters and removes it (GetMessage):
 * 0 for WM_QUIT, 1 for any other message, -1 (error 87) for a NULL msg.
 */
int PlatMsg_Get(PlatMsg *msg, uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax);

/* Posts WM_QUIT with the exit code to the calling thread (PostQuitMessage). */
void PlatMsg_PostQuit(int exitCode);

/*
 * The number of a registered message (RegisterWindowMessage): the same
 * name, compared without regard to ASCII case, gives the same number in
 * 0xC000..0xFFFF for the process's lifetime. 0 for an empty or NULL name
 * (error 87) and when the range is used up (error 8).
 */
uint32_t PlatMsg_Register(const char *name);

/*
 * Get-message hooks (SetWindowsHookEx WH_GETMESSAGE, CallNextHookEx,
 * UnhookWindowsHookEx). A thread's hooks are called, newest first, when
 * that thread retrieves a message with peek or get: the newest one is
 * called with (HC_ACTION, the peek's remove flag, the message) and passes
 * the call on with PlatMsg_CallNextHook when it wishes. Hooks run outside
 * every lock of the queue, so they may post, peek and unhook.
 */
typedef struct PlatMsgHook *PlatMsgHookHandle;
typedef intptr_t (*PlatMsgHookFn)(int code, uintptr_t wParam, PlatMsg *msg);
enum { HC_ACTION = 0 };

/*
 * Installs a hook on a thread of this process (threadId 0 is the calling
 * thread). Another thread must already have its queue (else error 1444).
 * NULL on failure.
 */
PlatMsgHookHandle PlatMsg_SetGetMessageHook(PlatMsgHookFn fn, uint32_t threadId);

/* Calls the hook installed before this one on its thread; 0 when none. */
intptr_t PlatMsg_CallNextHook(PlatMsgHookHandle hook, int code, uintptr_t wParam,
                              PlatMsg *msg);

/* Removes a hook; false (error 1404) when it is not installed. */
bool PlatMsg_Unhook(PlatMsgHookHandle hook);

/*
 * Waits until one of count (0..64) handles is signalled, or new input of
 * the wake mask is in the calling thread's queue, or ms milliseconds have
 * passed (MsgWaitForMultipleObjectsEx, waiting for any one handle).
 * Returns WAIT_OBJECT_0 + i for a handle (an automatic-reset event or a
 * semaphore is taken), WAIT_OBJECT_0 + count for input, WAIT_TIMEOUT
 * (258) or WAIT_FAILED. Handles come before input when both are ready.
 * MWMO_ALERTABLE is accepted; nothing here queues asynchronous calls, so
 * WAIT_IO_COMPLETION is never returned. MWMO_WAITALL is refused (87).
 */
uint32_t PlatMsg_WaitForMultiple(uint32_t count, const PlatHandle *handles, uint32_t ms,
                                 uint32_t wakeMask, uint32_t flags);
