/*
 * mksInput.h --
 *
 *    The VM process core's input adapters that the host input side calls:
 *    the user-interface kind, the key-repeat timing, the host modifier
 *    state, the grab requests (carried out by the user-interface glue),
 *    the absolute-pointer flag, the release job and the guest pointer
 *    hooks. Plain module state under the process-wide lock; tests set it.
 */
#pragma once

#include <cstdint>

enum {
   MKS_UI_NONE = 0,
   MKS_UI_LOCAL = 1,        // the local window: the release hot key lets go of the grab
   MKS_UI_FULL_SCREEN = 8,
   MKS_UI_WINDOWED = 9,     // the release hot key asks for the grab
};

/* 0 when no user interface is attached. */
int Mks_GetUiKind(void);
void Mks_SetUiKind(int kind);

/* Key repeat: the initial delay and the interval, microseconds (defaults 500000 and 33000). */
int64_t Mks_KeyRepeatDelayUs(void);
int64_t Mks_KeyRepeatIntervalUs(void);
void Mks_SetKeyRepeat(int64_t delayUs, int64_t intervalUs);

/*
 * The host's modifier state: the modifier keys (HID boot keyboard bits)
 * the host lets the keyboard filter see; all of them (0xFF) by default.
 */
uint8_t Mks_HostModifierState(void);
void Mks_SetHostModifierState(uint8_t state);

/* Asks for the input grab (the glue grabs when it may). */
void Mks_RequestGrab(void);
/* Takes (1) or releases (0) the grab. */
void Mks_SetInputGrab(int take, int flag);
/* The release job: a hard release of the grab. */
void Mks_ReleaseJob(void);
/* An empty hook. */
void Mks_SelectByIndex(int index);

bool Mks_PointerIsAbsolute(void);
void Mks_SetPointerAbsolute(bool absolute);

/* The guest's first pointer-position request; the guest told its position is unknown. */
void Mks_GuestPointerFirstRequest(void);
void Mks_GuestPointerLost(void);
/* Tests: how often each hook ran. */
int Mks_GuestPointerHookCount(bool lost);

/*
 * The pointer adapters of the user interface's requests: the pointer
 * entering a view at a view point (the grab-on-entry handling), the
 * pointer's resynchronisation (hard: warp the host cursor too) and the
 * focus re-check. Each is logged and counted (tests read the counts).
 */
void Mks_PointerEntry(bool move, int32_t viewId, int32_t x, int32_t y);
void Mks_ResyncPointer(bool hard);
void Mks_RecheckFocus(void);
int Mks_AdapterCount(const char *which);   // "entry", "resync", "resyncHard", "focus",
                                           // "displayChange"

/*
 * View 0's placement in the VM window (x, y, width, height), as the user
 * interface sets it, and the host pointer located in it: the point in view
 * coordinates and whether it lies inside the view (false without a VM
 * window or a placement).
 */
void Mks_SetView0Placement(int32_t x, int32_t y, int32_t width, int32_t height);
void Mks_GetView0Placement(int32_t out[4]);
bool Mks_LocateInView0(int32_t *x, int32_t *y);
/*
 * View 0 in the topology: defined (again) for the VM window shown, for
 * each placement, for a resize of the VM window, for a change of the host
 * display or of the guest desktop's extent; removed when the VM window
 * goes. A definition also gives the pointer back end its confinement
 * rectangle (the view on the host screen) and its full-view flag (the
 * full-screen kind), and makes the view's host origin the offset of
 * view-0 pointer positions. False without a VM window or a topology.
 */
bool Mks_DefineView0(void);
void Mks_RemoveView0(void);

/* The suppress counter (input is not taken while it is positive). */
void Mks_AdjustSuppress(bool raise);
int Mks_GetSuppress(void);
/*
 * The host window's adapters: the window the full-screen popup raises
 * topmost at its first timer tick (its title; NULL or "": none), the
 * display-change handler (the host display's mode changed: full screen
 * reapplies its mode; counted as "displayChange"), the display-information
 * forward (the three values kept), the host-quirk flag, the display
 * refresh period (milliseconds; 0 until the host window sets it).
 */
void Mks_SetRaiseWindow(const char *title);
const char *Mks_GetRaiseWindow(void);
void Mks_DisplayChanged(void);
void Mks_SetDisplayInfo(int32_t a, int32_t b, int32_t c);
void Mks_GetDisplayInfo(int32_t out[3]);
void Mks_SetHostQuirk(bool on);
bool Mks_GetHostQuirk(void);
void Mks_SetDisplayRefreshMs(int32_t ms);
int32_t Mks_GetDisplayRefreshMs(void);

/* The host display scale (1.0 each: none). */
void Mks_SetScale(double x, double y);
void Mks_GetScale(double *x, double *y);
