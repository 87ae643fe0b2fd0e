/*
 * filePathUtil.cpp --
 *
 *    Comparable path forms, the name and extension path builders, full
 *    paths and drive letters, search paths, and file identity.
 *
 *    Separators: the system builds these paths with '\'. Here paths are
 *    joined with File_PathJoinSep, so a path built onto a directory in
 *    Windows syntax keeps '\' and one built onto a host directory uses
 *    '/' (docs/platform.md, "Paths"). A host absolute name (leading '/')
 *    counts as absolute beside drive and UNC names.
 */
#include "file/filePathUtil.h"

#include "file/file.h"
#include "log/log.h"
#include "misc/win32util_misc.h"
#include "platform/platCodePage.h"
#include "platform/platCodePageComposite.h"
#include "platform/platFile.h"
#include "platform/platPath.h"
#include "platform/platVolume.h"
#include "string/str.h"
#include "unicode/unicode.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool
FilePathIsSep(char c)
{
   return c == '\\' || c == '/';
}

static bool
FilePathIsLetter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool
File_HasDriveOrUncPrefix(const char *path)
{
   if (path == nullptr || path[0] == '\0' || path[1] == '\0') {
      return false;
   }
   return (FilePathIsLetter(path[0]) && path[1] == ':' && FilePathIsSep(path[2])) ||
          (path[0] == '\\' && path[1] == '\\');
}

char *
File_GetComparablePath(const char *path)
{
   if (path == nullptr || *path == '\0') {
      return nullptr;
   }
   bool copyAsIs = FilePathIsSep(path[0]) && FilePathIsSep(path[1]) &&
                   (path[0] == '\\' || path[1] == '\\');
   if (!copyAsIs && FilePathIsLetter(path[0]) && path[1] == ':') {
      char root[4] = {path[0], ':', '\\', '\0'};
      copyAsIs = PlatVolume_GetDriveType(root) == PLAT_DRIVE_REMOTE;
   }
   if (copyAsIs) {
      return strdup(path);
   }
   return W32Util_RobustGetLongPath(path);
}

char *
File_GetComparablePathFolded(const char *path)
{
   char *comparable = File_GetComparablePath(path);
   if (comparable == nullptr) {
      return nullptr;
   }
   char *folded = Unicode_FoldCase(comparable);
   free(comparable);
   return folded;
}

char *
File_GetComparablePathAnsi(const char *path)
{
   char *comparable = File_GetComparablePath(path);
   if (comparable == nullptr) {
      return nullptr;
   }
   size_t units = PlatPath_Utf16Length(comparable);
   std::vector<char16_t> wide(units + 1);
   PlatPath_Utf8ToUtf16(comparable, strlen(comparable), wide.data(), wide.size());
   free(comparable);

   int size = PlatCodePage_WideCharToMultiByteComposite(PLAT_CP_ACP, wide.data(), -1, nullptr, 0);
   if (size <= 0) {
      return nullptr;
   }
   char *ansi = static_cast<char *>(malloc(static_cast<size_t>(size)));
   if (ansi == nullptr) {
      return nullptr;
   }
   if (PlatCodePage_WideCharToMultiByteComposite(PLAT_CP_ACP, wide.data(), -1, ansi, size) <= 0) {
      free(ansi);
      return nullptr;
   }
   return ansi;
}

/*
 * leaf put in the directory dir that File_SplitDirBase gave for path. An
 * empty or "." directory gives the leaf alone, except that the root of a
 * path that began with one separator stays in front of it (the split
 * turns a lone root separator into "").
 */
static char *
FilePathInDirectory(const char *path, const std::string &dir, const std::string &leaf)
{
   if (dir.empty() && FilePathIsSep(path[0]) && !FilePathIsSep(path[1])) {
      return File_PathJoinSep(std::string(1, path[0]).c_str(), leaf.c_str());
   }
   if (dir.empty() || dir == ".") {
      return strdup(leaf.c_str());
   }
   return File_PathJoinSep(dir.c_str(), leaf.c_str());
}

/* The directory and base name of path, as strings. */
static void
FilePathSplit(const char *path, std::string *dir, std::string *base)
{
   char *dirPart = nullptr;
   char *basePart = nullptr;
   File_SplitDirBase(path, &dirPart, &basePart);
   *dir = dirPart != nullptr ? dirPart : "";
   *base = basePart != nullptr ? basePart : "";
   free(dirPart);
   free(basePart);
}

char *
File_MakePathWithExtension(const char *path, const char *name, const char *extension)
{
   if (name == nullptr && extension == nullptr) {
      Log_Message("invalid use of function\n");
      return nullptr;
   }
   std::string dir, base;
   FilePathSplit(path, &dir, &base);

   std::string leaf;
   if (name != nullptr) {
      leaf = name;
      if (extension != nullptr) {
         leaf = leaf + "." + extension;
      }
      if (File_HasDriveOrUncPrefix(name) || name[0] == '/') {
         return strdup(leaf.c_str());
      }
   } else {
      size_t dot = base.rfind('.');
      leaf = (dot == std::string::npos ? base : base.substr(0, dot)) + "." + extension;
   }
   return FilePathInDirectory(path, dir, leaf);
}

bool
File_IsFullPath(const char *path)
{
   if (path == nullptr || path[0] == '\0') {
      return false;
   }
   return FilePathIsSep(path[0]) ||
          (FilePathIsLetter(path[0]) && path[1] == ':' && FilePathIsSep(path[2]));
}

int
File_DriveLetterIndex(const char *text)
{
   if (text == nullptr || text[0] == '\0') {
      return 0;
   }
   const char *upper = strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", text[0]);
   if (upper != nullptr) {
      return (int)(upper - "ABCDEFGHIJKLMNOPQRSTUVWXYZ") + 1;
   }
   const char *lower = strchr("abcdefghijklmnopqrstuvwxyz", text[0]);
   return lower != nullptr ? (int)(lower - "abcdefghijklmnopqrstuvwxyz") + 1 : -1;
}

char *
File_PrependToPath(const char *list, const char *element)
{
   std::string out = std::string(element) + ";" + list;
   size_t n = strlen(element);
   /* The first later element equal to element goes, with the separator before it. */
   for (size_t at = n + 1; at <= out.size();) {
      size_t end = out.find(';', at);
      size_t length = (end == std::string::npos ? out.size() : end) - at;
      if (length == n && out.compare(at, n, element) == 0) {
         out.erase(at - 1, n + 1);
         break;
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   return strdup(out.c_str());
}

bool
File_FindFileInPath(const char *name, const char *searchPath, const char *currentDir,
                    char **fullPath)
{
   std::vector<std::string> candidates;
   if (File_IsFullPath(name)) {
      candidates.push_back(name);
   } else {
      char *joined = File_PathJoinSep(currentDir, name);
      candidates.push_back(joined != nullptr ? joined : "");
      free(joined);
   }
   std::string dir, base;
   FilePathSplit(name, &dir, &base);
   std::string path = searchPath != nullptr ? searchPath : "";
   for (size_t at = 0; at <= path.size();) {
      size_t end = path.find(';', at);
      std::string element = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? path.size() + 1 : end + 1;
      std::string directory;
      if (File_IsFullPath(element.c_str())) {
         directory = element;
      } else if (element == ".") {
         directory = currentDir;
      } else {
         char *below = File_PathJoinSep(currentDir, element.c_str());
         directory = below != nullptr ? below : "";
         free(below);
      }
      char *joined = File_PathJoinSep(directory.c_str(), base.c_str());
      candidates.push_back(joined != nullptr ? joined : "");
      free(joined);
   }
   for (const std::string &candidate : candidates) {
      if (candidate.empty() || !File_PathExists(candidate.c_str())) {
         continue;
      }
      if (fullPath != nullptr) {
         *fullPath = File_FullPath(candidate.c_str());
         return *fullPath != nullptr;
      }
      return true;
   }
   return false;
}

char *
File_ReplaceExtension(const char *path, const char *newExtension, int count, ...)
{
   std::string dir, base;
   FilePathSplit(path, &dir, &base);
   size_t dot = base.rfind('.');
   if (dot != std::string::npos) {
      bool remove = count == 0;
      va_list args;
      va_start(args, count);
      for (int i = 0; i < count; i++) {
         const char *old = va_arg(args, const char *);
         remove = remove || base.compare(dot, std::string::npos, old) == 0;
      }
      va_end(args);
      if (remove) {
         base.resize(dot);
      }
   }
   return FilePathInDirectory(path, dir, base + newExtension);
}

bool
File_IsSameFile(const char *path1, const char *path2)
{
   if (path1 == nullptr || path2 == nullptr) {
      return false;
   }
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   uint32_t a1 = PlatFile_GetAttributes(path1);
   uint32_t a2 = PlatFile_GetAttributes(path2);
   if (a1 == PLAT_INVALID_FILE_ATTRIBUTES || a2 == PLAT_INVALID_FILE_ATTRIBUTES ||
       (a1 & PLAT_FILE_ATTRIBUTE_DIRECTORY) != (a2 & PLAT_FILE_ATTRIBUTE_DIRECTORY)) {
      return false;
   }
   uint32_t flags = (a1 & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0 ? PLAT_FILE_FLAG_BACKUP_SEMANTICS : 0;
   const uint32_t share = PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE | PLAT_FILE_SHARE_DELETE;
   PlatFileInfo info[2];
   const char *paths[2] = {path1, path2};
   for (int i = 0; i < 2; i++) {
      PlatFile *file = PlatFile_Create(paths[i], 0, share, PLAT_OPEN_EXISTING, flags);
      if (file == nullptr) {
         return false;
      }
      bool ok = PlatFile_GetInfo(file, &info[i]);
      PlatFile_Close(file);
      if (!ok) {
         return false;
      }
   }
   return info[0].volumeSerialNumber == info[1].volumeSerialNumber &&
          info[0].fileIndex == info[1].fileIndex;
}
