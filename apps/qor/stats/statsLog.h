/*
 * statsLog.h --
 *
 *    The statistics log of the statistics build: a log of its own beside
 *    the process log, set up from the process log's parameters, or, with
 *    its setting off, nothing at all (every line goes to the process log).
 *
 *       (before init) --StatsLog_Init, setting off--> disabled
 *       (before init) --StatsLog_Init, setting on--> enabled, file open
 *       enabled --StatsLog_Open--> enabled, file opened or switched
 *       enabled --StatsLog_Exit--> closed
 *
 *    The flag is read once by StatsLog_Init. Lines may be written from any
 *    thread; the log layer serialises them under the log's own lock.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "log/log.h"

struct UserMutex;

/* TRUE also when the statistics log is disabled; FALSE when it cannot be set up. */
bool StatsLog_Init(const char *fileName, const char *fileNamePref, const char *suffix);
void StatsLog_Exit(void);
bool StatsLog_IsEnabled(void);
/* Log_ApplyParams on the statistics log, when enabled. */
void StatsLog_ApplyParams(bool enabled, bool append, int32_t keepOld, uint64_t rotateSize,
                          bool renumber);
/* Log_Open on the statistics log when enabled; TRUE when disabled. */
bool StatsLog_Open(const char *path, const char *fileNamePref, bool derived);
void StatsLog_SetLockFunc(LogLockFn lock);
/*
 * The statistics log's directory: directory's statistics subdirectory when
 * it exists or can be made, else directory itself.
 */
void StatsLog_SetDirectory(const char *directory);
/* One line to the statistics log, or to the process log when disabled. */
void StatsLog_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int StatsLog_VPrintf(const char *fmt, va_list args);
/* A line naming a user mutex with its semaphore-pool slot. */
void StatsLog_NameLock(const char *name, const UserMutex *mutex);
/* The statistics log's state (tests and the log-lock set-up). */
LogState *StatsLog_GetState(void);

/*
 * The statistics build's steps of the process log's set-up (the process
 * log is up when they run): the directory, the log's own lock, and
 * applying the process log's options with the flag of the start-up path.
 */
void StatsLog_SetupLocks(void);
void StatsLog_TeardownLocks(void);
