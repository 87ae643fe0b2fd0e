/*
 * platSession.h --
 *
 *    The messages of the host's session and power notices as the window
 *    model delivers them to top-level windows, and the extended window
 *    style of a hidden tool window. Constants only: the window model posts
 *    these like any other message (PlatWnd_Post).
 *
 *    - WM_QUERYENDSESSION: the session may be about to end.
 *    - WM_ENDSESSION: the session ends; lParam 0 for a shutdown or restart,
 *      non-zero (a logoff) otherwise.
 *    - WM_POWERBROADCAST: wParam PBT_APMSUSPEND before the host sleeps,
 *      PBT_APMRESUMEAUTOMATIC once it has woken.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   WM_QUERYENDSESSION = 0x0011,
   WM_ENDSESSION = 0x0016,
   WM_POWERBROADCAST = 0x0218,
   PBT_APMSUSPEND = 0x0004,
   PBT_APMRESUMEAUTOMATIC = 0x0012,
   WS_EX_TOOLWINDOW = 0x00000080u,
};
