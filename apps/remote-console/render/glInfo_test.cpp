/*
 * glInfo_test.cpp --
 *
 *    The OpenGL entry points on this host's Mesa: binding, detection of
 *    version, strings and features, the matchers, the call guard with its
 *    fault path, the unbound-entry routine and the per-call trace.
 *    Faults leave OpenGL off for the rest of a process, so those cases run
 *    in a child process of their own (a death test that exits 0).
 */
#include "remote-console/render/glInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/config.h"
#include "remote-console/render/glContext.h"
#include "remote-console/render/glTestRig.h"
#include "testsupport/logCapture.h"

namespace {

using gltest::GLTest;

TEST(GLInfoMatch, WordsAndSubstringsFollowTheirRules)
{
   const char *list = "GL_ARB_texture_rectangle_ext GL_EXT_bgra GL_ARB_texture_rg";
   struct Case {
      const char *word;
      bool found;
   } cases[] = {
      {"GL_ARB_texture_rectangle", false},   /* only the prefix of a longer name */
      {"GL_ARB_texture_rg", true},           /* at the very end */
      {"GL_ARB_texture_rectangle_ext", true},/* at the start */
      {"GL_EXT_bgra", true},
      {"GL_EXT", false},
      {"bgra", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(GLInfo_HasWord(list, c.word), c.found) << c.word;
   }
   EXPECT_FALSE(GLInfo_HasWord(nullptr, "GL_EXT_bgra"));
   EXPECT_TRUE(GLInfo_HasSubstring(list, "rectangle_e"));
   EXPECT_FALSE(GLInfo_HasSubstring(nullptr, "GL"));
   EXPECT_DEATH(GLInfo_HasWord(list, "two words"), "ASSERT");
   EXPECT_DEATH(GLInfo_HasSubstring(list, nullptr), "ASSERT");
}

TEST_F(GLTest, DetectReadsMesaAndItsFeatures)
{
   rig::SetConfig("remoteConsole.gl.force.GL_ARB_texture_rg=FALSE");
   LogCapture log;
   ASSERT_TRUE(MakeWindowContext(64, 64));
   GLInfo_Detect();
   uint32_t major, minor, release;
   GLInfo_GetVersion(&major, &minor, &release);
   EXPECT_GE(major * 10 + minor, 21u);
   EXPECT_TRUE(GLInfo_RendererContains("llvmpipe"));
   EXPECT_TRUE(GLInfo_VendorContains("Mesa"));
   EXPECT_TRUE(log.Has("GL: version \""));
   EXPECT_TRUE(log.Has("llvmpipe"));
   const char *ext = (const char *)GLB_glGetString(GL_EXTENSIONS);
   ASSERT_NE(ext, nullptr);
   EXPECT_TRUE(GLInfo_Has(GLFEATURE_RECTANGLE));
   EXPECT_TRUE(GLInfo_Has(GLFEATURE_VERSION_2_0));
   EXPECT_EQ(GLInfo_Has(GLFEATURE_PIXEL_BUFFER_OBJECT),
             GLInfo_HasWord(ext, "GL_ARB_pixel_buffer_object"));
   /* Listed by the driver, forced off by its preference. */
   EXPECT_TRUE(GLInfo_HasWord(ext, "GL_ARB_texture_rg"));
   EXPECT_FALSE(GLInfo_Has(GLFEATURE_RED_GREEN));
   EXPECT_TRUE(log.Has("GL_ARB_texture_rg is forced off"));
   /* The window-system string counts too. */
   EXPECT_TRUE(GLInfo_Features()[63]->supported);
}

/* glGetString as a test driver has it. */
const char *fakeVersion;
const char *fakeExtensions;
const GLubyte *
FakeGetString(GLenum name)
{
   switch (name) {
   case GL_VERSION:
      return (const GLubyte *)fakeVersion;
   case GL_EXTENSIONS:
      return (const GLubyte *)fakeExtensions;
   default:
      return nullptr;
   }
}

TEST_F(GLTest, DetectLogsLongExtensionStringsInChunksAndParsesVersions)
{
   ASSERT_TRUE(MakeWindowContext(16, 16));
   std::string blankless(250, 'x');
   std::string words = "GL_a_first GL_b_second " + std::string(90, 'y') + " GL_last_one";
   struct Case {
      const char *version;
      std::string extensions;
      uint32_t major, minor, release;
      size_t chunks;
   } cases[] = {
      {"1.5.0 Vendor words 7.1", blankless, 1, 5, 0, 3},
      {nullptr, words, 0, 0, 0, 3},
   };
   for (const Case &c : cases) {
      fakeVersion = c.version;
      fakeExtensions = c.extensions.c_str();
      GLBindEntry saved = *GLBind_Find("glGetString");
      GLBind_SetEntry("glGetString", (void *)&FakeGetString);
      LogCapture log;
      GLInfo_Detect();
      *GLBind_Find("glGetString") = saved;
      uint32_t major, minor, release;
      GLInfo_GetVersion(&major, &minor, &release);
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
      EXPECT_EQ(release, c.release);
      EXPECT_EQ(log.Count("GL: extensions: "), c.chunks) << log.Text();
      if (c.version == nullptr) {
         EXPECT_FALSE(GLInfo_VersionAtLeast(1, 3));
         EXPECT_TRUE(log.Has("GL: extensions: GL_last_one\n"));
         EXPECT_EQ(GLInfo_Renderer(), nullptr);
      } else {
         EXPECT_TRUE(log.Has("GL: extensions: " + std::string(100, 'x') + "\n"));
         EXPECT_TRUE(log.Has("GL: extensions: " + std::string(50, 'x') + "\n"));
      }
   }
}

/* Test entries behind glFlush: one that writes through a null pointer, one that counts. */
int clearCalls;
__attribute__((no_sanitize("undefined"))) void
FaultingFlush(void)
{
   volatile uintptr_t nowhere = 8;   /* near null, and unknown to the compiler */
   *reinterpret_cast<volatile int *>(nowhere) = 1;
}
void
CountingClear(GLbitfield)
{
   clearCalls++;
}

TEST_F(GLTest, ADriverFaultIsRecordedAndOpenGLIsOffFromThen)
{
   EXPECT_EXIT(
      {
         if (!MakeWindowContext(16, 16)) {
            exit(10);
         }
         LogCapture log;
         GLBind_SetEntry("glClear", (void *)&CountingClear);
         GLBind_SetEntry("glFlush", (void *)&FaultingFlush);
         GLB_glFlush();
         const GLFaultInfo *fault = GLInfo_GetFault();
         if (fault == nullptr || std::string(fault->name) != "glFlush" || *fault->code != 11 ||
             !log.Has("a fault inside glFlush") || !log.Has("OpenGL is not used from now on")) {
            exit(11);
         }
         /* Every first-table entry now answers 0 without reaching the driver. */
         GLB_glClear(GL_COLOR_BUFFER_BIT);
         if (clearCalls != 0 || GLB_glGetString(GL_VERSION) != nullptr ||
             GLB_wglGetCurrentContext() != 0) {
            exit(12);
         }
         GLInfo_Shutdown();
         if (!GLInfo_IsInitialised() || !GLBind_Find("glGetString")->bound) {
            exit(13);
         }
         exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GLTest, AnUnboundEntryWarnsAndIsHandledAsAFault)
{
   EXPECT_EXIT(
      {
         if (!MakeWindowContext(16, 16)) {
            exit(10);
         }
         LogCapture log;
         GLBind_Unbind(GLBIND_TABLE_GLU);
         GLB_gluErrorString(GL_INVALID_ENUM);
         const GLFaultInfo *fault = GLInfo_GetFault();
         if (!log.Has("gluErrorString is called but not bound") || fault == nullptr ||
             *fault->code != 1) {
            exit(11);
         }
         exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GLTest, TheTraceReportsErrorsOutsideBracketsAndChecksTheThread)
{
   ASSERT_TRUE(MakeWindowContext(16, 16));
   ASSERT_EQ(*GLInfo_DebugFlags(), 0x3Au);
   {
      LogCapture log;
      GLB_glEnable(0x1234);   /* not an enumerant */
      EXPECT_TRUE(log.Has("GL: glEnable(0x1234, 0, 0, 0): OpenGL error 0x500 (invalid enumerant)"))
         << log.Text();
   }
   {
      LogCapture log;
      GLInfo_BeginExpectErrors();
      GLB_glEnable(0x1234);
      GLInfo_EndExpectErrors();
      GLB_glBegin(GL_QUADS);
      GLB_glEnable(0x1234);   /* inside the bracket: not tested, and an error for glEnd */
      GLB_glEnd();
      EXPECT_FALSE(log.Has("glEnable(")) << log.Text();
      EXPECT_TRUE(log.Has("GL: glEnd(0, 0, 0, 0): OpenGL error")) << log.Text();
   }
   EXPECT_FALSE(GLInfo_DrainErrors());
   EXPECT_DEATH(
      {
         GLInfo_BeginExpectErrors();
         GLInfo_BeginExpectErrors();
      },
      "ASSERT");
   /* Off the main thread the trace stops the calling thread with the assertion. */
   EXPECT_EXIT(
      {
         std::thread other([] { GLB_glFlush(); });
         other.join();
         exit(0);
      },
      ::testing::ExitedWithCode(0), "glFlush is called off the main thread");
}

}  // namespace
