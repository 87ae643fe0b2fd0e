/*
 * platWindow.cpp --
 *
 *    The headless window model: the class table, the window table and the
 *    hot-key table of the process, each under one lock, and the record of
 *    keyboard events. Procedures are always called outside the lock, so
 *    they may create, destroy and send to windows themselves. A window of
 *    another process that FindWindow found is a proxy entry here (remote),
 *    reached through its socket (platWindowPeer.cpp).
 */
#include "platform/platWindow.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platGdiInt.h"
#include "platform/platInput.h"
#include "platform/platInputInt.h"
#include "platform/platMsgQueue.h"
#include "platform/platMsgQueueInt.h"
#include "platform/platThread.h"
#include "platform/platWindowInt.h"
#include "platform/platControlsInt.h"
#include "platform/platComObj.h"

#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

/* The desktop window's handle; window handles count up from above it. */
const PlatHwnd kDesktopWindow = 0x10010;

// A registered class, stored under its name. A new window copies both fields, so unregistering the
// class leaves its windows working, and replacing one window's procedure leaves the class alone.
struct WindowClass {
   PlatWndProc proc;
   PlatBrush background;
};

// One entry of the window table, local or proxy. A proxy made by PlatWnd_Find has no procedure and
// thread 0, so code that wants to call proc has to rule it out first, as OwnProc and
// WithLocalWindow do.
struct Window {
   PlatWndProc proc;
   uint32_t threadId;                 /* 0 for a remote window */
   std::string className;
   std::string title;
   uint32_t style = 0;
   // For a WS_CHILD window with a parent these numbers count from the parent's origin;
   // ScreenOrigin and PlatWnd_GetWindowRect add the parents' places.
   PlatRect rect = {};                /* screen coordinates */
   PlatBrush background = 0;
   // In client coordinates: AddUpdate clips it to ClientOf, which starts at 0,0.
   PlatRect update = {};              /* empty: nothing to paint */
   bool erase = false;                /* the next BeginPaint sends WM_ERASEBKGND */
   PlatWndPublication *pub = nullptr; /* when other processes can find it */
   bool remote = false;
   PlatWndRemote peer;                /* when remote */
   bool topmost = false;              /* above every window that is not */
   uint32_t raises = 0;               /* BringWindowToTop calls */
   PlatHwnd parent = 0;               /* a child's parent, a pop-up's owner */
   int32_t id = 0;                    /* a child's control id */
   intptr_t userData = 0;             /* GWLP_USERDATA */
   // Taken from Tables::nextOrder, so a new window starts below its older siblings;
   // PlaceChildAfter hands out new numbers to move a child.
   uint64_t order = 0;                /* z-order among siblings: lower is above */
   std::unordered_map<std::string, intptr_t> props;   /* SetProp */
};

// The state shared by the functions below. std::mutex is not recursive: code that holds the lock
// must not call a function that takes it, or the thread blocks itself. Many functions here
// therefore copy what they need in a short inner block and act after it.
struct Tables {
   std::mutex lock;
   std::unordered_map<std::string, WindowClass> classes;
   std::unordered_map<PlatHwnd, Window> windows;
   // The first window gets 0x10020, the next one 0x10024. Handles only grow, so the lowest handle
   // is the oldest window, which PaintPending and PlatWnd_Find rely on. Proxies draw from the same
   // counter.
   PlatHwnd nextHandle = kDesktopWindow + 0x10;
   uint64_t nextOrder = 1;
   std::unordered_map<uint32_t, PlatHwnd> focus;   /* by thread */
   std::unordered_map<uint32_t, PlatHwnd> active;  /* by thread */
   std::vector<PlatHotKey> hotKeys;
   std::vector<PlatKeyEvent> keyEvents;
};

// C++ makes the static's initialization thread-safe. As the object is never deleted, a thread
// still running while the process exits can go on using the lock.
Tables &
TheTables()
{
   static Tables *tables = new Tables;   /* lives to the end of the process */
   return *tables;
}

std::atomic<int32_t> remoteSession{0};
std::atomic<int32_t> monitorCount{1};

/* The window's procedure when it belongs to the calling thread; error set otherwise. */
PlatWndProc
OwnProc(PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.windows.find(hwnd);
   if (it == t.windows.end()) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
   }
   // A known window that this thread may not run gives ERROR_ACCESS_DENIED, an unknown handle
   // ERROR_INVALID_WINDOW_HANDLE. The procedure is returned as a copy, so the caller runs it with
   // the lock released.
   if (it->second.remote || it->second.threadId != PlatThread_GetCurrentId()) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   return it->second.proc;
}

/* Removes the window and its hot keys from the tables. */
void
Forget(PlatHwnd hwnd)
{
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      t.windows.erase(hwnd);
      // A hot key left behind would still be found by PlatHotKey_Press and would keep its
      // combination from being registered again.
      std::erase_if(t.hotKeys, [hwnd](const PlatHotKey &k) { return k.hwnd == hwnd; });
   }
   PlatGdiSurfaceClose(hwnd);
}

/*
 * Destroys a window with its children and owned pop-ups: WM_DESTROY to
 * the window, then its descendants go the same way, then WM_NCDESTROY;
 * the focus and the active window are forgotten when they go.
 */
void
DestroyTree(PlatHwnd hwnd, PlatWndProc proc)
{
   proc(hwnd, WM_DESTROY, 0, 0);
   // The table is searched afresh on each round, because the procedures run without the lock and
   // may add or remove windows; an iterator kept across the call could be stale. Each round ends
   // with one descendant forgotten, so the loop stops when none is left.
   for (;;) {
      PlatHwnd next = 0;
      PlatWndProc nextProc = nullptr;
      {
         Tables &t = TheTables();
         std::lock_guard<std::mutex> guard(t.lock);
         uint64_t least = 0;
         for (const auto &[h, w] : t.windows) {
            // Takes the entry with the lowest order. parent serves children and owned pop-ups
            // alike, so the test needs no look at the style. next == 0 admits the first candidate
            // while least is still meaningless.
            if (w.parent == hwnd && !w.remote && (next == 0 || w.order < least)) {
               next = h;
               nextProc = w.proc;
               least = w.order;
            }
         }
      }
      if (next == 0) {
         break;
      }
      DestroyTree(next, nextProc);
   }
   /* The procedure may have been replaced meanwhile (subclassing): take the current one. */
   PlatWndProc last = proc;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         last = it->second.proc;
      }
   }
   // The entry is still in the table during WM_NCDESTROY, so the procedure can read its user data
   // and properties a last time; Forget must come after it.
   last(hwnd, WM_NCDESTROY, 0, 0);
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      std::erase_if(t.focus, [hwnd](const auto &e) { return e.second == hwnd; });
      std::erase_if(t.active, [hwnd](const auto &e) { return e.second == hwnd; });
   }
   Forget(hwnd);
}

/* Stops other processes from finding the window (before it goes). */
void
Unpublish(PlatHwnd hwnd)
{
   // The pointer is taken out and cleared under the lock, so two calls cannot both get the same
   // publication. The unpublishing itself runs after the lock is released.
   PlatWndPublication *pub = nullptr;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         pub = it->second.pub;
         it->second.pub = nullptr;
      }
   }
   PlatWndUnpublish(pub);
}

/* A message sent to a window of another thread of this process. */
struct CrossSend {
   PlatHwnd hwnd;
   uint32_t message;
   uintptr_t wParam;
   intptr_t lParam;
};

/* Runs on the window's thread: the window may have gone meanwhile. */
intptr_t
ServeCrossSend(void *ctx)
{
   // Runs later than the lookup in PlatWnd_Send, so OwnProc looks the handle up again. A window
   // destroyed in between answers 0.
   const auto *send = static_cast<const CrossSend *>(ctx);
   PlatWndProc proc = OwnProc(send->hwnd);
   return proc != nullptr ? proc(send->hwnd, send->message, send->wParam, send->lParam) : 0;
}

/* A local window matches a FindWindow query; NULL parts match anything. */
bool
LocalMatches(const Window &w, const char *className, const char *title)
{
   // Class names compare without regard to case, titles byte for byte: "MyClass" finds "myclass",
   // but "Log" does not find "log".
   return !w.remote && (className == nullptr || strcasecmp(w.className.c_str(), className) == 0) &&
          (title == nullptr || w.title == title);
}

// Windows have no frame here, so the client area is the whole window moved to 0,0: (10,20,110,70)
// gives (0,0,100,50).
PlatRect
ClientOf(const Window &w)
{
   return PlatRect{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
}

// Rectangles that do not meet give an inverted result: (0,0,10,10) with (20,0,30,10) gives
// (20,0,10,10). Test it with PlatRect_IsEmpty before using it as an area.
PlatRect
Intersect(const PlatRect &a, const PlatRect &b)
{
   return PlatRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
}

// The smallest rectangle around both. Empty ones are left out first, since otherwise (0,0,0,0)
// with (50,50,60,60) would stretch to (0,0,60,60).
PlatRect
Union(const PlatRect &a, const PlatRect &b)
{
   if (PlatRect_IsEmpty(a)) {
      return b;
   }
   if (PlatRect_IsEmpty(b)) {
      return a;
   }
   return PlatRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                   std::max(a.bottom, b.bottom)};
}

/* Adds to the update rectangle of a visible window (lock held); whether its thread must wake. */
bool
AddUpdate(Window &w, const PlatRect *rect, bool erase)
{
   // A hidden window collects no updates. Nothing is lost by that, as PlatWnd_SetPos adds the
   // whole client area when it shows the window.
   if ((w.style & WS_VISIBLE) == 0) {
      return false;
   }
   PlatRect area = rect != nullptr ? Intersect(*rect, ClientOf(w)) : ClientOf(w);
   if (PlatRect_IsEmpty(area)) {
      return false;
   }
   // The update is one bounding rectangle, not a region: (0,0,10,10) and then (90,90,100,100)
   // leave (0,0,100,100) to paint. A wish to erase stays set when a later call does not ask for
   // it.
   w.update = Union(w.update, area);
   w.erase = w.erase || erase;
   return true;
}

/* The queue's question: the oldest window of the thread that needs painting. */
bool
PaintPending(uint32_t threadId, uintptr_t hwndFilter, uintptr_t *hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   PlatHwnd best = 0;
   // The map has no order, so the lowest handle is searched for. A filter of 0 accepts all windows
   // of the thread.
   for (const auto &[h, w] : t.windows) {
      if (!w.remote && w.threadId == threadId && !PlatRect_IsEmpty(w.update) &&
          (hwndFilter == 0 || hwndFilter == h) && (best == 0 || h < best)) {
         best = h;
      }
   }
   *hwnd = best;
   return best != 0;
}

}  // namespace

bool
PlatWnd_RegisterClassEx(const PlatWndClass *windowClass)
{
   if (windowClass == nullptr || windowClass->name == nullptr || windowClass->proc == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // emplace does not overwrite: a second registration under the same name fails and the first
   // class stays in force.
   if (!t.classes.emplace(windowClass->name, WindowClass{windowClass->proc, windowClass->background})
           .second) {
      PlatError_SetLast(ERROR_CLASS_ALREADY_EXISTS);
      return false;
   }
   return true;
}

// Registers without a background brush, so PlatWnd_DefProc answers WM_ERASEBKGND with 0 for
// windows of this class.
bool
PlatWnd_RegisterClass(const char *className, PlatWndProc proc)
{
   PlatWndClass windowClass = {className, proc, 0, 0};
   return PlatWnd_RegisterClassEx(&windowClass);
}

bool
PlatWnd_UnregisterClass(const char *className)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   if (className == nullptr || t.classes.erase(className) == 0) {
      PlatError_SetLast(ERROR_CANNOT_FIND_WND_CLASS);
      return false;
   }
   return true;
}

// A window without style or size, hence hidden. Both this and PlatWnd_CreateEx end in
// PlatWnd_CreateChild, which does the work of creation.
PlatHwnd
PlatWnd_Create(const char *className, const char *windowName, intptr_t createParam)
{
   return PlatWnd_CreateEx(className, windowName, 0, 0, 0, 0, 0, createParam);
}

PlatHwnd
PlatWnd_CreateEx(const char *className, const char *windowName, uint32_t style, int32_t x,
                 int32_t y, int32_t width, int32_t height, intptr_t createParam)
{
   return PlatWnd_CreateChild(className, windowName, style, x, y, width, height, 0, 0,
                              createParam);
}

PlatHwnd
PlatWnd_CreateChild(const char *className, const char *windowName, uint32_t style, int32_t x,
                    int32_t y, int32_t width, int32_t height, PlatHwnd parent, int32_t id,
                    intptr_t createParam)
{
   // Comes before the class lookup, so that the system classes are found by name without the
   // program registering them.
   PlatCtlRegisterSystemClasses();
   static std::once_flag paintSourceSet;
   // The message queue learns here, before the first window exists, whom to ask for windows that
   // need painting.
   std::call_once(paintSourceSet, [] { PlatMsgQueueSetPaintSource(PaintPending); });
   PlatHwnd hwnd = 0;
   PlatWndProc proc = nullptr;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = className != nullptr ? t.classes.find(className) : t.classes.end();
      if (it == t.classes.end()) {
         PlatError_SetLast(ERROR_CANNOT_FIND_WND_CLASS);
         return 0;
      }
      proc = it->second.proc;
      hwnd = t.nextHandle;
      t.nextHandle += 4;
      Window w;
      w.proc = proc;
      w.threadId = PlatThread_GetCurrentId();
      w.className = className;
      w.title = windowName != nullptr ? windowName : "";
      w.style = style & ~WS_VISIBLE;   /* visible once WM_CREATE accepted it */
      // Negative sizes count as 0, so right and bottom never lie before left and top.
      w.rect = PlatRect{x, y, x + std::max(width, 0), y + std::max(height, 0)};
      w.background = it->second.background;
      if (parent != 0 && t.windows.count(parent) == 0) {
         PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
         return 0;
      }
      w.parent = parent;
      // A window without WS_CHILD drops the id, so PlatWnd_GetDlgCtrlID gives 0 for it.
      w.id = (style & WS_CHILD) != 0 ? id : 0;
      w.order = t.nextOrder++;
      PlatGdiSurfaceOpen(hwnd, std::max(width, 0), std::max(height, 0));
      // The entry has to be in the table before WM_CREATE runs: the procedure may already use its
      // handle, for example to create children under it.
      t.windows[hwnd] = std::move(w);
   }
   PlatMsg_EnsureQueue();
   // -1 from WM_CREATE refuses the window. It gets WM_DESTROY, but no WM_NCDESTROY, and the caller
   // gets 0. The window has not been shown or published by then.
   if (proc(hwnd, WM_CREATE, 0, createParam) == -1) {
      proc(hwnd, WM_DESTROY, 0, 0);
      Forget(hwnd);
      return 0;
   }
   if ((style & WS_VISIBLE) != 0) {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      // Looked up again, because WM_CREATE ran without the lock and may have destroyed the window.
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         it->second.style |= WS_VISIBLE;
         AddUpdate(it->second, nullptr, true);   /* the thread is this one: no wake needed */
      }
   }
   PlatWndPublication *pub =
      (style & WS_CHILD) != 0 || strcmp(className, "#32770") == 0
         ? nullptr   /* children and dialogs are not for other processes */
         : PlatWndPublish(hwnd, className, windowName);
   // Publishing ran without the lock, so the window is looked up once more. When its entry takes
   // the publication over, pub is cleared and the call below has nothing to withdraw.
   if (pub != nullptr) {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         it->second.pub = pub;
         pub = nullptr;
      }
   }
   PlatWndUnpublish(pub);   /* only when the window went during the publication */
   return hwnd;
}

bool
PlatWnd_Destroy(PlatHwnd hwnd)
{
   PlatWndProc proc = OwnProc(hwnd);
   if (proc == nullptr) {
      return false;
   }
   // Withdrawn before WM_DESTROY, so other processes stop finding the window before its teardown
   // starts.
   Unpublish(hwnd);
   DestroyTree(hwnd, proc);
   return true;
}

// The desktop window has no entry in the table, hence the special case. A proxy of another
// process's window counts as a window.
bool
PlatWnd_IsWindow(PlatHwnd hwnd)
{
   if (hwnd == kDesktopWindow) {
      return true;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   return t.windows.count(hwnd) != 0;
}

uint32_t
PlatWnd_GetThreadId(PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.windows.find(hwnd);
   return it != t.windows.end() ? it->second.threadId : 0;
}

// For a proxy both ids are those of the process that owns the window, as stored in peer. An
// unknown handle gives 0 for both and sets the error.
uint32_t
PlatWnd_GetThreadProcessId(PlatHwnd hwnd, uint32_t *processId)
{
   uint32_t pid = 0;
   uint32_t tid = 0;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         tid = it->second.remote ? it->second.peer.threadId : it->second.threadId;
         pid = it->second.remote ? it->second.peer.processId : (uint32_t)getpid();
      } else {
         PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      }
   }
   if (processId != nullptr) {
      *processId = pid;
   }
   return tid;
}

// Windows of this process win; published windows of other processes are asked for when no local
// one matches, and with the lock released.
PlatHwnd
PlatWnd_Find(const char *className, const char *windowName)
{
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      PlatHwnd best = 0;
      for (const auto &[hwnd, w] : t.windows) {
         if (LocalMatches(w, className, windowName) && (best == 0 || hwnd < best)) {
            best = hwnd;   /* the oldest window of the process first */
         }
      }
      if (best != 0) {
         return best;
      }
   }
   PlatWndRemote peer;
   if (!PlatWndFindPublished(className, windowName, &peer)) {
      return 0;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // One proxy for each path: finding the same window again gives the handle handed out before
   // instead of a new entry.
   for (auto &[hwnd, w] : t.windows) {
      if (w.remote && w.peer.path == peer.path) {
         w.peer = peer;   /* the same name may be another process's window by now */
         return hwnd;
      }
   }
   PlatHwnd hwnd = t.nextHandle;
   t.nextHandle += 4;
   Window w;
   w.proc = nullptr;
   w.threadId = 0;
   w.className = className;
   w.title = windowName;
   w.remote = true;
   w.peer = peer;
   t.windows[hwnd] = std::move(w);
   return hwnd;
}

namespace {
std::atomic<PlatHwnd> foregroundWindow{0};
}

bool
PlatWnd_SetForeground(PlatHwnd hwnd)
{
   // The handle is stored unchecked, so PlatWnd_GetForeground returns even one that names no
   // window; input follows only a handle PlatWnd_IsWindow knows.
   foregroundWindow = hwnd;
   if (PlatWnd_IsWindow(hwnd)) {
      PlatInputNoteFocus(hwnd);   /* keyboard and mouse input go there */
   }
   return true;
}

PlatHwnd
PlatWnd_GetForeground(void)
{
   return foregroundWindow;
}

intptr_t
PlatWnd_Dispatch(const PlatMsg *msg)
{
   if (msg != nullptr && msg->message == WM_TIMER && msg->lParam != 0) {
      /* A timer with a routine: the routine takes it, window or not. */
      reinterpret_cast<PlatTimerProc>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
      return 0;
   }
   // Messages posted to the thread rather than to a window have no procedure to go to. The timer
   // case comes first because its routine runs even without a window.
   if (msg == nullptr || msg->hwnd == 0) {
      return 0;
   }
   PlatWndProc proc = OwnProc(msg->hwnd);
   return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Takes one of three ways: a proxy through its peer record, a window of this thread by a direct
// call, a window of another thread through that thread's queue. The entry is copied under the lock
// first, since a procedure called with it held could not use the window functions.
intptr_t
PlatWnd_Send(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   uint32_t thread = 0;
   PlatWndRemote peer;
   bool remote = false;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it == t.windows.end()) {
         PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
         return 0;
      }
      remote = it->second.remote;
      peer = it->second.peer;
      thread = it->second.threadId;
   }
   if (remote) {
      return PlatWndSendPublished(peer, message, wParam, lParam);
   }
   if (thread == PlatThread_GetCurrentId()) {
      PlatWndProc proc = OwnProc(hwnd);
      return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
   }
   CrossSend send = {hwnd, message, wParam, lParam};
   bool served = false;
   intptr_t result = PlatMsg_SendToThread(thread, ServeCrossSend, &send, &served);
   // Tells a window thread that never ran the call from a procedure that answered 0.
   if (!served) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
   }
   return result;
}

bool
PlatWnd_Post(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   uint32_t thread = 0;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it == t.windows.end()) {
         PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
         return false;
      }
      if (it->second.remote) {
         PlatError_SetLast(ERROR_ACCESS_DENIED);   /* nothing is posted across processes */
         return false;
      }
      thread = it->second.threadId;
   }
   return PlatMsg_PostToThread(thread, hwnd, message, wParam, lParam);
}

void
PlatWndPostToTopLevel(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   // Collects the targets under the lock and posts after releasing it. A window that goes in
   // between may still be posted to; PlatWnd_Dispatch then finds no procedure and drops the
   // message.
   std::vector<std::pair<uint32_t, PlatHwnd>> targets;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      for (const auto &[hwnd, w] : t.windows) {
         if (!w.remote && (w.style & WS_CHILD) == 0) {
            targets.emplace_back(w.threadId, hwnd);
         }
      }
   }
   for (const auto &[thread, hwnd] : targets) {
      (void)PlatMsg_PostToThread(thread, hwnd, message, wParam, lParam);
   }
}

PlatHwnd
PlatWnd_GetDesktopWindow(void)
{
   return kDesktopWindow;
}

bool
PlatWnd_AllowSetForegroundWindow(uint32_t processId)
{
   (void)processId;
   return true;
}

int32_t
PlatSys_GetSystemMetrics(int32_t index)
{
   PlatDisplayMode mode = {};
   int32_t setting = 0;
   // The input layer is asked first, so an index it answers never reaches the switch.
   if (PlatInputMetric(index, &setting)) {
      return setting;
   }
   switch (index) {
   case SM_REMOTESESSION:
      return remoteSession.load();
   case SM_CMONITORS:
      return monitorCount.load();
   case SM_CXVSCROLL:
      return 17;
   case SM_CYBORDER:
      return 1;
   // The virtual screen is as large as the current display mode, whatever PlatSys_SetMonitorCount
   // was given; 0 when the mode cannot be read.
   case SM_CXVIRTUALSCREEN:
      return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode) ? (int32_t)mode.dmPelsWidth : 0;
   case SM_CYVIRTUALSCREEN:
      return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode) ? (int32_t)mode.dmPelsHeight : 0;
   default:
      return 0;   /* SM_XVIRTUALSCREEN and SM_YVIRTUALSCREEN included: the screen starts at 0,0 */
   }
}

void
PlatSys_SetMonitorCount(int32_t count)
{
   monitorCount.store(count);
}

void
PlatSys_SetRemoteSession(int32_t value)
{
   remoteSession.store(value);
}

// A combination of modifiers and key belongs to one registration in the process. MOD_NOREPEAT is
// taken off before comparing and storing, so a key with and without it counts as the same.
bool
PlatHotKey_Register(PlatHwnd hwnd, int32_t id, uint32_t modifiers, uint32_t vk)
{
   if (id < 0 || id > PLAT_HOTKEY_MAX_ID) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   if (hwnd != 0 && t.windows.count(hwnd) == 0) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   uint32_t mods = modifiers & ~MOD_NOREPEAT;
   for (const PlatHotKey &k : t.hotKeys) {
      if (k.modifiers == mods && k.vk == vk) {
         PlatError_SetLast(ERROR_HOTKEY_ALREADY_REGISTERED);
         return false;
      }
   }
   // The calling thread is kept for keys registered with hwnd 0, whose WM_HOTKEY goes to the
   // thread itself.
   t.hotKeys.push_back(PlatHotKey{hwnd, id, mods, vk, PlatThread_GetCurrentId()});
   return true;
}

bool
PlatHotKey_Unregister(PlatHwnd hwnd, int32_t id)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Removes each entry with this window and id, so an id registered for several combinations
   // loses them all at once.
   if (std::erase_if(t.hotKeys, [hwnd, id](const PlatHotKey &k) {
          return k.hwnd == hwnd && k.id == id;
       }) == 0) {
      PlatError_SetLast(ERROR_HOTKEY_NOT_REGISTERED);
      return false;
   }
   return true;
}

std::vector<PlatHotKey>
PlatHotKey_List(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   return t.hotKeys;
}

bool
PlatHotKey_Press(uint32_t modifiers, uint32_t vk)
{
   PlatHotKey key = {};
   uint32_t thread = 0;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      bool found = false;
      for (const PlatHotKey &k : t.hotKeys) {
         if (k.modifiers == modifiers && k.vk == vk) {
            key = k;
            found = true;
            break;
         }
      }
      if (!found) {
         return false;
      }
      // A window's key goes to the window's thread, a key without a window to the thread that
      // registered it.
      auto it = t.windows.find(key.hwnd);
      thread = it != t.windows.end() ? it->second.threadId : key.threadId;
   }
   if (thread == 0) {
      return false;
   }
   // lParam carries the modifiers in its low word and the key in its high word: modifiers 2 with
   // key 0x41 give 0x00410002.
   return PlatMsg_PostToThread(thread, key.hwnd, WM_HOTKEY, static_cast<uintptr_t>(key.id),
                               static_cast<intptr_t>(modifiers | (vk << 16)));
}

void
PlatKbd_Event(uint8_t vk, uint8_t scan, uint32_t flags, uintptr_t extraInfo)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.keyEvents.push_back(PlatKeyEvent{vk, scan, flags, extraInfo});
}

// The swap hands over the recorded events and leaves the record empty in one step, so an event is
// returned once.
std::vector<PlatKeyEvent>
PlatKbd_TakeEvents(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   std::vector<PlatKeyEvent> events;
   events.swap(t.keyEvents);
   return events;
}

// 0 is also a valid style; after an unknown or remote handle the last error tells the difference.
uint32_t
PlatWnd_GetStyle(PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.windows.find(hwnd);
   if (it == t.windows.end() || it->second.remote) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
   }
   return it->second.style;
}

namespace {

/* Runs fn on the local window under the table lock; false with 1400 when there is none. */
template <typename Fn>
bool
WithLocalWindow(PlatHwnd hwnd, Fn fn)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.windows.find(hwnd);
   if (it == t.windows.end() || it->second.remote) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   // fn runs with the lock held: it may read and change the entry, but must not send messages or
   // call functions that lock the tables. Copy values out and act on them after the return.
   fn(it->second);
   return true;
}

}  // namespace

bool
PlatWnd_GetWindowRect(PlatHwnd hwnd, PlatRect *rect)
{
   PlatHwnd parent = 0;
   uint32_t style = 0;
   if (!WithLocalWindow(hwnd, [&](Window &w) {
          *rect = w.rect;
          parent = w.parent;
          style = w.style;
       })) {
      return false;
   }
   // Done after the lambda has returned, because PlatWnd_ClientToScreen takes the same lock. A
   // child at (10,10,30,30) in a parent whose origin is 100,200 gives (110,210,130,230).
   if ((style & WS_CHILD) != 0 && parent != 0) {
      int32_t x = 0, y = 0;
      PlatWnd_ClientToScreen(parent, &x, &y);
      *rect = PlatRect{rect->left + x, rect->top + y, rect->right + x, rect->bottom + y};
   }
   return true;
}

bool
PlatWnd_GetClientRect(PlatHwnd hwnd, PlatRect *rect)
{
   return WithLocalWindow(hwnd, [rect](Window &w) { *rect = ClientOf(w); });
}

/*
 * Puts a child window directly after a sibling in its parent's order (the
 * Tab order of a dialog); false when the two are not children of one parent.
 */
static bool
PlaceChildAfter(PlatHwnd hwnd, PlatHwnd after)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto self = t.windows.find(hwnd), other = t.windows.find(after);
   // A window cannot follow itself, and both must be children of the same parent; otherwise the
   // order stays as it is.
   if (self == t.windows.end() || other == t.windows.end() || hwnd == after ||
       (self->second.style & WS_CHILD) == 0 || (other->second.style & WS_CHILD) == 0 ||
       self->second.parent != other->second.parent) {
      return false;
   }
   std::vector<std::pair<uint64_t, PlatHwnd>> siblings;
   for (const auto &[h, w] : t.windows) {
      if (h != hwnd && w.parent == self->second.parent && (w.style & WS_CHILD) != 0) {
         siblings.push_back({w.order, h});
      }
   }
   std::sort(siblings.begin(), siblings.end());
   // All siblings get fresh numbers in their old order, and the window takes the number right
   // after its target. With A, B, C and nextOrder at 20, placing D after A gives A 20, D 21, B 22,
   // C 23.
   for (auto &[order, h] : siblings) {
      t.windows[h].order = t.nextOrder++;
      if (h == after) {
         self->second.order = t.nextOrder++;
      }
   }
   return true;
}

bool
PlatWnd_SetPos(PlatHwnd hwnd, PlatHwnd insertAfter, int32_t x, int32_t y, int32_t width,
               int32_t height, uint32_t flags)
{
   // HWND_TOPMOST and HWND_NOTOPMOST are no windows to sort after; they set the topmost flag
   // below. This runs before WithLocalWindow, since both take the lock.
   if ((flags & SWP_NOZORDER) == 0 && insertAfter != 0 && insertAfter != HWND_TOPMOST &&
       insertAfter != HWND_NOTOPMOST) {
      PlaceChildAfter(hwnd, insertAfter);
   }
   bool wake = false;
   uint32_t thread = 0;
   if (!WithLocalWindow(hwnd, [&](Window &w) {
          // Moving keeps the size, and the size is then applied from the new corner: (10,10,60,40)
          // moved to 100,100 is (100,100,150,130), and with size 80 by 20 it ends as
          // (100,100,180,120).
          if ((flags & SWP_NOMOVE) == 0) {
             w.rect = PlatRect{x, y, x + (w.rect.right - w.rect.left),
                               y + (w.rect.bottom - w.rect.top)};
          }
          if ((flags & SWP_NOSIZE) == 0) {
             w.rect.right = w.rect.left + std::max(width, 0);
             w.rect.bottom = w.rect.top + std::max(height, 0);
             PlatGdiSurfaceOpen(hwnd, std::max(width, 0), std::max(height, 0));
             // A smaller window must not keep an update area outside its new client area.
             w.update = Intersect(w.update, ClientOf(w));
          }
          if ((flags & SWP_NOZORDER) == 0 && insertAfter == HWND_TOPMOST) {
             w.topmost = true;
          } else if ((flags & SWP_NOZORDER) == 0 && insertAfter == HWND_NOTOPMOST) {
             w.topmost = false;
          }
          // Hiding wins when both flags are given. Showing a window that is already visible adds
          // no update.
          if ((flags & SWP_HIDEWINDOW) != 0) {
             w.style &= ~WS_VISIBLE;
          } else if ((flags & SWP_SHOWWINDOW) != 0 && (w.style & WS_VISIBLE) == 0) {
             w.style |= WS_VISIBLE;
             wake = AddUpdate(w, nullptr, true);
          }
          thread = w.threadId;
       })) {
      return false;
   }
   // The window's thread may be asleep in its queue and must be told of the paint work; the
   // calling thread finds it the next time it asks its queue.
   if (wake && thread != PlatThread_GetCurrentId()) {
      PlatMsgQueueWakeForPaint(thread);
   }
   return true;
}

// Sends WM_SHOWWINDOW only on a change of visibility, and before the change is made. The result is
// whether the window was visible before, not whether the call worked.
bool
PlatWnd_Show(PlatHwnd hwnd, int32_t command)
{
   bool was = PlatWnd_IsVisible(hwnd);
   bool show = command != SW_HIDE;
   if (was != show) {
      PlatWndProc proc = OwnProc(hwnd);
      if (proc != nullptr) {
         proc(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
      }
   }
   PlatWnd_SetPos(hwnd, 0, 0, 0, 0, 0,
                  SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                     (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
   return was;
}

bool
PlatWnd_IsVisible(PlatHwnd hwnd)
{
   bool visible = false;
   WithLocalWindow(hwnd, [&](Window &w) { visible = (w.style & WS_VISIBLE) != 0; });
   return visible;
}

bool
PlatWnd_IsTopmost(PlatHwnd hwnd)
{
   bool topmost = false;
   WithLocalWindow(hwnd, [&](Window &w) { topmost = w.topmost; });
   return topmost;
}

bool
PlatWnd_InvalidateRect(PlatHwnd hwnd, const PlatRect *rect, bool erase)
{
   bool wake = false;
   uint32_t thread = 0;
   if (!WithLocalWindow(hwnd, [&](Window &w) {
          wake = AddUpdate(w, rect, erase);
          thread = w.threadId;
       })) {
      return false;
   }
   if (wake && thread != PlatThread_GetCurrentId()) {
      PlatMsgQueueWakeForPaint(thread);
   }
   return true;
}

bool
PlatWnd_ValidateRect(PlatHwnd hwnd, const PlatRect *rect)
{
   return WithLocalWindow(hwnd, [rect](Window &w) {
      // Validates all or nothing: the update is dropped when rect covers it whole. With
      // (10,10,20,20) pending, (0,0,50,50) clears it, while (0,0,15,15) leaves it unchanged.
      if (rect == nullptr || Union(*rect, w.update) == *rect) {
         w.update = PlatRect{};
         w.erase = false;
      }
   });
}

bool
PlatWnd_GetUpdateRect(PlatHwnd hwnd, PlatRect *rect)
{
   PlatRect update = {};
   if (!WithLocalWindow(hwnd, [&update](Window &w) { update = w.update; })) {
      return false;
   }
   if (rect != nullptr) {
      *rect = update;
   }
   return !PlatRect_IsEmpty(update);
}

PlatDc
PlatWnd_BeginPaint(PlatHwnd hwnd, PlatPaint *paint)
{
   if (paint == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatWndProc proc = OwnProc(hwnd);
   if (proc == nullptr) {
      return 0;
   }
   bool erase = false;
   *paint = PlatPaint{};
   // The update is taken and cleared before the procedure is called again, so an area invalidated
   // while painting is kept for the next WM_PAINT.
   WithLocalWindow(hwnd, [&](Window &w) {
      paint->rcPaint = w.update;
      erase = w.erase;
      w.update = PlatRect{};
      w.erase = false;
   });
   paint->hdc = PlatGdiOpenDc(hwnd, &paint->rcPaint);
   if (paint->hdc == 0) {
      return 0;
   }
   // fErase tells the painter that the background is still to be erased: it is true when erasing
   // was asked for and the procedure answered WM_ERASEBKGND with 0.
   paint->fErase = erase && proc(hwnd, WM_ERASEBKGND, paint->hdc, 0) == 0;
   return paint->hdc;
}

bool
PlatWnd_EndPaint(PlatHwnd hwnd, const PlatPaint *paint)
{
   (void)hwnd;
   return paint != nullptr && PlatGdiCloseDc(paint->hdc);
}

intptr_t
PlatWnd_DefProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   (void)lParam;
   switch (message) {
   // Beginning and ending a paint clears the update rectangle. Without that PaintPending would go
   // on naming this window.
   case WM_PAINT: {
      PlatPaint paint;
      if (PlatWnd_BeginPaint(hwnd, &paint) != 0) {
         PlatWnd_EndPaint(hwnd, &paint);
      }
      return 0;
   }
   case WM_ERASEBKGND: {
      PlatBrush background = 0;
      PlatRect area = {};
      // Brush and area are copied out first, so the drawing happens with the table lock released.
      WithLocalWindow(hwnd, [&](Window &w) {
         background = w.background;
         area = ClientOf(w);
      });
      /* BeginPaint's context is clipped to the update rectangle it took. */
      return background != 0 && PlatGdi_FillRect(static_cast<PlatDc>(wParam), &area, background)
                ? 1
                : 0;
   }
   case WM_CLOSE:
      PlatWnd_Destroy(hwnd);
      return 0;
   case WM_GETTEXTLENGTH:
   case WM_GETTEXT: {
      /* The text in UTF-16, as the program asks for it; the copies are wiped (it may be a password). */
      std::string utf8 = PlatWnd_GetText(hwnd);
      std::u16string text = PlatCom_Utf16FromUtf8(utf8.c_str());
      explicit_bzero(utf8.data(), utf8.size());
      intptr_t result = static_cast<intptr_t>(text.size());
      if (message == WM_GETTEXT) {
         auto *buffer = reinterpret_cast<char16_t *>(lParam);
         // wParam is the buffer's size in UTF-16 units with the terminator: a text of 5 units and
         // a wParam of 4 copy 3 units and a 0, and the answer is 3. A size of 0 writes nothing.
         size_t n = wParam > 0 && buffer != nullptr ? std::min<size_t>(text.size(), wParam - 1) : 0;
         if (buffer != nullptr && wParam > 0) {
            std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
            buffer[n] = 0;
         }
         result = static_cast<intptr_t>(n);
      }
      std::fill(text.begin(), text.end(), u'\0');
      return result;
   }
   default:
      return 0;
   }
}

bool
PlatWnd_SetText(PlatHwnd hwnd, const char *text)
{
   return WithLocalWindow(hwnd, [text](Window &w) { w.title = text != nullptr ? text : ""; });
}

std::string
PlatWnd_GetText(PlatHwnd hwnd)
{
   std::string text;
   WithLocalWindow(hwnd, [&text](Window &w) { text = w.title; });
   return text;
}

// Counts the call and leaves order and topmost alone, so PlatWnd_FromPoint is not affected;
// PlatWnd_GetRaiseCount reads the count.
bool
PlatWnd_BringToTop(PlatHwnd hwnd)
{
   return WithLocalWindow(hwnd, [](Window &w) { w.raises++; });
}

uint32_t
PlatWnd_GetRaiseCount(PlatHwnd hwnd)
{
   uint32_t raises = 0;
   WithLocalWindow(hwnd, [&raises](Window &w) { raises = w.raises; });
   return raises;
}

bool
PlatWnd_Redraw(PlatHwnd hwnd, const PlatRect *rect, uint32_t flags)
{
   if (!PlatWnd_IsWindow(hwnd) || hwnd == kDesktopWindow) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   if ((flags & RDW_INVALIDATE) != 0 && !PlatWnd_InvalidateRect(hwnd, rect, (flags & RDW_ERASE) != 0)) {
      return false;
   }
   // Paints at once by calling the procedure directly, not through the queue. It happens only when
   // something is left to paint and the window belongs to this thread.
   if ((flags & RDW_UPDATENOW) != 0 && PlatWnd_GetUpdateRect(hwnd, nullptr)) {
      PlatWndProc proc = OwnProc(hwnd);
      if (proc != nullptr) {
         proc(hwnd, WM_PAINT, 0, 0);
      }
   }
   return true;
}

// Takes messages addressed to the dialog itself, on its own thread. A message for one of its
// controls gives false, and the caller dispatches it.
bool
PlatWnd_IsDialogMessage(PlatHwnd dialog, const PlatMsg *msg)
{
   if (msg == nullptr || dialog == 0 || msg->hwnd != dialog || OwnProc(dialog) == nullptr) {
      return false;
   }
   PlatWnd_Dispatch(msg);
   return true;
}

/* ---- Child windows, focus, enabling, styles and data ---------------- */

namespace {

/* The window's origin in screen coordinates (a child's is its parent's client origin plus its place). */
void
ScreenOrigin(Tables &t, const Window &w, int32_t *x, int32_t *y)
{
   *x = w.rect.left;
   *y = w.rect.top;
   const Window *at = &w;
   // Stops at the first window that is not a child, so a pop-up's owner adds nothing to its place.
   // A child at 10,20 in a top-level window at 100,200 starts at 110,220. The caller holds the
   // lock, as the parents are read from the table.
   while ((at->style & WS_CHILD) != 0 && at->parent != 0) {
      auto p = t.windows.find(at->parent);
      if (p == t.windows.end()) {
         break;
      }
      *x += p->second.rect.left;
      *y += p->second.rect.top;
      at = &p->second;
   }
}

std::vector<uint32_t> beeps;
std::mutex beepLock;
std::atomic<uintptr_t> currentCursor{0};

}  // namespace

PlatHwnd
PlatWnd_GetParent(PlatHwnd hwnd)
{
   PlatHwnd parent = 0;
   WithLocalWindow(hwnd, [&](Window &w) { parent = w.parent; });
   return parent;
}

int32_t
PlatWnd_GetDlgCtrlID(PlatHwnd hwnd)
{
   int32_t id = 0;
   WithLocalWindow(hwnd, [&](Window &w) { id = w.id; });
   return id;
}

// Direct children in z-order, topmost first, which is also the Tab order. Owned pop-ups share the
// parent field but lack WS_CHILD and are left out. The handles are a snapshot, so a child may be
// gone when it is used.
std::vector<PlatHwnd>
PlatWnd_GetChildren(PlatHwnd parent)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   std::vector<std::pair<uint64_t, PlatHwnd>> found;
   for (const auto &[h, w] : t.windows) {
      if (w.parent == parent && (w.style & WS_CHILD) != 0) {
         found.push_back({w.order, h});
      }
   }
   std::sort(found.begin(), found.end());
   std::vector<PlatHwnd> out;
   for (const auto &f : found) {
      out.push_back(f.second);
   }
   return out;
}

// With duplicate ids the first child in sibling order wins. Grandchildren are not searched.
PlatHwnd
PlatWnd_GetDlgItem(PlatHwnd parent, int32_t id)
{
   for (PlatHwnd child : PlatWnd_GetChildren(parent)) {
      if (PlatWnd_GetDlgCtrlID(child) == id) {
         return child;
      }
   }
   PlatError_SetLast(ERROR_CONTROL_ID_NOT_FOUND);
   return 0;
}

PlatHwnd
PlatWnd_GetWindow(PlatHwnd hwnd, uint32_t command)
{
   if (command == GW_CHILD) {
      std::vector<PlatHwnd> children = PlatWnd_GetChildren(hwnd);
      return children.empty() ? 0 : children.front();
   }
   // parent holds the owner of a pop-up but the parent of a child, so a child has no owner to
   // report.
   if (command == GW_OWNER) {
      return (PlatWnd_GetStyle(hwnd) & WS_CHILD) != 0 ? 0 : PlatWnd_GetParent(hwnd);
   }
   if ((PlatWnd_GetStyle(hwnd) & WS_CHILD) == 0) {
      return 0;
   }
   // The list contains hwnd itself, as it was just seen to be a child of this parent. The next and
   // previous commands give 0 at the ends and do not wrap around.
   std::vector<PlatHwnd> siblings = PlatWnd_GetChildren(PlatWnd_GetParent(hwnd));
   auto at = std::find(siblings.begin(), siblings.end(), hwnd);
   switch (command) {
   case GW_HWNDFIRST:
      return siblings.front();
   case GW_HWNDLAST:
      return siblings.back();
   case GW_HWNDNEXT:
      return at + 1 < siblings.end() ? *(at + 1) : 0;
   case GW_HWNDPREV:
      return at != siblings.begin() ? *(at - 1) : 0;
   default:
      return 0;
   }
}

bool
PlatWnd_IsChild(PlatHwnd parent, PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   // Climbs through the parents for at most 64 levels and stops at a window without WS_CHILD, so
   // an owned pop-up is no child of its owner. A window is not its own child.
   for (int depth = 0; depth < 64; depth++) {
      auto it = t.windows.find(hwnd);
      if (it == t.windows.end() || (it->second.style & WS_CHILD) == 0) {
         return false;
      }
      if (it->second.parent == parent) {
         return true;
      }
      hwnd = it->second.parent;
   }
   return false;
}

bool
PlatWnd_Enable(PlatHwnd hwnd, bool enable)
{
   bool wasDisabled = false;
   bool changed = false;
   PlatWndProc proc = nullptr;
   if (!WithLocalWindow(hwnd, [&](Window &w) {
          wasDisabled = (w.style & WS_DISABLED) != 0;
          // True when the state really changes: disabled and to be enabled, or enabled and to be
          // disabled. Otherwise no WM_ENABLE is sent.
          changed = wasDisabled == enable;
          w.style = enable ? (w.style & ~WS_DISABLED) : (w.style | WS_DISABLED);
          proc = w.proc;
       })) {
      return false;
   }
   if (changed) {
      // A disabled window must not keep the focus, so it is given up before WM_ENABLE goes out.
      if (!enable && PlatWnd_GetFocus() == hwnd) {
         PlatWnd_SetFocus(0);
      }
      proc(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
   }
   return wasDisabled;
}

bool
PlatWnd_IsEnabled(PlatHwnd hwnd)
{
   // The existence check is needed because PlatWnd_GetStyle gives 0 for an unknown handle, which
   // would read as enabled.
   return PlatWnd_IsWindow(hwnd) && (PlatWnd_GetStyle(hwnd) & WS_DISABLED) == 0;
}

PlatHwnd
PlatWnd_GetFocus(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.focus.find(PlatThread_GetCurrentId());
   return it != t.focus.end() ? it->second : 0;
}

// Moves the calling thread's focus: the table changes first, then the old window gets WM_KILLFOCUS
// and the new one WM_SETFOCUS, each with the other's handle in wParam. 0 takes the focus away. A
// window of another thread is refused with 0.
PlatHwnd
PlatWnd_SetFocus(PlatHwnd hwnd)
{
   if (hwnd != 0 && OwnProc(hwnd) == nullptr) {
      return 0;
   }
   PlatHwnd previous = 0;
   PlatHwnd top = hwnd;
   {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      uint32_t thread = PlatThread_GetCurrentId();
      auto it = t.focus.find(thread);
      previous = it != t.focus.end() ? it->second : 0;
      // Setting the focus where it already is sends no messages.
      if (previous == hwnd) {
         return previous;
      }
      t.focus[thread] = hwnd;
      if (hwnd != 0) {
         PlatInputNoteFocus(hwnd);
      }
      // Climbs from the focused child to its top-level window, which becomes the thread's active
      // window. With hwnd 0 the loop does not run and the active window stays.
      for (int depth = 0; depth < 64 && top != 0; depth++) {
         auto w = t.windows.find(top);
         if (w == t.windows.end() || (w->second.style & WS_CHILD) == 0 || w->second.parent == 0) {
            break;
         }
         top = w->second.parent;
      }
      if (top != 0) {
         t.active[thread] = top;
      }
   }
   if (previous != 0 && PlatWnd_IsWindow(previous)) {
      PlatWndProc proc = OwnProc(previous);
      if (proc != nullptr) {
         proc(previous, WM_KILLFOCUS, hwnd, 0);
      }
   }
   /* The window that lost the focus may have moved it on: only a focus still here is told. */
   if (hwnd != 0 && PlatWnd_GetFocus() == hwnd) {
      PlatWndProc proc = OwnProc(hwnd);
      if (proc != nullptr) {
         proc(hwnd, WM_SETFOCUS, previous, 0);
      }
   }
   return previous;
}

PlatHwnd
PlatWnd_GetActiveWindow(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.active.find(PlatThread_GetCurrentId());
   return it != t.active.end() ? it->second : 0;
}

// Stores the handle for this thread as given: no check, no message and no change of focus.
void
PlatWnd_SetActiveWindow(PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.active[PlatThread_GetCurrentId()] = hwnd;
}

uint32_t
PlatWnd_SetStyle(PlatHwnd hwnd, uint32_t style)
{
   uint32_t previous = 0;
   // Replaces the whole style word. Setting WS_VISIBLE this way adds no update and sends nothing;
   // PlatWnd_Show does both.
   WithLocalWindow(hwnd, [&](Window &w) {
      previous = w.style;
      w.style = style;
   });
   return previous;
}

intptr_t
PlatWnd_SetUserData(PlatHwnd hwnd, intptr_t data)
{
   intptr_t previous = 0;
   WithLocalWindow(hwnd, [&](Window &w) {
      previous = w.userData;
      w.userData = data;
   });
   return previous;
}

intptr_t
PlatWnd_GetUserData(PlatHwnd hwnd)
{
   intptr_t data = 0;
   WithLocalWindow(hwnd, [&](Window &w) { data = w.userData; });
   return data;
}

// The caller keeps the returned procedure to pass on what the new one does not handle. Messages
// looked up from now on reach the new one.
PlatWndProc
PlatWnd_SetProc(PlatHwnd hwnd, PlatWndProc proc)
{
   PlatWndProc previous = nullptr;
   if (proc == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   WithLocalWindow(hwnd, [&](Window &w) {
      previous = w.proc;
      w.proc = proc;
   });
   return previous;
}

PlatWndProc
PlatWnd_GetClassProc(const char *className)
{
   PlatCtlRegisterSystemClasses();
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = className != nullptr ? t.classes.find(className) : t.classes.end();
   if (it == t.classes.end()) {
      PlatError_SetLast(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
   }
   return it->second.proc;
}

std::string
PlatWnd_GetClassName(PlatHwnd hwnd)
{
   std::string name;
   WithLocalWindow(hwnd, [&](Window &w) { name = w.className; });
   return name;
}

bool
PlatWnd_SetProp(PlatHwnd hwnd, const char *name, intptr_t value)
{
   return name != nullptr && WithLocalWindow(hwnd, [&](Window &w) { w.props[name] = value; });
}

// 0 stands for a missing property as well as for a stored 0.
intptr_t
PlatWnd_GetProp(PlatHwnd hwnd, const char *name)
{
   intptr_t value = 0;
   if (name != nullptr) {
      WithLocalWindow(hwnd, [&](Window &w) {
         auto it = w.props.find(name);
         value = it != w.props.end() ? it->second : 0;
      });
   }
   return value;
}

intptr_t
PlatWnd_RemoveProp(PlatHwnd hwnd, const char *name)
{
   intptr_t value = 0;
   if (name != nullptr) {
      WithLocalWindow(hwnd, [&](Window &w) {
         auto it = w.props.find(name);
         if (it != w.props.end()) {
            value = it->second;
            w.props.erase(it);
         }
      });
   }
   return value;
}

// Adds the window's screen origin to the point: 5,5 in a child whose origin is 110,220 becomes
// 115,225. On failure the point is left as it was.
bool
PlatWnd_ClientToScreen(PlatHwnd hwnd, int32_t *x, int32_t *y)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.windows.find(hwnd);
   if (it == t.windows.end()) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   int32_t ox = 0, oy = 0;
   ScreenOrigin(t, it->second, &ox, &oy);
   *x += ox;
   *y += oy;
   return true;
}

// Goes down one level at a time: it finds the uppermost top-level window at the point, then the
// uppermost of its children there, and so on. Where no child is hit, the last window found is the
// answer; 0 when no window lies there.
PlatHwnd
PlatWnd_FromPoint(int32_t x, int32_t y)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   PlatHwnd found = 0;
   PlatHwnd level = 0;   /* the parent whose children are searched; 0: the top level */
   for (;;) {
      PlatHwnd best = 0;
      const Window *bestWindow = nullptr;
      for (const auto &[hwnd, w] : t.windows) {
         bool child = (w.style & WS_CHILD) != 0;
         // Hidden and remote windows cannot be hit. The first pass looks at windows without
         // WS_CHILD, later ones at children of the window just found.
         if (w.remote || (w.style & WS_VISIBLE) == 0 || child != (level != 0) ||
             (child && w.parent != level)) {
            continue;
         }
         int32_t ox = 0, oy = 0;
         ScreenOrigin(t, w, &ox, &oy);
         // Right and bottom edges lie outside: a window 100 wide at 0 is hit from x 0 to 99.
         if (x < ox || y < oy || x >= ox + (w.rect.right - w.rect.left) ||
             y >= oy + (w.rect.bottom - w.rect.top)) {
            continue;
         }
         // A topmost window lies above one that is not, whatever their order; between equals the
         // lower order wins.
         bool above = bestWindow == nullptr ||
                      (w.topmost != bestWindow->topmost ? w.topmost : w.order < bestWindow->order);
         if (above) {
            best = hwnd;
            bestWindow = &w;
         }
      }
      if (best == 0) {
         return found;
      }
      found = best;
      level = best;
   }
}

bool
PlatWnd_ScreenToClient(PlatHwnd hwnd, int32_t *x, int32_t *y)
{
   // Converting 0,0 to the screen gives the window's origin, which is then subtracted.
   int32_t ox = 0, oy = 0;
   if (!PlatWnd_ClientToScreen(hwnd, &ox, &oy)) {
      return false;
   }
   *x -= ox;
   *y -= oy;
   return true;
}

PlatDc
PlatWnd_GetDC(PlatHwnd hwnd)
{
   return PlatGdiOpenDc(hwnd, nullptr);
}

bool
PlatWnd_ReleaseDC(PlatHwnd hwnd, PlatDc dc)
{
   (void)hwnd;
   return PlatGdiCloseDc(dc);
}

bool
PlatSys_MessageBeep(uint32_t type)
{
   std::lock_guard<std::mutex> guard(beepLock);
   beeps.push_back(type);
   return true;
}

// Returns the types of the beeps recorded since the last call and empties the record. beepLock is
// separate from the table lock.
std::vector<uint32_t>
PlatSys_TakeBeeps(void)
{
   std::lock_guard<std::mutex> guard(beepLock);
   std::vector<uint32_t> out;
   out.swap(beeps);
   return out;
}

uintptr_t
PlatSys_LoadCursor(uintptr_t id)
{
   return 0x00C00000 + id;   /* a cursor is its id in a range of its own */
}

// Sets the cursor and returns the one before in a single atomic step, so a caller can put it back
// later.
uintptr_t
PlatSys_SetCursor(uintptr_t cursor)
{
   return currentCursor.exchange(cursor);
}

uintptr_t
PlatSys_GetCursor(void)
{
   return currentCursor.load();
}
