/*
 * paraNet.h --
 *
 *    The paravirtual network adapter's front in the VM process: the
 *    messages of its monitor channel (notification, the second register
 *    window, the first window's forwarded accesses, channel requests),
 *    the dispatch of the second window's registers to the adapter's core,
 *    the reaction to the VM's state changes and the creation of an
 *    instance with its network back end and its VMDB entries.
 *
 *    The core (paraNetCore.cpp) keeps the register record: the revision
 *    and version selections, the driver-shared area's address (mapped
 *    and checked on activation), the MAC address and the event cause
 *    word. The event cause word lives in the instance's shared block,
 *    where the monitor sets bits from its own threads; this side clears
 *    bits only by compare-and-exchange.
 *
 *    Adapter states:
 *
 *       inactive --command activate: ParaNet_Activate--> active (area mapped)
 *       active --step 1: ParaNet_Quiesce--> active, unmapped
 *       active, unmapped --step 5/6: ParaNet_Activate (restart)--> active
 *       active --command quiesce/reset, revision select--> inactive
 *
 *    Activation checks the driver-shared area (its magic, at most 8
 *    transmit and 16 receive queues, a queue-descriptor area aligned to
 *    128 bytes of 256 bytes a queue, fewer than 26 interrupt vectors) and
 *    keeps the device-read block, the interrupt configuration and the
 *    first 64 bytes of each queue descriptor. The adapter moves no frames
 *    here (ParaNet_Notify and the back end's callbacks only count).
 *
 *    Activation also takes the guest tables the area names (receive mode,
 *    multicast table, VLAN table, RSS and power-management blocks); the
 *    commands 0xCAFE0003-0xCAFE0009 take them again while the area is
 *    mapped. What the core needs of the rest of the adapter (processing,
 *    the extension path, the filters, status reports, interrupt vectors,
 *    the PCI regions) goes through the operation table ParaNetOps, which
 *    the front fills; the PCI function (paraNetPci.cpp) tells the core
 *    where the guest placed its BARs.
 *
 *    Every message and register access runs under the instance's lock
 *    (the mutex in its 848-byte shared block).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/ethernet/netBackend.h"
#include "sync/userlock.h"

struct GuestMemMapping;
struct SharedCell;
struct CheckpointCtx;
struct PciFunction;

enum {
   PARANET_MAX_INSTANCES = 10,
   PARANET_BLOCK_A = 180,
   PARANET_BLOCK_B = 848,
   PARANET_MUTEX_RANK = 60,
   PARANET_MSG_BODY = 16,
   PARANET_MSG_NOTIFY = 0x1000,
   PARANET_MSG_REGISTER = 0xBD00,
   PARANET_MSG_FIRST_WINDOW = 0xBD01,
   PARANET_MSG_REQUEST = 0xBD04,
   PARANET_NO_REGION = 127,

   /* Second-window registers (offsets as the messages carry them). */
   PARANET_REG_REVISION = 0x1000,
   PARANET_REG_VERSION = 0x1008,
   PARANET_REG_DSA_LOW = 0x1010,
   PARANET_REG_DSA_HIGH = 0x1018,
   PARANET_REG_COMMAND = 0x1020,
   PARANET_REG_MAC_LOW = 0x1028,
   PARANET_REG_MAC_HIGH = 0x1030,
   PARANET_REG_EVENT_CAUSE = 0x1040,
   PARANET_REG_EXT0 = 0x1F00,
   PARANET_REG_EXT1 = 0x1F08,
   PARANET_REG_EXT2 = 0x1F18,

   /* Commands (written to the command register; a read answers the last one's result). */
   PARANET_CMD_ACTIVATE = 0xCAFE0000u,
   PARANET_CMD_QUIESCE = 0xCAFE0001u,
   PARANET_CMD_RESET = 0xCAFE0002u,
   PARANET_CMD_RX_MODE = 0xCAFE0003u,       // take the receive mode
   PARANET_CMD_MULTICAST = 0xCAFE0004u,     // read the multicast table
   PARANET_CMD_VLAN = 0xCAFE0005u,          // copy the VLAN filter table
   PARANET_CMD_RSS = 0xCAFE0006u,           // re-read the RSS indirection part
   PARANET_CMD_INTR = 0xCAFE0007u,          // copy the vector bytes again
   PARANET_CMD_POWER = 0xCAFE0008u,         // read the power-management block
   PARANET_CMD_FEATURES = 0xCAFE0009u,      // take the feature word
   PARANET_CMD_QUEUE_STATUS = 0xF00D0000u,
   PARANET_CMD_STATISTICS = 0xF00D0001u,
   /* Commands whose value is read back from the command register. */
   PARANET_CMD_GET_LINK = 0xF00D0002u,
   PARANET_CMD_GET_MAC_LOW = 0xF00D0003u,
   PARANET_CMD_GET_MAC_HIGH = 0xF00D0004u,
   PARANET_CMD_GET_DEVICE_ID = 0xF00D0005u,
   PARANET_CMD_GET_ONE = 0xF00D0006u,
   PARANET_CMD_GET_ZERO = 0xF00D0007u,
   PARANET_CMD_GET_SETTING = 0xF00D0008u,   // the first integer setting
   PARANET_TAG_QUEUE_STATUS = 0xBDBDBDBEu,  // the status reports' tags
   PARANET_TAG_STATISTICS = 0xBDBDBDBDu,
   PARANET_EVENT_LINK = 0x4,                // event cause bit of a link change
   PARANET_LINK_UP_WORD = 0x27100001u,   // speed 10000 in the high half, bit 0 up
   PARANET_DEVICE_ID = 0x7B0,
   PARANET_DEVICE_ID_EXT = 0x7B8,

   /* The driver-shared area (little-endian). */
   PARANET_DSA_MAGIC = 0xBABEFEE1u,
   PARANET_DSA_SIZE = 720,
   PARANET_DSA_DEVREAD = 8,          // the 72-byte block the device reads
   PARANET_DSA_DEVREAD_SIZE = 72,
   PARANET_DSA_QDESC_ADDR = 40,      // queue-descriptor area: 64-bit address
   PARANET_DSA_QDESC_LEN = 52,       // and 32-bit length
   PARANET_DSA_NUM_TXQ = 62,
   PARANET_DSA_NUM_RXQ = 63,
   PARANET_DSA_INTR = 80,            // the 40-byte interrupt configuration
   PARANET_DSA_INTR_SIZE = 40,
   PARANET_DSA_DRIVER_VERSION = 8,
   PARANET_DSA_GUEST_INFO = 12,
   PARANET_DSA_FEATURES = 16,        // 64-bit feature word, inside the device-read block
   PARANET_DSA_EVENT_VECTOR = 82,    // the event interrupt's vector (interrupt configuration)
   PARANET_DSA_VECTORS = 83,         // the 25 vector bytes command 0xCAFE0007 copies again
   PARANET_DSA_RX_MODE = 120,
   PARANET_DSA_MCAST_LEN = 124,      // 16-bit length in bytes
   PARANET_DSA_MCAST_ADDR = 128,     // 64-bit guest address
   PARANET_DSA_VLAN = 136,           // the 512-byte VLAN filter table
   PARANET_DSA_RSS = 648,            // descriptor: type word, 32-bit length, 64-bit address
   PARANET_DSA_POWER = 664,          // the same for the power-management block
   PARANET_DSA_EVENT_COPY = 696,     // the area's copy of the event cause word
   PARANET_VLAN_SIZE = 512,
   PARANET_RSS_SIZE = 176,
   PARANET_RSS_REREAD = 48,          // command 0xCAFE0006 re-reads bytes 48-175
   PARANET_POWER_SIZE = 920,
   PARANET_GUEST_TABLE_PRESENT = 1,  // the descriptors' type word
   PARANET_MAC_LENGTH = 6,           // one multicast table entry

   /* Receive mode bits (the word at PARANET_DSA_RX_MODE). */
   PARANET_RXM_UNICAST = 0x01,
   PARANET_RXM_MULTICAST = 0x02,
   PARANET_RXM_BROADCAST = 0x04,
   PARANET_RXM_ALL_MULTI = 0x08,
   PARANET_RXM_PROMISC = 0x10,
   PARANET_MAX_TXQ = 8,
   PARANET_MAX_RXQ = 16,
   PARANET_QDESC_SIZE = 256,         // per queue, transmit queues first
   PARANET_QDESC_ALIGN = 128,
   PARANET_QSTATE_SIZE = 64,         // what the device keeps of each descriptor
   PARANET_MAX_VECTORS = 25,

   /* The PCI function: three memory BARs of 4, 4 and 8 KB and one I/O BAR of two ranges. */
   PARANET_PCI_VENDOR = 0x5051,
   PARANET_PCI_CLASS = 0x020000,     // Ethernet controller
   PARANET_MEM_REGIONS = 3,
   PARANET_PORT_RANGE = 4,           // ports in each of the two ranges
   PARANET_IO_BAR_SIZE = 2 * PARANET_PORT_RANGE,
   PARANET_IO_BASE_LAST = 0xFFFFFFFBu,
   PARANET_PCI_CONFIG_SIZE = 64,
};

/* The sizes of the memory regions, by BAR. */
inline constexpr uint32_t PARANET_MEM_SIZES[PARANET_MEM_REGIONS] = {4096, 4096, 8192};

#define PARANET_DEVICE_NAME_FMT "ethernet%d"
#define PARANET_BLOCK_A_NAME "paraNet.blocksA"
#define PARANET_BLOCK_B_NAME "paraNet.blocksB"
#define PARANET_HANDLER_NAME "paraNet.monitorHandler"
#define PARANET_OFFSET_A_NAME "paraNet.offsetA"
#define PARANET_OFFSET_B_NAME "paraNet.offsetB"
#define PARANET_COUNT_NAME "paraNet.count"
#define PARANET_SETTING_REVISIONS "ethernet%d.paraNet.revisions"
#define PARANET_SETTING_VERSIONS "ethernet%d.paraNet.versions"
#define PARANET_SETTING_EXT_REGS "ethernet%d.paraNet.extRegisters"
/* Two integer words read at reset; command 0xF00D0008 answers the first. */
#define PARANET_SETTING_DRIVER_WORD "ethernet%d.paraNet.driverWord"
#define PARANET_SETTING_SECOND_WORD "ethernet%d.paraNet.secondWord"
enum { PARANET_DRIVER_WORD_DEFAULT = 0, PARANET_SECOND_WORD_DEFAULT = 2 };
#define PARANET_VMDB_PATH_FMT "qor/dev/paraNet/#%d/"

/* The instance's 848-byte shared block (the monitor reads it). */
struct ParaNetSharedB {
   UserRecMutex lock;           // 0
   uint8_t pad[12];
   uint16_t channel;            // 32
   uint16_t pad2;
   uint32_t cellOffset;         // 36
   uint32_t eventCause;         // 40: set by the monitor, cleared here by CAS
   uint32_t interruptMask;      // 44
   uint8_t rest[PARANET_BLOCK_B - 48];
};
static_assert(sizeof(ParaNetSharedB) == PARANET_BLOCK_B, "the instance's second block");

/* The core's register record. */
struct ParaNetRegs {
   uint32_t revision;           // selected revision, 0 none
   uint32_t version;            // selected version, 0 none
   uint64_t dsaAddress;
   uint32_t command;            // the last command written
   uint32_t commandResult;
   uint8_t devRead[PARANET_DSA_DEVREAD_SIZE];
   uint8_t intrConf[PARANET_DSA_INTR_SIZE];
   uint8_t queues[PARANET_MAX_TXQ + PARANET_MAX_RXQ][PARANET_QSTATE_SIZE];
   uint8_t mac[6];
   uint32_t macLow;
   uint32_t macHigh;
   uint32_t ext[3];             // the extension registers, while enabled
   uint32_t rxMode;             // PARANET_RXM_* from the shared area
   uint8_t vlan[PARANET_VLAN_SIZE];
   uint8_t rss[PARANET_RSS_SIZE];        // zero when the guest gives none
   uint8_t power[PARANET_POWER_SIZE];    // zero when the guest gives none
   uint64_t features;
   uint32_t driverWord;         // the two integer settings
   uint32_t secondWord;
};

struct ParaNetAdapter;

/*
 * What the core asks of the rest of the adapter; the front fills the
 * table (ParaNet_FrontOps) and tests may install their own
 * (ParaNet_SetOps). Every operation runs under the instance's lock.
 * The filters read the register record and the multicast table;
 * raiseVector gets the vector byte of the interrupt configuration.
 */
struct ParaNetOps {
   void (*startProcessing)(ParaNetAdapter *a);
   void (*stopProcessing)(ParaNetAdapter *a);
   void (*startExtension)(ParaNetAdapter *a);
   void (*stopExtension)(ParaNetAdapter *a);
   void (*applyReceiveFilter)(ParaNetAdapter *a);
   void (*applyVlanFilter)(ParaNetAdapter *a);
   void (*reportStatus)(ParaNetAdapter *a, uint32_t tag);
   void (*raiseVector)(ParaNetAdapter *a, uint32_t vector);
   /* Memory region index (0-2) of size bytes at a guest address; released by index. */
   void (*placeMemoryRegion)(ParaNetAdapter *a, uint32_t index, uint64_t base, uint32_t size);
   void (*releaseMemoryRegion)(ParaNetAdapter *a, uint32_t index, uint64_t base);
   /* The two 4-port ranges at base and base + 4. */
   void (*placePorts)(ParaNetAdapter *a, uint32_t base);
   void (*releasePorts)(ParaNetAdapter *a, uint32_t base);
};

struct ParaNetAdapter {
   DeviceDesc desc;
   uint8_t *blockA;             // 180 bytes; byte 0 the instance slot
   ParaNetSharedB *blockB;
   NetBackend *backend;
   uint32_t mmioHandle;
   uint8_t regions[3];
   uint32_t revisionMask;
   uint32_t versionMask;
   bool active;
   bool extRegs;
   uint8_t macAddress[6];
   SharedCell *cell;
   int32_t index;
   char *name;
   ParaNetRegs regs;
   GuestMemMapping *mapping;
   uint8_t *dsa;
   IrqState irq;
   uint32_t notifications;      // ParaNet_Notify runs (the back end's and the monitor's)
   uint32_t requests;           // channel requests seen
   uint32_t linkWord;           // PARANET_LINK_UP_WORD or 0
   uint8_t *multicast;          // owned; capacity kept across resets
   uint32_t multicastCapacity;
   uint32_t multicastLength;    // bytes of the table taken from the guest
   uint32_t raisedVectors;      // the front's raiseVector runs
   uint32_t statusReports;      // the front's reportStatus runs
   uint64_t memBase[PARANET_MEM_REGIONS];   // placed regions (0: none)
   uint32_t ioBase;                         // placed port ranges (0: none)
   /* The front's PCI function (paraNetPci.cpp); NULL without a PCI bus. */
   PciFunction *pci;
   uint32_t pciHandle;                      // memory-access handle, MMIO_MAX_HANDLES: none
   uint32_t memMapping[PARANET_MEM_REGIONS];
   uint8_t pciConfig[PARANET_PCI_CONFIG_SIZE];
};

/* The operations in force: the front's unless ParaNet_SetOps installed others. */
const ParaNetOps *ParaNet_Ops(void);
/* Installs ops (NULL: the front's table again). */
void ParaNet_SetOps(const ParaNetOps *ops);
/* The front's table (paraNet.cpp). */
extern const ParaNetOps ParaNet_FrontOps;
/* The 8-byte hash filter of the back end for the multicast table (6-byte entries). */
void ParaNet_MulticastHash(const uint8_t *table, uint32_t length, uint8_t filter[8]);

/* ---- front (paraNet.cpp) ---- */
uint32_t ParaNet_ChannelMessage(void *context, uint16_t code, void *body);
void ParaNet_RegisterAccess(uint32_t flags, uint32_t offset, ParaNetAdapter *a, uint32_t size,
                            uint32_t *value);
int ParaNet_StateChange(CheckpointCtx *ctx, void *data);
bool ParaNet_Create(int32_t ignored, int32_t index, ParaNetAdapter **out);
/*
 * Writes the instance's VMDB entries (revision, version, MAC address,
 * active) in one transaction; false (logged) when VMDB refused any.
 */
bool ParaNet_PublishVmdb(ParaNetAdapter *a);
/* The body of a register message. */
struct ParaNetRegMsg {
   uint32_t offset;
   uint16_t size;
   uint8_t pad[2];
   uint32_t flags;              // bit 0 read
   uint32_t value;
};
static_assert(sizeof(ParaNetRegMsg) == PARANET_MSG_BODY, "the register message body");

/* ---- core (paraNetCore.cpp) ---- */
void ParaNet_RevisionReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value);
void ParaNet_VersionReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value);
void ParaNet_SharedAreaReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value);
void ParaNet_Command(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value);
void ParaNet_MacReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction, uint32_t *value);
void ParaNet_EventCauseReg(ParaNetAdapter *a, uint32_t reg, uint32_t direction,
                           uint32_t *value);
void ParaNet_InitState(ParaNetAdapter *a, int one);
bool ParaNet_Activate(ParaNetAdapter *a, int zero, bool restart);
void ParaNet_Quiesce(ParaNetAdapter *a);
int ParaNet_SetConnected(ParaNetAdapter *a, bool connected);
int ParaNet_Connect(DeviceDesc *desc, bool connect);
bool ParaNet_Setup(ParaNetAdapter *a);
void ParaNet_Prepare(ParaNetAdapter *a);
void ParaNet_Notify(void *context);
void ParaNet_FirstWindowAccess(ParaNetAdapter *a, uint32_t offset, uint32_t flags, uint32_t size,
                               uint32_t *value);
void ParaNet_ChannelRequest(ParaNetAdapter *a, uint32_t word);
void ParaNet_ExtRegisterAccess(ParaNetAdapter *a, uint32_t reg, uint32_t flags,
                               uint32_t *value);
void ParaNet_Destroy(DeviceDesc *desc);
int ParaNet_Checkpoint(CheckpointCtx *ctx, void *data);
/* The back end's receive-possible and link callbacks of the core. */
void ParaNet_ReceivePossible(void *context);
void ParaNet_LinkChanged(void *context);
/*
 * Takes the back end's link into the link word; a change while the
 * adapter is active sets event cause bit PARANET_EVENT_LINK, publishes
 * the word and raises the event vector.
 */
void ParaNet_UpdateLink(ParaNetAdapter *a);
/*
 * The guest moved the memory BARs (bases 0: not placed): regions that
 * moved are released and placed at their new address.
 */
void ParaNet_MemoryBarsPlaced(ParaNetAdapter *a, const uint64_t bases[PARANET_MEM_REGIONS]);
/* The guest assigned the I/O BAR: a base from 1 to 0xFFFFFFFB (whose ports exist) is placed. */
void ParaNet_IoBarAssigned(ParaNetAdapter *a, uint32_t base);
/* Releases every placed region (removal). */
void ParaNet_ReleaseRegions(ParaNetAdapter *a);

/* ---- PCI function (paraNetPci.cpp) ---- */
/* Adds the adapter's function to the PCI bus when there is one; false when the bus refuses it. */
bool ParaNet_AttachPci(ParaNetAdapter *a);
/* Leaves the bus and drops the memory-access handle (nothing without a function). */
void ParaNet_DetachPci(ParaNetAdapter *a);
/* Saves or restores the configuration header; a restore places the regions again. */
bool ParaNet_CheckpointPci(CheckpointCtx *ctx, ParaNetAdapter *a);
/* The front's region operations (its table's last four entries). */
void ParaNet_FrontPlaceMemory(ParaNetAdapter *a, uint32_t index, uint64_t base, uint32_t size);
void ParaNet_FrontReleaseMemory(ParaNetAdapter *a, uint32_t index, uint64_t base);
void ParaNet_FrontPlacePorts(ParaNetAdapter *a, uint32_t base);
void ParaNet_FrontReleasePorts(ParaNetAdapter *a, uint32_t base);
