/*
 * vmdbCnxStream.h --
 *
 *    The stream a VMDB connection talks through (VmdbCnxStream): an
 *    operation table over one pipe bound to one poll object, so that a
 *    connection can be driven by poll callbacks (a message arrived, the
 *    write ended) as well as by blocking waits, and the state bits it
 *    reports. The connection code here uses only this interface; the
 *    streams over named pipes and SSL sockets that implement it are the
 *    pipe-stream module's (vmdbcnx/vmdbPipe_Streams.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbPoll.h"

struct VmdbPipe;

/* Pipe state bits. */
enum : uint32_t {
   VMDBPIPE_READABLE = 0x1,     /* a complete incoming message is buffered */
   VMDBPIPE_WRITE_IDLE = 0x2,   /* no outgoing message is in transit */
   VMDBPIPE_BROKEN = 0x4,       /* the stream has failed; final */
   VMDBCNXSTREAM_UNFLUSHED = 0x8,
   VMDBCNXSTREAM_READ_ARMED = 0x10,
   VMDBCNXSTREAM_WRITE_ARMED = 0x20,
};

struct VmdbCnxStream;

/*
 * Filled by the pipe's stream (lib/vmdbcnx/vmdbPipe_Streams.cpp) and set by
 * VmdbCnxStream_Alloc.
 */
struct VmdbCnxStreamOps {
   VmdbCnxStream *(*addRef)(VmdbCnxStream *stream);
   void (*release)(VmdbCnxStream *stream);
   VmdbError (*writeString)(VmdbCnxStream *stream, const char *text);
   VmdbError (*readString)(VmdbCnxStream *stream, char *buffer, size_t size);
   VmdbError (*readStringAlloc)(VmdbCnxStream *stream, const VmdbAllocator *allocator,
                                char **out);
   VmdbError (*flush)(VmdbCnxStream *stream, int32_t limitMs);
   VmdbError (*waitReadable)(VmdbCnxStream *stream, int32_t limitMs);
   /* 0 sent at once, 1 armed (fn runs from the poll loop), -6, -50. */
   VmdbError (*armWrite)(VmdbCnxStream *stream, VmdbPollCallbackFn fn, void *data);
   /* 0 a message is readable now, 1 armed, -6, -50. */
   VmdbError (*armRead)(VmdbCnxStream *stream, VmdbPollCallbackFn fn, void *data);
   /* From an armed callback: direction 0 write, 1 read; 0 done, 1 not yet, -43, -14. */
   VmdbError (*progress)(VmdbCnxStream *stream, int32_t direction);
   VmdbError (*finishWrite)(VmdbCnxStream *stream, int32_t limitMs);
   uint32_t (*getState)(VmdbCnxStream *stream);
};

struct VmdbCnxStream {
   const VmdbCnxStreamOps *ops;
   int32_t refCount;
   VmdbPipe *pipe;
   VmdbPoll *poll;
   uint8_t unflushed;
   VmdbPollCallbackFn writeFn;
   void *writeData;
   VmdbPollCallbackFn readFn;
   void *readData;
};

