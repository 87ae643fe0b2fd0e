/*
 * ruxReplayReq.cpp --
 *
 *    Record/replay, time marker and replay debugger requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "log/log.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_EndRecording(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "EndRecording", false);
}

RuxError
RuxServer_EndReplay(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "EndReplay", false);
}

RuxError
RuxServer_PauseOp(RuxServerRequest *request, const uint8_t *message, bool pause)
{
   (void)message;
   Log_Message("RuxServer: request %u %s the machine\n", request->id,
               pause ? "pauses" : "unpauses");
   uint32_t id = request->id;
   RuxServer_SetReplayBusy(pause);
   if (RuxServer_FindRequest(id, &request)) {
      RuxServer_SendReply(request->connection, request->message, 0, nullptr, 0, 0, 0, 0);
      RuxServer_FreeRequest(request);
   }
   return 0;
}

RuxError
RuxServer_SetReplayValue(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetReplayValue", false);
}

RuxError
RuxServer_SetTimeMarker(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetTimeMarker", true);
}

RuxError
RuxServer_AttachDebugger(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "AttachDebugger", true);
}

RuxError
RuxServer_DetachDebugger(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "DetachDebugger", true);
}

RuxError
RuxServer_DebuggerCommand(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "DebuggerCommand", true);
}

RuxError
RuxServer_RecordingProperties(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "RecordingProperties", true);
}

RuxError
RuxServer_MarkerCount(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "MarkerCount", true);
}

RuxError
RuxServer_GetMarkers(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "GetMarkers", true);
}
