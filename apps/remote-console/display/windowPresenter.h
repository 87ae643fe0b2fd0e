/*
 * windowPresenter.h --
 *
 *    The console's window presenter without OpenGL: a consumer of the
 *    display hub that shows the shared surface in the console's window
 *    through the platform's drawing surfaces (platform/platGdiRaster.h).
 *    It keeps a DIB section over the shared surface and copies changed
 *    rectangles into the window, stretched with the area-average filter
 *    while it scales itself; it draws the cursor itself (alpha-blended,
 *    or with its AND and XOR planes), realises the palette of 8-bit
 *    modes and shows video frames in overlays when the system has them.
 *
 *    While it scales, updateRect only collects the scaled rectangles in
 *    a clip region; endUpdate then stretches the whole frame through that
 *    clip. The cursor is restored from the surface before it moves, so
 *    nothing of the window's own pixels is kept.
 *
 *    Settings (booleans, FALSE by default): "remoteConsole.window.scalesItself"
 *    (the presenter scales, caps 0x0F instead of 0x0B),
 *    "remoteConsole.window.alwaysClip" (every update goes through the clip
 *    region), "remoteConsole.window.noOverlays".
 *
 *    Main thread only; a broken precondition ends the process.
 */
#pragma once

#include <cstdint>

#include "platform/platGdiRaster.h"
#include "platform/platWindow.h"
#include "remote-console/display/displaySink.h"

/* Who lends the presenter its window and takes it back at the release. */
struct PresenterWindowSource {
   PlatHwnd (*take)(void *ctx);                 /* 0: no window */
   void (*giveBack)(void *ctx, PlatHwnd window);
   void *ctx;
};

/*
 * The wanted depth and pixel size of a presenter drawing in the host's
 * desktop format (24 at 32 bits for 24 and 32); a palette desktop is fatal.
 */
void Presenter_DesktopCaps(SinkCaps *caps);

enum : uint32_t {
   PRESENTER_OVERLAY_SLOTS = 32,
   PRESENTER_CAPS = SINKCAP_ANY_FORMAT | SINKCAP_OWN_CURSOR | SINKCAP_PALETTE_OK,
};

/* The copyRect code of each of the 16 logical operations, and the fillRect code. */
extern const uint32_t kPresenterCopyRops[16];
extern const uint32_t kPresenterFillRops[16];

struct PresenterOverlay {
   uint32_t stream;
   void *directDraw;
   void *primary;
   void *clipper;
   void *surface;
   uint32_t keyColour;
   uint32_t width;
   uint32_t height;
};

struct PresenterCursor {
   uint32_t kind;              /* DISPLAY_CURSOR_*; drawn as kind 1 once made alpha */
   bool have;
   int32_t hotX, hotY;
   uint32_t width, height;     /* of the image as drawn (scaled) */
   PlatBitmap andBitmap;
   PlatBitmap xorBitmap;
   PlatBitmap alphaBitmap;
   uint8_t *buffer;            /* the alpha image */
   int32_t request[6];         /* the last draw request */
   PlatRect windowRect;
   bool drawn;
};

struct WindowPresenter {
   DisplaySink sink;
   PresenterWindowSource source;
   PlatHwnd window;
   PlatDc windowDc;
   PlatDc memoryDc;
   PlatDc cursorDc;
   PlatBitmap dib;
   PlatBitmap firstBitmap;     /* what the memory context had before the DIB */
   SurfaceRef surface;
   DisplayMode mode;
   bool haveMode;
   PlatRgbQuad palette[256];
   uint32_t paletteCount;
   PlatPalette gdiPalette;
   uintptr_t stock[21];
   PresenterCursor cursor;
   double fx, fy;
   ScaleSpec scale;
   int8_t scalingAvailable;    /* -1 not yet known */
   PlatRgn clip;
   PlatRgn scratch;
   bool alwaysClip;
   PresenterOverlay overlays[PRESENTER_OVERLAY_SLOTS];
};

/*
 * A presenter on the window the source lends (reported through *window);
 * NULL, with a log line, when the source has none. A NULL window pointer
 * is fatal.
 */
/* Whether the sink is a window presenter (and not another kind of consumer). */
bool WindowPresenter_Is(const DisplaySink *sink);

WindowPresenter *WindowPresenter_Create(const PresenterWindowSource *source, PlatHwnd *window);
bool WindowPresenter_Init(WindowPresenter *p, const PresenterWindowSource *source,
                          PlatHwnd *window);
