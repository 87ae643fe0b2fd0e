/*
 * softwarePrimary.cpp --
 *
 *    The software primary (see softwarePrimary.h): each replaced drawing
 *    operation tells the object's own beginDraw, draws with the pixel
 *    operations at surface + offset, then calls the saved fan-out slot.
 */
#include "remote-console/display/softwarePrimary.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "remote-console/display/displayLayer.h"
#include "remote-console/display/pixelOps.h"

namespace {

inline SoftwarePrimary *
Self(DisplaySink *sink)
{
   return reinterpret_cast<SoftwarePrimary *>(sink);
}

void
BeginDraw(SoftwarePrimary *p)
{
   if (p->source.ops.sink.beginDraw != nullptr) {
      p->source.ops.sink.beginDraw(&p->source.ops.sink);
   }
}

void
PrimaryRelease(DisplaySink *sink)
{
   SoftwarePrimary *p = Self(sink);
   if (p->source.surface.memory != nullptr) {
      DisplaySurface_Release(&p->source.surface);
   }
   if (p->saved.sink.release != nullptr) {
      p->saved.sink.release(sink);
   }
}

bool
PrimaryFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour,
                uint32_t rop, int32_t x, int32_t y, int32_t width, int32_t height)
{
   SoftwarePrimary *p = Self(sink);
   BeginDraw(p);
   PixelOps_Fill(p->source.surface.memory + dstOffset, pitch, p->source.bytesPerPixel, x, y,
                 width, height, colour);
   return p->saved.sink.fillRect == nullptr ||
          p->saved.sink.fillRect(sink, dstOffset, pitch, colour, rop, x, y, width, height);
}

bool
PrimaryCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                int32_t srcY, uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dstX,
                int32_t dstY, int32_t width, int32_t height)
{
   SoftwarePrimary *p = Self(sink);
   BeginDraw(p);
   uint8_t *memory = p->source.surface.memory;
   PixelOps_Copy(memory + dstOffset, dstPitch, dstX, dstY, memory + srcOffset, srcPitch, srcX,
                 srcY, width, height, p->source.bytesPerPixel);
   return p->saved.sink.copyRect == nullptr ||
          p->saved.sink.copyRect(sink, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch,
                                 dstX, dstY, width, height);
}

bool
PrimaryStretchBlit(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                   int32_t srcY, int32_t srcWidth, int32_t srcHeight, int32_t surfWidth,
                   int32_t surfHeight, uint32_t dstOffset, uint32_t dstPitch, const SinkBox *dst)
{
   SoftwarePrimary *p = Self(sink);
   BeginDraw(p);
   uint8_t *memory = p->source.surface.memory;
   PixelOps_ScaledCopy(memory + dstOffset, dstPitch, dst->x, dst->y, dst->width, dst->height,
                       memory + srcOffset, srcPitch, srcX, srcY, srcWidth, srcHeight,
                       p->source.bytesPerPixel);
   return p->saved.sink.stretchBlit == nullptr ||
          p->saved.sink.stretchBlit(sink, srcOffset, srcPitch, srcX, srcY, srcWidth, srcHeight,
                                    surfWidth, surfHeight, dstOffset, dstPitch, dst);
}

bool
PrimaryPutImage(DisplaySink *sink, uint8_t *image, uint32_t pitch, uint32_t depth,
                uint32_t bitsPerPixel, const SinkBox *imageBox, const SinkBox *clip,
                const uint32_t *colours, uint32_t colourCount)
{
   SoftwarePrimary *p = Self(sink);
   const DisplayMode &mode = p->source.mode;
   BeginDraw(p);
   Rect a, b, r;
   Rect_FromXYWH(&a, imageBox->x, imageBox->y, imageBox->width, imageBox->height);
   Rect_FromXYWH(&b, clip->x, clip->y, clip->width, clip->height);
   if (Rect_Intersect(&r, &a, &b)) {
      uint8_t *frame = p->source.surface.memory + mode.frameOffset;
      uint32_t bpp = p->source.bytesPerPixel;
      int32_t w = r.right - r.left, h = r.bottom - r.top;
      int32_t sx = r.left - imageBox->x, sy = r.top - imageBox->y;
      if (bitsPerPixel == 1) {
         DISPLAY_VERIFY(colours != nullptr && colourCount == 2);
         if (colours[0] != 0xFFFFFFFFu) {
            PixelOps_Fill(frame, mode.bytesPerLine, bpp, r.left, r.top, w, h, colours[0]);
         }
         if (w != imageBox->width) {
            /* The caller's rows lose the bits outside the drawn columns. */
            for (int32_t row = sy; row < sy + h; row++) {
               uint8_t *bits = image + (size_t)row * pitch;
               for (int32_t col = 0; col < imageBox->width; col++) {
                  if (col < sx || col >= sx + w) {
                     bits[col / 8] &= (uint8_t)~(0x80u >> (col % 8));
                  }
               }
            }
         }
         PixelOps_ExpandBits(frame, mode.bytesPerLine, bpp, imageBox->x, r.top, image, pitch, 0,
                             sy, imageBox->width, h, colours[1]);
      } else {
         PixelImage src = {image, pitch, (uint32_t)imageBox->width, (uint32_t)imageBox->height,
                           depth, bitsPerPixel, false, nullptr};
         uint32_t table[256] = {};
         if (bitsPerPixel == 8 && colours != nullptr) {
            DISPLAY_VERIFY(colourCount <= 256);
            memcpy(table, colours, colourCount * sizeof *colours);
            src.palette = true;
            src.colours = table;
         }
         PixelImage dst = {frame, mode.bytesPerLine, mode.width, mode.height, mode.depth,
                           mode.bitsPerPixel, mode.visual == DISPLAY_VISUAL_PSEUDO,
                           nullptr};
         if (depth == mode.depth && bitsPerPixel == mode.bitsPerPixel) {
            PixelOps_Copy(frame, mode.bytesPerLine, r.left, r.top, image, pitch, sx, sy, w, h,
                          bpp);
         } else {
            PixelOps_Blit(&dst, r.left, r.top, &src, sx, sy, w, h);
         }
      }
   }
   return p->saved.sink.putImage == nullptr ||
          p->saved.sink.putImage(sink, image, pitch, depth, bitsPerPixel, imageBox, clip,
                                 colours, colourCount);
}

const DisplaySourceOps *
PrimaryBaseOps(DisplaySource *source)
{
   return &reinterpret_cast<SoftwarePrimary *>(source)->saved;
}

void
PrimaryDescribeFrame(DisplaySource *source, FrameDescription *out)
{
   const DisplayMode &mode = source->mode;
   memset(out, 0, sizeof *out);
   out->width = mode.width;
   out->height = mode.height;
   out->depth = mode.depth;
   out->bitsPerPixel = mode.bitsPerPixel;
   out->pitch = mode.bytesPerLine;
   out->redMask = mode.redMask;
   out->blueMask = mode.blueMask;
   out->greenMask = mode.greenMask;
   uint8_t *colours = &out->colours[0][0];
   if (mode.visual == DISPLAY_VISUAL_PSEUDO) {
      DISPLAY_VERIFY(mode.bitsPerPixel == 8);
      out->redMask = source->colourCount;
      colours = reinterpret_cast<uint8_t *>(out) + offsetof(FrameDescription, blueMask);
      out->greenMask = 0;
   }
   for (uint32_t i = 0; i < source->colourCount; i++) {
      const ColourMapEntry &e = source->colours[i];
      uint8_t entry[4] = {e.blue, e.green, e.red, 0};
      memcpy(colours + 4 * i, entry, 4);
   }
   out->frame = source->surface.memory != nullptr ? source->surface.memory + mode.frameOffset
                                                  : nullptr;
}

}  // namespace

bool
SoftwarePrimary_Init(SoftwarePrimary *primary)
{
   if (!DisplaySource_Init(&primary->source)) {
      return false;
   }
   primary->saved = primary->source.ops;
   DisplaySink &s = primary->source.ops.sink;
   s.release = PrimaryRelease;
   s.fillRect = PrimaryFillRect;
   s.copyRect = PrimaryCopyRect;
   s.putImage = PrimaryPutImage;
   s.stretchBlit = PrimaryStretchBlit;
   primary->source.ops.baseOps = PrimaryBaseOps;
   primary->source.ops.describeFrame = PrimaryDescribeFrame;
   return true;
}

SoftwarePrimary *
SoftwarePrimary_Create(void)
{
   SoftwarePrimary *p = static_cast<SoftwarePrimary *>(calloc(1, sizeof *p));
   if (p != nullptr && !SoftwarePrimary_Init(p)) {
      free(p);
      p = nullptr;
   }
   return p;
}
