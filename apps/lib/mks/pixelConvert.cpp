/*
 * pixelConvert.cpp --
 *
 *    Pixel and rectangle conversion between the display's depths. A
 *    rectangle runs one row loop specialised for its pair of formats (a
 *    reader, a channel conversion and a writer known at compile time), so
 *    no depth is looked at per pixel; the shifts of the one-byte
 *    true-colour depths are worked out once per rectangle. The widening of
 *    15- and 16-bit pixels to 32 bits runs eight pixels at a time where the
 *    processor has 128-bit integer vectors.
 */
#include "lib/mks/pixelConvert.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/log.h"
#include "misc/panic.h"

namespace {

/* Depth codes of the one-byte true-colour formats and their masks. */
struct TrueColorMasks {
   int depth;
   uint32_t red;
   uint32_t green;
   uint32_t blue;
};

constexpr TrueColorMasks kTrueColorMasks[] = {
   {3, 0x04, 0x20, 0x80},
   {6, 0x06, 0x30, 0xC0},
   {8, 0x07, 0x38, 0xC0},
};

bool
IsTrueColorDepth(int depth)
{
   return depth == 3 || depth == 6 || depth == 8;
}

/*
 * The shifts and masks that bring a source's three channels into a
 * one-byte true-colour depth; a negative shift is a left shift.
 */
struct ChannelPack {
   int shift[3];
   uint32_t mask[3];
};

inline uint32_t
ShiftMask(uint32_t v, int shift, uint32_t mask)
{
   return (shift >= 0 ? v >> shift : v << -shift) & mask;
}

inline uint32_t
Pack(const ChannelPack &p, uint32_t v)
{
   return ShiftMask(v, p.shift[0], p.mask[0]) | ShiftMask(v, p.shift[1], p.mask[1]) |
          ShiftMask(v, p.shift[2], p.mask[2]);
}

/* Source families: the bit positions just above each channel. */
enum class Family { k15, k16, k32 };

void
MakePack(Family family, int dstDepth, ChannelPack *p)
{
   uint32_t masks[3];
   Pixel_TrueColorMasks(dstDepth, masks);
   static const int kTop[3][3] = {{15, 10, 5}, {16, 11, 5}, {24, 16, 8}};
   const int *top = kTop[static_cast<int>(family)];
   for (int i = 0; i < 3; i++) {
      p->mask[i] = masks[i];
      p->shift[i] = Pixel_MaskShift(masks[i], top[i]);
   }
}

inline uint32_t Widen5(uint32_t c) { return c << 3 | c >> 2; }
inline uint32_t Widen6(uint32_t c) { return c << 2 | c >> 4; }

/* Channel conversions of one value; T is the one-byte true-colour target. */
enum class Out { kT, k15, k16, k24, k32 };

template <Family F, Out O>
inline uint32_t
ConvertValue(uint32_t v, const ChannelPack &p)
{
   if constexpr (O == Out::kT) {
      return Pack(p, v);
   } else if constexpr (F == Family::k15) {
      uint32_t r = (v >> 10) & 0x1F, g = (v >> 5) & 0x1F, b = v & 0x1F;
      if constexpr (O == Out::k16) {
         return r << 11 | (g << 1 | g >> 4) << 5 | b;
      } else if constexpr (O == Out::k15) {
         return v;
      } else {
         return Widen5(r) << 16 | Widen5(g) << 8 | Widen5(b);
      }
   } else if constexpr (F == Family::k16) {
      uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
      if constexpr (O == Out::k15) {
         return r << 10 | (g >> 1) << 5 | b;
      } else if constexpr (O == Out::k16) {
         return v;
      } else {
         return Widen5(r) << 16 | Widen6(g) << 8 | Widen5(b);
      }
   } else {
      if constexpr (O == Out::k15) {
         return ((v >> 9) & 0x7C00) | ((v >> 6) & 0x3E0) | ((v >> 3) & 0x1F);
      } else if constexpr (O == Out::k16) {
         return ((v >> 8) & 0xF800) | ((v >> 5) & 0x7E0) | ((v >> 3) & 0x1F);
      } else {
         return v;
      }
   }
}

/* Readers and writers of one pixel of a row; unaligned buffers are fine. */
struct ReadPalette {
   static constexpr size_t kBytes = 1;
   static uint32_t Get(const uint8_t *p, const uint32_t *palette) { return palette[*p]; }
};
struct Read16 {
   static constexpr size_t kBytes = 2;
   static uint32_t Get(const uint8_t *p, const uint32_t *)
   {
      uint16_t v;
      memcpy(&v, p, sizeof v);
      return v;
   }
};
struct Read24 {
   static constexpr size_t kBytes = 3;
   static uint32_t Get(const uint8_t *p, const uint32_t *)
   {
      return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
   }
};
struct Read32 {
   static constexpr size_t kBytes = 4;
   static uint32_t Get(const uint8_t *p, const uint32_t *)
   {
      uint32_t v;
      memcpy(&v, p, sizeof v);
      return v;
   }
};

struct Write8 {
   static constexpr size_t kBytes = 1;
   static void Put(uint8_t *p, uint32_t v) { *p = static_cast<uint8_t>(v); }
};
struct Write16 {
   static constexpr size_t kBytes = 2;
   static void Put(uint8_t *p, uint32_t v)
   {
      uint16_t w = static_cast<uint16_t>(v);
      memcpy(p, &w, sizeof w);
   }
};
struct Write24 {
   static constexpr size_t kBytes = 3;
   static void Put(uint8_t *p, uint32_t v)
   {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
   }
};
struct Write32 {
   static constexpr size_t kBytes = 4;
   static void Put(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
};

/* Bytes between rows: 16- and 32-bit buffers round the stride down. */
size_t
RowBytes(size_t stride, size_t pixelBytes)
{
   if (pixelBytes == 2 || pixelBytes == 4) {
      return stride - stride % pixelBytes;
   }
   return stride;
}

struct RectArgs {
   uint8_t *dst;
   size_t dstStride;
   const uint8_t *src;
   size_t srcStride;
   const uint32_t *palette;
   uint32_t srcX, srcY, dstX, dstY, width, height;
   ChannelPack pack;
};

#if defined(__SSE2__)
/*
 * 16-bit 5:6:5 or 5:5:5 pixels to 0x00RRGGBB, eight at a time in 16-bit lanes: each
 * widened channel is the sum of two masked shifts of the source value (its top bits
 * moved up and repeated below), the blue and green bytes make the low half of a pixel,
 * red its high half.
 */
template <Family F>
inline uint32_t
Row16To32Vector(uint8_t *__restrict out, const uint8_t *__restrict in, uint32_t width)
{
   const __m128i low3 = _mm_set1_epi16(0x0007), top5 = _mm_set1_epi16(0x00F8);
   uint32_t x = 0;
   for (; x + 8 <= width; x += 8) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * x));
      __m128i blue = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 3), top5),
                                  _mm_and_si128(_mm_srli_epi16(v, 2), low3));
      __m128i green, red;
      if constexpr (F == Family::k16) {
         green = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 5), _mm_set1_epi16((short)0xFC00)),
                              _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi16(0x0300)));
         red = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 8), top5), _mm_srli_epi16(v, 13));
      } else {
         green = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi16((short)0xF800)),
                              _mm_and_si128(_mm_slli_epi16(v, 1), _mm_set1_epi16(0x0700)));
         red = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 7), top5),
                            _mm_and_si128(_mm_srli_epi16(v, 12), low3));
      }
      __m128i lowHalf = _mm_or_si128(blue, green);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x), _mm_unpacklo_epi16(lowHalf, red));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x + 16),
                       _mm_unpackhi_epi16(lowHalf, red));
   }
   return x;
}

/*
 * 0x00RRGGBB pixels to 5:6:5 (or 5:5:5 with kFive), eight at a time, the
 * most significant bits of each channel kept as the scalar conversion
 * keeps them. In each 32-bit lane one multiply-add of its two 16-bit
 * halves moves red's top five bits (3..7 of the high half) to 16..20 and
 * blue's (3..7) to 5..9, or 6..10 for 5:5:5; green's top bits already
 * stand where they go (10..15, or 11..15). The wanted 16 bits (5..20, or
 * 6..21) are then shifted to the lane's top and back down arithmetically,
 * so that the signed saturating pack keeps them unchanged.
 */
template <bool kFive>
inline uint32_t
Row32To16Vector(uint8_t *__restrict out, const uint8_t *__restrict in, uint32_t width)
{
   const __m128i redBlue = _mm_set1_epi32(0x00F800F8);
   const __m128i green = _mm_set1_epi32(kFive ? 0xF800 : 0xFC00);
   const __m128i moves = _mm_set1_epi32(kFive ? 0x20000008 : 0x20000004);
   constexpr int kUp = kFive ? 10 : 11;
   uint32_t x = 0;
   for (; x + 8 <= width; x += 8) {
      __m128i half[2];
      for (int i = 0; i < 2; i++) {
         __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * (x + 4 * i)));
         __m128i w = _mm_or_si128(_mm_madd_epi16(_mm_and_si128(v, redBlue), moves),
                                  _mm_and_si128(v, green));
         half[i] = _mm_srai_epi32(_mm_slli_epi32(w, kUp), 16);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * x), _mm_packs_epi32(half[0], half[1]));
   }
   return x;
}
#endif

template <class R, Family F, Out O, class W>
void
RectLoop(const RectArgs &a)
{
   size_t srcRow = RowBytes(a.srcStride, R::kBytes);
   size_t dstRow = RowBytes(a.dstStride, W::kBytes);
   const uint8_t *s = a.src + a.srcY * srcRow + a.srcX * R::kBytes;
   uint8_t *d = a.dst + a.dstY * dstRow + a.dstX * W::kBytes;
   const ChannelPack pack = a.pack;
   const uint32_t *palette = a.palette;
   /* Local copies: stores through the byte pointers could otherwise alias them. */
   const uint32_t width = a.width;
   const uint32_t height = a.height;
   /* Source and destination never overlap: the loop may run several pixels at once. */
   for (uint32_t y = 0; y < height; y++, s += srcRow, d += dstRow) {
      const uint8_t *__restrict in = s;
      uint8_t *__restrict out = d;
      uint32_t x = 0;
#if defined(__SSE2__)
      if constexpr (std::is_same_v<R, Read16> && std::is_same_v<W, Write32> &&
                    (F == Family::k16 || F == Family::k15)) {
         x = Row16To32Vector<F>(out, in, width);
      }
      if constexpr (std::is_same_v<R, Read32> && std::is_same_v<W, Write16> &&
                    F == Family::k32 && (O == Out::k16 || O == Out::k15)) {
         x = Row32To16Vector<O == Out::k15>(out, in, width);
      }
#endif
      for (; x < width; x++) {
         W::Put(out + x * W::kBytes,
                ConvertValue<F, O>(R::Get(in + x * R::kBytes, palette), pack));
      }
   }
}

template <class R, Family F>
bool
RectToAny(int dstDepth, int srcDepth, const RectArgs &a)
{
   if (IsTrueColorDepth(dstDepth)) {
      RectLoop<R, F, Out::kT, Write8>(a);
      return true;
   }
   switch (dstDepth) {
   case 15:
      if (srcDepth == 15) {
         return false;
      }
      RectLoop<R, F, Out::k15, Write16>(a);
      return true;
   case 16:
      if (srcDepth == 16) {
         return false;
      }
      RectLoop<R, F, Out::k16, Write16>(a);
      return true;
   case 24:
      if (srcDepth == 24) {
         return false;
      }
      RectLoop<R, F, Out::k24, Write24>(a);
      return true;
   case 32:
      if (srcDepth == 32) {
         return false;
      }
      RectLoop<R, F, Out::k32, Write32>(a);
      return true;
   default:
      return false;
   }
}

/* A conversion the module does not have: a warning, then an internal error. */
[[noreturn]] void
Refuse(const char *fmt, ...)
{
   char text[160];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   Log_Warning("Pixel: %s.\n", text);
   Panic("Pixel: internal error: %s.\n", text);
}

} // namespace

int
Pixel_MaskShift(uint32_t mask, int bits)
{
   int needed = 0;
   while (mask != 0) {
      needed++;
      mask >>= 1;
   }
   return bits - needed;
}

bool
Pixel_TrueColorMasks(int depth, uint32_t masks[3])
{
   for (const TrueColorMasks &m : kTrueColorMasks) {
      if (m.depth == depth) {
         masks[0] = m.red;
         masks[1] = m.green;
         masks[2] = m.blue;
         return true;
      }
   }
   return false;
}

uint32_t
Pixel_Convert(uint32_t value, int srcDepth, int dstDepth, bool usePalette,
              const uint32_t *palette)
{
   if (usePalette) {
      if (srcDepth != 8 || palette == nullptr) {
         Refuse("a palette source must be 8-bit with a palette, not depth %d", srcDepth);
      }
      value = palette[value & 0xFF];
      srcDepth = 32;
   }
   Family family;
   switch (srcDepth) {
   case 15: family = Family::k15; break;
   case 16: family = Family::k16; break;
   case 24:
   case 32: family = Family::k32; break;
   default:
      Refuse("unsupported source depth %d", srcDepth);
   }
   ChannelPack pack = {};
   if (IsTrueColorDepth(dstDepth)) {
      MakePack(family, dstDepth, &pack);
      return Pack(pack, value);
   }
   switch (dstDepth) {
   case 15:
      switch (family) {
      case Family::k15: return ConvertValue<Family::k15, Out::k15>(value, pack);
      case Family::k16: return ConvertValue<Family::k16, Out::k15>(value, pack);
      case Family::k32: return ConvertValue<Family::k32, Out::k15>(value, pack);
      }
      break;
   case 16:
      switch (family) {
      case Family::k15: return ConvertValue<Family::k15, Out::k16>(value, pack);
      case Family::k16: return ConvertValue<Family::k16, Out::k16>(value, pack);
      case Family::k32: return ConvertValue<Family::k32, Out::k16>(value, pack);
      }
      break;
   case 24:
   case 32:
      switch (family) {
      case Family::k15: return ConvertValue<Family::k15, Out::k32>(value, pack);
      case Family::k16: return ConvertValue<Family::k16, Out::k32>(value, pack);
      case Family::k32: return ConvertValue<Family::k32, Out::k32>(value, pack);
      }
      break;
   default:
      break;
   }
   Refuse("unsupported destination depth %d", dstDepth);
}

void
Pixel_ConvertRect(void *dst, size_t dstStride, int dstDepth,
                  const void *src, size_t srcStride, int srcDepth,
                  bool usePalette, const uint32_t *palette,
                  uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                  uint32_t width, uint32_t height)
{
   RectArgs a = {static_cast<uint8_t *>(dst), dstStride, static_cast<const uint8_t *>(src),
                 srcStride, palette, srcX, srcY, dstX, dstY, width, height, {}};
   bool done = false;
   if (usePalette) {
      if (srcDepth == 8 && palette != nullptr) {
         if (IsTrueColorDepth(dstDepth)) {
            MakePack(Family::k32, dstDepth, &a.pack);
         }
         /* The palette values are 32-bit, so no pair is the same depth. */
         done = RectToAny<ReadPalette, Family::k32>(dstDepth, 0, a);
      }
   } else {
      switch (srcDepth) {
      case 15:
         if (IsTrueColorDepth(dstDepth)) {
            MakePack(Family::k15, dstDepth, &a.pack);
         }
         done = RectToAny<Read16, Family::k15>(dstDepth, srcDepth, a);
         break;
      case 16:
         if (IsTrueColorDepth(dstDepth)) {
            MakePack(Family::k16, dstDepth, &a.pack);
         }
         done = RectToAny<Read16, Family::k16>(dstDepth, srcDepth, a);
         break;
      case 24:
         if (IsTrueColorDepth(dstDepth)) {
            MakePack(Family::k32, dstDepth, &a.pack);
         }
         done = RectToAny<Read24, Family::k32>(dstDepth, srcDepth, a);
         break;
      case 32:
         if (IsTrueColorDepth(dstDepth)) {
            MakePack(Family::k32, dstDepth, &a.pack);
         }
         done = RectToAny<Read32, Family::k32>(dstDepth, srcDepth, a);
         break;
      default:
         break;
      }
   }
   if (!done) {
      Refuse("no rectangle conversion from depth %d%s to depth %d", srcDepth,
             usePalette ? " (palette)" : "", dstDepth);
   }
}

namespace {

const PixelLayout kLayouts[] = {
   {3, 8, PIXEL_LAYOUT_TRUECOLOR, 0x04, 0x20, 0x80},
   {6, 8, PIXEL_LAYOUT_TRUECOLOR, 0x06, 0x30, 0xC0},
   {8, 8, PIXEL_LAYOUT_PALETTE, 0x07, 0x38, 0xC0},
   {15, 16, PIXEL_LAYOUT_TRUECOLOR, 0x7C00, 0x03E0, 0x001F},
   {16, 16, PIXEL_LAYOUT_TRUECOLOR, 0xF800, 0x07E0, 0x001F},
   {24, 24, PIXEL_LAYOUT_TRUECOLOR, 0xFF0000, 0x00FF00, 0x0000FF},
   {32, 32, PIXEL_LAYOUT_TRUECOLOR, 0xFF0000, 0x00FF00, 0x0000FF},
};

}  // namespace

const PixelLayout *
PixelLayout_ForDepth(int depth)
{
   for (const PixelLayout &layout : kLayouts) {
      if (layout.depth == depth) {
         return &layout;
      }
   }
   Panic("PixelLayout_ForDepth: no layout for depth %d\n", depth);
}

bool
Pixel_LayoutSupported(uint32_t layout, int depth, bool hasTable)
{
   if (layout == PIXEL_LAYOUT_PALETTE) {
      return depth == 8 && hasTable;
   }
   return layout == PIXEL_LAYOUT_TRUECOLOR && !hasTable &&
          (depth == 15 || depth == 16 || depth == 24 || depth == 32);
}

int
Pixel_BytesPerPixel(int depth)
{
   return depth <= 8 ? 1 : depth <= 16 ? 2 : depth == 24 ? 3 : 4;
}

void
Pixel_ToXrgbRect(uint8_t *dst, size_t dstPitch, const uint8_t *src, size_t srcPitch,
                 int srcDepth, const uint32_t *table, uint32_t width, uint32_t height)
{
   if (srcDepth == 32) {
      for (uint32_t row = 0; row < height; row++) {
         memcpy(dst + row * dstPitch, src + row * srcPitch, (size_t)width * 4);
      }
      return;
   }
   Pixel_ConvertRect(dst, dstPitch, 32, src, srcPitch, srcDepth, table != nullptr, table, 0, 0,
                     0, 0, width, height);
}

void
Pixel_Copy8Rect(uint8_t *dst, size_t dstPitch, const uint8_t *src, size_t srcPitch,
                uint32_t width, uint32_t height)
{
   for (uint32_t row = 0; row < height; row++) {
      memmove(dst + row * dstPitch, src + row * srcPitch, width);
   }
}

void
Pixel_ExpandMask(uint8_t *dst, size_t dstPitch, int dstDepth, const uint8_t *src,
                 size_t srcPitch, uint32_t width, uint32_t height, uint32_t setValue,
                 uint32_t clearValue)
{
   int bytes = Pixel_BytesPerPixel(dstDepth);
   for (uint32_t row = 0; row < height; row++) {
      const uint8_t *in = src + row * srcPitch;
      uint8_t *out = dst + row * dstPitch;
      for (uint32_t col = 0; col < width; col++) {
         uint32_t v = (in[col / 8] & (0x80u >> (col % 8))) != 0 ? setValue : clearValue;
         for (int b = 0; b < bytes; b++) {
            out[(size_t)col * bytes + b] = (uint8_t)(v >> (8 * b));
         }
      }
   }
}

void
Pixel_Fill32(uint8_t *image, size_t pitch, uint32_t x, uint32_t y, uint32_t width,
             uint32_t height, uint32_t value)
{
   for (uint32_t row = 0; row < height; row++) {
      uint8_t *p = image + (y + row) * pitch + (size_t)x * 4;
      for (uint32_t col = 0; col < width; col++) {
         memcpy(p + (size_t)col * 4, &value, 4);
      }
   }
}
