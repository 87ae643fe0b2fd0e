/*
 * snapshotRoamingDisks.cpp --
 *
 *    The disk operations a roaming machine's cache is built and merged
 *    with, over the disk library: read and write caches are one-file
 *    sparse children (encrypted over an encrypted disk), a write cache is copied beside the master disk as a
 *    pending link, links are folded into an ancestor and re-pointed at
 *    another parent, and the file locks that ended processes left on a
 *    disk's files are released. The caller has started the disk library.
 *
 *    Every operation opens only what it needs and closes it again; none
 *    leaves a disk open.
 */
#include "snapshot/snapshotRoamingInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibKey.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

const uint32_t kNoParent = 0xFFFFFFFF;

/* An open disk closed at the end of the scope. */
struct OpenDisk {
   DiskLibHandle *h = nullptr;
   DiskLibInfo *info = nullptr;
   ~OpenDisk()
   {
      DiskLib_FreeInfo(info);
      if (h != nullptr) {
         DiskLib_Close(h);
      }
   }
   DiskLibError Open(const char *path, uint32_t flags, KeySafeUserRing *keys)
   {
      DiskLibError err = DiskLib_Open(path, flags, keys, &h);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetInfo(h, &info);
      }
      if (!DiskLib_IsSuccess(err)) {
         RoamingVMLog("RoamingVMDisks", "cannot open %s: %s (%d)", path, DiskLib_ErrorText(err),
                      (int)err);
      }
      return err;
   }
   /* The disk's own link only, for reading its information. */
   DiskLibError OpenLink(const char *path, bool writable, KeySafeUserRing *keys)
   {
      return Open(path,
                  DISKLIB_FLAG_INFO_ONLY | (writable ? 0u : (uint32_t)DISKLIB_FLAG_READ_ONLY),
                  keys);
   }
   DiskLibError Close()
   {
      DiskLib_FreeInfo(info);
      info = nullptr;
      DiskLibError err = DiskLib_Close(h);
      h = nullptr;
      return err;
   }
};

/*
 * A child of an encrypted disk is encrypted as well (the parent's cipher,
 * its key safe locked by the same keys), so no cache holds the master's
 * data in the clear.
 */
DiskLibError
LibCreateChild(void *, const char *parentPath, const char *childPath, KeySafeUserRing *keys)
{
   OpenDisk parent;
   DiskLibError err = parent.Open(parentPath, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                                  keys);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   DiskLibCreateParams p = {};
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = childPath;
   DiskLibOpParams *op = nullptr;
   if (parent.info->dataEncrypted) {
      op = DiskLib_AllocOpParams(true);
      if (op == nullptr) {
         return DiskLib_MakeError(DISKLIBERR_FAILED, 0);
      }
      DiskLib_OpParamsSetKeys(op, keys);
      op->keyList = DiskKeyList_New();
      p.opParams = op;
   }
   err = DiskLib_CreateChild(parent.h, &p);
   DiskLib_FreeOpParams(op);
   return err;
}

DiskLibError
LibGetParent(void *, const char *path, KeySafeUserRing *keys, char **parent)
{
   *parent = nullptr;
   OpenDisk disk;
   DiskLibError err = disk.OpenLink(path, false, keys);
   if (DiskLib_IsSuccess(err) && disk.info->parentContentId != kNoParent &&
       disk.info->parentHint != nullptr && disk.info->parentHint[0] != '\0') {
      *parent = MEM_STRDUP_OR_DIE(disk.info->parentHint);
   }
   return err;
}

DiskLibError
LibAllocatedSize(void *, const char *path, KeySafeUserRing *keys, uint64_t *bytes)
{
   *bytes = 0;
   OpenDisk disk;
   DiskLibError err = disk.OpenLink(path, false, keys);
   if (DiskLib_IsSuccess(err)) {
      *bytes = disk.info->allocatedBytes;
   }
   return err;
}

/*
 * parentPath is an ancestor of the child, not always its parent (a write
 * cache sits on a read cache that only repeats what the master holds):
 * every link from the child down to it is folded into it, and it takes
 * the child's content identifier, so that links above the child still
 * name the right parent.
 */
DiskLibError
LibCombine(void *, const char *parentPath, const char *childPath, KeySafeUserRing *keys,
           DiskLibProgressFunc progress, void *progressData)
{
   OpenDisk chain;
   DiskLibError err = chain.Open(
      childPath, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_PARENTS_SAME_ACCESS, keys);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint32_t target = 0;
   while (target < chain.info->linkCount &&
          !File_IsSameFile(chain.info->fileNames[target], parentPath)) {
      target++;
   }
   if (target == 0 || target == chain.info->linkCount) {
      RoamingVMLog("RoamingVMCombine", "%s is not below %s", childPath, parentPath);
      return DiskLib_MakeError(DISKLIBERR_NOT_PARENT, 0);
   }
   err = DiskLib_Combine(chain.h, 0, target + 1, progress, progressData);
   DiskLibError closeErr = chain.Close();
   return DiskLib_IsSuccess(err) ? closeErr : err;
}

void
AddFile(void *data, const char *fileName, uint32_t, uint32_t)
{
   static_cast<std::vector<std::string> *>(data)->push_back(fileName);
}

/*
 * A copy of a one-file link (the kind the caches are made of), written
 * through; the copy names the same parent. A partial copy is deleted.
 */
DiskLibError
LibCloneLink(void *, const char *path, const char *targetPath, KeySafeUserRing *keys)
{
   if (File_PathExists(targetPath)) {
      return DiskLib_MakeError(DISKLIBERR_EXISTS, 0);
   }
   std::vector<std::string> files;
   DiskLibError err = DiskLib_EnumerateChainFiles(path, keys, AddFile, &files);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (files.size() != 1 || !File_IsSameFile(files[0].c_str(), path)) {
      RoamingVMLog("RoamingVMCloneLink", "%s is not a one-file disk (%u files)", path,
                   (unsigned)files.size());
      return DiskLib_MakeError(DISKLIBERR_NOT_SUPPORTED, 0);
   }
   if (RoamingVMCopyFile(path, targetPath, true, nullptr) != 0) {
      File_Unlink(targetPath);
      return DiskLib_MakeErrorFromFileIO(2);
   }
   return 0;
}

/*
 * The child names the new parent and expects its content: callers make a
 * disk the parent only where it reads as the old one did (the master under
 * a read cache of it, or the master that a pending link was folded into).
 * Hint and identifier are written together, in one descriptor update.
 */
DiskLibError
LibReparent(void *, const char *childPath, const char *parentPath, KeySafeUserRing *keys)
{
   OpenDisk parent;
   DiskLibError err = parent.OpenLink(parentPath, false, keys);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   uint32_t contentId = parent.info->contentId;
   parent.Close();

   char *hint = nullptr;
   err = DiskLibMakeParentHint(childPath, parentPath, &hint);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   OpenDisk child;
   err = child.OpenLink(childPath, true, keys);
   if (DiskLib_IsSuccess(err)) {
      free(child.info->parentHint);
      child.info->parentHint = hint;
      hint = nullptr;
      child.info->parentContentId = contentId;
      err = DiskLib_SetInfo(child.h, child.info);
      DiskLibError closeErr = child.Close();
      err = DiskLib_IsSuccess(err) ? closeErr : err;
   }
   free(hint);
   if (!DiskLib_IsSuccess(err)) {
      RoamingVMLog("RoamingVMReparent", "%s not pointed at %s: %s (%d)", childPath, parentPath,
                   DiskLib_ErrorText(err), (int)err);
   }
   return err;
}

DiskLibError
LibUnlink(void *, const char *path, KeySafeUserRing *keys)
{
   return DiskLib_Unlink(path, keys);
}

/* Every file of the link: its extents and its descriptor. */
DiskLibError
LibReleaseLocks(void *, const char *path, KeySafeUserRing *keys)
{
   std::vector<std::string> files;
   DiskLibError err = DiskLib_EnumerateChainFiles(path, keys, AddFile, &files);
   if (!DiskLib_IsSuccess(err)) {
      return err;
   }
   if (std::find(files.begin(), files.end(), std::string(path)) == files.end()) {
      files.push_back(path);
   }
   for (const std::string &file : files) {
      int lockErr = FileLock_CleanupLock(file.c_str(), false);
      if (lockErr != 0) {
         RoamingVMLog("RoamingVMReleaseLocks", "lock of %s not released: %d", file.c_str(),
                      lockErr);
         return DiskLib_MakeErrorFromFileIO(FILEIO_LOCK_FAILED);
      }
   }
   return 0;
}

const RoamingVMDiskOps kLibraryOps = {
   LibCreateChild, LibGetParent, LibAllocatedSize, LibCombine,
   LibCloneLink,   LibReparent,  LibUnlink,        nullptr,
   LibReleaseLocks,
};

RoamingVMDiskOps gOps = kLibraryOps;

}  // namespace

void
Snapshot_SetRoamingVMDiskOps(const RoamingVMDiskOps *ops)
{
   gOps = ops == nullptr ? kLibraryOps : *ops;
}

const RoamingVMDiskOps *
RoamingVMDisks(void)
{
   return &gOps;
}
