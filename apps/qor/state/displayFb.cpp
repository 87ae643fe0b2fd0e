/*
 * displayFb.cpp --
 *
 *    Rectangle requests on the framebuffer (see displayMem.h): updates,
 *    fills, copies inside the display memory and blits, each clipped
 *    against the screen and handed to the display back end through the
 *    user-interface glue's display operations.
 */
#include "qor/state/displayMem.h"

#include "qor/ui/uiForward.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>

namespace {

/* x, y, width, height clipped to [0, screen width) x [0, screen height); false when empty. */
bool
ClipToScreen(int64_t x, int64_t y, int64_t w, int64_t h, ScreenRect *out)
{
   const DisplayAdapterState *a = DisplayMem_GetAdapter();
   int64_t left = std::max<int64_t>(x, 0);
   int64_t top = std::max<int64_t>(y, 0);
   int64_t right = std::min<int64_t>(x + w, a->width);
   int64_t bottom = std::min<int64_t>(y + h, a->height);
   if (w <= 0 || h <= 0 || right <= left || bottom <= top) {
      return false;
   }
   *out = ScreenRect_Make((int32_t)left, (int32_t)top, (uint32_t)(right - left),
                        (uint32_t)(bottom - top));
   return true;
}

uint32_t
BytesPerPixel(void)
{
   return DisplayMem_GetAdapter()->bitsPerPixel / 8;
}

/* Whether rows [y, y + h) of pixels [x, x + w) lie inside the display memory. */
bool
InsideMemory(const ScreenRect &r)
{
   const DisplayAdapterState *a = DisplayMem_GetAdapter();
   uint64_t bpp = BytesPerPixel();
   if (DisplayMem_GetFramebuffer() == nullptr || bpp == 0 || r.width == 0 || r.height == 0) {
      return false;
   }
   uint64_t end = (uint64_t)(r.y + r.height - 1) * a->pitch + ((uint64_t)r.x + r.width) * bpp;
   return end <= a->memSize;
}

uint8_t *
PixelAt(int32_t x, int32_t y)
{
   return DisplayMem_GetFramebuffer() + (uint64_t)y * DisplayMem_GetAdapter()->pitch +
          (uint64_t)x * BytesPerPixel();
}

/* One channel of a pixel value under mask, scaled to 8 bits. */
uint32_t
Channel(uint32_t pixel, uint32_t mask)
{
   if (mask == 0) {
      return 0;
   }
   int shift = __builtin_ctz(mask);
   uint32_t max = mask >> shift;
   return ((pixel & mask) >> shift) * 255 / max;
}

}  // namespace

uint32_t
DisplayMem_ColourForBackend(uint32_t pixel)
{
   const DisplayAdapterState *a = DisplayMem_GetAdapter();
   return Channel(pixel, a->redMask) << 16 | Channel(pixel, a->greenMask) << 8 |
          Channel(pixel, a->blueMask);
}

void
DisplayMem_UpdateRect(const ScreenRect *rect)
{
   ScreenRect r;
   if (ClipToScreen(rect->x, rect->y, rect->width, rect->height, &r)) {
      (void)UiGlue_UpdateRect(&r);
   }
}

void
DisplayMem_UpdateRects(const ScreenRect *rects, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      DisplayMem_UpdateRect(&rects[i]);
   }
}

void
DisplayMem_UpdateArea(int32_t x, int32_t y, uint32_t width, uint32_t height)
{
   ScreenRect r = ScreenRect_Make(x, y, width, height);
   if (DisplayMem_GetAdapter()->multiRectUpdates) {
      DisplayMem_UpdateRects(&r, 1);
   } else {
      DisplayMem_UpdateRect(&r);
   }
}

void
DisplayMem_UpdateAll(void)
{
   DisplayMem_UpdateArea(0, 0, 0x7FFFFFFF, 0x7FFFFFFF);
}

void
DisplayMem_FillRect(uint32_t colour, int32_t x, int32_t y, uint32_t width, uint32_t height)
{
   ScreenRect r;
   if (!ClipToScreen(x, y, width, height, &r)) {
      return;
   }
   if (InsideMemory(r)) {
      uint32_t bpp = BytesPerPixel();
      for (uint32_t row = 0; row < r.height; row++) {
         uint8_t *p = PixelAt(r.x, r.y + (int32_t)row);
         for (uint32_t col = 0; col < r.width; col++, p += bpp) {
            memcpy(p, &colour, bpp);   /* the low bytes of the pixel value */
         }
      }
   }
   (void)UiGlue_FillRect(&r, DisplayMem_ColourForBackend(colour));
}

void
DisplayMem_CopyRect(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, uint32_t width,
                    uint32_t height)
{
   /* Clip the destination, then the source by the same amounts, then the destination again. */
   ScreenRect dst;
   if (!ClipToScreen(dstX, dstY, width, height, &dst)) {
      return;
   }
   int64_t sx = (int64_t)srcX + (dst.x - dstX);
   int64_t sy = (int64_t)srcY + (dst.y - dstY);
   ScreenRect src;
   if (!ClipToScreen(sx, sy, dst.width, dst.height, &src)) {
      return;
   }
   int64_t dx = dst.x + (src.x - sx);
   int64_t dy = dst.y + (src.y - sy);
   if (!ClipToScreen(dx, dy, src.width, src.height, &dst)) {
      return;
   }
   src.width = dst.width;
   src.height = dst.height;
   if (InsideMemory(src) && InsideMemory(dst)) {
      uint64_t rowBytes = (uint64_t)dst.width * BytesPerPixel();
      /* Rows in the order that keeps overlapping areas intact. */
      bool down = dst.y > src.y;
      for (uint32_t i = 0; i < dst.height; i++) {
         uint32_t row = down ? dst.height - 1 - i : i;
         memmove(PixelAt(dst.x, dst.y + (int32_t)row), PixelAt(src.x, src.y + (int32_t)row),
                 rowBytes);
      }
   }
   DisplayMem_UpdateRect(&dst);
}

void
DisplayMem_BlitRect(int32_t x, int32_t y, uint32_t width, uint32_t height)
{
   ScreenRect r;
   if (!ClipToScreen(x, y, width, height, &r)) {
      Log_Warning("SVGA: the blit %d,%d %ux%u is off the screen.\n", x, y, width, height);
      return;
   }
   (void)UiGlue_CopyRect(&r, r.x, r.y);
}
