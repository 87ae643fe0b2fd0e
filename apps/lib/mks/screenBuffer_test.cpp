/*
 * screenBuffer_test.cpp --
 *
 *    The guest framebuffer and cursor over the display model: the pixel
 *    address of a 32-bit update, the tiles of a 16-bit one with their
 *    converted pixels, a palette mode redrawn from its shadow, refused
 *    modes, cursor sizes and their limits, the hot spot's clamp, and a
 *    monochrome mask brought to the mode's depth.
 */
#include "lib/mks/screenBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "testsupport/logCapture.h"

namespace {

struct Posted {
   uint32_t code;
   Rect rect;
   const uint8_t *pixels;
   int32_t pitch;
   std::vector<uint32_t> first;   /* the first row of a pixel update */
   int32_t planes;
};

int
OnBegin(void *ctx, DisplayMessage *msg, const DisplayRoute *)
{
   Posted p = {msg->code, msg->rect, nullptr, 0, {}, 0};
   if (msg->code == DISPLAYMSG_PIXEL_UPDATE) {
      auto *u = reinterpret_cast<DisplayMsgPixelUpdate *>(msg);
      p.pixels = u->pixels;
      p.pitch = u->pitch;
      const uint32_t *row = reinterpret_cast<const uint32_t *>(u->pixels);
      p.first.assign(row, row + Rect_Width(&msg->rect));
   } else if (msg->code == DISPLAYMSG_IMAGE_MASKED) {
      auto *m = reinterpret_cast<DisplayMsgImage2 *>(msg);
      p.pitch = m->pitch;
      p.planes = 2;
      const uint32_t *row = reinterpret_cast<const uint32_t *>(m->plane1);
      p.first.assign(row, row + m->width);
   }
   static_cast<std::vector<Posted> *>(ctx)->push_back(p);
   return 0;
}

const DisplayListenerOps kOps = {nullptr, nullptr, nullptr, nullptr, OnBegin, nullptr};

class ScreenBufferTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      DisplayModel_Init();
      ASSERT_NE(DisplayListener_Add(&kOps, &posted), nullptr);
      ScreenBuffer_Init();
   }
   void TearDown() override
   {
      ScreenBuffer_Exit();
      Screen_DestroyAll();
      DisplayListener_Remove(&kOps, &posted);
      DisplayModel_Exit();
   }
   std::vector<Posted> Of(uint32_t code) const
   {
      std::vector<Posted> out;
      for (const Posted &p : posted) {
         if (p.code == code) {
            out.push_back(p);
         }
      }
      return out;
   }
   std::vector<Posted> posted;
};

TEST_F(ScreenBufferTest, A32BitUpdatePostsItsPixelsInPlace)
{
   ScreenBufferMode mode = {1024, 768, PIXEL_LAYOUT_TRUECOLOR, 32};
   ASSERT_TRUE(ScreenBuffer_SetMode(&mode, nullptr));
   ScreenBuffer_DefineScreen(0);
   ASSERT_NE(Screen_Get(0), nullptr);
   EXPECT_EQ(Screen_Get(0)->width, 1024);
   std::vector<uint8_t> source(4096 * 768);
   ScreenBufferSource src = {4096, source.data()};
   Rect r = {10, 10, 20, 30};
   ScreenBuffer_Update(&src, &r, nullptr);
   std::vector<Posted> updates = Of(DISPLAYMSG_PIXEL_UPDATE);
   ASSERT_EQ(updates.size(), 1u);
   EXPECT_EQ(updates[0].pixels, source.data() + 10 * 4096 + 40);
   EXPECT_EQ(updates[0].pitch, 4096);
   EXPECT_EQ(updates[0].rect.right, 20);
   /* A rectangle reaching outside is clipped and its origin moved with it. */
   posted.clear();
   Rect outside = {-5, 760, 3, 800};
   ScreenBuffer_Update(&src, &outside, nullptr);
   updates = Of(DISPLAYMSG_PIXEL_UPDATE);
   ASSERT_EQ(updates.size(), 1u);
   EXPECT_EQ(updates[0].pixels, source.data() + 760 * 4096);
   EXPECT_EQ(updates[0].rect.bottom, 768);
}

TEST_F(ScreenBufferTest, A16BitUpdateIsConvertedInTilesOf64)
{
   ScreenBufferMode mode = {200, 100, PIXEL_LAYOUT_TRUECOLOR, 16};
   ASSERT_TRUE(ScreenBuffer_SetMode(&mode, nullptr));
   std::vector<uint16_t> source(200 * 100, 0xF800);   /* red */
   source[0] = 0x07E0;                                 /* green */
   ScreenBufferSource src = {400, reinterpret_cast<uint8_t *>(source.data())};
   Rect r = {0, 0, 130, 70};
   ScreenBuffer_Update(&src, &r, nullptr);
   std::vector<Posted> tiles = Of(DISPLAYMSG_PIXEL_UPDATE);
   ASSERT_EQ(tiles.size(), 6u);
   const int widths[] = {64, 64, 2, 64, 64, 2};
   const int heights[] = {64, 64, 64, 6, 6, 6};
   for (size_t i = 0; i < tiles.size(); i++) {
      EXPECT_EQ(Rect_Width(&tiles[i].rect), widths[i]) << i;
      EXPECT_EQ(Rect_Height(&tiles[i].rect), heights[i]) << i;
      EXPECT_EQ(tiles[i].pitch, 256);
   }
   EXPECT_EQ(tiles[0].first[0], 0x00FF00u);
   EXPECT_EQ(tiles[0].first[1], 0xFF0000u);
   EXPECT_EQ(tiles[2].rect.left, 128);
}

TEST_F(ScreenBufferTest, APaletteModeKeepsItsShadowForNewColours)
{
   uint32_t table[256] = {};
   table[1] = 0x123456;
   ScreenBufferMode mode = {8, 2, PIXEL_LAYOUT_PALETTE, 8};
   ASSERT_TRUE(ScreenBuffer_SetMode(&mode, table));
   std::vector<uint8_t> source(8 * 2, 1);
   ScreenBufferSource src = {8, source.data()};
   ScreenBuffer_Update(&src, nullptr, nullptr);
   ASSERT_EQ(Of(DISPLAYMSG_PIXEL_UPDATE).size(), 1u);
   EXPECT_EQ(Of(DISPLAYMSG_PIXEL_UPDATE)[0].first[0], 0x123456u);
   posted.clear();
   uint32_t other[256] = {};
   other[1] = 0xABCDEF;
   ScreenBuffer_SetColours(other);
   std::vector<Posted> again = Of(DISPLAYMSG_PIXEL_UPDATE);
   ASSERT_EQ(again.size(), 1u);
   EXPECT_EQ(again[0].first[7], 0xABCDEFu);
   EXPECT_EQ(ScreenBuffer_ConvertPixel(1), 0xABCDEFu);
}

TEST_F(ScreenBufferTest, ModesOutsideTheLimitsAreRefused)
{
   struct Case {
      ScreenBufferMode mode;
      bool table;
      bool ok;
   };
   const Case cases[] = {
      {{0x4001, 10, PIXEL_LAYOUT_TRUECOLOR, 32}, false, false},
      {{0x4000, 0x4000, PIXEL_LAYOUT_TRUECOLOR, 32}, false, true},
      {{10, 10, PIXEL_LAYOUT_TRUECOLOR, 12}, false, false},
      {{10, 10, PIXEL_LAYOUT_PALETTE, 8}, false, false},
      {{10, 10, PIXEL_LAYOUT_PALETTE, 16}, true, false},
      {{10, 10, PIXEL_LAYOUT_TRUECOLOR, 24}, false, true},
   };
   uint32_t table[256] = {};
   for (const Case &c : cases) {
      LogCapture log;
      EXPECT_EQ(ScreenBuffer_SetMode(&c.mode, c.table ? table : nullptr), c.ok)
         << c.mode.width << " " << c.mode.depth;
      EXPECT_EQ(log.Has("is refused"), !c.ok);
   }
}

TEST_F(ScreenBufferTest, CursorSizesAndTheHotSpot)
{
   ScreenBufferMode mode = {64, 64, PIXEL_LAYOUT_PALETTE, 8};
   uint32_t table[256] = {};
   table[0xFF] = 0xFFFFFF;
   ASSERT_TRUE(ScreenBuffer_SetMode(&mode, table));
   EXPECT_EQ(Bitmap_Bytes(32, 32, 8), 1024u);
   EXPECT_EQ(Bitmap_Bytes(3, 1, 1), 4u);
   EXPECT_EQ(Bitmap_Bytes(0xFFFFFFFF, 0xFFFFFFFF, 32), 0xFFFFFFFFu);
   std::vector<uint8_t> bits(1024, 0);
   CursorShape shape = {CURSOR_KIND_MASK, 40, 3, 32, 32, 8, bits.data(), bits.data(), nullptr};
   LogCapture log;
   ASSERT_TRUE(Cursor_Set(nullptr, &shape));
   CursorShape got;
   uint32_t bytes = 0;
   ASSERT_TRUE(Cursor_Get(&got, &bytes));
   EXPECT_EQ(bytes, 2u * 1024);
   EXPECT_EQ(got.hotX, 31);
   EXPECT_EQ(got.hotY, 3);
   EXPECT_TRUE(log.Has("hot spot (40, 3) is moved to (31, 3)")) << log.Text();
   ASSERT_EQ(Of(DISPLAYMSG_IMAGE_MASKED).size(), 1u);

   /* An alpha cursor of 512 x 512 (1 MiB) is refused. */
   std::vector<uint8_t> big(512 * 512 * 4);
   CursorShape alpha = {CURSOR_KIND_ALPHA, 0, 0, 512, 512, 0, nullptr, nullptr, big.data()};
   EXPECT_FALSE(Cursor_Set(nullptr, &alpha));
   EXPECT_TRUE(log.Has("an image of 1048576 bytes is refused"));
   EXPECT_FALSE(Cursor_Get(&got, &bytes));
}

TEST_F(ScreenBufferTest, AMonochromeMaskIsExpandedToTheModesDepth)
{
   ScreenBufferMode mode = {64, 64, PIXEL_LAYOUT_TRUECOLOR, 32};
   ASSERT_TRUE(ScreenBuffer_SetMode(&mode, nullptr));
   std::vector<uint8_t> andMask(Bitmap_Bytes(32, 32, 1), 0);
   std::vector<uint8_t> xorMask(Bitmap_Bytes(32, 32, 1), 0);
   xorMask[0] = 0x80;   /* the top-left pixel white */
   andMask[0] = 0x40;   /* the next one transparent */
   ASSERT_TRUE(Cursor_SetFromMasks(1, 1, 32, 32, 1, andMask.data(), 1, xorMask.data()));
   CursorShape got;
   uint32_t bytes = 0;
   ASSERT_TRUE(Cursor_Get(&got, &bytes));
   EXPECT_EQ(bytes, 2u * 32 * 32 * 4);
   EXPECT_EQ(got.depth, 32);
   const uint32_t *andPlane = reinterpret_cast<const uint32_t *>(got.image);
   const uint32_t *xorPlane = andPlane + 32 * 32;
   EXPECT_EQ(andPlane[0], 0u);
   EXPECT_EQ(andPlane[1], 0xFFFFFFFFu);
   EXPECT_EQ(xorPlane[0], 0xFFFFFFFFu);
   EXPECT_EQ(xorPlane[1], 0u);
   std::vector<Posted> images = Of(DISPLAYMSG_IMAGE_MASKED);
   ASSERT_EQ(images.size(), 1u);
   EXPECT_EQ(images[0].pitch, 128);
   /* Depth 4 masks have no way to the mode: refused. */
   EXPECT_FALSE(Cursor_SetFromMasks(0, 0, 32, 32, 4, andMask.data(), 1, xorMask.data()));
}

}  // namespace
