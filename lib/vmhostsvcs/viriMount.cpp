/*
 * viriMount.cpp --
 *
 *    The life of a managed machine's VM process connection: the VM
 *    process's subtrees mounted under the machine's path over the VMDB
 *    connection (state mount), the mount's completion (online: the power
 *    request that started the launch submitted again in the VM process's
 *    tree, the launch waiters told), the check after every change of the
 *    execution state or the questions whether the process is still
 *    needed, the unmount back to the offline state published from the
 *    files (the host keeping its copies of "qor/" and "msg/"), the
 *    reconnect of a fast-suspended machine through the broker, a broken
 *    connection, and the migration of an offline machine (launched for it,
 *    its command carried into the VM process's tree). What the host keeps
 *    across a launch (a managed machine's policy state, a migration's
 *    operation) waits below "/appdata/Pelqar/viri" + its own path.
 *
 *    Everything runs on the poll loop's thread. While a machine launches,
 *    mounts or unmounts, the deferrable callbacks of its context are held
 *    so that nothing acts on a half-mounted subtree.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The VM process's own machine in its tree. */
const char kQorVmRoot[] = "/vm/#qor/";
/* Written by the VM process once its configuration is loaded and published. */
const char kQorStartedNode[] = "qor/startTime";

void VMHSVMMountVMDBCb(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMCbDbConnectionError(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMCbPowerReqStatus(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMCbQorStarted(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMUnmountVMDBCb(VIRIManagedVM *vm, VmdbChange *changes);
void VMHSVMDisconnectCheckCb(VIRIManagedVM *vm, VmdbChange *changes);

void *
CbValue(VIRIVmCallbackFn fn)
{
   return reinterpret_cast<void *>(fn);
}

std::string
CnxPath(const VIRIManagedVM *vm, const char *relative)
{
   return std::string(vm->connectionPath) + relative;
}

/* Whether path is "/vm/#<key>/<name>/" (a machine's subtree of that name). */
bool
IsMachineSubtree(const std::string &path, const char *name)
{
   const std::string head = "/vm/#";
   std::string tail = std::string("/") + name + "/";
   if (path.compare(0, head.size(), head) != 0 || path.size() <= head.size() + tail.size() ||
       path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
      return false;
   }
   std::string key = path.substr(head.size(), path.size() - head.size() - tail.size());
   return key.find('/') == std::string::npos;
}

/* The online state's watchers: the paths whose changes run the disconnect check. */
struct Watch {
   const char *path;
   uint32_t flags;
};
const Watch kOnlineWatches[] = {
   {"qor/execState/val", 0},       {"qor/execState/new", 0}, {"qor/upgradeJob/#", VMDB_CB_SUBTREE},
   {"qor/migrateState/status", 0}, {"msg/event/#", VMDB_CB_SUBTREE},
};

void
WatchOnline(VIRIManagedVM *vm, bool add)
{
   for (const Watch &w : kOnlineWatches) {
      std::string path = std::string(vm->path) + w.path;
      if (add) {
         Vmdb_AddPathCallback(vm->ctx, path.c_str(), w.flags, CbValue(VMHSVMDisconnectCheckCb));
      } else {
         Vmdb_RemovePathCallback(vm->ctx, path.c_str(), CbValue(VMHSVMDisconnectCheckCb));
      }
   }
   if (!add) {
      /* A power request still waiting for the VM process's start goes with the tree. */
      Vmdb_RemovePathCallback(vm->ctx, (std::string(vm->path) + kQorStartedNode).c_str(),
                              CbValue(VMHSVMCbQorStarted));
   }
}

/* Drops the machine's connection and its record. */
void
DropConnection(VIRIManagedVM *vm)
{
   if (vm->connectionPath == nullptr) {
      return;
   }
   Vmdb_RemovePathCallback(vm->ctx, CnxPath(vm, "lastError").c_str(),
                           CbValue(VMHSVMCbDbConnectionError));
   VmdbCnx_Disconnect(Vmdb_GetDb(vm->ctx), vm->connectionPath);
   Vmdb_Unset(vm->ctx, vm->connectionPath);
   free(vm->connectionPath);
   vm->connectionPath = nullptr;
}

/* Ends the request the launch was for (when one waits) with status and text. */
void
FailPendingRequest(VIRIManagedVM *vm, VmdbError status, const char *text)
{
   if (vm->launchReq == nullptr) {
      return;
   }
   VmdbCtx *clone = nullptr;
   if (VIRICloneCtx(vm->ctx, 0, &clone) >= 0) {
      VIRIFinishReq(clone, vm->launchReq, status, text);
      Vmdb_FreeCtx(clone);
   }
   VIRIForgetLaunchReq(vm);
}

/* Ends the upgrade job the launch was for (when one waits) with status and text. */
void
FailPendingJob(VIRIManagedVM *vm, VmdbError status, const char *text)
{
   if (vm->upgradeJob == nullptr) {
      return;
   }
   VmdbCtx *clone = nullptr;
   if (VIRICloneCtx(vm->ctx, 0, &clone) >= 0) {
      VIRIFinishRun(clone, vm->upgradeJob, status, text);
      Vmdb_FreeCtx(clone);
   }
   free(vm->upgradeJob);
   vm->upgradeJob = nullptr;
}

/* Back to the offline state published from the machine's files. */
void
GoOffline(VIRIManagedVM *vm)
{
   VMHSVMHoldCallbacks(vm, false);
   VIRISetVMState(vm, VIRI_VM_OFFLINE);
   char *message = nullptr;
   VmdbError err = VMHSVMLoadConfig(vm, nullptr, &message);
   if (err < 0) {
      Log_Message("%s: reloading the offline state failed: %s\n", vm->cfgPath,
                  message != nullptr ? message : Vmdb_GetErrorText(err));
   }
   free(message);
}

/* The policy state of a managed machine, kept below the stash while its VM process mounts. */
std::string
PolicyStateVal(const VIRIManagedVM *vm)
{
   return std::string(vm->path) + "mvm/policyState/val/";
}

/* Submits the kept power request again, now in the VM process's tree. */
void
ResubmitPowerRequest(VIRIManagedVM *vm)
{
   std::string req = VIRISlash(vm->launchReq);
   bool restricted = VIRIGetText(vm->ctx, "/appdata/Pelqar/VIRI/qorRestrictedMode/") == "1" ||
                     VIRIGetText(vm->ctx, std::string(vm->path) + "perVmQorRestrictedMode") == "1";
   VmdbError err = VMDB_S_OK;
   if (restricted) {
      err = Vmdb_SetBool(vm->ctx, (std::string(vm->path) + "qor/restrictedMode/").c_str(), true);
   }
   if (err >= 0 && vm->policyState != nullptr) {
      err = VMHSVMRestorePolicyState(vm);
   }
   if (err >= 0) {
      /* The VM process takes the host devices of its devices from its tree at power-on. */
      err = VMHSVMResolveAutodetectDeviceBackings(vm->ctx, vm->owner->hostPath, vm->path);
   }
   if (err >= 0) {
      err = Vmdb_BeginTransaction(vm->ctx);
   }
   if (err >= 0) {
      err = Vmdb_Set(vm->ctx, (req + "val").c_str(), "poweredOn");
      if (err >= 0) {
         err = Vmdb_Set(vm->ctx, (req + "param/softOption").c_str(),
                        vm->launchSoftOption != nullptr && vm->launchSoftOption[0] != '\0'
                           ? vm->launchSoftOption
                           : "default");
      }
      if (err >= 0 && vm->launchCmdPath != nullptr && vm->launchCmdPath[0] != '\0') {
         /* The command that asked follows the request to its end. */
         err = Vmdb_Set(vm->ctx, (req + "param/cmdPath").c_str(), vm->launchCmdPath);
      }
      if (err >= 0) {
         err = Vmdb_Set(vm->ctx, (std::string(vm->path) + "qor/execState/new").c_str(),
                        req.c_str());
      }
      VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
      err = err < 0 ? err : end;
   }
   if (err >= 0) {
      err = Vmdb_AddPathCallback(vm->ctx, (req + "status").c_str(), VMDB_CB_COLLECT,
                                 CbValue(VMHSVMCbPowerReqStatus));
   }
   if (err < 0) {
      Log_Message("%s: submitting the power request to the VM process failed: %s\n", vm->cfgPath,
                  Vmdb_GetErrorText(err));
      FailPendingRequest(vm, err, Vmdb_GetErrorText(err));
   }
}

std::string
QorStartedPath(const VIRIManagedVM *vm)
{
   return std::string(vm->path) + kQorStartedNode;
}

/*
 * Submits the kept power request once the VM process has started: the
 * mount can complete while the VM process still waits at start-up (for
 * the user interface's key ring, say), and the device backings resolved
 * before its configuration is published would find no devices.
 */
void
ResubmitWhenStarted(VIRIManagedVM *vm)
{
   std::string started = QorStartedPath(vm);
   VmdbError err = Vmdb_AddPathCallback(vm->ctx, started.c_str(), 0, CbValue(VMHSVMCbQorStarted));
   if (err >= 0 && Vmdb_Exists(vm->ctx, started.c_str()) != VMDB_S_OK) {
      Log_Message("%s: waiting for the VM process to start before the power request.\n",
                  vm->cfgPath);
      return;
   }
   if (err >= 0) {
      Vmdb_RemovePathCallback(vm->ctx, started.c_str(), CbValue(VMHSVMCbQorStarted));
   }
   ResubmitPowerRequest(vm);
}

void
VMHSVMCbQorStarted(VIRIManagedVM *vm, VmdbChange *changes)
{
   (void)changes;
   std::string started = QorStartedPath(vm);
   if (vm->launchReq != nullptr && vm->state == VIRI_VM_ONLINE &&
       Vmdb_Exists(vm->ctx, started.c_str()) != VMDB_S_OK) {
      return;
   }
   Vmdb_RemovePathCallback(vm->ctx, started.c_str(), CbValue(VMHSVMCbQorStarted));
   if (vm->launchReq != nullptr && vm->state == VIRI_VM_ONLINE) {
      ResubmitPowerRequest(vm);
   }
}

void
VMHSVMCbPowerReqStatus(VIRIManagedVM *vm, VmdbChange *changes)
{
   if (vm->launchReq == nullptr) {
      return;
   }
   std::string req = VIRISlash(vm->launchReq);
   std::string status = VIRIGetText(vm->ctx, req + "status");
   if (status.empty() || status == "progress") {
      (void)changes;
      return;
   }
   Log_Message("%s: QOR status has been set.\n", vm->cfgPath);
   Vmdb_RemovePathCallback(vm->ctx, (req + "status").c_str(), CbValue(VMHSVMCbPowerReqStatus));
   VIRIForgetLaunchReq(vm);
}

/* The mount request's end. */
void
VMHSVMMountVMDBCb(VIRIManagedVM *vm, VmdbChange *changes)
{
   (void)changes;
   if (vm->mountReqPath == nullptr) {
      return;
   }
   std::string req = VIRISlash(vm->mountReqPath);
   VmdbError result;
   std::string status;
   if (Vmdb_Exists(vm->ctx, req.c_str()) != VMDB_S_OK) {
      result = VMDB_E_FAIL;
   } else {
      status = VIRIGetText(vm->ctx, req + "status");
      if (status != "done" && status != "error") {
         return;   /* not yet answered */
      }
      result = VMDB_S_OK;
      if (status == "error") {
         int32_t code = VMDB_E_FAIL;
         Vmdb_GetInt(vm->ctx, (req + "status/error").c_str(), &code);
         result = code < 0 ? code : VMDB_E_FAIL;
      }
   }
   Log_Message("%s: Mount VM completion for vm.\n", vm->cfgPath);
   Vmdb_RemovePathCallback(vm->ctx, (req + "status").c_str(), CbValue(VMHSVMMountVMDBCb));
   free(vm->mountReqPath);
   vm->mountReqPath = nullptr;
   if (vm->state == VIRI_VM_OFFLINE) {
      return;
   }
   if (result >= 0) {
      VMHSVMHoldCallbacks(vm, false);
      VIRISetVMState(vm, VIRI_VM_ONLINE);
      WatchOnline(vm, true);
      Vmdb_SetBool(vm->ctx, (std::string(vm->path) + "qorMounted").c_str(), true);
      if (vm->launchReq != nullptr) {
         ResubmitWhenStarted(vm);
      }
      if (vm->upgradeJob != nullptr) {
         /* The job runs now in the VM process's tree. */
         Vmdb_SetBool(vm->ctx, (VIRISlash(vm->upgradeJob) + "run").c_str(), true);
      }
      VIRIRunLaunchWaiters(vm, true, nullptr);
   }
   Log_Message("%s: Mount VM Complete: %s\n", vm->cfgPath, Vmdb_GetErrorText(result));
   if (result < 0) {
      FailPendingRequest(vm, result, Vmdb_GetErrorText(result));
      FailPendingJob(vm, result, Vmdb_GetErrorText(result));
      if (vm->state == VIRI_VM_MOUNT) {
         DropConnection(vm);
         GoOffline(vm);
         VIRIRunLaunchWaiters(vm, false, Vmdb_GetErrorText(result));
      } else {
         VMHSVMUnmountVM(vm);
      }
   }
   free(vm->upgradeJob);
   vm->upgradeJob = nullptr;
}

/* The connection's "lastError": a broken connection while mounting or online. */
void
VMHSVMCbDbConnectionError(VIRIManagedVM *vm, VmdbChange *changes)
{
   (void)changes;
   if (vm->connectionPath == nullptr) {
      return;
   }
   int32_t code = 0;
   Vmdb_GetInt(vm->ctx, CnxPath(vm, "lastError").c_str(), &code);
   if (code == 0) {
      return;
   }
   Log_Message("VIRI: Connection to VM broken: cfg: %s; error: %s; state: %d\n", vm->cfgPath,
               Vmdb_GetErrorText(code), vm->state);
   if (vm->state == VIRI_VM_MOUNT) {
      FailPendingRequest(vm, code < 0 ? code : VMDB_E_FAIL, Vmdb_GetErrorText(code));
      FailPendingJob(vm, code < 0 ? code : VMDB_E_FAIL, Vmdb_GetErrorText(code));
      if (vm->mountReqPath != nullptr) {
         Vmdb_RemovePathCallback(vm->ctx, (VIRISlash(vm->mountReqPath) + "status").c_str(),
                                 CbValue(VMHSVMMountVMDBCb));
         free(vm->mountReqPath);
         vm->mountReqPath = nullptr;
      }
      DropConnection(vm);
      GoOffline(vm);
      VIRIRunLaunchWaiters(vm, false, Vmdb_GetErrorText(code));
   } else if (vm->state == VIRI_VM_ONLINE) {
      VMHSVMUnmountVM(vm);
      Vmdb_SetBool(vm->ctx, (std::string(vm->path) + "qorDisconnectError").c_str(), true);
   }
}

/* The continuation to offline once the mounts are gone. */
void
VMHSVMCbMountStateVal(VIRIManagedVM *vm)
{
   Log_Message("%s: Mount state values have changed.\n", vm->cfgPath);
   VMHSVMHoldCallbacks(vm, false);
   VIRISetVMState(vm, VIRI_VM_OFFLINE);
   char *message = nullptr;
   bool runAs = !VIRIIsSingleUser(vm->owner) && VIRIImpersonateRunAs(vm->owner, vm->cfgPath);
   VmdbError err = VMHSVMLoadConfig(vm, nullptr, &message);
   if (runAs) {
      VIRIRevertRunAs(vm->owner);
   }
   if (err < 0) {
      Log_Message("%s: reloading the offline state failed: %s\n", vm->cfgPath,
                  message != nullptr ? message : Vmdb_GetErrorText(err));
   }
   free(message);
   VIRISnapshotAfterPowerOff(vm);
   Vmdb_Unset(vm->ctx, (std::string(vm->path) + "qor/usbDev").c_str());
   Vmdb_Unset(vm->ctx, (std::string(vm->path) + "qor/ft/out/status").c_str());
   if (vm->launchReq != nullptr) {
      if (VIRIGetText(vm->ctx, VIRISlash(vm->launchReq) + "status").empty()) {
         FailPendingRequest(vm, VMDB_E_FAIL, Vmdb_GetErrorText(VMDB_E_FAIL));
      } else {
         VIRIForgetLaunchReq(vm);
      }
   }
}

/* Every change of the connection's mount state while an unmount waits. */
void
VMHSVMUnmountVMDBCb(VIRIManagedVM *vm, VmdbChange *changes)
{
   (void)changes;
   if (vm->connectionPath == nullptr || vm->unmountNext == nullptr) {
      return;
   }
   Log_Message("%s: Mount state values have changed.\n", vm->cfgPath);
   std::string val = CnxPath(vm, "type/sub/mountState/val");
   if (!VIRIArrayElements(vm->ctx, val + "/path/#").empty()) {
      return;
   }
   Vmdb_RemovePathCallback(vm->ctx, val.c_str(), CbValue(VMHSVMUnmountVMDBCb));
   DropConnection(vm);
   void (*next)(VIRIManagedVM *) = vm->unmountNext;
   vm->unmountNext = nullptr;
   next(vm);
}

/*
 * Asks the connection to let go of every mount; keepAll (or a "qor/" or
 * "msg/" path) keeps the host's copy. next runs once the mounts are gone.
 */
VmdbError
VMHSVMUnmountVMDB(VIRIManagedVM *vm, void (*next)(VIRIManagedVM *), bool keepAll)
{
   if (vm->connectionPath == nullptr) {
      next(vm);
      return VMDB_S_OK;
   }
   std::string base = CnxPath(vm, "type/sub/mountState/");
   std::vector<std::string> pairs = VIRIArrayElements(vm->ctx, base + "val/path/#");
   if (pairs.empty()) {
      DropConnection(vm);
      next(vm);
      return VMDB_S_OK;
   }
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(vm->ctx, (base + "req/#").c_str(), index);
   if (err >= 0) {
      err = Vmdb_GetAbsPath(vm->ctx, index, element);
   }
   if (err >= 0) {
      err = Vmdb_BeginTransaction(vm->ctx);
   }
   if (err >= 0) {
      std::string req = VIRISlash(element);
      for (size_t i = 0; i < pairs.size() && err >= 0; i++) {
         std::string local = VIRIGetText(vm->ctx, pairs[i] + "local");
         std::string entry = req + "val/path/#" + std::to_string(i + 1) + "/";
         std::string slashed = VIRISlash(local);
         bool keep = keepAll || IsMachineSubtree(slashed, "qor") || IsMachineSubtree(slashed, "msg");
         err = Vmdb_Set(vm->ctx, (entry + "local").c_str(), local.c_str());
         if (err >= 0) {
            err = Vmdb_SetBool(vm->ctx, (entry + "present").c_str(), false);
         }
         if (err >= 0 && keep) {
            err = Vmdb_SetBool(vm->ctx, (entry + "doUnset").c_str(), false);
         }
      }
      if (err >= 0) {
         err = Vmdb_Set(vm->ctx, (base + "new").c_str(), req.c_str());
      }
      VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
      err = err < 0 ? err : end;
   }
   if (err >= 0) {
      vm->unmountNext = next;
      err = Vmdb_AddPathCallback(vm->ctx, (base + "val").c_str(), VMDB_CB_SUBTREE,
                                 CbValue(VMHSVMUnmountVMDBCb));
   }
   if (err < 0) {
      /* The mounts cannot be let go of in order: the connection goes with them. */
      Log_Message("%s: the unmount request failed: %s\n", vm->cfgPath, Vmdb_GetErrorText(err));
      vm->unmountNext = nullptr;
      DropConnection(vm);
      next(vm);
      return err;
   }
   Log_Message("%s: VMDB unmount initiated.\n", vm->cfgPath);
   /* A change may have come before the registration. */
   VMHSVMUnmountVMDBCb(vm, nullptr);
   return VMDB_S_OK;
}

/* The first half of every unmount: no more online watchers, state unmount, callbacks held. */
void
VMHSVMBeginUnmount(VIRIManagedVM *vm)
{
   Log_Message("%s: Unmounting the vm. \n", vm->cfgPath);
   WatchOnline(vm, false);
   if (vm->connectionPath != nullptr) {
      Vmdb_RemovePathCallback(vm->ctx, CnxPath(vm, "lastError").c_str(),
                              CbValue(VMHSVMCbDbConnectionError));
   }
   VIRISetVMState(vm, VIRI_VM_UNMOUNT);
   VMHSVMHoldCallbacks(vm, true);
}

/* The continuation of a reconnect: mounts again over the prepared connection. */
void
VMHSVMReconnectOldStateGone(VIRIManagedVM *vm)
{
   Log_Message("%s: VM reconnect, old state is gone.\n", vm->cfgPath);
   VIRISetVMState(vm, VIRI_VM_LAUNCH);
   VIRIMountPending(vm);
}

/*
 * A fast-suspended machine: its process keeps running, so the connection
 * is made again through the broker and the host keeps its copies while
 * the old mounts go; without a new connection the machine goes offline.
 */
void
VMHSVMReconnectVM(VIRIManagedVM *vm)
{
   VMHSVMBeginUnmount(vm);
   if (VIRIBrokerConnectPending(vm) < 0) {
      VMHSVMUnmountVMDB(vm, VMHSVMCbMountStateVal, false);
   } else {
      VMHSVMUnmountVMDB(vm, VMHSVMReconnectOldStateGone, true);
   }
   Log_Message("%s: Unmounting VM complete.\n", vm->cfgPath);
}

void
VMHSVMDisconnectCheckCb(VIRIManagedVM *vm, VmdbChange *changes)
{
   (void)changes;
   VMHSVMDisconnectCheck(vm);
}

}  // namespace

void
VMHSVMHoldCallbacks(VIRIManagedVM *vm, bool hold)
{
   if (vm->held != hold) {
      Vmdb_SuspendCallbacks(vm->ctx, hold);
      vm->held = hold;
   }
}

VmdbError
VMHSVMMountVMDB(VIRIManagedVM *vm, const char *cnxPath, const char *const *extraNames)
{
   Log_Message("%s: Mounting virtual machine paths on connection: %s.\n", vm->cfgPath, cnxPath);
   if (vm->connectionPath != cnxPath) {
      free(vm->connectionPath);
      vm->connectionPath = strdup(VIRISlash(cnxPath).c_str());
   }
   std::string vmPath = vm->path;
   Vmdb_Unset(vm->ctx, (vmPath + "msg").c_str());
   Vmdb_Unset(vm->ctx, (vmPath + "qorDisconnectError").c_str());
   VmdbError err = Vmdb_AddPathCallback(vm->ctx, CnxPath(vm, "lastError").c_str(),
                                        VMDB_CB_COLLECT, CbValue(VMHSVMCbDbConnectionError));
   std::string base = CnxPath(vm, "type/sub/mountState/");
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   std::string req;
   if (err >= 0) {
      err = Vmdb_NewArrayIndex(vm->ctx, (base + "req/#").c_str(), index);
   }
   if (err >= 0) {
      err = Vmdb_GetAbsPath(vm->ctx, index, element);
   }
   if (err >= 0) {
      req = VIRISlash(element);
      err = Vmdb_BeginTransaction(vm->ctx);
   }
   if (err >= 0) {
      std::vector<const char *> names{"qor"};
      for (size_t i = 0; extraNames != nullptr && extraNames[i] != nullptr; i++) {
         names.push_back(extraNames[i]);
      }
      for (size_t i = 0; i < names.size() && err >= 0; i++) {
         std::string entry = req + "val/path/#" + std::to_string(i + 1) + "/";
         err = Vmdb_Set(vm->ctx, (entry + "local").c_str(), (vmPath + names[i] + "/").c_str());
         if (err >= 0) {
            err = Vmdb_Set(vm->ctx, (entry + "remote").c_str(),
                           (std::string(kQorVmRoot) + names[i] + "/").c_str());
         }
      }
      if (err >= 0) {
         err = Vmdb_AddPathCallback(vm->ctx, (req + "status").c_str(), VMDB_CB_COLLECT,
                                    CbValue(VMHSVMMountVMDBCb));
      }
      if (err >= 0) {
         err = Vmdb_Set(vm->ctx, (base + "new").c_str(), req.c_str());
      }
      VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
      err = err < 0 ? err : end;
   }
   if (err >= 0) {
      free(vm->mountReqPath);
      vm->mountReqPath = strdup(req.c_str());
      if (vm->state == VIRI_VM_OFFLINE) {
         VMHSVMHoldCallbacks(vm, true);
      }
      err = VIRISetVMState(vm, VIRI_VM_MOUNT);
   }
   if (err < 0) {
      Log_Message("%s: Mount failed: %s.\n", vm->cfgPath, Vmdb_GetErrorText(err));
      if (!req.empty()) {
         Vmdb_RemovePathCallback(vm->ctx, (req + "status").c_str(), CbValue(VMHSVMMountVMDBCb));
      }
      free(vm->mountReqPath);
      vm->mountReqPath = nullptr;
      DropConnection(vm);
      FailPendingRequest(vm, err, Vmdb_GetErrorText(err));
      FailPendingJob(vm, err, Vmdb_GetErrorText(err));
      if (vm->state != VIRI_VM_OFFLINE) {
         VMHSVMHoldCallbacks(vm, false);
         VIRISetVMState(vm, VIRI_VM_OFFLINE);
      }
   }
   return err;
}

VmdbError
VIRI_MountVM(VIRIContext *ctx, const char *vmPath, const char *connectionPath,
             const char *const *mountList)
{
   if (ctx == nullptr || vmPath == nullptr || connectionPath == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   SyncRecMutex_Lock(&ctx->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   VIRIManagedVM *vm = node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   VmdbError err;
   if (vm == nullptr) {
      err = VMDB_E_NOT_FOUND;
   } else if (vm->state != VIRI_VM_OFFLINE && vm->state != VIRI_VM_LAUNCH) {
      err = VMDB_E_BAD_STATE;
   } else {
      err = VMHSVMMountVMDB(vm, connectionPath, mountList);
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   return err;
}

void
VMHSVMUnmountVM(VIRIManagedVM *vm)
{
   VMHSVMBeginUnmount(vm);
   VMHSVMUnmountVMDB(vm, VMHSVMCbMountStateVal, false);
   Log_Message("%s: Unmounting VM complete.\n", vm->cfgPath);
}

void
VMHSVMConnectionGone(VIRIManagedVM *vm)
{
   if (vm->connectionPath == nullptr) {
      return;
   }
   WatchOnline(vm, false);
   if (vm->mountReqPath != nullptr) {
      Vmdb_RemovePathCallback(vm->ctx, (VIRISlash(vm->mountReqPath) + "status").c_str(),
                              CbValue(VMHSVMMountVMDBCb));
      free(vm->mountReqPath);
      vm->mountReqPath = nullptr;
   }
   if (vm->unmountNext != nullptr) {
      Vmdb_RemovePathCallback(vm->ctx, CnxPath(vm, "type/sub/mountState/val").c_str(),
                              CbValue(VMHSVMUnmountVMDBCb));
      vm->unmountNext = nullptr;
   }
   DropConnection(vm);
   if (vm->state != VIRI_VM_OFFLINE) {
      FailPendingRequest(vm, VMDB_E_PEER_CONNECT, Vmdb_GetErrorText(VMDB_E_PEER_CONNECT));
      FailPendingJob(vm, VMDB_E_PEER_CONNECT, Vmdb_GetErrorText(VMDB_E_PEER_CONNECT));
      GoOffline(vm);
   }
}

void
VMHSVMDisconnectCheck(VIRIManagedVM *vm)
{
   if (vm->state != VIRI_VM_ONLINE) {
      return;
   }
   Log_Message("%s: Disconnect check in progress.\n", vm->cfgPath);
   std::string p = vm->path;
   std::string exec = VIRIGetText(vm->ctx, p + "qor/execState/val");
   if (exec == "fastSuspended") {
      VMHSVMReconnectVM(vm);
      return;
   }
   if ((vm->vmFlags & VIRI_VM_FLAG_LAUNCH) != 0) {
      return;   /* kept connected */
   }
   if (exec == "poweredOn" || !VIRIGetText(vm->ctx, p + "qor/execState/new").empty() ||
       !VIRIGetText(vm->ctx, p + "qor/migrateState/status/").empty()) {
      return;
   }
   for (const std::string &job : VIRIArrayElements(vm->ctx, p + "qor/upgradeJob/#")) {
      if (VIRIGetText(vm->ctx, job + "run") == "1") {
         return;
      }
   }
   for (const std::string &event : VIRIArrayElements(vm->ctx, p + "msg/event/#")) {
      if (VIRIGetText(vm->ctx, event + "input/choice").empty()) {
         return;   /* an open question */
      }
   }
   VMHSVMUnmountVM(vm);
}

/* The end of an upgrade job's launch: a failure ends the job with the launch's message. */
static void
VMHSVMUpgradeJobLaunched(VIRIManagedVM *vm, bool success, const char *text, void *)
{
   if (success) {
      return;   /* the mount's completion sets the job running */
   }
   VMHSVMHoldCallbacks(vm, false);
   if (vm->state != VIRI_VM_OFFLINE) {
      VIRISetVMState(vm, VIRI_VM_OFFLINE);
   }
   FailPendingJob(vm, VMDB_E_FAIL, text);
}

void
VMHSVMCbUpgradeJobRun(VIRIManagedVM *vm, VmdbChange *changes)
{
   if (vm->state == VIRI_VM_ONLINE) {
      return;
   }
   bool first = true;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || strcmp(c->value, "1") != 0) {
         continue;
      }
      std::string job = VIRIResolve(c->path, "..");
      VmdbCtx *clone = nullptr;
      if (!first || vm->state != VIRI_VM_OFFLINE || vm->upgradeJob != nullptr) {
         /* One job per launch: the others end at once. */
         if (VIRICloneCtx(vm->ctx, 0, &clone) >= 0) {
            VIRIFinishRun(clone, job.c_str(), VMDB_E_BAD_STATE, Vmdb_GetErrorText(VMDB_E_BAD_STATE));
            Vmdb_FreeCtx(clone);
         }
         continue;
      }
      first = false;
      vm->upgradeJob = strdup(job.c_str());
      VmdbError err = vm->upgradeJob == nullptr ? VMDB_E_NO_MEMORY
                                                : VIRIAddLaunchWaiter(vm, VMHSVMUpgradeJobLaunched,
                                                                      nullptr);
      if (err >= 0) {
         err = VIRISetVMState(vm, VIRI_VM_LAUNCH);
      }
      if (err < 0) {
         if (VIRICloneCtx(vm->ctx, 0, &clone) >= 0) {
            VIRIFinishRun(clone, job.c_str(), err, Vmdb_GetErrorText(err));
            Vmdb_FreeCtx(clone);
         }
         free(vm->upgradeJob);
         vm->upgradeJob = nullptr;
         continue;
      }
      VMHSVMHoldCallbacks(vm, true);
      vm->owner->launchFn(vm->owner, vm->path, vm->cfgPath, true, vm->launchArg, false, false);
   }
}

std::string
VIRIStashPath(const char *path)
{
   return std::string(VIRI_STASH_ROOT) + path;
}

VmdbError
VMHSVMStashPolicyState(VIRIManagedVM *vm)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(vm->ctx, 4, &clone);
   if (err < 0) {
      return err;
   }
   std::string val = PolicyStateVal(vm);
   err = Vmdb_BeginTransaction(clone);
   if (err >= 0) {
      err = Vmdb_CopyTree(clone, clone, val.c_str(), VIRIStashPath(val.c_str()).c_str());
      VmdbError end = Vmdb_EndTransaction(clone, err >= 0);
      err = err < 0 ? err : end;
   }
   Vmdb_FreeCtx(clone);
   return err;
}

VmdbError
VMHSVMRestorePolicyState(VIRIManagedVM *vm)
{
   std::string val = PolicyStateVal(vm);
   std::string stash = VIRIStashPath(vm->path);
   VmdbError err = Vmdb_BeginTransaction(vm->ctx);
   if (err >= 0) {
      err = Vmdb_CopyTreeForce(vm->ctx, vm->ctx, VIRIStashPath(val.c_str()).c_str(), val.c_str());
      if (err >= 0) {
         err = Vmdb_Unset(vm->ctx, stash.c_str());
      }
      VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
      err = err < 0 ? err : end;
   }
   if (err < 0) {
      Log_Message("%s: restoring the policy state failed: %s\n", vm->cfgPath,
                  Vmdb_GetErrorText(err));
   }
   return err;
}

namespace {

const char kMigrateNotRunning[] = "Virtual machine must be running in order to be migrated.";
const char kMigrateLaunchError[] = "Failed to launch virtual machine process.  Error %d: %s.";

/* The migration's command once the VM process runs: its operation carried into the process's tree. */
void
VMHSVMMigrateLaunched(VIRIManagedVM *vm, bool success, const char *text, void *)
{
   std::string op = vm->migrateOp != nullptr ? vm->migrateOp : "";
   free(vm->migrateOp);
   vm->migrateOp = nullptr;
   if (op.empty()) {
      return;
   }
   std::string stash = VIRIStashPath(op.c_str());
   if (!success) {
      VIRICmdSetError(vm->ctx, op.c_str(), VMDB_E_FAIL,
                      "Failed to launch virtual machine process.  %s.", text != nullptr ? text : "");
   } else {
      std::string selector = VIRIResolve(op.c_str(), "..");
      VmdbError err = Vmdb_BeginTransaction(vm->ctx);
      if (err >= 0) {
         /* The host's copy of the operation went with the mount; one still there goes first. */
         if (Vmdb_Exists(vm->ctx, op.c_str()) == VMDB_S_OK) {
            err = Vmdb_Unset(vm->ctx, op.c_str());
         }
         /* The choice of the operation with its inputs, so that the VM process sees both at once. */
         if (err >= 0) {
            err = Vmdb_Set(vm->ctx, selector.c_str(), "from");
         }
         if (err >= 0) {
            err = Vmdb_CopyTreeForce(vm->ctx, vm->ctx, stash.c_str(), op.c_str());
         }
         VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
         err = err < 0 ? err : end;
      }
      if (err < 0) {
         VIRICmdSetError(vm->ctx, op.c_str(), VMDB_E_FAIL, kMigrateLaunchError, (int)err,
                         Vmdb_GetErrorText(err));
      }
   }
   /* The stash's command element goes in every case. */
   Vmdb_Unset(vm->ctx, VIRIResolve(stash.c_str(), "../..").c_str());
}

}  // namespace

void
VMHSVMCbMigrateCmd(VIRIManagedVM *vm, VmdbChange *changes)
{
   if (vm->state == VIRI_VM_ONLINE) {
      return;   /* the VM process answers it */
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      std::string name = c->value;
      std::string op = VIRISlash(c->path) + name + "/";   /* the operation: "cmd/##N/op/<name>/" */
      if (name != "from") {
         VIRICmdSetError(vm->ctx, op.c_str(), VMDB_E_FAIL, "%s", kMigrateNotRunning);
         continue;
      }
      if (vm->state != VIRI_VM_OFFLINE || vm->migrateOp != nullptr) {
         VIRICmdSetError(vm->ctx, op.c_str(), VMDB_E_BAD_STATE, kMigrateLaunchError,
                         (int)VMDB_E_BAD_STATE, Vmdb_GetErrorText(VMDB_E_BAD_STATE));
         continue;
      }
      std::string stash = VIRIStashPath(op.c_str());
      VmdbError err = Vmdb_BeginTransaction(vm->ctx);
      if (err >= 0) {
         /* The stash's command chooses the operation as the command does. */
         err = Vmdb_Set(vm->ctx, VIRIResolve(stash.c_str(), "..").c_str(), name.c_str());
         if (err >= 0) {
            err = Vmdb_CopyTree(vm->ctx, vm->ctx, op.c_str(), stash.c_str());
         }
         VmdbError end = Vmdb_EndTransaction(vm->ctx, err >= 0);
         err = err < 0 ? err : end;
      }
      if (err >= 0) {
         vm->migrateOp = strdup(op.c_str());
         err = vm->migrateOp == nullptr ? VMDB_E_NO_MEMORY
                                        : VIRIAddLaunchWaiter(vm, VMHSVMMigrateLaunched, nullptr);
      }
      if (err >= 0) {
         err = VIRISetVMState(vm, VIRI_VM_LAUNCH);
      }
      if (err < 0) {
         free(vm->migrateOp);
         vm->migrateOp = nullptr;
         Vmdb_Unset(vm->ctx, VIRIResolve(stash.c_str(), "../..").c_str());
         VIRICmdSetError(vm->ctx, op.c_str(), VMDB_E_FAIL, kMigrateLaunchError, (int)err,
                         Vmdb_GetErrorText(err));
         continue;
      }
      VMHSVMHoldCallbacks(vm, true);
      vm->owner->launchFn(vm->owner, vm->path, vm->cfgPath, true, vm->launchArg, false, false);
   }
}

VmdbError
VIRIAddLaunchWaiter(VIRIManagedVM *vm, VIRILaunchWaiterFn fn, void *data)
{
   if (vm->state != VIRI_VM_OFFLINE && vm->state != VIRI_VM_LAUNCH) {
      return VMDB_E_BAD_STATE;
   }
   VIRILaunchWaiter *w = static_cast<VIRILaunchWaiter *>(calloc(1, sizeof *w));
   if (w == nullptr) {
      Panic("VIRIAddLaunchWaiter: out of memory\n");
   }
   w->fn = fn;
   w->data = data;
   VIRILaunchWaiter **end = &vm->waiters;
   while (*end != nullptr) {
      end = &(*end)->next;
   }
   *end = w;
   return VMDB_S_OK;
}

void
VIRIRunLaunchWaiters(VIRIManagedVM *vm, bool success, const char *text)
{
   while (vm->waiters != nullptr) {
      VIRILaunchWaiter *w = vm->waiters;
      vm->waiters = w->next;
      w->fn(vm, success, text, w->data);
      free(w);
   }
}

void
VIRIForgetLaunchReq(VIRIManagedVM *vm)
{
   free(vm->launchReq);
   vm->launchReq = nullptr;
   free(vm->launchCmdPath);
   vm->launchCmdPath = nullptr;
   free(vm->launchSoftOption);
   vm->launchSoftOption = nullptr;
}

void
VIRIFreeLaunchWaiters(VIRIManagedVM *vm)
{
   while (vm->waiters != nullptr) {
      VIRILaunchWaiter *w = vm->waiters;
      vm->waiters = w->next;
      free(w);
   }
}
