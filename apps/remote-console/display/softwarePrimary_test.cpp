/*
 * softwarePrimary_test.cpp --
 *
 *    The software primary's pixels against small fixtures: every
 *    accelerated operation has changed the surface before a consumer sees
 *    it; 1-bit images with a transparent background and with a clip
 *    outside the image; the frame description record byte for byte.
 */
#include "remote-console/display/softwarePrimary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "misc/panic.h"
#include "remote-console/display/displayTestRig.h"

namespace {

uint32_t
Pixel32(DisplayRig &rig, int x, int y)
{
   uint32_t v;
   memcpy(&v, rig.Frame() + (size_t)y * rig.Mode().bytesPerLine + (size_t)x * 4, 4);
   return v;
}

/* The rows of a 32-bit frame as hex words (one string per row). */
std::vector<std::string>
Rows(DisplayRig &rig)
{
   std::vector<std::string> rows;
   for (uint32_t y = 0; y < rig.Mode().height; y++) {
      std::string row;
      for (uint32_t x = 0; x < rig.Mode().width; x++) {
         char word[12];
         snprintf(word, sizeof word, "%s%06x", x == 0 ? "" : " ", Pixel32(rig, (int)x, (int)y));
         row += word;
      }
      rows.push_back(row);
   }
   return rows;
}

TEST(SoftwarePrimaryTest, EachAcceleratedOperationChangedTheSurfaceBeforeAnyConsumerSeesIt)
{
   DisplayRig rig(8, 4, 24);
   std::vector<std::string> log;
   std::vector<uint32_t> seen;
   std::function<void(RecordingSink *, const char *)> probe = [&](RecordingSink *, const char *) {
      seen.push_back(Pixel32(rig, 5, 2));
   };
   RecordingSink *fast = rig::NewAcceleratedSink("fast", &log);
   RecordingSink *slow = rig::NewSink("slow", &log);
   fast->onCall = &probe;
   slow->onCall = &probe;
   rig.Attach(fast);
   rig.Attach(slow);
   log.clear();
   seen.clear();

   const uint32_t pitch = rig.Mode().bytesPerLine;
   ASSERT_TRUE(rig.Sink()->fillRect(rig.Sink(), 0, pitch, 0x123456, PIXELOPS_ROP_COPY, 4, 1, 3, 2));
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], 0x123456u);
   EXPECT_EQ(seen[1], 0x123456u);

   /* The copy moves the filled block one pixel left and one down: (5, 2) now holds (6, 1). */
   PixelOps_Fill(rig.Frame(), pitch, 4, 6, 1, 1, 1, 0xABCDEF);
   seen.clear();
   ASSERT_TRUE(rig.Sink()->copyRect(rig.Sink(), 0, pitch, 6, 1, PIXELOPS_ROP_COPY, 0, pitch, 5, 2,
                                    1, 1));
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], 0xABCDEFu);
   EXPECT_EQ(seen[1], 0xABCDEFu);

   uint32_t image[2] = {0x00FF00, 0x0000FF};
   SinkBox box = {4, 2, 2, 1};
   SinkBox clip = {0, 0, 8, 4};
   seen.clear();
   ASSERT_TRUE(rig.Sink()->putImage(rig.Sink(), reinterpret_cast<uint8_t *>(image), 8, 24, 32,
                                    &box, &clip, nullptr, 0));
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], 0x0000FFu);

   SinkBox to = {0, 0, 8, 4};
   seen.clear();
   PixelOps_Fill(rig.Frame(), pitch, 4, 0, 0, 8, 4, 0);
   PixelOps_Fill(rig.Frame(), pitch, 4, 2, 1, 1, 1, 0x777777);
   ASSERT_TRUE(rig.Sink()->stretchBlit(rig.Sink(), 0, pitch, 2, 1, 1, 1, 8, 4, 0, pitch, &to));
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], 0x777777u);
   EXPECT_EQ(Rows(rig)[3], "777777 777777 777777 777777 777777 777777 777777 777777");

   /* The newest consumer comes first. */
   EXPECT_EQ(log, (std::vector<std::string>{
                     "slow updateRect 4,1,7,3", "fast fillRect 0,1193046,4,1,3,2",
                     "slow updateRect 5,2,6,3", "fast copyRect 6,1,5,2,1,1",
                     "slow updateRect 4,2,6,3", "fast putImage 32,4,2,0,0,8,4",
                     "slow updateRect 0,0,8,4", "fast updateRect 0,0,8,4"}));
}

struct OneBitCase {
   const char *name;
   uint32_t background;
   SinkBox clip;
   std::vector<std::string> rows;
};

class SoftwarePrimaryOneBitTest : public ::testing::TestWithParam<OneBitCase> {};

TEST_P(SoftwarePrimaryOneBitTest, DrawsTheSetBitsInTheDrawnArea)
{
   const OneBitCase &c = GetParam();
   DisplayRig rig(6, 2, 24);
   PixelOps_Fill(rig.Frame(), rig.Mode().bytesPerLine, 4, 0, 0, 6, 2, 0x111111);
   std::vector<std::string> log;
   rig.Attach(rig::NewAcceleratedSink("fast", &log));
   log.clear();
   /* A 4 x 2 image at (1, 0): rows 1010 and 0110. */
   uint8_t bits[2] = {0xA0, 0x60};
   uint32_t colours[2] = {c.background, 0xEEEEEE};
   SinkBox box = {1, 0, 4, 2};
   ASSERT_TRUE(rig.Sink()->putImage(rig.Sink(), bits, 1, 1, 1, &box, &c.clip, colours, 2));
   EXPECT_EQ(Rows(rig), c.rows);
   /* The consumers are reached whatever was drawn. */
   EXPECT_EQ(log.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, SoftwarePrimaryOneBitTest,
   ::testing::Values(
      OneBitCase{"transparentBackground", 0xFFFFFFFFu, {0, 0, 6, 2},
                 {"111111 eeeeee 111111 eeeeee 111111 111111",
                  "111111 111111 eeeeee eeeeee 111111 111111"}},
      OneBitCase{"solidBackground", 0x222222, {0, 0, 6, 2},
                 {"111111 eeeeee 222222 eeeeee 222222 111111",
                  "111111 222222 eeeeee eeeeee 222222 111111"}},
      OneBitCase{"clipInsideTheImage", 0x222222, {2, 0, 2, 1},
                 {"111111 111111 222222 eeeeee 111111 111111",
                  "111111 111111 111111 111111 111111 111111"}},
      OneBitCase{"clipOutsideTheImage", 0x222222, {0, 3, 6, 2},
                 {"111111 111111 111111 111111 111111 111111",
                  "111111 111111 111111 111111 111111 111111"}}),
   [](const ::testing::TestParamInfo<OneBitCase> &info) { return std::string(info.param.name); });

TEST(SoftwarePrimaryTest, APartlyClippedOneBitImageLosesTheBitsOutsideTheDrawnColumns)
{
   DisplayRig rig(6, 2, 24);
   uint8_t bits[2] = {0xF0, 0xF0};
   uint32_t colours[2] = {0xFFFFFFFFu, 0xEEEEEE};
   SinkBox box = {1, 0, 4, 2};
   SinkBox clip = {2, 0, 2, 2};
   ASSERT_TRUE(rig.Sink()->putImage(rig.Sink(), bits, 1, 1, 1, &box, &clip, colours, 2));
   EXPECT_EQ(bits[0], 0x60);
   EXPECT_EQ(bits[1], 0x60);
}

void
DrawOneBitWithThreeColours(void)
{
   Panic_SetCoreDumpOnPanic(false);
   Panic_SetUserNotice(false);
   DisplayRig rig(6, 2, 24);
   uint8_t bits[1] = {0xF0};
   uint32_t colours[3] = {0, 1, 2};
   SinkBox box = {0, 0, 4, 1};
   rig.Sink()->putImage(rig.Sink(), bits, 1, 1, 1, &box, &box, colours, 3);
}

TEST(SoftwarePrimaryDeathTest, AOneBitImageNeedsATableOfTwoColours)
{
   EXPECT_DEATH(DrawOneBitWithThreeColours(), "colourCount == 2");
}

/* The record's bytes up to the frame pointer, as hex words of 4 bytes. */
std::vector<uint32_t>
DescriptionWords(DisplayRig &rig, size_t count)
{
   FrameDescription d;
   rig.primary()->source.ops.describeFrame(&rig.primary()->source, &d);
   EXPECT_EQ(d.frame, rig.Frame());
   std::vector<uint32_t> words(count);
   memcpy(words.data(), &d, count * 4);
   return words;
}

TEST(SoftwarePrimaryTest, TheFrameDescriptionOfATrueColourModeHasItsMasksRedBlueGreen)
{
   DisplayRig rig(5, 3, 16);
   EXPECT_EQ(DescriptionWords(rig, 10),
             (std::vector<uint32_t>{5, 3, 16, 16, 12, 0, 0xF800, 0x1F, 0x7E0, 0}));
   EXPECT_EQ(offsetof(FrameDescription, frame), 9 * 4 + 1024u + 4u);
}

TEST(SoftwarePrimaryTest, TheFrameDescriptionOfAPaletteModeHoldsItsCountAndColours)
{
   DisplayRig rig(4, 2, 8, true);
   ColourMapEntry map[3] = {{0x10, 0x20, 0x30, 0}, {0x40, 0x50, 0x60, 0}, {0xFF, 0x00, 0x80, 0}};
   uint8_t flags = COLOURMAP_CHANGED;
   rig.Sink()->setColourMap(rig.Sink(), map, 3, &flags);
   EXPECT_EQ(DescriptionWords(rig, 11),
             (std::vector<uint32_t>{4, 2, 8, 8, 4, 0, 3, 0x00102030, 0x00405060, 0x00FF0080, 0}));
}

}  // namespace
