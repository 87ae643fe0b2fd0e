/*
 * channelSession.cpp --
 *
 *    The message channel session of mode 1 (see channelSession.h): the
 *    handler table, the transport over the stream layer, the pacing tick,
 *    the handlers of the peer's messages and the console's senders.
 *
 *    Argument layouts of the messages received (i an integer of any
 *    type, y a buffer):
 *       200  10 i: -, -, -, -, format code, colour kind, -, bits per pixel,
 *            width, height
 *       201-203  x, y, width, height, y data, data length in 4-byte units
 *       204  first, end, y entries (u32 each, indexed by entry), count
 *       205  x, y, width, height, format code, colour
 *       206  source x, source y, width, height, format code, dest x, dest y
 *       207  -, hot x, hot y, width, height, image depth, mask depth,
 *            y data (the AND mask at the mask depth, then the XOR image
 *            at the image depth), data length in 4-byte units
 *       208  -, visible, x, y          209  x, y, -, -, hot x, hot y
 *       210  -, stamp                  211  sequence, stamp
 *       214  hot x, hot y, width, height, y data (32-bit with alpha), length
 *    A message with fewer or other arguments is logged and dropped.
 */
#include "remote-console/channel/channelSession.h"

#include <unistd.h>
#include <poll.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/displayRoute.h"
#include "lib/mks/pixelConvert.h"
#include "lib/mks/rect.h"
#include "lib/mks/screenBuffer.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "pollDefault/poll.h"
#include "remote-console/channel/channel.h"
#include "remote-console/display/displayOps.h"
#include "remote-console/display/screenFb.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "remote-console/rfb/rfbStream.h"
#include "ssl/ssl.h"

namespace {

/* The channel's byte stream: the stream layer's transport and its socket (for the handshake's wait). */
struct ChannelTransport {
   RfbStream *stream;
   int socket;
};

ChannelSessionState sessionState;
ChannelTransport transport;
bool sessionRunning;
int32_t inputDepth;
uint64_t (*clockUs)(void) = Hostinfo_SystemTimerUs;
bool fillNoticeLogged;
bool copyNoticeLogged;
bool copyAllocNoticeLogged;
bool capLogged;

#define CHANNEL_ASSERT(cond)                                                                 \
   do {                                                                                      \
      if (!(cond)) {                                                                         \
         Panic_ConsoleAbort("ASSERT %s:%d %s\n", __FILE__, __LINE__, #cond);                 \
      }                                                                                      \
   } while (0)

/*
 * The transport's operations
 */

int
TransportRead(void *ctx, uint8_t *buffer, uint32_t length)
{
   ChannelTransport *t = static_cast<ChannelTransport *>(ctx);
   if (t->stream == nullptr) {
      return -1;
   }
   int got = 0;
   int status = RfbStream_Read(t->stream, buffer, (int)std::min<uint32_t>(length, 1u << 30), &got);
   if (status == RFB_READ_DATA) {
      return got;
   }
   if (status == RFB_READ_NOTHING) {
      return 0;
   }
   if (status == RFB_READ_CLOSED) {
      return -1;
   }
   Log_Warning("Channel: the stream failed: %s (%d).\n", RfbStream_StatusText(status), status);
   return -2;
}

void
TransportSendDone(void *context, uint8_t *buffer, int result)
{
   (void)context;
   (void)result;
   free(buffer);
}

bool
TransportWrite(void *ctx, const uint8_t *bytes, uint32_t length)
{
   ChannelTransport *t = static_cast<ChannelTransport *>(ctx);
   if (t->stream == nullptr || RfbStream_State(t->stream) != RFB_STREAM_CONNECTED) {
      return false;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(length));
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, bytes, length);
   RfbStream_Send(t->stream, copy, length, TransportSendDone, nullptr);
   return true;
}

bool
TransportWait(void *ctx, int timeoutMs)
{
   ChannelTransport *t = static_cast<ChannelTransport *>(ctx);
   struct pollfd p = {t->socket, POLLIN, 0};
   return poll(&p, 1, timeoutMs) > 0;
}

const ChannelStreamOps kTransportOps = {TransportRead, TransportWrite, TransportWait};

void
TransportReadable(void *context)
{
   (void)context;
   if (sessionState.channel != nullptr) {
      Channel_Pump(sessionState.channel);
   }
}

/* A failed send: the stream layer's close, which the channel hears as its error. */
void
TransportClosed(int status, RfbStream *stream, void *context)
{
   (void)stream;
   (void)context;
   Log_Warning("Channel: the transport closed: %s (%d).\n", RfbStream_StatusText(status), status);
   if (sessionState.channel != nullptr) {
      ChannelSession_OnError(sessionState.channel, 0, nullptr);
   }
}

void
TransportClose(void)
{
   RfbStream_Close(transport.stream);
   transport.stream = nullptr;
   transport.socket = -1;
}

/*
 * Argument checks: sig has one letter per argument, i an integer of any
 * type, y a buffer; extra arguments are allowed.
 */
bool
ArgsOk(uint32_t id, const ChannelArg *args, uint16_t count, const char *sig)
{
   size_t n = strlen(sig);
   bool ok = count >= n;
   for (size_t i = 0; ok && i < n; i++) {
      ok = (sig[i] == 'y') == (args[i].type == CHANNEL_BUFFER);
   }
   if (!ok) {
      Log_Warning("Channel: message %u with %u unexpected arguments; dropped.\n", id, count);
   }
   return ok;
}

int32_t
I32(const ChannelArg *args, uint16_t i)
{
   return (int32_t)args[i].value;
}

uint32_t
SatMul(uint64_t a, uint64_t b)
{
   uint64_t v = a * b;
   return (b != 0 && v / b != a) || v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}

uint32_t
SatAdd(uint32_t a, uint32_t b)
{
   return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

/* The bytes a buffer argument really provides: the declared words, never past its end. */
uint32_t
Provided(const ChannelArg &data, int64_t words)
{
   uint32_t declared = words <= 0 ? 0 : SatMul((uint64_t)words, 4);
   return std::min(declared, data.length);
}

int32_t
Elapsed(uint32_t stamp)
{
   return (int32_t)(((int64_t)(int32_t)((uint32_t)clockUs() - stamp) + 500) / 1000);
}

/*
 * The handlers
 */

uint8_t
RegisteredFlags(uint32_t id)
{
   uint8_t flags = 0;
   int form = 0;
   (void)Channel_GetRegistration(id, &flags, &form);
   return flags;
}

void
OnShared(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)id;
   ChannelSession_SharedHandler(Channel_ArgInt(args, count, 0));
}

void
OnLogged(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)args;
   Log_Message("Channel: message %u (%u arguments, flags 0x%x) taken and dropped.\n", id, count,
               RegisteredFlags(id));
}

void
OnLoggedRaw(Channel *channel, const uint8_t *frame, uint32_t length)
{
   (void)channel;
   uint32_t id = (uint32_t)frame[4] | (uint32_t)frame[5] << 8 | (uint32_t)frame[6] << 16 |
                 (uint32_t)frame[7] << 24;
   Log_Message("Channel: message %u (%u bytes, flags 0x%x) taken and dropped.\n", id, length,
               RegisteredFlags(id));
}

void
OnNeverExpected(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)args;
   (void)count;
   Panic_ConsoleAbort("ASSERT %s:%d message %u is never expected here\n", __FILE__, __LINE__, id);
}

void
OnNeverExpectedRaw(Channel *channel, const uint8_t *frame, uint32_t length)
{
   (void)channel;
   (void)length;
   Panic_ConsoleAbort("ASSERT %s:%d message %u is never expected here\n", __FILE__, __LINE__,
                      (unsigned)frame[4] | (unsigned)frame[5] << 8);
}

void
OnHandlerFlag(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)id;
   RemoteConsole_SetHandlerFlag((uint8_t)Channel_ArgInt(args, count, 0));
}

void
OnExit(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)id;
   (void)args;
   (void)count;
   Log_Message("Channel: the peer ends the console.\n");
   RemoteConsole_Exit(0);
}

void
OnFinalDisplayStep(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)id;
   (void)args;
   (void)count;
   RemoteConsole_FinalDisplayStep();
}

void
OnExitHookFacility(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   (void)id;
   (void)args;
   Log_Message("Channel: message 177 (%u arguments): the exit hook's facility.\n", count);
}

void
OnDisplayValue(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   switch (id) {
   case 167:
      DisplayOps_Value1("Channel", (uint32_t)Channel_ArgInt(args, count, 0));
      break;
   case 168:
      DisplayOps_Timing("Channel", (uint32_t)Channel_ArgInt(args, count, 0),
                        (uint32_t)Channel_ArgInt(args, count, 1),
                        (uint32_t)Channel_ArgInt(args, count, 2));
      break;
   case 178:
      DisplayOps_CursorState("Channel", (uint32_t)Channel_ArgInt(args, count, 0),
                             sessionState.cursorX, sessionState.cursorY);
      break;
   case 213:
      DisplayOps_Values2("Channel", (uint32_t)Channel_ArgInt(args, count, 1),
                         (uint32_t)Channel_ArgInt(args, count, 0));
      break;
   default:
      break;
   }
}

void
OnScreenMode(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiiiiiiiii")) {
      return;
   }
   ScreenBufferMode mode = {I32(args, 8), I32(args, 9), (uint32_t)args[4].value, I32(args, 7)};
   const uint32_t *table = I32(args, 5) == 3 ? sessionState.colourMap : nullptr;
   Log_Message("Channel: screen mode %d x %d, %d bits, format %u, colour kind %d.\n", mode.width,
               mode.height, mode.depth, mode.layout, I32(args, 5));
   if (ScreenBuffer_SetMode(&mode, table)) {
      ScreenBuffer_DefineScreen(8);
   }
}

void
OnPixelUpdate(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiiiyi")) {
      return;
   }
   ScreenBufferMode mode;
   if (!ScreenBuffer_GetMode(&mode)) {
      return;
   }
   int32_t width = std::max(I32(args, 2), 0), height = std::max(I32(args, 3), 0);
   Rect rect;
   Rect_FromXYWH(&rect, I32(args, 0), I32(args, 1), width, height);
   uint32_t bytes = (uint32_t)Pixel_BytesPerPixel(mode.depth);
   uint32_t provided = Provided(args[4], args[5].value);
   uint32_t needed = SatMul(SatMul(bytes, (uint32_t)width), (uint32_t)height);
   uint64_t stride = (uint64_t)bytes * (uint32_t)width;
   if (needed == 0 || stride > INT32_MAX) {
      return;
   }
   Point origin = {0, 0};
   if (id == 201) {
      if (provided < needed) {
         Log_Warning("Channel: a pixel update of %d x %d has %u bytes of %u; dropped.\n", width,
                     height, provided, needed);
         return;
      }
      ScreenBufferSource source = {(int32_t)stride, args[4].data};
      ScreenBuffer_Update(&source, &rect, &origin);
      return;
   }
   uint8_t *pixels = static_cast<uint8_t *>(malloc(needed));
   if (pixels == nullptr) {
      Log_Warning("Channel: no %u bytes for a pixel update; dropped.\n", needed);
      return;
   }
   if (ChannelSession_Decode(id == 202 ? 1 : 2, args[4].data, provided, pixels, needed, bytes) <
       0) {
      Log_Warning("Channel: a pixel update of encoding %d cannot be decoded; dropped.\n",
                  id == 202 ? 1 : 2);
   } else {
      ScreenBufferSource source = {(int32_t)stride, pixels};
      ScreenBuffer_Update(&source, &rect, &origin);
   }
   free(pixels);
}

void
OnColourMap(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiyi")) {
      return;
   }
   int64_t n = std::clamp<int64_t>(args[3].value, 0, 256);
   int64_t first = std::clamp<int64_t>(args[0].value, 0, n);
   int64_t end = std::clamp<int64_t>(args[1].value, 0, n);
   /* Only the entries the buffer really holds are read. */
   end = std::min<int64_t>(end, args[2].length / 4);
   for (int64_t i = first; i < end; i++) {
      memcpy(&sessionState.colourMap[i], args[2].data + 4 * i, 4);
   }
   ScreenBuffer_SetColours(sessionState.colourMap);
   Display_InvalidateAll();
}

void
OnFill(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiiiii")) {
      return;
   }
   if (args[4].value != 3 && !fillNoticeLogged) {
      fillNoticeLogged = true;
      Log_Message("Channel: a fill of pixel format %lld.\n", (long long)args[4].value);
   }
   ScreenBufferMode mode;
   if (!ScreenBuffer_GetMode(&mode)) {
      return;
   }
   uint32_t colour = ScreenBuffer_ConvertPixel((uint32_t)args[5].value);
   static uint32_t tile[SCREENBUFFER_TILE * SCREENBUFFER_TILE];
   std::fill(std::begin(tile), std::end(tile), colour);
   Rect whole, screen = {0, 0, mode.width, mode.height}, area;
   Rect_FromXYWH(&whole, I32(args, 0), I32(args, 1), std::max(I32(args, 2), 0),
                 std::max(I32(args, 3), 0));
   if (!Rect_Intersect(&area, &whole, &screen)) {
      return;
   }
   for (int32_t y = area.top; y < area.bottom; y += SCREENBUFFER_TILE) {
      for (int32_t x = area.left; x < area.right; x += SCREENBUFFER_TILE) {
         Rect t = {x, y, std::min(x + SCREENBUFFER_TILE, area.right),
                   std::min(y + SCREENBUFFER_TILE, area.bottom)};
         ScreenBuffer_PostPixels32(&t, reinterpret_cast<const uint8_t *>(tile),
                                   SCREENBUFFER_TILE * 4);
      }
   }
}

void
OnCopy(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiiiiii")) {
      return;
   }
   if (args[4].value != 3 && !copyNoticeLogged) {
      copyNoticeLogged = true;
      Log_Message("Channel: a copy of pixel format %lld.\n", (long long)args[4].value);
   }
   Screen *screen = Screen_Get(0);
   Rect root;
   if (!ScreenFb_IsUp() || screen == nullptr) {
      return;
   }
   ScreenFb_GetRoot(&root);
   Rect bounds = {0, 0, Rect_Width(&root), Rect_Height(&root)};
   int32_t width = std::max(I32(args, 2), 0), height = std::max(I32(args, 3), 0);
   int64_t sx = I32(args, 0), sy = I32(args, 1), dx = I32(args, 5), dy = I32(args, 6);
   /*
    * Clip both rectangles against the screen and each other: the part of
    * the source whose pixels exist and whose destination is on the screen.
    */
   int64_t left = std::max<int64_t>({0, -sx, -dx});
   int64_t top = std::max<int64_t>({0, -sy, -dy});
   int64_t right = std::min<int64_t>({width, bounds.right - sx, bounds.right - dx});
   int64_t bottom = std::min<int64_t>({height, bounds.bottom - sy, bounds.bottom - dy});
   int64_t w = std::clamp<int64_t>(right - left, 0, INT32_MAX);
   int64_t h = std::clamp<int64_t>(bottom - top, 0, INT32_MAX);
   if (w == 0 || h == 0) {
      return;
   }
   Rect source = {(int32_t)(sx + left), (int32_t)(sy + top), (int32_t)(sx + left + w),
                  (int32_t)(sy + top + h)};
   std::vector<uint8_t> pixels;
   try {
      pixels.resize((size_t)w * (size_t)h * 4);
   } catch (const std::bad_alloc &) {
      if (!copyAllocNoticeLogged) {
         copyAllocNoticeLogged = true;
         Log_Message("Channel: no room to copy %lld x %lld pixels.\n", (long long)w,
                     (long long)h);
      }
      return;
   }
   ScreenFb_CaptureRect(screen, &source, pixels.data(), (uint32_t)w * 4);
   Rect dest = {(int32_t)(dx + left), (int32_t)(dy + top), (int32_t)(dx + left + w),
                (int32_t)(dy + top + h)};
   ScreenBuffer_PostPixels32(&dest, pixels.data(), (int32_t)w * 4);
}

void
OnCursorImage(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   bool changed = false;
   if (id == 207) {
      if (!ArgsOk(id, args, count, "iiiiiiiyi")) {
         return;
      }
      int32_t w = I32(args, 3), h = I32(args, 4), depth = I32(args, 5), maskDepth = I32(args, 6);
      uint32_t maskBytes = Bitmap_Bytes((uint32_t)std::max(w, 0), (uint32_t)std::max(h, 0),
                                        (uint32_t)std::max(maskDepth, 0));
      uint32_t imageBytes = Bitmap_Bytes((uint32_t)std::max(w, 0), (uint32_t)std::max(h, 0),
                                         (uint32_t)std::max(depth, 0));
      uint32_t needed = SatAdd(imageBytes, maskBytes);
      uint32_t provided = Provided(args[7], args[8].value);
      if (provided < needed || needed == 0xFFFFFFFFu) {
         Log_Warning("Channel: a cursor of %d x %d has %u bytes of %u; dropped.\n", w, h,
                     provided, needed);
         return;
      }
      changed = Cursor_SetFromMasks(I32(args, 1), I32(args, 2), w, h, maskDepth, args[7].data,
                                    depth, args[7].data + maskBytes);
   } else {
      if (!ArgsOk(id, args, count, "iiiiyi")) {
         return;
      }
      int32_t w = I32(args, 2), h = I32(args, 3);
      uint32_t needed = Bitmap_Bytes((uint32_t)std::max(w, 0), (uint32_t)std::max(h, 0), 32);
      uint32_t provided = Provided(args[4], args[5].value);
      if (provided < needed || needed == 0xFFFFFFFFu) {
         Log_Warning("Channel: a cursor of %d x %d has %u bytes of %u; dropped.\n", w, h,
                     provided, needed);
         return;
      }
      CursorShape shape = {};
      shape.kind = CURSOR_KIND_ALPHA;
      shape.hotX = I32(args, 0);
      shape.hotY = I32(args, 1);
      shape.width = w;
      shape.height = h;
      shape.image = args[4].data;
      changed = Cursor_Set(nullptr, &shape);
   }
   if (changed) {
      Display_InvalidateAll();
   }
}

void
OnCursorState(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiii")) {
      return;
   }
   sessionState.cursorVisible = args[1].value != 0;
   sessionState.cursorX = I32(args, 2);
   sessionState.cursorY = I32(args, 3);
   Cursor_Place(sessionState.cursorVisible != 0, sessionState.cursorX, sessionState.cursorY);
}

void
OnCursorMove(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "iiiiii")) {
      return;
   }
   CursorShape shape = {};
   uint32_t bytes = 0;
   if (!Cursor_Get(&shape, &bytes)) {
      shape.hotX = 0;
      shape.hotY = 0;
   }
   int32_t x = Int32_Saturate((int64_t)shape.hotX - I32(args, 4) + I32(args, 0));
   int32_t y = Int32_Saturate((int64_t)shape.hotY - I32(args, 5) + I32(args, 1));
   sessionState.cursorVisible = 1;
   sessionState.cursorX = x;
   sessionState.cursorY = y;
   Cursor_Place(true, x, y);
}

void
OnProcessingTime(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "ii")) {
      return;
   }
   sessionState.peerProcessingTime = Elapsed((uint32_t)args[1].value);
}

void
OnAcknowledge(Channel *channel, uint32_t id, const ChannelArg *args, uint16_t count)
{
   (void)channel;
   if (!ArgsOk(id, args, count, "ii")) {
      return;
   }
   ChannelSessionState &s = sessionState;
   s.requestsAcknowledged = (uint32_t)args[0].value;
   int32_t sample = Elapsed((uint32_t)args[1].value);
   s.smoothedRoundTrip = (int32_t)(((int64_t)sample + 3 * (int64_t)s.smoothedRoundTrip -
                                    s.peerProcessingTime) / 4);
   if (s.smoothedRoundTrip > s.requestInterval / 2) {
      if (s.requestInterval < CHANNEL_SESSION_MAX_INTERVAL) {
         s.requestInterval *= 2;
      }
   } else if (s.requestInterval > CHANNEL_SESSION_MIN_INTERVAL &&
              s.smoothedRoundTrip < s.requestInterval / 4) {
      s.requestInterval /= 2;
   }
   capLogged = false;
   Display_InvalidateAll();
}

void
RegisterArgs(uint32_t id, uint8_t flags, ChannelArgsHandler handler)
{
   CHANNEL_ASSERT(Channel_Register(id, flags, handler));
}

void
RegisterRaw(uint32_t id, uint8_t flags, ChannelRawHandler handler)
{
   CHANNEL_ASSERT(Channel_RegisterRaw(id, flags, handler));
}

/* RFB decoders' kin: runs of (u16 count, pixel), filling out exactly. */
int
DecodeRuns(const uint8_t *data, size_t length, uint8_t *out, size_t outLength, uint32_t bpp)
{
   size_t at = 0, written = 0;
   while (written < outLength) {
      if (length - at < 2 + (size_t)bpp) {
         return -1;
      }
      size_t run = (size_t)(data[at] | data[at + 1] << 8) * bpp;
      if (run == 0 || run > outLength - written) {
         return -1;
      }
      for (size_t i = 0; i < run; i += bpp) {
         memcpy(out + written + i, data + at + 2, bpp);
      }
      written += run;
      at += 2 + bpp;
   }
   return 0;
}

int
DecodeZlib(const uint8_t *data, size_t length, uint8_t *out, size_t outLength)
{
   z_stream z = {};
   if (inflateInit(&z) != Z_OK) {
      return -1;
   }
   z.next_in = const_cast<Bytef *>(data);
   z.avail_in = (uInt)std::min<size_t>(length, UINT32_MAX);
   z.next_out = out;
   z.avail_out = (uInt)outLength;
   int rc = inflate(&z, Z_FINISH);
   bool ok = rc == Z_STREAM_END && z.avail_out == 0;
   inflateEnd(&z);
   return ok ? 0 : -1;
}

}  // namespace

int
ChannelSession_Decode(int encoding, const uint8_t *data, size_t length, uint8_t *out,
                      size_t outLength, uint32_t bytesPerPixel)
{
   if (bytesPerPixel == 0 || bytesPerPixel > 4) {
      return -1;
   }
   switch (encoding) {
   case 1: return DecodeRuns(data, length, out, outLength, bytesPerPixel);
   case 2: return DecodeZlib(data, length, out, outLength);
   default: return -1;
   }
}

bool
Channel_InitProcess(void)
{
   if (!Channel_InitLibrary(0, 0)) {
      return false;
   }
   ChannelParams params;
   char name[32];
   snprintf(name, sizeof name, "rc-%d", (int)getpid());
   Channel_FillParams(&params, name, 0x88, CHANNEL_SESSION_PROCESS_BUFFER, 0);
   return Channel_CreateEndpoint(&params);
}

void
Channel_RegisterHandlers(void)
{
   Channel_PrepareRegistry();
   RegisterArgs(140, 0, OnShared);
   RegisterArgs(150, 0, OnShared);
   RegisterRaw(151, 0, OnLoggedRaw);
   RegisterRaw(152, 0, OnLoggedRaw);
   RegisterRaw(1, 0, OnLoggedRaw);
   RegisterArgs(3, 0, OnLogged);
   RegisterRaw(2, 0, OnLoggedRaw);
   RegisterRaw(153, 0, OnLoggedRaw);
   RegisterArgs(160, 8, OnShared);
   RegisterArgs(161, 8, OnShared);
   RegisterArgs(162, 136, OnHandlerFlag);
   RegisterArgs(163, 136, OnExit);
   RegisterArgs(164, 136, OnShared);
   RegisterArgs(165, 136, OnFinalDisplayStep);
   RegisterArgs(166, 136, OnLogged);
   RegisterArgs(167, 136, OnDisplayValue);
   RegisterArgs(168, 136, OnDisplayValue);
   RegisterArgs(169, 136, OnLogged);
   RegisterArgs(170, 136, OnLogged);
   RegisterArgs(171, 136, OnShared);
   RegisterArgs(172, 136, OnNeverExpected);
   RegisterRaw(173, 136, OnNeverExpectedRaw);
   RegisterArgs(174, 136, OnLogged);
   RegisterRaw(175, 136, OnLoggedRaw);
   RegisterArgs(176, 136, OnLogged);
   RegisterArgs(177, 136, OnExitHookFacility);
   RegisterArgs(178, 136, OnDisplayValue);
   RegisterArgs(179, 136, OnShared);
   RegisterArgs(180, 136, OnShared);
   RegisterArgs(200, 8, OnScreenMode);
   RegisterArgs(201, 8, OnPixelUpdate);
   RegisterArgs(202, 8, OnPixelUpdate);
   RegisterArgs(203, 8, OnPixelUpdate);
   RegisterArgs(204, 8, OnColourMap);
   RegisterArgs(205, 8, OnFill);
   RegisterArgs(206, 8, OnCopy);
   RegisterArgs(207, 8, OnCursorImage);
   RegisterArgs(208, 8, OnCursorState);
   RegisterArgs(209, 8, OnCursorMove);
   RegisterArgs(210, 8, OnProcessingTime);
   RegisterArgs(211, 8, OnAcknowledge);
   RegisterArgs(212, 8, OnLogged);
   RegisterArgs(213, 8, OnDisplayValue);
   RegisterArgs(214, 8, OnCursorImage);
   for (uint32_t id = 215; id <= 219; id++) {
      RegisterArgs(id, 8, OnLogged);
   }
   for (uint32_t id = 190; id <= 199; id++) {
      RegisterArgs(id, 136, OnNeverExpected);
   }
   Log_Message("Channel: handlers registered (flags 0, 8 and 136 kept with them).\n");
}

bool
ChannelSession_Start(int socket, bool secure)
{
   CHANNEL_ASSERT(socket >= 0);
   /* A session that was never closed (tests start one after another) goes first. */
   ChannelSession_Close();
   RfbStream *stream = RfbStream_Create(socket);
   CHANNEL_ASSERT(stream != nullptr);
   if (secure) {
      /* Kind 1002: the stream over TLS, checked against the platform's trust store. */
      SSL_Init(nullptr, nullptr, nullptr);
      SSLCheckRecord check = {};
      if (!RfbStream_StartTls(stream, &check)) {
         Log_Warning("Channel: the secure channel was refused: %s\n", check.errorText);
         RfbStream_Close(stream);
         return false;
      }
   }
   int error = 0;
   if (!RfbStream_Attach(stream, TransportReadable, nullptr, &error)) {
      Log_Warning("Channel: no transport: %s (%d).\n", RfbStream_StatusText(error), error);
      RfbStream_Close(stream);
      return false;
   }
   RfbStream_SetCloseCallback(stream, TransportClosed, nullptr);
   transport.stream = stream;
   transport.socket = socket;

   ChannelParams params;
   Channel_FillParams(&params, CHANNEL_SESSION_NAME, 0x88, CHANNEL_SESSION_BUFFER, 1);
   Channel *channel = Channel_Create(&params, &kTransportOps, &transport);
   CHANNEL_ASSERT(channel != nullptr);
   CHANNEL_ASSERT(Channel_Status(channel) == 0);
   Channel_SetErrorCallback(channel, ChannelSession_OnError, nullptr);
   Channel_SetCloseCallback(channel, ChannelSession_OnClose, nullptr);
   if (!Channel_Start(channel)) {
      Panic_ConsoleAbort("Channel: the channel cannot start\n");
   }
   int detail1 = 0, detail2 = 0;
   if (!Channel_Handshake(channel, CHANNEL_SESSION_PROTOCOL, CHANNEL_SESSION_VERSION, &detail1,
                          &detail2)) {
      Panic_ConsoleAbort("Channel: the handshake failed: %s (%d, %d)\n",
                         Channel_ErrorText(detail1, detail2), detail1, detail2);
   }
   memset(&sessionState, 0, sizeof sessionState);
   sessionState.channel = channel;
   Channel_Send(channel, 198, "b", 1);
   sessionState.cursorExtra = -1;
   sessionState.requestInterval = CHANNEL_SESSION_MIN_INTERVAL;
   sessionState.firstRequestPending = 1;
   sessionState.maximumOutstanding =
      (int32_t)Config_GetLong(15, "%s", CHANNEL_SESSION_MAX_OUTSTANDING_PREF);
   capLogged = false;
   ScreenBuffer_Init();
   CHANNEL_ASSERT(PollMain_Add(POLL_FLAG_PERIODIC, ChannelSession_Tick, &sessionState,
                               POLL_REALTIME, CHANNEL_SESSION_TICK_US, nullptr) == 0);
   sessionRunning = true;
   return true;
}

void
ChannelSession_Stop(void)
{
   if (!sessionRunning) {
      return;
   }
   PollMain_Remove(POLL_FLAG_PERIODIC, ChannelSession_Tick, &sessionState, POLL_REALTIME);
   ScreenBuffer_Exit();
   sessionRunning = false;
   Log_Message("Channel: the session stops.\n");
}

void
ChannelSession_Close(void)
{
   ChannelSession_Stop();
   if (sessionState.channel != nullptr) {
      Channel_Release(sessionState.channel);
      sessionState.channel = nullptr;
   }
   TransportClose();
}

void
ChannelSession_OnError(Channel *channel, int error, void *context)
{
   (void)context;
   CHANNEL_ASSERT(channel == sessionState.channel);
   CHANNEL_ASSERT(error == 0);
   Log_Message("Channel: the channel failed; the console ends.\n");
   RemoteConsole_Exit(0);
}

void
ChannelSession_OnClose(Channel *channel, int error, void *context)
{
   (void)context;
   CHANNEL_ASSERT(channel == sessionState.channel);
   CHANNEL_ASSERT(error == 0);
   sessionState.channel = nullptr;
   Channel_Release(channel);
   TransportClose();
   Log_Message("Channel: the peer closed the channel.\n");
   RemoteConsole_OnRemoteClosed(0);
}

void
ChannelSession_Tick(void *data)
{
   ChannelSessionState *s = static_cast<ChannelSessionState *>(data);
   if (s->channel == nullptr) {
      return;
   }
   /* Bytes a secure stream decrypted already wake no poll: look for them here too. */
   Channel_Pump(s->channel);
   if (s->channel == nullptr) {
      return;
   }
   if (s->firstRequestPending) {
      Channel_Send(s->channel, 190, "");
      s->firstRequestPending = 0;
      return;
   }
   s->elapsed += CHANNEL_SESSION_TICK_MS;
   if (s->elapsed < s->requestInterval) {
      return;
   }
   s->elapsed = 0;
   if ((int64_t)(uint32_t)(s->requestsSent - s->requestsAcknowledged) < s->maximumOutstanding) {
      Channel_Send(s->channel, 191, "II", s->requestsSent, (uint32_t)clockUs());
      s->requestsSent++;
   } else if (!capLogged) {
      capLogged = true;
      Log_Message("Channel: %d update requests outstanding; waiting for an acknowledgement.\n",
                  s->maximumOutstanding);
   }
}

void
ChannelSession_SendKey(uint16_t code, bool down)
{
   Channel *ch = sessionState.channel;
   if (ch == nullptr) {
      return;
   }
   CHANNEL_ASSERT(Channel_IsConnected(ch));
   Channel_Send(ch, 192, "Ib", (uint32_t)code, down ? 1 : 0);
}

void
ChannelSession_SendPointer(const PointerEvent *event)
{
   Channel *ch = sessionState.channel;
   if (ch == nullptr) {
      return;
   }
   CHANNEL_ASSERT(Channel_IsConnected(ch));
   int32_t dx = event->dx, dy = event->dy;
   if (event->absolute) {
      dx = event->x - sessionState.cursorX;
      dy = event->y - sessionState.cursorY;
      sessionState.cursorX = event->x;
      sessionState.cursorY = event->y;
      Cursor_Place(true, event->x, event->y);
   }
   if (Channel_PeerVersion(ch) >= 7) {
      Channel_Send(ch, 194, "iiiiibbbb", event->x, event->y, dx, -dy, event->wheel, event->left,
                   event->middle, event->right, event->fourth);
   } else {
      Channel_Send(ch, 193, "iiibbbb", dx, -dy, event->wheel, event->left, event->middle,
                   event->right, event->fourth);
   }
}

void
ChannelSession_SendPair(int32_t a, int32_t b)
{
   Channel *ch = sessionState.channel;
   if (ch == nullptr) {
      return;
   }
   CHANNEL_ASSERT(Channel_IsConnected(ch));
   Channel_Send(ch, 197, "iiii", a, b, a, b);
}

void
ChannelSession_SendClipboard(const char *text, size_t length)
{
   Channel *ch = sessionState.channel;
   if (ch == nullptr) {
      return;
   }
   CHANNEL_ASSERT(Channel_IsConnected(ch));
   if (length == 0) {
      Channel_Send(ch, 196, "");
      return;
   }
   CHANNEL_ASSERT(length <= CHANNEL_SESSION_CLIPBOARD_MAX);
   uint32_t units = (uint32_t)(length + 4) / 4;
   std::vector<char> buffer((size_t)units * 4, '\0');
   memcpy(buffer.data(), text, length);
   Channel_Send(ch, 195, "IyI", (uint32_t)length, buffer.data(), units * 4, units);
}

void
ChannelSession_SharedHandler(int64_t value)
{
   inputDepth += value != 0 ? 1 : -1;
   if (inputDepth < 0) {
      inputDepth = 0;
   }
}

int32_t
ChannelSession_InputDepth(void)
{
   return inputDepth;
}

ChannelSessionState *
ChannelSession_GetState(void)
{
   return &sessionState;
}

void
ChannelSession_SetClock(uint64_t (*nowUs)(void))
{
   clockUs = nowUs != nullptr ? nowUs : Hostinfo_SystemTimerUs;
}
