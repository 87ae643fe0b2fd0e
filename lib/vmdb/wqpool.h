/*
 * wqpool.h --
 *
 *    The work-queue pool of a database: turns "this context (or
 *    connection) has work" into a call on the thread of a poll loop. Code
 *    that wants to be called registers a function and its data on the
 *    work queue of a poll object and gets a node; whoever has work for it
 *    signals the node, from any thread; the poll loop then calls every
 *    signalled function once, however often it was signalled since.
 *
 *    There is one queue per (database handle, poll object) pair. Its
 *    waiting handle is registered with the poll object; a signal sets the
 *    node's pending word and signals that handle: the queue's own event,
 *    or, for a named database, the wait queue that other processes reach
 *    by name. The root lives in the database heap (the header holds its
 *    offset); queues and nodes are allocated through the database's
 *    allocator and linked by offsets. The poll callback carries the
 *    queue's key in a process-wide registry (vmdbRegistry.h), never a
 *    pointer.
 *
 *    Threading: signalling is safe from any thread. The functions run on
 *    the poll loop's thread; adding and removing nodes reaches the poll
 *    object when a queue comes or goes, so it belongs on that thread too
 *    (the default poll loop has no lock), as does anything that may
 *    remove the last node of a queue.
 */
#pragma once

#include <cstdint>

#include "sync/syncRecMutex.h"
#include "sync/syncWaitQ.h"
#include "vmdb/vmdb.h"

struct VmdbPoll;

typedef void (*WQPoolFn)(void *data);

struct WQPoolRoot {
   VmdbOffset name;            /* heap copy of the database's name, or 0 */
   VmdbOffset queues;          /* first WQPoolQueue */
   SyncRecMutex lock;          /* "%s/wqpoolMx%d.%p" when named; guards queues, nodes, busy */
   uint8_t destroyPending;     /* the database went while queues remained */
};

struct WQPoolQueue {
   VmdbOffset next;
   int32_t handleId;           /* the database handle it belongs to */
   SyncWaitQ waitQueue;        /* "%s/wqppollWQ%d.%p"; initialised when the root is named */
   VmdbPoll *poll;             /* one reference held */
   int64_t waitHandle;         /* registered with the poll object; negative when none */
   uint8_t ownEvent;           /* the root has no name: waitHandle is the queue's own event */
   VmdbOffset nodes;           /* first WQPoolNode */
   int32_t busy;               /* runs calling functions */
   uint32_t key;               /* in the pool's registry */
   int32_t refCount;           /* atomic: the root's list and every run */
   uint8_t listed;             /* in the root's list (and the registry) */
   VmdbAllocator allocator;
   VmdbOffset root;
};

struct WQPoolNode {
   VmdbOffset queue;
   uint32_t pending;           /* set by signals, exchanged with 0 by the run */
   VmdbOffset next;
   VmdbOffset prev;
   WQPoolFn fn;
   void *data;
   uint8_t removed;            /* removed during a run: freed when it ends */
};

/* Creates the root of db's pool (0 or -7); the header's wqpool offset is set. */
VmdbError WQPool_Create(VmdbDb *db, const char *name);
/* Destroys the root, or leaves that to the last queue's run when queues remain. */
void WQPool_Destroy(VmdbDb *db);
/*
 * A new node calling fn(data) on the poll loop of poll: 0, -9 without
 * poll object or function, -7 without memory.
 */
VmdbError WQPool_AddCallback(VmdbDb *db, VmdbPoll *poll, WQPoolFn fn, void *data,
                             WQPoolNode **node);
/*
 * Removes a node (marked only while its queue's run calls functions); the
 * queue goes with its last node. 0, or -49 through another database
 * handle than the one that created the queue.
 */
VmdbError WQPool_RemoveCallback(VmdbDb *db, WQPoolNode *node);
/* Makes the node's function run once more: 0, or -1 when the queue cannot be woken. */
VmdbError WQPool_Signal(VmdbDb *db, WQPoolNode *node);
/* The node's poll object with a reference taken: 0, or -49 as for removal. */
VmdbError WQPool_GetPoll(VmdbDb *db, WQPoolNode *node, VmdbPoll **poll);
