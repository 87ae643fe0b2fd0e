/*
 * hostUi_test.cpp --
 *
 *    The host cursor made from guest cursor messages: the invisible cursor
 *    at start, the alpha cursor's channels (divided by alpha, clamped; an
 *    alpha of 0 kept), the masked cursor through the pixel conversion with
 *    padded rows, and the messages refused with the previous cursor kept.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qor/input/hostUi.h"

namespace {

class HostUiTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(HostUI_Init()); }
   void TearDown() override { HostUI_Exit(); }
   static HostCursorMsg Msg(uint32_t type, uint32_t w, uint32_t h, const uint32_t *pixels,
                            const uint32_t *mask = nullptr)
   {
      return HostCursorMsg{type, HOSTUI_CURSOR_MSG_FLAG, 1, 2, w, h, w * 4, pixels, mask};
   }
};

TEST_F(HostUiTest, AnInvisibleCursorAtStart)
{
   const HostCursor *c = HostUI_GetCustomCursor();
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->width, 32u);
   EXPECT_EQ(c->height, 32u);
   EXPECT_EQ(c->colour, std::vector<uint32_t>(32 * 32, 0));
   EXPECT_EQ(c->mask, std::vector<uint8_t>(32 * 32, 1));
   EXPECT_FALSE(HostUI_Init());   // once
}

TEST_F(HostUiTest, AlphaCursorChannelsAreDividedByAlphaAndClamped)
{
   const uint32_t pixels[4] = {
      0x80408000,   // alpha 0x80: red 0x40 -> 0x7F, green 0x80 -> 0xFF, blue 0
      0x00123456,   // alpha 0: the channels stay
      0x10FF2008,   // not premultiplied: red would be 0xFF0 and is 0xFF, green 0x1FE -> 0xFF
      0xFF102030,   // opaque: unchanged
   };
   HostCursorMsg m = Msg(HOSTUI_CURSOR_ALPHA, 2, 2, pixels);
   ASSERT_TRUE(HostUI_SetCursorImage(&m));
   const HostCursor *c = HostUI_GetCustomCursor();
   EXPECT_EQ(c->depth, 32);
   EXPECT_EQ(c->hotX, 1);
   EXPECT_EQ(c->hotY, 2);
   EXPECT_EQ(c->colour, (std::vector<uint32_t>{0x807FFF00, 0x00123456, 0x10FFFF7F, 0xFF102030}));
   EXPECT_EQ(c->mask, std::vector<uint8_t>(4, 0));
}

TEST_F(HostUiTest, MaskedCursorIsConvertedTo565WithPaddedRows)
{
   const uint32_t pixels[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
   const uint32_t mask[3] = {0x00FFFFFF, 0x00000000, 0x00FFFFFF};
   HostCursorMsg m = Msg(HOSTUI_CURSOR_MASKED, 3, 1, pixels, mask);
   ASSERT_TRUE(HostUI_SetCursorImage(&m));
   const HostCursor *c = HostUI_GetCustomCursor();
   EXPECT_EQ(c->depth, 16);
   EXPECT_EQ(c->pitch, 4u);
   EXPECT_EQ(c->colour16, (std::vector<uint16_t>{0xF800, 0x07E0, 0x001F, 0}));
   EXPECT_EQ(c->mask16, (std::vector<uint16_t>{0xFFFF, 0x0000, 0xFFFF, 255}));
}

TEST_F(HostUiTest, RefusedMessagesKeepThePreviousCursor)
{
   std::vector<uint32_t> big(300 * 300, 0xFF000000);
   HostCursorMsg bad[4] = {
      Msg(HOSTUI_CURSOR_ALPHA, 2, 2, big.data()),
      Msg(0x60000133, 2, 2, big.data()),
      Msg(HOSTUI_CURSOR_ALPHA, 300, 300, big.data()),
      Msg(HOSTUI_CURSOR_MASKED, 2, 2, big.data()),   // no mask plane
   };
   bad[0].stride = 12;   // not width * 4
   const HostCursor *before = HostUI_GetCustomCursor();
   for (HostCursorMsg &m : bad) {
      EXPECT_FALSE(HostUI_SetCursorImage(&m));
      EXPECT_EQ(HostUI_GetCustomCursor(), before);
   }
   HostCursorMsg largest = Msg(HOSTUI_CURSOR_ALPHA, 256, 256, big.data());
   EXPECT_TRUE(HostUI_SetCursorImage(&largest));
}

}  // namespace
