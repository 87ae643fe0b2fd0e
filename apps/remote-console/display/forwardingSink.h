/*
 * forwardingSink.h --
 *
 *    The sink the hub attaches for a converter (kind 1): it owns the
 *    converter, forwards every sink operation to it, hands setSurface to
 *    the converter's input-surface entry and lets accelerated operations
 *    through only when they concern the visible frame of the mode it last
 *    saw (answering not handled otherwise).
 */
#pragma once

#include "remote-console/display/displaySink.h"

struct Converter;
struct DisplaySource;

struct ForwardingSink {
   DisplaySink sink;
   Converter *converter;   /* owned */
   DisplayMode mode;
};

DisplaySink *ForwardingSink_Create(Converter *converter);
/* A new converter of that conversion wrapped in its forwarding sink, or none. */
DisplaySink *ForwardingSink_CreateConverter(uint32_t depth, uint32_t bitsPerPixel,
                                            uint8_t palette, const ScaleSpec *scale);
/* The converter a forwarding sink owns (as its display source). */
DisplaySource *ForwardingSink_Converter(DisplaySink *sink);
