/*
 * ruxServerState.cpp --
 *
 *    The automation server's waits on the guest's session agent (opcode
 *    132): answered at once while the agent runs, otherwise pending
 *    until it starts, the request's own time limit passes, or the agent
 *    is given up on.
 */
#include <cstdint>

#include "log/log.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_WaitForSessionAgent(RuxServerRequest *request, const uint8_t *message)
{
   Log_Message("RuxServer: request %u waits for the session agent\n", request->id);
   if (RuxServer_VMNotRunning()) {
      return RUX_E_VM_NOT_RUNNING;
   }
   /* Three body words: two reserved (must be 0), the time limit in seconds. */
   if (RuxServerMsg_GetU32(message, 14) < 12 || RuxServerMsg_GetU32(message, 6) < 63) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   if (RuxServerMsg_GetU32(message, 51) != 0 || RuxServerMsg_GetU32(message, 55) != 0) {
      return RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED);
   }
   if (RuxServer_IsAgentRunning(true)) {
      uint8_t body[5] = {1, 0, 0, 0, 0};
      RuxServer_SendReply(request->connection, message, sizeof body, body, 0, 0, 0, 0);
      RuxServer_FreeRequest(request);
      return 0;
   }
   request->state.startTime = (int64_t)Hostinfo_SystemTimerUs();
   request->state.progressKey = 0;   /* the wait key */
   int32_t seconds = (int32_t)RuxServerMsg_GetU32(message, 59);
   if (seconds > 0 &&
       Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, RuxServer_WaitTimeout,
                        reinterpret_cast<void *>((uintptr_t)request->id), POLL_REALTIME,
                        (int64_t)seconds * 1000000, nullptr) == POLL_STATUS_OK) {
      request->state.waitForAgent = true;
   }
   return 0;
}
