/*
 * ruxNicLimitReq.cpp --
 *
 *    Network adapter traffic limit requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_SetNicLimitsOp(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetNicLimitsOp", false);
}
