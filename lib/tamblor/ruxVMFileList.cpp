/*
 * ruxVMFileList.cpp --
 *
 *    Lists of a virtual machine's files (tamblor/ruxVMFileList.h).
 */
#include "tamblor/ruxVMFileList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshotConfig.h"

namespace {

/* Reads the expanded record after checking the out arguments. */
SnapshotError
RuxVMReadRecord(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                SnapshotStringList **list, int *count, SnapshotConfigInfo **info)
{
   if (configPath == nullptr || list == nullptr || count == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   *list = nullptr;
   *count = 0;
   return SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_NONE, info);
}

void
RuxVMAddIfExists(SnapshotStringList **list, int *count, const char *path)
{
   if (path != nullptr && File_PathExists(path)) {
      SnapshotStringList_Prepend(list, path);
      (*count)++;
   }
}

}  // namespace

SnapshotError
RuxVM_ListNvramAndDbFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                          SnapshotStringList **list, int *count)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = RuxVMReadRecord(configPath, ctx, ring, list, count, &info);
   if (err != 0) {
      return err;
   }
   RuxVMAddIfExists(list, count, info->nvramFullPath);
   RuxVMAddIfExists(list, count, info->dbPath);
   SnapshotConfigInfoFree(info);
   return 0;
}

SnapshotError
RuxVM_ListLogFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                   SnapshotStringList **list, int *count)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = RuxVMReadRecord(configPath, ctx, ring, list, count, &info);
   if (err != 0) {
      return err;
   }
   char *name = SnapshotConfigGetString(&info->cfg, RUX_VM_LOGFILE_DEFAULT, RUX_VM_LOGFILE_KEY);
   int32_t keepOld = SnapshotConfigGetInt(&info->cfg, 3, "log.keepold");
   std::string path = name != nullptr ? name : RUX_VM_LOGFILE_DEFAULT;
   free(name);
   if (!File_IsFullPath(path.c_str())) {
      /* This host joins with its own separator (docs/platform.md). */
      path = std::string(info->vmDir != nullptr ? info->vmDir : ".") + "/" + path;
   }
   RuxVMAddIfExists(list, count, path.c_str());
   for (int32_t i = 0; i < keepOld; i++) {
      char *rotated = Log_RotatedName(path.c_str(), i);
      RuxVMAddIfExists(list, count, rotated);
      free(rotated);
   }
   SnapshotConfigInfoFree(info);
   return 0;
}

SnapshotError
RuxVM_ListSuspendFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                       SnapshotStringList **list, int *count)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = RuxVMReadRecord(configPath, ctx, ring, list, count, &info);
   if (err != 0) {
      return err;
   }
   char *state = nullptr;
   if (info->vmState != nullptr && info->vmState[0] != '\0') {
      SnapshotGetFullPath(info, info->vmState, &state);
   }
   if (state != nullptr && File_PathExists(state)) {
      char *mem = Snapshot_GetMemFileName(state);
      if (mem != nullptr && File_PathExists(mem)) {
         SnapshotStringList_Prepend(list, state);
         SnapshotStringList_Prepend(list, mem);
         *count = 2;
      } else {
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND);
      }
      free(mem);
   }
   free(state);
   SnapshotConfigInfoFree(info);
   return err;
}

SnapshotError
RuxSnapshot_ListFilesInConfig(SnapshotConfigInfo *info, uint32_t uid, SnapshotStringList **list,
                              int *count)
{
   if (info == nullptr || list == nullptr || count == nullptr) {
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   *list = nullptr;
   *count = 0;
   SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uid);
   char *checkpoint = nullptr;
   if (node == nullptr || node->fileName == nullptr ||
       !SnapshotGetFullPath(info, node->fileName, &checkpoint) || checkpoint == nullptr) {
      free(checkpoint);
      return SnapshotMakeError(SNAPSHOT_NOTFOUND);
   }
   SnapshotStringList *files = nullptr;
   int n = 0;
   SnapshotStringList_Prepend(&files, checkpoint);
   n++;
   char *mem = Snapshot_GetMemFileName(checkpoint);
   free(checkpoint);
   if (mem == nullptr) {
      SnapshotStringList_Free(files);
      return SnapshotMakeError(SNAPSHOT_INVAL);
   }
   RuxVMAddIfExists(&files, &n, mem);
   free(mem);
   for (int i = 0; i < node->numDisks; i++) {
      const SnapshotDiskInfo &disk = node->disks[i];
      if (disk.fileName != nullptr) {
         SnapshotStringList_Prepend(&files, disk.fileName);
         n++;
      }
      if (disk.auxFileName != nullptr) {
         SnapshotStringList_Prepend(&files, disk.auxFileName);
         n++;
      }
   }
   for (int i = 0; i < node->numVPlays; i++) {
      if (node->vplays[i].fileName == nullptr) {
         continue;
      }
      char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, node->vplays[i].fileName);
      if (full == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      SnapshotStringList_Prepend(&files, full);
      n++;
      free(full);
   }
   *list = files;
   *count = n;
   return 0;
}

SnapshotError
RuxSnapshot_ListFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                      uint32_t uid, SnapshotStringList **list, int *count)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = RuxVMReadRecord(configPath, ctx, ring, list, count, &info);
   if (err != 0) {
      return err;
   }
   err = RuxSnapshot_ListFilesInConfig(info, uid, list, count);
   SnapshotConfigInfoFree(info);
   return err;
}
