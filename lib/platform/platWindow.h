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
 *      window, WM_GETTEXTLENGTH and WM_GETTEXT give the window text in
 *      UTF-16 (its length; the text cut to the wParam characters of the
 *      buffer with its NUL, and the characters copied); every other
 *      message gives 0.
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
   WM_SIZE = 0x0005,
   WM_SETFOCUS = 0x0007,
   WM_KILLFOCUS = 0x0008,
   WM_ENABLE = 0x000A,
   WM_GETTEXT = 0x000D,
   WM_GETTEXTLENGTH = 0x000E,
   WM_CLOSE = 0x0010,
   WM_ERASEBKGND = 0x0014,
   WM_SHOWWINDOW = 0x0018,
   WM_SETTINGCHANGE = 0x001A,
   WM_SETCURSOR = 0x0020,
   WM_DRAWITEM = 0x002B,
   WM_MEASUREITEM = 0x002C,
   WM_DELETEITEM = 0x002D,
   WM_SETFONT = 0x0030,
   WM_GETFONT = 0x0031,
   WM_COPYDATA = 0x004A,
   WM_NOTIFY = 0x004E,
   WM_NCDESTROY = 0x0082,
   WM_GETDLGCODE = 0x0087,
   WM_KEYDOWN = 0x0100,
   WM_KEYUP = 0x0101,
   WM_CHAR = 0x0102,
   WM_INITDIALOG = 0x0110,
   WM_COMMAND = 0x0111,
   WM_HSCROLL = 0x0114,
   WM_VSCROLL = 0x0115,
   WM_MOUSEMOVE = 0x0200,
   WM_LBUTTONDOWN = 0x0201,
   WM_LBUTTONUP = 0x0202,
   WM_LBUTTONDBLCLK = 0x0203,
   WM_MOUSEWHEEL = 0x020A,
   WM_HOTKEY = 0x0312,
   /* What a control's parent reflects back to it: the message plus this. */
   OCM__BASE = 0x2000,
};

/* WM_SIZE kinds. */
enum : uintptr_t { SIZE_RESTORED = 0 };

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
   VK_BACK = 0x08,
   VK_TAB = 0x09,
   VK_RETURN = 0x0D,
   VK_SHIFT = 0x10,
   VK_CONTROL = 0x11,
   VK_MENU = 0x12,
   VK_ESCAPE = 0x1B,
   VK_SPACE = 0x20,
   VK_END = 0x23,
   VK_HOME = 0x24,
   VK_LEFT = 0x25,
   VK_UP = 0x26,
   VK_RIGHT = 0x27,
   VK_DOWN = 0x28,
   VK_DELETE = 0x2E,
   VK_F2 = 0x71,
   VK_F4 = 0x73,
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
   ERROR_CONTROL_ID_NOT_FOUND = 1421,
};

enum : int32_t {
   SM_CXVSCROLL = 2,
   SM_CYBORDER = 6,
   SM_XVIRTUALSCREEN = 76,
   SM_YVIRTUALSCREEN = 77,
   SM_CXVIRTUALSCREEN = 78,
   SM_CYVIRTUALSCREEN = 79,
   SM_CMONITORS = 80,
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
   WS_CHILD = 0x40000000u,
   WS_VISIBLE = 0x10000000u,
   WS_DISABLED = 0x08000000u,
   WS_CLIPSIBLINGS = 0x04000000u,
   WS_CLIPCHILDREN = 0x02000000u,
   WS_BORDER = 0x00800000u,
   WS_SYSMENU = 0x00080000u,
   WS_VSCROLL = 0x00200000u,
   WS_GROUP = 0x00020000u,
   WS_TABSTOP = 0x00010000u,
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
   SWP_NOACTIVATE = 0x0010,
   SWP_SHOWWINDOW = 0x0040,
   SWP_HIDEWINDOW = 0x0080,
};
constexpr PlatHwnd HWND_TOPMOST = static_cast<PlatHwnd>(-1);
constexpr PlatHwnd HWND_NOTOPMOST = static_cast<PlatHwnd>(-2);
enum : int32_t { SW_HIDE = 0, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5 };

/*
 * SetWindowPos: moves and sizes a window of this process (its surface
 * takes the new client size), puts it above the others (HWND_TOPMOST) or
 * among them (HWND_NOTOPMOST), puts a child directly after a sibling
 * given as insertAfter (the order of GetWindow and of a dialog's Tab
 * key), shows it (SWP_SHOWWINDOW: the whole client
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

/* SetForegroundWindow: TRUE (nothing is shown here); the window is remembered for the process. */
bool PlatWnd_SetForeground(PlatHwnd hwnd);
/* GetForegroundWindow: the window last brought to the foreground, 0 before any. */
PlatHwnd PlatWnd_GetForeground(void);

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
 * GetSystemMetrics: SM_REMOTESESSION and SM_CMONITORS from the settings
 * below, the virtual screen's size from the display mode
 * (platform/platDesktop.h), its origin 0,0; 0 for other indexes.
 */
int32_t PlatSys_GetSystemMetrics(int32_t index);
/* Sets what SM_CMONITORS answers (tests; 1 by default). */
void PlatSys_SetMonitorCount(int32_t count);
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

/*
 * Child windows, focus and the rest of the window model that dialogs and
 * controls need (platform/platDialog.h, platform/platControls.h).
 *
 *    - A window made with WS_CHILD has a parent and a control id; its
 *      place is in the parent's client coordinates. Without WS_CHILD the
 *      parent given is the window's owner (a pop-up's). Children are kept
 *      in the order of their creation (GetWindow's order; the Tab order of
 *      a dialog). A child is not published to other processes.
 *    - DestroyWindow sends WM_DESTROY to the window, destroys its children
 *      and owned pop-ups the same way, and ends with WM_NCDESTROY (to the
 *      procedure the window has then, so a subclass sees it).
 *    - The focus is per thread: SetFocus sends WM_KILLFOCUS (wParam the
 *      window that gets the focus) to the window that had it, then
 *      WM_SETFOCUS (wParam the window that had it) to the new one, unless
 *      the first handler moved the focus on. The active window is the
 *      top-level window of the last focus (or the one set).
 *    - EnableWindow sends WM_ENABLE when the state changes; a disabled
 *      window loses the focus.
 *    - SetWindowLongPtr: the style (GWL_STYLE), the user data
 *      (GWLP_USERDATA) and the procedure (GWLP_WNDPROC: subclassing).
 *    - MessageBeep is recorded; the cursor is a recorded value.
 */
PlatHwnd PlatWnd_CreateChild(const char *className, const char *windowName, uint32_t style,
                             int32_t x, int32_t y, int32_t width, int32_t height,
                             PlatHwnd parent, int32_t id, intptr_t createParam);

/* GetParent: a child's parent or a pop-up's owner; 0 for none or an unknown window. */
PlatHwnd PlatWnd_GetParent(PlatHwnd hwnd);
/* GetDlgCtrlID (0 for a window that is no child). */
int32_t PlatWnd_GetDlgCtrlID(PlatHwnd hwnd);
/* GetDlgItem: the first child with the id; 0 with 1421 when there is none. */
PlatHwnd PlatWnd_GetDlgItem(PlatHwnd parent, int32_t id);
/* The children of a window in their order. */
std::vector<PlatHwnd> PlatWnd_GetChildren(PlatHwnd parent);
/* IsChild: whether hwnd is a descendant of parent. */
bool PlatWnd_IsChild(PlatHwnd parent, PlatHwnd hwnd);

enum : uint32_t {
   GW_HWNDFIRST = 0,
   GW_HWNDLAST = 1,
   GW_HWNDNEXT = 2,
   GW_HWNDPREV = 3,
   GW_OWNER = 4,
   GW_CHILD = 5,
};
/* GetWindow: siblings in order, the first child, the owner; 0 when there is none. */
PlatHwnd PlatWnd_GetWindow(PlatHwnd hwnd, uint32_t command);

/* EnableWindow: whether the window was disabled before. */
bool PlatWnd_Enable(PlatHwnd hwnd, bool enable);
/* IsWindowEnabled. */
bool PlatWnd_IsEnabled(PlatHwnd hwnd);

/* SetFocus: the window that had the focus (0 for none, and for a window of another thread). */
PlatHwnd PlatWnd_SetFocus(PlatHwnd hwnd);
/* GetFocus of the calling thread. */
PlatHwnd PlatWnd_GetFocus(void);
/* GetActiveWindow of the calling thread, and setting it (SetActiveWindow). */
PlatHwnd PlatWnd_GetActiveWindow(void);
void PlatWnd_SetActiveWindow(PlatHwnd hwnd);

/* SetWindowLong GWL_STYLE: the previous style (0 with 1400). */
uint32_t PlatWnd_SetStyle(PlatHwnd hwnd, uint32_t style);
/* GWLP_USERDATA: set (the previous value) and read. */
intptr_t PlatWnd_SetUserData(PlatHwnd hwnd, intptr_t data);
intptr_t PlatWnd_GetUserData(PlatHwnd hwnd);
/* GWLP_WNDPROC: the previous procedure (NULL with 1400 or 87). */
PlatWndProc PlatWnd_SetProc(PlatHwnd hwnd, PlatWndProc proc);
/* GetClassInfo's procedure of a class (superclassing); NULL with 1407. */
PlatWndProc PlatWnd_GetClassProc(const char *className);
/* GetClassName ("" for an unknown window). */
std::string PlatWnd_GetClassName(PlatHwnd hwnd);

/* SetProp, GetProp (0 when not set) and RemoveProp (the value it had). */
bool PlatWnd_SetProp(PlatHwnd hwnd, const char *name, intptr_t value);
intptr_t PlatWnd_GetProp(PlatHwnd hwnd, const char *name);
intptr_t PlatWnd_RemoveProp(PlatHwnd hwnd, const char *name);

/* ClientToScreen and ScreenToClient of a point; false with 1400. */
bool PlatWnd_ClientToScreen(PlatHwnd hwnd, int32_t *x, int32_t *y);
bool PlatWnd_ScreenToClient(PlatHwnd hwnd, int32_t *x, int32_t *y);

/*
 * WindowFromPoint (screen coordinates): the deepest visible window of
 * this process there, the topmost windows above the others and then the
 * z-order; 0 when none lies there (other processes' windows have no place
 * on this host's screen).
 */
PlatHwnd PlatWnd_FromPoint(int32_t x, int32_t y);

/* GetDC: a context over the whole client area, until ReleaseDC. */
PlatDc PlatWnd_GetDC(PlatHwnd hwnd);
bool PlatWnd_ReleaseDC(PlatHwnd hwnd, PlatDc dc);

/* MessageBeep: recorded (TRUE); tests take the record, oldest first. */
bool PlatSys_MessageBeep(uint32_t type);
std::vector<uint32_t> PlatSys_TakeBeeps(void);

/* Cursors: LoadCursor of a system cursor id gives its handle; SetCursor records it. */
enum : uintptr_t { IDC_ARROW = 32512, IDC_WAIT = 32514, IDC_SIZEWE = 32644 };
uintptr_t PlatSys_LoadCursor(uintptr_t id);
uintptr_t PlatSys_SetCursor(uintptr_t cursor);
uintptr_t PlatSys_GetCursor(void);

/* Words of a message parameter. */
inline uint32_t PlatLoWord(uintptr_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
inline uint32_t PlatHiWord(uintptr_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }
inline int32_t PlatLoSigned(intptr_t v) { return static_cast<int16_t>(v & 0xFFFF); }
inline int32_t PlatHiSigned(intptr_t v) { return static_cast<int16_t>((v >> 16) & 0xFFFF); }
inline intptr_t PlatMakeLong(int32_t lo, int32_t hi)
{
   return static_cast<intptr_t>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
