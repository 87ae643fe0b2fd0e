/*
 * powerReq.cpp --
 *
 *    The power request record and the table of the core's power
 *    operations the request handlers call (see powerReq.h). The start-up
 *    installs the core's own table (qor/startup/corePowerOps.h).
 */
#include "qor/powerReq.h"

#include "misc/panic.h"

#include <cstdlib>

namespace {

const MainPowerOps *gOps = nullptr;

}  // namespace

ToolsPowerRequest *
PowerReq_New(int32_t kind, PowerReqDoneFn done, void *data)
{
   auto *req = static_cast<ToolsPowerRequest *>(malloc(sizeof(ToolsPowerRequest)));
   if (req == nullptr) {
      MEM_ALLOC_PANIC();
   }
   req->kind = kind;
   req->done = done;
   req->doneData = data;
   return req;
}

void
PowerReq_Free(ToolsPowerRequest *req)
{
   free(req);
}

const MainPowerOps *
Main_GetPowerOps(void)
{
   return gOps;
}

const MainPowerOps *
Main_SetPowerOps(const MainPowerOps *ops)
{
   const MainPowerOps *old = gOps;
   gOps = ops;
   return old;
}
