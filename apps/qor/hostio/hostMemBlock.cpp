/*
 * hostMemBlock.cpp --
 *
 *    Named host memory blocks over memfd_create and mmap (see hostMemBlock.h).
 */
#include "qor/hostio/hostMemBlock.h"

#include "log/log.h"
#include "misc/mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Creates an anonymous memory file, sizes it and maps it, and only then builds the record that
// owns both the mapping and the descriptor. Each failure on the way closes the descriptor if there
// is one and returns NULL, so a caller never gets a half-made block to release.
HostMemBlock *
HostMem_Alloc(const char *name, uint64_t size, int reserved, void *params, uint32_t flags)
{
   (void)reserved;
   (void)params;
   // The upper bound matters where size_t is narrower than 64 bits: the casts to size_t below
   // would cut the length.
   if (size == 0 || size > (uint64_t)SIZE_MAX) {
      return nullptr;
   }
   int fd = memfd_create(name, MFD_CLOEXEC);
   if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
      Log_Warning("HOSTMEM: the block \"%s\" of %llu bytes could not be made: %s\n", name,
                  (unsigned long long)size, strerror(errno));
      if (fd >= 0) {
         close(fd);
      }
      return nullptr;
   }
   void *base = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   if (base == MAP_FAILED) {
      Log_Warning("HOSTMEM: the block \"%s\" could not be mapped: %s\n", name, strerror(errno));
      close(fd);
      return nullptr;
   }
   auto *block = static_cast<HostMemBlock *>(MEM_CALLOC_OR_DIE(1, sizeof(HostMemBlock)));
   block->base = base;
   block->size = size;
   block->fd = fd;
   // The record keeps at most 63 characters of the name.
   snprintf(block->name, sizeof block->name, "%s", name);
   Log_Message("HOSTMEM: \"%s\", %llu bytes (flags 0x%x).\n", name, (unsigned long long)size,
               flags);
   return block;
}

void
HostMem_Free(HostMemBlock *block)
{
   if (block == nullptr) {
      return;
   }
   // The mapping and the descriptor are released through the record's fields, so the record itself
   // goes last.
   munmap(block->base, (size_t)block->size);
   close(block->fd);
   free(block);
}
