/*
 * toviStateTracker.h --
 *
 *    The open-object state tracker: turns every creation and exit event
 *    of a process, thread or DLL, delivered forwards or backwards, into
 *    the debug event the debugger must see at that point (the creation
 *    form while the object is alive after the event, the exit form when
 *    it is not), and makes and releases the library objects and handles
 *    those events carry.
 *
 *    One list of nodes for the three handler sets, newest first; no lock
 *    of its own: only the debugger's thread feeds it (the cancel empties
 *    it after the long operations have ended).
 */

#pragma once

#include <cstdint>

#include "lib/tovi/iLibHandle.h"

/* The six operations of a kind of tracked object, in this order. */
struct STHandlerSet {
   /* Writes the creation form of the object into out. */
   int (*translateOpen)(const DEBUG_EVENT *tracked, void *object, DEBUG_EVENT *out);
   /* Writes the exit form. */
   int (*translateClose)(const DEBUG_EVENT *tracked, void *object, DEBUG_EVENT *out);
   /* 1 when incoming concerns the object tracked by the creation event tracked. */
   int (*match)(const DEBUG_EVENT *tracked, const DEBUG_EVENT *incoming);
   /* Records what a forward exit event tells (an exit code). */
   int (*update)(void *object, const DEBUG_EVENT *incoming);
   /* The node's object, made from the current process object. */
   void *(*make)(ILibProcess *process);
   void (*release)(void *object);
};

extern const STHandlerSet stProcessHandlers;
extern const STHandlerSet stThreadHandlers;
extern const STHandlerSet stDllHandlers;

struct STNode {
   const STHandlerSet *handlers;
   STNode *next;
   STNode *prev;
   DEBUG_EVENT event;        /* own copy of the creation event */
   void *object;
   int32_t openCount;
   int32_t closeCount;
};

/* Feeds a creation event; direction 1 is forward, anything else reverse. */
int ST_EventOpen(const DEBUG_EVENT *incoming, const STHandlerSet *handlers, int direction,
                 ILibProcess *process, DEBUG_EVENT *out);
/*
 * Feeds an exit event. A node must match (the caller adds a made-up
 * creation first); without one nothing is translated and 1 is returned.
 */
int ST_EventClose(const DEBUG_EVENT *incoming, const STHandlerSet *handlers, int direction,
                  ILibProcess *process, DEBUG_EVENT *out);
/* The newest node for which match returns exactly 1, or NULL. */
STNode *ST_FindNode(int (*match)(const DEBUG_EVENT *, const DEBUG_EVENT *),
                    const DEBUG_EVENT *incoming);
/* Frees every node. */
void ST_Reset(void);
/* The handle table and the thread and process modules; 0. */
int ST_Init(void);

/* The thread set's object (tests and the debug-event replacement read it). */
struct STThreadObject {
   ILibProcess *process;
   ILibThread *thread;       /* NULL while the thread is not alive */
   uint32_t exitCode;
};
