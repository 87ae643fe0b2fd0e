/*
 * netHost.h --
 *
 *    The host network back end of the virtual network adapters: an
 *    EthernetBackend (ethernet.h) that connects an adapter to a host network
 *    through a port of platform/platHostNet.h, and the replay back end that
 *    stands in for it while a recording is replayed.
 *
 *    Life of one adapter's back end:
 *
 *       closed --NetHost_Open--> open (port, network, registration,
 *              notifications) --NetBackend_Close--> closed
 *
 *    While open the link follows the port's events through the debouncing
 *    machine below (bit value 1 of a state: link up; 4 and 5 settled).
 *    "arm d" removes the link timer and registers it once after delay d
 *    (first to fourth: settings F-I); "note" keeps the event id.
 *
 *       state  down event         up event                     timer
 *       0      note               2                            4
 *       1      3, note            -                            5
 *       2      0, note            -                            6, arm 2nd
 *       3      note               same id: 1; else 2, arm 1st  7, arm 4th
 *       4      note               6, arm 2nd                   -
 *       5      7, arm 4th, note   -                            -
 *       6      4, stop, note      -                            1, arm 3rd
 *       7      note               same id: 5, stop;            0, arm 1st
 *                                 else 2, stop, arm 1st
 *
 *    When the up bit changes, receive notifications follow it and the
 *    adapter hears of it (NetBackend_SignalLinkChange). Checkpoint phases 1
 *    and 6 bracket a quiet period: no notifications, no port events; a
 *    timer that fires in between runs again at phase 6.
 *
 *    Locks: every operation runs under the adapter's device lock (the
 *    layer's caller holds it, and poll callbacks are registered with it);
 *    the receive-ready callback takes it without waiting and skips a turn
 *    when it is busy.
 */
#pragma once

#include <cstdint>

#include "qor/ethernet/ethernet.h"

struct NetFrame;
struct HostNetPort;

/* The back end's per-adapter counters. */
struct NetHostCounters {
   uint64_t framesSent;
   uint64_t framesReceived;
   uint64_t sendErrors;
   uint64_t receiveErrors;
   uint64_t bytesSent;
   uint64_t bytesReceived;
};

/* Results of the segment-list operations. */
enum {
   NETHOST_GUEST_FAULT = -2,   /* a guest segment could not be mapped */
   NETHOST_TOO_LONG = -4,      /* the gathered frame exceeds the scratch buffer */
   NETHOST_REPLAY_NO_MAC = -6, /* the replay back end programs no address */
   NETHOST_SCRATCH = 1604,
   NETHOST_MIN_FRAME = 60,
   NETHOST_FCS = 4,
};

/* Adds the host back end / the replay back end at the head of the layer's list. */
void NetBackend_Register(void);
void NetReplay_Register(void);
void NetHost_Unregister(void);
void NetReplay_Unregister(void);
/* The power-on step: both tables join the list (the replay one at the head); off removes them. */
bool NetHost_PowerOn(void);
void NetHost_PowerOff(void);

/* The table's operations (the layer calls them; tests may too). */
bool NetHost_Open(EthernetAdapter *adapter, void *deviceData);
void NetBackend_Close(EthernetAdapter *adapter);
/* 0, or -1 when refused (a reserved address under the MAC check, or the port refused). */
int NetHost_SetMac(EthernetAdapter *adapter, const uint8_t mac[6]);
/* One frame: bytes sent, 0 when dropped or not connected. */
int NetBackend_SendFrame(EthernetAdapter *adapter, const uint8_t *data, uint32_t length);
/* One frame into buffer of maximum bytes: bytes (padded, with the check-sequence slot), 0, < 0. */
int NetBackend_ReceiveFrame(uint32_t maximum, EthernetAdapter *adapter, uint8_t *buffer);
/* Segment lists (NetFrame of qor/ethernet/netBackend.h): sent bytes, 0, -2 or -4. */
int NetBackend_SendFromGuest(EthernetAdapter *adapter, const NetFrame *segments);
/* Received bytes scattered over the segments, 0 or -2. */
int NetBackend_ReceiveToGuest(EthernetAdapter *adapter, const NetFrame *segments);
void NetBackend_Drain(EthernetAdapter *adapter);
bool NetHost_SetPolling(EthernetAdapter *adapter, bool on);
bool NetHost_LinkUp(EthernetAdapter *adapter);
/* 0, the removal's result, or phase - 6 for phases other than 1 and 6. */
int NetBackend_CheckpointPhase(EthernetAdapter *adapter, int32_t phase);

/* Poll callbacks (data: the adapter). */
void NetBackend_OnReceiveReady(void *adapter);
void NetBackend_OnPortEvent(void *adapter);
void NetBackend_LinkTimer(void *adapter);

/* Inspection: the link state (0-7), the counters, the port (NULL when closed). */
int NetHost_LinkState(const EthernetAdapter *adapter);
NetHostCounters NetHost_GetCounters(const EthernetAdapter *adapter);
HostNetPort *NetHost_Port(const EthernetAdapter *adapter);

/*
 * While a recording is replayed: takes the adapter's connection (the
 * network name's last component, the kind); a host-only connection also
 * attaches a port of the named host network, held until the close, and
 * fails (with a message) when it cannot.
 */
bool NetReplay_Open(EthernetAdapter *adapter, void *deviceData);
void NetReplay_Close(EthernetAdapter *adapter);
/* The replay's set-MAC: NETHOST_REPLAY_NO_MAC, always. */
int NetReplay_SetMac(EthernetAdapter *adapter, const uint8_t mac[6]);
