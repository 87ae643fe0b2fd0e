/*
 * channel.cpp --
 *
 *    The typed message channel (see channel.h): the handler table, the
 *    frame codec, the reader that collects one frame at a time at the
 *    start of the channel's buffer (so buffer arguments are 4-byte
 *    aligned in memory as they are in the frame), and the handshake.
 */
#include "remote-console/channel/channel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "misc/byteOrder.h"
#include "misc/hostinfo.h"
#include "log/log.h"

namespace {

enum ChannelState {
   CHANNEL_MADE,
   CHANNEL_STARTED,
   CHANNEL_CONNECTED,
   CHANNEL_CLOSED,
   CHANNEL_FAILED,
};

struct Registration {
   uint8_t form;    /* 0 none, 1 decoded arguments, 2 raw frame */
   uint8_t flags;
   ChannelArgsHandler args;
   ChannelRawHandler raw;
};

Registration registry[CHANNEL_MAX_ID];
ChannelArgsHandler defaultHandler;
ChannelParams localEndpoint;
bool libraryUp;

uint32_t
ScalarSize(uint8_t type)
{
   switch (type) {
   case CHANNEL_I8:
   case CHANNEL_U8: return 1;
   case CHANNEL_I16:
   case CHANNEL_U16: return 2;
   case CHANNEL_I32:
   case CHANNEL_U32: return 4;
   default: return 0;
   }
}

uint32_t
Pad4(size_t offset)
{
   return (uint32_t)((4 - offset % 4) % 4);
}

}  // namespace

struct Channel {
   ChannelParams params;
   const ChannelStreamOps *ops;
   void *streamCtx;
   int state;
   ChannelEventFn errorFn;
   void *errorCtx;
   ChannelEventFn closeFn;
   void *closeCtx;
   int32_t peerVersion;
   std::vector<uint8_t> buffer;   /* the frame being read, from offset 0 */
   uint32_t filled;
   bool helloSeen;
   char peerName[64];
};

namespace {

/* The failure of a channel: its cause was logged; the error callback hears 0. */
void
ChannelFail(Channel *ch)
{
   if (ch->state == CHANNEL_FAILED || ch->state == CHANNEL_CLOSED) {
      return;
   }
   ch->state = CHANNEL_FAILED;
   if (ch->errorFn != nullptr) {
      ch->errorFn(ch, 0, ch->errorCtx);
   }
}

void
ChannelClosed(Channel *ch)
{
   if (ch->state == CHANNEL_FAILED || ch->state == CHANNEL_CLOSED) {
      return;
   }
   ch->state = CHANNEL_CLOSED;
   Log_Message("Channel \"%s\": the peer closed.\n", ch->params.name);
   if (ch->closeFn != nullptr) {
      ch->closeFn(ch, 0, ch->closeCtx);
   }
}

/* The hello: false when it is not one or names another protocol. */
bool
ChannelTakeHello(Channel *ch, const ChannelArg *args, uint16_t count)
{
   if (count != 2 || args[0].type != CHANNEL_BUFFER || args[1].type != CHANNEL_U32 ||
       args[0].length >= sizeof ch->peerName) {
      Log_Warning("Channel \"%s\": a malformed hello.\n", ch->params.name);
      return false;
   }
   memcpy(ch->peerName, args[0].data, args[0].length);
   ch->peerName[args[0].length] = '\0';
   ch->peerVersion = (int32_t)args[1].value;
   ch->helloSeen = true;
   return true;
}

/* Handles one whole frame at the buffer's start; false when the channel failed. */
bool
ChannelHandleFrame(Channel *ch)
{
   uint32_t length = ch->filled;
   ChannelArg args[CHANNEL_MAX_ARGS];
   uint32_t id = 0;
   uint16_t count = 0;
   if (!Channel_Decode(ch->buffer.data(), length, &id, args, &count)) {
      Log_Warning("Channel \"%s\": a malformed frame of %u bytes.\n", ch->params.name, length);
      return false;
   }
   if (id == 0) {
      if (ch->helloSeen) {
         Log_Warning("Channel \"%s\": a second hello.\n", ch->params.name);
         return false;
      }
      return ChannelTakeHello(ch, args, count);
   }
   if (!ch->helloSeen) {
      Log_Warning("Channel \"%s\": message %u before the hello.\n", ch->params.name, id);
      return false;
   }
   const Registration *r = id < CHANNEL_MAX_ID ? &registry[id] : nullptr;
   if ((r == nullptr || r->form == 0) && defaultHandler != nullptr) {
      defaultHandler(ch, id, args, count);
      return true;
   }
   if (r == nullptr || r->form == 0) {
      Log_Message("Channel \"%s\": message %u has no handler; dropped.\n", ch->params.name, id);
      return true;
   }
   if (r->form == 1) {
      r->args(ch, id, args, count);
   } else {
      r->raw(ch, ch->buffer.data(), length);
   }
   return true;
}

/*
 * Counts n bytes that now stand at the end of the current frame's part
 * of the buffer: the header is checked when complete, a whole frame is
 * handled and the buffer starts over. False when the channel failed.
 */
bool
ChannelAdvance(Channel *ch, uint32_t n)
{
   ch->filled += n;
   if (ch->filled == 4) {
      uint32_t body = ByteOrder_GetLE32(ch->buffer.data());
      if (body < CHANNEL_HEADER_SIZE - 4 || body > ch->params.bufferSize - 4) {
         Log_Warning("Channel \"%s\": a frame of %u bytes does not fit the buffer of %u.\n",
                     ch->params.name, body, ch->params.bufferSize);
         return false;
      }
   } else if (ch->filled > 4 && ch->filled == 4 + ByteOrder_GetLE32(ch->buffer.data())) {
      bool ok = ChannelHandleFrame(ch);
      ch->filled = 0;
      return ok;
   }
   return true;
}

/* The bytes the reader wants next (the rest of the header or of the frame). */
uint32_t
ChannelWant(const Channel *ch)
{
   return ch->filled < 4 ? 4 - ch->filled : 4 + ByteOrder_GetLE32(ch->buffer.data()) - ch->filled;
}

bool
ChannelUsable(const Channel *ch)
{
   return ch->state == CHANNEL_STARTED || ch->state == CHANNEL_CONNECTED;
}

/*
 * Reads from the stream into the frame reader until it has nothing now.
 * stopAtHello: returns once the hello arrived (the handshake). 1 data
 * handled or nothing now, -1 closed, -2 failed.
 */
int
ChannelReadSome(Channel *ch, bool stopAtHello)
{
   while (ChannelUsable(ch)) {
      if (stopAtHello && ch->helloSeen) {
         return 1;
      }
      uint32_t want = ChannelWant(ch);
      int n = ch->ops->read(ch->streamCtx, ch->buffer.data() + ch->filled, want);
      if (n == 0) {
         return 1;
      }
      if (n == -1) {
         return -1;
      }
      if (n < 0 || (uint32_t)n > want) {
         Log_Warning("Channel \"%s\": the stream failed (%d).\n", ch->params.name, n);
         return -2;
      }
      if (!ChannelAdvance(ch, (uint32_t)n)) {
         return -2;
      }
   }
   return -2;
}

int
FedRead(void *, uint8_t *, uint32_t)
{
   return 0;
}

bool
FedWrite(void *, const uint8_t *, uint32_t)
{
   return true;
}

bool
FedWait(void *, int)
{
   return false;
}

}  // namespace

const ChannelStreamOps Channel_FedStreamOps = {FedRead, FedWrite, FedWait};

bool
Channel_InitLibrary(uint32_t option1, uint32_t option2)
{
   Log_Message("Channel: library options %u %u.\n", option1, option2);
   libraryUp = true;
   return true;
}

void
Channel_FillParams(ChannelParams *params, const char *name, uint8_t flags, uint32_t bufferSize,
                   uint8_t remote)
{
   memset(params, 0, sizeof *params);
   strncpy(params->name, name, sizeof params->name - 1);
   params->flags = flags;
   params->bufferSize = bufferSize;
   params->remote = remote;
}

bool
Channel_CreateEndpoint(const ChannelParams *params)
{
   if (!libraryUp) {
      Log_Warning("Channel: the library is not initialised.\n");
      return false;
   }
   localEndpoint = *params;
   Log_Message("Channel: local endpoint \"%s\" (flags 0x%x, buffer %u, remote %u).\n",
               params->name, params->flags, params->bufferSize, params->remote);
   return true;
}

const ChannelParams *
Channel_LocalEndpoint(void)
{
   return &localEndpoint;
}

void
Channel_PrepareRegistry(void)
{
   memset(registry, 0, sizeof registry);
}

bool
Channel_Register(uint32_t id, uint8_t flags, ChannelArgsHandler handler)
{
   if (id == 0 || id >= CHANNEL_MAX_ID || handler == nullptr || registry[id].form != 0) {
      return false;
   }
   registry[id] = {1, flags, handler, nullptr};
   return true;
}

bool
Channel_RegisterRaw(uint32_t id, uint8_t flags, ChannelRawHandler handler)
{
   if (id == 0 || id >= CHANNEL_MAX_ID || handler == nullptr || registry[id].form != 0) {
      return false;
   }
   registry[id] = {2, flags, nullptr, handler};
   return true;
}

void
Channel_SetDefaultHandler(ChannelArgsHandler handler)
{
   defaultHandler = handler;
}

bool
Channel_GetRegistration(uint32_t id, uint8_t *flags, int *form)
{
   if (id >= CHANNEL_MAX_ID || registry[id].form == 0) {
      return false;
   }
   *flags = registry[id].flags;
   *form = registry[id].form;
   return true;
}

Channel *
Channel_Create(const ChannelParams *params, const ChannelStreamOps *ops, void *streamCtx)
{
   if (params == nullptr || ops == nullptr || params->bufferSize < 64) {
      return nullptr;
   }
   Channel *ch = new (std::nothrow) Channel();
   if (ch == nullptr) {
      return nullptr;
   }
   ch->params = *params;
   ch->params.name[sizeof ch->params.name - 1] = '\0';
   ch->ops = ops;
   ch->streamCtx = streamCtx;
   ch->state = CHANNEL_MADE;
   ch->peerVersion = -1;
   ch->buffer.resize(params->bufferSize);
   return ch;
}

void
Channel_Release(Channel *channel)
{
   delete channel;
}

int
Channel_Status(const Channel *channel)
{
   return channel != nullptr && channel->state != CHANNEL_FAILED ? 0 : 1;
}

void
Channel_SetErrorCallback(Channel *channel, ChannelEventFn fn, void *context)
{
   channel->errorFn = fn;
   channel->errorCtx = context;
}

void
Channel_SetCloseCallback(Channel *channel, ChannelEventFn fn, void *context)
{
   channel->closeFn = fn;
   channel->closeCtx = context;
}

bool
Channel_Start(Channel *channel)
{
   if (channel->state != CHANNEL_MADE) {
      return false;
   }
   channel->state = CHANNEL_STARTED;
   return true;
}

bool
Channel_Handshake(Channel *channel, const char *protocol, uint32_t version, int *detail1,
                  int *detail2)
{
   *detail1 = 0;
   *detail2 = 0;
   if (channel->state != CHANNEL_STARTED) {
      *detail1 = 1;
      return false;
   }
   ChannelArg hello[2] = {};
   hello[0].type = CHANNEL_BUFFER;
   hello[0].data = reinterpret_cast<const uint8_t *>(protocol);
   hello[0].length = (uint32_t)strlen(protocol);
   hello[1].type = CHANNEL_U32;
   hello[1].value = version;
   std::vector<uint8_t> frame(64 + hello[0].length);
   size_t size = Channel_Encode(0, hello, 2, frame.data(), frame.size());
   if (size == 0 || !channel->ops->write(channel->streamCtx, frame.data(), (uint32_t)size)) {
      *detail1 = 2;
      return false;
   }
   uint64_t end = Hostinfo_SystemTimerUs() / 1000 + CHANNEL_HANDSHAKE_TIMEOUT_MS;
   while (!channel->helloSeen) {
      int rc = ChannelReadSome(channel, true);
      if (rc < 0) {
         *detail1 = rc == -1 ? 3 : 4;
         channel->state = CHANNEL_FAILED;
         return false;
      }
      if (channel->helloSeen) {
         break;
      }
      uint64_t now = Hostinfo_SystemTimerUs() / 1000;
      if (now >= end) {
         *detail1 = 5;
         channel->state = CHANNEL_FAILED;
         return false;
      }
      (void)channel->ops->wait(channel->streamCtx, (int)(end - now));
   }
   if (strcmp(channel->peerName, protocol) != 0) {
      *detail1 = 6;
      channel->state = CHANNEL_FAILED;
      return false;
   }
   *detail2 = channel->peerVersion;
   channel->state = CHANNEL_CONNECTED;
   Log_Message("Channel \"%s\": connected with \"%s\", peer version %d.\n", channel->params.name,
               protocol, channel->peerVersion);
   return true;
}

const char *
Channel_ErrorText(int detail1, int detail2)
{
   (void)detail2;
   switch (detail1) {
   case 0: return "no error";
   case 1: return "the channel was not started";
   case 2: return "the hello could not be sent";
   case 3: return "the peer closed during the handshake";
   case 4: return "the peer's hello could not be read";
   case 5: return "the peer sent no hello in time";
   case 6: return "the peer speaks another protocol";
   default: return "unknown channel error";
   }
}

bool
Channel_IsConnected(const Channel *channel)
{
   return channel != nullptr && channel->state == CHANNEL_CONNECTED;
}

int32_t
Channel_PeerVersion(const Channel *channel)
{
   return channel->peerVersion;
}

const char *
Channel_Name(const Channel *channel)
{
   return channel->params.name;
}

size_t
Channel_Encode(uint32_t id, const ChannelArg *args, uint16_t count, uint8_t *out,
               size_t capacity)
{
   size_t at = CHANNEL_HEADER_SIZE;
   if (capacity < at) {
      return 0;
   }
   ByteOrder_PutLE32(out + 4, id);
   out[8] = (uint8_t)count;
   out[9] = (uint8_t)(count >> 8);
   for (uint16_t i = 0; i < count; i++) {
      const ChannelArg &a = args[i];
      uint32_t size = ScalarSize(a.type);
      if (a.type == CHANNEL_BUFFER) {
         size_t pad = Pad4(at + 5);
         if (capacity - at < 5 + pad || capacity - at - 5 - pad < a.length) {
            return 0;
         }
         out[at] = a.type;
         ByteOrder_PutLE32(out + at + 1, a.length);
         memset(out + at + 5, 0, pad);
         if (a.length != 0) {
            memcpy(out + at + 5 + pad, a.data, a.length);
         }
         at += 5 + pad + a.length;
         continue;
      }
      if (size == 0 || capacity - at < 1 + size) {
         return 0;
      }
      out[at] = a.type;
      uint32_t v = (uint32_t)a.value;
      for (uint32_t b = 0; b < size; b++) {
         out[at + 1 + b] = (uint8_t)(v >> (8 * b));
      }
      at += 1 + size;
   }
   if (at - 4 > UINT32_MAX) {
      return 0;
   }
   ByteOrder_PutLE32(out, (uint32_t)(at - 4));
   return at;
}

bool
Channel_Decode(const uint8_t *frame, uint32_t length, uint32_t *id, ChannelArg *args,
               uint16_t *count)
{
   if (length < CHANNEL_HEADER_SIZE || ByteOrder_GetLE32(frame) != length - 4) {
      return false;
   }
   *id = ByteOrder_GetLE32(frame + 4);
   uint16_t n = (uint16_t)(frame[8] | frame[9] << 8);
   if (n > CHANNEL_MAX_ARGS) {
      return false;
   }
   size_t at = CHANNEL_HEADER_SIZE;
   for (uint16_t i = 0; i < n; i++) {
      if (at >= length) {
         return false;
      }
      ChannelArg &a = args[i];
      a = ChannelArg{};
      a.type = frame[at];
      if (a.type == CHANNEL_BUFFER) {
         if (length - at < 5) {
            return false;
         }
         a.length = ByteOrder_GetLE32(frame + at + 1);
         size_t pad = Pad4(at + 5);
         if (length - at - 5 < pad || length - at - 5 - pad < a.length) {
            return false;
         }
         a.data = frame + at + 5 + pad;
         at += 5 + pad + a.length;
         continue;
      }
      uint32_t size = ScalarSize(a.type);
      if (size == 0 || length - at < 1 + size) {
         return false;
      }
      uint32_t v = 0;
      for (uint32_t b = 0; b < size; b++) {
         v |= (uint32_t)frame[at + 1 + b] << (8 * b);
      }
      switch (a.type) {
      case CHANNEL_I8: a.value = (int8_t)v; break;
      case CHANNEL_I16: a.value = (int16_t)v; break;
      case CHANNEL_I32: a.value = (int32_t)v; break;
      default: a.value = v; break;
      }
      at += 1 + size;
   }
   if (at != length) {
      return false;
   }
   *count = n;
   return true;
}

bool
Channel_SendArgs(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   if (!Channel_IsConnected(channel)) {
      return false;
   }
   size_t size = CHANNEL_HEADER_SIZE;
   for (uint16_t i = 0; i < count; i++) {
      size += args[i].type == CHANNEL_BUFFER ? 8 + (size_t)args[i].length : 5;
   }
   if (size > channel->params.bufferSize) {
      Log_Warning("Channel \"%s\": message %u of %zu bytes exceeds the buffer.\n",
                  channel->params.name, id, size);
      return false;
   }
   std::vector<uint8_t> frame(size);
   size_t n = Channel_Encode(id, args, count, frame.data(), frame.size());
   if (n == 0) {
      return false;
   }
   if (!channel->ops->write(channel->streamCtx, frame.data(), (uint32_t)n)) {
      Log_Warning("Channel \"%s\": message %u could not be sent.\n", channel->params.name, id);
      ChannelFail(channel);
      return false;
   }
   return true;
}

bool
Channel_Send(Channel *channel, uint32_t id, const char *sig, ...)
{
   ChannelArg args[CHANNEL_MAX_ARGS];
   uint16_t count = 0;
   va_list ap;
   va_start(ap, sig);
   for (const char *p = sig; *p != '\0' && count < CHANNEL_MAX_ARGS; p++, count++) {
      ChannelArg &a = args[count];
      a = ChannelArg{};
      switch (*p) {
      case 'b': a.type = CHANNEL_I8; a.value = (int8_t)va_arg(ap, int); break;
      case 'B': a.type = CHANNEL_U8; a.value = (uint8_t)va_arg(ap, unsigned); break;
      case 'h': a.type = CHANNEL_I16; a.value = (int16_t)va_arg(ap, int); break;
      case 'H': a.type = CHANNEL_U16; a.value = (uint16_t)va_arg(ap, unsigned); break;
      case 'i': a.type = CHANNEL_I32; a.value = (int32_t)va_arg(ap, int); break;
      case 'I': a.type = CHANNEL_U32; a.value = (uint32_t)va_arg(ap, unsigned); break;
      case 'y':
         a.type = CHANNEL_BUFFER;
         a.data = static_cast<const uint8_t *>(va_arg(ap, const void *));
         a.length = va_arg(ap, uint32_t);
         break;
      default:
         va_end(ap);
         return false;
      }
   }
   va_end(ap);
   return Channel_SendArgs(channel, id, args, count);
}

void
Channel_Pump(Channel *channel)
{
   if (channel->state != CHANNEL_CONNECTED) {
      return;
   }
   int rc = ChannelReadSome(channel, false);
   if (rc == -1) {
      ChannelClosed(channel);
   } else if (rc == -2) {
      ChannelFail(channel);
   }
}

bool
Channel_Feed(Channel *channel, const uint8_t *bytes, size_t length)
{
   while (length > 0 && ChannelUsable(channel)) {
      uint32_t took = (uint32_t)std::min<size_t>(ChannelWant(channel), length);
      memcpy(channel->buffer.data() + channel->filled, bytes, took);
      if (!ChannelAdvance(channel, took)) {
         ChannelFail(channel);
         return false;
      }
      if (channel->state == CHANNEL_STARTED && channel->helloSeen) {
         channel->state = CHANNEL_CONNECTED;
      }
      bytes += took;
      length -= (size_t)took;
   }
   return ChannelUsable(channel);
}

int64_t
Channel_ArgInt(const ChannelArg *args, uint16_t count, uint16_t index)
{
   if (index >= count || args[index].type == CHANNEL_BUFFER) {
      return 0;
   }
   return args[index].value;
}
