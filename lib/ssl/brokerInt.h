/*
 * brokerInt.h --
 *
 *    Declarations shared by the files of the broker client.
 */
#pragma once

#include <cstddef>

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
