/*
 * snapshotDelete.cpp --
 *
 *    Deleting snapshots: each node goes from the tree and the record is
 *    written before any of its files are deleted, so an interrupted
 *    delete leaves unreferenced files and never a reference to a deleted
 *    one. A snapshot's disks go only when no other snapshot, no linked
 *    clone and not the current state needs them; the machine is then
 *    marked as needing consolidation.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platFileOps.h"

namespace {

const uint32_t kLockWaitMs = 2500;

struct DeleteState {
   SnapshotConfigInfo *info;
   bool force;
};

std::string
MemoryFileOf(const std::string &state)
{
   size_t dot = state.rfind('.');
   return (dot == std::string::npos ? state : state.substr(0, dot)) + ".pqem";
}

void
Remove(const char *fmt, const char *fn, const char *path)
{
   if (File_Unlink(path) != 0 && File_PathExists(path)) {
      Log_Message(fmt, fn, path);
   }
}

SnapshotError
DeleteNodeFn(SnapshotTreeNode *node, void *data)
{
   DeleteState *st = static_cast<DeleteState *>(data);
   return SnapshotDeleteNode(node, st->info, st->force);
}

} // namespace

SnapshotError
SnapshotDeleteScreenshot(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   char *path = nullptr;
   if (node->fileName != nullptr && SnapshotGetFullPath(info, node->fileName, &path)) {
      std::string file = path;
      if (info->current == node) {
         info->current = node->parent;
      }
      SnapshotTree_RemoveNode(node);
      if (File_Unlink(file.c_str()) != 0) {
         Log_Message("SNAPSHOT: %s Failed to delete file '%s'\n", "SnapshotDeleteScreenshot",
                     file.c_str());
      }
   }
   free(path);
   return 0;
}

SnapshotError
SnapshotDeleteNode(SnapshotTreeNode *node, SnapshotConfigInfo *info, bool force)
{
   const char *fn = "SnapshotDeleteNode";
   bool hasClones = node->cloneList != nullptr;
   if (hasClones) {
      Log_Message("SNAPSHOT: %s: Deleting a snapshot with these depending clones:\n", fn);
      for (SnapshotStringList *c = node->cloneList; c != nullptr; c = c->next) {
         Log_Message("SNAPSHOT: %s: '%s'\n", fn, c->str);
      }
   }
   if (info->replayFile != nullptr && SnapshotNoConfigDictAllowed()) {
      for (int i = 0; i < node->numVPlays; i++) {
         SnapshotVPlayRef *ref = SnapshotFindVPlayRef(info->vplayRefs, node->vplays[i].fileName);
         if (ref != nullptr && ref->count == 1 && node->vplays[i].fileName != nullptr &&
             strcmp(node->vplays[i].fileName, info->replayFile) == 0) {
            Log_Message("SNAPSHOT: cannot delete current open replay log: %s\n", info->replayFile);
            return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INUSE));
         }
      }
   }
   std::string snapFile, memFile;
   void *memLock = nullptr;
   char *path = nullptr;
   if (node->fileName != nullptr && SnapshotGetFullPath(info, node->fileName, &path) &&
       File_PathExists(path)) {
      bool isState = info->vmState != nullptr &&
                     (strcmp(path, info->vmState) == 0 || File_IsSameFile(path, info->vmState));
      if (isState && !force) {
         /* The machine keeps it as its own suspend state. */
         info->vmStateReadOnly = false;
         PlatFileOps_SetAttributes(path, 0);
      } else {
         snapFile = path;
         memFile = MemoryFileOf(path);
         int lockErr = 0;
         memLock = FileLock_Lock(memFile.c_str(), false, kLockWaitMs, &lockErr);
         if (memLock == nullptr) {
            free(path);
            return SnapshotLogFailure(fn, SnapshotLockError(lockErr));
         }
      }
   }
   free(path);

   /* Disks a linked clone was made over stay with it. */
   SnapshotStringList *disks = hasClones ? nullptr : SnapshotCollectDiskFiles(info, node, true);
   SnapshotStringList *vplays =
      node->type <= SNAPSHOT_TYPE_SUSPENDED ? SnapshotCollectVPlayFiles(info, node) : nullptr;
   SnapshotStringList *aux = nullptr;
   for (int i = 0; i < node->numDisks; i++) {
      if (node->disks[i].auxFileName != nullptr) {
         char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, node->disks[i].auxFileName);
         SnapshotStringList_Prepend(&aux, full);
         free(full);
      }
   }
   if (info->current == node) {
      info->current = node->parent;
   }
   SnapshotTree_RemoveNode(node);
   SnapshotError err = SnapshotConfigInfoWrite(info);
   if (err == 0) {
      if (!snapFile.empty()) {
         Remove("SNAPSHOT: %s: Failed to delete file '%s'\n", fn, snapFile.c_str());
         Remove("SNAPSHOT: %s: Failed to delete mainMem file '%s'\n", fn, memFile.c_str());
      }
      for (SnapshotStringList *v = vplays; v != nullptr; v = v->next) {
         Remove("SNAPSHOT: %s: Failed to delete vplay log '%s'\n", fn, v->str);
      }
      const SnapshotDiskOps *ops = SnapshotDisks();
      for (SnapshotStringList *d = disks; d != nullptr; d = d->next) {
         Log_Message("SNAPSHOT: %s: Deleting '%s'.\n", fn, d->str);
         ops->unlink(ops->data, d->str, info->allDataKeys);
      }
      for (SnapshotStringList *d = aux; d != nullptr; d = d->next) {
         Log_Message("SNAPSHOT: %s: Deleting auxiliary disk '%s'.\n", fn, d->str);
         ops->unlink(ops->data, d->str, info->allDataKeys);
      }
   }
   SnapshotStringList_Free(disks);
   SnapshotStringList_Free(vplays);
   SnapshotStringList_Free(aux);
   if (memLock != nullptr) {
      FileLock_Unlock(memFile.c_str(), memLock);
   }
   return SnapshotLogFailure(fn, err);
}

SnapshotError
SnapshotDelete(SnapshotConfigInfo *info, const uint32_t *uids, int count, bool withChildren,
               bool force)
{
   const char *fn = "SnapshotDelete";
   if (info->templateVM) {
      return SnapshotMakeError(SNAPSHOT_TEMPLATE);
   }
   for (int i = 0; i < count; i++) {
      Log_Message("SNAPSHOT: %s '%s' : %d\n", fn, info->cfgPath, (int)uids[i]);
      if (uids[i] == 0) {
         return SnapshotMakeError(SNAPSHOT_INVAL);
      }
      SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uids[i]);
      if (node == nullptr || node == info->root) {
         return SnapshotMakeError(SNAPSHOT_UNKNOWNUID);
      }
   }
   DeleteState st = {info, force};
   for (int i = 0; i < count; i++) {
      SnapshotTreeNode *node = SnapshotTree_FindByUID(info->root, uids[i]);
      if (node == nullptr) {
         continue;   /* went with an earlier one's children */
      }
      SnapshotError err = 0;
      if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
         err = SnapshotDeleteScreenshot(info, node);
      } else {
         if (withChildren && node->firstChild != nullptr) {
            err = SnapshotTree_ForEach(node->firstChild, DeleteNodeFn, &st);
         }
         if (err == 0) {
            err = SnapshotDeleteNode(node, info, force);
         }
      }
      if (err != 0) {
         return err;
      }
   }
   /* Screenshots whose recording is gone go too. */
   std::vector<SnapshotTreeNode *> stale;
   std::vector<SnapshotTreeNode *> queue(1, info->root);
   for (size_t i = 0; i < queue.size(); i++) {
      for (SnapshotTreeNode *c = queue[i]->firstChild; c != nullptr; c = c->nextSibling) {
         queue.push_back(c);
      }
      SnapshotTreeNode *n = queue[i];
      if (n->type == SNAPSHOT_TYPE_SCREENSHOT && n->numVPlays > 0) {
         SnapshotVPlayRef *ref = SnapshotFindVPlayRef(info->vplayRefs, n->vplays[0].fileName);
         if (ref == nullptr || ref->count == 0) {
            stale.push_back(n);
         }
      }
   }
   for (SnapshotTreeNode *n : stale) {
      SnapshotError err = SnapshotDeleteScreenshot(info, n);
      if (err != 0) {
         Log_Message("SNAPSHOT: %s: Screenshot cleanup failed: %s (%d)\n", fn,
                     Snapshot_ErrorText(err), (int)SnapshotErrorKind(err));
      }
   }
   info->needConsolidate = true;
   return 0;
}

SnapshotError
Snapshot_Delete(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                const uint32_t *uids, int count, bool withChildren, bool force)
{
   const char *fn = "Snapshot_Delete";
   if (configPath == nullptr || uids == nullptr || count <= 0) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      err = SnapshotDelete(info, uids, count, withChildren, force);
   }
   if (err == 0) {
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}
