/*
 * displayHub.h --
 *
 *    The console's display hub: the primary (attachment kind 0) and every
 *    consumer behind it, directly or through a converter (kind 1) that is
 *    shared by the consumers wanting the same pixel format, palette use
 *    and scale. The hub decides the routes, keeps them right when the mode
 *    or a consumer's wishes change, retires unused converters (pruning)
 *    and offers filtered iteration over an attachment's children, which
 *    the display sources use for their fan-out.
 *
 *    Attachments and their sinks belong to the hub: a detached attachment
 *    waits on the detached list until DisplayHub_FreeDetached (never
 *    during an iteration) releases its sink and frees both. Iteration
 *    advances before the caller uses a sink, so a sink may detach itself
 *    (or the next one) from inside its callback. Main thread only; every
 *    broken precondition ends the process with the line.
 */
#pragma once

#include <cstdint>

#include "remote-console/display/displaySink.h"

struct DisplaySource;

enum : uint32_t {
   HUB_KIND_PRIMARY = 0,
   HUB_KIND_CONVERTER = 1,
   HUB_KIND_CONSUMER = 2,
   HUB_KIND_VIEWER = 3,
   HUB_KIND_MOVIE = 4,
   HUB_KIND_SCREENSHOT = 5,
   HUB_KIND_PLUGIN = 6,
};

struct HubListNode {
   HubAttachment *item;
   HubListNode *next;
};

struct ConversionKey {
   uint32_t depth;
   uint32_t bitsPerPixel;
   uint8_t palette;
   ScaleSpec scale;
};

struct HubAttachment {
   uint32_t kind;
   DisplaySink *sink;
   ConversionKey key;            /* converters */
   HubAttachment *source;        /* none for the primary */
   HubListNode *children;
};

struct DisplayHubIter {
   HubListNode *current;
   DisplayHubIter *next;
   HubAttachment *returned;      /* the attachment of the sink IterNext answered last */
};

typedef bool (*HubFilterFn)(HubAttachment *iterated, HubAttachment *filterAttachment);

struct HubFilter {
   HubFilterFn predicate;
   HubAttachment *attachment;
   HubFilter *next;
};

struct DisplayHub {
   uint8_t pruning;
   DisplayMode mode;
   HubAttachment *primary;
   HubListNode *live;
   HubListNode *detached;
   DisplayHubIter *iterators;
   HubFilter *filters;
};

void DisplayHub_Init(DisplayHub *hub, DisplaySink *primary);
HubAttachment *DisplayHub_Attach(DisplayHub *hub, uint32_t kind, DisplaySink *sink);
HubAttachment *HubAttachment_Create(DisplaySink *sink, DisplayHub *hub, HubAttachment *source,
                                    uint32_t kind);
void DisplayHub_Detach(DisplayHub *hub, HubAttachment *attachment);
HubAttachment *DisplayHub_FindAttachment(DisplayHub *hub, const DisplaySink *sink);
void DisplayHub_SetMode(DisplayHub *hub, const DisplayMode *mode);
bool DisplayHub_Reroute(DisplayHub *hub, HubAttachment *attachment);

void DisplayHub_IterBegin(DisplayHub *hub, DisplayHubIter *iter, HubAttachment *root);
DisplaySink *DisplayHub_IterNext(DisplayHub *hub, DisplayHubIter *iter);
void DisplayHub_IterEnd(DisplayHub *hub, DisplayHubIter *iter);

void DisplayHub_OnlyTo(DisplayHub *hub, DisplaySink *sink);
void DisplayHub_OnlyToEnd(DisplayHub *hub, DisplaySink *sink);

void DisplayHub_FreeDetached(DisplayHub *hub);
void DisplayHub_Destroy(DisplayHub *hub);

uint32_t HubAttachment_ChildCount(const HubAttachment *attachment);
DisplaySource *HubAttachment_SourceObject(const HubAttachment *attachment);
bool HubAttachment_IsConsumer(const HubAttachment *attachment);

void DisplayHub_ScaleFactors(const ScaleSpec *spec, const DisplayMode *mode, double *fx,
                             double *fy);
bool SinkCaps_NeedsConversion(const DisplaySink *sink, const DisplayMode *mode);
bool DisplayHub_NeedsConversion(const DisplayMode *mode, const DisplaySink *sink);
HubAttachment *DisplayHub_FindConverter(DisplayHub *hub, DisplaySink *sink);
