/*
 * gfx3dState.cpp --
 *
 *    The 3D context change tracker: markers, the diff of two rendering
 *    states and the ordered emission to the renderer (gfx3dState.h).
 */
#include "qor/display/gfx3dState.h"

#include <cstdlib>
#include <cstring>

#include "misc/bitset.h"

// Entries in each constant set, vertex float, int and bool first, then the same for pixel. The
// tracker's bit sets, the diff, the emission and the checkpoint's clamping all use these numbers,
// so they must not exceed the arrays that Gfx3D_ConstantSet returns.
const uint32_t kGfx3DConstantSetSize[GFX3D_CONST_SETS] = {256, 16, 16, 256, 16, 16};

namespace {

/* The dirty flag of each constant set, in GFX3D_CONST_* order. */
const uint32_t kConstantFlag[GFX3D_CONST_SETS] = {
   GFX3D_DIRTY_VERTEX_FLOAT, GFX3D_DIRTY_VERTEX_INT, GFX3D_DIRTY_VERTEX_BOOL,
   GFX3D_DIRTY_PIXEL_FLOAT,  GFX3D_DIRTY_PIXEL_INT,  GFX3D_DIRTY_PIXEL_BOOL,
};

// Sets bit n, 32 to a word: n = 40 lands in word 1, bit 8. A missing set or a number past its end
// is ignored, so callers may pass a larger index without writing outside the words.
void
SetBit(BitSet *set, uint32_t n)
{
   if (set != nullptr && n < set->numBits) {
      set->words[n / 32] |= 1u << (n % 32);
   }
}

// The counterpart of SetBit: a missing set or a number out of range reads as not marked.
bool
TestBit(const BitSet *set, uint32_t n)
{
   return set != nullptr && n < set->numBits && (set->words[n / 32] & (1u << (n % 32))) != 0;
}

void
ClearBits(BitSet *set)
{
   if (set != nullptr) {
      memset(set->words, 0, (size_t)set->numWords * 4);
   }
}

/* The renderer's capability lowers n when it is reported. */
uint32_t
LowerToCap(uint32_t n, uint32_t index)
{
   uint32_t cap;
   // If the capability is not reported, n stands. A limit of 16 with a reported 8 gives 8, while a
   // reported 32 leaves 16.
   if (Gfx3D_QueryDevCap(index, &cap) && cap < n) {
      return cap;
   }
   return n;
}

/* ---- the emitters that forward to the back end (each drops the data word) ---- */

void
FwdRenderStates(void *, uint32_t c, uint32_t n, const Gfx3DStatePair *l)
{
   Gfx3D_Forward467(c, n, l);
}
void
FwdTextureStates(void *, uint32_t c, uint32_t n, const Gfx3DStageState *l)
{
   Gfx3D_Forward472(c, n, l);
}
void FwdRenderTarget(void *, const Gfx3DRenderTargetCmd *c) { Gfx3D_Forward468(c); }
void FwdLightData(void *, const Gfx3DLightDataCmd *c) { Gfx3D_Forward476(c); }
void FwdLightEnabled(void *, const Gfx3DLightEnabledCmd *c) { Gfx3D_Forward477(c); }
void FwdMaterial(void *, const Gfx3DMaterialCmd *c) { Gfx3D_Forward475(c); }
void FwdTransform(void *, const Gfx3DTransformCmd *c) { Gfx3D_Forward473(c); }
void FwdClipPlane(void *, const Gfx3DClipPlaneCmd *c) { Gfx3D_Forward479(c); }
void FwdDepthRange(void *, const Gfx3DDepthRangeCmd *c) { Gfx3D_Forward474(c); }
void FwdViewport(void *, const Gfx3DRectCmd *c) { Gfx3D_Forward478(c); }
void FwdScissor(void *, const Gfx3DRectCmd *c) { Gfx3D_Forward486(c); }
void FwdSetShader(void *, const Gfx3DSetShaderCmd *c) { Gfx3D_Forward482(c); }
void FwdShaderConstant(void *, const Gfx3DShaderConstCmd *c) { Gfx3D_Forward483(c); }

}  // namespace

// The entries are positional and must follow the field order of Gfx3DEmitters. The first is the
// data word passed to every emitter, which these functions do not use.
const Gfx3DEmitters kGfx3DBackEndEmitters = {
   nullptr,        FwdRenderStates, FwdTextureStates, FwdRenderTarget, FwdLightData,
   FwdLightEnabled, FwdMaterial,    FwdTransform,     FwdClipPlane,    FwdDepthRange,
   FwdViewport,    FwdScissor,      FwdSetShader,     FwdShaderConstant,
};

// Maps a set number to its array, in the order of kGfx3DConstantSetSize. An unknown number gives
// null, but the loops here use the result unchecked, so they must stay below GFX3D_CONST_SETS.
Gfx3DConstant *
Gfx3D_ConstantSet(Gfx3DContextState *state, uint32_t s)
{
   switch (s) {
   case GFX3D_CONST_VERTEX_FLOAT: return state->vertexFloat;
   case GFX3D_CONST_VERTEX_INT: return state->vertexInt;
   case GFX3D_CONST_VERTEX_BOOL: return state->vertexBool;
   case GFX3D_CONST_PIXEL_FLOAT: return state->pixelFloat;
   case GFX3D_CONST_PIXEL_INT: return state->pixelInt;
   case GFX3D_CONST_PIXEL_BOOL: return state->pixelBool;
   default: return nullptr;
   }
}

// Builds a tracker with nothing marked; a first full send needs Gfx3DState_Diff with no previous
// state. The counts given here stay fixed and bound every later mark, even if the context's arrays
// grow.
Gfx3DStateTracker *
Gfx3DState_Create(const Gfx3DEmitters *emitters, uint32_t stageCount, uint32_t lightCount)
{
   Gfx3DStateTracker *t = static_cast<Gfx3DStateTracker *>(calloc(1, sizeof *t));
   if (t == nullptr) {
      return nullptr;
   }
   // The table is copied, so the caller's struct need not outlive the call, but whatever its data
   // word points to must.
   t->emitters = *emitters;
   t->stageCount = stageCount;
   t->lightCount = lightCount;
   t->renderStates = BitSet_Alloc(GFX3D_RENDER_STATES);
   // With no stages one word is still allocated, so that null means only a failed allocation.
   t->stageMasks = static_cast<uint32_t *>(calloc(stageCount != 0 ? stageCount : 1, 4));
   t->lightData = BitSet_Alloc(lightCount);
   t->lightEnabled = BitSet_Alloc(lightCount);
   bool ok = t->renderStates != nullptr && t->stageMasks != nullptr && t->lightData != nullptr &&
             t->lightEnabled != nullptr;
   for (uint32_t s = 0; s < GFX3D_CONST_SETS; s++) {
      t->constants[s] = BitSet_Alloc(kGfx3DConstantSetSize[s]);
      ok = ok && t->constants[s] != nullptr;
   }
   // All allocations are tried before this one check. The tracker began zeroed, so those that
   // failed are null and Gfx3DState_Destroy can release a half-built one.
   if (!ok) {
      Gfx3DState_Destroy(t);
      return nullptr;
   }
   return t;
}

// Accepts null and partly built trackers, since free ignores null. The emitters' data word is not
// released; it belongs to whoever supplied it.
void
Gfx3DState_Destroy(Gfx3DStateTracker *t)
{
   if (t == nullptr) {
      return;
   }
   free(t->renderStates);
   free(t->stageMasks);
   free(t->lightData);
   free(t->lightEnabled);
   for (BitSet *set : t->constants) {
      free(set);
   }
   free(t);
}

// Records only which states changed, not their values. Gfx3DState_Emit reads the values from the
// context later, so a state set five times between two emissions is sent once, with its last
// value. The context must therefore be updated before the next emission.
void
Gfx3DState_MarkRenderStates(Gfx3DStateTracker *t, const Gfx3DStatePair *list, uint32_t n)
{
   for (uint32_t i = 0; i < n; i++) {
      if (list[i].state < GFX3D_RENDER_STATES) {
         SetBit(t->renderStates, list[i].state);
      }
   }
   // Set even if every entry was out of range; the emission then finds no bits and makes no call.
   t->dirty |= GFX3D_DIRTY_RENDER_STATES;
}

void
Gfx3DState_MarkRenderTargets(Gfx3DStateTracker *t)
{
   t->dirty |= GFX3D_DIRTY_RENDER_TARGETS;
}

// Keeps one 32-bit mask per stage with one bit per state name. Entries for stages the tracker does
// not have are skipped.
void
Gfx3DState_MarkTextureStates(Gfx3DStateTracker *t, const Gfx3DStageState *list, uint32_t n)
{
   for (uint32_t i = 0; i < n; i++) {
      if (list[i].stage < t->stageCount) {
         t->stageMasks[list[i].stage] |= 1u << (list[i].name % 32);
      }
   }
   t->dirty |= GFX3D_DIRTY_TEXTURE_STAGES;
}

// A light's data and its enabled flag are tracked apart, so switching a light does not by itself
// send its data again.
void
Gfx3DState_MarkLightData(Gfx3DStateTracker *t, uint32_t light)
{
   if (light < t->lightCount) {
      SetBit(t->lightData, light);
   }
   t->dirty |= GFX3D_DIRTY_LIGHT_DATA;
}

void
Gfx3DState_MarkLightEnabled(Gfx3DStateTracker *t, uint32_t light)
{
   if (light < t->lightCount) {
      SetBit(t->lightEnabled, light);
   }
   t->dirty |= GFX3D_DIRTY_LIGHT_ENABLED;
}

void Gfx3DState_MarkMaterial(Gfx3DStateTracker *t) { t->dirty |= GFX3D_DIRTY_MATERIAL; }
void Gfx3DState_MarkDepthRange(Gfx3DStateTracker *t) { t->dirty |= GFX3D_DIRTY_DEPTH_RANGE; }
void Gfx3DState_MarkViewport(Gfx3DStateTracker *t) { t->dirty |= GFX3D_DIRTY_VIEWPORT; }
void Gfx3DState_MarkScissor(Gfx3DStateTracker *t) { t->dirty |= GFX3D_DIRTY_SCISSOR; }

// Types of 16 and above are ignored, flag included. Bits 0 and 15 can be set but are not sent,
// because the emission covers types 1 to 14.
void
Gfx3DState_MarkTransform(Gfx3DStateTracker *t, uint32_t type)
{
   if (type < 16) {
      t->transformMask |= 1u << type;
      t->dirty |= GFX3D_DIRTY_TRANSFORMS;
   }
}

void
Gfx3DState_MarkClipPlane(Gfx3DStateTracker *t, uint32_t plane)
{
   t->clipMask |= 1u << (plane % 32);
   t->dirty |= GFX3D_DIRTY_CLIP_PLANES;
}

// Shader type 1 is vertex and 2 is pixel, the same codes that the emission puts into its command.
// Other values mark nothing.
void
Gfx3DState_MarkShader(Gfx3DStateTracker *t, uint32_t shaderType)
{
   if (shaderType == 1) {
      t->dirty |= GFX3D_DIRTY_VERTEX_SHADER;
   } else if (shaderType == 2) {
      t->dirty |= GFX3D_DIRTY_PIXEL_SHADER;
   }
}

// Marks one constant register. Unlike the render state and light marks, a call with arguments out
// of range leaves the dirty flags alone.
void
Gfx3DState_MarkConstant(Gfx3DStateTracker *t, uint32_t reg, uint32_t shaderType,
                        uint32_t constType)
{
   if (constType > 2 || (shaderType != 1 && shaderType != 2)) {
      return;
   }
   // The set number is the constant type, plus 3 for pixel shaders. Shader type 2 with constant
   // type 1 gives set 4, which has 16 entries, so register 15 is marked and 16 is refused.
   uint32_t set = (shaderType == 1 ? 0 : 3) + constType;
   if (reg >= kGfx3DConstantSetSize[set]) {
      return;
   }
   SetBit(t->constants[set], reg);
   t->dirty |= kConstantFlag[set];
}

// Marks whatever differs between state s and the previous state p; without p everything counts as
// changed. It only adds marks to those already there and sends nothing, so a call to
// Gfx3DState_Emit with s must follow for the renderer to see the changes.
void
Gfx3DState_Diff(Gfx3DStateTracker *t, const Gfx3DContextState *s, const Gfx3DContextState *p)
{
   /* 1. Render states 1..96. */
   for (uint32_t i = 1; i < GFX3D_RENDER_STATES; i++) {
      if (p == nullptr || s->renderStates[i] != p->renderStates[i]) {
         SetBit(t->renderStates, i);
         t->dirty |= GFX3D_DIRTY_RENDER_STATES;
      }
   }

   /*
    * 2. Lights: never past the tracker's bit sets, so a state with more
    * lights than the tracker (a restored array) marks only what it holds.
    */
   uint32_t n = LowerToCap(s->lightCount, 1);
   if (n > t->lightCount) {
      n = t->lightCount;
   }
   for (uint32_t i = 0; i < n && s->lights != nullptr; i++) {
      const Gfx3DLight &l = s->lights[i];
      // A light that the previous state did not have has nothing to compare with, so both its data
      // and its enabled flag are marked.
      const Gfx3DLight *pl =
         p != nullptr && p->lights != nullptr && i < p->lightCount ? &p->lights[i] : nullptr;
      if (pl == nullptr || l.enabled != pl->enabled) {
         SetBit(t->lightEnabled, i);
         t->dirty |= GFX3D_DIRTY_LIGHT_ENABLED;
      }
      // The comparison starts at words, which leaves enabled to the test above. It compares bytes,
      // so 0.0 and -0.0 count as different and cause one more send.
      if (pl == nullptr || memcmp(&l.words, &pl->words, GFX3D_LIGHT_DATA_BYTES) != 0) {
         SetBit(t->lightData, i);
         t->dirty |= GFX3D_DIRTY_LIGHT_DATA;
      }
   }

   /* 3. Material. */
   if (p == nullptr || memcmp(&s->material, &p->material, sizeof s->material) != 0) {
      t->dirty |= GFX3D_DIRTY_MATERIAL;
   }

   /* 4. Texture stages. */
   n = LowerToCap(t->stageCount, 18);
   if (n > s->stageCount) {
      n = s->stageCount;
   }
   for (uint32_t st = 0; st < n && s->stages != nullptr; st++) {
      // Null here means that the previous state lacks this stage, and then all its names from 1 up
      // are marked.
      const uint32_t *pv = p != nullptr && p->stages != nullptr && st < p->stageCount
                              ? p->stages[st]
                              : nullptr;
      for (uint32_t name = 1; name < GFX3D_STAGE_NAMES; name++) {
         if (pv == nullptr || s->stages[st][name] != pv[name]) {
            t->stageMasks[st] |= 1u << name;
            t->dirty |= GFX3D_DIRTY_TEXTURE_STAGES;
         }
      }
   }

   /* 5. Rectangles, depth range and render targets. */
   if (p == nullptr || memcmp(&s->viewport, &p->viewport, sizeof s->viewport) != 0) {
      t->dirty |= GFX3D_DIRTY_VIEWPORT;
   }
   if (p == nullptr || memcmp(&s->scissor, &p->scissor, sizeof s->scissor) != 0) {
      t->dirty |= GFX3D_DIRTY_SCISSOR;
   }
   if (p == nullptr || memcmp(s->depthRange, p->depthRange, sizeof s->depthRange) != 0) {
      t->dirty |= GFX3D_DIRTY_DEPTH_RANGE;
   }
   // The targets are compared as one array under one flag, since the emission sends all of them
   // whenever any has changed.
   if (p == nullptr || memcmp(s->targets, p->targets, sizeof s->targets) != 0) {
      t->dirty |= GFX3D_DIRTY_RENDER_TARGETS;
   }

   /* 6. Transforms 1..14 and clip planes 0..5. */
   for (uint32_t i = 1; i < GFX3D_TRANSFORMS; i++) {
      if (p == nullptr || memcmp(s->transforms[i], p->transforms[i], 64) != 0) {
         t->transformMask |= 1u << i;
         t->dirty |= GFX3D_DIRTY_TRANSFORMS;
      }
   }
   for (uint32_t i = 0; i < GFX3D_CLIP_PLANES; i++) {
      if (p == nullptr || memcmp(s->clipPlanes[i], p->clipPlanes[i], 16) != 0) {
         t->clipMask |= 1u << i;
         t->dirty |= GFX3D_DIRTY_CLIP_PLANES;
      }
   }

   /* 7. Shader bindings. */
   if (p == nullptr || s->vertexShader != p->vertexShader) {
      t->dirty |= GFX3D_DIRTY_VERTEX_SHADER;
   }
   if (p == nullptr || s->pixelShader != p->pixelShader) {
      t->dirty |= GFX3D_DIRTY_PIXEL_SHADER;
   }

   /* 8. Constants are not compared: every defined entry is marked. */
   for (uint32_t set = 0; set < GFX3D_CONST_SETS; set++) {
      // The accessor takes a writable state, hence the cast; the constants are only read here.
      const Gfx3DConstant *c = Gfx3D_ConstantSet(const_cast<Gfx3DContextState *>(s), set);
      for (uint32_t r = 0; r < kGfx3DConstantSetSize[set]; r++) {
         // Entries that were not defined are left out, so a diff without a previous state does not
         // send all 576 registers.
         if (c[r].defined != 0) {
            SetBit(t->constants[set], r);
            t->dirty |= kConstantFlag[set];
         }
      }
   }
}

// Sends everything marked since the last call, with the values that s holds now, then clears the
// marks. The numbered steps run in a fixed order, and step 3 adds work for step 4, so that pair
// must not be swapped.
void
Gfx3DState_Emit(Gfx3DStateTracker *t, const Gfx3DContextState *s)
{
   // The dirty word guards all masks and bit sets below: a bit without its flag is not looked at,
   // which is why every mark sets both.
   if (t->dirty == 0) {
      return;
   }
   const Gfx3DEmitters &e = t->emitters;
   uint32_t cid = s->contextId;

   /* 1. Texture stage states, one call per stage. */
   if ((t->dirty & GFX3D_DIRTY_TEXTURE_STAGES) != 0 && s->stages != nullptr) {
      // The state and the tracker may have different stage counts after a restore, so the smaller
      // one bounds both arrays.
      uint32_t n = s->stageCount < t->stageCount ? s->stageCount : t->stageCount;
      Gfx3DStageState list[GFX3D_STAGE_NAMES];
      for (uint32_t st = 0; st < n; st++) {
         uint32_t count = 0;
         for (uint32_t name = 1; name < GFX3D_STAGE_NAMES; name++) {
            if ((t->stageMasks[st] & (1u << name)) != 0) {
               // The list has room for every name, and each is added at most once, so count cannot
               // run past it.
               list[count++] = {st, name, s->stages[st][name]};
            }
         }
         if (count != 0 && e.textureStates != nullptr) {
            e.textureStates(e.data, cid, count, list);
         }
      }
   }

   /* 2. Render states in one call. */
   if ((t->dirty & GFX3D_DIRTY_RENDER_STATES) != 0) {
      Gfx3DStatePair list[GFX3D_RENDER_STATES];
      uint32_t count = 0;
      // Starts at 0 although the diff starts at 1, so state 0 is sent only if
      // Gfx3DState_MarkRenderStates marked it. The pairs go out in ascending order, not in the
      // order in which they were set.
      for (uint32_t i = 0; i < GFX3D_RENDER_STATES; i++) {
         if (TestBit(t->renderStates, i)) {
            list[count++] = {i, s->renderStates[i]};
         }
      }
      if (count != 0 && e.renderStates != nullptr) {
         e.renderStates(e.data, cid, count, list);
      }
   }

   /* 3. Transforms; a world or view matrix sends the lights again after it. */
   if ((t->dirty & GFX3D_DIRTY_TRANSFORMS) != 0) {
      for (uint32_t i = 1; i < GFX3D_TRANSFORMS; i++) {
         if ((t->transformMask & (1u << i)) != 0 && e.transform != nullptr) {
            Gfx3DTransformCmd cmd{cid, i, {}};
            memcpy(cmd.matrix, s->transforms[i], sizeof cmd.matrix);
            e.transform(e.data, &cmd);
         }
      }
      // The mask 0x6 stands for bits 1 and 2. If only transform 3 is marked, the mask is 0x8 and
      // the lights are left alone.
      if ((t->transformMask & 0x6) != 0) {
         for (uint32_t i = 0; i < t->lightCount; i++) {
            SetBit(t->lightData, i);
         }
         // The light step tests this flag next, so the lights go out in this same call, after the
         // new matrix.
         t->dirty |= GFX3D_DIRTY_LIGHT_DATA;
      }
   }

   /* 4-5. Lights (never past either array). */
   uint32_t lights = s->lights == nullptr ? 0 : s->lightCount;
   if (lights > t->lightCount) {
      lights = t->lightCount;
   }
   if ((t->dirty & GFX3D_DIRTY_LIGHT_DATA) != 0) {
      for (uint32_t i = 0; i < lights; i++) {
         if (TestBit(t->lightData, i) && s->lights[i].enabled != 0 && e.lightData != nullptr) {
            Gfx3DLightDataCmd cmd{cid, i, {}};
            memcpy(cmd.data, &s->lights[i].words, GFX3D_LIGHT_DATA_BYTES);
            e.lightData(e.data, &cmd);
         }
      }
   }
   // Enabled flags follow the light data, so a light that is marked for both gets its data before
   // it is switched on.
   if ((t->dirty & GFX3D_DIRTY_LIGHT_ENABLED) != 0) {
      for (uint32_t i = 0; i < lights; i++) {
         if (TestBit(t->lightEnabled, i) && e.lightEnabled != nullptr) {
            Gfx3DLightEnabledCmd cmd{cid, i, s->lights[i].enabled};
            e.lightEnabled(e.data, &cmd);
         }
      }
   }

   /* 6. Material. */
   if ((t->dirty & GFX3D_DIRTY_MATERIAL) != 0 && e.material != nullptr) {
      // The command is built from the context's values at this moment; the emitter gets a pointer
      // to a local that is gone once this block ends.
      Gfx3DMaterialCmd cmd{cid, s->material.face, {}};
      memcpy(cmd.data, s->material.data, sizeof cmd.data);
      e.material(e.data, &cmd);
   }

   /* 7. All ten render targets. */
   if ((t->dirty & GFX3D_DIRTY_RENDER_TARGETS) != 0 && e.renderTarget != nullptr) {
      for (uint32_t i = 0; i < GFX3D_RENDER_TARGETS; i++) {
         Gfx3DRenderTargetCmd cmd{cid, i, s->targets[i].surfaceId, s->targets[i].face,
                                  s->targets[i].mipmap};
         e.renderTarget(e.data, &cmd);
      }
   }

   /* 8. Clip planes. */
   if ((t->dirty & GFX3D_DIRTY_CLIP_PLANES) != 0 && e.clipPlane != nullptr) {
      // Only bits 0 to 5 are looked at, one command for each marked plane.
      for (uint32_t i = 0; i < GFX3D_CLIP_PLANES; i++) {
         if ((t->clipMask & (1u << i)) != 0) {
            Gfx3DClipPlaneCmd cmd{cid, i, {}};
            memcpy(cmd.plane, s->clipPlanes[i], sizeof cmd.plane);
            e.clipPlane(e.data, &cmd);
         }
      }
   }

   /* 9. Depth range, viewport, scissor. */
   if ((t->dirty & GFX3D_DIRTY_DEPTH_RANGE) != 0 && e.depthRange != nullptr) {
      Gfx3DDepthRangeCmd cmd{cid, s->depthRange[0], s->depthRange[1]};
      e.depthRange(e.data, &cmd);
   }
   if ((t->dirty & GFX3D_DIRTY_VIEWPORT) != 0 && e.viewport != nullptr) {
      Gfx3DRectCmd cmd{cid, s->viewport};
      e.viewport(e.data, &cmd);
   }
   if ((t->dirty & GFX3D_DIRTY_SCISSOR) != 0 && e.scissor != nullptr) {
      Gfx3DRectCmd cmd{cid, s->scissor};
      e.scissor(e.data, &cmd);
   }

   /* 10. Shaders: vertex, then pixel. */
   if ((t->dirty & GFX3D_DIRTY_VERTEX_SHADER) != 0 && e.setShader != nullptr) {
      Gfx3DSetShaderCmd cmd{cid, 1, s->vertexShader};
      e.setShader(e.data, &cmd);
   }
   if ((t->dirty & GFX3D_DIRTY_PIXEL_SHADER) != 0 && e.setShader != nullptr) {
      Gfx3DSetShaderCmd cmd{cid, 2, s->pixelShader};
      e.setShader(e.data, &cmd);
   }

   /* 11. Constants in set order. */
   for (uint32_t set = 0; set < GFX3D_CONST_SETS; set++) {
      // Without an emitter the set is skipped, but its marks are still cleared at the end. A
      // tracker with a missing emitter therefore drops those changes instead of keeping them for
      // later.
      if ((t->dirty & kConstantFlag[set]) == 0 || e.shaderConstant == nullptr) {
         continue;
      }
      const Gfx3DConstant *c = Gfx3D_ConstantSet(const_cast<Gfx3DContextState *>(s), set);
      for (uint32_t r = 0; r < kGfx3DConstantSetSize[set]; r++) {
         if (TestBit(t->constants[set], r)) {
            // Undoes the numbering of Gfx3DState_MarkConstant: set 4 gives shader type 2 and
            // constant type 1, set 2 gives shader type 1 and constant type 2.
            Gfx3DShaderConstCmd cmd{cid, r, set < 3 ? 1u : 2u, set % 3, {}};
            memcpy(cmd.value, c[r].value, sizeof cmd.value);
            e.shaderConstant(e.data, &cmd);
         }
      }
   }

   /* 12. Clear. */
   t->dirty = 0;
   // The masks and bit sets must be cleared along with the dirty word. A bit left behind would be
   // sent again the next time its flag is set for another entry.
   t->transformMask = 0;
   t->clipMask = 0;
   ClearBits(t->renderStates);
   ClearBits(t->lightData);
   ClearBits(t->lightEnabled);
   for (BitSet *set : t->constants) {
      ClearBits(set);
   }
   // Clears one 4-byte mask per stage, counted by the tracker's own stage count, which is what
   // sized the array. With no stages the length is zero.
   memset(t->stageMasks, 0, (size_t)t->stageCount * 4);
}
