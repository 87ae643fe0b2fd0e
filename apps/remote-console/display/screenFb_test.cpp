/*
 * screenFb_test.cpp --
 *
 *    The screen framebuffer over a real display model and the display
 *    layer's start: root sizes at and beyond the limit, a moved screen's
 *    pixels, 4:2:0 video layers (a consistent one reaches the primary as a
 *    YV12 frame, an inconsistent one stops the process), pixel updates
 *    that reach beyond the framebuffer, and the back-end capture.
 */
#include "remote-console/display/screenFb.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/mks/displayBackend.h"
#include "lib/mks/displayModel.h"
#include "misc/panic.h"
#include "platform/platFileMapping.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayTestRig.h"

namespace {

class ScreenFbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      rig::SetConfig("remoteConsole.display.options=0");
      DisplayModel_Init();
      DisplayBackend_Init();
      ASSERT_TRUE(Display_Start());
   }
   void TearDown() override
   {
      Display_Stop();
      DisplayBackend_Exit();
      DisplayModel_Exit();
   }

   static void DefineScreen(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h)
   {
      Screen s = {id, SCREEN_POSITIONED, w, h, x, y};
      ASSERT_NE(Screen_Define(&s), nullptr);
      Display_Pump();
   }
   static const DisplayMode &Mode() { return Display_GetPrimary()->mode; }
   static uint32_t At(int32_t x, int32_t y)
   {
      DisplaySource *p = Display_GetPrimary();
      uint32_t v;
      memcpy(&v, p->surface.memory + (size_t)y * p->mode.bytesPerLine + (size_t)x * 4, 4);
      return v;
   }
   /* Posts a pixel update of a w x h pattern (value 0x010000 * row + column) at (x, y) of the root. */
   static void PostPattern(int32_t x, int32_t y, int32_t w, int32_t h)
   {
      std::vector<uint32_t> pixels((size_t)w * h);
      for (int32_t r = 0; r < h; r++) {
         for (int32_t c = 0; c < w; c++) {
            pixels[(size_t)r * w + c] = 0x010000u * (uint32_t)r + (uint32_t)c;
         }
      }
      DisplayMsgPixelUpdate msg = {};
      msg.hdr.code = DISPLAYMSG_PIXEL_UPDATE;
      Rect_FromXYWH(&msg.hdr.rect, x, y, w, h);
      msg.hdr.screenId = -1;
      msg.pixels = reinterpret_cast<const uint8_t *>(pixels.data());
      msg.pitch = w * 4;
      Display_Post(&msg.hdr);
   }

   TempRoot root_;
};

TEST_F(ScreenFbTest, TheLargestRootIsAcceptedAndOneWiderRefusedKeepingTheOldFramebuffer)
{
   DefineScreen(0, 0, 0, 64, 32);
   ASSERT_EQ(Mode().width, 64u);
   PostPattern(0, 0, 4, 4);
   ASSERT_EQ(At(3, 2), 0x020003u);
   DefineScreen(0, 0, 0, 16385, 10);
   EXPECT_EQ(Mode().width, 64u);
   EXPECT_EQ(Mode().height, 32u);
   EXPECT_EQ(At(3, 2), 0x020003u);
   DefineScreen(0, 0, 0, 16384, 16384);
   EXPECT_EQ(Mode().width, 16384u);
   EXPECT_EQ(Mode().height, 16384u);
   /* The part the old and new roots share came along. */
   EXPECT_EQ(At(3, 2), 0x020003u);
}

TEST_F(ScreenFbTest, MovingAScreenCopiesItsPixelsToTheNewPlace)
{
   DefineScreen(0, 0, 0, 64, 16);
   DefineScreen(1, 0, 16, 16, 16);
   ASSERT_EQ(Mode().height, 32u);
   PostPattern(0, 16, 16, 16);
   ASSERT_EQ(At(5, 16 + 7), 0x070005u);
   DefineScreen(1, 32, 16, 16, 16);
   ASSERT_EQ(Mode().width, 64u);
   EXPECT_EQ(At(32 + 5, 16 + 7), 0x070005u);
   EXPECT_EQ(At(32 + 15, 16 + 15), 0x0F000Fu);
}

TEST_F(ScreenFbTest, APixelUpdateReachingBeyondTheFramebufferIsClipped)
{
   DefineScreen(0, 0, 0, 8, 4);
   /* From (-2, -1): the framebuffer's (0, 0) is the update's (2, 1). */
   PostPattern(-2, -1, 12, 6);
   EXPECT_EQ(At(0, 0), 0x010002u);
   EXPECT_EQ(At(7, 3), 0x040009u);
}

TEST_F(ScreenFbTest, TheBackEndCaptureReadsTheFramebufferWithOpaqueAlpha)
{
   DefineScreen(0, 10, 5, 8, 4);
   PostPattern(10, 5, 8, 4);
   const DisplayBackend *active = DisplayBackend_Active();
   ASSERT_NE(active, nullptr);
   EXPECT_STREQ(active->ops->name, "screenFb");
   uint32_t out[4] = {};
   Rect r = {6, 2, 8, 4};
   ASSERT_TRUE(DisplayBackend_ActiveReadRect()(DisplayBackend_ActiveContext(), Screen_Get(0), &r,
                                                reinterpret_cast<uint8_t *>(out), 8));
   EXPECT_EQ(out[0], 0xFF020006u);
   EXPECT_EQ(out[3], 0xFF030007u);
}

struct Yuv420 {
   std::vector<uint8_t> bytes;
   DisplayMsgImage3 msg = {};
};

/* A 4 x 2 frame: luma 4 x 2, then each chroma plane 2 x 1; gap bytes between the planes. */
void
MakeYuv420(Yuv420 *f, int32_t gap)
{
   f->bytes.assign(8 + 2 + 2 + (size_t)gap, 0);
   for (int i = 0; i < 8; i++) {
      f->bytes[i] = (uint8_t)(16 + i);
   }
   f->msg.hdr.code = DISPLAYMSG_IMAGE_YUV420;
   f->msg.width = 4;
   f->msg.rows = 2;
   f->msg.lumaPitch = 4;
   f->msg.luma = f->bytes.data();
   f->msg.chroma1Pitch = 2;
   f->msg.chroma1 = f->bytes.data() + 8;
   f->msg.chroma2Pitch = 2;
   f->msg.chroma2 = f->bytes.data() + 10 + gap;
}

void
PostLayer(int32_t index, DisplayMessage *msg)
{
   Layer values = *Layer_Get(index);
   values.index = index;
   values.source = {0, 0, 4, 2};
   values.rect = {2, 1, 6, 3};
   values.screenId = 0;
   Layer_Update(&values, msg);
}

TEST_F(ScreenFbTest, AConsistentFourTwoZeroLayerReachesThePrimaryAsAYv12Frame)
{
   DefineScreen(0, 0, 0, 16, 8);
   std::vector<std::string> log;
   RecordingSink *viewer = rig::NewAcceleratedSink("v", &log);
   viewer->hub = Display_GetHub();
   DisplayHub_Attach(Display_GetHub(), HUB_KIND_VIEWER, &viewer->sink);
   log.clear();
   Yuv420 f;
   MakeYuv420(&f, 0);
   PostLayer(3, &f.msg.hdr);
   EXPECT_NE(std::find(log.begin(), log.end(), "v videoFrame 3"), log.end());
   const VideoFrame *slot = ScreenFb_VideoSlot(3);
   ASSERT_NE(slot, nullptr);
   EXPECT_EQ(slot->fourcc, FOURCC_YV12);
   EXPECT_EQ(slot->width, 4u);
   EXPECT_EQ(slot->dstX, 2);
   EXPECT_EQ(slot->dstWidth, 4);
   EXPECT_EQ(slot->pixels[7], 23);
}

void
PostInconsistentFrame(void)
{
   Panic_SetCoreDumpOnPanic(false);
   Panic_SetUserNotice(false);
   Screen s = {0, SCREEN_POSITIONED, 16, 8, 0, 0};
   Screen_Define(&s);
   Yuv420 f;
   MakeYuv420(&f, 3);
   PostLayer(3, &f.msg.hdr);
}

TEST_F(ScreenFbTest, AFourTwoZeroLayerWhoseSecondChromaPlaneDoesNotFollowStopsTheProcess)
{
   EXPECT_DEATH(PostInconsistentFrame(), "chroma2");
}

}  // namespace

namespace {

/* A 1:1 present of a 4 x 2 image onto (2, 1) of the root with one box covering its left half. */
TEST_F(ScreenFbTest, AOneToOnePresentBecomesTaggedBoxesThatLaterPixelsTakeBack)
{
   DefineScreen(0, 0, 0, 16, 8);
   std::vector<uint32_t> image(8, 0x00ABCDEF);
   Rect box = {0, 0, 2, 2};
   DisplayMsgPresent3D msg = {};
   msg.hdr.code = DISPLAYMSG_PRESENT_3D;
   msg.hdr.rect = {2, 1, 6, 3};
   msg.hdr.screenId = -1;
   msg.key = 77;
   msg.image = reinterpret_cast<const uint8_t *>(image.data());
   msg.imagePitch = 16;
   msg.imageWidth = 4;
   msg.imageHeight = 2;
   msg.source = {0, 0, 4, 2};
   msg.boxes = &box;
   msg.boxCount = 1;
   Display_Post(&msg.hdr);
   const Region *list = ScreenFb_PresentList();
   ASSERT_EQ(list->boxes.size(), 1u);
   Rect want = {2, 1, 4, 3};
   EXPECT_TRUE(Rect_Equal(&list->boxes[0].rect, &want));
   EXPECT_EQ(list->boxes[0].type, 2u);
   EXPECT_EQ(list->boxes[0].key, 77u);
   EXPECT_EQ(Region_Area(ScreenFb_Area3D()), 4u);
   Region outside, inside;
   Rect all = {0, 0, 16, 8};
   Region_UnionRect(&outside, &all);
   Region_UnionRect(&inside, &all);
   ScreenFb_Split3DArea(&outside, &inside);
   EXPECT_EQ(Region_Area(&outside), 16u * 8u - 4u);
   EXPECT_EQ(Region_Area(&inside), 4u);
   /* 2D pixels over part of the 3D area take that part back. */
   PostPattern(3, 1, 1, 2);
   EXPECT_EQ(Region_Area(ScreenFb_Area3D()), 2u);
   EXPECT_EQ(Region_Area(ScreenFb_PresentList()), 2u);
}

TEST_F(ScreenFbTest, AScaledPresentIsDrawnIntoTheFramebuffer)
{
   DefineScreen(0, 0, 0, 16, 8);
   std::vector<uint32_t> image(4, 0x00102030);
   DisplayMsgPresent3D msg = {};
   msg.hdr.code = DISPLAYMSG_PRESENT_3D;
   msg.hdr.rect = {4, 2, 8, 6};
   msg.hdr.screenId = -1;
   msg.image = reinterpret_cast<const uint8_t *>(image.data());
   msg.imagePitch = 8;
   msg.imageWidth = 2;
   msg.imageHeight = 2;
   msg.source = {0, 0, 2, 2};
   Display_Post(&msg.hdr);
   EXPECT_EQ(At(4, 2), 0x102030u);
   EXPECT_EQ(At(7, 5), 0x102030u);
   EXPECT_EQ(At(8, 5), 0u);
   EXPECT_TRUE(Region_IsEmpty(ScreenFb_Area3D()));
}

TEST_F(ScreenFbTest, ASurfaceNameThatExistsAlreadyIsAFailure)
{
   SurfaceRef first;
   ASSERT_TRUE(DisplaySurface_Alloc(64, &first));
   std::string name = first.name;
   EXPECT_EQ(name.rfind("rcSurface-" + std::to_string(getpid()) + "-", 0), 0u);
   uint32_t counter = (uint32_t)std::stoul(name.substr(name.rfind('-') + 1));
   std::string next = "rcSurface-" + std::to_string(getpid()) + "-" + std::to_string(counter + 1);
   PlatFileMapping *taken = PlatFileMapping_Create(next.c_str(), PLAT_MAPPING_READWRITE, 64);
   ASSERT_NE(taken, nullptr);
   SurfaceRef second;
   EXPECT_FALSE(DisplaySurface_Alloc(64, &second));
   EXPECT_EQ(second.memory, nullptr);
   PlatFileMapping_Close(taken);
   DisplaySurface_Release(&first);
}

}  // namespace
