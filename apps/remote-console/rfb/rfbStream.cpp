/*
 * rfbStream.cpp --
 *
 *    The RFB session's stream and transport over lib/ssl's socket record
 *    (see rfbStream.h).
 */
#include "remote-console/rfb/rfbStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "err/err.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"

namespace {

struct PendingSend {
   uint8_t *buffer;
   size_t length;
   size_t sent;
   RfbSendDoneFn done;
   void *context;
};

const int kReadFlags = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ;
const int kWriteFlags = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_WRITE;

}  // namespace

struct RfbStream {
   int socket;
   SSLSock *sock;
   int state;
   RfbStreamCloseFn closeFn;
   void *closeContext;
   RfbStreamReadableFn readable;
   void *readableContext;
   bool readRegistered;
   bool writeRegistered;
   bool closeQueued;
   int closeStatus;
   std::deque<PendingSend> queue;
   size_t queued;
};

namespace {

void StreamOnReadable(void *data);
void StreamOnWritable(void *data);
void StreamDeliverClose(void *data);

/* The failure goes to the close callback once, from the poll loop. */
void
StreamFail(RfbStream *s, int status)
{
   if (s->state == RFB_STREAM_CLOSED || s->closeQueued) {
      return;
   }
   s->state = RFB_STREAM_CLOSED;
   s->closeQueued = true;
   s->closeStatus = status;
   Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, StreamDeliverClose, s,
                    POLL_REALTIME, 0, nullptr);
}

void
StreamDeliverClose(void *data)
{
   RfbStream *s = static_cast<RfbStream *>(data);
   s->closeQueued = false;
   if (s->closeFn != nullptr) {
      s->closeFn(s->closeStatus, s, s->closeContext);
   }
}

void
StreamWatchWrite(RfbStream *s, bool on)
{
   if (on == s->writeRegistered) {
      return;
   }
   if (on) {
      s->writeRegistered = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), kWriteFlags,
                                            StreamOnWritable, s, POLL_DEVICE, s->socket,
                                            nullptr) == POLL_STATUS_OK;
   } else {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kWriteFlags, StreamOnWritable, s,
                          POLL_DEVICE);
      s->writeRegistered = false;
   }
}

/* Sends what the socket takes of the queue's head entries; false once the socket failed. */
bool
StreamFlush(RfbStream *s)
{
   while (!s->queue.empty()) {
      PendingSend &p = s->queue.front();
      size_t left = p.length - p.sent;
      int chunk = left > (1u << 30) ? (1 << 30) : (int)left;
      int n = SSLSock_Write(s->sock, p.buffer + p.sent, chunk);
      if (n < 0) {
         uint32_t error = PlatError_GetLast();
         if (error == WSAEWOULDBLOCK) {
            StreamWatchWrite(s, true);
            return true;
         }
         StreamFail(s, (int)error);
         return false;
      }
      p.sent += (size_t)n;
      s->queued -= (size_t)n;
      if (p.sent == p.length) {
         PendingSend done = p;
         s->queue.pop_front();
         if (done.done != nullptr) {
            done.done(done.context, done.buffer, (int)done.length);
         }
      }
   }
   StreamWatchWrite(s, false);
   return true;
}

void
StreamOnWritable(void *data)
{
   StreamFlush(static_cast<RfbStream *>(data));
}

void
StreamOnReadable(void *data)
{
   RfbStream *s = static_cast<RfbStream *>(data);
   if (s->readable != nullptr && s->state == RFB_STREAM_CONNECTED) {
      s->readable(s->readableContext);
   }
}

}  // namespace

RfbStream *
RfbStream_Create(int socket)
{
   if (socket < 0) {
      return nullptr;
   }
   RfbStream *s = new (std::nothrow) RfbStream();
   if (s == nullptr) {
      return nullptr;
   }
   s->socket = socket;
   s->sock = SSLSock_Alloc(socket, true);
   s->state = RFB_STREAM_MADE;
   return s;
}

bool
RfbStream_StartTls(RfbStream *stream, SSLCheckRecord *check)
{
   return SSLSock_ConnectChecked(stream->sock, check) && !check->failed;
}

bool
RfbStream_Attach(RfbStream *stream, RfbStreamReadableFn readable, void *context, int *error)
{
   *error = 0;
   if (PlatSocket_SetNonBlocking(stream->socket, true) != 0) {
      *error = (int)PlatError_GetLast();
      return false;
   }
   stream->readable = readable;
   stream->readableContext = context;
   int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), kReadFlags, StreamOnReadable,
                             stream, POLL_DEVICE, stream->socket, nullptr);
   if (rc != POLL_STATUS_OK) {
      *error = (int)WSAENOBUFS;
      return false;
   }
   stream->readRegistered = true;
   stream->state = RFB_STREAM_CONNECTED;
   return true;
}

int
RfbStream_State(const RfbStream *stream)
{
   return stream->state;
}

void
RfbStream_SetCloseCallback(RfbStream *stream, RfbStreamCloseFn fn, void *context)
{
   stream->closeFn = fn;
   stream->closeContext = context;
}

bool
RfbStream_SetOption(RfbStream *stream, int option, bool on)
{
   if (option != RFB_STREAM_OPTION_NODELAY) {
      return false;
   }
   /* A Unix-domain socket has no such option; the request is taken all the same. */
   (void)PlatSocket_SetNoDelay(stream->socket, on);
   return true;
}

int
RfbStream_Read(RfbStream *stream, void *buffer, int length, int *got)
{
   *got = 0;
   if (stream->state != RFB_STREAM_CONNECTED) {
      return RFB_READ_CLOSED;
   }
   int n = SSLSock_Read(stream->sock, buffer, length);
   if (n > 0) {
      *got = n;
      return RFB_READ_DATA;
   }
   if (n == 0) {
      return RFB_READ_CLOSED;
   }
   uint32_t error = PlatError_GetLast();
   return error == WSAEWOULDBLOCK ? RFB_READ_NOTHING : (int)error;
}

void
RfbStream_Send(RfbStream *stream, uint8_t *buffer, size_t length, RfbSendDoneFn done,
               void *context)
{
   if (stream->state != RFB_STREAM_CONNECTED) {
      if (done != nullptr) {
         done(context, buffer, 0);
      }
      return;
   }
   stream->queue.push_back({buffer, length, 0, done, context});
   stream->queued += length;
   if (stream->queue.size() == 1) {
      StreamFlush(stream);
   }
}

size_t
RfbStream_Queued(const RfbStream *stream)
{
   return stream->queued;
}

void
RfbStream_Close(RfbStream *stream)
{
   if (stream == nullptr) {
      return;
   }
   if (stream->readRegistered) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), kReadFlags, StreamOnReadable,
                          stream, POLL_DEVICE);
   }
   StreamWatchWrite(stream, false);
   if (stream->closeQueued) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, StreamDeliverClose, stream,
                          POLL_REALTIME);
   }
   while (!stream->queue.empty()) {
      PendingSend p = stream->queue.front();
      stream->queue.pop_front();
      if (p.done != nullptr) {
         p.done(p.context, p.buffer, 0);
      }
   }
   SSLSock_Free(stream->sock);
   delete stream;
}

const char *
RfbStream_StatusText(int status)
{
   switch (status) {
   case RFB_READ_DATA: return "data";
   case RFB_READ_NOTHING: return "nothing to read";
   case RFB_READ_CLOSED: return "closed by the peer";
   default: return Err_CodeToText(status);
   }
}
