/*
 * glPresenter_test.cpp --
 *
 *    The OpenGL presenter against the window's raster as a swap leaves it,
 *    on this host's Mesa: the texture target and size, exact frames at
 *    scale 1 in the 32-, 16- and 15-bit modes, the scaled frame against a
 *    bilinear reference, clipped uploads, the debug panes, the 3D layer,
 *    and the cursor (blended, AND/XOR masks, clipped at the top-left,
 *    moved and hidden).
 */
#include "remote-console/render/glPresenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "remote-console/display/pixelOps.h"
#include "remote-console/display/screenFb.h"
#include "remote-console/render/glTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using gltest::GLTest;

using gltest::GLPresenterTest;

// Each pass builds a whole presenter and window and takes them down again, so both upload paths
// start from the same state and must give the same exact frame.
TEST_F(GLPresenterTest, AnUnscaledModeUsesARectangleTextureAndShowsTheFrameExactly)
{
   /* Uploads straight from the surface, and through a pixel buffer that follows it. */
   for (const char *pixelBuffer : {"FALSE", "TRUE"}) {
      // Set before Start, because the choice of upload path is checked as soon as the presenter
      // exists.
      rig::SetConfig(std::string("remoteConsole.gl.pixelBufferUploads=") + pixelBuffer);
      ASSERT_TRUE(Start(1024, 768, 24));
      EXPECT_EQ(presenter_->pixelBuffer, pixelBuffer[0] == 'T');
      EXPECT_EQ(presenter_->texTarget, (uint32_t)GL_TEXTURE_RECTANGLE_ARB);
      EXPECT_EQ(presenter_->texWidth, 1024u);
      EXPECT_EQ(presenter_->texHeight, 768u);
      EXPECT_EQ(presenter_->sink.caps.flags, 0x7u);
      GLint filter = 0;
      // glGetTexParameteriv reports on the texture bound to the target, so the presenter's own
      // texture has to be bound first.
      GLB_glBindTexture(presenter_->texTarget, presenter_->texture);
      auto getTexParameteriv = reinterpret_cast<void (*)(GLenum, GLenum, GLint *)>(
         PlatGl_ResolveOpenGl("glGetTexParameteriv"));
      ASSERT_NE(getTexParameteriv, nullptr);
      getTexParameteriv(presenter_->texTarget, GL_TEXTURE_MAG_FILTER, &filter);
      // With nearest filtering at scale 1 each window pixel takes one texel unmixed, which is what
      // allows an exact comparison.
      EXPECT_EQ(filter, GL_NEAREST);
      FillRandom32(1);
      LogCapture log;
      UpdateAll();
      ExpectFrameShown();
      /* A later rectangle changes only itself. */
      for (uint32_t y = 100; y < 110; y++) {
         // The loops stop before 230 and 110, matching the exclusive right and bottom edges handed
         // to updateRect below.
         for (uint32_t x = 200; x < 230; x++) {
            *Pixel32(x, y) = 0x123456;
         }
      }
      // updateRect only adds to the batch; the upload and the redraw come with endUpdate, so the
      // frame can be compared only after both calls.
      Sink()->updateRect(Sink(), 200, 100, 230, 110);
      Sink()->endUpdate(Sink());
      ExpectFrameShown();
      EXPECT_FALSE(log.Has("OpenGL error")) << log.Text();
      // The release slot runs first because it still needs the record; freeing the record is left
      // to the owner, here the test. The window goes back to its lender during the release, so
      // that is checked before the test destroys the window.
      presenter_->sink.release(&presenter_->sink);
      free(presenter_);
      presenter_ = nullptr;
      EXPECT_EQ(lent_.returned, 1);
      PlatWnd_Destroy(consoleWindow_);
      consoleWindow_ = 0;
   }
}

/* In a process of its own: Mesa reads its version override when it first starts. */
class GLOldDriverTest : public GLPresenterTest {
protected:
   // Replaces the base fixture's setup, so this process does not start OpenGL through it; Child
   // does that itself once the environment is ready.
   void SetUp() override { VThread_Init(1, "main"); }
   // Runs in the child process and reports through its exit code: 10 for a failed start, 11 for a
   // wrong version, 12 for a wrong texture, 13 for a failed expectation, 0 for success. The text
   // on stderr gives the values behind codes 11 and 12.
   int Child()
   {
      // Must come before GLInfo_Init, the first use of OpenGL here. The last argument replaces a
      // value already in the environment.
      setenv("MESA_GL_VERSION_OVERRIDE", "1.4", 1);
      // Both names are switched off, since either extension would provide rectangle textures.
      rig::SetConfig("remoteConsole.gl.force.GL_ARB_texture_rectangle=FALSE");
      rig::SetConfig("remoteConsole.gl.force.GL_NV_texture_rectangle=FALSE");
      if (!GLInfo_Init() || !Start(1024, 768, 24)) {
         return 10;
      }
      uint32_t major, minor, release;
      GLInfo_GetVersion(&major, &minor, &release);
      if (major != 1 || minor != 4) {
         fprintf(stderr, "version %u.%u.%u\n", major, minor, release);
         return 11;
      }
      // Each side is rounded up to a power of two: 1024 already is one and stays, 768 becomes
      // 1024. The texture is then taller than the frame, so the exact comparison below also shows
      // that just the used 768 rows are stretched over the window.
      if (presenter_->texTarget != GL_TEXTURE_2D || presenter_->texWidth != 1024 ||
          presenter_->texHeight != 1024) {
         fprintf(stderr, "texture %#x %u x %u\n", presenter_->texTarget, presenter_->texWidth,
                 presenter_->texHeight);
         return 12;
      }
      FillRandom32(2);
      UpdateAll();
      ExpectFrameShown();
      // Expectations that fail here are recorded in the child's memory, which the parent cannot
      // see, so they are turned into an exit code.
      return ::testing::Test::HasFailure() ? 13 : 0;
   }
};

TEST_F(GLOldDriverTest, WithoutRectanglesTheTextureHasPowersOfTwo)
{
   EXPECT_EXIT(exit(Child()), ::testing::ExitedWithCode(0), "");
}

TEST_F(GLPresenterTest, AScaledWindowIsDrawnWithTheConfiguredFilter)
{
   ASSERT_TRUE(Start(1024, 768, 24));
   FillRandom32(3);
   ScaleSpec spec = {};
   spec.mode = SCALE_FACTOR;
   spec.value.factor = 1.5;
   // The test sends no update after filling the frame: scaleChanged alone has to resize the
   // window, make the texture again and redraw with the current pixels.
   Sink()->scaleChanged(Sink(), &spec, 0);
   PlatRect client;
   ASSERT_TRUE(PlatWnd_GetClientRect(consoleWindow_, &client));
   EXPECT_EQ(client.right - client.left, 1536);
   EXPECT_EQ(client.bottom - client.top, 1152);
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   ASSERT_EQ(w, 1536u);
   ASSERT_EQ(h, 1152u);
   // Returns one channel of a frame pixel. Coordinates are clamped to the frame, as the filter
   // repeats the edge texels when a sample falls beyond them.
   auto texel = [&](int32_t x, int32_t y, int shift) -> double {
      x = std::clamp(x, 0, (int32_t)mode_.width - 1);
      y = std::clamp(y, 0, (int32_t)mode_.height - 1);
      return (double)((*Pixel32((uint32_t)x, (uint32_t)y) >> shift) & 0xFF);
   };
   size_t wrong = 0;
   for (uint32_t Y = 0; Y < h; Y += 3) {
      for (uint32_t X = 0; X < w; X++) {
         // Maps a window pixel's centre to texel coordinates, where whole numbers are texel
         // centres. X = 1 gives 1.5 / 1.5 - 0.5 = 0.5, halfway between texels 0 and 1; X = 0 gives
         // about -0.17, so its left neighbour is texel -1, clamped to 0.
         double u = (X + 0.5) / 1.5 - 0.5, v = (Y + 0.5) / 1.5 - 0.5;
         // floor is needed for the negative values at the edge: a plain cast would turn -0.17 into
         // 0 and make the weight negative.
         int32_t x0 = (int32_t)std::floor(u), y0 = (int32_t)std::floor(v);
         double fx = u - x0, fy = v - y0;
         for (int shift = 0; shift < 24; shift += 8) {
            double ref = (1 - fy) * ((1 - fx) * texel(x0, y0, shift) + fx * texel(x0 + 1, y0, shift)) +
                         fy * ((1 - fx) * texel(x0, y0 + 1, shift) + fx * texel(x0 + 1, y0 + 1, shift));
            double got = (double)((shown[(size_t)Y * w + X] >> shift) & 0xFF);
            // One step of difference is allowed for rounding in the filter. The increment sits
            // behind the comparison, so every mismatch is counted but only the first five are
            // printed.
            if (std::fabs(got - std::round(ref)) > 1.0 && wrong++ < 5) {
               ADD_FAILURE() << X << "," << Y << " shift " << shift << ": " << got << " vs " << ref;
            }
         }
      }
   }
   EXPECT_EQ(wrong, 0u);
}

TEST_F(GLPresenterTest, ADirtyRectanglePartlyOutsideTheTextureIsClipped)
{
   ASSERT_TRUE(Start(640, 480, 24));
   FillRandom32(4);
   LogCapture log;
   // The two rectangles join into (-20, -10)-(700, 520), which clips to the full 640 x 480.
   Sink()->updateRect(Sink(), 600, 400, 700, 520);
   Sink()->updateRect(Sink(), -20, -10, 5, 5);
   Sink()->endUpdate(Sink());
   EXPECT_FALSE(log.Has("OpenGL error")) << log.Text();
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   ASSERT_EQ(w, 640u);
   /* The bounding box of both, clipped to the texture, was sent. */
   EXPECT_EQ(shown[479 * 640 + 639], *Pixel32(639, 479) & 0xFFFFFF);
   EXPECT_EQ(shown[0], *Pixel32(0, 0) & 0xFFFFFF);
   // This pixel lies in neither rectangle and is current only because their common bounding box
   // was uploaded.
   EXPECT_EQ(shown[200 * 640 + 300], *Pixel32(300, 200) & 0xFFFFFF);
}

/*
 * An n-bit channel as OpenGL converts it to 8 bits (v / max, rounded);
 * Mesa replicates the high bits instead, which is within 1 of it.
 */
uint32_t
Expand(uint32_t v, uint32_t bits)
{
   // Adding max / 2 before the division rounds to nearest. For 5 bits, v = 3 gives (765 + 15) / 31
   // = 25, while replicating the high bits gives 24, hence the tolerance of 1 in the comparison.
   uint32_t max = (1u << bits) - 1;
   return (v * 255 + max / 2) / max;
}

TEST_F(GLPresenterTest, SixteenAndFifteenBitModesShowTheFrameConverted)
{
   struct Case {
      uint32_t depth;
      uint32_t rBits, gBits, bBits;
   } cases[] = {{16, 5, 6, 5}, {15, 5, 5, 5}};
   // The presenter is started once and the cases go through SetMode, so the change from 16 to 15
   // bits happens on a live presenter.
   ASSERT_TRUE(Start(64, 32, 16));
   for (const Case &c : cases) {
      SetMode(64, 32, c.depth);
      std::mt19937 rng(c.depth);
      for (uint32_t y = 0; y < mode_.height; y++) {
         uint16_t *row = reinterpret_cast<uint16_t *>(Row(y));
         for (uint32_t x = 0; x < mode_.width; x++) {
            // In the 15-bit mode the top bit belongs to no channel and is kept zero.
            row[x] = (uint16_t)(rng() & (c.depth == 16 ? 0xFFFF : 0x7FFF));
         }
      }
      UpdateAll();
      uint32_t w, h;
      std::vector<uint32_t> shown = Window(&w, &h);
      ASSERT_EQ(w, 64u);
      size_t wrong = 0;
      for (uint32_t y = 0; y < h; y++) {
         const uint16_t *row = reinterpret_cast<const uint16_t *>(Row(y));
         for (uint32_t x = 0; x < w; x++) {
            uint32_t v = row[x];
            // Blue is in the low bits, then green, then red: red starts at bit 11 in the 16-bit
            // mode (5 + 6) and at bit 10 in the 15-bit mode (5 + 5).
            uint32_t b = v & ((1u << c.bBits) - 1);
            uint32_t g = (v >> c.bBits) & ((1u << c.gBits) - 1);
            uint32_t r = (v >> (c.bBits + c.gBits)) & ((1u << c.rBits) - 1);
            uint32_t want = Expand(r, c.rBits) << 16 | Expand(g, c.gBits) << 8 | Expand(b, c.bBits);
            uint32_t got = shown[(size_t)y * w + x];
            bool close = true;
            for (int shift = 0; shift < 24; shift += 8) {
               close = close && std::abs((int)((got >> shift) & 0xFF) - (int)((want >> shift) & 0xFF)) <= 1;
            }
            if (!close && wrong++ < 5) {
               ADD_FAILURE() << "depth " << c.depth << " at " << x << "," << y << std::hex << ": "
                             << shown[(size_t)y * w + x] << " != " << want;
            }
         }
      }
      EXPECT_EQ(wrong, 0u) << "depth " << c.depth;
   }
}

TEST_F(GLPresenterTest, TheDebugPanesLandInTheirQuarters)
{
   ASSERT_TRUE(Start(64, 64, 24));
   for (uint32_t y = 0; y < 64; y++) {
      for (uint32_t x = 0; x < 64; x++) {
         *Pixel32(x, y) = 0x3366CC;
      }
   }
   *GLPresenter_DebugFlags() = GLPRESENTER_DEBUG_PANES;
   // The flag is shared by the whole process, so it is set around this one redraw and cleared
   // before any assertion can leave the test early.
   UpdateAll();
   *GLPresenter_DebugFlags() = 0;
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   ASSERT_EQ(w, 64u);
   // The samples at 16 and 48 are the centres of the 32 x 32 quarters. The frame has a single
   // colour, so the result depends on a pane's layers and not on how the frame is scaled into it.
   auto at = [&](uint32_t x, uint32_t y) { return shown[(size_t)y * w + x]; };
   /* Panes 0-2 show the frame (layers 0x2D, 2, 1), pane 3 (0x2C) no framebuffer. */
   EXPECT_EQ(at(16, 16), 0x3366CCu);   /* pane 0, top left */
   EXPECT_EQ(at(48, 16), 0x3366CCu);   /* pane 1, top right */
   EXPECT_EQ(at(16, 48), 0x3366CCu);   /* pane 2, bottom left */
   // 0x2C is overlays, 3D and cursor (0x04 + 0x08 + 0x20). With none of these set up and neither
   // framebuffer layer chosen, the pane stays black.
   EXPECT_EQ(at(48, 48), 0x000000u);   /* pane 3, bottom right */
}

/* A 3D device whose one surface is a test texture. */
struct TestDevice {
   // Has to stay the first member: TestSurfaceTexture casts the GL3DDevice pointer it receives
   // back to a TestDevice.
   GL3DDevice device;
   uint32_t texture;
};

// Knows one surface, key 77, which the test puts in its region tag. For another key it returns
// false and leaves the outputs untouched. The size reported must match the 8 x 8 texture the test
// uploads.
bool
TestSurfaceTexture(GL3DDevice *device, uint64_t key, uint32_t *texture, uint32_t *target,
                   uint32_t *width, uint32_t *height)
{
   if (key != 77) {
      return false;
   }
   *texture = reinterpret_cast<TestDevice *>(device)->texture;
   *target = GL_TEXTURE_2D;
   *width = 8;
   *height = 8;
   return true;
}

TEST_F(GLPresenterTest, TheThreeDLayerDrawsTheSurfacesTextureOverTheArea)
{
   TestDevice dev = {};
   dev.device.surfaceGetTexture = &TestSurfaceTexture;
   ASSERT_TRUE(Start(32, 32, 24, &dev.device));
   for (uint32_t y = 0; y < 32; y++) {
      for (uint32_t x = 0; x < 32; x++) {
         *Pixel32(x, y) = 0x101010;
      }
   }
   /* An 8 x 8 texture whose texel (x, y) is 0x00xxyy00 (blue 0). */
   std::vector<uint32_t> image(64);
   for (uint32_t y = 0; y < 8; y++) {
      for (uint32_t x = 0; x < 8; x++) {
         // Red and green encode the texel's position, so a wrong offset shows as a wrong colour:
         // texel (3, 5) is 0x305000.
         image[y * 8 + x] = (x * 16) << 16 | (y * 16) << 8;
      }
   }
   GLuint t = 0;
   // While an unpack buffer is bound, glTexImage2D takes its data pointer as an offset into that
   // buffer, so the binding is cleared before uploading from memory.
   GLB_glBindBufferARB(GL_PIXEL_UNPACK_BUFFER_ARB, 0);
   GLB_glGenTextures(1, &t);
   GLB_glBindTexture(GL_TEXTURE_2D, t);
   // The row length is context state that other uploads also set; a value other than 8 or 0 would
   // make the rows be read from the wrong places.
   GLB_glPixelStorei(GL_UNPACK_ROW_LENGTH, 8);
   GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                    image.data());
   // The default minifying filter expects mipmaps, and with level 0 alone the texture would be
   // incomplete and not sampled. Nearest filtering also keeps the colours exact.
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   GLB_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   dev.texture = t;
   /* The screen framebuffer's present list: (10, 12)-(14, 16) from the texture's (2, 3). */
   Region *present = const_cast<Region *>(ScreenFb_PresentList());
   Region *area = const_cast<Region *>(ScreenFb_Area3D());
   RegionBox tag = {};
   tag.type = 2;
   tag.key = 77;
   tag.origin = Point{2, 3};
   Rect box = {10, 12, 14, 16};
   // The present list says which surface fills the box and from which texel; the 3D area below is
   // what the framebuffer layer leaves out. The box goes into both so that the two layers agree.
   Region_UnionRect(present, &box, &tag);
   Region_UnionRect(area, &box);
   UpdateAll();
   // Both regions belong to the screen framebuffer and outlive this test, so they are emptied for
   // whatever runs next.
   Region_Empty(present);
   Region_Empty(area);
   // The texture may go before the check, since the redraw's swap has already put the pixels into
   // the window's raster.
   GLB_glDeleteTextures(1, &t);
   uint32_t w, h;
   std::vector<uint32_t> shown = Window(&w, &h);
   ASSERT_EQ(w, 32u);
   for (uint32_t y = 0; y < 32; y++) {
      for (uint32_t x = 0; x < 32; x++) {
         bool in = x >= 10 && x < 14 && y >= 12 && y < 16;
         // The box's corner (10, 12) shows texel (2, 3), so pixel (11, 13) shows texel (3, 4),
         // which is 0x304000.
         uint32_t want = in ? ((x - 10 + 2) * 16) << 16 | ((y - 12 + 3) * 16) << 8 : 0x101010;
         EXPECT_EQ(shown[y * 32 + x], want) << x << "," << y;
      }
   }
}

class GLCursorTest : public GLPresenterTest {
protected:
   // Gives each pixel its own colour: x * 8 reaches 248 and y * 10 reaches 230, so neither
   // overflows its channel. A cursor drawn or restored at the wrong place therefore shows up.
   void SetUp() override
   {
      GLPresenterTest::SetUp();
      ASSERT_TRUE(Start(32, 24, 24));
      for (uint32_t y = 0; y < 24; y++) {
         for (uint32_t x = 0; x < 32; x++) {
            *Pixel32(x, y) = (x * 8) << 16 | (y * 10) << 8 | 0x40;
         }
      }
      UpdateAll();
   }
   // Reads the whole window again on each call, so it reflects the latest redraw without a further
   // update.
   uint32_t Shown(uint32_t x, uint32_t y)
   {
      uint32_t w, h;
      std::vector<uint32_t> shown = Window(&w, &h);
      return shown[(size_t)y * w + x];
   }
   // The top byte of a 32-bit pixel is not shown, so it is masked off before comparing.
   uint32_t Frame(uint32_t x, uint32_t y) { return *Pixel32(x, y) & 0xFFFFFF; }
};

TEST_F(GLCursorTest, AnAlphaCursorIsBlendedOverTheFrame)
{
   /* 3 x 2 pixels, BGRA with alpha 0, 128, 255 across. */
   std::vector<uint32_t> pixels = {0x00FF0000, 0x8000FF00, 0xFF0000FF,
                                   0x00FFFFFF, 0x80FFFFFF, 0xFF000000};
   DisplayCursorRecord cursor = {DISPLAY_CURSOR_ALPHA, 0, 0, 3, 2, 32, 12, nullptr,
                                 reinterpret_cast<uint8_t *>(pixels.data())};
   Sink()->defineCursor(Sink(), &cursor);
   // The arguments are the destination corner, the size, and the first image pixel to show. The
   // cursor must appear from this call alone, with no update of the frame.
   Sink()->moveCursor(Sink(), 5, 7, 3, 2, 0, 0);
   for (uint32_t j = 0; j < 2; j++) {
      for (uint32_t i = 0; i < 3; i++) {
         uint32_t s = pixels[j * 3 + i], d = Frame(5 + i, 7 + j), got = Shown(5 + i, 7 + j);
         // The colours are not premultiplied: the cursor counts by alpha, the frame by the rest.
         // For pixel (1, 0), green 255 at alpha 128 over the frame's 70 gives 128 + 34.9, about
         // 163.
         double a = (s >> 24) / 255.0;
         for (int shift = 0; shift < 24; shift += 8) {
            double want = ((s >> shift) & 0xFF) * a + ((d >> shift) & 0xFF) * (1 - a);
            EXPECT_LE(std::fabs(((got >> shift) & 0xFF) - want), 1.0)
               << i << "," << j << " shift " << shift << std::hex << " got " << got;
         }
      }
   }
   // These two lie just left and just right of the 3 x 2 image and must be unchanged.
   EXPECT_EQ(Shown(4, 7), Frame(4, 7));
   EXPECT_EQ(Shown(8, 8), Frame(8, 8));
   /* Moved: the old place shows the frame again; hidden: everything does. */
   Sink()->moveCursor(Sink(), 20, 10, 3, 2, 0, 0);
   EXPECT_EQ(Shown(7, 7), Frame(7, 7));
   // Third pixel of the image's first row, opaque red-free blue, so the frame does not show
   // through.
   EXPECT_EQ(Shown(22, 10), 0x0000FFu);
   // After this call the cursor is gone, and the place it covered has to show the frame.
   Sink()->showCursor(Sink(), 20, 10, 3, 2, 0, 0);
   EXPECT_EQ(Shown(22, 10), Frame(22, 10));
}

TEST_F(GLCursorTest, AMaskCursorIsDrawnWithAndAndXorAlsoAtTheTopLeftCorner)
{
   /* 4 x 4: AND keeps the left half, XOR inverts row 1 and sets row 2 to white over the cleared part. */
   std::vector<uint32_t> andPlane(16), xorPlane(16);
   for (uint32_t y = 0; y < 4; y++) {
      for (uint32_t x = 0; x < 4; x++) {
         andPlane[y * 4 + x] = x < 2 ? 0xFFFFFFFF : 0x00000000;
         xorPlane[y * 4 + x] = y == 1 ? 0x00FFFFFF : (y == 2 ? 0x00FFFFFF : 0);
      }
   }
   DisplayCursorRecord cursor = {DISPLAY_CURSOR_MASK, 0, 0, 4, 4, 32, 16,
                                 reinterpret_cast<uint8_t *>(andPlane.data()),
                                 reinterpret_cast<uint8_t *>(xorPlane.data())};
   // AND comes first, then XOR. On the left half, row 0 keeps the frame and row 1 inverts it; on
   // the right half, row 0 is black and row 2 white. In the opposite order the right half would be
   // black in every row.
   auto want = [&](uint32_t i, uint32_t j, uint32_t frame) {
      uint32_t v = frame & andPlane[j * 4 + i];
      return (v ^ xorPlane[j * 4 + i]) & 0xFFFFFF;
   };
   struct Case {
      int32_t dstX, dstY, width, height, srcX, srcY;
   } cases[] = {
      {10, 6, 4, 4, 0, 0},
      {0, 0, 2, 1, 2, 3},   /* the image's corner at (-2, -3) */
   };
   Sink()->defineCursor(Sink(), &cursor);
   for (const Case &c : cases) {
      Sink()->moveCursor(Sink(), c.dstX, c.dstY, c.width, c.height, c.srcX, c.srcY);
      for (int32_t j = 0; j < 4; j++) {
         for (int32_t i = 0; i < 4; i++) {
            // Takes the image's corner back from the clipped placement. In the second case it is
            // (-2, -3), so only image pixels (2, 3) and (3, 3) fall inside the window and are
            // compared.
            int32_t x = c.dstX - c.srcX + i, y = c.dstY - c.srcY + j;
            if (x < 0 || y < 0) {
               continue;
            }
            EXPECT_EQ(Shown(x, y), want(i, j, Frame(x, y))) << c.dstX << ": " << i << "," << j;
         }
      }
   }
   EXPECT_EQ(Shown(11, 7), Frame(11, 7));   /* the first place shows the frame again */
   Sink()->showCursor(Sink(), 0, 0, 2, 1, 2, 3);
   // The mask cursor had made this pixel black, while the frame has 0x000040 there, so the check
   // tells the two apart.
   EXPECT_EQ(Shown(0, 0), Frame(0, 0));
}

}  // namespace
