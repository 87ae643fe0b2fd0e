/*
 * vmdbStreamBuf.h --
 *
 *    The growable byte buffer under each direction of a VMDB pipe stream,
 *    with an optional zlib mode chosen at creation: a write buffer then
 *    holds the deflated form of what was appended, a read buffer inflates
 *    what it receives. It also knows the string framing of the pipe
 *    protocol: a string is its length in hexadecimal, one space and the
 *    bytes (never NUL); a message is a run of strings ended by one NUL.
 *
 *    Capacity rule (VmdbStreamBuf_Reserve): 1024 up to 1024 bytes; up to
 *    0xFFFF the smallest power of two from 1024 that holds the need; above
 *    that the need rounded up to a multiple of 0x10000. The buffer follows
 *    the rule both ways, so a reset to empty brings it back to 1 KiB.
 *
 *    A buffer belongs to one pipe and is used under its owner's locks.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

struct z_stream_s;

enum VmdbStreamBufDirection { VMDB_STREAMBUF_WRITE = 0, VMDB_STREAMBUF_READ = 1 };

/*
 * The largest string a reader accepts (and so allocates for). It stays far
 * above a subscription answer, which carries a whole tree in one string.
 */
enum : uint32_t { VMDB_STREAMBUF_MAX_STRING = 256u * 1024 * 1024 };

struct VmdbStreamBuf {
   uint8_t *data;          /* owned */
   size_t capacity;
   size_t end;             /* bytes held */
   size_t appended;        /* uncompressed bytes appended since the last reset */
   size_t readPos;
   z_stream_s *zs;         /* deflate (write) or inflate (read) when compressed */
   int32_t direction;      /* VmdbStreamBufDirection */
   bool compressed;
};

/* A new empty buffer of 1024 bytes; NULL when memory or zlib set-up fails. */
VmdbStreamBuf *VmdbStreamBuf_Alloc(int32_t direction, bool compressed);
void VmdbStreamBuf_Free(VmdbStreamBuf *buf);

/* Resizes the capacity by the rule above for needed bytes: 0 or -7. */
VmdbError VmdbStreamBuf_Reserve(VmdbStreamBuf *buf, size_t needed);

/*
 * Appends count bytes (compressing or inflating them in zlib mode, with a
 * sync flush of the deflate stream when syncFlush): 0, -7 or -31 (zlib).
 */
VmdbError VmdbStreamBuf_Append(const void *bytes, VmdbStreamBuf *buf, size_t count,
                               bool syncFlush);

/* Appends the string header ("%x ", 0 for NULL) and the bytes, unflushed. */
VmdbError VmdbStreamBuf_WriteString(VmdbStreamBuf *buf, const char *text);

/* Appends the NUL that ends a message, with a sync flush. */
VmdbError VmdbStreamBuf_Terminate(VmdbStreamBuf *buf);

/*
 * Appends received bytes: a negative error, 0 when the new bytes hold a
 * NUL (a message is complete), 1 otherwise. Afterwards there is always
 * room for one more byte.
 */
VmdbError VmdbStreamBuf_AppendReceived(VmdbStreamBuf *buf, const void *bytes, size_t count);

/*
 * Resizes the capacity for end + 1 bytes, sets end and the read position
 * (equal positions also clear the appended count) and points the zlib
 * output at the end. 0 or -7.
 */
VmdbError VmdbStreamBuf_Reset(VmdbStreamBuf *buf, size_t readPos, size_t end);

const uint8_t *VmdbStreamBuf_ReadPtr(const VmdbStreamBuf *buf);
size_t VmdbStreamBuf_Available(const VmdbStreamBuf *buf);
void VmdbStreamBuf_Consume(VmdbStreamBuf *buf, size_t count);
/* Nothing appended since the last reset. */
bool VmdbStreamBuf_IsEmpty(const VmdbStreamBuf *buf);

/*
 * Takes the string at the read position (the buffer must hold a complete
 * message). Results: 0 more strings follow in this message, or another
 * complete message is buffered after it; 1 it was the last string of the
 * last complete message; -32 a bad header (no digit, no space after the
 * digits, more than 8 digits, a length above VMDB_STREAMBUF_MAX_STRING),
 * a string running past the message's end or holding a NUL; -23 when
 * the string and its NUL do not fit size bytes (the read position stays
 * on the header); -7 when the allocator gives nothing.
 * ReadStringAlloc stores NULL for an empty string, else a copy made by
 * allocator (or malloc when allocator is NULL; free it with free()).
 */
VmdbError VmdbStreamBuf_ReadString(VmdbStreamBuf *buf, char *dest, size_t size);
VmdbError VmdbStreamBuf_ReadStringAlloc(VmdbStreamBuf *buf, const VmdbAllocator *allocator,
                                        char **out);
