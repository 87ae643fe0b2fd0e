/*
 * hostUi.cpp --
 *
 *    The host-window state and the glue's back-end operations of the input
 *    side (see hostUi.h).
 */
#include "qor/input/hostUi.h"

#include <algorithm>
#include <memory>

#include "log/log.h"
#include "lib/mks/pixelConvert.h"
#include "qor/input/hostClip.h"
#include "qor/input/hostKey.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/pointerSync.h"
#include "qor/mksInput.h"
#include "qor/uiGlue.h"

namespace {

struct HostUIState {
   bool up = false;
   void *owner = nullptr;
   int gate = 0;
   std::unique_ptr<HostCursor> cursor;
};
HostUIState hui;

std::unique_ptr<HostCursor>
InvisibleCursor(void)
{
   auto c = std::make_unique<HostCursor>();
   c->width = c->height = 32;
   c->depth = 32;
   c->pitch = 32;
   c->colour.assign(32 * 32, 0);
   c->mask.assign(32 * 32, 1);
   return c;
}

/* c * 255 / alpha, at most 255: a pixel that is not premultiplied must not spill. */
uint32_t
Unpremultiply(uint32_t pixel)
{
   uint32_t alpha = pixel >> 24;
   if (alpha == 0) {
      return pixel;
   }
   uint32_t out = pixel & 0xFF000000u;
   for (int shift = 0; shift <= 16; shift += 8) {
      uint32_t c = (pixel >> shift) & 0xFF;
      out |= std::min<uint32_t>(c * 255 / alpha, 255) << shift;
   }
   return out;
}

bool
GrabAllowed(void)
{
   return Mks_GetSuppress() <= 0;
}

bool
CaptureInput(void)
{
   return KeyBackEnd_Start();
}

bool
GrabPointer(void)
{
   return PointerBackEnd_Start();
}

/* Input let go: the back ends released, no key left down, the pointer's view forgotten. */
void
ReleaseCapture(void)
{
   KeyBackEnd_Release();
   PointerBackEnd_Release();
   HostKey_ReleaseAll();
   PointerSync_Reset();
}

void
InputGate(int event)
{
   hui.gate = event;
   KeyBackEnd_SetFocus(event == UI_GATE_ENABLE);
}

UiBackendOps MakeOps(void)
{
   UiBackendOps ops = {};
   ops.grabAllowed = GrabAllowed;
   ops.captureInput = CaptureInput;
   ops.grabPointer = GrabPointer;
   ops.releaseCapture = ReleaseCapture;
   ops.getHostClipboard = HostClip_GetText;
   ops.setHostClipboard = HostClip_SetText;
   ops.inputGate = InputGate;
   return ops;
}

const UiBackendOps kOps = MakeOps();

}  // namespace

bool
HostUI_Init(void)
{
   if (hui.up) {
      return false;
   }
   hui = HostUIState{};
   hui.up = true;
   (void)HostUI_SetCursorImage(nullptr);
   return true;
}

bool
HostUI_SetCursorImage(const HostCursorMsg *msg)
{
   if (msg == nullptr) {
      hui.cursor = InvisibleCursor();
      return true;
   }
   bool known = msg->type == HOSTUI_CURSOR_ALPHA || msg->type == HOSTUI_CURSOR_MASKED;
   if (!known || msg->width == 0 || msg->height == 0 || msg->width > HOSTUI_CURSOR_MAX ||
       msg->height > HOSTUI_CURSOR_MAX || msg->stride != msg->width * 4 || msg->pixels == nullptr ||
       (msg->type == HOSTUI_CURSOR_MASKED && msg->mask == nullptr)) {
      Log_Message("HostUI: the cursor image (type 0x%x, %u x %u, stride %u) is refused.\n",
                  msg->type, msg->width, msg->height, msg->stride);
      return false;
   }
   auto c = std::make_unique<HostCursor>();
   c->width = msg->width;
   c->height = msg->height;
   c->hotX = msg->hotX;
   c->hotY = msg->hotY;
   size_t n = (size_t)msg->width * msg->height;
   if (msg->type == HOSTUI_CURSOR_ALPHA) {
      c->depth = 32;
      c->pitch = msg->width;
      c->colour.resize(n);
      for (size_t i = 0; i < n; i++) {
         c->colour[i] = Unpremultiply(msg->pixels[i]);
      }
      c->mask.assign(n, 0);
   } else {
      c->depth = 16;
      c->pitch = (msg->width + 3) & ~3u;
      size_t padded = (size_t)c->pitch * msg->height;
      c->mask16.assign(padded, 255);
      c->colour16.assign(padded, 0);
      Pixel_ConvertRect(c->mask16.data(), c->pitch * 2, 16, msg->mask, msg->stride, 32, false,
                        nullptr, 0, 0, 0, 0, msg->width, msg->height);
      Pixel_ConvertRect(c->colour16.data(), c->pitch * 2, 16, msg->pixels, msg->stride, 32, false,
                        nullptr, 0, 0, 0, 0, msg->width, msg->height);
   }
   hui.cursor = std::move(c);
   return true;
}

const HostCursor *
HostUI_GetCustomCursor(void)
{
   return hui.cursor.get();
}

void
HostUI_Exit(void)
{
   hui = HostUIState{};
}

bool
HostUI_IsUp(void)
{
   return hui.up;
}

void
HostUI_SetWindow(void *window)
{
   hui.owner = window;
   Log_Message("HostUI: the owner window is %p.\n", window);
}

void *
HostUI_GetOwnerWindow(void)
{
   return hui.owner;
}

int
HostUI_LastGateEvent(void)
{
   return hui.gate;
}

const UiBackendOps *
HostUI_BackendOps(void)
{
   return &kOps;
}
