/*
 * sockConn.cpp --
 *
 *    Asynchronous connections on the poll loop; the states are drawn in
 *    ssl/sockConn.h.
 *
 *    Registrations: the readable callback (SockConnRecvReady on the
 *    socket, readable and periodic) lives while a receive is armed; a
 *    one-shot timer of delay 0 delivers bytes the SSL session already
 *    holds; the send callback (SockConnSendReady) is a timer of delay 0
 *    for a new queue, then a writable socket callback once the connection
 *    is active, or a 100 ms timer before that. Every callback holds a
 *    reference for as long as it touches the record.
 */
#include "ssl/sockConn.h"
#include "ssl/sockConnInt.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "err/err.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platError.h"

const int SOCKCONN_READ_FLAGS = POLL_FLAG_READ | POLL_FLAG_PERIODIC;   /* 0x05 */

namespace {

std::atomic<int32_t> nextConnId{1};

const int SOCKCONN_WRITE_FLAGS = POLL_FLAG_WRITE;                        /* 0x08 */
const int SOCKCONN_PENDING_FLAGS = POLL_FLAG_REMOVE_AT_POWEROFF;         /* 0x02 */
const int64_t SOCKCONN_INACTIVE_RETRY_US = 100000;

PollClassSet
DefaultClassSet(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

/* The one-shot timer that delivers bytes the session already holds. */
int
SockConnAddPendingTimer(SockConn *conn)
{
   return Poll_AddCallback(DefaultClassSet(), SOCKCONN_PENDING_FLAGS, SockConnRecvReady, conn,
                           POLL_REALTIME, 0, nullptr);
}

/* Stops watching for data while nothing is armed (the socket would keep the loop busy). */
void
SockConnDisarm(SockConn *conn)
{
   conn->requested = 0;
   conn->received = 0;
   conn->expectHandle = 0;
   if (conn->recvRegistered) {
      SockConnPollRemove(conn, SOCKCONN_READ_FLAGS, SockConnRecvReady, POLL_DEVICE);
      conn->recvRegistered = 0;
   }
}

/*
 * One read into the window. A plain connection keeps the sockets that
 * arrive with the bytes; a TLS session has none to give.
 */
int
SockConnRead(SockConn *conn, void *buffer, int length)
{
   if (!conn->sslSock->sslActive && !conn->sslSock->failed) {
      return PlatSocket_RecvKeepingSockets(conn->socket, buffer, length, conn->arrivalTag);
   }
   return SSLSock_Read(conn->sslSock, buffer, length);
}

/*
 * A full window of a receive that expects a socket: the one whose
 * protocol information lies last in the window becomes the passed
 * handle; others that arrived are closed.
 */
void
SockConnClaimPassedHandle(SockConn *conn, const uint8_t *window, int length)
{
   for (int at = length - PLAT_SOCKET_PROTOCOL_INFO_SIZE; at >= 0; at--) {
      PlatSocket s = PlatSocket_FromProtocolInfo(window + at);
      if (s != PLAT_INVALID_SOCKET) {
         SockConnDropPassedHandle(conn);
         conn->passedHandle = s;
         break;
      }
   }
   PlatSocket_DropArrived(conn->arrivalTag);
}

}  // namespace

int
SockConnPollAdd(SockConn *conn, int flags, PollerFunction fn, int type, intptr_t info)
{
   if (type == POLL_DEVICE) {
      flags |= POLL_FLAG_SOCKET;
   }
   return Poll_AddCallback(conn->params.pollClassSet, flags | conn->params.pollFlags, fn, conn,
                           type, info, conn->params.pollLock);
}

bool
SockConnPollRemove(SockConn *conn, int flags, PollerFunction fn, int type)
{
   if (type == POLL_DEVICE) {
      flags |= POLL_FLAG_SOCKET;
   }
   return Poll_RemoveCallback(conn->params.pollClassSet, flags | conn->params.pollFlags, fn,
                              conn, type);
}

void
SockConnRemovePendingTimers(SockConn *conn)
{
   while (Poll_RemoveCallback(DefaultClassSet(), SOCKCONN_PENDING_FLAGS, SockConnRecvReady, conn,
                              POLL_REALTIME)) {
   }
}

void
SockConnRef(SockConn *conn)
{
   conn->refCount++;
}

void
SockConnUnref(SockConn *conn)
{
   if (--conn->refCount == 0) {
      free(conn);
   }
}

void
SockConnDispatchError(SockConn *conn, int code)
{
   if (conn->errorFn != nullptr) {
      conn->errorFn(code, conn, conn->errorData);
   } else if (conn->state != SOCKCONN_STATE_CLOSED) {
      SockConn_Close(conn);
   }
}

void
SockConnDropPassedHandle(SockConn *conn)
{
   if (conn->passedHandle != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(conn->passedHandle);
      conn->passedHandle = PLAT_INVALID_SOCKET;
   }
}

/* Logs a socket error and keeps it; the code is SOCKCONN_ERROR. */
int
SockConnSocketError(SockConn *conn, const char *what, uint32_t err)
{
   Log_Warning("SockConn %d (socket %d): %s failed: %s (%u)\n", conn->id, conn->socket, what,
               Err_CodeToText((Err_Number)err), err);
   conn->lastError = (int32_t)err;
   return SOCKCONN_ERROR;
}

/*
 * The receive loop (the caller holds a reference): full windows go to
 * the callback; after the first read of a callback only what the session
 * holds is read, unless a receive time limit is set and not yet passed;
 * the clock is read only for a limit. Within a limit the loop reads on
 * after a short read too: the read that finds the socket empty is also
 * the one that sees a close that came with the last bytes. Without a
 * limit that close is seen on the next wake-up: the socket's readiness
 * tells the close only once the bytes before it are read.
 */
int
SockConnFill(SockConn *conn)
{
   conn->inRecv = 1;
   int result = SOCKCONN_OK;
   int want = conn->requested - conn->received;
   bool limited = conn->recvTimeLimitUs > 0;
   std::chrono::steady_clock::time_point began;
   if (limited) {
      began = std::chrono::steady_clock::now();
   }
   while (want > 0) {
      int n = SockConnRead(conn, (char *)conn->recvBuffer + conn->received, want);
      if (n == 0) {
         Log_Message("SockConn %d (socket %d): the peer closed the connection\n", conn->id,
                     conn->socket);
         result = SOCKCONN_PEER_CLOSED;
         break;
      }
      if (n < 0) {
         uint32_t err = PlatError_GetLast();
         if (err != SSLSOCK_ERROR_WOULD_BLOCK) {
            result = SockConnSocketError(conn, "receive", err);
         }
         break;
      }
      conn->received += n;
      conn->active = 1;
      if (conn->received == conn->requested) {
         void *buffer = conn->recvBuffer;
         int length = conn->requested;
         if (conn->expectHandle) {
            SockConnClaimPassedHandle(conn, static_cast<const uint8_t *>(buffer), length);
            conn->expectHandle = 0;
         }
         conn->recvBuffer = nullptr;
         conn->recvFn(buffer, length, conn, conn->recvData);
         if (conn->state == SOCKCONN_STATE_CLOSED) {
            Log_Message("SockConn %d: closed by its receive callback\n", conn->id);
            result = SOCKCONN_CLOSED;
            break;
         }
         if (conn->recvBuffer == nullptr) {
            /* Nothing new armed: the buffer is the callback's again, never touched here. */
            SockConnDisarm(conn);
            break;
         }
      }
      int pending = SSLSock_Pending(conn->sslSock);
      want = conn->requested - conn->received;
      bool inLimit = limited &&
                     std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - began)
                           .count() < conn->recvTimeLimitUs;
      if (!inLimit && pending < want) {
         want = pending;
      }
   }
   conn->inRecv = 0;
   return result;
}

void
SockConnRecvReady(void *data)
{
   SockConn *conn = static_cast<SockConn *>(data);
   if (conn->recvBuffer == nullptr && conn->requested == 0) {
      return;
   }
   SockConnRef(conn);
   int result = SockConnFill(conn);
   if (result == SOCKCONN_ERROR || result == SOCKCONN_PEER_CLOSED) {
      SockConnDispatchError(conn, result);
   }
   SockConnUnref(conn);
}

/* Writes from the queue until it is empty or the socket is full (the caller holds a reference). */
int
SockConnSendPass(SockConn *conn)
{
   if (conn->sendHead == nullptr) {
      return SOCKCONN_OK;
   }
   if (conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("SockConn %d: send on a connection that is not connected\n", conn->id);
      return SOCKCONN_ERROR;
   }
   SockConnRef(conn);
   int result = SOCKCONN_OK;
   while (conn->sendHead != nullptr && conn->state == SOCKCONN_STATE_CONNECTED) {
      SockConnSendEntry *e = conn->sendHead;
      int n = SSLSock_Write(conn->sslSock, (char *)e->buffer + conn->sendOffset,
                            e->length - conn->sendOffset);
      if (n == 0) {
         conn->sendWouldBlock = 1;
         break;   /* nothing went out: try again when the socket has room */
      }
      if (n < 0) {
         uint32_t err = PlatError_GetLast();
         if (err != SSLSOCK_ERROR_WOULD_BLOCK) {
            result = SockConnSocketError(conn, "send", err);
         } else {
            conn->sendWouldBlock = 1;
         }
         break;
      }
      conn->sendWouldBlock = 0;
      conn->sendOffset += n;
      conn->active = 1;
      if (conn->sendOffset == e->length) {
         conn->sendHead = e->next;
         if (conn->sendHead == nullptr) {
            conn->sendTail = nullptr;
         }
         conn->sendOffset = 0;
         SockConnSendEntry done = *e;
         free(e);
         if (done.callback != nullptr) {
            done.callback(done.buffer, done.length, conn, done.data);
         }
      }
   }
   SockConnUnref(conn);
   return result;
}

int
SockConnRegisterSend(SockConn *conn)
{
   int rc = conn->active
               ? SockConnPollAdd(conn, SOCKCONN_WRITE_FLAGS, SockConnSendReady, POLL_DEVICE,
                                 (intptr_t)conn->socket)
               : SockConnPollAdd(conn, 0, SockConnSendReady, POLL_REALTIME,
                                 (intptr_t)SOCKCONN_INACTIVE_RETRY_US);
   if (rc == POLL_STATUS_OK) {
      conn->sendRegistered = 1;
   }
   return rc;
}

void
SockConnSendReady(void *data)
{
   SockConn *conn = static_cast<SockConn *>(data);
   SockConnRef(conn);
   conn->sendRegistered = 0;
   int result = SockConnSendPass(conn);
   if (result != SOCKCONN_OK) {
      SockConnDispatchError(conn, result);
   } else if (conn->sendHead != nullptr && !conn->sendRegistered &&
              conn->state == SOCKCONN_STATE_CONNECTED) {
      int rc = SockConnRegisterSend(conn);
      if (rc != POLL_STATUS_OK) {
         Panic("SockConn %d: the poll loop refused the send callback (%d)\n", conn->id, rc);
      }
   }
   SockConnUnref(conn);
}

bool
Sock_Init(void)
{
   return PlatSocket_Startup(0x0002) == 0;
}

int
SockConn_Startup(void)
{
   return Sock_Init() ? 0 : 1;
}

bool
Sock_Cleanup(void)
{
   PlatSocket_Cleanup();
   return true;
}

SockConn *
SockConn_AttachToSSLSock(SSLSock *sslSock, const SockConnParams *params, int *error)
{
   if (PlatSocket_SetNonBlocking(sslSock->socket, true) != 0) {
      uint32_t err = PlatError_GetLast();
      Log_Warning("SockConn: cannot make socket %d non-blocking: %s\n", sslSock->socket,
                  Err_CodeToText((Err_Number)err));
      if (error != nullptr) {
         *error = SOCKCONN_ERROR;
      }
      return nullptr;
   }
   SockConn *conn = SockConnNew(sslSock, params, SOCKCONN_STATE_CONNECTED);
   if (error != nullptr) {
      *error = SOCKCONN_OK;
   }
   return conn;
}

SockConn *
SockConnNew(SSLSock *sslSock, const SockConnParams *params, int state)
{
   SockConn *conn = static_cast<SockConn *>(MEM_CALLOC_OR_DIE(1, sizeof *conn));
   conn->id = nextConnId.fetch_add(1);
   conn->state = state;
   conn->socket = sslSock->socket;
   conn->sslSock = sslSock;
   conn->refCount = 1;
   conn->kind = SOCKCONN_KIND_STREAM;
   conn->passedHandle = PLAT_INVALID_SOCKET;
   conn->arrivalTag = PlatSocket_NewArrivalTag();
   if (params != nullptr) {
      conn->params = *params;
   } else {
      conn->params.pollClassSet = DefaultClassSet();
   }
   SSLSock_SetOwnsSocket(sslSock);
   return conn;
}

SockConn *
SockConn_AttachToFd(PlatSocket socket, const SockConnParams *params, int *error)
{
   SSLSock *sslSock = SSLSock_Alloc(socket, false);
   SockConn *conn = SockConn_AttachToSSLSock(sslSock, params, error);
   if (conn == nullptr) {
      SSLSock_Free(sslSock);   /* does not own the socket yet: it stays open */
   }
   return conn;
}

int
SockConn_SetErrorFn(SockConn *conn, SockConnErrorFn fn, void *data)
{
   if (conn == nullptr) {
      Log_Warning("SockConn_SetErrorFn: no connection\n");
      return SOCKCONN_INVALID_ARG;
   }
   conn->errorFn = fn;
   conn->errorData = data;
   return SOCKCONN_OK;
}

int
SockConn_GetState(SockConn *conn)
{
   return conn == nullptr ? SOCKCONN_INVALID_ARG : conn->state;
}

int
SockConn_GetId(SockConn *conn)
{
   return conn == nullptr ? SOCKCONN_INVALID_ARG : conn->id;
}

int
SockConn_SetNoDelay(SockConn *conn, bool on)
{
   if (conn == nullptr) {
      return SOCKCONN_INVALID_ARG;
   }
   if (PlatSocket_SetNoDelay(conn->socket, on) != 0) {
      conn->lastError = (int32_t)PlatError_GetLast();
      return SOCKCONN_ERROR;
   }
   return SOCKCONN_OK;
}

int
SockConn_Recv(SockConn *conn, void *buffer, int length, SockConnRecvFn callback, void *data)
{
   if (conn == nullptr) {
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->errorFn == nullptr) {
      Log_Warning("SockConn %d: receive armed without an error callback\n", conn->id);
      return SOCKCONN_INVALID_ARG;
   }
   if (buffer == nullptr || callback == nullptr || length < 1) {
      Log_Warning("SockConn %d: receive with a bad buffer, length or callback\n", conn->id);
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("SockConn %d: receive on a connection that is not connected\n", conn->id);
      return SOCKCONN_NOT_CONNECTED;
   }
   if (conn->recvBuffer == nullptr && !conn->recvRegistered) {
      if (SockConnPollAdd(conn, SOCKCONN_READ_FLAGS, SockConnRecvReady, POLL_DEVICE,
                          (intptr_t)conn->socket) != POLL_STATUS_OK) {
         Log_Warning("SockConn %d (socket %d): the poll loop refused the receive callback\n",
                     conn->id, conn->socket);
         return SOCKCONN_POLL_REFUSED;
      }
      conn->recvRegistered = 1;
   }
   if (SSLSock_Pending(conn->sslSock) > 0 && !conn->inRecv) {
      Log_Message("SockConn %d: delivering data the SSL session already holds\n", conn->id);
      if (SockConnAddPendingTimer(conn) != POLL_STATUS_OK) {
         return SOCKCONN_POLL_REFUSED;
      }
   }
   conn->requested = length;
   conn->recvBuffer = buffer;
   conn->recvFn = callback;
   conn->recvData = data;
   conn->received = 0;
   return SOCKCONN_OK;
}

int
SockConn_Send(SockConn *conn, void *buffer, int length, SockConnSendFn callback, void *data)
{
   if (conn == nullptr) {
      return SOCKCONN_INVALID_ARG;
   }
   if (buffer == nullptr || length < 1) {
      Log_Warning("SockConn %d: send with a bad buffer or length\n", conn->id);
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("SockConn %d: send on a connection that is not connected\n", conn->id);
      return SOCKCONN_NOT_CONNECTED;
   }
   if (conn->sendHead == nullptr && !conn->sendRegistered) {
      if (SockConnPollAdd(conn, 0, SockConnSendReady, POLL_REALTIME, 0) != POLL_STATUS_OK) {
         Log_Warning("SockConn %d: the poll loop refused the send callback\n", conn->id);
         return SOCKCONN_POLL_REFUSED;
      }
      conn->sendRegistered = 1;
   }
   SockConnSendEntry *e = static_cast<SockConnSendEntry *>(MEM_CALLOC_OR_DIE(1, sizeof *e));
   e->buffer = buffer;
   e->length = length;
   e->callback = callback;
   e->data = data;
   if (conn->sendTail != nullptr) {
      conn->sendTail->next = e;
   } else {
      conn->sendHead = e;
   }
   conn->sendTail = e;
   return SOCKCONN_OK;
}

int
SockConn_Close(SockConn *conn)
{
   if (conn == nullptr) {
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->state == SOCKCONN_STATE_CLOSED) {
      Log_Warning("SockConn %d: closed twice\n", conn->id);
      return SOCKCONN_CLOSED;
   }
   conn->state = SOCKCONN_STATE_CLOSED;
   if (conn->connectRegistered) {
      SockConnPollRemove(conn, POLL_FLAG_READ, SockConnConnectReady, POLL_DEVICE);
      SockConnPollRemove(conn, POLL_FLAG_WRITE, SockConnConnectReady, POLL_DEVICE);
      conn->connectRegistered = 0;
   }
   SockConnDropPassedHandle(conn);
   PlatSocket_DropArrived(conn->arrivalTag);
   if (conn->recvRegistered) {
      SockConnPollRemove(conn, SOCKCONN_READ_FLAGS, SockConnRecvReady, POLL_DEVICE);
      conn->recvRegistered = 0;
   }
   SockConnRemovePendingTimers(conn);
   if (conn->sendRegistered) {
      if (!SockConnPollRemove(conn, SOCKCONN_WRITE_FLAGS, SockConnSendReady, POLL_DEVICE)) {
         SockConnPollRemove(conn, 0, SockConnSendReady, POLL_REALTIME);
      }
      conn->sendRegistered = 0;
   }
   conn->recvBuffer = nullptr;
   conn->requested = 0;
   conn->received = 0;

   /* Every queued send completes: the first with what went out, the rest with nothing. */
   int sent = conn->sendOffset;
   while (conn->sendHead != nullptr) {
      SockConnSendEntry *e = conn->sendHead;
      conn->sendHead = e->next;
      if (conn->sendHead == nullptr) {
         conn->sendTail = nullptr;
      }
      SockConnSendEntry done = *e;
      free(e);
      if (done.callback != nullptr) {
         done.callback(done.buffer, sent, conn, done.data);
      }
      sent = 0;
   }
   conn->sendOffset = 0;

   SSLSock_Free(conn->sslSock);
   conn->sslSock = nullptr;
   conn->socket = PLAT_INVALID_SOCKET;
   SockConnUnref(conn);
   return SOCKCONN_OK;
}
