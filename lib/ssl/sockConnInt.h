/*
 * sockConnInt.h --
 *
 *    What the connection files of lib/ssl share among themselves.
 */
#pragma once

#include "ssl/sockConn.h"

/* Logs a socket error with the connection and keeps it; returns SOCKCONN_ERROR. */
int SockConnSocketError(SockConn *conn, const char *what, uint32_t err);
