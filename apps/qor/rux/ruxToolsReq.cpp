/*
 * ruxToolsReq.cpp --
 *
 *    Guest tools and variable requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_InstallTools(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "InstallTools", false);
}

RuxError
RuxServer_CancelToolsInstall(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "CancelToolsInstall", false);
}

RuxError
RuxServer_UpgradeVirtualHw(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "UpgradeVirtualHw", false);
}

RuxError
RuxServer_WaitForTools(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "WaitForTools", false);
}

RuxError
RuxServer_ReadGuestVariable(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ReadGuestVariable", false);
}

RuxError
RuxServer_ReadConfigVariable(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ReadConfigVariable", false);
}

RuxError
RuxServer_WriteGuestVariable(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "WriteGuestVariable", false);
}

RuxError
RuxServer_WriteConfigVariable(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "WriteConfigVariable", false);
}

void
RuxServer_OnToolsRunning(RuxServerRequest *request)
{
   (void)request;
}
