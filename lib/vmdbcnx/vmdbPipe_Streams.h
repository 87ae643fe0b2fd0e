/*
 * vmdbPipe_Streams.h --
 *
 *    The pipe stream (VmdbPipe) and the connection stream (VmdbCnxStream)
 *    between a VMDB connection and its byte stream.
 *
 *    VmdbPipe wraps one stream channel (vmdbStream.h), frames outgoing
 *    strings into messages, collects incoming bytes until a whole message
 *    has arrived and hands out its strings one by one. Wire format, both
 *    directions: a message is a sequence of strings followed by one NUL; a
 *    string is its length in lower-case hexadecimal (readers take either
 *    case), one space, then exactly that many bytes, never NUL. A NULL
 *    string travels as the empty one. Everything written between two
 *    flushes is one message. A peer whose message or string exceeds
 *    VMDB_PIPE_MAX_MESSAGE (16 MiB, some times the largest tree or value
 *    the schema carries) breaks the pipe once that much is buffered; a
 *    string announced past VMDB_STREAMBUF_MAX_STRING breaks it before
 *    anything is allocated for it.
 *
 *    VmdbCnxStream binds one pipe to one poll object, so that a
 *    connection can be driven by poll callbacks (a message arrived, the
 *    write ended) as well as by blocking waits.
 *
 *    Both objects are reference-counted (plain counters) and always called
 *    through their operation tables. Neither locks anything: a connection
 *    uses them from one thread at a time under its own locks.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnxStream.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbStreamBuf.h"
#include "vmdbcnx/vmdbStream.h"

enum : uint32_t { VMDB_PIPE_MAX_MESSAGE = 16u * 1024 * 1024 };
enum { VMDB_PIPE_READ_AREA = 4096, VMDB_PIPE_FLUSH_WAIT_MS = 180000 };

/* Flush kinds: 0 start sending; 1 and wait until sent; 2 and then wait for a reply. */
enum { VMDBPIPE_FLUSH_START = 0, VMDBPIPE_FLUSH_SENT = 1, VMDBPIPE_FLUSH_REPLY = 2 };
/* Wait targets: 0 nothing, 1 write-idle, 2 (any other) readable. */
enum { VMDBPIPE_WAIT_NONE = 0, VMDBPIPE_WAIT_WRITE = 1, VMDBPIPE_WAIT_READ = 2 };

struct VmdbPipe;

/*
 * Filled by this module (vmdbPipe_Streams.cpp) and set by
 * VmdbPipe_AllocOnStreams.
 */
struct VmdbPipeOps {
   VmdbPipe *(*addRef)(VmdbPipe *pipe);
   void (*release)(VmdbPipe *pipe);
   VmdbError (*writeString)(VmdbPipe *pipe, const char *text);
   VmdbError (*flush)(VmdbPipe *pipe, int32_t kind);
   VmdbError (*waitUnbounded)(VmdbPipe *pipe, int32_t which);
   /* limitMs bounds the time without progress; -1 no limit. */
   VmdbError (*wait)(VmdbPipe *pipe, int32_t which, int32_t limitMs);
   uint32_t (*getState)(VmdbPipe *pipe);
   /* 0 more strings or another message follow, 1 the last buffered message ended. */
   VmdbError (*readString)(VmdbPipe *pipe, char *buffer, size_t size);
   /* As readString; an empty string gives NULL; a NULL allocator means malloc. */
   VmdbError (*readStringAlloc)(VmdbPipe *pipe, const VmdbAllocator *allocator, char **out);
   /* The direction's event handle, (uintptr_t)-1 on failure. */
   uintptr_t (*getEvent)(VmdbPipe *pipe, int32_t direction);
   /* 0 progressed, 1 nothing to do, negative error. */
   VmdbError (*pump)(VmdbPipe *pipe);
};

struct VmdbPipe {
   const VmdbPipeOps *ops;
   int32_t refCount;
   VmdbStreamChannel *channel;
   uint32_t state;
   uint8_t readOutstanding;
   uint8_t readDrained;   /* a pipe's last read came back short: its stream was empty */
   uint8_t readArea[VMDB_PIPE_READ_AREA];
   VmdbStreamBuf *readBuf;
   VmdbStreamBuf *writeBuf;
   uint32_t maxMessage;   /* incoming bound, VMDB_PIPE_MAX_MESSAGE; tests may lower it */
};

/*
 * A pipe over handle: an SSLSock * when isSocket, else a PlatPipe *. The
 * pipe owns the handle from here on and closes it with its last
 * reference; on failure (NULL) the handle stays the caller's. The caller
 * takes the first reference.
 */
VmdbPipe *VmdbPipe_AllocOnStreams(uintptr_t handle, bool isSocket);

/* Takes a reference on pipe and poll; NULL without memory. The caller takes the first reference. */
VmdbCnxStream *VmdbCnxStream_Alloc(VmdbPipe *pipe, VmdbPoll *poll);
