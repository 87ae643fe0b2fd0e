/*
 * pvnic.h --
 *
 *    The paravirtual personality of the legacy Ethernet adapter
 *    (legacyNic.h): eighteen I/O ports at the unit's base + 0x24, and
 *    rings that the guest driver keeps in a driver-data area of its own
 *    memory, whose address and length it writes to the ports.
 *
 *    States:
 *
 *       disabled --length port, non-zero length: Pvnic_Start--> enabled
 *       enabled --address port, switch, stop: Pvnic_Stop--> disabled
 *       enabled --teardown: Pvnic_Shutdown--> disabled
 *       enabled --quiesce (phase 1)--> enabled, unmapped
 *       enabled, unmapped --resume/restore: Pvnic_MapDriverData--> enabled
 *
 *    A start whose driver data is not valid guest memory, or whose rings
 *    do not lie inside it, is refused and the personality stays disabled.
 *
 *    Everything runs under the unit lock; the poll callback only tries it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/deviceCore/irq.h"

struct CheckpointCtx;
struct GuestMemMapping;
struct NetBackend;
struct NetBackendCallbacks;
struct NetFrame;
struct UserRecMutex;

enum {
   PVNIC_MAGIC = 0xFABCD321u,
   PVNIC_PORT_MAGIC_VALUE = 0xBABE864Fu,
   PVNIC_STATE_LINK = 1,
   PVNIC_STATE_ENABLED = 2,
   PVNIC_IRQ_PENDING = 1,
   PVNIC_IRQ_DISABLED = 2,
   PVNIC_TX_DESC = 64,
   PVNIC_RX_DESC = 24,
   PVNIC_TX_ENTRIES = 6,
   PVNIC_CHANNEL_BODY = 4,
   PVNIC_MSG_FILTER = 1,
   PVNIC_MSG_MULTICAST = 2,
   PVNIC_MSG_PORTS_ON = 0,
   PVNIC_MSG_PORTS_OFF = 1,
   PVNIC_OWNER_DEVICE = 2,
   PVNIC_OWNER_READING = 3,
   PVNIC_OWNER_DRIVER = 0,

   /* Port offsets from the paravirtual base. */
   PVNIC_PORT_ADDRESS = 0x00,
   PVNIC_PORT_LENGTH = 0x04,
   PVNIC_PORT_KICK = 0x08,
   PVNIC_PORT_MAC = 0x10,
   PVNIC_PORT_MAGIC1 = 0x18,
   PVNIC_PORT_MAGIC2 = 0x1C,
   PVNIC_PORT_STATUS = 0x20,
   PVNIC_PORT_PERMANENT_MAC = 0x28,

   /* Driver-data offsets. */
   PVNIC_DD_RX1_SIZE = 0x04,
   PVNIC_DD_RX2_SIZE = 0x0C,
   PVNIC_DD_FILTER = 0x18,
   PVNIC_DD_MULTICAST = 0x1C,
   PVNIC_DD_HIGH_RATE = 0x24,
   PVNIC_DD_TX_SIZE = 0x28,
   PVNIC_DD_TX_COALESCE = 0x38,
   PVNIC_DD_POLL = 0x3C,
   PVNIC_DD_RX1_OFFSET = 0x6C,
   PVNIC_DD_RX2_OFFSET = 0x70,
   PVNIC_DD_TX_OFFSET = 0x74,
   PVNIC_DD_MIN_LENGTH = 0x78,
};

#define PVNIC_SHARED_NAME "legacyNic.pvUnits"
#define PVNIC_CHANNEL_NAME_FMT "ethernet%d.pv"
#define PVNIC_SETTING_WORD_FMT "ethernet%d.pvWord%d"

/* The per-unit record read by the monitor (44 bytes, layout fixed). */
struct PvnicShared {
   uint32_t words[3];           // 0x00-0x08: per-unit settings
   uint32_t word0C;             // 0x0C
   uint32_t line;               // 0x10
   uint32_t irqFlags;           // 0x14
   uint32_t word18;             // 0x18
   uint32_t word1C;             // 0x1C
   uint16_t word20;             // 0x20
   uint16_t pad22;
   uint32_t irqLevel;           // 0x24: the interrupt state's level, for the monitor
   uint32_t pad28;
};
static_assert(sizeof(PvnicShared) == 44, "the paravirtual shared record is 44 bytes");
static_assert(offsetof(PvnicShared, irqFlags) == 0x14 && offsetof(PvnicShared, word20) == 0x20,
              "the paravirtual shared record's layout");

struct PvnicRing {
   uint8_t *host;
   uint32_t next;
   uint32_t size;
};

struct PvnicState {
   uint32_t magic;
   uint16_t ioBase;
   uint8_t mac[6];
   uint8_t multicast[8];
   uint32_t filter;
   uint8_t permanentMac[6];
   uint32_t ddAddress;
   uint32_t ddLength;
   uint8_t *dd;
   PvnicRing rx1, rx2, tx;
   GuestMemMapping *mapping;
   uint32_t state;
   uint16_t channel;
   int32_t unit;
   /* Interrupt-rate fields. */
   uint32_t txCount, txRate, passCount, passRate;
   bool txCoalescing;
   uint32_t txBatchLimit;
   bool rxCoalescing;
   uint32_t rxCoalesce;
   uint32_t rxBatchLimit;
   bool overflowLogged;
   UserRecMutex *lock;
   NetBackend *backend;
   PvnicShared *shared;
   IrqState *irq;
   bool active;                 // in the rate control's table
   uint8_t *connection;         // the unit's connection block
};

bool Pvnic_Init(PvnicState *st, int32_t unit, NetBackend *backend, uint32_t line,
                UserRecMutex *lock, const uint8_t mac[6], IrqState *irq);
void Pvnic_RegisterPorts(PvnicState *st, uint16_t base);
void Pvnic_UnregisterPorts(PvnicState *st, uint16_t base);
int Pvnic_AddressPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                      uint32_t direction, void *value);
int Pvnic_LengthPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                     uint32_t direction, void *value);
int Pvnic_KickPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                   uint32_t direction, void *value);
int Pvnic_MagicPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                    uint32_t direction, void *value);
int Pvnic_StatusPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                     uint32_t direction, void *value);
int Pvnic_MacPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                  uint32_t direction, void *value);
int Pvnic_PermanentMacPort(void *context, uint16_t port, uint32_t count, uint32_t size,
                           uint32_t direction, void *value);
void Pvnic_Start(PvnicState *st);
void Pvnic_Stop(PvnicState *st);
bool Pvnic_Shutdown(PvnicState *st);
bool Pvnic_MapDriverData(PvnicState *st);
uint32_t Pvnic_OnMessage(void *context, uint16_t code, void *body);
void Pvnic_UpdateFilter(PvnicState *st);
int Pvnic_Connect(PvnicState *st, bool connect, void *params, int *outFlag);
void Pvnic_OnLinkChange(void *context);
/* The personality's callbacks for the back end. */
void Pvnic_Callbacks(PvnicState *st, NetBackendCallbacks *out);
bool Pvnic_Enabled(const PvnicState *st);

/* ---- rings (pvnicRings.cpp) ---- */
uint32_t Pvnic_Transmit(PvnicState *st);
void Pvnic_SendFrame(const NetFrame *frame, NetBackend *backend, uint16_t flags,
                     uint32_t segmentSize);
void Pvnic_Receive(void *context);
void Pvnic_RaiseInterrupt(PvnicState *st);

/* ---- polling, rate control, checkpoint (pvnicRate.cpp) ---- */
bool Pvnic_ModuleInit(void);
void Pvnic_ActivateRate(PvnicState *st);
void Pvnic_DeactivateRate(PvnicState *st);
void Pvnic_PollTransmit(void *unused);
void Pvnic_RateTick(void *unused);
int Pvnic_OnRunState(CheckpointCtx *ctx, PvnicState *st);
bool Pvnic_Checkpoint(CheckpointCtx *ctx, PvnicState *st);
bool Pvnic_CheckpointAddress(CheckpointCtx *ctx, PvnicState *st);
