/*
 * ruxServerConn.cpp --
 *
 *    Connections, framing, replies and events of the automation server
 *    (qor/rux/ruxServerConn.h draws the states; the message layout is in
 *    qor/rux/ruxServerMsg.h).
 */
#include "qor/rux/ruxServerConn.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "misc/mem.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "qor/poll/qorPoll.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxHandOver.h"
#include "qor/rux/ruxMsgForward.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerNotify.h"
#include "ssl/sslSock.h"
#include "tamblor/ruxMsg.h"

namespace {

const uint32_t RUX_TRAILER_LENGTH = 44;         /* session id, sequence, digest */
const uint32_t RUX_REQUEST_FLAG_AUTHENTICATED = 0x10;
const int RUX_CLOSE_FLUSH_LIMIT_MS = 10000;

std::recursive_mutex serverLock;
RuxServerConnection *connections;
int connectionCount;
int maxConnections = 30;
bool serverUp;
bool encryptedVM;
std::atomic<uint32_t> nextConnectionId{0};

uint32_t
U32(const uint8_t *message, size_t offset)
{
   return RuxServerMsg_GetU32(message, offset);
}

void
OnReplySent(void *buffer, int, SockConn *, void *)
{
   free(buffer);
}

/* Queues an owned message on a socket connection (freed when sent or dropped). */
void
QueueOwned(RuxServerConnection *conn, uint8_t *message, uint32_t length)
{
   if (!conn->isSocket) {
      (void)RuxServer_SendToGuestPeer(conn, RUX_GUEST_PEER_REPLY, message, length);
      free(message);
      return;
   }
   if (conn->socket == nullptr || SockConn_GetState(conn->socket) != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("RuxServer: connection %u has no socket for its message\n", conn->id);
      free(message);
      return;
   }
   if (SockConn_Send(conn->socket, message, (int)length, OnReplySent, nullptr) != SOCKCONN_OK) {
      free(message);
   }
}

void OnHeader(void *buffer, int length, SockConn *socket, void *data);
void RuxServer_OnMessage(void *buffer, int length, SockConn *socket, void *data);

/* The whole message is in the connection's slot. */
void
MessageComplete(RuxServerConnection *conn)
{
   uint8_t *message = conn->message;
   if ((U32(message, 27) & RUX_REQUEST_FLAG_AUTHENTICATED) != 0) {
      /*
       * On an encrypted machine only a message whose digest and session id
       * pass may set or move the sequence.
       */
      CryptoKey *vmKey = Config_GetCryptoKey();
      RuxError err = vmKey != nullptr ? RuxServer_CheckAuthentication(vmKey, message,
                                                                      conn->sessionId[0],
                                                                      conn->sessionId[1])
                                      : 0;
      if (err == 0) {
         err = RuxServer_CheckSequence(message, conn);
      }
      if (err != 0) {
         Log_Warning("RuxServer: connection %u: message refused (%llu)\n", conn->id,
                     (unsigned long long)err);
         RuxServer_SendReply(conn, message, 0, nullptr, (uint32_t)err, (uint32_t)(err >> 32), 0,
                             0);
         RuxServer_ReadNextHeader(conn);
         return;
      }
      conn->expectedSequence++;
   }
   PlatSocket passed = SockConn_TakePassedHandle(conn->socket);
   RuxServer_Dispatch(conn, message, true, passed);
   if (RuxServer_IsConnection(conn)) {
      RuxServer_ReadNextHeader(conn);
   }
}

void
OnHeader(void *buffer, int length, SockConn *, void *data)
{
   RuxServerConnection *conn = static_cast<RuxServerConnection *>(data);
   (void)buffer;
   if (!RuxServer_IsConnection(conn)) {
      Log_Message("RuxServer: a header for a connection that has gone\n");
      return;
   }
   /* The whole header is in the slot (a handed-over part was put there first). */
   length = RUX_HEADER_LENGTH;
   uint8_t *header = conn->message;
   RuxError err = RuxServer_ValidateRequest(header, (uint32_t)length);
   if (err != 0) {
      Log_Warning("RuxServer: connection %u: invalid request header\n", conn->id);
      RuxServer_SendReply(conn, header, 0, nullptr, (uint32_t)err, 0, 0, 0);
      RuxServer_ReadNextHeader(conn);
      return;
   }
   uint32_t total = U32(header, 6);
   if (total > (uint32_t)length) {
      conn->message = static_cast<uint8_t *>(MEM_REALLOC_OR_DIE(conn->message, total));
      uint32_t opcode = U32(conn->message, 23);
      int rc = opcode >= 160 && opcode <= 162
                  ? SockConn_ReceiveWithHandle(conn->socket, conn->message + length,
                                               (int)(total - length), RuxServer_OnMessage, conn)
                  : SockConn_Recv(conn->socket, conn->message + length, (int)(total - length),
                                  RuxServer_OnMessage, conn);
      if (rc != SOCKCONN_OK) {
         Log_Warning("RuxServer: connection %u: cannot receive the message body: %s\n",
                     conn->id, Sock_ErrorTextNoMsgId(rc));
      }
      return;
   }
   MessageComplete(conn);
}

void
RuxServer_OnMessage(void *, int, SockConn *, void *data)
{
   RuxServerConnection *conn = static_cast<RuxServerConnection *>(data);
   if (!RuxServer_IsConnection(conn)) {
      return;
   }
   Log_Message("RuxServer: a message on connection %u\n", conn->id);
   MessageComplete(conn);
}

void
FreeConnection(RuxServerConnection *conn)
{
   if (conn->sessionKey != nullptr) {
      CryptoKey_Release(conn->sessionKey);
   }
   if (conn->attached != nullptr) {
      RuxServerConnection *attached = conn->attached;
      if (attached->socket != nullptr) {
         SockConn_Close(attached->socket);
      }
      FreeConnection(attached);
   }
   for (RuxDeferredEntry *e = conn->carriedHead; e != nullptr;) {
      RuxDeferredEntry *next = e->next;
      if (e->passedHandle != PLAT_INVALID_SOCKET) {
         PlatSocket_Close(e->passedHandle);
      }
      free(e->message);
      free(e);
      e = next;
   }
   free(conn->peerName);
   free(conn->message);
   free(conn->text);
   free(conn);
}

}  // namespace

void
RuxServer_Lock(void)
{
   serverLock.lock();
}

void
RuxServer_Unlock(void)
{
   serverLock.unlock();
}

void
RuxServer_SetUp(bool up, int maximum)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   serverUp = up;
   maxConnections = maximum;
   if (up) {
      RuxServer_InstallNotices();
   }
}

bool
RuxServer_IsUp(void)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   return serverUp;
}

int
RuxServer_GetConnectionCount(void)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   return connectionCount;
}

void
RuxServer_SetEncryptedVM(bool encrypted)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   encryptedVM = encrypted;
}

bool
RuxServer_CountConnection(void)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   connectionCount++;
   if (connectionCount > maxConnections) {
      Log_Message("RuxServer: %d connections would be over the maximum of %d\n", connectionCount,
          maxConnections);
      connectionCount--;
      return false;
   }
   Log_Message("RuxServer: %d of at most %d connections\n", connectionCount, maxConnections);
   return true;
}

RuxServerConnection *
RuxServer_NewSocketConnection(PlatSocket socket, bool trusted, bool useSSL)
{
   SSLSock *ssl = SSLSock_Alloc(socket, true);
   if (useSSL && !SSLSock_Accept(ssl)) {
      Log_Warning("RuxServer: the SSL handshake with a client failed\n");
      SSLSock_Free(ssl);
      return nullptr;
   }
   int error = 0;
   /*
    * The main thread's classes: a machine that is busy (paused for a
    * client, say) still hears its clients, or it could never be unpaused.
    */
   SockConnParams params = {0, nullptr, QorPoll_MainThreadClasses()};
   SockConn *sock = SockConn_AttachToSSLSock(ssl, &params, &error);
   if (sock == nullptr) {
      Log_Warning("RuxServer: a client's socket cannot be used: %s\n", Sock_ErrorTextNoMsgId(error));
      SSLSock_Free(ssl);
      return nullptr;
   }
   RuxServerConnection *conn =
      static_cast<RuxServerConnection *>(MEM_CALLOC_OR_DIE(1, sizeof *conn));
   conn->socket = sock;
   conn->isSocket = 1;
   conn->trusted = trusted;
   return conn;
}

void
RuxServer_RegisterConnection(RuxServerConnection *conn)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   RuxServer_InstallNotices();
   conn->id = nextConnectionId.fetch_add(1) + 1;
   Log_Message("RuxServer: connection %u registered\n", conn->id);
   conn->prev = nullptr;
   conn->next = connections;
   if (connections != nullptr) {
      connections->prev = conn;
   }
   connections = conn;
   /* A new client learns of the messages that are open. */
   RuxServerMsg_SendAllTo(conn, false);
}

bool
RuxServer_IsConnection(const RuxServerConnection *conn)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   for (RuxServerConnection *c = connections; c != nullptr; c = c->next) {
      if (c == conn) {
         return true;
      }
   }
   return false;
}

RuxServerConnection *
RuxServer_LockConnections(void)
{
   serverLock.lock();
   return connections;
}

void
RuxServer_UnlockConnections(void)
{
   serverLock.unlock();
}

bool
RuxServer_HasConnections(void)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   return serverUp && connections != nullptr;
}

void
RuxServer_Accept(Endpoint *listener)
{
   Endpoint accepted;
   Endpoint_Init(&accepted);
   if (listener->acceptFn == nullptr || !listener->acceptFn(listener, &accepted)) {
      Endpoint_Clear(&accepted);
      return;
   }
   if (!RuxServer_CountConnection()) {
      Endpoint_Clear(&accepted);   /* closes the socket */
      return;
   }
   PlatSocket socket = accepted.acceptedSocket;
   bool ssl = accepted.flagA;
   accepted.acceptedSocket = PLAT_INVALID_SOCKET;
   Endpoint_Clear(&accepted);
   RuxServerConnection *conn = RuxServer_NewSocketConnection(socket, true, ssl);
   if (conn == nullptr) {
      std::lock_guard<std::recursive_mutex> guard(serverLock);
      connectionCount--;
      return;
   }
   RuxServer_RegisterConnection(conn);
   SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
   RuxServer_ReadNextHeader(conn);
}

RuxServerConnection *
RuxServer_NewKeyedConnection(PlatSocket socket, bool trusted, CryptoKey *key)
{
   RuxServerConnection *conn = RuxServer_NewSocketConnection(socket, trusted, false);
   if (conn != nullptr) {
      conn->sessionKey = key;
   }
   return conn;
}

void
RuxServer_ForceCountConnection(void)
{
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   connectionCount++;
}

bool
RuxServer_ReceiveRest(RuxServerConnection *conn, uint32_t received)
{
   int rc;
   if (received < RUX_HEADER_LENGTH) {
      rc = SockConn_Recv(conn->socket, conn->message + received,
                         (int)(RUX_HEADER_LENGTH - received), OnHeader, conn);
   } else {
      uint32_t total = U32(conn->message, 6);
      rc = SockConn_Recv(conn->socket, conn->message + received, (int)(total - received),
                         RuxServer_OnMessage, conn);
   }
   if (rc != SOCKCONN_OK) {
      Log_Warning("RuxServer: connection %u: cannot receive the rest: %s\n", conn->id,
                  Sock_ErrorTextNoMsgId(rc));
      return false;
   }
   return true;
}

void
RuxServer_ReadNextHeader(RuxServerConnection *conn)
{
   free(conn->message);
   conn->message = static_cast<uint8_t *>(MEM_CALLOC_OR_DIE(1, RUX_HEADER_LENGTH));
   int rc = SockConn_Recv(conn->socket, conn->message, RUX_HEADER_LENGTH, OnHeader, conn);
   if (rc != SOCKCONN_OK) {
      Log_Warning("RuxServer: connection %u: cannot receive a header: %s\n", conn->id,
                  Sock_ErrorTextNoMsgId(rc));
   }
}

void
RuxServer_OnSocketError(int error, SockConn *socket, void *data)
{
   RuxServerConnection *conn = static_cast<RuxServerConnection *>(data);
   if (SockConn_GetState(socket) == SOCKCONN_STATE_CLOSED) {
      Log_Message("RuxServer: an error (%d) on a closed socket\n", error);
      return;
   }
   Log_Message("RuxServer: connection %u: %s\n", conn->id, Sock_ErrorTextNoMsgId(error));
   if (RuxServer_IsUp()) {
      RuxServer_CloseConnection(conn, RUX_CLOSE_ERROR);
   } else {
      SockConn_Close(socket);
      conn->socket = nullptr;
   }
}

void
RuxServer_CloseConnection(RuxServerConnection *conn, int reason)
{
   if (conn == nullptr) {
      Log_Message("RuxServer: close of no connection (reason %d)\n", reason);
      return;
   }
   Log_Message("RuxServer: closing connection %u (reason %d)\n", conn->id, reason);
   {
      std::lock_guard<std::recursive_mutex> guard(serverLock);
      if (!RuxServer_IsConnection(conn)) {
         Log_Message("RuxServer: connection %u is not in the list\n", conn->id);
         return;
      }
      RuxServer_CancelRequests(conn, reason);
      RuxServer_DropDeferred(conn, reason);
      if (conn->prev != nullptr) {
         conn->prev->next = conn->next;
      } else {
         connections = conn->next;
      }
      if (conn->next != nullptr) {
         conn->next->prev = conn->prev;
      }
   }
   if (conn->socket != nullptr && SockConn_GetState(conn->socket) != SOCKCONN_STATE_CLOSED) {
      int rc = SockConn_Flush(conn->socket, RUX_CLOSE_FLUSH_LIMIT_MS);
      if (rc != SOCKCONN_OK) {
         Log_Message("RuxServer: connection %u: flush before close: %s\n", conn->id,
             Sock_ErrorTextNoMsgId(rc));
      }
      if (reason == RUX_CLOSE_HAND_OVER) {
         (void)RuxServer_HandOver(conn);
      }
      SockConn_Close(conn->socket);
   }
   if (reason == RUX_CLOSE_HAND_OVER) {
      RuxServer_DropDeferred(conn, RUX_CLOSE_ERROR);   /* what the hand-over did not carry */
   }
   uint32_t id = conn->id;
   FreeConnection(conn);
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   connectionCount--;
   Log_Message("RuxServer: connection %u gone, %d left\n", id, connectionCount);
}

RuxError
RuxServer_ValidateRequest(const uint8_t *message, uint32_t available)
{
   if (RuxMsg_ValidateCommonHeader(message, available) != 0 ||
       available < RUX_HEADER_LENGTH) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   uint32_t total = U32(message, 6);
   uint32_t headerLength = U32(message, 10);
   uint64_t used = (uint64_t)headerLength + U32(message, 14) + U32(message, 18);
   if (headerLength < RUX_HEADER_LENGTH || total > RUX_MSG_MAX_REQUEST ||
       (message[22] & RUX_MSGFLAG_REQUEST) == 0 ||
       ((U32(message, 27) & RUX_REQUEST_FLAG_AUTHENTICATED) != 0 &&
        used + RUX_TRAILER_LENGTH > total)) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   return 0;
}

RuxError
RuxServer_CheckSequence(const uint8_t *message, RuxServerConnection *conn)
{
   if ((U32(message, 27) & RUX_REQUEST_FLAG_AUTHENTICATED) == 0) {
      return RUX_E_INVALID_ARG;
   }
   uint32_t trailer = U32(message, 10) + U32(message, 14) + U32(message, 18);
   uint32_t sequence = U32(message, trailer + 8);
   if (sequence != conn->expectedSequence) {
      if (conn->sequenceStarted) {
         Log_Message("RuxServer: opcode %u: sequence %u, expected %u\n", U32(message, 23), sequence,
             conn->expectedSequence);
         return RUX_E_AUTHENTICATION_FAIL;
      }
      Log_Message("RuxServer: connection %u: sequence starts at %u\n", conn->id, sequence);
      conn->expectedSequence = sequence;
   }
   conn->sequenceStarted = 1;
   return 0;
}

void
RuxServer_SendReply(RuxServerConnection *conn, const uint8_t *request, uint32_t bodyLength,
                    const void *body, uint32_t errorLow, uint32_t errorHigh, uint32_t extra,
                    uint32_t replyFlags)
{
   if (!RuxServer_IsUp()) {
      Log_Message("RuxServer: no reply while the server is down\n");
      return;
   }
   uint64_t error = ((uint64_t)errorHigh << 32) | errorLow;
   uint8_t *message = RuxServerMsg_Build(request, bodyLength, body, error, extra, replyFlags, 0);
   if (message != nullptr) {
      QueueOwned(conn, message, RUX_HEADER_LENGTH + bodyLength);
   }
}

void
RuxServer_SendReplyEx(RuxServerConnection *conn, const uint8_t *request, uint32_t total,
                      uint8_t *buffer, bool owned, uint32_t errorLow, uint32_t errorHigh,
                      uint32_t extra, uint32_t replyFlags, uint8_t commonFlags)
{
   if (buffer == nullptr) {
      return;
   }
   if (!RuxServer_IsUp() || total < RUX_HEADER_LENGTH || conn == nullptr ||
       (conn->isSocket && conn->socket == nullptr)) {
      Log_Message("RuxServer: reply of %u bytes not sent\n", total);
      if (owned) {
         free(buffer);
      }
      return;
   }
   uint64_t error = ((uint64_t)errorHigh << 32) | errorLow;
   RuxServerMsg_FillHeader(buffer, total, request, error, extra, replyFlags, commonFlags);
   if (!owned) {
      uint8_t *copy = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(total));
      memcpy(copy, buffer, total);
      buffer = copy;
   }
   QueueOwned(conn, buffer, total);
}

void
RuxServer_SendToConnection(RuxServerConnection *conn, const uint8_t *bytes, uint32_t length)
{
   if (!RuxServer_IsUp() || conn == nullptr || (conn->isSocket && conn->socket == nullptr)) {
      return;
   }
   {
      std::lock_guard<std::recursive_mutex> guard(serverLock);
      if (encryptedVM && !conn->authenticated) {
         Log_Message("RuxServer: connection %u is not authenticated: nothing sent\n", conn->id);
         return;
      }
   }
   uint8_t *copy = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(length));
   memcpy(copy, bytes, length);
   QueueOwned(conn, copy, length);
}

void
RuxServer_Broadcast(const uint8_t *bytes, uint32_t length)
{
   if (!RuxServer_IsUp()) {
      Log_Message("RuxServer: no broadcast while the server is down\n");
      return;
   }
   std::lock_guard<std::recursive_mutex> guard(serverLock);
   for (RuxServerConnection *c = connections; c != nullptr; c = c->next) {
      RuxServer_SendToConnection(c, bytes, length);
   }
}

void
RuxServer_SendEvent(RuxServerConnection *conn, const uint8_t *request, uint32_t type)
{
   uint8_t body[4];
   RuxServerMsg_PutU32(body, 0, type);
   uint8_t *message = RuxServerMsg_Build(conn != nullptr ? request : nullptr, sizeof body, body,
                                         0, 0, 0, RUX_MSGFLAG_EVENT);
   if (message == nullptr) {
      return;
   }
   uint32_t total = RUX_HEADER_LENGTH + sizeof body;
   if (conn != nullptr) {
      /* An event for one request goes to its connection. */
      if (RuxServer_IsUp()) {
         QueueOwned(conn, message, total);
         return;
      }
   } else {
      /* Every connection: on an encrypted VM only those that passed authentication. */
      RuxServer_Broadcast(message, total);
   }
   free(message);
}
