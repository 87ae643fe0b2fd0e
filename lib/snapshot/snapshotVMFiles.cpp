/*
 * snapshotVMFiles.cpp --
 *
 *    Lists of a virtual machine's files for callers outside the library:
 *    the disks of its current state and its suspend state file, each read
 *    from the configuration record under a shared lock with the file names
 *    resolved to full paths.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>

#include "file/file.h"

SnapshotError
Snapshot_GetCurrentDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                         SnapshotStringList **devices, SnapshotStringList **files, int *count)
{
   *devices = nullptr;
   *files = nullptr;
   *count = 0;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_READ, &info);
   if (err != 0) {
      return SnapshotLogFailure("Snapshot_GetCurrentDisks", err);
   }
   const SnapshotTreeNode *cs = info->currentState;
   for (int i = 0; i < cs->numDisks; i++) {
      if (cs->disks[i].fileName != nullptr) {
         SnapshotStringList_Prepend(devices, cs->disks[i].node);
         SnapshotStringList_Prepend(files, cs->disks[i].fileName);
         (*count)++;
      }
   }
   SnapshotConfigInfoFree(info);
   return 0;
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
