/*
 * log.cpp --
 *
 *    The process log's lines: the entry points Log_Message and Log_Warning,
 *    line prefixes, the header of each file, the ring buffer of pending
 *    output, throttling, and setting a log state up and down. Opening,
 *    switching, backing up and rotating files is in logFile.cpp.
 *
 *    Every byte that reaches a log file passes through the ring buffer:
 *    LogAppend puts the prefixed text in, and a flushing append drains it
 *    to the descriptor. While a log may not write (no file yet, logging
 *    off, or throttled) the ring keeps the most recent 32 KB of whole
 *    lines, which reach the file after its header at the next flushing
 *    write.
 *
 *    A thread inside a burst (Log_BeginBurst) lets its lines to the
 *    process log wait in the ring too, so that many lines go out in one
 *    write; "holding" marks such lines. Every path that could lose them or
 *    send them elsewhere writes them first: a line of a thread outside a
 *    burst, the end of the burst, a switch of file, the end of the log,
 *    Log_DisableThrottling (panic and crash), exit. A forked child drops
 *    the lines its parent held (the parent writes them).
 */
#include "log/log.h"
#include "log/logInt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "config/preference.h"
#include "err/err.h"
#include "misc/codeset.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platProcess.h"
#include "productState/productState.h"
#include "string/str.h"
#include "thread/vthread.h"
#include "unicode/unicode.h"

enum {
   LOG_LINE_SIZE = 4096,          /* one formatted Log_Message/Log_Warning */
   LOG_PREFIX_SIZE = 96,          /* prefix buffer, terminator included */
   LOG_TIME_MAX = 91,             /* time-stamp text at most */
   LOG_PREFIX_NAME_MAX = 93,      /* time stamp + thread name at most */
   LOG_HEADER_SIZE = 2048,
};

static const int64_t LOG_THROTTLE_INTERVAL_US = 5000000;

static const char LOG_NOT_INITIALIZED_PREFIX[] = "LOG NOT INITIALIZED | ";
static const char LOG_THROTTLED_NOTICE[] = "\n<<< Log Throttled >>>\n";
static const char LOG_GUEST_THROTTLED_NOTICE[] = "\n<<< Guest Log Throttled >>>\n";

/* The process log: disabled, quiet, no file until Log_Init. */
static constinit LogState logProcess;

/* Guest lines of every log share one throttle; its limits never change. */
static constinit LogThrottle logGuestThrottle{.bytesPerSec = -1};

/* Depth of the calling thread's bursts (Log_BeginBurst). */
static thread_local int logBurstDepth = 0;

LogState *
LogProcessState(void)
{
   return &logProcess;
}

LogThrottle *
LogGuestThrottle(void)
{
   return &logGuestThrottle;
}

void
LogLock(LogState *state)
{
   if (state->externalLock != nullptr) {
      state->externalLock(true);
   } else if (state->mutexReady) {
      SyncRecMutex_Lock(&state->mutex);
   }
}

bool
LogUnlock(LogState *state)
{
   if (state->externalLock != nullptr) {
      return state->externalLock(false);
   }
   if (state->mutexReady) {
      return SyncRecMutex_Unlock(&state->mutex);
   }
   return true;
}

const char *
LogErrorText(int hostErrno)
{
   return Err_CodeToText((Err_Number)PlatError_FromErrno(hostErrno));
}

size_t
LogWriteAll(int fd, const char *buf, size_t len)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = write(fd, buf + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      done += (size_t)n;
   }
   return done;
}

/*
 *----------------------------------------------------------------------
 * Ring buffer
 *----------------------------------------------------------------------
 */

/* Discards the oldest bytes up to and including the next '\n' (all when none). */
static void
LogBufferDropLine(LogRing *ring)
{
   uint32_t first = std::min<uint32_t>(ring->count, LOG_RING_SIZE - ring->readPos);
   const char *base = ring->storage;
   uint32_t drop = ring->count;

   const char *nl = (const char *)memchr(base + ring->readPos, '\n', first);
   if (nl != nullptr) {
      drop = (uint32_t)(nl - (base + ring->readPos)) + 1;
   } else if (first < ring->count) {
      nl = (const char *)memchr(base, '\n', ring->count - first);
      if (nl != nullptr) {
         drop = first + (uint32_t)(nl - base) + 1;
      }
   }
   ring->readPos = (ring->readPos + drop) % LOG_RING_SIZE;
   ring->count -= drop;
}

/*
 * Copies bytes into the ring, first discarding the oldest whole lines
 * until they fit. Text longer than the ring keeps only its end (no
 * caller of the entry points gets near that). Dropped when the storage
 * cannot be allocated.
 */
static void
LogBufferAppend(LogRing *ring, size_t len, const char *bytes)
{
   if (ring->storage == nullptr) {
      ring->storage = (char *)malloc(LOG_RING_SIZE);
      if (ring->storage == nullptr) {
         return;
      }
   }
   if (len >= LOG_RING_SIZE) {
      bytes += len - (LOG_RING_SIZE - 1);
      len = LOG_RING_SIZE - 1;
   }
   while (LOG_RING_SIZE - ring->count <= len && ring->count > 0) {
      LogBufferDropLine(ring);
   }
   if (ring->count == 0) {
      /* Start over at the front: the next drain is one contiguous write. */
      ring->readPos = ring->writePos = 0;
   }
   size_t first = std::min<size_t>(len, LOG_RING_SIZE - ring->writePos);
   memcpy(ring->storage + ring->writePos, bytes, first);
   memcpy(ring->storage, bytes + first, len - first);
   ring->writePos = (uint32_t)((ring->writePos + len) % LOG_RING_SIZE);
   ring->count += (uint32_t)len;
}

/* Writes the ring to the file in at most two writes; unwritten bytes stay. */
static void
LogBufferDrain(LogState *state)
{
   LogRing *ring = &state->ring;

   for (int segment = 0; segment < 2 && ring->count > 0; segment++) {
      uint32_t n = std::min<uint32_t>(ring->count, LOG_RING_SIZE - ring->readPos);
      size_t written = LogWriteAll(state->fd, ring->storage + ring->readPos, n);
      state->fileSize += written;
      ring->readPos = (uint32_t)((ring->readPos + written) % LOG_RING_SIZE);
      ring->count -= (uint32_t)written;
      if (written < n) {
         break;
      }
   }
}

/*
 *----------------------------------------------------------------------
 * Prefix and header
 *----------------------------------------------------------------------
 */

/*
 * The local-time text of a second ("%b %d %H:%M:%S: ", at most max - 1
 * bytes) into buf, and its length; false when the time has no local
 * form. Each thread keeps the text of the last second it asked for, so
 * that the lines of one second convert the time once.
 */
static bool
LogTimeText(int64_t second, size_t max, char *buf, size_t *len)
{
   static thread_local struct {
      int64_t second;
      size_t max;
      size_t len;
      char text[LOG_TIME_MAX + 1];
   } last = {INT64_MIN, 0, 0, {}};

   if (last.second != second || last.max != max) {
      struct tm tm;
      if (!PlatClock_LocalTime(second, &tm)) {
         return false;
      }
      last.len = strftime(last.text, max, "%b %d %H:%M:%S: ", &tm);
      last.text[last.len] = '\0';
      last.second = second;
      last.max = max;
   }
   memcpy(buf, last.text, last.len + 1);
   *len = last.len;
   return true;
}

/*
 * The wall clock of one line, read at most once: the throttle's rate
 * check and the line's time stamp share the reading.
 */
struct LogLineClock {
   int64_t us = -1;
   int64_t WallUs()
   {
      if (us < 0) {
         us = PlatClock_WallUs();
      }
      return us;
   }
};

/*
 * Builds the line prefix into buf (LOG_PREFIX_SIZE bytes): time stamp
 * ("%b %d %H:%M:%S: ", or ".mmm: " in place of ": "), then the thread
 * name cut on a character boundary and "| ". Returns its length.
 */
static size_t
LogMakePrefix(const LogState *state, LogLineClock *clock, char *buf)
{
   size_t len = 0;

   buf[0] = '\0';
   if (!state->initialised) {
      memcpy(buf, LOG_NOT_INITIALIZED_PREFIX, sizeof LOG_NOT_INITIALIZED_PREFIX);
      return sizeof LOG_NOT_INITIALIZED_PREFIX - 1;
   }
   if (state->timeStamps) {
      int64_t us = clock->WallUs();
      /* Leave room for the 4 bytes that the milliseconds add. */
      size_t max = LOG_TIME_MAX + 1 - (state->milliseconds ? 4 : 0);
      if (LogTimeText(us / 1000000, max, buf, &len)) {
         if (len >= 2 && state->milliseconds) {
            int ms = (int)((us / 1000) % 1000);
            len -= 2;
            buf[len++] = '.';
            buf[len++] = (char)('0' + ms / 100);
            buf[len++] = (char)('0' + ms / 10 % 10);
            buf[len++] = (char)('0' + ms % 10);
            buf[len++] = ':';
            buf[len++] = ' ';
            buf[len] = '\0';
         }
      }
   }
   if (state->threadNames) {
      const char *name = VThread_GetCurrentName();
      if (name == nullptr) {
         name = "";
      }
      size_t n = std::min(strlen(name), (size_t)LOG_PREFIX_NAME_MAX - len);
      n = Str_TrimToUtf8Boundary(n, name);
      memcpy(buf + len, name, n);
      len += n;
      buf[len++] = '|';
      buf[len++] = ' ';
      buf[len] = '\0';
   }
   return len;
}

/* The name of the process's default encoding, looked up once. */
static const char *
LogEncodingName(void)
{
   static const char *name = Unicode_EncodingEnumToName(Unicode_GetDefaultEncoding());
   return name != nullptr ? name : "";
}

/* Formats into out at *used; keeps what fits. */
static void
LogHeaderLine(char *out, size_t *used, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Str_FormatTruncV(out + *used, LOG_HEADER_SIZE - *used, fmt, args);
   va_end(args);
   *used += strlen(out + *used);
}

/* Writes the three header lines, each with the given prefix, in one write. */
static void
LogWriteHeader(LogState *state, const char *prefix)
{
   char header[LOG_HEADER_SIZE];
   char build[32];
   size_t used = 0;

   header[0] = '\0';
   Str_FormatTrunc(build, sizeof build, "build-%u", ProductState_GetBuildNumber());
   LogHeaderLine(header, &used, "%sLog for %s pid=%d version=%s build=%s option=%s\n",
                 prefix, state->appName != nullptr ? state->appName : "",
                 (int)PlatProcess_GetId(),
                 state->version != nullptr ? state->version : "", build, "Release");
   LogHeaderLine(header, &used, "%sThe process is %Iu-bit.\n", prefix,
                 (size_t)(sizeof(void *) * 8));
   LogHeaderLine(header, &used, "%sHost codepage=%s encoding=%s\n", prefix,
                 CodeSet_GetCurrentName(), LogEncodingName());
   state->fileSize += LogWriteAll(state->fd, header, used);
   state->headerWritten = true;
}

/* Writes what is pending (header first, once per file). Lock held, file open. */
static void
LogFlush(LogState *state, const char *prefix)
{
   if (!state->headerWritten) {
      LogWriteHeader(state, prefix);
   }
   LogBufferDrain(state);
   state->holding = state->holding && state->ring.count > 0;
}

/* After a write: a new file once the current one grew beyond the rotate size. */
static void
LogRotateIfDue(LogState *state)
{
   if (state->rotateSize != 0 && state->fileSize > state->rotateSize) {
      LogRotate(state);
   }
}

void
LogFlushHeld(LogState *state)
{
   if (state->holding && state->fd >= 0) {
      LogFlush(state, "");
      LogRotateIfDue(state);
   }
}

/*
 * Puts bytes into the ring. A flushing append that would push out pending
 * bytes writes them first, and a piece larger than the ring goes straight
 * to the file after them, so a flushing write never loses text.
 */
static void
LogPut(LogState *state, const char *prefix, const char *bytes, size_t len, bool flush)
{
   if (flush && len >= LOG_RING_SIZE - state->ring.count) {
      LogFlush(state, prefix);
      if (len >= LOG_RING_SIZE && state->ring.count == 0) {
         state->fileSize += LogWriteAll(state->fd, bytes, len);
         return;
      }
   }
   LogBufferAppend(&state->ring, len, bytes);
}

/*
 * LogAppend with holding: when hold is set (with flush) the text waits in
 * the ring as a burst's line, and is written only when the ring must make
 * room for it or the held lines reach a bound (LOG_HOLD_MAX bytes, an age
 * of LOG_HOLD_US, or the rotate size).
 */
static void
LogAppendText(LogState *state, LogLineClock *clock, const char *text, size_t len, bool flush,
              bool hold)
{
   char prefix[LOG_PREFIX_SIZE];
   size_t prefixLen = LogMakePrefix(state, clock, prefix);

   flush = flush && state->fd >= 0;
   for (size_t pos = 0; pos < len;) {
      const char *nl = (const char *)memchr(text + pos, '\n', len - pos);
      size_t n = nl != nullptr ? (size_t)(nl - (text + pos)) + 1 : len - pos;
      if (!state->midLine && prefixLen > 0) {
         LogPut(state, prefix, prefix, prefixLen, flush);
      }
      LogPut(state, prefix, text + pos, n, flush);
      state->midLine = text[pos + n - 1] != '\n';
      pos += n;
   }
   if (!flush) {
      return;
   }
   if (hold && state->headerWritten) {
      /*
       * The age is measured on the line's own wall-clock reading (the one
       * its time stamp took); a clock set back writes the held lines.
       */
      int64_t now = clock->WallUs();
      if (!state->holding) {
         state->holding = true;
         state->holdSinceUs = now;
      }
      if (state->ring.count < LOG_HOLD_MAX && now >= state->holdSinceUs &&
          now - state->holdSinceUs < LOG_HOLD_US &&
          (state->rotateSize == 0 || state->fileSize + state->ring.count <= state->rotateSize)) {
         return;
      }
   }
   LogFlush(state, prefix);
   LogRotateIfDue(state);
}

void
LogAppend(LogState *state, const char *text, size_t len, bool flush)
{
   LogLineClock clock;
   LogAppendText(state, &clock, text, len, flush, false);
}

/*
 *----------------------------------------------------------------------
 * Throttling
 *----------------------------------------------------------------------
 */

/*
 * Whether a line of len bytes finds the log over its rate. The time is the
 * wall clock at millisecond resolution, as Hostinfo_GetTimeOfDayUs gives it.
 */
static bool
LogThrottleCheck(LogThrottle *throttle, LogLineClock *clock, size_t len)
{
   if (throttle->bytesPerSec == -1) {
      return false;
   }
   throttle->byteCount += len;
   if (throttle->byteCount < throttle->threshold) {
      return false;
   }
   if (throttle->bytesPerSec == 0) {
      return true;
   }

   int64_t now = clock->WallUs();
   now -= now % 1000;
   if (now < throttle->lastCheckUs) {
      /* The clock went back: start measuring again from here. */
      throttle->lastCheckUs = now;
      throttle->lastCheckBytes = throttle->byteCount;
      return throttle->throttled;
   }
   int64_t elapsed = now - throttle->lastCheckUs;
   if (elapsed <= LOG_THROTTLE_INTERVAL_US) {
      return throttle->throttled;
   }
   uint64_t rate = (throttle->byteCount - throttle->lastCheckBytes) /
                   (uint64_t)(elapsed / 1000000);
   throttle->lastCheckUs = now;
   throttle->lastCheckBytes = throttle->byteCount;
   return rate > (uint64_t)(uint32_t)throttle->bytesPerSec;
}

/*
 * Applies a throttle to a line; returns whether it holds the log. When it
 * starts to hold, the notice and everything buffered before it are
 * written first.
 */
static bool
LogApplyThrottle(LogState *state, LogThrottle *throttle, LogLineClock *clock, size_t len,
                 const char *notice)
{
   if (LogThrottleCheck(throttle, clock, len) && !throttle->throttled) {
      /* Stamped with the line's own reading, so the stamps never go back. */
      LogAppendText(state, clock, notice, strlen(notice), true, false);
      throttle->throttled = true;
   }
   return throttle->throttled;
}

/* Log_WriteLine of text whose length the caller knows. */
static bool
LogWriteText(LogState *state, const char *text, size_t len, bool guest)
{
   LogLineClock clock;

   LogLock(state);
   bool fileOpen = state->enabled && state->fd >= 0;
   bool held = false;
   if (fileOpen) {
      if (guest) {
         held = LogApplyThrottle(state, &logGuestThrottle, &clock, len,
                                 LOG_GUEST_THROTTLED_NOTICE);
      }
      held = LogApplyThrottle(state, &state->throttle, &clock, len, LOG_THROTTLED_NOTICE) ||
             held;
   }
   bool write = fileOpen && !held;
   LogAppendText(state, &clock, text, len, write,
                 write && logBurstDepth > 0 && state == &logProcess && !state->noHolding);
   return LogUnlock(state);
}

bool
Log_WriteLine(LogState *state, const char *text, bool guest)
{
   return LogWriteText(state, text, strlen(text), guest);
}

/*
 * Formats a line into line (LOG_LINE_SIZE bytes, cut on a character
 * boundary when longer) and returns its length.
 */
static size_t
LogFormatLine(char *line, const char *fmt, va_list args)
{
   int r = Str_FormatTruncV(line, LOG_LINE_SIZE, fmt, args);
   return r >= 0 ? (size_t)r : strlen(line);
}

/*
 *----------------------------------------------------------------------
 * Bursts
 *----------------------------------------------------------------------
 */

/* At exit: the lines a burst still holds (a thread may exit the process inside one). */
static void
LogFlushHeldAtExit(void)
{
   LogLock(&logProcess);
   LogFlushHeld(&logProcess);
   LogUnlock(&logProcess);
}

void
Log_BeginBurst(void)
{
   /* Only a program that holds lines takes the log's lock at exit. */
   static std::once_flag atExit;
   std::call_once(atExit, [] { atexit(LogFlushHeldAtExit); });
   logBurstDepth++;
}

void
Log_EndBurst(void)
{
   if (logBurstDepth > 0 && --logBurstDepth == 0) {
      LogLock(&logProcess);
      LogFlushHeld(&logProcess);
      LogUnlock(&logProcess);
   }
}

/*
 * In a forked child: the held lines are the parent's, which writes them;
 * the child forgets them so that they do not reach the file twice, and
 * its one thread starts outside any burst (it may end with _exit).
 */
static void
LogForgetHeldInChild(void)
{
   logBurstDepth = 0;
   if (logProcess.holding) {
      logProcess.ring.count = 0;
      logProcess.ring.readPos = logProcess.ring.writePos = 0;
      logProcess.holding = false;
   }
}

[[maybe_unused]] static const int logAtFork = pthread_atfork(nullptr, nullptr, LogForgetHeldInChild);

/*
 *----------------------------------------------------------------------
 * Entry points
 *----------------------------------------------------------------------
 */

int
Log_Message(const char *fmt, ...)
{
   LogState *state = &logProcess;
   va_list args;

   if (state->messageHook != nullptr) {
      va_start(args, fmt);
      int result = state->messageHook(fmt, args);
      va_end(args);
      return result;
   }
   if (!state->enabled) {
      return 0;
   }

   char line[LOG_LINE_SIZE];
   va_start(args, fmt);
   size_t len = LogFormatLine(line, fmt, args);
   va_end(args);
   LogWriteText(state, line, len, false);
   return (int)len;
}

void
LogWarningV(const char *fmt, va_list args)
{
   LogState *state = &logProcess;

   if (state->warningHook != nullptr) {
      state->warningHook(fmt, args);
      return;
   }

   char line[LOG_LINE_SIZE];
   LogWriteText(state, line, LogFormatLine(line, fmt, args), false);
   if (!state->quiet) {
      fputs(line, stderr);
      fflush(stderr);
      Win32U_OutputDebugString(line);
   }
}

void
Log_Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogWarningV(fmt, args);
   va_end(args);
}

/*
 *----------------------------------------------------------------------
 * Set-up and tear-down
 *----------------------------------------------------------------------
 */

/*
 * The throttle preferences: "log.throttleBytesPerSec" 0 means unlimited
 * (-1); "log.noLogAfterThreshold" makes it 0, stop at the threshold.
 */
static void
LogReadThrottlePrefs(uint32_t *threshold, int32_t *bytesPerSec)
{
   *threshold = (uint32_t)Preference_GetIntFmt(1000000, "log.throttleThreshold");
   int32_t rate = Preference_GetIntFmt(1000, "log.throttleBytesPerSec");
   if (Preference_GetBoolFmt(false, "log.noLogAfterThreshold")) {
      rate = 0;
   } else if (rate == 0) {
      rate = -1;
   }
   *bytesPerSec = rate;
}

void
Log_GetDefaultParams(const char *fileName, const char *fileNamePref, const char *suffix,
                     LogInitParams *params)
{
   params->fileName = fileName;
   params->fileNamePref = fileNamePref;
   params->suffix = suffix;
   params->appName = ProductState_GetName();
   params->version = ProductState_GetVersion();
   params->enabled = Preference_GetBoolFmt(true, "logging");
   params->append = Preference_GetBoolFmt(false, "log.append");
   params->keepOld = Preference_GetIntFmt(3, "log.keepold");
   LogReadThrottlePrefs(&params->throttleThreshold, &params->throttleBytesPerSec);
   params->derivedName = fileName == nullptr;
   params->rotateSize = Preference_GetIntFmt(0, "log.rotateSize");
   logGuestThrottle.byteCount = 0;
}

void
Log_ApplyParams(LogState *state, bool enabled, bool append, int32_t keepOld,
                uint64_t rotateSize, bool renumber)
{
   /*
    * Read before taking the lock: the preference layer may log while it
    * holds its own lock.
    */
   int32_t keep = Preference_GetTriStateFmt(-1, "log.keep");
   bool timeStamps = Preference_GetBoolFmt(true, "log.timeStamp");
   bool milliseconds = Preference_GetBoolFmt(true, "log.millisec");
   bool threadNames = Preference_GetBoolFmt(true, "log.threadName");
   uint32_t threshold;
   int32_t bytesPerSec;
   LogReadThrottlePrefs(&threshold, &bytesPerSec);

   LogLock(state);
   LogFlushHeld(state);
   state->enabled = enabled;
   state->append = append;
   state->keepOld = keepOld;
   state->rotateSize = rotateSize;
   state->renumber = renumber;
   state->keep = keep;
   state->timeStamps = timeStamps;
   state->milliseconds = milliseconds;
   state->threadNames = threadNames;
   state->throttle.threshold = threshold;
   state->throttle.bytesPerSec = bytesPerSec;
   LogUnlock(state);
}

/* Replaces an owned string with a copy of text (NULL stays NULL). */
static void
LogReplaceString(char **slot, const char *text)
{
   char *copy = Mem_StrdupOrDie(-1, text, __FILE__, __LINE__);
   free(*slot);
   *slot = copy;
}

bool
Log_SetupState(LogState *state, const LogInitParams *params)
{
   LogReplaceString(&state->appName, params->appName);
   LogReplaceString(&state->version, params->version);
   LogReplaceString(&state->suffix, params->suffix);
   Log_ApplyParams(state, params->enabled, params->append, params->keepOld,
                   params->rotateSize > 0 ? (uint64_t)params->rotateSize : 0, false);
   state->throttle.threshold = params->throttleThreshold;
   state->throttle.bytesPerSec = params->throttleBytesPerSec;
   state->rotating = false;

   if (!state->mutexReady) {
      /* The log state is private to this process: an anonymous lock. */
      if (!SyncRecMutex_Init(&state->mutex, nullptr)) {
         Log_Destroy(state);
         return false;
      }
      state->mutexReady = true;
   }
   if (params->fileName != nullptr || params->fileNamePref != nullptr) {
      if (!Log_Open(state, params->fileName, params->fileNamePref, params->derivedName)) {
         Log_Destroy(state);
         return false;
      }
   }
   state->initialised = true;
   return true;
}

bool
Log_Init(const char *fileName, const char *fileNamePref, const char *suffix,
         const char *appName, const char *version)
{
   LogInitParams params;
   Log_GetDefaultParams(fileName, fileNamePref, suffix, &params);
   params.appName = appName;
   params.version = version;
   return Log_SetupState(&logProcess, &params);
}

bool
Log_InitDefault(const char *fileName, const char *fileNamePref, const char *suffix)
{
   LogInitParams params;
   Log_GetDefaultParams(fileName, fileNamePref, suffix, &params);
   return Log_SetupState(&logProcess, &params);
}

bool
Log_InitWithConfig(const char *appName, const char *fileNamePref, const char *suffix)
{
   if (appName == nullptr) {
      return Log_InitDefault(nullptr, fileNamePref, suffix);
   }
   return Log_Init(nullptr, fileNamePref, suffix, appName, ProductState_GetVersion());
}

void
Log_Destroy(LogState *state)
{
   LogLock(state);
   LogFlushHeld(state);
   state->initialised = false;
   state->rotateSize = 0;
   for (char **slot : {&state->fileName, &state->appName, &state->version,
                       &state->suffix, &state->directory, &state->auxText}) {
      free(*slot);
      *slot = nullptr;
   }
   LogUnlock(state);
   state->externalLock = nullptr;
   if (state->mutexReady) {
      state->mutexReady = false;
      SyncRecMutex_Destroy(&state->mutex);
   }
}

void
Log_Exit(void)
{
   Log_Destroy(&logProcess);
}

const char *
Log_GetFileName(void)
{
   return logProcess.fileName;
}

void
Log_DisableThrottling(void)
{
   LogLock(&logProcess);
   LogFlushHeld(&logProcess);
   logProcess.noHolding = true;
   logProcess.throttle.bytesPerSec = -1;
   logProcess.throttle.throttled = false;
   LogUnlock(&logProcess);
}

void
Log_SetQuiet(bool quiet)
{
   LogLock(&logProcess);
   logProcess.quiet = quiet;
   LogUnlock(&logProcess);
}

void
Log_SetPanicked(bool panicked)
{
   LogLock(&logProcess);
   LogFlushHeld(&logProcess);
   logProcess.panicked = panicked;
   LogUnlock(&logProcess);
}
