/*
 * hostUi.h --
 *
 *    The host-window side of the console on this host's window model
 *    (platform/platWindow.h): the window state created once the window
 *    layer runs (HostUI_Init, with the handshake semaphore, the arrow and
 *    the invisible cursor), the owner window recorded (HostUI_SetWindow)
 *    and the user interface's view handed to the glue (HostUI_ViewChanged),
 *    the VM window that shows the guest and the full-screen popup, their
 *    window procedures (paint becomes display updates in guest
 *    coordinates, display changes reach the core), focus deciding whether
 *    input stays with the machine (input gate events 100 and 101), the
 *    host cursor (the guest's image while input is taken, the arrow
 *    otherwise), pointer positions between screen, window and view 0, the
 *    host queries and the glue's back-end operations: key and pointer
 *    capture through the polled back ends, the release of every key held,
 *    the host clipboard, the input gate, focus, the cursor and the grab's
 *    permission.
 *
 *    State of the handshake and the display-mode change (HostUI_ReportState):
 *       0 --HostUI_WaitHandshake times out--> 1
 *       0 --HostUI_SetDisplayMode fails, kind A / kind B--> 2 / 3
 *
 *    Runs on the main thread under the process-wide lock; the window
 *    procedures run on the thread that pumps the windows' messages, the
 *    input branch only inside HostUI_PumpInput.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platCursor.h"
#include "platform/platDesktop.h"
#include "platform/platEvent.h"
#include "platform/platWindow.h"

struct UiBackendOps;

/* A guest cursor image as the display layer's cursor message carries it. */
enum : uint32_t {
   HOSTUI_CURSOR_ALPHA = 0x60000131,    // 32-bit pixels with alpha
   HOSTUI_CURSOR_MASKED = 0x60000132,   // 32-bit pixels and a mask plane
   HOSTUI_CURSOR_MSG_FLAG = 0x40000000,
   HOSTUI_CURSOR_MAX = 256,             // wider or taller is refused
};
struct HostCursorMsg {
   uint32_t type;
   uint32_t flags;
   int32_t hotX;
   int32_t hotY;
   uint32_t width;
   uint32_t height;
   uint32_t stride;          // bytes per row; must be width * 4
   const uint32_t *pixels;   // 0xAARRGGBB, top-down
   const uint32_t *mask;     // the mask plane of HOSTUI_CURSOR_MASKED
};
/* A host cursor: the platform's cursor image (platform/platCursor.h). */
using HostCursor = PlatCursorImage;

/* Creates the window state; false when it exists already. */
bool HostUI_Init(void);
void HostUI_Exit(void);
bool HostUI_IsUp(void);
/* Records the owner window (NULL: none). */
void HostUI_SetWindow(void *window);
/*
 * The user interface offers its view of the console: the value of a
 * window handle (0: it takes its window back). The window becomes the
 * owner window and is handed to the glue (UiGlue_SetWindow), which shows
 * the VM window in it: a child of it, or a window without parent for the
 * desktop window. Under the process-wide lock, on the main thread.
 */
void HostUI_ViewChanged(int64_t value);
void *HostUI_GetOwnerWindow(void);
/* The last input-gate event (100 enable, 101 disable; 0 none). */
int HostUI_LastGateEvent(void);

/* The handshake semaphore's name and the wait's limit. */
#define HOSTUI_HANDSHAKE_NAME "Local\\pelqarConsoleHandshake"
enum : uint32_t { HOSTUI_HANDSHAKE_MS = 10000 };
/* Waits for the handshake; false (state 1, logged) when it timed out. */
bool HostUI_WaitHandshake(void);
/* Tests: the wait on the semaphore with its limit (NULL: PlatWait_One, the real clock). */
void HostUI_SetHandshakeWait(uint32_t (*wait)(PlatHandle semaphore, uint32_t ms));
/* Releases the handshake once. */
void HostUI_Signal(void);
/* 0 none, 1 handshake timed out, 2 and 3 the display-mode change failed. */
int HostUI_GetState(void);
/* Logs the message of state 1, 2 or 3 and answers true; false for state 0. */
bool HostUI_ReportState(void);
/* The cursor option's preference (three-valued) and configuration setting. */
#define HOSTUI_PREF_CURSOR "pref.mks.hostCursor"
#define HOSTUI_SETTING_CURSOR "mks.hostCursor"
/* -1 when the cursor option is not set, else 1 or 0. */
int HostUI_GetCursorOption(void);

/*
 * The windows. HostUI_CreateVMWindow makes a 64 x 64 window at (0, 0),
 * a child of parent unless parent is 0, the desktop window or a window of
 * the class HOSTUI_NO_PARENT_CLASS. HostUI_ShowVMWindow picks the slot of
 * the user-interface kind (8 full screen, the others), makes the window
 * there when empty (and the parentless one once), shows it and makes it
 * the VM window.
 */
#define HOSTUI_VM_CLASS "PelqarVMWindow"
#define HOSTUI_POPUP_CLASS "PelqarFullScreenPopup"
#define HOSTUI_POPUP_CHILD_CLASS "PelqarFullScreenChild"
#define HOSTUI_NO_PARENT_CLASS "PelqarHiddenOwner"
PlatHwnd HostUI_CreateVMWindow(PlatHwnd parent);
PlatHwnd HostUI_ShowVMWindow(PlatHwnd parent);
PlatHwnd HostUI_GetVMWindow(void);
/* The popup at (x, y), hidden, with its child (returned) and timer 1 of 200 ms. */
PlatHwnd HostUI_CreatePopup(int32_t x, int32_t y);
PlatHwnd HostUI_GetPopup(void);
void HostUI_HidePopup(PlatHwnd window);
void HostUI_HideWindow(PlatHwnd window);
/* Centres window (the inner size) on the screen; the parent topmost over the screen. */
void HostUI_LayoutPopup(PlatHwnd window, int32_t width, int32_t height, int32_t screenWidth,
                        int32_t screenHeight);
/*
 * Dispatches every waiting window message of the calling thread with the
 * input branch on. From HostUI_Init to HostUI_Exit the main thread's poll
 * loop runs it every HOSTUI_PUMP_US in each class the main thread polls
 * (the windows are the main thread's).
 */
enum : int64_t { HOSTUI_PUMP_US = 10000 };
void HostUI_PumpInput(void);

/* Input stays while the foreground window is ours (the owner's process or this one). */
void HostUI_CheckFocus(void);
/* No user interface shows the machine: the grab is released and the input gate closed (101). */
void MksWindow_NoActiveClient(void);
/* The request list's operation 3: the VM window repainted whole; false without a VM window. */
bool HostUI_RepaintRequest(void);

/* The current cursor follows the grab: the custom cursor while taken, else the arrow. */
void HostUI_UpdateCursor(void);
/* Installs a made cursor (platform/platCursor.h) as the custom cursor; the old one is destroyed. */
void HostUI_SetCursor(uintptr_t cursor);
uintptr_t HostUI_GetArrowCursor(void);

/* The host cursor in view 0; false without a VM window. */
bool HostUI_GetCursorInView(int32_t *x, int32_t *y);
/* View 0 only: the host cursor to the view point. */
void HostUI_MoveCursor(int32_t viewId, int32_t x, int32_t y);
/* View 0 only: whether another process's window lies at the view point. */
bool HostUI_PointOverForeignWindow(int32_t x, int32_t y, int32_t viewId);

bool HostUI_NotRemoteSession(void);
/* The virtual screen's size and the monitor count (each optional). */
void HostUI_GetVirtualScreen(int32_t *width, int32_t *height, int32_t *monitors);
/*
 * Makes mode the host display's mode (NULL: back to the display's own).
 * False after a failure (state 2 or 3), the mode then restored.
 */
bool HostUI_SetDisplayMode(const PlatDisplayMode *mode);
/* Whether the display's own mode is back (a call with no mode succeeds). */
bool HostUI_DisplayModeChanged(void);
bool HostUI_QueryDisplayMode(PlatDisplayMode *mode);
void HostUI_FlushDisplayInfo(int32_t a, int32_t b, int32_t c);
/*
 * Adopts a desktop handle given through VMDB: the same handle again does
 * nothing; the previously adopted one is closed; a non-zero handle that
 * the desktop model knows becomes the calling thread's desktop and is
 * kept; a handle it does not know is refused (logged) and left alone.
 */
void HostUI_SetDesktop(uint64_t handle);
PlatDesktop HostUI_GetDesktop(void);

/*
 * One row of the host-quirk table: the flag of the VM process's core is
 * set when a host display device's description contains pattern, the
 * row is enabled and each of major and minor is negative or equals the
 * host's OS version number of that place (Hostinfo_OSVersion 0 and 1).
 * A table ends with a row whose pattern is empty.
 */
struct HostQuirk {
   const char *pattern;
   bool enabled;
   int32_t major;
   int32_t minor;
};
enum : uint32_t { HOSTUI_QUIRK_DEVICES = 4, HOSTUI_QUIRK_NAME_SIZE = 128 };
/*
 * Looks at the first HOSTUI_QUIRK_DEVICES display devices the window
 * layer lists (descriptions of at most HOSTUI_QUIRK_NAME_SIZE bytes) and
 * sets the core's host-quirk flag (Mks_SetHostQuirk) when one matches a
 * row of table (NULL: the built-in table); the flag is left alone when
 * none does. HostUI_Init runs it with the built-in table.
 */
void HostUI_CheckQuirks(const HostQuirk *table = nullptr);

/* The window thread's exit hook: ends the calling thread (exit code 0). */
[[noreturn]] void HostUI_ExitThread(void);

/*
 * Makes the cursor shown while input is taken from a guest cursor message
 * (NULL: a 32 x 32 invisible cursor). False, the cursor unchanged, for an
 * unknown type, a stride other than width * 4, or a size of 0 or above
 * HOSTUI_CURSOR_MAX. Colour channels of an alpha cursor are divided by
 * their alpha (c * 255 / alpha, at most 255) where alpha is not 0.
 */
bool HostUI_SetCursorImage(const HostCursorMsg *msg);
/* The cursor shown while input is taken (NULL before HostUI_Init). */
const HostCursor *HostUI_GetCustomCursor(void);

/* The glue's back-end operations of the host input side. */
const UiBackendOps *HostUI_BackendOps(void);
