/*
 * d3dContext.h --
 *
 *    One D3DContext per guest context of the Direct3D 9 back end: its
 *    state block, occlusion query, shader tables and constant caches, the
 *    vertex-declaration cache and what it last set on the device (index
 *    buffer, stream sources and frequencies); and the draw operation that
 *    builds vertex declarations from the guest's arrays, binds buffers and
 *    issues the draw calls.
 *
 *    A context is made while its device record is created
 *    (D3DContext_Init answers false otherwise) and owns every Direct3D
 *    object it holds: D3DContext_Destroy releases each to its last
 *    reference and leaves the device without owner if the context owned it.
 */
#pragma once

#include <cstdint>

#include "lib/mks/idTable.h"
#include "platform/platD3d9.h"
#include "remote-console/d3d/d3dDevice.h"
#include "remote-console/d3d/d3dSurface.h"

/* The parts of the back end the draw reaches: its device and its two id tables. */
struct D3DBackend {
   D3DDevice *device;
   IdTable *surfaces;   /* D3DSurface records */
   IdTable *contexts;   /* D3DContext records */
};

enum : uint32_t {
   D3D_RENDER_TARGET_SLOTS = 10,
   D3D_SHADER_TYPES = 3,
   D3D_DECL_CACHE = 128,
   D3D_DECL_ELEMENTS = 17,   /* 16 and the end element */
   D3D_STREAMS = 16,
   D3D_FLOAT_CONSTANTS = 256,
   D3D_INT_CONSTANTS = 16,
   D3D_BOOL_CONSTANTS = 16,
   D3D_PIXEL_FLOAT_CONSTANTS = 224,
   D3D_TRANSFORMS = 15,
   D3D_SAMPLERS = 20,   /* 16 and the four vertex samplers */
   D3D_SAMPLER_STATES = 13,
   D3D_TEXTURE_STAGES = 16,
};

struct OcclusionQuery {
   bool active;
   bool disabled;
   IDirect3DDevice9 *device;
   IDirect3DQuery9 *query;
};

struct ConstantRange {
   uint32_t first, last;
};

struct ConstantCache {
   ConstantRange floatRange, intRange, boolRange;
   float floats[D3D_FLOAT_CONSTANTS][4];
   int32_t ints[D3D_INT_CONSTANTS][4];
   uint8_t bools[D3D_BOOL_CONSTANTS];
};

/* One shader table entry. */
struct D3DShader {
   IPlatD3dUnknown *object;
};

struct DeclCacheEntry {
   IDirect3DVertexDeclaration9 *declaration;
   D3DVERTEXELEMENT9 elements[D3D_DECL_ELEMENTS];
};

struct StreamState {
   IDirect3DVertexBuffer9 *buffer;
   uint32_t offset, stride, frequency;
};

struct D3DContext {
   uint32_t id;
   D3DDevice *device;
   IDirect3DStateBlock9 *stateBlock;
   uint32_t viewport[4];
   float minZ, maxZ;
   bool viewportChanged;
   SurfaceImage renderTargets[D3D_RENDER_TARGET_SLOTS];
   IPlatD3dUnknown *heldSurface;
   IdTable *shaders[D3D_SHADER_TYPES];
   ConstantCache constants[D3D_SHADER_TYPES];
   bool hasQuery;
   OcclusionQuery query;
   DeclCacheEntry declCache[D3D_DECL_CACHE];
   uint32_t declNewest;
   uint32_t declFilled;
   IDirect3DVertexDeclaration9 *declCurrent;
   IDirect3DIndexBuffer9 *indexBuffer;
   StreamState streams[D3D_STREAMS];
   /* What the renderer's handlers keep of the guest's state. */
   bool targetsDirty;
   bool scissorDirty;
   int32_t scissor[4];   /* left, top, right, bottom */
   uint32_t scissorEnable;
   uint32_t srgbWrite;
   D3DMATERIAL9 material;
   float transforms[D3D_TRANSFORMS][16];
   uint32_t samplers[D3D_SAMPLERS][D3D_SAMPLER_STATES];
   uint32_t texCoordIndex[D3D_TEXTURE_STAGES];   /* index low 16 bits, generation high */
   IPlatD3dUnknown *boundTextures[D3D_TEXTURE_STAGES];   /* a cache, no references */
   IPlatD3dUnknown *boundShader[D3D_SHADER_TYPES];
   IDirect3DSurface9 *dummyTarget;
   uint32_t dummyWidth, dummyHeight;
};

bool D3DContext_Init(D3DContext *ctx, uint32_t id, D3DDevice *dev);
void D3DContext_Destroy(D3DContext *ctx);
void D3DContext_SaveState(D3DContext *ctx);
void D3DContext_ReleaseState(D3DContext *ctx);
/* Repairs and creates a shader of type 1 (vertex) or 2 (pixel); the id stays absent on failure. */
bool D3DContext_DefineShader(D3DContext *ctx, uint32_t shaderId, uint32_t type,
                             const uint32_t *tokens, uint32_t count);
void D3DContext_DestroyShader(D3DContext *ctx, uint32_t shaderId, uint32_t type);

bool OcclusionQuery_Init(OcclusionQuery *query, IDirect3DDevice9 *device, uint32_t kind);
void OcclusionQuery_Release(OcclusionQuery *query);
void OcclusionQuery_Begin(OcclusionQuery *query);
void OcclusionQuery_End(OcclusionQuery *query);
bool OcclusionQuery_IsDone(OcclusionQuery *query);
bool OcclusionQuery_Wait(OcclusionQuery *query, void *result, uint32_t size);

/* The guest's vertex declaration (36 bytes) and primitive range (28 bytes). */
struct GuestVertexDecl {
   uint32_t type, method, usage, usageIndex;
   uint32_t surfaceId;   /* UINT32_MAX: unused */
   uint32_t offset, stride;
   uint32_t rangeFirst, rangeLast;
};
static_assert(sizeof(GuestVertexDecl) == 36, "a guest vertex declaration is 36 bytes");
struct GuestPrimitiveRange {
   uint32_t primitiveType, primitiveCount;
   uint32_t indexSurfaceId;   /* UINT32_MAX: not indexed */
   uint32_t indexOffset, indexStride, indexWidth;
   int32_t indexBias;
};
static_assert(sizeof(GuestPrimitiveRange) == 28, "a guest primitive range is 28 bytes");

struct DrawCommand {
   uint32_t cid;
   uint32_t numDecls;
   uint32_t numRanges;
};

struct VertexStream {
   uint32_t surfaceId, offset, stride;
   int32_t divisor;
};

uint32_t PrimitiveType_ToD3D(uint32_t type);
/* False when more than 16 declarations are used. */
bool VertexDecl_Build(const GuestVertexDecl *decls, const int32_t *divisors, uint32_t count,
                      D3DVERTEXELEMENT9 *elements, VertexStream *streams, uint32_t *streamCount,
                      uint32_t *firstVertex, uint32_t *vertexCount);
void D3DContext_Draw(D3DBackend *backend, const DrawCommand *command, const uint8_t *payload,
                     uint32_t payloadSize);
