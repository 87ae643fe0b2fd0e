/*
 * mouseHook.cpp --
 *
 *    The grab's low-level mouse hook back end (see mouseHook.h).
 */
#include "remote-console/input/mouseHook.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWinVersion.h"
#include "remote-console/display/displaySink.h"
#include "thread/vthread.h"

namespace {

MouseHookBackEnd *theBackEnd;
std::atomic<uint32_t> overflows{0};
std::atomic<bool> freePointer{false};
std::mutex scaleLock;
bool scaleOn;
double scaleX = 1.0, scaleY = 1.0;

#define HOOK_VERIFY(cond) DISPLAY_VERIFY(cond)

void
ClearQueue(MouseHookBackEnd *b)
{
   b->readIndex = b->writeIndex = b->count = 0;
}

void
ScreenToWindow(const MouseHookBackEnd *b, int32_t *x, int32_t *y)
{
   if (b->window != 0) {
      (void)PlatWnd_ScreenToClient(b->window, x, y);
   }
}

void
WindowToScreen(const MouseHookBackEnd *b, int32_t *x, int32_t *y)
{
   if (b->window != 0) {
      (void)PlatWnd_ClientToScreen(b->window, x, y);
   }
}

/* Queues an event (lock held): merged into the newest one unless a button would change twice. */
void
MouseHook_Queue(MouseHookBackEnd *b, const MouseHookEvent &e)
{
   if (b->count != 0) {
      MouseHookEvent &last = b->queue[(b->writeIndex + MOUSEHOOK_QUEUE_SIZE - 1) % MOUSEHOOK_QUEUE_SIZE];
      uint16_t changing = e.buttons ^ last.buttons;
      uint16_t pending = last.buttons ^ b->deliveredButtons;
      if ((changing & pending) == 0) {
         last.buttons = e.buttons;
         last.dx += e.dx;
         last.dy += e.dy;
         last.wheel = (int16_t)(last.wheel + e.wheel);
         last.x = e.x;
         last.y = e.y;
         (void)PlatEvent_Set(b->queued);
         return;
      }
   }
   if (b->count == MOUSEHOOK_QUEUE_SIZE) {
      Log_Warning("MouseHook: the event queue is full; an event is dropped.\n");
      uint32_t n = overflows.fetch_add(1) + 1;
      if (n % 20 == 0) {
         Log_Message("MouseHook: %u events dropped so far.\n", n);
         Log_Warning("MouseHook: the console is not reading pointer events fast enough.\n");
      }
      return;
   }
   b->queue[b->writeIndex] = e;
   b->writeIndex = (b->writeIndex + 1) % MOUSEHOOK_QUEUE_SIZE;
   b->count++;
   (void)PlatEvent_Set(b->queued);
}

/* The window layer's timer routine of the hook thread: its tick keeps the loop turning. */
void
HookTimerRoutine(PlatHwnd hwnd, uint32_t message, uintptr_t id, uint32_t time)
{
   (void)hwnd;
   (void)message;
   (void)id;
   (void)time;
}

void
HookThreadMain(void *arg)
{
   MouseHookBackEnd *b = static_cast<MouseHookBackEnd *>(arg);
   if (!PlatInput_HooksAvailable()) {
      Log_Warning("MouseHook: hooks cannot be used now; the pointer is not captured.\n");
      return;
   }
   (void)PlatMsg_EnsureQueue();
   {
      std::lock_guard<std::mutex> guard(*b->lock);
      HOOK_VERIFY(b->hook == nullptr);
      b->hook = PlatInput_SetMouseHook(MouseHook_Proc);
      b->timer = PlatInput_SetTimer(1000, HookTimerRoutine);
   }
   PlatMsg msg;
   while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
      (void)PlatWnd_Dispatch(&msg);
   }
   std::lock_guard<std::mutex> guard(*b->lock);
   if (b->timer != 0) {
      (void)PlatInput_KillTimer(b->timer);
      b->timer = 0;
   }
   if (b->hook != nullptr && !PlatInput_Unhook(b->hook)) {
      Log_Warning("MouseHook: the hook cannot be removed: %s\n",
                  Err_CodeToText((Err_Number)PlatError_GetLast()));
   }
   b->hook = nullptr;
}

bool
StartHookThread(MouseHookBackEnd *b)
{
   VThreadID id = VThread_CreateThread(HookThreadMain, b, -1, "rcMouseHook");
   if (id == VTHREAD_INVALID_ID) {
      Log_Warning("MouseHook: the hook thread cannot start.\n");
      return false;
   }
   b->hookThread = id;
   if (!PlatThread_SetPriority(VThread_GetNativeHandle(id), 15)) {
      Log_Message("MouseHook: the hook thread keeps its priority.\n");
   }
   return true;
}

/* Ends the hook thread (lock held on entry and exit; left while waiting). */
void
StopHookThread(MouseHookBackEnd *b, std::unique_lock<std::mutex> &guard)
{
   bool quitPosted = false;
   while (b->hookThread != -1) {
      VThreadID id = b->hookThread;
      if (!quitPosted) {
         quitPosted = PlatMsg_PostThreadMessage(VThread_GetNativeId(id), WM_QUIT, 0, 0);
      }
      PlatHandle thread = VThread_GetNativeHandle(id);
      guard.unlock();
      uint32_t r = PlatWait_One(thread, quitPosted ? 5000 : 100);
      guard.lock();
      if (r == WAIT_OBJECT_0) {
         VThread_DestroyThread(id);
         b->hookThread = -1;
      } else {
         HOOK_VERIFY(r == WAIT_TIMEOUT);
      }
   }
}

/* Puts the settings back that the grab saved (lock held). */
void
RestoreSettings(MouseHookBackEnd *b)
{
   if (b->savedAcceleration) {
      (void)PlatSys_ParametersInfo(SPI_SETMOUSE, 0, b->acceleration, 0);
      b->savedAcceleration = 0;
   }
   if (b->savedSpeed) {
      (void)PlatSys_ParametersInfo(SPI_SETMOUSESPEED, 0, (void *)(intptr_t)b->speed, 0);
      b->savedSpeed = 0;
   }
}

bool
MhGrab(MouseHookBackEnd *b)
{
   HOOK_VERIFY(b != nullptr);
   std::unique_lock<std::mutex> guard(*b->lock);
   HOOK_VERIFY(!b->active);
   ClearQueue(b);
   b->screenLeft = PlatSys_GetSystemMetrics(SM_XVIRTUALSCREEN);
   b->screenTop = PlatSys_GetSystemMetrics(SM_YVIRTUALSCREEN);
   b->screenRight = b->screenLeft + PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN);
   b->screenBottom = b->screenTop + PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN);
   int32_t x = 0, y = 0;
   (void)PlatInput_GetCursorPos(&x, &y);
   ScreenToWindow(b, &x, &y);
   b->lastX = x;
   b->lastY = y;
   b->deliveredButtons = b->currentButtons = 0;
   b->buttonsSwapped = PlatSys_GetSystemMetrics(SM_SWAPBUTTON) != 0;
   if (!b->absolute) {
      if (PlatSys_ParametersInfo(SPI_GETMOUSE, 0, b->acceleration, 0)) {
         b->savedAcceleration = 1;
         int32_t off[3] = {0, 0, 0};
         (void)PlatSys_ParametersInfo(SPI_SETMOUSE, 0, off, 0);
      }
      PlatWinVersion v;
      PlatWinVersion_Get(&v);
      HOOK_VERIFY(v.major >= 5);
      if (PlatSys_ParametersInfo(SPI_GETMOUSESPEED, 0, &b->speed, 0)) {
         b->savedSpeed = 1;
         (void)PlatSys_ParametersInfo(SPI_SETMOUSESPEED, 0, (void *)(intptr_t)10, 0);
      }
   }
   if (!StartHookThread(b)) {
      /* Nothing of the user's settings stays changed when the grab cannot happen. */
      RestoreSettings(b);
      return false;
   }
   b->active = 1;
   return true;
}

void
MhRelease(MouseHookBackEnd *b)
{
   HOOK_VERIFY(b != nullptr);
   std::unique_lock<std::mutex> guard(*b->lock);
   if (!b->active) {
      return;
   }
   StopHookThread(b, guard);
   ClearQueue(b);
   b->active = 0;
   RestoreSettings(b);
}

bool
MhNextEvent(MouseHookBackEnd *b, PointerEvent *out)
{
   std::lock_guard<std::mutex> guard(*b->lock);
   if (!b->active || b->count == 0) {
      return false;
   }
   const MouseHookEvent e = b->queue[b->readIndex];
   b->readIndex = (b->readIndex + 1) % MOUSEHOOK_QUEUE_SIZE;
   b->count--;
   memset(out, 0, sizeof *out);
   out->x = e.x;
   out->y = e.y;
   out->dx = e.dx;
   out->dy = e.dy;
   out->wheel = e.wheel;
   out->left = e.buttons & 1;
   out->middle = e.buttons >> 1 & 1;
   out->right = e.buttons >> 2 & 1;
   out->fourth = 0;
   out->extra1 = e.buttons >> 3 & 1;
   out->extra2 = e.buttons >> 4 & 1;
   b->deliveredButtons = e.buttons;
   return true;
}

void
MhSetConfinement(MouseHookBackEnd *b, int32_t x, int32_t y, int32_t width, int32_t height,
                 bool free)
{
   std::lock_guard<std::mutex> guard(*b->lock);
   b->confineLeft = x;
   b->confineRight = x + width - 1;
   b->confineTop = y;
   b->confineBottom = y + height - 1;
   b->confineAlways = free ? 0 : 1;
}

void
MhDestroy(MouseHookBackEnd *b)
{
   HOOK_VERIFY(b != nullptr && b == theBackEnd);
   delete b->lock;
   (void)PlatHandle_Close(b->queued);
   free(b);
   theBackEnd = nullptr;
}

}  // namespace

MouseHookBackEnd *
MouseHookBackEnd_Create(void)
{
   HOOK_VERIFY(theBackEnd == nullptr);
   MouseHookBackEnd *b = static_cast<MouseHookBackEnd *>(calloc(1, sizeof *b));
   HOOK_VERIFY(b != nullptr);
   b->ops.destroy = MhDestroy;
   b->ops.stop = MhRelease;
   b->ops.grab = MhGrab;
   b->ops.release = MhRelease;
   b->ops.nextEvent = MhNextEvent;
   b->ops.setConfinement = MhSetConfinement;
   b->lock = new std::mutex;
   b->hookThread = -1;
   b->queued = PlatEvent_Create(false, false, nullptr);
   theBackEnd = b;
   return b;
}

MouseHookBackEnd *
MouseHook_Get(void)
{
   return theBackEnd;
}

intptr_t
MouseHook_Proc(int code, uintptr_t message, const PlatMouseHookInfo *info)
{
   MouseHookBackEnd *b = theBackEnd;
   if (b == nullptr) {
      return PlatInput_CallNextHook(nullptr, code, message, info);
   }
   std::unique_lock<std::mutex> guard(*b->lock);
   PlatInputHookHandle self = b->hook;
   if (code < 0 || !b->active) {
      guard.unlock();
      return PlatInput_CallNextHook(self, code, message, info);
   }
   HOOK_VERIFY(code == 0 && info != nullptr);
   MouseHookEvent e = {};
   uint16_t left = b->buttonsSwapped ? 4 : 1, right = b->buttonsSwapped ? 1 : 4;
   uint16_t extra = (info->mouseData >> 16) == XBUTTON2 ? 0x10 : 0x08;
   switch (message) {
   case WM_LBUTTONDOWN: b->currentButtons |= left; break;
   case WM_LBUTTONUP: b->currentButtons &= (uint16_t)~left; break;
   case WM_RBUTTONDOWN: b->currentButtons |= right; break;
   case WM_RBUTTONUP: b->currentButtons &= (uint16_t)~right; break;
   case WM_MBUTTONDOWN: b->currentButtons |= 2; break;
   case WM_MBUTTONUP: b->currentButtons &= (uint16_t)~2; break;
   case WM_XBUTTONDOWN: b->currentButtons |= extra; break;
   case WM_XBUTTONUP: b->currentButtons &= (uint16_t)~extra; break;
   case WM_MOUSEWHEEL: e.wheel = (int16_t)(-(int16_t)(info->mouseData >> 16)); break;
   default: break;
   }
   int32_t x = info->ptX, y = info->ptY;
   {
      std::lock_guard<std::mutex> s(scaleLock);
      if (scaleOn) {
         x = (int32_t)std::trunc(x * scaleX);
         y = (int32_t)std::trunc(y * scaleY);
      }
   }
   ScreenToWindow(b, &x, &y);
   e.dx = x - b->lastX;
   e.dy = y - b->lastY;
   x = std::clamp(x, b->screenLeft, b->screenRight - 1);
   y = std::clamp(y, b->screenTop, b->screenBottom - 1);
   bool warped = false;
   if (b->confineAlways || (!freePointer.load() && b->currentButtons != 0)) {
      if (x < b->confineLeft) {
         x = b->confineLeft;
         warped = true;
      } else if (x >= b->confineRight) {
         x = b->confineRight;
         warped = true;
      }
      if (y < b->confineTop) {
         y = b->confineTop;
         warped = true;
      } else if (y >= b->confineBottom) {
         y = b->confineBottom;
         warped = true;
      }
   }
   b->lastX = x;
   b->lastY = y;
   e.x = x - b->confineLeft;
   e.y = y - b->confineTop;
   e.buttons = b->currentButtons;
   MouseHook_Queue(b, e);
   guard.unlock();
   if (warped) {
      WindowToScreen(b, &x, &y);
      (void)PlatInput_SetCursorPos(x, y);
      return 1;
   }
   return PlatInput_CallNextHook(self, code, message, info);
}

void
MouseHook_SetScale(bool on, double fx, double fy)
{
   std::lock_guard<std::mutex> s(scaleLock);
   scaleOn = on;
   scaleX = fx;
   scaleY = fy;
}

void
MouseHook_SetFreePointer(bool on)
{
   freePointer.store(on);
}

uint32_t
MouseHook_OverflowCount(void)
{
   return overflows.load();
}
