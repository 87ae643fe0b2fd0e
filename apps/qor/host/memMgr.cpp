/*
 * memMgr.cpp --
 *
 *    The core's memory manager over memfd_create and mmap (contract in
 *    memMgr.h).
 */
#include "qor/host/memMgr.h"

#include "log/log.h"
#include "misc/mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool
MemMgr_Init(MemMgrState *state)
{
   state->active = 1;
   state->blocks = 0;
   return true;
}

void
MemMgr_Exit(MemMgrState *state)
{
   state->active = 0;
}

bool
MemMgr_Alloc(MemMgrState *state, MemMgrBlock *block)
{
   block->fd = -1;
   if (block->length == 0 || block->length > (uint64_t)SIZE_MAX) {
      return false;
   }
   const char *name = block->name != nullptr ? block->name : "hostMem";
   int fd = memfd_create(name, MFD_CLOEXEC);
   if (fd < 0 || ftruncate(fd, (off_t)block->length) != 0) {
      Log_Warning("MemMgr: the block \"%s\" of %llu bytes could not be made: %s\n", name,
                  (unsigned long long)block->length, strerror(errno));
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   void *base = mmap(nullptr, (size_t)block->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   if (base == MAP_FAILED) {
      Log_Warning("MemMgr: the block \"%s\" could not be mapped: %s\n", name, strerror(errno));
      close(fd);
      return false;
   }
   block->address = base;
   block->fd = fd;
   state->blocks++;
   return true;
}

bool
MemMgr_AllocEx(MemMgrState *state, MemMgrBlock *block, uint32_t, uint32_t, uint32_t)
{
   return MemMgr_Alloc(state, block);
}

void
MemMgr_Release(MemMgrState *state, MemMgrBlock *block)
{
   if (block->address != nullptr) {
      munmap(block->address, (size_t)block->length);
      block->address = nullptr;
   }
   if (block->fd >= 0) {
      close(block->fd);
      block->fd = -1;
   }
   if (state->blocks > 0) {
      state->blocks--;
   }
}

MemMgrBacking *
MemMgr_CreateRegion(const char *name, uint64_t length)
{
   int fd = memfd_create(name != nullptr ? name : "hostMemRegion", MFD_CLOEXEC);
   if (fd < 0 || ftruncate(fd, (off_t)length) != 0) {
      Log_Warning("MemMgr: the region \"%s\" of %llu bytes could not be made: %s\n",
                  name != nullptr ? name : "", (unsigned long long)length, strerror(errno));
      if (fd >= 0) {
         close(fd);
      }
      return nullptr;
   }
   auto *b = static_cast<MemMgrBacking *>(MEM_CALLOC_OR_DIE(1, sizeof(MemMgrBacking)));
   b->fd = fd;
   b->length = length;
   return b;
}

void
MemMgr_ReleaseRegion(MemMgrBacking *backing)
{
   if (backing != nullptr) {
      close(backing->fd);
      free(backing);
   }
}

bool
MemMgr_Map(MemMgrBacking *backing, uint64_t start, uint64_t length, MemMgrBlock *block,
           bool reuse)
{
   void *at = reuse ? block->address : nullptr;
   int flags = MAP_SHARED | (reuse ? MAP_FIXED : 0);
   void *p = mmap(at, (size_t)length, PROT_READ | PROT_WRITE, flags, backing->fd, (off_t)start);
   if (p == MAP_FAILED) {
      Log_Warning("MemMgr: a window of %llu bytes at %llu could not be mapped: %s\n",
                  (unsigned long long)length, (unsigned long long)start, strerror(errno));
      return false;
   }
   block->address = p;
   block->length = length;
   block->fd = -1;
   return true;
}

void
MemMgr_Unmap(MemMgrBlock *block)
{
   if (block->address != nullptr) {
      munmap(block->address, (size_t)block->length);
      block->address = nullptr;
   }
}
