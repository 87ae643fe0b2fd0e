/*
 * ruxHostSvcsOps.cpp --
 *
 *    What the host services of this program do through the automation
 *    client (vmhostsvcs.h: VIRIAutomationOps): a running machine's
 *    snapshots removed and their information set through the machine's
 *    handle (so through its VM process), a snapshot's screenshot and the
 *    machine's snapshot tree read through the handle (the tree from the
 *    handle's cache, refreshed), the MRU list set as a job of the handle
 *    and a clone made with the handle's keys. Each call opens the machine's handle by its
 *    configuration path; a machine no handle of this process can reach
 *    (or, for the tree, a handle without the multiple-snapshots feature)
 *    answers false, and the host services fall back on the snapshot
 *    library. A started job holds the machine's handle until its
 *    completion, which hands the job's error to the host services' done
 *    function once and then lets the handle go.
 */
#include "tamblor/ruxClient.h"

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxSnapshotJobs.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMClone.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

struct RuxHostSvcsJob {
   RuxHandle vm;
   VIRIAutomationDoneFn done;
   void *data;
};

void
RuxHostSvcsJobEvent(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   if (eventType != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   auto *j = static_cast<RuxHostSvcsJob *>(clientData);
   RuxError error = RUX_OK;
   RuxError rc = Rux_GetProperties(job, RUX_PROPERTY_JOB_RESULT_ERROR_CODE, &error,
                                   RUX_PROPERTY_NONE);
   j->done(j->data, rc != RUX_OK ? rc : error);
   Rux_ReleaseHandle(j->vm);
   delete j;
}

bool
RuxHostSvcsOpenVM(const char *cfgPath, RuxHandle *vm)
{
   return cfgPath != nullptr &&
          RuxClient_OpenVMFromPath(0, cfgPath, RUX_PATHKIND_CONFIG, RUX_HANDLETYPE_VM, vm);
}

/* Starts what start makes of the machine's handle; false when no job could be made. */
template <typename Start>
bool
RuxHostSvcsStart(const char *cfgPath, VIRIAutomationDoneFn done, void *data, Start start)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (!RuxHostSvcsOpenVM(cfgPath, &vm)) {
      return false;
   }
   auto *j = new RuxHostSvcsJob{vm, done, data};
   RuxHandle job = start(vm, j);
   if (job == RUX_INVALID_HANDLE) {
      Rux_ReleaseHandle(vm);
      delete j;
      return false;
   }
   Rux_ReleaseHandle(job);
   return true;
}

bool
RuxHostSvcsRemoveSnapshots(const char *cfgPath, const uint32_t *uids, int count,
                           VIRIAutomationDoneFn done, void *data)
{
   return RuxHostSvcsStart(cfgPath, done, data, [&](RuxHandle vm, RuxHostSvcsJob *j) -> RuxHandle {
      return RuxVM_RemoveSnapshots(vm, uids, count, 0, RuxHostSvcsJobEvent, j);
   });
}

bool
RuxHostSvcsSetSnapshotInfo(const char *cfgPath, uint32_t uid, const char *displayName,
                           const char *description, uint32_t clientFlags, int tierCount,
                           const uint32_t *tiers, VIRIAutomationDoneFn done, void *data)
{
   return RuxHostSvcsStart(cfgPath, done, data, [&](RuxHandle vm, RuxHostSvcsJob *j) -> RuxHandle {
      RuxHandle snapshot = RUX_INVALID_HANDLE;
      if (RuxVM_GetSnapshotByUID(vm, uid, &snapshot) != RUX_OK) {
         return RUX_INVALID_HANDLE;
      }
      RuxHandle job = RuxSnapshot_SetInfo(snapshot, displayName,
                                          description != nullptr ? description : "", true,
                                          clientFlags, tierCount, tiers, RuxHostSvcsJobEvent, j);
      Rux_ReleaseHandle(snapshot);
      return job;
   });
}

uint64_t
RuxHostSvcsGetSnapshotScreenshot(const char *cfgPath, uint32_t uid, ItemArray *shots)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (!RuxHostSvcsOpenVM(cfgPath, &vm)) {
      return RUX_E_INVALID_ARG;
   }
   RuxHandle snapshot = RUX_INVALID_HANDLE;
   RuxError err = RuxVM_GetSnapshotByUID(vm, uid, &snapshot);
   if (err == RUX_OK) {
      err = RuxSnapshot_GetScreenshot(snapshot, shots);
      Rux_ReleaseHandle(snapshot);
   }
   Rux_ReleaseHandle(vm);
   return err;
}

bool
RuxHostSvcsGetSnapshotTree(const char *cfgPath, KeyLocatorState *ring, SnapshotTree **tree,
                           uint64_t *error)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (!RuxHostSvcsOpenVM(cfgPath, &vm)) {
      return false;
   }
   /*
    * A handle without the multiple-snapshots feature keeps no tree: the
    * host services read the snapshot database themselves.
    */
   RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
   RuxVMInfo *info = record != nullptr ? RuxVM_GetInfo(record) : nullptr;
   if (info != nullptr && (info->supportedFeatures & RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS) == 0) {
      Log_Message("Rux: %s has no snapshot tree of its own; the database is read\n", cfgPath);
      Rux_ReleaseHandle(vm);
      return false;
   }
   /* The handle stays open across the read, so the tree comes from its cache. */
   *error = RuxVM_GetSnapshotTree(cfgPath, ring, 0, tree, true);
   Rux_ReleaseHandle(vm);
   return true;
}

bool
RuxHostSvcsSetSnapshotMRU(const char *cfgPath, int count, const uint32_t *uids,
                          VIRIAutomationDoneFn done, void *data)
{
   return RuxHostSvcsStart(cfgPath, done, data, [&](RuxHandle vm, RuxHostSvcsJob *j) -> RuxHandle {
      RuxHandleRecord *record = RuxHandle_Lookup(vm, RUX_HANDLETYPE_VM, nullptr);
      RuxVMInfo *info = record != nullptr ? RuxVM_GetInfo(record) : nullptr;
      if (info == nullptr) {
         return RUX_INVALID_HANDLE;
      }
      RuxHandle job = RuxJob_CreateJobWithCallback(RuxHostSvcsJobEvent, j);
      if (job == RUX_INVALID_HANDLE) {
         return RUX_INVALID_HANDLE;
      }
      Log_Message("Rux: %s sets its MRU list (%d entries)\n", cfgPath, count);
      SnapshotError serr = Snapshot_SetMRU(info->configPath, nullptr, info->keyCache, count, uids);
      RuxError err = SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS
                        ? RUX_OK
                        : RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
      RuxJob_FinishOperation(job, 0, err);
      return job;
   });
}

bool
RuxHostSvcsCloneVM(const char *cfgPath, KeyLocatorState *ring, uint32_t uid, bool linked,
                   const char *newCfgPath, const char *displayName,
                   bool (*progress)(void *data, int percent), void *progressData,
                   uint64_t *snapshotError, uint64_t *error)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (!RuxHostSvcsOpenVM(cfgPath, &vm)) {
      return false;
   }
   SnapshotError serr = SnapshotMakeError(SNAPSHOT_SUCCESS);
   *error = RuxVM_CloneLocal(cfgPath, ring, uid, linked, newCfgPath, displayName, nullptr,
                             progress, progressData, &serr);
   *snapshotError = serr;
   Rux_ReleaseHandle(vm);
   return true;
}

const char *
RuxHostSvcsErrorText(uint64_t error)
{
   return Rux_GetErrorText(error, nullptr);
}

const VIRIAutomationOps kHostSvcsOps = {
   RuxHostSvcsRemoveSnapshots,
   RuxHostSvcsSetSnapshotInfo,
   RuxHostSvcsGetSnapshotScreenshot,
   RuxHostSvcsErrorText,
   RuxHostSvcsGetSnapshotTree,
   RuxHostSvcsSetSnapshotMRU,
   RuxHostSvcsCloneVM,
};

}  // namespace

const VIRIAutomationOps *
RuxClient_HostServicesOps(void)
{
   return &kHostSvcsOps;
}
