/*
 * file.cpp --
 *
 *    Path text (volume, directory and base name, joining), the directory
 *    operations built on the retrying wrappers, and the choice of the
 *    temporary directory.
 */
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileTraceInt.h"

#include "config/preference.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "platform/platShellFolder.h"
#include "unicode/unicode.h"
#include "user/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

static bool
FileIsSep(char c)
{
   return c == '/' || c == '\\';
}

static char *
FileDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

int
FileFirstSeparator(const char *path, int start)
{
   for (int i = start; i >= 0 && path[i] != '\0'; i++) {
      if (FileIsSep(path[i])) {
         return i;
      }
   }
   return -1;
}

bool
FileNameTooLong(const char *path)
{
   return !Unicode_StartsWith(path, "\\\\?\\") &&
          PlatPath_Utf16Length(path) > PLATPATH_MAX_PATH;
}

/*
 * The three parts of a path: the volume (a drive "X:" or a UNC share
 * "\\server\share") and the directory (up to and with the last separator
 * after the volume); the rest is the base name.
 */
struct FilePathParts {
   std::string volume;
   std::string dir;
   std::string base;
};

static FilePathParts
FileSplitParts(const char *path)
{
   FilePathParts parts;
   if (path == nullptr) {
      return parts;
   }
   std::string p = path;
   size_t volLen = 0;
   if (p.size() >= 2 && p[1] == ':') {
      volLen = 2;
   } else if (p.size() >= 3 && FileIsSep(p[0]) && FileIsSep(p[1])) {
      int serverEnd = FileFirstSeparator(path, 2);
      int shareEnd = serverEnd < 0 ? -1 : FileFirstSeparator(path, serverEnd + 1);
      volLen = shareEnd < 0 ? p.size() : (size_t)shareEnd;
   }
   parts.volume = p.substr(0, volLen);

   size_t last = p.find_last_of("/\\");
   if (last == std::string::npos) {
      /* No separator: what follows the volume ("C:name") is the name. */
      parts.base = p.substr(volLen);
   } else if (last >= volLen) {
      parts.dir = p.substr(volLen, last + 1 - volLen);
      parts.base = p.substr(last + 1);
   }
   /* A last separator inside the volume (a bare share): no directory, no base. */
   return parts;
}

void
File_SplitVolumeDirBase(const char *path, char **volume, char **dir, char **base)
{
   FilePathParts parts = FileSplitParts(path);
   if (volume != nullptr) {
      *volume = FileDup(parts.volume);
   }
   if (dir != nullptr) {
      *dir = FileDup(parts.dir);
   }
   if (base != nullptr) {
      *base = FileDup(parts.base);
   }
}

/* Removes trailing separators, keeping at least one character. */
static void
FileTrimSeparators(std::string *text)
{
   while (text->size() > 1 && FileIsSep(text->back())) {
      text->pop_back();
   }
}

void
File_SplitDirBase(const char *path, char **dir, char **base)
{
   FilePathParts parts = FileSplitParts(path);
   std::string d = parts.volume + parts.dir;
   FileTrimSeparators(&d);
   if (d.size() == 1 && FileIsSep(d[0])) {
      d.clear();
   }
   if (dir != nullptr) {
      *dir = FileDup(d);
   }
   if (base != nullptr) {
      *base = FileDup(parts.base);
   }
}

char *
FileStripDirSeparators(const char *path)
{
   FilePathParts parts = FileSplitParts(path);
   if (!parts.dir.empty() && parts.base.empty()) {
      FileTrimSeparators(&parts.dir);
   }
   return FileDup(parts.volume + parts.dir + parts.base);
}

/* Whether a directory text is written in Windows syntax. */
static bool
FileIsWindowsSyntax(const char *dir)
{
   return strchr(dir, '\\') != nullptr || (dir[0] != '\0' && dir[1] == ':');
}

char *
File_PathJoinSep(const char *dir, const char *name)
{
   std::string out = dir;
   if (out.empty() || !FileIsSep(out.back())) {
      out += FileIsWindowsSyntax(dir) ? '\\' : '/';
   }
   out += name;
   return FileDup(out);
}

char *
File_FullPath(const char *path)
{
   char *full = Win32U_GetFullPathName(path != nullptr ? path : ".");
   if (full == nullptr) {
      Log_Message("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath",
                  path != nullptr ? path : "(null)", (int)PlatError_GetLast());
   }
   return full;
}

bool
FilePathExistsDirect(const char *path)
{
   return FileIO_CheckAccess(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

int
FileDeletePathDirect(const char *path)
{
   int err = FileDeletionRetry(path, false, 0);
   return err == 0 || err == 2 ? 0 : -1;
}

bool
FileIsDirDirect(const char *path)
{
   FileAttrRecord attrs;
   return FileAttributesRetry(path, 0, &attrs) == 0 && attrs.type == FILE_TYPE_DIRECTORY;
}

bool
FileMakeDirectoryDirect(const char *path)
{
   return FileCreateDirectoryRetry(path, 0) == 0;
}

bool
FileEnsureDirectoryDirect(const char *path)
{
   int err = FileCreateDirectoryRetry(path, 0);
   if (err == 17) {
      uint32_t saved = PlatError_GetLast();
      bool isDir = File_IsDir(path);
      PlatError_SetLast(saved);
      return isDir;
   }
   return err == 0;
}

bool
FileCreateDirHierarchyDirect(const char *path)
{
   if (path == nullptr || *path == '\0') {
      return true;
   }
   FilePathParts parts = FileSplitParts(path);
   int start = (int)parts.volume.size();
   if (FileIsSep(path[start])) {
      start++;
   }
   std::string p = path;
   for (int sep = FileFirstSeparator(path, start); sep >= 0;
        sep = FileFirstSeparator(path, sep + 1)) {
      if (sep == 0 || FileIsSep(p[sep - 1])) {
         continue;   /* repeated separators: the prefix was tested already */
      }
      std::string prefix = p.substr(0, sep);
      /*
       * Another process may create the same prefix at the same time: what
       * counts is that it is a directory afterwards.
       */
      if (!File_IsDir(prefix.c_str()) && !File_EnsureDirectory(prefix.c_str())) {
         return false;
      }
   }
   return File_IsDir(path) || File_EnsureDirectory(path);
}

int
File_ListDir(const char *dir, char ***names)
{
   return FileListDirectoryRetry(dir, 0, names);
}

/* ------------------------------------------------------------------ */
/* The temporary directory. */

/*
 * The candidate as an accepted temporary directory (expanded, writable,
 * without one trailing separator), or NULL.
 */
static char *
FileTmpDirCandidate(const char *candidate)
{
   if (candidate == nullptr || *candidate == '\0') {
      return nullptr;
   }
   char *expanded = Util_ExpandString(candidate);
   if (expanded == nullptr) {
      return nullptr;
   }
   if (!FileIsWritableDir(expanded)) {
      free(expanded);
      return nullptr;
   }
   size_t n = strlen(expanded);
   if (n > 1 && FileIsSep(expanded[n - 1])) {
      expanded[n - 1] = '\0';
   }
   return expanded;
}

char *
File_GetTmpDir(bool usePref)
{
   char *dir = nullptr;

   if (usePref) {
      char *pref = Preference_GetStringValue("tmpDirectory", nullptr);
      dir = FileTmpDirCandidate(pref);
      free(pref);
      if (dir != nullptr) {
         return dir;
      }
   }

   char *system = Win32U_GetTempPath();
   dir = FileTmpDirCandidate(system);
   free(system);
   if (dir != nullptr) {
      return dir;
   }

   char *local = nullptr;
   if (Win32U_SHGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                              &local) == 0 && local != nullptr) {
      char *temp = File_PathJoinSep(local, "Temp");
      if (temp != nullptr) {
         (void)FileCreateDirectoryRetry(temp, 0);   /* "already exists" is fine */
         dir = FileTmpDirCandidate(temp);
         free(temp);
      }
   }
   free(local);
   if (dir != nullptr) {
      return dir;
   }

   Log_Message("FILE: %s: Couldn't get a temporary directory\n", "File_GetTmpDir");
   return nullptr;
}

bool
File_SyncDirectoryOf(const char *path)
{
   const char *slash = strrchr(path, '/');
   std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
   int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool synced = fsync(fd) == 0;
   int err = errno;
   close(fd);
   errno = err;
   return synced;
}
