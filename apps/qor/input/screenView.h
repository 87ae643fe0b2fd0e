/*
 * screenView.h --
 *
 *    The guest's screens on its desktop, the host's views onto them and
 *    the conversions between host points, views, screens, the desktop and
 *    the normalized 0..0xFFFF range of an absolute pointing device.
 *
 *    One recursive mutex guards the screen, view and group tables, the
 *    cached desktop box, the display targets and the observer list;
 *    observers and the display layer are called after it is released.
 *    Callers serialize definitions through the process-wide lock. Records
 *    returned by the Get and Define functions live in the tables: a later
 *    definition that grows a table moves them.
 *
 *    Life cycle: Topology_Init (at start-up, before any screen or view is
 *    defined) ... Topology_Exit (after Screen_RemoveAll and View_RemoveAll).
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"

enum {
   TOPOLOGY_MAX_ID = 4095,
   DISPLAY_TARGET_COUNT = 34,
};

/* Screen flags. */
enum : uint32_t {
   SCREEN_IN_DESKTOP = 0x1,
   SCREEN_ATTR_1 = 0x2,
   SCREEN_ATTR_2 = 0x4,
};

/* Screen change flags. */
enum : uint32_t {
   SCREEN_ADDED = 0x1,
   SCREEN_REMOVED = 0x2,
   SCREEN_RESIZED = 0x8,
   SCREEN_MOVED = 0x10,
   SCREEN_DESKTOP_BIT = 0x20,
   SCREEN_ATTR_1_BIT = 0x40,
   SCREEN_BOX_CHANGED = 0x80,
   SCREEN_ATTR_2_BIT = 0x100,
};

/* View change flags. */
enum : uint32_t {
   VIEW_ADDED = 0x1,
   VIEW_REMOVED = 0x2,
   VIEW_SCREEN = 0x8,
   VIEW_GUEST_RECT = 0x10,
   VIEW_VIEW_RECT = 0x20,
   VIEW_EXTRA = 0x40,
   VIEW_FLAG_BIT = 0x80,
   VIEW_GROUP = 0x100,
   VIEW_ATTACHMENT = 0x200,
};

/* View_Locate's flags. */
enum : uint32_t {
   LOCATE_VISITED = 0x1,
   LOCATE_IN_START = 0x2,
   LOCATE_IN_SOME = 0x4,
   LOCATE_START_EDGE = 0x8,
   LOCATE_ON_EDGE_ONLY = 0x10,
};

struct GuestScreen {
   int32_t id;
   uint32_t flags;
   int32_t width;
   int32_t height;
   int32_t x;
   int32_t y;
};

/* What a caller defines a view with. */
struct GuestView {
   int32_t id;
   uint32_t flags;
   int32_t group;            // -1 or 0..4095
   uint64_t derived;         // computed by the display layer when the view is stored
   Rect guestRect;           // in its screen's coordinates, the desktop's when screenId is -1
   int32_t screenId;
   Rect viewRect;            // relative to the view's origin
   uint8_t extra[12];
   void *attachment;         // the stored view owns its own copy
};

/* Gives the view's origin in host desktop coordinates; false when it has none. */
typedef bool (*ViewOriginFn)(void *data, const GuestView *view, Point *out);

/* The message the display layer gets when a view's geometry changes. */
struct ViewGeometryMsg {
   uint32_t type;            // 0x20000064
   uint32_t zero[2];
   Rect guestRect;
   int32_t screenId;
};
enum : uint32_t { VIEW_GEOMETRY_MSG = 0x20000064 };

/*
 * The display layer's part of the views.
 *
 * Filled by this module's built-in table (screenView.cpp); nothing installs
 * another.
 */
struct ViewDisplayOps {
   uint64_t (*computeValue)(const GuestView *view);
   void *(*copyAttachment)(const void *attachment);
   void (*freeAttachment)(void *attachment);
   void (*geometryChanged)(int32_t viewId, const ViewGeometryMsg *msg);
   void (*valueChanged)(const GuestView *view, uint64_t oldValue);
};
/* Installs ops (NULL: the built-in ones) and returns the ones it replaced. */
const ViewDisplayOps *View_SetDisplayOps(const ViewDisplayOps *ops);
/*
 * The built-in ops compute 0, copy attachments as NULL and keep the last
 * geometry messages (at most 64, oldest dropped): this takes them.
 */
int View_TakeRecordedMessages(ViewGeometryMsg *out, int max);

/*
 * Observers: either callback may be NULL.
 *
 * Filled by each observer in its own table and handed to Topology_AddObserver:
 * the VM window's view (Mks_DefineView0, mksView.cpp), the pointer
 * synchronisation (PointerSync_Init) and the providers' display observers
 * (DisplayObserver_Add).
 */
struct TopologyObserverOps {
   void (*screenChanged)(void *data, const GuestScreen *screen, uint32_t changes);
   void (*viewChanged)(void *data, const GuestView *view, uint32_t changes);
};
bool Topology_AddObserver(const TopologyObserverOps *ops, void *data);
/* False when (ops, data) was not registered. */
bool Topology_RemoveObserver(const TopologyObserverOps *ops, void *data);

void Topology_Init(void);
void Topology_Exit(void);
bool Topology_IsUp(void);
/* The union of the desktop screens' rectangles (empty when there is none). */
void Topology_GetDesktopBox(Rect *out);

/* ---- screens ---- */
GuestScreen *Screen_Get(int32_t id);
bool Screen_GetRect(const GuestScreen *screen, Rect *out);
bool Screen_ToDesktop(const GuestScreen *screen, Point p, Point *out);
/* Stores a screen and notifies the observers of what changed; NULL for a bad id or no memory. */
GuestScreen *Screen_Define(const GuestScreen *screen);
void Screen_Remove(const GuestScreen *screen);
void Screen_RemoveAll(void);
void Screen_RemoveAllBut(int32_t id);
/* The screen table's presence bits: bit i of bits[i / 8] for slots 0..bitCount - 1. */
struct ScreenPresence {
   uint32_t bitCount;
   const uint8_t *bits;
};
ScreenPresence Screen_GetPresence(void);
/* The first desktop screen in id order that contains p, and p relative to it. */
GuestScreen *Screen_FindAt(Point p, Point *relative);
bool Screen_FindAtLocked(Point p, Point *relative, GuestScreen *copy);
/*
 * A rectangle or point of a screen (NULL: none) in the space it belongs
 * to: moved onto the desktop (space -1) for a desktop screen, else as it
 * is, in the screen's own space (its id; -1 without a screen).
 */
int32_t Screen_RectToSpace(const Rect *r, const GuestScreen *screen, Rect *out);
int32_t Screen_PointToSpace(Point p, const GuestScreen *screen, Point *out);

/* ---- normalized coordinates (64-bit arithmetic) ---- */
bool Point_ToNormalized(Point p, const Rect *r, bool clamp, Point *out);
bool Normalized_ToDesktop(Point p, bool clamp, Point *out);

/* ---- views ---- */
GuestView *View_Get(int32_t id);
GuestView *View_NextInGroup(const GuestView *view);
GuestView *View_Define(const GuestView *view);
void View_Refresh(int32_t id);
void View_RefreshAll(void);
void View_Remove(const GuestView *view);
void View_RemoveAll(void);
/* Installs a view's origin provider (fn NULL: none); false when the view does not exist. */
bool View_SetOriginProvider(int32_t id, ViewOriginFn fn, void *data);
bool View_GetOrigin(const GuestView *view, Point *out);
bool View_ToDesktop(int32_t viewId, Point p, Point *out);
bool View_Locate(Point hostPoint, int32_t *viewId, Point *local, uint32_t *flags);
/* Either output may be NULL. */
bool View_MapToScreen(int32_t viewId, Point local, GuestScreen *screen, Point *out);
bool View_FindForGuestPoint(int32_t space, Point p, int32_t groupViewId, GuestView *view,
                            Point *local);
/* The view ids of a view's ring, starting with it (for checks): the count written. */
int View_RingOf(int32_t id, int32_t *ids, int max);

/* ---- display targets ---- */
struct DisplayTarget {
   int32_t number;
   Rect rect;
   int32_t screenId;
   Point offset;
   bool on;
   uint32_t claims;
   const void *firstOwner;
};
/* Target n (0..33; other numbers count as 0). */
DisplayTarget *DisplayTarget_Get(int32_t n);
bool DisplayTarget_GetOrigin(int32_t n, int32_t *space, Point *out);
