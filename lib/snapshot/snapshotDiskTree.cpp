/*
 * snapshotDiskTree.cpp --
 *
 *    The tree of every disk file a virtual machine's current state and
 *    snapshots use: child disks hang under the parent each one names, base
 *    disks under an empty root, and each disk a snapshot lists is marked
 *    as that snapshot's. Parents that moved are found again through the
 *    search path and the child re-pointed to them. On the tree: the
 *    deletable marks, the disks that may go with a snapshot, the check
 *    for missing files and the repair of a moved file's path.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"

// The options used when collecting a snapshot's disks: disks are not opened for writing and there
// is no record for a missing file.
const SnapshotDiskTreeOptions kSnapshotDiskTreeDefault = {true, true, true, false, false, nullptr};

namespace {

// Stands for "no parent" in a disk's parent content id. ResolveParent then has nothing to compare
// and accepts any parent it can read.
const uint32_t kNoContentId = 0xFFFFFFFF;

// Keeps a copy of path, so callers may free theirs, and replaces an earlier record, so the last
// one set stands. The kinds used here are 0 for a disk, 1 for a snapshot's file and 2 for the
// machine a clone was made from. Without a record nothing is done.
void
SetMissing(SnapshotMissingFile *missing, int kind, const char *path)
{
   if (missing != nullptr) {
      free(missing->path);
      missing->kind = kind;
      missing->path = MEM_STRDUP_OR_DIE(path);
   }
}

/* ---- the built-in disk operations over the disk library ---- */

/* The disk's own link only: its parents are neither opened nor needed. */
DiskLibError
OpenLink(const char *path, bool writable, KeySafeUserRing *keys, DiskLibHandle **h)
{
   uint32_t flags = DISKLIB_FLAG_INFO_ONLY | DISKLIB_FLAG_BUFFERED |
                    (writable ? 0u : (uint32_t)DISKLIB_FLAG_READ_ONLY);
   return DiskLib_Open(path, flags, keys, h);
}

// On success the strings in meta belong to the caller, who releases them with FreeMeta. The handle
// is closed on every path after a successful open.
DiskLibError
LibGetMeta(void *, const char *path, bool writable, KeySafeUserRing *keys, SnapshotDiskMeta *meta)
{
   DiskLibHandle *h = nullptr;
   DiskLibError err = OpenLink(path, writable, keys, &h);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_GetInfo(h, &info);
   if (DiskLib_IsSuccess(err)) {
      meta->parentName = MEM_STRDUP_OR_DIE(info->parentHint);
      // Either sign is enough: a disk that records a parent's content id but no name still counts
      // as a child, and so is not taken for a base disk later.
      meta->hasParent = info->parentContentId != kNoContentId || info->parentHint != nullptr;
      meta->contentId = info->contentId;
      meta->parentContentId = info->parentContentId;
      meta->dataEncrypted = info->dataEncrypted;
      meta->descriptorEncrypted = info->descriptorEncrypted;
      DiskLib_FreeInfo(info);
      err = DiskLib_GetMetadata(h, "deletable", &meta->deletable);
   }
   DiskLibError closeErr = DiskLib_Close(h);
   // The first error is the one reported; a failure to close counts only when everything before it
   // worked.
   return DiskLib_IsSuccess(err) ? closeErr : err;
}

DiskLibError
LibReparent(void *, const char *childPath, const char *parentPath, KeySafeUserRing *keys)
{
   return DiskLib_Reparent(childPath, parentPath, keys);
}

DiskLibError
LibCreateChild(void *, const char *parentPath, const char *childPath, KeySafeUserRing *keys)
{
   return SnapshotCreateChildDisk(parentPath, childPath, keys, nullptr);
}

DiskLibError
LibUnlink(void *, const char *path, KeySafeUserRing *keys)
{
   return DiskLib_Unlink(path, keys);
}

const SnapshotDiskOps kLibraryOps = {LibGetMeta, LibReparent, LibCreateChild, LibUnlink, nullptr};
// The table in use for the whole process. Tree building and disk deletion go through it, so
// replacing it redirects them without touching real disks.
SnapshotDiskOps gOps = kLibraryOps;

/* ---- building ---- */

struct Builder {
   // Borrowed from the caller, like the options; the builder writes tree pointers and owners that
   // refer to its snapshots.
   SnapshotConfigInfo *info;
   const SnapshotDiskTreeOptions *opts;
   // This node has no path, and that is how the walks up the tree recognise that they have passed
   // a base disk.
   SnapshotDiskNode *root;
};

const char *
ErrText(SnapshotError err)
{
   return Snapshot_ErrorText(err);
}

/* Honoured sentinels end a chain: the disk gets no parent. */
SnapshotError
IsSentinel(Builder *b, const char *path, bool *sentinel)
{
   *sentinel = false;
   // Without a list, or with the option off, the disk is treated as an ordinary one and opened.
   if (!b->opts->honourSentinels || b->info->sentinels == nullptr) {
      return 0;
   }
   char *full = File_FullPath(path);
   if (full == nullptr) {
      Log_Message("SNAPSHOT: %s: File_FullPath failed on %s\n", "SnapshotDiskGetMetaData", path);
      return SnapshotMakeFileIOError(FILEIO_ERROR);
   }
   char *dir = nullptr, *base = nullptr;
   // An entry may be a bare file name, the path as given or the full path. A bare name therefore
   // matches that file in whatever directory it lies.
   File_SplitDirBase(path, &dir, &base);
   *sentinel = SnapshotStringList_Contains(b->info->sentinels, base) ||
               SnapshotStringList_Contains(b->info->sentinels, path) ||
               SnapshotStringList_Contains(b->info->sentinels, full);
   free(dir);
   free(base);
   free(full);
   return 0;
}

// A sentinel returns success without being opened: meta then shows no parent, and the disk becomes
// a deletable node right under the root.
SnapshotError
GetMetaData(Builder *b, const char *path, bool writable, SnapshotDiskMeta *meta, bool *deletable)
{
   const char *fn = "SnapshotDiskGetMetaData";
   // Cleared before anything can fail, because AddDiskHierarchy calls FreeMeta on every path,
   // errors included.
   memset(meta, 0, sizeof *meta);
   meta->parentContentId = kNoContentId;
   *deletable = true;
   bool sentinel = false;
   SnapshotError err = IsSentinel(b, path, &sentinel);
   if (err != 0 || sentinel) {
      return err;
   }
   DiskLibError derr = gOps.getMeta(gOps.data, path, writable, b->info->allDataKeys, meta);
   if (!DiskLib_IsSuccess(derr)) {
      // The library may name a more exact file than the one asked for, such as one the disk is
      // made of; path is only the fallback.
      char *failed = DiskLib_GetLastFailedFile();
      SetMissing(b->opts->missing, 0, failed != nullptr ? failed : path);
      free(failed);
      return SnapshotMakeDiskLibError(derr);
   }
   // Only the name is dropped. hasParent stays set, so the disk hangs under the root but is still
   // not taken for a base disk when files are collected.
   if (b->opts->ignoreUrlParents && meta->parentName != nullptr &&
       strncmp(meta->parentName, "http://", 7) == 0) {
      free(meta->parentName);
      meta->parentName = nullptr;
   }
   // A disk without the entry is deletable. With it, only the exact texts "true" and "false" are
   // accepted, and anything else fails the build instead of being guessed at.
   if (meta->deletable != nullptr) {
      if (strcmp(meta->deletable, "false") == 0) {
         *deletable = false;
      } else if (strcmp(meta->deletable, "true") != 0) {
         Log_Message("SNAPSHOT: %s: Invalid value in deletable flag DDB entry.\n", fn);
         return SnapshotMakeDiskLibError(DiskLib_MakeError(15, 0));
      }
   }
   return 0;
}

void
FreeMeta(SnapshotDiskMeta *meta)
{
   free(meta->parentName);
   free(meta->deletable);
   // Cleared so that a second call cannot free the same strings again.
   meta->parentName = meta->deletable = nullptr;
}

/* The directory part of a moved parent's name cut off. */
std::string
BareName(const char *name)
{
   // A drive letter or a leading double backslash marks a Windows path, which is cut at its last
   // backslash; others are cut at the last slash. Both C:\vms\base.pqdk and /vms/base.pqdk give
   // base.pqdk. The test for an empty name keeps name[1] from being read past the end.
   bool windowsForm = (name[0] != '\0' && name[1] == ':') || strncmp(name, "\\\\", 2) == 0;
   const char *cut = strrchr(name, windowsForm ? '\\' : '/');
   return cut != nullptr ? cut + 1 : name;
}

/*
 * The parent's path of the disk at path, re-pointing the disk when its
 * parent is found by name elsewhere on the search path; *parentPath NULL
 * when the disk is added without parent.
 */
SnapshotError
ResolveParent(Builder *b, const char *path, const SnapshotDiskMeta *meta, char **parentPath)
{
   const char *fn = "SnapshotDiskTreeAddDiskHierarchy";
   *parentPath = nullptr;
   const char *name = meta->parentName;
   char *candidate = nullptr;
   // A relative name is taken from the child's directory, not the process's: base.pqdk named by
   // /vm/s1.pqdk becomes /vm/base.pqdk.
   if (File_IsFullPath(name)) {
      candidate = MEM_STRDUP_OR_DIE(name);
   } else {
      char *dir = nullptr, *base = nullptr;
      File_SplitDirBase(path, &dir, &base);
      candidate = File_PathJoinSep(dir, name);
      free(dir);
      free(base);
   }
   // The usual case: the parent is where the child says, and the candidate string passes to the
   // caller. Nothing is searched or rewritten.
   if (File_PathExists(candidate)) {
      *parentPath = candidate;
      return 0;
   }
   free(candidate);
   std::string bare = BareName(name);
   Log_Message("SNAPSHOT: %s: filename '%s' parentFilename = '%s' stripped to '%s'.\n", fn, path,
               name, bare.c_str());
   char *found = nullptr;
   if (SnapshotGetFullPath(b->info, bare.c_str(), &found) && File_PathExists(found)) {
      /* Only a disk with the content the child was made over may become its parent. */
      SnapshotDiskMeta parentMeta = {};
      DiskLibError derr =
         gOps.getMeta(gOps.data, found, false, b->info->allDataKeys, &parentMeta);
      // A child made over content id 1 accepts a found disk with id 1 and refuses one with id 7,
      // even if the file name is the same. Linking to the wrong content would make the child's
      // data meaningless.
      bool fits = DiskLib_IsSuccess(derr) && (meta->parentContentId == kNoContentId ||
                                              parentMeta.contentId == meta->parentContentId);
      FreeMeta(&parentMeta);
      if (fits) {
         // The new link is written to the child's file whatever opts->writable says, so the next
         // build finds the parent without a search.
         derr = gOps.reparent(gOps.data, path, found, b->info->allDataKeys);
         if (!DiskLib_IsSuccess(derr)) {
            Log_Message("SNAPSHOT: %s: Failed to reparent '%s' with '%s': %s (%d).\n", fn, path,
                        found, DiskLib_ErrorText(derr), (int)derr);
            free(found);
            return SnapshotMakeDiskLibError(derr);
         }
         *parentPath = found;
         return 0;
      }
      Log_Message("SNAPSHOT: %s: '%s' is not the parent '%s' was made over.\n", fn, found, path);
   }
   free(found);
   Log_Message("SNAPSHOT: %s: Couldn't find '%s', parent of '%s'.\n", fn, name, path);
   // The record keeps the name as the child states it, not the stripped one. With
   // continueOnMissing the result is success without a path, and the child is hung under the root.
   SetMissing(b->opts->missing, 0, name);
   return b->opts->continueOnMissing ? 0 : SnapshotMakeError(SNAPSHOT_NOTFOUND);
}

// Works from the child up to the base and adds nodes on the way back, since a node needs its
// parent to exist. For cur over s1 over base, base goes under the root first, then s1, then cur. A
// disk already in the tree is returned as it is, which is how snapshots come to share their common
// parents.
SnapshotError
AddDiskHierarchy(Builder *b, const char *path, bool writable, SnapshotDiskNode **out)
{
   *out = SnapshotDiskTree_Find(b->root, path);
   if (*out != nullptr) {
      return 0;
   }
   SnapshotDiskMeta meta;
   bool deletable = true;
   SnapshotError err = GetMetaData(b, path, writable, &meta, &deletable);
   char *parentPath = nullptr;
   if (err == 0 && meta.parentName != nullptr) {
      err = ResolveParent(b, path, &meta, &parentPath);
   }
   // Stays the root for a base disk, a sentinel, or a child whose parent was dropped or could not
   // be found.
   SnapshotDiskNode *parent = b->root;
   if (err == 0 && parentPath != nullptr) {
      // Parents are asked for read access only, because just the top disk of the current state is
      // written to.
      err = AddDiskHierarchy(b, parentPath, false, &parent);
   }
   if (err == 0) {
      SnapshotDiskNode *node = SnapshotDiskTree_AddChild(parent);
      node->path = MEM_STRDUP_OR_DIE(path);
      node->deletable = deletable;
      node->hasParent = meta.hasParent;
      *out = node;
   } else {
      Log_Message("SNAPSHOT: %s: Couldn't add disk '%s': %s (%d).\n",
                  "SnapshotDiskTreeAddDiskHierarchy", path, ErrText(err), (int)SnapshotErrorKind(err));
   }
   free(parentPath);
   FreeMeta(&meta);
   return err;
}

// The search path comes first. The second way builds a path even when the search finds nothing, so
// the file need not exist. The caller frees the result.
char *
FullPathOf(const SnapshotConfigInfo *info, const char *name)
{
   char *full = nullptr;
   if (SnapshotGetFullPath(info, name, &full)) {
      return full;
   }
   return Snapshot_MakeFullPath(info->workingDir, info->vmDir, name);
}

// Adds each disk of one snapshot or of the current state, makes that snapshot the owner of the
// node, and leaves the node in treeNode for later steps.
SnapshotError
AddFromSnapshot(Builder *b, SnapshotTreeNode *snap)
{
   bool current = snap == b->info->currentState;
   for (int i = 0; i < snap->numDisks; i++) {
      SnapshotDiskInfo *d = &snap->disks[i];
      // Reset first, because it may still point into an earlier tree, and a disk skipped below
      // must show as having no node.
      d->treeNode = nullptr;
      if (d->fileName == nullptr || (b->opts->skipIndependent && d->mode != 0)) {
         continue;
      }
      SnapshotDiskNode *node = nullptr;
      // Write access is asked for only on the current state's disks of mode 0, and only if the
      // options want it.
      SnapshotError err = AddDiskHierarchy(
         b, d->fileName, b->opts->writable && current && d->mode == 0, &node);
      if (err != 0) {
         if (b->opts->continueOnMissing) {
            continue;
         }
         return err;
      }
      // The first snapshot to list a disk owns it. A second listing is an error for a disk of mode
      // 0, even within the same snapshot; with another mode the disk may be shared and keeps its
      // first owner.
      if (node->owner == nullptr) {
         node->owner = snap;
      } else if (d->mode == 0) {
         Log_Message("SNAPSHOT: %s: Trying to add snapshot %s to disk %s which already has "
                     "snapshot %s.\n",
                     "SnapshotDiskTreeAddFromSnapshot", snap->fileName != nullptr ? snap->fileName : "",
                     d->fileName, node->owner->fileName != nullptr ? node->owner->fileName : "");
         SetMissing(b->opts->missing, 0, d->fileName);
         return SnapshotMakeError(SNAPSHOT_DUPLICATEDISK);
      }
      // These two files are chained below the disk, rc first and wc under it, and treeNode then
      // points to the lowest. They are added without being opened, and the disk itself is no
      // longer a leaf.
      if (current && d->wcFileName != nullptr && d->rcFileName != nullptr) {
         SnapshotDiskNode *rc = SnapshotDiskTree_AddChild(node);
         rc->path = FullPathOf(b->info, d->rcFileName);
         rc->auxiliary = true;
         SnapshotDiskNode *wc = SnapshotDiskTree_AddChild(rc);
         wc->path = FullPathOf(b->info, d->wcFileName);
         wc->auxiliary = true;
         node = wc;
      }
      d->treeNode = node;
   }
   return 0;
}

// Visits a snapshot before its children. One without a file name adds no disks, but its children
// are still visited.
SnapshotError
AddSnapshots(Builder *b, SnapshotTreeNode *node)
{
   for (; node != nullptr; node = node->nextSibling) {
      SnapshotError err = node->fileName != nullptr ? AddFromSnapshot(b, node) : 0;
      if (err == 0) {
         err = AddSnapshots(b, node->firstChild);
      }
      if (err != 0) {
         return err;
      }
   }
   return 0;
}

/* ---- collecting ---- */

bool
SameDir(const char *dir, const char *other)
{
   return other != nullptr && other[0] != '\0' &&
          (strcmp(dir, other) == 0 || File_IsSameFile(dir, other));
}

bool
OwnsDisk(const SnapshotTreeNode *node, const SnapshotDiskNode *disk)
{
   for (int i = 0; i < node->numDisks; i++) {
      if (node->disks[i].treeNode == disk) {
         return true;
      }
   }
   return false;
}

} // namespace

/* A child over the parent's whole capacity, of the kind the disk library picks for it. */
DiskLibError
SnapshotCreateChildDisk(const char *parentPath, const char *childPath, KeySafeUserRing *keys,
                        DiskLibOpParams *op)
{
   // Opened for information only and read-only: the child's settings are derived from the parent,
   // whose data is not touched.
   DiskLibHandle *h = nullptr;
   DiskLibError err = OpenLink(parentPath, false, keys, &h);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibCreateParams params = {};
   err = DiskLib_GetChildCreateParams(h, childPath, &params);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("SNAPSHOT: %s: Failed to get createParam for '%s' : %s (%d).", "SnapshotBranchDisk",
                  childPath, DiskLib_ErrorText(err), (int)err);
   } else {
      // Set after the library has filled in params, which would otherwise overwrite these choices.
      params.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      params.opParams = op;
      err = DiskLib_CreateChild(h, &params);
   }
   DiskLib_Close(h);
   return err;
}

void
Snapshot_SetDiskOps(const SnapshotDiskOps *ops)
{
   // The table is copied, so the caller's may go away afterwards, though whatever its data points
   // to must last. Null brings back the built-in operations.
   gOps = ops != nullptr ? *ops : kLibraryOps;
}

const SnapshotDiskOps *
SnapshotDisks(void)
{
   // The address of the shared table, so a later Snapshot_SetDiskOps also changes what a holder of
   // this pointer sees.
   return &gOps;
}

void
Snapshot_FreeMissingFile(SnapshotMissingFile *missing)
{
   if (missing != nullptr) {
      free(missing->path);
      free(missing);
   }
}

SnapshotDiskNode *
SnapshotDiskTree_AddChild(SnapshotDiskNode *parent)
{
   SnapshotDiskNode *node =
      static_cast<SnapshotDiskNode *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotDiskNode)));
   node->parent = parent;
   node->deletable = true;
   // Appended at the end, so children keep the order in which they were added and the walks visit
   // them in that order.
   SnapshotDiskNode **link = &parent->firstChild;
   while (*link != nullptr) {
      link = &(*link)->nextSibling;
   }
   *link = node;
   return node;
}

namespace {

/* The first node (depth first) whose path is path, by its text alone or also as the same file. */
SnapshotDiskNode *
FindNode(SnapshotDiskNode *node, const char *path, bool sameFile)
{
   // Searches the siblings after the starting node too, not only what hangs below it. The root has
   // no path and is passed over.
   for (; node != nullptr; node = node->nextSibling) {
      if (node->path != nullptr &&
          (node->path == path || strcmp(node->path, path) == 0 ||
           (sameFile && File_IsSameFile(node->path, path)))) {
         return node;
      }
      SnapshotDiskNode *found = FindNode(node->firstChild, path, sameFile);
      if (found != nullptr) {
         return found;
      }
   }
   return nullptr;
}

}  // namespace

/*
 * The node of the disk at path. The path's own text is looked for first:
 * the file-identity check opens both files, and asking it of every node
 * made each lookup, and so the tree's building, cost a system call per
 * disk already in the tree. A tree holds each file once (the building
 * finds a disk before it adds it), so the node found by text is the one
 * the identity check would find.
 */
SnapshotDiskNode *
SnapshotDiskTree_Find(SnapshotDiskNode *node, const char *path)
{
   SnapshotDiskNode *found = FindNode(node, path, false);
   return found != nullptr ? found : FindNode(node, path, true);
}

// Calls fn on a node before its children. The first result other than 0 ends the whole walk and is
// returned. fn must not free the node, whose links are read afterwards.
int
SnapshotDiskTree_Walk(SnapshotDiskNode *node, SnapshotDiskTreeFunc fn, void *data)
{
   for (; node != nullptr; node = node->nextSibling) {
      int res = fn(node, data);
      if (res == 0) {
         res = SnapshotDiskTree_Walk(node->firstChild, fn, data);
      }
      if (res != 0) {
         return res;
      }
   }
   return 0;
}

// Frees the siblings after node as well, so it is meant for a root. Snapshots that own nodes are
// left alone, and any treeNode still pointing here is invalid afterwards.
void
SnapshotDiskTree_Free(SnapshotDiskNode *node)
{
   while (node != nullptr) {
      SnapshotDiskNode *next = node->nextSibling;
      SnapshotDiskTree_Free(node->firstChild);
      free(node->path);
      free(node);
      node = next;
   }
}

// On success the caller owns the tree. On failure *root is null, and treeNode fields already
// filled in lead to freed nodes and must not be followed.
SnapshotError
SnapshotDiskTree_Build(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *opts,
                       SnapshotDiskNode **root)
{
   Builder b = {info, opts,
                static_cast<SnapshotDiskNode *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotDiskNode)))};
   b.root->deletable = true;
   // The current state goes first, so it becomes the owner of the disks it uses, and a snapshot
   // listing the same disk of mode 0 is then the one reported as the duplicate.
   SnapshotError err = AddFromSnapshot(&b, info->currentState);
   if (err == 0) {
      err = AddSnapshots(&b, info->root->firstChild);
   }
   if (err != 0) {
      SnapshotDiskTree_Free(b.root);
      b.root = nullptr;
   }
   *root = b.root;
   return err;
}

// Children are settled before their parent, so one disk marked as not deletable protects
// everything below it in the chain: if cur must stay, so must s1 and base, since cur reads through
// them. Other branches keep their marks.
void
SnapshotPropagateDeletable(SnapshotDiskNode *node)
{
   for (SnapshotDiskNode *c = node->firstChild; c != nullptr; c = c->nextSibling) {
      SnapshotPropagateDeletable(c);
      if (!c->deletable) {
         node->deletable = false;
      }
   }
}

// Only the file's own directory counts: with a machine in /vm, the file /vm/sub/a.pqdk is not
// inside.
bool
SnapshotIsInVMDir(const SnapshotConfigInfo *info, const char *path)
{
   char *dir = nullptr, *base = nullptr;
   File_SplitDirBase(path, &dir, &base);
   bool in = SameDir(dir, info->vmDir) || SameDir(dir, info->workingDir);
   free(dir);
   free(base);
   return in;
}

// Lists the disk files that may go with one snapshot. Null means either that there are none or
// that the tree could not be built, in which case nothing may be deleted. The caller frees the
// list.
SnapshotStringList *
SnapshotCollectDiskFiles(SnapshotConfigInfo *info, SnapshotTreeNode *node, bool walkUp)
{
   SnapshotDiskNode *root = nullptr;
   if (SnapshotDiskTree_Build(info, &kSnapshotDiskTreeDefault, &root) != 0) {
      return nullptr;
   }
   SnapshotPropagateDeletable(root);
   SnapshotStringList *files = nullptr;
   for (int i = 0; i < node->numDisks; i++) {
      SnapshotDiskNode *disk = node->disks[i].treeNode;
      // A disk is left out if it or a disk above it is marked as not deletable, if another disk
      // was made over it, or if a different snapshot owns it.
      if (disk == nullptr || !disk->deletable || disk->firstChild != nullptr ||
          disk->owner != node || !OwnsDisk(node, disk)) {
         continue;
      }
      // The tree alone is not enough: a child whose parent's name was dropped hangs under the
      // root, yet its own record still says it has a parent.
      bool hasParent = (disk->parent != nullptr && disk->parent->path != nullptr) || disk->hasParent;
      if (!hasParent) {
         continue;   /* a base disk */
      }
      if (SnapshotIsInVMDir(info, disk->path)) {
         SnapshotStringList_Prepend(&files, disk->path);
      }
      // Climbs through parents that existed only for this disk: no owner, and no other child. For
      // base <- a <- b with only b owned, b and then a are taken, and the climb stops at base
      // because its parent is the pathless root. Each file is prepended, so a ends up ahead of b
      // in the list.
      for (SnapshotDiskNode *p = disk->parent; walkUp && p != nullptr; p = p->parent) {
         if (!p->deletable || p->path == nullptr || p->owner != nullptr ||
             p->firstChild == nullptr || p->firstChild->nextSibling != nullptr ||
             p->parent == nullptr || p->parent->path == nullptr) {
            break;
         }
         if (SnapshotIsInVMDir(info, p->path)) {
            SnapshotStringList_Prepend(&files, p->path);
         }
      }
   }
   // These pointers would otherwise lead into the tree freed next.
   for (int i = 0; i < node->numDisks; i++) {
      node->disks[i].treeNode = nullptr;
   }
   SnapshotDiskTree_Free(root);
   return files;
}

void
SnapshotDeleteDisks(bool walkUp, SnapshotTreeNode *node, SnapshotConfigInfo *info)
{
   SnapshotStringList *files = SnapshotCollectDiskFiles(info, node, walkUp);
   for (SnapshotStringList *f = files; f != nullptr; f = f->next) {
      Log_Message("SNAPSHOT: %s '%s'.\n", "SnapshotDeleteDisks", f->str);
      // The result is not looked at, so one file that cannot be removed does not keep the others
      // from being tried.
      gOps.unlink(gOps.data, f->str, info->dataKeys);
   }
   SnapshotStringList_Free(files);
}

// Changes the counts in info while collecting, so it must run once for each snapshot that goes.
// With a count of 2, the first call lowers it to 1 and lists nothing; the call for the second
// snapshot reaches 0 and lists the file.
SnapshotStringList *
SnapshotCollectVPlayFiles(SnapshotConfigInfo *info, SnapshotTreeNode *node)
{
   SnapshotStringList *files = nullptr;
   for (int i = 0; i < node->numVPlays; i++) {
      SnapshotVPlayRef *ref = SnapshotFindVPlayRef(info->vplayRefs, node->vplays[i].fileName);
      if (ref == nullptr) {
         continue;
      }
      // Only types up to the suspended one give back a reference. The others leave the count as it
      // is, and the check above 0 keeps it from going below.
      if (node->type <= SNAPSHOT_TYPE_SUSPENDED && ref->count > 0) {
         ref->count--;
      }
      if (ref->count == 0) {
         char *full = Snapshot_MakeFullPath(info->workingDir, info->vmDir, ref->fileName);
         SnapshotStringList_Prepend(&files, full);
         free(full);
      }
   }
   return files;
}

/* ---- checking and repairing ---- */

namespace {

// Carries both values through the single data pointer of the tree visit.
struct CheckState {
   SnapshotConfigInfo *info;
   SnapshotMissingFile *missing;
};

SnapshotError
CheckSnapshotFile(SnapshotTreeNode *node, void *data)
{
   CheckState *st = static_cast<CheckState *>(data);
   if (node->fileName == nullptr) {
      return 0;
   }
   char *full = nullptr;
   // A name that cannot be resolved and a resolved path with no file behind it are both treated as
   // missing.
   bool found = SnapshotGetFullPath(st->info, node->fileName, &full) && File_PathExists(full);
   free(full);
   if (found) {
      return 0;
   }
   // A lost picture does not harm the machine's state, so it is logged and the check goes on.
   if (node->type == SNAPSHOT_TYPE_SCREENSHOT) {
      Log_Message("SNAPSHOT: %s Cannot find screenshot image '%s'.\n", "SnapshotTreeIntCheckMissing",
                  node->fileName);
      return 0;
   }
   SetMissing(st->missing, 1, node->fileName);
   return SnapshotMakeError(SNAPSHOT_NOTFOUND);
}

// Picks the errors for which a recorded path is worth returning to the caller. The disk library's
// kind counts only when the error came from that library.
bool
KeepsMissingRecord(SnapshotError err)
{
   uint32_t kind = SnapshotErrorKind(err);
   uint32_t diskKind = DiskLib_ErrorKind(SnapshotErrorCode(err));
   return kind == SNAPSHOT_NOTFOUND || kind == SNAPSHOT_NOPERM || kind == SNAPSHOT_DUPLICATEDISK ||
          (kind == SNAPSHOT_DISKLIB && (diskKind == 25 || diskKind == 38));
}

// The whole text must match, so the same file written in another form is left alone. The old
// string is freed and a copy of the new one takes its place.
void
ReplaceName(char **name, const char *oldPath, const char *newPath)
{
   if (*name != nullptr && strcmp(*name, oldPath) == 0) {
      free(*name);
      *name = MEM_STRDUP_OR_DIE(newPath);
   }
}

} // namespace

SnapshotError
SnapshotReplaceDiskNames(SnapshotTreeNode *node, void *data)
{
   // Expects two strings, the old path and then the new one, in the form Snapshot_UpdateFilePath
   // passes them.
   const char **paths = static_cast<const char **>(data);
   for (int i = 0; i < node->numDisks; i++) {
      ReplaceName(&node->disks[i].fileName, paths[0], paths[1]);
   }
   return 0;
}

// Checks in stages: the machines this one was cloned from, the expanded configuration, the
// snapshots' files, then every disk chain. The first stage to fail ends the check, so one call
// reports one missing file, and the caller repairs it and asks again. A returned record is freed
// with Snapshot_FreeMissingFile.
SnapshotError
Snapshot_CheckMissingFiles(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                           bool writable, SnapshotMissingFile **out)
{
   const char *fn = "Snapshot_CheckMissingFiles";
   if (configPath == nullptr || out == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   *out = nullptr;
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoRead(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                              SNAPSHOT_LOCK_READ, &info);
   if (err != 0) {
      return SnapshotLogFailure(fn, err);
   }
   SnapshotMissingFile *missing =
      static_cast<SnapshotMissingFile *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotMissingFile)));
   for (SnapshotStringList *c = info->cloneOf; err == 0 && c != nullptr; c = c->next) {
      if (!File_PathExists(c->str)) {
         SetMissing(missing, 2, c->str);
         err = SnapshotMakeError(SNAPSHOT_NOTFOUND);
      }
   }
   if (err == 0) {
      err = SnapshotConfigInfoExpand(info, false, missing);
   }
   if (err == 0 && info->root->firstChild != nullptr) {
      CheckState st = {info, missing};
      err = SnapshotTree_ForEach(info->root->firstChild, CheckSnapshotFile, &st);
   }
   if (err == 0) {
      // The record is passed in for the build to fill, and writable makes the current disks be
      // opened for writing, so a disk that can only be read is noticed too.
      SnapshotDiskTreeOptions opts = {false, false, true, writable, false, missing};
      SnapshotDiskNode *root = nullptr;
      err = SnapshotDiskTree_Build(info, &opts, &root);
      // Only whether the tree could be built matters here; after a failure root is null and there
      // is nothing to free.
      SnapshotDiskTree_Free(root);
   }
   // The record is handed over only if it has a path and the error is of a fitting kind; otherwise
   // it is freed and *out stays null.
   if (err != 0 && KeepsMissingRecord(err) && missing->path != nullptr) {
      *out = missing;
   } else {
      Snapshot_FreeMissingFile(missing);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}

// Takes the record from Snapshot_CheckMissingFiles and puts newPath wherever the old path is
// written, then saves the result.
SnapshotError
Snapshot_UpdateFilePath(const char *configPath, KeyLocatorState *ctx, KeySafeUserRing *ring,
                        const SnapshotMissingFile *missing, const char *newPath)
{
   const char *fn = "Snapshot_UpdateFilePath";
   if (configPath == nullptr || missing == nullptr || missing->path == nullptr ||
       newPath == nullptr) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_INVAL));
   }
   // A relative path or one with no file behind it is refused before anything is locked or
   // changed.
   if (!File_IsFullPath(newPath) || !File_PathExists(newPath)) {
      return SnapshotLogFailure(fn, SnapshotMakeError(SNAPSHOT_NOTPATH));
   }
   SnapshotConfigInfo *info = nullptr;
   // The write lock is needed because the configuration is saved again below; the check above
   // makes do with a read lock.
   SnapshotError err = SnapshotConfigInfoGetEx(configPath, ctx, ring, SnapshotNoConfigDictAllowed(),
                                               true, SNAPSHOT_LOCK_WRITE, &info);
   if (err == 0) {
      if (missing->kind == 2) {
         for (SnapshotStringList *c = info->cloneOf; c != nullptr; c = c->next) {
            ReplaceName(&c->str, missing->path, newPath);
         }
      } else {
         const char *paths[2] = {missing->path, newPath};
         // The current state is handled separately because the visit below starts at the first
         // snapshot.
         SnapshotReplaceDiskNames(info->currentState, paths);
         if (info->root->firstChild != nullptr) {
            SnapshotTree_ForEach(info->root->firstChild, SnapshotReplaceDiskNames, paths);
         }
      }
      char *dir = nullptr, *base = nullptr;
      File_SplitDirBase(newPath, &dir, &base);
      // The new search path is built from the old one, so the old string can be freed only
      // afterwards. Adding the directory also helps find other files that were moved along with
      // this one.
      char *search = File_PrependToPath(info->fileSearchPath, dir);
      free(info->fileSearchPath);
      info->fileSearchPath = search;
      free(dir);
      free(base);
      // Until this point the changes exist only in memory, so a failure here is returned as the
      // failure of the whole repair.
      err = SnapshotConfigInfoWrite(info);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotLogFailure(fn, err);
}
