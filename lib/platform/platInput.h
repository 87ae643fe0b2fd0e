/*
 * platInput.h --
 *
 *    The user's devices as this headless host has them: input that tests
 *    inject as a keyboard and a mouse would, the low-level mouse hooks
 *    that see it first, the pointer's capture and the cursor position, the
 *    system's mouse settings, the swap-buttons and virtual-screen metrics,
 *    and thread timers.
 *
 *    - An injected mouse event (screen coordinates) first runs through
 *      the installed low-level mouse hooks (SetWindowsHookEx WH_MOUSE_LL),
 *      newest first, each called on its own thread at that thread's next
 *      peek or get, as Windows calls it from the thread's message loop;
 *      the injection waits for the answer. A hook passes the event on
 *      with PlatInput_CallNextHook; a nonzero answer swallows it. An
 *      event that is not swallowed moves the cursor to its point and is
 *      posted, in client coordinates, to the window that has the capture,
 *      else to the window that last got the focus (SetFocus or
 *      SetForegroundWindow), as the mouse message with the MK_ flags of
 *      the buttons held (the wheel's delta and the extra button in the
 *      high word of wParam).
 *    - An injected key is posted to the focus window as WM_KEYDOWN or
 *      WM_KEYUP with the scan code in bits 16-23 of lParam, the extended
 *      flag in bit 24 and, for a release, bits 30 and 31.
 *    - SetCapture and ReleaseCapture record the window that takes the
 *      pointer; GetCursorPos and SetCursorPos act on one cursor.
 *    - SystemParametersInfo SPI_GETMOUSE, SPI_SETMOUSE, SPI_GETMOUSESPEED
 *      and SPI_SETMOUSESPEED act on a store that tests seed, read and make
 *      fail; SM_SWAPBUTTON and the virtual screen (GetSystemMetrics) are
 *      settings here, the virtual screen the display mode's until set.
 *    - SetTimer without a window: every interval, WM_TIMER (wParam the id,
 *      lParam the routine) is posted to the thread that set it, and
 *      DispatchMessage calls the routine; a timer whose thread has no
 *      queue any more is dropped. SetTimer with a window posts WM_TIMER to
 *      the window instead.
 *    - Whether hooks can be used now is a setting of tests (yes unless
 *      set).
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"

enum : uint32_t {
   WM_TIMER = 0x0113,
   WM_RBUTTONDOWN = 0x0204,
   WM_RBUTTONUP = 0x0205,
   WM_MBUTTONDOWN = 0x0207,
   WM_MBUTTONUP = 0x0208,
   WM_XBUTTONDOWN = 0x020B,
   WM_XBUTTONUP = 0x020C,
   MK_LBUTTON = 0x0001,
   MK_RBUTTON = 0x0002,
   MK_MBUTTON = 0x0010,
   MK_XBUTTON1 = 0x0020,
   MK_XBUTTON2 = 0x0040,
   XBUTTON1 = 1,
   XBUTTON2 = 2,
   WHEEL_DELTA = 120,
   SPI_GETMOUSE = 0x0003,
   SPI_SETMOUSE = 0x0004,
   SPI_GETMOUSESPEED = 0x0070,
   SPI_SETMOUSESPEED = 0x0071,
};

enum : int32_t {
   WH_MOUSE_LL = 14,
   SM_SWAPBUTTON = 23,
};

/* MSLLHOOKSTRUCT. */
struct PlatMouseHookInfo {
   int32_t ptX, ptY;       /* screen coordinates */
   uint32_t mouseData;     /* high word: the wheel's delta or the extra button */
   uint32_t flags;
   uint32_t time;
   uintptr_t extraInfo;
};

typedef struct PlatInputHook *PlatInputHookHandle;
/* LowLevelMouseProc: code HC_ACTION (0), the mouse message, the event. */
typedef intptr_t (*PlatLowLevelMouseProc)(int code, uintptr_t message,
                                          const PlatMouseHookInfo *info);

/* SetWindowsHookEx(WH_MOUSE_LL): a hook of the calling thread (it gets a queue); NULL when none. */
PlatInputHookHandle PlatInput_SetMouseHook(PlatLowLevelMouseProc proc);
/* CallNextHookEx: the answer of the hooks installed before this one (0 when none). */
intptr_t PlatInput_CallNextHook(PlatInputHookHandle hook, int code, uintptr_t message,
                                const PlatMouseHookInfo *info);
/* UnhookWindowsHookEx; false with 1404 when it is not installed. */
bool PlatInput_Unhook(PlatInputHookHandle hook);

/* The device side of tests: true when a hook swallowed the event. */
bool PlatInput_InjectMouse(uint32_t message, int32_t x, int32_t y, uint32_t mouseData);
void PlatInput_InjectKey(uint8_t vk, uint8_t scan, bool extended, bool up);

/* Whether hooks can be used now (tests make them unusable). */
bool PlatInput_HooksAvailable(void);
void PlatInput_SetHooksAvailable(bool available);

/* SetCapture (the previous capture), ReleaseCapture, GetCapture. */
PlatHwnd PlatInput_SetCapture(PlatHwnd hwnd);
bool PlatInput_ReleaseCapture(void);
PlatHwnd PlatInput_GetCapture(void);

bool PlatInput_GetCursorPos(int32_t *x, int32_t *y);
bool PlatInput_SetCursorPos(int32_t x, int32_t y);

/*
 * SystemParametersInfo of the four mouse actions: SPI_GETMOUSE and
 * SPI_SETMOUSE take three ints at pv, SPI_GETMOUSESPEED an int at pv,
 * SPI_SETMOUSESPEED the speed as pv itself. False with 87 for another
 * action, with 5 for one that tests made fail.
 */
bool PlatSys_ParametersInfo(uint32_t action, uint32_t param, void *pv, uint32_t winIni);
void PlatSys_SeedMouse(const int32_t acceleration[3], int32_t speed);
void PlatSys_ReadMouse(int32_t acceleration[3], int32_t *speed);
void PlatSys_FailParameter(uint32_t action, bool fail);
/* SM_SWAPBUTTON, and the virtual screen (NULL: the display mode's again). */
void PlatSys_SetSwapButtons(bool swapped);
void PlatSys_SetVirtualScreen(const PlatRect *screen);

/*
 * SetTimer with a window and no routine: every interval (at least 10 ms)
 * WM_TIMER (wParam the id, lParam 0) is posted to the window, until
 * KillTimer or the window's end; setting an id of the window again
 * restarts it. A WM_TIMER already posted stays in the queue after
 * KillTimer. False with 1400 for an unknown window or another process's.
 */
bool PlatWnd_SetTimer(PlatHwnd hwnd, uintptr_t id, uint32_t ms);
/* KillTimer of a window's timer; false with 87 when it is not set. */
bool PlatWnd_KillTimer(PlatHwnd hwnd, uintptr_t id);

/* A timer routine (TIMERPROC). */
typedef void (*PlatTimerProc)(PlatHwnd hwnd, uint32_t message, uintptr_t id, uint32_t time);
/* SetTimer without a window: a new id, never 0. */
uintptr_t PlatInput_SetTimer(uint32_t ms, PlatTimerProc routine);
bool PlatInput_KillTimer(uintptr_t id);
