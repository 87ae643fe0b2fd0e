/*
 * d3dPresenter_test.cpp --
 *
 *    The Direct3D 9 window presenter against the recording stand-in: the
 *    swap chain of a device that needs power-of-two textures, the region
 *    a present sends (byte for byte), the cursor's saved background and
 *    the present of 3D surfaces; and, through the running console's
 *    display layer with its 3D switch on, the primary, the presenter of a
 *    window and the recovery of a lost device.
 */
#include "remote-console/d3d/d3dPresenter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "remote-console/d3d/d3dDisplay.h"
#include "remote-console/d3d/d3dRenderer.h"
#include "remote-console/d3d/d3dTestRig.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/display/presenterTestWindow.h"
#include "remote-console/rcStartup.h"

namespace {

/* A region block as the stand-in logs it: the header and the rectangles in hex. */
std::string
RegionHex(std::vector<D3DRECT9> rects, D3DRECT9 bound)
{
   RGNDATAHEADER h = {32, 1, (uint32_t)rects.size(), (uint32_t)rects.size() * 16, bound};
   std::vector<uint8_t> bytes(sizeof h + rects.size() * 16);
   memcpy(bytes.data(), &h, sizeof h);
   memcpy(bytes.data() + sizeof h, rects.data(), rects.size() * 16);
   std::string hex;
   char two[4];
   for (uint8_t b : bytes) {
      snprintf(two, sizeof two, "%02x", b);
      hex += two;
   }
   return hex;
}

class D3DPresenterTest : public d3dtest::D3DTest {
protected:
   void SetUp() override
   {
      D3DTest::SetUp();
      window_ = new PresenterTestWindow("D3DPresenterTest", 8, 8);
   }
   void TearDown() override
   {
      if (p != nullptr) {
         p->sink.release(&p->sink);
         free(p);
      }
      if (surface_.memory != nullptr) {
         DisplaySurface_Release(&surface_);
      }
      delete window_;
      D3DTest::TearDown();
   }
   /* The presenter on a surface of a width x height mode of depth 24. */
   void Make(uint32_t width, uint32_t height)
   {
      p = D3DPresenter_Create(&window_->source, nullptr, &dev);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(window_->hwnd, p->window);
      DisplayMode mode;
      PixelOps_CompleteMode(&mode, width, height, 24, false);
      ASSERT_TRUE(DisplaySurface_Alloc(mode.bytesPerLine * height, &surface_));
      memset(surface_.memory, 0x11, surface_.size);
      p->sink.setSurface(&p->sink, &surface_);
      PlatD3d9_ClearLog();
      p->sink.setMode(&p->sink, &mode);
   }
   std::string Window() const { return std::to_string((unsigned long)window_->hwnd); }

   D3DPresenter *p = nullptr;
   TempRoot root_;
   PresenterTestWindow *window_ = nullptr;
   SurfaceRef surface_ = {};
};

TEST_F(D3DPresenterTest, APowerOfTwoDeviceGetsALargerSwapChainAndPresentsTheFramebuffersView)
{
   PlatD3d9_GetScript()->caps.TextureCaps = D3DPTEXTURECAPS_POW2;
   Make(800, 600);
   EXPECT_EQ(std::vector<std::string>{"CreateAdditionalSwapChain 1024 1024 21 1 3 " + Window() +
                                      " 1 0x80000000"},
             PlatD3d9_LogLines("CreateAdditionalSwapChain"));
   EXPECT_EQ(1u, Count("CreateTexture 1024 1024 1 0x0 21 2"));   /* the staging texture */
   p->sink.updateRect(&p->sink, 0, 0, 800, 600);
   p->sink.endUpdate(&p->sink);
   EXPECT_EQ(std::vector<std::string>{"SwapChain::Present 0,0,800,600 0,0,800,600 " + Window() +
                                      " 0x0 " + RegionHex({{0, 0, 800, 600}}, {0, 0, 800, 600})},
             PlatD3d9_LogLines("SwapChain::Present"));
   p->sink.endUpdate(&p->sink);   /* nothing changed: no present */
   EXPECT_EQ(1u, Count("SwapChain::Present"));
}

TEST_F(D3DPresenterTest, TwoUpdatesPresentARegionOfTwoRectanglesAndTheirPixels)
{
   Make(64, 48);
   p->sink.updateRect(&p->sink, 10, 10, 20, 20);
   p->sink.updateRect(&p->sink, 30, 40, 50, 48);
   p->sink.updateRect(&p->sink, 5, 5, 5, 9);   /* empty: nothing */
   EXPECT_EQ(2u, Count("UpdateSurface"));
   p->sink.endUpdate(&p->sink);
   std::vector<std::string> presents = PlatD3d9_LogLines("SwapChain::Present");
   ASSERT_EQ(1u, presents.size());
   EXPECT_EQ("SwapChain::Present 0,0,64,48 0,0,64,48 " + Window() + " 0x0 " +
                RegionHex({{10, 10, 20, 20}, {30, 40, 50, 48}}, {10, 10, 50, 48}),
             presents[0]);
   IDirect3DSurface9 *back = nullptr;
   ASSERT_TRUE(SUCCEEDED(p->swapChain->GetBackBuffer(0, 0, &back)));
   uint8_t *bits;
   uint32_t pitch, w, h;
   ASSERT_TRUE(PlatD3d9_SurfaceBytes(back, &bits, &pitch, &w, &h));
   EXPECT_EQ(0x11, bits[pitch * 15 + 4 * 15]);   /* copied from the framebuffer */
   EXPECT_EQ(0x00, bits[pitch * 30 + 4 * 30]);   /* not updated */
   back->Release();
}

TEST_F(D3DPresenterTest, ACursorMovedTwiceRestoresTheFirstBackgroundBeforeSavingTheSecond)
{
   Make(64, 48);
   std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
   DisplayCursorRecord cursor = {DISPLAY_CURSOR_ALPHA, 0, 0, 4, 4, 32, 16, nullptr,
                                 pixels.data()};
   p->sink.defineCursor(&p->sink, &cursor);
   PlatD3d9_ClearLog();
   p->sink.moveCursor(&p->sink, 10, 10, 4, 4, 0, 0);
   p->sink.moveCursor(&p->sink, 20, 30, 4, 4, 0, 0);
   EXPECT_EQ(std::vector<std::string>({"StretchRect 10,10,14,14 0,0,4,4 1",   /* save 1 */
                                       "StretchRect 0,0,4,4 10,10,14,14 1",   /* restore 1 */
                                       "StretchRect 20,30,24,34 0,0,4,4 1"}), /* save 2 */
             PlatD3d9_LogLines("StretchRect"));
   EXPECT_EQ(1u, Count("CreateTexture 4 4 1 0x0 21 1"));   /* the cursor texture, uploaded once */
   EXPECT_EQ(2u, Count("DrawPrimitiveUP 5 2 24"));
   EXPECT_TRUE(Logged("DrawPrimitiveUP 5 2 24 20 30 0 1 0 0 24 30 0 1 1 0 20 34 0 1 0 1 24 34 0 1 1 1"))
      << Joined();
   /* The second present shows both places: the restored one and the new one. */
   std::vector<std::string> presents = PlatD3d9_LogLines("SwapChain::Present");
   ASSERT_EQ(2u, presents.size());
   EXPECT_NE(std::string::npos,
             presents[1].find(RegionHex({{10, 10, 14, 14}, {20, 30, 24, 34}}, {10, 10, 24, 34})))
      << presents[1];
   p->sink.showCursor(&p->sink, 0, 0, 0, 0, 0, 0);
   EXPECT_FALSE(p->cursorVisible);
   EXPECT_EQ("StretchRect 0,0,4,4 20,30,24,34 1", PlatD3d9_LogLines("StretchRect").back());
}

TEST_F(D3DPresenterTest, Present3DCopiesRenderTargetsAndRefusesTextures)
{
   Make(32, 32);
   D3DSurface *target = Define(SURFACE_FLAG_HINT_RENDER_TARGET, 2, {{8, 8, 1}});
   D3DSurface *texture = Define(SURFACE_FLAG_HINT_TEXTURE, 2, {{8, 8, 1}});
   ASSERT_EQ((uint32_t)SURFACE_KIND_RENDER_TARGET, target->kind);
   SurfaceImage image = {1, 0, 0};
   PresentRect rect = {4, 6, 3, 2, 1, 1};
   PlatD3d9_ClearLog();
   EXPECT_FALSE(D3DPresenter_Present3D(p, &image, 1, &rect, texture));
   EXPECT_EQ(0u, Count("StretchRect"));
   EXPECT_TRUE(D3DPresenter_Present3D(p, &image, 1, &rect, target));
   EXPECT_EQ(std::vector<std::string>{"StretchRect 1,1,4,3 4,6,7,8 1"},
             PlatD3d9_LogLines("StretchRect"));
   p->sink.endUpdate(&p->sink);
   EXPECT_NE(std::string::npos, PlatD3d9_LogLines("SwapChain::Present").at(0).find(
                                   RegionHex({{4, 6, 7, 8}}, {4, 6, 7, 8})));
}

/* The console with its 3D switch on: the display layer's primary, window presenter and
   device-loss handling, started once in this test. */
TEST(D3DConsoleTest, TheRunningConsoleDrawsThroughTheDirect3D9PrimaryAndRecoversALostDevice)
{
   VThread_Init(1, "main");
   TempRoot root;
   PlatD3d9_Reset();
   Display_Set3DAvailable(true);
   rig::SetConfig("remoteConsole.display.3d=TRUE");
   ASSERT_TRUE(RemoteConsole_DisplayStart());
   Display3D *primary = Display_Get3DPrimary();
   ASSERT_NE(nullptr, primary);
   EXPECT_EQ((uint32_t)DISPLAY3D_D3D, primary->flavour);
   EXPECT_TRUE(primary->ops3d.is3DReady(primary));
   EXPECT_EQ(&primary->primary.source, Display_GetPrimary());

   PresenterTestWindow window("D3DConsoleTest", 8, 8);
   DisplaySink *sink = nullptr;
   ASSERT_TRUE(Display_CreateWindowSink(&window.source, &sink));
   ASSERT_TRUE(D3DPresenter_Is(sink));
   D3DPresenter *presenter = reinterpret_cast<D3DPresenter *>(sink);
   EXPECT_EQ(1u, PlatD3d9_LogLines("CreateAdditionalSwapChain 640 480").size());
   EXPECT_EQ(1u, PlatD3d9_LogLines("SwapChain::Present").size());   /* the full refresh */

   /* A guest surface presented into the frame: the presenter copies it into its back buffer. */
   SurfaceDefinition def = {SURFACE_FLAG_HINT_RENDER_TARGET, 2, {1, 0, 0, 0, 0, 0}};
   MipSize size = {16, 16, 1};
   primary->ops3d.surfaceDefine(primary, 5, &def, &size, 1);
   PlatD3d9_ClearLog();
   Rect box = {8, 8, 12, 12};
   Point origin = {2, 2};
   Display_PrimaryPresent(5, &box, &origin, 1);
   EXPECT_EQ(1u, PlatD3d9_LogLines("StretchRect 2,2,6,6 8,8,12,12").size());
   Display_PrimaryEndUpdate();
   EXPECT_EQ(1u, PlatD3d9_LogLines("SwapChain::Present").size());

   /* A present that finds the device lost resets it and sets the buffers up again. */
   PlatD3d9_ClearLog();
   PlatD3d9_GetScript()->lostPresents = 1;
   D3DDevice_SetLossWait([](uint32_t) {
      PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICENOTRESET;
   });
   Display_PrimaryUpdateRect(0, 0, 4, 4);
   Display_PrimaryEndUpdate();
   D3DDevice_SetLossWait(nullptr);
   EXPECT_EQ(1u, PlatD3d9_LogLines("Reset").size());
   EXPECT_EQ(1u, PlatD3d9_LogLines("CreateAdditionalSwapChain").size());
   EXPECT_NE(nullptr, presenter->swapChain);
   EXPECT_FALSE(D3DDevice_IsLost(static_cast<D3DDevice *>(primary->ops3d.get3DDevice(primary))));
   EXPECT_TRUE(primary->ops3d.is3DReady(primary));

   /* A device that cannot be reset is lost for good after ten tries: the primary is told, the
      presenter skips its work from then on. */
   PlatD3d9_ClearLog();
   PlatD3d9_GetScript()->lostPresents = 1;
   PlatD3d9_GetScript()->failingResets = 1000;
   D3DDevice_SetLossWait([](uint32_t) {
      PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICENOTRESET;
   });
   Display_PrimaryUpdateRect(0, 0, 4, 4);
   Display_PrimaryEndUpdate();
   D3DDevice_SetLossWait(nullptr);
   EXPECT_EQ(10u, PlatD3d9_LogLines("Reset").size());
   EXPECT_TRUE(D3DDevice_IsLost(presenter->device));
   EXPECT_EQ((uint32_t)D3D3D_LOST, primary->state);
   EXPECT_FALSE(primary->ops3d.is3DActive(primary));
   PlatD3d9_ClearLog();
   Display_PrimaryUpdateRect(0, 0, 4, 4);
   Display_PrimaryEndUpdate();
   EXPECT_EQ(0u, PlatD3d9_LogLines("SwapChain::Present").size());
   EXPECT_EQ(0u, PlatD3d9_LogLines("UpdateSurface").size());

   ASSERT_TRUE(Display_RemoveObject(sink));
   Display_Pump();
   EXPECT_EQ(0u, window.lent);   /* the presenter gave its window back */
   Display_Stop();
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

}  // namespace
