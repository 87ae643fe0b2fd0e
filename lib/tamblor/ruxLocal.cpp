/*
 * ruxLocal.cpp --
 *
 *    The local provider's tables and host connection (tamblor/ruxLocal.h).
 */
#include "tamblor/ruxLocal.h"

#include <cstdlib>

#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

RuxTypeOps ruxLocalHostOps;
RuxProviderOps ruxLocalHostProvider;
RuxTypeOps ruxLocalVMOps;
RuxProviderOps ruxLocalVMProvider;
bool ruxLocalTablesReady = false;

/* The disconnect slot: nothing of the local provider is pending, done at once. */
bool
RuxLocalDisconnect(RuxHandleRecord *, void *)
{
   return true;
}

}  // namespace

void
RuxLocal_FillTables(void)
{
   if (ruxLocalTablesReady) {
      return;
   }
   ruxLocalHostOps = RuxType_Get(RUX_HANDLETYPE_HOST)->ops;
   RuxHost_InitOps(&ruxLocalHostOps);
   ruxLocalHostProvider = RuxProviderOps{};
   ruxLocalHostProvider.unregisterCallback = RuxLocal_UnregisterCallback;
   ruxLocalHostProvider.disconnect = RuxLocalDisconnect;
   ruxLocalHostOps.provider = &ruxLocalHostProvider;

   ruxLocalVMOps = RuxTypeOps{};
   RuxVM_InitTypeOps(&ruxLocalVMOps);
   ruxLocalVMProvider = RuxProviderOps{};
   ruxLocalVMProvider.unregisterCallback = RuxLocal_UnregisterCallback;
   ruxLocalVMOps.provider = &ruxLocalVMProvider;
   ruxLocalTablesReady = true;
}

void
RuxLocal_ResetTables(void)
{
   ruxLocalTablesReady = false;
}

const RuxTypeOps *
RuxLocal_GetHostOps(void)
{
   RuxLocal_FillTables();
   return &ruxLocalHostOps;
}

const RuxTypeOps *
RuxLocal_GetVMOps(void)
{
   RuxLocal_FillTables();
   return &ruxLocalVMOps;
}

void
RuxLocal_UnregisterCallback(int32_t type, uintptr_t callbackId)
{
   if ((type != RUX_HANDLETYPE_HOST && type != RUX_HANDLETYPE_VM) || callbackId == 0) {
      return;
   }
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: callback record of a %s handle freed\n",
                  type == RUX_HANDLETYPE_HOST ? "host" : "VM");
   }
   free((void *)callbackId);
}

void
RuxLocal_ConnectHost(RuxHandleRecord *host, RuxHandle job)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: local provider connects host\n");
   }
   RuxLocal_FillTables();
   RuxError error = RUX_OK;
   RuxHandle handle = 0;
   RuxHostInfo *info = host != nullptr ? (RuxHostInfo *)host->typeData : nullptr;
   if (info == nullptr) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   } else {
      handle = host->handle;
      host->ops = &ruxLocalHostOps;
      if (Vmdb_AllocCtx(RuxClient_GetDb(), &info->vmdbCtx) != 0) {
         info->vmdbCtx = nullptr;
         error = RUX_LOG_ERROR(RUX_E_VMDB);
      } else {
         if (RuxClient_GetPoll() != nullptr) {
            Vmdb_PollRegister(info->vmdbCtx, RuxClient_GetPoll());
         }
         RuxHandleRecord **ref = (RuxHandleRecord **)calloc(1, sizeof *ref);
         if (ref == nullptr) {
            error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            *ref = host;
            host->vmdbCallbackId = (uintptr_t)ref;
         }
      }
   }
   if (error != RUX_OK && handle != 0) {
      RUX_RELEASE_HANDLE(handle);
      handle = 0;
   }
   RuxJob_OnFinishAsynchOpWithHandle(job, 0, error, RUX_PROPERTY_JOB_RESULT_HANDLE, handle);
}
