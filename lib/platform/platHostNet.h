/*
 * platHostNet.h --
 *
 *    The host's virtual network as the VM process's network back end sees
 *    it: a port per adapter, opened on a named host network. Two kinds of
 *    network stand behind a name (its last '/' or '\' component):
 *
 *    - a socket "$PELQAR_ROOT/networks/<name>": a SOCK_SEQPACKET connection,
 *      one packet per message, the first byte its tag (HOSTNET_PKT_*): a
 *      frame, a 64-byte link event record, the network's type (4 bytes,
 *      little endian; the network sends it first) or a MAC record the port
 *      sends. The form where no TAP device can be had, and of tests.
 *    - otherwise a TAP interface of that name ("/dev/net/tun", IFF_TAP |
 *      IFF_NO_PI, non-blocking; created when absent and the process may).
 *      Link events are the interface's carrier changes read from rtnetlink.
 *      The MAC record selects the frames delivered (its address, broadcast
 *      and multicast; all in promiscuous mode or before a record is set).
 *
 *    Types (HostNet_QueryType): 2 a TAP that could be attached, 0 a name
 *    that cannot be one, 256 when "/dev/net/tun" is missing; a socket
 *    network answers the type it sends.
 *
 *    Threading: a port is used by one thread at a time (the caller's lock).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platEvent.h"

struct HostNetPort;

enum {
   HOSTNET_PKT_FRAME = 'F',
   HOSTNET_PKT_EVENT = 'E',
   HOSTNET_PKT_TYPE = 'T',
   HOSTNET_PKT_MAC = 'M',
};

enum {
   HOSTNET_TYPE_NONE = 0,
   HOSTNET_TYPE_TAP = 2,
   HOSTNET_TYPE_NO_DRIVER = 256,
   HOSTNET_EVENT_SIZE = 64,     /* flag word at 12, 0 at 16, id at 20, up flag at 24 */
   HOSTNET_EVENT_LINK = 1,      /* the flag word's bit of a link event */
   HOSTNET_MAX_FRAME = 1604,
};

/* The MAC record: flags (1 = valid), the address, the adapter's option byte, promiscuous. */
struct HostNetMacRecord {
   uint32_t flags;
   uint8_t mac[6];
   uint8_t option;
   uint8_t promiscuous;
};

/* The adapter's parameters (what the port keeps for its notifications). */
struct HostNetParams {
   uint32_t kind;
   uintptr_t lock;
   uint32_t count;
   uint32_t bit;
   PlatHandle eventHandle;
};

HostNetPort *HostNet_CreatePort(void);
void HostNet_FreePort(HostNetPort *port);

/* Opens the named network on the port; false (errno set) when it cannot be named. */
bool HostNet_OpenNetwork(HostNetPort *port, const char *name);
bool HostNet_IsOpen(const HostNetPort *port);
/* The network's type (HOSTNET_TYPE_*, or what a socket network sent); false on an error. */
bool HostNet_QueryType(HostNetPort *port, uint32_t *type);
void HostNet_CloseNetwork(HostNetPort *port);
/* The extra attach step: true when the network has a working queue. */
bool HostNet_Attach(HostNetPort *port);

bool HostNet_SetOptions(HostNetPort *port, uint32_t options);
uint32_t HostNet_GetOptions(const HostNetPort *port);
bool HostNet_SetControl(HostNetPort *port, uint32_t value);

/*
 * A handle signalled while frames wait (0 when closed): tied to the TAP
 * queue, or for a socket network set while frames it took out of the
 * socket are queued. The port owns it.
 */
PlatHandle HostNet_FrameHandle(const HostNetPort *port);
/*
 * A handle to watch for link events (0 when there is none): tied to the
 * rtnetlink socket of a TAP, or to a socket network's socket (reading its
 * events also queues the frames behind them). The port owns it.
 */
PlatHandle HostNet_EventHandle(const HostNetPort *port);

bool HostNet_Register(HostNetPort *port, const HostNetParams *params);
void HostNet_Unregister(HostNetPort *port);

/* One link event into buffer (up to size bytes): its length, 0 when none waits. */
int HostNet_ReadEvent(HostNetPort *port, uint8_t *buffer, size_t size);
/* Sends one frame: its length, or -1. */
int HostNet_Send(HostNetPort *port, const void *data, size_t length);
/*
 * Receives one frame of at most maximum bytes: its length, 0 when none
 * waits (or the next one is longer than maximum: it stays queued), -1 on
 * an error.
 */
int HostNet_Receive(HostNetPort *port, void *buffer, size_t maximum);
/* Whether a frame waits (frames behind events are taken out of a socket network first). */
bool HostNet_HasFrame(HostNetPort *port);
/* Hands the port the MAC record; false with *report set when the caller should report it. */
bool HostNet_SetMac(HostNetPort *port, const HostNetMacRecord *record, bool *report);
