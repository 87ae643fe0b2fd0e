/*
 * fileIO.cpp --
 *
 *    The parts of the FileIO layer that do not depend on the platform: the
 *    descriptor's path and lock, and the result messages.
 */
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLock.h"

#include "log/log.h"
#include "platform/crt.h"

#include <cstdlib>
#include <cstring>

// FileIO_MsgError indexes this table directly by FileIOResult, so the strings must stay in the
// order of the enum. A new code needs its string at the same position; otherwise lookups return a
// null pointer or the wrong text.
static const char *const fileIOMessages[FILEIO_ERROR_LAST] = {
   "@&!*@*@(msg.fileio.success)Success",
   "@&!*@*@(msg.fileio.cancel)The operation was canceled by the user",
   "@&!*@*@(msg.fileio.generic)Generic error",
   "@&!*@*@(msg.fileio.exists)The file already exists",
   "@&!*@*@(msg.fileio.lock)Failed to lock the file",
   "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
   "@&!*@*@(msg.fileio.notfound)Could not find the file",
   "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file",
   "@&!*@*@(msg.fileio.namelong)The file name is too long",
   "@&!*@*@(msg.fileio.fBig)The file is too large",
   "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
   "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};

static const char fileIOUnknown[] = "@&!*@*@(msg.fileio.unknown)Unknown error";

// Nothing is freed here, so a name, lock or handle still held by the descriptor must be released
// first.
void
FileIO_InitDescriptor(FileIODescriptor *fd)
{
   memset(fd, 0, sizeof *fd);
}

const char *
FileIO_MsgError(FileIOResult result)
{
   // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused,
   // as is 12.
   if ((unsigned)result >= FILEIO_ERROR_LAST) {
      Log_Message("FileIO_MsgError was passed bad code %d\n", (int)result);
      return fileIOUnknown;
   }
   return fileIOMessages[result];
}

const char *
FileIO_ResultText(FileIOResult result)
{
   const char *text = FileIO_MsgError(result);
   // The marker is 8 characters long and the identifier ends at the first ')'. For result 5 the
   // returned pointer starts at "Tried to read", inside the static string, so callers must not
   // free it.
   if (strncmp(text, "@&!*@*@(", 8) == 0) {
      const char *close = strchr(text, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}

void
FileIO_SetPathName(FileIODescriptor *fd, const char *path)
{
   // The old name goes before the new one is copied, so path must not point into fd->fileName. The
   // descriptor must have been initialized, because free takes whatever pointer is there.
   free(fd->fileName);
   fd->fileName = path != nullptr ? strdup(path) : nullptr;
}

void
FileIO_FreePathName(FileIODescriptor *fd)
{
   free(fd->fileName);
   fd->fileName = nullptr;
}

FileIOResult
FileIO_Lock(FileIODescriptor *fd, uint32_t flags)
{
   if ((flags & FILEIO_OPEN_LOCK) == 0) {
      return FILEIO_SUCCESS;
   }
   // A null token with err still 0 means the wait ran out, which is why 0 is a failure case in the
   // switch below.
   int err = 0;
   bool readOnly = (flags & FILEIO_OPEN_ACCESS_WRITE) == 0;
   fd->lockToken = FileLock_Lock(fd->fileName, readOnly, 2500, &err);
   if (fd->lockToken != nullptr) {
      return FILEIO_SUCCESS;
   }
   Log_Message("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName,
               err == 0 ? "Lock timed out" : FileErrorText(err));
   switch (err) {
   case 0:
   case CRT_EROFS:
      return FILEIO_LOCK_FAILED;
   case CRT_ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case CRT_EACCES:
      return FILEIO_NO_PERMISSION;
   case CRT_ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   default:
      return FILEIO_ERROR;
   }
}

FileIOResult
FileIO_Unlock(FileIODescriptor *fd)
{
   if (fd->lockToken == nullptr) {
      return FILEIO_SUCCESS;
   }
   int err = FileLock_Unlock(fd->fileName, fd->lockToken);
   // The token is dropped even when unlocking failed, so a second call finds nothing to release
   // and returns success.
   fd->lockToken = nullptr;
   if (err != 0) {
      Log_Message("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName,
                  FileErrorText(err));
      return FILEIO_ERROR;
   }
   return FILEIO_SUCCESS;
}
