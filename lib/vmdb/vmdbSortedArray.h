/*
 * vmdbSortedArray.h --
 *
 *    A sorted array of string-keyed entries in a VMDB heap: entries kept in
 *    plain string order of their keys, found by binary search. The header
 *    and the entry array are heap blocks linked by offsets; the handle has
 *    the same layout as a tree handle and is made on the stack over a
 *    header (VmdbSortedArray_Attach) or filled by VmdbSortedArray_Init.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdbHeap.h"
#include "vmdb/vmdbHeapTree.h"

struct VmdbSortedArrayEntry {
   VmdbOffset key;      /* heap copy of the key */
   uintptr_t value;
};

struct VmdbSortedArrayHeader {
   VmdbOffset entries;  /* array of VmdbSortedArrayEntry */
   int32_t count;
   int32_t capacity;
   int32_t step;        /* growth step */
};

struct VmdbSortedArray {
   VmdbAllocator allocator;
   VmdbHeapValueFreeFn freeFn;
   VmdbHeapValueFreeFnEx freeFnEx;
   uint8_t ownsSelf;
   VmdbSortedArrayHeader *header;
};

/*
 * Allocates the header and an array of capacity entries for a handle whose
 * allocator (and free function) the caller has filled; false on failure,
 * with the header freed again. A step below 1 counts as 1.
 */
bool VmdbSortedArray_Init(VmdbSortedArray *handle, int32_t capacity, int32_t step);

/* Makes a handle over an existing header; it owns nothing. */
void VmdbSortedArray_Attach(VmdbSortedArray *handle, const VmdbAllocator *allocator,
                            VmdbSortedArrayHeader *header);

/* True with the index of an entry whose key equals key. */
bool VmdbSortedArray_Find(VmdbSortedArray *handle, const char *key, int32_t *index);

/* Inserts after every entry whose key is not greater; false (unchanged) without memory. */
bool VmdbSortedArray_Insert(VmdbSortedArray *handle, const char *key, uintptr_t value);

bool VmdbSortedArray_RemoveAt(VmdbSortedArray *handle, int32_t index);
/* Removes start .. end - 1; false when start >= end, start < 0 or end > count. */
bool VmdbSortedArray_RemoveRange(VmdbSortedArray *handle, int32_t start, int32_t end);

int32_t VmdbSortedArray_Count(const VmdbSortedArray *handle);
int32_t VmdbSortedArray_Capacity(const VmdbSortedArray *handle);
/* The value at index, or 0 past the end. */
uintptr_t VmdbSortedArray_ValueAt(const VmdbSortedArray *handle, int32_t index);
/* The key at index, or NULL past the end. */
const char *VmdbSortedArray_KeyAt(const VmdbSortedArray *handle, int32_t index);

/*
 * Reallocates the entry array to capacity entries; false when capacity is
 * below the count or the reallocation fails (the array is then kept).
 * Capacity 0 may leave no array.
 */
bool VmdbSortedArray_Resize(VmdbSortedArray *handle, int32_t capacity);

/* Removes every entry, frees the array and the header, and the handle when it owns itself. */
void VmdbSortedArray_Destroy(VmdbSortedArray *handle);
