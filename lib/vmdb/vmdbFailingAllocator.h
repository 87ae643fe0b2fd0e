/*
 * vmdbFailingAllocator.h --
 *
 *    An allocator for VMDB tests of the out-of-memory paths: the run
 *    time's heap, but once armed with a budget of N it grants N more
 *    allocations and fails every one after them until disarmed. Shrinking
 *    a block to nothing never fails (it frees the block).
 */
#pragma once

#include <cstdlib>

#include "vmdb/vmdbHeap.h"

/* Allocations left before the allocator fails; -1 when it never fails. */
inline int vmdbTestAllocBudget = -1;

inline bool
VmdbTestAllocGrant(void)
{
   if (vmdbTestAllocBudget < 0) {
      return true;
   }
   if (vmdbTestAllocBudget == 0) {
      return false;
   }
   vmdbTestAllocBudget--;
   return true;
}

inline void *
VmdbTestFailAlloc(const VmdbAllocator *, size_t size)
{
   return VmdbTestAllocGrant() ? malloc(size) : nullptr;
}

inline void *
VmdbTestFailCalloc(const VmdbAllocator *, size_t count, size_t size)
{
   return VmdbTestAllocGrant() ? calloc(count, size) : nullptr;
}

inline void *
VmdbTestFailRealloc(const VmdbAllocator *, void *block, size_t size)
{
   if (size == 0) {
      free(block);
      return nullptr;
   }
   return VmdbTestAllocGrant() ? realloc(block, size) : nullptr;
}

inline void
VmdbTestFailFree(const VmdbAllocator *, void *block)
{
   free(block);
}

inline const VmdbAllocator vmdbTestFailingAllocator = {
   VmdbTestFailAlloc, VmdbTestFailCalloc, VmdbTestFailRealloc, VmdbTestFailFree, 0, 0,
};
