/*
 * glPresenter.cpp --
 *
 *    The OpenGL framebuffer presenter (see glPresenter.h): set-up on the
 *    window's context, the texture target and size, uploads of the dirty
 *    region (directly or through a pixel unpack buffer that follows the
 *    surface), the redraw in layers and passes, and the cursor. The video
 *    overlays are glVideo.cpp's.
 *
 *    The steady state between operations: the framebuffer texture bound
 *    and its target enabled, texturing in GL_REPLACE, the unpack row
 *    length and alignment of the framebuffer, the pixel unpack buffer
 *    bound when uploads go through it, blending and logic operations off.
 */
#include "remote-console/render/glPresenter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/platDesktop.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/screenFb.h"
#include "remote-console/render/glInfo.h"

namespace {

// Each debug pane gets half the window's width and height, so the four panes tile the window
// exactly.
constexpr double kPaneFactor = 0.5;
/* The projection's depth range: the quads lie at z = 0, inside it. */
constexpr double kNear = -1.0;
constexpr double kFar = 100.0;
/* The vendor whose drivers cannot draw 3D regions beside several monitors (none here). */
const char *const kNo3DRegionsVendor = "Tamsin Graphics";

// An option's configuration name beside its cached value, so the configuration is read once and
// not on each redraw.
struct GLPresenterOption {
   const char *name;
   uint32_t flags;
};
// NULL until the first GLPresenter_DebugFlags call, which allocates it; it then stays for the life
// of the process.
GLPresenterOption *presenterDebug;

// The cast holds only while the sink is the first member of GLPresenter, so that member must not
// move.
GLPresenter *
Self(DisplaySink *sink)
{
   return reinterpret_cast<GLPresenter *>(sink);
}

// Gives 0 before the first mode, because the record starts zeroed; code that can run that early
// must test for 0 before dividing.
uint32_t
BytesPerPixel(const GLPresenter *p)
{
   return p->mode.bitsPerPixel / 8;
}

// The smallest power of two that is not below v: 800 gives 1024, 1024 stays 1024, and 0 gives 1. v
// must not exceed 0x80000000, the largest power a uint32_t holds.
uint32_t
NextPowerOfTwo(uint32_t v)
{
   uint32_t p = 1;
   while (p < v) {
      p <<= 1;
   }
   return p;
}

// The name is the last part of the option, such as "magFilter". Only "nearest" selects GL_NEAREST;
// any other result, NULL included, means linear. The returned string is freed here.
GLint
FilterSetting(const char *name)
{
   static const char *const choices[] = {"linear", "nearest", nullptr};
   char *value = Config_GetEnum("linear", choices, "remoteConsole.gl.%s", name);
   GLint filter = (value != nullptr && strcmp(value, "nearest") == 0) ? GL_NEAREST : GL_LINEAR;
   free(value);
   return filter;
}

// To be called before a group of OpenGL calls. The fault test comes first, so after a driver fault
// the context is not touched at all; on false the callers skip their drawing.
bool
Use(GLPresenter *p)
{
   return GLInfo_GetFault() == nullptr && GLContext_Use(&p->context);
}

// Puts back the state listed at the top of the file after code that changed it. It also works
// before the first mode and without a framebuffer texture. It leaves the unpack buffer bound,
// which turns later pixel pointers into buffer offsets, so code that uploads from memory must
// unbind it first.
void
SteadyState(GLPresenter *p)
{
   if (p->pixelBuffer) {
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, p->buffer);
   }
   GLB_glDisable(GL_BLEND);
   GLB_glDisable(GL_COLOR_LOGIC_OP);
   // GL_TEXTURE_2D is switched off only when the framebuffer uses another target; otherwise it is
   // the framebuffer's own target and has to stay on.
   if (p->cursorTexture != 0 && p->texTarget != GL_TEXTURE_2D) {
      GLB_glDisable(GL_TEXTURE_2D);
   }
   // OpenGL counts the row length in pixels, not bytes: 5504 bytes per line at 4 bytes per pixel
   // gives 1376. Before the first mode 0 is set, which tells OpenGL to take the width of each
   // upload.
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH,
                     BytesPerPixel(p) != 0 ? (GLint)(p->mode.bytesPerLine / BytesPerPixel(p)) : 0);
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   GLB_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
   if (p->texture != 0) {
      GLB_glBindTexture(p->texTarget, p->texture);
      GLB_glEnable(p->texTarget);
      GLB_glPixelZoom(1.0f, 1.0f);
   } else {
      // The negative vertical zoom makes pixel rows run downwards from the raster position, as the
      // framebuffer's rows do; OpenGL's own order is upwards.
      GLB_glPixelZoom((GLfloat)p->scaleX, (GLfloat)-p->scaleY);
   }
}

/* Viewport and projection: type -1 the whole window, 0-3 a debug pane. */
void
SetViewport(GLPresenter *p, int32_t type)
{
   DISPLAY_VERIFY(p != nullptr && type <= 3);
   // An empty view would give glOrtho equal left and right (or top and bottom) planes, which
   // OpenGL rejects.
   DISPLAY_VERIFY(p->viewWidth > 0 && p->viewHeight > 0 && p->mode.width > 0 && p->mode.height > 0);
   // The viewport is in window pixels while the projection stays in framebuffer pixels: a view of
   // 800 x 600 at scale 1.5 fills 1200 x 900, and the drawing code never applies the scale to its
   // quads.
   double width = p->viewWidth * p->scaleX;
   double height = p->viewHeight * p->scaleY;
   double x = 0, y = 0;
   if (type >= 0) {
      width *= kPaneFactor;
      height *= kPaneFactor;
      // Viewports are placed from the bottom left, so panes 0 and 1 are the upper left and right,
      // 2 and 3 the lower left and right.
      x = (type == 1 || type == 3) ? width : 0;
      y = (type == 0 || type == 1) ? height : 0;
   }
   GLB_glViewport((GLint)x, (GLint)y, (GLsizei)width, (GLsizei)height);
   GLB_glMatrixMode(GL_PROJECTION);
   GLB_glLoadIdentity();
   // Bottom and top are swapped so that y grows downwards, which lets framebuffer coordinates be
   // used as vertices unchanged.
   GLB_glOrtho(p->viewX, p->viewX + p->viewWidth, p->viewY + p->viewHeight, p->viewY, kNear, kFar);
   GLB_glMatrixMode(GL_MODELVIEW);
   GLB_glLoadIdentity();
}

// Cuts the view to the framebuffer and keeps at least one pixel of it. With a framebuffer 800
// wide, x 700 and width 200 become 700 and 100; x 900 and width 100, wholly outside, become 799
// and 1.
void
ClampView(GLPresenter *p)
{
   int32_t fw = (int32_t)p->mode.width, fh = (int32_t)p->mode.height;
   int32_t x = p->viewX, y = p->viewY, w = p->viewWidth, h = p->viewHeight;
   if (w > 0 && h > 0 && x >= 0 && y >= 0 && x + w <= fw && y + h <= fh) {
      return;
   }
   int32_t right = std::min(fw, std::max(x + w, 1));
   int32_t bottom = std::min(fh, std::max(y + h, 1));
   x = std::min(right - 1, std::max(x, 0));
   y = std::min(bottom - 1, std::max(y, 0));
   p->viewX = x;
   p->viewY = y;
   p->viewWidth = right - x;
   p->viewHeight = bottom - y;
}

// Chooses how OpenGL reads the surface's pixels, so that uploads need no conversion here. Resize
// and everything it calls depend on these three values, so this has to run first on a mode change.
// Depths other than 15, 16 and 24, such as an 8-bit palette mode, abort the console.
void
PickFormats(GLPresenter *p)
{
   const DisplayMode &m = p->mode;
   if (m.depth == 24 && m.bitsPerPixel == 32) {
      p->format = GL_BGRA;
      // Read as one 32-bit word, the pixel has blue in its lowest byte and red in bits 16 to 23.
      // The top byte lands in alpha, which has no effect while the framebuffer is drawn with
      // blending off.
      p->type = GL_UNSIGNED_INT_8_8_8_8_REV;
      p->internalFormat = GL_RGBA;
   } else if (m.depth == 24 && m.bitsPerPixel == 24) {
      p->format = GL_BGR;
      p->type = GL_UNSIGNED_BYTE;
      p->internalFormat = GL_RGB;
   } else if (m.depth == 16) {
      p->format = GL_RGB;
      p->type = GL_UNSIGNED_SHORT_5_6_5;
      p->internalFormat = GL_RGB;
   } else if (m.depth == 15) {
      Log_Warning("GL: a 15-bit mode is shown through 16-bit texels with an unused alpha bit.\n");
      p->format = GL_BGRA;
      p->type = GL_UNSIGNED_SHORT_1_5_5_5_REV;
      p->internalFormat = GL_RGBA;
   } else {
      Panic_ConsoleAbort("ASSERT %s:%d depth %u / %u bits is not supported\n", __FILE__, __LINE__,
                         m.depth, m.bitsPerPixel);
   }
}

// Clearing the name makes a second call harmless and tells the drawing code, which tests for 0,
// that there is no texture. The context must be current.
void
DeleteTexture(uint32_t *name)
{
   if (*name != 0) {
      GLuint t = *name;
      GLB_glDeleteTextures(1, &t);
      *name = 0;
   }
}

/* The texture of the framebuffer; false (nothing shown until the next mode) when refused. */
bool
SetUpTexture(GLPresenter *p)
{
   uint32_t fw = p->mode.width, fh = p->mode.height;
   // A reported limit of 0 or less counts as 1; cast directly, a negative one would turn into a
   // huge limit.
   uint32_t largest = (uint32_t)std::max(p->maxTexture, 1);
   if (p->texTarget == GL_TEXTURE_RECTANGLE_ARB || GLInfo_Has(GLFEATURE_VERSION_2_0)) {
      DISPLAY_VERIFY(p->mode.bitsPerPixel >= 8 && p->surface.size != 0);
      // The number of pixels in 32 bytes, to which the width is rounded up: at 4 bytes per pixel
      // that is 8, so a width of 1366 becomes 1368.
      uint32_t pad = 32 / BytesPerPixel(p);
      uint32_t padded = pad * ((fw + pad - 1) / pad);
      uint32_t width = (uint64_t)padded * fh < p->surface.size ? padded : fw;
      p->texWidth = std::min(largest, width);
      p->texHeight = std::min(fh, largest);
   } else {
      // Without support for arbitrary sizes both sides become powers of two: 800 x 600 gets a 1024
      // x 1024 texture. Only the part the framebuffer covers is filled and drawn. Halving down to
      // the limit keeps the sides powers of two.
      p->texWidth = NextPowerOfTwo(fw);
      p->texHeight = NextPowerOfTwo(fh);
      while (p->texWidth > largest) {
         p->texWidth /= 2;
      }
      while (p->texHeight > largest) {
         p->texHeight /= 2;
      }
   }
   DeleteTexture(&p->texture);
   GLuint name = 0;
   GLB_glGenTextures(1, &name);
   // A name of 0 is accepted only after a driver fault, when the entry points answer 0 without
   // reaching the driver.
   DISPLAY_VERIFY(name != 0 || GLInfo_GetFault() != nullptr);
   p->texture = name;
   GLB_glBindTexture(p->texTarget, p->texture);
   GLenum proxy = p->texTarget == GL_TEXTURE_RECTANGLE_ARB ? GL_PROXY_TEXTURE_RECTANGLE_ARB
                                                            : GL_PROXY_TEXTURE_2D;
   // The proxy target allocates nothing; it only asks whether the driver could hold a texture of
   // this size and format. A refusal shows as a width of 0 in the query below, which is also what
   // remains there after a fault.
   GLB_glTexImage2D(proxy, 0, (GLint)p->internalFormat, (GLsizei)p->texWidth,
                    (GLsizei)p->texHeight, 0, p->format, p->type, nullptr);
   GLint width = 0;
   GLB_glGetTexLevelParameteriv(proxy, 0, GL_TEXTURE_WIDTH, &width);
   if (width == 0) {
      Log_Message("GL: the driver refuses a texture of %u x %u.\n", p->texWidth, p->texHeight);
      DeleteTexture(&p->texture);
      return false;
   }
   DISPLAY_VERIFY(p->surface.memory != nullptr && p->surface.size != 0);
   // Rectangle textures do not accept GL_REPEAT, so they need a clamping mode.
   GLint wrap = p->texTarget == GL_TEXTURE_RECTANGLE_ARB ? GL_CLAMP_TO_EDGE : GL_REPEAT;
   GLB_glTexParameteri(p->texTarget, GL_TEXTURE_WRAP_S, wrap);
   GLB_glTexParameteri(p->texTarget, GL_TEXTURE_WRAP_T, wrap);
   // At scale 1 each texel covers exactly one pixel, so the nearest texel is exact and the filter
   // options are not even read. They count only when the picture is scaled.
   bool unscaled = p->scaleX == 1.0 && p->scaleY == 1.0;
   GLB_glTexParameteri(p->texTarget, GL_TEXTURE_MAG_FILTER,
                       unscaled ? GL_NEAREST : FilterSetting("magFilter"));
   // The minifying filter has to be set: OpenGL's default for 2D textures expects mipmaps, and
   // with level 0 alone the texture would be incomplete and not drawn.
   GLB_glTexParameteri(p->texTarget, GL_TEXTURE_MIN_FILTER,
                       unscaled ? GL_NEAREST : FilterSetting("minFilter"));
   // The NULL pointer reserves the storage without filling it; the pixels arrive with the next
   // Upload.
   GLB_glTexImage2D(p->texTarget, 0, (GLint)p->internalFormat, (GLsizei)p->texWidth,
                    (GLsizei)p->texHeight, 0, p->format, p->type, nullptr);
   GLB_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
   GLB_glBindTexture(p->texTarget, 0);
   return true;
}

// Rebuilds everything that depends on the mode, the scale or the surface's size. The new texture
// has no contents afterwards, so the frame appears only once its area has been marked dirty and
// uploaded.
void
Resize(GLPresenter *p)
{
   // The window is sized even when OpenGL cannot be used; only the steps after the test need the
   // context.
   GLContext_SizeWindow(&p->context, (int32_t)(p->mode.width * p->scaleX),
                        (int32_t)(p->mode.height * p->scaleY));
   if (!Use(p)) {
      return;
   }
   GLVideo_FreeOverlays(p);
   SetViewport(p, -1);
   if (p->texture != 0) {
      GLB_glPixelZoom(1.0f, 1.0f);
   } else {
      GLB_glPixelZoom((GLfloat)p->scaleX, (GLfloat)-p->scaleY);
   }
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(p->mode.bytesPerLine / BytesPerPixel(p)));
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   if (p->pixelBuffer) {
      if (p->buffer != 0) {
         GLuint b = p->buffer;
         GLB_glDeleteBuffersARB(1, &b);
      }
      GLuint b = 0;
      GLB_glGenBuffersARB(1, &b);
      DISPLAY_VERIFY(b != 0 || GLInfo_GetFault() != nullptr);
      p->buffer = b;
      // SetUpTexture passes NULL pixel pointers. With an unpack buffer bound, NULL would mean
      // offset 0 in that buffer instead of "no data".
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   SetUpTexture(p);
   if (p->pixelBuffer) {
      /* The surface from the frame on (not beyond the surface's end). */
      uint32_t offset = std::min(p->mode.frameOffset, p->surface.size);
      // The buffer begins at the frame and not at the surface's start, so its offset 0 is the
      // frame's first pixel. Upload computes its offsets on that basis. An offset past the
      // surface's end is cut to it and gives an empty buffer.
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, p->buffer);
      GLB_glBufferDataARB(GL_PIXEL_UNPACK_BUFFER_ARB, (GLsizeiptrARB)(p->surface.size - offset),
                          p->surface.memory + offset, GL_DYNAMIC_DRAW_ARB);
   }
   SteadyState(p);
   GLB_glClearColor(0, 0, 0, 1);
   GLB_glClear(GL_COLOR_BUFFER_BIT);
   GLB_glFlush();
}

// Draws the texture bound to the enabled target, with positions in framebuffer pixels as
// SetViewport arranges. The units of the texture coordinates depend on the target, so the caller
// converts them.
void
Quad(float l, float t, float r, float b, float tl, float tt, float tr, float tb)
{
   GLB_glBegin(GL_QUADS);
   GLB_glTexCoord2f(tl, tt);
   GLB_glVertex2f(l, t);
   GLB_glTexCoord2f(tl, tb);
   GLB_glVertex2f(l, b);
   GLB_glTexCoord2f(tr, tb);
   GLB_glVertex2f(r, b);
   GLB_glTexCoord2f(tr, tt);
   GLB_glVertex2f(r, t);
   GLB_glEnd();
}

// Rectangle textures are addressed in texels and 2D textures from 0 to 1. An edge at 512 stays 512
// for the former and becomes 0.5 for a 2D texture 1024 wide.
void
DrawFromFramebuffer(GLPresenter *p, const Rect &r)
{
   float sx = 1.0f, sy = 1.0f;
   if (p->texTarget == GL_TEXTURE_2D) {
      sx = 1.0f / (float)p->texWidth;
      sy = 1.0f / (float)p->texHeight;
   }
   Quad((float)r.left, (float)r.top, (float)r.right, (float)r.bottom, r.left * sx, r.top * sy,
        r.right * sx, r.bottom * sy);
}

// Shows part of a 3D surface straight from the device's own texture, without a copy through the
// framebuffer. A box whose device or texture is absent is skipped silently.
void
Draw3DBox(GLPresenter *p, const RegionBox &box)
{
   DISPLAY_VERIFY(box.type == 2);
   if (p->device == nullptr || p->device->surfaceGetTexture == nullptr) {
      return;
   }
   uint32_t texture = 0, target = 0, width = 0, height = 0;
   if (!p->device->surfaceGetTexture(p->device, box.key, &texture, &target, &width, &height) ||
       texture == 0 || width == 0 || height == 0) {
      return;
   }
   // When both are enabled, a rectangle target takes precedence over GL_TEXTURE_2D, so the
   // framebuffer's target has to be off for the surface's texture to be seen.
   GLB_glDisable(p->texTarget);
   GLB_glBindTexture(target, texture);
   GLB_glEnable(target);
   float w = (float)(box.rect.right - box.rect.left), h = (float)(box.rect.bottom - box.rect.top);
   float sx = 1.0f, sy = 1.0f;
   if (target == GL_TEXTURE_2D) {
      sx = 1.0f / (float)width;
      sy = 1.0f / (float)height;
   }
   // The box's origin is its place within the 3D surface. A box 200 wide with origin x 20 in a 2D
   // texture 400 wide uses the coordinates 0.05 to 0.55.
   Quad((float)box.rect.left, (float)box.rect.top, (float)box.rect.right, (float)box.rect.bottom,
        box.origin.x * sx, box.origin.y * sy, (box.origin.x + w) * sx, (box.origin.y + h) * sy);
   // This must precede SteadyState: if the surface uses the framebuffer's own target, SteadyState
   // switches it on again.
   GLB_glDisable(target);
   SteadyState(p);
}

// Copies an alpha cursor into its texture, which is reused while the rounded-up size stays the
// same: going from 40 x 40 to 48 x 48 keeps the 64 x 64 texture, going to 32 x 32 replaces it.
void
UploadCursorImage(GLPresenter *p)
{
   const DisplayCursorRecord *c = p->cursor;
   uint32_t tw = NextPowerOfTwo(c->width), th = NextPowerOfTwo(c->height);
   if (p->cursorTexture != 0 && (tw != p->cursorTexWidth || th != p->cursorTexHeight)) {
      DeleteTexture(&p->cursorTexture);
   }
   if (p->texture != 0) {
      GLB_glDisable(p->texTarget);
   }
   // The cursor's pixels are in ordinary memory, so the unpack buffer must be unbound or their
   // address would be taken as an offset into it.
   if (p->pixelBuffer) {
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   if (p->cursorTexture == 0) {
      GLuint name = 0;
      GLB_glGenTextures(1, &name);
      DISPLAY_VERIFY(name != 0 || GLInfo_GetFault() != nullptr);
      p->cursorTexture = name;
      p->cursorTexWidth = tw;
      p->cursorTexHeight = th;
      GLB_glBindTexture(GL_TEXTURE_2D, name);
      GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)tw, (GLsizei)th, 0, GL_BGRA,
                       GL_UNSIGNED_BYTE, nullptr);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
   }
   GLB_glBindTexture(GL_TEXTURE_2D, p->cursorTexture);
   // Alpha cursors have 4 bytes per pixel whatever the mode, so the framebuffer's row length does
   // not fit here. SteadyState puts it back at the end.
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(c->pitch / 4));
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   GLB_glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)c->width, (GLsizei)c->height, GL_BGRA,
                       GL_UNSIGNED_BYTE, c->xorPlane);
   GLB_glBindTexture(GL_TEXTURE_2D, 0);
   SteadyState(p);
}

// An alpha cursor is a blended quad from a texture; a mask cursor combines its two planes with
// what is already on the screen. Either way the picture below has to be drawn first.
void
DrawCursor(GLPresenter *p)
{
   const DisplayCursorRecord *c = p->cursor;
   if (c == nullptr) {
      return;
   }
   const int32_t *v = p->cursorPlace;   /* destination x, y, width, height, source x, y */
   if (c->kind == DISPLAY_CURSOR_ALPHA) {
      // The upload waits until the cursor is drawn, because the context is current here and need
      // not be when the cursor is defined.
      if (p->cursorChanged) {
         UploadCursorImage(p);
         p->cursorChanged = false;
      }
      if (p->cursorTexture == 0) {
         return;
      }
      if (p->texture != 0) {
         GLB_glDisable(p->texTarget);
      }
      GLB_glBindTexture(GL_TEXTURE_2D, p->cursorTexture);
      GLB_glEnable(GL_TEXTURE_2D);
      GLB_glEnable(GL_BLEND);
      GLB_glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      GLB_glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
      float tw = (float)p->cursorTexWidth, th = (float)p->cursorTexHeight;
      // The source offset picks the visible part of a clipped image: a 32-pixel cursor hanging 8
      // pixels over the left edge has x 0, width 24 and source x 8, and so uses 8/32 = 0.25 to
      // 32/32 = 1.
      Quad((float)v[0], (float)v[1], (float)(v[0] + v[2]), (float)(v[1] + v[3]), v[4] / tw,
           v[5] / th, (v[4] + v[2]) / tw, (v[5] + v[3]) / th);
      GLB_glDisable(GL_TEXTURE_2D);
      SteadyState(p);
      return;
   }
   DISPLAY_VERIFY(c->kind == DISPLAY_CURSOR_MASK);
   p->cursorChanged = false;
   // glDrawPixels output is textured like any other fragment, so a target left on would replace
   // the mask's colours.
   if (p->texture != 0) {
      GLB_glDisable(p->texTarget);
   }
   if (p->pixelBuffer) {
      GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   }
   /* The image's corner, which lies left of or above the screen when the cursor is clipped there. */
   int32_t x = v[0] - v[4], y = v[1] - v[5];
   int32_t cx = std::max(x, 0), cy = std::max(y, 0);
   // A raster position outside the view is invalid and would make OpenGL drop the whole image. It
   // is therefore set at the nearest point inside, and an empty glBitmap, which may move it
   // outside, shifts it. At scale 2 an image corner at x -8 is set at 0 and moved by -16 window
   // pixels; the vertical shift is negated because window y grows upwards.
   GLB_glRasterPos2i(cx, cy);
   if (x != cx || y != cy) {
      GLB_glBitmap(0, 0, 0, 0, (GLfloat)((x - cx) * p->scaleX), (GLfloat)(-(y - cy) * p->scaleY),
                   nullptr);
   }
   GLB_glPixelZoom((GLfloat)p->scaleX, (GLfloat)-p->scaleY);
   uint32_t bpp = std::max<uint32_t>(BytesPerPixel(p), 1);
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(c->pitch / bpp));
   GLB_glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
   GLB_glEnable(GL_COLOR_LOGIC_OP);
   // The size from the image's own corner to the end of the visible part: a visible width of 24
   // after 8 clipped columns gives 32.
   GLsizei w = v[2] + v[4], h = v[3] + v[5];
   // The result is (screen AND andPlane) XOR xorPlane, so the order matters. All ones with 0
   // leaves the screen as it is, 0 with a colour paints that colour, and all ones with all ones
   // inverts the screen.
   GLB_glLogicOp(GL_AND);
   GLB_glDrawPixels(w, h, p->format, p->type, c->andPlane);
   GLB_glLogicOp(GL_XOR);
   GLB_glDrawPixels(w, h, p->format, p->type, c->xorPlane);
   GLB_glDisable(GL_COLOR_LOGIC_OP);
   SteadyState(p);
}

// Paints the chosen layers from bottom to top, each over the one before, with the cursor last. The
// whole view takes precedence over the outside boxes when both framebuffer layers are asked for.
void
DrawLayers(GLPresenter *p, uint32_t layers, const Region &outside, const Region &inside)
{
   if ((layers & (GLLAYER_FRAMEBUFFER | GLLAYER_WHOLE_VIEW)) != 0 && p->texture != 0) {
      GLB_glBindTexture(p->texTarget, p->texture);
      if ((layers & GLLAYER_WHOLE_VIEW) != 0) {
         Rect view = {p->viewX, p->viewY, p->viewX + p->viewWidth, p->viewY + p->viewHeight};
         DrawFromFramebuffer(p, view);
      } else {
         for (const RegionBox &b : outside.boxes) {
            DrawFromFramebuffer(p, b.rect);
         }
      }
   }
   if ((layers & GLLAYER_OVERLAYS) != 0 && p->overlaysPresent) {
      GLVideo_DrawOverlays(p);
   }
   if ((layers & GLLAYER_3D) != 0) {
      for (const RegionBox &b : inside.boxes) {
         Draw3DBox(p, b);
      }
   }
   if ((layers & GLLAYER_CURSOR) != 0 && p->cursorVisible) {
      DrawCursor(p);
   }
}

// Repaints the whole view, not just what changed. If the context cannot be used, redrawNeeded
// stays set and a later call tries again.
void
Redraw(GLPresenter *p)
{
   if (!p->redrawNeeded || p->mode.width == 0 || !Use(p)) {
      return;
   }
   /* The context is shared with the 3D renderer: its state is not relied on. */
   SteadyState(p);
   Rect view = {p->viewX, p->viewY, p->viewX + p->viewWidth, p->viewY + p->viewHeight};
   Region outside, inside;
   Region_UnionRect(&outside, &view);
   ScreenFb_Split3DArea(&outside, nullptr);
   // Without 3D regions the inside list stays empty, and the 3D layer then draws nothing.
   if (p->regions3D) {
      inside = *ScreenFb_PresentList();
      Region_IntersectRect(&inside, &view);
   }
   if ((*GLPresenter_DebugFlags() & GLPRESENTER_DEBUG_PANES) != 0) {
      static const uint32_t paneLayers[4] = {0x2D, 0x02, 0x01, 0x2C};
      GLB_glClear(GL_COLOR_BUFFER_BIT);
      for (int32_t pane = 0; pane < 4; pane++) {
         SetViewport(p, pane);
         DrawLayers(p, paneLayers[pane], outside, inside);
      }
      // Upload and the cursor calls do not set a viewport of their own, so the whole-window one
      // must be back before leaving.
      SetViewport(p, -1);
   } else {
      DrawLayers(p, GLLAYER_FRAMEBUFFER | GLLAYER_OVERLAYS | GLLAYER_3D | GLLAYER_CURSOR, outside,
                 inside);
   }
   if (p->singleBuffered) {
      GLB_glFlush();
   } else {
      GLContext_SwapBuffers(&p->context);
   }
   p->redrawNeeded = false;
}

// Sends the dirty area from the surface to the texture and asks for a redraw. When the context
// cannot be used, the dirty region is kept.
void
Upload(GLPresenter *p)
{
   if (Region_IsEmpty(&p->dirty) || !Use(p)) {
      return;
   }
   if (p->texture != 0) {
      // One rectangle around all dirty boxes is sent in a single transfer: (0, 0, 10, 10) and
      // (100, 50, 120, 60) become (0, 0, 120, 60). Unchanged pixels in between are sent as well.
      Rect box = p->dirty.boxes[0].rect;
      for (const RegionBox &b : p->dirty.boxes) {
         box.left = std::min(box.left, b.rect.left);
         box.top = std::min(box.top, b.rect.top);
         box.right = std::max(box.right, b.rect.right);
         box.bottom = std::max(box.bottom, b.rect.bottom);
      }
      box.left = std::max(box.left, 0);
      box.top = std::max(box.top, 0);
      // Both limits are needed: the texture may be padded wider than the mode, or cut smaller by
      // the driver's limit.
      box.right = std::min(box.right, (int32_t)std::min(p->texWidth, p->mode.width));
      box.bottom = std::min(box.bottom, (int32_t)std::min(p->texHeight, p->mode.height));
      if (box.right > box.left && box.bottom > box.top) {
         // Byte position within the frame: row 10, column 5 at 4096 bytes per line and 4 bytes per
         // pixel is 10 * 4096 + 5 * 4 = 40980.
         uint32_t offset = box.top * p->mode.bytesPerLine + box.left * BytesPerPixel(p);
         const uint8_t *frame = p->surface.memory + p->mode.frameOffset;
         GLB_glBindTexture(p->texTarget, p->texture);
         if (p->pixelBuffer) {
            GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, p->buffer);
            /* The buffer follows the surface: the rectangle's rows copied in first. */
            uint32_t end = (box.bottom - 1) * p->mode.bytesPerLine + box.right * BytesPerPixel(p);
            // The range stops at the rectangle's right edge in its last row, so nothing past the
            // needed pixels is read from the surface.
            GLB_glBufferSubDataARB(GL_PIXEL_UNPACK_BUFFER_ARB, (GLintptrARB)offset,
                                   (GLsizeiptrARB)(end - offset), frame + offset);
            // With the unpack buffer bound, the last argument is a byte offset into it and not an
            // address.
            GLB_glTexSubImage2D(p->texTarget, 0, box.left, box.top, box.right - box.left,
                                box.bottom - box.top, p->format, p->type,
                                reinterpret_cast<const void *>((uintptr_t)offset));
         } else {
            // OpenGL steps from row to row by the row length that SteadyState set, so the
            // rectangle can be read in place from the surface.
            GLB_glTexSubImage2D(p->texTarget, 0, box.left, box.top, box.right - box.left,
                                box.bottom - box.top, p->format, p->type, frame + offset);
         }
      }
   }
   Region_Empty(&p->dirty);
   p->redrawNeeded = true;
}

// The surface must have been set before the mode. The scale factors, the view and the formats are
// worked out first because Resize uses all three. The argument may be the presenter's own mode, as
// OpScaleChanged passes it.
void
SetModeNow(GLPresenter *p, const DisplayMode *mode)
{
   DISPLAY_VERIFY(mode != nullptr && p->surface.memory != nullptr);
   p->mode = *mode;
   DisplayHub_ScaleFactors(&p->scale, &p->mode, &p->scaleX, &p->scaleY);
   /* The console's window shows the whole framebuffer (it has no view rectangle of its own). */
   p->viewX = 0;
   p->viewY = 0;
   p->viewWidth = (int32_t)p->mode.width;
   p->viewHeight = (int32_t)p->mode.height;
   ClampView(p);
   PickFormats(p);
   Resize(p);
}

/* ---- sink operations ---- */

void
OpRelease(DisplaySink *sink)
{
   // OpenGL objects can be deleted only while their context is current, so they go before the
   // context is released.
   GLPresenter *p = Self(sink);
   bool current = Use(p);
   /* The overlays' records are freed either way (their OpenGL calls do nothing then). */
   GLVideo_FreeAll(p);
   if (current) {
      DeleteTexture(&p->texture);
      DeleteTexture(&p->cursorTexture);
      if (p->buffer != 0) {
         GLuint b = p->buffer;
         GLB_glDeleteBuffersARB(1, &b);
      }
   }
   GLPresenter_ReleaseContext(p);
   // The region was constructed in place in calloc'ed memory, so its destructor has to be called
   // by hand, and before the record is zeroed.
   p->dirty.~Region();
   /* The record itself is its owner's (the hub frees a consumer's sink after this). */
   memset((void *)p, 0, sizeof *p);
}

void
OpSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   SetModeNow(Self(sink), mode);
}

// Only direct-colour depths get past PickFormats, so a palette has no meaning here.
void
OpSetColourMap(DisplaySink *, const ColourMapEntry *, uint32_t, uint8_t *)
{
   Panic_ConsoleAbort("ASSERT %s:%d a colour map reached the OpenGL presenter\n", __FILE__,
                      __LINE__);
}

// Only collects the area; nothing is sent or drawn until OpEndUpdate. Empty rectangles are
// ignored, and updates made while drawing is suspended are dropped, not queued.
void
OpUpdateRect(DisplaySink *sink, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   if (Display_DrawingSuspended()) {
      return;
   }
   Rect r = {left, top, right, bottom};
   if (right > left && bottom > top) {
      Region_UnionRect(&Self(sink)->dirty, &r);
   }
}

// Upload comes first because it sets the flag that Redraw tests. Without dirty pixels or an
// earlier request, neither does anything.
void
OpEndUpdate(DisplaySink *sink)
{
   if (Display_DrawingSuspended()) {
      return;
   }
   Upload(Self(sink));
   Redraw(Self(sink));
}

// Declines whatever the arguments are, as does OpCopyRect; framebuffer pixels reach the texture
// only from the surface, through OpUpdateRect and OpEndUpdate.
bool
OpFillRect(DisplaySink *, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t,
           int32_t)
{
   return false;
}

bool
OpCopyRect(DisplaySink *, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint32_t,
           int32_t, int32_t, int32_t, int32_t)
{
   return false;
}

// Keeps the pointer and not a copy, so the record has to stay valid for as long as the cursor may
// be drawn. Nothing is repainted here.
void
OpDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   GLPresenter *p = Self(sink);
   p->cursor = cursor;
   p->cursorChanged = true;
}

// Also makes the cursor visible. The old position is not restored separately, since the redraw
// repaints the whole view. While drawing is suspended the request stays pending for a later
// redraw.
void
OpMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height, int32_t srcX,
             int32_t srcY)
{
   GLPresenter *p = Self(sink);
   int32_t v[6] = {x, y, width, height, srcX, srcY};
   memcpy(p->cursorPlace, v, sizeof v);
   p->cursorVisible = true;
   p->redrawNeeded = true;
   if (!Display_DrawingSuspended()) {
      Redraw(p);
   }
}

// In spite of its name this hides the cursor and ignores the position; OpMoveCursor makes it
// visible again.
void
OpShowCursor(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   GLPresenter *p = Self(sink);
   p->cursorVisible = false;
   p->redrawNeeded = true;
   if (!Display_DrawingSuspended()) {
      Redraw(p);
   }
}

// A scale given before the first mode is just stored, and SetModeNow applies it when the mode
// arrives. Changes made while drawing is suspended are ignored.
void
OpScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t)
{
   GLPresenter *p = Self(sink);
   if (Display_DrawingSuspended() || spec == nullptr) {
      return;
   }
   p->scale = *spec;
   if (p->mode.width == 0) {
      return;
   }
   SetModeNow(p, &p->mode);
   // SetModeNow left the new texture without contents, so the whole frame has to be uploaded
   // again.
   Rect all = {0, 0, (int32_t)p->mode.width, (int32_t)p->mode.height};
   Region_UnionRect(&p->dirty, &all);
   Upload(p);
   Redraw(p);
}

// False means only that GLVideo_Frame refused the frame. While drawing is suspended or OpenGL is
// unusable, the frame is dropped and still reported as handled.
bool
OpVideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   GLPresenter *p = Self(sink);
   if (Display_DrawingSuspended()) {
      return true;
   }
   DISPLAY_VERIFY(frame != nullptr && frame->stream < GLVIDEO_OVERLAYS);
   if (!Use(p)) {
      return true;   /* nothing is drawn after a fault */
   }
   if (!GLVideo_Frame(p, frame)) {
      return false;
   }
   p->redrawNeeded = true;
   Redraw(p);
   return true;
}

// Only requests a redraw; the 3D boxes are painted by the next Redraw. False tells the caller that
// this presenter does not draw 3D regions.
bool
OpPresent3D(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t)
{
   GLPresenter *p = Self(sink);
   if (!p->regions3D) {
      return false;
   }
   p->redrawNeeded = true;
   return true;
}

// Stores the reference without copying pixels. The texture and the unpack buffer take the new
// surface's size only at the next Resize.
void
OpSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   Self(sink)->surface = *surface;
}

/* The texture target, the largest size and the upload path; false without OpenGL 1.3. */
bool
SetUpTextureTarget(GLPresenter *p)
{
   if (!GLInfo_VersionAtLeast(1, 3)) {
      Log_Message("GL: the presenter needs OpenGL 1.3.\n");
      return false;
   }
   GLint largest = 0;
   GLB_glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
   // The rectangle target is preferred because it takes any size without power-of-two padding. Its
   // limit may differ from the 2D one, and the smaller of the two is kept.
   if (GLInfo_Has(GLFEATURE_RECTANGLE)) {
      p->texTarget = GL_TEXTURE_RECTANGLE_ARB;
      GLint rect = 0;
      GLB_glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE_ARB, &rect);
      largest = std::min(largest, rect);
      Log_Message("GL: the framebuffer is a rectangle texture.\n");
   } else {
      p->texTarget = GL_TEXTURE_2D;
      Log_Message(GLInfo_Has(GLFEATURE_VERSION_2_0)
                     ? "GL: the framebuffer is a 2D texture of any size.\n"
                     : "GL: the framebuffer is a 2D texture of powers of two.\n");
   }
   p->texTargetCopy = p->texTarget;
   p->maxTexture = largest;
   // Uploads through a buffer need both the option, which is off by default, and the driver's
   // support.
   p->pixelBuffer = Config_GetBool(false, "remoteConsole.gl.pixelBufferUploads") &&
                    GLInfo_Has(GLFEATURE_PIXEL_BUFFER_OBJECT);
   return true;
}

/* The display's pixel layout, from the host desktop's mode. */

}  // namespace

bool
GLPresenter_Use(GLPresenter *p)
{
   return Use(p);
}

void
GLPresenter_SteadyState(GLPresenter *p)
{
   SteadyState(p);
}

// Reads the option on the first call only. The pointer lets a caller change the flags at run time,
// and Redraw looks at them each time.
uint32_t *
GLPresenter_DebugFlags(void)
{
   if (presenterDebug == nullptr) {
      presenterDebug = new GLPresenterOption{"remoteConsole.gl.presenterDebug", 0};
      presenterDebug->flags = (uint32_t)Config_GetLong(0, "%s", presenterDebug->name);
   }
   return &presenterDebug->flags;
}

// Takes a window from the source and creates the context on it, shared with the 3D device's
// context when there is one, so that Draw3DBox can use the device's textures. Returns 0 on
// failure.
PlatHwnd
GLPresenter_CreateContext(GLPresenter *p, const PresenterWindowSource *source, GL3DDevice *device,
                          bool doubleBuffered)
{
   // Copied before anything can fail, because GLPresenter_ReleaseContext needs giveBack from it.
   p->source = *source;
   PlatHwnd window = source->take != nullptr ? source->take(source->ctx) : 0;
   if (window == 0) {
      Log_Message("GL: no window for the presenter.\n");
      return 0;
   }
   if (!GLContext_Create(&p->context, window, device != nullptr ? &device->context : nullptr,
                         doubleBuffered)) {
      GLPresenter_ReleaseContext(p);
      return 0;
   }
   return window;
}

void
GLPresenter_ReleaseContext(GLPresenter *p)
{
   // Read before the release, so that returning the window does not depend on what the release
   // leaves in the record. The context goes first, while the window is still held.
   PlatHwnd window = p->context.window;
   GLContext_Release(&p->context);
   if (window != 0 && p->source.giveBack != nullptr) {
      p->source.giveBack(p->source.ctx, window);
   }
}

// The release function serves as the type mark. It is cleared by OpRelease, so a released record
// is no longer recognised.
bool
GLPresenter_Is(const DisplaySink *sink)
{
   return sink != nullptr && sink->release == &OpRelease;
}

// Returns NULL, with the window handle 0, when OpenGL is off or not initialised, no window or
// context is to be had, or the driver is too old. On success the presenter still needs a surface
// and a mode before it shows anything.
GLPresenter *
GLPresenter_Create(const PresenterWindowSource *source, PlatHwnd *outWindow, GL3DDevice *device)
{
   DISPLAY_VERIFY(source != nullptr);
   if (outWindow != nullptr) {
      *outWindow = 0;
   }
   if (GLInfo_GetFault() != nullptr || !GLInfo_IsInitialised()) {
      return nullptr;
   }
   GLPresenter *p = static_cast<GLPresenter *>(calloc(1, sizeof(GLPresenter)));
   DISPLAY_VERIFY(p != nullptr);
   // calloc runs no constructors, so the region is constructed in place; each path that ends the
   // presenter must destroy it by hand.
   new (&p->dirty) Region();
   (void)GLPresenter_DebugFlags();
   DisplaySink &s = p->sink;
   s.release = OpRelease;
   s.setMode = OpSetMode;
   s.setColourMap = OpSetColourMap;
   s.updateRect = OpUpdateRect;
   s.endUpdate = OpEndUpdate;
   s.fillRect = OpFillRect;
   s.copyRect = OpCopyRect;
   s.defineCursor = OpDefineCursor;
   s.moveCursor = OpMoveCursor;
   s.showCursor = OpShowCursor;
   s.scaleChanged = OpScaleChanged;
   s.op15 = OpPresent3D;
   s.videoFrame = OpVideoFrame;
   s.setSurface = OpSetSurface;
   s.caps.flags = SINKCAP_ANY_FORMAT | SINKCAP_OWN_CURSOR | SINKCAP_OWN_SCALING;
   Presenter_DesktopCaps(&s.caps);
   p->scaleX = p->scaleY = 1.0;
   p->device = device;
   PlatHwnd window = GLPresenter_CreateContext(p, source, device, true);
   bool ok = window != 0;
   // Detection runs once per initialisation, and SetUpTextureTarget relies on its version and
   // features.
   if (ok && !GLInfo_IsDetected()) {
      GLInfo_Detect();
   }
   ok = ok && Use(p) && SetUpTextureTarget(p);
   if (!ok) {
      // With no window, GLPresenter_CreateContext has already cleaned up after itself. The release
      // has to come before free because it reads the record.
      if (window != 0) {
         GLPresenter_ReleaseContext(p);
      }
      p->dirty.~Region();
      free(p);
      return nullptr;
   }
   p->regions3D = true;
   // 3D regions are turned off only when all three hold: several monitors, this vendor, and no
   // option to keep them.
   if (PlatSys_GetSystemMetrics(80 /* SM_CMONITORS */) > 1 &&
       GLInfo_VendorContains(kNo3DRegionsVendor) &&
       !Config_GetBool(false, "remoteConsole.gl.keep3DRegions")) {
      p->regions3D = false;
   }
   GLB_glDrawBuffer(GL_BACK);
   if (outWindow != nullptr) {
      *outWindow = window;
   }
   return p;
}
