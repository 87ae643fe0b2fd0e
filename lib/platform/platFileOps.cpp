/*
 * platFileOps.cpp --
 *
 *    Attributes set and read without following links, and the replacing
 *    rename, over chmod, lstat and rename.
 */
#include "platform/platFileOps.h"

#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platHostPathInt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

/* 2 when the name is missing, 3 when a directory on the way is. */
uint32_t
PlatFileOpsLookupError(int err)
{
   // ENOTDIR arises when a name on the way is a file, as in a/x with a plain file a; it is
   // reported as a missing path.
   return err == ENOTDIR ? ERROR_PATH_NOT_FOUND : PlatError_FromErrno(err);
}

}  // namespace

// stat and chmod both follow a symbolic link, so the mode read and changed is the target's.
bool
PlatFileOps_SetAttributes(const char *path, uint32_t attributes)
{
   std::string host = PlatHostPathOf(path);
   if (host.empty()) {
      return false;
   }
   struct stat st;
   if (stat(host.c_str(), &st) != 0) {
      PlatError_SetLast(PlatFileOpsLookupError(errno));
      return false;
   }
   // Setting turns 0644 into 0444; clearing turns 0444 into 0644. A mode with some write bit, such
   // as 0464, stays as it is when cleared.
   mode_t mode = st.st_mode & 07777;
   if ((attributes & PLAT_FILE_ATTRIBUTE_READONLY) != 0) {
      mode &= ~(mode_t)0222;
   } else if ((mode & 0222) == 0) {
      mode |= 0200;
   }
   // With nothing to change chmod is not called, so a caller who does not own the file still
   // succeeds.
   if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

uint32_t
PlatFileOps_GetAttributesNoFollow(const char *path)
{
   std::string host = PlatHostPathOf(path);
   if (host.empty()) {
      return PLAT_INVALID_FILE_ATTRIBUTES;
   }
   struct stat st;
   if (lstat(host.c_str(), &st) != 0) {
      PlatError_SetLast(PlatFileOpsLookupError(errno));
      return PLAT_INVALID_FILE_ATTRIBUTES;
   }
   if (S_ISLNK(st.st_mode)) {
      struct stat target;
      // stat fails for a dangling link, which is then reported as a plain reparse point.
      bool dir = stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      return PLAT_FILE_ATTRIBUTE_REPARSE_POINT | (dir ? (uint32_t)PLAT_FILE_ATTRIBUTE_DIRECTORY : 0u);
   }
   uint32_t attributes = S_ISDIR(st.st_mode) ? PLAT_FILE_ATTRIBUTE_DIRECTORY
                                             : PLAT_FILE_ATTRIBUTE_ARCHIVE;
   if ((st.st_mode & 0222) == 0) {
      attributes |= PLAT_FILE_ATTRIBUTE_READONLY;
   }
   return attributes;
}

bool
PlatFileOps_MoveReplace(const char *from, const char *to)
{
   std::string hostFrom = PlatHostPathOf(from);
   // The second path is converted only if the first was accepted; an empty result means refusal.
   std::string hostTo = hostFrom.empty() ? "" : PlatHostPathOf(to);
   if (hostFrom.empty() || hostTo.empty()) {
      return false;
   }
   struct stat target;
   // rename itself would replace an empty directory when from is a directory, so this case is
   // refused first.
   if (stat(hostTo.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   if (rename(hostFrom.c_str(), hostTo.c_str()) != 0) {
      int err = errno;
      PlatError_SetLast(err == EXDEV ? ERROR_NOT_SAME_DEVICE : PlatFileOpsLookupError(err));
      return false;
   }
   return true;
}

bool
PlatFileOps_GetBinaryType(const char *path, uint32_t *type)
{
   std::string host = PlatHostPathOf(path);
   if (host.empty()) {
      return false;
   }
   FILE *file = fopen(host.c_str(), "rb");
   if (file == nullptr) {
      PlatError_SetLast(PlatFileOpsLookupError(errno));
      return false;
   }
   /* "MZ", the PE header's offset at 0x3C, then "PE\0\0", the file header (20 bytes), the magic. */
   uint8_t dos[64];
   uint8_t pe[26];
   bool image = false;
   uint16_t magic = 0;
   if (fread(dos, 1, sizeof dos, file) == sizeof dos && dos[0] == 'M' && dos[1] == 'Z') {
      // Little-endian: bytes 80 00 00 00 give 0x80. The cast keeps a top byte of 0x80 or more from
      // being shifted into an int's sign bit.
      uint32_t offset = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | (uint32_t)dos[0x3F] << 24;
      if (offset < 0x7FFFFFFF && fseek(file, (long)offset, SEEK_SET) == 0 &&
          fread(pe, 1, sizeof pe, file) == sizeof pe && pe[0] == 'P' && pe[1] == 'E' &&
          pe[2] == 0 && pe[3] == 0) {
         // 4 bytes of signature and 20 of file header put the magic at 24, hence the 26 bytes
         // read; 0B 02 gives 0x20B.
         magic = (uint16_t)(pe[24] | pe[25] << 8);
         image = magic == 0x10B || magic == 0x20B;
      }
   }
   fclose(file);
   if (!image) {
      PlatError_SetLast(PLAT_ERROR_BAD_EXE_FORMAT);
      return false;
   }
   *type = magic == 0x10B ? PLAT_SCS_32BIT_BINARY : PLAT_SCS_64BIT_BINARY;
   return true;
}
