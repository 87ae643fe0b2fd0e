/*
 * platInput.cpp --
 *
 *    The injected devices, low-level mouse hooks, capture, cursor, mouse
 *    settings and thread timers (see platform/platInput.h). One state
 *    under one lock; hooks are called outside it (a hook may unhook, move
 *    the cursor or read the settings), and timers run on one thread of
 *    their own that only posts.
 */
#include "platform/platInput.h"
#include "platform/platInputInt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"

// Plays the part of mouse, keyboard and timers for the window model. An injected mouse event
// visits the hooks from newest to oldest, each on the thread that set it; if the answer is 0, the
// cursor and button state are updated and the message is posted to the capture window, or to the
// focus window when there is no capture. Keys go straight to the focus window. Timers sit in the
// same locked state, and a detached thread posts WM_TIMER as they fall due, releasing the lock for
// each post.
struct PlatInputHook {
   PlatLowLevelMouseProc proc;
   uint32_t thread;
};

namespace {

// Window and id together identify a timer. Thread timers all have window 0, so their ids must
// differ among themselves.
struct Timer {
   uintptr_t id;       /* wParam of WM_TIMER */
   PlatHwnd hwnd;      /* 0: a thread timer */
   uint32_t thread;
   uint32_t ms;
   PlatTimerProc routine;
   std::chrono::steady_clock::time_point due;
};

struct State {
   std::mutex lock;
   std::vector<PlatInputHook *> hooks;   /* oldest first */
   std::vector<PlatInputHook *> retired; /* unhooked: a call on its way may still hold one */
   int32_t cursorX = 0, cursorY = 0;
   uint32_t buttons = 0;                 /* MK_ flags held */
   PlatHwnd capture = 0;
   PlatHwnd focus = 0;
   // A flag for callers to ask about; PlatInput_SetMouseHook does not look at it.
   bool hooksAvailable = true;
   int32_t acceleration[3] = {6, 10, 1};
   int32_t speed = 10;
   // The SPI_ actions PlatSys_ParametersInfo refuses with ERROR_ACCESS_DENIED; reading and writing
   // a setting are separate entries.
   std::set<uint32_t> failing;
   bool swapped = false;
   bool virtualSet = false;
   PlatRect virtualScreen = {0, 0, 0, 0};
   std::vector<Timer> timers;
   // Starts at 1 because PlatInput_SetTimer returns 0 for failure.
   uintptr_t nextTimer = 1;
   bool timerThread = false;
   std::condition_variable timerWake;
};

State &
TheState()
{
   static State *state = new State;   /* lives to the end of the process (the timer thread too) */
   return *state;
}

/* One hook call carried to the hook's thread. */
struct HookCall {
   PlatInputHook *hook;
   int code;
   uintptr_t message;
   const PlatMouseHookInfo *info;
};

// Runs on the hook's thread. ctx points at a local of CallHookAt, so it must not be kept after the
// call.
intptr_t
RunHookCall(void *ctx)
{
   HookCall *call = static_cast<HookCall *>(ctx);
   return call->hook->proc(call->code, call->message, call->info);
}

/* Calls the hook at index (counting from the oldest), on its thread; 0 past the oldest. */
intptr_t
CallHookAt(int index, int code, uintptr_t message, const PlatMouseHookInfo *info)
{
   PlatInputHook *hook = nullptr;
   {
      State &s = TheState();
      std::lock_guard<std::mutex> guard(s.lock);
      // This check also ends the walk: the oldest hook is index 0, so passing on from it asks for
      // -1 and gets 0, the answer for an event nobody took.
      if (index < 0 || index >= (int)s.hooks.size()) {
         return 0;
      }
      // The pointer stays valid after the lock is released because PlatInput_Unhook moves a hook
      // to the retired list and does not delete it.
      hook = s.hooks[index];
   }
   HookCall call = {hook, code, message, info};
   bool served = false;
   intptr_t answer = PlatMsg_SendToThread(hook->thread, RunHookCall, &call, &served);
   if (!served) {
      /* The hook's thread is gone: the event goes on as if it had passed it. */
      return CallHookAt(index - 1, code, message, info);
   }
   return answer;
}

// Gives the MK_ flag of a button message and sets down for a press; the press cases fall through
// to share the release's flag. Moves and wheel turns give 0, which leaves the caller's button
// state as it was.
uint32_t
ButtonFlag(uint32_t message, uint32_t mouseData, bool *down)
{
   *down = false;
   switch (message) {
   case WM_LBUTTONDOWN:
      *down = true;
      [[fallthrough]];
   case WM_LBUTTONUP:
      return MK_LBUTTON;
   case WM_RBUTTONDOWN:
      *down = true;
      [[fallthrough]];
   case WM_RBUTTONUP:
      return MK_RBUTTON;
   case WM_MBUTTONDOWN:
      *down = true;
      [[fallthrough]];
   case WM_MBUTTONUP:
      return MK_MBUTTON;
   case WM_XBUTTONDOWN:
      *down = true;
      [[fallthrough]];
   case WM_XBUTTONUP:
      // The high word of mouseData tells the two X buttons apart; a value other than XBUTTON2
      // counts as the first.
      return (mouseData >> 16) == XBUTTON2 ? MK_XBUTTON2 : MK_XBUTTON1;
   default:
      return 0;
   }
}

// Milliseconds cut to 32 bits, so the stamp wraps after about 49.7 days; compare two stamps by
// unsigned difference.
uint32_t
Now(void)
{
   return (uint32_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The timer thread's body; it does not return. It holds the lock except while waiting or posting,
// and after each wait it looks for the earliest timer afresh, since timers may have been added or
// removed meanwhile.
void
TimerLoop(void)
{
   State &s = TheState();
   std::unique_lock<std::mutex> guard(s.lock);
   for (;;) {
      if (s.timers.empty()) {
         s.timerWake.wait(guard);
         continue;
      }
      auto next = std::min_element(s.timers.begin(), s.timers.end(),
                                   [](const Timer &a, const Timer &b) { return a.due < b.due; });
      if (std::chrono::steady_clock::now() < next->due) {
         s.timerWake.wait_until(guard, next->due);
         continue;
      }
      // A copy, because once the lock is released another thread may change the vector and leave
      // next dangling.
      Timer t = *next;
      // The next time counts from the last due time, not from now, so delays do not add up: a 20
      // ms timer due at 100 and served at 107 is due again at 120.
      next->due += std::chrono::milliseconds(next->ms);
      guard.unlock();
      // A thread timer's message has window 0 and carries its routine in lParam; a window timer's
      // lParam is 0.
      bool posted = t.hwnd != 0
                       ? PlatWnd_Post(t.hwnd, WM_TIMER, t.id, 0)
                       : PlatMsg_PostToThread(t.thread, 0, WM_TIMER, t.id, (intptr_t)t.routine);
      guard.lock();
      if (!posted) {
         // A timer whose window or thread no longer takes posts is dropped here. It is looked up
         // by id and window because next may be stale by now.
         std::erase_if(s.timers, [&](const Timer &x) { return x.id == t.id && x.hwnd == t.hwnd; });
      }
   }
}

}  // namespace

PlatInputHookHandle
PlatInput_SetMouseHook(PlatLowLevelMouseProc proc)
{
   if (proc == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   // Hook calls are sent to this thread as messages, so its queue has to be there before the hook
   // is listed.
   if (!PlatMsg_EnsureQueue()) {
      return nullptr;
   }
   PlatInputHook *hook = new PlatInputHook{proc, PlatThread_GetCurrentId()};
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.hooks.push_back(hook);
   return hook;
}

intptr_t
PlatInput_CallNextHook(PlatInputHookHandle hook, int code, uintptr_t message,
                       const PlatMouseHookInfo *info)
{
   int index = -1;
   {
      State &s = TheState();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = std::find(s.hooks.begin(), s.hooks.end(), hook);
      index = (int)(it - s.hooks.begin());   /* an unhooked one: the newest of the rest */
   }
   // With hooks A, B, C at 0, 1, 2, a call from C goes on to index 1, B. If C has unhooked itself
   // meanwhile, the search ends at 2, the new size, and B is still next.
   return CallHookAt(index - 1, code, message, info);
}

bool
PlatInput_Unhook(PlatInputHookHandle hook)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = std::find(s.hooks.begin(), s.hooks.end(), hook);
   if (it == s.hooks.end()) {
      PlatError_SetLast(ERROR_INVALID_HOOK_HANDLE);
      return false;
   }
   s.retired.push_back(*it);   /* kept (a few bytes a hook) */
   s.hooks.erase(it);
   return true;
}

// Returns true only when a hook swallowed the event; false does not tell whether a message was
// posted.
bool
PlatInput_InjectMouse(uint32_t message, int32_t x, int32_t y, uint32_t mouseData)
{
   PlatMouseHookInfo info = {x, y, mouseData, 0, Now(), 0};
   int newest;
   {
      State &s = TheState();
      std::lock_guard<std::mutex> guard(s.lock);
      newest = (int)s.hooks.size() - 1;
   }
   // The hooks run before the state changes, so a hook that asks for the cursor still sees the old
   // position, and a swallowed event moves nothing and presses nothing.
   if (CallHookAt(newest, HC_ACTION, message, &info) != 0) {
      return true;
   }
   PlatHwnd target;
   uint32_t buttons;
   {
      State &s = TheState();
      std::lock_guard<std::mutex> guard(s.lock);
      s.cursorX = x;
      s.cursorY = y;
      bool down;
      uint32_t flag = ButtonFlag(message, mouseData, &down);
      // wParam shows the state after the event: left down then right down gives MK_LBUTTON with
      // MK_RBUTTON (3), and releasing left then gives 2.
      s.buttons = down ? s.buttons | flag : s.buttons & ~flag;
      buttons = s.buttons;
      // The window under the point is not looked up: the event goes to the capture or focus window
      // wherever the cursor is.
      target = s.capture != 0 ? s.capture : s.focus;
   }
   if (target == 0 || !PlatWnd_IsWindow(target)) {
      return false;
   }
   int32_t cx = x, cy = y;
   (void)PlatWnd_ScreenToClient(target, &cx, &cy);
   uintptr_t wParam = buttons;
   // These messages carry data in wParam's high word: a wheel delta of 120 with the left button
   // held arrives as 0x00780001.
   if (message == WM_MOUSEWHEEL || message == WM_XBUTTONDOWN || message == WM_XBUTTONUP) {
      wParam |= (uintptr_t)(mouseData & 0xFFFF0000u);
   }
   (void)PlatWnd_Post(target, message, wParam, PlatMakeLong(cx, cy));
   return false;
}

void
PlatInput_InjectKey(uint8_t vk, uint8_t scan, bool extended, bool up)
{
   PlatHwnd target;
   {
      State &s = TheState();
      std::lock_guard<std::mutex> guard(s.lock);
      target = s.focus;
   }
   if (target == 0 || !PlatWnd_IsWindow(target)) {
      return;
   }
   // Repeat count 1, scan code from bit 16, extended key in bit 24, and bits 30 and 31 set on
   // release. Scan 0x1E gives 0x001E0001 down and 0xC01E0001 up.
   uint32_t lParam = 1 | (uint32_t)scan << 16 | (extended ? 1u << 24 : 0) |
                     (up ? (1u << 30 | 1u << 31) : 0);
   (void)PlatWnd_Post(target, up ? WM_KEYUP : WM_KEYDOWN, vk, (intptr_t)lParam);
}

bool
PlatInput_HooksAvailable(void)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.hooksAvailable;
}

void
PlatInput_SetHooksAvailable(bool available)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.hooksAvailable = available;
}

// The handle is stored unchecked; PlatInput_InjectMouse tests it when an event is delivered.
PlatHwnd
PlatInput_SetCapture(PlatHwnd hwnd)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   PlatHwnd previous = s.capture;
   s.capture = hwnd;
   return previous;
}

bool
PlatInput_ReleaseCapture(void)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.capture = 0;
   return true;
}

PlatHwnd
PlatInput_GetCapture(void)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.capture;
}

bool
PlatInput_GetCursorPos(int32_t *x, int32_t *y)
{
   if (x == nullptr || y == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   *x = s.cursorX;
   *y = s.cursorY;
   return true;
}

// Changes only the stored position: no hook is called and no message is posted.
bool
PlatInput_SetCursorPos(int32_t x, int32_t y)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.cursorX = x;
   s.cursorY = y;
   return true;
}

bool
PlatSys_ParametersInfo(uint32_t action, uint32_t param, void *pv, uint32_t winIni)
{
   (void)param;
   (void)winIni;
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   bool known = action == SPI_GETMOUSE || action == SPI_SETMOUSE || action == SPI_GETMOUSESPEED ||
                action == SPI_SETMOUSESPEED;
   // SPI_SETMOUSESPEED may have a null pv because there pv is the speed itself, not a pointer to
   // it.
   if (!known || (pv == nullptr && action != SPI_SETMOUSESPEED)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // Checked after the arguments, so a bad call still reports ERROR_INVALID_PARAMETER.
   if (s.failing.count(action) != 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   switch (action) {
   case SPI_GETMOUSE:
      // pv must have room for three int32_t values.
      std::copy(s.acceleration, s.acceleration + 3, static_cast<int32_t *>(pv));
      break;
   case SPI_SETMOUSE:
      std::copy(static_cast<int32_t *>(pv), static_cast<int32_t *>(pv) + 3, s.acceleration);
      break;
   case SPI_GETMOUSESPEED:
      *static_cast<int32_t *>(pv) = s.speed;
      break;
   default: {
      intptr_t speed = (intptr_t)pv;
      // A speed outside 1 to 20 is refused and the old one stays.
      if (speed < 1 || speed > 20) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      s.speed = (int32_t)speed;
      break;
   }
   }
   return true;
}

// Writes the settings directly, past the range check and the failing set of
// PlatSys_ParametersInfo.
void
PlatSys_SeedMouse(const int32_t acceleration[3], int32_t speed)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   std::copy(acceleration, acceleration + 3, s.acceleration);
   s.speed = speed;
}

// Reads the settings even while SPI_GETMOUSE is set to fail.
void
PlatSys_ReadMouse(int32_t acceleration[3], int32_t *speed)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   std::copy(s.acceleration, s.acceleration + 3, acceleration);
   *speed = s.speed;
}

void
PlatSys_FailParameter(uint32_t action, bool fail)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   if (fail) {
      s.failing.insert(action);
   } else {
      s.failing.erase(action);
   }
}

void
PlatSys_SetSwapButtons(bool swapped)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.swapped = swapped;
}

void
PlatSys_SetVirtualScreen(const PlatRect *screen)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   // Null only clears the flag; the old rectangle stays stored but no longer counts as set.
   s.virtualSet = screen != nullptr;
   if (screen != nullptr) {
      s.virtualScreen = *screen;
   }
}

namespace {

/*
 * Enters a timer (any of the same window and id replaced) and starts the
 * timer thread the first time; its id.
 */
uintptr_t
AddTimer(PlatHwnd hwnd, uintptr_t id, uint32_t thread, uint32_t ms, PlatTimerProc routine)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   // The lock is held here, so the new thread waits at the top of TimerLoop until the first timer
   // is entered.
   if (!s.timerThread) {
      std::thread(TimerLoop).detach();
      s.timerThread = true;
   }
   // A period of 0 or 5 becomes 10. A period above zero is also what lets TimerLoop move a due
   // time forward.
   ms = std::max<uint32_t>(ms, 10);   /* USER_TIMER_MINIMUM */
   if (hwnd == 0) {
      // The caller's id is ignored for a thread timer; with a fresh number the erase below
      // normally finds nothing to replace.
      id = s.nextTimer++;
   }
   std::erase_if(s.timers, [&](const Timer &t) { return t.hwnd == hwnd && t.id == id; });
   s.timers.push_back(Timer{id, hwnd, thread, ms, routine,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
   // The timer thread may be asleep until a later due time, so it is woken to compare again.
   s.timerWake.notify_all();
   return id;
}

/* Removes the timer of (window, id); false with 87 when there is none. */
bool
RemoveTimer(PlatHwnd hwnd, uintptr_t id)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   // Stops further posts only; a WM_TIMER already in the queue stays there.
   if (std::erase_if(s.timers, [&](const Timer &t) { return t.hwnd == hwnd && t.id == id; }) ==
       0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

}  // namespace

uintptr_t
PlatInput_SetTimer(uint32_t ms, PlatTimerProc routine)
{
   if (!PlatMsg_EnsureQueue()) {
      return 0;
   }
   return AddTimer(0, 0, PlatThread_GetCurrentId(), ms, routine);
}

bool
PlatInput_KillTimer(uintptr_t id)
{
   return RemoveTimer(0, id);
}

bool
PlatWnd_SetTimer(PlatHwnd hwnd, uintptr_t id, uint32_t ms)
{
   uint32_t thread = hwnd != 0 && PlatWnd_IsWindow(hwnd) ? PlatWnd_GetThreadId(hwnd) : 0;
   if (thread == 0) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   (void)AddTimer(hwnd, id, thread, ms, nullptr);
   return true;
}

bool
PlatWnd_KillTimer(PlatHwnd hwnd, uintptr_t id)
{
   // Thread timers are stored under window 0, so without this check a call with no window could
   // remove one of them.
   if (hwnd == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return RemoveTimer(hwnd, id);
}

void
PlatInputNoteFocus(PlatHwnd hwnd)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   s.focus = hwnd;
}

// Go by the return value, not by what was written: for the virtual-screen metrics value is filled
// in even when no screen is set and the answer is false.
bool
PlatInputMetric(int32_t index, int32_t *value)
{
   State &s = TheState();
   std::lock_guard<std::mutex> guard(s.lock);
   switch (index) {
   case SM_SWAPBUTTON:
      *value = s.swapped ? 1 : 0;
      return true;
   case SM_XVIRTUALSCREEN:
      *value = s.virtualScreen.left;
      return s.virtualSet;
   case SM_YVIRTUALSCREEN:
      *value = s.virtualScreen.top;
      return s.virtualSet;
   // Width is right minus left, so a screen from -1024 to 1920 is 2944 wide.
   case SM_CXVIRTUALSCREEN:
      *value = s.virtualScreen.right - s.virtualScreen.left;
      return s.virtualSet;
   case SM_CYVIRTUALSCREEN:
      *value = s.virtualScreen.bottom - s.virtualScreen.top;
      return s.virtualSet;
   default:
      return false;
   }
}
