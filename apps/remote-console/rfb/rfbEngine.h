/*
 * rfbEngine.h --
 *
 *    The RFB protocol engine of the console's client: the opening
 *    handshake (protocol versions 3.3, 3.7 and 3.8, security type None,
 *    shared flag 1), then the server's messages: FramebufferUpdate with
 *    Raw, CopyRect, RRE, Hextile and ZRLE rectangles and the Cursor and
 *    DesktopSize pseudo-encodings, SetColourMapEntries, Bell, ServerCutText
 *    and the vendor messages of rfbVendor.h. It decodes into the frame
 *    buffer its owner hands it and tells the owner through a table of
 *    callback slots.
 *
 *    The engine never reads a socket. It asks its owner for exactly the
 *    bytes it needs next (slot 0, receive request: a buffer and a size);
 *    the owner fills that buffer and calls RfbEngine_Process, after which
 *    the engine has asked for the next bytes. Handshake bytes go out
 *    through the send function given at creation.
 *
 *    States of the read cycle (State in rfbEngine.cpp; Ask enters a state
 *    with the bytes it asks for, in parentheses; Fail enters S_FAILED):
 *
 *       RfbEngine_Create, RfbEngine_Start (from any state) --> S_VERSION (12)
 *       S_VERSION --3.3--> S_SECURITY33 (4) --None: AskServerInit--> S_SERVER_INIT
 *       S_VERSION --3.7, 3.8--> S_TYPE_COUNT (1) --> S_TYPES (n)
 *       S_TYPES --None, 3.8--> S_RESULT (4) --0: AskServerInit--> S_SERVER_INIT
 *       S_TYPES --None, 3.7: AskServerInit--> S_SERVER_INIT (24)
 *       S_SECURITY33 0, S_TYPE_COUNT 0, S_RESULT not 0 --AskReason-->
 *          S_REASON_LENGTH (4) --> S_REASON (n) --Fail (191)--> S_FAILED
 *       S_SERVER_INIT --ProcessServerInit--> S_NAME (n) --newFrameBuffer slot,
 *          AskMessage--> S_MESSAGE (1)
 *       S_MESSAGE --ProcessMessage: 0 FramebufferUpdate--> S_UPDATE_HEADER (3)
 *          --NextRect--> S_RECT_HEADER (12) --StartRect, by encoding--> one of
 *             S_RAW or S_RAW_DIRECT;  S_COPYRECT (4);  S_CURSOR (n);
 *             S_RRE_HEADER --> S_RRE_SUBRECTS;
 *             HextileNextTile: S_HEXTILE_KIND --> S_HEXTILE_HEAD -->
 *                S_HEXTILE_SUBRECTS, HextileAdvance to the next tile's S_HEXTILE_KIND;
 *             S_ZRLE_LENGTH (4) --AskZrle--> S_ZRLE_DATA (AskZrle until complete)
 *          a rectangle's last bytes --NextRect--> S_RECT_HEADER, or S_MESSAGE
 *             after the update's last rectangle (also for DesktopSize)
 *       S_MESSAGE --1--> S_COLOUR_MAP_HEADER (5) --> S_COLOUR_MAP (6 n) --> S_MESSAGE
 *       S_MESSAGE --2 Bell--> S_MESSAGE
 *       S_MESSAGE --3--> S_CUT_HEADER (7) --> S_CUT_TEXT (chunks) --> S_MESSAGE
 *       S_MESSAGE --RFB_MSG_VENDOR--> S_VENDOR_HEADER (3) --> S_VENDOR_BODY (n)
 *          --HandleVendor--> S_MESSAGE
 *       any --Fail: a length past its bound, an unknown message or encoding, a
 *          refused version or security type, no memory--> S_FAILED
 *       S_FAILED --RfbEngine_Start--> S_VERSION (RfbEngine_Process ignores it)
 *
 *    Statuses: 186 success, 198 the list buffer is too small; failures
 *    188 (frame buffer set-up), 189 (display mode refused), 190
 *    (protocol error), 191 (security refused), 192 (version refused),
 *    195 (out of memory), 196 (colour map range), 203 (send queue full),
 *    each with a text (RfbEngine_StatusText). Runs on one thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote-console/rfb/rfbPixelFormat.h"

enum {
   RFB_STATUS_OK = 186,
   RFB_STATUS_FRAMEBUFFER = 188,
   RFB_STATUS_MODE = 189,
   RFB_STATUS_PROTOCOL = 190,
   RFB_STATUS_SECURITY = 191,
   RFB_STATUS_VERSION = 192,
   RFB_STATUS_NO_MEMORY = 195,
   RFB_STATUS_COLOUR_MAP = 196,
   RFB_STATUS_LIST_SMALL = 198,
   RFB_STATUS_QUEUE_FULL = 203,

   RFB_CALLBACK_SLOTS = 31,
   RFB_COLOUR_MAP_SIZE = 256,
};

/* The server's cursor: pixels in the frame buffer's format, then a 1-bit opacity mask. */
struct RfbCursorImage {
   int32_t width;
   int32_t height;
   int32_t hotX;
   int32_t hotY;
   int32_t bitsPerPixel;
   const uint8_t *pixels;   /* width x height pixels, rows unpadded */
   const uint8_t *mask;     /* (width + 7) / 8 bytes a row, bit 7 first; 1 = shown */
};

struct RfbVideoFrame {
   uint32_t streamIndex;
   int32_t keyColour;       /* -1: none */
   const uint8_t *data;
   uint32_t length;
   bool active;
   uint32_t type;
   uint16_t width;
   uint16_t height;
   uint16_t dstX, dstY, dstWidth, dstHeight;
};

/*
 * The callback slots, in order; the engine calls each with the table's
 * context. Slots 0, 1, 2 and 24 are required; unnamed slots stay empty.
 */
struct RfbEngineCallbacks {
   void (*receive)(void *ctx, uint8_t *buffer, uint32_t size);                        /* 0 */
   void (*error)(void *ctx, int status);                                              /* 1 */
   void (*newFrameBuffer)(void *ctx, uint16_t width, uint16_t height,
                          const RfbPixelFormat *format, uint32_t strideHint);         /* 2 */
   void *slot3;
   void (*resized)(void *ctx, uint16_t width, uint16_t height,
                   const RfbPixelFormat *format, uint32_t strideHint);                /* 4 */
   void (*colourMap)(void *ctx, const uint16_t *entries, uint32_t first, uint32_t end); /* 5 */
   void (*cursorPosition)(void *ctx, int32_t x, int32_t y);                           /* 6 */
   void (*cursorImage)(void *ctx, const RfbCursorImage *image);                       /* 7 */
   void (*cursorState)(void *ctx, uint32_t flags);                                    /* 8 */
   void (*values3)(void *ctx, uint32_t a, uint32_t b, uint32_t c);                    /* 9 */
   void (*values2)(void *ctx, uint32_t a, uint32_t b);                                /* 10 */
   void (*values1)(void *ctx, uint32_t a);                                            /* 11 */
   void (*notice)(void *ctx, uint32_t flags);                                         /* 12 */
   void (*updateRegion)(void *ctx, int32_t x, int32_t y, int32_t w, int32_t h);       /* 13 */
   void *slot14;
   void *slot15;
   void (*updateRegion2)(void *ctx, int32_t x, int32_t y, int32_t w, int32_t h);      /* 16 */
   void (*updateRegion3)(void *ctx, int32_t x, int32_t y, int32_t w, int32_t h);      /* 17 */
   void *slot18_23[6];
   void (*updateComplete)(void *ctx);                                                 /* 24 */
   void *slot25_29[5];
   void (*videoFrame)(void *ctx, const RfbVideoFrame *frame);                         /* 30 */
};

static_assert(sizeof(RfbEngineCallbacks) == RFB_CALLBACK_SLOTS * sizeof(void *),
              "one pointer per slot");

/* The engine's way out for handshake bytes and its own format request (copied). */
typedef void (*RfbEngineSendFn)(void *ctx, const uint8_t *bytes, size_t length);

struct RfbEngine;

RfbEngine *RfbEngine_Create(RfbEngineSendFn send, void *sendContext);
void RfbEngine_Destroy(RfbEngine *engine);
/* 186 while the engine is usable. */
int RfbEngine_Check(const RfbEngine *engine);
/* 186, or 190 when a required slot is empty. */
int RfbEngine_SetCallbacks(RfbEngine *engine, const RfbEngineCallbacks *callbacks, void *ctx);
/*
 * The encodings the engine offers, in its order of preference: 198 with
 * the count in *count when list is NULL or *count is smaller, else 186.
 */
int RfbEngine_GetEncodings(RfbEngine *engine, int32_t *list, uint32_t *count);
/* Replaces the list (tests and benchmarks lead it with another encoding). */
void RfbEngine_SetEncodings(RfbEngine *engine, const int32_t *list, uint32_t count);
/* Starts (or, after a reconnection, restarts) the read cycle at the handshake. */
void RfbEngine_Start(RfbEngine *engine);
/* The requested bytes are in: handles them and asks for the next ones. */
void RfbEngine_Process(RfbEngine *engine);
/* Whether the handshake is over and server messages are being read. */
bool RfbEngine_Ready(const RfbEngine *engine);
/*
 * The format the frame buffer is in and the buffer itself (stride bytes a
 * row, height rows). 186, or 188 for a format it cannot decode into.
 */
int RfbEngine_SetFrameBuffer(RfbEngine *engine, const RfbPixelFormat *format, uint8_t *buffer,
                             uint32_t stride, uint16_t width, uint16_t height);
/* Depth (of the pixel conversion), bits per pixel and colour-mapped of a format; false refused. */
bool RfbEngine_FormatInfo(const RfbPixelFormat *format, int32_t *depth, int32_t *bitsPerPixel,
                          int32_t *colourMapped);
const char *RfbEngine_StatusText(int status);

/* The server's desktop name of the last handshake ("" before). */
const char *RfbEngine_DesktopName(const RfbEngine *engine);
