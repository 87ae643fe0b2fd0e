/*
 * displayRoute.cpp --
 *
 *    Listeners, filters and the routing of display messages (see
 *    displayRoute.h). A post builds its route list from the route pool,
 *    walks it once per listener and frees it; the listener copies that a
 *    dispatch makes for its filter and continue lists come from the
 *    listener pool and live only for that dispatch.
 */
#include "lib/mks/displayModel.h"

#include <cstring>

#include "lib/mks/displayCounter.h"
#include "lib/mks/displayModelInt.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/panic.h"

// The condition is evaluated in every build. Calls that do real work, such as PoolList_Append and
// HashTable_Remove, stand inside it, so the macro must not be compiled out.
#define ROUTE_CHECK(cond) \
   do { if (!(cond)) Panic("ASSERT %s:%d\n", __FILE__, __LINE__); } while (0)

// One level of dispatch. It lives on the stack of whoever starts the level; nested levels share
// the routes, type mask and object filter but bring their own listener list and a depth one
// higher.
struct DisplayDispatch {
   uint32_t depth;
   // Null for a post or a continuation; otherwise the mark the message carries while this level
   // runs.
   const DisplayFilterPass *pass;
   // The model's own list for a post, a temporary list of listener copies for nested levels.
   PoolList *listeners;
   PoolList *routes;
   uint32_t typeMask;
   int32_t objectFilter;
};

namespace {

DisplayModelState &M = gDisplayModel;

const uint32_t ALL_TYPES = 1u << ROUTE_BEGIN | 1u << ROUTE_END | 1u << ROUTE_SCREEN |
                           1u << ROUTE_OBJECT;
// 0x16 is 2 + 4 + 16, the bits of the begin, end and object routes. Screen handlers are left out
// of a post to an object.
const uint32_t OBJECT_POST_TYPES = 0x16;
// Static because messages point at it through filterPass while a level runs.
const DisplayFilterPass PASS_1 = {1};

// Given to HashTable_Alloc for the table's values; it pairs with the new in
// DisplayFilter_Register.
void
FreeFilter(void *value)
{
   delete (DisplayFilter *)value;
}

/* ---- the built-in listener ---- */

void
NullScreenChanged(void *, const Screen *screen, uint32_t event)
{
   ROUTE_CHECK(screen != nullptr && event != 0);
}

void
NullObjectChanged(void *, const DisplayObject *object, uint32_t event)
{
   ROUTE_CHECK(object != nullptr && event != 0);
}

// Serves as screen, begin and end handler alike. Answering 0 means it never asks for a filter.
int
NullRoute(void *, DisplayMessage *msg, const DisplayRoute *route)
{
   ROUTE_CHECK(msg != nullptr && route != nullptr);
   return 0;
}

int
NullObjectRoute(void *, DisplayMessage *msg, const DisplayRoute *route, DisplayObject *object)
{
   ROUTE_CHECK(msg != nullptr && route != nullptr && object != nullptr);
   return 0;
}

/* ---- routes ---- */

Point
OffsetBetween(int64_t dx, int64_t dy)
{
   // Callers subtract in 64 bits, since two 32-bit coordinates can lie further apart than 32 bits
   // hold: 2000000000 - (-2000000000) is 4000000000.
   return Point{Int32_Saturate(dx), Int32_Saturate(dy)};
}

// Append order is delivery order, and Display_Dispatch relies on it to tell which routes belong
// together.
DisplayRoute *
AddRoute(PoolList *routes, const DisplayRoute &r)
{
   DisplayRoute *added = (DisplayRoute *)PoolList_Append(routes, &r);
   ROUTE_CHECK(added != nullptr);
   return added;
}

/*
 * Whether object o shows on screen t (whose own rectangle is local) inside
 * rt (t's coordinates); its rectangle in t's coordinates goes to *inScreen.
 */
bool
DisplayObject_Sees(const DisplayObject *o, const Screen *t, const Rect *local, const Rect *rt,
                   Rect *inScreen)
{
   Rect r = o->rect;
   const Screen *s = nullptr;
   if (o->screenId != -1) {
      s = DisplayModelScreen(o->screenId);
      if (s == nullptr) {
         Log_Warning("Display object %d is on unknown screen %d.\n", o->id, o->screenId);
         return false;
      }
   }
   // An object without a screen, or on a positioned one, has a place in root coordinates. One on
   // an unpositioned screen is seen only by that screen.
   bool objectInRoot = s == nullptr || (s->flags & SCREEN_POSITIONED) != 0;
   if ((t->flags & SCREEN_POSITIONED) != 0) {
      /* Both in root coordinates: the object's rectangle brought onto t. */
      if (!objectInRoot) {
         return false;
      }
      if (s != nullptr) {
         Rect_Offset(&r, &r, Point{s->x, s->y});
      }
      // Example: an object at left 10 on a screen at x 100 is at 110 in root, and at 20 on a
      // screen t at x 90.
      Rect_OffsetNeg(&r, &r, Point{t->x, t->y});
   } else if (s != t) {
      // An unpositioned t shows only its own objects; an object in root has s null and ends here
      // too.
      return false;
   }
   // Only the overlap is asked for, so r stays unclipped. The object offset needs the object's
   // real top left corner, not that of its visible part.
   if (!Rect_Intersect(nullptr, &r, local) || !Rect_Intersect(nullptr, &r, rt)) {
      return false;
   }
   *inScreen = r;
   return true;
}

void
Display_RoutesForScreen(PoolList *routes, const Rect *rt, const Screen *t, Point offset,
                        int32_t msgScreen)
{
   DisplayRoute sr = {};
   sr.type = ROUTE_SCREEN;
   sr.screenId = t->id;
   sr.offset = offset;
   sr.rect = *rt;
   sr.msgScreenId = msgScreen;
   // The screen route goes in before its object routes, so that the routes after it, up to the
   // next one of type 3 or lower, are the ones it covers.
   AddRoute(routes, sr);
   Rect local;
   Screen_GetLocalRect(t, &local);
   for (uint32_t id = 0; id < M.objects->count; id++) {
      DisplayObject *o = (DisplayObject *)IdTable_Get(M.objects, id);
      Rect inScreen;
      // Ids of removed entries may leave holes in the table, which read as null.
      if (o == nullptr || !DisplayObject_Sees(o, t, &local, rt, &inScreen)) {
         continue;
      }
      // The object route keeps the screen's rectangle and offset. Route_ConvertRect adds
      // objectOffset only when the message is delivered.
      DisplayRoute orr = sr;
      orr.type = ROUTE_OBJECT;
      orr.object = o;
      // An object at (30, 40) gives the offset (-30, -40), so screen point (35, 50) becomes (5,
      // 10). Negating in 64 bits keeps the lowest 32-bit value from overflowing.
      orr.objectOffset = OffsetBetween(-(int64_t)inScreen.left, -(int64_t)inScreen.top);
      AddRoute(routes, orr);
   }
}

/* Builds msg's routes into routes; false (nothing routed) for a message on an unknown screen. */
bool
Display_BuildRoutes(const DisplayMessage *msg, PoolList *routes)
{
   // Self-test messages are not counted. The statics look each counter up once, at the first
   // message that is.
   if (!M.selfTestRunning) {
      static DisplayCounter *messages = DisplayCounter_Get("display.messages");
      static DisplayCounter *updates = DisplayCounter_Get("display.updateRects");
      DisplayCounter_Inc(messages);
      if (msg->code == DISPLAYMSG_UPDATE_RECT) {
         DisplayCounter_Inc(updates);
      }
   }
   if (msg->filterPass != nullptr) {
      ROUTE_CHECK(msg->filterPass->kind >= 1 && msg->filterPass->kind <= 4);
   }
   const Screen *s = nullptr;
   if (msg->screenId != -1) {
      s = DisplayModelScreen(msg->screenId);
      // Such a message gets no route at all, not even begin and end.
      if (s == nullptr) {
         Log_Warning("Display message 0x%x on unknown screen %d.\n", msg->code, msg->screenId);
         return false;
      }
   }
   // The begin route must come first and keep the message's own geometry, because Display_Dispatch
   // compares against it to decide whether the stored rectangles still hold.
   DisplayRoute begin = {};
   begin.type = ROUTE_BEGIN;
   begin.screenId = msg->screenId;
   begin.rect = msg->rect;
   begin.msgScreenId = msg->screenId;
   AddRoute(routes, begin);

   Rect r = msg->rect;
   bool inRoot = s == nullptr;
   int64_t ox = 0, oy = 0;
   // A message on a positioned screen is moved into root and can therefore reach other positioned
   // screens that it overlaps.
   if (s != nullptr && (s->flags & SCREEN_POSITIONED) != 0) {
      Rect_Offset(&r, &r, Point{s->x, s->y});
      ox = s->x;
      oy = s->y;
      inRoot = true;
   }
   if (inRoot) {
      for (uint32_t id = 0; id < M.screens->count; id++) {
         const Screen *t = (const Screen *)IdTable_Get(M.screens, id);
         Rect tr;
         if (t == nullptr || !Screen_GetRect(t, &tr) || !Rect_Intersect(nullptr, &tr, &r)) {
            continue;
         }
         Rect rt;
         // Example: a message at left 10 on a screen at x 100 is at 110 in root. For t at x 90
         // that gives left 20 and offset 10, and 10 + 10 is 20 again.
         Rect_OffsetNeg(&rt, &r, Point{t->x, t->y});
         Display_RoutesForScreen(routes, &rt, t, OffsetBetween(ox - t->x, oy - t->y),
                                 msg->screenId);
      }
   } else {
      // An unpositioned screen has no place in root, so the message can land only there, in
      // unchanged coordinates.
      Rect local;
      Screen_GetLocalRect(s, &local);
      if (Rect_Intersect(nullptr, &local, &r)) {
         Display_RoutesForScreen(routes, &r, s, Point{0, 0}, msg->screenId);
      }
   }
   // Added even when no screen was met, so a begin route is always paired with an end route.
   DisplayRoute end = begin;
   end.type = ROUTE_END;
   AddRoute(routes, end);
   return true;
}

/*
 * The saved geometry of a message brought into the route's coordinates.
 * asBuilt: the saved geometry is the one the routes were built from, so
 * the route already holds the result (screens cannot change while a
 * message is delivered).
 */
void
Route_ConvertRect(const Rect *saved, int32_t savedScreen, bool asBuilt, const DisplayRoute *route,
                  DisplayMessage *msg)
{
   // Begin and end handlers see the message in the coordinates it was posted in.
   if (route->type == ROUTE_BEGIN || route->type == ROUTE_END) {
      msg->rect = *saved;
      msg->screenId = savedScreen;
      return;
   }
   if (asBuilt) {
      msg->rect = route->rect;
      if (route->type == ROUTE_OBJECT) {
         Rect_Offset(&msg->rect, &msg->rect, route->objectOffset);
      }
      msg->screenId = route->screenId;
      return;
   }
   // A filter may have dispatched a message with other geometry. Its rectangle is worked out
   // afresh, but the set of routes stays the one built at the post.
   const Screen *t = DisplayModelScreen(route->screenId);
   ROUTE_CHECK(t != nullptr);
   Rect r = *saved;
   bool inRoot = savedScreen == -1;
   if (!inRoot) {
      const Screen *s = DisplayModelScreen(savedScreen);
      ROUTE_CHECK(s != nullptr);
      if ((s->flags & SCREEN_POSITIONED) != 0) {
         Rect_Offset(&r, &r, Point{s->x, s->y});
         inRoot = true;
      } else {
         // Geometry on an unpositioned screen cannot be carried to another screen, so it must
         // belong to the route's own.
         ROUTE_CHECK(s == t);
      }
   }
   if ((t->flags & SCREEN_POSITIONED) != 0) {
      ROUTE_CHECK(inRoot);
      Rect_OffsetNeg(&r, &r, Point{t->x, t->y});
   } else {
      ROUTE_CHECK(!inRoot);
   }
   if (route->type == ROUTE_OBJECT) {
      Rect_Offset(&r, &r, route->objectOffset);
   }
   msg->rect = r;
   msg->screenId = t->id;
}

// Hands the message to one listener for one route and returns the handler's answer. A route that
// is masked out or filtered away returns 0, so the walk goes on as if the handler had let it pass.
int
Display_Deliver(const Rect *saved, int32_t savedScreen, bool asBuilt, const DisplayRoute *route,
                DisplayMessage *msg, const DisplayDispatch *state, const DisplayListener *l)
{
   uint32_t bit = 1u << route->type;
   if ((state->typeMask & bit) == 0 || (l->interest & bit) == 0) {
      return 0;
   }
   if (route->type == ROUTE_OBJECT) {
      DisplayObject *o = route->object;
      // A post to one object picks by id alone and skips the layer test; the other dispatches use
      // the test below.
      if (state->objectFilter != -1) {
         if (o->id != state->objectFilter) {
            return 0;
         }
      } else {
         bool layerMsg = msg->code == DISPLAYMSG_LAYER_ERASE ||
                         (msg->code & DISPLAYMSG_LAYER_CONTENT) != 0;
         int32_t layer = layerMsg ? DisplayMessage_LayerIndex(msg) : -1;
         // Layer 12 needs bit 12 of the object's mask. The range test keeps the shift within 64
         // bits, and a layer outside it is delivered without this test.
         if (layerMsg && layer >= 0 && layer < 64 && ((LayerMask_For(o) >> layer) & 1) == 0) {
            return 0;
         }
      }
      // The route holds a bare pointer, so the object must still be the one the model knows under
      // that id.
      ROUTE_CHECK(DisplayModelObject(o->id) == o);
   }
   // Computed from the saved geometry for each delivery, so a rectangle changed by an earlier
   // handler does not carry over.
   Route_ConvertRect(saved, savedScreen, asBuilt, route, msg);
   // The old state is kept and put back because deliveries nest inside filter callbacks, which
   // already run in a notification.
   uint8_t old = DisplayModelEnterNotification();
   int answer = 0;
   switch (route->type) {
   case ROUTE_BEGIN:
      ROUTE_CHECK(l->ops->beginHandler != nullptr);
      answer = l->ops->beginHandler(l->context, msg, route);
      break;
   case ROUTE_END:
      ROUTE_CHECK(l->ops->endHandler != nullptr);
      answer = l->ops->endHandler(l->context, msg, route);
      break;
   case ROUTE_SCREEN:
      ROUTE_CHECK(l->ops->screenHandler != nullptr);
      answer = l->ops->screenHandler(l->context, msg, route);
      break;
   default:
      ROUTE_CHECK(l->ops->objectHandler != nullptr);
      answer = l->ops->objectHandler(l->context, msg, route, route->object);
      break;
   }
   DisplayModelLeaveNotification(old);
   ROUTE_CHECK(answer == 0 || answer == 1);
   return answer;
}

// Steps from a route pointer alone, without an iterator, so a listener can resume at a stored
// route.
const DisplayRoute *
NextRoute(const DisplayRoute *r)
{
   return (const DisplayRoute *)PoolList_ElementAfter((void *)r);
}

void
RunDispatch(PoolList *routes, PoolList *listeners, DisplayMessage *msg, uint32_t typeMask,
            int32_t objectFilter)
{
   DisplayDispatch state = {0, nullptr, listeners, routes, typeMask, objectFilter};
   Display_Dispatch(&state, msg);
}

// A listener is identified by ops and context together. On a hit the iterator stands on the entry,
// which DisplayListener_Remove needs to take it out.
DisplayListener *
FindListener(const DisplayListenerOps *ops, void *context, PoolListIter *it)
{
   for (auto *l = (DisplayListener *)PoolList_First(&M.listeners, it); l != nullptr;
        l = (DisplayListener *)PoolList_Next(it)) {
      if (l->ops == ops && l->context == context) {
         return l;
      }
   }
   return nullptr;
}

// The pass fills the low 16 bits and the code's low half the next 16: pass 1 and code 0x6000012F
// give 0x012F0001. Codes that differ only in their high half share a key.
uintptr_t
FilterKey(uint32_t pass, uint32_t code)
{
   return (uintptr_t)(pass | (code << 16));
}

// Reports each existing screen and object to one listener. Adding goes screens first and removing
// goes objects first, so a listener knows a screen before its objects and loses it after them.
void
Replay(const DisplayListener *l, uint32_t event, bool objectsFirst)
{
   uint8_t old = DisplayModelEnterNotification();
   for (int round = 0; round < 2; round++) {
      bool objects = (round == 0) == objectsFirst;
      if (objects) {
         for (uint32_t id = 0; id < M.objects->count; id++) {
            const DisplayObject *o = (const DisplayObject *)IdTable_Get(M.objects, id);
            if (o != nullptr && l->ops->objectChanged != nullptr) {
               l->ops->objectChanged(l->context, o, event);
            }
         }
      } else {
         for (uint32_t id = 0; id < M.screens->count; id++) {
            const Screen *s = (const Screen *)IdTable_Get(M.screens, id);
            if (s != nullptr && l->ops->screenChanged != nullptr) {
               l->ops->screenChanged(l->context, s, event);
            }
         }
      }
   }
   DisplayModelLeaveNotification(old);
}

/* Calls notify with each listener of the model, in the list's order, inside one notification. */
template <typename Notify>
void
EachListener(Notify notify)
{
   uint8_t old = DisplayModelEnterNotification();
   PoolListIter it;
   for (auto *l = (DisplayListener *)PoolList_First(&M.listeners, &it); l != nullptr;
        l = (DisplayListener *)PoolList_Next(&it)) {
      notify(l);
   }
   DisplayModelLeaveNotification(old);
}

}  // namespace

const DisplayListenerOps gNullListenerOps = {NullScreenChanged, NullObjectChanged, NullRoute,
                                             NullObjectRoute, NullRoute, NullRoute};

void
DisplayRouteInit(void)
{
   M.filters = HashTable_Alloc(32, HASH_POINTER_KEY, FreeFilter);
   M.routePool = RecordPool_Create(sizeof(DisplayRoute));
   M.listenerPool = RecordPool_Create(sizeof(DisplayListener));
   ROUTE_CHECK(M.filters != nullptr && M.routePool != nullptr && M.listenerPool != nullptr);
   // The list draws its entries from the listener pool, so the pool must exist first.
   PoolList_Init(&M.listeners, M.listenerPool);
}

void
DisplayRouteExit(void)
{
   HashTable_Free(M.filters);
   M.filters = nullptr;
   // Entries go back to their pool before the pool is destroyed. Listeners still present get no
   // removal replay here.
   PoolList_Clear(&M.listeners);
   RecordPool_Destroy(M.routePool);
   RecordPool_Destroy(M.listenerPool);
   M.routePool = M.listenerPool = nullptr;
}

bool
DisplayRouteNoListeners(void)
{
   return PoolList_IsEmpty(&M.listeners);
}

void
DisplayRouteNotifyScreen(const Screen *screen, uint32_t flags)
{
   EachListener([&](const DisplayListener *l) {
      if (l->ops->screenChanged != nullptr) {
         l->ops->screenChanged(l->context, screen, flags);
      }
   });
}

void
DisplayRouteNotifyObject(const DisplayObject *object, uint32_t flags)
{
   EachListener([&](const DisplayListener *l) {
      if (l->ops->objectChanged != nullptr) {
         l->ops->objectChanged(l->context, object, flags);
      }
   });
}

DisplayListener *
DisplayListener_Add(const DisplayListenerOps *ops, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   ROUTE_CHECK(ops != nullptr);
   PoolListIter it;
   // The same ops may be added again with another context, but not with the same one.
   ROUTE_CHECK(FindListener(ops, context, &it) == nullptr);
   DisplayListener entry = {};
   entry.ops = ops;
   entry.context = context;
   // Taken once from the handlers present now; a handler put into the table later would not be
   // called.
   entry.interest = (ops->beginHandler ? 1u << ROUTE_BEGIN : 0) |
                    (ops->endHandler ? 1u << ROUTE_END : 0) |
                    (ops->screenHandler ? 1u << ROUTE_SCREEN : 0) |
                    (ops->objectHandler ? 1u << ROUTE_OBJECT : 0);
   DisplayListener *l = (DisplayListener *)PoolList_Append(&M.listeners, &entry);
   ROUTE_CHECK(l != nullptr);
   // The new listener learns of what already exists as a series of events, after it has joined the
   // list.
   Replay(l, DISPLAY_EVENT_REPLAY_ADD, false);
   return l;
}

bool
DisplayListener_Remove(const DisplayListenerOps *ops, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   PoolListIter it;
   DisplayListener *l = FindListener(ops, context, &it);
   if (l == nullptr) {
      return false;
   }
   // Resume marks belong to the copies made during a dispatch; an entry of the model's list must
   // not carry any.
   ROUTE_CHECK(l->resumeRoute == nullptr && l->lastType == 0);
   // Replay still needs ops and context after the entry has left the list, so it works on a copy.
   DisplayListener copy = *l;
   PoolList_RemoveCurrent(&it);
   Replay(&copy, DISPLAY_EVENT_REPLAY_REMOVE, true);
   return true;
}

int
Display_Post(DisplayMessage *msg)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   // Delivery rewrites the message in place. The comparison below demands that every byte is back,
   // so a handler or filter that leaves a field changed stops the process.
   DisplayMessage before = *msg;
   PoolList routes;
   PoolList_Init(&routes, M.routePool);
   if (Display_BuildRoutes(msg, &routes)) {
      RunDispatch(&routes, &M.listeners, msg, ALL_TYPES, -1);
   }
   PoolList_Clear(&routes);
   ROUTE_CHECK(memcmp(&before, msg, sizeof before) == 0);
   return 0;
}

bool
Display_PostToObject(DisplayMessage *msg, int32_t objectId)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   PoolList routes;
   PoolList_Init(&routes, M.routePool);
   bool found = false;
   if (Display_BuildRoutes(msg, &routes)) {
      PoolListIter it;
      for (auto *r = (DisplayRoute *)PoolList_First(&routes, &it); r != nullptr && !found;
           r = (DisplayRoute *)PoolList_Next(&it)) {
         found = r->type == ROUTE_OBJECT && (objectId == -1 || r->object->id == objectId);
      }
      // Without a matching route nothing is delivered, not even begin and end. The result says
      // that a route existed, not that a listener handled it.
      if (found) {
         RunDispatch(&routes, &M.listeners, msg, OBJECT_POST_TYPES, objectId);
      }
   }
   PoolList_Clear(&routes);
   return found;
}

// Walks the routes for each listener. An answer of 1 splits the walk in two: the route and those
// under it go through the filter, the rest continues in a level of its own. Both parts wait until
// every listener has been walked, the filtered one first, and both use temporary listener copies.
void
Display_Dispatch(DisplayDispatch *state, DisplayMessage *msg)
{
   DisplayModelCheckMain(__FILE__, __LINE__);
   const Rect saved = msg->rect;
   const int32_t savedScreen = msg->screenId;
   if (state->pass != nullptr) {
      // A marked message may not enter another filter level, so a filter at a deeper level has to
      // dispatch a message whose filterPass is null.
      ROUTE_CHECK(msg->filterPass == nullptr);
      msg->filterPass = state->pass;
   }
   PoolList filterList, contList;
   PoolList_Init(&filterList, M.listenerPool);
   PoolList_Init(&contList, M.listenerPool);
   PoolListIter routeIt;
   const DisplayRoute *first = (const DisplayRoute *)PoolList_First(state->routes, &routeIt);
   /* The first route is the begin route: it holds the geometry the routes were built from. */
   const bool asBuilt = first != nullptr && first->type == ROUTE_BEGIN &&
                        first->msgScreenId == savedScreen &&
                        memcmp(&first->rect, &saved, sizeof saved) == 0;

   PoolListIter it;
   for (auto *l = (DisplayListener *)PoolList_First(state->listeners, &it); l != nullptr;
        l = (DisplayListener *)PoolList_Next(&it)) {
      const DisplayRoute *route =
         l->resumeRoute != nullptr ? (const DisplayRoute *)l->resumeRoute : first;
      while (route != nullptr) {
         if (Display_Deliver(&saved, savedScreen, asBuilt, route, msg, state, l) == 1) {
            DisplayListener f = *l;
            f.resumeRoute = route;
            // The copy covers this route and the following ones of higher type. For a screen (3)
            // that is the screen and its objects (4); for begin (1) it is everything, end
            // included.
            f.lastType = route->type;
            ROUTE_CHECK(PoolList_Append(&filterList, &f) != nullptr);
            // Finds where the listener goes on after the filtered part. With route types 1, 3, 4,
            // 4, 3, 4, 2 and an answer of 1 at the first 3, both 4s are skipped and the walk
            // continues at the second 3.
            for (const DisplayRoute *r = NextRoute(route); r != nullptr; r = NextRoute(r)) {
               // A listener that is itself a copy must not go past the part it was given. Entries
               // of the model's list have lastType 0, which no route type reaches.
               if (r->type <= l->lastType) {
                  break;
               }
               if (r->type <= route->type) {
                  // Copied from l and not from f, so the continuation keeps the listener's own
                  // limit.
                  DisplayListener c = *l;
                  c.resumeRoute = r;
                  ROUTE_CHECK(PoolList_Append(&contList, &c) != nullptr);
                  break;
               }
            }
            break;
         }
         const DisplayRoute *next = NextRoute(route);
         if (next == nullptr || next->type <= l->lastType) {
            break;
         }
         route = next;
      }
   }
   // Deliveries left the message in some route's coordinates; the filter must see it in its own.
   msg->rect = saved;
   msg->screenId = savedScreen;

   if (!PoolList_IsEmpty(&filterList)) {
      void *context = nullptr;
      const DisplayFilter *filter = DisplayFilter_Find(PASS_1.kind, msg->code, &context);
      // When no filter is registered, the listeners that asked for one miss the route and those
      // under it; their continuations still run.
      if (filter != nullptr) {
         // A filter still runs at depth 63 and is cut at 64. Continuations raise the depth as
         // well, so both kinds of nesting count.
         if (state->depth < DISPLAY_FILTER_MAX_DEPTH) {
            // nested is a local, so the filter has to finish its dispatching before it returns.
            DisplayDispatch nested = {state->depth + 1, &PASS_1, &filterList, state->routes,
                                      state->typeMask, state->objectFilter};
            uint8_t old = DisplayModelEnterNotification();
            filter->callback(context, msg, Display_Dispatch, &nested);
            DisplayModelLeaveNotification(old);
            // The filter may have moved the message, and the continuation starts from the original
            // geometry.
            msg->rect = saved;
            msg->screenId = savedScreen;
         } else {
            Log_Warning("Display filter chain of message 0x%x cut at depth %u.\n", msg->code,
                        state->depth);
         }
      }
   }
   if (!PoolList_IsEmpty(&contList)) {
      // No pass here: the message still carries the mark of this level, if it has one, and this
      // level clears it at the end.
      DisplayDispatch cont = {state->depth + 1, nullptr, &contList, state->routes,
                              state->typeMask, state->objectFilter};
      Display_Dispatch(&cont, msg);
   }
   // Freed only now, because the nested levels walk these lists.
   PoolList_Clear(&filterList);
   PoolList_Clear(&contList);
   msg->rect = saved;
   msg->screenId = savedScreen;
   if (state->pass != nullptr) {
      msg->filterPass = nullptr;
   }
}

uint32_t
DisplayDispatch_Depth(const DisplayDispatch *state)
{
   return state->depth;
}

void
DisplayFilter_Register(const DisplayFilter *filters, int count, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   for (int i = 0; i < count; i++) {
      const DisplayFilter *f = &filters[i];
      // A larger pass would run into the code's half of the key.
      ROUTE_CHECK(f->callback != nullptr && f->pass <= 0xFFFF);
      DisplayFilter *entry = new DisplayFilter(*f);
      // The table keeps its own entry, with the context given here in place of the one in the
      // caller's array.
      entry->context = context;
      // Refused when the key is taken, which includes a code that differs only in its high 16
      // bits.
      if (!HashTable_Add(M.filters, (const void *)FilterKey(f->pass, f->code), entry)) {
         delete entry;
         Panic("ASSERT %s:%d display filter registered twice\n", __FILE__, __LINE__);
      }
   }
}

void
DisplayFilter_Unregister(const DisplayFilter *filters, int count, void *context)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   for (int i = 0; i < count; i++) {
      const void *key = (const void *)FilterKey(filters[i].pass, filters[i].code);
      void *value = nullptr;
      ROUTE_CHECK(HashTable_Find(M.filters, key, &value));
      DisplayFilter *entry = (DisplayFilter *)value;
      // Filters must be taken out with the context they were registered with; a missing entry or
      // another context stops the process.
      ROUTE_CHECK(entry->context == context);
      ROUTE_CHECK(HashTable_Remove(M.filters, key));
   }
}

const DisplayFilter *
DisplayFilter_Find(uint32_t pass, uint32_t code, void **context)
{
   void *value = nullptr;
   if (!HashTable_Find(M.filters, (const void *)FilterKey(pass, code), &value)) {
      Log_Warning("No display filter for pass %u, message 0x%x.\n", pass, code);
      return nullptr;
   }
   const DisplayFilter *f = (const DisplayFilter *)value;
   // Only the low halves of the codes are compared, because the key holds no more than that.
   ROUTE_CHECK(f->pass == pass && (f->code & 0xFFFF) == (code & 0xFFFF) && f->callback != nullptr);
   if (context != nullptr) {
      *context = f->context;
   }
   return f;
}
