/*
 * sessionConsts.h --
 *
 *    The names the host session window (sessionWindow.cpp) and the host's
 *    session notices (sessionNotices.cpp) choose for themselves.
 */
#pragma once

/* ---- host session window (sessionWindow.cpp) ---- */

/* The window thread's name, the window class and the window's title. */
#define SESSIONWIN_THREAD_NAME "sessionWindow"
#define SESSIONWIN_CLASS_NAME "PelqarQorSessionWindow"
#define SESSIONWIN_TITLE "Pelqar VM session window"
/* Whether a host shutdown stops the machine and waits for it: boolean, FALSE. */
#define SESSIONWIN_SETTING_SHUTDOWN_WAIT "hostShutdown.waitForStop"
/* The reason shown while the shutdown waits, formatted with the display name setting. */
#define SESSIONWIN_SETTING_NAME "displayName"
#define SESSIONWIN_REASON_FORMAT "Stopping the virtual machine \"%s\"."
/* The system's window library and its shutdown-block reason functions. */
#define SESSIONWIN_WINDOW_LIBRARY "user32.dll"
#define SESSIONWIN_REASON_CREATE "ShutdownBlockReasonCreate"
#define SESSIONWIN_REASON_DESTROY "ShutdownBlockReasonDestroy"
/* The stop request's message. */
#define SESSIONWIN_STOP_MESSAGE "The host is shutting down: stopping the virtual machine.\n"
/* The timer's id and period, and the longest shutdown wait (milliseconds). */
#define SESSIONWIN_TIMER_ID 1
#define SESSIONWIN_TIMER_MS 1000
#define SESSIONWIN_SHUTDOWN_WAIT_MS 120000

/* ---- the host's session notices on the system bus (sessionNotices.cpp) ---- */

/* The login manager's bus name, object, interface and signals. */
#define SESSIONNOTICE_BUS_NAME "org.freedesktop.login1"
#define SESSIONNOTICE_PATH "/org/freedesktop/login1"
#define SESSIONNOTICE_INTERFACE "org.freedesktop.login1.Manager"
#define SESSIONNOTICE_SHUTDOWN "PrepareForShutdown"
#define SESSIONNOTICE_SLEEP "PrepareForSleep"
/* How long one wait for the bus lasts before the listener looks at its stop flag (ms). */
#define SESSIONNOTICE_WAIT_MS 100
/* How long the bus may take to name the login manager's owner. */
#define SESSIONNOTICE_OWNER_WAIT_MS 5000
