/*
 * displayMsg.h --
 *
 *    Display messages: the units of change that the display model routes
 *    to its listeners (an update of a rectangle, the erasing of a layer's
 *    old area, a layer's content with or without its pixels, a block of
 *    framebuffer pixels), and the layer record they carry.
 *
 *    Producers build messages on their own stack (reference count 0) and
 *    post them. A consumer that keeps one beyond the call takes a counted
 *    copy with DisplayMessage_Copy, which owns every buffer its pointer
 *    fields name, and gives it back with DisplayMessage_Release. All three
 *    operations run on the display model's main thread while the model is
 *    set up; a broken rule stops the process with the source line.
 */
#pragma once

#include <cstdint>

#include "lib/mks/rect.h"

enum : uint32_t {
   DISPLAYMSG_COPYABLE = 0x20000000,     /* may be copied and counted */
   DISPLAYMSG_LAYER_CONTENT = 0x40000000, /* carries a layer record */
   DISPLAYMSG_PIXELS = 0x80000000,       /* a pixel update */

   DISPLAYMSG_UPDATE_RECT = 0x20000064,
   DISPLAYMSG_LAYER_ERASE = 0x2000012D,
   DISPLAYMSG_LAYER = 0x6000012E,
   DISPLAYMSG_IMAGE_XRGB = 0x6000012F,   /* one plane, 32-bit pixels without alpha */
   DISPLAYMSG_IMAGE_RGB565 = 0x60000130, /* one plane, 16-bit 5-6-5 pixels */
   DISPLAYMSG_IMAGE_ARGB = 0x60000131,   /* one plane, 32-bit pixels with alpha (the cursor) */
   DISPLAYMSG_IMAGE_MASKED = 0x60000132, /* AND and XOR planes, 32-bit pixels */
   DISPLAYMSG_IMAGE_YUV420 = 0x60000133, /* three planes, 4:2:0 */
   DISPLAYMSG_IMAGE_YUY2 = 0x60000134,   /* one plane, 16-bit packed */
   DISPLAYMSG_IMAGE_UYVY = 0x60000135,   /* one plane, 16-bit packed */
   DISPLAYMSG_PIXEL_UPDATE = 0xA0000065,
   DISPLAYMSG_PRESENT_3D = 0x800000C9,   /* a 3D present; not copied */

   DISPLAYMSG_MAX_REFS = 8191,
};

enum {
   LAYER_COUNT = 34,
   LAYER_CURSOR = 33,
};

typedef bool (*LayerRedrawFn)(void *data);

/* A layer above the guest picture (33 content layers and the cursor, index 33). */
struct Layer {
   int32_t index;
   LayerRedrawFn redraw;   /* or NULL */
   Rect rect;              /* where the layer is shown */
   int32_t screenId;       /* -1: root coordinates */
   int32_t hotX;
   int32_t hotY;
   int32_t word;           /* initially -1 */
   Rect source;            /* {0, 0, width, height} of the content */
};

/* The pass a filter re-delivers a message in (kind 1 to 4). */
struct DisplayFilterPass {
   uint32_t kind;
};

/* The header of every message. */
struct DisplayMessage {
   uint32_t code;
   uint32_t refCount;                   /* 0: the producer's own record */
   const DisplayFilterPass *filterPass; /* set only while a filter re-delivers */
   Rect rect;
   int32_t screenId;                    /* -1: root coordinates */
};

struct DisplayMsgLayerErase {
   DisplayMessage hdr;
   int32_t layerIndex;
};

struct DisplayMsgLayer {
   DisplayMessage hdr;
   Layer *layer;
};

/* One-plane images (0x6000012F .. 0x60000131, 0x60000134, 0x60000135). */
struct DisplayMsgImage {
   DisplayMessage hdr;
   Layer *layer;
   int32_t width;
   int32_t rows;
   int32_t pitch;
   uint8_t *pixels;        /* pitch x rows bytes */
};

struct DisplayMsgImage2 {
   DisplayMessage hdr;
   Layer *layer;
   int32_t width;
   int32_t rows;
   int32_t pitch;
   uint8_t *plane0;        /* AND plane, pitch x rows bytes */
   uint8_t *plane1;        /* XOR plane, pitch x rows bytes */
};

struct DisplayMsgImage3 {
   DisplayMessage hdr;
   Layer *layer;
   int32_t width;
   int32_t rows;
   int32_t lumaPitch;
   uint8_t *luma;          /* lumaPitch x rows */
   int32_t chroma1Pitch;
   uint8_t *chroma1;       /* chroma1Pitch x rows / 2 */
   int32_t chroma2Pitch;
   uint8_t *chroma2;       /* chroma2Pitch x rows / 2 */
};

struct DisplayMsgPixelUpdate {
   DisplayMessage hdr;
   const uint8_t *pixels;  /* the rectangle's first pixel */
   int32_t pitch;
};

/* Whether the code is one of the message layouts above. */
bool DisplayMessage_IsKnownCode(uint32_t code);
/* The layer index a layer-erase or layer-content message names, -1 for other codes. */
int32_t DisplayMessage_LayerIndex(const DisplayMessage *msg);

/*
 * NULL for NULL; a counted message gets one more reference and is
 * answered itself; a producer's message is copied into a new record of
 * count 1 that owns copies of its layer record and pixel buffers. NULL
 * when an allocation fails.
 */
DisplayMessage *DisplayMessage_Copy(const DisplayMessage *msg);
/* Drops one reference of a counted message; the last frees it. NULL does nothing. */
void DisplayMessage_Release(DisplayMessage *msg);
/*
 * *slot ends up holding a counted copy of msg (or NULL). A held image of
 * the same geometry is refreshed in place, keeping its buffers.
 */
void DisplayMessage_Replace(const DisplayMessage *msg, DisplayMessage **slot);
