/*
 * vmdbPipe_Streams.cpp --
 *
 *    The pipe stream over a stream channel and the connection stream that
 *    drives it from a poll object (see vmdbPipe_Streams.h).
 */
#include "vmdbcnx/vmdbPipe_Streams.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/panic.h"

// PipeWait sleeps at most this long before it pumps again, and it measures its limits in whole
// slices: a limit of 250 gives 250 / 100 = 2 silent slices, so about 200 ms.
enum { PIPE_SLICE_MS = 100 };

/*
 *----------------------------------------------------------------------
 * Pipe stream
 *----------------------------------------------------------------------
 */

static VmdbError PipeReadPump(VmdbPipe *pipe, bool mayAwait = true);

/* A channel failure: logs it, breaks the pipe and gives status. */
static VmdbError
PipeChannelError(VmdbPipe *pipe, VmdbError status, int channelResult, const char *text)
{
   // The drain has to come before VMDBPIPE_BROKEN is set, because PipeReadPump returns at once on
   // a broken pipe. A message the peer sent before the write failed can so still become readable.
   // If the drain fails as well, it comes back here with VMDB_E_PIPE_READ, so the nesting ends
   // after one level.
   if (status == VMDB_E_PIPE_WRITE) {
      Log_Message("vmdbPipe_Streams: write failed, draining reads\n");
      PipeReadPump(pipe, false);
   }
   // Callers pass neither VMDBSTREAM_DONE nor VMDBSTREAM_PENDING, which leaves end of stream, a
   // system error, or a status nobody expects.
   if (channelResult == OVL_STATUS_EOF) {
      Log_Message("vmdbPipe_Streams %s: OVL_STATUS_EOF\n", text);
   } else if (channelResult == VMDBSTREAM_SYSTEM_ERROR) {
      Log_Warning("vmdbPipe_Streams: %s\n", text);
   } else {
      Panic("vmdbPipe_Streams: unexpected channel status %d (%s)\n", channelResult, text);
   }
   // The bit is added and the others stay: with VMDBPIPE_READABLE still set, the read methods go
   // on handing out a message that was complete before the break.
   pipe->state |= VMDBPIPE_BROKEN;
   return status;
}

// Ends a write once all bytes are out. The idle bit lets PipeWriteString and PipeFlush touch the
// buffer again, so the sent message is cleared in the same step.
static void
PipeWriteDone(VmdbPipe *pipe)
{
   pipe->state |= VMDBPIPE_WRITE_IDLE;
   VmdbStreamBuf_Reset(pipe->writeBuf, 0, 0);
}

/*
 * Hands the unsent bytes to the channel while it takes them at once:
 * VMDBSTREAM_DONE when all went out, else the channel's status.
 */
static int
PipeWriteLoop(VmdbPipe *pipe)
{
   // The channel may take less than it was offered. With 10 bytes waiting and 4 taken, Consume
   // moves the read pointer on and the next round offers the remaining 6.
   while (VmdbStreamBuf_Available(pipe->writeBuf) > 0) {
      size_t n = 0;
      int st = VmdbStream_Start(pipe->channel, VMDBSTREAM_WRITE,
                                const_cast<uint8_t *>(VmdbStreamBuf_ReadPtr(pipe->writeBuf)),
                                VmdbStreamBuf_Available(pipe->writeBuf), &n);
      // On VMDBSTREAM_PENDING the offered bytes stay unconsumed. PipePump later learns from
      // VmdbStream_Complete how many went out and consumes them then.
      if (st != VMDBSTREAM_DONE) {
         return st;
      }
      if (n == 0) {
         return VMDBSTREAM_SYSTEM_ERROR;   /* no progress would loop forever */
      }
      VmdbStreamBuf_Consume(pipe->writeBuf, n);
   }
   return VMDBSTREAM_DONE;
}

/*
 * Reads until a message is complete or the channel has nothing more. A
 * pipe whose last read came back short had an empty byte stream then: the
 * next read is only recorded as pending (VmdbStream_Await), which spares
 * the read that would find nothing; the level-triggered wake-up brings
 * whatever arrives (or arrived since). mayAwait false reads in any case.
 */
static VmdbError
PipeReadPump(VmdbPipe *pipe, bool mayAwait)
{
   if (pipe->state & VMDBPIPE_BROKEN) {
      return VMDB_E_PIPE_BROKEN;
   }
   // One message at a time: nothing more is taken from the channel until PipeAfterRead clears the
   // bit. The result is 0 when bytes came in, 1 when nothing changed, and negative on failure.
   if (pipe->state & VMDBPIPE_READABLE) {
      return 1;
   }
   bool readSomething = false;
   while (!(pipe->state & VMDBPIPE_READABLE)) {
      size_t n = 0;
      // A read left pending owns readArea, so it must be completed before another may start.
      // Without one, the drained flag chooses between recording a pending read and really reading.
      int st = pipe->readOutstanding
                  ? VmdbStream_Complete(pipe->channel, VMDBSTREAM_READ, &n)
               : pipe->readDrained && mayAwait
                  ? VmdbStream_Await(pipe->channel, VMDBSTREAM_READ, pipe->readArea,
                                     sizeof pipe->readArea)
                  : VmdbStream_Start(pipe->channel, VMDBSTREAM_READ, pipe->readArea,
                                     sizeof pipe->readArea, &n);
      // The flag serves for one decision only. A later short read has to set it again, otherwise
      // the pump would keep awaiting without looking at the channel.
      pipe->readDrained = 0;
      if (st == VMDBSTREAM_PENDING) {
         pipe->readOutstanding = 1;
         // Bytes of an unfinished message count as progress too, which restarts the silence limit
         // in PipeWait.
         return readSomething ? 0 : 1;
      }
      pipe->readOutstanding = 0;
      if (st != VMDBSTREAM_DONE) {
         return PipeChannelError(pipe, VMDB_E_PIPE_READ, st, "Couldn't read");
      }
      readSomething = true;
      /* A byte stream's short read: nothing more was there (a socket's TLS may hold more). */
      pipe->readDrained = pipe->channel->kind == VMDBSTREAM_KIND_PIPE && n < sizeof pipe->readArea;
      // A negative result means the received bytes could not be taken in, 0 that a message is
      // complete, and a positive one that more is needed, so the loop reads on.
      VmdbError rc = VmdbStreamBuf_AppendReceived(pipe->readBuf, pipe->readArea, n);
      if (rc < 0) {
         pipe->state |= VMDBPIPE_BROKEN;
         return rc;
      }
      if (rc == 0) {
         pipe->state |= VMDBPIPE_READABLE;
      } else if (VmdbStreamBuf_Available(pipe->readBuf) > pipe->maxMessage) {
         /* Far beyond any sound message: the peer is lying or hostile. */
         Log_Warning("vmdbPipe_Streams: incoming message exceeds %u bytes\n",
                     (unsigned)pipe->maxMessage);
         pipe->state |= VMDBPIPE_BROKEN;
         return VMDB_E_PIPE_READ;
      }
   }
   return 0;
}

// One round in both directions that does not sleep: 0 when something moved, 1 when nothing did,
// negative on failure. Reading comes first, and a read failure returns before the write is looked
// at.
static VmdbError
PipePump(VmdbPipe *pipe)
{
   if (pipe->state & VMDBPIPE_BROKEN) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbError rc = PipeReadPump(pipe);
   if (rc < 0) {
      return rc;
   }
   bool progressed = rc == 0;
   // A cleared idle bit means PipeFlush left a write pending, so there is a result to collect.
   if (!(pipe->state & VMDBPIPE_WRITE_IDLE)) {
      size_t n = 0;
      int st = VmdbStream_Complete(pipe->channel, VMDBSTREAM_WRITE, &n);
      if (st == VMDBSTREAM_DONE) {
         // The completed write may have covered only a part. Of 100 pending bytes with 60
         // reported, the loop offers the other 40. If those become pending in turn, the idle bit
         // stays clear, but the round still counts as progress.
         VmdbStreamBuf_Consume(pipe->writeBuf, n);
         st = PipeWriteLoop(pipe);
         if (st == VMDBSTREAM_DONE) {
            PipeWriteDone(pipe);
         }
         progressed = true;
      }
      if (st != VMDBSTREAM_DONE && st != VMDBSTREAM_PENDING) {
         return PipeChannelError(pipe, VMDB_E_PIPE_WRITE, st, "Couldn't complete write");
      }
   }
   return progressed ? 0 : 1;
}

// Sleeps on the event of the awaited direction but pumps both, so a writer waiting for room also
// takes in what the peer sends. The sleep's result is not needed: each slice ends in a pump,
// whether or not the event fired.
static VmdbError
PipeWait(VmdbPipe *pipe, int32_t which, int32_t limitMs)
{
   if (which == VMDBPIPE_WAIT_NONE) {
      return VMDB_S_OK;
   }
   uint32_t bit = which == VMDBPIPE_WAIT_WRITE ? VMDBPIPE_WRITE_IDLE : VMDBPIPE_READABLE;
   PlatHandle event = 0;
   VmdbStream_GetEvent(pipe->channel,
                       which == VMDBPIPE_WAIT_WRITE ? VMDBSTREAM_WRITE : VMDBSTREAM_READ, &event);
   int32_t slices = 0;
   while (!(pipe->state & bit)) {
      // The limit bounds silence, not the total time, since any progress sets slices back to 0.
      // With 250, two silent slices pass and the third count (3 > 2) times out. Limits from 0 to
      // 99 time out before the first sleep or pump unless the bit is already set; -1 waits without
      // limit.
      if (limitMs != -1 && ++slices > limitMs / PIPE_SLICE_MS) {
         return VMDB_E_TIMEOUT;
      }
      PlatWait_One(event, PIPE_SLICE_MS);
      VmdbError rc = PipePump(pipe);
      if (rc < 0) {
         return rc;
      }
      if (rc == 0) {
         slices = 0;
      }
   }
   return VMDB_S_OK;
}

static VmdbError
PipeWaitUnbounded(VmdbPipe *pipe, int32_t which)
{
   return PipeWait(pipe, which, -1);
}

static VmdbError
PipeWriteString(VmdbPipe *pipe, const char *text)
{
   // While a write is pending the channel still works from writeBuf, so nothing may be appended.
   // Otherwise the string is only staged here and goes out with the next PipeFlush.
   if (!(pipe->state & VMDBPIPE_WRITE_IDLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   VmdbError rc = VmdbStreamBuf_WriteString(pipe->writeBuf, text);
   if (rc < 0) {
      pipe->state |= VMDBPIPE_BROKEN;
   }
   return rc;
}

static VmdbError
PipeFlush(VmdbPipe *pipe, int32_t kind)
{
   // With nothing staged there is no message to send, and no kind of flush waits, not even
   // VMDBPIPE_FLUSH_REPLY.
   if (VmdbStreamBuf_IsEmpty(pipe->writeBuf)) {
      return VMDB_S_OK;
   }
   if (!(pipe->state & VMDBPIPE_WRITE_IDLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   // The terminator closes the message, so it is added only after the idle check. A second flush
   // during a pending write would otherwise put another one behind bytes already on their way.
   VmdbError rc = VmdbStreamBuf_Terminate(pipe->writeBuf);
   if (rc < 0) {
      pipe->state |= VMDBPIPE_BROKEN;
      return rc;
   }
   int st = PipeWriteLoop(pipe);
   if (st == VMDBSTREAM_DONE) {
      PipeWriteDone(pipe);
   } else if (st == VMDBSTREAM_PENDING) {
      // Only a pending write clears the idle bit. When the channel took everything at once the bit
      // is still set, and the wait for the write below returns immediately.
      pipe->state &= ~VMDBPIPE_WRITE_IDLE;
   } else {
      return PipeChannelError(pipe, VMDB_E_PIPE_WRITE, st, "Couldn't initiate write");
   }
   if (kind == VMDBPIPE_FLUSH_START) {
      return VMDB_S_OK;
   }
   // The write and the reply each get the full silence limit.
   rc = PipeWait(pipe, VMDBPIPE_WAIT_WRITE, VMDB_PIPE_FLUSH_WAIT_MS);
   if (rc >= 0 && kind == VMDBPIPE_FLUSH_REPLY) {
      rc = PipeWait(pipe, VMDBPIPE_WAIT_READ, VMDB_PIPE_FLUSH_WAIT_MS);
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

static uint32_t
PipeGetState(VmdbPipe *pipe)
{
   return pipe->state;
}

/* The bookkeeping after a read: breaks on errors (not on a small buffer), ends readability. */
static VmdbError
PipeAfterRead(VmdbPipe *pipe, VmdbError rc)
{
   // A buffer that is too small leaves the pipe whole and the message readable, so the caller can
   // try again with a larger one.
   if (rc < 0 && rc != VMDB_E_BUFFER_TOO_SMALL) {
      pipe->state |= VMDBPIPE_BROKEN;
   }
   // A result of 1 closes the current message, and PipeReadPump may then read from the channel
   // again.
   if (rc == 1) {
      pipe->state &= ~VMDBPIPE_READABLE;
   }
   return rc;
}

static VmdbError
PipeReadString(VmdbPipe *pipe, char *buffer, size_t size)
{
   // Only readability is tested, not VMDBPIPE_BROKEN, so strings that arrived before a failure can
   // still be fetched.
   if (!(pipe->state & VMDBPIPE_READABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return PipeAfterRead(pipe, VmdbStreamBuf_ReadString(pipe->readBuf, buffer, size));
}

static VmdbError
PipeReadStringAlloc(VmdbPipe *pipe, const VmdbAllocator *allocator, char **out)
{
   *out = nullptr;
   if (!(pipe->state & VMDBPIPE_READABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return PipeAfterRead(pipe, VmdbStreamBuf_ReadStringAlloc(pipe->readBuf, allocator, out));
}

static uintptr_t
PipeGetEvent(VmdbPipe *pipe, int32_t direction)
{
   PlatHandle event;
   if (VmdbStream_GetEvent(pipe->channel, direction != 0 ? VMDBSTREAM_WRITE : VMDBSTREAM_READ,
                           &event) != VMDBSTREAM_DONE) {
      // Failure is reported as a value with all bits set, not as 0.
      return static_cast<uintptr_t>(-1);
   }
   return event;
}

static VmdbPipe *
PipeAddRef(VmdbPipe *pipe)
{
   pipe->refCount++;
   return pipe;
}

static void
PipeFree(VmdbPipe *pipe)
{
   // The channel closes first, because a pending operation may still point into writeBuf or into
   // readArea, which is part of the pipe itself.
   VmdbStream_Close(pipe->channel);
   VmdbStreamBuf_Free(pipe->readBuf);
   VmdbStreamBuf_Free(pipe->writeBuf);
   free(pipe);
}

// The count starts at 0 in a new pipe, so a reference must have been taken with PipeAddRef before
// the first release.
static void
PipeRelease(VmdbPipe *pipe)
{
   ASSERT(pipe->refCount > 0);
   if (--pipe->refCount == 0) {
      PipeFree(pipe);
   }
}

static const VmdbPipeOps pipeOps = {
   PipeAddRef,  PipeRelease,     PipeWriteString, PipeFlush,           PipeWaitUnbounded,
   PipeWait,    PipeGetState,    PipeReadString,  PipeReadStringAlloc, PipeGetEvent,
   PipePump,
};

// Gives a pipe without any reference, or null when memory or the channel cannot be had. The zeroed
// memory also means that no read is outstanding and none counts as drained, so the first pump
// really reads.
VmdbPipe *
VmdbPipe_AllocOnStreams(uintptr_t handle, bool isSocket)
{
   VmdbStream_ModuleInit();
   auto *pipe = static_cast<VmdbPipe *>(calloc(1, sizeof(VmdbPipe)));
   if (pipe == nullptr) {
      return nullptr;
   }
   pipe->readBuf = VmdbStreamBuf_Alloc(VMDB_STREAMBUF_READ, false);
   pipe->writeBuf = VmdbStreamBuf_Alloc(VMDB_STREAMBUF_WRITE, false);
   if (pipe->readBuf == nullptr || pipe->writeBuf == nullptr ||
       VmdbStream_Open(handle, isSocket ? VMDBSTREAM_KIND_SOCKET : VMDBSTREAM_KIND_PIPE,
                       &pipe->channel) != VMDBSTREAM_DONE) {
      VmdbStreamBuf_Free(pipe->readBuf);
      VmdbStreamBuf_Free(pipe->writeBuf);
      free(pipe);
      return nullptr;
   }
   pipe->ops = &pipeOps;
   // Idle from the start, or the first PipeWriteString would be refused.
   pipe->state = VMDBPIPE_WRITE_IDLE;
   pipe->maxMessage = VMDB_PIPE_MAX_MESSAGE + 16;   /* the longest string and its header */
   return pipe;
}

/*
 *----------------------------------------------------------------------
 * Connection stream
 *----------------------------------------------------------------------
 */

static VmdbError
CnxSettle(VmdbCnxStream *s)
{
   // Follows the calls that may have pumped the pipe. A callback is good for one event: once its
   // condition holds it is removed, and the caller must arm it again. A null function marks a
   // direction as not armed.
   uint32_t state = s->pipe->ops->getState(s->pipe);
   if (s->writeFn != nullptr && (state & VMDBPIPE_WRITE_IDLE)) {
      s->poll->ops->removeCallback(s->poll, 2, s->writeFn, s->writeData);
      s->writeFn = nullptr;
      s->writeData = nullptr;
   }
   if (s->readFn != nullptr && (state & VMDBPIPE_READABLE)) {
      s->poll->ops->removeCallback(s->poll, 1, s->readFn, s->readData);
      s->readFn = nullptr;
      s->readData = nullptr;
   }
   return (state & VMDBPIPE_BROKEN) ? VMDB_E_PIPE_BROKEN : VMDB_S_OK;
}

static VmdbCnxStream *
CnxAddRef(VmdbCnxStream *s)
{
   s->refCount++;
   return s;
}

static void
CnxRelease(VmdbCnxStream *s)
{
   ASSERT(s->refCount > 0);
   if (--s->refCount > 0) {
      return;
   }
   // Callbacks still armed are withdrawn while both the poll object and the pipe are held, so no
   // entry is left behind on the event of a released pipe.
   if (s->writeFn != nullptr) {
      s->poll->ops->removeCallback(s->poll, 2, s->writeFn, s->writeData);
   }
   if (s->readFn != nullptr) {
      s->poll->ops->removeCallback(s->poll, 1, s->readFn, s->readData);
   }
   s->pipe->ops->release(s->pipe);
   s->poll->ops->release(s->poll);
   free(s);
}

static VmdbError
CnxWriteString(VmdbCnxStream *s, const char *text)
{
   VmdbError rc = s->pipe->ops->writeString(s->pipe, text);
   // Marks staged strings for CnxGetState. CnxFlush and CnxArmWrite clear the mark whatever their
   // result.
   if (rc >= 0) {
      s->unflushed = 1;
   }
   return rc;
}

static VmdbError
CnxReadString(VmdbCnxStream *s, char *buffer, size_t size)
{
   return s->pipe->ops->readString(s->pipe, buffer, size);
}

static VmdbError
CnxReadStringAlloc(VmdbCnxStream *s, const VmdbAllocator *allocator, char **out)
{
   return s->pipe->ops->readStringAlloc(s->pipe, allocator, out);
}

static VmdbError
CnxFlush(VmdbCnxStream *s, int32_t limitMs)
{
   // Only starts the write and then waits with the caller's own limit, as the other flush kinds
   // would use the fixed one.
   VmdbError rc = s->pipe->ops->flush(s->pipe, VMDBPIPE_FLUSH_START);
   if (rc >= 0) {
      rc = s->pipe->ops->wait(s->pipe, VMDBPIPE_WAIT_WRITE, limitMs);
   }
   s->unflushed = 0;
   // Settling happens after a failure too, so a write that did finish loses its callback. The
   // earlier error takes precedence in the result.
   VmdbError settled = CnxSettle(s);
   return rc < 0 ? rc : settled;
}

static VmdbError
CnxWaitReadable(VmdbCnxStream *s, int32_t limitMs)
{
   VmdbError rc = s->pipe->ops->wait(s->pipe, VMDBPIPE_WAIT_READ, limitMs);
   VmdbError settled = CnxSettle(s);
   return rc < 0 ? rc : settled;
}

/* -6 without a function, -50 when that direction is armed already. */
static VmdbError
CnxCanArm(VmdbPollCallbackFn fn, VmdbPollCallbackFn armed)
{
   if (fn == nullptr) {
      return VMDB_E_INVALID_ARG;
   }
   return armed != nullptr ? VMDB_E_IN_PROGRESS : VMDB_S_OK;
}

/* Arms fn on the pipe's write event (poll kind 2) or read event (kind 1): 1 or the poll's error. */
static VmdbError
CnxRegister(VmdbCnxStream *s, bool write, VmdbPollCallbackFn fn, void *data)
{
   VmdbError rc = s->poll->ops->addCallback(s->poll, write ? 2 : 1, fn, data,
                                            s->pipe->ops->getEvent(s->pipe, write ? 1 : 0));
   // The function is recorded only after the poll object accepted it. After a refusal the
   // direction still counts as unarmed and can be tried again.
   if (rc < 0) {
      return rc;
   }
   (write ? s->writeFn : s->readFn) = fn;
   (write ? s->writeData : s->readData) = data;
   return 1;
}

// VMDB_S_OK means that the message went out at once and fn will not be called; 1 means that fn is
// armed. Arming is checked first, so a refused call sends nothing.
static VmdbError
CnxArmWrite(VmdbCnxStream *s, VmdbPollCallbackFn fn, void *data)
{
   VmdbError rc = CnxCanArm(fn, s->writeFn);
   if (rc < 0) {
      return rc;
   }
   rc = s->pipe->ops->flush(s->pipe, VMDBPIPE_FLUSH_START);
   s->unflushed = 0;
   if (rc < 0) {
      return rc;
   }
   if (s->pipe->ops->getState(s->pipe) & VMDBPIPE_WRITE_IDLE) {
      return VMDB_S_OK;
   }
   return CnxRegister(s, true, fn, data);
}

static VmdbError
CnxArmRead(VmdbCnxStream *s, VmdbPollCallbackFn fn, void *data)
{
   VmdbError rc = CnxCanArm(fn, s->readFn);
   if (rc < 0) {
      return rc;
   }
   // A message may already be there, in which case no callback is needed. If not, the pump leaves
   // a read pending on the channel before the callback is registered on its event.
   rc = s->pipe->ops->pump(s->pipe);
   VmdbError settled = CnxSettle(s);
   if (rc < 0 || settled < 0) {
      return rc < 0 ? rc : settled;
   }
   if (s->pipe->ops->getState(s->pipe) & VMDBPIPE_READABLE) {
      return VMDB_S_OK;
   }
   return CnxRegister(s, false, fn, data);
}

// Carries an armed operation on: 0 when its direction is finished, with its callback already
// removed by CnxSettle, and 1 when it stays armed for another event. Direction 1 is reading, any
// other value writing.
static VmdbError
CnxProgress(VmdbCnxStream *s, int32_t direction)
{
   bool read = direction == 1;
   if ((read ? s->readFn : s->writeFn) == nullptr) {
      return VMDB_E_BAD_STATE;
   }
   VmdbError rc = s->pipe->ops->pump(s->pipe);
   VmdbError settled = CnxSettle(s);
   if (rc < 0) {
      return rc;
   }
   if (settled < 0) {
      return settled;
   }
   uint32_t state = s->pipe->ops->getState(s->pipe);
   return (state & (read ? VMDBPIPE_READABLE : VMDBPIPE_WRITE_IDLE)) ? 0 : 1;
}

static VmdbError
CnxFinishWrite(VmdbCnxStream *s, int32_t limitMs)
{
   // No armed write means there is nothing to finish here. Otherwise this waits for the write that
   // CnxArmWrite left pending, and settling removes the callback.
   if (s->writeFn == nullptr) {
      return VMDB_S_OK;
   }
   VmdbError rc = s->pipe->ops->wait(s->pipe, VMDBPIPE_WAIT_WRITE, limitMs);
   VmdbError settled = CnxSettle(s);
   return rc < 0 ? rc : settled;
}

static uint32_t
CnxGetState(VmdbCnxStream *s)
{
   // The pipe's own bits are passed on, and the stream adds what only it knows.
   uint32_t state = s->pipe->ops->getState(s->pipe);
   if (s->unflushed) {
      state |= VMDBCNXSTREAM_UNFLUSHED;
   }
   if (s->readFn != nullptr) {
      state |= VMDBCNXSTREAM_READ_ARMED;
   }
   if (s->writeFn != nullptr) {
      state |= VMDBCNXSTREAM_WRITE_ARMED;
   }
   return state;
}

static const VmdbCnxStreamOps cnxStreamOps = {
   CnxAddRef,   CnxRelease,  CnxWriteString, CnxReadString,  CnxReadStringAlloc, CnxFlush,
   CnxWaitReadable, CnxArmWrite, CnxArmRead, CnxProgress, CnxFinishWrite, CnxGetState,
};

// The stream holds its own references to pipe and poll, and its last release drops them. Its own
// count starts at 0, so the caller must add a reference before releasing it.
VmdbCnxStream *
VmdbCnxStream_Alloc(VmdbPipe *pipe, VmdbPoll *poll)
{
   auto *s = static_cast<VmdbCnxStream *>(calloc(1, sizeof(VmdbCnxStream)));
   if (s == nullptr) {
      return nullptr;
   }
   s->ops = &cnxStreamOps;
   s->pipe = pipe->ops->addRef(pipe);
   s->poll = poll->ops->addRef(poll);
   return s;
}
