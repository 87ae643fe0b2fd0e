/*
 * rfbClientSession.cpp --
 *
 *    The RFB client session (see rfbClientSession.h).
 */
#include "remote-console/rfb/rfbClientSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "config/config.h"
#include "lib/mks/displayModel.h"
#include "lib/mks/pixelConvert.h"
#include "lib/mks/rect.h"
#include "lib/mks/screenBuffer.h"
#include "log/log.h"
#include "misc/panic.h"
#include "remote-console/display/displayOps.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbEngine.h"
#include "remote-console/rfb/rfbStream.h"
#include "remote-console/rfb/rfbVendor.h"
#include "ssl/ssl.h"
#include "user/msg.h"

namespace {

// Runs one remote screen connection between a byte stream and a protocol engine, with its state in
// a single static session. Readable bytes fill the buffer the engine last asked for; once it is
// full the engine processes it and calls back to set up the frame buffer, gather damage, show
// cursors and video, and request the next update. Outgoing messages are heap buffers that go to
// the stream, or wait in a queue until the server's init. On a first connection Start comes before
// Finish, since Start empties the queue that Finish fills with the encodings. A lost connection
// keeps the engine for a reconnection, while a fatal error ends the process.
struct QueuedSend {
   uint8_t *buffer;
   size_t length;
};

// There is one instance, and Stop resets it with memset, so a member that owns memory has to be a
// plain pointer released before that.
struct RfbClientSession {
   RfbEngine *engine;
   RfbStream *transport;
   // Bytes per frame buffer row: the pixels rounded up to a multiple of 32, or the engine's hint
   // where that is larger.
   uint32_t stride;
   uint8_t *frameBuffer;
   int32_t width;
   int32_t height;
   int32_t depth;
   int32_t bitsPerPixel;
   int32_t colourMapped;
   uint32_t colourMap[RFB_COLOUR_MAP_SIZE];
   // Sent in the next update request, then set to 1 again; 0 asks for the whole screen and is set
   // after a resize.
   uint8_t updateIncremental;
   uint8_t pointerReset;
   uint8_t optImmediateDamage;
   uint8_t optDropGroup;
   uint8_t optDrop72;
   uint8_t optDrop12;
   uint8_t optDrop11;
   uint8_t optAllowZrle;
   uint8_t optDrop64;
   // The bounding box of the regions reported since the last flush; empty when nothing waits to be
   // shown.
   Rect damage;
   uint16_t lastButtons;
   // Absolute pointer events held back since one was last sent.
   uint32_t repeats;
   uint32_t repeatLimit;
   uint32_t repeatLimitButtons;
   // Where the engine wants its next recvSize bytes, of which received have arrived. Not owned
   // here; null while no read is asked for, which also stops the pump.
   uint8_t *recvBuffer;
   uint32_t recvSize;
   uint32_t received;
   // Messages waiting for the server's init, with their buffers. Created by the first message that
   // has to wait and deleted by Stop; queuedBytes and queuedCount must change along with it.
   std::deque<QueuedSend> *queue;
   uint32_t queuedBytes;
   uint32_t queuedCount;
   RfbEngineCallbacks callbacks;
   int32_t overlayIndex;
   int32_t cursorX;
   int32_t cursorY;
   bool running;
   // Set from the start of a reconnection until its frame buffer is ready; meanwhile SessionSend
   // queues even if the engine still reports itself ready.
   bool resuming;
   uint32_t updatesCompleted;
};

RfbClientSession session;
// Must not return: SessionFatal panics if it does.
RfbSessionExitFn sessionExit = RemoteConsole_Exit;
RfbSessionClosedFn sessionClosed = RemoteConsole_OnRfbClosed;
// Outside the session, so it outlives Stop and the notice appears once per process.
bool strideNoticeLogged;

void RfbClientSession_OnTransportClosed(int status, RfbStream *transport, void *context);

// Frees the buffer whether or not the send worked, which lets senders forget a buffer once they
// have handed it over.
void
SendDone(void *context, uint8_t *buffer, int result)
{
   (void)context;
   (void)result;
   free(buffer);
}

/* The two closing lines, the transport and the frame buffer go; the process ends with 0. */
[[noreturn]] void
SessionFatal(int status)
{
   const char *text = RfbEngine_StatusText(status);
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(msg.remoteConsole.rfbFailed)The remote screen failed: %s "
               "(%d).\n", text, status);
   Log_Message("RFB: the session ends: %s (%d).\n", text, status);
   Log_Message("RFB: closing the connection.\n");
   RfbStream_Close(session.transport);
   session.transport = nullptr;
   free(session.frameBuffer);
   session.frameBuffer = nullptr;
   sessionExit(0);
   Panic("RFB: the exit handler returned\n");
}

// With complete set, each waiting buffer is freed as if it had been sent. The queue object stays
// for reuse.
void
QueueClear(bool complete)
{
   if (session.queue == nullptr) {
      return;
   }
   for (QueuedSend &q : *session.queue) {
      if (complete) {
         SendDone(nullptr, q.buffer, 0);
      }
   }
   session.queue->clear();
   session.queuedBytes = 0;
   session.queuedCount = 0;
}

/* Every message buffer is the session's from its allocation until its completion frees it. */
void
SessionSend(uint8_t *buffer, size_t length)
{
   // Direct sending needs a transport, an engine past the handshake and no reconnection under way.
   // Otherwise the message would reach the server in the middle of the handshake.
   if (session.transport != nullptr && session.engine != nullptr &&
       RfbEngine_Ready(session.engine) && !session.resuming) {
      RfbStream_Send(session.transport, buffer, length, SendDone, nullptr);
      return;
   }
   // A full queue is fatal rather than a reason to drop messages. The new buffer is in no queue
   // yet, so it is freed separately.
   if (session.queuedCount >= RFB_SEND_QUEUE_MAX ||
       session.queuedBytes + length > RFB_SEND_QUEUE_BYTES) {
      QueueClear(true);
      free(buffer);
      Log_Warning("RFB: %s.\n", RfbEngine_StatusText(RFB_STATUS_QUEUE_FULL));
      SessionFatal(RFB_STATUS_QUEUE_FULL);
   }
   if (session.queue == nullptr) {
      session.queue = new std::deque<QueuedSend>();
   }
   session.queue->push_back({buffer, length});
   session.queuedBytes += (uint32_t)length;
   session.queuedCount++;
}

// The memory is zeroed, and message builders rely on that for padding and for fields they leave
// out. Does not return null.
uint8_t *
NewMessage(size_t length)
{
   uint8_t *m = static_cast<uint8_t *>(calloc(1, length));
   if (m == nullptr) {
      Panic("RFB: no memory for a message of %zu bytes\n", length);
   }
   return m;
}

// Writes the protocol's big-endian order, so 0x1234 becomes 12 34; bits above the low 16 are lost.
void
Put16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 8);
   p[1] = (uint8_t)v;
}

// Signed values pass through as two's complement: -100 becomes FF FF FF 9C.
void
Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

/* The engine's own bytes (the handshake, its format request) go straight out. */
void
EngineSend(void *context, const uint8_t *bytes, size_t length)
{
   (void)context;
   if (session.transport == nullptr) {
      return;
   }
   // The stream frees what it sends through SendDone, so it gets a heap copy and not the engine's
   // own bytes. SessionSend would not do here: it holds messages back until the engine is ready,
   // which these bytes are needed to achieve.
   uint8_t *copy = NewMessage(length);
   memcpy(copy, bytes, length);
   RfbStream_Send(session.transport, copy, length, SendDone, nullptr);
}

// Asks for the whole screen: type 3, the incremental flag, x and y left at 0, then width and
// height. Without a known size there is nothing to ask for.
void
SendUpdateRequest(void)
{
   if (session.width <= 0 || session.height <= 0) {
      return;
   }
   uint8_t *m = NewMessage(10);
   m[0] = 3;
   m[1] = session.updateIncremental;
   Put16(m + 6, (uint32_t)session.width);
   Put16(m + 8, (uint32_t)session.height);
   session.updateIncremental = 1;
   SessionSend(m, 10);
}

void
RfbClientSession_SendEncodings(void)
{
   ASSERT(session.engine != nullptr);
   uint32_t count = 0;
   // Called without a list, the engine reports that the list is too small and stores the number of
   // entries, which sizes the real call below.
   int status = RfbEngine_GetEncodings(session.engine, nullptr, &count);
   ASSERT(status == RFB_STATUS_LIST_SMALL);
   std::vector<int32_t> list(count, 0);
   status = RfbEngine_GetEncodings(session.engine, list.data(), &count);
   if (status != RFB_STATUS_OK) {
      Panic("RFB: the engine's encodings: status %d\n", status);
   }
   // Removes each occurrence and keeps the order of the rest, which in RFB expresses the client's
   // preference.
   auto drop = [&](int32_t e) { list.erase(std::remove(list.begin(), list.end(), e), list.end()); };
   if (session.optDrop64) {
      drop(RFB_VENDOR_DISPLAY);
   }
   if (!session.optAllowZrle) {
      drop(RFB_ENCODING_ZRLE);
      drop(RFB_VENDOR_ZRLE2);
   }
   // These two are withheld from the server whatever the settings say.
   drop(RFB_VENDOR_CURSOR_STATE);
   drop(RFB_VENDOR_STREAM);
   if (session.optDrop72) {
      drop(RFB_VENDOR_REGION);
   }
   if (session.optDrop12) {
      drop(RFB_VENDOR_VIDEO2);
   }
   if (session.optDrop11) {
      drop(RFB_VENDOR_VIDEO);
   }
   if (session.optDropGroup) {
      for (int32_t e : {0x50514B6C, 0x50514B6D, 0x50514B6E, 0x50514B6F, 0x50514B71, 0x50514B73,
                        0x50514B74, 0x50514B75, 0x50514B76, 0x50514B77, 0x50514B78, 0x50514B79}) {
         drop(e);
      }
   }
   // Type 2, a padding byte, a 16-bit count and 4 bytes per encoding, so 3 encodings take 16
   // bytes.
   size_t length = 4 + 4 * list.size();
   uint8_t *m = NewMessage(length);
   m[0] = 2;
   Put16(m + 2, (uint32_t)list.size());
   for (size_t i = 0; i < list.size(); i++) {
      Put32(m + 4 + 4 * i, (uint32_t)list[i]);
   }
   SessionSend(m, length);
}

/* The server's init arrived: what waited goes out in order. */
void
FlushQueue(void)
{
   // Cleared before the early return, so that a reconnection with nothing queued also goes back to
   // direct sending.
   session.resuming = false;
   if (session.queue == nullptr || session.transport == nullptr) {
      return;
   }
   while (!session.queue->empty()) {
      QueuedSend q = session.queue->front();
      session.queue->pop_front();
      RfbStream_Send(session.transport, q.buffer, q.length, SendDone, nullptr);
   }
   session.queuedBytes = 0;
   session.queuedCount = 0;
}

// Copies the damaged part of the frame buffer to the screen buffer and has the display redrawn.
// The damage is emptied afterwards, so a second call without new regions does nothing.
void
FlushDamage(void)
{
   if (Rect_IsEmpty(&session.damage) || session.frameBuffer == nullptr) {
      return;
   }
   ScreenBufferSource source = {(int32_t)session.stride, session.frameBuffer};
   ScreenBuffer_Update(&source, &session.damage, nullptr);
   session.damage = Rect{};
   Display_InvalidateAll();
}

/*
 *----------------------------------------------------------------------
 * The engine's callback slots
 *----------------------------------------------------------------------
 */

void
CbReceive(void *ctx, uint8_t *buffer, uint32_t size)
{
   (void)ctx;
   // The previous buffer must have been used up: Pump clears recvBuffer before it runs the engine,
   // and Resume before it restarts it.
   ASSERT(session.recvBuffer == nullptr);
   session.recvBuffer = buffer;
   session.recvSize = size;
   session.received = 0;
}

void
CbError(void *ctx, int status)
{
   (void)ctx;
   SessionFatal(status);
}

// Adopts a screen size and pixel format, for the server's init and for each resize. The mode is
// set first, then the memory is obtained, then the engine is pointed at it, and only then does the
// waiting queue go out. A refused format, a refused mode or a lack of memory ends the session.
void
CbNewFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format,
                 uint32_t hint)
{
   (void)ctx;
   int32_t depth = 0, bits = 0, mapped = 0;
   if (!RfbPixelFormat_IsAccepted(format) ||
       !RfbEngine_FormatInfo(format, &depth, &bits, &mapped)) {
      Log_Warning("RFB: the server's pixel format (%u bits, depth %u, true colour %u) is "
                  "refused.\n", format->bitsPerPixel, format->depth, format->trueColour);
      SessionFatal(RFB_STATUS_FRAMEBUFFER);
   }
   // Rounds up to 32 bytes: 1366 pixels of 32 bits are 5464 bytes and give a row of 5472.
   uint64_t row = ((uint64_t)width * (uint64_t)bits / 8 + 31) & ~31ull;
   uint32_t stride = row > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)row;
   if (hint > stride) {
      stride = hint;
   } else if (hint != 0 && hint < stride && !strideNoticeLogged) {
      Log_Message("RFB: the row length %u is raised to %u.\n", hint, stride);
      strideNoticeLogged = true;
   }
   session.width = width;
   session.height = height;
   session.depth = depth;
   session.bitsPerPixel = bits;
   session.colourMapped = mapped;
   session.stride = stride;
   ScreenBufferMode mode = {width, height,
                            mapped ? PIXEL_LAYOUT_PALETTE : PIXEL_LAYOUT_TRUECOLOR, depth};
   if (!ScreenBuffer_SetMode(&mode, mapped ? session.colourMap : nullptr)) {
      Log_Warning("RFB: the display refused %u x %u at depth %d.\n", width, height, depth);
      Log_Warning("RFB: the session cannot show the server's screen.\n");
      SessionFatal(RFB_STATUS_MODE);
   }
   ScreenBuffer_DefineScreen(8);
   uint64_t bytes = (uint64_t)stride * height;
   // One byte is requested for an empty screen, because realloc with size 0 may free the block and
   // return null. On failure the old block is still held by the session and is freed by
   // SessionFatal.
   uint8_t *fb = bytes > SIZE_MAX ? nullptr
                                  : static_cast<uint8_t *>(realloc(session.frameBuffer,
                                                                   bytes != 0 ? bytes : 1));
   if (fb == nullptr) {
      Log_Warning("RFB: no memory for the frame buffer (transport state %d).\n",
                  session.transport != nullptr ? RfbStream_State(session.transport) : 0);
      SessionFatal(RFB_STATUS_NO_MEMORY);
   }
   // realloc keeps the old contents, which were laid out for another size and would show as
   // garbage.
   memset(fb, 0, bytes);
   session.frameBuffer = fb;
   // The block may have moved, so the engine must get the new address before it decodes any more
   // pixels.
   int status = RfbEngine_SetFrameBuffer(session.engine, format, fb, stride, width, height);
   ASSERT(status == RFB_STATUS_OK);
   if (session.resuming || (session.queue != nullptr && !session.queue->empty())) {
      FlushQueue();
   }
}

/* The server's init: the frame buffer, then the first request (incremental: the server owes all). */
void
CbServerFrameBuffer(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format,
                    uint32_t hint)
{
   CbNewFrameBuffer(ctx, width, height, format, hint);
   SendUpdateRequest();
}

void
CbResized(void *ctx, uint16_t width, uint16_t height, const RfbPixelFormat *format,
          uint32_t hint)
{
   CbNewFrameBuffer(ctx, width, height, format, hint);
   // The new frame buffer is blank, so changes alone would not fill it; the next request asks for
   // everything.
   session.updateIncremental = 0;
   SendUpdateRequest();
}

// Takes entries first up to but not including end; the array starts at the entry for first and
// holds three 16-bit values for each.
void
CbColourMap(void *ctx, const uint16_t *entries, uint32_t first, uint32_t end)
{
   (void)ctx;
   if (end > RFB_COLOUR_MAP_SIZE) {
      Log_Warning("RFB: colour map entries up to %u of %u.\n", end, RFB_COLOUR_MAP_SIZE);
      SessionFatal(RFB_STATUS_COLOUR_MAP);
   }
   for (uint32_t i = first; i < end; i++) {
      const uint16_t *e = entries + 3 * (i - first);
      // Keeps the high byte of each component: 0xFFFF, 0x8000, 0 becomes 0xFF8000.
      session.colourMap[i] = (uint32_t)(e[0] >> 8) << 16 | (uint32_t)(e[1] >> 8) << 8 |
                             (uint32_t)(e[2] >> 8);
   }
   if (session.colourMapped) {
      ScreenBuffer_SetColours(session.colourMap);
   } else {
      // The colours stay stored all the same, and a later palette mode starts with them.
      Log_Warning("RFB: a colour map for a true-colour frame buffer.\n");
   }
}

void
CbCursorPosition(void *ctx, int32_t x, int32_t y)
{
   (void)ctx;
   session.cursorX = x;
   session.cursorY = y;
   Cursor_Place(true, x, y);
}

/* The server's cursor (pixels and an opacity mask) as an AND and an XOR image. */
void
CbCursorImage(void *ctx, const RfbCursorImage *image)
{
   (void)ctx;
   // A depth of 0 means no frame buffer format has arrived yet, so the pixels could not be
   // interpreted.
   if (image->width <= 0 || image->height <= 0 || session.depth == 0) {
      return;
   }
   uint32_t w = (uint32_t)image->width, h = (uint32_t)image->height;
   int bytes = image->bitsPerPixel / 8;
   uint32_t maskRow = (w + 7) / 8;
   uint32_t andPitch = Bitmap_Bytes(w, 1, 1);
   uint32_t xorPitch = Bitmap_Bytes(w, 1, (uint32_t)session.depth);
   std::vector<uint8_t> andBits((size_t)andPitch * h, 0);
   std::vector<uint8_t> xorBits((size_t)xorPitch * h, 0);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         // Mask rows are padded to whole bytes and the highest bit is the leftmost pixel: x = 10
         // is bit 0x20 of byte 1.
         bool shown = (image->mask[y * maskRow + x / 8] & (0x80u >> (x % 8))) != 0;
         if (shown) {
            // With its AND bit at 0, the XOR value replaces the screen pixel by the cursor's
            // colour.
            memcpy(&xorBits[(size_t)y * xorPitch + (size_t)x * bytes],
                   image->pixels + ((size_t)y * w + x) * bytes, (size_t)bytes);
         } else {
            // AND 1 with XOR 0 leaves the screen pixel as it is, which makes this part of the
            // cursor transparent.
            andBits[(size_t)y * andPitch + x / 8] |= (uint8_t)(0x80u >> (x % 8));
         }
      }
   }
   if (Cursor_SetFromMasks(image->hotX, image->hotY, (int32_t)w, (int32_t)h, 1, andBits.data(),
                           session.depth, xorBits.data())) {
      Display_InvalidateAll();
   }
}

void
CbCursorState(void *ctx, uint32_t flags)
{
   (void)ctx;
   if (flags & 4) {
      session.pointerReset = 1;
   }
   DisplayOps_CursorState("RFB", flags, session.cursorX, session.cursorY);
}

void
CbValues3(void *ctx, uint32_t a, uint32_t b, uint32_t c)
{
   (void)ctx;
   DisplayOps_Timing("RFB", a, b, c);
}

void
CbValues2(void *ctx, uint32_t a, uint32_t b)
{
   (void)ctx;
   DisplayOps_Values2("RFB", a, b);
}

void
CbValues1(void *ctx, uint32_t a)
{
   (void)ctx;
   DisplayOps_Value1("RFB", a);
}

void
CbNotice(void *ctx, uint32_t flags)
{
   (void)ctx;
   // Both low bits are needed: 3 or 7 is shown to the user, 1 or 2 is not.
   if ((flags & 3) == 3) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(msg.remoteConsole.rfbNotice)The remote screen's server "
                  "sent a notice (0x%x).\n", flags);
   }
}

// Damage grows to one rectangle around all regions, so two small ones in opposite corners cost a
// copy of the whole screen. The first region replaces the empty rectangle.
void
CbUpdateRegion(void *ctx, int32_t x, int32_t y, int32_t w, int32_t h)
{
   (void)ctx;
   Rect r;
   Rect_FromXYWH(&r, x, y, w, h);
   if (Rect_IsEmpty(&session.damage)) {
      session.damage = r;
   } else {
      Rect_Union(&session.damage, &r);
   }
   if (session.optImmediateDamage) {
      FlushDamage();
   }
}

void
CbUpdateRegionImmediate(void *ctx, int32_t x, int32_t y, int32_t w, int32_t h)
{
   ASSERT(session.optImmediateDamage);
   CbUpdateRegion(ctx, x, y, w, h);
}

// The changes are shown before more are requested. One request per finished update lets the client
// set the pace.
void
CbUpdateComplete(void *ctx)
{
   (void)ctx;
   FlushDamage();
   session.updatesCompleted++;
   SendUpdateRequest();
}

void
CbVideoFrame(void *ctx, const RfbVideoFrame *f)
{
   (void)ctx;
   // The stream's number is used directly as the layer's index.
   if (f->streamIndex >= 32) {
      Log_Message("RFB: video stream %u ignored.\n", f->streamIndex);
      return;
   }
   int32_t layerIndex = (int32_t)f->streamIndex;
   if (!f->active) {
      Layer_Hide(layerIndex);
      Display_InvalidateAll();
      return;
   }
   // Starts from the layer's present values, so those not set below are carried over.
   Layer values = *Layer_Get(layerIndex);
   values.index = layerIndex;
   /* The layer's word carries the key colour in the frame buffer's format, -1 for none. */
   values.word = f->keyColour != -1
                    ? (int32_t)(ScreenBuffer_ConvertPixel((uint32_t)f->keyColour) & 0xFFFFFF)
                    : -1;
   values.source = {0, 0, f->width, f->height};
   Rect_FromXYWH(&values.rect, f->dstX, f->dstY, f->dstWidth, f->dstHeight);
   values.screenId = 0;
   uint8_t *data = const_cast<uint8_t *>(f->data);
   switch (f->type) {
   case 1:
   case 3: {
      DisplayMsgImage msg = {};
      msg.hdr.code = f->type == 1 ? DISPLAYMSG_IMAGE_YUY2 : DISPLAYMSG_IMAGE_UYVY;
      msg.width = f->width;
      msg.rows = f->height;
      // Both packed layouts take 2 bytes per pixel, and rows have no padding.
      msg.pitch = 2 * f->width;
      msg.pixels = data;
      Layer_Update(&values, &msg.hdr);
      break;
   }
   case 2: {
      // Plane rows are rounded up to 4 bytes: width 322 gives 324 for luma and 161, rounded to
      // 164, for chroma.
      int32_t luma = (f->width + 3) & ~3;
      int32_t chroma = (f->width / 2 + 3) & ~3;
      DisplayMsgImage3 msg = {};
      msg.hdr.code = DISPLAYMSG_IMAGE_YUV420;
      msg.width = f->width;
      msg.rows = f->height;
      msg.lumaPitch = luma;
      msg.luma = data;
      msg.chroma1Pitch = chroma;
      // The three planes lie one after another. At 322 x 240 the first chroma plane starts at 324
      // x 240 = 77760 and the second 164 x 120 = 19680 bytes later.
      msg.chroma1 = data + (size_t)luma * f->height;
      msg.chroma2Pitch = chroma;
      msg.chroma2 = msg.chroma1 + (size_t)chroma * (f->height / 2);
      Layer_Update(&values, &msg.hdr);
      break;
   }
   default:
      Log_Message("RFB: a video frame of type %u ignored.\n", f->type);
      return;
   }
   Display_InvalidateAll();
}

// Gives the engine its table of handlers and then announces the encodings. Both depend on the
// option fields, so the settings must have been read before this runs.
void
RfbClientSession_InstallCallbacks(void)
{
   if (RfbEngine_Check(session.engine) != RFB_STATUS_OK) {
      Msg_Append("@&!*@*@(msg.remoteConsole.rfbEngine)%s\n",
                 RfbEngine_StatusText(RFB_STATUS_PROTOCOL));
      SessionFatal(RFB_STATUS_PROTOCOL);
   }
   RfbEngineCallbacks &c = session.callbacks;
   // Slots that are not filled in below have to be null.
   memset(&c, 0, sizeof c);
   c.receive = CbReceive;
   c.error = CbError;
   c.newFrameBuffer = CbServerFrameBuffer;
   c.resized = CbResized;
   c.colourMap = CbColourMap;
   c.cursorPosition = CbCursorPosition;
   c.cursorImage = CbCursorImage;
   c.cursorState = CbCursorState;
   c.values3 = CbValues3;
   c.values2 = CbValues2;
   c.values1 = CbValues1;
   c.notice = CbNotice;
   c.updateRegion = CbUpdateRegion;
   if (session.optImmediateDamage) {
      c.updateRegion2 = CbUpdateRegionImmediate;
      c.updateRegion3 = CbUpdateRegionImmediate;
   }
   c.updateComplete = CbUpdateComplete;
   // Either of the two video encodings can deliver frames, so the handler is left out only when
   // both are dropped.
   if (!(session.optDrop12 && session.optDrop11)) {
      c.videoFrame = CbVideoFrame;
   }
   if (RfbEngine_SetCallbacks(session.engine, &c, &session) != RFB_STATUS_OK) {
      SessionFatal(RFB_STATUS_PROTOCOL);
   }
   RfbClientSession_SendEncodings();
}

void
RfbClientSession_Resume(void)
{
   // Must come first: the engine may still count as ready from the old connection, and the
   // encodings would then go out ahead of the new handshake.
   session.resuming = true;
   /* The encodings go first, then what was queued meanwhile, once the server's init arrived. */
   std::deque<QueuedSend> waiting;
   if (session.queue != nullptr) {
      // The old messages are set aside so that the encodings land at the head of an empty queue,
      // and are appended after them.
      waiting.swap(*session.queue);
   }
   uint32_t count = session.queuedCount, bytes = session.queuedBytes;
   session.queuedCount = 0;
   session.queuedBytes = 0;
   RfbClientSession_SendEncodings();
   for (QueuedSend &q : waiting) {
      session.queue->push_back(q);
   }
   // Added, not assigned, because the encodings message has already been counted.
   session.queuedCount += count;
   session.queuedBytes += bytes;
   // The old connection's unfinished read is void, and CbReceive asserts that none is pending when
   // the engine asks again.
   session.recvBuffer = nullptr;
   RfbEngine_Start(session.engine);
}

void
OnReadable(void *context)
{
   (void)context;
   RfbClientSession_Pump();
}

// Reached from the stream's close callback and from a failed read in Pump. The engine, frame
// buffer and queue are kept, so that Start with reconnect can carry on. The closed handler runs
// last, when the session no longer holds the transport.
void
RfbClientSession_OnTransportClosed(int status, RfbStream *transport, void *context)
{
   ASSERT(transport == session.transport);
   ASSERT(context == &session);
   if (status == RFB_READ_CLOSED) {
      Log_Message("RFB: the server closed the connection.\n");
   } else {
      Log_Warning("RFB: the connection failed: %s (%d).\n", RfbStream_StatusText(status),
                  status);
   }
   RfbStream_Close(session.transport);
   session.transport = nullptr;
   session.recvBuffer = nullptr;
   sessionClosed();
}

bool
SettingByte(const char *name, bool defaultValue)
{
   return Config_GetBool(defaultValue, "%s", name);
}

}  // namespace

// Null brings back the default handler. Both handlers stay in force across Stop.
void
RfbClientSession_SetEnds(RfbSessionExitFn exitFn, RfbSessionClosedFn closedFn)
{
   sessionExit = exitFn != nullptr ? exitFn : RemoteConsole_Exit;
   sessionClosed = closedFn != nullptr ? closedFn : RemoteConsole_OnRfbClosed;
}

// Prepares a new stream fully before touching the session, so a failure returns false and leaves
// an existing connection in place. A secure connection needs parameters; a reconnection needs the
// engine of an earlier Finish.
bool
RfbClientSession_Start(int socket, bool secure, const SSLCheckRecord *parameters, bool reconnect)
{
   RfbStream *stream = RfbStream_Create(socket);
   if (stream == nullptr) {
      Log_Warning("RFB: no stream on the socket.\n");
      return false;
   }
   if (secure) {
      SSL_Init(nullptr, nullptr, nullptr);
      // The check runs on a private copy, which also receives the error text. It is wiped only
      // after that text has been logged, with explicit_bzero so that the compiler cannot drop the
      // wipe.
      SSLCheckRecord check = *parameters;
      bool ok = RfbStream_StartTls(stream, &check);
      if (!ok) {
         Log_Warning("RFB: the secure channel was refused: %s\n", check.errorText);
      }
      explicit_bzero(&check, sizeof check);
      if (!ok) {
         RfbStream_Close(stream);
         return false;
      }
   }
   int error = 0;
   if (!RfbStream_Attach(stream, OnReadable, nullptr, &error)) {
      Log_Warning("RFB: no transport: %s (%d).\n", RfbStream_StatusText(error), error);
      RfbStream_Close(stream);
      return false;
   }
   if (RfbStream_State(stream) != RFB_STREAM_CONNECTED) {
      Log_Warning("RFB: the transport is not connected.\n");
      RfbStream_Close(stream);
      return false;
   }
   if (session.transport != nullptr) {
      /* A reconnection while the old connection still stands replaces it. */
      Log_Message("RFB: the current connection is replaced.\n");
      RfbStream_Close(session.transport);
      // The pending read belonged to the replaced connection.
      session.recvBuffer = nullptr;
   }
   session.transport = stream;
   // The close handler asserts both this stream and this context, so the transport is stored
   // first.
   RfbStream_SetCloseCallback(stream, RfbClientSession_OnTransportClosed, &session);
   if (SettingByte(RFB_SETTING_NO_DELAY, false) &&
       RfbStream_SetOption(stream, RFB_STREAM_OPTION_NODELAY, true)) {
      Log_Message("RFB: the transport sends without delay.\n");
   }
   session.updateIncremental = 1;
   if (reconnect) {
      RfbClientSession_Resume();
   } else {
      // Messages left from before a first connection are not for this server.
      QueueClear(true);
   }
   return true;
}

// Starts the display, reads the settings, installs the callbacks and begins the handshake, in that
// order, as each step uses the one before. Returns false if the display or the engine cannot be
// had.
bool
RfbClientSession_Finish(void)
{
   ScreenBuffer_Init();
   session.overlayIndex = -1;
   if (!RemoteConsole_DisplayStart()) {
      return false;
   }
   session.optImmediateDamage = SettingByte(RFB_SETTING_IMMEDIATE_DAMAGE, false);
   session.optDropGroup = SettingByte(RFB_SETTING_DROP_GROUP, false);
   session.optDrop72 = SettingByte(RFB_SETTING_DROP_72, false);
   session.optDrop12 = SettingByte(RFB_SETTING_DROP_12, false);
   session.optDrop11 = SettingByte(RFB_SETTING_DROP_11, false);
   session.optAllowZrle = SettingByte(RFB_SETTING_ALLOW_ZRLE, true);
   session.optDrop64 = SettingByte(RFB_SETTING_DROP_64, false);
   // The default of 0 holds no pointer events back.
   session.repeatLimit = (uint32_t)Config_GetLong(0, "%s", RFB_SETTING_REPEAT_LIMIT);
   session.repeatLimitButtons = (uint32_t)Config_GetLong(0, "%s", RFB_SETTING_REPEAT_LIMIT_BUTTONS);
   session.damage = Rect{};
   // SetEngineEncodings may have created the engine already; it is kept along with its list.
   if (session.engine == nullptr) {
      session.engine = RfbEngine_Create(EngineSend, &session);
      if (session.engine == nullptr) {
         return false;
      }
   }
   RfbClientSession_InstallCallbacks();
   session.running = true;
   RfbEngine_Start(session.engine);
   return true;
}

void
RfbClientSession_Stop(void)
{
   RfbStream_Close(session.transport);
   session.transport = nullptr;
   Log_Message("RFB: the session stops.\n");
   // The engine holds the frame buffer's address, so it goes before that memory is freed.
   RfbEngine_Destroy(session.engine);
   ScreenBuffer_Exit();
   // The buffers have to be freed first, since deleting the queue releases only its entries.
   QueueClear(true);
   delete session.queue;
   free(session.frameBuffer);
   memset(&session, 0, sizeof session);
}

// Reads until the stream has nothing more, the transport goes or no read is asked for. A partly
// filled buffer keeps its count: with 60 of 100 bytes received, the next readable event asks for
// the other 40.
void
RfbClientSession_Pump(void)
{
   while (session.transport != nullptr && session.recvBuffer != nullptr) {
      uint32_t want = std::min<uint32_t>(session.recvSize - session.received,
                                         RFB_STREAM_READ_CHUNK);
      int got = 0;
      int status = RfbStream_Read(session.transport, session.recvBuffer + session.received,
                                  (int)want, &got);
      if (status != RFB_READ_DATA && status != RFB_READ_NOTHING) {
         RfbClientSession_OnTransportClosed(status, session.transport, &session);
         return;
      }
      if (got == 0) {
         return;
      }
      ASSERT((uint32_t)got <= want);
      session.received += (uint32_t)got;
      if (session.received == session.recvSize) {
         // Cleared before the engine runs, because processing normally ends with CbReceive naming
         // the next buffer.
         session.recvBuffer = nullptr;
         RfbEngine_Process(session.engine);
         ASSERT(session.recvBuffer != nullptr || session.transport == nullptr);
      }
   }
}

void
RfbClientSession_SendKey(uint16_t code, bool down)
{
   uint8_t *m = NewMessage(RFB_VENDOR_KEY_SIZE);
   m[0] = RFB_MSG_VENDOR;
   m[1] = RFB_VENDOR_KEY;
   // The length field covers the whole message, header included.
   Put16(m + 2, RFB_VENDOR_KEY_SIZE);
   Put16(m + 4, code);
   m[6] = down ? 1 : 0;
   SessionSend(m, RFB_VENDOR_KEY_SIZE);
}

namespace {

void
SendVendorPointer(int32_t x, int32_t y, int32_t dx, int32_t dy, uint16_t wheel, uint16_t buttons)
{
   uint8_t *m = NewMessage(RFB_VENDOR_POINTER_SIZE);
   m[0] = RFB_MSG_VENDOR;
   m[1] = RFB_VENDOR_POINTER;
   Put16(m + 2, RFB_VENDOR_POINTER_SIZE);
   Put32(m + 4, (uint32_t)x);
   Put32(m + 8, (uint32_t)y);
   Put32(m + 12, (uint32_t)dx);
   Put32(m + 16, (uint32_t)dy);
   Put16(m + 20, wheel);
   Put16(m + 22, buttons);
   SessionSend(m, RFB_VENDOR_POINTER_SIZE);
}

}  // namespace

void
RfbClientSession_SendPointer(const PointerEvent *event)
{
   bool absolute = event->absolute != 0;
   // The local cursor follows at once, even when the event itself is held back below.
   if (absolute && session.frameBuffer != nullptr) {
      session.cursorX = event->x;
      session.cursorY = event->y;
      Cursor_Place(true, event->x, event->y);
   }
   uint16_t buttons = (uint16_t)((event->left ? RFB_VENDOR_BUTTON_LEFT : 0) |
                                 (event->middle ? RFB_VENDOR_BUTTON_MIDDLE : 0) |
                                 (event->right ? RFB_VENDOR_BUTTON_RIGHT : 0) |
                                 (event->fourth ? RFB_VENDOR_BUTTON_FOURTH : 0));
   uint32_t limit = buttons != 0 ? session.repeatLimitButtons : session.repeatLimit;
   // Holds back absolute events with unchanged buttons. With a limit of 2, two are held and the
   // third is sent, with its own newer position. Relative events always go out, as their movement
   // would otherwise be lost.
   if (absolute && buttons == session.lastButtons && session.repeats < limit) {
      session.repeats++;
      return;
   }
   session.lastButtons = buttons;
   session.repeats = 0;
   // The vertical movement is sent with its sign reversed.
   SendVendorPointer(event->x, event->y, event->dx, -event->dy, (uint16_t)event->wheel, buttons);
}

void
RfbClientSession_SetPointerPosition(int32_t x, int32_t y)
{
   SendVendorPointer(x, y, 0, 0, 0, RFB_VENDOR_BUTTON_ABSOLUTE);
   session.pointerReset = 0;
}

void
RfbClientSession_PointerLeft(void)
{
   // Reports a position outside the screen together with the leave flag.
   SendVendorPointer(-100, -100, 0, 0, 0, RFB_VENDOR_BUTTON_LEAVE);
}

// Type 6, three zero bytes, a 32-bit length, then the text without a terminator. Empty text sends
// nothing.
void
RfbClientSession_SendClipboard(const char *text, size_t length)
{
   if (length == 0) {
      return;
   }
   uint8_t *m = NewMessage(8 + length);
   m[0] = 6;
   Put32(m + 4, (uint32_t)length);
   memcpy(m + 8, text, length);
   SessionSend(m, 8 + length);
}

// The frame buffer pointer is lent, not copied: a resize or Stop makes it stale.
void
RfbClientSession_GetInfo(RfbClientSessionInfo *info)
{
   info->running = session.running;
   info->connected = session.transport != nullptr;
   info->ready = session.engine != nullptr && RfbEngine_Ready(session.engine);
   info->width = session.width;
   info->height = session.height;
   info->depth = session.depth;
   info->bitsPerPixel = session.bitsPerPixel;
   info->stride = session.stride;
   info->queuedCount = session.queuedCount;
   info->queuedBytes = session.queuedBytes;
   info->updatesCompleted = session.updatesCompleted;
   info->frameBuffer = session.frameBuffer;
}

// Creates the engine if needed, so it can be called before Finish, whose first encodings message
// then uses this list. Stop destroys the engine, after which the list has to be set again.
void
RfbClientSession_SetEngineEncodings(const int32_t *list, uint32_t count)
{
   if (session.engine == nullptr) {
      session.engine = RfbEngine_Create(EngineSend, &session);
   }
   RfbEngine_SetEncodings(session.engine, list, count);
}
