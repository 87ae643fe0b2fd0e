/*
 * windowSink.cpp --
 *
 *    The display layer's choice of the presenter for a console window
 *    (Display_CreateWindowSink, displayLayer.h): the OpenGL presenter
 *    while accelerated presentation is on, else (and whenever that cannot
 *    be made, which switches accelerated presentation off) the window
 *    presenter without OpenGL. It is attached to the hub as a consumer
 *    and gets the full refresh every new consumer gets.
 */
#include "remote-console/display/displayLayer.h"

#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/render/glPresenter.h"

namespace {

/* The OpenGL presenter of the window, or none (accelerated presentation then off). */
DisplaySink *
CreateOpenGlSink(const PresenterWindowSource *window, PlatHwnd *hwnd)
{
   /* No 3D-capable primary exists in this console: no 3D device record. */
   GLPresenter *p = GLPresenter_Create(window, hwnd, nullptr);
   if (p == nullptr) {
      Log_Warning("Display: the OpenGL presenter cannot serve the window; accelerated "
                  "presentation is switched off.\n");
      Display_SetAccelerated(false);
      return nullptr;
   }
   return &p->sink;
}

}  // namespace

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
   DisplaySink *made = Display_Accelerated() ? CreateOpenGlSink(window, &hwnd) : nullptr;
   const char *kind = "OpenGL presenter";
   if (made == nullptr) {
      WindowPresenter *p = WindowPresenter_Create(window, &hwnd);
      if (p == nullptr) {
         return false;
      }
      made = &p->sink;
      kind = "window presenter";
   }
   DisplayHub_Attach(hub, HUB_KIND_CONSUMER, made);
   DisplayMode mode;
   Display_GetMode(&mode);
   Display_UpdateRect(made, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   Log_Message("Display: %s on window %#lx.\n", kind, (unsigned long)hwnd);
   *sink = made;
   return true;
}

void
Display_WindowSinkScale(const DisplaySink *sink, double *fx, double *fy)
{
   *fx = *fy = 1.0;
   if (GLPresenter_Is(sink)) {
      const GLPresenter *p = reinterpret_cast<const GLPresenter *>(sink);
      *fx = p->scaleX;
      *fy = p->scaleY;
   } else if (sink != nullptr) {
      const WindowPresenter *p = reinterpret_cast<const WindowPresenter *>(sink);
      *fx = p->fx;
      *fy = p->fy;
   }
}
