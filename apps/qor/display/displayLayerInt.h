/*
 * displayLayerInt.h --
 *
 *    What the display layer's files share: the section counter, the object
 *    table with its per-object locks and constructors, the display
 *    services and this host's headless back end.
 */
#pragma once

#include <cstdint>

#include "qor/display/displayLayer.h"

/* The next section number (every attempt counts). */
uint32_t DisplayLayer_NextSectionNumber(void);

/* ---- objects (displayObjects.cpp) ---- */

enum { DISPLAY_PRESENTER_PLAIN = 0, DISPLAY_PRESENTER_ACCEL = 1, DISPLAY_PRESENTER_ALT = 2 };

/* What a capture object is made from. */
struct DisplayCaptureRecord {
   const char *target;
   uint32_t word;
   uint32_t mode;           // 0 none, 1 rate, 2 second count, 3 first count
   union {
      double rate;
      uint64_t count;
   } value;
   uint32_t word2;
};

/* Constructors; NULL when the object cannot be made on this host. */
DisplayObject *DisplayObject_MakeWindow(void *window, void *data, int presenter, void *context);
DisplayObject *DisplayObject_MakeConnection(void *connection);
DisplayObject *DisplayObject_MakeHosted(const void *descriptor);
DisplayObject *DisplayObject_MakeCapture(const DisplayCaptureRecord *record);
DisplayObject *DisplayObject_MakeNamed(const char *name);
void DisplayObject_Free(DisplayObject *object);
int DisplayObject_GetPresenter(const DisplayObject *object);
void *DisplayObject_GetWindow(const DisplayObject *object);
void *DisplayObject_GetData(const DisplayObject *object);
void DisplayObject_RecordUpdate(DisplayObject *object, const Rect *rect);

/* The table: a fixed number of entries, each object with its recursive lock. */
void DisplayTable_Bind(DisplayBackEnd *ops);
bool DisplayTable_Add(DisplayObject *object, uint32_t kind);
/* False when the object is not in the table. */
bool DisplayTable_Remove(DisplayObject *object);
bool DisplayTable_Contains(const DisplayObject *object);
void DisplayTable_Lock(DisplayObject *object);
void DisplayTable_Unlock(DisplayObject *object);
/* Scales follow the mode (1.0 on this host). */
void DisplayTable_ModeChanged(const DisplayMode *mode);
void DisplayTable_Refresh(DisplayObject *object);
void DisplayTable_ProcessFailure(void);
/* Removes and frees every object; the table's words return to zero. */
void DisplayTable_Clear(void);
/* The objects in table order into out (at most max); the count. */
int DisplayTable_List(DisplayObject **out, int max);

/* ---- display services (displayObjects.cpp) ---- */

void DisplayServices_Start(void);
void DisplayServices_Stop(void);
void DisplayServices_Prepare(void);
void DisplayServices_AddDamage(const Rect *rect);
void DisplayServices_ProcessFailure(void);

/* ---- the headless back end (displayHeadless.cpp) ---- */

DisplayBackEnd *DisplayHeadless_Create(void);

/* Stores the object's origin triple (the layer refreshes it after). */
void DisplayObjectSetOrigin(DisplayObject *object, const int32_t triple[3]);

/* ---- for the 3D side (gfx3d.cpp) ---- */

/* The layer's thread check: a log line off the main thread while the alternative presenter runs. */
void DisplayLayer_CheckThread(const char *op);
/* A message to the user interface through the layer's path (counted by severity). */
void DisplayLayer_PostUi(int severity, const char *text);
