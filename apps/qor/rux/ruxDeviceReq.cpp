/*
 * ruxDeviceReq.cpp --
 *
 *    Device and hot-plug requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_ConnectDiskFile(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ConnectDiskFile", false);
}

RuxError
RuxServer_DisconnectDisk(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "DisconnectDisk", false);
}

RuxError
RuxServer_ConnectDevice(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ConnectDevice", false);
}

RuxError
RuxServer_IsDeviceConnected(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "IsDeviceConnected", false);
}

RuxError
RuxServer_DiskOperation(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "DiskOperation", false);
}

RuxError
RuxServer_SetCpuCount(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetCpuCount", false);
}

RuxError
RuxServer_SetMemorySize(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetMemorySize", false);
}

RuxError
RuxServer_BeginHotPlugBatch(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "BeginHotPlugBatch", false);
}

RuxError
RuxServer_EndHotPlugBatch(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "EndHotPlugBatch", false);
}

RuxError
RuxServer_AddDeviceOp(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "AddDeviceOp", false);
}

RuxError
RuxServer_RemoveDeviceOp(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "RemoveDeviceOp", false);
}
