/*
 * converter_test.cpp --
 *
 *    The pixel format and scaling converter behind a software primary:
 *    output sizes and pitches, output masks by depth, the converted and
 *    scaled pixels against pixman's conversion and its nearest and
 *    bilinear filters, fills under a visible video overlay, and palette
 *    changes with a true-colour output.
 */
#include "remote-console/display/converter.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/forwardingSink.h"

namespace {

/* A consumer that wants (depth, bits per pixel) or a scale; answers its converter. */
RecordingSink *
Wanting(DisplayRig &rig, std::vector<std::string> *log, uint32_t depth, uint32_t bpp,
        double factor = 0, uint8_t palette = 0)
{
   RecordingSink *sink = rig::NewSink("c", log);
   if (depth != 0) {
      sink->sink.caps.depth = depth;
      sink->sink.caps.bitsPerPixel = bpp;
      sink->sink.caps.palette = palette;
      sink->sink.caps.flags = SINKCAP_PALETTE_OK;
   } else {
      sink->sink.caps.flags = SINKCAP_ANY_FORMAT | SINKCAP_PALETTE_OK;
   }
   if (factor != 0) {
      sink->sink.caps.scale.mode = SCALE_FACTOR;
      sink->sink.caps.scale.value.factor = factor;
   }
   rig.Attach(sink);
   return sink;
}

Converter *
ConverterOf(DisplayRig &rig, RecordingSink *sink)
{
   HubAttachment *a = DisplayHub_FindAttachment(rig.hub(), &sink->sink);
   EXPECT_EQ(a->source->kind, HUB_KIND_CONVERTER);
   return reinterpret_cast<Converter *>(ForwardingSink_Converter(a->source->sink));
}

void
FillRandom(DisplayRig &rig, uint32_t seed)
{
   std::mt19937 gen(seed);
   const DisplayMode &m = rig.Mode();
   for (uint32_t y = 0; y < m.height; y++) {
      uint32_t *row = reinterpret_cast<uint32_t *>(rig.Frame() + (size_t)y * m.bytesPerLine);
      for (uint32_t x = 0; x < m.width; x++) {
         row[x] = gen() & 0xFFFFFF;
      }
   }
}

void
RefreshAll(DisplayRig &rig)
{
   rig.Sink()->updateRect(rig.Sink(), 0, 0, (int32_t)rig.Mode().width,
                          (int32_t)rig.Mode().height);
}

/* pixman's rendering of the primary's frame into format, scaled by 1 / inverse. */
std::vector<uint8_t>
Reference(DisplayRig &rig, pixman_format_code_t format, uint32_t outW, uint32_t outH,
          uint32_t outPitch, int inverse, pixman_filter_t filter)
{
   const DisplayMode &m = rig.Mode();
   pixman_image_t *src =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, (int)m.width, (int)m.height,
                               reinterpret_cast<uint32_t *>(rig.Frame()), (int)m.bytesPerLine);
   std::vector<uint8_t> out((size_t)outPitch * outH);
   pixman_image_t *dst = pixman_image_create_bits(format, (int)outW, (int)outH,
                                                  reinterpret_cast<uint32_t *>(out.data()),
                                                  (int)outPitch);
   if (inverse != 1) {
      pixman_transform_t t;
      pixman_transform_init_scale(&t, pixman_int_to_fixed(inverse), pixman_int_to_fixed(inverse));
      pixman_image_set_transform(src, &t);
      pixman_image_set_filter(src, filter, nullptr, 0);
      pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
   }
   pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, (int)outW,
                            (int)outH);
   pixman_image_unref(src);
   pixman_image_unref(dst);
   return out;
}

TEST(ConverterTest, AHalfScaleOfA1280By1024InputGives640By512WithPitch2560)
{
   DisplayRig rig(1280, 1024, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 0, 0, 0.5);
   EXPECT_EQ(sink->mode.width, 640u);
   EXPECT_EQ(sink->mode.height, 512u);
   EXPECT_EQ(sink->mode.bytesPerLine, 2560u);
   EXPECT_NE(sink->surface.memory, nullptr);
   EXPECT_GE(sink->surface.size, 2560u * 512u);
}

TEST(ConverterTest, AFactorThatMakesASideZeroGivesOne)
{
   DisplayRig rig(100, 3, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 0, 0, 0.25);
   EXPECT_EQ(sink->mode.width, 25u);
   EXPECT_EQ(sink->mode.height, 1u);
}

struct MaskCase {
   uint32_t depth;
   uint32_t bpp;
   uint32_t red, green, blue;
};

class ConverterMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ConverterMaskTest, TheOutputMasksFollowTheWantedDepth)
{
   const MaskCase &c = GetParam();
   DisplayRig rig(8, 8, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, c.depth, c.bpp);
   EXPECT_EQ(sink->mode.visual, DISPLAY_VISUAL_TRUE);
   EXPECT_EQ(sink->mode.redMask, c.red);
   EXPECT_EQ(sink->mode.greenMask, c.green);
   EXPECT_EQ(sink->mode.blueMask, c.blue);
}

INSTANTIATE_TEST_SUITE_P(Depths, ConverterMaskTest,
                         ::testing::Values(MaskCase{16, 16, 0xF800, 0x7E0, 0x1F},
                                           MaskCase{15, 16, 0x7C00, 0x3E0, 0x1F},
                                           MaskCase{8, 8, 0x07, 0x38, 0xC0},
                                           MaskCase{6, 8, 0x06, 0x30, 0xC0},
                                           MaskCase{3, 8, 0x04, 0x20, 0x80}));

TEST(ConverterTest, APaletteOutputIsKindOneWithMasks255)
{
   DisplayRig rig(8, 8, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 8, 8, 0, 1);
   EXPECT_EQ(sink->mode.visual, DISPLAY_VISUAL_PSEUDO);
   EXPECT_EQ(sink->mode.redMask, 255u);
}

struct FormatCase {
   const char *name;
   uint32_t depth, bpp;
   pixman_format_code_t format;
};

class ConverterFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ConverterFormatTest, TheConversionFrom32BitsEqualsPixmans)
{
   const FormatCase &c = GetParam();
   DisplayRig rig(61, 17, 24);
   FillRandom(rig, 7);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, c.depth, c.bpp);
   log.clear();
   RefreshAll(rig);
   EXPECT_EQ(log, std::vector<std::string>{"c updateRect 0,0,61,17"});
   const DisplayMode &out = sink->mode;
   std::vector<uint8_t> want =
      Reference(rig, c.format, out.width, out.height, out.bytesPerLine, 1, PIXMAN_FILTER_NEAREST);
   uint32_t rowBytes = out.width * out.bitsPerPixel / 8;
   for (uint32_t y = 0; y < out.height; y++) {
      ASSERT_EQ(memcmp(sink->surface.memory + (size_t)y * out.bytesPerLine,
                       want.data() + (size_t)y * out.bytesPerLine, rowBytes),
                0)
         << "row " << y;
   }
}

INSTANTIATE_TEST_SUITE_P(
   Formats, ConverterFormatTest,
   ::testing::Values(FormatCase{"rgb565", 16, 16, PIXMAN_r5g6b5},
                     FormatCase{"rgb555", 15, 16, PIXMAN_x1r5g5b5},
                     FormatCase{"bgr233", 8, 8, PIXMAN_b2g3r3}),
   [](const ::testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

struct FilterCase {
   const char *name;
   int32_t filter;
   pixman_filter_t pixman;
   int tolerance;
};

class ConverterScaleTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ConverterScaleTest, AHalfScaleEqualsPixmansFilter)
{
   const FilterCase &c = GetParam();
   TempRoot root;
   rig::SetConfig("remoteConsole.display.scaleFilter=" + std::to_string(c.filter));
   {
      DisplayRig rig(64, 40, 24);
      FillRandom(rig, 11);
      std::vector<std::string> log;
      RecordingSink *sink = Wanting(rig, &log, 0, 0, 0.5);
      ASSERT_EQ(ConverterOf(rig, sink)->filter, (uint32_t)c.filter);
      RefreshAll(rig);
      const DisplayMode &out = sink->mode;
      ASSERT_EQ(out.width, 32u);
      std::vector<uint8_t> want = Reference(rig, PIXMAN_x8r8g8b8, out.width, out.height,
                                            out.bytesPerLine, 2, c.pixman);
      int worst = 0;
      for (uint32_t y = 0; y < out.height; y++) {
         for (uint32_t x = 0; x < out.width * 4; x++) {
            if (x % 4 == 3) {
               continue;
            }
            size_t at = (size_t)y * out.bytesPerLine + x;
            worst = std::max(worst, std::abs((int)sink->surface.memory[at] - (int)want[at]));
         }
      }
      EXPECT_LE(worst, c.tolerance);
   }
   rig::SetConfig("remoteConsole.display.scaleFilter=1");
}

INSTANTIATE_TEST_SUITE_P(
   Filters, ConverterScaleTest,
   ::testing::Values(FilterCase{"nearest", 0, PIXMAN_FILTER_NEAREST, 0},
                     FilterCase{"bilinear", 1, PIXMAN_FILTER_BILINEAR, 1}),
   [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

TEST(ConverterTest, AFillUnderAVisibleVideoOverlayIsNotHandled)
{
   DisplayRig rig(32, 16, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 16, 16);
   sink->sink.fillRect = rig::RecFill;
   Converter *conv = ConverterOf(rig, sink);
   std::vector<uint8_t> yuy2;
   VideoFrame frame = rig::GreyFrame(&yuy2, 3, 4, 4);
   rig.Sink()->videoFrame(rig.Sink(), &frame);
   ASSERT_TRUE(conv->overlays[3].inUse);
   log.clear();
   const uint32_t pitch = rig.Mode().bytesPerLine;
   rig.Sink()->fillRect(rig.Sink(), 0, pitch, 0xFF, PIXELOPS_ROP_COPY, 20, 0, 4, 4);
   /* Half of this fill lies under the overlay, which keeps showing the video there. */
   rig.Sink()->fillRect(rig.Sink(), 0, pitch, 0xFF, PIXELOPS_ROP_COPY, 10, 6, 4, 2);
   EXPECT_EQ(log,
             (std::vector<std::string>{"c fillRect 0,31,20,0,4,4", "c updateRect 12,6,14,8"}));
}

TEST(ConverterTest, APaletteChangeWithATrueColourOutputRefreshesTheWholeFrame)
{
   DisplayRig rig(16, 8, 8, true);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 24, 32);
   log.clear();
   ColourMapEntry map[2] = {{0xFF, 0, 0, 0}, {0, 0xFF, 0, 0}};
   rig.Frame()[1] = 1;
   uint8_t flags = COLOURMAP_CHANGED;
   rig.Sink()->setColourMap(rig.Sink(), map, 2, &flags);
   EXPECT_EQ(log, std::vector<std::string>{"c updateRect 0,0,16,8"});
   uint32_t first, second;
   memcpy(&first, sink->surface.memory, 4);
   memcpy(&second, sink->surface.memory + 4, 4);
   EXPECT_EQ(first, 0xFF0000u);
   EXPECT_EQ(second, 0x00FF00u);
}

TEST(ConverterTest, AScaledConverterScalesTheCursorAndItsMoves)
{
   DisplayRig rig(16, 16, 24);
   std::vector<std::string> log;
   RecordingSink *sink = Wanting(rig, &log, 0, 0, 0.5);
   log.clear();
   std::vector<uint32_t> pixels(16, 0x80FF0000u);
   DisplayCursorRecord cursor = {};
   cursor.kind = DISPLAY_CURSOR_ALPHA;
   cursor.width = 4;
   cursor.height = 4;
   cursor.hotX = 2;
   cursor.hotY = 2;
   cursor.pitch = 16;
   cursor.xorPlane = reinterpret_cast<uint8_t *>(pixels.data());
   rig.Sink()->defineCursor(rig.Sink(), &cursor);
   rig.Sink()->moveCursor(rig.Sink(), 4, 6, 4, 4, 2, 2);
   EXPECT_EQ(log, (std::vector<std::string>{"c defineCursor 1,2,2,1,1", "c moveCursor 2,3,2,2",
                                            "c endUpdate"}));
   Converter *conv = ConverterOf(rig, sink);
   uint32_t scaled;
   memcpy(&scaled, conv->cursor.xorPlane, 4);
   EXPECT_EQ(scaled, 0x80FF0000u);
}

}  // namespace
