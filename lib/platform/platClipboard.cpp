/*
 * platClipboard.cpp --
 *
 *    The clipboard as files under the machine root, and movable global
 *    memory (see platClipboard.h). A set writes the data to a temporary
 *    file and renames it in place, so a reader never sees half of it.
 */
#include "platform/platClipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platRoot.h"

struct PlatGlobal {
   std::vector<unsigned char> bytes;
   uint32_t locks = 0;
};

namespace {

constexpr uint32_t kErrNotOpen = 1418;
constexpr uint32_t kErrAccess = 5;
constexpr uint32_t kErrNoData = 1168;
constexpr uint32_t kErrHandle = 6;
constexpr uint32_t kErrMemory = 8;

struct Clip {
   int lockFd = -1;
   std::vector<PlatGlobal *> handed;   // data returned by GetData, freed at close
};
Clip clip;

std::string
FormatPath(uint32_t format)
{
   char *dir = PlatRoot_EnsureDir("clipboard");
   if (dir == nullptr) {
      return std::string();
   }
   std::string path = std::string(dir) + "/format" + std::to_string(format);
   free(dir);
   return path;
}

}  // namespace

PlatHglobal
PlatGlobal_Alloc(uint32_t flags, size_t size)
{
   (void)flags;
   PlatGlobal *mem = new (std::nothrow) PlatGlobal;
   if (mem == nullptr) {
      PlatError_SetLast(kErrMemory);
      return nullptr;
   }
   try {
      mem->bytes.assign(size, 0);
   } catch (...) {
      delete mem;
      PlatError_SetLast(kErrMemory);
      return nullptr;
   }
   return mem;
}

void *
PlatGlobal_Lock(PlatHglobal mem)
{
   if (mem == nullptr) {
      PlatError_SetLast(kErrHandle);
      return nullptr;
   }
   mem->locks++;
   /* A block of size 0 still locks to a valid address. */
   return mem->bytes.empty() ? static_cast<void *>(mem) : mem->bytes.data();
}

bool
PlatGlobal_Unlock(PlatHglobal mem)
{
   if (mem == nullptr || mem->locks == 0) {
      return false;
   }
   mem->locks--;
   return mem->locks > 0;
}

size_t
PlatGlobal_Size(PlatHglobal mem)
{
   return mem == nullptr ? 0 : mem->bytes.size();
}

PlatHglobal
PlatGlobal_Free(PlatHglobal mem)
{
   delete mem;
   return nullptr;
}

bool
PlatClipboard_Open(void *owner)
{
   (void)owner;
   if (clip.lockFd >= 0) {
      PlatError_SetLast(kErrAccess);
      return false;
   }
   char *dir = PlatRoot_EnsureDir("clipboard");
   if (dir == nullptr) {
      PlatError_SetLast(kErrAccess);
      return false;
   }
   std::string path = std::string(dir) + "/lock";
   free(dir);
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return false;
   }
   for (int i = 0; i < 100; i++) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
         clip.lockFd = fd;
         return true;
      }
      PlatClock_SleepMs(10);
   }
   close(fd);
   PlatError_SetLast(kErrAccess);
   return false;
}

bool
PlatClipboard_Close(void)
{
   if (clip.lockFd < 0) {
      PlatError_SetLast(kErrNotOpen);
      return false;
   }
   for (PlatGlobal *mem : clip.handed) {
      delete mem;
   }
   clip.handed.clear();
   close(clip.lockFd);   // releases the lock
   clip.lockFd = -1;
   return true;
}

bool
PlatClipboard_Empty(void)
{
   if (clip.lockFd < 0) {
      PlatError_SetLast(kErrNotOpen);
      return false;
   }
   std::string path = FormatPath(PLAT_CF_UNICODETEXT);
   if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT) {
      PlatError_SetFromErrno();
      return false;
   }
   return true;
}

PlatHglobal
PlatClipboard_GetData(uint32_t format)
{
   if (clip.lockFd < 0) {
      PlatError_SetLast(kErrNotOpen);
      return nullptr;
   }
   std::string path = FormatPath(format);
   FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "rbe");
   if (f == nullptr) {
      PlatError_SetLast(kErrNoData);
      return nullptr;
   }
   std::vector<unsigned char> bytes;
   unsigned char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
   }
   fclose(f);
   PlatGlobal *mem = new (std::nothrow) PlatGlobal;
   if (mem == nullptr) {
      PlatError_SetLast(kErrMemory);
      return nullptr;
   }
   mem->bytes = std::move(bytes);
   clip.handed.push_back(mem);
   return mem;
}

PlatHglobal
PlatClipboard_SetData(uint32_t format, PlatHglobal mem)
{
   if (clip.lockFd < 0) {
      PlatError_SetLast(kErrNotOpen);
      return nullptr;
   }
   if (mem == nullptr) {
      PlatError_SetLast(kErrHandle);
      return nullptr;
   }
   std::string path = FormatPath(format);
   if (path.empty()) {
      PlatError_SetLast(kErrAccess);
      return nullptr;
   }
   std::string temp = path + ".new";
   FILE *f = fopen(temp.c_str(), "wbe");
   if (f == nullptr) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   bool ok = mem->bytes.empty() || fwrite(mem->bytes.data(), 1, mem->bytes.size(), f) ==
                                      mem->bytes.size();
   ok = fclose(f) == 0 && ok;
   if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
      PlatError_SetFromErrno();
      unlink(temp.c_str());
      return nullptr;
   }
   /* Handed over: the clipboard keeps the bytes, the handle is gone. */
   delete mem;
   return mem;
}
