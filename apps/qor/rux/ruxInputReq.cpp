/*
 * ruxInputReq.cpp --
 *
 *    Input and screen capture requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_SendKeys(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SendKeys", false);
}

RuxError
RuxServer_SendPointer(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SendPointer", false);
}

RuxError
RuxServer_CaptureScreen(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "CaptureScreen", true);
}
