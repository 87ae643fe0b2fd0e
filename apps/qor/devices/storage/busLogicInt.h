/*
 * busLogicInt.h --
 *
 *    The bus-master SCSI adapter's records and the operations its three
 *    files share: the registers and command set (busLogic.cpp), the
 *    mailboxes and requests (busLogicMbx.cpp) and the life cycle with the
 *    PCI function (busLogicLife.cpp).
 *
 *    Command phases (busLogic.cpp):
 *
 *       0 idle   --a command byte with parameters--> 2 parameters
 *       0 idle   --a command with a reply--> 1 reply
 *       2 params --the last parameter (BusLogicRunCommand)--> 0 or 1
 *       1 reply  --the last reply byte read--> 0 (command complete)
 *       any      --BusLogic_Reset--> 0, status 0x80 until the next read
 *
 *    Everything runs under the adapter's recursive lock, which lives in
 *    the shared slot and owns every port and the message channel.
 */
#pragma once

#include <cstdint>
#include <deque>

#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/storage/scsiBus.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/disk/scsiAdapter.h"
#include "sync/userlock.h"

struct GuestMemMapping;
struct PciFunction;
struct SharedCell;

enum : uint8_t {
   BL_CTRL_HRST = 0x80,
   BL_CTRL_SRST = 0x40,
   BL_CTRL_IRST = 0x20,
   BL_CTRL_SCRST = 0x10,
   BL_STAT_DACT = 0x80,
   BL_STAT_DFAIL = 0x40,
   BL_STAT_INREQ = 0x20,
   BL_STAT_HARDY = 0x10,
   BL_STAT_CPRBSY = 0x08,
   BL_STAT_DIRRDY = 0x04,
   BL_STAT_CMDINV = 0x01,
   BL_INTR_INTV = 0x80,
   BL_INTR_RSTS = 0x08,
   BL_INTR_CMDC = 0x04,
   BL_INTR_OMBR = 0x02,
   BL_INTR_IMBL = 0x01,
};

enum : uint32_t {
   BL_POOL_SIZE = 32,
   BL_CMDBUF_SIZE = 512,
   BL_LOCAL_RAM = 128,
   BL_AUTOSCSI = 64,              // offset of the AutoSCSI block in local RAM
   BL_CCB_SIZE = 40,
   BL_MAX_SG = 0x2000,            // the scatter-gather limit command 0x8D reports
   BL_HOST_INVALID_ACTION = 0x15,
   BL_HOST_INVALID_CCB = 0x16,
   BL_HOST_AUTOSENSE_FAILED = 0x1B,
   BL_HOST_ABORTED = 0x26,
   BL_LOCK_RANK = 111,
};

/* The completion codes of an incoming mailbox. */
enum : uint8_t { BL_MBI_OK = 1, BL_MBI_ABORTED = 2, BL_MBI_NOT_FOUND = 3, BL_MBI_ERROR = 4 };

#define BL_DIRECT_CONTEXT 0x123456789ABCDEF0ull

/* One instance's record in the kind's shared slot array (the monitor reads it). */
struct BusLogicSharedSlot {
   uint32_t line;
   uint32_t pendingIrq;
   IrqState irq;
   UserRecMutex lock;
   uint32_t lockSpare;
   uint32_t cellOffset;
   uint16_t channelId;
};
static_assert(sizeof(BusLogicSharedSlot) == 56, "the shared slot is 56 bytes");

struct BusLogicRequest {
   ScsiRequest scsi;              // first: the SCSI layer's part
   BusLogicRequest *next;         // the free list
   uint8_t ccb[BL_CCB_SIZE];
   uint32_t reportedDirection;
   uint32_t reportedSpare;
};

/* A completion waiting for a free incoming mailbox. */
struct BusLogicHeld {
   uint32_t ccbAddress;
   uint8_t code, hostStatus, targetStatus;
};

struct BusLogicAdapter {
   DeviceDesc desc;               // first: the registry's descriptor
   ScsiBus *bus;
   uint8_t pciConfig[256];        // the function's configuration space
   PciFunction *function;
   int index;
   int slotNumber;
   BusLogicSharedSlot *slot;
   ScsiHostOps hostOps;
   uint16_t channelId;
   uint8_t created;
   uint16_t isaPort;
   uint16_t ioBase;               // the mapped BAR base, 0 for none
   uint16_t phase;
   uint8_t *cmdBuf;
   uint8_t *cursor;               // NULL for none
   uint32_t bytesLeft;
   uint8_t strictRoundRobin;
   uint8_t lunMask;
   uint8_t irqEnabled;
   uint8_t ombrIrqEnabled;
   uint8_t directBusy;
   uint8_t scanDeferred;
   uint8_t defaultTag;
   uint16_t mailboxCount;
   uint16_t nextOut;
   uint16_t nextIn;
   uint32_t startedCount;
   BusLogicRequest *requestPool;
   BusLogicRequest *freeList;
   BusLogicRequest *directRequest;
   uint8_t localRam[BL_LOCAL_RAM];
   uint32_t targetMask;
   char firmware[6];
   uint8_t status;
   SharedCell *intrCell;
   uint8_t warnedOps[32];
   uint32_t mailboxAddr;
   GuestMemMapping *mbxHandle;
   uint32_t mbxUse;
   uint8_t *mbxMap;
   uint16_t replayStream;
   std::deque<BusLogicHeld> held;  // completions waiting for an incoming mailbox
   ScsiHostCtl ctl;               // the SCSI controller table's record
   char name[26];
};

/* ---- busLogic.cpp: registers and commands ---- */
int BusLogic_ControlStatusAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                                 uint32_t direction, void *value);
int BusLogic_CommandDataAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                               uint32_t direction, void *value);
int BusLogic_InterruptAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                             uint32_t direction, void *value);
int BusLogic_GeometryAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                            uint32_t direction, void *value);
uint32_t BusLogic_ChannelMessage(void *context, uint16_t code, void *body);
void BusLogic_MapBar(BusLogicAdapter *a);
void BusLogic_UnmapBar(BusLogicAdapter *a);
void BusLogic_RaiseInterrupt(BusLogicAdapter *a, uint32_t bits);
void BusLogic_CommandComplete(BusLogicAdapter *a);
void BusLogic_BeginReply(BusLogicAdapter *a, uint32_t length);
uint32_t BusLogic_GetScsiId(void *adapter);
void BusLogic_LoadAutoScsiDefaults(BusLogicAdapter *a);

/* ---- busLogicMbx.cpp: mailboxes and requests ---- */
void BusLogic_InitExtendedMailbox(BusLogicAdapter *a);
void BusLogic_ScanMailboxes(BusLogicAdapter *a);
void BusLogic_ExecuteDirect(BusLogicAdapter *a);
void BusLogic_RequestDone(void *adapter, ScsiRequest *r);
void BusLogic_RequestFailed(void *adapter, ScsiRequest *r);
void BusLogic_RequestAborted(void *adapter, ScsiRequest *r);
void BusLogic_ReleaseRequest(void *adapter, ScsiRequest *r);
void BusLogic_DirectDone(void *adapter, ScsiRequest *r);
void BusLogic_DropRequest(void *adapter, ScsiRequest *r);
bool BusLogic_GetDataList(void *adapter, ScsiRequest *r, ScsiDataList *list);
void BusLogic_UnmapMailboxes(void *adapter);
void BusLogic_ResumeScan(void *adapter);
/* Posts the completions waiting for a free incoming mailbox. */
void BusLogic_FlushHeld(BusLogicAdapter *a);
/* A new pool of 32 records, all free (the old one freed). */
void BusLogic_AllocPool(BusLogicAdapter *a);
void BusLogic_FreePool(BusLogicAdapter *a);

/* ---- busLogicLife.cpp ---- */
void BusLogic_Reset(BusLogicAdapter *a);
bool BusLogic_CheckpointRequest(CheckpointCtx *ctx, void *adapter, int32_t index1, int32_t index2,
                                ScsiRequest **slot);
bool BusLogic_NoGuestActivity(void);
/* Whether a replayed run holds the bus quiesced: the state change then does not resume it. */
bool BusLogic_ReplayingQuiesce(const BusLogicAdapter *a);
