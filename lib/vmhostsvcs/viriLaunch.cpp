/*
 * viriLaunch.cpp --
 *
 *    The built-in launch callback of the host services: the program of a
 *    managed machine's VM process (the release, debug or statistics build
 *    the host's set-up names), its argument list, and the start through
 *    the VM process launch. A launch that fails returns the machine to
 *    offline and is logged with its reason.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/preference.h"
#include "log/log.h"
#include "vmcfg/vmcfgId.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { VIRI_MAX_LAUNCH_ARGS = 202 };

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
   SyncRecMutex_Lock(&ctx->vmLock);
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   VIRIManagedVM *vm = node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   if (vm != nullptr && vm->state == VIRI_VM_LAUNCH) {
      VIRISetVMState(vm, VIRI_VM_OFFLINE);
   }
   char *request = nullptr;
   if (vm != nullptr) {
      request = vm->launchReq;
      vm->launchReq = nullptr;
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   if (request != nullptr) {
      /* The request the launch was for ends with the failure; its command follows it. */
      VmdbCtx *clone = nullptr;
      if (VIRICloneCtx(ctx->hostCtx, 0, &clone) >= 0) {
         VIRIFinishReq(clone, request, status, text);
         Vmdb_FreeCtx(clone);
      }
      free(request);
   }
   return VMDB_S_OK;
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
      err = VIRIGetQorPath(ctx, cfgPath, &monitorType, &qorPath);
   }
   if (err >= 0 && (!launch || (vmFlags & (VIRI_VM_FLAG_BROKER | VIRI_VM_FLAG_BROKER_ONLY)) != 0)) {
      /* Connections through the service broker are not made by this launcher. */
      err = VMDB_E_PEER_CONNECT;
   } else if (err >= 0) {
      std::vector<const char *> args;
      for (size_t i = 0; ctx->qorArgs != nullptr && ctx->qorArgs[i] != nullptr; i++) {
         args.push_back(ctx->qorArgs[i]);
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
