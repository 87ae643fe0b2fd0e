/*
 * pixelConvert_test.cpp --
 *
 *    Pixel conversion: the widening and narrowing formulas over every 15-
 *    and 16-bit value, the known vectors, the rectangle loops against the
 *    single-pixel conversion for every allowed pair, and the refusals.
 */
#include "lib/mks/pixelConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "testsupport/tempRoot.h"

namespace {

// Checks the conversions from two sides: formulas and fixed vectors written out here pin the
// single-pixel conversion, which then serves as the reference for the rectangle loops. The helpers
// compute pixel sizes, row strides and loads on their own instead of calling the module, so an
// error in its addressing cannot cancel out in a comparison. The last test runs refused calls in
// child processes and matches the message each one dies with.
uint32_t
Widen5(uint32_t c)
{
   return c << 3 | c >> 2;
}

// Six bits need only two more, so the top two are repeated: 32 becomes 128 | 2 = 0x82, and 63
// becomes 0xFF.
uint32_t
Widen6(uint32_t c)
{
   return c << 2 | c >> 4;
}

TEST(PixelConvert, Every15And16BitValueWidensAndNarrowsBack)
{
   // Bit 15 is masked off for the 15-bit half of the loop, so each 15-bit value is tried twice.
   // ASSERT stops at the first mismatch rather than printing thousands.
   for (uint32_t v = 0; v < 0x10000; v++) {
      uint32_t v15 = v & 0x7FFF;
      uint32_t want15 = Widen5(v15 >> 10 & 31) << 16 | Widen5(v15 >> 5 & 31) << 8 |
                        Widen5(v15 & 31);
      uint32_t got15 = Pixel_Convert(v15, 15, 32, false, nullptr);
      ASSERT_EQ(got15, want15) << std::hex << v15;
      // Narrowing undoes widening exactly because the repeated bits lie below the copied ones and
      // are the ones shifted out: 16 widens to 0x84, and 0x84 >> 3 is 16 again.
      ASSERT_EQ(Pixel_Convert(got15, 32, 15, false, nullptr), v15) << std::hex << v15;
      ASSERT_EQ(Pixel_Convert(v15, 15, 24, false, nullptr), want15) << std::hex << v15;

      uint32_t want16 = Widen5(v >> 11 & 31) << 16 | Widen6(v >> 5 & 63) << 8 | Widen5(v & 31);
      uint32_t got16 = Pixel_Convert(v, 16, 32, false, nullptr);
      ASSERT_EQ(got16, want16) << std::hex << v;
      ASSERT_EQ(Pixel_Convert(got16, 32, 16, false, nullptr), v) << std::hex << v;

      /* 16 to 15 narrows green; 15 to 16 widens it and narrowing gives it back. */
      uint32_t g6 = v >> 5 & 63;
      // Green loses its lowest bit here, so two 16-bit values can give one 15-bit value: green 32
      // and 33 both become 16. That is why only the direction from 15 to 16 and back is checked as
      // a round trip.
      ASSERT_EQ(Pixel_Convert(v, 16, 15, false, nullptr),
                (v >> 11 & 31) << 10 | (g6 >> 1) << 5 | (v & 31)) << std::hex << v;
      uint32_t g5 = v15 >> 5 & 31;
      uint32_t to16 = Pixel_Convert(v15, 15, 16, false, nullptr);
      ASSERT_EQ(to16, (v15 >> 10) << 11 | (g5 << 1 | g5 >> 4) << 5 | (v15 & 31)) << std::hex << v15;
      ASSERT_EQ(Pixel_Convert(to16, 16, 15, false, nullptr), v15) << std::hex << v15;
   }
}

/* Every 16-bit value through the rectangle loop to 32 bits, rows long enough for its wide path. */
TEST(PixelConvert, EverySixteenBitValueOfARectangleWidensAsOnePixelDoes)
{
   const uint32_t width = 251, height = 262;   /* 65762 pixels: every value, rows with a tail */
   std::vector<uint16_t> src((size_t)width * height);
   for (size_t i = 0; i < src.size(); i++) {
      // The index wraps at 65536, so the last 226 pixels repeat the first values. At depth 15 half
      // of the values have bit 15 set, and the loop must treat that bit as the single-pixel
      // conversion does.
      src[i] = static_cast<uint16_t>(i);
   }
   for (int depth : {15, 16}) {
      SCOPED_TRACE(depth);
      // The fill has a nonzero top byte, which no 0x00RRGGBB result has, so a pixel the loop skips
      // cannot pass by chance.
      std::vector<uint32_t> dst((size_t)width * height, 0xEEEEEEEEu);
      Pixel_ConvertRect(dst.data(), width * 4, 32, src.data(), width * 2, depth, false, nullptr,
                        0, 0, 0, 0, width, height);
      for (size_t i = 0; i < src.size(); i++) {
         ASSERT_EQ(dst[i], Pixel_Convert(src[i], depth, 32, false, nullptr))
            << std::hex << src[i];
      }
   }
}

TEST(PixelConvert, KnownVectors)
{
   struct Case {
      uint32_t value;
      int src;
      int dst;
      uint32_t want;
   };
   // The vectors sit where rounding or a wrong shift would show. 0x070707 to depth 15 gives 0
   // because 7 >> 3 is 0, while 0x080808 gives 1 in each channel, 0x0421. White at depth 3 keeps
   // one bit a channel, 0x04 | 0x20 | 0x80 = 0xA4.
   const Case cases[] = {
      {0x7FFF, 15, 32, 0xFFFFFF},
      {0x4000, 15, 32, 0x840000},
      {0x0400, 16, 32, 0x008200},
      {0x070707, 32, 15, 0x0000},
      {0x080808, 32, 15, 0x0421},
      {0x0200, 15, 16, 0x0420},
      {0x0420, 16, 15, 0x0200},
      {0xFF0000, 32, 8, 0x07},
      {0x00FF00, 32, 8, 0x38},
      {0x0000FF, 32, 8, 0xC0},
      {0xFFFFFF, 32, 3, 0xA4},
      {0xFFFFFF, 32, 6, 0xF6},
      {0x7C00, 15, 8, 0x07},
      {0x03E0, 15, 8, 0x38},
      {0x001F, 15, 8, 0xC0},
      {0xF800, 16, 8, 0x07},
      {0x07E0, 16, 8, 0x38},
      {0x001F, 16, 8, 0xC0},
      {0x123456, 24, 32, 0x123456},
      {0xFFFFFF, 24, 16, 0xFFFF},
   };
   // EXPECT lets the rest of the table run after a mismatch, so one run shows every vector that is
   // off.
   for (const Case &c : cases) {
      EXPECT_EQ(Pixel_Convert(c.value, c.src, c.dst, false, nullptr), c.want)
         << std::hex << c.value << " " << std::dec << c.src << " -> " << c.dst;
   }

   uint32_t palette[256] = {};
   palette[7] = 0x00FF8040;
   EXPECT_EQ(Pixel_Convert(7, 8, 32, true, palette), 0x00FF8040u);
   // The entry is narrowed as a 32-bit colour: red 0xFF gives 31 << 11, green 0x80 gives 32 << 5
   // and blue 0x40 gives 8, together 0xFC08.
   EXPECT_EQ(Pixel_Convert(7, 8, 16, true, palette), 0xFC08u);
   EXPECT_EQ(Pixel_Convert(7, 8, 8, true, palette), 0x07u | 0x20u | 0x40u);
}

TEST(PixelConvert, MaskShift)
{
   struct Case {
      uint32_t mask;
      int bits;
      int want;
   };
   // What counts is the position of the highest set bit, not how many bits are set: 0x04 has one
   // bit set but needs three, so 15 - 3 = 12. 0xC0 needs eight, so 5 - 8 = -3, a left shift.
   const Case cases[] = {{0x07, 24, 21}, {0xC0, 5, -3}, {0, 8, 8}, {0x38, 16, 10}, {0x04, 15, 12}};
   for (const Case &c : cases) {
      EXPECT_EQ(Pixel_MaskShift(c.mask, c.bits), c.want) << std::hex << c.mask;
   }
}

size_t
BytesPerPixel(int depth)
{
   switch (depth) {
   case 15:
   case 16: return 2;
   case 24: return 3;
   case 32: return 4;
   // Depths 3, 6 and 8 all land here, one byte a pixel.
   default: return 1;
   }
}

// Mirrors the rounding of strides in the rectangle conversion: a 16-bit row of 39 bytes advances
// by 38, a 32-bit row of 71 by 68. One- and three-byte pixels keep the stride as given.
size_t
RowBytes(size_t stride, int depth)
{
   size_t bpp = BytesPerPixel(depth);
   return (bpp == 2 || bpp == 4) ? stride - stride % bpp : stride;
}

// Assembles the pixel byte by byte, lowest byte first, so it works at odd addresses. Bytes 0x11,
// 0x22, 0x33 at depth 24 give 0x332211, the form Pixel_Convert takes.
uint32_t
Load(const uint8_t *base, size_t stride, int depth, uint32_t x, uint32_t y)
{
   const uint8_t *p = base + y * RowBytes(stride, depth) + x * BytesPerPixel(depth);
   uint32_t v = 0;
   for (size_t i = 0; i < BytesPerPixel(depth); i++) {
      v |= static_cast<uint32_t>(p[i]) << (8 * i);
   }
   return v;
}

TEST(PixelConvert, RectEqualsPixelByPixelForEveryAllowedPair)
{
   struct Src {
      int depth;
      bool palette;
   };
   const Src sources[] = {{8, true}, {15, false}, {16, false}, {24, false}, {32, false}};
   const int dests[] = {3, 6, 8, 15, 16, 24, 32};
   // The fixed seed gives the same pixels and palette in each run, so a failure can be repeated.
   std::mt19937 rng(1234);
   uint32_t palette[256];
   for (uint32_t &e : palette) {
      e = rng() & 0xFFFFFF;
   }
   const uint32_t width = 13, height = 7, srcX = 3, srcY = 2, dstX = 5, dstY = 1;
   for (const Src &s : sources) {
      for (int d : dests) {
         // Equal depths are refused by the rectangle conversion and would end the process. The
         // palette source stays in even for depth 8, since there indices turn into true-colour
         // bytes.
         if (!s.palette && s.depth == d) {
            continue;
         }
         SCOPED_TRACE(testing::Message() << s.depth << (s.palette ? "p" : "") << " -> " << d);
         /* Odd strides: 16- and 32-bit buffers round them down. */
         size_t srcStride = (srcX + width) * BytesPerPixel(s.depth) + 7;
         size_t dstStride = (dstX + width) * BytesPerPixel(d) + 5;
         std::vector<uint8_t> src(srcStride * (srcY + height) + 1);
         for (uint8_t &b : src) {
            b = static_cast<uint8_t>(rng());
         }
         /* Odd base addresses: the loops must not rely on alignment. */
         const uint8_t *srcBase = src.data() + 1;
         std::vector<uint8_t> dst(dstStride * (dstY + height) + 1, 0xEE);
         // Taken before the conversion, this copy is what the bytes outside the rectangle are
         // compared with at the end.
         std::vector<uint8_t> before = dst;
         uint8_t *dstBase = dst.data() + 1;
         Pixel_ConvertRect(dstBase, dstStride, d, srcBase, srcStride, s.depth, s.palette,
                           palette, srcX, srcY, dstX, dstY, width, height);
         std::vector<bool> touched(dst.size(), false);
         for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
               uint32_t v = Load(srcBase, srcStride, s.depth, srcX + x, srcY + y);
               uint32_t want = Pixel_Convert(v, s.depth, d, s.palette, palette);
               uint32_t got = Load(dstBase, dstStride, d, dstX + x, dstY + y);
               // Cuts the expected value to the bits a destination pixel can store. Four bytes are
               // a case of their own because shifting a 32-bit one by 32 is undefined.
               uint32_t keep = BytesPerPixel(d) == 4 ? 0xFFFFFFFFu
                                                     : (1u << (8 * BytesPerPixel(d))) - 1;
               ASSERT_EQ(got, want & keep) << "at " << x << "," << y;
               // The leading 1 is the odd base offset of dstBase, since touched is indexed from
               // the start of the vector.
               size_t off = 1 + (dstY + y) * RowBytes(dstStride, d) + (dstX + x) * BytesPerPixel(d);
               for (size_t i = 0; i < BytesPerPixel(d); i++) {
                  touched[off + i] = true;
               }
            }
         }
         // Covers the byte before the base, the rows above, the columns to the left, the padding
         // after each row and what stride rounding leaves at the end.
         for (size_t i = 0; i < dst.size(); i++) {
            if (!touched[i]) {
               ASSERT_EQ(dst[i], before[i]) << "byte " << i << " outside the rectangle";
            }
         }
      }
   }
}

TEST(PixelConvert, TwentyFourBitBytesAreBlueGreenRed)
{
   uint8_t src[3] = {0x11, 0x22, 0x33};
   // Reading the result as one word expects the low byte first in memory, so blue 0x11 ends up in
   // bits 0-7.
   uint32_t out = 0;
   Pixel_ConvertRect(&out, 4, 32, src, 3, 24, false, nullptr, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(out, 0x332211u);
   uint8_t back[3] = {};
   uint32_t palette[256] = {};
   palette[1] = 0x00ABCDEF;
   uint8_t index = 1;
   Pixel_ConvertRect(back, 3, 24, &index, 1, 8, true, palette, 0, 0, 0, 0, 1, 1);
   EXPECT_EQ(back[0], 0xEF);
   EXPECT_EQ(back[1], 0xCD);
   EXPECT_EQ(back[2], 0xAB);
}

TEST(PixelConvertDeathTest, RefusedPairsWarnAndStop)
{
   // In this style the child process runs the test again from its start up to the death statement,
   // so the setup above each statement must be repeatable.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   TempRoot root;   // the panic's core file goes under it
   struct Case {
      int src;
      int dst;
      bool palette;
   };
   // Four equal depths, a palette with a 16-bit source, an 8-bit source without a palette, and an
   // unknown depth on either side. All must die with the same rectangle message.
   const Case cases[] = {{15, 15, false}, {16, 16, false}, {24, 24, false}, {32, 32, false},
                         {16, 32, true},  {8, 32, false},  {32, 12, false}, {12, 32, false}};
   uint32_t palette[256] = {};
   uint32_t buf[4] = {};
   uint32_t out[4] = {};
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.src << " -> " << c.dst);
      EXPECT_DEATH(Pixel_ConvertRect(out, 16, c.dst, buf, 16, c.src, c.palette, palette, 0, 0,
                                     0, 0, 1, 1),
                   "no rectangle conversion");
   }
   // The single-pixel conversion names the cause, so each refusal is matched by its own text.
   EXPECT_DEATH(Pixel_Convert(1, 16, 32, true, palette), "palette source");
   EXPECT_DEATH(Pixel_Convert(1, 8, 32, false, nullptr), "unsupported source depth 8");
   EXPECT_DEATH(Pixel_Convert(1, 32, 12, false, nullptr), "unsupported destination depth 12");
}

} // namespace
