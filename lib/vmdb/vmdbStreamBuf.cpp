/*
 * vmdbStreamBuf.cpp --
 *
 *    The byte buffers under the two directions of a pipe stream and the
 *    string framing of the pipe protocol (see vmdbStreamBuf.h).
 */
#include "vmdb/vmdbStreamBuf.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "log/log.h"

// The header size covers the longest prefix WriteString builds: eight hex digits for a 32-bit
// length and the blank, nine bytes.
enum { VMDB_STREAMBUF_MIN = 1024, VMDB_STREAMBUF_HEADER = 10 };

// Gives the capacity for a need, with a floor of 1024. For example 4097 doubles up to 8192, while
// 70000 is above 0xFFFF and rounds up to two blocks of 0x10000, 131072.
static size_t
VmdbStreamBufCapacityFor(size_t needed)
{
   if (needed <= VMDB_STREAMBUF_MIN) {
      return VMDB_STREAMBUF_MIN;
   }
   if (needed <= 0xFFFF) {
      size_t size = VMDB_STREAMBUF_MIN;
      while (size < needed) {
         size <<= 1;
      }
      return size;
   }
   return (needed + 0xFFFF) & ~static_cast<size_t>(0xFFFF);
}

/* Points the zlib output at the free part of the buffer. */
static void
VmdbStreamBufAimOutput(VmdbStreamBuf *buf)
{
   if (buf->compressed) {
      buf->zs->next_out = buf->data + buf->end;
      buf->zs->avail_out = static_cast<uInt>(buf->capacity - buf->end);
   }
}

// Shrinks as well as grows, so a caller must ask for at least end bytes to keep what is held;
// after a smaller request end and readPos are cut back to the new capacity. When realloc fails the
// old block and all fields stay as they were.
VmdbError
VmdbStreamBuf_Reserve(VmdbStreamBuf *buf, size_t needed)
{
   size_t size = VmdbStreamBufCapacityFor(needed);
   if (size == buf->capacity) {
      return VMDB_S_OK;
   }
   uint8_t *data = static_cast<uint8_t *>(realloc(buf->data, size));
   if (data == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   buf->data = data;
   buf->capacity = size;
   if (buf->end > size) {
      buf->end = size;
   }
   if (buf->readPos > buf->end) {
      buf->readPos = buf->end;
   }
   // realloc may have moved the block, which would leave next_out pointing into freed memory.
   VmdbStreamBufAimOutput(buf);
   return VMDB_S_OK;
}

// Needs data and capacity to be set already, since it ends by aiming the zlib output at them. On
// failure zs is NULL again and the caller still owns the buffer.
static bool
VmdbStreamBufInitZ(VmdbStreamBuf *buf)
{
   // The parentheses zero the struct, and zero allocator fields make zlib use its default
   // allocation functions.
   buf->zs = new (std::nothrow) z_stream();
   if (buf->zs == NULL) {
      return false;
   }
   int rc;
   if (buf->direction == VMDB_STREAMBUF_WRITE) {
      // Level 1, a 512-byte window (9 bits) and memory level 1 keep the deflate state small. The
      // reader's 11 bits must not be less than the writer's window bits, or inflate would refuse
      // the stream.
      rc = deflateInit2(buf->zs, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY);
   } else {
      rc = inflateInit2(buf->zs, 11);
   }
   if (rc != Z_OK) {
      delete buf->zs;
      buf->zs = NULL;
      return false;
   }
   VmdbStreamBufAimOutput(buf);
   return true;
}

VmdbStreamBuf *
VmdbStreamBuf_Alloc(int32_t direction, bool compressed)
{
   if (direction != VMDB_STREAMBUF_WRITE && direction != VMDB_STREAMBUF_READ) {
      return NULL;
   }
   // calloc leaves the positions, the appended count and zs at zero, which is the empty state.
   VmdbStreamBuf *buf = static_cast<VmdbStreamBuf *>(calloc(1, sizeof *buf));
   if (buf == NULL) {
      return NULL;
   }
   buf->direction = direction;
   buf->compressed = compressed;
   buf->data = static_cast<uint8_t *>(malloc(VMDB_STREAMBUF_MIN));
   if (buf->data == NULL) {
      free(buf);
      return NULL;
   }
   buf->capacity = VMDB_STREAMBUF_MIN;
   if (compressed && !VmdbStreamBufInitZ(buf)) {
      free(buf->data);
      free(buf);
      return NULL;
   }
   return buf;
}

void
VmdbStreamBuf_Free(VmdbStreamBuf *buf)
{
   if (buf == NULL) {
      return;
   }
   if (buf->compressed && buf->zs != NULL) {
      // zlib's own state must be released by the call that matches the init, and before the
      // z_stream that points to it is deleted.
      if (buf->direction == VMDB_STREAMBUF_WRITE) {
         deflateEnd(buf->zs);
      } else {
         inflateEnd(buf->zs);
      }
      delete buf->zs;
   }
   free(buf->data);
   free(buf);
}

// Plain mode copies the bytes; zlib mode runs deflate or inflate by direction, growing the buffer
// whenever the output fills it. A failure in zlib mode can come after part of the input was taken,
// so the call cannot simply be repeated with the same bytes.
VmdbError
VmdbStreamBuf_Append(const void *bytes, VmdbStreamBuf *buf, size_t count, bool syncFlush)
{
   if (count == 0) {
      return VMDB_S_OK;
   }
   if (!buf->compressed) {
      VmdbError rc = VmdbStreamBuf_Reserve(buf, buf->end + count);
      if (rc != VMDB_S_OK) {
         return rc;
      }
      memcpy(buf->data + buf->end, bytes, count);
      buf->end += count;
      buf->appended += count;
      return VMDB_S_OK;
   }
   // avail_in is a 32-bit field, so a larger count would be cut off by the cast.
   if (count > UINT32_MAX) {
      return VMDB_E_INVALID_ARG;
   }

   z_stream *zs = buf->zs;
   // Counted before zlib runs, because deflate may keep all the input inside and write nothing
   // yet. VmdbStreamBuf_IsEmpty then still reports that something was appended.
   buf->appended += count;
   zs->next_in = static_cast<Bytef *>(const_cast<void *>(bytes));
   zs->avail_in = static_cast<uInt>(count);
   do {
      if (buf->end >= buf->capacity) {
         /*
          * The output may outgrow the input (inflate always does), so grow
          * past the current capacity, not only to end + count.
          */
         size_t needed = buf->end + count;
         if (needed <= buf->capacity) {
            needed = buf->capacity + 1;
         }
         VmdbError rc = VmdbStreamBuf_Reserve(buf, needed);
         if (rc != VMDB_S_OK) {
            return rc;
         }
      }
      VmdbStreamBufAimOutput(buf);
      uInt before = zs->avail_out;
      int zrc;
      if (buf->direction == VMDB_STREAMBUF_WRITE) {
         zrc = deflate(zs, syncFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      } else {
         zrc = inflate(zs, Z_NO_FLUSH);
         if (zrc == Z_STREAM_END) {
            zrc = Z_OK;
         }
      }
      // The drop in avail_out is the number of bytes zlib wrote in this round.
      buf->end += before - zs->avail_out;
      // When output ends exactly at the capacity, avail_out is 0 and the loop runs once more in
      // case zlib holds further output. If it holds none it answers Z_BUF_ERROR, which is the
      // normal end here.
      if (zrc == Z_BUF_ERROR && zs->avail_in == 0) {
         /* All input taken and nothing further to write out. */
         break;
      }
      // Read buffers report corrupt input with this same code.
      if (zrc != Z_OK) {
         return VMDB_E_PIPE_WRITE;
      }
   } while (zs->avail_in > 0 || zs->avail_out == 0);
   return VMDB_S_OK;
}

VmdbError
VmdbStreamBuf_WriteString(VmdbStreamBuf *buf, const char *text)
{
   size_t length = text == NULL ? 0 : strlen(text);
   if (length > UINT32_MAX) {
      return VMDB_E_INVALID_ARG;
   }
   /* The length in lower-case hex and a blank. */
   char header[VMDB_STREAMBUF_HEADER];
   // The last byte of header is kept out of to_chars' reach so that the blank fits. A length of 16
   // gives "10 ".
   char *end = std::to_chars(header, header + sizeof header - 1, static_cast<unsigned>(length), 16).ptr;
   *end++ = ' ';
   size_t headerLength = static_cast<size_t>(end - header);
   if (!buf->compressed) {
      /* Header and text in one step: the capacity is the rule's for both together. */
      VmdbError rc = VmdbStreamBuf_Reserve(buf, buf->end + headerLength + length);
      if (rc != VMDB_S_OK) {
         return rc;
      }
      memcpy(buf->data + buf->end, header, headerLength);
      if (length > 0) {
         memcpy(buf->data + buf->end + headerLength, text, length);
      }
      buf->end += headerLength + length;
      buf->appended += headerLength + length;
      return VMDB_S_OK;
   }
   // Neither part is flushed, so the text may stay inside deflate until VmdbStreamBuf_Terminate.
   // For NULL or empty text the second call has count 0 and returns at once.
   VmdbError rc = VmdbStreamBuf_Append(header, buf, headerLength, false);
   if (rc == VMDB_S_OK) {
      rc = VmdbStreamBuf_Append(text, buf, length, false);
   }
   return rc;
}

// The sync flush pushes out everything deflate still holds, so the receiver can inflate the
// message up to its NUL without waiting for the next one. The deflate stream stays open, and later
// messages continue it.
VmdbError
VmdbStreamBuf_Terminate(VmdbStreamBuf *buf)
{
   static const uint8_t nul = 0;
   return VmdbStreamBuf_Append(&nul, buf, 1, true);
}

VmdbError
VmdbStreamBuf_AppendReceived(VmdbStreamBuf *buf, const void *bytes, size_t count)
{
   // Only bytes added by this call are searched for a NUL. Two messages arriving in one piece
   // therefore give a single 0, and the reader learns of the second from the result of ReadString.
   size_t oldEnd = buf->end;
   VmdbError rc = VmdbStreamBuf_Append(bytes, buf, count, false);
   if (rc == VMDB_S_OK) {
      rc = VmdbStreamBuf_Reserve(buf, buf->end + 1);
   }
   if (rc != VMDB_S_OK) {
      return rc;
   }
   return memchr(buf->data + oldEnd, 0, buf->end - oldEnd) != NULL ? 0 : 1;
}

VmdbError
VmdbStreamBuf_Reset(VmdbStreamBuf *buf, size_t readPos, size_t end)
{
   if (readPos > end) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError rc = VmdbStreamBuf_Reserve(buf, end + 1);
   if (rc != VMDB_S_OK) {
      return rc;
   }
   buf->end = end;
   buf->readPos = readPos;
   if (readPos == end) {
      buf->appended = 0;
   }
   // Reserve returns early when the capacity is unchanged, and otherwise aims at the old end, so
   // the output must be aimed again now that end is set.
   VmdbStreamBufAimOutput(buf);
   return VMDB_S_OK;
}

const uint8_t *
VmdbStreamBuf_ReadPtr(const VmdbStreamBuf *buf)
{
   return buf->data + buf->readPos;
}

size_t
VmdbStreamBuf_Available(const VmdbStreamBuf *buf)
{
   return buf->end - buf->readPos;
}

// Clamps to what is available, so readPos never passes end. It frees no space and leaves the
// appended count alone; VmdbStreamBuf_Reset does both.
void
VmdbStreamBuf_Consume(VmdbStreamBuf *buf, size_t count)
{
   buf->readPos += count < VmdbStreamBuf_Available(buf) ? count : VmdbStreamBuf_Available(buf);
}

bool
VmdbStreamBuf_IsEmpty(const VmdbStreamBuf *buf)
{
   return buf->appended == 0;
}

/*
 * Parses the header at the read position: 0 with the length and the
 * offset of the string's first byte, or -32.
 */
static VmdbError
VmdbStreamBufParseHeader(const VmdbStreamBuf *buf, size_t *length, size_t *start)
{
   size_t pos = buf->readPos;
   size_t value = 0;
   size_t digits = 0;
   while (pos < buf->end) {
      int c = buf->data[pos];
      int digit;
      if (c >= '0' && c <= '9') {
         digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
         digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
         digit = c - 'A' + 10;
      } else {
         break;
      }
      // Eight digits keep the value within 32 bits. The ninth digit stops the loop with digits at
      // 9, which the check below refuses even when the digits are leading zeros.
      if (++digits > 8) {
         break;
      }
      value = value * 16 + static_cast<size_t>(digit);
      pos++;
   }
   if (digits == 0 || digits > 8 || pos >= buf->end || buf->data[pos] != ' ') {
      Log_Warning("VmdbStreamBuf: bad string header\n");
      return VMDB_E_PIPE_READ;
   }
   if (value > VMDB_STREAMBUF_MAX_STRING) {
      Log_Warning("VmdbStreamBuf: string of %zu bytes refused\n", value);
      return VMDB_E_PIPE_READ;
   }
   // The check above found the blank before end, so pos stays at or below end and the subtraction
   // below cannot wrap.
   pos++;
   /* The string must end before the message's NUL, which is buffered too. */
   if (value >= buf->end - pos || memchr(buf->data + pos, 0, value) != NULL) {
      // For "9 abc" and its NUL only 4 bytes follow the blank, so 9 is refused. An accepted length
      // leaves at least one byte after the string, which VmdbStreamBufFinishString reads.
      Log_Warning("VmdbStreamBuf: string runs past its message\n");
      return VMDB_E_PIPE_READ;
   }
   *length = value;
   *start = pos;
   return VMDB_S_OK;
}

/* Moves past a string taken from start..start+length; 0 or 1 as ReadString. */
static VmdbError
VmdbStreamBufFinishString(VmdbStreamBuf *buf, size_t start, size_t length)
{
   size_t next = start + length;
   // A byte other than NUL starts the next string's header, so the message goes on.
   if (buf->data[next] != 0) {
      buf->readPos = next;
      return 0;
   }
   next++;
   size_t rest = buf->end - next;
   // Moves later messages to the front before Reset, since Reset may shrink the block and cut off
   // bytes still at the back. The two ranges may overlap, hence memmove.
   memmove(buf->data, buf->data + next, rest);
   buf->end = rest;
   buf->readPos = 0;
   VmdbError rc = VmdbStreamBuf_Reset(buf, 0, rest);
   if (rc != VMDB_S_OK) {
      return rc;
   }
   // What is left may be only the start of a message: after "3 abc", NUL and "1 " the two bytes "1
   // " stay buffered and the result is 1.
   return memchr(buf->data, 0, rest) != NULL ? 0 : 1;
}

VmdbError
VmdbStreamBuf_ReadString(VmdbStreamBuf *buf, char *dest, size_t size)
{
   size_t length, start;
   VmdbError rc = VmdbStreamBufParseHeader(buf, &length, &start);
   if (rc != VMDB_S_OK) {
      return rc;
   }
   // The terminating NUL needs a byte too, so 16 characters need a size of 17. Nothing has moved
   // yet, and the caller can retry with a larger buffer.
   if (length >= size) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   memcpy(dest, buf->data + start, length);
   dest[length] = '\0';
   return VmdbStreamBufFinishString(buf, start, length);
}

VmdbError
VmdbStreamBuf_ReadStringAlloc(VmdbStreamBuf *buf, const VmdbAllocator *allocator, char **out)
{
   size_t length, start;
   *out = NULL;
   VmdbError rc = VmdbStreamBufParseHeader(buf, &length, &start);
   if (rc != VMDB_S_OK) {
      return rc;
   }
   if (length > 0) {
      char *copy = static_cast<char *>(allocator != NULL ? allocator->alloc(allocator, length + 1)
                                                         : malloc(length + 1));
      if (copy == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      memcpy(copy, buf->data + start, length);
      copy[length] = '\0';
      *out = copy;
   }
   return VmdbStreamBufFinishString(buf, start, length);
}
