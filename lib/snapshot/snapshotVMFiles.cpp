/*
 * snapshotVMFiles.cpp --
 *
 *    Lists of a virtual machine's files for callers outside the library:
 *    the disks of its current state, the base disks under every chain of
 *    it and its snapshots, and its suspend state file, each read
 *    from the configuration record under a shared lock with the file names
 *    resolved to full paths.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>

#include "file/file.h"

namespace {

/* The disks of snapshot uid, or of the current state for uid 0. */
SnapshotError
ListDisks(const char *fn, const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
          uint32_t uid, SnapshotStringList **devices, SnapshotStringList **files, int *count)
{
   if (configPath == nullptr || devices == nullptr || files == nullptr || count == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *devices = nullptr;
   *files = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_READ, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   const SnapshotTreeNode *node =
      uid == 0 ? info->currentState : SnapshotTree_FindByUID(info->root, uid);
   if (node == nullptr) {
      SnapshotConfigInfoFree(info);
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_UNKNOWNUID));
   }
   for (int i = 0; i < node->numDisks; i++) {
      if (node->disks[i].fileName != nullptr) {
         SnapshotStringList_Prepend(devices, node->disks[i].node);
         SnapshotStringList_Prepend(files, node->disks[i].fileName);
         (*count)++;
      }
   }
   SnapshotConfigInfoFree(info);
   return 0;
}

} // namespace

SnapshotError
Snapshot_GetCurrentDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                         SnapshotStringList **devices, SnapshotStringList **files, int *count)
{
   return ListDisks("Snapshot_GetCurrentDisks", configPath, ctx, ring, 0, devices, files, count);
}

SnapshotError
Snapshot_GetDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                  uint32_t uid, SnapshotStringList **devices, SnapshotStringList **files,
                  int *count)
{
   if (uid == 0) {
      return SnapshotLogFailure("Snapshot_GetDisks", SnapshotMakeError(SNAPSHOT_INVAL));
   }
   return ListDisks("Snapshot_GetDisks", configPath, ctx, ring, uid, devices, files, count);
}

SnapshotError
Snapshot_GetSuspendFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                         SnapshotStringList **files)
{
   *files = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_READ, &info);
   if (err == 0) {
      err = SnapshotConfigInfoExpandVM(info);
   }
   if (err == 0 && info->vmState != nullptr && File_PathExists(info->vmState)) {
      SnapshotStringList_Prepend(files, info->vmState);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure("Snapshot_GetSuspendFiles", err);
}

SnapshotError
Snapshot_GetBaseDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                      SnapshotStringList **files, int *count)
{
   static const char fn[] = "Snapshot_GetBaseDisks";
   if (configPath == nullptr || files == nullptr || count == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *files = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               false, SNAPSHOT_LOCK_READ, &info);
   SnapshotDiskNode *root = nullptr;
   if (err == 0) {
      err = SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, &root);
   }
   if (err == 0) {
      /* The root's children are the bottoms of the chains; the caches are not the machine's. */
      for (const SnapshotDiskNode *disk = root->firstChild; disk != nullptr;
           disk = disk->nextSibling) {
         if (disk->path != nullptr && !disk->auxiliary) {
            SnapshotStringList_Prepend(files, disk->path);
            (*count)++;
         }
      }
   }
   SnapshotDiskTree_Free(root);
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}
