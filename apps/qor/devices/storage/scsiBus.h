/*
 * scsiBus.h --
 *
 *    The SCSI layer of the VM process's host adapters: one ScsiBus per
 *    adapter with 16 target slots, each slot an attached target device
 *    (a disk or CD/DVD drive of the machine behind a command interpreter,
 *    scsiDisk.h) with its queue of requests.
 *
 *    A request is an adapter record that begins with the layer's part
 *    (ScsiRequest). Its life:
 *
 *       (adapter) --ScsiBus_Submit--> queued on its target
 *       queued --the target starts it (ScsiBus_Submit, ScsiBus_RunTarget,
 *                the end of a quiesce)--> running (host I/O in flight)
 *       queued/running --the command ends--> done or failed host operation
 *       queued/running --ScsiBus_Abort, ScsiBus_Reset,
 *                       ScsiBus_ResetTarget--> aborted host operation
 *       queued/running --ScsiBus_CancelAll--> done host operation
 *       queued/running --ScsiBus_Destroy--> released host operation
 *
 *    Every request ends exactly once, always inside the call that ends it;
 *    a host completion that arrives for a request that was ended already
 *    is dropped by the layer without touching guest memory or the adapter.
 *    Data moves between guest memory and the disks through a bounce
 *    buffer per transfer step, so no guest mapping is held while host I/O
 *    is in flight (or across a checkpoint).
 *
 *    Quiesce: at the prepare step of a checkpoint the bus stops starting
 *    requests (its quiesce flag) and has the adapter drop its guest
 *    mappings (the unmap operation); the resume host operation, or the bus
 *    itself for an adapter without one, clears the flag at the resume
 *    steps and starts what waited. The bus's checkpoint saves every
 *    outstanding request through the adapter's request-checkpoint
 *    operation and rebuilds them at restore, to be run again from the
 *    start once the bus resumes.
 *
 *    Locks: the layer calls the host operations under the lock stored in
 *    the request (the adapter's recursive lock); host I/O completes on the
 *    disk library's workers, which take that lock around the completion.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct DeviceDesc;
struct DiskDevice;
struct ScsiBus;
struct ScsiRequest;
struct ScsiTargetDev;
struct UserRecMutex;
struct VMMain;

enum {
   SCSI_BUS_TARGETS = 16,
   SCSI_DATA_INLINE = 512,
   SCSI_SENSE_SIZE = 256,
   SCSI_MAX_CDB = 16,
};

/* Transfer directions, the bus-master CCB's encoding. */
enum : uint8_t {
   SCSI_DIR_TARGET = 0,   // as the target decides
   SCSI_DIR_IN = 1,       // to the host
   SCSI_DIR_OUT = 2,      // to the device
   SCSI_DIR_NONE = 3,
};

/* SCSI status bytes and the host adapter statuses the layer sets. */
enum : uint32_t {
   SCSI_STATUS_GOOD = 0x00,
   SCSI_STATUS_CHECK = 0x02,
   SCSI_STATUS_BUSY = 0x08,
   SCSI_STATUS_TASK_ABORTED = 0x40,
   SCSI_HOST_OK = 0x00,
   SCSI_HOST_SELECTION_TIMEOUT = 0x11,
   SCSI_HOST_DATA_OVERRUN = 0x12,
   SCSI_HOST_INVALID_PARAMETER = 0x1A,
};

/* Sense keys and additional sense codes of the command interpreter. */
enum : uint8_t {
   SCSI_SENSE_NONE = 0x0,
   SCSI_SENSE_NOT_READY = 0x2,
   SCSI_SENSE_MEDIUM_ERROR = 0x3,
   SCSI_SENSE_ILLEGAL_REQUEST = 0x5,
   SCSI_SENSE_UNIT_ATTENTION = 0x6,
   SCSI_ASC_INVALID_OPCODE = 0x20,
   SCSI_ASC_LBA_OUT_OF_RANGE = 0x21,
   SCSI_ASC_INVALID_FIELD = 0x24,
   SCSI_ASC_LUN_NOT_SUPPORTED = 0x25,
   SCSI_ASC_NO_MEDIUM = 0x3A,
   SCSI_ASC_WRITE_ERROR = 0x0C,
   SCSI_ASC_READ_ERROR = 0x11,
};

/* One piece of a request's data in guest memory. */
struct ScsiDataEntry {
   uint64_t address;
   uint64_t length;
};

/*
 * A request's data, described on demand by the adapter: entries points
 * at the inline array or at the allocated one (freed by the layer with
 * free() when the request ends or the list is dropped).
 */
struct ScsiDataList {
   ScsiDataEntry *entries;
   ScsiDataEntry inlineEntries[SCSI_DATA_INLINE];
   ScsiDataEntry *allocated;
   uint32_t count;
   uint32_t extra;
};

/*
 * The host operations an adapter gives its bus, in this order; the
 * adapter keeps them in its record (it may switch one while it runs) and
 * the bus calls them through the pointer given at creation. The last two
 * may be NULL.
 */
/* Filled by each adapter (BusLogic, paravirtual SCSI) in its record; ScsiBus_Create takes it. */
struct ScsiHostOps {
   void (*done)(void *adapter, ScsiRequest *request);
   void (*failed)(void *adapter, ScsiRequest *request);
   void (*aborted)(void *adapter, ScsiRequest *request);
   void (*released)(void *adapter, ScsiRequest *request);
   uint32_t (*ownId)(void *adapter);
   bool (*dataList)(void *adapter, ScsiRequest *request, ScsiDataList *list);
   /*
    * Saves (*slot is the request) or rebuilds (*slot is NULL: the adapter
    * makes a record and stores it) one outstanding request: (checkpoint
    * handle, adapter, target id, request number, slot) -> success. It
    * ends with ScsiReq_Checkpoint.
    */
   bool (*checkpointRequest)(CheckpointCtx *ctx, void *adapter, int32_t index1, int32_t index2,
                             ScsiRequest **slot);
   void (*unmap)(void *adapter);
   void (*resume)(void *adapter);
};

/* The layer's private bookkeeping inside a request. */
struct ScsiRequestLink {
   ScsiRequest *next;         // in its target's queue
   struct ScsiIO *io;         // the transfer in flight, or NULL
   uint64_t serial;           // tells a reused record from the request it was
   int32_t targetId;
   uint8_t state;             // 0 idle, 1 queued, 2 running
   uint8_t restored;          // rebuilt from a checkpoint
};

/*
 * The device layer's part of a request (scsiDevice.h): its place in its
 * target's lists, the transfer length and what remains of it, the
 * sense-key-specific bytes, the result code its completion reports and the
 * start and end stamps (cycles).
 */
struct ScsiRequestDev {
   struct ScsiDevTarget *target;   // set by Scsi_StartRequest
   ScsiRequest *prev;
   ScsiRequest *next;
   uint8_t list;              // 0 none, 1 executing, 2 pending, 3 deferred, 4 a CPU queue
   uint8_t sksFlags;          // byte 15 of the sense: valid, in the CDB
   uint16_t fieldPointer;     // bytes 16-17 of the sense
   uint32_t result;           // SCSI_RESULT_* at completion
   uint64_t transferLength;
   uint64_t remaining;
   uint64_t startCycles;
   uint64_t endCycles;
   uint64_t serial;           // tells a reused record from the request it was
};

/* The layer's part of a request; the adapter's record begins with it. */
struct ScsiRequest {
   ScsiTargetDev *target;     // set by ScsiBus_Submit (NULL: no target there)
   uint32_t lun;
   const uint8_t *cdb;        // in the adapter's record
   uint32_t cdbLength;
   uint64_t context;          // identifies the request for aborts
   uint64_t residual;         // set when the request ends
   uint8_t direction;         // SCSI_DIR_*
   uint8_t tag;
   UserRecMutex *lock;        // held around every host operation of this request
   uint64_t expectedLength;   // set by the layer from the command
   uint32_t hostStatus;
   uint32_t targetStatus;
   uint8_t sense[SCSI_SENSE_SIZE];
   uint32_t senseLength;
   ScsiRequestLink link;
   ScsiRequestDev dev;
};

/* ---- the bus ---- */

/*
 * A new bus of 16 empty slots for adapter (its index 0-5), calling it
 * back through *ops (kept by pointer) under lock for the requests it
 * rebuilds. NULL on failure.
 */
ScsiBus *ScsiBus_Create(VMMain *vm, void *adapter, const ScsiHostOps *ops, UserRecMutex *lock,
                        int index, int one);
/* Releases every outstanding request (released operation), frees the targets and the bus. */
void ScsiBus_Destroy(ScsiBus *bus);
/* The bus's state-change step (ctx->phase): 1 when the bus agrees. */
int ScsiBus_StateChange(ScsiBus *bus, CheckpointCtx *ctx);
/* Whether the bus stopped starting requests for a checkpoint (its quiesce flag). */
bool ScsiBus_IsQuiesced(const ScsiBus *bus);
/* Clears the quiesce flag and starts the requests that waited (the resume operations). */
void ScsiBus_Resume(ScsiBus *bus);
/* Saves or restores the outstanding requests; success. */
bool ScsiBus_Checkpoint(ScsiBus *bus, CheckpointCtx *ctx);
/* While recording: logs that the bus was quiesced (entry code). */
void ScsiBus_RecordQuiesce(ScsiBus *bus, int zero, int zero2, uint32_t code);

/* Queues request for target id (any value; 16 and above have no target) and starts it. */
void ScsiBus_Submit(ScsiBus *bus, ScsiRequest *request, uint32_t targetId);
/* Aborts the outstanding request of a context; true when one was found. */
bool ScsiBus_Abort(ScsiBus *bus, uint32_t contextLow, uint32_t contextHigh);
/*
 * Ends every outstanding request through the done operation before it
 * returns. With wait, it then waits (bounded) for the host I/O behind
 * them to settle; their completions are dropped either way.
 */
void ScsiBus_CancelAll(ScsiBus *bus, int wait);
/* SCSI bus reset: every outstanding request is aborted, every target reset. */
void ScsiBus_Reset(ScsiBus *bus);
/* Bus-device reset of one target (its requests aborted). */
void ScsiBus_ResetTarget(ScsiBus *bus, uint32_t targetId, int one);
/* Starts the target's queued work now (unless quiesced). */
void ScsiBus_RunTarget(ScsiBus *bus, uint32_t targetId);
/* The target's geometry: cylinders, sectors per track, heads, blocks (0s without a target). */
void ScsiBus_GetGeometry(ScsiBus *bus, uint32_t targetId, uint32_t *cylinders,
                         uint32_t *sectors, uint32_t *heads, uint64_t *blocks);

/* ---- targets ---- */

/* The target device in a slot, NULL when empty or out of range. */
ScsiTargetDev *ScsiBus_GetTarget(ScsiBus *bus, uint32_t targetId);
/* Puts a target into an empty slot (the bus owns it from then on); false when taken. */
bool ScsiBus_AttachTarget(ScsiBus *bus, uint32_t targetId, ScsiTargetDev *target);
/* Aborts the target's requests, takes it out of its slot and frees it; false when empty. */
bool ScsiBus_DetachTarget(ScsiBus *bus, uint32_t targetId);
/* The number of outstanding requests (all targets), and of host transfers still in flight. */
uint32_t ScsiBus_Outstanding(const ScsiBus *bus);
uint32_t ScsiBus_HostIOInFlight(const ScsiBus *bus);
/* The host transfers in flight whose requests were ended already (any thread). */
uint32_t ScsiBus_SettlingIO(const ScsiBus *bus);

/* The target's transfer direction for an operation code (SCSI_DIR_*). */
uint8_t ScsiTarget_Direction(ScsiTargetDev *target, uint8_t opcode);
/* Leaves sense data with the target for its next REQUEST SENSE. */
void ScsiTarget_KeepSense(ScsiTargetDev *target, const uint8_t *sense, uint32_t length);
/* The target's device descriptor (its disk's). */
DeviceDesc *ScsiTarget_Desc(ScsiTargetDev *target);

/* ---- requests ---- */

/*
 * Zeroes a request record for its next request, all but the sense bytes:
 * those are only ever read up to senseLength, which is zeroed.
 */
void ScsiReq_Clear(ScsiRequest *request);
/*
 * Copies up to length bytes of the request's sense data to guest memory
 * at address (0 for length: all of it); the number of bytes copied.
 */
uint32_t ScsiReq_CopySense(ScsiRequest *request, uint64_t address, int zero, uint32_t length);
/*
 * The layer's part of the request-checkpoint operation: saves or restores
 * the request's fields under (index1, index2); cdb is the adapter's CDB
 * storage, which the restored request points at. Success.
 */
bool ScsiReq_Checkpoint(CheckpointCtx *ctx, int32_t index2, void *adapter, ScsiRequest *request,
                        int32_t index1, const uint8_t *cdb);
/* Frees an allocated data list (the inline one stays). */
void ScsiDataList_Free(ScsiDataList *list);

/* Called once during an adapter's creation after its register block is set up. */
void ScsiAdapter_InitShared(void *adapter);
/* The name of an operation code, for warnings. */
const char *Scsi_CommandName(ScsiBus *bus, uint32_t targetId, uint8_t opcode);
