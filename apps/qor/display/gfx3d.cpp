/*
 * gfx3d.cpp --
 *
 *    The 3D host side's tables of contexts and surfaces, replay and
 *    read-back, the users count, the pending queries and the guarded
 *    forwarders of the back end's 3D slots (gfx3d.h).
 */
#include "qor/display/gfx3d.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/display/displayLayer.h"
#include "qor/display/displayLayerInt.h"
#include "qor/display/gfx3dInt.h"
#include "qor/display/gfx3dState.h"
#include "qor/display/gfxHost.h"
#ifdef QOR_STATS_BUILD
#include "qor/stats/displayStats.h"
#endif

/* ---- chunked slot tables ---- */

struct Gfx3DTable {
   // Bytes of one slot; the table knows no types, and its users cast the slots.
   uint32_t elementSize;
   // Must be a multiple of 8, because the presence bits take chunkSlots / 8 bytes; the tables made
   // here use 64 and 8.
   uint32_t chunkSlots;
   // Ids at or above it are never present. Destroying entries does not lower it.
   uint32_t count;                              // the capacity ids grew it to
   std::map<uint32_t, uint8_t *> chunks;        // chunk index -> presence bytes + slots
};

namespace {

// What it returns is released with free, so a replacement must give memory that free accepts.
void *(*copyAlloc)(size_t) = malloc;

/* The presence bytes, padded so that the slots after them stay aligned. */
size_t
ChunkHeader(const Gfx3DTable *t)
{
   // 64 slots need 8 presence bytes, and (8 + 15) & ~15 gives 16; 8 slots need 1 byte and also get
   // 16.
   return (t->chunkSlots / 8 + 15) & ~(size_t)15;
}

size_t
ChunkBytes(const Gfx3DTable *t)
{
   return ChunkHeader(t) + (size_t)t->chunkSlots * t->elementSize;
}

// Makes no chunk yet: count is only the starting capacity, and storage comes with the first id in
// TableMakeSlot.
Gfx3DTable *
TableCreate(uint32_t elementSize, uint32_t chunkSlots, uint32_t count)
{
   Gfx3DTable *t = new (std::nothrow) Gfx3DTable{};
   if (t != nullptr) {
      t->elementSize = elementSize;
      t->chunkSlots = chunkSlots;
      t->count = count;
   }
   return t;
}

// Frees the chunks but nothing that the slots point to; Gfx3D_DestroyTables therefore empties them
// through Gfx3D_DestroyAll first.
void
TableDestroy(Gfx3DTable *t)
{
   if (t == nullptr) {
      return;
   }
   for (auto &c : t->chunks) {
      free(c.second);
   }
   delete t;
}

uint8_t *
TableChunk(const Gfx3DTable *t, uint32_t id)
{
   auto it = t->chunks.find(id / t->chunkSlots);
   return it == t->chunks.end() ? nullptr : it->second;
}

bool
TableIsPresent(const Gfx3DTable *t, uint32_t id)
{
   if (t == nullptr || id >= t->count) {
      return false;
   }
   uint8_t *c = TableChunk(t, id);
   uint32_t i = id % t->chunkSlots;
   // Bit i % 8 of byte i / 8. With 64 slots a chunk, id 70 is slot 6 of chunk 1: byte 0, mask
   // 0x40.
   return c != nullptr && (c[i / 8] & (1u << (i % 8))) != 0;
}

// Only works out the address and does not look at the presence bit, so readers check
// TableIsPresent first. The address holds while the chunk lives, since the map stores pointers and
// chunks are never moved.
void *
TableSlot(const Gfx3DTable *t, uint32_t id)
{
   uint8_t *c = TableChunk(t, id);
   if (c == nullptr) {
      return nullptr;
   }
   return c + ChunkHeader(t) + (size_t)(id % t->chunkSlots) * t->elementSize;
}

/* The slot of id with its chunk made and the capacity grown; NULL when memory runs out. */
void *
TableMakeSlot(Gfx3DTable *t, uint32_t id)
{
   if (id >= t->count) {
      t->count = id + 1;
   }
   uint32_t key = id / t->chunkSlots;
   if (t->chunks.find(key) == t->chunks.end()) {
      // Zeroed, so no slot of the new chunk counts as present.
      uint8_t *c = static_cast<uint8_t *>(calloc(1, ChunkBytes(t)));
      if (c == nullptr) {
         return nullptr;
      }
      try {
         t->chunks.emplace(key, c);
      } catch (const std::bad_alloc &) {
         // The map did not take the chunk, so it is still to be freed here.
         free(c);
         return nullptr;
      }
   }
   return TableSlot(t, id);
}

// Clearing the last bit of a chunk frees the chunk and the slot with it, so pointers into the slot
// must not be used after that.
void
TableSetPresent(Gfx3DTable *t, uint32_t id, bool present)
{
   uint8_t *c = TableChunk(t, id);
   if (c == nullptr) {
      return;
   }
   uint32_t i = id % t->chunkSlots;
   if (present) {
      c[i / 8] |= (uint8_t)(1u << (i % 8));
      return;
   }
   c[i / 8] &= (uint8_t)~(1u << (i % 8));
   for (uint32_t b = 0; b < t->chunkSlots / 8; b++) {
      if (c[b] != 0) {
         return;
      }
   }
   /* An empty chunk goes: storage follows the ids in use. */
   free(c);
   t->chunks.erase(id / t->chunkSlots);
}

/* The first present id at or after from. */
bool
TableNext(const Gfx3DTable *t, uint32_t from, uint32_t *id)
{
   if (t == nullptr) {
      return false;
   }
   // Chunks that do not exist are skipped, so a sparse table is walked quickly. From 70 with 64
   // slots a chunk, the walk starts at chunk 1, and the test below passes over ids 64 to 69.
   for (auto it = t->chunks.lower_bound(from / t->chunkSlots); it != t->chunks.end(); ++it) {
      uint64_t base = (uint64_t)it->first * t->chunkSlots;
      for (uint32_t i = 0; i < t->chunkSlots; i++) {
         // Kept in 64 bits, so the sum cannot wrap round to a small id near the top of the range.
         uint64_t n = base + i;
         if (n < from || n >= t->count) {
            continue;
         }
         if ((it->second[i / 8] & (1u << (i % 8))) != 0) {
            *id = (uint32_t)n;
            return true;
         }
      }
   }
   return false;
}

Gfx3DTables *
Tables(GfxAdapter *adapter)
{
   return adapter != nullptr ? adapter->tables3D : nullptr;
}

/* The back end's 3D table when 3D is available now. */
const Gfx3DBackEndOps *
Ops3D(const char *op)
{
   // The availability test comes before the thread check, so a call made while 3D is off returns
   // without it.
   if (!Display_3DAvailable()) {
      return nullptr;
   }
   DisplayLayer_CheckThread(op);
   return Display_GetState()->ops->ops3D;
}

DisplayBackEnd *
Be(void)
{
   return Display_GetState()->ops;
}

}  // namespace

void
Gfx3D_SetCopyAllocator(void *(*alloc)(size_t))
{
   copyAlloc = alloc != nullptr ? alloc : malloc;
}

/* ---- forwarders ---- */

#define GFX3D_FORWARD(slot, field, params, ...)                                                \
   void Gfx3D_Forward##slot params                                                              \
   {                                                                                            \
      const Gfx3DBackEndOps *ops = Ops3D("Gfx3D_Forward" #slot);                                \
      if (ops != nullptr && ops->field != nullptr) {                                            \
         ops->field(Be(), __VA_ARGS__);                                                         \
      }                                                                                         \
   }
// The generic form hands its pointers over as one array in parameter order. The array lives only
// for the call, so the back end must not keep its address.
#define GFX3D_FORWARD_GENERIC(slot, params, ...)                                               \
   void Gfx3D_Forward##slot params                                                              \
   {                                                                                            \
      const Gfx3DBackEndOps *ops = Ops3D("Gfx3D_Forward" #slot);                                \
      if (ops != nullptr && ops->op##slot != nullptr) {                                         \
         const void *const args[] = {__VA_ARGS__};                                              \
         ops->op##slot(Be(), args);                                                             \
      }                                                                                         \
   }

// A forwarder silently does nothing when 3D is off or the back end leaves the slot empty. A caller
// that wants an answer must set its variable beforehand, as BackEndSurfaceSize does with 0.
GFX3D_FORWARD(460, defineContext, (uint32_t cid), cid)
GFX3D_FORWARD(461, destroyContext, (uint32_t cid), cid)
GFX3D_FORWARD(462, defineSurface, (const Gfx3DSurfaceDesc *d, const Gfx3DMipSize *s), d, s)
GFX3D_FORWARD(463, destroySurface, (uint32_t sid), sid)
GFX3D_FORWARD_GENERIC(464, (const void *a, const void *b, const void *c), a, b, c)
GFX3D_FORWARD_GENERIC(465, (const void *a, const void *b, const void *c), a, b, c)
GFX3D_FORWARD_GENERIC(466, (const void *a, const void *b), a, b)
GFX3D_FORWARD(467, renderStates, (uint32_t c, uint32_t n, const Gfx3DStatePair *l), c, n, l)
GFX3D_FORWARD(468, renderTarget, (const Gfx3DRenderTargetCmd *c), c)
GFX3D_FORWARD_GENERIC(469, (const void *a, const void *b, const void *c), a, b, c)
GFX3D_FORWARD_GENERIC(470, (const void *a), a)
GFX3D_FORWARD_GENERIC(471, (const void *a, const void *b, const void *c, const void *d), a, b, c, d)
GFX3D_FORWARD(472, textureStates, (uint32_t c, uint32_t n, const Gfx3DStageState *l), c, n, l)
GFX3D_FORWARD(473, transform, (const Gfx3DTransformCmd *c), c)
GFX3D_FORWARD(474, depthRange, (const Gfx3DDepthRangeCmd *c), c)
GFX3D_FORWARD(475, material, (const Gfx3DMaterialCmd *c), c)
GFX3D_FORWARD(476, lightData, (const Gfx3DLightDataCmd *c), c)
GFX3D_FORWARD(477, lightEnabled, (const Gfx3DLightEnabledCmd *c), c)
GFX3D_FORWARD(478, viewport, (const Gfx3DRectCmd *c), c)
GFX3D_FORWARD(479, clipPlane, (const Gfx3DClipPlaneCmd *c), c)
GFX3D_FORWARD(480, recreateObject, (uint32_t a, uint32_t b, uint32_t c), a, b, c)
GFX3D_FORWARD_GENERIC(481, (const void *a), a)
GFX3D_FORWARD(482, setShader, (const Gfx3DSetShaderCmd *c), c)
GFX3D_FORWARD(483, shaderConstant, (const Gfx3DShaderConstCmd *c), c)
GFX3D_FORWARD_GENERIC(484, (const void *a), a)
GFX3D_FORWARD_GENERIC(485, (const void *a, const void *b, const void *c), a, b, c)
GFX3D_FORWARD(486, scissor, (const Gfx3DRectCmd *c), c)
GFX3D_FORWARD_GENERIC(487, (const void *a), a)
GFX3D_FORWARD_GENERIC(488, (const void *a, const void *b), a, b)
GFX3D_FORWARD(489, fetchQuery, (Gfx3DQuery *q), q)
GFX3D_FORWARD(490, surfaceSize, (const Gfx3DSurfaceSizeCmd *c), c)
GFX3D_FORWARD(491, surfaceData, (const Gfx3DSurfaceDataCmd *c), c)
GFX3D_FORWARD_GENERIC(492, (const void *a), a)

bool
Gfx3D_QueryDevCap(uint32_t index, uint32_t *value)
{
   // When 3D is off or the operation is absent, the result is false and value is left as it was.
   const Gfx3DBackEndOps *ops = Ops3D("Gfx3D_QueryDevCap");
   return ops != nullptr && ops->queryDevCap != nullptr && ops->queryDevCap(Be(), index, value);
}

/* ---- tables ---- */

bool
Gfx3D_CreateTables(GfxAdapter *adapter)
{
   // A second call keeps the existing tables and their contents.
   if (adapter->tables3D != nullptr) {
      return true;
   }
   Gfx3DTables *t = static_cast<Gfx3DTables *>(calloc(1, sizeof *t));
   if (t == nullptr) {
      return false;
   }
   // Starting values for the stage and light counts, kept where Display_QueryAccel changes
   // nothing; every context defined later gets its arrays in these sizes.
   uint32_t words[2] = {32, 8};
   (void)Display_QueryAccel(words);
   t->stageCount = words[0];
   t->lightCount = words[1];
   t->surfaces = TableCreate(sizeof(Gfx3DSurface), 64, GFX3D_INITIAL_SURFACES);
   t->contexts = TableCreate(sizeof(Gfx3DContext), 8, GFX3D_INITIAL_CONTEXTS);
   // TableDestroy accepts null, so both calls can be made whichever table failed.
   if (t->surfaces == nullptr || t->contexts == nullptr) {
      TableDestroy(t->surfaces);
      TableDestroy(t->contexts);
      free(t);
      return false;
   }
   t->readBackOff = Config_GetBool(true, GFX3D_SETTING_READ_BACK) ? 0 : 1;
   t->valid = 1;
   MainCall_Init(&t->handOff, 80);
   // Stored last, so a failure above leaves the adapter without tables and a later call can try
   // again.
   adapter->tables3D = t;
   return true;
}

void
Gfx3D_DestroyTables(GfxAdapter *adapter)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return;
   }
   // Contexts and surfaces own memory outside their slots, so they go before the tables. The back
   // end is not told of each one.
   Gfx3D_DestroyAll(adapter, false);
   TableDestroy(t->surfaces);
   TableDestroy(t->contexts);
   MainCall_Destroy(&t->handOff);
   free(t);
   adapter->tables3D = nullptr;
}

// The capacity, not the number of contexts: defining id 9999 in a smaller table makes it 10000.
uint32_t
Gfx3D_ContextCapacity(GfxAdapter *adapter)
{
   return Tables(adapter) != nullptr ? Tables(adapter)->contexts->count : 0;
}

uint32_t
Gfx3D_SurfaceCapacity(GfxAdapter *adapter)
{
   return Tables(adapter) != nullptr ? Tables(adapter)->surfaces->count : 0;
}

// Shows the storage in use: a chunk is counted once, however many of its slots are taken.
uint32_t
Gfx3D_ChunkCount(GfxAdapter *adapter)
{
   Gfx3DTables *t = Tables(adapter);
   return t == nullptr ? 0 : (uint32_t)(t->contexts->chunks.size() + t->surfaces->chunks.size());
}

// Start with first true, then pass false with the id last returned. The search begins anew at *id
// + 1 and keeps no iterator, so the context just returned may be destroyed between two calls, as
// Gfx3D_DestroyAll does.
bool
Gfx3D_NextContextId(GfxAdapter *adapter, uint32_t *id, bool first)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || (!first && *id == GFX3D_INVALID_ID)) {
      return false;
   }
   return TableNext(t->contexts, first ? 0 : *id + 1, id);
}

bool
Gfx3D_NextSurfaceId(GfxAdapter *adapter, uint32_t *id, bool first)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || (!first && *id == GFX3D_INVALID_ID)) {
      return false;
   }
   return TableNext(t->surfaces, first ? 0 : *id + 1, id);
}

// The pointer belongs to the table and holds until the id is destroyed or defined again.
Gfx3DContext *
Gfx3D_GetContext(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || !TableIsPresent(t->contexts, id)) {
      return nullptr;
   }
   return static_cast<Gfx3DContext *>(TableSlot(t->contexts, id));
}

Gfx3DSurface *
Gfx3D_GetSurface(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || !TableIsPresent(t->surfaces, id)) {
      return nullptr;
   }
   return static_cast<Gfx3DSurface *>(TableSlot(t->surfaces, id));
}

Gfx3DContext *
Gfx3D_DefineContext(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return nullptr;
   }
   // An id in use is replaced. The old context goes first, so a null result below leaves the id
   // without any context.
   Gfx3D_DestroyContext(adapter, id);
   if (id == GFX3D_INVALID_ID) {
      return nullptr;
   }
   auto *c = static_cast<Gfx3DContext *>(TableMakeSlot(t->contexts, id));
   if (c == nullptr) {
      return nullptr;
   }
   TableSetPresent(t->contexts, id, true);
   // A chunk is zeroed only when it is made, so the slot may hold remains of an earlier context.
   // The clean-up after a failed set-up also relies on the null pointers.
   memset(c, 0, sizeof *c);
   c->tracker = Gfx3DState_Create(&kGfx3DBackEndEmitters, t->stageCount, t->lightCount);
   if (c->tracker == nullptr || !Gfx3DFifo_InitContext(c, id, t->stageCount, t->lightCount)) {
      // Undone before the context is counted, so contextCount and the users need no correction.
      Gfx3DFifo_ReleaseContext(c);
      Gfx3DState_Destroy(c->tracker);
      c->tracker = nullptr;
      TableSetPresent(t->contexts, id, false);
      return nullptr;
   }
   t->contextCount++;
   Gfx3D_AddUsers(1, adapter);
   return c;
}

void
Gfx3D_DestroyContext(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   Gfx3DContext *c = Gfx3D_GetContext(adapter, id);
   if (c == nullptr) {
      return;
   }
   // What the context owns is released while the slot is there; TableSetPresent may free the slot
   // itself.
   Gfx3DFifo_ReleaseContext(c);
   Gfx3DState_Destroy(c->tracker);
   c->tracker = nullptr;
   TableSetPresent(t->contexts, id, false);
   t->contextCount--;
   Gfx3D_AddUsers(-1, adapter);
}

// Gives a zeroed surface that counts as a user at once; its description and sizes are the caller's
// to fill in. As with contexts, an old surface under the id is destroyed first.
Gfx3DSurface *
Gfx3D_DefineSurface(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return nullptr;
   }
   Gfx3D_DestroySurface(adapter, id);
   if (id == GFX3D_INVALID_ID) {
      return nullptr;
   }
   auto *s = static_cast<Gfx3DSurface *>(TableMakeSlot(t->surfaces, id));
   if (s == nullptr) {
      return nullptr;
   }
   TableSetPresent(t->surfaces, id, true);
   memset(s, 0, sizeof *s);
   Gfx3D_AddUsers(1, adapter);
   return s;
}

void
Gfx3D_AccountSurface(const Gfx3DSurface *s, bool create)
{
#ifdef QOR_STATS_BUILD
   /* The six faces are the object's groups, their levels its records. */
   DisplayStatsObject o = {};
   o.type = s->desc.words[0];
   // mipSizes holds the levels of all faces in one run: with 3 levels on each face, face 1 starts
   // at entry 3 and face 2 at entry 6.
   uint32_t first = 0;
   for (uint32_t f = 0; f < GFX3D_SURFACE_FACES; f++) {
      o.groups[f].count = s->desc.faceLevels[f];
      o.groups[f].dims = &s->mipSizes[first].width;
      first += s->desc.faceLevels[f];
   }
   DisplayStats_Account(&o, create);
#else
   (void)s;
   (void)create;
#endif
}

void
Gfx3D_DestroySurface(GfxAdapter *adapter, uint32_t id)
{
   Gfx3DTables *t = Tables(adapter);
   Gfx3DSurface *s = Gfx3D_GetSurface(adapter, id);
   if (s == nullptr) {
      return;
   }
   Gfx3D_AddUsers(-1, adapter);
   // Accounted before the free, because Gfx3D_AccountSurface reads mipSizes; a surface that never
   // got its sizes is not counted out.
   if (s->mipSizes != nullptr) {
      Gfx3D_AccountSurface(s, false);
   }
   free(s->mipSizes);
   s->mipSizes = nullptr;
   if (s->savedSize != 0) {
      free(s->savedData);
   }
   s->savedData = nullptr;
   s->savedSize = 0;
   // Last, because it may free the chunk that s lies in.
   TableSetPresent(t->surfaces, id, false);
}

// Empties both tables but keeps them. With tellBackEnd, slot 461 or 463 is called for each id
// before its entry goes; without it the back end hears nothing of the single ids.
void
Gfx3D_DestroyAll(GfxAdapter *adapter, bool tellBackEnd)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return;
   }
   uint32_t id;
   for (bool more = Gfx3D_NextContextId(adapter, &id, true); more;
        more = Gfx3D_NextContextId(adapter, &id, false)) {
      if (tellBackEnd) {
         Gfx3D_Forward461(id);
      }
      Gfx3D_DestroyContext(adapter, id);
   }
   for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
        more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
      if (tellBackEnd) {
         Gfx3D_Forward463(id);
      }
      Gfx3D_DestroySurface(adapter, id);
   }
   t->replayWanted = 0;
}

// Each defined context and surface adds one user. Only the edges act: 0 to 1 turns 3D on and 1 to
// 0 turns it off, while 1 to 2 changes just the number.
void
Gfx3D_AddUsers(int32_t delta, GfxAdapter *adapter)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return;
   }
   int32_t before = t->users;
   t->users += delta;
   if (before <= 0 && t->users > 0) {
      Display_Set3DActive(true, false);
   } else if (before != 0 && t->users == 0) {
      Display_Set3DActive(false, false);
      // With no users left there are no contents that could be lost, so the tables are valid
      // again.
      t->valid = 1;
      // A notice is owed when Gfx3D_Resume found 3D unavailable and the contents lost. The end of
      // the last user is the time to try again, on the main thread only, and the message is posted
      // only if 3D came back.
      if (!Display_3DAvailable() && t->noticeOwed != 0 && DisplayLayer_OnMainThread()) {
         Display_Resume3D(nullptr, false);
         if (Display_3DAvailable()) {
            DisplayLayer_PostUi(0, GFX3D_MSG_AVAILABLE_AGAIN);
         }
      }
      t->noticeOwed = 0;
   }
}

namespace {

void
SendObject(void *, uint32_t w0, uint32_t w1, const uint32_t *, uint32_t count)
{
   // The back end gets the object's two key words and the number of its words.
   Gfx3D_Forward480(w0, w1, count);
}

}  // namespace

// Rebuilds the back end's side in three passes: the surface definitions, then each context with
// its objects and state, then the saved contents. Surfaces are defined first, so they exist before
// contexts and contents that may name them are sent.
void
Gfx3D_ReplayAll(GfxAdapter *adapter)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return;
   }
   // Some contents are lost, so the request is dropped and nothing is sent.
   if (t->valid == 0) {
      t->replayWanted = 0;
      return;
   }
   uint32_t id;
   for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
        more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
      Gfx3DSurface *s = Gfx3D_GetSurface(adapter, id);
      Gfx3D_Forward462(&s->desc, s->mipSizes);
   }
   for (bool more = Gfx3D_NextContextId(adapter, &id, true); more;
        more = Gfx3D_NextContextId(adapter, &id, false)) {
      Gfx3DContext *c = Gfx3D_GetContext(adapter, id);
      Gfx3D_Forward460(id);
      Gfx3DFifo_ForEachObject(c, SendObject, nullptr);
      Gfx3DState_Diff(c->tracker, &c->state, nullptr);
      Gfx3DState_Emit(c->tracker, &c->state);
   }
   for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
        more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
      Gfx3DSurface *s = Gfx3D_GetSurface(adapter, id);
      if (s->savedSize == 0) {
         continue;
      }
      Gfx3DSurfaceDataCmd cmd{id, s->savedData, s->savedSize, GFX3D_INTO_BACKEND};
      Gfx3D_Forward491(&cmd);
      // The copy is freed right after the call, so the back end must be done with the buffer when
      // it returns. Size 0 lets the next Gfx3D_ReadBackAll take a new copy.
      free(s->savedData);
      s->savedData = nullptr;
      s->savedSize = 0;
   }
   t->replayWanted = 0;
   t->valid = 1;
}

namespace {

/* The back end's size of surface id's contents (0 when it does not answer). */
uint32_t
BackEndSurfaceSize(uint32_t id)
{
   uint32_t size = 0;
   Gfx3DSurfaceSizeCmd cmd{id, &size};
   Gfx3D_Forward490(&cmd);
   return size;
}

}  // namespace

// Null has two meanings, told apart by allocFailed: false for a surface whose size came back as 0,
// true when no memory was found. A returned buffer is the caller's, to be released with free.
void *
Gfx3D_ReadSurface(uint32_t id, uint32_t *size, bool *allocFailed)
{
   *allocFailed = false;
   *size = BackEndSurfaceSize(id);
   if (*size == 0) {
      return nullptr;
   }
   void *buffer = copyAlloc(*size);
   if (buffer == nullptr) {
      Log_Warning("Gfx3D: no memory for a copy of surface %" PRIu32 " (%" PRIu32 " bytes).\n", id,
              *size);
      *size = 0;
      *allocFailed = true;
      return nullptr;
   }
   Gfx3DSurfaceDataCmd cmd{id, buffer, *size, GFX3D_OUT_OF_BACKEND};
   Gfx3D_Forward491(&cmd);
   return buffer;
}

// Saves the surfaces' contents in host memory for a later Gfx3D_ReplayAll and finishes the pending
// queries. One surface that cannot be copied makes the tables invalid, but the walk goes on and
// the others still get their copies.
void
Gfx3D_ReadBackAll(GfxAdapter *adapter, bool copies)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr) {
      return;
   }
   bool available = Display_3DAvailable();
   // Nothing is done when contents are already lost or nobody uses 3D.
   if (t->valid == 0 || t->users <= 0) {
      return;
   }
   uint32_t id;
   for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
        more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
      Gfx3DSurface *s = Gfx3D_GetSurface(adapter, id);
      // A copy not yet replayed is kept; taking another would leak it.
      if (s->savedSize != 0) {
         continue;
      }
      if (!copies || !available) {
         t->valid = 0;
         continue;
      }
      uint32_t size;
      bool failed;
      void *buffer = Gfx3D_ReadSurface(id, &size, &failed);
      if (failed) {
         t->valid = 0;
         continue;
      }
      // A surface of size 0 arrives here as null and 0, the same as having no copy, and does not
      // make the tables invalid.
      s->savedData = buffer;
      s->savedSize = size;
   }
   for (bool more = Gfx3D_NextContextId(adapter, &id, true); more;
        more = Gfx3D_NextContextId(adapter, &id, false)) {
      Gfx3DContext *c = Gfx3D_GetContext(adapter, id);
      for (uint32_t type = 0; type < GFX3D_QUERY_TYPES; type++) {
         // Each waiting poll removes the head, even when the back end gives no answer, so the loop
         // ends with an empty queue.
         while (Gfx3D_PollQuery(adapter, true, &c->queryHead[type], &c->queryTail[type])) {
         }
      }
   }
   // A replay is wanted only if no surface lost its contents above.
   t->replayWanted = t->valid;
}

uint64_t
Gfx3D_TotalSurfaceBytes(GfxAdapter *adapter)
{
   uint64_t total = 0;
   uint32_t id;
   for (bool more = Gfx3D_NextSurfaceId(adapter, &id, true); more;
        more = Gfx3D_NextSurfaceId(adapter, &id, false)) {
      Gfx3DSurface *s = Gfx3D_GetSurface(adapter, id);
      // A saved copy gives the size without asking the back end; other surfaces count as 0 while
      // 3D is off.
      total += s->savedSize != 0 ? s->savedSize : BackEndSurfaceSize(id);
   }
   return total;
}

void
Gfx3D_Resume(GfxAdapter *adapter, bool replay)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || t->users == 0) {
      return;
   }
   // Only marks the replay as wanted; Gfx3D_ReplayAll does the work and clears the mark.
   if (replay && t->valid != 0) {
      t->replayWanted = 1;
      return;
   }
   if (!Display_3DAvailable()) {
      // Once a notice is owed the message has been posted, so further calls stay quiet until
      // Gfx3D_AddUsers clears the flag with the last user.
      if (t->noticeOwed == 0) {
         DisplayLayer_PostUi(0, replay ? GFX3D_MSG_LOST_ON_RESUME : GFX3D_MSG_UNAVAILABLE);
      }
      if (t->valid == 0) {
         t->noticeOwed = 1;
      }
   }
}

// Reads the command's first word as a surface id. If that surface exists while 3D is off, the
// contents count as lost and a wanted replay is cancelled; an unknown id changes nothing.
void
Gfx3D_Invalidate(GfxAdapter *adapter, const uint32_t *command)
{
   Gfx3DTables *t = Tables(adapter);
   if (t == nullptr || command == nullptr) {
      return;
   }
   if (Gfx3D_GetSurface(adapter, command[0]) != nullptr && !Display_3DAvailable()) {
      t->replayWanted = 0;
      t->valid = 0;
   }
}

bool
Gfx3D_IsValid(GfxAdapter *adapter)
{
   return Tables(adapter) != nullptr && Tables(adapter)->valid != 0;
}

/* ---- queries ---- */

Gfx3DQuery *
Gfx3D_BeginQuery(GfxAdapter *adapter, const Gfx3DQueryCmd *cmd)
{
   // Other query types are refused, so of the queues only number 0 is filled here.
   if (cmd->type != 0) {
      return nullptr;
   }
   Gfx3DContext *c = Gfx3D_GetContext(adapter, cmd->contextId);
   if (c == nullptr) {
      return nullptr;
   }
   Gfx3DQuery *q = static_cast<Gfx3DQuery *>(calloc(1, sizeof *q));
   if (q == nullptr) {
      return nullptr;
   }
   q->type = cmd->type;
   q->contextId = cmd->contextId;
   q->guest = cmd->guest;
   GuestRegionAccess at{(int32_t)cmd->guest.region, cmd->guest.offset};
   GuestRegionTable *regions = Tables(adapter)->regions;
   // The read fills the result record and shows that the guest's place can be reached before the
   // query joins the queue.
   if (regions == nullptr || !GuestRegion_Read(regions, &q->result, at, sizeof q->result)) {
      return q;   // not queued: the caller's to free
   }
   // A null tail means an empty queue, so head and tail must always be changed together.
   if (c->queryTail[0] == nullptr) {
      c->queryHead[0] = q;
   } else {
      c->queryTail[0]->next = q;
   }
   c->queryTail[0] = q;
   return q;
}

// Handles only the head, so queries finish in the order they were queued. True means one was
// finished and freed, so callers repeat until false; without wait, an unanswered head stays and
// holds back those behind it.
bool
Gfx3D_PollQuery(GfxAdapter *adapter, bool wait, Gfx3DQuery **head, Gfx3DQuery **tail)
{
   Gfx3DQuery *q = *head;
   if (q == nullptr) {
      return false;
   }
   q->waitFlag = wait ? 1 : 0;
   Gfx3D_Forward489(q);
   if (q->result.state == 0) {
      if (!wait) {
         return false;
      }
      // A waiting call must get on even without an answer, so the query is finished with state 2.
      q->result.state = 2;
   }
   GuestRegionTable *regions = Tables(adapter) != nullptr ? Tables(adapter)->regions : nullptr;
   if (regions != nullptr) {
      // The result goes out before the state, so a guest that sees the new state finds the result
      // in place. For a query at offset 0x100 the writes go to 0x108 and then 0x104; if the first
      // fails, the state is not written.
      GuestRegionAccess at{(int32_t)q->guest.region, q->guest.offset + 8};
      bool ok = GuestRegion_Write(regions, at, &q->result.result, 4);
      at.offset = q->guest.offset + 4;
      ok = ok && GuestRegion_Write(regions, at, &q->result.state, 4);
      if (!ok) {
         Log_Message("Gfx3D: the result of a query of context %" PRIu32 " could not be "
                     "written; dropped.\n", q->contextId);
      }
   }
   *head = q->next;
   if (*head == nullptr) {
      *tail = nullptr;
   }
   free(q);
   return true;
}

// Finishes queries from the head up to the one at the command's guest address. With A, B and C
// queued, a wait for B finishes A and B and leaves C; if none matches, the whole queue is
// finished.
void
Gfx3D_WaitQuery(GfxAdapter *adapter, const Gfx3DQueryCmd *cmd)
{
   Gfx3DContext *c = Gfx3D_GetContext(adapter, cmd->contextId);
   if (c == nullptr || cmd->type >= GFX3D_QUERY_TYPES) {
      return;
   }
   while (c->queryHead[cmd->type] != nullptr) {
      // Copied before the poll, which frees the query.
      Gfx3DGuestPtr g = c->queryHead[cmd->type]->guest;
      Gfx3D_PollQuery(adapter, true, &c->queryHead[cmd->type], &c->queryTail[cmd->type]);
      if (g.region == cmd->guest.region && g.offset == cmd->guest.offset) {
         return;
      }
   }
}

namespace {

// Works on queue 0 alone, the one Gfx3D_BeginQuery fills. Without wait, each context stops at its
// first unanswered query and the walk goes on to the next context.
void
CompleteAll(GfxAdapter *adapter, bool wait)
{
   uint32_t id;
   for (bool more = Gfx3D_NextContextId(adapter, &id, true); more;
        more = Gfx3D_NextContextId(adapter, &id, false)) {
      Gfx3DContext *c = Gfx3D_GetContext(adapter, id);
      while (Gfx3D_PollQuery(adapter, wait, &c->queryHead[0], &c->queryTail[0])) {
      }
   }
}

}  // namespace

void
Gfx3D_CollectQueries(GfxAdapter *adapter)
{
   CompleteAll(adapter, false);
}

void
Gfx3D_FinishQueries(GfxAdapter *adapter, uint32_t eventKind)
{
   // Other kinds of event leave the queues as they are.
   if (eventKind == 1) {
      CompleteAll(adapter, true);
   }
}

/* ---- the FIFO side's stand-in ---- */

struct Gfx3DObjectStore {
   // Keyed by kind, then id; the map's order is also the order in which a replay sends the
   // objects.
   std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> objects;
};

// Stops at the first failure and leaves what was made in the context; Gfx3D_DefineContext then
// releases it with Gfx3DFifo_ReleaseContext.
bool
Gfx3DFifo_InitContext(Gfx3DContext *c, uint32_t id, uint32_t stageCount, uint32_t lightCount)
{
   c->state.contextId = id;
   c->objects = new (std::nothrow) Gfx3DObjectStore;
   return c->objects != nullptr && Gfx3DFifo_SetStages(c, stageCount) &&
          Gfx3DFifo_SetLights(c, lightCount);
}

// Also works on a partly set up context, since delete and free accept null, and may run twice
// because the pointers are reset. The tracker is left to the caller.
void
Gfx3DFifo_ReleaseContext(Gfx3DContext *c)
{
   delete c->objects;
   c->objects = nullptr;
   free(c->state.stages);
   c->state.stages = nullptr;
   c->state.stageCount = 0;
   free(c->state.lights);
   c->state.lights = nullptr;
   c->state.lightCount = 0;
   // Queries still pending are freed without writing anything to the guest.
   for (uint32_t type = 0; type < GFX3D_QUERY_TYPES; type++) {
      while (c->queryHead[type] != nullptr) {
         Gfx3DQuery *q = c->queryHead[type];
         c->queryHead[type] = q->next;
         free(q);
      }
      c->queryTail[type] = nullptr;
   }
}

// Replaces the stages by zeroed ones. The old array is freed only once the new one exists, so
// false leaves the context as it was.
bool
Gfx3DFifo_SetStages(Gfx3DContext *c, uint32_t count)
{
   // calloc of 0 items may return null, which would look like a failure, so a count of 0 still
   // allocates one stage.
   auto *stages = static_cast<Gfx3DStage *>(calloc(count != 0 ? count : 1, sizeof(Gfx3DStage)));
   if (stages == nullptr) {
      return false;
   }
   free(c->state.stages);
   c->state.stages = stages;
   c->state.stageCount = count;
   return true;
}

// Works as Gfx3DFifo_SetStages does: the old lights are lost on success and kept on failure.
bool
Gfx3DFifo_SetLights(Gfx3DContext *c, uint32_t count)
{
   auto *lights = static_cast<Gfx3DLight *>(calloc(count != 0 ? count : 1, sizeof(Gfx3DLight)));
   if (lights == nullptr) {
      return false;
   }
   free(c->state.lights);
   c->state.lights = lights;
   c->state.lightCount = count;
   return true;
}

// Copies the words, so the caller's array may go afterwards; an object already under the same kind
// and id is replaced.
bool
Gfx3DFifo_PutObject(Gfx3DContext *c, uint32_t kind, uint32_t id, const uint32_t *words,
                    uint32_t count)
{
   if (c == nullptr || c->objects == nullptr || kind >= GFX3D_OBJECT_KINDS) {
      return false;
   }
   try {
      c->objects->objects[{kind, id}].assign(words, words + count);
   } catch (const std::bad_alloc &) {
      return false;
   }
   return true;
}

// False also when there was no such object.
bool
Gfx3DFifo_RemoveObject(Gfx3DContext *c, uint32_t kind, uint32_t id)
{
   return c != nullptr && c->objects != nullptr && c->objects->objects.erase({kind, id}) != 0;
}

uint32_t
Gfx3DFifo_ObjectCount(const Gfx3DContext *c)
{
   return c != nullptr && c->objects != nullptr ? (uint32_t)c->objects->objects.size() : 0;
}

// The callback must not add or remove objects of this context, which could upset the walk. The
// words it gets are the store's own, to be copied if needed later.
void
Gfx3DFifo_ForEachObject(const Gfx3DContext *c, Gfx3DObjectFn fn, void *data)
{
   if (c == nullptr || c->objects == nullptr) {
      return;
   }
   for (const auto &o : c->objects->objects) {
      fn(data, o.first.first, o.first.second, o.second.data(), (uint32_t)o.second.size());
   }
}

// Takes the kind and the id as word0 and word1, the same pair that Gfx3DFifo_ForEachObject hands
// out, so an object read there can be put back unchanged.
bool
Gfx3DFifo_RecreateObject(Gfx3DContext *c, uint32_t word0, uint32_t word1, const uint32_t *words,
                         uint32_t count)
{
   return Gfx3DFifo_PutObject(c, word0, word1, words, count);
}
