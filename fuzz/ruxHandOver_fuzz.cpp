// The automation server's connection hand-over between VM processes.
// The first byte picks the side:
//   bit 0 clear: the continuing process's end of the hand-over pipe; the
//     rest is what the old process sends on it (attach 160, queue 161 and
//     start 162 requests), run by the server's transport and its real
//     handlers of the three (every other opcode's handler, which a
//     carried request reaches on the rebuilt connection, is a stand-in
//     that answers). With bit 1 the stream opens with an attach that
//     carries a real client socket, as the old process's first request
//     does, so the queue and start requests find a connection to
//     rebuild.
//   bit 0 set: the old process's end; the rest is what the continuing
//     process answers, read by the hand-over's own exchanges (a queued
//     request and the start).
// Every connection is closed at the end, which drops what is pending.
#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/state/checkpoint.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxMsg.h"
#include "fuzzInput.h"
#include "fuzzRuxServer.h"
#include "fuzzTemp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/* The hand-over's three requests run their real handlers. */
bool
HandedOver(uint32_t opcode)
{
   return opcode >= 160 && opcode <= 162;
}

RuxError
StandIn(RuxServerRequest *request, const uint8_t *)
{
   RuxServer_FinishRequest(request, 0);
   return 0;
}

bool
SetUp()
{
   const std::string &dir = FuzzTemp_Dir("ruxHandOver");
   if (setenv("PELQAR_ROOT", dir.c_str(), 1) != 0 || !Sock_Startup()) {
      return false;
   }
   FuzzRuxServer_SetUp();
   FuzzRuxServer_StandIn(StandIn, HandedOver);
   return true;
}

/* The old process's attach request for a client socket, as its hand-over writes it. */
void
SendAttach(int pipe, int client, bool trusted)
{
   uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE];
   if (PlatSocket_Duplicate(client, (uint32_t)getpid(), info) != 0) {
      abort();
   }
   std::vector<uint8_t> body;
   body.push_back(trusted ? 1 : 0);
   for (uint32_t v : {0u, (uint32_t)PLAT_SOCKET_PROTOCOL_INFO_SIZE}) {
      for (int i = 0; i < 4; i++) {
         body.push_back((uint8_t)(v >> (8 * i)));
      }
   }
   body.insert(body.end(), info, info + sizeof info);
   RuxRequestHeader *request =
      RuxMsg_AllocRequest(RUX_HEADER_LENGTH + body.size(), 160, 1, 0, 0, nullptr);
   request->requestFlags |= RUX_REQFLAG_FORCE;
   uint8_t *bytes = reinterpret_cast<uint8_t *>(request);
   memcpy(bytes + RUX_HEADER_LENGTH, body.data(), body.size());
   uint32_t total = RuxServerMsg_GetU32(bytes, 6);
   for (uint32_t sent = 0; sent < total;) {
      int n = PlatSocket_Send(pipe, bytes + sent, (int)(total - sent), 0);
      if (n <= 0) {
         abort();
      }
      sent += (uint32_t)n;
   }
   free(request);
}

void
CloseEveryConnection()
{
   for (;;) {
      RuxServerConnection *conn = RuxServer_LockConnections();
      RuxServer_UnlockConnections();
      if (conn == nullptr) {
         return;
      }
      RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   }
}

void
Receiving(uint8_t mode, const uint8_t *data, size_t size)
{
   int fds[2];
   int client[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM, 0, client) != 0) {
      abort();
   }
   RuxServerConnection *conn = RuxServer_NewSocketConnection(fds[0], true, false);
   if (conn == nullptr || !RuxServer_CountConnection()) {
      abort();
   }
   RuxServer_RegisterConnection(conn);
   SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
   RuxServer_ReadNextHeader(conn);
   if ((mode & 2) != 0) {
      SendAttach(fds[1], client[0], (mode & 4) != 0);
   }
   close(client[0]);
   (void)FuzzSendAll(fds[1], data, size);   /* the server may close the pipe at a bad request */
   shutdown(fds[1], SHUT_WR);
   uint8_t buffer[4096];
   for (int i = 0; i < 400 && RuxServer_IsConnection(conn); i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
      while (recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
   }
   /* The client of a rebuilt connection goes too. */
   shutdown(client[1], SHUT_RDWR);
   for (int i = 0; i < 8; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   CloseEveryConnection();
   Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);   /* deferred requests of closed connections */
   close(fds[1]);
   close(client[1]);
}

void
Sending(const uint8_t *data, size_t size)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      abort();
   }
   int room = (int)size + 4096;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
   (void)FuzzSendAll(fds[1], data, size);
   shutdown(fds[1], SHUT_WR);
   RuxHandOverEndpoint endpoint;
   endpoint.pipe = fds[0];
   endpoint.broken = false;
   endpoint.cookie = 0;
   endpoint.pid = (uint32_t)getpid();
   static const uint8_t kRequest[RUX_HEADER_LENGTH] = {};
   for (int i = 0; i < 4 && !endpoint.broken; i++) {
      (void)(i < 3 ? RuxHandOver_SendQueued(&endpoint, kRequest, sizeof kRequest)
                   : RuxHandOver_SendStart(&endpoint, kRequest, 10));
   }
   RuxHandOver_Close(&endpoint);
   close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort();
   }
   if (size < 1 || size > 65536) {
      return 0;
   }
   if ((data[0] & 1) != 0) {
      Sending(data + 1, size - 1);
   } else {
      Receiving(data[0], data + 1, size - 1);
   }
   return 0;
}
