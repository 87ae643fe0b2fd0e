/*
 * sockConnSetup.cpp --
 *
 *    Connections that start from a new socket: creating, binding,
 *    listening (one peer per listening connection), connecting by address
 *    or host name, resolving a name to its first IPv4 address, and the
 *    completion of an accept or connect, from the poll loop or at once
 *    with SockConn_WaitConnected. The states are drawn in ssl/sockConn.h.
 */
#include "ssl/sockConn.h"
#include "ssl/sockConnInt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"

namespace {

// How many connections may wait in the kernel until accepted. FinishAccept takes a single one for
// each listening connection.
const int SOCKCONN_LISTEN_BACKLOG = 5;

// Lets callers that don't want the code pass null.
void
SetError(int *error, int code)
{
   if (error != nullptr) {
      *error = code;
   }
}

/* Closes a connection that never became usable (its owner's reference goes). */
void
Discard(SockConn *conn)
{
   // The pointer must not be used afterwards, as this may have dropped the last reference.
   SockConn_Close(conn);
}

/* Listening: the accepted socket replaces the listening one. */
int
FinishAccept(SockConn *conn)
{
   PlatSocket peer = PlatSocket_Accept(conn->socket);
   if (peer == PLAT_INVALID_SOCKET) {
      uint32_t err = PlatError_GetLast();
      SockConnSocketError(conn, "accept", err);
      // This code, rather than the SOCKCONN_ERROR of the logging call, is what lets
      // SockConnConnectReady tell a lost peer from a failed connect and go on listening.
      return SOCKCONN_ACCEPT_FAILED;
   }
   // The mode is set explicitly because an accepted socket does not inherit it on every platform,
   // and a blocking one would stall the poll loop. On failure the peer is closed here, since
   // nothing else refers to it yet; the connection still holds its listening socket.
   if (PlatSocket_SetNonBlocking(peer, true) != 0) {
      SockConnSocketError(conn, "accept", PlatError_GetLast());
      PlatSocket_Close(peer);
      return SOCKCONN_ACCEPT_FAILED;
   }
   // The new wrapper and socket are stored before the old wrapper is freed, so the record does not
   // point at freed memory, and both fields change together.
   SSLSock *listening = conn->sslSock;
   conn->sslSock = SSLSock_Alloc(peer, true);
   conn->socket = peer;
   SSLSock_Free(listening);
   return SOCKCONN_OK;
}

/* Connecting: the socket's pending error decides. */
int
FinishConnect(SockConn *conn)
{
   int pending = 0;
   socklen_t size = sizeof pending;
   // If the query itself fails, its errno stands in for the pending error, so both cases share the
   // failure path below.
   if (getsockopt(conn->socket, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
      pending = errno;
   }
   if (pending != 0) {
      SockConnSocketError(conn, "connect", PlatSocket_ErrorFromErrno(pending));
      return SOCKCONN_CREATE_FAILED;
   }
   /*
    * The poll loop's write probe may have taken the error already: a
    * socket without a peer did not connect.
    */
   struct sockaddr_storage peer;
   socklen_t peerSize = sizeof peer;
   if (getpeername(conn->socket, (struct sockaddr *)&peer, &peerSize) != 0) {
      SockConnSocketError(conn, "connect", PlatSocket_ErrorFromErrno(errno));
      return SOCKCONN_CREATE_FAILED;
   }
   return SOCKCONN_OK;
}

/* The accept or connect finished: state 2 and the callback; or the failure code. */
int
Complete(SockConn *conn)
{
   // The state picks the finishing step, so it must still be listening or connecting here. On
   // failure it is left as it was, and the caller decides whether to listen again or report.
   int result = conn->state == SOCKCONN_STATE_LISTENING ? FinishAccept(conn) : FinishConnect(conn);
   if (result != SOCKCONN_OK) {
      return result;
   }
   // Set before the callback runs, so that the callback can already send, receive or wait; those
   // calls refuse a connection in another state.
   conn->state = SOCKCONN_STATE_CONNECTED;
   conn->active = 1;
   if (conn->connectFn != nullptr) {
      conn->connectFn(conn, conn->connectData);
   }
   return SOCKCONN_OK;
}

int
ConnectFlags(const SockConn *conn)
{
   // Derived from the state, so a registration has to be removed before Complete changes that
   // state; afterwards a listening connection would give the write flag and no longer match.
   return conn->state == SOCKCONN_STATE_LISTENING ? POLL_FLAG_READ : POLL_FLAG_WRITE;
}

int
RegisterConnect(SockConn *conn)
{
   if (SockConnPollAdd(conn, ConnectFlags(conn), SockConnConnectReady, POLL_DEVICE,
                       (intptr_t)conn->socket) != POLL_STATUS_OK) {
      Log_Warning("SockConn %d (socket %d): the poll loop refused the %s callback\n", conn->id,
                  conn->socket, conn->state == SOCKCONN_STATE_LISTENING ? "accept" : "connect");
      return SOCKCONN_POLL_REFUSED;
   }
   // Records that a callback is outstanding, which SockConn_WaitConnected checks to know whether
   // there is one to remove.
   conn->connectRegistered = 1;
   return SOCKCONN_OK;
}

}  // namespace

void
SockConnConnectReady(void *data)
{
   SockConn *conn = static_cast<SockConn *>(data);
   conn->connectRegistered = 0;   /* a one-shot registration */
   // The connection may have been completed or closed by other means since the event was
   // registered; there is then nothing left to finish.
   if (conn->state != SOCKCONN_STATE_LISTENING && conn->state != SOCKCONN_STATE_CONNECTING) {
      return;
   }
   // The connect or error callback may close the connection; the state is still read after
   // Complete, so the record has to outlive it.
   SockConnRef(conn);
   int result = Complete(conn);
   if (result == SOCKCONN_ACCEPT_FAILED && conn->state == SOCKCONN_STATE_LISTENING) {
      /* The peer went before it was taken: keep listening. */
      if (RegisterConnect(conn) != SOCKCONN_OK) {
         SockConnDispatchError(conn, SOCKCONN_POLL_REFUSED);
      }
   } else if (result != SOCKCONN_OK) {
      SockConnDispatchError(conn, result);
   }
   SockConnUnref(conn);
}

// Finishes an accept or connect without the poll loop. The connect callback runs inside this call,
// before it returns, except when the connection was connected already.
int
SockConn_WaitConnected(SockConn *conn, int limitMs)
{
   if (conn == nullptr) {
      Log_Warning("SockConn_WaitConnected: no connection\n");
      return SOCKCONN_INVALID_ARG;
   }
   if (conn->state == SOCKCONN_STATE_CONNECTED) {
      return SOCKCONN_OK;
   }
   if (conn->state == SOCKCONN_STATE_CLOSED) {
      return SOCKCONN_ERROR;
   }
   bool listening = conn->state == SOCKCONN_STATE_LISTENING;
   // A listening socket turns readable when a peer is waiting, a connecting one writable when the
   // attempt ends. On a timeout the registration is still in place, so the poll loop can complete
   // the connection later.
   int result = SockConnWaitFor(conn, listening, limitMs);
   if (result == SOCKCONN_ERROR && !listening) {
      result = SOCKCONN_CREATE_FAILED;   /* the connect's own error, kept as the last error */
   }
   if (result != SOCKCONN_OK) {
      return result;
   }
   // Removed before Complete for two reasons: the flags still match the state, and the loop cannot
   // run the completion a second time.
   if (conn->connectRegistered) {
      SockConnPollRemove(conn, ConnectFlags(conn), SockConnConnectReady, POLL_DEVICE);
      conn->connectRegistered = 0;
   }
   SockConnRef(conn);
   result = Complete(conn);
   // A failed attempt goes back to the poll loop. A listening connection can take the next peer;
   // for a failed connect the loop's callback finds no peer and reports the error, even though
   // SO_ERROR has been read already.
   if (result != SOCKCONN_OK && conn->state != SOCKCONN_STATE_CLOSED &&
       conn->state != SOCKCONN_STATE_CONNECTED && RegisterConnect(conn) != SOCKCONN_OK) {
      result = SOCKCONN_POLL_REFUSED;
   }
   SockConnUnref(conn);
   return result;
}

SockConn *
Sock_Create(int family, int kind, const SockConnParams *params, int *error)
{
   int type = kind == SOCKCONN_KIND_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM;
   int protocol = kind == SOCKCONN_KIND_DATAGRAM ? PLAT_IPPROTO_UDP : PLAT_IPPROTO_TCP;
   // An unknown kind was given the stream values above, but it is turned away here before a socket
   // exists.
   if (kind != SOCKCONN_KIND_STREAM && kind != SOCKCONN_KIND_DATAGRAM) {
      Log_Warning("Sock_Create: unknown socket kind %d\n", kind);
      SetError(error, SOCKCONN_CREATE_FAILED);
      return nullptr;
   }
   PlatSocket s = PlatSocket_Create(family, type, protocol);
   if (s == PLAT_INVALID_SOCKET) {
      uint32_t err = PlatError_GetLast();
      Log_Warning("Sock_Create: no socket of family %d, kind %d: %s (%u)\n", family, kind,
                  Err_CodeToText((Err_Number)err), err);
      SetError(error, SOCKCONN_CREATE_FAILED);
      return nullptr;
   }
   // The receive and send loops run until the socket would block, so a blocking socket would hang
   // the poll loop. No wrapper owns the socket yet, hence the direct close.
   if (PlatSocket_SetNonBlocking(s, true) != 0) {
      uint32_t err = PlatError_GetLast();
      Log_Warning("Sock_Create: socket %d cannot be non-blocking: %s (%u)\n", s,
                  Err_CodeToText((Err_Number)err), err);
      PlatSocket_Close(s);
      SetError(error, SOCKCONN_CREATE_FAILED);
      return nullptr;
   }
   // Starts out as connected, which lets a datagram socket be used at once. For streams,
   // Sock_Listen and Sock_ConnectTo set the state that really applies.
   SockConn *conn = SockConnNew(SSLSock_Alloc(s, true), params, SOCKCONN_STATE_CONNECTED);
   conn->kind = kind;
   if (kind == SOCKCONN_KIND_DATAGRAM) {
      /*
       * Datagrams may go to broadcast addresses. An unconnected datagram
       * socket here never reports unreachable ports, so there is nothing
       * to turn off for that.
       */
      int on = 1;
      // A refusal is logged and no more: the socket still works for ordinary addresses.
      if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
         Log_Warning("SockConn %d (socket %d): broadcasts not allowed: %s\n", conn->id, s,
                     strerror(errno));
      }
   }
   SetError(error, SOCKCONN_OK);
   return conn;
}

// False has two meanings for ownership. After SOCKCONN_INVALID_ARG the connection is untouched and
// still the caller's; after a failed bind it has been closed and must not be used.
bool
Sock_Bind(const SockAddrIPv4 *address, SockConn *conn, int *error)
{
   if (address == nullptr || conn == nullptr) {
      SetError(error, SOCKCONN_INVALID_ARG);
      return false;
   }
   /*
    * Exclusive use of the address: without SO_REUSEADDR a bound port here
    * is refused to every other socket, which is what is asked for.
    */
   if (PlatSocket_BindIPv4(conn->socket, address->address, address->port) != 0) {
      uint32_t err = PlatError_GetLast();
      int code = err == WSAEADDRINUSE ? SOCKCONN_ADDRESS_IN_USE : SOCKCONN_BIND_FAILED;
      Log_Warning("SockConn %d (socket %d): bind to port %u failed: %s (%u)\n", conn->id,
                  conn->socket, address->port, Err_CodeToText((Err_Number)err), err);
      // The logging and this line use the record, so both come before it is discarded.
      conn->lastError = (int32_t)err;
      Discard(conn);
      SetError(error, code);
      return false;
   }
   SetError(error, SOCKCONN_OK);
   return true;
}

// Unlike Sock_Bind, a failure here leaves the connection open, and the caller has to close it, as
// Sock_ListenOn does.
bool
Sock_Listen(SockConnConnectFn callback, SockConn *conn, void *data, int *error)
{
   if (callback == nullptr || conn == nullptr) {
      Log_Warning("Sock_Listen: no callback or connection\n");
      SetError(error, SOCKCONN_INVALID_ARG);
      return false;
   }
   if (PlatSocket_Listen(conn->socket, SOCKCONN_LISTEN_BACKLOG) != 0) {
      SockConnSocketError(conn, "listen", PlatError_GetLast());
      SetError(error, SOCKCONN_LISTEN_FAILED);
      return false;
   }
   // The state goes first because RegisterConnect derives its poll flag from it: set later, the
   // socket would be watched for writing and no peer would be noticed.
   conn->state = SOCKCONN_STATE_LISTENING;
   conn->connectFn = callback;
   conn->connectData = data;
   int result = RegisterConnect(conn);
   SetError(error, result);
   return result == SOCKCONN_OK;
}

SockConn *
Sock_ListenOn(uint32_t address, uint16_t port, SockConnConnectFn callback, void *data,
              const SockConnParams *params, int *error)
{
   SockConn *conn = Sock_Create(PLAT_AF_INET, SOCKCONN_KIND_STREAM, params, error);
   if (conn == nullptr) {
      return nullptr;
   }
   SockAddrIPv4 at = {address, port};
   // Both pointers are non-null here, so false can only mean a failed bind, the case in which the
   // connection is already gone.
   if (!Sock_Bind(&at, conn, error)) {
      return nullptr;   /* Sock_Bind freed it */
   }
   if (!Sock_Listen(callback, conn, data, error)) {
      Discard(conn);
      return nullptr;
   }
   return conn;
}

SockConn *
Sock_ListenAny(uint16_t port, SockConnConnectFn callback, void *data,
               const SockConnParams *params, int *error)
{
   // INADDR_ANY is 0, the same in either byte order, so it needs no conversion.
   return Sock_ListenOn(INADDR_ANY, port, callback, data, params, error);
}

SockConn *
Sock_ListenOnText(const char *address, uint16_t port, SockConnConnectFn callback, void *data,
                  const SockConnParams *params, int *error)
{
   struct in_addr in;
   // Takes dotted addresses only; host names are refused, not looked up. The error stored is -1,
   // outside the table of texts, so Sock_ErrorText gives its unknown text for it.
   if (address == nullptr || inet_pton(AF_INET, address, &in) != 1) {
      Log_Warning("Sock_ListenOnText: \"%s\" is not an IPv4 address\n",
                  address == nullptr ? "(null)" : address);
      SetError(error, -1);
      return nullptr;
   }
   return Sock_ListenOn(ntohl(in.s_addr), port, callback, data, params, error);
}

SockConn *
Sock_ConnectTo(const SockAddrIPv4 *address, SockConnConnectFn callback, void *data,
               const SockConnParams *params, int *error)
{
   if (callback == nullptr || address == nullptr) {
      Log_Warning("Sock_ConnectTo: no callback or address\n");
      SetError(error, SOCKCONN_INVALID_ARG);
      return nullptr;
   }
   SockConn *conn = Sock_Create(PLAT_AF_INET, SOCKCONN_KIND_STREAM, params, error);
   if (conn == nullptr) {
      return nullptr;
   }
   // Stored before connecting, since a connect that succeeds at once runs the callback before this
   // function returns, when the caller does not yet have the pointer.
   conn->connectFn = callback;
   conn->connectData = data;
   if (PlatSocket_ConnectIPv4(conn->socket, address->address, address->port) == 0) {
      // Complete needs this state to check the socket as a connect and not as an accept.
      conn->state = SOCKCONN_STATE_CONNECTING;
      Complete(conn);
      SetError(error, SOCKCONN_OK);
      return conn;
   }
   uint32_t err = PlatError_GetLast();
   // Would-block is the normal answer of a non-blocking connect: the attempt goes on and the poll
   // loop reports its end. Any other error is final.
   if (err != WSAEWOULDBLOCK) {
      SockConnSocketError(conn, "connect", err);
      Discard(conn);
      SetError(error, SOCKCONN_CREATE_FAILED);
      return nullptr;
   }
   conn->state = SOCKCONN_STATE_CONNECTING;
   int result = RegisterConnect(conn);
   if (result != SOCKCONN_OK) {
      Discard(conn);
      SetError(error, result);
      return nullptr;
   }
   SetError(error, SOCKCONN_OK);
   return conn;
}

SockConn *
Sock_ConnectByAddress(uint32_t address, uint16_t port, SockConnConnectFn callback, void *data,
                      const SockConnParams *params, int *error)
{
   SockAddrIPv4 at = {address, port};
   return Sock_ConnectTo(&at, callback, data, params, error);
}

SockConn *
Sock_ConnectByName(const char *hostName, uint16_t port, SockConnConnectFn callback, void *data,
                   const SockConnParams *params, int *error)
{
   SockAddrIPv4 at;
   // The lookup is finished before the connect starts. Its own code is only logged, and the caller
   // sees SOCKCONN_CREATE_FAILED for any lookup failure.
   if (Sock_ResolveIPv4(port, hostName, &at) != 0) {
      SetError(error, SOCKCONN_CREATE_FAILED);
      return nullptr;
   }
   return Sock_ConnectTo(&at, callback, data, params, error);
}

// Returns 0 or a resolver or WSA code, not a SOCKCONN one. The output is written only on success.
int
Sock_ResolveIPv4(uint16_t port, const char *hostName, SockAddrIPv4 *out)
{
   if (hostName == nullptr || out == nullptr) {
      return (int)WSAEINVAL;
   }
   // Room for the longest port, "65535", and the terminating zero.
   char service[6];
   snprintf(service, sizeof service, "%u", (unsigned)port);
   PlatAddrInfo hints = {};
   hints.family = PLAT_AF_INET;
   PlatAddrInfo *list = nullptr;
   int rc = PlatSocket_GetAddrInfo(hostName, service, &hints, &list);
   if (rc != 0) {
      Log_Warning("Sock_ResolveIPv4: \"%s\" does not resolve: %s (%d)\n", hostName,
                  Err_CodeToText((Err_Number)rc), rc);
      return rc;
   }
   int result = (int)WSAHOST_NOT_FOUND;
   for (PlatAddrInfo *a = list; a != nullptr; a = a->next) {
      // The length check keeps the copy within the entry; copying avoids relying on the alignment
      // of its address bytes. The first match ends the search, so later addresses of the host are
      // not tried.
      if (a->family == PLAT_AF_INET && a->addrLength >= sizeof(struct sockaddr_in)) {
         struct sockaddr_in in;
         memcpy(&in, a->addr, sizeof in);
         out->address = ntohl(in.sin_addr.s_addr);
         out->port = port;
         result = 0;
         break;
      }
   }
   // Only now can the list go, as the address has been copied out of it.
   PlatSocket_FreeAddrInfo(list);
   if (result != 0) {
      Log_Warning("Sock_ResolveIPv4: \"%s\" has no IPv4 address\n", hostName);
   }
   return result;
}
