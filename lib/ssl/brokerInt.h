/*
 * brokerInt.h --
 *
 *    Declarations shared by the files of the broker client.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/broker.h"

/* Overwrites n bytes with zeros (buffers that held a password, ticket or token). */
void BrokerWipe(void *p, size_t n);

/* Sets the connection's error code and formatted text, and logs it. Returns false. */
bool BrokerCnxSetError(BrokerCnx *cnx, int code, const char *fmt, ...);

/*
 * Releases the SSL socket record, the event and the working socket; with
 * a format, also sets the error as BrokerCnxSetError. Returns false.
 */
bool BrokerCnxDisconnect(BrokerCnx *cnx, int code, const char *fmt, ...);

/*
 * Makes socket the working socket: an automatic-reset event signalled on
 * read and on close, and non-blocking mode (as Winsock's event selection
 * makes it). A failure closes the socket and sets code 2.
 */
bool BrokerCnxAttachEvent(BrokerCnx *cnx, PlatSocket socket);

/* The pipe transport: a working socket from the service's pipe, or code 2. */
bool BrokerCnxOpenPipe(BrokerParams *params, BrokerCnx *cnx);

/*
 * After the transport is open: the greeting (and the TLS handshake it
 * asks for), the login and the request over the working socket; false
 * with the error set (the connection then is disconnected) or a redirect
 * pending.
 */
bool BrokerCnxConverse(BrokerParams *params, BrokerCnx *cnx);

/*
 * The pipe's answer to a port request ("OK LOCALPORT <port>", or with
 * wantToken "OK LOGINTOKEN <port> <token>"): true with the port (1-65535)
 * and the token (shorter than tokenSize) copied out; false when it is not
 * such an answer.
 */
bool BrokerParsePortReply(const char *reply, bool wantToken, int *port, char *token,
                          size_t tokenSize);

/* What the got bytes of the pipe's answer to a hand-off request make. */
enum BrokerHandoffReply {
   BROKER_HANDOFF_MORE,         /* "OK SOCKETINFO" so far: read on */
   BROKER_HANDOFF_WHOLE,        /* the socket information lies at *infoAt */
   BROKER_HANDOFF_BAD_ACK,      /* not the acknowledgment */
   BROKER_HANDOFF_BAD_LENGTH,   /* information of another length (*infoLength) */
};
BrokerHandoffReply BrokerHandoffReplyState(const char *reply, size_t got, size_t *infoAt,
                                           uint32_t *infoLength);
