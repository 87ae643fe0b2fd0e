/*
 * glTestRig.h --
 *
 *    Test support of the OpenGL presentation's tests: a fixture with a
 *    fresh machine root and configuration, the console's main thread
 *    registered as thread 1, the entry points bound on Mesa, and a window
 *    with a current context on demand; the window's raster after a swap
 *    (the drawing surface's, platform/platGdiRaster.h).
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platGdiRaster.h"
#include "platform/platGl.h"
#include "platform/platWindow.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/render/glContext.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/display/windowPresenter.h"
#include "testsupport/tempRoot.h"
#include "thread/vthread.h"

namespace gltest {

class GLTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VThread_Init(1, "main");
      rig::SetConfig("remoteConsole.gl.faultHandling=TRUE");
      ASSERT_TRUE(GLInfo_Init());
   }
   void TearDown() override
   {
      GLContext_Release(&record_);
      if (window_ != 0) {
         PlatWnd_Destroy(window_);
      }
      GLInfo_Shutdown();
   }
   /* A top-level window of the client size with a current double-buffered context. */
   bool MakeWindowContext(int32_t width, int32_t height)
   {
      window_ = GLWindow_CreateHidden(0);
      PlatWnd_SetPos(window_, 0, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
      return GLContext_Create(&record_, window_, nullptr, true);
   }
   TempRoot root_;
   PlatHwnd window_ = 0;
   GLContextRecord record_ = {};
};

/* A window source that lends one window and counts its returns. */
struct LentWindow {
   PlatHwnd window;
   int returned;
};
inline PresenterWindowSource
LendWindow(LentWindow *lent)
{
   return PresenterWindowSource{
      [](void *ctx) { return static_cast<LentWindow *>(ctx)->window; },
      [](void *ctx, PlatHwnd) { static_cast<LentWindow *>(ctx)->returned++; }, lent};
}

/* The window's raster as 0x00RRGGBB words (alpha dropped). */
inline std::vector<uint32_t>
ReadRgb(PlatHwnd window, uint32_t *width, uint32_t *height)
{
   int32_t w = 0, h = 0;
   std::vector<uint32_t> raster = PlatGdi_GetSurfaceRaster(window, &w, &h);
   *width = (uint32_t)w;
   *height = (uint32_t)h;
   for (uint32_t &p : raster) {
      p &= 0x00FFFFFF;
   }
   return raster;
}

}  // namespace gltest
