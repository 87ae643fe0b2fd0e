/*
 * displayModel.h --
 *
 *    The display model: the guest's screens (each with a size and, when
 *    positioned, a place in one root coordinate space), the display
 *    objects that consume updates (views onto screens with their own
 *    rectangles, groups and clip lists) and 34 fixed layers above the
 *    guest picture (33 content layers and the cursor). Every change of
 *    these tables is reported to the registered listeners, and every
 *    change of pixels becomes a display message that is routed to them
 *    (displayRoute.h).
 *
 *    Threads: the model's main thread is the one that ran
 *    DisplayModel_Init. Every change runs there, never while a listener
 *    runs; lookups run there or with the model lock held (DisplayModel_Lock).
 *    Records answered by the Get and Define functions live in the tables:
 *    a later definition that grows a table may move them. Broken rules end
 *    the process through Panic with the source line; destroyed records are
 *    overwritten with 0x42424242.
 *
 *    States: down --DisplayModel_Init (runs the self-test)--> up (empty)
 *            up --DisplayModel_Exit (listener list empty)--> down
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMsg.h"
#include "lib/mks/rect.h"

enum {
   DISPLAY_MAX_ID = 4095,
   CLIPLIST_MAX_RECTS = 32768,
};

/* Screen flags and change flags. */
enum : uint32_t {
   SCREEN_POSITIONED = 0x1,
   SCREEN_FLAG_1 = 0x2,
   SCREEN_FLAG_2 = 0x4,

   SCREEN_CHANGE_CREATED = 0x1,
   SCREEN_CHANGE_DESTROYED = 0x2,
   SCREEN_CHANGE_SIZE = 0x8,
   SCREEN_CHANGE_POSITION = 0x10,
   SCREEN_CHANGE_POSITIONED = 0x20,
   SCREEN_CHANGE_FLAG_1 = 0x40,
   SCREEN_CHANGE_ROOT = 0x80,
   SCREEN_CHANGE_FLAG_2 = 0x100,
};

/* Display object flags and change flags. */
enum : uint32_t {
   OBJECT_SHOWS_CURSOR = 0x1,

   OBJECT_CHANGE_CREATED = 0x1,
   OBJECT_CHANGE_DESTROYED = 0x2,
   OBJECT_CHANGE_SCREEN = 0x8,
   OBJECT_CHANGE_RECT = 0x10,
   OBJECT_CHANGE_SOURCE = 0x20,
   OBJECT_CHANGE_OPAQUE = 0x40,
   OBJECT_CHANGE_FLAG = 0x80,
   OBJECT_CHANGE_GROUP = 0x100,
   OBJECT_CHANGE_CLIP = 0x200,
};

/* Listener events beside the change flags. */
enum : uint32_t {
   DISPLAY_EVENT_REMOVED = 2,
   DISPLAY_EVENT_REPLAY_ADD = 5,
   DISPLAY_EVENT_REPLAY_REMOVE = 6,
};

struct Screen {
   int32_t id;
   uint32_t flags;
   int32_t width;
   int32_t height;
   int32_t x;
   int32_t y;
};

struct ClipList {
   int32_t refCount;
   int32_t count;
   Rect rects[1];   /* count rectangles */
};

struct DisplayObject;
struct IdTable;

/* Answers the owner's two values (an offset) for the object; false when it has none. */
typedef bool (*DisplayOwnerFn)(void *context, const DisplayObject *object, int32_t values[2]);

struct DisplayObject {
   /* The definition. */
   int32_t id;
   uint32_t flags;
   int32_t groupId;      /* -1 none */
   uint32_t maskLow;     /* computed; a definer passes 0 and 0 or the current values */
   uint32_t maskHigh;
   Rect rect;            /* in its screen's coordinates (root without a screen) */
   int32_t screenId;     /* -1: the root */
   Rect source;
   uint8_t opaque[12];
   ClipList *clip;
   /* The model's own fields. */
   int32_t groupNext;
   int32_t groupPrev;
   DisplayOwnerFn owner;
   void *ownerContext;
};

struct ObjectGroup {
   int32_t member;
};

void DisplayModel_Init(void);
void DisplayModel_Exit(void);
bool DisplayModel_IsUp(void);
/* The model lock, for lookups from threads other than the main thread. */
void DisplayModel_Lock(void);
void DisplayModel_Unlock(void);

Screen *Screen_Define(const Screen *definition);
void Screen_Destroy(Screen *screen);
void Screen_DestroyAll(void);
void Screen_DestroyAllBut(int32_t id);
Screen *Screen_Get(int32_t id);
/* The screen's rectangle in root coordinates; false unless positioned. */
bool Screen_GetRect(const Screen *screen, Rect *out);
/* {0, 0, width, height}. */
void Screen_GetLocalRect(const Screen *screen, Rect *out);
bool Screen_ToRoot(const Screen *screen, Point p, Point *out);
/* The table's presence bits (the screen table). */
const IdTable *Screen_Bitmap(void);
void RootBounds(Rect *out);
/* The first positioned screen (lowest id) containing the root point, p relative to it. */
Screen *Screen_AtPoint(Point p, Point *offset);
/* The same under the model lock, answering a copy. */
bool Screen_AtPointLocked(Point p, Point *offset, Screen *copy);

DisplayObject *DisplayObject_Define(const DisplayObject *definition);
void DisplayObject_Destroy(DisplayObject *object);
void DisplayObject_DestroyAll(void);
DisplayObject *DisplayObject_Get(int32_t id);
void DisplayObject_Refresh(int32_t id);
DisplayObject *DisplayObject_SetOwner(int32_t id, DisplayOwnerFn owner, void *context);
void DisplayObject_ClearOwner(int32_t id, DisplayOwnerFn owner, void *context);
bool DisplayObject_OwnerQuery(const DisplayObject *object, int32_t values[2]);
bool DisplayObject_OwnerOffset(int32_t id, Point p, Point *out);
/* The next member of the object's group ring (itself when alone). */
DisplayObject *DisplayObject_Next(const DisplayObject *object);
uint64_t LayerMask_For(const DisplayObject *object);

Layer *Layer_Get(int32_t index);
bool Layer_Redraw(int32_t index);
bool Layer_Update(const Layer *values, DisplayMessage *content);
void Layer_Place(Layer *layer, int32_t screenId, Point p);
void Layer_Hide(int32_t index);
void Layer_HideMask(uint64_t mask);
bool Layer_RectOnScreen(const Layer *layer, const Screen *screen, Rect *out);
bool Layer_RectInObject(const Layer *layer, const DisplayObject *object, Rect *out);
/* The hot spot's position; a layer on an unpositioned screen needs screenId. */
bool Layer_HotSpotPosition(const Layer *layer, int32_t *screenId, Point *out);
void CursorMode_Set(int32_t mode, int32_t objectId);
int32_t CursorMode_Get(int32_t *selectedObject);

ClipList *ClipList_New(int32_t count);
/* Groups of four signed decimal integers separated by blanks; NULL when malformed. */
ClipList *ClipList_Parse(const char *text);
void ClipList_Ref(ClipList *list);
void ClipList_Unref(ClipList *list);

bool Point_ToObject(int32_t objectId, Point p, int32_t *screenId, Point *out);
bool Group_NearestObject(Point p, int32_t *objectId, Point *out, uint32_t *flags);
bool Group_ObjectAtPoint(int32_t screenId, Point p, int32_t firstId, DisplayObject *copy,
                         Point *out);

#include "lib/mks/displayRoute.h"
