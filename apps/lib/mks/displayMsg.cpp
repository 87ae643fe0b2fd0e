/*
 * displayMsg.cpp --
 *
 *    Copying, releasing and replacing display messages (see displayMsg.h).
 *    A counted copy is one allocation of the code's layout plus one
 *    allocation per payload buffer (the layer record, each pixel plane).
 */
#include "lib/mks/displayMsg.h"

#include <cstdlib>
#include <cstring>

#include "lib/mks/displayModelInt.h"
#include "misc/panic.h"

namespace {

const uint32_t DEAD_WORD = 0x42424242;

bool
IsOnePlane(uint32_t code)
{
   return (code >= DISPLAYMSG_IMAGE_XRGB && code <= DISPLAYMSG_IMAGE_ARGB) ||
          code == DISPLAYMSG_IMAGE_YUY2 || code == DISPLAYMSG_IMAGE_UYVY;
}

/* The size of the code's record, 0 for an unknown code. */
size_t
LayoutSize(uint32_t code)
{
   switch (code) {
   case DISPLAYMSG_UPDATE_RECT:
      return sizeof(DisplayMessage);
   case DISPLAYMSG_LAYER_ERASE:
      return sizeof(DisplayMsgLayerErase);
   case DISPLAYMSG_LAYER:
      return sizeof(DisplayMsgLayer);
   case DISPLAYMSG_IMAGE_MASKED:
      return sizeof(DisplayMsgImage2);
   case DISPLAYMSG_IMAGE_YUV420:
      return sizeof(DisplayMsgImage3);
   case DISPLAYMSG_PIXEL_UPDATE:
      return sizeof(DisplayMsgPixelUpdate);
   default:
      return IsOnePlane(code) ? sizeof(DisplayMsgImage) : 0;
   }
}

/* a x b bytes, 0 when either is negative or the product does not fit 32 bits. */
size_t
PlaneSize(int32_t a, int32_t b)
{
   if (a < 0 || b < 0) {
      return 0;
   }
   uint64_t n = (uint64_t)a * (uint64_t)b;
   return n > 0xFFFFFFFFu ? 0 : (size_t)n;
}

void
CheckHeader(const DisplayMessage *msg)
{
   ASSERT(msg->refCount <= DISPLAYMSG_MAX_REFS);
   ASSERT((msg->code & DISPLAYMSG_COPYABLE) != 0);
}

/*
 * *slot becomes a new buffer holding size bytes of src: false when it
 * cannot be allocated. A zero size or no source gives no buffer.
 */
bool
DupBuffer(uint8_t **slot, const uint8_t *src, size_t size)
{
   *slot = nullptr;
   if (src == nullptr || size == 0) {
      return true;
   }
   *slot = (uint8_t *)malloc(size);
   if (*slot == nullptr) {
      return false;
   }
   memcpy(*slot, src, size);
   return true;
}

bool
DupLayer(Layer **slot, const Layer *src)
{
   return DupBuffer((uint8_t **)slot, (const uint8_t *)src, src != nullptr ? sizeof(Layer) : 0);
}

/* Frees the payload buffers a counted record owns. */
void
FreePayload(DisplayMessage *msg)
{
   uint32_t code = msg->code;
   if (IsOnePlane(code)) {
      DisplayMsgImage *m = (DisplayMsgImage *)msg;
      free(m->layer);
      free(m->pixels);
   } else if (code == DISPLAYMSG_IMAGE_MASKED) {
      DisplayMsgImage2 *m = (DisplayMsgImage2 *)msg;
      free(m->layer);
      free(m->plane0);
      free(m->plane1);
   } else if (code == DISPLAYMSG_IMAGE_YUV420) {
      DisplayMsgImage3 *m = (DisplayMsgImage3 *)msg;
      free(m->layer);
      free(m->luma);
      free(m->chroma1);
      free(m->chroma2);
   } else if (code == DISPLAYMSG_LAYER) {
      free(((DisplayMsgLayer *)msg)->layer);
   } else if (code == DISPLAYMSG_PIXEL_UPDATE) {
      free((void *)((DisplayMsgPixelUpdate *)msg)->pixels);
   }
}

void
KillRecord(DisplayMessage *msg)
{
   uint32_t *words = (uint32_t *)msg;
   for (size_t i = 0; i < sizeof(DisplayMessage) / sizeof(uint32_t); i++) {
      words[i] = DEAD_WORD;
   }
   free(msg);
}

/* Copies the payload buffers of src into the new record dst; false when one cannot be made. */
bool
CopyPayload(DisplayMessage *dst, const DisplayMessage *src)
{
   uint32_t code = src->code;
   if (IsOnePlane(code)) {
      const DisplayMsgImage *s = (const DisplayMsgImage *)src;
      DisplayMsgImage *d = (DisplayMsgImage *)dst;
      d->pixels = nullptr;
      return DupLayer(&d->layer, s->layer) &&
             DupBuffer(&d->pixels, s->pixels, PlaneSize(s->pitch, s->rows));
   }
   if (code == DISPLAYMSG_IMAGE_MASKED) {
      const DisplayMsgImage2 *s = (const DisplayMsgImage2 *)src;
      DisplayMsgImage2 *d = (DisplayMsgImage2 *)dst;
      d->plane0 = d->plane1 = nullptr;
      size_t n = PlaneSize(s->pitch, s->rows);
      return DupLayer(&d->layer, s->layer) && DupBuffer(&d->plane0, s->plane0, n) &&
             DupBuffer(&d->plane1, s->plane1, n);
   }
   if (code == DISPLAYMSG_IMAGE_YUV420) {
      const DisplayMsgImage3 *s = (const DisplayMsgImage3 *)src;
      DisplayMsgImage3 *d = (DisplayMsgImage3 *)dst;
      d->luma = d->chroma1 = d->chroma2 = nullptr;
      int32_t half = s->rows < 0 ? 0 : s->rows / 2;
      return DupLayer(&d->layer, s->layer) &&
             DupBuffer(&d->luma, s->luma, PlaneSize(s->lumaPitch, s->rows)) &&
             DupBuffer(&d->chroma1, s->chroma1, PlaneSize(s->chroma1Pitch, half)) &&
             DupBuffer(&d->chroma2, s->chroma2, PlaneSize(s->chroma2Pitch, half));
   }
   if (code == DISPLAYMSG_LAYER) {
      return DupLayer(&((DisplayMsgLayer *)dst)->layer, ((const DisplayMsgLayer *)src)->layer);
   }
   if (code == DISPLAYMSG_PIXEL_UPDATE) {
      const DisplayMsgPixelUpdate *s = (const DisplayMsgPixelUpdate *)src;
      DisplayMsgPixelUpdate *d = (DisplayMsgPixelUpdate *)dst;
      int64_t rows = (int64_t)s->hdr.rect.bottom - s->hdr.rect.top;
      size_t n = rows <= 0 || rows > INT32_MAX ? 0 : PlaneSize((int32_t)rows, s->pitch);
      uint8_t *pixels = nullptr;
      bool ok = DupBuffer(&pixels, s->pixels, n);
      d->pixels = pixels;
      return ok;
   }
   return true;
}

/* Refreshes the held count-1 image copy from msg in place; false when the geometry differs. */
bool
RefreshInPlace(DisplayMessage *held, const DisplayMessage *msg)
{
   uint32_t code = msg->code;
   if (IsOnePlane(code)) {
      const DisplayMsgImage *s = (const DisplayMsgImage *)msg;
      DisplayMsgImage *h = (DisplayMsgImage *)held;
      if (s->rows != h->rows || s->pitch != h->pitch || s->pixels == nullptr ||
          h->pixels == nullptr || h->layer == nullptr || s->layer == nullptr) {
         return false;
      }
      Layer *layer = h->layer;
      uint8_t *pixels = h->pixels;
      *h = *s;
      h->layer = layer;
      h->pixels = pixels;
      *layer = *s->layer;
      memcpy(pixels, s->pixels, PlaneSize(s->pitch, s->rows));
   } else if (code == DISPLAYMSG_IMAGE_YUV420) {
      const DisplayMsgImage3 *s = (const DisplayMsgImage3 *)msg;
      DisplayMsgImage3 *h = (DisplayMsgImage3 *)held;
      if (s->rows != h->rows || s->lumaPitch != h->lumaPitch ||
          s->chroma1Pitch != h->chroma1Pitch || s->chroma2Pitch != h->chroma2Pitch ||
          s->luma == nullptr || s->chroma1 == nullptr || s->chroma2 == nullptr ||
          h->luma == nullptr || h->chroma1 == nullptr || h->chroma2 == nullptr ||
          h->layer == nullptr || s->layer == nullptr) {
         return false;
      }
      Layer *layer = h->layer;
      uint8_t *luma = h->luma, *c1 = h->chroma1, *c2 = h->chroma2;
      *h = *s;
      h->layer = layer;
      h->luma = luma;
      h->chroma1 = c1;
      h->chroma2 = c2;
      *layer = *s->layer;
      int32_t half = s->rows / 2;
      memcpy(luma, s->luma, PlaneSize(s->lumaPitch, s->rows));
      memcpy(c1, s->chroma1, PlaneSize(s->chroma1Pitch, half));
      memcpy(c2, s->chroma2, PlaneSize(s->chroma2Pitch, half));
   } else {
      return false;
   }
   held->refCount = 1;
   held->filterPass = nullptr;
   return true;
}

}  // namespace

void
DisplayModelCheckCodeTable(void)
{
   /* The codes the display code knows: the layouts above and the 3D present. */
   static const uint32_t codes[] = {
      DISPLAYMSG_UPDATE_RECT, DISPLAYMSG_LAYER_ERASE, DISPLAYMSG_LAYER,
      DISPLAYMSG_IMAGE_XRGB, DISPLAYMSG_IMAGE_RGB565, DISPLAYMSG_IMAGE_ARGB,
      DISPLAYMSG_IMAGE_MASKED, DISPLAYMSG_IMAGE_YUV420, DISPLAYMSG_IMAGE_YUY2,
      DISPLAYMSG_IMAGE_UYVY, DISPLAYMSG_PIXEL_UPDATE, DISPLAYMSG_PRESENT_3D,
   };
   const size_t n = sizeof codes / sizeof codes[0];
   for (size_t i = 0; i < n; i++) {
      for (size_t j = i + 1; j < n; j++) {
         ASSERT(codes[i] != codes[j]);
      }
   }
}

bool
DisplayMessage_IsKnownCode(uint32_t code)
{
   return LayoutSize(code) != 0;
}

int32_t
DisplayMessage_LayerIndex(const DisplayMessage *msg)
{
   if (msg->code == DISPLAYMSG_LAYER_ERASE) {
      return ((const DisplayMsgLayerErase *)msg)->layerIndex;
   }
   if ((msg->code & DISPLAYMSG_LAYER_CONTENT) != 0 && DisplayMessage_IsKnownCode(msg->code)) {
      const Layer *layer = ((const DisplayMsgLayer *)msg)->layer;
      return layer != nullptr ? layer->index : -1;
   }
   return -1;
}

DisplayMessage *
DisplayMessage_Copy(const DisplayMessage *msg)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   if (msg == nullptr) {
      return nullptr;
   }
   CheckHeader(msg);
   if (msg->refCount > 0) {
      DisplayMessage *counted = (DisplayMessage *)msg;
      ASSERT(counted->refCount < DISPLAYMSG_MAX_REFS);
      counted->refCount++;
      return counted;
   }
   size_t size = LayoutSize(msg->code);
   ASSERT(size != 0);
   DisplayMessage *copy = (DisplayMessage *)malloc(size);
   if (copy == nullptr) {
      return nullptr;
   }
   memcpy(copy, msg, size);
   copy->refCount = 1;
   copy->filterPass = nullptr;
   if (!CopyPayload(copy, msg)) {
      FreePayload(copy);
      KillRecord(copy);
      return nullptr;
   }
   return copy;
}

void
DisplayMessage_Release(DisplayMessage *msg)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   if (msg == nullptr) {
      return;
   }
   CheckHeader(msg);
   ASSERT(msg->refCount > 0);
   ASSERT(msg->filterPass == nullptr);
   if (--msg->refCount == 0) {
      FreePayload(msg);
      KillRecord(msg);
   }
}

void
DisplayMessage_Replace(const DisplayMessage *msg, DisplayMessage **slot)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   if (msg != nullptr) {
      CheckHeader(msg);
   }
   ASSERT(slot != nullptr);
   DisplayMessage *held = *slot;
   if (held == msg) {
      return;
   }
   if (msg != nullptr && held != nullptr && msg->code == held->code && msg->refCount == 0 &&
       held->refCount == 1 && RefreshInPlace(held, msg)) {
      return;
   }
   *slot = nullptr;
   DisplayMessage_Release(held);
   *slot = DisplayMessage_Copy(msg);
}
