/*
 * platDir.cpp --
 *
 *    RemoveDirectoryW over rmdir, with the Windows answers for the cases
 *    in which the two differ (a plain file, a read-only directory).
 */
#include "platform/platDir.h"
#include "platform/platError.h"
#include "platform/platPath.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Checks the path and what it names before calling rmdir, and turns each failure into a Windows
// error code stored as the last error with a false result.
bool
PlatDir_Remove(const char *path)
{
   if (path == nullptr) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   if (!PlatPath_HasLongPrefix(path) && PlatPath_Utf16Length(path) > PLATPATH_MAX_PATH) {
      PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
      return false;
   }
   char *hostText = PlatPath_ToHost(path);
   if (hostText == nullptr) {
      return false;
   }
   std::string host = hostText;
   free(hostText);
   // Trailing slashes would make lstat follow a symbolic link; a lone root slash stays.
   while (host.size() > 1 && host.back() == '/') {
      host.pop_back();
   }

   struct stat st;
   if (lstat(host.c_str(), &st) != 0) {
      // A missing name is told from a missing parent: for a/b the folder a/ is tested, and a name
      // without a slash counts as having its parent.
      PlatError_SetLast(errno == ENOENT ? (host.find('/') == std::string::npos ||
                                           access(host.substr(0, host.find_last_of('/') + 1).c_str(),
                                                  F_OK) == 0
                                              ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND)
                      : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                      : PlatError_FromErrno(errno));
      return false;
   }
   if (!S_ISDIR(st.st_mode)) {
      PlatError_SetLast(ERROR_DIRECTORY);
      return false;
   }
   // rmdir looks at the parent's write permission, not the directory's own, so a read-only
   // directory has to be refused here.
   if ((st.st_mode & 0222) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   if (rmdir(host.c_str()) != 0) {
      PlatError_SetLast(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                       : errno == ENOENT ? ERROR_FILE_NOT_FOUND
                       : errno == EBUSY ? ERROR_ACCESS_DENIED
                       : PlatError_FromErrno(errno));
      return false;
   }
   return true;
}
