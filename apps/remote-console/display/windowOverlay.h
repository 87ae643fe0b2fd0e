/*
 * windowOverlay.h --
 *
 *    The video overlays of the window presenter (windowPresenter.h): one
 *    slot per video layer (0-31), each with the DirectDraw object, the
 *    primary surface, a clipper bound to the window and an overlay
 *    surface of the frame's size and FOURCC. Overlays are offered only
 *    when the setting "remoteConsole.window.noOverlays" is off, the
 *    system's version admits them and DirectDraw reports overlay support;
 *    otherwise the presenter installs no videoFrame and video reaches it
 *    through conversion.
 */
#pragma once

#include "remote-console/display/windowPresenter.h"

/* Whether overlays can be used (logs why not). */
bool WindowOverlay_Available(void);
/* The presenter's videoFrame: shows, recreates or releases the stream's slot. */
bool WindowOverlay_VideoFrame(DisplaySink *sink, const VideoFrame *frame);
/* Releases every slot of the presenter. */
void WindowOverlay_ReleaseAll(WindowPresenter *p);
