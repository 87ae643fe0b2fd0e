/*
 * screenshotSink.cpp --
 *
 *    The periodic screenshot sink (see screenshotSink.h). The capture
 *    writes the PNG file through the descriptor of a temporary file made
 *    exclusively beside the target, and only a complete file is moved
 *    onto the target: an existing target stays intact until then, and a
 *    name swapped in the directory between the steps is never written
 *    through.
 */
#include "remote-console/display/screenshotSink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/pixelOps.h"

namespace {

bool
WritePng(int fd, const PngImageSource *image)
{
   std::vector<uint8_t> png;
   if (!PngImage_Encode(image, &png)) {
      return false;
   }
   size_t done = 0;
   while (done < png.size()) {
      ssize_t n = write(fd, png.data() + done, png.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

ScreenshotWriteFn writer = WritePng;

inline ScreenshotSink *
Self(DisplaySink *sink)
{
   return reinterpret_cast<ScreenshotSink *>(sink);
}

void
SsRelease(DisplaySink *sink)
{
   ScreenshotSink *s = Self(sink);
   if (!PollMain_Remove(POLL_FLAG_PERIODIC, ScreenshotSink_Tick, s, POLL_REALTIME)) {
      Log_Warning("Screenshot: the timer could not be removed.\n");
   }
   free(s->path);
   free(s->buffer);
   memset(s, 0, sizeof *s);
}

void
SsSetMode(DisplaySink *sink, const DisplayMode *mode)
{
   Self(sink)->mode = *mode;
}

void
SsSetColourMap(DisplaySink *sink, const ColourMapEntry *entries, uint32_t count, uint8_t *flags)
{
   ScreenshotSink *s = Self(sink);
   if ((*flags & COLOURMAP_CHANGED) == 0) {
      return;
   }
   DISPLAY_VERIFY(count <= 256);
   s->colourCount = count;
   for (uint32_t i = 0; i < count; i++) {
      s->colours[i] = (uint32_t)entries[i].red << 16 | (uint32_t)entries[i].green << 8 |
                      entries[i].blue;
   }
}

void
SsEndUpdate(DisplaySink *sink)
{
   ScreenshotSink *s = Self(sink);
   if (s->due) {
      s->due = 0;
      ScreenshotSink_Capture(s);
   } else {
      s->changed = 1;
   }
}

void
SsSetSurface(DisplaySink *sink, const SurfaceRef *surface)
{
   Self(sink)->surface = *surface;
}

void
SsIgnoreRect(DisplaySink *, int32_t, int32_t, int32_t, int32_t)
{
}

void
SsIgnoreCursor(DisplaySink *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
}

bool
ScaleValid(const ScaleSpec *scale)
{
   switch (scale->mode) {
   case SCALE_NONE: return true;
   case SCALE_FACTOR:
      return scale->value.factor > 0 && scale->value.factor <= SCREENSHOT_MAX_FACTOR;
   case SCALE_FIT_WIDTH:
      return scale->value.size >= 1 && scale->value.size <= SCREENSHOT_MAX_WIDTH;
   case SCALE_FIT_HEIGHT:
      return scale->value.size >= 1 && scale->value.size <= SCREENSHOT_MAX_HEIGHT;
   default: return false;
   }
}

}  // namespace

ScreenshotWriteFn
ScreenshotSink_SetWriter(ScreenshotWriteFn fn)
{
   ScreenshotWriteFn old = writer;
   writer = fn != nullptr ? fn : WritePng;
   return old;
}

bool
ScreenshotSink_Init(const ScreenshotConfig *config, ScreenshotSink *sink)
{
   DISPLAY_VERIFY(config != nullptr && sink != nullptr);
   if (!Display_ScalingAllowed()) {
      Log_Message("Screenshot: scaling is not allowed in this console; no screenshots.\n");
      return false;
   }
   if (config->path == nullptr || config->path[0] == '\0') {
      Log_Message("Screenshot: no file name.\n");
      return false;
   }
   sink->path = strdup(config->path);
   DISPLAY_VERIFY(sink->path != nullptr);
   bool ok = false;
   if (config->interval < 1 || config->interval > SCREENSHOT_MAX_INTERVAL) {
      Log_Message("Screenshot: the interval of %u seconds is refused.\n", config->interval);
   } else if (!ScaleValid(&config->scale)) {
      Log_Message("Screenshot: the scale (mode %u) is refused.\n", config->scale.mode);
   } else if (config->filter > 3) {
      Log_Message("Screenshot: the filter %u is refused.\n", config->filter);
   } else {
      ok = true;
   }
   if (ok) {
      sink->interval = config->interval;
      sink->scale = config->scale;
      sink->filter = config->filter;
      sink->sink.caps.flags =
         SINKCAP_ANY_FORMAT | SINKCAP_OWN_CURSOR | SINKCAP_OWN_SCALING | SINKCAP_PALETTE_OK;
      sink->sink.release = SsRelease;
      sink->sink.setMode = SsSetMode;
      sink->sink.setColourMap = SsSetColourMap;
      sink->sink.endUpdate = SsEndUpdate;
      sink->sink.setSurface = SsSetSurface;
      sink->sink.updateRect = SsIgnoreRect;
      sink->sink.moveCursor = SsIgnoreCursor;
      sink->sink.showCursor = SsIgnoreCursor;
      int status = PollMain_Add(POLL_FLAG_PERIODIC, ScreenshotSink_Tick, sink, POLL_REALTIME,
                                (intptr_t)config->interval * 1000000, nullptr);
      if (status != 0) {
         Log_Message("Screenshot: the timer was refused (%d).\n", status);
         ok = false;
      }
   }
   if (!ok) {
      free(sink->path);
      sink->path = nullptr;
   }
   return ok;
}

ScreenshotSink *
ScreenshotSink_Create(const ScreenshotConfig *config)
{
   ScreenshotSink *s = static_cast<ScreenshotSink *>(calloc(1, sizeof *s));
   if (s != nullptr && !ScreenshotSink_Init(config, s)) {
      free(s);
      s = nullptr;
   }
   return s;
}

void
ScreenshotSink_Tick(void *data)
{
   ScreenshotSink *s = static_cast<ScreenshotSink *>(data);
   if (s->changed) {
      s->changed = 0;
      ScreenshotSink_Capture(s);
   } else if (!s->due) {
      s->due = 1;
      Log_Message("Screenshot: no change since capture %u.\n", s->captures);
   }
}

void
ScreenshotSink_Capture(ScreenshotSink *s)
{
   const DisplayMode &m = s->mode;
   if (s->surface.memory == nullptr || m.width == 0 || m.height == 0) {
      return;
   }
   double fx, fy;
   DisplayHub_ScaleFactors(&s->scale, &m, &fx, &fy);
   uint32_t width = PixelOps_ScaleSize(m.width, fx);
   uint32_t height = PixelOps_ScaleSize(m.height, fy);
   /* The file holds 0x00RRGGBB words (palette modes expanded through their colours). */
   uint32_t pitch = (4 * width + 3) & ~3u;
   size_t size = (size_t)pitch * height;
   if (s->bufferSize < size || s->bufferSize > 4 * size) {
      uint8_t *grown = static_cast<uint8_t *>(realloc(s->buffer, size));
      if (grown == nullptr) {
         Log_Warning("Screenshot: no buffer of %zu bytes.\n", size);
         return;
      }
      s->buffer = grown;
      s->bufferSize = size;
   }
   s->bufferUsed = size;
   bool palette = m.visual == DISPLAY_VISUAL_PSEUDO;
   DISPLAY_VERIFY(!palette || m.bitsPerPixel == 8);
   PixelImage in = {s->surface.memory + m.frameOffset, m.bytesPerLine, m.width, m.height,
                    m.depth, m.bitsPerPixel, palette, s->colours};
   PixelImage out = {s->buffer, pitch, width, height, 24, 32, false, nullptr};
   if (fx == 1.0 && fy == 1.0) {
      PixelOps_Blit(&out, 0, 0, &in, 0, 0, (int32_t)width, (int32_t)height);
   } else {
      Rect all = {0, 0, (int32_t)width, (int32_t)height};
      PixelOps_ScaleConvert(&out, &all, &in, fx, fy, s->filter);
   }
   PngImageSource image = {width, height, pitch, 0xFF0000, 0xFF00, 0xFF, s->buffer};

   char *temp = nullptr;
   int fd = File_MakeSafeTemp(s->path, &temp);
   if (fd < 0) {
      Log_Warning("Screenshot: no temporary file beside \"%s\".\n", s->path);
      return;
   }
   /* The image is on disk before its name replaces the last capture's. */
   bool written = writer(fd, &image) && fsync(fd) == 0;
   if (close(fd) != 0) {
      written = false;
   }
   if (!written) {
      Log_Warning("Screenshot: the image could not be written to \"%s\".\n", temp);
      if (File_Unlink(temp) != 0) {
         Log_Warning("Screenshot: the temporary file \"%s\" could not be deleted.\n", temp);
      }
   } else if (!File_MoveOver(temp, s->path)) {
      Log_Warning("Screenshot: \"%s\" could not be moved to \"%s\".\n", temp, s->path);
      if (File_Unlink(temp) != 0) {
         Log_Warning("Screenshot: the temporary file \"%s\" could not be deleted.\n", temp);
      }
   } else {
      s->captures++;
      Log_Message("Screenshot: capture %u (%ux%u) written to \"%s\".\n", s->captures, width,
                  height, s->path);
   }
   free(temp);
}

bool
ScreenshotSink_ReadConfig(ScreenshotConfig *config)
{
   memset(config, 0, sizeof *config);
   char *path = Config_GetString(nullptr, "remoteConsole.screenshot.path");
   if (path == nullptr || path[0] == '\0') {
      free(path);
      return false;
   }
   config->path = path;
   config->interval = (uint32_t)Config_GetLong(60, "remoteConsole.screenshot.interval");
   double factor = Config_GetDouble(0, "remoteConsole.screenshot.factor");
   int32_t height = Config_GetLong(0, "remoteConsole.screenshot.height");
   int32_t width = Config_GetLong(0, "remoteConsole.screenshot.width");
   if (factor > 0) {
      config->scale.mode = SCALE_FACTOR;
      config->scale.value.factor = factor;
   } else if (height != 0) {
      config->scale.mode = SCALE_FIT_HEIGHT;
      config->scale.value.size = (uint32_t)height;
   } else if (width != 0) {
      config->scale.mode = SCALE_FIT_WIDTH;
      config->scale.value.size = (uint32_t)width;
   }
   config->filter = (uint32_t)Config_GetLong(PIXELOPS_FILTER_BILINEAR,
                                             "remoteConsole.screenshot.filter");
   return true;
}
