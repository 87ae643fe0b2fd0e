/*
 * viriLaunch.cpp --
 *
 *    The built-in launch callback of the host services: the program of a
 *    managed machine's VM process (the release, debug or statistics build
 *    the host's set-up names), its argument list, and the start through
 *    the VM process launch. A launch that fails returns the machine to
 *    offline, ends the request it was for (and that request's command)
 *    with the user's message, tells the launch waiters and is logged with
 *    its reason. Here too the reload of an offline machine's state.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/preference.h"
#include "log/log.h"
#include "productState/productState.h"
#include "string/str.h"
#include "vmcfg/vmcfgId.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { VIRI_MAX_LAUNCH_ARGS = 202 };

const char kCannotStart[] =
   "@&!*@*@(msg.viri.vmCannotStart)The virtual machine could not start. Make sure %s is "
   "installed correctly and you have rights to run the software and to access all directories "
   "it uses, including directories in which the software is installed, directories containing "
   "the virtual disk and configuration files, and directories for temporary files.";
const char kCannotConnect[] =
   "@&!*@*@(msg.viri.vmCannotConnect)%s cannot connect to the virtual machine. Make sure you "
   "have rights to run the program and to access all directories it uses and rights to access "
   "all directories for temporary files.";
const char kResourceLimit[] =
   "@&!*@*@(msg.viri.vmRLimit)The virtual machine could not start due to a host resource "
   "limitation.  Check CPU and memory reservations for the host and all virtual machines "
   "running on the host.";

}  // namespace

VmdbError
VIRIGetQorPath(VIRIContext *ctx, const char *cfgPath, char **monitorType, char **qorPath)
{
   *monitorType = nullptr;
   *qorPath = nullptr;
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx->hostCtx, 4, &clone);
   if (err < 0) {
      return err;
   }
   char vmPath[VMDB_PATH_SIZE];
   err = VmCfg_MakeVmPath(cfgPath, ctx->hostId, vmPath);
   if (err >= 0) {
      std::string monitor = VIRIGetText(clone, std::string(vmPath) +
                                                  "qor/cfgState/val/opt/monitorType");
      const char *key;
      if (monitor == "debug") {
         key = "setup/qorFilePath/debug";
      } else if (monitor == "stats") {
         key = "setup/qorFilePath/stats";
      } else if (Preference_GetBoolFmt(false, "pref.releaseDebuggingEnabled")) {
         key = "setup/qorFilePath/debug";
      } else {
         key = "setup/qorFilePath/release";
      }
      std::string program = VIRIGetText(clone, std::string(ctx->hostPath) + key);
      if (program.empty()) {
         Log_Message("VIRIGetQOR failed: Empty qorFilePath\n");
         err = VMDB_E_FAIL;
      } else {
         *monitorType = strdup(monitor.c_str());
         *qorPath = strdup(program.c_str());
      }
   }
   Vmdb_FreeCtx(clone);
   return err;
}

VmdbError
VIRILaunchFailed(VIRIContext *ctx, const char *vmPath, VmdbError status, const char *text)
{
   if (vmPath == nullptr) {
      return VMDB_S_OK;
   }
   SyncRecMutex_Lock(&ctx->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   VIRIManagedVM *vm = node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   if (vm == nullptr) {
      SyncRecMutex_Unlock(&ctx->vmLock);
      return VMDB_S_OK;
   }
   if (vm->state == VIRI_VM_LAUNCH) {
      VMHSVMHoldCallbacks(vm, false);
      VIRISetVMState(vm, VIRI_VM_OFFLINE);
   }
   if (vm->state == VIRI_VM_MOUNT) {
      Log_Message("%s: Launch Error: VM state was mount\n", vm->cfgPath);
   }
   std::string message = text != nullptr ? text : "";
   if (vm->state <= VIRI_VM_MOUNT && vm->launchReq != nullptr) {
      const char *format = nullptr;
      if (status == VMDB_E_PEER_LAUNCH) {
         format = kCannotStart;
      } else if (status == VMDB_E_PEER_CONNECT) {
         format = kCannotConnect;
      } else if (status == VMDB_E_PEER_RESOURCES) {
         format = kResourceLimit;
      }
      if (format != nullptr) {
         message = VIRITake(Str_FormatAllocOrDie(nullptr, format, ProductState_GetName()));
      }
      VmdbCtx *clone = nullptr;
      bool ownClone = VIRICloneCtx(vm->ctx, 15, &clone) >= 0;
      if (!ownClone) {
         Log_Message("%s: Unable to complete command in separate context.  Hoping for the best.\n",
                     vm->cfgPath);
         clone = vm->ctx;
      }
      {
         VIRIKeepPath keep(clone);
         VIRIFinishReq(clone, vm->launchReq, status, message.c_str());
         if (vm->launchCmdPath != nullptr && vm->launchCmdPath[0] != '\0') {
            std::string cmd = VIRISlash(vm->launchCmdPath);
            std::string op = VIRIGetText(clone, cmd + "op");
            VIRISetBusy(clone, vm->path, cmd.c_str(), false);
            VIRIFinishCmd(clone, status, (cmd + "op/" + (op.empty() ? "powerOn" : op)).c_str(),
                          message.c_str());
         }
      }
      if (ownClone) {
         Vmdb_FreeCtx(clone);
      }
      VIRIForgetLaunchReq(vm);
   }
   if (vm->state == VIRI_VM_UNMOUNT) {
      Log_Message("%s: Launch error: VM state was unmount\n", vm->cfgPath);
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   VIRIRunLaunchWaiters(vm, false, message.c_str());
   return VMDB_S_OK;
}

VmdbError
VIRI_ReloadVMConfig(VIRIContext *ctx, const char *cfgPath)
{
   char vmPath[VMDB_PATH_SIZE];
   VmdbError err = VIRI_GetVMKey(ctx, cfgPath, vmPath);
   if (err < 0 || err == 1) {
      return err < 0 ? err : VMDB_E_INVALID_ARG;
   }
   SyncRecMutex_Lock(&ctx->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   VIRIManagedVM *vm = node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   char *message = nullptr;
   if (vm == nullptr) {
      err = VMDB_E_INVALID_ARG;
   } else if (vm->state == VIRI_VM_OFFLINE || vm->state == VIRI_VM_LAUNCH) {
      err = VMHSVMLoadConfig(vm, nullptr, &message);
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   if (err < 0) {
      Log_Message("VIRI: Failed to reload config state for: %s, %s, %s\n", cfgPath,
                  Vmdb_GetErrorText(err), message != nullptr ? message : "");
   }
   free(message);
   return err;
}

void
VIRILaunchVM(VIRIContext *ctx, const char *vmPath, const char *cfgPath, bool launch,
             const char *launchArg, bool dashP, bool keepStdout)
{
   (void)launchArg;
   SyncRecMutex_Lock(&ctx->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   VIRIManagedVM *vm = node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   uint32_t vmFlags = vm != nullptr ? vm->vmFlags : 0;
   SyncRecMutex_Unlock(&ctx->vmLock);

   VmdbError err = VMDB_E_NOT_FOUND;
   char *monitorType = nullptr, *qorPath = nullptr;
   if (vm != nullptr) {
      /* The VM process's "mvm" tree replaces the host's: its policy state waits in the stash. */
      err = vm->policyState != nullptr ? VMHSVMStashPolicyState(vm) : VMDB_S_OK;
   }
   if (err >= 0) {
      err = VIRIGetQorPath(ctx, cfgPath, &monitorType, &qorPath);
   }
   if (err >= 0 && (!launch || (vmFlags & (VIRI_VM_FLAG_BROKER | VIRI_VM_FLAG_BROKER_ONLY)) != 0)) {
      VmdbPipe *pipe = nullptr;
      err = VIRIBrokerConnect(ctx, vm, cfgPath, launch, monitorType, &pipe);
      if (err >= 0) {
         VIRIConnectAndMount(ctx, vm, pipe);
      }
   } else if (err >= 0) {
      std::vector<const char *> args;
      for (size_t i = 0; ctx->qorArgs != nullptr && ctx->qorArgs[i] != nullptr; i++) {
         args.push_back(ctx->qorArgs[i]);
      }
      for (size_t i = 0; vm->qorArgs != nullptr && vm->qorArgs[i] != nullptr; i++) {
         args.push_back(vm->qorArgs[i]);
      }
      if (dashP) {
         args.push_back("-P");
      }
      if (keepStdout) {
         args.push_back("-s");
         args.push_back("qor.stdio.keep=TRUE");
      }
      if (args.size() >= VIRI_MAX_LAUNCH_ARGS) {
         args.resize(VIRI_MAX_LAUNCH_ARGS - 1);
      }
      args.push_back(nullptr);
      err = VMHSVMExecQOR(ctx, vm, qorPath, args.data(), cfgPath, ctx->forceAuthd,
                          strcmp(monitorType, "debug") == 0);
   }
   free(monitorType);
   free(qorPath);
   if (err < 0) {
      std::string text = err == VMDB_E_MESSAGE && ctx->lastError != nullptr
                            ? std::string(ctx->lastError)
                            : std::string(Vmdb_GetErrorText(err));
      VIRILaunchFailed(ctx, vmPath, err, text.c_str());
      Log_Message("VIRILaunchVM failed: %s\n", text.c_str());
   }
}
