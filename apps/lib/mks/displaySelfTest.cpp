/*
 * displaySelfTest.cpp --
 *
 *    The display model's self-test (see displaySelfTest.h). Two test
 *    listeners and three filters record what the model delivers into a
 *    log of at most 32 entries; each step checks the entries it expects
 *    and empties the log. The steps follow one another: every step starts
 *    from the screens, objects and layers the steps before it left.
 */
#include "lib/mks/displaySelfTest.h"

#include <cstring>

#include "lib/mks/displayModel.h"
#include "lib/mks/displayModelInt.h"
#include "misc/panic.h"

#define ST(cond) \
   do { if (!(cond)) Panic("ASSERT %s:%d display self-test\n", __FILE__, __LINE__); } while (0)

namespace {

DisplayModelState &M = gDisplayModel;

enum EntryKind : uint32_t {
   E_SCREEN_CHANGED = 1,
   E_OBJECT_CHANGED,
   E_SCREEN_ROUTE,
   E_OBJECT_ROUTE,
   E_BEGIN,
   E_END,
};

struct SelfTestEntry {
   uint32_t kind;
   void *context;
   const void *arg;      /* the screen, object or message */
   uint32_t flags;       /* change flags or event */
   uint32_t code;
   uint32_t pass;        /* 0: none */
   Rect rect;
   int32_t screenId;
   int32_t objectId;
};

const int LOG_MAX = 32;

struct SelfTestLog {
   int count;
   SelfTestEntry entries[LOG_MAX];
};

SelfTestLog stLog;
bool objectOneShot;
void *const CTX2 = (void *)&stLog.count;
void *const MAGIC = (void *)(uintptr_t)0xCAFEBEEF;

SelfTestEntry *
NewEntry(uint32_t kind, void *context)
{
   ST(stLog.count < LOG_MAX);
   SelfTestEntry *e = &stLog.entries[stLog.count++];
   memset(e, 0x42, sizeof *e);
   e->kind = kind;
   e->context = context;
   return e;
}

void
LogMessage(SelfTestEntry *e, const DisplayMessage *msg)
{
   e->arg = msg;
   e->flags = 0;
   e->code = msg->code;
   e->pass = msg->filterPass != nullptr ? msg->filterPass->kind : 0;
   e->rect = msg->rect;
   e->screenId = msg->screenId;
   e->objectId = -1;
}

void
StScreenChanged(void *context, const Screen *screen, uint32_t event)
{
   SelfTestEntry *e = NewEntry(E_SCREEN_CHANGED, context);
   e->arg = screen;
   e->flags = event;
   e->screenId = screen->id;
}

void
StObjectChanged(void *context, const DisplayObject *object, uint32_t event)
{
   SelfTestEntry *e = NewEntry(E_OBJECT_CHANGED, context);
   e->arg = object;
   e->flags = event;
   e->objectId = object->id;
}

int
StScreenRoute(void *context, DisplayMessage *msg, const DisplayRoute *)
{
   LogMessage(NewEntry(E_SCREEN_ROUTE, context), msg);
   return (msg->code == 100 || msg->code == 200) && msg->screenId == 4 ? 1 : 0;
}

int
StObjectRoute(void *context, DisplayMessage *msg, const DisplayRoute *, DisplayObject *object)
{
   SelfTestEntry *e = NewEntry(E_OBJECT_ROUTE, context);
   LogMessage(e, msg);
   e->objectId = object->id;
   if (objectOneShot) {
      objectOneShot = false;
      return 1;
   }
   return 0;
}

int
StBegin(void *context, DisplayMessage *msg, const DisplayRoute *)
{
   LogMessage(NewEntry(E_BEGIN, context), msg);
   return 0;
}

int
StEnd(void *context, DisplayMessage *msg, const DisplayRoute *)
{
   LogMessage(NewEntry(E_END, context), msg);
   return 0;
}

void
StQuiet(void *, const Screen *, uint32_t)
{
}

void
StQuietObject(void *, const DisplayObject *, uint32_t)
{
}

const DisplayListenerOps listener1 = {StScreenChanged, StObjectChanged, StScreenRoute,
                                      StObjectRoute, StBegin, StEnd};
const DisplayListenerOps listener2 = {StQuiet, StQuietObject, nullptr, nullptr, nullptr, nullptr};

/* 100 -> 200; 200 -> two 300 halves; 300 -> 400. */
void
SelfTest_Filter(void *context, DisplayMessage *msg, DisplayDispatchFn dispatch,
                DisplayDispatch *state)
{
   ST(context == MAGIC);
   ST(msg->code == 100 || msg->code == 200 || msg->code == 300);
   DisplayMessage out = {};
   out.rect = msg->rect;
   out.screenId = msg->screenId;
   if (msg->code == 200) {
      out.code = 300;
      int32_t mid = Int32_Saturate((int64_t)msg->rect.left + Rect_Width(&msg->rect) / 2);
      out.rect.right = mid;
      dispatch(state, &out);
      out.rect = msg->rect;
      out.rect.left = mid;
      dispatch(state, &out);
      return;
   }
   out.code = msg->code == 100 ? 200 : 400;
   dispatch(state, &out);
}

const DisplayFilter filters[] = {
   {1, 100, SelfTest_Filter, nullptr},
   {1, 200, SelfTest_Filter, nullptr},
   {1, 300, SelfTest_Filter, nullptr},
};

bool
SelfTest_Owner(void *context, const DisplayObject *object, int32_t values[2])
{
   ST(context == MAGIC);
   switch (object->id) {
   case 7: values[0] = 100; values[1] = 50; return true;
   case 8: values[0] = 200; values[1] = 40; return true;
   case 9: values[0] = 100; values[1] = 55; return true;
   default: return false;
   }
}

bool
StOtherOwner(void *, const DisplayObject *, int32_t values[2])
{
   values[0] = values[1] = 0;
   return true;
}

/* ---- expectations ---- */

void
Clear()
{
   stLog.count = 0;
}

bool
SameRect(const Rect &a, const Rect &b)
{
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

Rect
XYWH(int32_t x, int32_t y, int32_t w, int32_t h)
{
   Rect r;
   Rect_FromXYWH(&r, x, y, w, h);
   return r;
}

const SelfTestEntry &
At(int i)
{
   ST(i < stLog.count);
   return stLog.entries[i];
}

/* A route entry: kind, code, pass, screen (or -2: any), object (-1: none). */
void
Route(int i, uint32_t kind, uint32_t code, uint32_t pass, int32_t screenId, int32_t objectId)
{
   const SelfTestEntry &e = At(i);
   ST(e.kind == kind && e.code == code && e.pass == pass);
   ST(screenId == -2 || e.screenId == screenId);
   ST(kind != E_OBJECT_ROUTE || e.objectId == objectId);
}

void
RouteAt(int i, uint32_t kind, uint32_t code, int32_t screenId, int32_t objectId, const Rect &r)
{
   Route(i, kind, code, 0, screenId, objectId);
   ST(SameRect(At(i).rect, r));
}

/* begin, the routes in between, end: each a (kind, screen, object) triple. */
struct Hop {
   uint32_t kind;
   int32_t screenId;
   int32_t objectId;
};

void
Routes(int from, uint32_t code, std::initializer_list<Hop> hops)
{
   int i = from;
   Route(i++, E_BEGIN, code, 0, -2, -1);
   for (const Hop &h : hops) {
      Route(i++, h.kind, code, 0, h.screenId, h.objectId);
   }
   Route(i, E_END, code, 0, -2, -1);
}

void
Count(int n)
{
   ST(stLog.count == n);
}

void
ChangeEntry(int i, uint32_t kind, void *context, const void *arg, uint32_t flags)
{
   const SelfTestEntry &e = At(i);
   ST(e.kind == kind && e.context == context && e.arg == arg && e.flags == flags);
}

Screen *
DefScreen(int32_t id, uint32_t flags, int32_t w, int32_t h, int32_t x, int32_t y)
{
   Screen s = {id, flags, w, h, x, y};
   Screen *rec = Screen_Define(&s);
   ST(rec != nullptr && rec != &s && rec->id == id);
   return rec;
}

DisplayObject
ObjDef(int32_t id, uint32_t flags, int32_t group, int32_t screen, const Rect &rect,
       const Rect &source)
{
   DisplayObject o = {};
   o.id = id;
   o.flags = flags;
   o.groupId = group;
   o.screenId = screen;
   o.rect = rect;
   o.source = source;
   return o;
}

DisplayObject *
DefObject(const DisplayObject &def)
{
   DisplayObject *rec = DisplayObject_Define(&def);
   ST(rec != nullptr && rec != &def && rec->id == def.id);
   return rec;
}

void
RootIs(const Rect &want)
{
   Rect r;
   RootBounds(&r);
   ST(SameRect(r, want));
}

void
ScreenAt(Point p, int32_t want, Point at)
{
   Point off;
   Screen *s = Screen_AtPoint(p, &off);
   if (want < 0) {
      ST(s == nullptr);
   } else {
      ST(s != nullptr && s->id == want && off.x == at.x && off.y == at.y);
   }
}

void
ToObject(int32_t object, Point p, int32_t want, Point at)
{
   int32_t screen = -1;
   Point out;
   bool ok = Point_ToObject(object, p, &screen, &out);
   if (want < 0) {
      ST(!ok);
   } else {
      ST(ok && screen == want && out.x == at.x && out.y == at.y);
   }
}

void
Nearest(Point p, int32_t start, int32_t wantId, Point wantP, uint32_t wantFlags)
{
   int32_t id = start;
   Point out;
   uint32_t flags = 0;
   ST(Group_NearestObject(p, &id, &out, &flags));
   ST(id == wantId && out.x == wantP.x && out.y == wantP.y && flags == wantFlags);
   Point back;
   ST(DisplayObject_OwnerOffset(id, out, &back) && back.x == p.x && back.y == p.y);
}

void
PostRect(const Rect &r, int32_t screenId, uint32_t code = DISPLAYMSG_UPDATE_RECT)
{
   DisplayMessage m = {};
   m.code = code;
   m.rect = r;
   m.screenId = screenId;
   DisplayMessage before = m;
   Display_Post(&m);
   ST(memcmp(&before, &m, sizeof m) == 0);
}

void
LayerNowhere(const Layer *layer)
{
   Rect r;
   for (int32_t id : {0, 4, 5, 6}) {
      Screen *s = Screen_Get(id);
      ST(s == nullptr || !Layer_RectOnScreen(layer, s, &r));
   }
   for (int32_t id : {7, 8, 9}) {
      DisplayObject *o = DisplayObject_Get(id);
      ST(o == nullptr || !Layer_RectInObject(layer, o, &r));
   }
}

bool
HasCursor(int32_t id)
{
   return (LayerMask_For(DisplayObject_Get(id)) >> LAYER_CURSOR & 1) != 0;
}

/* ---- the steps ---- */

void
StepListeners()
{
   CursorMode_Set(1, -1);
   Count(0);
   DisplayFilter_Register(filters, 3, MAGIC);
   ST(!DisplayListener_Remove(&listener1, nullptr));
   ST(DisplayListener_Add(&listener1, nullptr) != nullptr);
   ST(DisplayListener_Add(&listener2, nullptr) != nullptr);
   Count(0);
}

void
StepScreensAndObjects()
{
   /* 2 */
   Screen *s0 = DefScreen(0, 1, 32, 20, 2, -10);
   Count(1);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s0, 0x81);
   RootIs(XYWH(2, -10, 32, 20));
   Clear();
   /* 3 */
   DisplayObject def = ObjDef(0, 1, 0, -1, XYWH(0, 0, 10, 10), XYWH(0, 0, 10, 10));
   DisplayObject *o0 = DefObject(def);
   Count(4);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o0, 0x1);
   Routes(1, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 0, 0}});
   Clear();
   for (int32_t g : {1, 2}) {
      def.groupId = g;
      ST(DisplayObject_Define(&def) == o0);
   }
   def.groupId = 0x10000;
   ST(DisplayObject_Define(&def) == nullptr);
   for (int32_t g : {1, -1, 0}) {
      def.groupId = g;
      ST(DisplayObject_Define(&def) == o0);
   }
   Count(5);
   for (int i = 0; i < 5; i++) {
      ChangeEntry(i, E_OBJECT_CHANGED, nullptr, o0, OBJECT_CHANGE_GROUP);
   }
   Clear();
   /* 4 */
   ST(!DisplayListener_Remove(&listener1, CTX2));
   ST(DisplayListener_Add(&listener1, CTX2) != nullptr);
   Count(2);
   ChangeEntry(0, E_SCREEN_CHANGED, CTX2, s0, DISPLAY_EVENT_REPLAY_ADD);
   ChangeEntry(1, E_OBJECT_CHANGED, CTX2, o0, DISPLAY_EVENT_REPLAY_ADD);
   Clear();
   /* 5 */
   DefScreen(0, 1, 32, 20, 2, -10);
   DefObject(def);
   Count(0);
   s0 = DefScreen(0, 0, 30, 25, 0, 0);
   Count(2);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s0, 0xA8);
   ChangeEntry(1, E_SCREEN_CHANGED, CTX2, s0, 0xA8);
   RootIs(Rect{});
   Clear();
   def.screenId = 0;
   def.rect = Rect{-50, -40, 1000, 1000};
   def.source = Rect{20, 70, 1000, 1000};
   int32_t word = 12345;
   memcpy(def.opaque, &word, sizeof word);
   o0 = DefObject(def);
   Count(8);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o0, 0x78);
   ChangeEntry(1, E_OBJECT_CHANGED, CTX2, o0, 0x78);
   Routes(2, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 0, 0}});
   Routes(5, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 0, 0}});
   ST(At(2).context == nullptr && At(5).context == CTX2);
   Clear();
   /* 6 */
   ST(DisplayListener_Remove(&listener1, CTX2));
   ST(!DisplayListener_Remove(&listener1, CTX2));
   Count(2);
   ChangeEntry(0, E_OBJECT_CHANGED, CTX2, o0, DISPLAY_EVENT_REPLAY_REMOVE);
   ChangeEntry(1, E_SCREEN_CHANGED, CTX2, s0, DISPLAY_EVENT_REPLAY_REMOVE);
   ST(!DisplayRouteNoListeners());
   Clear();
   DisplayObject_Destroy(o0);
   Count(1);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o0, OBJECT_CHANGE_DESTROYED);
   Clear();
}

void
StepClipLists()
{
   DisplayObject def = ObjDef(0, 0, -1, -1, Rect{}, Rect{});
   DisplayObject *o = DefObject(def);
   ST(o->clip == nullptr);
   ClipList *one = ClipList_Parse(" 1 2 3 4 ");
   ST(one != nullptr && one->refCount == 1 && one->count == 1 &&
      SameRect(one->rects[0], Rect{1, 2, 3, 4}));
   ClipList_Ref(one);
   ST(one->refCount == 2);
   ClipList_Unref(one);
   ST(one->refCount == 1);
   def.clip = one;
   o = DefObject(def);
   ST(one->refCount == 2);
   ClipList_Unref(one);
   ST(o->clip == one && one->refCount == 1 && SameRect(o->clip->rects[0], Rect{1, 2, 3, 4}));
   static const char *const bad[] = {"",          "1 2 3",         "1 2 3 4 5",
                                     "a b c d",   "1 2 3 4x",      "1,2,3,4",
                                     "4294967296 0 0 0"};
   for (const char *text : bad) {
      ST(ClipList_Parse(text) == nullptr);
   }
   ClipList *five = ClipList_Parse(
      "12 34 56 78 123 456 789 12 1234 5678 9012 3456 12345 67890 12346 67891 1 2 3 4");
   static const Rect want[] = {{12, 34, 56, 78},
                               {123, 456, 789, 12},
                               {1234, 5678, 9012, 3456},
                               {12345, 67890, 12346, 67891},
                               {1, 2, 3, 4}};
   ST(five != nullptr && five->count == 5);
   def.clip = five;
   o = DefObject(def);
   ST(o->clip == five && five->refCount == 2);
   for (int i = 0; i < 5; i++) {
      ST(SameRect(o->clip->rects[i], want[i]));
   }
   DisplayObject_Destroy(o);
   ST(five->refCount == 1);
   ClipList_Unref(five);
   Clear();
}

void
StepScreensAndPoints()
{
   /* 8 */
   Screen *s4 = DefScreen(4, 1, 11, 7, -5, -1);
   Count(1);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s4, 0x81);
   RootIs(XYWH(-5, -1, 11, 7));
   Clear();
   Screen *s5 = DefScreen(5, 1, 12, 4, 5, 1);
   Count(1);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s5, 0x81);
   RootIs(XYWH(-5, -1, 22, 7));
   Clear();
   Screen *s6 = DefScreen(6, 0, 8, 4, 0, 0);
   Count(1);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s6, 0x1);
   Clear();
   /* 9 */
   DisplayObject *o = DefObject(ObjDef(7, 1, 0, -1, XYWH(-3, -3, 21, 10), XYWH(-10, -5, 21, 10)));
   Count(5);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o, 0x1);
   Routes(1, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 4, 7}, {E_OBJECT_ROUTE, 5, 7}});
   Clear();
   o = DefObject(ObjDef(8, 1, 0, 5, XYWH(4, 1, 11, 7), XYWH(5, 6, 1100, 700)));
   Count(4);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o, 0x1);
   Routes(1, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 5, 8}});
   Clear();
   o = DefObject(ObjDef(9, 1, 0, 6, XYWH(3, 1, 7, 4), XYWH(0, 0, 0x7FFFFFFF, 2)));
   Count(4);
   ChangeEntry(0, E_OBJECT_CHANGED, nullptr, o, 0x1);
   Routes(1, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 6, 9}});
   Clear();
   /* 10 */
   ScreenAt({-50, -70}, -1, {});
   ScreenAt({0, 0}, 4, {5, 1});
   ScreenAt({5, 0}, 4, {10, 1});
   ScreenAt({6, 0}, -1, {});
   ScreenAt({7, 2}, 5, {2, 1});
   Point p;
   ST(!Screen_ToRoot(Screen_Get(6), {0, 0}, &p));
   ST(Screen_ToRoot(Screen_Get(5), {0, 0}, &p));
   ST(Screen_ToRoot(Screen_Get(4), {0, 0}, &p) && p.x == -5 && p.y == -1);
   ST(Screen_ToRoot(Screen_Get(4), {-1000, -6000}, &p) && p.x == -1005 && p.y == -6001);
   /* 11 */
   ToObject(7, {-7, -2}, 4, {5, 1});
   ToObject(7, {-2, -2}, 4, {10, 1});
   ToObject(7, {-1, -2}, -1, {});
   ToObject(7, {-10, -2}, 4, {2, 1});
   ToObject(7, {-11, -2}, 4, {1, 1});
   ToObject(7, {9, 0}, 5, {11, 1});
   ToObject(7, {10, 0}, -1, {});
   ToObject(8, {5, 6}, 5, {4, 1});
   ToObject(8, {4, 5}, 5, {3, 0});
   ToObject(8, {-95, -94}, 5, {3, 0});
   ToObject(8, {-96, -95}, -1, {});
   ToObject(8, {-396, 5}, 4, {9, 2});
   ToObject(8, {104, 105}, 5, {4, 1});
   ToObject(8, {105, 106}, 5, {5, 2});
   ToObject(9, {0, 0}, 6, {3, 1});
   ToObject(9, {0x7FFFFFFF, 0}, -1, {});
   /* 12 */
   DisplayObject copy;
   for (int32_t start : {7, 8, 9}) {
      ST(Group_ObjectAtPoint(4, {5, 1}, start, &copy, &p) && copy.id == 7 && p.x == -7 &&
         p.y == -2 && copy.clip == nullptr);
      ST(!Group_ObjectAtPoint(4, {0, 0}, start, &copy, &p));
   }
   ST(Group_ObjectAtPoint(4, {18, 4}, 7, &copy, &p) && copy.id == 7 && p.x == 6 && p.y == 1);
   ST(Group_ObjectAtPoint(4, {18, 4}, 8, &copy, &p) && copy.id == 8 && p.x == 444 &&
      p.y == 122);
   Count(0);
}

void
StepOwners()
{
   DisplayObject_SetOwner(7, StOtherOwner, nullptr);
   DisplayObject_ClearOwner(7, StOtherOwner, nullptr);
   for (int32_t id : {7, 8, 9}) {
      ST(DisplayObject_SetOwner(id, SelfTest_Owner, MAGIC) == DisplayObject_Get(id));
   }
   Nearest({108, 52}, 7, 7, {8, 2}, 0x7);
   Nearest({108, 52}, 8, 7, {8, 2}, 0x5);
   Nearest({108, 52}, 9, 7, {8, 2}, 0x5);
   Nearest({91, 50}, 7, 7, {-9, 0}, 0x7);
   Nearest({90, 50}, 7, 7, {-10, 0}, 0x1F);
   Nearest({89, 50}, 7, 7, {-11, 0}, 0x1);
   Nearest({91, 50}, 8, 7, {-9, 0}, 0x5);
   Nearest({90, 50}, 8, 7, {-10, 0}, 0x15);
   Nearest({89, 50}, 8, 7, {-11, 0}, 0x1);
   Nearest({105, 53}, 7, 7, {5, 3}, 0x7);
   Nearest({105, 54}, 7, 7, {5, 4}, 0xF);
   Nearest({105, 55}, 7, 9, {5, 0}, 0x5);
   Nearest({105, 55}, 9, 9, {5, 0}, 0xF);
   Nearest({105, 56}, 9, 9, {5, 1}, 0x1F);
   Nearest({105, 57}, 9, 9, {5, 2}, 0x1);
   Count(0);
}

void
StepRouting()
{
   const uint32_t U = DISPLAYMSG_UPDATE_RECT;
   PostRect(XYWH(8, -4, 5, 4), -1);
   Count(2);
   Routes(0, U, {});
   Clear();
   PostRect(XYWH(-6, 0, 2, 50), -1);
   Count(3);
   RouteAt(1, E_SCREEN_ROUTE, U, 4, -1, XYWH(-1, 1, 2, 50));
   Clear();
   PostRect(XYWH(-5, -1, 10, 7), -1);
   Count(4);
   RouteAt(1, E_SCREEN_ROUTE, U, 4, -1, XYWH(0, 0, 10, 7));
   RouteAt(2, E_OBJECT_ROUTE, U, 4, 7, XYWH(-2, 2, 10, 7));
   Clear();
   PostRect(XYWH(0, 0, 100, 100), -1);
   Count(7);
   Routes(0, U, {{E_SCREEN_ROUTE, 4, -1}, {E_OBJECT_ROUTE, 4, 7}, {E_SCREEN_ROUTE, 5, -1},
                 {E_OBJECT_ROUTE, 5, 7}, {E_OBJECT_ROUTE, 5, 8}});
   ST(SameRect(At(1).rect, XYWH(5, 1, 100, 100)) && SameRect(At(2).rect, XYWH(3, 3, 100, 100)) &&
      SameRect(At(3).rect, XYWH(-5, -1, 100, 100)));
   Clear();
   DisplayMessage m = {};
   m.code = U;
   m.rect = XYWH(0, 0, 100, 100);
   m.screenId = -1;
   const struct {
      int32_t object;
      int entries;
   } toObject[] = {{-1, 5}, {9, 0}, {7, 4}, {8, 3}};
   for (const auto &c : toObject) {
      ST(Display_PostToObject(&m, c.object) == (c.entries > 0));
      Count(c.entries);
      Clear();
   }
   PostRect(XYWH(-100, 5, 20, 20), 4);
   PostRect(Rect{}, 4);
   Count(4);
   Routes(0, U, {});
   Routes(2, U, {});
   Clear();
   PostRect(XYWH(2, 1, 8, 5), 4);
   Count(4);
   Routes(0, U, {{E_SCREEN_ROUTE, 4, -1}, {E_OBJECT_ROUTE, 4, 7}});
   Clear();
   PostRect(XYWH(2, 1, 9, 5), 4);
   Count(6);
   Routes(0, U, {{E_SCREEN_ROUTE, 4, -1}, {E_OBJECT_ROUTE, 4, 7}, {E_SCREEN_ROUTE, 5, -1},
                 {E_OBJECT_ROUTE, 5, 7}});
   Clear();
   PostRect(XYWH(8, 3, 5, 5), 6);
   PostRect(Rect{}, 6);
   Count(4);
   Clear();
   PostRect(XYWH(0, 0, 1, 1), 6);
   Count(3);
   Routes(0, U, {{E_SCREEN_ROUTE, 6, -1}});
   Clear();
   PostRect(Rect{-1, -2, 0x7FFFFFFF, 0x7FFFFFFF}, 6);
   Count(4);
   RouteAt(1, E_SCREEN_ROUTE, U, 6, -1, Rect{-1, -2, 0x7FFFFFFF, 0x7FFFFFFF});
   RouteAt(2, E_OBJECT_ROUTE, U, 6, 9, Rect{-4, -3, 0x7FFFFFFC, 0x7FFFFFFE});
   Clear();
}

void
StepLayers()
{
   const uint32_t C = DISPLAYMSG_LAYER;
   const uint32_t X = DISPLAYMSG_LAYER_ERASE;
   for (int32_t i = 0; i < LAYER_COUNT; i++) {
      const Layer *l = Layer_Get(i);
      ST(l->index == i && l->screenId == -1 && l->word == -1 && l->redraw == nullptr &&
         Rect_IsEmpty(&l->rect));
      LayerNowhere(l);
   }
   Layer values = *Layer_Get(LAYER_CURSOR);
   values.source = XYWH(0, 0, 32, 16);
   values.hotX = 5;
   values.hotY = 10;
   DisplayMsgImage2 image = {};
   image.hdr.code = DISPLAYMSG_IMAGE_MASKED;
   ST(Layer_Update(&values, &image.hdr));
   Count(2);
   Routes(0, DISPLAYMSG_IMAGE_MASKED, {});
   Clear();
   Layer *cursor = Layer_Get(LAYER_CURSOR);
   ST(image.layer == cursor && cursor->hotX == 5 && cursor->hotY == 10 && cursor->word == -1 &&
      Rect_IsEmpty(&cursor->rect) && SameRect(cursor->source, XYWH(0, 0, 32, 16)));
   int32_t sid;
   Point p;
   ST(!Layer_HotSpotPosition(cursor, &sid, &p));
   LayerNowhere(cursor);

   Layer copy = *cursor;
   Layer_Place(&copy, -1, {21, 14});
   Count(0);
   ST(Layer_Update(&copy, nullptr));
   Count(5);
   Routes(0, C, {{E_SCREEN_ROUTE, 5, -1}, {E_OBJECT_ROUTE, 5, 7}, {E_OBJECT_ROUTE, 5, 8}});
   ST(SameRect(At(1).rect, XYWH(11, 3, 32, 16)) && SameRect(At(2).rect, XYWH(19, 7, 32, 16)) &&
      SameRect(At(3).rect, XYWH(7, 2, 32, 16)));
   Clear();
   ST(SameRect(cursor->rect, XYWH(16, 4, 32, 16)) && cursor->screenId == -1);
   ST(Layer_HotSpotPosition(cursor, &sid, &p) && sid == -1 && p.x == 21 && p.y == 14);
   Rect r;
   ST(Layer_RectOnScreen(cursor, Screen_Get(5), &r) && SameRect(r, XYWH(11, 3, 32, 16)));
   ST(!Layer_RectOnScreen(cursor, Screen_Get(4), &r) &&
      !Layer_RectOnScreen(cursor, Screen_Get(6), &r));
   ST(Layer_RectInObject(cursor, DisplayObject_Get(7), &r) && SameRect(r, XYWH(16, 4, 32, 16)));
   ST(Layer_RectInObject(cursor, DisplayObject_Get(8), &r) && SameRect(r, XYWH(11, 3, 32, 16)));
   ST(!Layer_RectInObject(cursor, DisplayObject_Get(9), &r));

   ST(HasCursor(7) && HasCursor(8));
   CursorMode_Set(2, 8);
   Count(7);
   Routes(0, X, {{E_OBJECT_ROUTE, 5, 7}});
   ST(SameRect(At(1).rect, XYWH(19, 7, 32, 16)));
   Routes(3, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 4, 7}, {E_OBJECT_ROUTE, 5, 7}});
   ST(!HasCursor(7) && HasCursor(8));
   ST(!Layer_RectInObject(cursor, DisplayObject_Get(7), &r) || !HasCursor(7));
   Clear();
   CursorMode_Set(2, 7);
   Count(13);
   Routes(0, X, {{E_OBJECT_ROUTE, 5, 8}});
   Routes(3, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 5, 8}});
   Routes(6, C, {{E_OBJECT_ROUTE, 5, 7}});
   Routes(9, DISPLAYMSG_UPDATE_RECT, {{E_OBJECT_ROUTE, 4, 7}, {E_OBJECT_ROUTE, 5, 7}});
   ST(HasCursor(7) && !HasCursor(8));
   Clear();
   CursorMode_Set(0, -1);
   Count(7);
   ST(!HasCursor(7) && !HasCursor(8));
   Clear();
   CursorMode_Set(1, -1);
   Count(13);
   ST(HasCursor(7) && HasCursor(8));
   Clear();

   copy = *cursor;
   Layer_Place(&copy, -1, {21, 14});
   ST(!Layer_Update(&copy, nullptr));
   Count(0);
   copy = *cursor;
   Layer_Place(&copy, -1, {22, 14});
   ST(Layer_Update(&copy, nullptr));
   Count(7);
   Routes(0, X, {{E_SCREEN_ROUTE, 5, -1}, {E_OBJECT_ROUTE, 5, 7}, {E_OBJECT_ROUTE, 5, 8}});
   Routes(5, C, {});
   ST(Layer_HotSpotPosition(cursor, &sid, &p) && sid == -1 && p.x == 22 && p.y == 14);
   Clear();

   Layer_HideMask(0x2FFFFFFFFull);
   Count(4);
   Routes(0, X, {});
   Routes(2, C, {});
   ST(Rect_IsEmpty(&At(2).rect));
   Clear();
   Layer_HideMask(0x3FFFFFFFFull);
   Layer_Hide(LAYER_CURSOR);
   Count(0);

   copy = *cursor;
   Layer_Place(&copy, 6, {10, 12});
   ST(Layer_Update(&copy, nullptr));
   Count(4);
   Routes(0, C, {{E_SCREEN_ROUTE, 6, -1}, {E_OBJECT_ROUTE, 6, 9}});
   Clear();
   ST(!Layer_HotSpotPosition(cursor, nullptr, &p));
   ST(Layer_HotSpotPosition(cursor, &sid, &p) && sid == 6 && p.x == 10 && p.y == 12);
   ST(Layer_RectOnScreen(cursor, Screen_Get(6), &r) &&
      !Layer_RectOnScreen(cursor, Screen_Get(4), &r) &&
      !Layer_RectOnScreen(cursor, Screen_Get(5), &r));
   ST(Layer_RectInObject(cursor, DisplayObject_Get(9), &r) &&
      !Layer_RectInObject(cursor, DisplayObject_Get(7), &r) &&
      !Layer_RectInObject(cursor, DisplayObject_Get(8), &r));

   Layer reset = {};
   reset.index = LAYER_CURSOR;
   reset.screenId = -1;
   reset.word = -1;
   ST(Layer_Update(&reset, nullptr));
   Count(6);
   Routes(0, X, {{E_SCREEN_ROUTE, 6, -1}, {E_OBJECT_ROUTE, 6, 9}});
   Routes(4, C, {});
   Clear();
}

void
StepFilters()
{
   for (int32_t screen : {4, -1}) {
      DisplayMessage m = {};
      m.code = 100;
      m.rect = screen == 4 ? XYWH(5, 1, 4, 4) : XYWH(0, 0, 4, 4);
      m.screenId = screen;
      DisplayMessage before = m;
      Display_Post(&m);
      ST(memcmp(&before, &m, sizeof m) == 0);
      Count(8);
      Route(0, E_BEGIN, 100, 0, -2, -1);
      Route(1, E_SCREEN_ROUTE, 100, 0, 4, -1);
      Route(2, E_SCREEN_ROUTE, 200, 1, 4, -1);
      Route(3, E_SCREEN_ROUTE, 300, 1, 4, -1);
      Route(4, E_OBJECT_ROUTE, 300, 1, 4, 7);
      Route(5, E_SCREEN_ROUTE, 300, 1, 4, -1);
      Route(6, E_OBJECT_ROUTE, 300, 1, 4, 7);
      Route(7, E_END, 100, 0, -2, -1);
      ST(SameRect(At(3).rect, XYWH(5, 1, 2, 4)) && SameRect(At(5).rect, XYWH(7, 1, 2, 4)));
      Clear();
   }
   objectOneShot = true;
   PostRect(XYWH(0, 0, 7, 3), -1, 200);
   ST(!objectOneShot);
   Count(10);
   Route(0, E_BEGIN, 200, 0, -2, -1);
   Route(1, E_SCREEN_ROUTE, 200, 0, 4, -1);
   Route(2, E_SCREEN_ROUTE, 300, 1, 4, -1);
   Route(3, E_OBJECT_ROUTE, 300, 1, 4, 7);
   Route(4, E_OBJECT_ROUTE, 400, 1, 4, 7);
   Route(5, E_SCREEN_ROUTE, 300, 1, 4, -1);
   Route(6, E_OBJECT_ROUTE, 300, 1, 4, 7);
   Route(7, E_SCREEN_ROUTE, 200, 0, 5, -1);
   Route(8, E_OBJECT_ROUTE, 200, 0, 5, 7);
   Route(9, E_END, 200, 0, -2, -1);
   Clear();
}

void
StepMessages()
{
   ST(DisplayMessage_Copy(nullptr) == nullptr);
   Layer layer = *Layer_Get(LAYER_CURSOR);
   layer.hotX = 3;
   uint8_t pixels[32];
   for (int i = 0; i < 32; i++) {
      pixels[i] = (uint8_t)(i * 7 + 1);
   }
   DisplayMsgImage img = {};
   img.hdr.code = DISPLAYMSG_IMAGE_XRGB;
   img.layer = &layer;
   img.width = 4;
   img.rows = 2;
   img.pitch = 16;
   img.pixels = pixels;
   DisplayMsgImage *copy = (DisplayMsgImage *)DisplayMessage_Copy(&img.hdr);
   ST(copy != nullptr && copy != &img && copy->hdr.refCount == 1 &&
      copy->hdr.code == DISPLAYMSG_IMAGE_XRGB && img.hdr.refCount == 0);
   ST(copy->layer != &layer && memcmp(copy->layer, &layer, sizeof layer) == 0);
   ST(copy->pixels != pixels && memcmp(copy->pixels, pixels, sizeof pixels) == 0);
   ST(DisplayMessage_Copy(&copy->hdr) == &copy->hdr && copy->hdr.refCount == 2);
   DisplayMessage_Release(&copy->hdr);
   ST(copy->hdr.refCount == 1);
   uint8_t old[32];
   memcpy(old, pixels, sizeof old);
   for (int i = 0; i < 32; i++) {
      pixels[i] ^= 0xFF;
   }
   ST(memcmp(copy->pixels, old, sizeof old) == 0);
   DisplayMessage *slot = &copy->hdr;
   uint8_t *buffer = copy->pixels;
   layer.hotY = 9;
   DisplayMessage_Replace(&img.hdr, &slot);
   ST(slot == &copy->hdr && copy->pixels == buffer && copy->hdr.refCount == 1 &&
      memcmp(copy->pixels, pixels, sizeof pixels) == 0 && copy->layer->hotY == 9);
   img.rows = 1;
   layer.hotY = 4;
   DisplayMessage_Replace(&img.hdr, &slot);
   DisplayMsgImage *held = (DisplayMsgImage *)slot;
   ST(held != nullptr && held->rows == 1 && held->layer->hotY == 4 && held->hdr.refCount == 1);
   DisplayMessage_Replace(nullptr, &slot);
   ST(slot == nullptr);
}

void
StepTearDown()
{
   Screen_DestroyAllBut(0);
   Count(3);
   Clear();
   Screen *s0 = Screen_Get(0);
   Screen_DestroyAll();
   Count(1);
   ChangeEntry(0, E_SCREEN_CHANGED, nullptr, s0, OBJECT_CHANGE_DESTROYED);
   Clear();
   DisplayObject_DestroyAll();
   Count(3);
   for (int i = 0; i < 3; i++) {
      ST(At(i).kind == E_OBJECT_CHANGED && At(i).objectId == 7 + i &&
         At(i).flags == OBJECT_CHANGE_DESTROYED);
   }
   Clear();
   for (const DisplayListenerOps *ops : {&listener1, &listener2}) {
      ST(DisplayListener_Remove(ops, nullptr));
      ST(!DisplayListener_Remove(ops, nullptr));
   }
   Count(0);
   ST(DisplayRouteNoListeners());
   DisplayFilter_Unregister(filters, 3, MAGIC);
   CursorMode_Set(0, -1);
   int32_t sel;
   ST(CursorMode_Get(&sel) == 0 && sel == -1);
}

}  // namespace

void
DisplaySelfTest_Run(void)
{
   DisplayModelCheckChange(__FILE__, __LINE__);
   ST(!M.selfTestRunning);
   M.selfTestRunning = 1;
   Clear();
   objectOneShot = false;
   StepListeners();
   StepScreensAndObjects();
   StepClipLists();
   StepScreensAndPoints();
   StepOwners();
   StepRouting();
   StepLayers();
   StepFilters();
   StepMessages();
   StepTearDown();
   M.selfTestRunning = 0;
}
