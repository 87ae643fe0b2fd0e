/*
 * fileAccess.cpp --
 *
 *    Access checks of existing files by opening them with the rights
 *    asked for.
 */
#include "file/file.h"

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

/* Rights of a Windows access mask that ask to change the file. */
constexpr uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000100 |
                                  0x00010000 | 0x40000000;
/* Rights that ask to read it. */
constexpr uint32_t kReadRights = 0x00000001 | 0x00000008 | 0x00000080 | 0x80000000;

}  // namespace

bool
File_IsAccessAllowed(const char *path, uint32_t accessMask, void *token)
{
   if (token != nullptr) {
      Log_Message("%s: checks for another user are not supported (\"%s\").\n",
                  "File_IsAccessAllowed", path);
      return false;
   }
   uint32_t access = 0;
   if ((accessMask & kWriteRights) != 0) {
      access |= PLAT_GENERIC_WRITE;
   }
   if ((accessMask & kReadRights) != 0) {
      access |= PLAT_GENERIC_READ;
   }
   PlatFile *file = PlatFile_Create(path, access,
                                    PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE | PLAT_FILE_SHARE_DELETE,
                                    PLAT_OPEN_EXISTING, 0);
   if (file == nullptr) {
      return PlatError_GetLast() == ERROR_SHARING_VIOLATION;
   }
   PlatFile_Close(file);
   return true;
}
