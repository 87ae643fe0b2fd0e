/*
 * gfx3d.h --
 *
 *    The graphics adapter's three-dimensional host side: the tables of the
 *    contexts and surfaces the guest has defined (kept so that they can be
 *    re-created in the back end after it was reset, read back before
 *    accelerated presentation is suspended, and saved in checkpoints),
 *    each context's rendering state and change tracker, the pending
 *    queries whose results go back into guest memory, and the guarded
 *    forwarding of the 33 three-dimensional operations of the back end.
 *
 *    Table flags:
 *
 *       valid: set at creation, by a replay and when users reaches 0;
 *          cleared by a failed read-back or a surface used while 3D is
 *          unavailable (Gfx3D_Invalidate).
 *       replayWanted: set by Gfx3D_Resume with valid tables (and by a
 *          restore); cleared by Gfx3D_ReplayAll and Gfx3D_DestroyAll.
 *
 *    Storage: a table holds its slots in chunks made on first use under a
 *    sparse index, so an id costs its chunk, never the ids below it. The
 *    table's count is the capacity the guest's ids grew it to.
 *
 *    Everything runs on the main thread or under the process-wide lock.
 *    The FIFO command side (context and object initialisation and release,
 *    the objects' words) is not part of this host: a small object store
 *    per context stands in for it (Gfx3DFifo_*).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/poll/mainCall.h"

struct BitSet;
struct DisplayBackEnd;
struct GfxAdapter;
struct Gfx3DStateTracker;

enum : uint32_t {
   GFX3D_INVALID_ID = 0xFFFFFFFFu,
   GFX3D_RENDER_STATES = 97,         // state numbers 0..96 (0 carries none)
   GFX3D_RENDER_TARGETS = 10,
   GFX3D_STAGE_WORDS = 31,           // words per texture stage (names 1..29 used)
   GFX3D_STAGE_NAMES = 30,
   GFX3D_CLIP_PLANES = 6,
   GFX3D_TRANSFORMS = 15,            // slot 0 holds none; types 1..14
   GFX3D_MATERIAL_BYTES = 68,
   GFX3D_LIGHT_DATA_BYTES = 116,
   GFX3D_OBJECT_KINDS = 3,
   GFX3D_QUERY_TYPES = 1,
   GFX3D_SURFACE_FACES = 6,
   GFX3D_INITIAL_SURFACES = 32,
   GFX3D_INITIAL_CONTEXTS = 8,
};

/* The six constant sets, in the state record's order. */
enum : uint32_t {
   GFX3D_CONST_VERTEX_FLOAT = 0,
   GFX3D_CONST_VERTEX_INT = 1,
   GFX3D_CONST_VERTEX_BOOL = 2,
   GFX3D_CONST_PIXEL_FLOAT = 3,
   GFX3D_CONST_PIXEL_INT = 4,
   GFX3D_CONST_PIXEL_BOOL = 5,
   GFX3D_CONST_SETS = 6,
};
extern const uint32_t kGfx3DConstantSetSize[GFX3D_CONST_SETS];   // 256, 16, 16, 256, 16, 16

struct Gfx3DRect {
   uint32_t x, y, width, height;
};
struct Gfx3DRenderTarget {
   uint32_t surfaceId, face, mipmap;
};
struct Gfx3DMaterial {
   uint32_t face;
   uint8_t data[GFX3D_MATERIAL_BYTES];
};
/* 120 bytes: the enabled word, then 116 bytes of data. */
struct Gfx3DLight {
   uint32_t enabled;
   uint32_t words[2];
   float vectors[5][4];
   float values[7];
};
static_assert(sizeof(Gfx3DLight) == 120, "light record");
struct Gfx3DConstant {
   uint32_t defined;
   uint32_t value[4];
};
typedef uint32_t Gfx3DStage[GFX3D_STAGE_WORDS];

/* A context's rendering state (the part the tracker diffs and emits). */
struct Gfx3DContextState {
   uint32_t contextId;
   Gfx3DRect viewport;
   Gfx3DRect scissor;
   float depthRange[2];
   Gfx3DRenderTarget targets[GFX3D_RENDER_TARGETS];
   uint32_t renderStates[GFX3D_RENDER_STATES];   // float states hold the float's bits
   uint32_t stageCount;
   Gfx3DStage *stages;                           // stageCount stages (FIFO side's)
   Gfx3DMaterial material;
   float clipPlanes[GFX3D_CLIP_PLANES][4];
   float transforms[GFX3D_TRANSFORMS][16];
   Gfx3DLight *lights;                           // lightCount lights (FIFO side's)
   uint32_t lightCount;
   uint32_t vertexShader;
   uint32_t pixelShader;
   Gfx3DConstant vertexFloat[256];
   Gfx3DConstant vertexInt[16];
   Gfx3DConstant vertexBool[16];
   Gfx3DConstant pixelFloat[256];
   Gfx3DConstant pixelInt[16];
   Gfx3DConstant pixelBool[16];
};
/* The constant set s of state (s a GFX3D_CONST_* index). */
Gfx3DConstant *Gfx3D_ConstantSet(Gfx3DContextState *state, uint32_t s);

/* The guest's 12-byte query result record. */
#pragma pack(push, 1)
struct Gfx3DQueryResult {
   uint32_t totalSize;
   uint32_t state;          // 0 pending, 1 done, 2 failed / given up
   uint32_t result;
};
#pragma pack(pop)

struct Gfx3DGuestPtr {
   uint32_t region;
   uint32_t offset;
};

struct Gfx3DQuery {
   uint32_t type;
   uint32_t contextId;
   uint8_t waitFlag;
   Gfx3DQueryResult result;
   Gfx3DGuestPtr guest;
   Gfx3DQuery *next;
};

struct Gfx3DObjectStore;

struct Gfx3DContext {
   Gfx3DContextState state;
   Gfx3DObjectStore *objects;                    // the FIFO side's objects, three kinds
   Gfx3DStateTracker *tracker;
   Gfx3DQuery *queryHead[GFX3D_QUERY_TYPES];
   Gfx3DQuery *queryTail[GFX3D_QUERY_TYPES];
};

struct Gfx3DMipSize {
   uint32_t width, height, depth;
};

/* The surface as the guest defined it. */
struct Gfx3DSurfaceDesc {
   uint32_t surfaceId;
   uint32_t words[2];
   uint32_t faceLevels[GFX3D_SURFACE_FACES];
};

struct Gfx3DSurface {
   Gfx3DSurfaceDesc desc;
   Gfx3DMipSize *mipSizes;                       // sum of faceLevels entries (malloc)
   uint32_t savedSize;                           // bytes of the read-back copy, 0 = none
   void *savedData;
};

/* A table of fixed-size slots in chunks, with a presence bit each. */
struct Gfx3DTable;

struct Gfx3DTables {
   uint32_t stageCount;
   uint32_t lightCount;
   Gfx3DTable *surfaces;
   Gfx3DTable *contexts;
   uint8_t readBackOff;
   int32_t contextCount;
   uint8_t replayWanted;
   uint8_t noticeOwed;
   uint8_t valid;
   int32_t users;
   MainCall handOff;                              // the checkpoint's main-thread hand-off
   struct GuestRegionTable *regions;             // where query results are written (not owned)
};

/* ---- the back end's three-dimensional operations (slots 460-492) ---- */

struct Gfx3DStatePair {
   uint32_t state, value;
};
struct Gfx3DStageState {
   uint32_t stage, name, value;
};
struct Gfx3DRenderTargetCmd {
   uint32_t contextId, type, surfaceId, face, mipmap;
};
struct Gfx3DLightDataCmd {
   uint32_t contextId, index;
   uint8_t data[GFX3D_LIGHT_DATA_BYTES];
};
struct Gfx3DLightEnabledCmd {
   uint32_t contextId, index, enabled;
};
struct Gfx3DMaterialCmd {
   uint32_t contextId, face;
   uint8_t data[GFX3D_MATERIAL_BYTES];
};
struct Gfx3DTransformCmd {
   uint32_t contextId, type;
   float matrix[16];
};
struct Gfx3DClipPlaneCmd {
   uint32_t contextId, index;
   float plane[4];
};
struct Gfx3DDepthRangeCmd {
   uint32_t contextId;
   float min, max;
};
struct Gfx3DRectCmd {
   uint32_t contextId;
   Gfx3DRect rect;
};
struct Gfx3DSetShaderCmd {
   uint32_t contextId, type, shaderId;
};
struct Gfx3DShaderConstCmd {
   uint32_t contextId, reg, shaderType, constType;
   uint32_t value[4];
};
struct Gfx3DSurfaceSizeCmd {
   uint32_t surfaceId;
   uint32_t *size;
};
enum : uint32_t { GFX3D_INTO_BACKEND = 1, GFX3D_OUT_OF_BACKEND = 2 };
struct Gfx3DSurfaceDataCmd {
   uint32_t surfaceId;
   void *buffer;
   uint32_t size;           // bytes of buffer
   uint32_t direction;      // GFX3D_INTO_BACKEND / GFX3D_OUT_OF_BACKEND
};

/* The slots nothing here calls take their arguments as an array. */
typedef void (*Gfx3DGenericOp)(DisplayBackEnd *self, const void *const *args);

/*
 * Filled only by the tests' display recorder
 * (testHelpers/displayRecorder3D.cpp): no back end of the running process sets
 * one, so the forwarded 3D calls find none.
 */
struct Gfx3DBackEndOps {
   void (*defineContext)(DisplayBackEnd *self, uint32_t contextId);                // 460
   void (*destroyContext)(DisplayBackEnd *self, uint32_t contextId);               // 461
   void (*defineSurface)(DisplayBackEnd *self, const Gfx3DSurfaceDesc *desc,
                         const Gfx3DMipSize *sizes);                                // 462
   void (*destroySurface)(DisplayBackEnd *self, uint32_t surfaceId);               // 463
   Gfx3DGenericOp op464, op465, op466;
   void (*renderStates)(DisplayBackEnd *self, uint32_t contextId, uint32_t count,
                        const Gfx3DStatePair *list);                                // 467
   void (*renderTarget)(DisplayBackEnd *self, const Gfx3DRenderTargetCmd *cmd);    // 468
   Gfx3DGenericOp op469, op470, op471;
   void (*textureStates)(DisplayBackEnd *self, uint32_t contextId, uint32_t count,
                         const Gfx3DStageState *list);                              // 472
   void (*transform)(DisplayBackEnd *self, const Gfx3DTransformCmd *cmd);          // 473
   void (*depthRange)(DisplayBackEnd *self, const Gfx3DDepthRangeCmd *cmd);        // 474
   void (*material)(DisplayBackEnd *self, const Gfx3DMaterialCmd *cmd);            // 475
   void (*lightData)(DisplayBackEnd *self, const Gfx3DLightDataCmd *cmd);          // 476
   void (*lightEnabled)(DisplayBackEnd *self, const Gfx3DLightEnabledCmd *cmd);    // 477
   void (*viewport)(DisplayBackEnd *self, const Gfx3DRectCmd *cmd);                // 478
   void (*clipPlane)(DisplayBackEnd *self, const Gfx3DClipPlaneCmd *cmd);          // 479
   void (*recreateObject)(DisplayBackEnd *self, uint32_t a, uint32_t b, uint32_t c); // 480
   Gfx3DGenericOp op481;
   void (*setShader)(DisplayBackEnd *self, const Gfx3DSetShaderCmd *cmd);          // 482
   void (*shaderConstant)(DisplayBackEnd *self, const Gfx3DShaderConstCmd *cmd);   // 483
   Gfx3DGenericOp op484, op485;
   void (*scissor)(DisplayBackEnd *self, const Gfx3DRectCmd *cmd);                 // 486
   Gfx3DGenericOp op487, op488;
   void (*fetchQuery)(DisplayBackEnd *self, Gfx3DQuery *query);                    // 489
   void (*surfaceSize)(DisplayBackEnd *self, const Gfx3DSurfaceSizeCmd *cmd);      // 490
   void (*surfaceData)(DisplayBackEnd *self, const Gfx3DSurfaceDataCmd *cmd);      // 491
   Gfx3DGenericOp op492;
   /* Beyond the slots: the renderer's capability index (1 lights, 18 stages); false: none. */
   bool (*queryDevCap)(DisplayBackEnd *self, uint32_t index, uint32_t *value);
};

/*
 * The forwarders: nothing when the back end has recorded a failure, when
 * there is none, when acceleration is off or when its 3D-ready answer is
 * false; otherwise the thread check, then the slot (a NULL slot does
 * nothing).
 */
void Gfx3D_Forward460(uint32_t contextId);
void Gfx3D_Forward461(uint32_t contextId);
void Gfx3D_Forward462(const Gfx3DSurfaceDesc *desc, const Gfx3DMipSize *sizes);
void Gfx3D_Forward463(uint32_t surfaceId);
void Gfx3D_Forward464(const void *a, const void *b, const void *c);
void Gfx3D_Forward465(const void *a, const void *b, const void *c);
void Gfx3D_Forward466(const void *a, const void *b);
void Gfx3D_Forward467(uint32_t contextId, uint32_t count, const Gfx3DStatePair *list);
void Gfx3D_Forward468(const Gfx3DRenderTargetCmd *cmd);
void Gfx3D_Forward469(const void *a, const void *b, const void *c);
void Gfx3D_Forward470(const void *a);
void Gfx3D_Forward471(const void *a, const void *b, const void *c, const void *d);
void Gfx3D_Forward472(uint32_t contextId, uint32_t count, const Gfx3DStageState *list);
void Gfx3D_Forward473(const Gfx3DTransformCmd *cmd);
void Gfx3D_Forward474(const Gfx3DDepthRangeCmd *cmd);
void Gfx3D_Forward475(const Gfx3DMaterialCmd *cmd);
void Gfx3D_Forward476(const Gfx3DLightDataCmd *cmd);
void Gfx3D_Forward477(const Gfx3DLightEnabledCmd *cmd);
void Gfx3D_Forward478(const Gfx3DRectCmd *cmd);
void Gfx3D_Forward479(const Gfx3DClipPlaneCmd *cmd);
void Gfx3D_Forward480(uint32_t a, uint32_t b, uint32_t c);
void Gfx3D_Forward481(const void *a);
void Gfx3D_Forward482(const Gfx3DSetShaderCmd *cmd);
void Gfx3D_Forward483(const Gfx3DShaderConstCmd *cmd);
void Gfx3D_Forward484(const void *a);
void Gfx3D_Forward485(const void *a, const void *b, const void *c);
void Gfx3D_Forward486(const Gfx3DRectCmd *cmd);
void Gfx3D_Forward487(const void *a);
void Gfx3D_Forward488(const void *a, const void *b);
void Gfx3D_Forward489(Gfx3DQuery *query);
void Gfx3D_Forward490(const Gfx3DSurfaceSizeCmd *cmd);
void Gfx3D_Forward491(const Gfx3DSurfaceDataCmd *cmd);
void Gfx3D_Forward492(const void *a);
/* The renderer's capability (1 maximum lights, 18 maximum texture stages); false: unreported. */
bool Gfx3D_QueryDevCap(uint32_t index, uint32_t *value);

/* ---- tables ---- */

/* Makes adapter->tables3D; false when memory runs out. */
bool Gfx3D_CreateTables(GfxAdapter *adapter);
void Gfx3D_DestroyTables(GfxAdapter *adapter);

/* NULL for 0xFFFFFFFF and when the table cannot grow. */
Gfx3DContext *Gfx3D_DefineContext(GfxAdapter *adapter, uint32_t id);
void Gfx3D_DestroyContext(GfxAdapter *adapter, uint32_t id);
Gfx3DContext *Gfx3D_GetContext(GfxAdapter *adapter, uint32_t id);
Gfx3DSurface *Gfx3D_DefineSurface(GfxAdapter *adapter, uint32_t id);
void Gfx3D_DestroySurface(GfxAdapter *adapter, uint32_t id);
/*
 * Counts a surface whose faces' levels are all known as made (create) or
 * gone in the statistics build's display counters; nothing otherwise.
 * Destroying a surface that has its levels counts it gone.
 */
void Gfx3D_AccountSurface(const Gfx3DSurface *surface, bool create);
Gfx3DSurface *Gfx3D_GetSurface(GfxAdapter *adapter, uint32_t id);
/* The tables' capacities (the largest id they grew to + 1, or the initial counts). */
uint32_t Gfx3D_ContextCapacity(GfxAdapter *adapter);
uint32_t Gfx3D_SurfaceCapacity(GfxAdapter *adapter);
/* Chunks of slot storage made so far (contexts and surfaces). */
uint32_t Gfx3D_ChunkCount(GfxAdapter *adapter);
/* The present ids in order (a walk that tolerates removal of the visited id). */
bool Gfx3D_NextContextId(GfxAdapter *adapter, uint32_t *id, bool first);
bool Gfx3D_NextSurfaceId(GfxAdapter *adapter, uint32_t *id, bool first);

void Gfx3D_DestroyAll(GfxAdapter *adapter, bool tellBackEnd);
void Gfx3D_ReplayAll(GfxAdapter *adapter);
void Gfx3D_ReadBackAll(GfxAdapter *adapter, bool copies);
uint64_t Gfx3D_TotalSurfaceBytes(GfxAdapter *adapter);
void Gfx3D_AddUsers(int32_t delta, GfxAdapter *adapter);
void Gfx3D_Resume(GfxAdapter *adapter, bool replay);
/* command: the surface command's first word is the surface id. */
void Gfx3D_Invalidate(GfxAdapter *adapter, const uint32_t *command);
bool Gfx3D_IsValid(GfxAdapter *adapter);

/* ---- queries ---- */

struct Gfx3DQueryCmd {
   uint32_t contextId;
   uint32_t type;
   Gfx3DGuestPtr guest;
};
/* A new query (queued on its context unless the guest's record cannot be read); NULL for type != 0. */
Gfx3DQuery *Gfx3D_BeginQuery(GfxAdapter *adapter, const Gfx3DQueryCmd *cmd);
/* Completes the list's head; false for an empty list or a pending query without wait. */
bool Gfx3D_PollQuery(GfxAdapter *adapter, bool wait, Gfx3DQuery **head, Gfx3DQuery **tail);
void Gfx3D_WaitQuery(GfxAdapter *adapter, const Gfx3DQueryCmd *cmd);
void Gfx3D_CollectQueries(GfxAdapter *adapter);
/* eventKind 1: a state change of the VM. */
void Gfx3D_FinishQueries(GfxAdapter *adapter, uint32_t eventKind);

/* ---- the FIFO side's stand-in: each context's objects ---- */

/* Object store: an object is {kind, id} with its words. */
bool Gfx3DFifo_PutObject(Gfx3DContext *context, uint32_t kind, uint32_t id, const uint32_t *words,
                         uint32_t count);
bool Gfx3DFifo_RemoveObject(Gfx3DContext *context, uint32_t kind, uint32_t id);
uint32_t Gfx3DFifo_ObjectCount(const Gfx3DContext *context);
/* Calls fn for each object in (kind, id) order with its two words {kind, id} and its words. */
typedef void (*Gfx3DObjectFn)(void *data, uint32_t word0, uint32_t word1, const uint32_t *words,
                              uint32_t count);
void Gfx3DFifo_ForEachObject(const Gfx3DContext *context, Gfx3DObjectFn fn, void *data);
/* Re-creates an object from {two words, count, words}; false when the words are not an object. */
bool Gfx3DFifo_RecreateObject(Gfx3DContext *context, uint32_t word0, uint32_t word1,
                              const uint32_t *words, uint32_t count);
/* A new stage array of count stages (zeroed); false when memory runs out. */
bool Gfx3DFifo_SetStages(Gfx3DContext *context, uint32_t count);
/* A new light array of count lights (zeroed); false when memory runs out. */
bool Gfx3DFifo_SetLights(Gfx3DContext *context, uint32_t count);

/* ---- settings, messages and test seams ---- */

/* Off: surfaces are not read back before presentation is suspended (names ours). */
#define GFX3D_SETTING_READ_BACK "svga.readBack3D"
#define GFX3D_MSG_AVAILABLE_AGAIN \
   "@&!*@*@(svga.3d.availableAgain)Accelerated 3D graphics are available again."
#define GFX3D_MSG_UNAVAILABLE \
   "@&!*@*@(svga.3d.unavailable)Accelerated 3D graphics are not available; the guest's 3D " \
   "rendering is not shown."
#define GFX3D_MSG_LOST_ON_RESUME \
   "@&!*@*@(svga.3d.lostOnResume)The guest's 3D state could not be restored because " \
   "accelerated 3D graphics are not available."

/* The allocator of surface copies (NULL: malloc); tests make it fail. */
void Gfx3D_SetCopyAllocator(void *(*alloc)(size_t));
