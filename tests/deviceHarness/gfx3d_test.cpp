/*
 * gfx3d_test.cpp --
 *
 *    The graphics adapter's 3D host side over the recording back end: the
 *    state tracker's diff and ordered emission, the context and surface
 *    tables with their chunked storage, the users count, replay and
 *    read-back, queries written back to guest memory, the guarded
 *    forwarders, and the 3D checkpoint (round trips byte for byte and the
 *    fixtures of hostile counts).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deviceHarness.h"
#include "misc/bitset.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/display/displayLayer.h"
#include "qor/display/gfx3d.h"
#include "qor/display/gfx3dCheckpoint.h"
#include "qor/display/gfx3dState.h"
#include "qor/display/gfxHost.h"
#include "qor/display/testHelpers/displayRecorder.h"
#include "qor/poll/qorPoll.h"
#include "qor/locks/qorLocks.h"
#include "qor/state/checkpoint.h"
#include "thread/vthread.h"

namespace {

// Both stubs report success but neither store nor run the function they are given, so deferred
// display work is not carried out through this scheduler during a test.
bool SchedAdd(DisplayDeferredFn, void *, int64_t) { return true; }
bool SchedRemove(DisplayDeferredFn, void *) { return true; }
const DisplayScheduler kSched = {SchedAdd, SchedRemove};

// Points at the recorder made last; MakeRecorder overwrites it on each display start and TearDown
// clears it. Tests only borrow it and never free it.
DisplayRecorder *recorder = nullptr;
// Read when a recorder is created, so changes belong before Display_Init. To alter a running
// recorder, tests write to recorder->settings instead.
DisplayRecorderSettings recorderSettings;

DisplayBackEnd *
MakeRecorder(void)
{
   recorder = DisplayRecorder_Create(recorderSettings);
   return &recorder->be;
}

// Opens in binary mode so that no newline translation can hide or create a difference. A file that
// cannot be opened reads as an empty string, so two missing files would compare equal unless the
// caller also checks the size.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Gfx3DTest : public DeviceHarness {
protected:
   // Resets all process-wide display state before each test, since the configuration, scheduler
   // and recorder settings are globals that would otherwise carry over. The calling thread is
   // registered as the main thread.
   void SetUp() override
   {
      DeviceHarness::SetUp();
      oldSched_ = Display_SetScheduler(&kSched);
      Display_SetMainThread(VThread_GetCurrentId());
      *Display_CoreConfig() = DisplayCoreConfig{};
      Display_CoreConfig()->postMessage = [](int, const char *) {};
      recorderSettings = DisplayRecorderSettings{};
      guest_.assign(4096, 0);
      regions_ = GuestRegionTable_Create();
      // The region table works on guest_'s own buffer, and tests read results straight from that
      // vector. It must therefore not be resized while regions_ is in use.
      GuestRegionTable_SetFramebuffer(regions_, guest_.data(), (uint32_t)guest_.size());
   }
   void TearDown() override
   {
      // The adapter goes first: its tables hold a pointer to regions_, and tearing them down may
      // still reach the back end that Display_Exit ends. The region table is destroyed only after
      // that.
      DropAdapter();
      Gfx3D_SetCopyAllocator(nullptr);
      Display_Exit();
      Display_SetBackEndMakers(nullptr, nullptr);
      Display_SetScheduler(oldSched_);
      Display_SetMainThread(1);
      *Display_CoreConfig() = DisplayCoreConfig{};
      recorder = nullptr;
      GuestRegionTable_Destroy(regions_);
      DeviceHarness::TearDown();
   }
   /* The layer over an accelerated recorder (3D ready unless told otherwise). */
   void StartAccelerated(bool ready = true)
   {
      // The configuration flags and recorder settings must be in place before Display_Init, which
      // builds the recorder through MakeRecorder. The closing clear drops calls logged during
      // start-up, so a test counts from an empty log.
      Display_CoreConfig()->presentationCapable = true;
      Display_CoreConfig()->switch3D = true;
      Display_CoreConfig()->accelFlag = true;   // 32 stages, 8 lights
      recorderSettings.ready3D = ready;
      recorderSettings.plain = false;
      Display_SetBackEndMakers(MakeRecorder, nullptr);
      ASSERT_TRUE(Display_Init());
      ASSERT_TRUE(Display_GetState()->accelEnabled);
      DisplayRecorder_Clear(recorder);
   }
   GfxAdapter *NewAdapter()
   {
      // Only one adapter exists at a time. Every Gfx3DContext, Gfx3DSurface or adapter pointer
      // taken earlier is invalid after this call, which is why tests fetch them again.
      DropAdapter();
      ad_ = std::make_unique<GfxAdapter>();
      ad_->regs.reg[GFX_REG_CAPABILITIES] = GFX_CAP_3D;
      EXPECT_TRUE(Gfx3D_CreateTables(ad_.get()));
      // The regions pointer can be set only after Gfx3D_CreateTables, since that call creates
      // tables3D. Queries use it to reach guest memory.
      ad_->tables3D->regions = regions_;
      return ad_.get();
   }
   void DropAdapter()
   {
      // A null adapter makes this a no-op, so TearDown also works for a test that never made one.
      // The tables are destroyed while the adapter that holds them still exists.
      if (ad_ != nullptr) {
         Gfx3D_DestroyTables(ad_.get());
         ad_.reset();
      }
   }
   // Returns the slot numbers of logged calls in call order, keeping those from 460 to 492
   // inclusive by default. That is the range of the 3D forwarders, so other back-end calls do not
   // disturb order checks.
   std::vector<int> Slots(int from = 460, int to = 492)
   {
      std::vector<int> out;
      for (const auto &c : DisplayRecorder_Calls(recorder, -1)) {
         if (c.slot >= from && c.slot <= to) {
            out.push_back(c.slot);
         }
      }
      return out;
   }
   size_t Count(int slot) { return DisplayRecorder_Calls(recorder, slot).size(); }

   /* A context with something in every group. */
   Gfx3DContext *FullContext(uint32_t id)
   {
      Gfx3DContext *c = Gfx3D_DefineContext(ad_.get(), id);
      EXPECT_NE(c, nullptr);
      Gfx3DContextState &s = c->state;
      s.viewport = {1, 2, 640, 480};
      s.scissor = {3, 4, 320, 240};
      s.depthRange[0] = 0.25f;
      s.depthRange[1] = 0.75f;
      // The targets name surfaces 100, 101 and so on, none of which is defined here. The tracker
      // tests thus check what is sent for a target without needing a surface behind it.
      for (uint32_t t = 0; t < GFX3D_RENDER_TARGETS; t++) {
         s.targets[t] = {100 + t, t % 6, t};
      }
      for (uint32_t n = 0; n < GFX3D_RENDER_STATES; n++) {
         s.renderStates[n] = 0x1000 + n;
      }
      float half = 0.5f;
      // Render states are raw 32-bit words, so memcpy stores the bit pattern of 0.5f where an
      // assignment would convert it to 0. This replaces the 0x1010 that the loop wrote.
      memcpy(&s.renderStates[16], &half, 4);
      s.renderStates[28] = 0xAABBCCDD;
      s.renderStates[29] = 0x12345678;
      // Each word encodes its own position: stage 31, word 29 holds 31 * 100 + 29 = 3129. A value
      // that lands in the wrong place after a restore is therefore easy to recognise.
      for (uint32_t st = 0; st < s.stageCount; st++) {
         for (uint32_t n = 0; n < GFX3D_STAGE_WORDS; n++) {
            s.stages[st][n] = st * 100 + n;
         }
      }
      s.material.face = 3;
      memset(s.material.data, 0x5A, sizeof s.material.data);
      for (uint32_t p = 0; p < GFX3D_CLIP_PLANES; p++) {
         s.clipPlanes[p][0] = (float)p;
      }
      for (uint32_t m = 0; m < GFX3D_TRANSFORMS; m++) {
         s.transforms[m][0] = 1.0f + (float)m;
      }
      for (uint32_t l = 0; l < s.lightCount; l++) {
         // Only lights 0 and 3 are enabled. Emission tests rely on this: light data goes out
         // twice, while the enabled flag goes out for all eight lights.
         s.lights[l].enabled = (l == 0 || l == 3) ? 1 : 0;
         s.lights[l].words[0] = 7 + l;
         s.lights[l].values[6] = 0.125f * (float)l;
         s.lights[l].vectors[4][3] = 2.0f;
      }
      s.vertexShader = 11;
      s.pixelShader = 12;
      // The leading 1 marks a constant as defined. Just these two registers are, vertex float 5
      // and pixel bool 2, so a full emission ends with exactly two constant calls.
      s.vertexFloat[5] = {1, {9, 8, 7, 6}};
      s.pixelBool[2] = {1, {1, 0, 0, 0}};
      uint32_t words[3] = {0xA, 0xB, 0xC};
      // Two objects with different types, ids and word counts give the checkpoint something of
      // variable length to store. The round-trip test expects an object count of 2 per context.
      EXPECT_TRUE(Gfx3DFifo_PutObject(c, 1, 40, words, 3));
      EXPECT_TRUE(Gfx3DFifo_PutObject(c, 2, 41, words, 1));
      return c;
   }

   /* Saves the adapter's 3D state into path with checkpoint kind kind. */
   int Save(const std::string &path, int kind = CHECKPOINT_KIND_SUSPEND)
   {
      // No test expects -100, so it shows up if the callback never runs. The callback returns true
      // whatever Gfx3D_Checkpoint answers, which keeps the success of the file apart from the 3D
      // result that callers check.
      int result = -100;
      EXPECT_TRUE(SaveCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
         ctx->kind = kind;
         result = Gfx3D_Checkpoint(ad_.get(), ctx);
         return true;
      }));
      return result;
   }
   int Restore(const std::string &path, int kind = CHECKPOINT_KIND_SUSPEND)
   {
      // Uses the same Gfx3D_Checkpoint call as Save; the context decides the direction. The kind
      // is set before the call because it selects which items are handled.
      int result = -100;
      EXPECT_TRUE(RestoreCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
         ctx->kind = kind;
         result = Gfx3D_Checkpoint(ad_.get(), ctx);
         return true;
      }));
      return result;
   }
   std::string Path(const char *name) { return root_.path(name); }

   std::unique_ptr<GfxAdapter> ad_;
   std::vector<uint8_t> guest_;
   GuestRegionTable *regions_ = nullptr;
   const DisplayScheduler *oldSched_ = nullptr;
};

/* ---- the tracker ---- */

TEST_F(Gfx3DTest, DiffAgainstNothingThenEmitGivesTheWholeStateInOrder)
{
   StartAccelerated();
   NewAdapter();
   Gfx3DContext *c = FullContext(4);
   DisplayRecorder_Clear(recorder);
   // Without an earlier state to compare with, the diff marks everything that can be sent. It only
   // marks; the back-end calls come from Gfx3DState_Emit.
   Gfx3DState_Diff(c->tracker, &c->state, nullptr);
   Gfx3DState_Emit(c->tracker, &c->state);

   /* The golden list: {slot, calls} in emission order. */
   const std::vector<std::pair<int, int>> golden = {
      {472, 32}, {467, 1}, {473, 14}, {476, 2}, {477, 8}, {475, 1}, {468, 10},
      {479, 6},  {474, 1}, {478, 1},  {486, 1}, {482, 2}, {483, 2},
   };
   std::vector<int> expected;
   for (const auto &g : golden) {
      // Expands each pair into repeated slots, so {472, 32} becomes 32 entries and the whole list
      // holds 81. Comparing the full sequence checks both the counts and the order.
      expected.insert(expected.end(), (size_t)g.second, g.first);
   }
   ASSERT_EQ(Slots(), expected);

   auto rs = DisplayRecorder_Calls(recorder, 467);
   ASSERT_EQ(rs.size(), 1u);
   ASSERT_EQ(rs[0].args[1], 96);                 // states 1..96
   EXPECT_EQ(rs[0].args[2], 1);
   // The last argument is the value of the last state sent. State 96 holds 0x1000 + 96, which less
   // 1 equals 0x1000 + 95. State 0 is not sent: the run starts at 1.
   EXPECT_EQ(rs[0].args.back() - 1, 0x1000 + 95);
   auto stages = DisplayRecorder_Calls(recorder, 472);
   EXPECT_EQ(stages[31].args[1], 29);            // names 1..29 of the last stage
   EXPECT_EQ(stages[31].args[2], 31);
   auto lights = DisplayRecorder_Calls(recorder, 476);
   // The second argument is the light index. Data is sent for the two enabled lights only, in
   // rising order.
   EXPECT_EQ(lights[0].args[1], 0);
   EXPECT_EQ(lights[1].args[1], 3);
   auto transforms = DisplayRecorder_Calls(recorder, 473);
   EXPECT_EQ(transforms.front().args[1], 1);
   EXPECT_EQ(transforms.back().args[1], 14);
   auto shaders = DisplayRecorder_Calls(recorder, 482);
   // The arguments are context id, shader type and shader id. Type 1 carries the vertex shader and
   // type 2 the pixel shader.
   EXPECT_EQ(shaders[0].args, (std::vector<int64_t>{4, 1, 11}));
   EXPECT_EQ(shaders[1].args, (std::vector<int64_t>{4, 2, 12}));
   auto consts = DisplayRecorder_Calls(recorder, 483);
   // The arguments are context, register, shader type, constant type and the first value. Vertex
   // float register 5 gives 5, 1, 0, 9 and pixel bool register 2 gives 2, 2, 2, 1.
   EXPECT_EQ(consts[0].args, (std::vector<int64_t>{4, 5, 1, 0, 9}));
   EXPECT_EQ(consts[1].args, (std::vector<int64_t>{4, 2, 2, 2, 1}));

   /* Cleared: a second emit sends nothing. */
   DisplayRecorder_Clear(recorder);
   Gfx3DState_Emit(c->tracker, &c->state);
   EXPECT_TRUE(Slots().empty());
   EXPECT_EQ(c->tracker->dirty, 0u);
}

TEST_F(Gfx3DTest, AViewTransformAloneSendsTheEnabledLightsAfterIt)
{
   StartAccelerated();
   NewAdapter();
   Gfx3DContext *c = FullContext(1);
   Gfx3DState_Diff(c->tracker, &c->state, nullptr);
   Gfx3DState_Emit(c->tracker, &c->state);
   DisplayRecorder_Clear(recorder);

   // The struct copy shares its lights and stages pointers with the live state. Giving the
   // snapshot its own arrays below keeps the two apart; the vectors must outlive the diff that
   // reads through them.
   Gfx3DContextState before = c->state;
   std::vector<Gfx3DLight> lights(c->state.lights, c->state.lights + c->state.lightCount);
   std::vector<uint32_t> stages(c->state.stageCount * GFX3D_STAGE_WORDS);
   // The stages lie next to each other in memory, so one copy of stageCount * GFX3D_STAGE_WORDS
   // words, four bytes each, takes them all.
   memcpy(stages.data(), c->state.stages, stages.size() * 4);
   before.lights = lights.data();
   before.stages = reinterpret_cast<Gfx3DStage *>(stages.data());
   c->state.transforms[2][5] = 42.0f;
   Gfx3DState_Diff(c->tracker, &c->state, &before);
   /* Constants are never compared: the two defined ones go again. */
   EXPECT_EQ(Slots(), std::vector<int>{});
   Gfx3DState_Emit(c->tracker, &c->state);
   // One changed transform, then light data for enabled lights 0 and 3, then the two constants.
   // Slot 477 is absent because no enabled flag changed.
   EXPECT_EQ(Slots(), (std::vector<int>{473, 476, 476, 483, 483}));
   EXPECT_EQ(DisplayRecorder_Calls(recorder, 473)[0].args[1], 2);
}

TEST_F(Gfx3DTest, MarkersAndTheirEdges)
{
   StartAccelerated();
   NewAdapter();
   Gfx3DContext *c = Gfx3D_DefineContext(ad_.get(), 0);
   ASSERT_NE(c, nullptr);
   Gfx3DStateTracker *t = c->tracker;

   /* Nothing dirty: no call. */
   Gfx3DState_Emit(t, &c->state);
   EXPECT_TRUE(Slots().empty());

   // State 96 is the last one tracked. Marking beyond it raises the group's dirty flag but sets no
   // bit, so the next emit finds nothing to send for the group.
   Gfx3DStatePair bad[] = {{97, 1}, {0xFFFFFFFF, 2}};
   Gfx3DState_MarkRenderStates(t, bad, 2);
   EXPECT_EQ(t->dirty, GFX3D_DIRTY_RENDER_STATES);
   for (uint32_t w = 0; w < t->renderStates->numWords; w++) {
      EXPECT_EQ(t->renderStates->words[w], 0u);
   }
   Gfx3DState_Emit(t, &c->state);
   EXPECT_EQ(Count(467), 0u);   // state 97 is never sent

   // The tracker has stages 0 to 31, so 32 is the first index outside. As with render states, the
   // flag is raised while the masks stay empty.
   Gfx3DStageState stage[] = {{32, 1, 5}, {1000, 2, 5}};
   Gfx3DState_MarkTextureStates(t, stage, 2);
   EXPECT_EQ(t->dirty, GFX3D_DIRTY_TEXTURE_STAGES);
   for (uint32_t s = 0; s < t->stageCount; s++) {
      EXPECT_EQ(t->stageMasks[s], 0u);
   }
   // Emitting also clears the dirty flag, which the next checks need because they expect it to be
   // 0.
   Gfx3DState_Emit(t, &c->state);

   // An index out of range is ignored completely here: neither the mask nor the dirty flag
   // changes, unlike the render-state and stage markers.
   Gfx3DState_MarkTransform(t, 16);
   Gfx3DState_MarkTransform(t, 0xFFFFFFFF);
   EXPECT_EQ(t->dirty, 0u);
   EXPECT_EQ(t->transformMask, 0u);

   struct Case {
      // The cases step just past each limit: 256 registers for constant type 0, 16 for types 1 and
      // 2, shader types 1 and 2 only, constant types 0 to 2 only. A rejected constant must leave
      // the dirty flags at 0.
      uint32_t reg, shaderType, constType;
   } outOfRange[] = {{256, 1, 0}, {16, 1, 1}, {16, 2, 2}, {0, 0, 0}, {0, 3, 0}, {0, 1, 3}};
   for (const Case &k : outOfRange) {
      Gfx3DState_MarkConstant(t, k.reg, k.shaderType, k.constType);
      EXPECT_EQ(t->dirty, 0u) << k.reg << " " << k.shaderType << " " << k.constType;
   }
   for (BitSet *set : t->constants) {
      for (uint32_t w = 0; w < set->numWords; w++) {
         EXPECT_EQ(set->words[w], 0u);
      }
   }
   // Register 255 is the last valid one for constant type 0, and shader type 2 selects the pixel
   // group.
   Gfx3DState_MarkConstant(t, 255, 2, 0);
   EXPECT_EQ(t->dirty, GFX3D_DIRTY_PIXEL_FLOAT);
   Gfx3DState_MarkLightData(t, 8);   // beyond the lights: flag only
   EXPECT_EQ(t->lightData->words[0], 0u);
   EXPECT_NE(t->dirty & GFX3D_DIRTY_LIGHT_DATA, 0u);
}

TEST_F(Gfx3DTest, AStateWithMoreLightsAndStagesThanTheTrackerStaysInsideIt)
{
   StartAccelerated();
   NewAdapter();
   Gfx3DContext *c = Gfx3D_DefineContext(ad_.get(), 2);
   // The state grows to 100 lights and 64 stages, but the tracker keeps the 8 and 32 it was made
   // with. Diff and emit must stop at the smaller number.
   ASSERT_TRUE(Gfx3DFifo_SetLights(c, 100));
   ASSERT_TRUE(Gfx3DFifo_SetStages(c, 64));
   // With every light enabled, the number of data calls is bounded by the tracker and not by the
   // enabled flags.
   for (uint32_t l = 0; l < 100; l++) {
      c->state.lights[l].enabled = 1;
   }
   Gfx3DState_Diff(c->tracker, &c->state, nullptr);
   Gfx3DState_Emit(c->tracker, &c->state);
   EXPECT_EQ(Count(477), 8u);
   EXPECT_EQ(Count(476), 8u);
   EXPECT_EQ(Count(472), 32u);
   /* The renderer's capabilities lower both further. */
   recorder->settings.devCaps = {{1, 2}, {18, 3}};
   DisplayRecorder_Clear(recorder);
   Gfx3DState_Diff(c->tracker, &c->state, nullptr);
   Gfx3DState_Emit(c->tracker, &c->state);
   EXPECT_EQ(Count(477), 2u);
   EXPECT_EQ(Count(472), 3u);
}

/* ---- tables ---- */

TEST_F(Gfx3DTest, TablesGrowByIdAndAnIdCostsOneChunk)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   EXPECT_EQ(ad->tables3D->stageCount, 32u);
   EXPECT_EQ(ad->tables3D->lightCount, 8u);
   EXPECT_EQ(Gfx3D_ContextCapacity(ad), 8u);
   EXPECT_EQ(Gfx3D_SurfaceCapacity(ad), 32u);
   // Context id 8 is the first one past the initial capacity of 8. The table grows to id + 1, so
   // the new capacity is 9.
   ASSERT_NE(Gfx3D_DefineContext(ad, 8), nullptr);
   EXPECT_EQ(Gfx3D_ContextCapacity(ad), 9u);
   EXPECT_EQ(ad->tables3D->contextCount, 1);

   uint32_t chunks = Gfx3D_ChunkCount(ad);
   int32_t users = ad->tables3D->users;
   // The invalid id 0xFFFFFFFF is refused before anything changes: id + 1 would wrap to 0 in 32
   // bits. Chunks, users and capacity must all stay as they were.
   EXPECT_EQ(Gfx3D_DefineSurface(ad, GFX3D_INVALID_ID), nullptr);
   EXPECT_EQ(Gfx3D_DefineContext(ad, GFX3D_INVALID_ID), nullptr);
   EXPECT_EQ(Gfx3D_ChunkCount(ad), chunks);
   EXPECT_EQ(ad->tables3D->users, users);
   EXPECT_EQ(Gfx3D_SurfaceCapacity(ad), 32u);

   // The highest usable id raises the capacity to 0xFFFFFFFF, yet each table allocates just one
   // chunk for it, hence chunks + 2. Storage follows the ids in use and not the capacity.
   ASSERT_NE(Gfx3D_DefineContext(ad, 0xFFFFFFFE), nullptr);
   ASSERT_NE(Gfx3D_DefineSurface(ad, 0xFFFFFFFE), nullptr);
   EXPECT_EQ(Gfx3D_ChunkCount(ad), chunks + 2);
   EXPECT_EQ(Gfx3D_ContextCapacity(ad), 0xFFFFFFFFu);
   EXPECT_NE(Gfx3D_GetContext(ad, 0xFFFFFFFE), nullptr);
   // This id lies below the capacity but was never defined, so the lookup gives null.
   EXPECT_EQ(Gfx3D_GetContext(ad, 0xFFFFFFFD), nullptr);
   Gfx3D_DestroyContext(ad, 0xFFFFFFFE);
   Gfx3D_DestroySurface(ad, 0xFFFFFFFE);
   // Destroying the only entry of a chunk releases that chunk, bringing both the chunk and users
   // counts back.
   EXPECT_EQ(Gfx3D_ChunkCount(ad), chunks);
   EXPECT_EQ(ad->tables3D->users, users);
}

TEST_F(Gfx3DTest, UsersSwitchTheGuest3DFlagAndARedefinitionKeepsIt)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   EXPECT_FALSE(Display_GetState()->guest3DActive);
   // Users counts contexts and surfaces together. The first one switches the guest 3D flag on, and
   // the last one to go switches it off.
   ASSERT_NE(Gfx3D_DefineSurface(ad, 1), nullptr);
   EXPECT_TRUE(Display_GetState()->guest3DActive);
   ASSERT_NE(Gfx3D_DefineContext(ad, 2), nullptr);
   // Zero serves as a probe here. Reaching 0 users would set valid back to 1, so finding it still
   // 0 after the redefinition proves that the count went from 2 to 1 to 2.
   ad->tables3D->valid = 0;
   ASSERT_NE(Gfx3D_DefineContext(ad, 2), nullptr);   // down and up, never 0
   EXPECT_EQ(ad->tables3D->users, 2);
   EXPECT_EQ(ad->tables3D->valid, 0);
   EXPECT_FALSE(Display_GetState()->deactivatePending);
   Gfx3D_DestroyContext(ad, 2);
   Gfx3D_DestroySurface(ad, 1);
   EXPECT_EQ(ad->tables3D->users, 0);
   EXPECT_FALSE(Display_GetState()->guest3DActive);
   EXPECT_EQ(ad->tables3D->valid, 1);   // reaching 0 makes the tables valid
   EXPECT_EQ(ad->tables3D->contextCount, 0);
}

TEST_F(Gfx3DTest, ReplayRefillsTheBackEndInOrder)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   Gfx3DSurface *s = Gfx3D_DefineSurface(ad, 1);
   s->desc = {1, {5, 6}, {1, 0, 0, 0, 0, 0}};
   // The saved size and data belong together: replay uploads them and then resets both. The buffer
   // comes from malloc because the surface takes it over.
   s->savedSize = 4;
   s->savedData = malloc(4);
   memcpy(s->savedData, "abcd", 4);
   Gfx3DContext *c = Gfx3D_DefineContext(ad, 2);
   uint32_t words[2] = {1, 2};
   Gfx3DFifo_PutObject(c, 0, 9, words, 2);
   ad->tables3D->replayWanted = 1;
   DisplayRecorder_Clear(recorder);

   Gfx3D_ReplayAll(ad);
   std::vector<int> slots = Slots();
   ASSERT_GE(slots.size(), 5u);
   // Surface 1 is created first, then context 2, then its object, followed by the context's state.
   // The saved surface bytes are uploaded last, by slot 491.
   EXPECT_EQ(slots[0], 462);
   EXPECT_EQ(slots[1], 460);
   EXPECT_EQ(slots[2], 480);
   EXPECT_EQ(slots.back(), 491);
   // The context was never given any state, but replay still sends it in full: one render-state
   // call and all ten targets.
   EXPECT_EQ(Count(467), 1u);
   EXPECT_EQ(Count(468), 10u);
   EXPECT_EQ(DisplayRecorder_Calls(recorder, 480)[0].args, (std::vector<int64_t>{0, 9, 2}));
   // The arguments are surface id, byte count and direction. Direction 1 goes into the back end;
   // the read-back test sees 2 for the way out.
   EXPECT_EQ(DisplayRecorder_Calls(recorder, 491)[0].args, (std::vector<int64_t>{1, 4, 1}));
   EXPECT_EQ(recorder->settings.surfaces[1], (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
   EXPECT_EQ(s->savedSize, 0u);
   EXPECT_EQ(s->savedData, nullptr);
   EXPECT_EQ(ad->tables3D->replayWanted, 0);

   /* Not valid: nothing is sent and the wish is dropped. */
   ad->tables3D->valid = 0;
   ad->tables3D->replayWanted = 1;
   DisplayRecorder_Clear(recorder);
   Gfx3D_ReplayAll(ad);
   EXPECT_TRUE(Slots().empty());
   EXPECT_EQ(ad->tables3D->replayWanted, 0);

   /* Destroying everything tells the back end, contexts first. */
   DisplayRecorder_Clear(recorder);
   // The second argument asks for the back end to be told, which gives 461 for the context and
   // then 463 for the surface.
   Gfx3D_DestroyAll(ad, true);
   EXPECT_EQ(Slots(), (std::vector<int>{461, 463}));
   EXPECT_EQ(ad->tables3D->users, 0);
}

// Stands in for the copy allocator to make every allocation fail. Passing nullptr to
// Gfx3D_SetCopyAllocator ends the replacement.
void *
FailingAlloc(size_t)
{
   return nullptr;
}

TEST_F(Gfx3DTest, ReadBackWithAndWithoutCopies)
{
   StartAccelerated();
   struct Case {
      const char *name;
      bool copies;
      bool failAlloc;
      bool valid;
      uint32_t saved;
   } cases[] = {
      {"copies", true, false, true, 3},
      {"no copies", false, false, false, 0},
      {"a failed allocation", true, true, false, 0},
   };
   for (const Case &k : cases) {
      // A new adapter per case gives fresh tables, so valid and replayWanted do not carry over
      // from the case before.
      GfxAdapter *ad = NewAdapter();
      recorder->settings.surfaces[7] = {1, 2, 3};
      Gfx3D_DefineSurface(ad, 7);
      Gfx3D_SetCopyAllocator(k.failAlloc ? FailingAlloc : nullptr);
      DisplayRecorder_Clear(recorder);
      Gfx3D_ReadBackAll(ad, k.copies);
      Gfx3DSurface *s = Gfx3D_GetSurface(ad, 7);
      // Valid and replayWanted move together: only when every copy succeeded do the tables stay
      // valid and ask for a replay. A failed allocation ends up in the same state as asking for no
      // copies.
      EXPECT_EQ(ad->tables3D->valid != 0, k.valid) << k.name;
      EXPECT_EQ(ad->tables3D->replayWanted != 0, k.valid) << k.name;
      EXPECT_EQ(s->savedSize, k.saved) << k.name;
      if (k.saved != 0) {
         EXPECT_EQ(memcmp(s->savedData, "\1\2\3", 3), 0);
         EXPECT_EQ(DisplayRecorder_Calls(recorder, 491)[0].args[2], 2);
         EXPECT_EQ(Gfx3D_TotalSurfaceBytes(ad), 3u);
      }
      // Restored inside the loop so that the failing allocator does not reach the next case.
      Gfx3D_SetCopyAllocator(nullptr);
   }
   EXPECT_NE(LogText().find("no memory for a copy of surface 7"), std::string::npos);
}

TEST_F(Gfx3DTest, QueriesAreWrittenBackToGuestMemory)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   Gfx3DContext *c = Gfx3D_DefineContext(ad, 3);
   // Context 3, query type 0, with its guest record at offset 64 of the framebuffer region. The
   // same record with type 1 is refused with null.
   Gfx3DQueryCmd cmd{3, 0, {(uint32_t)GUESTREGION_FRAMEBUFFER, 64}};
   Gfx3DQueryCmd otherType{3, 1, cmd.guest};
   EXPECT_EQ(Gfx3D_BeginQuery(ad, &otherType), nullptr);
   ASSERT_NE(Gfx3D_BeginQuery(ad, &cmd), nullptr);
   recorder->settings.queryAnswers = {{0, 0}, {0, 0}};

   Gfx3D_CollectQueries(ad);   // pending: stays
   EXPECT_NE(c->queryHead[0], nullptr);
   Gfx3D_FinishQueries(ad, 2);   // not a state change
   EXPECT_NE(c->queryHead[0], nullptr);
   // The prepared answers are both {0, 0}, meaning pending. The wait still takes the query off the
   // list and writes state 2 with result 0.
   Gfx3D_WaitQuery(ad, &cmd);
   EXPECT_EQ(c->queryHead[0], nullptr);
   EXPECT_EQ(c->queryTail[0], nullptr);
   uint32_t state, result;
   // The record starts at 64, so its state word is at 64 + 4 = 68 and its result at 64 + 8 = 72.
   memcpy(&state, &guest_[68], 4);
   memcpy(&result, &guest_[72], 4);
   EXPECT_EQ(state, 2u);
   EXPECT_EQ(result, 0u);

   /* A finished query carries the back end's result. */
   recorder->settings.queryAnswers = {{1, 1234}};
   ASSERT_NE(Gfx3D_BeginQuery(ad, &cmd), nullptr);
   Gfx3D_FinishQueries(ad, 1);
   memcpy(&state, &guest_[68], 4);
   memcpy(&result, &guest_[72], 4);
   EXPECT_EQ(state, 1u);
   EXPECT_EQ(result, 1234u);

   /* A record outside guest memory: returned, never queued. */
   Gfx3DQueryCmd outside{3, 0, {(uint32_t)GUESTREGION_FRAMEBUFFER, 4090}};
   Gfx3DQuery *q = Gfx3D_BeginQuery(ad, &outside);
   ASSERT_NE(q, nullptr);
   EXPECT_EQ(c->queryHead[0], nullptr);
   // The query was never put on the context's list, so the caller is its only owner and must free
   // it.
   free(q);
}

void
CallEveryForwarder()
{
   // Calls slots 460 to 492 once each in rising order, so the recorded slots can be compared with
   // a plain list of those numbers. Where the arguments matter they are zeroed structures; the
   // others are null.
   Gfx3DSurfaceDesc desc{};
   uint32_t size = 0;
   Gfx3DSurfaceSizeCmd sizeCmd{1, &size};
   uint8_t byte = 0;
   Gfx3DSurfaceDataCmd dataCmd{1, &byte, 1, GFX3D_OUT_OF_BACKEND};
   Gfx3DQuery query{};
   Gfx3DRenderTargetCmd rt{};
   Gfx3DTransformCmd tr{};
   Gfx3DDepthRangeCmd dr{};
   Gfx3DMaterialCmd mat{};
   Gfx3DLightDataCmd ld{};
   Gfx3DLightEnabledCmd le{};
   Gfx3DRectCmd rect{};
   Gfx3DClipPlaneCmd cp{};
   Gfx3DSetShaderCmd ss{};
   Gfx3DShaderConstCmd sc{};
   Gfx3DStatePair pair{1, 1};
   Gfx3DStageState stage{0, 1, 1};
   Gfx3D_Forward460(1);
   Gfx3D_Forward461(1);
   Gfx3D_Forward462(&desc, nullptr);
   Gfx3D_Forward463(1);
   Gfx3D_Forward464(nullptr, nullptr, nullptr);
   Gfx3D_Forward465(nullptr, nullptr, nullptr);
   Gfx3D_Forward466(nullptr, nullptr);
   Gfx3D_Forward467(1, 1, &pair);
   Gfx3D_Forward468(&rt);
   Gfx3D_Forward469(nullptr, nullptr, nullptr);
   Gfx3D_Forward470(nullptr);
   Gfx3D_Forward471(nullptr, nullptr, nullptr, nullptr);
   Gfx3D_Forward472(1, 1, &stage);
   Gfx3D_Forward473(&tr);
   Gfx3D_Forward474(&dr);
   Gfx3D_Forward475(&mat);
   Gfx3D_Forward476(&ld);
   Gfx3D_Forward477(&le);
   Gfx3D_Forward478(&rect);
   Gfx3D_Forward479(&cp);
   Gfx3D_Forward480(1, 2, 3);
   Gfx3D_Forward481(nullptr);
   Gfx3D_Forward482(&ss);
   Gfx3D_Forward483(&sc);
   Gfx3D_Forward484(nullptr);
   Gfx3D_Forward485(nullptr, nullptr, nullptr);
   Gfx3D_Forward486(&rect);
   Gfx3D_Forward487(nullptr);
   Gfx3D_Forward488(nullptr, nullptr);
   Gfx3D_Forward489(&query);
   Gfx3D_Forward490(&sizeCmd);
   Gfx3D_Forward491(&dataCmd);
   Gfx3D_Forward492(nullptr);
}

TEST_F(Gfx3DTest, ForwardersDoNothingWhile3DIsUnavailable)
{
   /* No back end at all. */
   CallEveryForwarder();

   std::vector<int> all;
   for (int slot = 460; slot <= 492; slot++) {
      all.push_back(slot);
   }
   struct Case {
      const char *name;
      bool accelerated, ready, failure;
      bool calls;
   } cases[] = {
      {"acceleration off", false, true, false, false},
      {"3D not ready", true, false, false, false},
      {"a recorded failure", true, true, true, false},
      {"3D ready", true, true, false, true},
   };
   for (const Case &k : cases) {
      if (k.accelerated) {
         StartAccelerated(k.ready);
      } else {
         // Passing the recorder as the second maker starts it as the back end without
         // acceleration. That separates this case from the one where 3D is accelerated but not
         // ready.
         recorderSettings.ready3D = k.ready;
         Display_SetBackEndMakers(nullptr, MakeRecorder);
         ASSERT_TRUE(Display_Init());
         DisplayRecorder_Clear(recorder);
      }
      // The failure field is text, and a non-zero first character counts as a recorded failure. It
      // alone must silence every forwarder, even with 3D ready.
      recorder->be.failure[0] = k.failure ? 1 : 0;
      CallEveryForwarder();
      EXPECT_EQ(Slots(), k.calls ? all : std::vector<int>{}) << k.name;
      recorder->be.failure[0] = 0;
      // Each case starts and ends its own display layer. The settings are reset as well, because
      // StartAccelerated leaves its flags set and the next case would inherit them.
      Display_Exit();
      Display_SetBackEndMakers(nullptr, nullptr);
      *Display_CoreConfig() = DisplayCoreConfig{};
      Display_CoreConfig()->postMessage = [](int, const char *) {};
      recorderSettings = DisplayRecorderSettings{};
   }
}

/* ---- checkpoint ---- */

TEST_F(Gfx3DTest, ASaveRestoreSaveRoundTripIsByteForByte)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   FullContext(1);
   FullContext(6);
   Gfx3DSurface *s = Gfx3D_DefineSurface(ad, 2);
   s->desc = {2, {0x15, 3}, {2, 1, 0, 0, 0, 0}};
   // Three entries match the face levels 2 + 1 of this surface. Entry 1 stays zero, so the file
   // also carries a level without a size.
   s->mipSizes = static_cast<Gfx3DMipSize *>(calloc(3, sizeof(Gfx3DMipSize)));
   s->mipSizes[0] = {64, 64, 1};
   s->mipSizes[2] = {16, 16, 1};
   std::vector<uint8_t> contents(300000);
   for (size_t i = 0; i < contents.size(); i++) {
      contents[i] = (uint8_t)(i / 7);
   }
   recorder->settings.surfaces[2] = contents;
   // The recorder holds no bytes for surface 9, which covers a surface that is saved and restored
   // without contents.
   Gfx3DSurface *empty = Gfx3D_DefineSurface(ad, 9);
   empty->desc = {9, {1, 1}, {}};
   ASSERT_EQ(Save(Path("a.ckpt")), 1);

   // A new adapter and an emptied recorder leave the file as the only source for what is checked
   // next.
   NewAdapter();
   recorder->settings.surfaces.clear();
   ASSERT_EQ(Restore(Path("a.ckpt")), 1);
   ad = ad_.get();
   EXPECT_EQ(ad->tables3D->replayWanted, 1);
   Gfx3DContext *c = Gfx3D_GetContext(ad, 6);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->state.renderStates[28], 0xAABBCCDDu);
   EXPECT_EQ(c->state.stages[31][29], 3129u);
   // Light 3 was given 0.125 * 3 = 0.375, which a float holds exactly, so plain equality works.
   EXPECT_EQ(c->state.lights[3].values[6], 0.375f);
   EXPECT_EQ(c->state.depthRange[1], 0.75f);
   EXPECT_EQ(Gfx3DFifo_ObjectCount(c), 2u);
   Gfx3DSurface *r = Gfx3D_GetSurface(ad, 2);
   ASSERT_NE(r, nullptr);
   ASSERT_EQ(r->savedSize, contents.size());
   EXPECT_EQ(memcmp(r->savedData, contents.data(), contents.size()), 0);
   EXPECT_EQ(r->mipSizes[2].width, 16u);
   EXPECT_EQ(Gfx3D_GetSurface(ad, 9)->savedSize, 0u);

   // No replay has run and the recorder's surfaces are still empty, so the second save has to take
   // the contents from the bytes kept in savedData.
   ASSERT_EQ(Save(Path("b.ckpt")), 1);
   std::string a = ReadFile(Path("a.ckpt")), b = ReadFile(Path("b.ckpt"));
   EXPECT_GT(a.size(), 1000u);
   EXPECT_TRUE(a == b);
}

TEST_F(Gfx3DTest, PartialKindsAndAnAdapterWithout3D)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   /* Only a surface: every item a restore leaves unread is a log line. */
   Gfx3D_DefineSurface(ad, 2)->desc = {2, {1, 1}, {}};
   recorder->settings.surfaces[2] = std::vector<uint8_t>(5000, 7);

   ASSERT_EQ(Save(Path("k4.ckpt"), CHECKPOINT_KIND_SNAPSHOT_QUIET), 1);
   ASSERT_EQ(Save(Path("k5.ckpt"), CHECKPOINT_KIND_SNAPSHOT_QUIET2), 1);
   ASSERT_EQ(Save(Path("k1.ckpt")), 1);
   // Each flag starts at the opposite of what is expected, so a callback that never runs makes the
   // test fail.
   bool k4Has = true, k5Has = true, k5Size = false, k1Has = false;
   EXPECT_TRUE(RestoreCheckpoint(Path("k4.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      k4Has = Checkpoint_HasItem(ctx, "has3D", -1, -1);
      return true;
   }));
   EXPECT_TRUE(RestoreCheckpoint(Path("k5.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      // This kind stores the size of a surface's contents but not the contents, while the suspend
      // kind stores the contents too.
      k5Size = Checkpoint_HasItem(ctx, "contentSize", 2, -1);
      k5Has = Checkpoint_HasItem(ctx, "contents", 2, -1);
      return true;
   }));
   EXPECT_TRUE(RestoreCheckpoint(Path("k1.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      k1Has = Checkpoint_HasItem(ctx, "contents", 2, -1);
      return true;
   }));
   EXPECT_FALSE(k4Has);
   EXPECT_TRUE(k5Size);
   EXPECT_FALSE(k5Has);
   EXPECT_TRUE(k1Has);

   /* Kind 5 restores its surfaces empty; kind 4 reads nothing. */
   NewAdapter();
   ASSERT_EQ(Restore(Path("k5.ckpt")), 1);
   ASSERT_NE(Gfx3D_GetSurface(ad_.get(), 2), nullptr);
   EXPECT_EQ(Gfx3D_GetSurface(ad_.get(), 2)->savedSize, 0u);
   NewAdapter();
   // The file does hold the surface, but the kind set at restore time decides. The call succeeds
   // and defines nothing.
   ASSERT_EQ(Restore(Path("k1.ckpt"), CHECKPOINT_KIND_SNAPSHOT_QUIET), 1);
   EXPECT_EQ(Gfx3D_GetSurface(ad_.get(), 2), nullptr);

   /* Without the capability only the flag is written. */
   ad_->regs.reg[GFX_REG_CAPABILITIES] = 0;
   Gfx3D_DefineContext(ad_.get(), 3);
   ASSERT_EQ(Save(Path("no3d.ckpt")), 1);
   bool hasContext = true;
   EXPECT_TRUE(RestoreCheckpoint(Path("no3d.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      hasContext = Checkpoint_HasItem(ctx, "context", -1, -1);
      return true;
   }));
   EXPECT_FALSE(hasContext);
}

/* Writes a hand-made 3D group: has3D, then fn's items. */
void
WriteFixture(CheckpointCtx *ctx, const std::function<void(CheckpointCtx *)> &fn)
{
   uint8_t one = 1;
   Checkpoint_Item8(ctx, "has3D", -1, -1, &one);
   fn(ctx);
}

TEST_F(Gfx3DTest, RestoredCountsAreClampedAndDefaulted)
{
   StartAccelerated();
   // State i holds 0x500 + i, which makes a shifted restore visible. All 200 words, 800 bytes, are
   // in the file, though only states up to 96 are tracked.
   std::vector<uint32_t> states(200);
   for (uint32_t i = 0; i < 200; i++) {
      states[i] = 0x500 + i;
   }
   ASSERT_TRUE(SaveCheckpoint(Path("f.ckpt"), "svga", [&](CheckpointCtx *ctx) {
      WriteFixture(ctx, [&](CheckpointCtx *c) {
         uint32_t id = 5, count = 200, targets = 3;
         Checkpoint_Item32(c, "context", -1, -1, &id);
         Checkpoint_Item32(c, "renderStateCount", 5, -1, &count);
         Checkpoint_Block(c, "renderStates", 5, -1, states.data(), 800, -1);
         // Three of the ten targets are stored. The restore must take those and set targets 3 to 9
         // to the invalid id, not to 0, which is a usable id.
         Checkpoint_Item32(c, "renderTargetCount", -1, -1, &targets);
         uint32_t target[3] = {77, 1, 2};
         for (int t = 0; t < 3; t++) {
            Checkpoint_Block(c, "renderTarget", t, -1, target, 12, -1);
         }
         // A count this large must not fail the restore: it still returns 1 and leaves a log line
         // naming the item and the value.
         uint32_t big = 5000;
         Checkpoint_Item32(c, "constantCount", 0, -1, &big);
      });
      return true;
   }));
   GfxAdapter *ad = NewAdapter();
   ASSERT_EQ(Restore(Path("f.ckpt")), 1);
   EXPECT_EQ(ad->tables3D->valid, 1);   // no valid item: valid
   EXPECT_EQ(ad->tables3D->replayWanted, 1);
   Gfx3DContext *c = Gfx3D_GetContext(ad, 5);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->state.renderStates[96], 0x500u + 96);
   EXPECT_EQ(c->state.targets[2].surfaceId, 77u);
   for (uint32_t t = 3; t < GFX3D_RENDER_TARGETS; t++) {
      EXPECT_EQ(c->state.targets[t].surfaceId, GFX3D_INVALID_ID) << t;
   }
   EXPECT_EQ(c->state.stageCount, 32u);   // no stage count: the process's
   EXPECT_NE(LogText().find("constantCount holds 5000"), std::string::npos);
}

TEST_F(Gfx3DTest, HostileFixturesRestoreClampedOrFailCleanly)
{
   StartAccelerated();
   // Each case gives the items written after has3D, the result the restore must return, and a
   // check on the adapter afterwards. Excessive counts are clamped with result 1, while unusable
   // ids and sizes end the restore.
   struct Case {
      const char *name;
      std::function<void(CheckpointCtx *)> items;
      int result;
      std::function<void(GfxAdapter *)> check;
   } cases[] = {
      {"10^6 stages",
       [](CheckpointCtx *c) {
          uint32_t id = 1, n = 1000000, v = 9;
          Checkpoint_Item32(c, "context", -1, -1, &id);
          Checkpoint_Item32(c, "stageCount", -1, -1, &n);
          Checkpoint_Item32(c, "stageState1", 1, 1000, &v);
       },
       1,
       [](GfxAdapter *ad) {
          EXPECT_EQ(Gfx3D_GetContext(ad, 1)->state.stageCount, GFX3D_CKPT_MAX_STAGES);
       }},
      {"10^6 lights",
       [](CheckpointCtx *c) {
          uint32_t id = 1, n = 1000000;
          Checkpoint_Item32(c, "context", -1, -1, &id);
          Checkpoint_Item32(c, "lightCount", -1, -1, &n);
       },
       1,
       [](GfxAdapter *ad) {
          Gfx3DContext *ctx = Gfx3D_GetContext(ad, 1);
          EXPECT_EQ(ctx->state.lightCount, GFX3D_CKPT_MAX_LIGHTS);
          /* The tracker's 8 lights bound what a diff marks. */
          Gfx3DState_Diff(ctx->tracker, &ctx->state, nullptr);
          Gfx3DState_Emit(ctx->tracker, &ctx->state);
       }},
      {"2^20 levels per face",
       [](CheckpointCtx *c) {
          uint32_t id = 4, one = 1, n = 1u << 20;
          Checkpoint_Item32(c, "surface", -1, -1, &id);
          Checkpoint_Item32(c, "surfaceWord", 1, -1, &one);
          Checkpoint_Item32(c, "surfaceWord", 2, -1, &one);
          for (int f = 0; f < 6; f++) {
             Checkpoint_Item32(c, "faceLevels", f, -1, &n);
          }
       },
       1,
       [](GfxAdapter *ad) {
          Gfx3DSurface *s = Gfx3D_GetSurface(ad, 4);
          ASSERT_NE(s, nullptr);
          for (uint32_t f : s->desc.faceLevels) {
             EXPECT_EQ(f, GFX3D_CKPT_MAX_FACE_LEVELS);
          }
       }},
      {"context id 0xFFFFFFFF",
       [](CheckpointCtx *c) {
          uint32_t id = GFX3D_INVALID_ID;
          Checkpoint_Item32(c, "context", -1, -1, &id);
       },
       0, [](GfxAdapter *) {}},
      {"surface id 0xFFFFFFFF",
       [](CheckpointCtx *c) {
          uint32_t id = GFX3D_INVALID_ID;
          Checkpoint_Item32(c, "surface", -1, -1, &id);
       },
       0, [](GfxAdapter *) {}},
      {"an object of 2^30 words",
       [](CheckpointCtx *c) {
          // At four bytes a word this object would need 2^32 bytes, a size that no longer fits in
          // 32 bits. The restore has to give up with 0.
          uint32_t id = 2, w = 1, n = 1u << 30;
          Checkpoint_Item32(c, "context", -1, -1, &id);
          Checkpoint_Item32(c, "objectWord0", 1, -1, &w);
          Checkpoint_Item32(c, "objectWord1", 1, -1, &w);
          Checkpoint_Item32(c, "objectCount", 1, -1, &n);
       },
       0, [](GfxAdapter *) {}},
      {"contents that do not inflate",
       [](CheckpointCtx *c) {
          uint32_t id = 6, one = 1, size = 10;
          Checkpoint_Item32(c, "surface", -1, -1, &id);
          Checkpoint_Item32(c, "surfaceWord", 1, -1, &one);
          Checkpoint_Item32(c, "surfaceWord", 2, -1, &one);
          Checkpoint_Item32(c, "contentSize", 6, -1, &size);
          uint8_t junk[20] = {10, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
          Checkpoint_Block(c, "contents", 6, -1, junk, sizeof junk, -1);
       },
       CHECKPOINT_BLOCK_CORRUPT, [](GfxAdapter *) {}},
      {"a surface with word 2 zero",
       [](CheckpointCtx *c) {
          // A stored surface whose word 2 is zero is passed over: the restore goes on and returns
          // 1, but surface 3 is not defined.
          uint32_t id = 3, zero = 0;
          Checkpoint_Item32(c, "surface", -1, -1, &id);
          Checkpoint_Item32(c, "surfaceWord", 2, -1, &zero);
       },
       1, [](GfxAdapter *ad) { EXPECT_EQ(Gfx3D_GetSurface(ad, 3), nullptr); }},
   };
   for (const Case &k : cases) {
      std::string path = Path("hostile.ckpt");
      ASSERT_TRUE(SaveCheckpoint(path, "svga", [&](CheckpointCtx *ctx) {
         WriteFixture(ctx, k.items);
         return true;
      }));
      // A restore that fails can stop part way, so each case gets a new adapter. The fixture file
      // is written again under the same name.
      GfxAdapter *ad = NewAdapter();
      EXPECT_EQ(Restore(path), k.result) << k.name;
      k.check(ad);
   }
}

TEST_F(Gfx3DTest, AFileWithMoreStagesKeepsThemAndRoundTrips)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   Gfx3DContext *c = FullContext(1);
   // Only the state grows to 64 stages; the tracker stays at 32. The value below follows the same
   // pattern, 63 * 100 + 29 = 6329, in the very last stage.
   ASSERT_TRUE(Gfx3DFifo_SetStages(c, 64));
   c->state.stages[63][29] = 6329;
   ASSERT_EQ(Save(Path("a.ckpt")), 1);
   NewAdapter();
   ASSERT_EQ(Restore(Path("a.ckpt")), 1);
   ad = ad_.get();
   c = Gfx3D_GetContext(ad, 1);
   EXPECT_EQ(c->state.stageCount, 64u);
   EXPECT_EQ(c->state.stages[63][29], 6329u);
   // The stages from the file are kept for the next save even though the tracker covers just half
   // of them.
   EXPECT_EQ(c->tracker->stageCount, 32u);
   ASSERT_EQ(Save(Path("b.ckpt")), 1);
   EXPECT_TRUE(ReadFile(Path("a.ckpt")) == ReadFile(Path("b.ckpt")));
}

// Holds the thread that last ran the size call; -1 means that it has not run. It is atomic because
// that call may run on a different thread from the one reading it.
std::atomic<int32_t> sizeThread{-1};
// A lambda that captures nothing is needed to fill a plain function pointer in the table, so the
// recorder's own function is kept here for it to call.
void (*recorderSize)(DisplayBackEnd *, const Gfx3DSurfaceSizeCmd *) = nullptr;

TEST_F(Gfx3DTest, ASaveFromAnotherThreadRunsOnTheMainThread)
{
   StartAccelerated();
   GfxAdapter *ad = NewAdapter();
   Gfx3D_DefineSurface(ad, 1)->desc = {1, {1, 1}, {}};
   recorder->settings.surfaces[1] = {1, 2, 3, 4};
   // The back end keeps a pointer to this table, hence the static storage. It starts as a copy of
   // the recorder's table, so every call except surfaceSize behaves as usual.
   static Gfx3DBackEndOps ops;
   ops = *DisplayRecorder_Ops3D();
   recorderSize = ops.surfaceSize;
   ops.surfaceSize = [](DisplayBackEnd *be, const Gfx3DSurfaceSizeCmd *cmd) {
      sizeThread = VThread_GetCurrentId();
      recorderSize(be, cmd);
   };
   recorder->be.ops3D = &ops;

   Poll_StartMultithreaded();
   std::atomic<bool> done{false};
   int result = -100;
   bool saved = false;
   std::thread worker([&] {
      saved = SaveCheckpoint(Path("t.ckpt"), "svga", [&](CheckpointCtx *ctx) {
         ctx->kind = CHECKPOINT_KIND_SUSPEND;
         // The worker holds the state lock around the checkpoint call, while the thread below
         // serves the poll loop and runs the back-end calls.
         Main_SetStateLock(true);
         result = Gfx3D_Checkpoint(ad, ctx);
         Main_SetStateLock(false);
         return true;
      });
      // Set last, once saved and result hold their values. The loop below stops on it, and the
      // join makes both safe to read without a lock.
      done = true;
   });
   /* This thread plays the main thread's poll loop until the save is done (bounded). */
   for (int i = 0; i < 20000 && !done; i++) {
      Poll_LoopOnce(QORPOLL_CS_REALTIME, 1000, nullptr);
   }
   worker.join();
   Poll_StopMultithreaded();
   EXPECT_TRUE(saved);
   EXPECT_EQ(result, 1);
   // The worker started the save, yet the size call was made on this thread, the one registered as
   // main in SetUp.
   EXPECT_EQ(sizeThread.load(), VThread_GetCurrentId());
   // Puts the recorder's own table back before TearDown, so the replaced size call is out of use
   // when the display layer shuts down.
   recorder->be.ops3D = DisplayRecorder_Ops3D();
}

}  // namespace
