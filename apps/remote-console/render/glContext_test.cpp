/*
 * glContext_test.cpp --
 *
 *    OpenGL windows and contexts on the window model and this host's
 *    Mesa: hidden windows and their parents, a window context with a
 *    pixel-buffer context that shares its objects, the refusal of a
 *    software pixel format, and a make-current of the current context.
 */
#include "remote-console/render/glContext.h"

#include <gtest/gtest.h>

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
   EXPECT_FALSE(log.Has("window class")) << log.Text();
   PlatWnd_Destroy(child);
   PlatWnd_Destroy(top);
   PlatWnd_Destroy(notAWindow);
}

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
   uint64_t before = PlatGl_MakeCurrentCalls();
   EXPECT_TRUE(GLContext_MakeCurrent(record_.dc, record_.context));
   EXPECT_TRUE(GLContext_Use(&record_));
   EXPECT_EQ(PlatGl_MakeCurrentCalls(), before);
}

TEST_F(GLTest, ASoftwarePixelFormatIsRefused)
{
   PlatGl_SetReportGeneric(true);
   LogCapture log;
   window_ = GLWindow_CreateHidden(0);
   EXPECT_FALSE(GLContext_Create(&record_, window_, nullptr, true));
   EXPECT_EQ(record_.window, window_);
   EXPECT_EQ(record_.dc, 0u);
   EXPECT_EQ(record_.context, 0u);
   EXPECT_TRUE(log.Has("not accelerated"));
   PlatGl_SetReportGeneric(false);
   record_ = GLContextRecord{};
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
         Display_RemoveObject(sink);
         Display_Pump();
         PlatWnd_Destroy(lent.window);
         PlatGl_SetReportGeneric(false);
         Display_SetAccelerated(wasOn);
      }
      Display_Stop();
      DisplayBackend_Exit();
      DisplayModel_Exit();
      GLInfo_Shutdown();
      PlatDynLib_HideBuiltin("glu32.dll", nullptr, false);
   }
}

}  // namespace
