/*
 * vmdbWait.cpp --
 *
 *    Waiting for a value through the context's wait function (see
 *    vmdbWait.h). A path served by a mount is watched for the mount going
 *    away, so that a wait on a peer's value ends when the peer does.
 */
#include "vmdb/vmdbWait.h"

VmdbError
Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, bool untilEqual,
                  int32_t remainingMs)
{
   uintptr_t word = 0;
   if (Vmdb_GetCtxParam(ctx, VMDB_CTXPARAM_CALLER_WORD, &word) < 0 || word == 0) {
      return VMDB_E_NO_CALLBACK;
   }
   VmdbWaitFn wait = reinterpret_cast<VmdbWaitFn>(word);
   char absPath[VMDB_PATH_SIZE];
   char mount[VMDB_PATH_SIZE];
   bool mounted = Vmdb_GetAbsPath(ctx, path, absPath) == 0 &&
                  Vmdb_GetMountName(Vmdb_GetDb(ctx), absPath, mount) == 0;
   for (;;) {
      VmdbError rc = Vmdb_TestEqual(ctx, path, value);
      if (rc < 0) {
         return rc;
      }
      if ((rc == 0) == untilEqual) {
         return VMDB_S_OK;
      }
      if (mounted && Vmdb_GetMountName(Vmdb_GetDb(ctx), absPath, mount) != 0) {
         return VMDB_E_PIPE_BROKEN;
      }
      if (remainingMs == 0) {
         return VMDB_S_FALSE;
      }
      wait(&remainingMs);
   }
}
