/*
 * posixTrace.h --
 *
 *    The table through which the run-time library wrappers of
 *    misc/win32uPosix.h are called: streams, numeric descriptors and the
 *    path calls. Each public wrapper calls its entry; the entries start at
 *    the wrappers' own implementations. A call-timing recorder replaces
 *    them (PosixTrace_Install) with functions that time each call and
 *    reach the implementation through the table handed back. The entries
 *    are replaced once, at the process's start, before other threads run.
 *    (The file layer's own operations have the same kind of table,
 *    file/fileTrace.h.)
 */
#pragma once

#include <cstdint>
#include <cstdio>

struct Win32PosixStat;

/*
 * Filled by this module with its own calls (posixInt.cpp); PosixTrace_Install
 * puts a program's wrappers in front of them (the VM process's trace recorder,
 * TraceInstall in apps/qor/trace/traceWrappers.cpp).
 */
struct PosixTraceOps {
   /* Numeric descriptors. open's mode is meaningful only with CRT_O_CREAT. */
   int (*open)(const char *path, int flags, int mode);
   int (*creat)(const char *path, int mode);
   int (*close)(int fd);
   int (*dup)(int fd);
   int (*dup2)(int fd, int target);
   int64_t (*fileLength)(int fd);
   /* Streams. */
   FILE *(*fopen)(const char *path, const char *mode);
   FILE *(*fdopen)(int fd, const char *mode);
   int (*fclose)(FILE *stream);
   /* Path calls. */
   int (*stat)(const char *path, Win32PosixStat *st);
   int (*rename)(const char *from, const char *to);
   int (*unlink)(const char *path);
   int (*access)(const char *path, int mode);
};

/*
 * Points the table at wrappers; the implementations it held are copied to
 * *underlying first. False, changing nothing, when it was installed already.
 */
bool PosixTrace_Install(const PosixTraceOps *wrappers, PosixTraceOps *underlying);
