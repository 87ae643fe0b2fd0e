/*
 * uiGlue.h --
 *
 *    The glue between the VM process and its local user-interface back
 *    end: the input grab, the switch between the window and full screen,
 *    clipboard text between host and guest over the guest channel, the
 *    current display mode record and the periodic user-interface work.
 *    The back end's own operations come through UiBackendOps; tests
 *    install a headless fake. Without a grab-word publisher of the back
 *    end, the word goes to VMDB ("mks/grabState/val" of the VM).
 *
 *    Display mode state:
 *
 *       0 --UiGlue_Start--> 9 windowed
 *       9 --UiGlue_EnterFullScreen--> 8 entering --switched and grabbed--> 1 full screen
 *       8 --back end refuses / switch fails--> 9
 *       8 --no grab--> 7 --> 9;   1 --UiGlue_LeaveFullScreen--> 7 leaving --> 9, or 10
 *       (windowed after a refused full screen)
 *
 *    Clipboard transfer: 0 idle --GuestClip_BeginReceive--> 1 receiving
 *    --last piece--> 0; 0 or 3 --GuestClip_Offer--> 2 offering --last
 *    piece--> 0; any --grab--> 3 (the host text is fetched at the guest's
 *    next length query).
 *
 *    Window back end: absent --UiGlue_StartWindow--> running (window
 *    present) --UiGlue_StopWindow--> absent; UiGlue_SetWindow drives both
 *    as the back end reports host windows.
 *
 *    Everything runs on the user-interface thread or under the global lock;
 *    an enter request made elsewhere is reposted as a real-time callback.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct UsbDevice;
struct RuxDeviceLocator;

enum {
   UI_STATE_NONE = 0,
   UI_STATE_FULL_SCREEN = 1,
   UI_STATE_LEAVING = 7,
   UI_STATE_ENTERING = 8,
   UI_STATE_WINDOWED = 9,
   UI_STATE_REFUSED = 10,
   UI_CLIP_MAX = 65436,
   UI_DEFAULT_MAX_WIDTH = 2560,
   UI_DEFAULT_MAX_HEIGHT = 1600,
   UI_MODE_DEPTH_GIVEN = 4,
   UI_MODE_BPP_GIVEN = 8,
   UI_MODE_STRIDE_GIVEN = 0x10,
   UI_GATE_ENABLE = 100,
   UI_GATE_DISABLE = 101,
};

/* The 52-byte display mode record. */
struct UiModeRecord {
   uint32_t width;
   uint32_t height;
   uint32_t depth;
   uint32_t bpp;
   uint32_t stride;
   uint32_t kind;  // 1 paletted, 2 direct colour
   uint32_t red;
   uint32_t green;
   uint32_t blue;
   uint32_t extra[3];
   uint32_t reserved;
};
static_assert(sizeof(UiModeRecord) == 52, "the mode record is 52 bytes");

/*
 * The back end's operations the glue calls; every entry may be NULL (does
 * nothing, succeeds).
 *
 * Filled by the host's user interface (apps/qor/input/hostUi.cpp) and set with
 * UiGlue_SetBackend by Console_Start (apps/qor/display/consoleSteps.cpp;
 * Console_Stop clears it); unset, the glue's empty table.
 */
struct UiBackendOps {
   bool (*onUiThread)(void);
   bool (*grabAllowed)(void);
   bool (*captureInput)(void);
   bool (*grabPointer)(void);
   void (*releaseCapture)(void);
   void (*applyPointerShape)(void);
   void (*publishGrabState)(const char *word);  // "grabbed", "ungrabbedSoft", "ungrabbedHard"
   bool (*getHostClipboard)(char **text, size_t *length);  // malloc'ed text
   void (*setHostClipboard)(const char *text, size_t length);
   void (*publishClipboard)(const char *text, size_t length);  // to the host services
   bool (*mapToGuest)(int x, int y, int *gx, int *gy);
   void (*hidPointer)(int usagePage, int usage, int value);  // usage 0: end of report
   void (*moveCursor)(int x, int y);
   void (*releasePosition)(bool hard, int *x, int *y);
   void (*suspendInput)(bool suspend);
   bool (*fullScreenAllowed)(void);
   bool (*switchMode)(const UiModeRecord *mode);  // to the exclusive surface
   void (*restoreWindow)(void);                   // re-create the window's display object
   void (*displayState)(int state);               // told of each display mode state
   void (*inputGate)(int event);
   bool (*validateMode)(const UiModeRecord *mode);
   // Pointer events and the pointer.
   bool (*objectAt)(int x, int y, bool *inside);  // a display object at the point, and whether inside it
   bool (*grabOnEvent)(int x, int y);             // the back end's choice for events other than clicks
   bool (*windowLostInput)(void);
   bool (*guestPointer)(int *x, int *y);          // the guest pointer in host coordinates
   void (*pointerVisible)(bool visible);
   // The host display and the exclusive surface.
   bool (*hostDisplayMode)(UiModeRecord *mode);   // the host display's current mode
   bool (*startHostLayer)(void);                  // the host-window layer, when no window runs
   void (*stopHostLayer)(void);
   bool (*closestMode)(UiModeRecord *mode);       // adjusts mode to the closest the display has
   bool (*createSurface)(uint32_t width, uint32_t height);
   void (*moveToSurface)(void);
   // Keys: whether the HID keyboard took the event.
   bool (*hidKeyboard)(uint32_t scanCode, uint32_t flags);
   // The host window (UiGlue_SetWindow, UiGlue_StartWindow, UiGlue_StopWindow).
   bool (*displayAvailable)(void);                // a display back end exists
   bool (*startWindowParts)(void *window);        // the window, input and display parts
   void (*stopWindowParts)(void);                 // display, input and window parts
   bool (*displayText)(char *text, size_t size);  // the display part's text for the window part
   void (*windowText)(const char *text);
   bool (*createDisplayObject)(void *window);
   bool (*removeDisplayObject)(void);
   void (*attachWindow)(void *window);            // NULL: there is no window
   void (*checkFocus)(void);
   // The glue's start and stop.
   bool (*attachDisplay)(void);                   // also registers the pointer callback
   void (*detachDisplay)(void);
   bool (*startDisplay)(void);
   void (*stopDisplay)(void);
   // Periodic work.
   bool (*displayActive)(void);                   // headless: picks the timing record (NULL: false)
   void (*refreshPointer)(void);
   void (*updateHostCursor)(void);
   bool (*updateDisplay)(void);                   // true when it had to release the global lock
   void (*displayRate)(int which);                // the two display-rate operations, 0 and 1
   // One-shot asynchronous display operation; done(data, ok) is called once when it completes.
   bool (*asyncDisplayOp)(int op, void (*done)(void *data, bool ok), void *data);
   // USB pass-through (qor/input/usbPassthru.h): a filter of the auto-connect gate's events
   // 100 and 101 (qor/ui/inputGate.h; false drops the event), the initial host flag, a connected
   // device, the question about a human-interface device (its answer), and whether devices
   // flagged "ask before connecting" ask the user.
   bool (*usbGateFilter)(void) = nullptr;
   bool (*usbHostFlag)(void) = nullptr;
   void (*usbDeviceConnected)(UsbDevice *device) = nullptr;
   int (*usbAskHid)(int buttons, int defaultAnswer, const char *message,
                    const RuxDeviceLocator *locator) = nullptr;
   bool (*usbAskForQuirk)(void) = nullptr;
};

/* Installs ops (NULL: none) and returns the table it replaced. */
const UiBackendOps *UiGlue_SetBackend(const UiBackendOps *ops);
/* The installed table (a table of no entries when none is). */
const UiBackendOps *UiGlue_GetBackend(void);

/*
 * Resets the glue's state, reads the timing settings, attaches to the
 * display back end, enters state 9, builds the mode record and, when the
 * display starts, starts the periodic work. windowPresent says that a
 * host window already runs (the program starts with none and reports it
 * through UiGlue_SetWindow). False, with an error message posted, when
 * the display cannot be attached or started.
 */
bool UiGlue_Start(bool windowPresent);
/* Frees the clipboard transfer, stops and detaches the display. */
void UiGlue_Stop(void);

/*
 * The back end reports a new (or, NULL, a lost) host window. Unless
 * forced nothing happens for the window already set. An existing display
 * object is removed (grabbing briefly inhibited) and a running window
 * back end stopped; a new window starts it and gets a display object
 * (when that fails the back end is stopped again), then the object is
 * attached (or the back end told that there is none) and, with the window
 * present, the focus is checked.
 */
void UiGlue_SetWindow(void *window, bool force);
/*
 * Starts the host-window layer and the back end's window, input and
 * display parts for window. False, the window absent and an error message
 * posted, when any of it fails.
 */
bool UiGlue_StartWindow(void *window);
/* Leaves full screen (which must succeed), releases the grab hard and stops the window back end. */
void UiGlue_StopWindow(void);
bool UiGlue_IsWindowPresent(void);
/* The periodic callback's work for one tick (under the global lock). */
void UiGlue_Tick(void);

int UiGlue_GetDisplayState(void);
bool UiGlue_IsGrabbed(void);
int UiGlue_GetInhibitCount(void);

void UiGlue_Grab(int x, int y);
void UiGlue_ReleaseGrab(bool hard);
void UiGlue_Ungrab(void);
void UiGlue_InhibitGrab(bool on, bool force);
void UiGlue_SendPointerPosition(int x, int y);

/*
 * A pointer event at a host point: grabs when the display mode state is
 * not 0, grabbing is not inhibited, input is not grabbed, the window is
 * present and the point lies inside a display object, and then for a
 * click only with grab-on-click on and the last ungrab not hard; for
 * other events the back end decides.
 */
void UiGlue_PointerEvent(bool click, int x, int y);
/* A pointer event in guest screen coordinates; buttons: bit 0 left, 1 right, 2 middle. */
struct UiPointerState {
   int32_t x;
   int32_t y;
   int32_t wheel;  // notches; 0: none
   uint32_t buttons;
};
enum { UI_POINTER_BUTTONS = 3 };
/*
 * Pointer input: one report to the HID pointer (usage page 1: X 0x30 and
 * Y 0x31 absolute, the wheel 0x38 when it moved; usage page 9: buttons 1
 * to 3, 1 pressed and 0 released; then the end of the report), then the
 * event to the display back end (UiGlue_DisplayPointer).
 */
void UiGlue_PointerInput(const UiPointerState *state);
/* Periodic: a hard release when the window lost the input (per settings), then the flagged tick callbacks. */
void UiGlue_CheckGrab(void);
/* Flags fn to run once at the next UiGlue_CheckGrab. */
void UiGlue_AddTickCallback(void (*fn)(void *data), void *data);
/*
 * A key event of the host window: to the HID keyboard, and when it does
 * not take it to the keyboard controller; ignored while the input
 * handling is suspended (grabbing inhibited).
 */
void UiGlue_KeyEvent(uint32_t scanCode, uint32_t flags);
/* The input gate of full screen: event 100 (enable) or 101 (disable) to the back end. */
void UiGlue_SetInputGate(bool enable);
/* Records now (the microsecond clock) as the time of the last input event. */
void UiGlue_NoteInput(void);
uint64_t UiGlue_GetLastInputTime(void);
/*
 * Starts a one-shot asynchronous display operation; done gets the
 * inverted success flag (false on success) once, when it completes. False
 * when the back end cannot start it (done is not called).
 */
bool UiGlue_AsyncDisplayOp(int op, void (*done)(void *data, bool failed), void *data);
/* Shows or hides the guest pointer (logged on each change). */
void UiGlue_SetPointerVisible(bool visible);
bool UiGlue_IsPointerVisible(void);
/* The default-mode flag: use the fixed default mode rather than the configured one. */
void UiGlue_SetDefaultMode(bool on);
bool UiGlue_GetDefaultMode(void);

void UiGlue_RequestFullScreen(bool enter, bool mustSucceed);
/* A mode change in full screen: reapplies the current mode (on the user-interface thread), else leaves. */
void UiGlue_ReapplyFullScreen(void);
bool UiGlue_EnterFullScreen(bool arg);
void UiGlue_LeaveFullScreen(bool toRefused);
/* The real-time callback of a packed request: kind (bits 0-15), arguments (16-23, 24-31). */
void UiGlue_HandleRequest(void *packed);

int32_t GuestClip_GetLength(void);
uint32_t GuestClip_GetPiece(void);
bool GuestClip_BeginReceive(uint32_t length);
void GuestClip_ReceivePiece(uint32_t piece);
void GuestClip_Offer(const char *text, size_t length);
int GuestClip_GetState(void);

int Ui_DepthToBpp(int depth);
int Ui_BppToDepth(int bpp);
bool Ui_MasksForDepth(int depth, uint32_t *red, uint32_t *green, uint32_t *blue);
/* The current mode record (read and set by the glue). */
UiModeRecord *Ui_CurrentMode(void);
bool Ui_CompleteModeRecord(UiModeRecord *mode, uint32_t flags);
/*
 * Builds the current mode record: the host display's mode with the window
 * present (when it reads and validates), else with the default-mode flag
 * 2560 x 1600 at depth 16, else the configured size and depth. The host
 * maximum becomes the record's size.
 */
void Ui_InitModeRecord(void);
/*
 * Switches the display to the exclusive surface in mode: with the host
 * size preferred and the host display at least as large, the host's size
 * (and its depth when not smaller); the back end picks the closest mode.
 */
bool Ui_SwitchMode(const UiModeRecord *mode);
/* 0xA00 | 1 grab on click | 2 grab on motion | 0x40 in full screen. */
uint32_t Ui_GetGuiOptions(void);
/* width << 16 | height of the current mode while the window is present, else -1. */
int32_t Ui_GetScreenSize(void);
/* The host display's size, read once; 2560 x 1600 when it cannot be read. */
void Ui_GetHostMaximum(uint32_t *width, uint32_t *height);

/*
 * Builds a message now and posts it (at severity) or shows it as a hint
 * from the user-interface thread, through a one-shot real-time callback.
 * Nothing is queued when the message cannot be built.
 */
void Ui_PostMsgOnUiThread(int severity, const char *idFmt, ...);
void Ui_HintOnUiThread(const char *idFmt, ...);

/* A timing record of the periodic work: three rates, the period and three divisors. */
struct UiTiming {
   uint32_t rate[3];
   uint32_t periodUs;   // 0: no periodic work
   uint32_t divisor[3]; // 0: never
};
/* Parses "a b c"; false for anything but three non-negative integers. */
bool UiTiming_Parse(const char *text, UiTiming *timing);
/* The active timing record. */
const UiTiming *UiGlue_GetTiming(void);

#define UI_GRAB_ON_CLICK_SETTING "qor.grabOnClick"
#define UI_GRAB_ON_MOTION_SETTING "qor.grabOnMotion"
#define UI_UNGRAB_LOST_FULL_SCREEN_SETTING "qor.ungrabOnFocusLossFullScreen"
#define UI_UNGRAB_LOST_WINDOW_SETTING "qor.ungrabOnFocusLoss"
#define UI_HOST_SIZE_SETTING "qor.fullScreenHostSize"
#define UI_WIDTH_SETTING "qor.displayWidth"
#define UI_HEIGHT_SETTING "qor.displayHeight"
#define UI_DEPTH_SETTING "qor.displayDepth"
#define UI_TIMING_SETTING "qor.uiTiming"
#define UI_TIMING_HEADLESS_SETTING "qor.uiTimingHeadless"
#define UI_TIMING_DEFAULT "30 10 1"
#define UI_TIMING_HEADLESS_DEFAULT "1 10 1"
