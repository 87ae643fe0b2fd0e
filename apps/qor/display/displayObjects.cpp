/*
 * displayObjects.cpp --
 *
 *    The display object table and this host's object constructors, and
 *    the display services (the damage record and their steps).
 *
 *    The table is a fixed array of entries; each object carries its own
 *    recursive lock, which the layer holds around the back-end calls made
 *    for it. Objects on this host: a window (kind 2) records its updates
 *    and draws through the back end's host image; a remote connection
 *    (kind 3) is refused, since the VM process serves no remote display;
 *    hosted (4) and capture (5) objects record the updates they receive;
 *    the named-object constructor knows no names. Every scale is 1.0.
 */
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "log/log.h"
#include "qor/display/displayLayerInt.h"
#ifdef QOR_STATS_BUILD
#include "qor/stats/displayStats.h"
#endif

// Keeps the display objects in a fixed table and, beside it, a log of service steps with one
// merged damage rectangle. A constructor makes an object on the heap, DisplayTable_Add puts it in
// a slot, and DisplayTable_Remove or DisplayTable_Clear frees it. An object's recursive lock
// covers calls made for it, its updatesLock the queue of updates, and services.lock the damage and
// the steps. The table has no lock of its own, so its callers must not change it from two threads
// at once.
struct DisplayObject {
   uint32_t kind;
   int presenter;
   void *window;
   void *data;
   int32_t origin[3];
   double scaleX, scaleY;
   std::recursive_mutex lock;
   std::mutex updatesLock;
   // Oldest first, at most KEPT_UPDATES of them.
   std::deque<Rect> updates;
   DisplayCaptureRecord capture;
   // Owns the characters that capture.target points to, so it must not change while the object
   // lives.
   std::string captureTarget;
};

namespace {

enum { TABLE_SIZE = 32, KEPT_UPDATES = 64 };

struct Table {
   DisplayBackEnd *ops;
   DisplayObject *entries[TABLE_SIZE];
};
Table table;

struct Services {
   std::mutex lock;
   bool hasDamage = false;
   Rect damage = {};
   std::string steps;
};
Services services;

void
ServicesStep(const char *step)
{
   std::lock_guard<std::mutex> hold(services.lock);
   if (!services.steps.empty()) {
      services.steps += ' ';
   }
   services.steps += step;
   // A text of 4097 characters loses its first 2049 and keeps 2048, so the oldest step left may be
   // cut in the middle.
   if (services.steps.size() > 4096) {   // bounded: keep the latest steps
      services.steps.erase(0, services.steps.size() - 2048);
   }
}

/* The statistics build counts the objects by kind; they have no sub-records. */
void
Account(const DisplayObject *o, bool create)
{
#ifdef QOR_STATS_BUILD
   DisplayStatsObject counted = {};
   counted.type = o->kind;
   DisplayStats_Account(&counted, create);
#else
   (void)o;
   (void)create;
#endif
}

DisplayObject *
NewObject(uint32_t kind)
{
   // The parentheses zero the plain members too, such as the origin and the pointers; the struct
   // has no constructor of its own to do it.
   auto *o = new DisplayObject();
   o->kind = kind;
   o->scaleX = o->scaleY = 1.0;
   Account(o, true);
   return o;
}

}  // namespace

DisplayObject *
DisplayObject_MakeWindow(void *window, void *data, int presenter, void *context)
{
   /* The accelerated presenter needs the back end's context; the alternative one a probe that passed. */
   if (presenter == DISPLAY_PRESENTER_ACCEL && context == nullptr) {
      return nullptr;
   }
   if (presenter == DISPLAY_PRESENTER_ALT && !Display_CoreConfig()->altProbeSucceeds) {
      return nullptr;
   }
   DisplayObject *o = NewObject(DISPLAY_OBJ_WINDOW);
   o->presenter = presenter;
   o->window = window;
   o->data = data;
   return o;
}

DisplayObject *
DisplayObject_MakeConnection(void *connection)
{
   Log_Message("Display: remote connection %p refused: no remote display server here.\n",
               connection);
   return nullptr;
}

DisplayObject *
DisplayObject_MakeHosted(const void *descriptor)
{
   DisplayObject *o = NewObject(DISPLAY_OBJ_HOSTED);
   // Only the address is stored, so the descriptor must live as long as it is used through
   // DisplayObject_GetData.
   o->data = const_cast<void *>(descriptor);
   return o;
}

DisplayObject *
DisplayObject_MakeCapture(const DisplayCaptureRecord *record)
{
   if (record->target == nullptr || record->target[0] == '\0') {
      return nullptr;
   }
   DisplayObject *o = NewObject(DISPLAY_OBJ_CAPTURE);
   o->capture = *record;
   o->captureTarget = record->target;
   // The copied record still points to the caller's text. It is turned to the object's own copy,
   // so the caller may free its string afterwards.
   o->capture.target = o->captureTarget.c_str();
   return o;
}

DisplayObject *
DisplayObject_MakeNamed(const char *name)
{
   (void)name;
   return nullptr;
}

void
DisplayObject_Free(DisplayObject *object)
{
   if (object != nullptr) {
      // Counted out before the delete, while the kind can still be read.
      Account(object, false);
   }
   delete object;
}

int
DisplayObject_GetPresenter(const DisplayObject *object)
{
   return object != nullptr ? object->presenter : DISPLAY_PRESENTER_PLAIN;
}

void *
DisplayObject_GetWindow(const DisplayObject *object)
{
   return object != nullptr ? object->window : nullptr;
}

void *
DisplayObject_GetData(const DisplayObject *object)
{
   return object != nullptr ? object->data : nullptr;
}

uint32_t
DisplayObject_GetKind(const DisplayObject *object)
{
   return object != nullptr ? object->kind : 0;
}

void
DisplayObject_RecordUpdate(DisplayObject *object, const Rect *rect)
{
   std::lock_guard<std::mutex> hold(object->updatesLock);
   object->updates.push_back(*rect);
   // With 64 rectangles kept, the 65th pushes out the oldest, so an object that nobody reads stays
   // bounded.
   if (object->updates.size() > KEPT_UPDATES) {
      object->updates.pop_front();
   }
}

// Empties the queue whatever max is: with ten updates kept and max 4, the four oldest are copied
// out and the other six are dropped.
int
DisplayObject_TakeUpdates(DisplayObject *object, Rect *out, int max)
{
   if (object == nullptr) {
      return 0;
   }
   std::lock_guard<std::mutex> hold(object->updatesLock);
   int n = 0;
   while (n < max && !object->updates.empty()) {
      out[n++] = object->updates.front();
      object->updates.pop_front();
   }
   object->updates.clear();
   return n;
}

bool
Display_GetObjectOrigin(const DisplayObject *object, int32_t triple[3])
{
   if (object == nullptr) {
      return false;
   }
   std::copy(object->origin, object->origin + 3, triple);
   return true;
}

void
Display_GetObjectScale(const DisplayObject *object, double *sx, double *sy)
{
   *sx = object != nullptr ? object->scaleX : 1.0;
   *sy = object != nullptr ? object->scaleY : 1.0;
}

bool
Display_IsObjectScaled(const DisplayObject *object)
{
   // The scales are set to exactly 1.0 and not computed, so the comparison needs no tolerance.
   return object != nullptr && (object->scaleX != 1.0 || object->scaleY != 1.0);
}

/* The origin is stored here; the layer refreshes the object after it. */
void
DisplayObjectSetOrigin(DisplayObject *object, const int32_t triple[3])
{
   std::copy(triple, triple + 3, object->origin);
}

void
DisplayTable_Bind(DisplayBackEnd *ops)
{
   table.ops = ops;
}

// Takes the first empty slot; false when all 32 are used, and the object then stays the caller's.
// The kind is overwritten, and the statistics build counts the object out under the kind it has
// when freed, so it should match the constructor's.
bool
DisplayTable_Add(DisplayObject *object, uint32_t kind)
{
   for (DisplayObject *&slot : table.entries) {
      if (slot == nullptr) {
         object->kind = kind;
         slot = object;
         return true;
      }
   }
   return false;
}

bool
DisplayTable_Contains(const DisplayObject *object)
{
   return object != nullptr &&
          std::find(std::begin(table.entries), std::end(table.entries), object) !=
             std::end(table.entries);
}

bool
DisplayTable_Remove(DisplayObject *object)
{
   for (DisplayObject *&slot : table.entries) {
      if (slot != nullptr && slot == object) {
         // The slot is emptied first, so DisplayTable_Contains and DisplayTable_List no longer
         // give the object while its lock is awaited.
         slot = nullptr;
         {
            /* Wait for a back-end call made for it to end before it goes. */
            std::lock_guard<std::recursive_mutex> hold(object->lock);
         }
         // The lock is released by now, since a held mutex must not be destroyed; for the same
         // reason the caller must not hold DisplayTable_Lock on the object.
         DisplayObject_Free(object);
         return true;
      }
   }
   return false;
}

// The lock is recursive: each call needs its own DisplayTable_Unlock, from the same thread.
void
DisplayTable_Lock(DisplayObject *object)
{
   object->lock.lock();
}

void
DisplayTable_Unlock(DisplayObject *object)
{
   object->lock.unlock();
}

void
DisplayTable_ModeChanged(const DisplayMode *mode)
{
   (void)mode;
   for (DisplayObject *o : table.entries) {
      if (o != nullptr) {
         std::lock_guard<std::recursive_mutex> hold(o->lock);
         o->scaleX = o->scaleY = 1.0;
      }
   }
}

void
DisplayTable_Refresh(DisplayObject *object)
{
   if (object != nullptr) {
      object->scaleX = object->scaleY = 1.0;
   }
}

void
DisplayTable_ProcessFailure(void)
{
   Log_Message("Display: the objects see the back end's failure.\n");
}

// Does not wait for the objects' locks as DisplayTable_Remove does, so the back-end calls made for
// them must have ended.
void
DisplayTable_Clear(void)
{
   for (DisplayObject *&slot : table.entries) {
      if (slot != nullptr) {
         DisplayObject_Free(slot);
         slot = nullptr;
      }
   }
   table.ops = nullptr;
}

// The pointers come in slot order and still belong to the table; objects beyond max are left out.
int
DisplayTable_List(DisplayObject **out, int max)
{
   int n = 0;
   for (DisplayObject *o : table.entries) {
      if (o != nullptr && n < max) {
         out[n++] = o;
      }
   }
   return n;
}

void
DisplayServices_Start(void)
{
   {
      // The inner scope releases the lock before ServicesStep takes it again; this mutex is not
      // recursive, so holding it on would deadlock.
      std::lock_guard<std::mutex> hold(services.lock);
      services.steps.clear();
      services.hasDamage = false;
   }
   ServicesStep("start");
}

void
DisplayServices_Stop(void)
{
   ServicesStep("stop");
}

void
DisplayServices_Prepare(void)
{
   ServicesStep("prepare");
}

void
DisplayServices_ProcessFailure(void)
{
   ServicesStep("failure");
}

void
DisplayServices_AddDamage(const Rect *rect)
{
   std::lock_guard<std::mutex> hold(services.lock);
   if (!services.hasDamage) {
      // The first rectangle replaces the old one, because a union with damage already taken would
      // make the area too large.
      services.damage = *rect;
      services.hasDamage = true;
   } else {
      Rect_Union(&services.damage, rect);
   }
}

// Writes to out only when there was damage, and clears the record so that the same damage is not
// taken twice.
bool
DisplayServices_TakeDamage(Rect *out)
{
   std::lock_guard<std::mutex> hold(services.lock);
   bool had = services.hasDamage;
   if (had) {
      *out = services.damage;
   }
   services.hasDamage = false;
   return had;
}

const char *
DisplayServices_Steps(void)
{
   // A copy for each thread, so the text can be read without the lock; it lasts until the same
   // thread calls again.
   static thread_local std::string copy;
   std::lock_guard<std::mutex> hold(services.lock);
   copy = services.steps;
   return copy.c_str();
}
