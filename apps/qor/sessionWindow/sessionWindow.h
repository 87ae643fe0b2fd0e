/*
 * sessionWindow.h --
 *
 *    The VM process's hidden session window: a pop-up tool window on a
 *    thread of its own (SESSIONWIN_THREAD_NAME in the thread table) that
 *    receives the host's session and power notices (platform/platSession.h)
 *    and ticks once a second:
 *
 *    - WM_ENDSESSION with lParam 0 (shutdown or restart), when the setting
 *      SESSIONWIN_SETTING_SHUTDOWN_WAIT is on: the machine is asked to stop
 *      (kind 1) and the window thread waits, at most 120 s, until
 *      SessionWindow_Stop ends the wait; a logoff only answers 1;
 *    - WM_POWERBROADCAST PBT_APMRESUMEAUTOMATIC: under the machine lock,
 *      while the machine runs, the core's resume handler is queued on the
 *      poll loop (NamedHandler_RegisterByNumber (0)); a suspend only logs;
 *    - WM_TIMER: the thread table's periodic check;
 *    - WM_CLOSE ends the message loop.
 *
 *    Lifecycle: no thread --Start--> window and timer up, loop running
 *    --Stop (WM_CLOSE)--> loop ends, timer killed, window destroyed, class
 *    removed, thread ended and its entry released. A failure of the
 *    thread, class, window or timer is logged; the machine runs on without
 *    the notices. The power-on table starts the window; the power-off's
 *    teardown stops it.
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"

/* Starts the window thread; false (a warning) when it could not be started. */
bool SessionWindow_Start(void);
/* Ends a shutdown wait, closes the window and waits for its thread; nothing when none runs. */
void SessionWindow_Stop(void);
/* The thread's body. */
void SessionWindow_Thread(void *data);
/* The window procedure. */
intptr_t SessionWindow_Proc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The power-on step: starts the window; its failure does not fail the power-on. */
bool SessionWindow_PowerOn(void);

/* The window while its thread runs (0 otherwise), once it is created. */
PlatHwnd SessionWindow_GetWindow(void);
/* Whether a shutdown wait is in progress. */
bool SessionWindow_IsWaiting(void);

/*
 * What the window asks of the core; tests install doubles (NULL fields:
 * the core's own). stop: the stop request of a kind (Main_RequestStopEx,
 * queued on the main poll loop: the run-state requests are the main
 * thread's; the power-off's teardown then ends the wait);
 * periodic: the thread table's check (VThread_CheckWatchedThreads).
 *
 * Filled by this module with the core's calls (sessionWindow.cpp);
 * SessionWindow_SetOps puts doubles in only for tests.
 */
struct SessionWindowOps {
   bool (*stop)(int kind);
   void (*periodic)(void);
};
void SessionWindow_SetOps(const SessionWindowOps *ops);
