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
#include "remote-console/d3d/d3dDisplay.h"
#include "remote-console/d3d/d3dPresenter.h"

namespace {

/* The OpenGL presenter of the window, or none (accelerated presentation then off). */
DisplaySink *
CreateOpenGlSink(const PresenterWindowSource *window, PlatHwnd *hwnd)
{
   /* The OpenGL flavour's device while it is active (the console never makes one). */
   Display3D *primary = Display_Get3DPrimary();
   void *device = primary != nullptr && primary->flavour == DISPLAY3D_GL &&
                        primary->ops3d.is3DActive(primary)
                     ? primary->ops3d.get3DDevice(primary)
                     : nullptr;
   GLPresenter *p = GLPresenter_Create(window, hwnd, static_cast<GL3DDevice *>(device));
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
   DisplaySink *made = nullptr;
   const char *kind = "Direct3D 9 presenter";
   Display3D *primary = Display_Get3DPrimary();
   if (primary != nullptr && primary->flavour == DISPLAY3D_D3D) {
      D3DPresenter *p = D3DPresenter_Create(
         window, &hwnd, static_cast<D3DDevice *>(primary->ops3d.get3DDevice(primary)));
      made = p != nullptr ? &p->sink : nullptr;
   }
   if (made == nullptr && Display_Accelerated()) {
      made = CreateOpenGlSink(window, &hwnd);
      kind = "OpenGL presenter";
   }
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
   if (D3DPresenter_Is(sink)) {
      const D3DPresenter *p = reinterpret_cast<const D3DPresenter *>(sink);
      *fx = p->scaleX;
      *fy = p->scaleY;
   } else if (GLPresenter_Is(sink)) {
      const GLPresenter *p = reinterpret_cast<const GLPresenter *>(sink);
      *fx = p->scaleX;
      *fy = p->scaleY;
   } else if (sink != nullptr) {
      const WindowPresenter *p = reinterpret_cast<const WindowPresenter *>(sink);
      *fx = p->fx;
      *fy = p->fy;
   }
}
