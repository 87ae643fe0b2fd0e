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
#include "platform/platMsgQueue.h"
#include "platform/platMsgQueueInt.h"
#include "platform/platThread.h"
#include "platform/platWindowInt.h"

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

struct WindowClass {
   PlatWndProc proc;
   PlatBrush background;
};

struct Window {
   PlatWndProc proc;
   uint32_t threadId;                 /* 0 for a remote window */
   std::string className;
   std::string title;
   uint32_t style = 0;
   PlatRect rect = {};                /* screen coordinates */
   PlatBrush background = 0;
   PlatRect update = {};              /* empty: nothing to paint */
   bool erase = false;                /* the next BeginPaint sends WM_ERASEBKGND */
   PlatWndPublication *pub = nullptr; /* when other processes can find it */
   bool remote = false;
   PlatWndRemote peer;                /* when remote */
   bool topmost = false;              /* above every window that is not */
   uint32_t raises = 0;               /* BringWindowToTop calls */
};

struct Tables {
   std::mutex lock;
   std::unordered_map<std::string, WindowClass> classes;
   std::unordered_map<PlatHwnd, Window> windows;
   PlatHwnd nextHandle = kDesktopWindow + 0x10;
   std::vector<PlatHotKey> hotKeys;
   std::vector<PlatKeyEvent> keyEvents;
};

Tables &
TheTables()
{
   static Tables *tables = new Tables;   /* lives to the end of the process */
   return *tables;
}

std::atomic<int32_t> remoteSession{0};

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
      std::erase_if(t.hotKeys, [hwnd](const PlatHotKey &k) { return k.hwnd == hwnd; });
   }
   PlatGdiSurfaceClose(hwnd);
}

/* Stops other processes from finding the window (before it goes). */
void
Unpublish(PlatHwnd hwnd)
{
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
   const auto *send = static_cast<const CrossSend *>(ctx);
   PlatWndProc proc = OwnProc(send->hwnd);
   return proc != nullptr ? proc(send->hwnd, send->message, send->wParam, send->lParam) : 0;
}

/* A local window matches a FindWindow query; NULL parts match anything. */
bool
LocalMatches(const Window &w, const char *className, const char *title)
{
   return !w.remote && (className == nullptr || strcasecmp(w.className.c_str(), className) == 0) &&
          (title == nullptr || w.title == title);
}

PlatRect
ClientOf(const Window &w)
{
   return PlatRect{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
}

PlatRect
Intersect(const PlatRect &a, const PlatRect &b)
{
   return PlatRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
}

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
   if ((w.style & WS_VISIBLE) == 0) {
      return false;
   }
   PlatRect area = rect != nullptr ? Intersect(*rect, ClientOf(w)) : ClientOf(w);
   if (PlatRect_IsEmpty(area)) {
      return false;
   }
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
   if (!t.classes.emplace(windowClass->name, WindowClass{windowClass->proc, windowClass->background})
           .second) {
      PlatError_SetLast(ERROR_CLASS_ALREADY_EXISTS);
      return false;
   }
   return true;
}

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

PlatHwnd
PlatWnd_Create(const char *className, const char *windowName, intptr_t createParam)
{
   return PlatWnd_CreateEx(className, windowName, 0, 0, 0, 0, 0, createParam);
}

PlatHwnd
PlatWnd_CreateEx(const char *className, const char *windowName, uint32_t style, int32_t x,
                 int32_t y, int32_t width, int32_t height, intptr_t createParam)
{
   static std::once_flag paintSourceSet;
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
      w.rect = PlatRect{x, y, x + std::max(width, 0), y + std::max(height, 0)};
      w.background = it->second.background;
      PlatGdiSurfaceOpen(hwnd, std::max(width, 0), std::max(height, 0));
      t.windows[hwnd] = std::move(w);
   }
   PlatMsg_EnsureQueue();
   if (proc(hwnd, WM_CREATE, 0, createParam) == -1) {
      proc(hwnd, WM_DESTROY, 0, 0);
      Forget(hwnd);
      return 0;
   }
   if ((style & WS_VISIBLE) != 0) {
      Tables &t = TheTables();
      std::lock_guard<std::mutex> guard(t.lock);
      auto it = t.windows.find(hwnd);
      if (it != t.windows.end()) {
         it->second.style |= WS_VISIBLE;
         AddUpdate(it->second, nullptr, true);   /* the thread is this one: no wake needed */
      }
   }
   PlatWndPublication *pub = PlatWndPublish(hwnd, className, windowName);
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
   Unpublish(hwnd);
   proc(hwnd, WM_DESTROY, 0, 0);
   Forget(hwnd);
   return true;
}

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

bool
PlatWnd_SetForeground(PlatHwnd hwnd)
{
   (void)hwnd;
   return true;
}

intptr_t
PlatWnd_Dispatch(const PlatMsg *msg)
{
   if (msg == nullptr || msg->hwnd == 0) {
      return 0;
   }
   PlatWndProc proc = OwnProc(msg->hwnd);
   return proc != nullptr ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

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
   switch (index) {
   case SM_REMOTESESSION:
      return remoteSession.load();
   case SM_CXVIRTUALSCREEN:
      return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode) ? (int32_t)mode.dmPelsWidth : 0;
   case SM_CYVIRTUALSCREEN:
      return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &mode) ? (int32_t)mode.dmPelsHeight : 0;
   default:
      return 0;   /* SM_XVIRTUALSCREEN and SM_YVIRTUALSCREEN included: the screen starts at 0,0 */
   }
}

void
PlatSys_SetRemoteSession(int32_t value)
{
   remoteSession.store(value);
}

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
   t.hotKeys.push_back(PlatHotKey{hwnd, id, mods, vk, PlatThread_GetCurrentId()});
   return true;
}

bool
PlatHotKey_Unregister(PlatHwnd hwnd, int32_t id)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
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
      auto it = t.windows.find(key.hwnd);
      thread = it != t.windows.end() ? it->second.threadId : key.threadId;
   }
   if (thread == 0) {
      return false;
   }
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

std::vector<PlatKeyEvent>
PlatKbd_TakeEvents(void)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   std::vector<PlatKeyEvent> events;
   events.swap(t.keyEvents);
   return events;
}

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
   fn(it->second);
   return true;
}

}  // namespace

bool
PlatWnd_GetWindowRect(PlatHwnd hwnd, PlatRect *rect)
{
   return WithLocalWindow(hwnd, [rect](Window &w) { *rect = w.rect; });
}

bool
PlatWnd_GetClientRect(PlatHwnd hwnd, PlatRect *rect)
{
   return WithLocalWindow(hwnd, [rect](Window &w) { *rect = ClientOf(w); });
}

bool
PlatWnd_SetPos(PlatHwnd hwnd, PlatHwnd insertAfter, int32_t x, int32_t y, int32_t width,
               int32_t height, uint32_t flags)
{
   bool wake = false;
   uint32_t thread = 0;
   if (!WithLocalWindow(hwnd, [&](Window &w) {
          if ((flags & SWP_NOMOVE) == 0) {
             w.rect = PlatRect{x, y, x + (w.rect.right - w.rect.left),
                               y + (w.rect.bottom - w.rect.top)};
          }
          if ((flags & SWP_NOSIZE) == 0) {
             w.rect.right = w.rect.left + std::max(width, 0);
             w.rect.bottom = w.rect.top + std::max(height, 0);
             PlatGdiSurfaceOpen(hwnd, std::max(width, 0), std::max(height, 0));
             w.update = Intersect(w.update, ClientOf(w));
          }
          if ((flags & SWP_NOZORDER) == 0 && insertAfter == HWND_TOPMOST) {
             w.topmost = true;
          } else if ((flags & SWP_NOZORDER) == 0 && insertAfter == HWND_NOTOPMOST) {
             w.topmost = false;
          }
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
   if (wake && thread != PlatThread_GetCurrentId()) {
      PlatMsgQueueWakeForPaint(thread);
   }
   return true;
}

bool
PlatWnd_Show(PlatHwnd hwnd, int32_t command)
{
   bool was = PlatWnd_IsVisible(hwnd);
   PlatWnd_SetPos(hwnd, 0, 0, 0, 0, 0,
                  SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER |
                     (command == SW_HIDE ? SWP_HIDEWINDOW : SWP_SHOWWINDOW));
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
   if ((flags & RDW_UPDATENOW) != 0 && PlatWnd_GetUpdateRect(hwnd, nullptr)) {
      PlatWndProc proc = OwnProc(hwnd);
      if (proc != nullptr) {
         proc(hwnd, WM_PAINT, 0, 0);
      }
   }
   return true;
}

bool
PlatWnd_IsDialogMessage(PlatHwnd dialog, const PlatMsg *msg)
{
   if (msg == nullptr || dialog == 0 || msg->hwnd != dialog || OwnProc(dialog) == nullptr) {
      return false;
   }
   PlatWnd_Dispatch(msg);
   return true;
}
