/*
 * forwardingSink.cpp --
 *
 *    The converter's forwarding sink (see forwardingSink.h). Every slot
 *    calls the converter's slot of the same number with the converter as
 *    its sink; a missing converter operation is fatal.
 */
#include "remote-console/display/forwardingSink.h"

#include <cstdlib>
#include <cstring>

#include "remote-console/display/converter.h"

namespace {

inline ForwardingSink *
Self(DisplaySink *sink)
{
   return reinterpret_cast<ForwardingSink *>(sink);
}

/* The converter's own sink block, which its slots take. */
inline DisplaySink *
Target(DisplaySink *sink)
{
   DISPLAY_VERIFY(sink != nullptr && Self(sink)->converter != nullptr);
   return &Self(sink)->converter->source.ops.sink;
}

#define FORWARD(slot, ...)                                                                    \
   DisplaySink *c = Target(sink);                                                            \
   DISPLAY_VERIFY(c->slot != nullptr);                                                       \
   return c->slot(c, ##__VA_ARGS__)

bool
InFrame(DisplaySink *sink, uint32_t offset, int32_t y)
{
   const DisplayMode &mode = Self(sink)->mode;
   return offset == mode.frameOffset && y < (int32_t)mode.height;
}

void
FwRelease(DisplaySink *sink)
{
   ForwardingSink *f = Self(sink);
   if (f->converter != nullptr) {
      DisplaySink *c = &f->converter->source.ops.sink;
      if (c->release != nullptr) {
         c->release(c);
      }
      free(f->converter);
   }
   memset(f, 0, sizeof *f);
}

void FwAttached(DisplaySink *sink, DisplayHub *hub, HubAttachment *a) { FORWARD(attached, hub, a); }

void
FwSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   Self(sink)->mode = *mode;
   FORWARD(setMode, mode);
}

void
FwSetColourMap(DisplaySink *sink, const ColourMapEntry *e, uint32_t n, uint8_t *flags)
{
   FORWARD(setColourMap, e, n, flags);
}

void FwUpdateRect(DisplaySink *sink, int32_t l, int32_t t, int32_t r, int32_t b) { FORWARD(updateRect, l, t, r, b); }
void FwEndUpdate(DisplaySink *sink) { FORWARD(endUpdate); }
void FwBeginDraw(DisplaySink *sink) { FORWARD(beginDraw); }

bool
FwFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour, uint32_t rop,
           int32_t x, int32_t y, int32_t w, int32_t h)
{
   if (!InFrame(sink, dstOffset, y)) {
      return false;
   }
   FORWARD(fillRect, dstOffset, pitch, colour, rop, x, y, w, h);
}

bool
FwCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t sx, int32_t sy,
           uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dx, int32_t dy, int32_t w,
           int32_t h)
{
   if (!InFrame(sink, srcOffset, sy) || !InFrame(sink, dstOffset, dy)) {
      return false;
   }
   FORWARD(copyRect, srcOffset, srcPitch, sx, sy, rop, dstOffset, dstPitch, dx, dy, w, h);
}

bool
FwPutImage(DisplaySink *sink, uint8_t *image, uint32_t pitch, uint32_t depth, uint32_t bpp,
           const SinkBox *box, const SinkBox *clip, const uint32_t *colours, uint32_t count)
{
   FORWARD(putImage, image, pitch, depth, bpp, box, clip, colours, count);
}

bool
FwStretchBlit(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t sx, int32_t sy,
              int32_t sw, int32_t sh, int32_t s3, int32_t s4, uint32_t dstOffset,
              uint32_t dstPitch, const SinkBox *dst)
{
   if (!InFrame(sink, srcOffset, sy) || !InFrame(sink, dstOffset, dst->y)) {
      return false;
   }
   FORWARD(stretchBlit, srcOffset, srcPitch, sx, sy, sw, sh, s3, s4, dstOffset, dstPitch, dst);
}

void FwDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor) { FORWARD(defineCursor, cursor); }

void
FwMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hx,
             int32_t hy)
{
   FORWARD(moveCursor, x, y, w, h, hx, hy);
}

void
FwShowCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t w, int32_t h, int32_t hx,
             int32_t hy)
{
   FORWARD(showCursor, x, y, w, h, hx, hy);
}

void FwScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t flags) { FORWARD(scaleChanged, spec, flags); }
bool FwOp15(DisplaySink *sink, int32_t a, int32_t b, int32_t c2, int32_t d) { FORWARD(op15, a, b, c2, d); }
bool FwVideoFrame(DisplaySink *sink, const VideoFrame *frame) { FORWARD(videoFrame, frame); }
void FwOp17(DisplaySink *sink, int32_t a, int32_t b, int32_t c2, int32_t d) { FORWARD(op17, a, b, c2, d); }
void FwOp18(DisplaySink *sink, int32_t a, int32_t b, int32_t c2) { FORWARD(op18, a, b, c2); }

void
FwSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   Converter *conv = Self(sink)->converter;
   DISPLAY_VERIFY(conv != nullptr && conv->setInputSurface != nullptr);
   conv->setInputSurface(conv, surface);
}

}  // namespace

DisplaySink *
ForwardingSink_Create(Converter *converter)
{
   DISPLAY_VERIFY(converter != nullptr);
   ForwardingSink *f = static_cast<ForwardingSink *>(calloc(1, sizeof *f));
   DISPLAY_VERIFY(f != nullptr);
   f->converter = converter;
   f->sink.caps.flags = SINKCAP_OWN_CURSOR | SINKCAP_NO_CURSOR_REDRAW;
   DisplaySink &s = f->sink;
   s.release = FwRelease;
   s.attached = FwAttached;
   s.setMode = FwSetMode;
   s.setColourMap = FwSetColourMap;
   s.updateRect = FwUpdateRect;
   s.endUpdate = FwEndUpdate;
   s.beginDraw = FwBeginDraw;
   s.fillRect = FwFillRect;
   s.copyRect = FwCopyRect;
   s.putImage = FwPutImage;
   s.stretchBlit = FwStretchBlit;
   s.defineCursor = FwDefineCursor;
   s.moveCursor = FwMoveCursor;
   s.showCursor = FwShowCursor;
   s.scaleChanged = FwScaleChanged;
   s.op15 = FwOp15;
   s.videoFrame = FwVideoFrame;
   s.op17 = FwOp17;
   s.op18 = FwOp18;
   s.setSurface = FwSetSurface;
   return &f->sink;
}

DisplaySink *
ForwardingSink_CreateConverter(uint32_t depth, uint32_t bitsPerPixel, uint8_t palette,
                               const ScaleSpec *scale)
{
   Converter *conv = Converter_Create(depth, bitsPerPixel, palette, scale);
   return conv != nullptr ? ForwardingSink_Create(conv) : nullptr;
}

DisplaySource *
ForwardingSink_Converter(DisplaySink *sink)
{
   Converter *conv = Self(sink)->converter;
   return conv != nullptr ? &conv->source : nullptr;
}
