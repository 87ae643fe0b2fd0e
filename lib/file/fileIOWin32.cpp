/*
 * fileIOWin32.cpp --
 *
 *    The FileIO layer over the Win32 file handles of the platform layer:
 *    opening with the translation of the open flags, reading, writing,
 *    seeking, truncating and flushing, vectored and positional transfers,
 *    descriptors from foreign handles and standard library streams.
 */
#include "file/fileIO.h"
#include "file/fileIOStats.h"
#include "file/fileInt.h"
#include "file/fileTraceInt.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platFile.h"

#include <cstdlib>
#include <cstring>
#include <sys/vfs.h>
#include <unistd.h>

// The limit is 2147483647 bytes. Counts are checked against it before being cast to uint32_t, so
// the casts lose nothing.
enum : uint64_t {
   FILEIO_MAX_TRANSFER = 0x7FFFFFFF,   /* larger single transfers are not supported */
};

/* ------------------------------------------------------------------ */
/* Opening and closing. */

/* The platform's access, share mode and attributes of an open with flags. */
static void
FileIOPlatOpenArgs(uint32_t flags, uint32_t *accessOut, uint32_t *shareOut,
                   uint32_t *attributesOut)
{
   uint32_t access = 0;
   if ((flags & FILEIO_OPEN_ACCESS_READ) != 0) {
      access |= PLAT_GENERIC_READ;
   }
   if ((flags & FILEIO_OPEN_ACCESS_WRITE) != 0) {
      access |= PLAT_GENERIC_WRITE;
   }
   /* Delete sharing is never given. */
   uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE;
   // Sharing starts with both bits set and each exclusive flag takes one away; with both flags
   // given, share ends up 0.
   if ((flags & FILEIO_OPEN_EXCLUSIVE_READ) != 0) {
      share &= ~PLAT_FILE_SHARE_READ;
   }
   if ((flags & FILEIO_OPEN_EXCLUSIVE_WRITE) != 0) {
      share &= ~PLAT_FILE_SHARE_WRITE;
   }
   uint32_t attributes = PLAT_FILE_ATTRIBUTE_NORMAL;
   // This case assigns the attributes instead of adding to them, so it has to come before the
   // flags below, which are OR-ed in. Moved after them, it would wipe out write-through or
   // no-buffering.
   if ((flags & FILEIO_OPEN_DELETE_ASAP) != 0) {
      attributes = PLAT_FILE_FLAG_DELETE_ON_CLOSE | PLAT_FILE_ATTRIBUTE_HIDDEN |
                   PLAT_FILE_ATTRIBUTE_NORMAL;
   }
   if ((flags & FILEIO_OPEN_SYNC) != 0) {
      attributes |= PLAT_FILE_FLAG_WRITE_THROUGH;
   }
   if ((flags & FILEIO_OPEN_UNBUFFERED) != 0) {
      attributes |= PLAT_FILE_FLAG_NO_BUFFERING;
   }
   // Asynchronous access implies no buffering even when FILEIO_OPEN_UNBUFFERED was not given.
   if ((flags & FILEIO_ASYNCHRONOUS) != 0) {
      attributes |= PLAT_FILE_FLAG_OVERLAPPED | PLAT_FILE_FLAG_NO_BUFFERING;
   }
   if ((flags & FILEIO_OPEN_SEQUENTIAL_SCAN) != 0) {
      attributes |= PLAT_FILE_FLAG_SEQUENTIAL_SCAN;
   }
   *accessOut = access;
   *shareOut = share;
   *attributesOut = attributes;
}

// Builds the descriptor in steps: name, lock, then handle. Every failure after the name is set
// undoes the earlier steps and leaves the descriptor all zero, so the caller has nothing to close.
// A null path or a bad action returns before the descriptor is touched. The descriptor must not be
// open on entry, since it is cleared without releasing anything.
FileIOResult
FileIOCreateDirect(FileIODescriptor *fd, const char *path, uint32_t flags,
                   FileIOOpenAction action, int mode)
{
   // Indexed by FileIOOpenAction, so the order follows that enum: action 3,
   // FILEIO_OPEN_CREATE_SAFE, picks PLAT_CREATE_NEW. The range check below keeps the index within
   // the five entries.
   static const uint32_t dispositions[] = {
      PLAT_OPEN_EXISTING, PLAT_TRUNCATE_EXISTING, PLAT_OPEN_ALWAYS,
      PLAT_CREATE_NEW, PLAT_CREATE_ALWAYS,
   };
   (void)mode;

   if (path == nullptr) {
      PlatError_SetLast(PLATFILE_ERROR_INVALID_ADDRESS);
      return FILEIO_ERROR;
   }
   if ((unsigned)action > FILEIO_OPEN_CREATE_EMPTY) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return FILEIO_ERROR;
   }
   FileIO_InitDescriptor(fd);
   FileIO_SetPathName(fd, path);
   if (fd->fileName == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return FILEIO_ERROR;
   }

   // Locking uses fd->fileName, so the name must be set by now. When it fails there is no token to
   // give back, and only the name is freed.
   FileIOResult lockResult = FileIO_Lock(fd, flags);
   if (lockResult != FILEIO_SUCCESS) {
      FileIO_FreePathName(fd);
      FileIO_InitDescriptor(fd);
      return lockResult;
   }

   uint32_t access, share, attributes;
   FileIOPlatOpenArgs(flags, &access, &share, &attributes);
   // FileIO_Reopen rebuilds its open arguments from these flags, and FileIO_DescriptorToStream
   // picks the stream mode from them.
   fd->flags = flags;

   // The lock is already held at this point, so this exit must release it too. The last error is
   // set after the cleanup so that the cleanup cannot replace it.
   if (FileNameTooLong(path)) {
      FileIO_Unlock(fd);
      FileIO_FreePathName(fd);
      FileIO_InitDescriptor(fd);
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return FILEIO_FILE_NAME_TOO_LONG;
   }

   PlatFile *handle = PlatFile_Create(path, access, share, dispositions[action], attributes);
   if (handle != nullptr) {
      fd->win32 = handle;
      // Attached only once the handle and name are in place, so the hook sees a complete
      // descriptor and failed opens are not reported to it.
      FileIOStatsAttach(fd, false, access, attributes);
      return FILEIO_SUCCESS;
   }

   // Saved before the cleanup, because unlocking may change the last error that the switch and the
   // caller depend on.
   uint32_t err = PlatError_GetLast();
   FileIO_Unlock(fd);
   FileIO_FreePathName(fd);
   FileIO_InitDescriptor(fd);
   PlatError_SetLast(err);
   switch (err) {
   case ERROR_FILE_NOT_FOUND:
   case ERROR_PATH_NOT_FOUND:
      return FILEIO_FILE_NOT_FOUND;
   case ERROR_ACCESS_DENIED:
   case PLATFILE_ERROR_INVALID_ACCESS:
   case ERROR_WRITE_PROTECT:
      return FILEIO_NO_PERMISSION;
   case ERROR_FILE_EXISTS:
   case ERROR_ALREADY_EXISTS:
      return FILEIO_OPEN_ERROR_EXIST;
   default:
      Log_Message("%s: Unrecognized error code: %u\n", "FileIO_Create", err);
      // Set again because logging may have changed it; callers can then tell cases such as a
      // sharing violation apart, although the result is only FILEIO_ERROR.
      PlatError_SetLast(err);
      return FILEIO_ERROR;
   }
}

FileIOResult
FileIOOpenDirect(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action)
{
   // Goes through FileIO_Create instead of calling FileIOCreateDirect, so an open takes the same
   // entry as a create. The mode of 0 has no effect, as the mode is ignored.
   return FileIO_Create(fd, path, flags, action, 0);
}

bool
FileIO_Reopen(FileIODescriptor *fd)
{
   // A descriptor made by FileIO_DescriptorFromHandle has no name, so it is refused here.
   if (fd->fileName == nullptr || fd->win32 == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   uint32_t access, share, attributes;
   FileIOPlatOpenArgs(fd->flags, &access, &share, &attributes);
   // The disposition is fixed to an existing file, whatever action the first open used. Repeating
   // that action could truncate the replacement or create an empty file.
   PlatFile *handle = PlatFile_Create(fd->fileName, access, share, PLAT_OPEN_EXISTING, attributes);
   if (handle == nullptr) {
      return false;
   }
   /* The handle itself takes the new file, so that copies of the descriptor follow too. */
   if (!PlatFile_TakeOver(fd->win32, handle)) {
      // Until the take-over succeeds the new handle still belongs to this function and must be
      // closed here. The error is kept across that close.
      uint32_t err = PlatError_GetLast();
      PlatFile_Close(handle);
      PlatError_SetLast(err);
      return false;
   }
   return true;
}

// Tears down in the reverse order of the open: statistics, handle, lock, name. The lock goes after
// the handle, so the next holder does not get in while this file is still open, and before the
// name, which unlocking needs. Only a failed handle close is returned, as true; a failed unlock is
// just logged by FileIO_Unlock.
bool
FileIOCloseDirect(FileIODescriptor *fd)
{
   bool failed = false;
   uint32_t err = ERROR_SUCCESS;
   FileIOStats_Detach(fd);   /* reports while the name is still there */
   if (fd->win32 != nullptr && !PlatFile_Close(fd->win32)) {
      failed = true;
      err = PlatError_GetLast();
   }
   fd->win32 = nullptr;
   FileIO_Unlock(fd);
   FileIO_FreePathName(fd);
   FileIO_InitDescriptor(fd);
   if (failed) {
      PlatError_SetLast(err);
   }
   return failed;
}

/* ------------------------------------------------------------------ */
/* Transfers at the file pointer. */

/* The transfers at the file pointer, uncounted (the public forms count them). */
static FileIOResult
FileIOReadAtPointer(FileIODescriptor *fd, void *buffer, size_t count, size_t *actual)
{
   if (count > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   size_t total = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // A short read does not count as the end of the file; only a successful read of 0 bytes does.
   // With count 100, reads of 60 and 40 give success, while 60 and then 0 give
   // FILEIO_READ_ERROR_EOF with *actual 60. A count of 0 succeeds without reading.
   while (total < count) {
      uint32_t got = 0;
      if (!PlatFile_Read(fd->win32, (char *)buffer + total, (uint32_t)(count - total), &got)) {
         // Bytes moved by the failing read are still included in *actual.
         total += got;
         result = FILEIO_ERROR;
         break;
      }
      if (got == 0) {
         result = FILEIO_READ_ERROR_EOF;
         break;
      }
      total += got;
   }
   if (actual != nullptr) {
      *actual = total;
   }
   return result;
}

static FileIOResult
FileIOWriteAtPointer(FileIODescriptor *fd, const void *buffer, size_t count, size_t *actual)
{
   if (count > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   size_t total = 0;
   FileIOResult result = FILEIO_SUCCESS;
   while (total < count) {
      uint32_t put = 0;
      bool ok = PlatFile_Write(fd->win32, (const char *)buffer + total,
                               (uint32_t)(count - total), &put);
      // Added before the test so that a failed write still reports what it got out. A write that
      // succeeds with 0 bytes is treated as an error, since repeating it might never end.
      total += put;
      if (!ok || put == 0) {
         result = FILEIO_ERROR;
         break;
      }
   }
   if (actual != nullptr) {
      *actual = total;
   }
   return result;
}

/* Counts a finished transfer of moved bytes and hands result and moved back. */
static FileIOResult
FileIOCounted(FileIODescriptor *fd, FileIOStatsOp op, FileIOResult result, size_t moved,
              size_t *actual)
{
   // Failed and short transfers are counted as well, with the bytes they did move. The callers
   // pass their own local count, so statistics stay right when the caller gave no actual pointer.
   FileIOStats_Count(fd, op, moved);
   if (actual != nullptr) {
      *actual = moved;
   }
   return result;
}

FileIOResult
FileIO_ReadFull(FileIODescriptor *fd, void *buffer, size_t count, size_t *actual)
{
   size_t moved = 0;
   FileIOResult result = FileIOReadAtPointer(fd, buffer, count, &moved);
   return FileIOCounted(fd, FILEIO_STATS_READ, result, moved, actual);
}

FileIOResult
FileIO_Write(FileIODescriptor *fd, const void *buffer, size_t count, size_t *actual)
{
   size_t moved = 0;
   FileIOResult result = FileIOWriteAtPointer(fd, buffer, count, &moved);
   return FileIOCounted(fd, FILEIO_STATS_WRITE, result, moved, actual);
}

int64_t
FileIO_Seek(const FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin)
{
   uint64_t pos;
   // The origin is passed on as a plain number, so the FileIOSeekOrigin values must keep matching
   // the platform's begin, current and end.
   if (!PlatFile_SetPointer(fd->win32, offset, (uint32_t)origin, &pos)) {
      return -1;
   }
   return (int64_t)pos;
}

int64_t
FileIO_GetSize(const FileIODescriptor *fd)
{
   PlatFileInfo info;
   if (!PlatFile_GetInfo(fd->win32, &info)) {
      return -1;
   }
   return (int64_t)info.fileSize;
}

FileIOResult
FileIO_CheckAccess(const char *path, uint32_t mode)
{
   if (path == nullptr) {
      PlatError_SetLast(PLATFILE_ERROR_INVALID_ADDRESS);
      return FILEIO_ERROR;
   }
   uint32_t attrs = PlatFile_GetAttributes(path);
   if (attrs == PLAT_INVALID_FILE_ATTRIBUTES) {
      return FILEIO_ERROR;
   }
   // The read-only attribute blocks writing for files only; on a directory it is ignored. Other
   // mode bits are not looked at, so they only ask whether the path exists: a read-only file gives
   // FILEIO_ERROR for mode 0x2 but success for 0x1.
   if ((mode & FILEIO_ACCESS_WRITE) != 0 && (attrs & PLAT_FILE_ATTRIBUTE_DIRECTORY) == 0 &&
       (attrs & PLAT_FILE_ATTRIBUTE_READONLY) != 0) {
      return FILEIO_ERROR;
   }
   return FILEIO_SUCCESS;
}

bool
FileIO_Truncate(FileIODescriptor *fd, uint64_t newLength)
{
   uint64_t current;
   // The end of file is set at the file pointer, so the pointer is remembered, moved to the new
   // length and put back. With the pointer at 500 and a new length of 100, the file is cut at 100
   // and the pointer returns to 500, now past the end.
   if (!PlatFile_SetPointer(fd->win32, 0, PLAT_FILE_CURRENT, &current)) {
      return false;
   }
   if (FileIO_Seek(fd, (int64_t)newLength, FILEIO_SEEK_BEGIN) < 0) {
      return false;
   }
   bool ok = PlatFile_SetEndOfFile(fd->win32);
   // Taken before the pointer is restored, because that call may overwrite the error of a failed
   // cut.
   uint32_t err = PlatError_GetLast();
   (void)PlatFile_SetPointer(fd->win32, (int64_t)current, PLAT_FILE_BEGIN, nullptr);
   if (!ok) {
      PlatError_SetLast(err);
   }
   return ok;
}

int
FileIO_Sync(const FileIODescriptor *fd)
{
   return PlatFile_Flush(fd->win32) ? 0 : -1;
}

/* Each entry in turn at the file pointer (FileIO_ReadFull or FileIO_Write). */
static FileIOResult
FileIOVectored(FileIODescriptor *fd, bool isWrite, const FileIOIovec *entries, int numEntries,
               size_t totalSize, size_t *actual)
{
   // Only totalSize is tested against the limit; the entry lengths are not added up here. The
   // caller must pass their exact sum, because that number is reported on success.
   if (totalSize > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   size_t done = 0;
   for (int i = 0; i < numEntries; i++) {
      size_t moved = 0;
      // The uncounted helpers are used so that the whole vector is counted once as READV or
      // WRITEV, not once per entry as a plain read or write.
      FileIOResult result =
         isWrite ? FileIOWriteAtPointer(fd, entries[i].base, entries[i].length, &moved)
                 : FileIOReadAtPointer(fd, entries[i].base, entries[i].length, &moved);
      if (result != FILEIO_SUCCESS) {
         // With entries of 10 and 20 bytes and a second one that stops after 5, both the
         // statistics and *actual get 15.
         FileIOStats_Count(fd, isWrite ? FILEIO_STATS_WRITEV : FILEIO_STATS_READV, done + moved);
         if (actual != nullptr) {
            *actual = done + moved;
         }
         return result;
      }
      done += moved;
   }
   FileIOStats_Count(fd, isWrite ? FILEIO_STATS_WRITEV : FILEIO_STATS_READV, done);
   if (actual != nullptr) {
      *actual = totalSize;
   }
   return FILEIO_SUCCESS;
}

FileIOResult
FileIO_Readv(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
             size_t totalSize, size_t *actual)
{
   return FileIOVectored(fd, false, entries, numEntries, totalSize, actual);
}

FileIOResult
FileIO_Writev(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries,
              size_t totalSize, size_t *actual)
{
   return FileIOVectored(fd, true, entries, numEntries, totalSize, actual);
}

/* ------------------------------------------------------------------ */
/* Positional transfers. */

/*
 * Every entry at its place from offset on. A read that meets the end of
 * the file stops there with 5; the bytes before the end stay in the
 * buffers and are counted in *actual.
 */
static FileIOResult
FileIOPositional(FileIODescriptor *fd, bool isWrite, const FileIOIovec *entries, int numEntries,
                 uint64_t offset, size_t totalSize, size_t *actual)
{
   if (totalSize > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   size_t done = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // Both the running total and the offset advance by the bytes really moved. Reading two entries
   // of 4096 at offset 8192 from a file of 13000 bytes moves 4096, then 712 from offset 12288, and
   // ends with FILEIO_READ_ERROR_EOF and *actual 4808.
   for (int i = 0; i < numEntries; i++) {
      uint32_t moved = 0;
      uint32_t length = entries[i].length;
      bool ok = isWrite ? PlatFile_WriteAt(fd->win32, entries[i].base, length, offset, &moved)
                        : PlatFile_ReadAt(fd->win32, entries[i].base, length, offset, &moved);
      done += moved;
      offset += moved;
      if (!ok) {
         // A read may report the end of the file as a failure with ERROR_HANDLE_EOF instead of a
         // short count. Both forms become FILEIO_READ_ERROR_EOF, so callers need to handle only
         // one.
         result = !isWrite && PlatError_GetLast() == ERROR_HANDLE_EOF ? FILEIO_READ_ERROR_EOF
                                                                      : FILEIO_ERROR;
         break;
      }
      if (moved < length) {
         /* Reads end short only at the end of the file; writes never do. */
         result = isWrite ? FILEIO_ERROR : FILEIO_READ_ERROR_EOF;
         break;
      }
   }
   // Reached from the break paths too, so a partial transfer is counted with the bytes it moved.
   FileIOStats_Count(fd, isWrite ? FILEIO_STATS_PWRITE : FILEIO_STATS_PREAD, done);
   if (actual != nullptr) {
      *actual = done;
   }
   return result;
}

FileIOResult
FileIO_Preadv(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries, uint64_t offset,
              size_t totalSize, size_t *actual)
{
   return FileIOPositional(fd, false, entries, numEntries, offset, totalSize, actual);
}

FileIOResult
FileIO_Pwritev(FileIODescriptor *fd, const FileIOIovec *entries, int numEntries, uint64_t offset,
               size_t totalSize, size_t *actual)
{
   return FileIOPositional(fd, true, entries, numEntries, offset, totalSize, actual);
}

FileIOResult
FileIO_Pread(FileIODescriptor *fd, void *buffer, size_t count, uint64_t offset, size_t *actual)
{
   // Must come before the cast to uint32_t below, which would turn a count of 4294967297 into 1.
   if (count > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   FileIOIovec entry = {buffer, (uint32_t)count};
   return FileIOPositional(fd, false, &entry, 1, offset, count, actual);
}

FileIOResult
FileIO_Pwrite(FileIODescriptor *fd, const void *buffer, size_t count, uint64_t offset,
              size_t *actual)
{
   if (count > FILEIO_MAX_TRANSFER) {
      NOT_IMPLEMENTED();
   }
   // FileIOIovec serves both directions and so holds a non-const pointer. With isWrite true, the
   // buffer is only handed to PlatFile_WriteAt.
   FileIOIovec entry = {const_cast<void *>(buffer), (uint32_t)count};
   return FileIOPositional(fd, true, &entry, 1, offset, count, actual);
}

/* ------------------------------------------------------------------ */
/* Foreign handles and streams. */

FileIODescriptor *
FileIO_DescriptorFromHandle(FileIODescriptor *fd, PlatFile *handle, uint32_t desiredAccess,
                            uint32_t flagsAndAttributes)
{
   // The old contents are overwritten, not released. From here on the descriptor holds the handle,
   // and closing the descriptor closes it.
   FileIO_InitDescriptor(fd);
   fd->win32 = handle;
   if ((desiredAccess & PLAT_GENERIC_READ) != 0) {
      fd->flags |= FILEIO_OPEN_ACCESS_READ;
   }
   if ((desiredAccess & PLAT_GENERIC_WRITE) != 0) {
      fd->flags |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if ((flagsAndAttributes & PLAT_FILE_FLAG_WRITE_THROUGH) != 0) {
      fd->flags |= FILEIO_OPEN_SYNC;
   }
   // Both bits are required because FileIOPlatOpenArgs sets them together for this flag;
   // delete-on-close alone is not translated.
   if ((flagsAndAttributes & PLAT_FILE_FLAG_DELETE_ON_CLOSE) != 0 &&
       (flagsAndAttributes & PLAT_FILE_ATTRIBUTE_HIDDEN) != 0) {
      fd->flags |= FILEIO_OPEN_DELETE_ASAP;
   }
   // The overlapped attribute is not translated back: a handle opened with FILEIO_ASYNCHRONOUS
   // comes out with FILEIO_OPEN_UNBUFFERED alone. The exclusive flags cannot be recovered either,
   // as the share mode is not passed in.
   if ((flagsAndAttributes & PLAT_FILE_FLAG_NO_BUFFERING) != 0) {
      fd->flags |= FILEIO_OPEN_UNBUFFERED;
   }
   FileIOStatsAttach(fd, true, desiredAccess, flagsAndAttributes);
   return fd;
}

FILE *
FileIO_DescriptorToStream(FileIODescriptor *fd, bool textMode)
{
   static const char func[] = "FileIO_DescriptorToStream";

   // The stream closes what it was built on, so it gets a duplicate and the descriptor's own
   // handle survives fclose.
   PlatFile *dup = PlatFile_Duplicate(fd->win32);
   if (dup == nullptr) {
      Log_Message("%s: DuplicateHandle failed: %s.\n", func, Err_LastErrorText());
      return nullptr;
   }
   bool read = (fd->flags & FILEIO_OPEN_ACCESS_READ) != 0;
   bool write = (fd->flags & FILEIO_OPEN_ACCESS_WRITE) != 0;
   // A descriptor with neither access flag falls through to "r".
   const char *streamMode = read && write ? "r+" : write ? "w" : "r";

   // Ownership moves here. Until this succeeds the duplicate is closed with PlatFile_Close;
   // afterwards it belongs to the run-time descriptor, and close(crt) is the only release.
   int crt = PlatFile_ToCrtDescriptor(dup);
   if (crt < 0) {
      Log_Message("%s: _open_osfhandle failed: %s.\n", func, Err_LastErrorText());
      PlatFile_Close(dup);
      return nullptr;
   }
   FILE *stream = textMode ? FileIOOpenTextStream(crt, streamMode) : fdopen(crt, streamMode);
   if (stream == nullptr) {
      // Stream creation reports through errno, which must be carried over before Err_LastErrorText
      // can describe the failure.
      PlatError_SetFromErrno();
      Log_Message("%s: fdopen failed: %s.\n", func, Err_LastErrorText());
      close(crt);
      return nullptr;
   }
   return stream;
}

/*
 * The largest file the volume of path can hold: FAT volumes stop below
 * 4 GB. (The volume facts of the file module will answer this for every
 * file system.)
 */
static bool
FileIOVolumeSupportsSize(const char *path, uint64_t size)
{
   // The converted path is owned here and freed once statfs has run. If the conversion or statfs
   // fails, the volume is taken to support the size, so an unknown volume never refuses a file.
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return true;
   }
   struct statfs fs;
   bool fat = statfs(host, &fs) == 0 && fs.f_type == 0x4d44;   /* MSDOS_SUPER_MAGIC */
   free(host);
   // The FAT limit is 4294967295 bytes, one less than 4 GB: that size is accepted and 4294967296
   // is not.
   return !fat || size <= 0xFFFFFFFFULL;
}

bool
FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t size)
{
   // Sizes up to 134217727 bytes are far below the FAT limit, so the answer is yes without asking
   // the volume.
   if (size <= 0x7FFFFFF) {
      return true;
   }
   // Without a name there is no path to find the volume by, so descriptors built from a foreign
   // handle get yes for every size.
   if (fd->fileName == nullptr) {
      return true;
   }
   return FileIOVolumeSupportsSize(fd->fileName, size);
}

uint64_t
FileIO_GetAllocSize(const FileIODescriptor *fd)
{
   (void)fd;
   NOT_IMPLEMENTED();
   return 0;
}

bool
FileIO_SetAllocSize(const FileIODescriptor *fd, uint64_t size, uint64_t allocSize)
{
   (void)fd;
   (void)size;
   (void)allocSize;
   NOT_IMPLEMENTED();
   return false;
}
