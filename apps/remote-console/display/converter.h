/*
 * converter.h --
 *
 *    The pixel format and scaling converter: a display source between the
 *    primary and the consumers that want another pixel format, no
 *    palette, or a scaled picture. It keeps its own output surface in the
 *    wanted format and size, converts exactly the rectangles that change
 *    (its damage hooks), scales cursor rectangles and composites video
 *    frames for children that cannot take them. Its input arrives
 *    through its forwarding sink (forwardingSink.h).
 */
#pragma once

#include <cstdint>

#include "remote-console/display/displaySource.h"
#include "remote-console/display/region.h"

enum { CONVERTER_MAX_OVERLAYS = 32, CONVERTER_MAX_KEY_BOXES = 1000 };

struct VideoOverlay {
   uint32_t stream;
   bool inUse;
   Rect dst;                  /* in output coordinates */
   Region visible;            /* where the overlay shows in the output */
   VideoFrame frame;          /* the last frame, pixels pointing into buffer */
   uint8_t *buffer;
   uint32_t bufferSize;
};

struct Converter {
   DisplaySource source;
   DisplaySourceOps saved;
   void (*setInputSurface)(Converter *converter, const SurfaceRef *surface);
   SurfaceRef input;          /* not owned: the primary's */
   DisplayMode inputMode;
   uint32_t inputFormat;
   uint32_t depth;
   uint32_t bitsPerPixel;
   uint32_t format;
   uint8_t palette;
   double fx;
   double fy;
   ScaleSpec scale;
   uint32_t colourWords[256];
   uint32_t colourCount;
   DisplayCursorRecord cursor;
   uint8_t *cursorAnd;
   uint8_t *cursorXor;
   uint8_t scalingAvailable;
   uint32_t filter;
   uint32_t cursorFilter;
   VideoOverlay overlays[CONVERTER_MAX_OVERLAYS];
   uint32_t compositedStreams;   /* bit per stream id */
};

Converter *Converter_Create(uint32_t depth, uint32_t bitsPerPixel, uint8_t palette,
                            const ScaleSpec *scale);
bool Converter_Init(Converter *converter, uint32_t depth, uint32_t bitsPerPixel, uint8_t palette,
                    const ScaleSpec *scale);
/* Brings the output rectangle matching input (x, y, width, height) up to date. */
void Converter_ConvertRect(Converter *converter, int32_t x, int32_t y, int32_t width,
                           int32_t height);
