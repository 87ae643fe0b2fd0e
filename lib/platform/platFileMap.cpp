/*
 * platFileMap.cpp --
 *
 *    Read-only file mappings over mmap (see platFileMap.h). The mapping
 *    owns a duplicate of the file's descriptor; each view is a private
 *    read-only mmap of whole pages, remembered by address so that
 *    UnmapViewOfFile can be given only the address.
 */
#include "platform/platFileMap.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileInt.h"

namespace {

constexpr uint32_t kErrorFileInvalid = 1006;
constexpr uint32_t kErrorMappedAlignment = 1132;

std::mutex viewLock;
// Guarded by viewLock. munmap needs the length, and callers hand back only the address; two live
// views never share an address, so it serves as the key.
std::map<const void *, size_t> views;   // view address -> mapped length

}  // namespace

struct PlatFileMap {
   int fd;
   // Taken once by PlatFileMap_Create; a file that grows later gains no mappable range through
   // this mapping.
   uint64_t size;
};

// Checks the handle and the file before duplicating the descriptor, so that no failure return has
// anything to close.
PlatFileMap *
PlatFileMap_Create(PlatFile *file)
{
   int hostFd = -1;
   uint32_t access = 0;
   uint32_t flags = 0;
   if (file == nullptr || !PlatFileHostView(file, &hostFd, &access, &flags)) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   if (hostFd < 0 || (access & PLAT_GENERIC_READ) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   struct stat st;
   if (fstat(hostFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   // mmap refuses a length of zero, so an empty file could not give a view.
   if (st.st_size == 0) {
      PlatError_SetLast(kErrorFileInvalid);
      return nullptr;
   }
   int fd = PlatFileDuplicateDescriptor(file);
   if (fd < 0) {
      return nullptr;
   }
   PlatFileMap *map = new PlatFileMap{fd, (uint64_t)st.st_size};
   PlatError_SetLast(ERROR_SUCCESS);
   return map;
}

uint64_t
PlatFileMap_Size(const PlatFileMap *map)
{
   return map->size;
}

const void *
PlatFileMap_MapView(PlatFileMap *map, uint64_t offset, size_t size)
{
   if (map == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   if (offset % PLAT_ALLOCATION_GRANULARITY != 0) {
      PlatError_SetLast(kErrorMappedAlignment);
      return nullptr;
   }
   // The first test keeps the subtraction from wrapping. With a size of 70000 and offset 65536,
   // 4464 bytes remain, so a request for 4465 is refused. An offset equal to the size is refused
   // too, so the length below cannot become zero.
   if (offset >= map->size || size > map->size - offset) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   if (size == 0) {
      size = (size_t)(map->size - offset);
   }
   void *view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, map->fd, (off_t)offset);
   if (view == MAP_FAILED) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   std::lock_guard<std::mutex> hold(viewLock);
   views[view] = size;
   PlatError_SetLast(ERROR_SUCCESS);
   return view;
}

bool
PlatFileMap_UnmapView(const void *view)
{
   size_t size;
   {
      std::lock_guard<std::mutex> hold(viewLock);
      auto it = views.find(view);
      if (it == views.end()) {
         PlatError_SetLast(ERROR_INVALID_ADDRESS);
         return false;
      }
      size = it->second;
      // The entry goes before munmap: once the pages are gone another thread's mmap may get the
      // same address, and a later erase would drop that view's entry.
      views.erase(it);
   }
   munmap(const_cast<void *>(view), size);
   return true;
}

bool
PlatFileMap_Close(PlatFileMap *map)
{
   if (map == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   close(map->fd);
   delete map;
   return true;
}
