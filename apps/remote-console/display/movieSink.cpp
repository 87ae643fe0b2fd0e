/*
 * movieSink.cpp --
 *
 *    The movie recorder (see movieSink.h).
 */
#include "remote-console/display/movieSink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displayHub.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/display/displaySource.h"
#include "remote-console/display/movieWriter.h"
#include "remote-console/rfb/rfbEncoder.h"
#include "remote-console/rfb/rfbVendor.h"

namespace {

uint64_t
MonotonicClock(void)
{
   return Hostinfo_SystemTimerUs();
}

MovieClockFn clockFn = MonotonicClock;

/* The recorder's encodings, best first; the first two only for the compressed variant. */
const int32_t kEncodings[13] = {
   RFB_ENCODING_ZRLE,   RFB_VENDOR_ZRLE2,       RFB_ENCODING_HEXTILE,   RFB_ENCODING_RRE,
   RFB_ENCODING_COPYRECT, RFB_ENCODING_RAW,     RFB_ENCODING_CURSOR,    RFB_ENCODING_DESKTOP_SIZE,
   RFB_VENDOR_VIDEO,    RFB_VENDOR_VIDEO2,      RFB_VENDOR_DISPLAY,     RFB_VENDOR_REGION,
   RFB_VENDOR_STREAM,
};

const uint8_t kDeltaPrefix[4] = {0x00, 0x00, 0x02, 0x00};   /* 0x00020000, little-endian */

MovieSink *
Movie(DisplaySink *s)
{
   return reinterpret_cast<MovieSink *>(s);
}

void
CloseOutput(MovieSink *m)
{
   if (m->writer != nullptr) {
      if (!MovieWriter_Close(m->writer)) {
         Log_Warning("Movie: \"%s\" could not be finished.\n", m->path);
      }
      m->writer = nullptr;
   }
   if (m->fileOpen) {
      FileIO_CloseDescriptor(&m->file);
      m->fileOpen = false;
   }
}

void
StopRecording(MovieSink *m)
{
   if (m->stopped) {
      return;
   }
   m->stopped = true;
   CloseOutput(m);
   m->audio = nullptr;
   Log_Message("Movie: recording of \"%s\" ends after %u frames.\n", m->path, m->framesWritten);
   if (m->hub != nullptr && m->attachment != nullptr) {
      DisplayHub_Detach(m->hub, m->attachment);
   }
}

bool
WriteAt(void *ctx, uint64_t offset, const void *data, size_t length)
{
   MovieSink *m = static_cast<MovieSink *>(ctx);
   if (FileIO_Seek(&m->file, (int64_t)offset, FILEIO_SEEK_BEGIN) != (int64_t)offset) {
      return false;
   }
   size_t written = 0;
   return FileIO_Write(&m->file, data, length, &written) == FILEIO_SUCCESS && written == length;
}

/* The writer, made before its first use; false (the recording stopped) when it cannot be. */
bool
MovieSink_Open(MovieSink *m)
{
   if (m->stopped) {
      return false;
   }
   if (m->writer != nullptr) {
      return true;
   }
   FileIO_InitDescriptor(&m->file);
   if (FileIO_Open(&m->file, m->path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY) !=
       FILEIO_SUCCESS) {
      Log_Warning("Movie: \"%s\" cannot be opened.\n", m->path);
      StopRecording(m);
      return false;
   }
   m->fileOpen = true;
   m->writer = MovieWriter_Create(WriteAt, m, std::max<uint32_t>(16, m->mode.bitsPerPixel),
                                  m->config.compressed ? MOVIE_TAG_COMPRESSED : MOVIE_TAG_PLAIN,
                                  m->config.interval);
   if (m->writer == nullptr) {
      StopRecording(m);
      return false;
   }
   return true;
}

/*
 * One frame (data NULL: an empty one, written only with the idle option,
 * though it counts as a slot either way); false when the recording
 * stopped.
 */
bool
WriteFrame(MovieSink *m, const uint8_t *data, size_t length, bool key)
{
   DISPLAY_VERIFY(key || data == nullptr || !m->firstPending);
   if (!MovieSink_Open(m)) {
      return false;
   }
   uint32_t charge = 0;
   bool ok = true;
   if (data != nullptr) {
      if (!key && m->config.compressed) {
         std::vector<uint8_t> framed(kDeltaPrefix, kDeltaPrefix + 4);
         framed.insert(framed.end(), data, data + length);
         ok = MovieWriter_AddFrame(m->writer, framed.data(), framed.size(), false);
      } else {
         ok = MovieWriter_AddFrame(m->writer, data, length, key);
      }
      charge = key ? 0 : (uint32_t)length + 16;
   } else if (m->config.idleFrames) {
      ok = MovieWriter_AddEmptyFrame(m->writer);
      charge = 16;
   }
   if (!ok) {
      Log_Warning("Movie: a frame of \"%s\" could not be written.\n", m->path);
      StopRecording(m);
      return false;
   }
   m->bytesSinceKey += charge;
   m->framesWritten++;
   int64_t balance = (int64_t)m->balance + charge - m->config.budget;
   m->balance = (int32_t)std::clamp<int64_t>(balance, 0, INT32_MAX);
   m->firstPending = 0;
   return true;
}

void
MovieSink_EncoderOutput(void *ctx, uint8_t *buffer, size_t length)
{
   MovieSink *m = static_cast<MovieSink *>(ctx);
   if (!m->stopped) {
      WriteFrame(m, buffer, length, m->keyNext != 0);
   }
   free(buffer);
   m->keyNext = 0;
}

void
Fail(MovieSink *m, int status, const char *what)
{
   Log_Warning("Movie: %s: %d %s.\n", what, status, RfbEncoder_StatusText(status));
   StopRecording(m);
}

void
SinkRelease(DisplaySink *s)
{
   MovieSink *m = Movie(s);
   CloseOutput(m);
   if (m->timerOn) {
      PollMain_Remove(POLL_FLAG_PERIODIC, MovieSink_Tick, m, POLL_REALTIME);
      m->timerOn = false;
   }
   RfbEncoder_Destroy(m->encoder);
   free(m->path);
   Display_SetRecorderFlag(false);
   memset(reinterpret_cast<uint8_t *>(m) + sizeof(DisplaySink), 0,
          sizeof *m - sizeof(DisplaySink));
}

void
SinkAttached(DisplaySink *s, DisplayHub *hub, HubAttachment *attachment)
{
   Movie(s)->hub = hub;
   Movie(s)->attachment = attachment;
}

void
SinkSetSurface(DisplaySink *s, const SurfaceRef *surface)
{
   Movie(s)->surface = *surface;
}

void
SinkSetMode(DisplaySink *s, const DisplayMode *mode)
{
   MovieSink *m = Movie(s);
   DISPLAY_VERIFY(!SinkCaps_NeedsConversion(s, mode));
   int status = RfbEncoder_SetMode(m->encoder, mode, true);
   m->mode = *mode;
   if (!MovieSink_Open(m)) {
      return;
   }
   MovieWriter_SetFrameSize(m->writer, mode->width, mode->height);
   if (status == RFBSRV_OK) {
      status = RfbEncoder_SetSurface(m->encoder, &m->surface);
   }
   if (status == RFBSRV_OK) {
      status = RfbEncoder_Start(m->encoder);
   }
   if (status != RFBSRV_OK) {
      Fail(m, status, "the mode cannot be taken");
      return;
   }
   m->keyForced = 1;
}

void
SinkSetColourMap(DisplaySink *s, const ColourMapEntry *entries, uint32_t count, uint8_t *flags)
{
   MovieSink *m = Movie(s);
   if (flags != nullptr && (*flags & COLOURMAP_CHANGED)) {
      int status = RfbEncoder_SetColourMap(m->encoder, entries, count);
      if (status != RFBSRV_OK) {
         Fail(m, status, "the palette");
      }
   }
}

void
SinkUpdateRect(DisplaySink *s, int32_t l, int32_t t, int32_t r, int32_t b)
{
   MovieSink *m = Movie(s);
   int status = RfbEncoder_AddDirty(m->encoder, RfbEncoder_Pack((uint32_t)l, (uint32_t)t),
                                    RfbEncoder_Pack((uint32_t)(r - l), (uint32_t)(b - t)));
   if (status != RFBSRV_OK) {
      Log_Warning("Movie: change (%d, %d)-(%d, %d) not kept.\n", l, t, r, b);
   }
   m->changesPending = 0;
}

void
SinkEndUpdate(DisplaySink *s)
{
   Movie(s)->changesPending = 1;
}

bool
DrawAnswer(MovieSink *m, int status, int unsupported)
{
   if (status == unsupported) {
      return false;
   }
   if (status == RFBSRV_OK) {
      m->changesPending = 0;
      return true;
   }
   Fail(m, status, "a drawing operation");
   return true;
}

bool
OwnFrame(const MovieSink *m, uint32_t offset, int32_t y, int32_t height)
{
   return offset == m->mode.frameOffset && y >= 0 && y + height <= (int32_t)m->mode.height;
}

bool
SinkFillRect(DisplaySink *s, uint32_t dstOffset, uint32_t pitch, uint32_t colour, uint32_t rop,
             int32_t x, int32_t y, int32_t width, int32_t height)
{
   MovieSink *m = Movie(s);
   if (!OwnFrame(m, dstOffset, y, height)) {
      return false;
   }
   DISPLAY_VERIFY(m->mode.width > 0 && m->mode.height > 0 && pitch == m->mode.bytesPerLine);
   int status = RfbEncoder_Fill(m->encoder, colour, rop, RfbEncoder_Pack((uint32_t)x, (uint32_t)y),
                                RfbEncoder_Pack((uint32_t)width, (uint32_t)height));
   return DrawAnswer(m, status, RFBSRV_NO_FILL);
}

bool
SinkCopyRect(DisplaySink *s, uint32_t srcOffset, uint32_t srcPitch, int32_t srcX, int32_t srcY,
             uint32_t rop, uint32_t dstOffset, uint32_t dstPitch, int32_t dstX, int32_t dstY,
             int32_t width, int32_t height)
{
   MovieSink *m = Movie(s);
   if (!OwnFrame(m, srcOffset, srcY, height) || !OwnFrame(m, dstOffset, dstY, height)) {
      return false;
   }
   DISPLAY_VERIFY(srcPitch == dstPitch && srcOffset == dstOffset);
   if ((srcX == dstX && srcY == dstY) || width <= 0 || height <= 0) {
      Log_Warning("Movie: a copy that moves nothing.\n");
      return true;
   }
   int status = RfbEncoder_Copy(m->encoder, srcX, srcY, rop,
                                RfbEncoder_Pack((uint32_t)dstX, (uint32_t)dstY),
                                RfbEncoder_Pack((uint32_t)width, (uint32_t)height));
   return DrawAnswer(m, status, RFBSRV_NO_COPY);
}

void
SinkDefineCursor(DisplaySink *s, const DisplayCursorRecord *cursor)
{
   int status = RfbEncoder_DefineCursor(Movie(s)->encoder, cursor);
   if (status != RFBSRV_OK) {
      Fail(Movie(s), status, "the cursor");
   }
}

void
SinkMoveCursor(DisplaySink *s, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   int32_t x, y;
   Display_GetPointerPosition(&x, &y);
   int status = RfbEncoder_MoveCursor(Movie(s)->encoder, x, y);
   if (status != RFBSRV_OK) {
      Fail(Movie(s), status, "the cursor position");
   }
}

void
SinkShowCursor(DisplaySink *s, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)
{
   int status = RfbEncoder_ShowCursor(Movie(s)->encoder, true);
   if (status != RFBSRV_OK) {
      Fail(Movie(s), status, "the cursor state");
   }
}

void
WantedFormat(MovieSink *m, uint32_t depth)
{
   SinkCaps *caps = &m->sink.caps;
   caps->flags = SINKCAP_OWN_CURSOR | SINKCAP_PALETTE_OK;
   if (depth == 3 || depth == 6 || depth == 8) {
      caps->depth = depth, caps->bitsPerPixel = 8;
   } else if (depth == 24 || depth == 32) {
      caps->depth = 24, caps->bitsPerPixel = 32;
   } else {
      caps->depth = 15, caps->bitsPerPixel = 16;
   }
}

}  // namespace

void
MovieSink_SetClock(MovieClockFn clock)
{
   clockFn = clock != nullptr ? clock : MonotonicClock;
}

MovieSink *
MovieSink_Create(const MovieConfig *config)
{
   MovieSink *m = static_cast<MovieSink *>(calloc(1, sizeof(MovieSink)));
   if (m != nullptr && !MovieSink_Init(m, config)) {
      free(m);
      m = nullptr;
   }
   return m;
}

bool
MovieSink_Init(MovieSink *m, const MovieConfig *config)
{
   m->config = *config;
   m->path = strdup(config->path != nullptr ? config->path : "");
   m->config.path = m->path;
   m->keyForced = 1;
   m->firstPending = 1;
   m->balance = 0;
   WantedFormat(m, config->depth);
   DisplaySink *s = &m->sink;
   s->release = SinkRelease;
   s->attached = SinkAttached;
   s->setMode = SinkSetMode;
   s->setColourMap = SinkSetColourMap;
   s->updateRect = SinkUpdateRect;
   s->endUpdate = SinkEndUpdate;
   s->fillRect = SinkFillRect;
   s->copyRect = SinkCopyRect;
   s->defineCursor = SinkDefineCursor;
   s->moveCursor = SinkMoveCursor;
   s->showCursor = SinkShowCursor;
   s->setSurface = SinkSetSurface;
   if (m->path == nullptr ||
       RfbEncoder_Create(MovieSink_EncoderOutput, m, &m->encoder) != RFBSRV_OK) {
      free(m->path);
      return false;
   }
   const int32_t *list = config->compressed ? kEncodings : kEncodings + 2;
   uint32_t count = config->compressed ? 13 : 11;
   if (RfbEncoder_SetEncodings(m->encoder, list, count) != RFBSRV_OK) {
      RfbEncoder_Destroy(m->encoder);
      free(m->path);
      return false;
   }
   if (m->config.recordAudio) {
      /* No audio capture service exists here: recordings carry no audio. */
      Log_Message("Movie: no audio source; recording without audio.\n");
      m->config.recordAudio = 0;
   }
   m->start = clockFn();
   m->framesWritten = 0;
   if (config->interval > 0 &&
       PollMain_Add(POLL_FLAG_PERIODIC, MovieSink_Tick, m, POLL_REALTIME,
                    (intptr_t)config->interval, nullptr) == 0) {
      m->timerOn = true;
   }
   return true;
}

void
MovieSink_Tick(void *ctx)
{
   MovieSink *m = static_cast<MovieSink *>(ctx);
   DISPLAY_VERIFY(m->balance >= 0);
   if (m->stopped) {
      return;
   }
   if (m->firstPending) {
      m->start = clockFn();
   } else {
      uint64_t now = clockFn();
      DISPLAY_VERIFY(now >= m->start);
      uint64_t interval = std::max<uint32_t>(m->config.interval, 1);
      /* The slot due now against the slot of the last frame (the first took slot 0). */
      uint64_t due = (now - m->start + interval / 2) / interval;
      int64_t n = (int64_t)due + 1 - (int64_t)m->framesWritten;
      if (n < 1) {
         return;
      }
      while (n > 1) {
         if (!WriteFrame(m, nullptr, 0, false)) {
            return;
         }
         n--;
      }
   }
   if (m->changesPending && m->balance == 0) {
      uint64_t v = 0;
      int status = RfbEncoder_PendingMeasure(m->encoder, &v);
      DISPLAY_VERIFY(status == RFBSRV_OK);
      uint64_t pixels = (uint64_t)m->mode.width * m->mode.height;
      m->accumulated = (uint32_t)std::min<uint64_t>(m->accumulated + pixels + v, UINT32_MAX);
      bool key = m->keyForced || v >= pixels ||
                 (uint64_t)m->config.bytesWeight * m->bytesSinceKey +
                       (uint64_t)m->config.changeWeight * m->accumulated >
                    m->config.threshold;
      m->keyForced = 0;
      if (key) {
         m->accumulated = (uint32_t)std::min<uint64_t>(v, UINT32_MAX);
         m->bytesSinceKey = 0;
      }
      MovieSink_RequestFrame(m, key);
   } else if (m->config.idleFrames && !m->firstPending) {
      WriteFrame(m, nullptr, 0, false);
   }
}

void
MovieSink_RequestFrame(MovieSink *m, bool key)
{
   if (!MovieSink_Open(m)) {
      return;
   }
   m->keyNext = key ? 1 : 0;
   bool sent = false;
   int status = RfbEncoder_SendUpdate(
      m->encoder, 0, RfbEncoder_Pack(m->mode.width, m->mode.height),
      key ? RFBENC_KEY_FRAME : RFBENC_INCREMENTAL, &sent, m->framesWritten);
   m->keyNext = 0;
   if (status != RFBSRV_OK) {
      Fail(m, status, "a frame");
      return;
   }
   if (sent) {
      m->changesPending = 0;
   } else {
      DISPLAY_VERIFY(!key);
      Log_Message("Movie: nothing to write in a delta frame.\n");
   }
}

bool
MovieSink_ReadConfig(MovieConfig *c)
{
   memset(c, 0, sizeof *c);
   char *path = Config_GetStringOrNull(nullptr, "remoteConsole.movie.path");
   if (path == nullptr || path[0] == '\0') {
      free(path);
      return false;
   }
   c->path = path;
   c->interval = (uint32_t)std::max(1000, Config_GetLong(100000, "remoteConsole.movie.interval"));
   c->budget = (uint32_t)std::max(0, Config_GetLong(65536, "remoteConsole.movie.budget"));
   c->changeWeight = (uint32_t)std::max(0, Config_GetLong(1, "remoteConsole.movie.changeWeight"));
   c->bytesWeight = (uint32_t)std::max(0, Config_GetLong(1, "remoteConsole.movie.bytesWeight"));
   c->threshold =
      (uint32_t)std::max(0, Config_GetLong(16 << 20, "remoteConsole.movie.threshold"));
   c->idleFrames = Config_GetBool(false, "remoteConsole.movie.idleFrames");
   c->compressed = Config_GetBool(false, "remoteConsole.movie.compressed");
   c->depth = (uint32_t)Config_GetLong(24, "remoteConsole.movie.depth");
   return true;
}

MovieSink *
Display_AttachMovieSink(const MovieConfig *config)
{
   DisplayHub *hub = Display_GetHub();
   if (hub == nullptr) {
      return nullptr;
   }
   MovieSink *m = MovieSink_Create(config);
   if (m == nullptr) {
      return nullptr;
   }
   Display_SetRecorderFlag(true);
   DisplayHub_Attach(hub, HUB_KIND_MOVIE, &m->sink);
   DisplayMode mode;
   Display_GetMode(&mode);
   Display_UpdateRect(&m->sink, 0, 0, (int32_t)mode.width, (int32_t)mode.height);
   return m;
}
