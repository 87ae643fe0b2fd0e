/*
 * vmdbHeap.cpp --
 *
 *    The default VMDB allocator and the small heap helpers that every VMDB
 *    structure allocates through.
 */
#include "vmdb/vmdbHeap.h"

#include <cstdlib>
#include <cstring>

#include "misc/panic.h"

static void *
VmdbDefaultAlloc(const VmdbAllocator *, size_t size)
{
   void *p = malloc(size);
   if (p == nullptr) {
      Panic("VMDB: out of memory allocating %zu bytes\n", size);
   }
   return p;
}

static void *
VmdbDefaultCalloc(const VmdbAllocator *, size_t count, size_t size)
{
   void *p = calloc(count, size);
   if (p == nullptr) {
      Panic("VMDB: out of memory allocating %zu items of %zu bytes\n", count, size);
   }
   return p;
}

static void *
VmdbDefaultRealloc(const VmdbAllocator *, void *block, size_t size)
{
   void *p = realloc(block, size);
   if (p == nullptr && size != 0) {
      Panic("VMDB: out of memory reallocating to %zu bytes\n", size);
   }
   return p;
}

static void
VmdbDefaultFree(const VmdbAllocator *, void *block)
{
   free(block);
}

static const VmdbAllocator vmdbDefaultAllocator = {
   VmdbDefaultAlloc, VmdbDefaultCalloc, VmdbDefaultRealloc, VmdbDefaultFree, 0, 0,
};

const VmdbAllocator *
VmdbHeap_DefaultAllocator(void)
{
   return &vmdbDefaultAllocator;
}

void *
VmdbHeap_Alloc(const VmdbAllocator *allocator, size_t size)
{
   return allocator->alloc(allocator, size);
}

void *
VmdbHeap_Calloc(const VmdbAllocator *allocator, size_t count, size_t size)
{
   return allocator->calloc(allocator, count, size);
}

void *
VmdbHeap_Realloc(const VmdbAllocator *allocator, void *block, size_t size)
{
   return allocator->realloc(allocator, block, size);
}

void
VmdbHeap_Free(const VmdbAllocator *allocator, void *block)
{
   if (block != nullptr) {
      allocator->free(allocator, block);
   }
}

void
VmdbHeap_FreeOff(const VmdbAllocator *allocator, VmdbOffset o)
{
   VmdbHeap_Free(allocator, VmdbHeap_Ptr(allocator, o));
}

char *
VmdbHeap_StrDup(const VmdbAllocator *allocator, const char *str)
{
   if (str == nullptr) {
      return nullptr;
   }
   size_t len = strlen(str);
   char *copy = static_cast<char *>(allocator->alloc(allocator, len + 1));
   if (copy != nullptr) {
      memcpy(copy, str, len + 1);
   }
   return copy;
}

VmdbOffset
VmdbHeap_StrDupOff(const VmdbAllocator *allocator, const char *str, bool *ok)
{
   char *copy = VmdbHeap_StrDup(allocator, str);
   *ok = str == nullptr || copy != nullptr;
   return VmdbHeap_Off(allocator, copy);
}
