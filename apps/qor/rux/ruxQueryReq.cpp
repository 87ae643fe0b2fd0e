/*
 * ruxQueryReq.cpp --
 *
 *    State queries and statistics requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_GetVmState(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GetVmState", false);
}

RuxError
RuxServer_CheckVmProperties(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "CheckVmProperties", false);
}

RuxError
RuxServer_GetDiskInfo(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GetDiskInfo", false);
}

RuxError
RuxServer_ListRecordsA(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ListRecordsA", true);
}

RuxError
RuxServer_ListRecordsB(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ListRecordsB", true);
}

RuxError
RuxServer_ListRecordsC(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ListRecordsC", true);
}

RuxError
RuxServer_TextQuery(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "TextQuery", true);
}

RuxError
RuxServer_PlainRequest(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "PlainRequest", true);
}

RuxError
RuxServer_ListUsbDevices(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ListUsbDevices", false);
}

RuxError
RuxServer_GetFixedText(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GetFixedText", false);
}

RuxError
RuxServer_GetPerformanceData(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GetPerformanceData", false);
}
