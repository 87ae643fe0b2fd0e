/*
 * kioskDesktop.cpp --
 *
 *    The kiosk player's user interface set-up: the kiosk desktop, the
 *    hot-key settings, the VM list and the hidden messaging window through which the exit
 *    request and the hot keys arrive. The window's destruction (by the
 *    VM list once every machine has powered off after an exit request)
 *    ends the main loop.
 */
#include "fullscreen-player/kioskCommands.h"

#include "config/preference.h"
#include "fullscreen-player/desktop.h"
#include "fullscreen-player/hotKeys.h"
#include "fullscreen-player/kioskSingleInstance.h"
#include "fullscreen-player/okVmlist.h"
#include "log/log.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

// Prepares everything the player needs before its main loop and handles the messages sent to its
// hidden window. InitKioskUI sets up the desktop, the keys and the VM list before it creates the
// window, because the window's creation already hands its handle to the list. Closing is in two
// steps: WM_CLOSE only starts the list's shutdown, and WM_DESTROY later posts the quit message. A
// failed InitKioskUI undoes nothing itself; KioskUI_Exit removes the window and class as far as
// they got.
const char *const kioskWindowClass = "PelqarKioskPlayer";

PlatHwnd kioskWindow;
bool kioskClassRegistered;

intptr_t
KioskWndProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   switch (message) {
   case WM_CREATE:
      // Arrives while PlatWnd_CreateEx is still running, so kioskWindow is not set yet and the
      // handle must come from the parameter. Returning -1 makes the creation fail.
      return OKVmlist_SetHotkeyWindow(hwnd) ? PlatWnd_DefProc(hwnd, message, wParam, lParam) : -1;
   case WM_DESTROY:
      Log_Warning("UI shutdown\n");
      OKVmlist_SetHotkeyWindow(0);
      if (hwnd == kioskWindow) {
         kioskWindow = 0;
      }
      PlatMsg_PostQuit(0);
      return 0;
   // Does not reach the default procedure, which would destroy the window at once and end the main
   // loop while machines are still running.
   case WM_CLOSE:
      Log_Warning("Exit requested; shutting down VMs\n");
      OKVmlist_Shutdown();
      return 0;
   case WM_COPYDATA: {
      const auto *cds = reinterpret_cast<const PlatCopyData *>(lParam);
      return cds != nullptr && KioskReceiveCommandLine(cds->lpData, cds->cbData) ? 1 : 0;
   }
   case WM_HOTKEY: {
      int32_t id = static_cast<int32_t>(wParam);
      Log_Warning("Hotkey switch (via ui): %d\n", id);
      OKVmlistEntry *target = OKVmList_FindByHotkeyId(id);
      if (target == nullptr) {
         Log_Warning("OKVmList_FindByHotkeyId(%d): not found\n", id);
         return 1;
      }
      // The host and "next" results are special values, not list entries, so they have no
      // directKey to read.
      if (target != OKVMLIST_HOST && target != OKVMLIST_NEXT) {
         Kiosk_ReleaseModifiers(&target->directKey);
      }
      if (!OKVmlist_SwitchTo(target)) {
         Log_Warning("OKVmlist_SwitchTo: fail\n");
      }
      return 1;
   }
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}

}  // namespace

bool
InitKioskUI(void *)
{
   uint32_t mainThread = PlatThread_GetCurrentId();
   if (!Desktop_Init(Preference_GetBoolValue("fullScreenSwitch.onSeparateDesktop", false),
                     mainThread)) {
      Log_Warning("Desktop_Init: fail\n");
      return false;
   }
   bool cycleHost = Preference_GetBoolValue("fullScreenSwitch.cycleHost", false);
   KeySpec cycleKey = {};
   KeySpec hostKey = {};
   if (!KioskGetKeyPref("fullScreenSwitch.cycleKey", &cycleKey, true) ||
       !KioskGetKeyPref("fullScreenSwitch.hostDirectKey", &hostKey, !cycleHost)) {
      return false;
   }
   // One key press could not tell the two actions apart. With "0x7b,0x6" for both, the start ends
   // here, before the list is initialised.
   if (KeySpec_Equal(&cycleKey, &hostKey)) {
      Log_Warning("Config file specifies same key for hostDirectKey and cycleKey\n");
      return false;
   }
   if (!OKVmlist_Init(hostKey.vk, hostKey.modifiers, cycleKey.vk, cycleKey.modifiers,
                      cycleHost)) {
      Log_Warning("OKVmlist_Init: fail\n");
      return false;
   }
   /* Background brush value 6: the system's window colour (COLOR_WINDOW + 1). */
   PlatWndClass windowClass = {kioskWindowClass, KioskWndProc, 0, COLOR_WINDOW + 1};
   if (!PlatWnd_RegisterClassEx(&windowClass)) {
      Log_Warning("Unable to register window class.\n");
      return false;
   }
   // Recorded before the window is created, so that KioskUI_Exit unregisters the class even if
   // that creation fails.
   kioskClassRegistered = true;
   /* Never shown: it only receives messages. */
   kioskWindow = PlatWnd_CreateEx(kioskWindowClass, "Pelqar Fullscreen Ondex", WS_POPUP, 0, 0, 200,
                                  50, 0);
   if (kioskWindow == 0) {
      Log_Warning("Unable to create messaging window.\n");
      return false;
   }
   return true;
}

uintptr_t
Kiosk_GetMessagingWindow(void)
{
   return kioskWindow;
}

void
KioskUI_Exit(void)
{
   // The window has to go before its class, since a class with a living window cannot be
   // unregistered. Destroying it runs the WM_DESTROY branch above, which detaches the hot keys.
   // Both variables are cleared, so a second call does nothing.
   if (kioskWindow != 0 && PlatWnd_IsWindow(kioskWindow)) {
      PlatWnd_Destroy(kioskWindow);
   }
   kioskWindow = 0;
   if (kioskClassRegistered) {
      PlatWnd_UnregisterClass(kioskWindowClass);
      kioskClassRegistered = false;
   }
}
