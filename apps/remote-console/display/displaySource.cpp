/*
 * displaySource.cpp --
 *
 *    The fan-out of a display source (see displaySource.h): every sink
 *    operation goes to the children of the source's attachment, with the
 *    updateRect fallbacks of the accelerated operations, the cursor
 *    bookkeeping and the video-frame counters.
 */
#include "remote-console/display/displaySource.h"

#include <algorithm>
#include <cstring>

#include "lib/mks/displayCounter.h"
#include "lib/mks/rect.h"
#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"

namespace {

// Passes the calls made on a source's sink slots to the children of its hub attachment and keeps
// the mode, colours, cursor and surface, so that DisplaySource_SyncSink can replay them to a sink
// that joins later. A drawing operation a child does not carry out becomes an updateRect of the
// touched area, provided it hit the visible frame. DisplaySource_Init fills the slots, and the
// attached call must then supply hub and attachment before anything reaches a child. The flag
// below is shared by all sources and makes visible drawing report its damage up front.
bool recorderFlag;

inline DisplaySource *
Self(DisplaySink *sink)
{
   return DisplaySource_FromSink(sink);
}

/* Iterates the source's children: for (DisplaySink *c; (c = it.Next()) != nullptr;). */
class Children {
public:
   explicit Children(DisplaySource *source) : hub_(source->hub)
   {
      // A source without a hub or an attachment iterates over nothing: its operations still record
      // their state but reach no child.
      active_ = hub_ != nullptr && source->attachment != nullptr;
      if (active_) {
         DisplayHub_IterBegin(hub_, &iter_, source->attachment);
      }
   }
   ~Children()
   {
      // Ends the hub's iteration on each way out of the calling function, early returns included,
      // and only if one was begun.
      if (active_) {
         DisplayHub_IterEnd(hub_, &iter_);
      }
   }
   // A copy would call DisplayHub_IterEnd a second time for the same iteration, so copying is
   // ruled out.
   Children(const Children &) = delete;
   Children &operator=(const Children &) = delete;
   DisplaySink *Next() { return active_ ? DisplayHub_IterNext(hub_, &iter_) : nullptr; }
   // Speaks of the child Next returned last, so ask before advancing again.
   bool IsConsumer() const
   {
      return iter_.returned != nullptr && HubAttachment_IsConsumer(iter_.returned);
   }

private:
   DisplayHub *hub_;
   DisplayHubIter iter_ = {};
   bool active_;
};

/* Calls the slot on every child that implements it. */
template <typename Slot, typename... Args>
void
ForwardToChildren(DisplaySource *source, Slot DisplaySink::*slot, Args... args)
{
   // The arguments go by value to each child in turn and a slot's result is dropped, so this suits
   // the operations that need no answer or fallback.
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->*slot != nullptr) {
         (c->*slot)(c, args...);
      }
   }
}

/* Damage bookkeeping of one accelerated operation: the hook runs at most once. */
struct Damage {
   DisplaySource *source;
   // The destination area as edges, not clipped to the mode's size.
   Rect rect;
   // True when the operation touched the visible frame; otherwise the children are sent no
   // fallback update.
   bool frame;
   bool done;

   void Run()
   {
      if (!done) {
         done = true;
         if (source->damage != nullptr) {
            // The hook takes x, y, width and height while updateRect takes edges: edges 10, 20,
            // 42, 52 are reported as 10, 20, 32, 32.
            source->damage(source, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top);
         }
      }
   }
   void Fallback(DisplaySink *child, const Rect &r)
   {
      // The hook gets the operation's whole area even when r is a smaller part of it, and it runs
      // before the child is asked to refresh.
      Run();
      if (child->updateRect != nullptr) {
         child->updateRect(child, r.left, r.top, r.right, r.bottom);
      }
   }
};

Damage
StartAccelerated(DisplaySource *source, uint32_t offset, int32_t x, int32_t y, int32_t width,
                 int32_t height)
{
   Damage d = {source, {}, false, false};
   Rect_FromXYWH(&d.rect, x, y, width, height);
   // Drawing at another offset is off-screen and needs no update. The height is cast so that the
   // comparison is signed: a box starting at y -5 still counts as visible, where an unsigned
   // comparison would reject it. With height 480, y 479 counts and y 480 does not.
   d.frame = offset == source->mode.frameOffset && y < (int32_t)source->mode.height;
   // With the flag set the hook runs before the first child is called, even if all of them handle
   // the operation; otherwise it waits for the first fallback.
   if (recorderFlag && d.frame) {
      d.Run();
   }
   return d;
}

void
CursorDamage(DisplaySource *source, const int32_t r[4], bool *done)
{
   // The caller's done flag limits the hook to one call per rectangle, however many children are
   // visited.
   if (!*done && source->cursorDamage != nullptr) {
      source->cursorDamage(source, r[0], r[1], r[2], r[3]);
   }
   *done = true;
}

void
SourceRelease(DisplaySink *sink)
{
   DisplaySource *source = Self(sink);
   // The children must be gone before the source is released. The source's own storage is not
   // freed here, just its release slot cleared.
   DISPLAY_VERIFY(source->attachment == nullptr || source->attachment->children == nullptr);
   source->ops.sink.release = nullptr;
}

void
SourceAttached(DisplaySink *sink, DisplayHub *hub, HubAttachment *attachment)
{
   Self(sink)->hub = hub;
   Self(sink)->attachment = attachment;
}

void
SourceSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   DisplaySource *source = Self(sink);
   DISPLAY_VERIFY(mode != nullptr);
   source->mode = *mode;
   source->bytesPerPixel = mode->bitsPerPixel / 8;
   // An empty cursor rectangle keeps the next SourceMoveCursor from refreshing a position that
   // belonged to the previous mode.
   source->cursorRect[2] = 0;
   source->cursorRect[3] = 0;
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      // Unlike most slots, setMode is mandatory: a child that cannot follow a mode change ends the
      // process.
      DISPLAY_VERIFY(c->setMode != nullptr);
      c->setMode(c, mode);
   }
}

void
SourceSetColourMap(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count,
                   uint8_t *flags)
{
   DisplaySource *source = Self(sink);
   // The count is checked before the copy below, which would otherwise write as many entries as
   // the caller claims.
   DISPLAY_VERIFY(count <= 256 && flags != nullptr);
   // Without COLOURMAP_CHANGED the stored colours stay as they were, though the children are still
   // given the caller's entries.
   if ((*flags & COLOURMAP_CHANGED) != 0) {
      source->colourCount = (uint16_t)count;
      memcpy(source->colours, entries, count * sizeof *entries);
   }
   Children it(source);
   // The flags are tested again before each child because a child receives the pointer and may
   // clear bits; once they reach zero the remaining children are skipped.
   for (DisplaySink *c; *flags != 0 && (c = it.Next()) != nullptr;) {
      if (c->setColourMap != nullptr) {
         c->setColourMap(c, entries, count, flags);
      }
   }
}

void
SourceUpdateRect(DisplaySink *sink, int32_t l, int32_t t, int32_t r, int32_t b)
{
   ForwardToChildren(Self(sink), &DisplaySink::updateRect, l, t, r, b);
}

void
SourceEndUpdate(DisplaySink *sink)
{
   ForwardToChildren(Self(sink), &DisplaySink::endUpdate);
}

void
SourceBeginDraw(DisplaySink *sink)
{
   ForwardToChildren(Self(sink), &DisplaySink::beginDraw);
}

void
SourceOp17(DisplaySink *sink, int32_t a, int32_t b, int32_t c2, int32_t d)
{
   ForwardToChildren(Self(sink), &DisplaySink::op17, a, b, c2, d);
}

void
SourceOp18(DisplaySink *sink, int32_t a, int32_t b, int32_t c2)
{
   ForwardToChildren(Self(sink), &DisplaySink::op18, a, b, c2);
}

bool
SourceFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour,
               uint32_t rop, int32_t x, int32_t y, int32_t width, int32_t height)
{
   DisplaySource *source = Self(sink);
   Damage d = StartAccelerated(source, dstOffset, x, y, width, height);
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      bool handled = c->fillRect != nullptr &&
                     c->fillRect(c, dstOffset, pitch, colour, rop, x, y, width, height);
      // A refused or missing fillRect costs the child a refresh of the area from the frame, which
      // is why the source can report success whatever the children answer.
      if (!handled && d.frame) {
         d.Fallback(c, d.rect);
      }
   }
   return true;
}

bool
SourceCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
               int32_t srcY, uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dstX,
               int32_t dstY, int32_t width, int32_t height)
{
   DisplaySource *source = Self(sink);
   Damage d = StartAccelerated(source, dstOffset, dstX, dstY, width, height);
   Rect from, cursor, overlap;
   Rect_FromXYWH(&from, srcX, srcY, width, height);
   Rect_FromXYWH(&cursor, source->cursorRect[0], source->cursorRect[1], source->cursorRect[2],
                 source->cursorRect[3]);
   // A copy whose source area covers the cursor can carry the cursor's image along. The overlap is
   // moved by the copy's distance to find where it lands: a 32 x 32 cursor at (100, 100), copied
   // from (90, 90) to (290, 90), leaves edges 300, 100, 332, 132 to refresh.
   bool moved = Rect_Intersect(&overlap, &from, &cursor);
   Rect_Offset(&overlap, &overlap, Point{dstX - srcX, dstY - srcY});
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->copyRect == nullptr ||
          !c->copyRect(c, srcOffset, srcPitch, srcX, srcY, rop, dstOffset, dstPitch, dstX, dstY,
                       width, height)) {
         if (d.frame) {
            d.Fallback(c, d.rect);
         }
      } else if ((c->caps.flags & SINKCAP_NO_CURSOR_REDRAW) == 0 && d.frame && moved) {
         // The child made the copy itself, so just the spot where the cursor landed is refreshed,
         // not the whole destination.
         d.Fallback(c, overlap);
      }
   }
   return true;
}

bool
SourcePutImage(DisplaySink *sink, uint8_t *image, uint32_t pitch, uint32_t depth,
               uint32_t bitsPerPixel, const SinkBox *imageBox, const SinkBox *clip,
               const uint32_t *colours, uint32_t colourCount)
{
   DisplaySource *source = Self(sink);
   Rect a, b, r;
   Rect_FromXYWH(&a, imageBox->x, imageBox->y, imageBox->width, imageBox->height);
   Rect_FromXYWH(&b, clip->x, clip->y, clip->width, clip->height);
   if (!Rect_Intersect(&r, &a, &b)) {
      /* Nothing was drawn: the consumers that take images still see the call, nobody an update. */
      Children it(source);
      for (DisplaySink *c; (c = it.Next()) != nullptr;) {
         if (c->putImage != nullptr) {
            c->putImage(c, image, pitch, depth, bitsPerPixel, imageBox, clip, colours, colourCount);
         }
      }
      return true;
   }
   // Images always go to the visible frame, and the damage is the clipped part alone: a 100 x 100
   // image at (0, 0) with a clip of the same size at (50, 50) gives edges 50, 50, 100, 100.
   Damage d = StartAccelerated(source, source->mode.frameOffset, r.left, r.top,
                               r.right - r.left, r.bottom - r.top);
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      bool handled = c->putImage != nullptr && c->putImage(c, image, pitch, depth, bitsPerPixel,
                                                           imageBox, clip, colours, colourCount);
      if (!handled && d.frame) {
         d.Fallback(c, d.rect);
      }
   }
   return true;
}

bool
SourceStretchBlit(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                  int32_t srcY, int32_t srcWidth, int32_t srcHeight, int32_t surfWidth,
                  int32_t surfHeight, uint32_t dstOffset, uint32_t dstPitch, const SinkBox *dst)
{
   DisplaySource *source = Self(sink);
   Damage d = StartAccelerated(source, dstOffset, dst->x, dst->y, dst->width, dst->height);
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      bool handled = c->stretchBlit != nullptr &&
                     c->stretchBlit(c, srcOffset, srcPitch, srcX, srcY, srcWidth, srcHeight,
                                    surfWidth, surfHeight, dstOffset, dstPitch, dst);
      if (!handled && d.frame) {
         d.Fallback(c, d.rect);
      }
   }
   return true;
}

void
SourceDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   DisplaySource *source = Self(sink);
   // The pointer is kept, not the record, so the record must stay valid until another is defined.
   // NULL makes the move and show operations return at once.
   source->cursor = cursor;
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->defineCursor != nullptr) {
         c->defineCursor(c, cursor);
      }
   }
}

void
SourceMoveCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height,
                 int32_t hotX, int32_t hotY)
{
   DisplaySource *source = Self(sink);
   DISPLAY_VERIFY(source->ops.sink.showCursor != nullptr);
   if (source->cursor == nullptr) {
      return;
   }
   // Points into the source itself, so the new position may be stored only after the loop; storing
   // it earlier would make the children refresh the new place and leave the old one stale.
   const int32_t *old = source->cursorRect;
   int32_t now[4] = {x, y, width, height};
   bool oldDone = false, newDone = false;
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      DISPLAY_VERIFY(c->moveCursor != nullptr);
      // A child that does not follow the cursor itself has the old place redrawn before it is told
      // of the move. A zero width or height means there is no old place, as after a mode change.
      if ((c->caps.flags & SINKCAP_OWN_CURSOR) == 0 && old[2] > 0 && old[3] > 0) {
         CursorDamage(source, old, &oldDone);
         if (c->updateRect != nullptr) {
            c->updateRect(c, old[0], old[1], old[0] + old[2], old[1] + old[3]);
         }
      }
      CursorDamage(source, now, &newDone);
      c->moveCursor(c, x, y, width, height, hotX, hotY);
      // A consumer gets its update ended at once, before the next child is visited; other kinds of
      // children are not sent endUpdate here.
      if (it.IsConsumer() && c->endUpdate != nullptr) {
         c->endUpdate(c);
      }
   }
   // Six values are stored, hot spot included; the copy operation reads the first four as the
   // cursor's box.
   int32_t stored[6] = {x, y, width, height, hotX, hotY};
   memcpy(source->cursorRect, stored, sizeof stored);
}

void
SourceShowCursor(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height,
                 int32_t hotX, int32_t hotY)
{
   DisplaySource *source = Self(sink);
   if (source->cursor == nullptr) {
      return;
   }
   int32_t r[4] = {x, y, width, height};
   bool done = false;
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->showCursor != nullptr) {
         c->showCursor(c, x, y, width, height, hotX, hotY);
      } else {
         // A child without showCursor refreshes the cursor's area instead. The stored cursor
         // rectangle is left alone, as SourceMoveCursor maintains it.
         CursorDamage(source, r, &done);
         if (c->updateRect != nullptr) {
            c->updateRect(c, x, y, x + width, y + height);
         }
      }
      if (it.IsConsumer() && c->endUpdate != nullptr) {
         c->endUpdate(c);
      }
   }
}

void
SourceScaleChanged(DisplaySink *sink, const ScaleSpec *spec, uint32_t flags)
{
   ForwardToChildren(Self(sink), &DisplaySink::scaleChanged, spec, flags);
}

bool
SourceOp15(DisplaySink *sink, int32_t a, int32_t b, int32_t c2, int32_t d)
{
   bool all = true;
   Children it(Self(sink));
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      // A refusal does not stop the loop, so the later children are still called. A missing slot
      // counts as agreement, and with no children the answer is true.
      if (c->op15 != nullptr && !c->op15(c, a, b, c2, d)) {
         all = false;
      }
   }
   return all;
}

void
CountFrame(const VideoFrame *frame)
{
   static bool warned;
   const char *name = nullptr;
   switch (frame->fourcc) {
   case FOURCC_YV12: name = "display.videoBytes.YV12"; break;
   case FOURCC_YUY2: name = "display.videoBytes.YUY2"; break;
   case FOURCC_UYVY: name = "display.videoBytes.UYVY"; break;
   default:
      if (!warned) {
         warned = true;
         Log_Warning("Display: a video frame of layout 0x%08x is not counted.\n", frame->fourcc);
      }
      return;
   }
   DisplayCounter_Inc(DisplayCounter_Get("display.videoFrames"));
   // Widened before multiplying so that a large frame cannot overflow 32 bits. A YV12 frame of 640
   // x 480 with a pitch of 640 has 720 lines and adds 460800 bytes.
   DisplayCounter_Get(name)->fetch_add((uint64_t)frame->linePitch * frame->lines);
}

bool
SourceVideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   static bool warned;
   DisplaySource *source = Self(sink);
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->videoFrame != nullptr && c->videoFrame(c, frame)) {
         // Counted once for each child that took the frame, so two accepting children count it
         // twice.
         CountFrame(frame);
         continue;
      }
      // The end of a stream carries no picture to show, so a child that does not take it needs no
      // new route.
      if (frame->pixels == nullptr) {
         continue;
      }
      // Set before the reroute, so the capability is in place when the hub moves the child. A
      // child that has the slot but refused this frame keeps its capabilities.
      if (c->videoFrame == nullptr) {
         c->caps.forceConvert = 1;
      }
      HubAttachment *a = DisplayHub_FindAttachment(source->hub, c);
      // The reroute stands before the test of warned on purpose: the other order would stop
      // rerouting after the first warning.
      if ((a == nullptr || !DisplayHub_Reroute(source->hub, a)) && !warned) {
         warned = true;
         Log_Warning("Display: a consumer that cannot take a video frame stays where it is.\n");
      }
   }
   return true;
}

void
SourceGetSurface(DisplaySource *source, SurfaceRef *out)
{
   *out = source->surface;
}

void
SourceSetSurface(DisplaySource *source, const SurfaceRef *surface)
{
   // The old surface is remembered and released last, after the children have been handed the new
   // one; releasing it first would leave them holding unmapped memory. Setting the same memory
   // again releases nothing.
   SurfaceRef old = source->surface;
   source->surface = *surface;
   Children it(source);
   for (DisplaySink *c; (c = it.Next()) != nullptr;) {
      if (c->setSurface != nullptr) {
         c->setSurface(c, surface);
      }
   }
   if (old.memory != nullptr && old.memory != surface->memory) {
      DisplaySurface_Release(&old);
   }
}

const DisplaySourceOps *
SourceBaseOps(DisplaySource *source)
{
   return &source->ops;
}

}  // namespace

bool
DisplaySource_Init(DisplaySource *source)
{
   // Fills the operation slots alone; the mode, colours, cursor, hub and attachment keep whatever
   // the caller put there.
   DisplaySink &s = source->ops.sink;
   s.release = SourceRelease;
   s.attached = SourceAttached;
   s.setMode = SourceSetMode;
   s.setColourMap = SourceSetColourMap;
   s.updateRect = SourceUpdateRect;
   s.endUpdate = SourceEndUpdate;
   s.beginDraw = SourceBeginDraw;
   s.fillRect = SourceFillRect;
   s.copyRect = SourceCopyRect;
   s.putImage = SourcePutImage;
   s.stretchBlit = SourceStretchBlit;
   s.defineCursor = SourceDefineCursor;
   s.moveCursor = SourceMoveCursor;
   s.showCursor = SourceShowCursor;
   s.scaleChanged = SourceScaleChanged;
   s.op15 = SourceOp15;
   s.videoFrame = SourceVideoFrame;
   s.op17 = SourceOp17;
   s.op18 = SourceOp18;
   // Surface changes enter through ops.setSurface instead, which also releases the old surface.
   // With this slot empty, a source that is itself a child is skipped by its parent's
   // SourceSetSurface.
   s.setSurface = nullptr;
   source->ops.getSurface = SourceGetSurface;
   source->ops.setSurface = SourceSetSurface;
   source->ops.baseOps = SourceBaseOps;
   source->ops.describeFrame = nullptr;
   return true;
}

bool
DisplaySource_SyncSink(DisplaySource *source, DisplaySink *sink)
{
   DISPLAY_VERIFY(source != nullptr && sink != nullptr);
   DISPLAY_VERIFY(sink->setSurface != nullptr);
   // The surface comes first so that the sink has its pixels before a mode describes them.
   sink->setSurface(sink, &source->surface);
   // A zero width or height means no mode has been set yet, and the sink then waits for
   // SourceSetMode.
   if (source->mode.width != 0 && source->mode.height != 0) {
      DISPLAY_VERIFY(sink->setMode != nullptr);
      sink->setMode(sink, &source->mode);
   }
   if (source->mode.visual == DISPLAY_VISUAL_PSEUDO && source->colourCount != 0) {
      DISPLAY_VERIFY(sink->setColourMap != nullptr);
      // Both values include COLOURMAP_CHANGED (4), so the sink sees the colours as new; 7 adds
      // COLOURMAP_PALETTE_SETTING (1). The flags are a local copy, so bits the sink clears affect
      // nobody else.
      uint8_t flags = Display_PaletteFlag() ? 7 : 6;
      sink->setColourMap(sink, source->colours, source->colourCount, &flags);
   }
   if (source->cursor != nullptr && sink->defineCursor != nullptr) {
      sink->defineCursor(sink, source->cursor);
   }
   return true;
}

void
Display_SetRecorderFlag(bool on)
{
   // Takes effect with the next accelerated operation of any source; one already under way made
   // its decision in StartAccelerated.
   recorderFlag = on;
}

bool
Display_RecorderFlag(void)
{
   return recorderFlag;
}
