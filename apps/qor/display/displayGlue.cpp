/*
 * displayGlue.cpp --
 *
 *    The display layer's place in the VM process (see displayGlue.h): the
 *    hosted object that stands for the VM's screen, the user-interface
 *    glue's display operations over the layer and the screenshot module's
 *    capture from the host image.
 *
 *    The display memory keeps its own framebuffer; a request copies the
 *    rectangle's rows from it into the layer's framebuffer section (in the
 *    adapter's mode, which the layer takes first when it differs) and then
 *    updates the screen through the layer.
 */
#include "qor/display/displayGlue.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/display/displayHeadless.h"
#include "qor/display/displayLayer.h"
#include "qor/display/gfxHost.h"
#include "qor/display/vgaRender.h"
#include "qor/state/displayMem.h"
#include "qor/ui/uiForward.h"

namespace {

struct Glue {
   bool up;
   bool polling;
   DisplayObject *screen;
   const UiDisplayOps *oldOps;
   const ScreenshotDisplayOps *oldShot;
   std::vector<uint32_t> cursorPixels;
   DisplayCursor cursor;
};
Glue glue;

const char kScreenDescriptor[] = "vmScreen";
/* The display poll: about one frame at 60 Hz. */
const int64_t kDisplayPollUs = 16666;

/* The display poll's work: the VGA renderer and, once the adapter's host half is up, its refresh. */
void
DisplayPoll(void *)
{
   if (!Display_RunOnMainThread(DisplayPoll, nullptr, kDisplayPollUs)) {
      glue.polling = false;
   }
   VgaRenderer_Update(Vga_GetRenderer());
   GfxAdapter *ad = Gfx_GetAdapter();
   if (ad->hostUp) {
      (void)Gfx_RefreshTick(ad, nullptr);
   }
}

/* The layer's mode made the adapter's; false when the adapter has none. */
bool
SyncMode(void)
{
   const DisplayAdapterState *a = DisplayMem_GetAdapter();
   if (a == nullptr || a->width == 0 || a->height == 0 || a->bitsPerPixel == 0 ||
       DisplayMem_GetFramebuffer() == nullptr) {
      return false;
   }
   DisplayMode cur;
   Display_GetMode(&cur);
   if (cur.width == a->width && cur.height == a->height && cur.bitsPerPixel == a->bitsPerPixel &&
       cur.depth == a->depth && cur.bytesPerLine == a->pitch) {
      return true;
   }
   DisplayMode m = {};
   m.width = a->width;
   m.height = a->height;
   m.depth = a->depth;
   m.bitsPerPixel = a->bitsPerPixel;
   m.bytesPerLine = a->pitch;
   if (!DisplayMode_Complete(&m, 0x4 | 0x8 | 0x10)) {
      Log_Message("Display: the adapter's mode %ux%u at %u bits cannot be shown.\n", a->width,
                  a->height, a->bitsPerPixel);
      return false;
   }
   uint32_t size = 0;
   (void)Display_GetFramebuffer(&size);
   if ((uint64_t)m.bytesPerLine * m.height > size) {
      Display_ResizeFramebuffer(&m);
   }
   Display_SetMode(&m);
   return true;
}

/* Copies the rectangle's rows from the display memory into the section. */
void
CopyIn(const ScreenRect *r)
{
   const DisplayAdapterState *a = DisplayMem_GetAdapter();
   uint32_t size = 0;
   auto *dst = (uint8_t *)Display_GetFramebuffer(&size);
   const uint8_t *src = DisplayMem_GetFramebuffer();
   uint64_t bpp = a->bitsPerPixel / 8;
   uint64_t limit = std::min<uint64_t>(size, a->memSize);
   if (dst == nullptr || src == nullptr || r->x < 0 || r->y < 0) {
      return;
   }
   for (uint32_t row = 0; row < r->height; row++) {
      uint64_t off = ((uint64_t)r->y + row) * a->pitch + (uint64_t)r->x * bpp;
      uint64_t len = (uint64_t)r->width * bpp;
      if (off + len > limit) {
         break;
      }
      memcpy(dst + off, src + off, len);
   }
}

bool
GlueUpdate(const ScreenRect *r)
{
   if (!SyncMode()) {
      return false;
   }
   CopyIn(r);
   Display_UpdateScreen(r->x, r->y, r->x + (int32_t)r->width, r->y + (int32_t)r->height);
   return true;
}

bool
GlueFill(const ScreenRect *r, uint32_t colour)
{
   (void)colour;   // the display memory holds the filled pixels already
   return GlueUpdate(r);
}

bool
GlueCopy(const ScreenRect *from, int32_t toX, int32_t toY)
{
   ScreenRect to = ScreenRect_Make(toX, toY, from->width, from->height);
   return GlueUpdate(&to);
}

bool
GlueDefineCursor(const UiCursorImage *c)
{
   if (c == nullptr) {
      Display_DefineCursor(nullptr);
      return true;
   }
   glue.cursorPixels.assign(c->pixels, c->pixels + (size_t)c->width * c->height);
   glue.cursor = DisplayCursor{c->hotX, c->hotY, c->width, c->height, glue.cursorPixels.data()};
   Display_DefineCursor(&glue.cursor);
   return true;
}

bool
GlueCursorPosition(int32_t x, int32_t y, bool visible)
{
   Display_MoveCursor(x, y);
   if (visible) {
      Display_ShowCursor();
   }
   return true;
}

bool
GluePalette(uint32_t first, uint32_t count, const uint32_t *colours)
{
   if (first >= 256 || count > 256 - first) {
      return false;
   }
   static uint32_t palette[256];
   memcpy(palette + first, colours, (size_t)count * 4);
   Display_SetPalette(palette, 256, 0);
   return true;
}

const UiDisplayOps kOps = {
   GlueUpdate, GlueFill, GlueCopy, GlueDefineCursor, GlueCursorPosition, GluePalette,
   nullptr, nullptr, nullptr,
};

uint32_t
ShotMask(int word)
{
   uint32_t w, h;
   return word == 0 && DisplayHeadless_GetSize(&w, &h) ? 1u : 0u;
}

bool
ShotRect(int screen, ScreenRect *rect)
{
   uint32_t w, h;
   if (screen != 0 || !DisplayHeadless_GetSize(&w, &h)) {
      return false;
   }
   *rect = ScreenRect_Make(0, 0, w, h);
   return true;
}

bool
ShotCapture(int screen, ScreenshotImage *image)
{
   return screen == 0 && DisplayHeadless_Capture(image);
}

bool
ShotBounds(ScreenRect *rect)
{
   return ShotRect(0, rect);
}

const ScreenshotDisplayOps kShot = {ShotMask, ShotRect, ShotCapture, ShotBounds};

}  // namespace

bool
DisplayGlue_PowerOn(void)
{
   if (glue.up) {
      return true;
   }
   Display_LoadCoreConfig();
   if (!Display_Init()) {
      Log_Message("Display: no display back end; the VM runs without a screen.\n");
      return false;
   }
   glue.screen = Display_AddHostedObject(kScreenDescriptor);
   if (!Vga_CreateDevice()) {
      Log_Message("Display: the VGA display could not be made.\n");
   }
   glue.polling = Display_RunOnMainThread(DisplayPoll, nullptr, kDisplayPollUs);
   glue.oldOps = UiGlue_SetDisplayOps(&kOps);
   glue.oldShot = Screenshot_SetDisplay(&kShot);
   glue.up = true;
   return true;
}

void
DisplayGlue_PowerOff(void)
{
   if (!glue.up) {
      return;
   }
   (void)UiGlue_SetDisplayOps(glue.oldOps);
   (void)Screenshot_SetDisplay(glue.oldShot);
   if (glue.polling) {
      (void)Display_CancelOnMainThread(DisplayPoll, nullptr);
   }
   Vga_DestroyDevice();
   (void)Display_RemoveObject(glue.screen);
   Display_Exit();
   glue = Glue{};
}
