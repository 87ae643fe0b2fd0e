/*
 * vmdbReqBase.cpp --
 *
 *    The publication of the configuration's entries into the machine's
 *    VMDB tree, and the retry of pending device connections the request
 *    handlers register (see vmdbReqBase.h). Main thread only.
 */
#include "qor/vmdbReqBase/vmdbReqBase.h"

#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmcfg/vmcfgTranslate.h"
#include "vmdb/vmdb.h"

namespace {

/* Successful publications of the configuration's entries. */
uint32_t cfgExtraCount;
void (*retryConnections)(void);   /* VmdbReq_SetConnectionRetry */

int
IterateConfig(Dictionary *, VmCfgDictIterateFn fn, void *data, bool includeDefaults)
{
   return Config_IterateEffective(fn, data, includeDefaults);
}

}  // namespace

int32_t
VmdbReq_PublishCfgExtra(void)
{
   Log_Message("VMDBREQ: publishing the configuration's entries.\n");
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, VMDBREQ_PATH_RAW_CFG_VAL);
         if (rc >= 0) {
            /* VmCfg_DictToRawEntries only walks the configuration (ops.iterate). */
            VmCfgDictOps ops;
            memset(&ops, 0, sizeof ops);
            ops.iterate = IterateConfig;
            rc = VmCfg_DictToRawEntries(&ops, ctx);
         }
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc < 0) {
      Log_Message("VMDBREQ: %s: %s (%d).\n", "the configuration's entries", Vmdb_GetErrorText(rc), rc);
   } else {
      cfgExtraCount++;
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}

uint32_t
VmdbReq_GetCfgExtraCount(void)
{
   return cfgExtraCount;
}

void
VmdbReq_SetConnectionRetry(void (*retryAll)(void))
{
   retryConnections = retryAll;
}

void
VmdbReq_RetryAllDeviceConnections(void)
{
   if (retryConnections != nullptr) {
      retryConnections();
   }
}
