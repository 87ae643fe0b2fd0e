/*
 * ruxVMFolders.cpp --
 *
 *    The API's shared-folder calls: each a job whose operation is the
 *    provider's slot (count, state, add, removal: ruxLocalOps.cpp for the
 *    local provider), its results put on the job when it succeeds: the
 *    count (RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT), or a folder's
 *    name, host path and flags (RUX_PROPERTY_JOB_RESULT_ITEM_NAME,
 *    ..._SHARED_FOLDER_HOST and ..._SHARED_FOLDER_FLAGS). Switching
 *    sharing on or off is a request to the running machine's VM process,
 *    whose answer ends the job.
 */
#include <cstdlib>
#include <cstring>

#include "tamblor/ruxApi.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocalOps.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"

namespace {

enum : int32_t {
   RUX_OPCODE_SHARED_FOLDER_COUNT = 41,
   RUX_OPCODE_SHARED_FOLDER_STATE = 42,
   RUX_OPCODE_REMOVE_SHARED_FOLDER = 44,
   RUX_OPCODE_ENABLE_SHARED_FOLDERS = 100,
};

/* Which slot of the provider an operation runs. */
enum class Slot { Count, State, Set, Remove };

/* The completion: the operation's results on the job, then the usual end. */
void
RuxFolderComplete(RuxError error, RuxOp *op, RuxHandle job)
{
   const RuxSharedFolderArgs *a = static_cast<const RuxSharedFolderArgs *>(op->args);
   if (error == RUX_OK && job != 0 && a != nullptr) {
      if (op->opcode == RUX_OPCODE_SHARED_FOLDER_COUNT) {
         RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_COUNT, a->count);
      } else if (op->opcode == RUX_OPCODE_SHARED_FOLDER_STATE) {
         RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, a->name);
         RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_HOST, a->hostPath);
         RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_SHARED_FOLDER_FLAGS, (int32_t)a->flags);
      }
   }
   RuxOp_CompleteJob(error, op, job);
}

/*
 * A job (with the callback) for the slot of vm's provider, the
 * operation's arguments filled from the call; finished at once with
 * RUX_E_INVALID_HANDLE for a handle that is no open machine and
 * RUX_E_NOT_SUPPORTED for a provider without the slot.
 */
RuxHandle
RuxFolderJob(RuxHandle vm, int32_t opcode, Slot slot, const char *name, const char *hostPath,
             int32_t index, uint32_t flags, RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, &data);
   RuxVMInfo *info = static_cast<RuxVMInfo *>(data);
   RuxError err = RUX_OK;
   if (record == nullptr || info == nullptr) {
      err = RUX_E_INVALID_HANDLE;
   } else {
      RuxHandle_Lock(record);
      const RuxProviderOps *provider = record->ops != nullptr ? record->ops->provider : nullptr;
      RuxOpStartFn start = nullptr;
      if (provider != nullptr) {
         start = slot == Slot::Count   ? provider->getNumSharedFolders
                 : slot == Slot::State ? provider->getSharedFolderState
                 : slot == Slot::Set   ? provider->setSharedFolder
                                       : provider->removeSharedFolder;
      }
      if ((record->flags & RUX_HANDLEFLAG_CLOSED) != 0) {
         err = RUX_E_INVALID_HANDLE;
      } else if (start == nullptr) {
         err = RUX_E_NOT_SUPPORTED;
      } else {
         RuxOp *op = RuxOp_Alloc(opcode, start, RuxFolderComplete,
                                 info->host != nullptr ? info->host->record : nullptr, record, job);
         RuxSharedFolderArgs *a = op != nullptr ? RuxLocal_SharedFolderArgs(op) : nullptr;
         if (a == nullptr) {
            RuxOp_Free(op);
            err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            a->name = name != nullptr ? strdup(name) : nullptr;
            a->hostPath = hostPath != nullptr ? strdup(hostPath) : nullptr;
            a->index = index;
            a->flags = flags;
            RuxOp_Submit(op);
         }
      }
      RuxHandle_Unlock(record);
   }
   if (err != RUX_OK) {
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}

}  // namespace

RuxHandle
RuxVM_GetNumSharedFolders(RuxHandle vm, RuxEventProc callback, void *clientData)
{
   return RuxFolderJob(vm, RUX_OPCODE_SHARED_FOLDER_COUNT, Slot::Count, nullptr, nullptr, 0, 0,
                       callback, clientData);
}

RuxHandle
RuxVM_GetSharedFolderState(RuxHandle vm, int index, RuxEventProc callback, void *clientData)
{
   return RuxFolderJob(vm, RUX_OPCODE_SHARED_FOLDER_STATE, Slot::State, nullptr, nullptr, index,
                       0, callback, clientData);
}

RuxHandle
RuxVM_SetSharedFolderState(RuxHandle vm, const char *shareName, const char *hostPath,
                           int32_t flags, RuxEventProc callback, void *clientData)
{
   return RuxFolderJob(vm, RUX_OPCODE_SET_SHARED_FOLDER, Slot::Set, shareName, hostPath, 0,
                       (uint32_t)flags, callback, clientData);
}

RuxHandle
RuxVM_AddSharedFolder(RuxHandle vm, const char *shareName, const char *hostPath, int32_t flags,
                      RuxEventProc callback, void *clientData)
{
   return RuxFolderJob(vm, RUX_OPCODE_ADD_SHARED_FOLDER, Slot::Set, shareName, hostPath, 0,
                       (uint32_t)flags, callback, clientData);
}

RuxHandle
RuxVM_RemoveSharedFolder(RuxHandle vm, const char *shareName, int32_t flags,
                         RuxEventProc callback, void *clientData)
{
   return RuxFolderJob(vm, RUX_OPCODE_REMOVE_SHARED_FOLDER, Slot::Remove, shareName, nullptr, 0,
                       (uint32_t)flags, callback, clientData);
}

/* Body: the switch (0 or 1) and the options' low byte (RUX_SHAREDFOLDER_RUNTIME_ONLY: not kept). */
RuxHandle
RuxVM_EnableSharedFolders(RuxHandle vm, bool enabled, int32_t options, RuxEventProc callback,
                          void *clientData)
{
   const uint8_t body[2] = {(uint8_t)(enabled ? 1 : 0), (uint8_t)((uint32_t)options & 0xFF)};
   return RuxVM_SendJobRequest(vm, RUX_OPCODE_ENABLE_SHARED_FOLDERS, body, sizeof body, nullptr,
                               callback, clientData);
}
