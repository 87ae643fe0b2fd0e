/*
 * diskOp.h --
 *
 *    The platform devices' disk-operation request: an operation of the
 *    disk library run on the file of the disk at a bus position of the
 *    running machine ("<bus><controller>:<unit>"), on a consistent disk.
 *
 *    A request walks these steps (main thread; the request lives on the
 *    heap from DiskOp_Request until its completion has run):
 *
 *       DiskOp_Request --Disk_PrepareOperation refuses--> completion
 *          (the refusal's error, finished = true), freed
 *       DiskOp_Request --accepted--> the slot's file is copied;
 *          Checkpoint_BeginSave(DiskOp_OnCheckpoint)
 *       DiskOp_OnCheckpoint(1) --run(path, data, progress, 1)-->
 *          Checkpoint_Finish(DiskOp_Finish)
 *       DiskOp_OnCheckpoint(other) --Checkpoint_Finish--> DiskOp_Finish(other)
 *       DiskOp_Finish(status) --> completion(stored error, status == 1), freed
 *
 *    The completion is called exactly once per request.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskObject.h"

/* The completion: the disk library's error and whether the operation ran to its end. */
typedef void (*DiskOpDoneFn)(void *data, DiskLibError error, bool finished);

/* The disk-library operation: called as (path of the disk's file, data, progress, 1). */
typedef DiskLibError (*DiskOpRunFn)(const char *path, void *data, DiskLibProgressFunc progress,
                                    int flag);

/* The operation object a request carries to the disk library. */
struct DiskOpOperation {
   DiskOpRunFn run;     /* NULL: no operation behind it (the automation request's words) */
   void *data;
   uint32_t value1;     /* the automation request's two words, kept for the log */
   uint32_t value2;
};

struct DiskOpRequest;

/*
 * Asks for the operation on "<bus><controller>:<unit>"; done is called once
 * with (data, error, finished). operation is copied.
 */
void DiskOp_Request(const char *busName, int controller, int unit,
                    const DiskOpOperation *operation, DiskLibProgressFunc progress,
                    DiskOpDoneFn done, void *data);
/* The checkpoint's completion (status 1 saved). */
void DiskOp_OnCheckpoint(void *request, int status);
/* The last step: completes and frees the request. */
void DiskOp_Finish(void *request, int status);
