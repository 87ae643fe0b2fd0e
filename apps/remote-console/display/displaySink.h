/*
 * displaySink.h --
 *
 *    The records every part of the console's display pipeline shares: the
 *    consumer interface (DisplaySink: 20 operation slots followed by the
 *    consumer's capabilities), the capability block and its scale
 *    request, the shared pixel surface, colour-map entries, cursor
 *    records and video frames, and the console's precondition checks.
 *
 *    An empty slot means the operation is not implemented; the callers
 *    (the display source's fan-out, the hub) say for each slot what they
 *    do then. Everything runs on the console's main thread.
 */
#pragma once

#include <cstdint>

#include "lib/mks/displayMode.h"

struct DisplayHub;
struct HubAttachment;
struct PlatFileMapping;

/* A violated precondition of the display pipeline ends the process with the line. */
#define DISPLAY_VERIFY(cond)                                                                  \
   do {                                                                                      \
      if (!(cond)) {                                                                         \
         Panic_ConsoleAbort("ASSERT %s:%d %s\n", __FILE__, __LINE__, #cond);                 \
      }                                                                                      \
   } while (0)

[[noreturn]] void Panic_ConsoleAbort(const char *fmt, ...);

/* Scale modes of a ScaleSpec. */
enum : uint32_t {
   SCALE_NONE = 0,
   SCALE_FACTOR = 1,      /* value.factor for both axes */
   SCALE_FIT_WIDTH = 2,   /* value.size is the wanted width */
   SCALE_FIT_HEIGHT = 3,  /* value.size is the wanted height */
};

struct ScaleSpec {
   uint32_t mode;
   union {
      double factor;
      uint32_t size;
      uint8_t bytes[8];
   } value;
};

/* SinkCaps flag bits. */
enum : uint32_t {
   SINKCAP_ANY_FORMAT = 0x01,
   SINKCAP_OWN_CURSOR = 0x02,    /* follows cursor moves itself */
   SINKCAP_OWN_SCALING = 0x04,   /* the ScaleSpec is ignored */
   SINKCAP_PALETTE_OK = 0x08,
   SINKCAP_NO_CURSOR_REDRAW = 0x10,
};

struct SinkCaps {
   uint32_t flags;
   uint32_t depth;          /* wanted */
   uint32_t bitsPerPixel;   /* wanted */
   uint8_t palette;         /* wants a colour-mapped format */
   ScaleSpec scale;
   uint8_t forceConvert;
};

/* The shared pixel surface: a mapped named section. */
struct SurfaceRef {
   uint8_t *memory;
   uint32_t size;
   PlatFileMapping *section;
   char *name;              /* allocated */
};

struct ColourMapEntry {
   uint8_t red;
   uint8_t green;
   uint8_t blue;
   uint8_t unused;
};

/* Colour-map flag bits. */
enum : uint8_t {
   COLOURMAP_PALETTE_SETTING = 0x01,
   COLOURMAP_CHANGED = 0x04,
};

/* Cursor records: kind 1 alpha pixels, kind 0 AND and XOR planes. */
enum : uint32_t { DISPLAY_CURSOR_MASK = 0, DISPLAY_CURSOR_ALPHA = 1 };

struct DisplayCursorRecord {
   uint32_t kind;
   int32_t hotX;
   int32_t hotY;
   uint32_t width;
   uint32_t height;
   uint32_t bitsPerPixel;   /* kind 0: the planes' pixel size */
   uint32_t pitch;          /* bytes a row of each plane (kind 1: width x 4) */
   uint8_t *andPlane;       /* kind 0 */
   uint8_t *xorPlane;       /* kind 0; kind 1: the alpha pixels */
};

enum : uint32_t {
   FOURCC_YV12 = 0x32315659,
   FOURCC_YUY2 = 0x32595559,
   FOURCC_UYVY = 0x59565955,
   VIDEO_FRAME_KEY_COLOUR = 0x1,
};

/*
 * One video layer's frame. The pixels are lines x linePitch bytes (the
 * byte count of the frame): YV12 holds its luma plane (height rows of
 * linePitch bytes) followed by the V and U planes (height / 2 rows of
 * linePitch / 2 bytes each); the packed layouts hold height rows.
 */
struct VideoFrame {
   uint32_t stream;         /* the video layer, 0-31 */
   uint32_t flags;          /* VIDEO_FRAME_* */
   uint32_t keyColour;      /* 24 bits */
   uint32_t fourcc;
   uint32_t width;
   uint32_t height;
   uint32_t linePitch;
   uint32_t lines;
   const uint8_t *pixels;   /* NULL: the stream has ended */
   int32_t srcX, srcY, srcWidth, srcHeight;
   int32_t dstX, dstY, dstWidth, dstHeight;
};

/* An (x, y, width, height) box of the drawing operations. */
struct SinkBox {
   int32_t x;
   int32_t y;
   int32_t width;
   int32_t height;
};

struct DisplaySink {
   void (*release)(DisplaySink *sink);                                                  /* 0 */
   void (*attached)(DisplaySink *sink, DisplayHub *hub, HubAttachment *attachment);     /* 1 */
   void (*setMode)(DisplaySink *sink, const DisplayMode *mode);                         /* 2 */
   void (*setColourMap)(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count,
                        uint8_t *flags);                                                /* 3 */
   void (*updateRect)(DisplaySink *sink, int32_t left, int32_t top, int32_t right,
                      int32_t bottom);                                                  /* 4 */
   void (*endUpdate)(DisplaySink *sink);                                                /* 5 */
   void (*beginDraw)(DisplaySink *sink);                                                /* 6 */
   bool (*fillRect)(DisplaySink *sink, uint32_t dstOffset, uint32_t pitch, uint32_t colour,
                    uint32_t rop, int32_t x, int32_t y, int32_t width, int32_t height); /* 7 */
   bool (*copyRect)(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                    int32_t srcY, uint32_t rop, uint32_t dstOffset, uint32_t dstPitch,
                    int32_t dstX, int32_t dstY, int32_t width, int32_t height);          /* 8 */
   bool (*putImage)(DisplaySink *sink, uint8_t *image, uint32_t pitch, uint32_t depth,
                    uint32_t bitsPerPixel, const SinkBox *imageBox, const SinkBox *clip,
                    const uint32_t *colours, uint32_t colourCount);                      /* 9 */
   bool (*stretchBlit)(DisplaySink *sink, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX,
                       int32_t srcY, int32_t srcWidth, int32_t srcHeight, int32_t srcSurfWidth,
                       int32_t srcSurfHeight, uint32_t dstOffset, uint32_t dstPitch,
                       const SinkBox *dst);                                              /* 10 */
   void (*defineCursor)(DisplaySink *sink, const DisplayCursorRecord *cursor);          /* 11 */
   void (*moveCursor)(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t hotX, int32_t hotY);                                       /* 12 */
   void (*showCursor)(DisplaySink *sink, int32_t x, int32_t y, int32_t width, int32_t height,
                      int32_t hotX, int32_t hotY);                                       /* 13 */
   void (*scaleChanged)(DisplaySink *sink, const ScaleSpec *spec, uint32_t flags);       /* 14 */
   bool (*op15)(DisplaySink *sink, int32_t a, int32_t b, int32_t c, int32_t d);          /* 15 */
   bool (*videoFrame)(DisplaySink *sink, const VideoFrame *frame);                       /* 16 */
   void (*op17)(DisplaySink *sink, int32_t a, int32_t b, int32_t c, int32_t d);          /* 17 */
   void (*op18)(DisplaySink *sink, int32_t a, int32_t b, int32_t c);                     /* 18 */
   void (*setSurface)(DisplaySink *sink, const SurfaceRef *surface);                    /* 19 */
   SinkCaps caps;
};

/*
 * The console precondition that gates scaling (the screenshot sink and
 * the converter): the configuration value "remoteConsole.display.allowScaling"
 * (default TRUE).
 */
bool Display_ScalingAllowed(void);
