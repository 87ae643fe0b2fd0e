/*
 * movieSink.h --
 *
 *    The movie recorder: a display consumer (hub kind 4) that owns an
 *    update encoder and writes its update stream, paced by a timer, as
 *    the frames of a movie file (movieWriter.h): key frames (full
 *    updates) and delta frames (incremental ones) chosen against a byte
 *    budget, and empty frames for intervals without change when asked.
 *
 *    States: recording --write, open or encoder failure--> stopped
 *    (writer and file closed, the sink detached) --hub: release--> freed.
 *    Main thread.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "remote-console/display/displaySink.h"

struct HubAttachment;
struct MovieWriter;
struct RfbEncoder;

struct MovieConfig {
   const char *path;
   uint32_t interval;         /* microseconds */
   uint32_t budget;           /* bytes a frame */
   uint32_t changeWeight;
   uint32_t bytesWeight;
   uint32_t threshold;
   uint8_t idleFrames;
   uint8_t compressed;
   uint32_t depth;
   uint8_t recordAudio;
   uint32_t audioSource;
   uint8_t stereo;
   uint8_t compressedAudio;
};

struct MovieSink {
   DisplaySink sink;
   MovieWriter *writer;
   FileIODescriptor file;
   bool fileOpen;
   uint8_t changesPending;
   uint8_t keyNext;
   uint8_t keyForced;
   uint8_t firstPending;
   uint32_t accumulated;
   uint32_t bytesSinceKey;
   int32_t balance;
   uint64_t start;
   uint32_t framesWritten;
   DisplayMode mode;
   SurfaceRef surface;
   RfbEncoder *encoder;
   MovieConfig config;
   char *path;                /* owned copy of config.path */
   void *audio;
   DisplayHub *hub;
   HubAttachment *attachment;
   bool stopped;
   bool timerOn;
};

MovieSink *MovieSink_Create(const MovieConfig *config);
bool MovieSink_Init(MovieSink *sink, const MovieConfig *config);
/* The timer's callback (tests call it directly). */
void MovieSink_Tick(void *sink);
void MovieSink_RequestFrame(MovieSink *sink, bool key);

/*
 * The configuration "remoteConsole.movie.*" (path, interval, budget,
 * changeWeight, bytesWeight, threshold, idleFrames, compressed, depth);
 * false when no path is set. The path is allocated (free() it).
 */
bool MovieSink_ReadConfig(MovieConfig *config);

/* The clock of the ticks, in microseconds (the monotonic one; tests put their own). */
typedef uint64_t (*MovieClockFn)(void);
void MovieSink_SetClock(MovieClockFn clock);

/* The display layer's recorder: attached with kind 4 and given a full refresh; NULL on failure. */
MovieSink *Display_AttachMovieSink(const MovieConfig *config);
