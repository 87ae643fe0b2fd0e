/*
 * display3d_test.cpp --
 *
 *    The 3D-capable primary in both flavours: its device state machine as
 *    a table of call sequences (the OpenGL flavour with a test renderer,
 *    the Direct3D 9 flavour against the recording stand-in), the
 *    capability answers, the forwarding of commands and the present to
 *    the hub's sinks with the read-back for a sink that refused.
 */
#include "remote-console/render/display3d.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platD3d9.h"
#include "remote-console/d3d/d3dDisplay.h"
#include "remote-console/d3d/d3dRenderer.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displayTestRig.h"
#include "remote-console/render/glTestRig.h"

namespace {

/* The OpenGL flavour's test renderer: getDevCap and setTransform only. */
struct TestRenderer {
   // Kept as the first member: the setTransform lambda casts a Renderer3D pointer back to
   // TestRenderer, and DestroyTestRenderer hands the same pointer to free.
   Renderer3D base;
   int transforms;
};
// Made reads this count for the OpenGL flavour, so it has to return to zero whenever a test starts
// counting afresh.
int renderersMade;
int renderersDestroyed;

Renderer3D *
MakeTestRenderer(const SurfaceRef *, const GLContextRecord *ctx)
{
   EXPECT_NE(0u, (uintptr_t)ctx->context);
   renderersMade++;
   // calloc leaves every slot that is not assigned below null. The forwarding test depends on that
   // when it calls setRenderState, which this renderer does not offer.
   TestRenderer *r = static_cast<TestRenderer *>(calloc(1, sizeof(TestRenderer)));
   r->base.ops.getDevCap = [](Renderer3D *, DevCapEntry *e) {
      // The answer depends on the index, so index 1 gives 101, a value that can be confused
      // neither with a zeroed entry nor with the 7 the test puts in beforehand.
      e->value = e->index + 100;
      e->valid = 1;
   };
   r->base.ops.setTransform = [](Renderer3D *self, const Cmd3DTransform *) {
      reinterpret_cast<TestRenderer *>(self)->transforms++;
   };
   return &r->base;
}

void
DestroyTestRenderer(Renderer3D *r)
{
   renderersDestroyed++;
   free(r);
}

class Display3DTest : public gltest::GLTest {
protected:
   void SetUp() override
   {
      gltest::GLTest::SetUp();
      Display_Set3DAvailable(true);
      PlatD3d9_Reset();
      renderersMade = renderersDestroyed = 0;
      Display3D_SetGLRendererFactory(MakeTestRenderer, DestroyTestRenderer);
   }
   void TearDown() override
   {
      // Availability and the factory are set without a display object, so they outlast a test.
      // Restoring them here also covers a test that left early through a failed ASSERT.
      Display3D_SetGLRendererFactory(nullptr, nullptr);
      Display_Set3DAvailable(true);
      gltest::GLTest::TearDown();
   }
   /* A primary of the flavour; released (and freed) by Free. */
   static Display3D *Make(uint32_t flavour)
   {
      if (flavour == DISPLAY3D_GL) {
         return &Display3D_CreateGL()->base;
      }
      Display3DD3D *p = Display3D_CreateD3D();
      // The null test comes before the member access, so a failed creation reaches the caller as
      // null; callers assert on it or go on to use the display.
      return p != nullptr ? &p->base : nullptr;
   }
   static void Free(Display3D *p)
   {
      // A quiet stop that does not keep the device suspended ends in the off state from anywhere,
      // even while 3D is refused. It has to come first, because release and free take away the
      // object it works on.
      p->ops3d.stop3D(p, true, false);
      p->primary.source.ops.sink.release(&p->primary.source.ops.sink);
      free(p);
   }
   /* Devices made so far: renderers for OpenGL, Direct3D devices for Direct3D 9. */
   static size_t Made(uint32_t flavour)
   {
      return flavour == DISPLAY3D_GL ? (size_t)renderersMade
                                     : PlatD3d9_LogLines("CreateDeviceEx").size() +
                                          PlatD3d9_LogLines("CreateDevice").size();
   }
};

enum Op { START, STOP, LOST };
struct Step {
   Op op;
   bool allow;      /* the host's display-availability flag during the step */
   bool quiet, keepSuspended;
   int answer;      /* start3D's answer, -1 for the other operations */
   // Off is 0 and lost is 1 in both codings, but the other two are swapped: ready is 3 for OpenGL
   // and 2 for Direct3D 9, suspended is 2 for OpenGL and 3 for Direct3D 9.
   uint32_t gl, d3d;   /* the state after the step in the two codings */
   // A running total, not a difference: an unchanged number from one step to the next proves that
   // no device was created.
   size_t made;     /* devices made so far */
};
struct Sequence {
   const char *name;
   std::vector<Step> steps;
};

const Step Start = {START, true, false, false, 1, GL3D_READY, D3D3D_READY, 1};

TEST_F(Display3DTest, TheDeviceStateMachineInBothCodings)
{
   // Rows follow the field order of Step. In the second sequence the first start makes device 1;
   // the refused start answers false and leaves state 1 with the total still 1; the allowed start
   // then reaches 3 or 2 and raises the total to 2.
   const Sequence sequences[] = {
      {"a second start re-creates nothing", {Start, {START, true, false, false, 1, 3, 2, 1}}},
      {"a refused start loses a ready device; a later one re-creates it",
       {Start, {START, false, false, false, 0, 1, 1, 1}, {START, true, false, false, 1, 3, 2, 2}}},
      {"stop keeping it suspended, then lost makes it off",
       {Start, {STOP, true, false, true, -1, 2, 3, 1}, {LOST, true, false, false, -1, 0, 0, 1}}},
      {"stop to off", {Start, {STOP, true, false, false, -1, 0, 0, 1}}},
      {"a stop while refused keeps it lost; a quiet one tears it down",
       {Start, {STOP, false, false, false, -1, 1, 1, 1}, {STOP, false, true, false, -1, 0, 0, 1}}},
      {"a refused start of a suspended device makes it off",
       {Start, {STOP, true, false, true, -1, 2, 3, 1}, {START, false, false, false, 0, 0, 0, 1}}},
      {"a suspended device starts again",
       {Start, {STOP, true, false, true, -1, 2, 3, 1}, {START, true, false, false, 1, 3, 2, 2}}},
      {"lost is told, and the next start re-creates",
       {Start, {LOST, true, false, false, -1, 1, 1, 1}, {START, true, false, false, 1, 3, 2, 2}}},
      {"a quiet suspended stop ends off",
       {Start, {STOP, true, false, true, -1, 2, 3, 1}, {STOP, true, true, true, -1, 0, 0, 1}}},
   };
   for (uint32_t flavour : {DISPLAY3D_GL, DISPLAY3D_D3D}) {
      for (const Sequence &seq : sequences) {
         SCOPED_TRACE(std::string(flavour == DISPLAY3D_GL ? "OpenGL: " : "Direct3D 9: ") +
                      seq.name);
         // Each sequence expects its first start to make device number 1, so both flavours' counts
         // are cleared before the new display exists.
         PlatD3d9_Reset();
         renderersMade = renderersDestroyed = 0;
         Display3D *p = Make(flavour);
         ASSERT_NE(nullptr, p);
         EXPECT_EQ(0u, p->state);
         for (size_t i = 0; i < seq.steps.size(); i++) {
            const Step &s = seq.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Set before the operation, because both start3D and stop3D give different results
            // when 3D is refused.
            Display_Set3DAvailable(s.allow);
            if (s.op == START) {
               EXPECT_EQ(s.answer == 1, p->ops3d.start3D(p, 0));
            } else if (s.op == STOP) {
               p->ops3d.stop3D(p, s.quiet, s.keepSuspended);
            } else {
               p->ops3d.notify3DLost(p);
            }
            uint32_t want = flavour == DISPLAY3D_GL ? s.gl : s.d3d;
            EXPECT_EQ(want, p->state);
            EXPECT_EQ(s.made, Made(flavour));
            // The constants must be picked by flavour, since the value 2 means suspended in one
            // coding and ready in the other. A suspended display counts as active but is neither
            // ready nor willing to hand out its device.
            bool ready = want == (flavour == DISPLAY3D_GL ? (uint32_t)GL3D_READY : (uint32_t)D3D3D_READY);
            bool suspended = want == (flavour == DISPLAY3D_GL ? (uint32_t)GL3D_SUSPENDED : (uint32_t)D3D3D_SUSPENDED);
            EXPECT_EQ(ready, p->ops3d.is3DReady(p));
            EXPECT_EQ(ready || suspended, p->ops3d.is3DActive(p));
            EXPECT_EQ(ready, p->ops3d.get3DDevice(p) != nullptr);
         }
         // Some sequences end with 3D refused; the flag is raised again so that the next display
         // is not created under a leftover refusal.
         Display_Set3DAvailable(true);
         Free(p);
      }
   }
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

TEST_F(Display3DTest, CapabilitiesComeFromTheTableWhileActiveAndAreZeroOtherwise)
{
   for (uint32_t flavour : {DISPLAY3D_GL, DISPLAY3D_D3D}) {
      SCOPED_TRACE(flavour);
      Display3D *p = Make(flavour);
      uint32_t lights = PlatD3d9_GetScript()->caps.MaxActiveLights;
      uint32_t expect = flavour == DISPLAY3D_GL ? 101 : lights;
      // Value and valid start at 7 so that the zeros expected from an inactive display must have
      // been written by getDevCap.
      DevCapEntry e = {1, 7, 7};
      p->ops3d.getDevCap(p, &e);
      EXPECT_EQ(0u, e.value);
      EXPECT_EQ(0u, e.valid);
      EXPECT_EQ(1u, e.index);   /* the caller's index kept */
      ASSERT_TRUE(p->ops3d.start3D(p, 0));
      p->ops3d.getDevCap(p, &e);
      EXPECT_EQ(expect, e.value);
      EXPECT_EQ(1u, e.valid);
      p->ops3d.stop3D(p, false, true);   /* suspended: still the table */
      // Cleared so that the answer from the ready state cannot pass for one given while suspended.
      e = {1, 0, 0};
      p->ops3d.getDevCap(p, &e);
      EXPECT_EQ(expect, e.value);
      // The test renderer would answer 170 and valid for index 70, so the zeros show that the
      // display itself limits the index before a renderer's answer counts.
      DevCapEntry beyond = {70, 5, 5};
      p->ops3d.getDevCap(p, &beyond);
      EXPECT_EQ(0u, beyond.value);
      EXPECT_EQ(0u, beyond.valid);
      p->ops3d.notify3DLost(p);
      EXPECT_FALSE(p->ops3d.is3DActive(p));
      Free(p);
   }
}

TEST_F(Display3DTest, CommandsReachOnlySetSlotsAndTheOpenGLFlavourOnlyWhileReady)
{
   Display3D *p = Make(DISPLAY3D_GL);
   Cmd3DTransform t = {1, 1, {}};
   p->ops3d.setTransform(p, &t);   /* off: dropped */
   ASSERT_TRUE(p->ops3d.start3D(p, 0));
   // Read only after start3D, which creates the renderer. The pointer is used again after
   // notify3DLost, so the OpenGL renderer has to survive the loss as well.
   TestRenderer *r = reinterpret_cast<TestRenderer *>(p->renderer);
   RenderStatePair pair = {1, 1};
   p->ops3d.setRenderState(p, 1, 1, &pair);   /* the renderer lacks the slot */
   p->ops3d.setTransform(p, &t);
   EXPECT_EQ(1, r->transforms);
   p->ops3d.notify3DLost(p);
   p->ops3d.setTransform(p, &t);   /* lost: dropped */
   EXPECT_EQ(1, r->transforms);
   Free(p);

   /* The Direct3D 9 flavour forwards while lost: its renderer lives until the next start. */
   Display3D *d = Make(DISPLAY3D_D3D);
   ASSERT_TRUE(d->ops3d.start3D(d, 0));
   d->ops3d.notify3DLost(d);
   const uint32_t cid = 3;
   d->ops3d.contextDefine(d, &cid);
   EXPECT_NE(nullptr, D3DRenderer_Context(reinterpret_cast<D3DRenderer *>(d->renderer), 3));
   Free(d);
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

/* A consumer whose present-3D operation answers a fixed value. */
bool
Refuse(DisplaySink *, int32_t, int32_t, int32_t, int32_t)
{
   return false;
}
bool
Accept(DisplaySink *, int32_t, int32_t, int32_t, int32_t)
{
   return true;
}

TEST_F(Display3DTest, PresentOffersEverySinkAndReadsBackForTheOneThatRefused)
{
   Display3DD3D *d = Display3D_CreateD3D();
   ASSERT_NE(nullptr, d);
   Display3D *p = &d->base;
   DisplayHub hub = {};
   DisplaySink *primary = &p->primary.source.ops.sink;
   DisplayHub_Init(&hub, primary);
   DisplayMode mode;
   PixelOps_CompleteMode(&mode, 8, 4, 24, false);
   SurfaceRef surface;
   ASSERT_TRUE(DisplaySurface_Alloc(mode.bytesPerLine * mode.height, &surface));
   // With the frame zeroed, a red pixel found later can only have come from the present.
   memset(surface.memory, 0, surface.size);
   p->primary.source.ops.setSurface(&p->primary.source, &surface);
   DisplayHub_SetMode(&hub, &mode);
   primary->setMode(primary, &mode);
   ASSERT_TRUE(p->ops3d.start3D(p, 0));

   std::vector<std::string> log;
   RecordingSink *refuser = rig::NewSink("refuser", &log);
   refuser->sink.op15 = Refuse;
   RecordingSink *taker = rig::NewSink("taker", &log);
   taker->sink.op15 = Accept;
   // This one keeps the operations NewSink gave it. The expected log has no line for it, so only
   // an explicit refusal leads to an updateRect.
   RecordingSink *plain = rig::NewSink("plain", &log);
   for (RecordingSink *s : {refuser, taker, plain}) {
      s->hub = &hub;
      DisplayHub_Attach(&hub, HUB_KIND_CONSUMER, &s->sink);
   }
   SurfaceDefinition def = {SURFACE_FLAG_HINT_RENDER_TARGET, 2, {1, 0, 0, 0, 0, 0}};
   MipSize size = {4, 4, 1};
   p->ops3d.surfaceDefine(p, 9, &def, &size, 1);
   D3DSurface *s = D3DRenderer_Surface(reinterpret_cast<D3DRenderer *>(p->renderer), 9);
   ASSERT_NE(nullptr, s);
   ASSERT_EQ((uint32_t)SURFACE_KIND_RENDER_TARGET, s->kind);
   uint8_t *bits;
   uint32_t pitch, w, h;
   ASSERT_TRUE(PlatD3d9_SurfaceBytes(static_cast<IDirect3DSurface9 *>(s->object), &bits, &pitch,
                                     &w, &h));
   const uint32_t red = 0x00FF0000;
   memcpy(bits + pitch * 2 + 4 * 3, &red, 4);   /* surface pixel (3, 2) */
   // Drops whatever attaching and defining the surface logged, so the comparison below sees the
   // present alone.
   log.clear();

   SurfaceImage image = {9, 0, 0};
   PresentRect rect = {5, 1, 2, 2, 2, 1};   /* frame (5,1)-(7,3) from surface (2,1) */
   p->ops3d.present(p, &image, 1, &rect);
   EXPECT_EQ(std::vector<std::string>({"refuser updateRect 5,1,7,3"}), log);
   uint32_t pixel;
   // The rectangle moves surface (2,1) to frame (5,1), so surface (3,2), one right and one down,
   // lands at (6,2): two frame rows plus 24 bytes past frameOffset.
   memcpy(&pixel, surface.memory + mode.frameOffset + mode.bytesPerLine * 2 + 4 * 6, 4);
   EXPECT_EQ(red, pixel & 0xFFFFFF);   /* surface (3,2) is frame (6,2) */

   DisplayHub_FreeDetached(&hub);
   // The renderer is stopped while the primary still exists; DisplayHub_Destroy then releases the
   // primary, so Free must not be called on it here.
   p->ops3d.stop3D(p, true, false);
   DisplayHub_Destroy(&hub);   /* releases the primary and the consumers */
   EXPECT_EQ(0u, PlatD3d9_LiveObjects());
}

}  // namespace
