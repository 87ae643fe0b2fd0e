/*
 * platFileMapping.cpp --
 *
 *    Named sections as files under the machine root, mapped shared (see
 *    platFileMapping.h).
 */
#include "platform/platFileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/platError.h"
#include "platform/platRoot.h"

struct PlatFileMapping {
   int fd;
   // For an existing section this is the file's size, not the size asked for.
   uint64_t size;
   uint32_t protection;
   std::string path;     // empty: nothing to remove at close
};

namespace {

std::mutex viewLock;
std::map<const void *, size_t> views;   // view address -> mapped length

// The name becomes one path component under sections, so a slash or a dot entry could name
// something outside that directory.
bool
ValidName(const char *name)
{
   return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
          strcmp(name, "..") != 0;
}

}  // namespace

char *
PlatFileMapping_Path(const char *name)
{
   std::string rel = std::string("sections/") + name;
   return PlatRoot_Path(rel.c_str());
}

PlatFileMapping *
PlatFileMapping_Create(const char *name, uint32_t protection, uint64_t size)
{
   // The last test keeps the size within the range of a signed 64-bit off_t for ftruncate.
   if (size == 0 || (protection != PLAT_MAPPING_READONLY && protection != PLAT_MAPPING_READWRITE) ||
       (name != nullptr && !ValidName(name)) || size > (uint64_t)INT64_MAX) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   char *dir = PlatRoot_EnsureDir("sections");
   if (dir == nullptr) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return nullptr;
   }
   std::string path = std::string(dir) + "/";
   free(dir);
   bool existed = false;
   int fd;
   if (name == nullptr) {
      path += "anon-XXXXXX";
      // mkstemp writes the name it chose back over the X's, so path is what unlink needs; the file
      // then lives only through its descriptor and views.
      fd = mkstemp(path.data());
      if (fd >= 0) {
         (void)unlink(path.c_str());
      }
   } else {
      path += name;
      // O_EXCL makes creation and the check for an existing name one step, so of several callers
      // racing for a name just one becomes its creator.
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) {
         existed = true;
         fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      }
   }
   if (fd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   uint64_t actual = size;
   if (existed) {
      struct stat st;
      // If fstat fails the size is 0, and PlatFileMapping_MapView then refuses every offset.
      actual = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
   } else if (ftruncate(fd, (off_t)size) != 0) {
      (void)close(fd);
      if (name != nullptr) {
         (void)unlink(path.c_str());
      }
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   // Only a named section created here keeps its path, which makes PlatFileMapping_Close remove
   // the file.
   auto *m = new PlatFileMapping{fd, actual, protection,
                                 (existed || name == nullptr) ? std::string() : path};
   PlatError_SetLast(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
   return m;
}

void *
PlatFileMapping_MapView(PlatFileMapping *mapping, uint32_t access, uint64_t offset, size_t size)
{
   if (mapping == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   bool write = (access & PLAT_FILE_MAP_WRITE) != 0;
   // The order matters: offset is known to be below the size before the subtraction, so nothing
   // wraps. For a section of 4096 bytes, offset 0 with size 8192 fails, and so does offset 4096
   // with size 0. Offsets need only the host's page alignment, as mmap demands.
   if (offset >= mapping->size || (size != 0 && size > mapping->size - offset) ||
       (write && mapping->protection != PLAT_MAPPING_READWRITE) ||
       (access & (PLAT_FILE_MAP_WRITE | PLAT_FILE_MAP_READ)) == 0 ||
       offset % (uint64_t)sysconf(_SC_PAGESIZE) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   size_t length = size != 0 ? size : (size_t)(mapping->size - offset);
   // MAP_SHARED carries writes to the file and to the other views of it.
   void *p = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                  mapping->fd, (off_t)offset);
   if (p == MAP_FAILED) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   std::lock_guard<std::mutex> hold(viewLock);
   views[p] = length;
   return p;
}

bool
PlatFileMapping_UnmapView(const void *view)
{
   size_t length;
   {
      std::lock_guard<std::mutex> hold(viewLock);
      auto it = views.find(view);
      if (it == views.end()) {
         PlatError_SetLast(ERROR_INVALID_ADDRESS);
         return false;
      }
      length = it->second;
      // The entry is removed before munmap, since the address may be handed out again at once.
      views.erase(it);
   }
   (void)munmap(const_cast<void *>(view), length);
   return true;
}

bool
PlatFileMapping_Close(PlatFileMapping *mapping)
{
   if (mapping == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   (void)close(mapping->fd);
   if (!mapping->path.empty()) {
      (void)unlink(mapping->path.c_str());
   }
   delete mapping;
   return true;
}
