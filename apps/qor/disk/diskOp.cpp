/*
 * diskOp.cpp --
 *
 *    The disk-operation request of the platform devices (diskOp.h): the
 *    disk layer's preparation step, the checkpoint around the operation,
 *    and the one completion.
 */
#include "qor/disk/diskOp.h"

#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "misc/hostinfo.h"
#include "qor/disk/diskHotPlug.h"
#include "qor/disk/diskSlots.h"
#include "qor/state/checkpoint.h"
#include "misc/panic.h"

struct DiskOpRequest {
   DiskOpDoneFn done;
   void *doneData;
   DiskLibError result;
   uint8_t success;
   uint8_t isDone;
   int64_t startUs;
   int64_t endUs;
   char *path;
   DiskOpOperation operation;
   DiskLibProgressFunc progress;
   DiskLibError prepareResult;
   char device[16];
};

namespace {

/* Calls the completion once and frees the request. */
void
DiskOpComplete(DiskOpRequest *req, DiskLibError result, bool success)
{
   ASSERT(!req->isDone);
   req->result = result;
   req->success = success ? 1 : 0;
   req->isDone = 1;
   req->endUs = Hostinfo_GetTimeOfDayUs();
   Log_Message("DISKOP: %s done (%u, %s) after %lld us.\n", req->device, (unsigned)result,
               success ? "finished" : "not finished", (long long)(req->endUs - req->startUs));
   if (req->done != nullptr) {
      req->done(req->doneData, req->result, req->success != 0);
   }
   free(req->path);
   free(req);
}

/* The continuation of the finish after a failed checkpoint: the failure's status wins. */
struct DiskOpFailed {
   DiskOpRequest *req;
   int status;
};

void
DiskOpFinishAfterFailure(void *data, int)
{
   DiskOpFailed *f = static_cast<DiskOpFailed *>(data);
   DiskOpRequest *req = f->req;
   int status = f->status;
   free(f);
   DiskOp_Finish(req, status);
}

}  // namespace

void
DiskOp_Request(const char *busName, int controller, int unit, const DiskOpOperation *operation,
               DiskLibProgressFunc progress, DiskOpDoneFn done, void *data)
{
   DiskOpRequest *req = static_cast<DiskOpRequest *>(calloc(1, sizeof *req));
   if (req == nullptr) {
      Panic("DISKOP: out of memory.\n");
   }
   req->done = done;
   req->doneData = data;
   req->startUs = Hostinfo_GetTimeOfDayUs();
   const char *bus = busName != nullptr ? busName : "";
   snprintf(req->device, sizeof req->device, "%s%d:%d", bus, controller, unit);
   if (operation != nullptr) {
      req->operation = *operation;
   }
   req->progress = progress;
   Log_Message("DISKOP: operation %u/%u on %s.\n", req->operation.value1,
               req->operation.value2, req->device);

   req->prepareResult =
      Disk_PrepareOperation(bus, controller, unit, &req->operation, progress);
   if (req->prepareResult != 0) {
      Log_Message("DISKOP: %s refused the operation.\n", req->device);
      DiskOpComplete(req, req->prepareResult, true);
      return;
   }
   char slot[32];
   snprintf(slot, sizeof slot, "%s%d:%d", bus, controller, unit);
   int mode = 0;
   char *redo = nullptr;
   bool found = Disk_GetConfig(slot, &req->path, &mode, &redo);
   free(redo);
   if (!found || req->path == nullptr || req->operation.run == nullptr) {
      /* Nothing to run on: the request cannot succeed, and nothing was saved. */
      Log_Message("DISKOP: %s has no %s.\n", req->device, found ? "operation" : "file");
      DiskOpComplete(req, DiskLib_MakeError(found ? DISKLIBERR_FAILED : DISKLIBERR_NOT_FOUND, 0),
                     false);
      return;
   }
   Checkpoint_BeginSave(true, DiskOp_OnCheckpoint, req);
}

void
DiskOp_OnCheckpoint(void *request, int status)
{
   DiskOpRequest *req = static_cast<DiskOpRequest *>(request);
   if (status == 1) {
      req->result = req->operation.run(req->path, req->operation.data, req->progress, 1);
      Checkpoint_Finish(DiskOp_Finish, req);
      return;
   }
   /*
    * A failed prepare leaves the checkpoint handle where it stopped; the
    * finish hands it back (it answers at once when nothing is pending).
    */
   Log_Message("DISKOP: the checkpoint for %s failed (%d).\n", req->device, status);
   DiskOpFailed *f = static_cast<DiskOpFailed *>(calloc(1, sizeof *f));
   if (f == nullptr) {
      Panic("DISKOP: out of memory.\n");
   }
   f->req = req;
   f->status = status;
   Checkpoint_Finish(DiskOpFinishAfterFailure, f);
}

void
DiskOp_Finish(void *request, int status)
{
   DiskOpRequest *req = static_cast<DiskOpRequest *>(request);
   DiskOpComplete(req, req->result, status == 1);
}
