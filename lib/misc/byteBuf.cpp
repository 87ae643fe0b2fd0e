/*
 * byteBuf.cpp --
 *
 *    Growable byte buffers and item arrays. Growth doubles below 256 KB and
 *    then adds 256 KB at a time, which keeps appends amortised while
 *    bounding the slack of large buffers. Sizes are 32-bit; a request that
 *    would not fit fails like an exhausted allocator instead of wrapping.
 */
#include "misc/byteBuf.h"

#include <cstdlib>
#include <cstring>

#include "misc/panic.h"
#include "string/bsd_output.h"

// Manages a malloc'd block with a used size and a capacity, and builds item arrays on top of it.
// Appends and count changes first reserve room, which goes through one growth routine, and update
// the size only after that has worked; this is why a failed call leaves the old contents usable.
// Formatted text instead formats into the free room and grows until the result fits. Attach,
// Detach and Destroy pass on or end ownership of the block, so pointers into the storage must not
// be kept across them or across growth.
static const uint32_t BYTEBUF_FIRST_CAPACITY = 1024;
static const uint32_t BYTEBUF_STEP = 262144;
/* The least room a formatted append asks for. */
static const uint32_t BYTEBUF_FORMAT_STEP = 128;

void
ByteBuf_Init(ByteBuf *buf)
{
   buf->storage = nullptr;
   buf->size = 0;
   buf->capacity = 0;
}

// The size keeps its value, so the buffer must be initialised again before it is reused.
// Destroying it twice is harmless, as free(NULL) does nothing.
void
ByteBuf_Destroy(ByteBuf *buf)
{
   free(buf->storage);
   buf->storage = nullptr;
   buf->capacity = 0;
}

bool
ByteBuf_Grow(ByteBuf *buf, uint32_t minCapacity)
{
   uint64_t wanted;

   if (buf->capacity == 0) {
      wanted = BYTEBUF_FIRST_CAPACITY;
   } else if (buf->capacity < BYTEBUF_STEP) {
      // Widened to 64 bits so that the sum in the next branch cannot wrap before the clamp below.
      // A capacity of 200000 doubles to 400000, past the step size; from there growth adds 262144
      // at a time.
      wanted = uint64_t{buf->capacity} * 2;
   } else {
      wanted = uint64_t{buf->capacity} + BYTEBUF_STEP;
   }
   if (wanted > UINT32_MAX) {
      wanted = UINT32_MAX;
   }
   uint32_t newCapacity = wanted < minCapacity ? minCapacity : static_cast<uint32_t>(wanted);

   char *storage;
   if (buf->storage != nullptr && newCapacity != 0) {
      storage = static_cast<char *>(realloc(buf->storage, newCapacity));
      // A failed realloc leaves the old block valid, and the fields have not been touched yet, so
      // the buffer still owns it.
      if (storage == nullptr) {
         return false;
      }
   } else {
      storage = nullptr;
      if (newCapacity != 0) {
         storage = static_cast<char *>(malloc(newCapacity));
         if (storage == nullptr) {
            return false;
         }
      }
      free(buf->storage);
   }
   buf->storage = storage;
   buf->capacity = newCapacity;
   return true;
}

/* Makes room for needed bytes in all; false when that cannot be had. */
static bool
ByteBufReserve(ByteBuf *buf, uint64_t needed)
{
   if (needed > UINT32_MAX) {
      return false;
   }
   // Room that is already there is used without moving the storage. The cast cannot lose bits
   // after the check above.
   return needed <= buf->capacity || ByteBuf_Grow(buf, static_cast<uint32_t>(needed));
}

bool
ByteBuf_Append(ByteBuf *buf, const void *bytes, uint32_t length)
{
   // Returning early keeps memcpy from being called with a null pointer when an empty buffer gets
   // nothing appended.
   if (length == 0) {
      return true;
   }
   if (!ByteBufReserve(buf, uint64_t{buf->size} + length)) {
      return false;
   }
   memcpy(buf->storage + buf->size, bytes, length);
   buf->size += length;
   return true;
}

bool
ByteBuf_Trim(ByteBuf *buf)
{
   // Size 0 is freed directly, because realloc to 0 bytes does not behave the same everywhere.
   if (buf->size == 0) {
      free(buf->storage);
      buf->storage = nullptr;
   } else if (buf->size != buf->capacity) {
      char *storage = static_cast<char *>(realloc(buf->storage, buf->size));
      if (storage == nullptr) {
         return false;
      }
      buf->storage = storage;
   }
   buf->capacity = buf->size;
   return true;
}

// The block counts as completely filled, so the next append has to grow it. It must be one that
// realloc and free accept, and not the buffer's current storage, which is freed first.
void
ByteBuf_Attach(ByteBuf *buf, uint32_t length, void *block)
{
   free(buf->storage);
   buf->storage = static_cast<char *>(block);
   buf->size = length;
   buf->capacity = length;
}

void *
ByteBuf_Detach(ByteBuf *buf)
{
   void *storage = buf->storage;
   buf->storage = nullptr;
   buf->capacity = 0;
   return storage;
}

void *
ByteBuf_AllocCopy(const ByteBuf *buf)
{
   /* At least one byte, so that NULL only ever means failure. */
   void *copy = malloc(buf->size != 0 ? buf->size : 1);
   if (copy != nullptr && buf->size != 0) {
      memcpy(copy, buf->storage, buf->size);
   }
   return copy;
}

bool
ByteBuf_Copy(const ByteBuf *src, ByteBuf *dest)
{
   // Comes first so that dest is a valid empty buffer on each failure path.
   ByteBuf_Init(dest);
   if (src->capacity == 0) {
      return true;
   }
   char *storage = static_cast<char *>(malloc(src->capacity));
   if (storage == nullptr) {
      return false;
   }
   // Just the used bytes are copied; the rest of the new block stays undefined.
   if (src->size != 0) {
      memcpy(storage, src->storage, src->size);
   }
   dest->storage = storage;
   dest->size = src->size;
   dest->capacity = src->capacity;
   return true;
}

bool
ItemArray_Reset(ItemArray *array, uint32_t count, uint32_t itemSize)
{
   ByteBuf_Init(&array->buf);
   array->itemSize = itemSize;
   return ItemArray_SetCount(array, count);
}

bool
ItemArray_SetCount(ItemArray *array, uint32_t count)
{
   // The product is formed in 64 bits: 0x80000000 items of 8 bytes would wrap to 0 in 32 bits and
   // seem to fit.
   uint64_t bytes = uint64_t{count} * array->itemSize;
   if (!ByteBufReserve(&array->buf, bytes)) {
      return false;
   }
   array->buf.size = static_cast<uint32_t>(bytes);
   return true;
}

bool
ItemArray_Append(ItemArray *array, const void *item)
{
   // An item size of 0 would divide by zero, so such an array counts as empty.
   uint32_t count = array->itemSize == 0 ? 0 : array->buf.size / array->itemSize;
   if (count == UINT32_MAX || !ItemArray_SetCount(array, count + 1)) {
      return false;
   }
   // The storage may have moved in SetCount, so the address is computed only now.
   memcpy(array->buf.storage + uint64_t{count} * array->itemSize, item, array->itemSize);
   return true;
}

void
ItemArray_Destroy(ItemArray *array)
{
   ByteBuf_Destroy(&array->buf);
   array->buf.size = 0;
}

void
ItemArray_Sort(ItemArray *array, int (*compare)(const void *, const void *))
{
   // Guards the division below and keeps a null storage pointer away from qsort.
   if (array->itemSize == 0 || array->buf.size == 0) {
      return;
   }
   qsort(array->buf.storage, array->buf.size / array->itemSize, array->itemSize, compare);
}

bool
ByteBuf_AppendFormatV(ByteBuf *buf, const char *fmt, va_list args)
{
   for (;;) {
      if (buf->capacity < BYTEBUF_FORMAT_STEP) {
         if (!ByteBuf_Grow(buf, BYTEBUF_FORMAT_STEP)) {
            return false;
         }
         continue;
      }
      if (buf->capacity > buf->size) {
         uint32_t room = buf->capacity - buf->size;
         char *out = buf->storage + buf->size;
         va_list copy;
         // Each attempt uses up its argument list, so it works on a copy and args stays fresh for
         // the next round.
         va_copy(copy, args);
         int n = bsd_vsnprintf(&out, room, fmt, copy);
         va_end(copy);
         if (n < 0) {
            /* A format the engine refuses: more room would not help. */
            buf->storage[buf->size] = '\0';
            return false;
         }
         // n excludes the terminating zero, so it must be strictly less than room: 3 characters
         // need room for 4.
         if (static_cast<uint32_t>(n) < room) {
            buf->size += static_cast<uint32_t>(n);
            return true;
         }
         // Cuts off the partial text of the attempt that did not fit, so the old contents stay
         // terminated if growth fails.
         buf->storage[buf->size] = '\0';
      }
      uint64_t wanted = uint64_t{buf->size} + BYTEBUF_FORMAT_STEP;
      if (wanted > UINT32_MAX || !ByteBuf_Grow(buf, static_cast<uint32_t>(wanted))) {
         return false;
      }
   }
}

void
ByteBuf_AppendFormat(ByteBuf *buf, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool ok = ByteBuf_AppendFormatV(buf, fmt, args);
   va_end(args);
   if (!ok) {
      // This function returns nothing, so a caller could not learn of a failure; a refused format
      // ends here as well as lack of memory.
      MEM_ALLOC_PANIC();
   }
}

bool
ByteBuf_AppendString(ByteBuf *buf, const char *text)
{
   return ByteBuf_Append(buf, text, (uint32_t)strlen(text) + 1);
}
