/*
 * util.h --
 *
 *    Utilities of the user layer: the process's safe temporary directory,
 *    expansion of environment references in path settings, a backtrace
 *    into the log, the abrupt exit, and small text helpers. Strings
 *    returned are new (free() them).
 */
#pragma once

#include <cstdint>

/*
 * The process's safe temporary directory, "<temp>/pelqar-<user>" or
 * "<temp>/pelqar-<user>-<number>", chosen once and kept while it stays
 * safe; secure asks the temporary directory to honour the preference
 * "tmpDirectory". A copy; NULL on failure (logged).
 */
char *Util_GetSafeTmpDir(bool secure);

/*
 * The text with "$NAME" references replaced by the environment's values.
 * Undefined "$PID" and "$USER" (any case) become the process id and the
 * user name; other undefined references stay as written (and are
 * logged); a lone "$" stays; "~" is not expanded. NULL on failure, with
 * the reason on the pending messages.
 */
char *Util_ExpandString(const char *path);

/* Logs "Backtrace for bugNr=<n>" ("Backtrace:" for 0), then one line per frame. */
void Util_Backtrace(int bugNr);

/* Ends the process at once: no clean-up, no exit handlers. */
[[noreturn]] void Util_ExitProcessAbruptly(int code);

/*
 * Whether n is a count worth logging of an event that repeats: every n
 * below 100, then every 100th up to 9,999, every 10,000th up to 999,999
 * and every 1,000,000th beyond.
 */
bool Util_IsRoundDecimal(uint64_t n);

/* "0 bytes", "1 byte", "1.5 KB", ... in English, without message identifiers. */
char *Util_FormatSizeInBytes(uint64_t size);

