/*
 * glContext_test.cpp --
 *
 *    OpenGL windows and contexts on the window model and this host's
 *    Mesa: hidden windows and their parents, a window context with a
 *    pixel-buffer context that shares its objects, the refusal of a
 *    software pixel format, a make-current of the current context, and
 *    the swap into the window's raster.
 */
#include "remote-console/render/glContext.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/mks/displayBackend.h"
#include "lib/mks/displayModel.h"
#include "platform/platDynLib.h"
#include "platform/platGdiRaster.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/render/glPresenter.h"
#include "remote-console/render/glTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using gltest::GLTest;

// A parent handle that names no window falls back to the top-level style instead of failing. The
// two expected styles differ only in the bit 0x40000000, set when the parent is a real window.
TEST_F(GLTest, HiddenWindowsAreTopLevelUnlessTheParentIsAWindow)
{
   LogCapture log;
   PlatHwnd top = GLWindow_CreateHidden(0);
   PlatHwnd child = GLWindow_CreateHidden(top);          /* the class exists by now */
   PlatHwnd notAWindow = GLWindow_CreateHidden(0x7777);
   EXPECT_EQ(PlatWnd_GetStyle(top), 0x06CF0000u);
   EXPECT_EQ(PlatWnd_GetStyle(child), 0x46CF0000u);
   EXPECT_EQ(PlatWnd_GetParent(child), top);
   EXPECT_EQ(PlatWnd_GetStyle(notAWindow), 0x06CF0000u);
   EXPECT_EQ(PlatWnd_GetText(top), kGLWindowTitle);
   // The second and third creations find the class already registered, and that must not be logged
   // as a failure.
   EXPECT_FALSE(log.Has("window class")) << log.Text();
   // The child goes before its parent, because on Windows destroying a parent destroys its
   // children and would leave this handle stale.
   PlatWnd_Destroy(child);
   PlatWnd_Destroy(top);
   PlatWnd_Destroy(notAWindow);
}

// The texture is created and sized under the pixel-buffer context, then queried under the window
// context. Without sharing, binding the same name there would give a new, empty texture, and its
// width would read 0 instead of 16.
TEST_F(GLTest, APixelBufferContextSharesTheWindowContextsObjects)
{
   ASSERT_TRUE(MakeWindowContext(32, 32));
   GLPbufferContext pbuffer = {};
   ASSERT_TRUE(GLPbuffer_CreateContext(&record_, &pbuffer));
   EXPECT_EQ(pbuffer.format, 1);
   ASSERT_TRUE(GLPbuffer_MakeCurrent(&record_, &pbuffer));
   EXPECT_EQ(GLB_wglGetCurrentContext(), pbuffer.context);
   GLuint t = 0;
   GLB_glGenTextures(1, &t);
   GLB_glBindTexture(GL_TEXTURE_2D, t);
   GLB_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 16, 8, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
   // From here on the window context is current, so the pixel-buffer context is no longer in use
   // when it is deleted below.
   ASSERT_TRUE(GLContext_Use(&record_));
   GLB_glBindTexture(GL_TEXTURE_2D, t);
   GLint width = 0;
   GLB_glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
   EXPECT_EQ(width, 16);
   GLB_glDeleteTextures(1, &t);
   GLPbuffer_DeleteContext(&pbuffer);
   EXPECT_EQ(pbuffer.context, 0u);
}

TEST_F(GLTest, MakingTheCurrentContextCurrentAgainCallsNothing)
{
   ASSERT_TRUE(MakeWindowContext(16, 16));
   // The check compares the counter with its value after set-up, because making the window context
   // has already added to it.
   uint64_t before = PlatGl_MakeCurrentCalls();
   EXPECT_TRUE(GLContext_MakeCurrent(record_.dc, record_.context));
   EXPECT_TRUE(GLContext_Use(&record_));
   EXPECT_EQ(PlatGl_MakeCurrentCalls(), before);
}

TEST_F(GLTest, ASoftwarePixelFormatIsRefused)
{
   // The switch outlives this test unless it is cleared. The checks below are therefore EXPECT,
   // not ASSERT: a failure still reaches the line that turns it off.
   PlatGl_SetReportGeneric(true);
   LogCapture log;
   window_ = GLWindow_CreateHidden(0);
   EXPECT_FALSE(GLContext_Create(&record_, window_, nullptr, true));
   // A failed creation keeps the window in the record but no dc or context, so the caller still
   // knows which window it has to deal with.
   EXPECT_EQ(record_.window, window_);
   EXPECT_EQ(record_.dc, 0u);
   EXPECT_EQ(record_.context, 0u);
   EXPECT_TRUE(log.Has("not accelerated"));
   PlatGl_SetReportGeneric(false);
   record_ = GLContextRecord{};
}

/*
 * A swap puts the back buffer into the window's raster top row first, byte for byte, only
 * inside the window context's clip, and leaves the caller's pack state as it found it.
 */
TEST_F(GLTest, TheSwapCopiesTheBackBufferTopRowFirstInsideTheClip)
{
   // The width is odd so that row padding shows: 37 pixels are 148 bytes, but 152 at an alignment
   // of 8, and 160 at a row length of 40.
   constexpr int32_t kW = 37, kH = 23;
   constexpr GLenum kPackInvert = 0x8758;   /* GL_PACK_INVERT_MESA */
   struct Case {
      const char *name;
      std::vector<PlatRect> clip;   /* empty: none */
   };
   // Right and bottom edges are exclusive: {5, 3, 20, 17} covers 15 by 14 pixels. The two
   // rectangles of the last case are disjoint, and the second reaches the window's right and
   // bottom edges.
   const Case cases[] = {
      {"no clip", {}},
      {"one rectangle", {{5, 3, 20, 17}}},
      {"two rectangles", {{0, 0, 9, 4}, {30, 10, 37, 23}}},
   };
   ASSERT_TRUE(MakeWindowContext(kW, kH));
   // The fixed seed makes a failure repeatable; the generator runs on through the cases, so each
   // one draws a different image.
   std::mt19937 rng(404);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      /* The raster all one colour first. */
      GLB_glClearColor(0.0f, 0.2f, 0.4f, 1.0f);
      GLB_glClear(GL_COLOR_BUFFER_BIT);
      GLContext_SwapBuffers(&record_);
      uint32_t w = 0, h = 0;
      std::vector<uint32_t> before = gltest::ReadRgb(window_, &w, &h);
      ASSERT_EQ(w, (uint32_t)kW);
      ASSERT_EQ(h, (uint32_t)kH);
      /* OpenGL's rows, bottom first. */
      std::vector<uint32_t> image((size_t)kW * kH);
      for (uint32_t &p : image) {
         p = (uint32_t)rng();
      }
      // Raster position 0,0 is the lower left corner, so image row 0 lands at the bottom of the
      // back buffer.
      GLB_glWindowPos2i(0, 0);
      GLB_glDrawPixels(kW, kH, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, image.data());
      PlatRgn clip = 0;
      for (const PlatRect &r : c.clip) {
         PlatRgn part = PlatGdi_CreateRectRgn(r.left, r.top, r.right, r.bottom);
         // The first rectangle becomes the clip itself; later ones are merged into it and then
         // deleted.
         if (clip == 0) {
            clip = part;
         } else {
            PlatGdi_CombineRgn(clip, clip, part, RGN_OR);
            PlatGdi_DeleteObject(part);
         }
      }
      if (clip != 0) {
         PlatGdi_SelectClipRgn(record_.dc, clip);
         // GDI selects a copy of a clip region, so the handle can be deleted at once.
         PlatGdi_DeleteObject(clip);
      }
      // These values differ from the defaults, so a swap that used them would misplace rows, and
      // one that reset them would fail the checks below.
      GLB_glPixelStorei(GL_PACK_ALIGNMENT, 8);
      GLB_glPixelStorei(GL_PACK_ROW_LENGTH, kW + 3);
      GLB_glPixelStorei(kPackInvert, 0);
      GLContext_SwapBuffers(&record_);
      // The clip is removed so that the next case's one-colour swap covers the whole raster.
      PlatGdi_SelectClipRgn(record_.dc, 0);
      // The initial values are ones the checks reject, so a query that wrote nothing would fail.
      GLint alignment = 0, rowLength = 0, invert = 1;
      GLB_glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
      GLB_glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
      GLB_glGetIntegerv(kPackInvert, &invert);
      EXPECT_EQ(alignment, 8);
      EXPECT_EQ(rowLength, kW + 3);
      EXPECT_EQ(invert, 0);
      GLB_glPixelStorei(GL_PACK_ALIGNMENT, 4);
      GLB_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
      int32_t rw = 0, rh = 0;
      std::vector<uint32_t> raster = PlatGdi_GetSurfaceRaster(window_, &rw, &rh);
      ASSERT_EQ(raster.size(), image.size());
      size_t wrong = 0;
      for (int32_t y = 0; y < kH; y++) {
         for (int32_t x = 0; x < kW; x++) {
            bool inside = c.clip.empty();
            for (const PlatRect &r : c.clip) {
               inside = inside || (x >= r.left && x < r.right && y >= r.top && y < r.bottom);
            }
            size_t at = (size_t)y * kW + x;
            // Raster rows run top first and image rows bottom first: raster row 0 is compared with
            // image row 22, and row 22 with image row 0.
            uint32_t want = inside ? image[(size_t)(kH - 1 - y) * kW + x] : before[at];
            // Outside the clip only the low 24 bits are compared, since the earlier picture was
            // read as RGB; inside, all 32 bits must match.
            uint32_t got = inside ? raster[at] : raster[at] & 0xFFFFFF;
            // Every mismatch is counted, but only the first five are reported one by one.
            if (got != want && wrong++ < 5) {
               ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got
                             << " != " << want;
            }
         }
      }
      EXPECT_EQ(wrong, 0u);
   }
}

}  // namespace

namespace {

/* The display start's OpenGL step: accelerated presentation stays on only when OpenGL starts. */
TEST(GLDisplayStart, AcceleratedPresentationNeedsOpenGL)
{
   struct Case {
      const char *accelerated;
      bool libraryMissing;
      bool on;
      const char *logged;
   } cases[] = {
      {"TRUE", false, true, nullptr},
      {"TRUE", true, false, "OpenGL cannot be initialised"},
      {"FALSE", false, false, nullptr},
   };
   VThread_Init(1, "main");
   for (const Case &c : cases) {
      TempRoot root;
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      rig::SetConfig(std::string("remoteConsole.display.accelerated=") + c.accelerated);
      // The library is hidden before Display_Start, which is where OpenGL is expected to fail.
      PlatDynLib_HideBuiltin("glu32.dll", nullptr, c.libraryMissing);
      DisplayModel_Init();
      DisplayBackend_Init();
      LogCapture log;
      ASSERT_TRUE(Display_Start());
      EXPECT_EQ(Display_Accelerated(), c.on) << c.accelerated << c.libraryMissing;
      EXPECT_EQ(GLInfo_IsInitialised(), c.on) << c.accelerated << c.libraryMissing;
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Has(c.logged)) << log.Text();
      }
      /* The window's presenter: OpenGL while accelerated; a software format falls back. */
      for (bool generic : {false, true}) {
         // Creating a sink may switch acceleration off, so the earlier state is kept for the
         // checks and put back at the end of the pass.
         bool wasOn = Display_Accelerated();
         PlatGl_SetReportGeneric(generic);
         gltest::LentWindow lent = {GLWindow_CreateHidden(0), 0};
         PresenterWindowSource source = gltest::LendWindow(&lent);
         DisplaySink *sink = nullptr;
         ASSERT_TRUE(Display_CreateWindowSink(&source, &sink));
         EXPECT_EQ(GLPresenter_Is(sink), wasOn && !generic) << c.accelerated << generic;
         EXPECT_EQ(Display_Accelerated(), wasOn && !generic);
         if (wasOn && generic) {
            EXPECT_TRUE(log.Has("accelerated presentation is switched off"));
            EXPECT_EQ(lent.returned, 1);   /* the OpenGL presenter gave the window back */
         }
         /* Either presenter shows the first frame in the window's raster. */
         uint32_t w, h;
         std::vector<uint32_t> shown = gltest::ReadRgb(lent.window, &w, &h);
         EXPECT_EQ(w, 640u);
         EXPECT_EQ(h, 480u);
         // The sink is removed and the display pumped before the window it draws in is destroyed.
         Display_RemoveObject(sink);
         Display_Pump();
         PlatWnd_Destroy(lent.window);
         PlatGl_SetReportGeneric(false);
         Display_SetAccelerated(wasOn);
      }
      Display_Stop();
      DisplayBackend_Exit();
      DisplayModel_Exit();
      // OpenGL's state is dropped so that the next case's GLInfo_IsInitialised check reflects its
      // own start, not this one.
      GLInfo_Shutdown();
      PlatDynLib_HideBuiltin("glu32.dll", nullptr, false);
   }
}

}  // namespace
