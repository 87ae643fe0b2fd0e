/*
 * ruxServerConn.h --
 *
 *    Client connections of the automation server and the framing of
 *    their messages. A socket connection (accepted by the listener or
 *    handed in over the hand-off pipe) reads each message as a 51-byte
 *    header, checked with RuxServer_ValidateRequest, and then the rest of
 *    its total length into the same buffer; the whole message goes to
 *    RuxServer_Dispatch.
 *
 *    Connection states:
 *
 *       RuxServer_NewSocketConnection --> new
 *       new --RuxServer_RegisterConnection--> registered (in the list)
 *       registered --RuxServer_ReadNextHeader--> reading header
 *       reading header --RuxServer_OnHeader, more to come--> reading body
 *       reading header/body --whole message--> dispatching --> reading header
 *       any --RuxServer_CloseConnection (0 peer closed, 1 error, 3 hand-over)--> freed
 *
 *    The list, the count and the maximum are under the server lock; all
 *    callbacks run on the poll loop.
 */
#pragma once

#include <cstdint>

#include "qor/endpoint/endpoint.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxError.h"

struct CryptoKey;
struct RuxDeferredEntry;

enum {
   RUX_CLOSE_PEER_CLOSED = 0,
   RUX_CLOSE_ERROR = 1,
   RUX_CLOSE_HAND_OVER = 3,
};

struct RuxServerConnection {
   SockConn *socket;            /* socket connections */
   uint32_t peerId1;            /* guest-channel connections: the peer's two ids and */
   uint32_t peerId2;
   char *peerName;              /* the listener name its messages go to (owned) */
   uint8_t isSocket;
   CryptoKey *sessionKey;       /* owned (opcode 83, or carried by a hand-over) */
   uint32_t word;
   char *text;
   uint8_t *message;            /* the message being received (owned) */
   uint32_t id;
   uint8_t trusted;
   uint32_t expectedSequence;
   uint8_t sequenceStarted;
   uint32_t sessionId[2];
   uint8_t authenticated;
   RuxServerConnection *attached;   /* a pipe connection's hand-over under way */
   RuxDeferredEntry *carriedHead;   /* the requests a hand-over carries, in order */
   RuxDeferredEntry *carriedTail;
   RuxServerConnection *prev;
   RuxServerConnection *next;
};

/*
 * The server's state that connections need: whether it is up and the
 * most connections it takes ("rux.maxConnections"), set by the server's
 * start and stop (ruxServerStartup.cpp).
 */
void RuxServer_SetUp(bool up, int maxConnections);
bool RuxServer_IsUp(void);
int RuxServer_GetConnectionCount(void);

/* Wraps a connected socket (SSL asked: the server side of TLS first); NULL closes it. */
RuxServerConnection *RuxServer_NewSocketConnection(PlatSocket socket, bool trusted, bool useSSL);
/* The same without SSL, the key (owned from now on; freed with a NULL result) its session key. */
RuxServerConnection *RuxServer_NewKeyedConnection(PlatSocket socket, bool trusted, CryptoKey *key);
void RuxServer_RegisterConnection(RuxServerConnection *conn);
/* Counts a connection without the maximum (one that closes at once after a failure). */
void RuxServer_ForceCountConnection(void);
/*
 * Receives the rest of the current message (received bytes are in the
 * slot already): of the header when fewer than 51, else of the total.
 */
bool RuxServer_ReceiveRest(RuxServerConnection *conn, uint32_t received);
bool RuxServer_IsConnection(const RuxServerConnection *conn);
RuxServerConnection *RuxServer_LockConnections(void);
void RuxServer_UnlockConnections(void);
bool RuxServer_HasConnections(void);

/*
 * Counts one more connection; false (the count unchanged) when that
 * would exceed the maximum. Every counted connection is uncounted when
 * it closes.
 */
bool RuxServer_CountConnection(void);

/* Takes a connection from the listener (the accept callback of the listening record). */
void RuxServer_Accept(Endpoint *listener);

/* Starts (or restarts) the next header's receive. */
void RuxServer_ReadNextHeader(RuxServerConnection *conn);

/* The socket layer's error callback of every socket connection. */
void RuxServer_OnSocketError(int error, SockConn *socket, void *data);

void RuxServer_CloseConnection(RuxServerConnection *conn, int reason);

/*
 * Guest-channel connections: a program in the guest sends requests
 * through the guest request command of slot 40 (RuxServer_OnGuestRequest)
 * and gets its replies and events as host-to-guest commands to its peer
 * name (RuxServer_SendToGuestPeer). Untrusted; counted like any other.
 * Find returns the registered one of the peer ids, or NULL.
 */
RuxServerConnection *RuxServer_NewGuestConnection(uint32_t peerId1, uint32_t peerId2);
RuxServerConnection *RuxServer_FindGuestConnection(uint32_t peerId1, uint32_t peerId2);
/*
 * Queues "<word> <bytes>" to the connection's peer; a send the guest does
 * not answer with success within a minute closes that connection (reason
 * 1), unless it has closed already (a newer connection of the same ids
 * stays).
 * RUX_E_INVALID_ARG for a socket connection, one without peer name, or
 * no bytes.
 */
RuxError RuxServer_SendToGuestPeer(RuxServerConnection *conn, const char *word,
                                   const uint8_t *bytes, uint32_t length);
/* The slot-40 handler: its reply is "OK" whenever the setting lets it run. */
bool RuxServer_OnGuestRequest(void *data, int channel, const char *argument, size_t length,
                              const char **reply, size_t *replyLength);

/* Request checks: 0 or RUX_E_INVALID_MESSAGE_HEADER / 3 / 35. */
RuxError RuxServer_ValidateRequest(const uint8_t *message, uint32_t available);
RuxError RuxServer_CheckSequence(const uint8_t *message, RuxServerConnection *conn);

/* The server lock (recursive); the connection list, the pending list and the queue are under it. */
void RuxServer_Lock(void);
void RuxServer_Unlock(void);

/*
 * Replies: a new message of 51 + bodyLength bytes (the request's cookie,
 * the error's low word, extra, the reply flags) sent to the connection.
 * Nothing is sent while the server is down or the socket is gone.
 */
void RuxServer_SendReply(RuxServerConnection *conn, const uint8_t *request, uint32_t bodyLength,
                         const void *body, uint32_t errorLow, uint32_t errorHigh, uint32_t extra,
                         uint32_t replyFlags);

/*
 * A reply whose body the caller has written at offset 51 of a buffer of
 * total bytes (replies beyond the copying form's size): the header is
 * filled in place and the flags ORed in. owned: the buffer is taken
 * (sent or freed in every outcome); else a copy is sent. Nothing is sent
 * while the server is down, for a total below the header, or a
 * connection without a socket.
 */
void RuxServer_SendReplyEx(RuxServerConnection *conn, const uint8_t *request, uint32_t total,
                           uint8_t *buffer, bool owned, uint32_t errorLow, uint32_t errorHigh,
                           uint32_t extra, uint32_t replyFlags, uint8_t commonFlags);

/* Sends a ready message (a copy); skipped for an unauthenticated connection on an encrypted VM. */
void RuxServer_SendToConnection(RuxServerConnection *conn, const uint8_t *bytes, uint32_t length);

/* RuxServer_SendToConnection to every connection, under the lock. */
void RuxServer_Broadcast(const uint8_t *bytes, uint32_t length);

/*
 * An event of a type with no body: to the request's connection with its
 * cookie, or (conn NULL) to every connection.
 */
void RuxServer_SendEvent(RuxServerConnection *conn, const uint8_t *request, uint32_t type);

/* Whether the VM's configuration is encrypted (events then skip unauthenticated peers). */
void RuxServer_SetEncryptedVM(bool encrypted);
