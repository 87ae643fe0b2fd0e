/*
 * vmdbCallback.h --
 *
 *    Path callbacks of contexts. A context registers a callback value on a
 *    path (which may hold the wildcards "#" and "##"); every commit matches
 *    its changes against the registrations (cbtree.h) on the committing
 *    thread and queues them on the registrations concerned; the context's
 *    owner thread later delivers them through the context's callback
 *    function (or, for completion registrations, its completion function):
 *    the thread of the poll loop the context is registered with
 *    (Vmdb_PollRegister) or of the message loop it is attached to
 *    (vmdbWin32MsgLoop.h). The database lock is released during every call
 *    of a callback, so callbacks may use the database, through the same
 *    context too.
 *
 *    A plain registration is called with a NULL change list; a collecting
 *    one (VMDB_CB_COLLECT) receives the changes it collected, one call per
 *    node it matched (for example one per array element a "#" stood for),
 *    each path once with its last change. The list is valid only during
 *    the call.
 *
 *    A context registered for poll delivery must be freed, and registered
 *    or unregistered, on the thread that runs the poll loop (or while the
 *    loop does not run): the poll loop has no lock of its own.
 */
#pragma once

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct VmdbCtxState;
struct VmdbCallbackReg;

/* Registration flags. */
enum {
   VMDB_CB_SUBTREE = 0x1,      /* also changes below the path */
   VMDB_CB_COLLECT = 0x2,      /* collect the changes and deliver them as lists */
   VMDB_CB_DEFERRABLE = 0x4,   /* held back while the context's callbacks are suspended */
};

/*
 * Registers value on path (joined with the current path; references are
 * not followed): 0, -16 for an invalid path, -2 for an undeclared one, -7
 * without memory. Failures are logged.
 */
VmdbError Vmdb_AddPathCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *value);
/* A completion registration: collecting, delivered through the completion function. */
VmdbError Vmdb_AddPathCallbackEx(VmdbCtx *ctx, const char *path, uint32_t flags, void *value);
/* The common form of both. */
VmdbError Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32_t flags, void *value,
                                bool completionKind);

/*
 * Removes the newest registration of the context on path with this value
 * (plain kind): 0 when removed or, during a delivery on this context,
 * marked for removal at the delivery's end; 1 when none; -16 for an
 * invalid path.
 */
VmdbError Vmdb_RemovePathCallback(VmdbCtx *ctx, const char *path, void *value);
/* The same for completion registrations. */
VmdbError Vmdb_RemovePathCallbackEx(VmdbCtx *ctx, const char *path, void *value);

/*
 * Makes the context's deliveries run from a work item of the database's
 * work-queue pool on the poll object (a previous registration is removed
 * first). 0, or the pool's status.
 */
VmdbError Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll);
void Vmdb_PollUnregister(VmdbCtx *ctx);
/*
 * Vmdb_PollRegister with another work item: fn(data) runs on the poll
 * loop instead of Vmdb_FireCallbacks(ctx) whenever the context has
 * deliveries waiting (a connection looks itself up and delivers under its
 * own lock). Not logged.
 */
VmdbError VmdbCtxPollRegisterFn(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data);

/*
 * Runs the context's pending deliveries on the calling thread. Called by
 * the context's work item and by message-loop delivery; a call from inside
 * one of the context's callbacks runs as a nested delivery.
 */
void Vmdb_FireCallbacks(VmdbCtx *ctx);

/*
 * Internals shared with the database, the callback index and message-loop
 * delivery; the database lock is held unless stated.
 */

/* Queues a matched change on a registration: 0, or -7 without memory. */
VmdbError VmdbDbQueueChange(VmdbDb *db, VmdbCallbackReg *reg, VmdbCtxState *state,
                            VmdbChange *change);
/* Wakes the context's work item and posts its message-loop signal, as it has them. */
void VmdbDbRequestDelivery(VmdbDb *db, VmdbCtxState *state);
/*
 * Vmdb_FireCallbacks for a delivery whose start (life state 0 -> 1) the
 * caller has made already (message-loop delivery does, under its own lock).
 */
void VmdbCallbackFireMarked(VmdbCtx *ctx);
/* Frees a registration entry with its path and its callback record. */
void VmdbCallbackFreeReg(VmdbDb *db, VmdbOffset regOff);
