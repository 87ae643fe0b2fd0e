/*
 * displayModel.cpp --
 *
 *    The display model's tables: screens, display objects with their
 *    group rings, owners and clip lists, the layers and the cursor mode
 *    (see displayModel.h). Records are written under the model lock;
 *    listeners are called after the lock is released, with the
 *    in-notification flag set.
 */
#include "lib/mks/displayModel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/mks/displayModelInt.h"
#include "lib/mks/displaySelfTest.h"
#include "log/log.h"
#include "misc/panic.h"
#include "thread/vthread.h"

// Keeps screens, display objects and layers in one global state and turns changes to them into
// listener calls and posted messages. A define or destroy call checks the calling thread, compares
// the new values with the stored record, writes under the lock and then reports what differed.
// Screen positions feed a cached root bounding box, while the cursor mode feeds the layer mask
// stored in objects, so changing the mode redefines the objects it affects. DisplayModel_Init must
// run first, and its thread becomes the only one that may change the model. Other threads may look
// records up only while they hold the lock, and pointers into the tables are good only until the
// record is destroyed.
DisplayModelState gDisplayModel;

// The condition is evaluated unconditionally, and several callers put needed work inside it
// (creating the mutex, adding a listener, parsing numbers), so this macro must not be compiled
// out.
#define MODEL_CHECK(cond) \
   do { if (!(cond)) Panic("ASSERT %s:%d\n", __FILE__, __LINE__); } while (0)

namespace {

// Shorthand for the global state, so M.x here and gDisplayModel.x elsewhere are the same storage.
DisplayModelState &M = gDisplayModel;

// Bits 0 to 32. The two masks differ only in bit 33, the layer that the cursor mode switches on
// and off for an object.
const uint64_t MASK_NO_CURSOR = 0x1FFFFFFFFull;
const uint64_t MASK_ALL = 0x3FFFFFFFFull;

// Holds the model lock for a scope, early returns included. Scopes must not nest: the inner unlock
// would clear lockOwner while the outer scope still counts on it.
class ModelLock {
public:
   ModelLock() { DisplayModel_Lock(); }
   ~ModelLock() { DisplayModel_Unlock(); }
};

// Overwrites a retired record, so that a stale pointer reads 0x42424242 instead of plausible old
// values.
void
FillDead(void *p, size_t size)
{
   memset(p, 0x42, size);
}

// DISPLAY_MAX_ID itself is a valid id. Negative ids, including the -1 that means "none", are
// refused here, before the casts to uint32_t that index the tables.
bool
ValidId(int32_t id)
{
   return id >= 0 && id <= DISPLAY_MAX_ID;
}

void
LayerReset(Layer *layer, int32_t index)
{
   *layer = Layer{};
   layer->index = index;
   // A screenId of -1 means that the layer's rectangle is already in root coordinates.
   layer->screenId = -1;
   layer->word = -1;
}

/* ---- screens ---- */

bool
ScreenRootRect(const Screen *s, Rect *out)
{
   // An unpositioned screen has no place in the root, so *out is left unwritten and must not be
   // read after false.
   if ((s->flags & SCREEN_POSITIONED) == 0) {
      return false;
   }
   Rect_FromXYWH(out, s->x, s->y, s->width, s->height);
   return true;
}

// Joins the rectangles of the positioned screens. With none positioned the result stays the empty
// rectangle.
void
ComputeRootBounds(Rect *out)
{
   *out = Rect{};
   for (uint32_t id = 0; id < M.screens->count; id++) {
      const Screen *s = (const Screen *)IdTable_Get(M.screens, id);
      Rect r;
      if (s != nullptr && ScreenRootRect(s, &r)) {
         Rect_Union(out, &r);
      }
   }
}

// Returns 0 when nothing compared here differs, and Screen_Define then neither writes the record
// nor tells listeners.
uint32_t
ScreenChanges(const Screen *old, const Screen *def)
{
   uint32_t f = 0;
   if (old->width != def->width || old->height != def->height) {
      f |= SCREEN_CHANGE_SIZE;
   }
   uint32_t diff = old->flags ^ def->flags;
   if (diff & SCREEN_POSITIONED) {
      f |= SCREEN_CHANGE_POSITIONED;
   }
   // Coordinates count only when the screen was positioned before and still is. Going from (0,0)
   // to (1920,0) gives SCREEN_CHANGE_POSITION, but a screen that gains its position in the same
   // call reports only SCREEN_CHANGE_POSITIONED.
   if ((old->flags & def->flags & SCREEN_POSITIONED) && (old->x != def->x || old->y != def->y)) {
      f |= SCREEN_CHANGE_POSITION;
   }
   if (diff & SCREEN_FLAG_1) {
      f |= SCREEN_CHANGE_FLAG_1;
   }
   if (diff & SCREEN_FLAG_2) {
      f |= SCREEN_CHANGE_FLAG_2;
   }
   return f;
}

// Tells from the change bits alone whether the root's bounds could differ, so the before and after
// comparison is skipped for, say, resizing an unpositioned screen.
bool
MovesRoot(uint32_t f, bool newPositioned, bool oldPositioned)
{
   return (f & (SCREEN_CHANGE_POSITION | SCREEN_CHANGE_POSITIONED)) != 0 ||
          ((f & (SCREEN_CHANGE_CREATED | SCREEN_CHANGE_SIZE)) != 0 && newPositioned) ||
          ((f & SCREEN_CHANGE_DESTROYED) != 0 && oldPositioned);
}

/* SCREEN_CHANGE_ROOT when a change that MovesRoot left the root's bounds other than before. */
uint32_t
RootMoved(bool noted, const Rect &before)
{
   if (!noted) {
      return 0;
   }
   // This has to run after the record is written and rootBoundsValid is cleared, or the cached old
   // bounds would come back and compare equal. A small screen moving about inside the area spanned
   // by others yields 0.
   Rect after;
   RootBounds(&after);
   return Rect_Equal(&before, &after) ? 0u : (uint32_t)SCREEN_CHANGE_ROOT;
}

/* ---- objects and groups ---- */

DisplayObject *
ObjectSlot(int32_t id)
{
   return ValidId(id) ? (DisplayObject *)IdTable_Get(M.objects, (uint32_t)id) : nullptr;
}

ObjectGroup *
GroupEntry(int32_t group)
{
   return ValidId(group) ? (ObjectGroup *)IdTable_Get(M.groups, (uint32_t)group) : nullptr;
}

// Checks that a group's ring and the groupId fields agree: as many objects must be reachable
// through groupNext as carry the id. It scans the whole object table, and it counts only present
// objects, so callers must run it when presence and links are both up to date.
void
ObjectGroup_Verify(int32_t group)
{
   if (group == -1) {
      return;
   }
   ObjectGroup *g = GroupEntry(group);
   uint32_t counted = 0;
   for (uint32_t id = 0; id < M.objects->count; id++) {
      const DisplayObject *o = (const DisplayObject *)IdTable_Get(M.objects, id);
      if (o != nullptr && o->groupId == group) {
         counted++;
      }
   }
   // A group exists only while it has members, so a missing entry means that no object may name
   // it.
   if (g == nullptr) {
      MODEL_CHECK(counted == 0);
      return;
   }
   uint32_t visited = 0;
   int32_t id = g->member;
   do {
      DisplayObject *o = ObjectSlot(id);
      MODEL_CHECK(o != nullptr && o->id == id);
      MODEL_CHECK(o->groupId == group);
      DisplayObject *next = ObjectSlot(o->groupNext);
      MODEL_CHECK(next != nullptr && next->groupPrev == id);
      visited++;
      // Bounds the walk: a damaged ring that never returns to g->member stops here instead of
      // looping forever.
      MODEL_CHECK(visited <= M.objects->count);
      id = o->groupNext;
   } while (id != g->member);
   MODEL_CHECK(visited == counted);
}

/* Links object o into group's ring (the object's own id is o->id). */
bool
ObjectGroup_Link(int32_t group, DisplayObject *o)
{
   // An ungrouped object forms a ring of one, so code that walks groupNext needs no special case
   // for group -1.
   if (group == -1) {
      o->groupNext = o->groupPrev = o->id;
      return true;
   }
   ObjectGroup *g = GroupEntry(group);
   if (g == nullptr) {
      // The first member creates the group entry. This is the only way linking can fail, and at
      // this point o's links have not been touched.
      if (!IdTable_Reserve(M.groups, (uint32_t)group)) {
         return false;
      }
      IdTable_SetPresent(M.groups, (uint32_t)group, true);
      g = GroupEntry(group);
      g->member = o->id;
      o->groupNext = o->groupPrev = o->id;
      return true;
   }
   DisplayObject *member = ObjectSlot(g->member);
   MODEL_CHECK(member != nullptr);
   DisplayObject *next = ObjectSlot(member->groupNext);
   MODEL_CHECK(next != nullptr);
   // Inserts o right after g->member. With a ring 5, 7 and a new 9 the order becomes 5, 9, 7. In a
   // ring of one, member and next are the same record and the four writes still close the ring.
   o->groupNext = member->groupNext;
   o->groupPrev = member->id;
   next->groupPrev = o->id;
   member->groupNext = o->id;
   return true;
}

// Takes o out of its ring but leaves o->groupId alone; the caller changes that afterwards, since
// the group is read from it here.
void
ObjectGroup_Unlink(DisplayObject *o)
{
   int32_t group = o->groupId;
   if (group == -1) {
      return;
   }
   ObjectGroup *g = GroupEntry(group);
   MODEL_CHECK(g != nullptr);
   // The last member takes the group entry with it, which keeps the rule that no empty group
   // exists.
   if (o->groupNext == o->id && o->groupPrev == o->id) {
      MODEL_CHECK(g->member == o->id);
      IdTable_SetPresent(M.groups, (uint32_t)group, false);
      FillDead(g, sizeof *g);
      return;
   }
   DisplayObject *next = ObjectSlot(o->groupNext);
   DisplayObject *prev = ObjectSlot(o->groupPrev);
   MODEL_CHECK(next != nullptr && prev != nullptr);
   next->groupPrev = prev->id;
   prev->groupNext = next->id;
   // The entry must not keep pointing at an object that has left, so the next one becomes the
   // ring's starting point.
   if (g->member == o->id) {
      g->member = next->id;
   }
   o->groupNext = o->groupPrev = o->id;
}

uint64_t
ObjectMask(const DisplayObject *o)
{
   // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High 0x1
   // with low 0xFFFFFFFF gives MASK_NO_CURSOR.
   return (uint64_t)o->maskHigh << 32 | o->maskLow;
}

void
SetObjectMask(DisplayObject *o, uint64_t mask)
{
   o->maskLow = (uint32_t)mask;
   o->maskHigh = (uint32_t)(mask >> 32);
}

/* The object's rectangle in root coordinates; false when its screen is not positioned. */
bool
ObjectRootRect(const DisplayObject *o, Rect *out, bool *onUnpositioned)
{
   *onUnpositioned = false;
   if (o->screenId == -1) {
      *out = o->rect;
      return true;
   }
   // A false return has two meanings, told apart by *onUnpositioned. If the screen is missing the
   // flag stays false and *out is unwritten; if the screen is unpositioned the flag is true and
   // *out holds screen-local coordinates.
   const Screen *s = Screen_Get(o->screenId);
   if (s == nullptr) {
      return false;
   }
   if ((s->flags & SCREEN_POSITIONED) == 0) {
      *onUnpositioned = true;
      *out = o->rect;
      return false;
   }
   Rect_Offset(out, &o->rect, Point{s->x, s->y});
   return true;
}

void
PostUpdateToObject(DisplayObject *o)
{
   DisplayMessage msg = {};
   msg.code = DISPLAYMSG_UPDATE_RECT;
   msg.rect = o->rect;
   msg.screenId = o->screenId;
   Display_PostToObject(&msg, o->id);
}

// Tells one object which layers it lost or gained: an erase for each bit that went from 1 to 0,
// the layer's content for each that went from 0 to 1. If any message was taken, an update of the
// whole object follows.
void
DisplayObject_MaskChanged(DisplayObject *o, uint64_t oldMask)
{
   uint64_t newMask = ObjectMask(o);
   uint64_t diff = oldMask ^ newMask;
   bool took = false;
   // The id is kept because a posted message may lead to the object's destruction, after which o
   // must not be read.
   int32_t id = o->id;
   for (int32_t i = 0; i < LAYER_COUNT; i++) {
      if ((diff >> i & 1) == 0) {
         continue;
      }
      Layer *layer = &M.layers[i];
      if ((oldMask >> i & 1) != 0) {
         DisplayMsgLayerErase erase = {};
         erase.hdr.code = DISPLAYMSG_LAYER_ERASE;
         erase.hdr.rect = layer->rect;
         erase.hdr.screenId = layer->screenId;
         erase.layerIndex = i;
         // The post stands left of the || so that it always happens; the other way round, the
         // first message taken would suppress all later ones.
         took = Display_PostToObject(&erase.hdr, id) || took;
      } else {
         DisplayMsgLayer content = {};
         content.hdr.code = DISPLAYMSG_LAYER;
         content.hdr.rect = layer->rect;
         content.hdr.screenId = layer->screenId;
         content.layer = layer;
         took = Display_PostToObject(&content.hdr, id) || took;
      }
   }
   if (took) {
      DisplayObject *cur = ObjectSlot(id);
      if (cur != nullptr) {
         PostUpdateToObject(cur);
      }
   }
}

/* Writes *src into the table's object record, keeping the model's own fields. */
void
CopyDefinition(DisplayObject *dst, const DisplayObject *src)
{
   dst->id = src->id;
   dst->flags = src->flags;
   dst->groupId = src->groupId;
   dst->maskLow = src->maskLow;
   dst->maskHigh = src->maskHigh;
   dst->rect = src->rect;
   dst->screenId = src->screenId;
   dst->source = src->source;
   memcpy(dst->opaque, src->opaque, sizeof dst->opaque);
   dst->clip = src->clip;
}

// Size of a list including its trailing array. A count of 0 still gets room for one rectangle.
// Allocation and the overwrite on release both use this, so they agree on the size.
size_t
ClipListBytes(int32_t count)
{
   return offsetof(ClipList, rects) + (size_t)(count > 0 ? count : 1) * sizeof(Rect);
}

/* Reads one signed decimal integer at *p (after blanks); false when none is there. */
bool
ReadInt(const char **p, int32_t *out)
{
   const char *s = *p;
   while (*s == ' ' || *s == '\t') {
      s++;
   }
   if (*s == '\0') {
      return false;
   }
   // Asks for a digit straight after the sign, because strtol would skip further white space by
   // itself and returns 0 when it finds no number.
   const char *digits = s + ((*s == '-' || *s == '+') ? 1 : 0);
   if (*digits < '0' || *digits > '9') {
      return false;
   }
   // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
   // good number.
   errno = 0;
   char *end;
   long v = strtol(s, &end, 10);
   // The range test matters where long has 64 bits. The number must also end at a blank or the end
   // of the text, so "12,5" is refused rather than read as 12; *p is advanced only on success.
   if (errno != 0 || v < INT32_MIN || v > INT32_MAX ||
       (*end != '\0' && *end != ' ' && *end != '\t')) {
      return false;
   }
   *out = (int32_t)v;
   *p = end;
   return true;
}

}  // namespace

/* ---- set-up and rules ---- */

void
DisplayModelCheckMain(const char *file, int line)
{
   if (!M.initialized || !pthread_equal(pthread_self(), M.mainOsThread)) {
      Panic("ASSERT %s:%d display model rule broken\n", file, line);
   }
}

// Changing the model needs the main thread and no notification in progress, so listeners see a
// model that stays still while they are being called.
void
DisplayModelCheckChange(const char *file, int line)
{
   DisplayModelCheckMain(file, line);
   if (M.inNotification) {
      Panic("ASSERT %s:%d display model changed from a listener\n", file, line);
   }
}

void
DisplayModelCheckLookup(const char *file, int line)
{
   if (!M.initialized) {
      Panic("ASSERT %s:%d display model not set up\n", file, line);
   }
   // The main thread may read without the lock because changes are made on that thread only, so
   // nothing can alter a record under it.
   if (pthread_equal(pthread_self(), M.mainOsThread)) {
      return;
   }
   if (M.lockOwner.load() != VThread_GetCurrentId()) {
      Panic("ASSERT %s:%d display model lookup without the lock\n", file, line);
   }
}

void
DisplayModel_Lock(void)
{
   SyncMutex_Lock(&M.lock);
   // Stored after the mutex is gained, so lockOwner names the thread that really holds it.
   M.lockOwner.store(VThread_GetCurrentId());
}

void
DisplayModel_Unlock(void)
{
   // Cleared before the release: once the mutex is free another thread may store its own id, and a
   // late -1 would wipe that out.
   M.lockOwner.store(-1);
   SyncMutex_Unlock(&M.lock);
}

bool
DisplayModel_IsUp(void)
{
   return M.initialized != 0;
}

void
DisplayModel_Init(void)
{
   MODEL_CHECK(!M.initialized);
   MODEL_CHECK(!M.selfTestRunning);
   // The calling thread becomes the main thread for the rule checks. Both ids are kept: the
   // pthread one is what the checks compare.
   M.mainThread = VThread_GetCurrentId();
   M.mainOsThread = pthread_self();
   M.cursorMode = 0;
   M.selectedObject = -1;
   M.inNotification = 0;
   M.lockOwner.store(-1);
   MODEL_CHECK(SyncMutex_Init(&M.lock, nullptr));
   DisplayModel_Lock();
   M.screens = IdTable_Create(0, sizeof(Screen));
   M.objects = IdTable_Create(0, sizeof(DisplayObject));
   M.groups = IdTable_Create(0, sizeof(ObjectGroup));
   MODEL_CHECK(M.screens != nullptr && M.objects != nullptr && M.groups != nullptr);
   for (int32_t i = 0; i < LAYER_COUNT; i++) {
      LayerReset(&M.layers[i], i);
   }
   M.rootBounds = Rect{};
   M.rootBoundsValid = false;
   DisplayRouteInit();
   // Set once the tables, layers and routing are ready. From here on the rule checks accept calls
   // from this thread, instead of stopping the process.
   M.initialized = 1;
   DisplayModel_Unlock();
   DisplaySelfTest_Run();
   MODEL_CHECK(DisplayListener_Add(&gNullListenerOps, nullptr) != nullptr);
   DisplayModelCheckCodeTable();
}

void
DisplayModel_Exit(void)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   DisplayListener_Remove(&gNullListenerOps, nullptr);
   // With other listeners still registered the tables stay allocated and initialized stays 1, so
   // the model goes on answering calls.
   if (!DisplayRouteNoListeners()) {
      Log_Warning("Display model: listeners still registered; not torn down.\n");
      return;
   }
   DisplayModel_Lock();
   /* Objects left behind give back their clip lists (no listener is left to tell). */
   for (uint32_t id = 0; id < M.objects->count; id++) {
      DisplayObject *o = (DisplayObject *)IdTable_Get(M.objects, id);
      if (o != nullptr && o->clip != nullptr) {
         ClipList_Unref(o->clip);
      }
   }
   IdTable_Free(M.screens);
   IdTable_Free(M.objects);
   IdTable_Free(M.groups);
   M.screens = M.objects = M.groups = nullptr;
   DisplayRouteExit();
   M.initialized = 0;
   DisplayModel_Unlock();
   // The mutex is destroyed only after it has been released, which is why this function locks and
   // unlocks by hand instead of using ModelLock.
   SyncMutex_Destroy(&M.lock);
}

/* ---- screens ---- */

Screen *
Screen_Define(const Screen *def)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   if (def == nullptr || !ValidId(def->id)) {
      return nullptr;
   }
   uint32_t id = (uint32_t)def->id;
   Screen *old = (Screen *)IdTable_Get(M.screens, id);
   uint32_t f;
   bool oldPositioned = false;
   if (old != nullptr) {
      f = ScreenChanges(old, def);
      oldPositioned = (old->flags & SCREEN_POSITIONED) != 0;
   } else {
      ModelLock hold;
      if (!IdTable_Reserve(M.screens, id)) {
         return nullptr;
      }
      IdTable_SetPresent(M.screens, id, true);
      f = SCREEN_CHANGE_CREATED;
   }
   Rect before = {};
   bool noted = MovesRoot(f, (def->flags & SCREEN_POSITIONED) != 0, oldPositioned);
   if (noted) {
      RootBounds(&before);
   }
   Screen *rec = (Screen *)IdTable_Get(M.screens, id);
   if (f != 0) {
      ModelLock hold;
      *rec = *def;
      // Cleared together with the write, so that RootMoved recomputes the bounds from the new
      // record.
      M.rootBoundsValid = false;
   }
   f |= RootMoved(noted, before);
   if (f != 0) {
      DisplayRouteNotifyScreen(rec, f);
   }
   // Looked up afresh after the listeners have run, rather than returning the pointer obtained
   // before them.
   return (Screen *)IdTable_Get(M.screens, id);
}

void
Screen_Destroy(Screen *screen)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   MODEL_CHECK(screen != nullptr && ValidId(screen->id));
   uint32_t id = (uint32_t)screen->id;
   MODEL_CHECK(IdTable_Get(M.screens, id) == screen);
   uint32_t f = SCREEN_CHANGE_DESTROYED;
   bool noted = MovesRoot(f, false, (screen->flags & SCREEN_POSITIONED) != 0);
   Rect before = {};
   if (noted) {
      RootBounds(&before);
   }
   {
      ModelLock hold;
      IdTable_SetPresent(M.screens, id, false);
      M.rootBoundsValid = false;
   }
   f |= RootMoved(noted, before);
   // Listeners run after the screen has left the table, so lookups by its id give null, yet its
   // fields are still intact. Only afterwards is the record overwritten.
   DisplayRouteNotifyScreen(screen, f);
   ModelLock hold;
   uint32_t *words = (uint32_t *)screen;
   for (size_t i = 0; i < sizeof(Screen) / sizeof(uint32_t); i++) {
      words[i] = 0x42424242;
   }
}

void
Screen_DestroyAllBut(int32_t keep)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   for (uint32_t id = 0; id < M.screens->count; id++) {
      Screen *s = (Screen *)IdTable_Get(M.screens, id);
      if (s != nullptr && (int32_t)id != keep) {
         Screen_Destroy(s);
      }
   }
   ModelLock hold;
   // Trims the table to the ids up to keep: 3 leaves 4 slots, and -1 leaves none.
   uint64_t count = keep >= 0 ? (uint64_t)keep + 1 : 0;
   if (count < M.screens->count) {
      IdTable_SetCount(M.screens, count);
      IdTable_Compact(M.screens);
   }
}

void
Screen_DestroyAll(void)
{
   Screen_DestroyAllBut(-1);
}

Screen *
Screen_Get(int32_t id)
{
   DisplayModelCheckLookup(__FILE__, __LINE__);
   return ValidId(id) ? (Screen *)IdTable_Get(M.screens, (uint32_t)id) : nullptr;
}

bool
Screen_GetRect(const Screen *screen, Rect *out)
{
   return ScreenRootRect(screen, out);
}

void
Screen_GetLocalRect(const Screen *screen, Rect *out)
{
   Rect_FromXYWH(out, 0, 0, screen->width, screen->height);
}

bool
Screen_ToRoot(const Screen *screen, Point p, Point *out)
{
   if ((screen->flags & SCREEN_POSITIONED) == 0) {
      return false;
   }
   // Sums saturate at the int32 limits instead of wrapping. The point comes in by value, so out
   // may be the address of the caller's own p.
   Int32_AddSat(p.x, screen->x, &out->x);
   Int32_AddSat(p.y, screen->y, &out->y);
   return true;
}

const IdTable *
Screen_Bitmap(void)
{
   DisplayModelCheckLookup(__FILE__, __LINE__);
   return M.screens;
}

void
RootBounds(Rect *out)
{
   DisplayModelCheckLookup(__FILE__, __LINE__);
   /* The cache is written here: under the lock, taken unless the caller holds it. */
   bool held = M.lockOwner.load() == VThread_GetCurrentId();
   if (!held) {
      DisplayModel_Lock();
   }
   if (!M.rootBoundsValid) {
      ComputeRootBounds(&M.rootBounds);
      M.rootBoundsValid = true;
   }
   *out = M.rootBounds;
   if (!held) {
      DisplayModel_Unlock();
   }
}

Screen *
Screen_AtPoint(Point p, Point *offset)
{
   DisplayModelCheckLookup(__FILE__, __LINE__);
   // Where screens overlap, the one with the lowest id wins.
   for (uint32_t id = 0; id < M.screens->count; id++) {
      Screen *s = (Screen *)IdTable_Get(M.screens, id);
      Rect r;
      if (s != nullptr && ScreenRootRect(s, &r) && Rect_ContainsPoint(&r, p)) {
         if (offset != nullptr) {
            *offset = Point{(int32_t)((int64_t)p.x - s->x), (int32_t)((int64_t)p.y - s->y)};
         }
         return s;
      }
   }
   return nullptr;
}

bool
Screen_AtPointLocked(Point p, Point *offset, Screen *copy)
{
   // Gives other threads a way to ask without handling the lock. The record is copied out because
   // the table's own may change as soon as the lock is released; the caller must not hold the lock
   // already.
   ModelLock hold;
   Screen *s = Screen_AtPoint(p, offset);
   if (s != nullptr && copy != nullptr) {
      *copy = *s;
   }
   return s != nullptr;
}

/* ---- display objects ---- */

uint64_t
LayerMask_For(const DisplayObject *o)
{
   bool cursor = (o->flags & OBJECT_SHOWS_CURSOR) != 0;
   switch (M.cursorMode) {
   case 1:
      return cursor ? MASK_ALL : MASK_NO_CURSOR;
   case 2:
      return cursor && o->id == M.selectedObject ? MASK_ALL : MASK_NO_CURSOR;
   default:
      return MASK_NO_CURSOR;
   }
}

// Creates or updates an object. The model works out the layer mask, group links and owner itself.
// The object takes its own reference on def->clip, so the caller still has to release the one it
// holds.
DisplayObject *
DisplayObject_Define(const DisplayObject *def)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   if (def == nullptr || !ValidId(def->id) || (def->groupId != -1 && !ValidId(def->groupId))) {
      return nullptr;
   }
   uint32_t id = (uint32_t)def->id;
   uint32_t f = 0;
   uint64_t oldMask = 0;
   DisplayObject *rec;
   {
      ModelLock hold;
      ObjectGroup_Verify(def->groupId);
      rec = (DisplayObject *)IdTable_Get(M.objects, id);
      if (rec != nullptr) {
         oldMask = ObjectMask(rec);
         // An update must pass either a zero mask or the current one; zero is for callers that
         // don't know it, the other for a record copied from the table.
         MODEL_CHECK((def->maskLow == 0 && def->maskHigh == 0) || ObjectMask(def) == oldMask);
         if (rec->screenId != def->screenId) f |= OBJECT_CHANGE_SCREEN;
         if (memcmp(&rec->rect, &def->rect, sizeof(Rect)) != 0) f |= OBJECT_CHANGE_RECT;
         if (memcmp(&rec->source, &def->source, sizeof(Rect)) != 0) f |= OBJECT_CHANGE_SOURCE;
         if (memcmp(rec->opaque, def->opaque, sizeof rec->opaque) != 0) f |= OBJECT_CHANGE_OPAQUE;
         if (rec->clip != def->clip) {
            if (rec->clip != nullptr) {
               ClipList_Unref(rec->clip);
            }
            rec->clip = nullptr;
            f |= OBJECT_CHANGE_CLIP;
         }
         if ((rec->flags ^ def->flags) & OBJECT_SHOWS_CURSOR) f |= OBJECT_CHANGE_FLAG;
         if (rec->groupId != def->groupId) {
            // Unlinking reads rec->groupId, so it has to come before the new group is stored.
            ObjectGroup_Unlink(rec);
            int32_t oldGroup = rec->groupId;
            rec->groupId = def->groupId;
            if (!ObjectGroup_Link(def->groupId, rec)) {
               rec->groupId = oldGroup;
               MODEL_CHECK(ObjectGroup_Link(oldGroup, rec));
               return nullptr;
            }
            f |= OBJECT_CHANGE_GROUP;
         }
      } else {
         if (!IdTable_Reserve(M.objects, id)) {
            return nullptr;
         }
         rec = (DisplayObject *)IdTable_Slot(M.objects, id);
         *rec = DisplayObject{};
         rec->id = def->id;
         rec->groupId = def->groupId;
         if (!ObjectGroup_Link(def->groupId, rec)) {
            return nullptr;
         }
         // Marked present only after linking, so a failed link leaves the id unused, but before
         // the closing verify, which counts present objects only.
         IdTable_SetPresent(M.objects, id, true);
         rec->owner = nullptr;
         rec->ownerContext = nullptr;
         f = OBJECT_CHANGE_CREATED;
      }
      if (f != 0) {
         // CopyDefinition overwrites the clip with def's pointer, so the held one is put back.
         // Only a new object or a changed clip adopts def->clip, with one reference for it.
         ClipList *held = rec->clip;
         CopyDefinition(rec, def);
         rec->clip = held;
         if ((f & (OBJECT_CHANGE_CREATED | OBJECT_CHANGE_CLIP)) != 0) {
            rec->clip = def->clip;
            if (rec->clip != nullptr) {
               ClipList_Ref(rec->clip);
            }
         }
      }
      // Recomputed even when f is 0. That lets DisplayObject_Refresh apply a new cursor mode by
      // redefining an object with its own values.
      SetObjectMask(rec, LayerMask_For(rec));
      ObjectGroup_Verify(rec->groupId);
   }
   if (f != 0) {
      DisplayRouteNotifyObject(rec, f);
   }
   // Listeners have run since rec was obtained, so it is looked up again, and once more after the
   // posts below.
   rec = ObjectSlot((int32_t)id);
   if (rec == nullptr) {
      return nullptr;
   }
   // Changes to what the object shows call for a full update; otherwise, a changed mask alone
   // sends just the layers concerned. An object never gets both from one call.
   if ((f & (OBJECT_CHANGE_CREATED | OBJECT_CHANGE_SCREEN | OBJECT_CHANGE_RECT |
             OBJECT_CHANGE_SOURCE | OBJECT_CHANGE_OPAQUE | OBJECT_CHANGE_CLIP)) != 0) {
      PostUpdateToObject(rec);
   } else if (f != OBJECT_CHANGE_CREATED && ObjectMask(rec) != oldMask) {
      DisplayObject_MaskChanged(rec, oldMask);
   }
   return ObjectSlot((int32_t)id);
}

void
DisplayObject_Destroy(DisplayObject *o)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   MODEL_CHECK(o != nullptr && ObjectSlot(o->id) == o);
   // Listeners are told first, while the object is still in the table and in its ring.
   DisplayRouteNotifyObject(o, OBJECT_CHANGE_DESTROYED);
   ModelLock hold;
   // Kept aside because FillDead wipes o->groupId before the last verify, which in turn must wait
   // until the object no longer counts as present.
   int32_t group = o->groupId;
   ObjectGroup_Verify(group);
   ObjectGroup_Unlink(o);
   if (o->clip != nullptr) {
      ClipList_Unref(o->clip);
   }
   IdTable_SetPresent(M.objects, (uint32_t)o->id, false);
   FillDead(o, sizeof *o);
   ObjectGroup_Verify(group);
}

void
DisplayObject_DestroyAll(void)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   for (uint32_t id = 0; id < M.objects->count; id++) {
      DisplayObject *o = (DisplayObject *)IdTable_Get(M.objects, id);
      if (o != nullptr) {
         DisplayObject_Destroy(o);
      }
   }
   ModelLock hold;
   IdTable_SetCount(M.objects, 0);
   IdTable_Compact(M.objects);
}

DisplayObject *
DisplayObject_Get(int32_t id)
{
   DisplayModelCheckLookup(__FILE__, __LINE__);
   return ObjectSlot(id);
}

void
DisplayObject_Refresh(int32_t id)
{
   DisplayObject *o = DisplayObject_Get(id);
   if (o != nullptr) {
      // The copy carries the current mask, clip and group, so Define finds no difference and only
      // the mask can change.
      DisplayObject def = *o;
      DisplayObject_Define(&def);
   }
}

DisplayObject *
DisplayObject_SetOwner(int32_t id, DisplayOwnerFn owner, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   DisplayObject *o = ObjectSlot(id);
   // An object has at most one owner, so the current one must be cleared before another is set.
   MODEL_CHECK(o != nullptr && o->owner == nullptr);
   ModelLock hold;
   o->owner = owner;
   o->ownerContext = context;
   return o;
}

void
DisplayObject_ClearOwner(int32_t id, DisplayOwnerFn owner, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   DisplayObject *o = ObjectSlot(id);
   // Only the same function and context that were set may clear the owner.
   MODEL_CHECK(o != nullptr && o->owner == owner && o->ownerContext == context);
   ModelLock hold;
   o->owner = nullptr;
   o->ownerContext = nullptr;
}

bool
DisplayObject_OwnerQuery(const DisplayObject *o, int32_t values[2])
{
   if (o->owner == nullptr) {
      return false;
   }
   if (!o->owner(o->ownerContext, o, values)) {
      Log_Warning("Display object %d: its owner gave no offset.\n", o->id);
      return false;
   }
   return true;
}

bool
DisplayObject_OwnerOffset(int32_t id, Point p, Point *out)
{
   DisplayObject *o = DisplayObject_Get(id);
   int32_t v[2];
   if (o == nullptr || !DisplayObject_OwnerQuery(o, v)) {
      return false;
   }
   // Adds the owner's offset to the point; Group_NearestObject does the opposite and subtracts it.
   Int32_AddSat(p.x, v[0], &out->x);
   Int32_AddSat(p.y, v[1], &out->y);
   return true;
}

DisplayObject *
DisplayObject_Next(const DisplayObject *o)
{
   return ObjectSlot(o->groupNext);
}

/* ---- layers and the cursor mode ---- */

Layer *
Layer_Get(int32_t index)
{
   MODEL_CHECK(index >= 0 && index < LAYER_COUNT);
   return &M.layers[index];
}

bool
Layer_Redraw(int32_t index)
{
   Layer *layer = Layer_Get(index);
   return layer->redraw != nullptr && layer->redraw(layer);
}

// Stores new layer values and posts the outcome. Without content, a message is sent only if
// something differs; with content, one always goes out, even when nothing moved.
bool
Layer_Update(const Layer *values, DisplayMessage *content)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   MODEL_CHECK(values != nullptr);
   Layer *layer = Layer_Get(values->index);
   // The old values are needed after the overwrite, for the comparison and for the erase message.
   Layer old = *layer;
   {
      ModelLock hold;
      *layer = *values;
   }
   bool placeChanged = memcmp(&old.rect, &layer->rect, sizeof(Rect)) != 0 ||
                       old.screenId != layer->screenId;
   bool changed = placeChanged || old.hotX != layer->hotX || old.hotY != layer->hotY ||
                  old.word != layer->word ||
                  memcmp(&old.source, &layer->source, sizeof(Rect)) != 0 ||
                  old.redraw != layer->redraw;
   if (content == nullptr && !changed) {
      return false;
   }
   // The old place is erased before the new content is posted. A layer that was hidden, with an
   // empty rectangle, has nothing to erase.
   if (!Rect_IsEmpty(&old.rect) && placeChanged) {
      DisplayMsgLayerErase erase = {};
      erase.hdr.code = DISPLAYMSG_LAYER_ERASE;
      erase.hdr.rect = old.rect;
      erase.hdr.screenId = old.screenId;
      erase.layerIndex = old.index;
      Display_Post(&erase.hdr);
   }
   DisplayMsgLayer made = {};
   if (content == nullptr) {
      made.hdr.code = DISPLAYMSG_LAYER;
      content = &made.hdr;
   }
   // The caller's message must be the header of a whole DisplayMsgLayer, because the next write
   // goes through that cast into a field beyond the header.
   MODEL_CHECK((content->code & DISPLAYMSG_LAYER_CONTENT) != 0 &&
               DisplayMessage_IsKnownCode(content->code));
   ((DisplayMsgLayer *)content)->layer = layer;
   content->rect = layer->rect;
   content->screenId = layer->screenId;
   Display_Post(content);
   return true;
}

// Positions the layer so that its hot spot lands on p: with p (100,50) and hot spot (4,6) the
// corner goes to (96,44). Only the given record is edited; nothing is posted until it passes
// through Layer_Update.
void
Layer_Place(Layer *layer, int32_t screenId, Point p)
{
   // A hidden layer has an empty rectangle, so its size is taken from the source instead.
   Rect size = Rect_IsEmpty(&layer->rect) ? layer->source : layer->rect;
   int32_t x = Int32_Saturate((int64_t)p.x - layer->hotX);
   int32_t y = Int32_Saturate((int64_t)p.y - layer->hotY);
   Rect_FromXYWH(&layer->rect, x, y, Rect_Width(&size), Rect_Height(&size));
   layer->screenId = screenId;
}

void
Layer_Hide(int32_t index)
{
   Layer values = *Layer_Get(index);
   // Hiding means an empty rectangle. Layer_Update then posts the erase for the old place, and
   // hiding a layer that already has this empty rectangle posts nothing.
   values.rect = Rect{};
   Layer_Update(&values, nullptr);
}

void
Layer_HideMask(uint64_t mask)
{
   for (int32_t i = 0; i < LAYER_COUNT; i++) {
      if (mask >> i & 1) {
         Layer_Hide(i);
      }
   }
}

/* The layer's rectangle in root coordinates; false when it is on an unpositioned screen. */
static bool
LayerRootRect(const Layer *layer, Rect *out)
{
   if (layer->screenId == -1) {
      *out = layer->rect;
      return true;
   }
   const Screen *s = Screen_Get(layer->screenId);
   if (s == nullptr || (s->flags & SCREEN_POSITIONED) == 0) {
      return false;
   }
   Rect_Offset(out, &layer->rect, Point{s->x, s->y});
   return true;
}

// Gives the layer's rectangle in the screen's own coordinates, or in the root's when screen is
// null. The result is not clipped: a layer at root x 1900 to 1932 on a screen starting at 1920
// comes back as -20 to 12.
bool
Layer_RectOnScreen(const Layer *layer, const Screen *screen, Rect *out)
{
   if (Rect_IsEmpty(&layer->rect)) {
      return false;
   }
   Rect r;
   if (screen == nullptr) {
      if (!LayerRootRect(layer, &r)) {
         return false;
      }
      *out = r;
      return true;
   }
   if ((screen->flags & SCREEN_POSITIONED) == 0) {
      r = layer->rect;
      // An unpositioned screen shares no coordinates with others, so only a layer placed on that
      // very screen can show there.
      if (layer->screenId != screen->id) {
         return false;
      }
   } else {
      if (!LayerRootRect(layer, &r)) {
         return false;
      }
      Rect_OffsetNeg(&r, &r, Point{screen->x, screen->y});
   }
   Rect local;
   Screen_GetLocalRect(screen, &local);
   if (!Rect_Intersect(nullptr, &r, &local)) {
      return false;
   }
   *out = r;
   return true;
}

bool
Layer_RectInObject(const Layer *layer, const DisplayObject *o, Rect *out)
{
   /* In the object's own coordinates: its screen's, or the root's without one. */
   const Screen *s = o->screenId == -1 ? nullptr : Screen_Get(o->screenId);
   Rect r;
   // A missing screen is refused before the call, since a null screen would be taken to mean the
   // root.
   if ((o->screenId != -1 && s == nullptr) || !Layer_RectOnScreen(layer, s, &r) ||
       !Rect_Intersect(nullptr, &r, &o->rect)) {
      return false;
   }
   *out = r;
   return true;
}

bool
Layer_HotSpotPosition(const Layer *layer, int32_t *screenId, Point *out)
{
   Point p;
   Int32_AddSat(layer->rect.left, layer->hotX, &p.x);
   Int32_AddSat(layer->rect.top, layer->hotY, &p.y);
   if (Rect_IsEmpty(&layer->rect)) {
      return false;
   }
   if (layer->screenId != -1) {
      const Screen *s = Screen_Get(layer->screenId);
      if (s == nullptr) {
         return false;
      }
      if ((s->flags & SCREEN_POSITIONED) == 0) {
         // The point is local to an unpositioned screen, so a caller that passes no screenId could
         // mistake it for root coordinates and gets false instead.
         if (screenId == nullptr) {
            return false;
         }
         *screenId = s->id;
         *out = p;
         return true;
      }
      Screen_ToRoot(s, p, &p);
   }
   if (screenId != nullptr) {
      *screenId = -1;
   }
   *out = p;
   return true;
}

void
CursorMode_Set(int32_t mode, int32_t objectId)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   MODEL_CHECK(mode >= 0 && mode <= 2);
   // Mode 2 needs an existing object, while modes 0 and 1 must be given -1.
   MODEL_CHECK(mode == 2 ? ObjectSlot(objectId) != nullptr : objectId == -1);
   int32_t oldMode = M.cursorMode;
   int32_t oldSel = M.selectedObject;
   if (oldMode == mode && oldSel == objectId) {
      return;
   }
   M.cursorMode = mode;
   M.selectedObject = objectId;
   // Everything is refreshed when mode 1 is entered or left. Going from 0 to 2 touches only the
   // new selection, from 2 to 0 only the old one, and from one selection to another both.
   bool all = mode == 1 || (mode == 0 && oldMode != 2) || (mode == 2 && oldMode == 1);
   if (all) {
      // Ids are gathered first because refreshing posts messages that may change the table. An
      // object gone by its turn is skipped by DisplayObject_Refresh.
      std::vector<int32_t> ids;
      for (uint32_t id = 0; id < M.objects->count; id++) {
         if (IdTable_IsPresent(M.objects, id)) {
            ids.push_back((int32_t)id);
         }
      }
      for (int32_t id : ids) {
         DisplayObject_Refresh(id);
      }
      return;
   }
   if (oldMode == 2) {
      DisplayObject_Refresh(oldSel);
   }
   if (mode == 2 && objectId != oldSel) {
      DisplayObject_Refresh(objectId);
   }
}

int32_t
CursorMode_Get(int32_t *selectedObject)
{
   if (selectedObject != nullptr) {
      *selectedObject = M.selectedObject;
   }
   return M.cursorMode;
}

/* ---- clip lists ---- */

ClipList *
ClipList_New(int32_t count)
{
   if (count < 0 || count > CLIPLIST_MAX_RECTS) {
      return nullptr;
   }
   ClipList *list = (ClipList *)calloc(1, ClipListBytes(count));
   if (list != nullptr) {
      // This first reference belongs to the caller, who gives it back with ClipList_Unref.
      list->refCount = 1;
      list->count = count;
   }
   return list;
}

// Reads blank-separated numbers in fours as left, top, right, bottom. A first pass checks and
// counts, so the list is allocated at its exact size; "0 0 10 10 20 20 30 30" gives two
// rectangles. The order of the edges is not checked.
ClipList *
ClipList_Parse(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   int32_t groups = 0;
   const char *p = text;
   for (;;) {
      int32_t v[4];
      const char *q = p;
      int n = 0;
      while (n < 4 && ReadInt(&q, &v[n])) {
         n++;
      }
      if (n == 0) {
         break;
      }
      // One to three numbers left over, as in "1 2 3", make the whole text invalid, as does
      // exceeding the limit.
      if (n != 4 || groups == CLIPLIST_MAX_RECTS) {
         return nullptr;
      }
      groups++;
      p = q;
   }
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   // The loop also stops at text that is not a number. In "0 0 10 10 x" it ends before the x,
   // which is caught here, as is text without any numbers.
   if (groups == 0 || *p != '\0') {
      return nullptr;
   }
   ClipList *list = ClipList_New(groups);
   if (list == nullptr) {
      return nullptr;
   }
   p = text;
   for (int32_t i = 0; i < groups; i++) {
      Rect *r = &list->rects[i];
      // The && keeps the reads in order, and each moves p past its number. They cannot fail, as
      // the first pass accepted the same text.
      MODEL_CHECK(ReadInt(&p, &r->left) && ReadInt(&p, &r->top) && ReadInt(&p, &r->right) &&
                  ReadInt(&p, &r->bottom));
   }
   return list;
}

void
ClipList_Ref(ClipList *list)
{
   MODEL_CHECK(list != nullptr && list->refCount > 0);
   list->refCount++;
}

void
ClipList_Unref(ClipList *list)
{
   MODEL_CHECK(list != nullptr && list->refCount > 0);
   if (--list->refCount == 0) {
      // The size comes from list->count, so it has to be worked out before the fill destroys that
      // field.
      FillDead(list, ClipListBytes(list->count));
      free(list);
   }
}

/* ---- coordinates ---- */

bool
Point_ToObject(int32_t objectId, Point p, int32_t *screenId, Point *out)
{
   DisplayObject *o = DisplayObject_Get(objectId);
   if (o == nullptr || Rect_IsEmpty(&o->rect) || Rect_IsEmpty(&o->source)) {
      return false;
   }
   Point mapped;
   Point_MapBetweenRects(&o->source, &o->rect, p, &mapped);
   if (o->screenId != -1) {
      const Screen *s = Screen_Get(o->screenId);
      if (s == nullptr) {
         return false;
      }
      if ((s->flags & SCREEN_POSITIONED) == 0) {
         Rect local;
         Screen_GetLocalRect(s, &local);
         // An unpositioned screen cannot hand the point on to a neighbour, so a point outside it
         // has no answer.
         if (!Rect_ContainsPoint(&local, mapped)) {
            return false;
         }
         *screenId = s->id;
         *out = mapped;
         return true;
      }
      Screen_ToRoot(s, mapped, &mapped);
   }
   Screen *s = Screen_AtPoint(mapped, out);
   if (s == nullptr) {
      return false;
   }
   *screenId = s->id;
   return true;
}

// Walks the ring from *objectId and picks the object whose source rectangle, moved by its owner's
// offset, is nearest to p. Objects whose owner gives no offset are passed over. Owner functions
// run here with the model lock held, so they must not take it again.
bool
Group_NearestObject(Point p, int32_t *objectId, Point *out, uint32_t *flags)
{
   ModelLock hold;
   DisplayObject *start = ObjectSlot(*objectId);
   if (start == nullptr) {
      return false;
   }
   uint32_t f = 0x1;
   bool any = false, sawZero = false, sawOne = false;
   int32_t best = 0, bestId = -1;
   Point bestOffset = {};
   DisplayObject *o = start;
   do {
      int32_t v[2];
      if (DisplayObject_OwnerQuery(o, v)) {
         Rect moved;
         Rect_Offset(&moved, &o->source, Point{v[0], v[1]});
         int32_t d = Rect_Distance(&moved, p);
         if (o == start && d <= 0) {
            // A starting object at distance -3 ends with flags 0x7. One at distance 0 gets 0xF,
            // plus 0x10 below if no visited object lies at distance 1.
            f |= 0x2 | (d == 0 ? 0x8 : 0);
         }
         if (d <= 0) {
            f |= 0x4;
         }
         sawZero = sawZero || d == 0;
         sawOne = sawOne || d == 1;
         // The strict comparison lets the object met first win a tie, so the starting object has
         // preference.
         if (!any || d < best) {
            any = true;
            best = d;
            bestId = o->id;
            bestOffset = Point{v[0], v[1]};
         }
         // A negative distance settles the search, and the rest of the ring is not asked.
         if (d < 0) {
            break;
         }
      }
      o = ObjectSlot(o->groupNext);
   } while (o != nullptr && o != start);
   if (!any) {
      return false;
   }
   if (sawZero && !sawOne) {
      f |= 0x10;
   }
   *objectId = bestId;
   // Takes the winner's offset off again, which puts p into the coordinates of that object's
   // source rectangle.
   out->x = Int32_Saturate((int64_t)p.x - bestOffset.x);
   out->y = Int32_Saturate((int64_t)p.y - bestOffset.y);
   *flags = f;
   return true;
}

// Finds the first object in ring order from firstId whose rectangle holds p, and gives the
// matching point in its source rectangle. It returns a copy, which stays usable after the lock is
// released.
bool
Group_ObjectAtPoint(int32_t screenId, Point p, int32_t firstId, DisplayObject *copy, Point *out)
{
   ModelLock hold;
   bool pointInRoot = true;
   if (screenId != -1) {
      const Screen *s = Screen_Get(screenId);
      if (s == nullptr) {
         return false;
      }
      // On a positioned screen p becomes a root point. On an unpositioned one the call returns
      // false and leaves p local to that screen.
      pointInRoot = Screen_ToRoot(s, p, &p);
   }
   DisplayObject *start = ObjectSlot(firstId);
   DisplayObject *o = start;
   while (o != nullptr) {
      Rect r;
      bool unpositioned;
      bool inRoot = ObjectRootRect(o, &r, &unpositioned);
      // Compares like with like: root points with objects that have a root rectangle, local points
      // only with objects on the same unpositioned screen. If the object's screen is missing this
      // is false, so the unset r is never read.
      bool sameKind = pointInRoot ? inRoot : (unpositioned && o->screenId == screenId);
      if (sameKind && Rect_ContainsPoint(&r, p)) {
         *copy = *o;
         // The copy holds no reference on the clip list, so it must not carry the pointer.
         copy->clip = nullptr;
         Point_MapBetweenRects(&r, &o->source, p, out);
         return true;
      }
      o = ObjectSlot(o->groupNext);
      if (o == start) {
         break;
      }
   }
   return false;
}
