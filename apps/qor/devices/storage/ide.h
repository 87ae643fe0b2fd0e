/*
 * ide.h --
 *
 *    The IDE controller's back end: two channels (0x1F0 with interrupt 14,
 *    0x170 with interrupt 15) of two units each, hard disks answering the
 *    ATA command set and CD/DVD drives answering ATAPI. The controller is
 *    the SCSI adapter in slot 5: its units are targets of the SCSI device
 *    layer (scsiDevice.h) with target number unit + 2 x channel, and ATA
 *    reads and writes and ATAPI packets become requests on them.
 *
 *    The protocol layer (the task-file registers, the command protocol and
 *    the bus-master registers) fills a unit's IdeTaskFile and calls the
 *    Ide_* entry points, which answer IDE_STEP_DONE (the result was told
 *    through the protocol operations) or IDE_STEP_WAIT (a request or the
 *    bus-master start is outstanding). Results reach it through
 *    IdeProtoOps; the least form installed by default sets the status and
 *    error registers of the unit's task file.
 *
 *    A unit's pending transfer:
 *
 *       none --Ide_DmaCommand--> read (1) / write (2)
 *       none --Ide_AtapiPacket with DMA--> packet (3)
 *       1/2/3 --Ide_DmaStart--> request on the SCSI layer --completion--> none
 *       any --Ide_ResetDevice--> none (the generation rises: completions of
 *                                older requests change no register)
 *
 *    Everything runs under the controller lock (rank 111).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/devices/storage/scsiDevice.h"

struct CheckpointCtx;
struct DiskDevice;
struct IdeDevice;

enum {
   IDE_CHANNELS = 2,
   IDE_UNITS = 2,
   IDE_BUFFER_SIZE = 32768,
   IDE_MAX_PIO_SECTORS = 64,
   IDE_PRD_ENTRIES = 512,
   IDE_ADAPTER_SLOT = 5,
   IDE_LOCK_RANK = 111,
   IDE_STEP_DONE = 2,
   IDE_STEP_WAIT = 16,
};

enum : uint32_t { IDE_REQUEST_ID = 0x5C511D00 };

/* Request kinds. */
enum : uint8_t {
   IDE_REQ_DMA = 1,
   IDE_REQ_PACKET_DATA = 2,
   IDE_REQ_ATA_READ = 3,
   IDE_REQ_ATA_WRITE = 4,
   IDE_REQ_PIO_READ = 5,
   IDE_REQ_ATAPI = 6,
};

/* Pending transfer kinds of a unit. */
enum : uint8_t {
   IDE_PENDING_NONE = 0,
   IDE_PENDING_READ = 1,
   IDE_PENDING_WRITE = 2,
   IDE_PENDING_PACKET = 3,
};

/* A unit's task file as the protocol layer keeps it. */
struct IdeTaskFile {
   uint8_t channel;
   uint8_t unit;
   uint8_t feature;
   uint8_t status;
   uint8_t error;
   uint8_t device;
   uint8_t command;
   uint8_t reason;           // ATAPI interrupt reason (the sector count register)
   uint32_t count;           // sector count of the command (0 already resolved)
   uint64_t lba;
   uint16_t byteCount;       // ATAPI byte-count limit
   uint8_t packet[12];
   uint32_t flagWord;        // nonzero: the protocol layer takes over a short data-out
};

/*
 * How results reach the protocol layer.
 *
 * Filled by this module's least table (ide.cpp); Ide_SetProtoOps puts another
 * in only for tests.
 */
struct IdeProtoOps {
   /* step 0: the command ended; 1: data is ready (PIO, a packet's data phase). */
   void (*result)(IdeDevice *device, int step, uint32_t result);
   /* The bus-master transfer ended. */
   void (*dmaDone)(IdeDevice *device, uint32_t result);
   /* A unit's task file after a reset. */
   void (*resetTaskFile)(IdeTaskFile *taskFile);
};

struct IdeRequest;

/* A unit. */
struct IdeDevice {
   uint8_t channel;
   uint8_t unit;
   bool present;
   bool atapi;
   bool lba48;
   bool dma;
   DiskDevice *disk;
   ScsiDevTarget *target;
   uint8_t senseKey, asc, ascq;
   uint32_t residual;
   uint16_t identify[256];
   uint64_t capacity;
   uint32_t cylinders, heads, sectors, multiple;
   uint16_t word86;
   uint8_t powerMode;
   uint8_t flagByte;
   uint8_t pending;
   uint64_t pendingLba;
   uint32_t pendingCount;
   uint32_t pendingLength;   // bytes of the transfer the channel buffer holds
   bool dmaStarted;
   uint32_t generation;
   uint64_t previousLba;
   uint64_t stamps[5];
};

struct IdeChannel {
   int number;
   uint16_t base;
   uint8_t irq;
   uint8_t *buffer;          // IDE_BUFFER_SIZE bytes
   uint32_t bufferBytes;     // what the guest wrote into it (PIO writes)
   uint64_t prdAddress;      // the bus-master's region table
   bool completionPending;
   uint8_t currentUnit;
   IdeTaskFile tf[IDE_UNITS];
   IdeDevice dev[IDE_UNITS];
};

/* A request on the SCSI device layer. */
struct IdeRequest {
   ScsiRequest base;
   IdeDevice *device;
   uint32_t id;
   uint32_t generation;
   uint8_t kind;
   uint8_t direction;
   uint8_t cdb[16];
   uint32_t transferLength;
   bool hostBuffer;          // entries address the channel buffer, not guest memory
   ScsiDataEntry entries[IDE_PRD_ENTRIES];
   uint32_t count;
   IdeRequest *next;         // the free list, or the outstanding list
   IdeRequest *prevOut;
   bool outstanding;
};

/* ---- identify data (ideIdentify.cpp) ---- */

/* A string field of words: pairs swapped (first character high), space padded. */
void Ide_AtaString(uint16_t *words, size_t wordCount, const char *text);
void Ide_BuildAtapiIdentify(uint16_t id[256], int channel, int unit, bool dma);
/* The identify data of a disk of sectors (heads, sectors per track as configured). */
void Ide_BuildAtaIdentify(uint16_t id[256], int channel, int unit, uint64_t sectors,
                          uint32_t heads, uint32_t sectorsPerTrack, bool lba48, bool dma);
/* The current geometry and word 86, and the integrity byte. */
void Ide_FinishIdentify(IdeDevice *device);

/* ---- the module ---- */

bool Ide_ModuleInit(void);
bool Ide_ChannelInit(int controller, int channel, IdeChannel **out);
void Ide_ModuleExit(void *module);
/* The unit of "ideC:U" (C the channel) from its disk; true when the SCSI layer took it. */
bool Ide_CreateDevice(const char *name, int unit, IdeDevice **out);
/* The unit over disk (its CD flag decides ATAPI); the tests' and Ide_CreateDevice's core. */
bool Ide_AttachDisk(DiskDevice *disk, int channel, int unit, IdeDevice **out);
/* Powers the controller on with every configured IDE unit (the platform devices' list). */
bool Ide_PowerOn(void);
void Ide_PowerOff(void);

IdeChannel *Ide_GetChannel(int channel);
IdeDevice *Ide_GetDevice(int channel, int unit);
/* Installs the protocol layer's operations (NULL: the least form); the previous ones. */
const IdeProtoOps *Ide_SetProtoOps(const IdeProtoOps *ops);

/* ---- entry points of the protocol layer ---- */

int Ide_AtaNonData(IdeTaskFile *taskFile);
int Ide_StartPioRead(IdeTaskFile *taskFile);
int Ide_StartPioWrite(IdeTaskFile *taskFile);
int Ide_DmaCommand(IdeTaskFile *taskFile);
int Ide_AtapiPacket(IdeTaskFile *taskFile);
int Ide_AtapiReadContinue(IdeTaskFile *taskFile);
int Ide_Reset(IdeTaskFile *taskFile);
void Ide_ResetDevice(IdeDevice *device);
/* The bus-master start with the region table at (low, high): true when a transfer started. */
bool Ide_DmaStart(IdeDevice *device, uint32_t tableLow, uint32_t tableHigh, bool write);
void Ide_CompleteCommand(IdeDevice *device, uint32_t result);
void Ide_FinishCommand(IdeDevice *device, uint32_t result);
/*
 * The fatal disk-file message (ScsiAdapter_FatalDiskMessage, kind) about
 * the unit's target (unit + 2 x channel) of the controller's adapter
 * slot, or about no device when the slot has none there. 0 when the
 * user chose to go on (the other answers stop the process).
 */
int Ide_DiskMessage(int channel, int unit, int kind);

/*
 * The bus-master region table at the channel's table address walked into
 * request's scatter list: every entry's whole range must be guest
 * memory; false (nothing to transfer) otherwise or without an end mark in
 * 512 entries.
 */
bool Ide_MapRegionTable(IdeChannel *channel, IdeRequest *request);

/* READ/WRITE (10) below 28-bit addresses, (16) above; the CDB's length. */
uint32_t Scsi_BuildReadWrite(bool write, uint8_t *cdb, uint32_t lbaLow, uint32_t lbaHigh,
                             uint32_t count);
/* Advances a READ CD (0xBE) or READ CD MSF (0xB9) packet by one block. */
void Ide_AdvanceReadCd(uint8_t packet[12]);

bool Ide_Checkpoint(CheckpointCtx *ctx);
/* The requests outstanding on the SCSI layer. */
uint32_t Ide_Outstanding(void);
