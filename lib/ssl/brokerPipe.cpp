/*
 * brokerPipe.cpp --
 *
 *    The pipe transport of the broker client: "\\.\pipe\pelqar-authdpipe"
 *    either tells a loopback port (and, for the token login, a token) or
 *    hands over a socket to the VM process's service.
 *
 *    The pipe is opened at identification level (the service learns who
 *    asks, which the token needs, and cannot act as the caller) and is
 *    trusted only when the operating system says its server runs as the
 *    system account.
 */
#include "ssl/broker.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platProcess.h"
#include "ssl/brokerInt.h"
#include "ssl/brokerProtocol.h"
#include "string/str.h"

namespace {

const int BROKER_PIPE_ATTEMPTS = 8;
const uint32_t BROKER_PIPE_BUSY_SLEEP_MS = 500;
const uint32_t BROKER_PIPE_TIMEOUT_MS = 90000;
const size_t BROKER_PIPE_REPLY_SIZE = 1024;
const size_t BROKER_HANDOFF_SIZE = 2048;

bool
WriteAll(BrokerCnx *cnx, PlatPipe *pipe, const void *data, uint32_t length)
{
   uint32_t written = 0;
   if (!PlatPipe_Write(pipe, data, length, &written, BROKER_PIPE_TIMEOUT_MS) ||
       written != length) {
      uint32_t err = PlatError_GetLast();
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot write to %s: %s",
                               BROKER_PIPE_NAME, Err_CodeToText((Err_Number)err));
   }
   return true;
}

/* One read of at most size - 1 bytes, NUL-terminated; false with code 2. */
bool
ReadReply(BrokerCnx *cnx, PlatPipe *pipe, char *buffer, size_t size, uint32_t *got)
{
   if (!PlatPipe_Read(pipe, buffer, (uint32_t)(size - 1), got, BROKER_PIPE_TIMEOUT_MS)) {
      uint32_t err = PlatError_GetLast();
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot read from %s: %s",
                               BROKER_PIPE_NAME, Err_CodeToText((Err_Number)err));
   }
   buffer[*got] = '\0';
   return true;
}

/* "ERROR <text>": code 2 with the text. */
bool
IsErrorReply(BrokerCnx *cnx, const char *reply)
{
   if (strncmp(reply, BROKER_PIPE_ERROR, strlen(BROKER_PIPE_ERROR)) != 0) {
      return false;
   }
   BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "%s", strlen(reply) > 6 ? reply + 6 : "");
   return true;
}

bool
BrokerConnectLoopback(BrokerCnx *cnx, int port, PlatSocket *out)
{
   PlatSocket s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   if (s == PLAT_INVALID_SOCKET || port <= 0 || port > 65535 ||
       PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port) != 0) {
      uint32_t err = port <= 0 || port > 65535 ? WSAEINVAL : PlatError_GetLast();
      if (s != PLAT_INVALID_SOCKET) {
         PlatSocket_Close(s);
      }
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                               "Cannot connect to the service on port %d: socket error %u", port,
                               err);
   }
   *out = s;
   return true;
}

/* Request kinds 1 and 2: the loopback port (and the login token) of the service. */
bool
BrokerPipeAskPort(BrokerParams *params, BrokerCnx *cnx, PlatPipe *pipe, PlatSocket *socket)
{
   bool wantToken = params->credentialKind == BROKER_CRED_TOKEN;
   const char *request = wantToken ? BROKER_PIPE_ASK_PORT_TOKEN : BROKER_PIPE_ASK_PORT;
   if (!WriteAll(cnx, pipe, request, (uint32_t)strlen(request))) {
      return false;
   }
   char reply[BROKER_PIPE_REPLY_SIZE];
   uint32_t got = 0;
   if (!ReadReply(cnx, pipe, reply, sizeof reply, &got) || IsErrorReply(cnx, reply)) {
      BrokerWipe(reply, sizeof reply);
      return false;
   }
   int port = 0;
   bool ok = BrokerParsePortReply(reply, wantToken, &port, cnx->token, sizeof cnx->token);
   if (!ok) {
      /* A reply that may hold a token is not repeated into the log. */
      BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "The service's reply is not understood%s%s",
                        wantToken ? "" : ": ", wantToken ? "" : reply);
   }
   BrokerWipe(reply, sizeof reply);
   return ok && BrokerConnectLoopback(cnx, port, socket);
}

/* Request kind 7: the service hands over a socket to the VM process's service. */
bool
BrokerPipeHandoff(BrokerParams *params, BrokerCnx *cnx, PlatPipe *pipe, PlatSocket *socket)
{
   size_t length = 0;
   char *request = Str_FormatAlloc(&length, "%s %u %d %s", BROKER_PIPE_HANDOFF,
                                   PlatProcess_GetId(), params->handoffOption,
                                   params->configPath != nullptr ? params->configPath : "");
   if (request == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   bool ok = length < BROKER_HANDOFF_SIZE
                ? WriteAll(cnx, pipe, request, (uint32_t)length)
                : BrokerCnxSetError(cnx, BROKER_ERR_BAD_REQUEST,
                                    "The configuration path is too long");
   free(request);
   if (!ok) {
      return false;
   }
   char reply[BROKER_HANDOFF_SIZE];
   uint32_t got = 0;
   if (!ReadReply(cnx, pipe, reply, sizeof reply, &got) || IsErrorReply(cnx, reply)) {
      return false;
   }
   /* The rest may come in more pieces: blanks, the length, the information. */
   size_t infoAt = 0;
   for (;;) {
      uint32_t infoLength = 0;
      BrokerHandoffReply state = BrokerHandoffReplyState(reply, got, &infoAt, &infoLength);
      if (state == BROKER_HANDOFF_BAD_ACK) {
         return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                                  "The service's reply is not understood: %.*s", (int)got, reply);
      }
      if (state == BROKER_HANDOFF_BAD_LENGTH) {
         return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                                  "The service handed over %u bytes of socket information",
                                  infoLength);
      }
      if (state == BROKER_HANDOFF_WHOLE) {
         break;
      }
      uint32_t more = 0;
      if (got + 1 >= sizeof reply ||
          !PlatPipe_Read(pipe, reply + got, (uint32_t)(sizeof reply - 1 - got), &more,
                         BROKER_PIPE_TIMEOUT_MS)) {
         uint32_t err = PlatError_GetLast();
         return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot read from %s: %s",
                                  BROKER_PIPE_NAME, Err_CodeToText((Err_Number)err));
      }
      got += more;
   }
   PlatSocket s = PlatSocket_FromProtocolInfo((const uint8_t *)reply + infoAt);
   if (s == PLAT_INVALID_SOCKET) {
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                               "Cannot take over the socket from the service: error %u",
                               PlatError_GetLast());
   }
   *socket = s;
   return true;
}

}  // namespace

bool
BrokerParsePortReply(const char *reply, bool wantToken, int *port, char *token, size_t tokenSize)
{
   const char *ack = wantToken ? BROKER_PIPE_ACK_PORT_TOKEN : BROKER_PIPE_ACK_PORT;
   size_t ackLength = strlen(ack);
   if (strncmp(reply, ack, ackLength) != 0) {
      return false;
   }
   const char *p = reply + ackLength;
   char *end = nullptr;
   long value = strtol(p, &end, 10);
   if (end == p || value <= 0 || value > 65535) {
      return false;
   }
   *port = (int)value;
   if (!wantToken) {
      return true;
   }
   p = end;
   while (*p == ' ') {
      p++;
   }
   size_t n = 0;
   while (p[n] != '\0' && !isspace((unsigned char)p[n])) {
      n++;
   }
   if (n == 0 || n >= tokenSize) {
      return false;
   }
   memcpy(token, p, n);
   token[n] = '\0';
   return true;
}

BrokerHandoffReply
BrokerHandoffReplyState(const char *reply, size_t got, size_t *infoAt, uint32_t *infoLength)
{
   size_t ackLength = strlen(BROKER_PIPE_ACK_HANDOFF);
   if (got < ackLength || memcmp(reply, BROKER_PIPE_ACK_HANDOFF, ackLength) != 0) {
      return BROKER_HANDOFF_BAD_ACK;
   }
   size_t offset = ackLength;
   while (offset < got && reply[offset] == ' ') {
      offset++;
   }
   if (got < offset + 4) {
      return BROKER_HANDOFF_MORE;
   }
   *infoLength = ((uint32_t)(uint8_t)reply[offset] << 24) |
                 ((uint32_t)(uint8_t)reply[offset + 1] << 16) |
                 ((uint32_t)(uint8_t)reply[offset + 2] << 8) | (uint32_t)(uint8_t)reply[offset + 3];
   if (*infoLength != PLAT_SOCKET_PROTOCOL_INFO_SIZE) {
      return BROKER_HANDOFF_BAD_LENGTH;
   }
   *infoAt = offset + 4;
   return got >= *infoAt + *infoLength ? BROKER_HANDOFF_WHOLE : BROKER_HANDOFF_MORE;
}

bool
BrokerCnxOpenPipe(BrokerParams *params, BrokerCnx *cnx)
{
   PlatPipe *pipe = nullptr;
   for (int attempt = 1; attempt <= BROKER_PIPE_ATTEMPTS && pipe == nullptr; attempt++) {
      pipe = PlatPipe_Open(BROKER_PIPE_NAME, PLATPIPE_SECURITY_IDENTIFICATION);
      if (pipe != nullptr) {
         break;
      }
      uint32_t err = PlatError_GetLast();
      if (err != ERROR_PIPE_BUSY) {
         return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot open %s: %s",
                                  BROKER_PIPE_NAME, Err_CodeToText((Err_Number)err));
      }
      Log_Message("Broker: %s is busy (attempt %d of %d)\n", BROKER_PIPE_NAME, attempt,
                  BROKER_PIPE_ATTEMPTS);
      PlatClock_SleepMs(BROKER_PIPE_BUSY_SLEEP_MS);
   }
   if (pipe == nullptr) {
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "%s stays busy", BROKER_PIPE_NAME);
   }
   uint32_t uid = 0;
   uint32_t pid = 0;
   if (!PlatPipe_GetServerIdentity(pipe, &uid, &pid) || uid != PlatPipe_SystemUid()) {
      PlatPipe_Close(pipe);
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT,
                               "%s is not served by the authorization service",
                               BROKER_PIPE_NAME);
   }
   PlatSocket socket = PLAT_INVALID_SOCKET;
   bool ok;
   switch (params->requestKind) {
   case BROKER_REQUEST_SERVICE:
   case BROKER_REQUEST_START_VM:
      ok = BrokerPipeAskPort(params, cnx, pipe, &socket);
      break;
   case BROKER_REQUEST_HANDOFF:
      ok = BrokerPipeHandoff(params, cnx, pipe, &socket);
      break;
   default:
      Panic("BrokerCnxOpenPipe: unknown request kind %d\n", params->requestKind);
   }
   PlatPipe_Close(pipe);
   if (!ok) {
      BrokerWipe(cnx->token, sizeof cnx->token);
      return false;
   }
   return BrokerCnxAttachEvent(cnx, socket);
}
