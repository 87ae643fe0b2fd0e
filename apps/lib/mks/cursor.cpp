/*
 * cursor.cpp --
 *
 *    The guest cursor: its position and shape, kept beside the guest
 *    framebuffer and shown through the cursor layer (33): a mask cursor
 *    as a two-plane image (AND and XOR in 32-bit pixels), an alpha cursor
 *    as a one-plane image (see screenBuffer.h).
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "lib/mks/screenBuffer.h"
#include "lib/mks/screenBufferInt.h"
#include "log/log.h"
#include "misc/panic.h"

// Keeps the guest cursor's position, hot spot and pixels in the shared screenBuffer and turns them
// into updates of one display layer. A new shape enters through Cursor_Set, which records it, has
// the define step for its kind copy the pixels, and lets Cursor_Send clamp the hot spot and pass
// the image on. A call with only a position updates the layer without an image. Cursor_Redraw
// repeats the send from the stored copy. Setting a cursor needs screenBuffer.setUp, and a mask
// cursor also needs a valid mode of its own depth.
#define CURSOR_CHECK(cond) \
   do { if (!(cond)) Panic("Cursor: check failed at %s:%d\n", __FILE__, __LINE__); } while (0)

namespace {

/* Layer 33 from the cursor's state: its redraw, source, hot spot and place. */
Layer
Cursor_LayerValues(void)
{
   Layer v = {};
   v.index = LAYER_CURSOR;
   v.redraw = Cursor_Redraw;
   v.screenId = -1;
   v.word = -1;
   // With no image stored the source and hot spot stay zero, so the size of a dropped or refused
   // shape does not reach the layer.
   if (screenBuffer.image != nullptr) {
      v.source = {0, 0, screenBuffer.cursorWidth, screenBuffer.cursorHeight};
      v.hotX = screenBuffer.hotX;
      v.hotY = screenBuffer.hotY;
   }
   if (screenBuffer.positionValid) {
      Layer_Place(&v, screenBuffer.screenId, Point{screenBuffer.x, screenBuffer.y});
   }
   return v;
}

void
Cursor_ClampHotSpot(void)
{
   CURSOR_CHECK(screenBuffer.cursorWidth > 0 && screenBuffer.cursorHeight > 0);
   int32_t x = screenBuffer.hotX, y = screenBuffer.hotY;
   if (x > screenBuffer.cursorWidth - 1) {
      x = screenBuffer.cursorWidth - 1;
   }
   if (y > screenBuffer.cursorHeight - 1) {
      y = screenBuffer.cursorHeight - 1;
   }
   // Both sizes are above zero, so the result lies in 0 to size - 1: at width 32 a hotX of 40
   // becomes 31 and a hotX of -3 becomes 0.
   if (x < 0) {
      x = 0;
   }
   if (y < 0) {
      y = 0;
   }
   if (x != screenBuffer.hotX || y != screenBuffer.hotY) {
      Log_Warning("Cursor: the hot spot (%d, %d) is moved to (%d, %d).\n", screenBuffer.hotX,
                  screenBuffer.hotY, x, y);
      screenBuffer.hotX = x;
      screenBuffer.hotY = y;
   }
}

bool
CursorStoreImage(const uint8_t *first, uint32_t firstBytes, const uint8_t *second,
                 uint32_t secondBytes)
{
   // The previous image is freed before the copy, so first and second must not point into it. If
   // the allocation fails, image is left null and imageBytes 0.
   CursorDropImage();
   uint32_t total = firstBytes + secondBytes;
   screenBuffer.image = static_cast<uint8_t *>(malloc(total));
   if (screenBuffer.image == nullptr) {
      Log_Warning("Cursor: no memory for an image of %u bytes.\n", total);
      return false;
   }
   memcpy(screenBuffer.image, first, firstBytes);
   if (second != nullptr) {
      memcpy(screenBuffer.image + firstBytes, second, secondBytes);
   }
   screenBuffer.imageBytes = total;
   return true;
}

bool
Cursor_DefineMask(const CursorShape *shape)
{
   CURSOR_CHECK(shape->kind == CURSOR_KIND_MASK);
   if (!screenBuffer.modeValid || shape->depth != screenBuffer.depth) {
      return false;
   }
   uint32_t c = Bitmap_Bytes((uint32_t)shape->width, (uint32_t)shape->height,
                             (uint32_t)shape->depth);
   if (c == 0xFFFFFFFFu || !Cursor_SizeOk(2 * c)) {
      return false;
   }
   screenBuffer.cursorDepth = shape->depth;
   // The XOR plane lies right behind the AND plane at the same size, which lets CursorSendMask
   // find it at half of imageBytes.
   return CursorStoreImage(shape->andBits, c, shape->xorBits, c);
}

bool
Cursor_DefineAlpha(const CursorShape *shape)
{
   CURSOR_CHECK(shape->kind == CURSOR_KIND_ALPHA);
   uint32_t c = Bitmap_Bytes((uint32_t)shape->width, (uint32_t)shape->height, 32);
   if (c == 0xFFFFFFFFu || !Cursor_SizeOk(c)) {
      return false;
   }
   // Depth 0 marks an alpha image, which is independent of the mode's depth; Cursor_SendAlpha
   // checks for it.
   screenBuffer.cursorDepth = 0;
   return CursorStoreImage(shape->image, c, nullptr, 0);
}

bool
Cursor_SendAlpha(Layer *values)
{
   CURSOR_CHECK(screenBuffer.kind == CURSOR_KIND_ALPHA && screenBuffer.cursorDepth == 0 &&
                screenBuffer.image != nullptr);
   DisplayMsgImage msg = {};
   msg.hdr.code = DISPLAYMSG_IMAGE_ARGB;
   msg.width = screenBuffer.cursorWidth;
   msg.rows = screenBuffer.cursorHeight;
   msg.pitch = screenBuffer.cursorWidth * 4;
   msg.pixels = screenBuffer.image;
   return Layer_Update(values, &msg.hdr);
}

bool
CursorSendMask(Layer *values)
{
   // The stored depth must still equal the mode's, so a mask kept across a change of depth has to
   // be dropped or defined again before the next send, or the process stops.
   CURSOR_CHECK(screenBuffer.kind == CURSOR_KIND_MASK && screenBuffer.image != nullptr &&
                screenBuffer.cursorDepth == screenBuffer.depth);
   int32_t w = screenBuffer.cursorWidth, h = screenBuffer.cursorHeight;
   DisplayMsgImage2 msg = {};
   msg.hdr.code = DISPLAYMSG_IMAGE_MASKED;
   msg.width = w;
   msg.rows = h;
   msg.pitch = w * 4;
   // Declared outside the branch because the message only points at these pixels, which must live
   // until Layer_Update returns.
   std::vector<uint8_t> converted;
   if (screenBuffer.depth == 32) {
      msg.plane0 = screenBuffer.image;
      msg.plane1 = screenBuffer.image + screenBuffer.imageBytes / 2;
   } else {
      /* Both images as one of twice the height, through the colour table. */
      uint32_t srcPitch = Bitmap_Bytes((uint32_t)w, 1, (uint32_t)screenBuffer.depth);
      // For 16 x 16 at depth 8 the source is 512 bytes with a pitch of 16; the result takes 16 * 4
      // * 2 * 16 = 2048 bytes and plane1 starts at 1024.
      converted.resize((size_t)w * 4 * 2 * h);
      Pixel_ToXrgbRect(converted.data(), (size_t)w * 4, screenBuffer.image, srcPitch,
                       screenBuffer.depth, screenBuffer.table, (uint32_t)w, (uint32_t)(2 * h));
      msg.plane0 = converted.data();
      msg.plane1 = converted.data() + (size_t)w * 4 * h;
   }
   return Layer_Update(values, &msg.hdr);
}

}  // namespace

void
CursorDropImage(void)
{
   free(screenBuffer.image);
   screenBuffer.image = nullptr;
   screenBuffer.imageBytes = 0;
}

bool
Cursor_Send(void)
{
   // Must come before Cursor_LayerValues, which copies the hot spot into the layer.
   Cursor_ClampHotSpot();
   Layer values = Cursor_LayerValues();
   return screenBuffer.kind == CURSOR_KIND_ALPHA ? Cursor_SendAlpha(&values)
                                                 : CursorSendMask(&values);
}

uint32_t
Bitmap_Bytes(uint32_t width, uint32_t height, uint32_t depth)
{
   // Rows are padded to whole 32-bit words: 33 pixels at depth 1 give (33 + 31) / 32 * 4 = 8
   // bytes.
   uint64_t row = (((uint64_t)width * depth + 31) / 32) * 4;
   uint64_t total = row * height;
   // 0xFFFFFFFF is reserved to mean too large, so callers test for it before they use the size.
   return total > 0xFFFFFFFEull ? 0xFFFFFFFFu : (uint32_t)total;
}

bool
Cursor_SizeOk(uint32_t bytes)
{
   // A shape of zero width or height comes out at 0 bytes and is refused here, before the check in
   // Cursor_ClampHotSpot could stop the process.
   if (bytes < 1 || bytes > CURSOR_MAX_BYTES) {
      Log_Warning("Cursor: an image of %u bytes is refused.\n", bytes);
      return false;
   }
   return true;
}

bool
Cursor_Set(const CursorPosition *position, const CursorShape *shape)
{
   CURSOR_CHECK(screenBuffer.setUp);
   if (position != nullptr) {
      screenBuffer.positionValid = position->valid;
      screenBuffer.x = position->x;
      screenBuffer.y = position->y;
      screenBuffer.screenId = position->screenId;
   }
   if (shape == nullptr) {
      Layer values = Cursor_LayerValues();
      return Layer_Update(&values, nullptr);
   }
   if (shape->kind != CURSOR_KIND_MASK && shape->kind != CURSOR_KIND_ALPHA) {
      CursorDropImage();
      return false;
   }
   // Stored before the image is defined, since the send step reads these fields from screenBuffer
   // and not from shape.
   screenBuffer.kind = shape->kind;
   screenBuffer.cursorWidth = shape->width;
   screenBuffer.cursorHeight = shape->height;
   screenBuffer.hotX = shape->hotX;
   screenBuffer.hotY = shape->hotY;
   bool defined = shape->kind == CURSOR_KIND_MASK ? Cursor_DefineMask(shape)
                                                  : Cursor_DefineAlpha(shape);
   if (!defined) {
      CursorDropImage();
      return false;
   }
   return Cursor_Send();
}

void
Cursor_Place(bool valid, int32_t x, int32_t y)
{
   // The position is on screen 0 and the shape is left alone; the displays are invalidated only
   // when the layer update succeeds.
   CursorPosition position = {valid, x, y, 0};
   if (Cursor_Set(&position, nullptr)) {
      Display_InvalidateAll();
   }
}

/*
 * Brings one mask of a cursor image to the mode's depth: a mask already
 * at that depth stays as it is; a 1-bit mask is expanded into *storage (a
 * set bit becomes all ones, a clear bit all zeros) and *bits points there.
 * False for any other depth or an expanded bitmap too large to keep.
 */
static bool
Cursor_PrepareMask(int32_t width, int32_t height, int32_t depth, int32_t maskDepth,
                   const uint8_t **bits, std::vector<uint8_t> *storage)
{
   if (maskDepth == depth) {
      return true;
   }
   uint32_t size = Bitmap_Bytes((uint32_t)width, (uint32_t)height, (uint32_t)depth);
   if (maskDepth != 1 || size == 0xFFFFFFFFu || !Cursor_SizeOk(size)) {
      return false;
   }
   storage->resize(size);
   // size is a whole number of padded rows, so this gives the pitch exactly: 10 x 4 at depth 8 has
   // size 48 and pitch 12.
   uint32_t pitch = size / (uint32_t)(height > 0 ? height : 1);
   Pixel_ExpandMask(storage->data(), pitch, depth, *bits, Bitmap_Bytes((uint32_t)width, 1, 1),
                    (uint32_t)width, (uint32_t)height, 0xFFFFFFFFu, 0);
   *bits = storage->data();
   return true;
}

bool
Cursor_SetFromMasks(int32_t hotX, int32_t hotY, int32_t width, int32_t height, int32_t andDepth,
                    const uint8_t *andBits, int32_t xorDepth, const uint8_t *xorBits)
{
   CURSOR_CHECK(screenBuffer.setUp);
   if (!screenBuffer.modeValid) {
      CursorDropImage();
      return false;
   }
   int32_t depth = screenBuffer.depth;
   CURSOR_CHECK(depth % 8 == 0);
   // The planes may point into these vectors, which must outlive the Cursor_Set call below; that
   // call copies the pixels.
   std::vector<uint8_t> expanded[2];
   const uint8_t *planes[2] = {andBits, xorBits};
   const int32_t depths[2] = {andDepth, xorDepth};
   for (int i = 0; i < 2; i++) {
      if (!Cursor_PrepareMask(width, height, depth, depths[i], &planes[i], &expanded[i])) {
         CursorDropImage();
         return false;
      }
   }
   CursorShape shape = {};
   shape.kind = CURSOR_KIND_MASK;
   shape.hotX = hotX;
   shape.hotY = hotY;
   shape.width = width;
   shape.height = height;
   shape.depth = depth;
   shape.andBits = planes[0];
   shape.xorBits = planes[1];
   return Cursor_Set(nullptr, &shape);
}

bool
Cursor_Get(CursorShape *shape, uint32_t *imageBytes)
{
   if (!screenBuffer.setUp || screenBuffer.image == nullptr) {
      return false;
   }
   *shape = {};
   shape->kind = screenBuffer.kind;
   shape->hotX = screenBuffer.hotX;
   shape->hotY = screenBuffer.hotY;
   shape->width = screenBuffer.cursorWidth;
   shape->height = screenBuffer.cursorHeight;
   shape->depth = screenBuffer.cursorDepth;
   // The buffer is lent, not copied: it stays owned by screenBuffer and is gone after the next
   // CursorDropImage. For a mask cursor it holds the AND plane, then the XOR plane.
   shape->image = screenBuffer.image;
   *imageBytes = screenBuffer.imageBytes;
   return true;
}

bool
Cursor_Redraw(void *layer)
{
   CURSOR_CHECK(layer != nullptr && static_cast<Layer *>(layer)->index == LAYER_CURSOR);
   if (!screenBuffer.setUp || screenBuffer.image == nullptr) {
      return false;
   }
   return Cursor_Send();
}
