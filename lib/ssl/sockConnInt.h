/*
 * sockConnInt.h --
 *
 *    What the connection files of lib/ssl share among themselves: the
 *    poll registrations, references, the receive loop and the send pass.
 *    All of it runs on the poll loop's thread.
 */
#pragma once

#include "ssl/sockConn.h"

/* The flags of the receive registration (readable, periodic). */
extern const int SOCKCONN_READ_FLAGS;

/* Logs a socket error with the connection and keeps it; returns SOCKCONN_ERROR. */
int SockConnSocketError(SockConn *conn, const char *what, uint32_t err);

/* Registers or removes a callback with the connection's poll options. */
int SockConnPollAdd(SockConn *conn, int flags, PollerFunction fn, int type, intptr_t info);
bool SockConnPollRemove(SockConn *conn, int flags, PollerFunction fn, int type);

void SockConnRef(SockConn *conn);
/* Drops a reference; the record goes with the last. */
void SockConnUnref(SockConn *conn);

/* Hands a code to the error callback (or closes when there is none). */
void SockConnDispatchError(SockConn *conn, int code);

/* The readable callback of an armed receive, and the receive loop (caller holds a reference). */
void SockConnRecvReady(void *data);
int SockConnFill(SockConn *conn);
void SockConnRemovePendingTimers(SockConn *conn);

/* Writes from the queue until it is empty or the socket is full; and its poll callback. */
int SockConnSendPass(SockConn *conn);
void SockConnSendReady(void *data);
/* Registers the send callback for a queue that is left (writable once active). */
int SockConnRegisterSend(SockConn *conn);

/* A new record around an SSL socket in the given state (one reference). */
SockConn *SockConnNew(SSLSock *sslSock, const SockConnParams *params, int state);

/* Closes and forgets a waiting passed socket. */
void SockConnDropPassedHandle(SockConn *conn);

/* The accept (readable) or connect (writable) callback of a listening or connecting connection. */
void SockConnConnectReady(void *data);

/* Waits for readiness in any state but closed (SockConn_Wait's results). */
int SockConnWaitFor(SockConn *conn, bool reading, int limitMs);
