/*
 * netBackend.h --
 *
 *    The network back-end interface of the virtual Ethernet adapters: one
 *    NetBackend record per adapter function (allocated by the adapter),
 *    over the Ethernet host layer (ethernet.h). Open starts the layer's
 *    adapter record and gives the configured or generated MAC address;
 *    connect claims the first registered EthernetBackend that accepts;
 *    filter flags, MAC and multicast hash, frames to transmit (a scatter
 *    list in guest memory or host buffers: handed on as the list when the
 *    back end takes lists, else gathered) and receive requests (one guest
 *    buffer) are forwarded through the layer.
 *
 *    States of a record:
 *
 *       closed --NetBackend_Open--> open --NetBackend_Connect--> connected
 *       connected --NetBackend_Disconnect--> open
 *       open or connected --NetBackend_Destroy--> closed
 *
 *    A connect without a registered back end that accepts fails; the
 *    record stays open (the adapter answers 202 and the guest sees the
 *    link down).
 *
 *    Back ends reach the adapter through the NetBackend_Signal* functions,
 *    which run the adapter's callbacks under the adapter's lock (a
 *    recursive lock: the caller may already hold it). A back end's
 *    optional control operation is EthernetBackend::op3 with a
 *    NetBackendControl argument (NETBACKEND_CTL_*); a back end without one
 *    has its link up, accepts interrupt-rate control, refuses transmit
 *    polling and ignores state changes.
 *
 *    Every call on a record runs under the adapter's lock, except the
 *    receive-pending flag, which back ends may set from any thread.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qor/ethernet/ethernet.h"

struct UserRecMutex;

/* Receive filter flags (NetBackend_SetFilter; 0 receives nothing). */
enum {
   NETBACKEND_FILTER_DIRECTED = 0x001,
   NETBACKEND_FILTER_BROADCAST = 0x002,
   NETBACKEND_FILTER_PROMISC = 0x008,
   NETBACKEND_FILTER_MULTICAST = 0x010,
   NETBACKEND_FILTER_ALLMULTI = 0x200,
};

/* Frame kinds (NetFrame::kind) and limits. */
enum {
   NETFRAME_GUEST = 1,           /* entries are guest-physical ranges */
   NETFRAME_HOST = 2,            /* entries are host buffers */
   NETFRAME_MAX_ENTRIES = 64,
   NETFRAME_MAX_BYTES = 65536,   /* a gathered frame larger than this is refused */
   NETFRAME_MIN_RECEIVE = 64,    /* a received frame is padded with zeros to this */
};

/*
 * Results of NetBackend_Transmit and NetBackend_Receive. Receive: > 0 the
 * bytes received, 0 the waiting frame did not fit the buffer (it is
 * dropped), -1 / -2 the waiting frames should be dropped, -3 / -5 nothing
 * to do now (no back end, nothing waiting). Transmit: >= 0 sent, < 0 not.
 */
enum {
   NETBACKEND_BAD_FRAME = -1,    /* an entry outside guest memory, too many entries or bytes */
   NETBACKEND_DROP = -2,
   NETBACKEND_NOTHING = -3,      /* = ETH_NO_BACKEND */
   NETBACKEND_NOT_NOW = -5,
};

struct NetFrameEntry {
   uint64_t guestAddress;        /* NETFRAME_GUEST */
   void *host;                   /* NETFRAME_HOST */
   uint32_t length;
};

struct NetFrame {
   uint16_t kind;
   uint16_t count;
   NetFrameEntry entries[NETFRAME_MAX_ENTRIES];
};

/* The adapter's callbacks; every function gets context and runs under lock. */
struct NetBackendCallbacks {
   void (*receivePossible)(void *context);   /* frames are waiting */
   void (*notify)(void *context);            /* the back end asks the monitor to look again */
   void (*transmitPossible)(void *context);  /* may be NULL */
   void (*linkChanged)(void *context);
   void *context;
   UserRecMutex *lock;                       /* may be NULL */
   uint32_t *rxCoalesce;                     /* the receive coalescing word; may be NULL */
};

/* The argument of a back end's control operation (EthernetBackend::op3). */
enum {
   NETBACKEND_CTL_LINK = 1,       /* answer 1 link up, 0 down */
   NETBACKEND_CTL_STATE = 2,      /* value: the checkpoint step (1, 5, 6, ...) */
   NETBACKEND_CTL_COALESCE = 3,   /* answer bit 0 when interrupt-rate control may be used */
   NETBACKEND_CTL_POLLING = 4,    /* value: on; answer 1 when transmit polling is on */
};
struct NetBackendControl {
   uint32_t code;
   int32_t value;
};

/* One adapter function's back-end record. */
struct NetBackend {
   EthernetAdapter adapter;       /* first: a back end's adapter pointer is the record */
   NetBackendCallbacks callbacks;
   bool open;
   bool connected;
   bool polling;
   std::atomic<bool> rxPending;   /* set by the back end, cleared when nothing is waiting */
};

/*
 * Opens the record for adapter index n: starts the layer's adapter and
 * writes its MAC address into mac. False (the record stays closed) when
 * the layer cannot start the adapter.
 */
bool NetBackend_Open(NetBackend *nb, int32_t n, const NetBackendCallbacks *callbacks,
                     uint8_t mac[6]);
/* Replaces the callback set. */
void NetBackend_SetCallbacks(NetBackend *nb, const NetBackendCallbacks *callbacks);
/* Attaches the first registered back end that accepts (parameters: its device data). */
bool NetBackend_Connect(NetBackend *nb, void *parameters);
void NetBackend_Disconnect(NetBackend *nb, int zero);
bool NetBackend_IsConnected(const NetBackend *nb);
/* Disconnects and closes; the record may be opened again or freed. */
void NetBackend_Destroy(NetBackend *nb);

/* The MAC address the configuration gives adapter n. */
bool NetBackend_GetConfiguredMac(int32_t n, uint8_t mac[6]);

void NetBackend_SetFilter(NetBackend *nb, uint32_t flags);
/* The back end's answer: 0, or < 0 when it refused the address (the record keeps it). */
int NetBackend_SetMac(NetBackend *nb, const uint8_t mac[6]);
/* The 8-byte hash filter, byte 0 first. */
void NetBackend_SetMulticast(NetBackend *nb, const uint8_t filter[8]);

/* Hands one frame (its entries gathered in order) to the back end. */
int NetBackend_Transmit(NetBackend *nb, const NetFrame *frame);
/*
 * Receives one waiting frame into the request's single entry (a guest
 * buffer for NETFRAME_GUEST, a host buffer for NETFRAME_HOST).
 */
int NetBackend_Receive(NetBackend *nb, const NetFrame *request);
/* Drops every waiting frame. */
void NetBackend_DropPending(NetBackend *nb);
/* Whether the back end signalled waiting frames that were not yet taken. */
bool NetBackend_RxPending(const NetBackend *nb);

/* Passes a checkpoint step to the back end. */
void NetBackend_StateChange(NetBackend *nb, int32_t step);
/* Bit 0 set when interrupt-rate control may be used (connected back ends only). */
uint32_t NetBackend_CanCoalesce(NetBackend *nb);
/* Asks the back end to poll for transmit work (or to stop); whether polling is on. */
bool NetBackend_SetPolling(NetBackend *nb, bool on);
/* The link: connected and the back end's link query absent or true. */
bool NetBackend_LinkUp(NetBackend *nb);

/* ---- for back ends (adapter is the one their operations were given) ---- */

/* The record of a layer adapter opened through NetBackend_Open. */
NetBackend *NetBackend_FromAdapter(EthernetAdapter *adapter);
/* Frames are waiting: sets the receive-pending flag and runs receivePossible. */
void NetBackend_SignalReceive(EthernetAdapter *adapter);
/* The link changed: runs linkChanged. */
void NetBackend_SignalLinkChange(EthernetAdapter *adapter);
/* Runs notify. */
void NetBackend_SignalNotify(EthernetAdapter *adapter);
/* Runs transmitPossible when the adapter has one. */
void NetBackend_SignalTransmit(EthernetAdapter *adapter);
