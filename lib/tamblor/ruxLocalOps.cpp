/*
 * ruxLocalOps.cpp --
 *
 *    The local provider's machine operations: the snapshot-tree reload,
 *    the connection parameters of a local VM process, and the rolling
 *    tiers (through the VM process or the snapshot library).
 */
#include "tamblor/ruxLocalOps.h"

#include <cstdlib>
#include <cstring>

#include "lib/ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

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

}  // namespace

void
RuxLocalOps_FillVMProvider(RuxProviderOps *provider)
{
   provider->reloadSnapshotTree = RuxLocal_ReloadSnapshotTree;
   provider->addRollingTier = RuxLocal_AddRollingTier;
   provider->removeRollingTier = RuxLocal_RemoveRollingTier;
   provider->listRollingTier = RuxLocal_ListRollingTier;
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

/* The reply's header and body length, or 0 for none. */
uint32_t
RuxLocalReplyLength(const RuxSnapshotOpArgs *a)
{
   if (a == nullptr || a->reply == nullptr || a->replyLength < RUX_MSG_COMMON_HEADER_SIZE) {
      return 0;
   }
   RuxCommonHeader h;
   memcpy(&h, a->reply, sizeof h);
   uint64_t used = (uint64_t)h.headerLength + h.bodyLength;
   return used > a->replyLength ? a->replyLength : (uint32_t)used;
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

}  // namespace

RuxRollingTierArgs *
RuxLocal_RollingTierArgs(RuxOp *op)
{
   if (op->args == nullptr) {
      op->args = calloc(1, sizeof(RuxRollingTierArgs));
      op->freeArgs = RuxLocalFreeTierArgs;
   }
   return (RuxRollingTierArgs *)op->args;
}

void
RuxLocal_AddRollingTier(RuxOp *op)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxRollingTierArgs *a = RuxLocal_RollingTierArgs(op);
   RuxLocalOpsTrace("adding a rolling tier to", info);
   if (info == nullptr || a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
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
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxRollingTierArgs *a = RuxLocal_RollingTierArgs(op);
   RuxLocalOpsTrace("removing a rolling tier of", info);
   if (info == nullptr || a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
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
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   RuxRollingTierArgs *a = RuxLocal_RollingTierArgs(op);
   RuxLocalOpsTrace("listing the rolling tiers of", info);
   if (info == nullptr || a == nullptr) {
      RuxOp_Finish(RUX_LOG_ERROR(RUX_E_INVALID_ARG), op);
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
      const RuxSnapshotOpArgs *r = (const RuxSnapshotOpArgs *)sub->args;
      if (RuxLocalReplyLength(r) < 59) {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else if (a != nullptr) {
         a->uid = RuxMsg_ReadU32(r->reply, 51);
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
      const RuxSnapshotOpArgs *r = (const RuxSnapshotOpArgs *)sub->args;
      uint32_t used = RuxLocalReplyLength(r);
      uint32_t n = used >= 55 ? RuxMsg_ReadU32(r->reply, 51) : 0;
      if (used < 55 || n > used - 55) {
         error = RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
      } else if (a != nullptr) {
         uint8_t *copy = (uint8_t *)malloc(n > 0 ? n : 1);
         if (copy == nullptr) {
            error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            memcpy(copy, r->reply + 55, n);
            free(a->listBytes);
            a->listBytes = copy;
            a->listLength = n;
         }
      }
   }
   RuxOp_Finish(error, parent);
}
