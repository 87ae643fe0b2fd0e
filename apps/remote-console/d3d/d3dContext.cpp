/*
 * d3dContext.cpp --
 *
 *    Set-up and tear-down of the Direct3D 9 back end's contexts, their
 *    state block, shaders and occlusion query (see d3dContext.h).
 */
#include "remote-console/d3d/d3dContext.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "remote-console/d3d/d3dShaderFix.h"
#include "remote-console/display/displaySink.h"

namespace {

/* Releases an object that must go with this reference. */
void
ReleaseLast(IPlatD3dUnknown *object)
{
   // A null object is let through, so members that were never filled can be passed as they are. An
   // object that still has references after the release ends the program.
   D3DDevice_ReleaseLast(object, "context object");
}

// Puts first above last, which no filled range can have: for the 256 float constants the pair
// becomes 256 and 0. A lowest index and a highest index gathered from that start are right from
// the first constant on.
void
EmptyRange(ConstantRange *range, uint32_t count)
{
   range->first = count;
   range->last = 0;
}

}  // namespace

// The test for a created device comes before the memset, so that refusal leaves *ctx as it was,
// while a failed table allocation leaves it zeroed. No Direct3D object is made here; they come
// with later calls.
bool
D3DContext_Init(D3DContext *ctx, uint32_t id, D3DDevice *dev)
{
   DISPLAY_VERIFY(ctx != nullptr && dev != nullptr);
   if (!dev->created) {
      return false;
   }
   memset(ctx, 0, sizeof *ctx);
   ctx->id = id;
   ctx->device = dev;
   for (SurfaceImage &slot : ctx->renderTargets) {
      slot = {UINT32_MAX, 0, 0};
   }
   ctx->viewport[2] = ctx->viewport[3] = 1;
   ctx->minZ = 0.0f;
   ctx->maxZ = 1.0f;
   ctx->viewportChanged = true;
   ctx->declNewest = D3D_DECL_CACHE - 1;   /* the first declaration goes to slot 0 */
   for (uint32_t t = 0; t < D3D_SHADER_TYPES; t++) {
      ctx->shaders[t] = IdTable_Create(32, sizeof(D3DShader));
      if (ctx->shaders[t] == nullptr) {
         // The tables below t are the ones that exist at this point, so the roll-back stops there.
         for (uint32_t u = 0; u < t; u++) {
            IdTable_Free(ctx->shaders[u]);
         }
         memset(ctx, 0, sizeof *ctx);
         return false;
      }
      EmptyRange(&ctx->constants[t].floatRange, D3D_FLOAT_CONSTANTS);
      EmptyRange(&ctx->constants[t].intRange, D3D_INT_CONSTANTS);
      EmptyRange(&ctx->constants[t].boolRange, D3D_BOOL_CONSTANTS);
   }
   for (StreamState &s : ctx->streams) {
      s.frequency = 1;
   }
   return true;
}

// Requires a context that passed D3DContext_Init. The struct ends filled with 0x42 bytes, its
// pointers included, so it must go through D3DContext_Init again before any other call, and the
// caller has to mark its table entry absent.
void
D3DContext_Destroy(D3DContext *ctx)
{
   DISPLAY_VERIFY(ctx != nullptr && ctx->device != nullptr);
   if (ctx->hasQuery) {
      OcclusionQuery_Release(&ctx->query);
      ctx->hasQuery = false;
   }
   for (uint32_t t = 0; t < D3D_SHADER_TYPES; t++) {
      IdTable *table = ctx->shaders[t];
      if (table == nullptr) {
         continue;
      }
      // Type 0 has a table but gets no shaders, because D3DContext_DefineShader accepts just 1 and
      // 2; for it the loop is skipped and the table is only freed.
      for (uint32_t id = 0; t != 0 && id < table->count; id++) {
         D3DShader *shader = (D3DShader *)IdTable_Get(table, id);
         if (shader != nullptr) {
            ReleaseLast(shader->object);
         }
      }
      IdTable_Free(table);
      ctx->shaders[t] = nullptr;
   }
   for (uint32_t i = 0; i < ctx->declFilled; i++) {
      ReleaseLast(ctx->declCache[i].declaration);
   }
   D3DContext_ReleaseState(ctx);
   if (ctx->dummyTarget != nullptr) {
      ctx->dummyTarget->Release();   /* the device may still hold it as a target */
   }
   D3DDevice_EndUse(ctx->device, D3D_OWNER_CONTEXT, ctx->id);
   memset(ctx, 0x42, sizeof *ctx);
}

// D3DSBT_ALL records what the device has set at this moment, whoever set it, so the call belongs
// where the device carries this context's state. The former block and the held surface go first.
// On failure the block stays null, which the release path accepts.
void
D3DContext_SaveState(D3DContext *ctx)
{
   DISPLAY_VERIFY(ctx != nullptr && ctx->device != nullptr && ctx->device->device != nullptr);
   D3DContext_ReleaseState(ctx);
   if (FAILED(ctx->device->device->CreateStateBlock(D3DSBT_ALL, &ctx->stateBlock))) {
      ctx->stateBlock = nullptr;
   }
}

void
D3DContext_ReleaseState(D3DContext *ctx)
{
   DISPLAY_VERIFY(ctx != nullptr);
   ReleaseLast(ctx->stateBlock);
   ctx->stateBlock = nullptr;
   // A plain Release, unlike the block above: other holders of this surface may remain.
   if (ctx->heldSurface != nullptr) {
      ctx->heldSurface->Release();
      ctx->heldSurface = nullptr;
   }
}

bool
D3DContext_DefineShader(D3DContext *ctx, uint32_t shaderId, uint32_t type, const uint32_t *tokens,
                        uint32_t count)
{
   DISPLAY_VERIFY(ctx != nullptr && ctx->device != nullptr);
   if (type != 1 && type != 2) {
      return false;
   }
   // The former shader goes before the new tokens are looked at, so a failed redefinition leaves
   // the id absent instead of keeping the old shader.
   D3DContext_DestroyShader(ctx, shaderId, type);
   uint32_t *fixed = nullptr, fixedCount = 0;
   if (!ShaderFix(tokens, count, &fixed, &fixedCount)) {
      Log_Warning("D3D: shader %u of context %u has broken tokens; not created\n", shaderId,
                  ctx->id);
      return false;
   }
   IPlatD3dUnknown *object = nullptr;
   HRESULT hr;
   // Each pass hands the same repaired tokens to the device; a refusal leads to another pass only
   // if Shader_UpgradePs20 could change the version token in place.
   do {
      if (type == 1) {
         IDirect3DVertexShader9 *vs = nullptr;
         hr = ctx->device->device->CreateVertexShader(fixed, &vs);
         object = vs;
      } else {
         IDirect3DPixelShader9 *ps = nullptr;
         hr = ctx->device->device->CreatePixelShader(fixed, &ps);
         object = ps;
      }
      /* A refused shader is tried again at the raised version when it can be raised. */
   } while ((FAILED(hr) || object == nullptr) && Shader_UpgradePs20(&fixed[0]));
   free(fixed);
   // The table is extended only once a shader exists. If that fails, the new object has no owner
   // yet and must be released here.
   if (FAILED(hr) || object == nullptr || !IdTable_Reserve(ctx->shaders[type], shaderId)) {
      if (object != nullptr) {
         ReleaseLast(object);
      }
      return false;
   }
   D3DShader *slot = (D3DShader *)IdTable_Slot(ctx->shaders[type], shaderId);
   slot->object = object;
   IdTable_SetPresent(ctx->shaders[type], shaderId, true);
   return true;
}

void
D3DContext_DestroyShader(D3DContext *ctx, uint32_t shaderId, uint32_t type)
{
   DISPLAY_VERIFY(ctx != nullptr && type < D3D_SHADER_TYPES);
   D3DShader *shader = (D3DShader *)IdTable_Get(ctx->shaders[type], shaderId);
   if (shader == nullptr) {
      return;
   }
   // The pointer is cleared and the entry marked absent after the release, so that
   // D3DContext_Destroy does not release it a second time. An absent id is no error.
   ReleaseLast(shader->object);
   shader->object = nullptr;
   IdTable_SetPresent(ctx->shaders[type], shaderId, false);
}

// Only kind 0 is supported. Both failures leave query->query null, which makes the other functions
// do nothing or answer false; disabled is set just when the device refused the query.
bool
OcclusionQuery_Init(OcclusionQuery *query, IDirect3DDevice9 *device, uint32_t kind)
{
   DISPLAY_VERIFY(query != nullptr && device != nullptr);
   *query = {};
   query->device = device;
   if (kind != 0) {
      return false;
   }
   if (FAILED(device->CreateQuery(D3DQUERYTYPE_OCCLUSION, &query->query))) {
      query->query = nullptr;
      query->disabled = true;
      return false;
   }
   return true;
}

void
OcclusionQuery_Release(OcclusionQuery *query)
{
   DISPLAY_VERIFY(query != nullptr);
   query->active = false;
   ReleaseLast(query->query);
   query->query = nullptr;
}

// A query that is still running is ended first, so BEGIN and END stay paired: two calls in a row
// issue BEGIN, END, BEGIN.
void
OcclusionQuery_Begin(OcclusionQuery *query)
{
   DISPLAY_VERIFY(query != nullptr);
   if (query->query == nullptr) {
      return;
   }
   if (query->active) {
      OcclusionQuery_End(query);
   }
   query->query->Issue(D3DISSUE_BEGIN);
   query->active = true;
}

void
OcclusionQuery_End(OcclusionQuery *query)
{
   DISPLAY_VERIFY(query != nullptr);
   if (query->query == nullptr) {
      return;
   }
   if (!query->active) {
      // Without a running query an empty BEGIN and END pair is issued, so a later wait still has a
      // finished query to ask.
      query->query->Issue(D3DISSUE_BEGIN);
   }
   query->query->Issue(D3DISSUE_END);
   query->active = false;
}

bool
OcclusionQuery_IsDone(OcclusionQuery *query)
{
   DISPLAY_VERIFY(query != nullptr);
   // Asks without data and without flushing. Anything but S_FALSE counts as done, an error too, so
   // the result itself must come from OcclusionQuery_Wait.
   return query->query != nullptr && query->query->GetData(nullptr, 0, 0) != S_FALSE;
}

// Ends a running query itself, since an answer exists only after END. It then polls with a flush,
// which pushes the queued commands to the driver; an error code leaves the loop and gives false.
// Exactly 4 bytes are written, however large size is.
bool
OcclusionQuery_Wait(OcclusionQuery *query, void *result, uint32_t size)
{
   DISPLAY_VERIFY(query != nullptr);
   if (query->active) {
      OcclusionQuery_End(query);
   }
   if (query->query == nullptr || query->disabled) {
      return false;
   }
   DISPLAY_VERIFY(result != nullptr && size >= 4);
   HRESULT hr;
   do {
      hr = query->query->GetData(result, 4, D3DGETDATA_FLUSH);
   } while (hr == S_FALSE);
   return hr == D3D_OK;
}
