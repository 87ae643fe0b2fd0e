/*
 * ruxVMOpen.cpp --
 *
 *    Opening a virtual machine through a job (tamblor/ruxVMOpen.h): a
 *    new handle and its attach operation through the host provider's open
 *    slot, a second open of an open machine (its handle again, or a wait
 *    behind the open that runs), an open of a machine whose handle is
 *    going away (waits for its destruction), and the completion that
 *    answers the job and replays the waiting opens.
 *
 *    The open runs with the host handle locked; the VM handle's lock is
 *    taken around each change of its data.
 */
#include "tamblor/ruxVMOpen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVMConn.h"

namespace {

/* The arguments of a deferred open (opcode 47), each owned or with a reference. */
struct RuxVMOpenArgs {
   RuxHandle host;
   char *path;
   uint32_t options;
   char *callerPath;
   RuxHandle propertyList;
   RuxHandle job;
};

void
RuxVMOpenFreeArgs(RuxOp *op)
{
   RuxVMOpenArgs *args = (RuxVMOpenArgs *)op->args;
   if (args != nullptr) {
      Rux_ReleaseHandle(args->host);
      free(args->path);
      free(args->callerPath);
      Rux_ReleaseHandle(args->propertyList);
      Rux_ReleaseHandle(args->job);
      free(args);
   }
   op->args = nullptr;
}

/* A deferred open holding all the arguments; NULL when out of memory. */
RuxOp *
RuxVMOpenDeferred(RuxHandle host, const char *path, uint32_t options, const char *callerPath,
                  RuxHandle propertyList, RuxHandle job)
{
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_OPEN_VM, nullptr, nullptr, nullptr, nullptr, 0);
   RuxVMOpenArgs *args = (RuxVMOpenArgs *)calloc(1, sizeof *args);
   if (op == nullptr || args == nullptr) {
      free(args);
      RuxOp_Free(op);
      return nullptr;
   }
   args->host = host;
   args->path = strdup(path);
   args->options = options;
   args->callerPath = callerPath != nullptr ? strdup(callerPath) : nullptr;
   args->propertyList = propertyList;
   args->job = job;
   Rux_AddRefHandle(host);
   Rux_AddRefHandle(propertyList);
   Rux_AddRefHandle(job);
   op->args = args;
   op->freeArgs = RuxVMOpenFreeArgs;
   return op;
}

/* A replayed deferred open: the open runs again with its arguments. */
void
RuxVMOpenReplay(RuxOp *op)
{
   RuxVMOpenArgs *args = (RuxVMOpenArgs *)op->args;
   if (args != nullptr) {
      RuxVMOpenWithJob(args->host, args->path, args->options, args->callerPath,
                       args->propertyList, args->job);
   }
}

/* Attach start of a new handle: the host provider's open. */
void
RuxOp_StartThroughHostSlot(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   const RuxProviderOps *provider = RuxHost_GetOps(op->host);
   RuxHandle propertyList = op->extraHandle[0];
   if (info == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   if (provider == nullptr || provider->openVM == nullptr) {
      RuxVMCompleteOpen(info, RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED));
   } else {
      provider->openVM(info, propertyList);
   }
   RuxOp_Finish(RUX_OK, op);
}

/* Attach start of an existing handle that is neither connected nor attached. */
void
RuxOp_StartVMConnect(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info != nullptr) {
      RuxVMConn_StartConnect(info, true);
   }
   RuxOp_Finish(RUX_OK, op);
}

/* Submits an attach operation on the VM; false when out of memory. */
bool
RuxVMSubmitAttach(RuxHandleRecord *host, RuxHandleRecord *vm, RuxOpStartFn start,
                  RuxHandle propertyList)
{
   RuxOp *op = RuxOp_Alloc(RUX_OPCODE_DELIVER_EVENTS, start, RuxOp_CompleteJob, host, vm, 0);
   if (op == nullptr) {
      return false;
   }
   op->extraHandle[0] = propertyList;
   Rux_AddRefHandle(propertyList);
   RuxOp_Submit(op);
   return true;
}

/* The options of an open: the mount decides, the two answer flags exclude each other. */
uint32_t
RuxVMNormaliseOptions(uint32_t options)
{
   if ((options & RUX_VMOPEN_MOUNT_VM_IN_VMDB) == 0) {
      options |= RUX_VMOPEN_DONT_MOUNT_IN_VMDB;
   }
   if ((options & RUX_VMOPEN_DISABLE_MSG_AUTOANSWER) != 0) {
      options &= ~RUX_VMOPEN_ENABLE_MSG_AUTOANSWER;
   }
   return options;
}

uint32_t
RuxVMOpenFlags(RuxHandleRecord *vm)
{
   RuxVMInfo *info = RuxVM_GetInfo(vm);
   return info != nullptr ? info->openOptions : 0;
}

}  // namespace

void
RuxVM_InitOpen(void)
{
   RuxOp_SetOpenReplay(RUX_OPCODE_OPEN_VM, RuxVMOpenReplay);
   RuxOp_SetVmOpenFlagsSource(RuxVMOpenFlags);
}

RuxHandle
RuxVM_Open(RuxHandle host, const char *path, RuxEventProc callback, void *clientData)
{
   return RuxVMOpenInternal(host, path, 0, nullptr, 0, callback, clientData);
}

/*
 * An open with the API's options (RUX_VMOPEN_*) and property list (the
 * password of an encrypted machine); with neither, RuxVM_Open's.
 */
RuxHandle
RuxHost_OpenVM(RuxHandle host, const char *path, int32_t options, RuxHandle propertyList,
               RuxEventProc callback, void *clientData)
{
   return RuxVMOpenInternal(host, path, (uint32_t)options, nullptr, propertyList, callback,
                            clientData);
}

RuxHandle
RuxVMOpenInternal(RuxHandle host, const char *path, uint32_t options, const char *callerPath,
                  RuxHandle propertyList, RuxEventProc callback, void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return 0;
   }
   if (RuxClient_GetVerbosity() > 0) {
      char names[512];
      RuxUtil_FormatHostOptions(names, sizeof names, options);
      Log_Message("Rux: open of %s (options 0x%x %s, caller path %s)\n",
                  path != nullptr ? path : "(none)", options, names,
                  callerPath != nullptr ? callerPath : "(none)");
   }
   RuxVMOpenWithJob(host, path, options, callerPath, propertyList, job);
   return job;
}

RuxHandle
RuxVMOpenWithJob(RuxHandle host, const char *path, uint32_t options, const char *callerPath,
                 RuxHandle propertyList, RuxHandle job)
{
   if (path == nullptr) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
      return job;
   }
   if (!RuxUtil_IsValidText(path) || !RuxUtil_IsValidText(callerPath)) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING));
      return job;
   }
   void *data = nullptr;
   RuxHandleRecord *hostRecord = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, &data);
   RuxHostInfo *hostInfo = (RuxHostInfo *)data;
   if (hostRecord == nullptr || hostInfo == nullptr) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
      return job;
   }
   RuxHandle_Lock(hostRecord);
   options = RuxVMNormaliseOptions(options);
   RuxError err = RUX_OK;
   RuxVMInfo *reached = nullptr;
   bool later = false;
   char *absolute = nullptr;
   if (hostInfo->providerKind == 3 || hostInfo->providerKind == 4) {
      absolute = File_FullPath(path);
      if (absolute == nullptr) {
         err = RUX_LOG_ERROR_MSG(RUX_E_VM_NOT_FOUND, "no absolute path for %s", path);
      } else {
         path = absolute;
      }
   }
   bool openOnce = (RuxClient_GetHostOptions() & RUX_HOSTOPTION_VMS_ALWAYS_OPEN_ONCE) != 0;
   RuxHandle existing = 0;
   if (err == RUX_OK && !openOnce &&
       RuxClient_OpenVMFromPath(host, path, RUX_PATHKIND_CONFIG, RUX_HANDLETYPE_VM, &existing)) {
      /* The open's reference on the handle is the one the lookup took. */
      RuxHandleRecord *vm = RuxHandle_Lookup(existing, RUX_HANDLETYPE_VM, &data);
      RuxVMInfo *info = (RuxVMInfo *)data;
      if ((options & RUX_VMOPEN_FAIL_ON_EXISTING_VM) != 0) {
         err = RUX_LOG_ERROR(RUX_E_VM_ALREADY_LOADED);
         Rux_ReleaseHandle(existing);
      } else if (vm == nullptr || info == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
         Rux_ReleaseHandle(existing);
      } else {
         RuxHandle_Lock(vm);
         if (info->openJob != 0) {
            RuxOp *op = RuxVMOpenDeferred(host, path, options, callerPath, propertyList, job);
            if (op == nullptr) {
               err = RUX_LOG_ERROR(RUX_E_FAIL);
            } else {
               RuxOp_Defer(&info->deferredOps, op, 1);
               later = true;
            }
            Rux_ReleaseHandle(existing);
         } else {
            info->openJob = job;
            Rux_AddRefHandle(job);
            reached = info;
            if (!RuxVM_IsConnected(info) && vm->vmdbReadCtx == nullptr) {
               if (!RuxVMSubmitAttach(hostRecord, vm, RuxOp_StartVMConnect, 0)) {
                  err = RUX_LOG_ERROR(RUX_E_FAIL);
               } else {
                  later = true;
               }
            }
         }
         RuxHandle_Unlock(vm);
      }
   } else if (err == RUX_OK) {
      RuxHandleRecord *going = RuxHandle_FindVMRecordByPath(host, path, RUX_PATHKIND_CONFIG,
                                                            RUX_HANDLETYPE_VM, !openOnce);
      if (going != nullptr) {
         RuxOp *op = RuxVMOpenDeferred(host, path, options, callerPath, propertyList, job);
         if (op == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_FAIL);
         } else {
            RuxOp_Defer(&going->deferredOps, op, 4);
            later = true;
         }
      } else {
         RuxVMInfo *info = nullptr;
         RuxHandleRecord *vm = RuxVMCreateHandle(hostRecord, &info);
         if (vm == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
         } else {
            RuxHandle_Lock(vm);
            info->configPath = strdup(path);
            RuxUtil_CleanPath(info->configPath);
            info->openOptions = options;
            info->openJob = job;
            Rux_AddRefHandle(job);
            info->callerPath = callerPath != nullptr ? strdup(callerPath) : nullptr;
            info->live->powerState |= RUX_POWERSTATE_POWERED_OFF;
            vm->configPath = strdup(info->configPath);
            reached = info;
            if (!RuxVMSubmitAttach(hostRecord, vm, RuxOp_StartThroughHostSlot, propertyList)) {
               err = RUX_LOG_ERROR(RUX_E_FAIL);
            } else {
               later = true;
            }
            RuxHandle_Unlock(vm);
         }
      }
   }
   RuxHandle_Unlock(hostRecord);
   free(absolute);
   if (!later) {
      if (reached != nullptr) {
         RuxHandleRecord *vm = reached->record;
         RuxHandle_Lock(vm);
         RuxVMCompleteOpen(reached, err);
         RuxHandle_Unlock(vm);
      } else {
         RuxJob_FinishOperation(job, 0, err);
      }
   }
   return job;
}

void
RuxVMCompleteOpen(RuxVMInfo *info, RuxError error)
{
   info->openOptions &= ~RUX_VMOPEN_VM_IS_BEING_CREATED;
   RuxHandleRecord *record = info->record;
   RuxHandle job = info->openJob;
   if (job != 0) {
      info->openJob = 0;
      RuxHandle vm = record->handle;
      RuxJob_OnFinishAsynchOpWithHandle(job, error == RUX_OK ? vm : 0, error,
                                        RUX_PROPERTY_JOB_RESULT_HANDLE,
                                        error == RUX_OK ? vm : 0);
      Rux_ReleaseHandle(job);
      /* The open's reference: on error the last one of a new handle. */
      RUX_RELEASE_HANDLE(vm);
   }
   RuxOp_RunDeferred(&info->deferredOps, 1, true);
}
