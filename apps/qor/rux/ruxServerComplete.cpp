/*
 * ruxServerComplete.cpp --
 *
 *    Answers to groups of pending requests: by opcode (a state change
 *    reached what they asked for), the waits on the session agent and on
 *    the tools, and the progress events of a request. Each walk collects
 *    the ids first and answers them one by one, so that an answer that
 *    frees requests cannot leave the walk on a freed record.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "pollDefault/poll.h"
#include "qor/ruxNotices/ruxNotices.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "ssl/sockConn.h"

namespace {

uint32_t
Opcode(const RuxServerRequest *request)
{
   return RuxServerMsg_GetU32(request->message, 23);
}

/* The ids of the pending requests that match, newest first. */
template <typename Match>
std::vector<uint32_t>
Select(Match match)
{
   std::vector<uint32_t> ids;
   RuxServer_Lock();
   RuxServer_ForEachPending([&](RuxServerRequest *r) {
      if (match(r)) {
         ids.push_back(r->id);
      }
   });
   RuxServer_Unlock();
   return ids;
}

}  // namespace

void
RuxServer_CompleteByOpcode(uint32_t opcode, bool onlyMarked, uint32_t errorLow,
                           uint32_t errorHigh)
{
   if (!RuxServer_IsListenerPresent()) {
      return;
   }
   Log_Message("RuxServer: answering opcode %u%s with %u\n", opcode,
       onlyMarked ? " (marked)" : "", errorLow);
   RuxServer_Lock();
   for (uint32_t id : Select([&](RuxServerRequest *r) {
           return Opcode(r) == opcode && (!onlyMarked || r->state.powerOpMark != 0);
        })) {
      RuxServerRequest *r = nullptr;
      if (RuxServer_FindRequest(id, &r)) {
         RuxServer_SendReply(r->connection, r->message, 0, nullptr, errorLow, errorHigh, 0,
                             r->state.powerOpMark != 0 ? 1 : 0);
         RuxServer_FreeRequest(r);
      }
   }
   RuxServer_Unlock();
}

void
RuxServer_CompleteSessionWaits(int64_t key, uint32_t errorLow, uint32_t errorHigh, bool byId,
                               uint32_t id)
{
   RuxServer_Lock();
   for (uint32_t match : Select([&](RuxServerRequest *r) {
           return byId ? r->id == id : Opcode(r) == 132 && r->state.progressKey == key;
        })) {
      RuxServerRequest *r = nullptr;
      if (!RuxServer_FindRequest(match, &r)) {
         continue;
      }
      if (r->state.waitForAgent) {
         Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, RuxServer_WaitTimeout,
                             reinterpret_cast<void *>((uintptr_t)r->id), POLL_REALTIME);
         r->state.waitForAgent = false;
      }
      uint8_t body[5] = {1, 0, 0, 0, 0};
      RuxServer_SendReply(r->connection, r->message, sizeof body, body, errorLow, errorHigh, 0,
                          0);
      RuxServer_FreeRequest(r);
   }
   RuxServer_Unlock();
}

void
RuxServer_WaitTimeout(void *data)
{
   uint32_t id = (uint32_t)reinterpret_cast<uintptr_t>(data);
   RuxServerRequest *r = nullptr;
   if (RuxServer_FindRequest(id, &r)) {
      r->state.waitForAgent = false;   /* this callback was the timer */
   }
   RuxServer_CompleteSessionWaits(0, (uint32_t)RUX_E_TIMEOUT, 0, true, id);
}

void
RuxServer_CompleteToolsWaits(void)
{
   for (uint32_t id : Select([](RuxServerRequest *r) { return Opcode(r) == 38; })) {
      RuxServerRequest *r = nullptr;
      if (RuxServer_FindRequest(id, &r)) {
         RuxServer_OnToolsRunning(r);
         RuxServer_FinishRequest(r, 0);
      }
   }
}

void
RuxServer_SendProgressEvent(RuxServerConnection *conn, const uint8_t *request, uint32_t a,
                            uint32_t b, uint32_t c, uint32_t d)
{
   if (!RuxServer_IsUp() || conn == nullptr || (conn->isSocket && conn->socket == nullptr)) {
      return;
   }
   uint8_t body[20];
   RuxServerMsg_PutU32(body, 0, RUX_EVENTTYPE_JOB_PROGRESS);
   RuxServerMsg_PutU32(body, 4, a);
   RuxServerMsg_PutU32(body, 8, b);
   RuxServerMsg_PutU32(body, 12, c);
   RuxServerMsg_PutU32(body, 16, d);
   uint8_t *message = RuxServerMsg_Build(request, sizeof body, body, 0, 0, 0, RUX_MSGFLAG_EVENT);
   if (message == nullptr) {
      return;
   }
   RuxServer_SendToConnection(conn, message, RUX_HEADER_LENGTH + sizeof body);
   free(message);
   /* A guest-channel connection has no socket queue to flush. */
   if (conn->isSocket && SockConn_ProcessPending(conn->socket, false, 0) != SOCKCONN_OK) {
      Log_Message("RuxServer: connection %u: the progress event waits in its queue\n", conn->id);
   }
}

void
RuxServer_SendRequestProgress(int64_t key, int64_t value)
{
   if (key == 0) {
      return;
   }
   RuxServer_Lock();
   RuxServerRequest *found = nullptr;
   RuxServer_ForEachPending([&](RuxServerRequest *r) {
      if (found == nullptr && r->state.progressKey == key) {
         found = r;
      }
   });
   if (found != nullptr) {
      RuxServer_SendProgressEvent(found->connection, found->message, 100, 0, (uint32_t)value,
                                  (uint32_t)((uint64_t)value >> 32));
   }
   RuxServer_Unlock();
}
