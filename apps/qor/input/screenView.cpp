/*
 * screenView.cpp --
 *
 *    The screen, view and group tables with the desktop box, the display
 *    targets and the observer list (see screenView.h). Notifications are
 *    collected under the mutex and made after it is released.
 */
#include "qor/input/screenView.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devContainers.h"

namespace {

struct ViewSlot {
   GuestView view;
   int32_t next;
   int32_t previous;
   ViewOriginFn origin;
   void *originData;
};

struct ObserverNode {
   const TopologyObserverOps *ops;
   void *data;
};

struct Topology {
   bool up;
   SparseArray screens;   // GuestScreen
   SparseArray views;     // ViewSlot
   SparseArray groups;    // int32_t: the group's first view
   Rect box;
   bool boxValid;
   DisplayTarget targets[DISPLAY_TARGET_COUNT];
   Pool *observerPool;
   PoolList observers;
};

std::recursive_mutex topoLock;
Topology topo;

/* ---- the display layer's built-in part ---- */

std::deque<ViewGeometryMsg> recorded;
const size_t kRecordedMax = 64;

const ViewDisplayOps kBuiltInDisplay = {
   [](const GuestView *) -> uint64_t { return 0; },
   [](const void *) -> void * { return nullptr; },
   [](void *) {},
   [](int32_t, const ViewGeometryMsg *msg) {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      if (recorded.size() == kRecordedMax) {
         recorded.pop_front();
      }
      recorded.push_back(*msg);
   },
   [](const GuestView *, uint64_t) {},
};
const ViewDisplayOps *display = &kBuiltInDisplay;

/* ---- tables ---- */

bool
ValidId(int32_t id)
{
   return id >= 0 && id <= TOPOLOGY_MAX_ID;
}

GuestScreen *
ScreenAt(int32_t id)
{
   if (!topo.up || !ValidId(id) || (uint32_t)id >= topo.screens.count ||
       !SparseArray_IsPresent(&topo.screens, (uint32_t)id)) {
      return nullptr;
   }
   return static_cast<GuestScreen *>(SparseArray_At(&topo.screens, (uint32_t)id));
}

ViewSlot *
SlotAt(int32_t id)
{
   if (!topo.up || !ValidId(id) || (uint32_t)id >= topo.views.count ||
       !SparseArray_IsPresent(&topo.views, (uint32_t)id)) {
      return nullptr;
   }
   return static_cast<ViewSlot *>(SparseArray_At(&topo.views, (uint32_t)id));
}

int32_t *
GroupAt(int32_t group)
{
   if (!ValidId(group) || (uint32_t)group >= topo.groups.count ||
       !SparseArray_IsPresent(&topo.groups, (uint32_t)group)) {
      return nullptr;
   }
   return static_cast<int32_t *>(SparseArray_At(&topo.groups, (uint32_t)group));
}

bool
InDesktop(const GuestScreen *s)
{
   return (s->flags & SCREEN_IN_DESKTOP) != 0;
}

void
ScreenRect(const GuestScreen *s, Rect *out)
{
   (void)Rect_FromXYWH(out, s->x, s->y, s->width, s->height);
}

void
DesktopBoxLocked(Rect *out)
{
   if (!topo.boxValid) {
      Rect box = {};
      for (uint32_t i = 0; i < topo.screens.count; i++) {
         GuestScreen *s = ScreenAt((int32_t)i);
         if (s != nullptr && InDesktop(s)) {
            Rect r;
            ScreenRect(s, &r);
            Rect_Union(&box, &r);
         }
      }
      topo.box = box;
      topo.boxValid = true;
   }
   *out = topo.box;
}

std::vector<ObserverNode>
ObserversLocked(void)
{
   std::vector<ObserverNode> list;
   for (PoolNode *n = topo.observers.head; n != nullptr; n = n->next) {
      list.push_back(*static_cast<ObserverNode *>(PoolList_Payload(n)));
   }
   return list;
}

void
NotifyScreen(const std::vector<ObserverNode> &observers, const GuestScreen *s, uint32_t changes)
{
   for (const ObserverNode &o : observers) {
      if (o.ops->screenChanged != nullptr) {
         o.ops->screenChanged(o.data, s, changes);
      }
   }
}

void
NotifyView(const std::vector<ObserverNode> &observers, const GuestView *v, uint32_t changes)
{
   for (const ObserverNode &o : observers) {
      if (o.ops->viewChanged != nullptr) {
         o.ops->viewChanged(o.data, v, changes);
      }
   }
}

/* ---- group rings ---- */

void
LinkIntoGroup(int32_t id)
{
   ViewSlot *slot = SlotAt(id);
   int32_t group = slot->view.group;
   slot->next = id;
   slot->previous = id;
   if (group < 0) {
      return;
   }
   int32_t *first = GroupAt(group);
   if (first == nullptr) {
      if ((uint32_t)group >= topo.groups.count &&
          !SparseArray_SetCount(&topo.groups, (uint32_t)group + 1)) {
         Log_Warning("Topology: group %d of view %d could not be made; the view stays alone.\n",
                     group, id);
         return;
      }
      SparseArray_SetPresent(&topo.groups, (uint32_t)group, 1);
      *static_cast<int32_t *>(SparseArray_At(&topo.groups, (uint32_t)group)) = id;
      return;
   }
   ViewSlot *head = SlotAt(*first);
   ViewSlot *after = SlotAt(head->next);
   slot->previous = *first;
   slot->next = head->next;
   after->previous = id;
   head->next = id;
}

void
UnlinkFromGroup(int32_t id)
{
   ViewSlot *slot = SlotAt(id);
   int32_t group = slot->view.group;
   int32_t *first = group >= 0 ? GroupAt(group) : nullptr;
   if (slot->next == id) {
      if (first != nullptr && *first == id) {
         SparseArray_SetPresent(&topo.groups, (uint32_t)group, 0);
         SparseArray_Trim(&topo.groups);
      }
   } else {
      if (first != nullptr && *first == id) {
         *first = slot->next;
      }
      SlotAt(slot->previous)->next = slot->next;
      SlotAt(slot->next)->previous = slot->previous;
   }
   slot->next = id;
   slot->previous = id;
}

/* ---- view geometry ---- */

bool
OriginLocked(const ViewSlot *slot, Point *out)
{
   if (slot->origin == nullptr) {
      return false;
   }
   if (!slot->origin(slot->originData, &slot->view, out)) {
      Log_Message("Topology: view %d has no origin.\n", slot->view.id);
      return false;
   }
   return true;
}

/* A guest rectangle of a view in the space it belongs to. */
int32_t
GuestRectSpace(const GuestView *v, Rect *out, bool *valid)
{
   *valid = true;
   if (v->screenId == -1) {
      *out = v->guestRect;
      return -1;
   }
   GuestScreen *s = ScreenAt(v->screenId);
   if (s == nullptr) {
      *valid = false;
      return 0;
   }
   return Screen_RectToSpace(&v->guestRect, s, out);
}

uint32_t
ViewChanges(const GuestView *old, const GuestView *v)
{
   uint32_t changes = 0;
   if (old->screenId != v->screenId) {
      changes |= VIEW_SCREEN;
   }
   if (memcmp(&old->guestRect, &v->guestRect, sizeof v->guestRect) != 0) {
      changes |= VIEW_GUEST_RECT;
   }
   if (memcmp(&old->viewRect, &v->viewRect, sizeof v->viewRect) != 0) {
      changes |= VIEW_VIEW_RECT;
   }
   if (memcmp(old->extra, v->extra, sizeof v->extra) != 0) {
      changes |= VIEW_EXTRA;
   }
   if (((old->flags ^ v->flags) & 1) != 0) {
      changes |= VIEW_FLAG_BIT;
   }
   if (old->group != v->group) {
      changes |= VIEW_GROUP;
   }
   if (old->attachment != v->attachment) {
      changes |= VIEW_ATTACHMENT;
   }
   return changes;
}

/* Stores a view record; after the mutex, notifies and tells the display layer. */
GuestView *
StoreView(const GuestView *in, bool refresh)
{
   std::vector<ObserverNode> observers;
   uint32_t changes = 0;
   uint64_t oldValue = 0;
   GuestView copy = {};
   GuestView *stored = nullptr;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      ViewSlot *slot = SlotAt(in->id);
      if (slot != nullptr) {
         oldValue = slot->view.derived;
         if (!refresh) {
            changes = ViewChanges(&slot->view, in);
            if ((changes & VIEW_ATTACHMENT) != 0 && slot->view.attachment != nullptr) {
               display->freeAttachment(slot->view.attachment);
               slot->view.attachment = nullptr;
            }
            if ((changes & VIEW_GROUP) != 0) {
               UnlinkFromGroup(in->id);
            }
         }
      } else {
         if ((uint32_t)in->id >= topo.views.count &&
             !SparseArray_SetCount(&topo.views, (uint32_t)in->id + 1)) {
            return nullptr;
         }
         SparseArray_SetPresent(&topo.views, (uint32_t)in->id, 1);
         slot = static_cast<ViewSlot *>(SparseArray_At(&topo.views, (uint32_t)in->id));
         memset(slot, 0, sizeof *slot);
         slot->view.id = in->id;
         slot->view.group = in->group;
         changes = VIEW_ADDED;
      }
      if (changes != 0) {
         void *keep = slot->view.attachment;
         slot->view = *in;
         slot->view.attachment = keep;
         if ((changes & (VIEW_ADDED | VIEW_ATTACHMENT)) != 0) {
            slot->view.attachment =
               in->attachment != nullptr ? display->copyAttachment(in->attachment) : nullptr;
         }
         if ((changes & (VIEW_ADDED | VIEW_GROUP)) != 0) {
            LinkIntoGroup(in->id);
         }
      }
      slot->view.derived = display->computeValue(&slot->view);
      stored = &slot->view;
      copy = slot->view;
      observers = ObserversLocked();
   }
   if (changes != 0) {
      NotifyView(observers, &copy, changes);
   }
   const uint32_t geometry = VIEW_ADDED | VIEW_SCREEN | VIEW_GUEST_RECT | VIEW_VIEW_RECT |
                             VIEW_EXTRA | VIEW_ATTACHMENT;
   if ((changes & geometry) != 0) {
      ViewGeometryMsg msg = {VIEW_GEOMETRY_MSG, {0, 0}, copy.guestRect, copy.screenId};
      display->geometryChanged(copy.id, &msg);
   } else if (copy.derived != oldValue) {
      display->valueChanged(&copy, oldValue);
   }
   return stored;
}

}  // namespace

/* ---- display layer and observers ---- */

const ViewDisplayOps *
View_SetDisplayOps(const ViewDisplayOps *ops)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   const ViewDisplayOps *old = display;
   display = ops != nullptr ? ops : &kBuiltInDisplay;
   return old == &kBuiltInDisplay ? nullptr : old;
}

int
View_TakeRecordedMessages(ViewGeometryMsg *out, int max)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   int n = 0;
   while (n < max && !recorded.empty()) {
      out[n++] = recorded.front();
      recorded.pop_front();
   }
   recorded.clear();
   return n;
}

bool
Topology_AddObserver(const TopologyObserverOps *ops, void *data)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (!topo.up) {
      return false;
   }
   ObserverNode *node = static_cast<ObserverNode *>(PoolList_Append(&topo.observers));
   if (node == nullptr) {
      return false;
   }
   *node = ObserverNode{ops, data};
   return true;
}

bool
Topology_RemoveObserver(const TopologyObserverOps *ops, void *data)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (!topo.up) {
      return false;
   }
   PoolNode *prev = nullptr;
   for (PoolNode *n = topo.observers.head; n != nullptr; prev = n, n = n->next) {
      ObserverNode *o = static_cast<ObserverNode *>(PoolList_Payload(n));
      if (o->ops == ops && o->data == data) {
         PoolList_RemoveNext(&topo.observers, prev);
         return true;
      }
   }
   return false;
}

/* ---- life cycle ---- */

void
Topology_Init(void)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (topo.up) {
      return;
   }
   topo = Topology{};
   SparseArray_Init(&topo.screens, 0, sizeof(GuestScreen));
   SparseArray_Init(&topo.views, 0, sizeof(ViewSlot));
   SparseArray_Init(&topo.groups, 0, sizeof(int32_t));
   for (int32_t n = 0; n < DISPLAY_TARGET_COUNT; n++) {
      topo.targets[n] = DisplayTarget{};
      topo.targets[n].number = n;
      topo.targets[n].screenId = -1;
   }
   topo.observerPool = Pool_Create(sizeof(ObserverNode), 16);
   if (topo.observerPool == nullptr) {
      Panic("Topology: no memory for the observer list.\n");
   }
   PoolList_Init(&topo.observers, topo.observerPool);
   recorded.clear();
   topo.up = true;
}

void
Topology_Exit(void)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (!topo.up) {
      return;
   }
   PoolList_Clear(&topo.observers);
   for (uint32_t i = 0; i < topo.views.count; i++) {
      ViewSlot *slot = SlotAt((int32_t)i);
      if (slot != nullptr && slot->view.attachment != nullptr) {
         display->freeAttachment(slot->view.attachment);
      }
   }
   SparseArray_Destroy(&topo.screens);
   SparseArray_Destroy(&topo.views);
   SparseArray_Destroy(&topo.groups);
   Pool_Destroy(topo.observerPool);
   recorded.clear();
   topo = Topology{};
}

bool
Topology_IsUp(void)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   return topo.up;
}

void
Topology_GetDesktopBox(Rect *out)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   DesktopBoxLocked(out);
}

/* ---- screens ---- */

GuestScreen *
Screen_Get(int32_t id)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   return ScreenAt(id);
}

bool
Screen_GetRect(const GuestScreen *screen, Rect *out)
{
   if (!InDesktop(screen)) {
      return false;
   }
   ScreenRect(screen, out);
   return true;
}

bool
Screen_ToDesktop(const GuestScreen *screen, Point p, Point *out)
{
   if (!InDesktop(screen)) {
      return false;
   }
   out->x = Int32_Saturate((int64_t)p.x + screen->x);
   out->y = Int32_Saturate((int64_t)p.y + screen->y);
   return true;
}

GuestScreen *
Screen_Define(const GuestScreen *screen)
{
   if (!ValidId(screen->id)) {
      return nullptr;
   }
   GuestScreen *existing = Screen_Get(screen->id);
   uint32_t changes = 0;
   bool affectsBox = false;
   if (existing != nullptr) {
      GuestScreen old = *existing;
      if (old.width != screen->width || old.height != screen->height) {
         changes |= SCREEN_RESIZED;
      }
      if ((old.x != screen->x || old.y != screen->y) && InDesktop(&old) && InDesktop(screen)) {
         changes |= SCREEN_MOVED;
      }
      uint32_t diff = old.flags ^ screen->flags;
      changes |= (diff & SCREEN_IN_DESKTOP) != 0 ? (uint32_t)(SCREEN_DESKTOP_BIT) : 0u;
      changes |= (diff & SCREEN_ATTR_1) != 0 ? (uint32_t)(SCREEN_ATTR_1_BIT) : 0u;
      changes |= (diff & SCREEN_ATTR_2) != 0 ? (uint32_t)(SCREEN_ATTR_2_BIT) : 0u;
      affectsBox = (changes & (SCREEN_DESKTOP_BIT | SCREEN_MOVED)) != 0 ||
                   ((changes & SCREEN_RESIZED) != 0 && InDesktop(screen));
   } else {
      changes = SCREEN_ADDED;
      affectsBox = InDesktop(screen);
   }
   if (changes == 0) {
      return existing;
   }
   std::vector<ObserverNode> observers;
   GuestScreen *stored = nullptr;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      if (!topo.up) {
         return nullptr;
      }
      if (existing == nullptr) {
         if ((uint32_t)screen->id >= topo.screens.count &&
             !SparseArray_SetCount(&topo.screens, (uint32_t)screen->id + 1)) {
            return nullptr;
         }
         SparseArray_SetPresent(&topo.screens, (uint32_t)screen->id, 1);
      }
      Rect before = {};
      if (affectsBox) {
         DesktopBoxLocked(&before);
      }
      stored = static_cast<GuestScreen *>(SparseArray_At(&topo.screens, (uint32_t)screen->id));
      *stored = *screen;
      topo.boxValid = false;
      if (affectsBox) {
         Rect after;
         DesktopBoxLocked(&after);
         if (!Rect_Equal(&before, &after)) {
            changes |= SCREEN_BOX_CHANGED;
         }
      }
      observers = ObserversLocked();
   }
   GuestScreen copy = *screen;
   NotifyScreen(observers, &copy, changes);
   return stored;
}

void
Screen_Remove(const GuestScreen *screen)
{
   std::vector<ObserverNode> observers;
   GuestScreen removed = {};
   uint32_t changes = SCREEN_REMOVED;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      GuestScreen *s = ScreenAt(screen->id);
      if (s == nullptr) {
         return;
      }
      removed = *s;
      Rect before = {};
      bool inDesktop = InDesktop(s);
      if (inDesktop) {
         DesktopBoxLocked(&before);
      }
      SparseArray_SetPresent(&topo.screens, (uint32_t)removed.id, 0);
      topo.boxValid = false;
      if (inDesktop) {
         Rect after;
         DesktopBoxLocked(&after);
         if (!Rect_Equal(&before, &after)) {
            changes |= SCREEN_BOX_CHANGED;
         }
      }
      observers = ObserversLocked();
   }
   NotifyScreen(observers, &removed, changes);
}

void
Screen_RemoveAllBut(int32_t keep)
{
   uint32_t count = 0;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      count = topo.up ? topo.screens.count : 0;
   }
   bool kept = false;
   for (uint32_t i = 0; i < count; i++) {
      GuestScreen *s = Screen_Get((int32_t)i);
      if (s == nullptr) {
         continue;
      }
      if ((int32_t)i == keep) {
         kept = true;
         continue;
      }
      GuestScreen copy = *s;
      Screen_Remove(&copy);
   }
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (topo.up) {
      (void)SparseArray_SetCount(&topo.screens, kept ? (uint32_t)keep + 1 : 0);
      SparseArray_Trim(&topo.screens);
   }
}

void
Screen_RemoveAll(void)
{
   Screen_RemoveAllBut(-1);
}

ScreenPresence
Screen_GetPresence(void)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (!topo.up) {
      return ScreenPresence{0, nullptr};
   }
   return ScreenPresence{topo.screens.count, topo.screens.present};
}

GuestScreen *
Screen_FindAt(Point p, Point *relative)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   uint32_t count = topo.up ? topo.screens.count : 0;
   for (uint32_t i = 0; i < count; i++) {
      GuestScreen *s = ScreenAt((int32_t)i);
      Rect r;
      if (s != nullptr && Screen_GetRect(s, &r) && Rect_ContainsPoint(&r, p)) {
         relative->x = Int32_Saturate((int64_t)p.x - s->x);
         relative->y = Int32_Saturate((int64_t)p.y - s->y);
         return s;
      }
   }
   return nullptr;
}

bool
Screen_FindAtLocked(Point p, Point *relative, GuestScreen *copy)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   GuestScreen *s = Screen_FindAt(p, relative);
   if (s == nullptr) {
      return false;
   }
   *copy = *s;
   return true;
}

int32_t
Screen_RectToSpace(const Rect *r, const GuestScreen *screen, Rect *out)
{
   if (screen != nullptr && InDesktop(screen)) {
      (void)Rect_Offset(out, r, Point{screen->x, screen->y});
      return -1;
   }
   *out = *r;
   return screen != nullptr ? screen->id : -1;
}

int32_t
Screen_PointToSpace(Point p, const GuestScreen *screen, Point *out)
{
   if (screen != nullptr && InDesktop(screen)) {
      out->x = Int32_Saturate((int64_t)p.x + screen->x);
      out->y = Int32_Saturate((int64_t)p.y + screen->y);
      return -1;
   }
   *out = p;
   return screen != nullptr ? screen->id : -1;
}

/* ---- normalized coordinates ---- */

bool
Point_ToNormalized(Point p, const Rect *r, bool clamp, Point *out)
{
   return Point_ToAbsolute(p, r, clamp, out);
}

bool
Normalized_ToDesktop(Point p, bool clamp, Point *out)
{
   Rect box;
   Topology_GetDesktopBox(&box);
   return Point_FromAbsolute(p, &box, clamp, out);
}

/* ---- views ---- */

GuestView *
View_Get(int32_t id)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(id);
   return slot != nullptr ? &slot->view : nullptr;
}

GuestView *
View_NextInGroup(const GuestView *view)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(view->id);
   if (slot == nullptr) {
      return nullptr;
   }
   ViewSlot *next = SlotAt(slot->next);
   return next != nullptr ? &next->view : nullptr;
}

GuestView *
View_Define(const GuestView *view)
{
   if (!ValidId(view->id) || (view->group != -1 && !ValidId(view->group))) {
      return nullptr;
   }
   if (!Topology_IsUp()) {
      return nullptr;
   }
   return StoreView(view, false);
}

void
View_Refresh(int32_t id)
{
   GuestView copy = {};
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      ViewSlot *slot = SlotAt(id);
      if (slot == nullptr) {
         return;
      }
      copy = slot->view;
   }
   (void)StoreView(&copy, true);
}

void
View_RefreshAll(void)
{
   uint32_t count = 0;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      count = topo.up ? topo.views.count : 0;
   }
   for (uint32_t i = 0; i < count; i++) {
      View_Refresh((int32_t)i);
   }
}

void
View_Remove(const GuestView *view)
{
   GuestView copy = {};
   std::vector<ObserverNode> observers;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      ViewSlot *slot = SlotAt(view->id);
      if (slot == nullptr) {
         return;
      }
      copy = slot->view;
      observers = ObserversLocked();
   }
   NotifyView(observers, &copy, VIEW_REMOVED);
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(copy.id);
   if (slot == nullptr) {
      return;
   }
   UnlinkFromGroup(copy.id);
   if (slot->view.attachment != nullptr) {
      display->freeAttachment(slot->view.attachment);
      slot->view.attachment = nullptr;
   }
   SparseArray_SetPresent(&topo.views, (uint32_t)copy.id, 0);
}

void
View_RemoveAll(void)
{
   uint32_t count = 0;
   {
      std::lock_guard<std::recursive_mutex> hold(topoLock);
      count = topo.up ? topo.views.count : 0;
   }
   for (uint32_t i = 0; i < count; i++) {
      GuestView *v = View_Get((int32_t)i);
      if (v != nullptr) {
         GuestView copy = *v;
         View_Remove(&copy);
      }
   }
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (topo.up) {
      (void)SparseArray_SetCount(&topo.views, 0);
      SparseArray_Trim(&topo.views);
   }
}

bool
View_SetOriginProvider(int32_t id, ViewOriginFn fn, void *data)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(id);
   if (slot == nullptr) {
      return false;
   }
   slot->origin = fn;
   slot->originData = data;
   return true;
}

bool
View_GetOrigin(const GuestView *view, Point *out)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(view->id);
   return slot != nullptr && OriginLocked(slot, out);
}

bool
View_ToDesktop(int32_t viewId, Point p, Point *out)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(viewId);
   Point origin;
   if (slot == nullptr || !OriginLocked(slot, &origin)) {
      return false;
   }
   out->x = Int32_Saturate((int64_t)p.x + origin.x);
   out->y = Int32_Saturate((int64_t)p.y + origin.y);
   return true;
}

bool
View_Locate(Point hostPoint, int32_t *viewId, Point *local, uint32_t *flags)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *start = SlotAt(*viewId);
   if (start == nullptr) {
      return false;
   }
   uint32_t f = 0;
   bool someOnEdge = false;
   bool someNextToEdge = false;
   int32_t best = INT32_MAX;
   int32_t bestId = -1;
   Point bestLocal = {};
   ViewSlot *slot = start;
   do {
      f |= LOCATE_VISITED;
      Point origin;
      if (OriginLocked(slot, &origin)) {
         Rect r;
         (void)Rect_Offset(&r, &slot->view.viewRect, origin);
         int32_t d = Rect_Distance(&r, hostPoint);
         if (slot == start) {
            f |= d <= 0 ? (uint32_t)(LOCATE_IN_START | LOCATE_IN_SOME) : 0u;
            f |= d == 0 ? (uint32_t)(LOCATE_START_EDGE) : 0u;
         } else if (d <= 0) {
            f |= LOCATE_IN_SOME;
         }
         someOnEdge = someOnEdge || d == 0;
         someNextToEdge = someNextToEdge || d == 1;
         if (d < best) {
            best = d;
            bestId = slot->view.id;
            bestLocal.x = Int32_Saturate((int64_t)hostPoint.x - origin.x);
            bestLocal.y = Int32_Saturate((int64_t)hostPoint.y - origin.y);
            if (d < 0) {
               break;
            }
         }
      }
      slot = SlotAt(slot->next);
   } while (slot != nullptr && slot != start);
   if (bestId < 0) {
      return false;
   }
   *viewId = bestId;
   *local = bestLocal;
   *flags = f | (someOnEdge && !someNextToEdge ? (uint32_t)(LOCATE_ON_EDGE_ONLY) : 0u);
   return true;
}

bool
View_MapToScreen(int32_t viewId, Point local, GuestScreen *screen, Point *out)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *slot = SlotAt(viewId);
   if (slot == nullptr || Rect_IsEmpty(&slot->view.viewRect) ||
       Rect_IsEmpty(&slot->view.guestRect)) {
      return false;
   }
   Point p;
   Point_MapBetweenRects(&slot->view.viewRect, &slot->view.guestRect, local, &p);
   GuestScreen *s;
   if (slot->view.screenId != -1) {
      s = ScreenAt(slot->view.screenId);
      if (s == nullptr) {
         return false;
      }
      if (InDesktop(s)) {
         (void)Screen_ToDesktop(s, p, &p);
      } else {
         if (p.x < 0 || p.x >= s->width || p.y < 0 || p.y >= s->height) {
            return false;
         }
         if (screen != nullptr) {
            *screen = *s;
         }
         if (out != nullptr) {
            *out = p;
         }
         return true;
      }
   }
   Point relative;
   s = Screen_FindAt(p, &relative);
   if (s == nullptr) {
      return false;
   }
   if (screen != nullptr) {
      *screen = *s;
   }
   if (out != nullptr) {
      *out = relative;
   }
   return true;
}

bool
View_FindForGuestPoint(int32_t space, Point p, int32_t groupViewId, GuestView *view,
                       Point *local)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   if (space != -1) {
      GuestScreen *s = ScreenAt(space);
      if (s == nullptr) {
         return false;
      }
      space = Screen_PointToSpace(p, s, &p);
   }
   ViewSlot *start = SlotAt(groupViewId);
   ViewSlot *slot = start;
   while (slot != nullptr) {
      Rect r;
      bool valid;
      int32_t rectSpace = GuestRectSpace(&slot->view, &r, &valid);
      if (valid && rectSpace == space && Rect_ContainsPoint(&r, p)) {
         Point_MapBetweenRects(&r, &slot->view.viewRect, p, local);
         *view = slot->view;
         view->attachment = nullptr;
         return true;
      }
      slot = SlotAt(slot->next);
      if (slot == start) {
         break;
      }
   }
   return false;
}

int
View_RingOf(int32_t id, int32_t *ids, int max)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   ViewSlot *start = SlotAt(id);
   int n = 0;
   for (ViewSlot *slot = start; slot != nullptr && n < max;) {
      ids[n++] = slot->view.id;
      slot = SlotAt(slot->next);
      if (slot == start) {
         break;
      }
   }
   return n;
}

/* ---- display targets ---- */

DisplayTarget *
DisplayTarget_Get(int32_t n)
{
   if (n < 0 || n >= DISPLAY_TARGET_COUNT) {
      n = 0;
   }
   return &topo.targets[n];
}

bool
DisplayTarget_GetOrigin(int32_t n, int32_t *space, Point *out)
{
   std::lock_guard<std::recursive_mutex> hold(topoLock);
   const DisplayTarget *t = DisplayTarget_Get(n);
   if (Rect_IsEmpty(&t->rect)) {
      return false;
   }
   const GuestScreen *s = nullptr;
   if (t->screenId != -1) {
      s = ScreenAt(t->screenId);
      if (s == nullptr) {
         return false;
      }
   }
   Point origin = {Int32_Saturate((int64_t)t->rect.left + t->offset.x),
                   Int32_Saturate((int64_t)t->rect.top + t->offset.y)};
   int32_t resultSpace = Screen_PointToSpace(origin, s, &origin);
   if (resultSpace != -1 && space == nullptr) {
      return false;
   }
   if (space != nullptr) {
      *space = resultSpace;
   }
   *out = origin;
   return true;
}
