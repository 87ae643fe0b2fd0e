/*
 * desktop.h --
 *
 *    The kiosk desktop: with "fullScreenSwitch.onSeparateDesktop" the
 *    player has a desktop of its own, "PelqarKioskDesktop-0x<pid>", kept
 *    by two threads: "desk" keeps a black background window on it and
 *    "cds" reports every desktop switch of the system to the main thread
 *    (message KIOSK_MSG_DESK_SWITCHED). The VM list switches the input
 *    desktop between the kiosk desktop (private) and the host's (public);
 *    the display mode found before a switch to the kiosk desktop is put
 *    back after the switch back. Without a separate desktop a switch
 *    does nothing and succeeds, and there is no handle.
 *
 *    States: none (flag FALSE, or after Desktop_Exit) -> on host
 *    (Desktop_Init) <-> on kiosk desktop (Desktop_Switch private / public);
 *    a failed switch back sets the retry flag, which the next switch
 *    report (Desktop_HostSwitched) acts on. Main thread only.
 */
#pragma once

#include <cstdint>

#include "platform/platMsgQueue.h"

/* The private message of the desk-switch catcher's report. */
enum : uint32_t { KIOSK_MSG_DESK_SWITCHED = WM_USER + 111 };

/* Sets up the kiosk desktop and its threads when separate is TRUE; TRUE on success. */
bool Desktop_Init(bool separate, uint32_t mainThreadId);

/* Stops the threads and closes the desktop and the event; safe in any state. */
void Desktop_Exit(void);

/* Switches to the kiosk desktop (private) or back to the host's; TRUE on success. */
bool Desktop_Switch(bool toPrivate);

/* The kiosk desktop's handle, 0 without a separate desktop. */
uintptr_t Desktop_GetKioskDesktop(void);

/* The main loop's handling of KIOSK_MSG_DESK_SWITCHED. */
void Desktop_HostSwitched(void);
