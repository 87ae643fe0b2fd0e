/*
 * hostMemBlock.h --
 *
 *    Named blocks of host memory that other processes of the machine can
 *    map (the display's framebuffer): an anonymous memory file
 *    (memfd_create) of the block's size, mapped shared into this process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct HostMemBlock {
   void *base;
   uint64_t size;
   int fd;                      /* the memory file; -1 once freed */
   char name[64];
};

/*
 * A new zero-filled block of size bytes named name; reserved and params
 * are unused (0 and NULL); flags are kept for the caller's kind. NULL
 * (logged) when the host refuses.
 */
HostMemBlock *HostMem_Alloc(const char *name, uint64_t size, int reserved, void *params,
                            uint32_t flags);
void HostMem_Free(HostMemBlock *block);
