/*
 * vmdbStream.cpp --
 *
 *    Stream channels over a named pipe or a socket record (see
 *    vmdbStream.h). Every operation is non-blocking: a socket is switched
 *    to non-blocking mode when its channel opens; a pipe is read and
 *    written with a zero time limit, and a pending direction wakes on its
 *    connected descriptor's readiness.
 */
#include "vmdbcnx/vmdbStream.h"

#include <poll.h>

#include <cstdlib>

#include "platform/platError.h"
#include "platform/platPipe.h"
#include "platform/platSocket.h"
#include "platform/platSocketEvent.h"
#include "ssl/sslSock.h"

static int vmdbStreamInitCount;

bool
VmdbStream_ModuleInit(void)
{
   /* The one-time set-up (the socket layer's start-up) cannot fail here. */
   if (vmdbStreamInitCount++ == 0) {
      PlatSocket_Startup(0x0202);
   }
   return true;
}

static SSLSock *
StreamSock(VmdbStreamChannel *ch)
{
   return reinterpret_cast<SSLSock *>(ch->handle);
}

static PlatPipe *
StreamPipe(VmdbStreamChannel *ch)
{
   return reinterpret_cast<PlatPipe *>(ch->handle);
}

/*
 * The descriptor whose readiness wakes a pending direction: the socket of
 * a socket record, the connected descriptor of a named pipe (-1 while the
 * pipe is not connected; its waits then end by their time limits).
 */
static int
StreamFd(VmdbStreamChannel *ch)
{
   return ch->kind == VMDBSTREAM_KIND_SOCKET ? StreamSock(ch)->socket
                                             : PlatPipe_GetFd(StreamPipe(ch));
}

/*
 * Whether a pending direction ties its event to the descriptor: every
 * direction of a pipe, the write of a socket (a socket's read event is
 * its selected event already).
 */
static bool
StreamTiesEvent(VmdbStreamChannel *ch, int32_t direction)
{
   return StreamFd(ch) >= 0 &&
          (ch->kind == VMDBSTREAM_KIND_PIPE || direction == VMDBSTREAM_WRITE);
}

static void
StreamCloseEvents(VmdbStreamChannel *ch)
{
   for (VmdbStreamDirection &d : ch->dir) {
      if (d.event != 0) {
         PlatHandle_Close(d.event);
         d.event = 0;
      }
   }
}

int
VmdbStream_Open(uintptr_t handle, int32_t kind, VmdbStreamChannel **out)
{
   *out = nullptr;
   if (vmdbStreamInitCount == 0) {
      return VMDBSTREAM_NOT_INITIALIZED;
   }
   if (kind != VMDBSTREAM_KIND_PIPE && kind != VMDBSTREAM_KIND_SOCKET) {
      return VMDBSTREAM_BAD_ARG;
   }
   auto *ch = static_cast<VmdbStreamChannel *>(calloc(1, sizeof(VmdbStreamChannel)));
   if (ch == nullptr) {
      return VMDBSTREAM_NO_MEMORY;
   }
   ch->handle = handle;
   ch->kind = kind;
   bool ok = true;
   for (VmdbStreamDirection &d : ch->dir) {
      d.event = PlatEvent_Create(true, false, nullptr);
      ok = ok && d.event != 0;
   }
   if (ok && kind == VMDBSTREAM_KIND_SOCKET) {
      ch->socketEvents = FD_READ | FD_WRITE | FD_CLOSE;
      PlatSocket s = StreamFd(ch);
      /* FD_WRITE is carried by the write event, only while a write waits. */
      ok = PlatSocket_SetNonBlocking(s, true) == 0 &&
           PlatSocketEvent_Select(s, ch->dir[VMDBSTREAM_READ].event, FD_READ | FD_CLOSE);
   }
   if (!ok) {
      StreamCloseEvents(ch);
      free(ch);
      return VMDBSTREAM_SYSTEM_ERROR;
   }
   *out = ch;
   return VMDBSTREAM_DONE;
}

int
VmdbStream_Close(VmdbStreamChannel *ch)
{
   if (ch == nullptr) {
      return 0;
   }
   /* Untie before the descriptor goes, so no wait watches a closed one. */
   for (VmdbStreamDirection &d : ch->dir) {
      PlatEvent_TieFd(d.event, -1, 0);
   }
   if (ch->kind == VMDBSTREAM_KIND_SOCKET) {
      SSLSock *sock = StreamSock(ch);
      PlatSocketEvent_Select(sock->socket, 0, 0);
      SSLSock_Free(sock);
   } else {
      /* Pipe operations never stay in flight here: nothing to wait for. */
      PlatPipe_Close(StreamPipe(ch));
   }
   StreamCloseEvents(ch);
   free(ch);
   return 0;
}

int
VmdbStream_GetEvent(VmdbStreamChannel *ch, int32_t direction, PlatHandle *event)
{
   if (vmdbStreamInitCount == 0) {
      *event = static_cast<PlatHandle>(-1);
      return VMDBSTREAM_NOT_INITIALIZED;
   }
   if (ch == nullptr || (direction != VMDBSTREAM_READ && direction != VMDBSTREAM_WRITE)) {
      *event = static_cast<PlatHandle>(-1);
      return VMDBSTREAM_BAD_ARG;
   }
   *event = ch->dir[direction].event;
   return VMDBSTREAM_DONE;
}

static void
StreamMarkPending(VmdbStreamChannel *ch, int32_t direction, void *buffer, size_t length)
{
   VmdbStreamDirection &d = ch->dir[direction];
   if (!d.pending && StreamTiesEvent(ch, direction)) {
      PlatEvent_TieFd(d.event, StreamFd(ch), direction == VMDBSTREAM_WRITE ? POLLOUT : POLLIN);
   }
   d.pending = 1;
   d.buffer = buffer;
   d.length = length;
}

static void
StreamClearPending(VmdbStreamChannel *ch, int32_t direction)
{
   VmdbStreamDirection &d = ch->dir[direction];
   if (d.pending && StreamTiesEvent(ch, direction)) {
      PlatEvent_TieFd(d.event, -1, 0);
   }
   d.pending = 0;
   PlatEvent_Reset(d.event);
}

static int
StreamStartSocket(VmdbStreamChannel *ch, int32_t direction, void *buffer, size_t length,
                  size_t *count)
{
   SSLSock *sock = StreamSock(ch);
   int n = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
   int got;
   if (direction == VMDBSTREAM_READ) {
      PlatNetworkEvents events;
      if (!PlatSocketEvent_Enum(sock->socket, ch->dir[VMDBSTREAM_READ].event, &events)) {
         return VMDBSTREAM_SYSTEM_ERROR;
      }
      if (ch->dir[VMDBSTREAM_WRITE].pending && PlatSocketEvent_SendZero(sock->socket) == 0) {
         /* Both directions share the socket: wake the waiting write. */
         PlatEvent_Set(ch->dir[VMDBSTREAM_WRITE].event);
      }
      got = SSLSock_Read(sock, buffer, n);
      if (got == 0) {
         return OVL_STATUS_EOF;
      }
   } else {
      if (ch->dir[VMDBSTREAM_WRITE].pending) {
         PlatEvent_Reset(ch->dir[VMDBSTREAM_WRITE].event);
      }
      got = SSLSock_Write(sock, buffer, n);
   }
   if (got >= 0) {
      *count = static_cast<size_t>(got);
      return VMDBSTREAM_DONE;
   }
   if (PlatError_GetLast() == WSAEWOULDBLOCK) {
      StreamMarkPending(ch, direction, buffer, length);
      return VMDBSTREAM_PENDING;
   }
   return VMDBSTREAM_SYSTEM_ERROR;
}

static int
StreamStartPipe(VmdbStreamChannel *ch, int32_t direction, void *buffer, size_t length,
                size_t *count)
{
   uint32_t n = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(length);
   uint32_t done = 0;
   bool ok = direction == VMDBSTREAM_READ
                ? PlatPipe_Read(StreamPipe(ch), buffer, n, &done, 0)
                : PlatPipe_Write(StreamPipe(ch), buffer, n, &done, 0);
   if (ok || (direction == VMDBSTREAM_WRITE && done > 0)) {
      /* A write cut short by the zero time limit counts what went out. */
      PlatEvent_Reset(ch->dir[direction].event);
      *count = done;
      return VMDBSTREAM_DONE;
   }
   if (PlatError_GetLast() == ERROR_SEM_TIMEOUT) {
      StreamMarkPending(ch, direction, buffer, length);
      return VMDBSTREAM_PENDING;
   }
   return VMDBSTREAM_SYSTEM_ERROR;
}

int
VmdbStream_Start(VmdbStreamChannel *ch, int32_t direction, void *buffer, size_t length,
                 size_t *count)
{
   *count = 0;
   if (vmdbStreamInitCount == 0) {
      return VMDBSTREAM_NOT_INITIALIZED;
   }
   if (ch == nullptr || (direction != VMDBSTREAM_READ && direction != VMDBSTREAM_WRITE)) {
      return VMDBSTREAM_BAD_ARG;
   }
   if (ch->dir[direction].pending) {
      return VMDBSTREAM_BUSY;
   }
   return ch->kind == VMDBSTREAM_KIND_SOCKET ? StreamStartSocket(ch, direction, buffer, length, count)
                                             : StreamStartPipe(ch, direction, buffer, length, count);
}

int
VmdbStream_Await(VmdbStreamChannel *ch, int32_t direction, void *buffer, size_t length)
{
   if (vmdbStreamInitCount == 0) {
      return VMDBSTREAM_NOT_INITIALIZED;
   }
   if (ch == nullptr || (direction != VMDBSTREAM_READ && direction != VMDBSTREAM_WRITE)) {
      return VMDBSTREAM_BAD_ARG;
   }
   if (ch->dir[direction].pending) {
      return VMDBSTREAM_BUSY;
   }
   StreamMarkPending(ch, direction, buffer, length);
   return VMDBSTREAM_PENDING;
}

int
VmdbStream_Complete(VmdbStreamChannel *ch, int32_t direction, size_t *count)
{
   *count = 0;
   if (vmdbStreamInitCount == 0) {
      return VMDBSTREAM_NOT_INITIALIZED;
   }
   if (ch == nullptr || (direction != VMDBSTREAM_READ && direction != VMDBSTREAM_WRITE)) {
      return VMDBSTREAM_BAD_ARG;
   }
   VmdbStreamDirection &d = ch->dir[direction];
   if (!d.pending) {
      return VMDBSTREAM_NOTHING_PENDING;
   }
   /* Retry the recorded operation; it stays recorded while it cannot go on. */
   d.pending = 0;
   int status = ch->kind == VMDBSTREAM_KIND_SOCKET
                   ? StreamStartSocket(ch, direction, d.buffer, d.length, count)
                   : StreamStartPipe(ch, direction, d.buffer, d.length, count);
   if (status == VMDBSTREAM_PENDING) {
      return status;
   }
   d.pending = 1;   /* so that the tie is undone */
   StreamClearPending(ch, direction);
   return status;
}
