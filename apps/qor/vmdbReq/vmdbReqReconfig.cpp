/*
 * vmdbReqReconfig.cpp --
 *
 *    The device request nodes (see vmdbReqReconfig.h), in their least
 *    form until the hot-plug layer serves them: every request and command
 *    is answered "error" -3.
 */
#include "qor/vmdbReq/vmdbReqReconfig.h"

#include "qor/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "log/log.h"

void
VmdbReq_OnRemDevRequest(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      char request[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE];
      VmdbCtx *ctx = nullptr;
      if (!VmdbReq_ResolveStateRequest(c->path, c->value, request) ||
          VmVmdb_BeginRequest(1, request, 1, path, &ctx) != 0) {
         continue;
      }
      Vmdb_FreeCtx(ctx);
      Log_Message("VMDBREQ: removable device request %s: not served yet.\n", path);
      (void)VmVmdb_FinishRequest(path, VMDB_E_NOT_IMPLEMENTED, false);
   }
}

void
VmdbReq_OnHotPlugCommand(void *, VmdbChange *changes)
{
   VmdbReq_AnswerAll(changes, VMDB_E_NOT_IMPLEMENTED);
}

void
VmdbReq_OnDiskCommand(void *, VmdbChange *changes)
{
   VmdbReq_AnswerAll(changes, VMDB_E_NOT_IMPLEMENTED);
}
