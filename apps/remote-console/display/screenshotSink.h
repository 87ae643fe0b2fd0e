/*
 * screenshotSink.h --
 *
 *    The periodic screenshot sink: a consumer that ignores single changes,
 *    notes the end of every batch and, on its timer, converts (and
 *    optionally scales) the whole frame into a buffer and replaces the
 *    target file, a PNG image, through a temporary file beside it. A file
 *    is written at most once an interval and only after a change; the
 *    first change after a quiet interval is written at once.
 *
 *    States of the two flags (changed, due):
 *       (0, 0) --endUpdate--> (1, 0) --timer--> capture, (0, 0)
 *       (0, 0) --timer--> (0, 1) --endUpdate--> capture, (0, 0)
 *    Main thread only; the timer is the console's main-loop timer service.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/mks/pngImage.h"
#include "remote-console/display/displaySink.h"

enum : uint32_t {
   SCREENSHOT_MAX_INTERVAL = 604800,   /* one week, in seconds */
   SCREENSHOT_MAX_WIDTH = 2560,
   SCREENSHOT_MAX_HEIGHT = 1600,
};
/* The largest factor of scale mode 1. */
constexpr double SCREENSHOT_MAX_FACTOR = 4.0;

struct ScreenshotConfig {
   const char *path;
   uint32_t interval;       /* seconds */
   ScaleSpec scale;
   uint32_t filter;         /* 0-3 */
};

struct ScreenshotSink {
   DisplaySink sink;
   SurfaceRef surface;
   DisplayMode mode;
   uint8_t changed;
   uint8_t due;
   uint8_t *buffer;
   size_t bufferSize;
   size_t bufferUsed;
   uint32_t colours[256];
   uint32_t colourCount;
   char *path;
   uint32_t interval;
   ScaleSpec scale;
   uint32_t filter;
   uint32_t captures;       /* files written */
};

ScreenshotSink *ScreenshotSink_Create(const ScreenshotConfig *config);
bool ScreenshotSink_Init(const ScreenshotConfig *config, ScreenshotSink *sink);
/* Writes the frame now (the timer's and endUpdate's capture). */
void ScreenshotSink_Capture(ScreenshotSink *sink);
/* The timer's callback (tests call it directly). */
void ScreenshotSink_Tick(void *sink);
/*
 * The configuration of "remoteConsole.screenshot.*" (path, interval,
 * factor, height, width, filter); false when no path is set. The path is
 * allocated (free() it).
 */
bool ScreenshotSink_ReadConfig(ScreenshotConfig *config);

/* Writes the image to the open descriptor; true when it all went out. Tests install failing ones. */
typedef bool (*ScreenshotWriteFn)(int fd, const PngImageSource *image);
ScreenshotWriteFn ScreenshotSink_SetWriter(ScreenshotWriteFn writer);
