/*
 * displaySource.h --
 *
 *    A display source: a display object that sits in the hub as the source
 *    of other attachments (the primary and every converter). It keeps the
 *    picture state a newly attached consumer needs (mode, colour map,
 *    cursor, surface) and implements every sink operation by forwarding it
 *    to the children of its attachment. Where a child lacks an accelerated
 *    operation (fill, copy, image, stretch) or answers not handled, and
 *    the operation drew into the visible frame, the child gets updateRect
 *    of the affected rectangle instead, the damage hook having run once
 *    for the operation.
 *
 *    A source is zeroed by its creator, initialised with DisplaySource_Init
 *    and then extended: a derived object saves the table and replaces
 *    single slots, calling the saved slot after its own work.
 */
#pragma once

#include <cstdint>

#include "remote-console/display/displaySink.h"

struct DisplaySource;

/* The frame description of slot 22 (the software primary's). */
struct FrameDescription {
   uint32_t width;
   uint32_t height;
   uint32_t depth;
   uint32_t bitsPerPixel;
   uint32_t pitch;
   uint32_t zero;
   uint32_t redMask;        /* a palette mode: the colour count */
   uint32_t blueMask;       /* a palette mode: its colours start here */
   uint32_t greenMask;
   uint8_t colours[256][4]; /* blue, green, red, 0 */
   uint8_t *frame;
};

typedef void (*DisplayDamageFn)(DisplaySource *source, int32_t x, int32_t y, int32_t width,
                                int32_t height);

/*
 * Slots 0-22: the sink slots (slot 19 of the sink block unused), then the source's own.
 *
 * Filled by DisplaySource_Init (displaySource.cpp); each kind of source then
 * overrides its own slots.
 */
struct DisplaySourceOps {
   DisplaySink sink;
   void (*getSurface)(DisplaySource *source, SurfaceRef *out);                  /* 19 */
   void (*setSurface)(DisplaySource *source, const SurfaceRef *surface);        /* 20 */
   const DisplaySourceOps *(*baseOps)(DisplaySource *source);                   /* 21 */
   void (*describeFrame)(DisplaySource *source, FrameDescription *out);         /* 22 */
};

struct DisplaySource {
   DisplaySourceOps ops;
   DisplayDamageFn damage;
   DisplayDamageFn cursorDamage;
   DisplayMode mode;
   uint32_t bytesPerPixel;
   uint16_t colourCount;
   ColourMapEntry colours[256];
   const DisplayCursorRecord *cursor;   /* the caller's record, or none */
   int32_t cursorRect[6];               /* x, y, width, height, hot-spot x, y */
   SurfaceRef surface;
   DisplayHub *hub;
   HubAttachment *attachment;
};

inline DisplaySource *
DisplaySource_FromSink(DisplaySink *sink)
{
   return reinterpret_cast<DisplaySource *>(sink);
}

bool DisplaySource_Init(DisplaySource *source);
/* Brings a newly attached sink up to date; answers the last operation's result. */
bool DisplaySource_SyncSink(DisplaySource *source, DisplaySink *sink);

/* The console's movie-recorder flag (a recorder exists: the damage hook runs first). */
void Display_SetRecorderFlag(bool on);
bool Display_RecorderFlag(void);
/* True when the display layer's palette setting equals 1. */
bool Display_PaletteFlag(void);
