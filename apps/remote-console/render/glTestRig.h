/*
 * glTestRig.h --
 *
 *    Test support of the OpenGL presentation's tests: a fixture with a
 *    fresh machine root and configuration, the console's main thread
 *    registered as thread 1, the entry points bound on Mesa, and a window
 *    with a current context on demand; the window's raster after a swap
 *    (the drawing surface's, platform/platGdiRaster.h); a presenter on a
 *    window of its own with a surface of a mode.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/platGdiRaster.h"
#include "platform/platGl.h"
#include "platform/platWindow.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/render/glContext.h"
#include "remote-console/render/glInfo.h"
#include "remote-console/display/pixelOps.h"
#include "remote-console/display/windowPresenter.h"
#include "remote-console/render/glPresenter.h"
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

/* A presenter on a window of its own, its surface and mode. */
class GLPresenterTest : public GLTest {
protected:
   void TearDown() override
   {
      if (presenter_ != nullptr) {
         presenter_->sink.release(&presenter_->sink);
         free(presenter_);
      }
      if (consoleWindow_ != 0) {
         PlatWnd_Destroy(consoleWindow_);
      }
      GLTest::TearDown();
   }
   /* A presenter on a window of its own, with a surface of the mode. */
   bool Start(uint32_t width, uint32_t height, uint32_t depth, GL3DDevice *device = nullptr)
   {
      consoleWindow_ = GLWindow_CreateHidden(0);
      lent_ = LentWindow{consoleWindow_, 0};
      PresenterWindowSource source = LendWindow(&lent_);
      PlatHwnd out = 0;
      presenter_ = GLPresenter_Create(&source, &out, device);
      if (presenter_ == nullptr || out != consoleWindow_) {
         return false;
      }
      SetMode(width, height, depth);
      return true;
   }
   void SetMode(uint32_t width, uint32_t height, uint32_t depth)
   {
      PixelOps_CompleteMode(&mode_, width, height, depth, false);
      memory_.assign((size_t)mode_.bytesPerLine * height, 0);
      SurfaceRef surface = {memory_.data(), (uint32_t)memory_.size(), nullptr, nullptr};
      Sink()->setSurface(Sink(), &surface);
      Sink()->setMode(Sink(), &mode_);
   }
   DisplaySink *Sink() { return &presenter_->sink; }
   uint8_t *Row(uint32_t y) { return memory_.data() + (size_t)y * mode_.bytesPerLine; }
   uint32_t *Pixel32(uint32_t x, uint32_t y) { return reinterpret_cast<uint32_t *>(Row(y)) + x; }
   void UpdateAll()
   {
      Sink()->updateRect(Sink(), 0, 0, (int32_t)mode_.width, (int32_t)mode_.height);
      Sink()->endUpdate(Sink());
   }
   void FillRandom32(uint32_t seed)
   {
      std::mt19937 rng(seed);
      for (uint32_t y = 0; y < mode_.height; y++) {
         for (uint32_t x = 0; x < mode_.width; x++) {
            *Pixel32(x, y) = rng() & 0xFFFFFF;
         }
      }
   }
   std::vector<uint32_t> Window(uint32_t *w, uint32_t *h)
   {
      return ReadRgb(consoleWindow_, w, h);
   }
   /* The window equals the 32-bit frame pixel for pixel. */
   void ExpectFrameShown()
   {
      uint32_t w, h;
      std::vector<uint32_t> shown = Window(&w, &h);
      ASSERT_EQ(w, mode_.width);
      ASSERT_EQ(h, mode_.height);
      size_t wrong = 0;
      for (uint32_t y = 0; y < h; y++) {
         for (uint32_t x = 0; x < w; x++) {
            if (shown[(size_t)y * w + x] != (*Pixel32(x, y) & 0xFFFFFF) && wrong++ < 5) {
               ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex
                             << shown[(size_t)y * w + x] << " != " << *Pixel32(x, y);
            }
         }
      }
      EXPECT_EQ(wrong, 0u);
   }

   PlatHwnd consoleWindow_ = 0;
   LentWindow lent_ = {};
   GLPresenter *presenter_ = nullptr;
   DisplayMode mode_ = {};
   std::vector<uint8_t> memory_;
};

}  // namespace gltest
