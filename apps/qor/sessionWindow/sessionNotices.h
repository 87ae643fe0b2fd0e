/*
 * sessionNotices.h --
 *
 *    The host's session and power notices for the session window, heard
 *    from the login manager on the system bus (libdbus; the bus address
 *    libdbus chooses, DBUS_SYSTEM_BUS_ADDRESS when set). Only signals sent
 *    by the owner of the login manager's bus name on its object count:
 *
 *    - PrepareForShutdown (true): WM_QUERYENDSESSION, then WM_ENDSESSION
 *      (wParam 1, lParam 0: a shutdown or restart) posted to the window;
 *    - PrepareForSleep (true): WM_POWERBROADCAST PBT_APMSUSPEND;
 *    - PrepareForSleep (false): WM_POWERBROADCAST PBT_APMRESUMEAUTOMATIC.
 *
 *    A listener thread of its own reads the bus; SessionNotices_Start
 *    returns once the bus delivers the signals to it. Without a bus the
 *    start is logged and the window runs without the notices.
 */
#pragma once

#include "platform/platWindow.h"

struct DBusMessage;

/* Listens for the window; false (logged) when there is no bus or a listener runs already. */
bool SessionNotices_Start(PlatHwnd window);
/* Ends the listener and closes its connection; nothing when none runs. */
void SessionNotices_Stop(void);

/*
 * Posts to the window what a message from the bus tells (the listener
 * calls it for each one): only a signal above whose sender is owner, the
 * unique name owning the login manager's bus name, and whose path is the
 * login manager's object counts; true when something was posted.
 */
bool SessionNotices_Deliver(DBusMessage *message, const char *owner, PlatHwnd window);
