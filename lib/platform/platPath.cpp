/*
 * platPath.cpp --
 *
 *    Windows path rules on this host's paths: classification of a path's
 *    text (drive letter, UNC, long-path prefix, device, host path), its
 *    mapping onto a host path under the machine root, normalisation as
 *    GetFullPathNameW does it, the run-time library's 260-unit rule, and
 *    FindFirstFileW with the Windows file system's matching.
 */
#include "platform/platPath.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

/* ------------------------------------------------------------------ */
/* UTF-8 decoding shared by the length rule and the wide find records. */

/*
 * Decodes one UTF-8 sequence at s (n bytes available). Returns the bytes
 * used (at least 1) and the code point in *cp; an invalid or truncated
 * sequence uses one byte and gives U+FFFD.
 */
static size_t
PlatPathDecodeUtf8(const unsigned char *s, size_t n, uint32_t *cp)
{
   unsigned char b = s[0];
   size_t len;
   uint32_t c, min;

   if (b < 0x80) {
      *cp = b;
      return 1;
   } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2; c = b & 0x1F; min = 0x80;
   } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3; c = b & 0x0F; min = 0x800;
   } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4; c = b & 0x07; min = 0x10000;
   } else {
      *cp = 0xFFFD;
      return 1;
   }
   if (n < len) {
      *cp = 0xFFFD;
      return 1;
   }
   for (size_t i = 1; i < len; i++) {
      if ((s[i] & 0xC0) != 0x80) {
         *cp = 0xFFFD;
         return 1;
      }
      c = (c << 6) | (s[i] & 0x3F);
   }
   if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *cp = 0xFFFD;
      return 1;
   }
   *cp = c;
   return len;
}

size_t
PlatPath_Utf16Length(const char *utf8)
{
   const unsigned char *s = (const unsigned char *)utf8;
   size_t n = strlen(utf8);
   size_t units = 0;

   for (size_t i = 0; i < n;) {
      uint32_t cp;
      i += PlatPathDecodeUtf8(s + i, n - i, &cp);
      units += cp >= 0x10000 ? 2 : 1;
   }
   return units;
}

size_t
PlatPath_Utf8ToUtf16(const char *utf8, size_t length, char16_t *out, size_t capacity)
{
   const unsigned char *s = (const unsigned char *)utf8;
   size_t units = 0;
   bool fits = true;

   for (size_t i = 0; i < length;) {
      uint32_t cp;
      i += PlatPathDecodeUtf8(s + i, length - i, &cp);
      size_t need = cp >= 0x10000 ? 2 : 1;
      if (fits && units + need < capacity) {
         if (need == 2) {
            out[units] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
            out[units + 1] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
         } else {
            out[units] = (char16_t)cp;
         }
      } else {
         if (fits && capacity > 0) {
            out[units] = 0;
         }
         fits = false;
      }
      units += need;
   }
   if (fits && capacity > 0) {
      out[units] = 0;
   }
   return units;
}

/* ------------------------------------------------------------------ */
/* Classification. */

static bool
PlatPathIsSep(char c)
{
   return c == '\\' || c == '/';
}

enum PlatPathKind {
   PLATPATH_HOST,
   PLATPATH_DRIVE,
   PLATPATH_UNC,
   PLATPATH_DEVICE,
};

/* A path's text taken apart. Only DRIVE and UNC carry server/share/drive. */
struct PlatPathParts {
   PlatPathKind kind = PLATPATH_HOST;
   bool longPrefix = false;
   char drive = 0;
   std::string server;
   std::string share;
   std::string rest;      /* what follows the drive, share or nothing */
};

bool
PlatPath_HasLongPrefix(const char *path)
{
   return path != nullptr && strncmp(path, "\\\\?\\", 4) == 0;
}

static PlatPathParts
PlatPathSplit(const char *path)
{
   PlatPathParts parts;
   const char *p = path;

   if (PlatPath_HasLongPrefix(p)) {
      parts.longPrefix = true;
      p += 4;
      if (strncasecmp(p, "UNC", 3) == 0 && PlatPathIsSep(p[3])) {
         p += 4;
         goto unc;
      }
   } else if (strncmp(p, "\\\\.\\", 4) == 0) {
      parts.kind = PLATPATH_DEVICE;
      parts.rest = p + 4;
      return parts;
   }

   if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
      parts.kind = PLATPATH_DRIVE;
      parts.drive = p[0];
      parts.rest = p + 2;
      return parts;
   }
   if (!parts.longPrefix && PlatPathIsSep(p[0]) && PlatPathIsSep(p[1]) &&
       (p[0] == '\\' || p[1] == '\\')) {
      p += 2;
      goto unc;
   }
   parts.rest = p;
   return parts;

unc:
   parts.kind = PLATPATH_UNC;
   while (*p != '\0' && !PlatPathIsSep(*p)) {
      parts.server += *p++;
   }
   while (PlatPathIsSep(*p)) {
      p++;
   }
   while (*p != '\0' && !PlatPathIsSep(*p)) {
      parts.share += *p++;
   }
   parts.rest = p;
   return parts;
}

/* Components of text between separators, without empty ones. */
static std::vector<std::string>
PlatPathComponents(const std::string &text)
{
   std::vector<std::string> comps;
   std::string cur;
   for (char c : text) {
      if (PlatPathIsSep(c)) {
         if (!cur.empty()) {
            comps.push_back(cur);
            cur.clear();
         }
      } else {
         cur += c;
      }
   }
   if (!cur.empty()) {
      comps.push_back(cur);
   }
   return comps;
}

static std::string
PlatPathJoin(const std::vector<std::string> &comps, char sep)
{
   std::string out;
   for (size_t i = 0; i < comps.size(); i++) {
      if (i > 0) {
         out += sep;
      }
      out += comps[i];
   }
   return out;
}

static char *
PlatPathDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

bool
PlatPath_IsPhysicalDrive(const char *path, unsigned *number)
{
   static const char prefix[] = "\\\\.\\PhysicalDrive";
   if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0) {
      return false;
   }
   const char *digits = path + sizeof prefix - 1;
   if (*digits == '\0' || strlen(digits) > 4 ||
       strspn(digits, "0123456789") != strlen(digits)) {
      return false;
   }
   if (number != nullptr) {
      *number = (unsigned)strtoul(digits, nullptr, 10);
   }
   return true;
}

/* The host path of a path, "" with ERROR_INVALID_NAME when it has none. */
static std::string
PlatPathHost(const char *path)
{
   if (path == nullptr || *path == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return "";
   }
   PlatPathParts parts = PlatPathSplit(path);
   std::string rel;

   switch (parts.kind) {
   case PLATPATH_DEVICE: {
      /* Physical drives stand as image files under the machine root. */
      unsigned number = 0;
      if (!PlatPath_IsPhysicalDrive(path, &number)) {
         PlatError_SetLast(ERROR_INVALID_NAME);
         return "";
      }
      rel = "devices";
      uint32_t saved = PlatError_GetLast();
      free(PlatRoot_EnsureDir(rel.c_str()));
      PlatError_SetLast(saved);
      char *full = PlatRoot_Path(("devices/PhysicalDrive" + std::to_string(number)).c_str());
      if (full == nullptr) {
         return "";
      }
      std::string out = full;
      free(full);
      return out;
   }
   case PLATPATH_DRIVE: {
      /* A drive's root always exists, as C:\ does on any machine. */
      rel = "drives/";
      rel += (char)(parts.drive | 0x20);
      uint32_t saved = PlatError_GetLast();
      free(PlatRoot_EnsureDir(rel.c_str()));
      PlatError_SetLast(saved);
      break;
   }
   case PLATPATH_UNC:
      if (parts.server.empty()) {
         PlatError_SetLast(ERROR_BAD_NETPATH);
         return "";
      }
      rel = "unc/" + parts.server;
      if (!parts.share.empty()) {
         rel += "/" + parts.share;
      }
      break;
   case PLATPATH_HOST: {
      std::string host = parts.rest;
      std::replace(host.begin(), host.end(), '\\', '/');
      return host;
   }
   }
   std::vector<std::string> comps = PlatPathComponents(parts.rest);
   if (!comps.empty()) {
      rel += "/" + PlatPathJoin(comps, '/');
   }
   if (!parts.rest.empty() && PlatPathIsSep(parts.rest.back())) {
      rel += "/";
   }
   char *full = PlatRoot_Path(rel.c_str());
   if (full == nullptr) {
      return "";
   }
   std::string out = full;
   free(full);
   return out;
}

char *
PlatPath_ToHost(const char *path)
{
   std::string host = PlatPathHost(path);
   return host.empty() ? nullptr : PlatPathDup(host);
}

bool
PlatPath_CheckRuntimeLength(const char *path)
{
   if (path == nullptr || PlatPath_HasLongPrefix(path) ||
       PlatPath_Utf16Length(path) <= PLATPATH_MAX_PATH) {
      return true;
   }
   PlatCrt_SetErrno(CRT_ENAMETOOLONG);
   PlatError_SetLast(ERROR_FILENAME_EXCED_RANGE);
   return false;
}

/* Resolves "." and ".." (never above the root). */
static std::vector<std::string>
PlatPathNormalise(const std::vector<std::string> &comps)
{
   std::vector<std::string> out;
   for (const std::string &c : comps) {
      if (c == ".") {
         continue;
      }
      if (c == "..") {
         if (!out.empty()) {
            out.pop_back();
         }
         continue;
      }
      out.push_back(c);
   }
   return out;
}

char *
PlatPath_GetCurrentDirectory(void)
{
   char *cwd = getcwd(nullptr, 0);
   if (cwd == nullptr) {
      PlatError_SetFromErrno();
   }
   return cwd;
}

bool
PlatPath_SetCurrentDirectory(const char *path)
{
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return false;
   }
   int rc = chdir(host);
   int error = errno;
   free(host);
   if (rc != 0) {
      PlatError_SetLast(error == ENOTDIR ? 267 : error == ENOENT ? ERROR_PATH_NOT_FOUND
                                                                : PlatError_FromErrno(error));
      return false;
   }
   return true;
}

char *
PlatPath_GetFullPathName(const char *path)
{
   if (path == nullptr || *path == '\0') {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return nullptr;
   }
   PlatPathParts parts = PlatPathSplit(path);
   if (parts.longPrefix || parts.kind == PLATPATH_DEVICE) {
      return PlatPathDup(path);
   }
   bool trailing = PlatPathIsSep(path[strlen(path) - 1]);
   std::vector<std::string> comps;
   std::string out;
   char sep = '\\';

   switch (parts.kind) {
   case PLATPATH_DRIVE:
      out = std::string(1, parts.drive) + ":\\";
      comps = PlatPathNormalise(PlatPathComponents(parts.rest));
      break;
   case PLATPATH_UNC:
      out = "\\\\" + parts.server;
      if (!parts.share.empty()) {
         out += "\\" + parts.share;
      }
      comps = PlatPathNormalise(PlatPathComponents(parts.rest));
      if (!comps.empty()) {
         out += "\\";
      }
      break;
   default: {
      std::string text = parts.rest;
      if (!PlatPathIsSep(text[0])) {
         char *cwd = getcwd(nullptr, 0);
         if (cwd == nullptr) {
            PlatError_SetFromErrno();
            return nullptr;
         }
         text = std::string(cwd) + "/" + text;
         free(cwd);
      }
      sep = '/';
      out = "/";
      comps = PlatPathNormalise(PlatPathComponents(text));
      break;
   }
   }
   out += PlatPathJoin(comps, sep);
   if (trailing && !comps.empty()) {
      out += sep;
   }
   return PlatPathDup(out);
}

/* ------------------------------------------------------------------ */
/* Existence, directories and finding. */

/* The Windows error of a failed lookup of a host path. */
static uint32_t
PlatPathMissingError(int err)
{
   return err == ENOENT ? ERROR_FILE_NOT_FOUND
        : err == ENOTDIR ? ERROR_PATH_NOT_FOUND
        : PlatError_FromErrno(err);
}

char *
PlatPath_GetLongPathName(const char *path)
{
   std::string host = PlatPathHost(path);
   if (host.empty()) {
      return nullptr;
   }
   struct stat st;
   if (stat(host.c_str(), &st) != 0) {
      PlatError_SetLast(PlatPathMissingError(errno));
      return nullptr;
   }
   return PlatPathDup(path);
}

bool
PlatPath_CreateDirectory(const char *path)
{
   std::string host = PlatPathHost(path);
   if (host.empty()) {
      return false;
   }
   if (mkdir(host.c_str(), 0755) != 0) {
      PlatError_SetLast(errno == ENOENT ? ERROR_PATH_NOT_FOUND : PlatError_FromErrno(errno));
      return false;
   }
   return true;
}

struct PlatFind {
   uint32_t magic;
   std::string hostDir;
   std::vector<std::string> names;
   size_t next;
};

enum { PLATFIND_MAGIC = 0x46696e64 };

/* ASCII case folding, as the names this system compares are ASCII. */
static char
PlatPathFold(char c)
{
   return (c >= 'A' && c <= 'Z') ? (char)(c | 0x20) : c;
}

/* Windows wildcard match of name against pattern ('*', '?'), ignoring case. */
static bool
PlatPathWildMatch(const char *pat, const char *name)
{
   const char *starPat = nullptr;
   const char *starName = nullptr;

   while (*name != '\0') {
      if (*pat == '*') {
         starPat = ++pat;
         starName = name;
      } else if (*pat == '?' || PlatPathFold(*pat) == PlatPathFold(*name)) {
         pat++;
         name++;
      } else if (starPat != nullptr) {
         pat = starPat;
         name = ++starName;
      } else {
         return false;
      }
   }
   while (*pat == '*') {
      pat++;
   }
   return *pat == '\0';
}

static uint64_t
PlatPathFileTime(const struct timespec &ts)
{
   return ((uint64_t)ts.tv_sec + 11644473600ULL) * 10000000ULL + (uint64_t)ts.tv_nsec / 100;
}

static void
PlatPathFillFindData(const std::string &dir, const std::string &name, PlatFindData *data)
{
   memset(data, 0, sizeof *data);
   std::string full = dir + "/" + name;
   struct stat st;
   if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) {
      memset(&st, 0, sizeof st);
   }
   if (S_ISDIR(st.st_mode)) {
      data->attributes = PLAT_FILE_ATTRIBUTE_DIRECTORY;
   } else {
      data->attributes = PLAT_FILE_ATTRIBUTE_ARCHIVE;
      data->fileSize = (uint64_t)st.st_size;
   }
   if ((st.st_mode & 0222) == 0) {
      data->attributes |= PLAT_FILE_ATTRIBUTE_READONLY;
   }
   data->creationTime = PlatPathFileTime(st.st_ctim);
   data->lastAccessTime = PlatPathFileTime(st.st_atim);
   data->lastWriteTime = PlatPathFileTime(st.st_mtim);
   PlatPath_Utf8ToUtf16(name.data(), name.size(), data->fileName, PLATPATH_MAX_PATH);
}

PlatFind *
PlatPath_FindFirst(const char *pattern, PlatFindData *data)
{
   if (pattern == nullptr || *pattern == '\0') {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   std::string text = pattern;
   size_t cut = text.find_last_of("\\/");
   std::string dirText, name;
   if (cut == std::string::npos) {
      bool drive = text.size() >= 2 && text[1] == ':';
      dirText = drive ? text.substr(0, 2) + "\\" : ".";
      name = drive ? text.substr(2) : text;
   } else {
      dirText = text.substr(0, cut + 1);
      name = text.substr(cut + 1);
   }
   if (name.empty()) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   if (name == "*.*") {
      name = "*";
   }
   std::string hostDir = PlatPathHost(dirText.c_str());
   if (hostDir.empty()) {
      return nullptr;
   }

   DIR *dir = opendir(hostDir.c_str());
   if (dir == nullptr) {
      PlatError_SetLast(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                            : PlatError_FromErrno(errno));
      return nullptr;
   }
   bool wild = name.find_first_of("*?") != std::string::npos;
   std::vector<std::string> matches;
   std::string exact;
   for (struct dirent *de; (de = readdir(dir)) != nullptr;) {
      if (!PlatPathWildMatch(name.c_str(), de->d_name)) {
         continue;
      }
      if (!wild && strcmp(de->d_name, name.c_str()) == 0) {
         exact = de->d_name;
      }
      matches.push_back(de->d_name);
   }
   closedir(dir);

   if (!wild) {
      /* One name: its own spelling when it exists, else the first match. */
      std::sort(matches.begin(), matches.end());
      if (!exact.empty()) {
         matches.assign(1, exact);
      } else if (matches.size() > 1) {
         matches.resize(1);
      }
   } else {
      std::sort(matches.begin(), matches.end(), [](const std::string &a, const std::string &b) {
         return strcasecmp(a.c_str(), b.c_str()) < 0;
      });
   }
   if (matches.empty()) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }

   PlatFind *find = new PlatFind{PLATFIND_MAGIC, hostDir, std::move(matches), 1};
   PlatPathFillFindData(find->hostDir, find->names[0], data);
   return find;
}

bool
PlatPath_FindNext(PlatFind *find, PlatFindData *data)
{
   if (find == nullptr || find->magic != PLATFIND_MAGIC) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (find->next >= find->names.size()) {
      PlatError_SetLast(ERROR_NO_MORE_FILES);
      return false;
   }
   PlatPathFillFindData(find->hostDir, find->names[find->next++], data);
   return true;
}

bool
PlatPath_FindClose(PlatFind *find)
{
   if (find == nullptr || find->magic != PLATFIND_MAGIC) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   find->magic = 0;
   delete find;
   return true;
}

char *
PlatPath_GetWindowsDirectory(void)
{
   return strdup("C:\\Windows");
}

char *
PlatPath_GetSystemDirectory(void)
{
   return strdup("C:\\Windows\\System32");
}
