/*
 * vmdbHeap.h --
 *
 *    The heap that a VMDB database lives in. All of a database's memory is
 *    obtained through a VmdbAllocator, and every link stored in that memory
 *    is an offset from the allocator's heap base (0 is the null link), so
 *    the structures keep working wherever the heap is mapped. The default
 *    allocator is the run time's heap with base 0, where offsets equal
 *    addresses.
 *
 *    Words are 64 bits on this host: a VmdbOffset is a uintptr_t.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef uintptr_t VmdbOffset;

struct VmdbAllocator;

typedef void *(*VmdbAllocFn)(const VmdbAllocator *allocator, size_t size);
typedef void *(*VmdbCallocFn)(const VmdbAllocator *allocator, size_t count, size_t size);
typedef void *(*VmdbReallocFn)(const VmdbAllocator *allocator, void *block, size_t size);
typedef void (*VmdbFreeFn)(const VmdbAllocator *allocator, void *block);

/*
 * Six words, in this order. The functions get the allocator they were
 * called through, so an allocator over a mapped region finds its region
 * from heapBase. free ignores a NULL block. userWord is copied with the
 * record and never interpreted.
 */
struct VmdbAllocator {
   VmdbAllocFn alloc;
   VmdbCallocFn calloc;
   VmdbReallocFn realloc;
   VmdbFreeFn free;
   uintptr_t heapBase;
   uintptr_t userWord;
};

/*
 * The run time's heap: malloc, calloc, realloc and free, heap base 0.
 * Allocation failure stops the process (a realloc to size 0 may return
 * NULL).
 */
const VmdbAllocator *VmdbHeap_DefaultAllocator(void);

/* Offset o as an address (NULL for 0). */
static inline void *
VmdbHeap_Ptr(const VmdbAllocator *allocator, VmdbOffset o)
{
   return o == 0 ? nullptr : (void *)(allocator->heapBase + o);
}

/* Address p as an offset (0 for NULL). */
static inline VmdbOffset
VmdbHeap_Off(const VmdbAllocator *allocator, const void *p)
{
   return p == nullptr ? 0 : (uintptr_t)p - allocator->heapBase;
}

/* Typed form of VmdbHeap_Ptr. */
template <typename T>
static inline T *
VmdbHeap_At(const VmdbAllocator *allocator, VmdbOffset o)
{
   return static_cast<T *>(VmdbHeap_Ptr(allocator, o));
}

/* The string at offset o, or NULL. */
static inline const char *
VmdbHeap_Str(const VmdbAllocator *allocator, VmdbOffset o)
{
   return static_cast<const char *>(VmdbHeap_Ptr(allocator, o));
}

void *VmdbHeap_Alloc(const VmdbAllocator *allocator, size_t size);
void *VmdbHeap_Calloc(const VmdbAllocator *allocator, size_t count, size_t size);
void *VmdbHeap_Realloc(const VmdbAllocator *allocator, void *block, size_t size);
void VmdbHeap_Free(const VmdbAllocator *allocator, void *block);

/* Frees the block at offset o (nothing for 0). */
void VmdbHeap_FreeOff(const VmdbAllocator *allocator, VmdbOffset o);

/* A heap copy of str (NULL for NULL, or when the allocation fails). */
char *VmdbHeap_StrDup(const VmdbAllocator *allocator, const char *str);

/*
 * A heap copy of str as an offset. *ok is false only when str was not
 * NULL and the copy failed (0 is also the answer for a NULL str).
 */
VmdbOffset VmdbHeap_StrDupOff(const VmdbAllocator *allocator, const char *str, bool *ok);
