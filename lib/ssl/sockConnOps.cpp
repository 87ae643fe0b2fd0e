/*
 * sockConnOps.cpp --
 *
 *    Further operations on connections: the texts of the result codes,
 *    blocking waits and transfers with time limits for the short
 *    exchanges that run outside the poll loop's callbacks, flushing,
 *    running a pending transfer once, the receive time limit, passed
 *    handles and cancelling a receive. Waits use poll with the time left
 *    on the monotonic clock.
 */
#include "ssl/sockConn.h"
#include "ssl/sockConnInt.h"

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

/* The localizable texts: a message id in front, the words behind it. */
static const char *const sockErrorTexts[] = {
   "@&!*@*@(msg.sock.ok)Success",
   "@&!*@*@(msg.sock.error)A socket error occurred",
   "@&!*@*@(msg.sock.timeout)The operation timed out",
   "@&!*@*@(msg.sock.notConnected)The socket is not connected",
   "@&!*@*@(msg.sock.peerClosed)The peer closed the connection",
   "@&!*@*@(msg.sock.invalid)Invalid argument or state",
   "@&!*@*@(msg.sock.create)The socket could not be created or connected",
   nullptr,
   "@&!*@*@(msg.sock.poll)The callback could not be registered",
   "@&!*@*@(msg.sock.closed)The connection was closed from inside a completion",
   "@&!*@*@(msg.sock.bind)The address could not be bound",
   "@&!*@*@(msg.sock.inUse)The address is already in use",
   "@&!*@*@(msg.sock.listen)The socket could not listen",
};
static const char sockUnknownText[] = "@&!*@*@(msg.sock.unknown)Unknown socket error";

const char *
Sock_ErrorText(int code)
{
   // The code is the index: 0 to 12 fall inside the table, and entry 7 is a null hole. Code 7, a
   // negative code and anything from 13 up therefore go on to the logged fallback, so callers get
   // a text for any value.
   if (code >= 0 && code < (int)(sizeof sockErrorTexts / sizeof sockErrorTexts[0]) &&
       sockErrorTexts[code] != nullptr) {
      return sockErrorTexts[code];
   }
   Log_Warning("Sock: no text for error code %d\n", code);
   return sockUnknownText;
}

// Strips the message id for places that show plain text. The result points into the same static
// string as Sock_ErrorText's, so it must not be freed.
const char *
Sock_ErrorTextNoMsgId(int code)
{
   static const char marker[] = "@&!*@*@";
   const char *text = Sock_ErrorText(code);
   size_t markerLength = sizeof marker - 1;
   if (strncmp(text, marker, markerLength) == 0 && text[markerLength] == '(') {
      // For code 0 the marker fills indexes 0 to 6 and '(' is at 7; the scan starts at 8, finds
      // ')' at 19 and returns the text from 20, "Success". The scan covers 40 characters at most;
      // without a ')' in that span the whole text is returned, id included.
      for (size_t i = markerLength + 1; i < markerLength + 41 && text[i] != '\0'; i++) {
         if (text[i] == ')') {
            return text + i + 1;
         }
      }
   }
   return text;
}

// A monotonic clock, so that setting the system time neither stretches nor cuts short a wait in
// progress.
typedef std::chrono::steady_clock SockClock;

/* Milliseconds left until the deadline (-1: none), never below 0. */
static int
SockConnLeftMs(bool bounded, SockClock::time_point deadline)
{
   if (!bounded) {
      return -1;
   }
   auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SockClock::now());
   // A passed deadline must become 0, because poll takes a negative timeout as "wait for ever".
   // The cast above drops fractions: with 0.9 ms left the answer is already 0 and poll only looks.
   return left.count() < 0 ? 0 : (int)left.count();
}

static int
SockConnWaitUntil(bool reading, SockConn *conn, bool bounded, SockClock::time_point deadline)
{
   // Bytes the SSL layer already holds have left the kernel's socket buffer, so poll could sleep
   // although a read would succeed at once.
   if (reading && SSLSock_Pending(conn->sslSock) > 0) {
      return SOCKCONN_OK;
   }
   for (;;) {
      struct pollfd p = {conn->socket, (short)(reading ? POLLIN : POLLOUT), 0};
      // The time left is worked out anew on each turn, so a wait interrupted by signals still ends
      // at the original deadline. Any event counts as ready, hangups and errors included; a reader
      // learns of those from its next read.
      int n = poll(&p, 1, SockConnLeftMs(bounded, deadline));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return SockConnSocketError(conn, "wait", PlatSocket_ErrorFromErrno(errno));
      }
      if (n == 0) {
         return SOCKCONN_TIMEOUT;
      }
      // A socket with a failed connect or a broken connection also polls as writable, so the
      // pending error is fetched to tell this from real room. Reading SO_ERROR clears it; the code
      // kept by SockConnSocketError is what remains of it.
      if (!reading) {
         int pending = 0;
         socklen_t size = sizeof pending;
         if (getsockopt(conn->socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            return SockConnSocketError(conn, "wait", PlatSocket_ErrorFromErrno(errno));
         }
         if (pending != 0) {
            return SockConnSocketError(conn, "write wait", PlatSocket_ErrorFromErrno(pending));
         }
      }
      return SOCKCONN_OK;
   }
}

static SockClock::time_point
SockConnDeadline(int limitMs)
{
   // A negative limit yields the present moment, which is harmless as callers then pass bounded as
   // false and the deadline goes unread. A limit of 0 is bounded and gives a single look without
   // sleeping.
   return SockClock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
}

// Makes no check of the state, since SockConn_WaitConnected needs it while a connection is still
// listening or connecting. The caller has to rule out null and closed.
int
SockConnWaitFor(SockConn *conn, bool reading, int limitMs)
{
   return SockConnWaitUntil(reading, conn, limitMs >= 0, SockConnDeadline(limitMs));
}

int
SockConn_Wait(bool reading, SockConn *conn, int limitMs)
{
   if (conn == nullptr || conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("SockConn_Wait: no connected connection\n");
      return SOCKCONN_ERROR;
   }
   return SockConnWaitUntil(reading, conn, limitMs >= 0, SockConnDeadline(limitMs));
}

// Moves exactly length bytes or reports why not. Whatever the result, count holds the bytes moved
// so far, so a caller can tell a partial transfer from none. A length of 0 succeeds without
// waiting.
int
SockConn_TransferBlocking(bool reading, SockConn *conn, void *buffer, int length, int limitMs,
                          int *count)
{
   if (count != nullptr) {
      *count = 0;
   }
   // A blocking read is refused while an asynchronous receive is armed: both would take bytes from
   // the same stream, and each would end up with gaps.
   if (conn == nullptr || buffer == nullptr || length < 0 || count == nullptr ||
       (reading && conn->recvBuffer != nullptr)) {
      Log_Warning("SockConn_TransferBlocking: invalid arguments\n");
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("SockConn %d: blocking transfer on a connection that is not connected\n",
                  conn->id);
      return SOCKCONN_NOT_CONNECTED;
   }
   bool bounded = limitMs >= 0;
   // One deadline serves the whole transfer, not each piece. With a limit of 1000 ms, a first
   // piece that takes 600 ms leaves 400 ms for the rest.
   SockClock::time_point deadline = SockConnDeadline(limitMs);
   while (*count < length) {
      int result = SockConnWaitUntil(reading, conn, bounded, deadline);
      if (result != SOCKCONN_OK) {
         return result;
      }
      char *at = (char *)buffer + *count;
      int n = reading ? SSLSock_Read(conn->sslSock, at, length - *count)
                      : SSLSock_Write(conn->sslSock, at, length - *count);
      // A read of 0 is the end of the stream, reached here before length bytes came in. What
      // arrived earlier stays in the buffer and in count.
      if (n == 0 && reading) {
         Log_Message("SockConn %d (socket %d): the peer closed the connection\n", conn->id,
                     conn->socket);
         return SOCKCONN_PEER_CLOSED;
      }
      if (n < 0) {
         uint32_t err = PlatError_GetLast();
         if (err != SSLSOCK_ERROR_WOULD_BLOCK) {
            return SockConnSocketError(conn, reading ? "receive" : "send", err);
         }
         // Readiness does not promise data: part of an SSL record can make the socket readable and
         // still give no bytes. The deadline is checked here too, because a wait that keeps
         // returning at once would not report the timeout itself.
         if (bounded && SockConnLeftMs(true, deadline) == 0) {
            return SOCKCONN_TIMEOUT;
         }
         continue;
      }
      *count += n;
      conn->active = 1;
   }
   return SOCKCONN_OK;
}

int
SockConn_SendBlocking(SockConn *conn, const void *buffer, int length, int limitMs, int *count)
{
   // The cast serves the shared parameter only: with reading false the buffer goes to
   // SSLSock_Write and nothing is stored in it.
   return SockConn_TransferBlocking(false, conn, const_cast<void *>(buffer), length, limitMs,
                                    count);
}

int
SockConn_ReceiveBlocking(SockConn *conn, void *buffer, int length, int limitMs, int *count)
{
   return SockConn_TransferBlocking(true, conn, buffer, length, limitMs, count);
}

int
SockConn_GetPeerAddress(SockConn *conn, uint32_t *address, uint16_t *port)
{
   // Either output may be null, but not both. On failure neither is written.
   if ((address == nullptr && port == nullptr) || conn == nullptr ||
       conn->state != SOCKCONN_STATE_CONNECTED) {
      return SOCKCONN_ERROR;
   }
   struct sockaddr_storage peer;
   socklen_t size = sizeof peer;
   int type = 0;
   socklen_t typeSize = sizeof type;
   // Accepts nothing but a TCP-style IPv4 peer: getpeername fails without a peer, SO_TYPE rules
   // out datagram sockets, and the family and size checks make the cast to sockaddr_in below
   // valid. Address and port are handed out in host byte order.
   if (getpeername(conn->socket, (struct sockaddr *)&peer, &size) != 0 ||
       getsockopt(conn->socket, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
       type != SOCK_STREAM || peer.ss_family != AF_INET || size != sizeof(struct sockaddr_in)) {
      return SOCKCONN_ERROR;
   }
   const struct sockaddr_in *in = (const struct sockaddr_in *)&peer;
   if (address != nullptr) {
      *address = ntohl(in->sin_addr.s_addr);
   }
   if (port != nullptr) {
      *port = ntohs(in->sin_port);
   }
   return SOCKCONN_OK;
}

/* A connected connection, or a warning naming the call. */
static bool
SockConnIsConnected(SockConn *conn, const char *what)
{
   if (conn == nullptr || conn->state != SOCKCONN_STATE_CONNECTED) {
      Log_Warning("%s: no connected connection (state %d)\n", what,
                  conn == nullptr ? -1 : conn->state);
      return false;
   }
   return true;
}

int
SockConn_SetReceiveTimeLimit(SockConn *conn, uint32_t low, uint32_t high)
{
   if (conn == nullptr) {
      Log_Warning("SockConn_SetReceiveTimeLimit: no connection\n");
      return SOCKCONN_INVALID_ARG;
   }
   // The limit arrives as two 32-bit halves in microseconds: high 1 and low 0 make 4294967296,
   // about 71.6 minutes. The widening has to come before the shift, as a 32-bit value cannot be
   // shifted by 32.
   uint64_t us = ((uint64_t)high << 32) | low;
   // Values above INT64_MAX are capped, since converting them directly would give a negative
   // limit.
   conn->recvTimeLimitUs = us > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)us;
   return SOCKCONN_OK;
}

int
SockConn_SendPending(SockConn *conn)
{
   return conn == nullptr ? 1 : conn->sendWouldBlock;
}

int
SockConn_ReceiveWithHandle(SockConn *conn, void *buffer, int length, SockConnRecvFn callback,
                           void *data)
{
   if (conn != nullptr) {
      // A socket left over from an earlier receive is closed first, so that
      // SockConn_TakePassedHandle cannot return it as if it belonged to this one. This happens
      // even if the new receive is then refused.
      SockConnDropPassedHandle(conn);
   }
   int result = SockConn_Recv(conn, buffer, length, callback, data);
   if (result == SOCKCONN_OK) {
      conn->expectHandle = 1;
   }
   return result;
}

PlatSocket
SockConn_TakePassedHandle(SockConn *conn)
{
   if (!SockConnIsConnected(conn, "SockConn_TakePassedHandle")) {
      return PLAT_INVALID_SOCKET;
   }
   PlatSocket s = conn->passedHandle;
   // Ownership passes to the caller, who must close the socket. Clearing the field keeps
   // SockConnDropPassedHandle from closing it as well, and a second call gets PLAT_INVALID_SOCKET.
   conn->passedHandle = PLAT_INVALID_SOCKET;
   conn->expectHandle = 0;
   return s;
}

int
SockConn_CancelReceive(SockConn *conn, int *count, void **buffer, int *length)
{
   if (!SockConnIsConnected(conn, "SockConn_CancelReceive")) {
      return SOCKCONN_INVALID_ARG;
   }
   // The callback and timers go before the buffer is forgotten; otherwise the poll loop could
   // still run the receive on a buffer the caller has taken back. Flags, function and type repeat
   // those of the registration.
   if (conn->recvRegistered) {
      SockConnPollRemove(conn, SOCKCONN_READ_FLAGS, SockConnRecvReady, POLL_DEVICE);
      conn->recvRegistered = 0;
   }
   SockConnRemovePendingTimers(conn);
   if (count != nullptr) {
      *count = conn->received;
   }
   if (buffer != nullptr) {
      *buffer = conn->recvBuffer;
   }
   if (length != nullptr) {
      *length = conn->requested;
   }
   // The outputs have been filled by now, so the fields can be cleared. A passed socket nobody
   // took is closed with the receive it came with; queued output is left alone.
   SockConnDropPassedHandle(conn);
   conn->recvBuffer = nullptr;
   conn->requested = 0;
   conn->received = 0;
   conn->expectHandle = 0;
   return SOCKCONN_OK;
}

int
SockConn_Flush(SockConn *conn, int limitMs)
{
   if (!SockConnIsConnected(conn, "SockConn_Flush")) {
      return SOCKCONN_INVALID_ARG;
   }
   bool bounded = limitMs >= 0;
   SockClock::time_point deadline = SockConnDeadline(limitMs);
   // The send pass can lead to the connection being closed; this reference keeps the record
   // readable for the checks that follow.
   SockConnRef(conn);
   int result = SOCKCONN_OK;
   while (conn->sendHead != nullptr && conn->state == SOCKCONN_STATE_CONNECTED) {
      result = SockConnSendPass(conn);
      // Looked at again after the pass: an emptied queue needs no wait, and a connection that is
      // no longer connected must not be polled.
      if (result != SOCKCONN_OK || conn->sendHead == nullptr ||
          conn->state != SOCKCONN_STATE_CONNECTED) {
         break;
      }
      result = SockConnWaitUntil(false, conn, bounded, deadline);
      // The unsent output stays queued, so a later flush or the poll loop can go on with it.
      if (result == SOCKCONN_TIMEOUT) {
         Log_Message("SockConn %d (socket %d): flush ran out of time with output queued\n",
                     conn->id, conn->socket);
      }
      if (result != SOCKCONN_OK) {
         break;
      }
   }
   SockConnUnref(conn);
   return result;
}

int
SockConn_ProcessPending(SockConn *conn, bool reading, int limitMs)
{
   if (!SockConnIsConnected(conn, "SockConn_ProcessPending")) {
      return SOCKCONN_INVALID_ARG;
   }
   if (reading ? conn->recvBuffer == nullptr : conn->sendHead == nullptr) {
      Log_Warning("SockConn %d: nothing pending to %s\n", conn->id, reading ? "receive" : "send");
      return SOCKCONN_INVALID_ARG;
   }
   // On a timeout or error nothing has been touched: the transfer stays armed or queued, and the
   // error callback is not called.
   int result = SockConn_Wait(reading, conn, limitMs);
   if (result != SOCKCONN_OK) {
      return result;
   }
   SockConnRef(conn);
   if (reading) {
      /* The registration stays; the loop's next turn finds whatever is left armed. */
      result = SockConnFill(conn);
      // Only these two results go to the error callback. Other codes from the receive loop are
      // just returned to the caller.
      if (result == SOCKCONN_ERROR || result == SOCKCONN_PEER_CLOSED) {
         SockConnDispatchError(conn, result);
      } else if (conn->recvBuffer != nullptr && !conn->recvRegistered &&
                 conn->state == SOCKCONN_STATE_CONNECTED) {
         if (SockConnPollAdd(conn, SOCKCONN_READ_FLAGS, SockConnRecvReady, POLL_DEVICE,
                             (intptr_t)conn->socket) != POLL_STATUS_OK) {
            result = SOCKCONN_POLL_REFUSED;
         } else {
            conn->recvRegistered = 1;
         }
      }
   } else {
      // Unlike the reading side, any result but success is dispatched. If output is left and no
      // callback is registered, one is added so that the poll loop finishes the queue.
      result = SockConnSendPass(conn);
      if (result != SOCKCONN_OK) {
         SockConnDispatchError(conn, result);
      } else if (conn->sendHead != nullptr && !conn->sendRegistered &&
                 conn->state == SOCKCONN_STATE_CONNECTED &&
                 SockConnRegisterSend(conn) != POLL_STATUS_OK) {
         result = SOCKCONN_POLL_REFUSED;
      }
   }
   SockConnUnref(conn);
   return result;
}
