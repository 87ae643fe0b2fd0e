/*
 * paraScsiInt.h --
 *
 *    The paravirtual SCSI adapter's records and the operations its two
 *    files share: the rings, commands, requests and configuration pages
 *    (paraScsi.cpp) and the life cycle with the PCI function
 *    (paraScsiLife.cpp).
 *
 *    Ring configuration:
 *
 *       none --set-up rings (message 2, valid)--> configured, mapped
 *       configured, mapped --state change step 1, disable--> configured
 *       configured --enable in run phase 0, a later state step--> mapped
 *       any --reset (message 0), a failed set-up--> none
 *
 *    Everything runs under the adapter's recursive lock, which lives in
 *    the shared block and owns the ports, windows and message channel.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qor/deviceRegistry/device.h"
#include "qor/devices/storage/paraScsi.h"
#include "qor/devices/storage/scsiBus.h"
#include "qor/devices/storage/scsiDisk.h"
#include "sync/userlock.h"

struct GuestMemMapping;
struct PciFunction;

enum : uint32_t {
   PS_MAX_RING_PAGES = 32,
   PS_REQ_PER_PAGE = 32,        // 128-byte descriptors
   PS_CMP_PER_PAGE = 128,       // 32-byte completions
   PS_DESC_SIZE = 128,
   PS_CMP_SIZE = 32,
   PS_MAX_SG = 1024,
   PS_MAX_CHAIN = 128,
   PS_SPARE_REQUESTS = 64,       // ended request records an adapter keeps
   PS_HOST_SOFTWARE_ERROR = 0x27,
   PS_LOCK_RANK = 60,
   PS_MAPPINGS = 5,
   PS_STATE_RESET = 3,
};

/* Words of the ring-state page. */
enum { RS_REQ_PROD = 0, RS_REQ_CONS = 1, RS_REQ_LOG2 = 2, RS_CMP_PROD = 3, RS_CMP_CONS = 4,
       RS_CMP_LOG2 = 5 };

/* One instance's shared block (the monitor reads and writes it too). */
struct ParaScsiShared {
   UserRecMutex lock;
   uint32_t lockWord;
   uint16_t channelId;
   uint16_t pad0;
   uint32_t index;
   uint8_t enabled;
   uint8_t created;
   uint16_t pad1;
   uint32_t window2Handle;
   uint32_t window1Handle;
   uint32_t intrStatusOffset;     // of word 3 of the instance's page
   uint32_t monitorKept[2];       // saved by the checkpoint, cleared at reset
   uint32_t cfgFlags;
   uint32_t cmdData[160];
   uint32_t monitorReset[3];      // 0, 0, -1 after a reset
   uint32_t monitorSaved[4];
   uint32_t sharedState;          // ParaScsi_SetSharedState
   uint8_t reserved[788];
};
static_assert(sizeof(ParaScsiShared) == PARASCSI_SHARED_SIZE, "the shared block is 1520 bytes");

struct ParaScsiRequest {
   ScsiRequest scsi;              // first: the SCSI layer's part
   uint8_t cdb[16];
   uint8_t flags;
   uint64_t dataAddress;
   uint64_t dataLength;
   uint64_t senseAddress;
   uint32_t senseLength;
   uint32_t targetId;
   uint64_t oobAddress;           // 0: the completion goes to the ring
};

struct ParaScsiAdapter {
   DeviceDesc desc;               // first: the registry's descriptor
   ScsiBus *bus;
   uint8_t pciConfig[256];
   PciFunction *function;
   int index;
   int slotNumber;
   ParaScsiShared *shared;
   uint8_t *page;                 // the instance's page in the page block
   ScsiHostOps hostOps;
   uint16_t channelId;
   uint8_t created;
   uint32_t targetMask;
   uint32_t mmioHandle;
   uint32_t mappings[PS_MAPPINGS];
   uint32_t regionSlot;
   bool barMapped;
   bool portsRegistered;
   uint16_t ioBase;
   uint64_t memBase;
   uint8_t lastCommand;
   /* The ring configuration. */
   uint32_t ringStatePage;
   uint32_t reqPages;
   uint32_t cmpPages;
   uint32_t reqPageNums[PS_MAX_RING_PAGES];
   uint32_t cmpPageNums[PS_MAX_RING_PAGES];
   uint32_t cmpEntries;           // the size the set-up configured
   /* The ring mappings. */
   bool ringsMapped;
   GuestMemMapping *stateHandle;
   uint8_t *state;
   GuestMemMapping *reqHandles[PS_MAX_RING_PAGES];
   uint8_t *req[PS_MAX_RING_PAGES];
   GuestMemMapping *cmpHandles[PS_MAX_RING_PAGES];
   uint8_t *cmp[PS_MAX_RING_PAGES];
   uint32_t droppedCompletions;
   uint32_t maxTargets;
   uint64_t sasAddress;
   char romVersion[32];
   char fwVersion[32];
   ScsiHostCtl ctl;
   char name[26];
   /* Ended request records kept for the next requests (at most PS_SPARE_REQUESTS). */
   std::vector<std::unique_ptr<ParaScsiRequest>> spareRequests;
};

/* ---- paraScsi.cpp ---- */
/* A cleared request record (ScsiReq_Clear), a kept one when there is one. */
ParaScsiRequest *ParaScsi_NewRequest(ParaScsiAdapter *a);
/* Gives back a record the SCSI layer ended (kept for reuse or freed). */
void ParaScsi_FreeRequest(ParaScsiAdapter *a, ParaScsiRequest *r);
uint32_t ParaScsi_ChannelMessage(void *context, uint16_t code, void *body);
void ParaScsi_Reset(ParaScsiAdapter *a);
void ParaScsi_ResetShared(ParaScsiAdapter *a);
void ParaScsi_ClearRingConfig(ParaScsiAdapter *a);
bool ParaScsi_MapRings(ParaScsiAdapter *a, bool clear);
void ParaScsi_UnmapRings(ParaScsiAdapter *a);
void ParaScsi_UpdateInterrupt(ParaScsiAdapter *a);
void ParaScsi_SetSharedState(ParaScsiShared *shared, uint32_t state);
bool ParaScsi_TargetSasAddress(ParaScsiAdapter *a, uint32_t n, uint64_t *out);
void ParaScsi_RequestDone(void *adapter, ScsiRequest *r);
void ParaScsi_RequestFailed(void *adapter, ScsiRequest *r);
void ParaScsi_RequestAborted(void *adapter, ScsiRequest *r);
void ParaScsi_ReleaseRequest(void *adapter, ScsiRequest *r);
uint32_t ParaScsi_GetScsiId(void *adapter);
bool ParaScsi_GetDataList(void *adapter, ScsiRequest *r, ScsiDataList *list);

/* ---- paraScsiLife.cpp ---- */
bool ParaScsi_CheckpointRequest(CheckpointCtx *ctx, void *adapter, int32_t index1, int32_t index2,
                                ScsiRequest **slot);
void ParaScsi_Enable(ParaScsiAdapter *a);
void ParaScsi_Disable(ParaScsiAdapter *a);
