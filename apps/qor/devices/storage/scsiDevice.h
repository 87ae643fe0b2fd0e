/*
 * scsiDevice.h --
 *
 *    The SCSI device layer: one target per emulated disk or CD/DVD drive
 *    of a storage controller (the IDE controller, ide.h), the common
 *    commands every target answers itself (TEST UNIT READY, REQUEST SENSE,
 *    INQUIRY, MODE SELECT, RESERVE and RELEASE, MODE SENSE, SEND
 *    DIAGNOSTIC, CHANGE DEFINITION), fixed-format sense data, and the life
 *    of a request on its target:
 *
 *       (adapter) --Scsi_StartRequest--> executing (the target's execute
 *                                        operation runs)
 *       executing --Scsi_QueueRequest--> deferred (fault injection), or
 *                                        pending (handed to the back end)
 *       pending --the back end, Scsi_CompleteRequest--> completed
 *       pending/deferred --Scsi_AbortRequest, Scsi_ResetTarget--> completed
 *                                        (result SCSI_RESULT_ABORTED)
 *       executing --the target's reset operation--> completed (aborted)
 *
 *    A request ends once, through its adapter's completion operation under
 *    the request's lock; a target's own I/O that finishes after its request
 *    was ended compares the request's serial before it queues it.
 *
 *    Requests use the SCSI bus layer's record (scsiBus.h): the two
 *    identifying words an abort names are its 64-bit context (low, high),
 *    its status is targetStatus, its sense the 256-byte sense area.
 *
 *    Runs under the adapter's lock (the IDE controller's lock).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/devices/storage/scsiBus.h"

struct CheckpointCtx;
struct ScsiDevTarget;
struct StatsInstanceGroup;

enum : uint32_t {
   SCSI_RESULT_COMPLETED = 1975,
   SCSI_RESULT_ABORTED = 1977,
   SCSI_RESULT_ATA_SENSE = 1978,
   SCSI_RESULT_ATAPI_SENSE = 1983,
   SCSI_RESULT_REPLAY_DRAIN = 2008,
};

enum : uint8_t {
   SCSI_TYPE_DISK = 0,
   SCSI_TYPE_CDROM = 5,
   SCSI_TYPE_NONE = 31,
};

enum {
   SCSI_DEV_TARGETS = 16,
   SCSI_DEV_MAX_CPUS = 32,
   SCSI_DEV_NAME = 16,
   SCSI_DEV_PAGE_SIZE = 4096,
   SCSI_DEV_DEFAULT_PAGES = 0x604,    // pages 2, 9 and 10
   SCSI_DEV_COUNTERS = 11,            // a target's counters (SCSI_DEV_COUNT_*)
};

/* Continues a request after its command ran (Scsi_QueueRequest). */
typedef void (*ScsiDevQueueFn)(ScsiRequest *request);
/* Called by Scsi_CommonCommand when it is done; its answer is the command's. */
typedef int (*ScsiDevCompletionFn)(ScsiRequest *request, void *data);

/*
 * A target's operations. Every slot may be NULL in an overriding table
 * (Scsi_InheritOps); a target's own table is complete. Filled with
 * Scsi_DefaultOps when the target is made, then overridden by its kind
 * (the disk and CD/DVD target's, scsiDeviceDisk.cpp).
 */
struct ScsiDevOps {
   /* Runs the request's command and hands it to queue when its data is done. */
   int (*execute)(ScsiDevTarget *target, ScsiRequest *request, ScsiDevQueueFn queue, void *data);
   /* Kind 0: the target's requests are ended; flag 1: called by a reset loop. */
   void (*reset)(ScsiDevTarget *target, int kind, int flag);
   uint32_t (*modePageLength)(ScsiDevTarget *target, uint8_t page);
   /* Writes the page's bytes (page control in bits 6-7 of byte 2 of the CDB); false: not there. */
   bool (*modePage)(ScsiDevTarget *target, ScsiRequest *request, uint8_t page, uint8_t *buffer,
                    uint32_t length);
   const char *(*opcodeName)(ScsiDevTarget *target, uint8_t opcode);
   uint8_t (*direction)(ScsiDevTarget *target, uint8_t opcode);
   /* The bytes a CDB asks for (blocks of blockSize), -1 when it cannot tell. */
   int64_t (*expectedLength)(ScsiDevTarget *target, const uint8_t *cdb, uint32_t blockSize);
   uint8_t (*floatingByte)(ScsiDevTarget *target);
   const char *(*describe)(ScsiDevTarget *target);
   void (*unsupported)(ScsiDevTarget *target);
   void (*resetStep)(ScsiDevTarget *target);
   bool (*power)(ScsiDevTarget *target, int event);
};

/*
 * What a target needs of its adapter: the completion of a request, the
 * back end that a queued request is handed to (NULL: complete it now), the
 * reservation step of RESERVE and RELEASE, and the data of a request.
 * Filled by the adapter in its own record (the IDE controller, ide.cpp).
 */
struct ScsiDevAdapterOps {
   void (*complete)(void *adapter, ScsiRequest *request);
   void (*dispatch)(void *adapter, ScsiDevTarget *target, ScsiRequest *request);
   void (*reserve)(void *adapter);
   /* Copies between the request's data (from offset on) and buffer; the bytes moved. */
   uint64_t (*copy)(void *adapter, ScsiRequest *request, uint64_t offset, void *buffer,
                    uint64_t length, bool toRequest);
};

/* An adapter as the device layer sees it: its operations and a slot per target number. */
struct ScsiDevAdapter {
   const ScsiDevAdapterOps *ops;
   void *adapter;
   uint8_t replay;                        // record/replay applies to its targets
   ScsiDevTarget *slots[SCSI_DEV_TARGETS];
};

/* A circular list of requests (ScsiRequestDev links); head NULL when empty. */
struct ScsiDevList {
   ScsiRequest *head;
   uint32_t count;
};

struct ScsiDevTarget {
   uint8_t number;
   uint8_t type;                          // SCSI_TYPE_*
   uint8_t flags;
   uint16_t lunMask;                      // 1: only LUN 0
   ScsiDevAdapter *adapter;
   bool noDisconnect;
   bool replayImmediate;                  // replaying: queue requests without running them
   uint8_t modeFlag;
   bool strictCdb;
   bool reportUnitAttention;
   bool allowReserve;
   ScsiDevList executing;
   ScsiDevList pending;
   ScsiDevList cpuQueues[SCSI_DEV_MAX_CPUS];
   uint32_t numCpus;
   ScsiRequest *deferred;
   uint64_t pageMask;
   uint8_t page2[16];
   uint8_t controlPage[10];
   uint32_t pageCounts[4];
   char name[SCSI_DEV_NAME];
   int64_t userValue;
   uint32_t senseLength;                  // 0: none pending
   uint8_t sense[SCSI_SENSE_SIZE];
   ScsiDevTarget **slot;                  // the adapter's slot
   bool inReset;
   uint64_t counters[SCSI_DEV_COUNTERS];  // SCSI_DEV_COUNT_*
   /*
    * The statistics build's instance group of the target's name, which
    * counts the same events (ScsiDev_Count); NULL in the plain build.
    */
   StatsInstanceGroup *statsGroup;
   ScsiDevOps ops;
};

/* The per-target counters (by command class, sense answers, aborts, resets). */
enum {
   SCSI_DEV_COUNT_READ = 0,
   SCSI_DEV_COUNT_WRITE = 1,
   SCSI_DEV_COUNT_OTHER = 2,
   SCSI_DEV_COUNT_SENSE = 3,
   SCSI_DEV_COUNT_ABORT = 4,
   SCSI_DEV_COUNT_RESET = 5,
   SCSI_DEV_COUNT_STARTED = 6,
   SCSI_DEV_COUNT_DEFERRED = 7,
   SCSI_DEV_COUNT_CHECK = 8,
   SCSI_DEV_COUNT_COMPLETED = 9,
   SCSI_DEV_COUNT_DRAINED = 10,
};

/* The layer's default operations. */
extern const ScsiDevOps Scsi_DefaultOps;

/*
 * Copies every slot that override sets over base; the slot's previous
 * value goes into chain (when not NULL), so the override can call it.
 */
void Scsi_InheritOps(ScsiDevOps *base, const ScsiDevOps *override, ScsiDevOps *chain);

/*
 * A new zeroed target of size bytes (at least sizeof(ScsiDevTarget);
 * rounded up to whole 4 KB pages) in the adapter's slot for number; NULL
 * when the number is 16 or more, the slot is taken or the type unknown.
 */
ScsiDevTarget *Scsi_CreateTarget(const char *name, ScsiDevAdapter *adapter, uint32_t number,
                                 uint8_t type, size_t size);
/* Resets the target (its requests ended), empties its slot and frees it. NULL is ignored. */
void Scsi_FreeTarget(ScsiDevTarget *target);

/* Starts a request (r->dev.transferLength set by the adapter) on target. */
void Scsi_StartRequest(ScsiDevTarget *target, ScsiRequest *request);
/* Continues a started request: held back by the fault injection, or handed to the back end. */
void Scsi_QueueRequest(ScsiRequest *request);
/* Ends a request through the adapter's completion operation under the request's lock. */
void Scsi_CompleteRequest(ScsiRequest *request, ScsiDevAdapter *adapter);
/* Ends the pending request with context (low, high): true when one was found and ended. */
bool Scsi_AbortRequest(ScsiDevTarget *target, uint32_t low, uint32_t high);
/* Resets the target (flags bit 0: nothing); with abortAll its pending requests end too. */
void Scsi_ResetTarget(ScsiDevTarget *target, bool abortAll, uint32_t flags);
/* Takes every request out of the per-CPU queues. */
void Scsi_DrainCpuQueues(ScsiDevTarget *target);
/* The virtual CPU's side: puts a request on a CPU's queue. */
void Scsi_QueueForCpu(ScsiDevTarget *target, uint32_t cpu, ScsiRequest *request);

/* Answers the common commands; then completion(request, data) when given, its answer returned. */
int Scsi_CommonCommand(ScsiDevTarget *target, ScsiRequest *request, ScsiDevCompletionFn completion,
                       void *data);
/* SCSI_DIR_NONE, SCSI_DIR_IN or SCSI_DIR_OUT for the common and general opcodes. */
uint8_t Scsi_CommandDirection(ScsiDevTarget *target, uint8_t opcode);
int Scsi_IsCommonCommand(uint8_t opcode);
/* A printable name; an unknown opcode's text lives in one static buffer until the next. */
const char *Scsi_OpcodeName(uint8_t opcode);

/* Fixed-format sense (key, code, qualifier) in the request; status check condition. */
void Scsi_SetSense(ScsiRequest *request, uint8_t key, uint8_t code, uint8_t qualifier);
/* Illegal request, invalid field at fieldPointer (in the CDB or in the data). */
void Scsi_InvalidField(ScsiRequest *request, bool inCdb, uint16_t fieldPointer);
/* Keeps sense bytes (at most 256) as the target's pending sense. */
void Scsi_SetPendingSense(ScsiDevTarget *target, const uint8_t *bytes, uint32_t length);
/* Copies sense bytes (at most 256) into the request; status check condition. */
void Scsi_SetRequestSense(ScsiRequest *request, const uint8_t *bytes, uint32_t length);
/* The 18-byte sense a target answers when none is pending. */
void Scsi_DefaultSense(uint8_t out[18]);

/* Saves or restores the target's sense state; false when the checkpoint failed. */
bool Scsi_CheckpointTarget(ScsiDevTarget *target, CheckpointCtx *ctx);

/*
 * The request's data: copies length bytes of buffer into it (toRequest)
 * or out of it from offset on, through the adapter; the bytes moved.
 */
uint64_t Scsi_CopyData(ScsiRequest *request, uint64_t offset, void *buffer, uint64_t length,
                       bool toRequest);
/* The target a request was started on. */
ScsiDevTarget *Scsi_RequestTarget(const ScsiRequest *request);

/* The data direction of a CD/DVD packet's opcode (0 unknown, 1 in, 2 out, 3 none). */
uint8_t ScsiCd_Direction(uint8_t opcode);
/* The bytes a CD/DVD packet asks for in blocks of blockSize; -1 when it cannot tell. */
int64_t ScsiCd_ExpectedLength(const uint8_t *cdb, uint32_t blockSize);
