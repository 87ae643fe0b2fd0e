/*
 * platDynLib_test.cpp --
 *
 *    The built-in "kernel32.dll"'s processor and WOW64 calls, answering
 *    from the version record; the OpenGL modules' exports.
 */
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platWinVersion.h"

#include <gtest/gtest.h>

#include <string>

TEST(PlatDynLibKernel32, NativeSystemAndWow64Calls)
{
   PlatModule kernel = PlatDynLib_Load("kernel32.dll");
   ASSERT_NE(kernel, nullptr);
   auto native = (void (*)(PlatSystemInfo *))PlatDynLib_GetProc(kernel, "GetNativeSystemInfo");
   auto disable = (int (*)(void **))PlatDynLib_GetProc(kernel, "Wow64DisableWow64FsRedirection");
   auto revert = (int (*)(void *))PlatDynLib_GetProc(kernel, "Wow64RevertWow64FsRedirection");
   auto wow64Dir = (uint32_t(*)(char16_t *, uint32_t))PlatDynLib_GetProc(
      kernel, "GetSystemWow64DirectoryW");
   ASSERT_NE(native, nullptr);
   ASSERT_NE(disable, nullptr);
   ASSERT_NE(revert, nullptr);
   ASSERT_NE(wow64Dir, nullptr);

   PlatWinVersion version;
   PlatWinVersion_GetDefault(&version);
   version.nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_AMD64;
   version.isWow64 = false;
   PlatWinVersion_Set(&version);
   PlatSystemInfo info = {};
   native(&info);
   EXPECT_EQ(info.processorArchitecture, PLAT_PROCESSOR_ARCHITECTURE_AMD64);
   EXPECT_GE(info.numberOfProcessors, 1u);
   void *old = nullptr;
   EXPECT_EQ(disable(&old), 0);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FUNCTION);
   char16_t dir[64];
   EXPECT_EQ(wow64Dir(dir, 4), 20u);
   EXPECT_EQ(wow64Dir(dir, 64), 19u);
   EXPECT_EQ(std::u16string(dir), u"C:\\Windows\\SysWOW64");

   version.isWow64 = true;
   PlatWinVersion_Set(&version);
   EXPECT_EQ(disable(&old), 1);
   EXPECT_EQ(revert(old), 1);

   version.nativeArchitecture = PLAT_PROCESSOR_ARCHITECTURE_INTEL;
   version.isWow64 = false;
   PlatWinVersion_Set(&version);
   native(&info);
   EXPECT_EQ(info.processorArchitecture, PLAT_PROCESSOR_ARCHITECTURE_INTEL);
   EXPECT_EQ(wow64Dir(dir, 64), 0u);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_CALL_NOT_IMPLEMENTED);

   /* A record without the WOW64 calls, or a hidden export, has none of them. */
   version.hasWow64Calls = false;
   PlatWinVersion_Set(&version);
   EXPECT_EQ(PlatDynLib_GetProc(kernel, "GetNativeSystemInfo"), nullptr);
   PlatWinVersion_Set(nullptr);
   PlatDynLib_HideBuiltin("kernel32.dll", "GetSystemWow64DirectoryW", true);
   EXPECT_EQ(PlatDynLib_GetProc(kernel, "GetSystemWow64DirectoryW"), nullptr);
   PlatDynLib_HideBuiltin("kernel32.dll", "GetSystemWow64DirectoryW", false);
   PlatDynLib_Free(kernel);
}

/* OpenGL's modules: the wgl calls of the platform, the gl calls the system makes, libGLU's text. */
TEST(PlatDynLibOpenGl, TheOpenGlModulesExportWhatTheSystemCalls)
{
   PlatModule gl = PlatDynLib_Load("OPENGL32");
   ASSERT_NE(gl, nullptr);
   EXPECT_NE(PlatDynLib_GetProc(gl, "wglMakeCurrent"), nullptr);
   EXPECT_NE(PlatDynLib_GetProc(gl, "glTexSubImage2D"), nullptr);
   EXPECT_EQ(PlatDynLib_GetProc(gl, "glNotACall"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PROC_NOT_FOUND);
   PlatDynLib_HideBuiltin("opengl32.dll", "glTexSubImage2D", true);
   EXPECT_EQ(PlatDynLib_GetProc(gl, "glTexSubImage2D"), nullptr);
   PlatDynLib_HideBuiltin("opengl32.dll", "glTexSubImage2D", false);
   PlatModule glu = PlatDynLib_Load("glu32.dll");
   ASSERT_NE(glu, nullptr);
   auto errorText = reinterpret_cast<const unsigned char *(*)(unsigned)>(
      PlatDynLib_GetProc(glu, "gluErrorString"));
   ASSERT_NE(errorText, nullptr);
   EXPECT_STREQ(reinterpret_cast<const char *>(errorText(0x500)), "invalid enumerant");
   PlatDynLib_HideBuiltin("glu32.dll", nullptr, true);
   EXPECT_EQ(PlatDynLib_Load("glu32.dll"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND);
   PlatDynLib_HideBuiltin("glu32.dll", nullptr, false);
   PlatDynLib_Free(glu);
   PlatDynLib_Free(gl);
}
