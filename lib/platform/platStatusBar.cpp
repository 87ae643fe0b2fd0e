/*
 * platStatusBar.cpp --
 *
 *    The status bar control (platform/platStatusBar.h): a record per
 *    window in a table of the controls' kind (platControlsInt.h) holding
 *    the texts of its parts.
 */
#include "platform/platStatusBar.h"

#include <algorithm>
#include <map>
#include <string>

#include "platform/platControlsInt.h"

namespace {

struct StatusBar {
   std::map<uint32_t, std::u16string> parts;
};

PlatCtlTable<StatusBar> &
StatusBars()
{
   static auto *table = new PlatCtlTable<StatusBar>;   /* lives to the end of the process */
   return *table;
}

}  // namespace

intptr_t
PlatStatusBarProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_CREATE) {
      StatusBars().Make(hwnd);
      return 0;
   }
   StatusBar *bar = StatusBars().Find(hwnd);
   if (bar == nullptr) {
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
   uint32_t part = static_cast<uint32_t>(wParam & 0xFF);
   switch (message) {
   case SB_SETTEXTW: {
      auto *text = reinterpret_cast<const char16_t *>(lParam);
      bar->parts[part] = text != nullptr ? text : u"";
      PlatWnd_InvalidateRect(hwnd, nullptr, true);
      return 1;
   }
   case SB_GETTEXTLENGTHW: {
      auto it = bar->parts.find(part);
      return it != bar->parts.end() ? static_cast<intptr_t>(it->second.size() & 0xFFFF) : 0;
   }
   case SB_GETTEXTW: {
      auto it = bar->parts.find(part);
      std::u16string text = it != bar->parts.end() ? it->second : u"";
      auto *out = reinterpret_cast<char16_t *>(lParam);
      if (out != nullptr) {
         std::copy(text.begin(), text.end(), out);
         out[text.size()] = u'\0';
      }
      return static_cast<intptr_t>(text.size() & 0xFFFF);
   }
   case WM_NCDESTROY:
      StatusBars().Drop(hwnd);
      return 0;
   default:
      return PlatWnd_DefProc(hwnd, message, wParam, lParam);
   }
}
