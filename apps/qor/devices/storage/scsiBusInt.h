/*
 * scsiBusInt.h --
 *
 *    Declarations shared by the SCSI layer and its target devices only:
 *    the target record and its operations, the host transfer record and
 *    the steps a target uses to move data and end a request.
 *
 *    A host transfer (ScsiIO) belongs to the layer from ScsiBusIO_New until
 *    the layer hands it back to the target's ioDone, on the device thread
 *    under the request's lock, or frees it because its request was ended
 *    meanwhile (an orphan: its bytes never reach the guest).
 */
#pragma once

#include <cstdint>
#include <vector>

#include "qor/devices/storage/scsiBus.h"

struct ScsiIO;

/*
 * A target's command path, as the bus calls it. Filled by each kind of
 * target: the disk and CD/DVD target's table (scsiDisk.cpp), which
 * ScsiDisk_Create puts in the target when the adapter registry attaches a
 * disk (the bus table of ScsiHostCtl_Init, through CtlAttach).
 */
struct ScsiTargetDevOps {
   /* The transfer direction of an operation code (SCSI_DIR_*). */
   uint8_t (*direction)(ScsiTargetDev *target, uint8_t opcode);
   /* Runs the request's command; it ends now or through a host transfer. */
   void (*start)(ScsiTargetDev *target, ScsiRequest *request);
   /* A host transfer finished (device thread, request lock held, request still outstanding). */
   void (*ioDone)(ScsiTargetDev *target, ScsiIO *io);
   void (*geometry)(ScsiTargetDev *target, uint32_t *cylinders, uint32_t *sectors,
                    uint32_t *heads, uint64_t *blocks);
   /* A bus or device reset reached the target. */
   void (*reset)(ScsiTargetDev *target);
   void (*destroy)(ScsiTargetDev *target);
};

struct ScsiTargetDev {
   const ScsiTargetDevOps *ops;
   ScsiBus *bus;                  // set when attached
   uint32_t id;
   DeviceDesc *desc;              // the device's descriptor
   ScsiRequest *head;             // the queue, oldest first
   ScsiRequest *tail;
   uint8_t keptSense[SCSI_SENSE_SIZE];
   uint32_t keptSenseLength;
};

/* One step of host I/O behind a request. */
struct ScsiIO {
   ScsiBus *bus;
   ScsiRequest *request;          // NULL once orphaned (under the bus's I/O lock)
   UserRecMutex *lock;            // the request's lock
   ScsiIO *nextDone;              // the bus's list of finished transfers
   int code;                      // the host's completion code
   std::vector<uint8_t> buffer;   // the bounce buffer
   /* The target's progress. */
   bool isWrite;
   uint64_t lba;
   uint64_t blocksLeft;
   uint64_t blocksNow;
   uint64_t dataOffset;           // bytes of the data list done
   ScsiDataList *list;            // the request's data (listStorage)
   ScsiDataList listStorage;
};

/* ---- requests, for the targets ---- */

/* Asks the adapter for the request's data list; false when it could not be built. */
bool ScsiBusReq_GetData(ScsiRequest *request, ScsiDataList *list);
/* The bytes a data list describes. */
uint64_t ScsiDataList_Total(const ScsiDataList *list);
/*
 * Copies length bytes between buffer and the list's guest memory from
 * offset on (toGuest: into the guest); false when a piece cannot be mapped
 * or the list is shorter.
 */
bool ScsiDataList_Copy(const ScsiDataList *list, uint64_t offset, void *buffer, uint64_t length,
                       bool toGuest);
/* Fixed-format sense data in the request (18 bytes). */
void ScsiBusReq_SetSense(ScsiRequest *request, uint8_t key, uint8_t asc, uint8_t ascq);
/* Ends a request: check condition with sense (key, asc, ascq). */
void ScsiBusReq_Check(ScsiRequest *request, uint8_t key, uint8_t asc, uint8_t ascq);
/*
 * Ends an outstanding request with its statuses through the done
 * (both 0) or failed operation; the request lock is held.
 */
void ScsiBusReq_End(ScsiRequest *request, uint32_t hostStatus, uint32_t targetStatus);

/* ---- host transfers ---- */

/*
 * A new transfer for a running request (it becomes the request's); its
 * list is empty and its bounce buffer keeps the room of an earlier use
 * (the bus keeps finished transfers for reuse).
 */
ScsiIO *ScsiBusIO_New(ScsiRequest *request);
/*
 * The host finished the transfer (any thread): handed to the target's
 * ioDone on the device thread, at once when the caller holds the
 * request's lock, else through the bus's completion event.
 */
void ScsiBusIO_Complete(ScsiIO *io, int code);
/* Frees a transfer the target is done with (the request forgets it). */
void ScsiBusIO_Free(ScsiIO *io);
