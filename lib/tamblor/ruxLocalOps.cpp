/*
 * ruxLocalOps.cpp --
 *
 *    The local provider's machine operations: the snapshot-tree reload
 *    and the connection parameters of a local VM process.
 */
#include "tamblor/ruxLocalOps.h"

#include "log/log.h"
#include "snapshot/snapshot.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxVM.h"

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
