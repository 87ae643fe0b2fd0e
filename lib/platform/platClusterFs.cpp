/*
 * platClusterFs.cpp --
 *
 *    The cluster-file-system stand-in: volumes marked by a file in their
 *    top directory, and raw device mappings as small text files on them.
 */
#include "platform/platClusterFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platError.h"

namespace {

const char MAPPING_HEADING[] = "# raw device mapping";
const char MODE_KEY[] = "mode = ";
const char DEVICE_KEY[] = "device = ";

bool
IsDirectory(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The directory a path names or lies in (a missing name: the one holding it). */
std::string
StartDirectory(const char *path)
{
   std::string p = path;
   while (p.size() > 1 && p.back() == '/') {
      p.pop_back();
   }
   if (IsDirectory(p)) {
      return p;
   }
   size_t slash = p.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool
PlatClusterFs_MarkVolume(const char *dir)
{
   if (dir == nullptr || dir[0] == '\0') {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!IsDirectory(dir)) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   std::string marker = std::string(dir) + "/" + PLAT_CLUSTERFS_MARKER;
   int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return false;
   }
   close(fd);
   return true;
}

bool
PlatClusterFs_IsOnVolume(const char *path)
{
   if (path == nullptr || path[0] == '\0') {
      return false;
   }
   char *full = realpath(StartDirectory(path).c_str(), nullptr);
   if (full == nullptr) {
      return false;
   }
   std::string dir = full;
   free(full);
   for (;;) {
      struct stat st;
      std::string marker = (dir == "/" ? std::string() : dir) + "/" + PLAT_CLUSTERFS_MARKER;
      if (stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         return true;
      }
      if (dir == "/") {
         return false;
      }
      size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
   }
}

bool
PlatClusterFs_CreateMapping(const char *path, const char *device, uint32_t mode)
{
   if (path == nullptr || device == nullptr || device[0] == '\0' ||
       strchr(device, '\n') != nullptr || mode > PLAT_CLUSTERFS_MAP_PHYSICAL) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!IsDirectory(StartDirectory(path))) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return false;
   }
   FILE *f = fdopen(fd, "wb");
   if (f == nullptr) {
      PlatError_SetFromErrno();
      close(fd);
      unlink(path);
      return false;
   }
   std::string text = std::string(MAPPING_HEADING) + "\n" + MODE_KEY +
                      (mode == PLAT_CLUSTERFS_MAP_PHYSICAL ? "physical" : "virtual") + "\n" +
                      DEVICE_KEY + device + "\n";
   errno = 0;
   bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
   int saved = errno;
   ok = fclose(f) == 0 && ok;
   if (!ok) {
      errno = saved != 0 ? saved : EIO;
      PlatError_SetFromErrno();
      unlink(path);
   }
   return ok;
}

bool
PlatClusterFs_ReadMapping(const char *path, char **device, uint32_t *mode)
{
   *device = nullptr;
   FILE *f = path != nullptr ? fopen(path, "rb") : nullptr;
   if (f == nullptr) {
      if (path == nullptr) {
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
      } else {
         PlatError_SetFromErrno();
      }
      return false;
   }
   /* A mapping is a few lines: anything larger is no mapping. */
   char buffer[4096 + 1];
   size_t n = fread(buffer, 1, sizeof buffer - 1, f);
   bool tooLong = !feof(f);
   fclose(f);
   buffer[n] = '\0';
   std::string text(buffer, n);
   std::string lines[3];
   size_t pos = 0;
   for (std::string &line : lines) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
         pos = std::string::npos;
         break;
      }
      line = text.substr(pos, end - pos);
      pos = end + 1;
   }
   bool ok = !tooLong && pos == text.size() && lines[0] == MAPPING_HEADING &&
             lines[1].compare(0, sizeof MODE_KEY - 1, MODE_KEY) == 0 &&
             lines[2].compare(0, sizeof DEVICE_KEY - 1, DEVICE_KEY) == 0 &&
             lines[2].size() > sizeof DEVICE_KEY - 1 &&
             strlen(lines[2].c_str()) == lines[2].size();
   std::string modeWord = ok ? lines[1].substr(sizeof MODE_KEY - 1) : "";
   if (!ok || (modeWord != "physical" && modeWord != "virtual")) {
      PlatError_SetLast(ERROR_INVALID_DATA);
      return false;
   }
   *mode = modeWord == "physical" ? PLAT_CLUSTERFS_MAP_PHYSICAL : PLAT_CLUSTERFS_MAP_VIRTUAL;
   *device = strdup(lines[2].c_str() + sizeof DEVICE_KEY - 1);
   return *device != nullptr;
}
