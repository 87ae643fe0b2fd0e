/*
 * converter.cpp --
 *
 *    The pixel format and scaling converter (see converter.h). Its input
 *    is the primary's surface in the input mode; its output surface is
 *    its own, in the wanted format and the scaled size. Operations that
 *    the output can take as they are go on to the children through the
 *    saved fan-out; the rest become conversions of the affected
 *    rectangle followed by updateRect of its scaled image.
 */
#include "remote-console/display/converter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/pixelOps.h"

namespace {

// Stands between a display source and its child sinks, turning pixels of an input surface into
// another format and size. Sink calls arrive at the Conv functions, which bring the output surface
// up to date through ConvertOutputBox and then pass the call on through c->saved, the operations
// table as it was before the handlers were put in. ConvSetMode must run before pixels can be
// converted, since it works out the scale factors and allocates the output, and the input surface
// must have been set as well. Video frames that a child does not take are kept as overlays and
// drawn over the converted pixels, so the update, fill and copy paths all have to respect the
// overlays' visible regions.
inline Converter *
Self(DisplaySink *sink)
{
   return reinterpret_cast<Converter *>(sink);
}

inline Converter *
SelfSource(DisplaySource *source)
{
   // The cast relies on the source lying at the very start of Converter, just as Self relies on
   // the sink's table lying at the start of the source.
   return reinterpret_cast<Converter *>(source);
}

bool
Scaled(const Converter *c)
{
   return c->fx != 1.0 || c->fy != 1.0;
}

bool
OutputPalette(const Converter *c)
{
   return c->bitsPerPixel == 8 && c->palette != 0;
}

PixelImage
InputImage(Converter *c)
{
   const DisplayMode &m = c->inputMode;
   // The frame may begin some way into the input memory. The null test avoids adding that offset
   // to a null pointer.
   return {c->input.memory != nullptr ? c->input.memory + m.frameOffset : nullptr,
           m.bytesPerLine, m.width, m.height, m.depth, m.bitsPerPixel,
           m.visual == DISPLAY_VISUAL_PSEUDO, c->colourWords};
}

PixelImage
OutputImage(Converter *c)
{
   const DisplayMode &m = c->source.mode;
   return {c->source.surface.memory, m.bytesPerLine, m.width, m.height, m.depth, m.bitsPerPixel,
           OutputPalette(c), c->colourWords};
}

uint32_t
ReadFilter(const char *name)
{
   int32_t v = Config_GetLong(PIXELOPS_FILTER_BILINEAR, "%s", name);
   // Any value outside 0 to 3, such as -1 or 4, is reported and replaced by bilinear, so the
   // callers need no check of their own.
   if (v < 0 || v > 3) {
      Log_Warning("Display: the scaling filter %d of \"%s\" is not known; 1 is used.\n", v, name);
      v = PIXELOPS_FILTER_BILINEAR;
   }
   return (uint32_t)v;
}

void
RequireScaling(Converter *c)
{
   if (c->scalingAvailable == 0) {
      Panic_ConsoleAbort("ASSERT %s:%d scaling is not available\n", __FILE__, __LINE__);
   }
}

/* Converts the output box (in output coordinates) from the input. */
void
ConvertOutputBox(Converter *c, const Rect *box)
{
   // Without an input or an output surface, or with an empty box, there is nothing to convert.
   // This covers calls that come before the first mode.
   if (c->input.memory == nullptr || c->source.surface.memory == nullptr || Rect_IsEmpty(box)) {
      return;
   }
   PixelImage in = InputImage(c);
   PixelImage out = OutputImage(c);
   if (Scaled(c)) {
      PixelOps_ScaleConvert(&out, box, &in, c->fx, c->fy, c->filter);
      return;
   }
   // Without scaling, input and output coordinates are the same, so the box has to lie inside the
   // input. The blit would otherwise read beyond the frame; such a box is logged and ends in a
   // panic.
   Rect bound = {0, 0, (int32_t)c->inputMode.width, (int32_t)c->inputMode.height};
   if (!Rect_Contains(&bound, box)) {
      Log_Warning("Display: the rectangle (%d, %d)-(%d, %d) lies outside the %ux%u input.\n",
                  box->left, box->top, box->right, box->bottom, c->inputMode.width,
                  c->inputMode.height);
      Panic_ConsoleAbort("ASSERT %s:%d rectangle outside the input\n", __FILE__, __LINE__);
   }
   PixelOps_Blit(&out, box->left, box->top, &in, box->left, box->top, Rect_Width(box),
                 Rect_Height(box));
}

Rect
ScaledBox(Converter *c, int32_t x, int32_t y, int32_t w, int32_t h)
{
   Rect in, out;
   Rect_FromXYWH(&in, x, y, w, h);
   // An unscaled rectangle comes back without clipping, so one that leaves the input is caught
   // later by ConvertOutputBox.
   if (!Scaled(c)) {
      return in;
   }
   PixelOps_ScaleRect(&in, c->fx, c->fy, c->source.mode.width, c->source.mode.height, &out);
   return out;
}

void
DamageHook(DisplaySource *source, int32_t x, int32_t y, int32_t w, int32_t h)
{
   Converter_ConvertRect(SelfSource(source), x, y, w, h);
}

/* Draws the overlay's last frame into its visible boxes of the output. */
void
CompositeOverlay(Converter *c, VideoOverlay *o, const Rect *within)
{
   // A slot without a stored frame has nothing to draw, which lets the callers loop over all the
   // overlays without testing them first.
   if (!o->inUse || o->frame.pixels == nullptr || c->source.surface.memory == nullptr) {
      return;
   }
   PixelImage out = OutputImage(c);
   Rect src = {o->frame.srcX, o->frame.srcY, o->frame.srcX + o->frame.srcWidth,
               o->frame.srcY + o->frame.srcHeight};
   Rect bound = {0, 0, (int32_t)out.width, (int32_t)out.height};
   for (const RegionBox &b : o->visible.boxes) {
      Rect part;
      if (!Rect_Intersect(&part, &b.rect, within) || !Rect_Intersect(&part, &part, &bound)) {
         continue;
      }
      /* The part of the frame's source that lands on this box. */
      double sx = (double)Rect_Width(&src) / std::max(1, Rect_Width(&o->dst));
      double sy = (double)Rect_Height(&src) / std::max(1, Rect_Height(&o->dst));
      Rect from = {src.left + (int32_t)((part.left - o->dst.left) * sx),
                   src.top + (int32_t)((part.top - o->dst.top) * sy),
                   src.left + (int32_t)std::ceil((part.right - o->dst.left) * sx),
                   src.top + (int32_t)std::ceil((part.bottom - o->dst.top) * sy)};
      PixelOps_YuvToImage(&out, &part, o->frame.fourcc, o->frame.pixels, o->frame.linePitch,
                          o->frame.width, o->frame.height, &from);
   }
}

/* The overlay's visible region inside area: the area, or its key-coloured runs. */
void
RecomputeVisible(Converter *c, VideoOverlay *o, const Rect *area)
{
   Rect part;
   if (!Rect_Intersect(&part, area, &o->dst)) {
      return;
   }
   // What was visible in this area is forgotten first and then found anew. Boxes outside the area
   // stay, so a small update does not disturb the rest of the overlay.
   Region_SubtractRect(&o->visible, &part);
   if ((o->frame.flags & VIDEO_FRAME_KEY_COLOUR) == 0) {
      Region_UnionRect(&o->visible, &part);
      return;
   }
   // The key colour is looked for in the output's pixels, so the frame's keyColour must already be
   // in the form that reading the output gives back. ConvVideoFrame takes care of that.
   PixelImage out = OutputImage(c);
   Rect bound = {0, 0, (int32_t)out.width, (int32_t)out.height};
   if (!Rect_Intersect(&part, &part, &bound)) {
      return;
   }
   uint32_t key = o->frame.keyColour;
   for (int32_t y = part.top; y < part.bottom; y++) {
      int32_t start = -1;
      // The loop goes one step past the last column, where hit is always false, so a run that
      // reaches the right edge is closed too. Key pixels at columns 3 to 5 of row 7 become the box
      // (3, 7)-(6, 8).
      for (int32_t x = part.left; x <= part.right; x++) {
         bool hit = x < part.right && PixelOps_ReadXrgb(&out, x, y) == key;
         if (hit && start < 0) {
            start = x;
         } else if (!hit && start >= 0) {
            // A finely scattered key could produce a huge number of boxes. At the limit the search
            // stops, and the remaining key pixels do not count as visible.
            if (o->visible.boxes.size() >= CONVERTER_MAX_KEY_BOXES) {
               return;
            }
            Rect run = {start, y, x, y + 1};
            Region_UnionRect(&o->visible, &run);
            start = -1;
         }
      }
   }
}

bool
MeetsOverlay(Converter *c, const Rect *r)
{
   for (const VideoOverlay &o : c->overlays) {
      // The test uses the visible region and not the destination rectangle, so drawing over parts
      // of a keyed overlay that do not show video is not held back.
      if (o.inUse && Region_MeetsRect(&o.visible, r)) {
         return true;
      }
   }
   return false;
}

void
RefreshAll(Converter *c)
{
   Rect all = {0, 0, (int32_t)c->source.mode.width, (int32_t)c->source.mode.height};
   ConvertOutputBox(c, &all);
   for (VideoOverlay &o : c->overlays) {
      // The overlays come after the conversion because it has just overwritten their pixels. Their
      // visible regions are used as they stand.
      CompositeOverlay(c, &o, &all);
   }
   if (c->saved.sink.updateRect != nullptr) {
      c->saved.sink.updateRect(&c->source.ops.sink, all.left, all.top, all.right, all.bottom);
   }
}

void
ReleaseOverlay(VideoOverlay *o)
{
   free(o->buffer);
   Region_Empty(&o->visible);
   o->buffer = nullptr;
   o->bufferSize = 0;
   o->inUse = false;
   // The stored frame points into the buffer freed above, so it is cleared along with it. The
   // region object stays alive, and the slot can be used again.
   o->frame = {};
}

void
ConvRelease(DisplaySink *sink)
{
   Converter *c = Self(sink);
   // The saved release goes first, while the converter's fields are still intact; the memset at
   // the end wipes the saved table too.
   if (c->saved.sink.release != nullptr) {
      c->saved.sink.release(sink);
   }
   if (c->source.surface.memory != nullptr) {
      DisplaySurface_Release(&c->source.surface);
   }
   free(c->cursorAnd);
   free(c->cursorXor);
   for (VideoOverlay &o : c->overlays) {
      ReleaseOverlay(&o);
      // The regions were built by placement new in Converter_Create, so their destructors must be
      // called by hand. The Converter block itself is not freed here.
      o.visible.~Region();
   }
   memset(static_cast<void *>(c), 0, sizeof *c);
}

void
ConvSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   Converter *c = Self(sink);
   DISPLAY_VERIFY(mode != nullptr);
   double fx, fy;
   DisplayHub_ScaleFactors(&c->scale, mode, &fx, &fy);
   if (fx != 1.0 || fy != 1.0) {
      RequireScaling(c);
   }
   c->fx = fx;
   c->fy = fy;
   // The mode is kept because ConvScaleChanged later runs this function again with it.
   c->inputMode = *mode;
   c->inputFormat = PixelOps_FormatId(mode->depth, mode->bitsPerPixel);
   DisplayMode out = {};
   // Sizes round down but never reach zero: 1025 columns at 0.5 give 512, and a single column
   // stays 1.
   out.width = std::max<uint32_t>(1, (uint32_t)(mode->width * fx));
   out.height = std::max<uint32_t>(1, (uint32_t)(mode->height * fy));
   out.depth = c->depth;
   out.bitsPerPixel = c->bitsPerPixel;
   // Rows are padded to a multiple of 32 bytes. A width of 100 at 24 bits needs 300 bytes and gets
   // 320.
   out.bytesPerLine = (out.width * c->bitsPerPixel / 8 + 31) & ~31u;
   if (OutputPalette(c)) {
      out.visual = DISPLAY_VISUAL_PSEUDO;
      out.redMask = out.greenMask = out.blueMask = 255;
   } else {
      uint32_t masks[3] = {};
      PixelOps_Masks(c->depth, masks);
      out.visual = DISPLAY_VISUAL_TRUE;
      out.redMask = masks[0];
      out.greenMask = masks[1];
      out.blueMask = masks[2];
   }
   SurfaceRef surface;
   if (!DisplaySurface_Alloc(out.bytesPerLine * out.height, &surface)) {
      Panic_ConsoleAbort("ASSERT %s:%d no output surface for %ux%u\n", __FILE__, __LINE__,
                         out.width, out.height);
   }
   // The new surface is in place before the mode is passed on. Nothing is converted into it here;
   // ConvScaleChanged follows with RefreshAll for that reason.
   c->source.ops.setSurface(&c->source, &surface);
   c->saved.sink.setMode(sink, &out);
}

void
ConvSetColourMap(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count,
                 uint8_t *flags)
{
   Converter *c = Self(sink);
   if ((*flags & COLOURMAP_CHANGED) == 0) {
      return;
   }
   DISPLAY_VERIFY(count <= 256);
   for (uint32_t i = 0; i < count; i++) {
      // Each entry is packed as red, green, blue from the top: 0x12, 0x34 and 0x56 become
      // 0x123456.
      c->colourWords[i] = (uint32_t)entries[i].red << 16 | (uint32_t)entries[i].green << 8 |
                          entries[i].blue;
   }
   c->colourCount = count;
   // A palette output still holds indices, so passing on the new map is enough. In a true-colour
   // output the old colours are already baked into the pixels, and the whole surface has to be
   // converted again.
   if (OutputPalette(c)) {
      c->saved.sink.setColourMap(sink, entries, count, flags);
   } else {
      RefreshAll(c);
   }
}

void
ConvUpdateRect(DisplaySink *sink, int32_t l, int32_t t, int32_t r, int32_t b)
{
   Converter *c = Self(sink);
   Rect out = ScaledBox(c, l, t, r - l, b - t);
   if (Rect_IsEmpty(&out)) {
      return;
   }
   // Starts as the whole scaled rectangle and loses the parts that show video.
   Region update;
   Region_UnionRect(&update, &out);
   for (VideoOverlay &o : c->overlays) {
      Rect meet;
      if (!o.inUse || !Rect_Intersect(&meet, &out, &o.dst)) {
         continue;
      }
      // The input is converted again before the key search, because video drawn earlier covers the
      // key-coloured pixels that RecomputeVisible looks for.
      ConvertOutputBox(c, &meet);
      RecomputeVisible(c, &o, &meet);
      CompositeOverlay(c, &o, &meet);
      // Taking the visible boxes out keeps the loop below from converting over the video just
      // drawn.
      Region_Subtract(&update, &o.visible);
   }
   // What is left may be several boxes. Each is converted before the children hear of it, so they
   // read finished pixels.
   for (const RegionBox &box : update.boxes) {
      ConvertOutputBox(c, &box.rect);
      c->saved.sink.updateRect(sink, box.rect.left, box.rect.top, box.rect.right,
                               box.rect.bottom);
   }
}

bool
Unscaled(Converter *c, uint32_t offset, int32_t y)
{
   // A fill or copy can be passed on only if it concerns the displayed frame at its original size.
   // Another offset means other memory, which has no counterpart in the output.
   return !Scaled(c) && offset == c->inputMode.frameOffset && y < (int32_t)c->inputMode.height;
}

bool
ConvFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour, uint32_t rop,
             int32_t x, int32_t y, int32_t w, int32_t h)
{
   (void)pitch;
   Converter *c = Self(sink);
   Rect r;
   Rect_FromXYWH(&r, x, y, w, h);
   // The refusal comes before any change, so neither the output nor the children have seen any
   // part of the fill.
   if (!Unscaled(c, dstOffset, y) || MeetsOverlay(c, &r)) {
      return false;
   }
   // The fill colour is a raw pixel value of the input, so it is decoded to XRGB and encoded again
   // for the output. With a palette input, the low byte picks the entry: 0x105 uses entry 5.
   if (c->format != c->inputFormat || OutputPalette(c) != (c->inputMode.visual == 1)) {
      PixelImage in = InputImage(c), out = OutputImage(c);
      uint32_t xrgb = in.palette ? c->colourWords[colour & 0xFF] : 0;
      if (!in.palette) {
         uint8_t one[4];
         // Treating the colour as an image of one pixel lets PixelOps decode any input format. The
         // copy puts the low byte first on a little-endian machine, as in pixel memory.
         memcpy(one, &colour, 4);
         PixelImage px = {one, 4, 1, 1, in.depth, in.bitsPerPixel, false, nullptr};
         xrgb = PixelOps_ReadXrgb(&px, 0, 0);
      }
      colour = PixelOps_FromXrgb(&out, xrgb);
   }
   // The output is brought up to date from the input and is not filled here, so the input must
   // already contain the result of the fill.
   ConvertOutputBox(c, &r);
   return c->saved.sink.fillRect(sink, c->source.mode.frameOffset, c->source.mode.bytesPerLine,
                                 colour, rop, x, y, w, h);
}

bool
ConvCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t sx, int32_t sy,
             uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dx, int32_t dy,
             int32_t w, int32_t h)
{
   (void)srcPitch;
   (void)dstPitch;
   Converter *c = Self(sink);
   Rect r;
   Rect_FromXYWH(&r, dx, dy, w, h);
   if (!Unscaled(c, srcOffset, sy) || !Unscaled(c, dstOffset, dy) || MeetsOverlay(c, &r)) {
      return false;
   }
   // The destination is converted from the input, which must already hold the copied pixels. The
   // children then get the same copy in terms of the output's offset and pitch.
   ConvertOutputBox(c, &r);
   const DisplayMode &m = c->source.mode;
   return c->saved.sink.copyRect(sink, m.frameOffset, m.bytesPerLine, sx, sy, rop, m.frameOffset,
                                 m.bytesPerLine, dx, dy, w, h);
}

bool
ConvPutImage(DisplaySink *sink, uint8_t *image, uint32_t pitch, uint32_t depth, uint32_t bpp,
             const SinkBox *box, const SinkBox *clip, const uint32_t *colours, uint32_t count)
{
   Converter *c = Self(sink);
   if (Scaled(c)) {
      return false;
   }
   DISPLAY_VERIFY(colours != nullptr);
   uint32_t table[256];
   const uint32_t *use = colours;
   // The image data goes on unchanged; just its colour table is translated. The local table has
   // 256 places, hence the check on count. The value 0xFFFFFFFF is passed through and not treated
   // as a colour.
   if (c->format != c->inputFormat) {
      DISPLAY_VERIFY(count <= 256);
      PixelImage out = OutputImage(c);
      for (uint32_t i = 0; i < count; i++) {
         table[i] = colours[i] == 0xFFFFFFFFu ? colours[i] : PixelOps_FromXrgb(&out, colours[i]);
      }
      use = table;
   }
   return c->saved.sink.putImage(sink, image, pitch, depth, bpp, box, clip, use, count);
}

bool
ConvStretchBlit(DisplaySink *, uint32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                int32_t, uint32_t, uint32_t, const SinkBox *)
{
   return false;
}

void
ScaleSix(Converter *c, int32_t v[6])
{
   // Positions and the hot spot round down, sizes round up and are then limited to the output. At
   // a factor of 1.5, x 5 becomes 7 and a width of 33 becomes 50.
   v[0] = (int32_t)(v[0] * c->fx);
   v[1] = (int32_t)(v[1] * c->fy);
   v[2] = (int32_t)std::ceil(v[2] * c->fx);
   v[3] = (int32_t)std::ceil(v[3] * c->fy);
   v[4] = (int32_t)(v[4] * c->fx);
   v[5] = (int32_t)(v[5] * c->fy);
   v[2] = std::min<int32_t>(v[2], (int32_t)c->source.mode.width);
   v[3] = std::min<int32_t>(v[3], (int32_t)c->source.mode.height);
}

void
ConvMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hx,
               int32_t hy)
{
   Converter *c = Self(sink);
   int32_t v[6] = {x, y, w, h, hx, hy};
   ScaleSix(c, v);
   c->saved.sink.moveCursor(sink, v[0], v[1], v[2], v[3], v[4], v[5]);
}

void
ConvShowCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hx,
               int32_t hy)
{
   Converter *c = Self(sink);
   int32_t v[6] = {x, y, w, h, hx, hy};
   ScaleSix(c, v);
   c->saved.sink.showCursor(sink, v[0], v[1], v[2], v[3], v[4], v[5]);
}

/* One cursor plane of the input's format converted (and scaled) into the output's. */
uint8_t *
ConvertPlane(Converter *c, const uint8_t *plane, const PixelImage &in, uint32_t outW,
             uint32_t outH, uint32_t outBpp, uint32_t outDepth, bool outPalette, uint32_t filter,
             uint32_t *outPitch)
{
   *outPitch = ((outBpp * outW + 31) / 8) & ~3u;
   // The extra byte keeps the size above zero, so a null result does mean failure. The caller owns
   // the buffer.
   uint8_t *buffer = static_cast<uint8_t *>(calloc(1, (size_t)*outPitch * outH + 1));
   DISPLAY_VERIFY(buffer != nullptr);
   PixelImage src = in;
   src.pixels = const_cast<uint8_t *>(plane);
   PixelImage dst = {buffer, *outPitch, outW, outH, outDepth, outBpp, outPalette, c->colourWords};
   Rect all = {0, 0, (int32_t)outW, (int32_t)outH};
   // The factors come from the rounded size and not from c->fx, so the plane fills its buffer
   // exactly. A cursor 15 wide at 0.5 becomes 7 wide and is scaled by 7/15.
   double fx = (double)outW / std::max<uint32_t>(1, in.width);
   double fy = (double)outH / std::max<uint32_t>(1, in.height);
   PixelOps_ScaleConvert(&dst, &all, &src, fx, fy, filter);
   return buffer;
}

void
ConvDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   Converter *c = Self(sink);
   DISPLAY_VERIFY(cursor != nullptr);
   bool sameFormat = c->format == c->inputFormat;
   // Mask planes are read in the input's format further down, so a different pixel size would
   // misread them.
   if (cursor->kind == DISPLAY_CURSOR_MASK && cursor->bitsPerPixel != c->inputMode.bitsPerPixel) {
      Log_Warning("Display: a %u-bit cursor does not fit the %u-bit input; ignored.\n",
                  cursor->bitsPerPixel, c->inputMode.bitsPerPixel);
      return;
   }
   // An alpha cursor has its own 32-bit layout whatever the screen format is, so it needs
   // converting only when scaled. A mask cursor also needs it when the formats differ.
   if (!Scaled(c) && (cursor->kind == DISPLAY_CURSOR_ALPHA || sameFormat)) {
      c->saved.sink.defineCursor(sink, cursor);
      return;
   }
   // The converted planes belong to the converter and live until the next converted cursor or the
   // release, because the record passed on points at them.
   free(c->cursorAnd);
   free(c->cursorXor);
   c->cursorAnd = c->cursorXor = nullptr;
   uint32_t w = std::max<uint32_t>(1, (uint32_t)(cursor->width * c->fx));
   uint32_t h = std::max<uint32_t>(1, (uint32_t)(cursor->height * c->fy));
   c->cursor = *cursor;
   c->cursor.width = w;
   c->cursor.height = h;
   c->cursor.hotX = (int32_t)(cursor->hotX * c->fx);
   c->cursor.hotY = (int32_t)(cursor->hotY * c->fy);
   if (cursor->kind == DISPLAY_CURSOR_ALPHA) {
      PixelImage in = {nullptr, cursor->pitch, cursor->width, cursor->height, 24, 32, false,
                       nullptr};
      uint32_t pitch;
      c->cursorXor = ConvertPlane(c, cursor->xorPlane, in, w, h, 32, 24, false, c->cursorFilter,
                                  &pitch);
      /* The alpha channel follows its nearest source pixel. */
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            // At a factor of 2, output column 5 takes its alpha from source column 2. The minimum
            // keeps a rounded-up index within the last column or row.
            uint32_t sx = std::min(cursor->width - 1, (uint32_t)(x / c->fx));
            uint32_t sy = std::min(cursor->height - 1, (uint32_t)(y / c->fy));
            c->cursorXor[(size_t)y * pitch + x * 4 + 3] =
               cursor->xorPlane[(size_t)sy * cursor->pitch + sx * 4 + 3];
         }
      }
      c->cursor.pitch = pitch;
      c->cursor.xorPlane = c->cursorXor;
   } else {
      const DisplayMode &m = c->inputMode;
      PixelImage in = {nullptr, cursor->pitch, cursor->width, cursor->height, m.depth,
                       m.bitsPerPixel, m.visual == DISPLAY_VISUAL_PSEUDO, c->colourWords};
      uint32_t pitch;
      // The nearest filter is used whatever the setting says, since blending would create mask
      // values that are in neither plane. Both planes have the same size and format, so the second
      // call yields the same pitch.
      c->cursorAnd = ConvertPlane(c, cursor->andPlane, in, w, h, c->bitsPerPixel, c->depth,
                                  OutputPalette(c), PIXELOPS_FILTER_NEAREST, &pitch);
      c->cursorXor = ConvertPlane(c, cursor->xorPlane, in, w, h, c->bitsPerPixel, c->depth,
                                  OutputPalette(c), PIXELOPS_FILTER_NEAREST, &pitch);
      c->cursor.pitch = pitch;
      c->cursor.bitsPerPixel = c->bitsPerPixel;
      c->cursor.andPlane = c->cursorAnd;
      c->cursor.xorPlane = c->cursorXor;
   }
   c->saved.sink.defineCursor(sink, &c->cursor);
}

void
ConvScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t flags)
{
   Converter *c = Self(sink);
   // When SINKCAP_OWN_SCALING is set, the converter's own spec becomes empty and the real one is
   // handed on below, so the picture is not scaled twice.
   ScaleSpec next = {};
   if ((flags & SINKCAP_OWN_SCALING) == 0) {
      next = *spec;
   }
   bool changed = memcmp(&next, &c->scale, sizeof next) != 0;
   c->scale = next;
   // Before the first mode the new spec is just stored, and ConvSetMode picks it up later.
   // Afterwards the output has to be allocated in its new size and filled completely.
   if (changed && c->inputMode.width != 0) {
      ConvSetMode(sink, &c->inputMode);
      RefreshAll(c);
   }
   if ((flags & SINKCAP_OWN_SCALING) != 0) {
      c->saved.sink.scaleChanged(sink, spec, flags);
   }
}

bool
ConvVideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   Converter *c = Self(sink);
   // The stream number indexes the overlays and selects a bit in compositedStreams, so it is
   // checked before either use.
   DISPLAY_VERIFY(frame != nullptr && frame->stream < CONVERTER_MAX_OVERLAYS);
   VideoFrame scaled = *frame;
   scaled.dstX = (int32_t)(frame->dstX * c->fx);
   scaled.dstY = (int32_t)(frame->dstY * c->fy);
   scaled.dstWidth = (int32_t)std::ceil(frame->dstWidth * c->fx);
   scaled.dstHeight = (int32_t)std::ceil(frame->dstHeight * c->fy);
   // The key is encoded in the output's format and read back. A narrower format drops low bits,
   // and the unrounded key would then never equal a pixel read from the output.
   if ((frame->flags & VIDEO_FRAME_KEY_COLOUR) != 0 && c->format != c->inputFormat) {
      PixelImage out = OutputImage(c);
      PixelImage back = out;
      uint32_t v = PixelOps_FromXrgb(&out, frame->keyColour);
      uint8_t one[4];
      memcpy(one, &v, 4);
      back.pixels = one;
      scaled.keyColour = PixelOps_ReadXrgb(&back, 0, 0);
   }
   uint32_t bit = 1u << frame->stream;
   VideoOverlay *o = &c->overlays[frame->stream];
   bool needed = false;
   if (c->source.hub != nullptr && c->source.attachment != nullptr) {
      DisplayHubIter it;
      DisplayHub_IterBegin(c->source.hub, &it, c->source.attachment);
      for (DisplaySink *child; (child = DisplayHub_IterNext(c->source.hub, &it)) != nullptr;) {
         // A child that takes the frame draws it itself. It gets the scaled destination with the
         // caller's own pixels.
         if (child->videoFrame != nullptr && child->videoFrame(child, &scaled)) {
            continue;
         }
         // A frame without pixels is still offered to the children, but there is nothing to
         // composite.
         if (frame->pixels == nullptr) {
            continue;
         }
         // The first child that declines causes the frame to be stored and drawn once. Further
         // ones share that result and need just the update call.
         if (!needed) {
            needed = true;
            c->compositedStreams |= bit;
            size_t bytes = (size_t)frame->linePitch * frame->lines;
            // The buffer grows when needed and is otherwise reused, so a steady stream does not
            // allocate for each frame.
            if (o->bufferSize < bytes) {
               free(o->buffer);
               o->buffer = static_cast<uint8_t *>(malloc(bytes));
               o->bufferSize = o->buffer != nullptr ? (uint32_t)bytes : 0;
            }
            if (o->buffer == nullptr) {
               ReleaseOverlay(o);
               break;
            }
            memcpy(o->buffer, frame->pixels, bytes);
            o->inUse = true;
            o->stream = frame->stream;
            o->frame = scaled;
            // The stored frame must point to the converter's copy, because ConvUpdateRect and
            // RefreshAll draw it again after this call has returned.
            o->frame.pixels = o->buffer;
            Rect_FromXYWH(&o->dst, scaled.dstX, scaled.dstY, scaled.dstWidth, scaled.dstHeight);
            // The destination may have moved since the last frame, so no earlier boxes may
            // survive.
            Region_Empty(&o->visible);
            RecomputeVisible(c, o, &o->dst);
            CompositeOverlay(c, o, &o->dst);
         }
         if (child->updateRect != nullptr) {
            child->updateRect(child, o->dst.left, o->dst.top, o->dst.right, o->dst.bottom);
         }
      }
      DisplayHub_IterEnd(c->source.hub, &it);
   }
   // The overlay is dropped once the children all take the stream themselves or the frame comes
   // without pixels.
   if ((!needed || frame->pixels == nullptr) && (c->compositedStreams & bit) != 0) {
      c->compositedStreams &= ~bit;
      ReleaseOverlay(o);
   }
   return true;
}

void
ConvSetInputSurface(Converter *c, const SurfaceRef *surface)
{
   // Records the surface and converts nothing; its pixels reach the output with the next update or
   // refresh.
   c->input = *surface;
}

}  // namespace

void
Converter_ConvertRect(Converter *converter, int32_t x, int32_t y, int32_t width, int32_t height)
{
   Rect out = ScaledBox(converter, x, y, width, height);
   // Brings the output up to date without telling the children, unlike ConvUpdateRect.
   ConvertOutputBox(converter, &out);
}

bool
Converter_Init(Converter *c, uint32_t depth, uint32_t bitsPerPixel, uint8_t palette,
               const ScaleSpec *scale)
{
   // Expects zeroed memory in which the overlay regions are already constructed, as
   // Converter_Create prepares it; several fields are not set here.
   if (!DisplaySource_Init(&c->source)) {
      return false;
   }
   // The copy must be taken before the handlers are installed. Otherwise c->saved would lead back
   // to them and the calls would recurse without end.
   c->saved = c->source.ops;
   DisplaySink &s = c->source.ops.sink;
   s.release = ConvRelease;
   s.setMode = ConvSetMode;
   s.setColourMap = ConvSetColourMap;
   s.updateRect = ConvUpdateRect;
   s.fillRect = ConvFillRect;
   s.copyRect = ConvCopyRect;
   s.putImage = ConvPutImage;
   s.stretchBlit = ConvStretchBlit;
   s.defineCursor = ConvDefineCursor;
   s.moveCursor = ConvMoveCursor;
   s.showCursor = ConvShowCursor;
   s.scaleChanged = ConvScaleChanged;
   s.videoFrame = ConvVideoFrame;
   c->setInputSurface = ConvSetInputSurface;
   c->source.damage = DamageHook;
   c->source.cursorDamage = DamageHook;
   c->depth = depth;
   c->bitsPerPixel = bitsPerPixel;
   c->palette = palette;
   c->format = PixelOps_FormatId(depth, bitsPerPixel);
   c->scale = scale != nullptr ? *scale : ScaleSpec{};
   // The factors stay at 1 until ConvSetMode works them out, even when a scale was given, because
   // they depend on the input's size.
   c->fx = 1.0;
   c->fy = 1.0;
   c->compositedStreams = 0;
   c->scalingAvailable = Display_ScalingAllowed() ? 1 : 0;
   c->filter = ReadFilter("remoteConsole.display.scaleFilter");
   c->cursorFilter = ReadFilter("remoteConsole.display.cursorFilter");
   // A scale requested where scaling is not allowed ends in a panic here and does not wait for the
   // first mode.
   if (c->scale.mode != SCALE_NONE) {
      RequireScaling(c);
   }
   return true;
}

Converter *
Converter_Create(uint32_t depth, uint32_t bitsPerPixel, uint8_t palette, const ScaleSpec *scale)
{
   Converter *c = static_cast<Converter *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      return nullptr;
   }
   for (VideoOverlay &o : c->overlays) {
      // Zeroed memory from calloc is not a constructed Region, so each one is built in place.
      new (&o.visible) Region();
   }
   if (!Converter_Init(c, depth, bitsPerPixel, palette, scale)) {
      // Since free runs no destructors, the regions are destroyed first.
      for (VideoOverlay &o : c->overlays) {
         o.visible.~Region();
      }
      free(c);
      return nullptr;
   }
   return c;
}
