/*
 * coreDump.h --
 *
 *    Crash dumps of the running process, stack backtraces with symbol
 *    names, and the process's unhandled-exception filter. The panic
 *    sequence calls CoreDump_CoreDump; Util_Backtrace calls
 *    CoreDump_BacktraceHere; the kiosk player installs the filter with
 *    CoreDump_SetExceptionFilter.
 *
 *    Dumps are written to "<directory>/<application>-<pid>.dmp" (then
 *    "<application>-<pid>-<n>.dmp"), in the application-data directory of
 *    the product unless CoreDump_Prepare was given another one; the
 *    format is described in docs/platform.md ("Crash dumps"). When the
 *    debug provider is missing, dumps and backtraces are skipped with a
 *    log line.
 *
 *    Preparation and the provider binding run once per process, normally
 *    on the thread that first panics or faults; the filter's nesting
 *    depth is kept per thread.
 */
#pragma once

#include <cstdint>

#include "platform/platSignal.h"

/* Writes a dump of the process as it is here; true when one was written. */
bool CoreDump_CoreDump(void);

/* Writes a dump for an exception (or, pointers NULL, of the calling thread's place). */
bool CoreDump_WriteMiniDump(PlatExceptionPointers *pointers);

/*
 * Chooses the dump names in directory (NULL: the product's application-data
 * directory) and reserves the spare address space; true when the names
 * are ready. Runs once; later calls return the first outcome.
 */
bool CoreDump_Prepare(const char *directory);

/*
 * Reserve and release the spare address-space block ("panic.addrSpaceReservedKB",
 * default 6144, at most 20480; "panic.commitAddrSpaceReserved") that is let
 * go just before a dump is written, so that the writer finds address space
 * even when the process ran out of it.
 */
void CoreDump_ReserveMemory(void);
void CoreDump_FreeBuffer(void);

/* Called printf-style (the code base's format language) once per frame. */
typedef void (*CoreDumpPrintFn)(void *clientData, const char *fmt, ...);

/*
 * Prints the backtrace of the calling thread from the place a context
 * describes (at most 32 frames), or from the caller's own place.
 */
void CoreDump_Backtrace(const PlatContext *context, CoreDumpPrintFn print, void *clientData);
void CoreDump_BacktraceHere(CoreDumpPrintFn print, void *clientData);

/*
 * The symbol of a code address as "name + 0xdisp", followed, when
 * withModule is set, by "[module base 0x... segment:offset]"; a new
 * string, NULL without the debug provider.
 */
char *CoreDump_AddressToText(uint64_t address, bool withModule);

/* Whether the debug provider is usable (tried once). */
bool CoreDump_LoadDebugHelp(void);

/*
 * Up to n return addresses of the calling thread, its caller's first,
 * into frames, and their number into *count; false with 0 frames when the
 * system cannot capture a stack.
 */
bool Backtrace_Capture(uint64_t *frames, uint32_t n, uint32_t *count);

/*
 * The process's unhandled-exception filter: logs the exception, writes one
 * dump (not for an exception raised while it runs), logs a backtrace and
 * posts the unrecoverable-error report; always leaves the exception to the
 * system (PLAT_EXCEPTION_CONTINUE_SEARCH).
 */
int32_t CoreDumpExceptionFilter(PlatExceptionPointers *pointers);

/* Installs CoreDumpExceptionFilter for the process and returns it. */
PlatExceptionFilterFn CoreDump_SetExceptionFilter(void);
