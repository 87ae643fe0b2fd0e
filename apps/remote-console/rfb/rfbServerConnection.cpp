/*
 * rfbServerConnection.cpp --
 *
 *    One remote viewer of the console (see rfbServerConnection.h): the
 *    reading loop over the viewer's messages, the display consumer in
 *    front of the connection's encoder, and the connection's life.
 */
#include "remote-console/rfb/rfbServerConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "lib/mks/hidInput.h"
#include "log/log.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/rfb/rfbKeymap.h"
#include "remote-console/rfb/rfbPixelFormat.h"
#include "remote-console/rfb/rfbVendor.h"
#include "remote-console/rfb/rfbWire.h"
#include "remote-console/rfb/rfbViewerRegistry.h"
#include "ssl/sockConn.h"

namespace {

// The first two bound how far a viewer's message can make the receive buffer grow: 1024 encodings
// take 4 * 1024 + 4 = 4100 bytes, and a text of 1048576 bytes takes one more for the type byte in
// front of it.
enum : uint32_t {
   MAX_ENCODINGS = 1024,
   MAX_CUT_TEXT = 1048576,
   SOCKET_TIME_LIMIT = 5000,
   POINTER_REPORT_FLAGS = 0x104,
};

/* ---- the SockConn socket layer ---- */

/*
 * What a socket's owner (the handshake, then the connection) receives
 * through: one record per socket, made by the first SockSetErrorFn,
 * kept as the socket's error data and freed with its close. A socket
 * has one read armed at a time.
 */
struct SockSide {
   RfbSocketErrorFn errorFn;
   void *errorCtx;
   RfbSocketRecvFn recvFn;
   void *recvCtx;
};

void SockErrorDone(int code, SockConn *conn, void *data);

// The socket's record, or null while its error function is not ours. Comparing the function is
// what shows that errorData is a SockSide and may be cast to one.
SockSide *
Side(SockConn *conn)
{
   return conn->errorFn == SockErrorDone ? static_cast<SockSide *>(conn->errorData) : nullptr;
}

// Nothing may touch side after the call: the receiver can close the socket, which frees the
// record, or arm the next read, which overwrites recvFn and recvCtx.
void
SockRecvDone(void *buffer, int length, SockConn *conn, void *data)
{
   SockSide *side = static_cast<SockSide *>(data);
   side->recvFn(buffer, length, conn, side->recvCtx);
}

// Works only after SockSetErrorFn has made the record. The receiver is kept in that record, so a
// second read armed before the first is done would also redirect the first one's completion.
int
SockRecv(void *socket, void *buffer, int length, RfbSocketRecvFn done, void *ctx)
{
   SockConn *conn = static_cast<SockConn *>(socket);
   SockSide *side = Side(conn);
   if (side == nullptr) {
      return SOCKCONN_INVALID_ARG;
   }
   side->recvFn = done;
   side->recvCtx = ctx;
   return SockConn_Recv(conn, buffer, length, SockRecvDone, side);
}

void
SockSendDone(void *buffer, int, SockConn *, void *)
{
   free(buffer);
}

// Takes over the buffer, which must come from malloc, whatever the result: it is freed by
// SockSendDone when the send ends, or here when the send is refused. A caller must not free or
// reuse it.
int
SockSend(void *socket, void *buffer, int length)
{
   int r = SockConn_Send(static_cast<SockConn *>(socket), buffer, length, SockSendDone, nullptr);
   if (r != 0) {
      free(buffer);
   }
   return r;
}

void
SockErrorDone(int code, SockConn *conn, void *data)
{
   SockSide *side = static_cast<SockSide *>(data);
   side->errorFn(code, conn, side->errorCtx);
}

// The first call makes the record; later calls only change who is told, which is how a socket
// passes from the handshake to the connection.
int
SockSetErrorFn(void *socket, RfbSocketErrorFn fn, void *ctx)
{
   SockConn *conn = static_cast<SockConn *>(socket);
   SockSide *side = Side(conn);
   if (side == nullptr) {
      side = static_cast<SockSide *>(calloc(1, sizeof *side));
      if (side == nullptr) {
         return SOCKCONN_ERROR;
      }
   }
   side->errorFn = fn;
   side->errorCtx = ctx;
   return SockConn_SetErrorFn(conn, SockErrorDone, side);
}

int
SockState(void *socket)
{
   return SockConn_GetState(static_cast<SockConn *>(socket));
}

int
SockId(void *socket)
{
   return SockConn_GetId(static_cast<SockConn *>(socket));
}

int
SockPending(void *socket)
{
   return SockConn_SendPending(static_cast<SockConn *>(socket));
}

void
SockTimeLimit(void *socket, uint32_t value)
{
   SockConn_SetReceiveTimeLimit(static_cast<SockConn *>(socket), value, 0);
}

void
SockClose(void *socket)
{
   SockConn *conn = static_cast<SockConn *>(socket);
   // Looked up before the close, because conn is not read once SockConn_Close has been called; the
   // record is freed after it.
   SockSide *side = Side(conn);
   SockConn_Close(conn);
   free(side);
}

const char *
SockDescription(void *)
{
   return "viewer";
}

const RfbSocketOps kSockOps = {SockRecv,  SockSend,      SockSetErrorFn, SockState,
                               SockId,    SockPending,   SockTimeLimit,  SockClose,
                               SockDescription};
// One table for all connections. A socket must be closed through the same table it was opened
// under, so it is to be changed only while no connection is alive.
const RfbSocketOps *socketOps = &kSockOps;

/* ---- helpers ---- */

void ReadType(RfbServerConnection *conn);
void Notify8(RfbServerConnection *c, const uint32_t *a);
void Notify9(RfbServerConnection *c, const uint32_t *a);

// Grows the buffer and never shrinks it. The bytes already read survive, but the data may move, so
// pointers into it from before the call are stale. On failure the old buffer stays with the
// connection and is freed in SinkRelease.
bool
GrowBuffer(RfbServerConnection *conn, size_t size)
{
   RfbRecvBuffer *b = &conn->buffer;
   if (b->allocated < size) {
      uint8_t *p = static_cast<uint8_t *>(realloc(b->data, size));
      if (p == nullptr) {
         return false;
      }
      b->data = p;
      b->allocated = size;
      b->used = size;
   }
   return true;
}

// Arms one read into the buffer at offset. Without a socket it does nothing, so a handler whose
// work has just disconnected the viewer can still go on to ReadType and the loop simply ends.
void
Post(RfbServerConnection *conn, size_t offset, size_t length, RfbSocketRecvFn done)
{
   if (conn->socket == nullptr) {
      return;
   }
   int r = socketOps->recv(conn->socket, conn->buffer.data + offset, (int)length, done, conn);
   if (r != 0) {
      Log_Warning("%s: a read could not be posted (%d).\n", conn->prefix, r);
      RfbServerConnection_Disconnect(conn);
   }
}

#define CONN_CHECK(cond) DISPLAY_VERIFY(cond)

/* Re-evaluates this sink's route; a changed route gets the whole mode again. */
void
Reroute(RfbServerConnection *conn)
{
   // Both come from SinkAttached; until the hub has attached the sink there is no route to change.
   if (conn->hub == nullptr || conn->attachment == nullptr) {
      return;
   }
   if (DisplayHub_Reroute(conn->hub, conn->attachment)) {
      Display_UpdateRect(&conn->sink, 0, 0, (int32_t)conn->mode.width,
                         (int32_t)conn->mode.height);
   }
}

/* ---- message handlers ---- */

/* Whether each channel of a true-colour format lies inside its pixel (its maximum shifted in place). */
bool
ChannelsFit(const RfbPixelFormat *f)
{
   if (!f->trueColour) {
      return true;
   }
   // The limit is one past the largest pixel value. At 16 bits it is 65536: a maximum of 31
   // shifted by 11 is 63488 and fits, shifted by 12 it is 126976 and does not.
   const uint64_t limit = f->bitsPerPixel >= 64 ? UINT64_MAX : (1ull << f->bitsPerPixel);
   const uint16_t maxes[] = {f->redMax, f->greenMax, f->blueMax};
   const uint8_t shifts[] = {f->redShift, f->greenShift, f->blueShift};
   for (int i = 0; i < 3; i++) {
      // The shift is compared with the pixel size before it is used, and a maximum of 0 is
      // refused, as such a channel could hold no value.
      if (maxes[i] == 0 || shifts[i] >= f->bitsPerPixel || ((uint64_t)maxes[i] << shifts[i]) >= limit) {
         return false;
      }
   }
   return true;
}

// SetPixelFormat: byte 0 is the type, 1 to 3 are padding and 4 to 19 the format. The sink's
// capabilities are narrowed to that format before Reroute, since the new route is chosen by them.
void
OnSetPixelFormat(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 19);
   /* The copy is taken before the next read is posted over the buffer. */
   uint8_t wire[16];
   memcpy(wire, conn->buffer.data + 4, sizeof wire);
   ReadType(conn);
   RfbPixelFormat format;
   RfbPixelFormat_Read(wire, &format);
   if (!RfbPixelFormat_IsAccepted(&format) || !ChannelsFit(&format)) {
      Log_Message("%s: pixel format of %u bits per pixel, depth %u refused.\n", conn->prefix,
                  format.bitsPerPixel, format.depth);
      RfbServerConnection_Fail(conn, RFBSRV_BAD_FORMAT);
      return;
   }
   conn->sink.caps.flags &= ~SINKCAP_ANY_FORMAT;
   conn->sink.caps.depth = format.depth;
   conn->sink.caps.bitsPerPixel = format.bitsPerPixel;
   conn->sink.caps.palette = format.trueColour == 0 ? 1 : 0;
   // Set only round the encoder change and the reroute: a mode that SinkSetMode receives in
   // between is passed to the encoder with its last argument false instead of true.
   conn->inSetPixelFormat = 1;
   Log_Warning("%s: the viewer asks for depth %u at %u bits per pixel.\n", conn->prefix,
               format.depth, format.bitsPerPixel);
   RfbEncoder_SetPeerFormat(conn->encoder, &format);
   Reroute(conn);
   conn->inSetPixelFormat = 0;
}

// Filters the viewer's list in place, gives it to the encoder and then adjusts the connection to
// the capabilities the encoder reports. It ends by reading the next message, unless the encoder
// refuses the list.
void
ApplyEncodings(RfbServerConnection *conn, int32_t *list, uint32_t count)
{
   char name[240];
   for (uint32_t i = 0; i < count;) {
      int32_t e = list[i];
      RfbEncoder_EncodingName(e, name, sizeof name);
      bool drop = (RfbEncoder_IsClassA(e) && conn->dropClassA) ||
                  (RfbEncoder_IsClassB(e) && conn->dropClassB) ||
                  Config_GetBool(false, "remoteConsole.viewer.disable.%s", name);
      if (drop) {
         Log_Message("%s: encoding %s left out.\n", conn->prefix, name);
         // The last entry takes the dropped one's place and i stays, so that the moved entry is
         // tested as well. Dropping B from A B C D leaves A D C.
         list[i] = list[count - 1];
         count--;
      } else {
         i++;
      }
   }
   int status = RfbEncoder_SetEncodings(conn->encoder, list, count);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(conn, status);
      return;
   }
   // Done once per connection, however many lists the viewer sends. The two slots are filled
   // before the registration, so the registry finds them in place.
   if (RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_SECOND_REGISTRATION) &&
       !conn->secondRegistration) {
      conn->notify[8] = Notify8;
      conn->notify[9] = Notify9;
      RfbViewerRegistry_RegisterSecond(conn);
      conn->secondRegistration = 1;
   }
   // Set here and nowhere cleared: a later list without this capability does not undo it, and
   // LeavePassThrough then keeps the connection in pass-through.
   if (RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_C2)) {
      conn->c2Seen = 1;
   }
   // An encoder that takes any format leaves depth and size open as 0; otherwise the sink is held
   // to the current mode's. Reroute must follow, as it acts on these values.
   conn->sink.caps.palette = 0;
   if (RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_ANY_FORMAT)) {
      conn->sink.caps.flags |= SINKCAP_ANY_FORMAT;
      conn->sink.caps.depth = conn->sink.caps.bitsPerPixel = 0;
   } else {
      conn->sink.caps.flags &= ~SINKCAP_ANY_FORMAT;
      conn->sink.caps.depth = conn->mode.depth;
      conn->sink.caps.bitsPerPixel = conn->mode.bitsPerPixel;
   }
   Reroute(conn);
   ReadType(conn);
}

void
OnEncodingList(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length % 4 == 0 &&
              (uint32_t)length / 4 == conn->encodingCount && conn->encodingCount <= MAX_ENCODINGS);
   // The list starts at buffer offset 1, unaligned and high byte first, so each entry is assembled
   // from its bytes into a separate vector that ApplyEncodings may reorder.
   std::vector<int32_t> list(conn->encodingCount);
   for (uint32_t i = 0; i < conn->encodingCount; i++) {
      list[i] = (int32_t)RfbWire_Get32(conn->buffer.data + 1 + 4 * i);
   }
   ApplyEncodings(conn, list.data(), conn->encodingCount);
}

void
OnSetEncodings(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 3);
   uint32_t n = RfbWire_Get16(conn->buffer.data + 2);
   // An empty list has no body, so it is applied at once instead of posting a read of 0 bytes.
   if (n == 0) {
      Log_Message("%s: an empty list of encodings.\n", conn->prefix);
      ApplyEncodings(conn, nullptr, 0);
      return;
   }
   if (n > MAX_ENCODINGS) {
      Log_Message("%s: %u encodings are too many.\n", conn->prefix, n);
      RfbServerConnection_Fail(conn, RFBSRV_TOO_MANY_ENCODINGS);
      return;
   }
   // The body overwrites the header from offset 1 on: three encodings take bytes 1 to 12 of the 16
   // provided for.
   if (!GrowBuffer(conn, 4 * n + 4)) {
      RfbServerConnection_Fail(conn, RFBSRV_NO_MEMORY);
      return;
   }
   conn->encodingCount = n;
   Post(conn, 1, 4 * n, OnEncodingList);
}

// Init starts every connection in pass-through, where fills, copies and video frames are reported
// as done without reaching the encoder. The first update request ends that, unless c2Seen is set,
// and the reroute then marks the whole screen as changed.
void
LeavePassThrough(RfbServerConnection *conn)
{
   if (conn->passThrough && !conn->c2Seen) {
      RfbViewerRegistry_SetPassThrough(conn, false);
      conn->passThrough = 0;
      conn->sink.caps.flags &= ~SINKCAP_OWN_SCALING;
      Reroute(conn);
   }
}

// Notes the region asked for and that an answer is owed. The region outlives the answer, as later
// unsolicited updates are sent for it too; the counter restarts with each request.
void
OnUpdateRequest(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 9);
   const uint8_t *m = conn->buffer.data;
   LeavePassThrough(conn);
   conn->updateCounter = 0;
   conn->reqX = RfbWire_Get16(m + 2);
   conn->reqY = RfbWire_Get16(m + 4);
   conn->reqWidth = RfbWire_Get16(m + 6);
   conn->reqHeight = RfbWire_Get16(m + 8);
   conn->requestOutstanding = 1;
   bool incremental = m[1] != 0;
   // A full request is answered now, an incremental one only when a finished batch is waiting.
   // Otherwise the request stays outstanding and SinkEndUpdate answers it at the end of the next
   // batch.
   if (!incremental || conn->pendingBatch) {
      int status = RfbServerConnection_SendUpdate(conn, incremental);
      if (status != RFBSRV_OK) {
         RfbServerConnection_Fail(conn, status);
         return;
      }
   }
   ReadType(conn);
}

void
PostKey(RfbServerConnection *conn, uint16_t code, bool down)
{
   KeyReport report = {code, (uint8_t)(down ? 1 : 0)};
   HidInput_KeyReport(conn->keyboard, &report, 4);
}

void
OnKeyEvent(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 7);
   bool down = conn->buffer.data[1] != 0;
   uint32_t keysym = RfbWire_Get32(conn->buffer.data + 4);
   RfbViewerRegistry_NoteActivity();
   // A symbol without a scan code is logged and dropped; the connection goes on.
   uint16_t code = RfbKeymap_ScanCode(keysym);
   if (code != 0) {
      PostKey(conn, code, down);
   } else {
      Log_Message("%s: key symbol 0x%x has no scan code.\n", conn->prefix, keysym);
   }
   ReadType(conn);
}

void
OnPointerEvent(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 5);
   const uint8_t *m = conn->buffer.data;
   // Bits 0 to 2 are left, middle and right, bits 3 and 4 the wheel's two directions and bit 5 the
   // fourth button. 0x09 is left held with a wheel step of -1; if both wheel bits are set, bit 3
   // wins.
   uint8_t mask = m[1];
   PointerEvent ev = {};
   ev.x = std::min<int32_t>(RfbWire_Get16(m + 2), (int32_t)conn->mode.width);
   ev.y = std::min<int32_t>(RfbWire_Get16(m + 4), (int32_t)conn->mode.height);
   ev.dx = ev.dy = 1;
   ev.left = mask & 1;
   ev.middle = (mask >> 1) & 1;
   ev.right = (mask >> 2) & 1;
   ev.fourth = (mask >> 5) & 1;
   if (conn->wheelSetting != 0) {
      ev.wheel = (mask & 8) ? -1 : (mask & 0x10) ? 1 : 0;
   }
   ev.reserved = 0;
   ev.absolute = 1;
   RfbViewerRegistry_NoteActivity();
   HidInput_PointerReport(conn->pointer, &ev, POINTER_REPORT_FLAGS);
   ReadType(conn);
}

void
OnCutTextBody(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 &&
              (uint32_t)length == conn->textLength);
   // The text is handed over where it lies in the buffer, with its length and no terminator, so
   // this must come before ReadType lets the next message in.
   InputRoute_Clipboard(reinterpret_cast<const char *>(conn->buffer.data + 1),
                        conn->textLength);
   ReadType(conn);
}

void
OnCutText(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 7);
   uint32_t n = RfbWire_Get32(conn->buffer.data + 4);
   if (n == 0) {
      Log_Message("%s: empty cut text.\n", conn->prefix);
      ReadType(conn);
      return;
   }
   // The length is the viewer's word, so it is bounded before the buffer is grown to it.
   if (n > MAX_CUT_TEXT) {
      Log_Message("%s: cut text of %u bytes is too long.\n", conn->prefix, n);
      RfbServerConnection_Fail(conn, RFBSRV_TEXT_TOO_LONG);
      return;
   }
   if (!GrowBuffer(conn, (size_t)n + 1)) {
      RfbServerConnection_Fail(conn, RFBSRV_NO_MEMORY);
      return;
   }
   conn->textLength = n;
   Post(conn, 1, n, OnCutTextBody);
}

// Carries a scan code instead of a key symbol, so it goes to the keyboard without the keymap: the
// code in bytes 4 and 5, pressed or not in byte 6.
void
OnVendorKey(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 4 && length == 4);
   RfbViewerRegistry_NoteActivity();
   PostKey(conn, RfbWire_Get16(conn->buffer.data + 4), conn->buffer.data[6] != 0);
   ReadType(conn);
}

// Reads the 20 bytes after the vendor header: x, y, dx and dy as 32-bit values from bytes 4, 8, 12
// and 16, then the wheel at 20 and the flags at 22.
void
OnVendorPointer(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 4 && length == 20);
   const uint8_t *m = conn->buffer.data;
   uint16_t flags = RfbWire_Get16(m + 22);
   PointerEvent ev = {};
   ev.x = (int32_t)RfbWire_Get32(m + 4);
   ev.y = (int32_t)RfbWire_Get32(m + 8);
   ev.dx = (int32_t)RfbWire_Get32(m + 12);
   /* the viewer's upward axis; wraps, never overflows */
   ev.dy = (int32_t)(0u - RfbWire_Get32(m + 16));
   // The cast through int16_t keeps the sign: 0xFFFF is -1, not 65535.
   ev.wheel = (int16_t)RfbWire_Get16(m + 20);
   ev.left = flags & RFB_VENDOR_BUTTON_LEFT ? 1 : 0;
   ev.middle = flags & RFB_VENDOR_BUTTON_MIDDLE ? 1 : 0;
   ev.right = flags & RFB_VENDOR_BUTTON_RIGHT ? 1 : 0;
   ev.fourth = flags & RFB_VENDOR_BUTTON_FOURTH ? 1 : 0;
   ev.reserved = 1;
   ev.absolute = RfbViewerRegistry_AbsolutePointer() ? 1 : 0;
   RfbViewerRegistry_NoteActivity();
   // Just one of three things happens, the leave flag first, then the absolute one. In those two
   // cases the event is not reported, so its buttons and wheel are ignored.
   if (flags & RFB_VENDOR_BUTTON_LEAVE) {
      RfbViewerRegistry_SpecialRequest(conn);
   } else if (flags & RFB_VENDOR_BUTTON_ABSOLUTE) {
      RfbViewerRegistry_PlacePointer(ev.x, ev.y);
   } else {
      HidInput_PointerReport(conn->pointer, &ev, POINTER_REPORT_FLAGS);
   }
   ReadType(conn);
}

void
OnVendor(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && data == conn->buffer.data + 1 && length == 3);
   uint8_t subtype = conn->buffer.data[1];
   // The bodies go in at offset 4 without growing the buffer: Init made it 256 bytes, it never
   // shrinks, and the longer body ends at byte 24.
   if (subtype == RFB_VENDOR_KEY) {
      Post(conn, 4, 4, OnVendorKey);
   } else if (subtype == RFB_VENDOR_POINTER) {
      Post(conn, 4, 20, OnVendorPointer);
   } else {
      /* No viewer message of another subtype exists: the peer does not speak our protocol. */
      Log_Message("%s: vendor message of subtype %u.\n", conn->prefix, subtype);
      RfbServerConnection_Fail(conn, RFBSRV_BAD_VENDOR_MESSAGE);
   }
}

// Start of each message: the type byte picks the fixed header size and the handler for the rest.
// Headers count the type byte, so a key event of 8 bytes reaches OnKeyEvent with a length of 7.
// Handlers for messages of variable length then post a second read for the body.
void
RfbServerConnection_ReadMessageType(void *data, int length, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr && length == 1 && data == conn->buffer.data);
   uint8_t type = conn->buffer.data[0];
   size_t header = 0;
   RfbSocketRecvFn handler = nullptr;
   switch (type) {
   case 0: header = 20, handler = OnSetPixelFormat; break;
   case 1:
      Log_Message("%s: colour map entries from the viewer.\n", conn->prefix);
      RfbServerConnection_Fail(conn, RFBSRV_COLOUR_MAP_MESSAGE);
      return;
   case 2: header = 4, handler = OnSetEncodings; break;
   case 3: header = 10, handler = OnUpdateRequest; break;
   case 4: header = 8, handler = OnKeyEvent; break;
   case 5: header = 6, handler = OnPointerEvent; break;
   case 6: header = 8, handler = OnCutText; break;
   case RFB_MSG_VENDOR: header = 4, handler = OnVendor; break;
   // Messages carry no overall length, so after an unknown type the start of the next one cannot
   // be found and the connection has to end.
   default:
      RfbServerConnection_Fail(conn, RFBSRV_UNKNOWN_MESSAGE);
      return;
   }
   if (!GrowBuffer(conn, header + 1)) {
      RfbServerConnection_Fail(conn, RFBSRV_NO_MEMORY);
      return;
   }
   Post(conn, 1, header - 1, handler);
}

// Closes the reading loop. A handler that neither calls this, nor posts a body read, nor fails the
// connection would leave the viewer unheard from then on.
void
ReadType(RfbServerConnection *conn)
{
   Post(conn, 0, 1, RfbServerConnection_ReadMessageType);
}

/* ---- the encoder's send path and the socket's errors ---- */

void
EncoderSend(void *ctx, uint8_t *buffer, size_t length)
{
   // The buffer is owned here from the moment of the call: freed at once when the socket is gone,
   // otherwise passed on to the socket layer, which frees it.
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   CONN_CHECK(conn != nullptr);
   if (conn->socket == nullptr) {
      free(buffer);
      return;
   }
   socketOps->send(conn->socket, buffer, (int)length);
}

void
OnSocketError(int code, void *, void *ctx)
{
   RfbServerConnection *conn = static_cast<RfbServerConnection *>(ctx);
   if (code != 0) {
      Log_Warning("%s: socket error %d.\n", conn->prefix, code);
   }
   RfbServerConnection_Disconnect(conn);
}


/* ---- the registry's notifications ---- */

void
NotifyForward(RfbServerConnection *conn, uint32_t which, const uint32_t *args, uint32_t count)
{
   // Passes a registry notice on to the encoder under its number; count says how many words of
   // args belong to it. A refusal ends the connection.
   int status = RfbEncoder_Notify(conn->encoder, which, args, count);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(conn, status);
   }
}

void Notify0(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 0, a, 3); }
void Notify1(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 1, a, 1); }
void Notify2(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 2, a, 1); }
void Notify3(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 3, a, 2); }
void Notify4(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 4, a, 2); }
void Notify5(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 5, a, 2); }

void
Notify6(RfbServerConnection *c, const uint32_t *a)
{
   // Only the low byte of the first word counts: 0x100 is treated as 0 and not forwarded.
   if (a != nullptr && (uint8_t)a[0] != 0 && !c->suppressNotify6) {
      NotifyForward(c, 6, nullptr, 0);
   }
}

// Sends only what the encoder already holds pending, with no region. Whether anything went out is
// not recorded, so an outstanding request stays outstanding.
void
Notify7(RfbServerConnection *c, const uint32_t *)
{
   if (c->socket == nullptr) {
      return;
   }
   bool sent = false;
   int status = RfbEncoder_SendUpdate(c->encoder, 0, 0, RFBENC_PENDING_ONLY, &sent,
                                      c->updateCounter);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(c, status);
   }
}

void Notify8(RfbServerConnection *c, const uint32_t *a) { NotifyForward(c, 8, a, 1); }

// Counts as the end of a batch: SinkEndUpdate sends it or marks it as waiting.
void
Notify9(RfbServerConnection *c, const uint32_t *)
{
   c->sink.endUpdate(&c->sink);
}

void
Notify10(RfbServerConnection *c, const uint32_t *)
{
   Log_Warning("%s: the console ends the viewer.\n", c->prefix);
   RfbServerConnection_Disconnect(c);
}

/* ---- the sink ---- */

RfbServerConnection *
Conn(DisplaySink *sink)
{
   // The cast depends on sink being the first member of RfbServerConnection; a member placed
   // before it would break every sink function.
   return reinterpret_cast<RfbServerConnection *>(sink);
}

// Frees what the connection holds but not the record itself, which Serve frees after this call.
// The registry entry goes first, so that no notice is passed on to an encoder already destroyed.
// The cleared pointers tell a later Disconnect that there is nothing left to act on.
void
SinkRelease(DisplaySink *sink)
{
   RfbServerConnection *conn = Conn(sink);
   RfbViewerRegistry_Undo(conn);
   HidInput_DestroyDevice(conn->keyboard);
   HidInput_DestroyDevice(conn->pointer);
   conn->keyboard = conn->pointer = nullptr;
   free(conn->buffer.data);
   conn->buffer = RfbRecvBuffer{};
   RfbEncoder_Destroy(conn->encoder);
   conn->encoder = nullptr;
   if (conn->socket != nullptr) {
      Log_Warning("%s: released while connected.\n", conn->prefix);
      socketOps->close(conn->socket);
      conn->socket = nullptr;
   }
}

void
SinkAttached(DisplaySink *sink, DisplayHub *hub, HubAttachment *attachment)
{
   Conn(sink)->hub = hub;
   Conn(sink)->attachment = attachment;
}

// Takes a new mode in a fixed order: the encoder's mode, its surface, and on the first mode its
// start. The surface is the one SinkSetSurface last stored. The mode must already be in a form the
// sink accepts.
void
SinkSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   RfbServerConnection *conn = Conn(sink);
   CONN_CHECK(!SinkCaps_NeedsConversion(sink, mode));
   int status = RfbEncoder_SetMode(conn->encoder, mode, !conn->inSetPixelFormat);
   if (status == RFBSRV_OK) {
      status = RfbEncoder_SetSurface(conn->encoder, &conn->surface);
   }
   // A mode of 0 x 0 marks a connection that has had none yet, so conn->mode may be overwritten
   // only after this test; otherwise the encoder would never be started.
   if (status == RFBSRV_OK && conn->mode.width == 0 && conn->mode.height == 0) {
      status = RfbEncoder_Start(conn->encoder);
      if (!RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_ANY_FORMAT)) {
         sink->caps.flags &= ~SINKCAP_ANY_FORMAT;
         sink->caps.depth = mode->depth;
         sink->caps.bitsPerPixel = mode->bitsPerPixel;
         sink->caps.palette = mode->visual == DISPLAY_VISUAL_PSEUDO ? 1 : 0;
      }
   }
   conn->mode = *mode;
   if (status != RFBSRV_OK) {
      Log_Message("%s: the mode cannot be taken: %s.\n", conn->prefix,
                  RfbEncoder_StatusText(status));
      RfbServerConnection_Fail(conn, status);
   }
}

void
SinkSetColourMap(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count,
                 uint8_t *flags)
{
   RfbServerConnection *conn = Conn(sink);
   if (flags != nullptr && (*flags & COLOURMAP_CHANGED)) {
      int status = RfbEncoder_SetColourMap(conn->encoder, entries, count);
      if (status != RFBSRV_OK) {
         RfbServerConnection_Fail(conn, status);
      }
   }
}

// Takes corners and gives the encoder an origin and a size: (10, 20)-(74, 52) becomes 64 x 32 at
// (10, 20). A change the encoder does not keep is logged, and the connection goes on.
void
SinkUpdateRect(DisplaySink *sink, int32_t l, int32_t t, int32_t r, int32_t b)
{
   RfbServerConnection *conn = Conn(sink);
   int status = RfbEncoder_AddDirty(conn->encoder, RfbEncoder_Pack((uint32_t)l, (uint32_t)t),
                                    RfbEncoder_Pack((uint32_t)(r - l), (uint32_t)(b - t)));
   if (status != RFBSRV_OK) {
      Log_Message("%s: change (%d, %d)-(%d, %d) not kept.\n", conn->prefix, l, t, r, b);
   }
   // A new change reopens the batch. Until SinkEndUpdate closes it, an incremental request waits
   // and does not get half of it.
   conn->pendingBatch = 0;
}

// End of a batch of changes: sent now if the viewer may be sent to, otherwise remembered in
// pendingBatch for OnUpdateRequest to send.
void
SinkEndUpdate(DisplaySink *sink)
{
   RfbServerConnection *conn = Conn(sink);
   if (conn->socket == nullptr) {
      return;   /* disconnected: waiting for the hub to let go */
   }
   if (RfbServerConnection_CanSendNow(conn)) {
      int status = RfbServerConnection_SendUpdate(conn, true);
      if (status != RFBSRV_OK) {
         RfbServerConnection_Fail(conn, status);
      }
   } else {
      conn->pendingBatch = 1;
   }
}

// Whether a drawing lies in the displayed frame: the same start offset, and rows inside the mode's
// height. Columns are not looked at.
bool
OwnFrame(const RfbServerConnection *conn, uint32_t offset, int32_t y, int32_t height)
{
   return offset == conn->mode.frameOffset && y >= 0 && y + height <= (int32_t)conn->mode.height;
}

// Turns the encoder's status into the sink's answer. Unsupported gives false, meaning the drawing
// was not taken. Success clears pendingBatch, as any change does. Any other status ends the
// connection and still counts as handled.
bool
DrawAnswer(RfbServerConnection *conn, int status, int unsupported)
{
   if (status == unsupported) {
      return false;
   }
   if (status == RFBSRV_OK) {
      conn->pendingBatch = 0;
      return true;
   }
   RfbServerConnection_Fail(conn, status);
   return true;
}

bool
SinkFillRect(DisplaySink *sink, uint32_t dstOffset, uint32_t, uint32_t colour, uint32_t rop,
             int32_t x, int32_t y, int32_t width, int32_t height)
{
   RfbServerConnection *conn = Conn(sink);
   if (conn->passThrough) {
      return true;
   }
   if (!OwnFrame(conn, dstOffset, y, height)) {
      return false;
   }
   CONN_CHECK(conn->mode.width > 0 && conn->mode.height > 0);
   int status = RfbEncoder_Fill(conn->encoder, colour, rop,
                                RfbEncoder_Pack((uint32_t)x, (uint32_t)y),
                                RfbEncoder_Pack((uint32_t)width, (uint32_t)height));
   return DrawAnswer(conn, status, RFBSRV_NO_FILL);
}

// Both the source and the target must lie in the displayed frame for the encoder to be asked. A
// copy onto itself or of no area is reported as done without reaching it.
bool
SinkCopyRect(DisplaySink *sink, uint32_t srcOffset, uint32_t, int32_t srcX, int32_t srcY,
             uint32_t rop, uint32_t dstOffset, uint32_t, int32_t dstX, int32_t dstY,
             int32_t width, int32_t height)
{
   RfbServerConnection *conn = Conn(sink);
   if (conn->passThrough) {
      return true;
   }
   if (!OwnFrame(conn, srcOffset, srcY, height) || !OwnFrame(conn, dstOffset, dstY, height)) {
      return false;
   }
   if ((srcX == dstX && srcY == dstY) || width <= 0 || height <= 0) {
      Log_Warning("%s: a copy that moves nothing.\n", conn->prefix);
      return true;
   }
   int status = RfbEncoder_Copy(conn->encoder, srcX, srcY, rop,
                                RfbEncoder_Pack((uint32_t)dstX, (uint32_t)dstY),
                                RfbEncoder_Pack((uint32_t)width, (uint32_t)height));
   return DrawAnswer(conn, status, RFBSRV_NO_COPY);
}

void
SinkDefineCursor(DisplaySink *sink, const DisplayCursorRecord *cursor)
{
   RfbServerConnection *conn = Conn(sink);
   int status = RfbEncoder_DefineCursor(conn->encoder, cursor);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(conn, status);
   }
}

// The coordinates passed in are ignored; the position is asked of the display instead.
void
SinkMoveCursor(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   RfbServerConnection *conn = Conn(sink);
   int32_t x, y;
   Display_GetPointerPosition(&x, &y);
   int status = RfbEncoder_MoveCursor(conn->encoder, x, y);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(conn, status);
   }
}

void
SinkShowCursor(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   RfbServerConnection *conn = Conn(sink);
   int status = RfbEncoder_ShowCursor(conn->encoder, true);
   if (status != RFBSRV_OK) {
      RfbServerConnection_Fail(conn, status);
   }
}

bool
SinkOp15(DisplaySink *sink, int32_t, int32_t, int32_t, int32_t)
{
   return Conn(sink)->passThrough != 0;
}

bool
SinkVideoFrame(DisplaySink *sink, const VideoFrame *frame)
{
   RfbServerConnection *conn = Conn(sink);
   if (conn->passThrough) {
      return true;
   }
   // Until the viewer has asked for a region there is nowhere to send a frame, so it is not taken.
   if (conn->reqWidth == 0) {
      return false;
   }
   // Pixels that the encoder cannot take as video are declined, and forceConvert is set in the
   // sink's capabilities. A frame without pixels goes on to the encoder either way.
   if (!RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_VIDEO) && frame->pixels != nullptr) {
      sink->caps.forceConvert = 1;
      return false;
   }
   if (RfbEncoder_VideoFrame(conn->encoder, frame) != RFBSRV_OK) {
      return false;
   }
   if (RfbServerConnection_CanSendNow(conn)) {
      int status = RfbServerConnection_SendUpdate(conn, true);
      if (status != RFBSRV_OK) {
         RfbServerConnection_Fail(conn, status);
      }
   } else {
      conn->pendingBatch = 1;
   }
   return true;
}

// Only stores the surface. The encoder gets it with the next SinkSetMode, so it has to be set
// before the mode it belongs to.
void
SinkSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   Conn(sink)->surface = *surface;
}

}  // namespace

void
RfbServerConnection_SetSocketOps(const RfbSocketOps *ops)
{
   socketOps = ops != nullptr ? ops : &kSockOps;
}

const RfbSocketOps *
RfbServerConnection_SocketOps(void)
{
   return socketOps;
}

// Null means that the socket is still open and still the caller's: a failed Init does not close
// it.
RfbServerConnection *
RfbServerConnection_Create(void *socket)
{
   if (socket == nullptr) {
      return nullptr;
   }
   RfbServerConnection *conn =
      static_cast<RfbServerConnection *>(calloc(1, sizeof(RfbServerConnection)));
   if (conn == nullptr) {
      return nullptr;
   }
   if (!RfbServerConnection_Init(conn, socket)) {
      free(conn);
      return nullptr;
   }
   return conn;
}

// Expects a zeroed record: an empty mode, hub and surface are read as not set yet. Returning false
// leaves nothing allocated, since SinkRelease is not run on such a record.
bool
RfbServerConnection_Init(RfbServerConnection *conn, void *socket)
{
   conn->socket = socket;
   snprintf(conn->prefix, sizeof conn->prefix, "RfbServer %s %d",
            socketOps->description(socket), socketOps->id(socket));
   socketOps->setTimeLimit(socket, SOCKET_TIME_LIMIT);
   if (socketOps->state(socket) != SOCKCONN_STATE_CONNECTED) {
      Log_Message("%s: the socket is not connected.\n", conn->prefix);
      return false;
   }
   DisplaySink *s = &conn->sink;
   s->release = SinkRelease;
   s->attached = SinkAttached;
   s->setMode = SinkSetMode;
   s->setColourMap = SinkSetColourMap;
   s->updateRect = SinkUpdateRect;
   s->endUpdate = SinkEndUpdate;
   s->fillRect = SinkFillRect;
   s->copyRect = SinkCopyRect;
   s->defineCursor = SinkDefineCursor;
   s->moveCursor = SinkMoveCursor;
   s->showCursor = SinkShowCursor;
   s->op15 = SinkOp15;
   s->videoFrame = SinkVideoFrame;
   s->setSurface = SinkSetSurface;
   s->caps.flags = 0x1F;
   if (Display_IsUp()) {
      DisplayMode mode;
      Display_GetMode(&mode);
      // For a screen of 24-bit pixels the sink asks for 32 bits at depth 24 and gives up taking
      // any format.
      if (mode.bitsPerPixel == 24) {
         CONN_CHECK(mode.depth == 24);
         s->caps.depth = 24;
         s->caps.bitsPerPixel = 32;
         s->caps.palette = 0;
         s->caps.flags &= ~SINKCAP_ANY_FORMAT;
      }
   }
   if (!GrowBuffer(conn, 256)) {
      return false;
   }
   if (RfbEncoder_Create(EncoderSend, conn, &conn->encoder) != RFBSRV_OK) {
      free(conn->buffer.data);
      conn->buffer = RfbRecvBuffer{};
      return false;
   }
   RfbEncoder_SetPeerDescription(conn->encoder, conn->prefix);
   // Must come before the first read: SockRecv refuses a socket whose record has not been made
   // here or by the handshake.
   socketOps->setErrorFn(socket, OnSocketError, conn);
   const RfbNotifyFn first[] = {Notify0, Notify1, Notify2, Notify3, Notify4, Notify5, Notify6,
                                Notify7};
   memcpy(conn->notify, first, sizeof first);
   conn->notify[10] = Notify10;
   RfbViewerRegistry_Register(conn);
   conn->tableRegistered = 1;
   RfbViewerRegistry_SetPassThrough(conn, true);
   conn->passThrough = 1;
   conn->wheelSetting = Config_GetLong(1, "remoteConsole.viewer.wheel");
   conn->suppressNotify6 = Config_GetBool(false, "remoteConsole.viewer.suppressNotify6");
   conn->dropClassA = Config_GetBool(false, "remoteConsole.viewer.dropVendor");
   conn->dropClassB = Config_GetBool(false, "remoteConsole.viewer.dropCompressed");
   conn->keyboard = HidInput_CreateDevice(HID_KIND_KEYBOARD);
   conn->pointer = HidInput_CreateDevice(HID_KIND_POINTER);
   // Last, because from here on a message may be handled, and the handlers use the encoder, the
   // buffer, the input devices and the settings made above.
   ReadType(conn);
   return true;
}

// Sends the requested region through the encoder. A status other than RFBSRV_OK, an empty request
// included, makes its callers end the connection; finding nothing to send is not an error.
int
RfbServerConnection_SendUpdate(RfbServerConnection *conn, bool incremental)
{
   if (conn->reqWidth == 0 || conn->reqHeight == 0) {
      return RFBSRV_EMPTY_REQUEST;
   }
   if (conn->mode.width == 0 || conn->mode.height == 0) {
      return RFBSRV_OK;   /* no screen yet: the request waits for the first mode */
   }
   uint32_t w = conn->mode.width, h = conn->mode.height;
   // The region is cut to the screen. On 800 x 600, a request at x 790 for 100 columns becomes 10
   // columns, and one at x 900 moves to 799 with one column. The origin is clamped first, so that
   // the subtraction cannot wrap and at least one pixel remains.
   conn->reqX = (uint16_t)std::min<uint32_t>(conn->reqX, w - 1);
   conn->reqY = (uint16_t)std::min<uint32_t>(conn->reqY, h - 1);
   conn->reqWidth = (uint16_t)std::min<uint32_t>(conn->reqWidth, w - conn->reqX);
   conn->reqHeight = (uint16_t)std::min<uint32_t>(conn->reqHeight, h - conn->reqY);
   bool sent = false;
   int status = RfbEncoder_SendUpdate(
      conn->encoder, RfbEncoder_Pack(conn->reqX, conn->reqY),
      RfbEncoder_Pack(conn->reqWidth, conn->reqHeight),
      incremental ? RFBENC_INCREMENTAL : RFBENC_FULL, &sent, conn->updateCounter);
   if (status != RFBSRV_OK) {
      return status;
   }
   // Only an update that really went out settles the request. Otherwise requestOutstanding stays
   // set and the end of the next batch tries again; this can happen only to an incremental one.
   if (sent) {
      conn->updateCounter++;
      conn->pendingBatch = 0;
      conn->requestOutstanding = 0;
      return RFBSRV_OK;
   }
   CONN_CHECK(incremental);
   if (conn->reqWidth != w && conn->reqHeight != h) {
      Log_Message("%s: nothing changed in (%u, %u) %u x %u.\n", conn->prefix, conn->reqX,
                  conn->reqY, conn->reqWidth, conn->reqHeight);
   }
   return RFBSRV_OK;
}

// An outstanding request may always be answered. Without one, the viewer must have asked for a
// region before, have announced that it takes unsolicited updates, and have nothing still queued
// on its socket, so that updates do not pile up for a slow viewer.
bool
RfbServerConnection_CanSendNow(const RfbServerConnection *conn)
{
   if (conn->requestOutstanding) {
      return true;
   }
   return conn->reqWidth != 0 &&
          RfbEncoder_HasCapability(conn->encoder, RFBENC_CAP_UNSOLICITED) &&
          conn->socket != nullptr && socketOps->pending(conn->socket) == 0;
}

int
RfbServerConnection_LastStatus(const RfbServerConnection *conn)
{
   return conn->lastStatus;
}

// The status is stored before the disconnect, so that RfbServerConnection_LastStatus can still
// tell why the connection ended.
void
RfbServerConnection_Fail(RfbServerConnection *conn, int status)
{
   Log_Warning("%s: %d %s.\n", conn->prefix, status, RfbEncoder_StatusText(status));
   conn->lastStatus = status;
   RfbServerConnection_Disconnect(conn);
}

// May run more than once for a connection: the socket is cleared after its close, so the detach
// and the close happen only the first time. The sink leaves the hub before the socket is closed.
void
RfbServerConnection_Disconnect(RfbServerConnection *conn)
{
   RfbViewerRegistry_Undo(conn);
   if (conn->socket != nullptr) {
      if (conn->hub != nullptr && conn->attachment != nullptr) {
         DisplayHub_Detach(conn->hub, conn->attachment);
      }
      socketOps->close(conn->socket);
      conn->socket = nullptr;
      Log_Message("%s: disconnected.\n", conn->prefix);
   }
   // Not tied to the socket: the event is posted on each call for as long as the keyboard exists,
   // that is, until SinkRelease clears it.
   if (conn->keyboard != nullptr) {
      HidEvent ev;
      HidEvent_Init(&ev);
      ev.type = HID_EVENT_BOUNDARY;
      ev.kind = HID_KIND_KEYBOARD;
      ev.flags = 4;
      HidInput_PostEvent(conn->keyboard, &ev);
   }
}

// Takes over the socket. On null it has already been closed, here or by Disconnect, and the caller
// must not use it again.
RfbServerConnection *
RfbServerConnection_Serve(void *socket)
{
   RfbServerConnection *conn = RfbServerConnection_Create(socket);
   if (conn == nullptr) {
      socketOps->close(socket);
      return nullptr;
   }
   DisplayHub *hub = Display_GetHub();
   if (hub == nullptr) {
      // Disconnecting first closes the socket, so that the release finds none left; the record is
      // then freed here, as no hub has taken the sink.
      RfbServerConnection_Disconnect(conn);
      conn->sink.release(&conn->sink);
      free(conn);
      return nullptr;
   }
   DisplayHub_Attach(hub, HUB_KIND_VIEWER, &conn->sink);
   DisplayMode mode;
   Display_GetMode(&mode);
   // Marks the whole screen as changed, so that the viewer's first update holds the full picture.
   Display_UpdateRect(&conn->sink, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   return conn;
}
