/*
 * platGdiRaster_test.cpp --
 *
 *    The rasters of the drawing surfaces: the raster-operation engine over
 *    all 256 ternary codes against the truth table computed bit by bit
 *    here, in 32-bit and 16-bit destinations; fills painting the window's
 *    raster; an overlapping copy inside one bitmap; clip regions and the
 *    kinds GetClipBox answers; nearest and area-average stretching against
 *    references computed here; AlphaBlend's rounding; a window that grows
 *    keeps its pixels.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/platGdi.h"
#include "platform/platGdiRaster.h"
#include "platform/platWindow.h"

namespace {

intptr_t
RasterProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

/* A top-down DIB section's header with the masks of its size. */
PlatBitmapV4Header
Header(int32_t width, int32_t height, uint16_t bpp)
{
   PlatBitmapV4Header h{};
   h.base.biSize = sizeof h;
   h.base.biWidth = width;
   h.base.biHeight = -height;
   h.base.biPlanes = 1;
   h.base.biBitCount = bpp;
   h.base.biCompression = BI_BITFIELDS;
   if (bpp == 16) {
      h.bV4RedMask = 0xF800;
      h.bV4GreenMask = 0x07E0;
      h.bV4BlueMask = 0x001F;
   } else {
      h.bV4RedMask = 0x00FF0000;
      h.bV4GreenMask = 0x0000FF00;
      h.bV4BlueMask = 0x000000FF;
   }
   return h;
}

/* A memory context with a DIB of its own selected. */
struct MemDib {
   PlatDc dc = 0;
   PlatBitmap bitmap = 0;
   void *bits = nullptr;
   MemDib(int32_t width, int32_t height, uint16_t bpp, void *memory = nullptr)
   {
      PlatBitmapV4Header h = Header(width, height, bpp);
      dc = PlatGdi_CreateCompatibleDC(0);
      bitmap = PlatGdi_CreateDIBSection(dc, &h, DIB_RGB_COLORS, &bits, memory);
      PlatGdi_SelectObject(dc, bitmap);
   }
   ~MemDib()
   {
      PlatGdi_DeleteDC(dc);
      PlatGdi_DeleteObject(bitmap);
   }
   uint32_t *u32() { return static_cast<uint32_t *>(bits); }
   uint16_t *u16() { return static_cast<uint16_t *>(bits); }
};

/* The truth table's result, one bit at a time. */
uint32_t
TruthTable(uint32_t code, uint32_t p, uint32_t s, uint32_t d, int bits)
{
   uint32_t out = 0;
   for (int b = 0; b < bits; b++) {
      uint32_t index = (p >> b & 1) * 4 + (s >> b & 1) * 2 + (d >> b & 1);
      out |= (code >> index & 1) << b;
   }
   return out;
}

TEST(PlatGdiRasterTest, EveryTernaryCodeFollowsItsTruthTable)
{
   std::mt19937 random(151);
   const int32_t w = 8, h = 3;   /* whole 32-bit words a row in both sizes */
   for (uint16_t bpp : {32, 16}) {
      SCOPED_TRACE(bpp);
      MemDib src(w, h, bpp), dst(w, h, bpp);
      for (uint32_t code = 0; code < 256; code++) {
         /* The brush colour as the destination has it: 32 bits keep the 24 of the COLORREF. */
         uint32_t rgb = random() & 0xFFFFFF;
         PlatBrush brush = PlatGdi_CreateSolidBrush(rgb);
         PlatGdi_SelectObject(dst.dc, brush);
         std::vector<uint32_t> before(w * h), source(w * h);
         for (int i = 0; i < w * h; i++) {
            source[i] = random();
            before[i] = random();
            if (bpp == 32) {
               src.u32()[i] = source[i];
               dst.u32()[i] = before[i];
            } else {
               source[i] &= 0xFFFF;
               before[i] &= 0xFFFF;
               src.u16()[i] = static_cast<uint16_t>(source[i]);
               dst.u16()[i] = static_cast<uint16_t>(before[i]);
            }
         }
         uint32_t r = rgb & 0xFF, g = rgb >> 8 & 0xFF, b = rgb >> 16 & 0xFF;
         uint32_t pattern = bpp == 32 ? r << 16 | g << 8 | b : (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
         ASSERT_TRUE(PlatGdi_BitBlt(dst.dc, 0, 0, w, h, src.dc, 0, 0, code << 16));
         for (int i = 0; i < w * h; i++) {
            uint32_t got = bpp == 32 ? dst.u32()[i] : dst.u16()[i];
            ASSERT_EQ(got, TruthTable(code, pattern, source[i], before[i], bpp))
               << "code " << code << " pixel " << i;
         }
         PlatGdi_SelectObject(dst.dc, PlatGdi_GetStockBrush(WHITE_BRUSH));
         PlatGdi_DeleteObject(brush);
      }
   }
}

TEST(PlatGdiRasterTest, OverlappingCopyInsideOneBitmapReadsTheSourceFirst)
{
   MemDib dib(6, 1, 32);
   for (uint32_t i = 0; i < 6; i++) {
      dib.u32()[i] = i + 1;
   }
   ASSERT_TRUE(PlatGdi_BitBlt(dib.dc, 1, 0, 5, 1, dib.dc, 0, 0, SRCCOPY));
   EXPECT_EQ(std::vector<uint32_t>(dib.u32(), dib.u32() + 6),
             (std::vector<uint32_t>{1, 1, 2, 3, 4, 5}));
}

class PlatGdiWindowRasterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      PlatWndClass c = {"RasterTest", RasterProc, 0, 0};
      ASSERT_TRUE(PlatWnd_RegisterClassEx(&c));
      hwnd = PlatWnd_CreateEx("RasterTest", "", 0, 0, 0, 8, 4, 0);   /* untitled: not published */
      ASSERT_NE(hwnd, 0u);
      dc = PlatWnd_GetDC(hwnd);
   }
   void TearDown() override
   {
      PlatWnd_ReleaseDC(hwnd, dc);
      PlatWnd_Destroy(hwnd);
      PlatWnd_UnregisterClass("RasterTest");
   }
   std::vector<uint32_t> Raster()
   {
      int32_t w, h;
      return PlatGdi_GetSurfaceRaster(hwnd, &w, &h);
   }
   PlatHwnd hwnd = 0;
   PlatDc dc = 0;
};

TEST_F(PlatGdiWindowRasterTest, FillsPaintTheRasterAndPixelsAnswerFromIt)
{
   PlatColor c;
   EXPECT_FALSE(PlatGdi_GetSurfacePixel(hwnd, 1, 1, &c));
   PlatRect r = {1, 1, 3, 2};
   ASSERT_TRUE(PlatGdi_FillRect(dc, &r, PlatGdi_GetStockBrush(GRAY_BRUSH)));
   ASSERT_TRUE(PlatGdi_GetSurfacePixel(hwnd, 2, 1, &c));
   EXPECT_EQ(c, 0x00808080u);
   EXPECT_EQ(Raster()[1 * 8 + 1], 0x00808080u);
   EXPECT_FALSE(PlatGdi_GetSurfacePixel(hwnd, 3, 1, &c));
   /* A PALETTEINDEX brush paints the selected palette's colour. */
   PlatPaletteEntry e[2] = {{0, 0, 0, 0}, {0x12, 0x34, 0x56, 0}};
   PlatPalette pal = PlatGdi_CreatePalette(e, 2);
   PlatGdi_SelectPalette(dc, pal, false);
   PlatBrush brush = PlatGdi_CreateSolidBrush(0x01000001);
   PlatGdi_SelectObject(dc, brush);
   ASSERT_TRUE(PlatGdi_PatBlt(dc, 0, 0, 1, 1, PATCOPY));
   EXPECT_EQ(Raster()[0], 0x00123456u);
   /* A pattern brush is recorded only: it paints nothing on the raster. */
   const uint16_t rows[8] = {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55};
   PlatBitmap bits = PlatGdi_CreateBitmap(8, 8, rows);
   PlatBrush pattern = PlatGdi_CreatePatternBrush(bits);
   PlatGdi_SelectObject(dc, pattern);
   ASSERT_TRUE(PlatGdi_PatBlt(dc, 4, 0, 1, 1, PATCOPY));
   EXPECT_FALSE(PlatGdi_GetSurfacePixel(hwnd, 4, 0, &c));
   PlatGdi_DeleteObject(pattern);
   PlatGdi_DeleteObject(bits);
   PlatGdi_DeleteObject(brush);
   PlatGdi_DeleteObject(pal);
}

TEST_F(PlatGdiWindowRasterTest, ClipRegionsLimitDrawingAndClipBoxTellsTheirKind)
{
   PlatRect box;
   EXPECT_EQ(PlatGdi_GetClipBox(dc, &box), SIMPLEREGION);
   EXPECT_EQ(box, (PlatRect{0, 0, 8, 4}));
   PlatRgn a = PlatGdi_CreateRectRgn(0, 0, 2, 2);
   PlatRgn b = PlatGdi_CreateRectRgn(2, 0, 4, 2);
   PlatRgn c = PlatGdi_CreateRectRgn(5, 3, 6, 4);
   PlatRgn acc = PlatGdi_CreateRectRgn(0, 0, 0, 0);
   struct Case {
      PlatRgn add;
      int32_t kind;
      PlatRect box;
   } cases[] = {{a, SIMPLEREGION, {0, 0, 2, 2}},
                {b, SIMPLEREGION, {0, 0, 4, 2}},
                {c, COMPLEXREGION, {0, 0, 6, 4}}};
   for (const Case &k : cases) {
      EXPECT_EQ(PlatGdi_CombineRgn(acc, acc, k.add, RGN_OR), k.kind);
      EXPECT_EQ(PlatGdi_SelectClipRgn(dc, acc), k.kind);
      EXPECT_EQ(PlatGdi_GetClipBox(dc, &box), k.kind);
      EXPECT_EQ(box, k.box);
   }
   ASSERT_TRUE(PlatGdi_PatBlt(dc, 0, 0, 8, 4, WHITENESS));
   std::vector<uint32_t> px = Raster();
   EXPECT_EQ(px[0], 0xFFFFFFFFu);   /* every bit of the pixel */
   EXPECT_EQ(px[3 * 8 + 5], 0xFFFFFFFFu);
   EXPECT_EQ(px[3 * 8 + 4], 0u);   /* between the pieces */
   EXPECT_EQ(PlatGdi_CombineRgn(acc, acc, a, RGN_AND), PLAT_RGN_ERROR);
   ASSERT_TRUE(PlatGdi_SetRectRgn(acc, 0, 0, 0, 0));
   EXPECT_EQ(PlatGdi_SelectClipRgn(dc, acc), NULLREGION);
   EXPECT_EQ(PlatGdi_SelectClipRgn(dc, 0), SIMPLEREGION);
   for (PlatRgn r : {a, b, c, acc}) {
      PlatGdi_DeleteObject(r);
   }
}

TEST_F(PlatGdiWindowRasterTest, StretchingTakesNearestOrTheAreaAverage)
{
   /* A 2 x 2 source stretched to 3 x 3. */
   MemDib src(2, 2, 32);
   const uint32_t s[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0x00808080};
   std::copy(s, s + 4, src.u32());
   ASSERT_TRUE(PlatGdi_StretchBlt(dc, 0, 0, 3, 3, src.dc, 0, 0, 2, 2, SRCCOPY));
   std::vector<uint32_t> px = Raster();
   EXPECT_EQ(px[0], s[0]);
   EXPECT_EQ(px[2], s[1]);
   EXPECT_EQ(px[1 * 8 + 1], s[0]);   /* 1 * 2 / 3 = 0 */
   EXPECT_EQ(PlatGdi_SetStretchBltMode(dc, HALFTONE), BLACKONWHITE);
   ASSERT_TRUE(PlatGdi_StretchBlt(dc, 0, 0, 3, 3, src.dc, 0, 0, 2, 2, SRCCOPY));
   px = Raster();
   /* The centre covers a third of each pixel's side: a quarter of each. */
   auto channel = [&](int shift) {
      uint32_t sum = 0;
      for (uint32_t v : s) {
         sum += v >> shift & 0xFF;
      }
      return (sum + 2) / 4;
   };
   EXPECT_EQ(px[1 * 8 + 1], channel(16) << 16 | channel(8) << 8 | channel(0));
   /* The top middle: half of pixels 0 and 1, rounded. */
   EXPECT_EQ(px[1], 0x00000000u | ((0xFF + 1) / 2) << 8 | (0xFF + 1) / 2);
   EXPECT_EQ(px[0], s[0]);
}

TEST_F(PlatGdiWindowRasterTest, AlphaBlendRoundsToNearestAndWindowsKeepPixelsWhenResized)
{
   PlatRect all = {0, 0, 8, 4};
   PlatBrush grey = PlatGdi_CreateSolidBrush(0x00646464);
   ASSERT_TRUE(PlatGdi_FillRect(dc, &all, grey));
   MemDib src(1, 1, 32);
   src.u32()[0] = 0x80400000;   /* alpha 128, red 64 premultiplied */
   PlatBlendFunction blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
   ASSERT_TRUE(PlatGdi_AlphaBlend(dc, 2, 1, 1, 1, src.dc, 0, 0, 1, 1, blend));
   uint32_t keep = (100 * 127 + 127) / 255;   /* 50 */
   std::vector<uint32_t> px = Raster();
   EXPECT_EQ(px[1 * 8 + 2] & 0xFFFFFF, (0x40 + keep) << 16 | keep << 8 | keep);
   ASSERT_TRUE(PlatWnd_SetPos(hwnd, 0, 0, 0, 12, 6, 0x420A));
   int32_t w, h;
   px = PlatGdi_GetSurfaceRaster(hwnd, &w, &h);
   EXPECT_EQ(w, 12);
   EXPECT_EQ(h, 6);
   EXPECT_EQ(px[1 * 12 + 2] & 0xFFFFFF, (0x40 + keep) << 16 | keep << 8 | keep);
   PlatRect box;
   EXPECT_EQ(PlatGdi_GetClipBox(dc, &box), SIMPLEREGION);
   EXPECT_EQ(box, (PlatRect{0, 0, 12, 6}));
   PlatGdi_DeleteObject(grey);
}

}  // namespace
