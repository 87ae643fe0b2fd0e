/*
 * displayModelInt.h --
 *
 *    Declarations shared by the display model's files only: the model's
 *    global state and the checks of its threading rules.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "lib/mks/displayModel.h"
#include "lib/mks/idTable.h"
#include "lib/mks/poolList.h"
#include "sync/syncMutex.h"

struct HashTable;

struct DisplayModelState {
   uint8_t initialized;
   uint8_t selfTestRunning;
   uint8_t inNotification;
   int mainThread;
   pthread_t mainOsThread;   /* the same thread, for the rule checks' fast test */
   SyncMutex lock;
   std::atomic<int> lockOwner;   /* thread holding the lock, -1 none */
   IdTable *screens;
   IdTable *objects;
   IdTable *groups;
   Layer layers[LAYER_COUNT];
   PoolList listeners;
   HashTable *filters;
   int32_t cursorMode;
   int32_t selectedObject;
   Rect rootBounds;
   bool rootBoundsValid;
   RecordPool *listenerPool;
   RecordPool *routePool;
};

extern DisplayModelState gDisplayModel;

/* Stops the process unless the model is up and the caller is its main thread. */
void DisplayModelCheckMain(const char *file, int line);
/* The same, and no listener may be running (a change of the tables). */
void DisplayModelCheckChange(const char *file, int line);
/* Stops the process unless the caller is the main thread or holds the lock. */
void DisplayModelCheckLookup(const char *file, int line);

/*
 * A screen by id without the rule check, for the model's own code on a
 * path whose entry checked the caller already (routing runs on the main
 * thread).
 */
inline Screen *
DisplayModelScreen(int32_t id)
{
   return id >= 0 && id <= DISPLAY_MAX_ID ? (Screen *)IdTable_Get(gDisplayModel.screens, (uint32_t)id)
                                          : nullptr;
}

/* An object by id without the rule check, as DisplayModelScreen. */
inline DisplayObject *
DisplayModelObject(int32_t id)
{
   return id >= 0 && id <= DISPLAY_MAX_ID
             ? (DisplayObject *)IdTable_Get(gDisplayModel.objects, (uint32_t)id)
             : nullptr;
}

/* Sets the in-notification flag for a listener call, answering the old value. */
inline uint8_t
DisplayModelEnterNotification(void)
{
   uint8_t old = gDisplayModel.inNotification;
   gDisplayModel.inNotification = 1;
   return old;
}

inline void
DisplayModelLeaveNotification(uint8_t old)
{
   gDisplayModel.inNotification = old;
}

/* Routing (displayRoute.cpp). */
void DisplayRouteInit(void);
void DisplayRouteExit(void);
/* Every listener's screen or object callback, in registration order. */
void DisplayRouteNotifyScreen(const Screen *screen, uint32_t flags);
void DisplayRouteNotifyObject(const DisplayObject *object, uint32_t flags);
/* Whether no listener is registered. */
bool DisplayRouteNoListeners(void);
/* The built-in listener. */
extern const DisplayListenerOps gNullListenerOps;

/* The built-in message code table check (at set-up). */
void DisplayModelCheckCodeTable(void);
