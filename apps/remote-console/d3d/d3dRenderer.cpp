/*
 * d3dRenderer.cpp --
 *
 *    The Direct3D 9 renderer's handlers and their translation tables (see
 *    d3dRenderer.h).
 */
#include "remote-console/d3d/d3dRenderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "remote-console/d3d/d3dFormat.h"
#include "remote-console/d3d/d3dPresenter.h"
#include "remote-console/d3d/d3dTransfer.h"

namespace {

/* The guest's render-state ids 0-96 and the Direct3D states they set (0: ignored). */
const uint16_t renderStates[97] = {
   0,   7,   14,  15,  26,  27,  28,  29,  52,  137, 143, 156, 157, 57,  58,  59,  36,
   37,  38,  154, 155, 166, 158, 159, 160, 34,  139, 152, 35,  8,   9,   0,   19,  20,
   171, 22,  23,  25,  56,  53,  54,  55,  24,  0,   0,   0,   48,  168, 141, 145, 146,
   147, 148, 60,  142, 174, 193, 185, 189, 186, 187, 188, 151, 175, 195, 194, 0,   16,
   136, 128, 129, 130, 131, 132, 133, 134, 135, 198, 199, 200, 201, 202, 203, 204, 205,
   161, 162, 167, 170, 176, 190, 191, 192, 206, 207, 208, 209,
};
// Indexed by the guest's transform type. Types 2 and 3 keep their numbers as view and projection,
// 4 to 11 become the texture matrices 16 to 23, and 1, 12, 13 and 14 become the world matrices 256
// to 259.
const uint16_t transforms[D3D_TRANSFORMS] = {0,  256, 2,  3,  16,  17,  18, 19,
                                             20, 21,  22, 23, 257, 258, 259};
// Guest light types 2 and 3 both become the Direct3D type 2. OpSetLightData rejects types above 4
// before it indexes this table.
const uint8_t lightTypes[5] = {0, 1, 2, 2, 3};
/* The guest's texture operations 0-26 as Direct3D operations. */
const uint8_t textureOps[27] = {0,  1,  2,  3,  4,  7,  8,  10, 13, 12, 16, 14, 5, 6,
                                22, 24, 15, 9,  11, 17, 18, 19, 20, 21, 23, 25, 26};
// Indexed by the argument with its two modifier bits removed; TranslateArg refuses indices above 5
// and puts the modifiers back.
const uint8_t textureArgs[6] = {0, 3, 1, 0, 2, 4};
// The generation mode occupies the upper 16 bits of the Direct3D state and the coordinate set the
// lower 16, so an entry can be OR-ed with a set number without disturbing it.
const uint32_t coordGeneration[5] = {0, 0x20000, 0x10000, 0x30000, 0x40000};

// The texture-state names that SetTextureStateOne cannot pass through the tables alone: a binding
// takes a surface id, the transform flags are recomputed, and the two coordinate names share one
// Direct3D state, 11.
enum : uint32_t { TS_BIND = 1, TS_COORD_INDEX = 14, TS_TRANSFORM_FLAGS = 15, TS_COORD_GEN = 16 };
/* Texture-state names 1-29: the target (stage states below 100, sampler states + 100). */
const uint8_t textureTargets[30] = {
   0,  0,  1,  2,   3,   4,   5,   6,   101, 102, 107, 105, 106, 104, 11,
   24, 11, 7,  8,   9,   10,  109, 108, 110, 103, 111, 22,  23,  26,  27,
};

// The guest gives the alpha reference as a float from 0 to 1, while Direct3D 9 takes an integer
// from 0 to 255.
const float alphaRefScale = 255.0f;

/* Direct3D defaults of a new context. */
struct StateDefault {
   uint16_t state;
   // Float states hold the bit pattern of the float here, because SetRenderState takes a 32-bit
   // integer for every state.
   uint32_t value;
};

// Copies the bits and does not convert the number: 1.0f gives 0x3F800000, not 1. The memcpy avoids
// the undefined behaviour of reading a float through an integer pointer.
uint32_t
FloatBits(float f)
{
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

float
BitsFloat(uint32_t u)
{
   float f;
   memcpy(&f, &u, 4);
   return f;
}

// Builds the list of state and value pairs that SetDefaults writes to the device. The two runs of
// eight consecutive states, 128 to 135 and 198 to 205, are generated by loops; all others are
// spelled out. A state that a guest may change but that is absent here would keep whatever value
// the device had before.
std::vector<StateDefault>
RenderStateDefaults()
{
   const uint32_t one = FloatBits(1.0f), zero = 0;
   std::vector<StateDefault> d = {
      {7, 1},    {8, 3},    {9, 2},    {14, 1},   {15, 0},   {16, 1},   {19, 2},   {20, 1},
      {22, 3},   {23, 4},   {24, 0},   {25, 8},   {26, 0},   {27, 0},   {28, 0},   {29, 0},
      {34, 0},   {35, 0},   {36, zero}, {37, one}, {38, one}, {48, 0},  {52, 0},   {53, 1},
      {54, 1},   {55, 1},   {56, 8},   {57, 0},   {58, 0xFFFFFFFF}, {59, 0xFFFFFFFF},
      {60, 0xFFFFFFFF},
   };
   for (uint16_t s = 128; s <= 135; s++) {
      d.push_back({s, 0});
   }
   const StateDefault more[] = {
      {136, 1}, {137, 1}, {139, 0}, {140, 0}, {141, 1}, {142, 1}, {143, 0}, {145, 1},
      {146, 2}, {147, 0}, {148, 0}, {151, 0}, {152, 0}, {154, FloatBits(64.0f)},
      {155, one}, {156, 0}, {157, 0}, {158, one}, {159, zero}, {160, zero}, {161, 1},
      {162, 0xFFFFFFFF}, {163, 0}, {165, 0}, {166, FloatBits(64.0f)}, {167, 0}, {168, 0xF},
      {170, zero}, {171, 1}, {172, 3}, {173, 1}, {174, 0}, {175, zero}, {176, 0},
      {178, one}, {179, one}, {180, zero}, {181, zero}, {182, one}, {183, zero}, {184, 0},
      {185, 0}, {186, 1}, {187, 1}, {188, 1}, {189, 8}, {190, 0xF}, {191, 0xF}, {192, 0xF},
      {193, 0xFFFFFFFF}, {194, 0}, {195, zero},
   };
   d.insert(d.end(), std::begin(more), std::end(more));
   for (uint16_t s = 198; s <= 205; s++) {
      d.push_back({s, 0});
   }
   const StateDefault last[] = {{206, 0}, {207, 2}, {208, 1}, {209, 1}};
   d.insert(d.end(), std::begin(last), std::end(last));
   return d;
}

/* Sampler states 1-13 of a new context. */
const uint32_t samplerDefaults[D3D_SAMPLER_STATES] = {1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};

// Direct3D 9 numbers the vertex texture samplers from 257, apart from the pixel samplers 0 to 15.
// Guest stage 16 therefore becomes 257 and stage 19 becomes 260.
uint32_t
SamplerIndex(uint32_t stage)
{
   return stage < 16 ? stage : 257 + (stage - 16);
}

IDirect3DDevice9 *
Dev(D3DRenderer *r)
{
   return r->backend.device->device;
}

// The cast adjusts nothing, so a handler may only be called with the address of a D3DRenderer made
// by D3DRenderer_Create.
D3DRenderer *
R(Renderer3D *r)
{
   return reinterpret_cast<D3DRenderer *>(r);
}

// Declares the local r from a parameter that must be named self; handlers that need no renderer
// state leave it out.
#define SELF D3DRenderer *r = R(self)

template <class T>
T *
Get(IdTable *table, uint32_t id)
{
   return table != nullptr ? static_cast<T *>(IdTable_Get(table, id)) : nullptr;
}

/* The device is only used while it is not lost for good. */
D3DContext *
Applied(D3DRenderer *r, uint32_t cid)
{
   // Looks the context up and makes it current on the device before returning it, so that a
   // handler can issue device calls at once. A null result means an unknown id, and then the
   // device has not been touched. Handlers that only record values use D3DRenderer_Context instead
   // and leave the device work to the next apply.
   D3DContext *ctx = D3DRenderer_Context(r, cid);
   if (ctx != nullptr) {
      D3DRenderer_ApplyContext(cid, r);
   }
   return ctx;
}

// Puts the context's recorded targets on the device. Slot 0 of renderTargets is the depth surface
// and slots from 2 on are the colour targets, so device target i comes from slot 2 + i. Setting
// target 0 makes Direct3D reset the viewport and scissor rectangle, which is why
// D3DRenderer_ApplyContext sends both again after this call.
void
BindRenderTargets(D3DRenderer *r, D3DContext *ctx)
{
   IDirect3DDevice9 *dev = Dev(r);
   // The device's own limit decides how many targets are set, kept between 1 and 8 so that target
   // 0 is handled even if the capability reads 0.
   uint32_t slots = std::clamp(r->backend.device->caps.NumSimultaneousRTs, 1u, 8u);
   for (uint32_t i = 0; i < slots; i++) {
      const SurfaceImage &image = ctx->renderTargets[2 + i];
      D3DSurface *s = D3DRenderer_Surface(r, image.sid);
      IDirect3DSurface9 *level = nullptr;
      if (s != nullptr && D3DSurface_MakeRenderTarget(r->backend.device, s)) {
         level = D3DSurface_GetLevelSurface(s, &image);
      }
      if (level != nullptr) {
         dev->SetRenderTarget(i, level);
         // The device holds its own reference to a bound target, so the one obtained with the
         // level surface is given up here.
         level->Release();
         continue;
      }
      if (i > 0) {
         dev->SetRenderTarget(i, nullptr);
         continue;
      }
      /* Target 0 is never empty: a dummy of the depth surface's size stands in. */
      MipSize size = {1, 1, 1};
      D3DSurface *depth = D3DRenderer_Surface(r, ctx->renderTargets[0].sid);
      if (depth != nullptr) {
         D3DSurface_ImageSize(depth, &ctx->renderTargets[0], &size);
      }
      // The dummy is kept in the context and reused as long as the size matches. With a 640 x 480
      // depth surface it is 640 x 480, and without one it is 1 x 1; a change of depth surface to
      // another size replaces it.
      if (ctx->dummyTarget != nullptr &&
          (ctx->dummyWidth != size.width || ctx->dummyHeight != size.height)) {
         ctx->dummyTarget->Release();
         ctx->dummyTarget = nullptr;
      }
      if (ctx->dummyTarget == nullptr &&
          SUCCEEDED(dev->CreateRenderTarget(size.width, size.height, D3DFMT_A8R8G8B8, 0, 0, 0,
                                            &ctx->dummyTarget, nullptr))) {
         ctx->dummyWidth = size.width;
         ctx->dummyHeight = size.height;
      }
      dev->SetRenderTarget(0, ctx->dummyTarget);
   }
   const SurfaceImage &di = ctx->renderTargets[0];
   D3DSurface *ds = di.sid == UINT32_MAX ? nullptr : D3DRenderer_Surface(r, di.sid);
   IDirect3DSurface9 *depth = nullptr;
   if (ds != nullptr && ds->kind == SURFACE_KIND_DEPTH_STENCIL) {
      depth = static_cast<IDirect3DSurface9 *>(ds->object);
      if (depth != nullptr) {
         // The surface keeps the reference it owns. The extra one taken here balances the Release
         // below, which the texture branch needs for the level surface it obtains.
         depth->AddRef();
      }
   } else if (ds != nullptr && ds->kind == SURFACE_KIND_TEXTURE) {
      depth = D3DSurface_GetLevelSurface(ds, &di);
   }
   // A null surface is passed on purpose when the context has no usable depth surface; otherwise
   // the depth buffer of an earlier context would stay bound.
   dev->SetDepthStencilSurface(depth);
   if (depth != nullptr) {
      depth->Release();
   }
}

// Writes the initial state of a new context to the device and mirrors in the context what is later
// replayed or merged: samplers, coordinate indices and the material. The context must already be
// current, or the defaults would overwrite the state of another one.
void
SetDefaults(D3DRenderer *r, D3DContext *ctx)
{
   IDirect3DDevice9 *dev = Dev(r);
   // Built at the first call and then shared by all contexts, as the values do not depend on the
   // context.
   static const std::vector<StateDefault> states = RenderStateDefaults();
   for (const StateDefault &d : states) {
      dev->SetRenderState(d.state, d.value);
   }
   for (uint32_t stage = 0; stage < 8; stage++) {
      // Only stage 0 starts with an active colour operation, 4; the other stages start with 1,
      // which disables them. State 11 gives each stage the coordinate set of its own number, and
      // texCoordIndex records the same value because SetTextureStateOne later changes only half of
      // it.
      const StateDefault stageStates[] = {
         {1, stage == 0 ? 4u : 1u}, {2, 2}, {3, 1}, {4, 1}, {5, 0}, {6, 1}, {7, 0}, {8, 0},
         {9, 0}, {10, 0}, {11, stage}, {22, 0}, {23, 0}, {24, 0}, {26, 1}, {27, 1}, {28, 1},
         {32, 0xFFFFFFFF},
      };
      for (const StateDefault &d : stageStates) {
         dev->SetTextureStageState(stage, d.state, d.value);
      }
      ctx->texCoordIndex[stage] = stage;
   }
   for (uint32_t s = 0; s < D3D_SAMPLERS; s++) {
      dev->SetTexture(SamplerIndex(s), nullptr);
      for (uint32_t t = 0; t < D3D_SAMPLER_STATES; t++) {
         // Direct3D numbers sampler states from 1 while the cache counts from 0, hence t + 1 here
         // and t in the line below.
         dev->SetSamplerState(SamplerIndex(s), t + 1, samplerDefaults[t]);
         ctx->samplers[s][t] = samplerDefaults[t];
      }
   }
   D3DMATRIX identity = {};
   for (int i = 0; i < 4; i++) {
      identity.m[i][i] = 1.0f;
   }
   for (uint32_t t : {2u, 3u, 256u, 257u, 258u, 259u}) {
      dev->SetTransform(t, &identity);
   }
   for (uint32_t l = 0; l < 8; l++) {
      dev->LightEnable(l, 0);
   }
   ctx->material = {};
   dev->SetMaterial(&ctx->material);
   dev->SetVertexShader(nullptr);
   dev->SetPixelShader(nullptr);
   // One array of zeros serves both shader types. It is sized by D3D_FLOAT_CONSTANTS, so
   // D3D_PIXEL_FLOAT_CONSTANTS must not be larger.
   static const float zeros[D3D_FLOAT_CONSTANTS * 4] = {};
   static const int32_t intZeros[D3D_INT_CONSTANTS * 4] = {};
   static const int32_t boolZeros[D3D_BOOL_CONSTANTS] = {};
   for (bool pixel : {false, true}) {
      dev->SetShaderConstant(pixel, 'F', 0, zeros,
                             pixel ? D3D_PIXEL_FLOAT_CONSTANTS : D3D_FLOAT_CONSTANTS);
      dev->SetShaderConstant(pixel, 'I', 0, intZeros, D3D_INT_CONSTANTS);
      dev->SetShaderConstant(pixel, 'B', 0, boolZeros, D3D_BOOL_CONSTANTS);
   }
}

// Defining an id that is in use replaces its context: the old one is destroyed first, then the
// same slot is zeroed and initialised. A null id or a table that cannot hold the id leaves
// everything unchanged.
void
OpContextDefine(Renderer3D *self, const uint32_t *cid)
{
   SELF;
   IdTable *t = r->backend.contexts;
   if (cid == nullptr || !IdTable_Reserve(t, *cid)) {
      return;
   }
   D3DContext *old = Get<D3DContext>(t, *cid);
   if (old != nullptr) {
      D3DContext_Destroy(old);
   }
   IdTable_SetPresent(t, *cid, true);
   D3DContext *ctx = static_cast<D3DContext *>(IdTable_Slot(t, *cid));
   memset(ctx, 0, sizeof *ctx);
   if (!D3DContext_Init(ctx, *cid, r->backend.device)) {
      // The slot was marked present before the initialisation, so a failure has to take the mark
      // back; otherwise later commands would find a half-built context.
      IdTable_SetPresent(t, *cid, false);
      return;
   }
   // The state is saved before the first apply, since D3DRenderer_ApplyContext hands the context's
   // stateBlock to D3DDevice_BeginUse. The defaults come last, when the device belongs to this
   // context.
   D3DContext_SaveState(ctx);
   D3DRenderer_ApplyContext(*cid, r);
   SetDefaults(r, ctx);
}

void
OpContextDestroy(Renderer3D *self, uint32_t cid)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cid);
   if (ctx != nullptr) {
      D3DContext_Destroy(ctx);
      IdTable_SetPresent(r->backend.contexts, cid, false);
   }
}

// As with contexts, a second definition of an id destroys the old surface and reuses its slot,
// which is already marked present. The slot is zeroed before D3DSurface_Define fills it, so no
// pointer of the old surface survives.
void
OpSurfaceDefine(Renderer3D *self, uint32_t sid, const SurfaceDefinition *def,
                const MipSize *sizes, uint32_t count)
{
   SELF;
   IdTable *t = r->backend.surfaces;
   if (def == nullptr || !IdTable_Reserve(t, sid)) {
      return;
   }
   D3DSurface *s = Get<D3DSurface>(t, sid);
   if (s != nullptr) {
      D3DSurface_Destroy(s);
   } else {
      IdTable_SetPresent(t, sid, true);
   }
   s = static_cast<D3DSurface *>(IdTable_Slot(t, sid));
   memset(s, 0, sizeof *s);
   D3DSurface_Define(r->backend.device, s, def, sizes, count);
}

void
OpSurfaceDestroy(Renderer3D *self, uint32_t sid)
{
   SELF;
   D3DSurface *s = D3DRenderer_Surface(r, sid);
   if (s == nullptr) {
      return;
   }
   IdTable *ct = r->backend.contexts;
   for (uint32_t id = 0; ct != nullptr && id < ct->count; id++) {
      D3DContext *ctx = Get<D3DContext>(ct, id);
      if (ctx == nullptr) {
         continue;
      }
      if ((s->usage & D3DUSAGE_RENDERTARGET) && ctx->renderTargets[2].sid == sid) {
         ctx->renderTargets[2].sid = UINT32_MAX;
      }
      if (s->usage & D3DUSAGE_DEPTHSTENCIL) {
         for (uint32_t slot : {0u, 1u}) {
            if (ctx->renderTargets[slot].sid == sid) {
               ctx->renderTargets[slot].sid = UINT32_MAX;
            }
         }
      }
   }
   // This has to come after the loop over the contexts, which still reads the surface's usage
   // flags. The id is marked absent last, once the object is gone and the slot is zeroed.
   D3DSurface_Destroy(s);
   memset(s, 0, sizeof *s);
   IdTable_SetPresent(r->backend.surfaces, sid, false);
}

// Clears colour, depth and stencil in the given rectangles. Surfaces of the plain kind are filled
// directly with ColorFill; whatever is left in the flags goes through the device's Clear, which
// needs the context applied.
void
OpClear(Renderer3D *self, const Cmd3DClear *cmd, uint32_t count, const Rect3D *rects)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   D3DRECT9 onStack[255 / sizeof(D3DRECT9)];
   std::vector<D3DRECT9> onHeap;
   D3DRECT9 *list = onStack;
   // The stack array has 255 / 16 = 15 entries. Fifteen rectangles take 240 bytes and stay on it;
   // sixteen take 256 and go to the heap.
   if ((size_t)count * sizeof(D3DRECT9) > 255) {
      onHeap.resize(count);
      list = onHeap.data();
   }
   for (uint32_t i = 0; i < count; i++) {
      // The guest gives a position and a size, Direct3D wants edges with the right and bottom ones
      // exclusive: x 4 and width 3 become 4 and 7.
      list[i] = {rects[i].x, rects[i].y, rects[i].x + rects[i].width,
                 rects[i].y + rects[i].height};
   }
   uint32_t flags = cmd->flags & (D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL);
   if (flags & D3DCLEAR_TARGET) {
      uint32_t used = 0, plain = 0;
      for (uint32_t i = 2; i < D3D_RENDER_TARGET_SLOTS; i++) {
         const SurfaceImage &image = ctx->renderTargets[i];
         D3DSurface *s = image.sid == UINT32_MAX ? nullptr : D3DRenderer_Surface(r, image.sid);
         if (s == nullptr) {
            continue;
         }
         used++;
         if (s->kind != SURFACE_KIND_PLAIN || s->object == nullptr) {
            continue;
         }
         plain++;
         IDirect3DSurface9 *surface = static_cast<IDirect3DSurface9 *>(s->object);
         for (uint32_t k = 0; k < count; k++) {
            Dev(r)->ColorFill(surface, &list[k], cmd->colour);
         }
      }
      // The colour flag is dropped only when each bound colour target was plain and so has been
      // filled already. With a mixture it stays, because the other targets still need the device's
      // Clear.
      if (used != 0 && used == plain) {
         flags &= ~D3DCLEAR_TARGET;
      }
   }
   if (flags != 0) {
      D3DRenderer_ApplyContext(cmd->cid, r);
      // Direct3D takes a zero count together with a null list as a clear of the whole viewport, so
      // an empty list must not be passed as a pointer.
      Dev(r)->Clear(count, count != 0 ? list : nullptr, flags, cmd->colour, cmd->depth,
                    cmd->stencil);
   }
}

// Does nothing, because presents reach the sinks through D3DRenderer_PresentToSink and
// D3DRenderer_PresentFinish.
void
OpPresent(Renderer3D *, const SurfaceImage *, uint32_t, const PresentRect *)
{
}

// Chooses the memory layout of the framebuffer from its colour depth. Depths 3, 6 and 8 share one
// descriptor; a depth outside the list ends the console, so no value is returned for it.
const FormatDescriptor *
FramebufferDescriptor(uint32_t depth)
{
   switch (depth) {
   case 32: return SurfaceFormat_Descriptor(2);
   case 24: return SurfaceFormat_Descriptor(1);
   case 16: return SurfaceFormat_Descriptor(3);
   case 15: return SurfaceFormat_Descriptor(4);
   case 3: case 6: case 8: return SurfaceFormat_Descriptor(11);
   default:
      Panic_ConsoleAbort("ASSERT %s:%d read-back into a framebuffer of depth %u\n", __FILE__,
                         __LINE__, depth);
   }
}

// Copies boxes of a surface into framebuffer memory. The surface is first read into a temporary
// image, then Image_CopyBoxes moves the boxes between the two layouts. Surfaces that are neither
// textures nor render targets, and block-compressed formats, are skipped.
void
OpSurfaceReadback(Renderer3D *self, const ReadbackRequest *req, const PresentRect *boxes)
{
   SELF;
   D3DSurface *s = D3DRenderer_Surface(r, req->sid);
   if (s == nullptr || (s->kind != SURFACE_KIND_TEXTURE && s->kind != SURFACE_KIND_RENDER_TARGET) ||
       D3DFormat_IsBlock(s->format)) {
      return;
   }
   DISPLAY_VERIFY(req->memory != nullptr);
   MemoryImage src = {};
   if (!D3DSurface_ReadBack(s, false, &src)) {
      return;
   }
   MemoryImage dst = {FramebufferDescriptor(req->depth), {req->width, req->height, 1}, req->pitch,
                      req->memory};
   std::vector<CopyBox> list(req->boxCount);
   for (uint32_t i = 0; i < req->boxCount; i++) {
      const PresentRect &b = boxes[i];
      // The box position is the place in the framebuffer and srcX, srcY the place in the surface.
      // Both images are flat, so z is 0 and the depth 1.
      list[i] = {(uint32_t)b.x, (uint32_t)b.y, 0, (uint32_t)b.width, (uint32_t)b.height, 1,
                 (uint32_t)b.srcX, (uint32_t)b.srcY, 0};
   }
   CopyBoxList boxList = {req->boxCount, list.data()};
   Image_CopyBoxes(&src, &dst, &boxList);
   // D3DSurface_ReadBack hands over the memory of the temporary image, and this function has to
   // free it.
   free(src.address);
}

/* The value a render state gets, false when the triple is skipped. */
bool
TranslateRenderState(D3DContext *ctx, uint32_t id, uint32_t value, uint32_t *state, uint32_t *out)
{
   // The range check must come first, as it guards the table index. A zero entry marks a guest
   // state with no Direct3D counterpart.
   if (id >= 97 || renderStates[id] == 0) {
      return false;
   }
   *state = renderStates[id];
   *out = value;
   switch (id) {
   case 1: *out = value != 0 ? 1 : 0; break;
   case 28: {
      // The low 16 bits carry the fog function and the next 8 bits the kind of fog, which selects
      // the state to write. 0x00010003 sets state 140 to 3, 0x00000002 sets state 35 to 2, and a
      // function outside 1 to 3 turns into 0.
      uint32_t function = value & 0xFFFF;
      *out = function >= 1 && function <= 3 ? function : 0;
      uint32_t type = (value >> 16) & 0xFF;
      *state = type == 1 ? 140 : 35;
      break;
   }
   case 29: *out = value & 0xFFFF; break;
   case 32: case 33: case 94: case 95:
      // Blend factors up to 11 have the same numbers on both sides; 12 and 13 become 14 and 15.
      // Larger values skip the pair, so the device keeps its earlier factor.
      if (value > 13) {
         return false;
      }
      *out = value == 12 ? 14 : value == 13 ? 15 : value;
      break;
   // The value arrives as the bits of a float, and the cast drops the fraction: 0.5 gives 127.5
   // and so 127.
   case 42: *out = (uint32_t)(BitsFloat(value) * alphaRefScale); break;
   // Remembered as well as sent, because D3DRenderer_ApplyContext writes the scissor switch again
   // together with the rectangle.
   case 55: ctx->scissorEnable = value; break;
   // The guest sends a gamma value as float bits; Direct3D only has a switch. 1.0 turns it off and
   // any other value, such as 2.2, turns it on. The result is kept in the context for the replay
   // after a change of device owner.
   case 65:
      *out = BitsFloat(value) != 1.0f ? 1 : 0;
      ctx->srgbWrite = *out;
      break;
   default: break;
   }
   return true;
}

void
OpSetRenderState(Renderer3D *self, uint32_t cid, uint32_t count, const RenderStatePair *pairs)
{
   SELF;
   D3DContext *ctx = Applied(r, cid);
   if (ctx == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < count; i++) {
      uint32_t state, value;
      if (TranslateRenderState(ctx, pairs[i].state, pairs[i].value, &state, &value)) {
         Dev(r)->SetRenderState(state, value);
      }
   }
}

// Only records the target; the device sees it at the next apply. A command that repeats the
// current surface, face and mipmap does not mark the targets dirty, which saves a rebind and the
// viewport and scissor calls that follow one.
void
OpSetRenderTarget(Renderer3D *self, const Cmd3DSetRenderTarget *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr || cmd->type >= D3D_RENDER_TARGET_SLOTS) {
      return;
   }
   SurfaceImage &slot = ctx->renderTargets[cmd->type];
   if (slot.sid != cmd->target.sid || slot.face != cmd->target.face ||
       slot.mipmap != cmd->target.mipmap) {
      slot = cmd->target;
      ctx->targetsDirty = true;
   }
}

void
OpSurfaceCopy(Renderer3D *self, const Cmd3DSurfaceCopy *cmd, uint32_t count, const CopyBox *boxes)
{
   SELF;
   D3DSurface *src = D3DRenderer_Surface(r, cmd->src.sid);
   D3DSurface *dst = D3DRenderer_Surface(r, cmd->dst.sid);
   if (src == nullptr || dst == nullptr) {
      return;
   }
   CopyBoxList list = {count, const_cast<CopyBox *>(boxes)};
   D3DSurface_CopyImage(r->backend.device, src, dst, &cmd->src, &cmd->dst, &list, nullptr);
}

void
OpSurfaceStretchBlt(Renderer3D *self, const Cmd3DStretchBlt *cmd)
{
   SELF;
   D3DSurface *src = D3DRenderer_Surface(r, cmd->src.sid);
   D3DSurface *dst = D3DRenderer_Surface(r, cmd->dst.sid);
   if (src != nullptr && dst != nullptr) {
      D3DSurface_StretchCopy(r->backend.device, src, dst, &cmd->src, &cmd->dst, &cmd->srcBox,
                             &cmd->dstBox, cmd->mode);
   }
}

void
OpSurfaceDma(Renderer3D *self, const Cmd3DSurfaceDma *cmd, uint32_t count, const CopyBox *boxes)
{
   SELF;
   D3DSurface *s = D3DRenderer_Surface(r, cmd->host.sid);
   if (s == nullptr) {
      return;
   }
   CopyBoxList list = {count, const_cast<CopyBox *>(boxes)};
   D3DSurface_Dma(r->backend.device, s, cmd->direction, &cmd->guest, &cmd->host, &list,
                  &cmd->suffix);
}

// Translates a texture argument: the low part goes through the table, and the two modifier bits
// change places, guest 0x20 becoming 0x10 and guest 0x10 becoming 0x20. For example 0x22 has the
// low part 2, which maps to 1, and gives 0x11. An unknown low part clears ok, and the caller then
// sends nothing.
uint32_t
TranslateArg(uint32_t value, bool *ok)
{
   uint32_t low = value & ~0x30u;
   if (low > 5) {
      *ok = false;
      return 0;
   }
   uint32_t out = textureArgs[low];
   if (value & 0x20) {
      out |= 0x10;
   }
   if (value & 0x10) {
      out |= 0x20;
   }
   return out;
}

// Applies one texture-state triple in one of three ways: a surface binding, a sampler state, or a
// stage state whose value may need translation. The context must be current. Invalid names or
// values are dropped and leave the earlier state in place.
void
SetTextureStateOne(D3DRenderer *r, D3DContext *ctx, const TextureStateTriple &t)
{
   IDirect3DDevice9 *dev = Dev(r);
   uint32_t stage = t.stage;
   if (stage >= 20 || t.name < 1 || t.name > 29) {
      return;   /* stages 16-19 are the vertex samplers; others are skipped */
   }
   uint32_t index = SamplerIndex(stage);
   if (t.name == TS_BIND) {
      IPlatD3dUnknown *object = nullptr;
      // UINT32_MAX unbinds the sampler. An unknown surface, or one that cannot be made a texture,
      // returns early and leaves the previous binding as it is.
      if (t.value != UINT32_MAX) {
         D3DSurface *s = D3DRenderer_Surface(r, t.value);
         if (s == nullptr || !D3DSurface_MakeTexture(r->backend.device, s)) {
            return;
         }
         object = s->object;
      }
      if (stage < D3D_TEXTURE_STAGES) {
         ctx->boundTextures[stage] = object;
      }
      dev->SetTexture(index, object);
      return;
   }
   uint32_t target = textureTargets[t.name];
   if (target > 100) {
      uint32_t value = t.value;
      // Name 25 is a gamma value in float bits and becomes an on/off switch, as for the render
      // target: 1.0 means off.
      if (t.name == 25) {
         value = BitsFloat(t.value) != 1.0f ? 1 : 0;
      }
      dev->SetSamplerState(index, target - 100, value);
      // The cache keeps the translated value, since D3DRenderer_ApplyContext replays it directly.
      // Name 8 has the target 101, so it sets sampler state 1 and is stored at index 0.
      ctx->samplers[stage][target - 101] = value;
      return;
   }
   DISPLAY_VERIFY(target != 0);
   uint32_t value = t.value;
   bool ok = true;
   switch (t.name) {
   case 2: case 5:
      if (value > 26) {
         return;
      }
      value = textureOps[value];
      break;
   case 3: case 4: case 6: case 7: case 28: case 29: value = TranslateArg(value, &ok); break;
   case TS_COORD_INDEX:
   case TS_COORD_GEN:
      if (stage >= D3D_TEXTURE_STAGES || (t.name == TS_COORD_GEN && value > 4)) {
         return;
      }
      // Both names write the same Direct3D state, so each changes only its own half of the
      // recorded value. In stage 2, which starts with 2, generation 1 gives 0x20002; a later index
      // of 0 gives 0x20000 and keeps the generation.
      if (t.name == TS_COORD_INDEX) {
         ctx->texCoordIndex[stage] = (ctx->texCoordIndex[stage] & 0xFFFF0000u) | (value & 0xFFFF);
      } else {
         ctx->texCoordIndex[stage] = (ctx->texCoordIndex[stage] & 0xFFFF) | coordGeneration[value];
      }
      value = ctx->texCoordIndex[stage];
      break;
   case TS_TRANSFORM_FLAGS:
      // The guest has one bit for each coordinate, Direct3D wants their number, plus 0x100 for
      // projection. 0x8007 has three coordinate bits and the projection bit, so it becomes 0x103.
      value = (uint32_t)std::popcount(value & 0xFu) + ((value & 0x8000) ? 0x100u : 0u);
      break;
   default: break;
   }
   if (ok) {
      dev->SetTextureStageState(index, target, value);
   }
}

void
OpSetTextureState(Renderer3D *self, uint32_t cid, uint32_t count, const TextureStateTriple *triples)
{
   SELF;
   D3DContext *ctx = Applied(r, cid);
   for (uint32_t i = 0; ctx != nullptr && i < count; i++) {
      SetTextureStateOne(r, ctx, triples[i]);
   }
}

void
OpSetTransform(Renderer3D *self, const Cmd3DTransform *cmd)
{
   SELF;
   // The type is checked before the context is applied, so an unknown one neither indexes the
   // table nor touches the device.
   if (cmd->type >= D3D_TRANSFORMS) {
      return;
   }
   D3DContext *ctx = Applied(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   D3DMATRIX m;
   memcpy(m.m, cmd->matrix, sizeof m.m);
   Dev(r)->SetTransform(transforms[cmd->type], &m);
   memcpy(ctx->transforms[cmd->type], cmd->matrix, sizeof cmd->matrix);
}

void
OpSetZRange(Renderer3D *self, const Cmd3DZRange *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   // Direct3D viewports accept depths from 0 to 1 only, so a range of -0.5 to 2 becomes 0 to 1.
   // The comparison below uses the clamped values, and the new range is sent with the viewport at
   // the next apply.
   float lo = std::clamp(cmd->minimum, 0.0f, 1.0f), hi = std::clamp(cmd->maximum, 0.0f, 1.0f);
   if (lo != ctx->minZ || hi != ctx->maxZ) {
      ctx->minZ = lo;
      ctx->maxZ = hi;
      ctx->viewportChanged = true;
   }
}

D3DCOLORVALUE
Colour(const float c[4])
{
   return {c[0], c[1], c[2], c[3]};
}

void
OpSetMaterial(Renderer3D *self, const Cmd3DMaterial *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   // Recorded in the context first, and sent only after the context is current on the device.
   ctx->material = {Colour(cmd->diffuse), Colour(cmd->ambient), Colour(cmd->specular),
                    Colour(cmd->emissive), cmd->shininess};
   D3DRenderer_ApplyContext(cmd->cid, r);
   Dev(r)->SetMaterial(&ctx->material);
}

void
OpSetLightData(Renderer3D *self, const Cmd3DLightData *cmd)
{
   SELF;
   // The type is tested first, so an invalid light does not cause a switch of context.
   if (cmd->type > 4 || Applied(r, cmd->cid) == nullptr) {
      return;
   }
   D3DLIGHT9 l = {};
   l.Type = lightTypes[cmd->type];
   l.Diffuse = Colour(cmd->diffuse);
   l.Specular = Colour(cmd->specular);
   l.Ambient = Colour(cmd->ambient);
   l.Position = {cmd->position[0], cmd->position[1], cmd->position[2]};
   l.Direction = {cmd->direction[0], cmd->direction[1], cmd->direction[2]};
   l.Range = cmd->range;
   l.Falloff = cmd->falloff;
   l.Attenuation0 = cmd->attenuation0;
   l.Attenuation1 = cmd->attenuation1;
   l.Attenuation2 = cmd->attenuation2;
   l.Theta = cmd->theta;
   l.Phi = cmd->phi;
   Dev(r)->SetLight(cmd->index, &l);
}

void
OpSetLightEnabled(Renderer3D *self, const Cmd3DLightEnabled *cmd)
{
   SELF;
   if (Applied(r, cmd->cid) != nullptr) {
      Dev(r)->LightEnable(cmd->index, cmd->enabled != 0 ? 1 : 0);
   }
}

void
OpSetViewport(Renderer3D *self, const Cmd3DViewport *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   ctx->viewport[0] = (uint32_t)cmd->rect.x;
   ctx->viewport[1] = (uint32_t)cmd->rect.y;
   ctx->viewport[2] = (uint32_t)cmd->rect.width;
   ctx->viewport[3] = (uint32_t)cmd->rect.height;
   // The rectangle is only stored here. It must be sent after the render targets, since binding
   // target 0 resets the viewport, and D3DRenderer_ApplyContext keeps that order.
   ctx->viewportChanged = true;
}

void
OpSetClipPlane(Renderer3D *self, const Cmd3DClipPlane *cmd)
{
   SELF;
   if (Applied(r, cmd->cid) != nullptr) {
      Dev(r)->SetClipPlane(cmd->index, cmd->plane);
   }
}

void
OpShaderDefine(Renderer3D *self, const Cmd3DShader *cmd, const uint32_t *code, uint32_t size)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx != nullptr && code != nullptr && (cmd->type == 1 || cmd->type == 2)) {
      // Type 1 is a vertex shader and type 2 a pixel shader, each with its own id table. The size
      // arrives in bytes while the shader code counts 32-bit tokens, hence the division by 4.
      D3DContext_DefineShader(ctx, cmd->shid, cmd->type, code, size / 4);
   }
}

void
OpShaderDestroy(Renderer3D *self, const Cmd3DShader *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx != nullptr && (cmd->type == 1 || cmd->type == 2)) {
      D3DShader *shader = Get<D3DShader>(ctx->shaders[cmd->type], cmd->shid);
      // The comparison needs the shader's object, so it has to run before the shader is destroyed.
      // Without it, boundShader would keep a pointer to a released object.
      if (shader != nullptr && ctx->boundShader[cmd->type] == shader->object) {
         ctx->boundShader[cmd->type] = nullptr;
      }
      D3DContext_DestroyShader(ctx, cmd->shid, cmd->type);
   }
}

void
OpSetShader(Renderer3D *self, const Cmd3DShader *cmd)
{
   SELF;
   if (cmd->type != 1 && cmd->type != 2) {
      return;
   }
   D3DContext *ctx = Applied(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   // UINT32_MAX and an id that is not defined both give a null object, which unbinds the shader of
   // that type.
   D3DShader *shader =
      cmd->shid == UINT32_MAX ? nullptr : Get<D3DShader>(ctx->shaders[cmd->type], cmd->shid);
   IPlatD3dUnknown *object = shader != nullptr ? shader->object : nullptr;
   ctx->boundShader[cmd->type] = object;
   if (cmd->type == 1) {
      Dev(r)->SetVertexShader(static_cast<IDirect3DVertexShader9 *>(object));
   } else {
      Dev(r)->SetPixelShader(static_cast<IDirect3DPixelShader9 *>(object));
   }
}

// Extends a range of changed registers whose last is exclusive. An empty range has first at the
// limit and last at 0, so the first write sets both ends: writing register 5 gives 5 to 6, and
// then register 3 gives 3 to 6.
void
Widen(ConstantRange *range, uint32_t reg)
{
   range->first = std::min(range->first, reg);
   range->last = std::max(range->last, reg + 1);
}

// Constants are only cached here and reach the device in D3DRenderer_FlushConstants before a draw,
// so many small updates become one call for each range. Registers beyond the arrays are ignored.
// Integer and float constants are copied as four 32-bit values; a boolean uses the first value
// only and is reduced to 0 or 1.
void
OpSetShaderConst(Renderer3D *self, const Cmd3DShaderConst *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr || (cmd->type != 1 && cmd->type != 2)) {
      return;
   }
   ConstantCache &c = ctx->constants[cmd->type];
   switch (cmd->kind) {
   case 0:
      if (cmd->reg < D3D_FLOAT_CONSTANTS) {
         memcpy(c.floats[cmd->reg], cmd->values, 16);
         Widen(&c.floatRange, cmd->reg);
      }
      break;
   case 1:
      if (cmd->reg < D3D_INT_CONSTANTS) {
         memcpy(c.ints[cmd->reg], cmd->values, 16);
         Widen(&c.intRange, cmd->reg);
      }
      break;
   case 2:
      if (cmd->reg < D3D_BOOL_CONSTANTS) {
         c.bools[cmd->reg] = cmd->values[0] != 0 ? 1 : 0;
         Widen(&c.boolRange, cmd->reg);
      }
      break;
   default: break;
   }
}

void
OpGetDevCap(Renderer3D *, DevCapEntry *)
{
   Panic_ConsoleAbort("ASSERT %s:%d the Direct3D 9 primary answers capabilities itself\n",
                      __FILE__, __LINE__);
}

void
OpDrawPrimitives(Renderer3D *self, const DrawCommand *cmd, const uint8_t *payload, uint32_t size)
{
   SELF;
   D3DContext *ctx = Applied(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   // The constants must be flushed after the context is applied, because the flush writes to the
   // device and then empties the ranges. It must also precede the draw, or the draw would use old
   // constants.
   D3DRenderer_FlushConstants(ctx);
   D3DContext_Draw(&r->backend, cmd, payload, size);
}

void
OpSetScissorRect(Renderer3D *self, const Cmd3DScissor *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr) {
      return;
   }
   // Stored as edges, the form in which D3DRenderer_ApplyContext passes it to SetScissorRect; a
   // rectangle at x 10 with width 20 is kept as 10 and 30.
   ctx->scissor[0] = cmd->rect.x;
   ctx->scissor[1] = cmd->rect.y;
   ctx->scissor[2] = cmd->rect.x + cmd->rect.width;
   ctx->scissor[3] = cmd->rect.y + cmd->rect.height;
   ctx->scissorDirty = true;
}

// Creates the context's occlusion query when it is first needed, and again after OpEndQuery has
// given the previous one away. A failed creation leaves hasQuery false, so the next call tries
// again.
bool
EnsureQuery(D3DContext *ctx)
{
   if (!ctx->hasQuery) {
      ctx->hasQuery = OcclusionQuery_Init(&ctx->query, ctx->device->device, 0);
   }
   return ctx->hasQuery;
}

void
OpBeginQuery(Renderer3D *self, const Cmd3DQuery *cmd)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx != nullptr && cmd->type == 0 && EnsureQuery(ctx)) {
      OcclusionQuery_Begin(&ctx->query);
   }
}

// Ends the query and moves it into a heap holder owned by the result, so the context can start
// another query while this one is still pending. OpWaitForQuery frees the holder later.
void
OpEndQuery(Renderer3D *self, const Cmd3DQuery *cmd, QueryResult3D *result)
{
   SELF;
   D3DContext *ctx = D3DRenderer_Context(r, cmd->cid);
   if (ctx == nullptr || cmd->type != 0 || result == nullptr) {
      return;
   }
   OcclusionQuery *holder = static_cast<OcclusionQuery *>(calloc(1, sizeof(OcclusionQuery)));
   DISPLAY_VERIFY(holder != nullptr);
   if (!EnsureQuery(ctx)) {
      free(holder);
      return;
   }
   OcclusionQuery_End(&ctx->query);
   /* The holder takes the issued query; the context makes a new one when it needs it. */
   *holder = ctx->query;
   // The holder is now the only owner. The context's copy is cleared so that the same query object
   // is not released twice.
   holder->active = false;
   ctx->hasQuery = false;
   ctx->query = {};
   // A result that is used again before anyone collected it still owns an earlier query, which is
   // released here and replaced.
   if (result->holder != nullptr) {
      OcclusionQuery_Release(static_cast<OcclusionQuery *>(result->holder));
      free(result->holder);
   }
   result->holder = holder;
}

// Reports a query through result->state: 1 with a value, 0 while pending or when the wait failed,
// and 2 when there is no holder. A poll that finds the query unfinished keeps the holder for the
// next call; every path that reaches the wait consumes it, so asking again afterwards gives 2.
void
OpWaitForQuery(Renderer3D *self, const Cmd3DWaitQuery *cmd)
{
   (void)self;
   QueryResult3D *result = cmd->result;
   if (result == nullptr) {
      return;
   }
   OcclusionQuery *holder = static_cast<OcclusionQuery *>(result->holder);
   if (holder == nullptr) {
      result->state = 2;
      return;
   }
   if (!cmd->wait && !OcclusionQuery_IsDone(holder)) {
      result->state = 0;
      return;
   }
   uint32_t value = 0;
   bool ok = OcclusionQuery_Wait(holder, &value, 4);
   // A poll gets here only after the query reported that it was done, so its value must be
   // available. Only a blocking wait may fail.
   DISPLAY_VERIFY(ok || cmd->wait);
   OcclusionQuery_Release(holder);
   free(holder);
   result->holder = nullptr;
   result->result = value;
   result->state = ok ? 1 : 0;
}

void
OpSurfaceGetSize(Renderer3D *self, SurfaceSize3D *size)
{
   SELF;
   D3DDevice_EndScene(r->backend.device);
   D3DSurface *s = D3DRenderer_Surface(r, size->sid);
   size->size = s != nullptr ? D3DSurface_ByteSize(s) : 0;
}

void
OpSurfaceTransfer(Renderer3D *self, const SurfaceTransfer3D *transfer)
{
   SELF;
   D3DDevice_EndScene(r->backend.device);
   D3DSurface *s = D3DRenderer_Surface(r, transfer->sid);
   if (s != nullptr) {
      D3DSurface_WholeTransfer(r->backend.device, s, transfer->memory, transfer->direction);
   }
}

void
OpSurfaceGetTexture(Renderer3D *, SurfaceTexture3D *texture)
{
   texture->valid = 0;   /* the presenters never draw Direct3D 9 surfaces as textures */
}

// Sends the changed registers from first up to last, cut off at the limit, and then empties the
// range. If the range is empty or starts at or beyond the limit, nothing is sent. The reset value
// must be the size of the cache, so that the next write through Widen becomes the new first
// register.
void
FlushRange(IDirect3DDevice9 *dev, bool pixel, char kind, ConstantRange *range, uint32_t limit,
           const void *base, size_t stride, uint32_t reset)
{
   uint32_t end = std::min(range->last, limit);
   if (range->first < end) {
      dev->SetShaderConstant(pixel, kind, range->first,
                             static_cast<const uint8_t *>(base) + stride * range->first,
                             end - range->first);
   }
   range->first = reset;
   range->last = 0;
}

}  // namespace

// The renderer starts zeroed, so it has no owner until D3DRenderer_SetOwner is called; the present
// functions check for that. The device is borrowed: D3DRenderer_Destroy does not release it, and
// it must outlive the renderer.
D3DRenderer *
D3DRenderer_Create(const SurfaceRef *, D3DDevice *dev)
{
   D3DRenderer *r = static_cast<D3DRenderer *>(calloc(1, sizeof(D3DRenderer)));
   DISPLAY_VERIFY(r != nullptr);
   Renderer3DOps &o = r->ops;
   o.contextDefine = OpContextDefine;
   o.contextDestroy = OpContextDestroy;
   o.surfaceDefine = OpSurfaceDefine;
   o.surfaceDestroy = OpSurfaceDestroy;
   o.clear = OpClear;
   o.present = OpPresent;
   o.surfaceReadback = OpSurfaceReadback;
   o.setRenderState = OpSetRenderState;
   o.setRenderTarget = OpSetRenderTarget;
   o.surfaceCopy = OpSurfaceCopy;
   o.surfaceStretchBlt = OpSurfaceStretchBlt;
   o.surfaceDma = OpSurfaceDma;
   o.setTextureState = OpSetTextureState;
   o.setTransform = OpSetTransform;
   o.setZRange = OpSetZRange;
   o.setMaterial = OpSetMaterial;
   o.setLightData = OpSetLightData;
   o.setLightEnabled = OpSetLightEnabled;
   o.setViewport = OpSetViewport;
   o.setClipPlane = OpSetClipPlane;
   o.shaderDefine = OpShaderDefine;
   o.shaderDestroy = OpShaderDestroy;
   o.setShader = OpSetShader;
   o.setShaderConst = OpSetShaderConst;
   o.getDevCap = OpGetDevCap;
   o.drawPrimitives = OpDrawPrimitives;
   o.setScissorRect = OpSetScissorRect;
   o.beginQuery = OpBeginQuery;
   o.endQuery = OpEndQuery;
   o.waitForQuery = OpWaitForQuery;
   o.surfaceGetSize = OpSurfaceGetSize;
   o.surfaceTransfer = OpSurfaceTransfer;
   o.surfaceGetTexture = OpSurfaceGetTexture;
   r->backend.device = dev;
   r->backend.contexts = IdTable_Create(4, sizeof(D3DContext));
   r->backend.surfaces = IdTable_Create(4, sizeof(D3DSurface));
   DISPLAY_VERIFY(r->backend.contexts != nullptr && r->backend.surfaces != nullptr);
   return r;
}

// Destroys the objects still in the tables and then the tables themselves. An id marked present
// must have an object, otherwise the check ends the process. Overwriting the structure comes last,
// because the table pointers are read from it.
void
D3DRenderer_Destroy(D3DRenderer *r)
{
   DISPLAY_VERIFY(r != nullptr);
   IdTable *st = r->backend.surfaces;
   for (uint32_t id = 0; id < st->count; id++) {
      if (IdTable_IsPresent(st, id)) {
         D3DSurface *s = Get<D3DSurface>(st, id);
         DISPLAY_VERIFY(s != nullptr);
         D3DSurface_Destroy(s);
      }
   }
   IdTable_Free(st);
   IdTable *ct = r->backend.contexts;
   for (uint32_t id = 0; id < ct->count; id++) {
      if (IdTable_IsPresent(ct, id)) {
         D3DContext *ctx = Get<D3DContext>(ct, id);
         DISPLAY_VERIFY(ctx != nullptr);
         D3DContext_Destroy(ctx);
      }
   }
   IdTable_Free(ct);
   memset(r, 0x42, sizeof *r);
   free(r);
}

void
D3DRenderer_SetOwner(D3DRenderer *r, Display3D *owner)
{
   r->owner = owner;
}

// Direct3D 9 refuses to reset a device while resources of the default pool or state blocks are
// alive, so both are released here. The ids and table entries stay, and
// D3DRenderer_RestoreAfterReset must follow a successful reset to rebuild what they need.
void
D3DRenderer_ReleaseForReset(D3DRenderer *r)
{
   for (uint32_t id = 0; id < r->backend.surfaces->count; id++) {
      if (D3DSurface *s = D3DRenderer_Surface(r, id)) {
         D3DSurface_ReleaseDefaultPool(s);
      }
   }
   for (uint32_t id = 0; id < r->backend.contexts->count; id++) {
      if (D3DContext *ctx = D3DRenderer_Context(r, id)) {
         D3DContext_ReleaseState(ctx);
      }
   }
}

// The counterpart of D3DRenderer_ReleaseForReset, to be called once the device works again. The
// surfaces are restored before the contexts save their state anew.
void
D3DRenderer_RestoreAfterReset(D3DRenderer *r)
{
   for (uint32_t id = 0; id < r->backend.surfaces->count; id++) {
      if (D3DSurface *s = D3DRenderer_Surface(r, id)) {
         D3DSurface_RestoreDefaultPool(s);
      }
   }
   for (uint32_t id = 0; id < r->backend.contexts->count; id++) {
      if (D3DContext *ctx = D3DRenderer_Context(r, id)) {
         D3DContext_SaveState(ctx);
      }
   }
}

D3DSurface *
D3DRenderer_Surface(D3DRenderer *r, uint32_t sid)
{
   return Get<D3DSurface>(r->backend.surfaces, sid);
}

D3DContext *
D3DRenderer_Context(D3DRenderer *r, uint32_t cid)
{
   return Get<D3DContext>(r->backend.contexts, cid);
}

// Makes a context current and sends what was recorded since its last use. The steps form a chain:
// a change of owner marks the targets dirty, binding targets marks viewport and scissor dirty, and
// those two are sent last. In another order the binding would undo a viewport already set. When
// nothing changed, the call costs only the ownership check.
void
D3DRenderer_ApplyContext(uint32_t cid, D3DRenderer *r)
{
   D3DContext *ctx = D3DRenderer_Context(r, cid);
   if (ctx == nullptr) {
      return;
   }
   IDirect3DDevice9 *dev = Dev(r);
   // A true result is handled as a change of the device's user: the targets, the gamma switch and
   // the samplers are sent again from the context's own records, and the remembered texture
   // bindings are forgotten.
   if (D3DDevice_BeginUse(r->backend.device, cid, D3D_OWNER_CONTEXT, ctx->stateBlock)) {
      ctx->targetsDirty = true;
      dev->SetRenderState(194, ctx->srgbWrite);
      memset(ctx->boundTextures, 0, sizeof ctx->boundTextures);
      for (uint32_t s = 0; s < D3D_SAMPLERS; s++) {
         for (uint32_t t = 0; t < D3D_SAMPLER_STATES; t++) {
            dev->SetSamplerState(SamplerIndex(s), t + 1, ctx->samplers[s][t]);
         }
      }
   }
   if (ctx->targetsDirty) {
      BindRenderTargets(r, ctx);
      ctx->targetsDirty = false;
      ctx->viewportChanged = true;
      ctx->scissorDirty = true;
   }
   if (ctx->viewportChanged) {
      D3DVIEWPORT9 v = {ctx->viewport[0], ctx->viewport[1], ctx->viewport[2], ctx->viewport[3],
                        ctx->minZ, ctx->maxZ};
      dev->SetViewport(&v);
      ctx->viewportChanged = false;
   }
   if (ctx->scissorDirty) {
      dev->SetRenderState(174, ctx->scissorEnable);
      D3DRECT9 rect = {ctx->scissor[0], ctx->scissor[1], ctx->scissor[2], ctx->scissor[3]};
      dev->SetScissorRect(&rect);
      ctx->scissorDirty = false;
   }
}

void
D3DRenderer_FlushConstants(D3DContext *ctx)
{
   IDirect3DDevice9 *dev = ctx->device->device;
   for (uint32_t type : {1u, 2u}) {
      ConstantCache &c = ctx->constants[type];
      bool pixel = type == 2;
      // The cache has room for D3D_FLOAT_CONSTANTS registers for both shader types, but pixel
      // shaders take fewer. Higher registers are accepted by OpSetShaderConst and cut off here by
      // the limit.
      FlushRange(dev, pixel, 'F', &c.floatRange,
                 pixel ? D3D_PIXEL_FLOAT_CONSTANTS : D3D_FLOAT_CONSTANTS, c.floats,
                 sizeof c.floats[0], D3D_FLOAT_CONSTANTS);
      FlushRange(dev, pixel, 'I', &c.intRange, D3D_INT_CONSTANTS, c.ints, sizeof c.ints[0],
                 D3D_INT_CONSTANTS);
      // Copied into 32-bit integers because FlushRange steps through this array with a stride of
      // four bytes.
      std::vector<int32_t> bools(std::begin(c.bools), std::end(c.bools));
      FlushRange(dev, pixel, 'B', &c.boolRange, D3D_BOOL_CONSTANTS, bools.data(), 4,
                 D3D_BOOL_CONSTANTS);
   }
}

// Offers a 3D present to one sink: a Direct3D presenter copies the surface itself, others are
// asked through op15. The result is false only when the sink refused. A missing surface or a sink
// without op15 counts as nothing to do and returns true.
bool
D3DRenderer_PresentToSink(D3DRenderer *r, DisplaySink *sink, const SurfaceImage *image,
                          uint32_t count, const PresentRect *rects)
{
   D3DSurface *s = D3DRenderer_Surface(r, image->sid);
   if (s == nullptr || sink->op15 == nullptr) {
      return true;
   }
   bool shown = D3DPresenter_Is(sink)
                   ? D3DPresenter_Present3D(reinterpret_cast<D3DPresenter *>(sink), image, count,
                                            rects, s)
                   : sink->op15(sink, (int32_t)image->sid, (int32_t)count, 0, 0);
   if (!shown) {
      if (r->owner != nullptr) {
         // The read-back comes before the update calls, because those make the sink take its
         // pixels from the framebuffer, which would otherwise still hold the old picture.
         Display3D_ReadbackFor(r->owner, image, count, rects);
      }
      for (uint32_t i = 0; sink->updateRect != nullptr && i < count; i++) {
         sink->updateRect(sink, rects[i].x, rects[i].y, rects[i].x + rects[i].width,
                          rects[i].y + rects[i].height);
      }
   }
   return shown;
}

void
D3DRenderer_PresentFinish(D3DRenderer *r, const SurfaceImage *image, uint32_t count,
                          const PresentRect *rects, bool someRefused)
{
   D3DSurface *s = D3DRenderer_Surface(r, image->sid);
   if (s == nullptr) {
      return;
   }
   D3DSurface_UpdateShadow(r->backend.device, s);
   // Brings the framebuffer up to date after a present that every sink accepted. When one refused,
   // D3DRenderer_PresentToSink has already read the rectangles back, so the work is not repeated.
   if (Config_GetBool(true, "remoteConsole.d3d.readBackAfterPresent") && !someRefused &&
       r->owner != nullptr) {
      Display3D_ReadbackFor(r->owner, image, count, rects);
   }
}

void
CopyBox_Split(const CopyBox *box, D3DBOX *dst, D3DBOX *src)
{
   DISPLAY_VERIFY(box != nullptr && dst != nullptr && src != nullptr);
   *dst = Box_ToD3DBox(box->x, box->y, box->z, box->w, box->h, box->d);
   *src = Box_ToD3DBox(box->srcx, box->srcy, box->srcz, box->w, box->h, box->d);
}

// A plain table lookup, with 0 both for ignored ids and for ids past the table. It does not follow
// the special case of id 28, for which it gives 35 although OpSetRenderState may write 140.
uint32_t
D3DRenderer_RenderState(uint32_t id)
{
   return id < 97 ? renderStates[id] : 0;
}

uint32_t
D3DRenderer_TransformType(uint32_t type)
{
   return type < D3D_TRANSFORMS ? transforms[type] : 0;
}

uint32_t
D3DRenderer_LightType(uint32_t type)
{
   return type < 5 ? lightTypes[type] : 0;
}

// Returns the Direct3D state number of a texture-state name, with stage telling whether it is a
// stage or a sampler state. Name 14 gives 11 and true; name 8 is stored as 101 and gives 1 and
// false. Name 1 is a binding and not a state, so it gives 0 like the names out of range.
uint32_t
D3DRenderer_TextureTarget(uint32_t name, bool *stage)
{
   if (name < 2 || name > 29) {
      *stage = false;
      return 0;
   }
   uint32_t t = textureTargets[name];
   *stage = t < 100;
   return t < 100 ? t : t - 100;
}
