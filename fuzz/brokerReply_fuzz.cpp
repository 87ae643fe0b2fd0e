// The authorization service's answers to the broker client. The first
// byte picks what the rest is:
//   0  the pipe's answer to a port request, 1 the same with a login token;
//   2  the pipe's answer to a hand-off request, arriving in pieces of the
//      size the second byte picks;
//   3  the service's TCP line stream after the transport opened, read by
//      the client's own conversation (greeting, login, request) over a
//      socket pair; bits 2-6 of the first byte pick the credentials and
//      the request.
#include "ssl/broker.h"
#include "ssl/brokerInt.h"
#include "ssl/brokerProtocol.h"
#include "ssl/ssl.h"
#include "fuzzInput.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void
PortReply(const uint8_t *data, size_t size, bool wantToken)
{
   std::string reply(reinterpret_cast<const char *>(data), std::min<size_t>(size, 1023));
   int port = 0;
   char token[32];
   memset(token, 'x', sizeof token);
   if (BrokerParsePortReply(reply.c_str(), wantToken, &port, token, sizeof token)) {
      if (port <= 0 || port > 65535 ||
          (wantToken && (strnlen(token, sizeof token) == 0 || strnlen(token, sizeof token) >= 32))) {
         abort();
      }
   }
}

void
HandoffReply(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return;
   }
   size_t piece = (size_t)data[0] % 64 + 1;
   data++;
   size--;
   /* The client's buffer: 2048 bytes, one kept for the NUL. */
   char reply[2048];
   size_t got = 0;
   for (size_t at = 0; at < size && got + 1 < sizeof reply;) {
      size_t n = std::min({piece, size - at, sizeof reply - 1 - got});
      memcpy(reply + got, data + at, n);
      got += n;
      at += n;
      reply[got] = '\0';
      size_t infoAt = 0;
      uint32_t infoLength = 0;
      BrokerHandoffReply state = BrokerHandoffReplyState(reply, got, &infoAt, &infoLength);
      if (state == BROKER_HANDOFF_WHOLE) {
         if (infoAt + PLAT_SOCKET_PROTOCOL_INFO_SIZE > got) {
            abort();
         }
         /* Nobody handed this process a socket: the information names none. */
         if (PlatSocket_FromProtocolInfo(reinterpret_cast<const uint8_t *>(reply) + infoAt) !=
             PLAT_INVALID_SOCKET) {
            abort();
         }
         return;
      }
      if (state != BROKER_HANDOFF_MORE) {
         return;
      }
   }
}

void
Conversation(uint8_t mode, const uint8_t *data, size_t size)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      abort();
   }
   int buffer = (int)size + 4096;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
   setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
   if (!FuzzSendAll(fds[1], data, size)) {
      abort();
   }
   shutdown(fds[1], SHUT_WR);

   const char *user = (mode & 4) != 0 ? "user" : nullptr;
   const char *configPath = (mode & 8) != 0 ? "/vm/a machine.qor" : nullptr;
   BrokerParams *params =
      BrokerParams_CreateSimple(nullptr, 0, user, "secret", configPath, "qor-vmdb");
   if ((mode & 16) != 0 && configPath != nullptr) {
      BrokerParams_SetStartVM(params, configPath, "qor-vmdb", (mode & 32) != 0, false,
                              (mode & 64) != 0 ? 3 : 0);
      const char *args[] = {"-s", "a=b c", nullptr};
      BrokerParams_SetArgs(params, args);
   }
   params->scramblePassword = (mode & 128) != 0;
   BrokerCnx *cnx = BrokerCnx_Alloc();
   if (cnx == nullptr || !BrokerCnxAttachEvent(cnx, fds[0])) {
      abort();
   }
   cnx->pipeLoopback = 1;   /* as the checked pipe hands the socket out */
   strcpy(cnx->token, "token");
   bool ok = BrokerCnxConverse(params, cnx);
   if (ok && (cnx->errorCode != BROKER_OK || cnx->workingSocket == PLAT_INVALID_SOCKET)) {
      abort();
   }
   if (!ok && cnx->redirectPending &&
       (cnx->redirect == nullptr || cnx->redirect->ticket == nullptr ||
        cnx->redirect->host == nullptr)) {
      abort();
   }
   if (!ok && !cnx->redirectPending && cnx->errorCode == BROKER_OK &&
       cnx->workingSocket != PLAT_INVALID_SOCKET) {
      abort();   /* a failure must say why or end the connection */
   }
   BrokerCnx_Free(cnx);
   BrokerParams_Free(params);
   close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* A greeting may ask for TLS: the client's handshake then runs against the input. */
   static bool ready = (SSL_Init(nullptr, nullptr, "libdir"), true);
   (void)ready;
   if (size < 1 || size > 16384) {
      return 0;
   }
   uint8_t mode = data[0];
   switch (mode & 3) {
   case 0:
   case 1:
      PortReply(data + 1, size - 1, (mode & 3) == 1);
      break;
   case 2:
      HandoffReply(data + 1, size - 1);
      break;
   default:
      Conversation(mode, data + 1, size - 1);
      break;
   }
   return 0;
}
