/*
 * platDebug.h --
 *
 *    The debugger-output sink (the stand-in for OutputDebugString) and the
 *    attached-debugger test.
 *
 *    Text sent to the sink goes, in this order of choice, to a function a
 *    test installed with PlatDebug_SetSink; to stderr when the environment
 *    variable PELQAR_DEBUG_OUTPUT is "stderr"; appended to the file it
 *    names when it holds anything else; nowhere when it is unset (no
 *    debugger listens).
 *
 *    DebugBreak raises SIGTRAP: an attached debugger stops there, and
 *    without one the process ends as Windows ends it without a debugger.
 */
#pragma once

typedef void (*PlatDebugSinkFn)(const char *text, void *clientData);

void PlatDebug_Output(const char *text);

/* Installs (fn non-NULL) or removes the in-process sink. */
void PlatDebug_SetSink(PlatDebugSinkFn fn, void *clientData);

/* Whether a debugger is attached to this process (a tracer is present). */
bool PlatDebug_IsDebuggerPresent(void);

/* Breaks into the debugger (DebugBreak). */
void PlatDebug_Break(void);
