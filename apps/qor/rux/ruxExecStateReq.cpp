/*
 * ruxExecStateReq.cpp --
 *
 *    Execution state and pause requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_NotSupported(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "NotSupported", true);
}
