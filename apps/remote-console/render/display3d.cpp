/*
 * display3d.cpp --
 *
 *    The 3D-capable primary's shared operations (forwarding, capability
 *    table, present with its read-back) and its OpenGL flavour (see
 *    display3d.h).
 */
#include "remote-console/render/display3d.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/render/glInfo.h"
#include "thread/vthread.h"

namespace {

GLRendererCreateFn glRendererCreate;
GLRendererDestroyFn glRendererDestroy;

Display3D *
Self(DisplaySink *sink)
{
   return reinterpret_cast<Display3D *>(sink);
}

/* The renderer a command goes to: the OpenGL flavour forwards only while ready. */
Renderer3D *
Target(Display3D *p)
{
   if (p->renderer == nullptr || (p->flavour == DISPLAY3D_GL && p->state != GL3D_READY)) {
      return nullptr;
   }
   return p->renderer;
}

template <auto Slot>
struct Forward;
template <class... A, void (*Renderer3DOps::*Slot)(Renderer3D *, A...)>
struct Forward<Slot> {
   static void Call(Display3D *p, A... args)
   {
      Renderer3D *r = Target(p);
      if (r != nullptr && r->ops.*Slot != nullptr) {
         (r->ops.*Slot)(r, args...);
      }
   }
};

/* Slot 5: every sink of the primary in the hub's order, then the finish. */
void
Present(Display3D *p, const SurfaceImage *image, uint32_t count, const PresentRect *rects)
{
   if (p->renderer == nullptr) {
      return;
   }
   bool refused = false;
   DisplaySource *source = &p->primary.source;
   if (source->hub != nullptr && source->attachment != nullptr && p->presentToSink != nullptr) {
      DisplayHubIter iter;
      DisplayHub_IterBegin(source->hub, &iter, source->attachment);
      for (DisplaySink *sink; (sink = DisplayHub_IterNext(source->hub, &iter)) != nullptr;) {
         if (!p->presentToSink(p->renderer, sink, image, count, rects)) {
            refused = true;
         }
      }
      DisplayHub_IterEnd(source->hub, &iter);
   }
   if (p->presentFinish != nullptr) {
      p->presentFinish(p->renderer, image, count, rects, refused);
   }
}

/* OpenGL flavour. */

Display3DGL *
GL(Display3D *p)
{
   return reinterpret_cast<Display3DGL *>(p);
}

void
GLTearDown(Display3DGL *p)
{
   if (p->base.renderer != nullptr && glRendererDestroy != nullptr) {
      glRendererDestroy(p->base.renderer);
   }
   p->base.renderer = nullptr;
   if (p->device.context.context != 0 || p->device.context.window != 0) {
      PlatHwnd window = p->device.context.window;
      GLContext_Release(&p->device.context);
      if (window != 0) {
         PlatWnd_Destroy(window);
      }
   }
   p->device.context = {};
}

void
GLOff(Display3DGL *p)
{
   p->base.state = GL3D_OFF;
   p->device.context = {};
   p->base.recordedAvailable = 0;
}

void
GLFillFromRenderer(Display3D *p, DevCapEntry *entry)
{
   if (p->renderer != nullptr && p->renderer->ops.getDevCap != nullptr) {
      p->renderer->ops.getDevCap(p->renderer, entry);
   }
}

/* The presenters' view of the renderer's shared textures (its slot 32). */
bool
GLSurfaceTexture(GL3DDevice *device, uint64_t key, uint32_t *texture, uint32_t *target,
                 uint32_t *width, uint32_t *height)
{
   Display3DGL *p = reinterpret_cast<Display3DGL *>(reinterpret_cast<uint8_t *>(device) -
                                                    offsetof(Display3DGL, device));
   SurfaceTexture3D t = {(uint32_t)key, 0, 0, 0, 0, 0};
   p->base.ops3d.surfaceGetTexture(&p->base, &t);
   *texture = t.name;
   *target = t.target;
   *width = t.width;
   *height = t.height;
   return t.valid != 0;
}

bool
GLStart3D(Display3D *self, PlatHwnd parent)
{
   Display3DGL *p = GL(self);
   const char *thread = VThread_GetCurrentName();
   Log_Message("Display3D: start (thread \"%s\").\n", thread != nullptr ? thread : "?");
   if (!Display_3DAvailable()) {
      if (self->state == GL3D_READY) {
         self->state = GL3D_LOST;
      } else if (self->state == GL3D_SUSPENDED) {
         GLOff(p);
      }
      return false;
   }
   if (self->state == GL3D_READY) {
      return true;
   }
   if (self->state == GL3D_LOST) {
      GLTearDown(p);
      self->state = GL3D_OFF;
   }
   self->recordedAvailable = 0;
   PlatHwnd window = GLWindow_CreateHidden(parent);
   if (!GLContext_Create(&p->device.context, window, nullptr, false)) {
      Log_Message("Display3D: no OpenGL context for the 3D device.\n");
      PlatWnd_Destroy(window);
      GLOff(p);
      return false;
   }
   self->recordedAvailable = Display_3DAvailable() ? 1 : 0;
   SurfaceRef params = {};
   self->primary.source.ops.getSurface(&self->primary.source, &params);
   self->renderer = glRendererCreate != nullptr ? glRendererCreate(&params, &p->device.context) : nullptr;
   if (self->renderer == nullptr) {
      Log_Message("Display3D: no OpenGL renderer.\n");
      GLContext_Release(&p->device.context);
      PlatWnd_Destroy(window);
      GLOff(p);
      return false;
   }
   self->state = GL3D_READY;
   Display3D_FillCaps(self, GLFillFromRenderer);
   return true;
}

void
GLStop3D(Display3D *self, bool quiet, bool keepSuspended)
{
   Display3DGL *p = GL(self);
   Log_Message("Display3D: stop%s%s.\n", quiet ? " (quiet)" : "",
               keepSuspended ? " (kept suspended)" : "");
   switch (self->state) {
   case GL3D_READY:
   case GL3D_LOST:
      if (!quiet && !Display_3DAvailable()) {
         self->state = GL3D_LOST;
         return;
      }
      GLTearDown(p);
      if (keepSuspended) {
         self->state = GL3D_SUSPENDED;
      } else {
         GLOff(p);
      }
      return;
   case GL3D_SUSPENDED:
      if (quiet || !keepSuspended) {
         GLOff(p);
      }
      return;
   default:
      return;
   }
}

bool
GLIsActive(Display3D *p)
{
   return p->state == GL3D_READY || p->state == GL3D_SUSPENDED;
}

bool
GLIsReady(Display3D *p)
{
   return p->state == GL3D_READY;
}

void *
GLDevice(Display3D *p)
{
   return p->state == GL3D_READY ? &GL(p)->device : nullptr;
}

bool
GLNeedsRestart(Display3D *p)
{
   return (Display_3DAvailable() ? 1 : 0) != p->recordedAvailable;
}

void
GLNotifyLost(Display3D *p)
{
   if (p->state == GL3D_SUSPENDED) {
      GLOff(GL(p));
   } else if (p->state == GL3D_READY || p->state == GL3D_LOST) {
      p->state = GL3D_LOST;
   }
}

void
GLGetDevCap(Display3D *p, DevCapEntry *entry)
{
   Display3D_GetDevCap(p, GLIsActive(p), entry);
}

void
GLRelease(DisplaySink *sink)
{
   Display3D *p = Self(sink);
   Log_Message("Display3D: the OpenGL primary is released.\n");
   if (!GLInfo_GetFault()) {
      p->recordedAvailable = 0;
   }
   p->saved.sink.release(sink);
}

}  // namespace

void
Display3D_FillForwarding(Display3DOps *ops)
{
#define PQ_FORWARD(slot) ops->slot = Forward<&Renderer3DOps::slot>::Call
   PQ_FORWARD(contextDefine);
   PQ_FORWARD(contextDestroy);
   PQ_FORWARD(surfaceDefine);
   PQ_FORWARD(surfaceDestroy);
   PQ_FORWARD(clear);
   PQ_FORWARD(surfaceReadback);
   PQ_FORWARD(setRenderState);
   PQ_FORWARD(setRenderTarget);
   PQ_FORWARD(surfaceCopy);
   PQ_FORWARD(surfaceStretchBlt);
   PQ_FORWARD(surfaceDma);
   PQ_FORWARD(setTextureState);
   PQ_FORWARD(setTransform);
   PQ_FORWARD(setZRange);
   PQ_FORWARD(setMaterial);
   PQ_FORWARD(setLightData);
   PQ_FORWARD(setLightEnabled);
   PQ_FORWARD(setViewport);
   PQ_FORWARD(setClipPlane);
   PQ_FORWARD(shaderDefine);
   PQ_FORWARD(shaderDestroy);
   PQ_FORWARD(setShader);
   PQ_FORWARD(setShaderConst);
   PQ_FORWARD(drawPrimitives);
   PQ_FORWARD(setScissorRect);
   PQ_FORWARD(beginQuery);
   PQ_FORWARD(endQuery);
   PQ_FORWARD(waitForQuery);
   PQ_FORWARD(surfaceGetSize);
   PQ_FORWARD(surfaceTransfer);
   PQ_FORWARD(surfaceGetTexture);
#undef PQ_FORWARD
   ops->present = Present;
}

void
Display3D_FillCaps(Display3D *p, void (*fill)(Display3D *, DevCapEntry *))
{
   memset(p->caps, 0, sizeof p->caps);
   for (uint32_t i = 0; i < DEVCAP_COUNT; i++) {
      p->caps[i].index = i;
      fill(p, &p->caps[i]);
   }
}

void
Display3D_GetDevCap(Display3D *p, bool active, DevCapEntry *entry)
{
   DISPLAY_VERIFY(entry != nullptr);
   if (!active || entry->index >= DEVCAP_COUNT) {
      entry->value = 0;
      entry->valid = 0;
      return;
   }
   const DevCapEntry &e = p->caps[entry->index];
   DISPLAY_VERIFY(e.index == entry->index);
   *entry = e;
}

void
Display3D_ReadbackFor(Display3D *p, const SurfaceImage *image, uint32_t count,
                      const PresentRect *rects)
{
   Renderer3D *r = p->renderer;
   if (r == nullptr || r->ops.surfaceReadback == nullptr) {
      return;
   }
   const DisplayMode &mode = p->primary.source.mode;
   ReadbackRequest request = {};
   request.sid = image->sid;
   request.memory = p->primary.source.surface.memory != nullptr
                       ? p->primary.source.surface.memory + mode.frameOffset
                       : nullptr;
   request.pitch = mode.bytesPerLine;
   request.bitsPerPixel = mode.bitsPerPixel;
   request.depth = mode.depth;
   request.width = mode.width;
   request.height = mode.height;
   request.boxCount = count;
   if (request.memory == nullptr) {
      return;
   }
   r->ops.surfaceReadback(r, &request, rects);
}

void
Display3D_SetGLRendererFactory(GLRendererCreateFn create, GLRendererDestroyFn destroy)
{
   glRendererCreate = create;
   glRendererDestroy = destroy;
}

bool
Display3D_InitGL(Display3DGL *p)
{
   if (!SoftwarePrimary_Init(&p->base.primary)) {
      return false;
   }
   p->base.saved = p->base.primary.source.ops;
   p->base.primary.source.ops.sink.release = GLRelease;
   p->base.flavour = DISPLAY3D_GL;
   Display3DOps &ops = p->base.ops3d;
   Display3D_FillForwarding(&ops);
   ops.getDevCap = GLGetDevCap;
   ops.start3D = GLStart3D;
   ops.stop3D = GLStop3D;
   ops.is3DActive = GLIsActive;
   ops.is3DReady = GLIsReady;
   ops.get3DDevice = GLDevice;
   ops.needs3DRestart = GLNeedsRestart;
   ops.notify3DLost = GLNotifyLost;
   p->base.state = GL3D_OFF;
   p->device.surfaceGetTexture = GLSurfaceTexture;
   return true;
}

Display3DGL *
Display3D_CreateGL(void)
{
   const char *thread = VThread_GetCurrentName();
   Log_Message("Display3D: an OpenGL primary is made (thread \"%s\").\n",
               thread != nullptr ? thread : "?");
   Display3DGL *p = static_cast<Display3DGL *>(calloc(1, sizeof(Display3DGL)));
   DISPLAY_VERIFY(p != nullptr);
   if (!Display3D_InitGL(p)) {
      free(p);
      return nullptr;
   }
   return p;
}
