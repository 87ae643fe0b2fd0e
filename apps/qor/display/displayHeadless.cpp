/*
 * displayHeadless.cpp --
 *
 *    The plain display back end of this host: no window, a 32-bit host
 *    image of the screen. An update converts its rectangle from the
 *    framebuffer section in the current mode's format; a framebuffer copy
 *    converts from the given source; an image copy takes 32-bit pixels.
 *    The palette and the cursor are kept. The screenshot module and tests
 *    read the image (DisplayHeadless_Capture).
 *
 *    One instance at a time is current. Its own mutex guards the image,
 *    since captures come from the screenshot worker.
 */
#include "qor/display/displayHeadless.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "qor/display/displayLayerInt.h"
#include "lib/mks/pixelConvert.h"

namespace {

struct Headless {
   DisplayBackEnd be;
   std::mutex lock;
   DisplayMode mode = {};
   FbSection section = {};
   uint32_t width = 0, height = 0;
   std::vector<uint32_t> image;
   uint32_t palette[256] = {};
   bool hasCursor = false;
   DisplayCursor cursor = {};
   std::vector<uint32_t> cursorPixels;
   uint32_t placement[6] = {};
   uint64_t updates = 0;
};

std::mutex currentLock;
Headless *current = nullptr;

Headless *
Self(DisplayBackEnd *be)
{
   return reinterpret_cast<Headless *>(be);
}

/* The conversion depth of a mode's storage (0: none). */
int
SourceDepth(const DisplayMode &m, bool *palette)
{
   *palette = false;
   switch (m.bitsPerPixel) {
   case 8: *palette = true; return 8;
   case 16: return m.depth == 15 ? 15 : 16;
   case 24: return 24;
   case 32: return 32;
   default: return 0;
   }
}

/*
 * Converts the w x h rectangle at (sx, sy) of src (pitch bytes a row,
 * srcBytes long; 0: not checked) to (dx, dy) of the image. The caller
 * holds the lock.
 */
void
ConvertIn(Headless *h, const uint8_t *src, uint64_t srcBytes, uint32_t pitch, int64_t sx,
          int64_t sy, int64_t dx, int64_t dy, int64_t w, int64_t ht)
{
   bool palette;
   int depth = SourceDepth(h->mode, &palette);
   if (src == nullptr || depth == 0 || h->image.empty()) {
      return;
   }
   /* Clip to the image, moving the source with the destination. */
   if (dx < 0) { sx -= dx; w += dx; dx = 0; }
   if (dy < 0) { sy -= dy; ht += dy; dy = 0; }
   if (sx < 0) { dx -= sx; w += sx; sx = 0; }
   if (sy < 0) { dy -= sy; ht += sy; sy = 0; }
   w = std::min<int64_t>(w, (int64_t)h->width - dx);
   ht = std::min<int64_t>(ht, (int64_t)h->height - dy);
   if (w <= 0 || ht <= 0) {
      return;
   }
   uint64_t bpp = (uint64_t)(depth == 15 ? 16 : depth) / 8;
   if (srcBytes != 0) {
      /* Only rows that lie wholly inside the source. */
      if ((uint64_t)(sx + w) * bpp > pitch) {
         return;
      }
      uint64_t rows = srcBytes / pitch;
      if ((uint64_t)sy >= rows) {
         return;
      }
      ht = std::min<int64_t>(ht, (int64_t)(rows - (uint64_t)sy));
   }
   uint32_t *dst = h->image.data();
   size_t dstStride = (size_t)h->width * 4;
   if (depth == 32) {
      for (int64_t row = 0; row < ht; row++) {
         memcpy(dst + (size_t)(dy + row) * h->width + dx, src + (sy + row) * pitch + sx * 4,
                (size_t)w * 4);
      }
      return;
   }
   Pixel_ConvertRect(dst, dstStride, 32, src, pitch, depth, palette, h->palette, (uint32_t)sx,
                     (uint32_t)sy, (uint32_t)dx, (uint32_t)dy, (uint32_t)w, (uint32_t)ht);
}

void
HlSetMode(DisplayBackEnd *be, const DisplayMode *mode)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   h->mode = *mode;
   if (h->width != mode->width || h->height != mode->height) {
      h->width = mode->width;
      h->height = mode->height;
      h->image.assign((size_t)h->width * h->height, 0);
   }
}

void
HlSetPalette(DisplayBackEnd *be, const uint32_t *entries, uint32_t count, uint32_t *flags)
{
   (void)flags;
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   if (entries != nullptr) {
      memcpy(h->palette, entries, std::min<uint32_t>(count, 256) * 4);
   }
}

void
HlUpdate(DisplayBackEnd *be, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   h->updates++;
   ConvertIn(h, (const uint8_t *)h->section.view, h->section.size, h->mode.bytesPerLine, left,
             top, left, top, (int64_t)right - left, (int64_t)bottom - top);
}

void
HlCopyFbArea(DisplayBackEnd *be, const void *src, uint32_t srcPitch, int32_t srcX, int32_t srcY,
             int32_t dstX, int32_t dstY, uint32_t width, uint32_t height)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   uint64_t bytes = 0;
   if (src == nullptr) {
      src = h->section.view;
      bytes = h->section.size;
   }
   if (srcPitch == 0) {
      return;
   }
   ConvertIn(h, (const uint8_t *)src, bytes, srcPitch, srcX, srcY, dstX, dstY, width, height);
}

void
HlCopyImage(DisplayBackEnd *be, const DisplayImage *image, int32_t dstX, int32_t dstY,
            uint32_t width, uint32_t height)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   if (image == nullptr || image->pixels == nullptr || image->depth != 32) {
      return;
   }
   int64_t w = std::min<int64_t>(width, (int64_t)image->width - image->x);
   int64_t ht = std::min<int64_t>(height, (int64_t)image->height - image->y);
   for (int64_t row = 0; row < ht; row++) {
      int64_t y = dstY + row;
      if (y < 0 || y >= h->height) {
         continue;
      }
      const auto *s = (const uint32_t *)((const uint8_t *)image->pixels +
                                         (image->y + row) * image->pitch) + image->x;
      for (int64_t col = 0; col < w; col++) {
         int64_t x = dstX + col;
         if (x >= 0 && x < h->width) {
            h->image[(size_t)y * h->width + (size_t)x] = s[col];
         }
      }
   }
}

void
HlDefineCursor(DisplayBackEnd *be, const DisplayCursor *cursor)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   h->hasCursor = cursor != nullptr;
   if (cursor != nullptr) {
      h->cursor = *cursor;
      h->cursorPixels.assign(cursor->pixels, cursor->pixels == nullptr ? cursor->pixels
                                                  : cursor->pixels + (size_t)cursor->width *
                                                                        cursor->height);
      h->cursor.pixels = h->cursorPixels.data();
   }
}

void
HlMoveCursor(DisplayBackEnd *be, const uint32_t placement[6])
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   memcpy(h->placement, placement, sizeof h->placement);
}

/* The cursor is placed when its hot spot lies inside the mode's screen. */
bool
HlPlaceCursor(DisplayBackEnd *, const DisplayCursor *cursor, int32_t x, int32_t y,
              const DisplayMode *mode, uint32_t placement[6])
{
   if (cursor == nullptr || x < 0 || y < 0 || (uint32_t)x >= mode->width ||
       (uint32_t)y >= mode->height) {
      return false;
   }
   placement[0] = 1;
   placement[1] = (uint32_t)(x - (int32_t)cursor->hotX);
   placement[2] = (uint32_t)(y - (int32_t)cursor->hotY);
   placement[3] = cursor->width;
   placement[4] = cursor->height;
   placement[5] = 1;
   return true;
}

void
HlSetFramebuffer(DisplayBackEnd *be, FbSection *section)
{
   Headless *h = Self(be);
   std::lock_guard<std::mutex> hold(h->lock);
   if (section->view != h->section.view) {
      FbSection_Destroy(&h->section);
   }
   h->section = *section;
}

void
HlRelease(DisplayBackEnd *be)
{
   Headless *h = Self(be);
   {
      std::lock_guard<std::mutex> hold(currentLock);
      if (current == h) {
         current = nullptr;
      }
   }
   FbSection_Destroy(&h->section);
   delete h;
}

}  // namespace

DisplayBackEnd *
DisplayHeadless_Create(void)
{
   auto *h = new Headless();
   DisplayBackEnd &be = h->be;
   be = DisplayBackEnd{};
   be.setMode = HlSetMode;
   be.setPalette = HlSetPalette;
   be.update = HlUpdate;
   be.copyFbArea = HlCopyFbArea;
   be.copyImage = HlCopyImage;
   be.defineCursor = HlDefineCursor;
   be.moveCursor = HlMoveCursor;
   be.showCursor = HlMoveCursor;
   be.setFramebuffer = HlSetFramebuffer;
   be.placeCursor = HlPlaceCursor;
   be.release = HlRelease;
   be.plain = true;
   std::lock_guard<std::mutex> hold(currentLock);
   current = h;
   return &h->be;
}

bool
DisplayHeadless_GetSize(uint32_t *width, uint32_t *height)
{
   std::lock_guard<std::mutex> hold(currentLock);
   if (current == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> holdImage(current->lock);
   *width = current->width;
   *height = current->height;
   return current->width != 0 && current->height != 0;
}

bool
DisplayHeadless_Capture(ScreenshotImage *image)
{
   std::lock_guard<std::mutex> hold(currentLock);
   if (current == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> holdImage(current->lock);
   if (image->width != current->width || image->height != current->height ||
       image->pixels == nullptr) {
      return false;
   }
   for (uint32_t y = 0; y < image->height; y++) {
      memcpy(image->pixels + (size_t)y * image->bytesPerRow,
             current->image.data() + (size_t)y * current->width, (size_t)current->width * 4);
   }
   return true;
}

void *
DisplayHeadless_FramebufferView(uint32_t *size)
{
   std::lock_guard<std::mutex> hold(currentLock);
   if (current == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> holdImage(current->lock);
   if (size != nullptr) {
      *size = current->section.size;
   }
   return current->section.view;
}

bool
DisplayHeadless_GetCursor(DisplayCursor *cursor, uint32_t placement[6])
{
   std::lock_guard<std::mutex> hold(currentLock);
   if (current == nullptr || !current->hasCursor) {
      return false;
   }
   std::lock_guard<std::mutex> holdImage(current->lock);
   *cursor = current->cursor;
   memcpy(placement, current->placement, sizeof current->placement);
   return true;
}
