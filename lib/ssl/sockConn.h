/*
 * sockConn.h --
 *
 *    Asynchronous TCP connections on the poll loop (pollDefault/poll.h).
 *    The owner arms a receive of a fixed number of bytes into its own
 *    buffer and queues buffers to send, each with a completion callback;
 *    the poll loop calls back when the armed receive is full, when queued
 *    data has gone out, and on errors. All I/O goes through an SSL socket
 *    record (ssl/sslSock.h), so a connection carries TLS once its session
 *    is up and plain TCP otherwise.
 *
 *    States (SOCKCONN_STATE_*, read with SockConn_GetState):
 *
 *       Sock_Create, SockConn_AttachToFd, SockConn_AttachToSSLSock--> CONNECTED
 *          (for a created socket this only means open)
 *       CONNECTED (open) --Sock_Listen--> LISTENING --a peer accepted
 *          (SockConnConnectReady or SockConn_WaitConnected: Complete)--> CONNECTED
 *       CONNECTED (open) --Sock_ConnectTo--> CONNECTING --connect done
 *          (Complete at once, from SockConnConnectReady or from
 *          SockConn_WaitConnected)--> CONNECTED
 *       LISTENING --an accept that failed (the peer went)--> LISTENING
 *       CONNECTING, LISTENING --a failed connect or poll registration:
 *          SockConnDispatchError (the error callback gets the code)--> as it
 *          was, or CLOSED when no error callback is set (SockConn_Close)
 *       CONNECTED, CONNECTING, LISTENING --SockConn_Close--> CLOSED
 *          --the last reference (SockConnUnref)--> freed
 *
 *    A listening connection takes one peer: the accepted socket replaces
 *    the listening one (which is closed), and the accept callback runs;
 *    a connecting one becomes connected when the socket is writable and
 *    its pending error is 0 (else the error callback gets 6). Either may
 *    be finished at once with SockConn_WaitConnected instead of the poll
 *    loop. SockConn_AttachToFd / SockConn_AttachToSSLSock create a
 *    connection in CONNECTED with one reference, the owner's.
 *    SockConn_Close drops the owner's reference and closes the socket; a
 *    callback that is running holds a reference of its own, so a
 *    connection closed from inside its callback stays readable (CLOSED)
 *    until the callback returns.
 *
 *    Receiving: a full buffer is handed to the receive callback and the
 *    receive is then disarmed; the callback (or the owner later) arms the
 *    next one with SockConn_Recv, with the same buffer or another. Nothing
 *    is received while no receive is armed.
 *
 *    A receive time limit (SockConn_SetReceiveTimeLimit) lets one
 *    readiness callback go on reading from the socket while the limit has
 *    not passed since the callback began; without one (or once it has
 *    passed) a callback reads the socket once and then only what the SSL
 *    session already holds.
 *
 *    Passed handles: on a plain connection the sockets that arrive with
 *    the bytes (a Unix-domain peer sending protocol information from
 *    PlatSocket_Duplicate, platform/platSocket.h) are kept for the
 *    connection; a receive armed with SockConn_ReceiveWithHandle claims,
 *    when its window is full, the socket whose protocol information lies
 *    last in the window, to be taken once with SockConn_TakePassedHandle.
 *    Sockets not claimed go when such a window completes and with the
 *    connection.
 *
 *    Concurrency: every callback runs from the poll loop under the lock of
 *    the connection's parameters; the record has no lock of its own, and
 *    its calls belong to the poll loop's thread.
 */
#pragma once

#include <cstdint>

#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "ssl/sslSock.h"

/* Result codes, returned by the calls and handed to the error callback. */
enum {
   SOCKCONN_OK = 0,
   SOCKCONN_ERROR = 1,          /* socket or system error: the number is the last-error field */
   SOCKCONN_TIMEOUT = 2,
   SOCKCONN_NOT_CONNECTED = 3,
   SOCKCONN_PEER_CLOSED = 4,
   SOCKCONN_INVALID_ARG = 5,
   SOCKCONN_POLL_REFUSED = 8,
   SOCKCONN_CLOSED = 9,
   SOCKCONN_CREATE_FAILED = 6,  /* the socket could not be created or connected */
   SOCKCONN_ACCEPT_FAILED = 7,
   SOCKCONN_BIND_FAILED = 10,
   SOCKCONN_ADDRESS_IN_USE = 11,
   SOCKCONN_LISTEN_FAILED = 12,
};

enum {
   SOCKCONN_STATE_LISTENING = 0,
   SOCKCONN_STATE_CONNECTING = 1,
   SOCKCONN_STATE_CONNECTED = 2,
   SOCKCONN_STATE_CLOSED = 3,
};

/* Socket kinds (Sock_Create's type). */
enum { SOCKCONN_KIND_STREAM = 1, SOCKCONN_KIND_DATAGRAM = 2 };

struct SockConn;

typedef void (*SockConnErrorFn)(int code, SockConn *conn, void *data);
typedef void (*SockConnRecvFn)(void *buffer, int length, SockConn *conn, void *data);
typedef void (*SockConnSendFn)(void *buffer, int length, SockConn *conn, void *data);
/* A listening connection accepted its peer, or a connect completed (state 2 now). */
typedef void (*SockConnConnectFn)(SockConn *conn, void *data);

/* An IPv4 address and port, both in host byte order. */
struct SockAddrIPv4 {
   uint32_t address;
   uint16_t port;
};

/* Given at creation and copied; NULL means flags 0, no lock and the class set {1, 0, 0, 0}. */
struct SockConnParams {
   int32_t pollFlags;            /* OR-ed into every registration */
   void *pollLock;               /* passed with every registration */
   PollClassSet pollClassSet;    /* passed with every registration */
};

struct SockConnSendEntry {
   SockConnSendEntry *next;
   void *buffer;                 /* not copied: valid until its completion callback */
   int32_t length;
   SockConnSendFn callback;
   void *data;
};

struct SockConn {
   int32_t id;                   /* from a process-wide counter starting at 1 */
   int32_t state;
   PlatSocket socket;
   SSLSock *sslSock;             /* owned; it owns the socket */
   int32_t refCount;
   int32_t lastError;
   SockConnErrorFn errorFn;
   void *errorData;
   SockConnRecvFn recvFn;
   void *recvData;
   SockConnParams params;
   void *recvBuffer;             /* armed receive, not owned; NULL when none */
   int32_t received;
   int32_t requested;
   uint8_t recvRegistered;
   SockConnSendEntry *sendHead;
   SockConnSendEntry *sendTail;
   int32_t sendOffset;
   uint8_t sendRegistered;
   uint8_t active;               /* a read or write has succeeded */
   uint8_t inRecv;               /* the receive loop runs */
   uint8_t sendWouldBlock;       /* the last send found the socket full */
   uint8_t expectHandle;         /* the armed receive claims a passed socket */
   int32_t kind;                 /* SOCKCONN_KIND_* */
   PlatSocket passedHandle;      /* claimed by the last receive, -1 when none; owned */
   uint64_t arrivalTag;          /* the sockets that arrived with data (platSocket.h) */
   int64_t recvTimeLimitUs;      /* per readiness callback; 0: none */
   SockConnConnectFn connectFn;  /* accept or connect completion */
   void *connectData;
   uint8_t connectRegistered;
};

/* The socket library (version 2.0): Sock_Init TRUE / SockConn_Startup 0 when it starts. */
bool Sock_Init(void);
int SockConn_Startup(void);
bool Sock_Cleanup(void);

/*
 * Wraps a connected socket (switched to non-blocking mode); NULL with
 * *error 1 when that fails. The connection owns the socket from then on;
 * on failure SockConn_AttachToFd leaves the socket open.
 */
SockConn *SockConn_AttachToFd(PlatSocket socket, const SockConnParams *params, int *error);
SockConn *SockConn_AttachToSSLSock(SSLSock *sslSock, const SockConnParams *params, int *error);

int SockConn_SetErrorFn(SockConn *conn, SockConnErrorFn fn, void *data);
int SockConn_GetState(SockConn *conn);
int SockConn_GetId(SockConn *conn);

/* TCP_NODELAY: 0, or 1 with the system's error kept as the last error. */
int SockConn_SetNoDelay(SockConn *conn, bool on);

/* Arms a receive of length bytes into buffer: 0, 3, 5 or 8. Needs an error callback. */
int SockConn_Recv(SockConn *conn, void *buffer, int length, SockConnRecvFn callback, void *data);

/* Queues a send: 0, 3, 5 or 8. */
int SockConn_Send(SockConn *conn, void *buffer, int length, SockConnSendFn callback, void *data);

/*
 * Closes: queued sends complete (the first with the bytes already sent,
 * the others with 0), the socket is closed and the owner's reference
 * dropped. 0, or 9 when already closed, 5 for NULL.
 */
int SockConn_Close(SockConn *conn);

/*
 * The text of a result code; an unknown code logs a warning and gets a
 * fixed text. Sock_ErrorTextNoMsgId gives it without its message-id
 * prefix.
 */
const char *Sock_ErrorText(int code);
const char *Sock_ErrorTextNoMsgId(int code);

/*
 * Waits until the connection can be read (reading) or written, at most
 * limitMs (negative: without end): 0 ready, 2 the limit passed, 1 an
 * error (kept as the last error; after a write wait the socket's pending
 * error counts too). Decrypted bytes already held make a read ready at
 * once.
 */
int SockConn_Wait(bool reading, SockConn *conn, int limitMs);

/*
 * Reads or writes exactly length bytes, waiting between partial
 * transfers, within limitMs in all (negative: without end). *count gets
 * the bytes moved. 0, 1 error, 2 limit passed, 3 not connected, 4 peer
 * closed, 5 bad arguments. Meant for short exchanges outside the poll
 * loop's callbacks (shutdown, hand-over); no receive may be armed.
 */
int SockConn_TransferBlocking(bool reading, SockConn *conn, void *buffer, int length,
                              int limitMs, int *count);
int SockConn_SendBlocking(SockConn *conn, const void *buffer, int length, int limitMs,
                          int *count);
int SockConn_ReceiveBlocking(SockConn *conn, void *buffer, int length, int limitMs,
                             int *count);

/*
 * The peer's IPv4 address (host order) and port: 0, or 1 when both
 * outputs are NULL, the connection is NULL or not connected, or it is not
 * an IPv4 stream.
 */
int SockConn_GetPeerAddress(SockConn *conn, uint32_t *address, uint16_t *port);

/* The receive time limit in microseconds, as two 32-bit halves: 0, or 5 for NULL. */
int SockConn_SetReceiveTimeLimit(SockConn *conn, uint32_t low, uint32_t high);

/* Whether the last send found the socket full (1 for NULL). */
int SockConn_SendPending(SockConn *conn);

/*
 * Arms a receive as SockConn_Recv does, closing a passed socket still
 * waiting; when the window is full the socket sent with it is kept for
 * SockConn_TakePassedHandle.
 */
int SockConn_ReceiveWithHandle(SockConn *conn, void *buffer, int length,
                               SockConnRecvFn callback, void *data);

/* The socket the last receive claimed, once (the caller owns it); else -1. */
PlatSocket SockConn_TakePassedHandle(SockConn *conn);

/*
 * Disarms the pending receive: *buffer and *length get its window and
 * *count the bytes already in it (which stay the caller's); a waiting
 * passed socket is closed. 0, or 5 for a NULL or unconnected connection.
 */
int SockConn_CancelReceive(SockConn *conn, int *count, void **buffer, int *length);

/*
 * Writes the queued sends (their completions run here) until none is
 * left or limitMs passes (negative: without end): 0, 2, 5 or the send
 * error.
 */
int SockConn_Flush(SockConn *conn, int limitMs);

/*
 * Finishes a listening (accepting one peer) or connecting connection
 * within limitMs: 0 connected (at once when it already was), 1 closed,
 * 2 the limit passed, or the accept or connect failure (7, 6).
 */
int SockConn_WaitConnected(SockConn *conn, int limitMs);

/*
 * Waits for readiness and runs the armed receive (reading) or the queued
 * sends once, here, then registers the poll callback again: 0, 2, 5, 8,
 * or the transfer's error (which also went to the error callback).
 */
int SockConn_ProcessPending(SockConn *conn, bool reading, int limitMs);

/*
 * A new socket of a family (PLAT_AF_*) and kind (SOCKCONN_KIND_*) as an
 * open connection; datagram sockets may broadcast. NULL with *error 6.
 */
SockConn *Sock_Create(int family, int kind, const SockConnParams *params, int *error);

/*
 * Binds to the address: true, or false with *error 11 (in use) or 10; on
 * failure the connection is closed and freed.
 */
bool Sock_Bind(const SockAddrIPv4 *address, SockConn *conn, int *error);

/* Listens (backlog 5): state 0 with the callback. False with 5, 12 or 8. */
bool Sock_Listen(SockConnConnectFn callback, SockConn *conn, void *data, int *error);

/* Sock_Create, Sock_Bind and Sock_Listen: a listening connection or NULL (*error). */
SockConn *Sock_ListenOn(uint32_t address, uint16_t port, SockConnConnectFn callback, void *data,
                        const SockConnParams *params, int *error);
SockConn *Sock_ListenAny(uint16_t port, SockConnConnectFn callback, void *data,
                         const SockConnParams *params, int *error);
/* An address that is not a dotted IPv4 text gives NULL and *error -1. */
SockConn *Sock_ListenOnText(const char *address, uint16_t port, SockConnConnectFn callback,
                            void *data, const SockConnParams *params, int *error);

/*
 * A non-blocking connect: the connection, state 2 when it completed at
 * once (the callback has then run) or 1 until it does; NULL with *error
 * 5 (no callback), 6 or 8.
 */
SockConn *Sock_ConnectTo(const SockAddrIPv4 *address, SockConnConnectFn callback, void *data,
                         const SockConnParams *params, int *error);
SockConn *Sock_ConnectByAddress(uint32_t address, uint16_t port, SockConnConnectFn callback,
                                void *data, const SockConnParams *params, int *error);
/* Connects to the name's first IPv4 address; a name that does not resolve gives 6. */
SockConn *Sock_ConnectByName(const char *hostName, uint16_t port, SockConnConnectFn callback,
                             void *data, const SockConnParams *params, int *error);

/* The first IPv4 address of a host name: 0, or the resolver's error (logged). */
int Sock_ResolveIPv4(uint16_t port, const char *hostName, SockAddrIPv4 *out);
