/*
 * legacyNic.h --
 *
 *    The legacy PCI Ethernet adapter: a PCI function with one I/O window
 *    holding the address PROM (base + 0x00-0x0F), the register data port
 *    RDP (+0x10), the register address port RAP (+0x10 + w), the RESET
 *    port (+0x10 + 2w) and the bus-configuration data port BDP
 *    (+0x10 + 3w), w the I/O width (2 word I/O, 4 double-word I/O), and,
 *    when enabled, the personality port (+0x20). The same function has a
 *    paravirtual personality (pvnic.h) whose ports replace all others
 *    but the personality port while it is active.
 *
 *    The monitor serves RDP itself while RAP selects CSR0 (CSR0 lives in
 *    the shared record below) and tells this side, by message on the
 *    unit's channel, which CSR is accessed (code 0x10) and what a CSR0
 *    write asked for (bits 0x20 double-word I/O, 0x02 initialise, 0x04
 *    start, 0x01 transmit demand, 0x08 stop); code 0x1000 is receive work.
 *
 *    Controller states (CSR0):
 *
 *       stopped (STOP) --INIT: Pcnet_Initialise--> initialised (IDON, STOP clear)
 *       any --STRT: message 0x04--> running (RXON/TXON as CSR15 allows)
 *       any --STOP: Pcnet_Stop, RESET read: Pcnet_ResetPortAccess--> stopped
 *
 *    Personalities: legacy (0x2934) --Pcnet_SetPersonality--> paravirtual
 *    (0x4392) and back; each switch stops the unit, moves the ports and
 *    carries the MAC address and multicast filter across.
 *
 *    Locks: every handler runs under the unit lock (rank 30), taken by
 *    the port and channel layers; the pending-transmit mask of the
 *    control record is set by the monitor's threads and cleared here only
 *    by atomic operations.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/network/pvnic.h"
#include "qor/ethernet/netBackend.h"
#include "qor/ethernet/netBackend.h"
#include "sync/userlock.h"

struct PciFunction;
struct SharedCell;
struct UserRecMutex;
struct GuestMemMapping;

enum {
   PCNET_MAX_UNITS = 10,
   PCNET_CODE_LEGACY = 0x2934,
   PCNET_CODE_PARAVIRTUAL = 0x4392,
   PCNET_MUTEX_RANK = 30,
   PCNET_CHIP_ID = 0x02621003,
   PCNET_BAR_SIZE = 0x80,
   PCNET_PERSONALITY_PORT = 0x20,
   PCNET_PV_PORT_OFFSET = 0x24,
   PCNET_CHANNEL_BODY = 12,

   /* Messages of the monitor. */
   PCNET_MSG_TDMD = 0x01,
   PCNET_MSG_INIT = 0x02,
   PCNET_MSG_STRT = 0x04,
   PCNET_MSG_STOP = 0x08,
   PCNET_MSG_CSR = 0x10,
   PCNET_MSG_DWIO = 0x20,
   PCNET_MSG_RECEIVE = 0x1000,
   /* Messages to the monitor. */
   PCNET_MSG_RATE = 2,

   /* CSR0 bits. */
   CSR0_INIT = 0x0001,
   CSR0_STRT = 0x0002,
   CSR0_STOP = 0x0004,
   CSR0_TDMD = 0x0008,
   CSR0_TXON = 0x0010,
   CSR0_RXON = 0x0020,
   CSR0_IENA = 0x0040,
   CSR0_INTR = 0x0080,
   CSR0_IDON = 0x0100,
   CSR0_TINT = 0x0200,
   CSR0_RINT = 0x0400,
   CSR0_MERR = 0x0800,
   CSR0_MISS = 0x1000,

   /* The data-port control word (shared 0x12). */
   PCNET_DATACTL_BASE = 0x200,
   PCNET_DATACTL_CSR0 = 0x800,
};

#define PCNET_DEVICE_NAME_FMT "ethernet%d"
#define PCNET_CHANNEL_NAME_FMT "ethernet%d.legacy"
#define PCNET_SHARED_NAME "legacyNic.units"
#define PCNET_SLOTS_NAME "legacyNic.slots"
#define PCNET_PRESENT_NAME "legacyNic.present"
#define PCNET_CONTROL_NAME "legacyNic.control"
#define PCNET_SETTING_PERSONALITY_PORT "ethernet%d.personalityPort"
#define PCNET_SETTING_NO_PV "legacyNic.noParavirtual"
#define PCNET_SETTING_UNIT_NO_PV "ethernet%d.noParavirtual"
#define PCNET_SETTING_VENDOR "legacyNic.pciVendorId"
#define PCNET_SETTING_DEVICE "legacyNic.pciDeviceId"
#define PCNET_SETTING_FLAG_MAC "legacyNic.flagNewMacOnRestore"

/* The per-unit record shared with the monitor (layout fixed). */
#pragma pack(push, 1)
struct PcnetShared {
   uint32_t reserved0;          // 0x00
   uint16_t channel;            // 0x04
   uint32_t csr0;               // 0x06
   uint32_t portsOnA;           // 0x0A: 0xFFFFFFFF while registered
   uint32_t portsOnB;           // 0x0E: 0 while registered
   uint16_t dataCtl;            // 0x12
   uint16_t csr3;               // 0x14
   uint16_t csr4;               // 0x16
   uint16_t csr112;             // 0x18
   uint16_t csr5;               // 0x1A
   uint16_t rxLength;           // 0x1C (CSR76)
   uint16_t pad1E;
   uint32_t swStyle;            // 0x20 (CSR58)
   uint32_t rxBase;             // 0x24
   uint32_t rxCurrent;          // 0x28
   uint32_t txBase;             // 0x2C
   uint32_t txCurrent;          // 0x30
   uint16_t txLength;           // 0x34 (CSR77)
   uint16_t pad36;
   uint32_t rxNext;             // 0x38
   uint32_t txNext;             // 0x3C
   uint8_t pad40[16];
   uint16_t ioBase;             // 0x50
   uint8_t pad52[44];
   uint8_t bcr22Low;            // 0x7E
   uint8_t bcr22High;           // 0x7F
   uint32_t word80;             // 0x80: 255 at creation
   uint8_t unit;                // 0x84
   uint8_t ioWidth;             // 0x85
   uint8_t txPolling;           // 0x86
   uint8_t pad87;
   uint32_t pad88;
   uint32_t txCoalesce;         // 0x8C
   uint32_t kickCount;          // 0x90
   uint32_t rapOffset;          // 0x94
   uint32_t pad98;
};
#pragma pack(pop)
static_assert(sizeof(PcnetShared) == 156, "the shared unit record is 156 bytes");
static_assert(offsetof(PcnetShared, csr0) == 0x06 && offsetof(PcnetShared, dataCtl) == 0x12 &&
                 offsetof(PcnetShared, swStyle) == 0x20 && offsetof(PcnetShared, ioBase) == 0x50 &&
                 offsetof(PcnetShared, word80) == 0x80 && offsetof(PcnetShared, txCoalesce) == 0x8C &&
                 offsetof(PcnetShared, rapOffset) == 0x94,
              "the shared unit record's layout");

/* The process's control record (48 bytes, layout fixed). */
struct PcnetControl {
   uint8_t pad[33];
   uint8_t monitorNotified;     // 33
   uint8_t pad2[2];
   uint32_t dataHandler;        // 36: the monitor's handler of RDP
   uint32_t pendingTx;          // 40: bit = unit, set by the monitor
   uint32_t coalesceTicks;      // 44
};
static_assert(sizeof(PcnetControl) == 48 && offsetof(PcnetControl, pendingTx) == 40,
              "the control record's layout");

/* The unit's slot in the named slot table (32 bytes). */
struct PcnetSlot {
   UserRecMutex lock;
   int32_t words[3];
};

/* A frame being assembled by the transmit path across kicks. */
struct PcnetTxAssembly {
   uint32_t count;              // entries so far (0: none)
   uint32_t overflow;
   uint32_t start;              // descriptor address of its STP
   NetFrameEntry entries[NETFRAME_MAX_ENTRIES];
};

struct PcnetDevice {
   DeviceDesc desc;             // first: the registry's callbacks reach the device
   PcnetSlot *slot;
   PcnetShared *s;
   PciFunction *pci;
   IrqState irq;
   uint32_t routing;
   char *name;
   uint8_t connection[50];
   NetBackend *backend;         // the back-end record, allocated with the unit
   PvnicState pv;
   SharedCell *rap;
   uint8_t prom[16];
   uint8_t padr[6];
   uint8_t ladrf[8];
   uint32_t iadr;
   uint16_t csr15, csr80, csr82, csr124;
   uint16_t bcr2, bcr4[4], bcr9, bcr16, bcr17, bcr18, bcr19, bcr21;
   uint32_t chipId;
   uint8_t pciHeader[64];
   /* Interrupt-rate fields. */
   uint32_t kickTotal;
   uint32_t txRate, rxCount, rxRate;
   bool txHigh, rxHigh;
   uint32_t rxCoalesce;
   uint32_t txBatch, rxBatch;
   /* Data path. */
   PcnetTxAssembly tx;
   uint32_t rxFrames;
   bool personalityPort;
   uint16_t personality;
   bool portsRegistered;
   uint16_t portsBase;
   uint8_t portsWidth;
   bool portsPv;
   bool restoring;              // a checkpoint restore runs: BAR writes move no ports
};

/* ---- unit, ports, personalities ---- */
bool Pcnet_CreateUnit(int32_t configIndex, int32_t unit, PcnetDevice **out);
PcnetDevice *Pcnet_NewDevice(int32_t unit);
void Pcnet_RegisterPorts(PcnetDevice *d);
void Pcnet_UnregisterPorts(PcnetDevice *d);
int Pcnet_AddressPromAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                            uint32_t direction, void *value);
int Pcnet_RapWrite(void *context, uint16_t port, uint32_t count, uint32_t size,
                   uint32_t direction, void *value);
int Pcnet_ResetPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                          uint32_t direction, void *value);
int Pcnet_PersonalityPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                                uint32_t direction, void *value);
uint32_t Pcnet_OnMessage(void *context, uint16_t code, void *body);
void Pcnet_SetPersonality(PcnetDevice *d, uint32_t code);
/* Gives the back end the callbacks of the current personality. */
void Pcnet_InstallCallbacks(PcnetDevice *d);
int Pcnet_Connect(DeviceDesc *desc, bool connect);
void Pcnet_Destroy(DeviceDesc *desc);
/* The unit of a number, NULL when none (tests and the rate control). */
PcnetDevice *Pcnet_Unit(int32_t unit);
/* The current RAP value. */
uint32_t Pcnet_Rap(const PcnetDevice *d);
/* The process's control record, NULL before the first unit. */
PcnetControl *Pcnet_Control(void);

/* ---- registers (legacyNicRegs.cpp) ---- */
/* The body of a CSR-access message. */
struct PcnetCsrMsg {
   uint32_t data;
   uint8_t pad[2];
   uint8_t size;
   uint8_t direction;           // 2 = read
   uint32_t pad2;
};
static_assert(sizeof(PcnetCsrMsg) == PCNET_CHANNEL_BODY, "the CSR message body");

void Pcnet_CsrAccess(uint32_t *data, PcnetDevice *d, uint32_t size, uint32_t direction);
int Pcnet_BcrAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                    uint32_t direction, void *value);
void Pcnet_Initialise(PcnetDevice *d);
void Pcnet_Stop(PcnetDevice *d);
void Pcnet_UpdateFilter(PcnetDevice *d);
uint32_t Pcnet_FilterFlags(PcnetDevice *d);
void Pcnet_UpdatePolling(PcnetDevice *d);
void Pcnet_SetPolling(bool on, PcnetDevice *d);
void Pcnet_UpdateRingPointers(PcnetDevice *d, bool receive, bool transmit);
void Pcnet_UpdateLed(PcnetDevice *d, uint32_t n);
void Pcnet_OnLinkChange(void *context);
/* The software style register for a written value (CSR58, BCR20). */
void Pcnet_WriteSwStyle(PcnetDevice *d, uint32_t value);

/* ---- data path (legacyNicDataPath.cpp) ---- */
void Pcnet_UpdateInterrupt(PcnetDevice *d);
void Pcnet_TxRingChanged(PcnetDevice *d);
void Pcnet_RxRingChanged(PcnetDevice *d);
void Pcnet_KickTransmit(void *context);
void Pcnet_KickReceive(void *context);
void Pcnet_DataPathTeardown(PcnetDevice *d);
bool Pcnet_CheckpointDataPath(CheckpointCtx *ctx, PcnetDevice *d);

/* ---- rate control, run states, checkpoint (legacyNicRate.cpp) ---- */
bool Pcnet_ModuleInit(void);
void Pcnet_ActivateRate(PcnetDevice *d);
void Pcnet_DeactivateRate(PcnetDevice *d);
void Pcnet_PollPending(void *unused);
void Pcnet_DrainPending(uint32_t mask);
void Pcnet_RateTick(void *unused);
int Pcnet_OnRunState(CheckpointCtx *ctx, void *data);
int Pcnet_Checkpoint(CheckpointCtx *ctx, void *data);
/* Whether the estimator is registered (tests). */
bool Pcnet_RateActive(void);
