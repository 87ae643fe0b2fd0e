/*
 * displayLayer.cpp --
 *
 *    The display back-end layer (contract and state machine in
 *    displayLayer.h): start-up and the back end's choice, modes and the
 *    framebuffer section, clipped updates, the cursor, the objects and the
 *    accelerated presentation switches.
 */
#include "qor/display/displayLayer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platDesktop.h"
#include "qor/display/displayLayerInt.h"
#include "qor/display/outputs.h"
#include "qor/input/displayLink.h"
#include "qor/input/pointerSync.h"
#include "qor/input/screenView.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"
#include "qor/ui/uiGlue.h"
#include "thread/vthread.h"

namespace {

enum : int64_t { DEACTIVATE_DELAY_US = 10000000 };

struct Layer {
   bool up;
   DisplayMode currentMode;
   DisplayLayerState s;
   int32_t cursorX, cursorY;
   DisplayObject *uiWindow;
   int screenCount;
   void *fbView;            // the section last handed to the back end (it owns it)
   uint32_t fbSize;
   uint32_t maxWidth, maxHeight, maxDisplays;
};
Layer layer;

DisplayCoreConfig coreConfig;
DisplayBackEndMaker accelMaker = nullptr;
DisplayBackEndMaker plainMaker = nullptr;
int32_t mainThreadId = 1;

/* ---- scheduling on the main thread ---- */

/*
 * A scheduled hop is owned by its list entry: whoever takes it out of the
 * list under hopLock (the callback when it runs, a removal, the layer's
 * exit) frees it. A callback that finds its hop gone was cancelled.
 */
struct PollHop {
   DisplayDeferredFn fn;
   void *data;
};
std::mutex hopLock;
std::vector<PollHop *> hops;

/* Takes hop out of the list; false when it was no longer there. */
bool
TakeHop(PollHop *hop)
{
   std::lock_guard<std::mutex> hold(hopLock);
   auto it = std::find(hops.begin(), hops.end(), hop);
   if (it == hops.end()) {
      return false;
   }
   hops.erase(it);
   return true;
}

void
PollHopRun(void *clientData)
{
   auto *hop = static_cast<PollHop *>(clientData);
   if (!TakeHop(hop)) {
      return;
   }
   DisplayDeferredFn fn = hop->fn;
   void *data = hop->data;
   delete hop;
   fn(data);
}

bool
PollAdd(DisplayDeferredFn fn, void *data, int64_t delayUs)
{
   auto *hop = new PollHop{fn, data};
   {
      std::lock_guard<std::mutex> hold(hopLock);
      hops.push_back(hop);
   }
   if (Poll_AddRealTimeCallback(2, PollHopRun, hop, POLL_REALTIME, delayUs,
                                Main_GetGlobalLock()) != 0) {
      if (TakeHop(hop)) {
         delete hop;
      }
      return false;
   }
   return true;
}

bool
PollRemove(DisplayDeferredFn fn, void *data)
{
   PollHop *found = nullptr;
   {
      std::lock_guard<std::mutex> hold(hopLock);
      for (auto it = hops.begin(); it != hops.end(); ++it) {
         if ((*it)->fn == fn && (*it)->data == data) {
            found = *it;
            hops.erase(it);
            break;
         }
      }
   }
   if (found == nullptr) {
      return false;
   }
   /* The loop may have dropped the callback already (a power-off sweep): the hop is ours either way. */
   (void)Poll_RemoveRealTimeCallback(2, PollHopRun, found, POLL_REALTIME);
   delete found;
   return true;
}

/* Cancels every hop still scheduled (the layer goes down). */
void
PollRemoveAll(void)
{
   std::vector<PollHop *> left;
   {
      std::lock_guard<std::mutex> hold(hopLock);
      left.swap(hops);
   }
   for (PollHop *h : left) {
      (void)Poll_RemoveRealTimeCallback(2, PollHopRun, h, POLL_REALTIME);
      delete h;
   }
}

const DisplayScheduler kPollScheduler = {PollAdd, PollRemove};
const DisplayScheduler *scheduler = &kPollScheduler;

bool
OnMainThread(void)
{
   return VThread_GetCurrentId() == mainThreadId;
}

/* The thread check of every operation that "warns first". */
void
Warn(const char *op)
{
   if (layer.s.altPresenter && !OnMainThread()) {
      layer.s.threadWarnings++;
      Log_Message("Display: %s called on thread \"%s\", not the main thread.\n", op,
                  VThread_GetCurrentName());
   }
}

DisplayBackEnd *
Ops(void)
{
   return layer.s.ops;
}

bool
FailureRecorded(void)
{
   return Ops() != nullptr && Ops()->failure[0] != 0;
}

void
PostUi(int severity, const char *text)
{
   if (severity >= 0 && severity < 4) {
      layer.s.messages[severity]++;
   }
   if (coreConfig.postMessage != nullptr) {
      coreConfig.postMessage(severity, text);
   } else {
      Ui_PostMsgOnUiThread(severity, "%s", text);
   }
}

void
BackEndFlush(void)
{
   if (Ops() != nullptr && Ops()->flush != nullptr) {
      Ops()->flush(Ops());
   }
}

void
BackEndSetMode(const DisplayMode *mode)
{
   if (Ops() != nullptr && Ops()->setMode != nullptr) {
      Ops()->setMode(Ops(), mode);
   }
}

void
BackEndDefineCursor(const DisplayCursor *cursor)
{
   if (Ops() != nullptr && Ops()->defineCursor != nullptr) {
      Ops()->defineCursor(Ops(), cursor);
   }
}

bool
BackEndReady3D(void)
{
   return Ops() != nullptr && Ops()->ready3D != nullptr && Ops()->ready3D(Ops());
}

bool
BackEndHasContext(void)
{
   return Ops() != nullptr && Ops()->hasAccelContext != nullptr && Ops()->hasAccelContext(Ops());
}

bool
PlaceCursor(int32_t x, int32_t y, uint32_t placement[6])
{
   return Ops() != nullptr && Ops()->placeCursor != nullptr && layer.s.cursorImage != nullptr &&
          Ops()->placeCursor(Ops(), layer.s.cursorImage, x, y, &layer.currentMode, placement);
}

/* ---- deferred work ---- */

void DeferredDeactivate(void *);

void
DeferredStart(void *)
{
   layer.s.initPending = false;
   Display_Resume3D(nullptr, false);
}

void
DeferredDeactivate(void *)
{
   layer.s.deactivatePending = false;
   if (!layer.s.guest3DActive) {
      Display_Suspend3D(false, 0, 1);
   }
}

void
DeferredRedraw(void *)
{
   Log_Message("Display: redrawing the user interface's window.\n");
   layer.s.redrawPending = false;
   if (layer.uiWindow != nullptr) {
      Display_RecreateUiWindowObject();
   }
}

void
DeferredRefreshCursor(void *data)
{
   Display_RefreshCursor(static_cast<DisplayObject *>(data));
}

void
CancelRedraw(void)
{
   if (layer.s.redrawPending && scheduler->remove(DeferredRedraw, nullptr)) {
      layer.s.redrawPending = false;
   }
}

void
CancelDeactivateAndStart(void)
{
   if (layer.s.deactivatePending && scheduler->remove(DeferredDeactivate, nullptr)) {
      layer.s.deactivatePending = false;
   }
   if (layer.s.initPending && scheduler->remove(DeferredStart, nullptr)) {
      layer.s.initPending = false;
   }
}

DisplayObject *
AddObject(DisplayObject *object, uint32_t kind)
{
   if (object == nullptr) {
      return nullptr;
   }
   if (!DisplayTable_Add(object, kind)) {
      Log_Warning("Display: the object table is full.\n");
      DisplayObject_Free(object);
      return nullptr;
   }
   Display_UpdateRect(object, 0, 0, (int32_t)layer.currentMode.width,
                      (int32_t)layer.currentMode.height);
   return object;
}

/* Re-creates the user interface's window object and cancels a scheduled redraw. */
void
RecreateUiWindow(void)
{
   Display_RecreateUiWindowObject();
   CancelRedraw();
}

void
MakeCaptureObject(void)
{
   const DisplayCaptureConfig &c = coreConfig.capture;
   if (c.target == nullptr || c.target[0] == '\0') {
      return;
   }
   DisplayCaptureRecord r = {};
   r.target = c.target;
   r.word = c.word;
   r.word2 = c.word2;
   if (c.rate > 0) {
      r.mode = 1;
      r.value.rate = c.rate;
   } else if (c.count1 != 0) {
      r.mode = 3;
      r.value.count = c.count1;
   } else if (c.count2 != 0) {
      r.mode = 2;
      r.value.count = c.count2;
   }
   if (AddObject(DisplayObject_MakeCapture(&r), DISPLAY_OBJ_CAPTURE) == nullptr) {
      Log_Warning("Display: the capture object for \"%s\" could not be made.\n", c.target);
   }
}

/* The settings "mks.object<prefix><index>" (an empty prefix: "mks.object<index>"). */
const char *const kNamedPrefixes[] = {"", "Out", nullptr};

void
MakeNamedObjects(void)
{
   for (const char *const *prefix = kNamedPrefixes; *prefix != nullptr; prefix++) {
      for (int i = 0; i < 16; i++) {
         char *value = Config_GetStringOrNull(nullptr, "mks.object%s%d", *prefix, i);
         if (value == nullptr) {
            continue;
         }
         Log_Message("Display: named object %s%d is \"%s\".\n", *prefix, i, value);
         DisplayObject *o = DisplayObject_MakeNamed(value);
         if (o != nullptr && DisplayTable_Add(o, DISPLAY_OBJ_NAMED)) {
            Log_Warning("Display: named object \"%s\" added.\n", value);
         } else {
            if (o != nullptr) {
               DisplayObject_Free(o);
            }
            Log_Warning("Display: no named object \"%s\" can be made here.\n", value);
         }
         free(value);
      }
   }
}

/* Completes 640 x 480 for the first mode; the UI's mode record is read first when it is empty. */
void
FirstMode(DisplayMode *mode)
{
   *mode = DisplayMode{};
   mode->width = 640;
   mode->height = 480;
   if (Ui_CurrentMode()->bpp == 0) {
      Ui_InitModeRecord();
   }
   bool ok = Ui_CurrentMode()->bpp != 0 ? DisplayMode_Complete(mode, 0) : false;
   if (!ok) {
      mode->depth = 24;
      ok = DisplayMode_Complete(mode, UI_MODE_DEPTH_GIVEN);
   }
   if (!ok) {
      Panic("Display: the first mode 640 x 480 cannot be shown.\n");
   }
}

}  // namespace

uint32_t
DisplayLayer_NextSectionNumber(void)
{
   return layer.s.sectionCounter++;
}

DisplayCoreConfig *
Display_CoreConfig(void)
{
   return &coreConfig;
}

void
Display_LoadCoreConfig(void)
{
   coreConfig.presentationCapable = false;   // no accelerated presenter on this host
   coreConfig.switch3D = Config_GetBool(false, "mks.enable3d");
   coreConfig.notice3D = coreConfig.switch3D;
   coreConfig.altPresenterSwitch = Config_GetBool(false, "mks.altPresenter");
   coreConfig.altProbeSucceeds = false;
   coreConfig.keepPlainWindows = Config_GetBool(false, "mks.keepPlainWindows");
   coreConfig.forbidAltWindows = Config_GetBool(false, "mks.noAltWindows");
   coreConfig.presentationType = Config_GetLong(0, "mks.presentationType");
   coreConfig.namedObjects = Config_GetBool(false, "mks.namedObjects");
}

void
Display_SetBackEndMakers(DisplayBackEndMaker accelerated, DisplayBackEndMaker plain)
{
   accelMaker = accelerated;
   plainMaker = plain;
}

const DisplayScheduler *
Display_SetScheduler(const DisplayScheduler *s)
{
   const DisplayScheduler *old = scheduler;
   scheduler = s != nullptr ? s : &kPollScheduler;
   return old;
}

bool
Display_RunOnMainThread(DisplayDeferredFn fn, void *data, int64_t delayUs)
{
   return scheduler->add(fn, data, delayUs);
}

bool
Display_CancelOnMainThread(DisplayDeferredFn fn, void *data)
{
   return scheduler->remove(fn, data);
}

void
Display_SetMainThread(int32_t threadId)
{
   mainThreadId = threadId;
}

void
DisplayLayer_CheckThread(const char *op)
{
   Warn(op);
}

bool
DisplayLayer_OnMainThread(void)
{
   return OnMainThread();
}

void
DisplayLayer_PostUi(int severity, const char *text)
{
   PostUi(severity, text);
}

const DisplayLayerState *
Display_GetState(void)
{
   return &layer.s;
}

bool
Display_IsUp(void)
{
   return layer.up;
}

void
Display_LinkInput(void)
{
   static const DisplayLinkOps kInputLink = {
      Display_GetMode,      Display_UpdateScreen,    Display_BackEndUpdate, Display_BackEndFlush,
      Display_RunOnMainThread, Output_AddByName, Output_Remove,
   };
   DisplayLink_Set(&kInputLink);
}

bool
Display_Init(void)
{
   Display_LinkInput();
   if (layer.up) {
      return true;
   }
   uint32_t counter = layer.s.sectionCounter;
   layer = Layer{};
   layer.s.sectionCounter = counter;
   bool accel = coreConfig.presentationCapable && coreConfig.switch3D;
   layer.s.accelPreferred = accel;
   layer.s.accelEnabled = accel;
   layer.s.altPresenter = coreConfig.altPresenterSwitch;

   if (!accel && layer.s.altPresenter) {
      DisplayMode host;
      bool refused = false;
      if (DisplayMode_GetHost(&host) && host.visual == DISPLAY_VISUAL_PSEUDO) {
         Log_Message("Display: the host is in a pseudo-colour mode; no alternative presenter.\n");
         refused = true;
      }
      if (refused || !coreConfig.altProbeSucceeds) {
         PostUi(2, "@&!*@*@(mks.altPresenter.unavailable)The alternative presenter is not "
                   "available; the screen is shown without it.");
         layer.s.accelEnabled = false;
         coreConfig.switch3D = false;
         layer.s.altPresenter = false;
      }
   }

   DisplayBackEnd *be = nullptr;
   if (layer.s.accelPreferred && layer.s.accelEnabled && accelMaker != nullptr) {
      be = accelMaker();
   }
   if (be == nullptr) {
      be = plainMaker != nullptr ? plainMaker() : DisplayHeadless_Create();
      layer.s.accelEnabled = false;
   }
   if (be == nullptr) {
      Log_Warning("Display: no display back end could be made.\n");
      return false;
   }
   layer.s.ops = be;
   DisplayTable_Bind(be);
   layer.up = true;
   if (!OnMainThread()) {
      if (scheduler->add(DeferredStart, nullptr, 0)) {
         layer.s.initPending = true;
      }
   }

   DisplayMode first;
   FirstMode(&first);
   Display_ResizeFramebuffer(&first);
   Display_SetMode(&first);
   if (be->copyFbArea != nullptr) {
      be->copyFbArea(be, nullptr, first.bytesPerLine, 0, 0, 0, 0, first.width, first.height);
   }
   MakeCaptureObject();
   if (coreConfig.namedObjects) {
      MakeNamedObjects();
   }
   DisplayServices_Start();
   return true;
}

void
Display_Exit(void)
{
   if (!layer.up) {
      return;
   }
   DisplayServices_Stop();
   CancelDeactivateAndStart();
   CancelRedraw();
   PollRemoveAll();
   DisplayTable_Clear();
   DisplayBackEnd *be = layer.s.ops;
   layer.s.ops = nullptr;
   if (be != nullptr && be->release != nullptr) {
      be->release(be);
   }
   uint32_t counter = layer.s.sectionCounter;
   layer = Layer{};
   layer.s.sectionCounter = counter;
}

void
Display_PrepareServices(void)
{
   DisplayServices_Prepare();
}

void
Display_GetMode(DisplayMode *out)
{
   *out = layer.currentMode;
}

void
Display_SetMode(const DisplayMode *mode)
{
   Warn("SetMode");
   BackEndFlush();
   DisplayMode m = *mode;
   if (m.depth != layer.currentMode.depth || m.bitsPerPixel != layer.currentMode.bitsPerPixel) {
      Log_Message("Display: depth %u/%u -> %u/%u: the cursor is defined anew.\n",
                  layer.currentMode.depth, layer.currentMode.bitsPerPixel, m.depth,
                  m.bitsPerPixel);
      layer.s.cursorImage = nullptr;
      BackEndDefineCursor(nullptr);
   }
   DisplayTable_ModeChanged(&m);
   BackEndSetMode(&m);
   if (m.visual == DISPLAY_VISUAL_PSEUDO &&
       (m.bitsPerPixel != layer.currentMode.bitsPerPixel ||
        layer.currentMode.visual != DISPLAY_VISUAL_PSEUDO) &&
       m.bitsPerPixel <= 8 && Ops() != nullptr && Ops()->setPalette != nullptr) {
      std::vector<uint32_t> black((size_t)1 << m.bitsPerPixel, 0);
      uint32_t flags = 4;
      Ops()->setPalette(Ops(), black.data(), (uint32_t)black.size(), &flags);
   }
   layer.currentMode = m;
   uint32_t placement[6] = {};
   if (layer.s.cursorImage != nullptr && PlaceCursor(layer.cursorX, layer.cursorY, placement)) {
      memcpy(layer.s.placement, placement, sizeof placement);
   } else {
      memset(layer.s.placement, 0, sizeof layer.s.placement);
   }
   /* Screen 0 is the guest's screen in this mode; no other screen remains. */
   if (Topology_IsUp()) {
      GuestScreen screen = {0, SCREEN_IN_DESKTOP | SCREEN_ATTR_1, (int32_t)m.width,
                            (int32_t)m.height, 0, 0};
      (void)Screen_Define(&screen);
      Screen_RemoveAllBut(0);
   }
   if (coreConfig.presentationType == 1) {
      Display_RereadMode(0);
   }
}

void
Display_ResizeFramebuffer(const DisplayMode *mode)
{
   uint64_t size = (uint64_t)layer.currentMode.bytesPerLine * layer.currentMode.height;
   if (mode != nullptr) {
      size = std::max(size, (uint64_t)mode->bytesPerLine * mode->height);
   }
   FbSection section = {};
   if (size == 0 || size > UINT32_MAX || !FbSection_Create((uint32_t)size, &section)) {
      section = FbSection{};
   }
   Warn("ResizeFramebuffer");
   BackEndFlush();
   if (Ops() != nullptr && Ops()->setFramebuffer != nullptr) {
      layer.fbView = section.view;
      layer.fbSize = section.size;
      Ops()->setFramebuffer(Ops(), &section);
   } else {
      FbSection_Destroy(&section);
   }
   BackEndSetMode(&layer.currentMode);
}

void
Display_SetFramebuffer(FbSection *section, const DisplayMode *mode)
{
   BackEndFlush();
   if (Ops() != nullptr && Ops()->setFramebuffer != nullptr) {
      layer.fbView = section->view;
      layer.fbSize = section->size;
      Ops()->setFramebuffer(Ops(), section);
   }
   Display_SetMode(mode);
}

void *
Display_GetFramebuffer(uint32_t *size)
{
   if (size != nullptr) {
      *size = layer.fbView != nullptr ? layer.fbSize : 0;
   }
   return layer.fbView;
}

void
Display_UpdateRect(DisplayObject *object, int32_t left, int32_t top, int32_t right,
                   int32_t bottom)
{
   Warn("UpdateRect");
   if (object == nullptr) {
      return;
   }
   Rect screen, r = {left, top, right, bottom}, clipped;
   (void)Rect_FromXYWH(&screen, 0, 0, (int32_t)layer.currentMode.width,
                       (int32_t)layer.currentMode.height);
   if (!Rect_Intersect(&clipped, &r, &screen)) {
      return;
   }
   DisplayServices_AddDamage(&clipped);
   DisplayTable_Lock(object);
   DisplayObject_RecordUpdate(object, &clipped);
   Display_BackEndUpdate(clipped.left, clipped.top, clipped.right, clipped.bottom);
   Display_BackEndFlush();
   DisplayTable_Unlock(object);
   Display_RefreshCursor(object);
}

void
Display_UpdateScreen(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   DisplayObject *objects[32];
   int n = DisplayTable_List(objects, 32);
   for (int i = 0; i < n; i++) {
      Display_UpdateRect(objects[i], left, top, right, bottom);
   }
   if (n > 0) {
      return;
   }
   Rect screen, r = {left, top, right, bottom}, clipped;
   (void)Rect_FromXYWH(&screen, 0, 0, (int32_t)layer.currentMode.width,
                       (int32_t)layer.currentMode.height);
   if (Rect_Intersect(&clipped, &r, &screen)) {
      DisplayServices_AddDamage(&clipped);
      Display_BackEndUpdate(clipped.left, clipped.top, clipped.right, clipped.bottom);
      Display_BackEndFlush();
   }
}

void
Display_BackEndUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   Warn("BackEndUpdate");
   if (Ops() != nullptr && Ops()->update != nullptr) {
      Ops()->update(Ops(), left, top, right, bottom);
   }
}

void
Display_BackEndFlush(void)
{
   Warn("BackEndFlush");
   BackEndFlush();
}

void
Display_CopyFramebufferArea(bool accelerated, const void *src, uint32_t srcPitch, int32_t srcX,
                            int32_t srcY, int32_t dstX, int32_t dstY, uint32_t width,
                            uint32_t height)
{
   DisplayBackEnd *be = Ops();
   if (be == nullptr) {
      return;
   }
   if (accelerated) {
      DisplayAccelCopier *c = be->getAccelCopier != nullptr ? be->getAccelCopier(be) : nullptr;
      if (c != nullptr) {
         c->copyArea(c, src, srcPitch, srcX, srcY, dstX, dstY, width, height);
      } else if (be->update != nullptr) {
         be->update(be, dstX, dstY, dstX + (int32_t)width, dstY + (int32_t)height);
      }
      return;
   }
   Warn("CopyFramebufferArea");
   if (be->copyFbArea != nullptr) {
      be->copyFbArea(be, src, srcPitch, srcX, srcY, dstX, dstY, width, height);
   }
}

void
Display_CopyImage(bool accelerated, const DisplayImage *image, int32_t dstX, int32_t dstY,
                  uint32_t width, uint32_t height)
{
   DisplayBackEnd *be = Ops();
   if (be == nullptr) {
      return;
   }
   if (accelerated) {
      DisplayAccelCopier *c = be->getAccelCopier != nullptr ? be->getAccelCopier(be) : nullptr;
      if (c != nullptr) {
         c->copyImage(c, image, dstX, dstY, width, height);
      } else if (be->update != nullptr) {
         be->update(be, dstX, dstY, dstX + (int32_t)width, dstY + (int32_t)height);
      }
      return;
   }
   Warn("CopyImage");
   if (be->copyImage != nullptr) {
      be->copyImage(be, image, dstX, dstY, width, height);
   }
}

void
Display_SetPalette(const uint32_t *entries, uint32_t count, uint32_t flags)
{
   Warn("SetPalette");
   if (Ops() != nullptr && Ops()->setPalette != nullptr) {
      Ops()->setPalette(Ops(), entries, count, &flags);
   }
}

void
Display_ResetPalette(void)
{
   if (layer.currentMode.visual != DISPLAY_VISUAL_PSEUDO || Ops() == nullptr ||
       Ops()->setPalette == nullptr) {
      return;
   }
   uint32_t flags = coreConfig.presentationType == 1 ? 3 : 2;
   Ops()->setPalette(Ops(), nullptr, 0, &flags);
}

namespace {

/*
 * The guest cursor image's place as display target 33 (its rectangle at
 * the cursor position less the hot spot, the hot spot as the offset, in
 * desktop coordinates), then told to pointer synchronisation as the
 * cursor message it is.
 */
void
NoteCursorTarget(void)
{
   const DisplayCursor *c = layer.s.cursorImage;
   DisplayTarget *t = DisplayTarget_Get(POINTERSYNC_CURSOR_TARGET);
   if (c == nullptr || t == nullptr) {
      return;
   }
   int32_t hotX = (int32_t)std::min<uint32_t>(c->hotX, INT32_MAX);
   int32_t hotY = (int32_t)std::min<uint32_t>(c->hotY, INT32_MAX);
   (void)Rect_FromXYWH(&t->rect, Int32_Saturate((int64_t)layer.cursorX - hotX),
                       Int32_Saturate((int64_t)layer.cursorY - hotY),
                       (int32_t)std::min<uint32_t>(c->width, INT32_MAX),
                       (int32_t)std::min<uint32_t>(c->height, INT32_MAX));
   t->screenId = -1;
   t->offset = Point{hotX, hotY};
   PointerSync_OnCursorTarget(POINTERSYNC_CURSOR_MSG_FLAG, POINTERSYNC_CURSOR_TARGET);
}

}  // namespace

void
Display_DefineCursor(const DisplayCursor *image)
{
   Warn("DefineCursor");
   layer.s.cursorImage = image;
   BackEndDefineCursor(image);
   if (layer.s.cursorPlaced) {
      NoteCursorTarget();
   }
}


void
Display_MoveCursor(int32_t x, int32_t y)
{
   Warn("MoveCursor");
   if (layer.s.cursorImage == nullptr) {
      Log_Message("Display: cursor move to %d,%d without a cursor.\n", x, y);
      return;
   }
   layer.cursorX = x;
   layer.cursorY = y;
   uint32_t placement[6];
   if (!PlaceCursor(x, y, placement)) {
      return;
   }
   memcpy(layer.s.placement, placement, sizeof placement);
   if (Ops()->moveCursor != nullptr) {
      Ops()->moveCursor(Ops(), layer.s.placement);
   }
   layer.s.cursorPlaced = true;
   NoteCursorTarget();
}

void
Display_ShowCursor(void)
{
   Warn("ShowCursor");
   if (layer.s.cursorImage == nullptr) {
      Log_Message("Display: cursor shown without a cursor.\n");
      return;
   }
   if (layer.s.cursorPlaced) {
      layer.s.cursorPlaced = false;
      if (Ops() != nullptr && Ops()->showCursor != nullptr) {
         Ops()->showCursor(Ops(), layer.s.placement);
      }
   }
}

void
Display_GetCursorPosition(int32_t *x, int32_t *y)
{
   *x = layer.cursorX;
   *y = layer.cursorY;
}

bool
Display_GetCursorState(int32_t *x, int32_t *y)
{
   Display_GetCursorPosition(x, y);
   return layer.s.cursorPlaced;
}

void
Display_RefreshCursor(DisplayObject *object)
{
   if (!OnMainThread()) {
      if (object != nullptr && layer.s.cursorImage != nullptr) {
         (void)scheduler->add(DeferredRefreshCursor, object, 0);
      }
      return;
   }
   if (object == nullptr || layer.s.cursorImage == nullptr || !DisplayTable_Contains(object)) {
      return;
   }
   DisplayTable_Lock(object);
   if (layer.s.cursorPlaced && Ops() != nullptr && Ops()->moveCursor != nullptr) {
      Ops()->moveCursor(Ops(), layer.s.placement);
   }
   DisplayTable_Unlock(object);
}

DisplayObject *
Display_AddWindowObject(void *window, void *data)
{
   Warn("AddWindowObject");
   DisplayBackEnd *be = Ops();
   void *context = nullptr;
   if (layer.s.accelEnabled && be != nullptr) {
      if (be->windowSupported != nullptr && be->windowSupported(be, window) &&
          !coreConfig.keepPlainWindows) {
         Display_RestartOnWindow(window, true);
      }
      if (Display_3DAvailable() && be->accelContext != nullptr) {
         context = be->accelContext(be);
      }
   }
   DisplayObject *o = nullptr;
   if (layer.s.altPresenter ||
       (layer.s.guest3DActive && BackEndHasContext() && layer.s.accelEnabled)) {
      if (layer.s.accelPreferred) {
         o = DisplayObject_MakeWindow(window, data, DISPLAY_PRESENTER_ACCEL, context);
         if (o != nullptr) {
            layer.s.windowAccel = true;
         } else {
            if (be != nullptr && be->setPresentation != nullptr) {
               be->setPresentation(be, 1, 0);
            }
            layer.s.accelEnabled = false;
         }
      } else if (!coreConfig.forbidAltWindows) {
         o = DisplayObject_MakeWindow(window, data, DISPLAY_PRESENTER_ALT, nullptr);
         if (o != nullptr) {
            layer.s.windowAlt = true;
         } else {
            layer.s.altPresenter = false;
         }
      }
   }
   if (o == nullptr) {
      o = DisplayObject_MakeWindow(window, data, DISPLAY_PRESENTER_PLAIN, nullptr);
      layer.s.windowAccel = false;
      layer.s.windowAlt = false;
      if (o == nullptr) {
         return nullptr;
      }
   }
   return AddObject(o, DISPLAY_OBJ_WINDOW);
}

DisplayObject *
Display_AddConnectionObject(void *connection)
{
   return AddObject(DisplayObject_MakeConnection(connection), DISPLAY_OBJ_CONNECTION);
}

DisplayObject *
Display_AddHostedObject(const void *descriptor)
{
   DisplayObject *o = AddObject(DisplayObject_MakeHosted(descriptor), DISPLAY_OBJ_HOSTED);
   if (o != nullptr) {
      layer.s.hostedObject = true;
   }
   return o;
}

void
Display_ClearHostedFlag(void)
{
   layer.s.hostedObject = false;
}

bool
Display_HasHostedObject(void)
{
   return layer.s.hostedObject;
}

bool
Display_RemoveObject(DisplayObject *object)
{
   Warn("RemoveObject");
   if (object == nullptr) {
      return true;
   }
   if (object == layer.uiWindow) {
      layer.uiWindow = nullptr;
   }
   return DisplayTable_Remove(object);
}

void
Display_RefreshObject(DisplayObject *object)
{
   Warn("RefreshObject");
   if (object == nullptr || !DisplayTable_Contains(object)) {
      return;
   }
   DisplayTable_Refresh(object);
   DisplayTable_Lock(object);
   int32_t origin[3];
   (void)Display_GetObjectOrigin(object, origin);
   if (Ops() != nullptr && Ops()->objectChanged != nullptr) {
      Ops()->objectChanged(Ops(), origin, DisplayObject_GetKind(object));
   }
   BackEndDefineCursor(layer.s.cursorImage);
   DisplayTable_Unlock(object);
}

void
Display_SetObjectOrigin(DisplayObject *object, const int32_t triple[3])
{
   if (object == nullptr) {
      Log_Warning("Display: origin set on no object.\n");
      return;
   }
   DisplayObjectSetOrigin(object, triple);
   Display_RefreshObject(object);
}

bool
Display_QueryAccel(uint32_t words[2])
{
   if (words != nullptr) {
      words[0] = coreConfig.accelFlag ? 32 : coreConfig.accelNumbers[0];
      words[1] = coreConfig.accelFlag ? 8 : coreConfig.accelNumbers[1];
   }
   return layer.s.accelEnabled;
}

bool
Display_3DAvailable(void)
{
   if (FailureRecorded() || Ops() == nullptr || !layer.s.accelEnabled) {
      return false;
   }
   return BackEndReady3D();
}

bool
Display_HasAccelContext(void)
{
   if (Ops() == nullptr || !layer.s.accelEnabled) {
      return false;
   }
   return BackEndHasContext();
}

void
Display_Set3DActive(bool active, bool force)
{
   if (active == layer.s.guest3DActive && !force) {
      return;
   }
   layer.s.guest3DActive = active;
   if (FailureRecorded() || !BackEndReady3D()) {
      return;
   }
   if (active) {
      Display_Resume3D(coreConfig.defaultWindow, false);
   } else if (!layer.s.deactivatePending) {
      if (!scheduler->add(DeferredDeactivate, nullptr, DEACTIVATE_DELAY_US)) {
         DeferredDeactivate(nullptr);
      } else {
         layer.s.deactivatePending = true;
      }
   }
}

void
Display_SetPresentation(uint32_t a, uint32_t b)
{
   Log_Message("Display: presentation %u, %u.\n", a, b);
   if (FailureRecorded()) {
      return;
   }
   CancelDeactivateAndStart();
   DisplayBackEnd *be = Ops();
   if (be == nullptr || !layer.s.accelEnabled) {
      return;
   }
   bool recreated = false;
   if (layer.s.accelPreferred && layer.uiWindow != nullptr &&
       DisplayObject_GetPresenter(layer.uiWindow) == DISPLAY_PRESENTER_ACCEL) {
      layer.s.accelEnabled = false;
      Display_RecreateUiWindowObject();
      layer.s.accelEnabled = true;
      recreated = true;
   }
   if (be->setPresentation != nullptr) {
      be->setPresentation(be, a, b);
   }
   if (layer.uiWindow != nullptr &&
       DisplayObject_GetPresenter(layer.uiWindow) == DISPLAY_PRESENTER_ALT) {
      Display_RecreateUiWindowObject();
      recreated = true;
   }
   if (recreated) {
      CancelRedraw();
   }
}

void
Display_PresentToWindow(void *window)
{
   if (FailureRecorded()) {
      return;
   }
   if (window == nullptr) {
      window = coreConfig.defaultWindow;
   }
   DisplayBackEnd *be = Ops();
   bool hasContext = BackEndHasContext();
   if (layer.s.accelEnabled && !hasContext && be != nullptr) {
      if (be->presentToWindow != nullptr) {
         be->presentToWindow(be, window);
      }
      if (be->plain && coreConfig.notice3D && !Display_3DAvailable()) {
         PostUi(0, "@&!*@*@(mks.3d.unavailable)Accelerated 3D graphics are not available on "
                   "this host.");
         coreConfig.notice3D = false;
      }
   }
   int presenter = DisplayObject_GetPresenter(layer.uiWindow);
   if (hasContext) {
      if (!layer.s.guest3DActive || layer.uiWindow == nullptr) {
         return;
      }
      bool redo = layer.s.accelPreferred
                     ? presenter != DISPLAY_PRESENTER_ACCEL
                     : !(presenter == DISPLAY_PRESENTER_ALT || coreConfig.forbidAltWindows);
      if (redo) {
         RecreateUiWindow();
      }
      return;
   }
   bool available = Display_3DAvailable();
   if ((layer.s.guest3DActive || layer.s.windowAlt) && layer.uiWindow != nullptr && available) {
      RecreateUiWindow();
   }
   if (available && !layer.s.guest3DActive) {
      Display_Set3DActive(layer.s.guest3DActive, true);
   }
}

bool
Display_RunDeferred(void)
{
   if (FailureRecorded()) {
      return false;
   }
   CancelDeactivateAndStart();
   return true;
}

void
Display_ReleaseAccelContext(void)
{
   DisplayBackEnd *be = Ops();
   if (FailureRecorded() || !layer.s.accelPreferred || be == nullptr || !layer.s.accelEnabled ||
       !BackEndHasContext()) {
      return;
   }
   if (be->releaseAccelResources != nullptr) {
      be->releaseAccelResources(be);
   }
}

bool
Display_RecreateAccelContext(void)
{
   DisplayBackEnd *be = Ops();
   if (FailureRecorded() || !layer.s.accelPreferred || be == nullptr || !layer.s.accelEnabled ||
       !BackEndHasContext()) {
      return false;
   }
   DisplayObject *detached = nullptr;
   if (layer.uiWindow != nullptr &&
       DisplayObject_GetPresenter(layer.uiWindow) == DISPLAY_PRESENTER_ACCEL) {
      detached = layer.uiWindow;
      Log_Message("Display: the window object is detached while the context is re-created.\n");
   }
   if (be->recreateAccelContext == nullptr || !be->recreateAccelContext(be)) {
      if (be->dropAccelContext != nullptr) {
         be->dropAccelContext(be);
      }
      (void)scheduler->add([](void *) { Display_RecheckPresentation(true); }, nullptr, 0);
      return false;
   }
   if (detached != nullptr) {
      Display_RefreshObject(detached);
   }
   return true;
}

void
Display_HandleBackEndFailure(void)
{
   Warn("HandleBackEndFailure");
   DisplayTable_ProcessFailure();
   DisplayServices_ProcessFailure();
   DisplayBackEnd *be = Ops();
   if (be == nullptr || be->failure[0] == 0 || be->failure[1] != 0) {
      return;
   }
   be->failure[1] = 1;
   layer.s.altPresenter = false;
   layer.s.guest3DActive = false;
   layer.s.deactivatePending = false;
   Display_Suspend3D(false, 0, 1);
   layer.s.accelEnabled = false;
   PostUi(3, "@&!*@*@(mks.backEnd.failed)The display back end failed; accelerated "
             "presentation is switched off.");
}

bool
Display_AccelPreferred(void)
{
   return layer.s.accelPreferred;
}

bool
Display_IsPresentationType1(void)
{
   return coreConfig.presentationType == 1;
}

void
Display_PassThrough16(uint32_t a)
{
   Warn("PassThrough16");
   if (Ops() != nullptr && Ops()->passThrough16 != nullptr) {
      Ops()->passThrough16(Ops(), a);
   }
}

void
Display_PassThrough17(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
   if (Ops() != nullptr && Ops()->passThrough17 != nullptr) {
      Ops()->passThrough17(Ops(), a, b, c, d);
   }
}

void
Display_PassThrough18(uint32_t a, uint32_t b, uint32_t c)
{
   if (Ops() != nullptr && Ops()->passThrough18 != nullptr) {
      Ops()->passThrough18(Ops(), a, b, c);
   }
}

void
Display_PassThrough19(uint32_t a)
{
   if (Ops() != nullptr && Ops()->passThrough19 != nullptr) {
      Ops()->passThrough19(Ops(), a);
   }
}

void
Display_NotifyChange(int32_t screenId, uint32_t what)
{
   (void)screenId;
   (void)what;
   ScreenPresence p = Screen_GetPresence();
   int n = 0;
   for (uint32_t i = 0; i < p.bitCount; i++) {
      if (p.bits != nullptr && (p.bits[i / 8] >> (i % 8) & 1) != 0) {
         n++;
      }
   }
   layer.screenCount = n;
}

int
Display_GetScreenCount(void)
{
   return layer.screenCount;
}

/* ---- the core's glue ---- */

void
Display_Resume3D(void *window, bool replay)
{
   (void)replay;
   if (!layer.s.accelEnabled) {
      return;
   }
   if (Display_RunDeferred()) {
      Display_PresentToWindow(window);
   }
}

void
Display_Suspend3D(bool readBack, uint32_t a, uint32_t b)
{
   (void)readBack;   // no 3D tables on this host to read back
   if (!layer.s.accelEnabled) {
      return;
   }
   Display_SetPresentation(a, b);
}

void
Display_RestartOnWindow(void *window, bool readBack)
{
   Log_Message("Display: presentation restarts on window %p (read back %d).\n", window,
               (int)readBack);
}

void
Display_RecheckPresentation(bool flag)
{
   Log_Message("Display: the presentation is checked again (%d).\n", (int)flag);
}

void
Display_SetUiWindowObject(DisplayObject *object)
{
   layer.uiWindow = object;
}

void
Display_RecreateUiWindowObject(void)
{
   DisplayObject *old = layer.uiWindow;
   if (old == nullptr) {
      return;
   }
   int32_t origin[3];
   (void)Display_GetObjectOrigin(old, origin);
   void *window = DisplayObject_GetWindow(old);
   void *data = DisplayObject_GetData(old);
   layer.uiWindow = nullptr;
   (void)DisplayTable_Remove(old);
   DisplayObject *o = Display_AddWindowObject(window, data);
   if (o != nullptr) {
      DisplayObjectSetOrigin(o, origin);
   }
   layer.uiWindow = o;
}

void
Display_RereadMode(uint32_t x)
{
   Log_Message("Display: the mode is read again (%u).\n", x);
}

void
Core_SetMaxSize(uint32_t width, uint32_t height, uint32_t displays)
{
   layer.maxWidth = width;
   layer.maxHeight = height;
   layer.maxDisplays = displays;
}

void
Core_GetMaxSize(uint32_t *width, uint32_t *height, uint32_t *displays)
{
   *width = layer.maxWidth;
   *height = layer.maxHeight;
   *displays = layer.maxDisplays;
}

bool
DisplayMode_Complete(DisplayMode *mode, uint32_t flags)
{
   UiModeRecord r = {};
   r.width = mode->width;
   r.height = mode->height;
   r.depth = mode->depth;
   r.bpp = mode->bitsPerPixel;
   r.stride = mode->bytesPerLine;
   if (!Ui_CompleteModeRecord(&r, flags)) {
      return false;
   }
   mode->depth = r.depth;
   mode->bitsPerPixel = r.bpp;
   mode->bytesPerLine = r.stride;
   mode->visual = r.kind;
   mode->redMask = r.red;
   mode->greenMask = r.green;
   mode->blueMask = r.blue;
   mode->frameOffset = 0;
   memset(mode->reserved, 0, sizeof mode->reserved);
   return true;
}

bool
DisplayMode_GetHost(DisplayMode *out)
{
   PlatDisplayMode pm = {};
   pm.dmSize = 220;
   if (!PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &pm)) {
      return false;
   }
   *out = DisplayMode{};
   out->width = pm.dmPelsWidth;
   out->height = pm.dmPelsHeight;
   out->bitsPerPixel = pm.dmBitsPerPel;
   return DisplayMode_Complete(out, UI_MODE_BPP_GIVEN);
}

/* ---- display messages ---- */

namespace {

struct QueuedMsg {
   uint32_t type;
   Rect rect;
   std::vector<uint32_t> pixels;
};
std::mutex msgLock;
std::deque<QueuedMsg> msgQueue;
bool drainScheduled = false;

void
DrainMessages(void *)
{
   {
      std::lock_guard<std::mutex> hold(msgLock);
      drainScheduled = false;
   }
   DisplayMsg_Sync();
}

}  // namespace

bool
DisplayMsg_Post(const DisplayMsg *msg)
{
   QueuedMsg q;
   q.type = msg->type;
   q.rect = msg->rect;
   if (msg->type == DISPLAY_MSG_TILE) {
      int64_t w = (int64_t)msg->rect.right - msg->rect.left;
      int64_t h = (int64_t)msg->rect.bottom - msg->rect.top;
      if (msg->pixels == nullptr || w <= 0 || h <= 0 || w * h > 4096 * 4096) {
         return false;
      }
      q.pixels.assign(msg->pixels, msg->pixels + w * h);
   } else if (msg->type != DISPLAY_MSG_INVALIDATE) {
      return false;
   }
   bool schedule;
   {
      std::lock_guard<std::mutex> hold(msgLock);
      msgQueue.push_back(std::move(q));
      schedule = !drainScheduled;
      drainScheduled = true;
   }
   if (schedule && !scheduler->add(DrainMessages, nullptr, 0)) {
      std::lock_guard<std::mutex> hold(msgLock);
      drainScheduled = false;   // drained by the next post or DisplayMsg_Sync
   }
   return true;
}

void
DisplayMsg_Sync(void)
{
   for (;;) {
      QueuedMsg q;
      {
         std::lock_guard<std::mutex> hold(msgLock);
         if (msgQueue.empty()) {
            return;
         }
         q = std::move(msgQueue.front());
         msgQueue.pop_front();
      }
      if (q.type == DISPLAY_MSG_TILE) {
         DisplayImage image = {q.pixels.data(), (uint32_t)(q.rect.right - q.rect.left) * 4, 32,
                               (uint32_t)(q.rect.right - q.rect.left),
                               (uint32_t)(q.rect.bottom - q.rect.top), 0, 0};
         Display_CopyImage(false, &image, q.rect.left, q.rect.top, image.width, image.height);
      }
      Display_UpdateScreen(q.rect.left, q.rect.top, q.rect.right, q.rect.bottom);
   }
}
