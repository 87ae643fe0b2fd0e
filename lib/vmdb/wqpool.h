/*
 * wqpool.h --
 *
 *    The work-queue pool of a database: turns "this context (or
 *    connection) has work" into a call on the thread of a poll loop. The
 *    root lives in the database heap (the header holds its offset).
 *
 *    So far only the root's life is carried out (created and destroyed with
 *    the database); registering, signalling and running nodes answer
 *    VMDB_E_NOT_IMPLEMENTED until poll delivery is built.
 */
#pragma once

#include <cstdint>

#include "sync/syncRecMutex.h"
#include "vmdb/vmdb.h"

struct VmdbPoll;
struct WQPoolNode;

typedef void (*WQPoolFn)(void *data);

struct WQPoolRoot {
   VmdbOffset name;            /* heap copy of the database's name, or 0 */
   VmdbOffset queues;          /* first WQPoolQueue */
   SyncRecMutex lock;          /* "%s/wqpoolMx%d.%p" when named */
   uint8_t destroyPending;
};

/* Creates the root of db's pool (0 or -7); the header's wqpool offset is set. */
VmdbError WQPool_Create(VmdbDb *db, const char *name);
/* Destroys the root (no queue can exist yet). */
void WQPool_Destroy(VmdbDb *db);
/* -9 without poll object or function; otherwise not implemented yet (-3). */
VmdbError WQPool_AddCallback(VmdbDb *db, VmdbPoll *poll, WQPoolFn fn, void *data,
                             WQPoolNode **node);
VmdbError WQPool_RemoveCallback(VmdbDb *db, WQPoolNode *node);
VmdbError WQPool_Signal(VmdbDb *db, WQPoolNode *node);
VmdbError WQPool_GetPoll(VmdbDb *db, WQPoolNode *node, VmdbPoll **poll);
