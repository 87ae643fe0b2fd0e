/*
 * platSocket.h --
 *
 *    The Winsock calls the network modules make beyond the socket events
 *    of platform/platSocketEvent.h: start-up and clean-up of the socket
 *    library (WSAStartup, WSACleanup), making, connecting, binding,
 *    listening, accepting and closing stream sockets, the blocking mode
 *    (ioctlsocket FIONBIO), TCP_NODELAY, recv and send, the address
 *    resolver (getaddrinfo and GetAddrInfoW with their free functions),
 *    and the hand-off of a socket to another process (WSADuplicateSocket,
 *    WSASocket with FROM_PROTOCOL_INFO).
 *
 *    A socket is this host's descriptor (an int; -1 is INVALID_SOCKET).
 *    Address families, socket types, protocols and resolver flags are
 *    Winsock's numbers (AF_INET6 is 23); the socket addresses in resolver
 *    results are opaque bytes that go back into PlatSocket_Connect as they
 *    are. Failures return -1 (SOCKET_ERROR) or false and leave a Winsock
 *    error as the thread's last error (platform/platError.h), which
 *    Winsock keeps in the same slot as Windows errors.
 *
 *    Handing a socket over: PlatSocket_Duplicate fills the 372 bytes of
 *    protocol information (WSAPROTOCOL_INFOW's size) for a target process
 *    and keeps a duplicate of the socket. When those bytes are later
 *    written on a named pipe (platform/platPipe.h) whose peer is that
 *    process, the socket itself travels with them (SCM_RIGHTS); the
 *    receiving pipe keeps it until PlatSocket_FromProtocolInfo claims it
 *    with the same 372 bytes. A socket is given only to the process the
 *    information names. A Unix-domain connection carries them the same
 *    way (PlatSocket_Send, PlatSocket_RecvKeepingSockets).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platSocketEvent.h"

typedef int PlatSocket;

enum { PLAT_INVALID_SOCKET = -1, PLAT_SOCKET_ERROR = -1 };

/* Winsock errors beyond those of platSocketEvent.h. */
enum : uint32_t {
   WSAESOCKTNOSUPPORT = 10044,
   WSAEPROTONOSUPPORT = 10043,
   WSAEAFNOSUPPORT = 10047,
   WSASYSNOTREADY = 10091,
   WSAVERNOTSUPPORTED = 10092,
   WSANOTINITIALISED = 10093,
   WSATYPE_NOT_FOUND = 10109,
   WSAHOST_NOT_FOUND = 11001,
   WSATRY_AGAIN = 11002,
   WSANO_RECOVERY = 11003,
   WSANO_DATA = 11004,
};

/* Address families, protocols and resolver flags as Winsock numbers them. */
enum {
   PLAT_AF_UNSPEC = 0,
   PLAT_AF_INET = 2,
   PLAT_AF_INET6 = 23,
   PLAT_IPPROTO_TCP = 6,
   PLAT_IPPROTO_UDP = 17,
   PLAT_AI_PASSIVE = 0x1,
   PLAT_AI_CANONNAME = 0x2,
   PLAT_AI_NUMERICHOST = 0x4,
   PLAT_AI_NUMERICSERV = 0x8,
   PLAT_AI_ADDRCONFIG = 0x400,
};

/* 127.0.0.1 in host byte order. */
enum : uint32_t { PLAT_INADDR_LOOPBACK = 0x7F000001u };

/* One resolver result (ADDRINFOA); canonName is UTF-8 here. */
struct PlatAddrInfo {
   int32_t flags;
   int32_t family;
   int32_t sockType;
   int32_t protocol;
   size_t addrLength;
   char *canonName;
   void *addr;
   PlatAddrInfo *next;
};

/* The same with a UTF-16 canonical name (ADDRINFOW). */
struct PlatAddrInfoW {
   int32_t flags;
   int32_t family;
   int32_t sockType;
   int32_t protocol;
   size_t addrLength;
   char16_t *canonName;
   void *addr;
   PlatAddrInfoW *next;
};

/*
 * WSAStartup: version is (minor << 8) | major; 1.0 through 2.2 are taken,
 * others give WSAVERNOTSUPPORTED. Returns 0 or the Winsock error. The
 * first start-up also makes writes on a socket whose peer has gone fail
 * with an error instead of raising SIGPIPE (Winsock has no such signal).
 */
int PlatSocket_Startup(uint16_t version);

/* WSACleanup: 0, or -1 with WSANOTINITIALISED after as many clean-ups as start-ups. */
int PlatSocket_Cleanup(void);

/* socket(): a new socket (close-on-exec), or -1. */
PlatSocket PlatSocket_Create(int32_t family, int32_t sockType, int32_t protocol);

/* closesocket. */
int PlatSocket_Close(PlatSocket s);

/* ioctlsocket(FIONBIO): non-blocking when on. */
int PlatSocket_SetNonBlocking(PlatSocket s, bool on);

/* setsockopt(IPPROTO_TCP, TCP_NODELAY). */
int PlatSocket_SetNoDelay(PlatSocket s, bool on);

/*
 * connect() to an address from the resolver. A non-blocking socket whose
 * connection is under way gives -1 with WSAEWOULDBLOCK, as Winsock does.
 */
int PlatSocket_Connect(PlatSocket s, const void *addr, size_t addrLength);

/* connect(), bind() with an IPv4 address and port in host byte order. */
int PlatSocket_ConnectIPv4(PlatSocket s, uint32_t address, uint16_t port);
int PlatSocket_BindIPv4(PlatSocket s, uint32_t address, uint16_t port);

/* The local port of a bound IPv4 or IPv6 socket (getsockname), or -1. */
int PlatSocket_GetLocalPort(PlatSocket s);

/* listen() and accept() (the accepted socket is close-on-exec and blocking). */
int PlatSocket_Listen(PlatSocket s, int backlog);
PlatSocket PlatSocket_Accept(PlatSocket s);

/* recv() and send() (no signal is raised); flags are 0 here. */
int PlatSocket_Recv(PlatSocket s, void *buffer, int length, int flags);
int PlatSocket_Send(PlatSocket s, const void *buffer, int length, int flags);
/*
 * Sends all length bytes on a connected stream socket, again after a short
 * send or an interruption; false (errno set) when the socket fails first.
 */
bool PlatSocket_SendAll(PlatSocket s, const void *buffer, size_t length);

/*
 * The numeric text of the peer's address ("127.0.0.1", "::1") as a new
 * string, or NULL; *isLoopback tells whether it is a loopback address.
 */
char *PlatSocket_GetPeerAddressText(PlatSocket s, bool *isLoopback);

/*
 * The owner of the socket at the other end of a TCP connection whose peer
 * is on this host: the connection as the peer's socket has it (its local
 * address is this socket's peer, its remote one this socket's own) looked
 * up in the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6). True
 * with *uid when this host holds that socket; false for a peer elsewhere,
 * one that is gone, or a socket that is no TCP connection.
 */
bool PlatSocket_GetLocalPeerOwner(PlatSocket s, uint32_t *uid);

/*
 * getaddrinfo with names in the ANSI code page, and GetAddrInfoW with
 * UTF-16 names: 0 and a list for PlatSocket_FreeAddrInfo(W), else the
 * Winsock error (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...), which is also
 * left as the last error. hints may be NULL; its flags, family, type and
 * protocol count, the rest must be zero.
 */
int PlatSocket_GetAddrInfo(const char *node, const char *service, const PlatAddrInfo *hints,
                           PlatAddrInfo **result);
void PlatSocket_FreeAddrInfo(PlatAddrInfo *list);
int PlatSocket_GetAddrInfoW(const char16_t *node, const char16_t *service,
                            const PlatAddrInfoW *hints, PlatAddrInfoW **result);
void PlatSocket_FreeAddrInfoW(PlatAddrInfoW *list);

/* The size of the protocol information that describes a handed-over socket. */
enum { PLAT_SOCKET_PROTOCOL_INFO_SIZE = 372 };

/*
 * WSADuplicateSocket: fills info for process pid and keeps a duplicate of
 * the socket until the information is written to that process over a pipe
 * (see the head of this file). 0, or -1 with WSAENOTSOCK / WSAEINVAL.
 */
int PlatSocket_Duplicate(PlatSocket s, uint32_t pid, uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE]);

/*
 * WSASocket(FROM_PROTOCOL_INFO): the socket that arrived in this process
 * with info, once; -1 with WSAEINVAL when the information is not for this
 * process or no such socket arrived (or it was claimed already).
 */
PlatSocket PlatSocket_FromProtocolInfo(const uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE]);

/*
 * On a Unix-domain connection sockets travel with protocol information
 * as they do on a pipe: PlatSocket_Send carries the kept duplicates whose
 * information lies in the bytes and names the peer's process, and
 * PlatSocket_RecvKeepingSockets keeps the sockets that arrive with the
 * bytes, under the caller's tag, until PlatSocket_FromProtocolInfo claims
 * them; PlatSocket_DropArrived closes those of a tag never claimed.
 * Anything else that arrives is closed. Results as PlatSocket_Recv.
 */
int PlatSocket_RecvKeepingSockets(PlatSocket s, void *buffer, int length, uint64_t tag);
/*
 * The far end of a local socket pair went to process pid: sends on s
 * carry the duplicates made for that process (the kernel reports this
 * process as the peer of a pair it made). Forgotten when s is closed.
 */
void PlatSocket_SetPeerProcess(PlatSocket s, uint32_t pid);
uint64_t PlatSocket_NewArrivalTag(void);
void PlatSocket_DropArrived(uint64_t tag);

/* The Winsock error for a host errno value of a socket call. */
uint32_t PlatSocket_ErrorFromErrno(int posixErrno);
