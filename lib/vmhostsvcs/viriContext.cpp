/*
 * viriContext.cpp --
 *
 *    The host-services context: creation (VIRI_Alloc), the schema it
 *    declares, the sweep that removes peers on the poll loop, shutdown and
 *    release, the last error and the extra VM-process arguments.
 *
 *    States of a context:
 *
 *       building --VIRIInit success--> live --VIRI_Shutdown--> freeing
 *       building --a step fails--> VIRIFree (nothing is left)
 *       freeing --VIRISweep (poll loop, or at once when synchronous)--> VIRIFree
 *
 *    The sweep stays registered with the poll object for the whole life
 *    of the context, on the event of its wake-up queue, and re-registers
 *    itself with a fresh event each time it runs.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskLib.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "productState/productState.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "vmcfg/vmcfgFile.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbQuery.h"
#include "vmdbschema/vmdbSchemaHostServices.h"
#include "vmhostsvcs/viriInt.h"

namespace {

enum { LAST_ERROR_SIZE = 4096, WORKER_WAIT_MS = 1000 };

/* The poll class the sweep is registered in (the read side of its event). */
enum { SWEEP_POLL_KIND = 1 };

const char kUserPath[] = "/user/";
const char kSingleUserPath[] = "/appdata/Pelqar/VIRI/singleUser";

char *
Dup(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

/* The host context's dispatcher: a registration's value is the function to call. */
void
VIRIHostCtxCallback(void *clientData, void *value, VmdbChange *changes)
{
   if (value != nullptr) {
      reinterpret_cast<VIRIVmdbCallbackFn>(value)(static_cast<VIRIContext *>(clientData), changes);
   }
}

void
VIRIPeerFreeValue(uintptr_t value)
{
   VIRIPeerFree(reinterpret_cast<VIRIPeer *>(value));
}

VmdbHeapTree *
VIRIAllocTable(void)
{
   VmdbHeapTree *table = VmdbHeapTree_Alloc();
   if (table != nullptr) {
      VmdbHeapTree_SetFreeFn(table, VIRIPeerFreeValue);
   }
   return table;
}

void VIRISweep(void *data);

/* Registers the sweep with the poll object on a fresh event of the wake-up queue. */
VmdbError
VIRIArmSweep(VIRIContext *ctx)
{
   ctx->wakeEvent = SyncWaitQAddWaiter(&ctx->wakeQueue);
   if (ctx->wakeEvent == SYNC_WAITQ_NO_HANDLE) {
      ctx->wakeEvent = 0;
      return VMDB_E_FAIL;
   }
   VmdbError err = ctx->poll->ops->addCallback(ctx->poll, SWEEP_POLL_KIND, VIRISweep, ctx,
                                               (uintptr_t)ctx->wakeEvent);
   if (err < 0) {
      SyncWaitQ_RemoveWaiter(&ctx->wakeQueue, ctx->wakeEvent);
      ctx->wakeEvent = 0;
      return err;
   }
   ctx->sweepRegistered = true;
   return VMDB_S_OK;
}

void
VIRIDisarmSweep(VIRIContext *ctx)
{
   if (ctx->sweepRegistered) {
      ctx->poll->ops->removeCallback(ctx->poll, SWEEP_POLL_KIND, VIRISweep, ctx);
      ctx->sweepRegistered = false;
   }
   if (ctx->wakeEvent != 0) {
      SyncWaitQ_RemoveWaiter(&ctx->wakeQueue, ctx->wakeEvent);
      ctx->wakeEvent = 0;
   }
}

/*
 * Removes the marked entries of one table: file locks in single-user
 * mode, connections and their records, the VM tree when asked, then the
 * entry itself (the table's free function frees the record).
 */
void
VIRISweepTable(VIRIContext *ctx, VmdbHeapTree *table, SyncRecMutex *lock, bool alwaysUnsetPath)
{
   if (table == nullptr) {
      return;
   }
   VmdbDb *db = Vmdb_GetDb(ctx->hostCtx);
   SyncRecMutex_Lock(lock);
   VmdbHeapTreeNode *node = VmdbHeapTree_First(table);
   while (node != nullptr) {
      VmdbHeapTreeNode *next = VmdbHeapTree_Next(table, node);
      VIRIPeer *peer = reinterpret_cast<VIRIPeer *>(node->value);
      if (peer != nullptr && peer->remove) {
         /* The configuration file's lock is released with the record (VIRIPeerFree). */
         if (peer->connectionPath != nullptr) {
            VmdbError err = VmdbCnx_Disconnect(db, peer->connectionPath);
            if (err < 0) {
               Log_Message("Failed to remove connection: %s\n", Vmdb_GetErrorText(err));
            }
            Vmdb_Unset(ctx->hostCtx, peer->connectionPath);
         }
         if ((alwaysUnsetPath || peer->unsetVmTree) && peer->path != nullptr) {
            Vmdb_Unset(ctx->hostCtx, peer->path);
         }
         VmdbHeapTree_Delete(table, node);
      }
      node = next;
   }
   SyncRecMutex_Unlock(lock);
}

/* The sweep, run by the poll loop when the wake-up queue is woken. */
void
VIRISweep(void *data)
{
   VIRIContext *ctx = static_cast<VIRIContext *>(data);
   VIRIDisarmSweep(ctx);
   if (VIRIArmSweep(ctx) < 0) {
      Log_Warning("VIRISweep: cannot re-register the sweep.\n");
   }
   VIRIMarkRefreshed(ctx);
   VIRISweepTable(ctx, ctx->managedVMs, &ctx->vmLock, false);
   VIRISweepTable(ctx, ctx->peers2, &ctx->peer2Lock, true);
   VIRISweepTable(ctx, ctx->peers3, &ctx->peer3Lock, true);
   if (VIRIIsFreeing(ctx)) {
      VIRIFree(ctx);
   }
}

void
VIRIMarkAll(VmdbHeapTree *table)
{
   if (table == nullptr) {
      return;
   }
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(table); n != nullptr;
        n = VmdbHeapTree_Next(table, n)) {
      reinterpret_cast<VIRIPeer *>(n->value)->remove = true;
   }
}

void
VIRIFreeQorArgs(VIRIContext *ctx)
{
   if (ctx->qorArgs != nullptr) {
      for (char **a = ctx->qorArgs; *a != nullptr; a++) {
         free(*a);
      }
      free(ctx->qorArgs);
      ctx->qorArgs = nullptr;
   }
}

/* The loads of the user's and the host's settings files into the tree. */
VmdbError
VIRILoadSettingsTrees(VIRIContext *ctx)
{
   static const struct {
      VmCfgFileKind kind;
      const char *tree;
   } kLoads[] = {
      {VMCFG_FILE_USER_PREFS, "/user/prefState/val/"},
      {VMCFG_FILE_HOST_CONFIG, nullptr},   /* "<host path>settingsState/val" */
      {VMCFG_FILE_USER_CONFIG, "/user/prefState/val/"},
      {VMCFG_FILE_USER_HINTS, "/user/hintsState/val/"},
   };
   for (const auto &load : kLoads) {
      char *message = nullptr;
      VmdbError err =
         load.tree == nullptr
            ? VmdbVmCfgUtil_LoadHostSettings(ctx->hostCtx, ctx->hostPath, ctx->keyRing, nullptr)
            : VmdbVmCfgUtil_LoadConfigKind(ctx->hostCtx, load.tree, ctx->keyRing, nullptr,
                                           load.kind, &message);
      if (err == VMDB_E_MESSAGE && message != nullptr) {
         VIRISetLastError(ctx, "%s", message);
      }
      free(message);
      if (err < 0) {
         return err;
      }
   }
   return VMDB_S_OK;
}

/* Sets the remote capabilities of this host below "<host path>remoteCaps". */
VmdbError
VIRISetRemoteCaps(VIRIContext *ctx)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx->hostCtx, ctx->hostPath);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx->hostCtx, "remoteCaps");
   }
   const char *caps[] = {
      "editSettings",
      "newVM",
      "snapshot",
      ProductState_IsCapable(9) ? "sharedFolders" : "remoteCDROM",
      "defaultCDROMRaw",
      "deleteVM",
   };
   for (const char *cap : caps) {
      if (err >= 0) {
         err = Vmdb_SetBool(ctx->hostCtx, cap, true);
      }
   }
   return err;
}

/* Registers the "query" command handler; one that the database has already counts. */
VmdbError
VIRIRegisterQuery(VIRIContext *ctx)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx->hostCtx, "/db/");
   if (err >= 0) {
      err = VmdbQuery_Register(ctx->hostCtx, ctx->poll, &ctx->query);
      if (err == VMDB_E_EXISTS) {
         err = VMDB_S_OK;
      }
   }
   VmdbError back = Vmdb_SetCurrentPath(ctx->hostCtx, ctx->hostPath);
   return err < 0 ? err : back;
}

/* The creation steps after the record exists; the first failure is returned. */
VmdbError
VIRIInitSteps(VIRIContext *ctx, VmdbDb *db, VmdbPoll *poll, VIRILaunchFn launchFn)
{
   ctx->managedVMs = VIRIAllocTable();
   ctx->peers2 = VIRIAllocTable();
   ctx->peers3 = VIRIAllocTable();
   if (ctx->managedVMs == nullptr || ctx->peers2 == nullptr || ctx->peers3 == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   if (!KeyLocator_AllocState(VIRIKeyLocatorCallback, nullptr, &ctx->keyRing)) {
      return VMDB_E_NO_MEMORY;
   }
   KeyLocator_EnableCache(ctx->keyRing);

   ctx->poll = poll->ops->addRef(poll);
   ctx->workerLimit = VIRI_MAX_WORKERS;
   Atomic_Write32(&ctx->workerCount, 0);
   ctx->workerLockInit = SyncRecMutex_Init(&ctx->workerLock, "viriWorker");
   if (!ctx->workerLockInit) {
      return VMDB_E_NO_MEMORY;
   }

   VmdbError err = VIRIDeclareSchema(db, "/", ctx->modeFlags);
   if (err < 0) {
      return err;
   }

   ctx->userPath = Dup(kUserPath);
   err = Vmdb_AllocCtx(db, &ctx->hostCtx);
   if (err >= 0 && ctx->basePath != nullptr) {
      err = Vmdb_SetCurrentPath(ctx->hostCtx, ctx->basePath);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(ctx->hostCtx, VMDB_CTXPARAM_CALLBACK_FN,
                             reinterpret_cast<uintptr_t>(&VIRIHostCtxCallback));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(ctx->hostCtx, VMDB_CTXPARAM_CALLBACK_CTX,
                             reinterpret_cast<uintptr_t>(ctx));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(ctx->hostCtx, VMDB_CTXPARAM_IGNORE_OWN, 1);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(ctx->hostCtx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   }
   if (err >= 0) {
      err = Vmdb_PollRegister(ctx->hostCtx, ctx->poll);
   }
   if (err < 0) {
      return err;
   }

   ctx->launchFn = launchFn != nullptr ? launchFn : VIRILaunchVM;

   err = VIRIHostSetupInit(ctx);
   if (err < 0) {
      return err;
   }

   if (!Snapshot_Init(false)) {
      Log_Warning("VIRI_Alloc: the snapshot library did not start.\n");
      return VMDB_E_FAIL;
   }
   err = Vmdb_SetCurrentPath(ctx->hostCtx, ctx->hostPath);
   if (err >= 0) {
      err = ViriHostDev_Populate(ctx, ctx->hostCtx);
   }
   if (err >= 0) {
      err = ViriHostInfo_Populate(ctx, ctx->hostCtx);
   }
   if (err < 0) {
      return err;
   }

   if (!VIRIIsConfigFileMode(ctx)) {
      err = VIRIInitSecPolicy(ctx);
      if (err >= 0) {
         err = ViriCfgLimits_Populate(ctx->hostCtx);
      }
      if (err >= 0) {
         ctx->hostDevices = ViriHostDev_RegisterNotify(ctx->hostCtx, ctx->hostPath);
         err = ctx->hostDevices != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
      }
      if (err >= 0) {
         err = VIRILoadSettingsTrees(ctx);
      }
      if (err >= 0 && !VIRIIsSingleUser(ctx)) {
         err = VIRIDefaultVMPath(ctx);
      }
      if (err < 0) {
         return err;
      }
   }

   ctx->tableLocksInit = SyncRecMutex_Init(&ctx->vmLock, "viriVMs") &&
                         SyncRecMutex_Init(&ctx->peer2Lock, "viriPeers2") &&
                         SyncRecMutex_Init(&ctx->peer3Lock, "viriPeers3");
   if (!ctx->tableLocksInit || !SyncWaitQ_Init(&ctx->wakeQueue, nullptr)) {
      return VMDB_E_NO_MEMORY;
   }
   err = VIRIArmSweep(ctx);
   if (err < 0) {
      return err;
   }

   err = VIRICmdRegistry_Create(ctx->hostCtx, ctx, &ctx->cmdRegistry);
   if (err >= 0) {
      err = VIRICb_RegisterCallbacks(ctx, ctx->cmdRegistry);
   }
   if (err >= 0 && !VIRIIsConfigFileMode(ctx)) {
      err = VIRIUtilFileRegisterCallbacks(ctx, ctx->cmdRegistry);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx->hostCtx, kSingleUserPath, VIRIIsSingleUser(ctx));
   }
   if (err < 0) {
      return err;
   }

   if (!Printer_Init()) {
      Log_Message("VIRI_Alloc: Unable to load printer library\n");
      return VMDB_E_FAIL;
   }
   ctx->printerLoaded = true;

   err = VIRISetRemoteCaps(ctx);
   if (err >= 0) {
      err = VIRIRegisterQuery(ctx);
   }
   return err;
}

} // namespace

VmdbError
VIRIInit(VmdbDb *db, VmdbPoll *poll, VIRILaunchFn launchFn, const char *basePath,
         uint32_t modeFlags, VIRIContext **out, char **errorText)
{
   if (out != nullptr) {
      *out = nullptr;
   }
   if (errorText != nullptr) {
      *errorText = nullptr;
   }
   if (db == nullptr || poll == nullptr || out == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   Undopoint_SetUseConfigDictionary(true);

   VIRIContext *ctx = static_cast<VIRIContext *>(calloc(1, sizeof(VIRIContext)));
   if (ctx == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   ctx->modeFlags = modeFlags;
   ctx->basePath = Dup(basePath);
   VmdbError err = VIRIInitSteps(ctx, db, poll, launchFn);
   if (err < 0) {
      if (err == VMDB_E_MESSAGE && errorText != nullptr) {
         *errorText = Dup(ctx->lastError);
      }
      VIRIFree(ctx);
      return err;
   }
   *out = ctx;
   return VMDB_S_OK;
}

VmdbError
VIRI_Alloc(VmdbDb *db, VmdbPoll *poll, VIRILaunchFn launchFn, uint32_t modeFlags,
           VIRIContext **out, char **errorText)
{
   return VIRIInit(db, poll, launchFn, nullptr, modeFlags, out, errorText);
}

void
VIRIFree(VIRIContext *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   if (ctx->workerLockInit) {
      /* Running asynchronous commands use the context until they end. */
      while (VIRIWorker_Count(ctx) >= 1) {
         PlatClock_SleepMs(WORKER_WAIT_MS);
      }
      SyncRecMutex_Destroy(&ctx->workerLock);
   }
   VmdbQuery_Unregister(ctx->query);
   VIRIFreeQorArgs(ctx);
   if (ctx->poll != nullptr) {
      VIRIDisarmSweep(ctx);
      ctx->poll->ops->release(ctx->poll);
   }
   VIRICmdRegistry_Free(ctx->cmdRegistry);
   for (VmdbHeapTree *table : {ctx->managedVMs, ctx->peers2, ctx->peers3}) {
      if (table != nullptr) {
         VmdbHeapTree_Destroy(table);
      }
   }
   /* With the machines' connections gone, the VM processes the context started may end. */
   if (ctx->tableLocksInit) {
      VIRIEndLaunched(ctx);
   }
   ViriHostDev_UnregisterNotify(ctx->hostDevices);
   Vmdb_FreeCtx(ctx->hostCtx);
   if (ctx->printerLoaded && !Printer_Cleanup()) {
      Log_Message("VIRIFree: Unable to cleanup printer library\n");
   }
   if (ctx->keyRing != nullptr) {
      KeyLocator_FreeState(ctx->keyRing);
   }
   free(ctx->hostPath);
   free(ctx->userPath);
   free(ctx->hostId);
   free(ctx->basePath);
   free(ctx->lastError);
   if (ctx->tableLocksInit) {
      SyncRecMutex_Destroy(&ctx->vmLock);
      SyncRecMutex_Destroy(&ctx->peer2Lock);
      SyncRecMutex_Destroy(&ctx->peer3Lock);
   }
   SyncWaitQ_Destroy(&ctx->wakeQueue);
   free(ctx);
}

void
VIRI_Shutdown(VIRIContext *ctx, bool async)
{
   if (ctx == nullptr) {
      return;
   }
   SyncRecMutex_Lock(&ctx->vmLock);
   VIRIMarkAll(ctx->managedVMs);
   VIRIMarkAll(ctx->peers2);
   VIRIMarkAll(ctx->peers3);
   Atomic_Write32(&ctx->freeing, 1);
   if (async) {
      SyncWaitQ_WakeUp(&ctx->wakeQueue);
      SyncRecMutex_Unlock(&ctx->vmLock);
   } else {
      SyncRecMutex_Unlock(&ctx->vmLock);
      VIRISweep(ctx);
   }
}

VmdbError
VIRICloneCtx(VmdbCtx *ctx, uint32_t flags, VmdbCtx **out)
{
   VmdbError err = Vmdb_CloneCtx(ctx, flags, out);
   if (err >= 0) {
      err = Vmdb_SetCtxParam(*out, VMDB_CTXPARAM_POLICY_BYPASS, 1);
      if (err < 0) {
         Vmdb_FreeCtx(*out);
         *out = nullptr;
      }
   }
   return err;
}

void
VIRIWakeSweep(VIRIContext *ctx)
{
   SyncWaitQ_WakeUp(&ctx->wakeQueue);
}

VmdbError
VIRI_GetHostPath(VIRIContext *ctx, char *buffer)
{
   if (ctx == nullptr || ctx->hostPath == nullptr || buffer == nullptr) {
      return VMDB_E_BAD_POINTER;
   }
   snprintf(buffer, VMDB_PATH_SIZE, "%s", ctx->hostPath);
   return VMDB_S_OK;
}

const char *
VIRI_GetLastError(VIRIContext *ctx)
{
   return ctx != nullptr ? ctx->lastError : nullptr;
}

void
VIRISetLastError(VIRIContext *ctx, const char *fmt, ...)
{
   free(ctx->lastError);
   ctx->lastError = nullptr;
   if (fmt == nullptr) {
      return;
   }
   char buffer[LAST_ERROR_SIZE];
   va_list args;
   va_start(args, fmt);
   vsnprintf(buffer, sizeof buffer, fmt, args);
   va_end(args);
   ctx->lastError = Dup(buffer);
}

VmdbError
VIRI_SetQorArgs(VIRIContext *ctx, const char *const *args)
{
   if (ctx == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   VIRIFreeQorArgs(ctx);
   size_t count = 0;
   while (args != nullptr && args[count] != nullptr) {
      count++;
   }
   if (count > VIRI_MAX_QOR_ARGS) {
      return VMDB_E_INVALID_ARG;
   }
   if (count == 0) {
      return VMDB_S_OK;
   }
   ctx->qorArgs = static_cast<char **>(calloc(count + 1, sizeof(char *)));
   if (ctx->qorArgs == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   for (size_t i = 0; i < count; i++) {
      ctx->qorArgs[i] = strdup(args[i]);
      if (ctx->qorArgs[i] == nullptr) {
         Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      }
   }
   return VMDB_S_OK;
}

VmdbError
VIRIDeclareSchema(VmdbDb *db, const char *basePath, uint32_t modeFlags)
{
   (void)basePath;   /* the host services' trees are declared at the root */
   uint32_t flags = (modeFlags & VIRI_MODE_CONFIG_FILE) != 0 ? VMDB_HOST_SERVICES_NO_POLICIES : 0;
   return VmdbSchema_DeclareHostServices(db, flags);
}
