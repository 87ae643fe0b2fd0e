/*
 * d3dDevice_test.cpp --
 *
 *    The Direct3D 9 device against the recording stand-in's log: which
 *    object and device are made (extended or not, the behaviour flags in
 *    turn), the capability table, ownership with its state blocks, the
 *    reset after a loss and the references left at a release.
 */
#include "remote-console/d3d/d3dDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platDynLib.h"
#include "remote-console/d3d/d3dDisplay.h"
#include "remote-console/d3d/d3dTestRig.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displayTestRig.h"

namespace {

using d3dtest::D3DTest;

// An extended device needs both the creator entry and the caller's permission, so hiding the entry
// or passing false gives the plain one. The third case leaves the entry in place and refuses it
// through allowExtended alone.
TEST(D3DDeviceCreate, WithoutTheExtendedCreatorTheDeviceIsPlainWithManagedResources)
{
   VThread_Init(1, "main");
   struct Case {
      bool hideExtended;
      bool allowExtended;
      bool extended;
   } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.hideExtended) + std::to_string(c.allowExtended));
      PlatD3d9_Reset();
      // Hiding is a setting of the module loader, so each pass undoes it at its end and the
      // following tests find the entry again.
      PlatDynLib_HideBuiltin("d3d9.dll", "Direct3DCreate9Ex", c.hideExtended);
      D3DLibrary lib;
      ASSERT_TRUE(D3DLibrary_Load(&lib, c.allowExtended));
      EXPECT_NE(nullptr, lib.entries[D3D_ENTRY_LOAD_SURFACE]);
      D3DDevice dev;
      ASSERT_TRUE(D3DDevice_Create(&dev, &lib));
      EXPECT_EQ(c.extended, dev.extended);
      // The two counts exclude each other: an extended device must log one CreateDeviceEx and no
      // CreateDevice. This relies on PlatD3d9_LogLines matching the whole call name and not a
      // prefix.
      EXPECT_EQ(c.extended ? 1u : 0u, PlatD3d9_LogLines("CreateDeviceEx").size());
      EXPECT_EQ(c.extended ? 0u : 1u, PlatD3d9_LogLines("CreateDevice").size());
      EXPECT_EQ(1u, PlatD3d9_LogLines(c.extended ? "Direct3DCreate9Ex 2147483680"
                                                 : "Direct3DCreate9 2147483680")
                       .size());
      // Both start at 9, which is neither of the expected results, so an output that is never
      // written fails the test.
      uint32_t usage = 9, pool = 9;
      D3DDevice_DefaultPool(&dev, &usage, &pool);
      EXPECT_EQ(c.extended ? D3DUSAGE_DYNAMIC : 0u, usage);
      EXPECT_EQ(c.extended ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED, pool);
      EXPECT_EQ((uint32_t)D3D_OWNER_NONE, dev.ownerKind);
      EXPECT_EQ((uint32_t)D3D_NO_OWNER_ID, dev.ownerId);
      EXPECT_EQ(1, dev.displayCount);
      // The device goes before the library because its objects run code from the loaded module.
      D3DDevice_Release(&dev);
      D3DLibrary_Free(&lib);
      PlatDynLib_HideBuiltin("d3d9.dll", "Direct3DCreate9Ex", false);
      EXPECT_EQ(0u, PlatD3d9_LiveObjects());
   }
}

// Refusing 0x50 alone shows the order of the first two tries, and refusing all four values shows
// that the list ends and is not started again.
TEST(D3DDeviceCreate, TheBehaviourFlagsAreTriedInTurnAndAllRefusedIsNoDevice)
{
   VThread_Init(1, "main");
   PlatD3d9_Reset();
   PlatD3d9_GetScript()->refusedBehaviours = {0x50};
   D3DDevice dev;
   ASSERT_TRUE(D3DDevice_Open(&dev, false));
   std::vector<std::string> tries;
   for (const std::string &l : PlatD3d9_LogLines("CreateDevice")) {
      // The behaviour flags are the last word of the logged line, so the text after the last space
      // is compared.
      tries.push_back(l.substr(l.rfind(' ') + 1));
   }
   EXPECT_EQ((std::vector<std::string>{"0x50", "0x40"}), tries);
   D3DDevice_Release(&dev);

   PlatD3d9_Reset();
   PlatD3d9_GetScript()->refusedBehaviours = {0x50, 0x40, 0x80, 0x20};
   EXPECT_FALSE(D3DDevice_Open(&dev, false));
   EXPECT_EQ(4u, PlatD3d9_LogLines("CreateDevice").size());
   // A failed open cleans up after itself: the Direct3D object made before the four refusals is
   // gone too, and the test calls no D3DDevice_Release.
   EXPECT_FALSE(dev.created);
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

// One device serves all the rows, since D3DDisplay_FillCap reads the versions from dev.caps and
// the test can overwrite them there. In the fourth row, vertex and pixel versions 3.0 with sm3
// give 7 and 13, 16 + 4 = 20 for entry 18 and 4 for entry 63.
TEST(D3DDeviceCaps, TheShaderVersionsAndTheirDependentEntries)
{
   VThread_Init(1, "main");
   struct Case {
      uint32_t vs, ps;
      bool sm3;
      uint32_t cap4, cap6, cap18, cap63;
   } cases[] = {
      {0xFFFE0101, 0xFFFF0101, false, 3, 3, 4, 0},
      {0xFFFE0200, 0xFFFF0104, false, 5, 9, 4, 0},
      {0xFFFE0300, 0xFFFF0300, false, 5, 11, 16, 0},
      {0xFFFE0300, 0xFFFF0300, true, 7, 13, 20, 4},
      {0xFFFE0400, 0xFFFF0200, true, 7, 11, 16, 0},   /* 63 only for exactly 3.0 */
      {0xFFFE0000, 0xFFFF0000, false, 0, 0, 8, 0},    /* none: the blend stages */
   };
   PlatD3d9_Reset();
   D3DDevice dev;
   ASSERT_TRUE(D3DDevice_Open(&dev, false));
   D3DDISPLAYMODE mode = {1024, 768, 60, D3DFMT_X8R8G8B8};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.vs) + " " + std::to_string(c.ps) + " " +
                   std::to_string(c.sm3));
      dev.caps.VertexShaderVersion = c.vs;
      dev.caps.PixelShaderVersion = c.ps;
      auto value = [&](uint32_t index) {
         // The value starts at 99 and valid at 0, so an entry the function leaves untouched cannot
         // pass.
         DevCapEntry e = {index, 99, 0};
         D3DDisplay_FillCap(&dev, &mode, c.sm3, &e);
         EXPECT_EQ(1u, e.valid);
         return e.value;
      };
      EXPECT_EQ(c.cap4, value(4));
      EXPECT_EQ(c.cap6, value(6));
      EXPECT_EQ(c.cap18, value(18));
      EXPECT_EQ(c.cap63, value(63));
      // Entries 5 and 7 ask just whether the version differs from the "none" value. They do not
      // depend on sm3.
      EXPECT_EQ(c.vs != 0xFFFE0000 ? 1u : 0u, value(5));
      EXPECT_EQ(c.ps != 0xFFFF0000 ? 1u : 0u, value(7));
   }
   /* Texture operations: the platform's modulate (bit 3) is the guest's operation 4 (bit 3),
      its add (bit 6) the guest's operation 5 (bit 4). */
   dev.caps.TextureOpCaps = 0x8 | 0x40;
   DevCapEntry ops = {31, 0, 0};
   D3DDisplay_FillCap(&dev, &mode, false, &ops);
   EXPECT_EQ(0x8u | 0x10u, ops.value);
   DevCapEntry format = {32, 0, 0};   /* surface format 1 */
   D3DDisplay_FillCap(&dev, &mode, false, &format);
   uint32_t expected = 0;
   // The expected word comes from the same query the function makes, so this checks that index 32
   // leads to format 1 and that the mode's format is passed on, not what the bits mean.
   ASSERT_TRUE(SurfaceFormat_Caps(&dev, D3DFMT_X8R8G8B8, 1, &expected));
   EXPECT_EQ(expected, format.value);
   // Index 69 is one past the last format index, 68. An unknown index is still answered as valid,
   // with the old 5 replaced by 0.
   DevCapEntry unlisted = {69, 5, 0};
   D3DDisplay_FillCap(&dev, &mode, false, &unlisted);
   EXPECT_EQ(0u, unlisted.value);
   EXPECT_EQ(1u, unlisted.valid);
   D3DDevice_Release(&dev);
}

// The created blocks are numbered from 2 because the device's default block is number 1. The log
// at the end is the whole sequence, so an additional capture, apply or scene call fails the test
// as well.
TEST_F(D3DTest, OwnershipPassesWithTheOwnersStateBlocksCapturedAndApplied)
{
   IDirect3DStateBlock9 *one = nullptr, *two = nullptr;
   ASSERT_TRUE(SUCCEEDED(dev.device->CreateStateBlock(D3DSBT_ALL, &one)));   /* block 2 */
   ASSERT_TRUE(SUCCEEDED(dev.device->CreateStateBlock(D3DSBT_ALL, &two)));   /* block 3 */
   PlatD3d9_ClearLog();
   EXPECT_TRUE(D3DDevice_BeginUse(&dev, D3D_NO_OWNER_ID, D3D_OWNER_PRESENTER, nullptr));
   // A presenter is recognised by its kind alone, so another id is no change of owner and logs
   // nothing.
   EXPECT_FALSE(D3DDevice_BeginUse(&dev, 7, D3D_OWNER_PRESENTER, nullptr));   /* the same */
   EXPECT_TRUE(D3DDevice_BeginUse(&dev, 1, D3D_OWNER_CONTEXT, one));
   EXPECT_FALSE(D3DDevice_BeginUse(&dev, 1, D3D_OWNER_CONTEXT, one));
   // Context to context is the full exchange: the scene ends, block 2 captures the state of the
   // first, block 3 is applied for the second and a new scene begins. The presenter before them
   // had no block, so its handover shows no capture.
   EXPECT_TRUE(D3DDevice_BeginUse(&dev, 2, D3D_OWNER_CONTEXT, two));
   D3DDevice_EndUse(&dev, D3D_OWNER_CONTEXT, 1);   /* not the owner: nothing */
   EXPECT_EQ(2u, dev.ownerId);
   // Giving the device up without a successor just ends the scene. The expected log has no capture
   // of block 3 here.
   D3DDevice_EndUse(&dev, D3D_OWNER_CONTEXT, 2);
   EXPECT_EQ((uint32_t)D3D_OWNER_NONE, dev.ownerKind);
   EXPECT_EQ(std::vector<std::string>({"BeginScene", "EndScene", "StateBlock::Apply 2",
                                       "BeginScene", "EndScene", "StateBlock::Capture 2",
                                       "StateBlock::Apply 3", "BeginScene", "EndScene"}),
             PlatD3d9_Log());
   // Both blocks are references the test holds itself. They are given back before the fixture is
   // torn down, because a device released with references left ends the process.
   one->Release();
   two->Release();
}

/* The reset of a lost device; the waits between its tests change what the device reports. */
class D3DResetTest : public D3DTest {
protected:
   void SetUp() override
   {
      D3DTest::SetUp();
      Display_Set3DAvailable(true);
      PlatSys_SetMonitorCount(1);
      waits = 0;
      onWait = nullptr;
      // The replacement wait returns at once and counts, so no test sleeps. It must be a lambda
      // without captures to convert to a plain function pointer, which is why waits and onWait are
      // static, and why SetUp clears them for each test.
      D3DDevice_SetLossWait([](uint32_t ms) {
         EXPECT_EQ(1000u, ms);
         waits++;
         if (onWait != nullptr) {
            onWait(waits);
         }
      });
   }
   void TearDown() override
   {
      // The wait function and the monitor count outlive the fixture's objects, so both are put
      // back for the tests that follow.
      D3DDevice_SetLossWait(nullptr);
      PlatSys_SetMonitorCount(1);
      D3DTest::TearDown();
   }
   static inline uint32_t waits;
   static inline void (*onWait)(uint32_t);
};

// The device stays lost throughout, so the changed monitor count is the one thing that can end the
// loop. The count changes in the third wait, there is no fourth, and Reset is never tried.
TEST_F(D3DResetTest, AMonitorAddedDuringTheLossEndsTheWaitAndTheDeviceIsLostForGood)
{
   PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICELOST;
   onWait = [](uint32_t n) {
      if (n == 3) {
         PlatSys_SetMonitorCount(2);
      }
   };
   EXPECT_FALSE(D3DDevice_Reset(&dev));
   EXPECT_EQ(3u, waits);
   EXPECT_TRUE(D3DDevice_IsLost(&dev));
   EXPECT_EQ(0u, Count("Reset"));
}

TEST_F(D3DResetTest, TheDeviceComesBackOnceItCanBeResetAndTenFailedResetsLoseIt)
{
   PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICELOST;
   onWait = [](uint32_t n) {
      if (n == 2) {
         PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICENOTRESET;
      }
   };
   // Two waits pass before the device can be reset, then three resets fail and the fourth
   // succeeds. The wait count stays at 2, so failed resets are retried without this wait.
   PlatD3d9_GetScript()->failingResets = 3;
   D3DDevice_BeginUse(&dev, 4, D3D_OWNER_CONTEXT, nullptr);
   ASSERT_TRUE(D3DDevice_Reset(&dev));
   EXPECT_EQ(2u, waits);
   EXPECT_EQ(4u, Count("Reset"));
   EXPECT_FALSE(D3DDevice_IsLost(&dev));
   // The reset drops the owner, so the context must take the device again with D3DDevice_BeginUse.
   // The default state block must exist again afterwards.
   EXPECT_EQ((uint32_t)D3D_OWNER_NONE, dev.ownerKind);
   EXPECT_NE(nullptr, dev.defaultBlock);

   PlatD3d9_ClearLog();
   PlatD3d9_GetScript()->cooperativeLevel = D3DERR_DEVICENOTRESET;
   // 1000 is far above the limit, so it is the limit of ten tries that ends the loop.
   PlatD3d9_GetScript()->failingResets = 1000;
   EXPECT_FALSE(D3DDevice_Reset(&dev));
   EXPECT_EQ(10u, Count("Reset"));
   EXPECT_TRUE(D3DDevice_IsLost(&dev));
}

// Runs in the child process of the death test. If the device cannot be opened it returns normally,
// and the missing death makes the test fail instead of passing for the wrong reason.
void
ReleaseWithAReferenceLeft()
{
   VThread_Init(1, "main");
   PlatD3d9_Reset();
   D3DDevice dev;
   if (!D3DDevice_Open(&dev, false)) {
      return;
   }
   // This additional reference keeps the count above zero after the record drops its own.
   dev.device->AddRef();
   D3DDevice_Release(&dev);
}

TEST(D3DDeviceDeathTest, ReleasingADeviceWithAReferenceLeftStopsTheProcess)
{
   // In this style the child starts the test program afresh instead of continuing from a fork,
   // which matters once other threads may exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(ReleaseWithAReferenceLeft(), "Direct3D device released with references left");
}

}  // namespace

namespace {

// Copies between a managed texture and a render target take the drawing path, so the test checks
// the vertices, the state set around them and the pixels that arrive.
TEST_F(D3DTest, ATextureIsDrawnIntoARenderTargetWithTheStateRestored)
{
   D3DSurface *texture = Define(SURFACE_FLAG_HINT_TEXTURE, 2, {{4, 4, 1}});
   D3DSurface *target = Define(SURFACE_FLAG_HINT_RENDER_TARGET, 2, {{8, 8, 1}});
   ASSERT_EQ((uint32_t)D3DPOOL_MANAGED, texture->pool);
   ASSERT_EQ((uint32_t)SURFACE_KIND_RENDER_TARGET, target->kind);
   SurfaceImage zero = {0, 0, 0};
   uint32_t pitch = 0;
   uint8_t *bits = D3DSurface_Lock(texture, &zero, nullptr, 0, &pitch);
   ASSERT_NE(nullptr, bits);
   // Each byte gets its own offset modulo 256, so a copy from the wrong place shows up in the
   // bytes.
   for (uint32_t i = 0; i < 4 * pitch; i++) {
      bits[i] = (uint8_t)i;
   }
   D3DSurface_Unlock(texture, &zero);
   PlatD3d9_ClearLog();
   CopyBox box = {5, 6, 0, 2, 2, 1, 1, 2, 0};   /* to (5,6) from (1,2), 2 x 2 */
   CopyBoxList list = {1, &box};
   D3DSurface_CopyImage(&dev, texture, target, &zero, &zero, &list, nullptr);
   EXPECT_EQ(0u, Count("UpdateSurface"));
   // Four vertices of seven floats, 28 bytes each. Positions are the box edges less half a pixel,
   // as Direct3D 9 puts pixel centres on whole numbers: 5 - 0.5 = 4.5 and 5 + 2 - 0.5 = 6.5.
   // Texture coordinates are edges over the extent: 1 / 4 = 0.25 and (2 + 2) / 4 = 1.
   EXPECT_EQ(std::vector<std::string>{"DrawPrimitiveUP 5 2 28 4.5 5.5 0 1 0.25 0.5 0 6.5 5.5 0 1 "
                                      "0.75 0.5 0 4.5 7.5 0 1 0.25 1 0 6.5 7.5 0 1 0.75 1 0"},
             PlatD3d9_LogLines("DrawPrimitiveUP"));
   for (const char *line : {"SetRenderTarget 0 set", "SetDepthStencilSurface none",
                            "SetFVF 0x10104", "SetSamplerState 0 9 0", "SetSamplerState 0 8 0",
                            "SetRenderState 137 0", "SetRenderState 168 15", "SetTexture 0 set",
                            "BeginScene", "EndScene", "SetRenderTarget 0 none"}) {
      EXPECT_TRUE(Logged(line)) << line << "\n" << Joined();
   }
   std::vector<std::string> log = PlatD3d9_Log();
   // The state block must be made before the first change and applied after the last, or the
   // caller's state would be lost. The block's number is cut off the comparison.
   EXPECT_EQ("CreateStateBlock 1", log.front());
   ASSERT_GE(log.size(), 2u);
   EXPECT_EQ("StateBlock::Apply", log.back().substr(0, 17));   /* the state as it was */
   uint8_t *out;
   uint32_t outPitch, w, h;
   ASSERT_TRUE(PlatD3d9_SurfaceBytes(static_cast<IDirect3DSurface9 *>(target->object), &out,
                                     &outPitch, &w, &h));
   EXPECT_EQ(bits[2 * pitch + 4], out[6 * outPitch + 5 * 4]);   /* source (1,2) at (5,6) */
   // This is the last pixel of the box, source (2,3) to target (6,7), and its fourth byte, so the
   // copy covers the far corner and all four bytes of a pixel.
   EXPECT_EQ(bits[3 * pitch + 8 + 3], out[7 * outPitch + 6 * 4 + 3]);

   /* Halving: the bias is log2 of the ratio; an empty box draws nothing. */
   PlatD3d9_ClearLog();
   IDirect3DSurface9 *to = D3DSurface_GetLevelSurface(target, &zero);
   // A D3DBOX lists left, top, right, bottom, front and back, with the far edges exclusive. Here 4
   // x 4 texels shrink to 2 x 2 pixels, a ratio of 2 and so a bias of 1.
   D3DBOX extent = {0, 0, 4, 4, 0, 1}, from = {0, 0, 4, 4, 0, 1}, into = {0, 0, 2, 2, 0, 1};
   D3DDevice_DrawCopy(&dev, texture->object, D3DRTYPE_TEXTURE, &extent, 0, 0, to, 8, 8, &from,
                      &into);
   EXPECT_TRUE(Logged("SetSamplerState 0 8 1065353216")) << Joined();   /* 1.0 */
   // The viewport spans the whole 8 x 8 target, not the 2 x 2 box, because the vertices are in
   // target pixels.
   EXPECT_TRUE(Logged("SetViewport 0 0 8 8 0 1"));
   PlatD3d9_ClearLog();
   // Left and right are both 0, so the width is zero. The empty log shows that the return comes
   // before any state block is made.
   D3DBOX empty = {0, 0, 0, 4, 0, 1};
   D3DDevice_DrawCopy(&dev, texture->object, D3DRTYPE_TEXTURE, &extent, 0, 0, to, 8, 8, &empty,
                      &into);
   EXPECT_TRUE(PlatD3d9_Log().empty());
   to->Release();
}

}  // namespace
