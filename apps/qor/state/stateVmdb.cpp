/*
 * stateVmdb.cpp --
 *
 *    Single values the checkpoint and start-up code publish in the
 *    machine's VMDB subtree (see stateInt.h).
 */
#include "qor/state/stateInt.h"

#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"
#include "vmdb/vmdb.h"

bool
StateVmdbSet(const char *what, const char *path, const char *text, bool flag)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = text != nullptr ? Vmdb_Set(ctx, path, text) : Vmdb_SetBool(ctx, path, flag);
      Vmdb_FreeCtx(ctx);
   }
   if (rc < 0) {
      Log_Message("%s could not be published at %s: %s (%d).\n", what, path,
                  Vmdb_GetErrorText(rc), rc);
      return false;
   }
   return true;
}
