/*
 * displayLayer.cpp --
 *
 *    The console's display layer (see displayLayer.h): its start and stop,
 *    the mode and the surfaces behind it, the primary's entry points, the
 *    console's display flags and the precondition that gates scaling.
 */
#include "remote-console/display/displayLayer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "lib/mks/displayCounter.h"
#include "log/log.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platFileMapping.h"
#include "lib/mks/displayModel.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displaySource.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/display/movieSink.h"
#include "remote-console/display/screenFb.h"
#include "remote-console/display/screenshotSink.h"
#include "remote-console/display/softwarePrimary.h"
#include "remote-console/d3d/d3dDisplay.h"
#include "remote-console/d3d/d3dPresenter.h"
#include "remote-console/render/display3d.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/rfb/rfbViewerEndpoint.h"
#include "remote-console/rfb/rfbViewerRegistry.h"
#include "lib/mks/hidInput.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/plugin/pluginSink.h"
#include "thread/vthread.h"

namespace {

std::atomic<uint32_t> surfaceCounter{0};
uint32_t paletteSetting;

struct DisplayLayerState {
   bool up;
   bool accelerated;
   bool drawingSuspended;
   DisplayHub hub;
   SoftwarePrimary *primary;
   Display3D *primary3d;   /* the same object when it is 3D-capable */
   HidConsumer *hidConsumer;
};

std::atomic<bool> available3D{true};

DisplayLayerState layer;
std::atomic<uint64_t> *updateCounter;

/* The host's desktop is not in a palette mode (OpenGL presenters need true colour). */
bool
DisplayHostCanAccelerate(void)
{
   PlatDisplayMode desktop = {};
   desktop.dmSize = 220;
   return !PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &desktop) ||
          desktop.dmBitsPerPel == 0 || desktop.dmBitsPerPel > 8;
}

/* Every entry point names itself when another thread calls it. */
#define DISPLAY_ENTRY() DisplayCheckThread(__LINE__)

void
DisplayCheckThread(int line)
{
   if (VThread_GetCurrentId() != 1) {
      const char *name = VThread_GetCurrentName();
      Log_Message("Display: line %d called on thread \"%s\".\n", line,
                  name != nullptr ? name : "?");
   }
}

DisplaySink *
PrimarySink()
{
   DISPLAY_VERIFY(layer.up && layer.primary != nullptr);
   return &layer.primary->source.ops.sink;
}

void
AttachScreenshotSink(void)
{
   ScreenshotConfig config;
   if (!ScreenshotSink_ReadConfig(&config)) {
      return;
   }
   ScreenshotSink *sink = ScreenshotSink_Create(&config);
   if (sink == nullptr) {
      Log_Message("Display: no screenshots of \"%s\".\n", config.path);
   } else {
      DisplayHub_Attach(&layer.hub, HUB_KIND_SCREENSHOT, &sink->sink);
      DisplayMode mode;
      Display_GetMode(&mode);
      Display_UpdateRect(&sink->sink, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   }
   free(const_cast<char *>(config.path));
}

/* The viewers' keys and pointer, delivered by the HID queues, go the way of the console's own. */
void
HidKey(void *, uint16_t scanCode, bool pressed)
{
   InputRoute_Key(scanCode, pressed);
}

void
HidPointer(void *, const PointerEvent *event)
{
   InputRoute_Pointer(event);
}

/* The recording of "remoteConsole.movie.path", when one is configured. */
void
AttachMovieSink(void)
{
   MovieConfig config;
   if (!MovieSink_ReadConfig(&config)) {
      return;
   }
   if (Display_AttachMovieSink(&config) == nullptr) {
      Log_Message("Display: no movie of \"%s\".\n", config.path);
   }
   free(const_cast<char *>(config.path));
}

}  // namespace

bool
Display_Start(void)
{
   DISPLAY_ENTRY();
   DISPLAY_VERIFY(!layer.up);
   /* Accelerated presentation needs OpenGL; a 3D-capable primary is made only when asked for. */
   bool want3D = Config_GetBool(false, "remoteConsole.display.3d");
   layer.accelerated = Config_GetBool(false, "remoteConsole.display.accelerated");
   if (layer.accelerated && !DisplayHostCanAccelerate()) {
      Log_Message("Display: the host's display cannot be drawn with OpenGL (a palette mode); "
                  "accelerated presentation is off.\n");
      layer.accelerated = false;
   }
   if (layer.accelerated && !GLInfo_Init()) {
      Log_Warning("Display: OpenGL cannot be initialised; accelerated presentation is "
                  "switched off.\n");
      layer.accelerated = false;
   }
   layer.primary3d = nullptr;
   if (want3D) {
      Display3DD3D *d3d = Display3D_CreateD3D();
      if (d3d == nullptr) {
         Log_Message("Display: no Direct3D 9 primary; the software primary serves.\n");
      } else {
         layer.primary3d = &d3d->base;
         layer.primary = &d3d->base.primary;
      }
   }
   if (layer.primary == nullptr) {
      layer.primary = SoftwarePrimary_Create();
   }
   if (layer.primary == nullptr) {
      Log_Message("Display: no primary display could be created.\n");
      return false;
   }
   memset(&layer.hub, 0, sizeof layer.hub);
   DisplayHub_Init(&layer.hub, &layer.primary->source.ops.sink);
   layer.up = true;
   layer.drawingSuspended = false;
   DisplayMode mode;
   if (!PixelOps_CompleteMode(&mode, 640, 480, 24, false)) {
      Panic_ConsoleAbort("ASSERT %s:%d the initial mode cannot be completed\n", __FILE__,
                         __LINE__);
   }
   if (!Display_SetMode(&mode)) {
      Panic_ConsoleAbort("ASSERT %s:%d no surface for the initial mode\n", __FILE__, __LINE__);
   }
   Display_PrimaryUpdateRect(0, 0, 640, 480);
   AttachScreenshotSink();
   AttachMovieSink();
   PluginSink_AttachConfigured(&layer.hub);
   ScreenFb_Init();
   const HidConsumerCallbacks consumers = {HidKey, HidPointer, nullptr};
   layer.hidConsumer = HidConsumer_Create(&consumers);
   if (!RfbViewerEndpoint_Start()) {
      Log_Warning("Display: remote viewers cannot connect.\n");
   }
   if (layer.primary3d != nullptr && !layer.primary3d->ops3d.start3D(layer.primary3d, 0)) {
      Log_Message("Display: the 3D device cannot be started; the primary draws in software.\n");
   }
   Log_Message("Display: started with the %s primary.\n",
               layer.primary3d != nullptr ? "Direct3D 9" : "software");
   return true;
}

void
Display_Stop(void)
{
   DISPLAY_ENTRY();
   if (!layer.up) {
      return;
   }
   RfbViewerEndpoint_Stop();
   RfbViewerRegistry_StopAll();
   HidConsumer_Destroy(layer.hidConsumer);
   layer.hidConsumer = nullptr;
   /* Consumers first (their sources then have no children), the primary with the hub. */
   for (HubListNode *node = layer.hub.live; node != nullptr;) {
      HubAttachment *a = node->item;
      node = node->next;
      if (HubAttachment_IsConsumer(a)) {
         DisplayHub_Detach(&layer.hub, a);
         node = layer.hub.live;
      }
   }
   DisplayHub_FreeDetached(&layer.hub);
   if (layer.primary3d != nullptr) {
      layer.primary3d->ops3d.stop3D(layer.primary3d, true, false);
   }
   DisplayHub_Destroy(&layer.hub);
   layer.primary = nullptr;
   layer.primary3d = nullptr;
   ScreenFb_Shutdown();
   layer.up = false;
}

bool
Display_IsUp(void)
{
   return layer.up;
}

void
Display_Pump(void)
{
   if (layer.up) {
      DisplayHub_FreeDetached(&layer.hub);
      ScreenFb_Pump();
      RfbViewerRegistry_Pump();
   }
}

DisplayHub *
Display_GetHub(void)
{
   return layer.up ? &layer.hub : nullptr;
}

DisplaySource *
Display_GetPrimary(void)
{
   return layer.up ? &layer.primary->source : nullptr;
}

void
Display_GetMode(DisplayMode *out)
{
   DISPLAY_ENTRY();
   DISPLAY_VERIFY(out != nullptr);
   *out = layer.hub.mode;
}

void
Display_InstallSurface(const SurfaceRef *surface, const DisplayMode *mode)
{
   DISPLAY_ENTRY();
   DisplaySource *p = &layer.primary->source;
   DISPLAY_VERIFY(layer.up && surface != nullptr && mode != nullptr);
   p->ops.setSurface(p, surface);
   DisplayHub_SetMode(&layer.hub, mode);
   PrimarySink()->setMode(PrimarySink(), mode);
   if (mode->visual == DISPLAY_VISUAL_PSEUDO && p->colourCount != 0) {
      uint8_t flags = COLOURMAP_CHANGED | (Display_PaletteFlag() ? COLOURMAP_PALETTE_SETTING : 0);
      ColourMapEntry colours[256];
      memcpy(colours, p->colours, sizeof colours);
      PrimarySink()->setColourMap(PrimarySink(), colours, p->colourCount, &flags);
   }
}

bool
Display_SetMode(const DisplayMode *mode)
{
   DISPLAY_ENTRY();
   DISPLAY_VERIFY(mode != nullptr);
   const DisplayMode &now = layer.hub.mode;
   uint32_t size = std::max<uint32_t>(now.bytesPerLine * now.height,
                                      mode->frameOffset + mode->bytesPerLine * mode->height);
   SurfaceRef surface;
   if (!DisplaySurface_Alloc(size, &surface)) {
      return false;
   }
   Display_InstallSurface(&surface, mode);
   return true;
}

void
Display_UpdateRect(DisplaySink *object, int32_t x, int32_t y, int32_t width, int32_t height)
{
   DISPLAY_ENTRY();
   if (object == nullptr) {
      return;
   }
   Rect r, bound = {0, 0, (int32_t)layer.hub.mode.width, (int32_t)layer.hub.mode.height};
   Rect_FromXYWH(&r, x, y, width, height);
   if (!Rect_Intersect(&r, &r, &bound)) {
      return;
   }
   DisplayHub_OnlyTo(&layer.hub, object);
   PrimarySink()->updateRect(PrimarySink(), r.left, r.top, r.right, r.bottom);
   PrimarySink()->endUpdate(PrimarySink());
   DisplayHub_OnlyToEnd(&layer.hub, object);
   DisplayHub_FreeDetached(&layer.hub);
}

bool
Display_RemoveObject(DisplaySink *sink)
{
   DISPLAY_ENTRY();
   if (sink == nullptr) {
      return true;
   }
   HubAttachment *a = DisplayHub_FindAttachment(&layer.hub, sink);
   if (a == nullptr) {
      return false;
   }
   DisplayHub_Detach(&layer.hub, a);
   return true;
}

void
Display_PrimaryUpdateRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   DISPLAY_ENTRY();
   DisplaySink *p = PrimarySink();
   DISPLAY_VERIFY(p->updateRect != nullptr);
   p->updateRect(p, left, top, right, bottom);
}

void
Display_PrimaryEndUpdate(void)
{
   DISPLAY_ENTRY();
   if (updateCounter == nullptr) {
      updateCounter = DisplayCounter_Get("display.updates");
   }
   updateCounter->fetch_add(1);
   DisplaySink *p = PrimarySink();
   DISPLAY_VERIFY(p->endUpdate != nullptr);
   p->endUpdate(p);
}

uint64_t
Display_UpdateCount(void)
{
   return DisplayCounter_Read("display.updates");
}

bool
Display_PostVideoFrame(const VideoFrame *frame)
{
   DISPLAY_ENTRY();
   DisplaySink *p = PrimarySink();
   DISPLAY_VERIFY(frame != nullptr && p->videoFrame != nullptr);
   return p->videoFrame(p, frame);
}

void
Display_PrimaryPresent(uint64_t key, const Rect *boxes, const Point *origins, int32_t count)
{
   DISPLAY_ENTRY();
   Display3D *p = layer.up ? layer.primary3d : nullptr;
   if (p == nullptr || !p->ops3d.is3DActive(p) || count <= 0) {
      return;   /* the software primary has nothing to present */
   }
   std::vector<PresentRect> rects((size_t)count);
   for (int32_t i = 0; i < count; i++) {
      rects[i] = {boxes[i].left, boxes[i].top, boxes[i].right - boxes[i].left,
                  boxes[i].bottom - boxes[i].top, origins[i].x, origins[i].y};
   }
   SurfaceImage image = {(uint32_t)key, 0, 0};
   p->ops3d.present(p, &image, (uint32_t)count, rects.data());
}

void
Display_PrimaryReadback(uint64_t key, const Rect *rect, const Point *origin)
{
   DISPLAY_ENTRY();
   Display3D *p = layer.up ? layer.primary3d : nullptr;
   if (p == nullptr || !p->ops3d.is3DActive(p) || rect == nullptr || origin == nullptr) {
      return;
   }
   PresentRect one = {rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                      origin->x, origin->y};
   SurfaceImage image = {(uint32_t)key, 0, 0};
   Display3D_ReadbackFor(p, &image, 1, &one);
}

Display3D *
Display_Get3DPrimary(void)
{
   return layer.up ? layer.primary3d : nullptr;
}

bool
Display_3DAvailable(void)
{
   return available3D.load();
}

void
Display_Set3DAvailable(bool on)
{
   available3D.store(on);
}

bool
Display_RecoverDevice(void)
{
   DISPLAY_ENTRY();
   Display3D *p = layer.up ? layer.primary3d : nullptr;
   if (p == nullptr || p->flavour != DISPLAY3D_D3D) {
      return false;
   }
   std::vector<D3DPresenter *> presenters;
   for (HubListNode *node = layer.hub.live; node != nullptr; node = node->next) {
      if (D3DPresenter_Is(node->item->sink)) {
         presenters.push_back(reinterpret_cast<D3DPresenter *>(node->item->sink));
      }
   }
   for (D3DPresenter *presenter : presenters) {
      D3DPresenter_ReleaseBuffers(presenter);
   }
   if (!D3DDisplay_Reset(reinterpret_cast<Display3DD3D *>(p))) {
      Log_Message("Display: the Direct3D 9 device cannot be brought back.\n");
      p->ops3d.notify3DLost(p);
      return false;
   }
   for (D3DPresenter *presenter : presenters) {
      D3DPresenter_SetUpBuffers(presenter);
   }
   return true;
}

void
Display_GetPointerPosition(int32_t *x, int32_t *y)
{
   DISPLAY_ENTRY();
   DISPLAY_VERIFY(x != nullptr && y != nullptr);
   *x = 0;
   *y = 0;
   Layer *cursor = DisplayModel_IsUp() ? Layer_Get(LAYER_CURSOR) : nullptr;
   Point p;
   if (cursor != nullptr && Layer_HotSpotPosition(cursor, nullptr, &p)) {
      *x = p.x;
      *y = p.y;
   }
}

bool
Display_Accelerated(void)
{
   return layer.accelerated;
}

void
Display_SetAccelerated(bool on)
{
   layer.accelerated = on;
}

bool
Display_DrawingSuspended(void)
{
   return layer.drawingSuspended;
}

void
Display_SetDrawingSuspended(bool on)
{
   layer.drawingSuspended = on;
}

bool
Display_ScalingAllowed(void)
{
   return Config_GetBool(true, "remoteConsole.display.allowScaling");
}

bool
Display_PaletteFlag(void)
{
   return paletteSetting == 1;
}

bool
DisplaySurface_Alloc(uint32_t size, SurfaceRef *out)
{
   DISPLAY_VERIFY(out != nullptr);
   DISPLAY_VERIFY(size != 0);
   memset(out, 0, sizeof *out);
   char *name = nullptr;
   if (asprintf(&name, "rcSurface-%d-%u", (int)getpid(), surfaceCounter.fetch_add(1)) < 0) {
      Log_Warning("Display: no memory for a surface name.\n");
      return false;
   }
   PlatFileMapping *section = PlatFileMapping_Create(name, PLAT_MAPPING_READWRITE, size);
   uint32_t err = PlatError_GetLast();
   void *memory = nullptr;
   if (section != nullptr && err != ERROR_ALREADY_EXISTS) {
      memory = PlatFileMapping_MapView(section, PLAT_FILE_MAP_ALL_ACCESS, 0, 0);
      if (memory == nullptr) {
         err = PlatError_GetLast();
      }
   } else if (section != nullptr) {
      err = ERROR_ALREADY_EXISTS;
   }
   if (memory == nullptr) {
      Log_Warning("Display: the surface \"%s\" of %u bytes could not be made: %s (%u).\n", name,
                  size, Err_CodeToText((Err_Number)err), err);
      if (section != nullptr) {
         (void)PlatFileMapping_Close(section);
      }
      free(name);
      return false;
   }
   out->memory = static_cast<uint8_t *>(memory);
   out->size = size;
   out->section = section;
   out->name = name;
   return true;
}

void
DisplaySurface_Release(SurfaceRef *surface)
{
   DISPLAY_VERIFY(surface != nullptr);
   if (surface->memory != nullptr) {
      DISPLAY_VERIFY(surface->section != nullptr);
      (void)PlatFileMapping_UnmapView(surface->memory);
      (void)PlatFileMapping_Close(surface->section);
   }
   free(surface->name);
   surface->name = nullptr;
   surface->section = nullptr;
   surface->memory = nullptr;
   surface->size = 0;
}
