/*
 * displayRoute.h --
 *
 *    Routing of display messages to the model's listeners. Posting a
 *    message computes where it lands (a begin route, a route per screen it
 *    meets and per display object on that screen that sees it, an end
 *    route) and delivers it route by route to every listener, in the
 *    coordinates of each route. A handler that answers 1 has the message
 *    passed through the filter registered for (pass 1, code) first; a
 *    filter delivers what it makes through Display_Dispatch, nesting at
 *    most 64 deep. Everything runs on the model's main thread.
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMsg.h"

struct Screen;
struct DisplayObject;

enum : uint32_t {
   ROUTE_BEGIN = 1,
   ROUTE_END = 2,
   ROUTE_SCREEN = 3,
   ROUTE_OBJECT = 4,

   DISPLAY_FILTER_MAX_DEPTH = 64,
};

struct DisplayRoute {
   uint32_t type;
   int32_t screenId;
   DisplayObject *object;   /* type 4 */
   Point offset;            /* message coordinates to route coordinates */
   Point objectOffset;      /* route coordinates to object-relative ones (type 4) */
   Rect rect;               /* the message as seen by the route */
   int32_t msgScreenId;
};

/* Handlers answer 0 (go on) or 1 (pass this listener's copy through a filter). */
typedef int (*DisplayRouteFn)(void *context, DisplayMessage *msg, const DisplayRoute *route);
typedef int (*DisplayObjectRouteFn)(void *context, DisplayMessage *msg, const DisplayRoute *route,
                                    DisplayObject *object);

/*
 * Filled by each listener and handed to DisplayListener_Add (the display
 * model, DisplayModel_Init; the remote console's framebuffer screen,
 * ScreenFb_Init).
 */
struct DisplayListenerOps {
   void (*screenChanged)(void *context, const Screen *screen, uint32_t event);
   void (*objectChanged)(void *context, const DisplayObject *object, uint32_t event);
   DisplayRouteFn screenHandler;
   DisplayObjectRouteFn objectHandler;
   DisplayRouteFn beginHandler;
   DisplayRouteFn endHandler;
};

struct DisplayListener {
   const DisplayListenerOps *ops;
   void *context;
   uint32_t interest;          /* 1 << route type, for each handler present */
   const void *resumeRoute;    /* dispatch copies only */
   uint32_t lastType;
};

struct DisplayDispatch;

typedef void (*DisplayDispatchFn)(DisplayDispatch *state, DisplayMessage *msg);
typedef void (*DisplayFilterFn)(void *context, DisplayMessage *msg, DisplayDispatchFn dispatch,
                                DisplayDispatch *state);

struct DisplayFilter {
   uint32_t pass;      /* at most 0xFFFF */
   uint32_t code;      /* only the low 16 bits count */
   DisplayFilterFn callback;
   void *context;
};

DisplayListener *DisplayListener_Add(const DisplayListenerOps *ops, void *context);
bool DisplayListener_Remove(const DisplayListenerOps *ops, void *context);

int Display_Post(DisplayMessage *msg);
/* Delivers only the object routes of that object (-1: every object); true when one existed. */
bool Display_PostToObject(DisplayMessage *msg, int32_t objectId);
void Display_Dispatch(DisplayDispatch *state, DisplayMessage *msg);
/* The nesting depth of a dispatch (0 for a post). */
uint32_t DisplayDispatch_Depth(const DisplayDispatch *state);

void DisplayFilter_Register(const DisplayFilter *filters, int count, void *context);
void DisplayFilter_Unregister(const DisplayFilter *filters, int count, void *context);
const DisplayFilter *DisplayFilter_Find(uint32_t pass, uint32_t code, void **context);
