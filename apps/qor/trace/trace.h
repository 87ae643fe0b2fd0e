/*
 * trace.h --
 *
 *    The call-timing trace recorder of the VM process. With "trace.enable"
 *    set, the file layer's traced operations run through wrappers that time
 *    each call and file a record under the object it worked on: a path, or
 *    the name an open object (a descriptor record, a lock token) was
 *    registered under when it was opened. At stop the records are written
 *    to the trace file, grouped by name and oldest first, and every object
 *    still open is reported in the log.
 *
 *    States:
 *
 *       idle --Trace_Start (enabled, installed)--> running
 *       running --Trace_Stop--> stopped (wrappers pass calls through)
 *
 *    The options may change only while the recorder is not running. The
 *    traced path takes no lock: records join their name's list by
 *    compare-and-swap and the sequence counter is an atomic add.
 *
 *    The trace file has one line per record, fields separated by tabs:
 *
 *       sequence thread start-us duration-us operation result status object name
 *
 *    where status is empty for a successful call and "FAILED" otherwise;
 *    with backtraces each record is followed by one line per frame,
 *    "\t#index 0xaddress[ symbol]", and an empty line.
 */
#pragma once

#include <cstdint>

/* Settings read by Trace_Start. */
#define TRACE_SETTING_ENABLE "trace.enable"
#define TRACE_SETTING_BACKTRACE "trace.backtrace"
#define TRACE_SETTING_UNREGISTERED "trace.unregisteredObjects"
#define TRACE_SETTING_NESTED "trace.nested"
#define TRACE_SETTING_FAILED "trace.failedCalls"
#define TRACE_SETTING_FILE "trace.fileName"

/* The name records of objects missing from the open-object table are filed under. */
extern const char *const Trace_UnregisteredName;

/* Starts the recorder when enabled; false only when a start failed. */
bool Trace_Start(void);
/* Stops the recorder and writes the trace when it was running. */
void Trace_Stop(void);

/* Each stores its value; false, changing nothing, while the recorder runs. */
bool Trace_SetBacktrace(bool on);
bool Trace_SetUnregisteredObjects(bool on);
bool Trace_SetNested(bool on);
bool Trace_SetFailedCalls(bool on);
bool Trace_SetFileName(const char *path);

/* Files one record under name (NULL: "(null)"). */
void Trace_AddRecord(const char *name, bool success, const char *operation, uint64_t start,
                     uint64_t duration, uint32_t object, int32_t result, uint32_t sequence);

/* Registers an open object under name with the sequence number of its opening call. */
void Trace_RegisterObject(const char *name, const void *object, uint32_t sequence);

/* Writes the trace file and reports the objects still open. */
void Trace_DumpAll(void);
