/*
 * windowPresenter.cpp --
 *
 *    The window presenter without OpenGL (see windowPresenter.h).
 */
#include "remote-console/display/windowPresenter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "platform/platDesktop.h"
#include "platform/platWinVersion.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displaySource.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/display/windowOverlay.h"

// Indexed by the 16 two-operand drawing operations, as ternary raster codes for BitBlt. Index 3 is
// the plain copy, 0xCC0020, which is SRCCOPY. WpCopyRect and WpFillRect refuse a rop above 15
// before they index these tables.
const uint32_t kPresenterCopyRops[16] = {
   0x000042, 0x8800C6, 0x440328, 0xCC0020, 0x220326, 0xAA0029, 0x660046, 0xEE0086,
   0x1100A6, 0x990066, 0x550009, 0xDD0228, 0x330008, 0xBB0226, 0x7700E6, 0xFF0062,
};

/* The copy table with the source replaced by the pattern: index 3 paints the brush. */
const uint32_t kPresenterFillRops[16] = {
   0x000042, 0xA000C9, 0x500325, 0xF00021, 0x0A0329, 0xAA0029, 0x5A0049, 0xFA0089,
   0x0500A9, 0xA50065, 0x550009, 0xF50225, 0x0F0001, 0xAF0229, 0x5F00E9, 0xFF0062,
};

namespace {

inline WindowPresenter *
Self(DisplaySink *sink)
{
   return reinterpret_cast<WindowPresenter *>(sink);
}

// The exact comparison is intended: 1.0 is assigned as a literal when the presenter does not
// scale. The answer picks between drawing at once and collecting for WpEndUpdate.
bool
Scaled(const WindowPresenter *p)
{
   return p->fx != 1.0 || p->fy != 1.0;
}

// Never below 1, because FrameOrigin divides by it and a zeroed mode has no bits per pixel.
uint32_t
BytesPerPixel(const DisplayMode &m)
{
   return std::max<uint32_t>(1, m.bitsPerPixel / 8);
}

/* Where the visible frame starts inside the surface's bitmap. */
void
FrameOrigin(const WindowPresenter *p, int32_t *x, int32_t *y)
{
   // A pitch of 0 is taken as 1 to keep the division defined. With a pitch of 4096, 32 bits per
   // pixel and a frameOffset of 8208, y is 2 and the remaining 16 bytes make x 4.
   uint32_t pitch = p->mode.bytesPerLine != 0 ? p->mode.bytesPerLine : 1;
   *y = (int32_t)(p->mode.frameOffset / pitch);
   *x = (int32_t)(p->mode.frameOffset % pitch / BytesPerPixel(p->mode));
}

int32_t
ScaledWidth(const WindowPresenter *p)
{
   return (int32_t)PixelOps_ScaleSize(p->mode.width, p->fx);
}

int32_t
ScaledHeight(const WindowPresenter *p)
{
   return (int32_t)PixelOps_ScaleSize(p->mode.height, p->fy);
}

// Right and bottom edges are exclusive, so rectangles that only touch do not meet: 0..10 and
// 10..20 give 10 < 10, which is false. Empty rectangles meet nothing.
bool
Meets(const PlatRect &a, const PlatRect &b)
{
   return std::max(a.left, b.left) < std::min(a.right, b.right) &&
          std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

/* The header of a DIB of the mode's pixels: bit fields for 16 and 32 bits, else a colour table. */
struct DibInfo {
   // Sized for the larger header plus a full table. With the plain header the table begins
   // earlier, inside the space of the V4 fields, so table is there to reserve room and is not
   // where MakeDibInfo writes.
   PlatBitmapV4Header header;
   union {
      PlatRgbQuad colours[256];
      uint16_t indices[256];
   } table;
};

// Serves both the surface's bitmap and the cursor planes of MakePlane, which is why size and depth
// are arguments while masks and visual come from the mode. The caller must pass usage on to
// CreateDIBSection together with the header, as it says whether the table holds colours or palette
// indices.
void
MakeDibInfo(const WindowPresenter *p, int32_t width, int32_t height, uint32_t bpp,
            DibInfo *info, uint32_t *usage)
{
   memset(info, 0, sizeof *info);
   PlatBitmapInfoHeader &h = info->header.base;
   h.biWidth = width;
   h.biHeight = -height;   /* top-down */
   h.biPlanes = 1;
   h.biBitCount = (uint16_t)bpp;
   *usage = DIB_RGB_COLORS;
   // These depths carry their channel layout as masks in the V4 header and need no table.
   if (bpp == 16 || bpp == 32) {
      h.biSize = sizeof(PlatBitmapV4Header);
      h.biCompression = BI_BITFIELDS;
      info->header.bV4RedMask = p->mode.redMask;
      info->header.bV4GreenMask = p->mode.greenMask;
      info->header.bV4BlueMask = p->mode.blueMask;
      return;
   }
   /* A plain header is followed at once by its table. */
   h.biSize = sizeof(PlatBitmapInfoHeader);
   h.biCompression = BI_RGB;
   uint8_t *table = reinterpret_cast<uint8_t *>(&info->header) + sizeof(PlatBitmapInfoHeader);
   // One entry per possible pixel value below 8 bits: 2 for 1 bit, 16 for 4 bits.
   uint32_t count = bpp >= 8 ? 256 : 1u << bpp;
   h.biClrUsed = count;
   if (bpp == 1) {
      PlatRgbQuad bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
      memcpy(table, bw, sizeof bw);
   } else if (p->mode.visual == DISPLAY_VISUAL_PSEUDO) {
      /* Palette indices: entry i is the GDI palette's entry i. */
      *usage = DIB_PAL_COLORS;
      for (uint16_t i = 0; i < count; i++) {
         memcpy(table + i * 2, &i, 2);
      }
   } else {
      /* One-byte true colour: each index's colour from the mode's masks. */
      for (uint32_t i = 0; i < count; i++) {
         // A one-pixel image lets PixelOps_ReadXrgb do the decoding, so the table agrees with how
         // the rest of the code reads such pixels.
         PixelImage one = {nullptr, 1, 1, 1, p->mode.depth, 8, false, nullptr};
         uint8_t px = (uint8_t)i;
         one.pixels = &px;
         uint32_t x = PixelOps_ReadXrgb(&one, 0, 0);
         // The quad's first byte is blue, so the low byte goes first: 0x00FF8000 becomes blue 0,
         // green 0x80, red 0xFF.
         PlatRgbQuad q = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), 0};
         memcpy(table + i * 4, &q, 4);
      }
   }
}

/* Copies the frame's rectangle (frame coordinates) into the window as it is. */
void
BlitFrame(WindowPresenter *p, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   // The window shows the frame from its own corner, but the bitmap starts at the surface's first
   // byte, so only the source side is shifted by the frame's origin.
   int32_t ox, oy;
   FrameOrigin(p, &ox, &oy);
   (void)PlatGdi_BitBlt(p->windowDc, left, top, right - left, bottom - top, p->memoryDc,
                        left + ox, top + oy, SRCCOPY);
}

/* Stretches the whole frame onto the window (through whatever clip is selected). */
void
StretchFrame(WindowPresenter *p)
{
   // The stretch always covers the whole frame, and callers limit it with a clip region.
   // Stretching just the changed part would round differently at its edges and leave seams. The
   // brush origin is set after the mode because GDI asks for that with HALFTONE.
   int32_t ox, oy;
   FrameOrigin(p, &ox, &oy);
   (void)PlatGdi_SetStretchBltMode(p->windowDc, HALFTONE);
   (void)PlatGdi_SetStretchBltMode(p->memoryDc, HALFTONE);
   (void)PlatGdi_SetBrushOrgEx(p->windowDc, 0, 0, nullptr, nullptr);
   (void)PlatGdi_StretchBlt(p->windowDc, 0, 0, ScaledWidth(p), ScaledHeight(p), p->memoryDc, ox,
                            oy, (int32_t)p->mode.width, (int32_t)p->mode.height, SRCCOPY);
}

/* Puts the surface's pixels back where the cursor was drawn. */
void
RestoreCursorArea(WindowPresenter *p)
{
   // Uses the windowRect the cursor was last drawn at, so it must run before that rectangle or the
   // cursor's size changes. The surface never contains the cursor, which is why copying from it
   // erases the cursor.
   const PlatRect &r = p->cursor.windowRect;
   if (!Scaled(p)) {
      BlitFrame(p, r.left, r.top, r.right, r.bottom);
   } else {
      DISPLAY_VERIFY(PlatGdi_SetRectRgn(p->scratch, r.left, r.top, r.right, r.bottom));
      // GDI clips with its own copy of the region, so scratch is free for reuse straight away.
      DISPLAY_VERIFY(PlatGdi_SelectClipRgn(p->windowDc, p->scratch) != PLAT_RGN_ERROR);
      StretchFrame(p);
      (void)PlatGdi_SelectClipRgn(p->windowDc, 0);
   }
   p->cursor.drawn = false;
}

// Draws at windowRect, whose size is that of the bitmap, so nothing is stretched here. It also
// marks the cursor as drawn, which tells the other methods that the area needs restoring.
void
DrawCursor(WindowPresenter *p)
{
   PresenterCursor &c = p->cursor;
   const PlatRect &r = c.windowRect;
   int32_t w = r.right - r.left, h = r.bottom - r.top;
   if (c.alphaBitmap != 0) {
      PlatGdi_SelectObject(p->cursorDc, c.alphaBitmap);
      // AlphaBlend expects colours already multiplied by their alpha, which Premultiply has done;
      // the constant 255 leaves the pixel's own alpha as the only factor.
      PlatBlendFunction blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      (void)PlatGdi_AlphaBlend(p->windowDc, r.left, r.top, w, h, p->cursorDc, 0, 0, w, h, blend);
   } else {
      // AND must come before XOR. An AND of 0 clears the pixel so that XOR puts the cursor's
      // colour there; an AND of 0xFF keeps it. A screen byte of 0x55 with 0xFF in both planes ends
      // as 0xAA, the inverse.
      PlatGdi_SelectObject(p->cursorDc, c.andBitmap);
      (void)PlatGdi_BitBlt(p->windowDc, r.left, r.top, w, h, p->cursorDc, 0, 0, SRCAND);
      PlatGdi_SelectObject(p->cursorDc, c.xorBitmap);
      (void)PlatGdi_BitBlt(p->windowDc, r.left, r.top, w, h, p->cursorDc, 0, 0, SRCINVERT);
   }
   c.drawn = true;
}

/* The window rectangle of a cursor draw request: its place scaled, the image's size. */
void
CursorWindowRect(WindowPresenter *p, const int32_t request[6])
{
   // Rounded down and not toward zero, so a cursor partly off the left or top edge moves evenly:
   // -1 at a factor of 0.5 gives -1, where a plain cast would give 0.
   int32_t left = (int32_t)std::floor(request[0] * p->fx);
   int32_t top = (int32_t)std::floor(request[1] * p->fy);
   p->cursor.windowRect = PlatRect{left, top, left + (int32_t)p->cursor.width,
                                   top + (int32_t)p->cursor.height};
}

// Erases nothing on the screen: a caller that has the cursor drawn calls RestoreCursorArea first.
// Clearing have makes WpMoveCursor and WpShowCursor do nothing until a new cursor is complete.
void
FreeCursor(WindowPresenter *p)
{
   PresenterCursor &c = p->cursor;
   // GDI does not delete a bitmap that is still selected into a DC, so another one is selected
   // first.
   PlatGdi_SelectObject(p->cursorDc, p->firstBitmap);
   for (PlatBitmap *b : {&c.andBitmap, &c.xorBitmap, &c.alphaBitmap}) {
      if (*b != 0) {
         PlatGdi_DeleteObject(*b);
         *b = 0;
      }
   }
   // Freed only after the alpha bitmap, which was created over this memory.
   free(c.buffer);
   c.buffer = nullptr;
   c.have = false;
}

void
WpUpdateRect(DisplaySink *sink, int32_t left, int32_t top, int32_t right, int32_t bottom);
void
WpEndUpdate(DisplaySink *sink);

// Only remembers the surface. The bitmap goes on using the earlier memory until WpSetMode builds a
// new one, so this call has to be followed by that one, and must precede the first.
void
WpSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   DISPLAY_VERIFY(surface != nullptr);
   Self(sink)->surface = *surface;
}

// Rebuilds all that depends on the mode: the scale factors, the bitmap laid over the surface's
// memory, its colour table and the window's size. Needs a surface with memory. It draws nothing
// itself; WpScaleChanged, for one, repaints afterwards.
void
WpSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   WindowPresenter *p = Self(sink);
   DISPLAY_VERIFY(mode != nullptr && p->surface.memory != nullptr);
   p->mode = *mode;
   p->haveMode = true;
   // Factors other than 1 arise only when the presenter was set up to scale by itself.
   if ((p->sink.caps.flags & SINKCAP_OWN_SCALING) != 0) {
      DisplayHub_ScaleFactors(&p->scale, mode, &p->fx, &p->fy);
   } else {
      p->fx = p->fy = 1.0;
   }
   // The old bitmap has to leave the memory DC before it can be deleted, and firstBitmap takes its
   // place.
   if (p->dib != 0) {
      PlatGdi_SelectObject(p->memoryDc, p->firstBitmap);
      PlatGdi_DeleteObject(p->dib);
      p->dib = 0;
   }
   uint32_t bpp = mode->bitsPerPixel;
   DISPLAY_VERIFY(bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
   // The bitmap is as wide as a full line of the surface, not as the visible mode, so that its
   // rows fall where the surface's rows do. A mode 1000 pixels wide with 4096 bytes per line at 32
   // bits gives 1024.
   int32_t width = mode->bytesPerLine != 0 ? (int32_t)(mode->bytesPerLine / (bpp / 8))
                                           : (int32_t)mode->width;
   int32_t ox, oy;
   FrameOrigin(p, &ox, &oy);
   // The bitmap starts at the surface's first row, so the rows above the frame count too. The
   // limit below keeps it from reaching past the end of the surface's memory.
   int32_t height = (int32_t)mode->height + oy;
   if (mode->bytesPerLine != 0) {
      height = std::min<int32_t>(height, (int32_t)(p->surface.size / mode->bytesPerLine));
   }
   DibInfo info;
   uint32_t usage;
   MakeDibInfo(p, width, height, bpp, &info, &usage);
   p->dib = PlatGdi_CreateDIBSection(p->windowDc, &info, usage, nullptr, p->surface.memory);
   DISPLAY_VERIFY(p->dib != 0);
   // Keeps the bitmap the DC held before, needed again for the next mode and for release.
   p->firstBitmap = PlatGdi_SelectObject(p->memoryDc, p->dib);
   // SetDIBColorTable acts on the bitmap selected into the DC, so this has to follow the
   // selection. It carries a palette received earlier over to the new bitmap.
   if (mode->visual == DISPLAY_VISUAL_PSEUDO && p->paletteCount != 0) {
      (void)PlatGdi_SetDIBColorTable(p->memoryDc, 0, p->paletteCount, p->palette);
   }
   (void)PlatWnd_SetPos(p->window, 0, 0, 0, ScaledWidth(p), ScaledHeight(p), 0x420A);
   // Asked once, at the first mode that scales, and then remembered: -1 stands for not asked yet.
   if (Scaled(p) && p->scalingAvailable < 0) {
      p->scalingAvailable = Display_ScalingAllowed() ? 1 : 0;
   }
}

// Has two paths. Unscaled and without alwaysClip the pixels reach the window at once; otherwise
// the rectangle only joins the clip region and WpEndUpdate draws. While drawing is suspended or
// before a mode is set, the rectangle is dropped and not kept for later.
void
WpUpdateRect(DisplaySink *sink, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
   WindowPresenter *p = Self(sink);
   if (Display_DrawingSuspended() || p->dib == 0) {
      return;
   }
   if (!Scaled(p) && !p->alwaysClip) {
      BlitFrame(p, left, top, right, bottom);
      PlatRect r = {left, top, right, bottom};
      // A copy that misses the cursor leaves it alone, which spares it a needless flicker.
      if (p->cursor.drawn && Meets(r, p->cursor.windowRect)) {
         /* The copy covered part of the cursor: the rest comes back too, then it is drawn once. */
         RestoreCursorArea(p);
         DrawCursor(p);
      }
      return;
   }
   /* Collected for endUpdate (an always-clipped update unscaled, as it is). */

   Rect in = {left, top, right, bottom}, out;
   PixelOps_ScaleRect(&in, p->fx, p->fy, (uint32_t)ScaledWidth(p), (uint32_t)ScaledHeight(p), &out);
   // Built in scratch and then merged, so any number of updates ends in a single draw over their
   // union.
   DISPLAY_VERIFY(PlatGdi_SetRectRgn(p->scratch, out.left, out.top, out.right, out.bottom));
   DISPLAY_VERIFY(PlatGdi_CombineRgn(p->clip, p->clip, p->scratch, RGN_OR) != PLAT_RGN_ERROR);
}

void
WpEndUpdate(DisplaySink *sink)
{
   WindowPresenter *p = Self(sink);
   // The same test that sends WpUpdateRect to the collecting path. If drawing is suspended at this
   // point, the collected region is kept and shown by a later endUpdate.
   if (!Display_DrawingSuspended() && p->dib != 0 && (Scaled(p) || p->alwaysClip)) {
      PlatRect box;
      DISPLAY_VERIFY(PlatGdi_SelectClipRgn(p->windowDc, p->clip) != PLAT_RGN_ERROR);
      // An empty box means that no part of the collected region is visible, so the costly draw is
      // skipped.
      int32_t kind = PlatGdi_GetClipBox(p->windowDc, &box);
      DISPLAY_VERIFY(kind != PLAT_RGN_ERROR);
      if (kind != NULLREGION) {
         bool cursorDrawn = p->cursor.drawn;
         /* The frame drawn through the clip puts back whatever the cursor covered there. */
         if (Scaled(p)) {
            StretchFrame(p);
         } else {
            BlitFrame(p, 0, 0, (int32_t)p->mode.width, (int32_t)p->mode.height);
         }
         if (cursorDrawn) {
            DrawCursor(p);   /* drawn inside the clip only: outside it was never erased */
         }
      }
      // Both steps are needed for the next round: the DC must draw unclipped again for the direct
      // paths, and the region must be empty or old rectangles would be drawn each time.
      DISPLAY_VERIFY(PlatGdi_SelectClipRgn(p->windowDc, 0) != PLAT_RGN_ERROR);
      DISPLAY_VERIFY(PlatGdi_SetRectRgn(p->clip, 0, 0, 0, 0));
   }
   (void)PlatGdi_Flush();
}

/* The brush colour of a pixel value of the mode. */
PlatColor
FillColour(const WindowPresenter *p, uint32_t colour)
{
   switch (p->mode.depth) {
   case 8:
      // Only palette modes can name an entry; 8-bit true colour falls through and is decoded by
      // the mode's depth.
      if (p->mode.visual == DISPLAY_VISUAL_PSEUDO) {
         return 0x01000000 | (colour & 0xFF);   /* PALETTEINDEX */
      }
      [[fallthrough]];
   case 15:
   case 16: {
      PixelImage one = {nullptr, 4, 1, 1, p->mode.depth, p->mode.bitsPerPixel, false, nullptr};
      uint8_t px[4];
      memcpy(px, &colour, 4);
      one.pixels = px;
      uint32_t x = PixelOps_ReadXrgb(&one, 0, 0);
      // GDI colours keep red in the low byte, so red and blue change places: 0x00112233 becomes
      // 0x00332211.
      return (x >> 16 & 0xFF) | (x & 0xFF00) | (x & 0xFF) << 16;
   }
   case 24:
   case 32:
      return (colour >> 16 & 0xFF) | (colour & 0xFF00) | (colour & 0xFF) << 16;
   default:
      Log_Message("Display: the window cannot fill in a %u-bit mode.\n", p->mode.depth);
      DISPLAY_VERIFY(false);
      return 0;
   }
}

// The window holds only the visible frame, so fills and copies that address other surface memory,
// or use another pitch, cannot be done in it.
bool
OnFrame(const WindowPresenter *p, uint32_t offset, uint32_t pitch)
{
   return offset == p->mode.frameOffset && pitch == p->mode.bytesPerLine;
}

// Paints the window only and leaves the surface's memory as it is. False means that nothing was
// drawn because the request does not fit the direct path; with scaling or alwaysClip this is the
// answer every time.
bool
WpFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour, uint32_t rop,
           int32_t x, int32_t y, int32_t width, int32_t height)
{
   WindowPresenter *p = Self(sink);
   if (Scaled(p) || p->alwaysClip || !OnFrame(p, dstOffset, pitch) || p->dib == 0 || y < 0 ||
       height < 0 || (uint32_t)(y + height) > p->mode.height || rop > 15) {
      return false;
   }
   // Counts as done although nothing is painted, as the request itself was acceptable.
   if (Display_DrawingSuspended()) {
      return true;
   }
   PlatBrush brush = PlatGdi_CreateSolidBrush(FillColour(p, colour));
   uintptr_t previous = PlatGdi_SelectObject(p->windowDc, brush);
   (void)PlatGdi_PatBlt(p->windowDc, x, y, width, height, kPresenterFillRops[rop]);
   // The brush must be deselected before it can be deleted, or each fill would leak one.
   PlatGdi_SelectObject(p->windowDc, previous);
   PlatGdi_DeleteObject(brush);
   return true;
}

bool
WpCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX, int32_t srcY,
           uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dstX, int32_t dstY,
           int32_t width, int32_t height)
{
   WindowPresenter *p = Self(sink);
   if (Scaled(p) || p->alwaysClip || !OnFrame(p, srcOffset, srcPitch) ||
       !OnFrame(p, dstOffset, dstPitch) || p->dib == 0 || rop > 15 || srcY < 0 || dstY < 0 ||
       height < 0 || (uint32_t)(srcY + height) > p->mode.height ||
       (uint32_t)(dstY + height) > p->mode.height) {
      return false;
   }
   // The window is its own source here, so the source pixels have to be really on screen. A
   // complex region means that something covers part of the window, and a source outside the box
   // has no valid pixels; copying either would spread wrong content.
   PlatRect box;
   int32_t kind = PlatGdi_GetClipBox(p->windowDc, &box);
   if (kind == PLAT_RGN_ERROR || kind == COMPLEXREGION || srcX < box.left || srcY < box.top ||
       srcX + width > box.right || srcY + height > box.bottom) {
      return false;
   }
   if (!Display_DrawingSuspended()) {
      (void)PlatGdi_BitBlt(p->windowDc, dstX, dstY, width, height, p->windowDc, srcX, srcY,
                           kPresenterCopyRops[rop]);
   }
   return true;
}

// Both calls are needed: unscaled, the first one draws; scaled or always clipped, it only collects
// and the second one draws.
void
RepaintAll(WindowPresenter *p)
{
   if (p->haveMode) {
      WpUpdateRect(&p->sink, 0, 0, (int32_t)p->mode.width, (int32_t)p->mode.height);
      WpEndUpdate(&p->sink);
   }
}

// Keeps three copies in step: p->palette for cursors and later bitmaps, the GDI palette for the
// window, and the colour table of the current bitmap. The flags are read and written back, and at
// least one must be set on entry.
void
WpSetColourMap(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count, uint8_t *flags)
{
   WindowPresenter *p = Self(sink);
   DISPLAY_VERIFY(flags != nullptr && *flags != 0);
   DISPLAY_VERIFY(count <= 256);
   DISPLAY_VERIFY(entries != nullptr || (*flags & COLOURMAP_CHANGED) == 0);
   if ((*flags & COLOURMAP_CHANGED) != 0) {
      PlatPaletteEntry gdi[256];
      for (uint32_t i = 0; i < count; i++) {
         // The two GDI types order their channels differently: the quad starts with blue, the
         // palette entry with red.
         p->palette[i] = PlatRgbQuad{entries[i].blue, entries[i].green, entries[i].red, 0};
         gdi[i] = PlatPaletteEntry{entries[i].red, entries[i].green, entries[i].blue, 0};
      }
      p->paletteCount = count;
      if (count != 0) {
         DISPLAY_VERIFY(PlatGdi_SetPaletteEntries(p->gdiPalette, 0, count, gdi) == count);
      }
      // RealizePalette works on the palette selected into the DC, so the selection comes first.
      DISPLAY_VERIFY(PlatGdi_SelectPalette(p->windowDc, p->gdiPalette, false) != 0);
      (void)PlatGdi_RealizePalette(p->windowDc);
      if (p->dib != 0 && count != 0) {
         (void)PlatGdi_SetDIBColorTable(p->memoryDc, 0, count, p->palette);
      }
   }
   if ((*flags & 0x02) != 0) {
      if ((*flags & COLOURMAP_PALETTE_SETTING) != 0) {
         // The call returns the previous setting, so the broadcast goes out only if the static
         // colours were still in use.
         if (PlatGdi_SetSystemPaletteUse(p->windowDc, SYSPAL_NOSTATIC) != SYSPAL_NOSTATIC) {
            PlatGdi_BroadcastSysColorChange();
         }
      } else {
         (void)PlatGdi_SetSystemPaletteUse(p->windowDc, SYSPAL_STATIC);
         PlatGdi_BroadcastSysColorChange();
      }
      (void)PlatGdi_RealizePalette(p->windowDc);
      // Pixels already on the window were mapped through the old system palette, so the whole
      // frame is drawn again.
      RepaintAll(p);
      *flags &= (uint8_t)~0x03;   /* the source stops passing it on */
   }
}

/* A 32-bit image of premultiplied pixels (c x alpha / 255, rounded) from straight ones. */
void
Premultiply(uint8_t *px, size_t count)
{
   // Expects tightly packed pixels with alpha in the fourth byte. Adding 127 rounds to the
   // nearest: 255 at alpha 128 gives 32767 / 255 = 128. Alpha 255 leaves a channel unchanged and
   // alpha 0 makes it 0.
   for (size_t i = 0; i < count; i++, px += 4) {
      uint32_t a = px[3];
      for (int c = 0; c < 3; c++) {
         px[c] = (uint8_t)((px[c] * a + 127) / 255);
      }
   }
}

/* A mask cursor as an alpha image in the presenter's mode and palette. */
std::vector<uint8_t>
MaskToAlpha(const WindowPresenter *p, const DisplayCursorRecord *c)
{
   // Entries beyond paletteCount stay black, so an index without a colour still has a defined
   // value.
   uint32_t colours[256] = {};
   for (uint32_t i = 0; i < p->paletteCount; i++) {
      colours[i] = (uint32_t)p->palette[i].rgbRed << 16 | (uint32_t)p->palette[i].rgbGreen << 8 |
                   p->palette[i].rgbBlue;
   }
   return PixelOps_MaskCursorToAlpha(c, p->mode.depth, p->mode.visual == DISPLAY_VISUAL_PSEUDO,
                                     colours);
}

/* Makes the alpha bitmap of a straight 32-bit image of w x h, scaled when the presenter scales. */
void
MakeAlphaCursor(WindowPresenter *p, const uint8_t *pixels, uint32_t pitch, uint32_t w, uint32_t h)
{
   PresenterCursor &c = p->cursor;
   // Without permission to scale, the image keeps its size even though its position is scaled.
   bool scale = Scaled(p) && p->scalingAvailable == 1;
   // Truncated, but at least one pixel: a width of 32 at 1.5 gives 48, and 16 at 0.05 gives 1
   // instead of an empty bitmap.
   uint32_t ow = scale ? std::max<uint32_t>(1, (uint32_t)(w * p->fx)) : w;
   uint32_t oh = scale ? std::max<uint32_t>(1, (uint32_t)(h * p->fy)) : h;
   // Rows of ow * 4 bytes without padding, as Premultiply and the 32-bit bitmap expect. The bitmap
   // is created over this buffer, so it has to live until FreeCursor.
   c.buffer = static_cast<uint8_t *>(calloc((size_t)ow * oh, 4));
   DISPLAY_VERIFY(c.buffer != nullptr);
   PixelOps_ScaledCopy(c.buffer, ow * 4, 0, 0, (int32_t)ow, (int32_t)oh, pixels, pitch, 0, 0,
                       (int32_t)w, (int32_t)h, 4);
   Premultiply(c.buffer, (size_t)ow * oh);
   PlatBitmapV4Header h4 = {};
   h4.base.biSize = sizeof h4;
   h4.base.biWidth = (int32_t)ow;
   h4.base.biHeight = -(int32_t)oh;
   h4.base.biPlanes = 1;
   h4.base.biBitCount = 32;
   h4.base.biCompression = BI_BITFIELDS;
   h4.bV4RedMask = 0x00FF0000;
   h4.bV4GreenMask = 0x0000FF00;
   h4.bV4BlueMask = 0x000000FF;
   h4.bV4AlphaMask = 0xFF000000;
   c.alphaBitmap = PlatGdi_CreateDIBSection(p->windowDc, &h4, DIB_RGB_COLORS, nullptr, c.buffer);
   DISPLAY_VERIFY(c.alphaBitmap != 0);
   // The real size of the bitmap replaces the scaled size WpDefineCursor put there; the two differ
   // when the image was not scaled. CursorWindowRect relies on it.
   c.width = ow;
   c.height = oh;
}

PlatBitmap
MakePlane(WindowPresenter *p, const DisplayCursorRecord *cursor, const uint8_t *plane)
{
   DibInfo info;
   uint32_t usage;
   MakeDibInfo(p, (int32_t)cursor->width, (int32_t)cursor->height, cursor->bitsPerPixel, &info,
               &usage);
   if (cursor->bitsPerPixel == 4 || cursor->bitsPerPixel == 8) {
      /* The planes carry the presenter's palette as colours. */
      usage = DIB_RGB_COLORS;
      uint8_t *table = reinterpret_cast<uint8_t *>(&info.header) + sizeof(PlatBitmapInfoHeader);
      // Cleared first because MakeDibInfo may have left palette indices there, and the palette may
      // have fewer than 256 colours.
      memset(table, 0, 256 * 4);
      memcpy(table, p->palette, std::min<uint32_t>(p->paletteCount, 256) * 4);
   }
   void *bits = nullptr;
   PlatBitmap b = PlatGdi_CreateDIBSection(p->windowDc, &info, usage, &bits, nullptr);
   DISPLAY_VERIFY(b != 0);
   // DIB rows are padded to 4 bytes. At 1 bit per pixel a width of 32 takes 4 bytes, and 33 takes
   // 8.
   uint32_t stride = ((cursor->width * cursor->bitsPerPixel + 31) / 32) * 4;
   for (uint32_t y = 0; y < cursor->height; y++) {
      // The cursor's pitch may be larger or smaller than the bitmap's stride; taking the smaller
      // one stays inside both rows.
      memcpy(static_cast<uint8_t *>(bits) + (size_t)y * stride, plane + (size_t)y * cursor->pitch,
             std::min(stride, cursor->pitch));
   }
   return b;
}

// Replaces the image without showing it: the cursor appears with the next WpMoveCursor. The old
// one is erased first, while windowRect still describes it.
void
WpDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   WindowPresenter *p = Self(sink);
   DISPLAY_VERIFY(cursor != nullptr);
   DISPLAY_VERIFY(cursor->kind == DISPLAY_CURSOR_ALPHA || cursor->kind == DISPLAY_CURSOR_MASK);
   if (p->cursor.drawn) {
      RestoreCursorArea(p);
   }
   FreeCursor(p);
   PresenterCursor &c = p->cursor;
   c.kind = cursor->kind;
   c.hotX = (int32_t)(cursor->hotX * p->fx);
   c.hotY = (int32_t)(cursor->hotY * p->fy);
   c.width = std::max<uint32_t>(1, (uint32_t)(cursor->width * p->fx));
   c.height = std::max<uint32_t>(1, (uint32_t)(cursor->height * p->fy));
   // An empty cursor leaves have false, so later moves draw nothing.
   if (cursor->width == 0 || cursor->height == 0) {
      return;
   }
   bool scale = Scaled(p) && p->scalingAvailable == 1;
   if (cursor->kind == DISPLAY_CURSOR_ALPHA) {
      // An alpha cursor brings its 32-bit pixels in xorPlane; its AND plane is not used.
      MakeAlphaCursor(p, cursor->xorPlane, cursor->pitch, cursor->width, cursor->height);
   } else if (scale) {
      // AND and XOR planes cannot be blended while scaling, so a mask cursor becomes an alpha
      // image first, with rows of width * 4 bytes.
      std::vector<uint8_t> alpha = MaskToAlpha(p, cursor);
      MakeAlphaCursor(p, alpha.data(), cursor->width * 4, cursor->width, cursor->height);
   } else {
      c.andBitmap = MakePlane(p, cursor, cursor->andPlane);
      c.xorBitmap = MakePlane(p, cursor, cursor->xorPlane);
      // The planes are drawn unscaled, so the size set above goes back to the original.
      c.width = cursor->width;
      c.height = cursor->height;
   }
   c.have = true;
}

void
WpMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height, int32_t hotX,
             int32_t hotY)
{
   WindowPresenter *p = Self(sink);
   if (!p->cursor.have) {
      return;
   }
   if (p->cursor.drawn) {
      // Has to happen before CursorWindowRect, which overwrites the rectangle to be restored.
      RestoreCursorArea(p);
   }
   int32_t request[6] = {x, y, width, height, hotX, hotY};
   memcpy(p->cursor.request, request, sizeof request);
   CursorWindowRect(p, request);
   // With drawing suspended the new place is recorded but drawn stays false, so the cursor returns
   // with a later move.
   if (!Display_DrawingSuspended()) {
      DrawCursor(p);
   }
}

void
WpShowCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height, int32_t hotX,
             int32_t hotY)
{
   WindowPresenter *p = Self(sink);
   if (!p->cursor.have) {
      return;
   }
   (void)x;
   (void)y;
   (void)width;
   (void)height;
   (void)hotX;
   (void)hotY;
   /* Once: the area comes back from the surface and the cursor is drawn over it again. */
   if (p->cursor.drawn) {
      // Restoring first matters because drawing over the old image would blend a translucent
      // cursor twice and undo inverted pixels.
      RestoreCursorArea(p);
      DrawCursor(p);
   }
}

// Applies a new scale by running the current mode through WpSetMode again. Before the first mode
// it only stores the scale, which WpSetMode will pick up.
void
WpScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t flags)
{
   WindowPresenter *p = Self(sink);
   (void)flags;
   DISPLAY_VERIFY(spec != nullptr);
   p->scale = *spec;
   p->sink.caps.scale = *spec;
   if (!p->haveMode) {
      return;
   }
   // A copy, so that WpSetMode does not read its argument from the field it assigns.
   DisplayMode mode = p->mode;
   WpSetMode(sink, &mode);
   // The palette goes through WpSetColourMap once more from a local copy, as that method writes
   // p->palette while it reads the entries.
   if (mode.visual == DISPLAY_VISUAL_PSEUDO && p->paletteCount != 0) {
      DISPLAY_VERIFY(p->paletteCount <= 256);
      ColourMapEntry entries[256];
      for (uint32_t i = 0; i < p->paletteCount; i++) {
         entries[i] = ColourMapEntry{p->palette[i].rgbRed, p->palette[i].rgbGreen,
                                     p->palette[i].rgbBlue, 0};
      }
      uint8_t f = Display_PaletteFlag() ? 7 : 6;
      WpSetColourMap(sink, entries, p->paletteCount, &f);
   }
   RepaintAll(p);
}

// Also cleans up after a failed WindowPresenter_Init, hence the tests for 0. The bitmap is deleted
// after its DC has let go of it, and the window is given back last, when nothing here uses it any
// more. The surface's memory is left alone.
void
WpRelease(DisplaySink *sink)
{
   WindowPresenter *p = Self(sink);
   WindowOverlay_ReleaseAll(p);
   FreeCursor(p);
   if (p->windowDc != 0) {
      PlatWnd_ReleaseDC(p->window, p->windowDc);
   }
   if (p->memoryDc != 0) {
      PlatGdi_SelectObject(p->memoryDc, p->firstBitmap);
      PlatGdi_DeleteDC(p->memoryDc);
   }
   if (p->cursorDc != 0) {
      PlatGdi_DeleteDC(p->cursorDc);
   }
   if (p->dib != 0) {
      PlatGdi_DeleteObject(p->dib);
   }
   for (uintptr_t object : {(uintptr_t)p->gdiPalette, p->clip, p->scratch}) {
      if (object != 0) {
         PlatGdi_DeleteObject(object);
      }
   }
   if (p->window != 0 && p->source.giveBack != nullptr) {
      p->source.giveBack(p->source.ctx, p->window);
   }
   // Clears the method pointers as well, so WindowPresenter_Is no longer recognises the sink. The
   // structure itself is not freed; that is left to whoever allocated it.
   memset(p, 0, sizeof *p);
}

}  // namespace

// Expects a zeroed presenter, as WindowPresenter_Create passes: fields not set here, such as the
// cursor, the bitmap and an absent videoFrame, must read as 0. On failure it frees nothing, and
// the caller has to run the release method.
bool
WindowPresenter_Init(WindowPresenter *p, const PresenterWindowSource *source, PlatHwnd *window)
{
   DISPLAY_VERIFY(p != nullptr && source != nullptr && window != nullptr);
   DisplaySink &s = p->sink;
   s.release = WpRelease;
   s.setMode = WpSetMode;
   s.setColourMap = WpSetColourMap;
   s.updateRect = WpUpdateRect;
   s.endUpdate = WpEndUpdate;
   s.fillRect = WpFillRect;
   s.copyRect = WpCopyRect;
   s.defineCursor = WpDefineCursor;
   s.moveCursor = WpMoveCursor;
   s.showCursor = WpShowCursor;
   s.scaleChanged = WpScaleChanged;
   s.setSurface = WpSetSurface;
   p->source = *source;
   p->window = source->take != nullptr ? source->take(source->ctx) : 0;
   *window = p->window;
   if (p->window == 0) {
      Log_Warning("Display: the console has no window for the presenter.\n");
      return false;
   }
   p->windowDc = PlatWnd_GetDC(p->window);
   p->memoryDc = PlatGdi_CreateCompatibleDC(p->windowDc);
   p->cursorDc = PlatGdi_CreateCompatibleDC(p->windowDc);
   DISPLAY_VERIFY(p->windowDc != 0 && p->memoryDc != 0 && p->cursorDc != 0);
   p->fx = p->fy = 1.0;
   p->scalingAvailable = -1;
   // Both start empty: clip gathers the updates until WpEndUpdate, scratch holds one rectangle at
   // a time.
   p->clip = PlatGdi_CreateRectRgn(0, 0, 0, 0);
   p->scratch = PlatGdi_CreateRectRgn(0, 0, 0, 0);
   DISPLAY_VERIFY(p->clip != 0 && p->scratch != 0);
   p->alwaysClip = Config_GetBool(false, "remoteConsole.window.alwaysClip");
   PlatPaletteEntry black[256] = {};
   // Made at full size with black entries, so that WpSetColourMap only has to replace entries and
   // never to resize.
   p->gdiPalette = PlatGdi_CreatePalette(black, 256);
   DISPLAY_VERIFY(p->gdiPalette != 0);
   // Stock objects belong to the system, so WpRelease does not delete them.
   for (int32_t i = 0; i <= 20; i++) {
      p->stock[i] = PlatGdi_GetStockObject(i);
   }
   s.caps.flags = PRESENTER_CAPS;
   // Without this flag WpSetMode keeps both factors at 1.
   if (Config_GetBool(false, "remoteConsole.window.scalesItself")) {
      s.caps.flags |= SINKCAP_OWN_SCALING;
   }
   // Decided once, at creation; without the method, no frame reaches the overlay code.
   if (WindowOverlay_Available()) {
      s.videoFrame = WindowOverlay_VideoFrame;
   }
   return p->windowDc != 0 && p->memoryDc != 0;
}

bool
WindowPresenter_Is(const DisplaySink *sink)
{
   // The method pointer serves as the type tag, as no other kind of sink can hold this file's own
   // setMode.
   return sink != nullptr && sink->setMode == WpSetMode;
}

WindowPresenter *
WindowPresenter_Create(const PresenterWindowSource *source, PlatHwnd *window)
{
   DISPLAY_VERIFY(window != nullptr);
   WindowPresenter *p = static_cast<WindowPresenter *>(calloc(1, sizeof *p));
   DISPLAY_VERIFY(p != nullptr);
   if (!WindowPresenter_Init(p, source, window)) {
      // Init may have stopped after taking the window or the DCs, so they are returned before the
      // memory is freed.
      WpRelease(&p->sink);
      free(p);
      return nullptr;
   }
   return p;
}

void
Presenter_DesktopCaps(SinkCaps *caps)
{
   PlatDisplayMode desktop = {};
   // The system reads the structure's size before filling it in, so it has to be set ahead of the
   // call.
   desktop.dmSize = 220;
   // Stands when the query fails or reports 0 bits.
   uint32_t bits = 32;
   if (PlatDisplay_EnumSettings(nullptr, ENUM_CURRENT_SETTINGS, &desktop) &&
       desktop.dmBitsPerPel != 0) {
      bits = desktop.dmBitsPerPel;
   }
   DISPLAY_VERIFY(bits > 8);
   // A 24-bit desktop is offered as 32 bits per pixel, and depth leaves out the unused byte: 32
   // gives depth 24, while 16 stays 16 for both.
   caps->bitsPerPixel = bits == 24 ? 32 : bits;
   caps->depth = bits >= 24 ? 24 : bits;
   caps->palette = 0;
}
