/*
 * logInt.h --
 *
 *    Declarations shared by the files of the log module (log.cpp: lines,
 *    the ring buffer, throttling and the entry points; logFile.cpp: file
 *    names, opening and switching, copies, backups and rotation) and its
 *    tests. Nothing outside lib/log includes this file.
 */
#pragma once

#include <cstddef>

#include "log/log.h"

/* The process log (the one static LogState). */
LogState *LogProcessState(void);

/* The process-wide throttle of guest lines. */
LogThrottle *LogGuestThrottle(void);

/* Takes / releases a state's lock (see log.h); LogUnlock gives the unlock result. */
void LogLock(LogState *state);
bool LogUnlock(LogState *state);

/*
 * Appends text (len bytes) to the ring buffer with line prefixes and, when
 * flush is true and a file is open, writes the header (once per file) and
 * the buffer to the file, then rotates when the file grew beyond the
 * rotate size. Lock held.
 */
void LogAppend(LogState *state, const char *text, size_t len, bool flush);

/*
 * Writes the lines a burst holds (see Log_BeginBurst), so that they reach
 * the current file before it changes. Lock held.
 */
void LogFlushHeld(LogState *state);

/* Writes all of buf to fd (retrying short writes); returns the bytes written. */
size_t LogWriteAll(int fd, const char *buf, size_t len);

/*
 * The system's text of the Windows error that stands for a host errno
 * value (owned by the error module), for log lines and messages.
 */
const char *LogErrorText(int hostErrno);

/*
 * Opens path for appending (created 0644 when absent, not inherited);
 * -1 with the reason pending ("msg.log.openFailed").
 */
int LogOpenOnce(const char *path);

/* Starts a new file beyond the rotate size (lock held). */
bool LogRotate(LogState *state);

/* Moves the file at path aside, keeping keepOld old files. */
void LogBackup(const char *path, int32_t keepOld, bool renumber);
