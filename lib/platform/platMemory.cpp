/*
 * platMemory.cpp --
 *
 *    Address-space reservations over mmap. A reserve-only block is mapped
 *    PROT_NONE with MAP_NORESERVE, so it costs address space and nothing
 *    else; a committed block is mapped writable first (which charges it
 *    against the commit limit) and then made inaccessible, which keeps the
 *    charge.
 */
#include "platform/platMemory.h"

#include "platform/platError.h"

#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

size_t
PlatMemory_PageSize(void)
{
   long size = sysconf(_SC_PAGESIZE);
   return size > 0 ? static_cast<size_t>(size) : 4096;
}

void *
PlatMemory_Reserve(size_t size, bool commit)
{
   if (size == 0 || size % PlatMemory_PageSize() != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   void *block;
   if (commit) {
      block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block != MAP_FAILED && mprotect(block, size, PROT_NONE) != 0) {
         munmap(block, size);
         block = MAP_FAILED;
      }
   } else {
      block = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
   }
   if (block == MAP_FAILED) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
   }
   return block;
}

bool
PlatMemory_Release(void *address, size_t size)
{
   if (address == nullptr || size == 0 || munmap(address, size) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

bool
PlatMemory_Protect(void *address, size_t size, unsigned protection)
{
   int prot;
   switch (protection) {
   case PLAT_PAGE_NOACCESS:
      prot = PROT_NONE;
      break;
   case PLAT_PAGE_READONLY:
      prot = PROT_READ;
      break;
   case PLAT_PAGE_READWRITE:
      prot = PROT_READ | PROT_WRITE;
      break;
   default:
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (address == nullptr || size == 0 || mprotect(address, size, prot) != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   return true;
}

/* The working-set limits as last set; they have no effect on this host. */
static std::mutex workingSetLock;
static size_t workingSetMin = 204800;
static size_t workingSetMax = 1413120;

bool
PlatMemory_GetWorkingSet(size_t *minimum, size_t *maximum)
{
   std::lock_guard<std::mutex> guard(workingSetLock);
   *minimum = workingSetMin;
   *maximum = workingSetMax;
   return true;
}

bool
PlatMemory_SetWorkingSet(size_t minimum, size_t maximum)
{
   if (minimum > maximum) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   std::lock_guard<std::mutex> guard(workingSetLock);
   workingSetMin = minimum;
   workingSetMax = maximum;
   return true;
}
