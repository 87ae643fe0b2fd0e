/*
 * byteBuf.h --
 *
 *    ByteBuf, the growable byte buffer, and ItemArray, a growable array of
 *    fixed-size items kept in a ByteBuf. Callers read and write the fields
 *    directly. Storage comes from malloc/realloc and is the caller's to free
 *    once detached. Only ByteBuf_AppendFormat panics: every other operation
 *    that allocates returns false when memory is exhausted and leaves the
 *    buffer as it was.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

typedef struct ByteBuf {
   char *storage;     /* NULL when nothing is allocated */
   uint32_t size;     /* bytes in use, never more than capacity */
   uint32_t capacity; /* bytes allocated */
} ByteBuf;

typedef struct ItemArray {
   ByteBuf buf;       /* the item count is buf.size / itemSize */
   uint32_t itemSize;
} ItemArray;

void ByteBuf_Init(ByteBuf *buf);

/* Frees the storage; storage NULL, capacity 0. */
void ByteBuf_Destroy(ByteBuf *buf);

/*
 * Grows the storage: 1024 bytes for an empty buffer, double below 256 KB,
 * 256 KB more from there, and at least minCapacity in any case.
 */
bool ByteBuf_Grow(ByteBuf *buf, uint32_t minCapacity);

/* Appends length bytes (length 0 does nothing), growing when needed. */
bool ByteBuf_Append(ByteBuf *buf, const void *bytes, uint32_t length);

/* Appends the string with its terminating NUL. */
bool ByteBuf_AppendString(ByteBuf *buf, const char *text);

/* Shrinks the storage to exactly the size; size 0 leaves no storage. */
bool ByteBuf_Trim(ByteBuf *buf);

/* Frees the current storage and takes block (from malloc) of length bytes. */
void ByteBuf_Attach(ByteBuf *buf, uint32_t length, void *block);

/*
 * Hands the storage to the caller, who frees it. The buffer keeps its size
 * but no storage and capacity 0; initialise it again before reuse.
 */
void *ByteBuf_Detach(ByteBuf *buf);

/* Returns a new malloc'd copy of the size bytes, or NULL when allocation fails. */
void *ByteBuf_AllocCopy(const ByteBuf *buf);

/*
 * Makes dest a copy of src with the same size and capacity. dest is taken
 * as uninitialised (its storage is not freed). On failure dest is empty
 * with no storage.
 */
bool ByteBuf_Copy(const ByteBuf *src, ByteBuf *dest);

/* Initialises the array with count items of itemSize bytes (contents undefined). */
bool ItemArray_Reset(ItemArray *array, uint32_t count, uint32_t itemSize);

/* Sets the item count, growing when needed (new items' contents undefined). */
bool ItemArray_SetCount(ItemArray *array, uint32_t count);

/*
 * Appends one item of itemSize bytes copied from item; false, with the
 * array as it was, when it cannot grow.
 */
bool ItemArray_Append(ItemArray *array, const void *item);

/* Frees the items' storage; the array is left empty. */
void ItemArray_Destroy(ItemArray *array);

/* Sorts the items in place with qsort(). */
void ItemArray_Sort(ItemArray *array, int (*compare)(const void *, const void *));

/*
 * Appends the formatted text (the format language of string/str.h) at
 * the size and keeps a zero byte after it, inside the capacity; the size
 * does not count it. A buffer below 128 bytes first grows to 128 (an
 * empty one to 1024), then by ByteBuf_Grow with at least 128 bytes more
 * until the text fits. False, with the earlier contents kept, when the
 * buffer cannot grow or the format cannot be formatted.
 */
bool ByteBuf_AppendFormatV(ByteBuf *buf, const char *fmt, va_list args);

/* As ByteBuf_AppendFormatV; a failure stops the process ("MEM_ALLOC"). */
void ByteBuf_AppendFormat(ByteBuf *buf, const char *fmt, ...);
