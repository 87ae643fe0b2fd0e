/*
 * glPresenter.h --
 *
 *    The OpenGL presenter: the display sink that puts the screen into a
 *    console window with OpenGL. It keeps the shared framebuffer in one
 *    texture (a rectangle texture when the driver has them, else a 2D one),
 *    uploads the rectangles that changed at the end of each update batch,
 *    and redraws the window from the texture as textured quads scaled to
 *    the window, with the screen's 3D areas taken from the 3D device's
 *    textures and the cursor on top (a blended quad for an alpha cursor,
 *    AND and XOR pixel operations for a mask cursor). A redraw ends with a
 *    swap, which puts the pixels into the window's raster.
 *
 *    States:
 *       created (context current, no mode) --setSurface, setMode--> drawing
 *       drawing --setMode, scaleChanged--> drawing (texture made again)
 *       any --release--> gone
 *    While the display layer's drawing-suspended flag is set, or after an
 *    OpenGL fault, nothing is drawn. Main thread only.
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/display/region.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/render/glContext.h"
#include "remote-console/render/glVideo.h"

/*
 * The 3D primary's device record as the presenter uses it: its context
 * (shared with the presenter's) and the texture of a presenting surface.
 */
struct GL3DDevice {
   GLContextRecord context;
   bool (*surfaceGetTexture)(GL3DDevice *device, uint64_t key, uint32_t *texture,
                             uint32_t *target, uint32_t *width, uint32_t *height);
};

enum : uint32_t {
   GLLAYER_FRAMEBUFFER = 0x01,   /* the view minus the 3D area */
   GLLAYER_WHOLE_VIEW = 0x02,
   GLLAYER_OVERLAYS = 0x04,
   GLLAYER_3D = 0x08,
   GLLAYER_CURSOR = 0x20,
   GLPRESENTER_DEBUG_PANES = 0x01,
};

struct GLPresenter {
   DisplaySink sink;
   PresenterWindowSource source;   /* lends the window, takes it back at the release */
   SurfaceRef surface;
   DisplayMode mode;
   uint32_t format, type, internalFormat;
   Region dirty;
   bool redrawNeeded;
   bool singleBuffered;
   ScaleSpec scale;
   double scaleX, scaleY;
   uint32_t texWidth, texHeight;
   uint32_t texTarget;
   uint32_t texture;
   uint32_t texTargetCopy;
   bool pixelBuffer;
   uint32_t buffer;
   const DisplayCursorRecord *cursor;
   bool cursorVisible;
   int32_t cursorPlace[6];   /* destination x, y, width, height, source x, y */
   bool cursorChanged;
   uint32_t cursorTexWidth, cursorTexHeight;
   uint32_t cursorTexture;
   int32_t viewX, viewY, viewWidth, viewHeight;
   bool regions3D;
   bool overlaysPresent;     /* an overlay slot is used */
   GLContextRecord context;
   int32_t maxTexture;
   GL3DDevice *device;
   GLVideoState video;
};

/*
 * A presenter drawing into the window its source lends (the sink's
 * window source), sharing with device's context when one is given; NULL
 * (the window given back) when OpenGL cannot serve it: no context, a
 * software pixel format, OpenGL older than 1.3, a recorded fault. The
 * record is malloc'd: after its release slot its owner frees it (the hub
 * does, for an attached consumer).
 */
GLPresenter *GLPresenter_Create(const PresenterWindowSource *source, PlatHwnd *outWindow,
                                GL3DDevice *device);
/* The window from the source and a context on it; 0 (the window given back) on failure. */
PlatHwnd GLPresenter_CreateContext(GLPresenter *presenter, const PresenterWindowSource *source,
                                   GL3DDevice *device, bool doubleBuffered);
void GLPresenter_ReleaseContext(GLPresenter *presenter);
/* Whether sink is an OpenGL presenter. */
bool GLPresenter_Is(const DisplaySink *sink);

/* For the presenter's overlays (glVideo.h): its context made current (false after a fault). */
bool GLPresenter_Use(GLPresenter *presenter);
/* ... and its state between operations put back (the framebuffer texture, the pixel store). */
void GLPresenter_SteadyState(GLPresenter *presenter);

/* The presenter's debug option (bit 0: four panes). */
uint32_t *GLPresenter_DebugFlags(void);
