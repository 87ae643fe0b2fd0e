/*
 * screenshotSink_test.cpp --
 *
 *    The periodic screenshot sink behind a software primary: the
 *    configuration's limits as a table; when files are written (no change,
 *    no file; a change after a quiet interval at once; at most one an
 *    interval); the files decoded pixel for pixel (true colour, a palette
 *    mode, a half scale); an existing target left intact by a writer that
 *    fails; the image written through the temporary file's descriptor.
 */
#include "remote-console/display/screenshotSink.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "pollDefault/poll.h"
#include "remote-console/display/displayTestRig.h"
#include "testsupport/pngRead.h"

namespace {

class ScreenshotSinkTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
   }
   void TearDown() override { ScreenshotSink_SetWriter(nullptr); }

   ScreenshotConfig Config(uint32_t interval = 5) const
   {
      ScreenshotConfig c = {};
      c.path = target_.c_str();
      c.interval = interval;
      c.filter = PIXELOPS_FILTER_NEAREST;
      return c;
   }
   /* A sink attached to the rig (the hub owns it from here on). */
   ScreenshotSink *Attach(DisplayRig &rig, const ScreenshotConfig &config)
   {
      ScreenshotSink *s = ScreenshotSink_Create(&config);
      EXPECT_NE(s, nullptr);
      DisplayHub_Attach(rig.hub(), HUB_KIND_SCREENSHOT, &s->sink);
      return s;
   }
   static void End(DisplayRig &rig) { rig.Sink()->endUpdate(rig.Sink()); }
   std::vector<std::string> Files() const
   {
      std::vector<std::string> names;
      DIR *d = opendir(root_.path().c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (e->d_name[0] != '.' && strncmp(e->d_name, "shot", 4) == 0) {
            names.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      std::sort(names.begin(), names.end());
      return names;
   }
   PngPixels Read() const
   {
      PngPixels png;
      EXPECT_TRUE(PngPixels_Parse(TestSupport_ReadFile(target_), &png));
      return png;
   }

   TempRoot root_;
   std::string target_ = root_.path("shot.png");
};

struct ConfigCase {
   const char *name;
   uint32_t interval;
   uint32_t scaleMode;
   double factor;
   uint32_t size;
   uint32_t filter;
   bool accepted;
};

class ScreenshotConfigTest : public ScreenshotSinkTest,
                             public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ScreenshotConfigTest, TheLimits)
{
   const ConfigCase &c = GetParam();
   ScreenshotConfig config = Config(c.interval);
   config.scale.mode = c.scaleMode;
   if (c.scaleMode == SCALE_FACTOR) {
      config.scale.value.factor = c.factor;
   } else {
      config.scale.value.size = c.size;
   }
   config.filter = c.filter;
   ScreenshotSink *s = ScreenshotSink_Create(&config);
   EXPECT_EQ(s != nullptr, c.accepted);
   if (s != nullptr) {
      s->sink.release(&s->sink);
      free(s);
   }
}

INSTANTIATE_TEST_SUITE_P(
   Cases, ScreenshotConfigTest,
   ::testing::Values(ConfigCase{"aWeek", 604800, SCALE_NONE, 0, 0, 0, true},
                     ConfigCase{"aWeekAndASecond", 604801, SCALE_NONE, 0, 0, 0, false},
                     ConfigCase{"noInterval", 0, SCALE_NONE, 0, 0, 0, false},
                     ConfigCase{"width2560", 5, SCALE_FIT_WIDTH, 0, 2560, 0, true},
                     ConfigCase{"width2561", 5, SCALE_FIT_WIDTH, 0, 2561, 0, false},
                     ConfigCase{"height1600", 5, SCALE_FIT_HEIGHT, 0, 1600, 0, true},
                     ConfigCase{"height1601", 5, SCALE_FIT_HEIGHT, 0, 1601, 0, false},
                     ConfigCase{"factor4", 5, SCALE_FACTOR, 4.0, 0, 3, true},
                     ConfigCase{"factorAbove4", 5, SCALE_FACTOR, 4.01, 0, 0, false},
                     ConfigCase{"factor0", 5, SCALE_FACTOR, 0, 0, 0, false},
                     ConfigCase{"filter4", 5, SCALE_NONE, 0, 0, 4, false}),
   [](const ::testing::TestParamInfo<ConfigCase> &info) { return std::string(info.param.name); });

TEST_F(ScreenshotSinkTest, AnEmptyPathIsRefused)
{
   ScreenshotConfig config = Config();
   config.path = "";
   EXPECT_EQ(ScreenshotSink_Create(&config), nullptr);
}

TEST_F(ScreenshotSinkTest, FilesFollowChangesAtMostOnceAnInterval)
{
   DisplayRig rig(6, 4, 24);
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_Tick(s);
   EXPECT_TRUE(Files().empty()) << "no change, no file";
   End(rig);
   EXPECT_EQ(s->captures, 1u) << "a change after a quiet interval is written at once";
   EXPECT_EQ(Files(), std::vector<std::string>{"shot.png"});
   End(rig);
   End(rig);
   EXPECT_EQ(s->captures, 1u);
   ScreenshotSink_Tick(s);
   EXPECT_EQ(s->captures, 2u);
   ScreenshotSink_Tick(s);
   ScreenshotSink_Tick(s);
   EXPECT_EQ(s->captures, 2u);
}

TEST_F(ScreenshotSinkTest, TheFileHoldsTheFramePixelForPixel)
{
   DisplayRig rig(5, 3, 16);
   for (uint32_t y = 0; y < 3; y++) {
      for (uint32_t x = 0; x < 5; x++) {
         uint16_t v = (uint16_t)(0xF800 >> (x % 3 * 5) | y);
         memcpy(rig.Frame() + y * rig.Mode().bytesPerLine + x * 2, &v, 2);
      }
   }
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_Tick(s);
   End(rig);
   PngPixels png = Read();
   ASSERT_EQ(png.width, 5u);
   ASSERT_EQ(png.height, 3u);
   PixelImage frame = {rig.Frame(), rig.Mode().bytesPerLine, 5, 3, 16, 16, false, nullptr};
   for (uint32_t y = 0; y < 3; y++) {
      for (uint32_t x = 0; x < 5; x++) {
         EXPECT_EQ(png.pixels[y * 5 + x], PixelOps_ReadXrgb(&frame, (int32_t)x, (int32_t)y))
            << x << "," << y;
      }
   }
   /* The 16-bit red of column 0 widens to full red. */
   EXPECT_EQ(png.pixels[0], 0xFF0000u);
}

TEST_F(ScreenshotSinkTest, APaletteModeIsExpandedThroughItsColours)
{
   DisplayRig rig(3, 1, 8, true);
   rig.Frame()[0] = 2;
   rig.Frame()[1] = 0;
   rig.Frame()[2] = 1;
   ColourMapEntry map[3] = {{0x10, 0x20, 0x30, 0}, {0xFF, 0xFF, 0xFF, 0}, {0xAB, 0xCD, 0xEF, 0}};
   uint8_t flags = COLOURMAP_CHANGED;
   rig.Sink()->setColourMap(rig.Sink(), map, 3, &flags);
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_Tick(s);
   End(rig);
   EXPECT_EQ(Read().pixels, (std::vector<uint32_t>{0xABCDEF, 0x102030, 0xFFFFFF}));
}

TEST_F(ScreenshotSinkTest, AHalfScaleWithTheNearestFilterTakesEverySecondPixel)
{
   DisplayRig rig(8, 6, 24);
   for (uint32_t y = 0; y < 6; y++) {
      for (uint32_t x = 0; x < 8; x++) {
         uint32_t v = y << 16 | x;
         memcpy(rig.Frame() + y * rig.Mode().bytesPerLine + x * 4, &v, 4);
      }
   }
   ScreenshotConfig config = Config();
   config.scale.mode = SCALE_FACTOR;
   config.scale.value.factor = 0.5;
   ScreenshotSink *s = Attach(rig, config);
   ScreenshotSink_Tick(s);
   End(rig);
   PngPixels png = Read();
   ASSERT_EQ(png.width, 4u);
   ASSERT_EQ(png.height, 3u);
   EXPECT_EQ(png.pixels[1 * 4 + 2], (2u << 16) | 4u);
}

int failedWrites;

bool
FailingWriter(int fd, const PngImageSource *)
{
   failedWrites++;
   /* Half a file, then the failure. */
   (void)!write(fd, "\x89PNG", 4);
   return false;
}

TEST_F(ScreenshotSinkTest, AFailingWriterLeavesTheTargetIntactAndRemovesItsTemporaryFile)
{
   ASSERT_TRUE(TestSupport_WriteFile(target_, "the old file"));
   DisplayRig rig(4, 4, 24);
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_SetWriter(FailingWriter);
   failedWrites = 0;
   ScreenshotSink_Tick(s);
   End(rig);
   EXPECT_EQ(failedWrites, 1);
   EXPECT_EQ(TestSupport_ReadFile(target_), "the old file");
   EXPECT_EQ(Files(), std::vector<std::string>{"shot.png"});
   EXPECT_EQ(s->captures, 0u);
}

std::string writtenThrough;
std::string targetSeen;

bool
RecordingWriter(int fd, const PngImageSource *image)
{
   char link[PATH_MAX] = {};
   ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
   writtenThrough = n > 0 ? std::string(link, (size_t)n) : "";
   /* While the image is being written the target still holds the old file. */
   targetSeen = TestSupport_ReadFile(writtenThrough.substr(0, writtenThrough.rfind('/')) +
                                     "/shot.png");
   ScreenshotSink_SetWriter(nullptr);
   ScreenshotWriteFn real = ScreenshotSink_SetWriter(RecordingWriter);
   return real(fd, image);
}

TEST_F(ScreenshotSinkTest, TheImageGoesThroughTheTemporaryFilesDescriptor)
{
   ASSERT_TRUE(TestSupport_WriteFile(target_, "the old file"));
   DisplayRig rig(4, 4, 24);
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_SetWriter(RecordingWriter);
   ScreenshotSink_Tick(s);
   End(rig);
   /* The descriptor was the temporary file's beside the target, made for this image. */
   EXPECT_EQ(writtenThrough, target_ + "0");
   EXPECT_EQ(targetSeen, "the old file");
   EXPECT_EQ(Files(), std::vector<std::string>{"shot.png"});
   EXPECT_EQ(Read().width, 4u);
}

/*
 * The new capture's file is renamed over the last one: a reader holding
 * the last capture open goes on reading it whole, where a copy written
 * over it in place would have changed it under the reader (and a power
 * cut could have left it cut short).
 */
TEST_F(ScreenshotSinkTest, ACaptureReplacesTheLastOneInOneRename)
{
   ASSERT_TRUE(TestSupport_WriteFile(target_, "the old file"));
   FILE *held = fopen(target_.c_str(), "r");
   ASSERT_NE(held, nullptr);
   DisplayRig rig(4, 4, 24);
   ScreenshotSink *s = Attach(rig, Config());
   ScreenshotSink_Tick(s);
   End(rig);
   EXPECT_EQ(s->captures, 1u);
   EXPECT_EQ(Read().width, 4u);
   char text[32] = {};
   EXPECT_STREQ(fgets(text, sizeof text, held), "the old file");
   fclose(held);
}

}  // namespace
