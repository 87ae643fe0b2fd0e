/*
 * platRoot.cpp --
 *
 *    The machine root directory.
 */
#include "platform/platRoot.h"
#include "platform/platError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static std::string
PlatRootDir(void)
{
   const char *root = getenv("PELQAR_ROOT");
   if (root != nullptr && *root != '\0') {
      return root;
   }
   const char *xdg = getenv("XDG_DATA_HOME");
   if (xdg != nullptr && *xdg != '\0') {
      return std::string(xdg) + "/pelqar-root";
   }
   const char *home = getenv("HOME");
   return std::string(home != nullptr && *home != '\0' ? home : "/tmp") +
          "/.local/share/pelqar-root";
}

/* Creates dir and its missing parents; true when it is a directory afterwards. */
static bool
PlatRootMakeDirs(const std::string &dir, mode_t mode)
{
   struct stat st;
   if (stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
         return true;
      }
      PlatError_SetLast(ERROR_ALREADY_EXISTS);
      return false;
   }
   size_t slash = dir.find_last_of('/');
   if (slash != std::string::npos && slash > 0 &&
       !PlatRootMakeDirs(dir.substr(0, slash), 0755)) {
      return false;
   }
   if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

static char *
PlatRootDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

char *
PlatRoot_Get(void)
{
   std::string dir = PlatRootDir();
   if (!PlatRootMakeDirs(dir, 0700)) {
      return nullptr;
   }
   return PlatRootDup(dir);
}

char *
PlatRoot_Path(const char *relative)
{
   std::string dir = PlatRootDir();
   if (relative != nullptr && *relative != '\0') {
      dir += '/';
      dir += relative;
   }
   return PlatRootDup(dir);
}

char *
PlatRoot_EnsureDir(const char *relative)
{
   std::string root = PlatRootDir();
   if (!PlatRootMakeDirs(root, 0700)) {
      return nullptr;
   }
   std::string dir = root;
   if (relative != nullptr && *relative != '\0') {
      dir += '/';
      dir += relative;
      if (!PlatRootMakeDirs(dir, 0755)) {
         return nullptr;
      }
   }
   return PlatRootDup(dir);
}
