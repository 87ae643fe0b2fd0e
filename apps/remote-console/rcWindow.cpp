/*
 * rcWindow.cpp --
 *
 *    The console's window and its procedure (see rcWindow.h).
 */
#include "remote-console/rcWindow.h"

#include <cmath>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/platClipboard.h"
#include "platform/platCodePage.h"
#include "platform/platInput.h"
#include "platform/platMsgQueue.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/input/polledInput.h"

namespace {

struct RcWindowState {
   PlatHwnd hwnd;
   bool classRegistered;
   DisplaySink *sink;
   int32_t lastX, lastY;
};

RcWindowState win;
/* The host clipboard text last handed to the session (UTF-8). */
std::string *clipboardSent;

PlatHwnd
LendWindow(void *ctx)
{
   (void)ctx;
   return win.hwnd;
}

void
TakeBack(void *ctx, PlatHwnd window)
{
   (void)ctx;
   (void)window;   /* the service destroys it at its stop */
}

void
PointerMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   int32_t x = PlatLoSigned(lParam), y = PlatHiSigned(lParam);
   if (message == WM_MOUSEWHEEL) {
      /* The wheel's point is on the screen. */
      (void)PlatWnd_ScreenToClient(win.hwnd, &x, &y);
   }
   RcWindow_ToDisplay(&x, &y);
   PointerEvent e = {};
   e.x = x;
   e.y = y;
   e.dx = x - win.lastX;
   e.dy = y - win.lastY;
   win.lastX = x;
   win.lastY = y;
   e.left = (wParam & MK_LBUTTON) != 0;
   e.middle = (wParam & MK_MBUTTON) != 0;
   e.right = (wParam & MK_RBUTTON) != 0;
   e.extra1 = (wParam & MK_XBUTTON1) != 0;
   e.extra2 = (wParam & MK_XBUTTON2) != 0;
   if (message == WM_MOUSEWHEEL) {
      e.wheel = -(int16_t)PlatHiWord(wParam);
   }
   PolledInput_WindowPointer(&e);
   bool press = message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN ||
                message == WM_MBUTTONDOWN || message == WM_XBUTTONDOWN;
   if (press && !Input_IsGrabbed()) {
      (void)Input_SetGrab(true, win.hwnd);
   }
}

/*
 * The host's clipboard text, when the window gets the focus, goes to the
 * session once for every new text (the remote side then pastes what the
 * user copied on the host).
 */
void
SendHostClipboard(void)
{
   if (!PlatClipboard_Open(nullptr)) {
      return;
   }
   std::string text;
   PlatHglobal data = PlatClipboard_GetData(PLAT_CF_UNICODETEXT);
   const char16_t *wide = data != nullptr ? static_cast<const char16_t *>(PlatGlobal_Lock(data))
                                          : nullptr;
   if (wide != nullptr) {
      size_t units = PlatGlobal_Size(data) / sizeof(char16_t);
      size_t n = 0;
      while (n < units && wide[n] != 0) {
         n++;
      }
      int bytes = n == 0 ? 0
                         : PlatCodePage_WideCharToMultiByte(65001, 0, wide, (int)n, nullptr, 0,
                                                            nullptr, nullptr);
      if (bytes > 0) {
         text.resize((size_t)bytes);
         (void)PlatCodePage_WideCharToMultiByte(65001, 0, wide, (int)n, text.data(), bytes,
                                                nullptr, nullptr);
      }
      (void)PlatGlobal_Unlock(data);
   }
   (void)PlatClipboard_Close();
   if (clipboardSent == nullptr) {
      clipboardSent = new std::string;   /* kept for the process */
   }
   if (!text.empty() && text != *clipboardSent) {
      *clipboardSent = text;
      InputRoute_Clipboard(text.data(), text.size());
   }
}

intptr_t
RcWindowProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   switch (message) {
   case WM_KEYDOWN:
   case WM_KEYUP: {
      uint16_t code = (uint16_t)(((uintptr_t)lParam >> 16 & 0xFF) |
                                 (((uintptr_t)lParam >> 24 & 1) != 0 ? 0x100 : 0));
      InputRoute_Key(code, message == WM_KEYDOWN);
      return 0;
   }
   case WM_MOUSEMOVE:
   case WM_LBUTTONDOWN:
   case WM_LBUTTONUP:
   case WM_RBUTTONDOWN:
   case WM_RBUTTONUP:
   case WM_MBUTTONDOWN:
   case WM_MBUTTONUP:
   case WM_XBUTTONDOWN:
   case WM_XBUTTONUP:
   case WM_MOUSEWHEEL:
      PointerMessage(message, wParam, lParam);
      return 0;
   case WM_SETFOCUS:
      SendHostClipboard();
      return 0;
   case WM_KILLFOCUS:
      if (Input_IsGrabbed()) {
         (void)Input_SetGrab(false, 0);
      }
      return 0;
   case WM_PAINT: {
      PlatPaint paint = {};
      if (PlatWnd_BeginPaint(hwnd, &paint) == 0) {
         return 0;
      }
      PlatWnd_EndPaint(hwnd, &paint);
      if (win.sink != nullptr) {
         int32_t l = paint.rcPaint.left, t = paint.rcPaint.top;
         int32_t r = paint.rcPaint.right, b = paint.rcPaint.bottom;
         RcWindow_ToDisplay(&l, &t);
         RcWindow_ToDisplay(&r, &b);
         Display_UpdateRect(win.sink, l, t, r - l + 1, b - t + 1);
      }
      return 0;
   }
   case WM_CLOSE:
      return 0;   /* the controller ends the console, not the window */
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

}  // namespace

bool
RcWindow_Start(void)
{
   if (win.hwnd != 0) {
      return true;
   }
   PlatWndClass c = {RC_WINDOW_CLASS, RcWindowProc, 0, 0};
   win.classRegistered = PlatWnd_RegisterClassEx(&c);
   DisplayMode mode;
   Display_GetMode(&mode);
   win.hwnd = PlatWnd_CreateEx(RC_WINDOW_CLASS, "remote console", WS_VISIBLE, 0, 0,
                               (int32_t)mode.width, (int32_t)mode.height, 0);
   if (win.hwnd == 0) {
      Log_Warning("RC: the console's window cannot be made.\n");
      RcWindow_Stop();
      return false;
   }
   PresenterWindowSource source = {LendWindow, TakeBack, nullptr};
   if (!Display_CreateWindowSink(&source, &win.sink)) {
      Log_Warning("RC: the console's window has no presenter.\n");
      RcWindow_Stop();
      return false;
   }
   (void)PlatWnd_SetFocus(win.hwnd);
   return true;
}

void
RcWindow_Stop(void)
{
   if (win.sink != nullptr) {
      (void)Display_RemoveObject(win.sink);
      Display_Pump();   /* the hub frees the detached presenter */
      win.sink = nullptr;
   }
   if (win.hwnd != 0) {
      (void)PlatWnd_Destroy(win.hwnd);
   }
   if (win.classRegistered) {
      (void)PlatWnd_UnregisterClass(RC_WINDOW_CLASS);
   }
   memset(&win, 0, sizeof win);
}

PlatHwnd
RcWindow_Get(void)
{
   return win.hwnd;
}

void
RcWindow_Pump(void)
{
   PlatMsg msg;
   while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
         continue;
      }
      (void)PlatWnd_Dispatch(&msg);
   }
   PolledInput_Drain();
}

void
RcWindow_ToDisplay(int32_t *x, int32_t *y)
{
   double fx, fy;
   Display_WindowSinkScale(win.sink, &fx, &fy);
   if (win.sink != nullptr && fx > 0 && fy > 0) {
      *x = (int32_t)std::floor(*x / fx);
      *y = (int32_t)std::floor(*y / fy);
   }
}
