/*
 * platPerfCounter.cpp --
 *
 *    Performance-counter sets and instances as directories and shared
 *    mappings of files under the machine root (see platPerfCounter.h).
 */
#include "platform/platPerfCounter.h"

#include "platform/platError.h"
#include "platform/platRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps 64-bit counters in small files that are mapped shared, so a writer and readers in other
// processes see the same words without further calls. A set only remembers its directory; creating
// an instance makes and maps a file there, and opening one maps an existing file read-only. Both
// go through Map, which takes over the descriptor. Counter hands out a pointer into the mapping
// for Load, Store and Add, and that pointer dies when the instance is closed or deleted.
struct PlatPerfSet {
   std::string dir;
};

struct PlatPerfInstance {
   std::string path;     /* empty for an instance opened for reading */
   uint64_t *words;
   uint32_t count;
};

namespace {

// Accepts a single path component only, so a set or instance name cannot lead out of its
// directory.
bool
PlainName(const char *name)
{
   return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

uint32_t
ErrnoToWin32(int e)
{
   return e == ENOENT ? 2 : e == EACCES || e == EPERM ? 5 : e == EEXIST ? 183 : 31;
}

PlatPerfInstance *
Map(const std::string &path, int fd, uint32_t count, bool write)
{
   // mmap refuses a length of zero, so an instance without counters still maps one word.
   // PlatPerf_CloseInstance must compute the same size.
   size_t size = (size_t)(count == 0 ? 1 : count) * sizeof(uint64_t);
   void *p = mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
   // errno is saved before close, which may overwrite it. The mapping outlives the descriptor, so
   // closing it here is right on both outcomes.
   int e = errno;
   close(fd);
   if (p == MAP_FAILED) {
      PlatError_SetLast(ErrnoToWin32(e));
      return nullptr;
   }
   return new PlatPerfInstance{path, static_cast<uint64_t *>(p), count};
}

}  // namespace

PlatPerfSet *
PlatPerf_OpenSet(const char *name)
{
   if (!PlainName(name)) {
      PlatError_SetLast(123);
      return nullptr;
   }
   char *dir = PlatRoot_EnsureDir((std::string("perf/") + name).c_str());
   if (dir == nullptr) {
      PlatError_SetLast(5);
      return nullptr;
   }
   PlatPerfSet *set = new PlatPerfSet{dir};
   free(dir);
   return set;
}

void
PlatPerf_CloseSet(PlatPerfSet *set)
{
   delete set;
}

PlatPerfInstance *
PlatPerf_CreateInstance(PlatPerfSet *set, const char *name, uint32_t count)
{
   if (set == nullptr || !PlainName(name)) {
      PlatError_SetLast(123);
      return nullptr;
   }
   std::string path = set->dir + "/" + name;
   (void)unlink(path.c_str());
   // The old file was unlinked, not truncated, so a reader that still maps it keeps its old words
   // while this name gets a new file.
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
   // Growing the empty file fills it with zeros, which is what starts the counters at 0. Three
   // counters take 24 bytes, with counter 2 at byte 16.
   if (fd < 0 || ftruncate(fd, (off_t)(count == 0 ? 1 : count) * 8) != 0) {
      PlatError_SetLast(ErrnoToWin32(errno));
      if (fd >= 0) {
         close(fd);
         unlink(path.c_str());
      }
      return nullptr;
   }
   PlatPerfInstance *inst = Map(path, fd, count, true);
   if (inst == nullptr) {
      unlink(path.c_str());
   }
   return inst;
}

void
PlatPerf_DeleteInstance(PlatPerfInstance *instance)
{
   if (instance == nullptr) {
      return;
   }
   // Only a created instance has a path, so deleting one opened for reading leaves the writer's
   // file alone. This must come before the close, which frees the path.
   if (!instance->path.empty()) {
      (void)unlink(instance->path.c_str());
   }
   PlatPerf_CloseInstance(instance);
}

PlatPerfInstance *
PlatPerf_OpenInstance(const char *set, const char *name)
{
   if (!PlainName(set) || !PlainName(name)) {
      PlatError_SetLast(123);
      return nullptr;
   }
   char *path = PlatRoot_Path((std::string("perf/") + set + "/" + name).c_str());
   if (path == nullptr) {
      PlatError_SetLast(5);
      return nullptr;
   }
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   free(path);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0) {
      PlatError_SetLast(ErrnoToWin32(errno));
      if (fd >= 0) {
         close(fd);
      }
      return nullptr;
   }
   // The count comes from the file's size, rounded down: 20 bytes give 2 counters. The mapping is
   // read-only, so a Store or Add on its words would fault.
   return Map("", fd, (uint32_t)((uint64_t)st.st_size / 8), false);
}

void
PlatPerf_CloseInstance(PlatPerfInstance *instance)
{
   if (instance == nullptr) {
      return;
   }
   munmap(instance->words, (size_t)(instance->count == 0 ? 1 : instance->count) * 8);
   delete instance;
}

uint32_t
PlatPerf_CounterCount(const PlatPerfInstance *instance)
{
   return instance != nullptr ? instance->count : 0;
}

uint64_t *
PlatPerf_Counter(PlatPerfInstance *instance, uint32_t index)
{
   // An index out of range gives NULL, which Load reads as 0 and Store and Add ignore.
   return instance != nullptr && index < instance->count ? &instance->words[index] : nullptr;
}

uint64_t
PlatPerf_Load(const uint64_t *counter)
{
   // Relaxed order keeps each word whole but promises nothing between counters, so two loads may
   // not belong to the same moment.
   return counter != nullptr ? __atomic_load_n(counter, __ATOMIC_RELAXED) : 0;
}

void
PlatPerf_Store(uint64_t *counter, uint64_t value)
{
   if (counter != nullptr) {
      __atomic_store_n(counter, value, __ATOMIC_RELAXED);
   }
}

void
PlatPerf_Add(uint64_t *counter, uint64_t value)
{
   if (counter != nullptr) {
      // The read and the write are one atomic step, so concurrent adders lose nothing; the sum
      // wraps at 2^64.
      __atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
   }
}
