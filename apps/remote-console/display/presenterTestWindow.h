/*
 * presenterTestWindow.h --
 *
 *    Test support of the presenters' tests: a window of a class of its
 *    own (the default procedure) that a window source lends to a
 *    presenter; giving it back clears the lent handle, so a test sees that
 *    the presenter returned it. Destroyed with its class at the end.
 */
#pragma once

#include <string>

#include "platform/platWindow.h"
#include "remote-console/display/windowPresenter.h"

class PresenterTestWindow {
public:
   PresenterTestWindow(const char *className, int32_t width, int32_t height)
      : className_(className)
   {
      PlatWndClass c = {className_.c_str(), PlatWnd_DefProc, 0, 0};
      PlatWnd_RegisterClassEx(&c);
      hwnd = PlatWnd_CreateEx(className_.c_str(), "", 0, 0, 0, width, height, 0);
      lent = hwnd;
      source = PresenterWindowSource{Take, GiveBack, &lent};
   }
   ~PresenterTestWindow()
   {
      PlatWnd_Destroy(hwnd);
      PlatWnd_UnregisterClass(className_.c_str());
   }
   PresenterTestWindow(const PresenterTestWindow &) = delete;
   PresenterTestWindow &operator=(const PresenterTestWindow &) = delete;

   PlatHwnd hwnd = 0;
   PlatHwnd lent = 0;   /* 0 once the presenter gave the window back */
   PresenterWindowSource source;

private:
   static PlatHwnd Take(void *ctx) { return *static_cast<PlatHwnd *>(ctx); }
   static void GiveBack(void *ctx, PlatHwnd) { *static_cast<PlatHwnd *>(ctx) = 0; }
   std::string className_;
};
