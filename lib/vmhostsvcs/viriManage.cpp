/*
 * viriManage.cpp --
 *
 *    The managed-VM table: a host-side program hands a machine's
 *    configuration file in and gets the machine's VM path back; the entry
 *    (its own VMDB context on the poll object, its command registry) lives
 *    in the context's table until the sweep removes it after
 *    VIRI_UnmanageVM (or, once offline, after a refresh). Managing a
 *    machine whose entry is marked but not yet swept revives the entry and
 *    drops its old connection. A managed VM's policies are loaded as it is
 *    taken under management; only the managed-VDI kind is accepted. Each entry's
 *    connection state is mirrored in "<VM path>vmstate".
 */
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "err/err.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "dict/policyPath.h"
#include "misc/panic.h"
#include "productState/productState.h"
#include "snapshot/snapshotRoaming.h"
#include "string/str.h"
#include "vmcfg/vmcfgId.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmhostsvcs/viriInt.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

enum : uint32_t { VIRI_CONFIG_LOCK_WAIT_MS = 2500 };

const char *const kStateWords[] = {"offline", "launch", "mount", "online", "unmount"};

/* The entry's VMDB dispatcher: a registration's value is the function to call. */
void
VIRIVmCtxCallback(void *clientData, void *value, VmdbChange *changes)
{
   if (value != nullptr) {
      VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(clientData);
      reinterpret_cast<VIRIVmCallbackFn>(value)(vm, changes);
   }
}

char *
VIRIDup(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

/*
 * A managed VM's policy state, loaded when it is taken under management;
 * only the managed-VDI kind is run this way (-6 with *message for the
 * others). 0 for a machine that is not managed.
 */
VmdbError
VIRIManageLoadPolicy(VIRIManagedVM *vm, const char *cfgPath, char **message)
{
   if (!PolicyPath_IsManagedVM(cfgPath)) {
      return VMDB_S_OK;
   }
   VmdbError err = VMHSVMLoadPolicy(vm, message);
   if (err >= 0 && !VIRIPolicy()->isTarpoJexa(vm->policyState)) {
      free(*message);
      *message = Str_FormatAllocOrDie(nullptr,
                                      "This virtual machine is not supported in this version of %s",
                                      ProductState_GetName());
      err = VMDB_E_INVALID_ARG;
   }
   return err;
}

}  // namespace

VmdbError
VIRIReviveOrKeep(VIRIContext *ctx, VIRIManagedVM *vm)
{
   if (!vm->remove) {
      return 1;
   }
   (void)ctx;
   /* The old connection goes; a machine that was online starts again from offline. */
   VMHSVMConnectionGone(vm);
   vm->remove = false;
   vm->unsetVmTree = false;
   return 0;
}

namespace {

VIRIManagedVM *
VIRIFindVM(VIRIContext *ctx, const char *vmPath)
{
   VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
   return node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
}

/* Marks a managed machine under the table lock and wakes the sweep: 0, or 1 when not managed. */
VmdbError
VIRIMarkForSweep(VIRIContext *ctx, const char *vmPath,
                 const std::function<void(VIRIManagedVM *)> &mark)
{
   SyncRecMutex_Lock(&ctx->vmLock);
   VIRIManagedVM *vm = vmPath != nullptr ? VIRIFindVM(ctx, vmPath) : nullptr;
   if (vm != nullptr) {
      mark(vm);
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   if (vm == nullptr) {
      return 1;
   }
   VIRIWakeSweep(ctx);
   return VMDB_S_OK;
}

}  // namespace

VmdbError
VIRISetVMState(VIRIManagedVM *vm, int32_t state)
{
   if (state < VIRI_VM_OFFLINE || state > VIRI_VM_UNMOUNT) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   std::string path = std::string(vm->path) + "vmstate";
   VmdbError err = Vmdb_Set(vm->ctx, path.c_str(), kStateWords[state]);
   if (err >= 0) {
      vm->state = state;
   }
   /*
    * A machine refreshed while it was still going offline is let go by
    * the sweep only once it is offline: wake the sweep again now.
    */
   if (err >= 0 && state == VIRI_VM_OFFLINE && vm->refresh && vm->owner != nullptr) {
      VIRIWakeSweep(vm->owner);
   }
   return err;
}

VmdbError
VIRINewManagedVM(VIRIContext *ctx, const char *vmPath, const char *cfgPath, uint32_t vmFlags,
                 const char *launchArg, VIRIManagedVM **out)
{
   *out = nullptr;
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(calloc(1, sizeof *vm));
   if (vm == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   vm->owner = ctx;
   vm->vmFlags = vmFlags;
   vm->state = VIRI_VM_OFFLINE;
   vm->path = VIRIDup(vmPath);
   vm->cfgPath = VIRIDup(cfgPath);
   vm->launchArg = VIRIDup(launchArg);
   VmdbError err = VMDB_S_OK;
   if (vm->path == nullptr || vm->cfgPath == nullptr || (launchArg != nullptr && vm->launchArg == nullptr)) {
      err = VMDB_E_NO_MEMORY;
   }
   if (err >= 0) {
      err = Vmdb_AllocCtx(Vmdb_GetDb(ctx->hostCtx), &vm->ctx);
   }
   if (err >= 0 && ctx->basePath != nullptr) {
      err = Vmdb_SetCurrentPath(vm->ctx, ctx->basePath);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(vm->ctx, VMDB_CTXPARAM_CALLBACK_FN,
                             reinterpret_cast<uintptr_t>(&VIRIVmCtxCallback));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(vm->ctx, VMDB_CTXPARAM_CALLBACK_CTX, reinterpret_cast<uintptr_t>(vm));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(vm->ctx, VMDB_CTXPARAM_IGNORE_OWN, 1);
   }
   if (err >= 0) {
      err = Vmdb_PollRegister(vm->ctx, ctx->poll);
   }
   if (err >= 0) {
      err = VIRICmdRegistry_Create(vm->ctx, ctx, &vm->registry);
   }
   if (err >= 0) {
      err = VMHSVMCbRegisterCallbacks(vm, ctx->modeFlags);
   }
   if (err < 0) {
      VIRIPeerFree(vm);
      return err;
   }
   *out = vm;
   return VMDB_S_OK;
}

VmdbError
VIRI_GetVMKey(VIRIContext *ctx, const char *cfgPath, char *vmPath)
{
   if (ctx == nullptr) {
      return 1;
   }
   return VmCfg_MakeVmPath(cfgPath, ctx->hostId, vmPath);
}

VmdbError
VIRI_ManageVM(VIRIContext *ctx, const char *cfgPath, uint32_t vmFlags, const char *launchArg,
              KeyLocatorState *loadArg, char *vmPath)
{
   free(ctx->lastError);
   ctx->lastError = nullptr;
   if (cfgPath == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   char *full = File_FullPath(cfgPath);
   if (full == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   /* A roaming machine is managed by its cache's copy of the configuration. */
   std::unique_ptr<RoamingVMInfo, void (*)(RoamingVMInfo *)> roaming(nullptr,
                                                                     Snapshot_FreeRoamingVMInfo);
   if (!VIRIIsConfigFileMode(ctx)) {
      RoamingVMInfo *info = nullptr;
      SnapshotError serr = Snapshot_InitRoamingVMCache(full, false, &info);
      roaming.reset(info);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         VIRISetLastError(ctx, "%s", Snapshot_ErrorMsg(serr));
         Log_Message("VIRI_ManageVM failed: %s\n", ctx->lastError != nullptr ? ctx->lastError : "");
         free(full);
         return VMDB_E_MESSAGE;
      }
      if (info != nullptr) {
         char *cache = Snapshot_GetRoamingVMCachePath(info);
         free(full);
         if (cache == nullptr) {
            return VMDB_E_NO_MEMORY;
         }
         full = cache;
      }
   }
   VmdbError err = VmCfg_MakeVmPath(full, ctx->hostId, vmPath);
   if (err < 0) {
      free(full);
      return err;
   }

   SyncRecMutex_Lock(&ctx->vmLock);
   VIRIManagedVM *found = VIRIFindVM(ctx, vmPath);
   if (found != nullptr) {
      err = VIRIReviveOrKeep(ctx, found);
      SyncRecMutex_Unlock(&ctx->vmLock);
      free(full);
      return err;
   }
   SyncRecMutex_Unlock(&ctx->vmLock);

   /*
    * A roaming machine's session is shadowed into its cache first: the
    * file lock and the loads below are of the cache's copies, which the
    * shadow makes.
    */
   if (roaming != nullptr) {
      SnapshotError serr = Snapshot_SessionShadow(roaming.get(), 1, nullptr, nullptr);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         VIRISetLastError(ctx, "%s", Snapshot_ErrorMsg(serr));
         Log_Message("VIRI_ManageVM failed: %s\n", ctx->lastError != nullptr ? ctx->lastError : "");
         free(full);
         return VMDB_E_MESSAGE;
      }
   }

   void *fileLock = nullptr;
   if (VIRIIsSingleUser(ctx) && !VIRIIsConfigFileMode(ctx)) {
      int lockError = 0;
      fileLock = FileLock_Lock(full, false, VIRI_CONFIG_LOCK_WAIT_MS, &lockError);
      if (fileLock == nullptr) {
         char *message = nullptr;
         err = VIRIConfigLockFailureHandler(lockError, full, &message);
         if (message != nullptr) {
            VIRISetLastError(ctx, "%s", message);
         }
         free(message);
         free(full);
         return err;
      }
   }

   VIRIManagedVM *vm = nullptr;
   err = VIRINewManagedVM(ctx, vmPath, full, vmFlags, launchArg, &vm);
   bool inserted = false;
   if (err >= 0) {
      vm->roaming = roaming.release();   /* freed with the entry */
      SyncRecMutex_Lock(&ctx->vmLock);
      found = VIRIFindVM(ctx, vmPath);
      if (found != nullptr) {
         err = VIRIReviveOrKeep(ctx, found);
         SyncRecMutex_Unlock(&ctx->vmLock);
         VIRIPeerFree(vm);
         if (fileLock != nullptr) {
            FileLock_Unlock(full, fileLock);
         }
         free(full);
         return err;
      }
      if (VmdbHeapTree_Insert(ctx->managedVMs, vmPath, reinterpret_cast<uintptr_t>(vm)) == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         inserted = true;
         char *message = nullptr;
         /* The caller's keys join the machine's ring, so every later load opens the file too. */
         if (KeyLocator_JoinCache(loadArg, VIRIMVMKeyRing(vm)) != KEYLOCATOR_SUCCESS) {
            Log_Message("%s: Could not add the given keys to the key ring.\n", full);
            err = VMDB_E_FAIL;
         }
         if (err >= 0) {
            err = VIRIManageLoadPolicy(vm, full, &message);
         }
         if (err >= 0) {
            err = VMHSVMLoadConfig(vm, nullptr, &message);
            if (err < 0 && !File_PathExists(full)) {
               /* A machine whose file is not there is not managed, and the failure says why. */
               err = VMDB_E_FILE_NOT_FOUND;
            }
         }
         if (message != nullptr) {
            VIRISetLastError(ctx, "%s", message);
         }
         free(message);
         if (err >= 0) {
            vm->fileLock = fileLock;
            fileLock = nullptr;
         }
      }
      SyncRecMutex_Unlock(&ctx->vmLock);
   }

   if (err >= 0) {
      if ((vmFlags & VIRI_VM_FLAG_LAUNCH) != 0) {
         ctx->launchFn(ctx, vmPath, full, true, vm->launchArg, false, false);
      }
      free(full);
      return VMDB_S_OK;
   }
   if (err == VMDB_E_MESSAGE) {
      Log_Message("VIRI_ManageVM failed: %s\n", ctx->lastError != nullptr ? ctx->lastError : "");
   } else {
      Log_Message("VIRI_ManageVM failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   SyncRecMutex_Lock(&ctx->vmLock);
   if (inserted) {
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(ctx->managedVMs, vmPath);
      if (node != nullptr) {
         VmdbHeapTree_Delete(ctx->managedVMs, node);   /* frees the entry */
      }
   } else {
      VIRIPeerFree(vm);
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   if (fileLock != nullptr) {
      FileLock_Unlock(full, fileLock);
   }
   free(full);
   return err;
}

VmdbError
VIRI_RefreshVM(VIRIContext *ctx, const char *vmPath)
{
   return VIRIMarkForSweep(ctx, vmPath, [](VIRIManagedVM *vm) { vm->refresh = true; });
}

void
VIRI_RefreshAll(VIRIContext *ctx)
{
   SyncRecMutex_Lock(&ctx->vmLock);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(ctx->managedVMs); n != nullptr;
        n = VmdbHeapTree_Next(ctx->managedVMs, n)) {
      reinterpret_cast<VIRIManagedVM *>(n->value)->refresh = true;
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
   VIRIWakeSweep(ctx);
}

void
VIRIMarkRefreshed(VIRIContext *ctx)
{
   SyncRecMutex_Lock(&ctx->vmLock);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(ctx->managedVMs); n != nullptr;
        n = VmdbHeapTree_Next(ctx->managedVMs, n)) {
      VIRIManagedVM *vm = reinterpret_cast<VIRIManagedVM *>(n->value);
      if (vm->refresh && !vm->remove && vm->state == VIRI_VM_OFFLINE) {
         vm->remove = true;
         vm->unsetVmTree = true;
      }
   }
   SyncRecMutex_Unlock(&ctx->vmLock);
}

VmdbError
VIRI_UnmanageVM(VIRIContext *ctx, const char *vmPath, bool unsetTree)
{
   return VIRIMarkForSweep(ctx, vmPath, [unsetTree](VIRIManagedVM *vm) {
      vm->remove = true;
      vm->unsetVmTree = unsetTree;
   });
}
