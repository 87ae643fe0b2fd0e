/*
 * utilWin32.cpp --
 *
 *    The process's safe temporary directory: "<temp>/pelqar-<user>" when
 *    that is (or can be made) safe, else an existing safe
 *    "<temp>/pelqar-<user>-*", else a new "<temp>/pelqar-<user>-<random>".
 *    The choice is cached for the life of the process and checked again
 *    on every call, all under one process-wide mutex.
 */
#include "user/util.h"
#include "user/utilInt.h"
#include "user/w32util.h"

#include "file/file.h"
#include "log/log.h"
#include "misc/random.h"
#include "misc/win32u.h"
#include "platform/platPath.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

enum {
   UTIL_MAX_USER_NAME_SAFE = 256,
   UTIL_MAX_CREATE_ATTEMPTS = 251,
};

static const char utilSafeDirPrefix[] = "pelqar";

static std::mutex utilSafeTmpLock;
static char *utilSafeTmpDir;   /* guarded by utilSafeTmpLock */

bool
UtilAcceptSafeDirectory(const char *path, bool volumeKeepsAcls)
{
   if (!volumeKeepsAcls) {
      return File_EnsureDirectory(path);
   }
   if (!File_PathExists(path)) {
      return W32Util_MakeSafeDirectory(path);
   }
   return W32Util_IsDirectorySafe(path);
}

static bool
UtilAcceptCandidate(const char *path)
{
   return UtilAcceptSafeDirectory(path, W32Util_DoesVolumeSupportAcls(path));
}

/* The first acceptable existing "<tmp>/pelqar-<user>-*", in listing order. */
static char *
UtilFindExistingSafeTmpDir(const char *tmpDir, const char *user)
{
   char *name = Str_FormatAlloc(nullptr, "%s-%s-*", utilSafeDirPrefix, user);
   char *pattern = name != nullptr ? File_PathJoinSep(tmpDir, name) : nullptr;
   free(name);
   if (pattern == nullptr) {
      Log_Message("%s: Out of memory error.\n", "UtilFindExistingSafeTmpDir");
      return nullptr;
   }

   char *found = nullptr;
   PlatFindData data;
   PlatFind *find = Win32U_FindFirstFile(pattern, &data);
   free(pattern);
   if (find == nullptr) {
      return nullptr;
   }
   do {
      if ((data.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) == 0) {
         continue;
      }
      char *entry = Unicode_AllocWithUTF16(data.fileName);
      char *path = entry != nullptr ? File_PathJoinSep(tmpDir, entry) : nullptr;
      free(entry);
      if (path == nullptr) {
         Log_Message("%s: Out of memory error.\n", "UtilFindExistingSafeTmpDir");
         break;
      }
      if (UtilAcceptCandidate(path)) {
         found = path;
         break;
      }
      free(path);
   } while (PlatPath_FindNext(find, &data));
   PlatPath_FindClose(find);
   return found;
}

/* A new "<tmp>/pelqar-<user>-<random>", at most UTIL_MAX_CREATE_ATTEMPTS tries. */
static char *
UtilCreateSafeTmpDir(const char *tmpDir, const char *user)
{
   static const char fn[] = "UtilCreateSafeTmpDir";
   for (int attempt = 0; attempt < UTIL_MAX_CREATE_ATTEMPTS; attempt++) {
      uint32_t number;
      if (!Random_Crypto(sizeof number, &number)) {
         Log_Message("%s: Call to Random_Crypto failed.\n", fn);
         return nullptr;
      }
      char *name = Str_FormatAlloc(nullptr, "%s-%s-%u", utilSafeDirPrefix, user, number);
      char *path = name != nullptr ? File_PathJoinSep(tmpDir, name) : nullptr;
      free(name);
      if (path == nullptr) {
         Log_Message("%s: malloc failure.\n", fn);
         return nullptr;
      }
      if (UtilAcceptCandidate(path)) {
         return path;
      }
      free(path);
   }
   Log_Message("%s: Failed to create a safe temporary directory, path \"%s\". The maximum "
               "number of attempts was exceeded.\n", fn, tmpDir);
   return nullptr;
}

char *
Util_GetSafeTmpDir(bool secure)
{
   static const char fn[] = "Util_GetSafeTmpDir";
   std::lock_guard<std::mutex> guard(utilSafeTmpLock);

   if (utilSafeTmpDir != nullptr && UtilAcceptCandidate(utilSafeTmpDir)) {
      return strdup(utilSafeTmpDir);
   }

   char *tmpDir = File_GetTmpDir(secure);
   if (tmpDir == nullptr) {
      Log_Message("%s: File_GetUnsafeTmpDir failed.\n", fn);
      return nullptr;
   }
   char *user = Win32U_GetUserName();
   if (user == nullptr || strlen(user) > UTIL_MAX_USER_NAME_SAFE) {
      Log_Message("%s: GetUserName failed.\n", fn);
      free(user);
      free(tmpDir);
      return nullptr;
   }

   char *dir = nullptr;
   char *name = Str_FormatAlloc(nullptr, "%s-%s", utilSafeDirPrefix, user);
   char *candidate = name != nullptr ? File_PathJoinSep(tmpDir, name) : nullptr;
   free(name);
   if (candidate == nullptr) {
      Log_Message("%s: Out of memory error.\n", fn);
   } else if (UtilAcceptCandidate(candidate)) {
      dir = candidate;
      candidate = nullptr;
   } else {
      dir = UtilFindExistingSafeTmpDir(tmpDir, user);
      if (dir == nullptr) {
         dir = UtilCreateSafeTmpDir(tmpDir, user);
      }
   }
   free(candidate);
   free(user);
   free(tmpDir);
   if (dir == nullptr) {
      return nullptr;
   }

   free(utilSafeTmpDir);
   utilSafeTmpDir = dir;
   return strdup(dir);
}
