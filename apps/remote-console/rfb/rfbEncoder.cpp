/*
 * rfbEncoder.cpp --
 *
 *    The server side's update builder (see rfbEncoder.h). Changes are
 *    kept as a region of dirty boxes plus at most one pending copy (kept
 *    only while no unsent change meets its source, so the peer's copy of
 *    the source is still the screen's); an update sends the copy first,
 *    then the dirty boxes inside the request, read from the surface at
 *    the time of sending.
 */
#include "remote-console/rfb/rfbEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "remote-console/display/region.h"
#include "remote-console/rfb/rfbVendor.h"

namespace {

enum { CURSOR_MAX = 256, ZRLE_TILE = 64, HEXTILE_TILE = 16 };

struct PendingCopy {
   bool active;
   int32_t srcX, srcY;
   Rect dst;
};

/*
 * A growable byte buffer of malloc'ed memory, so that an update's bytes
 * go to the send function without another copy (Take hands them over).
 */
struct ByteBuf {
   uint8_t *bytes = nullptr;
   size_t used = 0;
   size_t capacity = 0;

   ByteBuf() = default;
   ByteBuf(const ByteBuf &) = delete;
   ByteBuf &operator=(const ByteBuf &) = delete;
   ~ByteBuf() { free(bytes); }
   void reserve(size_t n)
   {
      if (n > capacity) {
         size_t c = std::max(n, capacity * 2);
         uint8_t *p = static_cast<uint8_t *>(realloc(bytes, c));
         if (p == nullptr) {
            abort();
         }
         bytes = p;
         capacity = c;
      }
   }
   void push_back(uint8_t v)
   {
      if (used == capacity) {
         reserve(used + 1 < 256 ? 256 : used + 1);
      }
      bytes[used++] = v;
   }
   void append(const uint8_t *p, size_t n)
   {
      if (n > 0) {
         reserve(used + n);
         memcpy(bytes + used, p, n);
         used += n;
      }
   }
   void resize(size_t n)
   {
      reserve(n);
      used = n;
   }
   void clear() { used = 0; }
   size_t size() const { return used; }
   uint8_t *data() { return bytes; }
   uint8_t &operator[](size_t i) { return bytes[i]; }
   /* The bytes, the caller's to free; the buffer is empty after. */
   uint8_t *Take()
   {
      uint8_t *p = bytes;
      bytes = nullptr;
      used = capacity = 0;
      return p;
   }
};

}  // namespace

struct RfbEncoder {
   RfbEncoderSendFn send;
   void *ctx;
   std::string peer;
   bool started;
   bool haveMode;
   DisplayMode mode;
   SurfaceRef surface;
   bool peerFormatSet;
   RfbPixelFormat format;
   int32_t pixelEncoding;     /* ZRLE, Hextile or Raw */
   bool copyRect, cursorPseudo, desktopSize, vendorCursor, vendorRegion;
   Region dirty;
   PendingCopy copy;
   bool sizeChanged;
   bool cursorChanged;
   std::vector<uint32_t> cursorXrgb;   /* 0xAARRGGBB */
   int32_t cursorWidth, cursorHeight, cursorHotX, cursorHotY;
   bool cursorPositionChanged;
   int32_t cursorX, cursorY;
   bool cursorStateChanged;
   bool cursorShown;
   uint32_t colours[256];             /* the mode's palette as 0x00RRGGBB */
   bool zInit;
   z_stream z;
   ByteBuf out;
   ByteBuf tile;
};

namespace {

template <class B>
void
Put8(B &b, uint32_t v)
{
   b.push_back((uint8_t)v);
}

template <class B>
void
Put16(B &b, uint32_t v)
{
   b.push_back((uint8_t)(v >> 8));
   b.push_back((uint8_t)v);
}

template <class B>
void
Put32(B &b, uint32_t v)
{
   Put16(b, v >> 16);
   Put16(b, v & 0xFFFF);
}

void
RectHeader(ByteBuf &b, int32_t x, int32_t y, int32_t w, int32_t h, int32_t enc)
{
   Put16(b, (uint32_t)x);
   Put16(b, (uint32_t)y);
   Put16(b, (uint32_t)w);
   Put16(b, (uint32_t)h);
   Put32(b, (uint32_t)enc);
}

/* One channel of a mode pixel widened to 8 bits. */
uint32_t
Channel8(uint32_t v, uint32_t mask)
{
   if (mask == 0) {
      return 0;
   }
   int shift = __builtin_ctz(mask);
   int bits = __builtin_popcount(mask);
   uint32_t x = (v & mask) >> shift;
   if (bits >= 8) {
      return x >> (bits - 8);
   }
   uint32_t wide = 0;
   for (int filled = 0; filled < 8; filled += bits) {
      wide = (wide << bits) | x;
   }
   return (wide >> (((8 + bits - 1) / bits) * bits - 8)) & 0xFF;
}

uint32_t
ReadModePixel(const RfbEncoder *e, int32_t x, int32_t y)
{
   const uint8_t *row = e->surface.memory + e->mode.frameOffset + (size_t)y * e->mode.bytesPerLine;
   switch (e->mode.bitsPerPixel) {
   case 8:
      return row[x];
   case 16: {
      uint16_t v;
      memcpy(&v, row + 2 * x, 2);
      return v;
   }
   default: {
      uint32_t v;
      memcpy(&v, row + 4 * (size_t)x, 4);
      return v;
   }
   }
}

/* The mode's pixel as 0x00RRGGBB. */
uint32_t
ModeToXrgb(const RfbEncoder *e, uint32_t v)
{
   if (e->mode.visual == DISPLAY_VISUAL_PSEUDO) {
      return e->colours[v & 0xFF];
   }
   return Channel8(v, e->mode.redMask) << 16 | Channel8(v, e->mode.greenMask) << 8 |
          Channel8(v, e->mode.blueMask);
}

uint32_t
XrgbToPeer(const RfbPixelFormat *f, uint32_t xrgb)
{
   auto chan = [](uint32_t c8, uint32_t max) { return (c8 * max + 127) / 255; };
   return chan((xrgb >> 16) & 0xFF, f->redMax) << f->redShift |
          chan((xrgb >> 8) & 0xFF, f->greenMax) << f->greenShift |
          chan(xrgb & 0xFF, f->blueMax) << f->blueShift;
}

bool
SameLayout(const RfbEncoder *e)
{
   const RfbPixelFormat *f = &e->format;
   if (f->bitsPerPixel != e->mode.bitsPerPixel || f->bigEndian) {
      return false;
   }
   if (!f->trueColour) {
      return e->mode.visual == DISPLAY_VISUAL_PSEUDO;
   }
   return e->mode.visual == DISPLAY_VISUAL_TRUE &&
          (uint32_t)f->redMax << f->redShift == e->mode.redMask &&
          (uint32_t)f->greenMax << f->greenShift == e->mode.greenMask &&
          (uint32_t)f->blueMax << f->blueShift == e->mode.blueMask;
}

uint32_t
PeerPixel(const RfbEncoder *e, int32_t x, int32_t y, bool same)
{
   uint32_t v = ReadModePixel(e, x, y);
   if (same) {
      return v;
   }
   if (!e->format.trueColour) {
      return v & 0xFF;
   }
   return XrgbToPeer(&e->format, ModeToXrgb(e, v));
}

void
PutPixel(const RfbPixelFormat *f, ByteBuf &b, uint32_t v)
{
   int bytes = f->bitsPerPixel / 8;
   for (int i = 0; i < bytes; i++) {
      int shift = f->bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
      b.push_back((uint8_t)(v >> shift));
   }
}

/* ZRLE's compressed pixel: 3 bytes for 32-bit true colour of depth 24 or less. */
int
CpixelBytes(const RfbPixelFormat *f, bool *high)
{
   *high = false;
   if (f->bitsPerPixel == 32 && f->trueColour && f->depth <= 24) {
      uint32_t all = (uint32_t)f->redMax << f->redShift | (uint32_t)f->greenMax << f->greenShift |
                     (uint32_t)f->blueMax << f->blueShift;
      if ((all & 0xFF000000) == 0) {
         return 3;
      }
      if ((all & 0xFF) == 0) {
         *high = true;
         return 3;
      }
   }
   return f->bitsPerPixel / 8;
}

void
PutCpixel(const RfbPixelFormat *f, ByteBuf &b, uint32_t v, int bytes, bool high)
{
   if (bytes == f->bitsPerPixel / 8) {
      PutPixel(f, b, v);
      return;
   }
   uint32_t w = high ? v >> 8 : v;
   for (int i = 0; i < 3; i++) {
      int shift = f->bigEndian ? 8 * (2 - i) : 8 * i;
      b.push_back((uint8_t)(w >> shift));
   }
}

void
EncodeRaw(RfbEncoder *e, const Rect &r, bool same)
{
   RectHeader(e->out, r.left, r.top, r.right - r.left, r.bottom - r.top, RFB_ENCODING_RAW);
   size_t bpp = e->format.bitsPerPixel / 8;
   /* The rectangle's size is known: one allocation instead of a doubling per row. */
   e->out.reserve(e->out.size() + (size_t)(r.right - r.left) * (size_t)(r.bottom - r.top) * bpp);
   if (same) {
      size_t rowBytes = (size_t)(r.right - r.left) * bpp;
      for (int32_t y = r.top; y < r.bottom; y++) {
         const uint8_t *row = e->surface.memory + e->mode.frameOffset +
                              (size_t)y * e->mode.bytesPerLine + (size_t)r.left * bpp;
         e->out.append(row, rowBytes);
      }
      return;
   }
   for (int32_t y = r.top; y < r.bottom; y++) {
      for (int32_t x = r.left; x < r.right; x++) {
         PutPixel(&e->format, e->out, PeerPixel(e, x, y, false));
      }
   }
}

/* The peer pixels of the tile at (tx, ty) of r, at most size x size; true when all are equal. */
bool
TilePixels(const RfbEncoder *e, const Rect &r, int32_t tx, int32_t ty, int32_t size, bool same,
           std::vector<uint32_t> *px)
{
   int32_t w = std::min<int32_t>(size, r.right - tx);
   int32_t h = std::min<int32_t>(size, r.bottom - ty);
   px->clear();
   for (int32_t y = ty; y < ty + h; y++) {
      for (int32_t x = tx; x < tx + w; x++) {
         px->push_back(PeerPixel(e, x, y, same));
      }
   }
   uint32_t first = (*px)[0];
   return std::all_of(px->begin(), px->end(), [first](uint32_t v) { return v == first; });
}

/* Hextile: a solid tile as its background (subencoding 2), any other raw (subencoding 1). */
void
EncodeHextile(RfbEncoder *e, const Rect &r, bool same)
{
   RectHeader(e->out, r.left, r.top, r.right - r.left, r.bottom - r.top, RFB_ENCODING_HEXTILE);
   bool haveBg = false;
   uint32_t bg = 0;
   std::vector<uint32_t> px;
   for (int32_t ty = r.top; ty < r.bottom; ty += HEXTILE_TILE) {
      for (int32_t tx = r.left; tx < r.right; tx += HEXTILE_TILE) {
         bool solid = TilePixels(e, r, tx, ty, HEXTILE_TILE, same, &px);
         if (solid) {
            if (haveBg && bg == px[0]) {
               Put8(e->out, 0);
            } else {
               Put8(e->out, 2);
               PutPixel(&e->format, e->out, px[0]);
               haveBg = true;
               bg = px[0];
            }
         } else {
            Put8(e->out, 1);
            for (uint32_t v : px) {
               PutPixel(&e->format, e->out, v);
            }
            haveBg = false;   /* a raw tile leaves the background undefined */
         }
      }
   }
}

/* ZRLE: 64 x 64 tiles, solid (1) or raw (0) in compressed pixels, through one zlib stream. */
bool
EncodeZrle(RfbEncoder *e, const Rect &r, bool same)
{
   if (!e->zInit) {
      memset(&e->z, 0, sizeof e->z);
      if (deflateInit(&e->z, 6) != Z_OK) {
         return false;
      }
      e->zInit = true;
   }
   bool high;
   int cb = CpixelBytes(&e->format, &high);
   e->tile.clear();
   std::vector<uint32_t> px;
   for (int32_t ty = r.top; ty < r.bottom; ty += ZRLE_TILE) {
      for (int32_t tx = r.left; tx < r.right; tx += ZRLE_TILE) {
         bool solid = TilePixels(e, r, tx, ty, ZRLE_TILE, same, &px);
         Put8(e->tile, solid ? 1 : 0);
         for (size_t i = 0; i < (solid ? 1 : px.size()); i++) {
            PutCpixel(&e->format, e->tile, px[i], cb, high);
         }
      }
   }
   RectHeader(e->out, r.left, r.top, r.right - r.left, r.bottom - r.top, RFB_ENCODING_ZRLE);
   size_t lengthAt = e->out.size();
   Put32(e->out, 0);
   size_t start = e->out.size();
   size_t bound = deflateBound(&e->z, e->tile.size()) + 64;
   e->out.resize(start + bound);
   e->z.next_in = e->tile.data();
   e->z.avail_in = (uInt)e->tile.size();
   e->z.next_out = e->out.data() + start;
   e->z.avail_out = (uInt)bound;
   if (deflate(&e->z, Z_SYNC_FLUSH) != Z_OK || e->z.avail_in != 0) {
      return false;
   }
   size_t made = bound - e->z.avail_out;
   e->out.resize(start + made);
   for (int i = 0; i < 4; i++) {
      e->out[lengthAt + i] = (uint8_t)(made >> (24 - 8 * i));
   }
   return true;
}

void
EncodeCursor(RfbEncoder *e)
{
   int32_t w = e->cursorWidth, h = e->cursorHeight;
   RectHeader(e->out, e->cursorHotX, e->cursorHotY, w, h, RFB_ENCODING_CURSOR);
   for (int32_t i = 0; i < w * h; i++) {
      uint32_t argb = e->cursorXrgb[i];
      uint32_t v = e->format.trueColour ? XrgbToPeer(&e->format, argb & 0xFFFFFF) : 0;
      PutPixel(&e->format, e->out, v);
   }
   int32_t maskPitch = (w + 7) / 8;
   for (int32_t y = 0; y < h; y++) {
      for (int32_t b = 0; b < maskPitch; b++) {
         uint8_t bits = 0;
         for (int k = 0; k < 8 && b * 8 + k < w; k++) {
            if ((e->cursorXrgb[(size_t)y * w + b * 8 + k] >> 24) >= 0x80) {
               bits |= (uint8_t)(0x80 >> k);
            }
         }
         Put8(e->out, bits);
      }
   }
}

/* Hands the buffer's bytes to the send function, which takes them over. */
void
Emit(RfbEncoder *e, ByteBuf &bytes)
{
   size_t length = bytes.size();
   if (length > 0) {
      e->send(e->ctx, bytes.Take(), length);
   }
}

/* A vendor message appended to the update's bytes. */
void
EmitVendor(RfbEncoder *e, uint8_t subtype, const std::vector<uint8_t> &body)
{
   ByteBuf &m = e->out;
   Put8(m, RFB_MSG_VENDOR);
   Put8(m, subtype);
   Put16(m, (uint32_t)(RFB_VENDOR_HEADER_SIZE + body.size()));
   m.append(body.data(), body.size());
}

bool
Ready(const RfbEncoder *e)
{
   return e->haveMode && e->surface.memory != nullptr && e->mode.width > 0 &&
          (size_t)e->mode.frameOffset + (size_t)e->mode.bytesPerLine * e->mode.height <=
             e->surface.size;
}

Rect
ScreenRect(const RfbEncoder *e)
{
   return Rect{0, 0, (int32_t)e->mode.width, (int32_t)e->mode.height};
}

}  // namespace

int
RfbEncoder_Create(RfbEncoderSendFn send, void *ctx, RfbEncoder **out)
{
   RfbEncoder *e = new (std::nothrow) RfbEncoder();
   if (e == nullptr) {
      return RFBSRV_NO_MEMORY;
   }
   e->send = send;
   e->ctx = ctx;
   e->pixelEncoding = RFB_ENCODING_RAW;
   e->cursorShown = true;
   *out = e;
   return RFBSRV_OK;
}

void
RfbEncoder_Destroy(RfbEncoder *enc)
{
   if (enc == nullptr) {
      return;
   }
   if (enc->zInit) {
      deflateEnd(&enc->z);
   }
   delete enc;
}

void
RfbEncoder_SetPeerDescription(RfbEncoder *enc, const char *description)
{
   enc->peer = description != nullptr ? description : "";
}

int
RfbEncoder_SetEncodings(RfbEncoder *enc, const int32_t *list, uint32_t count)
{
   enc->pixelEncoding = RFB_ENCODING_RAW;
   enc->copyRect = enc->cursorPseudo = enc->desktopSize = false;
   enc->vendorCursor = enc->vendorRegion = false;
   bool chosen = false;
   for (uint32_t i = 0; i < count; i++) {
      int32_t v = list[i];
      if (!chosen && (v == RFB_ENCODING_ZRLE || v == RFB_ENCODING_HEXTILE ||
                      v == RFB_ENCODING_RAW)) {
         enc->pixelEncoding = v;
         chosen = true;
      }
      enc->copyRect |= v == RFB_ENCODING_COPYRECT;
      enc->cursorPseudo |= v == RFB_ENCODING_CURSOR;
      enc->desktopSize |= v == RFB_ENCODING_DESKTOP_SIZE;
      enc->vendorCursor |= v == RFB_VENDOR_CURSOR_STATE;
      enc->vendorRegion |= v == RFB_VENDOR_REGION;
   }
   if (enc->cursorPseudo && enc->cursorWidth > 0) {
      enc->cursorChanged = true;
   }
   return RFBSRV_OK;
}

int
RfbEncoder_SetPeerFormat(RfbEncoder *enc, const RfbPixelFormat *format)
{
   enc->format = *format;
   enc->peerFormatSet = true;
   if (Ready(enc)) {
      Rect all = ScreenRect(enc);
      Region_UnionRect(&enc->dirty, &all);
   }
   enc->copy.active = false;
   return RFBSRV_OK;
}

int
RfbEncoder_SetMode(RfbEncoder *enc, const DisplayMode *mode, bool announce)
{
   bool resized = !enc->haveMode || enc->mode.width != mode->width ||
                  enc->mode.height != mode->height;
   enc->mode = *mode;
   enc->haveMode = true;
   if (!enc->peerFormatSet) {
      /* The mode's own layout, as ServerInit announced it. */
      RfbPixelFormat *f = &enc->format;
      memset(f, 0, sizeof *f);
      f->bitsPerPixel = (uint8_t)mode->bitsPerPixel;
      f->depth = (uint8_t)mode->depth;
      f->trueColour = mode->visual == DISPLAY_VISUAL_TRUE;
      if (f->trueColour) {
         f->redShift = (uint8_t)__builtin_ctz(mode->redMask);
         f->greenShift = (uint8_t)__builtin_ctz(mode->greenMask);
         f->blueShift = (uint8_t)__builtin_ctz(mode->blueMask);
         f->redMax = (uint16_t)(mode->redMask >> f->redShift);
         f->greenMax = (uint16_t)(mode->greenMask >> f->greenShift);
         f->blueMax = (uint16_t)(mode->blueMask >> f->blueShift);
      }
   }
   Region_Empty(&enc->dirty);
   enc->copy.active = false;
   Rect all = ScreenRect(enc);
   Region_UnionRect(&enc->dirty, &all);
   if (announce && enc->started && resized && enc->desktopSize) {
      enc->sizeChanged = true;
   }
   return RFBSRV_OK;
}

int
RfbEncoder_SetSurface(RfbEncoder *enc, const SurfaceRef *surface)
{
   enc->surface = *surface;
   return RFBSRV_OK;
}

int
RfbEncoder_Start(RfbEncoder *enc)
{
   enc->started = true;
   return RFBSRV_OK;
}

int
RfbEncoder_SetColourMap(RfbEncoder *enc, const ColourMapEntry *entries, uint32_t count)
{
   count = std::min<uint32_t>(count, 256);
   for (uint32_t i = 0; i < count; i++) {
      enc->colours[i] = (uint32_t)entries[i].red << 16 | (uint32_t)entries[i].green << 8 |
                        entries[i].blue;
   }
   if (enc->format.trueColour) {
      /* The peer sees true colour: the changed palette means changed pixels. */
      if (Ready(enc)) {
         Rect all = ScreenRect(enc);
         Region_UnionRect(&enc->dirty, &all);
      }
      return RFBSRV_OK;
   }
   ByteBuf m;
   Put8(m, 1);
   Put8(m, 0);
   Put16(m, 0);
   Put16(m, count);
   for (uint32_t i = 0; i < count; i++) {
      Put16(m, entries[i].red * 257u);
      Put16(m, entries[i].green * 257u);
      Put16(m, entries[i].blue * 257u);
   }
   Emit(enc, m);
   return RFBSRV_OK;
}

int
RfbEncoder_AddDirty(RfbEncoder *enc, uint32_t origin, uint32_t size)
{
   Rect r{(int32_t)(origin & 0xFFFF), (int32_t)(origin >> 16),
          (int32_t)((origin & 0xFFFF) + (size & 0xFFFF)), (int32_t)((origin >> 16) + (size >> 16))};
   if (enc->haveMode) {
      Rect all = ScreenRect(enc);
      r.left = std::min(r.left, all.right);
      r.top = std::min(r.top, all.bottom);
      r.right = std::min(r.right, all.right);
      r.bottom = std::min(r.bottom, all.bottom);
   }
   if (r.right > r.left && r.bottom > r.top) {
      Region_UnionRect(&enc->dirty, &r);
   }
   return RFBSRV_OK;
}

int
RfbEncoder_Fill(RfbEncoder *, uint32_t, uint32_t, uint32_t, uint32_t)
{
   return RFBSRV_NO_FILL;
}

int
RfbEncoder_Copy(RfbEncoder *enc, int32_t srcX, int32_t srcY, uint32_t rop, uint32_t dstOrigin,
                uint32_t size)
{
   if (!enc->copyRect || rop != 0xCC || !Ready(enc)) {
      return RFBSRV_NO_COPY;
   }
   int32_t w = (int32_t)(size & 0xFFFF), h = (int32_t)(size >> 16);
   Rect src{srcX, srcY, srcX + w, srcY + h};
   Rect dst{(int32_t)(dstOrigin & 0xFFFF), (int32_t)(dstOrigin >> 16), 0, 0};
   dst.right = dst.left + w;
   dst.bottom = dst.top + h;
   Rect all = ScreenRect(enc);
   bool inside = src.left >= 0 && src.top >= 0 && src.right <= all.right &&
                 src.bottom <= all.bottom && dst.right <= all.right && dst.bottom <= all.bottom;
   if (enc->copy.active || !inside || Region_MeetsRect(&enc->dirty, &src)) {
      return RFBSRV_NO_COPY;   /* the caller sends the destination's pixels instead */
   }
   enc->copy = PendingCopy{true, srcX, srcY, dst};
   Region_SubtractRect(&enc->dirty, &dst);
   return RFBSRV_OK;
}

int
RfbEncoder_SendUpdate(RfbEncoder *enc, uint32_t origin, uint32_t size, uint32_t mode,
                      bool *sent, uint32_t counter)
{
   (void)counter;
   *sent = false;
   if (!Ready(enc)) {
      return RFBSRV_NOT_READY;
   }
   if (mode == RFBENC_PENDING_ONLY) {
      return RFBSRV_OK;
   }
   Rect req{(int32_t)(origin & 0xFFFF), (int32_t)(origin >> 16), 0, 0};
   req.right = req.left + (int32_t)(size & 0xFFFF);
   req.bottom = req.top + (int32_t)(size >> 16);
   Rect all = ScreenRect(enc);
   req.right = std::min(req.right, all.right);
   req.bottom = std::min(req.bottom, all.bottom);
   if (mode == RFBENC_KEY_FRAME) {
      enc->copy.active = false;
      req = all;
   }
   if (enc->sizeChanged) {
      req = all;
   }
   if (mode != RFBENC_INCREMENTAL) {
      Region_UnionRect(&enc->dirty, &req);
   }
   if (mode == RFBENC_KEY_FRAME && enc->cursorPseudo && enc->cursorWidth > 0) {
      enc->cursorChanged = true;
   }
   Region now = enc->dirty;
   Region_IntersectRect(&now, &req);
   bool sameLayout = SameLayout(enc);
   bool copy = enc->copy.active && !enc->sizeChanged;
   bool cursor = enc->cursorChanged && enc->cursorPseudo;
   uint32_t count = (uint32_t)now.boxes.size() + (copy ? 1 : 0) + (cursor ? 1 : 0) +
                    (enc->sizeChanged ? 1 : 0);
   enc->out.clear();
   if (count > 0) {
      Put8(enc->out, 0);
      Put8(enc->out, 0);
      Put16(enc->out, std::min<uint32_t>(count, 0xFFFF));
      if (enc->sizeChanged) {
         RectHeader(enc->out, 0, 0, all.right, all.bottom, RFB_ENCODING_DESKTOP_SIZE);
      }
      if (cursor) {
         EncodeCursor(enc);
      }
      if (copy) {
         RectHeader(enc->out, enc->copy.dst.left, enc->copy.dst.top,
                    enc->copy.dst.right - enc->copy.dst.left,
                    enc->copy.dst.bottom - enc->copy.dst.top, RFB_ENCODING_COPYRECT);
         Put16(enc->out, (uint32_t)enc->copy.srcX);
         Put16(enc->out, (uint32_t)enc->copy.srcY);
      }
      for (const RegionBox &box : now.boxes) {
         if (enc->pixelEncoding == RFB_ENCODING_ZRLE) {
            if (!EncodeZrle(enc, box.rect, sameLayout)) {
               return RFBSRV_NO_MEMORY;
            }
         } else if (enc->pixelEncoding == RFB_ENCODING_HEXTILE) {
            EncodeHextile(enc, box.rect, sameLayout);
         } else {
            EncodeRaw(enc, box.rect, sameLayout);
         }
      }
      *sent = true;
      if (enc->vendorRegion) {
         for (const RegionBox &box : now.boxes) {
            std::vector<uint8_t> body;
            Put16(body, (uint32_t)box.rect.left);
            Put16(body, (uint32_t)box.rect.top);
            Put16(body, (uint32_t)(box.rect.right - box.rect.left));
            Put16(body, (uint32_t)(box.rect.bottom - box.rect.top));
            EmitVendor(enc, RFB_VENDOR_UPDATE_REGION, body);
         }
      }
   }
   if (enc->vendorCursor && enc->cursorPositionChanged) {
      std::vector<uint8_t> body;
      Put32(body, (uint32_t)enc->cursorX);
      Put32(body, (uint32_t)enc->cursorY);
      EmitVendor(enc, RFB_VENDOR_CURSOR_POSITION, body);
      *sent = true;
   }
   if (enc->vendorCursor && enc->cursorStateChanged) {
      std::vector<uint8_t> body;
      Put32(body, enc->cursorShown ? 1 : 0);
      EmitVendor(enc, RFB_VENDOR_CURSOR_STATE_MSG, body);
      *sent = true;
   }
   if (*sent && enc->vendorRegion) {
      EmitVendor(enc, RFB_VENDOR_UPDATE_COMPLETE, {});
   }
   enc->cursorPositionChanged = enc->cursorStateChanged = false;
   if (*sent) {
      /* One update, with its vendor messages, goes out as one buffer. */
      Emit(enc, enc->out);
   }
   if (count > 0) {
      Region_Subtract(&enc->dirty, &now);
      enc->copy.active = enc->copy.active && !copy && !enc->sizeChanged;
      if (cursor) {
         enc->cursorChanged = false;
      }
      enc->sizeChanged = false;
   }
   return RFBSRV_OK;
}

int
RfbEncoder_DefineCursor(RfbEncoder *enc, const DisplayCursorRecord *c)
{
   if (c == nullptr || c->width == 0 || c->height == 0 || c->width > CURSOR_MAX ||
       c->height > CURSOR_MAX) {
      return RFBSRV_OK;
   }
   enc->cursorWidth = (int32_t)c->width;
   enc->cursorHeight = (int32_t)c->height;
   enc->cursorHotX = std::clamp<int32_t>(c->hotX, 0, (int32_t)c->width - 1);
   enc->cursorHotY = std::clamp<int32_t>(c->hotY, 0, (int32_t)c->height - 1);
   enc->cursorXrgb.assign((size_t)c->width * c->height, 0);
   for (uint32_t y = 0; y < c->height; y++) {
      for (uint32_t x = 0; x < c->width; x++) {
         uint32_t &v = enc->cursorXrgb[(size_t)y * c->width + x];
         if (c->kind == DISPLAY_CURSOR_ALPHA) {
            memcpy(&v, c->xorPlane + (size_t)y * c->pitch + 4 * x, 4);
         } else if (c->bitsPerPixel == 1) {
            bool andBit = c->andPlane[(size_t)y * c->pitch + x / 8] & (0x80 >> (x % 8));
            bool xorBit = c->xorPlane[(size_t)y * c->pitch + x / 8] & (0x80 >> (x % 8));
            v = (andBit ? 0 : 0xFF000000u) | (xorBit ? 0xFFFFFF : 0);
         } else {
            bool andBit = c->andPlane[(size_t)y * ((c->width + 7) / 8) + x / 8] & (0x80 >> (x % 8));
            uint32_t colour;
            memcpy(&colour, c->xorPlane + (size_t)y * c->pitch + 4 * x, 4);
            v = (andBit ? 0 : 0xFF000000u) | (colour & 0xFFFFFF);
         }
      }
   }
   enc->cursorChanged = enc->cursorPseudo;
   return RFBSRV_OK;
}

int
RfbEncoder_MoveCursor(RfbEncoder *enc, int32_t x, int32_t y)
{
   if (x != enc->cursorX || y != enc->cursorY) {
      enc->cursorX = x;
      enc->cursorY = y;
      enc->cursorPositionChanged = true;
   }
   return RFBSRV_OK;
}

int
RfbEncoder_ShowCursor(RfbEncoder *enc, bool show)
{
   if (show != enc->cursorShown) {
      enc->cursorShown = show;
      enc->cursorStateChanged = true;
   }
   return RFBSRV_OK;
}

int
RfbEncoder_VideoFrame(RfbEncoder *, const VideoFrame *)
{
   return RFBSRV_NO_VIDEO;
}

int
RfbEncoder_Notify(RfbEncoder *enc, uint32_t which, const uint32_t *args, uint32_t count)
{
   (void)args;
   Log_Message("RfbEncoder %s: notification %u with %u values.\n", enc->peer.c_str(), which,
               count);
   return RFBSRV_OK;
}

bool
RfbEncoder_HasCapability(const RfbEncoder *, uint32_t)
{
   return false;
}

int
RfbEncoder_PendingMeasure(const RfbEncoder *enc, uint64_t *measure)
{
   uint64_t n = Region_Area(&enc->dirty);
   if (enc->copy.active) {
      n += (uint64_t)(enc->copy.dst.right - enc->copy.dst.left) *
           (enc->copy.dst.bottom - enc->copy.dst.top);
   }
   *measure = n;
   return RFBSRV_OK;
}

const char *
RfbEncoder_StatusText(int status)
{
   switch (status) {
   case RFBSRV_OK: return "success";
   case RFBSRV_BAD_FORMAT: return "pixel format not accepted";
   case RFBSRV_COLOUR_MAP_MESSAGE: return "colour map entries from a viewer";
   case RFBSRV_UNKNOWN_MESSAGE: return "unknown message type";
   case RFBSRV_TOO_MANY_ENCODINGS: return "too many encodings";
   case RFBSRV_TEXT_TOO_LONG: return "cut text too long";
   case RFBSRV_NO_MEMORY: return "out of memory";
   case RFBSRV_BAD_VENDOR_MESSAGE: return "unknown vendor message";
   case RFBSRV_EMPTY_REQUEST: return "update of an empty rectangle";
   case RFBSRV_NOT_READY: return "no screen yet";
   case RFBSRV_NO_COPY: return "copy not supported";
   case RFBSRV_NO_FILL: return "fill not supported";
   case RFBSRV_NO_VIDEO: return "video frames not supported";
   default: return "unknown status";
   }
}

const char *
RfbEncoder_EncodingName(int32_t encoding, char *buffer, size_t size)
{
   const char *name = nullptr;
   switch (encoding) {
   case RFB_ENCODING_RAW: name = "Raw"; break;
   case RFB_ENCODING_COPYRECT: name = "CopyRect"; break;
   case RFB_ENCODING_RRE: name = "RRE"; break;
   case RFB_ENCODING_HEXTILE: name = "Hextile"; break;
   case RFB_ENCODING_ZRLE: name = "ZRLE"; break;
   case RFB_ENCODING_CURSOR: name = "Cursor"; break;
   case RFB_ENCODING_DESKTOP_SIZE: name = "DesktopSize"; break;
   default: break;
   }
   if (name != nullptr) {
      snprintf(buffer, size, "%s", name);
   } else if ((encoding & ~0xFF) == RFB_VENDOR_BASE) {
      snprintf(buffer, size, "vendor-0x%08X", (uint32_t)encoding);
   } else {
      snprintf(buffer, size, "encoding%d", encoding);
   }
   return buffer;
}

bool
RfbEncoder_IsClassA(int32_t encoding)
{
   return (encoding & ~0xFF) == RFB_VENDOR_BASE;
}

bool
RfbEncoder_IsClassB(int32_t encoding)
{
   return encoding == RFB_ENCODING_ZRLE || encoding == RFB_VENDOR_ZRLE2;
}
