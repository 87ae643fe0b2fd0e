/*
 * screenBuffer.cpp --
 *
 *    The guest framebuffer: its mode, screen 0 and the pixel updates of
 *    changed rectangles (see screenBuffer.h).
 */
#include "lib/mks/screenBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "lib/mks/screenBufferInt.h"
#include "log/log.h"
#include "misc/panic.h"

// State shared by the functions below. setUp holds from ScreenBuffer_Init to ScreenBuffer_Exit,
// and the size, depth, layout and table count only while modeValid is set.
ScreenBufferState screenBuffer;

// The condition is evaluated in every build, unlike that of assert, so it may hold a call that has
// to happen.
#define SB_CHECK(cond) \
   do { if (!(cond)) Panic("ScreenBuffer: check failed at %s:%d\n", __FILE__, __LINE__); } while (0)

namespace {

/* Rows of a tile converted between two looks ahead at the next tile. */
constexpr int32_t kBand = 8;

void
ScreenBufferDropMode(void)
{
   // The pointer is cleared after the free because ScreenBuffer_SetMode checks that no shadow is
   // left before it allocates one.
   free(screenBuffer.shadow);
   screenBuffer.shadow = nullptr;
   screenBuffer.shadowPitch = 0;
   CursorDropImage();
   screenBuffer.modeValid = false;
}

}  // namespace

void
ScreenBuffer_PostPixels32(const Rect *rect, const uint8_t *pixels, int32_t pitch)
{
   DisplayMsgPixelUpdate msg = {};
   msg.hdr.code = DISPLAYMSG_PIXEL_UPDATE;
   msg.hdr.rect = *rect;
   msg.hdr.screenId = -1;
   // The message carries the caller's pointer; no pixels are copied here.
   msg.pixels = pixels;
   msg.pitch = pitch;
   Display_Post(&msg.hdr);
}

void
ScreenBuffer_Init(void)
{
   // A second call without ScreenBuffer_Exit between would wipe the shadow pointer and lose its
   // memory, so it panics instead.
   SB_CHECK(!screenBuffer.setUp);
   memset(&screenBuffer, 0, sizeof screenBuffer);
   screenBuffer.screenId = -1;
   screenBuffer.setUp = true;
}

void
ScreenBuffer_Exit(void)
{
   // Makes the call harmless before ScreenBuffer_Init and when repeated.
   if (!screenBuffer.setUp) {
      return;
   }
   // Must come before the memset, which would otherwise erase the only pointer to the shadow.
   ScreenBufferDropMode();
   memset(&screenBuffer, 0, sizeof screenBuffer);
}

bool
ScreenBuffer_GetMode(ScreenBufferMode *out)
{
   SB_CHECK(screenBuffer.setUp);
   if (!screenBuffer.modeValid) {
      return false;
   }
   *out = {screenBuffer.width, screenBuffer.height, screenBuffer.layout, screenBuffer.depth};
   return true;
}

bool
ScreenBuffer_SetMode(const ScreenBufferMode *mode, const uint32_t *table)
{
   SB_CHECK(screenBuffer.setUp);
   // The old mode goes first, so after a refused mode there is no valid mode at all, not the
   // previous one.
   ScreenBufferDropMode();
   screenBuffer.width = mode->width;
   screenBuffer.height = mode->height;
   screenBuffer.layout = mode->layout;
   screenBuffer.depth = mode->depth;
   // Only the pointer is kept, so the caller's table has to outlive the mode or be replaced
   // through ScreenBuffer_SetColours.
   screenBuffer.table = table;
   if (mode->width < 0 || mode->height < 0 || mode->width > SCREENBUFFER_MAX_SIDE ||
       mode->height > SCREENBUFFER_MAX_SIDE ||
       !Pixel_LayoutSupported(mode->layout, mode->depth, table != nullptr)) {
      Log_Warning("ScreenBuffer: the mode %d x %d, depth %d, layout %u is refused.\n",
                  mode->width, mode->height, mode->depth, mode->layout);
      return false;
   }
   screenBuffer.modeValid = true;
   size_t size = (size_t)mode->width * (size_t)mode->height;
   // Only modes with a colour table get a shadow: it keeps the pixel indices so that they can be
   // converted again when the colours change. A size of 0 is skipped because calloc may answer
   // NULL for it without having failed.
   if (table != nullptr && size != 0) {
      SB_CHECK(screenBuffer.shadow == nullptr);
      screenBuffer.shadow = static_cast<uint8_t *>(calloc(size, 1));
      // Running out of memory does not refuse the mode. Updates still work, but a colour change
      // then has no pixels to redraw from.
      if (screenBuffer.shadow == nullptr) {
         Log_Warning("ScreenBuffer: no shadow copy of %zu bytes.\n", size);
      } else {
         screenBuffer.shadowPitch = mode->width;
      }
   }
   return true;
}

void
ScreenBuffer_DefineScreen(uint32_t extraFlags)
{
   SB_CHECK(screenBuffer.setUp);
   if (!screenBuffer.modeValid) {
      return;
   }
   Screen definition = {0, extraFlags | SCREEN_POSITIONED | SCREEN_FLAG_1, screenBuffer.width,
                        screenBuffer.height, 0, 0};
   SB_CHECK(Screen_Define(&definition) != nullptr);
   Screen_DestroyAllBut(0);
}

void
ScreenBuffer_Update(const ScreenBufferSource *source, const Rect *rect, const Point *origin)
{
   SB_CHECK(screenBuffer.setUp);
   if (!screenBuffer.modeValid) {
      return;
   }
   Rect screen = {0, 0, screenBuffer.width, screenBuffer.height};
   Rect r = rect != nullptr ? *rect : screen;
   // Without an origin the source is taken to be laid out like the screen, so the pixels are read
   // from where they are shown.
   Point o = origin != nullptr ? *origin : Point{r.left, r.top};
   Rect clipped;
   if (!Rect_Intersect(&clipped, &r, &screen)) {
      return;
   }
   // What was clipped off at the left and top is skipped in the source too: a rectangle starting
   // at -10 with origin 0 is read from column 10.
   o.x += clipped.left - r.left;
   o.y += clipped.top - r.top;
   int32_t w = Rect_Width(&clipped), h = Rect_Height(&clipped);
   // At 32 bits the source goes out directly, without conversion, tiles or shadow.
   if (screenBuffer.depth == 32) {
      ScreenBuffer_PostPixels32(&clipped, source->address + (size_t)o.y * source->pitch + (size_t)o.x * 4,
                 source->pitch);
      return;
   }
   int bytes = Pixel_BytesPerPixel(screenBuffer.depth);
   const uint8_t *src = source->address;
   size_t srcPitch = (size_t)source->pitch;
   // The shadow has to follow each update from outside. When ScreenBuffer_SetColours passes the
   // shadow itself as the source, the copy would be onto itself and is left out.
   if (screenBuffer.shadow != nullptr && src != screenBuffer.shadow) {
      SB_CHECK(screenBuffer.depth == 8);
      Pixel_Copy8Rect(screenBuffer.shadow + (size_t)clipped.top * screenBuffer.shadowPitch +
                         clipped.left,
                      (size_t)screenBuffer.shadowPitch,
                      src + (size_t)o.y * srcPitch + (size_t)o.x, srcPitch, (uint32_t)w,
                      (uint32_t)h);
   }
   // One static buffer serves all tiles, so this function must not run twice at the same time.
   static uint8_t tile[SCREENBUFFER_TILE * SCREENBUFFER_TILE * 4];
   const int32_t tilePitch = SCREENBUFFER_TILE * 4;
   for (int32_t ty = 0; ty < h; ty += SCREENBUFFER_TILE) {
      for (int32_t tx = 0; tx < w; tx += SCREENBUFFER_TILE) {
         int32_t tw = std::min<int32_t>(SCREENBUFFER_TILE, w - tx);
         int32_t th = std::min<int32_t>(SCREENBUFFER_TILE, h - ty);
         const uint8_t *from = src + (size_t)(o.y + ty) * srcPitch + (size_t)(o.x + tx) * bytes;
         /* The tile after this one, in the order they are posted (none after the last). */
         int32_t nx = tx + SCREENBUFFER_TILE, ny = ty;
         // Past the right end the next tile is the first one of the row of tiles below.
         if (nx >= w) {
            nx = 0;
            ny += SCREENBUFFER_TILE;
         }
         const uint8_t *next = ny < h ? src + (size_t)(o.y + ny) * srcPitch +
                                           (size_t)(o.x + nx) * bytes
                                      : nullptr;
         size_t nextRowBytes = (size_t)std::min<int32_t>(SCREENBUFFER_TILE, w - nx) * bytes;
         int32_t nextRows = std::min<int32_t>(SCREENBUFFER_TILE, h - ny);
         /*
          * A tile's rows lie a source pitch apart, too short for the processor to see them
          * coming: each band of rows is converted while the same band of the next tile is
          * asked for.
          */
         for (int32_t band = 0; band < th; band += kBand) {
            // The next tile can be lower than this one at the bottom edge; the test keeps the row
            // count passed on above zero.
            if (next != nullptr && band < nextRows) {
               Pixel_PrefetchRows(next + (size_t)band * srcPitch, srcPitch, nextRowBytes,
                                  (uint32_t)std::min<int32_t>(kBand, nextRows - band), false);
            }
            // The last band takes what is left: a tile of 20 rows is converted as 8, 8 and 4.
            Pixel_ToXrgbRect(tile + (size_t)band * tilePitch, tilePitch,
                             from + (size_t)band * srcPitch, srcPitch, screenBuffer.depth,
                             screenBuffer.table, (uint32_t)tw,
                             (uint32_t)std::min<int32_t>(kBand, th - band));
         }
         // The piece is placed in screen coordinates, while from was computed from the source
         // origin; the two differ when an origin is given.
         Rect piece = {clipped.left + tx, clipped.top + ty, clipped.left + tx + tw,
                       clipped.top + ty + th};
         // The next round overwrites the tile, so its pixels have to be used up before this call
         // returns.
         ScreenBuffer_PostPixels32(&piece, tile, tilePitch);
      }
   }
}

void
ScreenBuffer_SetColours(const uint32_t *table)
{
   SB_CHECK(screenBuffer.setUp);
   // A mode set without a table never gains one here, and a NULL table does not take away the
   // present one.
   if (!screenBuffer.modeValid || screenBuffer.table == nullptr || table == nullptr) {
      return;
   }
   // Has to be stored before the redraw below, which converts with screenBuffer.table.
   screenBuffer.table = table;
   if (screenBuffer.kind == CURSOR_KIND_MASK && screenBuffer.image != nullptr) {
      Cursor_Send();
   }
   if (screenBuffer.shadow != nullptr) {
      ScreenBufferSource shadow = {screenBuffer.shadowPitch, screenBuffer.shadow};
      // Sends the whole screen again from the stored indices, so the guest's own memory is not
      // needed.
      ScreenBuffer_Update(&shadow, nullptr, nullptr);
   }
}

uint32_t
ScreenBuffer_ConvertPixel(uint32_t value)
{
   SB_CHECK(screenBuffer.setUp);
   if (!screenBuffer.modeValid || screenBuffer.depth == 32) {
      return value;
   }
   uint32_t out = 0;
   uint8_t in[4];
   // The converter reads bytes in memory order, so at smaller depths only the first bytes of value
   // count.
   memcpy(in, &value, sizeof in);
   Pixel_ToXrgbRect(reinterpret_cast<uint8_t *>(&out), 4, in, 4, screenBuffer.depth,
                    screenBuffer.table, 1, 1);
   return out;
}

void
Display_InvalidateAll(void)
{
   DisplayMessage msg = {};
   msg.code = DISPLAYMSG_UPDATE_RECT;
   // 0xC0000000 is -0x40000000 as a signed value, so each side is exactly 0x7FFFFFFF long: a huge
   // area around the origin whose width still fits in 32 bits.
   msg.rect = {(int32_t)0xC0000000, (int32_t)0xC0000000, 0x3FFFFFFF, 0x3FFFFFFF};
   msg.screenId = -1;
   Display_Post(&msg);
}

void
Image_FillOpaque(uint8_t *image, uint32_t pitch, const Rect *rect)
{
   // Left and top are cast to unsigned, so they must not be negative. An empty rectangle gives a
   // width and height of 0.
   Pixel_Fill32(image, pitch, (uint32_t)rect->left, (uint32_t)rect->top,
                (uint32_t)Rect_Width(rect), (uint32_t)Rect_Height(rect), 0xFF000000u);
}
