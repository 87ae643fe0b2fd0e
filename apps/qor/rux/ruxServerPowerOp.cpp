/*
 * ruxServerPowerOp.cpp --
 *
 *    The power operations the guest carried out, as the core reports them
 *    to the automation command server (see ruxServerNotify.h).
 */
#include "qor/rux/ruxServerNotify.h"

#include "log/log.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"

namespace {
int gPowerOpCount[2];
}

void
RuxServer_CompletePowerOp(bool success)
{
   gPowerOpCount[success ? 1 : 0]++;
   Log_Message("RUX: power operation %s.\n", success ? "carried out" : "abandoned");
   if (success && RuxServer_IsUp()) {
      RuxServer_CompleteByOpcode(2, true, 0, 0);
   }
}

int
RuxServer_GetCompletePowerOpCount(bool success)
{
   return gPowerOpCount[success ? 1 : 0];
}
