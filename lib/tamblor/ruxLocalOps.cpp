/*
 * ruxLocalOps.cpp --
 *
 *    The local provider's machine operations: the snapshot-tree reload,
 *    the hardware upgrade, the connection parameters of a local VM
 *    process, the shared folders (configuration requests in the
 *    machine's tree, mounted for the operation when it is not) and the
 *    rolling tiers (through the VM process or the snapshot library).
 */
#include "tamblor/ruxLocalOps.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxOpInt.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxSharedFolder.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMOpen.h"
#include "vmdb/vmdbCallback.h"

namespace {

void
RuxLocalOpsTrace(const char *what, const RuxVMInfo *info)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxLocal: %s %s\n", what,
                  info != nullptr && info->configPath != nullptr ? info->configPath : "");
   }
}

RuxError
RuxLocalFromSnapshot(SnapshotError serr)
{
   return RuxError_FromSnapshot(SnapshotErrorKind(serr), SnapshotErrorCode(serr));
}

/* Slot 46 in the form the VM-process connection calls it. */
RuxError
RuxLocalConnectParamsSlot(RuxVMInfo *info, RuxVMConnParams *params)
{
   return RuxLocal_GetConnectParams(info->host != nullptr ? info->host->record : nullptr,
                                    info->configPath, &params->host, &params->port,
                                    &params->userName, &params->password, &params->path,
                                    &params->secure);
}

}  // namespace

void
RuxLocalOps_FillVMProvider(RuxProviderOps *provider)
{
   provider->reloadSnapshotTree = RuxLocal_ReloadSnapshotTree;
   provider->upgradeVirtualHardware = RuxLocal_UpgradeVirtualHardware;
   provider->getNumSharedFolders = RuxLocal_GetNumSharedFolders;
   provider->getSharedFolderState = RuxLocal_GetSharedFolderState;
   provider->setSharedFolder = RuxLocal_SetSharedFolder;
   provider->removeSharedFolder = RuxLocal_RemoveSharedFolder;
   provider->addRollingTier = RuxLocal_AddRollingTier;
   provider->removeRollingTier = RuxLocal_RemoveRollingTier;
   provider->listRollingTier = RuxLocal_ListRollingTier;
   provider->connectionParams = RuxLocalConnectParamsSlot;
}

RuxError
RuxLocal_ReloadSnapshotTree(RuxVMInfo *info)
{
   RuxLocalOpsTrace("reloading the snapshot tree of", info);
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   SnapshotTree *tree = nullptr;
   if (info->configText != nullptr && info->snapshotDbText != nullptr) {
      SnapshotError serr = Snapshot_GetTreeEx(info->configText, info->snapshotDbText, &tree);
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         return RUX_LOG_ERROR(RuxLocalFromSnapshot(serr));
      }
   } else {
      if (info->configPath == nullptr) {
         return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      }
      if (info->snapshotCacheMode == RUX_VM_SNAPSHOT_CACHING_UPON_PQSD_MODCHANGE) {
         int64_t modified = Snapshot_GetModifiedTime(info->configPath);
         if (modified == -1) {
            RuxLocalOpsTrace("no snapshot database time of", info);
         } else if (modified == info->snapshotDbTime) {
            return RUX_OK;
         } else {
            info->snapshotDbTime = modified;
         }
      }
      RuxError err = RUX_OK;
      for (int tries = 1;; tries++) {
         SnapshotError serr = Snapshot_GetTree(info->configPath, nullptr, info->keyCache, &tree);
         if (SnapshotErrorKind(serr) == SNAPSHOT_SUCCESS) {
            err = RUX_OK;
            break;
         }
         err = RuxLocalFromSnapshot(serr);
         if (err != RUX_E_FILE_ALREADY_LOCKED || tries >= RUX_LOCAL_TREE_READ_TRIES) {
            return RUX_LOG_ERROR(err);
         }
      }
   }
   Snapshot_FreeTree(info->snapshotTree);
   info->snapshotTree = tree;
   return RUX_OK;
}

RuxError
RuxLocal_GetConnectParams(RuxHandleRecord *, const char *configPath, char **hostName,
                          int32_t *port, char **userName, char **password, char **,
                          bool *secure)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("RuxLocal: connection parameters of %s\n",
                  configPath != nullptr ? configPath : "");
   }
   if (hostName != nullptr) {
      *hostName = nullptr;
   }
   if (port != nullptr) {
      *port = 0;
   }
   if (userName != nullptr) {
      *userName = nullptr;
   }
   if (password != nullptr) {
      *password = nullptr;
   }
   if (secure != nullptr) {
      *secure = false;
   }
   return RUX_OK;
}

/*
 *----------------------------------------------------------------------
 * The hardware upgrade and the shared folders
 *----------------------------------------------------------------------
 */

namespace {

/* The VM data of the operation, or NULL after the operation was finished with 3. */
RuxVMInfo *
RuxLocalCheckOp(RuxOp *op, const char *what)
{
   RuxVMInfo *info = op != nullptr ? RuxVM_GetInfo(op->vm) : nullptr;
   RuxLocalOpsTrace(what, info);
   if (info == nullptr) {
      RuxError err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "%s without a machine", what);
      if (op != nullptr) {
         RuxOp_Finish(err, op);
      }
   }
   return info;
}

void
RuxLocalFreeFolderArgs(RuxOp *op)
{
   RuxSharedFolderArgs *a = (RuxSharedFolderArgs *)op->args;
   if (a == nullptr) {
      return;
   }
   free(a->hostPath);
   free(a->name);
   free(a);
   op->args = nullptr;
}

/* The machine's live shared-folder list below its tree. */
std::string
RuxLocalFolderList(const RuxHandleRecord *record)
{
   return std::string(record->vmdbPath != nullptr ? record->vmdbPath : "") + RUX_VM_CFGSTATE_PATH +
          "/" + RUX_SHAREDFOLDER_LIST;
}

/*
 * The shared-folder record of an operation that reads the machine's
 * entries, and the machine's handle record; NULL after finishing the
 * operation (3, 2, or 16 without the machine's tree).
 */
RuxSharedFolderArgs *
RuxLocalFolderRead(RuxOp *op, const char *what, RuxHandleRecord **record)
{
   RuxVMInfo *info = RuxLocalCheckOp(op, what);
   if (info == nullptr) {
      return nullptr;
   }
   RuxSharedFolderArgs *a = RuxLocal_SharedFolderArgs(op);
   *record = info->record;
   if (a == nullptr || info->record->vmdbReadCtx == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(a == nullptr ? RUX_E_OUT_OF_MEMORY : RUX_E_VMDB), op);
      return nullptr;
   }
   return a;
}

/*
 * Mounts the machine's tree for an operation that changes it, when it
 * has none; the operation ends the mount when it completes. False when
 * the operation was finished.
 */
bool
RuxLocalMountForChange(RuxOp *op, RuxVMInfo *info)
{
   if (info->record->vmdbReadCtx != nullptr) {
      return true;
   }
   RuxError err = RuxLocal_TempMount(info);
   if (err == RUX_OK && info->record->vmdbReadCtx == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (err != RUX_OK) {
      RuxLocal_ReleaseTempMount(info);
      RuxOp_Finish(err, op);
      return false;
   }
   op->flags |= RUX_OPFLAG_RELEASE_TEMP_MOUNT;
   return true;
}

/*
 * Begins the operation's configuration request, watched for its status,
 * into op->vmdbCtx and op->requestPath; the request's absolute path goes
 * into requestPath.
 */
RuxError
RuxLocalBeginFolderRequest(RuxOp *op, RuxHandleRecord *record, char *requestPath)
{
   op->removeByUnset = true;
   VmdbCtx *ctx = nullptr;
   RuxError err = RuxSharedFolder_BeginRequest(record->vmdbReadCtx, record->vmdbPath, &ctx,
                                               requestPath);
   if (err != RUX_OK) {
      return err;
   }
   op->vmdbCtx = ctx;
   free(op->requestPath);
   op->requestPath = strdup(requestPath);
   if (op->requestPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   err = RuxSharedFolder_Watch(ctx, op, (void *)RuxOp_OnStatus, op);
   if (err == RUX_OK && RuxClient_GetPoll() != nullptr &&
       Vmdb_PollRegister(ctx, RuxClient_GetPoll()) < 0) {
      err = RUX_LOG_ERROR(RUX_E_VMDB);
   }
   return err;
}

/* Ends a change whose request failed: the open transaction is dropped with the error. */
void
RuxLocalFailFolderRequest(RuxOp *op, RuxError err)
{
   if (op->vmdbCtx != nullptr) {
      Vmdb_EndTransaction(op->vmdbCtx, false);
   }
   RuxOp_Finish(err, op);
}

}  // namespace

RuxSharedFolderArgs *
RuxLocal_SharedFolderArgs(RuxOp *op)
{
   return RuxOpArgs<RuxSharedFolderArgs>(op, RuxLocalFreeFolderArgs);
}

void
RuxLocal_UpgradeVirtualHardware(RuxOp *op)
{
   RuxVMInfo *info = RuxLocalCheckOp(op, "upgrading the virtual hardware of");
   if (info == nullptr) {
      return;
   }
   RuxHandleRecord *record = info->record;
   RuxLocalCallbackRef *ref = (RuxLocalCallbackRef *)record->vmdbCallbackId;
   if (ref == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "%s has no callback record",
                                     info->configPath != nullptr ? info->configPath : ""),
                   op);
      return;
   }
   const uint32_t running = RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON |
                            RUX_POWERSTATE_SUSPENDING | RUX_POWERSTATE_SUSPENDED |
                            RUX_POWERSTATE_RESETTING;
   if (RuxVM_IsConnected(info) || (info->live->powerState & running) != 0) {
      RuxOp_Finish(RUX_E_VM_IS_RUNNING, op);
      return;
   }
   if (record->vmdbReadCtx != nullptr && record->vmdbPath != nullptr) {
      RuxError err = RuxOp_StartUpgrade(op);
      if (err != RUX_OK) {
         RuxLocalOpsTrace("the upgrade was not asked of", info);
         RuxOp_Finish(err, op);
      }
      return;
   }
   RuxError err = RuxLocal_TempMount(info);
   if (err != RUX_OK) {
      RuxLocal_ReleaseTempMount(info);
      RuxOp_Finish(err, op);
      return;
   }
   ref->savedCompletion = op->completion;
   op->completion = RuxLocal_OnTempMountOpDone;
   err = RuxOp_StartUpgrade(op);
   if (err != RUX_OK) {
      op->completion = ref->savedCompletion;
      ref->savedCompletion = nullptr;
      RuxLocal_ReleaseTempMount(info);
      RuxOp_Finish(err, op);
   }
}

void
RuxLocal_GetNumSharedFolders(RuxOp *op)
{
   RuxHandleRecord *record = nullptr;
   RuxSharedFolderArgs *a = RuxLocalFolderRead(op, "counting the shared folders of", &record);
   if (a != nullptr) {
      RuxOp_Finish(RuxSharedFolder_Count(record->vmdbReadCtx, RuxLocalFolderList(record).c_str(),
                                         &a->count),
                   op);
   }
}

void
RuxLocal_GetSharedFolderState(RuxOp *op)
{
   RuxHandleRecord *record = nullptr;
   RuxSharedFolderArgs *a = RuxLocalFolderRead(op, "reading a shared folder of", &record);
   if (a == nullptr) {
      return;
   }
   free(a->hostPath);
   free(a->name);
   a->hostPath = (char *)calloc(1, RUX_SHAREDFOLDER_TEXT_SIZE);
   a->name = (char *)calloc(1, RUX_SHAREDFOLDER_TEXT_SIZE);
   RuxOp_Finish(a->hostPath == nullptr || a->name == nullptr
                   ? RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY)
                   : RuxSharedFolder_GetNth(record->vmdbReadCtx,
                                            RuxLocalFolderList(record).c_str(), a->index,
                                            a->hostPath, a->name, &a->flags),
                op);
}

void
RuxLocal_SetSharedFolder(RuxOp *op)
{
   RuxVMInfo *info = RuxLocalCheckOp(op, "setting a shared folder of");
   if (info == nullptr) {
      return;
   }
   RuxSharedFolderArgs *a = (RuxSharedFolderArgs *)op->args;
   bool add = op->opcode == RUX_OPCODE_ADD_SHARED_FOLDER;
   if (a == nullptr || a->name == nullptr || (add && a->hostPath == nullptr)) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   if (!RuxLocalMountForChange(op, info)) {
      return;
   }
   RuxHandleRecord *record = info->record;
   char entry[VMDB_PATH_SIZE] = "";
   bool present = RuxSharedFolder_FindByName(record->vmdbReadCtx,
                                             RuxLocalFolderList(record).c_str(), a->name, entry);
   if (add && present) {
      RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_ALREADY_EXISTS, "shared folder \"%s\" exists", a->name),
                   op);
      return;
   }
   if (!add && !present) {
      RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_NOT_FOUND, "no shared folder \"%s\"", a->name), op);
      return;
   }
   char request[VMDB_PATH_SIZE] = "";
   RuxError err = RuxLocalBeginFolderRequest(op, record, request);
   if (err == RUX_OK) {
      err = RuxSharedFolder_Add(op->vmdbCtx, request, entry,
                                a->hostPath != nullptr ? a->hostPath : "", a->name, !add,
                                (a->flags & RUX_SHAREDFOLDER_WRITE_ACCESS) != 0);
   }
   if (err != RUX_OK) {
      RuxLocalFailFolderRequest(op, err);
   }
}

void
RuxLocal_RemoveSharedFolder(RuxOp *op)
{
   RuxVMInfo *info = RuxLocalCheckOp(op, "removing a shared folder of");
   if (info == nullptr) {
      return;
   }
   RuxSharedFolderArgs *a = (RuxSharedFolderArgs *)op->args;
   if (a == nullptr || a->name == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return;
   }
   if (!RuxLocalMountForChange(op, info)) {
      return;
   }
   op->removeByUnset = true;
   RuxHandleRecord *record = info->record;
   char entry[VMDB_PATH_SIZE] = "";
   if (!RuxSharedFolder_FindByName(record->vmdbReadCtx, RuxLocalFolderList(record).c_str(),
                                   a->name, entry)) {
      RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no shared folder \"%s\"", a->name),
                   op);
      return;
   }
   char request[VMDB_PATH_SIZE] = "";
   RuxError err = RuxLocalBeginFolderRequest(op, record, request);
   if (err == RUX_OK) {
      err = RuxSharedFolder_Remove(op->vmdbCtx, request, entry);
   }
   if (err != RUX_OK) {
      RuxLocalFailFolderRequest(op, err);
   }
}

/*
 *----------------------------------------------------------------------
 * Rolling tiers
 *----------------------------------------------------------------------
 */

namespace {

void
RuxLocalFreeTierArgs(RuxOp *op)
{
   RuxRollingTierArgs *a = (RuxRollingTierArgs *)op->args;
   if (a == nullptr) {
      return;
   }
   Snapshot_FreeRollingTiers(a->tiers, a->tierCount);
   free(a->listBytes);
   free(a);
   op->args = nullptr;
}

void
RuxLocalPutWord(uint8_t *message, uint32_t offset, uint32_t value)
{
   memcpy(message + offset, &value, sizeof value);
}

/* The sub-operation's start: the request goes to the VM process. */
void
RuxLocalSendStep(RuxOp *sub)
{
   RuxError err = RuxSnapshotOp_Send(sub);
   if (err != RUX_OK) {
      RuxOp_Finish(err, sub);
   }
}

/* The sub-operation's reply (*reply) and its header and body length, or 0 for none. */
uint32_t
RuxLocalReplyLength(RuxOp *sub, const uint8_t **reply)
{
   uint32_t length = 0;
   *reply = RuxSnapshotOp_GetReply(sub, &length);
   if (*reply == nullptr || length < RUX_MSG_COMMON_HEADER_SIZE) {
      return 0;
   }
   RuxCommonHeader h;
   memcpy(&h, *reply, sizeof h);
   uint64_t used = (uint64_t)h.headerLength + h.bodyLength;
   return used > length ? length : (uint32_t)used;
}

/*
 * Picks the way of a rolling-tier operation: true when a sub-operation
 * carries it (or the operation was finished); false to work on the files.
 */
bool
RuxLocalTierThroughVM(RuxOp *op, int32_t opcode, uint32_t size, RuxOpCompletionFn done,
                      const uint32_t *body, int words)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if ((info->live->powerState & (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) == 0) {
      if (RuxVM_IsConnected(info)) {
         RuxOp_Finish(RUX_LOG_ERROR_MSG(RUX_E_FAIL, "%s is connected but not running",
                                        info->configPath != nullptr ? info->configPath : ""),
                      op);
         return true;
      }
      return false;
   }
   RuxOp *sub = RuxOp_Alloc(opcode, RuxLocalSendStep, done, op->host, op->vm, 0);
   RuxSnapshotOpArgs *a = sub != nullptr ? RuxSnapshotOp_Args(sub) : nullptr;
   RuxRequestHeader *h =
      a != nullptr ? RuxMsg_AllocRequest(size, (uint32_t)opcode, (uint32_t)sub->cookie,
                                         (uint32_t)(sub->cookie >> 32),
                                         (uint32_t)info->live->credentialType,
                                         info->live->credentialText)
                   : nullptr;
   if (h == nullptr) {
      RuxOp_Free(sub);
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY), op);
      return true;
   }
   for (int i = 0; i < words; i++) {
      RuxLocalPutWord((uint8_t *)h, 51 + 4 * (uint32_t)i, body[i]);
   }
   sub->request = (uint8_t *)h;
   a->parent = op;
   RuxOp_Submit(sub);
   return true;
}

/* The parent of a sub-operation and its rolling-tier record. */
RuxOp *
RuxLocalParent(RuxOp *sub, RuxRollingTierArgs **args)
{
   RuxSnapshotOpArgs *a = (RuxSnapshotOpArgs *)sub->args;
   RuxOp *parent = a != nullptr ? a->parent : nullptr;
   *args = parent != nullptr ? RuxLocal_RollingTierArgs(parent) : nullptr;
   return parent;
}

/*
 * The machine of a rolling-tier operation, with its record in *a; NULL,
 * the operation finished, without either.
 */
RuxVMInfo *
RuxLocalTierOp(RuxOp *op, const char *what, RuxRollingTierArgs **a)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   *a = RuxLocal_RollingTierArgs(op);
   RuxLocalOpsTrace(what, info);
   if (info == nullptr || *a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
      return nullptr;
   }
   return info;
}

}  // namespace

RuxRollingTierArgs *
RuxLocal_RollingTierArgs(RuxOp *op)
{
   return RuxOpArgs<RuxRollingTierArgs>(op, RuxLocalFreeTierArgs);
}

void
RuxLocal_AddRollingTier(RuxOp *op)
{
   RuxRollingTierArgs *a = nullptr;
   RuxVMInfo *info = RuxLocalTierOp(op, "adding a rolling tier to", &a);
   if (info == nullptr) {
      return;
   }
   const uint32_t body[5] = {a->options, (uint32_t)a->interval, (uint32_t)a->maximum,
                             a->clientFlags, 0};
   if (RuxLocalTierThroughVM(op, RUX_OPCODE_ADD_ROLLING_TIER, RUX_ROLLINGTIER_ADD_SIZE,
                             RuxLocal_OnAddRollingTierDone, body, 5)) {
      return;
   }
   RuxLocalOpsTrace("the snapshot library adds the tier of", info);
   uint32_t uid = 0;
   SnapshotError serr = Snapshot_AddRollingTier(
      info->configPath, nullptr, nullptr, nullptr, nullptr, a->interval, 0, 0, a->maximum,
      a->clientFlags, (a->options & RUX_ROLLINGTIER_RECORDING) != 0,
      (a->options & RUX_ROLLINGTIER_REPLAYING) != 0, (a->options & RUX_ROLLINGTIER_LIVE) != 0,
      &uid);
   RuxError err = RuxLocalFromSnapshot(serr);
   if (err == RUX_OK) {
      a->hasResult = true;
      a->uid = uid;
   }
   RuxOp_Finish(err, op);
}

void
RuxLocal_RemoveRollingTier(RuxOp *op)
{
   RuxRollingTierArgs *a = nullptr;
   RuxVMInfo *info = RuxLocalTierOp(op, "removing a rolling tier of", &a);
   if (info == nullptr) {
      return;
   }
   const uint32_t body[3] = {a->options, a->uid, 0};
   if (RuxLocalTierThroughVM(op, RUX_OPCODE_REMOVE_ROLLING_TIER, RUX_ROLLINGTIER_REMOVE_SIZE,
                             RuxLocal_OnRemoveRollingTierDone, body, 3)) {
      return;
   }
   RuxOp_Finish(RuxLocalFromSnapshot(
                   Snapshot_RemoveRollingTier(info->configPath, nullptr, nullptr, a->uid)),
                op);
}

void
RuxLocal_ListRollingTier(RuxOp *op)
{
   RuxRollingTierArgs *a = nullptr;
   RuxVMInfo *info = RuxLocalTierOp(op, "listing the rolling tiers of", &a);
   if (info == nullptr) {
      return;
   }
   a->localList = (info->live->powerState &
                   (RUX_POWERSTATE_POWERING_ON | RUX_POWERSTATE_POWERED_ON)) == 0;
   const uint32_t body[2] = {a->options, 0};
   if (RuxLocalTierThroughVM(op, RUX_OPCODE_LIST_ROLLING_TIERS, RUX_ROLLINGTIER_LIST_SIZE,
                             RuxLocal_OnListRollingTierDone, body, 2)) {
      return;
   }
   Snapshot_FreeRollingTiers(a->tiers, a->tierCount);
   a->tiers = nullptr;
   a->tierCount = 0;
   int count = 0;
   RuxError err = RuxLocalFromSnapshot(
      Snapshot_ListRollingTiers(info->configPath, nullptr, nullptr, &a->tiers, &count));
   a->tierCount = count;
   RuxOp_Finish(err, op);
}

void
RuxLocal_OnAddRollingTierDone(RuxError error, RuxOp *sub, RuxHandle)
{
   RuxRollingTierArgs *a = nullptr;
   RuxOp *parent = RuxLocalParent(sub, &a);
   if (parent == nullptr) {
      return;
   }
   if (error == RUX_OK) {
      const uint8_t *reply = nullptr;
      if (RuxLocalReplyLength(sub, &reply) < 59) {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else if (a != nullptr) {
         a->uid = RuxMsg_ReadU32(reply, 51);
         a->hasResult = true;
      }
   }
   RuxOp_Finish(error, parent);
}

void
RuxLocal_OnRemoveRollingTierDone(RuxError error, RuxOp *sub, RuxHandle)
{
   RuxRollingTierArgs *a = nullptr;
   RuxOp *parent = RuxLocalParent(sub, &a);
   if (parent != nullptr) {
      RuxOp_Finish(error, parent);
   }
}

void
RuxLocal_OnListRollingTierDone(RuxError error, RuxOp *sub, RuxHandle)
{
   RuxRollingTierArgs *a = nullptr;
   RuxOp *parent = RuxLocalParent(sub, &a);
   if (parent == nullptr) {
      return;
   }
   if (error == RUX_OK) {
      const uint8_t *reply = nullptr;
      uint32_t used = RuxLocalReplyLength(sub, &reply);
      uint32_t n = used >= 55 ? RuxMsg_ReadU32(reply, 51) : 0;
      if (used < 55 || n > used - 55) {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else if (a != nullptr) {
         uint8_t *copy = (uint8_t *)malloc(n > 0 ? n : 1);
         if (copy == nullptr) {
            error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            memcpy(copy, reply + 55, n);
            free(a->listBytes);
            a->listBytes = copy;
            a->listLength = n;
         }
      }
   }
   RuxOp_Finish(error, parent);
}
