/*
 * gbeInt.h --
 *
 *    The gigabit Ethernet adapter's records and the operations its files
 *    share: the unit (GbeDevice), its functions (GbeFunction), the record
 *    each function shares with the monitor (GbeShared), the EEPROM image,
 *    the boot flash, the receive configuration and the rate state.
 *
 *    Locks: every operation below runs under the unit's lock (rank 60, in
 *    the unit's slot of the shared slot table), except the pending-transmit
 *    mask of the rate record, which the monitor sets from its own threads
 *    and the VM process only clears atomically.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/ethernet/netBackend.h"

struct CheckpointCtx;
struct PciFunction;
struct ReplayEvent;
struct UserRecMutex;

enum {
   GBE_MAX_UNITS = 10,
   GBE_MAX_FUNCTIONS = 20,
   GBE_SLOT_SIZE = 32,
   GBE_UNIT_AREA_SIZE = 280,
   GBE_RATE_RECORD_SIZE = 48,
   GBE_MSG_BODY = 16,
   GBE_REG_WINDOW_SIZE = 0x20000,
   GBE_REG_WORDS = 0x10000 / 4,         // the register file below the packet buffer
   GBE_PACKET_WORDS = 16384,
   GBE_EEPROM_WORDS = 64,
   GBE_EEPROM_SUM = 0xBABA,
   GBE_FLASH_IDLE = 0x1234,
   GBE_DEFAULT_FLASH_SIZE = 0x10000,
   GBE_BOOT_ROM_IMAGE = 6013,
   GBE_MAX_FRAME = 1522,
   GBE_TX_FRAME_MAX = 16384,            // a transmit frame in assembly stops growing here
};

/* Messages of the function's channel. */
enum {
   GBE_MSG_KICK = 0x1000,
   GBE_MSG_REG_MAPPED = 0xFB00,
   GBE_MSG_REG_UNMAPPED = 0xFB01,
   GBE_MSG_REG_ACCESS = 0xFB02,
   GBE_MSG_FLASH_MAPPED = 0xFB05,
   GBE_MSG_FLASH_UNMAPPED = 0xFB06,
   GBE_MSG_FLASH_ACCESS = 0xFB07,
   GBE_MSG_RATE_MODE = 0xFB08,
   GBE_MSG_ROM_MAPPED = 0xFB0A,
   GBE_MSG_ROM_UNMAPPED = 0xFB0B,
   GBE_DIR_READ = 1,
   GBE_DIR_WRITE = 2,
};

/* Register offsets (the family's mnemonics). */
enum : uint32_t {
   GBE_CTRL = 0x0000, GBE_STATUS = 0x0008, GBE_EECD = 0x0010, GBE_EERD = 0x0014,
   GBE_CTRL_EXT = 0x0018, GBE_FLA = 0x001C, GBE_MDIC = 0x0020, GBE_FCAL = 0x0028,
   GBE_FCAH = 0x002C, GBE_FCT = 0x0030, GBE_VET = 0x0038, GBE_ICR = 0x00C0, GBE_ITR = 0x00C4,
   GBE_ICS = 0x00C8, GBE_IMS = 0x00D0, GBE_IMC = 0x00D8, GBE_RCTL = 0x0100,
   GBE_FCTTV = 0x0170, GBE_TXCW = 0x0178, GBE_RXCW = 0x0180, GBE_TCTL = 0x0400,
   GBE_TIPG = 0x0410, GBE_AIT = 0x0458, GBE_LEDCTL = 0x0E00, GBE_PBA = 0x1000,
   GBE_FCRTL = 0x2160, GBE_FCRTH = 0x2168, GBE_RDBAL = 0x2800, GBE_RDBAH = 0x2804,
   GBE_RDLEN = 0x2808, GBE_RDH = 0x2810, GBE_RDT = 0x2818, GBE_RDTR = 0x2820,
   GBE_RXDCTL = 0x2828, GBE_RADV = 0x282C, GBE_RSRPD = 0x2C00, GBE_TXDMAC = 0x3000,
   GBE_TDBAL = 0x3800, GBE_TDBAH = 0x3804, GBE_TDLEN = 0x3808, GBE_TDH = 0x3810,
   GBE_TDT = 0x3818, GBE_TIDV = 0x3820, GBE_TXDCTL = 0x3828, GBE_TADV = 0x382C,
   GBE_TSPMT = 0x3830, GBE_RXCSUM = 0x5000, GBE_MTA = 0x5200, GBE_RAL = 0x5400,
   GBE_VFTA = 0x5600, GBE_WUC = 0x5800, GBE_WUFC = 0x5808, GBE_WUS = 0x5810,
   GBE_MANC = 0x5820, GBE_IPAV = 0x5838, GBE_IP4AT = 0x5840, GBE_IP6AT = 0x5880,
   GBE_WUPL = 0x5900, GBE_WUPM = 0x5A00, GBE_FFLT = 0x5F00, GBE_FFMT = 0x9000,
   GBE_FFVT = 0x9800, GBE_STATS = 0x4000, GBE_GPRC = 0x4074, GBE_GPTC = 0x4080,
   GBE_GORCL = 0x4088, GBE_GORCH = 0x408C, GBE_GOTCL = 0x4090, GBE_GOTCH = 0x4094,
   GBE_TORL = 0x40C0, GBE_TORH = 0x40C4, GBE_TOTL = 0x40C8, GBE_TOTH = 0x40CC,
   GBE_TPR = 0x40D0, GBE_TPT = 0x40D4,
};

/* Interrupt causes. */
enum : uint32_t {
   GBE_ICR_TXDW = 0x01, GBE_ICR_LSC = 0x04, GBE_ICR_RXT0 = 0x80,
};

/* The record each function shares with the monitor (layout fixed, 136 bytes). */
struct GbeShared {
   uint32_t txFactor;          // 0x00
   uint32_t kickCount;         // 0x04
   uint32_t pendingBit;        // 0x08
   uint16_t channel;           // 0x0C
   uint16_t pad0E;
   uint32_t flashPages;        // 0x10
   uint32_t monitorWords[4];   // 0x14-0x20
   uint32_t lockOffset;        // 0x24
   uint32_t pad28[8];          // 0x28-0x44
   uint32_t ioAddr;            // 0x48
   uint32_t word4C;            // 0x4C
   uint32_t word50;            // 0x50
   uint16_t word54;            // 0x54
   uint16_t pad56;
   uint32_t status;            // 0x58
   uint32_t icr;               // 0x5C
   uint32_t ims;               // 0x60
   uint32_t rdt;               // 0x64
   uint32_t rdh;               // 0x68
   uint32_t tdt;               // 0x6C
   uint32_t intrDelay;         // 0x70
   uint8_t delayArmed;         // 0x74
   uint8_t pad75[3];
   uint32_t intrDelay2;        // 0x78
   uint32_t delayCleared;      // 0x7C
   uint64_t armedTime;         // 0x80
};
static_assert(sizeof(GbeShared) == 136, "the shared function record is 136 bytes");
static_assert(offsetof(GbeShared, ioAddr) == 0x48 && offsetof(GbeShared, status) == 0x58 &&
                 offsetof(GbeShared, intrDelay) == 0x70 && offsetof(GbeShared, armedTime) == 0x80,
              "the shared function record's layout");

/* A unit's part of the function area: header and two records. */
struct GbeUnitArea {
   uint32_t slotOffset;
   uint32_t functionCount;
   GbeShared functions[2];
};
static_assert(sizeof(GbeUnitArea) == GBE_UNIT_AREA_SIZE, "a unit's part is 280 bytes");

/* The process's interrupt-rate control record (48 bytes, shared). */
struct GbeRateRecord {
   uint32_t words[4];
   uint32_t copiedWord;        // 16
   uint32_t zero20;            // 20
   uint32_t pad24[2];
   std::atomic<uint32_t> pendingMask;   // 32: bit = global index, set by the monitor
   uint32_t coalesceTicks;     // 36
   uint8_t pad40;
   uint8_t notified;           // 41
   uint8_t pad42[6];
};
static_assert(sizeof(GbeRateRecord) == GBE_RATE_RECORD_SIZE, "the rate record is 48 bytes");

/* The receive configuration rebuilt by every filter update (layout fixed, 152 bytes). */
struct GbeRxConfig {
   uint32_t flags;             // 0x00
   uint32_t maxFrame;          // 0x04
   uint32_t bufferSize;        // 0x08
   uint32_t csumStart;         // 0x0C
   uint8_t multicast[16][6];   // 0x10
   uint32_t multicastCount;    // 0x70
   uint32_t offsetBit;         // 0x74
   uint8_t hash[8];            // 0x78
   uint8_t unicast[6];         // 0x80
   uint8_t mtaNonZero;         // 0x86
   uint8_t haveUnicast;        // 0x87
   uint8_t selective;          // 0x88
   uint8_t vlanFilter;         // 0x89
   uint8_t cfiEnable;          // 0x8A
   uint8_t cfi;                // 0x8B
   uint8_t vlanMode;           // 0x8C
   uint8_t stripCrc;           // 0x8D
   uint8_t ipCsum;             // 0x8E
   uint8_t ip6Csum;            // 0x8F
   uint8_t tcpCsum;            // 0x90
   uint8_t pad[7];
};
static_assert(sizeof(GbeRxConfig) == 152, "the receive configuration is 152 bytes");

/* The EEPROM model: the image and the three-wire bit interface. */
struct GbeEeprom {
   uint16_t words[GBE_EEPROM_WORDS];
   uint8_t cs, sk, dataOut;
   uint8_t phase;              // 0 waiting for start bit, 1 opcode and address, 2 data out, 3 ignoring
   uint32_t shiftIn;
   uint32_t bitsIn;
   uint16_t shiftOut;
   uint32_t bitsOut;
   uint32_t address;
};

struct GbeFlash {
   uint8_t *image;             // NULL when no function has flash
   uint32_t size;
   uint32_t state;
   bool writable;
};

struct GbeRateState {
   uint32_t kicks;
   uint32_t txRate;
   uint32_t rxRate;
   uint32_t averages[4];
   uint32_t counters[4];
   uint32_t rxCount;
   uint32_t rxAverage2;
   uint32_t rxCounter2;
   bool txHigh;
   bool rxHigh;
   uint32_t rxCoalesce;        // 1 at creation; 0xFFFF pinned during a checkpoint
   uint8_t rxMode;
   uint32_t batch;
   uint32_t one;
};

struct GbeDevice;

struct GbeFunction {
   GbeDevice *device;
   uint32_t number;
   uint32_t global;
   bool regMapped;
   uint64_t regBase;
   bool flashMapped;
   uint64_t flashBase;
   bool romMapped;
   uint64_t romBase;
   uint16_t ioBase;
   GbeShared *shared;
   NetBackend *net;
   bool connected;
   GbeRxConfig rx;
   bool rxEnabled;
   bool txEnabled;
   GbeRateState rate;
   bool hasFlash;
   uint8_t config[256];        // PCI configuration space
   PciFunction *pci;
   IrqState irq;
   uint32_t reg[GBE_REG_WORDS];
   uint32_t ffmtPrev[128];
   uint32_t ffvtPrev[128];
   uint16_t phy[32];
   uint32_t *packet;           // GBE_PACKET_WORDS words, allocated on first access
   ReplayEvent *delayEvent;
   bool imcLogged;
   /* Data path: a transmit frame in assembly and the receive batch. */
   uint8_t txFrame[GBE_TX_FRAME_MAX];
   uint32_t txLength;
   uint32_t rxBatched;
   uint16_t channel;
};

struct GbeDevice {
   DeviceDesc desc;
   UserRecMutex *lock;         // in the unit's slot
   uint8_t *slot;
   char *name;
   uint8_t *connectBlock;      // 50 zeroed bytes
   int32_t unit;
   bool flag1, flag2;
   bool dual;
   GbeEeprom eeprom;
   GbeFlash flash;
   GbeUnitArea *area;
   uint32_t functionCount;
   GbeFunction functions[2];
};

/* Global settings (Gbe_ReadSettings). */
struct GbeSettings {
   bool noRateControl;
   bool rxMode;
   uint32_t coalesceUs;
   bool noMonitorNotify;
   uint32_t txThreshold;
   uint32_t txFactor;
   uint32_t rxThreshold;
   uint32_t rxCoalesce;
   uint32_t batch;
   uint32_t ratePeriod;
};
extern GbeSettings gbeSettings;
extern GbeRateRecord *gbeRate;

/* Register file helpers. */
inline uint32_t &GbeReg(GbeFunction *f, uint32_t offset) { return f->reg[offset / 4]; }
inline uint32_t GbeRegValue(const GbeFunction *f, uint32_t offset) { return f->reg[offset / 4]; }

/* gbeEeprom.cpp */
void GbeEeprom_Create(GbeEeprom *e, bool dual, bool flag, uint32_t flashSize);
void GbeEeprom_SetMac(GbeEeprom *e, const uint8_t mac[6]);
uint16_t GbeEeprom_ReadWord(const GbeEeprom *e, uint32_t address);
uint8_t GbeEeprom_Byte(const GbeEeprom *e, uint32_t byteOffset);
bool GbeEeprom_Request(GbeEeprom *e);
void GbeEeprom_Release(GbeEeprom *e);
void GbeEeprom_Clock(GbeEeprom *e, bool cs, bool sk, bool di);
bool GbeEeprom_DataOut(const GbeEeprom *e);
bool GbeEeprom_Checkpoint(CheckpointCtx *ctx, GbeEeprom *e);
/* Whether a function's flash is enabled by the image. */
bool GbeEeprom_FlashEnabled(const GbeEeprom *e, uint32_t function);
/* 1 << (16 + bits 10:9 of word 0x0F). */
uint32_t GbeEeprom_FlashSize(const GbeEeprom *e);

/* gbePhy.cpp */
uint16_t GbePhy_Read(GbeFunction *f, uint32_t reg, uint32_t address);
void GbePhy_Write(GbeFunction *f, uint16_t value, uint32_t reg, uint32_t address);
void GbePhy_PowerOn(GbeFunction *f);
void GbePhy_Reset(GbeFunction *f);
void GbePhy_Resolve(GbeFunction *f);
void Gbe_OnLinkChange(void *function);
bool Gbe_LinkUp(GbeFunction *f);

/* gbeRegs.cpp */
void Gbe_RegisterAccess(uint32_t offset, uint32_t size, uint32_t *data, GbeFunction *f,
                        uint32_t direction);
void Gbe_PowerOnReset(GbeFunction *f);
void Gbe_SoftReset(GbeFunction *f);
void Gbe_UpdateStatus(GbeFunction *f);

/* gbeFilter.cpp */
void Gbe_UpdateFilter(GbeFunction *f);
uint32_t Gbe_MulticastIndex(const uint8_t mac[6]);
int Gbe_Connect(GbeFunction *f, bool connect, const uint8_t *parameters);
int Gbe_OnConnect(DeviceDesc *desc, bool connect);

/* gbeRate.cpp */
bool Gbe_ReadSettings(void);
void Gbe_ArmDelayTimer(GbeFunction *f, uint32_t value);
void Gbe_DelayExpired(void *function);
void Gbe_ActivateRate(GbeFunction *f);
void Gbe_DeactivateRate(GbeFunction *f);
void Gbe_RateTick(void *unused);
void Gbe_PollPending(void *unused);
int Gbe_OnRunState(CheckpointCtx *ctx, void *device);
void Gbe_RestartDelayTimer(GbeFunction *f);

/* gbeDataPath.cpp */
bool Gbe_StartDataPath(void);
void Gbe_KickTransmit(GbeFunction *f);
void Gbe_KickReceive(GbeFunction *f);
void Gbe_UpdateInterrupt(GbeFunction *f);
bool Gbe_CheckpointDataPath(CheckpointCtx *ctx, GbeFunction *f);

/* gbeFlash.cpp */
void GbeFlash_Access(uint8_t *data, uint32_t offset, GbeFunction *f, uint32_t size,
                     uint32_t direction);
void GbeFlash_RomAccess(uint32_t size, GbeFunction *f, uint32_t offset, uint32_t direction,
                        uint8_t *data);
void GbeFlash_Command(uint32_t offset, uint8_t byte, GbeFlash *flash);
bool GbeFlash_Checkpoint(GbeFlash *flash, CheckpointCtx *ctx);

/* gbeCheckpoint.cpp */
int Gbe_CheckpointDevice(CheckpointCtx *ctx, void *device);
bool Gbe_CheckpointFunction(CheckpointCtx *ctx, GbeFunction *f);

/* gbeUnit.cpp */
GbeDevice *Gbe_NewDevice(int32_t unit, bool dual, bool flag);
bool Gbe_InitFunction(GbeDevice *d, uint32_t function);
uint32_t Gbe_OnMessage(void *function, uint16_t code, void *body);
void Gbe_RegisterWindowChanged(GbeFunction *f);
void Gbe_MapRegisterWindow(GbeFunction *f);
uint32_t Gbe_UnmapRegisterWindow(GbeFunction *f);
void Gbe_MapFlashWindow(GbeFunction *f);
void Gbe_UnmapFlashWindow(GbeFunction *f);
void Gbe_FlashWindowChanged(GbeFunction *f);
void Gbe_MapRomWindow(GbeFunction *f);
void Gbe_UnmapRomWindow(GbeFunction *f);
void Gbe_RomWindowChanged(GbeFunction *f);
void Gbe_RegisterIoWindow(GbeFunction *f);
void Gbe_UnregisterIoWindow(GbeFunction *f);
void Gbe_IoWindowChanged(GbeFunction *f);
/* The configured guest operating system's index (identifier - 0x5000), -1 when none. */
int32_t Gbe_GuestIndex(void);
/* The unit of a number, NULL when none is present (tests). */
GbeDevice *Gbe_FindUnit(int32_t unit);

/* Names of the shared blocks and of the settings. */
#define GBE_SLOTS_BLOCK "gbeUnitSlots"
#define GBE_AREA_BLOCK "gbeFunctions"
#define GBE_RATE_BLOCK "gbeRateControl"
#define GBE_PRESENT_BLOCK "gbePresentUnits"
#define GBE_IODATA_BLOCK "gbeIoDataHandler"
#define GBE_RATE_SOURCE_BLOCK "gbeRateSource"
