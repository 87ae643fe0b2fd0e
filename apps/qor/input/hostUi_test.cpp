/*
 * hostUi_test.cpp --
 *
 *    The host cursor made from guest cursor messages: the invisible cursor
 *    at start, the alpha cursor's channels (divided by alpha, clamped; an
 *    alpha of 0 kept), the masked cursor through the pixel conversion with
 *    padded rows, and the messages refused with the previous cursor kept;
 *    the host-quirk flag from the display devices' descriptions, and the
 *    window thread's exit hook ending its thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "misc/hostinfo.h"
#include "platform/platDesktop.h"
#include "platform/platThread.h"

#include "qor/input/hostUi.h"
#include "qor/input/mksInput.h"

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

TEST_F(HostUiTest, DisplayDevicesSetTheHostQuirkFlag)
{
   const int32_t major = (int32_t)Hostinfo_OSVersion(0);
   const int32_t minor = (int32_t)Hostinfo_OSVersion(1);
   const HostQuirk table[] = {
      {"Mirror", true, -1, -1},
      {"Disabled", false, -1, -1},
      {"ThisHost", true, major, minor},
      {"OtherMajor", true, major + 1, -1},
      {"OtherMinor", true, -1, minor + 1},
      {"", true, -1, -1},
      {"AfterTheEnd", true, -1, -1},
   };
   const struct {
      const char *name;
      std::vector<std::string> devices;
      bool quirk;
   } cases[] = {
      {"a pattern inside a name", {"Acme Mirror Adapter"}, true},
      {"no device matches", {"Acme Adapter", "Other Adapter"}, false},
      {"the row is disabled", {"Disabled Adapter"}, false},
      {"both versions equal the host's", {"ThisHost Adapter"}, true},
      {"the major version differs", {"OtherMajor Adapter"}, false},
      {"the minor version differs", {"OtherMinor Adapter"}, false},
      {"rows after the end are not read", {"AfterTheEnd"}, false},
      {"the fourth device is looked at", {"a", "b", "c", "Mirror"}, true},
      {"the fifth is not", {"a", "b", "c", "d", "Mirror"}, false},
      {"matched past 127 bytes is not seen", {std::string(127, 'x') + "Mirror"}, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Mks_SetHostQuirk(false);
      PlatDisplay_SetDevices(c.devices);
      HostUI_CheckQuirks(table);
      EXPECT_EQ(Mks_GetHostQuirk(), c.quirk);
   }
   /* Start-up looks at the devices with the built-in table. */
   HostUI_Exit();
   Mks_SetHostQuirk(false);
   PlatDisplay_SetDevices({"Plain Adapter"});
   ASSERT_TRUE(HostUI_Init());
   EXPECT_FALSE(Mks_GetHostQuirk());
   HostUI_Exit();
   PlatDisplay_SetDevices({"Plain Adapter", "Acme Mirror Driver"});
   ASSERT_TRUE(HostUI_Init());
   EXPECT_TRUE(Mks_GetHostQuirk());
   PlatDisplay_SetDevices({});
   Mks_SetHostQuirk(false);
}

TEST(HostUiThreadTest, TheExitHookEndsTheCallingThread)
{
   static std::atomic<int> reached{0};
   reached = 0;
   auto body = [](void *) -> uint32_t {
      reached = 1;
      HostUI_ExitThread();
      reached = 2;   // never runs
      return 7;
   };
   PlatHandle t = PlatThread_Create(body, nullptr, 0, nullptr);
   ASSERT_NE(t, (PlatHandle)0);
   ASSERT_EQ(PlatWait_One(t, 60000), WAIT_OBJECT_0);
   EXPECT_EQ(reached.load(), 1);
   (void)PlatHandle_Close(t);
}

}  // namespace
