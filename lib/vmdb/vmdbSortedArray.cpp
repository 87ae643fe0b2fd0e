/*
 * vmdbSortedArray.cpp --
 *
 *    Sorted arrays of string-keyed entries in a VMDB heap (see
 *    vmdbSortedArray.h). The array grows by the growth step when full and
 *    shrinks to its count when the capacity exceeds the count by at least
 *    one step.
 */
#include "vmdb/vmdbSortedArray.h"

#include <cstring>

// Turns the stored offset into a pointer. A capacity change may move the block, so a pointer
// obtained earlier must be fetched again after SortedArraySetCapacity.
static VmdbSortedArrayEntry *
SortedArrayEntries(const VmdbSortedArray *handle)
{
   return VmdbHeap_At<VmdbSortedArrayEntry>(&handle->allocator, handle->header->entries);
}

// Does not compare capacity with the count; callers must not pass less than the count, or live
// entries would be cut off.
static bool
SortedArraySetCapacity(VmdbSortedArray *handle, int32_t capacity)
{
   VmdbSortedArrayHeader *hdr = handle->header;
   void *old = VmdbHeap_Ptr(&handle->allocator, hdr->entries);
   void *block = VmdbHeap_Realloc(&handle->allocator, old,
                                  (size_t)capacity * sizeof(VmdbSortedArrayEntry));
   // A null block is a failure only for a nonzero capacity; at 0 it just means that no array is
   // left. On failure the header keeps its old offset and capacity.
   if (block == nullptr && capacity != 0) {
      return false;
   }
   hdr->entries = VmdbHeap_Off(&handle->allocator, block);
   hdr->capacity = capacity;
   return true;
}

bool
VmdbSortedArray_Init(VmdbSortedArray *handle, int32_t capacity, int32_t step)
{
   const VmdbAllocator *a = &handle->allocator;
   auto *hdr = static_cast<VmdbSortedArrayHeader *>(
      VmdbHeap_Calloc(a, 1, sizeof(VmdbSortedArrayHeader)));
   if (hdr == nullptr) {
      return false;
   }
   // A negative capacity counts as 0. No array is allocated then, and the first insert makes room
   // for step entries.
   if (capacity < 0) {
      capacity = 0;
   }
   if (capacity > 0) {
      void *entries = VmdbHeap_Calloc(a, (size_t)capacity, sizeof(VmdbSortedArrayEntry));
      if (entries == nullptr) {
         VmdbHeap_Free(a, hdr);
         return false;
      }
      hdr->entries = VmdbHeap_Off(a, entries);
   }
   hdr->capacity = capacity;
   // The step must be at least 1: with 0, an insert into a full array would gain no room and write
   // past its end.
   hdr->step = step < 1 ? 1 : step;
   // Set only on success, so a failed call leaves the handle's header field as it was.
   handle->header = hdr;
   return true;
}

void
VmdbSortedArray_Attach(VmdbSortedArray *handle, const VmdbAllocator *allocator,
                       VmdbSortedArrayHeader *header)
{
   // Clearing the handle leaves both free functions null, so removals through it free keys but not
   // values unless the caller sets one afterwards.
   memset(handle, 0, sizeof *handle);
   handle->allocator = *allocator;
   handle->header = header;
}

/* Index of the first entry whose key is greater than key. */
static int32_t
SortedArrayUpper(const VmdbSortedArray *handle, const char *key)
{
   const VmdbSortedArrayEntry *e = SortedArrayEntries(handle);
   int32_t low = 0;
   int32_t high = handle->header->count;
   // Entries below low are not greater than key, and those from high on are greater. With keys a,
   // b, b, c and key b, low goes from 0 to 3, then high drops to 3, and the result is 3, just past
   // the duplicates.
   while (low < high) {
      int32_t middle = (low + high) / 2;
      if (strcmp(VmdbHeap_Str(&handle->allocator, e[middle].key), key) <= 0) {
         low = middle + 1;
      } else {
         high = middle;
      }
   }
   return low;
}

// Among duplicate keys the result is whichever one the halving meets first, not necessarily the
// first in order. The index is written only on a hit.
bool
VmdbSortedArray_Find(VmdbSortedArray *handle, const char *key, int32_t *index)
{
   const VmdbSortedArrayEntry *e = SortedArrayEntries(handle);
   int32_t low = 0;
   int32_t high = handle->header->count - 1;
   while (low <= high) {
      int32_t middle = (low + high) / 2;
      int c = strcmp(key, VmdbHeap_Str(&handle->allocator, e[middle].key));
      if (c == 0) {
         *index = middle;
         return true;
      }
      if (c < 0) {
         high = middle - 1;
      } else {
         low = middle + 1;
      }
   }
   return false;
}

bool
VmdbSortedArray_Insert(VmdbSortedArray *handle, const char *key, uintptr_t value)
{
   VmdbSortedArrayHeader *hdr = handle->header;
   if (hdr->count == hdr->capacity && !SortedArraySetCapacity(handle, hdr->capacity + hdr->step)) {
      return false;
   }
   int32_t at = SortedArrayUpper(handle, key);
   // Fetched after the growth above, which may have moved the array.
   VmdbSortedArrayEntry *e = SortedArrayEntries(handle);
   memmove(&e[at + 1], &e[at], (size_t)(hdr->count - at) * sizeof *e);
   bool ok;
   VmdbOffset copy = VmdbHeap_StrDupOff(&handle->allocator, key, &ok);
   if (!ok || key == nullptr) {
      // Closes the gap again. The count has not been raised yet, so the entries are as before,
      // though a capacity gained above stays.
      memmove(&e[at], &e[at + 1], (size_t)(hdr->count - at) * sizeof *e);
      return false;
   }
   e[at].key = copy;
   e[at].value = value;
   hdr->count++;
   return true;
}

/* Frees the key and value of entry i without moving anything. */
static void
SortedArrayFreeEntry(VmdbSortedArray *handle, VmdbSortedArrayEntry *entry)
{
   // freeFn takes precedence; freeFnEx is used only without it. With neither, the value is left
   // alone.
   if (handle->freeFn != nullptr) {
      handle->freeFn(entry->value);
   } else if (handle->freeFnEx != nullptr) {
      handle->freeFnEx(&handle->allocator, entry->value);
   }
   VmdbHeap_FreeOff(&handle->allocator, entry->key);
}

bool
VmdbSortedArray_RemoveRange(VmdbSortedArray *handle, int32_t start, int32_t end)
{
   VmdbSortedArrayHeader *hdr = handle->header;
   if (start >= end || start < 0 || end > hdr->count) {
      return false;
   }
   VmdbSortedArrayEntry *e = SortedArrayEntries(handle);
   for (int32_t i = start; i < end; i++) {
      SortedArrayFreeEntry(handle, &e[i]);
   }
   // With 6 entries, removing 1 to 3 frees entries 1 and 2, moves the last three down to index 1
   // and leaves a count of 4.
   memmove(&e[start], &e[end], (size_t)(hdr->count - end) * sizeof *e);
   hdr->count -= end - start;
   // The count is already lowered here, as it becomes the new capacity. With step 4 and capacity
   // 8, dropping from 5 entries to 4 shrinks the array to 4.
   if (hdr->capacity - hdr->count >= hdr->step) {
      /* A failed shrink keeps the larger array, which is harmless. */
      SortedArraySetCapacity(handle, hdr->count);
   }
   return true;
}

bool
VmdbSortedArray_RemoveAt(VmdbSortedArray *handle, int32_t index)
{
   if (index < 0 || index >= handle->header->count) {
      return false;
   }
   return VmdbSortedArray_RemoveRange(handle, index, index + 1);
}

int32_t
VmdbSortedArray_Count(const VmdbSortedArray *handle)
{
   return handle->header->count;
}

int32_t
VmdbSortedArray_Capacity(const VmdbSortedArray *handle)
{
   return handle->header->capacity;
}

// A stored value of 0 looks the same as an index out of range.
uintptr_t
VmdbSortedArray_ValueAt(const VmdbSortedArray *handle, int32_t index)
{
   if (index < 0 || index >= handle->header->count) {
      return 0;
   }
   return SortedArrayEntries(handle)[index].value;
}

const char *
VmdbSortedArray_KeyAt(const VmdbSortedArray *handle, int32_t index)
{
   if (index < 0 || index >= handle->header->count) {
      return nullptr;
   }
   return VmdbHeap_Str(&handle->allocator, SortedArrayEntries(handle)[index].key);
}

// Room reserved here is not permanent: a later removal shrinks the array to its count once the
// spare room reaches one step.
bool
VmdbSortedArray_Resize(VmdbSortedArray *handle, int32_t capacity)
{
   if (capacity < handle->header->count) {
      return false;
   }
   return SortedArraySetCapacity(handle, capacity);
}

void
VmdbSortedArray_Destroy(VmdbSortedArray *handle)
{
   if (handle == nullptr) {
      return;
   }
   if (handle->header != nullptr) {
      VmdbSortedArrayHeader *hdr = handle->header;
      VmdbSortedArrayEntry *e = SortedArrayEntries(handle);
      // Keys and values go first, then the array, then the header, since each is reached through
      // the next.
      for (int32_t i = 0; i < hdr->count; i++) {
         SortedArrayFreeEntry(handle, &e[i]);
      }
      VmdbHeap_FreeOff(&handle->allocator, hdr->entries);
      VmdbHeap_Free(&handle->allocator, hdr);
      handle->header = nullptr;
   }
   if (handle->ownsSelf) {
      // The allocator lives inside the handle being freed, so the call works from a copy.
      VmdbAllocator a = handle->allocator;
      VmdbHeap_Free(&a, handle);
   }
}
