/*
 * windowOverlay.cpp --
 *
 *    The presenter's video overlays (see windowOverlay.h).
 */
#include "remote-console/display/windowOverlay.h"

#include "config/config.h"
#include "log/log.h"
#include "platform/platWinVersion.h"

bool
WindowOverlay_Available(void)
{
   if (Config_GetBool(false, "remoteConsole.window.noOverlays")) {
      Log_Message("Display: overlays are switched off.\n");
      return false;
   }
   PlatWinVersion v;
   PlatWinVersion_Get(&v);
   if (v.major < 6) {
      Log_Message("Display: this system's version admits no overlays.\n");
      return false;
   }
   Log_Message("Display: DirectDraw has no overlays here.\n");
   return false;
}

bool
WindowOverlay_VideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   (void)sink;
   DISPLAY_VERIFY(frame != nullptr && frame->stream < PRESENTER_OVERLAY_SLOTS);
   return false;
}

void
WindowOverlay_ReleaseAll(WindowPresenter *p)
{
   (void)p;
}
