/*
 * platWindow.h --
 *
 *    Windows, hot keys and the keyboard as this headless host has them:
 *    one in-process model for the whole system that programs drive as
 *    they drive USER32 and that tests drive and inspect.
 *
 *    - Window classes (RegisterClass) map a name to a window procedure.
 *    - A window (CreateWindow) belongs to the thread that created it; its
 *      procedure gets WM_CREATE before the creation returns (-1 refuses
 *      it) and WM_DESTROY when DestroyWindow removes it. DestroyWindow
 *      runs on the owner thread only (else 5, as on Windows).
 *    - DispatchMessage calls the procedure of the message's window;
 *      SendMessage to a window of the calling thread calls it directly;
 *      to another thread's window it is served at that thread's next
 *      peek or get while the sender blocks (platform/platMsgQueue.h).
 *    - Across processes: a window created with a class and a title is
 *      published as a socket under "$PELQAR_ROOT/windows/" that processes
 *      of the same user find (FindWindow gives a handle of this process
 *      for it) and send WM_COPYDATA to; its block is copied over, the
 *      owner thread serves it as a sent message and the result comes
 *      back. Other messages, posts and destruction are refused (5) for
 *      such a window. A peer of another user is refused on both sides.
 *    - GetDesktopWindow is a fixed non-zero handle that no procedure
 *      serves.
 *    - Painting: a window has a client area (its size from the creation)
 *      with a drawing surface (platform/platGdi.h) and an update
 *      rectangle. WS_VISIBLE at creation and InvalidateRect of a visible
 *      window add to the update rectangle (the bounding rectangle of what
 *      was invalidated) and wake the owner thread (QS_PAINT); while it is
 *      not empty, the thread's peek or get that finds no posted message
 *      answers WM_PAINT for the window (it is never removed: BeginPaint
 *      or ValidateRect empties the rectangle). BeginPaint sends
 *      WM_ERASEBKGND first when an erase was asked for.
 *    - PlatWnd_DefProc (DefWindowProc): WM_PAINT paints (BeginPaint and
 *      EndPaint), WM_ERASEBKGND fills the update rectangle with the
 *      class's background brush (1; 0 without one), WM_CLOSE destroys the
 *      window; every other message gives 0.
 *    - Hot keys: one per-process table of (window, id, modifiers, key).
 *      RegisterHotKey refuses an id outside 0..0xBFFF (87) and a
 *      (modifiers, key) pair already registered (1409); UnregisterHotKey
 *      of an unknown (window, id) gives 1419. The key source of tests
 *      (PlatHotKey_Press) posts WM_HOTKEY to the owning window's thread.
 *    - Window texts (SetWindowText, GetWindowText) are the model's titles;
 *      a published window stays published under the title it was made
 *      with. BringWindowToTop counts its calls per window, so the owner of
 *      a window that shows itself elsewhere can follow them. RedrawWindow
 *      invalidates and, with RDW_UPDATENOW on the owner thread, paints at
 *      once. IsDialogMessage takes the messages of the dialog window.
 *    - keybd_event records every event; tests take the record.
 *    - AllowSetForegroundWindow answers TRUE; GetSystemMetrics answers
 *      SM_REMOTESESSION from a setting of this layer (0 unless set) and
 *      the virtual screen from the display mode.
 *
 *    Failures leave the Windows error as the thread's last error.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platGdi.h"

enum : uint32_t {
   WM_CREATE = 0x0001,
   WM_DESTROY = 0x0002,
   WM_CLOSE = 0x0010,
   WM_ERASEBKGND = 0x0014,
   WM_COPYDATA = 0x004A,
   WM_CHAR = 0x0102,
   WM_HOTKEY = 0x0312,
};

/* The lParam of WM_COPYDATA (COPYDATASTRUCT). */
struct PlatCopyData {
   uintptr_t dwData;
   uint32_t cbData;
   void *lpData;
};

/* RegisterHotKey modifiers. */
enum : uint32_t {
   MOD_ALT = 0x0001,
   MOD_CONTROL = 0x0002,
   MOD_SHIFT = 0x0004,
   MOD_WIN = 0x0008,
   MOD_NOREPEAT = 0x4000,
};

/* keybd_event flags and the virtual-key codes this code base names. */
enum : uint32_t {
   KEYEVENTF_EXTENDEDKEY = 0x0001,
   KEYEVENTF_KEYUP = 0x0002,
   VK_CANCEL = 0x03,
   VK_SHIFT = 0x10,
   VK_CONTROL = 0x11,
   VK_MENU = 0x12,
   VK_PRINT = 0x2A,
   VK_SNAPSHOT = 0x2C,
   VK_LWIN = 0x5B,
   VK_RWIN = 0x5C,
   VK_F12 = 0x7B,
   VK_LSHIFT = 0xA0,
   VK_RSHIFT = 0xA1,
   VK_LCONTROL = 0xA2,
   VK_RCONTROL = 0xA3,
   VK_LMENU = 0xA4,
   VK_RMENU = 0xA5,
};

enum : uint32_t {
   ERROR_HOTKEY_ALREADY_REGISTERED = 1409,
   ERROR_WINDOW_OF_OTHER_THREAD = 1408,
   ERROR_INVALID_WINDOW_HANDLE = 1400,
   ERROR_CLASS_ALREADY_EXISTS = 1410,
   ERROR_CANNOT_FIND_WND_CLASS = 1407,
   ERROR_HOTKEY_NOT_REGISTERED = 1419,
};

enum : int32_t {
   SM_XVIRTUALSCREEN = 76,
   SM_YVIRTUALSCREEN = 77,
   SM_CXVIRTUALSCREEN = 78,
   SM_CYVIRTUALSCREEN = 79,
   SM_REMOTESESSION = 0x1000,
};

/* The highest hot-key id an application may register. */
enum : int32_t { PLAT_HOTKEY_MAX_ID = 0xBFFF };

typedef uintptr_t PlatHwnd;
struct PlatMsg;

/* A window procedure (WNDPROC). */
typedef intptr_t (*PlatWndProc)(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);

/* Window styles the model keeps. */
enum : uint32_t {
   WS_POPUP = 0x80000000u,
   WS_VISIBLE = 0x10000000u,
};

/* A window class (WNDCLASSW as this model keeps it). */
struct PlatWndClass {
   const char *name;
   PlatWndProc proc;
   uint32_t style;
   PlatBrush background;   /* 0: none (WM_ERASEBKGND erases nothing) */
};

/* Registers a window class; false with 1410 when the name is taken, 87 for a NULL name or procedure. */
bool PlatWnd_RegisterClassEx(const PlatWndClass *windowClass);
/* The same for a class of only a name and a procedure. */
bool PlatWnd_RegisterClass(const char *className, PlatWndProc proc);
/* Removes a window class; false with 1407 when there is none. */
bool PlatWnd_UnregisterClass(const char *className);

/*
 * Creates a window of the class, owned by the calling thread; its
 * procedure receives WM_CREATE with createParam as lParam before this
 * returns, and a result of -1 refuses the window (WM_DESTROY follows, the
 * result is 0). 0 with 1407 for an unknown class.
 */
PlatHwnd PlatWnd_Create(const char *className, const char *windowName, intptr_t createParam);

/*
 * CreateWindowEx without extended style, parent or menu: the same, with a
 * style (WS_VISIBLE makes the whole client area need painting once
 * WM_CREATE has accepted the window) and the window's place and size
 * (the client area is width x height; a negative size counts as 0).
 */
PlatHwnd PlatWnd_CreateEx(const char *className, const char *windowName, uint32_t style,
                          int32_t x, int32_t y, int32_t width, int32_t height,
                          intptr_t createParam);

/* DefWindowProc (above). */
intptr_t PlatWnd_DefProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The window's style; 0 with 1400 for an unknown window. */
uint32_t PlatWnd_GetStyle(PlatHwnd hwnd);

/* GetWindowRect (screen coordinates) and GetClientRect (0,0 and its size); false with 1400. */
bool PlatWnd_GetWindowRect(PlatHwnd hwnd, PlatRect *rect);
bool PlatWnd_GetClientRect(PlatHwnd hwnd, PlatRect *rect);

/* SetWindowPos flags and z-order places the model keeps. */
enum : uint32_t {
   SWP_NOSIZE = 0x0001,
   SWP_NOMOVE = 0x0002,
   SWP_NOZORDER = 0x0004,
   SWP_SHOWWINDOW = 0x0040,
   SWP_HIDEWINDOW = 0x0080,
};
constexpr PlatHwnd HWND_TOPMOST = static_cast<PlatHwnd>(-1);
constexpr PlatHwnd HWND_NOTOPMOST = static_cast<PlatHwnd>(-2);
enum : int32_t { SW_HIDE = 0, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5 };

/*
 * SetWindowPos: moves and sizes a window of this process (its surface
 * takes the new client size), puts it above the others (HWND_TOPMOST) or
 * among them (HWND_NOTOPMOST), shows it (SWP_SHOWWINDOW: the whole client
 * area then needs painting) or hides it. False with 1400 for an unknown
 * window.
 */
bool PlatWnd_SetPos(PlatHwnd hwnd, PlatHwnd insertAfter, int32_t x, int32_t y, int32_t width,
                    int32_t height, uint32_t flags);
/* ShowWindow: SW_HIDE hides, any other command shows; whether it was visible. */
bool PlatWnd_Show(PlatHwnd hwnd, int32_t command);
/* IsWindowVisible. */
bool PlatWnd_IsVisible(PlatHwnd hwnd);
/* Whether the window is topmost (WS_EX_TOPMOST). */
bool PlatWnd_IsTopmost(PlatHwnd hwnd);

/*
 * InvalidateRect: adds the rectangle (NULL: the client area), clipped to
 * the client area, to the update rectangle of a visible window and wakes
 * its thread; erase asks for WM_ERASEBKGND at the next BeginPaint. Nothing
 * is added for a hidden window (TRUE). False with 1400 for an unknown
 * window or one of another process.
 */
bool PlatWnd_InvalidateRect(PlatHwnd hwnd, const PlatRect *rect, bool erase);

/*
 * ValidateRect: NULL, or a rectangle that covers the update rectangle,
 * empties it (a smaller one leaves it as it is: the update rectangle is
 * one bounding rectangle). False with 1400 for an unknown window.
 */
bool PlatWnd_ValidateRect(PlatHwnd hwnd, const PlatRect *rect);

/* GetUpdateRect: whether the window needs painting, and the rectangle (optional). */
bool PlatWnd_GetUpdateRect(PlatHwnd hwnd, PlatRect *rect);

/* PAINTSTRUCT as BeginPaint fills it. */
struct PlatPaint {
   PlatDc hdc;
   bool fErase;        /* the background still needs erasing (WM_ERASEBKGND gave 0) */
   PlatRect rcPaint;   /* the update rectangle that was taken */
};

/*
 * BeginPaint on a window of the calling thread: takes the update
 * rectangle (it is empty afterwards), sends WM_ERASEBKGND with the new
 * device context when an erase was asked for, and gives the context, open
 * until EndPaint. 0 with 1400 for an unknown window, 5 for another
 * thread's.
 */
PlatDc PlatWnd_BeginPaint(PlatHwnd hwnd, PlatPaint *paint);

/* EndPaint: closes the context BeginPaint gave. */
bool PlatWnd_EndPaint(PlatHwnd hwnd, const PlatPaint *paint);

/* SetWindowTextW: the window's text; false with 1400 for an unknown window. */
bool PlatWnd_SetText(PlatHwnd hwnd, const char *text);
/* GetWindowTextW: the window's text ("" with 1400 for an unknown window). */
std::string PlatWnd_GetText(PlatHwnd hwnd);

/* BringWindowToTop: counts the call; false with 1400 for an unknown window. */
bool PlatWnd_BringToTop(PlatHwnd hwnd);
/* How many times BringWindowToTop was called on the window (0 for an unknown one). */
uint32_t PlatWnd_GetRaiseCount(PlatHwnd hwnd);

/* RedrawWindow flags the model keeps. */
enum : uint32_t {
   RDW_INVALIDATE = 0x0001,
   RDW_ERASE = 0x0004,
   RDW_UPDATENOW = 0x0100,
};
/*
 * RedrawWindow: RDW_INVALIDATE adds the rectangle (NULL: the client area)
 * as InvalidateRect does, erasing with RDW_ERASE; RDW_UPDATENOW then sends
 * WM_PAINT to the procedure at once when the window needs painting and
 * belongs to the calling thread (another thread paints at its next peek).
 * False with 1400 for an unknown window.
 */
bool PlatWnd_Redraw(PlatHwnd hwnd, const PlatRect *rect, uint32_t flags);

/*
 * IsDialogMessageW: a message for the dialog window (its hwnd; the model
 * has no child windows) is dispatched to it and true is returned; any
 * other message, thread messages included, is left to the caller (false).
 */
bool PlatWnd_IsDialogMessage(PlatHwnd dialog, const PlatMsg *msg);

/*
 * Destroys a window of the calling thread: its procedure receives
 * WM_DESTROY, then the handle is invalid and its hot keys are
 * unregistered. False with 1400 for an unknown handle, 5 for a window of
 * another thread.
 */
bool PlatWnd_Destroy(PlatHwnd hwnd);

/* Whether the handle names a live window (the desktop window counts). */
bool PlatWnd_IsWindow(PlatHwnd hwnd);

/* The native id of the window's thread, 0 for an unknown handle or another process's window. */
uint32_t PlatWnd_GetThreadId(PlatHwnd hwnd);

/*
 * GetWindowThreadProcessId: the thread id of the window's owner (as that
 * process names it) and its process id into *processId (optional); 0 and
 * 1400 for an unknown handle.
 */
uint32_t PlatWnd_GetThreadProcessId(PlatHwnd hwnd, uint32_t *processId);

/*
 * FindWindow: a window of this process with the class (ASCII case not
 * regarded) and the title (NULL matches any), else a published window of
 * another process of this user with both; 0 when there is none.
 */
PlatHwnd PlatWnd_Find(const char *className, const char *windowName);

/* SetForegroundWindow: TRUE (nothing is shown here). */
bool PlatWnd_SetForeground(PlatHwnd hwnd);

/* Calls the procedure of the message's window (DispatchMessage); 0 for a thread message. */
intptr_t PlatWnd_Dispatch(const PlatMsg *msg);

/*
 * SendMessage: the procedure's result. A window of another thread is
 * served at that thread's next peek or get (the caller blocks meanwhile);
 * another process's window takes WM_COPYDATA only (else 5). 0 with 1400
 * for an unknown window or one whose thread or process went first.
 */
intptr_t PlatWnd_Send(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* PostMessage: into the queue of the window's thread. False with 1400 for an unknown window. */
bool PlatWnd_Post(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* The desktop window: a fixed non-zero handle. */
PlatHwnd PlatWnd_GetDesktopWindow(void);

/* AllowSetForegroundWindow: TRUE for every process id. */
bool PlatWnd_AllowSetForegroundWindow(uint32_t processId);

/*
 * GetSystemMetrics: SM_REMOTESESSION from the setting below, the virtual
 * screen's size from the display mode (platform/platDesktop.h), its
 * origin 0,0; 0 for other indexes.
 */
int32_t PlatSys_GetSystemMetrics(int32_t index);
/* Sets what SM_REMOTESESSION answers (tests; 0 by default). */
void PlatSys_SetRemoteSession(int32_t value);

/*
 * RegisterHotKey: window 0 is allowed (the message then goes to the
 * registering thread). False with 87 for an id outside 0..0xBFFF, 1409 for
 * a pair already registered, 1400 for an unknown window.
 */
bool PlatHotKey_Register(PlatHwnd hwnd, int32_t id, uint32_t modifiers, uint32_t vk);
/* UnregisterHotKey; false with 1419 when (window, id) is not registered. */
bool PlatHotKey_Unregister(PlatHwnd hwnd, int32_t id);

/* One registered hot key. */
struct PlatHotKey {
   PlatHwnd hwnd;
   int32_t id;
   uint32_t modifiers;   /* MOD_NOREPEAT stripped */
   uint32_t vk;
   uint32_t threadId;    /* the registering thread */
};
/* The registered hot keys in order of registration. */
std::vector<PlatHotKey> PlatHotKey_List(void);

/*
 * The key source of tests: the hot key of (modifiers, vk), when one is
 * registered, posts WM_HOTKEY (wParam the id, lParam modifiers | vk << 16)
 * to its window's thread. False when none is registered.
 */
bool PlatHotKey_Press(uint32_t modifiers, uint32_t vk);

/* One recorded keybd_event. */
struct PlatKeyEvent {
   uint8_t vk;
   uint8_t scan;
   uint32_t flags;
   uintptr_t extraInfo;
};
/* keybd_event: records the event. */
void PlatKbd_Event(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extraInfo);
/* The events recorded since the last call, oldest first; the record is emptied. */
std::vector<PlatKeyEvent> PlatKbd_TakeEvents(void);
