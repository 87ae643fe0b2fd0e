/*
 * fileTrace.cpp --
 *
 *    The table of the traced file operations (see fileTrace.h) and the
 *    public operations that call through it.
 */
#include "file/fileTrace.h"

#include "file/file.h"
#include "file/fileInt.h"
#include "file/fileTraceInt.h"
#include "file/fileLock.h"

#include <atomic>

static FileTraceOps fileTraceOps = {
   FileIOCreateDirect,          FileIOOpenDirect,          FileIOCloseDirect,
   FileLockLockDirect,          FileLockUnlockDirect,      FilePathExistsDirect,
   FileIsDirDirect,             FileIsCharacterDeviceDirect, FileIsRemoteDirect,
   FileDeletePathDirect,        FileMakeDirectoryDirect,   FileEnsureDirectoryDirect,
   FileCreateDirHierarchyDirect, FileGetSizeByNameDirect,
};

static std::atomic<bool> fileTraceInstalled{false};

bool
FileTrace_Install(const FileTraceOps *wrappers, FileTraceOps *underlying)
{
   if (fileTraceInstalled.exchange(true)) {
      return false;
   }
   *underlying = fileTraceOps;
   fileTraceOps = *wrappers;
   return true;
}

FileIOResult
FileIO_Create(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action,
              int mode)
{
   return fileTraceOps.ioCreate(fd, path, flags, action, mode);
}

FileIOResult
FileIO_Open(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action)
{
   return fileTraceOps.ioOpen(fd, path, flags, action);
}

bool
FileIO_CloseDescriptor(FileIODescriptor *fd)
{
   return fileTraceOps.ioClose(fd);
}

void *
FileLock_Lock(const char *path, bool readOnly, uint32_t maxWaitMs, int *err)
{
   return fileTraceOps.lockLock(path, readOnly, maxWaitMs, err);
}

int
FileLock_Unlock(const char *path, void *token)
{
   return fileTraceOps.lockUnlock(path, token);
}

bool
File_PathExists(const char *path)
{
   return fileTraceOps.pathExists(path);
}

bool
File_IsDir(const char *path)
{
   return fileTraceOps.isDir(path);
}

int
File_DeletePath(const char *path)
{
   return fileTraceOps.deletePath(path);
}

bool
File_MakeDirectory(const char *path)
{
   return fileTraceOps.makeDirectory(path);
}

bool
File_IsCharacterDevice(const char *path)
{
   return fileTraceOps.isCharacterDevice(path);
}

bool
File_IsRemote(const char *path)
{
   return fileTraceOps.isRemote(path);
}

bool
File_EnsureDirectory(const char *path)
{
   return fileTraceOps.ensureDirectory(path);
}

bool
File_CreateDirHierarchy(const char *path)
{
   return fileTraceOps.createDirHierarchy(path);
}

int64_t
File_GetSizeByName(const char *path)
{
   return fileTraceOps.getSizeByName(path);
}
