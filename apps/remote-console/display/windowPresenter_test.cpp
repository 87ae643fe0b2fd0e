/*
 * windowPresenter_test.cpp --
 *
 *    The window presenter against the pixels of its window: exact copies
 *    of updated rectangles in 32-bit and 16-bit modes, an 8-bit mode
 *    through its colour map, stretching at 1.5 (nothing until endUpdate,
 *    then the area average computed here), fills and copies and when they
 *    are refused, the system palette switch, and the alpha and mask
 *    cursors over a known background.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/platDirectDraw.h"
#include "platform/platMsgQueue.h"
#include <memory>

#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/presenterTestWindow.h"
#include "remote-console/display/windowPresenter.h"

namespace {

class WindowPresenterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      window = std::make_unique<PresenterTestWindow>("PresenterTest", 1, 1);
      hwnd = window->hwnd;
   }
   void TearDown() override
   {
      if (p != nullptr) {
         p->sink.release(&p->sink);
         free(p);
         p = nullptr;
         EXPECT_EQ(window->lent, 0u);   /* the window came back */
      }
      DisplaySurface_Release(&surface);
      window.reset();
      rig::SetConfig("remoteConsole.window.scalesItself=FALSE");
   }

   /* A presenter on a mode whose frame holds random pixels. */
   void Start(uint32_t width, uint32_t height, uint32_t depth, bool palette = false)
   {
      ASSERT_TRUE(PixelOps_CompleteMode(&mode, width, height, depth, palette));
      ASSERT_TRUE(DisplaySurface_Alloc(mode.bytesPerLine * height, &surface));
      std::mt19937 random(depth);
      for (uint32_t i = 0; i < surface.size; i++) {
         surface.memory[i] = (uint8_t)random();
      }
      PlatHwnd got = 0;
      p = WindowPresenter_Create(&window->source, &got);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(got, hwnd);
      p->sink.setSurface(&p->sink, &surface);
      p->sink.setMode(&p->sink, &mode);
   }
   std::vector<uint32_t> Window(int32_t *w = nullptr, int32_t *h = nullptr)
   {
      int32_t ww, hh;
      std::vector<uint32_t> px = PlatGdi_GetSurfaceRaster(hwnd, &ww, &hh);
      for (uint32_t &v : px) {
         v &= 0xFFFFFF;
      }
      if (w != nullptr) {
         *w = ww;
         *h = hh;
      }
      return px;
   }
   /* The frame's pixel as the window shows it unscaled. */
   uint32_t Expected(int32_t x, int32_t y)
   {
      const uint8_t *row = surface.memory + (size_t)y * mode.bytesPerLine;
      if (mode.bitsPerPixel == 32) {
         uint32_t v;
         memcpy(&v, row + x * 4, 4);
         return v & 0xFFFFFF;
      }
      if (mode.bitsPerPixel == 16) {
         uint16_t v;
         memcpy(&v, row + x * 2, 2);
         uint32_t r = v >> 11, g = v >> 5 & 0x3F, b = v & 0x1F;
         return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
      }
      return colours[row[x]];
   }
   void SetColours(uint8_t flags)
   {
      ColourMapEntry e[256];
      for (uint32_t i = 0; i < 256; i++) {
         e[i] = ColourMapEntry{(uint8_t)i, (uint8_t)(255 - i), (uint8_t)(i * 7), 0};
         colours[i] = i << 16 | (255 - i) << 8 | (uint8_t)(i * 7);
      }
      p->sink.setColourMap(&p->sink, e, 256, &flags);
      lastFlags = flags;
   }

   TempRoot root;
   std::unique_ptr<PresenterTestWindow> window;
   PlatHwnd hwnd = 0;
   WindowPresenter *p = nullptr;
   DisplayMode mode;
   SurfaceRef surface = {};
   uint32_t colours[256];
   uint8_t lastFlags = 0;
};

TEST_F(WindowPresenterTest, UpdatesCopyExactlyTheirRectangleInEveryMode)
{
   struct Case {
      uint32_t depth;
      bool palette;
   } cases[] = {{24, false}, {16, false}, {8, true}};
   for (const Case &k : cases) {
      SCOPED_TRACE(k.depth);
      TearDown();
      SetUp();
      Start(12, 6, k.depth, k.palette);
      EXPECT_EQ(p->sink.caps.flags, 0x0Bu);
      EXPECT_EQ(p->sink.videoFrame, nullptr);   /* no overlays on this host */
      if (k.palette) {
         SetColours(COLOURMAP_CHANGED);
      }
      int32_t w, h;
      std::vector<uint32_t> before = Window(&w, &h);
      ASSERT_EQ(w, 12);
      ASSERT_EQ(h, 6);
      p->sink.updateRect(&p->sink, 2, 1, 7, 4);
      std::vector<uint32_t> after = Window();
      for (int32_t y = 0; y < 6; y++) {
         for (int32_t x = 0; x < 12; x++) {
            bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
            ASSERT_EQ(after[y * 12 + x], inside ? Expected(x, y) : before[y * 12 + x])
               << x << "," << y;
         }
      }
   }
}

TEST_F(WindowPresenterTest, ScaledUpdatesWaitForEndUpdateAndShowTheAreaAverage)
{
   rig::SetConfig("remoteConsole.window.scalesItself=TRUE");
   Start(8, 4, 24);
   EXPECT_EQ(p->sink.caps.flags, 0x0Fu);
   ScaleSpec spec = {};
   spec.mode = SCALE_FACTOR;
   spec.value.factor = 1.5;
   p->sink.scaleChanged(&p->sink, &spec, 0);
   PlatRect client;
   ASSERT_TRUE(PlatWnd_GetClientRect(hwnd, &client));
   EXPECT_EQ(client, (PlatRect{0, 0, 12, 6}));
   /* The window's raster is cleared by hand, so that a premature copy would show. */
   PlatDc dc = PlatWnd_GetDC(hwnd);
   ASSERT_TRUE(PlatGdi_PatBlt(dc, 0, 0, 12, 6, BLACKNESS));
   PlatWnd_ReleaseDC(hwnd, dc);
   p->sink.updateRect(&p->sink, 0, 0, 8, 4);
   for (uint32_t v : Window()) {
      ASSERT_EQ(v, 0u);
   }
   p->sink.endUpdate(&p->sink);
   std::vector<uint32_t> shown = Window();
   /* Each output pixel covers 2/3 of a source pixel a side: weights in thirds. */
   for (int32_t y = 0; y < 6; y++) {
      for (int32_t x = 0; x < 12; x++) {
         uint64_t sum[3] = {0, 0, 0};
         for (int32_t j = 0; j < 4; j++) {
            int64_t wy = std::min<int64_t>((y + 1) * 4, (j + 1) * 6) - std::max<int64_t>(y * 4, j * 6);
            for (int32_t i = 0; i < 8 && wy > 0; i++) {
               int64_t wx =
                  std::min<int64_t>((x + 1) * 8, (i + 1) * 12) - std::max<int64_t>(x * 8, i * 12);
               if (wx <= 0) {
                  continue;
               }
               uint32_t s = Expected(i, j);
               for (int c = 0; c < 3; c++) {
                  sum[c] += (uint64_t)(wx * wy) * (s >> (16 - 8 * c) & 0xFF);
               }
            }
         }
         uint32_t want = 0;
         for (int c = 0; c < 3; c++) {
            want |= (uint32_t)((sum[c] + 16) / 32) << (16 - 8 * c);
         }
         ASSERT_EQ(shown[y * 12 + x], want) << x << "," << y;
      }
   }
   /* Scaled, fills are left to the source's update. */
   EXPECT_FALSE(p->sink.fillRect(&p->sink, 0, mode.bytesPerLine, 0x123456, 3, 0, 0, 2, 2));
}

TEST_F(WindowPresenterTest, FillsUseThePatternTableAndCopiesNeedASimpleClipHoldingTheSource)
{
   Start(8, 4, 24);
   EXPECT_EQ(kPresenterCopyRops[3], SRCCOPY);
   EXPECT_EQ(kPresenterFillRops[3], PATCOPY);
   p->sink.updateRect(&p->sink, 0, 0, 8, 4);
   ASSERT_TRUE(p->sink.fillRect(&p->sink, 0, mode.bytesPerLine, 0x00123456, 3, 1, 1, 2, 2));
   std::vector<uint32_t> px = Window();
   EXPECT_EQ(px[1 * 8 + 1], 0x00123456u);
   EXPECT_EQ(px[2 * 8 + 2], 0x00123456u);
   EXPECT_EQ(px[0], Expected(0, 0));
   /* Index 6 is the pattern's exclusive or with the window. */
   uint32_t under = px[3 * 8 + 5];
   ASSERT_TRUE(p->sink.fillRect(&p->sink, 0, mode.bytesPerLine, 0x00FFFFFF, 6, 5, 3, 1, 1));
   EXPECT_EQ(Window()[3 * 8 + 5], under ^ 0xFFFFFFu);
   /* Below the mode or off the frame: not handled. */
   EXPECT_FALSE(p->sink.fillRect(&p->sink, 0, mode.bytesPerLine, 0, 3, 0, 3, 1, 2));
   EXPECT_FALSE(p->sink.fillRect(&p->sink, 4, mode.bytesPerLine, 0, 3, 0, 0, 1, 1));

   px = Window();
   ASSERT_TRUE(p->sink.copyRect(&p->sink, 0, mode.bytesPerLine, 0, 0, 3, 0, mode.bytesPerLine,
                                4, 2, 2, 2));
   std::vector<uint32_t> copied = Window();
   EXPECT_EQ(copied[2 * 8 + 4], px[0]);
   EXPECT_EQ(copied[3 * 8 + 5], px[1 * 8 + 1]);
   /* A clip box that does not hold the source, then a complex clip. */
   PlatRgn small = PlatGdi_CreateRectRgn(2, 0, 8, 4);
   PlatGdi_SelectClipRgn(p->windowDc, small);
   EXPECT_FALSE(p->sink.copyRect(&p->sink, 0, mode.bytesPerLine, 0, 0, 3, 0, mode.bytesPerLine,
                                 4, 2, 2, 2));
   PlatRgn other = PlatGdi_CreateRectRgn(0, 3, 1, 4);
   PlatGdi_CombineRgn(small, small, other, RGN_OR);
   PlatGdi_SetRectRgn(other, 0, 0, 8, 4);
   PlatGdi_SelectClipRgn(p->windowDc, small);
   EXPECT_FALSE(p->sink.copyRect(&p->sink, 0, mode.bytesPerLine, 3, 0, 3, 0, mode.bytesPerLine,
                                 4, 2, 1, 1));
   PlatGdi_SelectClipRgn(p->windowDc, 0);
   PlatGdi_DeleteObject(small);
   PlatGdi_DeleteObject(other);
}

TEST_F(WindowPresenterTest, APaletteSwitchBroadcastsTheColourChangeAndStopsThePropagation)
{
   Start(4, 2, 8, true);
   PlatMsg msg;
   while (PlatMsg_Peek(&msg, 0, WM_SYSCOLORCHANGE, WM_SYSCOLORCHANGE, PM_REMOVE)) {
   }
   (void)PlatGdi_SetSystemPaletteUse(0, SYSPAL_STATIC);
   SetColours(COLOURMAP_CHANGED | 0x02 | COLOURMAP_PALETTE_SETTING);
   EXPECT_EQ(lastFlags & 0x03, 0);
   EXPECT_EQ(PlatGdi_GetSystemPaletteUse(), (uint32_t)SYSPAL_NOSTATIC);
   ASSERT_TRUE(PlatMsg_Peek(&msg, hwnd, WM_SYSCOLORCHANGE, WM_SYSCOLORCHANGE, PM_REMOVE));
   /* The whole mode was repainted with the new colours. */
   std::vector<uint32_t> px = Window();
   for (int32_t i = 0; i < 8; i++) {
      ASSERT_EQ(px[i], Expected(i % 4, i / 4));
   }
   SetColours(COLOURMAP_CHANGED | 0x02);
   EXPECT_EQ(PlatGdi_GetSystemPaletteUse(), (uint32_t)SYSPAL_STATIC);
   EXPECT_TRUE(PlatMsg_Peek(&msg, hwnd, WM_SYSCOLORCHANGE, WM_SYSCOLORCHANGE, PM_REMOVE));
}

TEST_F(WindowPresenterTest, CursorsBlendOrMaskOverTheFrameAndMovingRestoresTheOldArea)
{
   Start(8, 4, 24);
   p->sink.updateRect(&p->sink, 0, 0, 8, 4);
   /* A 2 x 1 alpha cursor: half-transparent red, then opaque green. */
   uint32_t image[2] = {0x80FF0000, 0xFF00FF00};
   DisplayCursorRecord alpha = {};
   alpha.kind = DISPLAY_CURSOR_ALPHA;
   alpha.width = 2;
   alpha.height = 1;
   alpha.bitsPerPixel = 32;
   alpha.pitch = 8;
   alpha.xorPlane = reinterpret_cast<uint8_t *>(image);
   p->sink.defineCursor(&p->sink, &alpha);
   p->sink.moveCursor(&p->sink, 3, 1, 2, 1, 0, 0);
   std::vector<uint32_t> px = Window();
   uint32_t d = Expected(3, 1), want = 0;
   const uint32_t premultiplied[3] = {(255 * 128 + 127) / 255, 0, 0};
   for (int c = 0; c < 3; c++) {
      uint32_t dc = d >> (16 - 8 * c) & 0xFF;
      want |= (premultiplied[c] + (dc * 127 + 127) / 255) << (16 - 8 * c);
   }
   EXPECT_EQ(px[1 * 8 + 3], want);
   EXPECT_EQ(px[1 * 8 + 4], 0x0000FF00u);
   p->sink.moveCursor(&p->sink, 0, 3, 2, 1, 0, 0);
   px = Window();
   EXPECT_EQ(px[1 * 8 + 3], Expected(3, 1));
   EXPECT_EQ(px[1 * 8 + 4], Expected(4, 1));
   EXPECT_EQ(px[3 * 8 + 1], 0x0000FF00u);

   /* A 3 x 1 mask cursor: inverted, black, transparent. */
   uint32_t andPlane[3] = {0xFFFFFFFF, 0, 0xFFFFFFFF};
   uint32_t xorPlane[3] = {0x00FFFFFF, 0, 0};
   DisplayCursorRecord mask = {};
   mask.kind = DISPLAY_CURSOR_MASK;
   mask.width = 3;
   mask.height = 1;
   mask.bitsPerPixel = 32;
   mask.pitch = 12;
   mask.andPlane = reinterpret_cast<uint8_t *>(andPlane);
   mask.xorPlane = reinterpret_cast<uint8_t *>(xorPlane);
   p->sink.defineCursor(&p->sink, &mask);
   px = Window();
   EXPECT_EQ(px[3 * 8 + 1], Expected(1, 3));   /* the old cursor is gone */
   p->sink.moveCursor(&p->sink, 4, 2, 3, 1, 0, 0);
   px = Window();
   EXPECT_EQ(px[2 * 8 + 4], Expected(4, 2) ^ 0xFFFFFFu);
   EXPECT_EQ(px[2 * 8 + 5], 0u);
   EXPECT_EQ(px[2 * 8 + 6], Expected(6, 2));
}

TEST_F(WindowPresenterTest, WithOverlayCapabilitiesVideoFramesGetSlotsThatGrowAndGo)
{
   PlatDDraw_SetTestCaps(0x800 | 0x2000 | 0x100 | 0x4000 | 1u << 22);
   Start(24, 12, 24);
   ASSERT_NE(p->sink.videoFrame, nullptr);
   ASSERT_TRUE(PlatWnd_SetPos(hwnd, 0, 30, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
   auto frame = [](uint32_t w, uint32_t h, std::vector<uint8_t> *pixels) {
      pixels->resize((size_t)w * h * 3 / 2);
      for (size_t i = 0; i < pixels->size(); i++) {
         (*pixels)[i] = (uint8_t)(i * 13);
      }
      VideoFrame f = {};
      f.stream = 2;
      f.keyColour = 0x010203;
      f.fourcc = FOURCC_YV12;
      f.width = w;
      f.height = h;
      f.linePitch = w;
      f.lines = h * 3 / 2;
      f.pixels = pixels->data();
      f.srcWidth = (int32_t)w;
      f.srcHeight = (int32_t)h;
      f.dstX = 1;
      f.dstY = 1;
      f.dstWidth = 6;
      f.dstHeight = 3;
      return f;
   };
   std::vector<uint8_t> small, large;
   VideoFrame f = frame(8, 4, &small);
   ASSERT_TRUE(p->sink.videoFrame(&p->sink, &f));
   std::vector<PlatDDOverlayRecord> o = PlatDDraw_GetOverlays();
   ASSERT_EQ(o.size(), 1u);
   EXPECT_EQ(o[0].width, 8u);
   EXPECT_EQ(o[0].flags, 0x4400u);
   EXPECT_EQ(o[0].dst, (PlatRect{31, 21, 37, 24}));
   EXPECT_EQ(o[0].clipperWindow, hwnd);
   EXPECT_EQ(o[0].keyColour, 0x010203u);
   EXPECT_EQ(o[0].pixels, small);   /* the planes as they came: pitches equal here */
   uint64_t first = o[0].id;
   f = frame(16, 8, &large);
   ASSERT_TRUE(p->sink.videoFrame(&p->sink, &f));
   o = PlatDDraw_GetOverlays();
   ASSERT_EQ(o.size(), 1u);
   EXPECT_NE(o[0].id, first);
   EXPECT_EQ(o[0].width, 16u);
   f.pixels = nullptr;
   ASSERT_TRUE(p->sink.videoFrame(&p->sink, &f));
   EXPECT_TRUE(PlatDDraw_GetOverlays().empty());
   PlatDDraw_SetTestCaps(0);
}

}  // namespace
