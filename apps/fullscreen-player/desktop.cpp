/*
 * desktop.cpp --
 *
 *    The kiosk desktop, its "desk" and "cds" threads and the display mode
 *    kept around a switch (fullscreen-player/desktop.h). The threads stop
 *    on WM_QUIT; one that has not ended 5,000 ms after it was asked is
 *    logged and left to end by itself (nothing here terminates a thread).
 *    Each thread has its message queue before Desktop_Init goes on, so
 *    the quit request always finds it.
 */
#include "fullscreen-player/desktop.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "fullscreen-player/okVmlist.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"
#include "thread/vthread.h"
#include "err/err.h"

namespace {

const char *const kBackgroundClass = "PelqarKioskPlayerDTMon";

struct DeskThread {
   VThreadID id = -1;
   uint32_t nativeId = 0;
   PlatHandle handle = 0;
};

bool separateDesktop;
PlatDesktop kioskDesktop;
PlatDesktop hostDesktop;
bool onKioskDesktop;
bool retrySwitch;
PlatDisplayMode savedMode;
PlatHandle switchEvent;
PlatHandle threadReady;
uint32_t mainThread;
bool backgroundClassRegistered;
DeskThread deskThread;
DeskThread catcherThread;

intptr_t
DesktopMonitorWndProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_CHAR) {
      Log_Warning("Received WM_CHAR(%d) in desktop monitor\n", (int)wParam);
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

void
DesktopMonitorThread(void *)
{
   PlatMsg_EnsureQueue();
   Log_Warning("DTMon startup\n");
   PlatDesktop_SetThreadDesktop(kioskDesktop);
   PlatEvent_Set(threadReady);
   /* The black background over the whole virtual screen; its class's brush paints it. */
   PlatHwnd window = PlatWnd_CreateEx(kBackgroundClass, "Pelqar Fullscreen Ondex",
                                      WS_POPUP | WS_VISIBLE,
                                      PlatSys_GetSystemMetrics(SM_XVIRTUALSCREEN),
                                      PlatSys_GetSystemMetrics(SM_YVIRTUALSCREEN),
                                      PlatSys_GetSystemMetrics(SM_CXVIRTUALSCREEN),
                                      PlatSys_GetSystemMetrics(SM_CYVIRTUALSCREEN), 0);
   PlatMsg msg;
   while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
      PlatWnd_Dispatch(&msg);
   }
   if (window != 0) {
      PlatWnd_Destroy(window);
   }
   Log_Warning("DTMon shutdown\n");
}

void
DeskSwitchCatcherThread(void *)
{
   PlatMsg_EnsureQueue();
   Log_Warning("Desk-switch catcher startup\n");
   PlatEvent_Set(threadReady);
   for (;;) {
      uint32_t r = PlatMsg_WaitForMultiple(1, &switchEvent, INFINITE, QS_ALLINPUT, 0);
      if (r == WAIT_OBJECT_0) {
         PlatMsg_PostThreadMessage(mainThread, KIOSK_MSG_DESK_SWITCHED, 0, 0);
      } else if (r == WAIT_OBJECT_0 + 1) {
         PlatMsg msg;
         while (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
               Log_Warning("Desk-switch catcher shutdown\n");
               return;
            }
         }
      } else {
         Panic("Unexpected return %d from MsgWait, err %d\n", (int)r, (int)PlatError_GetLast());
      }
   }
}

bool
RegisterBackgroundClass(void)
{
   PlatWndClass windowClass = {kBackgroundClass, DesktopMonitorWndProc, 0,
                               PlatGdi_GetStockBrush(BLACK_BRUSH)};
   return PlatWnd_RegisterClassEx(&windowClass);
}

/* Starts one of the two threads; it has its queue when this returns TRUE. */
bool
StartThread(DeskThread *t, VThreadFunc fn, const char *name)
{
   t->id = VThread_CreateThread(fn, nullptr, -1, name);
   if (t->id < 0) {
      return false;
   }
   t->handle = VThread_GetNativeHandle(t->id);
   t->nativeId = VThread_GetNativeId(t->id);
   PlatWait_One(threadReady, INFINITE);
   return t->handle != 0;
}

void
StopThread(DeskThread *t, const char *quitFailed, const char *notEnded)
{
   if (t->id < 0) {
      return;
   }
   if (!PlatMsg_PostThreadMessage(t->nativeId, WM_QUIT, 0, 0)) {
      Log_Warning(quitFailed, (int)PlatError_GetLast());
   }
   if (t->handle != 0 && PlatWait_One(t->handle, 5000) != WAIT_OBJECT_0) {
      Log_Warning("%s", notEnded);   /* left to end by itself: its entry stays */
   } else {
      VThread_DestroyThread(t->id);
   }
   *t = DeskThread();
}

bool
ReadMode(PlatDisplayMode *mode)
{
   *mode = PlatDisplayMode();
   mode->dmSize = 220;
   return PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, mode);
}

bool
Desktop_DisplayModeChanged(const PlatDisplayMode &a, const PlatDisplayMode &b)
{
   return a.dmPelsWidth != b.dmPelsWidth || a.dmPelsHeight != b.dmPelsHeight ||
          a.dmBitsPerPel != b.dmBitsPerPel || a.dmDisplayFrequency != b.dmDisplayFrequency;
}

}  // namespace

bool
Desktop_Init(bool separate, uint32_t mainThreadId)
{
   mainThread = mainThreadId;
   separateDesktop = separate;
   if (!separate) {
      return true;
   }
   char name[50];
   snprintf(name, sizeof name, "PelqarKioskDesktop-0x%x", (unsigned)getpid());
   bool ok = false;
   if ((kioskDesktop = PlatDesktop_Create(name, 0x18A)) == 0) {
      Log_Warning("Failed to create desktop %s: %s\n", name, Err_LastErrorText());
   } else if ((hostDesktop = PlatDesktop_GetThreadDesktop(PlatThread_GetCurrentId())) == 0) {
      Log_Warning("Unable to determine current desktop: %s\n", Err_LastErrorText());
   } else if (!(backgroundClassRegistered = RegisterBackgroundClass())) {
      Log_Warning("Unable to register desktop background window class.\n");
   } else if ((threadReady = PlatEvent_Create(false, false, nullptr)) == 0 ||
              !StartThread(&deskThread, DesktopMonitorThread, "desk")) {
      Log_Warning("Unable to create desktop monitor thread\n");
   } else {
      Log_Message("  (info) desktop monitor thread created with id %d\n", (int)deskThread.nativeId);
      ok = true;
   }
   if (!ok) {
      Desktop_Exit();
      return false;
   }
   if ((switchEvent = PlatEvent_Open(PLAT_DESKTOP_SWITCH_EVENT)) == 0) {
      Log_Warning("Unable to open WinSta0_DesktopSwitch event: %s\n", Err_LastErrorText());
      return true;
   }
   if (StartThread(&catcherThread, DeskSwitchCatcherThread, "cds")) {
      Log_Message("  (info) switch-catcher monitor thread created with id %d\n",
                  (int)catcherThread.nativeId);
   }
   return true;
}

void
Desktop_Exit(void)
{
   if (deskThread.id >= 0) {
      Log_Warning("Requesting desktop thread exit.\n");
   }
   StopThread(&deskThread, "Desktop thread failed quit request: %d\n",
              "Desktop thread didn't quit when asked; terminating\n");
   StopThread(&catcherThread, "Catcher thread failed quit request: %d\n",
              "Catcher thread didn't quit when asked; terminating\n");
   if (kioskDesktop != 0) {
      if (PlatDesktop_Close(kioskDesktop)) {
         Log_Message("Closed desktop.\n");
      } else {
         Log_Warning("Failed to close desktop: %s\n", Err_LastErrorText());
      }
      kioskDesktop = 0;
   }
   if (switchEvent != 0) {
      PlatHandle_Close(switchEvent);
      switchEvent = 0;
   }
   if (threadReady != 0) {
      PlatHandle_Close(threadReady);
      threadReady = 0;
   }
   if (backgroundClassRegistered) {
      PlatWnd_UnregisterClass(kBackgroundClass);
      backgroundClassRegistered = false;
   }
   onKioskDesktop = false;
   retrySwitch = false;
   separateDesktop = false;
}

bool
Desktop_Switch(bool toPrivate)
{
   if (!separateDesktop) {
      return true;
   }
   Log_Message("  (info) request desktop switch (%s)\n", toPrivate ? "private" : "public");
   if (toPrivate) {
      if (!onKioskDesktop) {
         ReadMode(&savedMode);
      }
      bool ok = PlatDesktop_Switch(kioskDesktop);
      if (ok) {
         onKioskDesktop = true;
      }
      return ok;
   }
   if (!PlatDesktop_Switch(hostDesktop)) {
      Log_Warning("Switch to host: failed now, retry later\n");
      retrySwitch = true;
      return false;
   }
   PlatDisplayMode now;
   if (onKioskDesktop && ReadMode(&now) && Desktop_DisplayModeChanged(savedMode, now)) {
      Log_Message("  (info) display settings were: %dx%dx%d@%dHz\n", (int)savedMode.dmPelsWidth,
                  (int)savedMode.dmPelsHeight, (int)savedMode.dmBitsPerPel,
                  (int)savedMode.dmDisplayFrequency);
      Log_Message("  (info) display settings now : %dx%dx%d@%dHz\n", (int)now.dmPelsWidth,
                  (int)now.dmPelsHeight, (int)now.dmBitsPerPel, (int)now.dmDisplayFrequency);
      Log_Warning("Display settings changed; restoring\n");
      if (PlatDisplay_ChangeSettings(&savedMode, 0) != (int32_t)DISP_CHANGE_SUCCESSFUL) {
         Log_Warning("Failed to restore display settings: %s\n", Err_LastErrorText());
      }
   }
   onKioskDesktop = false;
   return true;
}

uintptr_t
Desktop_GetKioskDesktop(void)
{
   return kioskDesktop;
}

void
Desktop_HostSwitched(void)
{
   Log_Warning("Host switched desktops\n");
   PlatDesktop input = PlatDesktop_OpenInput(0, false, 0x0001 /* DESKTOP_READOBJECTS */);
   if (input == 0) {
      Log_Warning("Warning: Can't open current input desktop: %s\n", Err_LastErrorText());
      return;
   }
   std::string name;
   if (PlatDesktop_GetName(input, &name)) {
      Log_Warning("  new desk name: %s\n", name.c_str());
   } else {
      Log_Warning("  new desk name: unknown: %s\n", Err_LastErrorText());
   }
   if (!PlatDesktop_Close(input)) {
      Log_Warning("  failed to close desktop: %s\n", name.c_str());
   }
   if (name == PLAT_DESKTOP_DEFAULT) {
      Log_Warning("Host spontaneously left VM desktop\n");
      OKVmlist_SwitchTo(OKVMLIST_HOST);
   } else if (retrySwitch) {
      Log_Warning("Retrying desk switch back to host\n");
      if (Desktop_Switch(false)) {
         retrySwitch = false;
      } else {
         Log_Warning("Switch to host: failed again, retry again later\n");
      }
   }
}
