/*
 * stopSignals.h --
 *
 *    The installer stopped from outside (Ctrl-C, SIGTERM, a closed
 *    terminal). A thread of its own takes SIGINT, SIGTERM and SIGHUP (those
 *    the process was not started ignoring) and asks the run to end as a
 *    cancel does, so that the rollback removes what the run made and the
 *    instance mutex is given back by the thread that owns it:
 *
 *      running --signal (StopThread)--> stopping: WM_QUIT to the UI and
 *          the main thread, the script's next call raises the cancel
 *          (RaiseStopInScript)
 *      stopping --wWinMain ends the run--> exit code 128 + the signal
 *      stopping --a second signal, or 10 s without the run's end-->
 *          forced: the extraction directory removed, _exit(128 + signal)
 *
 *    A forced stop leaves the instance mutex abandoned (the next run ends
 *    with 27 once), as a killed process does.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

struct lua_State;

/* Installs the handlers and starts the thread; once per process. */
void StartStopSignalThread();

/*
 * Blocks the stop signals in the calling thread (the UI thread, before
 * the browser engine starts): they reach the process through its other
 * threads, and the engine's helper processes, which this thread starts
 * and which inherit its signal mask, do not die of a terminal's Ctrl-C
 * (it reaches the whole foreground process group) while the installer
 * still waits for them; they end with the installer's connection.
 */
void BlockStopSignalsInThisThread();

/* The signal that stops the run, 0 while none came. */
int GetStopSignal();

/* The text a stopped run shows: which signal, and that it was rolled back. */
CString GetStopText(int signal);

/* The directory a forced stop removes (the run's own extraction
 * directory); empty for none. Any thread. */
void SetStopCleanupDirectory(const CString &directory);

/* From a Lua hook: once a stop came, raises the cancel (error 29) in the
 * script, once per run; returns when there is none to raise. */
void RaiseStopInScript(lua_State *state);
