/*
 * vmVmdbExecStatus.cpp --
 *
 *    The machine's execution status pair in its VMDB subtree: the state
 *    and its reason, written together in one transaction.
 */
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"

bool
VmVmdb_PublishExecStatus(const char *statePath, const char *state, const char *reasonPath,
                         const char *reason)
{
   return VmVmdb_WithCtx("VmVmdb_PublishExecStatus", state, true, [&](VmdbCtx *ctx) {
             VmdbError rc = Vmdb_Set(ctx, statePath, state);
             return rc < 0 ? rc : Vmdb_Set(ctx, reasonPath, reason);
          }) >= 0;
}
