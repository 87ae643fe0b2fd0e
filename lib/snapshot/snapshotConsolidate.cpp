/*
 * snapshotConsolidate.cpp --
 *
 *    Consolidating the disks of a virtual machine: every chain of disks
 *    that no snapshot and not the current state owns is folded, together
 *    with the first disk below it that ends the chain, into the chain's
 *    highest disk; the owner of the folded bottom disk and its children
 *    are re-pointed at that disk, the record is written, and only then
 *    are the folded disks deleted. So an interrupted consolidation leaves
 *    unreferenced disk files, never a reference to a deleted one.
 *
 *    Also defragmenting the disks under one device of the current state:
 *    the device's disk and its parents above a fragmentation threshold.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskObject.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

// Joins two progress interfaces: the disk library hands back, as data, the SnapshotProgress given
// to DiskLib_Combine or DiskLib_Defragment, and receives the reporter's answer as the return
// value.
bool
ReportDiskProgress(void *data, uint64_t done, uint64_t total)
{
   return SnapshotProgressReport(static_cast<SnapshotProgress *>(data), done, total);
}

/* A file-layer "locked" result: the disk is open elsewhere. */
bool
IsDiskInUse(DiskLibError err)
{
   return DiskLib_ErrorKind(err) == DISKLIBERR_FILEIO && ((err >> 12) & 0xF) == 4;
}

/* Whether node ends a run of disks that may be folded into the run's top. */
bool
EndsRun(const SnapshotDiskNode *node)
{
   const SnapshotDiskNode *child = node->firstChild;
   // The tree's root has no path. A disk with two children cannot take in one child's data,
   // because the other child reads through it and would see the change. The child's own state
   // counts too, since it is folded and deleted if the run goes on: it must be deletable, and no
   // snapshot with clones may own it. child is tested for null before the terms that read it.
   return node->path == nullptr || node->owner != nullptr || node->auxiliary || child == nullptr ||
          child->nextSibling != nullptr ||
          (child->owner != nullptr && child->owner->cloneList != nullptr) || !node->deletable ||
          !child->deletable;
}

} // namespace

// Adds one pair per run that can be folded; runTop carries the highest disk of the run in
// progress, or null. Take A and B unowned and C owned, each the single child of the one before: A
// becomes runTop, B passes it on, C ends the run, and {C, A} is added. An upper run is added
// before those below it.
void
SnapshotConsolidateFillArray(SnapshotConfigInfo *info, SnapshotDiskNode *node,
                             SnapshotDiskNode *runTop, std::vector<SnapshotConsolidatePair> *pairs)
{
   // runTop is dropped for siblings, so a run cannot continue into a second branch.
   for (; node != nullptr; node = node->nextSibling, runTop = nullptr) {
      if (EndsRun(node)) {
         // Without a runTop there is no disk above to fold this one into.
         if (runTop != nullptr) {
            pairs->push_back({node, runTop});
         }
         // The search below starts with no runTop, so the end of one run is not the top of the
         // next. Pairs share no disk, and a disk deleted for one pair is not among those of a
         // later pair.
         SnapshotConsolidateFillArray(info, node->firstChild, nullptr, pairs);
      } else {
         SnapshotConsolidateFillArray(info, node->firstChild, runTop != nullptr ? runTop : node,
                                      pairs);
      }
   }
}

// Moves data alone. The record and bottom's children still refer to bottom afterwards, so
// SnapshotFixDisksAfterCombine has to follow. top must be an ancestor of bottom, or the climb
// below runs on to the root.
SnapshotError
SnapshotCombineDisks(SnapshotDiskNode *top, SnapshotConfigInfo *info, SnapshotDiskNode *bottom,
                     SnapshotProgress *progress)
{
   const char *fn = "SnapshotCombineDisks";
   Log_Message("SNAPSHOT: Consolidating from '%s' to '%s'.\n", bottom->path, top->path);
   std::vector<SnapshotDiskNode *> links;   /* top first */
   // Climbing from bottom and inserting at the front gives the order the attach loop needs: for
   // top A and bottom C with B between them, links is A, B, C.
   for (SnapshotDiskNode *n = bottom; n != nullptr; n = n->parent) {
      links.insert(links.begin(), n);
      if (n == top) {
         break;
      }
   }
   DiskLibHandle *chain = nullptr;
   DiskLibError derr = 0;
   SnapshotError err = 0;
   // The disks are all opened, each with a lock, before data moves, so a disk in use elsewhere
   // ends the work while the chain is unchanged.
   for (size_t i = 0; i < links.size() && err == 0; i++) {
      /* The top reads through its own parents, which stay read-only. */
      uint32_t flags = DISKLIB_FLAG_LOCK | DISKLIB_FLAG_BUFFERED |
                       (i == 0 ? (uint32_t)DISKLIB_FLAG_FOLLOW_PARENTS : 0u);
      DiskLibHandle *h = nullptr;
      derr = DiskLib_Open(links[i]->path, flags, info->allDataKeys, &h);
      if (!DiskLib_IsSuccess(derr)) {
         if (IsDiskInUse(derr)) {
            err = SnapshotMakeError(SNAPSHOT_DISKLOCKED);
         } else {
            Log_Message("SNAPSHOT: %s: Failed to open disk '%s': %s (%d).\n", fn, links[i]->path,
                        DiskLib_ErrorText(derr), (int)derr);
            err = SnapshotMakeDiskLibError(derr);
         }
         break;
      }
      if (chain != nullptr) {
         derr = DiskLib_Attach(chain, h);
         if (!DiskLib_IsSuccess(derr)) {
            Log_Message("SNAPSHOT: %s: Failed to attach disks: %s (%d).\n", fn,
                        DiskLib_ErrorText(derr), (int)derr);
            // A handle that failed to attach is not part of the chain, and the close at the end
            // would miss it.
            DiskLib_Close(h);
            err = SnapshotMakeDiskLibError(derr);
            break;
         }
      }
      // The lowest disk attached so far stands for the whole chain, so one close at the end is
      // enough.
      chain = h;
   }
   if (err == 0) {
      // The range starts at link 0, the top, and takes in the whole chain: 0 and 3 for A, B, C.
      derr = DiskLib_Combine(chain, 0, (uint32_t)links.size(), ReportDiskProgress, progress);
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("SNAPSHOT: %s: Failed to combine: %s (%d).\n", fn, DiskLib_ErrorText(derr),
                     (int)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   if (chain != nullptr) {
      DiskLib_Close(chain);
   }
   return err;
}

// Expects SnapshotCombineDisks to have succeeded on the same pair. The renames change the record
// in memory until the write, so after a failed reparent the caller has to drop info without
// writing it.
SnapshotError
SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info, SnapshotDiskNode *bottom,
                             SnapshotDiskNode *top)
{
   const SnapshotDiskOps *ops = SnapshotDisks();
   /* Every entry that named the folded disk names the disk it went into. */
   const char *paths[2] = {bottom->path, top->path};
   SnapshotReplaceDiskNames(info->currentState, paths);
   // With no snapshots there is no first child to start from, and the current state is all there
   // is to rename.
   if (info->root->firstChild != nullptr) {
      SnapshotTree_ForEach(info->root->firstChild, SnapshotReplaceDiskNames, paths);
   }
   for (SnapshotDiskNode *c = bottom->firstChild; c != nullptr; c = c->nextSibling) {
      DiskLibError derr = ops->reparent(ops->data, c->path, top->path, info->allDataKeys);
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("SNAPSHOT:%s: Failed to reparent '%s' with '%s': %s (%d)",
                     "SnapshotFixDisksAfterCombine", c->path, top->path, DiskLib_ErrorText(derr),
                     (int)derr);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   SnapshotError err = SnapshotConfigInfoWrite(info);
   if (err != 0) {
      return err;
   }
   // top is left out, as it now holds the data: for A, B, C the list is B, C. The paths are
   // borrowed from the disk tree, which the caller keeps until the pairs are done.
   std::vector<const char *> folded;   /* top's child first */
   for (SnapshotDiskNode *n = bottom; n != nullptr && n != top; n = n->parent) {
      folded.insert(folded.begin(), n->path);
   }
   for (const char *path : folded) {
      Log_Message("SNAPSHOT: %s: Deleting '%s'.\n", "SnapshotFixDisksAfterCombine", path);
      ops->unlink(ops->data, path, info->dataKeys);
   }
   return 0;
}

// Needs info read under the write lock, because each pair writes the record. The first failure
// stops the loop; pairs finished before it stay folded, with their record written.
SnapshotError
SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFunc callback, void *data)
{
   SnapshotDiskNode *root = nullptr;
   SnapshotError err = SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, &root);
   if (err == 0) {
      std::vector<SnapshotConsolidatePair> pairs;
      SnapshotConsolidateFillArray(info, root, nullptr, &pairs);
      // One step stands for one pair, and step moves on after that pair's record is written.
      SnapshotProgress progress = {callback, data, (int)pairs.size(), 0};
      for (const SnapshotConsolidatePair &pair : pairs) {
         err = SnapshotCombineDisks(pair.top, info, pair.bottom, &progress);
         if (err == 0) {
            err = SnapshotFixDisksAfterCombine(info, pair.bottom, pair.top);
         }
         if (err != 0) {
            break;
         }
         progress.step++;
      }
   }
   SnapshotDiskTree_Free(root);
   return SnapshotLogFailure("SnapshotConsolidate", err);
}

SnapshotError
Snapshot_Consolidate(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                     SnapshotProgressFunc callback, void *data)
{
   const char *fn = "Snapshot_Consolidate";
   if (configPath == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      err = SnapshotConsolidate(info, callback, data);
   }
   if (err == 0) {
      // The flag is cleared after the whole list of pairs went through, so a partial run leaves it
      // as it was. With nothing to fold, this is the sole write.
      info->needConsolidate = false;
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

SnapshotError
Snapshot_DefragmentDisks(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                         const char *deviceName, uint32_t threshold,
                         SnapshotProgressFunc callback, void *data)
{
   const char *fn = "Snapshot_DefragmentDisks";
   if (configPath == nullptr || deviceName == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(configPath, ctx, ring, SNAPSHOT_LOCK_READ, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   const SnapshotDiskTreeOptions opts = {false, true, true, true, false, nullptr};
   SnapshotDiskNode *root = nullptr;
   err = SnapshotDiskTree_Build(info, &opts, &root);
   SnapshotDiskNode *disk = nullptr;
   if (err == 0) {
      SnapshotTreeNode *cs = info->currentState;
      // The device name has to match exactly, such as "ide0:0". A match whose treeNode is null
      // ends as not found too.
      for (int i = 0; i < cs->numDisks && disk == nullptr; i++) {
         if (cs->disks[i].node != nullptr && strcmp(cs->disks[i].node, deviceName) == 0) {
            disk = cs->disks[i].treeNode;
         }
      }
      if (disk == nullptr) {
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND);
      }
   }
   /* The device's disk and its parents whose fragmentation is above the threshold, open. */
   std::vector<std::pair<DiskLibHandle *, const char *>> listed;
   // Climbs from the device's disk until the tree's root, which has no path.
   for (SnapshotDiskNode *n = disk; err == 0 && n != nullptr && n->path != nullptr; n = n->parent) {
      DiskLibHandle *h = nullptr;
      uint32_t percent = 0;
      DiskLibError derr = DiskLib_Open(n->path, DISKLIB_FLAG_LOCK | DISKLIB_FLAG_BUFFERED,
                                       info->allDataKeys, &h);
      if (DiskLib_IsSuccess(derr)) {
         derr = DiskLib_GetFragmentation(h, &percent);
      }
      if (!DiskLib_IsSuccess(derr)) {
         Log_Message("SNAPSHOT: %s error: %s (%d).\n", fn, DiskLib_ErrorText(derr), (int)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
      // The comparison is strict: with a threshold of 20, a disk at 20 percent is closed and one
      // at 21 is kept. Kept handles stay open until the close loop near the end, which also runs
      // after an error.
      if (err == 0 && percent > threshold) {
         listed.push_back({h, n->path});
      } else if (h != nullptr) {
         DiskLib_Close(h);
      }
   }
   if (err == 0 && !listed.empty()) {
      SnapshotProgress progress = {callback, data, (int)listed.size(), 0};
      /* Temporary copies go beside the machine's files. */
      DiskLibOptions *options = DiskLib_Options();
      // The options outlive this call, so the old directory is put back before tmp is freed;
      // otherwise they would point to freed memory. That is why a failed defragment breaks out of
      // the loop instead of returning.
      const char *savedTmp = options->tmpDirectory;
      char *tmp = Snapshot_MakeFullPath(info->workingDir, info->vmDir, ".");
      options->tmpDirectory = tmp;
      for (auto &[h, path] : listed) {
         Log_Message("SNAPSHOT: %s: Defragmenting '%s'.\n", fn, path);
         DiskLibError derr = DiskLib_Defragment(h, ReportDiskProgress, &progress);
         if (!DiskLib_IsSuccess(derr)) {
            Log_Message("SNAPSHOT: %s error: %s (%d).\n", fn, DiskLib_ErrorText(derr), (int)derr);
            err = SnapshotMakeDiskLibError(derr);
            break;
         }
         progress.step++;
      }
      options->tmpDirectory = savedTmp;
      free(tmp);
   }
   for (auto &entry : listed) {
      DiskLib_Close(entry.first);
   }
   SnapshotDiskTree_Free(root);
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}
