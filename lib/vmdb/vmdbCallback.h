/*
 * vmdbCallback.h --
 *
 *    Path callbacks of contexts: registration, removal, poll delivery and
 *    the delivery request a commit makes. So far removal, unregistering and
 *    the delivery request are carried out; registering for poll delivery
 *    answers VMDB_E_NOT_IMPLEMENTED until the work-queue pool runs nodes.
 */
#pragma once

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct VmdbCtxState;

/*
 * Removes the newest registration of the context on path with this value
 * (plain kind): 0 when removed or marked for removal, 1 when none, -16
 * for an invalid path.
 */
VmdbError Vmdb_RemovePathCallback(VmdbCtx *ctx, const char *path, void *value);
/* The same for completion-kind registrations. */
VmdbError Vmdb_RemovePathCallbackEx(VmdbCtx *ctx, const char *path, void *value);

VmdbError Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll);
void Vmdb_PollUnregister(VmdbCtx *ctx);

/* Wakes the context's work item, when it has one; safe without the lock. */
void VmdbDbRequestDelivery(VmdbDb *db, VmdbCtxState *state);

/* Frees a registration entry with its path and its callback record (lock held). */
void VmdbCallbackFreeReg(VmdbDb *db, VmdbOffset regOff);
