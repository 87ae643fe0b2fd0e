/*
 * util.h --
 *
 *    Utilities of the user layer: the safe temporary directory, expansion
 *    of environment references, backtraces and the abrupt exit.
 */
#pragma once

/* The process's safe temporary directory (a new string); NULL on failure. */
char *Util_GetSafeTmpDir(bool secure);

/* A new text with environment references ($NAME) expanded; NULL on failure. */
char *Util_ExpandString(const char *path);

/* Logs a backtrace of the calling thread: "Backtrace:\n" then one line per frame. */
void Util_Backtrace(int bugNr);

/* Ends the process at once: no clean-up, no exit handlers. */
[[noreturn]] void Util_ExitProcessAbruptly(int code);
