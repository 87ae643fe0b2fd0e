/*
 * fileQuery.cpp --
 *
 *    Queries of a path that the VM process adds to the file layer: sizes
 *    by name and by directory search, whether a path lies on a remote
 *    volume, the current directory of a drive and the attribute mode.
 */
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileTraceInt.h"

#include "log/log.h"
#include "misc/mem.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platVolume.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int64_t
FileGetSizeByNameDirect(const char *path)
{
   return path == nullptr ? -1 : File_GetSizeEx(path);
}

int64_t
File_GetSizeBySearch(const char *path)
{
   if (path == nullptr) {
      return -1;
   }
   PlatFindData data;
   uint32_t err = 0;
   PlatFind *find = FileFindFirstRetry("File_GetSizeBySearch", path, 0, &data, &err);
   if (find == nullptr) {
      return -1;
   }
   PlatPath_FindClose(find);
   return (int64_t)data.fileSize;
}

/*
 * A path is remote when it is a network path ("\\server\share") or lies on
 * a volume the platform reports as a remote drive. The volume is the
 * drive ("X:") for a path in Windows syntax; a host path ('/' separated)
 * has no drive, so its volume is the host volume that holds it.
 */
bool
FileIsRemoteDirect(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   /* Physical drives ("\\.\PhysicalDriveN") share the network prefix but are local. */
   static const char physical[] = "\\\\.\\PhysicalDrive";
   if (strncasecmp(path, physical, sizeof physical - 1) == 0) {
      return false;
   }
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return false;
   }
   bool remote = false;
   const char *colon = strchr(full, ':');
   if (strncmp(full, "\\\\", 2) == 0 || strncmp(full, "//", 2) == 0) {
      remote = true;
   } else if (colon != nullptr) {
      std::string root(full, (size_t)(colon - full) + 1);
      root += '\\';
      remote = PlatVolume_GetDriveType(root.c_str()) == PLAT_DRIVE_REMOTE;
   } else if (full[0] == '/') {
      char *root = PlatVolume_GetPathName(full);
      remote = root != nullptr && PlatVolume_GetDriveType(root) == PLAT_DRIVE_REMOTE;
      free(root);
   } else {
      Log_Warning("FILE: File_IsRemote: \"%s\" names no volume.\n", full);
   }
   free(full);
   return remote;
}

/*
 * The platform keeps no current directory per drive: a drive's is the
 * process's when that lies on the drive, else the drive's root.
 */
char *
File_GetDriveCwd(const char *path)
{
   int drive = 0;
   if (path != nullptr && isalpha((unsigned char)path[0])) {
      drive = toupper((unsigned char)path[0]) - 'A' + 1;
   }
   char *cwd = PlatPath_GetFullPathName(".");
   if (drive != 0) {
      char root[4] = {(char)('A' + drive - 1), ':', '\\', '\0'};
      char *hostRoot = PlatPath_ToHost(root);
      bool onDrive = false;
      if (cwd != nullptr && hostRoot != nullptr) {
         size_t n = strlen(hostRoot);
         while (n > 1 && hostRoot[n - 1] == '/') {
            n--;
         }
         onDrive = strncmp(cwd, hostRoot, n) == 0 && (cwd[n] == '\0' || cwd[n] == '/');
      }
      if (hostRoot == nullptr) {
         Log_Warning("FILE: File_GetDriveCwd: no current directory for drive %d.\n", drive);
      }
      bool known = hostRoot != nullptr;
      free(hostRoot);
      if (known && !onDrive) {
         free(cwd);
         return Mem_StrdupOrDie(-1, root, __FILE__, __LINE__);
      }
   }
   if (cwd == nullptr) {
      Log_Message("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath", "", errno);
   }
   return cwd;
}

bool
File_GetAttributeMode(const char *path, uint32_t *mode)
{
   FileAttrRecord attrs;
   if (FileAttributesRetry(path, 0, &attrs) != 0) {
      return false;
   }
   *mode = attrs.mode;
   if (FileIO_CheckAccess(path, FILEIO_ACCESS_EXEC) != FILEIO_SUCCESS) {
      *mode |= 0x40;
   }
   return true;
}
