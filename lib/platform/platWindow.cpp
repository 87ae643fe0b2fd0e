/*
 * platWindow.cpp --
 *
 *    The headless window model: the class table, the window table and the
 *    hot-key table of the process, each under one lock, and the record of
 *    keyboard events. Procedures are always called outside the lock, so
 *    they may create, destroy and send to windows themselves.
 */
#include "platform/platWindow.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

/* The desktop window's handle; window handles count up from above it. */
const PlatHwnd kDesktopWindow = 0x10010;

struct Window {
   PlatWndProc proc;
   uint32_t threadId;
};

struct Tables {
   std::mutex lock;
   std::unordered_map<std::string, PlatWndProc> classes;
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
   if (it->second.threadId != PlatThread_GetCurrentId()) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   return it->second.proc;
}

/* Removes the window and its hot keys from the tables. */
void
Forget(PlatHwnd hwnd)
{
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   t.windows.erase(hwnd);
   std::erase_if(t.hotKeys, [hwnd](const PlatHotKey &k) { return k.hwnd == hwnd; });
}

}  // namespace

bool
PlatWnd_RegisterClass(const char *className, PlatWndProc proc)
{
   if (className == nullptr || proc == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Tables &t = TheTables();
   std::lock_guard<std::mutex> guard(t.lock);
   if (!t.classes.emplace(className, proc).second) {
      PlatError_SetLast(ERROR_CLASS_ALREADY_EXISTS);
      return false;
   }
   return true;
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
   (void)windowName;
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
      proc = it->second;
      hwnd = t.nextHandle;
      t.nextHandle += 4;
      t.windows[hwnd] = Window{proc, PlatThread_GetCurrentId()};
   }
   PlatMsg_EnsureQueue();
   if (proc(hwnd, WM_CREATE, 0, createParam) == -1) {
      proc(hwnd, WM_DESTROY, 0, 0);
      Forget(hwnd);
      return 0;
   }
   return hwnd;
}

bool
PlatWnd_Destroy(PlatHwnd hwnd)
{
   PlatWndProc proc = OwnProc(hwnd);
   if (proc == nullptr) {
      return false;
   }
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
   PlatWndProc proc = OwnProc(hwnd);
   return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

bool
PlatWnd_Post(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   uint32_t thread = PlatWnd_GetThreadId(hwnd);
   if (thread == 0) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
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
   return index == SM_REMOTESESSION ? remoteSession.load() : 0;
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
