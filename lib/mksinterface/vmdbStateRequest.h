/*
 * vmdbStateRequest.h --
 *
 *    The VMDB request convention of a state node ("qor/execState",
 *    "mks/windowState", ...): a new element of "<node>/req/#" carries the
 *    wanted value in its "val" child and "<node>/new" points at it until
 *    the owner of the node has taken it up; the owner then unsets "new",
 *    and the requester removes the spent element. Shared by every client
 *    that asks a VM process for a state change.
 */
#pragma once

#include "vmdb/vmdb.h"

/*
 * Writes a request for value (NULL writes nothing: false) at node
 * (relative to ctx's current path) in one transaction, unless "new" still
 * points at a pending request or element still holds the last request
 * (its completion, which removes element's request, is not yet
 * delivered), and registers completeCb (a collecting callback value of
 * ctx) on "<node>/new". True when the request was written; element
 * (VMDB_PATH_SIZE bytes) then holds the request element's absolute
 * path. Failures are logged.
 */
bool VmdbStateRequest_Write(VmdbCtx *ctx, const char *node, const char *value, void *completeCb,
                            char *element);

/* Whether change is a completion report: "new" removed, or set to "" (as a mount carries it). */
bool VmdbStateRequest_IsCompletion(const VmdbChange *change);

/*
 * Handles a completion report delivered to completeCb: for a removal of
 * "new" (change kind 2, or a set to "" as a mount may carry it) it unregisters completeCb from the record's path
 * and unsets the element the record's value named (a removal that came
 * over a connection carries no value: then the element written, kept in
 * element and emptied here), when that element matches pattern (NULL:
 * any). Log lines begin with who.
 */
void VmdbStateRequest_Complete(VmdbCtx *ctx, const VmdbChange *change, void *completeCb,
                               const char *pattern, const char *who, char *element);
