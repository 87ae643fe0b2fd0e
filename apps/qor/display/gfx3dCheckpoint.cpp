/*
 * gfx3dCheckpoint.cpp --
 *
 *    Saving and restoring the 3D contexts and surfaces (gfx3dCheckpoint.h).
 *    Every routine runs in both directions: an item call writes while the
 *    checkpoint saves and reads otherwise, leaving the value as it was
 *    when the file has no such item.
 */
#include "qor/display/gfx3dCheckpoint.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/display/displayLayerInt.h"
#include "qor/display/gfx3d.h"
#include "qor/display/gfx3dInt.h"
#include "qor/display/gfx3dState.h"
#include "qor/display/gfxHost.h"
#include "qor/locks/qorLocks.h"
#include "qor/state/checkpoint.h"

namespace {

// Every two-way routine asks this to learn its direction. The item calls decide for themselves, so
// the test is needed only where the two directions differ: bounding counts, allocating arrays,
// creating contexts and surfaces, or stopping when items run out.
bool
Saving(CheckpointCtx *ctx)
{
   return Checkpoint_IsSaving(ctx);
}

/* A float as a 64-bit item holding the value widened to double. */
bool
Float(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, float *f)
{
   // Widening float to double is exact, so a finite value such as 0.1f comes back unchanged after
   // the narrowing below.
   double d = *f;
   uint64_t bits;
   memcpy(&bits, &d, 8);
   bool ok = Checkpoint_Item64(ctx, name, i1, i2, &bits);
   // The value is stored back only when an item was really read; a missing item leaves *f alone,
   // which callers rely on to keep their defaults.
   if (ok && !Saving(ctx)) {
      memcpy(&d, &bits, 8);
      *f = (float)d;
   }
   return ok;
}

/* A word that holds a float's bits, moved as Float. */
bool
FloatWord(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t *word)
{
   // The word is copied bit for bit, not converted: 0x3F800000 becomes 1.0f and travels as the
   // double 1.0. If the file has no such item, f is unchanged and the same bits go back into
   // *word.
   float f;
   memcpy(&f, word, 4);
   bool ok = Float(ctx, name, i1, i2, &f);
   memcpy(word, &f, 4);
   return ok;
}

/* A count item read over its default and clamped to max (a warning when warnClamp). */
uint32_t
Count(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t value,
      uint32_t max, bool warnClamp = false)
{
   // The result is ignored on purpose: with no item in the file, value still holds the caller's
   // default and the loops that follow cover the whole array.
   Checkpoint_Item32(ctx, name, i1, i2, &value);
   if (value > max) {
      if (warnClamp) {
         Log_Warning("Gfx3D: checkpoint item %s holds %" PRIu32 ", more than %" PRIu32 ".\n",
                     name, value, max);
      }
      // The clamp applies with or without the warning, because callers turn the result into loop
      // bounds and byte lengths. With a max of 97, an item holding 200 gives 97.
      value = max;
   }
   return value;
}

// Picks the render states whose word holds float bits and so goes through FloatWord: 20 and 42 do,
// 41 and 43 do not. The choice fixes the item's width, 64 bits against 32, so changing the list
// changes the file format.
bool
IsFloatRenderState(uint32_t n)
{
   return (n >= 16 && n <= 24) || n == 42 || n == 45 || n == 63 || n == 64;
}

// The same choice for stage states: 20 and 22 move as floats, 21 as a plain 32-bit word. It is a
// separate list because the two numberings are unrelated.
bool
IsFloatStageState(uint32_t n)
{
   return (n >= 17 && n <= 20) || n == 22 || (n >= 25 && n <= 27);
}

// Moves one render state in the item layout its number calls for: a float, a word split into
// pieces, or a plain 32-bit item. The split cases take the word apart, move each piece and join
// them again, so a piece absent from the file keeps its old bits.
void
RenderStateItem(CheckpointCtx *ctx, uint32_t n, uint32_t *v)
{
   char name[32];
   snprintf(name, sizeof name, "renderState%" PRIu32, n);
   if (IsFloatRenderState(n)) {
      FloatWord(ctx, name, -1, -1, v);
   } else if (n == 28) {
      // State 28 travels as a 16-bit half and two single bytes. For 0x04030201 the items are
      // 0x0201, 0x03 and 0x04, and the line that joins them gives 0x04030201 again.
      uint16_t low = (uint16_t)*v;
      uint8_t b2 = (uint8_t)(*v >> 16), b3 = (uint8_t)(*v >> 24);
      Checkpoint_Item16(ctx, "renderState28.low", -1, -1, &low);
      Checkpoint_Item8(ctx, "renderState28.byte2", -1, -1, &b2);
      Checkpoint_Item8(ctx, "renderState28.byte3", -1, -1, &b3);
      *v = low | (uint32_t)b2 << 16 | (uint32_t)b3 << 24;
   } else if (n == 29 || n == 31) {
      // States 29 and 31 travel as two 16-bit halves: 0x00020001 is written as low 1 and high 2.
      // Each half gets its own item name, built over the name made above.
      uint16_t low = (uint16_t)*v, high = (uint16_t)(*v >> 16);
      snprintf(name, sizeof name, "renderState%" PRIu32 ".low", n);
      Checkpoint_Item16(ctx, name, -1, -1, &low);
      snprintf(name, sizeof name, "renderState%" PRIu32 ".high", n);
      Checkpoint_Item16(ctx, name, -1, -1, &high);
      *v = low | (uint32_t)high << 16;
   } else {
      Checkpoint_Item32(ctx, name, -1, -1, v);
   }
}

// Carries the checkpoint and the item index through the untyped data pointer of
// Gfx3DFifo_ForEachObject. It lives on the stack of CheckpointObjects, so it is valid only during
// that call.
struct ObjectWriter {
   CheckpointCtx *ctx;
   int32_t index;
};

// Writes one object as four items. The names and the index are the same for all objects of a
// context, and objectWord0 must come first because the restore loop uses it to find out whether
// another object follows.
void
WriteObject(void *data, uint32_t w0, uint32_t w1, const uint32_t *words, uint32_t count)
{
   auto *w = static_cast<ObjectWriter *>(data);
   Checkpoint_Item32(w->ctx, "objectWord0", w->index, -1, &w0);
   Checkpoint_Item32(w->ctx, "objectWord1", w->index, -1, &w1);
   Checkpoint_Item32(w->ctx, "objectCount", w->index, -1, &count);
   // The block call takes a writable pointer since it also reads. This function runs only while
   // saving, so the cast does not lead to a write into the object's words.
   Checkpoint_Block(w->ctx, "objectData", w->index, -1, const_cast<uint32_t *>(words),
                    (uint64_t)count * 4, -1);
}

// Saving walks the context's objects through WriteObject; restoring reads records until none is
// left and has each one re-created. It returns false only for an oversized object, which makes the
// whole restore fail.
bool
CheckpointObjects(CheckpointCtx *ctx, Gfx3DContext *c)
{
   // Object items are indexed from zero, so context 1 uses index 0, while the other per-context
   // items use the id itself. Both directions share this line and must go on agreeing.
   int32_t index = (int32_t)(c->state.contextId - 1);
   if (Saving(ctx)) {
      ObjectWriter w{ctx, index};
      Gfx3DFifo_ForEachObject(c, WriteObject, &w);
      return true;
   }
   uint32_t w0 = 0;
   while (Checkpoint_Item32(ctx, "objectWord0", index, -1, &w0)) {
      uint32_t w1 = 0, count = 0;
      Checkpoint_Item32(ctx, "objectWord1", index, -1, &w1);
      Checkpoint_Item32(ctx, "objectCount", index, -1, &count);
      // The count is checked before it sizes an allocation. The limit of 0x100000 words means at
      // most 4 MiB for one object.
      if (count > GFX3D_CKPT_MAX_OBJECT_WORDS) {
         Log_Message("Gfx3D: an object of context %" PRIu32 " claims %" PRIu32 " words; the "
                     "restore fails.\n", c->state.contextId, count);
         return false;
      }
      std::vector<uint32_t> words(count);
      Checkpoint_Block(ctx, "objectData", index, -1, words.data(), (uint64_t)count * 4, -1);
      // A failure here is only logged and the loop goes on, so one object that cannot be rebuilt
      // does not cost the rest of the checkpoint. The words vector is freed at the end of each
      // pass.
      if (!Gfx3DFifo_RecreateObject(c, w0, w1, words.data(), count)) {
         Log_Message("Gfx3D: an object of context %" PRIu32 " could not be re-created.\n",
                     c->state.contextId);
      }
   }
   return true;
}

// Moves one light; the caller makes sure that l points into the context's array. The item indices
// are light first, then context id, the reverse of the stage items, and the caller's search for
// lightEnabled depends on that order.
void
CheckpointLight(CheckpointCtx *ctx, Gfx3DLight *l, int32_t light, int32_t cid)
{
   Checkpoint_Item32(ctx, "lightEnabled", light, cid, &l->enabled);
   Checkpoint_Item32(ctx, "lightWord0", light, cid, &l->words[0]);
   Checkpoint_Item32(ctx, "lightWord1", light, cid, &l->words[1]);
   for (int v = 0; v < 5; v++) {
      char name[16];
      snprintf(name, sizeof name, "lightVector%d", v);
      Checkpoint_Block(ctx, name, light, cid, l->vectors[v], 16, -1);
   }
   for (int v = 0; v < 7; v++) {
      char name[16];
      snprintf(name, sizeof name, "lightValue%d", v);
      Float(ctx, name, light, cid, &l->values[v]);
   }
}

}  // namespace

// Moves states 1 to 53, then 64 and 63, as separate items. States 54 to 62 and those above 64 are
// not covered here and travel only in the block of Gfx3D_CheckpointRenderStates.
void
Gfx3D_CheckpointFixedStates(Gfx3DContext *c, CheckpointCtx *ctx)
{
   for (uint32_t n = 1; n <= 53; n++) {
      RenderStateItem(ctx, n, &c->state.renderStates[n]);
   }
   RenderStateItem(ctx, 64, &c->state.renderStates[64]);
   RenderStateItem(ctx, 63, &c->state.renderStates[63]);
}

// Moves the whole render state array as one block, including the states already moved one by one.
// On restore it must run after Gfx3D_CheckpointFixedStates, so that the block, when present, has
// the last word and the single items serve files without it.
void
Gfx3D_CheckpointRenderStates(Gfx3DContext *c, CheckpointCtx *ctx)
{
   int32_t cid = (int32_t)c->state.contextId;
   uint32_t count = Count(ctx, "renderStateCount", cid, -1, GFX3D_RENDER_STATES,
                          GFX3D_RENDER_STATES);
   Checkpoint_Block(ctx, "renderStates", cid, -1, c->state.renderStates, (uint64_t)count * 4, -1);
}

// Moves one texture stage twice over: states 1 to 29 as single items, then all 30 words as a
// block, which also carries word 0 and overrides the items on restore. s is not checked here and
// must be below the context's stage count.
void
Gfx3D_CheckpointStage(uint32_t s, CheckpointCtx *ctx, Gfx3DContext *c)
{
   int32_t cid = (int32_t)c->state.contextId;
   uint32_t *stage = c->state.stages[s];
   for (uint32_t n = 1; n <= 29; n++) {
      char name[24];
      snprintf(name, sizeof name, "stageState%" PRIu32, n);
      if (IsFloatStageState(n)) {
         FloatWord(ctx, name, cid, (int32_t)s, &stage[n]);
      } else {
         Checkpoint_Item32(ctx, name, cid, (int32_t)s, &stage[n]);
      }
   }
   uint32_t count = Count(ctx, "stageValueCount", cid, (int32_t)s, 30, 30);
   Checkpoint_Block(ctx, "stageValues", cid, (int32_t)s, stage, (uint64_t)count * 4, -1);
}

// Moves one context's record in a fixed order. Many items carry no context id, such as viewport or
// materialFace, so records of several contexts differ only by their place in the file, and both
// directions must make the same calls in the same order.
bool
Gfx3D_CheckpointContext(CheckpointCtx *ctx, Gfx3DContext *c)
{
   Gfx3DContextState &st = c->state;
   int32_t cid = (int32_t)st.contextId;
   bool saving = Saving(ctx);

   Checkpoint_Block(ctx, "viewport", 0, -1, &st.viewport, 16, -1);
   Checkpoint_Block(ctx, "scissor", 0, -1, &st.scissor, 16, -1);
   Checkpoint_Block(ctx, "depthRange", 0, -1, st.depthRange, 8, -1);
   Gfx3D_CheckpointFixedStates(c, ctx);
   Gfx3D_CheckpointRenderStates(c, ctx);

   // The limit given is UINT32_MAX, so Count does not clamp here; the next line does. With 4 in
   // the file, targets 0 to 3 are read and the loop further down marks the others as having no
   // surface.
   uint32_t targets = Count(ctx, "renderTargetCount", -1, -1, GFX3D_RENDER_TARGETS, UINT32_MAX);
   uint32_t kept = targets < GFX3D_RENDER_TARGETS ? targets : GFX3D_RENDER_TARGETS;
   for (uint32_t t = 0; t < kept; t++) {
      Checkpoint_Block(ctx, "renderTarget", (int32_t)t, -1, &st.targets[t], 12, -1);
   }
   if (!saving) {
      for (uint32_t t = kept; t < GFX3D_RENDER_TARGETS; t++) {
         st.targets[t].surfaceId = GFX3D_INVALID_ID;
      }
   }

   /* Stages: the file sizes the array (a process with another stage count keeps them). */
   uint32_t stages = st.stageCount;
   Checkpoint_Item32(ctx, "stageCount", -1, -1, &stages);
   if (!saving) {
      if (stages > GFX3D_CKPT_MAX_STAGES) {
         Log_Message("Gfx3D: context %" PRIu32 " claims %" PRIu32 " texture stages; %u kept.\n",
                     st.contextId, stages, (unsigned)GFX3D_CKPT_MAX_STAGES);
         stages = GFX3D_CKPT_MAX_STAGES;
      }
      // A count of zero skips the call, so the context keeps the stage array it has. On failure
      // the context is left partly restored and the caller gives up the restore.
      if (stages != 0 && !Gfx3DFifo_SetStages(c, stages)) {
         Log_Message("Gfx3D: no memory for %" PRIu32 " stages of context %" PRIu32 ".\n",
                     stages, st.contextId);
         return false;
      }
   }
   // The loop is bounded by the file's count and by the context's own, so it cannot index past the
   // stage array whichever of the two is smaller.
   for (uint32_t s = 0; s < stages && s < st.stageCount; s++) {
      /* A file that claims more stages than it holds: the rest keep their values. */
      if (!saving && !Checkpoint_HasItem(ctx, "stageState1", cid, (int32_t)s) &&
          !Checkpoint_HasItem(ctx, "stageValues", cid, (int32_t)s)) {
         break;
      }
      Gfx3D_CheckpointStage(s, ctx, c);
   }

   Checkpoint_Item32(ctx, "materialFace", -1, -1, &st.material.face);
   Checkpoint_Block(ctx, "material", -1, -1, st.material.data, GFX3D_MATERIAL_BYTES, -1);

   // Planes and matrices move one float at a time, indexed by entry and component: element 5 of
   // matrix 2 is the item transform with indices 2 and 5. A component missing from the file keeps
   // its value.
   uint32_t planes = Count(ctx, "clipPlaneCount", -1, -1, GFX3D_CLIP_PLANES, GFX3D_CLIP_PLANES);
   for (uint32_t p = 0; p < planes; p++) {
      for (int32_t k = 0; k < 4; k++) {
         Float(ctx, "clipPlane", (int32_t)p, k, &st.clipPlanes[p][k]);
      }
   }
   uint32_t matrices = Count(ctx, "transformCount", -1, -1, GFX3D_TRANSFORMS, GFX3D_TRANSFORMS);
   for (uint32_t m = 0; m < matrices; m++) {
      for (int32_t k = 0; k < 16; k++) {
         Float(ctx, "transform", (int32_t)m, k, &st.transforms[m][k]);
      }
   }

   uint32_t lights = st.lightCount;
   Checkpoint_Item32(ctx, "lightCount", -1, -1, &lights);
   if (!saving) {
      if (lights > GFX3D_CKPT_MAX_LIGHTS) {
         Log_Message("Gfx3D: context %" PRIu32 " claims %" PRIu32 " lights; %u kept.\n",
                     st.contextId, lights, (unsigned)GFX3D_CKPT_MAX_LIGHTS);
         lights = GFX3D_CKPT_MAX_LIGHTS;
      }
      // Unlike the stages, a count of zero is passed on too, so a file without lights also sets
      // the context's light array.
      if (!Gfx3DFifo_SetLights(c, lights)) {
         Log_Message("Gfx3D: no memory for %" PRIu32 " lights of context %" PRIu32 ".\n",
                     lights, st.contextId);
         return false;
      }
   }
   for (uint32_t l = 0; l < lights && l < st.lightCount; l++) {
      if (!saving && !Checkpoint_HasItem(ctx, "lightEnabled", (int32_t)l, cid)) {
         break;   // the file holds no more lights
      }
      CheckpointLight(ctx, &st.lights[l], (int32_t)l, cid);
   }

   // On restore an oversized object ends the context here, before its shader bindings and
   // constants are read.
   if (!CheckpointObjects(ctx, c)) {
      return false;
   }

   Checkpoint_Item32(ctx, "vertexShader", -1, -1, &st.vertexShader);
   Checkpoint_Item32(ctx, "pixelShader", -1, -1, &st.pixelShader);

   for (uint32_t set = 0; set < GFX3D_CONST_SETS; set++) {
      uint32_t max = kGfx3DConstantSetSize[set];
      // These are the only counts whose clamping is reported. If set 0 claims 300 constants, a
      // warning is logged and 256 are read; a block that cannot be moved is also just a warning,
      // and the context still succeeds.
      uint32_t count = Count(ctx, "constantCount", (int32_t)set, -1, max, max, true);
      if (!Checkpoint_Block(ctx, "constants", (int32_t)set, -1, Gfx3D_ConstantSet(&st, set),
                            (uint64_t)count * sizeof(Gfx3DConstant), -1) &&
          count != 0) {
         Log_Warning("Gfx3D: constant set %" PRIu32 " of context %" PRIu32 " not moved.\n", set,
                     st.contextId);
      }
   }
   return true;
}

namespace {

/* One surface; returns 1, or the error that ends the restore. */
int
CheckpointSurface(GfxAdapter *adapter, CheckpointCtx *ctx, uint32_t id)
{
   bool saving = Saving(ctx);
   Gfx3DSurface *s;
   if (saving) {
      s = Gfx3D_GetSurface(adapter, id);
   } else {
      s = Gfx3D_DefineSurface(adapter, id);
      if (s == nullptr) {
         Log_Message("Gfx3D: surface %" PRIu32 " of the checkpoint cannot be defined; the "
                     "restore fails.\n", id);
         return 0;
      }
      // The description is filled in place from here on, so the id is set first; the items below
      // do not carry it in desc.
      s->desc.surfaceId = id;
   }
   int32_t sid = (int32_t)id;
   Checkpoint_Item32(ctx, "surfaceWord", 1, -1, &s->desc.words[0]);
   Checkpoint_Item32(ctx, "surfaceWord", 2, -1, &s->desc.words[1]);
   // A restored surface whose second word is zero is removed again and counts as success. Its
   // other items are not read, and the caller goes on to the next surface.
   if (!saving && s->desc.words[1] == 0) {
      Gfx3D_DestroySurface(adapter, id);
      return 1;
   }
   uint32_t levels = 0;
   for (int32_t f = 0; f < (int32_t)GFX3D_SURFACE_FACES; f++) {
      Checkpoint_Item32(ctx, "faceLevels", f, -1, &s->desc.faceLevels[f]);
      // The clamp comes before the sum, so the total that sizes mipSizes is at most 32 for each
      // face.
      if (!saving && s->desc.faceLevels[f] > GFX3D_CKPT_MAX_FACE_LEVELS) {
         Log_Message("Gfx3D: surface %" PRIu32 " face %d claims %" PRIu32 " levels; %u kept.\n",
                     id, f, s->desc.faceLevels[f], (unsigned)GFX3D_CKPT_MAX_FACE_LEVELS);
         s->desc.faceLevels[f] = GFX3D_CKPT_MAX_FACE_LEVELS;
      }
      levels += s->desc.faceLevels[f];
   }
   if (!saving) {
      free(s->mipSizes);
      // One entry is allocated even for zero levels, so a null result can only mean that memory
      // ran out.
      s->mipSizes = static_cast<Gfx3DMipSize *>(calloc(levels != 0 ? levels : 1,
                                                       sizeof(Gfx3DMipSize)));
      if (s->mipSizes == nullptr) {
         Log_Message("Gfx3D: no memory for the levels of surface %" PRIu32 ".\n", id);
         return 0;
      }
   }
   // Levels are numbered straight through all faces: two faces of 3 levels each give items 0 to 5.
   // When a surface being saved has no size array, zeros are written so that the number of items
   // still matches the face levels.
   for (uint32_t l = 0; l < levels; l++) {
      Gfx3DMipSize zero{};
      Gfx3DMipSize *m = s->mipSizes != nullptr ? &s->mipSizes[l] : &zero;
      Checkpoint_Item32(ctx, "mipWidth", sid, (int32_t)l, &m->width);
      Checkpoint_Item32(ctx, "mipHeight", sid, (int32_t)l, &m->height);
      Checkpoint_Item32(ctx, "mipDepth", sid, (int32_t)l, &m->depth);
   }
   if (!saving) {
      // This has to wait until the description and the level sizes are complete.
      Gfx3D_AccountSurface(s, true);
   }

   if (saving) {
      // Contents already held by the surface are written as they are; only without them is the
      // back end read. That buffer belongs to this call, hence owned, while savedData stays with
      // the surface.
      uint32_t size = s->savedSize;
      void *data = s->savedData;
      bool owned = false;
      if (size == 0) {
         bool failed;
         data = Gfx3D_ReadSurface(id, &size, &failed);
         owned = true;
      }
      // The size is written even when it is zero or when this kind of checkpoint leaves the
      // contents out. The restore uses it to tell an empty surface from one whose contents are
      // absent.
      Checkpoint_Item32(ctx, "contentSize", sid, -1, &size);
      int result = 1;
      if (size != 0 && ctx->kind != CHECKPOINT_KIND_SNAPSHOT_QUIET2) {
         uint64_t length = size;
         result = Checkpoint_BlockCompressed(ctx, "contents", sid, -1, &data, &length, 0, 0);
      }
      if (owned) {
         free(data);
      }
      // Any positive result becomes 1, because the callers treat everything other than 1 as the
      // end of the checkpoint.
      return result > 0 ? 1 : result;
   }

   uint32_t size = 0;
   Checkpoint_Item32(ctx, "contentSize", sid, -1, &size);
   if (size == 0) {
      return 1;
   }
   if (!Checkpoint_HasItem(ctx, "contents", sid, -1)) {
      /* A partial checkpoint carries no contents: the surface comes back empty. */
      Log_Message("Gfx3D: surface %" PRIu32 " has no contents in the checkpoint.\n", id);
      return 1;
   }
   void *data = nullptr;
   uint64_t length = 0;
   // The call is given no buffer and hands one back in data, which must then be freed or given to
   // the surface.
   int result = Checkpoint_BlockCompressed(ctx, "contents", sid, -1, &data, &length, 0, 0);
   // Tested before the general failure check, so running out of memory costs only this surface's
   // contents and the restore continues.
   if (result == CHECKPOINT_BLOCK_NO_MEMORY) {
      Log_Warning("Gfx3D: no memory for the contents of surface %" PRIu32 ".\n", id);
      return 1;
   }
   if (result <= 0) {
      return result;
   }
   // savedSize has 32 bits, so a longer block would be cut short; it is dropped instead, and so is
   // an empty one.
   if (length == 0 || length > UINT32_MAX) {
      free(data);
      return 1;
   }
   // The surface takes over the buffer. A save made while savedSize is still set writes these
   // bytes back without asking the back end.
   s->savedData = data;
   s->savedSize = (uint32_t)length;
   return 1;
}

}  // namespace

// Does the work for Gfx3D_Checkpoint, either called directly or handed to the main thread, which
// is why it takes an untyped pointer and reports through req->result. Contexts come before
// surfaces in both directions.
void
Gfx3D_CheckpointTables(void *request)
{
   auto *req = static_cast<Gfx3DCheckpointRequest *>(request);
   GfxAdapter *adapter = req->adapter;
   CheckpointCtx *ctx = req->ctx;
   Gfx3DTables *t = adapter->tables3D;
   req->result = 1;
   uint32_t id;

   if (Saving(ctx)) {
      Checkpoint_Item8(ctx, "valid", -1, -1, &t->valid);
      for (bool more = Gfx3D_NextContextId(adapter, &id, true); more;
           more = Gfx3D_NextContextId(adapter, &id, false)) {
         Gfx3DContext *c = Gfx3D_GetContext(adapter, id);
         // Pending changes are sent to the renderer before the context is written, and so before
         // any surface contents are read back further down.
         Gfx3DState_Emit(c->tracker, &c->state);
         Checkpoint_Item32(ctx, "context", -1, -1, &id);
         // The result can be ignored: the paths that return false are taken only on restore.
         Gfx3D_CheckpointContext(ctx, c);
      }
      for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
           more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
         Checkpoint_Item32(ctx, "surface", -1, -1, &id);
         int r = CheckpointSurface(adapter, ctx, id);
         if (r != 1) {
            req->result = r;
            return;
         }
      }
      return;
   }

   // A file without this item counts as valid, which also sets replayWanted.
   uint8_t valid = 1;
   if (Checkpoint_HasItem(ctx, "valid", -1, -1)) {
      Checkpoint_Item8(ctx, "valid", -1, -1, &valid);
   }
   t->valid = valid;
   if (valid != 0) {
      t->replayWanted = 1;
   }
   // Each context item announces one record, and the loop stops at the first search that finds
   // none. id is set by the successful read, so it needs no starting value.
   while (Checkpoint_Item32(ctx, "context", -1, -1, &id)) {
      Gfx3DContext *c = Gfx3D_DefineContext(adapter, id);
      if (c == nullptr) {
         Log_Message("Gfx3D: context %" PRIu32 " of the checkpoint cannot be defined; the "
                     "restore fails.\n", id);
         req->result = 0;
         return;
      }
      if (!Gfx3D_CheckpointContext(ctx, c)) {
         req->result = 0;
         return;
      }
   }
   while (Checkpoint_Item32(ctx, "surface", -1, -1, &id)) {
      int r = CheckpointSurface(adapter, ctx, id);
      if (r != 1) {
         req->result = r;
         return;
      }
   }
}

// Entry point for both directions. It settles whether there is 3D state at all, makes the tables
// if needed, and chooses the thread on which Gfx3D_CheckpointTables runs.
int
Gfx3D_Checkpoint(GfxAdapter *adapter, CheckpointCtx *ctx)
{
   if (ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET) {
      return 1;
   }
   bool saving = Saving(ctx);
   /* An adapter without tables has no 3D state to carry. */
   uint8_t has3D = saving && (adapter->regs.reg[GFX_REG_CAPABILITIES] & GFX_CAP_3D) != 0 &&
                         adapter->tables3D != nullptr
                      ? 1
                      : 0;
   // A save writes the flag even when it is 0, then stops. A restore starts from 0 and takes the
   // flag from the file, so a file without the item restores nothing and still succeeds.
   if (!Checkpoint_Item8(ctx, "has3D", -1, -1, &has3D) || has3D == 0) {
      return 1;
   }
   // Only a restore can get here without tables, since a save sets has3D only when they exist.
   if (adapter->tables3D == nullptr && !Gfx3D_CreateTables(adapter)) {
      return 0;
   }
   Gfx3DCheckpointRequest req{adapter, ctx, 0};
   /*
    * Surface contents come from the back end, on the display's thread; without
    * 3D there the save reads nothing from it and runs where it is asked (the
    * checkpoint's thread may hold what that thread waits for).
    */
   if (saving && Display_3DAvailable() && !DisplayLayer_OnMainThread()) {
      // The main thread may need the state lock before it can reach this request, so waiting with
      // the lock held could deadlock. The caller must hold it on entry, and it is taken again
      // whether or not the call ran.
      Main_SetStateLock(false);
      bool ran = MainCall_Run(&adapter->tables3D->handOff, Gfx3D_CheckpointTables, &req, 0);
      Main_SetStateLock(true);
      return ran ? req.result : 0;
   }
   Gfx3D_CheckpointTables(&req);
   return req.result;
}
