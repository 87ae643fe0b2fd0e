/*
 * platSocketEvent.h --
 *
 *    Socket readiness bridged onto events: the stand-ins for WSACreateEvent,
 *    WSAEventSelect and WSAEnumNetworkEvents, and the small socket queries
 *    that a poll loop makes (the socket's type, the zero-byte send that
 *    probes whether it is writable).
 *
 *    A socket is this host's descriptor (an int; -1 is INVALID_SOCKET).
 *    While a socket is selected, any wait on its event (platform/
 *    platEvent.h) also ends while the socket is ready for one of the
 *    selected network events; the event's own state is not changed by that.
 *    PlatSocketEvent_Enum reads which selected events are present now and
 *    resets the event. Differences from Windows: the events are read from
 *    the socket's current readiness (right after a wait of this thread that
 *    the socket ended, the readiness that wait found), so FD_READ and
 *    FD_WRITE are reported for as long as the socket is readable or
 *    writable, not once per transition; FD_CONNECT and FD_CLOSE are reported once each.
 *    With FD_READ selected, a peer's close is reported once the data that
 *    came before it has been read (until then FD_READ is), so a reader
 *    that stops after a short read still wakes for the close. After
 *    FD_CLOSE has been reported and no data is left to read, the socket no
 *    longer wakes waits on its event.
 *
 *    Failures return false / -1 and leave a Winsock error as the thread's
 *    last error (Windows keeps the two in one slot): WSAENOTSOCK for a
 *    descriptor that is not an open socket, WSAEINVAL for bad arguments.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

/* Winsock errors, as WSAGetLastError gives them. */
enum : uint32_t {
   WSAEINTR = 10004,
   WSAEBADF = 10009,
   WSAEACCES = 10013,
   WSAEFAULT = 10014,
   WSAEINVAL = 10022,
   WSAEMFILE = 10024,
   WSAEWOULDBLOCK = 10035,
   WSAEINPROGRESS = 10036,
   WSAEALREADY = 10037,
   WSAENOTSOCK = 10038,
   WSAEMSGSIZE = 10040,
   WSAEPROTOTYPE = 10041,
   WSAEOPNOTSUPP = 10045,
   WSAEADDRINUSE = 10048,
   WSAEADDRNOTAVAIL = 10049,
   WSAENETDOWN = 10050,
   WSAENETUNREACH = 10051,
   WSAENETRESET = 10052,
   WSAECONNABORTED = 10053,
   WSAECONNRESET = 10054,
   WSAENOBUFS = 10055,
   WSAEISCONN = 10056,
   WSAENOTCONN = 10057,
   WSAESHUTDOWN = 10058,
   WSAETIMEDOUT = 10060,
   WSAECONNREFUSED = 10061,
   WSAEHOSTUNREACH = 10065,
};

/* Network events (FD_*) and their bit numbers. */
enum : int32_t {
   FD_READ_BIT = 0,
   FD_WRITE_BIT = 1,
   FD_OOB_BIT = 2,
   FD_ACCEPT_BIT = 3,
   FD_CONNECT_BIT = 4,
   FD_CLOSE_BIT = 5,
   FD_MAX_EVENTS = 10,
   FD_READ = 1 << FD_READ_BIT,
   FD_WRITE = 1 << FD_WRITE_BIT,
   FD_OOB = 1 << FD_OOB_BIT,
   FD_ACCEPT = 1 << FD_ACCEPT_BIT,
   FD_CONNECT = 1 << FD_CONNECT_BIT,
   FD_CLOSE = 1 << FD_CLOSE_BIT,
};

/* Socket types as Winsock numbers them. */
enum { PLAT_SOCK_STREAM = 1, PLAT_SOCK_DGRAM = 2, PLAT_SOCK_RAW = 3, PLAT_SOCK_SEQPACKET = 5 };

/* WSANETWORKEVENTS. */
struct PlatNetworkEvents {
   int32_t networkEvents;
   int32_t errorCode[FD_MAX_EVENTS];   /* a Winsock error per bit, 0 for none */
};

/* A manual-reset, non-signalled event (WSACreateEvent); 0 on failure. */
PlatHandle PlatSocketEvent_CreateEvent(void);

/* Closes such an event (WSACloseEvent). */
bool PlatSocketEvent_CloseEvent(PlatHandle event);

/*
 * Selects the network events of a socket onto an event (WSAEventSelect):
 * replaces any earlier selection of the socket; events 0 (or event 0)
 * ends it. The socket is left as it is (Windows would make it
 * non-blocking; callers here do their own I/O non-blocking).
 */
bool PlatSocketEvent_Select(int socket, PlatHandle event, int32_t networkEvents);

/*
 * The selected network events present on the socket now, with their
 * errors (WSAEnumNetworkEvents). When event is not 0 it is reset.
 */
bool PlatSocketEvent_Enum(int socket, PlatHandle event, PlatNetworkEvents *out);

/* The socket's type (SO_TYPE) as a PLAT_SOCK_* number, -1 on failure. */
int PlatSocketEvent_GetType(int socket);

/*
 * A send of zero bytes (send (socket, buf, 0, 0)): 0 when the socket is
 * connected and has room to send, else -1 with WSAEWOULDBLOCK (no room),
 * WSAENOTCONN, WSAESHUTDOWN, WSAECONNRESET, WSAENOTSOCK, ...
 */
int PlatSocketEvent_SendZero(int socket);
