/*
 * fileVolume.cpp --
 *
 *    Volume facts of a path: root, free space, identifier, sector size,
 *    and the largest file its file system can hold. The platform names
 *    this host's file systems as Windows would (platform/platVolume.h):
 *    the common Linux ones "NTFS", vfat "FAT32".
 */
#include "file/fileVolume.h"
#include "file/fileVolumeInt.h"

#include "file/file.h"
#include "platform/platVolume.h"
#include "string/str.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

const uint64_t kDefaultMaxFileSize = 0x7FFFFFFF;
const uint64_t kNtfsMaxFileSize = 0xFFFFFFF0000ull;   /* 16 TB - 64 KB */
const uint64_t kFatMaxFileSize = 0xFFFFFFFF;
const uint32_t kUncNtfsFlags =
   PLAT_FILE_UNICODE_ON_DISK | PLAT_FILE_PERSISTENT_ACLS | PLAT_FILE_FILE_COMPRESSION;
const uint32_t kCdromSectorSize = 2048;

bool
FileVolumeIsSep(char c)
{
   return c == '\\' || c == '/';
}

bool
FileVolumeIsUnc(const char *path)
{
   return path[0] == '\\' && path[1] == '\\';
}

}  // namespace

char *
File_GetVolumeRoot(const char *path)
{
   return path != nullptr ? PlatVolume_GetPathName(path) : nullptr;
}

static uint64_t (*freeSpaceHook)(const char *path);

void
File_SetFreeSpaceHook(uint64_t (*hook)(const char *path))
{
   freeSpaceHook = hook;
}

uint64_t
File_GetFreeSpace(const char *path)
{
   if (freeSpaceHook != nullptr) {
      return freeSpaceHook(path);
   }
   char *root = File_GetVolumeRoot(path);
   if (root == nullptr) {
      return UINT64_MAX;
   }
   uint64_t available = 0;
   bool ok = PlatVolume_GetFreeSpaceEx(root, &available, nullptr, nullptr);
   free(root);
   return ok ? available : UINT64_MAX;
}

char *
File_GetVolumeId(const char *path)
{
   char *root = File_GetVolumeRoot(path);
   if (root == nullptr || FileVolumeIsUnc(root)) {
      return root;
   }
   PlatVolumeInfo info;
   bool ok = PlatVolume_GetInformation(root, &info);
   free(root);
   return ok ? Str_FormatAlloc(nullptr, "%d", (int)info.serialNumber) : nullptr;
}

bool
FileSupportsFileSizeOn(const char *fileSystemName, uint32_t flags, bool uncRoot, uint64_t size)
{
   if (strcasecmp(fileSystemName, "NTFS") == 0) {
      if (uncRoot && (flags & kUncNtfsFlags) != kUncNtfsFlags) {
         return size <= kDefaultMaxFileSize;
      }
      return size <= kNtfsMaxFileSize;
   }
   if (strcasecmp(fileSystemName, "FAT") == 0 || strcasecmp(fileSystemName, "FAT32") == 0) {
      return size <= kFatMaxFileSize;
   }
   return size <= kDefaultMaxFileSize;
}

bool
File_SupportsFileSize(const char *path, uint64_t size)
{
   char *root = File_GetVolumeRoot(path);
   if (root == nullptr) {
      return size <= kDefaultMaxFileSize;
   }
   PlatVolumeInfo info;
   bool ok = PlatVolume_GetInformation(root, &info);
   bool unc = FileVolumeIsUnc(root);
   free(root);
   if (!ok) {
      return size <= kDefaultMaxFileSize;
   }
   return FileSupportsFileSizeOn(info.fileSystemName, info.fileSystemFlags, unc, size);
}

bool
File_SupportsLargeFiles(const char *path)
{
   return File_SupportsFileSize(path, 1ull << 32);
}

bool
File_GetSectorSize(const char *path, uint32_t *bytesPerSector)
{
   if (path == nullptr || *path == '\0') {
      return false;
   }
   std::string withSep = path;
   if (!FileVolumeIsSep(withSep.back())) {
      withSep += "\\";
   }
   if (PlatVolume_GetDriveType(withSep.c_str()) == PLAT_DRIVE_CDROM) {
      *bytesPerSector = kCdromSectorSize;
      return true;
   }

   /* A device path stands for the current directory's volume. */
   bool device = strncmp(path, "\\\\.\\", 4) == 0;
   char *full = File_FullPath(device ? nullptr : withSep.c_str());
   if (full == nullptr) {
      return false;
   }
   std::string root = full;
   free(full);
   if (root.size() >= 3 && root[1] == ':' && FileVolumeIsSep(root[2])) {
      root.resize(3);
   } else if (FileVolumeIsUnc(root.c_str())) {
      /* Up to the separator that ends the share name, the fourth. */
      int seps = 0;
      size_t i = 0;
      for (; i < root.size() && seps < 4; i++) {
         seps += FileVolumeIsSep(root[i]) ? 1 : 0;
      }
      if (seps < 4) {
         return false;
      }
      root.resize(i);
   } else {
      /* A host path: the mount point that holds it. */
      char *mount = PlatVolume_GetPathName(root.c_str());
      if (mount == nullptr) {
         return false;
      }
      root = mount;
      free(mount);
   }
   uint32_t sector = 0;
   if (!PlatVolume_GetFreeSpace(root.c_str(), nullptr, &sector, nullptr, nullptr)) {
      return false;
   }
   *bytesPerSector = sector;
   return true;
}
