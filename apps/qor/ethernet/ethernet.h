/*
 * ethernet.h --
 *
 *    The host side of the virtual network adapters: each adapter's MAC
 *    address (checked or generated from the machine's UUID, written back to
 *    the configuration and published in VMDB), its connection (the host
 *    network it joins), the registered network backends that take it, and
 *    the forwarding of receive mode, MAC, multicast filter and frames, with
 *    filter chains and traffic counters.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceDesc;
struct DevStatusEntry;
struct UserRecMutex;
struct EthernetAdapter;

/* A frame handed across the layer. */
struct EthernetFrame {
   uint8_t *data;
   size_t length;
};

/* The device's side, copied at start. */
struct EthernetHostDesc {
   DeviceDesc *device;       /* the device of the status entry; may be NULL */
   UserRecMutex *lock;       /* the device's lock (the statistics callback runs under it) */
   void *data;               /* the device's own data */
};

/* A registered network backend. */
struct EthernetBackend {
   bool (*probe)(EthernetAdapter *adapter, void *deviceData);
   void (*release)(EthernetAdapter *adapter);
   void (*setRxMode)(EthernetAdapter *adapter, uint32_t mode);
   /* 0 when taken; a back end's refusal (< 0) reaches Ethernet_SetMac's caller. */
   int (*setMac)(EthernetAdapter *adapter, const uint8_t mac[6]);
   void (*setMulticast)(EthernetAdapter *adapter, const uint32_t filter[2]);
   int (*transmit)(EthernetAdapter *adapter, EthernetFrame *frame);
   int (*receive)(EthernetAdapter *adapter, EthernetFrame *frame);
   int (*op1)(EthernetAdapter *adapter, void *arg);   /* a segment list to send; may be NULL */
   int (*op2)(EthernetAdapter *adapter, void *arg);
   int (*op3)(EthernetAdapter *adapter, void *arg);
   void (*stop)(void);       /* called last at teardown; may be NULL */
   EthernetBackend *next;    /* the layer's list, newest first */
};

/* A filter: sees a frame before the backend (transmit) or its result (receive). */
struct EthernetFilter {
   int32_t priority;
   int (*callback)(EthernetAdapter *adapter, EthernetFrame *frame, int result, void *data);
   void *data;
   EthernetFilter *next;
};

/* The connection's shared status: connected, traffic seen, frames moved. */
struct EthernetPortStatus {
   bool connected;
   bool activity;
   uint32_t frames;
};

enum { ETH_COUNTER_TX_FRAMES, ETH_COUNTER_RX_FRAMES, ETH_COUNTER_COUNT = 6 };

struct EthernetAdapter {
   int32_t number;
   uint8_t configuredMac[6];
   uint8_t currentMac[6];
   uint32_t multicast[2];
   uint32_t rxMode;
   char *name;
   bool noPromisc;
   bool macCheck;
   bool thirdFlag;
   bool linkFlag;
   bool spareFlag;
   DevStatusEntry *status;
   uint32_t counters[ETH_COUNTER_COUNT];
   EthernetFilter *txFilters;
   EthernetFilter *rxFilters;
   EthernetHostDesc host;
   EthernetBackend *backend;
   bool statsTimer;
   void *recorder;           /* the execution recorder's handle of the adapter; may be NULL */
   int32_t recorderNumber;
   /* Kept for and by the host network back end (netHost.h). */
   uint8_t hostOptions[4];   /* accept all, yield after send, keep check sequence, MAC check */
   bool ownSourceCheck;      /* outgoing frames must carry the adapter's address as source */
   EthernetPortStatus portStatus;
   void *backendState;       /* the claiming back end's own state; NULL when none */
};

/*
 * The network back end's per-adapter traffic setters; a missing one fails.
 *
 * Filled by the host network back end (netHost.cpp) and set by NetHost_PowerOn;
 * tests put a double in.
 */
struct EthernetTrafficOps {
   bool (*setTxLimit)(int32_t adapter, int32_t limit);
   bool (*setRxLimit)(int32_t adapter, int32_t limit);
   bool (*setLoss)(int32_t adapter, int32_t rate, int32_t burst);
   bool (*setLatency)(int32_t adapter, int32_t min, int32_t max);
};
/* Installs the setters (copied; NULL removes them). */
void Ethernet_SetTrafficOps(const EthernetTrafficOps *ops);
/* The installed setters (every one NULL when none are installed). */
const EthernetTrafficOps *Ethernet_GetTrafficOps(void);

/*
 * The execution recorder's hooks of the adapters, each given the handle
 * the recorder returned when the adapter registered with it (NULL when it
 * did not). Every member may be NULL (nothing is decided or adjusted).
 * While the machine replays outside a checkpoint restore, replayClaim
 * decides first (false: no backend takes the adapter); while it records
 * and is not stopping, claimed hears the outcome; released hears a release
 * that keeps no state, outside a replay and a stop; transmit and receive
 * adjust a frame's result while the machine records or replays.
 *
 * Filled by nobody in the running process (the empty table of ethernet.cpp);
 * Ethernet_SetRecorderOps puts one in only for tests.
 */
struct EthernetRecorderOps {
   bool (*replayClaim)(void *handle, EthernetAdapter *adapter);
   void (*claimed)(void *handle, EthernetAdapter *adapter, bool taken);
   void (*released)(void *handle, EthernetAdapter *adapter);
   int (*transmit)(void *handle, EthernetAdapter *adapter, EthernetFrame *frame, int result);
   int (*receive)(void *handle, EthernetAdapter *adapter, EthernetFrame *frame, int result);
};
/* Installs the hooks (copied; NULL removes them). */
void Ethernet_SetRecorderOps(const EthernetRecorderOps *ops);

/* The host's network-name mapper: false when the name cannot be mapped. */
typedef bool (*EthernetNameMapperFn)(const char *name, char *out, size_t size);
void Ethernet_SetNameMapper(EthernetNameMapperFn fn);

/* Where the periodic counters go before they are cleared (NULL: the log). */
typedef void (*EthernetStatsFn)(const EthernetAdapter *adapter);
void Ethernet_SetStatsReporter(EthernetStatsFn fn);

bool Ethernet_Init(EthernetAdapter *adapter, int32_t n, const EthernetHostDesc *host,
                   uint8_t mac[6]);
void Ethernet_Destroy(EthernetAdapter *adapter);

bool Ethernet_ReadMac(EthernetAdapter *adapter);
bool Ethernet_GetConfiguredMac(int32_t n, uint8_t mac[6]);

bool Ethernet_GetConnection(int32_t n, char *display, size_t displaySize, char *name,
                            size_t nameSize, uint32_t *kind);

void Ethernet_RegisterBackend(EthernetBackend *backend);
void Ethernet_UnregisterBackend(EthernetBackend *backend);
bool Ethernet_ClaimBackend(EthernetAdapter *adapter, void *deviceData);
void Ethernet_ReleaseBackend(EthernetAdapter *adapter, bool keep);
bool Ethernet_HasBackend(const EthernetAdapter *adapter);

void Ethernet_SetRxMode(EthernetAdapter *adapter, uint32_t mode);
/* The back end's answer (0 without a back end or its operation). */
int Ethernet_SetMac(EthernetAdapter *adapter, const uint8_t mac[6]);
void Ethernet_SetMulticast(EthernetAdapter *adapter, const uint32_t filter[2]);
int Ethernet_Transmit(EthernetAdapter *adapter, EthernetFrame *frame);
/*
 * A frame of length bytes in all as the back end's segment list (its op1
 * reads the segments in place: guest memory mapped, several segments
 * gathered by the back end), counted as Ethernet_Transmit counts. Answers
 * ETH_NO_LIST, touching nothing, when the list cannot go to the back end
 * as it is: it has no list operation, or a transmit filter or the
 * recorder must see the bytes; the caller then gathers the frame for
 * Ethernet_Transmit.
 */
int Ethernet_TransmitList(EthernetAdapter *adapter, void *segments, size_t length);
int Ethernet_Receive(EthernetAdapter *adapter, EthernetFrame *frame);
int Ethernet_Op1(EthernetAdapter *adapter, void *arg);
int Ethernet_Op2(EthernetAdapter *adapter, void *arg);
int Ethernet_Op3(EthernetAdapter *adapter, void *arg);

EthernetAdapter *Ethernet_AddFilter(int32_t n, bool transmit, EthernetFilter *entry);
void Ethernet_RemoveFilter(EthernetAdapter *adapter, bool transmit, EthernetFilter *entry);

/* Runs the statistics callback once (what the periodic timer does). */
void Ethernet_ReportStats(EthernetAdapter *adapter);

/* ---- Names and addresses (the rules the layer applies; tests call them) ---- */

/* Kind of a network name (ETH_KIND_*); the number after its prefix, else -1. */
uint32_t Ethernet_NetworkKind(const char *name);
int32_t Ethernet_NetworkNumber(const char *name);
/* Whether the address is valid for the type ("static", "generated", "zendo"). */
bool Ethernet_CheckAddress(int32_t n, const uint8_t mac[6], const char *type);
/* "xx:xx:xx:xx:xx:xx" into out (18 bytes) / six hexadecimal byte values out of text. */
void Ethernet_FormatMac(const uint8_t mac[6], char out[18]);
bool Ethernet_ParseMac(const char *text, uint8_t mac[6]);
