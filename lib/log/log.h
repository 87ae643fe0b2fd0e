/*
 * log.h --
 *
 *    The process log: one log file per process, chosen, opened, switched,
 *    rotated and backed up here. Every line gets a prefix (time stamp and
 *    thread name); recent output is kept in a 32 KB ring buffer while it
 *    may not be written (no file yet, or the process logs too much and is
 *    throttled) and reaches the file at the next flushing write.
 *
 *    Log_Message and Log_Warning are the entry points the whole system
 *    calls; they work on the process log. The other operations take a
 *    LogState so that a program (or a test) may run a log of its own; a
 *    LogState is ready for Log_SetupState when it is value-initialised
 *    ("LogState state;" gives descriptor -1, quiet set, the rest zero).
 *
 *    Lifecycle of a state:
 *
 *       (static, disabled) --Log_SetupState/Log_Init--> initialised
 *       initialised --Log_Open--> file open (switching any time)
 *       file open --write beyond the rotate size--> LogRotate --> file open
 *       any --Log_Destroy/Log_Exit--> not initialised (the descriptor and
 *                                     the ring buffer stay)
 *
 *    Locking: every operation that touches a state runs under its lock:
 *    the external lock function when one is installed, else the recursive
 *    mutex once it is ready; before that no lock is taken (single-threaded
 *    start). The lock is recursive because a throttle notice, a rotation
 *    or a failure message logs again while it is held.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "sync/syncRecMutex.h"

/* Size of the ring buffer of pending output. */
enum { LOG_RING_SIZE = 32768 };

/* Hooks: when installed they take over Log_Message / Log_Warning whole. */
typedef int (*LogMessageHookFn)(const char *fmt, va_list args);
typedef void (*LogWarningHookFn)(const char *fmt, va_list args);
/* External lock: called with true to lock, false to unlock. */
typedef bool (*LogLockFn)(bool lock);

/*
 * Rate limit of a log. No throttling before the byte total reaches the
 * threshold; after that the rate since the last check point is compared
 * with bytesPerSec at most every 5 seconds. Once throttled, a record stays
 * throttled (only Log_DisableThrottling clears the process log's flag).
 */
struct LogThrottle {
   bool throttled = false;
   uint32_t threshold = 0;
   int32_t bytesPerSec = 0;       /* -1 unlimited; 0 stop at the threshold */
   uint64_t byteCount = 0;
   int64_t lastCheckUs = 0;       /* wall clock, Hostinfo_GetTimeOfDayUs */
   uint64_t lastCheckBytes = 0;
};

/* Circular buffer of pending output; storage allocated on first use. */
struct LogRing {
   char *storage = nullptr;
   uint32_t writePos = 0;
   uint32_t readPos = 0;
   uint32_t count = 0;
};

struct LogState {
   int fd = -1;                   /* open log file, -1 when none */
   bool quiet = true;             /* Log_Warning: no stderr/debugger copy */
   LogMessageHookFn messageHook = nullptr;
   LogWarningHookFn warningHook = nullptr;
   bool timeStamps = false;       /* "log.timeStamp" */
   bool threadNames = false;      /* "log.threadName" */
   LogRing ring;
   bool headerWritten = false;    /* header is in the current file */
   char *fileName = nullptr;      /* owned; NULL until a file is open */
   char *appName = nullptr;       /* owned */
   char *version = nullptr;       /* owned */
   char *suffix = nullptr;        /* owned, may be empty or NULL */
   char *directory = nullptr;     /* owned; NULL: default name in temp dir */
   bool initialised = false;
   bool enabled = false;          /* "logging" */
   bool append = false;           /* "log.append" */
   bool milliseconds = false;     /* "log.millisec" */
   int32_t keep = 0;              /* "log.keep": 1 TRUE, 0 FALSE, -1 default */
   bool panicked = false;
   bool inTmpDir = false;         /* current name derived in the temp dir */
   bool midLine = false;          /* last text did not end with '\n' */
   int32_t keepOld = 0;           /* "log.keepold" */
   bool renumber = false;         /* back up by renumbering */
   LogLockFn externalLock = nullptr;
   SyncRecMutex mutex = {};
   bool mutexReady = false;
   LogThrottle throttle;
   uint64_t fileSize = 0;         /* bytes in the file as far as we know */
   uint64_t rotateSize = 0;       /* 0: never rotate */
   bool rotating = false;
   bool holding = false;          /* the ring holds lines of a burst, not yet written */
   int64_t holdSinceUs = 0;       /* wall clock (us) of the oldest held line */
   bool noHolding = false;        /* Log_DisableThrottling: every line written at once */
   char *auxText = nullptr;       /* owned; Log_SetAuxText: default names' directory when
                                     no directory is set */
};

/*
 * Parameters of Log_SetupState, filled by Log_GetDefaultParams. The
 * strings are borrowed: Log_SetupState copies what it keeps.
 */
struct LogInitParams {
   const char *fileName;          /* may be NULL: derive the name */
   const char *fileNamePref;      /* string preference holding the name, or NULL */
   const char *suffix;
   const char *appName;
   const char *version;
   bool enabled;
   bool append;
   int32_t keepOld;
   uint32_t throttleThreshold;
   int32_t throttleBytesPerSec;
   bool derivedName;              /* fileName was NULL */
   int32_t rotateSize;
};

/*
 * Entry points on the process log. Log_Message returns the message hook's
 * result when one is installed, 0 when logging is off (the line is
 * dropped), else the length of the line (cut to 4095 bytes). Log_Warning
 * logs whether or not logging is on, and unless quiet also writes the
 * line to stderr and the debugger output.
 */
int Log_Message(const char *fmt, ...);
void Log_Warning(const char *fmt, ...);
void LogWarningV(const char *fmt, va_list args);

/*
 * Appends text (any number of lines) to a log and writes it out when the
 * log may write. guest marks a guest line (guest throttle applies).
 * Returns the unlock result, which callers may ignore.
 */
bool Log_WriteLine(LogState *state, const char *text, bool guest);

void Log_GetDefaultParams(const char *fileName, const char *fileNamePref,
                          const char *suffix, LogInitParams *params);
bool Log_SetupState(LogState *state, const LogInitParams *params);
bool Log_Init(const char *fileName, const char *fileNamePref, const char *suffix,
              const char *appName, const char *version);
bool Log_InitDefault(const char *fileName, const char *fileNamePref, const char *suffix);
/*
 * The process log named by the string preference fileNamePref (the
 * default name when it is not set): the header carries appName, or, when
 * it is NULL, the product's name and version (Log_InitDefault).
 */
bool Log_InitWithConfig(const char *appName, const char *fileNamePref, const char *suffix);
void Log_ApplyParams(LogState *state, bool enabled, bool append, int32_t keepOld,
                     uint64_t rotateSize, bool renumber);

/*
 * Opens the log file, or switches to another one. path NULL: the value of
 * the string preference fileNamePref when set, else the default name.
 * derived says the name was derived (backups, truncation, moving the
 * current contents along). On failure the current file stays in use, the
 * reasons are on the pending message list, and the result is false.
 */
bool Log_Open(LogState *state, const char *path, const char *fileNamePref, bool derived);

/* Ends a state; neither closes the descriptor nor removes the file. */
void Log_Destroy(LogState *state);
void Log_Exit(void);

/* The process log's current file name (borrowed), NULL when none. */
const char *Log_GetFileName(void);
/* The name of a log file's index-th kept old copy, "<base>-<index><ext>" (new string). */
char *Log_RotatedName(const char *path, int32_t index);
/*
 * Writes what the process log holds; from then on no line is throttled
 * and none is held for a burst. Panic and the crash path call it first,
 * so that everything they log reaches the file even when the process
 * ends abruptly afterwards.
 */
void Log_DisableThrottling(void);

/*
 * Bursts: a thread about to write many lines in a row (one or two lines
 * for each packet of a long exchange) brackets them with Log_BeginBurst
 * and Log_EndBurst; bursts nest. Inside a burst the thread's lines to the
 * process log wait in the ring and reach the file together, many lines a
 * write: at the outermost Log_EndBurst, once LOG_HOLD_MAX bytes wait, at
 * the first line written LOG_HOLD_US or more after the oldest waiting
 * one, when a thread outside a burst writes a line, when the file is
 * switched or the log ends, in a forked child's parent only, and at
 * exit. The file gets the same bytes in the same order as from lines
 * written one by one. Nothing is held before the file's header is
 * written, past the rotate size, or after Log_DisableThrottling.
 *
 * LOG_HOLD_MAX leaves room in the ring for one more line of the longest
 * kind (4 KB of text and its prefix), so that a burst's write is as
 * large as the ring allows: a file grows at much less cost per byte in
 * writes of tens of kilobytes than in writes of a few.
 */
enum { LOG_HOLD_MAX = LOG_RING_SIZE - 4096 - 128 };
static const int64_t LOG_HOLD_US = 20000;
void Log_BeginBurst(void);
void Log_EndBurst(void);

void Log_SetQuiet(bool quiet);
void Log_SetPanicked(bool panicked);

/* ---------------------------------------------------------------------
 * Log control of the VM process (on the process log, under its lock).
 * ------------------------------------------------------------------- */

/* Whether Log_ApplyParams enabled the process log. */
bool Log_IsEnabled(void);

/* Installs the external lock of the process log (NULL: its own lock again). */
void Log_SetLockHook(LogLockFn lock);

/* Log_ApplyParams on the process log. */
void Log_SetParams(bool enabled, bool append, int32_t keepOld, uint64_t rotateSize,
                   bool renumber);

/*
 * Replaces the process log's auxiliary text with a copy (NULL allowed):
 * the directory of the default file names (Log_Open with no path) when
 * the log has no directory of its own.
 */
void Log_SetAuxText(const char *text);

/*
 * Keeps older copies of path: with "log.keepold" (default 3) above 0,
 * renumbers the older copies keeping that many ("log.backupRenumber",
 * default FALSE, chooses numbering over renaming).
 */
void Log_BackupFile(const char *path);

/*
 * At exit: deletes the log file unless it is to be kept ("log.keep" TRUE,
 * old copies kept, or the process panicked); force deletes it anyway.
 * True when the log is not open or nothing failed; false only when the
 * deletion failed.
 */
bool Log_RemoveFile(bool force);

/*
 * Makes the process log write to path (opened for appending, created
 * 0644 when absent, not inherited). False, with "msg.log.openFailed"
 * pending, when it cannot be opened; the current file stays.
 */
bool Log_SwitchToFile(const char *path);

/* Writes text as one log line. */
void Log_WriteText(const char *text);

/*
 * Adds 1 to *counter and logs the line only when the new count is 0-99,
 * a multiple of 100 up to 9999, of 10000 up to 999999, or of 1000000.
 */
void Log_Sometimes(uint32_t *counter, const char *fmt, ...);

/*
 * To the message hook when one is installed; else, when the log is
 * enabled, formatted into 4096 bytes and written. level is the caller's.
 */
void Log_VWrite(int level, const char *fmt, va_list args);
/*
 * As Log_VWrite on any state: to its message hook when one is installed,
 * else, when it is enabled, formatted into 4096 bytes and written as one
 * line. Returns the hook's result, 0 when nothing was written, else the
 * length of the formatted line.
 */
int Log_VWriteState(LogState *state, const char *fmt, va_list args);
/* The process log's state, for writers that fall back to it. */
LogState *Log_ProcessLogState(void);
/*
 * Replaces a state's directory (the default file names' place) with a
 * copy of dir (NULL allowed), under the state's lock.
 */
void Log_SetDirectory(LogState *state, const char *dir);
void Log_Printf(const char *fmt, ...);
