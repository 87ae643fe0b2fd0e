/*
 * ghostWin.cpp --
 *
 *    The relay window's class and message map (halden/ghostWin.h).
 */
#include "halden/ghostWin.h"

#include <vector>

#include "platform/platCodePage.h"

namespace {

bool
IsGenericCall(uint32_t message)
{
   switch (message) {
   case CGhostWin::WM_RELAY_GUEST_LOGGED_IN:
   case CGhostWin::WM_RELAY_POWER_STATE:
   case CGhostWin::WM_RELAY_PROGRAM_ENDED:
   case CGhostWin::WM_RELAY_CANCEL_STEP:
   case CGhostWin::WM_RELAY_FILES_COPIED:
   case CGhostWin::WM_RELAY_RECORD_START:
   case CGhostWin::WM_RELAY_RECORDING_STOPPED:
   case CGhostWin::WM_RELAY_PRE_COMMANDS_DONE:
      return true;
   default:
      return false;
   }
}

}  // namespace

std::u16string
GhostWin_AnsiText(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return u"";
   }
   uint32_t codePage = PlatCodePage_GetAnsi();
   int units = PlatCodePage_MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
   if (units <= 0) {
      return u"";
   }
   std::vector<char16_t> wide(static_cast<size_t>(units));
   PlatCodePage_MultiByteToWideChar(codePage, 0, text, -1, wide.data(), units);
   return std::u16string(wide.data());
}

PlatHwnd
CGhostWin::Create()
{
   PlatRect none{0, 0, 0, 0};
   /* A top-level window that is never shown (on Windows, a child of the desktop). */
   return PlatWindowImpl::Create("CGhostWin", nullptr, 0, none, "", 0);
}

void
CGhostWin::SetTarget(CGhostWinTarget *target)
{
   if (target != nullptr) {
      PlatWnd_SetProp(m_hWnd, GHOSTWIN_INSTANCE_PROP, reinterpret_cast<intptr_t>(target));
   } else {
      PlatWnd_RemoveProp(m_hWnd, GHOSTWIN_INSTANCE_PROP);
   }
}

bool
CGhostWin::ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                intptr_t &result, uint32_t)
{
   if (IsGenericCall(message)) {
      auto call = reinterpret_cast<RelayCallback>(wParam);
      if (call != nullptr) {
         call(reinterpret_cast<void *>(lParam));
      }
      result = 0;
      return true;
   }
   switch (message) {
   case WM_LIB_PROCESS_STARTED:
   case WM_LIB_SIGNAL:
   case WM_LIB_LOG_PATH:
   case WM_LIB_PROCESS_EXITED:
   case WM_LIB_REVERSE_PROGRESS:
      break;
   default:
      return false;
   }
   result = 0;
   /* Read at each message: the object may have changed or gone since the last. */
   auto *target = reinterpret_cast<CGhostWinTarget *>(PlatWnd_GetProp(hwnd, GHOSTWIN_INSTANCE_PROP));
   if (target == nullptr) {
      return true;
   }
   switch (message) {
   case WM_LIB_PROCESS_STARTED:
      target->OnReplayProcessStarted(reinterpret_cast<void *>(lParam));
      break;
   case WM_LIB_SIGNAL:
      target->DispatchLibrarySignal(static_cast<uint32_t>(wParam), reinterpret_cast<void *>(lParam));
      break;
   case WM_LIB_LOG_PATH:
      target->SetLibraryLogPath(GhostWin_AnsiText(reinterpret_cast<const char *>(wParam)));
      break;
   case WM_LIB_PROCESS_EXITED:
      target->OnProcessExited(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
      break;
   default:
      target->UpdateReverseStatus(static_cast<int32_t>(wParam), static_cast<int32_t>(lParam));
      break;
   }
   return true;
}
