/*
 * displayRecorder3D.cpp --
 *
 *    The recording back end's three-dimensional slots (460-492): every
 *    call is recorded with its slot and integer arguments; surface sizes
 *    and contents come from the recorder's surfaces, query answers from
 *    its script and capabilities from its table (displayRecorder.h).
 */
#include "qor/display/testHelpers/displayRecorder.h"

#include <cstring>

#include "qor/display/gfx3d.h"

namespace {

// Gives the 3D slots their way to the recorder's settings; it too depends on be being the first
// member.
DisplayRecorder *
Self(DisplayBackEnd *be)
{
   return reinterpret_cast<DisplayRecorder *>(be);
}

void
Record(DisplayBackEnd *be, int slot, std::vector<int64_t> args = {})
{
   DisplayRecorder_Record(be, slot, std::move(args));
}

// Records a float as its exact bit pattern, so tests compare without rounding: 1.0f gives
// 1065353216. The pattern is widened from unsigned, so -1.0f gives 3212836864 and not a negative
// number.
int64_t
Bits(float f)
{
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

// Serves the slots for which the number alone is recorded. Slot is a template parameter because a
// plain function pointer in the table has no other way to know which slot it fills.
template <int Slot>
void
Generic(DisplayBackEnd *be, const void *const *)
{
   Record(be, Slot);
}

// The entries are matched to the members of Gfx3DBackEndOps by position, so an entry added,
// dropped or moved here shifts the ones after it. The lambdas capture nothing, which lets them
// convert to function pointers; what they need from the recorder they reach through be.
const Gfx3DBackEndOps kOps = {
   [](DisplayBackEnd *be, uint32_t cid) { Record(be, 460, {cid}); },
   [](DisplayBackEnd *be, uint32_t cid) { Record(be, 461, {cid}); },
   [](DisplayBackEnd *be, const Gfx3DSurfaceDesc *d, const Gfx3DMipSize *sizes) {
      Record(be, 462, {d->surfaceId, d->words[0], d->words[1], sizes != nullptr ? 1 : 0});
   },
   [](DisplayBackEnd *be, uint32_t sid) { Record(be, 463, {sid}); },
   Generic<464>,
   Generic<465>,
   Generic<466>,
   [](DisplayBackEnd *be, uint32_t cid, uint32_t n, const Gfx3DStatePair *l) {
      // The list is flattened behind the context and the count, giving 2 + 2n values: two pairs
      // make six.
      std::vector<int64_t> args{cid, n};
      for (uint32_t i = 0; i < n; i++) {
         args.push_back(l[i].state);
         args.push_back(l[i].value);
      }
      Record(be, 467, std::move(args));
   },
   [](DisplayBackEnd *be, const Gfx3DRenderTargetCmd *c) {
      Record(be, 468, {c->contextId, c->type, c->surfaceId, c->face, c->mipmap});
   },
   Generic<469>,
   Generic<470>,
   Generic<471>,
   [](DisplayBackEnd *be, uint32_t cid, uint32_t n, const Gfx3DStageState *l) {
      // Three values for each entry here, so two entries make eight values in all.
      std::vector<int64_t> args{cid, n};
      for (uint32_t i = 0; i < n; i++) {
         args.push_back(l[i].stage);
         args.push_back(l[i].name);
         args.push_back(l[i].value);
      }
      Record(be, 472, std::move(args));
   },
   [](DisplayBackEnd *be, const Gfx3DTransformCmd *c) {
      // Of the matrix only the first element is recorded.
      Record(be, 473, {c->contextId, c->type, Bits(c->matrix[0])});
   },
   [](DisplayBackEnd *be, const Gfx3DDepthRangeCmd *c) {
      Record(be, 474, {c->contextId, Bits(c->min), Bits(c->max)});
   },
   [](DisplayBackEnd *be, const Gfx3DMaterialCmd *c) {
      Record(be, 475, {c->contextId, c->face, c->data[0]});
   },
   [](DisplayBackEnd *be, const Gfx3DLightDataCmd *c) {
      Record(be, 476, {c->contextId, c->index, c->data[0]});
   },
   [](DisplayBackEnd *be, const Gfx3DLightEnabledCmd *c) {
      Record(be, 477, {c->contextId, c->index, c->enabled});
   },
   [](DisplayBackEnd *be, const Gfx3DRectCmd *c) {
      Record(be, 478, {c->contextId, c->rect.x, c->rect.y, c->rect.width, c->rect.height});
   },
   [](DisplayBackEnd *be, const Gfx3DClipPlaneCmd *c) {
      Record(be, 479, {c->contextId, c->index, Bits(c->plane[0])});
   },
   [](DisplayBackEnd *be, uint32_t a, uint32_t b, uint32_t c) { Record(be, 480, {a, b, c}); },
   Generic<481>,
   [](DisplayBackEnd *be, const Gfx3DSetShaderCmd *c) {
      Record(be, 482, {c->contextId, c->type, c->shaderId});
   },
   [](DisplayBackEnd *be, const Gfx3DShaderConstCmd *c) {
      Record(be, 483, {c->contextId, c->reg, c->shaderType, c->constType, c->value[0]});
   },
   Generic<484>,
   Generic<485>,
   [](DisplayBackEnd *be, const Gfx3DRectCmd *c) {
      Record(be, 486, {c->contextId, c->rect.x, c->rect.y, c->rect.width, c->rect.height});
   },
   Generic<487>,
   Generic<488>,
   [](DisplayBackEnd *be, Gfx3DQuery *q) {
      // Taken by reference, because each query uses up one answer of the script. With {0, 0} and
      // {1, 7} queued, three queries get {0, 0}, {1, 7} and then the default {1, 0}.
      auto &answers = Self(be)->settings.queryAnswers;
      uint32_t state = 1, result = 0;
      if (!answers.empty()) {
         state = answers.front().first;
         result = answers.front().second;
         answers.erase(answers.begin());
      }
      q->result.state = state;
      q->result.result = result;
      Record(be, 489, {q->contextId, q->waitFlag, state, result});
   },
   [](DisplayBackEnd *be, const Gfx3DSurfaceSizeCmd *c) {
      auto &surfaces = Self(be)->settings.surfaces;
      // Looked up with find, so asking the size of an unknown surface answers 0 without creating
      // it.
      auto it = surfaces.find(c->surfaceId);
      *c->size = it == surfaces.end() ? 0 : (uint32_t)it->second.size();
      Record(be, 490, {c->surfaceId, *c->size});
   },
   [](DisplayBackEnd *be, const Gfx3DSurfaceDataCmd *c) {
      // The index operator creates an empty surface for an unknown id, whatever the direction.
      auto &bytes = Self(be)->settings.surfaces[c->surfaceId];
      if (c->direction == GFX3D_INTO_BACKEND) {
         const uint8_t *p = static_cast<const uint8_t *>(c->buffer);
         // An upload replaces the whole contents, so the size follows it: 16 bytes sent to a
         // 64-byte surface leave slot 490 answering 16.
         bytes.assign(p, p + c->size);
      } else if (c->direction == GFX3D_OUT_OF_BACKEND && !bytes.empty()) {
         // Copies the smaller of the two sizes; the rest of the caller's buffer is left as it was.
         memcpy(c->buffer, bytes.data(), bytes.size() < c->size ? bytes.size() : c->size);
      }
      Record(be, 491, {c->surfaceId, c->size, c->direction});
   },
   Generic<492>,
   [](DisplayBackEnd *be, uint32_t index, uint32_t *value) {
      // This query leaves no trace in the calls. For an index that is absent it returns false and
      // does not touch value.
      auto &caps = Self(be)->settings.devCaps;
      auto it = caps.find(index);
      if (it == caps.end()) {
         return false;
      }
      *value = it->second;
      return true;
   },
};

}  // namespace

const Gfx3DBackEndOps *
DisplayRecorder_Ops3D(void)
{
   // One constant table serves all recorders, since it holds no state of its own.
   return &kOps;
}
