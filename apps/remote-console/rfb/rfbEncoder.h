/*
 * rfbEncoder.h --
 *
 *    The server side's update builder: it keeps what changed on the
 *    screen it is given (mode and shared surface), and on request turns
 *    the changes into server-to-client messages for one viewer (or the
 *    movie recorder): FramebufferUpdate with Raw, CopyRect, Hextile and
 *    ZRLE rectangles, the Cursor (-239) and DesktopSize (-223)
 *    pseudo-encodings, SetColourMapEntries, and the vendor messages of
 *    rfbVendor.h (cursor position and state; update regions and update
 *    complete) to a peer that announced them. Pixels go out in the
 *    peer's format, translated from the mode's masks.
 *
 *    Every message goes out through the send function given at creation,
 *    as a malloc'ed buffer the function takes over. Statuses: 186
 *    success; 195 out of memory; 199 no mode or surface yet; 201 copy
 *    not supported; 202 fill not supported; 203 video frames not
 *    supported. Main thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/mks/displayMode.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/rfb/rfbPixelFormat.h"

enum : int {
   RFBSRV_OK = 186,
   RFBSRV_BAD_FORMAT = 188,
   RFBSRV_COLOUR_MAP_MESSAGE = 190,
   RFBSRV_UNKNOWN_MESSAGE = 191,
   RFBSRV_TOO_MANY_ENCODINGS = 192,
   RFBSRV_TEXT_TOO_LONG = 193,
   RFBSRV_NO_MEMORY = 195,
   RFBSRV_BAD_VENDOR_MESSAGE = 196,
   RFBSRV_EMPTY_REQUEST = 197,
   RFBSRV_NOT_READY = 199,
   RFBSRV_NO_COPY = 201,
   RFBSRV_NO_FILL = 202,
   RFBSRV_NO_VIDEO = 203,
};

/* Send-update modes. */
enum : uint32_t {
   RFBENC_INCREMENTAL = 0,
   RFBENC_FULL = 1,
   RFBENC_KEY_FRAME = 2,
   RFBENC_PENDING_ONLY = 3,
};

/* Capability queries; this encoder reports none of them. */
enum : uint32_t {
   RFBENC_CAP_SECOND_REGISTRATION = 1,   /* C1 */
   RFBENC_CAP_C2 = 2,
   RFBENC_CAP_UNSOLICITED = 3,           /* C3 */
   RFBENC_CAP_VIDEO = 4,                 /* C4 */
   RFBENC_CAP_ANY_FORMAT = 5,
};

struct RfbEncoder;
/* Takes over buffer (malloc'ed). */
typedef void (*RfbEncoderSendFn)(void *ctx, uint8_t *buffer, size_t length);

/* Two 16-bit values in one word: low the first (x, width), high the second. */
inline uint32_t
RfbEncoder_Pack(uint32_t low, uint32_t high)
{
   return (low & 0xFFFF) | (high << 16);
}

int RfbEncoder_Create(RfbEncoderSendFn send, void *ctx, RfbEncoder **out);
void RfbEncoder_Destroy(RfbEncoder *enc);
void RfbEncoder_SetPeerDescription(RfbEncoder *enc, const char *description);
/* The encodings the peer announced, best first (the first of ZRLE, Hextile, Raw is used). */
int RfbEncoder_SetEncodings(RfbEncoder *enc, const int32_t *list, uint32_t count);
/* The pixel format the peer asked for; until set, the mode's own. */
int RfbEncoder_SetPeerFormat(RfbEncoder *enc, const RfbPixelFormat *format);
/* A new mode; announce: a started peer hears it as DesktopSize when it asked for that. */
int RfbEncoder_SetMode(RfbEncoder *enc, const DisplayMode *mode, bool announce);
int RfbEncoder_SetSurface(RfbEncoder *enc, const SurfaceRef *surface);
int RfbEncoder_Start(RfbEncoder *enc);
int RfbEncoder_SetColourMap(RfbEncoder *enc, const ColourMapEntry *entries, uint32_t count);
int RfbEncoder_AddDirty(RfbEncoder *enc, uint32_t origin, uint32_t size);
int RfbEncoder_Fill(RfbEncoder *enc, uint32_t colour, uint32_t rop, uint32_t origin,
                    uint32_t size);
int RfbEncoder_Copy(RfbEncoder *enc, int32_t srcX, int32_t srcY, uint32_t rop,
                    uint32_t dstOrigin, uint32_t size);
/*
 * Sends what changed inside the rectangle (everything in it for the full
 * modes); *sent tells whether a message went out. counter is the
 * caller's count of updates since the peer's last request.
 */
int RfbEncoder_SendUpdate(RfbEncoder *enc, uint32_t origin, uint32_t size, uint32_t mode,
                          bool *sent, uint32_t counter);
int RfbEncoder_DefineCursor(RfbEncoder *enc, const DisplayCursorRecord *cursor);
int RfbEncoder_MoveCursor(RfbEncoder *enc, int32_t x, int32_t y);
int RfbEncoder_ShowCursor(RfbEncoder *enc, bool show);
int RfbEncoder_VideoFrame(RfbEncoder *enc, const VideoFrame *frame);
/* The registry's forwarders (slots 0-6 and 8 of a viewer's table). */
int RfbEncoder_Notify(RfbEncoder *enc, uint32_t which, const uint32_t *args, uint32_t count);
bool RfbEncoder_HasCapability(const RfbEncoder *enc, uint32_t capability);
/* The pending-change measure: the number of changed pixels not yet sent. */
int RfbEncoder_PendingMeasure(const RfbEncoder *enc, uint64_t *measure);

const char *RfbEncoder_StatusText(int status);
/* A printable name ("ZRLE", "Hextile", ...; vendor ones "vendor-0x50514B10"). */
const char *RfbEncoder_EncodingName(int32_t encoding, char *buffer, size_t size);
/* Class A: the vendor numbers; class B: the compressed encodings. */
bool RfbEncoder_IsClassA(int32_t encoding);
bool RfbEncoder_IsClassB(int32_t encoding);
