/*
 * glVideo_test.cpp --
 *
 *    The OpenGL presenter's video overlays on this host's Mesa, against
 *    the window's raster after the presenter's swap: YV12, YUY2 and UYVY
 *    frames converted (against a BT.601 reference computed here) inside
 *    their destination where the framebuffer holds the key, the
 *    framebuffer elsewhere (a frame without a key all over its
 *    destination); alternating texture sets; re-creation on a
 *    layout change, a resize and a removal; the packed form's textures;
 *    the stream numbers; and frames declined when no program can show
 *    them (in child processes, since the decline is logged once a process);
 *    and a frame posted to the display layer reaching the presenter.
 */
#include "remote-console/render/glVideo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/presenterTestWindow.h"
#include "remote-console/rcStartup.h"
#include "remote-console/render/glTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using gltest::GLPresenterTest;

constexpr uint32_t kKey = 0x102030;     /* the colour key */
constexpr uint32_t kOther = 0x807060;   /* a framebuffer colour that is not the key */

/* BT.601, limited range, as 0x00RRGGBB. */
uint32_t
Reference(int y, int u, int v)
{
   double l = 1.164383 * (y - 16);
   double r = l + 1.596027 * (v - 128);
   double g = l - 0.391762 * (u - 128) - 0.812968 * (v - 128);
   double b = l + 2.017232 * (u - 128);
   auto c = [](double x) { return (uint32_t)std::lround(std::clamp(x, 0.0, 255.0)); };
   return c(r) << 16 | c(g) << 8 | c(b);
}

bool
Near(uint32_t a, uint32_t b, int tolerance)
{
   for (int shift = 0; shift < 24; shift += 8) {
      if (std::abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)) > tolerance) {
         return false;
      }
   }
   return true;
}

/* A frame and its pixels; expected(x, y) gives the converted colour of frame pixel (x, y). */
struct TestFrame {
   VideoFrame frame;
   std::vector<uint8_t> pixels;
   std::function<uint32_t(uint32_t, uint32_t)> expected;
   std::function<bool(uint32_t, uint32_t)> exact;   /* pixels away from interpolated chroma */
};

/* Random luma; chroma constant in each quadrant (so that filtering changes it only at the seams). */
TestFrame
Yv12(uint32_t stream, uint32_t w, uint32_t h, uint32_t seed)
{
   TestFrame t;
   std::mt19937 rng(seed);
   uint32_t pitch = w + 6;   /* rows wider than the frame */
   uint32_t cp = pitch / 2;
   t.pixels.assign((size_t)pitch * h + 2 * (size_t)cp * (h / 2), 0);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         t.pixels[(size_t)y * pitch + x] = (uint8_t)(16 + rng() % 220);
      }
   }
   auto quadrant = [w, h](uint32_t x, uint32_t y) { return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0); };
   uint8_t us[4], vs[4];
   for (int q = 0; q < 4; q++) {
      us[q] = (uint8_t)(40 + rng() % 180);
      vs[q] = (uint8_t)(40 + rng() % 180);
   }
   uint8_t *vPlane = t.pixels.data() + (size_t)pitch * h;
   uint8_t *uPlane = vPlane + (size_t)cp * (h / 2);
   for (uint32_t y = 0; y < h / 2; y++) {
      for (uint32_t x = 0; x < w / 2; x++) {
         uPlane[y * cp + x] = us[quadrant(2 * x, 2 * y)];
         vPlane[y * cp + x] = vs[quadrant(2 * x, 2 * y)];
      }
   }
   std::vector<uint8_t> luma(t.pixels.begin(), t.pixels.begin() + (size_t)pitch * h);
   t.expected = [=](uint32_t x, uint32_t y) {
      int q = quadrant(x, y);
      return Reference(luma[(size_t)y * pitch + x], us[q], vs[q]);
   };
   t.exact = [w, h](uint32_t x, uint32_t y) {
      return (x + 2 < w / 2 || x >= w / 2 + 2) && (y + 2 < h / 2 || y >= h / 2 + 2);
   };
   VideoFrame &f = t.frame;
   f = VideoFrame{};
   f.stream = stream;
   f.flags = VIDEO_FRAME_KEY_COLOUR;
   f.keyColour = kKey;
   f.fourcc = FOURCC_YV12;
   f.width = w;
   f.height = h;
   f.linePitch = pitch;
   f.lines = h + h / 2;
   f.pixels = t.pixels.data();
   f.srcWidth = (int32_t)w;
   f.srcHeight = (int32_t)h;
   f.dstWidth = (int32_t)w;
   f.dstHeight = (int32_t)h;
   return t;
}

/* A packed 4:2:2 frame with random samples (each pixel pair shares its chroma). */
TestFrame
Packed(uint32_t fourcc, uint32_t stream, uint32_t w, uint32_t h, uint32_t seed)
{
   TestFrame t = Yv12(stream, w, h, seed);
   std::mt19937 rng(seed * 7 + 1);
   uint32_t pitch = 2 * w + 8;
   t.pixels.assign((size_t)pitch * h, 0);
   for (uint8_t &b : t.pixels) {
      b = (uint8_t)(16 + rng() % 220);
   }
   bool uyvy = fourcc == FOURCC_UYVY;
   std::vector<uint8_t> bytes = t.pixels;
   t.expected = [=](uint32_t x, uint32_t y) {
      const uint8_t *pair = &bytes[(size_t)y * pitch + (x / 2) * 4];
      int luma = uyvy ? pair[1 + 2 * (x & 1)] : pair[2 * (x & 1)];
      int u = uyvy ? pair[0] : pair[1];
      int v = uyvy ? pair[2] : pair[3];
      return Reference(luma, u, v);
   };
   t.exact = [](uint32_t, uint32_t) { return true; };
   t.frame.fourcc = fourcc;
   t.frame.linePitch = pitch;
   t.frame.lines = h;
   t.frame.pixels = t.pixels.data();
   return t;
}

class GLVideoTest : public GLPresenterTest {
protected:
   void TearDown() override
   {
      Config_Unset("remoteConsole.gl.forcePacked");
      Config_Unset("remoteConsole.gl.forceNative");
      Config_Unset("remoteConsole.gl.noShaders");
      GLPresenterTest::TearDown();
   }
   /* The framebuffer all key colour but for a block of another colour, shown. */
   void KeyedFramebuffer(uint32_t otherX, uint32_t otherY, uint32_t otherW, uint32_t otherH)
   {
      for (uint32_t y = 0; y < mode_.height; y++) {
         for (uint32_t x = 0; x < mode_.width; x++) {
            bool other = x >= otherX && x < otherX + otherW && y >= otherY && y < otherY + otherH;
            *Pixel32(x, y) = other ? kOther : kKey;
         }
      }
      UpdateAll();
   }
   bool Show(TestFrame *t, int32_t dstX, int32_t dstY)
   {
      t->frame.dstX = dstX;
      t->frame.dstY = dstY;
      return Sink()->videoFrame(Sink(), &t->frame);
   }
   /*
    * The window against the frame shown 1:1 at (dstX, dstY): converted where
    * the framebuffer is the key, the framebuffer's colour everywhere else.
    */
   void ExpectShown(const TestFrame &t, int tolerance = 2)
   {
      uint32_t w, h;
      std::vector<uint32_t> shown = Window(&w, &h);
      ASSERT_EQ(w, mode_.width);
      size_t wrong = 0, checked = 0;
      const VideoFrame &f = t.frame;
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            uint32_t fbColour = *Pixel32(x, y) & 0xFFFFFF;
            bool inside = (int32_t)x >= f.dstX && (int32_t)x < f.dstX + f.dstWidth &&
                          (int32_t)y >= f.dstY && (int32_t)y < f.dstY + f.dstHeight;
            uint32_t want = fbColour;
            int tol = 0;
            bool keyed = (f.flags & VIDEO_FRAME_KEY_COLOUR) != 0;
            if (inside && (fbColour == kKey || !keyed)) {
               uint32_t fx = x - f.dstX + f.srcX, fy = y - f.dstY + f.srcY;
               if (!t.exact(fx, fy)) {
                  continue;
               }
               want = t.expected(fx, fy);
               tol = tolerance;
               checked++;
            }
            uint32_t got = shown[(size_t)y * w + x];
            if (!Near(got, want, tol) && wrong++ < 5) {
               ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                             << " != " << want;
            }
         }
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_GT(checked, 0u);
   }
   GLVideoOverlay *Overlay(uint32_t stream) { return presenter_->video.overlays[stream]; }
   /* A texture's level-0 width and its filters. */
   void TextureOf(uint32_t texture, GLint *width, GLint *filter)
   {
      auto getTexParameteriv = reinterpret_cast<void (*)(GLenum, GLenum, GLint *)>(
         PlatGl_ResolveOpenGl("glGetTexParameteriv"));
      GLB_glBindTexture(GL_TEXTURE_2D, texture);
      GLB_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, width);
      getTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
      GLPresenter_SteadyState(presenter_);
   }
};

TEST_F(GLVideoTest, AYv12FrameIsConvertedWhereTheFramebufferHoldsTheKey)
{
   ASSERT_TRUE(Start(64, 48, 24));
   KeyedFramebuffer(20, 20, 6, 5);   /* inside the destination: keeps the framebuffer */
   TestFrame t = Yv12(3, 32, 16, 1);
   ASSERT_TRUE(Show(&t, 8, 16));
   /* All four programs built on Mesa; the YV12 one has the plane samplers, no texel size. */
   for (const GLVideoProgram &program : presenter_->video.programs) {
      EXPECT_NE(program.program, 0u);
      EXPECT_GE(program.colourKey, 0);
   }
   EXPECT_LT(presenter_->video.programs[GLVIDEO_PROGRAM_YV12].texelSize, 0);
   EXPECT_GE(presenter_->video.programs[GLVIDEO_PROGRAM_UYVY].texelSize, 0);
   ASSERT_NE(Overlay(3), nullptr);
   EXPECT_EQ(Overlay(3)->program, &presenter_->video.programs[GLVIDEO_PROGRAM_YV12]);
   EXPECT_TRUE(presenter_->overlaysPresent);
   ExpectShown(t);
   /* A later framebuffer update redraws the overlay with it. */
   for (uint32_t y = 16; y < 20; y++) {
      for (uint32_t x = 8; x < 40; x++) {
         *Pixel32(x, y) = kOther;
      }
   }
   UpdateAll();
   ExpectShown(t);
}

TEST_F(GLVideoTest, AFrameWithoutAKeyShowsEverywhereInItsDestination)
{
   ASSERT_TRUE(Start(48, 32, 24));
   KeyedFramebuffer(0, 0, 48, 32);   /* no pixel holds the key */
   TestFrame t = Yv12(1, 16, 8, 19);
   t.frame.flags = 0;
   ASSERT_TRUE(Show(&t, 10, 12));
   EXPECT_FALSE(Overlay(1)->keyed);
   ExpectShown(t);
}

TEST_F(GLVideoTest, AFramebufferIn2DTextureIsSampledInItsOwnCoordinates)
{
   rig::SetConfig("remoteConsole.gl.force.GL_ARB_texture_rectangle=FALSE");
   rig::SetConfig("remoteConsole.gl.force.GL_NV_texture_rectangle=FALSE");
   bool started = Start(36, 30, 24);
   Config_UnsetPrefix("remoteConsole.gl.force.");
   ASSERT_TRUE(started);
   ASSERT_EQ(presenter_->texTarget, (uint32_t)GL_TEXTURE_2D);
   EXPECT_NE(presenter_->texWidth, 36u);   /* padded: coordinates are divided by its size */
   KeyedFramebuffer(12, 9, 4, 3);
   TestFrame t = Yv12(4, 16, 8, 17);
   ASSERT_TRUE(Show(&t, 6, 7));
   ExpectShown(t);
}

TEST_F(GLVideoTest, TwoFramesGoIntoAlternatingSetsAndTheLastIsShown)
{
   ASSERT_TRUE(Start(48, 32, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   TestFrame first = Yv12(0, 16, 8, 2);
   TestFrame second = Yv12(0, 16, 8, 3);
   ASSERT_TRUE(Show(&first, 4, 4));
   ASSERT_EQ(Overlay(0)->set, 0u);
   GLuint firstTextures[3];
   memcpy(firstTextures, Overlay(0)->textures[0], sizeof firstTextures);
   ExpectShown(first);
   ASSERT_TRUE(Show(&second, 4, 4));
   EXPECT_EQ(Overlay(0)->set, 1u);
   EXPECT_EQ(0, memcmp(firstTextures, Overlay(0)->textures[0], sizeof firstTextures));
   EXPECT_NE(Overlay(0)->textures[1][0], firstTextures[0]);
   ExpectShown(second);
   ASSERT_TRUE(Show(&first, 4, 4));
   EXPECT_EQ(Overlay(0)->set, 0u);
   ExpectShown(first);
}

TEST_F(GLVideoTest, APackedFrameOfTheOtherLayoutRecreatesTheOverlayWithItsProgram)
{
   rig::SetConfig("remoteConsole.gl.forcePacked=TRUE");
   ASSERT_TRUE(Start(48, 32, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   TestFrame yuy2 = Packed(FOURCC_YUY2, 5, 16, 8, 4);
   ASSERT_TRUE(Show(&yuy2, 2, 3));
   ASSERT_NE(Overlay(5), nullptr);
   EXPECT_TRUE(presenter_->video.packedForm);
   EXPECT_EQ(Overlay(5)->program, &presenter_->video.programs[GLVIDEO_PROGRAM_YUY2]);
   /* The packed form: two frame pixels a texel, sampled nearest. */
   GLint width = 0, filter = 0;
   TextureOf(Overlay(5)->textures[0][0], &width, &filter);
   EXPECT_EQ(width, 8);
   EXPECT_EQ(filter, GL_NEAREST);
   ExpectShown(yuy2);
   TestFrame uyvy = Packed(FOURCC_UYVY, 5, 16, 8, 5);
   ASSERT_TRUE(Show(&uyvy, 2, 3));
   EXPECT_EQ(Overlay(5)->fourcc, FOURCC_UYVY);
   EXPECT_EQ(Overlay(5)->program, &presenter_->video.programs[GLVIDEO_PROGRAM_UYVY]);
   ExpectShown(uyvy);
}

TEST_F(GLVideoTest, YcbcrTexturesShowPackedFramesThroughThePlainProgram)
{
   /* Mesa has YCbCr textures: the native form, one texel a pixel, filtered linearly. */
   ASSERT_TRUE(Start(48, 32, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   for (uint32_t fourcc : {FOURCC_YUY2, FOURCC_UYVY}) {
      TestFrame t = Packed(fourcc, 1, 16, 8, fourcc);
      ASSERT_TRUE(Show(&t, 6, 6));
      EXPECT_FALSE(presenter_->video.packedForm);
      EXPECT_EQ(Overlay(1)->program, &presenter_->video.programs[GLVIDEO_PROGRAM_NATIVE]);
      GLint width = 0, filter = 0;
      TextureOf(Overlay(1)->textures[0][0], &width, &filter);
      EXPECT_EQ(width, 16);
      EXPECT_EQ(filter, GL_LINEAR);
      ExpectShown(t, 4);
   }
}

TEST_F(GLVideoTest, AResizeFreesTheOverlaysAndTheNextFrameMakesItsOwnAgain)
{
   ASSERT_TRUE(Start(48, 32, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   TestFrame a = Yv12(2, 16, 8, 6);
   TestFrame b = Yv12(31, 8, 4, 7);
   ASSERT_TRUE(Show(&a, 0, 0));
   ASSERT_TRUE(Show(&b, 30, 20));   /* the last stream number */
   ASSERT_NE(Overlay(31), nullptr);
   SetMode(40, 40, 24);
   EXPECT_EQ(Overlay(2), nullptr);
   EXPECT_EQ(Overlay(31), nullptr);
   EXPECT_FALSE(presenter_->overlaysPresent);
   KeyedFramebuffer(0, 0, 0, 0);
   ASSERT_TRUE(Show(&a, 10, 10));
   ASSERT_NE(Overlay(2), nullptr);
   ExpectShown(a);
   /* A frame of another size gets textures of that size. */
   TestFrame bigger = Yv12(2, 24, 12, 8);
   ASSERT_TRUE(Show(&bigger, 10, 10));
   EXPECT_EQ(Overlay(2)->width, 24u);
   ExpectShown(bigger);
}

TEST_F(GLVideoTest, AScaledPresenterShowsTheOverlayOverItsScaledDestination)
{
   ASSERT_TRUE(Start(32, 24, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   ScaleSpec spec = {};
   spec.mode = SCALE_FACTOR;
   spec.value.factor = 2.0;
   Sink()->scaleChanged(Sink(), &spec, 0);
   TestFrame t = Yv12(0, 16, 8, 15);
   ASSERT_TRUE(Show(&t, 6, 10));
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   ASSERT_EQ(w, 64u);
   ASSERT_EQ(h, 48u);
   /* The video covers the destination twice its size in the window, nothing beside it. */
   size_t wrong = 0;
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         bool inside = x >= 12 && x < 44 && y >= 20 && y < 36;
         if ((shown[(size_t)y * w + x] != kKey) != inside && wrong++ < 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " shows the key" : " shows video");
         }
      }
   }
   EXPECT_EQ(wrong, 0u);
}

TEST_F(GLVideoTest, TheKeyOfAShallowerFramebufferIsRoundedToItsFormat)
{
   /* 5-6-5 pixels: the key's colour as the framebuffer holds it still matches. */
   ASSERT_TRUE(Start(32, 24, 16));
   PixelImage format = {nullptr, 0, 1, 1, 16, 16, false, nullptr};
   uint16_t key = (uint16_t)PixelOps_FromXrgb(&format, kKey);
   for (uint32_t y = 0; y < mode_.height; y++) {
      uint16_t *row = reinterpret_cast<uint16_t *>(Row(y));
      std::fill(row, row + mode_.width, key);
   }
   UpdateAll();
   TestFrame t = Yv12(0, 16, 8, 16);
   ASSERT_TRUE(Show(&t, 4, 4));
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   uint32_t background = shown[0];
   EXPECT_TRUE(Near(background, kKey, 2)) << std::hex << background;
   size_t video = 0, exact = 0;
   for (uint32_t y = 4; y < 12; y++) {
      for (uint32_t x = 4; x < 20; x++) {
         if (t.exact(x - 4, y - 4)) {
            exact++;
            video += Near(shown[(size_t)y * w + x], t.expected(x - 4, y - 4), 2) ? 1 : 0;
         }
      }
   }
   EXPECT_GT(exact, 0u);
   EXPECT_EQ(video, exact);
   EXPECT_EQ(shown[(size_t)20 * w + 25], background);
}

TEST_F(GLVideoTest, AFrameWithoutPixelsRemovesTheOverlay)
{
   ASSERT_TRUE(Start(32, 32, 24));
   KeyedFramebuffer(0, 0, 0, 0);
   TestFrame t = Yv12(7, 16, 8, 9);
   ASSERT_TRUE(Show(&t, 4, 4));
   VideoFrame end = t.frame;
   end.pixels = nullptr;
   EXPECT_TRUE(Sink()->videoFrame(Sink(), &end));
   EXPECT_EQ(Overlay(7), nullptr);
   EXPECT_FALSE(presenter_->overlaysPresent);
   /* Ending a stream without an overlay is no error. */
   EXPECT_TRUE(Sink()->videoFrame(Sink(), &end));
   UpdateAll();
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   EXPECT_EQ(shown, std::vector<uint32_t>((size_t)w * h, kKey));
}

TEST_F(GLVideoTest, StreamNumbersStopAt32)
{
   ASSERT_TRUE(Start(32, 32, 24));
   TestFrame t = Yv12(32, 16, 8, 10);
   EXPECT_DEATH(Sink()->videoFrame(Sink(), &t.frame), "ASSERT");
}

TEST(GLVideoLayer, AFramePostedToTheDisplayReachesTheOpenGLPresentersOverlay)
{
   VThread_Init(1, "main");
   TempRoot root;
   ASSERT_TRUE(RemoteConsole_DisplayStart());
   ASSERT_TRUE(GLInfo_Init());
   PresenterTestWindow window("VideoLayerTest", 8, 8);
   bool saved = Display_Accelerated();
   Display_SetAccelerated(true);
   DisplaySink *sink = nullptr;
   ASSERT_TRUE(Display_CreateWindowSink(&window.source, &sink));
   ASSERT_TRUE(GLPresenter_Is(sink));
   auto *presenter = reinterpret_cast<GLPresenter *>(sink);
   TestFrame t = Yv12(9, 16, 8, 18);
   EXPECT_TRUE(Display_PostVideoFrame(&t.frame));
   EXPECT_NE(presenter->video.overlays[9], nullptr);
   VideoFrame end = t.frame;
   end.pixels = nullptr;
   EXPECT_TRUE(Display_PostVideoFrame(&end));
   EXPECT_EQ(presenter->video.overlays[9], nullptr);
   ASSERT_TRUE(Display_RemoveObject(sink));
   Display_Pump();
   Display_SetAccelerated(saved);
   GLInfo_Shutdown();
}

/* glShaderSourceARB as the driver has it, and a stand-in that breaks the YV12 program. */
using ShaderSourceFn = void (*)(GLhandleARB, GLsizei, const GLcharARB **, const GLint *);
ShaderSourceFn realShaderSource;
void
BreakingShaderSource(GLhandleARB shader, GLsizei count, const GLcharARB **texts, const GLint *lengths)
{
   if (count == 1 && strstr(texts[0], "planeY") != nullptr) {
      const GLcharARB *broken = "void main() { gl_FragColor = notDeclared; }\n";
      realShaderSource(shader, 1, &broken, nullptr);
      return;
   }
   realShaderSource(shader, count, texts, lengths);
}

TEST_F(GLVideoTest, FramesNoProgramCanShowAreDeclinedAndLoggedOnce)
{
   /* A child process: the decline is logged once a process. */
   EXPECT_EXIT(
      {
         if (!Start(32, 32, 24)) {
            exit(10);
         }
         LogCapture log;
         realShaderSource =
            reinterpret_cast<ShaderSourceFn>(GLBind_Find("glShaderSourceARB")->target);
         GLBind_SetEntry("glShaderSourceARB", (void *)&BreakingShaderSource);
         TestFrame t = Yv12(0, 16, 8, 11);
         bool first = Sink()->videoFrame(Sink(), &t.frame);
         bool second = Sink()->videoFrame(Sink(), &t.frame);
         GLBind_SetEntry("glShaderSourceARB", (void *)realShaderSource);
         /* The other programs built: a packed frame still shows. */
         TestFrame packed = Packed(FOURCC_YUY2, 1, 16, 8, 12);
         bool packedShown = Sink()->videoFrame(Sink(), &packed.frame);
         /* An unknown layout is declined too. */
         TestFrame odd = Yv12(2, 16, 8, 13);
         odd.frame.fourcc = 0x34325241;
         bool oddShown = Sink()->videoFrame(Sink(), &odd.frame);
         /* So is a frame whose bytes end before its chroma planes, or one too large. */
         TestFrame cut = Yv12(3, 16, 8, 20);
         cut.frame.lines = 8;
         TestFrame huge = Packed(FOURCC_YUY2, 4, 16, 8, 21);
         huge.frame.width = (uint32_t)presenter_->maxTexture + 2;
         huge.frame.linePitch = 2 * huge.frame.width;
         bool badShown = Sink()->videoFrame(Sink(), &cut.frame) ||
                         Sink()->videoFrame(Sink(), &huge.frame);
         if (first || second || !packedShown || oddShown || badShown || Overlay(0) != nullptr ||
             Overlay(3) != nullptr || Overlay(4) != nullptr ||
             presenter_->video.programs[GLVIDEO_PROGRAM_YV12].program != 0 ||
             presenter_->sink.caps.forceConvert != 1 ||
             log.Count("video overlays are not available") != 1 ||
             !log.Has("GL: cannot compile the YV12 video program") ||
             !log.Has("GL: the YV12 video program: ") || !log.Has("notDeclared")) {
            exit(11);
         }
         exit(0);
      },
      ::testing::ExitedWithCode(0), "");
   /* Shaders switched off: every frame is declined. */
   EXPECT_EXIT(
      {
         rig::SetConfig("remoteConsole.gl.noShaders=TRUE");
         if (!Start(32, 32, 24)) {
            exit(10);
         }
         LogCapture log;
         TestFrame t = Packed(FOURCC_UYVY, 0, 16, 8, 14);
         bool shown = Sink()->videoFrame(Sink(), &t.frame);
         bool anyProgram = std::any_of(std::begin(presenter_->video.programs),
                                       std::end(presenter_->video.programs),
                                       [](const GLVideoProgram &p) { return p.program != 0; });
         if (shown || anyProgram || presenter_->sink.caps.forceConvert != 1 ||
             !log.Has("need OpenGL 2.0 and its shaders") ||
             log.Count("video overlays are not available") != 1) {
            exit(11);
         }
         exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
