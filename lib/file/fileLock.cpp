/*
 * fileLock.cpp --
 *
 *    The public face of file locks: resolving the path a lock is kept for,
 *    locking and unlocking with the process's identity, and removing the
 *    lock of a file that is being deleted, whole or only its stale members.
 */
#include "file/fileLock.h"
#include "file/fileInt.h"
#include "file/fileTraceInt.h"

#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platProcInfo.h"
#include "platform/platRoot.h"
#include "string/str.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static const char fileLockDrivePrefix[] = "\\\\.\\PhysicalDrive";

char *
FileLockMachineDir(void)
{
   return PlatRoot_Path("locks");
}

/*
 * The machine-wide lock directory, created when missing and open to every
 * user (each may remove only what it created).
 */
static char *
FileLockEnsureMachineDir(void)
{
   char *dir = PlatRoot_EnsureDir("locks");
   if (dir != nullptr) {
      uint32_t saved = PlatError_GetLast();
      (void)PlatFile_SetEveryoneAccess(dir, true, true);   /* only its owner may */
      PlatError_SetLast(saved);
   }
   return dir;
}

char *
FileLock_ResolvePath(const char *path)
{
   if (path == nullptr) {
      PlatError_SetLast(PLATFILE_ERROR_INVALID_ADDRESS);
      return nullptr;
   }
   size_t n = strlen(fileLockDrivePrefix);
   if (strncasecmp(path, fileLockDrivePrefix, n) == 0) {
      /*
       * A physical drive is one object of the machine: every user's lock
       * of it must meet in one place that every user can write.
       */
      char *dir = FileLockEnsureMachineDir();
      if (dir == nullptr) {
         return nullptr;
      }
      std::string name = std::string("pd") + (path + n);
      char *resolved = File_PathJoinSep(dir, name.c_str());
      free(dir);
      return resolved;
   }
   return File_FullPath(path);
}

/* The errno-style number of a resolution that failed. */
static int
FileLockResolveError(void)
{
   uint32_t win32 = PlatError_GetLast();
   return win32 == ERROR_SUCCESS ? CRT_ENOMEM : File_MapWin32Error("FileLock_ResolvePath", win32);
}

void *
FileLockLockDirect(const char *path, bool readOnly, uint32_t maxWaitMs, int *err)
{
   char *resolved = FileLock_ResolvePath(path);
   if (resolved == nullptr) {
      *err = FileLockResolveError();
      return nullptr;
   }
   char start[32];
   uint64_t creation = 0;
   if (!PlatProcInfo_GetOwnCreationTime(&creation)) {
      creation = 0;
   }
   Str_FormatToBuffer(start, sizeof start, "%I64u", creation);
   void *token = FileLockIntrinsic(resolved, !readOnly, maxWaitMs, start, err);
   free(resolved);
   return token;
}

int
FileLockUnlockDirect(const char *path, void *token)
{
   char *resolved = FileLock_ResolvePath(path);
   if (resolved == nullptr) {
      int err = FileLockResolveError();
      if (token != FILELOCK_IMPLICIT_READ_TOKEN) {
         free(token);
      }
      return err;
   }
   int err = FileLock_Release(resolved, token);
   free(resolved);
   return err;
}

/* ------------------------------------------------------------------ */
/* Removing locks. */

int
FileLockForEachEntry(const char *dir, FileLockEntryFilter filter, FileLockEntryAction action,
                     void *data)
{
   char **names = nullptr;
   int n = FileListDirectoryRetry(dir, 2000, &names);
   int result = 0;
   for (int k = 0; k < n; k++) {
      if (result == 0) {
         bool match = false;
         result = filter(dir, names[k], &match);
         if (result == 0 && match) {
            result = action(dir, names[k], data);
         }
      }
      free(names[k]);
   }
   free(names);
   return result;
}

static int
FileLockMatchAll(const char *, const char *, bool *match)
{
   *match = true;
   return 0;
}

static int
FileLockMatchMember(const char *, const char *name, bool *match)
{
   *match = FileLockValidName(name) && name[0] == 'M';
   return 0;
}

/* Deletes a file or removes an (empty) directory; a missing entry is fine. */
static int
FileLockDeleteEntry(const char *dir, const char *name, void *)
{
   char *path = File_PathJoinSep(dir, name);
   if (path == nullptr) {
      return CRT_ENOMEM;
   }
   FileAttrRecord attrs;
   int err = FileAttributesRetry(path, 2000, &attrs);
   if (err == 0) {
      err = attrs.type == FILE_TYPE_DIRECTORY ? FileRemoveDirectoryRetry(path, 2000)
                                              : FileDeletionRetry(path, false, 2000);
   }
   free(path);
   return err == CRT_ENOENT ? 0 : err;
}

/*
 * A member of a process of this host that has ended is deleted; a live
 * one stops the clean-up with 16. Members of other hosts are kept: this
 * host cannot tell whether their owners live.
 */
static int
FileLockCleanMember(const char *lockDir, const char *name, void *)
{
   LockMemberRecord member;
   int err = FileLockMemberValues(lockDir, name, &member);
   if (err == CRT_ENOENT) {
      return 0;
   }
   if (err != 0) {
      return err;
   }
   if (!FileMachineIdsMatch(FileMachineId(), member.hostId.c_str())) {
      return 0;
   }
   if (FileLockValidOwner(member.executionId.c_str(),
                          member.hasProcessStart ? member.processStart.c_str() : nullptr)) {
      return CRT_EBUSY;
   }
   return RemoveLockingFile(name, lockDir);
}

int
FileLock_CleanupLock(const char *path, bool removeAll)
{
   if (path == nullptr) {
      PlatError_SetLast(PLATFILE_ERROR_INVALID_ADDRESS);
      return CRT_EFAULT;
   }
   std::string lockPath = std::string(path) + ".lck";
   FileAttrRecord attrs;
   int err = FileAttributesRetry(lockPath.c_str(), 2000, &attrs);
   if (err == 0) {
      if (attrs.type == FILE_TYPE_DIRECTORY) {
         if (removeAll) {
            err = FileLockForEachEntry(lockPath.c_str(), FileLockMatchAll, FileLockDeleteEntry,
                                       nullptr);
            if (err == 0) {
               err = FileRemoveDirectoryRetry(lockPath.c_str(), 2000);
            }
         } else {
            err = FileLockForEachEntry(lockPath.c_str(), FileLockMatchMember,
                                       FileLockCleanMember, nullptr);
            if (err == 0) {
               /* Gone when nothing is left in it; a failure is harmless. */
               (void)FileRemoveDirectoryRetry(lockPath.c_str(), 0);
            }
         }
      } else {
         /* An old-style lock file: only this file's own lock is touched. */
         err = FileDeletionRetry(lockPath.c_str(), false, 2000);
      }
   }
   return err == CRT_ENOENT ? 0 : err;
}

int
FileLock_DeleteLock(const char *path)
{
   return FileLock_CleanupLock(path, true);
}
