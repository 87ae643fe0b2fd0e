/*
 * screenFb.cpp --
 *
 *    The screen framebuffer (see screenFb.h). The framebuffer is the
 *    primary's surface; its pixel (0, 0) is root (left, top) of the root
 *    rectangle. Layer messages are taken once per post (the begin route);
 *    pixel updates and presents on the first route of the console's
 *    object, in framebuffer coordinates worked out from the route's
 *    screen, so that the object's rectangle need only meet the screens.
 *
 *    The display model may not change while a listener runs, so the
 *    object's redefinition after a resize waits for the display pump.
 */
#include "remote-console/display/screenFb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayBackend.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "log/log.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displaySource.h"
#include "remote-console/display/pixelOps.h"

namespace {

// One video layer's current frame. The slot owns pixels, and frame.pixels points at the same
// block, so the two are set and cleared together.
struct VideoSlot {
   uint8_t *pixels;
   size_t size;
   VideoFrame frame;
};

// All the state of the framebuffer. root and screenRects are in root coordinates, while area3D,
// present3D, placed and the video destinations are relative to the frame's pixel (0, 0) and depend
// on root.
struct ScreenFbState {
   bool up;
   Rect root;
   // Nonzero once something has been changed that the end of the dispatch must close with
   // EndBatch.
   uint8_t batch;
   uint8_t cursorPending;
   // area3D is the part of the frame last covered by one-to-one 3D presents. present3D covers it
   // with tagged boxes that tell which surface and source pixel each came from.
   Region area3D;
   Region present3D;
   VideoSlot slots[SCREENFB_VIDEO_SLOTS];
   // The rectangle each screen had at its last change, indexed by screen id; an empty one stands
   // for a screen that is not shown.
   std::vector<Rect> screenRects;
   DisplayCursorRecord cursor;
   // Owns the planes that cursor points into.
   uint8_t *cursorBuffer;
   bool haveCursor;
   // The six values last given to moveCursor: left, top, width, height and the hot spot.
   int32_t placed[6];
   uint32_t options;
   uint8_t tint;
   bool objectPending;
   // Set once the current message has been drawn by one route, so that its other routes do not
   // draw it again.
   bool routeHandled;
};

ScreenFbState fb;
bool videoCopyWarned;
bool paletteWarned;
bool captureWarned;

/* The wide rectangle object 0 starts with, so that it meets every screen before the first resize. */
constexpr Rect kEverywhere = {-0x20000000, -0x20000000, 0x20000000, 0x20000000};

// Describes the primary's surface afresh on each call, as a resize replaces the surface. pixels is
// null while there is no memory. colours is null even for a palette mode, so such a frame cannot
// serve as the source of a conversion.
PixelImage
Frame()
{
   DisplaySource *p = Display_GetPrimary();
   DISPLAY_VERIFY(p != nullptr);
   const DisplayMode &m = p->mode;
   return {p->surface.memory != nullptr ? p->surface.memory + m.frameOffset : nullptr,
           m.bytesPerLine, m.width, m.height, m.depth, m.bitsPerPixel,
           m.visual == DISPLAY_VISUAL_PSEUDO, nullptr};
}

Rect
FrameBounds()
{
   PixelImage f = Frame();
   // An empty rectangle stands for a frame without memory, so clipping against it leaves nothing
   // to draw.
   return f.pixels != nullptr ? Rect{0, 0, (int32_t)f.width, (int32_t)f.height} : Rect{};
}

void
ResetSlot(uint32_t index)
{
   VideoSlot &s = fb.slots[index];
   free(s.pixels);
   s = {};
   // The stream number survives the reset, so that posting the emptied slot still names its
   // stream.
   s.frame.stream = index;
}

void
ResetSlots()
{
   for (uint32_t i = 0; i < SCREENFB_VIDEO_SLOTS; i++) {
      ResetSlot(i);
   }
}

/* A root rectangle in framebuffer coordinates. */
Rect
ToFrame(const Rect &r)
{
   Rect out;
   Rect_OffsetNeg(&out, &r, Point{fb.root.left, fb.root.top});
   return out;
}

// Takes r in framebuffer coordinates, clips it to the frame and converts the colour to the frame's
// own pixel format.
void
Fill(const Rect &r, uint32_t xrgb)
{
   PixelImage f = Frame();
   Rect bounds = FrameBounds(), c;
   if (f.pixels == nullptr || !Rect_Intersect(&c, &r, &bounds)) {
      return;
   }
   PixelOps_Fill(f.pixels, f.pitch, f.bitsPerPixel / 8, c.left, c.top, Rect_Width(&c),
                 Rect_Height(&c), PixelOps_FromXrgb(&f, xrgb));
}

// Defines object 0, through which the pixel updates and presents arrive, over the root rectangle.
// It must not run inside a listener; ScreenFb_Resize therefore only sets objectPending and leaves
// the call to ScreenFb_Pump.
void
DefineObject()
{
   DisplayObject def = {};
   def.id = 0;
   def.flags = OBJECT_SHOWS_CURSOR;
   def.groupId = -1;
   def.screenId = -1;
   def.rect = Rect_IsEmpty(&fb.root) ? kEverywhere : fb.root;
   def.source = def.rect;
   DisplayObject *now = DisplayObject_Get(0);
   if (now != nullptr) {
      // A redefinition replaces the whole object, so the masks it has now are carried over.
      def.maskLow = now->maskLow;
      def.maskHigh = now->maskHigh;
   }
   DISPLAY_VERIFY(DisplayObject_Define(&def) != nullptr);
}

void
PlaceCursor()
{
   Layer *layer = Layer_Get(LAYER_CURSOR);
   Rect r;
   if (layer == nullptr || !Layer_RectOnScreen(layer, nullptr, &r)) {
      // A missing or hidden cursor layer becomes a rectangle of no size, which the sink is still
      // told about.
      r = {};
   }
   Rect f = ToFrame(r);
   int32_t v[6] = {f.left, f.top, Rect_Width(&f), Rect_Height(&f),
                   layer != nullptr ? layer->hotX : 0, layer != nullptr ? layer->hotY : 0};
   DisplaySink *p = &Display_GetPrimary()->ops.sink;
   // An unchanged placement is only shown again. Any difference goes to moveCursor and is
   // remembered for the next comparison.
   if (memcmp(v, fb.placed, sizeof v) == 0) {
      p->showCursor(p, v[0], v[1], v[2], v[3], v[4], v[5]);
   } else {
      p->moveCursor(p, v[0], v[1], v[2], v[3], v[4], v[5]);
      memcpy(fb.placed, v, sizeof v);
   }
}

void
EndBatch()
{
   // Both flags are cleared before the calls out, and the cursor is placed before the update ends,
   // so that it belongs to the same update.
   fb.batch = 0;
   if (fb.cursorPending) {
      fb.cursorPending = 0;
      PlaceCursor();
   }
   Display_PrimaryEndUpdate();
}

/* ---- the cursor and video layers ---- */

void
NewCursor(const DisplayMsgImage *one, const DisplayMsgImage2 *two)
{
   const DisplayMessage *hdr = one != nullptr ? &one->hdr : &two->hdr;
   (void)hdr;
   // Exactly one of one (a single image with alpha) and two (an AND and an XOR plane) is given;
   // the common fields come from whichever it is.
   const Layer *layer = one != nullptr ? one->layer : two->layer;
   int32_t width = one != nullptr ? one->width : two->width;
   int32_t rows = one != nullptr ? one->rows : two->rows;
   int32_t srcPitch = one != nullptr ? one->pitch : two->pitch;
   if (width <= 0 || rows <= 0) {
      return;
   }
   // The copy is packed to four bytes a pixel whatever the source pitch. For 32x32 the pitch is
   // 128 and a plane 4096 bytes, so a mask cursor takes 8192 with the XOR plane at offset 4096.
   uint32_t pitch = (uint32_t)width * 4;
   size_t plane = (size_t)pitch * rows;
   uint8_t *buffer = static_cast<uint8_t *>(malloc(plane * (two != nullptr ? 2 : 1)));
   // The earlier cursor stays defined, as nothing in fb has been changed yet.
   if (buffer == nullptr) {
      Log_Warning("Display: no memory for a %dx%d cursor.\n", width, rows);
      return;
   }
   DisplayCursorRecord c = {};
   c.hotX = layer != nullptr ? layer->hotX : 0;
   c.hotY = layer != nullptr ? layer->hotY : 0;
   c.width = (uint32_t)width;
   c.height = (uint32_t)rows;
   c.bitsPerPixel = 32;
   c.pitch = pitch;
   for (int32_t y = 0; y < rows; y++) {
      if (one != nullptr) {
         memcpy(buffer + (size_t)y * pitch, one->pixels + (size_t)y * srcPitch, pitch);
      } else {
         memcpy(buffer + (size_t)y * pitch, two->plane0 + (size_t)y * srcPitch, pitch);
         memcpy(buffer + plane + (size_t)y * pitch, two->plane1 + (size_t)y * srcPitch, pitch);
      }
   }
   if (one != nullptr) {
      c.kind = DISPLAY_CURSOR_ALPHA;
      c.xorPlane = buffer;
   } else {
      c.kind = DISPLAY_CURSOR_MASK;
      c.andPlane = buffer;
      c.xorPlane = buffer + plane;
   }
   // The old planes are freed only after the sink has been given the new record, so that it never
   // holds a record whose planes are gone.
   uint8_t *old = fb.cursorBuffer;
   fb.cursor = c;
   fb.cursorBuffer = buffer;
   fb.haveCursor = true;
   DisplaySink *p = &Display_GetPrimary()->ops.sink;
   p->defineCursor(p, &fb.cursor);
   free(old);
   fb.cursorPending = 1;
   fb.batch = 1;
}

// Posts whatever the slot holds. After ResetSlot that is a frame without pixels.
void
PostSlot(uint32_t index)
{
   Display_PostVideoFrame(&fb.slots[index].frame);
}

void
NewVideoFrame(const DisplayMessage *msg)
{
   const Layer *layer = reinterpret_cast<const DisplayMsgImage *>(msg)->layer;
   // The layer's index chooses the slot, so it has to be checked before anything is indexed with
   // it.
   DISPLAY_VERIFY(layer != nullptr && layer->index >= 0 &&
                  layer->index < (int32_t)SCREENFB_VIDEO_SLOTS);
   uint32_t index = (uint32_t)layer->index;
   // Frees the previous frame and zeroes the fields, so those not set below, such as the key
   // colour or the destination of a hidden layer, read as 0.
   ResetSlot(index);
   VideoSlot &s = fb.slots[index];
   VideoFrame &f = s.frame;
   std::vector<std::pair<const uint8_t *, int32_t>> rows;   /* source rows and their lengths */
   if (msg->code == DISPLAYMSG_IMAGE_YUV420) {
      const DisplayMsgImage3 *m = reinterpret_cast<const DisplayMsgImage3 *>(msg);
      // The three planes must follow one another without gaps: luma, then chroma1, then chroma2,
      // each chroma plane with half the rows.
      DISPLAY_VERIFY(m->luma + (size_t)m->lumaPitch * m->rows == m->chroma1);
      DISPLAY_VERIFY(m->chroma1 + (size_t)(m->rows / 2) * m->chroma1Pitch == m->chroma2);
      f.fourcc = FOURCC_YV12;
      f.width = (uint32_t)m->width;
      f.height = (uint32_t)m->rows;
      // The luma pitch is rounded up to even so that a chroma row is exactly half of it. A 5x4
      // frame has pitch 6, chroma rows of 3, 6 lines in all and 6 * 4 + 2 * 3 * 2 = 36 bytes.
      f.linePitch = (uint32_t)(m->width + 1) & ~1u;
      f.lines = f.height + f.height / 2;
      s.size = (size_t)f.linePitch * f.height + 2 * (size_t)(f.linePitch / 2) * (f.height / 2);
      // The extra byte keeps the request from being zero, so a null result means that memory ran
      // out. Zeroed memory gives the bytes that no source row fills a fixed value.
      s.pixels = static_cast<uint8_t *>(calloc(1, s.size + 1));
      if (s.pixels != nullptr) {
         uint8_t *out = s.pixels;
         for (int32_t y = 0; y < m->rows; y++, out += f.linePitch) {
            memcpy(out, m->luma + (size_t)y * m->lumaPitch, (size_t)m->width);
         }
         size_t half = f.linePitch / 2;
         // No more than a source row is taken, and a negative pitch counts as 0. Any rest of the
         // output row keeps its zeros.
         size_t take = std::min<size_t>(half, (size_t)std::max(0, m->chroma1Pitch));
         for (int32_t y = 0; y < m->rows / 2; y++, out += half) {
            memcpy(out, m->chroma1 + (size_t)y * m->chroma1Pitch, take);
         }
         take = std::min<size_t>(half, (size_t)std::max(0, m->chroma2Pitch));
         for (int32_t y = 0; y < m->rows / 2; y++, out += half) {
            memcpy(out, m->chroma2 + (size_t)y * m->chroma2Pitch, take);
         }
      }
   } else {
      const DisplayMsgImage *m = reinterpret_cast<const DisplayMsgImage *>(msg);
      f.fourcc = msg->code == DISPLAYMSG_IMAGE_YUY2 ? FOURCC_YUY2 : FOURCC_UYVY;
      f.width = (uint32_t)m->width;
      f.height = (uint32_t)m->rows;
      // Both packed layouts use two bytes a pixel, so the rows differ from the source only in
      // their pitch.
      f.linePitch = (uint32_t)m->width * 2;
      f.lines = f.height;
      s.size = (size_t)f.linePitch * f.lines;
      s.pixels = static_cast<uint8_t *>(malloc(s.size + 1));
      if (s.pixels != nullptr) {
         for (int32_t y = 0; y < m->rows; y++) {
            memcpy(s.pixels + (size_t)y * f.linePitch, m->pixels + (size_t)y * m->pitch,
                   f.linePitch);
         }
      }
   }
   if (s.pixels == nullptr) {
      // The slot is left empty and nothing is posted. The warning is given once, not for each
      // frame that follows.
      ResetSlot(index);
      if (!videoCopyWarned) {
         videoCopyWarned = true;
         Log_Warning("Display: no memory for a video frame of layer %u.\n", index);
      }
      return;
   }
   f.stream = index;
   f.pixels = s.pixels;
   // A word of -1 means no key colour; otherwise its low 24 bits are the colour.
   if (layer->word != -1) {
      f.flags |= VIDEO_FRAME_KEY_COLOUR;
      f.keyColour = (uint32_t)layer->word & 0xFFFFFF;
   }
   f.srcX = layer->source.left;
   f.srcY = layer->source.top;
   f.srcWidth = Rect_Width(&layer->source);
   f.srcHeight = Rect_Height(&layer->source);
   Rect dst;
   // For a layer that is not on screen the destination stays 0 by 0, but the frame is posted all
   // the same.
   if (Layer_RectOnScreen(layer, nullptr, &dst)) {
      dst = ToFrame(dst);
      f.dstX = dst.left;
      f.dstY = dst.top;
      f.dstWidth = Rect_Width(&dst);
      f.dstHeight = Rect_Height(&dst);
   }
   PostSlot(index);
   fb.batch = 1;
}

/* ---- listener ---- */

void
OnScreenChanged(void *, const Screen *screen, uint32_t event)
{
   /* A new listener hears of every screen that exists; a leaving one hears nothing more. */
   if (!fb.up || event == DISPLAY_EVENT_REPLAY_REMOVE) {
      return;
   }
   // A replayed screen is treated as just created with a changed root, so a late listener sizes
   // the framebuffer as if it had been there from the start.
   ScreenFb_OnScreenChange(screen, event == DISPLAY_EVENT_REPLAY_ADD
                                      ? SCREEN_CHANGE_CREATED | SCREEN_CHANGE_ROOT
                                      : event);
}

void
OnObjectChanged(void *, const DisplayObject *, uint32_t)
{
}

// Runs once per post, before the routes. Layer messages are handled here and not per route, or a
// message reaching several screens would copy its image several times.
int
OnBegin(void *, DisplayMessage *msg, const DisplayRoute *)
{
   fb.routeHandled = false;
   ScreenFb_OnLayerMessage(msg);
   return 0;
}

int
OnScreenRoute(void *, DisplayMessage *, const DisplayRoute *)
{
   return 0;
}

int
OnObjectRoute(void *, DisplayMessage *msg, const DisplayRoute *route, DisplayObject *object)
{
   // routeHandled is set only by a route whose screen is placed in the root, so a route that
   // cannot be used leaves the message to the next one.
   if (object->id == 0 && !fb.routeHandled) {
      ScreenFb_OnObjectMessage(msg, route);
   }
   return 0;
}

int
OnEndRoute(void *, DisplayMessage *msg, const DisplayRoute *)
{
   ScreenFb_OnEnd(msg);
   return 0;
}

const DisplayListenerOps kListenerOps = {OnScreenChanged, OnObjectChanged, OnScreenRoute,
                                         OnObjectRoute,   OnBegin,         OnEndRoute};

/* ---- back-end candidate ---- */

int32_t
Probe(void *, uint32_t)
{
   return 1;
}

bool
Activate(void *)
{
   return true;
}

// The back end reads a screen through the same capture that other callers use, 3D readback
// included.
bool
ReadRect(void *, const Screen *screen, const Rect *rect, uint8_t *dst, uint32_t pitch)
{
   return ScreenFb_CaptureRect(screen, rect, dst, pitch);
}

const DisplayBackendOps kBackendOps = {"screenFb", Probe, Activate, nullptr, ReadRect, nullptr};

/* The framebuffer rectangle of a route's message, false when its screen is not in the root. */
bool
RouteFrameRect(const DisplayRoute *route, Rect *out)
{
   const Screen *t = Screen_Get(route->screenId);
   // A screen without a position has no place in the root, so its pixels have none in the frame.
   if (t == nullptr || (t->flags & SCREEN_POSITIONED) == 0) {
      return false;
   }
   Rect root;
   // From screen to root, then from root to frame. With the root's left at -100 and the screen at
   // x 200, a route rectangle at left 10 is at 210 in the root and 310 in the frame.
   Rect_Offset(&root, &route->rect, Point{t->x, t->y});
   *out = ToFrame(root);
   return true;
}

// Draws the message's 32-bit pixels at the rectangle at, given in framebuffer coordinates; the
// first source pixel belongs to the corner of at, also when that lies outside the frame.
void
PixelUpdate(const DisplayMsgPixelUpdate *msg, const Rect &at)
{
   if ((fb.options & SCREENFB_OPT_IGNORE_PIXELS) != 0) {
      return;
   }
   PixelImage f = Frame();
   Rect bounds = FrameBounds(), clip;
   /* The guest's own mode may be larger than the root: only the part inside the frame is copied. */
   if (f.pixels == nullptr || !Rect_Intersect(&clip, &at, &bounds)) {
      return;
   }
   if ((fb.options & SCREENFB_OPT_TINT) != 0) {
      // Paints a flat colour in place of the pixels, so that each update can be seen. The counter
      // runs through the green byte: 0x4E00FF, 0x4E01FF and on to 0x4EFFFF, then wraps, as tint
      // has 8 bits.
      Fill(clip, (uint32_t)(fb.tint++ * 256 - 11665153) & 0xFFFFFF);
   } else if (f.bitsPerPixel == 32) {
      DISPLAY_VERIFY(f.depth == 24 && !f.palette);
      // Skips the source rows and pixels that clipping cut off. With at.left -20 and clip.left 0,
      // each row starts 80 bytes in.
      const uint8_t *src = msg->pixels + (size_t)(clip.top - at.top) * msg->pitch +
                           (size_t)(clip.left - at.left) * 4;
      PixelOps_Copy(f.pixels, f.pitch, clip.left, clip.top, src, (uint32_t)msg->pitch, 0, 0,
                    Rect_Width(&clip), Rect_Height(&clip), 4);
   } else if (f.palette) {
      // No pixel is written in this case, but the refresh below still runs.
      if (!paletteWarned) {
         paletteWarned = true;
         Log_Warning("Display: pixel updates into a palette framebuffer only refresh it.\n");
      }
   } else {
      // Any other true-colour frame needs a conversion from 24 at 32 bits. The source already
      // starts at the clipped corner, so the blit reads from (0, 0).
      PixelImage src = {const_cast<uint8_t *>(msg->pixels) +
                           (size_t)(clip.top - at.top) * msg->pitch +
                           (size_t)(clip.left - at.left) * 4,
                        (uint32_t)msg->pitch, (uint32_t)Rect_Width(&clip),
                        (uint32_t)Rect_Height(&clip), 24, 32, false, nullptr};
      PixelOps_Blit(&f, clip.left, clip.top, &src, 0, 0, Rect_Width(&clip), Rect_Height(&clip));
   }
   // The area now shows framebuffer pixels, so the refresh also takes it out of the 3D regions.
   ScreenFb_Refresh(&clip);
}

void
Present(const DisplayMsgPresent3D *p, const Rect &dest)
{
   // Presents of equal size go to the primary as boxes of the surface and are recorded in the 3D
   // regions. Scaled ones are drawn from the message's image into the framebuffer like ordinary
   // pixels.
   bool oneToOne = Rect_SameSize(&p->source, &dest);
   if (!oneToOne) {
      // Without an image in memory there is nothing to scale from, and the present is dropped.
      if ((fb.options & SCREENFB_OPT_SKIP_SCALED_3D) != 0 || p->image == nullptr) {
         return;
      }
      PixelImage f = Frame();
      PixelImage src = {const_cast<uint8_t *>(p->image) +
                           (size_t)p->source.top * p->imagePitch + (size_t)p->source.left * 4,
                        (uint32_t)p->imagePitch, (uint32_t)Rect_Width(&p->source),
                        (uint32_t)Rect_Height(&p->source), 24, 32, false, nullptr};
      Rect bounds = FrameBounds(), clip;
      if (f.pixels == nullptr || !Rect_Intersect(&clip, &dest, &bounds)) {
         return;
      }
      /* Into a scratch image of the destination's size, then onto the frame. */
      std::vector<uint8_t> scratch((size_t)Rect_Width(&dest) * Rect_Height(&dest) * 4);
      // The scratch covers the whole destination and not just the clip, so the scale factors stay
      // those of the full rectangles; the blit then picks the visible part by its offset from
      // dest.
      PixelImage tmp = {scratch.data(), (uint32_t)Rect_Width(&dest) * 4,
                        (uint32_t)Rect_Width(&dest), (uint32_t)Rect_Height(&dest), 24, 32, false,
                        nullptr};
      Rect all = {0, 0, Rect_Width(&dest), Rect_Height(&dest)};
      PixelOps_ScaleConvert(&tmp, &all, &src, (double)Rect_Width(&dest) / src.width,
                            (double)Rect_Height(&dest) / src.height, PIXELOPS_FILTER_BILINEAR);
      PixelOps_Blit(&f, clip.left, clip.top, &tmp, clip.left - dest.left, clip.top - dest.top,
                    Rect_Width(&clip), Rect_Height(&clip));
      ScreenFb_Refresh(&clip);
      return;
   }
   // The new present replaces whatever lay under dest, even where its boxes do not cover all of
   // it.
   Region_SubtractRect(&fb.area3D, &dest);
   Region_SubtractRect(&fb.present3D, &dest);
   if ((fb.options & SCREENFB_OPT_NO_READBACK) == 0) {
      std::vector<Rect> earlier;
      // The boxes still listed lie outside dest. Those of the same surface are read back before it
      // is presented again, while their recorded origins still go with what it last showed there.
      for (const RegionBox &b : fb.present3D.boxes) {
         if (b.type == 2 && b.key == p->key) {
            earlier.push_back(b.rect);
         }
      }
      for (const Rect &r : earlier) {
         ScreenFb_ReadBack3D(&r);
         Display_PrimaryUpdateRect(r.left, r.top, r.right, r.bottom);
      }
   }
   std::vector<Rect> boxes;
   std::vector<Point> origins;
   for (int32_t i = 0; i < p->boxCount; i++) {
      Rect b;
      // The boxes come relative to the destination's corner. One that falls wholly outside dest is
      // left out of the regions and of the present.
      Rect_Offset(&b, &p->boxes[i], Point{dest.left, dest.top});
      if (!Rect_Intersect(&b, &b, &dest)) {
         continue;
      }
      RegionBox tag = {};
      tag.type = 2;
      tag.key = p->key;
      // With the source at x 10, dest at x 100 and the box at x 130, the box starts at source
      // pixel 40. No scaling enters, as both rectangles have the same size here.
      tag.origin = Point{p->source.left + (b.left - dest.left), p->source.top + (b.top - dest.top)};
      Region_UnionRect(&fb.area3D, &b);
      Region_UnionRect(&fb.present3D, &b, &tag);
      boxes.push_back(b);
      origins.push_back(tag.origin);
   }
   // boxes and origins run in parallel, one origin for each box. Both are locals, so the pointers
   // hold only for this call.
   Display_PrimaryPresent(p->key, boxes.data(), origins.data(), (int32_t)boxes.size());
   fb.batch = 1;
}

}  // namespace

void
ScreenFb_Init(void)
{
   // Starting twice without ScreenFb_Shutdown in between is refused.
   DISPLAY_VERIFY(!fb.up);
   Region_Empty(&fb.area3D);
   Region_Empty(&fb.present3D);
   fb.screenRects.clear();
   fb.root = {};
   fb.batch = fb.cursorPending = 0;
   fb.cursorBuffer = nullptr;
   fb.haveCursor = false;
   memset(fb.placed, 0, sizeof fb.placed);
   fb.tint = 0;
   fb.options = (uint32_t)Config_GetLong(0, "remoteConsole.display.options");
   ResetSlots();
   // This has to come before the listener is added, as OnScreenChanged ignores events while up is
   // false and the replayed screens would be lost.
   fb.up = true;
   // The root is still empty, so object 0 starts with the wide rectangle.
   DefineObject();
   CursorMode_Set(1, -1);
   // Cleared before the listener is added. The screens replayed to it may resize the frame and set
   // the flag again, and the pump at the end then redefines the object.
   fb.objectPending = false;
   DisplayListener_Add(&kListenerOps, nullptr);
   DisplayBackend_Register(&kBackendOps, nullptr);
   DisplayBackend_Rescore();
   DisplayBackend_Choose();
   ScreenFb_Pump();
}

void
ScreenFb_Shutdown(void)
{
   if (!fb.up) {
      return;
   }
   // Cleared first, so that events raised while the listener and the back end are being taken away
   // are ignored.
   fb.up = false;
   DisplayBackend_Unregister(&kBackendOps, nullptr);
   DisplayListener_Remove(&kListenerOps, nullptr);
   Region_Empty(&fb.area3D);
   Region_Empty(&fb.present3D);
   fb.screenRects.clear();
   fb.screenRects.shrink_to_fit();
   // The primary's surface is not released here; only the cursor planes and the video frames
   // belong to this state.
   free(fb.cursorBuffer);
   fb.cursorBuffer = nullptr;
   fb.haveCursor = false;
   ResetSlots();
}

bool
ScreenFb_IsUp(void)
{
   return fb.up;
}

void
ScreenFb_Pump(void)
{
   if (fb.up && fb.objectPending) {
      // Cleared before the call, so a resize that comes up during the definition is kept for the
      // next pump.
      fb.objectPending = false;
      DefineObject();
   }
}

void
ScreenFb_GetRoot(Rect *out)
{
   *out = fb.root;
}

// Replaces the framebuffer by one that covers root and returns whether it did. On false the old
// surface, the root and the video slots are untouched.
bool
ScreenFb_Resize(const Rect *root)
{
   int32_t width = Rect_Width(root), height = Rect_Height(root);
   // Without any placed screen the root has no size; the old framebuffer is kept, and this is not
   // worth a warning.
   if (width == 0 && height == 0) {
      return false;
   }
   if (width < 1 || width > (int32_t)SCREENFB_MAX_SIDE || height < 1 ||
       height > (int32_t)SCREENFB_MAX_SIDE) {
      Log_Warning("Display: a framebuffer of %dx%d is refused.\n", width, height);
      return false;
   }
   DisplayMode mode;
   // Depth 24 gives 32 bits a pixel, hence the 4 bytes a pixel in the copy below.
   if (!PixelOps_CompleteMode(&mode, (uint32_t)width, (uint32_t)height, 24, false)) {
      Panic_ConsoleAbort("ASSERT %s:%d no mode for %dx%d\n", __FILE__, __LINE__, width, height);
   }
   SurfaceRef surface;
   // The new surface is obtained before anything changes, so a failure needs no undoing.
   if (!DisplaySurface_Alloc(mode.bytesPerLine * mode.height, &surface)) {
      Log_Warning("Display: no framebuffer of %dx%d; the old one stays.\n", width, height);
      return false;
   }
   /* A new section reads as zeros: the new framebuffer starts black. */
   PixelImage old = Frame();
   Rect common;
   // Pixels keep their place in the root, not in the buffer. When the left edge goes from 0 to
   // -200, the old column 0 is copied to column 200. The first framebuffer has nothing to copy
   // from.
   if (old.pixels != nullptr && old.bitsPerPixel == mode.bitsPerPixel &&
       Rect_Intersect(&common, &fb.root, root)) {
      PixelOps_Copy(surface.memory, mode.bytesPerLine, common.left - root->left,
                    common.top - root->top, old.pixels, old.pitch, common.left - fb.root.left,
                    common.top - fb.root.top, Rect_Width(&common), Rect_Height(&common), 4);
   }
   // Set only after the copy, which still needs the old corner to find its source.
   fb.root = *root;
   // The destinations of the video frames are relative to the old corner, so the frames are
   // dropped and not moved.
   ResetSlots();
   Display_InstallSurface(&surface, &mode);
   // This can run inside a listener, where the object may not be redefined.
   fb.objectPending = true;
   return true;
}

void
ScreenFb_OnScreenChange(const Screen *screen, uint32_t change)
{
   DISPLAY_VERIFY(screen != nullptr);
   bool positioned = (screen->flags & SCREEN_POSITIONED) != 0;
   // An unplaced screen matters only at the moment its position changes, since its old area then
   // has to be cleared.
   if (!positioned && (change & SCREEN_CHANGE_POSITIONED) == 0) {
      return;
   }
   // The resize comes first, so that every ToFrame below works with the new root. It has moved the
   // old pixels along, so the screen's old rectangle still finds them.
   if ((change & SCREEN_CHANGE_ROOT) != 0) {
      Rect root;
      RootBounds(&root);
      ScreenFb_Resize(&root);
   }
   size_t id = (size_t)screen->id;
   // Ids not seen before get an empty rectangle, which reads as not shown.
   if (fb.screenRects.size() <= id) {
      fb.screenRects.resize(id + 1, Rect{});
   }
   Rect old = fb.screenRects[id];
   Rect now = {};
   // now is filled by the last test only, so it is used just in the branch where the screen
   // remains.
   bool removed = (change & SCREEN_CHANGE_DESTROYED) != 0 || !positioned ||
                  !Screen_GetRect(screen, &now);
   if (removed) {
      // The area the screen leaves turns black, and no 3D box may stay recorded there.
      Rect gone = ToFrame(old);
      Fill(gone, 0);
      Region_SubtractRect(&fb.area3D, &gone);
      Region_SubtractRect(&fb.present3D, &gone);
      fb.screenRects[id] = Rect{};
   } else {
      if ((change & 0x39) != 0 && !Rect_IsEmpty(&old) && !Rect_Equal(&old, &now)) {
         /* The screen's pixels move with it instead of waiting for the guest to redraw them. */
         Rect from = ToFrame(old), to = ToFrame(now);
         // Only the size common to both rectangles is moved, so a screen that grew keeps its old
         // part at the top left.
         int32_t w = std::min(Rect_Width(&from), Rect_Width(&to));
         int32_t h = std::min(Rect_Height(&from), Rect_Height(&to));
         Rect bounds = FrameBounds();
         Rect src = {from.left, from.top, from.left + w, from.top + h};
         Rect dst = {to.left, to.top, to.left + w, to.top + h};
         Rect cs, cd;
         if (Rect_Intersect(&cs, &src, &bounds) && Rect_Intersect(&cd, &dst, &bounds)) {
            /* Clipped to both: the part whose source and destination lie in the frame. */
            int32_t l = std::max(cs.left - src.left, cd.left - dst.left);
            // l, t, r and b are offsets from the corner of either rectangle. With src.left -10 and
            // dst.left 50, l is 10, so column 0 goes to column 60 and both ends stay in the frame.
            int32_t t = std::max(cs.top - src.top, cd.top - dst.top);
            int32_t r = std::min(cs.right - src.left, cd.right - dst.left);
            int32_t b = std::min(cs.bottom - src.top, cd.bottom - dst.top);
            if (l < r && t < b) {
               PixelImage f = Frame();
               // Source and destination lie in the same buffer and may overlap, which
               // PixelOps_Copy allows for.
               PixelOps_Copy(f.pixels, f.pitch, dst.left + l, dst.top + t, f.pixels, f.pitch,
                             src.left + l, src.top + t, r - l, b - t, f.bitsPerPixel / 8);
            }
         }
      }
      if ((change & 0x39) != 0) {
         // The recorded boxes are in frame coordinates and are not moved along with the pixels, so
         // both lists are emptied together.
         Region_Empty(&fb.area3D);
         Region_Empty(&fb.present3D);
      }
      fb.screenRects[id] = now;
   }
   // The whole frame is refreshed, as a change of one screen may have moved the pixels of all.
   Rect all = FrameBounds();
   if (!Rect_IsEmpty(&all)) {
      Display_PrimaryUpdateRect(all.left, all.top, all.right, all.bottom);
   }
   // The cursor's place depends on the screens and the root, so it is worked out again. The batch
   // is ended here and does not wait for ScreenFb_OnEnd.
   fb.cursorPending = 1;
   EndBatch();
}

void
ScreenFb_OnLayerMessage(DisplayMessage *msg)
{
   int32_t layer = DisplayMessage_LayerIndex(msg);
   // A negative index means that the message does not concern a layer.
   if (layer < 0) {
      return;
   }
   // Tested before the slot limit, since the cursor layer has no video slot.
   if (layer == LAYER_CURSOR) {
      if (msg->code == DISPLAYMSG_IMAGE_ARGB) {
         NewCursor(reinterpret_cast<DisplayMsgImage *>(msg), nullptr);
      } else if (msg->code == DISPLAYMSG_IMAGE_MASKED) {
         NewCursor(nullptr, reinterpret_cast<DisplayMsgImage2 *>(msg));
      } else if (msg->code == DISPLAYMSG_LAYER_ERASE || msg->code == DISPLAYMSG_LAYER) {
         // The image stays as it is; only the placement is worked out again at the end of the
         // dispatch.
         fb.cursorPending = 1;
         fb.batch = 1;
      }
      return;
   }
   if (layer >= (int32_t)SCREENFB_VIDEO_SLOTS) {
      return;
   }
   switch (msg->code) {
   case DISPLAYMSG_IMAGE_YUV420:
   case DISPLAYMSG_IMAGE_YUY2:
   case DISPLAYMSG_IMAGE_UYVY:
      NewVideoFrame(msg);
      break;
   case DISPLAYMSG_LAYER:
      // The layer message carries no picture: the slot is emptied and the empty frame posted,
      // which tells the primary that the stream shows nothing.
      ResetSlot((uint32_t)layer);
      PostSlot((uint32_t)layer);
      fb.batch = 1;
      break;
   default:
      break;
   }
}

void
ScreenFb_OnObjectMessage(DisplayMessage *msg, const DisplayRoute *route)
{
   Rect at;
   if (!RouteFrameRect(route, &at)) {
      return;
   }
   // Set only once the place in the frame is known, so that a route through an unplaced screen
   // does not use up the message.
   fb.routeHandled = true;
   if (msg->code == DISPLAYMSG_PIXEL_UPDATE) {
      PixelUpdate(reinterpret_cast<DisplayMsgPixelUpdate *>(msg), at);
   } else if (msg->code == DISPLAYMSG_PRESENT_3D) {
      Present(reinterpret_cast<DisplayMsgPresent3D *>(msg), at);
   }
}

void
ScreenFb_OnEnd(DisplayMessage *msg)
{
   /* A batch of changes (or a cursor to place) ends with the dispatch that made it. */
   if (fb.batch || fb.cursorPending || msg->code == DISPLAYMSG_UPDATE_RECT) {
      EndBatch();
   }
}

// Announces that rect of the framebuffer has new pixels, replacing any 3D content recorded there.
// The update itself is closed later by EndBatch.
void
ScreenFb_Refresh(const Rect *rect)
{
   Region_SubtractRect(&fb.area3D, rect);
   Region_SubtractRect(&fb.present3D, rect);
   Rect r = *rect;
   // The option widens the announced area only; the 3D regions lose no more than rect.
   if ((fb.options & SCREENFB_OPT_REFRESH_ALL) != 0) {
      r = FrameBounds();
   }
   Display_PrimaryUpdateRect(r.left, r.top, r.right, r.bottom);
   fb.batch = 1;
}

// Divides a caller's area by who draws it: outside keeps what the framebuffer shows, inside what
// 3D presents cover. Either may be null, and the regions kept here do not change.
void
ScreenFb_Split3DArea(Region *outside, Region *inside)
{
   if (outside != nullptr) {
      Region_Subtract(outside, &fb.area3D);
   }
   if (inside != nullptr) {
      Region_Intersect(inside, &fb.area3D);
   }
}

// Fetches the presented pixels inside rect, or in the whole frame for null. The list keeps its
// boxes, so a later call reads them again.
void
ScreenFb_ReadBack3D(const Rect *rect)
{
   Rect within = rect != nullptr ? *rect : FrameBounds();
   for (const RegionBox &b : fb.present3D.boxes) {
      Rect part;
      if (b.type == 2 && Rect_Intersect(&part, &b.rect, &within)) {
         // The origin moves with the clipped corner: a box at x 100 with origin 40, clipped to x
         // 120, is read from source x 60.
         Point origin = {b.origin.x + (part.left - b.rect.left), b.origin.y + (part.top - b.rect.top)};
         Display_PrimaryReadback(b.key, &part, &origin);
      }
   }
}

bool
ScreenFb_CaptureRect(const Screen *screen, const Rect *rect, uint8_t *buffer, uint32_t pitch)
{
   // rect is relative to the screen's own corner and must lie within it. The screen must still be
   // part of the display model.
   DISPLAY_VERIFY(screen != nullptr && Screen_Get(screen->id) != nullptr && rect != nullptr);
   Rect local;
   Screen_GetLocalRect(screen, &local);
   DISPLAY_VERIFY(Rect_Contains(&local, rect));
   int32_t w = Rect_Width(rect), h = Rect_Height(rect);
   if ((fb.options & SCREENFB_OPT_SOLID_CAPTURE) != 0) {
      Pixel_Fill32(buffer, pitch, 0, 0, (uint32_t)w, (uint32_t)h, 0xFFFF0000u);
      return true;
   }
   // Opaque black goes in first, so whatever the frame does not cover is defined and the early
   // returns below can still report success.
   Pixel_Fill32(buffer, pitch, 0, 0, (uint32_t)w, (uint32_t)h, 0xFF000000u);
   Rect root;
   if (!Screen_GetRect(screen, &root)) {
      return true;
   }
   Rect r;
   Rect_Offset(&r, rect, Point{root.left, root.top});
   Rect f = ToFrame(r), bounds = FrameBounds(), clip;
   if (!Rect_Intersect(&clip, &f, &bounds)) {
      return true;
   }
   // The readback must come before the blit, which copies from the framebuffer's memory only.
   ScreenFb_ReadBack3D(&clip);
   PixelImage frame = Frame();
   // Frame gives no colours for a palette, so there is nothing to convert with; the buffer stays
   // black.
   if (frame.palette) {
      if (!captureWarned) {
         captureWarned = true;
         Log_Warning("Display: a palette framebuffer cannot be captured.\n");
      }
      return true;
   }
   // Where the clipped part starts in the caller's buffer: with f.left -30 and clip.left 0 it
   // begins at column 30.
   int32_t ox = clip.left - f.left, oy = clip.top - f.top;
   PixelImage out = {buffer, pitch, (uint32_t)w, (uint32_t)h, 24, 32, false, nullptr};
   PixelOps_Blit(&out, ox, oy, &frame, clip.left, clip.top, Rect_Width(&clip),
                 Rect_Height(&clip));
   // The blit writes 0x00RRGGBB pixels, whose fourth byte is no alpha, so the copied part is made
   // opaque like the black around it.
   for (int32_t y = oy; y < oy + Rect_Height(&clip); y++) {
      for (int32_t x = ox; x < ox + Rect_Width(&clip); x++) {
         buffer[(size_t)y * pitch + (size_t)x * 4 + 3] = 0xFF;
      }
   }
   return true;
}

// Gives the live region, not a copy; later messages and screen changes alter it.
const Region *
ScreenFb_Area3D(void)
{
   return &fb.area3D;
}

const Region *
ScreenFb_PresentList(void)
{
   return &fb.present3D;
}

// Returns null for an empty slot. The frame and its pixels hold only until the slot is next reset,
// by a new frame, a layer message, a resize or the shutdown.
const VideoFrame *
ScreenFb_VideoSlot(uint32_t index)
{
   DISPLAY_VERIFY(index < SCREENFB_VIDEO_SLOTS);
   return fb.slots[index].frame.pixels != nullptr ? &fb.slots[index].frame : nullptr;
}
