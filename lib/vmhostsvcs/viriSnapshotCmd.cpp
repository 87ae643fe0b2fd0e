/*
 * viriSnapshotCmd.cpp --
 *
 *    The snapshot commands of a managed machine (take, begin and cancel a
 *    take, revert, remove, set information, consolidate, fork, start and
 *    stop recording, go live), one at a time per machine. A running
 *    machine's command is forwarded to its VM process as a request in its
 *    "qor/snapshot/cmd/##", whose status is watched: progress and cancel
 *    pass through, the answer completes the client's command. A running
 *    machine's removal, and any machine's new snapshot information, go
 *    through the automation client of this program when it has a handle
 *    for the machine (VIRIAutomationOps); its job's completion republishes
 *    the tree and completes the command. A machine without a VM process
 *    (or without such a handle) is handled here with the snapshot library.
 *    Also what the library's and the client's results become as a
 *    command's status and message.
 */
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"

#include "dict/policyPath.h"
#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "user/msg.h"
#include "vmhostsvcs/viriInt.h"

/* The automation client of this program (its contract in vmhostsvcs.h). */
static std::atomic<const VIRIAutomationOps *> viriAutomationOps{nullptr};

void
VIRISetAutomationOps(const VIRIAutomationOps *ops)
{
   viriAutomationOps.store(ops);
}

const VIRIAutomationOps *
VIRIGetAutomationOps(void)
{
   return viriAutomationOps.load();
}

namespace {

const char kMultipleCmd[] = "@&!*@*@(msg.vmhssnapshot.multiplecmd)An operation is already in progress.\n";
const char kTakePrefix[] = "@&!*@*@(msg.snapshot.error.take)Error taking snapshot: ";
const char kRevertPrefix[] = "@&!*@*@(msg.snapshot.error.revert)Error restoring snapshot: ";
const char kRemovePrefix[] = "@&!*@*@(msg.snapshot.error.remove)Error deleting: ";
const char kSetInfoPrefix[] =
   "@&!*@*@(msg.snapshot.error.setinfo)Error setting snapshot information: ";
const char kConsolidatePrefix[] =
   "@&!*@*@(msg.snapshot.error.consolidate)Unable to clean up deleted files. ";
const char kStopLoggingPrefix[] = "@&!*@*@(msg.snapshot.error.stopLogging)Error stopping recording: ";
const char kGoLivePrefix[] = "@&!*@*@(msg.snapshot.error.goLive)Error going live: ";
const char kForkPrefix[] = "@&!*@*@(msg.snapshot.error.fork)Error forking: ";
const char kTakePoweringOn[] = "@&!*@*@(msg.snapshot.take.poweringOn)Please wait until the virtual "
                               "machine is fully powered on to take a snapshot.";
const char kPoweringOn[] =
   "@&!*@*@(msg.snapshot.poweringOn)Please wait until the virtual machine is fully powered on.";
const char kRevertPoweringOn[] = "@&!*@*@(msg.snapshot.revert.poweringOn)Please wait until the "
                                 "virtual machine is fully powered on to revert to a snapshot.";
const char kConsolidatePoweringOn[] =
   "@&!*@*@(msg.snapshot.consolidate.poweringOn)Please wait until the virtual machine is fully "
   "powered on or powered off to consolidate.";
const char kStartLoggingPoweringOn[] =
   "@&!*@*@(msg.snapshot.startLogging.poweringOn)Please wait until the virtual machine is fully "
   "powered on to start logging.";
const char kStartLoggingPowerOnOnly[] = "@&!*@*@(msg.snapshot.startLogging.powerOnOnly)Logging can "
                                        "start only when the virtual machine is powered on.";
const char kForkNotRunning[] =
   "@&!*@*@(msg.snapshot.fork.notRunning)You can only fork running virtual machines";

/* Where the machine is: its process runs it, its process is starting it, or none is connected. */
enum VIRISnapshotWhere { VIRI_SNAP_RUNNING, VIRI_SNAP_POWERING_ON, VIRI_SNAP_OFFLINE };

VIRISnapshotWhere
VIRISnapshotWhereIs(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   bool connected = vm->state == VIRI_VM_ONLINE;
   bool poweredOn = VIRIGetText(ctx, std::string(vm->path) + "qor/execState/val/") == "poweredOn";
   if (poweredOn && connected) {
      return VIRI_SNAP_RUNNING;
   }
   return connected ? VIRI_SNAP_POWERING_ON : VIRI_SNAP_OFFLINE;
}

KeyLocatorState *
VIRISnapshotKeys(VIRIManagedVM *vm)
{
   return vm->keyCache != nullptr ? vm->keyCache : vm->owner->keyRing;
}

/* A clone of the entry's context for a watch; NULL (logged) when it cannot be made. */
VmdbCtx *
VIRISnapshotCloneCtx(VIRIManagedVM *vm)
{
   VmdbCtx *clone = nullptr;
   if (VIRICloneCtx(vm->ctx, 15, &clone) < 0) {
      Log_Message("VIRISnapshot: cannot clone the machine's context\n");
      return nullptr;
   }
   return clone;
}

/* Completes the command in progress and lets go of its marker and watch. */
void
VIRISnapshotEndCmd(const char *message, VIRIManagedVM *vm, VmdbCtx *ctx, VmdbError status)
{
   if (vm->snapshotCmd == nullptr) {
      return;
   }
   std::string opPath = vm->snapshotCmd;
   if (status < 0) {
      const char *text = message != nullptr && message[0] != '\0' ? message : Vmdb_GetErrorText(status);
      Log_Message("Cmd %s failed: %s\n", opPath.c_str(), text);
      VIRICmdSetStatus(-1, ctx, opPath.c_str(), VIRI_CMD_ERROR, status, text);
   } else {
      VIRICmdSetStatus(-1, ctx, opPath.c_str(), VIRI_CMD_DONE, VMDB_S_OK, nullptr);
   }
   SyncRecMutex_Lock(&vm->owner->vmLock);
   VIRISetBusy(ctx, vm->path, opPath.c_str(), false);
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   VIRISnapshotRemoveStatusCB(vm);
   free(vm->snapshotCmd);
   vm->snapshotCmd = nullptr;
}

void
VIRISnapshotEnd(const std::string &message, VIRIManagedVM *vm, VmdbCtx *ctx, VmdbError status)
{
   VIRISnapshotEndCmd(message.empty() ? nullptr : message.c_str(), vm, ctx, status);
}

/* Accepts the command when none is in progress and the machine is idle; sets its marker. */
bool
VIRISnapshotBeginCmd(VmdbCtx *ctx, VIRIManagedVM *vm, const char *opPath)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   bool ok = false;
   if (vm->snapshotCmd != nullptr) {
      Log_Message("Snapshot cmd %s in progress\n", vm->snapshotCmd);
   } else if (VIRIIsBusy(ctx, vm->path) != VMDB_S_OK &&
              VIRISetBusy(ctx, vm->path, opPath, true) >= 0) {
      vm->snapshotCmd = strdup(opPath);
      ok = vm->snapshotCmd != nullptr;
   }
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   return ok;
}

VmdbError
VIRISnapshotAddStatusCB(const std::string &reqPath, void (*fn)(VIRIManagedVM *, VmdbChange *),
                        VIRIManagedVM *vm)
{
   std::string path = VIRISlash(reqPath) + "status";
   VmdbError err = Vmdb_AddPathCallback(vm->ctx, path.c_str(), VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                        reinterpret_cast<void *>(fn));
   if (err >= 0) {
      free(vm->snapshotWatchPath);
      vm->snapshotWatchPath = strdup(path.c_str());
      vm->snapshotWatchFn = fn;
   }
   return err;
}

/* The request element of the watched status ("" without a watch). */
std::string
VIRISnapshotWatchedElement(VIRIManagedVM *vm)
{
   if (vm->snapshotWatchPath == nullptr) {
      return "";
   }
   std::string p = vm->snapshotWatchPath;
   return p.substr(0, p.size() - strlen("status"));
}

/*
 * What a status watch's callback works on: a new context (the caller frees
 * it) and the watched request element in *element. NULL when the watch or
 * the command is gone, or no context can be made.
 */
VmdbCtx *
VIRISnapshotWatchCtx(VIRIManagedVM *vm, std::string *element)
{
   *element = VIRISnapshotWatchedElement(vm);
   VmdbCtx *ctx = VIRISnapshotCloneCtx(vm);
   if (ctx == nullptr || element->empty() || vm->snapshotCmd == nullptr) {
      Vmdb_FreeCtx(ctx);
      return nullptr;
   }
   return ctx;
}

/* Reads errCode and errMsg of an element's "status/error/". */
VmdbError
VIRISnapshotReadError(VmdbCtx *ctx, const std::string &element, std::string *message)
{
   int32_t code = VMDB_E_FAIL;
   Vmdb_GetInt(ctx, (element + "status/error/errCode").c_str(), &code);
   *message = VIRIGetText(ctx, element + "status/error/errMsg");
   return code < 0 ? code : VMDB_E_FAIL;
}

/* Drops a finished request (or internal command) element. */
void
VIRISnapshotDropElement(VmdbCtx *ctx, const std::string &element)
{
   Vmdb_LocalArrayUnset(ctx, element.c_str(), true);
}

/* Copies progress to the client's command and passes its cancel on; consolidate accepts -20. */
void
VIRISnapshotRelayProgress(VmdbCtx *ctx, VIRIManagedVM *vm, const std::string &element,
                          bool consolidate)
{
   int32_t percent = -1;
   Vmdb_GetInt(ctx, (element + "status/inProgress/percentDone").c_str(), &percent);
   VmdbError err = VIRICmdSetProgress(ctx, vm->snapshotCmd, percent);
   bool cancel = false;
   if (err >= 0) {
      Vmdb_GetBool(ctx, VIRIResolve(vm->snapshotCmd, "../..").append("cancel").c_str(), &cancel);
   }
   if (err >= 0 && cancel) {
      err = Vmdb_SetBool(ctx, (element + "cancel").c_str(), true);
      if (consolidate && err == VMDB_E_STALE) {
         err = VMDB_S_OK;
      }
   }
   if (err < 0) {
      Log_Message("VIRISnapshot: relaying progress failed: %s\n", Vmdb_GetErrorText(err));
   }
}

void
VIRISnapshotStatusWatch(VIRIManagedVM *vm, bool consolidate)
{
   std::string element;
   VmdbCtx *ctx = VIRISnapshotWatchCtx(vm, &element);
   if (ctx == nullptr) {
      return;
   }
   std::string status = VIRIGetText(ctx, element + "status");
   if (status == "done" || status == "error") {
      std::string message;
      VmdbError err = status == "done" ? VMDB_S_OK : VIRISnapshotReadError(ctx, element, &message);
      VIRISnapshotEnd(message, vm, ctx, err);
      VIRISnapshotDropElement(ctx, element);
   } else if (!status.empty()) {
      VIRISnapshotRelayProgress(ctx, vm, element, consolidate);
   }
   Vmdb_FreeCtx(ctx);
}

void
VIRISnapshotRequestStatusCB(VIRIManagedVM *vm, VmdbChange *)
{
   VIRISnapshotStatusWatch(vm, false);
}

void
VIRISnapshotConsolidateStatusCB(VIRIManagedVM *vm, VmdbChange *)
{
   VIRISnapshotStatusWatch(vm, true);
}

void
VIRISnapshotTakeStatusCB(VIRIManagedVM *vm, VmdbChange *)
{
   std::string element;
   VmdbCtx *ctx = VIRISnapshotWatchCtx(vm, &element);
   if (ctx == nullptr) {
      return;
   }
   VIRISnapshotPublishTree(ctx, VIRISnapshotKeys(vm), vm->path, vm, nullptr);
   std::string status = VIRIGetText(ctx, element + "status");
   if (status == "done") {
      std::string op = VIRIGetText(ctx, element + "op");
      std::string uid = VIRIGetText(ctx, element + "op/" + op + "/out/snapshotUID");
      VmdbError err = Vmdb_Set(ctx, (VIRISlash(vm->snapshotCmd) + "out/snapshotUID").c_str(),
                               uid.c_str());
      VIRISnapshotEndCmd(nullptr, vm, ctx, err);
      VIRISnapshotDropElement(ctx, element);
   } else if (status == "error") {
      std::string message;
      VmdbError err = VIRISnapshotReadError(ctx, element, &message);
      VIRISnapshotEnd(message, vm, ctx, err);
      VIRISnapshotDropElement(ctx, element);
   }
   Vmdb_FreeCtx(ctx);
}

/* One input of a forwarded request: a name below "op/<name>/in/" and its value. */
struct VIRISnapshotInput {
   std::string name;
   std::string value;
};

/*
 * Writes a request into the VM process's "qor/snapshot/cmd/##" with its
 * inputs (and for a fork its clones) and watches it; the client's command
 * stays in progress. Failures complete it with prefix.
 */
void
VIRISnapshotForward(VmdbCtx *ctx, VIRIManagedVM *vm, const char *request,
                    const std::vector<VIRISnapshotInput> &inputs,
                    const std::vector<std::pair<std::string, std::string>> &clones,
                    void (*watch)(VIRIManagedVM *, VmdbChange *), const char *prefix)
{
   VIRIKeepPath keep(ctx);
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   char index[VMDB_PATH_SIZE] = "", abs[VMDB_PATH_SIZE] = "";
   if (err >= 0) {
      err = Vmdb_NewArrayIndex(ctx, (std::string(vm->path) + "qor/snapshot/cmd/##").c_str(), index);
   }
   if (err >= 0) {
      err = Vmdb_GetAbsPath(ctx, index, abs);
   }
   std::string element = VIRISlash(abs);
   if (err >= 0) {
      err = Vmdb_Set(ctx, (element + "op").c_str(), request);
   }
   std::string in = element + "op/" + request + "/in/";
   for (const auto &i : inputs) {
      if (err >= 0) {
         err = Vmdb_Set(ctx, (in + i.name).c_str(), i.value.c_str());
      }
   }
   if (!clones.empty()) {
      Log_Message("viriSnapshot: preparing to fork off %d VMs\n", static_cast<int>(clones.size()));
   }
   for (const auto &c : clones) {
      char cloneIndex[VMDB_PATH_SIZE] = "", cloneAbs[VMDB_PATH_SIZE] = "";
      if (err >= 0) {
         err = Vmdb_NewArrayIndex(ctx, (in + "clones/#").c_str(), cloneIndex);
      }
      if (err >= 0) {
         err = Vmdb_GetAbsPath(ctx, cloneIndex, cloneAbs);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (VIRISlash(cloneAbs) + "cfgFile").c_str(), c.first.c_str());
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (VIRISlash(cloneAbs) + "displayName").c_str(), c.second.c_str());
      }
   }
   if (err >= 0) {
      err = VIRISnapshotAddStatusCB(element, watch, vm);
   }
   err = txn.End(err);
   if (err < 0) {
      VIRISnapshotRemoveStatusCB(vm);
      std::string message;
      err = VIRISnapshotMakeError(SnapshotMakeError(SNAPSHOT_SUCCESS), err, &message, "%s", prefix);
      VIRISnapshotEnd(message, vm, ctx, err);
   }
}

/* Ends the command with the result of a library call and the prefix. */
void
VIRISnapshotEndLibrary(SnapshotError serr, VmdbError status, VIRIManagedVM *vm, VmdbCtx *ctx,
                       const char *prefix)
{
   std::string message;
   VmdbError err = VIRISnapshotMakeError(serr, status, &message, "%s", prefix);
   VIRISnapshotEnd(message, vm, ctx, err);
}

/* Reloads the machine's offline state (which publishes its tree again). */
VmdbError
VIRISnapshotReload(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   VMHSVMBumpGenerationNo(vm->path, ctx);
   char *message = nullptr;
   VmdbError err = VMHSVMLoadConfig(vm, nullptr, &message);
   free(message);
   return err;
}

bool
VIRIGetBoolAt(VmdbCtx *ctx, const std::string &path)
{
   bool value = false;
   Vmdb_GetBool(ctx, path.c_str(), &value);
   return value;
}

/* The op's input text ("" unset). */
std::string
VIRIIn(const char *opPath, VmdbCtx *ctx, const char *name)
{
   return VIRIGetText(ctx, VIRISlash(opPath) + "in/" + name);
}

/* The elements of an array below the op's "in/". */
std::vector<std::string>
VIRIInElements(VmdbCtx *ctx, const char *opPath, const char *array)
{
   return VIRIArrayElements(ctx, VIRISlash(opPath) + "in/" + array + "/#");
}

void
VIRISnapshotTake(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING:
      VIRISnapshotForward(ctx, vm, "take",
                          {{"displayName", VIRIIn(opPath, ctx, "displayName")},
                           {"description", VIRIIn(opPath, ctx, "description")},
                           {"saveDeviceState", VIRIGetBoolAt(ctx, VIRISlash(opPath) + "in/saveDeviceState") ? "1" : "0"}},
                          {}, VIRISnapshotTakeStatusCB, kTakePrefix);
      return;
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kTakePoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      break;
   }
   std::string cfgPath = VIRIGetText(ctx, std::string(vm->path) + "cfgPath");
   uint32_t uid = 0;
   SnapshotError serr = Snapshot_Create(cfgPath.c_str(), VIRISnapshotKeys(vm), nullptr,
                                        VIRIIn(opPath, ctx, "displayName").c_str(),
                                        VIRIIn(opPath, ctx, "description").c_str(), 0, false, &uid);
   VmdbError err = VMDB_S_OK;
   if (SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
      err = Vmdb_SetInt(ctx, (VIRISlash(opPath) + "out/snapshotUID").c_str(),
                        static_cast<int32_t>(uid));
   }
   if (err >= 0) {
      err = VIRISnapshotReload(ctx, vm);
      err = SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS ? err : VMDB_S_OK;
   }
   VIRISnapshotEndLibrary(serr, err, vm, ctx, kTakePrefix);
}

/* "beginCreateSnapshot" (stun) and "cancelCreateSnapshot" (unstun): sent only when it changes something. */
void
VIRISnapshotStun(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, bool stun)
{
   (void)opPath;
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING:
      if (VIRIGetBoolAt(ctx, std::string(vm->path) + "qor/snapshot/stunned") != stun) {
         VIRISnapshotForward(ctx, vm, stun ? "stun" : "unstun", {}, {}, VIRISnapshotRequestStatusCB,
                             kTakePrefix);
         return;
      }
      break;
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kTakePoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      break;
   }
   VIRISnapshotEndCmd(nullptr, vm, ctx, VMDB_S_OK);
}

void
VIRISnapshotBeginTake(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   VIRISnapshotStun(ctx, opPath, vm, true);
}

void
VIRISnapshotCancelTake(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   VIRISnapshotStun(ctx, opPath, vm, false);
}

/* Writes a power command ("powerOff" hard or "powerOn") into the machine's own "cmd/##" and watches it. */
VmdbError
VIRISnapshotIssuePower(VmdbCtx *ctx, VIRIManagedVM *vm, const char *op,
                       void (*watch)(VIRIManagedVM *, VmdbChange *))
{
   VIRIKeepPath keep(ctx);
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   std::string element;
   if (err >= 0) {
      err = VIRISnapshotNewCmdPath(ctx, vm->snapshotCmd, &element);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (element + "op").c_str(), op);
   }
   if (err >= 0 && strcmp(op, "powerOff") == 0) {
      err = Vmdb_Set(ctx, (element + "op/powerOff/in/softOption").c_str(), "hard");
   }
   if (err >= 0) {
      err = VIRISnapshotAddStatusCB(element, watch, vm);
   }
   err = txn.End(err);
   if (err < 0) {
      VIRISnapshotRemoveStatusCB(vm);
   }
   return err;
}

void VIRISnapshotRevert(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm);

void
VIRISnapshotRevertPowerOffCB(VIRIManagedVM *vm, VmdbChange *)
{
   std::string element;
   VmdbCtx *ctx = VIRISnapshotWatchCtx(vm, &element);
   if (ctx == nullptr) {
      return;
   }
   std::string status = VIRIGetText(ctx, element + "status");
   if (status == "error") {
      std::string message;
      VmdbError err = VIRISnapshotReadError(ctx, element, &message);
      VIRISnapshotEnd(message, vm, ctx, err);
      VIRISnapshotDropElement(ctx, element);
   } else if (status == "done") {
      /* The revert goes on once the VM process has gone (VIRISnapshotAfterPowerOff). */
      VIRISnapshotDropElement(ctx, element);
   }
   Vmdb_FreeCtx(ctx);
}

void
VIRISnapshotRevertPowerOnCB(VIRIManagedVM *vm, VmdbChange *)
{
   VIRISnapshotStatusWatch(vm, false);
}

void
VIRISnapshotRevert(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING: {
      std::string action = std::string(vm->path) + "qor/snapshot/powerOffActionEnabled";
      if (Vmdb_SetBool(ctx, action.c_str(), false) < 0) {
         Log_Message("VIRISnapshotRevert: cannot clear %s\n", action.c_str());
      }
      VmdbError err = VIRISnapshotIssuePower(ctx, vm, "powerOff", VIRISnapshotRevertPowerOffCB);
      if (err < 0) {
         VIRISnapshotEndLibrary(SnapshotMakeError(SNAPSHOT_SUCCESS), err, vm, ctx, kRevertPrefix);
      }
      return;
   }
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kRevertPoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      break;
   }
   std::string cfgPath = VIRIGetText(ctx, std::string(vm->path) + "cfgPath");
   int32_t uid = 0;
   Vmdb_GetInt(ctx, (VIRISlash(opPath) + "in/snapshotUID").c_str(), &uid);
   bool suppress = VIRIGetBoolAt(ctx, VIRISlash(opPath) + "in/suppressPowerOn");
   int type = -1;
   SnapshotError serr = Snapshot_Revert(cfgPath.c_str(), VIRISnapshotKeys(vm), nullptr,
                                        static_cast<uint32_t>(uid), &type);
   VmdbError err = VMDB_S_OK;
   if (SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
      static const char *const kTypes[] = {"poweredOff", "poweredOn", "suspended"};
      if (type >= 0 && type < 3) {
         err = Vmdb_Set(ctx, (VIRISlash(opPath) + "out/snapshotType").c_str(), kTypes[type]);
      }
      if (err >= 0) {
         err = VIRISnapshotReload(ctx, vm);
      }
      if (err >= 0 && type == SNAPSHOT_TYPE_POWERED_ON && !suppress) {
         err = VIRISnapshotIssuePower(ctx, vm, "powerOn", VIRISnapshotRevertPowerOnCB);
         if (err >= 0) {
            return;
         }
      }
   }
   VIRISnapshotEndLibrary(serr, err, vm, ctx, kRevertPrefix);
}

/*
 * A snapshot command handed to the automation client: its completion
 * republishes the tree and completes the command on a clone of the
 * entry's context (a snapshot that was already gone counts as removed).
 */
struct VIRISnapshotAutomationJob {
   VIRIManagedVM *vm;
   VmdbCtx *ctx;
   const char *prefix;
   bool notFoundIsDone;
};

void
VIRISnapshotAutomationDone(void *data, uint64_t error)
{
   auto *job = static_cast<VIRISnapshotAutomationJob *>(data);
   const uint64_t kSnapshotNotFound = 13003;
   if (job->notFoundIsDone && (error & 0xFFFF) == kSnapshotNotFound) {
      error = 0;
   }
   VIRISnapshotPublishTree(job->ctx, VIRISnapshotKeys(job->vm), job->vm->path, job->vm, nullptr);
   std::string message;
   VmdbError err = VIRISnapshotMakeRuxError(VMDB_S_OK, error, &message, job->prefix);
   VIRISnapshotEnd(message, job->vm, job->ctx, err);
   Vmdb_FreeCtx(job->ctx);
   delete job;
}

/* A job record for the automation client; NULL when the context cannot be cloned. */
VIRISnapshotAutomationJob *
VIRISnapshotNewAutomationJob(VIRIManagedVM *vm, const char *prefix, bool notFoundIsDone)
{
   VmdbCtx *clone = VIRISnapshotCloneCtx(vm);
   if (clone == nullptr) {
      return nullptr;
   }
   return new VIRISnapshotAutomationJob{vm, clone, prefix, notFoundIsDone};
}

void
VIRISnapshotRemove(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   std::vector<uint32_t> uids;
   for (const std::string &e : VIRIInElements(ctx, opPath, "list")) {
      int32_t uid = 0;
      Vmdb_GetInt(ctx, (e + "snapshotUID").c_str(), &uid);
      uids.push_back(static_cast<uint32_t>(uid));
   }
   if (uids.empty()) {
      VIRISnapshotEndCmd(nullptr, vm, ctx, VMDB_E_INVALID_ARG);
      return;
   }
   std::string cfgPath = VIRIGetText(ctx, std::string(vm->path) + "cfgPath");
   bool running = VIRISnapshotWhereIs(ctx, vm) == VIRI_SNAP_RUNNING;
   /* A running machine's snapshots go through its VM process when the client has its handle. */
   const VIRIAutomationOps *ops = VIRIGetAutomationOps();
   if (running && ops != nullptr && !PolicyPath_IsManagedVM(cfgPath.c_str())) {
      VIRISnapshotAutomationJob *job = VIRISnapshotNewAutomationJob(vm, kRemovePrefix, true);
      if (job != nullptr &&
          ops->removeSnapshots(cfgPath.c_str(), uids.data(), static_cast<int>(uids.size()),
                               VIRISnapshotAutomationDone, job)) {
         return;
      }
      if (job != nullptr) {
         Vmdb_FreeCtx(job->ctx);
         delete job;
      }
   }
   SnapshotError serr = Snapshot_Delete(cfgPath.c_str(), VIRISnapshotKeys(vm), nullptr, uids.data(),
                                        static_cast<int>(uids.size()), false, running);
   VIRISnapshotPublishTree(ctx, VIRISnapshotKeys(vm), vm->path, vm, nullptr);
   VIRISnapshotEndLibrary(serr, VMDB_S_OK, vm, ctx, kRemovePrefix);
}

void
VIRISnapshotSetInfo(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   int32_t uid = 0, flags = 0;
   Vmdb_GetInt(ctx, (VIRISlash(opPath) + "in/snapshotUID").c_str(), &uid);
   Vmdb_GetInt(ctx, (VIRISlash(opPath) + "in/clientFlags").c_str(), &flags);
   std::vector<uint32_t> tiers;
   for (const std::string &e : VIRIInElements(ctx, opPath, "tiers")) {
      int32_t t = 0;
      Vmdb_GetInt(ctx, (e + "uid").c_str(), &t);
      tiers.push_back(static_cast<uint32_t>(t));
   }
   std::string cfgPath = VIRIGetText(ctx, std::string(vm->path) + "cfgPath");
   std::string displayName = VIRIIn(opPath, ctx, "displayName");
   std::string description = VIRIIn(opPath, ctx, "description");
   const VIRIAutomationOps *ops = VIRIGetAutomationOps();
   if (ops != nullptr) {
      VIRISnapshotAutomationJob *job = VIRISnapshotNewAutomationJob(vm, kSetInfoPrefix, false);
      if (job != nullptr &&
          ops->setSnapshotInfo(cfgPath.c_str(), static_cast<uint32_t>(uid), displayName.c_str(),
                               description.c_str(), static_cast<uint32_t>(flags),
                               static_cast<int>(tiers.size()), tiers.data(),
                               VIRISnapshotAutomationDone, job)) {
         return;
      }
      if (job != nullptr) {
         Vmdb_FreeCtx(job->ctx);
         delete job;
      }
   }
   SnapshotError serr = Snapshot_SetInfo(
      cfgPath.c_str(), VIRISnapshotKeys(vm), nullptr, static_cast<uint32_t>(uid),
      displayName.c_str(), description.c_str(), static_cast<uint32_t>(flags),
      static_cast<int>(tiers.size()), tiers.data());
   VIRISnapshotPublishTree(ctx, VIRISnapshotKeys(vm), vm->path, vm, nullptr);
   VIRISnapshotEndLibrary(serr, VMDB_S_OK, vm, ctx, kSetInfoPrefix);
}

void
VIRISnapshotConsolidate(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   Vmdb_SetBool(ctx, (VIRIResolve(opPath, "../..") + "allowCancel").c_str(), true);
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING:
      if (VIRIGetText(ctx, std::string(vm->path) + "status") == "busy") {
         VIRISnapshotEndCmd(kConsolidatePoweringOn, vm, ctx, VMDB_E_MESSAGE);
      } else {
         VIRISnapshotForward(ctx, vm, "consolidate", {}, {}, VIRISnapshotConsolidateStatusCB,
                             kConsolidatePrefix);
      }
      return;
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kConsolidatePoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      break;
   }
   VIRIKeepPath keep(ctx);
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   std::string element;
   if (err >= 0) {
      err = VIRISnapshotNewCmdPath(ctx, opPath, &element);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (element + "op").c_str(), "poweredOffConsolidate");
   }
   if (err >= 0) {
      err = VIRISnapshotAddStatusCB(element, VIRISnapshotConsolidateStatusCB, vm);
   }
   err = txn.End(err);
   if (err < 0) {
      VIRISnapshotRemoveStatusCB(vm);
      VIRISnapshotEndLibrary(SnapshotMakeError(SNAPSHOT_SUCCESS), err, vm, ctx, kConsolidatePrefix);
   }
}

void
VIRISnapshotFork(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   if (VIRISnapshotWhereIs(ctx, vm) != VIRI_SNAP_RUNNING) {
      VIRISnapshotEndCmd(kForkNotRunning, vm, ctx, VMDB_E_MESSAGE);
      return;
   }
   std::vector<std::pair<std::string, std::string>> clones;
   for (const std::string &e : VIRIInElements(ctx, opPath, "clones")) {
      clones.emplace_back(VIRIGetText(ctx, e + "cfgFile"), VIRIGetText(ctx, e + "displayName"));
   }
   if (clones.empty()) {
      VIRISnapshotEndCmd(nullptr, vm, ctx, VMDB_E_INVALID_ARG);
      return;
   }
   bool disconnect = VIRIGetBoolAt(ctx, VIRISlash(opPath) + "in/disconnectRemovable");
   VIRISnapshotForward(ctx, vm, "fork", {{"disconnectRemovable", disconnect ? "1" : "0"}}, clones,
                       VIRISnapshotTakeStatusCB, kForkPrefix);
}

void
VIRISnapshotStartLogging(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING:
      VIRISnapshotForward(ctx, vm, "startLogging",
                          {{"displayName", VIRIIn(opPath, ctx, "displayName")},
                           {"description", VIRIIn(opPath, ctx, "description")}},
                          {}, VIRISnapshotTakeStatusCB, kTakePrefix);
      return;
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kStartLoggingPoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      VIRISnapshotEndCmd(kStartLoggingPowerOnOnly, vm, ctx, VMDB_E_MESSAGE);
      return;
   }
}

/* "stopLogging" and "goLive": forwarded to a running machine, nothing to do for an idle one. */
void
VIRISnapshotSimpleRequest(VmdbCtx *ctx, VIRIManagedVM *vm, const char *request, const char *prefix)
{
   switch (VIRISnapshotWhereIs(ctx, vm)) {
   case VIRI_SNAP_RUNNING:
      VIRISnapshotForward(ctx, vm, request, {}, {}, VIRISnapshotRequestStatusCB, prefix);
      return;
   case VIRI_SNAP_POWERING_ON:
      VIRISnapshotEndCmd(kPoweringOn, vm, ctx, VMDB_E_MESSAGE);
      return;
   case VIRI_SNAP_OFFLINE:
      VIRISnapshotEndCmd(nullptr, vm, ctx, VMDB_S_OK);
      return;
   }
}

void
VIRISnapshotStopLogging(VmdbCtx *ctx, const char *, VIRIManagedVM *vm)
{
   VIRISnapshotSimpleRequest(ctx, vm, "stopLogging", kStopLoggingPrefix);
}

void
VIRISnapshotGoLive(VmdbCtx *ctx, const char *, VIRIManagedVM *vm)
{
   VIRISnapshotSimpleRequest(ctx, vm, "goLive", kGoLivePrefix);
}

typedef void (*VIRISnapshotHandler)(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm);

const struct {
   const char *op;
   VIRISnapshotHandler handler;
} kSnapshotOps[] = {
   {"createSnapshot", VIRISnapshotTake},
   {"beginCreateSnapshot", VIRISnapshotBeginTake},
   {"cancelCreateSnapshot", VIRISnapshotCancelTake},
   {"revertToSnapshot", VIRISnapshotRevert},
   {"removeSnapshot", VIRISnapshotRemove},
   {"snapshotSetInfo", VIRISnapshotSetInfo},
   {"snapshotConsolidate", VIRISnapshotConsolidate},
   {"snapshotFork", VIRISnapshotFork},
   {"startLogging", VIRISnapshotStartLogging},
   {"stopLogging", VIRISnapshotStopLogging},
   {"goLive", VIRISnapshotGoLive},
};

}  // namespace

void
VIRISnapshotRemoveStatusCB(VIRIManagedVM *vm)
{
   if (vm->snapshotWatchFn != nullptr && vm->snapshotWatchPath != nullptr) {
      Vmdb_RemovePathCallback(vm->ctx, vm->snapshotWatchPath,
                              reinterpret_cast<void *>(vm->snapshotWatchFn));
   }
   free(vm->snapshotWatchPath);
   vm->snapshotWatchPath = nullptr;
   vm->snapshotWatchFn = nullptr;
}

void
VIRISnapshotDispatch(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm)
{
   std::string op = VIRISlash(opPath);
   op = op.substr(0, op.size() - 1);
   op = op.substr(op.rfind('/') + 1);
   VIRISnapshotHandler handler = nullptr;
   for (const auto &row : kSnapshotOps) {
      if (strcasecmp(row.op, op.c_str()) == 0) {
         handler = row.handler;
      }
   }
   if (handler == nullptr) {
      Log_Message("No handler for %s.\n", opPath);
      VIRICmdReportResult(nullptr, opPath, VMDB_E_NOT_IMPLEMENTED, ctx);
      return;
   }
   if (!VIRISnapshotBeginCmd(ctx, vm, opPath)) {
      VIRICmdReportResult(kMultipleCmd, opPath, VMDB_E_MESSAGE, ctx);
      return;
   }
   handler(ctx, opPath, vm);
}

void
VIRISnapshotAfterPowerOff(VIRIManagedVM *vm)
{
   if (vm->snapshotCmd == nullptr || vm->snapshotWatchFn == nullptr) {
      return;
   }
   VmdbCtx *ctx = VIRISnapshotCloneCtx(vm);
   if (ctx == nullptr) {
      return;
   }
   auto fn = vm->snapshotWatchFn;
   const char *message = nullptr;
   if (fn == VIRISnapshotTakeStatusCB) {
      message = "@&!*@*@(msg.snapshot.take.failPowerOn)Error taking snapshot: The virtual machine "
                "powered off before the snapshot could be taken.";
   } else if (fn == VIRISnapshotRevertPowerOffCB) {
      std::string element = VIRISnapshotWatchedElement(vm);
      VIRISnapshotRemoveStatusCB(vm);
      if (!element.empty()) {
         VIRISnapshotDropElement(ctx, element);
      }
      std::string opPath = vm->snapshotCmd;
      VIRISnapshotRevert(ctx, opPath.c_str(), vm);
      Vmdb_FreeCtx(ctx);
      return;
   } else if (fn == VIRISnapshotRevertPowerOnCB) {
      message = "@&!*@*@(msg.snapshot.revert.failPowerOn)The virtual machine was unable to power on "
                "after restoring the snapshot.  The virtual machine will be left in a suspended "
                "state ready to resume from the snapshot.";
   } else if (fn == VIRISnapshotConsolidateStatusCB) {
      message = "@&!*@*@(msg.snapshot.consolidate.failPoweredOff)Error consolidating snapshot: The "
                "virtual machine powered off before the consolidate completed.";
   } else {
      Log_Message("%s: orphaned snapshot command at %s.\n", "VIRISnapshotAfterPowerOff",
                  vm->snapshotCmd);
      message = "@&!*@*@(msg.snapshot.unknown.failPoweredOff)Error completing requested snapshot "
                "operation: The virtual machine powered off before the operation completed.";
   }
   VIRISnapshotEndCmd(message, vm, ctx, VMDB_E_MESSAGE);
   Vmdb_FreeCtx(ctx);
}

uint64_t
VIRISnapshotCloneLocal(const char *cfgPath, KeyLocatorState *ring, uint32_t uid, bool linked,
                       const char *newCfgPath, const char *displayName,
                       bool (*progress)(void *data, int percent), void *data)
{
   SnapshotCloneOptions opts = {};
   return Snapshot_CloneVM(cfgPath, ring, nullptr, uid,
                           linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL, newCfgPath,
                           displayName, &opts, progress, data);
}

VmdbError
VIRISnapshotMakeError(uint64_t snapshotError, VmdbError vmdbStatus, std::string *message,
                      const char *fmt, ...)
{
   if (vmdbStatus == VMDB_E_MESSAGE) {
      return vmdbStatus;
   }
   message->clear();
   if (vmdbStatus < 0) {
      return vmdbStatus;
   }
   SnapshotError err = snapshotError;
   uint32_t kind = SnapshotErrorKind(err);
   if (kind == SNAPSHOT_SUCCESS) {
      return VMDB_S_OK;
   }
   if (Snapshot_IsCancelError(err)) {
      return VMDB_E_CANCELED;
   }
   std::string text;
   uint32_t wrapped = SnapshotErrorCode(err);
   if (kind == SNAPSHOT_DISKLIB && (wrapped & 0xff) == 13 && (wrapped >> 8) != 0) {
      char *size = Msg_FormatSizeInBytes(static_cast<uint64_t>(wrapped >> 8) * 65536);
      text = VIRITake(Msg_FormatAlloc(
         "@&!*@*@(msg.snapshot.nospace)There is not enough space on the file system for the "
         "selected operation, free %s on the file system and try again",
         size));
      free(size);
   } else if (kind == SNAPSHOT_LOCKED) {
      text = VIRITake(Msg_FormatAlloc("@&!*@*@(msg.viri.deleteVM.locked)One or more disks are in use"));
   } else if (kind == SNAPSHOT_FILEIO && wrapped == 4) {
      return VMDB_E_VM_IN_USE;
   } else {
      text = VIRITake(Msg_LocalizeCopy(Snapshot_ErrorMsg(err)));
   }
   va_list args;
   va_start(args, fmt);
   std::string prefix = VIRITake(Msg_VFormat(fmt, args));
   va_end(args);
   *message = VIRITake(
      Msg_FormatAlloc("@&!*@*@(msg.snapshot.error.format)%s%s.", prefix.c_str(), text.c_str()));
   return VMDB_E_MESSAGE;
}

VmdbError
VIRISnapshotMakeRuxError(VmdbError vmdbStatus, uint64_t ruxError, std::string *message,
                         const char *prefix)
{
   if (vmdbStatus == VMDB_E_MESSAGE) {
      return vmdbStatus;
   }
   message->clear();
   if (vmdbStatus < 0) {
      return vmdbStatus;
   }
   if (ruxError == 0) {
      return VMDB_S_OK;
   }
   const VIRIAutomationOps *ops = VIRIGetAutomationOps();
   const char *text = ops != nullptr ? ops->errorText(ruxError) : nullptr;
   std::string head = VIRITake(Msg_FormatAlloc("%s", prefix));
   *message = VIRITake(Msg_FormatAlloc("@&!*@*@(msg.snapshot.error.format.2lines)%s\n%s.",
                                       head.c_str(), text != nullptr ? text : ""));
   return VMDB_E_MESSAGE;
}
