/*
 * rfbEngine.cpp --
 *
 *    The RFB client engine (see rfbEngine.h for its read cycle). Each
 *    state asks for a fixed number of bytes; a rectangle's decoder keeps
 *    its place (the hextile tile, the bytes of a ZRLE rectangle) in the
 *    engine between requests. Every length a server gives is checked
 *    against the frame buffer and a bound before anything is read for
 *    it; a violation fails the engine with 190.
 */
#include "remote-console/rfb/rfbEngine.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RFB_ENGINE_SSSE3 1
#endif

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "remote-console/rfb/rfbChecksum.h"
#include "remote-console/rfb/rfbVendor.h"
#include "remote-console/rfb/rfbWire.h"

namespace {

enum State {
   S_VERSION,
   S_SECURITY33,
   S_TYPE_COUNT,
   S_TYPES,
   S_RESULT,
   S_REASON_LENGTH,
   S_REASON,
   S_SERVER_INIT,
   S_NAME,
   S_MESSAGE,
   S_UPDATE_HEADER,
   S_RECT_HEADER,
   S_RAW,
   S_RAW_DIRECT,
   S_COPYRECT,
   S_RRE_HEADER,
   S_RRE_SUBRECTS,
   S_HEXTILE_KIND,
   S_HEXTILE_HEAD,
   S_HEXTILE_SUBRECTS,
   S_ZRLE_LENGTH,
   S_ZRLE_DATA,
   S_CURSOR,
   S_COLOUR_MAP_HEADER,
   S_COLOUR_MAP,
   S_CUT_HEADER,
   S_CUT_TEXT,
   S_VENDOR_HEADER,
   S_VENDOR_BODY,
   S_FAILED,
};

/* Bounds on what a server may make the engine read for one item. */
const uint32_t kMaxReason = 4096;
const uint32_t kMaxName = 4096;
const uint32_t kMaxCutChunk = 4096;
const uint32_t kMaxZrle = 64u << 20;
const uint32_t kMaxCursorSide = 1024;

/*
 * A ZRLE rectangle's data is asked for kZrleAsk bytes at a time and inflates into a window
 * of kZrleWindow bytes, parts small enough to stay in the cache from inflate to the tile
 * decoding; the window holds any tile whole (the longest: plain runs of one 4-byte pixel).
 */
const uint32_t kZrleAsk = 128u << 10;
const size_t kZrleWindow = 256u << 10;
static_assert(kZrleWindow > 2 * (1 + 64 * 64 * (4 + 1)), "a ZRLE tile fits the window");

/* What a ZRLE decoding step found. */
enum ZrleResult {
   ZRLE_DONE,    /* the rectangle's last tile is decoded */
   ZRLE_SHORT,   /* the bytes end inside the next tile */
   ZRLE_BAD,     /* a malformed tile */
};

const int32_t kDefaultEncodings[] = {
   RFB_ENCODING_ZRLE,
   RFB_VENDOR_ZRLE2,
   RFB_ENCODING_HEXTILE,
   RFB_ENCODING_RRE,
   RFB_ENCODING_COPYRECT,
   RFB_ENCODING_RAW,
   RFB_ENCODING_CURSOR,
   RFB_ENCODING_DESKTOP_SIZE,
   RFB_VENDOR_DISPLAY,
   RFB_VENDOR_CURSOR_STATE,
   RFB_VENDOR_STREAM,
   RFB_VENDOR_REGION,
   RFB_VENDOR_VIDEO2,
   RFB_VENDOR_VIDEO,
   0x50514B6C, 0x50514B6D, 0x50514B6E, 0x50514B6F, 0x50514B71,
   0x50514B73, 0x50514B74, 0x50514B75, 0x50514B76, 0x50514B77, 0x50514B78, 0x50514B79,
};

/* The little-endian format of the pixel conversion for an accepted format. */
RfbPixelFormat
CanonicalFormat(const RfbPixelFormat &f)
{
   RfbPixelFormat c = {};
   c.trueColour = 1;
   if (f.bitsPerPixel == 8 && !f.trueColour) {
      c = f;
      c.bigEndian = 0;
      return c;
   }
   switch (f.bitsPerPixel) {
   case 16:
      if (f.depth == 15) {
         c = {16, 15, 0, 1, 31, 31, 31, 10, 5, 0, {}};
         return c;
      }
      c = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
      return c;
   case 24:
      c = {24, 24, 0, 1, 255, 255, 255, 16, 8, 0, {}};
      return c;
   case 32:
      c = {32, f.depth, 0, 1, 255, 255, 255, 16, 8, 0, {}};
      return c;
   default:
      /* One-byte true colour has no rectangle conversion: 5:6:5 is asked for instead. */
      c = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
      return c;
   }
}

bool
SameFormat(const RfbPixelFormat &a, const RfbPixelFormat &b)
{
   return a.bitsPerPixel == b.bitsPerPixel && a.depth == b.depth &&
          (a.bitsPerPixel == 8 || a.bigEndian == b.bigEndian) && a.trueColour == b.trueColour &&
          (!a.trueColour || (a.redMax == b.redMax && a.greenMax == b.greenMax &&
                             a.blueMax == b.blueMax && a.redShift == b.redShift &&
                             a.greenShift == b.greenShift && a.blueShift == b.blueShift));
}

/*
 * A growable byte area whose new bytes are left as they are: the engine
 * always overwrites what it asks for, and clearing megabytes per update
 * would cost more than the decoding.
 */
class ByteArea {
public:
   uint8_t *data() { return bytes_.get(); }
   size_t size() const { return size_; }
   uint8_t &operator[](size_t i) { return bytes_[i]; }
   void clear() { size_ = 0; }
   /* False (the area unchanged) without memory. */
   bool resize(size_t n)
   {
      if (n > capacity_) {
         uint8_t *fresh = new (std::nothrow) uint8_t[n];
         if (fresh == nullptr) {
            return false;
         }
         bytes_.reset(fresh);
         capacity_ = n;
      }
      size_ = n;
      return true;
   }

private:
   std::unique_ptr<uint8_t[]> bytes_;
   size_t capacity_ = 0;
   size_t size_ = 0;
};

}  // namespace

struct RfbEngine {
   RfbEngineSendFn send;
   void *sendContext;
   RfbEngineCallbacks cb;
   void *ctx;
   bool haveCallbacks;
   std::vector<int32_t> encodings;
   std::vector<int32_t> seenEncodings;   /* of this connection, for the log */

   State state;
   State afterReason;
   int failStatus;
   int minor;                       /* 3, 7 or 8 */
   ByteArea in;                     /* the bytes of the current request */
   bool ready;
   std::string name;

   RfbPixelFormat format;           /* of the frame buffer */
   int bpp;                         /* bytes per pixel */
   uint8_t *fb;
   uint32_t stride;
   uint16_t width, height;

   /* The rectangles of the update being read. */
   uint32_t rectsLeft;
   uint16_t rx, ry, rw, rh;
   int32_t encoding;
   uint32_t subrects;
   uint8_t background[4];
   uint8_t foreground[4];
   uint16_t tx, ty, tw, th;         /* the hextile tile */
   uint8_t tileKind;
   uint32_t vendorLength;
   uint8_t vendorSubtype;
   uint32_t cutLeft;
   uint32_t mapFirst, mapCount;

   z_stream zs;
   bool zsReady;
   ByteArea zout;
   /*
    * zlib reads the stream's check value but leaves its sum to the engine: the Adler-32 of
    * what the stream inflated to so far, and the last four bytes inflate took (the check
    * value once the stream ends), the newest last.
    */
   uint32_t zsum;
   uint8_t zlast[4];
   /* The ZRLE rectangle being read. */
   uint32_t zleft;                  /* its bytes not yet asked for */
   size_t zhave;                    /* the window's bytes of a tile not yet whole */
   size_t zmade;                    /* what its bytes inflated to so far */
   uint32_t ztx, zty;               /* its next tile */
   ZrleResult ztiles;               /* ZRLE_SHORT while tiles are left to decode */
};

namespace {

void Fail(RfbEngine *e, int status, const char *why);

void
Ask(RfbEngine *e, State state, uint32_t size)
{
   if (!e->in.resize(size)) {
      Fail(e, RFB_STATUS_NO_MEMORY, "no memory for the server's next bytes");
      return;
   }
   e->state = state;
   e->cb.receive(e->ctx, e->in.data(), size);
}

void
Fail(RfbEngine *e, int status, const char *why)
{
   Log_Message("RFB: %s (%d: %s).\n", why, status, RfbEngine_StatusText(status));
   e->state = S_FAILED;
   e->failStatus = status;
   e->ready = false;
   e->cb.error(e->ctx, status);
}

void
Send(RfbEngine *e, const uint8_t *bytes, size_t length)
{
   e->send(e->sendContext, bytes, length);
}

void
AskMessage(RfbEngine *e)
{
   Ask(e, S_MESSAGE, 1);
}

void
AskReason(RfbEngine *e)
{
   Ask(e, S_REASON_LENGTH, 4);
}

void
AskServerInit(RfbEngine *e)
{
   uint8_t shared = 1;
   Send(e, &shared, 1);
   Ask(e, S_SERVER_INIT, 24);
}

/* Whether the rectangle lies inside the frame buffer. */
bool
RectInside(const RfbEngine *e, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   return e->fb != nullptr && x + w <= e->width && y + h <= e->height;
}

uint8_t *
PixelAt(RfbEngine *e, uint32_t x, uint32_t y)
{
   return e->fb + (size_t)y * e->stride + (size_t)x * e->bpp;
}

template <int B>
void
FillRows(RfbEngine *e, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t *pixel)
{
   /* A local copy: the frame buffer's bytes could otherwise alias the pixel's. */
   uint8_t value[B];
   memcpy(value, pixel, B);
   for (uint32_t row = 0; row < h; row++) {
      uint8_t *p = PixelAt(e, x, y + row);
      for (uint32_t col = 0; col < w; col++, p += B) {
         memcpy(p, value, B);
      }
   }
}

void
FillRect(RfbEngine *e, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t *pixel)
{
   switch (e->bpp) {
   case 4: FillRows<4>(e, x, y, w, h, pixel); break;
   case 3: FillRows<3>(e, x, y, w, h, pixel); break;
   case 2: FillRows<2>(e, x, y, w, h, pixel); break;
   default: FillRows<1>(e, x, y, w, h, pixel); break;
   }
}

void
CopyRows(RfbEngine *e, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t *src)
{
   size_t rowBytes = (size_t)w * e->bpp;
   for (uint32_t row = 0; row < h; row++) {
      memcpy(PixelAt(e, x, y + row), src + row * rowBytes, rowBytes);
   }
}

void
Damage(RfbEngine *e, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
   e->cb.updateRegion(e->ctx, (int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
}

void NextRect(RfbEngine *e);

void
HextileNextTile(RfbEngine *e)
{
   for (;;) {
      if (e->ty >= e->rh) {
         Damage(e, e->rx, e->ry, e->rw, e->rh);
         NextRect(e);
         return;
      }
      e->tw = (uint16_t)std::min<uint32_t>(16, e->rw - e->tx);
      e->th = (uint16_t)std::min<uint32_t>(16, e->rh - e->ty);
      Ask(e, S_HEXTILE_KIND, 1);
      return;
   }
}

void
HextileAdvance(RfbEngine *e)
{
   e->tx = (uint16_t)(e->tx + 16);
   if (e->tx >= e->rw) {
      e->tx = 0;
      e->ty = (uint16_t)(e->ty + 16);
   }
   HextileNextTile(e);
}

/*
 * A compressed pixel of C bytes as a whole pixel of B bytes of the frame
 * buffer (C is B, or 3 for a 32-bit pixel of depth 24 or less, whose high
 * byte is then 0).
 */
template <int B, int C>
inline void
PutPixel(uint8_t *dst, const uint8_t *src)
{
   if constexpr (B == 4 && C == 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 0;
   } else {
      memcpy(dst, src, B);
   }
}

/* The 32-bit frame buffer pixel of the three bytes at src and the byte after them. */
inline uint32_t
Pixel24Of(const uint8_t *src)
{
   /* The mask keeps the three bytes that come first in memory. */
   constexpr uint32_t kLow3 = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
   uint32_t v;
   memcpy(&v, src, 4);
   return v & kLow3;
}

#if defined(__SSE2__)
/*
 * The four 32-bit frame buffer pixels of the twelve bytes at src (sixteen readable): pixel i
 * is the low three bytes of lane i of the bytes moved up by i, so each lane's shift is
 * masked into place.
 */
inline __m128i
Pixels24Of4(const uint8_t *src)
{
   static_assert(std::endian::native == std::endian::little, "SSE2 lanes are little-endian");
   const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
   const __m128i lane0 = _mm_set_epi32(0, 0, 0, 0x00FFFFFF);
   const __m128i lane1 = _mm_set_epi32(0, 0, 0x00FFFFFF, 0);
   const __m128i lane2 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0);
   const __m128i lane3 = _mm_set_epi32(0x00FFFFFF, 0, 0, 0);
   return _mm_or_si128(_mm_or_si128(_mm_and_si128(v, lane0),
                                    _mm_and_si128(_mm_slli_si128(v, 1), lane1)),
                       _mm_or_si128(_mm_and_si128(_mm_slli_si128(v, 2), lane2),
                                    _mm_and_si128(_mm_slli_si128(v, 3), lane3)));
}
#endif

#if defined(RFB_ENGINE_SSSE3)
/*
 * Pixels24Of4 for each four pixels of a raw row of tw 3-byte pixels while sixteen of its bytes
 * are left, by one byte shuffle (a processor with SSSE3); the pixels done.
 */
__attribute__((target("ssse3"))) uint32_t
RawRow24By4(uint8_t *d, const uint8_t *p, uint32_t tw)
{
   const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
   uint32_t col = 0;
   for (; col + 6 <= tw; col += 4, d += 16, p += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_shuffle_epi8(v, order));
   }
   return col;
}
#endif

/* A raw tile's rows of compressed pixels into the frame buffer. */
template <int B, int C>
void
ZrleRaw(RfbEngine *e, uint8_t *dst, const uint8_t *p, uint32_t tw, uint32_t th)
{
#if defined(RFB_ENGINE_SSSE3)
   const bool shuffle = B == 4 && C == 3 && __builtin_cpu_supports("ssse3");
#endif
   for (uint32_t row = 0; row < th; row++, dst += e->stride) {
      if constexpr (B == 4 && C == 3) {
         /* Four bytes read at a time but for the row's last pixel, which may end the data. */
         uint8_t *d = dst;
         uint32_t col = 0;
#if defined(RFB_ENGINE_SSSE3)
         if (shuffle) {
            col = RawRow24By4(d, p, tw);
            d += 4 * col;
            p += 3 * col;
         }
#endif
#if defined(__SSE2__)
         /* Four pixels from a 16-byte load while the row has sixteen bytes left. */
         for (; col + 6 <= tw; col += 4, d += 16, p += 12) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), Pixels24Of4(p));
         }
#endif
         for (; col + 1 < tw; col++, d += 4, p += 3) {
            uint32_t v = Pixel24Of(p);
            memcpy(d, &v, 4);
         }
         PutPixel<B, C>(d, p);
         p += 3;
      } else {
         memcpy(dst, p, (size_t)tw * B);
         p += (size_t)tw * B;
      }
   }
}

/*
 * The pixels of count indices of Bits bits from the high end of byte;
 * false on an index past the palette.
 */
template <int B, uint32_t Bits, bool Check>
inline bool
PutIndices(uint8_t *d, uint32_t byte, uint32_t count, const uint8_t (*palette)[4],
           uint32_t paletteSize)
{
   constexpr uint32_t kMask = (1u << Bits) - 1;
   for (uint32_t k = 0; k < count; k++, d += B) {
      uint32_t index = (byte >> (8 - Bits * (k + 1))) & kMask;
      if (Check && index >= paletteSize) {
         return false;
      }
      memcpy(d, palette[index], B);
   }
   return true;
}

#if defined(__SSE2__)
/*
 * The eight 32-bit pixels of one byte of 1-bit indices (the high bit first) into a
 * two-colour palette: each lane's bit selects the second colour.
 */
inline void
PutBits32(uint8_t *d, uint32_t byte, __m128i first, __m128i second)
{
   const __m128i bitsLow = _mm_set_epi32(0x10, 0x20, 0x40, 0x80);
   const __m128i bitsHigh = _mm_set_epi32(0x01, 0x02, 0x04, 0x08);
   const __m128i all = _mm_set1_epi32((int)byte);
   __m128i low = _mm_cmpeq_epi32(_mm_and_si128(all, bitsLow), bitsLow);
   __m128i high = _mm_cmpeq_epi32(_mm_and_si128(all, bitsHigh), bitsHigh);
   _mm_storeu_si128(reinterpret_cast<__m128i *>(d),
                    _mm_or_si128(_mm_and_si128(low, second), _mm_andnot_si128(low, first)));
   _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16),
                    _mm_or_si128(_mm_and_si128(high, second), _mm_andnot_si128(high, first)));
}
#endif

/*
 * A packed palette tile of Bits bits an index, rows padded to a byte; false on a bad index
 * (looked for only with Check).
 */
template <int B, uint32_t Bits, bool Check>
bool
ZrlePackedRows(RfbEngine *e, uint8_t *dst, const uint8_t *p, uint32_t tw, uint32_t th,
               const uint8_t (*palette)[4], uint32_t paletteSize)
{
   constexpr uint32_t kPerByte = 8 / Bits;
   const uint32_t rowBytes = (tw * Bits + 7) / 8;
#if defined(__SSE2__)
   __m128i first = _mm_setzero_si128(), second = _mm_setzero_si128();
   if constexpr (B == 4 && Bits == 1 && !Check) {
      uint32_t v0, v1;
      memcpy(&v0, palette[0], 4);
      memcpy(&v1, palette[1], 4);
      first = _mm_set1_epi32((int)v0);
      second = _mm_set1_epi32((int)v1);
   }
#endif
   for (uint32_t row = 0; row < th; row++, dst += e->stride) {
      const uint8_t *src = p + (size_t)row * rowBytes;
      uint8_t *d = dst;
      uint32_t col = 0;
      /* Whole bytes with a count the compiler knows, then the row's last part of one. */
      for (; col + kPerByte <= tw; col += kPerByte, d += kPerByte * B) {
#if defined(__SSE2__)
         if constexpr (B == 4 && Bits == 1 && !Check) {
            PutBits32(d, *src++, first, second);
            continue;
         }
#endif
         if (!PutIndices<B, Bits, Check>(d, *src++, kPerByte, palette, paletteSize)) {
            return false;
         }
      }
      if (col < tw && !PutIndices<B, Bits, Check>(d, *src, tw - col, palette, paletteSize)) {
         return false;
      }
   }
   return true;
}

/* A packed palette tile; an index past the palette is looked for only where the bits hold one. */
template <int B, uint32_t Bits>
bool
ZrlePackedAs(RfbEngine *e, uint8_t *dst, const uint8_t *p, uint32_t tw, uint32_t th,
             const uint8_t (*palette)[4], uint32_t paletteSize)
{
   if (paletteSize >= (1u << Bits)) {
      return ZrlePackedRows<B, Bits, false>(e, dst, p, tw, th, palette, paletteSize);
   }
   return ZrlePackedRows<B, Bits, true>(e, dst, p, tw, th, palette, paletteSize);
}

/* A packed palette tile: 1, 2 or 4 bits an index, rows padded to a byte; false on a bad index. */
template <int B>
bool
ZrlePacked(RfbEngine *e, uint8_t *dst, const uint8_t *p, uint32_t tw, uint32_t th,
           uint32_t bits, const uint8_t (*palette)[4], uint32_t paletteSize)
{
   switch (bits) {
   case 1: return ZrlePackedAs<B, 1>(e, dst, p, tw, th, palette, paletteSize);
   case 2: return ZrlePackedAs<B, 2>(e, dst, p, tw, th, palette, paletteSize);
   default: return ZrlePackedAs<B, 4>(e, dst, p, tw, th, palette, paletteSize);
   }
}

/* Walks a tile's pixels in order: left to right, then the next row. */
template <int B>
struct TileCursor {
   uint32_t stride, tw, col;
   uint8_t *row, *dst;

   TileCursor(RfbEngine *e, uint8_t *first, uint32_t w)
      : stride(e->stride), tw(w), col(0), row(first), dst(first)
   {
   }
   void Put(const uint8_t *pixel)
   {
      memcpy(dst, pixel, B);
      dst += B;
      if (++col == tw) {
         col = 0;
         row += stride;
         dst = row;
      }
   }
};

/*
 * One ZRLE tile of tw x th pixels at x0, y0 from the inflated bytes at p (end the first past them),
 * B bytes a pixel and C a compressed one, with p moved past it; ZRLE_DONE once decoded.
 */
template <int B, int C>
ZrleResult
ZrleTileAs(RfbEngine *e, uint32_t x0, uint32_t y0, uint32_t tw, uint32_t th, const uint8_t *&p,
           const uint8_t *end)
{
   uint8_t *first = PixelAt(e, x0, y0);
   /* A compressed pixel as a whole pixel of the frame buffer (the high byte 0). */
   auto readPixel = [&](uint8_t *out) -> bool {
      if (end - p < C) {
         return false;
      }
      out[3] = 0;
      memcpy(out, p, (size_t)C);
      p += C;
      return true;
   };
   uint8_t pixel[4] = {0, 0, 0, 0};
   uint8_t palette[128][4];
   if (p >= end) {
      return ZRLE_SHORT;
   }
   uint8_t kind = *p++;
   bool rle = (kind & 0x80) != 0;
   uint32_t paletteSize = kind & 0x7F;
   if (kind == 0) {
      if ((size_t)(end - p) < (size_t)tw * th * C) {
         return ZRLE_SHORT;
      }
      ZrleRaw<B, C>(e, first, p, tw, th);
      p += (size_t)tw * th * C;
      return ZRLE_DONE;
   }
   if (kind == 1) {
      if (!readPixel(pixel)) {
         return ZRLE_SHORT;
      }
      FillRows<B>(e, x0, y0, tw, th, pixel);
      return ZRLE_DONE;
   }
   if (kind == 129 || (paletteSize > 16 && !rle) || (rle && kind != 128 && paletteSize < 2)) {
      return ZRLE_BAD;
   }
   for (uint32_t i = 0; i < paletteSize; i++) {
      if (!readPixel(palette[i])) {
         return ZRLE_SHORT;
      }
   }
   if (!rle) {
      uint32_t bits = paletteSize <= 2 ? 1 : paletteSize <= 4 ? 2 : 4;
      uint32_t rowBytes = (tw * bits + 7) / 8;
      if ((size_t)(end - p) < (size_t)rowBytes * th) {
         return ZRLE_SHORT;
      }
      if (!ZrlePacked<B>(e, first, p, tw, th, bits, palette, paletteSize)) {
         return ZRLE_BAD;
      }
      p += (size_t)rowBytes * th;
      return ZRLE_DONE;
   }
   /* Run-length: plain (128) or palette (130-255). */
   TileCursor<B> cursor(e, first, tw);
   uint32_t total = tw * th, done = 0;
   while (done < total) {
      const uint8_t *value;
      if (kind == 128) {
         if (!readPixel(pixel)) {
            return ZRLE_SHORT;
         }
         value = pixel;
      } else {
         if (p >= end) {
            return ZRLE_SHORT;
         }
         uint8_t index = *p++;
         bool run = (index & 0x80) != 0;
         index &= 0x7F;
         if (index >= paletteSize) {
            return ZRLE_BAD;
         }
         value = palette[index];
         if (!run) {
            cursor.Put(value);
            done++;
            continue;
         }
      }
      uint32_t length = 1;
      for (;;) {
         if (p >= end) {
            return ZRLE_SHORT;
         }
         uint8_t b = *p++;
         length += b;
         if (b != 255) {
            break;
         }
         if (length > total) {
            return ZRLE_BAD;
         }
      }
      if (length > total - done) {
         return ZRLE_BAD;
      }
      for (uint32_t i = 0; i < length; i++) {
         cursor.Put(value);
      }
      done += length;
   }
   return ZRLE_DONE;
}

/*
 * The ZRLE rectangle's tiles, from its next one on, that the n inflated bytes at p hold
 * whole; *used is set to the bytes of the tiles decoded.
 */
template <int B, int C>
ZrleResult
ZrleTilesAs(RfbEngine *e, const uint8_t *p, size_t n, size_t *used)
{
   const uint8_t *start = p, *end = p + n;
   ZrleResult result = ZRLE_DONE;
   for (; e->zty < e->rh; e->zty += 64, e->ztx = 0) {
      uint32_t th = std::min<uint32_t>(64, e->rh - e->zty);
      for (; e->ztx < e->rw; e->ztx += 64) {
         uint32_t tw = std::min<uint32_t>(64, e->rw - e->ztx);
         const uint8_t *tile = p;
         result = ZrleTileAs<B, C>(e, e->rx + e->ztx, e->ry + e->zty, tw, th, p, end);
         if (result != ZRLE_DONE) {
            *used = (size_t)(tile - start);
            return result;
         }
      }
   }
   *used = (size_t)(p - start);
   return ZRLE_DONE;
}

/*
 * Carries the stream's sum over the produced bytes inflate made of the taken bytes of input;
 * false when the stream ended (zlib has read its check value, the last four bytes taken)
 * with a check value that is not the sum.
 */
bool
ZrleSumMatches(RfbEngine *e, bool ended, const uint8_t *input, size_t taken)
{
   uint8_t *last = e->zlast;
   if (taken >= 4) {
      memcpy(last, input + taken - 4, 4);
   } else {
      memmove(last, last + taken, 4 - taken);
      memcpy(last + 4 - taken, input, taken);
   }
   if (!ended) {
      return true;
   }
   uint32_t check = (uint32_t)last[0] << 24 | (uint32_t)last[1] << 16 |
                    (uint32_t)last[2] << 8 | last[3];
   return check == e->zsum;
}

/* The ZRLE rectangle's tiles that the n inflated bytes at p hold whole (ZrleTilesAs). */
ZrleResult
ZrleTiles(RfbEngine *e, const uint8_t *p, size_t n, size_t *used)
{
   switch (e->bpp) {
   case 4:
      if (e->format.bitsPerPixel == 32 && e->format.depth <= 24 && e->format.trueColour) {
         return ZrleTilesAs<4, 3>(e, p, n, used);
      }
      return ZrleTilesAs<4, 4>(e, p, n, used);
   case 3: return ZrleTilesAs<3, 3>(e, p, n, used);
   case 2: return ZrleTilesAs<2, 2>(e, p, n, used);
   default: return ZrleTilesAs<1, 1>(e, p, n, used);
   }
}

/*
 * Inflates the n bytes of a ZRLE rectangle's data at input into the window, a part at a
 * time, summing each part and decoding the tiles it completes while they are in the cache;
 * the bytes of a tile not yet whole move to the window's start. False if the stream does
 * not inflate: an inflate error, more output than the rectangle can have with input left,
 * or a check value that is not the sum.
 */
bool
ZrleInflate(RfbEngine *e, const uint8_t *input, uint32_t n)
{
   /* The largest a rectangle can inflate to: every tile raw, its kind byte first. */
   size_t tiles = (size_t)((e->rw + 63) / 64) * ((e->rh + 63) / 64);
   size_t bound = tiles + (size_t)e->rw * e->rh * e->bpp + 1;
   uint8_t *window = e->zout.data();
   e->zs.next_in = const_cast<uint8_t *>(input);
   e->zs.avail_in = n;
   int rc;
   do {
      size_t space = std::min(kZrleWindow - e->zhave, bound - e->zmade);
      e->zs.next_out = window + e->zhave;
      e->zs.avail_out = (uInt)space;
      rc = inflate(&e->zs, Z_SYNC_FLUSH);
      size_t got = space - e->zs.avail_out;
      e->zsum = RfbChecksum_Adler32(e->zsum, window + e->zhave, got);
      e->zmade += got;
      if (e->ztiles != ZRLE_SHORT) {
         continue;
      }
      size_t have = e->zhave + got, used = 0;
      e->ztiles = ZrleTiles(e, window, have, &used);
      e->zhave = 0;
      if (e->ztiles == ZRLE_SHORT) {
         memmove(window, window + used, have - used);
         e->zhave = have - used;
      }
   } while (rc == Z_OK && e->zs.avail_out == 0 && e->zmade < bound);
   return (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END) && e->zs.avail_in == 0 &&
          ZrleSumMatches(e, rc == Z_STREAM_END, input, n);
}

/* Asks for the ZRLE rectangle's next part of data. */
void
AskZrle(RfbEngine *e)
{
   uint32_t size = std::min(e->zleft, kZrleAsk);
   e->zleft -= size;
   Ask(e, S_ZRLE_DATA, size);
}

void
StartRect(RfbEngine *e)
{
   const uint8_t *h = e->in.data();
   e->rx = RfbWire_Get16(h);
   e->ry = RfbWire_Get16(h + 2);
   e->rw = RfbWire_Get16(h + 4);
   e->rh = RfbWire_Get16(h + 6);
   e->encoding = (int32_t)RfbWire_Get32(h + 8);
   if (std::find(e->seenEncodings.begin(), e->seenEncodings.end(), e->encoding) ==
       e->seenEncodings.end()) {
      e->seenEncodings.push_back(e->encoding);
      Log_Message("RFB: the server sends rectangles in encoding %d.\n", e->encoding);
   }
   switch (e->encoding) {
   case RFB_ENCODING_DESKTOP_SIZE:
      e->width = e->rw;
      e->height = e->rh;
      e->fb = nullptr;
      if (e->cb.resized != nullptr) {
         e->cb.resized(e->ctx, e->rw, e->rh, &e->format, 0);
      } else {
         e->cb.newFrameBuffer(e->ctx, e->rw, e->rh, &e->format, 0);
      }
      if (e->state == S_FAILED) {
         return;
      }
      NextRect(e);
      return;
   case RFB_ENCODING_CURSOR: {
      if (e->rw > kMaxCursorSide || e->rh > kMaxCursorSide) {
         Fail(e, RFB_STATUS_PROTOCOL, "a cursor larger than the engine takes");
         return;
      }
      uint32_t size = (uint32_t)e->rw * e->rh * e->bpp + (uint32_t)((e->rw + 7) / 8) * e->rh;
      if (size == 0) {
         NextRect(e);
         return;
      }
      Ask(e, S_CURSOR, size);
      return;
   }
   default:
      break;
   }
   if (e->rw == 0 || e->rh == 0) {
      if (e->encoding == RFB_ENCODING_RRE) {
         Ask(e, S_RRE_HEADER, 4 + (uint32_t)e->bpp);
         return;
      }
      if (e->encoding == RFB_ENCODING_ZRLE) {
         Ask(e, S_ZRLE_LENGTH, 4);
         return;
      }
      if (e->encoding == RFB_ENCODING_COPYRECT) {
         Ask(e, S_COPYRECT, 4);
         return;
      }
      NextRect(e);
      return;
   }
   if (!RectInside(e, e->rx, e->ry, e->rw, e->rh)) {
      Fail(e, RFB_STATUS_PROTOCOL, "a rectangle outside the frame buffer");
      return;
   }
   switch (e->encoding) {
   case RFB_ENCODING_RAW:
      if (e->rx == 0 && (uint32_t)e->rw * (uint32_t)e->bpp == e->stride) {
         /* Whole rows lie one after the other in the frame buffer: read them in place. */
         e->state = S_RAW_DIRECT;
         e->cb.receive(e->ctx, PixelAt(e, 0, e->ry), (uint32_t)e->rw * e->rh * e->bpp);
         return;
      }
      Ask(e, S_RAW, (uint32_t)e->rw * e->rh * e->bpp);
      return;
   case RFB_ENCODING_COPYRECT:
      Ask(e, S_COPYRECT, 4);
      return;
   case RFB_ENCODING_RRE:
      Ask(e, S_RRE_HEADER, 4 + (uint32_t)e->bpp);
      return;
   case RFB_ENCODING_HEXTILE:
      e->tx = e->ty = 0;
      memset(e->background, 0, sizeof e->background);
      memset(e->foreground, 0, sizeof e->foreground);
      HextileNextTile(e);
      return;
   case RFB_ENCODING_ZRLE:
      Ask(e, S_ZRLE_LENGTH, 4);
      return;
   default:
      Fail(e, RFB_STATUS_PROTOCOL, "a rectangle in an encoding that was not asked for");
      return;
   }
}

void
NextRect(RfbEngine *e)
{
   if (e->state == S_FAILED) {
      return;
   }
   if (e->rectsLeft == 0) {
      e->cb.updateComplete(e->ctx);
      if (e->state != S_FAILED) {
         AskMessage(e);
      }
      return;
   }
   e->rectsLeft--;
   Ask(e, S_RECT_HEADER, 12);
}

void
HandleVendor(RfbEngine *e)
{
   const uint8_t *b = e->in.data();
   uint32_t n = (uint32_t)e->in.size();
   auto region = [&](void (*fn)(void *, int32_t, int32_t, int32_t, int32_t)) {
      if (n >= 8 && fn != nullptr) {
         fn(e->ctx, RfbWire_Get16(b), RfbWire_Get16(b + 2), RfbWire_Get16(b + 4),
            RfbWire_Get16(b + 6));
      }
   };
   switch (e->vendorSubtype) {
   case RFB_VENDOR_CURSOR_POSITION:
      if (n >= 8 && e->cb.cursorPosition != nullptr) {
         e->cb.cursorPosition(e->ctx, (int32_t)RfbWire_Get32(b), (int32_t)RfbWire_Get32(b + 4));
      }
      break;
   case RFB_VENDOR_CURSOR_STATE_MSG:
      if (n >= 4 && e->cb.cursorState != nullptr) {
         e->cb.cursorState(e->ctx, RfbWire_Get32(b));
      }
      break;
   case RFB_VENDOR_VALUES3:
      if (n >= 12 && e->cb.values3 != nullptr) {
         e->cb.values3(e->ctx, RfbWire_Get32(b), RfbWire_Get32(b + 4), RfbWire_Get32(b + 8));
      }
      break;
   case RFB_VENDOR_VALUES2:
      if (n >= 8 && e->cb.values2 != nullptr) {
         e->cb.values2(e->ctx, RfbWire_Get32(b), RfbWire_Get32(b + 4));
      }
      break;
   case RFB_VENDOR_VALUES1:
      if (n >= 4 && e->cb.values1 != nullptr) {
         e->cb.values1(e->ctx, RfbWire_Get32(b));
      }
      break;
   case RFB_VENDOR_NOTICE:
      if (n >= 4 && e->cb.notice != nullptr) {
         e->cb.notice(e->ctx, RfbWire_Get32(b));
      }
      break;
   case RFB_VENDOR_UPDATE_REGION:
      region(e->cb.updateRegion);
      break;
   case RFB_VENDOR_UPDATE_REGION2:
      region(e->cb.updateRegion2);
      break;
   case RFB_VENDOR_UPDATE_REGION3:
      region(e->cb.updateRegion3);
      break;
   case RFB_VENDOR_UPDATE_COMPLETE:
      e->cb.updateComplete(e->ctx);
      break;
   case RFB_VENDOR_VIDEO_FRAME: {
      if (n < RFB_VENDOR_VIDEO_HEADER_SIZE || e->cb.videoFrame == nullptr) {
         break;
      }
      RfbVideoFrame f = {};
      f.streamIndex = b[0];
      f.active = b[1] != 0;
      f.type = b[2];
      f.keyColour = (int32_t)RfbWire_Get32(b + 4);
      f.width = RfbWire_Get16(b + 8);
      f.height = RfbWire_Get16(b + 10);
      f.dstX = RfbWire_Get16(b + 12);
      f.dstY = RfbWire_Get16(b + 14);
      f.dstWidth = RfbWire_Get16(b + 16);
      f.dstHeight = RfbWire_Get16(b + 18);
      uint32_t length = RfbWire_Get32(b + 20);
      uint32_t have = n - RFB_VENDOR_VIDEO_HEADER_SIZE;
      f.length = std::min(length, have);
      f.data = b + RFB_VENDOR_VIDEO_HEADER_SIZE;
      if (f.active) {
         /* The frame's planes must all lie in its data before anyone reads them. */
         uint64_t need = 0;
         uint64_t w = f.width, h = f.height;
         if (f.type == 1 || f.type == 3) {
            need = 2 * w * h;
         } else if (f.type == 2) {
            uint64_t luma = (w + 3) & ~3ull;
            uint64_t chroma = ((w / 2) + 3) & ~3ull;
            need = luma * h + 2 * chroma * (h / 2);
         }
         if (f.length < need) {
            Log_Warning("RFB: a video frame of type %u, %u x %u, has %u bytes of %llu; dropped.\n",
                        f.type, f.width, f.height, f.length, (unsigned long long)need);
            break;
         }
      }
      e->cb.videoFrame(e->ctx, &f);
      break;
   }
   default:
      break;
   }
}

void
ProcessMessage(RfbEngine *e)
{
   switch (e->in[0]) {
   case 0:
      Ask(e, S_UPDATE_HEADER, 3);
      return;
   case 1:
      Ask(e, S_COLOUR_MAP_HEADER, 5);
      return;
   case 2:   /* Bell */
      AskMessage(e);
      return;
   case 3:
      Ask(e, S_CUT_HEADER, 7);
      return;
   case RFB_MSG_VENDOR:
      Ask(e, S_VENDOR_HEADER, 3);
      return;
   default:
      Fail(e, RFB_STATUS_PROTOCOL, "an unknown server message");
      return;
   }
}

void
ProcessServerInit(RfbEngine *e)
{
   const uint8_t *b = e->in.data();
   e->width = RfbWire_Get16(b);
   e->height = RfbWire_Get16(b + 2);
   RfbPixelFormat server;
   RfbPixelFormat_Read(b + 4, &server);
   uint32_t nameLength = RfbWire_Get32(b + 20);
   e->format = server;
   if (RfbPixelFormat_IsAccepted(&server)) {
      RfbPixelFormat canonical = CanonicalFormat(server);
      if (!SameFormat(canonical, server)) {
         uint8_t msg[20] = {0};
         RfbPixelFormat_Write(&canonical, msg + 4);
         Send(e, msg, sizeof msg);
         e->format = canonical;
      }
   }
   if (nameLength > kMaxName) {
      Fail(e, RFB_STATUS_PROTOCOL, "a desktop name longer than the engine takes");
      return;
   }
   if (nameLength == 0) {
      e->in.clear();
      e->state = S_NAME;
      RfbEngine_Process(e);
      return;
   }
   Ask(e, S_NAME, nameLength);
}

}  // namespace

RfbEngine *
RfbEngine_Create(RfbEngineSendFn send, void *sendContext)
{
   RfbEngine *e = new (std::nothrow) RfbEngine();
   if (e == nullptr) {
      return nullptr;
   }
   e->send = send;
   e->sendContext = sendContext;
   e->encodings.assign(std::begin(kDefaultEncodings), std::end(kDefaultEncodings));
   e->state = S_VERSION;
   return e;
}

void
RfbEngine_Destroy(RfbEngine *e)
{
   if (e == nullptr) {
      return;
   }
   if (e->zsReady) {
      inflateEnd(&e->zs);
   }
   delete e;
}

int
RfbEngine_Check(const RfbEngine *e)
{
   return e != nullptr && e->state != S_FAILED ? RFB_STATUS_OK : RFB_STATUS_PROTOCOL;
}

int
RfbEngine_SetCallbacks(RfbEngine *e, const RfbEngineCallbacks *callbacks, void *ctx)
{
   if (callbacks->receive == nullptr || callbacks->error == nullptr ||
       callbacks->newFrameBuffer == nullptr || callbacks->updateRegion == nullptr ||
       callbacks->updateComplete == nullptr) {
      return RFB_STATUS_PROTOCOL;
   }
   e->cb = *callbacks;
   e->ctx = ctx;
   e->haveCallbacks = true;
   return RFB_STATUS_OK;
}

int
RfbEngine_GetEncodings(RfbEngine *e, int32_t *list, uint32_t *count)
{
   uint32_t n = (uint32_t)e->encodings.size();
   if (list == nullptr || *count < n) {
      *count = n;
      return RFB_STATUS_LIST_SMALL;
   }
   std::copy(e->encodings.begin(), e->encodings.end(), list);
   *count = n;
   return RFB_STATUS_OK;
}

void
RfbEngine_SetEncodings(RfbEngine *e, const int32_t *list, uint32_t count)
{
   e->encodings.assign(list, list + count);
}

void
RfbEngine_Start(RfbEngine *e)
{
   e->ready = false;
   e->fb = nullptr;
   e->seenEncodings.clear();
   if (e->zsReady) {
      inflateEnd(&e->zs);
      e->zsReady = false;
   }
   Ask(e, S_VERSION, 12);
}

bool
RfbEngine_Ready(const RfbEngine *e)
{
   return e->ready;
}

const char *
RfbEngine_DesktopName(const RfbEngine *e)
{
   return e->name.c_str();
}

int
RfbEngine_SetFrameBuffer(RfbEngine *e, const RfbPixelFormat *format, uint8_t *buffer,
                         uint32_t stride, uint16_t width, uint16_t height)
{
   int32_t depth, bits, mapped;
   if (!RfbEngine_FormatInfo(format, &depth, &bits, &mapped) ||
       stride < (uint32_t)width * (uint32_t)(bits / 8)) {
      return RFB_STATUS_FRAMEBUFFER;
   }
   e->format = *format;
   e->bpp = bits / 8;
   e->fb = buffer;
   e->stride = stride;
   e->width = width;
   e->height = height;
   return RFB_STATUS_OK;
}

bool
RfbEngine_FormatInfo(const RfbPixelFormat *format, int32_t *depth, int32_t *bitsPerPixel,
                     int32_t *colourMapped)
{
   if (!RfbPixelFormat_IsAccepted(format)) {
      return false;
   }
   *bitsPerPixel = format->bitsPerPixel;
   *colourMapped = format->trueColour ? 0 : 1;
   switch (format->bitsPerPixel) {
   case 8:
      if (format->trueColour) {
         return false;   /* asked to be 5:6:5 at the handshake */
      }
      *depth = 8;
      return true;
   case 16:
      *depth = format->depth;
      return true;
   case 24:
      *depth = 24;
      return true;
   default:
      *depth = 32;
      return true;
   }
}

const char *
RfbEngine_StatusText(int status)
{
   switch (status) {
   case RFB_STATUS_OK: return "Success";
   case RFB_STATUS_FRAMEBUFFER: return "The frame buffer could not be set up";
   case RFB_STATUS_MODE: return "The display mode was refused";
   case RFB_STATUS_PROTOCOL: return "The server broke the RFB protocol";
   case RFB_STATUS_SECURITY: return "The server refused the connection";
   case RFB_STATUS_VERSION: return "The server's RFB version is not supported";
   case RFB_STATUS_NO_MEMORY: return "Out of memory";
   case RFB_STATUS_COLOUR_MAP: return "A colour map entry lies outside the colour map";
   case RFB_STATUS_LIST_SMALL: return "The list buffer is too small";
   case RFB_STATUS_QUEUE_FULL: return "Too much is waiting to be sent to the server";
   default: return "Unknown RFB status";
   }
}

void
RfbEngine_Process(RfbEngine *e)
{
   const uint8_t *b = e->in.data();
   uint32_t n = (uint32_t)e->in.size();
   switch (e->state) {
   case S_VERSION: {
      int major = 0, minor = 0;
      char text[13];
      memcpy(text, b, 12);
      text[12] = '\0';
      if (sscanf(text, "RFB %03d.%03d\n", &major, &minor) != 2 || major != 3 || minor < 3) {
         Fail(e, RFB_STATUS_VERSION, "the server's version text is not RFB 3.x");
         return;
      }
      e->minor = minor >= 8 ? 8 : minor >= 7 ? 7 : 3;
      char reply[13];
      snprintf(reply, sizeof reply, "RFB 003.%03d\n", e->minor);
      Send(e, reinterpret_cast<const uint8_t *>(reply), 12);
      Ask(e, e->minor == 3 ? S_SECURITY33 : S_TYPE_COUNT, e->minor == 3 ? 4 : 1);
      return;
   }
   case S_SECURITY33: {
      uint32_t type = RfbWire_Get32(b);
      if (type == 1) {
         AskServerInit(e);
      } else if (type == 0) {
         AskReason(e);
      } else {
         Fail(e, RFB_STATUS_SECURITY, "the server asks for a security type other than None");
      }
      return;
   }
   case S_TYPE_COUNT:
      if (b[0] == 0) {
         AskReason(e);
         return;
      }
      Ask(e, S_TYPES, b[0]);
      return;
   case S_TYPES: {
      if (std::find(b, b + n, 1) == b + n) {
         Fail(e, RFB_STATUS_SECURITY, "the server does not offer the security type None");
         return;
      }
      uint8_t choice = 1;
      Send(e, &choice, 1);
      if (e->minor == 8) {
         Ask(e, S_RESULT, 4);
      } else {
         AskServerInit(e);
      }
      return;
   }
   case S_RESULT:
      if (RfbWire_Get32(b) == 0) {
         AskServerInit(e);
      } else {
         AskReason(e);
      }
      return;
   case S_REASON_LENGTH: {
      uint32_t length = std::min(RfbWire_Get32(b), kMaxReason);
      if (length == 0) {
         Fail(e, RFB_STATUS_SECURITY, "the server refused the connection");
         return;
      }
      Ask(e, S_REASON, length);
      return;
   }
   case S_REASON: {
      std::string reason(reinterpret_cast<const char *>(b), n);
      Log_Message("RFB: the server refused: \"%s\".\n", reason.c_str());
      Fail(e, RFB_STATUS_SECURITY, "the server refused the connection");
      return;
   }
   case S_SERVER_INIT:
      ProcessServerInit(e);
      return;
   case S_NAME:
      e->name.assign(n != 0 ? reinterpret_cast<const char *>(b) : "", n);
      Log_Message("RFB: desktop \"%s\", %u x %u, %u bits a pixel.\n", e->name.c_str(), e->width,
                  e->height, e->format.bitsPerPixel);
      e->ready = true;
      e->cb.newFrameBuffer(e->ctx, e->width, e->height, &e->format, 0);
      if (e->state != S_FAILED) {
         AskMessage(e);
      }
      return;
   case S_MESSAGE:
      ProcessMessage(e);
      return;
   case S_UPDATE_HEADER:
      e->rectsLeft = RfbWire_Get16(b + 1);
      NextRect(e);
      return;
   case S_RECT_HEADER:
      StartRect(e);
      return;
   case S_RAW:
      CopyRows(e, e->rx, e->ry, e->rw, e->rh, b);
      Damage(e, e->rx, e->ry, e->rw, e->rh);
      NextRect(e);
      return;
   case S_RAW_DIRECT:
      Damage(e, e->rx, e->ry, e->rw, e->rh);
      NextRect(e);
      return;
   case S_COPYRECT: {
      uint32_t sx = RfbWire_Get16(b), sy = RfbWire_Get16(b + 2);
      if (e->rw == 0 || e->rh == 0) {
         NextRect(e);
         return;
      }
      if (!RectInside(e, sx, sy, e->rw, e->rh)) {
         Fail(e, RFB_STATUS_PROTOCOL, "a copy from outside the frame buffer");
         return;
      }
      size_t rowBytes = (size_t)e->rw * e->bpp;
      if (sy < e->ry) {
         for (uint32_t row = e->rh; row-- > 0;) {
            memmove(PixelAt(e, e->rx, e->ry + row), PixelAt(e, sx, sy + row), rowBytes);
         }
      } else {
         for (uint32_t row = 0; row < e->rh; row++) {
            memmove(PixelAt(e, e->rx, e->ry + row), PixelAt(e, sx, sy + row), rowBytes);
         }
      }
      Damage(e, e->rx, e->ry, e->rw, e->rh);
      NextRect(e);
      return;
   }
   case S_RRE_HEADER:
      e->subrects = RfbWire_Get32(b);
      memcpy(e->background, b + 4, (size_t)e->bpp);
      if (e->rw != 0 && e->rh != 0) {
         FillRect(e, e->rx, e->ry, e->rw, e->rh, e->background);
      }
      if (e->subrects == 0) {
         Damage(e, e->rx, e->ry, e->rw, e->rh);
         NextRect(e);
         return;
      }
      if (e->subrects > (uint32_t)e->rw * e->rh) {
         Fail(e, RFB_STATUS_PROTOCOL, "more subrectangles than pixels");
         return;
      }
      Ask(e, S_RRE_SUBRECTS, e->subrects * (8u + (uint32_t)e->bpp));
      return;
   case S_RRE_SUBRECTS: {
      for (uint32_t i = 0; i < e->subrects; i++) {
         const uint8_t *s = b + i * (8u + (uint32_t)e->bpp);
         const uint8_t *v = s + e->bpp;
         uint32_t x = RfbWire_Get16(v), y = RfbWire_Get16(v + 2);
         uint32_t w = RfbWire_Get16(v + 4), h = RfbWire_Get16(v + 6);
         if (x + w > e->rw || y + h > e->rh) {
            Fail(e, RFB_STATUS_PROTOCOL, "a subrectangle outside its rectangle");
            return;
         }
         FillRect(e, e->rx + x, e->ry + y, w, h, s);
      }
      Damage(e, e->rx, e->ry, e->rw, e->rh);
      NextRect(e);
      return;
   }
   case S_HEXTILE_KIND: {
      uint8_t kind = b[0];
      e->tileKind = kind;
      uint32_t need = 0;
      if (kind & 1) {
         need = (uint32_t)e->tw * e->th * e->bpp;
      } else {
         need = ((kind & 2) ? e->bpp : 0) + ((kind & 4) ? e->bpp : 0) + ((kind & 8) ? 1 : 0);
      }
      if (need == 0) {
         FillRect(e, e->rx + e->tx, e->ry + e->ty, e->tw, e->th, e->background);
         HextileAdvance(e);
         return;
      }
      Ask(e, S_HEXTILE_HEAD, need);
      return;
   }
   case S_HEXTILE_HEAD: {
      uint32_t x0 = e->rx + e->tx, y0 = e->ry + e->ty;
      if (e->tileKind & 1) {
         CopyRows(e, x0, y0, e->tw, e->th, b);
         HextileAdvance(e);
         return;
      }
      const uint8_t *p = b;
      if (e->tileKind & 2) {
         memcpy(e->background, p, (size_t)e->bpp);
         p += e->bpp;
      }
      if (e->tileKind & 4) {
         memcpy(e->foreground, p, (size_t)e->bpp);
         p += e->bpp;
      }
      FillRect(e, x0, y0, e->tw, e->th, e->background);
      if (!(e->tileKind & 8) || *p == 0) {
         HextileAdvance(e);
         return;
      }
      e->subrects = *p;
      uint32_t each = (e->tileKind & 16) ? 2u + (uint32_t)e->bpp : 2u;
      Ask(e, S_HEXTILE_SUBRECTS, e->subrects * each);
      return;
   }
   case S_HEXTILE_SUBRECTS: {
      bool coloured = (e->tileKind & 16) != 0;
      const uint8_t *p = b;
      for (uint32_t i = 0; i < e->subrects; i++) {
         const uint8_t *colour = e->foreground;
         if (coloured) {
            colour = p;
            p += e->bpp;
         }
         uint32_t x = p[0] >> 4, y = p[0] & 15, w = (p[1] >> 4) + 1u, h = (p[1] & 15) + 1u;
         p += 2;
         if (x + w > e->tw || y + h > e->th) {
            Fail(e, RFB_STATUS_PROTOCOL, "a hextile subrectangle outside its tile");
            return;
         }
         FillRect(e, e->rx + e->tx + x, e->ry + e->ty + y, w, h, colour);
      }
      HextileAdvance(e);
      return;
   }
   case S_ZRLE_LENGTH: {
      uint32_t length = RfbWire_Get32(b);
      /* Compressed data is never much longer than the rectangle's raw tiles. */
      uint64_t raw = (uint64_t)((e->rw + 63) / 64) * ((e->rh + 63) / 64) +
                     (uint64_t)e->rw * e->rh * (uint64_t)e->bpp;
      if (length > kMaxZrle || length > 2 * raw + 4096) {
         Fail(e, RFB_STATUS_PROTOCOL, "a ZRLE rectangle longer than the engine takes");
         return;
      }
      if (length == 0) {
         NextRect(e);
         return;
      }
      e->zleft = length;
      e->zhave = 0;
      e->zmade = 0;
      e->ztx = e->zty = 0;
      /* A rectangle of no pixels has no tiles: its bytes only carry the stream on. */
      e->ztiles = e->rw != 0 && e->rh != 0 ? ZRLE_SHORT : ZRLE_DONE;
      AskZrle(e);
      return;
   }
   case S_ZRLE_DATA: {
      if (!e->zsReady) {
         memset(&e->zs, 0, sizeof e->zs);
         if (inflateInit(&e->zs) != Z_OK) {
            Fail(e, RFB_STATUS_NO_MEMORY, "the ZRLE stream cannot start");
            return;
         }
         /* The engine sums the inflated bytes itself, faster (rfbChecksum.h). */
         inflateValidate(&e->zs, 0);
         e->zsReady = true;
         e->zsum = 1;
         memset(e->zlast, 0, sizeof e->zlast);
      }
      if (!e->zout.resize(kZrleWindow)) {
         Fail(e, RFB_STATUS_NO_MEMORY, "no memory for a ZRLE rectangle");
         return;
      }
      if (!ZrleInflate(e, b, n)) {
         Fail(e, RFB_STATUS_PROTOCOL, "a ZRLE rectangle that does not inflate");
         return;
      }
      if (e->zleft != 0) {
         AskZrle(e);
         return;
      }
      if (e->ztiles != ZRLE_DONE) {
         Fail(e, RFB_STATUS_PROTOCOL, "a malformed ZRLE rectangle");
         return;
      }
      Damage(e, e->rx, e->ry, e->rw, e->rh);
      NextRect(e);
      return;
   }
   case S_CURSOR: {
      RfbCursorImage image = {};
      image.width = e->rw;
      image.height = e->rh;
      image.hotX = e->rx;
      image.hotY = e->ry;
      image.bitsPerPixel = e->bpp * 8;
      image.pixels = b;
      image.mask = b + (size_t)e->rw * e->rh * e->bpp;
      if (e->cb.cursorImage != nullptr) {
         e->cb.cursorImage(e->ctx, &image);
      }
      NextRect(e);
      return;
   }
   case S_COLOUR_MAP_HEADER:
      e->mapFirst = RfbWire_Get16(b + 1);
      e->mapCount = RfbWire_Get16(b + 3);
      if (e->mapCount == 0) {
         AskMessage(e);
         return;
      }
      Ask(e, S_COLOUR_MAP, e->mapCount * 6);
      return;
   case S_COLOUR_MAP: {
      std::vector<uint16_t> entries(e->mapCount * 3);
      for (size_t i = 0; i < entries.size(); i++) {
         entries[i] = RfbWire_Get16(b + 2 * i);
      }
      if (e->cb.colourMap != nullptr) {
         e->cb.colourMap(e->ctx, entries.data(), e->mapFirst, e->mapFirst + e->mapCount);
      }
      if (e->state != S_FAILED) {
         AskMessage(e);
      }
      return;
   }
   case S_CUT_HEADER:
      e->cutLeft = RfbWire_Get32(b + 3);
      [[fallthrough]];
   case S_CUT_TEXT:
      /* No slot takes the server's clipboard: it is read in chunks and dropped. */
      if (e->state == S_CUT_TEXT) {
         e->cutLeft -= n;
      }
      if (e->cutLeft == 0) {
         AskMessage(e);
         return;
      }
      Ask(e, S_CUT_TEXT, std::min(e->cutLeft, kMaxCutChunk));
      return;
   case S_VENDOR_HEADER: {
      e->vendorSubtype = b[0];
      uint32_t length = RfbWire_Get16(b + 1);
      if (length < RFB_VENDOR_HEADER_SIZE) {
         Fail(e, RFB_STATUS_PROTOCOL, "a vendor message shorter than its header");
         return;
      }
      e->vendorLength = length - RFB_VENDOR_HEADER_SIZE;
      if (e->vendorLength == 0) {
         e->in.clear();
         HandleVendor(e);
         if (e->state != S_FAILED) {
            AskMessage(e);
         }
         return;
      }
      Ask(e, S_VENDOR_BODY, e->vendorLength);
      return;
   }
   case S_VENDOR_BODY:
      HandleVendor(e);
      if (e->state != S_FAILED) {
         AskMessage(e);
      }
      return;
   case S_FAILED:
      return;
   }
}
