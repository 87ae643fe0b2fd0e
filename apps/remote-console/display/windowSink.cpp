/*
 * windowSink.cpp --
 *
 *    The display layer's choice of the presenter for a console window
 *    (Display_CreateWindowSink, displayLayer.h). This console draws with
 *    the window presenter without OpenGL; it is attached to the hub as a
 *    consumer and gets the full refresh every new consumer gets.
 */
#include "remote-console/display/displayLayer.h"

#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/windowPresenter.h"

bool
Display_CreateWindowSink(const PresenterWindowSource *window, DisplaySink **sink)
{
   DISPLAY_VERIFY(window != nullptr && sink != nullptr);
   *sink = nullptr;
   DisplayHub *hub = Display_GetHub();
   if (hub == nullptr) {
      Log_Message("Display: no display for a window presenter.\n");
      return false;
   }
   PlatHwnd hwnd = 0;
   WindowPresenter *p = WindowPresenter_Create(window, &hwnd);
   if (p == nullptr) {
      return false;
   }
   DisplayHub_Attach(hub, HUB_KIND_CONSUMER, &p->sink);
   DisplayMode mode;
   Display_GetMode(&mode);
   Display_UpdateRect(&p->sink, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   Log_Message("Display: window presenter on window %#lx.\n", (unsigned long)hwnd);
   *sink = &p->sink;
   return true;
}
