/*
 * fileTree.cpp --
 *
 *    Unlinking, attribute and size queries, the replacing move, file
 *    permissions, and the deletion of directory trees.
 *
 *    A tree is deleted depth first. A symbolic link met on the way is
 *    removed as a link and never followed: following it would delete
 *    whatever it points at, outside the tree (the Windows walk treats a
 *    link to a directory as a directory).
 */
#include "file/fileCopy.h"

#include "file/fileInt.h"
#include "log/log.h"
#include "misc/win32util_misc.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"

#include <cstdlib>

namespace {

/* FILETIMEs between 1601 and 1970. */
const uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

/* Removes one entry of a tree that is no directory: a link, or a file. */
bool
FileDeleteEntry(const char *path, bool link)
{
   if (link) {
      return File_UnlinkNoFollow(path) == 0;
   }
   if (File_Unlink(path) == 0) {
      return true;
   }
   /* A read-only file: make it writable and try once more. */
   File_SetFilePermissions(path, 0x80);
   return File_Unlink(path) == 0;
}

}  // namespace

int
File_Unlink(const char *path)
{
   return FileDeletionRetry(path, false, 0) == 0 ? 0 : -1;
}

int
File_UnlinkNoFollow(const char *path)
{
   return FileDeletionRetry(path, true, 0) == 0 ? 0 : -1;
}

bool
File_DeleteEmptyDirectory(const char *path)
{
   return FileRemoveDirectoryRetry(path, 0) == 0;
}

bool
File_IsFile(const char *path)
{
   FileAttrRecord attrs;
   return FileAttributesRetry(path, 0, &attrs) == 0 && attrs.type != FILE_TYPE_DIRECTORY;
}

int64_t
File_GetModTime(const char *path)
{
   /* From the attributes rather than a 32-bit-size stat, which fails past 2 GB. */
   FileAttrRecord attrs;
   if (FileAttributesRetry(path, 0, &attrs) != 0 || attrs.lastWriteTime < kFileTimeUnixEpoch) {
      return -1;
   }
   return (int64_t)((attrs.lastWriteTime - kFileTimeUnixEpoch) / 10000000);
}

char *
File_GetModTimeText(const char *path)
{
   int64_t time = File_GetModTime(path);
   if (time == -1) {
      return nullptr;
   }
   return W32Util_FormatTime(time, true, true);
}

int64_t
File_GetSize(const char *path)
{
   if (path == nullptr) {
      return -1;
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   if (FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return -1;
   }
   int64_t size = FileIO_GetSize(&fd);
   FileIO_CloseDescriptor(&fd);
   return size;
}

int64_t
File_GetSizeEx(const char *path)
{
   if (path == nullptr) {
      return -1;
   }
   PlatFile *file = PlatFile_Create(path, 0,
                                    PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                       PLAT_FILE_SHARE_DELETE,
                                    PLAT_OPEN_EXISTING, 0);
   if (file == nullptr) {
      return -1;
   }
   PlatFileInfo info;
   bool ok = PlatFile_GetInfo(file, &info);
   uint32_t err = PlatError_GetLast();
   PlatFile_Close(file);
   if (!ok) {
      PlatError_SetLast(err);
      return -1;
   }
   return (int64_t)info.fileSize;
}

bool
File_MoveIntoPlace(const char *target, const char *source)
{
   if (target == nullptr || source == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return PlatFileOps_MoveReplace(source, target);
}

bool
File_SetFilePermissions(const char *path, int mode)
{
   uint32_t attributes = PlatFile_GetAttributes(path);
   if (attributes == PLAT_INVALID_FILE_ATTRIBUTES) {
      Log_Message("FILE: %s: failed to get file attributes, error %u\n", "File_SetFilePermissions",
                  PlatError_GetLast());
      return false;
   }
   if ((mode & 0x80) != 0) {
      attributes &= ~(uint32_t)PLAT_FILE_ATTRIBUTE_READONLY;
   } else {
      attributes |= PLAT_FILE_ATTRIBUTE_READONLY;
   }
   if (!PlatFileOps_SetAttributes(path, attributes)) {
      Log_Message("FILE: %s: failed to modify file attributes, error %u\n",
                  "File_SetFilePermissions", PlatError_GetLast());
      return false;
   }
   return true;
}

bool
File_DeleteDirectoryTree(const char *directory)
{
   if (directory == nullptr) {
      return false;
   }
   /* The directory itself may be a link: it goes, its target stays. */
   uint32_t own = PlatFileOps_GetAttributesNoFollow(directory);
   if (own != PLAT_INVALID_FILE_ATTRIBUTES && (own & PLAT_FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return File_UnlinkNoFollow(directory) == 0;
   }
   int err = FileAttributesRetry(directory, 0, nullptr);
   if (err == CRT_ENOENT || err == CRT_ENOTDIR) {
      return true;
   }
   if (err != 0) {
      return false;
   }
   char **names = nullptr;
   int count = File_ListDir(directory, &names);
   if (count < 0) {
      return false;
   }
   bool ok = true;
   for (int i = 0; i < count; i++) {
      char *path = File_PathJoinSep(directory, names[i]);
      if (path == nullptr) {
         ok = false;
      } else {
         uint32_t attributes = PlatFileOps_GetAttributesNoFollow(path);
         bool link = attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
                     (attributes & PLAT_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
         bool dir = !link && attributes != PLAT_INVALID_FILE_ATTRIBUTES &&
                    (attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0;
         if (dir ? !File_DeleteDirectoryTree(path) : !FileDeleteEntry(path, link)) {
            ok = false;
         }
         free(path);
      }
      free(names[i]);
   }
   free(names);
   if (!File_DeleteEmptyDirectory(directory)) {
      ok = false;
   }
   return ok;
}
