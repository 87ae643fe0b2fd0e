/*
 * ruxPowerReq.cpp --
 *
 *    Power requests of the automation server (opcodes 1-3).
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_PowerOff(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "PowerOff", false);
}

RuxError
RuxServer_Reset(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "Reset", false);
}

RuxError
RuxServer_Suspend(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "Suspend", false);
}
